"""Readings that need more memory than the process has: under a limit of
its address space, a reading whose arrays do not fit fails as MemoryError
(also a RuntimeError, as before) of kind out-of-memory, saying what it
needed and what reads less, and the command line says "not enough memory"
without a damage hint; a reading that fits works, one channel's arrays taken
at their counted size at once.

The limit is made in a child process: RLIMIT_AS where the system enforces
it, else (qemu-user ignores the guest's RLIMIT_AS) on a 32-bit system the
address space is filled with reservations (anonymous PROT_NONE mappings,
which take no memory) but for a hole of the size the case gives.  The
recording is small on disk (one byte a sample) and large in arrays."""
import json
import os
import struct
import subprocess
import sys

import pytest

from recording_writer import Parameter, data_file_bytes, write_recording  # tools/, on the path from conftest.py

pytest.importorskip("numpy")

RATE = 65000  # samples a second, a block a second
BLOCKS = 130
SAMPLES = RATE * BLOCKS  # 8.45 M: beyond the 8 M entries a 32-bit reading once grew by doubling
MB = 1e6
FLOAT64 = SAMPLES * 16 / MB  # to_numpy's arrays: 135.2 MB
INT32 = SAMPLES * 13 / MB  # with values="int32": 109.9 MB
FRAME = SAMPLES * 18 / MB  # the long DataFrame: 152.1 MB


def block(time_stamp):
    # A single-channel block of one-byte values (format 1, width 1).
    values = bytes(range(256)) * (RATE // 256) + bytes(RATE % 256)
    return struct.pack("<BBBBdHH", 1, 1, 0, 1, time_stamp, RATE, RATE) + values


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    directory = tmp_path_factory.mktemp("long")
    half = BLOCKS // 2
    files = [[block(1000.0 * k) for k in range(first, first + half)] for first in (0, half)]
    return write_recording(str(directory), files=files, parameters=[Parameter("CHANNEL", "L", "B", [0])],
                           channels=[0])


# The child: each case's call under a limit that leaves the case's MB free,
# its outcome as JSON; the command line's run writes its failure to stderr.
CHILD = r"""
import io, json, mmap, os, resource, sys
import numpy
import qvs, qvs.cli
try:
    import pandas
except ImportError:
    pandas = None

MB = 1000000


def address_space():
    with open("/proc/self/status") as f:
        return int([l.split()[1] for l in f if l.startswith("VmSize:")][0]) * 1024


def reserve(size):
    try:
        return mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=0)
    except (OSError, ValueError, OverflowError):
        return None


class Limit:
    # Leaves `free` bytes of address space: by RLIMIT_AS where it holds (a
    # mapping beyond it fails), else by filling a 32-bit address space.
    def __init__(self, free):
        self.free, self.held, self.way = free, [], None

    def __enter__(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        self.saved = (soft, hard)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + self.free, hard))
        if self.holds():
            self.way = "rlimit"
            return self
        resource.setrlimit(resource.RLIMIT_AS, self.saved)
        if sys.maxsize < 2 ** 32:
            hole = reserve(self.free)
            size = 1 << 30
            while size >= 1 << 16:
                m = reserve(size)
                if m is None:
                    size //= 2
                else:
                    self.held.append(m)
            hole.close()
            if self.holds():
                self.way = "reserve"
                return self
        self.__exit__()
        raise SystemExit("no way to limit the address space here")

    def holds(self):
        beyond = reserve(self.free + 16 * MB)
        if beyond is None:
            return True
        beyond.close()
        return False

    def __exit__(self, *exc):
        for m in self.held:
            m.close()
        self.held = []
        resource.setrlimit(resource.RLIMIT_AS, self.saved)


rec = qvs.open(sys.argv[1])
out = {}
for name, free_mb, call in json.loads(sys.argv[2]):
    if "to_dataframe" in call and pandas is None:
        continue
    if call.startswith("cli:"):
        args = call[4:].split()
        with Limit(free_mb * MB) as limit:
            status = qvs.cli.main(args)
        out[name] = {"status": status, "way": limit.way}
        continue
    try:
        with Limit(free_mb * MB) as limit:
            result = eval(call)
            outcome = {"ok": result}
            del result
    except MemoryError as e:
        outcome = {"error": type(e).__name__, "runtime": isinstance(e, RuntimeError),
                   "kind": getattr(e, "kind", None), "message": str(e)}
    outcome["way"] = limit.way
    out[name] = outcome
print(json.dumps(out))
"""

ADVICE = ["channels=", "start_ms=/stop_ms=", 'values="int32"', "iter_chunks"]
STORED = ["channels=", "start_ms=/stop_ms=", "iter_chunks"]
WINDOWS = ["channels=", "start_ms=/stop_ms=", "seconds="]

# (name, MB left free, the call, None where it works, else the message's
# figures and advice).
CASES = [
    # One allocation at the counted size: 0.6 of what is free, where
    # doubling past 8 M entries (16 M, 256 MB) would not fit.
    ("to_numpy fits", int(FLOAT64 / 0.6), "len(rec.to_numpy()[0][0])", None),
    ("to_numpy", 96, "rec.to_numpy()",
     ["not enough memory for the samples of channel 0: %d samples take %.1f MB" % (SAMPLES, FLOAT64)] + ADVICE),
    ("to_numpy int32", 96, "rec.to_numpy(values='int32')",
     ["%d samples take %.1f MB" % (SAMPLES, INT32)] + STORED),
    ("iter_chunks fits", 48, "sum(len(w[0][0]) for w in rec.iter_chunks(1.0))", None),
    ("iter_chunks window", 48, "[len(w) for w in rec.iter_chunks(1000.0)]",
     ["not enough memory for a window's samples: channel 0 holds"] + WINDOWS),
    # The reading (int32, 13 bytes a sample) fits, the frame beside it not.
    ("to_dataframe", int(INT32) + 40, "len(rec.to_dataframe())",
     ["not enough memory for the frame: %d rows of 1 channel take %.1f MB" % (SAMPLES, FRAME)] + STORED),
]


@pytest.fixture(scope="module")
def outcomes(recording, tmp_path_factory):
    npz = tmp_path_factory.mktemp("out") / "out.npz"
    calls = [(name, free, call) for name, free, call, _ in CASES]
    # Windows of 60 s are 3.9 M samples, 62 MB.
    calls.append(("cli", 48, "cli:export %s %s" % (os.fsdecode(recording), npz)))
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The address sanitizer's allocator returns null where the system
        # refuses memory (instead of ending the process), and keeps no freed
        # memory back, which the limit would count.
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    done = subprocess.run([sys.executable, "-c", CHILD, os.fsdecode(recording), json.dumps(calls)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=1200,
                          env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    result["cli"]["stderr"] = done.stderr
    result["cli"]["output"] = npz.exists()
    return result


@pytest.mark.parametrize("name, free, call, expected", CASES, ids=[c[0] for c in CASES])
def test_readings_under_an_address_space_limit(outcomes, name, free, call, expected):
    if name == "to_dataframe":
        pytest.importorskip("pandas")
    outcome = outcomes[name]
    if expected is None:
        assert outcome.get("ok") == SAMPLES, outcome
        return
    assert (outcome.get("error"), outcome.get("runtime"), outcome.get("kind")) == \
        ("ReadMemoryError", True, "out-of-memory"), outcome
    for words in expected:
        assert words in outcome["message"], (words, outcome["message"])
    if 'values="int32"' not in expected:
        assert 'values="int32"' not in outcome["message"]


def test_the_command_line_says_not_enough_memory(outcomes):
    cli = outcomes["cli"]
    assert cli["status"] == 1 and not cli["output"]
    line = cli["stderr"].strip().splitlines()[-1]
    assert line.startswith("qvs export: ") and ": not enough memory for a window's samples" in line, line
    assert all(words in line for words in ADVICE), line
    assert "--skip-damaged" not in line and "at byte" not in line, line
