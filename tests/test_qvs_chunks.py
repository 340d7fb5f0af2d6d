"""Recording.iter_chunks: to_numpy's arrays window by window, joined equal
to to_numpy's (and so to the reference models of the exporters' rules), with
windows that cut blocks and resampling intervals."""
import os
import warnings
import zipfile

import pytest

import qvs
from export_fixtures import DAMAGE_BLOCKS, block_starts, data_file_bytes, retimed, write_data_files
from qvs import npz
from qvs_fixtures import write_mixed
from recording_writer import block, block_in_format, write_recording

np = pytest.importorskip("numpy", reason="iter_chunks needs numpy (python3-numpy), which this interpreter has not")


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    return qvs.open(write_mixed(str(tmp_path_factory.mktemp("rec"))))


@pytest.fixture(scope="module")
def long(tmp_path_factory):
    """Two channels interleaved at 500/s each over 30 s in blocks of 0.6 s,
    the second with absent values in stretches, over three data files."""
    blocks = [block(1.0 + 600.0 * b, 1000, [(c, None if c == 1 and b % 4 == 1 and i % 7 < 3 else b * 10 + i - c)
                                            for i in range(300) for c in (0, 1)]) for b in range(50)]
    meta = write_recording(str(tmp_path_factory.mktemp("long")), channels=[0, 1],
                           files=[blocks[:17], blocks[17:35], blocks[35:]])
    return qvs.open(meta)


def joined(chunks, channels):
    """The chunks' arrays joined channel by channel."""
    out = {}
    for chunk in chunks:
        for channel, arrays in chunk.items():
            out.setdefault(channel, []).append(arrays)
    return {c: tuple(np.concatenate(parts) for parts in zip(*out[c])) if c in out else None for c in channels}


def window_index(times_ms, seconds):
    """The window k of each time: k * L <= t < (k + 1) * L, with the
    products as computed (a quotient just below k + 1 by rounding is k + 1)."""
    span = seconds * 1000.0
    k = np.floor(times_ms / span)
    return np.where(times_ms < k * span, k - 1, np.where(times_ms >= (k + 1) * span, k + 1, k))


def window_order(rec, seconds, options, whole):
    """to_numpy's arrays in window order: a stable sort by each entry's
    window, [k * L, (k + 1) * L) ms of its time.  Where blocks overlap in
    time, a later window can hold a sample that comes before another in
    to_numpy; otherwise the order is to_numpy's own."""
    keys = dict(options, times="float64")
    out = {}
    for channel, arrays in whole.items():
        order = np.argsort(window_index(rec.to_numpy(**keys)[channel][0], seconds), kind="stable")
        out[channel] = tuple(a[order] for a in arrays)
    return out


def assert_same(chunks, whole):
    got = joined(chunks, whole)
    for channel, arrays in whole.items():
        if got[channel] is None:
            assert all(len(a) == 0 for a in arrays), channel
            continue
        assert len(got[channel]) == len(arrays)
        for a, b in zip(got[channel], arrays):
            assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), channel


# Window lengths that cut blocks, cut resampling intervals, hold a few
# blocks, and hold the whole recording.
SECONDS = [0.0131, 0.05, 1.7, 1e6]


@pytest.mark.parametrize("seconds", SECONDS)
@pytest.mark.parametrize("options", [
    {}, {"resample_rate": 7}, {"resample_rate": 333, "resample_method": "first"}, {"resample_rate": 1000},
    {"values": "int32", "times": "int64_us"}, {"channels": [3, 1]}, {"channels": [1], "resample_rate": 100}],
    ids=["raw", "7/s mean", "333/s first", "1000/s mean", "int32 us", "channels", "channel 100/s"])
def test_joined_chunks_are_to_numpy(mixed, long, seconds, options):
    for rec in (mixed, long):
        whole = rec.to_numpy(**options)
        chunks = list(rec.iter_chunks(seconds, **options))
        if rec is long:  # no overlap: to_numpy's order
            assert_same(chunks, whole)
        assert_same(chunks, window_order(rec, seconds, options, whole))
        selected = options.get("channels")
        float_chunks = list(rec.iter_chunks(seconds, **dict(options, times="float64")))
        for chunk in float_chunks:
            if selected is not None:
                assert list(chunk) == selected
            # A window's entries lie in one window, one window per chunk.
            ks = np.concatenate([window_index(arrays[0], seconds) for arrays in chunk.values()])
            assert len(set(ks.tolist())) == 1
        firsts = [window_index(np.concatenate([a[0] for a in c.values()]), seconds)[0] for c in float_chunks]
        assert firsts == sorted(set(firsts))


@pytest.fixture(scope="module")
def dropped(tmp_path_factory):
    """Blocks before 35 ms, then one at 25 ms whose samples reach past 35
    ms, which the rules drop for the block at 30 ms before it (in the next
    data file), then blocks after it, of formats 0 to 3."""
    files = [[block_in_format(1, 2, 10.0, 100, [(0, v) for v in (1, 2)]),
              block_in_format(0, 3, 30.0, 0, [(1, 7)])],
             [block_in_format(1, 2, 25.0, 10, [(0, v) for v in (3, 4, 5)]),
              block_in_format(2, 1, 36.0, 100, [(0, 6), (1, 7)] * 3),
              block_in_format(3, 4, 90.0, 50, [(0, None), (1, 8), (0, 9)] * 5)]]
    return qvs.open(write_recording(str(tmp_path_factory.mktemp("dropped")), channels=[0, 1], files=files))


# Starts: before every sample, inside a block, on a block's start, on a
# block's last sample, in a run of blocks that are dropped, past the end.
STARTS = [-5.0, 13.0, 30.0, 35.0, 36.0, 45.0, 90.0, 1e9]


@pytest.mark.parametrize("options", [{}, {"resample_rate": 7}, {"resample_rate": 40, "resample_method": "first"},
                                     {"values": "int32", "times": "int64_us"}, {"channels": [1]}],
                         ids=["raw", "7/s mean", "40/s first", "int32 us", "channel"])
def test_chunks_from_a_start_are_to_numpy_from_it(mixed, long, dropped, options):
    # The blocks before the start are passed over from their headers, the
    # rules taking each: the windows hold what to_numpy from the start has.
    for rec in (mixed, long, dropped):
        times = np.unique(np.concatenate([a[0] for a in rec.to_numpy().values()]))
        for start in STARTS + times[::max(1, len(times) // 12)].tolist():
            keys = dict(options, start_ms=start)
            whole = rec.to_numpy(**keys)
            assert_same(list(rec.iter_chunks(0.05, **keys)), window_order(rec, 0.05, keys, whole))


def test_windows_come_in_order_and_bounded(long):
    # 30 s in windows of 2 s: each window holds its 2 s of both channels.
    chunks = list(long.iter_chunks(2.0))
    assert len(chunks) == 16
    firsts = [min(a[0][0] for a in c.values() if len(a[0])) for c in chunks]
    assert firsts == sorted(firsts)
    assert max(len(a[0]) for c in chunks for a in c.values()) <= 1000


def test_a_recording_cut_mid_block_fails_where_to_numpy_fails(long, tmp_path):
    source = os.path.dirname(long.path)
    cut = str(tmp_path / "cut")
    os.makedirs(cut)
    for name in os.listdir(source):
        with open(os.path.join(source, name), "rb") as f:
            data = f.read()
        if name == os.path.basename(long.data_files[1]):
            data = data[:len(data) // 2 + 5]
        with open(os.path.join(cut, name), "wb") as f:
            f.write(data)
    rec = qvs.open(os.path.join(cut, os.path.basename(long.path)))
    with pytest.raises(EOFError) as whole:
        rec.to_numpy()
    seen = []
    with pytest.raises(EOFError) as chunked:
        for chunk in rec.iter_chunks(1.0):
            seen.append(chunk)
    assert chunked.value.path == whole.value.path and chunked.value.offset == whole.value.offset
    # The windows before the damaged place came whole first.
    assert seen and all(len(c[0][0]) == 500 for c in seen[:-1])


def test_arguments_are_checked(long, tmp_path):
    for seconds, error in ((0, ValueError), (-1.0, ValueError), (float("nan"), ValueError), ("1", TypeError)):
        with pytest.raises(error):
            long.iter_chunks(seconds)
    with pytest.raises(ValueError, match="means"):
        long.iter_chunks(1.0, resample_rate=10, values="int32")
    empty = write_recording(str(tmp_path / "empty"), channels=[], files=[[]])
    assert list(qvs.open(empty).iter_chunks(1.0)) == []


@pytest.mark.parametrize("options", [{}, {"values": "int32", "times": "int64_us"}, {"resample_rate": 7},
                                     {"channels": [3, 1]}], ids=["raw", "int32 us", "resampled", "channels"])
def test_npz_holds_to_numpy_arrays(mixed, tmp_path, options):
    path = str(tmp_path / "out.npz")
    calls, counts = [], {}
    written = npz.to_npz(mixed, path, seconds=0.05, progress=lambda done, total: calls.append((done, total)),
                         counts=counts, **options)
    whole = mixed.to_numpy(**options)
    assert written == list(whole)
    # What the archive holds, counted as it was written.
    absent = {c: int(a[2].sum()) if len(a) > 2 else int(np.isnan(a[1]).sum()) for c, a in whole.items()}
    assert counts == {c: (len(a[0]) - absent[c], absent[c]) for c, a in whole.items() if len(a[0])}
    with np.load(path) as archive:
        assert list(archive["channels"]) == list(whole)
        names = ("times", "values", "absent")
        assert sorted(archive.files) == sorted(["channels"] + ["ch%d_%s" % (c, n) for c in whole
                                                               for n in names[:len(whole[c])]])
        for channel, arrays in whole.items():
            for name, array in zip(names, arrays):
                stored = archive["ch%d_%s" % (channel, name)]
                assert stored.dtype == array.dtype
                assert np.array_equal(np.sort(stored), np.sort(array), equal_nan=array.dtype.kind == "f")
    total = calls[-1][1]
    assert calls[-1] == (total, total) and [d for d, _ in calls] == sorted(d for d, _ in calls)


def test_npz_of_a_recording_without_samples_and_on_the_command_line(long, tmp_path):
    empty = write_recording(str(tmp_path / "empty"), channels=[4], files=[[]])
    path = str(tmp_path / "empty.npz")
    assert qvs.open(empty).to_npz(path) == [4]
    with np.load(path) as archive:
        assert archive["ch4_times"].shape == (0,) and list(archive["channels"]) == [4]
    from qvs_fixtures import run_qvs

    out = str(tmp_path / "cli.npz")
    done = run_qvs("export", long.path, out, "--channels", "1", "--resample", "50", "--method", "mean")
    assert (done.returncode, done.stderr) == (0, "")
    with np.load(out) as archive:
        expected = long.to_numpy(channels=[1], resample_rate=50, resample_method="mean")[1]
        assert np.array_equal(archive["ch1_times"], expected[0]) and np.array_equal(archive["ch1_values"],
                                                                                     expected[1])
    assert sorted(os.listdir(str(tmp_path))) == ["cli.npz", "empty", "empty.npz"]  # no temporary files left
    done = run_qvs("export", long.path, out, "--skip-damaged")
    assert done.returncode == 2 and "qvs repair" in done.stderr


def members(path):
    """An archive's members as (name, compression, bytes), all but their
    times of writing."""
    with zipfile.ZipFile(path) as archive:
        return [(i.filename, i.compress_type, archive.read(i)) for i in archive.infolist()]


def test_npz_float32_and_compressed(long, tmp_path):
    # The defaults write what they wrote before: members stored, as
    # dtype=None, compress=False; float32 holds to_numpy's values as float32
    # and the times exact; compress deflates the same members.
    plain, default = str(tmp_path / "plain.npz"), str(tmp_path / "default.npz")
    long.to_npz(plain, seconds=1.7, dtype=None, compress=False)
    long.to_npz(default, seconds=1.7)
    assert members(plain) == members(default)
    assert {m[1] for m in members(default)} == {zipfile.ZIP_STORED}
    whole = long.to_numpy()
    sizes = {}
    for dtype in (None, "float32"):
        for compress in (False, True):
            path = str(tmp_path / ("%s-%s.npz" % (dtype, compress)))
            long.to_npz(path, seconds=1.7, dtype=dtype, compress=compress)
            sizes[dtype, compress] = os.path.getsize(path)
            with np.load(path) as archive:
                for channel, (times, values) in whole.items():
                    stored = archive["ch%d_values" % channel]
                    assert archive["ch%d_times" % channel].dtype == times.dtype
                    assert np.array_equal(archive["ch%d_times" % channel], times)
                    expected = values if dtype is None else values.astype(np.float32)
                    assert stored.dtype == expected.dtype and np.array_equal(stored, expected, equal_nan=True)
    assert sizes[None, True] < sizes[None, False] and sizes["float32", True] < sizes["float32", False]
    assert sizes["float32", False] < sizes[None, False]
    with pytest.raises(ValueError, match="float32"):
        long.to_npz(str(tmp_path / "x.npz"), values="int32", dtype="float32")
    with pytest.raises(ValueError, match="dtype"):
        long.to_npz(str(tmp_path / "x.npz"), dtype="float16")
    from qvs_fixtures import run_qvs

    out = str(tmp_path / "cli.npz")
    done = run_qvs("export", long.path, out, "--dtype", "float32", "--compress")
    assert (done.returncode, done.stderr) == (0, "")
    assert members(out) == members(str(tmp_path / "float32-True.npz"))
    assert {m[1] for m in members(out)} == {zipfile.ZIP_DEFLATED}
    done = run_qvs("export", long.path, str(tmp_path / "out.csv"), "--compress")
    assert done.returncode == 2 and "--compress is for .npz exports only" in done.stderr


def _flip(at):
    def change(data):
        data[at] ^= 0xff
    return change


def _fill(at, n, byte=0):
    def change(data):
        data[at:at + n] = bytes([byte]) * n
    return change


def _changed(data, *changes):
    data = bytearray(data)
    for change in changes:
        change(data)
    return bytes(data)


_S = block_starts(DAMAGE_BLOCKS[0])  # the blocks of either data file begin at the same bytes
_FILES = [data_file_bytes(b) for b in DAMAGE_BLOCKS]

# Damaged recordings of DAMAGE_BLOCKS (two data files of 8 blocks of 40
# samples, 3 bytes each from a block's byte 16 on): damage between blocks,
# inside a block (a block cut by it), at a file's end, and whole files.
DAMAGED = [
    ("format and cut", [_changed(_FILES[0], _flip(_S[3])), _FILES[1][:-5]]),
    ("zeroed over blocks", [_changed(_FILES[0], _fill(_S[4] + 2, 150)), _FILES[1]]),
    ("inside blocks of both files", [_changed(_FILES[0], _fill(_S[4] + 46, 40)),
                                     _changed(_FILES[1], _fill(_S[2] + 16 + 63, 1, 9), _fill(_S[6] - 2, 22, 0xff))]),
    ("cut in a header", [_FILES[0][:_S[7] + 5], _FILES[1]]),
    ("missing, empty and cut", [None, b"", _FILES[1][:-20]]),
]


@pytest.fixture(scope="module")
def damaged_long(tmp_path_factory):
    """800 blocks of 1000 samples (2 channels at 1 kHz each, 3 bytes a sample)
    in one data file, a format byte flipped in block 150 and a span zeroed
    inside block 700, so that its good runs are longer than a step of the
    reader (a megabyte), one of them ending in a block cut by damage; a
    second data file cut inside its last block."""
    one = block(0.0, 2000, [(c, (i * 37 + c) % 2000 - 1000) for i in range(500) for c in range(2)])
    blocks = [retimed(one, b * 500.0) for b in range(800)]
    starts = block_starts(blocks)
    first = _changed(data_file_bytes(blocks), _flip(starts[150]), _fill(starts[700] + 16 + 3 * 321, 60))
    return qvs.open(write_data_files(str(tmp_path_factory.mktemp("damaged")),
                                     [first, data_file_bytes(blocks[:20])[:-7]]))


def _skipping(read):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = read()
    return got, [str(w.message) for w in caught if issubclass(w.category, qvs.DamagedDataWarning)]


@pytest.mark.parametrize("options", [{}, {"values": "int32", "times": "int64_us"}, {"resample_rate": 7},
                                     {"channels": [1]}, {"start_ms": 310.0, "stop_ms": 1250.0}],
                         ids=["raw", "int32 us", "7/s", "channel 1", "start stop"])
def test_chunks_past_damage_are_to_numpy_past_it(tmp_path, damaged_long, options):
    for i, (name, files) in enumerate(DAMAGED):
        rec = qvs.open(write_data_files(str(tmp_path / str(i)), files))
        whole, reported = _skipping(lambda: rec.to_numpy(damaged="skip", **options))
        assert reported, name
        for seconds in (0.013, 0.25):  # windows that cut blocks, and that hold blocks of both files
            chunks, warned = _skipping(lambda: list(rec.iter_chunks(seconds, damaged="skip", **options)))
            assert warned == reported, name
            assert_same(chunks, whole)
    whole, reported = _skipping(lambda: damaged_long.to_numpy(damaged="skip", **options))
    assert len(reported) == 3
    chunks, warned = _skipping(lambda: list(qvs.arrays.iter_chunks(damaged_long.path, 0.7, damaged="skip",
                                                                   **options)))
    assert warned == reported
    assert_same(chunks, whole)


def test_chunks_damaged_is_raise_or_skip(long):
    with pytest.raises(ValueError, match="damaged must be 'raise' or 'skip'"):
        long.iter_chunks(damaged="ignore")
    assert_same(list(long.iter_chunks(1.0, damaged="skip")), long.to_numpy())
