"""Shared helpers of the export tests: the recording writer of tools/, and
reference models of the TXT and CSV outputs written from the same samples."""
import os

import pytest

import export

from recording_writer import (  # tools/, on the path from conftest.py
    Parameter, block, data_file_bytes, meta_bytes, retimed, write_recording)

# The writer's helpers are re-exported for the tests.
__all__ = ["Parameter", "block", "data_file_bytes", "meta_bytes", "retimed", "write_recording",
           "EXPORTS", "read_bytes", "read", "holds_open", "samples_of", "resampled", "txt_lines", "csv_rows", "make", "assert_same_text"]

# Both exporters as run(meta, export_path, **options), for tests that hold
# for either.  The CSV one asks for the channels the tests' recordings use and
# for the header, so that it too reads all of the meta file.
EXPORTS = [
    pytest.param(lambda meta, out, **options: export.export_txt(meta, out, **options), id="txt"),
    pytest.param(lambda meta, out, **options: export.export_csv(meta, out, channel=[0, 1, 2], include_header=True,
                                                                **options), id="csv"),
]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read(path):
    return read_bytes(path).decode()


def holds_open(path):
    """Whether this process holds `path` open (an export's files are open
    exactly as long as the call that uses them runs)."""
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == target:
                return True
        except OSError:
            pass
    return False


def samples_of(block_plan):
    """(time, channel, value) of every present sample of accepted blocks, in
    decoder order; ``block_plan`` is a list of (time_stamp, rate, samples)."""
    out, last = [], 0.0
    for ts, rate, samples in block_plan:
        if last > 0 and last >= ts:
            continue
        last = ts
        for i, (channel, value) in enumerate(samples):
            if value is not None:
                out.append((ts + i * 1000.0 / rate if rate else ts, channel, value))
    return out


def resampled(samples, rate, method):
    """Lines of the resampling rule: (kind, start, channel, value), kind
    'closed' or 'open', in the order the exporters produce them.  Interval k
    starts at S = k * step and holds the samples with S < t <= S + step; a
    channel's first interval is t / step truncated and holds its start too."""
    step = 1000.0 / rate
    acc, out = {}, []

    def index(t):
        q = t / step
        return 0 if not q > 0 else min(int(q), 2 ** 32 - 1)

    def holding(t):
        k = index(t)
        if k > 0 and not t > k * step:
            return k - 1
        if k < 2 ** 32 - 1 and t > k * step + step:
            return k + 1
        return k

    def value(a):
        return a[1] / a[2] if method == 2 else a[1]

    for t, channel, v in samples:
        a = acc.get(channel)
        if a is None:
            a = acc[channel] = [index(t), 0.0, 0]
        start = a[0] * step
        if t > start + step:
            if a[2]:
                out.append(("closed", start, channel, value(a)))
            a[:] = [holding(t), 0.0, 0]
        if method == 2:
            a[1] += v
            a[2] += 1
        elif a[2] == 0:
            a[1], a[2] = float(v), 1
    for channel in sorted(acc):
        a = acc[channel]
        if a[2]:
            out.append(("open", a[0] * step, channel, value(a)))
    return out


def txt_lines(samples, rate=0, method=0, shift=False):
    c = 1 if shift else 0
    if not rate:
        return ["%.4f %u %d" % (t, ch + c, v) for t, ch, v in samples]
    return [("%.4f %u %f" if kind == "closed" else "%.2f %u %f") % (s, ch + c, v)
            for kind, s, ch, v in resampled(samples, rate, method)]


def csv_rows(samples, channels, rate=0, method=0, shift=False, identify=False, duration=60, at_least=100000):
    """The rows part of a CSV export, as text."""
    channels = list(dict.fromkeys(ch for ch in channels if ch >= 0))
    if rate:
        data = [(s, ch, v) for kind, s, ch, v in resampled([x for x in samples if x[1] in channels], rate, method)]
    else:
        data = [(t, ch, float(v)) for t, ch, v in samples if ch in channels]
    n = len(channels)
    columns = []  # [channel, start, lines]
    newest = {}  # channel -> its highest-numbered column
    for t, ch, v in data:
        col = newest.get(ch)
        start = 0.0
        if col is not None and duration:
            u = t / duration / 1000.0
            if col[1] < u and len(col[2]) > at_least:
                col, start = None, u
        if col is None:
            k = channels.index(ch)
            free = [i for i in range(k, len(columns), n) if columns[i][0] is None]
            if not free:
                columns.extend([None, 0.0, []] for _ in range(n))
                free = [i for i in range(k, len(columns), n) if columns[i][0] is None]
            col = newest[ch] = columns[free[0]]
            col[0], col[1] = ch, start
        if identify and ch % 3 == 1:
            text = "%.4f,%.3f" % (t, v)
        elif identify and ch % 3 == 2:
            text = "%.4f,%.3f" % (t, v / 1000.0)
        else:
            text = "%.4f,%f" % (t, v)
        col[2].append(text)
    units = ["current[nA]", "voltage[uV]", "resister[kohm]"]
    cells = []
    for i, col in enumerate(columns):
        ch = channels[i % n]
        mark = "#" if not identify or i == 0 else ""
        unit = units[ch % 3] if identify else "voltage[uV]"
        cells.append(["%schannel,%d" % (mark, ch + (1 if shift else 0)), "%stime[ms],%s" % (mark, unit)] + col[2])
    # The columns side by side, down to one row past the longest, where every
    # column is empty ("" without columns).
    height = max((len(c) for c in cells), default=0)
    rows = [",".join(c[r] if r < len(c) else "," for c in cells) for r in range(height + 1)]
    return "\n".join(rows) + "\n"


def make(tmp_path, block_plan, files=None, name="rec", **meta):
    """Writes a recording of the given blocks (list of (time_stamp, rate,
    samples)); ``files`` splits them: a list of block counts per file."""
    blocks = [block(ts, rate, samples) for ts, rate, samples in block_plan]
    if files is None:
        groups = [blocks]
    else:
        groups, i = [], 0
        for count in files:
            groups.append(blocks[i:i + count])
            i += count
    return write_recording(str(tmp_path / name), files=groups, **meta)


def assert_same_text(actual, expected):
    """Compares two long texts line by line, reporting the first difference
    (pytest's own diff of long texts is very slow)."""
    a, b = actual.split("\n"), expected.split("\n")
    for i, (x, y) in enumerate(zip(a, b)):
        assert (i, x) == (i, y)
    assert len(a) == len(b)


# Damaged recordings: eight blocks of two channels at 1000/s, each 40 samples,
# per data file, to cut and damage on purpose.
DAMAGE_BLOCKS = [[block(1.0 + 100.0 * (8 * f + b), 1000, [(i % 2, 1000 * f + 10 * b + i) for i in range(40)])
                  for b in range(8)] for f in range(2)]


def write_data_files(directory, files, names=None):
    """A recording of channels 0 and 1 whose data files are given as bytes
    (None: the file is listed but missing); returns its meta path."""
    os.makedirs(directory, exist_ok=True)
    names = names or ["d%d.qvrf" % i for i in range(len(files))]
    for name, data in zip(names, files):
        if data is not None:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
    meta = os.path.join(directory, "m.qvrm")
    with open(meta, "wb") as f:
        f.write(meta_bytes(files=names, channels=[0, 1]))
    return meta


def block_starts(blocks):
    """Where each block begins in a data file of these blocks."""
    at, out = 37, []
    for b in blocks:
        out.append(at)
        at += len(b)
    return out
