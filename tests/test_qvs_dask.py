"""qvs.dask.read: recordings as one lazy Dask DataFrame, window by window,
computed on a cluster of worker processes as on the local schedulers."""
import os
import shutil

import pytest

import qvs
from recording_writer import block_in_format, retimed, write_recording

np = pytest.importorskip("numpy", reason="qvs.dask needs numpy (python3-numpy), which this interpreter has not")
pytest.importorskip("pandas", reason="qvs.dask needs pandas (python3-pandas), which this interpreter has not")
pytest.importorskip("dask.dataframe", reason="qvs.dask needs Dask (python3-dask), which this interpreter has not")
distributed = pytest.importorskip("distributed",
                                  reason="the cluster cases need Dask's distributed scheduler (python3-distributed)")

import qvs.dask as qdask  # noqa: E402

SECONDS = 20  # the windows' length
BLOCK_MS = 500.0  # 500 samples of each of two channels per block, at 1000/s each


def write_long(directory, minutes, offset):
    """Two channels at 1000/s each for ``minutes``, in blocks of format 3
    with values that differ from block to block and the second channel's
    values absent in stretches; the blocks are made from a few encoded ones
    retimed, so that a long recording is written fast."""
    kinds = [block_in_format(3, 2, 0.0, 2000, [(c, None if c == 1 and k % 3 == 1 and i % 5 < 2 else
                                                 offset + (k * 37 + i * (c + 1)) % 2000 - 1000)
                                                for i in range(500) for c in (0, 1)]) for k in range(7)]
    count = int(minutes * 60000 / BLOCK_MS)
    blocks = [retimed(kinds[b % 7], 3.0 + BLOCK_MS * b) for b in range(count)]
    half = count // 2
    return os.fsdecode(write_recording(directory, channels=[0, 1], files=[blocks[:half], blocks[half:]]))


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """A folder of three recordings in subfolders (one of them 1.5 times as
    long, one starting its values elsewhere), and their meta files."""
    root = str(tmp_path_factory.mktemp("archive"))
    metas = [write_long(os.path.join(root, name), minutes, offset)
             for name, minutes, offset in (("a", 12, 0), ("b", 18, 300), ("c", 12, -500))]
    return root, metas


@pytest.fixture(scope="module")
def client():
    """A cluster of two worker processes of one thread each, closed on every path.
    Under the address sanitizer the workers keep no freed memory back (its
    quarantine), which their peak memory would count."""
    options = os.environ.get("ASAN_OPTIONS")
    if options is not None:
        os.environ["ASAN_OPTIONS"] = options + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    finally:
        if options is not None:
            os.environ["ASAN_OPTIONS"] = options
    try:
        with distributed.Client(cluster) as c:
            yield c
    finally:
        cluster.close()


def expected_stats(metas):
    """Per channel the mean and standard deviation (ddof 1, absent values
    left out) over the recordings' to_numpy values."""
    values = {}
    for meta in metas:
        for channel, (_, v) in qvs.open(meta).to_numpy().items():
            values.setdefault(channel, []).append(v)
    out = {}
    for channel, parts in values.items():
        v = np.concatenate(parts)
        out[channel] = (np.nanmean(v), np.nanstd(v, ddof=1))
    return out


def _status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024  # in kB
    raise LookupError(field)


def reset_peak():
    """In a worker: resets its peak resident memory to what it holds now
    (Linux's clear_refs) and returns that; None where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return _status_bytes("VmRSS")
    except (OSError, LookupError):
        return None


def peak_since_reset():
    """In a worker: its peak resident memory since reset_peak."""
    return _status_bytes("VmHWM")


def whole_recording(meta):
    """In a worker: a recording read at once, as the windows avoid it."""
    return len(qvs.open(meta).to_dataframe())


def growth(client, run, *args):
    """Each worker's peak resident memory while ``run()`` computes, above
    what it held before."""
    before = client.run(reset_peak)
    if None in before.values():
        pytest.skip("the workers' peak memory cannot be reset here (no writable /proc/self/clear_refs)")
    result = run(*args)
    after = client.run(peak_since_reset)
    return result, {w: after[w] - before[w] for w in after}


def test_folder_columns_and_windows(archive):
    root, metas = archive
    frame = qdask.read(root, seconds=SECONDS)
    assert list(frame.columns) == ["recording", "time", "channel", "value"]
    assert [str(t) for t in frame.dtypes] == ["category", "float64", "int16", "float64"]
    assert list(frame.recording.cat.categories) == [os.path.abspath(m) for m in metas]
    # One partition per window of the recordings (no gaps here).
    assert frame.npartitions == sum(len(list(qvs.open(m).iter_chunks(SECONDS))) for m in metas)
    first = frame.get_partition(1).compute(scheduler="synchronous")
    window = next(w for k, w in enumerate(qvs.open(metas[0]).iter_chunks(SECONDS)) if k == 1)
    for channel, (times, values) in window.items():
        rows = first[first.channel == channel]
        np.testing.assert_array_equal(rows.time.to_numpy(), times / 1000.0)
        np.testing.assert_array_equal(rows.value.to_numpy(), values)
    assert set(first.recording) == {os.path.abspath(metas[0])}


def test_resampled_windows_join_to_to_numpy(archive):
    """Resampled at 3/s (intervals that cross the windows' boundaries) and
    one channel selected, on the threaded scheduler: the partitions joined
    are to_numpy's arrays."""
    _, metas = archive
    frame = qdask.read(metas[0], seconds=7, channels=[1], resample_rate=3).compute(scheduler="threads")
    times, values = qvs.open(metas[0]).to_numpy(channels=[1], resample_rate=3)[1]
    assert set(frame.channel) == {1}
    np.testing.assert_array_equal(frame.time.to_numpy(), times / 1000.0)
    np.testing.assert_array_equal(frame.value.to_numpy(), values)


def test_nothing_is_read_before_compute(archive, tmp_path):
    """A recording whose data files go after read() fails at compute only."""
    _, metas = archive
    copy = str(tmp_path / "copy")
    shutil.copytree(os.path.dirname(metas[2]), copy)
    frame = qdask.read([copy], seconds=SECONDS)
    for name in os.listdir(copy):
        if name.endswith(".qvrf"):
            os.remove(os.path.join(copy, name))
    with pytest.raises(FileNotFoundError):
        frame.value.sum().compute(scheduler="synchronous")


def test_cluster_stats_and_memory(archive, client):
    """On two worker processes: the per-channel mean and standard deviation
    over three recordings are numpy's over to_numpy, and each worker's peak
    memory grows by a few windows at most, far less than a recording."""
    root, metas = archive
    frame = qdask.read(root, seconds=SECONDS)
    # A first computation imports and warms what the workers run.
    qdask.read(metas[0], seconds=SECONDS).get_partition(0).value.sum().compute()
    stats, grown = growth(client, lambda: frame.groupby("channel").value.agg(["mean", "std"]).compute())

    expected = expected_stats(metas)
    assert sorted(stats.index) == sorted(expected)
    for channel, (mean, std) in expected.items():
        assert stats.loc[channel, "mean"] == pytest.approx(mean, rel=1e-9)
        assert stats.loc[channel, "std"] == pytest.approx(std, rel=1e-9)

    window = frame.get_partition(1).compute(scheduler="synchronous").memory_usage(deep=True).sum()
    # A few windows, and the slack of a worker's heap (under the address
    # sanitizer its shadow memory too): well below the whole recording's ~40 MB.
    bound = 8 * window + 20 * 2 ** 20
    for worker, grew in grown.items():
        assert grew < bound, (worker, grew, window)
    # The measure tells a window from a whole recording, read at once in each worker.
    _, whole = growth(client, client.run, whole_recording, metas[1])
    assert min(whole.values()) > bound, (whole, bound)


def test_bad_arguments(archive, tmp_path):
    root, _ = archive
    with pytest.raises(FileNotFoundError) as missing:
        qdask.read(str(tmp_path / "none"))
    assert missing.value.kind == "no-such-file" and missing.value.filename == str(tmp_path / "none")
    for kwargs, error in (({"seconds": 0}, ValueError), ({"seconds": "1"}, TypeError),
                          ({"channels": [256]}, ValueError), ({"resample_rate": -1}, ValueError),
                          ({"resample_method": "median"}, ValueError)):
        with pytest.raises(error):
            qdask.read(root, **kwargs)
    empty = qdask.read(str(tmp_path))
    assert len(empty.compute()) == 0 and list(empty.columns) == ["recording", "time", "channel", "value"]
