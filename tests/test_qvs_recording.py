"""qvs.open and Recording: the meta file's fields with typed parameter
values, the summary read from block headers, and malformed files refused as
the exporters refuse them."""
import os
import pathlib

import pytest

import export
import qvs
import qvs.edf
from export_fixtures import meta_bytes, read_bytes, write_recording
from qvs_fixtures import MIXED_DROPPED, MIXED_PARAMETERS, MIXED_VALUES, mixed_samples, write_mixed


@pytest.fixture
def mixed(tmp_path):
    return write_mixed(str(tmp_path / "rec"), device_name="EEG-8", mac=bytes([1, 2, 3, 4, 5, 0xAB]),
                       serial=bytes([0, 2, 1, 3, 0, 0]))


@pytest.mark.parametrize("as_type", [os.fsdecode, bytes, lambda p: pathlib.Path(os.fsdecode(p))], ids=["str", "bytes", "PathLike"])
def test_meta_fields(mixed, as_type):
    rec = qvs.open(as_type(mixed))
    assert rec.path == os.fsdecode(mixed)
    assert (rec.device_name, rec.device_address, rec.device_serial) == ("EEG-8", "AB:05:04:03:02:01",
                                                                        bytes([0, 2, 1, 3, 0, 0]))
    assert rec.version == 1 and rec.data_format == b"rec\x00" and rec.uuid == bytes(range(16))
    assert [(p.name, p.value) for p in rec.parameters] == [(p.name, v) for p, v in zip(MIXED_PARAMETERS, MIXED_VALUES)]
    assert [type(p.value) for p in rec.parameters][4:7] == [bool, list, str]
    assert rec.parameter("CHANNEL") == [0, 1, 2, 3] and rec.parameter("nothing", 7) == 7
    assert rec.channels == [0, 1, 2, 3]  # the repeated 1 kept once
    directory = os.path.dirname(os.fsdecode(mixed))
    assert rec.data_files == [directory + "/part0.qvrf", directory + "/part1.qvrf"]


@pytest.mark.parametrize("name, serial, identify", [
    ("EEG", bytes(6), True), ("amp", bytes([0, 2, 1, 5, 0, 0]), True), ("amp", bytes([0, 2, 1, 6, 0, 0]), False),
    ("amp", bytes([0, 2, 1, 2, 0, 1]), False), ("", bytes(6), False)])
def test_device_units(tmp_path, name, serial, identify):
    rec = qvs.open(write_recording(str(tmp_path), device_name=name, serial=serial))
    assert rec.device_identify is identify
    expected = ["current", "voltage", "resister"] if identify else ["voltage"] * 3
    assert [rec.unit(c)[0] for c in (3, 4, 5)] == expected
    assert rec.unit(2)[2] == (0.001 if identify else 1.0)


def test_summary_against_the_blocks_written(mixed):
    summary = qvs.open(mixed).summary()
    samples = mixed_samples()
    expected = {}
    for t, channel, value in samples:
        entry = expected.setdefault(channel, [0, 0, t, t])
        entry[0 if value is not None else 1] += 1
        entry[2], entry[3] = min(entry[2], t), max(entry[3], t)
    assert {c: [s.samples, s.absent, s.first_ms, s.last_ms] for c, s in summary.channels.items()} == expected
    assert list(summary.channels) == sorted(expected)
    assert summary.dropped_blocks == MIXED_DROPPED and summary.blocks == 10 - MIXED_DROPPED
    assert (summary.start_ms, summary.end_ms) == (min(s[0] for s in samples), max(s[0] for s in samples))
    assert summary.samples + summary.absent == len(samples)
    assert summary.data_bytes == sum(os.path.getsize(p) for p in qvs.open(mixed).data_files)


def test_summary_of_a_recording_without_samples(tmp_path):
    summary = qvs.open(write_recording(str(tmp_path), files=[[]])).summary()
    assert (summary.channels, summary.blocks, summary.start_ms, summary.duration_s) == ({}, 0, None, 0.0)


# Malformed recordings: (name, change) where change(directory, meta path)
# damages the recording written by the mixed fixture.
def _rewrite(path, change):
    data = read_bytes(path)
    with open(path, "wb") as f:
        f.write(change(data))


def _meta(change):
    return lambda d, meta: _rewrite(meta, change)


def _data(n, change):
    return lambda d, meta: _rewrite(os.path.join(d, "part%d.qvrf" % n), change)


MALFORMED = [
    ("missing meta", lambda d, meta: os.remove(meta)),
    ("meta magic", _meta(lambda b: b"QVRX" + b[4:])),
    ("meta short magic", _meta(lambda b: b[:3])),
    ("meta cut in the parameters", _meta(lambda b: b[:60])),
    ("meta cut in the file list", _meta(lambda b: b[:-3])),
    ("meta data format", _meta(lambda b: b[:32] + b"xyz\x00" + b[36:])),
    ("parameter collection", _meta(lambda b: b.replace(b"\x07CHANNELLB", b"\x07CHANNELXB"))),
    ("parameter type", _meta(lambda b: b.replace(b"\x04RATE0H", b"\x04RATE0Q"))),
    ("missing data file", lambda d, meta: os.remove(os.path.join(d, "part1.qvrf"))),
    ("empty data file", _data(0, lambda b: b"")),
    ("data magic", _data(1, lambda b: b"ABCD" + b[4:])),
    ("data format", _data(0, lambda b: b[:33] + b"REC\x00" + b[37:])),
    ("data header cut", _data(0, lambda b: b[:35])),
    ("block header cut", _data(1, lambda b: b + b"\x01\x00")),
    ("block data cut", _data(1, lambda b: b[:-1])),
    ("block format", _data(0, lambda b: b[:37] + b"\x07" + b[38:])),
    ("block width", _data(0, lambda b: b[:40] + b"\x05" + b[41:])),
]


@pytest.mark.parametrize("change", [pytest.param(c, id=name) for name, c in MALFORMED])
def test_malformed_recordings_fail_as_the_exporter_fails(mixed, tmp_path, change):
    change(os.path.dirname(os.fsdecode(mixed)), os.fsdecode(mixed))
    with pytest.raises(Exception) as native:
        export.export_txt(mixed, os.fsencode(str(tmp_path / "out.txt")))
    with pytest.raises(Exception) as ours:
        qvs.open(mixed).summary()
    assert (type(ours.value), str(ours.value)) == (type(native.value), str(native.value))


def test_a_data_file_error_names_the_file(mixed):
    path = os.path.join(os.path.dirname(os.fsdecode(mixed)), "part1.qvrf")
    _rewrite(path, lambda b: b[:-1])
    with pytest.raises(EOFError) as e:
        qvs.open(mixed).summary()
    assert e.value.path == path


def test_meta_without_parameters_channels_or_files(tmp_path):
    path = tmp_path / "m.qvrm"
    path.write_bytes(meta_bytes(device_name=""))
    rec = qvs.open(str(path))
    assert (rec.device_name, rec.parameters, rec.channels, rec.data_files) == ("", [], [], [])
    assert rec.summary().blocks == 0


@pytest.mark.parametrize("as_type", [os.fsdecode, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_exports_through_the_recording_are_the_export_modules(mixed, tmp_path, as_type):
    rec = qvs.open(mixed)
    counts = {c: (s.samples, s.absent) for c, s in rec.summary().channels.items()}  # channel 2 is not selected
    calls = [  # (Recording's call, the export module's of the same file)
        (lambda out: rec.export_csv(out, channels=[3, 0]),
         lambda out: export.export_csv(mixed, out, [3, 0], duration=0)),
        (lambda out: rec.export_csv(out, include_header=True, shift_channel=True, resample_rate=10, duration=1),
         lambda out: export.export_csv(mixed, out, rec.channels, 1, 10, 2, True, True)),
        (lambda out: rec.export_txt(out, resample_rate=10, resample_method="first"),
         lambda out: export.export_txt(mixed, out, 10, 1)),
        (lambda out: rec.export_txt(out, resample_rate=10, shift_channel=True, progress=lambda done, total: None),
         lambda out: export.export_txt(mixed, out, 10, 2, True)),
    ]
    for ours, theirs in calls:
        assert ours(as_type(str(tmp_path / "a"))) == counts
        theirs(os.fsencode(str(tmp_path / "b")))
        assert read_bytes(tmp_path / "a") == read_bytes(tmp_path / "b")


def test_exports_through_the_recording_pass_over_damage_and_refuse_bad_options(mixed, tmp_path):
    rec = qvs.open(mixed)
    _rewrite(os.path.join(os.path.dirname(os.fsdecode(mixed)), "part1.qvrf"), lambda b: b[:-1])
    out = str(tmp_path / "o")
    with pytest.raises(EOFError):
        rec.export_txt(out)
    with pytest.warns(qvs.DamagedDataWarning, match="part1.qvrf: at byte"):
        counts = rec.export_txt(out, damaged="skip")
    expected = {}
    with pytest.warns(qvs.DamagedDataWarning):
        export.export_txt(mixed, os.fsencode(out), damaged="skip", counts=expected)
        summary = rec.summary(damaged="skip")
    assert counts == expected == {c: (s.samples, s.absent) for c, s in summary.channels.items()}
    for call, error in [(lambda: rec.export_txt(out, resample_method="median"), ValueError),
                        (lambda: rec.export_csv(out, resample_rate=-1), ValueError),
                        (lambda: rec.export_csv(out, damaged="ignore"), ValueError),
                        (lambda: rec.export_txt(out, resample_rate=1.5), TypeError)]:
        with pytest.raises(error):
            call()



def _plot(rec, out):
    pytest.importorskip("matplotlib")
    from qvs import plot

    plot.plot_recording(rec, out)


# Every writer of qvs as (write(rec, path), whether it needs numpy, whether
# the words are the export module's: the CSV and TXT exports refuse the
# recording's files themselves).
WRITERS = [
    pytest.param(lambda rec, out: rec.to_npz(out), True, False, id="to_npz"),
    pytest.param(lambda rec, out: rec.export_edf(out), False, False, id="export_edf"),
    pytest.param(lambda rec, out: qvs.edf.export_edf(rec.path, out), False, False, id="qvs.edf.export_edf"),
    pytest.param(_plot, True, False, id="plot_recording"),
    pytest.param(lambda rec, out: rec.export_csv(out), False, True, id="export_csv"),
    pytest.param(lambda rec, out: rec.export_txt(out), False, True, id="export_txt"),
]


@pytest.mark.parametrize("write, numpy, module_words", WRITERS)
def test_no_writer_writes_over_the_recording(mixed, tmp_path, write, numpy, module_words):
    if numpy:
        pytest.importorskip("numpy")
    rec = qvs.open(mixed)
    meta, data = rec.path, rec.data_files[1]
    os.symlink(data, str(tmp_path / "link"))
    os.link(meta, str(tmp_path / "hard"))
    before = {p: read_bytes(p) for p in [meta] + rec.data_files}
    for out, detail in [(meta, None), (data, data), (str(tmp_path / "link"), data), (str(tmp_path / "hard"), None)]:
        with pytest.raises(ValueError) as e:
            write(rec, out)
        assert (e.value.kind, getattr(e.value, "detail", None)) == ("output-is-recording", detail)
        if module_words:
            assert str(e.value) == ("export_path is the recording meta file" if detail is None
                                    else "export_path is recording file : part1.qvrf")
        elif detail is None:
            assert str(e.value) == "%s is the recording's meta file, which the export would overwrite" % out
        else:
            assert str(e.value) == "%s is the recording's data file %s, which the export would overwrite" % (out, data)
    assert {p: read_bytes(p) for p in before} == before
    assert sorted(os.listdir(str(tmp_path))) == ["hard", "link", "rec"]
