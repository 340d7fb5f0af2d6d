"""Allocation failures, injected with the interpreter's test hooks."""
import pytest

from blocks import block, entries, store_of
from recording import RecordingData

_testcapi = pytest.importorskip("_testcapi")


def snapshot(s):
    return (len(s), s.data_size, s.data_capacity, s.data_width, entries(s))


def fail_each_allocation(operation, make_store, errors=(RuntimeError, MemoryError)):
    """Runs operation(store) with the n-th allocation failing, for n = 0, 1, ...
    until it succeeds; returns the messages of the ``errors`` seen.  A failed
    operation must leave the store as it was."""
    messages = []
    for n in range(2000):
        s = make_store()
        before = snapshot(s)
        _testcapi.set_nomemory(n, n + 1)
        try:
            operation(s)
        except errors as e:
            _testcapi.remove_mem_hooks()
            messages.append(str(e))
            assert snapshot(s) == before
            if str(e) == "PyMem_Malloc fail":
                assert e.kind == "out-of-memory"
        else:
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


DATA = block(3, [(i % 3, None if i % 4 == 0 else i) for i in range(100)])


# Each operation gets its own run of failures: a decode that survives a
# failed allocation (it keeps a larger buffer) must not end the run before
# the later operations have seen one.
@pytest.mark.parametrize("operation", [
    lambda s: RecordingData.decode(DATA),
    RecordingData.encode,
    RecordingData.channels,
    list,
], ids=["decode", "encode", "channels", "iterate"])
def test_decode_encode_and_reading_survive_failing_allocations(operation):
    def result():
        r = operation(RecordingData.decode(DATA))
        return snapshot(r) if isinstance(r, RecordingData) else r

    expected = result()
    # The channel set reports a failed allocation as ValueError.
    messages = fail_each_allocation(operation, lambda: RecordingData.decode(DATA),
                                    errors=(RuntimeError, MemoryError, ValueError))
    assert messages, "no allocation failed"
    assert result() == expected
