"""Seeds for fuzz_file_stream: the blocks of every data file of the writer's
recordings behind the two bytes that choose the driver, the callbacks and the
stream (see fuzz_file_stream.cpp)."""
import sys

from writer_recordings import HEADER, recordings, write_seeds

ONE_BY_ONE, ALL, ALL_UNLOCKED, PIECES = range(4)
DELIVER, SKIP, INIT_FAILS, APPEND_FAILS = range(4)
MEMORY, ERROR_FROM_PARAM, ERROR_FROM_4_PARAM, ERROR_FROM_16_PARAM = range(4)
OWN_BUFFER, UNBUFFERED, BUFFER_8192, BUFFER_7 = range(4)


def control(driver, callbacks, stream, buffering, param=0):
    return bytes([driver | callbacks << 2 | stream << 4 | buffering << 6, param])


controls = [
    control(ALL, DELIVER, MEMORY, OWN_BUFFER),
    control(ONE_BY_ONE, DELIVER, MEMORY, UNBUFFERED),
    control(ALL_UNLOCKED, DELIVER, ERROR_FROM_16_PARAM, BUFFER_8192, param=40),
    control(ALL, DELIVER, ERROR_FROM_PARAM, UNBUFFERED, param=200),
    control(ALL, SKIP, MEMORY, BUFFER_7),
    control(ALL_UNLOCKED, APPEND_FAILS, MEMORY, OWN_BUFFER, param=30),
    control(ONE_BY_ONE, INIT_FAILS, MEMORY, OWN_BUFFER, param=1),
    control(PIECES, DELIVER, MEMORY, OWN_BUFFER, param=111),
    control(PIECES, DELIVER, ERROR_FROM_4_PARAM, BUFFER_7, param=171),
]
streams = [(name, data[HEADER:]) for name, _, files in recordings() for data in files]
write_seeds(sys.argv[1], [("%s-%d-%d" % (name, s, c), head + stream)
                          for s, (name, stream) in enumerate(streams) for c, head in enumerate(controls)])
