"""Allocation failures, injected with the interpreter's test hooks."""
import pytest

from blocks import block, entries, store_of
from recording import RecordingData

_testcapi = pytest.importorskip("_testcapi")


def snapshot(s):
    return (len(s), s.data_size, s.data_capacity, s.data_width, entries(s))


def fail_each_allocation(operation, make_store):
    """Runs operation(store) with the n-th allocation failing, for n = 0, 1, ...
    until it succeeds; returns the messages of the RuntimeErrors seen.  A
    failed operation must leave the store as it was."""
    messages = []
    for n in range(200):
        s = make_store()
        before = snapshot(s)
        _testcapi.set_nomemory(n, n + 1)
        try:
            operation(s)
        except RuntimeError as e:
            _testcapi.remove_mem_hooks()
            messages.append(str(e))
            assert snapshot(s) == before
        except MemoryError:
            _testcapi.remove_mem_hooks()
            assert snapshot(s) == before
        else:
            _testcapi.remove_mem_hooks()
            return messages
        finally:
            _testcapi.remove_mem_hooks()
    raise AssertionError("operation never succeeded")


def filled(n, channels=1):
    return lambda: store_of([(i % channels, i) for i in range(n)])


@pytest.mark.parametrize("make, operation", [
    (RecordingData, lambda s: s.append_data(1, 5)),             # first storage
    (filled(9), lambda s: s.append_data(0, 5)),                 # growth, single channel
    (filled(9), lambda s: s.append_data(1, 5)),                 # switch to interleaved
    (filled(9), lambda s: s.append_data(0, None)),              # switch by an absent value
    (filled(14, 2), lambda s: s.append_data(0, 5)),             # growth, interleaved
])
def test_failed_growth_raises_and_keeps_the_store(make, operation):
    assert "PyMem_Malloc fail" in fail_each_allocation(operation, make)


def test_decode_and_encode_survive_failing_allocations():
    data = block(3, [(i % 3, None if i % 4 == 0 else i) for i in range(100)])
    for n in range(400):
        _testcapi.set_nomemory(n, n + 1)
        try:
            s = RecordingData.decode(data)
            s.encode()
            s.channels()
            list(s)
        except (RuntimeError, MemoryError, ValueError):  # the channel set reports ValueError
            pass
        else:
            _testcapi.remove_mem_hooks()
            break
        finally:
            _testcapi.remove_mem_hooks()
    assert len(RecordingData.decode(data)) == 100
