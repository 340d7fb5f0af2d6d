"""Seeds for fuzz_edf: data files behind the mode byte (format, channels,
damage mode, grid, writer or chunk reader, meta path or snapshot) that the
grid, the EDF writer and the chunk reader take, with interleaved channels,
absent values, a gap, single-channel blocks of two rates and every data
width."""
import os
import sys

from recording_writer import block, data_file_bytes
from writer_recordings import encoded

corpus = sys.argv[1]
interleaved = [block(1.0 + 10.0 * i, 3000, [(c, i * 100 - c if (i, c) != (2, 1) else None)
                                           for _ in range(10) for c in range(3)]) for i in range(4)]
gapped = interleaved[:2] + [block(2500.0, 3000, [(c, 5) for _ in range(10) for c in range(3)])]
rates = [block(10.0 * i, 1000, [(0, i)] * 10) for i in range(3)] + [block(31.0, 250, [(1, -1)] * 5)]
widths = [encoded(w, [(0, (1 << (8 * w - 2)) - 1), (1, -(1 << (8 * w - 2)))], time_stamp=float(w), sample_rate=200)
          for w in (1, 2, 3, 4)]
for name, blocks, mode in (("interleaved", interleaved, 0x00), ("gapped", gapped, 0x01), ("rates", rates, 0x02),
                           ("widths", widths, 0x05), ("grid", interleaved, 0x08), ("snapshot", gapped, 0x11),
                           ("chunks", gapped, 0x21), ("chunks skipping", interleaved, 0x24)):
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(bytes([mode]) + data_file_bytes(blocks))
