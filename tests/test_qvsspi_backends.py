"""qvsspi modules built with the backends for real pins, on a machine without
GPIO: the import fails and says what is missing.  The test command points
QVS_CHARDEV_BUILD at a build with the character-device backend and
QVS_WIRINGPI_BUILD at one linked with a stand-in wiringPi library found on
LD_LIBRARY_PATH."""
import glob
import os
import subprocess
import sys

import pytest


def import_error(build):
    env = dict(os.environ, PYTHONPATH=build)
    run = subprocess.run([sys.executable, "-c", "import qvsspi"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True)
    assert run.returncode == 1, run.stderr
    return run.stderr.strip().splitlines()[-1]


@pytest.mark.skipif(not os.environ.get("QVS_CHARDEV_BUILD"), reason="no chardev build named")
@pytest.mark.skipif(bool(glob.glob("/dev/gpiochip*")), reason="this machine has a GPIO chip")
def test_chardev_import_names_the_missing_chip():
    last = import_error(os.environ["QVS_CHARDEV_BUILD"])
    assert last.startswith("ImportError: no GPIO chip labelled ")
    for label in ("pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"):
        assert '"%s"' % label in last
    assert " in /dev" in last


# The library ends the process when its set-up fails unless WIRINGPI_CODES
# is set (the stand-in does the same); the module sets it for the call and
# leaves the environment as it found it.
IMPORT_AND_LOOK_AT_THE_ENVIRONMENT = """
import ctypes
try:
    import qvsspi
except ImportError as e:
    print("ImportError: %s" % e)
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print(getenv(b"WIRINGPI_CODES"))
"""


@pytest.mark.skipif(not os.environ.get("QVS_WIRINGPI_BUILD"), reason="no wiringpi build named")
@pytest.mark.parametrize("codes", [None, "yes"])
def test_wiringpi_import_reports_the_failed_setup(codes):
    env = dict(os.environ, PYTHONPATH=os.environ["QVS_WIRINGPI_BUILD"])
    env.pop("WIRINGPI_CODES", None)
    if codes is not None:
        env["WIRINGPI_CODES"] = codes
    run = subprocess.run([sys.executable, "-c", IMPORT_AND_LOOK_AT_THE_ENVIRONMENT], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == ["ImportError: wiringPiSetupPhys failed: no usable GPIO on this machine",
                                       str(codes and codes.encode())]
