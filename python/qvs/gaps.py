"""Where a recording's channels have gaps: times in which a channel's
samples stop and resume later than the channel's rate says.

A gap is decided as the sample grid (``qvs._native.grid``) decides it,
which places each channel's samples on the slots of its own rate: a block's
first sample of a channel that comes more than half a period after the slot
that is due leaves the slots between empty.  A gap is such a run of empty
slots between two runs of samples; it starts when the first missing sample
was due and lasts until the slot of the sample that resumes the channel.
Absent values are samples (without a value) and make no gap.

    import qvs, qvs.gaps
    for gap in qvs.gaps.gaps(qvs.open("rec/recording.qvrm")):
        print(gap.start_ms, gap.length_ms, gap.channels)
"""
from __future__ import annotations

from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Tuple

from . import _native, damage

__all__ = ["Gap", "gaps", "analysis", "channel_gaps", "gaps_of"]


class Gap(NamedTuple):
    """A gap: from ``start_ms`` (when the first missing sample was due) for
    ``length_ms``, in the channels ``channels``."""

    start_ms: float
    length_ms: float
    channels: Tuple[int, ...]


def analysis(rec: Any, channels: Optional[Iterable[int]] = None, damaged: str = "raise",
             report: bool = True) -> Dict[str, Any]:
    """The sample grid's analysis of ``rec`` (a ``qvs.Recording``): each
    channel's rate, phase and runs of slots, without the values.  A
    recording that the grid cannot hold raises ValueError (kind
    "irregular-samples") saying why.  With ``damaged="skip"`` damaged
    places are passed over, and reported as ``DamagedDataWarning`` unless
    ``report`` is false."""
    from .arrays import _channel

    selected = None if channels is None else list(dict.fromkeys(_channel(c) for c in channels))
    found: Optional[list] = [] if damage.damaged_mode(damaged) == "skip" else None
    grid: Dict[str, Any] = _native.grid(rec._snapshot, selected, found, False)
    if found and report:
        damage.report(found)
    return grid


def channel_gaps(grid: Dict[str, Any]) -> Dict[int, List[Tuple[float, float]]]:
    """{channel: [(start_ms, end_ms)]} of a grid analysis's channels: each
    gap from the slot of the first missing sample to the slot of the sample
    that resumes the channel, in order (channels without gaps included,
    with an empty list)."""
    out: Dict[int, List[Tuple[float, float]]] = {}
    for channel, record in sorted(grid["channels"].items()):
        runs = record["runs"]
        spans: List[Tuple[float, float]] = []
        if runs:
            period_ms = _period_ms(record)
            origin = grid["t0_ms"] + record["phase_ms"]
            spans = [(origin + a[1] * period_ms, origin + b[0] * period_ms) for a, b in zip(runs, runs[1:])]
        out[channel] = spans
    return out


def _period_ms(record: Dict[str, Any]) -> float:
    num, den = record["rate"]
    return 1000.0 * den / num


def _joining(groups: List[Tuple[float, float, float, List[int]]], start: float, end: float, period: float,
             channel: int) -> Optional[int]:
    """The group (by start, the last ones latest) that a channel's gap from
    ``start`` to ``end`` is one with: of another channel, starting and
    ending within a period of it."""
    for k in range(len(groups) - 1, -1, -1):
        g_start, g_end, g_period, chans = groups[k]
        near = max(g_period, period)
        if start - g_start >= near:
            return None
        if abs(end - g_end) < near and channel not in chans:
            return k
    return None


def gaps_of(grid: Dict[str, Any]) -> List[Gap]:
    """The gaps of a grid analysis in time order.  The gaps of several
    channels that coincide to within a sample period (the same time without
    samples, as interleaved channels see it) are one, with the first
    channel's start and length."""
    found = sorted((start, end, channel, _period_ms(grid["channels"][channel]))
                   for channel, spans in channel_gaps(grid).items() for start, end in spans)
    groups: List[Tuple[float, float, float, List[int]]] = []  # start, end, widest period, channels
    for start, end, channel, period in found:
        k = _joining(groups, start, end, period, channel)
        if k is None:
            groups.append((start, end, period, [channel]))
        else:
            g_start, g_end, g_period, chans = groups[k]
            groups[k] = (g_start, g_end, max(g_period, period), chans + [channel])
    return [Gap(start, end - start, tuple(sorted(chans))) for start, end, _, chans in groups]


def gaps(rec: Any, channels: Optional[Iterable[int]] = None, damaged: str = "raise") -> List[Gap]:
    """Every gap of ``rec``'s channels (``channels``, or all with samples)
    in time order; ``damaged`` as for ``Recording.to_numpy``."""
    return gaps_of(analysis(rec, channels, damaged))
