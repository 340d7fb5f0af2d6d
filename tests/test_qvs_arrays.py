"""qvs.arrays.to_numpy and its native part qvs._native: per-channel times and
values of a stored recording, checked against the exporters' reference models
(tests/export_fixtures.py), and the buffers' lifetime, the errors and the
interpreter lock.

The native decode hands back buffers that memoryview reads as well, so most
tests run without numpy (CPython 3.7 here); the ones of to_numpy itself skip
where numpy is missing."""
import math
import os
import signal
import threading
import tracemalloc
import weakref

import pytest

import export
from export_fixtures import (block, data_file_bytes, holds_open, make, meta_bytes, resampled, retimed, samples_of,
                             write_recording)
from qvs import _native, arrays

try:
    import numpy
except ImportError:
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy (Debian's python3-numpy) is not installed for "
                                 "this interpreter")

try:
    from hypothesis import given, strategies as st
except ImportError:  # pragma: no cover - the test command installs hypothesis
    given = None

NAN = float("nan")


def decode(meta, channels=None, start_ms=None, stop_ms=None, resample_rate=0, resample_method=2, sized=True):
    """The native decode as {channel: (times, values)} of lists, NaN as None."""
    got = _native.decode(meta, channels, start_ms, stop_ms, resample_rate, resample_method, sized=sized)
    return {c: (memoryview(t).tolist(), [None if math.isnan(x) else x for x in memoryview(v).tolist()])
            for c, (t, v) in got.items()}


def by_channel(rows, channels):
    """{channel: (times, values)} of (time, channel, value) rows, for the
    given channels (each present, possibly empty)."""
    out = {c: ([], []) for c in channels}
    for t, c, v in rows:
        if c in out:
            out[c][0].append(t)
            out[c][1].append(v)
    return out


def expected_raw(plan, channels, start=None, stop=None):
    """The exporters' samples with the absent values kept (as None): the
    reference model run with NaN standing for an absent value."""
    marked = [(ts, rate, [(c, NAN if v is None else v) for c, v in samples]) for ts, rate, samples in plan]
    rows = [(t, c, None if isinstance(v, float) and math.isnan(v) else v) for t, c, v in samples_of(marked)
            if (start is None or t >= start) and (stop is None or t < stop)]
    return by_channel(rows, channels)


def expected_resampled(plan, channels, rate, method, start=None, stop=None):
    samples = [(t, c, v) for t, c, v in samples_of(plan)
               if (start is None or t >= start) and (stop is None or t < stop)]
    return by_channel([(s, c, v) for _, s, c, v in resampled(samples, rate, method)], channels)


# Blocks of every format over two data files: format 1 (one channel), 2
# (interleaved), 3 (with absent values), 0 (one value, rate 0), a block that
# is not later than the last accepted one (skipped), channel 7 that the meta
# file does not list.
PLAN = [
    (10.0, 1000, [(0, v) for v in (5, -6, 7, 8)]),
    (20.0, 500, [(0, 1), (1, 2), (2, 3), (0, 4), (1, 5), (2, 6)]),
    (15.0, 1000, [(0, 99), (1, 99)]),  # not later than 20.0: skipped
    (30.0, 250, [(0, -1), (1, None), (2, 9), (0, None), (1, 12), (2, None), (0, 3), (1, 4), (2, 5), (7, 70)]),
    (40.0, 0, [(1, 42)]),
    (41.0, 1000, [(2, 2 ** 23 - 1), (2, -2 ** 23)]),
]
LISTED = [0, 1, 2]


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    return make(tmp_path_factory.mktemp("arrays"), PLAN, files=[3, 3], channels=LISTED)


@pytest.mark.parametrize("channels, start, stop", [
    (None, None, None),
    ([2, 0], None, None),      # the caller's order
    ([1, 1, 5], None, None),   # duplicates once; a channel without samples is there, empty
    ([0], None, None),         # the format-1 block of another channel is passed over
    (None, 20.0, 32.0),        # start <= t < stop: 20.0 in, 32.0 out
    ([0, 1], 30.0, None),
    (None, None, 30.0),
    (None, 1000.0, None),      # nothing selected: every channel empty
])
@pytest.mark.parametrize("sized", [True, False], ids=["sized", "grown"])
def test_raw_samples_with_absent_values(rec, channels, start, stop, sized):
    keys = channels and list(dict.fromkeys(channels))
    got = decode(rec, channels, start, stop, sized=sized)
    # None selects the listed channels and every channel that has samples.
    assert list(got) == (keys or sorted(set(LISTED) | {7}))
    assert got == expected_raw(PLAN, list(got), start, stop)


@pytest.mark.parametrize("rate", [10, 3, 1000])
@pytest.mark.parametrize("method", [2, 1])
@pytest.mark.parametrize("channels, start, stop", [(None, None, None), ([2], None, None), (None, 20.0, 40.5)])
def test_resampled_values_are_the_exporters(rec, rate, method, channels, start, stop):
    got = decode(rec, channels, start, stop, rate, method)
    assert got == expected_resampled(PLAN, list(got), rate, method, start, stop)


def test_resampled_values_match_the_txt_export(tmp_path, rec):
    # The exporter itself: its lines, read back, are the arrays (the open
    # intervals' start times are printed with two decimals).
    out = tmp_path / "out.txt"
    for method in (1, 2):
        export.export_txt(rec, bytes(out), resample_rate=3, resample_method=method)
        lines = [line.split() for line in out.read_text().splitlines() if line and not line.startswith("#")]
        got = decode(rec, None, None, None, 3, method)
        flat = sorted((c, round(t, 2), round(v, 6)) for c, (ts, vs) in got.items() for t, v in zip(ts, vs))
        assert flat == sorted((int(c), round(float(t), 2), float(v)) for t, c, v in lines)


def test_every_interval_absent_gives_no_value(tmp_path):
    # Resampled, absent values are left out as the exporters leave them out;
    # an interval with only absent values has no entry.
    plan = [(1.0, 100, [(0, None)] * 20 + [(0, 4), (0, 6)])]
    meta = make(tmp_path, plan, channels=[0])
    assert decode(meta, resample_rate=10) == {0: ([200.0], [5.0])}
    assert decode(meta)[0][1] == [None] * 20 + [4, 6]


def test_larger_data_files(tmp_path):
    # Data files of a few hundred kB: blocks of odd sizes and blocks of tens
    # of thousands of samples, with and without presence bytes.
    plan = []
    for i in range(160):
        n = 41 + 131 * (i % 9)
        samples = [(k % 3, None if (k * i) % 7 == 3 else k * 1000 - i) for k in range(n)]
        if i % 4 == 0:
            samples = [(1, v if v is not None else 0) for _, v in samples]  # one channel, no absent value
        plan.append((1.0 + i, 1000, samples))
    # Long blocks of 4-byte values, with and without absent ones.
    plan[30] = (31.0, 1000, [(k % 2, None if k % 5 == 0 else k * 70001 - 2 ** 31) for k in range(30000)])
    plan[31] = (32.0, 250, [(2, 2 ** 31 - 1 - k) for k in range(20000)])
    meta = make(tmp_path, plan, files=[100, 60], channels=[0, 1, 2])
    got = decode(meta)
    assert got == expected_raw(plan, [0, 1, 2])
    data_bytes = sum(f.stat().st_size for f in (tmp_path / "rec").glob("*.qvrf"))
    read, grown = _bytes_read(lambda: decode(meta, sized=False))
    assert grown == got
    if read is not None:  # without the sizing pass each data file is read once
        assert data_bytes <= read < 1.5 * data_bytes <= 0.75 * _bytes_read(lambda: decode(meta))[0]
    assert decode(meta, [1], None, None, 7, 1) == expected_resampled(plan, [1], 7, 1)
    # Cut anywhere: the exporters' error.
    data = tmp_path / "rec" / "data000.qvrf"
    whole = data.read_bytes()
    for cut in (30, 40, 65536, 2 * 65536 + 5, len(whole) - 1):
        data.write_bytes(whole[:cut])
        expected = _error_of(lambda: export.export_txt(meta, bytes(tmp_path / "out")))
        assert _error_of(lambda: _native.decode(meta)) == expected, cut


def _bytes_read(call):
    """The bytes this process read during ``call`` (None where the system
    does not count them), and its result."""
    def read_so_far():
        try:
            with open("/proc/self/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])
        except (OSError, StopIteration):
            return None
    before = read_so_far()
    result = call()
    after = read_so_far()
    return (None if before is None or after is None else after - before), result


if given is not None:
    blocks_strategy = st.lists(st.tuples(
        st.sampled_from([0.0, 0.5, 1.0, 7.25, 100.0, 250.0, 1000.0]),
        st.sampled_from([0, 3, 250, 1000]),
        st.lists(st.tuples(st.integers(0, 3), st.one_of(st.none(), st.integers(-2 ** 23, 2 ** 23 - 1))),
                 min_size=1, max_size=20)), max_size=8)

    @given(plan=blocks_strategy, rate=st.sampled_from([1, 7, 10, 333]), method=st.sampled_from([0, 1, 2, 5]),
           start=st.one_of(st.none(), st.sampled_from([0.0, 1.0, 100.0])))
    def test_any_recording_matches_the_models(tmp_path_factory, plan, rate, method, start):
        plan = [(ts, r if len(s) > 1 else 0, s) for ts, r, s in plan]  # rate 0 only for single values
        meta = make(tmp_path_factory.mktemp("any"), plan, channels=[0, 1])
        got = decode(meta, start_ms=start)
        assert got == expected_raw(plan, list(got), start)
        got = decode(meta, [3, 1, 0], start, None, rate, method)
        assert got == expected_resampled(plan, [3, 1, 0], rate, 2 if method == 2 else 1, start)


def _error_of(call):
    try:
        call()
    except Exception as e:
        return type(e), str(e)
    return None


# Malformed or missing files: the exception is the TXT export's, type and
# message, whether it arises with the interpreter lock held (meta file, data
# file headers) or while a data file is decoded without it.
def _write(tmp_path, meta=None, data=None):
    blocks = [block(1.0 + i, 1000, [(0, i), (1, -i)]) for i in range(3)]
    (tmp_path / "d.bin").write_bytes(data_file_bytes(blocks) if data is None else data(blocks))
    meta_path = tmp_path / "m.bin"
    meta_path.write_bytes(meta_bytes(channels=[0, 1], files=["d.bin"]) if meta is None else meta)
    return bytes(meta_path)


MALFORMED = {
    "meta missing": lambda tmp: bytes(tmp / "none.bin"),
    "meta magic": lambda tmp: _write(tmp, meta=b"QVRX" + meta_bytes()[4:]),
    "meta cut": lambda tmp: _write(tmp, meta=meta_bytes(files=["d.bin"])[:30]),
    "meta data format": lambda tmp: _write(tmp, meta=meta_bytes(files=["d.bin"], data_format=b"raw\0")),
    "data file missing": lambda tmp: _write(tmp, meta=meta_bytes(files=["gone.bin"])),
    "data magic": lambda tmp: _write(tmp, data=lambda b: b"ABCD" + data_file_bytes(b)[4:]),
    "data format": lambda tmp: _write(tmp, data=lambda b: data_file_bytes(b, data_format=b"xyz\0")),
    "data header cut": lambda tmp: _write(tmp, data=lambda b: data_file_bytes(b)[:35]),
    "block cut": lambda tmp: _write(tmp, data=lambda b: data_file_bytes(b)[:-3]),
    "block format": lambda tmp: _write(tmp, data=lambda b: data_file_bytes([b[0], b"\x07" + b[1][1:]])),
    "block width": lambda tmp: _write(tmp, data=lambda b: data_file_bytes([b[0][:3] + b"\x05" + b[0][4:]])),
}


@pytest.mark.parametrize("case", list(MALFORMED))
@pytest.mark.parametrize("resample_rate", [0, 10])
def test_malformed_files_raise_as_the_exporters(tmp_path, case, resample_rate):
    meta = MALFORMED[case](tmp_path)
    expected = _error_of(lambda: export.export_txt(meta, bytes(tmp_path / "out"), resample_rate=resample_rate,
                                                   resample_method=2 if resample_rate else 0))
    assert expected is not None
    assert _error_of(lambda: _native.decode(meta, None, None, None, resample_rate, 2)) == expected


def test_no_stream_stays_open_after_a_failure(tmp_path):
    before = set(os.listdir("/proc/self/fd"))
    for case in ("block cut", "data format", "meta cut"):
        meta = MALFORMED[case](tmp_path)
        with pytest.raises(Exception):
            _native.decode(meta)
    assert set(os.listdir("/proc/self/fd")) == before


@pytest.mark.parametrize("kwargs, error", [
    ({"channels": [-1]}, ValueError),
    ({"channels": [256]}, ValueError),
    ({"channels": ["0"]}, TypeError),
    ({"channels": 3}, TypeError),
    ({"start_ms": NAN}, ValueError),
    ({"stop_ms": "10"}, TypeError),
    ({"resample_rate": -1}, ValueError),
    ({"resample_rate": 1.5}, TypeError),
    ({"resample_method": "median"}, ValueError),
    ({"resample_method": 2.0}, TypeError),
])
@needs_numpy
def test_to_numpy_refuses_bad_arguments(rec, kwargs, error):
    with pytest.raises(error):
        arrays.to_numpy(rec, **kwargs)


@pytest.mark.parametrize("args, error", [
    (("m.bin",), TypeError),                       # paths are bytes
    ((b"m\0.bin",), ValueError),
    ((b"m.bin", [300]), ValueError),
    ((b"m.bin", [-2]), ValueError),
    ((b"m.bin", None, float("nan")), ValueError),
    ((b"m.bin", None, None, "10"), TypeError),
])
def test_decode_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        _native.decode(*args)


@needs_numpy
def test_to_numpy_wraps_the_buffers_without_copying(rec):
    got = arrays.to_numpy(os.fsdecode(rec), resample_method="first")
    expected = expected_raw(PLAN, list(got))
    for channel, (times, values) in got.items():
        assert times.dtype == values.dtype == numpy.float64
        assert isinstance(times.base, _native.SampleBuffer) and isinstance(values.base, _native.SampleBuffer)
        assert times.flags.writeable and times.flags.c_contiguous
        assert times.tolist() == expected[channel][0]
        assert [None if math.isnan(v) else v for v in values.tolist()] == expected[channel][1]
    # The method by name or by the exporters' number, the path as str or bytes.
    for name, number in (("mean", 2), ("first", 1)):
        by_name = arrays.to_numpy(rec, resample_rate=10, resample_method=name)
        by_number = arrays.to_numpy(os.fsdecode(rec), resample_rate=10, resample_method=number)
        assert {c: (t.tolist(), v.tolist()) for c, (t, v) in by_name.items()} == \
            {c: (t.tolist(), v.tolist()) for c, (t, v) in by_number.items()} == \
            {c: tuple(x) for c, x in expected_resampled(PLAN, list(by_name), 10, number).items()}


@needs_numpy
def test_an_array_keeps_its_buffer_and_frees_it_when_deleted(tmp_path):
    base = block(0.0, 1000, [(c, c) for c in range(4)] * 250)
    meta = write_recording(str(tmp_path), files=[[retimed(base, 1.0 + i) for i in range(50)]])
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        got = arrays.to_numpy(meta, channels=[0])
        times, values = got[0]
        held = tracemalloc.get_traced_memory()[0] - before
        assert held >= 2 * 8 * 12500  # both arrays of channel 0, shrunk to fit
        buffers = [weakref.ref(times.base), weakref.ref(values.base)]
        del got
        assert all(b() is not None for b in buffers) and times[1] == 5.0
        del times, values
        assert all(b() is None for b in buffers)
        assert tracemalloc.get_traced_memory()[0] - before < 4096
    finally:
        tracemalloc.stop()


def test_a_buffer_is_a_float64_vector(rec):
    times, values = _native.decode(rec, [1])[1]
    view = memoryview(values)
    assert (view.format, view.itemsize, view.ndim, view.shape, view.readonly) == ("d", 8, 1, (6,), False)
    empty = memoryview(_native.decode(rec, [9])[9][0])
    assert (empty.shape, empty.tolist()) == ((0,), [])
    with pytest.raises(TypeError):
        _native.SampleBuffer()


def test_to_numpy_without_numpy_names_the_debian_package(monkeypatch):
    import builtins
    real_import = builtins.__import__

    def no_numpy(name, *args, **kwargs):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("No module named 'numpy'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_numpy)
    with pytest.raises(ImportError, match="python3-numpy"):
        arrays.to_numpy(b"m.bin")


@pytest.fixture(scope="module")
def endless_recording(tmp_path_factory):
    """A recording that lists one data file 3000 times: its decode runs for a
    while even when nothing of it is kept."""
    directory = tmp_path_factory.mktemp("endless")
    base = block(0.0, 1000, [(c, c * 100 - 7) for c in range(4)] * 250)
    (directory / "d.bin").write_bytes(data_file_bytes([retimed(base, 1.0 + i) for i in range(100)]))
    meta = directory / "m.bin"
    meta.write_bytes(meta_bytes(channels=[0, 1, 2, 3], files=["d.bin"] * 3000))
    return bytes(meta)


def test_other_threads_run_during_a_decode(endless_recording):
    # The data files are open only inside the call: a thread that sees one
    # open ran while the decode was under way, which it cannot while the
    # decode holds the lock.  Channel 9 has no samples, so nothing is kept.
    data = os.path.join(os.path.dirname(os.fsdecode(endless_recording)), "d.bin")
    seen, done = [], threading.Event()

    def watch():
        while not done.is_set():
            if holds_open(data):
                seen.append(True)
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        assert decode(endless_recording, [9]) == {9: ([], [])}
    finally:
        done.set()
        watcher.join()
    assert seen == [True]


class Interrupted(Exception):
    pass


def test_a_signal_handler_stops_a_decode(endless_recording):
    # Ctrl-C during a decode: the handler runs while the decode is under way,
    # its exception ends the decode and is raised by it, nothing stays open.
    data = os.path.join(os.path.dirname(os.fsdecode(endless_recording)), "d.bin")
    during = []

    def handler(signum, frame):
        during.append(holds_open(data))
        raise Interrupted()

    done = threading.Event()

    def sender():
        while not done.is_set():
            if holds_open(data):
                os.kill(os.getpid(), signal.SIGINT)
                return

    before = set(os.listdir("/proc/self/fd"))
    old = signal.signal(signal.SIGINT, handler)
    thread = threading.Thread(target=sender)
    thread.start()
    try:
        with pytest.raises(Interrupted):
            _native.decode(endless_recording, None, None, None, 10, 2)
    finally:
        done.set()
        thread.join()
        signal.signal(signal.SIGINT, old)
    assert during == [True]
    assert set(os.listdir("/proc/self/fd")) == before
