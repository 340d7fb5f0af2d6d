"""Run from outside the source tree with an installed wheel: every module
imports from site-packages and its type stub is installed beside it."""
import importlib
import os
import sys

for name in ("recording",):
    module = importlib.import_module(name)
    stub = os.path.join(os.path.dirname(module.__file__), name + ".pyi")
    assert "site-packages" in module.__file__, module.__file__
    assert os.path.exists(stub), stub
    print("%s: %s" % (name, module.__file__))
sys.exit(0)
