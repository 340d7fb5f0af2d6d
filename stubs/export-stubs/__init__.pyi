"""Stored recordings (a "QVRM" meta file and its "QVRF" data files) to CSV or TXT."""
from typing import Callable, Iterable, Optional

class ExportFileError(OSError, RuntimeError):
    """The export file cannot be created: an OSError (errno, strerror, filename) that is also a RuntimeError.

    ``errno`` and ``strerror`` say why (a missing folder, a directory, no
    permission, a read-only file system), ``filename`` is the export path.
    Code that catches RuntimeError for this failure, as it was raised before
    it named its cause, still catches it.
    """

def export_csv(
    meta: bytes,
    export_path: bytes,
    channel: Optional[Iterable[int]] = None,
    duration: int = 60,
    resample_rate: int = 0,
    resample_method: int = 0,
    include_header: bool = False,
    shift_channel: bool = False,
    *,
    progress: Optional[Callable[[int, int], object]] = None,
) -> None:
    """Writes the channels listed in ``channel`` as time and value column pairs.

    ``resample_rate`` (samples per second) with ``resample_method`` 2 gives the
    mean of each interval, any other method its first value; ``duration`` is
    the column time limit in seconds (0: a channel never continues in a new
    column).  ``progress(done, total)``, if given, is called with the bytes
    of data files exported so far, at most about ten times a second (timed
    from the return of the call before) and once at the end; an exception
    from it stops the export.

    Until the rows are assembled at the end, the columns' data wait in an
    anonymous temporary file in ``$TMPDIR`` (or ``/tmp``), 16 bytes per
    exported value: about 460 MB for an hour of 8 channels at 1000 samples
    per second.
    """

def export_txt(
    meta: bytes,
    export_path: bytes,
    resample_rate: int = 0,
    resample_method: int = 0,
    shift_channel: bool = False,
    *,
    progress: Optional[Callable[[int, int], object]] = None,
) -> None:
    """Writes one "time channel value" line per sample (or per interval when resampling).

    ``progress`` as for ``export_csv``.
    """
