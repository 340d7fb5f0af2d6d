"""Writer of stored recordings: a "QVRM" meta file and the "QVRF" data files
it lists, with sample blocks made by ``recording.RecordingData.encode``.

A tool for tests, benchmarks and demonstrations, not a module of the system:

    from recording_writer import Parameter, block, write_recording
    blocks = [block(time_stamp=t * 1000.0, sample_rate=250, samples=[(0, v), (1, -v)])
              for t, v in enumerate(range(10))]
    write_recording("rec", device_name="EX", parameters=[Parameter("GAIN", "0", "I", [24])],
                    channels=[0, 1], files=[blocks])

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
