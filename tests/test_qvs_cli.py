"""The qvs command line through its process: exports byte-identical to the
export module's with the same options, info against what the writer wrote,
errors as one-line messages with their exit status, outputs that appear only
when complete (failures, Ctrl-C, a full disk), exports and plots that would
be empty, the progress bar, --version, and the commands that need numpy or
matplotlib where they are missing."""
import errno
import importlib.util
import io
import math
import os
import re
import shutil
import stat
import struct
import subprocess
import sys

import pytest

import export
import qvs
import qvs.cli
from qvs import errors
from export_fixtures import Parameter, block, read, read_bytes, write_recording
from qvs_fixtures import mixed_samples, run_qvs, write_mixed


@pytest.fixture(scope="module")
def sine(tmp_path_factory):
    """Two data files of 3 channels at 200 samples/s each, in 50 ms blocks;
    channel 1 has absent values in every fourth block."""
    files = []
    for f in range(2):
        blocks = []
        for b in range(40):
            t0 = (f * 40 + b) * 50.0 + 5.0
            blocks.append(block(t0, 600, [
                (c, None if c == 1 and b % 4 == 0 else int(800 * math.sin(t0 / 100.0 + i / 7.0 + c)))
                for i in range(10) for c in range(3)]))
        files.append(blocks)
    params = [Parameter("CHANNEL", "L", "B", [0, 1, 2]), Parameter("SAMPLE_RATE", "0", "H", [200]),
              Parameter("SUBJECT", "0", "p", ["s1"])]
    return write_recording(str(tmp_path_factory.mktemp("sine")), files=files, device_name="EX-3",
                           mac=bytes([0x10, 0x20, 0x30, 0x40, 0x50, 0x60]), parameters=params, channels=[0, 1, 2])


@pytest.fixture(scope="module")
def long(tmp_path_factory):
    """70 s of channel 0 at 2000 samples/s (140,000 samples) in two data
    files: long enough for the CSV exporter to split its column at 60 s."""
    blocks = [block(b * 100.0, 2000, [(0, (b * 200 + i) % 5000 - 2500) for i in range(200)]) for b in range(700)]
    return write_recording(str(tmp_path_factory.mktemp("long")), files=[blocks[:350], blocks[350:]], channels=[0])


@pytest.fixture
def without_samples(tmp_path):
    return write_recording(str(tmp_path / "empty"), files=[[]], channels=[0, 1])


def left_in(folder):
    """The files in a folder apart from the recordings the tests write."""
    return sorted(name for name in os.listdir(folder) if not name.startswith(("sine", "rec", "empty", "long")))


EXPORTS = [
    # (qvs export options, export function keywords); CSV without --channels
    # takes the recording's channels, and without --duration one column pair
    # per channel; --resample without --method takes the mean (2), not the
    # export module's own default.
    ("csv", [], dict(channel=[0, 1, 2], duration=0)),
    ("csv", ["--channels", "2,0", "--header", "--shift-channel"], dict(channel=[2, 0], include_header=True,
                                                                        shift_channel=True, duration=0)),
    ("csv", ["--channels", "1", "--resample", "30", "--method", "mean"], dict(channel=[1], resample_rate=30,
                                                                             resample_method=2, duration=0)),
    ("csv", ["--resample", "7"], dict(channel=[0, 1, 2], resample_rate=7, resample_method=2, duration=0)),
    ("csv", ["--duration", "60", "--method", "first", "--resample", "50"],
     dict(channel=[0, 1, 2], duration=60, resample_rate=50, resample_method=1)),
    ("txt", [], {}),
    ("txt", ["--shift-channel", "--resample", "20", "--method", "mean"],
     dict(shift_channel=True, resample_rate=20, resample_method=2)),
    ("txt", ["--resample", "3", "--method", "first"], dict(resample_rate=3, resample_method=1)),
    ("txt", ["--resample", "20"], dict(resample_rate=20, resample_method=2)),
]


@pytest.mark.parametrize("kind, args, keywords", EXPORTS)
def test_export_is_byte_identical_to_the_module(sine, tmp_path, kind, args, keywords):
    ours, theirs = str(tmp_path / ("qvs." + kind)), str(tmp_path / ("module." + kind))
    done = run_qvs("export", sine, ours, *args)
    assert (done.returncode, done.stderr) == (0, "")
    (export.export_csv if kind == "csv" else export.export_txt)(sine, os.fsencode(theirs), **keywords)
    assert read_bytes(ours) == read_bytes(theirs)


def test_npz_resampling_takes_the_mean_unless_told(sine, tmp_path):
    # As Recording.to_numpy does by default; the two differ on this recording.
    np = pytest.importorskip("numpy")
    rec, out, archives = qvs.open(sine), str(tmp_path / "out.npz"), []
    for args, expected in (([], rec.to_numpy(resample_rate=30)),
                           (["--method", "first"], rec.to_numpy(resample_rate=30, resample_method="first"))):
        done = run_qvs("export", sine, out, "--resample", "30", *args)
        assert (done.returncode, done.stderr) == (0, "")
        with np.load(out) as archive:
            archives.append({name: archive[name] for name in archive.files})
        for channel, (times, values) in expected.items():
            assert np.array_equal(archives[-1]["ch%d_times" % channel], times)
            assert np.array_equal(archives[-1]["ch%d_values" % channel], values, equal_nan=True)
    assert not np.array_equal(archives[0]["ch0_values"], archives[1]["ch0_values"])


def test_csv_has_one_column_pair_per_channel_unless_split(long, tmp_path):
    # The exporter's own default splits a channel's column after 60 s; the
    # command's writes one column pair unless --duration asks for splitting.
    outputs = {}
    for duration in (0, 60):
        path = outputs[duration] = str(tmp_path / ("module-%d.csv" % duration))
        export.export_csv(long, os.fsencode(path), channel=[0], duration=duration)
    assert read(outputs[0]).splitlines()[0] == "#channel,0"
    assert read(outputs[60]).splitlines()[0] == "#channel,0,#channel,0"
    for args, duration in (([], 0), (["--duration", "60"], 60)):
        ours = str(tmp_path / "qvs.csv")
        assert run_qvs("export", long, ours, *args).returncode == 0
        assert read_bytes(ours) == read_bytes(outputs[duration]), args


def test_info_shows_what_the_writer_wrote(tmp_path):
    meta = write_mixed(str(tmp_path / "rec"), device_name="amp-2", mac=bytes([1, 2, 3, 4, 5, 0xAB]))
    done = run_qvs("info", meta)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == "recording   " + os.fsdecode(meta)
    assert "device      amp-2  AB:05:04:03:02:01" in lines
    for line in ("  CHANNEL  0, 1, 2, 3", "  GAIN     0.5", "  FLAGS    False, True", "  SUBJECT  demo",
                 "  NOTES    a, bc", "  TOTAL    4000000000", "  MARK     (no value)", "channels    0, 1, 2, 3"):
        assert line in lines
    assert [line.strip() for line in lines if line.startswith("  ") and line.endswith(".qvrf")] == [
        os.path.join(os.path.dirname(os.fsdecode(meta)), "part%d.qvrf" % n) for n in range(2)]
    samples = mixed_samples()
    rows = {}
    header = lines.index("  channel    samples     absent    first [s]     last [s]   rate [Hz]  unit")
    for line in lines[header + 1:]:
        if not line.split()[0].isdigit():
            break
        channel, present, absent, first, last = line.split()[:5]
        rows[int(channel)] = (int(present), int(absent), first, last)
    expected = {}
    for t, channel, value in samples:
        expected.setdefault(channel, []).append((t, value))
    assert rows == {c: (sum(v is not None for _, v in s), sum(v is None for _, v in s),
                        "%.3f" % (min(t for t, _ in s) / 1000), "%.3f" % (max(t for t, _ in s) / 1000))
                    for c, s in expected.items()}
    span = [t for t, _, _ in samples]
    assert "duration    %.3f s (%.3f s to %.3f s)" % ((max(span) - min(span)) / 1000, min(span) / 1000,
                                                     max(span) / 1000) in lines
    assert "blocks      8 accepted, 2 dropped (not later than the block before)" in lines
    # Its channels change their rates between blocks: no rate column, and why.
    assert [line.split()[5] for line in lines[header + 1:header + 1 + len(rows)]] == ["-"] * len(rows)
    assert lines[header + 1 + len(rows)].startswith("  rates: ch ")
    assert lines[-2] == "gaps        not known: the channels' rates are not known (above)"
    assert lines[-1] == "start time  not stored in the recording (an EDF export takes --start-time)"


def gapped_blocks(jitter=0.0):
    """Channels 0 and 1 interleaved at 1000/s in 50 ms blocks from 0 s to
    1 s and from 4 s to 5 s (their gap 3 s, channel 1's half a period
    after channel 0's), channel 2 at 200/s in 100 ms blocks from 25 ms, with
    a gap from 2.025 s to 2.525 s; every other block of channels 0 and 1
    ``jitter`` ms late."""
    blocks = [block(t + jitter * (k % 2), 2000, [(c, k) for _ in range(50) for c in (0, 1)])
              for k, t in enumerate(list(range(0, 1000, 50)) + list(range(4000, 5000, 50)))]
    blocks += [block(t + 25, 200, [(2, 1)] * 20) for t in range(0, 5000, 100) if not 2000 <= t < 2500]
    return sorted(blocks, key=lambda b: struct.unpack("<d", b[4:12])[0])


@pytest.mark.parametrize("jitter", [0.0, 0.4])
def test_info_and_check_list_the_gaps(tmp_path, jitter):
    # Less than half a period late is no gap; the gaps of channels 0 and 1
    # are one; channel 2's is its own.
    meta = write_recording(str(tmp_path / "rec"), files=[gapped_blocks(jitter)], channels=[0, 1, 2])
    table = ["gaps        2 (a channel's samples stop and resume later than its rate says)",
             "  start [s]   length [s]  channels",
             "      1.000        3.000  0, 1",
             "      2.025        0.500  2"]
    for command in ("info", "check"):
        done = run_qvs(command, meta)
        assert (done.returncode, done.stderr) == (0, "")
        lines = done.stdout.splitlines()
        start = lines.index(table[0])
        assert lines[start:start + 4] == table, command
        assert lines[start + 4].startswith("start time" if command == "info" else "result      clean")
    clean = write_recording(str(tmp_path / "clean"), files=[gapped_blocks()[:20]], channels=[0, 1])
    assert "gaps        none" in run_qvs("check", clean).stdout.splitlines()


# qvs plot names a missing numpy or matplotlib before it looks at the recording.
NEEDS_PLOT = pytest.mark.skipif(not all(importlib.util.find_spec(m) for m in ("numpy", "matplotlib")),
                                reason="qvs plot needs numpy and matplotlib, which this interpreter has not")


@pytest.mark.parametrize("args, status, message", [
    # Failures: the whole line.
    (["info", "{dir}/none.qvrm"], 1, "qvs info: {dir}/none.qvrm: no such file\n"),
    (["export", "{rec}", "{dir}/no/out.csv"], 1,
     "qvs export: {dir}/no/out.csv: cannot be created: there is no folder {dir}/no\n"),
    (["export", "{rec}", "{dir}"], 2, "must end in .csv, .txt, .edf, .bdf or .npz"),
    (["export", "{rec}", "{dir}/out.csv", "--channels", "1,7"], 1,
     "qvs export: {rec}: no channel 7 in this recording; it has channels 0, 1, 2\n"),
    pytest.param(["plot", "{rec}", "-o", "{dir}/p.png", "--channels", "9,8,0"], 1,
                 "qvs plot: {rec}: no channels 9, 8 in this recording; it has channels 0, 1, 2\n", marks=NEEDS_PLOT),
    # The command line: argparse's usage and message, exit status 2.
    (["export", "{rec}", "{dir}/out.txt", "--channels", "1"], 2, "--channels is for CSV exports only"),
    (["export", "{rec}", "{dir}/out.txt", "--header"], 2, "--header is for CSV exports only"),
    (["export", "{rec}", "{dir}/out.dat"], 2, "must end in .csv, .txt, .edf, .bdf or .npz"),
    (["export", "{rec}", "{dir}/out.txt", "--method", "mean"], 2, "--method is the reduction of resampling: "
                                                                  "it needs --resample HZ"),
    (["export", "{rec}", "{dir}/out.csv", "--channels", "1,x"], 2, "channels are numbers"),
    (["export", "{rec}", "{dir}/out.csv", "--channels", "4294967296"], 2, "numbers from 0 to 255"),
    (["export", "{rec}", "{dir}/out.csv", "--duration", "-1"], 2, "a whole number from 0 up"),
    # A start that EDF+ cannot state, before the recording is read (it is not there).
    (["export", "{dir}/none.qvrm", "{dir}/out.edf", "--start", "1984-12-31T23:59:59"], 2,
     "EDF+ states a start in the years 1985 to 9967 (dates from 1985 on, and the recording's times, of up to 31 "
     "years, after it within the year 9999): '1984-12-31T23:59:59'"),
    (["export", "{dir}/none.qvrm", "{dir}/out.edf", "--start", "9999-12-31T23:59:59"], 2,
     "in the years 1985 to 9967"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--size", "12"], 2, "size is WIDTHxHEIGHT"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--size", "10000x10000"], 2, "at most 25 million pixels"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--size", "99999999999999999999x16"], 2, "from 16 to 10000 pixels"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--dpi", "100000000000000000000"], 2, "from 10 to 1000"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--dpi", "9"], 2, "from 10 to 1000"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--start", "nan"], 2, "a time in seconds"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--stop", "1e300"], 2, "a time in seconds"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--start", "2", "--stop", "1"], 2, "--to must be later than --from"),
    (["plot", "{rec}", "-o", "{dir}/p.jpg"], 2, "the picture's name must end in .png, .svg, .pdf: {dir}/p.jpg"),
    (["plot", "{rec}", "-o", "{dir}/p"], 2, "must end in .png, .svg, .pdf"),
])
def test_errors_are_messages_with_an_exit_status(sine, tmp_path, args, status, message):
    fill = dict(dir=str(tmp_path), rec=os.fsdecode(sine))
    done = run_qvs(*[a.format(**fill) for a in args])
    assert done.returncode == status
    if status == 1:
        assert done.stderr == message.format(**fill)
    else:
        assert message.format(**fill) in done.stderr and "Traceback" not in done.stderr
    assert left_in(str(tmp_path)) == []


FAKE_FILE = "/data/rec/part1.qvrf"


def raised(cls, message, kind=None, detail=None, **where):
    """An exception as the readers and exporters raise it: its class and
    message, its kind and detail, and ``path``, ``filename`` or ``offset``
    where it gives them."""
    error = cls(*message) if isinstance(message, tuple) else cls(message)
    if kind is not None:
        errors.attach(error, kind, detail)
    for name, value in where.items():
        setattr(error, name, value)
    return error


# (the exception, whether it is an export's about a data file it does not
# name, the file and the reason the command gives).
REASONS = [
    # By the file they are about: the meta file's (the default) or a data
    # file's (an exception's path or filename).
    (raised(EOFError, "EOF", "cut"), False, "rec.qvrm", "cut short: it ends before its last field"),
    (raised(EOFError, "EOF", "cut", path=FAKE_FILE, offset=4096), False, FAKE_FILE,
     "cut short: it ends in the middle of a block (at byte 4096)"),
    # A data file cut without a block's byte: in its header.
    (raised(EOFError, "EOF", "cut", path=FAKE_FILE), False, FAKE_FILE, "cut short: it ends inside its header"),
    # An export's, raised after it read the meta file.
    (raised(EOFError, "EOF", "cut"), True, "rec.qvrm", "a data file is cut short: it ends in the middle of a block"),
    (raised(RuntimeError, "illegal format : 0x07.", "format", "0x07", filename=FAKE_FILE, offset=4096), False,
     FAKE_FILE, "damaged: a block of unknown format 0x07 (at byte 4096)"),
    (raised(FileNotFoundError, "rec.qvrm", "no-such-file"), False, "rec.qvrm", "no such file"),
    (raised(FileNotFoundError, FAKE_FILE, "no-such-file", path=FAKE_FILE), False, FAKE_FILE,
     "missing: the meta file lists it, but there is no such file"),
    (raised(FileNotFoundError, FAKE_FILE, "no-such-file"), True, "rec.qvrm",
     "a data file is missing: the meta file lists it, but there is no such file"),
    (raised(PermissionError, (13, "Permission denied", FAKE_FILE), "cannot-open"), False, FAKE_FILE,
     "permission denied"),
    (raised(OSError, "not a regular file : " + FAKE_FILE, "not-a-regular-file", path=FAKE_FILE), False, FAKE_FILE,
     "not a regular file"),
    (raised(OSError, "not a regular file : rec.qvrm", "not-a-regular-file"), False, "rec.qvrm", "not a regular file"),
    (raised(OSError, "not a regular file : " + FAKE_FILE, "not-a-regular-file"), True, "rec.qvrm",
     "a data file is not a regular file"),
    (raised(OSError, "illegal recording meta file header : ABCD", "not-a-meta-file", "ABCD"), False, "rec.qvrm",
     "not a recording's meta file (it begins with 'ABCD', not QVRM)"),
    (raised(OSError, "illegal recording file header : Q\ufffdRF", "not-a-data-file", "Q\ufffdRF", path=FAKE_FILE),
     False, FAKE_FILE, "not a recording's data file (it begins with 'Q\ufffdRF', not QVRF)"),
    (raised(RuntimeError, "illegal recording meta encode data format", "data-format"), False, "rec.qvrm",
     "illegal recording meta encode data format"),
    (raised(OSError, "illegal parameter collection type : 0x58", "parameter-collection", "0x58"), False,
     "rec.qvrm", "damaged: a parameter of unknown kind 0x58"),
    (raised(OSError, "illegal parameter type : 0x51", "parameter-type", "0x51"), False, "rec.qvrm",
     "damaged: a parameter of unknown type 0x51"),
    (raised(RuntimeError, "parameter type 0x64 not printable", "unprintable-parameter", "0x64"), False, "rec.qvrm",
     "a parameter of type 0x64, which cannot be written out"),
    (raised(RuntimeError, "empty parameter name", "empty-parameter-name"), False, "rec.qvrm",
     "damaged: a parameter without a name"),
    (raised(OSError, "device name over 63 bytes", "name-too-long", "device name"), False, "rec.qvrm",
     "damaged: a device name longer than 63 bytes"),
    (raised(OSError, "recording filename over 63 bytes", "name-too-long", "data file name"), False, "rec.qvrm",
     "damaged: a data file name longer than 63 bytes"),
    (raised(OSError, "illegal recording filename : ..", "bad-file-name", ".."), False, "rec.qvrm",
     "damaged: it lists '..' as a data file, which is not a file name in its folder"),
    (raised(ValueError, "meta file path over 239 bytes", "path-too-long", "239"), False, "rec.qvrm",
     "the path is longer than 239 bytes"),
    (raised(RuntimeError, "meta file path too long", "path-too-long"), False, "rec.qvrm", "the path is too long"),
    (raised(RuntimeError, "illegal data width : 0x09.", "width", "0x09"), False, "rec.qvrm",
     "damaged: a block of unknown sample width 0x09"),
    (raised(IndexError, "end of data", "bad-block"), False, "rec.qvrm", "damaged: a block that cannot be decoded"),
    (raised(OSError, "file error during decoding", "unreadable", "decoding"), False, "rec.qvrm",
     "a read error while decoding its blocks"),
    (raised(RuntimeError, "unknown error during device name", "unreadable", "device name"), False, "rec.qvrm",
     "a read error in its device name"),
    (raised(RuntimeError, "cannot read file : part1.qvrf", "unreadable", path=FAKE_FILE), False, FAKE_FILE,
     "cannot be read"),
    (raised(ValueError, "export_path is the recording meta file", "output-is-recording"), False, "rec.qvrm",
     "is the recording's own meta file, which the output would overwrite"),
    (raised(ValueError, "export_path is recording file : part1.qvrf", "output-is-recording", FAKE_FILE), False,
     "rec.qvrm", "is the recording's own data file /data/rec/part1.qvrf, which the output would overwrite"),
    (raised(RuntimeError, "ExportCsvOptions_new_temp tmpfile() for column : 0", "column-store"), False, "rec.qvrm",
     "cannot create the CSV export's temporary column store in {tmpdir} (set TMPDIR to a folder that can hold it)"),
    (raised(OSError, "file error during column file", "column-store"), False, "rec.qvrm",
     "writing or reading the CSV export's temporary column store in {tmpdir} failed (it takes 16 bytes per value: "
     "set TMPDIR to a folder on a disk with room for it)"),
    (raised(ValueError, "zero sample rate", "zero-rate"), False, "rec.qvrm",
     "resampling needs a rate above 0 (--resample HZ)"),
    # qvs's own sentences say what they found.
    (raised(ValueError, "ch 3 has no samples: EDF needs its sample rate", "no-samples"), False, "rec.qvrm",
     "ch 3 has no samples: EDF needs its sample rate"),
    (raised(RuntimeError, "export_csv_init(export_file=NULL)", "internal"), False, "rec.qvrm",
     "an internal error of the reader"),
    (raised(RuntimeError, "PyMem_Malloc ReSampleEntry[] fail", "out-of-memory"), False, "rec.qvrm",
     "not enough memory; " + errors.READ_LESS),
    (raised(OSError, (12, "Cannot allocate memory", FAKE_FILE), "out-of-memory"), False, FAKE_FILE,
     "cannot allocate memory"),
    # Without a kind: the interpreter's by their class and errno, any other
    # by its own text, whatever that says.
    (MemoryError(), False, "rec.qvrm", "not enough memory; " + errors.READ_LESS),
    (PermissionError(13, "Permission denied", FAKE_FILE), False, FAKE_FILE, "permission denied"),
    (RuntimeError("something new"), False, "rec.qvrm", "something new"),
    (OSError("illegal recording meta file header : ABCD"), False, "rec.qvrm",
     "illegal recording meta file header : ABCD"),
]


@pytest.mark.parametrize("error, unnamed, file, reason", REASONS)
def test_reasons_in_plain_words(error, unnamed, file, reason):
    described = qvs.cli.describe(error, "rec.qvrm", meta_file="rec.qvrm", data_unnamed=unnamed)
    assert described == (file, reason.format(tmpdir=os.environ.get("TMPDIR") or "/tmp"))


def test_every_kind_has_its_words():
    assert sorted(qvs.cli.errors.REASONS) == sorted(errors.KINDS)


@pytest.mark.parametrize("fifo", ["meta", "data"])
def test_a_fifo_in_a_recording_is_refused_at_once(tmp_path, fifo):
    # As the exporters refuse it: opening a FIFO for reading would wait for a
    # writer that never comes.
    directory = str(tmp_path / "rec")
    meta = os.fsdecode(write_mixed(directory))
    path = meta if fifo == "meta" else os.path.join(directory, "part1.qvrf")
    os.remove(path)
    os.mkfifo(path)
    done = run_qvs("info", meta, timeout=120)
    if fifo == "meta":
        assert (done.returncode, done.stderr) == (1, "qvs info: %s: not a regular file\n" % path)
    else:
        # A data file that is none is listed as damaged, the rest shown.
        assert done.returncode == 0 and "  %s: not a regular file: the whole file passed over" % path in done.stdout


def test_a_broken_data_file_is_named(sine, tmp_path):
    directory = str(tmp_path / "rec")
    meta = write_mixed(directory)
    path = os.path.join(directory, "part1.qvrf")
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)
    # qvs info lists the damaged place and what the rest holds; an export
    # fails there, naming the file and the byte.
    done = run_qvs("info", meta)
    assert done.returncode == 0
    assert re.search(r"^  %s: at byte \d+: the file ends inside a block; \d+ bytes passed over" % re.escape(path),
                     done.stdout, re.M), done.stdout
    done = run_qvs("export", meta, str(tmp_path / "o.txt"))
    assert done.returncode == 1
    assert re.match(r"qvs export: %s: cut short: it ends in the middle of a block \(at byte \d+\); --skip-damaged "
                    r"reads past it\n\Z" % re.escape(path), done.stderr), done.stderr
    assert not os.path.exists(str(tmp_path / "o.txt"))
    # Without the checks, the export module's exception names no file: the
    # command names it all the same.
    for kind in ("txt", "csv"):
        out = str(tmp_path / ("o." + kind))
        done = run_qvs("export", meta, out, "--allow-empty")
        assert re.match(r"qvs export: %s: cut short: it ends in the middle of a block \(at byte \d+\); --skip-damaged "
                        r"reads past it; nothing was written to %s\n\Z" % (re.escape(path), re.escape(out)),
                        done.stderr), done.stderr
    assert left_in(str(tmp_path)) == []


def test_ctrl_c_stops_with_status_130(sine, tmp_path, monkeypatch, capsys):
    def interrupted(meta, out, *options, **keywords):
        with open(out, "wb") as f:
            f.write(b"partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(export, "export_txt", interrupted)
    out = str(tmp_path / "out.txt")
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 130
    assert capsys.readouterr().err == "qvs export: %s: interrupted; nothing was written to %s\n" % (out, out)
    assert left_in(str(tmp_path)) == []


def test_outputs_appear_only_when_complete(sine, tmp_path, monkeypatch, capsys):
    # The export writes a hidden file beside OUT, created for it; OUT keeps
    # what it held (and its permissions) until the export is complete.
    out = str(tmp_path / "out.txt")
    with open(out, "wb") as f:
        f.write(b"before")
    os.chmod(out, 0o640)
    seen = []
    real = export.export_txt

    def watched(meta, path, *options, **keywords):
        name = os.fsdecode(path)
        seen.append((os.path.dirname(name), os.path.basename(name), read_bytes(out), os.path.getsize(name)))
        real(meta, path, *options, **keywords)
        raise errors.attach(RuntimeError("illegal format : 0x07."), errors.FORMAT, "0x07")

    monkeypatch.setattr(export, "export_txt", watched)
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 1
    assert capsys.readouterr().err == "qvs export: %s: damaged: a block of unknown format 0x07; --skip-damaged " \
                                      "reads past it; nothing was written to %s\n" % (os.fsdecode(sine), out)
    [(folder, name, held, size)] = seen
    assert (folder, held, size) == (str(tmp_path), b"before", 0)
    assert name.startswith(".out.txt.") and name.endswith(".part")
    assert left_in(str(tmp_path)) == ["out.txt"] and read_bytes(out) == b"before"

    monkeypatch.setattr(export, "export_txt", real)
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 0
    theirs = str(tmp_path / "module.txt")
    export.export_txt(sine, os.fsencode(theirs))
    assert read_bytes(out) == read_bytes(theirs) and stat.S_IMODE(os.stat(out).st_mode) == 0o640
    assert left_in(str(tmp_path)) == ["module.txt", "out.txt"]


def test_keep_partial_says_how_far_the_export_got(sine, tmp_path, monkeypatch, capsys):
    first = os.path.getsize(os.path.join(os.path.dirname(os.fsdecode(sine)), "data000.qvrf"))

    def interrupted(meta, out, *options, progress=None, **keywords):
        with open(out, "wb") as f:
            f.write(b"# time_stamp[ms] channel value\n" + b"0.0000 0 1\n" * 150000 + b"1250.5000 2 -7\n12")
        progress(first + 10, 2 * first)
        raise KeyboardInterrupt

    monkeypatch.setattr(export, "export_txt", interrupted)
    out = str(tmp_path / "out.txt")
    assert qvs.cli.main(["export", os.fsdecode(sine), out, "--keep-partial"]) == 130
    err = capsys.readouterr().err
    [kept] = left_in(str(tmp_path))
    assert err == ("qvs export: %s: interrupted; the partial export is kept as %s (1.7 MB written, last reported "
                   "in data file 2 of 2, data001.qvrf, last line at 1.250 s)\n" % (out, os.path.join(str(tmp_path), kept)))
    assert kept.startswith(".out.txt.") and not os.path.exists(out)


def test_keep_partial_counts_both_readings_of_an_edf_export(sine, tmp_path, monkeypatch, capsys):
    # The EDF writer reports its two readings against one total, twice the
    # data files' size.
    sizes = [os.path.getsize(p) for p in qvs.open(sine).data_files]

    def interrupted(meta, out, *options, progress=None, **keywords):
        with open(out, "wb") as f:
            f.write(b"0" * 256)
        for done in (0, sizes[0], sum(sizes), sum(sizes) + sizes[0]):
            progress(done, 2 * sum(sizes))
        raise KeyboardInterrupt

    monkeypatch.setattr(qvs._native, "write_edf", interrupted)
    out = str(tmp_path / "out.edf")
    assert qvs.cli.main(["export", os.fsdecode(sine), out, "--keep-partial"]) == 130
    [kept] = left_in(str(tmp_path))
    assert capsys.readouterr().err == (
        "qvs export: %s: interrupted; the partial export is kept as %s (0.0 MB written, last reported in data file 2 "
        "of 2, data001.qvrf, its second reading (writing the samples))\n" % (out, os.path.join(str(tmp_path), kept)))


def test_keep_partial_after_a_full_disk(long, tmp_path):
    folder = str(tmp_path / "small")
    os.mkdir(folder)
    out = os.path.join(folder, "out.edf")
    done = in_small_tmpfs(folder, "export", long, out, "--keep-partial")
    assert re.match(r"qvs export: {0}: no space left on device while writing {0} \(0\.\d MB written\); the partial "
                    r"export is kept as {1}/\.out\.edf\.\w+\.part \(0\.\d MB written, last reported in data file 2 of "
                    r"2, data001\.qvrf, its second reading \(writing the samples\)\)\n\Z".format(
                        re.escape(out), re.escape(folder)), done.stderr), done.stderr


@pytest.mark.parametrize("command, name, own", [
    (["export"], "meta.csv", None), (["export"], "data.txt", 1),
    pytest.param(["export"], "data.npz", 0, marks=pytest.mark.skipif(importlib.util.find_spec("numpy") is None,
                                                                      reason="an .npz export needs numpy")),
    (["export"], "meta.edf", None), pytest.param(["plot", "-o"], "data.png", 1, marks=NEEDS_PLOT)])
def test_output_that_is_the_recording_is_refused(sine, tmp_path, command, name, own):
    rec = qvs.open(sine)
    target = rec.path if own is None else rec.data_files[own]
    link = str(tmp_path / name)
    os.symlink(target, link)
    before = read_bytes(target)
    done = run_qvs(command[0], sine, *command[1:] + [link])
    what = "meta file" if own is None else "data file " + target
    assert (done.returncode, done.stderr) == (1, "qvs %s: %s: is the recording's own %s, which the output would "
                                                 "overwrite\n" % (command[0], link, what))
    assert read_bytes(target) == before and os.path.islink(link)
    assert left_in(str(tmp_path)) == [name]


def test_a_fifo_or_device_is_written_directly(sine, tmp_path):
    # Through a FIFO (read by a process of its own) and a link to /dev/null,
    # with no temporary file beside either.
    fifo = str(tmp_path / "pipe.txt")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    done = run_qvs("export", sine, fifo)
    data = reader.communicate(timeout=600)[0]
    theirs = str(tmp_path / "module.txt")
    export.export_txt(sine, os.fsencode(theirs))
    assert (done.returncode, done.stderr, data) == (0, "", read_bytes(theirs))
    null = str(tmp_path / "null.csv")
    os.symlink(os.devnull, null)
    before = sorted(os.listdir(os.path.dirname(os.devnull)))
    assert run_qvs("export", sine, null).returncode == 0
    assert sorted(os.listdir(os.path.dirname(os.devnull))) == before
    assert left_in(str(tmp_path)) == ["module.txt", "null.csv", "pipe.txt"]


def in_small_tmpfs(folder, *args):
    """Runs the qvs command with a 64 KB file system mounted on ``folder``,
    in a mount namespace of its own, of a user namespace of its own; or, as
    root where no user namespace can be made (a chroot, whose root is no
    mount point to make private), where no mount of this process propagates
    to another namespace.  Skips where neither can be made."""
    unshare = shutil.which("unshare")
    mount = ["sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"', folder]
    wraps = [[unshare, "-rm"] + mount]
    with open("/proc/self/mountinfo") as f:
        if not any(" shared:" in line.split(" - ")[0] for line in f):
            wraps.append([unshare, "-m", "--propagation", "unchanged"] + mount)
    for wrap in wraps:
        if unshare is not None and subprocess.run(wrap + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            break
    else:
        pytest.skip("no mount namespace with a tmpfs of its own here")
    return subprocess.run(wrap + [sys.executable, "-m", "qvs"] + [os.fsdecode(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=600)


@pytest.mark.parametrize("command", [("export", "out.txt"), ("export", "out.csv"), ("export", "out.npz"),
                                     ("export", "out.edf"), ("repair", "copy")], ids=lambda c: c[1])
def test_a_full_disk_is_named(long, tmp_path, command):
    if command[1] == "out.npz":
        pytest.importorskip("numpy")
    folder = str(tmp_path / "small")
    os.mkdir(folder)
    out = os.path.join(folder, command[1])
    done = in_small_tmpfs(folder, command[0], long, out)
    assert done.returncode == 1
    assert re.match(r"qvs {0}: {1}: no space left on device while writing {1} \(0\.\d MB written\); nothing "
                    r"was written to {1}\n\Z".format(command[0], re.escape(out)), done.stderr), done.stderr


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_device_is_named(sine, tmp_path):
    # A device takes the export directly; its writes fail for want of space.
    out = str(tmp_path / "full.txt")
    os.symlink("/dev/full", out)
    done = run_qvs("export", sine, out)
    assert (done.returncode, done.stderr) == (1, "qvs export: %s: no space left on device while writing %s; %s is no "
                                                 "regular file and was written directly: it may hold part of the "
                                                 "export\n" % (out, out, out))


@pytest.mark.parametrize("name, written", [("out.txt", "0.2"), ("out.edf", "0.2"), ("out.npz", "0.0"),
                                           pytest.param("out.png", "0.0", marks=NEEDS_PLOT)])
def test_a_failed_write_on_a_disk_with_room_says_so(long, tmp_path, name, written):
    # A file size limit (EFBIG): the write fails, the disk is not full.  (The
    # .npz archive is written at the end, from temporary files: they fail.)
    if name == "out.npz":
        pytest.importorskip("numpy")
    out = str(tmp_path / name)
    limit = 2000 if name == "out.png" else 200000
    code = ("import resource, sys\nresource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))\n"
            "from qvs.cli import main\nsys.exit(main())" % (limit, limit))
    args = ("plot", long, "-o", out) if name == "out.png" else ("export", long, out)
    done = run_qvs(*args, code=code)
    assert (done.returncode, done.stderr) == (1, "qvs %s: %s: writing %s failed (%s MB written); nothing was "
                                                 "written to %s\n" % (args[0], out, out, written, out))
    assert left_in(str(tmp_path)) == []


def test_a_full_device_takes_no_archive(sine, tmp_path):
    # Written through a link to /dev/full, the archive's writes fail for want
    # of space, and say so by their kind.
    pytest.importorskip("numpy")
    out = str(tmp_path / "full.npz")
    os.symlink("/dev/full", out)
    with pytest.raises(OSError) as e:
        qvs.open(sine).to_npz(out)
    assert (e.value.errno, e.value.kind, e.value.filename) == (errno.ENOSPC, "no-space", out)
    assert left_in(str(tmp_path)) == ["full.npz"]


def test_exports_that_would_hold_no_samples(sine, without_samples, tmp_path):
    out = str(tmp_path / "out.csv")
    for args, message in [
        ((without_samples, out), "qvs export: {rec}: no samples in channels 0, 1, so {out} would hold none (samples "
                                 "are in no channel); --allow-empty writes it anyway\n"),
        ((without_samples, out[:-3] + "txt"), "qvs export: {rec}: the recording has no samples, so {out} would hold "
                                              "none; --allow-empty writes it anyway\n"),
        ((without_samples, out[:-3] + "npz"), "qvs export: {rec}: the recording has no samples, so {out} would hold "
                                              "none; --allow-empty writes it anyway\n"),
        ((without_samples, out[:-3] + "npz", "--channels", "1"), "qvs export: {rec}: no samples in channel 1, so {out} "
                                                                 "would hold none (samples are in no channel); "
                                                                 "--allow-empty writes it anyway\n"),
    ]:
        if args[1].endswith(".npz") and importlib.util.find_spec("numpy") is None:
            continue
        done = run_qvs("export", *args)
        assert (done.returncode, done.stderr) == (1, message.format(rec=os.fsdecode(args[0]), out=args[1]))
        assert left_in(str(tmp_path)) == []
    # Channels that the meta file lists but no block holds.
    listed = write_recording(str(tmp_path / "rec"), files=[[block(0.0, 100, [(0, 1), (1, 2)])]], channels=[0, 1, 5])
    done = run_qvs("export", listed, out, "--channels", "5")
    assert (done.returncode, done.stderr) == (1, "qvs export: %s: no samples in channel 5, so %s would hold none "
                                                 "(samples are in channels 0, 1); --allow-empty writes it anyway\n"
                                              % (os.fsdecode(listed), out))
    # A device or FIFO, written directly, is checked before it is written.
    null = str(tmp_path / "null.txt")
    os.symlink(os.devnull, null)
    done = run_qvs("export", without_samples, null)
    assert (done.returncode, done.stderr) == (1, "qvs export: %s: the recording has no samples, so %s would hold "
                                                 "none; --allow-empty writes it anyway\n" % (
                                                     os.fsdecode(without_samples), null))
    os.remove(null)
    for args, keywords in [((without_samples, out), dict(channel=[0, 1], duration=0)),
                           ((listed, out, "--channels", "5"), dict(channel=[5], duration=0))]:
        assert run_qvs("export", *(args + ("--allow-empty",))).returncode == 0
        export.export_csv(args[0], os.fsencode(str(tmp_path / "module.csv")), **keywords)
        assert read_bytes(out) == read_bytes(str(tmp_path / "module.csv"))
    if importlib.util.find_spec("numpy") is not None:
        import numpy

        npz = out[:-3] + "npz"
        for args in [(listed, npz, "--channels", "5"), (without_samples, npz)]:
            assert run_qvs("export", *(args + ("--allow-empty",))).returncode == 0
            with numpy.load(npz) as archive:
                assert len(archive[archive.files[0]]) == 0
        done = run_qvs("export", listed, npz, "--channels", "5")
        assert (done.returncode, done.stderr) == (1, "qvs export: %s: no samples in channel 5, so %s would hold none "
                                                     "(samples are in channels 0, 1); --allow-empty writes it anyway\n"
                                                  % (os.fsdecode(listed), npz))


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_with_the_installed_export(sine, tmp_path, monkeypatch):
    # The bar is drawn from the export's progress reports, and the file is
    # the module's.
    terminal = Terminal()
    monkeypatch.setattr("sys.stderr", terminal)
    out, theirs = str(tmp_path / "out.txt"), str(tmp_path / "module.txt")
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 0
    export.export_txt(sine, os.fsencode(theirs))
    assert read_bytes(out) == read_bytes(theirs)
    bar = terminal.getvalue()
    assert bar == "" or ("100%" in bar and bar.endswith("\n"))


@pytest.mark.parametrize("columns", [80, 40, 20, 12, 5])
def test_progress_bar_fits_the_terminal(columns):
    bar = qvs.cli.ProgressBar(Terminal(), "exporting")
    # Whatever the module reports: CSV totals count the rows' part too, and
    # no report may take the bar past its end.
    for done, total in [(0, 0), (0, 2000), (500, 2000), (1999, 2000), (3000, 2000), (10, 0)]:
        text = bar.text(done, total, columns)
        assert len(text) < columns, (columns, text)
    assert bar.text(500, 2000, 80) == "exporting [############" + "." * 38 + "]  25%"
    assert bar.text(3000, 2000, 40) == "exporting [" + "#" * 22 + "] 100%"


def test_progress_line_never_wraps_at_40_columns(sine, tmp_path, monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr("sys.stderr", terminal)
    monkeypatch.setenv("COLUMNS", "40")
    reports = [(0, 100), (30, 100), (70, 200), (200, 200)]
    real = export.export_csv

    def reporting(meta, out, *options, progress=None, **keywords):
        for done, total in reports:
            progress(done, total)
        real(meta, out, *options, **keywords)

    monkeypatch.setattr(export, "export_csv", reporting)
    assert qvs.cli.main(["export", os.fsdecode(sine), str(tmp_path / "out.csv")]) == 0
    lines = re.split("[\r\n]", terminal.getvalue())
    assert [line.rstrip() for line in lines if line.strip()] == [
        "exporting [" + "#" * i + "." * (22 - i) + "] %3d%%" % p for i, p in ((0, 0), (6, 30), (7, 35), (22, 100))]
    assert max(len(line) for line in lines) < 40 and terminal.getvalue().endswith("\n")


# Runs the command with the named modules made unimportable.
WITHOUT = "import sys\nfor m in {!r}: sys.modules[m] = None\nfrom qvs.cli import main\nsys.exit(main())"


@pytest.mark.parametrize("blocked, package", [(["numpy"], "python3-numpy"),
                                              (["matplotlib"], "python3-matplotlib")])
def test_commands_without_numpy_or_matplotlib(sine, tmp_path, blocked, package):
    if blocked == ["matplotlib"]:
        pytest.importorskip("numpy", reason="without numpy the plot command names numpy first")
    code = WITHOUT.format(blocked)
    done = run_qvs("plot", sine, "-o", str(tmp_path / "p.png"), code=code)
    assert done.returncode == 1
    assert "install the Debian package %s" % package in done.stderr and "Traceback" not in done.stderr
    assert not os.path.exists(str(tmp_path / "p.png"))
    # info and export need neither.
    assert run_qvs("info", sine, code=code).returncode == 0
    assert run_qvs("export", sine, str(tmp_path / "o.txt"), code=code).returncode == 0


def test_version_is_the_projects(sine):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "meson.build")) as f:
        version = re.search(r"^project\([^)]*?version: '([^']+)'", f.read(), re.M).group(1)
    done = run_qvs("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, "qvs %s\n" % version, "")
    assert qvs.__version__ == version


def test_to_numpy_without_numpy_names_the_package(sine):
    code = WITHOUT.format(["numpy"]) .replace("from qvs.cli import main\nsys.exit(main())",
                                             "import qvs\ntry:\n    qvs.open(sys.argv[1]).to_numpy()\n"
                                             "except ImportError as e:\n    print(e)")
    done = run_qvs(sine, code=code)
    assert "python3-numpy" in done.stdout
