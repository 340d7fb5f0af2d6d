"""The exporters and the rest of the interpreter: other threads run while an
export writes its lines, a signal handler stops an export at once, and an
export in a sub-interpreter reports its errors there."""
import os
import signal
import subprocess
import sys
import threading

import pytest

from export_fixtures import EXPORTS, Parameter, block, data_file_bytes, holds_open, meta_bytes, retimed, write_recording

_testcapi = pytest.importorskip("_testcapi")


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """A recording whose TXT and CSV exports run to a few MB."""
    base = block(0.0, 1000, [(c, c * 100 - 7) for c in range(4)] * 250)
    directory = tmp_path_factory.mktemp("long")
    return write_recording(str(directory), files=[[retimed(base, 1.0 + i) for i in range(300)]] * 2)


@pytest.fixture(scope="module")
def big_header_recording(tmp_path_factory):
    """A recording whose export header alone is larger than the export
    file's buffer: 20 parameters of 255 texts of 255 characters."""
    parameters = [Parameter("P%d" % i, "L", "p", ["%03d" % i + "x" * 252] * 255) for i in range(20)]
    directory = tmp_path_factory.mktemp("header")
    base = block(0.0, 1000, [(c, c) for c in range(4)] * 10)
    return write_recording(str(directory), files=[[retimed(base, 1.0 + i) for i in range(10)]],
                           parameters=parameters, channels=[0, 1, 2, 3])


def when_written(path, size, action):
    """A thread that runs `action()` once `path` holds `size` bytes."""
    def watch():
        while not os.path.exists(path) or os.path.getsize(path) < size:
            pass
        action()
    return threading.Thread(target=watch)


# Exports into a FIFO that a thread of the same interpreter reads.  A pipe
# holds far less than the export, so the export only ends if the reader runs
# while the lines are written (TXT: while it decodes; CSV: while it assembles
# the rows) and while the file is closed; if the lock were held over a write,
# the two would wait for each other for ever.  Prints the bytes read.
PIPE_READER = r"""
import os, sys, threading, export
kind, meta, fifo = sys.argv[1], os.fsencode(sys.argv[2]), sys.argv[3]
os.mkfifo(fifo)
fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader, so that the export's open does not fail
os.set_blocking(fd, True)
held = os.open(fifo, os.O_WRONLY)  # a writer, so that the reader sees no end before the export's
got = []
def read():
    n = 0
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        n += len(chunk)
    got.append(n)
reader = threading.Thread(target=read)
reader.start()
if kind == "txt":
    export.export_txt(meta, os.fsencode(fifo))
else:
    export.export_csv(meta, os.fsencode(fifo), channel=[0, 1, 2], include_header=True)
os.close(held)
reader.join()
print(got[0])
"""


@pytest.mark.parametrize("which", ["long_recording", "big_header_recording"])
@pytest.mark.parametrize("run", EXPORTS)
def test_other_threads_run_while_the_lines_are_written(tmp_path, run, request, which):
    # Lines of data, or of the header alone: more than pipes and the export
    # file's buffer hold.
    kind = request.node.callspec.id.split("-")[0]
    recording = request.getfixturevalue(which)
    run(recording, bytes(tmp_path / "file"))
    size = os.path.getsize(str(tmp_path / "file"))
    assert size > (4 if which == "long_recording" else 1) * 1024 * 1024
    # The timeout only ends a deadlock; the export itself takes a fraction of it.
    result = subprocess.run([sys.executable, "-c", PIPE_READER, kind, os.fsdecode(recording),
                             str(tmp_path / "fifo")], stdout=subprocess.PIPE, timeout=600, check=True)
    assert int(result.stdout) == size


# Exports while this process forks, from the export's progress callback and
# from another thread, the children leaving at once through sys.exit() (which
# flushes the C library's streams, those the children inherited too).  Prints
# how many exports came out other than the reference export.
FORKER = r"""
import os, sys, threading, time, warnings, export
warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads
kind, meta, folder = sys.argv[1], os.fsencode(sys.argv[2]), sys.argv[3]
def run(out, progress=None):
    if kind == "txt":
        export.export_txt(meta, os.fsencode(out), progress=progress)
    else:
        export.export_csv(meta, os.fsencode(out), channel=[0, 1, 2, 3], include_header=True, progress=progress)
def fork():
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    os.waitpid(pid, 0)
run(folder + "/reference")
with open(folder + "/reference", "rb") as f:
    reference = f.read()
wrong = 0
for i in range(10):
    out = folder + "/out%d" % i
    if i % 2:
        run(out, progress=lambda done, total: fork())
    else:
        running = [True]
        def forker():
            while running[0]:
                fork()
        thread = threading.Thread(target=forker)
        thread.start()
        try:
            run(out)
        finally:
            running[0] = False
            thread.join()
    with open(out, "rb") as f:
        wrong += f.read() != reference
print(wrong)
"""


@pytest.mark.parametrize("kind", ["txt", "csv"])
def test_children_forked_during_an_export_leave_it_whole(tmp_path, long_recording, kind):
    result = subprocess.run([sys.executable, "-c", FORKER, kind, os.fsdecode(long_recording), str(tmp_path)],
                            stdout=subprocess.PIPE, timeout=600, check=True)
    assert int(result.stdout) == 0


class Interrupted(Exception):
    pass


@pytest.fixture(scope="module")
def endless_recording(tmp_path_factory):
    """A recording that lists one data file 500 times: its export would run
    for many seconds."""
    directory = tmp_path_factory.mktemp("endless")
    base = block(0.0, 1000, [(c, c * 100 - 7) for c in range(4)] * 250)
    (directory / "d.bin").write_bytes(data_file_bytes([retimed(base, 1.0 + i) for i in range(100)]))
    meta = directory / "m.bin"
    meta.write_bytes(meta_bytes(channels=[0, 1, 2, 3], files=["d.bin"] * 500))
    return bytes(meta)


@pytest.mark.parametrize("run", EXPORTS)
def test_a_signal_handler_stops_an_export(tmp_path, endless_recording, run):
    # Ctrl-C early in a long export: the handler runs while the export is
    # under way (its file still open), its exception ends the export at once
    # and is raised by it, and nothing stays open.
    out = str(tmp_path / "out")
    during = []

    def handler(signum, frame):
        during.append(holds_open(out))
        raise Interrupted()

    before = set(os.listdir("/proc/self/fd"))
    old = signal.signal(signal.SIGINT, handler)
    try:
        sender = when_written(out, 0, lambda: os.kill(os.getpid(), signal.SIGINT))
        sender.start()
        with pytest.raises(Interrupted):
            run(endless_recording, out.encode())
        sender.join()
    finally:
        signal.signal(signal.SIGINT, old)
    assert during == [True]
    assert set(os.listdir("/proc/self/fd")) == before


def test_errors_stay_in_the_sub_interpreter_that_exported(tmp_path):
    # A data file cut inside its second block: the EOFError is raised while
    # the lock is released, and must reach the sub-interpreter's own caller.
    blocks = [block(1.0 + i, 1000, [(0, i), (1, -i)]) for i in range(3)]
    (tmp_path / "d.bin").write_bytes(data_file_bytes(blocks)[:-3])
    meta = tmp_path / "m.bin"
    meta.write_bytes(meta_bytes(channels=[0, 1], files=["d.bin"]))
    report = tmp_path / "report"
    code = "\n".join([
        "import export",
        "result = []",
        "for run in (export.export_txt, lambda m, o: export.export_csv(m, o, channel=[0, 1])):",
        "    try:",
        "        run(%r, %r)" % (bytes(meta), bytes(tmp_path / "out")),
        "        result.append('returned')",
        "    except Exception as e:",
        "        result.append('%s: %s' % (type(e).__name__, e))",
        "open(%r, 'w').write('\\n'.join(result))" % str(report),
    ])
    assert _testcapi.run_in_subinterp(code) == 0
    assert report.read_text().splitlines() == ["EOFError: EOF"] * 2
