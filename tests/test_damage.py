"""Damaged recordings read as far as they are good: the exporters'
damaged="skip" and qvs's native scan against recordings cut and damaged on
purpose, compared with the same recordings written without the damaged
blocks; a clean recording reads exactly as without it."""
import os
import random
import warnings

import pytest

import export
from export_fixtures import DAMAGE_BLOCKS, block_starts, data_file_bytes, read_bytes, write_data_files

_native = pytest.importorskip("qvs._native")
from qvs.damage import Damage  # noqa: E402

BLOCKS = DAMAGE_BLOCKS
starts = block_starts


def write(directory, files, names=None):
    return os.fsencode(write_data_files(directory, files, names))


def exports(meta, tmp_path, **options):
    """The TXT and CSV exports of a recording, and the warnings they gave."""
    out = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        export.export_txt(meta, bytes(tmp_path / "o.txt"), **options)
        out.append(read_bytes(tmp_path / "o.txt"))
        export.export_csv(meta, bytes(tmp_path / "o.csv"), channel=[0, 1], include_header=True, **options)
        out.append(read_bytes(tmp_path / "o.csv"))
    return out, [str(w.message) for w in caught if issubclass(w.category, export.DamagedDataWarning)]


def test_a_clean_recording_reads_as_without_skipping(tmp_path):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(b) for b in BLOCKS])
    assert exports(meta, tmp_path, damaged="skip") == (exports(meta, tmp_path)[0], [])
    assert _native.decode(meta, damaged=[]).keys() == _native.decode(meta).keys()
    assert [f["damages"] for f in _native.scan(meta)] == [[], []]


def test_every_cut_of_the_last_block_keeps_the_blocks_before(tmp_path):
    whole = data_file_bytes(BLOCKS[1])
    last = starts(BLOCKS[1])[-1]
    reference = exports(write(str(tmp_path / "ref"), [data_file_bytes(BLOCKS[0]), data_file_bytes(BLOCKS[1][:-1])]),
                        tmp_path)[0]
    for cut in range(last + 1, len(whole)):
        meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0]), whole[:cut]])
        got, warned = exports(meta, tmp_path, damaged="skip")
        assert got == reference, cut
        path = os.path.join(str(tmp_path / "rec"), "d1.qvrf")
        assert warned == ["%s: at byte %d: the file ends inside a block; %d bytes passed over; the last good sample "
                          "before it at %.3f s" % (path, last, cut - last, (1.0 + 100.0 * 14 + 39.0) / 1000.0)] * 2
        damage, = _native.scan(meta)[1]["damages"]
        assert (damage["kind"], damage["offset"], damage["skipped"]) == ("cut", last, cut - last)
        assert damage["last_time_ms"] == 1.0 + 100.0 * 14 + 39.0  # the last sample of the block before
        assert str(Damage._of(damage)) == warned[0]  # qvs words it as the exporters do
        # Without skipping, the exporters fail there as they always did.
        with pytest.raises(EOFError, match="^EOF$"):
            export.export_txt(meta, bytes(tmp_path / "o.txt"))


def _flip(data, at):
    data[at] ^= 0xff


def _zero(data, at):
    data[at:at + 150] = bytes(150)


@pytest.mark.parametrize("damage, lost", [
    (lambda d, s: _flip(d, s[3]), [3]),                  # a format byte
    (lambda d, s: _flip(d, s[5] + 3), [5]),              # a width byte
    # A count that runs into block 3: block 2's samples end where block 3's
    # header contradicts them (its channel byte is none of the recording's),
    # and blocks chain from there, so that nothing is lost: the damaged place
    # is the count, of no bytes, where block 2's samples end.
    (lambda d, s: d.__setitem__(slice(s[2] + 12, s[2] + 13), b"\xff"), []),
    (lambda d, s: _zero(d, s[4] + 2), [4, 5]),           # a zeroed span into the next block
], ids=["format", "width", "length", "zeroed"])
def test_damaged_blocks_are_passed_over_and_the_rest_kept(tmp_path, damage, lost):
    data = bytearray(data_file_bytes(BLOCKS[0]))
    damage(data, starts(BLOCKS[0]))
    meta = write(str(tmp_path / "rec"), [bytes(data), data_file_bytes(BLOCKS[1])])
    kept = [b for i, b in enumerate(BLOCKS[0]) if i not in lost]
    reference = write(str(tmp_path / "ref"), [data_file_bytes(kept), data_file_bytes(BLOCKS[1])])
    got, warned = exports(meta, tmp_path, damaged="skip")
    assert got == exports(reference, tmp_path)[0]
    assert len(warned) == 2 and "d0.qvrf" in warned[0]
    # The counts are those of the blocks taken.
    counts, expected = {}, {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        export.export_txt(meta, bytes(tmp_path / "o.txt"), damaged="skip", counts=counts)
    export.export_txt(reference, bytes(tmp_path / "o.txt"), counts=expected)
    assert counts == expected and expected
    damage_record, = _native.scan(meta)[0]["damages"]
    first, last = (lost[0], lost[-1]) if lost else (3, 2)
    assert damage_record["offset"] == starts(BLOCKS[0])[first]
    assert damage_record["offset"] + damage_record["skipped"] == starts(BLOCKS[0])[last] + len(BLOCKS[0][last])


def _kept(block, n):
    """A block of DAMAGE_BLOCKS (format 2, two-byte samples) with its first
    ``n`` samples only."""
    return block[:12] + n.to_bytes(2, "little") + block[14:16] + block[16:16 + 3 * n]


def _fill(byte, start, end):
    return lambda d, s: d.__setitem__(slice(start(s), end(s)), bytes([byte]) * (end(s) - start(s)))


# Damage inside block 4 of data file 0 (its samples 3 bytes each, from its
# byte 16 on): block 4 keeps its samples before the damage, none from it, and
# the blocks go on at the next good one.
INSIDE = [
    # A zeroed span inside the block, from sample 10's channel byte.
    ("zeroed inside", _fill(0, lambda s: s[4] + 46, lambda s: s[4] + 86), 10, 5, "a run of zero bytes inside a block"),
    # An erased span from inside the last sample's value over block 5's
    # header: block 5 is lost with it.  (One that covers a channel byte of
    # block 4 is found there, as the zeroed one above.)
    ("erased over a header", _fill(0xff, lambda s: s[5] - 2, lambda s: s[5] + 20), 39, 6,
     "a run of 0xff bytes over a block header"),
    # Sample 21 of channel 9, which the recording does not list.
    ("unlisted channel", _fill(9, lambda s: s[4] + 16 + 63, lambda s: s[4] + 16 + 64), 21, 5,
     "a sample of channel 9, which the recording does not list"),
]


@pytest.mark.parametrize("name, damage, kept, resume, reason", INSIDE, ids=[c[0] for c in INSIDE])
def test_damage_inside_a_block_keeps_its_samples_before_it(tmp_path, name, damage, kept, resume, reason):
    data = bytearray(data_file_bytes(BLOCKS[0]))
    s = starts(BLOCKS[0])
    damage(data, s)
    meta = write(str(tmp_path / "rec"), [bytes(data), data_file_bytes(BLOCKS[1])])
    good = BLOCKS[0][:4] + [_kept(BLOCKS[0][4], kept)] + BLOCKS[0][resume:]
    reference = write(str(tmp_path / "ref"), [data_file_bytes(good), data_file_bytes(BLOCKS[1])])
    got, warned = exports(meta, tmp_path, damaged="skip")
    assert got == exports(reference, tmp_path)[0]
    place = s[4] + 16 + 3 * kept
    damage_record, = _native.scan(meta)[0]["damages"]
    assert (damage_record["offset"], damage_record["skipped"]) == (place, s[resume] - place)
    assert damage_record["last_time_ms"] == 401.0 + kept - 1  # block 4 at 401 ms, a sample a millisecond
    assert warned[0] == "%s: at byte %d: %s; %d bytes passed over; the last good sample before it at %.3f s" % (
        os.path.join(str(tmp_path / "rec"), "d0.qvrf"), place, reason, s[resume] - place, (401.0 + kept - 1) / 1000)
    try:
        import numpy  # noqa: F401
    except ImportError:
        return
    import qvs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qvs.DamagedDataWarning)
        arrays = qvs.open(meta).to_numpy(damaged="skip")
    expected = qvs.open(reference).to_numpy()
    assert arrays.keys() == expected.keys()
    assert all((arrays[c][0] == expected[c][0]).all() and (arrays[c][1] == expected[c][1]).all() for c in expected)


@pytest.mark.parametrize("data, reason", [
    (None, "the file is not there"),
    (b"", "the file is empty"),
    (bytes(random.Random(7).getrandbits(8) for _ in range(5000)), "not a data file"),
    (data_file_bytes(BLOCKS[0])[:37] + bytes(random.Random(8).getrandbits(8) for _ in range(5000)), "block"),
], ids=["missing", "empty", "random", "random-blocks"])
def test_unreadable_files_are_passed_over_as_a_whole(tmp_path, data, reason):
    meta = write(str(tmp_path / "rec"), [data, data_file_bytes(BLOCKS[1])])
    reference = write(str(tmp_path / "ref"), [data_file_bytes(BLOCKS[1])], names=["d1.qvrf"])
    got, warned = exports(meta, tmp_path, damaged="skip")
    assert got == exports(reference, tmp_path)[0]
    assert len(warned) == 2 and reason in warned[0]
    scanned = _native.scan(meta)[0]
    assert scanned["runs"] == [] and len(scanned["damages"]) == 1
    assert [str(Damage._of(d)) for d in scanned["damages"]] == warned[:1]


def test_raised_errors_name_the_data_file_and_offset(tmp_path):
    cut = data_file_bytes(BLOCKS[1])[:-7]
    meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0]), cut])
    path = os.path.join(str(tmp_path / "rec"), "d1.qvrf")
    for call in (lambda: _native.decode(meta), lambda: _native.summary(meta)):
        with pytest.raises(EOFError) as caught:
            call()
        assert (str(caught.value), caught.value.path, caught.value.filename, caught.value.offset) == (
            "EOF", path, path, starts(BLOCKS[1])[-1])


def test_damaged_must_be_raise_or_skip(tmp_path):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0])])
    with pytest.raises(ValueError, match="damaged must be 'raise' or 'skip'"):
        export.export_txt(meta, bytes(tmp_path / "o"), damaged="ignore")
    with pytest.raises(TypeError):
        export.export_txt(meta, bytes(tmp_path / "o"), 0, 0, False, "skip")


def test_a_warning_made_an_error_fails_the_export(tmp_path):
    meta = write(str(tmp_path / "rec"), [data_file_bytes(BLOCKS[0])[:-3]])
    with warnings.catch_warnings():
        warnings.simplefilter("error", export.DamagedDataWarning)
        with pytest.raises(export.DamagedDataWarning, match="d0.qvrf: at byte 989: the file ends inside a block"):
            export.export_txt(meta, bytes(tmp_path / "o"), damaged="skip")


def test_qvs_reads_past_damage_and_warns_at_the_callers_line(tmp_path):
    import qvs
    import qvs.arrays

    s = starts(BLOCKS[0])
    damaged = data_file_bytes(BLOCKS[0])[:s[7] + 50]
    rec = qvs.open(write(str(tmp_path / "rec"), [damaged, data_file_bytes(BLOCKS[1])]))
    good = qvs.open(write(str(tmp_path / "good"), [data_file_bytes(BLOCKS[0][:7]), data_file_bytes(BLOCKS[1])]))
    with pytest.raises(EOFError) as caught:
        rec.summary()
    assert (caught.value.path, caught.value.offset) == (os.fsdecode(rec.path).replace("m.qvrm", "d0.qvrf"), s[7])

    # Each warning names the line that called qvs (the calls are written out: a
    # helper in this file would hide a warning that names the wrong frame).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = [rec.summary(damaged="skip"), rec.summary(damaged="skip")]  # the second one is kept
        try:
            import numpy  # noqa: F401
        except ImportError:
            pass
        else:
            results += [rec.to_numpy(damaged="skip"), qvs.arrays.to_numpy(rec.path, damaged="skip")]
    assert [(w.category, w.filename) for w in caught] == [(qvs.DamagedDataWarning, __file__)] * len(results)
    assert all("d0.qvrf: at byte %d: the file ends inside a block; 50 bytes passed over" % s[7] in str(w.message)
               for w in caught)
    for result in results:
        if isinstance(result, dict):
            expected = good.to_numpy()
            assert result.keys() == expected.keys()
            assert all((result[c][0] == expected[c][0]).all() and (result[c][1] == expected[c][1]).all()
                       for c in expected)
        else:
            assert [(d.offset, d.kind, d.skipped) for d in result.damages] == [(s[7], "cut", 50)]
            assert result.channels[0].samples == good.summary().channels[0].samples
    assert [len(f.damages) for f in rec.check()] == [1, 0]


def _numpy_readings():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return []
    return [
        ("to_numpy", lambda rec, out: rec.to_numpy()),
        ("iter_chunks", lambda rec, out: list(rec.iter_chunks(seconds=0.1))),
        ("to_npz", lambda rec, out: rec.to_npz(out + ".npz")),
    ]


# The readings of qvs in damaged="raise" mode (the default), each given the
# Recording and an output path without its suffix.
RAISING_READINGS = _numpy_readings() + [
    ("export_edf", lambda rec, out: rec.export_edf(out + ".edf")),
    ("export_txt", lambda rec, out: rec.export_txt(out + ".txt")),
    ("export_csv", lambda rec, out: rec.export_csv(out + ".csv")),
]


@pytest.mark.parametrize("name, reading", RAISING_READINGS, ids=[r[0] for r in RAISING_READINGS])
def test_raise_mode_refuses_damage_inside_a_block_before_it_writes(tmp_path, name, reading):
    import qvs

    # Block 4 of data file 0 zeroed from sample 10 on (INSIDE's first case):
    # read plainly, its zeros would be samples of channel 0 at -32768.
    data = bytearray(data_file_bytes(BLOCKS[0]))
    s = starts(BLOCKS[0])
    INSIDE[0][1](data, s)
    damaged = qvs.open(write(str(tmp_path / "rec"), [bytes(data), data_file_bytes(BLOCKS[1])]))
    out = str(tmp_path / "out")
    with pytest.raises(RuntimeError) as caught:
        reading(damaged, out)
    place = s[4] + 16 + 3 * 10
    path = os.path.join(str(tmp_path / "rec"), "d0.qvrf")
    error = caught.value
    assert str(error) == '%s; damaged="skip" reads past it' % damaged.check()[0].damages[0]
    assert str(error).startswith("%s: at byte %d: a run of zero bytes inside a block; " % (path, place))
    assert (error.kind, error.path, error.filename, error.offset) == ("bad-block", path, path, place)
    assert error.detail.startswith("a run of zero bytes inside a block; ")
    assert os.listdir(str(tmp_path)) == ["rec"]  # nothing written
    # A clean recording reads, with the same call.
    clean = qvs.open(write(str(tmp_path / "clean"), [data_file_bytes(b) for b in BLOCKS]))
    reading(clean, str(tmp_path / "clean-out"))
