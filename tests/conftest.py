import os

try:
    from hypothesis import settings
except ImportError:  # pragma: no cover - hypothesis is installed by the test command
    settings = None

if settings is not None:
    # Sanitizer builds run many times slower; fewer examples keep them short.
    settings.register_profile("default", max_examples=200, deadline=None)
    settings.register_profile("sanitizer", max_examples=40, deadline=None)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
