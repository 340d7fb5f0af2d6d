"""The pin simulator of a qvsspi module built with the sim GPIO backend,
reached through the C interface its shared library exports."""
import ctypes
from collections import namedtuple

import qvsspi

SETUP, MODE, PULL, WRITE, READ, DELAY = range(6)
OP_NAMES = {SETUP: "setup", MODE: "mode", PULL: "pull", WRITE: "write", READ: "read", DELAY: "delay"}

Event = namedtuple("Event", "time_ns op pin value")

# The four clock modes, as (cpol, cpha).
MODES = [(0, 0), (0, 1), (1, 0), (1, 1)]


class _Event(ctypes.Structure):
    _fields_ = [("time_ns", ctypes.c_int64), ("op", ctypes.c_int32), ("pin", ctypes.c_int32),
                ("value", ctypes.c_int32)]


class Sim:
    def __init__(self):
        # The calls keep the interpreter lock.  Released and taken again on
        # every call, it would go to a thread that polls the simulator in a
        # loop over and over, and starve a thread waiting for it, such as a
        # transfer that has to put its result together.
        lib = ctypes.PyDLL(qvsspi.__file__)
        if not hasattr(lib, "gpio_sim_clear"):
            raise LookupError("qvsspi is not built with the sim GPIO backend")
        lib.gpio_sim_event_count.restype = ctypes.c_size_t
        lib.gpio_sim_dropped.restype = ctypes.c_size_t
        lib.gpio_sim_events.restype = ctypes.c_size_t
        lib.gpio_sim_events.argtypes = [ctypes.POINTER(_Event), ctypes.c_size_t, ctypes.c_size_t]
        lib.gpio_sim_attach_spi.argtypes = [ctypes.c_int] * 6 + [ctypes.c_char_p, ctypes.c_size_t]
        lib.gpio_sim_spi_received.restype = ctypes.c_size_t
        lib.gpio_sim_spi_received.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        self.lib = lib
        # Except the hold of the simulator's lock, which waits with the
        # interpreter lock released.
        self.hold_lock_function = ctypes.CDLL(qvsspi.__file__).gpio_sim_hold_lock

    def clear(self):
        self.lib.gpio_sim_clear()

    def forget(self):
        """Forgets the record, keeping pins and devices."""
        self.lib.gpio_sim_clear_record()

    def count(self):
        return self.lib.gpio_sim_event_count()

    def events(self, first=0):
        n = max(self.count() - first, 0)
        buf = (_Event * max(n, 1))()
        got = self.lib.gpio_sim_events(buf, first, n)
        return [Event(e.time_ns, e.op, e.pin, e.value) for e in buf[:got]]

    def ops(self, first=0, delays=True):
        """The record as (operation, pin, value) tuples, optionally without
        the delays."""
        return [(OP_NAMES[e.op], e.pin, e.value) for e in self.events(first) if delays or e.op != DELAY]

    def pin(self, pin):
        """(mode, pull, level) of a pin; -1 where never set."""
        mode, pull, level = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        self.lib.gpio_sim_pin(pin, ctypes.byref(mode), ctypes.byref(pull), ctypes.byref(level))
        return mode.value, pull.value, level.value

    def drive(self, pin, level):
        self.lib.gpio_sim_drive(pin, level)

    def refuse(self, pin, error):
        """Makes the SPI master's set-up calls on the pin fail with the errno
        value `error`, as on a line a kernel driver holds; 0 accepts them."""
        self.lib.gpio_sim_refuse(pin, error)

    def hold_lock(self, timeout_s):
        """Holds the simulator's lock on this thread until release_lock() or
        the timeout."""
        self.hold_lock_function(int(timeout_s * 1000))

    def lock_held(self):
        return self.lib.gpio_sim_lock_held() != 0

    def release_lock(self):
        self.lib.gpio_sim_release_lock()

    def attach_spi(self, clk, mosi, miso, cs=-1, cpol=0, cpha=0, reply=b""):
        number = self.lib.gpio_sim_attach_spi(clk, mosi, miso, cs, cpol, cpha, reply, len(reply))
        return SpiDevice(self.lib, number)


class SpiDevice:
    def __init__(self, lib, number):
        self.lib = lib
        self.number = number

    def received(self):
        n = self.lib.gpio_sim_spi_received(self.number, None, 0)
        buf = ctypes.create_string_buffer(max(n, 1))
        self.lib.gpio_sim_spi_received(self.number, buf, n)
        return buf.raw[:n]
