"""A recording's samples as numpy arrays, decoded in Python with numpy.

``to_numpy`` gives the times and values the exporters write: a sample's time
is its block's time stamp + index * 1000 / sample rate (ms), blocks that are
not later than the last accepted one are dropped, and resampling reduces
each channel's values per output interval as the exporters do.
"""
import mmap
import os

import numpy as np

from . import _format

_METHODS = {"mean": 2, "first": 1}


def _method_code(method):
    if isinstance(method, str):
        if method not in _METHODS:
            raise ValueError("resample_method must be 'mean' or 'first', not %r" % method)
        return _METHODS[method]
    # The exporters' numbers: 2 is the mean, any other the first value.
    return 2 if int(method) == 2 else 1


def _entry_offsets(heads, frame):
    """Byte offsets of the samples of blocks of one format and width, and
    each sample's block number and index within its block."""
    counts = np.array([h.count for h in heads], dtype=np.int64)
    block = np.repeat(np.arange(len(heads)), counts)
    starts = np.cumsum(counts) - counts
    index = np.arange(int(counts.sum()), dtype=np.int64) - starts[block]
    base = np.array([h.data_offset for h in heads], dtype=np.int64)[block]
    return base, index, block


def _values(buf, offsets, width):
    raw = np.zeros(len(offsets), dtype=np.int64)
    for k in range(width):
        raw |= buf[offsets + k].astype(np.int64) << (8 * k)
    return (raw - (1 << (8 * width - 1))).astype(np.float64)


def _decode_file(buf, heads):
    """(time, channel, value) arrays of the samples of the given accepted
    blocks of one data file, in decoder order; absent values are NaN."""
    parts = []
    groups = {}
    for order, h in enumerate(heads):
        groups.setdefault((h.format, h.width), []).append((order, h))
    for (fmt, width), items in groups.items():
        order = np.array([o for o, _ in items], dtype=np.int64)
        hs = [h for _, h in items]
        frame = width if fmt in (0, 1) else width + 1
        base, index, block = _entry_offsets(hs, frame)
        if fmt in (0, 1):
            offsets = base + index * width
            channel = np.array([h.channel for h in hs], dtype=np.int64)[block]
            value = _values(buf, offsets, width)
        elif fmt == 2:
            offsets = base + index * frame
            channel = buf[offsets].astype(np.int64)
            value = _values(buf, offsets + 1, width)
        else:
            group_size = 1 + 8 * frame
            presence = base + index // 8 * group_size
            offsets = presence + 1 + index % 8 * frame
            channel = buf[offsets].astype(np.int64)
            value = _values(buf, offsets + 1, width)
            absent = (buf[presence] >> (index % 8).astype(np.uint8)) & 1
            value[absent.astype(bool)] = np.nan
        stamp = np.array([h.time_stamp for h in hs], dtype=np.float64)[block]
        rate = np.array([h.sample_rate for h in hs], dtype=np.float64)[block]
        with np.errstate(divide="ignore", invalid="ignore"):
            time = np.where(rate == 0, stamp, stamp + index * 1000.0 / rate)
        parts.append((order[block], index, time, channel, value))
    if not parts:
        empty = np.zeros(0)
        return empty, empty.astype(np.uint8), empty
    if len(parts) == 1:
        # One format and width: the samples are in decoder order already.
        return parts[0][2], parts[0][3].astype(np.uint8), parts[0][4]
    key_block = np.concatenate([p[0] for p in parts])
    key_index = np.concatenate([p[1] for p in parts])
    sort = np.lexsort((key_index, key_block))
    return (np.concatenate([p[2] for p in parts])[sort], np.concatenate([p[3] for p in parts])[sort].astype(np.uint8),
            np.concatenate([p[4] for p in parts])[sort])


def _resample(times, values, rate, method):
    """The exporters' resampling of one channel's present samples, in order:
    an interval of 1000 / rate ms starts at index * step, with index = t /
    step truncated; a sample later than start + step closes it and opens the
    one it falls in."""
    step = 1000.0 / rate
    out_t, out_v = [], []
    n = len(times)

    def index(t):
        q = t / step
        return 0 if not q > 0 else min(int(q), 2 ** 32 - 1)

    i = 0
    ordered = n < 2 or bool(np.all(times[1:] >= times[:-1]))
    while i < n:
        start = index(times[i]) * step
        if ordered:
            # Times never decrease: the interval runs up to the first later
            # than start + step.
            j = int(np.searchsorted(times, start + step, side="right"))
            j = max(j, i + 1)
        else:
            j = i + 1
            while j < n and not times[j] > start + step:
                j += 1
        chunk = values[i:j]
        out_t.append(start)
        out_v.append(float(chunk.sum()) / len(chunk) if method == 2 else float(chunk[0]))
        i = j
    return np.array(out_t, dtype=np.float64), np.array(out_v, dtype=np.float64)


def to_numpy(meta_path, channels=None, start_ms=None, stop_ms=None, resample_rate=0, resample_method="mean"):
    """{channel: (times, values)} of a recording, both float64 arrays.

    ``times`` are in ms, computed as the exporters compute them; ``values``
    hold NaN for absent values.  ``channels``: the channels to return (when
    None, the meta file's channels and every channel with samples, in
    increasing order); a channel without samples gets empty arrays.  ``start_ms`` and ``stop_ms`` keep
    the samples with start_ms <= time < stop_ms.  ``resample_rate`` (output
    samples per second, 0 for none) with ``resample_method`` "mean" or
    "first" reduces each channel per interval as the exporters do: absent
    values are left out, an interval without values gives nothing, and the
    time is the interval's start."""
    recording_path = _format.fs_path(meta_path)
    meta = _format.Meta(recording_path)
    if meta.data_format != _format.REC_FORMAT:
        raise RuntimeError("illegal recording meta encode data format")
    method = _method_code(resample_method)
    rate = int(resample_rate)
    acceptance = _format.Acceptance()
    decoded = []
    for name in meta.file_names:
        path = meta.data_path(name)
        with _format.open_stored(path) as stream:
            _format.check_data_file(stream, name)
            size = os.fstat(stream.fileno()).st_size
            if size <= _format.DATA_HEADER_SIZE:
                continue
            with mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ) as view:
                heads = [h for h in _format.headers_of_buffer(view) if acceptance.accept(h.time_stamp)]
                buf = np.frombuffer(view, dtype=np.uint8)
                try:
                    decoded.append(_decode_file(buf, heads))
                finally:
                    del buf
    if decoded:
        time = np.concatenate([d[0] for d in decoded])
        channel = np.concatenate([d[1] for d in decoded])
        value = np.concatenate([d[2] for d in decoded])
    else:
        time, channel, value = np.zeros(0), np.zeros(0, dtype=np.uint8), np.zeros(0)
    if start_ms is not None or stop_ms is not None:
        keep = np.ones(len(time), dtype=bool)
        if start_ms is not None:
            keep &= time >= start_ms
        if stop_ms is not None:
            keep &= time < stop_ms
        time, channel, value = time[keep], channel[keep], value[keep]
    # The samples grouped by channel, each channel's in decoder order (a
    # stable sort of one-byte keys).
    counts = np.bincount(channel, minlength=256)
    ends = np.cumsum(counts)
    order = np.argsort(channel, kind="stable")
    time, value = time[order], value[order]
    if channels is None:
        wanted = sorted(set(meta.channels) | set(np.flatnonzero(counts).tolist()))
    else:
        wanted = list(dict.fromkeys(int(c) for c in channels))
    out = {}
    for c in wanted:
        if 0 <= c < 256:
            t, v = time[ends[c] - counts[c]:ends[c]], value[ends[c] - counts[c]:ends[c]]
        else:
            t, v = np.zeros(0), np.zeros(0)
        if rate:
            present = ~np.isnan(v)
            t, v = _resample(t[present], v[present], rate, method)
        out[c] = (t, v)
    return out
