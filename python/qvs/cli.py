"""The ``qvs`` command: ``qvs info REC``, ``qvs check REC``, ``qvs export REC
OUT.csv|OUT.txt``, ``qvs plot REC -o OUT.png|OUT.svg|OUT.pdf`` and ``qvs
repair REC OUT_DIR``, REC being a recording's meta file.

Exit status: 0 on success; 1 when the recording cannot be read, the output
cannot be written or would hold no samples, with one line on stderr,
``qvs COMMAND: FILE: reason`` (and from ``qvs check`` when the recording is
damaged); 2 for a wrong command line (argparse's); 130 when stopped by
Ctrl-C.  A damaged recording fails ``export`` and ``plot`` at its first
damaged place unless ``--skip-damaged`` is given, which reads every good
block and reports each damaged place passed over in one line on stderr.

An output file is written under a temporary name beside it and renamed onto
it only when it is complete, so that it never holds a partial export or
plot; a device or FIFO is written directly.
"""
import argparse
import errno
import os
import re
import shutil
import stat
import sys
import warnings

from . import open as open_recording
from .damage import DamagedDataWarning

# Errors of the recording readers and the exporters that are reported as a
# message rather than a traceback.
_FILE_ERRORS = (OSError, EOFError, RuntimeError, ValueError, IndexError, MemoryError)

# The formats of `qvs plot -o`, by the output's suffix.
PLOT_FORMATS = ("png", "svg", "pdf")

# Channel numbers are one byte in the data files.
MAX_CHANNEL = 255

# Bounds of `qvs plot --size` and `--dpi`: large enough for any print, small
# enough that the picture's buffer (4 bytes a pixel) fits a small computer's
# memory and no size or text scale overflows the renderer.
MAX_SIDE, MAX_PIXELS = 10000, 25000000
MIN_DPI, MAX_DPI = 10, 1000

# `--start` and `--stop` in seconds: any finite time a recording can have
# (about 31 years either side of its zero).
MAX_SECONDS = 1e9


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


# --- argument types ------------------------------------------------------------

def _channel_list(text):
    try:
        channels = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError("channels are numbers separated by commas: %r" % text)
    if not channels or any(not 0 <= c <= MAX_CHANNEL for c in channels):
        raise argparse.ArgumentTypeError("channels are numbers from 0 to %d separated by commas: %r"
                                         % (MAX_CHANNEL, text))
    return channels


def _count(low, high=2 ** 32 - 1):
    """An argparse type: a whole number from ``low`` to ``high``."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            if high == 2 ** 32 - 1:
                raise argparse.ArgumentTypeError("a whole number from %d up is wanted: %r" % (low, text))
            raise argparse.ArgumentTypeError("a whole number from %d to %d is wanted: %r" % (low, high, text))
        return value
    return parse


def _size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("size is WIDTHxHEIGHT in pixels, such as 1200x800: %r" % text)
    if not (16 <= width <= MAX_SIDE and 16 <= height <= MAX_SIDE):
        raise argparse.ArgumentTypeError("width and height must be from 16 to %d pixels: %r" % (MAX_SIDE, text))
    if width * height > MAX_PIXELS:
        raise argparse.ArgumentTypeError("at most %d million pixels in all: %r" % (MAX_PIXELS // 1000000, text))
    return width, height


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not -MAX_SECONDS <= value <= MAX_SECONDS:  # NaN fails both
        raise argparse.ArgumentTypeError("a time in seconds from %g to %g is wanted: %r"
                                         % (-MAX_SECONDS, MAX_SECONDS, text))
    return value


class _VersionAction(argparse.Action):
    """``--version``, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        from . import package_version

        sys.stdout.write("qvs %s\n" % package_version())
        parser.exit()


# --- messages ------------------------------------------------------------------

def _megabytes(size):
    return "%.1f MB" % (size / 1e6)


def _channels_text(channels):
    return ", ".join(str(c) for c in channels) or "none"


def _lower_first(text):
    return text[:1].lower() + text[1:]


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
        reason = _lower_first(error.strerror or os.strerror(error.errno))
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


# --- info ----------------------------------------------------------------------

def _value_text(value):
    if isinstance(value, list):
        return ", ".join(_value_text(v) for v in value)
    if value is None:
        return "(no value)"
    return str(value)


def damage_lines(damages, indent="  "):
    """One line per damaged place: the file, the byte where it begins, what
    is wrong, the bytes passed over and the last good sample before it."""
    return ["%s%s" % (indent, d) for d in damages]


def info_text(rec):
    """The readable summary that ``qvs info`` prints; a damaged recording's
    damaged places are listed, and the rest counted."""
    summary = _summary(rec, "skip")
    lines = ["recording   %s" % rec.path,
             "device      %s  %s" % (rec.device_name, rec.device_address),
             "format      version %d, data format %s" % (rec.version, rec.data_format.rstrip(b"\x00").decode(
                 "latin-1"))]
    lines.append("parameters  %d" % len(rec.parameters))
    width = max([len(p.name) for p in rec.parameters] + [0])
    for p in rec.parameters:
        lines.append("  %-*s  %s" % (width, p.name, _value_text(p.value)))
    lines.append("channels    %s" % (", ".join(str(c) for c in rec.channels) or "(none listed)"))
    lines.append("data files  %d, %s" % (len(rec.data_files), _megabytes(summary.data_bytes)))
    for path in rec.data_files:
        lines.append("  %s" % path)
    if summary.damages:
        lines.append("damaged     %d place%s passed over below (qvs check lists them; qvs repair makes a clean copy)"
                     % (len(summary.damages), "" if len(summary.damages) == 1 else "s"))
        lines += damage_lines(summary.damages)
    if summary.start_ms is None:
        lines.append("duration    no samples")
    else:
        lines.append("duration    %.3f s (%.3f s to %.3f s)"
                     % (summary.duration_s, summary.start_ms / 1000.0, summary.end_ms / 1000.0))
    lines.append("blocks      %d accepted, %d dropped (not later than the block before)"
                 % (summary.blocks, summary.dropped_blocks))
    lines.append("samples     %d with values, %d absent" % (summary.samples, summary.absent))
    if summary.channels:
        rates, irregular = _rates(rec)
        lines.append("  channel    samples     absent    first [s]     last [s]   rate [Hz]  unit")
        for channel, c in summary.channels.items():
            quantity, unit, factor = rec.unit(channel)
            rate = rates.get(channel)
            lines.append("  %7d %10d %10d %12.3f %12.3f %11s  %s [%s]%s" % (
                channel, c.samples, c.absent, c.first_ms / 1000.0, c.last_ms / 1000.0,
                "-" if rate is None else "%.6g" % rate, quantity, unit,
                "" if factor == 1 else ", the stored value x %g" % factor))
        if irregular:
            lines.append("  rates: %s" % irregular)
    lines.append("start time  %s" % ("not stored in the recording (an EDF export takes --start)"
                                     if rec.start_time is None else rec.start_time.isoformat()))
    return "\n".join(lines) + "\n"


def _rates(rec):
    """The channels' sample rates from the block headers, and why there are
    none when they do not hold one rate each."""
    from . import interop

    try:
        return interop.sample_rates(rec, skip_damaged=True), None
    except (ValueError, EOFError, OSError, RuntimeError) as e:
        return {}, str(e)


def cmd_info(args, parser):
    sys.stdout.write(info_text(open_recording(args.recording)))
    return 0


# --- output files --------------------------------------------------------------

class Output:
    """Where a command writes its output file ``path``.

    A regular file, or a name not taken yet, is written under a hidden
    temporary name beside it (``write_path``), created exclusively in the
    same folder so that ``commit`` renames it onto the output in one step;
    ``discard`` removes it.  A symbolic link is followed, so that its target
    is replaced as writing through it would.  A device or FIFO is written
    directly (``direct``).  ``protect`` lists files that the output must not
    be (the recording's own)."""

    def __init__(self, path, protect=()):
        self.path = path
        self.target = os.path.realpath(path) if os.path.islink(path) else path
        self.temp = None
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise Failure(path, "cannot be written: " + _lower_first(e.strerror or os.strerror(e.errno)))
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise Failure(path, "is a folder")
            for other in protect:
                try:
                    known = os.stat(other)
                except OSError:
                    continue
                if (known.st_dev, known.st_ino) == (st.st_dev, st.st_ino):
                    raise Failure(path, "is the recording's own %s, which the output would overwrite"
                                  % ("meta file" if other == protect[0] else "data file " + other))
        self.direct = st is not None and not stat.S_ISREG(st.st_mode)
        self.mode = stat.S_IMODE(st.st_mode) if st is not None and not self.direct else None
        if self.mode is not None and not os.access(self.target, os.W_OK):
            # The rename would replace it; writing it in place would be refused.
            raise Failure(path, "cannot be written: permission denied")
        if not self.direct:
            self.temp = self._create()

    def _create(self):
        folder, name = os.path.split(self.target)
        while len(os.fsencode(name)) > 100:  # room for the rest within a name's 255 bytes
            name = name[:-1]
        for _ in range(100):
            temp = os.path.join(folder, ".%s.%s.part" % (name, os.urandom(4).hex()))
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            except FileExistsError:
                continue
            except OSError as e:
                if e.errno == errno.ENOSPC:
                    raise Failure(self.path, "no space left on device while writing %s (0.0 MB written)"
                                  % self.path)
                if e.errno == errno.ENOENT:
                    raise Failure(self.path, "cannot be created: there is no folder %s" % folder)
                reason = _lower_first(e.strerror or os.strerror(e.errno))
                if e.errno in (errno.EACCES, errno.EPERM):
                    reason += " for a new file in %s, where it is written first" % (folder or ".")
                raise Failure(self.path, "cannot be written: " + reason)
            os.close(fd)
            return temp
        raise Failure(self.path, "cannot be created: no free temporary name beside it")

    @property
    def write_path(self):
        return self.target if self.temp is None else self.temp

    def written(self):
        """Bytes written so far into the temporary file (None when written
        directly)."""
        if self.temp is None:
            return None
        try:
            return os.stat(self.temp).st_size
        except OSError:
            return 0

    def no_room(self):
        """Whether the output's file system is full: less than a megabyte
        left to this process (root may use the blocks kept for it).  Looked
        at while the temporary file still holds its blocks."""
        try:
            st = os.statvfs(os.path.dirname(self.target) or ".")
        except OSError:
            return False
        free = st.f_bfree if os.geteuid() == 0 else st.f_bavail
        return free * st.f_frsize < 1 << 20

    def commit(self):
        if self.temp is None:
            return
        if self.mode is not None:
            os.chmod(self.temp, self.mode)  # the replaced file's permissions
        os.rename(self.temp, self.target)
        self.temp = None

    def discard(self):
        if self.temp is None:
            return
        try:
            os.unlink(self.temp)
        except FileNotFoundError:
            pass
        self.temp = None


def _write_failure(error, output):
    """The reason of a failed write of the output, or None when ``error``
    is no such failure."""
    import export

    ours = isinstance(error, OSError) and getattr(error, "filename", None) in (output.temp, output.target)
    if isinstance(error, getattr(export, "ExportFileError", ())) or (ours and error.errno is not None):
        if error.errno == errno.ENOSPC:
            written = output.written()
            return "no space left on device while writing %s (%s written)" % (
                output.path, _megabytes(written or 0))
        return "cannot be written: " + _lower_first(error.strerror or os.strerror(error.errno))
    if not (isinstance(error, OSError) and str(error).startswith("file error during writing export file")):
        return None
    written = output.written()
    amount = "" if written is None else " (%s written)" % _megabytes(written)
    if not output.direct and output.no_room():
        return "no space left on device while writing %s%s" % (output.path, amount)
    return "writing %s failed%s" % (output.path, amount)


# --- export --------------------------------------------------------------------

class ProgressBar:
    """A one-line progress bar on a terminal: called with (done, total),
    shows the fraction done / total, redrawn in place within the terminal's
    width (its last column left free, so that the line never wraps), and
    closed with a newline."""

    WIDEST = 50  # of the bar itself

    def __init__(self, stream, label):
        self.stream, self.label, self.shown, self.drawn = stream, label, False, ""

    def _columns(self):
        try:
            columns = int(os.environ.get("COLUMNS", ""))
        except ValueError:
            columns = 0
        if columns <= 0:
            try:
                columns = os.get_terminal_size(self.stream.fileno()).columns
            except (AttributeError, ValueError, OSError):  # no descriptor, or not a terminal
                columns = shutil.get_terminal_size().columns
        return columns

    def text(self, done, total, columns):
        fraction = min(max(done / total, 0.0), 1.0) if total > 0 else 1.0
        percent = "%3d%%" % int(fraction * 100)
        room = columns - 1
        width = min(room - len(self.label) - len(percent) - 4, self.WIDEST)  # "label [bar] nnn%"
        if width >= 5:
            filled = int(fraction * width)
            return "%s [%s%s] %s" % (self.label, "#" * filled, "." * (width - filled), percent)
        if len(self.label) + 1 + len(percent) <= room:
            return "%s %s" % (self.label, percent)
        return percent.strip()[:max(room, 0)]

    def __call__(self, done, total):
        columns = self._columns()
        text = self.text(done, total, columns)
        if text == self.drawn and self.shown:
            return
        # Spaces over what is left of a longer line drawn before.
        pad = min(max(len(self.drawn) - len(text), 0), max(columns - 1 - len(text), 0))
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self.shown, self.drawn = True, text

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown, self.drawn = False, ""


class _Reach:
    """The progress callable of an export: keeps the last (done, total) it
    was called with, for telling how far a stopped export got, and draws
    the bar when there is one."""

    def __init__(self, bar):
        self.bar, self.done, self.total = bar, None, None

    def __call__(self, done, total):
        self.done, self.total = done, total
        if self.bar is not None:
            self.bar(done, total)


def _last_txt_time(path):
    """The time in ms of the last whole sample line of a partial TXT export,
    or None."""
    try:
        with open(path, "rb") as f:
            f.seek(max(os.fstat(f.fileno()).st_size - 4096, 0))
            lines = f.read().split(b"\n")[:-1]  # the last piece is not a whole line
    except OSError:
        return None
    for line in reversed(lines):
        if line and not line.startswith(b"#"):
            try:
                return float(line.split()[0])
            except (ValueError, IndexError):
                return None
    return None


def _how_far(rec, kind, reach, output):
    """How far a stopped export got: the bytes written, the data file of the
    last progress report (which may be up to a report interval behind), and
    for TXT the time of the last whole line."""
    parts = [_megabytes(output.written() or 0) + " written"]
    sizes = []
    for path in rec.data_files:
        try:
            sizes.append(os.stat(path).st_size)
        except OSError:
            sizes.append(0)
    if reach.done is not None and sum(sizes):
        if reach.done < sum(sizes):
            at = 0
            for n, size in enumerate(sizes):
                if reach.done < at + size:
                    parts.append("last reported in data file %d of %d, %s" % (
                        n + 1, len(sizes), os.path.basename(rec.data_files[n])))
                    break
                at += size
        elif kind == ".csv":
            parts.append("last reported past the data files, writing the rows")
        else:
            parts.append("last reported past the data files")
    if kind == ".txt":
        time_ms = _last_txt_time(output.write_path)
        if time_ms is not None:
            parts.append("last line at %.3f s" % (time_ms / 1000.0))
    return ", ".join(parts)


def _summary(rec, damaged="raise"):
    """The recording's summary: with ``damaged="skip"`` (--skip-damaged) one
    that passes over the damaged places, which the command reports itself."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DamagedDataWarning)
        return rec.summary(damaged=damaged)


def _known_channels(rec, damaged="raise"):
    """The channels a recording has: its meta file's and those with
    samples."""
    return sorted(set(rec.channels) | set(_summary(rec, damaged).channels))


def _check_channels(rec, channels, damaged="raise"):
    """Refuses channels that the recording has not."""
    unknown = [c for c in dict.fromkeys(channels) if c not in rec.channels]
    if unknown:
        has = _known_channels(rec, damaged)
        missing = [c for c in unknown if c not in has]
        if missing:
            raise Failure(rec.path, "no channel%s %s in this recording; it has %s" % (
                "" if len(missing) == 1 else "s", _channels_text(missing),
                "channel%s %s" % ("" if len(has) == 1 else "s", _channels_text(has)) if has else "none"))


def _with_samples(summary, channels):
    return [c for c in channels if c in summary.channels and summary.channels[c].samples]


def _start_time(text):
    """``--start`` of an EDF export: an ISO 8601 date and time."""
    import datetime

    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a date and time such as 2026-12-25T10:30:00: %r" % text) from None


def cmd_export(args, parser):
    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".csv", ".txt", ".edf", ".bdf", ".npz"):
        parser.error("the output file's name must end in .csv, .txt, .edf, .bdf or .npz: %s" % args.output)
    if kind in (".edf", ".bdf"):
        return _export_edf(args, parser, kind)
    if args.start is not None:
        parser.error("--start is for EDF and BDF exports only (CSV and TXT hold the recording's own times)")
    if kind == ".npz":
        return _export_npz(args, parser)
    import export

    if kind == ".txt":
        for option, given in (("--channels", args.channels is not None), ("--header", args.header),
                              ("--duration", args.duration is not None)):
            if given:
                parser.error("%s is for CSV exports only (a TXT export has every channel, no header and no columns)"
                             % option)
    if args.method is not None and not args.resample:
        parser.error("--method is the reduction of resampling: it needs --resample HZ")
    rec = open_recording(args.recording)
    damaged = "skip" if args.skip_damaged else "raise"
    options = {"resample_rate": args.resample, "resample_method": {None: 0, "first": 1, "mean": 2}[args.method],
               "shift_channel": args.shift_channel}
    if args.skip_damaged:
        options["damaged"] = "skip"
    if kind == ".csv":
        channels = args.channels
        if channels is None:
            channels = rec.channels or list(_summary(rec, damaged).channels)
        else:
            _check_channels(rec, channels, damaged)
        if not args.allow_empty and not _with_samples(_summary(rec, damaged), channels):
            has = _with_samples(_summary(rec, damaged), _known_channels(rec, damaged))
            raise Failure(rec.path, "no samples in channel%s %s, so %s would hold none (samples are in %s); "
                          "--allow-empty writes it anyway" % (
                              "" if len(channels) == 1 else "s", _channels_text(channels), args.output,
                              "channels " + _channels_text(has) if has else "no channel"))
        options.update(channel=channels, include_header=args.header,
                       duration=0 if args.duration is None else args.duration)
        function = export.export_csv
    else:
        if not args.allow_empty and not _summary(rec, damaged).samples:
            raise Failure(rec.path, "the recording has no samples, so %s would hold none; "
                          "--allow-empty writes it anyway" % args.output)
        function = export.export_txt

    def write(output, reach):
        function(os.fsencode(rec.path), os.fsencode(output.write_path), progress=reach, **options)

    return _write_export(rec, kind, args, write)


def _write_export(rec, kind, args, write, regular_only=None):
    """Runs ``write(output, reach)`` into the command's Output, with the
    progress bar on a terminal, reports what it warned about, and turns its
    failure into the command's.  ``regular_only``: the reason an output that
    is no regular file is refused, where it must be one."""
    bar = ProgressBar(sys.stderr, "exporting") if sys.stderr.isatty() else None
    reach = _Reach(bar)
    output = None
    try:
        output = Output(args.output, protect=[rec.path] + rec.data_files)
        if output.direct and regular_only:
            raise Failure(args.output, regular_only)
        written_as = output.write_path
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DamagedDataWarning)
            write(output, reach)
        output.commit()
        _report_passed_over(args, caught, written_as)
    except (KeyboardInterrupt, Exception) as e:
        if output is None or isinstance(e, Failure):
            raise
        if not isinstance(e, _FILE_ERRORS + (KeyboardInterrupt,)):
            output.discard()  # a fault of this program: its traceback
            raise
        raise _export_failure(e, rec, kind, args, reach, output)
    finally:
        if bar is not None:
            bar.close()
    return 0


def _export_edf(args, parser, kind):
    from .edf import ScaledValuesWarning

    for option, given in (("--resample", args.resample), ("--method", args.method is not None),
                          ("--header", args.header), ("--shift-channel", args.shift_channel),
                          ("--duration", args.duration is not None), ("--allow-empty", args.allow_empty)):
        if given:
            parser.error("%s is not for EDF and BDF exports (they hold every sample at its channel's rate)" % option)
    rec = open_recording(args.recording)
    damaged = "skip" if args.skip_damaged else "raise"
    if args.channels is not None:
        _check_channels(rec, args.channels, damaged)

    def write(output, reach):
        warnings.simplefilter("always", ScaledValuesWarning)
        rec.export_edf(output.write_path, channels=args.channels, format=kind[1:], start=args.start,
                       damaged=damaged, progress=reach)

    return _write_export(rec, kind, args, write, regular_only="is no regular file: an EDF or BDF file is written "
                         "by position (a channel's late samples go back into records written before), so it must "
                         "go to a regular file")


def _export_npz(args, parser):
    for option, given in (("--header", args.header), ("--shift-channel", args.shift_channel),
                          ("--duration", args.duration is not None), ("--skip-damaged", args.skip_damaged)):
        if given:
            parser.error("%s is not for .npz exports (numpy arrays per channel, read window by window%s)" % (
                option, "; qvs repair makes a clean copy of a damaged recording" if option == "--skip-damaged"
                else ""))
    if args.method is not None and not args.resample:
        parser.error("--method is the reduction of resampling: it needs --resample HZ")
    try:
        __import__("numpy")
    except ImportError:
        raise MissingPackage("export", "numpy", "python3-numpy") from None
    rec = open_recording(args.recording)
    if args.channels is not None:
        _check_channels(rec, args.channels)

    def write(output, reach):
        rec.to_npz(output.write_path, channels=args.channels, resample_rate=args.resample,
                   resample_method=args.method or "first", progress=reach)

    return _write_export(rec, ".npz", args, write, regular_only="is no regular file: an .npz archive is written "
                         "as a zip file, with seeks, so it must go to a regular file")


def _report_passed_over(args, caught, written_as=None):
    """One line on stderr per damaged place that --skip-damaged passed over
    and per scaling of an EDF export (its output named as OUT, not as the
    temporary file ``written_as``); other warnings go on as they would."""
    from .edf import ScaledValuesWarning

    for w in caught:
        if issubclass(w.category, DamagedDataWarning):
            sys.stderr.write("qvs %s: passed over: %s\n" % (args.command, w.message))
        elif issubclass(w.category, ScaledValuesWarning):
            message = str(w.message)
            if written_as:
                message = message.replace(written_as, args.output)
            sys.stderr.write("qvs %s: %s\n" % (args.command, message))
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)


def _export_failure(error, rec, kind, args, reach, output):
    """The Failure of a stopped export: what stopped it, and what became of
    the partial output (removed; kept with --keep-partial; or, written
    directly, left as it is)."""
    interrupted = isinstance(error, KeyboardInterrupt)
    if interrupted:
        where, reason = args.output, "interrupted"
    else:
        reason = _write_failure(error, output)
        if reason is not None:
            where = args.output
        else:
            where, reason = describe(error, rec.path, meta_file=rec.path, data_unnamed=True)
            if where == output.write_path:
                where = args.output
    written = output.written()
    if output.direct:
        reason += "; %s is no regular file and was written directly: it may hold part of the export" % args.output
    elif args.keep_partial and written:
        reason += "; the partial export is kept as %s (%s)" % (output.temp, _how_far(rec, kind, reach, output))
        output.temp = None
    else:
        output.discard()
        reason += "; nothing was written to %s" % args.output
    return Failure(where, reason, status=130 if interrupted else 1)


# --- plot ----------------------------------------------------------------------

def _plot_format(path):
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    return suffix if suffix in PLOT_FORMATS else None


def _span_text(start_ms, stop_ms):
    return "from %s to %s" % ("the start" if start_ms is None else "%.3f s" % (start_ms / 1000.0),
                              "the end" if stop_ms is None else "%.3f s" % (stop_ms / 1000.0))


def cmd_plot(args, parser):
    fmt = _plot_format(args.output)
    if fmt is None:
        parser.error("the picture's name must end in %s: %s" % (
            ", ".join("." + f for f in PLOT_FORMATS), args.output))
    if args.start is not None and args.stop is not None and not args.stop > args.start:
        parser.error("--stop must be later than --start")
    try:
        import numpy  # noqa: F401  (checked here for the message)
    except ImportError:
        raise MissingPackage("plot", "numpy", "python3-numpy")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingPackage("plot", "matplotlib", "python3-matplotlib")
    from . import plot

    rec = open_recording(args.recording)
    damaged = "skip" if args.skip_damaged else "raise"
    if args.channels is not None:
        _check_channels(rec, args.channels, damaged)
    start_ms = None if args.start is None else args.start * 1000.0
    stop_ms = None if args.stop is None else args.stop * 1000.0
    with warnings.catch_warnings(record=True) as passed_over:
        warnings.simplefilter("always", DamagedDataWarning)
        arrays = plot.load(rec, channels=args.channels, start_s=args.start, stop_s=args.stop, damaged=damaged)
    _report_passed_over(args, passed_over)
    if not args.allow_empty and not any(plot.has_values(values) for _, values in arrays.values()):
        raise Failure(rec.path, _nothing_to_plot(rec, list(arrays), start_ms, stop_ms, damaged) +
                      "; --allow-empty plots it anyway")
    output = Output(args.output, protect=[rec.path] + rec.data_files)
    try:
        plot.plot_recording(rec, output.write_path, channels=args.channels, start_s=args.start, stop_s=args.stop,
                            size=args.size, dpi=args.dpi, format=fmt, arrays=arrays)
        output.commit()
    except (KeyboardInterrupt, Exception) as e:
        output.discard()
        if not isinstance(e, _FILE_ERRORS + (KeyboardInterrupt,)):
            raise
        if isinstance(e, KeyboardInterrupt):
            raise Failure(args.output, "interrupted; nothing was written to %s" % args.output, status=130)
        where, reason = describe(e, args.output)
        raise Failure(args.output if where == output.write_path else where,
                      "%s; nothing was written to %s" % (reason, args.output))
    return 0


def _nothing_to_plot(rec, channels, start_ms, stop_ms, damaged="raise"):
    summary = _summary(rec, damaged)
    if summary.start_ms is None:
        return "the recording has no samples"
    if (start_ms is not None and start_ms > summary.end_ms) or (stop_ms is not None and stop_ms <= summary.start_ms):
        return "nothing to plot %s: the recording's samples are from %.3f s to %.3f s" % (
            _span_text(start_ms, stop_ms), summary.start_ms / 1000.0, summary.end_ms / 1000.0)
    where = "" if start_ms is None and stop_ms is None else " " + _span_text(start_ms, stop_ms)
    return "no samples in channel%s %s%s" % ("" if len(channels) == 1 else "s", _channels_text(channels), where)


# --- check and repair ------------------------------------------------------------

def _bytes_text(size):
    return "%d bytes" % size if size < 100000 else _megabytes(size)


def check_text(rec, files):
    """What ``qvs check`` prints: each data file, clean or with every damaged
    place, and the verdict."""
    lines = ["recording   %s" % rec.path]
    damaged = [f for f in files if f.damages]
    for f in files:
        if not f.damages:
            lines.append("data file   %s: clean (%s)" % (f.path, _bytes_text(f.size)))
            continue
        lines.append("data file   %s: %d damaged place%s; %s of %s in good blocks" % (
            f.path, len(f.damages), "" if len(f.damages) == 1 else "s", _bytes_text(f.good_bytes),
            _bytes_text(f.size)))
        lines += damage_lines(f.damages)
    if not damaged:
        lines.append("result      clean: %d data file%s" % (len(files), "" if len(files) == 1 else "s"))
    else:
        places = sum(len(f.damages) for f in damaged)
        lines.append("result      damaged: %d place%s in %d of %d data files; --skip-damaged reads past them, "
                     "qvs repair REC OUT_DIR writes a clean copy" % (
                         places, "" if places == 1 else "s", len(damaged), len(files)))
    return "\n".join(lines) + "\n"


def cmd_check(args, parser):
    rec = open_recording(args.recording)
    files = rec.check()
    sys.stdout.write(check_text(rec, files))
    return 1 if any(f.damages for f in files) else 0


def cmd_repair(args, parser):
    from . import damage

    rec = open_recording(args.recording)
    try:
        files, written = damage.repair(rec.path, args.out_dir)
    except FileExistsError as e:
        raise Failure(args.out_dir, "%s; the copy goes into a folder without the recording's files" % e)
    except ValueError as e:
        raise Failure(args.out_dir, str(e))
    lines = ["recording   %s" % rec.path, "copy        %s" % written[0]]
    for f, path in zip(files, written[1:]):
        if not f.damages:
            lines.append("  %s: copied whole (%s)" % (path, _bytes_text(f.size)))
        elif not f.readable:
            lines.append("  %s: no data file in the recording (%s), written without blocks" % (
                path, f.damages[0].reason))
        else:
            lines.append("  %s: %s of %s kept, %d damaged place%s left out" % (
                path, _bytes_text(f.good_bytes), _bytes_text(f.size), len(f.damages),
                "" if len(f.damages) == 1 else "s"))
    places = sum(len(f.damages) for f in files)
    lines.append("result      %s" % ("the recording was clean: an exact copy" if not places else
                                     "%d damaged place%s left out; the input is as it was" % (
                                         places, "" if places == 1 else "s")))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


# --- the command line ----------------------------------------------------------

def make_parser():
    parser = argparse.ArgumentParser(prog="qvs", description="Shows, exports and plots stored recordings. "
                                     "REC is a recording's meta file; its data files lie beside it.")
    parser.add_argument("--version", action=_VersionAction, help="print the version of qvs and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    info = commands.add_parser("info", help="what a recording holds: device, parameters, channels, data files, "
                               "duration, samples per channel")
    info.add_argument("recording", metavar="REC")
    info.set_defaults(run=cmd_info)

    ck = commands.add_parser("check", help="every damaged place of a recording's data files; exit 1 when damaged",
                             description="Lists, per data file, every damaged place: where it begins, what is "
                             "wrong, the bytes passed over from there and the time of the last good sample before "
                             "it.  Exit status 0 for a clean recording, 1 for a damaged one.")
    ck.add_argument("recording", metavar="REC")
    ck.set_defaults(run=cmd_check)

    rp = commands.add_parser("repair", help="write a clean copy of a damaged recording",
                             description="Writes a copy of the recording into OUT_DIR: the meta file, and each data "
                             "file with every good block, byte for byte, the damaged places left out (a file that "
                             "is missing or no data file becomes one without blocks).  The recording itself is "
                             "never written to, nor a file already in OUT_DIR.")
    rp.add_argument("recording", metavar="REC")
    rp.add_argument("out_dir", metavar="OUT_DIR", help="the folder of the copy (made if missing)")
    rp.set_defaults(run=cmd_repair)

    ex = commands.add_parser("export", help="export to CSV, TXT, EDF+, BDF+ or numpy's .npz (by the output's suffix)",
                             description="Exports a recording to CSV (a time and value column pair per channel) "
                             "or TXT (one line per sample), as export.export_csv and export.export_txt do, or to "
                             "EDF+ (.edf, 16-bit) or BDF+ (.bdf, 24-bit) for EDFbrowser, MNE and the field's "
                             "other tools: one signal per channel at its own rate, gaps and absent values "
                             "annotated (see Recording.export_edf), or to numpy's .npz (per channel the arrays "
                             "chN_times and chN_values of Recording.to_numpy, for a recording of any length). "
                             "The export is written beside OUT under a temporary name and becomes OUT when it is "
                             "complete; a failed or stopped export leaves OUT as it was.",
                             epilog="A CSV export keeps its columns in an anonymous temporary file until it writes "
                             "the rows at the end: in $TMPDIR (or /tmp when that is not set), 16 bytes per value, "
                             "about 460 MB for an hour of 8 channels at 1000 samples per second. Point TMPDIR at "
                             "a disk with room for it where /tmp is small or in memory.")
    ex.add_argument("recording", metavar="REC")
    ex.add_argument("output", metavar="OUT", help="OUT.csv, OUT.txt, OUT.edf, OUT.bdf or OUT.npz")
    ex.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="CSV, EDF, BDF, NPZ: the channels, in column or signal order, such as 0,2,3 (default: CSV "
                    "the recording's channels, EDF and BDF every channel with samples, NPZ both)")
    ex.add_argument("--start", type=_start_time, metavar="DATETIME",
                    help="EDF, BDF: when the recording began (its time 0), such as 2026-12-25T10:30:00; the "
                    "recording does not store it (default: EDF+'s unknown start, 01.01.85 00.00.00)")
    ex.add_argument("--resample", type=_count(0), default=0, metavar="HZ",
                    help="output samples per second and channel (default 0: every sample)")
    ex.add_argument("--method", choices=["mean", "first"],
                    help="with --resample: the reduction of each interval (default: first, as the exporters)")
    ex.add_argument("--header", action="store_true", help="CSV: start with the device and parameter header")
    ex.add_argument("--shift-channel", action="store_true", help="number channels from 1 instead of 0")
    ex.add_argument("--duration", type=_count(0), metavar="S",
                    help="CSV: S above 0 keeps the exporter's column splitting (S is its column time limit in "
                    "seconds, 60 by default in export.export_csv): a channel goes on in a further column pair once "
                    "its column holds over 100,000 values, so that the columns of a long recording fit in the "
                    "rows a spreadsheet takes (about a million); default 0: one column pair per channel")
    ex.add_argument("--allow-empty", action="store_true",
                    help="write the export even when it holds no samples (no samples in the chosen channels)")
    ex.add_argument("--skip-damaged", action="store_true",
                    help="read every good block of damaged data files and pass over the damaged places, each "
                    "named on stderr (without it, a damaged place fails the export)")
    ex.add_argument("--keep-partial", action="store_true",
                    help="when the export fails or is stopped, keep what it wrote under its temporary name "
                    "(the message names it) instead of removing it")
    ex.set_defaults(run=cmd_export)

    pl = commands.add_parser("plot", help="draw the channels over time into a PNG, SVG or PDF",
                             description="Draws each channel as a stacked trace over time in seconds: "
                             "the minimum and maximum of every pixel column, so long recordings plot quickly.")
    pl.add_argument("recording", metavar="REC")
    pl.add_argument("-o", "--output", required=True, metavar="OUT",
                    help="the picture: OUT.png, OUT.svg or OUT.pdf, the format by the suffix")
    pl.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="the channels, top to bottom (default: every channel with samples)")
    pl.add_argument("--start", type=_seconds, metavar="S", help="from this time in seconds")
    pl.add_argument("--stop", type=_seconds, metavar="S", help="up to this time in seconds")
    pl.add_argument("--size", type=_size, default=(1200, 800), metavar="WxH",
                    help="the picture's size in pixels (default 1200x800; at most %dx%d, %d million pixels)"
                    % (MAX_SIDE, MAX_SIDE * MAX_PIXELS // MAX_SIDE ** 2, MAX_PIXELS // 1000000))
    pl.add_argument("--dpi", type=_count(MIN_DPI, MAX_DPI), default=100,
                    help="dots per inch, for the text size (%d to %d, default 100)" % (MIN_DPI, MAX_DPI))
    pl.add_argument("--skip-damaged", action="store_true",
                    help="draw every good block of damaged data files, the damaged places named on stderr")
    pl.add_argument("--allow-empty", action="store_true",
                    help="draw the picture even when there are no samples to show")
    pl.set_defaults(run=cmd_plot)
    return parser


def _fail(command, file, reason):
    sys.stderr.write("qvs %s: %s: %s\n" % (command, file, " ".join(reason.split())))


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args, parser)
    except Failure as e:
        if e.status == 130 and sys.stderr.isatty():
            sys.stderr.write("\n")  # past the ^C the terminal shows
        _fail(args.command, e.file, e.reason)
        return e.status
    except KeyboardInterrupt:
        if sys.stderr.isatty():
            sys.stderr.write("\n")
        _fail(args.command, args.recording, "interrupted")
        return 130
    except MissingPackage as e:
        sys.stderr.write("%s\n" % e)
        return 1
    except _FILE_ERRORS as e:
        rec = getattr(args, "recording", None)
        file, reason = describe(e, rec, meta_file=rec)
        if getattr(e, "offset", None) is not None and "skip_damaged" in args:
            reason += "; --skip-damaged reads past it"
        _fail(args.command, file, reason)
        return 1


if __name__ == "__main__":
    sys.exit(main())
