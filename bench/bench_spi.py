"""Speed of the SPI master on the pin simulator.

Prints, for each run of a 1000-byte exchange, the bus rate as a fraction of
the bus limit (two 100 µs half periods per bit: 625 bytes per second) and the
CPU time it used, and the distribution of the half periods (the time from one
clock edge to the next, from the simulator's record of the clock writes):
minimum, median, 99th percentile and maximum.  Run it on a qvsspi built with
the simulator, for instance the test build:

    bash scripts/test   # builds build/test/debian
    PYTHONPATH=build/test/debian/python /usr/bin/python3 bench/bench_spi.py
"""
import argparse
import ctypes
import os
import sys
import time

LIMIT = 625.0  # bytes per second
WRITE = 3  # the simulator's code of a pin write


class Event(ctypes.Structure):
    _fields_ = [("time_ns", ctypes.c_int64), ("op", ctypes.c_int32), ("pin", ctypes.c_int32),
                ("value", ctypes.c_int32)]


def clock_edges(lib, clk):
    """The times of the clock writes the simulator recorded, in ns."""
    n = lib.gpio_sim_event_count()
    events = (Event * max(n, 1))()
    got = lib.gpio_sim_events(events, 0, n)
    return [e.time_ns for e in events[:got] if e.op == WRITE and e.pin == clk]


def quantile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def describe(half_periods_ns):
    ordered = sorted(half_periods_ns)
    figures = [ordered[0], quantile(ordered, 0.5), quantile(ordered, 0.99), ordered[-1]]
    return "min %.1f, median %.1f, p99 %.1f, max %.1f µs" % tuple(f / 1000.0 for f in figures)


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
    lib.gpio_sim_event_count.restype = ctypes.c_size_t
    lib.gpio_sim_events.restype = ctypes.c_size_t
    lib.gpio_sim_events.argtypes = [ctypes.POINTER(Event), ctypes.c_size_t, ctypes.c_size_t]

    clk = 23
    bus = qvsspi.Qvsspi(clk, 19, 21, 24)
    data = bytes(range(256)) * (args.bytes // 256) + bytes(range(args.bytes % 256))
    print("qvsspi from %s, %d CPUs" % (qvsspi.__file__, os.cpu_count()))
    print("exchange of %d bytes, %d runs" % (len(data), args.runs))
    every = []
    dropped = False
    for run in range(1, args.runs + 1):
        lib.gpio_sim_clear()
        wall0, cpu0 = time.perf_counter(), time.process_time()
        received = bus.send_byte_exchange(data)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        assert len(received) == len(data)
        dropped = dropped or lib.gpio_sim_dropped() != 0
        edges = clock_edges(lib, clk)[1:-1]  # between the idle writes that open and close the transfer
        half_periods = [b - a for a, b in zip(edges, edges[1:])]
        every += half_periods
        rate = len(data) / wall
        print("run %d: %.3f s, %.1f bytes/s = %.1f %% of the %.0f bytes/s limit; CPU %.3f s (%.0f %% of the time)"
              % (run, wall, rate, 100 * rate / LIMIT, LIMIT, cpu, 100 * cpu / wall))
        if half_periods:
            print("       half periods: %s" % describe(half_periods))
    if every:
        print("all %d half periods: %s" % (len(every), describe(every)))
    if dropped:
        print("(the simulator's record was full; its cost is in the figures)")


if __name__ == "__main__":
    main()
