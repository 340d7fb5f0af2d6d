"""Qvsspi against simulated SPI devices: the four clock modes, chip selects,
and transfers that let other interpreter threads run."""
import gc
import threading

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
    q = Qvsspi(CLK, MOSI, MISO)
    reply = bytes(range(101, 118))
    sim.attach_spi(CLK, MOSI, MISO, -1, 0, 0, reply=reply)
    done = threading.Event()
    scans = []

    def scan():
        # Copying every list the collector knows of, the exchange's own
        # included, would crash on a list with missing items.
        while not done.is_set():
            scans.append(sum(len(list(o)) for o in gc.get_objects() if type(o) is list))

    scanner = threading.Thread(target=scan)
    scanner.start()
    try:
        got = q.send_byte_exchange(bytes(len(reply)))
    finally:
        done.set()
        scanner.join()
    assert got == list(reply)
    assert len(scans) > 1
