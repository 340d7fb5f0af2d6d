"""qvs plot: the picture's size, ink in every channel's band read back from
the PNG, the formats by the output's suffix, plots that would show nothing,
and the min/max envelope per pixel column."""
import json
import math
import os

import pytest

from export_fixtures import block, write_recording
from qvs_fixtures import run_qvs

np = pytest.importorskip("numpy", reason="qvs plot needs numpy (python3-numpy), which this interpreter has not")
image = pytest.importorskip("matplotlib.image",
                            reason="qvs plot needs matplotlib (python3-matplotlib), which this interpreter has not")
from qvs import plot  # noqa: E402  (needs both)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """20 s of channels 0, 1 and 4 in 100 ms blocks: a sine, a square wave
    with absent values in every other block, a slow ramp; channel 4 only in
    the first 10 s."""
    blocks = []
    for b in range(200):
        t0 = b * 100.0
        samples = []
        for i in range(25):
            t = t0 + i * 4.0
            samples += [(0, int(500 * math.sin(t / 150.0))), (1, None if b % 2 else (300 if i < 12 else -300))]
            if b < 100:
                samples.append((4, int(t)))
        blocks.append(block(t0, len(samples) * 10, samples))
    return write_recording(str(tmp_path_factory.mktemp("plot")), files=[blocks[:120], blocks[120:]],
                           device_name="EEG", channels=[0, 1, 4])


def trace_pixels(path):
    """Per row of the PNG, the number of pixels in the trace colour."""
    pixels = image.imread(path)[:, :, :3]
    color = np.array([int(plot.TRACE_COLOR[i:i + 2], 16) / 255.0 for i in (1, 3, 5)])
    return (np.abs(pixels - color).max(axis=2) < 0.08).sum(axis=1)


def trace_columns(path):
    """Per column of the PNG, the number of pixels in the trace colour."""
    pixels = image.imread(path)[:, :, :3]
    color = np.array([int(plot.TRACE_COLOR[i:i + 2], 16) / 255.0 for i in (1, 3, 5)])
    return (np.abs(pixels - color).max(axis=2) < 0.08).sum(axis=0)


@pytest.mark.parametrize("size", ["400x300", "2000x300"])  # an envelope per column, and lines
def test_traces_break_at_gaps_and_absent_values(tmp_path, size):
    # 1 kHz from 0 s to 4 s and from 7 s to 10 s, absent from 2 s to 2.5 s.
    blocks = [block(t, 1000, [(0, None if 2000 <= t < 2500 else int(300 * math.sin(t + i))) for i in range(100)])
              for t in range(0, 10000, 100) if not 4000 <= t < 7000]
    meta = write_recording(str(tmp_path / "rec"), files=[blocks], channels=[0])
    out = str(tmp_path / "plot.png")
    done = run_qvs("plot", meta, "-o", out, "--size", size)
    assert (done.returncode, done.stderr) == (0, "")
    ink = trace_columns(out)
    width = len(ink)
    # The axes' columns, and those of a time in seconds.
    def x(t):
        return int(plot.LEFT + (width - plot.LEFT - plot.RIGHT) * t / 9.999)
    for empty in ((2.0, 2.5), (4.0, 7.0)):
        assert not ink[x(empty[0]) + 2:x(empty[1]) - 2].any(), empty
    for drawn in ((0.0, 2.0), (2.5, 4.0), (7.0, 9.9)):
        assert ink[x(drawn[0]) + 2:x(drawn[1]) - 2].all(), drawn


@pytest.mark.parametrize("args, size, channels", [
    ([], (1200, 800), 3),
    (["--size", "641x333", "--channels", "4,0"], (641, 333), 2),
    (["--size", "500x900", "--start", "2.5", "--stop", "7.25", "--channels", "1"], (500, 900), 1),
    (["--size", "300x200", "--start", "12", "--channels", "0,4"], (300, 200), 2),  # channel 4 has no samples there
])
def test_size_and_ink_in_every_band(recording, tmp_path, args, size, channels):
    out = str(tmp_path / "plot.png")
    done = run_qvs("plot", recording, "-o", out, *args)
    assert (done.returncode, done.stderr) == (0, "")
    rows = trace_pixels(out)
    assert image.imread(out).shape[:2] == (size[1], size[0])
    # The axes are stacked evenly: each channel's band is its share of the height.
    bands = [int(rows[k * len(rows) // channels:(k + 1) * len(rows) // channels].sum()) for k in range(channels)]
    empty = "--start" in args and "4" in args[args.index("--channels") + 1]
    for k, ink in enumerate(bands):
        if empty and k == 1:
            assert ink == 0, bands
        else:
            assert ink > size[0] // 4, bands


def test_an_hour_long_trace_is_an_envelope_over_the_window():
    # Envelope of a long signal over 100 columns: each column holds the
    # minimum and maximum of its samples, absent values left out.
    t = np.arange(0.0, 100000.0, 0.5)
    v = np.sin(t / 700.0) * 100 + (t % 13)
    v[(t > 20000) & (t < 30000)] = np.nan
    v[np.flatnonzero((t > 50000) & (t < 50900))[::2]] = np.nan
    x, low, high = plot.envelope(t, v, 0.0, 100000.0, 100)
    assert len(x) == 100
    for k in range(100):
        span = v[(t >= k * 1000.0) & (t < (k + 1) * 1000.0)]
        kept = span[~np.isnan(span)]
        assert x[k] == pytest.approx(k * 1000.0 + 500.0)
        if len(kept):
            assert (low[k], high[k]) == (kept.min(), kept.max())
        else:
            assert math.isnan(low[k]) and math.isnan(high[k])


def test_envelope_of_times_out_of_order_and_outside_the_window():
    t = np.array([5.0, 1.0, 9.0, 2.0, -3.0, 12.0])
    v = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    x, low, high = plot.envelope(t, v, 0.0, 10.0, 2)
    # Times outside the window fall into the edge columns.
    assert (x.tolist(), low.tolist(), high.tolist()) == ([2.5, 7.5], [2.0, 1.0], [5.0, 6.0])
    assert [len(a) for a in plot.envelope(t[:0], v[:0], 0.0, 10.0, 4)] == [0, 0, 0]


@pytest.mark.parametrize("name, signature", [("p.png", b"\x89PNG\r\n\x1a\n"), ("p.SVG", b"<?xml"),
                                             ("p.pdf", b"%PDF-")])
def test_the_suffix_names_the_format(recording, tmp_path, name, signature):
    out = str(tmp_path / name)
    done = run_qvs("plot", recording, "-o", out, "--size", "300x200", "--stop", "2")
    assert (done.returncode, done.stderr) == (0, "")
    with open(out, "rb") as f:
        head = f.read(4096)
    assert head.startswith(signature)
    if signature == b"<?xml":
        assert b"<svg" in head
    assert os.listdir(str(tmp_path)) == [name]


@pytest.mark.parametrize("args, reason", [
    (["--start", "30", "--stop", "40"], "nothing to plot from 30.000 s to 40.000 s: the recording's samples are from "
                                        "0.000 s to 19.998 s"),
    (["--stop", "-1"], "nothing to plot from the start to -1.000 s: the recording's samples are from 0.000 s to "
                       "19.998 s"),
    (["--channels", "4", "--start", "12"], "no samples in channel 4 from 12.000 s to the end"),
])
def test_a_plot_of_nothing_is_refused(recording, tmp_path, args, reason):
    out = str(tmp_path / "plot.png")
    done = run_qvs("plot", recording, "-o", out, *args)
    assert (done.returncode, done.stderr) == (1, "qvs plot: %s: %s; --allow-empty plots it anyway\n"
                                              % (os.fsdecode(recording), reason))
    assert os.listdir(str(tmp_path)) == []
    done = run_qvs("plot", recording, "-o", out, "--allow-empty", *args)
    assert (done.returncode, done.stderr) == (0, "")
    assert trace_pixels(out).sum() == 0


def test_plot_of_a_recording_without_samples(tmp_path):
    meta = write_recording(str(tmp_path / "rec"), files=[[]], channels=[0])
    out = str(tmp_path / "plot.png")
    done = run_qvs("plot", meta, "-o", out, "--size", "400x300")
    assert (done.returncode, done.stderr) == (1, "qvs plot: %s: the recording has no samples; --allow-empty plots "
                                                 "it anyway\n" % os.fsdecode(meta))
    assert not os.path.exists(out)
    done = run_qvs("plot", meta, "-o", out, "--size", "400x300", "--allow-empty")
    assert done.returncode == 0 and os.path.getsize(out) > 0
    assert trace_pixels(out).sum() == 0


@pytest.fixture
def long_recording(tmp_path):
    """4 s of channel 0 at 1 kHz in 100 ms blocks, a gap from 1.5 s to 2.2 s,
    absent values from 3 s to 3.2 s and in every seventh sample."""
    blocks = [block(t, 1000, [(0, None if 3000 <= t < 3200 or i % 7 == 3 else int(400 * math.sin((t + i) / 37.0)) + i)
                              for i in range(100)]) for t in range(0, 4000, 100) if not 1500 <= t < 2200]
    return write_recording(str(tmp_path / "rec"), files=[blocks[:20], blocks[20:]], channels=[0])


def test_the_envelope_read_window_by_window_is_the_samples_min_and_max_per_column(long_recording, monkeypatch):
    # Windows of 0.1 s: the columns that two windows share are folded.
    import qvs

    monkeypatch.setattr(plot, "WINDOW_SAMPLES", 10)
    rec = qvs.open(long_recording)
    trace = plot.load(rec, width=200)[0]
    times, values = rec.to_numpy()[0][:2]
    left, right, columns = plot._margins(200)
    assert trace.samples is None and trace.count == len(times) > 2 * columns
    t0, t1 = times[0], times[-1]
    middle = (1500.0 + 2200.0) / 2
    expected = []
    for stretch in (times < middle, times > middle):
        column = np.clip(np.floor((times - t0) * columns / (t1 - t0)), 0, columns - 1)
        for k in range(columns):
            kept = values[stretch & (column == k)]
            if len(kept):
                present = kept[~np.isnan(kept)]
                expected.append((k, present.min() if len(present) else np.nan,
                                 present.max() if len(present) else np.nan))
    key, low, high = plot._fold(trace._groups)
    assert np.array_equal(np.array([(k % columns, lo, hi) for k, lo, hi in zip(key, low, high)]), np.array(expected),
                          equal_nan=True)
    # Its outline breaks at the gap and over the columns of absent values only.
    x, lo, hi = trace.bands()
    reference = plot.bands(times, values, t0, t1, columns, [middle])
    for a, b in zip((x, lo, hi), reference):
        assert np.array_equal(a, b, equal_nan=True)
    assert not np.isnan(x).any() and np.isnan(lo).sum() >= 3


# Imports and draws first (the address space the process needs anyway),
# then limits the address space to that and 24 MB more and plots a recording
# whose samples alone take 64 MB as float64 times and values, with one
# reader (on 64-bit each reader's thread reserves a stack and a malloc arena
# that it does not use); then, the limit lifted, with the readers side by
# side, the peak of what Python, numpy and the readers allocate (tracemalloc,
# which the raw allocator reports to: a whole reading peaks at 70 MB).  The
# peak holds where the limit is not enforced too (qemu-user ignores it; the
# process says whether it was), and under the address sanitizer.
BOUNDED = r"""
import json, os, resource, sys, tracemalloc
import qvs, qvs.plot as plot
plot.WINDOW_SAMPLES = 1 << 14
plot.plot_recording(qvs.open(sys.argv[1]), sys.argv[3], size=(300, 200))
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
limit = size + (24 << 20)
readers, plot.READERS = plot.READERS, 1
# The address sanitizer maps terabytes of shadow memory: no limit there.
# Under qemu-user the size is the emulator's own, beyond what a 32-bit
# guest can even state (and the emulator ignores the guest's limit).
enforced = False
if "ASAN_OPTIONS" not in os.environ and limit < sys.maxsize:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        bytearray(limit)
    except MemoryError:
        enforced = True
plot.plot_recording(qvs.open(sys.argv[2]), sys.argv[3], size=(300, 200))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
plot.READERS = readers
tracemalloc.start()
plot.plot_recording(qvs.open(sys.argv[2]), sys.argv[3], size=(300, 200))
print(json.dumps([enforced, tracemalloc.get_traced_memory()[1]]))
"""


def test_a_long_plot_takes_memory_by_the_picture_not_the_recording(long_recording, tmp_path):
    # 4 million samples of 2 channels (16 MB of blocks): read whole, 64 MB.
    from export_fixtures import retimed

    one = block(0.0, 2000, [(c, (i * 37 + c) % 2000 - 1000) for i in range(500) for c in range(2)])
    meta = write_recording(str(tmp_path / "long"), files=[[retimed(one, b * 500.0) for b in range(2000)]],
                           channels=[0, 1])
    done = run_qvs(long_recording, meta, str(tmp_path / "p.png"), code=BOUNDED)
    assert done.returncode == 0, done.stderr
    enforced, peak = json.loads(done.stdout.splitlines()[-1])
    assert peak < 32 << 20, (enforced, peak)
    assert image.imread(str(tmp_path / "p.png")).shape[:2] == (200, 300)


@pytest.mark.parametrize("times, values, columns, error", [
    (np.zeros(3), np.zeros(2), 4, ValueError),  # of different lengths
    (np.zeros(3, dtype=np.float32), np.zeros(3), 4, TypeError),
    (np.zeros((3, 2))[:, 0], np.zeros(3), 4, (TypeError, ValueError, BufferError)),  # not contiguous
    (np.zeros(3), np.zeros(3), 0, ValueError),
    (b"abc", np.zeros(3), 4, TypeError),
])
def test_column_groups_refuses_what_it_cannot_group(times, values, columns, error):
    from qvs import _native

    with pytest.raises(error):
        _native.column_groups(times, values, 0.0, 1.0, columns, np.zeros(0))


def test_a_plot_past_damage_is_the_plot_of_the_good_blocks(tmp_path):
    # Read window by window past damage between blocks, inside a block (a
    # block cut by it) and at a file's end: the picture of the recording
    # written without the damaged bytes, and the damaged places reported.
    import warnings

    import qvs
    from export_fixtures import DAMAGE_BLOCKS, block_starts, data_file_bytes, write_data_files

    first, second = bytearray(data_file_bytes(DAMAGE_BLOCKS[0])), data_file_bytes(DAMAGE_BLOCKS[1])
    s = block_starts(DAMAGE_BLOCKS[0])
    first[s[2]] ^= 0xff  # block 2's format
    first[s[4] + 46:s[4] + 86] = bytes(40)  # from sample 10 of block 4 on
    kept = DAMAGE_BLOCKS[0][4][:12] + (10).to_bytes(2, "little") + DAMAGE_BLOCKS[0][4][14:16 + 30]
    good = DAMAGE_BLOCKS[0][:2] + [DAMAGE_BLOCKS[0][3], kept] + DAMAGE_BLOCKS[0][5:]
    pictures = []
    # One path for both, which the picture's title names.
    for files, damaged in (([bytes(first), second[:-9]], "skip"),
                           ([data_file_bytes(good), data_file_bytes(DAMAGE_BLOCKS[1][:-1])], "raise")):
        rec = qvs.open(write_data_files(str(tmp_path / "rec"), files))
        out = str(tmp_path / ("%s.png" % damaged))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            traces = plot.load(rec, damaged=damaged, width=2000)
        plot.plot_recording(rec, out, size=(2000, 300), arrays=traces)
        pictures.append(open(out, "rb").read())
        if damaged == "skip":
            assert [str(w.message) for w in caught] == [
                str(qvs.damage.Damage._of(d)) for f in qvs._native.scan(rec._snapshot) for d in f["damages"]]
            assert len(caught) == 3
    assert pictures[0] == pictures[1]


def test_a_long_plot_past_damage_takes_memory_by_the_picture(tmp_path, monkeypatch):
    # 4 million samples of 2 channels (read whole, 64 MB), a format byte
    # flipped and a span zeroed inside a block: the reading passes over
    # them window by window.
    import tracemalloc
    import warnings

    import qvs
    from export_fixtures import block_starts, data_file_bytes, retimed, write_data_files

    one = block(0.0, 2000, [(c, (i * 37 + c) % 2000 - 1000) for i in range(500) for c in range(2)])
    blocks = [retimed(one, b * 500.0) for b in range(4000)]
    starts = block_starts(blocks)
    data = bytearray(data_file_bytes(blocks))
    data[starts[1000]] ^= 0xff
    data[starts[3000] + 16 + 3 * 100:starts[3000] + 16 + 3 * 140] = bytes(120)
    rec = qvs.open(write_data_files(str(tmp_path / "rec"), [bytes(data)]))
    monkeypatch.setattr(plot, "WINDOW_SAMPLES", 1 << 14)
    plot._drawing()
    tracemalloc.start()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            traces = plot.load(rec, damaged="skip", width=300)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 32 << 20, peak
    assert [w.category for w in caught] == [qvs.DamagedDataWarning] * 2
    # Block 1000 lost; block 3000 keeps its first 100 samples, 50 of channel 0.
    assert traces[0].count == 4000 * 500 - 500 - 450
