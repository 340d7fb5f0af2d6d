"""The module's two functions: arguments, options, the driver's guarantees,
lock release, concurrency and clean-up."""
import errno
import filecmp
import os
import pathlib
import threading
import time
import tracemalloc

import pytest

import export
from export_fixtures import EXPORTS, block, make, read, read_bytes, retimed, write_recording


@pytest.fixture
def small(tmp_path):
    plan = [(1.0 + 10 * b, 1000, [(c, b * 10 + c) for c in (0, 1, 2)] * 3) for b in range(30)]
    return make(tmp_path, plan, files=[10, 10, 10])


def test_keywords_and_defaults(tmp_path, small):
    a, b = bytes(tmp_path / "a"), bytes(tmp_path / "b")
    export.export_csv(small, a, [0, 1])
    export.export_csv(meta=small, export_path=b, channel=[0, 1], duration=60, resample_rate=0, resample_method=0,
                      include_header=False, shift_channel=False)
    assert filecmp.cmp(a, b, shallow=False)
    export.export_txt(small, a)
    export.export_txt(meta=small, export_path=b, resample_rate=0, resample_method=0, shift_channel=False)
    assert filecmp.cmp(a, b, shallow=False)
    assert export.export_txt(small, a) is None and export.export_csv(small, a) is None
    with pytest.raises(TypeError):
        export.export_txt(small, a, channel=[0])
    with pytest.raises(TypeError):
        export.export_csv(small)


@pytest.mark.parametrize("run", EXPORTS)
def test_resample_method_normalisation(tmp_path, small, run):
    def out(**options):
        path = bytes(tmp_path / ("%(resample_rate)d-%(resample_method)d" % options))
        run(small, path, **options)
        return read(path)
    first = out(resample_rate=10, resample_method=1)
    assert out(resample_rate=10, resample_method=5) == first
    assert out(resample_rate=10, resample_method=0) == first
    assert out(resample_rate=10, resample_method=2) != first
    assert out(resample_rate=0, resample_method=0) != first
    with pytest.raises(ValueError, match="^zero sample rate$"):
        run(small, bytes(tmp_path / "zero"), resample_rate=0, resample_method=2)
    assert not (tmp_path / "zero").exists()


# Blocks of every format: one channel (counted from the header), a single
# sample, interleaved channels (in rounds, with a channel twice a round, in
# no order), a block not later than the one before (dropped, with the only
# samples of channel 4), and absent values.
MIXED = [(1.0, 1000, [(0, 5)] * 20),
         (2.0, 1000, [(1, 7)]),
         (3.0, 500, [(c, c * 3) for c in (0, 1, 2)] * 10),
         (3.0, 500, [(4, 1)] * 5),
         (4.0, 250, [(2, 1), (3, None), (5, 2), (3, 4)] * 6),
         (5.0, 500, [(c, c) for c in (0, 6, 6)] * 7 + [(0, 1)]),
         (6.0, 500, [(c, c) for c in (1, 6, 1, 0, 6, 6, 7, 1)] * 3)]


def counts_of(block_plan):
    """{channel: (samples with a value, absent samples)} of the accepted blocks."""
    counts, last = {}, 0.0
    for ts, _, samples in block_plan:
        if last > 0 and last >= ts:
            continue
        last = ts
        for channel, value in samples:
            present, absent = counts.get(channel, (0, 0))
            counts[channel] = (present + (value is not None), absent + (value is None))
    return counts


@pytest.mark.parametrize("run", EXPORTS)
@pytest.mark.parametrize("options", [{}, {"resample_rate": 100, "resample_method": 2}, {"damaged": "skip"}],
                         ids=["raw", "resampled", "skip"])
def test_counts_are_every_channels_samples_of_the_accepted_blocks(tmp_path, run, options):
    # The CSV export selects channels 0 to 2: 3 and 5 are counted too.
    meta = make(tmp_path, MIXED, files=[3, 4])
    plain, counted = bytes(tmp_path / "plain"), bytes(tmp_path / "counted")
    run(meta, plain, **options)
    counts = {}
    assert run(meta, counted, counts=counts, **options) is None
    assert counts == counts_of(MIXED)
    assert read_bytes(counted) == read_bytes(plain)


def test_counts_must_be_a_dict_and_are_filled_only_by_a_success(tmp_path, small):
    out = bytes(tmp_path / "o")
    cut = make(tmp_path, MIXED, name="cut")
    with open(str(tmp_path / "cut" / "data000.qvrf"), "r+b") as f:
        f.truncate(os.path.getsize(f.name) - 3)
    for run in (export.export_txt, export.export_csv):
        with pytest.raises(TypeError, match="^counts must be a dict or None$"):
            run(small, out, counts=[])
        counts = {}
        with pytest.raises(FileNotFoundError):
            run(bytes(tmp_path / "missing.qvrm"), out, counts=counts)
        with pytest.raises(ValueError, match="^zero sample rate$"):
            run(small, out, resample_method=2, counts=counts)
        with pytest.raises(EOFError):
            run(cut, out, counts=counts)  # the blocks before the cut were read
        assert counts == {}
        run(small, out, counts=None)


@pytest.mark.parametrize("args, error, message", [
    (("meta", b"o"), TypeError, None),
    ((b"m", "o"), TypeError, None),
    ((b"m\x00x", b"o"), ValueError, "^embedded null byte$"),
    ((b"m", b"o\x00x"), ValueError, "^embedded null byte$"),
])
def test_path_arguments(tmp_path, small, args, error, message):
    meta = small if args[0] == b"m" else args[0]
    out = bytes(tmp_path / "o") if args[1] == b"o" else args[1]
    for run in (export.export_txt, export.export_csv):
        with pytest.raises(error, match=message):
            run(meta, out)
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("channel, error", [(5, TypeError), ([1, "a", 2], TypeError), ([2 ** 40], OverflowError)])
def test_unreadable_channel_list(tmp_path, small, channel, error):
    with pytest.raises(error):
        export.export_csv(small, bytes(tmp_path / "o"), channel=channel)
    assert not (tmp_path / "o").exists()


def test_channel_list_order_and_duplicates(tmp_path, small):
    export.export_csv(small, bytes(tmp_path / "o"), channel=iter([2, -1, 2, 0]))
    assert read(tmp_path / "o").split("\n", 1)[0] == "#channel,2,#channel,0"


def _unwritable(tmp_path):
    """A path this process may not open for writing: in a folder without
    write permission, or (as root, whom permissions do not stop) a read-only
    file of sysfs; None where there is neither."""
    if os.geteuid() != 0:
        folder = tmp_path / "locked"
        folder.mkdir(mode=0o500)
        return folder / "o"
    notes = pathlib.Path("/sys/kernel/notes")
    return notes if notes.exists() else None


@pytest.mark.parametrize("cause", ["missing folder", "a directory", "through a file", "no permission"])
@pytest.mark.parametrize("run", [export.export_txt, export.export_csv], ids=["txt", "csv"])
def test_export_file_that_cannot_be_created_names_the_cause(tmp_path, small, run, cause):
    target, code = {
        "missing folder": (tmp_path / "no" / "such" / "dir.out", errno.ENOENT),
        "a directory": (tmp_path, errno.EISDIR),
        "through a file": (pathlib.Path(os.fsdecode(small)) / "o", errno.ENOTDIR),
        "no permission": (_unwritable(tmp_path), errno.EACCES),
    }[cause]
    if target is None:
        pytest.skip("no file here that this process may not write")
    with pytest.raises(export.ExportFileError) as caught:
        run(small, bytes(target))
    e = caught.value
    assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), str(target))
    assert str(e) == "[Errno %d] %s: %r" % (code, os.strerror(code), str(target))
    # Still what callers that catch the RuntimeError of old expect.
    assert isinstance(e, RuntimeError) and isinstance(e, OSError)


def test_export_path_never_overwrites_the_recording(tmp_path, small):
    directory = os.path.dirname(small)
    data = os.path.join(directory, b"data001.qvrf")
    link = bytes(tmp_path / "link")
    os.symlink(data, link)
    before = {p: read_bytes(p) for p in (small, data)}
    for target, message in [(small, "^export_path is the recording meta file$"),
                            (data, "^export_path is recording file : data001.qvrf$"),
                            (link, "^export_path is recording file : data001.qvrf$")]:
        for run in (export.export_txt, export.export_csv):
            with pytest.raises(ValueError, match=message):
                run(small, target)
    assert before == {p: read_bytes(p) for p in before}


def test_lock_is_released_while_decoding(tmp_path):
    # Another thread keeps stamping the time; had the export held the lock
    # while decoding, the stamps would show a gap as long as the decoding, in
    # every export.  A busy machine can hold the thread back once: of a few
    # exports, one without a long gap is enough.
    base = block(0.0, 1000, [(c, c) for c in range(8)] * 125)
    meta = write_recording(str(tmp_path / "r"), files=[[retimed(base, 1.0 + i) for i in range(400)]] * 3)
    gaps = []
    for _ in range(5):
        stamps = []
        stop = threading.Event()

        def stamp():
            while not stop.is_set():
                for _ in range(200):
                    pass
                stamps.append(time.perf_counter())

        thread = threading.Thread(target=stamp)
        thread.start()
        try:
            time.sleep(0.01)
            begin = time.perf_counter()
            export.export_txt(meta, bytes(tmp_path / "o.txt"))
            end = time.perf_counter()
        finally:
            stop.set()
            thread.join()
        inside = [begin] + [t for t in stamps if begin < t < end] + [end]
        longest = max(b - a for a, b in zip(inside, inside[1:]))
        gaps.append((longest, end - begin))
        if longest < 0.5 * (end - begin):
            return
    pytest.fail("the longest time without a stamp was over half of each export: %r" % gaps)


def test_concurrent_exports_give_the_sequential_files(tmp_path):
    plan = [(1.0 + b, 500, [(c, b * c - 7) for c in (0, 1, 2, 3)] * 40) for b in range(300)]
    metas = [make(tmp_path, plan, files=[100, 200], name="a"), make(tmp_path, plan[::-1], name="b")]
    jobs = []
    for i, meta in enumerate(metas):
        jobs.append((export.export_txt, meta, dict(resample_rate=50, resample_method=2), "t%d" % i))
        jobs.append((export.export_csv, meta, dict(channel=[3, 1], include_header=True), "c%d" % i))
    for run, meta, kw, name in jobs:
        run(meta, bytes(tmp_path / ("seq-" + name)), **kw)
    threads = [threading.Thread(target=run, args=(meta, bytes(tmp_path / ("par-" + name))), kwargs=kw)
               for run, meta, kw, name in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for _, _, _, name in jobs:
        assert filecmp.cmp(str(tmp_path / ("seq-" + name)), str(tmp_path / ("par-" + name)), shallow=False), name


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def test_repeated_exports_leak_neither_memory_nor_files(tmp_path):
    plan = [(1.0 + b, 1000, [(c, b) for c in (0, 1, 2)] * 50) for b in range(40)]
    meta = make(tmp_path, plan, files=[20, 20])
    bad = make(tmp_path, plan, name="bad")
    with open(os.path.join(os.path.dirname(bad), b"data000.qvrf"), "r+b") as f:
        f.truncate(1000)

    def round_of_exports():
        export.export_txt(meta, bytes(tmp_path / "o.txt"), resample_rate=100, resample_method=2)
        export.export_csv(meta, bytes(tmp_path / "o.csv"), channel=[0, 1, 2], include_header=True)
        export.export_csv(meta, bytes(tmp_path / "r.csv"), channel=[0, 2], resample_rate=10)
        for run in (export.export_txt, lambda m, o: export.export_csv(m, o, channel=[1])):
            with pytest.raises(EOFError):
                run(bad, bytes(tmp_path / "bad.out"))
        with pytest.raises(RuntimeError):
            export.export_csv(meta, bytes(tmp_path / "missing" / "o"))

    round_of_exports()
    descriptors = open_descriptors()
    tracemalloc.start()
    try:
        round_of_exports()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(30):
            round_of_exports()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 20000, grown
    assert open_descriptors() == descriptors


def test_column_file_that_cannot_be_created(tmp_path):
    import resource
    plan = [(1.0, 1000, [(c, c) for c in range(40)])]
    meta = make(tmp_path, plan)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    descriptors = open_descriptors()
    # Room for the meta, export and data files (the three lowest free
    # descriptor numbers), and none for the file that holds the columns.
    free = [fd for fd in range(descriptors + 4) if not is_open(fd)]
    resource.setrlimit(resource.RLIMIT_NOFILE, (free[2] + 1, hard))
    try:
        with pytest.raises(RuntimeError, match=r"^ExportCsvOptions_new_temp tmpfile\(\) for column : 0$"):
            export.export_csv(meta, bytes(tmp_path / "o.csv"), channel=range(40), include_header=True)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert open_descriptors() == descriptors
    assert read(tmp_path / "o.csv") == "#device,amp,06:05:04:03:02:01\n#parameter\n"


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_csv_column_store_lies_in_tmpdir_without_a_name(tmp_path, small, monkeypatch):
    # The store is made in $TMPDIR; while the export runs, the folder shows
    # no file, and the store is a removed file there.
    folder = tmp_path / "scratch"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    seen = []

    def look(done, total):
        links = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                links.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:  # the listing's own descriptor, closed by now
                pass
        seen.append((os.listdir(str(folder)), [link for link in links if link.startswith(str(folder) + "/")]))

    export.export_csv(small, bytes(tmp_path / "o.csv"), channel=[0, 1, 2], progress=look)
    assert filecmp.cmp(str(tmp_path / "o.csv"), str(_csv_without_tmpdir(tmp_path, small, monkeypatch)),
                       shallow=False)
    # The first report comes with the first block, whose lines made the store.
    names, stores = seen[0]
    assert names == [] and len(stores) == 1 and stores[0].endswith(" (deleted)")
    # A folder that is not there: no store, and the export fails.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "none"))
    with pytest.raises(RuntimeError, match="^ExportCsvOptions_new_temp tmpfile\\(\\) for column : 0$"):
        export.export_csv(small, bytes(tmp_path / "o.csv"), channel=[0, 1, 2])


def _csv_without_tmpdir(tmp_path, small, monkeypatch):
    monkeypatch.delenv("TMPDIR")
    out = tmp_path / "plain.csv"
    export.export_csv(small, bytes(out), channel=[0, 1, 2])
    return out

