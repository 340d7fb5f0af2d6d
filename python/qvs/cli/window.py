"""``qvs export --from/--to`` for CSV and TXT: the export module has no
window, so it writes its whole output to a temporary file beside the
export, and the lines of the window are copied from there: TXT's sample
lines whose time lies in the window, CSV's column pairs each cut to the
entries whose time lies in it and moved up to the first row.  The header
lines stay as the module wrote them; times are compared as printed (ms
with four decimals).  With --resample an interval is in the window when
its start is."""
import contextlib
import itertools
import os
import tempfile


def _inside(text, start_ms, stop_ms):
    t = float(text)
    return (start_ms is None or t >= start_ms) and (stop_ms is None or t < stop_ms)


@contextlib.contextmanager
def cut(path, suffix, start_ms, stop_ms):
    """Yields (where the module writes, counts) for an export to ``path``:
    ``path`` itself and None without a window; else a temporary file, which
    is cut into ``path`` when the block ends without an exception and then
    removed, and ``counts(channels, shifted)``, the {channel: (entries,
    0)} of the cut output (channels: the CSV's columns in order)."""
    if start_ms is None and stop_ms is None:
        yield path, None
        return
    fd, whole = tempfile.mkstemp(prefix=".window-", suffix=suffix, dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    found = {}
    try:
        yield whole, lambda channels, shifted: _counts(found, channels, shifted)
        with open(whole, "rb") as source, open(path, "wb") as out:
            if suffix == ".txt":
                _cut_txt(source, out, start_ms, stop_ms, found)
            else:
                _cut_csv(whole, source, out, start_ms, stop_ms, found)
    finally:
        os.unlink(whole)


def _counts(found, channels, shifted):
    if channels is None:
        return {c - (1 if shifted else 0): (n, 0) for c, n in found.items()}
    return {c: (found.get(k, 0), 0) for k, c in enumerate(channels)}


def _cut_txt(source, out, start_ms, stop_ms, found):
    for line in source:
        fields = line.split()
        if line.startswith(b"#") or len(fields) < 3:
            out.write(line)
        elif _inside(fields[0], start_ms, stop_ms):
            out.write(line)
            channel = int(fields[1])
            found[channel] = found.get(channel, 0) + 1


def _cut_csv(whole, source, out, start_ms, stop_ms, found):
    # The header lines, then where each column pair's window begins.
    first = {}
    pairs = 0
    ended_empty = False
    at = 0
    for line in source:
        if line.startswith(b"#"):
            out.write(line)
        else:
            fields = line.rstrip(b"\r\n").split(b",")
            pairs = max(pairs, len(fields) // 2)
            ended_empty = not any(fields)
            for j in range(len(fields) // 2):
                if j not in first and fields[2 * j] and _inside(fields[2 * j], start_ms, stop_ms):
                    first[j] = at
        at += len(line)
    columns = [_column(whole, first[j], j, start_ms, stop_ms, found) if j in first else iter(())
               for j in range(pairs)]
    for row in itertools.zip_longest(*columns, fillvalue=b","):
        out.write(b",".join(row) + b"\n")
    if ended_empty:
        out.write(b"," * (2 * pairs - 1) + b"\n")


def _column(whole, offset, j, start_ms, stop_ms, found):
    """The window's "time,value" entries of column pair ``j``, read from
    ``offset`` on."""
    with open(whole, "rb") as f:
        f.seek(offset)
        for line in f:
            fields = line.rstrip(b"\r\n").split(b",")
            time = fields[2 * j] if 2 * j + 1 < len(fields) else b""
            if not time:
                return
            if _inside(time, start_ms, stop_ms):
                found[j] = found.get(j, 0) + 1
                yield time + b"," + fields[2 * j + 1]
            elif stop_ms is not None and float(time) >= stop_ms:
                return
