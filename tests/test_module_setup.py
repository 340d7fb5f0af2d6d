"""Module set-up run a second time, as after a first import that failed once
its types were readied: the live types must be kept as they are."""
import subprocess
import sys
import textwrap

import pytest

# Run in a child interpreter: a type whose reference count was reset would be
# freed while still in use, and take the test session down later on.
SECOND_SETUP = textwrap.dedent("""
    import ctypes, importlib, sys
    name, type_names = sys.argv[1], sys.argv[2:]
    module = importlib.import_module(name)
    types = [getattr(module, t) for t in type_names]
    flags = [t.__flags__ for t in types]

    def counts():
        return [sys.getrefcount(t) for t in types]

    # What one more reference adds to each count: 1, or 0 where the
    # interpreter makes static types immortal (3.12 on).
    before = counts()
    held = list(types)
    step = [b - a for a, b in zip(before, counts())]
    del held

    # An import that succeeded is cached, so the set-up is called directly.
    init = ctypes.PyDLL(module.__file__)["PyInit_" + name]
    init.restype = ctypes.py_object
    again = init()

    # The new module holds one more reference to each type; nothing else changes.
    assert counts() == [n + d for n, d in zip(before, step)], (before, step, counts())
    assert [t.__flags__ for t in types] == flags
    assert [getattr(again, t) for t in type_names] == types
    print("kept")
""")


@pytest.mark.parametrize("name, type_names", [
    ("recording", ["RecordingData", "RecordingDataIter"]),
    ("qvsspi", ["Qvsspi"]),
])
def test_second_setup_keeps_the_live_types(name, type_names):
    try:
        __import__(name)
    except ImportError as e:  # qvsspi needs pins unless built with the simulator
        pytest.skip(str(e))
    run = subprocess.run([sys.executable, "-c", SECOND_SETUP, name] + type_names,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert (run.returncode, run.stdout) == (0, "kept\n"), run.stderr
