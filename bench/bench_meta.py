"""Opening a crafted meta file, and building a large channel set.

Prints the time and peak memory of export_txt on a meta file that lists
20 million one-byte names (none of which exists) until its first error, and
the time of building the channel set of export_csv(..., channel=range(100000))
(the meta file given does not exist, so the call ends right after the set is
built).  Each measurement runs in a fresh interpreter.

    PYTHONPATH=build/demo/python /usr/bin/python3 bench/bench_meta.py [--names N] [--channels N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The child reports its peak resident set from /proc (VmHWM), which starts
# afresh at exec, unlike ru_maxrss, which keeps the forking parent's peak.
CHILD = r"""
import sys, time, export
def status(key):
    return int([line.split()[1] for line in open("/proc/self/status") if line.startswith(key + ":")][0])
kind, meta, out, n = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4])
channel = range(n)
before = status("VmRSS")
start = time.perf_counter()
try:
    if kind == "txt":
        export.export_txt(meta, out)
    else:
        export.export_csv(meta, out, channel=channel)
    error = "none"
except Exception as e:
    error = type(e).__name__
seconds = time.perf_counter() - start
print(seconds, before, status("VmHWM"), error)
"""


def run(kind, meta, out, n=0):
    result = subprocess.run([sys.executable, "-c", CHILD, kind, meta, out, str(n)],
                            check=True, stdout=subprocess.PIPE, universal_newlines=True)
    seconds, before, peak, error = result.stdout.split()
    return float(seconds), int(before), int(peak), error


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", type=int, default=20000000)
    parser.add_argument("--channels", type=int, default=100000)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench-meta-")
    try:
        cores = subprocess.run(["nproc"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        print("machine: %s cores (nproc), %s" % (cores, sys.version.split()[0]))
        meta = os.path.join(work, "m.bin")
        head = b"QVRM" + bytes(4 + 8 + 16) + b"rec\0" + b"\x03amp" + bytes(12) + b"\x00\x00"
        with open(meta, "wb") as f:
            f.write(head)
            f.write(b"\x01a" * args.names)
            f.write(b"\x00")
        size = os.path.getsize(meta)
        seconds, before, peak, error = run("txt", meta, os.path.join(work, "o.txt"))
        print("meta file listing %d one-byte names (%.1f MB): export_txt until %s in %.2f s, "
              "peak RSS %.1f MB (%.1f MB before the call, growth %.1f MB = %.1f x the file)"
              % (args.names, size / 1e6, error, seconds, peak / 1024, before / 1024, (peak - before) / 1024,
                 (peak - before) * 1024 / size))
        best = min(run("csv", os.path.join(work, "missing.bin"), os.path.join(work, "o.csv"), args.channels)[0]
                   for _ in range(5))
        print("channel set of channel=range(%d): %.4f s (best of 5)" % (args.channels, best))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
