"""An independent model of the sample-block format, written from the format
description, used to check the native decoder and encoder; and the two ways
the recording tests fill and read a store."""
import struct

from recording import RecordingData


def value_bytes(value, width):
    raw = (value + (1 << (8 * width - 1))) % (1 << (8 * width))
    return raw.to_bytes(width, "little")


def block(fmt, samples, width=2, device=0, channel=0, time_stamp=0.0, sample_rate=0):
    """samples: values (formats 0, 1) or (channel, value-or-None) pairs (2, 3)."""
    out = bytearray(struct.pack("<BBBBd", fmt, device, channel, width, time_stamp))
    if fmt == 0:
        out += value_bytes(samples[0], width)
        return bytes(out)
    out += struct.pack("<HH", len(samples), sample_rate)
    if fmt == 1:
        for v in samples:
            out += value_bytes(v, width)
    elif fmt == 2:
        for ch, v in samples:
            out += bytes([ch]) + value_bytes(v, width)
    else:
        for g in range(0, len(samples), 8):
            group = samples[g:g + 8]
            out.append(sum(1 << k for k, (_, v) in enumerate(group) if v is None))
            for ch, v in group:
                out += bytes([ch]) + value_bytes(0 if v is None else v, width)
    return bytes(out)


def store_of(pairs, **fields):
    """A store made with ``fields``, then given the (channel, value) pairs."""
    s = RecordingData(**fields)
    for channel, value in pairs:
        s.append_data(channel, value)
    return s


def entries(store):
    """The store's (channel, value) pairs, by index."""
    return [store[i] for i in range(len(store))]
