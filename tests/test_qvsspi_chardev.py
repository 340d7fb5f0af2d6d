"""A qvsspi module built with the GPIO character-device backend, on a machine
without a GPIO chip: the import fails and says what is missing.  The test
command points QVS_CHARDEV_BUILD at that build."""
import glob
import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("QVS_CHARDEV_BUILD")

pytestmark = pytest.mark.skipif(not BUILD, reason="QVS_CHARDEV_BUILD names no chardev build")


@pytest.mark.skipif(bool(glob.glob("/dev/gpiochip*")), reason="this machine has a GPIO chip")
def test_import_fails_naming_the_missing_chip():
    code = "import qvsspi"
    env = dict(os.environ, PYTHONPATH=BUILD)
    run = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True)
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: no GPIO chip labelled ")
    for label in ("pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"):
        assert '"%s"' % label in last
    assert " in /dev" in last
