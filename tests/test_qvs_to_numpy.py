"""Recording.to_numpy against the reference models of the exporters: raw
times and values with NaN for absent values, the time window, and the
resampling of both methods."""
import math

import pytest

import qvs
from export_fixtures import make, resampled, samples_of
from qvs_fixtures import mixed_samples, write_mixed

np = pytest.importorskip("numpy", reason="to_numpy needs numpy (python3-numpy), which this interpreter has not")


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    return qvs.open(write_mixed(str(tmp_path_factory.mktemp("rec"))))


def by_channel(samples, channels=None, listed=()):
    """The samples as {channel: [(time, value)]}; without ``channels`` for
    every channel with samples and every ``listed`` (the meta file's)."""
    out = {}
    for t, channel, value in samples:
        out.setdefault(channel, []).append((t, math.nan if value is None else float(value)))
    return {c: out.get(c, []) for c in (sorted(set(out) | set(listed)) if channels is None else channels)}


def pairs(arrays):
    return {c: list(zip(t.tolist(), v.tolist())) for c, (t, v) in arrays.items()}


def same(actual, expected):
    # NaN compares unequal to itself: compare its positions apart.
    assert list(actual) == list(expected)
    for c in expected:
        assert [(t, math.isnan(v) or v) for t, v in actual[c]] == [(t, math.isnan(v) or v) for t, v in expected[c]]


def test_raw_arrays_against_the_model(mixed):
    arrays = mixed.to_numpy()
    for times, values in arrays.values():
        assert times.dtype == np.float64 and values.dtype == np.float64 and times.shape == values.shape
    same(pairs(arrays), by_channel(mixed_samples()))


@pytest.mark.parametrize("channels, start, stop", [
    ([3, 0], None, None), ([1], 30.0, 80.0), ([2, 9], None, 40.0), (None, 52.0, None), (None, 1e9, None)])
def test_channels_and_time_window(mixed, channels, start, stop):
    window = [s for s in mixed_samples() if (start is None or s[0] >= start) and (stop is None or s[0] < stop)]
    same(pairs(mixed.to_numpy(channels=channels, start_ms=start, stop_ms=stop)),
         by_channel(window, channels, listed=mixed.channels))


def resampled_by_channel(samples, rate, method, channels=None):
    out = {}
    for kind, start, channel, value in resampled([s for s in samples if s[2] is not None], rate, method):
        out.setdefault(channel, []).append((start, value))
    return {c: out.get(c, []) for c in (sorted(out) if channels is None else channels)}


@pytest.mark.parametrize("rate", [1, 7, 100, 333, 1000])
@pytest.mark.parametrize("method, code", [("mean", 2), ("first", 1)])
def test_resampling_against_the_model(mixed, rate, method, code):
    # The model's channel list is of those with present values; a channel
    # whose values are all absent has nothing after resampling.
    expected = resampled_by_channel(mixed_samples(), rate, code, channels=[0, 1, 2, 3])
    assert pairs(mixed.to_numpy(channels=[0, 1, 2, 3], resample_rate=rate, resample_method=method)) == expected


def test_resampling_a_longer_recording(tmp_path):
    # Blocks of two channels, the second with absent values in stretches,
    # one block retimed backwards (dropped).
    plan = []
    for b in range(60):
        ts = 1000.0 + b * 40.0
        samples = [(c, None if c == 1 and b % 7 < 2 else (b * 31 + i * 17 + c) % 2001 - 1000)
                   for i in range(20) for c in (0, 1)]
        plan.append((ts, 1000, samples))
    plan.insert(30, (1500.0, 1000, [(0, 5)]))
    rec = qvs.open(make(tmp_path, plan, files=[20, 21, 20]))
    samples = samples_of(plan)
    for rate, code in ((10, 2), (45, 1), (250, 2)):
        assert pairs(rec.to_numpy(resample_rate=rate, resample_method=code)) == {
            c: v for c, v in resampled_by_channel(samples, rate, code).items()}
    raw = pairs(rec.to_numpy())
    assert {c: [p for p in v if not math.isnan(p[1])] for c, v in raw.items()} == by_channel(samples)
    assert sum(math.isnan(v) for _, v in raw[1]) == sum(1 for ts, _, s in plan[:30] + plan[31:]
                                                       for c, v in s if v is None)


def test_method_names_are_checked(mixed):
    with pytest.raises(ValueError):
        mixed.to_numpy(resample_rate=10, resample_method="median")


# Channel orders within multi-channel blocks, each longer than one run of the
# decoder (256 samples): round robin, a channel twice in a round, one
# channel alone, a round that does not divide the block, and no order.
PATTERNS = {
    "round robin": [0, 1, 2, 3],
    "twice in a round": [0, 1, 1],
    "one channel": [5],
    "round of 7": [6, 0, 2, 4, 1, 3, 5],
    "no order": [3, 1, 3, 3, 0, 2, 1, 0, 0, 3, 2],
}


@pytest.mark.parametrize("pattern", PATTERNS.values(), ids=list(PATTERNS))
def test_interleaved_channel_orders_against_the_model(tmp_path, pattern):
    from recording_writer import block, write_recording

    plan = [(1.0 + 1000.0 * b, 2000, [(pattern[i % len(pattern)], b * 1000 + i) for i in range(700)])
            for b in range(3)]
    meta = write_recording(str(tmp_path / "rec"), channels=sorted(set(pattern)),
                           files=[[block(ts, rate, s) for ts, rate, s in plan[:2]], [block(*plan[2])]])
    expected = by_channel([(ts + i * 1000.0 / rate, c, v) for ts, rate, s in plan for i, (c, v) in enumerate(s)])
    rec = qvs.open(meta)
    same(pairs(rec.to_numpy()), expected)
    # The window and a channel selection take the general path.
    window = {c: [(t, v) for t, v in s if 200.0 <= t < 1500.0] for c, s in expected.items()}
    same(pairs(rec.to_numpy(start_ms=200.0, stop_ms=1500.0)), window)
    first = sorted(expected)[0]
    same(pairs(rec.to_numpy(channels=[first])), {first: expected[first]})
    # Resampled, intervals within a run and across runs and blocks.
    samples = [(ts + i * 1000.0 / rate, c, v) for ts, rate, s in plan for i, (c, v) in enumerate(s)]
    for rate, method, code in ((7, "mean", 2), (100, "first", 1), (1500, "mean", 2)):
        assert pairs(rec.to_numpy(resample_rate=rate, resample_method=method)) == resampled_by_channel(
            samples, rate, code, channels=sorted(expected))


@pytest.mark.parametrize("pattern", [PATTERNS["round robin"], PATTERNS["no order"]], ids=["lanes", "general"])
def test_stored_values_and_microseconds(mixed, tmp_path, pattern):
    from recording_writer import block, write_recording

    interleaved = write_recording(str(tmp_path / "rec"), channels=sorted(set(pattern)), files=[[
        block(1.0 + 1000.0 * b, 3000, [(pattern[i % len(pattern)], b * 1000 - i) for i in range(600)])
        for b in range(2)]])
    for rec in (mixed, qvs.open(interleaved)):
        floats = rec.to_numpy()
        typed = rec.to_numpy(values="int32", times="int64_us")
        assert list(typed) == list(floats)
        for channel, (times, values) in floats.items():
            us, stored, absent = typed[channel]
            assert (us.dtype, stored.dtype, absent.dtype) == (np.int64, np.int32, np.bool_)
            assert np.array_equal(us, np.rint(times * 1000.0).astype(np.int64))
            assert np.array_equal(absent, np.isnan(values))
            assert np.array_equal(stored, np.where(absent, 0, np.nan_to_num(values)).astype(np.int32))
        # Each option alone.
        assert all(len(a) == 3 and a[0].dtype == np.float64 for a in rec.to_numpy(values="int32").values())
        assert all(len(a) == 2 and a[0].dtype == np.int64 for a in rec.to_numpy(times="int64_us").values())


def test_stored_values_refuse_resampling_and_unknown_names(mixed):
    with pytest.raises(ValueError, match="means"):
        mixed.to_numpy(resample_rate=100, values="int32")
    times = mixed.to_numpy(resample_rate=100, times="int64_us")
    assert all(t.dtype == np.int64 for t, _ in times.values())
    for keyword in ({"values": "float32"}, {"times": "int64_ms"}):
        with pytest.raises(ValueError, match="must be"):
            mixed.to_numpy(**keyword)
