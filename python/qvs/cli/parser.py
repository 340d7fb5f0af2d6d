"""The command line's parser: its commands and options, the types of their
arguments and the bounds they are held to."""
import argparse
import sys

from ..arrays import DEFAULT_RESAMPLE_METHOD, RESAMPLE_METHODS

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


def _text_list(text):
    """A comma-separated list of words (--names, --types)."""
    items = text.split(",")
    if any(not item.strip() for item in items):
        raise argparse.ArgumentTypeError("a comma-separated list without empty entries is wanted: %r" % text)
    return [item.strip() for item in items]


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
        from .. import package_version

        sys.stdout.write("qvs %s\n" % package_version())
        parser.exit()


# `--start` of an EDF export: EDF+ states start dates from 1985 on, and the
# recording's times (up to MAX_SECONDS, as above) come after the start within
# the year 9999, the last that a date holds.
FIRST_START_YEAR = 1985
LAST_START_YEAR = 9999 - int(MAX_SECONDS // (366 * 86400)) - 1


def _start_time(text):
    """``--start`` of an EDF export: an ISO 8601 date and time that EDF+
    can state with the recording's times after it."""
    import datetime

    try:
        start = datetime.datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a date and time such as 2026-12-25T10:30:00: %r" % text) from None
    if not FIRST_START_YEAR <= start.year <= LAST_START_YEAR:
        raise argparse.ArgumentTypeError(
            "EDF+ states a start in the years %d to %d (dates from %d on, and the recording's times, of up to %d "
            "years, after it within the year 9999): %r" % (FIRST_START_YEAR, LAST_START_YEAR, FIRST_START_YEAR,
                                                          MAX_SECONDS // (366 * 86400), text))
    return start


def _bids_parser(commands):
    bd = commands.add_parser("bids", help="write recordings into an EEG-BIDS dataset, or add them to one",
                             description="Writes each recording into the EEG-BIDS dataset at ROOT (made where it is "
                             "not there): the data file (EDF+ or BDF+, as qvs export writes it), its eeg.json, "
                             "channels.tsv and events.tsv (the gaps, the absent values and the damaged places "
                             "passed over), and at the root dataset_description.json, a README and "
                             "participants.tsv where they are not there, the participant added to the latter.  "
                             "Several recordings are runs, numbered from --run (default 1) up.  A file that is "
                             "there already is never overwritten: the command is refused before it writes "
                             "anything.  Prints the files written.")
    bd.add_argument("root", metavar="ROOT", help="the dataset's folder")
    bd.add_argument("recording", metavar="REC", nargs="+", help="the recordings' meta files")
    bd.add_argument("--subject", required=True, metavar="ID", help="the participant's label (letters and digits)")
    bd.add_argument("--session", metavar="ID", help="the session's label (default: no session)")
    bd.add_argument("--task", required=True, metavar="NAME", help="the task's label (letters and digits)")
    bd.add_argument("--run", type=_count(0), metavar="N",
                    help="the run number of the first recording (default: none for one recording, 1 for several)")
    bd.add_argument("--format", choices=("edf", "bdf"), default="edf",
                    help="the data files: EDF+ (16-bit, the default) or BDF+ (24-bit)")
    bd.add_argument("--names", type=_text_list, metavar="LIST",
                    help="the signals' names in signal order, as for qvs export")
    bd.add_argument("--types", type=_text_list, metavar="LIST",
                    help="the signals' MNE channel types in signal order, such as eeg,eeg,ecg, as for qvs export "
                    "(channels.tsv states them in BIDS's words; default: EEG for voltages, else MISC)")
    bd.add_argument("--line-freq", dest="line_freq", type=int, choices=(50, 60), metavar="50|60",
                    help="the power line's frequency in Hz where the recording was made (default: n/a)")
    bd.add_argument("--reference", metavar="TEXT", help="the EEG reference in words, such as Cz (default: n/a)")
    bd.add_argument("--skip-damaged", action="store_true",
                    help="read every good block of damaged data files; each damaged place passed over is named on "
                    "stderr and is an event in events.tsv (without it, a damaged place fails the command)")


# The formats of `qvs export --out DIR --to FORMAT`, the suffixes of the
# outputs.
BATCH_FORMATS = ("edf", "bdf", "csv", "txt", "npz")


class _ToAction(argparse.Action):
    """``--to``: a format word (a batch export's format, ``format``) or a
    time in seconds (the end of the window, ``to_s``), told apart by the
    word; both may be given."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        if values.lower() in BATCH_FORMATS:
            namespace.format = values.lower()
            return
        try:
            namespace.to_s = _seconds(values)
        except argparse.ArgumentTypeError as e:
            parser.error("argument --to: %s, or a format: %s" % (e, ", ".join(BATCH_FORMATS)))


def make_parser():
    parser = argparse.ArgumentParser(prog="qvs", description="Shows, exports and plots stored recordings. "
                                     "REC is a recording's meta file; its data files lie beside it.  "
                                     "info, check and export also take folders: every recording under them.")
    parser.add_argument("--version", action=_VersionAction, help="print the version of qvs and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    info = commands.add_parser("info", help="what a recording holds: device, parameters, channels, data files, "
                               "duration, samples per channel")
    info.add_argument("recording", metavar="REC", help="a meta file, or a folder: every recording under it")

    ck = commands.add_parser("check", help="every damaged place of a recording's data files; exit 1 when damaged",
                             description="Lists, per data file, every damaged place: where it begins, what is "
                             "wrong, the bytes passed over from there and the time of the last good sample before "
                             "it.  Exit status 0 for a clean recording, 1 for a damaged one.")
    ck.add_argument("recording", metavar="REC", help="a meta file, or a folder: a line per recording under it "
                    "(clean, damaged or unreadable) and a total")

    rp = commands.add_parser("repair", help="write a clean copy of a damaged recording",
                             description="Writes a copy of the recording into OUT_DIR: the meta file, and each data "
                             "file with every good block, byte for byte, the damaged places left out (a file that "
                             "is missing or no data file becomes one without blocks).  The recording itself is "
                             "never written to, nor anything that is there: the copy is written beside OUT_DIR "
                             "and renamed onto it when it is complete, so that a failed repair leaves nothing.")
    rp.add_argument("recording", metavar="REC")
    rp.add_argument("out_dir", metavar="OUT_DIR",
                    help="the folder of the copy: one that is not there yet (made), or an empty one")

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
    ex.usage = ("%(prog)s [options] REC OUT\n       %(prog)s [options] SRC... --to FORMAT --out DIR [--jobs N]")
    ex.add_argument("paths", nargs="+", metavar="PATH",
                    help="REC OUT: the recording and its export, OUT.csv, OUT.txt, OUT.edf, OUT.bdf or OUT.npz; "
                    "with --out, SRC...: recordings and folders, each folder for every recording under it")
    ex.add_argument("--out", metavar="DIR",
                    help="export every recording of SRC... into the folder DIR (made when it is not there), each "
                    "as DIR/FOLDER_NAME.FORMAT after its meta file's folder and name (more of its folders where "
                    "two would have one name); in parallel processes, past any recording that fails")
    ex.add_argument("--jobs", type=_count(1, 1024), metavar="N",
                    help="with --out: the exports at once, each in a process of its own (default: the cores)")
    ex.set_defaults(to_s=None, format=None)
    ex.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="CSV, EDF, BDF, NPZ: the channels, in column or signal order, such as 0,2,3 (default: CSV "
                    "the recording's channels, EDF and BDF every channel with samples, NPZ both)")
    ex.add_argument("--start-time", "--start", dest="start_time", type=_start_time, metavar="DATETIME",
                    help="EDF, BDF: when the recording began (its time 0), such as 2026-12-25T10:30:00; the "
                    "recording does not store it (default: EDF+'s unknown start, 01.01.85 00.00.00); with --from "
                    "the file starts that much later.  --start is the old spelling of this option (a date here, "
                    "where qvs plot's --start is seconds, as --from is)")
    ex.add_argument("--from", dest="from_s", type=_seconds, metavar="S",
                    help="every format: only the samples from S seconds of recording time on (as "
                    "Recording.to_numpy's start_ms)")
    ex.add_argument("--to", action=_ToAction, metavar="S|FORMAT",
                    help="every format: only the samples before S seconds of recording time; with --out, "
                    "--to FORMAT is the format of the exports, %s (both may be given)" % ", ".join(BATCH_FORMATS))
    ex.add_argument("--names", type=_text_list, metavar="LIST",
                    help="EDF, BDF, CSV --layout wide: the signals' names in signal order, such as Fp1,Fp2,ECG (EDF labels of at most "
                    "16 characters, with the type's word before: \"EEG Fp1\")")
    ex.add_argument("--types", type=_text_list, metavar="LIST",
                    help="EDF, BDF: the signals' MNE channel types in signal order, such as eeg,eeg,ecg (labelled "
                    "\"EEG ...\", \"ECG ...\", which MNE's read_raw_edf(infer_types=True) reads back)")
    ex.add_argument("--discontinuous", action="store_true",
                    help="EDF, BDF: leave out the data records in which no channel has a sample (EDF+D, for "
                    "readers that take it); default: EDF+C, gaps filled and annotated BAD_ACQ_SKIP")
    ex.add_argument("--resample", type=_count(0), default=0, metavar="HZ",
                    help="output samples per second and channel (default 0: every sample)")
    ex.add_argument("--method", choices=sorted(RESAMPLE_METHODS, key=lambda m: m != DEFAULT_RESAMPLE_METHOD),
                    help="with --resample: the reduction of each interval, the mean of its values or its first "
                    "value (default: %s, as Recording.to_numpy; the export module's own default is first)"
                    % DEFAULT_RESAMPLE_METHOD)
    ex.add_argument("--header", action="store_true", help="CSV: start with the device and parameter header")
    ex.add_argument("--shift-channel", action="store_true", help="number channels from 1 instead of 0")
    ex.add_argument("--duration", type=_count(0), metavar="S",
                    help="CSV: S above 0 keeps the exporter's column splitting (S is its column time limit in "
                    "seconds, 60 by default in export.export_csv): a channel goes on in a further column pair once "
                    "its column holds over 100,000 values, so that the columns of a long recording fit in the "
                    "rows a spreadsheet takes (about a million); default 0: one column pair per channel")
    ex.add_argument("--layout", choices=["columns", "wide"], default="columns",
                    help="CSV: columns (default), the export module's time and value column pair per channel; "
                    "wide, for spreadsheets, a row per sample slot, a time column per sample rate and a column "
                    "per channel (named by --names), blank where a channel has no value; at most 1,048,576 rows "
                    "(fewer with --resample, which puts every channel on one time column, or --from/--to)")
    ex.add_argument("--dtype", choices=["float32"],
                    help="NPZ: the values as float32, half the size (the times as they are, exact); default: float64")
    ex.add_argument("--compress", action="store_true",
                    help="NPZ: deflate the archive's arrays (as numpy.savez_compressed); default: stored")
    ex.add_argument("--allow-empty", action="store_true",
                    help="write the export even when it holds no samples (no samples in the chosen channels)")
    ex.add_argument("--skip-damaged", action="store_true",
                    help="read every good block of damaged data files and pass over the damaged places, each "
                    "named on stderr (without it, a damaged place fails the export)")
    ex.add_argument("--keep-partial", action="store_true",
                    help="when the export fails or is stopped, keep what it wrote under its temporary name "
                    "(the message names it) instead of removing it")

    _bids_parser(commands)

    pl = commands.add_parser("plot", help="draw the channels over time into a PNG, SVG or PDF",
                             description="Draws each channel as a stacked trace over time in seconds: "
                             "the minimum and maximum of every pixel column, so long recordings plot quickly.")
    pl.add_argument("recording", metavar="REC")
    pl.add_argument("-o", "--output", required=True, metavar="OUT",
                    help="the picture: OUT.png, OUT.svg or OUT.pdf, the format by the suffix")
    pl.add_argument("--channels", type=_channel_list, metavar="LIST",
                    help="the channels, top to bottom (default: every channel with samples)")
    pl.add_argument("--from", "--start", dest="start", type=_seconds, metavar="S",
                    help="from this time in seconds (--start: the same)")
    pl.add_argument("--to", "--stop", dest="stop", type=_seconds, metavar="S",
                    help="up to this time in seconds (--stop: the same)")
    pl.add_argument("--size", type=_size, default=(1200, 800), metavar="WxH",
                    help="the picture's size in pixels (default 1200x800; at most %d a side and %d million in all)"
                    % (MAX_SIDE, MAX_PIXELS // 1000000))
    pl.add_argument("--dpi", type=_count(MIN_DPI, MAX_DPI), default=100,
                    help="dots per inch, for the text size (%d to %d, default 100)" % (MIN_DPI, MAX_DPI))
    pl.add_argument("--skip-damaged", action="store_true",
                    help="draw every good block of damaged data files, the damaged places named on stderr")
    pl.add_argument("--allow-empty", action="store_true",
                    help="draw the picture even when there are no samples to show")
    return parser
