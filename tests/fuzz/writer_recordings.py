"""Stored recordings for the seeds of the format-core fuzz targets, written by
tools/recording_writer.py: blocks of every format (0 to 3) and width (1 to 4)
with absent values, data files of several blocks, and meta files with
parameters of every type listing several data files.

``recordings()`` writes them into a temporary directory and gives back what
lies on disk: (name, meta file bytes, [data file bytes, ...]).
"""
import os
import struct
import tempfile

import recording
from recording_writer import Parameter, write_recording

HEADER = 37  # bytes of a data file's header, before its blocks


def store_of_width(width, time_stamp, sample_rate, device=1):
    """An empty store that writes its values with ``width`` bytes: a store
    takes its width from the block it was decoded from."""
    header = bytes([1, device, 0, width]) + struct.pack("<dHH", time_stamp, 0, sample_rate)
    return recording.RecordingData.decode(header)


def encoded(width, samples, time_stamp=0.0, sample_rate=250, device=1):
    """One block of ``samples`` (channel, value or None) in ``width`` bytes;
    the encoder picks the format from the samples."""
    store = store_of_width(width, time_stamp, sample_rate, device)
    for channel, value in samples:
        store.append_data(channel, value)
    return store.encode()


def values_of_width(width, count):
    """``count`` values over the whole range of ``width`` bytes, both ends
    included (but -2^31, which a store refuses)."""
    top = (1 << (8 * width - 1)) - 1
    low = -top if width == 4 else -top - 1
    ends = [0, 1, -1, low, top, low + 1, top - 1]
    return [ends[i] if i < len(ends) else (i * 7919) % (top - low) + low for i in range(count)]


def blocks_of_width(width):
    """A block of each format: one sample (0), one channel (1), several
    channels (2), several channels with absent values (3)."""
    v = values_of_width(width, 70)
    return [
        encoded(width, [(3, v[4])], time_stamp=1.5),
        encoded(width, [(5, x) for x in v[:10]], time_stamp=2.0),
        encoded(width, [(i % 3, x) for i, x in enumerate(v[:11])], time_stamp=3.25, device=2),
        encoded(width, [(i % 4, None if i % 3 == 1 else x) for i, x in enumerate(v[:17])], time_stamp=4.0),
    ]


def long_blocks():
    """Blocks longer than the 256-byte window of the file-stream decoder."""
    return [
        encoded(3, [(7, x) for x in values_of_width(3, 100)], time_stamp=10.0, sample_rate=1000),
        encoded(2, [(i % 5, x) for i, x in enumerate(values_of_width(2, 200))], time_stamp=11.0),
        encoded(4, [(i % 9, None if i % 8 == 0 else x) for i, x in enumerate(values_of_width(4, 70))],
                time_stamp=12.0, sample_rate=500),
    ]


def every_block():
    """Every block of every width, and the long ones."""
    return [b for width in (1, 2, 3, 4) for b in blocks_of_width(width)] + long_blocks()


def parameters():
    """A parameter of every type, as one value and as sequences, and
    parameters without value."""
    return [
        Parameter("GAIN", "0", "I", [24]),
        Parameter("ON", "0", "?", [True]),
        Parameter("OFFSET", "0", "b", [-5]),
        Parameter("MODE", "0", "B", [200]),
        Parameter("CHANNEL", "L", "h", [0, 1, -2]),
        Parameter("RATES", "S", "H", [250, 500]),
        Parameter("SHIFT", "0", "i", [-70000]),
        Parameter("SCALE", "L", "f", [1.5, -0.25]),
        Parameter("EXACT", "0", "d", [3.125]),
        Parameter("LABELS", "L", "p", ["Fp1", "", "Cz"]),
        Parameter("NOTE", "0", "p", ["rest"]),
        Parameter("MARK", "0", ""),
        Parameter("EMPTY", "L", ""),
        Parameter("NONE", "S", "i", []),
    ]


def recordings():
    """The recordings, as their files lie on disk."""
    width_files = [blocks_of_width(w) for w in (1, 2, 3, 4)]
    kinds = [
        ("every-type", dict(parameters=parameters(), channels=[0, 1, 2, 3], files=width_files[:2])),
        ("six-files", dict(parameters=parameters()[:3], channels=[3, 1, 3], files=width_files + [long_blocks(), []])),
        ("long-blocks", dict(device_name="x" * 63, channels=list(range(0, 256, 17)), files=[long_blocks()])),
        ("no-parameters", dict(device_name="", channels=[], files=[width_files[2], width_files[3]])),
        ("no-files", dict(parameters=parameters()[8:], channels=[255], files=[])),
        ("one-file", dict(parameters=[Parameter("GAIN", "0", "I", [24])], channels=[0], files=[every_block()])),
    ]
    out = []
    with tempfile.TemporaryDirectory() as top:
        for name, meta in kinds:
            directory = os.path.join(top, name)
            meta_path = write_recording(directory, **meta)
            with open(meta_path, "rb") as f:
                meta_file = f.read()
            data = []
            for i in range(len(meta["files"])):
                with open(os.path.join(directory, "data%03d.qvrf" % i), "rb") as f:
                    data.append(f.read())
            out.append((name, meta_file, data))
    return out


def write_seeds(corpus, seeds):
    """Writes each (name, bytes) of ``seeds`` into the corpus folder."""
    for name, content in seeds:
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(content)
