"""A recording as a CSV for spreadsheets: one row per slot of the sample
grid (``qvs.interop``), one time column per sample rate and one column per
channel, headed by its name and unit ("time at 500 Hz [ms]", "ch 0 [uV]",
"Fp1 [uV]"), a cell left blank where the channel has no value (an absent
value, a gap, a slot before its first or after its last sample, the rows
past the end of a slower rate's slots).  Row r holds slot r of every rate:
at time T0 + r / rate, T0 the first block's time (a channel's phase within
one period is not kept, as in the wide DataFrame).  With a resample rate
every channel is on one time column: a row per interval of 1000 / rate ms
from the first to the last, at the interval's start, a channel's cell its
reduced value (blank where the interval holds no value of it).  Times are
written as "%.4f" ms, as the export module writes them, values in the
channels' units with up to 10 significant digits.  Lines end with "\\n";
there is no row after the last slot.

The file is written in constant memory: the layout of the grid (its slots,
without values) is read first, and then the samples window by window
(``iter_chunks``) for each rate, each sample put on the next slot of its
channel's runs, and the rows written as soon as every channel of the rate
has passed them.  Where the grid passes over samples of overlapping blocks,
or damaged places are passed over (``damaged="skip"``), a rate's values
come from the grid held whole instead (``qvs._native.grid``), as the wide
DataFrame has them.  A table longer than ``MAX_ROWS`` (the rows a
spreadsheet takes, the header included) is refused before anything is
written.  numpy is needed; pandas is not.
"""
from __future__ import annotations

import csv
import fractions
import io
import os
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from . import errors

__all__ = ["export_wide_csv", "MAX_ROWS"]

# The rows of a spreadsheet's sheet.
MAX_ROWS = 1048576

# Rows formatted and written at a time.
_PIECE = 16384

# The words that name the way to fewer rows: the library's (the command
# line gives its options' instead).
LIBRARY_ADVICE = ("resample_rate=", "start_ms=/stop_ms=")


def _too_long(rows: int, what: str, advice: Sequence[str]) -> ValueError:
    return errors.attach(ValueError(
        "the wide CSV would have %d rows (the header and %s), more than the %d a spreadsheet takes; resample it to "
        "fewer rows (%s) or export a part of the recording (%s)" % (rows, what, MAX_ROWS, advice[0], advice[1])),
        errors.LAYOUT)


class _Rows:
    """The rows of one rate: ``take(n)``, the next n rows as a float64
    array of n x channels (NaN: blank), past the end all blank."""

    def __init__(self, numpy: Any, width: int, blocks: Iterator[Any]) -> None:
        self.numpy, self.width, self.blocks = numpy, width, blocks
        self.pending: List[Any] = []
        self.held = 0

    def take(self, n: int) -> Tuple[Any, int]:
        """(the rows, how many of them came from the reading)."""
        numpy = self.numpy
        while self.held < n:
            block = next(self.blocks, None)
            if block is None:
                break
            if len(block):
                self.pending.append(block)
                self.held += len(block)
        out = numpy.full((n, self.width), numpy.nan)
        at = 0
        while at < n and self.pending:
            block = self.pending[0]
            k = min(n - at, len(block))
            out[at:at + k] = block[:k]
            at += k
            if k == len(block):
                self.pending.pop(0)
            else:
                self.pending[0] = block[k:]
        self.held -= at
        return out, at


def _held_whole(numpy: Any, values: List[Any], length: int) -> Iterator[Any]:
    """The rows of a rate from its channels' whole columns."""
    for start in range(0, length, _PIECE):
        stop = min(start + _PIECE, length)
        block = numpy.full((stop - start, len(values)), numpy.nan)
        for j, column in enumerate(values):
            part = column[start:stop]
            block[:len(part), j] = part
        yield block


class _Placing:
    """A channel's samples put on its slots: the k-th sample of the reading
    on the k-th slot of its runs (the grid's placement where no block
    overlaps the samples before)."""

    def __init__(self, numpy: Any, runs: List[Tuple[int, int]]) -> None:
        self.starts = numpy.array([a for a, _ in runs] or [0], dtype=numpy.int64)
        lengths = numpy.array([b - a for a, b in runs] or [0], dtype=numpy.int64)
        self.before = numpy.concatenate(([0], numpy.cumsum(lengths)[:-1]))  # samples before each run
        self.total = int(lengths.sum())
        self.done = 0  # samples placed so far

    def slots(self, numpy: Any, n: int) -> Any:
        """The slots of the next n samples."""
        index = numpy.arange(self.done, self.done + n, dtype=numpy.int64)
        if self.done + n > self.total:
            raise errors.attach(RuntimeError("the recording's data files changed while they were read"),
                                errors.CHANGED)
        run = numpy.searchsorted(self.before, index, side="right") - 1
        self.done += n
        return self.starts[run] + (index - self.before[run])

    def frontier(self, end: int) -> int:
        """The slot of the next sample to come (``end`` when none is)."""
        if self.done >= self.total:
            return end
        run = int(self.before.searchsorted(self.done, side="right")) - 1
        return int(self.starts[run] + (self.done - self.before[run]))


def _placed(numpy: Any, chunks: Iterator[Dict[int, Tuple[Any, ...]]], numbers: List[int],
            runs: List[List[Tuple[int, int]]], factors: List[float], length: int) -> Iterator[Any]:
    """The rows of a rate from its windows' samples, written as soon as every
    channel has passed them."""
    placing = [_Placing(numpy, r) for r in runs]
    pending: List[List[Tuple[Any, Any]]] = [[] for _ in numbers]
    row = 0
    for chunk in chunks:
        for j, c in enumerate(numbers):
            arrays = chunk.get(c)
            if arrays is not None and len(arrays[0]):
                pending[j].append((placing[j].slots(numpy, len(arrays[0])), arrays[1] * factors[j]))
        del chunk
        ready = min(p.frontier(length) for p in placing)
        while row < ready:
            stop = min(ready, row + _PIECE)
            block = numpy.full((stop - row, len(numbers)), numpy.nan)
            for j in range(len(numbers)):
                keep = []
                for slots, values in pending[j]:
                    inside = slots < stop
                    block[slots[inside] - row, j] = values[inside]
                    if not inside.all():
                        keep.append((slots[~inside], values[~inside]))
                pending[j] = keep
            yield block
            row = stop
    if any(p.done != p.total for p in placing):
        raise errors.attach(RuntimeError("the recording's data files changed while they were read"), errors.CHANGED)
    if row < length:
        yield numpy.full((length - row, len(numbers)), numpy.nan)


def _resampled(numpy: Any, chunks: Iterator[Dict[int, Tuple[Any, ...]]], numbers: List[int], factors: List[float],
               step: float, first: int) -> Iterator[Any]:
    """The rows of the resampled channels: row r is interval first + r."""
    row = 0
    for chunk in chunks:
        placed = []
        last = row - 1
        for j, c in enumerate(numbers):
            arrays = chunk.get(c)
            if arrays is None or not len(arrays[0]):
                continue
            k = numpy.rint(arrays[0] / step).astype(numpy.int64) - first
            if k[0] < row or (len(k) > 1 and (numpy.diff(k) <= 0).any()):
                raise errors.attach(ValueError("the resampled intervals of ch %d do not come in order" % c),
                                    errors.IRREGULAR_SAMPLES)
            placed.append((j, k, arrays[1] * factors[j]))
            last = max(last, int(k[-1]))
        del chunk
        if last < row:
            continue
        block = numpy.full((last + 1 - row, len(numbers)), numpy.nan)
        for j, k, values in placed:
            block[k - row, j] = values
        yield block
        row = last + 1


def _cells(numpy: Any, column: Any, text: str) -> List[str]:
    return [text % v if v == v else "" for v in column.tolist()]


def export_wide_csv(rec: Any, path: Any, channels: Optional[Iterable[int]] = None, *, names: Any = None,
                    resample_rate: int = 0, resample_method: Any = "mean", damaged: str = "raise",
                    start_ms: Optional[float] = None, stop_ms: Optional[float] = None,
                    progress: Optional[Callable[[int, int], Any]] = None, seconds: float = 60.0,
                    advice: Sequence[str] = LIBRARY_ADVICE) -> Dict[int, Tuple[int, int]]:
    """Writes the recording ``rec`` to ``path`` as the wide CSV (see the
    module): the channels with samples, or those of ``channels`` in this
    order (each needs samples: its rate places it), named by ``names``
    (``qvs.names``; default "ch N").  ``resample_rate``/``resample_method``,
    ``damaged`` and ``start_ms``/``stop_ms`` as for ``to_numpy``;
    ``progress(rows written, rows)`` after each piece of rows; ``seconds``:
    the reading's windows.  Returns {channel: (samples with a value, absent
    samples)} of the channels written (resampled: intervals with a value,
    0).  ``advice``: the words that name resampling and a part of the
    recording in the refusal of a table too long for a spreadsheet."""
    from . import arrays, damage, interop
    from . import names as naming
    from .model import _resampling

    numpy = arrays._numpy()
    rate, method = _resampling(resample_rate, resample_method)
    interop._naming(rec, names, None, channels)
    skip = damage.damaged_mode(damaged) == "skip"
    header: List[str] = []
    # Per time column: its first time and ms per row, its rows, the reading's.
    feeds: List[Tuple[float, float, int, _Rows]] = []
    if rate:
        # Every channel on the intervals' time column; the intervals from the
        # summary's first and last sample, as the limit needs them before
        # the reading (the reading itself ends the rows).
        summary = rec.summary(damaged=damaged)
        numbers = [arrays._channel(c) for c in dict.fromkeys(channels)] if channels is not None else \
            [c for c, s in summary.channels.items() if s.samples]
        named = naming.resolve(names, None, numbers, rec.channels)
        factors = {c: rec.unit(c)[2] for c in numbers}
        step = 1000.0 / rate
        ends = [(summary.channels[c].first_ms, summary.channels[c].last_ms) for c in numbers
                if c in summary.channels and summary.channels[c].samples]
        if not ends:
            raise errors.attach(ValueError("no samples in the channels to write"), errors.NO_SAMPLES)
        low = max(min(a for a, _ in ends), start_ms) if start_ms is not None else min(a for a, _ in ends)
        high = min(max(b for _, b in ends), stop_ms) if stop_ms is not None else max(b for _, b in ends)
        first = int(numpy.floor(low / step + 1e-9))
        rows = max(int(numpy.ceil(high / step - 1e-9)) - first, 1)
        if rows + 1 > MAX_ROWS:
            raise _too_long(rows + 1, "about %d intervals of %g ms" % (rows, step), advice)
        chunks: Iterable[Any] = [rec.to_numpy(numbers, start_ms, stop_ms, rate, method, damaged=damaged)] if skip \
            else rec.iter_chunks(seconds, numbers, rate, method, start_ms=start_ms, stop_ms=stop_ms)
        blocks = _resampled(numpy, iter(chunks), numbers, [factors[c] for c in numbers], step, first)
        feeds.append((first * step, step, rows, _Rows(numpy, len(numbers), blocks)))
        header.append("time [ms]")
        header += ["%s [%s]" % (named.name(c), rec.unit(c)[1]) for c in numbers]
        order = numbers
        absent = {c: 0 for c in numbers}
    else:
        t0_ms, chans = interop._grid(rec, channels, damaged, numpy, values=False, start_ms=start_ms,
                                     stop_ms=stop_ms)
        named = naming.resolve(names, None, [c.number for c in chans], rec.channels)
        factors = {c.number: rec.unit(c.number)[2] for c in chans}
        groups = interop._groups(chans)
        lengths = {r: max(c.slots for c in g) for r, g in groups.items()}
        rows = max(lengths.values())
        if rows + 1 > MAX_ROWS:
            raise _too_long(rows + 1, "%s" % ", ".join(
                "%d slots at %s per second" % (lengths[r], interop._rate_text(r)) for r in groups), advice)
        order = []
        for r, group in groups.items():
            group_numbers = [c.number for c in group]
            order += group_numbers
            length = lengths[r]
            if skip or any(c.overlaps for c in group):
                _, held = interop._grid(rec, group_numbers, damaged, numpy, start_ms=start_ms, stop_ms=stop_ms)
                blocks = _held_whole(numpy, [c.values[:c.slots] * factors[c.number] for c in held], length)
            else:
                chunks = rec.iter_chunks(seconds, group_numbers, start_ms=start_ms, stop_ms=stop_ms)
                blocks = _placed(numpy, chunks, group_numbers, [c.runs for c in group],
                                 [factors[c.number] for c in group], length)
            feeds.append((t0_ms, float(1000 / fractions.Fraction(r)), length, _Rows(numpy, len(group), blocks)))
            header.append("time at %s Hz [ms]" % interop._rate_text(r))
            header += ["%s [%s]" % (named.name(c), rec.unit(c)[1]) for c in group_numbers]
        absent = {c.number: c.absent for c in chans}
    rec._check_output(path)
    out_path = os.fsdecode(os.fspath(path))
    line = io.StringIO()
    csv.writer(line, lineterminator="\n").writerow(header)
    try:
        out = open(out_path, "w", encoding="utf-8", newline="")
    except OSError as e:
        raise errors.output_error(e, out_path, errors.CANNOT_CREATE)
    found = {c: 0 for c in order}
    written = 0
    with out:
        try:
            out.write(line.getvalue())
            while True:
                columns: List[List[str]] = []
                at = real = 0
                for time0, per_row, length, feed in feeds:
                    block, got = feed.take(_PIECE)
                    real = max(real, got)
                    index = numpy.arange(written, written + _PIECE, dtype=numpy.float64)
                    times = numpy.where(index < length, time0 + index * per_row, numpy.nan)
                    columns.append(_cells(numpy, times, "%.4f"))
                    for j in range(block.shape[1]):
                        found[order[at + j]] += int(numpy.count_nonzero(~numpy.isnan(block[:, j])))
                        columns.append(_cells(numpy, block[:, j], "%.10g"))
                    at += block.shape[1]
                if real == 0:
                    break
                rows_text = zip(*(column[:real] for column in columns))
                out.write("".join(",".join(cells) + "\n" for cells in rows_text))
                written += real
                if progress is not None:
                    progress(written, max(rows, written))
        except OSError as e:
            raise errors.output_error(e, out_path, errors.WRITE_FAILED)
    return {c: (found[c], absent[c]) for c in order}
