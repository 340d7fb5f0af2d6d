"""Run from outside the source tree with an installed wheel: every module
comes from site-packages, and its type stub is installed beside it as the
stub-only package NAME-stubs (a package of its own, where type checkers look
for the stubs of a module that is not a package; complete stubs need no
py.typed marker there).

The wheel's SPI module drives real pins, so on a machine without a GPIO chip
its import must fail with a clear error; anywhere else it imports."""
import glob
import importlib
import os
import site
import subprocess
import sys

packages = [p for p in site.getsitepackages() if os.path.isdir(p)]
for name in ("recording", "export", "qvsspi"):
    found = [f for p in packages for f in glob.glob(os.path.join(p, name + ".*.so"))]
    assert found, "%s not installed" % name
    folder = os.path.dirname(found[0])
    stubs = os.path.join(folder, name + "-stubs")
    assert sorted(os.listdir(stubs)) == ["__init__.pyi"], (stubs, os.listdir(stubs))
    assert not os.path.exists(os.path.join(folder, name + ".pyi")), "a stub beside %s" % found[0]
    try:
        module = importlib.import_module(name)
    except (ImportError, OSError) as e:
        assert name == "qvsspi" and "GPIO" in str(e), (name, e)
        print("%s: installed; import refused without GPIO: %s" % (name, e))
        continue
    assert os.path.realpath(module.__file__) == os.path.realpath(found[0]), module.__file__
    print("%s: %s" % (name, module.__file__))

# The package qvs, its native part inside it, and its console script come
# with the same wheel.
import qvs  # noqa: E402
import qvs._native  # noqa: E402
import qvs.cli  # noqa: E402

assert any(os.path.realpath(qvs.__file__).startswith(os.path.realpath(p)) for p in packages), qvs.__file__
assert os.path.dirname(qvs._native.__file__) == os.path.dirname(qvs.__file__), qvs._native.__file__
# Its annotations are its types: the marker beside it, and no stub package.
assert os.path.isfile(os.path.join(os.path.dirname(qvs.__file__), "py.typed")), "qvs has no py.typed"
assert not any(os.path.exists(os.path.join(p, "qvs-stubs")) for p in packages)
script = os.path.join(os.path.dirname(sys.executable), "qvs")
assert os.path.exists(script), script
subprocess.run([script, "--help"], check=True, stdout=subprocess.DEVNULL)
# The version the command shows is the installed distribution's, which is the
# one the package was built with.
from importlib import metadata  # noqa: E402  (the venv's interpreter is Debian's, 3.8 or later)

version = metadata.version("qvs-native")
shown = subprocess.run([script, "--version"], check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
assert shown == "qvs %s\n" % version and version == qvs.__version__, (shown, version, qvs.__version__)
print("qvs %s: %s, command %s" % (version, qvs.__file__, script))
sys.exit(0)
