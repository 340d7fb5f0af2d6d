"""The speed of a batch export: ``qvs export FOLDER --to FORMAT --out DIR``
against the same conversions one by one (a ``qvs export REC OUT`` process
per recording, one after the other, as a shell loop would run them).

Writes a folder of --recordings recordings (8 channels, --samples samples
each over 2 data files, a few MB, by bench_export.make_recording) and
prints, for EDF and CSV: the wall time of the one-by-one exports, of the
batch with its default jobs (the cores) and with --jobs 1, the speed-up of
the batch over one by one, the data files' MB per second, and whether the
outputs are byte for byte the same.  Each figure is the best of --repeat
runs.  Speed is only printed, never checked.

    PYTHONPATH=build/bench/python \\
        /usr/bin/python3 bench/bench_batch.py [--recordings N] [--samples N] [--repeat N] [--dir DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_export import make_recording  # noqa: E402

FORMATS = ("edf", "csv")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def qvs(*args):
    subprocess.run([sys.executable, "-m", "qvs"] + [str(a) for a in args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def timed(run, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def outputs(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--recordings", type=int, default=20)
    parser.add_argument("--samples", type=int, default=1000000, help="samples per recording (8 channels)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", help="a folder for the recordings and exports (default: a temporary one)")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench_batch", dir=options.dir)
    try:
        src = os.path.join(work, "src")
        metas = [os.fsdecode(make_recording(os.path.join(src, "session%02d" % n), options.samples, 2)[0])
                 for n in range(options.recordings)]
        size = sum(os.path.getsize(os.path.join(os.path.dirname(m), name)) for m in metas
                   for name in os.listdir(os.path.dirname(m)))
        print("%d recordings of %d samples (8 channels), %.1f MB each, %.1f MB in all; %d cores; python %s"
              % (len(metas), options.samples, size / len(metas) / 1e6, size / 1e6, cores(), sys.version.split()[0]))
        print("%-5s %12s %12s %12s %9s %11s %10s" % ("", "one by one", "batch", "batch -j1", "speed-up",
                                                      "batch MB/s", "identical"))
        for fmt in FORMATS:
            single_dir, batch_dir, one_dir = (os.path.join(work, "%s-%s" % (fmt, kind))
                                              for kind in ("single", "batch", "jobs1"))

            def one_by_one():
                shutil.rmtree(single_dir, ignore_errors=True)
                os.makedirs(single_dir)
                for meta in metas:
                    out = os.path.basename(os.path.dirname(meta)) + "_recording." + fmt
                    qvs("export", meta, os.path.join(single_dir, out))

            def batch(target, *extra):
                def run():
                    shutil.rmtree(target, ignore_errors=True)
                    qvs("export", src, "--to", fmt, "--out", target, *extra)
                return run

            t_single = timed(one_by_one, options.repeat)
            t_batch = timed(batch(batch_dir), options.repeat)
            t_one = timed(batch(one_dir, "--jobs", "1"), options.repeat)
            same = outputs(single_dir) == outputs(batch_dir) == outputs(one_dir)
            print("%-5s %11.2fs %11.2fs %11.2fs %8.1fx %11.0f %10s" % (
                fmt.upper(), t_single, t_batch, t_one, t_single / t_batch, size / t_batch / 1e6,
                "yes" if same else "NO"))
            for folder in (single_dir, batch_dir, one_dir):
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
