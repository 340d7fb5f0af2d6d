"""Seeds for fuzz_block_decoder: every block of the writer's recordings behind
the bytes that tell the target how to call back and in which pieces to feed
the block (see fuzz_block_decoder.cpp)."""
import sys

from writer_recordings import every_block, write_seeds

DELIVER, SKIP, INIT_FAILS, APPEND_FAILS = range(4)


def control(callbacks, pieces, fail_at=0):
    return bytes([len(pieces) | callbacks << 3 | fail_at << 5]) + bytes(pieces)


controls = [
    control(DELIVER, []),  # one byte at a time
    control(DELIVER, [1, 5, 2]),
    control(SKIP, [7, 3]),
    control(APPEND_FAILS, [4], fail_at=2),
    control(INIT_FAILS, [13]),
    control(DELIVER, [255, 255, 255, 255, 255, 255, 255]),
]
write_seeds(sys.argv[1], [("block%02d-%d" % (b, c), head + block)
                          for b, block in enumerate(every_block()) for c, head in enumerate(controls)])
