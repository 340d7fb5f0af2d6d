"""Throughput of the recording module's block decoder and encoder.

Prints samples per second of RecordingData.decode and encode for 65535-sample
blocks of formats 1, 2 and 3 at width 2, iteration items per second, and a
numpy decoder of formats 1 and 2 run in the same process as the peer.

Run: scripts/bench  (or PYTHONPATH=<build dir> python3 bench/bench_recording.py)
"""
import os
import struct
import sys
import time

import recording

try:
    import numpy as np
except ImportError:  # the peer is optional
    np = None

N = 65535
WIDTH = 2


def make_block(fmt):
    s = recording.RecordingData(sample_rate=1000)
    for i in range(N):
        channel = 1 if fmt == 1 else i % 8
        value = None if fmt == 3 and i % 10 == 0 else (i * 7919) % 60000 - 30000
        s.append_data(channel, value)
    block = s.encode()
    assert block[0] == fmt and s.data_width == WIDTH, (block[0], s.data_width)
    return s, block


def best_rate(fn, samples, min_time=0.5):
    """Best samples per second over repeated timed batches."""
    best = 0.0
    deadline = time.perf_counter() + min_time
    while True:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = max(best, samples / elapsed)
        if time.perf_counter() > deadline:
            return best


def numpy_decode(block):
    """The same decode with numpy: header, length field, then vectorised
    sample data into the store's two layouts."""
    fmt, device, channel, width = block[0], block[1], block[2], block[3]
    (time_stamp,) = struct.unpack_from("<d", block, 4)
    n, rate = struct.unpack_from("<HH", block, 12)
    if fmt == 1:
        raw = np.frombuffer(block, dtype="<u2", count=n, offset=16)
        values = raw.astype(np.int32) - 32768
        return values, channel
    frames = np.frombuffer(block, dtype=np.uint8, count=n * 3, offset=16).reshape(n, 3)
    out = np.empty((n, 2), dtype=np.int32)
    out[:, 0] = (frames[:, 1].astype(np.int32) | (frames[:, 2].astype(np.int32) << 8)) - 32768
    out[:, 1] = frames[:, 0]
    return out, device


def main():
    print("recording benchmark: %d-sample blocks, width %d, %d cores" % (N, WIDTH, os.cpu_count()))
    print("python %s" % sys.version.split()[0])
    rows = []
    for fmt in (1, 2, 3):
        store, block = make_block(fmt)
        decoded = recording.RecordingData.decode(block)
        assert decoded.encode() == block
        dec = best_rate(lambda: recording.RecordingData.decode(block), N)
        enc = best_rate(store.encode, N)
        line = "format %d: decode %7.1f M samples/s   encode %7.1f M samples/s" % (fmt, dec / 1e6, enc / 1e6)
        if np is not None and fmt in (1, 2):
            peer = best_rate(lambda: numpy_decode(block), N)
            line += "   numpy decode %7.1f M samples/s   ratio %.2f" % (peer / 1e6, dec / peer)
        rows.append(line)
        print(line)
    store, _ = make_block(2)
    it = best_rate(lambda: [None for _ in store], N)
    print("iteration: %.2f M items/s" % (it / 1e6))
    single, _ = make_block(1)
    multi, _ = make_block(2)
    print("memory per entry: single-channel %.2f bytes, interleaved %.2f bytes"
          % (4.0 * single.data_capacity / len(single), 4.0 * multi.data_capacity / len(multi)))


if __name__ == "__main__":
    main()
