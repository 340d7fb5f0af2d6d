"""``qvs export REC OUT``: CSV and TXT through the export module, EDF+ and
BDF+ through Recording.export_edf, numpy's .npz through Recording.to_npz;
the output appears only when it is complete.  --resample reduces each
interval by qvs's default method, the mean, for every format (the export
module's own default is the first value), or by --method's."""
import os
import sys
import warnings

from .. import open as open_recording
from ..arrays import DEFAULT_RESAMPLE_METHOD, RESAMPLE_METHODS
from ..damage import DamagedDataWarning
from . import reading
from .errors import FILE_ERRORS, Failure, MissingPackage, describe
from .output import Output, write_failure
from .progress import ProgressBar, Reach
from .text import channels_text, megabytes


def run(args, parser):
    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".csv", ".txt", ".edf", ".bdf", ".npz"):
        parser.error("the output file's name must end in .csv, .txt, .edf, .bdf or .npz: %s" % args.output)
    if kind in (".edf", ".bdf"):
        return _export_edf(args, parser, kind)
    if args.start is not None:
        parser.error("--start is for EDF and BDF exports only (CSV and TXT hold the recording's own times)")
    if kind == ".npz":
        return _export_npz(args, parser)
    return _export_text(args, parser, kind)


def _export_text(args, parser, kind):
    """CSV and TXT, written by the export module."""
    import export

    if kind == ".txt":
        for option, given in (("--channels", args.channels is not None), ("--header", args.header),
                              ("--duration", args.duration is not None)):
            if given:
                parser.error("%s is for CSV exports only (a TXT export has every channel, no header and no columns)"
                             % option)
    _check_method(args, parser)
    rec = open_recording(args.recording)
    damaged = reading.damaged_mode(args)
    # Without --resample the method stays 0: the export module refuses any
    # other without a rate ("zero sample rate").
    options = {"resample_rate": args.resample,
               "resample_method": RESAMPLE_METHODS[_method(args)] if args.resample else 0,
               "shift_channel": args.shift_channel}
    if args.skip_damaged:
        options["damaged"] = "skip"
    if kind == ".csv":
        channels = args.channels
        if channels is None:
            channels = rec.channels or list(reading.summary(rec, damaged).channels)
        else:
            reading.check_channels(rec, channels, damaged)
        if not args.allow_empty and not reading.with_samples(reading.summary(rec, damaged), channels):
            has = reading.with_samples(reading.summary(rec, damaged), reading.known_channels(rec, damaged))
            raise Failure(rec.path, "no samples in channel%s %s, so %s would hold none (samples are in %s); "
                          "--allow-empty writes it anyway" % (
                              "" if len(channels) == 1 else "s", channels_text(channels), args.output,
                              "channels " + channels_text(has) if has else "no channel"))
        options.update(channel=channels, include_header=args.header,
                       duration=0 if args.duration is None else args.duration)
        function = export.export_csv
    else:
        if not args.allow_empty and not reading.summary(rec, damaged).samples:
            raise Failure(rec.path, "the recording has no samples, so %s would hold none; "
                          "--allow-empty writes it anyway" % args.output)
        function = export.export_txt

    def write(output, reach):
        function(os.fsencode(rec.path), os.fsencode(output.write_path), progress=reach, **options)

    return _write_export(rec, kind, args, write)


def _check_method(args, parser):
    if args.method is not None and not args.resample:
        parser.error("--method is the reduction of resampling: it needs --resample HZ")


def _method(args):
    """The name of the resampling method: --method's, else qvs's default."""
    return args.method or DEFAULT_RESAMPLE_METHOD


def _write_export(rec, kind, args, write, regular_only=None):
    """Runs ``write(output, reach)`` into the command's Output, with the
    progress bar on a terminal, reports what it warned about, and turns its
    failure into the command's.  ``regular_only``: the reason an output that
    is no regular file is refused, where it must be one."""
    bar = ProgressBar(sys.stderr, "exporting") if sys.stderr.isatty() else None
    reach = Reach(bar)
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
        reading.report_passed_over(args, caught, written_as)
    except (KeyboardInterrupt, Exception) as e:
        if output is None or isinstance(e, Failure):
            raise
        if not isinstance(e, FILE_ERRORS + (KeyboardInterrupt,)):
            output.discard()  # a fault of this program: its traceback
            raise
        raise _export_failure(e, rec, kind, args, reach, output)
    finally:
        if bar is not None:
            bar.close()
    return 0


def _export_edf(args, parser, kind):
    from ..edf import ScaledValuesWarning

    for option, given in (("--resample", args.resample), ("--method", args.method is not None),
                          ("--header", args.header), ("--shift-channel", args.shift_channel),
                          ("--duration", args.duration is not None), ("--allow-empty", args.allow_empty)):
        if given:
            parser.error("%s is not for EDF and BDF exports (they hold every sample at its channel's rate)" % option)
    rec = open_recording(args.recording)
    damaged = reading.damaged_mode(args)
    if args.channels is not None:
        reading.check_channels(rec, args.channels, damaged)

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
    _check_method(args, parser)
    try:
        __import__("numpy")
    except ImportError:
        raise MissingPackage("export", "numpy", "python3-numpy") from None
    rec = open_recording(args.recording)
    if args.channels is not None:
        reading.check_channels(rec, args.channels)

    def write(output, reach):
        rec.to_npz(output.write_path, channels=args.channels, resample_rate=args.resample,
                   resample_method=_method(args), progress=reach)

    return _write_export(rec, ".npz", args, write, regular_only="is no regular file: an .npz archive is written "
                         "as a zip file, with seeks, so it must go to a regular file")


def _export_failure(error, rec, kind, args, reach, output):
    """The Failure of a stopped export: what stopped it, and what became of
    the partial output (removed; kept with --keep-partial; or, written
    directly, left as it is)."""
    interrupted = isinstance(error, KeyboardInterrupt)
    if interrupted:
        where, reason = args.output, "interrupted"
    else:
        reason = write_failure(error, output)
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
    parts = [megabytes(output.written() or 0) + " written"]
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
