"""Stacked traces of a recording's channels, drawn as a min/max envelope per
pixel column, so that the cost of drawing depends on the picture's width and
not on the recording's length.  The samples are read window by window
(the chunk reader) and folded into that envelope as they come, so that the
memory a plot takes follows the picture too.  Needs numpy and matplotlib
(the Agg canvas, which also writes SVG and PDF through matplotlib's own
backends for them; no display and no pyplot state)."""
import math
import os
import threading

import numpy as np

from . import errors

TRACE_COLOR = "#1f5fbf"

# Margins around the stacked axes, in pixels: room for the labels whatever
# the picture's size.
LEFT, RIGHT, BOTTOM, TOP = 80, 15, 45, 30

# A trace of at most this many samples per pixel column is drawn as its
# samples joined by a line; a longer one as its envelope.
SAMPLES_PER_COLUMN = 2

# The samples (of all channels read) in one window of the reading: the
# window's seconds follow the channels' rates.
WINDOW_SAMPLES = 1 << 19
WINDOW_SECONDS = (0.1, 60.0, 10.0)  # shortest, longest, and where the rates are not known

# Parts of a recording read side by side, at most.
READERS = 4

# Groups of a trace gathered before they are folded into one.
FOLD_AT = 64


def _margins(width):
    """The axes' left and right edges as fractions of the picture's width,
    and the pixel columns between them."""
    left, right = min(LEFT / width, 0.4), max(1 - RIGHT / width, 0.6)
    return left, right, max(int(width * (right - left)), 1)


def _group(times, values, t0, scale, columns, breaks):
    """The samples grouped by pixel column, and within a column by the
    stretch between ``breaks`` (sorted times) that they lie in: (key, low,
    high) of each run of samples in one group, the key stretch * columns +
    column, low and high its minimum and maximum (NaN: absent values only);
    ``_fold`` merges the runs of a key."""
    from . import _native

    f64 = np.float64
    key, low, high = _native.column_groups(np.ascontiguousarray(times, dtype=f64),
                                           np.ascontiguousarray(values, dtype=f64), float(t0), float(scale),
                                           int(columns), np.ascontiguousarray(breaks, dtype=f64))
    return np.frombuffer(key, dtype=np.int64), np.frombuffer(low, dtype=f64), np.frombuffer(high, dtype=f64)


def _fold(groups):
    """Groups [(key, low, high)] as one, in increasing key: a key's lowest
    minimum and highest maximum (absent values only: NaN)."""
    if len(groups) == 1:
        key, low, high = groups[0]
    else:
        key = np.concatenate([g[0] for g in groups])
        low = np.concatenate([g[1] for g in groups])
        high = np.concatenate([g[2] for g in groups])
    if len(key) < 2 or np.all(key[1:] > key[:-1]):
        return key, low, high
    order = np.argsort(key, kind="stable")
    key, low, high = key[order], low[order], high[order]
    starts = np.concatenate(([0], np.flatnonzero(key[1:] != key[:-1]) + 1))
    with np.errstate(invalid="ignore"):
        return key[starts], np.fmin.reduceat(low, starts), np.fmax.reduceat(high, starts)


def _empty():
    empty = np.zeros(0)
    return empty, empty, empty


def envelope(times, values, t0, t1, columns):
    """The minimum and maximum of ``values`` in each of ``columns`` equal
    spans of time from ``t0`` to ``t1``: (x, low, high), x the spans'
    centres, for the spans that hold a sample.  Absent values (NaN) are left
    out; a span holding only absent values gives NaN, which draws nothing."""
    if len(times) == 0 or not t1 > t0:
        return _empty()
    scale = columns / (t1 - t0)
    key, low, high = _fold([_group(times, values, t0, scale, columns, np.zeros(0))])
    return t0 + (key % columns + 0.5) / scale, low, high


def bands(times, values, t0, t1, columns, breaks=()):
    """The outline of the envelope that ``fill_between`` fills: (x, low,
    high), each column's minimum and maximum from the column's left edge to
    the next column with samples, broken (NaN) at each time of ``breaks``
    (the gaps) and over a column of absent values only, so that neither a
    gap nor a span without values is drawn as data."""
    if len(times) == 0 or not t1 > t0:
        return _empty()
    scale = columns / (t1 - t0)
    return _outline(_fold([_group(times, values, t0, scale, columns, np.asarray(breaks, dtype=np.float64))]), t0,
                    scale, columns)


def _outline(groups, t0, scale, columns):
    """``bands`` of the groups of a trace (``_group``)."""
    key, low, high = groups
    if not len(key):
        return _empty()
    column, stretch = key % columns, key // columns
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


class Trace:
    """One channel's part of a plot, gathered window by window: how many
    samples it has in the time shown, the first and the last one's time,
    whether one has a value, its samples (in the channel's unit) while there
    are at most ``limit`` of them, and the groups of its envelope in
    ``frame`` (t0, scale, columns, breaks: where the picture's columns lie
    and the times between which the envelope breaks).  ``gaps``: the
    channel's gaps [(start_ms, end_ms)]."""

    def __init__(self, limit, frame, gaps=()):
        self.count = 0
        self.first = self.last = None
        self.valued = False
        self.limit = limit
        self.frame = frame
        self.gaps = list(gaps)
        self._samples = []
        self._groups = []

    def add(self, times, values):
        """Takes the next samples, in reading order."""
        if not len(times):
            return
        if self.first is None:
            self.first = float(times[0])
        self.last = float(times[-1])
        self.count += len(times)
        self.valued = self.valued or has_values(values)
        if self.count <= self.limit:
            self._samples.append((np.array(times, dtype=np.float64), np.array(values, dtype=np.float64)))
        else:
            self._samples = None
        t0, scale, columns, breaks = self.frame
        self._groups.append(_group(times, values, t0, scale, columns, breaks))
        if len(self._groups) >= FOLD_AT:
            self._groups = [_fold(self._groups)]

    @property
    def samples(self):
        """(times, values) of every sample while there are at most
        ``limit``, else None."""
        if self._samples is None:
            return None
        if not self._samples:
            return np.zeros(0), np.zeros(0)
        return tuple(np.concatenate(a) for a in zip(*self._samples))

    @classmethod
    def joined(cls, parts):
        """The trace of the parts of a reading (traces of the same frame, of
        times one after the other), in order."""
        if len(parts) == 1:
            return parts[0]
        whole = cls(parts[0].limit, parts[0].frame, parts[0].gaps)
        held = [p for p in parts if p.count]
        if held:
            whole.first, whole.last = held[0].first, held[-1].last
        whole.count = sum(p.count for p in held)
        whole.valued = any(p.valued for p in held)
        whole._samples = None if whole.count > whole.limit else [s for p in held for s in p._samples]
        whole._groups = [_fold(p._groups) for p in held]
        return whole

    def bands(self):
        """``bands`` of the trace's samples in its frame."""
        if not self._groups:
            return _empty()
        t0, scale, columns, _ = self.frame
        return _outline(_fold(self._groups), t0, scale, columns)


def _middles(gaps):
    return np.array([(start + end) / 2.0 for start, end in gaps], dtype=np.float64)


def _span(lows, highs, start_s, stop_s):
    """The time shown [t0, t1] in ms: the window's bounds where given, else
    the first and last sample's times (``lows``, ``highs``)."""
    t0 = start_s * 1000.0 if start_s is not None else min(lows, default=0.0)
    t1 = stop_s * 1000.0 if stop_s is not None else max(highs, default=t0 + 1000.0)
    if not t1 > t0:
        t1 = t0 + 1.0
    return t0, t1


def _traces(rec, samples, channels, gaps, span, columns, limit):
    """{channel: Trace} of to_numpy's arrays ``samples`` (or of iter_chunks'
    windows) of ``channels``, the channels' ``gaps`` breaking them."""
    t0, t1 = span
    scale = columns / (t1 - t0)
    traces = {}
    factors = {}
    for c in channels:
        traces[c] = Trace(limit, (t0, scale, columns, _middles(gaps.get(c, ()))), gaps.get(c, ()))
    for window in samples:
        for c, arrays in window.items():
            if c not in traces:
                traces[c] = Trace(limit, (t0, scale, columns, _middles(gaps.get(c, ()))), gaps.get(c, ()))
            if c not in factors:
                factors[c] = rec.unit(c)[2]
            values = arrays[1] * factors[c] if factors[c] != 1.0 else arrays[1]
            traces[c].add(arrays[0], values)
        del window
    return traces


def _until(reader, wrap, end):
    """The windows of a chunk reader that start before ``end`` (None: every
    one), as numpy arrays; the reading stops at the first window after."""
    # No reference to a window is kept here while the next is read, so that
    # the caller's dropping of a window frees it.
    while True:
        item = next(reader, None)
        if item is None or (end is not None and item[0] >= end):
            return
        chunk = wrap(item[1])
        del item
        yield chunk
        del chunk


def _readers():
    """How many parts of a recording are read side by side: the processors
    this process may run on, up to four."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(READERS, cores))


def _parts(lows, highs, start_ms, stop_ms, window_ms, count):
    """[(first, end)]: the time from ``start_ms`` to ``stop_ms`` (None: from
    the start, to the end) in ``count`` parts of whole windows of
    ``window_ms`` over the samples' times (the channels' first ``lows`` and
    last ``highs``); ``first`` the reading's start (from the start: None),
    ``end`` the start of the first window after the part (None: the end)."""
    if not lows or count < 2:
        return [(start_ms, None)]
    low, high = min(lows), max(highs)
    if start_ms is not None:
        low = max(low, start_ms)
    if stop_ms is not None:
        high = min(high, stop_ms)
    first = math.floor(low / window_ms)
    windows = math.floor(high / window_ms) - first + 1
    if not high > low or windows < 2 * count:
        return [(start_ms, None)]
    each = -(-windows // count)
    starts = [(first + k * each) * window_ms for k in range(1, count) if k * each < windows]
    return list(zip([start_ms] + starts, starts + [None]))


def _drawing():
    """matplotlib's Figure and the Agg canvas (imported on first use)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    return Figure, FigureCanvasAgg


def _import_drawing():
    try:
        _drawing()
    except Exception:  # the drawing's own import says what failed
        pass


def _started(call, *args):
    """Runs ``call(*args)`` in a thread of its own; returns the function
    that waits for it and gives its result or raises its failure."""
    outcome = []

    def run():
        try:
            outcome.append((call(*args), None))
        except BaseException as e:  # handed over to the caller
            outcome.append((None, e))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join()
        value, failure = outcome[0]
        if failure is not None:
            raise failure
        return value

    return result


def _analysis(rec, channels, damaged):
    """The sample grid's analysis of the channels (damaged places passed
    over unreported with ``damaged="skip"``), or None where the grid cannot
    place the samples (a channel without one rate)."""
    from . import _native, damage

    found = [] if damage.damaged_mode(damaged) == "skip" else None
    try:
        return _native.grid(rec._snapshot, None if channels is None else list(channels), found, False)
    except ValueError as e:
        if getattr(e, "kind", None) != errors.IRREGULAR_SAMPLES:
            raise
        return None


def load(rec, channels=None, start_s=None, stop_s=None, damaged="raise", width=1200):
    """{channel: Trace}: what ``plot_recording`` draws of the channels (None:
    the meta file's and every one with samples) from ``start_s`` to
    ``stop_s`` in a picture ``width`` pixels wide.  With ``damaged="raise"``
    damage inside a block is refused before anything is read, and a
    reading fails at other damage; the samples are read window by window
    (``iter_chunks``), so that memory follows the picture.  With
    ``damaged="skip"`` the damaged places are passed over (reported as
    DamagedDataWarning, as ``to_numpy`` reports them): a recording that
    has some is read window by window by one reader that scans each data
    file before it reads its good blocks; one without is read in parts
    side by side as with ``damaged="raise"``.  The gaps at which the traces
    break come from the sample grid's analysis, a reading of its own."""
    from . import _native, arrays, damage

    selected = None if channels is None else list(dict.fromkeys(arrays._channel(c) for c in channels))
    columns = _margins(width)[2]
    limit = SAMPLES_PER_COLUMN * columns
    # The drawing's imports are made while the samples are read.
    threading.Thread(target=_import_drawing).start()
    if damage.damaged_mode(damaged) == "skip":
        return _load(rec, selected, start_s, stop_s, damaged, columns, limit,
                     any(record["damages"] for record in _native.scan(rec._snapshot)))
    # The scan that refuses damage inside a block runs beside the readings;
    # its refusal comes first, as if it had been made before them.
    scan = _started(damage.refuse_inside_block, rec._snapshot)
    try:
        traces = _load(rec, selected, start_s, stop_s, damaged, columns, limit, False)
    except BaseException:
        scan()
        raise
    scan()
    return traces


def _load(rec, selected, start_s, stop_s, damaged, columns, limit, skipping):
    """``load`` after the damage scan: ``skipping``, a recording with
    damaged places read with them passed over."""
    from . import arrays, damage, gaps as gaps_module

    start_ms = None if start_s is None else start_s * 1000.0
    stop_ms = None if stop_s is None else stop_s * 1000.0
    # The damaged places the first reading passes over, reported once it is
    # done (a second reading passes over the same ones).
    found = [] if skipping else None
    grid = _analysis(rec, selected, damaged)
    gaps = {} if grid is None else gaps_module.channel_gaps(grid)
    known = {} if grid is None else grid["channels"]
    rate = sum(r["rate"][0] / r["rate"][1] for r in known.values() if r["rate"][0])
    shortest, longest, unknown = WINDOW_SECONDS
    seconds = min(max(WINDOW_SAMPLES / rate, shortest), longest) if rate else unknown
    listed = sorted(set(rec.channels)) if selected is None else selected

    lows = [r["first_ms"] for r in known.values() if r["samples"] or r["absent"]]
    highs = [r["last_ms"] for r in known.values() if r["samples"] or r["absent"]]
    # A reading that passes over damaged places scans every data file it
    # comes to: it is one reading from the start.
    parts = _parts(lows, highs, start_ms, stop_ms, seconds * 1000.0, 1 if skipping else _readers())

    def read(gaps, span, found=None):
        def part(bounds):
            first, end = bounds
            reader, wrap = arrays.chunk_reader(rec._snapshot, seconds, selected, 0, arrays.DEFAULT_RESAMPLE_METHOD,
                                               "float64", "float64", first, stop_ms, checked=True,
                                               found=[] if skipping and found is None else found)
            return _traces(rec, _until(reader, wrap, end), listed, gaps, span, columns, limit)

        if len(parts) == 1:
            done = [part(parts[0])]
        else:
            # The parts are read side by side (the readers run without the
            # interpreter lock); a failure is the earliest part's, which a
            # reading of the whole would have met first.
            results = [_started(part, bounds) for bounds in parts]
            done, failures = [], []
            for result in results:
                try:
                    done.append(result())
                except BaseException as e:
                    failures.append(e)
            if failures:
                raise failures[0]
        traces = {}
        for r in done:
            traces.update((c, Trace.joined([q[c] for q in done if c in q])) for c in r if c not in traces)
        return traces if selected is not None else {c: traces[c] for c in sorted(traces)}

    # The span shown as the grid tells it; read again where the samples
    # tell another and a trace is drawn as its envelope, which depends on it.
    span = _span(lows, highs, start_s, stop_s)
    traces = read(gaps, span, found)
    if found:
        damage.report(found)
    again = False
    if grid is None and (start_ms is not None or stop_ms is not None or selected is not None):
        # The grid cannot place every channel asked for: the ones with
        # samples in the window may have gaps it can tell.
        drawn = [c for c, t in traces.items() if t.count]
        grid = _analysis(rec, drawn, damaged) if drawn else None
        if grid is not None:
            gaps = gaps_module.channel_gaps(grid)
            again = any(gaps.values())
    seen = [t for t in traces.values() if t.count]
    actual = _span([t.first for t in seen], [t.last for t in seen], start_s, stop_s)
    if again or (actual != span and any(t.count > limit for t in seen)):
        traces = read(gaps, actual)
    return traces


def load_gaps(rec, channels=None, damaged="skip"):
    """{channel: [(start_ms, end_ms)]}: the channels' gaps, at which
    ``plot_recording`` breaks their traces (``qvs.gaps``; a reading of its
    own, damaged places passed over unreported with ``damaged="skip"``).
    Empty where the sample grid cannot place the samples (a channel without
    one rate): the traces then break at absent values only."""
    from . import gaps

    grid = _analysis(rec, channels, damaged)
    return {} if grid is None else gaps.channel_gaps(grid)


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
    limit the time shown; ``arrays`` is what ``load`` gives for this size
    when it is read already, or to_numpy's arrays of the samples (with
    ``gaps``, else ``load_gaps``'s)."""
    width, height = size
    if isinstance(output, (str, bytes, os.PathLike)):
        rec._check_output(output)
    left, right, columns = _margins(width)
    if arrays is None:
        arrays = load(rec, channels, start_s, stop_s, width=width)
    elif not all(isinstance(t, Trace) for t in arrays.values()):
        shown = list(arrays) if channels is None else list(dict.fromkeys(channels))
        if gaps is None:
            gaps = load_gaps(rec, [c for c in shown if c in arrays and len(arrays[c][0])])
        times = [a[0] for a in arrays.values() if len(a[0])]
        span = _span([float(t[0]) for t in times], [float(t[-1]) for t in times], start_s, stop_s)
        arrays = _traces(rec, [dict(arrays)], list(arrays), gaps, span, columns, SAMPLES_PER_COLUMN * columns)
    traces = arrays
    shown = list(traces) if channels is None else list(dict.fromkeys(channels))
    seen = [t for t in traces.values() if t.count]
    t0, t1 = _span([t.first for t in seen], [t.last for t in seen], start_s, stop_s)

    Figure, FigureCanvasAgg = _drawing()
    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    FigureCanvasAgg(fig)
    fig.subplots_adjust(left=left, right=right, bottom=min(BOTTOM / height, 0.4), top=max(1 - TOP / height, 0.6),
                        hspace=0.12)
    count = max(len(shown), 1)
    axes = fig.subplots(count, 1, sharex=True, squeeze=False)[:, 0]
    line = 72.0 / dpi  # one pixel, in points
    for ax, channel in zip(axes, shown):
        quantity, unit, _ = rec.unit(channel)
        trace = traces.get(channel)
        samples = (np.zeros(0), np.zeros(0)) if trace is None else trace.samples
        if samples is not None:
            times, values = samples
            # A NaN half way through each gap ends the line there.
            index, middle = breaks_at_gaps(times, trace.gaps if trace is not None else ())
            ax.plot(np.insert(times, index, middle) / 1000.0, np.insert(values, index, np.nan), color=TRACE_COLOR,
                    linewidth=line)
        else:
            x, low, high = trace.bands()
            # Each column's span filled over the column's full width; the
            # edge line keeps a flat stretch (low == high) visible.
            ax.fill_between(x / 1000.0, low, high, facecolor=TRACE_COLOR, edgecolor=TRACE_COLOR, linewidth=line)
        if trace is None or trace.count == 0:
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
