"""A command's failure and the reasons of the readers' and exporters'
exceptions in plain words."""
import os
import re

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


# The texts of the readers' and exporters' exceptions that name what went
# wrong in their own terms, as (pattern, reason); a reason may use the
# pattern's groups ({0}, ...), {cut_short}, said by the file's kind, and
# {tmpdir}, the CSV column store's folder.  The first match counts.
_REASONS = [
    (r"EOF$", "{cut_short}"),
    (r"not a regular file\b", "not a regular file"),
    (r"illegal recording meta file header : (.*)", "not a recording's meta file (it begins with {0!r}, not QVRM)"),
    (r"illegal recording file header : (.*)", "not a recording's data file (it begins with {0!r}, not QVRF)"),
    (r"illegal format : (\w+)", "damaged: a block of unknown format {0}"),
    (r"illegal data width : (\w+)", "damaged: a block of unknown sample width {0}"),
    (r"unexpected format|header size over bytes length|end of data$|unknown state$",
     "damaged: a block that cannot be decoded"),
    (r"illegal parameter collection type : (\w+)", "damaged: a parameter of unknown kind {0}"),
    (r"illegal parameter type : (\w+)", "damaged: a parameter of unknown type {0}"),
    (r"parameter type (\w+) not printable", "a parameter of type {0}, which cannot be written out"),
    (r"empty parameter name", "damaged: a parameter without a name"),
    (r"device name over 63 bytes", "damaged: a device name longer than 63 bytes"),
    (r"recording filename over 63 bytes", "damaged: a data file name longer than 63 bytes"),
    (r"illegal recording filename : (.*)",
     "damaged: it lists {0!r} as a data file, which is not a file name in its folder"),
    (r"meta file path over (\d+) bytes", "the path is longer than {0} bytes"),
    (r"meta file path too long", "the path is too long"),
    (r"zero sample rate", "resampling needs a rate above 0 (--resample HZ)"),
    (r"export_path is the recording meta file", "this is the recording's meta file"),
    (r"export_path is recording file : (.*)", "this is the recording's data file {0}"),
    (r"ExportCsvOptions_new_temp tmpfile\(\)",
     "cannot create the CSV export's temporary column store in {tmpdir} (set TMPDIR to a folder that can hold it)"),
    (r"file error during column file",
     "writing or reading the CSV export's temporary column store in {tmpdir} failed (it takes 16 bytes per value: "
     "set TMPDIR to a folder on a disk with room for it)"),
    (r"PyMem_\w+.* fail$|^PyMem_\w+ fail$", "out of memory"),
    (r"(?:file|unknown) error during decoding", "a read error while decoding its blocks"),
    (r"(?:file|unknown) error during (.*)", "a read error in its {0}"),
    (r"cannot read file\b", "cannot be read"),
    (r"(parameter|parameter name|parameter value|recording file|magic number|version number|create time|"
     r"file uuid|file serial number|data format|back|look-ahead byte|recording filename)$",
     "a read error in its {0}"),
    (r"\w+\(\w+=NULL\)$|NULL$|out of recording file array|meta file closed", "an internal error of the reader"),
]


def _where(error, default):
    """The file an exception is about: its ``path`` (the data file of a
    summary), its ``filename`` (an OSError's, or a damaged data file's), or
    ``default``."""
    for name in ("path", "filename"):
        value = getattr(error, name, None)
        if isinstance(value, bytes):
            value = os.fsdecode(value)
        if value:
            return value
    return default


def describe(error, default_file, meta_file=None, data_unnamed=False):
    """(file, reason) for an exception of the readers or the exporters: the
    reason in plain words, the exception's own text where it is plain.

    The file is the one the exception names, else ``default_file``; an
    exception about ``meta_file`` is about the meta file, any other about a
    data file.  ``data_unnamed``: an exception that names no file is about
    one of the data files (an export's, raised after the meta file was
    read)."""
    text = str(error.args[0]) if len(error.args) == 1 else str(error)
    where = _where(error, None)
    if where is None:
        # The readers' exceptions that give the path in their text.
        if isinstance(error, FileNotFoundError) and error.errno is None:
            where = text
        else:
            found = re.match(r"(?:not a regular file|cannot read file) : (.+)", text)
            where = found.group(1) if found else None
    unnamed = where is None and data_unnamed
    where = where or default_file
    if unnamed:
        cut_short = "a data file is cut short: it ends in the middle of a block"
    elif meta_file is None or where == meta_file:
        cut_short = "cut short: it ends before its last field"
    else:
        cut_short = "cut short: it ends in the middle of a block"
    if isinstance(error, MemoryError):
        reason = "out of memory"
    elif isinstance(error, FileNotFoundError) and error.errno is None:
        # The readers' own, whose text is the path.
        if meta_file is None or where == meta_file:
            reason = "no such file"
        else:
            reason = "missing: the meta file lists it, but there is no such file"
    elif isinstance(error, OSError) and error.errno is not None:
        reason = lower_first(error.strerror or os.strerror(error.errno))
    else:
        for pattern, template in _REASONS:
            found = re.match(pattern, text)
            if found:
                tmpdir = os.environ.get("TMPDIR") or "/tmp"
                reason = template.format(*found.groups(), cut_short=cut_short, tmpdir=tmpdir)
                break
        else:
            reason = text or type(error).__name__
    offset = getattr(error, "offset", None)
    if isinstance(offset, int) and not isinstance(offset, bool):
        reason += " (at byte %d)" % offset
    return where, " ".join(reason.split())
