"""The ``qvs`` command: ``qvs info REC``, ``qvs export REC OUT.csv|OUT.txt``
and ``qvs plot REC -o OUT.png``, REC being a recording's meta file.

Exit status: 0 on success, 1 when the recording or the output cannot be
read or written (the message names the file and the reason), 2 for a wrong
command line (argparse's), 130 when stopped by Ctrl-C.
"""
import argparse
import inspect
import os
import sys

from . import open as open_recording

# Errors of the recording readers and the exporters that are reported as a
# message rather than a traceback.
_FILE_ERRORS = (OSError, EOFError, RuntimeError, ValueError, IndexError)


class MissingPackage(Exception):
    """A command needs a Python package that is not installed."""

    def __init__(self, command, module, package):
        super().__init__("qvs %s needs %s: install the Debian package %s (apt-get install %s)"
                         % (command, module, package, package))


def _channel_list(text):
    try:
        channels = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError("channels are numbers separated by commas: %r" % text)
    if not channels or any(c < 0 for c in channels):
        raise argparse.ArgumentTypeError("channels are numbers from 0 up separated by commas: %r" % text)
    return channels


def _count(low):
    """An argparse type: a whole number from ``low`` up."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or value >= 2 ** 32:
            raise argparse.ArgumentTypeError("a whole number from %d up is wanted: %r" % (low, text))
        return value
    return parse


def _size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("size is WIDTHxHEIGHT in pixels, such as 1200x800: %r" % text)
    if not (16 <= width <= 20000 and 16 <= height <= 20000):
        raise argparse.ArgumentTypeError("width and height must be from 16 to 20000 pixels: %r" % text)
    return width, height


def _value_text(value):
    if isinstance(value, list):
        return ", ".join(_value_text(v) for v in value)
    if value is None:
        return "(no value)"
    return str(value)


def _megabytes(size):
    return "%.1f MB" % (size / 1e6)


def info_text(rec):
    """The readable summary that ``qvs info`` prints."""
    summary = rec.summary()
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
    if summary.start_ms is None:
        lines.append("duration    no samples")
    else:
        lines.append("duration    %.3f s (%.3f s to %.3f s)"
                     % (summary.duration_s, summary.start_ms / 1000.0, summary.end_ms / 1000.0))
    lines.append("blocks      %d accepted, %d dropped (not later than the block before)"
                 % (summary.blocks, summary.dropped_blocks))
    lines.append("samples     %d with values, %d absent" % (summary.samples, summary.absent))
    if summary.channels:
        lines.append("  channel    samples     absent    first [s]     last [s]  unit")
        for channel, c in summary.channels.items():
            quantity, unit, _ = rec.unit(channel)
            lines.append("  %7d %10d %10d %12.3f %12.3f  %s [%s]" % (
                channel, c.samples, c.absent, c.first_ms / 1000.0, c.last_ms / 1000.0, quantity, unit))
    return "\n".join(lines) + "\n"


class ProgressBar:
    """A one-line progress bar on a terminal: called with (done, total) in
    bytes, redrawn in place, closed with a newline."""

    def __init__(self, stream, label):
        self.stream, self.label, self.shown = stream, label, False

    def __call__(self, done, total):
        fraction = done / total if total else 1.0
        filled = int(fraction * 30)
        self.stream.write("\r%s [%s%s] %3d%% %s of %s" % (
            self.label, "#" * filled, "." * (30 - filled), int(fraction * 100), _megabytes(done), _megabytes(total)))
        self.stream.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


def _takes_progress(function):
    """True or False when the function's signature tells whether it takes a
    ``progress`` keyword, None when it cannot tell (no signature to inspect,
    or one that takes any keyword)."""
    try:
        parameters = inspect.signature(function).parameters
    except (TypeError, ValueError):
        return None
    if "progress" in parameters:
        return True
    if any(p.kind == inspect.Parameter.VAR_KEYWORD for p in parameters.values()):
        return None
    return False


def _run_export(function, progress, *args, **options):
    """Runs an export with ``progress`` when the installed export module
    takes that keyword, and without it otherwise.  Without a signature to
    tell, it tries with the keyword: a module that does not know it refuses
    the call in its argument check, with a TypeError, before anything is
    opened, and the call is made again without it.  A TypeError after the
    first progress call is the export's own and is not retried."""
    takes = None if progress is None else _takes_progress(function)
    if progress is None or takes is False:
        return function(*args, **options)
    called = []

    def report(done, total):
        called.append(True)
        progress(done, total)

    try:
        return function(*args, progress=report, **options)
    except TypeError:
        if takes or called:
            raise
    return function(*args, **options)


def cmd_export(args, parser):
    import export

    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".csv", ".txt"):
        parser.error("the output file's name must end in .csv or .txt: %s" % args.output)
    if kind == ".txt":
        for option, given in (("--channels", args.channels is not None), ("--header", args.header),
                              ("--duration", args.duration is not None)):
            if given:
                parser.error("%s is for CSV exports only (a TXT export has every channel, no header and no columns)"
                             % option)
    rec = open_recording(args.recording)
    options = {"resample_rate": args.resample, "resample_method": {None: 0, "first": 1, "mean": 2}[args.method],
               "shift_channel": args.shift_channel}
    bar = ProgressBar(sys.stderr, "exporting") if sys.stderr.isatty() else None
    meta, out = os.fsencode(rec.path), os.fsencode(args.output)
    try:
        if kind == ".csv":
            channels = args.channels
            if channels is None:
                channels = rec.channels or list(rec.summary().channels)
            options.update(channel=channels, include_header=args.header,
                           duration=60 if args.duration is None else args.duration)
            _run_export(export.export_csv, bar, meta, out, **options)
        else:
            _run_export(export.export_txt, bar, meta, out, **options)
    finally:
        if bar is not None:
            bar.close()
    return 0


def cmd_info(args, parser):
    sys.stdout.write(info_text(open_recording(args.recording)))
    return 0


def cmd_plot(args, parser):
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
    plot.plot_recording(rec, args.output, channels=args.channels, start_s=args.start, stop_s=args.stop,
                        size=args.size, dpi=args.dpi)
    return 0


def make_parser():
    parser = argparse.ArgumentParser(prog="qvs", description="Shows, exports and plots stored recordings. "
                                     "REC is a recording's meta file; its data files lie beside it.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    info = commands.add_parser("info", help="what a recording holds: device, parameters, channels, data files, "
                               "duration, samples per channel")
    info.add_argument("recording", metavar="REC")
    info.set_defaults(run=cmd_info)

    ex = commands.add_parser("export", help="export to CSV or TXT (by the output's suffix)",
                             description="Exports a recording to CSV (a time and value column pair per channel) "
                             "or TXT (one line per sample), as export.export_csv and export.export_txt do.",
                             epilog="A CSV export keeps its columns in an anonymous temporary file until it writes "
                             "the rows at the end: in $TMPDIR (or /tmp when that is not set), 16 bytes per value, "
                             "about 460 MB for an hour of 8 channels at 1000 samples per second. Point TMPDIR at "
                             "a disk with room for it where /tmp is small or in memory.")
    ex.add_argument("recording", metavar="REC")
    ex.add_argument("output", metavar="OUT", help="OUT.csv or OUT.txt")
    ex.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="CSV: the channels, in column order, such as 0,2,3 (default: the recording's channels)")
    ex.add_argument("--resample", type=_count(0), default=0, metavar="HZ",
                    help="output samples per second and channel (default 0: every sample)")
    ex.add_argument("--method", choices=["mean", "first"],
                    help="reduction of each resampling interval (default: first, as the exporters)")
    ex.add_argument("--header", action="store_true", help="CSV: start with the device and parameter header")
    ex.add_argument("--shift-channel", action="store_true", help="number channels from 1 instead of 0")
    ex.add_argument("--duration", type=_count(0), metavar="S",
                    help="CSV: the column time limit in seconds (default 60; 0: one column per channel)")
    ex.set_defaults(run=cmd_export)

    pl = commands.add_parser("plot", help="draw the channels over time into a PNG",
                             description="Draws each channel as a stacked trace over time in seconds: "
                             "the minimum and maximum of every pixel column, so long recordings plot quickly.")
    pl.add_argument("recording", metavar="REC")
    pl.add_argument("-o", "--output", required=True, metavar="OUT.png")
    pl.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="the channels, top to bottom (default: every channel with samples)")
    pl.add_argument("--start", type=float, metavar="S", help="from this time in seconds")
    pl.add_argument("--stop", type=float, metavar="S", help="up to this time in seconds")
    pl.add_argument("--size", type=_size, default=(1200, 800), metavar="WxH",
                    help="the picture's size in pixels (default 1200x800)")
    pl.add_argument("--dpi", type=_count(10), default=100, help="dots per inch, for the text size (default 100)")
    pl.set_defaults(run=cmd_plot)
    return parser


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args, parser)
    except KeyboardInterrupt:
        sys.stderr.write("\nqvs: interrupted%s\n" % (
            "; %s may be left incomplete" % args.output if getattr(args, "output", None) else ""))
        return 130
    except MissingPackage as e:
        sys.stderr.write("%s\n" % e)
        return 1
    except _FILE_ERRORS as e:
        where = getattr(e, "path", None)
        sys.stderr.write("qvs %s: %s%s: %s\n" % (args.command, "%s: " % where if where else "",
                                                  type(e).__name__, e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
