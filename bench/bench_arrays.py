"""qvs.arrays.to_numpy throughput, and the path it replaces: exporting TXT and
reading it back with numpy (or pandas, where Debian's python3-pandas is
installed).

Writes the recording of bench_export.py (8 channels, 5 million samples by
default, blocks of 1000 interleaved samples with 3-byte values, 10 data
files), then prints the best of 5 runs of each: to_numpy raw and resampled,
the TXT export, each read-back of the TXT file into per-channel arrays, and
the ratio of export plus the fastest read-back to to_numpy.

    PYTHONPATH=build/demo/python /usr/bin/python3 bench/bench_arrays.py [--samples N]
"""
import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

import export
from bench_export import CHANNELS, make_recording
from qvs.arrays import to_numpy

try:
    import pandas
except ImportError:
    pandas = None

REPEAT = 5


def best(run, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def split(table):
    """{channel: (times, values)} of an N x 3 table (time, channel, value)."""
    channel = table[:, 1]
    out = {}
    for c in range(CHANNELS):
        rows = table[channel == c]
        out[c] = (rows[:, 0].copy(), rows[:, 2].copy())
    return out


def data_text(path):
    """The TXT export's data lines as one text (its header lines start with
    "#" or are empty, and come first)."""
    with open(path, "rb") as f:
        text = f.read()
    marker = b"# time_stamp[ms] channel value\n"
    return text[text.index(marker) + len(marker):]


def read_loadtxt(path):
    return split(numpy.loadtxt(path, comments="#", dtype=numpy.float64))


def read_fromstring(path):
    # numpy's text parser without per-line work: every number of the data
    # lines in one pass, then the rows.
    return split(numpy.fromstring(data_text(path), dtype=numpy.float64, sep=" ").reshape(-1, 3))


def read_pandas(path):
    frame = pandas.read_csv(path, sep=" ", comment="#", header=None, names=["t", "c", "v"],
                            dtype={"t": numpy.float64, "c": numpy.int64, "v": numpy.float64}, engine="c")
    return split(frame.to_numpy(dtype=numpy.float64))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000000)
    parser.add_argument("--dir", default=None, help="work directory (default: a temporary one)")
    args = parser.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="bench-arrays-")
    try:
        cores = subprocess.run(["nproc"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        print("machine: %s cores (nproc), Python %s, numpy %s, pandas %s"
              % (cores, sys.version.split()[0], numpy.__version__, pandas.__version__ if pandas else "not installed"))
        meta, n = make_recording(os.path.join(work, "rec"), args.samples, 10)
        print("recording: %d samples on %d channels, %d data files" % (n, CHANNELS, 10))
        os.sync()

        raw = best(lambda: to_numpy(meta))
        print("  %-40s %8.1f M samples/s  (%.3f s)" % ("to_numpy raw", n / raw / 1e6, raw))
        resampled = best(lambda: to_numpy(meta, resample_rate=100, resample_method="mean"))
        print("  %-40s %8.1f M samples/s  (%.3f s)" % ("to_numpy resampled (mean, 100/s)", n / resampled / 1e6,
                                                         resampled))

        txt = os.path.join(work, "out.txt")
        exported = best(lambda: export.export_txt(meta, txt.encode()))
        print("  %-40s %8.1f M samples/s  (%.3f s, %.0f MB)" % ("export_txt", n / exported / 1e6, exported,
                                                                  os.path.getsize(txt) / 1e6))
        # The read-backs must give what to_numpy gives.
        reference = to_numpy(meta)
        readers = [("numpy.fromstring", read_fromstring), ("numpy.loadtxt", read_loadtxt)]
        if pandas is not None:
            readers.insert(0, ("pandas.read_csv (C engine)", read_pandas))
        fastest = None
        for label, reader in readers:
            back = reader(txt)
            for c in range(CHANNELS):
                assert numpy.allclose(back[c][0], reference[c][0], rtol=0, atol=5e-5), label
                assert numpy.array_equal(back[c][1], reference[c][1]), label
            del back
            seconds = best(lambda: reader(txt), repeat=1 if reader is read_loadtxt else REPEAT)
            print("  %-40s %8.1f M samples/s  (%.3f s)" % ("read back: " + label, n / seconds / 1e6, seconds))
            fastest = seconds if fastest is None else min(fastest, seconds)
        total = exported + fastest
        print("export_txt + fastest read-back: %.3f s; to_numpy raw: %.3f s; to_numpy is %.1fx faster"
              % (total, raw, total / raw))
    finally:
        if args.dir is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
