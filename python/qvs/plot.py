"""Stacked traces of a recording's channels, drawn as a min/max envelope per
pixel column, so that the cost of drawing depends on the picture's width and
not on the recording's length.  Needs numpy and matplotlib (the Agg canvas,
which also writes SVG and PDF through matplotlib's own backends for them; no
display and no pyplot state)."""
import os

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from . import errors

TRACE_COLOR = "#1f5fbf"

# Margins around the stacked axes, in pixels: room for the labels whatever
# the picture's size.
LEFT, RIGHT, BOTTOM, TOP = 80, 15, 45, 30


def _columns(times, values, t0, t1, columns, breaks):
    """The samples grouped by pixel column, and within a column by the
    stretch between ``breaks`` (sorted times) that they lie in: each
    group's column, stretch, minimum and maximum (NaN: absent values only)."""
    scale = columns / (t1 - t0)
    column = np.clip(((times - t0) * scale).astype(np.int64), 0, columns - 1)
    stretch = np.searchsorted(np.asarray(breaks, dtype=np.float64), times, side="right")
    key = stretch * columns + column
    if len(key) > 1 and np.any(key[1:] < key[:-1]):
        order = np.argsort(key, kind="stable")
        key, values = key[order], values[order]
    starts = np.concatenate(([0], np.flatnonzero(key[1:] != key[:-1]) + 1))
    with np.errstate(invalid="ignore"):
        low = np.fmin.reduceat(values, starts)
        high = np.fmax.reduceat(values, starts)
    return key[starts] % columns, key[starts] // columns, low, high, scale


def envelope(times, values, t0, t1, columns):
    """The minimum and maximum of ``values`` in each of ``columns`` equal
    spans of time from ``t0`` to ``t1``: (x, low, high), x the spans'
    centres, for the spans that hold a sample.  Absent values (NaN) are left
    out; a span holding only absent values gives NaN, which draws nothing."""
    if len(times) == 0 or not t1 > t0:
        empty = np.zeros(0)
        return empty, empty, empty
    column, _, low, high, scale = _columns(times, values, t0, t1, columns, ())
    return t0 + (column + 0.5) / scale, low, high


def bands(times, values, t0, t1, columns, breaks=()):
    """The outline of the envelope that ``fill_between`` fills: (x, low,
    high), each column's minimum and maximum from the column's left edge to
    the next column with samples, broken (NaN) at each time of ``breaks``
    (the gaps) and over a column of absent values only, so that neither a
    gap nor a span without values is drawn as data."""
    if len(times) == 0 or not t1 > t0:
        empty = np.zeros(0)
        return empty, empty, empty
    column, stretch, low, high, scale = _columns(times, values, t0, t1, columns, breaks)
    left = t0 + column / scale
    same = stretch[1:] == stretch[:-1]
    right = np.where(np.concatenate((same, [False])), np.concatenate((left[1:], [0.0])), left + 1.0 / scale)
    # Two points per group, and a break after the last group of a stretch.
    cut = np.concatenate((~same, [False]))
    n = len(left)
    x = np.empty(3 * n)
    lo = np.full(3 * n, np.nan)
    hi = np.full(3 * n, np.nan)
    x[0::3], x[1::3], x[2::3] = left, right, right
    lo[0::3] = lo[1::3] = low
    hi[0::3] = hi[1::3] = high
    keep = np.ones(3 * n, dtype=bool)
    keep[2::3] = cut
    return x[keep], lo[keep], hi[keep]


def breaks_at_gaps(times, gaps):
    """``times`` and the indexes where each of ``gaps`` [(start_ms, end_ms)]
    falls between two of them: (index, time) pairs, the time half way
    through the gap, for the samples that lie on either side of it."""
    if not gaps or len(times) == 0:
        return np.zeros(0, dtype=np.int64), np.zeros(0)
    middle = np.array([(start + end) / 2.0 for start, end in gaps])
    index = np.searchsorted(times, middle)
    inside = (index > 0) & (index < len(times))
    return index[inside], middle[inside]


def load(rec, channels=None, start_s=None, stop_s=None, damaged="raise"):
    """The samples that ``plot_recording`` draws: ``rec.to_numpy`` of the
    channels (None: every channel) from ``start_s`` to ``stop_s``, damaged
    places passed over with ``damaged="skip"``; each data file read once
    (the arrays grow as they fill, unsized)."""
    from . import arrays

    return arrays._decode(rec._snapshot, channels, None if start_s is None else start_s * 1000.0,
                          None if stop_s is None else stop_s * 1000.0, 0, arrays.DEFAULT_RESAMPLE_METHOD,
                          damaged=damaged, values="float64", times="float64", sized=False)


def load_gaps(rec, channels=None, damaged="skip"):
    """{channel: [(start_ms, end_ms)]}: the channels' gaps, at which
    ``plot_recording`` breaks their traces (``qvs.gaps``; a reading of its
    own, damaged places passed over unreported with ``damaged="skip"``).
    Empty where the sample grid cannot place the samples (a channel without
    one rate): the traces then break at absent values only."""
    from . import gaps

    try:
        return gaps.channel_gaps(gaps.analysis(rec, channels, damaged, report=False))
    except ValueError as e:
        if getattr(e, "kind", None) != errors.IRREGULAR_SAMPLES:
            raise
        return {}


def has_values(values):
    """Whether an array of values holds one that is not absent (NaN)."""
    return bool(len(values)) and not bool(np.isnan(values).all())


def plot_recording(rec, output, channels=None, start_s=None, stop_s=None, size=(1200, 800), dpi=100, format="png",
                   arrays=None, gaps=None):
    """Writes a picture of ``size`` (width, height) pixels to ``output`` in
    ``format`` ("png", "svg" or "pdf"): one trace per channel (``channels``,
    or every channel with samples), stacked top to bottom over a shared time
    axis in seconds, each labelled with its channel and unit, broken at the
    channel's gaps and where it has no values.  ``start_s`` and ``stop_s``
    limit the time shown; ``arrays`` are the samples and ``gaps`` the gaps
    when they are loaded already (``load``, ``load_gaps``)."""
    width, height = size
    if isinstance(output, (str, bytes, os.PathLike)):
        rec._check_output(output)
    if arrays is None:
        arrays = load(rec, channels, start_s, stop_s)
    shown = list(arrays) if channels is None else list(dict.fromkeys(channels))
    if gaps is None:
        gaps = load_gaps(rec, [c for c in shown if c in arrays and len(arrays[c][0])])
    lows = [float(t[0]) for t, _ in arrays.values() if len(t)]
    highs = [float(t[-1]) for t, _ in arrays.values() if len(t)]
    t0 = start_s * 1000.0 if start_s is not None else min(lows, default=0.0)
    t1 = stop_s * 1000.0 if stop_s is not None else max(highs, default=t0 + 1000.0)
    if not t1 > t0:
        t1 = t0 + 1.0

    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    FigureCanvasAgg(fig)
    fig.subplots_adjust(left=min(LEFT / width, 0.4), right=max(1 - RIGHT / width, 0.6),
                        bottom=min(BOTTOM / height, 0.4), top=max(1 - TOP / height, 0.6), hspace=0.12)
    count = max(len(shown), 1)
    axes = fig.subplots(count, 1, sharex=True, squeeze=False)[:, 0]
    columns = max(int(width * (fig.subplotpars.right - fig.subplotpars.left)), 1)
    line = 72.0 / dpi  # one pixel, in points
    for ax, channel in zip(axes, shown):
        quantity, unit, factor = rec.unit(channel)
        times, values = arrays.get(channel, (np.zeros(0), np.zeros(0)))
        values = values * factor if factor != 1.0 else values
        index, middle = breaks_at_gaps(times, gaps.get(channel, ()))
        if len(times) <= 2 * columns:
            # A NaN half way through each gap ends the line there.
            ax.plot(np.insert(times, index, middle) / 1000.0, np.insert(values, index, np.nan), color=TRACE_COLOR,
                    linewidth=line)
        else:
            x, low, high = bands(times, values, t0, t1, columns, middle)
            # Each column's span filled over the column's full width; the
            # edge line keeps a flat stretch (low == high) visible.
            ax.fill_between(x / 1000.0, low, high, facecolor=TRACE_COLOR, edgecolor=TRACE_COLOR, linewidth=line)
        if len(times) == 0:
            ax.text(0.5, 0.5, "no samples", transform=ax.transAxes, ha="center", va="center", color="gray")
        ax.set_ylabel("ch %d\n%s [%s]" % (channel, quantity, unit), fontsize="small")
        ax.tick_params(labelsize="x-small")
        ax.grid(True, color="#dddddd", linewidth=line)
        ax.set_axisbelow(True)
    if not shown:
        axes[0].text(0.5, 0.5, "no channels", transform=axes[0].transAxes, ha="center", va="center")
    axes[-1].set_xlim(t0 / 1000.0, t1 / 1000.0)
    axes[-1].set_xlabel("time [s]", fontsize="small")
    fig.suptitle("%s  %s  (%s)" % (rec.device_name, rec.device_address, rec.path), fontsize="small")
    try:
        fig.savefig(output, format=format, dpi=dpi)
    except OSError as e:
        if not isinstance(output, (str, bytes, os.PathLike)):
            raise
        # An open that failed names its file; a write does not.
        raise errors.output_error(e, os.fsdecode(os.fspath(output)),
                                  errors.CANNOT_CREATE if e.filename is not None else errors.WRITE_FAILED)
