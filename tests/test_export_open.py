"""Files of an export that are not plain files: a FIFO or a directory where a
meta or data file should be, a FIFO or a device as export path.  Opening
them never waits.  A call that could wait forever runs in a child process,
so that a hang fails the test (by the child's timeout) instead of stopping
the run."""
import errno
import json
import os
import re
import subprocess
import sys

import pytest

import export
from export_fixtures import EXPORTS, block, data_file_bytes, make, meta_bytes, read, read_bytes

BLOCKS = [block(10.0 * (i + 1), 1000, [(0, i), (1, -i)]) for i in range(4)]

CHILD = r"""
import json, sys, export
kind, meta, out = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
try:
    if kind == "txt":
        export.export_txt(meta, out)
    else:
        export.export_csv(meta, out, channel=[0, 1], include_header=True)
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, getattr(e, "errno", None), str(e)]))
"""

# Far beyond the time a child needs even under emulation: only a call that
# waits for the other end of a FIFO comes near it.
HANG = 120


def export_in_child(kind, meta, out):
    """Runs one export in a child: None, or (type name, errno, message)."""
    result = subprocess.run([sys.executable, "-c", CHILD, kind, os.fsdecode(meta), os.fsdecode(out)],
                            stdout=subprocess.PIPE, universal_newlines=True, timeout=HANG, check=True)
    return json.loads(result.stdout)


def recording(tmp_path, data_file=None):
    """m.bin listing d1.bin; ``data_file`` makes d1.bin (default: a good one)."""
    (tmp_path / "m.bin").write_bytes(meta_bytes(files=["d1.bin"]))
    if data_file is None:
        (tmp_path / "d1.bin").write_bytes(data_file_bytes(BLOCKS))
    else:
        data_file(str(tmp_path / "d1.bin"))
    return tmp_path / "m.bin"


@pytest.mark.parametrize("kind", ["txt", "csv"])
def test_fifo_as_meta_or_data_file_is_refused_at_once(tmp_path, kind):
    # Nobody ever opens the FIFOs' other ends: an open that waited for a
    # writer would never return.
    os.mkfifo(str(tmp_path / "fifo.bin"))
    out = tmp_path / "o"
    assert export_in_child(kind, tmp_path / "fifo.bin", out) == \
        ["OSError", None, "not a regular file : %s" % (tmp_path / "fifo.bin")]
    assert not out.exists()

    meta = recording(tmp_path, data_file=os.mkfifo)
    assert export_in_child(kind, meta, out) == ["OSError", None, "not a regular file : %s" % (tmp_path / "d1.bin")]
    # The header was written before the data file was opened, and stays.
    assert read(out).startswith("# device_name amp" if kind == "txt" else "#device,amp")


@pytest.mark.parametrize("kind", ["txt", "csv"])
def test_fifo_without_reader_as_export_path_fails_at_once(tmp_path, kind):
    meta = recording(tmp_path)
    fifo = tmp_path / "out.fifo"
    os.mkfifo(str(fifo))
    name, code, message = export_in_child(kind, meta, fifo)
    assert (name, code) == ("OSError", errno.ENXIO)
    assert message == "[Errno %d] %s: %r" % (errno.ENXIO, os.strerror(errno.ENXIO), str(fifo))


@pytest.mark.parametrize("run", EXPORTS)
def test_directory_as_data_file_is_refused(tmp_path, run):
    meta = recording(tmp_path, data_file=os.mkdir)
    with pytest.raises(OSError, match="^not a regular file : %s$" % re.escape(str(tmp_path / "d1.bin"))):
        run(bytes(meta), bytes(tmp_path / "o"))


@pytest.mark.parametrize("run", EXPORTS)
def test_device_as_export_path(tmp_path, run):
    meta = recording(tmp_path)
    assert run(bytes(meta), os.devnull.encode()) is None


def test_fifo_with_reader_as_export_path_gets_the_whole_export(tmp_path):
    # More than a pipe holds, so that the writes must wait for the reader
    # (a stream left non-blocking would fail them).
    plan = [(1.0 + b, 1000, [(c, b * 1000 + i) for i in range(250) for c in range(4)]) for b in range(20)]
    meta = make(tmp_path, plan)
    export.export_txt(meta, bytes(tmp_path / "plain.txt"))
    assert len(read_bytes(tmp_path / "plain.txt")) > 4 * 65536
    fifo = str(tmp_path / "out.fifo")
    os.mkfifo(fifo)
    # The test holds a writer until the export is done, so that the reader
    # does not see the end of the FIFO before the export opens it.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(fifo, os.O_WRONLY)
    os.set_blocking(reader, True)
    with open(str(tmp_path / "through.txt"), "wb") as sink:
        cat = subprocess.Popen(["cat"], stdin=reader, stdout=sink)
    os.close(reader)
    try:
        export.export_txt(meta, fifo.encode())
    finally:
        os.close(writer)
        assert cat.wait(timeout=HANG) == 0
    assert read_bytes(tmp_path / "through.txt") == read_bytes(tmp_path / "plain.txt")


@pytest.mark.parametrize("blocks", [1, 40], ids=["written-at-close", "written-during-export"])
@pytest.mark.parametrize("run", EXPORTS)
def test_full_device_as_export_path_is_a_write_error(tmp_path, run, blocks):
    # /dev/full takes the open and fails every write with ENOSPC, as a full
    # card does.  One block of output reaches it only when the stream is
    # closed, 40 blocks (megabytes, several stream buffers) already while the
    # data files are decoded.
    plan = [(1.0 + 3000.0 * b, 1000, [(c, b * 1000 + i) for i in range(1000) for c in range(3)])
            for b in range(blocks)]
    meta = make(tmp_path, plan)
    with pytest.raises(OSError, match="^file error during writing export file$"):
        run(meta, b"/dev/full")
