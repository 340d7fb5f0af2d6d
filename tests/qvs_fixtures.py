"""Recordings for the qvs tests: one of raw blocks in every format and
width, with absent values, dropped blocks and a block without samples, and
the model of what its samples are; and the qvs command run as a process."""
import os
import subprocess
import sys

from blocks import block as raw_block
from export_fixtures import Parameter, data_file_bytes, meta_bytes
from recording_writer import block as writer_block

# (format, width, header channel, time stamp, rate, samples): samples are
# values for formats 0 and 1, (channel, value or None) for 2 and 3.
MIXED_PLAN = [
    (1, 2, 2, 10.0, 250, [3, -4, 5]),
    (2, 1, 0, 20.0, 1000, [(0, -128), (1, 127), (0, 1)]),
    (3, 3, 0, 30.0, 500, [(0, 8388607), (1, None), (2, -8388608)] * 4),
    (0, 4, 1, 40.0, 0, [2 ** 31 - 1]),
    # Not later than the last accepted block: dropped, in this file and the next.
    (2, 2, 0, 40.0, 100, [(0, 9)]),
    (1, 4, 0, 35.0, 100, [1, 2]),
    (2, 2, 0, 50.0, 0, [(0, 1), (1, 2)]),
    (1, 2, 0, 60.0, 100, []),
    (3, 2, 0, 70.0, 200, [(1, None)] * 9 + [(0, 5), (3, -7)]),
    (2, 3, 0, 80.0, 300, [(c, c * 1000 - i) for i in range(40) for c in (0, 1, 3)]),
]
MIXED_FILES = [5, 5]  # blocks per data file
MIXED_DROPPED = 2
MIXED_PARAMETERS = [
    Parameter("CHANNEL", "L", "B", [0, 1, 2, 3]), Parameter("RATE", "0", "H", [500]),
    Parameter("GAIN", "0", "f", [0.5]), Parameter("OFFSETS", "S", "h", [-2, 7]), Parameter("ON", "0", "?", [1]),
    Parameter("FLAGS", "L", "?", [0, 5]), Parameter("SUBJECT", "0", "p", ["demo"]),
    Parameter("NOTES", "L", "p", ["a", "bc"]), Parameter("LEVEL", "0", "b", [-1]),
    Parameter("COUNT", "0", "i", [-70000]), Parameter("TOTAL", "0", "I", [4000000000]),
    Parameter("MARK", "0", ""), Parameter("EMPTY", "L", ""),
]
# The values qvs gives for them, in order.
MIXED_VALUES = [[0, 1, 2, 3], 500, 0.5, [-2, 7], True, [False, True], "demo", ["a", "bc"], -1, -70000, 4000000000,
                None, []]


def mixed_samples():
    """(time, channel, value or None) of the accepted blocks of MIXED_PLAN,
    in decoder order, timed as the exporters time them."""
    out, last = [], 0.0
    for fmt, width, channel, ts, rate, samples in MIXED_PLAN:
        if last > 0 and last >= ts:
            continue
        last = ts
        for i, sample in enumerate(samples):
            ch, value = (channel, sample) if fmt in (0, 1) else sample
            out.append((ts + i * 1000.0 / rate if rate else ts, ch, value))
    return out


def write_mixed(directory, **meta):
    """Writes the MIXED_PLAN recording into ``directory``; returns the meta
    path as bytes."""
    os.makedirs(directory, exist_ok=True)
    blocks = [raw_block(fmt, samples, width=width, channel=channel, time_stamp=ts, sample_rate=rate, device=1)
              for fmt, width, channel, ts, rate, samples in MIXED_PLAN]
    names, i = [], 0
    for n, count in enumerate(MIXED_FILES):
        names.append("part%d.qvrf" % n)
        with open(os.path.join(directory, names[-1]), "wb") as f:
            f.write(data_file_bytes(blocks[i:i + count]))
        i += count
    meta.setdefault("parameters", MIXED_PARAMETERS)
    meta.setdefault("channels", [0, 1, 2, 3, 1])
    path = os.path.join(directory, "mixed.qvrm")
    with open(path, "wb") as f:
        f.write(meta_bytes(files=names, **meta))
    return os.fsencode(path)


def run_qvs(*args, env_extra=None, code=None, timeout=600):
    """Runs ``python -m qvs ARGS`` (or the Python ``code`` with ARGS as
    sys.argv[1:]) with this interpreter and the tests' path; returns the
    completed process, output as text.  A run that does not end within
    ``timeout`` seconds (a hang) fails the test."""
    env = dict(os.environ)
    env.update(env_extra or {})
    command = [sys.executable, "-m", "qvs"] if code is None else [sys.executable, "-c", code]
    return subprocess.run(command + [os.fsdecode(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=timeout)


def interleaved(t_ms, rate, channels, count, value=lambda c, i: 0, absent=()):
    """One block of ``count`` samples per channel, the channels taking turns,
    at ``rate`` per second for each; (channel, index) pairs in ``absent``
    are absent."""
    samples = [(c, None if (c, i) in absent else value(c, i)) for i in range(count) for c in channels]
    return writer_block(t_ms, rate * len(channels), samples)


def value(c, i):
    """A value that tells its channel and index apart."""
    return (c + 1) * 100 + i


def mne_for_to_mne():
    """Whether numpy and an MNE that to_mne works with (qvs.interop's
    MNE_OLDEST or later; Debian bullseye's is older) are here."""
    import importlib.util

    if not all(importlib.util.find_spec(m) for m in ("numpy", "mne")):
        return False
    import mne
    from qvs.interop import MNE_OLDEST

    return [int(n) for n in mne.__version__.split(".")[:2]] >= [int(n) for n in MNE_OLDEST.split(".")]
