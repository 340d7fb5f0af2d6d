"""A recording in MNE and pandas (Recording.to_mne, to_dataframe), the
per-channel facts (sample_rates, units, start_time) and qvs export to EDF
on the command line."""
import datetime
import importlib.util
import os
import sys
import types

import pytest

import qvs
from qvs.interop import MNE_OLDEST
from qvs_fixtures import interleaved, mne_for_to_mne, run_qvs, value
from recording_writer import block, write_recording

np = pytest.importorskip("numpy", reason="the conversions need numpy (Debian's python3-numpy)")

START = datetime.datetime(2026, 12, 25, 10, 30, 0)


@pytest.fixture
def gapped(tmp_path):
    """Channels 0 and 1 at 500/s from 1 s: 0.2 s, a gap of 2 s, 0.2 s;
    channel 1 absent at its samples 5 to 9 of the first block."""
    blocks = [interleaved(1000.0, 500, [0, 1], 100, value, absent={(1, i) for i in range(5, 10)}),
              interleaved(3200.0, 500, [0, 1], 100, value)]
    return write_recording(str(tmp_path / "gapped"), device_name="amp", channels=[0, 1], files=[blocks])


@pytest.fixture
def two_rates(tmp_path):
    """Channel 0 at 1000/s and channel 5 at 250/s (2 ms later: a block
    must be later than the one before), one second each, twice."""
    fast = [block(1000.0 * k, 1000, [(0, k * 1000 + i) for i in range(1000)]) for k in range(2)]
    slow = [block(1000.0 * k + 2, 250, [(5, -i) for i in range(250)]) for k in range(2)]
    blocks = [b for pair in zip(fast, slow) for b in pair]
    return write_recording(str(tmp_path / "rates"), channels=[0, 5], files=[blocks])


def mne_or_skip():
    return pytest.importorskip("mne", minversion=MNE_OLDEST,
                               reason="MNE is Debian's python3-mne, not installed for this interpreter")


def test_to_mne_holds_the_samples_with_gaps_and_absent_values_annotated(gapped):
    mne = mne_or_skip()
    rec = qvs.open(gapped, start=START)
    raw = rec.to_mne()
    assert isinstance(raw, mne.io.RawArray)
    assert raw.ch_names == ["ch 0", "ch 1"] and raw.info["sfreq"] == 500.0
    assert raw.get_channel_types() == ["eeg", "eeg"]
    # Slot k lies at the first block's time + k / 500 s: 0.2 s, 2 s of nothing, 0.2 s.
    assert raw.n_times == 100 + 1000 + 100
    data = raw.get_data()
    arrays = rec.to_numpy()
    for row, channel in zip(data, (0, 1)):
        times, values = arrays[channel]
        slots = np.rint((times - 1000.0) * 0.5 - (0.0 if channel == 0 else 0.5)).astype(int)
        # Without a value (the gap, the absent samples): the line between the values around.
        expected = np.full(raw.n_times, np.nan)
        expected[slots] = values
        known = np.nonzero(~np.isnan(expected))[0]
        expected = np.interp(np.arange(raw.n_times), known, expected[known]) * 1e-6
        assert np.allclose(row, expected, rtol=1e-12, atol=0)
        assert np.array_equal(row[known], expected[known])
    assert raw.info["meas_date"] == (START + datetime.timedelta(seconds=1)).replace(tzinfo=datetime.timezone.utc)
    annotations = sorted((a["description"], round(a["onset"], 6), round(a["duration"], 6), tuple(a["ch_names"]))
                         for a in raw.annotations)
    assert annotations == [("BAD_ACQ_SKIP", 0.2, 2.0, ()), ("BAD_absent", 0.01, 0.01, ("ch 1",))]


def test_to_mne_takes_one_rate_or_resamples_on_request(two_rates):
    mne_or_skip()
    rec = qvs.open(two_rates)
    with pytest.raises(ValueError, match=r"ch 0 at 1000 Hz; ch 5 at 250 Hz; pass sfreq="):
        rec.to_mne()
    one = rec.to_mne(channels=[5])
    assert (one.ch_names, one.info["sfreq"], one.info["meas_date"]) == (["ch 5"], 250.0, None)
    assert np.array_equal(one.get_data()[0], np.tile(-np.arange(250.0), 2) * 1e-6)
    both = rec.to_mne(sfreq=1000)
    assert both.ch_names == ["ch 0", "ch 5"] and both.info["sfreq"] == 1000.0 and both.n_times == 2000
    assert np.array_equal(both.get_data()[0], np.concatenate([np.arange(1000.0), 1000 + np.arange(1000.0)]) * 1e-6)
    with pytest.raises(ValueError, match="ch 3 has no samples"):
        rec.to_mne(channels=[3])


def test_to_mne_units_of_current_voltage_and_resistance(tmp_path):
    mne = mne_or_skip()
    # A device whose name starts with "E" has current, voltage and resistance channels.
    meta = write_recording(str(tmp_path / "e"), device_name="EIS", channels=[0, 1, 2],
                           files=[[interleaved(0.0, 100, [0, 1, 2], 50, value)]])
    raw = qvs.open(meta).to_mne()
    FIFF = mne.io.constants.FIFF
    assert raw.get_channel_types() == ["misc", "eeg", "misc"]
    assert [ch["unit"] for ch in raw.info["chs"]] == [FIFF.FIFF_UNIT_A, FIFF.FIFF_UNIT_V, FIFF.FIFF_UNIT_OHM]
    data = raw.get_data()
    i = np.arange(50.0)
    # nA, uV, and resistance stored in ohms (its unit kohm scales it by 1/1000).
    assert np.allclose(data[0], (100 + i) * 1e-9, rtol=1e-12, atol=0)
    assert np.allclose(data[1], (200 + i) * 1e-6, rtol=1e-12, atol=0)
    assert np.allclose(data[2], 300 + i, rtol=1e-12, atol=0)


def test_to_dataframe_long_and_wide(gapped, two_rates):
    pandas = pytest.importorskip("pandas", reason="pandas is Debian's python3-pandas, not installed here")
    rec = qvs.open(gapped)
    long = rec.to_dataframe()
    assert list(long.columns) == ["time", "channel", "value"]
    arrays = rec.to_numpy()
    assert np.array_equal(long["time"].to_numpy(), np.concatenate([arrays[c][0] for c in (0, 1)]) / 1000.0)
    assert np.array_equal(long["channel"].to_numpy(), np.repeat([0, 1], [200, 200]))
    assert np.array_equal(long["value"].to_numpy(), np.concatenate([arrays[c][1] for c in (0, 1)]),
                          equal_nan=True)
    assert long.attrs["units"] == {0: "uV", 1: "uV"}
    wide = rec.to_dataframe(wide=True)
    assert isinstance(wide, pandas.DataFrame) and list(wide.columns) == ["ch 0", "ch 1"]
    assert len(wide) == 1200 and wide.index[0] == 1.0 and wide.index[1] == 1.002
    assert wide["ch 0"].iloc[:100].tolist() == [100.0 + i for i in range(100)]
    assert wide["ch 0"].iloc[100:1100].isna().all() and wide["ch 1"].iloc[5:10].isna().all()
    by_rate = qvs.open(two_rates).to_dataframe(wide=True)
    assert sorted(by_rate) == [250.0, 1000.0]
    assert list(by_rate[250.0].columns) == ["ch 5"] and len(by_rate[250.0]) == 500
    assert list(by_rate[1000.0].columns) == ["ch 0"] and len(by_rate[1000.0]) == 2000


def test_channel_facts(gapped, two_rates, tmp_path):
    rec = qvs.open(gapped)
    assert rec.sample_rates == {0: 500.0, 1: 500.0}
    assert rec.units == {0: ("voltage", "uV", 1.0), 1: ("voltage", "uV", 1.0)}
    assert rec.start_time is None and qvs.open(gapped, start=START).start_time == START
    with pytest.raises(TypeError, match="datetime"):
        qvs.open(gapped, start="2026-12-25")
    assert qvs.open(two_rates).sample_rates == {0: 1000.0, 5: 250.0}
    changing = write_recording(str(tmp_path / "changing"), channels=[0], files=[[
        block(0.0, 100, [(0, 1)] * 10), block(200.0, 200, [(0, 1)] * 10)]])
    with pytest.raises(ValueError, match=r"ch 0 changes its sample rate from 100 to 200 per second at 0\.200 s"):
        qvs.open(changing).sample_rates


def test_a_missing_tool_is_named_with_its_debian_package(gapped, monkeypatch):
    rec = qvs.open(gapped)
    for module, call, package in (("mne", rec.to_mne, "python3-mne"), ("pandas", rec.to_dataframe, "python3-pandas")):
        monkeypatch.setitem(sys.modules, module, None)  # an import of it fails
        with pytest.raises(ImportError, match="install the Debian package %s" % package):
            call()


def test_an_mne_too_old_for_to_mne_is_named_with_the_one_it_needs(gapped, monkeypatch):
    old = types.ModuleType("mne")
    old.__version__ = "0.19.1"  # Debian bullseye's
    monkeypatch.setitem(sys.modules, "mne", old)
    with pytest.raises(ImportError, match=r"^Recording\.to_mne needs MNE 0\.23 or later, and this interpreter has "
                                          r"MNE 0\.19\.1: install a newer one$"):
        qvs.open(gapped).to_mne()


def test_qvs_export_to_edf_and_bdf(gapped, tmp_path):
    out = str(tmp_path / "out.edf")
    done = run_qvs("export", gapped, out, "--start", "2026-12-25T10:30:00")
    assert (done.returncode, done.stderr) == (0, "")
    with open(out, "rb") as f:
        header = f.read(256)
    # The first record starts 1 s after the recording's time 0.
    assert header[168:184] == b"25.12.2610.30.01" and header[192:197] == b"EDF+C"
    assert header[88:168].rstrip() == b"Startdate 25-DEC-2026 X X amp_06:05:04:03:02:01"
    assert sorted(os.listdir(str(tmp_path))) == ["gapped", "out.edf"]  # no temporary file left
    bdf = str(tmp_path / "out.bdf")
    assert run_qvs("export", gapped, bdf, "--channels", "1").returncode == 0
    with open(bdf, "rb") as f:
        assert f.read(8) == b"\xffBIOSEMI"
    fifo = str(tmp_path / "fifo.edf")
    os.mkfifo(fifo)
    done = run_qvs("export", gapped, fifo)
    assert done.returncode == 1 and "must go to a regular file" in done.stderr
    for args in (["--resample", "10"], ["--header"]):
        done = run_qvs("export", gapped, out, *args)
        assert done.returncode == 2 and "not for EDF and BDF exports" in done.stderr
    done = run_qvs("export", gapped, str(tmp_path / "x.txt"), "--start", "2026-12-25T10:30:00")
    assert done.returncode == 2 and "--start-time is for EDF and BDF exports only" in done.stderr


def test_a_grid_the_machine_cannot_have_is_refused_before_it_is_allocated(gapped, tmp_path):
    # As a fuzzer found it: a data file of two blocks, the second's time stamp
    # far out (4e8 s at 1000 per second: 3.2 TB of slots).
    from qvs import _native
    from recording_writer import data_file_bytes

    far = tmp_path / "far"
    write_recording(str(far), channels=[0], files=[[]])
    (far / "data000.qvrf").write_bytes(data_file_bytes([block(0.0, 1000, [(0, 1), (0, 2)]),
                                                        block(4e11, 1000, [(0, 3), (0, 4)])]))
    rec = qvs.open(str(far / "recording.qvrm"))
    message = (r"^a grid of the recording's samples from 0\.000 s to 400000000\.001 s would take 3200\.0 GB "
               r"\(400000000002 slots of 8 bytes in 1 channel at 1000 per second\), more than (this machine's memory|"
               r"the memory this process can address|the largest array of this interpreter) \(\d+\.\d [MG]B\); "
               r"read a part of it: fewer channels "
               r"\(to_mne\(channels=\.\.\.\), to_dataframe\(channels=\.\.\., wide=True\)\), or a span of time "
               r"\(to_numpy\(start_ms=\.\.\., stop_ms=\.\.\.\), iter_chunks\(\)\)$")
    calls = [lambda: _native.grid(rec._snapshot, None, None), lambda: _native.grid(rec._snapshot, [0], [])]
    if importlib.util.find_spec("pandas"):
        calls.append(lambda: rec.to_dataframe(wide=True))
    if mne_for_to_mne():
        calls.append(rec.to_mne)
    for call in calls:
        with pytest.raises(MemoryError, match=message) as e:
            call()
        assert e.value.kind == "out-of-memory"
    # What needs no grid reads it: the rates, the arrays, an EDF+D file.
    assert rec.sample_rates == {0: 1000.0} and list(rec.to_numpy()[0][1]) == [1, 2, 3, 4]
    assert rec.export_edf(str(tmp_path / "far.edf"), discontinuous=True)["format"] == "EDF+D"
    with pytest.raises(ValueError, match=r"^an EDF\+C file of the recording would span 4629\.6 days from its first "
                       r"sample to its last \(400000001 data records of 1 s, at least 800\.0 GB\), of which 2 records "
                       r"hold samples: more records than its header holds \(99999999\); discontinuous=True leaves out "
                       r"the records without samples \(EDF\+D\)$"):
        rec.export_edf(str(tmp_path / "far.edf"))
    # The bound counts every selected channel's slots, first to last sample:
    # 2 x 1200 (2.4 s at 500 per second) of 8 bytes.
    source = qvs.open(gapped)._snapshot
    assert _native.grid(source, max_bytes=19200)["channels"][1]["samples"] == 200
    for max_bytes, channels in [(19199, None), (9599, [1])]:
        with pytest.raises(MemoryError, match=r"would take %d bytes \(%d slots of 8 bytes in %d channels? at 500 per "
                                              r"second\), more than the limit given \(%d bytes\)" % (
                                                  max_bytes + 1, (max_bytes + 1) // 8, len(channels or [0, 1]),
                                                  max_bytes)):
            _native.grid(source, channels, max_bytes=max_bytes)
    with pytest.raises(ValueError, match="max_bytes"):
        _native.grid(source, max_bytes=-1)


@pytest.mark.parametrize("given, message", [
    (dict(names=["Fp1"]), r"names= has 1 entry for 2 channels"),
    (dict(names=["Fp1", "Fp1"]), r"the name 'Fp1' is given to channels 0 and 1"),
    (dict(names={1: "ch 0"}), r"the name 'ch 0' is given to channels 0 and 1"),
    (dict(names={7: "Fp1"}), r"names= gives channel 7, which is not in the recording"),
    (dict(types=["eeg", "ekg"]), r"the type 'ekg' of channel 1 is none of MNE's channel types"),
    (dict(names=["Fp1", " x"]), r"spaces at an end"),
    (dict(names=["Fp1", "a-name-of-17-char"]), r"the EDF label 'a-name-of-17-char' of channel 1 has 17 characters"),
    (dict(names=["Fp1", "Fp2-F4-longer"], types=["eeg", "temperature"]), r"EDF label 'Temp Fp2-F4-longer' of channel 1 has 18"),
])
def test_names_and_types_that_cannot_be_are_refused_before_anything_is_written(gapped, tmp_path, given, message):
    rec = qvs.open(gapped)
    out = tmp_path / "x.edf"
    calls = [lambda: rec.export_edf(out, **given), lambda: rec.export_edf(out, channels=[0, 1], **given)]
    if "EDF label" not in message:  # EDF's label field is EDF's only
        calls += [lambda: rec.to_dataframe(wide=True, **given), lambda: rec.to_dataframe(**given)]
        if mne_for_to_mne():
            calls.append(lambda: rec.to_mne(**given))
    for call in calls:
        with pytest.raises(ValueError, match=message) as e:
            call()
        assert e.value.kind == "layout" and not out.exists()


def test_named_typed_window_read_back_by_mne(tmp_path):
    """EDF labels "EEG Fp1", "ECG ..." and "EMG ..." that MNE reads back as
    names and types, the annotations naming the channel, and a window whose
    first sample starts the file, in the EDF as in to_mne."""
    mne = mne_or_skip()
    absent = {(1, i) for i in range(300, 350)}
    blocks = [interleaved(1000.0 + 1000.0 * k, 500, [0, 1, 2], 500, lambda c, i: (c + 1) * 100 + i % 50,
                          absent=absent if k == 1 else ()) for k in range(4)]
    meta = write_recording(str(tmp_path / "named"), device_name="amp", channels=[0, 1, 2], files=[blocks])
    rec = qvs.open(meta, start=START)
    given = dict(names=["Fp1", "Heart", "Chin"], types={1: "ecg", 2: "emg"}, start_ms=1500.0, stop_ms=3500.0)
    out = str(tmp_path / "named.edf")
    result = rec.export_edf(out, **given)
    assert [s["label"] for s in result["signals"]] == ["Fp1", "ECG Heart", "EMG Chin"]
    raw = mne.io.read_raw_edf(out, infer_types=True, preload=True, verbose="error")
    direct = rec.to_mne(**given)
    assert raw.ch_names == direct.ch_names == ["Fp1", "Heart", "Chin"]
    assert direct.get_channel_types() == ["eeg", "ecg", "emg"]
    assert raw.get_channel_types()[1:] == ["ecg", "emg"]
    assert raw.n_times == direct.n_times == 1000
    # Both begin with the window's first sample, at the recording's start
    # plus 1.5 s (MNE's EDF reader takes the header's whole seconds).
    first = (START + datetime.timedelta(seconds=1.5)).replace(tzinfo=datetime.timezone.utc)
    assert direct.info["meas_date"] == first and raw.info["meas_date"] == first.replace(microsecond=0)
    times, values = rec.to_numpy([0], start_ms=1500.0, stop_ms=3500.0)[0]
    assert np.allclose(raw.get_data()[0], values * 1e-6, atol=1e-9) and np.array_equal(direct.get_data()[0],
                                                                                      values * 1e-6)
    # The absent span (2.6 s to 2.7 s of recording time) names the channel by its name.
    for a in (raw.annotations, direct.annotations):
        marked = [(round(x["onset"], 6), round(x["duration"], 6), tuple(x.get("ch_names", ()))) for x in a
                  if x["description"].startswith("BAD_absent")]
        assert marked == [(1.1, 0.1, ("Heart",))] or marked == [(1.1, 0.1, ())], marked
    assert [x["description"] for x in raw.annotations if x["description"].startswith("BAD_absent")] == \
        ["BAD_absent ECG Heart"]
    frame = rec.to_dataframe(names=given["names"], start_ms=1500.0, stop_ms=3500.0)
    assert list(frame["channel"].cat.categories) == ["Fp1", "Heart", "Chin"] and len(frame) == 3000
    assert frame["time"].min() == 1.5 and frame["time"].max() < 3.5


def test_windows_of_iter_chunks_and_npz_are_to_numpys(gapped, tmp_path):
    rec = qvs.open(gapped)
    for resample in (0, 100):
        whole = rec.to_numpy(start_ms=1050.0, stop_ms=3250.5, resample_rate=resample)
        parts = list(rec.iter_chunks(1.0, start_ms=1050.0, stop_ms=3250.5, resample_rate=resample))
        for c in (0, 1):
            for k in (0, 1):
                joined = np.concatenate([p[c][k] for p in parts if c in p])
                assert np.array_equal(joined, whole[c][k], equal_nan=True)
    rec.to_npz(tmp_path / "w.npz", start_ms=1050.0, stop_ms=3250.5)
    with np.load(str(tmp_path / "w.npz")) as z:
        assert np.array_equal(z["ch1_times"], rec.to_numpy(start_ms=1050.0, stop_ms=3250.5)[1][0])


def test_qvs_export_names_types_and_window(gapped, tmp_path):
    mne = mne_or_skip()
    out = str(tmp_path / "w.edf")
    done = run_qvs("export", gapped, out, "--names", "Fp1,Heart", "--types", "eeg,ecg", "--from", "1.05", "--to",
                   "3.25", "--start", "2026-12-25T10:30:00")
    assert done.returncode == 0, done.stderr
    raw = mne.io.read_raw_edf(out, infer_types=True, verbose="error")
    assert raw.ch_names == ["Fp1", "Heart"] and raw.get_channel_types() == ["eeg", "ecg"]
    assert raw.info["meas_date"] == (START + datetime.timedelta(seconds=1)).replace(tzinfo=datetime.timezone.utc)
    with open(out, "rb") as f:  # the start's hundredths of a second are in the first record's time-keeping TAL
        assert b"+0.05\x14\x14" in f.read()
    txt = str(tmp_path / "w.txt")
    assert run_qvs("export", gapped, txt, "--from", "1.05", "--to", "3.25").returncode == 0
    lines = [line.split() for line in open(txt) if line[:1].isdigit()]
    expected = qvs.open(gapped).to_numpy(start_ms=1050.0, stop_ms=3250.0)
    assert len(lines) == sum(len(t) for t, _ in expected.values())
    assert min(float(t) for t, _, _ in lines) == 1050.0 and max(float(t) for t, _, _ in lines) < 3250.0
    csv = str(tmp_path / "w.csv")
    assert run_qvs("export", gapped, csv, "--from", "1.05", "--to", "3.25").returncode == 0
    rows = [line.rstrip("\n").split(",") for line in open(csv) if not line.startswith("#")]
    for c in (0, 1):
        column = [float(r[2 * c]) for r in rows if r[2 * c]]
        assert np.array_equal(np.array(column), expected[c][0])
    for options, words in ((["--names", "Fp1,Fp1"], "the name 'Fp1' is given to channels 0 and 1"),
                           (["--types", "eeg,ekg"], "none of MNE's channel types"),
                           (["--names", "Fp1"], None), (["--from", "2", "--to", "1"], "--to must be later")):
        done = run_qvs("export", gapped, str(tmp_path / "bad.edf"), *options)
        assert done.returncode == (2 if words else 1) and not os.path.exists(str(tmp_path / "bad.edf"))
        assert words is None or done.stderr.strip().splitlines()[-1].endswith(words) or words in done.stderr


def test_a_filter_sees_no_step_at_absent_values(tmp_path):
    """A 1-40 Hz filter of to_mne's channel within 1 s of its absent span
    stays within the channel's filtered range elsewhere."""
    mne = mne_or_skip()
    # 20 s at 1000 per second: 180 uV of offset, 10 Hz of 30 uV and noise
    # of 10 uV; channel 0 without values from 8 s to 10 s.
    noise = np.random.default_rng(2).normal(0.0, 10.0, 20000)
    wave = lambda c, i: int(round(180 + 30 * np.sin(2 * np.pi * 10 * i / 1000.0) + noise[i]))
    blocks = [interleaved(1000.0 * k, 1000, [0, 1], 1000, lambda c, i, k=k: wave(c, k * 1000 + i),
                          absent={(0, i) for i in range(1000)} if k in (8, 9) else ()) for k in range(20)]
    rec = qvs.open(write_recording(str(tmp_path / "absent"), channels=[0, 1], files=[blocks]))
    raw = rec.to_mne()
    assert [(a["description"], a["onset"], a["duration"], tuple(a["ch_names"])) for a in raw.annotations] == [
        ("BAD_absent", 8.0, 2.0, ("ch 0",))]
    row = raw.copy().filter(1.0, 40.0, picks="all", verbose="error").get_data()[0]
    t = np.arange(len(row)) / 1000.0
    near = ((t >= 7.0) & (t < 8.0)) | ((t >= 10.0) & (t < 11.0))
    # Elsewhere: away from the span and from the ends, where the filter starts.
    elsewhere = ((t >= 2.0) & (t < 6.0)) | ((t >= 12.0) & (t < 18.0))
    low, high = row[elsewhere].min(), row[elsewhere].max()
    assert low < -30e-6 and high > 30e-6
    assert row[near].min() >= low and row[near].max() <= high


def test_jittered_and_overlapping_blocks_in_mne_and_pandas(tmp_path):
    """Stamps that jitter by 0.3 ms at 1000 per second take their slots; a
    block 20 ms early has its first 20 samples passed over, annotated and
    warned about, in to_mne and to_dataframe(wide=True) alike."""
    pandas = pytest.importorskip("pandas", reason="pandas is Debian's python3-pandas, not installed here")
    mne_or_skip()
    import random

    rnd = random.Random(5)
    stamps = [1000.0 * k + rnd.choice((-0.3, 0.3)) for k in range(10)]
    stamps[6] -= 20.0
    blocks = [interleaved(t, 1000, [0], 1000, lambda c, i, k=k: k * 1000 + i) for k, t in enumerate(stamps)]
    rec = qvs.open(write_recording(str(tmp_path / "jitter"), channels=[0], files=[blocks]))
    expected = np.concatenate([np.arange(6000.0), 6000 + np.arange(20, 1000.0), np.full(20, np.nan),
                               7000 + np.arange(3000.0)])
    for call in (rec.to_mne, lambda: rec.to_dataframe(wide=True)):
        with pytest.warns(qvs.errors.OverlappingSamplesWarning,
                          match=r"^20 samples passed over where blocks overlap the samples before them "
                          r"\(ch 0: 20\)$"):
            result = call()
        if isinstance(result, pandas.DataFrame):
            assert np.array_equal(result["ch 0"].to_numpy(), expected, equal_nan=True)
        else:
            data = result.get_data()[0] * 1e6
            assert np.allclose(data[~np.isnan(expected)], expected[~np.isnan(expected)], rtol=0, atol=1e-9)
            assert [(a["description"], round(a["onset"], 6), round(a["duration"], 6), tuple(a["ch_names"]))
                    for a in result.annotations] == [("overlap", 5.98, 0.02, ("ch 0",)),
                                                     ("BAD_ACQ_SKIP", 6.98, 0.02, ())]
