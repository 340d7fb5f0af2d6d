"""The meta file read once: qvs._native.read_meta keeps the bytes it read in
a snapshot, which every native reading takes in place of the meta path, and
a Recording reads its meta file only when it is made: every reading it
makes afterwards gives what it gave with the meta file there, the meta file
gone."""
import os

import pytest

import qvs
from qvs import _native
from qvs.interop import MNE_OLDEST
from export_fixtures import block, write_recording


def _optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


np = _optional("numpy")


@pytest.fixture
def regular(tmp_path):
    """Two channels interleaved at 500/s each, an absent value in every
    block of channel 1, over two data files."""
    blocks = [block(1.0 + 10.0 * b, 1000, [(c, None if c == 1 and i == 3 else 100 * b + i) for i in range(5)
                                           for c in (0, 1)]) for b in range(20)]
    return write_recording(str(tmp_path / "rec"), channels=[0, 1], files=[blocks[:10], blocks[10:]])


def _plain(value):
    """A value to compare, NaN as None."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if hasattr(value, "tolist"):
        return _plain(value.tolist())
    return None if isinstance(value, float) and value != value else value


def _arrays(by_channel):
    return _plain(by_channel)


def _npz(rec, out):
    rec.to_npz(str(out), seconds=0.05)
    with np.load(str(out)) as f:
        return {name: _plain(f[name]) for name in f.files}


def _repair(rec, out):
    checks = rec.repair(str(out))
    return [(c.path, c.size, c.runs) for c in checks], sorted((n, (out / n).read_bytes()) for n in os.listdir(out))


def _mne(rec):
    raw = rec.to_mne()
    return _plain(raw.get_data()), [(a["onset"], a["description"]) for a in raw.annotations]


# Each reading of a Recording as a value to compare: (name, needs, reading(rec, out)).
READINGS = [
    ("summary", None, lambda rec, out: {c: (s.samples, s.absent, s.first_ms, s.last_ms)
                                        for c, s in rec.summary().channels.items()}),
    ("check", None, lambda rec, out: [(f.path, f.size, f.runs) for f in rec.check()]),
    ("repair", None, _repair),
    ("sample_rates", None, lambda rec, out: rec.sample_rates),
    ("export_edf", None, lambda rec, out: (rec.export_edf(str(out)), out.read_bytes())),
    ("to_numpy", "numpy", lambda rec, out: _arrays(rec.to_numpy())),
    ("iter_chunks", "numpy", lambda rec, out: [_arrays(w) for w in rec.iter_chunks(seconds=0.05)]),
    ("to_npz", "numpy", _npz),
    ("to_dataframe", "pandas", lambda rec, out: _plain(rec.to_dataframe(wide=True).to_dict())),
    ("to_mne", "mne", lambda rec, out: _mne(rec)),
]


@pytest.mark.parametrize("reading", [pytest.param(r, id=r[0]) for r in READINGS])
def test_every_reading_of_a_recording_parses_the_meta_file_it_read(regular, tmp_path, reading):
    _, needs, read = reading
    if needs is not None:
        pytest.importorskip(needs, minversion=MNE_OLDEST if needs == "mne" else None,
                            reason="needs %s, which this interpreter has not" % needs)
    expected = read(qvs.open(regular), tmp_path / "before")
    rec = qvs.open(regular)
    os.remove(regular)  # the data files beside it stay
    assert read(rec, tmp_path / "after") == expected  # repair's copy of the meta file included


def test_read_meta_keeps_the_files_bytes_for_every_native_reading(regular, tmp_path):
    with open(regular, "rb") as f:
        original = f.read()
    meta = _native.read_meta(regular)
    snapshot = meta.pop("snapshot")
    assert (type(snapshot), bytes(snapshot), snapshot.path) == (_native.MetaSnapshot, original, regular)
    readings = [
        lambda source: _native.summary(source),
        lambda source: _native.scan(source),
        lambda source: {c: [bytes(b) for b in buffers] for c, buffers in _native.decode(source).items()},
        lambda source: [(t, {c: [bytes(b) for b in buffers] for c, buffers in w.items()})
                        for t, w in _native.chunks(source, 50.0)],
        lambda source: _native.grid(source, None, None, False),
    ]
    expected = [read(regular) for read in readings]
    os.rename(regular, regular + b".gone")  # the data files are found beside the snapshot's path
    assert [read(snapshot) for read in readings] == expected
    again = _native.read_meta(snapshot)
    assert again.pop("snapshot") is snapshot and again == meta
    with pytest.raises(FileNotFoundError):
        _native.summary(regular)
    with pytest.raises(TypeError):
        _native.MetaSnapshot()
    with pytest.raises(TypeError):
        _native.summary(memoryview(snapshot))


def test_the_edf_export_refuses_the_meta_file_it_read(regular):
    rec = qvs.open(regular)
    original = bytes(rec._snapshot)
    with pytest.raises(ValueError, match="is the recording's meta file"):
        rec.export_edf(regular)
    with open(regular, "rb") as f:
        assert f.read() == original


def test_a_file_that_is_no_meta_file_is_read_no_further_than_its_magic(tmp_path):
    path = tmp_path / "video.mp4"
    path.write_bytes(b"\x00\x00\x00\x18ftypmp42" + bytes(8 << 20))
    before = _bytes_read()
    with pytest.raises(OSError, match="^illegal recording meta file header : $"):
        _native.read_meta(os.fsencode(str(path)))
    after = _bytes_read()
    if before is not None and after is not None:
        assert after - before < 1 << 20


def _bytes_read():
    """The bytes this process has read, where the system counts them."""
    try:
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])
    except (OSError, StopIteration):
        return None
