"""The Qvsspi type on the pin simulator: construction, pin set-up, chip
selects, the bit timing of both transfers and the refused calls."""
import ctypes
import errno
import os
import signal
import threading
import time

import pytest

import qvsspi
from qvsspi import Qvsspi
from qvsspi_sim import MODES


def test_module_and_type_surface():
    assert [n for n in dir(qvsspi) if not n.startswith("_")] == ["Qvsspi"]
    assert Qvsspi.__doc__ == "QVS spi"
    docs = {name: getattr(Qvsspi, name).__doc__ for name in ("cpol", "cpha", "clk", "mosi", "miso", "cs_sz")}
    assert docs == {"cpol": "polarity", "cpha": "phase", "clk": "clock pin", "mosi": "mosi pin",
                    "miso": "miso pin", "cs_sz": "chip selection pins number"}
    for name in ("reset", "set_cs", "send_byte_transmit", "send_byte_exchange"):
        assert getattr(Qvsspi, name).__doc__ == "Qvsspi." + name
    q = Qvsspi(11, 10)
    for name in docs:
        with pytest.raises(AttributeError):
            setattr(q, name, 1)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((11, 10), {}, dict(clk=11, mosi=10, miso=-1, cs_sz=0, cpol=0, cpha=0)),
    ((11, 10, None, None), {}, dict(miso=-1, cs_sz=0)),
    ((11, 10, 9, 8, True, True), {}, dict(miso=9, cs_sz=1, cpol=1, cpha=1)),
    ((), dict(clk=11, mosi=10, cs=(8, 7), cpha=1), dict(cs_sz=2, cpol=0, cpha=1)),
    ((11, 10), dict(cs=()), dict(cs_sz=0)),
    ((11, 10), dict(miso=0, cpol=[1], cpha=""), dict(miso=0, cpol=1, cpha=0)),  # truth values
    ((2 ** 32 + 11, -1), {}, dict(clk=11, mosi=2 ** 32 - 1)),  # modulo 2**32
    ((11, 10), dict(miso=True, cs=(False, 2 ** 31 - 1)), dict(miso=1, cs_sz=2)),
], ids=str)
def test_construction(sim, args, kwargs, expected):
    q = Qvsspi(*args, **kwargs)
    assert {name: getattr(q, name) for name in expected} == expected


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(miso=-2), ValueError, "negative miso pin -2"),
    (dict(miso="9"), ValueError, "illegal miso type"),
    (dict(miso=9.0), ValueError, "illegal miso type"),
    (dict(miso=2 ** 31), ValueError, "negative miso pin -1"),  # too large: reported as -1
    (dict(miso=-2 ** 40), ValueError, "negative miso pin -1"),
    (dict(cs=-3), ValueError, "negative cs pin -3"),
    (dict(cs=2 ** 40), ValueError, "negative cs pin -1"),
    (dict(cs=[8]), ValueError, "illegal cs type"),
    (dict(cs="8"), ValueError, "illegal cs type"),
    (dict(cs=8.0), ValueError, "illegal cs type"),
    (dict(cs=(8, -1)), ValueError, "negative cs pin -1"),
    (dict(cs=(8, "7")), TypeError, None),
    (dict(cs=(8, 7.0)), TypeError, None),  # no silent truncation, on any interpreter
    (dict(cs=(8, 2 ** 31)), OverflowError, None),
    (dict(cs=(8, 2 ** 70)), OverflowError, None),
    (dict(cpol=2, cpha=3, clk="x"), TypeError, None),
], ids=str)
def test_construction_errors(sim, kwargs, error, message):
    args = {"clk": 11, "mosi": 10}
    args.update(kwargs)
    with pytest.raises(error) as info:
        Qvsspi(**args)
    if message is not None:
        assert str(info.value) == message
    assert sim.ops() == [], "a failed initialiser touches no pin"


def test_missing_and_extra_arguments():
    for args, kwargs in [((11,), {}), ((), dict(mosi=10)), ((1, 2, 3, 4, 5, 6, 7), {}),
                         ((11, 10), dict(clock=1))]:
        with pytest.raises(TypeError):
            Qvsspi(*args, **kwargs)


def test_failed_reinit_keeps_earlier_fields_and_drops_chip_selects(sim):
    q = Qvsspi(11, 10, 9, (8, 7))
    with pytest.raises(ValueError):
        q.__init__(23, 19, 21, [24], cpol=True)
    assert (q.clk, q.mosi, q.miso, q.cpol, q.cs_sz) == (23, 19, 21, 1, 0)
    sim.forget()
    q.set_cs(8, False)
    assert sim.ops() == []
    q.__init__(23, 19, cs=26)
    assert (q.miso, q.cs_sz) == (-1, 1)


class Reentrant:
    """A chip-select pin whose conversion runs `action` first."""

    def __init__(self, pin, action):
        self.pin, self.action = pin, action

    def __index__(self):
        self.action()
        return self.pin


def in_a_thread(action):
    worker = threading.Thread(target=action)
    worker.start()
    worker.join()


# What a tuple item's conversion does to the object being initialised.
REENTRIES = {
    "init": lambda bus: bus.__init__(11, 10),
    "init with a cs": lambda bus: bus.__init__(11, 10, cs=(3,)),
    "init with more cs": lambda bus: bus.__init__(11, 10, 9, cs=(3, 4, 5, 6, 12)),
    "failing init": lambda bus: pytest.raises(ValueError, bus.__init__, 11, 10, cs=(3, -4)),
    "reset": lambda bus: bus.reset(),
    "reset in a thread": lambda bus: in_a_thread(bus.reset),
}


@pytest.mark.parametrize("reentry", sorted(REENTRIES))
@pytest.mark.parametrize("cs", [(8,), (8, 7), (8, 7, 16, 18, 22)], ids=str)
@pytest.mark.parametrize("where", [0, -1], ids=["first", "last"])
def test_chip_select_conversion_may_reenter_the_object(sim, reentry, cs, where):
    bus = Qvsspi(11, 10, cs=(24, 26))
    items = list(cs)
    items[where] = Reentrant(cs[where], lambda: REENTRIES[reentry](bus))
    sim.forget()
    bus.__init__(23, 19, 21, tuple(items), cpol=True)
    # Pins driven meanwhile are those of a whole configuration, never a
    # half-built one.
    known = {11, 10, 24, 26, 9, 3, 4, 5, 6, 12, 23, 19, 21} | set(cs)
    assert {pin for _, pin, _ in sim.ops(delays=False)} <= known
    assert (bus.clk, bus.mosi, bus.miso, bus.cpol, bus.cs_sz) == (23, 19, 21, 1, len(cs))
    sim.forget()
    bus.reset()
    assert [pin for op, pin, _ in sim.ops() if op == "mode"] == [23, 19, 21] + list(cs)


# Each output's idle level is written before it becomes an output, so that
# it starts at that level: no chip select low, no clock edge for a moment.
@pytest.mark.parametrize("kwargs, expected", [
    (dict(), [("write", 11, 0), ("mode", 11, 1), ("write", 10, 0), ("mode", 10, 1)]),
    (dict(miso=9, cs=(8, 7), cpol=True), [
        ("write", 11, 1), ("mode", 11, 1), ("write", 10, 0), ("mode", 10, 1),
        ("mode", 9, 0), ("pull", 9, 0),
        ("write", 8, 1), ("mode", 8, 1), ("write", 7, 1), ("mode", 7, 1)]),
    (dict(cs=8, cpha=True), [
        ("write", 11, 0), ("mode", 11, 1), ("write", 10, 0), ("mode", 10, 1),
        ("write", 8, 1), ("mode", 8, 1)]),
], ids=str)
def test_reset_sets_up_pins_in_order(sim, kwargs, expected):
    q = Qvsspi(11, 10, **kwargs)
    assert sim.ops() == expected
    q.send_byte_transmit(b"\xff")  # leaves MOSI high, the clock idle
    sim.forget()
    assert q.reset() is None
    assert sim.ops() == expected


# The header's SPI pins: clock, MOSI, MISO and two chip selects, with the
# SoC line of each.
SPI_PINS = [(23, 11), (19, 10), (21, 9), (24, 8), (26, 7)]


@pytest.mark.parametrize("error, kind", [(errno.EBUSY, OSError), (errno.EACCES, PermissionError)])
@pytest.mark.parametrize("refused", range(len(SPI_PINS)), ids=lambda i: "pin%d" % SPI_PINS[i][0])
@pytest.mark.parametrize("call", ["init", "reset"])
def test_refused_pin_fails_the_set_up_call(sim, call, refused, error, kind):
    pins = [pin for pin, _ in SPI_PINS]
    bus = Qvsspi.__new__(Qvsspi)
    if call == "reset":
        bus.__init__(*pins[:3], cs=tuple(pins[3:]))
        sim.clear()
    pin, line = SPI_PINS[refused]
    sim.refuse(pin, error)
    with pytest.raises(kind) as info:
        bus.__init__(*pins[:3], cs=tuple(pins[3:])) if call == "init" else bus.reset()
    assert info.value.errno == error
    assert str(info.value) == "[Errno %d] header pin %d (GPIO%d): line request refused: %s" % (
        error, pin, line, os.strerror(error))
    # The pins before it are configured, the refused one and those after it
    # are left alone.
    assert [p for op, p, _ in sim.ops() if op == "mode"] == pins[:refused]
    assert sim.pin(pin)[0] == -1
    assert bus.cs_sz == 2
    sim.refuse(pin, 0)
    sim.forget()
    assert bus.reset() is None
    assert [p for op, p, _ in sim.ops() if op == "mode"] == pins


def test_refused_chip_select_fails_set_cs(sim):
    bus = Qvsspi(23, 19, 21, (24, 26))
    for pin in (24, 5):
        sim.refuse(pin, errno.EIO)
    sim.forget()
    with pytest.raises(OSError) as info:
        bus.set_cs(24, False)
    assert (info.value.errno, str(info.value)) == (
        errno.EIO, "[Errno %d] header pin 24 (GPIO8): line write refused: %s" % (errno.EIO, os.strerror(errno.EIO)))
    assert bus.set_cs(5, False) is None  # not a chip select: not driven
    assert bus.set_cs(26, False) is None
    assert sim.ops() == [("write", 26, 0)]
    assert sim.pin(24) == (1, -1, 1)


@pytest.mark.parametrize("cs, call, expected", [
    ((8, 7), ((5, False), {}), []),
    ((8, 7), ((8, False), {}), [("write", 8, 0)]),
    ((8, 7), ((), dict(cs=7, output=True)), [("write", 7, 1)]),
    ((8, 7), ((7, [0]), {}), [("write", 7, 1)]),
    ((8, 8), ((8, 0), {}), [("write", 8, 0)]),  # the first match only
    (None, ((8, False), {}), []),
    ((8,), ((-1, False), {}), []),
    ((0,), ((2 ** 32, False), {}), "overflow"),
    ((8,), ((8,), {}), "type"),
    ((8,), (("8", True), {}), "type"),
], ids=str)
def test_set_cs(sim, cs, call, expected):
    q = Qvsspi(11, 10, cs=cs)
    sim.forget()
    args, kwargs = call
    if expected == "type":
        with pytest.raises(TypeError):
            q.set_cs(*args, **kwargs)
    elif expected == "overflow":
        with pytest.raises(OverflowError):
            q.set_cs(*args, **kwargs)
    else:
        assert q.set_cs(*args, **kwargs) is None
    assert sim.ops() == ([] if isinstance(expected, str) else expected)


def expected_bits(byte, cpol, cpha, clk=11, mosi=10, miso=None, miso_level=0):
    """The operations of one byte, bit by bit, as the clock phase orders them."""
    idle, active = cpol, 1 - cpol
    ops = []
    for bit in range(7, -1, -1):
        level = (byte >> bit) & 1
        read = [("read", miso, miso_level)] if miso is not None else []
        if cpha == 0:
            ops += [("write", mosi, level), ("write", clk, active), ("delay", -1, 100)] + read
            ops += [("write", clk, idle), ("delay", -1, 100)]
        else:
            ops += [("write", clk, active), ("delay", -1, 100), ("write", mosi, level)]
            ops += [("write", clk, idle), ("delay", -1, 100)] + read
    return ops


@pytest.mark.parametrize("cpol, cpha", MODES)
def test_bit_timing_of_both_transfers(sim, cpol, cpha):
    q = Qvsspi(11, 10, 9, cpol=cpol, cpha=cpha)
    sim.forget()
    q.send_byte_transmit(b"\xa5")
    idle = [("write", 11, cpol)]
    assert sim.ops() == idle + expected_bits(0xA5, cpol, cpha) + idle
    mosi = [e[2] for e in sim.ops() if e[:2] == ("write", 10)]
    assert mosi == [1, 0, 1, 0, 0, 1, 0, 1]

    sim.forget()
    assert q.send_byte_exchange(b"\x3c\x81") == [0, 0]
    bits = expected_bits(0x3C, cpol, cpha, miso=9) + expected_bits(0x81, cpol, cpha, miso=9)
    assert sim.ops() == idle + bits + idle
    # MOSI keeps the last bit after a transfer
    assert sim.pin(10) == (1, -1, 1)


def test_half_periods_last_at_least_100_us(sim):
    q = Qvsspi(11, 10, 9)
    sim.forget()
    q.send_byte_exchange(b"\x55\xaa")
    clock = [e.time_ns for e in sim.events() if e.op == 3 and e.pin == 11]  # clock writes
    edges = clock[1:-1]  # between the two idle writes
    assert len(edges) == 32
    assert min(b - a for a, b in zip(edges, edges[1:])) >= 100000


def test_transfer_gives_the_thread_its_timer_slack_back(sim):
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    PR_SET_TIMERSLACK, PR_GET_TIMERSLACK = 29, 30
    own = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)
    q = Qvsspi(11, 10, 9)
    try:
        for slack in (77777, 1):
            assert prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0
            q.send_byte_transmit(b"\x01")
            q.send_byte_exchange(b"\x02")
            assert prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == slack
    finally:
        prctl(PR_SET_TIMERSLACK, own, 0, 0, 0)


@pytest.mark.parametrize("level, expected", [(1, [255, 255]), (0, [0, 0])])
@pytest.mark.parametrize("cpha", [0, 1])
def test_exchange_reads_miso_held(sim, level, expected, cpha):
    q = Qvsspi(11, 10, 9, cpha=cpha)
    sim.drive(9, level)
    assert q.send_byte_exchange(b"\x00\xff") == expected
    assert q.send_byte_exchange(data=b"") == []


def test_empty_transfers_only_idle_the_clock(sim):
    q = Qvsspi(11, 10, 9, cpol=True)
    sim.forget()
    assert q.send_byte_exchange(b"") == []
    assert q.send_byte_transmit(b"") is None
    assert sim.ops() == [("write", 11, 1)] * 4


class Bytes(bytes):
    pass


def test_bytes_subclass_is_data(sim):
    q = Qvsspi(11, 10, 9)
    sim.forget()
    q.send_byte_transmit(Bytes(b"\x80"))
    assert [e[2] for e in sim.ops() if e[:2] == ("write", 10)] == [1, 0, 0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("miso, method, args, error, message", [
    (9, "send_byte_transmit", (bytearray(b"\x01"),), ValueError, "data not bytes"),
    (9, "send_byte_transmit", ("\x01",), ValueError, "data not bytes"),
    (9, "send_byte_transmit", (memoryview(b"\x01"),), ValueError, "data not bytes"),
    (9, "send_byte_exchange", (bytearray(b"\x01"),), ValueError, "data not bytes"),
    (9, "send_byte_exchange", ([1],), ValueError, "data not bytes"),
    (None, "send_byte_exchange", (b"\x01",), RuntimeError, "miso pin not set"),
    (None, "send_byte_exchange", (b"",), RuntimeError, "miso pin not set"),
    (9, "send_byte_transmit", (), TypeError, None),
    (9, "send_byte_exchange", (b"\x01", b"\x02"), TypeError, None),
], ids=str)
def test_refused_calls_touch_no_pin(sim, miso, method, args, error, message):
    q = Qvsspi(11, 10, miso, (8, 7))
    sim.forget()
    with pytest.raises(error) as info:
        getattr(q, method)(*args)
    if message is not None:
        assert str(info.value) == message
    assert sim.ops() == []


def test_subclass(sim):
    class Bus(Qvsspi):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.name = "adc"

        def read_register(self, register):
            self.set_cs(8, False)
            try:
                return self.send_byte_exchange(bytes([register, 0]))[1]
            finally:
                self.set_cs(8, True)

    bus = Bus(11, 10, 9, cs=8)
    sim.drive(9, 1)
    assert (bus.name, bus.cs_sz, bus.read_register(3)) == ("adc", 1, 255)
    assert sim.pin(8)[2] == 1


try:
    from hypothesis import given, strategies as st
except ImportError:  # pragma: no cover - the test command installs hypothesis
    given = None

if given is not None:
    pins = st.one_of(st.integers(-2 ** 40, 2 ** 40), st.integers(-3, 41))
    pin_args = st.one_of(st.none(), pins, st.booleans(), st.floats(), st.text(max_size=2),
                         st.lists(pins, max_size=3), st.tuples(), st.tuples(pins), st.tuples(pins, pins, pins),
                         st.tuples(pins, st.one_of(st.floats(), st.text(max_size=1), st.none())))

    @given(miso=pin_args, cs=pin_args)
    def test_any_pin_arguments_configure_or_raise_cleanly(miso, cs):
        try:
            q = Qvsspi(11, 10, miso, cs)
        except (ValueError, TypeError, OverflowError):
            return
        assert q.miso == (-1 if miso is None else int(miso))
        assert q.cs_sz == (0 if cs is None else len(cs) if isinstance(cs, tuple) else 1)
        q.set_cs(q.cs_sz, False)


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("method", ["send_byte_transmit", "send_byte_exchange"])
def test_a_signal_handler_stops_a_transfer_after_a_whole_byte(sim, method):
    # Ctrl-C a few bytes into a transfer of seconds: the handler runs while
    # the bits are clocked, its exception ends the transfer after the byte in
    # progress, and the clock is back at its idle level.
    bus = Qvsspi(11, 10, 9, cpol=True)
    device = sim.attach_spi(11, 10, 9, cpol=1, cpha=0)
    data = bytes(range(256)) * 8

    def interrupt():
        while not device.received():
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGINT, handler)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        with pytest.raises(Interrupted):
            getattr(bus, method)(data)
        sender.join()
    finally:
        signal.signal(signal.SIGINT, old)
    got = device.received()
    assert 0 < len(got) < len(data) and got == data[:len(got)]
    assert sim.pin(11)[2] == 1

