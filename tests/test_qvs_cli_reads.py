"""The bytes that qvs export and qvs plot read, from /proc/self/io (rchar),
around the command in a process of its own after its imports: each data
file once for the reading and once for the scan before it (a reading
without --skip-damaged refuses damage inside a block before it reads or
writes), so about twice the data files' size, whatever the machine.  What a
command reads besides the recording is its own: the CSV export's column
store read back for the rows (16 bytes per value), the .npz export's
arrays copied from their temporary files into the archive, and for a plot
what matplotlib reads while it draws, which is left out.  A plot reads the
data files once more: for the gaps at which it breaks its traces (the
sample grid's analysis), so about three times their size."""
import json
import os

import pytest

from export_fixtures import block, retimed, write_recording
from qvs_fixtures import run_qvs

IO = "/proc/self/io"
pytestmark = pytest.mark.skipif(not os.path.exists(IO), reason="no I/O accounting (%s) here" % IO)

# Imports everything first, then reads rchar around the command (for a
# plot, without what the drawing reads), or around the Recording's own
# method named in sys.argv[1] with the keywords of sys.argv[2].
MEASURE = r"""
import json, os, sys
import export, qvs, qvs.cli, qvs.damage, qvs.edf
try:
    import numpy, numpy.lib.format, zipfile, qvs.arrays, qvs.npz, qvs.plot
    import matplotlib.backends.backend_agg, matplotlib.figure
except ImportError:
    pass

def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

drawing = 0
if sys.argv[1] == "plot":
    # One reader, whatever the machine's cores: parts read side by side
    # each read a step of the blocks beyond their end (about 1 MB, a large
    # share of this small recording) to know their last window complete.
    qvs.plot.READERS = 1
    draw = qvs.plot.plot_recording
    def measured(*args, **keywords):
        global drawing
        before = rchar()
        draw(*args, **keywords)
        drawing += rchar() - before
    qvs.plot.plot_recording = measured
if sys.argv[1].startswith("Recording."):
    rec = qvs.open(sys.argv[3])
    method = getattr(rec, sys.argv[1].split(".")[1])
    before = rchar()
    method(sys.argv[4], **json.loads(sys.argv[2]))
    status = 0
else:
    before = rchar()
    status = qvs.cli.main(sys.argv[1:])
print(json.dumps([status, rchar() - before - drawing]))
"""

CHANNELS = 4
SAMPLES = 100  # per channel and block
BLOCKS = 1000  # per data file


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two data files of 4 channels at 1000 samples/s in 100 ms blocks,
    about 2.4 MB in all; the meta file lists channels 0 to 2, not 3."""
    one = block(0.0, CHANNELS * SAMPLES * 10, [(c, (i * 37 + c) % 2000 - 1000) for i in range(SAMPLES)
                                                for c in range(CHANNELS)])
    files = [[retimed(one, (f * BLOCKS + b) * 100.0 + 1.0) for b in range(BLOCKS)] for f in range(2)]
    meta = write_recording(str(tmp_path_factory.mktemp("reads")), files=files, channels=[0, 1, 2])
    folder = os.path.dirname(os.fsdecode(meta))
    size = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder) if name.endswith(".qvrf"))
    return os.fsdecode(meta), size


def read(*args):
    done = run_qvs(*args, code=MEASURE)
    assert done.returncode == 0, done.stderr
    status, bytes_read = json.loads(done.stdout.splitlines()[-1])
    assert (status, done.stderr) == (0, "")
    return bytes_read


VALUES = 2 * BLOCKS * SAMPLES  # of each channel


@pytest.mark.parametrize("suffix, options, own", [
    (".txt", [], 0),
    (".txt", ["--resample", "100"], 0),
    (".csv", [], 16 * 3 * VALUES),
    # Channel 3 is not listed: that it has samples comes from the export.
    (".csv", ["--channels", "3,0"], 16 * 2 * VALUES),
])
def test_text_exports_read_the_recording_once(recording, tmp_path, suffix, options, own):
    meta, size = recording
    assert read("export", meta, str(tmp_path / ("out" + suffix)), *options) <= 2.1 * size + own


@pytest.mark.parametrize("options", [[], ["--channels", "3"], ["--channels", "0,3", "--start", "10", "--stop", "20"]])
def test_plot_reads_the_recording_for_the_samples_and_the_gaps(recording, tmp_path, options):
    # Once for the samples, once for the sample grid's analysis (the gaps).
    pytest.importorskip("numpy", reason="qvs plot needs numpy (python3-numpy)")
    pytest.importorskip("matplotlib", reason="qvs plot needs matplotlib (python3-matplotlib)")
    meta, size = recording
    assert read("plot", meta, "-o", str(tmp_path / "p.png"), "--size", "300x200", *options) <= 3.1 * size


@pytest.mark.parametrize("suffix, method, keywords", [
    (".npz", "to_npz", dict(channels=[0, 3])),
    (".edf", "export_edf", dict(channels=[0, 3])),
])
def test_other_exports_read_only_what_their_writer_reads(recording, tmp_path, suffix, method, keywords):
    # The .npz and EDF writers' own reading, whatever it is, and no summary
    # of the command's for the channel the meta file does not list.
    if suffix == ".npz":
        pytest.importorskip("numpy", reason="the .npz export needs numpy (python3-numpy)")
    meta, size = recording
    out = str(tmp_path / ("out" + suffix))
    command = read("export", meta, out, "--channels", ",".join(str(c) for c in keywords["channels"]))
    writer = read("Recording." + method, json.dumps(keywords), meta, out)
    assert command <= writer + 0.1 * size


CHUNKS = r"""
import json, sys
import numpy, qvs, qvs.arrays

def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

rec = qvs.open(sys.argv[1])
before = rchar()
windows = sum(1 for _ in rec.iter_chunks(seconds=float(sys.argv[2])))
print(json.dumps([windows, rchar() - before]))
"""


@pytest.mark.parametrize("seconds", [1.0, 60.0])
def test_chunks_read_each_data_file_once(recording, seconds):
    # The windows behind the .npz export: the blocks that the reader looks
    # at to find a step's end are the ones it decodes.
    pytest.importorskip("numpy", reason="iter_chunks needs numpy (python3-numpy)")
    meta, size = recording
    done = run_qvs(meta, str(seconds), code=CHUNKS)
    assert done.returncode == 0, done.stderr
    windows, bytes_read = json.loads(done.stdout.splitlines()[-1])
    assert windows >= 1
    assert bytes_read <= 2.1 * size


WINDOW = r"""
import json, sys
import numpy, pandas, qvs, qvs.dask

def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

meta, k, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
before = rchar()
frame = qvs.dask.read_window((meta, k), seconds, None, 0, "mean", [meta])
used = rchar() - before
window = qvs.open(meta).to_numpy(start_ms=k * seconds * 1000.0, stop_ms=(k + 1) * seconds * 1000.0)
same = sorted(set(frame.channel)) == sorted(c for c, a in window.items() if len(a[0])) and all(
    numpy.array_equal(frame[frame.channel == c].time.to_numpy(), t / 1000.0)
    and numpy.array_equal(frame[frame.channel == c].value.to_numpy(), v, equal_nan=True)
    for c, (t, v) in window.items())
print(json.dumps([used, same, len(frame)]))
"""


def test_a_window_far_in_reads_its_blocks_not_the_recording(tmp_path):
    # One data file of 2000 s (two channels at 1000/s, blocks of 0.5 s,
    # about 12 MB): the window at 1900 s passes over the blocks before it by
    # their headers and decodes a step of blocks from its start on.
    pytest.importorskip("numpy", reason="qvs.dask needs numpy (python3-numpy)")
    pytest.importorskip("pandas", reason="qvs.dask needs pandas (python3-pandas)")
    one = block(0.0, 2000, [(c, (i * 37 + c) % 2000 - 1000) for i in range(500) for c in range(2)])
    meta = write_recording(str(tmp_path), files=[[retimed(one, b * 500.0 + 3.0) for b in range(4000)]],
                           channels=[0, 1])
    size = sum(os.path.getsize(str(p)) for p in tmp_path.iterdir() if p.suffix == ".qvrf")
    done = run_qvs(os.fsdecode(meta), "190", "10", code=WINDOW)
    assert done.returncode == 0, done.stderr
    used, same, rows = json.loads(done.stdout.splitlines()[-1])
    assert same and rows == 2 * 10000
    assert used < size / 8, (used, size)
