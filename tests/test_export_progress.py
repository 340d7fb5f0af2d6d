"""The optional `progress(done, total)` callable of both exporters."""
import os
import sys
import time

import pytest

import export
from export_fixtures import EXPORTS, block, make, retimed, write_recording


def recording(tmp_path, blocks=200, files=(120, 80)):
    plan = [(1.0 + b * 10.0, 1000, [(c, b) for c in (0, 1, 2)] * 100) for b in range(blocks)]
    meta = make(tmp_path, plan, files=list(files))
    directory = os.path.dirname(os.fsdecode(meta))
    total = sum(os.path.getsize(os.path.join(directory, name))
                for name in os.listdir(directory) if name.endswith(".qvrf"))
    return meta, total


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("run", EXPORTS)
def test_reports_grow_and_end_at_the_total(tmp_path, run, request):
    meta, total = recording(tmp_path)
    if request.node.callspec.id == "csv":
        total *= 2  # the data files read, then the rows written
    calls = []
    run(meta, bytes(tmp_path / "o"), progress=lambda done, of: calls.append((done, of)))
    assert calls[-1] == (total, total)
    assert all(of == total for _, of in calls)
    done = [d for d, _ in calls]
    assert done == sorted(done) and 0 <= done[0]
    # Without progress the same bytes come out.
    run(meta, bytes(tmp_path / "p"))
    assert (tmp_path / "o").read_bytes() == (tmp_path / "p").read_bytes()


@pytest.mark.parametrize("run", EXPORTS)
def test_an_exception_from_the_callable_stops_the_export(tmp_path, run):
    meta, total = recording(tmp_path)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop(done)

    descriptors = open_descriptors()
    references = sys.getrefcount(stop)
    done = None
    try:
        run(meta, bytes(tmp_path / "o"), progress=stop)
    except Stop as e:
        done = e.args[0]
    assert done is not None and done < total  # while decoding: the first report comes with the first block
    assert open_descriptors() == descriptors
    assert sys.getrefcount(stop) == references


@pytest.mark.parametrize("run", EXPORTS)
def test_a_slow_callable_is_called_a_tenth_of_a_second_after_it_returned(tmp_path, run):
    # 1.2 million samples, and a callable that takes 0.2 s: timed from its
    # start, the next report would be due before it returned, and it would
    # be called again at every look for signals.
    base = block(0.0, 3000, [(c, c * 100 - 7) for c in range(3)] * 1000)
    meta = write_recording(str(tmp_path / "rec"), files=[[retimed(base, 1.0 + i) for i in range(400)]])
    calls = []

    def slow(done, total):
        start = time.monotonic()
        time.sleep(0.2)
        calls.append((start, time.monotonic(), done, total))

    run(meta, bytes(tmp_path / "o"), progress=slow)
    assert calls[-1][2] == calls[-1][3]
    # Between two reports while decoding (the last one, at the end, comes
    # whenever the export ends), at least the interval passes.
    during = calls[:-1]
    for (_, returned, _, _), (started, _, _, _) in zip(during, during[1:]):
        assert started - returned >= 0.095


def test_recording_without_data_files_reports_zero_of_zero(tmp_path):
    meta = make(tmp_path, [], files=[])
    calls = []
    export.export_txt(meta, bytes(tmp_path / "o"), progress=lambda *a: calls.append(a))
    assert calls == [(0, 0)]


@pytest.mark.parametrize("run", EXPORTS)
def test_progress_none_is_no_progress_and_a_non_callable_is_refused(tmp_path, run):
    meta, _ = recording(tmp_path, blocks=3, files=(3,))
    run(meta, bytes(tmp_path / "o"), progress=None)
    with pytest.raises(TypeError, match="progress must be callable"):
        run(meta, bytes(tmp_path / "o"), progress=3)


def test_other_keywords_and_messages_are_unchanged(tmp_path):
    meta, _ = recording(tmp_path, blocks=3, files=(3,))
    with pytest.raises(TypeError, match="invalid keyword argument"):
        export.export_txt(meta, bytes(tmp_path / "o"), progres=print)
    with pytest.raises(TypeError, match=r"takes at most 5 arguments \(6 given\)"):
        export.export_txt(meta, bytes(tmp_path / "o"), 0, 0, False, print)
