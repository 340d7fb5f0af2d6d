"""The kinds that the exceptions of the format core, the exporters, the
recording module and qvs carry: each made from a real damaged or wrong file
(or output), with its detail, and with the exception's class and message as
they always were; the words of a data file passed over whole, made from its
exception's kind.  The three lists of kinds (the core's header, qvs.errors and
docs/errors.md) hold the same words."""
import collections
import datetime
import errno
import functools
import importlib.util
import io
import json
import operator
import os
import re
import signal
import subprocess
import sys

import pytest

import export
import qvs
from blocks import block as raw_block
from export_fixtures import EXPORTS, Parameter, block, data_file_bytes, meta_bytes, write_recording
from qvs import _native, errors
from qvs import damage as qvs_damage
from qvs.interop import MNE_OLDEST
from qvs_fixtures import mne_for_to_mne
from recording import RecordingData

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
BLOCKS = [block(10.0 * (i + 1), 1000, [(0, i), (1, -i)]) for i in range(4)]
GOOD = data_file_bytes(BLOCKS)


def write(path, data):
    with open(str(path), "wb") as f:
        f.write(data)


def recording(d, meta=None, data=GOOD):
    """m.bin listing d1.bin in the folder d; ``meta`` replaces the meta
    file's bytes, ``data`` the data file's (a callable makes it instead:
    ``data(path)``; None: no data file)."""
    if callable(data):
        data(str(d / "d1.bin"))
    elif data is not None:
        write(d / "d1.bin", data)
    write(d / "m.bin", meta if meta is not None else meta_bytes(files=["d1.bin"]))
    return bytes(d / "m.bin")


def meta_of(**fields):
    """A recording whose meta file has these fields (and lists d1.bin)."""
    fields.setdefault("files", ["d1.bin"])
    return lambda d: recording(d, meta=meta_bytes(**fields))


def data_of(data):
    """A recording whose data file is ``data`` (see ``recording``)."""
    return lambda d: recording(d, data=data)


def with_block(changed):
    """A data file whose second block is ``changed(second block)``."""
    return data_file_bytes(BLOCKS[:1] + [changed(BLOCKS[1])])


def deep_recording(d):
    """A recording whose meta path fits, but not the listed name behind it."""
    while len(bytes(d)) < 220:
        d = d / ("x" * 20)
    d.mkdir(parents=True)
    name = "n" * 63
    write(d / name, GOOD)
    write(d / "m.bin", meta_bytes(files=[name]))
    return bytes(d / "m.bin")


def proc_mem_reads_fail():
    """Whether /proc/self/mem opens as a regular file whose first bytes
    cannot be read, as a failing card's would not be."""
    try:
        fd = os.open("/proc/self/mem", os.O_RDONLY)
    except OSError:
        return False
    try:
        os.pread(fd, 4, 0)
    except OSError:
        return True
    finally:
        os.close(fd)
    return False


def unreadable(path):
    os.symlink("/proc/self/mem", path)


def unreadable_meta(d):
    recording(d)
    os.remove(str(d / "m.bin"))
    unreadable(str(d / "m.bin"))
    return bytes(d / "m.bin")


def errno_text(code, path):
    return "[Errno %d] %s: '%s'" % (code, os.strerror(code), path)


NEEDS_PROC_MEM = pytest.mark.skipif(not proc_mem_reads_fail(), reason="needs a /proc/self/mem that fails reads")


def case(name, *fields, marks=()):
    return pytest.param(*fields, id=name, marks=marks)


# (id, the meta path made in the folder d, the export path (None: d/o),
#  class, message, kind, detail); "{d}" in a text stands for the folder.
CASES = [
    case("no meta file", lambda d: bytes(d / "none.bin"), None,
         FileNotFoundError, "{d}/none.bin", "no-such-file", None),
    case("no data file", data_of(None), None,
         FileNotFoundError, "{d}/d1.bin", "no-such-file", None),
    case("meta path through a file", lambda d: recording(d) + b"/x", None,
         NotADirectoryError, errno_text(errno.ENOTDIR, "{d}/m.bin/x"), "cannot-open", None),
    case("data file in a link loop", data_of(lambda p: os.symlink(p, p)), None,
         OSError, errno_text(errno.ELOOP, "{d}/d1.bin"), "cannot-open", None),
    case("folder as meta file", lambda d: bytes(d), None,
         OSError, "not a regular file : {d}", "not-a-regular-file", None),
    case("folder as data file", data_of(os.mkdir), None,
         OSError, "not a regular file : {d}/d1.bin", "not-a-regular-file", None),
    case("meta magic", lambda d: recording(d, meta=b"ABCDrest"), None,
         OSError, "illegal recording meta file header : ABCD", "not-a-meta-file", "ABCD"),
    case("meta magic not UTF-8", lambda d: recording(d, meta=b"Q\xffRM"), None,
         OSError, "illegal recording meta file header : Q\ufffdRM", "not-a-meta-file", "Q\ufffdRM"),
    case("data magic", data_of(b"ABCD" + bytes(40)), None,
         OSError, "illegal recording file header : ABCD", "not-a-data-file", "ABCD"),
    case("meta data format", meta_of(data_format=b"rec1"), None,
         RuntimeError, "illegal recording meta encode data format", "data-format", None),
    case("data data format", data_of(data_file_bytes(BLOCKS, data_format=b"rec ")), None,
         RuntimeError, "illegal recording file encode data format", "data-format", None),
    case("meta cut in a field", lambda d: recording(d, meta=meta_bytes(files=["d1.bin"])[:20]), None,
         EOFError, "EOF", "cut", None),
    case("meta cut in the file list", lambda d: recording(d, meta=meta_bytes(files=["d1.bin"])[:-1]), None,
         EOFError, "EOF", "cut", None),
    case("data cut in its header", data_of(b"QVRF" + bytes(20)), None,
         EOFError, "EOF", "cut", None),
    # Raised from inside the lock release of the data file's decoding.
    case("data cut in a block", data_of(GOOD[:-1]), None,
         EOFError, "EOF", "cut", None),
    case("meta unreadable", unreadable_meta, None,
         OSError, "file error during magic number", "unreadable", "magic number", marks=NEEDS_PROC_MEM),
    case("data unreadable", data_of(unreadable), None,
         RuntimeError, "cannot read file : d1.bin", "unreadable", None, marks=NEEDS_PROC_MEM),
    case("block format", data_of(with_block(lambda b: b"\x07" + b[1:])), None,
         RuntimeError, "illegal format : 0x07.", "format", "0x07"),
    case("block width", data_of(with_block(lambda b: b[:3] + b"\x05" + b[4:])), None,
         RuntimeError, "illegal data width : 0x05.", "width", "0x05"),
    case("block width zero", data_of(with_block(lambda b: b[:3] + b"\x00" + b[4:])), None,
         RuntimeError, "illegal data width : 0x00.", "width", "0x00"),
    case("collection type", meta_of(parameters=[Parameter("A", "X", "I", [1])]), None,
         OSError, "illegal parameter collection type : 0x58", "parameter-collection", "0x58"),
    case("parameter type", meta_of(parameters=[Parameter("A", "0", "x", [])]), None,
         OSError, "illegal parameter type : 0x78", "parameter-type", "0x78"),
    case("unprintable parameter", meta_of(parameters=[Parameter("A", "0", "d", [1.5])]), None,
         RuntimeError, "parameter type 0x64 not printable", "unprintable-parameter", "0x64"),
    case("empty parameter name", meta_of(parameters=[Parameter("", "0", "I", [1])]), None,
         RuntimeError, "empty parameter name", "empty-parameter-name", None),
    case("device name", meta_of(device_name="d" * 64), None,
         OSError, "device name over 63 bytes", "name-too-long", "device name"),
    case("data file name", meta_of(files=["f" * 64]), None,
         OSError, "recording filename over 63 bytes", "name-too-long", "data file name"),
    case("file name", meta_of(files=["../d1.bin"]), None,
         OSError, "illegal recording filename : ../d1.bin", "bad-file-name", "../d1.bin"),
    case("meta path", lambda d: b"/" * 240, None,
         ValueError, "meta file path over 239 bytes", "path-too-long", "239"),
    case("data file path", deep_recording, None,
         RuntimeError, "meta file path too long", "path-too-long", None),
    case("export to the meta file", recording, lambda d: bytes(d / "m.bin"),
         ValueError, "export_path is the recording meta file", "output-is-recording", None),
    case("export to a data file", recording, lambda d: bytes(d / "d1.bin"),
         ValueError, "export_path is recording file : d1.bin", "output-is-recording", "{d}/d1.bin"),
    case("export file in no folder", recording, lambda d: bytes(d / "no" / "o"),
         export.ExportFileError, errno_text(errno.ENOENT, "{d}/no/o"), "cannot-create", None),
    # /dev/full takes the open and fails every write with ENOSPC, as a full
    # card does.
    case("full disk", recording, lambda d: b"/dev/full",
         OSError, "file error during writing export file", "no-space", None,
         marks=pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")),
]


def caught(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def check(e, cls, message, kind, detail):
    assert (type(e), str(e)) == (cls, message)
    assert getattr(e, "kind", None) == kind
    assert getattr(e, "detail", None) == detail
    assert kind in errors.KINDS


@pytest.mark.parametrize("meta, out, cls, message, kind, detail", CASES)
@pytest.mark.parametrize("run", EXPORTS)
def test_each_kind_from_a_file(tmp_path, run, meta, out, cls, message, kind, detail):
    d = tmp_path
    path = meta(d)
    target = out(d) if out is not None else bytes(d / "o")
    e = caught(lambda: run(path, target))

    def text(t):
        return None if t is None else t.replace("{d}", str(d))
    check(e, cls, text(message), kind, text(detail))


@pytest.mark.parametrize("run", EXPORTS)
def test_zero_rate(tmp_path, run):
    e = caught(lambda: run(recording(tmp_path), bytes(tmp_path / "o"), resample_rate=0, resample_method=2))
    check(e, ValueError, "zero sample rate", "zero-rate", None)


def test_column_store_that_cannot_be_made(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "none"))
    e = caught(lambda: export.export_csv(recording(tmp_path), bytes(tmp_path / "o"), channel=[0, 1]))
    check(e, RuntimeError, "ExportCsvOptions_new_temp tmpfile() for column : 0", "column-store", None)


@pytest.mark.parametrize("run", EXPORTS)
def test_write_to_a_pipe_whose_reader_left(tmp_path, run):
    # The reader is there when the export opens the FIFO and goes at the
    # first progress report, before anything is written: every write then
    # fails with EPIPE (the interpreter ignores SIGPIPE).
    fifo = str(tmp_path / "out.fifo")
    os.mkfifo(fifo)
    reader = [os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)]

    def leave(done, total):
        if reader:
            os.close(reader.pop())

    try:
        e = caught(lambda: run(recording(tmp_path), fifo.encode(), progress=leave))
    finally:
        for fd in reader:
            os.close(fd)
    check(e, OSError, "file error during writing export file", "write-failed", None)


# The open of a FIFO without a reader would wait for one, were it not made
# not to: it runs in a child, so that a wait fails the test by the timeout.
CHILD = r"""
import json, sys, export
try:
    export.export_txt(sys.argv[1].encode(), sys.argv[2].encode())
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, e.errno, str(e), getattr(e, "kind", None)]))
"""


def test_fifo_without_reader(tmp_path):
    fifo = str(tmp_path / "out.fifo")
    os.mkfifo(fifo)
    result = subprocess.run([sys.executable, "-c", CHILD, os.fsdecode(recording(tmp_path)), fifo],
                            stdout=subprocess.PIPE, universal_newlines=True, timeout=120, check=True)
    assert json.loads(result.stdout) == ["OSError", errno.ENXIO, errno_text(errno.ENXIO, fifo), "cannot-create"]


@pytest.mark.parametrize("data, cls, message, kind, detail", [
    (b"\x07" + BLOCKS[0][1:], RuntimeError, "illegal format : 0x07.", "format", "0x07"),
    (BLOCKS[0][:3] + b"\x00" + BLOCKS[0][4:], RuntimeError, "illegal data width : 0x00.", "width", "0x00"),
])
@pytest.mark.parametrize("read", [RecordingData.decode, lambda b: RecordingData.read_block(io.BytesIO(b))],
                         ids=["decode", "read_block"])
def test_blocks_decoded_by_the_recording_module(read, data, cls, message, kind, detail):
    check(caught(lambda: read(data)), cls, message, kind, detail)


@pytest.mark.parametrize("read, cls, message, kind", [
    (RecordingData.decode, IndexError, "data length over bytes length", "bad-block"),
    (lambda b: RecordingData.read_block(io.BytesIO(b)), EOFError, "EOF", "cut"),
], ids=["decode", "read_block"])
def test_a_block_cut_short_in_the_recording_module(read, cls, message, kind):
    check(caught(lambda: read(BLOCKS[0][:-1])), cls, message, kind, None)


# The readings of qvs._native, each as run(meta path): every one raises the
# core's exceptions for the files it reads, with their kinds, and names the
# data file in them.
QVS_READINGS = [
    pytest.param(lambda meta: _native.summary(meta), id="summary"),
    pytest.param(lambda meta: _native.decode(meta), id="decode"),
    pytest.param(lambda meta: _native.summary(_native.read_meta(meta)["snapshot"]), id="snapshot"),
    pytest.param(lambda meta: list(_native.chunks(meta, 1000.0)), id="chunks"),
    pytest.param(lambda meta: _native.grid(meta), id="grid"),
    pytest.param(lambda meta: _native.write_edf(meta, meta + b".edf"), id="edf"),
]
# What an export prints (a parameter's values and name), which a reading
# does not.
EXPORTED_ONLY = ("unprintable parameter", "empty parameter name")
# The cases of a file that a reading meets, and whether the data file is the
# one at fault (the others are the meta file's).
OF_DATA = ("no data file", "data file in a link loop", "folder as data file", "data magic", "data data format",
           "data cut in its header", "data cut in a block", "data unreadable", "block format", "block width",
           "block width zero", "data file path")
FILE_CASES = [pytest.param(c.values[0], *c.values[2:], c.id in OF_DATA, id=c.id, marks=c.marks)
              for c in CASES if c.values[1] is None and c.id not in EXPORTED_ONLY]


@pytest.mark.parametrize("meta, cls, message, kind, detail, of_data", FILE_CASES)
@pytest.mark.parametrize("read", QVS_READINGS)
def test_qvs_readings_raise_the_cores_kinds(tmp_path, read, meta, cls, message, kind, detail, of_data):
    d = tmp_path
    path = meta(d)
    e = caught(lambda: read(path))

    def text(t):
        return None if t is None else t.replace("{d}", str(d))
    check(e, cls, text(message), kind, text(detail))
    # An exception of the data file names it, and keeps its kind.
    named = os.fsdecode(_native.read_meta(path)["data_files"][0]) if of_data else None
    assert getattr(e, "path", None) == named


@pytest.mark.parametrize("data, reason", [
    (None, "the file is not there"),
    (b"", "the file is empty"),
    (b"QVRF" + bytes(20), "the file ends inside its header"),
    (b"AB\xffD" + bytes(40), "not a data file (it begins with \"AB\ufffdD\")"),
    (data_file_bytes(BLOCKS, data_format=b"rec "), "a data file of another data format"),
    (os.mkdir, "not a regular file"),
    (lambda p: os.symlink(p, p), errno_text(errno.ELOOP, "{d}/d1.bin")),
    pytest.param(unreadable, "the file is shorter than a data file's header", marks=NEEDS_PROC_MEM),
], ids=["missing", "empty", "cut header", "magic", "data format", "folder", "link loop", "unreadable"])
def test_a_file_passed_over_whole_is_worded_by_its_kind(tmp_path, data, reason):
    # A data file that cannot be read as one is a damaged place as a whole,
    # its reason in words made from the exception it raised.
    found, = _native.scan(recording(tmp_path, data=data))[0]["damages"]
    assert (found["kind"], found["reason"]) == ("file", reason.replace("{d}", str(tmp_path)))


def single(t_ms, rate, channel, values):
    """A format-1 block of one channel's ``values``."""
    return raw_block(1, list(values), channel=channel, time_stamp=t_ms, sample_rate=rate)


def exported(files, out=None, **options):
    """A recording of ``files`` (lists of blocks) in the folder d, exported
    to EDF at ``out(d)`` (d/o.edf when None)."""
    def run(d):
        meta = write_recording(str(d), files=files)
        return qvs.open(meta).export_edf(out(d) if out is not None else str(d / "o.edf"), **options)
    return run


def repaired(out):
    """A recording in the folder d, repaired into ``out(d)``."""
    def run(d):
        return qvs_damage.repair(write_recording(str(d), files=[TEN]), out(d))
    return run


def copy_there(d):
    """A folder for the copy that holds a file of its name already."""
    os.mkdir(str(d / "copy"))
    write(d / "copy" / "recording.qvrm", b"")
    return str(d / "copy")


def converted(files, to):
    """A recording of ``files`` in the folder d, converted by ``to(rec)``."""
    return lambda d: to(qvs.open(write_recording(str(d), files=files)))


MNE = pytest.mark.skipif(not mne_for_to_mne(),
                         reason="needs Debian's python3-numpy and python3-mne %s or later" % MNE_OLDEST)
TEN = [single(0.0, 100, 0, range(10))]
# Channel 0 every 65521 samples (twice), channel 2 every 65519 and channel 1
# at each index between them: rates of 1/65521 and 1/65519 per second, whose
# records would last a multiple of both periods.
SLOW = [raw_block(2, [(0, 1), (2, 1)] + [(1, i % 100) for i in range(65518)] + [(2, 2), (0, 2)], width=1,
                  sample_rate=1)]
# The grid's refusals, by the recording's blocks.
REFUSED = [
    ("rate change", [single(0.0, 100, 0, range(10)), single(200.0, 200, 0, range(10))],
     "ch 0 changes its sample rate from 100 to 200 per second at 0.200 s: one rate per channel is needed"),
    ("no rate", [single(0.0, 100, 0, range(10)), single(200.0, 0, 0, range(10))],
     "ch 0: a block without a sample rate at 0.200 s: each channel's rate is needed"),
    ("irregular interval", [raw_block(2, [(0, 1), (1, 1), (0, 2), (0, 3)], sample_rate=100)],
     "ch 0: its samples in the block at 0.000 s are not at a regular interval (2, then 1 apart): a sample rate is "
     "needed"),
    ("time stamp", [single(0.0, 100, 0, range(10)), single(float("nan"), 100, 0, range(10))],
     "ch 0: a block whose time stamp is nan: sample times are needed"),
    ("too far", [single(0.0, 1000, 0, range(2)), single(1e15, 1000, 0, range(2))],
     "ch 0: a sample at 1000000000000.000 s, too far from the recording's start (0.000 s) to be placed"),
]

# (id, run(d): the call that raises, made in the folder d, class, message,
#  kind, detail); "{d}" in a text stands for the folder.
QVS_CASES = [case("EDF: " + name, exported([blocks]), ValueError, message, "irregular-samples", None)
             for name, blocks, message in REFUSED] + [
    case("EDF: channel without samples", exported([TEN], channels=[0, 5]),
         ValueError, "ch 5 has no samples: EDF needs its sample rate", "no-samples", None),
    case("EDF: no samples", exported([[]]), ValueError, "the recording has no samples to write", "no-samples", None),
    case("EDF: record duration", exported([SLOW]), ValueError,
         "the channels' sample rates need a data record duration that EDF's 8-character field cannot state",
         "layout", None),
    # Channel 0's records last a multiple of 65521 s, which holds too many of
    # channel 3's samples.
    case("EDF: samples per record", exported([SLOW, [single(1e9, 60000, 3, range(2))]], channels=[0, 3]),
         ValueError, "the EDF file would need 3931260000 samples per record; its header holds at most 99999999",
         "layout", None),
    case("EDF: start before 1985", exported([TEN], start=datetime.datetime(1984, 12, 31, 23, 59, 59)),
         ValueError, "EDF+ holds start dates from 1985 on, not 1984-12-31", "layout", None),
    case("EDF to a device", exported([TEN], lambda d: "/dev/null"),
         ValueError, "/dev/null is not a regular file: an EDF file is written at its places", "not-a-regular-output",
         None),
    case("EDF to the meta file", exported([TEN], lambda d: str(d / "recording.qvrm")), ValueError,
         "{d}/recording.qvrm is the recording's meta file, which the export would overwrite", "output-is-recording",
         None),
    case("EDF to a data file", exported([TEN], lambda d: str(d / "data000.qvrf")), ValueError,
         "{d}/data000.qvrf is the recording's data file {d}/data000.qvrf, which the export would overwrite",
         "output-is-recording", "{d}/data000.qvrf"),
    case("EDF in no folder", exported([TEN], lambda d: str(d / "no" / "o.edf")),
         FileNotFoundError, errno_text(errno.ENOENT, "{d}/no/o.edf"), "cannot-create", None),
    case("EDF to a folder", exported([TEN], lambda d: str(d)),
         IsADirectoryError, errno_text(errno.EISDIR, "{d}"), "cannot-create", None),
    case("repair into its own folder", repaired(str), ValueError,
         "the copy must go to another folder than the recording's own: {d}", "same-folder", None),
    case("repair over a file", repaired(copy_there), FileExistsError,
         "[Errno %d] a folder that holds files already: the copy goes into a new or an empty folder: '{d}/copy'"
         % errno.EEXIST, "exists", None),
    case("MNE: channel without samples", converted([TEN], lambda rec: rec.to_mne(channels=[0, 3])),
         ValueError, "ch 3 has no samples, so no sample rate", "no-samples", None, marks=MNE),
    case("MNE: no samples", converted([[]], lambda rec: rec.to_mne()),
         ValueError, "the recording has no samples", "no-samples", None, marks=MNE),
    case("MNE: two rates", converted([TEN + [single(100.0, 200, 1, range(10))]], lambda rec: rec.to_mne()),
         ValueError, "MNE holds one sample rate, and these channels have 2: ch 0 at 100 Hz; ch 1 at 200 Hz; pass "
         "sfreq= to resample them to one rate, or choose channels of one rate", "layout", None, marks=MNE),
]


@pytest.mark.parametrize("run, cls, message, kind, detail", QVS_CASES)
def test_each_kind_of_qvs(tmp_path, run, cls, message, kind, detail):
    d = tmp_path
    e = caught(lambda: run(d))

    def text(t):
        return None if t is None else t.replace("{d}", str(d))
    check(e, cls, text(message), kind, text(detail))


def test_data_files_changed_between_the_edf_writers_readings(tmp_path):
    # The writer reads the data files twice (for the layout, then for the
    # samples), reporting its progress before each file: at the second
    # reading's first file, the second one gets another rate.
    meta = write_recording(str(tmp_path), files=[TEN, [single(100.0, 100, 0, range(10))]])

    def progress(done, total):
        if done == total // 2:
            write(tmp_path / "data001.qvrf", data_file_bytes([single(100.0, 200, 0, range(10))]))

    e = caught(lambda: qvs.open(meta).export_edf(str(tmp_path / "o.edf"), progress=progress))
    check(e, RuntimeError, "the recording's data files changed while they were read", "changed", None)
    assert e.path == str(tmp_path / "data001.qvrf")


def test_data_file_changed_while_it_is_repaired(tmp_path, monkeypatch):
    # Cut short after the check found its blocks, before they are copied.
    meta = write_recording(str(tmp_path / "rec"), files=[TEN])
    data = str(tmp_path / "rec" / "data000.qvrf")
    checks = qvs_damage._checks

    def checked_then_cut(source):
        found = checks(source)
        write(data, data_file_bytes([])[:40])
        return found

    monkeypatch.setattr(qvs_damage, "_checks", checked_then_cut)
    e = caught(lambda: qvs_damage.repair(meta, str(tmp_path / "copy")))
    check(e, EOFError, "%s changed while it was copied" % data, "changed", None)


def test_windows_asked_for_while_they_are_read(tmp_path):
    # A signal's handler asks for the next window while the reading of one
    # runs with the lock released: the signal is sent by a C function and the
    # reading called by another, with no Python code between them, so the
    # handler runs at the reading's first look for signals.
    ctypes = pytest.importorskip("ctypes")
    windows = _native.chunks(recording(tmp_path), 1e9)
    raised = []

    def handler(signum, frame):
        try:
            next(windows)
        except Exception as e:
            raised.append(e)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        send = functools.partial(ctypes.CDLL(None).kill, os.getpid(), signal.SIGUSR1)
        collections.deque(map(operator.methodcaller("__call__"), [send, windows.__next__]), maxlen=0)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    e, = raised
    check(e, RuntimeError, "the recording's windows are being read by another thread", "busy", None)


# Writes past a file size limit fail with EFBIG (the interpreter ignores
# SIGXFSZ); the limit holds in a child only.
LIMITED = r"""
import json, resource, sys, qvs
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    qvs.open(sys.argv[1]).export_edf(sys.argv[2])
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, e.errno, str(e), getattr(e, "kind", None)]))
"""


def test_edf_file_that_cannot_be_written(tmp_path):
    meta = write_recording(str(tmp_path), files=[[single(0.0, 1000, 0, range(1000))]])
    out = str(tmp_path / "o.edf")
    result = subprocess.run([sys.executable, "-c", LIMITED, os.fsdecode(meta), out], stdout=subprocess.PIPE,
                            universal_newlines=True, timeout=120, check=True)
    assert json.loads(result.stdout) == ["OSError", errno.EFBIG, errno_text(errno.EFBIG, out), "write-failed"]


def allocation_failures(call):
    """{(class name, message): kind} of the exceptions of ``call()`` while
    each allocation in turn fails (_testcapi counts them from 1), until a
    long run of calls has gone through: past the call's last allocation.
    (Some failures are taken in the call's stride: a piece buffer that
    cannot be had, say.)"""
    _testcapi = pytest.importorskip("_testcapi")
    seen, n, through = {}, 0, 0
    while through < 100:
        n += 1
        assert n < 100000, "the call never went through"
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
        except Exception as e:
            _testcapi.remove_mem_hooks()
            through = 0
            seen[(type(e).__name__, str(e))] = getattr(e, "kind", None)
        else:
            through += 1
        finally:
            _testcapi.remove_mem_hooks()
    return seen


def allocation_recording(d):
    return recording(d, meta=meta_bytes(parameters=[Parameter("A", "L", "h", [1, 2])], channels=[0, 1],
                                        files=["d1.bin"]))


def test_allocation_failures(tmp_path):
    # Every failure the core reports for an allocation, "PyMem_... fail" or
    # an errno of ENOMEM, is of kind "out-of-memory"; a MemoryError the
    # interpreter raised for an allocation of its own may have none.
    meta, out = allocation_recording(tmp_path), bytes(tmp_path / "o")
    # The rate and method positional: 3.7's parser takes a keyword whose
    # lookup failed for one not given.
    seen = allocation_failures(lambda: export.export_txt(meta, out, 100, 2))
    assert any(re.search(r"PyMem_\w+.* fail$", message) for _, message in seen), seen
    assert {(name, message): kind for (name, message), kind in seen.items() if name != "MemoryError"} == \
        {(name, message): "out-of-memory" for (name, message) in seen if name != "MemoryError"}


@pytest.mark.parametrize("read", QVS_READINGS + [
    pytest.param(lambda meta: _native.read_meta(meta), id="read_meta"),
    pytest.param(lambda meta: _native.scan(meta), id="scan"),
])
def test_allocation_failures_of_qvs(tmp_path, read):
    # As the core's: and a MemoryError that qvs raises with words of its own
    # ("out of memory for a recording's grid") is of that kind too.
    meta = allocation_recording(tmp_path)
    seen = allocation_failures(lambda: read(meta))
    assert {key: kind for key, kind in seen.items() if key[0] != "MemoryError" or key[1]} == \
        {key: "out-of-memory" for key in seen if key[0] != "MemoryError" or key[1]}


def header_kinds():
    """{constant name: word} of the core's list."""
    with open(os.path.join(ROOT, "ext", "core", "error_kind.h")) as f:
        return dict(re.findall(r'inline constexpr ErrorKind (\w+)\{"([^"]+)"\}', f.read()))


def documented_kinds():
    """The words of the tables under "## The kinds"."""
    with open(os.path.join(ROOT, "docs", "errors.md")) as f:
        return re.findall(r"^\| `([a-z-]+)` \|", f.read().split("\n## The kinds\n", 1)[1], re.M)


def test_the_lists_of_kinds_agree():
    core = header_kinds()
    assert {name: getattr(errors, name, None) for name in core} == core
    assert set(errors.KINDS) == set(core.values()) and len(errors.KINDS) == len(core)
    assert sorted(documented_kinds()) == sorted(errors.KINDS)


def test_attach():
    e = OSError("gone")
    assert errors.attach(e, errors.EXISTS) is e and (e.kind, hasattr(e, "detail")) == ("exists", False)
    assert errors.attach(ValueError("x"), errors.BAD_FILE_NAME, "../a").detail == "../a"
    with pytest.raises(ValueError):
        errors.attach(e, "no such kind")
    with pytest.raises(TypeError):
        errors.attach(e, errors.CUT, b"bytes")
