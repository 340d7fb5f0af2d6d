"""``qvs export REC OUT``: every format through the Recording (CSV and TXT
by Recording.export_csv and export_txt, EDF+ and BDF+ by export_edf,
numpy's .npz by to_npz); the output appears only when it is complete.
--resample reduces each interval by qvs's default method, the mean, for
every format (the export module's own default is the first value), or by
--method's.

The export reads the recording once: the command's checks of what it would
hold (channels the recording lacks, no samples at all) take what the export
itself read (the counts of CSV and TXT), and an export that fails them is
discarded.  A summary of the recording, a reading of its own, is made only
where that cannot be: for an output written directly (a device or FIFO),
which cannot be discarded and is checked before it is written; for a CSV
whose meta file lists no channels (the columns are needed first); for an
unlisted channel that the reading found no sample of; for the words of an
.npz export refused for its --channels without samples; and on the path of a
failed export, whose checks it makes (so that the failure is the one they
would have met first) and whose exception, when it names no file, it names
with the file and the byte."""
import os
import sys
import warnings

from .. import open as open_recording
from ..arrays import DEFAULT_RESAMPLE_METHOD
from ..damage import DamagedDataWarning
from . import reading, window
from .errors import FILE_ERRORS, Failure, MissingPackage, describe, unnamed_reading_error
from .output import Output, write_failure
from .progress import ProgressBar, Reach
from .text import channels_text, megabytes


def run(args, parser):
    if args.out is not None:
        from . import batch

        return batch.export(args, parser)
    if args.format is not None:
        parser.error("--to %s is the format of an export into a folder (SRC... --to FORMAT --out DIR); REC OUT "
                     "takes it from OUT's suffix" % args.format)
    if args.jobs is not None:
        parser.error("--jobs is for an export into a folder (SRC... --to FORMAT --out DIR)")
    if len(args.paths) != 2:
        parser.error("REC OUT is wanted, the recording and its export (or SRC... --to FORMAT --out DIR), not %d "
                     "path%s" % (len(args.paths), "" if len(args.paths) == 1 else "s"))
    args.recording, args.output = args.paths
    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".csv", ".txt", ".edf", ".bdf", ".npz"):
        parser.error("the output file's name must end in .csv, .txt, .edf, .bdf or .npz: %s" % args.output)
    usage(args, parser, kind)
    if kind in (".edf", ".bdf"):
        return _export_edf(args, parser, kind)
    if args.layout == "wide":
        return _export_wide(args, parser)
    if kind == ".npz":
        return _export_npz(args, parser)
    return _export_text(args, parser, kind)


def usage(args, parser, kind):
    """Refuses, as a usage error, the options that are not for an export of
    ``kind`` (its suffix) or not with each other: the checks that need no
    recording (a wide CSV's own are _export_wide's)."""
    if kind != ".npz":
        for option, given in (("--dtype", args.dtype is not None), ("--compress", args.compress)):
            if given:
                parser.error("%s is for .npz exports only" % option)
    if args.from_s is not None and args.to_s is not None and not args.to_s > args.from_s:
        parser.error("--to must be later than --from")
    if args.layout != "columns" and kind != ".csv":
        parser.error("--layout is for CSV exports only")
    if kind in (".edf", ".bdf"):
        for option, given in (("--resample", args.resample), ("--method", args.method is not None),
                              ("--header", args.header), ("--shift-channel", args.shift_channel),
                              ("--duration", args.duration is not None), ("--allow-empty", args.allow_empty)):
            if given:
                parser.error("%s is not for EDF and BDF exports (they hold every sample at its channel's rate)"
                             % option)
        return
    if args.layout == "wide":
        return
    if args.start_time is not None:
        parser.error("--start-time is for EDF and BDF exports only (CSV and TXT hold the recording's own times)")
    if args.discontinuous:
        parser.error("--discontinuous is for EDF and BDF exports only")
    for option, given in (("--names", args.names), ("--types", args.types)):
        if given is not None:
            parser.error("%s is for EDF and BDF exports only (the CSV and TXT layouts are the export module's)"
                         % option)
    if kind == ".npz":
        for option, given in (("--header", args.header), ("--shift-channel", args.shift_channel),
                              ("--duration", args.duration is not None), ("--skip-damaged", args.skip_damaged)):
            if given:
                parser.error("%s is not for .npz exports (numpy arrays per channel, read window by window%s)" % (
                    option, "; qvs repair makes a clean copy of a damaged recording" if option == "--skip-damaged"
                    else ""))
    if kind == ".txt":
        for option, given in (("--channels", args.channels is not None), ("--header", args.header),
                              ("--duration", args.duration is not None)):
            if given:
                parser.error("%s is for CSV exports only (a TXT export has every channel, no header and no columns)"
                             % option)
    if kind != ".npz" and _windowed(args) and args.duration:
        parser.error("--duration is not for a CSV export with --from or --to (the window's columns are the "
                     "channels' whole columns, cut)")
    _check_method(args, parser)


def _window_ms(args):
    """--from and --to in ms (None: no bound)."""
    return (None if args.from_s is None else args.from_s * 1000.0, None if args.to_s is None else args.to_s * 1000.0)


def _windowed(args):
    return args.from_s is not None or args.to_s is not None


def _export_text(args, parser, kind):
    """CSV and TXT, written by the export module through the Recording;
    with --from/--to the module's output is cut to the window
    (qvs.cli.window)."""
    rec = open_recording(args.recording)
    damaged = reading.damaged_mode(args)
    # Without --resample the Recording passes the export module no method:
    # it refuses any without a rate ("zero sample rate").
    options = dict(resample_rate=args.resample, resample_method=_method(args), shift_channel=args.shift_channel,
                   damaged=damaged)
    if kind == ".csv":
        channels = args.channels
        if channels is None:
            # The columns are needed before the export begins: a meta file
            # that lists no channels takes those with samples, from a
            # reading of their own.
            channels = rec.channels or list(reading.summary(rec, damaged).channels)

        def check(found):
            if args.channels is not None:
                reading.check_channels(rec, channels, found)
            if not args.allow_empty:
                _refuse_empty(rec, args, channels, found())

        needed = not args.allow_empty or (args.channels is not None and
                                          any(c not in rec.channels for c in channels))

        def write(output, reach):
            with window.cut(output.write_path, ".csv", *_window_ms(args)) as (path, cut_counts):
                counts = rec.export_csv(path, channels, include_header=args.header,
                                        duration=0 if args.duration is None else args.duration, progress=reach,
                                        **options)
            return lambda: counts if cut_counts is None else cut_counts(channels, args.shift_channel)
    else:
        def check(found):
            _refuse_empty(rec, args, None, found())

        needed = not args.allow_empty

        def write(output, reach):
            with window.cut(output.write_path, ".txt", *_window_ms(args)) as (path, cut_counts):
                counts = rec.export_txt(path, progress=reach, **options)
            return lambda: counts if cut_counts is None else cut_counts(None, args.shift_channel)

    return _write_export(rec, kind, args, write, check=check if needed else None)


def _refuse_empty(rec, args, channels, counts):
    """Refuses an export whose ``channels`` (None: the whole recording) have
    no samples in ``counts``, unless --allow-empty."""
    if channels is None:
        if not any(samples for samples, _ in counts.values()):
            raise Failure(rec.path, "the recording has no samples, so %s would hold none; --allow-empty writes it "
                          "anyway" % args.output)
    elif not reading.with_samples(counts, channels):
        has = reading.with_samples(counts, reading.known_channels(rec, counts))
        raise Failure(rec.path, "no samples in channel%s %s, so %s would hold none (samples are in %s); "
                      "--allow-empty writes it anyway" % (
                          "" if len(channels) == 1 else "s", channels_text(channels), args.output,
                          "channels " + channels_text(has) if has else "no channel"))


def _check_method(args, parser):
    if args.method is not None and not args.resample:
        parser.error("--method is the reduction of resampling: it needs --resample HZ")


def _method(args):
    """The name of the resampling method: --method's, else qvs's default."""
    return args.method or DEFAULT_RESAMPLE_METHOD


def _write_export(rec, kind, args, write, regular_only=None, check=None):
    """Runs ``write(output, reach)`` into the command's Output, with the
    progress bar on a terminal, reports what it warned about, and turns its
    failure into the command's.  ``regular_only``: the reason an output that
    is no regular file is refused, where it must be one.

    ``check(found)``: the command's checks of what the export holds, which
    raise their Failure; ``found()`` gives {channel: (samples with a value,
    absent samples)} of the recording.  ``write`` returns such a callable
    for what it read (None: what it wrote needs no check), so that a
    written export is checked without a reading of its own; an output
    written directly is checked before, and a failed export after, from a
    summary."""
    # A batch's export reports to the batch's bar (``args.progress``).
    bar = getattr(args, "progress", None) or (ProgressBar(sys.stderr, "exporting") if sys.stderr.isatty() else None)
    reach = Reach(bar)
    damaged = reading.damaged_mode(args)
    try:
        output = Output(args.output, recording=rec)
    except Failure:
        if check is not None:  # the checks' failure comes first, as when they came before the output
            check(lambda: reading.counts(rec, damaged))
        raise
    if output.direct and check is not None:
        # Written directly, the output cannot be discarded: the checks come
        # first, from a summary, and so does any damaged place it meets.
        check(lambda: reading.counts(rec, damaged))
    if output.direct and regular_only:
        raise Failure(args.output, regular_only)
    try:
        written_as = output.write_path
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DamagedDataWarning)
            found = write(output, reach)
        if check is not None and found is not None and not output.direct:
            try:
                check(found)
            except Failure:
                output.discard()
                raise
        output.commit()
        reading.report_passed_over(args, caught, written_as)
    except (KeyboardInterrupt, Exception) as e:
        if isinstance(e, Failure):
            raise
        if not isinstance(e, FILE_ERRORS + (KeyboardInterrupt,)):
            output.discard()  # a fault of this program: its traceback
            raise
        interrupted = isinstance(e, KeyboardInterrupt)
        try:
            if check is not None and not output.direct and not interrupted:
                # As when the checks came before the export: a check that
                # fails, or a damaged place that their summary meets, is
                # the command's failure.
                check(lambda: reading.counts(rec, damaged))
            located = e if interrupted else _located(e, rec, damaged)
        except (Failure, KeyboardInterrupt) + FILE_ERRORS:
            output.discard()
            raise
        raise _export_failure(e, located, rec, kind, args, reach, output)
    finally:
        if bar is not None:
            bar.close()
    return 0


def _located(error, rec, damaged):
    """An exception about the recording that names no file (the export
    module's) named: the exception of a summary, which meets the same
    damaged place and names its file and byte; else ``error``."""
    if not unnamed_reading_error(error):
        return error
    try:
        reading.summary(rec, damaged)
    except FILE_ERRORS as found:
        return found
    return error


def _export_edf(args, parser, kind):
    from ..edf import ScaledValuesWarning
    from ..errors import OverlappingSamplesWarning

    rec = open_recording(args.recording)
    damaged = reading.damaged_mode(args)
    if args.names is not None or args.types is not None:
        _check_naming(rec, args, parser)

    def check(found):
        reading.check_channels(rec, args.channels, found)

    def write(output, reach):
        warnings.simplefilter("always", ScaledValuesWarning)
        warnings.simplefilter("always", OverlappingSamplesWarning)
        start_ms, stop_ms = _window_ms(args)
        rec.export_edf(output.write_path, channels=args.channels, format=kind[1:], start=args.start_time,
                       damaged=damaged, progress=reach, discontinuous=args.discontinuous, names=args.names,
                       types=args.types, start_ms=start_ms, stop_ms=stop_ms)
        # The writer refuses a channel without samples: each one asked for is there.
        return None

    unlisted = args.channels is not None and any(c not in rec.channels for c in args.channels)
    return _write_export(rec, kind, args, write, check=check if unlisted else None,
                         regular_only="is no regular file: an EDF or BDF file is written by position (a channel's "
                         "late samples go back into records written before), so it must go to a regular file")


def _check_naming(rec, args, parser):
    """--names and --types that cannot be: a usage error, before anything is
    read.  Their lists are in the order of --channels, or of the channels
    with samples (known from the block headers only: a list of the wrong
    length for those fails the export itself)."""
    from ..names import resolve

    signals = list(dict.fromkeys(args.channels if args.channels is not None else rec.channels))
    if not signals or any(given is not None and len(given) != len(signals) for given in (args.names, args.types)):
        return  # the channels with samples, which the export finds, may be others than the listed ones
    try:
        resolve(args.names, args.types, signals, rec.channels).edf_labels(signals)
    except ValueError as e:
        parser.error(str(e).replace("names=", "--names").replace("types=", "--types"))


def _export_npz(args, parser):
    try:
        __import__("numpy")
    except ImportError:
        raise MissingPackage("export", "numpy", "python3-numpy") from None
    from .. import npz

    rec = open_recording(args.recording)
    unlisted = [] if args.channels is None else [c for c in dict.fromkeys(args.channels) if c not in rec.channels]

    def check(found):
        if unlisted:
            reading.check_channels(rec, args.channels, found)
        if args.allow_empty:
            return
        counts = found()
        if args.channels is not None and not reading.with_samples(counts, args.channels):
            # The archive's counts are of its channels; the words name those
            # of the recording with samples, from a summary.
            counts = reading.counts(rec)
        _refuse_empty(rec, args, args.channels, counts)

    def write(output, reach):
        counts = {}
        start_ms, stop_ms = _window_ms(args)
        npz.to_npz(rec, output.write_path, channels=args.channels, resample_rate=args.resample,
                   resample_method=_method(args), progress=reach, counts=counts, start_ms=start_ms, stop_ms=stop_ms,
                   dtype=args.dtype, compress=args.compress)
        # A channel that the meta file does not list and that the archive
        # holds no sample of may be none of the recording's: a summary says.
        if any(c not in counts for c in unlisted):
            return lambda: reading.counts(rec)
        return lambda: counts

    return _write_export(rec, ".npz", args, write, check=check if unlisted or not args.allow_empty else None,
                         regular_only="is no regular file: an .npz archive is written as a zip file, with seeks, so "
                         "it must go to a regular file")


def _export_wide(args, parser):
    """The CSV for spreadsheets (qvs.wide): rows per slot, names from
    --names, --from/--to as the reading's window."""
    for option, given in (("--header", args.header), ("--shift-channel", args.shift_channel),
                          ("--duration", args.duration is not None), ("--types", args.types is not None),
                          ("--start-time", args.start_time is not None), ("--discontinuous", args.discontinuous)):
        if given:
            parser.error("%s is not for --layout wide (a header row of names and units, a row per slot)" % option)
    _check_method(args, parser)
    try:
        __import__("numpy")
    except ImportError:
        raise MissingPackage("export", "numpy", "python3-numpy") from None
    from .. import wide

    rec = open_recording(args.recording)

    def check(found):
        if args.channels is not None:
            reading.check_channels(rec, args.channels, found)

    def write(output, reach):
        start_ms, stop_ms = _window_ms(args)
        wide.export_wide_csv(rec, output.write_path, args.channels, names=args.names, resample_rate=args.resample,
                             resample_method=_method(args), damaged=reading.damaged_mode(args), start_ms=start_ms,
                             stop_ms=stop_ms, progress=reach, advice=("--resample HZ", "--from/--to"))
        return None

    unlisted = args.channels is not None and any(c not in rec.channels for c in args.channels)
    return _write_export(rec, ".csv", args, write, check=check if unlisted else None)


def _export_failure(error, located, rec, kind, args, reach, output):
    """The Failure of a stopped export: what stopped it (``error``, or for
    its words ``located``, the same failure with its file named), and what
    became of the partial output (removed; kept with --keep-partial; or,
    written directly, left as it is)."""
    interrupted = isinstance(error, KeyboardInterrupt)
    if interrupted:
        where, reason = args.output, "interrupted"
    else:
        reason = write_failure(error, output)
        if reason is not None:
            where = args.output
        else:
            where, reason = describe(located, rec.path, meta_file=rec.path, data_unnamed=True,
                                     skippable=reading.skippable(args))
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


# The readings of the data files that an EDF or BDF writer reports its
# progress over, one after the other against one total.
EDF_READINGS = ("its first reading (the channels' rates and ranges)", "its second reading (writing the samples)")


def _how_far(rec, kind, reach, output):
    """How far a stopped export got: the bytes written, the data file of the
    last progress report (which may be up to a report interval behind), and
    for TXT the time of the last whole line.  The writers report the bytes
    of the data files read: the EDF and BDF writers over both their readings
    (twice the data files' size in all), the CSV export over its reading and
    then its rows (reported as a second pass over the data files' size)."""
    parts = [megabytes(output.written() or 0) + " written"]
    sizes = []
    for path in rec.data_files:
        try:
            sizes.append(os.stat(path).st_size)
        except OSError:
            sizes.append(0)
    whole = sum(sizes)
    readings = EDF_READINGS if kind in (".edf", ".bdf") else ("",)
    if reach.done is not None and whole:
        reading, done = divmod(reach.done, whole)
        if reading < len(readings):
            at = 0
            for n, size in enumerate(sizes):
                if done < at + size:
                    parts.append("last reported in data file %d of %d, %s%s" % (
                        n + 1, len(sizes), os.path.basename(rec.data_files[n]),
                        ", " + readings[reading] if readings[reading] else ""))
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
