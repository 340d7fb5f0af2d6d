"""EDFbrowser (Debian's, on a virtual display) opens the EDF+ and BDF+
exports: those of a clean recording and the default exports of one with the
field's faults, and refuses an EDF+D file (which shows that a refusal is
seen).  Runs in the test command's suite edfbrowser, which installs the
programs; skipped where they are missing."""
import math
import warnings

import pytest

import edfbrowser
import qvs
from recording_writer import block, write_recording

pytestmark = pytest.mark.skipif(bool(edfbrowser.missing_programs()), reason="needs %s (Debian packages edfbrowser, "
                                "xvfb, xdotool, x11-apps; scripts/test edfbrowser installs them)"
                                % ", ".join(edfbrowser.missing_programs()))

CHANNELS = (0, 1, 2, 3)
RATE = 1000  # per channel, in 100 ms blocks


def field_recording(directory, gap=False, absent=False, jitter=False, overlap=False):
    """20 s of four channels interleaved at 1000/s: sines on offsets.  With
    ``gap`` none from 8 s to 11 s; ``absent``: channel 2 without values from
    4 s to 6 s; ``jitter``: block time stamps 0.3 ms early or late in turn;
    ``overlap``: the block at 15 s stamped 5 ms early, over the one
    before."""
    blocks = []
    for b in range(200):
        t0 = b * 100.0
        if gap and 8000 <= t0 < 11000:
            continue
        samples = []
        for i in range(100):
            t = t0 + i * 1000.0 / RATE
            for c in CHANNELS:
                value = int(1000 * c + 300 * math.sin(2 * math.pi * (c + 1) * t / 1000.0))
                samples.append((c, None if absent and c == 2 and 4000 <= t < 6000 else value))
        stamp = t0 + (0.3 if b % 2 else -0.3) * jitter - (5.0 if overlap and t0 == 15000 else 0.0)
        blocks.append(block(max(stamp, 0.0), RATE * len(CHANNELS), samples))
    return qvs.open(write_recording(str(directory), files=[blocks[:100], blocks[100:]], channels=list(CHANNELS)))


def export(rec, path, fmt, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what the export passed over is the other tests' concern
        rec.export_edf(str(path), format=fmt, **options)
    return str(path)


@pytest.mark.parametrize("fmt", ["edf", "bdf"])
def test_a_clean_recording_opens(tmp_path, fmt):
    rec = field_recording(tmp_path / "rec")
    assert edfbrowser.open_file(export(rec, tmp_path / ("clean." + fmt), fmt)) == edfbrowser.OPENED


FIELD_CASES = [
    pytest.param(dict(gap=True, absent=True), id="gap-absent"),
    pytest.param(dict(gap=True, absent=True, jitter=True, overlap=True), id="gap-absent-jitter-overlap"),
]


@pytest.mark.parametrize("fmt", ["edf", "bdf"])
@pytest.mark.parametrize("faults", FIELD_CASES)
def test_the_default_export_of_the_field_case_opens(tmp_path, fmt, faults):
    rec = field_recording(tmp_path / "rec", **faults)
    assert edfbrowser.open_file(export(rec, tmp_path / ("field." + fmt), fmt)) == edfbrowser.OPENED


def test_an_edf_plus_d_file_is_refused(tmp_path):
    rec = field_recording(tmp_path / "rec", gap=True)
    path = export(rec, tmp_path / "gap.edf", "edf", discontinuous=True)
    with open(path, "rb") as f:
        assert f.read(256)[192:197] == b"EDF+D"
    assert edfbrowser.open_file(path) == edfbrowser.REFUSED
