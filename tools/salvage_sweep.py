"""How well a damaged recording is salvaged: small recordings of 1, 2, 4 and
8 channels, data widths 1 to 4 and block formats 0 to 3 in three data files,
the middle one cut at every byte of its header and first three blocks, or
with a 512-byte or 4096-byte span zeroed (or filled with 0xFF) at every
sector, read back through qvs's
``to_numpy(damaged="skip")``, the TXT export with ``damaged="skip"`` and the
repaired copy, and judged against a model of what was written: the samples
of every block, and the bytes each block stands on.

    PYTHONPATH=BUILD/python /usr/bin/python3 tools/salvage_sweep.py [--larger K] [--mne] [--by-config]

prints, per kind of damage and way of reading, the cases tried, the cases
in which samples of blocks that lie wholly outside the damaged bytes were
lost (and how many samples), the cases in which samples were invented
(read where no such sample was written: another channel, time or value, or
a sample read twice), the cases in which the reading failed outright, and
the cases in which the EDF export of the salvaged recording failed (with
``--mne``: or MNE could not read it back; and those in which it read a
channel that was never written).

The model (``Written``, the damage generators and ``Verdict``) is also what
tests/test_salvage_model.py asserts with.  Nothing here asks qvs's own scan
where the damage is: the bytes damaged are known from how they were damaged.
``--reference`` judges a salvage written here in Python from the rules
instead (``reference_salvage``), which meets every demand of the model: the
demands can be met.
"""
import argparse
import collections
import contextlib
import math
import os
import random
import shutil
import struct
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_writer import block_in_format, data_file_bytes, meta_bytes  # noqa: E402

CHANNELS = (1, 2, 4, 8)
WIDTHS = (1, 2, 3, 4)
FORMATS = (0, 1, 2, 3)
HEADER = 37         # bytes of a data file's header, before its first block
RATE = 1000         # samples per second of every block with a rate: one sample index is 1 ms
SECTOR = 512
SPANS = (512, 4096)
FILLS = (0x00, 0xFF)
DEVICE = 1

# Data files of a recording for the cuts: the one cut (the middle one) has
# files before and after it.
CUT_FILES = (4, 5, 4)
CUT_FILE = 1
# For the sectors: the middle file is made at least this long, so that a
# 4096-byte span lies inside it at several places.
SECTOR_FILE_BYTES = 8192


def value_range(width):
    """The values the sweep writes: the width's range less its lowest and
    highest 1/256, so that no value's last byte is 0x00 or 0xFF and a run of
    zeros or 0xFF that begins at a block's end is never part of that block
    (a saturated amplifier's values are the other test)."""
    half = 1 << (8 * width - 1)
    step = 1 << (8 * width - 8)
    return -half + step, half - 1 - step


def samples_per_block(channels, fmt):
    """Few samples a block, so that a file's first three blocks are short;
    blocks of several channels hold whole frames (each channel once, in
    order)."""
    if fmt == 0:
        return 1
    if fmt == 1:
        return 3
    return channels * max(1, 4 // channels)


class Block:
    """One written block: its file, byte range in the file and samples, each
    (channel, time in microseconds, value or None for an absent value)."""

    __slots__ = ("file", "start", "end", "samples")

    def __init__(self, file, start, end, samples):
        self.file, self.start, self.end, self.samples = file, start, end, samples


class Written:
    """A recording as written: the bytes of its data files and the model of
    its blocks.  ``config`` is (channels, width, format)."""

    def __init__(self, config, files, blocks):
        self.config = config
        self.files = files      # bytes of each data file
        self.blocks = blocks    # Block, in file order
        self.samples = {s for b in blocks for s in b.samples}
        self.lines = {txt_line(s) for s in self.samples if s[2] is not None}
        self.names = ["data%03d.qvrf" % i for i in range(len(files))]

    def kept(self, damaged):
        """The samples that a salvage must keep when ``damaged`` (file index,
        first byte, end byte) is damaged: those of every block that lies
        wholly outside it.  A block stands on its own bytes and on its
        file's header: a damaged header leaves nothing of the file that must
        be kept."""
        file, first, end = damaged
        out = set()
        for b in self.blocks:
            if b.file != file or (first >= HEADER and (b.end <= first or b.start >= end)):
                out.update(b.samples)
        return out

    def write(self, directory):
        """Writes the recording into ``directory``; returns the meta path as bytes."""
        os.makedirs(directory, exist_ok=True)
        for name, data in zip(self.names, self.files):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        path = os.path.join(directory, "rec.qvrm")
        with open(path, "wb") as f:
            f.write(meta_bytes(device_name="amp", channels=list(range(self.config[0])), files=self.names))
        return os.fsencode(path)


def txt_line(sample):
    """The TXT export's line of a sample with a value."""
    channel, time_us, value = sample
    return "%.4f %u %d" % (time_us / 1000.0, channel, value)


def recording(channels, width, fmt, files=CUT_FILES, at_least=(), values=None, per_block=None, ends_in_sector=False,
              seed=0):
    """A recording of ``channels`` channels (0 to channels - 1) in blocks of
    format ``fmt`` and data width ``width``: ``files`` blocks per data file,
    and more where ``at_least`` (bytes per file) asks for a longer file,
    which with ``ends_in_sector`` ends with a block that lies wholly in its
    last sector: with blocks shorter than a sector, a span of a sector or
    more then destroys a block header wherever it lies (a span inside one
    block's samples alone, at the end of a file, leaves bytes that a salvage
    cannot tell from a channel at its rail).
    Time runs on without gaps from 0 over every file.  ``values(channel,
    index)`` gives the value of a channel's index-th sample, or None for an
    absent one (format 3 only); by default pseudo-random in ``value_range``,
    every fifth sample of format 3 absent.  ``per_block``: samples per
    block of formats 1 to 3 (default: ``samples_per_block``; a multiple of
    ``channels`` for formats 2 and 3).

    Format 0 blocks hold one sample each, the channels in turn, 1 ms apart;
    format 1 blocks one channel's 3 samples each, the channels in turn, a
    channel's block 0.25 ms after the one before, so that every block is
    later than the one before; formats 2 and 3 whole frames (channel 0, 1,
    ..., one sample index each)."""
    rng = random.Random("%d %d %d %d" % (channels, width, fmt, seed))
    low, high = value_range(width)
    serial = [0]  # samples written

    def pseudo_random(channel, index):
        serial[0] += 1
        return None if fmt == 3 and serial[0] % 5 == 3 else rng.randint(low, high)

    values = values or pseudo_random
    n = per_block or samples_per_block(channels, fmt)
    counts = [0] * channels  # samples written per channel

    def sample(channel, time_us):
        value = values(channel, counts[channel])
        counts[channel] += 1
        return channel, time_us, value

    file_bytes, blocks = [], []
    j = 0  # blocks written
    for file, count in enumerate(files):
        want = at_least[file] if file < len(at_least) else 0
        encoded, offset = [], HEADER
        while len(encoded) < count or offset < want or (want and ends_in_sector and
                                                          blocks[-1].start < last_sector(offset)):
            if fmt == 0:
                ts_us = j * 1000
                samples = [sample(j % channels, ts_us)]
            elif fmt == 1:
                frame, channel = divmod(j, channels)
                ts_us = frame * n * 1000 + channel * 250
                samples = [sample(channel, ts_us + i * 1000) for i in range(n)]
            else:
                ts_us = j * n * 1000
                samples = [sample(i % channels, ts_us + i * 1000) for i in range(n)]
            data = block_in_format(fmt, width, ts_us / 1000.0, RATE,
                                   [(c, v) for c, _, v in samples], device=DEVICE)
            blocks.append(Block(file, offset, offset + len(data), samples))
            encoded.append(data)
            offset += len(data)
            j += 1
        file_bytes.append(data_file_bytes(encoded))
    return Written((channels, width, fmt), file_bytes, blocks)


def sector_recording(config, larger=1):
    """The recording of the sector sweep: the middle file at least
    SECTOR_FILE_BYTES long (times ``larger``), its last block in its last
    sector."""
    return recording(*config, files=tuple(n * larger for n in CUT_FILES), at_least=(0, SECTOR_FILE_BYTES * larger),
                     ends_in_sector=True)


def last_sector(size):
    """Where the last sector of a file of ``size`` bytes begins."""
    return (size - 1) // SECTOR * SECTOR


def configs(channel_counts=CHANNELS, widths=WIDTHS, formats=FORMATS):
    return [(c, w, f) for c in channel_counts for w in widths for f in formats]


# --- the damage: (kind, damaged range, the damaged file's bytes) ----------

def cuts(written, file=CUT_FILE, header=True):
    """The file cut at every byte of its first three blocks (and, with
    ``header``, of its header): the cut bytes are the damaged ones."""
    data = written.files[file]
    own = [b for b in written.blocks if b.file == file]
    end = own[min(2, len(own) - 1)].end
    for cut in range(0 if header else HEADER, end + 1):
        yield "cut", (file, cut, len(data)), data[:cut]


def sectors(written, file=CUT_FILE, spans=SPANS, fills=FILLS):
    """A span of each length in ``spans`` filled with each byte of ``fills``
    at every sector position of the file (cut short at its end)."""
    data = written.files[file]
    for span in spans:
        for fill in fills:
            kind = "%s %d" % ("zeroed" if fill == 0 else "0x%02X" % fill, span)
            for at in range(0, len(data), SECTOR):
                end = min(at + span, len(data))
                yield kind, (file, at, end), data[:at] + bytes([fill]) * (end - at) + data[end:]


# --- reading: each way of reading returns the samples it gave, in a list --

@contextlib.contextmanager
def quiet():
    """Drops the warnings of the damaged places passed over (a
    DamagedDataWarning each) and of EDF's scaled values."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def numpy_samples(meta, damaged="skip"):
    import qvs

    out = []
    arrays = qvs.open(meta).to_numpy(damaged=damaged, values="int32", times="int64_us")
    for channel, (times, values, absent) in arrays.items():
        out.extend((channel, t, None if a else v)
                   for t, v, a in zip(times.tolist(), values.tolist(), absent.tolist()))
    return out


def txt_lines(meta, out, damaged="skip"):
    """The data lines of the TXT export (absent values have none)."""
    import export

    export.export_txt(os.fsencode(meta), os.fsencode(out), damaged=damaged)
    with open(out) as f:
        text = f.read()
    return text.split("# time_stamp[ms] channel value\n", 1)[1].splitlines()


def repaired_samples(meta, out_dir, with_numpy):
    """The repaired copy's samples, read with damaged="raise": through
    to_numpy where numpy is, else as the TXT export's lines."""
    import qvs

    qvs.open(meta).repair(out_dir)
    copy = os.path.join(out_dir, "rec.qvrm")
    if with_numpy:
        return numpy_samples(copy, damaged="raise")
    return txt_lines(copy, os.path.join(out_dir, "copy.txt"), damaged="raise")


class Verdict:
    """What one reading did wrong: ``lost`` samples of blocks it had to
    keep, ``invented`` ones (read where no such sample was written, or read
    twice), and the first of each (a sample, or a TXT line), or None."""

    __slots__ = ("lost", "invented", "first_lost", "first_invented")

    def __init__(self, got, written_set, kept):
        unique = set(got)
        missing, made_up = kept - unique, unique - written_set
        twice = [s for s, n in collections.Counter(got).items() if n > 1]
        self.lost, self.invented = len(missing), len(made_up) + len(got) - len(unique)
        self.first_lost = min(missing, key=str) if missing else None
        self.first_invented = min(made_up, key=str) if made_up else twice[0] if twice else None

    def __bool__(self):
        return bool(self.lost or self.invented)

    def __str__(self):
        out = []
        if self.lost:
            out.append("lost %d (%s)" % (self.lost, shown(self.first_lost)))
        if self.invented:
            out.append("invented %d (%s)" % (self.invented, shown(self.first_invented)))
        return ", ".join(out) or "right"


def shown(sample):
    """A sample (channel, time in us, value) or a TXT line, in words."""
    if isinstance(sample, str):
        return "line %r" % (sample if len(sample) < 60 else sample[:56] + "...")
    channel, time_us, value = sample
    return "ch %d at %s ms: %s" % (channel, time_us / 1000.0, "absent" if value is None else value)


class Case:
    """One damaged recording on disk: its meta path and what it must give.
    The recording is written into ``directory`` with the first case, and
    each further case there (of the same recording) rewrites the damaged
    file alone."""

    def __init__(self, written, directory, kind, damaged, data):
        self.written, self.kind, self.damaged = written, kind, damaged
        self.directory = directory
        self.meta = os.fsencode(os.path.join(directory, "rec.qvrm"))
        if not os.path.exists(self.meta):
            written.write(directory)
        with open(os.path.join(directory, written.names[damaged[0]]), "wb") as f:
            f.write(data)
        self.files = written.files[:damaged[0]] + [data] + written.files[damaged[0] + 1:]
        self.kept = written.kept(damaged)
        self.kept_lines = {txt_line(s) for s in self.kept if s[2] is not None}

    def __str__(self):
        c, w, f = self.written.config
        return "%d channels, width %d, format %d: %s at bytes %d-%d of data file %d" % (
            c, w, f, self.kind, self.damaged[1], self.damaged[2], self.damaged[0])


def read_all(case, scratch, with_numpy):
    """{way: its Verdict, or the exception it raised} for the ways of reading."""
    out = {}
    ways = [("txt", lambda: (txt_lines(case.meta, os.path.join(scratch, "o.txt")), case.written.lines,
                             case.kept_lines))]
    if with_numpy:
        ways.insert(0, ("numpy", lambda: (numpy_samples(case.meta), case.written.samples, case.kept)))
    repair_dir = os.path.join(scratch, "repaired")

    def repaired():
        try:
            got = repaired_samples(case.meta, repair_dir, with_numpy)
        finally:
            shutil.rmtree(repair_dir, ignore_errors=True)
        if with_numpy:
            return got, case.written.samples, case.kept
        return got, case.written.lines, case.kept_lines

    ways.append(("repair", repaired))
    for name, way in ways:
        try:
            got, written_set, kept = way()
        except Exception as e:  # a reading that fails is a figure too
            out[name] = e
            continue
        out[name] = Verdict(got, written_set, kept)
    return out


def edf_fails(case, scratch):
    """The exception of the EDF export of the salvaged recording, or None."""
    import qvs

    try:
        qvs.open(case.meta).export_edf(os.path.join(scratch, "o.edf"), damaged="skip")
    except Exception as e:
        return e
    return None


def mne_reads(path):
    import mne

    mne.set_log_level("ERROR")
    return mne.io.read_raw_edf(path, preload=True, verbose="ERROR")


def run(args, with_numpy, scratch):
    """The sweep: {kind: Counter of figures}, {(kind, way, what): [case,
    ...]}, and {config: {kind: Counter of the cases in which any way of
    reading lost, invented or failed}}."""
    figures = collections.OrderedDict()
    examples = collections.defaultdict(list)
    by_config = collections.OrderedDict()
    k = args.larger
    for config in configs(args.channels, args.widths, args.formats):
        files = tuple(n * k for n in CUT_FILES)
        cut_rec = recording(*config, files=files)
        sector_rec = sector_recording(config, k)
        for written, damages in ((cut_rec, cuts(cut_rec)), (sector_rec, sectors(sector_rec))):
            directory = os.path.join(scratch, "rec")
            shutil.rmtree(directory, ignore_errors=True)
            for kind, damaged, data in damages:
                case = Case(written, directory, kind, damaged, data)
                f = figures.setdefault(kind, collections.Counter())
                f["cases"] += 1
                if args.reference:
                    results = {"reference": Verdict(reference_salvage(case.files, set(range(config[0]))),
                                                    written.samples, case.kept)}
                else:
                    results = read_all(case, scratch, with_numpy)
                wrong = by_config.setdefault(config, collections.OrderedDict()).setdefault(
                    kind, collections.Counter())
                wrong["cases"] += 1
                wrong["failed"] += any(isinstance(r, Exception) for r in results.values())
                wrong["lost"] += any(not isinstance(r, Exception) and r.lost for r in results.values())
                wrong["invented"] += any(not isinstance(r, Exception) and r.invented for r in results.values())
                for way, result in results.items():
                    if isinstance(result, Exception):
                        f[way, "failed"] += 1
                        examples[kind, way, "failed"].append("%s: %s: %s" % (case, type(result).__name__, result))
                        continue
                    lost, invented = result.lost, result.invented
                    if lost:
                        f[way, "lost cases"] += 1
                        f[way, "lost"] += lost
                        examples[kind, way, "lost"].append("%s: %s" % (case, result))
                    if invented:
                        f[way, "invented cases"] += 1
                        f[way, "invented"] += invented
                        examples[kind, way, "invented"].append("%s: %s" % (case, result))
                if args.no_edf or args.reference or config[2] == 0:
                    continue  # format-0 blocks have no sample rate: no EDF export of them at all
                f["edf cases"] += 1
                error = edf_fails(case, scratch)
                if error is None and args.mne:
                    try:
                        raw = mne_reads(os.path.join(scratch, "o.edf"))
                    except Exception as e:
                        error = e
                    else:
                        extra = set(raw.ch_names) - {"ch %d" % c for c in range(config[0])}
                        if extra:
                            f["edf extra channel"] += 1
                            examples[kind, "edf", "extra channel"].append("%s: %s" % (case, ", ".join(sorted(extra))))
                if error is not None:
                    f["edf failed"] += 1
                    examples[kind, "edf", "failed"].append("%s: %s: %s" % (case, type(error).__name__, error))
    return figures, examples, by_config


# --- a reference salvage -----------------------------------------------------
# The rules a salvage can follow to meet the model's demands, in a few lines
# of Python (slow, and for these recordings only: the recording's channel
# set is 0 to channels - 1): a block is taken when its header is valid (its
# format, width, a finite time stamp not before the last good block's nor
# absurdly after it, the same device, its channels in the channel set and,
# in blocks of several channels, in a repeating order) and the next block
# (or the end of the file) follows it; when the next header is destroyed by
# a run of 0x00 or 0xFF, the block keeps only its samples before the run;
# after a damaged place the blocks are taken up again where a chain of
# RESYNC valid blocks begins (or fewer that end at the end of the file).
# ``--reference`` sweeps it instead of qvs.

RESYNC = 4
ABSURD_MS = 60000.0  # a block this much later than the last good one is damage


def _block_at(data, pos, channels, last):
    """(end, device, time stamp, [(channel, index, value or None, end byte)],
    rate) of a valid block at ``pos`` after the good block ``last``
    ((device, time stamp) or None), or None."""
    if pos + 12 > len(data):
        return None
    fmt, device, channel, width = data[pos:pos + 4]
    ts = struct.unpack_from("<d", data, pos + 4)[0]
    if fmt > 3 or not 1 <= width <= 4 or not math.isfinite(ts) or ts < 0:
        return None
    if last is not None and (device != last[0] or not last[1] <= ts <= last[1] + ABSURD_MS):
        return None
    half = 1 << (8 * width - 1)
    if fmt == 0:
        n, rate, at = 1, 0, pos + 12
    elif pos + 16 > len(data):
        return None
    else:
        (n, rate), at = struct.unpack_from("<HH", data, pos + 12), pos + 16
        if n == 0 or rate == 0:
            return None
    samples, bitmap = [], 0
    for i in range(n):
        if fmt == 3 and i % 8 == 0:
            bitmap, at = data[at] if at < len(data) else None, at + 1
        c = channel if fmt < 2 else (data[at] if at < len(data) else None)
        at += fmt >= 2
        if bitmap is None or c not in channels or at + width > len(data):
            return None
        value = int.from_bytes(data[at:at + width], "little") - half
        at += width
        samples.append((c, i, None if bitmap >> (i % 8) & 1 else value, at))
    if fmt >= 2:
        cycle = len(set(s[0] for s in samples))
        if any(s[0] != samples[i % cycle][0] for i, s in enumerate(samples)):
            return None
    return at, device, ts, samples, rate


def _chain_at(data, pos, channels, last):
    """Whether RESYNC valid blocks follow each other from ``pos`` (or fewer
    that end at the end of the file)."""
    for _ in range(RESYNC):
        if pos == len(data):
            return True
        block = _block_at(data, pos, channels, last)
        if block is None:
            return False
        pos, last = block[0], block[1:3]
    return True


def reference_salvage(files, channels):
    """The samples (channel, time in us, value or None) that the reference
    salvage takes from the data files' bytes."""
    got, last = [], None
    for data in files:
        if len(data) < HEADER or data[:4] != b"QVRF":
            continue
        pos, synced = HEADER, True
        while pos < len(data):
            block = _block_at(data, pos, channels, last) if synced else None
            if block is None:  # a damaged place: on to the next chain
                pos += 1
                while pos < len(data) and not _chain_at(data, pos, channels, last):
                    pos += 1
                synced = True
                continue
            end, device, ts, samples, rate = block
            keep, resume = samples, end
            if end < len(data) and _block_at(data, end, channels, (device, ts)) is None:
                synced = False  # the next header is damaged
                if data[end] in (0x00, 0xFF):  # by a run that may begin inside this block
                    resume = end
                    while resume > pos and data[resume - 1] == data[end]:
                        resume -= 1
                    keep = [s for s in samples if s[3] <= resume]
                pos = resume - 1  # the resync looks from inside the run
            else:
                pos = end
            got.extend((c, round((ts + (i * 1000.0 / rate if rate else 0.0)) * 1000), v) for c, i, v, _ in keep)
            last = (device, ts)
    return got


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channels", type=int, nargs="+", default=list(CHANNELS))
    parser.add_argument("--widths", type=int, nargs="+", default=list(WIDTHS))
    parser.add_argument("--formats", type=int, nargs="+", default=list(FORMATS))
    parser.add_argument("--larger", type=int, default=1, metavar="K",
                        help="recordings K times as long (K times the blocks, and sector files K times the bytes)")
    parser.add_argument("--no-edf", action="store_true", help="leave out the EDF exports")
    parser.add_argument("--mne", action="store_true", help="read every EDF export back with MNE")
    parser.add_argument("--examples", type=int, default=3, help="failing cases shown per kind and way")
    parser.add_argument("--reference", action="store_true",
                        help="judge the reference salvage written here in Python instead of qvs (slow)")
    parser.add_argument("--by-config", action="store_true",
                        help="a line per recording: per kind of damage, the cases in which any way of reading "
                             "lost samples, invented them or failed")
    args = parser.parse_args(argv)
    try:
        __import__("numpy")
        with_numpy = True
    except ImportError:
        with_numpy = False
    ways = ["reference"] if args.reference else (["numpy"] if with_numpy else []) + ["txt", "repair"]
    scratch = tempfile.mkdtemp(prefix="salvage-sweep-")
    try:
        with quiet():
            figures, examples, by_config = run(args, with_numpy, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("recordings: channels %s, widths %s, formats %s, %s; read through %s" % (
        args.channels, args.widths, args.formats, "x%d" % args.larger if args.larger > 1 else "small",
        ", ".join(ways)))
    print("%-12s %6s  %-9s %22s %22s %7s" % ("damage", "cases", "read", "lost: cases (samples)",
                                             "invented: cases (s.)", "failed"))
    for kind, f in figures.items():
        for i, way in enumerate(ways):
            print("%-12s %6s  %-9s %22s %22s %7d" % (
                kind if i == 0 else "", f["cases"] if i == 0 else "", way,
                "%d (%d)" % (f[way, "lost cases"], f[way, "lost"]),
                "%d (%d)" % (f[way, "invented cases"], f[way, "invented"]), f[way, "failed"]))
        if not (args.no_edf or args.reference):
            print("%-12s %6s  %-9s %d of %d failed%s" % (
                "", "", "edf", f["edf failed"], f["edf cases"],
                ", %d read back by MNE with a channel never written" % f["edf extra channel"] if args.mne else ""))
    if args.by_config:
        print("\nper recording, per kind of damage: cases lost/invented/failed of cases tried")
        for (c, w, fmt), kinds in by_config.items():
            print("%d ch, width %d, format %d:  %s" % (c, w, fmt, "  ".join(
                "%s %d/%d/%d of %d" % (kind, n["lost"], n["invented"], n["failed"], n["cases"])
                for kind, n in kinds.items())))
    for (kind, way, what), lines in sorted(examples.items()):
        if args.examples:
            print("\n%s, %s, %s: %d cases, e.g." % (kind, way, what, len(lines)))
            for line in lines[:args.examples]:
                print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
