"""``qvs plot REC -o OUT``: the command; the drawing is qvs.plot's."""
import os
import warnings

from .. import open as open_recording
from ..damage import DamagedDataWarning
from . import reading
from .errors import FILE_ERRORS, Failure, MissingPackage, describe
from .output import Output, write_failure
from .text import channels_text

# The formats of `qvs plot -o`, by the output's suffix.
PLOT_FORMATS = ("png", "svg", "pdf")


def _plot_format(path):
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    return suffix if suffix in PLOT_FORMATS else None


def _span_text(start_ms, stop_ms):
    return "from %s to %s" % ("the start" if start_ms is None else "%.3f s" % (start_ms / 1000.0),
                              "the end" if stop_ms is None else "%.3f s" % (stop_ms / 1000.0))


def run(args, parser):
    fmt = _plot_format(args.output)
    if fmt is None:
        parser.error("the picture's name must end in %s: %s" % (
            ", ".join("." + f for f in PLOT_FORMATS), args.output))
    if args.start is not None and args.stop is not None and not args.stop > args.start:
        parser.error("--to must be later than --from")
    try:
        import numpy  # noqa: F401  (checked here for the message)
    except ImportError:
        raise MissingPackage("plot", "numpy", "python3-numpy")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingPackage("plot", "matplotlib", "python3-matplotlib")
    from .. import plot

    rec = open_recording(args.recording)
    damaged = reading.damaged_mode(args)
    start_ms = None if args.start is None else args.start * 1000.0
    stop_ms = None if args.stop is None else args.stop * 1000.0
    with warnings.catch_warnings(record=True) as passed_over:
        warnings.simplefilter("always", DamagedDataWarning)
        traces = plot.load(rec, channels=args.channels, start_s=args.start, stop_s=args.stop, damaged=damaged,
                           width=args.size[0])
    if args.channels is not None:
        # A channel that the meta file does not list and that the reading
        # found no sample of (in the window shown) may be none of the
        # recording's: a summary says.
        unlisted = [c for c in args.channels if c not in rec.channels]
        if any(not traces[c].count for c in unlisted):
            reading.check_channels(rec, args.channels, lambda: reading.counts(rec, damaged))
    reading.report_passed_over(args, passed_over)
    if not args.allow_empty and not any(trace.valued for trace in traces.values()):
        raise Failure(rec.path, _nothing_to_plot(rec, list(traces), start_ms, stop_ms, damaged) +
                      "; --allow-empty plots it anyway")
    output = Output(args.output, recording=rec)
    try:
        plot.plot_recording(rec, output.write_path, channels=args.channels, start_s=args.start, stop_s=args.stop,
                            size=args.size, dpi=args.dpi, format=fmt, arrays=traces)
        output.commit()
    except (KeyboardInterrupt, Exception) as e:
        # Worded before the partial picture is removed: the words name how
        # much of it was written, and the file it was written as.
        reason = write_failure(e, output) if isinstance(e, FILE_ERRORS) else None
        written_as = output.write_path
        output.discard()
        if not isinstance(e, FILE_ERRORS + (KeyboardInterrupt,)):
            raise
        if isinstance(e, KeyboardInterrupt):
            raise Failure(args.output, "interrupted; nothing was written to %s" % args.output, status=130)
        if reason is not None:
            where = args.output
        else:
            where, reason = describe(e, args.output)
        raise Failure(args.output if where == written_as else where,
                      "%s; nothing was written to %s" % (reason, args.output))
    return 0


def _nothing_to_plot(rec, channels, start_ms, stop_ms, damaged="raise"):
    """Why a plot would show nothing: the recording's span, from a summary
    (a reading of its own, on this failure's path only)."""
    summary = reading.summary(rec, damaged)
    if summary.start_ms is None:
        return "the recording has no samples"
    if (start_ms is not None and start_ms > summary.end_ms) or (stop_ms is not None and stop_ms <= summary.start_ms):
        return "nothing to plot %s: the recording's samples are from %.3f s to %.3f s" % (
            _span_text(start_ms, stop_ms), summary.start_ms / 1000.0, summary.end_ms / 1000.0)
    where = "" if start_ms is None and stop_ms is None else " " + _span_text(start_ms, stop_ms)
    return "no samples in channel%s %s%s" % ("" if len(channels) == 1 else "s", channels_text(channels), where)
