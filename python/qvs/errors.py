"""The kinds of errors: what went wrong, as a short word that stays the same
from one version to the next.

Every exception that the ``recording`` and ``export`` modules and ``qvs``
raise about a recording (its meta file, its data files, their blocks and
fields) or about an output carries one in its ``kind`` attribute, beside a
message that is for people and may be worded anew.  Some kinds come with a
``detail`` attribute (a str) that names what was found; ``path``,
``filename`` and ``offset`` stay where they were.  A caller's mistake (an
argument of the wrong type or value) has no kind.  docs/errors.md describes
each kind and which exceptions carry it::

    import export
    from qvs import errors
    try:
        export.export_txt(b"rec/recording.qvrm", b"out.txt")
    except OSError as e:
        if getattr(e, "kind", None) != errors.NO_SPACE:
            raise
        print("the card is full")

The native modules take the same words from their own list (the format
core's error_kind.h).
"""
import errno
from typing import Any, Callable, Dict, Optional, Tuple, TypeVar, Union

__all__ = ["KINDS", "attach", "output_error", "OverlappingSamplesWarning", "ReadMemoryError", "READ_LESS",
           "NO_SUCH_FILE", "CANNOT_OPEN", "NOT_A_REGULAR_FILE", "NOT_A_META_FILE", "NOT_A_DATA_FILE", "DATA_FORMAT",
           "CUT", "UNREADABLE", "FORMAT", "WIDTH", "BAD_BLOCK", "PARAMETER_COLLECTION", "PARAMETER_TYPE",
           "UNPRINTABLE_PARAMETER", "EMPTY_PARAMETER_NAME", "NAME_TOO_LONG", "BAD_FILE_NAME", "PATH_TOO_LONG",
           "OUTPUT_IS_RECORDING", "CANNOT_CREATE", "WRITE_FAILED", "NO_SPACE", "COLUMN_STORE", "NOT_A_REGULAR_OUTPUT",
           "ZERO_RATE", "NO_SAMPLES", "IRREGULAR_SAMPLES", "CHANGED", "LAYOUT", "BUSY", "EXISTS", "SAME_FOLDER",
           "OUT_OF_MEMORY", "INTERNAL"]

# Opening a stored file.
NO_SUCH_FILE = "no-such-file"  # a meta or data file that is not there (FileNotFoundError)
CANNOT_OPEN = "cannot-open"  # a file that is there but cannot be opened (an OSError with its errno)
NOT_A_REGULAR_FILE = "not-a-regular-file"  # a FIFO, device or folder where a stored file should be

# What the files hold.
NOT_A_META_FILE = "not-a-meta-file"  # no meta file's magic number; detail: the bytes found
NOT_A_DATA_FILE = "not-a-data-file"  # no data file's magic number; detail: the bytes found
DATA_FORMAT = "data-format"  # a meta or data file of another data format
CUT = "cut"  # a file that ends inside a field or a block (EOFError)
UNREADABLE = "unreadable"  # bytes that cannot be read; detail: the field, when there is one
FORMAT = "format"  # a block of an unknown format; detail: its code, as the message shows it ("0x07")
WIDTH = "width"  # a block of an unknown data width; detail: the width, as the message shows it ("0x00")
BAD_BLOCK = "bad-block"  # a block the decoder cannot follow (its header or data cut short, an unknown state)
PARAMETER_COLLECTION = "parameter-collection"  # a parameter of an unknown collection type; detail: its code
PARAMETER_TYPE = "parameter-type"  # a parameter of an unknown type; detail: its code
UNPRINTABLE_PARAMETER = "unprintable-parameter"  # a parameter whose values an export cannot print; detail: its code
EMPTY_PARAMETER_NAME = "empty-parameter-name"  # a parameter without a name, which an export cannot print
NAME_TOO_LONG = "name-too-long"  # a name over 63 bytes; detail: "device name" or "data file name"
BAD_FILE_NAME = "bad-file-name"  # a listed data file name that leads out of the folder; detail: the name
PATH_TOO_LONG = "path-too-long"  # a meta or data file path that does not fit; detail: the limit, when there is one

# Outputs.
OUTPUT_IS_RECORDING = "output-is-recording"  # the output is a file of the recording; detail: the data file's path
CANNOT_CREATE = "cannot-create"  # the output cannot be created (export.ExportFileError)
WRITE_FAILED = "write-failed"  # writing the output failed
NO_SPACE = "no-space"  # the output cannot be written, or created, for want of space (ENOSPC)
COLUMN_STORE = "column-store"  # the CSV export's temporary column store cannot be made, written or read
NOT_A_REGULAR_OUTPUT = "not-a-regular-output"  # an output that must be a regular file is not

# Readings and their rules.
ZERO_RATE = "zero-rate"  # resampling to a rate of zero
NO_SAMPLES = "no-samples"  # a reading that needs samples found none
IRREGULAR_SAMPLES = "irregular-samples"  # the sample grid refuses the recording
CHANGED = "changed"  # the recording's files changed while they were read
LAYOUT = "layout"  # the output's layout (EDF's, MNE's one rate) cannot hold the recording
BUSY = "busy"  # the recording's windows are being read by another thread

# Repairs.
EXISTS = "exists"  # the copy's folder is there already, as a file or holding anything; a BIDS file is there
SAME_FOLDER = "same-folder"  # a copy into the recording's own folder

# The program itself.
OUT_OF_MEMORY = "out-of-memory"  # an allocation failed (MemoryError, "PyMem_... fail", or ENOMEM)
INTERNAL = "internal"  # misuse inside the program: a fault to report, not a fault of the files

# Every kind, in the order above.
KINDS: Tuple[str, ...] = (
    NO_SUCH_FILE, CANNOT_OPEN, NOT_A_REGULAR_FILE,
    NOT_A_META_FILE, NOT_A_DATA_FILE, DATA_FORMAT, CUT, UNREADABLE, FORMAT, WIDTH, BAD_BLOCK, PARAMETER_COLLECTION,
    PARAMETER_TYPE, UNPRINTABLE_PARAMETER, EMPTY_PARAMETER_NAME, NAME_TOO_LONG, BAD_FILE_NAME, PATH_TOO_LONG,
    OUTPUT_IS_RECORDING, CANNOT_CREATE, WRITE_FAILED, NO_SPACE, COLUMN_STORE, NOT_A_REGULAR_OUTPUT,
    ZERO_RATE, NO_SAMPLES, IRREGULAR_SAMPLES, CHANGED, LAYOUT, BUSY,
    EXISTS, SAME_FOLDER,
    OUT_OF_MEMORY, INTERNAL,
)

E = TypeVar("E", bound=BaseException)


class OverlappingSamplesWarning(UserWarning):
    """A reading through the sample grid (``export_edf``, ``to_mne``,
    ``to_dataframe(wide=True)``) that passed over samples: a block that
    began a period or more before the channel's samples before it ended
    overlaps them, and its samples for slots taken already were left out.
    ``counts`` holds the samples passed over by channel."""

    def __init__(self, message: str, counts: Optional[Dict[int, int]] = None) -> None:
        super().__init__(message)
        self.counts: Dict[int, int] = dict(counts or {})


def attach(exception: E, kind: str, detail: Optional[str] = None) -> E:
    """Gives ``exception`` its ``kind`` (one of KINDS) and, when given, its
    ``detail``; returns the exception, for ``raise attach(OSError(...),
    errors.EXISTS)``.  A word that is not a kind is refused (ValueError), so
    that a misspelt kind cannot reach the callers."""
    if kind not in KINDS:
        raise ValueError("not a kind of error: %r" % (kind,))
    if detail is not None and not isinstance(detail, str):
        raise TypeError("detail must be a str or None, not %s" % type(detail).__name__)
    setattr(exception, "kind", kind)
    if detail is not None:
        setattr(exception, "detail", detail)
    return exception


def output_error(error: OSError, path: str, kind: str) -> OSError:
    """``error``, an OSError of writing the output at ``path``, with its
    kind: no-space for ENOSPC, out-of-memory for ENOMEM, else ``kind``
    (write-failed, cannot-create); an error that has a kind keeps it.  Its
    ``filename`` is ``path`` where it names no file.  Returns the error."""
    if getattr(error, "kind", None) is None:
        attach(error, NO_SPACE if error.errno == errno.ENOSPC else OUT_OF_MEMORY if error.errno == errno.ENOMEM
               else kind)
    if error.filename is None:
        error.filename = path
    return error


# What reads less, in the words of the readings' arguments: a reading that
# did not get the memory it needs says it after what it needed.
READ_LESS = ('read less: fewer channels (channels=), a part of the time (start_ms=/stop_ms=), the stored values '
             '(values="int32", 13 bytes a sample instead of 16) or the recording window by window (iter_chunks)')


class ReadMemoryError(MemoryError, RuntimeError):
    """A reading that did not get the memory it needs, of kind
    out-of-memory: a MemoryError, and a RuntimeError as the reader's failed
    allocations were before.  ``needed`` says what the reading needed (MB,
    channels, samples); the message adds what reads less."""

    def __init__(self, needed: str, advice: str = READ_LESS) -> None:
        super().__init__("%s; %s" % (needed, advice))
        self.needed = needed
        self.advice = advice
        self.kind = OUT_OF_MEMORY


def is_out_of_memory(error: BaseException) -> bool:
    """Whether ``error`` is a failed allocation: a MemoryError, or an
    exception of kind out-of-memory."""
    return isinstance(error, MemoryError) or getattr(error, "kind", None) == OUT_OF_MEMORY


class reading_memory:
    """A block whose failed allocation (``is_out_of_memory``) leaves it as
    ReadMemoryError, with ``needed`` (words, or a function that gives them,
    called after the failure) where the failure has no words of its own and
    ``advice`` after them.  The failure's traceback is dropped, so that the
    arrays its frames held are freed when the ReadMemoryError is caught."""

    def __init__(self, needed: Union[str, Callable[[], str], None] = None, advice: str = READ_LESS) -> None:
        self.needed = needed
        self.advice = advice

    def __enter__(self) -> "reading_memory":
        return self

    def __exit__(self, kind: Any, error: Optional[BaseException], traceback: Any) -> bool:
        if error is None or not is_out_of_memory(error):
            return False
        if isinstance(error, ReadMemoryError):
            needed = error.needed
        else:
            needed = str(error) if str(error) and str(error).startswith("not enough memory") else None
        if needed is None:
            words = self.needed() if callable(self.needed) else self.needed
            needed = words or ("not enough memory (%s)" % (str(error) or type(error).__name__))
        error.__traceback__ = None
        del traceback
        raise ReadMemoryError(needed, self.advice) from None
