"""Export throughput and memory.

Writes a recording of 8 channels (5 million samples by default, in blocks of
1000 interleaved samples with 3-byte values, over 10 data files), then prints
samples per second (best of 5) of TXT and CSV exports, raw and resampled
(mean, 100 per second), and the peak memory of a CSV export of the recording at 1x and 10x
its length, each export run in a fresh interpreter.

    PYTHONPATH=build/demo /usr/bin/python3 bench/bench_export.py [--samples N] [--dir DIR]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

from recording_writer import Parameter, block, retimed, write_recording  # noqa: E402

CHANNELS = 8
PER_BLOCK = 1000
RATE = 8000  # block sample rate: 1000 samples per second on each of 8 channels


def make_recording(directory, samples, files=10):
    rnd = random.Random(1)
    shapes = [block(0.0, RATE, [(i % CHANNELS, rnd.randint(-2 ** 23, 2 ** 23 - 1)) for i in range(PER_BLOCK)])
              for _ in range(16)]
    count = samples // PER_BLOCK
    step = PER_BLOCK * 1000.0 / RATE
    blocks = [retimed(shapes[i % len(shapes)], 1.0 + i * step) for i in range(count)]
    per_file = (count + files - 1) // files
    groups = [blocks[i:i + per_file] for i in range(0, count, per_file)]
    return write_recording(directory, files=groups, device_name="bench",
                           parameters=[Parameter("CHANNEL", "L", "B", list(range(CHANNELS)))],
                           channels=list(range(CHANNELS))), count * PER_BLOCK


# The child reports its peak resident set from /proc (VmHWM), which starts
# afresh at exec, unlike ru_maxrss, which keeps the forking parent's peak.
CHILD = r"""
import sys, time, export
kind, meta, out, rate, method = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4]), int(sys.argv[5])
start = time.perf_counter()
if kind == "txt":
    export.export_txt(meta, out, resample_rate=rate, resample_method=method)
else:
    export.export_csv(meta, out, channel=list(range(8)), resample_rate=rate, resample_method=method)
seconds = time.perf_counter() - start
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(seconds, peak)
"""


def run_export(kind, meta, out, rate=0, method=0):
    """Runs one export in a fresh interpreter: (seconds, peak RSS in kB)."""
    result = subprocess.run([sys.executable, "-c", CHILD, kind, os.fsdecode(meta), out, str(rate), str(method)],
                            check=True, stdout=subprocess.PIPE, universal_newlines=True)
    seconds, peak = result.stdout.split()
    return float(seconds), int(peak)


def baseline_rss():
    result = subprocess.run([sys.executable, "-c", "import export; print([line.split()[1] for line in "
                             "open('/proc/self/status') if line.startswith('VmHWM:')][0])"],
                            check=True, stdout=subprocess.PIPE, universal_newlines=True)
    return int(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000000)
    parser.add_argument("--dir", default=None, help="work directory (default: a temporary one)")
    args = parser.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="bench-export-")
    try:
        cores = subprocess.run(["nproc"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        print("machine: %s cores (nproc), %s" % (cores, sys.version.split()[0]))
        meta, n = make_recording(os.path.join(work, "x1"), args.samples)
        print("recording: %d samples on %d channels, %d data files" % (n, CHANNELS, 10))
        os.sync()  # let the writer's dirty pages reach the disk before timing
        repeat = 5
        out = os.path.join(work, "out")
        best = min(run_export("txt", meta, os.devnull)[0] for _ in range(repeat))
        print("  %-30s %7.2f M input samples/s  (%.2f s; no file-system cost)" % ("TXT raw to /dev/null", n / best / 1e6, best))
        for label, kind, rate, method in [("TXT raw", "txt", 0, 0), ("TXT resampled (mean, 100/s)", "txt", 100, 2),
                                          ("CSV raw, all channels", "csv", 0, 0),
                                          ("CSV resampled (mean, 100/s)", "csv", 100, 2)]:
            times = []
            for _ in range(repeat):
                times.append(run_export(kind, meta, out, rate, method)[0])
                os.unlink(out)
            best = min(times)
            print("  %-30s %7.2f M input samples/s  (%.2f s)" % (label, n / best / 1e6, best))
        base = baseline_rss()
        _, peak1 = run_export("csv", meta, out)
        os.unlink(out)
        meta10, n10 = make_recording(os.path.join(work, "x10"), args.samples * 10)
        shutil.rmtree(os.path.join(work, "x1"))
        _, peak10 = run_export("csv", meta10, out)
        os.unlink(out)
        print("CSV export peak RSS: interpreter with module %.1f MB; 1x (%d samples) %.1f MB; "
              "10x (%d samples) %.1f MB; growth 1x to 10x %.2f MB"
              % (base / 1024, n, peak1 / 1024, n10, peak10 / 1024, (peak10 - peak1) / 1024))
    finally:
        if args.dir is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
