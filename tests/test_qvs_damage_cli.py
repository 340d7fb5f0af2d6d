"""The command line over damaged recordings, run as a process: qvs check
lists every damaged place, export and plot with --skip-damaged take the good
blocks (the same as a recording written without the damaged ones), qvs
repair writes a clean copy byte for byte and never touches its input, and a
clean recording gives exactly what it gives without any of this."""
import errno
import os
import random
import re
import stat

import pytest

import qvs.cli
from qvs import damage

from export_fixtures import DAMAGE_BLOCKS, block_starts, data_file_bytes, read_bytes, write_data_files
from qvs_fixtures import run_qvs

BLOCKS = DAMAGE_BLOCKS
write, starts = write_data_files, block_starts


def snapshot(directory):
    return {name: read_bytes(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


def test_a_clean_recording(tmp_path):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(b) for b in BLOCKS])
    done = run_qvs("check", meta)
    assert done.returncode == 0 and done.stdout.endswith("result      clean: 2 data files\n")
    for kind in ("txt", "csv"):
        plain, skipping = str(tmp_path / ("plain." + kind)), str(tmp_path / ("skip." + kind))
        assert run_qvs("export", meta, plain).returncode == 0
        done = run_qvs("export", meta, skipping, "--skip-damaged")
        assert (done.returncode, done.stderr) == (0, "")
        assert read_bytes(plain) == read_bytes(skipping)
    assert run_qvs("repair", meta, str(tmp_path / "copy")).returncode == 0
    assert snapshot(str(tmp_path / "copy")) == snapshot(str(tmp_path / "rec"))


def _cut(at):
    return lambda data, s: data[:at(s)]


def _flip(at):
    def change(data, s):
        data = bytearray(data)
        data[at(s)] ^= 0xff
        return bytes(data)
    return change


def _zero(at, n):
    def change(data, s):
        data = bytearray(data)
        data[at(s):at(s) + n] = bytes(n)
        return bytes(data)
    return change


# (damage to data file 0, blocks of it left (a block and its samples kept:
# one that damage inside it cut), kind in the check, where the damaged place
# begins).
DAMAGES = [
    ("cut in a header", _cut(lambda s: s[7] + 5), list(range(7)), "cut", lambda s: s[7]),
    ("cut in samples", _cut(lambda s: s[7] + 50), list(range(7)), "cut", lambda s: s[7]),
    ("flipped format", _flip(lambda s: s[2]), [0, 1, 3, 4, 5, 6, 7], "no block", lambda s: s[2]),
    ("zeroed span", _zero(lambda s: s[4] + 2, 140), [0, 1, 2, 3, 6, 7], "no block", lambda s: s[4]),
    # From sample 10 of block 4 (its samples 3 bytes each from its byte 16 on).
    ("zeroed inside a block", _zero(lambda s: s[4] + 46, 40), [0, 1, 2, 3, (4, 10), 5, 6, 7],
     "a run of zero bytes inside a block", lambda s: s[4] + 46),
]


def _block(i, blocks=BLOCKS[0]):
    """Block ``i`` of ``blocks``, or of a pair (i, n) its first n samples
    (format 2, two-byte samples), as the copy writes a block damage cut."""
    if isinstance(i, int):
        return blocks[i]
    i, n = i
    return blocks[i][:12] + n.to_bytes(2, "little") + blocks[i][14:16] + blocks[i][16:16 + 3 * n]


@pytest.mark.parametrize("name, change, kept, kind, where", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_damaged_blocks(tmp_path, name, change, kept, kind, where):
    s = starts(BLOCKS[0])
    meta = write(str(tmp_path / "rec"), [change(data_file_bytes(BLOCKS[0]), s), data_file_bytes(BLOCKS[1])])
    good = write(str(tmp_path / "good"), [data_file_bytes([_block(i) for i in kept]), data_file_bytes(BLOCKS[1])])
    path = os.path.join(str(tmp_path / "rec"), "d0.qvrf")
    before = snapshot(str(tmp_path / "rec"))

    done = run_qvs("check", meta)
    assert done.returncode == 1
    places = [line for line in done.stdout.splitlines() if line.startswith("  " + os.path.dirname(path))]
    assert len(places) == 1 and places[0].startswith("  %s: at byte %d: " % (path, where(s))), done.stdout
    assert kind in places[0] and re.search(r"; \d+ bytes passed over; the last good sample before it at \d+\.\d{3} s$",
                                           places[0]), places[0]
    # qvs info lists it too.
    done = run_qvs("info", meta)
    assert done.returncode == 0 and places[0] in done.stdout.splitlines()

    # Exports and plots fail at the damage without --skip-damaged, naming it:
    # damage inside a well-formed block, which only the scan finds, in the
    # words of qvs check, before anything is written.
    done = run_qvs("export", meta, str(tmp_path / "o.txt"))
    assert done.returncode == 1 and path in done.stderr and "--skip-damaged" in done.stderr
    assert not os.path.exists(str(tmp_path / "o.txt"))
    if any(isinstance(i, tuple) for i in kept):
        assert done.stderr == "qvs export: %s: damaged at byte %d: %s; --skip-damaged reads past it; nothing was " \
            "written to %s\n" % (path, where(s), places[0].strip()[len("%s: at byte %d: " % (path, where(s))):], str(tmp_path / "o.txt"))
    for kind_ in ("txt", "csv"):
        ours = str(tmp_path / ("skip." + kind_))
        done = run_qvs("export", meta, ours, "--skip-damaged")
        assert done.returncode == 0
        assert done.stderr.splitlines() == ["qvs export: passed over: " + places[0].strip()]
        reference = str(tmp_path / ("good." + kind_))
        assert run_qvs("export", good, reference).returncode == 0
        assert read_bytes(ours) == read_bytes(reference)

    # The copy is the good blocks, byte for byte, and checks clean.
    out = str(tmp_path / "copy")
    done = run_qvs("repair", meta, out)
    assert done.returncode == 0, done.stderr
    assert "  " + places[0] in done.stdout.splitlines()  # under its file's line
    assert snapshot(out) == {"m.qvrm": read_bytes(meta), "d0.qvrf": read_bytes(os.path.join(str(tmp_path / "good"),
                                                                                                  "d0.qvrf")),
                             "d1.qvrf": data_file_bytes(BLOCKS[1])}
    assert run_qvs("check", os.path.join(out, "m.qvrm")).returncode == 0
    assert snapshot(str(tmp_path / "rec")) == before


@pytest.mark.parametrize("data, reason, words", [
    (b"", "the file is empty",
     "empty: the file has no bytes, not even a data file's header"),
    (b"QV", "shorter than a data file's header", r"shorter than a data file's header \(2 bytes\)"),
    (data_file_bytes([])[:20], "ends inside its header", "cut short: it ends inside its header"),
    (None, "not there", "missing: the meta file lists it, but there is no such file"),
    (bytes(random.Random(3).getrandbits(8) for _ in range(3000)), "not a data file",
     r"not a recording's data file \(it begins with '.*', not QVRF\)"),
], ids=["empty", "two bytes", "header cut", "missing", "random"])
def test_unreadable_data_files(tmp_path, data, reason, words):
    meta = write(str(tmp_path / "rec"), [data, data_file_bytes(BLOCKS[1])])
    done = run_qvs("check", meta)
    assert done.returncode == 1 and re.search(reason, done.stdout) and "the whole file passed over" in done.stdout
    # The command's words for the file (a pattern), and that --skip-damaged
    # reads past it.
    path = os.path.join(str(tmp_path / "rec"), "d0.qvrf")
    for out in ("o.txt", "o.edf"):
        done = run_qvs("export", meta, str(tmp_path / out))
        assert done.returncode == 1
        assert re.match(r"qvs export: %s: %s; --skip-damaged reads past it(; nothing was written to .*)?\n\Z" % (
            re.escape(path), words), done.stderr), done.stderr
        assert run_qvs("export", meta, str(tmp_path / out), "--skip-damaged").returncode == 0
    done = run_qvs("info", meta)
    assert done.returncode == 0 and "damaged     1 place" in done.stdout
    out = str(tmp_path / "copy")
    assert run_qvs("repair", meta, out).returncode == 0
    assert run_qvs("check", os.path.join(out, "m.qvrm")).returncode == 0
    assert read_bytes(os.path.join(out, "d1.qvrf")) == data_file_bytes(BLOCKS[1])


def test_plot_past_damage(tmp_path):
    pytest.importorskip("numpy", reason="qvs plot needs numpy (python3-numpy)")
    pytest.importorskip("matplotlib", reason="qvs plot needs matplotlib (python3-matplotlib)")
    meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0])[:-9], data_file_bytes(BLOCKS[1])])
    out = str(tmp_path / "p.png")
    assert run_qvs("plot", meta, "-o", out).returncode == 1 and not os.path.exists(out)
    done = run_qvs("plot", meta, "-o", out, "--skip-damaged")
    assert done.returncode == 0 and re.match(r"qvs plot: passed over: .*d0\.qvrf: at byte \d+: the file ends inside",
                                             done.stderr)
    assert read_bytes(out).startswith(b"\x89PNG")


def test_repair_never_writes_over_anything(tmp_path):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0])[:-9]])
    done = run_qvs("repair", meta, str(tmp_path / "rec"))
    assert done.returncode == 1 and "another folder" in done.stderr
    # OUT_DIR: not there yet or an empty folder, never a file or a folder
    # that holds anything.
    out = tmp_path / "copy"
    out.mkdir()
    (out / "d0.qvrf").write_bytes(b"mine")
    (tmp_path / "file").write_bytes(b"mine")
    for there, words in [(out, "a folder that holds files already"), (tmp_path / "file", "there already, and no folder")]:
        done = run_qvs("repair", meta, str(there))
        assert (done.returncode, done.stderr) == (1, "qvs repair: %s: %s: the copy goes into a new or an empty folder\n"
                                                  % (there, words))
    assert snapshot(str(out)) == {"d0.qvrf": b"mine"} and (tmp_path / "file").read_bytes() == b"mine"
    # An empty folder takes the copy and keeps its permissions; a link to one
    # stands for it; folders that are not there are made.
    empty, linked = tmp_path / "empty", tmp_path / "linked"
    empty.mkdir(0o750)
    linked.mkdir()
    os.symlink(str(linked), str(tmp_path / "link"))
    for folder in (empty, tmp_path / "link", tmp_path / "new" / "copy"):
        done = run_qvs("repair", meta, str(folder))
        assert done.returncode == 0, done.stderr
        assert sorted(os.listdir(str(folder))) == ["d0.qvrf", "m.qvrm"]
    assert stat.S_IMODE(os.stat(str(empty)).st_mode) == 0o750 and os.path.islink(str(tmp_path / "link"))
    assert sorted(os.listdir(str(tmp_path))) == ["copy", "empty", "file", "link", "linked", "new", "rec"]


def _no_space_after(room):
    """os.fdopen whose files take ``room`` bytes in all, then fail as a full
    disk does."""
    real = os.fdopen

    class Full:
        def __init__(self, f):
            self.f = f

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

        def write(self, data):
            n = min(len(data), room[0])
            if n == 0:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            room[0] -= n
            return self.f.write(data[:n])

    return lambda fd, *args, **keywords: Full(real(fd, *args, **keywords))


def test_a_repair_that_fails_leaves_nothing(tmp_path, monkeypatch, capsys):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(b) for b in BLOCKS])
    # A file size limit, in a process of its own: the write fails.
    out = str(tmp_path / "a" / "b" / "copy")
    code = ("import resource, sys\nresource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))\n"
            "from qvs.cli import main\nsys.exit(main())")
    done = run_qvs("repair", meta, out, code=code)
    assert (done.returncode, done.stderr) == (1, "qvs repair: %s: writing %s failed (0.0 MB written); nothing was "
                                                 "written to %s\n" % (out, out, out))
    # A full disk: the copy's file and the bytes the copy held are named.
    out = str(tmp_path / "copy")
    monkeypatch.setattr(os, "fdopen", _no_space_after([40]))
    with pytest.raises(OSError) as e:
        damage.repair(meta, out)
    assert (e.value.errno, e.value.kind, e.value.filename, e.value.written) == (
        errno.ENOSPC, "no-space", os.path.join(out, "m.qvrm"), 40)
    assert qvs.cli.main(["repair", os.fsdecode(meta), out]) == 1
    assert capsys.readouterr().err == ("qvs repair: %s: no space left on device while writing %s (0.0 MB written); "
                                       "nothing was written to %s\n" % (out, out, out))
    monkeypatch.undo()
    assert sorted(os.listdir(str(tmp_path))) == ["rec"]
    # Stopped by Ctrl-C: nothing is left either.
    def interrupted(*args, **keywords):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fdopen", interrupted)
    with pytest.raises(KeyboardInterrupt):
        damage.repair(meta, out)
    monkeypatch.undo()
    assert sorted(os.listdir(str(tmp_path))) == ["rec"]
