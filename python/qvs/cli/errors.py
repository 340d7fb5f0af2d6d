"""A command's failure, and the words for the readers' and exporters'
exceptions: a table from each exception's kind (``qvs.errors``) to what
the command says about it."""
import os

from .. import errors as kinds
from .text import lower_first

# Errors of the recording readers and the exporters that are reported as a
# message rather than a traceback.
FILE_ERRORS = (OSError, EOFError, RuntimeError, ValueError, IndexError, MemoryError)


class Failure(Exception):
    """A command failed: ``file`` and ``reason`` make its one line of
    message; ``status`` is the exit status."""

    def __init__(self, file, reason, status=1):
        super().__init__("%s: %s" % (file, reason))
        self.file, self.reason, self.status = file, reason, status


class MissingPackage(Exception):
    """A command needs a Python package that is not installed."""

    def __init__(self, command, module, package):
        super().__init__("qvs %s: %s is not installed: install the Debian package %s (apt-get install %s)"
                         % (command, module, package, package))


# What the file an exception is about is to the recording: its meta file,
# one of its data files, or a data file that the exception does not name
# (an export's, raised after the meta file was read).
META, DATA, UNNAMED = "meta file", "data file", "unnamed data file"

# A kind whose exceptions' own messages are the words: qvs's sentences
# about the recording or the output, which say what was found.
OWN_TEXT = "own text"
# A kind whose exceptions carry an errno (checked before the table): the
# errno's words.
ERRNO = "errno"


def _by_detail(with_detail, without, **special):
    """Words that depend on the exception's detail: ``special`` by detail,
    else ``with_detail`` (with the detail for {}) when there is one, else
    ``without``."""
    def words(detail, role, error):
        if detail in special:
            return special[detail]
        return with_detail.format(detail) if detail else without
    return words


def _by_role(meta, data, unnamed):
    return lambda detail, role, error: {META: meta, DATA: data, UNNAMED: unnamed}[role]


def _column_store(detail, role, error):
    # Making the store fails as a RuntimeError, writing or reading it as an
    # OSError (docs/errors.md).
    tmpdir = os.environ.get("TMPDIR") or "/tmp"
    if isinstance(error, OSError):
        return ("writing or reading the CSV export's temporary column store in %s failed (it takes 16 bytes per "
                "value: set TMPDIR to a folder on a disk with room for it)" % tmpdir)
    return "cannot create the CSV export's temporary column store in %s (set TMPDIR to a folder that can hold it)" \
        % tmpdir


def _size(path):
    try:
        return os.stat(path).st_size
    except (OSError, TypeError, ValueError):
        return None


def _unreadable(detail, role, error):
    if detail == "decoding":
        return "a read error while decoding its blocks"
    if detail:
        return "a read error in its %s" % detail
    # Without a field: a data file whose magic number cannot be read, as it
    # is shorter than that.
    size = _size(file_of(error)) if role == DATA else None
    if size == 0:
        return "empty: the file has no bytes, not even a data file's header"
    if size is not None:
        return "shorter than a data file's header (%d bytes)" % size
    return "cannot be read"


def _cut(detail, role, error):
    if role == META:
        return "cut short: it ends before its last field"
    # A block's cut has its byte; without one, the file's header is cut.
    where = "in the middle of a block" if getattr(error, "offset", None) is not None or role == UNNAMED \
        else "inside its header"
    return ("a data file is cut short: it ends " if role == UNNAMED else "cut short: it ends ") + where


def _bad_block(detail, role, error):
    # With a detail, damage inside a block (qvs.damage.refuse_inside_block):
    # the place in the words of qvs check, its byte first.
    if not detail:
        return "damaged: a block that cannot be decoded"
    offset = getattr(error, "offset", None)
    return "damaged at byte %d: %s" % (offset, detail) if isinstance(offset, int) else "damaged: " + detail


def _output_is_recording(detail, role, error):
    # The detail is the data file's path (none for the meta file).
    return "is the recording's own %s, which the output would overwrite" % (
        "data file " + detail if detail else "meta file")


# The command's words for each kind: a text, in which {detail} stands for
# the exception's detail; a function of (detail, the file's role, the
# exception) that gives the words; OWN_TEXT; or ERRNO.
REASONS = {
    kinds.NO_SUCH_FILE: _by_role("no such file", "missing: the meta file lists it, but there is no such file",
                                 "a data file is missing: the meta file lists it, but there is no such file"),
    kinds.CANNOT_OPEN: ERRNO,
    kinds.NOT_A_REGULAR_FILE: _by_role("not a regular file", "not a regular file", "a data file is not a regular file"),
    kinds.NOT_A_META_FILE: "not a recording's meta file (it begins with {detail!r}, not QVRM)",
    kinds.NOT_A_DATA_FILE: "not a recording's data file (it begins with {detail!r}, not QVRF)",
    kinds.DATA_FORMAT: OWN_TEXT,
    kinds.CUT: _cut,
    kinds.UNREADABLE: _unreadable,
    kinds.FORMAT: "damaged: a block of unknown format {detail}",
    kinds.WIDTH: "damaged: a block of unknown sample width {detail}",
    kinds.BAD_BLOCK: _bad_block,
    kinds.PARAMETER_COLLECTION: "damaged: a parameter of unknown kind {detail}",
    kinds.PARAMETER_TYPE: "damaged: a parameter of unknown type {detail}",
    kinds.UNPRINTABLE_PARAMETER: "a parameter of type {detail}, which cannot be written out",
    kinds.EMPTY_PARAMETER_NAME: "damaged: a parameter without a name",
    kinds.NAME_TOO_LONG: "damaged: a {detail} longer than 63 bytes",
    kinds.BAD_FILE_NAME: "damaged: it lists {detail!r} as a data file, which is not a file name in its folder",
    kinds.PATH_TOO_LONG: _by_detail("the path is longer than {} bytes", "the path is too long"),
    kinds.OUTPUT_IS_RECORDING: _output_is_recording,
    kinds.CANNOT_CREATE: ERRNO,
    # A failed write of the output is worded by output.write_failure, which
    # knows the output; these are its words where no output is known.
    kinds.WRITE_FAILED: "writing it failed",
    kinds.NO_SPACE: "no space left on device",
    kinds.COLUMN_STORE: _column_store,
    kinds.NOT_A_REGULAR_OUTPUT: OWN_TEXT,
    kinds.ZERO_RATE: "resampling needs a rate above 0 (--resample HZ)",
    kinds.NO_SAMPLES: OWN_TEXT,
    kinds.IRREGULAR_SAMPLES: OWN_TEXT,
    kinds.CHANGED: OWN_TEXT,
    kinds.LAYOUT: OWN_TEXT,
    kinds.BUSY: OWN_TEXT,
    kinds.EXISTS: OWN_TEXT,
    kinds.SAME_FOLDER: OWN_TEXT,
    kinds.OUT_OF_MEMORY: "not enough memory",
    kinds.INTERNAL: "an internal error of the reader",
}

# The kinds of what is wrong with a data file that a reading with
# damaged="skip" (--skip-damaged) passes over: a damaged place in it, or the
# file as a whole.
SKIPPABLE_KINDS = frozenset([
    kinds.NO_SUCH_FILE, kinds.CANNOT_OPEN, kinds.NOT_A_REGULAR_FILE, kinds.NOT_A_DATA_FILE, kinds.DATA_FORMAT,
    kinds.CUT, kinds.UNREADABLE, kinds.FORMAT, kinds.WIDTH, kinds.BAD_BLOCK])

# The kinds of what is wrong with a recording's files, as a reading of them
# finds it (not with an output, a resampling or the program).
RECORDING_KINDS = frozenset([
    kinds.NO_SUCH_FILE, kinds.CANNOT_OPEN, kinds.NOT_A_REGULAR_FILE, kinds.NOT_A_META_FILE, kinds.NOT_A_DATA_FILE,
    kinds.DATA_FORMAT, kinds.CUT, kinds.UNREADABLE, kinds.FORMAT, kinds.WIDTH, kinds.BAD_BLOCK,
    kinds.PARAMETER_COLLECTION, kinds.PARAMETER_TYPE, kinds.NAME_TOO_LONG, kinds.BAD_FILE_NAME, kinds.PATH_TOO_LONG])


def kind_of(error):
    """The exception's kind, or None (an exception of the interpreter, or a
    caller's mistake)."""
    kind = getattr(error, "kind", None)
    return kind if isinstance(kind, str) else None


def file_of(error):
    """The file an exception names: its ``path`` (a data file of a reading),
    its ``filename`` (an OSError's), or None."""
    for name in ("path", "filename"):
        value = getattr(error, name, None)
        if isinstance(value, bytes):
            value = os.fsdecode(value)
        if value:
            return value
    return None


def unnamed_reading_error(error):
    """Whether ``error`` is about the recording's files without naming the
    file (and the byte): an export's, which a reading of qvs would name."""
    return kind_of(error) in RECORDING_KINDS and file_of(error) is None


def _own_text(error):
    return (str(error.args[0]) if len(error.args) == 1 else str(error)) or type(error).__name__


def reason_of(error, role=META):
    """The command's words for an exception: by its kind, through REASONS,
    with its detail and the file's ``role`` (META, DATA or UNNAMED) filled
    in; an errno's words for an OSError that carries one; "not enough
    memory" with what the reading needed and what reads less for a failed
    allocation (``out_of_memory``); and an exception without a kind (the
    interpreter's, or a caller's mistake) in its own text."""
    if _failed_allocation(error):
        return out_of_memory(error)
    if isinstance(error, OSError) and error.errno is not None:
        return lower_first(error.strerror or os.strerror(error.errno))
    words = REASONS.get(kind_of(error), OWN_TEXT)
    if words in (OWN_TEXT, ERRNO):
        return _own_text(error)
    detail = getattr(error, "detail", None)
    if callable(words):
        return words(detail, role, error)
    return words.format(detail=detail)


def _failed_allocation(error):
    # By its kind, not its words (an OSError of ENOMEM has its errno's).
    return kinds.is_out_of_memory(error) and not (isinstance(error, OSError) and error.errno is not None)


def out_of_memory(error):
    """The words of a failed allocation: what the reading needed, where its
    message says it, and what reads less; never a place in a file, which a
    failed allocation is not about."""
    if isinstance(error, kinds.ReadMemoryError):
        return str(error)
    text = str(error)
    return (text if text.startswith("not enough memory") else "not enough memory") + "; " + kinds.READ_LESS


def describe(error, default_file, meta_file=None, data_unnamed=False, skippable=False):
    """(file, reason) for an exception of the readers or the exporters: the
    reason in plain words (``reason_of``), and where the exception gives
    one, the byte of the file it is at.

    The file is the one the exception names, else ``default_file``; an
    exception about ``meta_file`` is about the meta file, any other about a
    data file.  ``data_unnamed``: an exception that names no file is about
    one of the data files (an export's, raised after the meta file was
    read).  ``skippable``: the command reads past a damaged data file with
    --skip-damaged (not given), which the reason then names where the
    exception is such damage (by its kind, or a damaged block's byte)."""
    where = file_of(error)
    if where is None and data_unnamed:
        role = UNNAMED
    elif meta_file is None or (where or default_file) == meta_file:
        role = META
    else:
        role = DATA
    reason = reason_of(error, role)
    if _failed_allocation(error):
        return where or default_file, reason
    offset = getattr(error, "offset", None)
    at_byte = isinstance(offset, int) and not isinstance(offset, bool)
    if at_byte and "at byte %d" % offset not in reason:
        reason += " (at byte %d)" % offset
    if skippable and (at_byte or (role != META and kind_of(error) in SKIPPABLE_KINDS)):
        reason += "; --skip-damaged reads past it"
    return where or default_file, " ".join(reason.split())
