import os
import sys

import pytest

# The recording writer and the demonstration live in tools/, beside tests/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

try:
    from hypothesis import settings
except ImportError:  # pragma: no cover - hypothesis is installed by the test command
    settings = None

if settings is not None:
    # Sanitizer builds run many times slower; fewer examples keep them short.
    settings.register_profile("default", max_examples=200, deadline=None)
    settings.register_profile("sanitizer", max_examples=40, deadline=None)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


@pytest.fixture
def sim():
    """The pin simulator of the qvsspi module, cleared: no pins set, nothing
    recorded.  Skips where qvsspi is built with another GPIO backend."""
    from qvsspi_sim import Sim  # imports qvsspi, which not every test run builds

    try:
        s = Sim()
    except LookupError as e:
        pytest.skip(str(e))
    s.clear()
    yield s
    s.clear()


def pytest_configure(config):
    # Tests that run thousands of small cases (the salvage sweeps): `-m "not
    # slow"` leaves them out.  No test measures time.
    config.addinivalue_line("markers", "slow: a sweep of many cases; deselect with -m \"not slow\"")
