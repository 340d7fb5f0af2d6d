"""The parts of the Linux GPIO character device (line-request interface v2)
that the emulated-Pi check uses from Python: chip info, line info, a line
request and a read of its value, through fcntl.ioctl with the kernel's own
structures."""
import ctypes
import fcntl
import os

GPIO_MAX_NAME_SIZE = 32
GPIO_V2_LINES_MAX = 64
GPIO_V2_LINE_NUM_ATTRS_MAX = 10

# Line flags (enum gpio_v2_line_flag).
FLAG_USED = 1 << 0
FLAG_ACTIVE_LOW = 1 << 1
FLAG_INPUT = 1 << 2
FLAG_OUTPUT = 1 << 3
FLAG_BIAS_PULL_UP = 1 << 8
FLAG_BIAS_PULL_DOWN = 1 << 9
FLAG_BIAS_DISABLED = 1 << 10
BIAS_FLAGS = FLAG_BIAS_PULL_UP | FLAG_BIAS_PULL_DOWN | FLAG_BIAS_DISABLED

ATTR_ID_OUTPUT_VALUES = 2


class ChipInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * GPIO_MAX_NAME_SIZE), ("label", ctypes.c_char * GPIO_MAX_NAME_SIZE),
                ("lines", ctypes.c_uint32)]


class LineAttribute(ctypes.Structure):
    # id, padding, then a union of flags / values / debounce period: the
    # 64-bit member stands for all of them.
    _fields_ = [("id", ctypes.c_uint32), ("padding", ctypes.c_uint32), ("value", ctypes.c_uint64)]


class LineConfigAttribute(ctypes.Structure):
    _fields_ = [("attr", LineAttribute), ("mask", ctypes.c_uint64)]


class LineConfig(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("num_attrs", ctypes.c_uint32), ("padding", ctypes.c_uint32 * 5),
                ("attrs", LineConfigAttribute * GPIO_V2_LINE_NUM_ATTRS_MAX)]


class LineRequest(ctypes.Structure):
    _fields_ = [("offsets", ctypes.c_uint32 * GPIO_V2_LINES_MAX), ("consumer", ctypes.c_char * GPIO_MAX_NAME_SIZE),
                ("config", LineConfig), ("num_lines", ctypes.c_uint32), ("event_buffer_size", ctypes.c_uint32),
                ("padding", ctypes.c_uint32 * 5), ("fd", ctypes.c_int32)]


class LineInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * GPIO_MAX_NAME_SIZE), ("consumer", ctypes.c_char * GPIO_MAX_NAME_SIZE),
                ("offset", ctypes.c_uint32), ("num_attrs", ctypes.c_uint32), ("flags", ctypes.c_uint64),
                ("attrs", LineAttribute * GPIO_V2_LINE_NUM_ATTRS_MAX), ("padding", ctypes.c_uint32 * 4)]


class LineValues(ctypes.Structure):
    _fields_ = [("bits", ctypes.c_uint64), ("mask", ctypes.c_uint64)]


# The sizes of <linux/gpio.h>; the ioctl numbers below carry them.
assert [ctypes.sizeof(s) for s in (ChipInfo, LineRequest, LineInfo, LineValues)] == [68, 592, 256, 16]


def _ioc(direction, nr, struct):
    return direction << 30 | ctypes.sizeof(struct) << 16 | 0xB4 << 8 | nr


_READ, _READ_WRITE = 2, 3
GPIO_GET_CHIPINFO_IOCTL = _ioc(_READ, 0x01, ChipInfo)
GPIO_V2_GET_LINEINFO_IOCTL = _ioc(_READ_WRITE, 0x05, LineInfo)
GPIO_V2_GET_LINE_IOCTL = _ioc(_READ_WRITE, 0x07, LineRequest)
GPIO_V2_LINE_GET_VALUES_IOCTL = _ioc(_READ_WRITE, 0x0E, LineValues)


def open_chip(path):
    return os.open(path, os.O_RDWR | os.O_CLOEXEC)


def chip_info(path):
    """(label, number of lines) of the chip device at `path`."""
    fd = open_chip(path)
    try:
        info = ChipInfo()
        fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info)
        return info.label.decode(), info.lines
    finally:
        os.close(fd)


def line_info(chip_fd, offset):
    """(flags, consumer) of one line, as the kernel reports them."""
    info = LineInfo(offset=offset)
    fcntl.ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, info)
    return info.flags, info.consumer.decode()


def request_output(chip_fd, offset, consumer, value):
    """Requests one line as an output driven to `value`; returns the
    request's descriptor, which holds the line until it is closed."""
    request = LineRequest(num_lines=1, consumer=consumer.encode())
    request.offsets[0] = offset
    request.config.flags = FLAG_OUTPUT
    request.config.num_attrs = 1
    request.config.attrs[0].attr.id = ATTR_ID_OUTPUT_VALUES
    request.config.attrs[0].attr.value = value
    request.config.attrs[0].mask = 1
    fcntl.ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, request)
    return request.fd


def read_input(chip_fd, offset, consumer):
    """The level of one line requested as an input for the read, and freed
    again."""
    request = LineRequest(num_lines=1, consumer=consumer.encode())
    request.offsets[0] = offset
    request.config.flags = FLAG_INPUT
    fcntl.ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, request)
    try:
        values = LineValues(mask=1)
        fcntl.ioctl(request.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, values)
        return values.bits & 1
    finally:
        os.close(request.fd)
