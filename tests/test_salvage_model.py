"""Salvage judged against a model of what was written.

Recordings of 1, 2, 4 and 8 channels, data widths 1 to 4 and block formats
0 to 3, in three data files, are damaged as the field damages them: the
middle file cut at every byte of its header and first three blocks (the
power went while they were written), or a 512-byte or 4096-byte span zeroed
or filled with 0xFF at every sector of it (a failed card sector).  What
``to_numpy(damaged="skip")``, the TXT export with ``damaged="skip"`` and the
repaired copy (read with ``damaged="raise"``) give must be samples that
were written (the same channel, time and value), each once, and hold every
sample of every block that lies wholly outside the damaged bytes (and
outside its file's header).  The model (tools/salvage_sweep.py, which also
prints the figures of the whole sweep) knows each block's bytes and
samples; nothing asks the scan where the damage is.

The sweeps are marked slow: every case is a few small files read natively,
thousands of them.
"""
import os
import shutil

import pytest

import salvage_sweep as sweep  # tools/, on the path from conftest.py

pytest.importorskip("qvs._native")
import qvs  # noqa: E402

try:
    import numpy  # noqa: F401
    WITH_NUMPY = True
except ImportError:  # the TXT export and the repaired copy read without it
    WITH_NUMPY = False

CONFIGS = sweep.configs()
IDS = ["%dch-w%d-f%d" % c for c in CONFIGS]


def sweep_failures(tmp_path, written, damages):
    """Runs every damage of ``damages`` on ``written``; returns the count of
    cases and a line for each case that failed, with what each way of
    reading did wrong."""
    directory, scratch = str(tmp_path / "rec"), str(tmp_path / "scratch")
    os.makedirs(scratch)
    failures, cases = [], 0
    with sweep.quiet():
        for kind, damaged, data in damages:
            case = sweep.Case(written, directory, kind, damaged, data)
            cases += 1
            wrong = []
            for way, result in sweep.read_all(case, scratch, WITH_NUMPY).items():
                if isinstance(result, Exception):
                    wrong.append("%s raised %s: %s" % (way, type(result).__name__, result))
                elif result:
                    wrong.append("%s %s" % (way, result))
            if wrong:
                failures.append("%s: %s" % (case, "; ".join(wrong)))
    return cases, failures


def assert_no_failures(cases, failures):
    assert not failures, "%d of %d cases fail:\n%s" % (len(failures), cases, "\n".join(failures[:12]))


@pytest.mark.slow
@pytest.mark.parametrize("config", CONFIGS, ids=IDS)
def test_a_file_cut_in_its_first_blocks_loses_only_what_was_cut(tmp_path, config):
    written = sweep.recording(*config)
    assert_no_failures(*sweep_failures(tmp_path, written, sweep.cuts(written)))


@pytest.mark.slow
@pytest.mark.parametrize("config", CONFIGS, ids=IDS)
def test_a_failed_sector_loses_only_the_blocks_it_touches(tmp_path, config):
    written = sweep.sector_recording(config)
    assert_no_failures(*sweep_failures(tmp_path, written, sweep.sectors(written)))


def test_the_model_reads_back_whole_when_nothing_is_damaged(tmp_path):
    # The sweeps' own ground: every recording they damage reads back, clean,
    # as the model says it was written (times, channels, values, absent ones).
    for config in CONFIGS:
        for n, written in enumerate((sweep.recording(*config),
                                     sweep.sector_recording(config))):
            meta = written.write(str(tmp_path / ("%d-%d-%d-%d" % (config + (n,)))))
            assert [f.damages for f in qvs.open(meta).check()] == [[]] * 3
            lines = sweep.txt_lines(meta, str(tmp_path / "o.txt"), damaged="raise")
            assert (len(lines), set(lines)) == (len(written.lines), written.lines), config
            if WITH_NUMPY:
                got = sweep.numpy_samples(meta, damaged="raise")
                assert (len(got), set(got)) == (len(written.samples), written.samples), config


RAIL_RUN = 600  # samples of the recording


def saturated(channels, width, fmt):
    """Every channel at its negative rail (value bytes 0x00) for 600
    samples of the recording, then at its positive rail (0xFF) for 600, then
    600 ordinary samples (every fifth absent in format 3), and again; in
    blocks of 256 samples (formats 1 to 3), so that a block's samples at a
    rail are a run of up to 1 KB of 0x00 or 0xFF bytes (one channel: its
    channel bytes, and format 3's presence bytes, are zeros too)."""
    low, high = sweep.value_range(width)
    half = 1 << (8 * width - 1)

    def value(channel, index):
        at = index * channels + channel  # about the recording's sample serial
        phase = (at // RAIL_RUN) % 3
        if phase < 2:
            return -half if phase == 0 else half - 1
        return None if fmt == 3 and at % 5 == 3 else low + (at * 7919) % (high - low)

    return sweep.recording(channels, width, fmt, files=(1, 1, 1), at_least=(7000, 7000, 7000), values=value,
                           per_block=None if fmt == 0 else 256)


@pytest.mark.parametrize("config", CONFIGS, ids=IDS)
def test_a_saturated_amplifier_is_data_not_damage(tmp_path, config):
    written = saturated(*config)
    half = 1 << (8 * config[1] - 1)
    assert sum(1 for _, _, v in written.samples if v in (-half, half - 1)) >= 2 * RAIL_RUN  # the runs are there
    meta = written.write(str(tmp_path / "rec"))
    recording = qvs.open(meta)
    assert [f.damages for f in recording.check()] == [[]] * 3
    with sweep.quiet():
        lines = sweep.txt_lines(meta, str(tmp_path / "o.txt"), damaged="skip")
        assert (len(lines), set(lines)) == (len(written.lines), written.lines)
        if WITH_NUMPY:
            got = sweep.numpy_samples(meta, damaged="skip")
            assert (len(got), set(got)) == (len(written.samples), written.samples)
    # The readings that refuse damage inside a block read it without one.
    recording.export_txt(str(tmp_path / "raise.txt"))
    if WITH_NUMPY:
        got = sweep.numpy_samples(meta, damaged="raise")
        assert (len(got), set(got)) == (len(written.samples), written.samples)
    recording.repair(str(tmp_path / "copy"))
    for name, data in zip(written.names, written.files):
        with open(str(tmp_path / "copy" / name), "rb") as f:
            assert f.read() == data, name  # copied whole


# EDF and MNE for a sample of the cases: every pair of channel count and
# width once, the formats with a sample rate (1 to 3) in turn, so that each
# channel count, width and format is there.  Format-0 blocks have no sample
# rate, and no recording of them has an EDF export, damaged or not.
EDF_CONFIGS = [(c, w, 1 + i % 3) for i, (c, w) in enumerate((c, w) for c in sweep.CHANNELS for w in sweep.WIDTHS)]


def edf_damages(written):
    """A few damages of each kind: cuts 5 bytes into the file's second
    block and in the middle of its third, and spans zeroed or filled with
    0xFF at the sectors a quarter, a half and three quarters into the file."""
    own = [b for b in written.blocks if b.file == sweep.CUT_FILE]
    cuts = {own[1].start + 5, (own[2].start + own[2].end) // 2}
    size = len(written.files[sweep.CUT_FILE])
    sectors = {size * k // 4 // sweep.SECTOR * sweep.SECTOR for k in (1, 2, 3)}
    for damage in sweep.cuts(written):
        if damage[1][1] in cuts:
            yield damage
    for damage in sweep.sectors(written):
        if damage[1][1] in sectors:
            yield damage


@pytest.mark.slow
@pytest.mark.parametrize("config", EDF_CONFIGS, ids=["%dch-w%d-f%d" % c for c in EDF_CONFIGS])
def test_the_salvaged_recording_exports_to_edf_and_mne_reads_it(tmp_path, config):
    mne = pytest.importorskip("mne", reason="MNE (Debian's python3-mne) reads the EDF exports back")
    mne.set_log_level("ERROR")
    written = sweep.sector_recording(config)
    directory, out = str(tmp_path / "rec"), str(tmp_path / "o.edf")
    failures, cases = [], 0
    for kind, damaged, data in edf_damages(written):
        case = sweep.Case(written, directory, kind, damaged, data)
        cases += 1
        try:
            with sweep.quiet():
                qvs.open(case.meta).export_edf(out, damaged="skip")
            raw = mne.io.read_raw_edf(out, preload=True, verbose="ERROR")
        except Exception as e:
            failures.append("%s: %s: %s" % (case, type(e).__name__, e))
            continue
        names = set(raw.ch_names) - {"ch %d" % c for c in range(config[0])}
        if names or not raw.n_times:
            failures.append("%s: MNE read %d samples of %s" % (case, raw.n_times, ", ".join(raw.ch_names)))
    assert cases == 2 + 3 * 4
    shutil.rmtree(directory)
    assert_no_failures(cases, failures)
