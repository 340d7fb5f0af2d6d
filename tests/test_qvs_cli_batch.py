"""qvs info, check and export over folders, through their processes: the
recordings found by their meta files' header, the outputs' names (clashes
told apart or refused before any work), one worker or two writing the same
bytes as single exports, a failing recording named while the rest go on,
and the exit status with the count of failures."""
import os
import shutil

import pytest

from export_fixtures import Parameter, block, read_bytes, write_recording
from qvs import batch
from qvs_fixtures import run_qvs


def _recording(directory, meta_name="recording.qvrm", seed=0, cut=0):
    """Two data files of 2 channels at 100 samples/s; ``cut`` bytes taken
    off the end of the last one (damage: a block cut short)."""
    files = [[block(f * 500.0 + b * 100.0, 200, [(c, (seed * 7 + b * 10 + i) % 300 - 150)
                                                for i in range(10) for c in range(2)])
              for b in range(5)] for f in range(2)]
    meta = write_recording(str(directory), meta_name=meta_name, files=files, device_name="EX-2",
                           parameters=[Parameter("CHANNEL", "L", "B", [0, 1])], channels=[0, 1])
    if cut:
        last = os.path.join(str(directory), "data001.qvrf")
        with open(last, "r+b") as f:
            f.truncate(os.path.getsize(last) - cut)
    return os.fsdecode(meta)


@pytest.fixture
def tree(tmp_path):
    """src/ holding five recordings, two of one folder name (a/day1,
    b/day1), one whose meta file has an unusual name, one with a damaged
    data file, and files that are no recordings: a text file, an empty
    file, a file named as a meta file that is none."""
    src = tmp_path / "src"
    recordings = {
        "a_day1_recording": _recording(src / "a" / "day1", seed=1),
        "b_day1_recording": _recording(src / "b" / "day1", seed=2),
        "day2_recording": _recording(src / "a" / "day2", seed=3),
        "field_session": _recording(src / "field", meta_name="session.bin", seed=4),
        "broken_recording": _recording(src / "broken", seed=5, cut=7),
    }
    (src / "field" / "notes.txt").write_text("electrode 3 loose\n")
    (src / "field" / "empty").write_bytes(b"")
    (src / "a" / "fake.qvrm").write_bytes(b"not a meta file at all")
    return src, recordings


def test_recordings_are_found_by_their_header(tree):
    src, recordings = tree
    found = batch.find_recordings([str(src), recordings["day2_recording"]])
    assert sorted(found) == sorted(recordings.values())  # the file given again is listed once
    # A file given by itself is taken as a meta file, so that its reading says what it is.
    assert batch.find_recordings([str(src / "a" / "fake.qvrm")]) == [str(src / "a" / "fake.qvrm")]


@pytest.mark.parametrize("fmt", ["edf", "csv"])
def test_export_folder_jobs_1_and_2_write_what_single_exports_write(tree, tmp_path, fmt):
    src, recordings = tree
    outputs = {}
    for jobs in ("1", "2"):
        out = tmp_path / ("out" + jobs)
        done = run_qvs("export", src, "--to", fmt, "--out", out, "--jobs", jobs)
        assert done.returncode == 1, done.stderr
        lines = done.stderr.splitlines()
        failure = [line for line in lines if "broken" in line]
        assert len(failure) == 1 and failure[0].startswith("qvs export: %s: " % os.path.join(
            str(src), "broken", "data001.qvrf")), done.stderr
        assert lines[-1] == "qvs export: 1 of 5 recordings failed (each named above); the other 4 are in %s" % out
        assert sorted(os.listdir(str(out))) == sorted(name + "." + fmt for name in recordings
                                                      if name != "broken_recording")
        outputs[jobs] = {name: read_bytes(str(out / name)) for name in os.listdir(str(out))}
    assert outputs["1"] == outputs["2"]
    single = tmp_path / ("single." + fmt)
    assert run_qvs("export", recordings["a_day1_recording"], single).returncode == 0
    assert outputs["2"]["a_day1_recording." + fmt] == read_bytes(str(single))


def test_export_of_clean_recordings_and_options_for_each(tree, tmp_path):
    src, recordings = tree
    shutil.rmtree(str(src / "broken"))
    out = tmp_path / "out"
    # --to is both the window's end and the format.
    done = run_qvs("export", src / "a", recordings["field_session"], "--to", "0.3", "--to", "txt", "--out", out)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(str(out))) == ["day1_recording.txt", "day2_recording.txt", "field_session.txt"]
    single = tmp_path / "single.txt"
    assert run_qvs("export", recordings["day2_recording"], single, "--to", "0.3").returncode == 0
    assert read_bytes(str(out / "day2_recording.txt")) == read_bytes(str(single))


def test_names_that_cannot_be_told_apart_are_refused_before_any_work(tmp_path):
    src = tmp_path / "src"
    first = _recording(src / "x_y", meta_name="rec.qvrm")
    second = _recording(src / "x", meta_name="y_rec.qvrm", seed=1)
    out = tmp_path / "out"
    done = run_qvs("export", src, "--to", "csv", "--out", out)
    assert done.returncode == 1
    assert done.stderr.startswith("qvs export: %s: its export and that of %s would have one name" % (second, first)) \
        or done.stderr.startswith("qvs export: %s: its export and that of %s would have one name" % (first, second))
    assert not out.exists()


@pytest.mark.parametrize("args, words", [
    (["--out", "OUT"], "--out DIR needs --to FORMAT"),
    (["--to", "edf"], "--to edf is the format of an export into a folder"),
    (["--jobs", "2"], "--jobs is for an export into a folder"),
    (["--to", "csv", "--out", "OUT", "--names", "a,b"], "--names is for EDF and BDF exports only"),
    (["--to", "edf", "--out", "OUT", "--jobs", "0"], "a whole number from 1 to 1024"),
    (["--to", "pdf", "--out", "OUT"], "or a format: edf, bdf, csv, txt, npz"),
])
def test_usage_errors(tree, tmp_path, args, words):
    src, _ = tree
    done = run_qvs("export", src, *[str(tmp_path / a) if a == "OUT" else a for a in args])
    assert done.returncode == 2 and words in done.stderr, done.stderr
    assert not (tmp_path / "OUT").exists()


def test_a_folder_without_recordings(tmp_path):
    (tmp_path / "notes.txt").write_text("nothing here\n")
    for command in (["info"], ["check"], ["export", "--to", "edf", "--out", str(tmp_path / "out")]):
        done = run_qvs(command[0], tmp_path, *command[1:])
        assert done.returncode == 1 and "no recording found" in done.stderr, done.stderr


def test_check_and_info_of_a_folder(tree):
    src, recordings = tree
    bad_meta = src / "cut" / "recording.qvrm"
    bad_meta.parent.mkdir()
    bad_meta.write_bytes(read_bytes(recordings["day2_recording"])[:20])  # begins as a meta file, cut short
    done = run_qvs("check", src)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert len(lines) == 7
    assert lines[-1] == ("total       6 recordings: 4 clean, 1 damaged, 1 unreadable; qvs check REC lists a "
                         "recording's damaged places")
    assert "damaged     %s: 1 place in 1 of 2 data files" % recordings["broken_recording"] in lines
    assert "clean       %s: 2 data files" % recordings["field_session"] in lines
    assert [line for line in lines if line.startswith("unreadable  %s: " % bad_meta)]

    done = run_qvs("info", src)
    assert done.returncode == 1
    assert done.stderr == "qvs info: %s: cut short: it ends before its last field\n" % bad_meta
    shown = [line.split(None, 1)[1] for line in done.stdout.splitlines() if line.startswith("recording   ")]
    assert sorted(shown) == sorted(recordings.values())

    shutil.rmtree(str(bad_meta.parent))
    shutil.rmtree(str(src / "broken"))
    done = run_qvs("check", src)
    assert done.returncode == 0 and done.stdout.endswith("total       4 recordings: 4 clean, 0 damaged, "
                                                         "0 unreadable\n")


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_one_progress_bar_over_the_batch_on_a_terminal(tree, tmp_path, jobs):
    import pty
    import subprocess
    import sys

    src, recordings = tree
    master, slave = pty.openpty()
    env = dict(os.environ, COLUMNS="60")
    with subprocess.Popen([sys.executable, "-m", "qvs", "export", str(src), "--to", "csv", "--out",
                           str(tmp_path / "out"), "--jobs", jobs], stderr=slave, env=env) as process:
        os.close(slave)
        shown = b""
        while True:
            try:
                piece = os.read(master, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not piece:
                break
            shown += piece
    os.close(master)
    assert process.returncode == 1
    text = shown.decode()
    lines = [line.rsplit("\r", 1)[-1].strip() for line in text.replace("\r\n", "\n").split("\n")]
    # The failure's line stands alone (the bar taken off its line for it), the bar ends at 100%, then the count.
    assert any(line.startswith("qvs export: %s" % os.path.join(str(src), "broken")) for line in lines), text
    assert lines[-3] == "exporting 5 recordings [" + "#" * 29 + "] 100%", text
    assert lines[-2].startswith("qvs export: 1 of 5 recordings failed"), text
    assert all(len(piece) < 60 for piece in text.replace("\n", "\r").split("\r") if piece.startswith("exporting"))


KILLER = '''
import os, signal
from qvs.cli import batch

real = batch.export_one


def export_one(args, index, recording, output, queue=None):
    """Kills its own process at the recording named 'victim', after it has begun its output."""
    if "victim" in recording:
        open(os.path.join(os.path.dirname(output), "." + os.path.basename(output) + ".0000.part"), "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return real(args, index, recording, output, queue)
'''


def test_an_export_whose_process_is_killed_fails_alone(tree, tmp_path):
    # The pool of the killed worker is replaced and the exports that ran in
    # it run again, each alone; the killed one's partial output is removed.
    src, recordings = tree
    shutil.rmtree(str(src / "broken"))
    _recording(src / "victim", seed=6)
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "batch_killer.py").write_text(KILLER)
    code = ("import sys\nimport batch_killer\nfrom qvs.cli import batch, main\n"
            "batch.export_one = batch_killer.export_one\nsys.exit(main())")
    out = tmp_path / "out"
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path / "lib"), os.environ.get("PYTHONPATH", "")])}
    done = run_qvs("export", src, "--to", "txt", "--out", out, "--jobs", "2", code=code, env_extra=env)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    victim = os.path.join(str(src), "victim", "recording.qvrm")
    assert "qvs export: %s: the process that exported it ended abruptly (killed, or out of memory); nothing was " \
        "written to %s" % (victim, out / "victim_recording.txt") in lines
    assert lines[-1] == "qvs export: 1 of 5 recordings failed (each named above); the other 4 are in %s" % out
    assert sorted(os.listdir(str(out))) == sorted(name + ".txt" for name in recordings if name != "broken_recording")
