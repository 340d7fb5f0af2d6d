"""Recording.export_edf: EDF+ and BDF+ files read back by a reader written
from the format's description (edf_fixtures.read_edf, on every file written
here) and by MNE; the record duration, lossless and scaled values, gaps and
absent values in the annotations, the header's start, and the refusals."""
import datetime
import os
import warnings
from fractions import Fraction

import pytest

import qvs
from blocks import block
from edf_fixtures import FORMATS, interleaved, read_edf, single, spread, write
from export_fixtures import DAMAGE_BLOCKS, block_starts, data_file_bytes, write_data_files
from qvs_fixtures import run_qvs
from recording_writer import retimed

# A physical value in a dimension, in the quantity's unit (uV, nA, kOhm).
IN_UNIT = {"uV": 1.0, "mV": 1e3, "V": 1e6, "nA": 1.0, "uA": 1e3, "mA": 1e6, "A": 1e9, "kOhm": 1.0, "MOhm": 1e3,
           "GOhm": 1e6}
QUANTITY = {"uV": ("uV", "mV", "V"), "nA": ("nA", "uA", "mA", "A"), "kOhm": ("kOhm", "MOhm", "GOhm")}
EQUIPMENT = "amp_06:05:04:03:02:01"  # the recording writer's device and address


def needs_numpy():
    return pytest.importorskip("numpy", reason="the values are compared with to_numpy's, which needs numpy")


def needs_mne():
    return pytest.importorskip("mne", reason="MNE is Debian's python3-mne, not installed for this interpreter")


class Case:
    """A recording and what its export holds: ``annotations`` as (text,
    onset, duration) texts of seconds after the first record; ``scaled``:
    the channels scaled in each format; ``dimensions`` of its signals."""

    def __init__(self, name, files, annotations=(), continuous=True, scaled=None, device_name="amp",
                 dimensions=None, records=None):
        self.name, self.files, self.device_name = name, files, device_name
        self.annotations = [(text, Fraction(onset), Fraction(duration)) for text, onset, duration in annotations]
        self.continuous, self.records = continuous, records
        self.scaled = scaled or {"edf": set(), "bdf": set()}
        self.dimensions = dimensions

    def __repr__(self):
        return self.name


def value(c, i):
    return (c + 1) * 1000 + i % 500 - 250


GAP = "BAD_ACQ_SKIP gap"
FULL_16 = spread(-32768, 32767)
FULL_24 = spread(-(1 << 23), (1 << 23) - 1)
FULL_32 = spread(-(1 << 31), (1 << 31) - 1)

CASES = [
    Case("1ch-width1", lambda: [[single(0.0, 1000, 0, [spread(-128, 127)(0, i) for i in range(500)], width=1),
                                 single(500.0, 1000, 0, [spread(-128, 127)(0, i) for i in range(500)], width=1)]]),
    # Interleaved channels lie 1/1500 s apart: each on its own phase.
    Case("3ch-width2", lambda: [[interleaved(0.0, 500, [0, 1, 2], 500, FULL_16)],
                                [interleaved(1000.0, 500, [0, 1, 2], 500, FULL_16)]]),
    Case("16ch", lambda: [[interleaved(1000.0 * k, 250, range(16), 250, value) for k in range(2)]]),
    Case("width3", lambda: [[single(0.0, 1000, 0, [FULL_24(0, i) for i in range(1000)], width=3)]],
         scaled={"edf": {0}, "bdf": set()}),
    Case("width4-in-24-bits", lambda: [[single(0.0, 1000, 0, [FULL_24(0, i) for i in range(1000)], width=4)]],
         scaled={"edf": {0}, "bdf": set()}),
    # Width 2 first, whose range would settle the scale without the values,
    # then width 4: the values' range is read after all.
    Case("width2-then-width4", lambda: [[single(0.0, 1000, 0, [FULL_16(0, i) for i in range(500)]),
                                         single(500.0, 1000, 0, [FULL_24(0, i) for i in range(500)], width=4)]],
         scaled={"edf": {0}, "bdf": set()}),
    Case("width4-beyond-24-bits", lambda: [[single(0.0, 1000, 0, [FULL_32(0, i) for i in range(1000)], width=4)]],
         scaled={"edf": {0}, "bdf": {0}}),
    # A device named "E...": current, voltage and resistance by channel mod 3.
    Case("units", lambda: [[interleaved(0.0, 100, range(6), 100, spread(-30000, 30000))]], device_name="EIS",
         dimensions=["nA", "uV", "kOhm"] * 2),
    Case("units-24-bits", lambda: [[interleaved(0.0, 100, range(3), 100, spread(-8000000, 8000000), width=3)]],
         device_name="EIS", dimensions=["nA", "uV", "kOhm"], scaled={"edf": {0, 1, 2}, "bdf": set()}),
    # Channel 1's blocks come 2 ms after channel 0's (time stamps increase).
    Case("two-rates", lambda: [[b for k in range(3) for b in (single(1000.0 * k, 1000, 0, range(k, k + 1000)),
                                                               single(1000.0 * k + 2, 250, 1, range(-k, 250 - k)))]]),
    # 0 to 0.5 s, nothing, 2 to 2.5 s: the second record holds no sample,
    # and is there, filled (EDF+C).
    Case("gap-1.5s", lambda: [[interleaved(0.0, 500, [0, 1], 250, value),
                               interleaved(2000.0, 500, [0, 1], 250, value)]],
         annotations=[(GAP, "0.5", "1.5"), ("BAD_absent ch 0", "2.5", "0.5"), ("BAD_absent ch 1", "2.5", "0.5")],
         records=3),
    # Channel 0 stops at 0.5 s, channel 1 at 0.7 s, both go on at 2.3 s: the
    # gap is from 0.7 s, channel 0's absence before it, and the time before
    # 2.3 s in the third record is the gap's.
    Case("gap-and-absent", lambda: [[single(0.0, 500, 0, range(250)), single(1.0, 500, 1, range(350)),
                                     single(2300.0, 500, 0, range(250)), single(2301.0, 500, 1, range(250))]],
         annotations=[("BAD_absent ch 0", "0.5", "0.2"), (GAP, "0.7", "1.6"), ("BAD_absent ch 0", "2.8", "0.2"),
                      ("BAD_absent ch 1", "2.8", "0.2")], records=3),
    Case("gap-0.3s", lambda: [[interleaved(0.0, 500, [0, 1], 250, value),
                               interleaved(800.0, 500, [0, 1], 600, value)]],
         annotations=[(GAP, "0.5", "0.3")]),
    # Channel 0 absent from 0.7 to 0.8 s; channel 1 from 0.4 s only.
    Case("absent", lambda: [[interleaved(0.0, 500, [0], 500, value, absent={(0, i) for i in range(350, 400)}),
                             single(400.0, 500, 1, range(300))]],
         annotations=[("BAD_absent ch 1", "0", "0.4"), ("BAD_absent ch 0", "0.7", "0.1")]),
    # 125 annotations in the first second and 50 in the last: more than the
    # first record holds, so that some go into the next.
    Case("absent-scattered", lambda: [[interleaved(0.0, 500, [0], 500, value,
                                                   absent={(0, i) for i in range(0, 500, 4)}),
                                       interleaved(1000.0, 500, [0], 500, value,
                                                   absent={(0, i) for i in range(0, 500, 10)})]],
         annotations=[("BAD_absent ch 0", "%g" % (0.002 * i), "0.002") for i in range(0, 500, 4)] +
         [("BAD_absent ch 0", "%g" % (1 + 0.002 * i), "0.002") for i in range(0, 500, 10)]),
    # Channel 0 stops after 0.5 s, channel 1 goes on: no gap, channel 0 absent.
    Case("hole-in-one-channel", lambda: [[single(0.0, 1000, 1, range(2000)), single(1.0, 500, 0, range(250))]],
         annotations=[("BAD_absent ch 0", "0.5", "1.5")]),
    # Less than a period off the slot that is due (0.3 late, 0.7 early, 0.5
    # late): that slot; 1.1 periods late: one slot left out.
    Case("jitter", lambda: [[single(t, 100, 0, range(k * 100, k * 100 + 100))
                             for k, t in enumerate((0.0, 1003.0, 1996.0, 3007.0, 4012.0))]],
         annotations=[(GAP, "3", "0.01"), ("BAD_absent ch 0", "5.01", "0.99")]),
    Case("one-sample", lambda: [[single(5.0, 100, 0, [7])]], annotations=[("BAD_absent ch 0", "0.01", "0.99")]),
    Case("all-absent-channel", lambda: [[interleaved(0.0, 500, [0, 1], 500, value,
                                                     absent={(1, i) for i in range(500)})]],
         annotations=[("BAD_absent ch 1", "0", "1")]),
    Case("constant-beyond-16-bits", lambda: [[single(0.0, 100, 0, [100000] * 100, width=4)]],
         scaled={"edf": {0}, "bdf": set()}),
    # Channel 1's 600 s come first in the data file and move the writer's
    # window of records on; channel 0's samples of the first 200 s come
    # after, for records written already.
    Case("late-channel", lambda: late_channel(), records=600,
         annotations=[("BAD_absent ch 0", "0", "0.001"), ("BAD_absent ch 0", "200.001", "399.999")]),
    # 300 s without a sample: more records than the writer's window holds,
    # written at the end, each channel on the line between its values.
    Case("gap-beyond-the-window", lambda: [[interleaved(0.0, 1000, range(8), 1000, value),
                                            interleaved(301000.0, 1000, range(8), 1000, value)]],
         annotations=[(GAP, "1", "300")], records=302),
    Case("3-hours", lambda: [[interleaved(600000.0 * k, 10, [0, 1], 6000, FULL_16) for k in range(9)],
                             [interleaved(600000.0 * k, 10, [0, 1], 6000, FULL_16) for k in range(9, 18)]],
         records=10800),
]


def late_channel():
    slow = single(0.0, 100, 1, [FULL_16(1, i) for i in range(60000)])
    fast = single(0.0, 5000, 0, [FULL_16(0, i) for i in range(5000)])
    return [[slow] + [retimed(fast, 1000.0 * k + 1.0) for k in range(200)]]


class Exported:
    def __init__(self, rec, result, path, fmt, caught):
        self.rec, self.result, self.path, self.fmt = rec, result, path, fmt
        self.warnings = [w for w in caught if issubclass(w.category, qvs.edf.ScaledValuesWarning)]
        self.edf = read_edf(path, fmt)


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """exported(case, fmt): the case's recording exported, once a module."""
    done = {}

    def get(case, fmt):
        if (case.name, fmt) not in done:
            directory = tmp_path_factory.mktemp(case.name)
            rec = qvs.open(write(directory / "rec", case.files(), device_name=case.device_name))
            path = str(directory / ("out." + fmt))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = rec.export_edf(path, format=fmt)
            done[case.name, fmt] = Exported(rec, result, path, fmt, caught)
        return done[case.name, fmt]
    return get


cases = pytest.mark.parametrize("case", CASES, ids=repr)
formats = pytest.mark.parametrize("fmt", ["edf", "bdf"])


@cases
@formats
def test_header_signals_and_annotations(exported, case, fmt):
    e = exported(case, fmt)
    edf, result, rec = e.edf, e.result, e.rec
    channels = sorted(rec.sample_rates)
    assert [s["label"] for s in edf.signals] == ["ch %d" % c for c in channels]
    assert [s["channel"] for s in result["signals"]] == channels
    assert edf.continuous == case.continuous and result["format"] == fmt.upper() + ("+C" if case.continuous else "+D")
    assert (result["records"], result["record_duration"]) == (edf.records, edf.header["duration"])
    if case.records is not None:
        assert edf.records == case.records
    # Unknown start: the header's unknown date, the first record at +0.
    assert (edf.header["startdate"], edf.header["starttime"], edf.record_times[0]) == ("01.01.85", "00.00.00", 0)
    assert edf.header["patient"] == "X X X X"
    assert edf.header["recording"] == "Startdate X X X %s_06:05:04:03:02:01" % case.device_name
    for s, written in zip(edf.signals, result["signals"]):
        channel = written["channel"]
        rate = Fraction(rec.sample_rates[channel]).limit_denominator(1000)
        assert s["samples"] == rate * edf.duration == written["samples_per_record"]
        _, unit, factor = rec.unit(channel)
        base = {"uV": "uV", "nA": "nA", "kohm": "kOhm"}[unit]
        if case.dimensions is not None:
            assert base == case.dimensions[channels.index(channel)]
        assert s["dimension"] in QUANTITY[base] and s["dimension"] == written["dimension"]
        assert (s["digital_min"], s["digital_max"]) == (written["digital_min"], written["digital_max"])
        assert (s["physical_min"], s["physical_max"]) == (Fraction(written["physical_min"]),
                                                          Fraction(written["physical_max"]))
        gain = (s["physical_max"] - s["physical_min"]) / (s["digital_max"] - s["digital_min"])
        assert float(gain) == pytest.approx(written["resolution"], rel=1e-12)
        lossless = channel not in case.scaled[fmt]
        assert written["lossless"] == lossless
        if lossless:
            # The digital value is the stored one: physical = digital x factor.
            assert s["dimension"] == base
            step = Fraction(factor).limit_denominator(1000)
            assert s["physical_min"] == s["digital_min"] * step and s["physical_max"] == s["digital_max"] * step
        else:
            assert (s["digital_min"], s["digital_max"]) == FORMATS[fmt][3]
    scaled = ["ch %d" % c for c in sorted(case.scaled[fmt])]
    assert len(e.warnings) == (1 if scaled else 0)
    if scaled:
        # Once, naming the scaled signals, at the caller's line.
        assert all(label in str(e.warnings[0].message) for label in scaled)
        assert e.warnings[0].filename == __file__
    assert edf.annotations == case.annotations
    assert result["annotations"] == len(case.annotations)
    assert result["gaps"] == sum(1 for a in case.annotations if a[0] == GAP)
    assert result["absent_spans"] == sum(1 for a in case.annotations if a[0].startswith("BAD_absent "))


def file_values(e, index):
    """Where signal ``index``'s samples lie in the file, flattened record after
    record: (positions of values, the values in the quantity's unit, positions
    without a value), from to_numpy's samples on the signal's slots."""
    np = needs_numpy()
    written = e.result["signals"][index]
    times, values = e.rec.to_numpy([written["channel"]])[written["channel"]]
    spr = written["samples_per_record"]
    # Slot k is k periods after the first block: a channel's phase (below a
    # period) is not in the file.  Samples within half a period of their
    # slot after the first sample's take it.
    period = 1000.0 / written["rate"]
    first = int(np.floor((times[0] - e.result["t0_ms"]) / period + 1e-9))
    slots = first + np.rint((times - times[0]) / period).astype(np.int64)
    grid = np.array(e.edf.grid_records(), dtype=np.int64)
    record_of = np.full(grid.max() + 1, -1, dtype=np.int64)  # a record's index by its place, -1 for none
    record_of[grid] = np.arange(len(grid))
    assert slots.min(initial=0) >= 0 and slots.max(initial=0) // spr <= grid.max()
    records = record_of[slots // spr]
    assert (records >= 0).all(), "samples on slots of no record"
    places = records * spr + slots % spr
    present = ~np.isnan(values)
    empty = np.ones(e.edf.records * spr, dtype=bool)
    empty[places[present]] = False
    return places[present], values[present] * e.rec.unit(written["channel"])[2], np.nonzero(empty)[0]


def filled(row, at, empty):
    """What the slots ``empty`` of ``row`` hold, filled from its values at
    ``at`` (0 where it has none)."""
    np = needs_numpy()
    if len(at) == 0:
        return np.zeros(len(empty))
    return np.interp(empty, at, row[at])


@cases
@formats
def test_digital_values_against_to_numpy(exported, case, fmt):
    np = needs_numpy()
    e = exported(case, fmt)
    for index, written in enumerate(e.result["signals"]):
        at, expected, empty = file_values(e, index)
        digital = np.array(e.edf.digital(index), dtype=np.int64)
        s = e.edf.signals[index]
        # Where the signal has no value the file holds the line between the
        # values around (the nearest one at the ends), rounded: no step.
        assert np.abs(digital[empty] - filled(digital, at, empty)).max(initial=0) <= 0.5 + 1e-9
        if written["lossless"]:
            factor = e.rec.unit(written["channel"])[2]
            assert np.array_equal(digital[at], np.rint(expected / factor).astype(np.int64))
        else:
            gain = float((s["physical_max"] - s["physical_min"]) / (s["digital_max"] - s["digital_min"]))
            physical = (float(s["physical_min"]) + (digital[at] - s["digital_min"]) * gain) * IN_UNIT[s["dimension"]]
            error = np.abs(physical - expected).max(initial=0.0)
            assert error <= gain * IN_UNIT[s["dimension"]] * (0.5 + 1e-6), (written["label"], error, gain)


def mne_scale(dimension):
    # MNE gives volts for uV and mV, and other dimensions' physical values as they are.
    return {"uV": 1e-6, "mV": 1e-3}.get(dimension, 1.0)


def read_mne(e, labels):
    mne = needs_mne()
    others = [s["label"] for s in e.edf.signals if s["label"] not in labels]
    reader = mne.io.read_raw_bdf if e.fmt == "bdf" else mne.io.read_raw_edf
    with warnings.catch_warnings():
        # EDF+D's later annotations lie beyond MNE's concatenated records; it
        # says so in a warning.
        warnings.simplefilter("ignore", RuntimeWarning)
        return reader(e.path, preload=True, exclude=others, verbose="error")


@cases
@formats
def test_mne_reads_it_back(exported, case, fmt):
    np = needs_numpy()
    e = exported(case, fmt)
    signals = e.result["signals"]
    for rate in sorted({s["rate"] for s in signals}):
        group = [i for i, s in enumerate(signals) if s["rate"] == rate]
        labels = [signals[i]["label"] for i in group]
        raw = read_mne(e, labels)
        assert raw.ch_names == labels and raw.info["sfreq"] == rate
        assert raw._orig_units == {signals[i]["label"]: signals[i]["dimension"].replace("uV", "\u00b5V") for i in group}
        data = raw.get_data()
        assert data.shape == (len(group), e.edf.records * signals[group[0]]["samples_per_record"])
        for row, i in zip(data, group):
            s = e.edf.signals[i]
            scale = mne_scale(s["dimension"])
            at, expected, empty = file_values(e, i)
            expected = expected / IN_UNIT[s["dimension"]] * scale
            step = signals[i]["resolution"] * scale
            # Lossless: the value itself; scaled: within half a step.
            tolerance = step * (1e-6 if signals[i]["lossless"] else 0.5 + 1e-6)
            assert np.abs(row[at] - expected).max(initial=0.0) <= tolerance
            digital = np.array(e.edf.digital(i), dtype=np.int64)
            expected_fill = e.edf.physical(i, digital[empty]) * scale
            assert np.allclose(row[empty], expected_fill, rtol=1e-9, atol=1e-15)
        # Annotations after the data are left out, those reaching beyond it
        # cut there.
        seconds = raw.n_times / rate
        expected = [(text, float(onset), round(float(min(duration, seconds - onset)), 7))
                    for text, onset, duration in case.annotations if onset < seconds]
        assert [(a["description"], round(a["onset"], 7), round(a["duration"], 7)) for a in raw.annotations] == \
            expected


@pytest.mark.parametrize("name, make, durations", [
    # 7 x 4000 samples a second: 56000 bytes in EDF, too many (84000) in BDF.
    ("7x4000Hz", lambda: [[interleaved(0.0, 4000, range(7), 4000, value)]], {"edf": "1", "bdf": "0.5"}),
    # 2.5 Hz: 0.4 s holds one sample; 0.8 s is its longest multiple within 1 s.
    ("2.5Hz", lambda: [[block(2, [(c, i) for i in range(10) for c in (0, 1)], sample_rate=5)]], {"edf": "0.8"}),
    ("1/3Hz", lambda: [[block(2, [(c, i) for i in range(4) for c in (0, 1, 2)], sample_rate=1)]], {"edf": "3"}),
    ("1000/3Hz", lambda: [[block(2, [(c, i) for i in range(999) for c in (0, 1, 2)], sample_rate=1000)]],
     {"edf": "0.999", "bdf": "0.999"}),
    ("1000Hz-and-400Hz", lambda: [[single(0.0, 1000, 0, range(1000)), single(1.0, 400, 1, range(400))]],
     {"edf": "1"}),
])
def test_record_duration(tmp_path, name, make, durations):
    rec = qvs.open(write(tmp_path / "rec", make()))
    for fmt, duration in durations.items():
        path = str(tmp_path / ("out." + fmt))
        result = rec.export_edf(path, format=fmt)
        edf = read_edf(path, fmt)
        assert edf.header["duration"] == result["record_duration"] == duration
        assert edf.record_bytes <= 61440
        for s, c in zip(edf.signals, sorted(rec.sample_rates)):
            assert s["samples"] == Fraction(rec.sample_rates[c]).limit_denominator(1000) * Fraction(duration)


@pytest.fixture
def short(tmp_path):
    """Channels 0 and 1 at 500/s from 1 s: 0.2 s, a gap of 1 s, 0.2 s (two
    records of 1 s)."""
    return write(tmp_path / "short", [[interleaved(1000.0, 500, [0, 1], 100, value),
                                      interleaved(2200.0, 500, [0, 1], 100, value)]])


@pytest.mark.parametrize("start, date, time, recording_date", [
    (datetime.datetime(2026, 12, 25, 10, 30, 0), "25.12.26", "10.30.01", "25-DEC-2026"),
    # The first record's second: the recording's time 0 plus its time.
    (datetime.datetime(1999, 12, 31, 23, 59, 59), "01.01.00", "00.00.00", "01-JAN-2000"),
    (datetime.datetime(1984, 12, 31, 23, 59, 59), "01.01.85", "00.00.00", "01-JAN-1985"),
    (datetime.datetime(2084, 12, 31, 23, 59, 58), "31.12.84", "23.59.59", "31-DEC-2084"),
    (datetime.datetime(2084, 12, 31, 23, 59, 59), "01.01.yy", "00.00.00", "01-JAN-2085"),
    (datetime.datetime(2150, 7, 4, 8, 0, 0), "04.07.yy", "08.00.01", "04-JUL-2150"),
])
@formats
def test_start_date_and_time(short, tmp_path, start, date, time, recording_date, fmt):
    path = str(tmp_path / ("out." + fmt))
    qvs.open(short).export_edf(path, format=fmt, start=start)
    edf = read_edf(path, fmt)
    assert (edf.header["startdate"], edf.header["starttime"]) == (date, time)
    assert edf.header["recording"] == "Startdate %s X X %s" % (recording_date, EQUIPMENT)
    assert edf.start == start + datetime.timedelta(seconds=1)
    assert edf.record_times[0] == 0


def test_start_of_a_fraction_of_a_second(short, tmp_path):
    # 10:30:00.75 + 1 s: the header says 10:30:01, the first record +0.75,
    # and the annotations' onsets count from the header's second.
    start = datetime.datetime(2026, 12, 25, 10, 30, 0, 750000)
    path = str(tmp_path / "out.edf")
    qvs.open(short, start=start).export_edf(path)
    edf = read_edf(path, "edf")
    assert (edf.header["startdate"], edf.header["starttime"]) == ("25.12.26", "10.30.01")
    assert edf.record_times == [Fraction("0.75"), Fraction("1.75")] and edf.continuous
    assert edf.annotations == [(GAP, Fraction("0.95"), Fraction(1)), ("BAD_absent ch 0", Fraction("2.15"),
                                                                      Fraction("0.6")),
                               ("BAD_absent ch 1", Fraction("2.15"), Fraction("0.6"))]
    # The recording's own start_time is the default; an explicit one wins.
    other = str(tmp_path / "other.edf")
    qvs.open(short, start=start).export_edf(other, start=datetime.datetime(2030, 1, 2, 3, 4, 5))
    assert read_edf(other, "edf").header["starttime"] == "03.04.06"


def test_start_with_mne(short, tmp_path):
    # MNE holds the start as a datetime from 0.20 on (before, as a tuple).
    pytest.importorskip("mne", minversion="0.20",
                        reason="MNE is Debian's python3-mne, not installed for this interpreter")
    start = datetime.datetime(2026, 12, 25, 10, 30, 0, 750000)
    path = str(tmp_path / "out.edf")
    rec = qvs.open(short)
    result = rec.export_edf(path, start=start)
    raw = read_mne(Exported(rec, result, path, "edf", []), ["ch 0", "ch 1"])
    # MNE takes the header's second and counts annotations from the first record.
    assert raw.info["meas_date"] == datetime.datetime(2026, 12, 25, 10, 30, 1, tzinfo=datetime.timezone.utc)
    assert [(a["description"], round(a["onset"], 7)) for a in raw.annotations] == [
        (GAP, 0.2), ("BAD_absent ch 0", 1.4), ("BAD_absent ch 1", 1.4)]


@pytest.mark.parametrize("start, words", [
    (datetime.datetime(1984, 12, 31, 23, 59, 58), "EDF+ holds start dates from 1985 on, not 1984-12-31"),
    (datetime.datetime(1970, 1, 1), "EDF+ holds start dates from 1985 on, not 1970-01-01"),
    # The first record's time (1 s) after the last second a date holds.
    (datetime.datetime(9999, 12, 31, 23, 59, 59), "EDF+ holds start dates up to the year 9999, not "
                                                  "9999-12-31T23:59:59 plus 1.000 s (the first record's time)")])
def test_a_start_that_edf_cannot_state_is_refused(short, tmp_path, start, words):
    path = tmp_path / "out.edf"
    with pytest.raises(ValueError) as e:
        qvs.open(short).export_edf(path, start=start)
    assert (str(e.value), e.value.kind) == (words, "layout")
    assert not path.exists()


@pytest.mark.parametrize("device_name, equipment", [
    ("Amp \u00e9 2", "Amp___2_06:05:04:03:02:01"),
    # The recording field holds 80 characters: the equipment is cut there.
    ("x" * 63, "x" * (80 - len("Startdate 25-DEC-2026 X X "))),
], ids=["non-ascii", "long"])
def test_device_name_becomes_one_printable_word(tmp_path, device_name, equipment):
    meta = write(tmp_path / "rec", [[single(0.0, 100, 0, range(100))]], device_name=device_name)
    path = str(tmp_path / "out.edf")
    qvs.open(meta).export_edf(path, start=datetime.datetime(2026, 12, 25))
    assert read_edf(path, "edf").equipment == equipment


def test_channels_chosen_and_ordered(tmp_path):
    meta = write(tmp_path / "rec", [[interleaved(0.0, 100, [0, 1, 2], 100, value)]])
    rec = qvs.open(meta)
    path = str(tmp_path / "out.bdf")
    with open(path, "wb") as f:
        f.write(b"longer than the export" * 10000)  # replaced, not overwritten in part
    result = rec.export_edf(path, channels=[2, 0], format="bdf")
    edf = read_edf(path, "bdf")
    assert [s["label"] for s in edf.signals] == ["ch 2", "ch 0"] == [s["label"] for s in result["signals"]]
    assert list(edf.digital(0)[:3]) == [value(2, i) for i in range(3)]
    assert list(edf.digital(1)[:3]) == [value(0, i) for i in range(3)]
    with pytest.raises(ValueError, match="ch 5 has no samples"):
        rec.export_edf(path, channels=[0, 5])


def test_the_selected_channels_first_sample_starts_the_file(tmp_path):
    # Channel 1 begins 0.4 s after channel 0: alone, the file starts there.
    meta = write(tmp_path / "rec", [[single(0.0, 500, 0, range(500)), single(400.0, 500, 1, range(300))]])
    path = str(tmp_path / "out.edf")
    start = datetime.datetime(2026, 12, 25, 10, 30, 0)
    result = qvs.open(meta).export_edf(path, channels=[1], start=start)
    edf = read_edf(path, "edf")
    assert result["t0_ms"] == 400.0 and edf.records == 1 and edf.header["starttime"] == "10.30.00"
    assert edf.record_times == [Fraction("0.4")]
    assert edf.annotations == [("BAD_absent ch 1", Fraction("1"), Fraction("0.4"))]  # after its last sample
    assert list(edf.digital(0)[:300]) == list(range(300))


def test_resistance_values_of_24_bits_are_lossless_in_bdf(tmp_path):
    # Width-3 values are BDF's digital values.  A resistance channel's
    # stored values are ohms (kohm x 0.001): at the 24-bit extremes its
    # bounds in kOhm ("-8388.608") need 9 characters, in Ohm 8.
    meta = write(tmp_path / "rec", [[interleaved(0.0, 100, [2], 100, FULL_24, width=3)]], device_name="EIS")
    path = str(tmp_path / "out.bdf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qvs.open(meta).export_edf(path, format="bdf")
    assert [str(w.message) for w in caught] == []
    signal, = result["signals"]
    assert signal["lossless"], signal
    edf = read_edf(path, "bdf")
    assert list(edf.digital(0)) == [FULL_24(2, i) for i in range(100)]


@pytest.mark.parametrize("wider", [False, True], ids=["widths-known", "wider-block-later"])
def test_progress_is_reported_to_the_end(short, tmp_path, wider):
    meta = short
    if wider:  # the analysis begun again at the second data file's wider block
        meta = write(tmp_path / "rec", [[single(0.0, 100, 0, range(100))],
                                        [single(1000.0, 100, 0, range(100), width=4)]])
    calls = []
    qvs.open(meta).export_edf(str(tmp_path / "out.edf"), progress=lambda done, total: calls.append((done, total)))
    total = calls[-1][1]
    assert total > 0 and calls[-1] == (total, total)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)
    assert all(of == total for _, of in calls)


def test_damaged_data_skipped_writes_the_good_blocks(tmp_path):
    whole = data_file_bytes(DAMAGE_BLOCKS[1])
    meta = write_data_files(str(tmp_path / "rec"), [data_file_bytes(DAMAGE_BLOCKS[0]), whole[:-10]])
    reference = write_data_files(str(tmp_path / "ref"), [data_file_bytes(DAMAGE_BLOCKS[0]),
                                                         data_file_bytes(DAMAGE_BLOCKS[1][:-1])])
    path, expected = str(tmp_path / "out.bdf"), str(tmp_path / "ref.bdf")
    with pytest.raises(EOFError):
        qvs.open(meta).export_edf(path, format="bdf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qvs.open(meta).export_edf(path, format="bdf", damaged="skip")
    assert [str(w.message) for w in caught] == [
        "%s: at byte %d: the file ends inside a block; 126 bytes passed over; the last good sample before it "
        "at 1.440 s" % (os.path.join(str(tmp_path / "rec"), "d1.qvrf"), block_starts(DAMAGE_BLOCKS[1])[-1])]
    qvs.open(reference).export_edf(expected, format="bdf")
    read_edf(path, "bdf")
    assert read(path) == read(expected)


@pytest.mark.parametrize("files, message", [
    ([[single(0.0, 100, 0, range(10)), single(200.0, 200, 0, range(10))]],
     r"ch 0 changes its sample rate from 100 to 200 per second at 0\.200 s"),
    ([[single(0.0, 100, 0, range(10)), single(200.0, 0, 0, range(10))]], r"ch 0: a block without a sample rate"),
    ([[block(0, [5], channel=0, time_stamp=100.0)]], r"ch 0: a block without a sample rate"),
    ([[block(2, [(0, 1), (1, 1), (0, 2), (0, 3)], time_stamp=0.0, sample_rate=100)]],
     r"ch 0: its samples in the block at 0\.000 s are not at a regular interval \(2, then 1 apart\)"),
    ([[single(0.0, 100, 0, range(10)), single(float("nan"), 100, 0, range(10))]],
     r"ch 0: a block whose time stamp is nan: sample times are needed"),
    ([[]], r"the recording has no samples to write"),
])
def test_recordings_edf_cannot_hold_are_refused(tmp_path, files, message):
    path = tmp_path / "out.edf"
    rec = qvs.open(write(tmp_path / "rec", files))
    with pytest.raises(ValueError, match=message):
        rec.export_edf(str(path))
    assert not path.exists()


def test_unknown_format_is_refused(short, tmp_path):
    with pytest.raises(ValueError, match="format must be 'edf' or 'bdf'"):
        qvs.open(short).export_edf(str(tmp_path / "out.gdf"), format="gdf")
    assert os.listdir(str(tmp_path)) == ["short"]


@pytest.mark.parametrize("name", ["recording.qvrm", "data000.qvrf"])
def test_output_never_overwrites_the_recording(tmp_path, name):
    # As the TXT and CSV exports refuse it.
    meta = write(tmp_path / "rec", [[single(0.0, 100, 0, range(100))]])
    directory = os.path.dirname(meta)
    before = {n: read(os.path.join(directory, n)) for n in os.listdir(directory)}
    with pytest.raises(ValueError, match="recording"):
        qvs.open(meta).export_edf(os.path.join(directory, name.encode()))
    assert {n: read(os.path.join(directory, n)) for n in os.listdir(directory)} == before


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_output_to_a_directory_is_refused(short, tmp_path):
    with pytest.raises(IsADirectoryError):
        qvs.open(short).export_edf(str(tmp_path))


def test_output_to_a_fifo_is_refused_without_waiting_for_a_reader(short, tmp_path):
    # In a process of its own: an export that waits for the FIFO's reader
    # would hold this one.  No reader ever comes; the export must refuse the
    # FIFO without opening it for writing.
    fifo = str(tmp_path / "fifo.edf")
    os.mkfifo(fifo)
    code = ("import sys, qvs\n"
            "try:\n"
            "    qvs.open(sys.argv[1]).export_edf(sys.argv[2])\n"
            "except ValueError as e:\n"
            "    print(e)\n")
    try:
        done = run_qvs(short, fifo, code=code, timeout=30)
    except Exception as e:  # subprocess.TimeoutExpired
        pytest.fail("export_edf to a FIFO without a reader did not return: %s" % e)
    assert (done.returncode, done.stderr) == (0, "")
    assert "is not a regular file" in done.stdout


def field_recording(directory):
    """4 channels at 1000 per second for 12 s, in blocks of 0.1 s whose time
    stamps jitter by up to 0.3 ms (the two around the gap by 0.3 ms apart
    each way); a gap from 4 s to 7 s; channel 2 without
    values from 2 s to 3 s; one block (at 9 s) stamped 5 ms early, which
    overlaps the one before by 5 samples of each channel and leaves 5 ms
    before the next one.  Returns (meta path, {channel: (slots, values)}):
    where each sample lies on the grid, at its recording time, and what it
    holds."""
    import random

    rnd = random.Random(27)
    blocks, expected = [], {c: ([], []) for c in range(4)}
    for k in range(120):
        if 40 <= k < 70:
            continue
        # The stamps around the gap jitter apart by their most (0.6 ms):
        # what follows the gap keeps its slots all the same.
        jitter = 0.3 if k == 39 else -0.3 if k == 70 else rnd.uniform(-0.3, 0.3)
        t = 100.0 * k + jitter - (5.0 if k == 90 else 0.0)
        values = lambda c, i, k=k: (c + 1) * 1000 + (k * 100 + i) % 700 - 350
        absent = {(2, i) for i in range(100) if 2000 <= k * 100 + i < 3000}
        blocks.append(interleaved(t, 1000, range(4), 100, values, absent=absent))
        early = 5 if k == 90 else 0  # the overlap's samples are passed over
        for c in range(4):
            for i in range(early, 100):
                if (c, i) not in absent:
                    expected[c][0].append(k * 100 + i - early)
                    expected[c][1].append(values(c, i))
    return write(directory / "rec", [blocks[:60], blocks[60:]]), expected


@formats
def test_the_fields_recording_read_back_by_mne_at_its_recording_times(tmp_path, fmt):
    np = needs_numpy()
    mne = needs_mne()
    meta, expected = field_recording(tmp_path)
    rec = qvs.open(meta)
    path = str(tmp_path / ("out." + fmt))
    with pytest.warns(qvs.errors.OverlappingSamplesWarning, match=r"^20 samples passed over where blocks overlap "
                      r"the samples before them \(ch 0: 5, ch 1: 5, ch 2: 5, ch 3: 5\)$") as caught:
        result = rec.export_edf(path, format=fmt)
    assert [w.message.counts for w in caught] == [{0: 5, 1: 5, 2: 5, 3: 5}]
    assert result["format"] == fmt.upper() + "+C" and result["overlapped"] == 20
    reader = mne.io.read_raw_bdf if fmt == "bdf" else mne.io.read_raw_edf
    raw = reader(path, preload=True, verbose="error")
    data = raw.get_data()
    assert raw.info["sfreq"] == 1000 and raw.n_times == 12000
    for c in range(4):
        slots, values = np.array(expected[c][0]), np.array(expected[c][1]) * 1e-6
        # Every sample at its slot: its recording time, within the jitter.
        assert np.allclose(data[c][slots], values, rtol=0, atol=1e-12)
        # The rest without a step: between the values around.
        row = data[c]
        empty = np.setdiff1d(np.arange(raw.n_times), slots)
        assert np.allclose(row[empty], np.interp(empty, slots, row[slots]), rtol=0, atol=0.6e-6)
    annotations = [(a["description"], round(a["onset"], 6), round(a["duration"], 6)) for a in raw.annotations]
    # The overlap's 5 samples came for the 5 slots from 8.995 s, taken
    # already; the early block ends 5 ms before the next one begins.
    assert annotations == [("BAD_absent ch 2", 2.0, 1.0), (GAP, 4.0, 3.0)] + [
        ("overlap ch %d: 5 samples passed over" % c, 8.995, 0.005) for c in range(4)] + [(GAP, 9.095, 0.005)]
    # MNE's filters pass over the gap: the segments on either side are
    # filtered apart.
    filtered = raw.copy().filter(1.0, 40.0, verbose="error")
    assert np.isfinite(filtered.get_data()).all()
    done = run_qvs("export", meta, str(tmp_path / ("cli." + fmt)))
    assert (done.returncode, done.stderr) == (0, "qvs export: 20 samples passed over where blocks overlap the samples "
                                                 "before them (ch 0: 5, ch 1: 5, ch 2: 5, ch 3: 5)\n")


def test_discontinuous_leaves_out_the_records_without_samples(tmp_path):
    meta = write(tmp_path / "rec", [[interleaved(0.0, 500, [0, 1], 250, value),
                                     interleaved(2000.0, 500, [0, 1], 250, value)]])
    path = str(tmp_path / "out.edf")
    result = qvs.open(meta).export_edf(path, discontinuous=True)
    edf = read_edf(path, "edf")
    assert result["format"] == "EDF+D" and not edf.continuous and edf.records == 2
    assert edf.record_times == [0, 2]
    assert edf.annotations == [(GAP, Fraction("0.5"), Fraction("1.5")), ("BAD_absent ch 0", Fraction("2.5"),
                                                                         Fraction("0.5")),
                               ("BAD_absent ch 1", Fraction("2.5"), Fraction("0.5"))]
    done = run_qvs("export", meta, str(tmp_path / "cli.edf"), "--discontinuous")
    assert (done.returncode, done.stderr) == (0, "")
    assert read(str(tmp_path / "cli.edf")) == read(path)
    done = run_qvs("export", meta, str(tmp_path / "out.txt"), "--discontinuous")
    assert done.returncode == 2 and "--discontinuous is for EDF and BDF exports only" in done.stderr


def test_an_edf_c_mostly_of_filler_is_refused_before_it_is_written(tmp_path):
    # As a fuzzer found it: a sample of each of two channels, and another 43.5
    # days later: an EDF+C of 3.7 million records of filler for 2 records with
    # samples.
    meta = write(tmp_path / "rec", [[single(1.0, 100, 0, [63]), single(6.0, 100, 1, [-64]),
                                     single(3758096384.0, 100, 0, [16383]), single(3758096389.0, 100, 1, [-16384])]])
    rec = qvs.open(meta)
    path = tmp_path / "out.edf"
    for fmt, size in [("edf", "1.5"), ("bdf", "2.3")]:
        message = ("an EDF+C file of the recording would span 43.5 days from its first sample to its last (3758097 "
                   "data records of 1 s, at least %s GB), of which 2 records hold samples: more than 64 times as many; "
                   "discontinuous=True leaves out the records without samples (EDF+D)" % size)
        with pytest.raises(ValueError) as e:
            rec.export_edf(str(path), format=fmt)
        assert (str(e.value), e.value.kind, path.exists()) == (message, "layout", False)
    result = rec.export_edf(str(path), format="bdf", discontinuous=True)
    assert (result["format"], result["records"]) == ("BDF+D", 2)
    read_edf(str(path), "bdf")
