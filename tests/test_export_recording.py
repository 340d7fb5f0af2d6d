"""Reading a stored recording through the exporters: the meta file, the data
files it lists, and the blocks inside them, with every failure they can
report."""
import errno
import os
import subprocess
import sys

import pytest

import export
from export_fixtures import EXPORTS, Parameter, block, data_file_bytes, meta_bytes, read

BLOCKS = [block(10.0 * (i + 1), 1000, [(0, i), (1, -i)]) for i in range(4)]


def write(path, data):
    with open(str(path), "wb") as f:
        f.write(data)
    return bytes(path)


def recording(tmp_path, meta=None, files=None, **fields):
    """A recording whose data files are given as bytes; ``meta`` replaces
    the meta file's bytes."""
    files = files if files is not None else {"d1.bin": data_file_bytes(BLOCKS)}
    for name, data in files.items():
        write(tmp_path / name, data)
    return write(tmp_path / "m.bin", meta if meta is not None else meta_bytes(files=list(files), **fields))


@pytest.mark.parametrize("run", EXPORTS)
def test_every_truncated_meta_file_raises_eof_and_writes_nothing(tmp_path, run):
    full = meta_bytes(parameters=[Parameter("A", "L", "h", [1, 2]), Parameter("B", "S", "p", ["xy", "z"]),
                                  Parameter("C", "0", "", [])],
                      channels=[1, 0], files=["d1.bin"])
    write(tmp_path / "d1.bin", data_file_bytes(BLOCKS))
    out = tmp_path / "o"
    for cut in range(len(full)):
        meta = write(tmp_path / "m.bin", full[:cut])
        with pytest.raises(EOFError, match="^EOF$"):
            run(meta, bytes(out))
        assert not out.exists(), cut
    run(write(tmp_path / "m.bin", full), bytes(out))
    assert out.exists()


@pytest.mark.parametrize("meta, error, message", [
    (b"ABCDrest", OSError, "illegal recording meta file header : ABCD"),
    (b"QVRN", OSError, "illegal recording meta file header : QVRN"),
    (meta_bytes(parameters=[Parameter("A", "X", "I", [1])]), OSError, "illegal parameter collection type : 0x58"),
    (meta_bytes(parameters=[Parameter("A", "0", "x", [])]), OSError, "illegal parameter type : 0x78"),
    (meta_bytes(parameters=[Parameter("A", "L", "x", [])]), OSError, "illegal parameter type : 0x78"),
    (meta_bytes(device_name="d" * 64), OSError, "device name over 63 bytes"),
    (meta_bytes(files=["f" * 64]), OSError, "recording filename over 63 bytes"),
    (meta_bytes(files=["../d1.bin"]), OSError, "illegal recording filename : ../d1.bin"),
    (meta_bytes(files=["sub/d1.bin"]), OSError, "illegal recording filename : sub/d1.bin"),
    (meta_bytes(files=[".."]), OSError, "illegal recording filename : ..$"),
    (meta_bytes(files=["."]), OSError, "illegal recording filename : .$"),
    (meta_bytes(files=["d1.bin\x00x"]), OSError, "illegal recording filename : d1.bin$"),
    (meta_bytes(data_format=b"rec1"), RuntimeError, "illegal recording meta encode data format"),
], ids=lambda v: v if isinstance(v, str) else None)
@pytest.mark.parametrize("run", EXPORTS)
def test_malformed_meta_files(tmp_path, run, meta, error, message):
    m = recording(tmp_path, meta=meta)
    with pytest.raises(error, match="^" + message.replace("(", r"\(")) as info:
        run(m, bytes(tmp_path / "o"))
    assert type(info.value) is error


def test_longest_fields_are_accepted(tmp_path):
    name = "f" * 63
    meta = recording(tmp_path, files={name: data_file_bytes(BLOCKS)}, device_name="d" * 63)
    export.export_txt(meta, bytes(tmp_path / "o.txt"))
    assert read(tmp_path / "o.txt").startswith("# device_name " + "d" * 63 + "\n")


def test_meta_file_that_cannot_be_opened_or_read(tmp_path):
    missing = bytes(tmp_path / "nothing.bin")
    with pytest.raises(FileNotFoundError, match="^%s$" % os.fsdecode(missing)):
        export.export_txt(missing, bytes(tmp_path / "o"))
    # A directory opens, but is no stored file.
    with pytest.raises(OSError, match="^not a regular file : %s$" % os.fsdecode(bytes(tmp_path))):
        export.export_txt(bytes(tmp_path), bytes(tmp_path / "o"))
    with pytest.raises(ValueError, match="^meta file path over 239 bytes$"):
        export.export_txt(b"/" * 240, bytes(tmp_path / "o"))
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("data, error, message", [
    (b"", RuntimeError, "cannot read file : d1.bin"),
    (b"QVR", RuntimeError, "cannot read file : d1.bin"),
    (b"ABCD" + bytes(40), OSError, "illegal recording file header : ABCD"),
    (b"QVRF" + bytes(20), EOFError, "EOF"),
    (data_file_bytes(BLOCKS, data_format=b"rec "), RuntimeError, "illegal recording file encode data format"),
    (data_file_bytes(BLOCKS)[:-1], EOFError, "EOF"),
    (data_file_bytes(BLOCKS[:1] + [b"\x07" + BLOCKS[1][1:]]), RuntimeError, r"illegal format : 0x07\."),
    (data_file_bytes(BLOCKS[:1] + [BLOCKS[1][:3] + b"\x05" + BLOCKS[1][4:]]), RuntimeError,
     r"illegal data width : 0x05\."),
], ids=["empty", "short", "magic", "header", "format", "cut", "block-format", "block-width"])
def test_malformed_data_files_keep_what_was_written(tmp_path, data, error, message):
    meta = recording(tmp_path, files={"d0.bin": data_file_bytes(BLOCKS[:1]), "d1.bin": data})
    out = tmp_path / "o.txt"
    with pytest.raises(error, match="^%s$" % message):
        export.export_txt(meta, bytes(out))
    # The first file's lines (and those of whole blocks before the fault) stay.
    assert "# time_stamp[ms] channel value\n10.0000 0 0\n11.0000 1 0\n" in read(out)
    with pytest.raises(error, match="^%s$" % message):
        export.export_csv(meta, bytes(tmp_path / "o.csv"), channel=[0], include_header=True)
    assert read(tmp_path / "o.csv") == "#device,amp,06:05:04:03:02:01\n#parameter\n"


def test_every_cut_of_a_data_file_fails_cleanly_after_the_whole_blocks(tmp_path):
    data = data_file_bytes(BLOCKS)
    ends = [37]
    for b in BLOCKS:
        ends.append(ends[-1] + len(b))
    out = tmp_path / "o.txt"
    for cut in range(37, len(data) + 1):
        meta = recording(tmp_path, files={"d1.bin": data[:cut]})
        whole = sum(1 for e in ends[1:] if e <= cut)
        if cut in ends:
            export.export_txt(meta, bytes(out))
        else:
            with pytest.raises(EOFError, match="^EOF$"):
                export.export_txt(meta, bytes(out))
        assert read(out).count("\n") == 6 + 2 * whole, cut


def test_missing_data_file_reports_the_built_path(tmp_path, monkeypatch):
    meta = write(tmp_path / "m.bin", meta_bytes(files=["d1.bin"]))
    with pytest.raises(FileNotFoundError, match="^%s$" % os.fsdecode(tmp_path / "d1.bin")):
        export.export_txt(meta, bytes(tmp_path / "o"))
    # A meta path without a directory finds its data files in "./".
    monkeypatch.chdir(str(tmp_path))
    with pytest.raises(FileNotFoundError, match="^./d1.bin$"):
        export.export_txt(b"m.bin", b"o")
    write(tmp_path / "d1.bin", data_file_bytes(BLOCKS))
    export.export_txt(b"m.bin", b"o")
    assert read(tmp_path / "o").endswith("40.0000 0 3\n41.0000 1 -3\n")


def _lowest_free_fd():
    fd = os.dup(0)
    os.close(fd)
    return fd


@pytest.mark.parametrize("which", ["meta", "data"])
def test_a_file_that_is_there_but_cannot_be_opened_is_not_called_missing(tmp_path, which):
    # Out of descriptors (EMFILE): the files are there, and the error says
    # why they could not be opened.  The limit leaves the export the meta
    # file and the export file, or nothing.
    import resource
    meta = recording(tmp_path)
    path = os.fsdecode(meta) if which == "meta" else str(tmp_path / "d1.bin")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (_lowest_free_fd() + (2 if which == "data" else 0), hard))
    try:
        with pytest.raises(OSError) as caught:
            export.export_txt(meta, bytes(tmp_path / "o"))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert type(caught.value) is OSError and caught.value.errno == errno.EMFILE
    assert caught.value.filename == path


def test_data_file_path_that_does_not_fit(tmp_path):
    deep = tmp_path
    while len(bytes(deep)) < 220:
        deep = deep / ("x" * 20)
    deep.mkdir(parents=True)
    name = "n" * 63
    meta = recording(deep, files={name: data_file_bytes(BLOCKS)})
    assert len(meta) < 240 and len(meta) - 5 + 63 >= 256
    with pytest.raises(RuntimeError, match="^meta file path too long$"):
        export.export_txt(meta, bytes(tmp_path / "o"))


def test_recording_without_data_files(tmp_path):
    meta = recording(tmp_path, files={})
    export.export_txt(meta, bytes(tmp_path / "o.txt"), resample_rate=10, resample_method=2)
    assert read(tmp_path / "o.txt").endswith("\n# time_stamp[ms] channel value\n")
    export.export_csv(meta, bytes(tmp_path / "o.csv"), channel=[0])
    assert read(tmp_path / "o.csv") == "\n"


# The child's peak resident set comes from /proc (VmHWM), which starts afresh
# at exec, unlike ru_maxrss, which keeps the forking parent's peak.
MEMORY_CHILD = r"""
import sys, export
def status(key):
    return int([line.split()[1] for line in open("/proc/self/status") if line.startswith(key + ":")][0])
before = status("VmRSS")
try:
    export.export_txt(sys.argv[1].encode(), sys.argv[2].encode())
except FileNotFoundError as e:
    print(status("VmHWM") - before, e)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_long_file_list_costs_about_its_names(tmp_path):
    # A million one-byte names: a listed file may cost its name and a few
    # bytes, not a record of fixed size (which took 35 times the file).  The
    # bound leaves room for the sanitizers' bookkeeping, which keeps freed
    # blocks for a while and so about doubles what growing arrays cost.
    names = 1000000
    meta = write(tmp_path / "m.bin", meta_bytes()[:-1] + b"\x01a" * names + b"\x00")
    size = os.path.getsize(meta)
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.fsdecode(meta), str(tmp_path / "o")],
                            stdout=subprocess.PIPE, universal_newlines=True, check=True)
    grown_kb, error = result.stdout.split()
    assert error == str(tmp_path / "a")
    assert int(grown_kb) * 1024 < 20 * size, (grown_kb, size)
