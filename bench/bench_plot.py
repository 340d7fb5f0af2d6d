"""Time of `qvs plot` for the demonstration recording (3 minutes, 4 channels
at 500 samples/s) and for a 1-hour recording of 8 channels at 1000 samples/s
each (28.8 million samples), as the command a user runs (a new interpreter,
imports included), best of three; and, in this process, how the time splits
between reading the arrays and drawing.  Then, for a 2-hour recording of 8
channels at 1000 samples/s, the plot's peak memory (the maximum resident
size of a fresh process, from getrusage of its parent) and time against
the time of its TXT export (`qvs export REC out.txt`), as a ratio, best of
three each.

The recordings are written under build/bench-plot once and reused."""
import contextlib
import io
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import demo  # noqa: E402  (tools/)
import qvs  # noqa: E402
import qvs.arrays  # noqa: E402
from qvs import plot  # noqa: E402
from recording_writer import data_file_bytes, meta_bytes  # noqa: E402

OUT = os.path.join(ROOT, "build", "bench-plot")


def hour_recording(directory, channels=8, rate=1000, minutes=60):
    """Format-2 blocks of 100 ms (100 samples of each channel, interleaved,
    3-byte values), one data file per minute; built with numpy, since the
    writer's per-sample path would take minutes."""
    meta = os.path.join(directory, "hour.qvrm")
    names = ["hour%03d.qvrf" % m for m in range(minutes)]
    if os.path.exists(meta) and all(os.path.exists(os.path.join(directory, n)) for n in names):
        return meta
    os.makedirs(directory, exist_ok=True)
    per_block, width = rate // 10, 3
    entries = per_block * channels
    blocks_per_file = 600
    header = np.zeros(blocks_per_file, dtype=[("fmt", "u1"), ("dev", "u1"), ("ch", "u1"), ("width", "u1"),
                                              ("ts", "<f8"), ("n", "<u2"), ("rate", "<u2")])
    header["fmt"], header["dev"], header["width"] = 2, 1, width
    header["n"], header["rate"] = entries, rate * channels
    i = np.arange(entries)
    channel = (i % channels).astype(np.int64)
    for m, name in enumerate(names):
        b = np.arange(blocks_per_file)
        t0 = (m * blocks_per_file + b) * 100.0
        header["ts"] = t0
        t = t0[:, None] + (i // channels)[None, :] * (1000.0 / rate)
        value = (2000 * (channel + 1) * np.sin(2 * np.pi * (channel + 1) * 0.2 * t / 1000.0)
                 + 300 * np.sin(2 * np.pi * 50 * t / 1000.0)).astype(np.int64)
        raw = value + (1 << (8 * width - 1))
        data = np.empty((blocks_per_file, entries, 1 + width), dtype=np.uint8)
        data[:, :, 0] = channel
        for k in range(width):
            data[:, :, 1 + k] = (raw >> (8 * k)) & 0xFF
        out = np.empty(blocks_per_file, dtype=[("h", header.dtype), ("d", "u1", (entries * (1 + width),))])
        out["h"] = header
        out["d"] = data.reshape(blocks_per_file, -1)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data_file_bytes([out.tobytes()]))
    with open(meta, "wb") as f:
        f.write(meta_bytes(device_name="bench-8", channels=list(range(channels)), files=names))
    return meta


def command_time(meta, png, repeats=3):
    best = None
    # The child runs in OUT: the path it imports from, absolute.
    paths = [ROOT] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "qvs", "plot", meta, "-o", png], check=True, env=env, cwd=OUT)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


# Runs the command in sys.argv[1:] as a child of a fresh process and prints
# its time and peak resident size (kB).
MEASURE = r"""
import json, resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
elapsed = time.perf_counter() - start
print(json.dumps([elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))
"""


def measured(*args):
    paths = [ROOT] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, "-c", MEASURE, sys.executable, "-m", "qvs"] + list(args), check=True,
                          env=env, cwd=OUT, stdout=subprocess.PIPE)
    return json.loads(done.stdout.decode().splitlines()[-1])


def against_export(meta):
    png = os.path.join(OUT, "two-hours.png")
    txt = os.path.join(OUT, "two-hours.txt")
    # Best of three each, the peak that of the best run.
    plot_s, plot_kb = min(measured("plot", meta, "-o", png) for _ in range(3))
    export_s, export_kb = None, None
    try:
        for _ in range(3):
            elapsed, kb = measured("export", meta, txt)
            os.remove(txt)
            if export_s is None or elapsed < export_s:
                export_s, export_kb = elapsed, kb
    finally:
        if os.path.exists(txt):
            os.remove(txt)
    print("2 hours x 8 channels x 1000/s     %11d samples  qvs plot %.2f s, peak %.0f MB; qvs export --to txt %.2f s, "
          "peak %.0f MB; plot / export time %.2f" % (2 * 3600 * 8 * 1000, plot_s, plot_kb / 1024.0, export_s,
                                                      export_kb / 1024.0, plot_s / export_s))


def split_time(meta, png):
    rec = qvs.open(meta)
    start = time.perf_counter()
    arrays = rec.to_numpy()
    read = time.perf_counter() - start
    samples = sum(len(t) for t, _ in arrays.values())
    start = time.perf_counter()
    plot.plot_recording(rec, png)
    total = time.perf_counter() - start
    return samples, read, total


def main():
    os.makedirs(OUT, exist_ok=True)
    demo_dir = os.path.join(OUT, "demo")
    demo_meta = os.path.join(demo_dir, "recording.qvrm")
    if not os.path.exists(demo_meta):
        with contextlib.redirect_stdout(io.StringIO()):
            demo.export_demo(demo_dir)
    hour_meta = hour_recording(os.path.join(OUT, "hour"))
    print("machine: %d cores; qvs.arrays: %s" % (os.cpu_count(), qvs.arrays.__file__))
    for label, meta in (("demo, 3 min x 4 channels x 500/s", demo_meta),
                        ("1 hour x 8 channels x 1000/s", hour_meta)):
        png = os.path.join(OUT, os.path.basename(meta) + ".png")
        best = command_time(meta, png)
        samples, read, total = split_time(meta, png)
        print("%-34s %11d samples  qvs plot %.2f s (best of 3; in process: to_numpy %.2f s, "
              "to_numpy + drawing %.2f s)" % (label, samples, best, read, total))
    against_export(hour_recording(os.path.join(OUT, "two-hours"), minutes=120))


if __name__ == "__main__":
    main()
