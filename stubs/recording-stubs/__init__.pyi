"""Sample blocks of the acquisition device and their in-memory store."""
from typing import IO, Any, Iterator, List, Optional, Tuple

# typing has final from 3.8 on; the modules run on 3.7 as well.
from typing_extensions import final

class RecordingData:
    """Recording Data Base

    The samples of one block: entries of a channel number with a signed 32-bit
    value, or with no value (None).  Times are in microseconds; channels below
    256 run on ``sample_rate``, channels from 256 up on
    ``sample_rate_channel_upper_256`` with ``batch_number`` entries per step.
    """

    device: int
    time_stamp: float
    sample_rate: int
    sample_rate_channel_upper_256: int
    batch_number: int
    cycle: Any
    sample_rates: Any
    @property
    def data_width(self) -> int: ...
    @property
    def data_capacity(self) -> int: ...
    @property
    def data_size(self) -> int: ...
    @property
    def data(self) -> int:
        """Nonzero while the store has storage, 0 otherwise."""
    @property
    def to_time(self) -> int:
        """Time of the last entry on the first clock, in whole microseconds."""
    def __init__(
        self,
        device: int = 0,
        time_stamp: float = 0.0,
        sample_rate: int = 1,
        sample_rate_channel_upper_256: int = 1,
        batch_number: int = 0,
    ) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, __index: int) -> Tuple[int, Optional[int]]: ...
    def __iter__(self) -> "RecordingDataIter": ...
    def clear(self) -> None: ...
    def channels(self) -> List[int]: ...
    def in_time_range(self, time_start: float, time_stop: float) -> bool: ...
    def append_data(self, channel: int, value: Optional[int]) -> None: ...
    def encode(self) -> bytes: ...
    @staticmethod
    def decode(data: bytes) -> "RecordingData": ...
    def entry_iter(self, time_start: float = 0.0, time_stop: float = float("inf")) -> "RecordingDataIter":
        """Iterator over every entry.

        The range is kept on the iterator (``time_start``, ``time_stop``) but
        limits nothing: every entry is yielded, as by ``iter(store)``.
        """
    @staticmethod
    def read_block(file: IO[bytes]) -> Optional["RecordingData"]: ...

@final
class RecordingDataIter(Iterator[Tuple[float, int, Optional[int]]]):
    """Recording Data Iterator"""

    def __init__(self, data: RecordingData) -> None: ...
    def __iter__(self) -> "RecordingDataIter": ...
    def __next__(self) -> Tuple[float, int, Optional[int]]: ...
