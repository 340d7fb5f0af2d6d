"""qvs.arrays.to_numpy throughput, and the path it replaces: exporting TXT and
reading it back with numpy (or pandas, where Debian's python3-pandas is
installed).  Then to_numpy against the TXT export into /dev/null (raw and
resampled) and against a floor measured in the same run, numpy writing the
same bytes into fresh arrays; the first call in a fresh interpreter against
a repeated one; the peak resident set of the long to_dataframe() and of
to_mne() against what they return; and iter_chunks of the recording at 1x
and 16x its length, its peak resident set over the windows' own arrays.

Writes the recording of bench_export.py (8 channels, 5 million samples by
default, blocks of 1000 interleaved samples with 3-byte values, 10 data
files), then prints the best of 5 runs of each: to_numpy raw and resampled,
the TXT export, each read-back of the TXT file into per-channel arrays, and
the ratio of export plus the fastest read-back to to_numpy.

    PYTHONPATH=build/demo/python /usr/bin/python3 bench/bench_arrays.py [--samples N]
"""
import argparse
import gc
import json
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


def floor_seconds(n):
    """numpy writing the bytes of to_numpy's raw arrays (a time and a value,
    8 bytes each, per sample, CHANNELS pairs of arrays) into fresh arrays."""
    per_channel = n // CHANNELS

    def write():
        out = []
        for _ in range(CHANNELS):
            for _ in range(2):
                a = numpy.empty(per_channel)
                a.fill(1.0)
                out.append(a)
        return out

    return best(write)


def against_text(meta, n, raw, resampled):
    txt_null = best(lambda: export.export_txt(meta, os.devnull.encode()))
    txt_resampled = best(lambda: export.export_txt(meta, os.devnull.encode(), resample_rate=100, resample_method=2))
    stored = best(lambda: to_numpy(meta, values="int32", times="int64_us"))
    floor = floor_seconds(n)
    print()
    print("to_numpy against the TXT export into /dev/null and the memory floor, best of %d in this run:" % REPEAT)
    print("  %-40s %8.1f M samples/s  (%.3f s)" % ("export_txt raw into /dev/null", n / txt_null / 1e6, txt_null))
    print("  %-40s %8.1f M samples/s  (%.3f s)" % ("export_txt resampled into /dev/null", n / txt_resampled / 1e6,
                                                     txt_resampled))
    print("  %-40s %8.1f M samples/s  (%.3f s)" % ("to_numpy int32 values, int64 us times", n / stored / 1e6, stored))
    print("  %-40s %8.1f M samples/s  (%.3f s, %.0f MB)" % ("floor: numpy writing the same bytes", n / floor / 1e6,
                                                              floor, n * 16 / 1e6))
    print("  to_numpy raw / TXT raw into /dev/null:       %5.2fx" % (txt_null / raw))
    print("  to_numpy resampled / TXT resampled:          %5.2fx" % (txt_resampled / resampled))
    print("  to_numpy raw / floor (1.0 = at the floor):   %5.2fx" % (floor / raw))


FIRST_CALL = r"""
import json, sys, time
import numpy
from qvs.arrays import to_numpy
meta = sys.argv[1]
start = time.perf_counter()
to_numpy(meta)
first = time.perf_counter() - start
again = []
for _ in range(5):
    start = time.perf_counter()
    to_numpy(meta)
    again.append(time.perf_counter() - start)
print(json.dumps([first, min(again)]))
"""


def first_call(meta):
    """The first to_numpy in a fresh interpreter (numpy imported) against the
    best of five repeated ones; the best of three interpreters."""
    runs = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", FIRST_CALL, os.fsdecode(meta)], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
        runs.append(json.loads(out))
    first, again = min(r[0] for r in runs), min(r[1] for r in runs)
    print("  first call in a fresh interpreter %.3f s, repeated %.3f s: %.2fx" % (first, again, first / again))


CHUNKS = r"""
import json, sys
import numpy
import qvs
def hwm():
    return int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")][0])
rec = qvs.open(sys.argv[1])
next(iter(rec.iter_chunks(1.0)))  # the module and numpy at work once
before = hwm()
biggest = windows = 0
for chunk in rec.iter_chunks(float(sys.argv[2])):
    windows += 1
    biggest = max(biggest, sum(a.nbytes for arrays in chunk.values() for a in arrays))
    del chunk
print(json.dumps([before, hwm(), biggest, windows]))
"""


CONVERSIONS = r"""
import json, sys
import qvs
def hwm(field="VmHWM:"):
    return int([l.split()[1] for l in open("/proc/self/status") if l.startswith(field)][0])
rec = qvs.open(sys.argv[1])
import numpy, pandas  # the packages loaded before the peak is taken
if sys.argv[2] == "mne":
    import mne
before, space = hwm(), hwm("VmPeak:")
if sys.argv[2] == "dataframe":
    result = rec.to_dataframe()
    size = int(result.memory_usage(deep=True).sum())
else:
    result = rec.to_mne()
    size = int(result._data.nbytes)
print(json.dumps([before, hwm(), size, hwm("VmPeak:") - space]))
"""


def conversion_memory(meta, n):
    """The peak resident set's growth of the long to_dataframe() and of
    to_mne() in a fresh interpreter, against the size of what they return,
    and the growth of the peak address space (what a 32-bit process has
    little of)."""
    print()
    print("peak memory of the conversions (%d samples), in a fresh interpreter:" % n)
    for what in ("dataframe", "mne"):
        done = subprocess.run([sys.executable, "-c", CONVERSIONS, os.fsdecode(meta), what], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True)
        if done.returncode != 0:
            print("  %-12s not measured (pandas or MNE missing, or the conversion failed)" % what)
            continue
        before, peak, size, space = json.loads(done.stdout)
        growth = (peak - before) * 1024
        print("  %-12s peak RSS growth %.1f MB, the result %.1f MB: %.2fx; peak address space growth %.1f MB" % (
            "to_dataframe()" if what == "dataframe" else "to_mne()", growth / 1e6, size / 1e6, growth / size,
            space * 1024 / 1e6))


def chunk_memory(work, samples, seconds=60.0):
    """iter_chunks over the recording at 1x and 16x its length: the peak
    resident set's growth over the reading, beyond the largest window's
    arrays."""
    print()
    print("iter_chunks(%g s) at 1x and 16x the recording's length:" % seconds)
    growth = {}
    for length in (1, 16):
        directory = os.path.join(work, "chunks-x%d" % length)
        meta, n = make_recording(directory, samples * length, 10 * length)
        start = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", CHUNKS, os.fsdecode(meta), str(seconds)], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
        seconds_taken = time.perf_counter() - start
        before, peak, biggest, windows = json.loads(out)
        growth[length] = (peak - before) / 1024.0 - biggest / 1e6
        print("  %2dx: %d samples in %d windows, %.2f s with the interpreter; peak RSS growth %.1f MB, the largest "
              "window's arrays %.1f MB: %.1f MB beyond them" % (length, n, windows, seconds_taken,
                                                                (peak - before) / 1024.0, biggest / 1e6,
                                                                growth[length]))
        shutil.rmtree(directory)
    print("  growth beyond the window, 16x against 1x: %+.1f MB" % (growth[16] - growth[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000000)
    parser.add_argument("--dir", default=None, help="work directory (default: a temporary one)")
    parser.add_argument("--memory", action="store_true",
                        help="only the peak memory of the conversions (quick enough under emulation)")
    args = parser.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="bench-arrays-")
    try:
        cores = subprocess.run(["nproc"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        print("machine: %s cores (nproc), Python %s, numpy %s, pandas %s"
              % (cores, sys.version.split()[0], numpy.__version__, pandas.__version__ if pandas else "not installed"))
        meta, n = make_recording(os.path.join(work, "rec"), args.samples, 10)
        print("recording: %d samples on %d channels, %d data files" % (n, CHANNELS, 10))
        if args.memory:
            conversion_memory(meta, n)
            return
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
        against_text(meta, n, raw, resampled)
        first_call(meta)
        conversion_memory(meta, n)
        chunk_memory(work, args.samples)
    finally:
        if args.dir is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
