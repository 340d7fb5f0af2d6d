"""Readers of the stored recording files in pure Python: the "QVRM" meta file
and the block headers of the "QVRF" data files.

The meta reader follows the native one of the `export` module field by field
and raises the same exception types with the same messages, so a recording
that `qvs` refuses is refused by the exporters too, for the same reason.
"""
import os
import struct

REC_FORMAT = b"rec\x00"
DATA_HEADER_SIZE = 37  # magic, version, create time, uuid, serial number, data format

# Parameter type codes: struct code and bytes per element ("p" is a text).
PARAMETER_TYPES = {
    "?": ("?", 1), "b": ("b", 1), "B": ("B", 1), "h": (">h", 2), "H": (">H", 2),
    "i": (">i", 4), "I": (">I", 4), "f": (">f", 4), "d": (">d", 8),
}
INTEGER_TYPES = "bBhHiI"


class _Reader:
    """Short reads of a stream reported as the native readers report them:
    EOFError "EOF" when the file ended (a regular file gives no other short
    read), an OSError of the stream otherwise."""

    def __init__(self, stream):
        self.stream = stream

    def field(self, width):
        data = self.stream.read(width)
        if len(data) != width:
            raise EOFError("EOF")
        return data

    def byte(self):
        return self.field(1)[0]

    def text(self):
        return self.field(self.byte())


def _magic_text(magic):
    return magic.split(b"\x00", 1)[0].decode("latin-1")


def fs_path(path):
    """A path given as str, bytes or os.PathLike, as str (os.fsdecode)."""
    return os.fsdecode(os.fspath(path))


def open_stored(path):
    """Opens a recording file for reading with the native readers' errors:
    FileNotFoundError whose message is the path, OSError "not a regular file
    : PATH" for a directory or device."""
    try:
        stream = open(path, "rb")
    except FileNotFoundError:
        raise FileNotFoundError(path) from None
    except IsADirectoryError:
        raise OSError("not a regular file : %s" % path) from None
    if not os.path.isfile(path):
        stream.close()
        raise OSError("not a regular file : %s" % path)
    return stream


class Parameter:
    """One recording parameter: ``name`` (str), ``collection`` ("0", "L" or
    "S"), ``type`` (a struct code of "?bBhHiIfdp", or "" for none) and
    ``value``: for collection "0" one value (bool, int, float or str by the
    type; None without type), for "L" and "S" a list."""

    __slots__ = ("name", "collection", "type", "value")

    def __init__(self, name, collection, type, value):
        self.name, self.collection, self.type, self.value = name, collection, type, value

    @property
    def values(self):
        """The values as a list, whatever the collection."""
        if self.collection == "0":
            return [] if self.value is None else [self.value]
        return list(self.value)

    def __repr__(self):
        return "Parameter(%r, %r, %r, %r)" % (self.name, self.collection, self.type, self.value)


def _decode_text(raw):
    # Texts of the file are bytes without a declared encoding; the exporters
    # print them up to the first zero byte.
    return raw.split(b"\x00", 1)[0].decode("utf-8", "replace")


def _read_parameter(reader):
    name = reader.text().decode("utf-8", "replace")
    collection = reader.byte()
    ptype = reader.byte()
    if collection == ord("0"):
        count = 1
    elif collection in (ord("L"), ord("S")):
        count = reader.byte() if ptype != 0 else 0
    else:
        raise OSError("illegal parameter collection type : 0x%02x" % collection)
    code = chr(ptype) if ptype else ""
    if ptype != 0 and code != "p" and code not in PARAMETER_TYPES:
        raise OSError("illegal parameter type : 0x%02x" % ptype)
    values = []
    if code == "p":
        values = [_decode_text(reader.text()) for _ in range(count)]
    elif code:
        fmt, width = PARAMETER_TYPES[code]
        raw = reader.field(width * count)
        values = [struct.unpack(fmt, raw[i * width:(i + 1) * width])[0] for i in range(count)]
        if code == "?":
            values = [bool(v) for v in values]
    if collection == ord("0"):
        value = values[0] if values else None
    else:
        value = values
    return Parameter(name, chr(collection), code, value)


class Meta:
    """The parsed meta file: every field the native reader keeps, with the
    parameters' names and values read into memory."""

    def __init__(self, path):
        self.path = path
        with open_stored(path) as stream:
            reader = _Reader(stream)
            magic = reader.field(4)
            if magic != b"QVRM":
                raise OSError("illegal recording meta file header : %s" % _magic_text(magic))
            self.version, = struct.unpack(">I", reader.field(4))
            self.create_time = reader.field(8)
            self.uuid = reader.field(16)
            self.data_format = reader.field(4)
            name = reader.text()
            if len(name) > 63:
                raise OSError("device name over 63 bytes")
            self.device_name = _decode_text(name)
            self.device_address = reader.field(6)
            self.device_serial = reader.field(6)
            self.parameters = [_read_parameter(reader) for _ in range(reader.byte())]
            channels = []
            for _ in range(reader.byte()):
                channel = reader.byte()
                if channel not in channels:
                    channels.append(channel)
            self.channels = channels
            self.file_names = []
            while True:
                name = reader.text()
                if not name:
                    break
                if len(name) > 63:
                    raise OSError("recording filename over 63 bytes")
                text = name.decode("utf-8", "surrogateescape")
                if b"/" in name or b"\x00" in name or text in (".", ".."):
                    raise OSError("illegal recording filename : %s" % _decode_text(name))
                self.file_names.append(text)

    def data_path(self, name):
        """The path of a listed data file: the meta file's directory (up to its
        last "/", or "./") followed by the name, as the native reader builds it."""
        slash = self.path.rfind("/")
        return (self.path[:slash + 1] if slash >= 0 else "./") + name


class BlockHeader:
    """The header of one sample block and where its sample data lie."""

    __slots__ = ("format", "device", "channel", "width", "time_stamp", "count", "sample_rate",
                 "data_offset", "data_size")

    def __init__(self, fmt, device, channel, width, time_stamp, count, sample_rate, data_offset, data_size):
        self.format, self.device, self.channel, self.width = fmt, device, channel, width
        self.time_stamp, self.count, self.sample_rate = time_stamp, count, sample_rate
        self.data_offset, self.data_size = data_offset, data_size

    def sample_time(self, index):
        """Time in ms of the sample at ``index``, computed as the exporters do."""
        if self.sample_rate == 0:
            return self.time_stamp
        return self.time_stamp + index * 1000.0 / self.sample_rate


def sample_data_size(fmt, count, width):
    """Bytes of sample data behind the length field (format 0: the value)."""
    if fmt == 0:
        return width
    if fmt == 1:
        return count * width
    if fmt == 2:
        return count * (width + 1)
    return count * (width + 1) + ((count + 7) // 8 if count else 0)


def _parse_header(head):
    """Format, device, channel, width and time stamp of a 12-byte header,
    checked as the native decoder checks them."""
    fmt, device, channel, width, time_stamp = struct.unpack("<BBBBd", head)
    if fmt > 3:
        raise RuntimeError("illegal format : 0x%02x." % fmt)
    if not 1 <= width <= 4:
        raise RuntimeError("illegal data width : 0x%02x." % width)
    return fmt, device, channel, width, time_stamp


def check_data_file(stream, name):
    """Checks a data file's magic and data format as the exporters do;
    leaves ``stream`` at the first block."""
    magic = stream.read(4)
    if len(magic) != 4:
        raise RuntimeError("cannot read file : %s" % name)
    if magic != b"QVRF":
        raise OSError("illegal recording file header : %s" % _magic_text(magic))
    stream.seek(33)
    data_format = _Reader(stream).field(4)
    if data_format != REC_FORMAT:
        raise RuntimeError("illegal recording file encode data format")


def iter_headers(stream, size):
    """The block headers of a data file open at its first block, up to
    ``size`` (the file's length), seeking over every block's sample data.
    A block cut short by the end of the file raises EOFError "EOF", as the
    exporters' decoding does."""
    reader = _Reader(stream)
    pos = stream.tell()
    while pos < size:
        if size - pos < 12:
            raise EOFError("EOF")
        fmt, device, channel, width, time_stamp = _parse_header(reader.field(12))
        pos += 12
        count = rate = 0
        if fmt != 0:
            count, rate = struct.unpack("<HH", reader.field(4))
            pos += 4
        data_size = sample_data_size(fmt, count, width)
        if pos + data_size > size:
            raise EOFError("EOF")
        yield BlockHeader(fmt, device, channel, width, time_stamp, 1 if fmt == 0 else count, rate, pos, data_size)
        pos += data_size
        stream.seek(pos)


class Acceptance:
    """The exporters' block acceptance rule, across all data files of one
    recording: a block is dropped when the last accepted time stamp is above
    0 and not below the block's."""

    def __init__(self):
        self.last = 0.0

    def accept(self, time_stamp):
        if self.last > 0 and self.last >= time_stamp:
            return False
        self.last = time_stamp
        return True
