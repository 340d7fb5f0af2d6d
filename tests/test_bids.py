"""qvs bids, run as a process: EEG-BIDS datasets of one and of three
recordings with a gap and absent values, in EDF and BDF, which the field's
validator accepts without an error (where QVS_BIDS_VALIDATOR names its
program: scripts/test bids installs it) and whose data files MNE reads
back; a dataset extended by a second session; and the refusals."""
import csv
import json
import math
import os
import subprocess
import warnings

import pytest

from qvs_fixtures import run_qvs
from recording_writer import block, write_recording

CHANNELS = (0, 1, 2)
RATE = 250  # per channel, in 100 ms blocks
GAP_MS = (2000, 3000)  # no block
ABSENT_MS = (4000, 4500)  # channel 1 without values
VALIDATOR = os.environ.get("QVS_BIDS_VALIDATOR")


def field_recording(directory, seconds=6):
    """``seconds`` of three channels interleaved at 250/s, with the gap
    and the absent values above."""
    blocks = []
    for b in range(seconds * 10):
        t0 = b * 100.0
        if GAP_MS[0] <= t0 < GAP_MS[1]:
            continue
        samples = []
        for i in range(RATE // 10):
            t = t0 + i * 1000.0 / RATE
            for c in CHANNELS:
                value = int(1000 * c + 300 * math.sin(2 * math.pi * (c + 1) * t / 1000.0))
                samples.append((c, None if c == 1 and ABSENT_MS[0] <= t < ABSENT_MS[1] else value))
        blocks.append(block(t0, RATE * len(CHANNELS), samples))
    return os.fsdecode(write_recording(str(directory), files=[blocks[:20], blocks[20:]], channels=list(CHANNELS),
                                       device_name="amp"))


def table(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def validate(root):
    """The validator's errors and warnings (its JSON output) for ``root``."""
    done = subprocess.run([VALIDATOR, "--json", str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)
    assert done.stdout.strip(), done.stderr
    issues = json.loads(done.stdout)["issues"]
    return issues["errors"], issues["warnings"]


def bids(root, *args):
    done = run_qvs("bids", str(root), *args)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    base = tmp_path_factory.mktemp("recordings")
    return [field_recording(base / ("r%d" % n), seconds=6 + n) for n in range(3)]


@pytest.mark.parametrize("fmt", ["edf", "bdf"])
@pytest.mark.parametrize("count", [1, 3])
def test_a_dataset_is_valid_and_its_data_files_read_back(tmp_path, recordings, fmt, count):
    root = tmp_path / "study"
    written = bids(root, *recordings[:count], "--subject", "01", "--session", "a", "--task", "rest", "--format",
                   fmt, "--names", "Fp1,Fp2,ECG", "--types", "eeg,eeg,ecg", "--line-freq", "50",
                   "--reference", "Cz")
    eeg = root / "sub-01" / "ses-a" / "eeg"
    stems = ["sub-01_ses-a_task-rest" + ("_run-%d" % (n + 1) if count > 1 else "") for n in range(count)]
    assert sorted(written) == sorted([str(root / name) for name in ("dataset_description.json", "README",
                                                                    "participants.tsv")] +
                                     [str(eeg / (stem + suffix)) for stem in stems for suffix in (
                                         "_eeg." + fmt, "_eeg.json", "_channels.tsv", "_events.tsv",
                                         "_events.json")])
    for n, stem in enumerate(stems):
        sidecar = json.loads((eeg / (stem + "_eeg.json")).read_text(encoding="utf-8"))
        assert {k: sidecar[k] for k in ("TaskName", "SamplingFrequency", "PowerLineFrequency", "EEGReference",
                                        "SoftwareFilters", "RecordingDuration", "EEGChannelCount",
                                        "ECGChannelCount", "ManufacturersModelName")} == {
            "TaskName": "rest", "SamplingFrequency": RATE, "PowerLineFrequency": 50, "EEGReference": "Cz",
            "SoftwareFilters": "n/a", "RecordingDuration": 6 + n, "EEGChannelCount": 2, "ECGChannelCount": 1,
            "ManufacturersModelName": "amp"}
        assert [(r["name"], r["type"], r["units"], r["sampling_frequency"], r["status"])
                for r in table(eeg / (stem + "_channels.tsv"))] == [
            ("EEG Fp1", "EEG", "\u00b5V", "250", "good"), ("EEG Fp2", "EEG", "\u00b5V", "250", "good"),
            ("ECG ECG", "ECG", "\u00b5V", "250", "good")]
        events = [(float(r["onset"]), float(r["duration"]), r["trial_type"], r["channel"])
                  for r in table(eeg / (stem + "_events.tsv"))]
        assert events == [(2.0, 1.0, "gap", "EEG Fp1,EEG Fp2,ECG ECG"),
                          (pytest.approx(4.0 + 1 / 750.0), 0.5, "absent", "EEG Fp2")]
        mne = pytest.importorskip("mne")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            raw = (mne.io.read_raw_bdf if fmt == "bdf" else mne.io.read_raw_edf)(
                str(eeg / (stem + "_eeg." + fmt)), verbose="error")
        assert raw.ch_names == ["EEG Fp1", "EEG Fp2", "ECG ECG"]
        assert raw.info["sfreq"] == RATE and raw.n_times == (6 + n) * RATE
        assert [(a["description"], round(a["onset"], 3)) for a in raw.annotations][:1] == [("BAD_ACQ_SKIP gap", 2.0)]
    assert table(root / "participants.tsv") == [{"participant_id": "sub-01"}]
    if VALIDATOR is None:
        pytest.skip("the BIDS validator: scripts/test bids installs it and names it in QVS_BIDS_VALIDATOR")
    errors, warned = validate(root)
    assert errors == []
    # The authors are the study's to fill in; nothing else is short of BIDS.
    assert [w["key"] for w in warned] == ["NO_AUTHORS"]


def test_a_second_session_and_participant_extend_the_dataset(tmp_path, recordings):
    root = tmp_path / "study"
    bids(root, recordings[0], "--subject", "01", "--session", "a", "--task", "rest")
    before = {p: p.read_bytes() for p in root.rglob("*") if p.is_file()}
    written = bids(root, recordings[1], "--subject", "01", "--session", "b", "--task", "rest", "--run", "2")
    # The root's files stay as they were: the participant is listed already.
    assert all(p.read_bytes() == content for p, content in before.items())
    assert all("ses-b" in w for w in written) and any(w.endswith("_ses-b_task-rest_run-2_eeg.edf") for w in written)
    written = bids(root, recordings[2], "--subject", "02", "--task", "rest", "--format", "bdf")
    assert str(root / "participants.tsv") in written
    assert table(root / "participants.tsv") == [{"participant_id": "sub-01"}, {"participant_id": "sub-02"}]
    sidecar = json.loads((root / "sub-02" / "eeg" / "sub-02_task-rest_eeg.json").read_text(encoding="utf-8"))
    assert (sidecar["PowerLineFrequency"], sidecar["EEGReference"], sidecar["EEGChannelCount"]) == ("n/a", "n/a", 3)
    if VALIDATOR is not None:
        # sub-02 has no sessions where sub-01 has: the validator warns of it, as it should, and finds no error.
        assert validate(root)[0] == []


def test_an_existing_file_is_refused_before_anything_is_written(tmp_path, recordings):
    root = tmp_path / "study"
    bids(root, recordings[0], "--subject", "01", "--task", "rest", "--run", "2")
    before = sorted(p for p in root.rglob("*"))
    # The second recording's run is the first one's: refused, and the first
    # recording of the call (run 1) is not written either.
    done = run_qvs("bids", str(root), recordings[1], recordings[2], "--subject", "01", "--task", "rest")
    assert done.returncode == 1
    taken = root / "sub-01" / "eeg" / "sub-01_task-rest_run-2_eeg.edf"
    assert done.stderr == "qvs bids: %s: there already: a file of the dataset is never overwritten\n" % taken
    assert sorted(p for p in root.rglob("*")) == before


@pytest.mark.parametrize("args, words", [
    (["--subject", "0-1", "--task", "rest"], "--subject must be letters and digits only (a BIDS label), not '0-1'"),
    (["--subject", "01", "--task", "re st"], "--task must be letters and digits only"),
    (["--subject", "01", "--task", "rest", "--session", "_"], "--session must be letters and digits only"),
    (["--subject", "01", "--task", "rest", "--line-freq", "55"], "--line-freq: invalid choice: 55"),
    (["--subject", "01", "--task", "rest", "--reference", " "], "--reference must be a text"),
    (["--task", "rest"], "the following arguments are required: --subject"),
])
def test_a_wrong_command_line_is_refused(tmp_path, recordings, args, words):
    done = run_qvs("bids", str(tmp_path / "study"), recordings[0], *args)
    assert done.returncode == 2 and words in done.stderr
    assert not (tmp_path / "study").exists()


def test_a_failed_recording_leaves_no_file_of_it(tmp_path, recordings):
    root = tmp_path / "study"
    missing = str(tmp_path / "none.qvrm")
    done = run_qvs("bids", str(root), recordings[0], missing, "--subject", "01", "--task", "rest")
    assert done.returncode == 1 and done.stderr.startswith("qvs bids: %s: " % missing)
    # Opened before anything is written: nothing is.
    assert not root.exists()


def test_damaged_places_passed_over_are_events(tmp_path, recordings):
    source = tmp_path / "damaged"
    path = field_recording(source)
    data = source / "data001.qvrf"
    raw = bytearray(data.read_bytes())
    raw[len(raw) // 2:len(raw) // 2 + 8] = b"\xff" * 8
    data.write_bytes(bytes(raw))
    root = tmp_path / "study"
    done = run_qvs("bids", str(root), path, "--subject", "01", "--task", "rest")
    assert done.returncode == 1 and "--skip-damaged reads past it" in done.stderr
    assert not (root / "sub-01").exists()
    bids(root, path, "--subject", "01", "--task", "rest", "--skip-damaged")
    events = table(root / "sub-01" / "eeg" / "sub-01_task-rest_events.tsv")
    damaged = [e for e in events if e["trial_type"] == "damaged"]
    assert len(damaged) == 1 and damaged[0]["description"].startswith("data001.qvrf: ")
    if VALIDATOR is not None:
        assert validate(root)[0] == []
