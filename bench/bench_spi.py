"""Speed of the SPI master on the pin simulator.

Prints the rate of a 1000-byte exchange as a fraction of the bus limit (two
100 µs half periods per bit: 625 bytes per second) and the CPU time it used.
Run it on a qvsspi built with the simulator, for instance the test build:

    bash scripts/test   # builds build/test/debian
    PYTHONPATH=build/test/debian /usr/bin/python3 bench/bench_spi.py
"""
import argparse
import ctypes
import os
import sys
import time

LIMIT = 625.0  # bytes per second


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bytes", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    try:
        import qvsspi
    except ImportError as e:
        sys.exit("cannot import qvsspi (%s): put a simulator build on PYTHONPATH" % e)
    lib = ctypes.CDLL(qvsspi.__file__)
    if not hasattr(lib, "gpio_sim_clear"):
        sys.exit("%s is not built with the simulator backend (-Dgpio=sim)" % qvsspi.__file__)
    lib.gpio_sim_dropped.restype = ctypes.c_size_t

    bus = qvsspi.Qvsspi(23, 19, 21, 24)
    data = bytes(range(256)) * (args.bytes // 256) + bytes(range(args.bytes % 256))
    print("qvsspi from %s, %d CPUs" % (qvsspi.__file__, os.cpu_count()))
    print("exchange of %d bytes, %d runs" % (len(data), args.runs))
    for run in range(1, args.runs + 1):
        lib.gpio_sim_clear()
        wall0, cpu0 = time.perf_counter(), time.process_time()
        received = bus.send_byte_exchange(data)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        assert len(received) == len(data)
        rate = len(data) / wall
        print("run %d: %.3f s, %.1f bytes/s = %.1f %% of the %.0f bytes/s limit; CPU %.3f s (%.0f %% of the time)"
              % (run, wall, rate, 100 * rate / LIMIT, LIMIT, cpu, 100 * cpu / wall))
    if lib.gpio_sim_dropped():
        print("(the simulator's record was full; its cost is in the figures)")


if __name__ == "__main__":
    main()
