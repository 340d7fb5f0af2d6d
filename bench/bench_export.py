"""Export throughput, its floors, and the descriptors and memory of long exports.

Writes a recording of 8 channels (5 million samples by default, in blocks of
1000 interleaved samples with 3-byte values, over 10 data files) and prints,
for TXT and CSV exports, raw and resampled (mean, 100 per second), each run in
a fresh interpreter:

- input samples per second (best of --repeat runs) and the output size;
- the one-write floor: the time to write the same output bytes from memory
  with large os.write calls into a fresh file of the same directory (best of
  at least 5; identical outputs share one floor), as samples per second, and
  the ratio export/floor;
- the throughput of the same export to /dev/null, and its ratio to the export
  into a file.

The raw TXT and CSV exports are timed again with ``counts`` (the per-channel
counts of the samples read, which ``Recording.export_csv``/``export_txt``
return), in the builds that have it, and their speed is printed as a ratio
to the same export without it, with whether the outputs are identical.

The EDF+ and BDF+ exports of qvs (``qvs._native.write_edf``, the native
writer behind ``Recording.export_edf``; EDF scales these 24-bit values onto
16 bits, BDF holds them as they are) are timed alike, in the builds that have
them, and their speed is printed as a ratio to the TXT raw export of the same
build in the same run.

Then, for the raw CSV export and the BDF+ export of the recording at 1x, 4x
and 16x its length, the peak count of open descriptors (/proc/PID/fd polled
from here every millisecond while the export runs, and counted by the
export's interpreter at its end) and the peak resident set (VmHWM).

With --baseline PYTHONPATH the same runs use, in turn, the modules found on
that path, and every figure is printed beside the baseline's with the ratio
new/baseline.  Speed is only printed, never checked.

    PYTHONPATH=build/bench/python \\
        /usr/bin/python3 bench/bench_export.py [--samples N] [--repeat N] [--dir DIR] [--baseline PYTHONPATH]
"""
import argparse
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

from recording_writer import Parameter, block, retimed, write_recording  # noqa: E402

CHANNELS = 8
PER_BLOCK = 1000
RATE = 8000  # block sample rate: 1000 samples per second on each of 8 channels
FILES = 10  # data files of the 1x recording; longer ones have as many files per length
LENGTHS = (1, 4, 16)
POLL_SECONDS = 0.001
FLOOR_REPEAT = 5  # at least; the floor is cheap and its best settles slowly

EXPORTS = [  # label, kind, resample rate, resample method
    ("TXT raw", "txt", 0, 0),
    ("TXT raw, counted", "txt+counts", 0, 0),
    ("TXT resampled (mean, 100/s)", "txt", 100, 2),
    ("CSV raw, channels 0-7", "csv", 0, 0),
    ("CSV raw, channels 0-7, counted", "csv+counts", 0, 0),
    ("CSV resampled (mean, 100/s)", "csv", 100, 2),
    ("EDF+ (scaled to 16 bits)", "edf", 0, 0),
    ("BDF+ (24 bits, lossless)", "bdf", 0, 0),
]
EDF_KINDS = ("edf", "bdf")
COUNTED = "+counts"  # the kind of an export with counts={}


def make_recording(directory, samples, files):
    """Writes a recording of ``samples`` samples (rounded down to whole
    blocks) over ``files`` data files; returns (meta path, samples).  The
    blocks are 16 encoded shapes retimed one after another, and each data file
    is made and written before the next, so a long recording costs little
    memory and time."""
    rnd = random.Random(1)
    shapes = [block(0.0, RATE, [(i % CHANNELS, rnd.randint(-2 ** 23, 2 ** 23 - 1)) for i in range(PER_BLOCK)])
              for _ in range(16)]
    count = samples // PER_BLOCK
    step = PER_BLOCK * 1000.0 / RATE
    per_file = (count + files - 1) // files
    starts = list(range(0, count, per_file))

    def groups():
        for first in starts:
            yield [retimed(shapes[i % len(shapes)], 1.0 + i * step) for i in range(first, min(first + per_file, count))]

    meta = write_recording(directory, files=groups(), file_names=["data%04d.qvrf" % i for i in range(len(starts))],
                           device_name="bench",
                           parameters=[Parameter("CHANNEL", "L", "B", list(range(CHANNELS)))],
                           channels=list(range(CHANNELS)))
    return meta, count * PER_BLOCK


def tree_size(directory):
    return sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory))


# The child reports its peak resident set from /proc (VmHWM), which starts
# afresh at exec, unlike ru_maxrss, which keeps the forking parent's peak, and
# its open descriptors before and after the export.
CHILD = r"""
import json, os, sys, time
def status(key):
    return int([line.split()[1] for line in open("/proc/self/status") if line.startswith(key + ":")][0])
def fds():
    return len(os.listdir("/proc/self/fd")) - 1  # less the one listdir itself holds
import export
kind, meta, out, rate, method = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4]), int(sys.argv[5])
write_edf = None
if kind in ("edf", "bdf", "none"):
    try:
        from qvs._native import write_edf
    except ImportError:
        try:
            from qvs._arrays import write_edf  # the module's name in builds before its rename
        except ImportError:
            pass
result = {"module": export.__file__, "rss_import": status("VmHWM"), "fds_before": fds(), "edf": write_edf is not None,
          "counts": "counts=" in (export.export_txt.__text_signature__ or "")}
counted = {"counts": {}} if kind.endswith("+counts") else {}
kind = kind.split("+")[0]
if kind != "none":
    start = time.perf_counter()
    if kind == "txt":
        export.export_txt(meta, out, resample_rate=rate, resample_method=method, **counted)
    elif kind == "csv":
        export.export_csv(meta, out, channel=list(range(8)), resample_rate=rate, resample_method=method, **counted)
    else:
        write_edf(meta, out, None, kind == "bdf")
    result["seconds"] = time.perf_counter() - start
result["fds_end"] = fds()
result["rss_peak"] = status("VmHWM")
print(json.dumps(result))
"""


class Build:
    def __init__(self, name, pythonpath):
        self.name = name
        self.env = dict(os.environ)
        if pythonpath is None:
            self.env.pop("PYTHONPATH", None)
        else:
            self.env["PYTHONPATH"] = pythonpath
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.has_edf = False
        self.has_counts = False


def count_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:  # gone, or a zombie whose table is closed
        return 0


def run_child(build, kind, meta=b"", out="", rate=0, method=0, poll=False):
    """Runs one export in a fresh interpreter with the build's modules; returns
    the child's report, with "fds_polled", the most descriptors seen in
    /proc/PID/fd while it ran, when ``poll`` is set."""
    args = [sys.executable, "-c", CHILD, kind, os.fsdecode(meta), out, str(rate), str(method)]
    child = subprocess.Popen(args, env=build.env, stdout=subprocess.PIPE, universal_newlines=True)
    polled = 0
    if poll:
        # Popen returns once the child has exec'd, so what is seen here is the
        # export's interpreter, not the copy of this process before exec.
        while child.poll() is None:
            polled = max(polled, count_fds(child.pid))
            time.sleep(POLL_SECONDS)
    stdout, _ = child.communicate()
    if child.returncode != 0:
        raise SystemExit("%s export (%s) failed with status %d" % (kind, build.name, child.returncode))
    result = json.loads(stdout)
    result["fds_polled"] = polled
    return result


def read_touched(path):
    """The file's bytes, read into a buffer whose every page has been touched
    (the read writes them; the checksum reads them back)."""
    with open(path, "rb") as f:
        data = f.read()
    return data, zlib.crc32(data)


def write_once(data, directory):
    """Seconds to write ``data`` with large writes into a fresh file of
    ``directory`` (open, writes, close), as the export does with its stream."""
    path = os.path.join(directory, "floor.out")
    view = memoryview(data)
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        while view:
            view = view[os.write(fd, view[:1 << 30]):]
    finally:
        os.close(fd)
    seconds = time.perf_counter() - start
    os.unlink(path)
    return seconds


def msps(samples, seconds):
    return samples / seconds / 1e6 if seconds > 0 else float("inf")


class Table:
    """Rows of figures, one column per build, plus new/baseline when there is
    a baseline."""

    def __init__(self, builds):
        self.builds = builds

    def header(self, title):
        line = "%-40s" % title
        for build in self.builds:
            line += " %12s" % build.name
        if len(self.builds) > 1:
            line += " %9s" % "new/base"
        print(line)

    def row(self, label, values, fmt="%12.2f", note=""):
        line = "  %-38s" % label
        for value in values:
            line += " " + (fmt % value if value is not None else "%12s" % "-")
        if len(values) > 1:
            new, base = values[0], values[-1]
            line += " %9s" % ("%.2f" % (new / base) if new is not None and base else "-")
        print(line + ("  " + note if note else ""))


def throughput(builds, work, meta, samples, repeat):
    """Times every export; returns {(label, build name): (best seconds into
    a file, into /dev/null)}."""
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir, exist_ok=True)
    best_of = {}
    all_builds = builds
    for label, kind, rate, method in EXPORTS:
        builds = [b for b in all_builds
                  if (kind not in EDF_KINDS or b.has_edf) and (not kind.endswith(COUNTED) or b.has_counts)]
        if not builds:
            continue
        seconds = {b.name: [] for b in builds}
        null_seconds = {b.name: [] for b in builds}
        outputs = {}
        floors = {}
        # Runs of the builds alternate, so that a drift of the machine's speed
        # falls on all of them alike.
        for i in range(repeat):
            for build in builds:
                out = os.path.join(out_dir, "export.out")
                seconds[build.name].append(run_child(build, kind, meta, out, rate, method)["seconds"])
                if i == 0:
                    data, crc = read_touched(out)
                    os.unlink(out)
                    outputs[build.name] = (len(data), crc)
                    # Identical bytes have one floor: it is measured once.
                    if outputs[build.name] not in floors:
                        floors[outputs[build.name]] = min(write_once(data, out_dir)
                                                          for _ in range(max(repeat, FLOOR_REPEAT)))
                    del data
                else:
                    os.unlink(out)
                if kind not in EDF_KINDS:  # an EDF file is written by position: into a regular file only
                    null_seconds[build.name].append(run_child(build, kind, meta, os.devnull, rate, method)["seconds"])
        best = [min(seconds[b.name]) for b in builds]
        best_null = [min(null_seconds[b.name]) if null_seconds[b.name] else None for b in builds]
        floor = [floors[outputs[b.name]] for b in builds]
        same = len(set(outputs.values())) == 1
        for b, s, n in zip(builds, best, best_null):
            best_of[label, b.name] = (s, n, outputs[b.name])
        print()
        table = Table(builds)
        table.header(label)
        table.row("export to file, M samples/s", [msps(samples, s) for s in best])
        table.row("output size, MB", [outputs[b.name][0] / 1e6 for b in builds],
                  note="" if len(builds) == 1 else ("outputs identical" if same else "OUTPUTS DIFFER"))
        table.row("one-write floor, M samples/s", [msps(samples, s) for s in floor])
        table.row("export/floor", [f / s for f, s in zip(floor, best)], fmt="%12.3f")
        if kind not in EDF_KINDS:
            table.row("export to /dev/null, M samples/s", [msps(samples, s) for s in best_null])
            table.row("/dev/null / file", [s / n for s, n in zip(best, best_null)])
    return best_of


def edf_against_txt(builds, best_of):
    """The EDF+ and BDF+ exports' speed as a multiple of TXT raw's, of the
    same build in this run."""
    txt = EXPORTS[0][0]
    for build in builds:
        if not build.has_edf:
            continue
        print()
        print("%s build: speed of the EDF+/BDF+ export over the TXT raw export's, best of each in this run"
              % build.name)
        for label, kind, _, _ in EXPORTS:
            if kind in EDF_KINDS:
                (s, _, _), (ts, tn, _) = best_of[label, build.name], best_of[txt, build.name]
                print("  %-38s %6.2fx TXT raw into a file, %6.2fx TXT raw into /dev/null" % (label, ts / s, tn / s))


def counted_against_plain(builds, best_of):
    """The counted exports' speed as a multiple of the same exports' without
    counts, of the same build in this run."""
    for build in builds:
        if not build.has_counts:
            continue
        print()
        print("%s build: speed with counts={} over the same export's without, best of each in this run" % build.name)
        for (label, kind, rate, method), (plain, *_) in zip(EXPORTS[1:], EXPORTS):
            if kind.endswith(COUNTED):
                (s, n, out), (ps, pn, pout) = best_of[label, build.name], best_of[plain, build.name]
                print("  %-38s %6.3fx into a file, %6.3fx into /dev/null, %s" % (
                    label, ps / s, pn / n, "outputs identical" if out == pout else "OUTPUTS DIFFER"))


def long_exports(builds, work, samples):
    out = os.path.join(work, "long.out")
    results = {}  # (length, build name) -> child's report
    for length in LENGTHS:
        directory = os.path.join(work, "x%d" % length)
        start = time.perf_counter()
        meta, n = make_recording(directory, samples * length, FILES * length)
        made = time.perf_counter() - start
        size = tree_size(directory)
        os.sync()
        for build in builds:
            for kind in ("csv",) + (("bdf",) if build.has_edf else ()):
                result = run_child(build, kind, meta, out, poll=True)
                os.unlink(out)
                result["samples"] = n
                results[length, build.name, kind] = result
        shutil.rmtree(directory)
        print("  %2dx: %d samples, %d data files, %.1f MB (written in %.2f s)"
              % (length, n, FILES * length, size / 1e6, made))
    for kind, title in (("csv", "CSV raw, channels 0-7, one run each"), ("bdf", "BDF+, one run each")):
        with_kind = [b for b in builds if (LENGTHS[0], b.name, kind) in results]
        if with_kind:
            long_table(Table(with_kind), with_kind, {(length, name): r for (length, name, k), r in results.items()
                                                      if k == kind}, title)


def long_table(table, builds, results, title):
    print()
    table.header(title)
    before = [results[LENGTHS[0], b.name]["fds_before"] for b in builds]
    table.row("interpreter's own descriptors", before, fmt="%12d")
    table.row("interpreter with module, RSS MB", [results[LENGTHS[0], b.name]["rss_import"] / 1024 for b in builds])
    for length in LENGTHS:
        reports = [results[length, b.name] for b in builds]
        table.row("%2dx peak open descriptors" % length,
                  [max(r["fds_polled"], r["fds_end"]) for r in reports], fmt="%12d")
        table.row("%2dx descriptors left at the end" % length, [r["fds_end"] for r in reports], fmt="%12d")
        table.row("%2dx peak RSS (VmHWM), MB" % length, [r["rss_peak"] / 1024 for r in reports])
        table.row("%2dx M samples/s (polled run)" % length, [msps(r["samples"], r["seconds"]) for r in reports])
    first, last = LENGTHS[0], LENGTHS[-1]
    table.row("RSS growth %dx-%dx, MB" % (last, first),
              [(results[last, b.name]["rss_peak"] - results[first, b.name]["rss_peak"]) / 1024 for b in builds])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000000, help="samples of the 1x recording")
    parser.add_argument("--repeat", type=int, default=9, help="runs of each export; the best counts")
    parser.add_argument("--dir", default=None, help="work directory (default: a temporary one)")
    parser.add_argument("--baseline", metavar="PYTHONPATH", default=None,
                        help="module path of a build to compare with")
    args = parser.parse_args()
    if args.samples < PER_BLOCK * FILES:
        parser.error("--samples must be at least %d" % (PER_BLOCK * FILES))
    builds = [Build("new", os.environ.get("PYTHONPATH"))]
    if args.baseline is not None:
        builds.append(Build("baseline", args.baseline))
    work = args.dir or tempfile.mkdtemp(prefix="bench-export-")
    try:
        usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        print("machine: %d cores (%d usable), %s, Python %s"
              % (os.cpu_count(), usable, platform.machine(), platform.python_version()))
        for build in builds:
            report = run_child(build, "none")
            build.has_edf = report["edf"]
            build.has_counts = report["counts"]
            print("%-8s export module %s%s" % (build.name + ":", report["module"],
                                                "" if build.has_edf else " (no EDF+ writer)"))
        meta, n = make_recording(os.path.join(work, "x1"), args.samples, FILES)
        print("recording: %d samples on %d channels, %d data files, %.1f MB; best of %d runs, "
              "each in a fresh interpreter" % (n, CHANNELS, FILES, tree_size(os.path.join(work, "x1")) / 1e6,
                                               args.repeat))
        os.sync()  # let the writer's dirty pages reach the disk before timing
        best_of = throughput(builds, work, meta, n, args.repeat)
        edf_against_txt(builds, best_of)
        counted_against_plain(builds, best_of)
        shutil.rmtree(os.path.join(work, "x1"))
        print()
        print("Long CSV and BDF+ exports (descriptors polled every %g ms and counted at the export's end):"
              % (POLL_SECONDS * 1000))
        long_exports(builds, work, args.samples)
    finally:
        if args.dir is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
