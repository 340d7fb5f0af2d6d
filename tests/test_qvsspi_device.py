"""Qvsspi against simulated SPI devices: the four clock modes, chip selects,
transfers that let other interpreter threads run, and a fork while another
thread is inside a pin operation."""
import gc
import os
import signal
import threading
import time

import pytest

from qvsspi import Qvsspi
from qvsspi_sim import MODES

SENT = b"\xa5\x3c\x01"
REPLY = b"\x96\xc3\x80"
CLK, MOSI, MISO, CS0, CS1 = 23, 19, 21, 24, 26


@pytest.mark.parametrize("master", MODES, ids=lambda m: "master%d%d" % m)
@pytest.mark.parametrize("device", MODES, ids=lambda m: "device%d%d" % m)
def test_clock_modes_against_a_device(sim, master, device):
    q = Qvsspi(CLK, MOSI, MISO, CS0, *master)
    dev = sim.attach_spi(CLK, MOSI, MISO, CS0, *device, reply=REPLY)
    q.set_cs(CS0, False)
    got = q.send_byte_exchange(SENT)
    q.set_cs(CS0, True)
    # Besides its own mode, a phase-0 master also talks to a phase-1 device
    # of its polarity: sampling MISO in the middle of the active half period
    # reads a device that changes its output on the leading edge, and such a
    # device samples MOSI on the trailing edge, while it still holds.
    talks = master == device or master[0] == device[0] and master[1] == 0
    if talks:
        assert (dev.received(), bytes(got)) == (SENT, REPLY)
    else:
        assert (dev.received(), bytes(got)) != (SENT, REPLY)


def test_chip_select_picks_the_device(sim):
    q = Qvsspi(CLK, MOSI, MISO, (CS0, CS1), cpol=True, cpha=True)
    first = sim.attach_spi(CLK, MOSI, MISO, CS0, 1, 1, reply=b"\x11\x22")
    second = sim.attach_spi(CLK, MOSI, MISO, CS1, 1, 1, reply=b"\x33")
    assert q.send_byte_exchange(b"\xee") == [0]  # nobody selected: MISO floats low
    q.set_cs(CS1, False)
    assert q.send_byte_exchange(b"\x5a") == [0x33]
    q.set_cs(CS1, True)
    q.set_cs(CS0, False)
    q.send_byte_transmit(b"\x01")
    assert q.send_byte_exchange(b"\x02") == [0x22]
    q.set_cs(CS0, True)
    assert (first.received(), second.received()) == (b"\x01\x02", b"\x5a")


@pytest.mark.parametrize("method", ["send_byte_transmit", "send_byte_exchange"])
def test_other_threads_run_during_a_transfer(sim, method):
    q = Qvsspi(CLK, MOSI, MISO)
    sim.forget()
    data = bytes(range(12))  # about 20 ms
    total = 2 + 8 * len(data) * (5 if method == "send_byte_transmit" else 6)
    results = []
    worker = threading.Thread(target=lambda: results.append(getattr(q, method)(data)))
    seen = set()
    worker.start()
    while worker.is_alive():
        seen.add(sim.count())  # Python code runs here only if the lock is free
    worker.join()
    assert sim.count() == total
    assert any(0 < n < total for n in seen)
    assert results == ([None] if method == "send_byte_transmit" else [[0] * len(data)])


def test_no_thread_sees_a_half_built_result(sim):
    # While an exchange clocks its bytes with the interpreter lock released,
    # another thread copies every list the collector knows of, the exchange's
    # result list included: a list with missing items would crash it.  The
    # first exchange starts once the scanner has made a scan; exchanges are
    # repeated until a scan has begun in the middle of one (the record then
    # holds part of its operations, and its result list exists) and has run
    # to its end.
    size, most = 17, 100
    reply = bytes((101 + i) % 256 for i in range(size * most))
    q = Qvsspi(CLK, MOSI, MISO)
    sim.attach_spi(CLK, MOSI, MISO, -1, 0, 0, reply=reply)
    sim.forget()  # from here on the record holds only the exchanges' operations
    operations = 2 + 8 * size * 6  # of one exchange
    scanned = threading.Event()  # a first scan is done
    finished = threading.Event()  # no more exchanges
    during = []  # for each such scan, the operations recorded when it began
    results = []

    def scan():
        try:
            while not finished.is_set():
                begun = sim.count()
                sum(len(list(o)) for o in gc.get_objects() if type(o) is list)
                if 0 < begun < operations:
                    during.append(begun)
                scanned.set()
        finally:
            scanned.set()

    def exchange():
        try:
            scanned.wait()
            while not during and len(results) < most:
                sim.forget()
                results.append(q.send_byte_exchange(bytes(size)))
        finally:
            finished.set()

    threads = [threading.Thread(target=scan), threading.Thread(target=exchange)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert during, "no scan began during any of %d exchanges" % len(results)
    assert results == [list(reply[k * size:(k + 1) * size]) for k in range(len(results))]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with threads running, from 3.12 on
def test_fork_while_another_thread_is_inside_a_pin_operation(sim):
    # A thread holds the simulator's lock while the process forks.  The fork
    # waits for it (until the holder's timeout), so that the child's first
    # pin operation finds the lock free; a child that inherited it locked
    # would hang, and is killed after a while.
    bus = Qvsspi(CLK, MOSI, MISO, CS0)
    holder = threading.Thread(target=sim.hold_lock, args=(0.5,))
    holder.start()
    while not sim.lock_held():
        time.sleep(0.001)
    pid = os.fork()
    if pid == 0:
        try:
            bus.reset()
            bus.set_cs(CS0, False)
            os._exit(0)
        finally:
            os._exit(1)
    sim.release_lock()
    holder.join()
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung on its first pin operation")
        time.sleep(0.01)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    bus.reset()  # and the parent carries on
