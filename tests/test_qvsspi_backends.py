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


@pytest.mark.skipif(not os.environ.get("QVS_WIRINGPI_BUILD"), reason="no wiringpi build named")
def test_wiringpi_import_reports_the_failed_setup():
    last = import_error(os.environ["QVS_WIRINGPI_BUILD"])
    assert last == "ImportError: wiringPiSetupPhys failed: no usable GPIO on this machine"
