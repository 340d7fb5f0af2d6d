"""Figures of the SPI master's speed in the emulated Raspberry Pi 2, run by
the initramfs's /init after the check (scripts/pi.sh makes it).  It prints
and never judges: the emulator's speed follows the host's load.

- The bus rate on the emulated pins: one exchange with the character-device
  module beside this file, without a tracer.  Each pin operation is an
  ioctl, which costs tens of microseconds under emulation, so this is far
  below the bus limit.
- The half periods of the clock under the guest's kernel and CPU: the
  measurement of bench/bench_spi.py, run with the simulator's module in
  sim/ (where the bench sits, so that it imports that module), whose pin
  operations cost next to nothing and whose record gives each clock edge's
  time.

Prints lines that begin with "emulated Pi: "; exits 0 whatever it measured."""
import os
import re
import subprocess
import sys
import time

LIMIT = 625.0  # bytes per second: two 100 µs half periods per bit
CLK, MOSI, MISO, CS0 = 23, 19, 21, 24
BUS_BYTES = 32
SIM_BYTES = 1000
HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "sim", "bench_spi.py")
# The bench's own bound; the guest's /init bounds this whole script too.
BENCH_TIMEOUT_S = 60


def bus_rate():
    from qvsspi import Qvsspi

    bus = Qvsspi(CLK, MOSI, MISO, CS0)
    data = bytes(range(BUS_BYTES))
    bus.send_byte_exchange(b"\x00")  # the first transfer's own set-up out of the figure
    start = time.perf_counter()
    bus.send_byte_exchange(data)
    wall = time.perf_counter() - start
    rate = len(data) / wall
    return "bus %.1f bytes/s (%.1f %% of %.0f) on the chardev pins, a %d-byte exchange in %.3f s" % (
        rate, 100 * rate / LIMIT, LIMIT, len(data), wall)


def sim_half_periods():
    command = [sys.executable, BENCH, "--bytes", str(SIM_BYTES), "--runs", "1"]
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                             timeout=BENCH_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return "sim half periods: the bench did not end within %d s" % BENCH_TIMEOUT_S
    output = run.stdout
    halves = re.search(r"^all (\d+) half periods: (.*)$", output, re.M)
    rate = re.search(r"^run 1: ([\d.]+) s, ([\d.]+) bytes/s = ([\d.]+) %", output, re.M)
    if run.returncode != 0 or not halves or not rate:
        last = output.strip().splitlines()[-1:] or ["no output"]
        return "sim half periods: the bench gave no figures (status %d: %s)" % (run.returncode, last[0])
    text = "sim half periods %s (%s of them), a %d-byte exchange at %s bytes/s (%s %% of %.0f)" % (
        halves.group(2), halves.group(1), SIM_BYTES, rate.group(2), rate.group(3), LIMIT)
    if "record was full" in output:
        text += " (the simulator's record was full)"
    return text


def main():
    start = time.perf_counter()
    for measure in (bus_rate, sim_half_periods):
        try:
            line = measure()
        except Exception as e:  # a figure missing is said, not a failure
            line = "%s: %s: %s" % (measure.__name__, type(e).__name__, e)
        print("emulated Pi: %s" % line, flush=True)
    print("emulated Pi: the measurement took %.1f s" % (time.perf_counter() - start), flush=True)


if __name__ == "__main__":
    main()
