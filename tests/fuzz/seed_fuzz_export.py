"""Seeds for fuzz_export: a good data file and a good meta file, each behind
the mode byte that tells the target which of the two the input is."""
import os
import sys

from recording_writer import Parameter, block, data_file_bytes, meta_bytes

corpus = sys.argv[1]
blocks = [block(1.0 + i, 1000, [(i % 3, i * 1000 - 5), (1, None), (2, 7)]) for i in range(4)]
with open(os.path.join(corpus, "data"), "wb") as f:
    f.write(b"\x0a" + data_file_bytes(blocks))
meta = meta_bytes(parameters=[Parameter("CHANNEL", "L", "h", [0, 1]), Parameter("P", "S", "p", ["x"])],
                  channels=[0, 1], files=["d.bin"])
with open(os.path.join(corpus, "meta"), "wb") as f:
    f.write(b"\x0b" + meta)
