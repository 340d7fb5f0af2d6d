"""Writer of stored recordings: a "QVRM" meta file and the "QVRF" data files
it lists, with sample blocks made by ``recording.RecordingData.encode``.

A tool for tests, benchmarks and demonstrations, not a module of the system:

    from recording_writer import Parameter, block, write_recording
    blocks = [block(time_stamp=t * 1000.0, sample_rate=250, samples=[(0, v), (1, -v)])
              for t, v in enumerate(range(10))]
    write_recording("rec", device_name="EX", parameters=[Parameter("GAIN", "0", "I", [24])],
                    channels=[0, 1], files=[blocks])

``block_in_format`` writes a block of a given format and width directly.
Everything is also available as bytes (``meta_bytes``, ``data_file_bytes``)
so that tests can cut or alter a file before writing it.
"""
import os
import struct

import recording

REC = b"rec\x00"


def text_field(value):
    """A length-prefixed text: one length byte, then the bytes."""
    if isinstance(value, str):
        value = value.encode()
    if len(value) > 255:
        raise ValueError("text over 255 bytes")
    return bytes([len(value)]) + value


class Parameter:
    """One typed recording parameter.

    ``collection`` is "0" (one value), "L" or "S" (a counted sequence);
    ``type`` a struct code of "?bBhHiIfdp", or "" for a parameter without
    value.  ``values`` is the list of values ("p" values are texts).
    """

    def __init__(self, name, collection="0", type="I", values=()):
        self.name, self.collection, self.type, self.values = name, collection, type, list(values)

    def encode(self):
        out = text_field(self.name) + self.collection.encode() + (self.type.encode() or b"\x00")
        if not self.type:
            return out
        if self.collection != "0":
            out += bytes([len(self.values)])
        for value in self.values:
            if self.type == "p":
                out += text_field(value)
            else:
                out += struct.pack(">" + self.type, value)
        return out


def meta_bytes(device_name="amp", mac=bytes(range(1, 7)), serial=bytes(6), parameters=(), channels=(),
               files=(), version=1, data_format=REC, uuid=bytes(range(16)), create_time=0):
    """The bytes of a meta file listing the data-file names ``files``."""
    out = b"QVRM" + struct.pack(">I", version) + struct.pack(">Q", create_time) + bytes(uuid) + bytes(data_format)
    out += text_field(device_name) + bytes(mac) + bytes(serial)
    out += bytes([len(parameters)]) + b"".join(p.encode() for p in parameters)
    out += bytes([len(channels)]) + bytes(channels)
    out += b"".join(text_field(name) for name in files) + b"\x00"
    return out


def data_file_bytes(blocks, data_format=REC, serial_number=0):
    """The bytes of a data file holding the given encoded blocks."""
    header = b"QVRF" + struct.pack(">I", 1) + bytes(8) + bytes(16) + bytes([serial_number]) + bytes(data_format)
    return header + b"".join(blocks)


def block(time_stamp, sample_rate, samples, device=1):
    """One encoded block: ``samples`` is a list of (channel, value or None)."""
    store = recording.RecordingData(device=device, time_stamp=float(time_stamp), sample_rate=sample_rate)
    for channel, value in samples:
        store.append_data(channel, value)
    return store.encode()


def value_bytes(value, width):
    """A value in ``width`` bytes: offset binary, least significant byte first."""
    return ((value + (1 << (8 * width - 1))) % (1 << (8 * width))).to_bytes(width, "little")


def block_in_format(fmt, width, time_stamp, sample_rate, samples, device=1):
    """One block of format ``fmt`` (0 to 3) with values of ``width`` bytes
    (1 to 4), which ``block`` cannot choose (the store picks the format from
    its samples, and writes width 2): ``samples`` is a list of (channel,
    value or None), one sample for format 0, one channel for formats 0 and
    1, absent values (None) only in format 3."""
    if fmt in (0, 1) and len({c for c, _ in samples}) > 1:
        raise ValueError("formats 0 and 1 hold one channel")
    if fmt != 3 and any(v is None for _, v in samples):
        raise ValueError("absent values need format 3")
    if fmt == 0 and len(samples) != 1:
        raise ValueError("format 0 holds one sample")
    channel = samples[0][0] if fmt in (0, 1) else 0
    out = bytearray(struct.pack("<BBBBd", fmt, device, channel, width, time_stamp))
    if fmt != 0:
        out += struct.pack("<HH", len(samples), sample_rate)
    for i, (c, v) in enumerate(samples):
        if fmt == 3 and i % 8 == 0:
            out.append(sum(1 << k for k, (_, value) in enumerate(samples[i:i + 8]) if value is None))
        if fmt in (2, 3):
            out.append(c)
        out += value_bytes(0 if v is None else v, width)
    return bytes(out)


def retimed(encoded, time_stamp):
    """A copy of an encoded block with another time stamp."""
    return encoded[:4] + struct.pack("<d", time_stamp) + encoded[12:]


def write_recording(directory, meta_name="recording.qvrm", files=(), file_names=None, **meta):
    """Writes the meta file and one data file per entry of ``files`` (each a
    list of encoded blocks) into ``directory``; returns the meta path as
    bytes.  Further keywords go to ``meta_bytes``."""
    os.makedirs(directory, exist_ok=True)
    names = file_names or ["data%03d.qvrf" % i for i in range(len(files))]
    for name, blocks in zip(names, files):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data_file_bytes(blocks))
    path = os.path.join(directory, meta_name)
    with open(path, "wb") as f:
        f.write(meta_bytes(files=names, **meta))
    return os.fsencode(path)
