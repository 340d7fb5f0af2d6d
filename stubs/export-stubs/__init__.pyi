"""Stored recordings (a "QVRM" meta file and its "QVRF" data files) to CSV or TXT."""
from typing import Callable, Dict, Iterable, Optional, Tuple

class ExportFileError(OSError, RuntimeError):
    """The export file cannot be created: an OSError (errno, strerror, filename) that is also a RuntimeError.

    ``errno`` and ``strerror`` say why (a missing folder, a directory, no
    permission, a read-only file system), ``filename`` is the export path.
    Code that catches RuntimeError for this failure, as it was raised before
    it named its cause, still catches it.  Its ``kind`` is
    ``"cannot-create"`` (see ``export_csv``).
    """

class DamagedDataWarning(UserWarning):
    """A damaged place of a data file that an export or a reading passed over: the file, where, what is wrong and the bytes passed over."""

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
    damaged: str = "raise",
    counts: Optional[Dict[int, Tuple[int, int]]] = None,
) -> None:
    """Writes the channels listed in ``channel`` as time and value column pairs.

    ``resample_rate`` (samples per second) with ``resample_method`` 2 gives the
    mean of each interval, any other method its first value; ``duration`` is
    the column time limit in seconds (0: a channel never continues in a new
    column).  ``progress(done, total)``, if given, is called with the bytes
    of data files exported so far, at most about ten times a second (timed
    from the return of the call before) and once at the end; an exception
    from it stops the export.  For CSV ``total`` is twice the data files'
    bytes: the first half while they are read, the second while the rows are
    written.

    ``damaged="skip"`` takes every good block of damaged data files (cut
    inside a block, blocks that are no blocks, files that are missing or no
    data files) and passes over the damaged places, each reported once the
    export is done as a ``DamagedDataWarning`` naming the file, the byte
    offset and what is wrong; the default, ``"raise"``, fails the export at
    the first one.

    ``counts``, a dict, is filled by an export that succeeds with
    ``{channel: (samples with a value, absent samples)}`` for every channel
    that has a sample in a block the export takes (selected or not), counted
    as the data files are read.

    An exception about the recording or the export file carries a ``kind``
    attribute, a word that says what went wrong and stays the same while
    messages may be worded anew (docs/errors.md lists them): ``"cut"`` for an
    ``EOFError`` of a file that ends inside a field or a block,
    ``"not-a-meta-file"`` for a file that is no meta file, ``"no-space"`` when
    the export file cannot be written for want of space, ``"write-failed"``
    for another failed write, and so on.  Some kinds come with a ``detail``
    (a str), such as the bytes found where a magic number should be; the
    ``errno`` and ``filename`` of an ``OSError`` stay as they are.  A wrong
    argument raises its TypeError or ValueError without a kind, but for
    resampling at a rate of zero (``"zero-rate"``).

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
    damaged: str = "raise",
    counts: Optional[Dict[int, Tuple[int, int]]] = None,
) -> None:
    """Writes one "time channel value" line per sample (or per interval when resampling).

    ``progress``, ``damaged`` and ``counts`` as for ``export_csv``, and the kinds of its
    exceptions too.
    """
