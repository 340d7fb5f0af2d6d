"""The CSV for spreadsheets (Recording.export_csv(layout="wide"), qvs
export --layout wide): a row per slot of the sample grid, the wide
DataFrame's cells, blank where it has NaN, written window by window."""
import csv
import random

import pytest

import qvs
from qvs import wide
from qvs_fixtures import interleaved, run_qvs, value
from recording_writer import block, write_recording

np = pytest.importorskip("numpy", reason="the wide CSV needs numpy (Debian's python3-numpy)")


@pytest.fixture
def gapped(tmp_path):
    """Channels 0 and 1 at 500/s from 1 s: 0.2 s, a gap of 2 s, 0.2 s;
    channel 1 absent at its samples 5 to 9 of the first block."""
    blocks = [interleaved(1000.0, 500, [0, 1], 100, value, absent={(1, i) for i in range(5, 10)}),
              interleaved(3200.0, 500, [0, 1], 100, value)]
    return qvs.open(write_recording(str(tmp_path / "gapped"), channels=[0, 1], files=[blocks[:1], blocks[1:]]))


@pytest.fixture
def two_rates(tmp_path):
    """Channel 0 at 1000/s and channel 5 at 250/s, one second each, twice."""
    fast = [block(1000.0 * k, 1000, [(0, k * 1000 + i) for i in range(1000)]) for k in range(2)]
    slow = [block(1000.0 * k + 2, 250, [(5, -i) for i in range(250)]) for k in range(2)]
    blocks = [b for pair in zip(fast, slow) for b in pair]
    return qvs.open(write_recording(str(tmp_path / "rates"), channels=[0, 5], files=[blocks]))


@pytest.fixture
def overlapping(tmp_path):
    """Jittered stamps at 1000/s, one block 20 ms early (its first samples
    passed over): the grid held whole."""
    rnd = random.Random(5)
    stamps = [1000.0 * k + rnd.choice((-0.3, 0.3)) for k in range(6)]
    stamps[3] -= 20.0
    blocks = [interleaved(t, 1000, [0], 1000, lambda c, i, k=k: k * 1000 + i) for k, t in enumerate(stamps)]
    return qvs.open(write_recording(str(tmp_path / "jitter"), channels=[0], files=[blocks]))


def read_rows(path):
    with open(path, newline="") as f:
        text = f.read()
    assert text.endswith("\n") and not text.endswith("\n\n")
    rows = list(csv.reader(text.splitlines()))
    assert all(any(cell for cell in row) for row in rows)  # no separator row
    return rows


def frame_cells(frame, names):
    """The cells of a wide DataFrame as the CSV holds them."""
    out = [["%.4f" % (t * 1000.0) for t in frame.index]]
    out += [["" if v != v else "%.10g" % v for v in frame[n]] for n in names]
    return [list(r) for r in zip(*out)]


@pytest.mark.parametrize("seconds", [0.037, 0.5, 60.0])
def test_rows_are_the_slots_of_the_wide_dataframe(gapped, two_rates, overlapping, tmp_path, seconds):
    pandas = pytest.importorskip("pandas", reason="pandas reads the CSV back (python3-pandas)")
    path = str(tmp_path / "g.csv")
    counts = wide.export_wide_csv(gapped, path, seconds=seconds, names={1: "Fp1"})
    assert counts == {0: (200, 0), 1: (195, 5)}
    rows = read_rows(path)
    assert rows[0] == ["time at 500 Hz [ms]", "ch 0 [uV]", "Fp1 [uV]"]
    frame = gapped.to_dataframe(wide=True, names={1: "Fp1"})
    assert rows[1:] == frame_cells(frame, ["ch 0", "Fp1"])
    # Blank at the absent values and over the gap, the time still there.
    assert rows[1 + 5][2] == "" and rows[1 + 5][1] == "105"
    assert rows[1 + 100] == ["1200.0000", "", ""] and len(rows) == 1 + 1200
    back = pandas.read_csv(path)
    assert back["Fp1 [uV]"].isna().sum() == 5 + 1000 and len(back) == 1200
    # Two rates: side by side, the slower's cells blank past its slots.
    path = str(tmp_path / "r.csv")
    wide.export_wide_csv(two_rates, path, seconds=seconds)
    rows = read_rows(path)
    assert rows[0] == ["time at 1000 Hz [ms]", "ch 0 [uV]", "time at 250 Hz [ms]", "ch 5 [uV]"]
    frames = two_rates.to_dataframe(wide=True)
    fast, slow = frame_cells(frames[1000.0], ["ch 0"]), frame_cells(frames[250.0], ["ch 5"])
    assert rows[1:] == [f + (slow[i] if i < len(slow) else ["", ""]) for i, f in enumerate(fast)]
    # Overlapping blocks: the grid's placement, samples passed over.
    path = str(tmp_path / "o.csv")
    with pytest.warns(qvs.errors.OverlappingSamplesWarning):
        wide.export_wide_csv(overlapping, path, seconds=seconds)
    with pytest.warns(qvs.errors.OverlappingSamplesWarning):
        frame = overlapping.to_dataframe(wide=True)
    assert read_rows(path)[1:] == frame_cells(frame, ["ch 0"])


def test_resampled_on_one_time_column(two_rates, gapped, tmp_path):
    path = str(tmp_path / "r.csv")
    two_rates.export_csv(path, layout="wide", resample_rate=100)
    rows = read_rows(path)
    assert rows[0] == ["time [ms]", "ch 0 [uV]", "ch 5 [uV]"]
    arrays = two_rates.to_numpy(resample_rate=100)
    assert [r[0] for r in rows[1:]] == ["%.4f" % t for t in arrays[0][0]]
    assert [r[1] for r in rows[1:]] == ["%.10g" % v for v in arrays[0][1]]
    assert [r[2] for r in rows[1:]] == ["%.10g" % v for v in arrays[5][1]]
    # A gap: its intervals are rows with blank cells.
    path = str(tmp_path / "g.csv")
    gapped.export_csv(path, layout="wide", resample_rate=10)
    rows = read_rows(path)
    times = [float(r[0]) for r in rows[1:]]
    assert times == [1000.0 + 100.0 * k for k in range(len(times))] and times[-1] == 3300.0
    assert rows[1 + 5] == ["1500.0000", "", ""]


def test_row_limit_and_the_command_line(gapped, tmp_path, monkeypatch):
    out = str(tmp_path / "out.csv")
    done = run_qvs("export", gapped.path, out, "--layout", "wide", "--names", "a,b", "--from", "3.2")
    assert (done.returncode, done.stderr) == (0, "")
    rows = read_rows(out)
    assert rows[0] == ["time at 500 Hz [ms]", "a [uV]", "b [uV]"] and len(rows) == 101
    assert rows[1][0] == "3200.0000"
    # A recording longer than a sheet: refused before anything is written.
    long = [interleaved(1000.0 * k, 1000, [0], 1000, value) for k in range(1049)]
    rec = write_recording(str(tmp_path / "long"), channels=[0], files=[long])
    done = run_qvs("export", rec, str(tmp_path / "long.csv"), "--layout", "wide")
    assert done.returncode == 1
    assert "would have 1049001 rows" in done.stderr and "--resample HZ" in done.stderr
    assert "--from/--to" in done.stderr and not (tmp_path / "long.csv").exists()
    with pytest.raises(ValueError, match="resample_rate="):
        qvs.open(rec).export_csv(str(tmp_path / "long.csv"), layout="wide")
    done = run_qvs("export", rec, str(tmp_path / "long.csv"), "--layout", "wide", "--resample", "100")
    assert done.returncode == 0 and len(read_rows(str(tmp_path / "long.csv"))) == 1 + 104900
    done = run_qvs("export", gapped.path, str(tmp_path / "x.txt"), "--layout", "wide")
    assert done.returncode == 2 and "--layout is for CSV exports" in done.stderr
    done = run_qvs("export", gapped.path, out, "--layout", "wide", "--header")
    assert done.returncode == 2
