"""The qvs command line through its process: exports byte-identical to the
export module's with the same options, info against what the writer wrote,
errors as messages with their exit status, Ctrl-C, and the commands that
need numpy or matplotlib where they are missing."""
import io
import math
import os

import pytest

import export
import qvs.cli
from export_fixtures import Parameter, block, read_bytes, write_recording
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


EXPORTS = [
    # (qvs export options, export function keywords); CSV without --channels
    # takes the recording's channels.
    ("csv", [], dict(channel=[0, 1, 2])),
    ("csv", ["--channels", "2,0", "--header", "--shift-channel"], dict(channel=[2, 0], include_header=True,
                                                                        shift_channel=True)),
    ("csv", ["--channels", "1", "--resample", "30", "--method", "mean"], dict(channel=[1], resample_rate=30,
                                                                             resample_method=2)),
    ("csv", ["--resample", "7"], dict(channel=[0, 1, 2], resample_rate=7)),
    ("csv", ["--duration", "0", "--method", "first", "--resample", "50"],
     dict(channel=[0, 1, 2], duration=0, resample_rate=50, resample_method=1)),
    ("txt", [], {}),
    ("txt", ["--shift-channel", "--resample", "20", "--method", "mean"],
     dict(shift_channel=True, resample_rate=20, resample_method=2)),
    ("txt", ["--resample", "3", "--method", "first"], dict(resample_rate=3, resample_method=1)),
]


@pytest.mark.parametrize("kind, args, keywords", EXPORTS)
def test_export_is_byte_identical_to_the_module(sine, tmp_path, kind, args, keywords):
    ours, theirs = str(tmp_path / ("qvs." + kind)), str(tmp_path / ("module." + kind))
    done = run_qvs("export", sine, ours, *args)
    assert (done.returncode, done.stderr) == (0, "")
    (export.export_csv if kind == "csv" else export.export_txt)(sine, os.fsencode(theirs), **keywords)
    assert read_bytes(ours) == read_bytes(theirs)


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
    for line in lines[lines.index("  channel    samples     absent    first [s]     last [s]  unit") + 1:]:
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


@pytest.mark.parametrize("args, status, message", [
    (["info", "{dir}/none.qvrm"], 1, "qvs info: FileNotFoundError: {dir}/none.qvrm\n"),
    (["export", "{rec}", "{dir}/out.txt", "--channels", "1"], 2, "--channels is for CSV exports only"),
    (["export", "{rec}", "{dir}/out.txt", "--header"], 2, "--header is for CSV exports only"),
    (["export", "{rec}", "{dir}/out.dat"], 2, "must end in .csv or .txt"),
    (["export", "{rec}", "{dir}/out.txt", "--method", "mean"], 1, "qvs export: ValueError: zero sample rate\n"),
    (["export", "{rec}", "{dir}/no/out.csv"], 1,
     "qvs export: ExportFileError: [Errno 2] No such file or directory: '{dir}/no/out.csv'\n"),
    (["export", "{rec}", "{dir}/out.csv", "--channels", "1,x"], 2, "channels are numbers"),
    (["export", "{rec}", "{dir}/out.csv", "--duration", "-1"], 2, "a whole number from 0 up"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--size", "12"], 2, "size is WIDTHxHEIGHT"),
    (["plot", "{rec}", "-o", "{dir}/p.png", "--start", "2", "--stop", "1"], 2, "--stop must be later"),
])
def test_errors_are_messages_with_an_exit_status(sine, tmp_path, args, status, message):
    fill = dict(dir=str(tmp_path), rec=os.fsdecode(sine))
    done = run_qvs(*[a.format(**fill) for a in args])
    assert done.returncode == status
    assert message.format(**fill) in done.stderr and "Traceback" not in done.stderr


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
    named = "" if fifo == "meta" else path + ": "
    assert (done.returncode, done.stderr) == (1, "qvs info: %sOSError: not a regular file : %s\n" % (named, path))


def test_a_broken_data_file_is_named(sine, tmp_path):
    directory = str(tmp_path / "rec")
    meta = write_mixed(directory)
    path = os.path.join(directory, "part1.qvrf")
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)
    done = run_qvs("info", meta)
    assert (done.returncode, done.stderr) == (1, "qvs info: %s: EOFError: EOF\n" % path)


def test_ctrl_c_stops_with_status_130(sine, tmp_path, monkeypatch, capsys):
    def interrupted(*args, **keywords):
        raise KeyboardInterrupt

    monkeypatch.setattr(export, "export_txt", interrupted)
    out = str(tmp_path / "out.txt")
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 130
    assert capsys.readouterr().err == "\nqvs: interrupted; %s may be left incomplete\n" % out


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_with_the_installed_export(sine, tmp_path, monkeypatch):
    # The bar is drawn when the export module takes a progress callable, and
    # the export runs without one when it does not; either way the file is
    # the module's.
    terminal = Terminal()
    monkeypatch.setattr("sys.stderr", terminal)
    out, theirs = str(tmp_path / "out.txt"), str(tmp_path / "module.txt")
    assert qvs.cli.main(["export", os.fsdecode(sine), out]) == 0
    export.export_txt(sine, os.fsencode(theirs))
    assert read_bytes(out) == read_bytes(theirs)
    bar = terminal.getvalue()
    assert bar == "" or ("100%" in bar and bar.endswith("\n"))


def test_progress_falls_back_only_for_a_refused_keyword():
    calls = []

    def old_export(*args, **keywords):
        calls.append(sorted(keywords))
        if "progress" in keywords:
            raise TypeError("function takes at most 5 arguments (6 given)")

    def failing_export(*args, **keywords):
        calls.append(sorted(keywords))
        raise TypeError("meta must be bytes")

    def failing_later(*args, progress):
        progress(1, 2)
        raise TypeError("from the export")

    def new_export(*args, **keywords):
        keywords["progress"](5, 10)
        calls.append(sorted(keywords))

    qvs.cli._run_export(old_export, print, b"m", b"o", shift_channel=True)
    assert calls == [["progress", "shift_channel"], ["shift_channel"]]
    calls.clear()
    with pytest.raises(TypeError, match="bytes"):
        qvs.cli._run_export(failing_export, print, b"m", b"o")
    assert calls == [["progress"], []]
    with pytest.raises(TypeError, match="from the export"):
        qvs.cli._run_export(failing_later, lambda done, total: None, b"m", b"o")
    seen = []
    calls.clear()
    qvs.cli._run_export(new_export, lambda done, total: seen.append((done, total)), b"m", b"o")
    assert (calls, seen) == ([["progress"]], [(5, 10)])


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


def test_to_numpy_without_numpy_names_the_package(sine):
    code = WITHOUT.format(["numpy"]) .replace("from qvs.cli import main\nsys.exit(main())",
                                             "import qvs\ntry:\n    qvs.open(sys.argv[1]).to_numpy()\n"
                                             "except ImportError as e:\n    print(e)")
    done = run_qvs(sine, code=code)
    assert "python3-numpy" in done.stdout
