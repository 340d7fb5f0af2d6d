"""A stored recording in MNE-Python and pandas.

Both tools hold a signal at one sample rate, so the samples come from the
native sample grid (``qvs._native.grid``): each channel's samples on the
slots of its own rate, from the block headers, slot k at the recording's
first block time + k / rate (a channel's phase within one period, such as
the 0.5 ms by which interleaved channels follow each other, is not kept:
both tools give all channels of a rate one time axis).  Block time stamps
less than a period off the slot that is due take it; where a block overlaps
the samples before it by a period or more, its samples for slots taken
already are passed over and warned about once
(``qvs.errors.OverlappingSamplesWarning``).

In ``to_mne`` the slots without a value (gaps, absent samples, a channel's
slots before its first and after its last sample) hold values that make no
step, as in the EDF+ export: the line from the value before to the value
after, or the value before held where no value comes after (the first one
where none came before); they are annotated as bad ("BAD_ACQ_SKIP" over the
gaps, "BAD_absent" with the channel's name over the rest), so that filters
see no step there and rejection leaves them out.  The DataFrames keep NaN
there.

MNE and pandas are imported only when these functions are called.  The
functions take a ``qvs.Recording`` (typed as Any here, as in ``qvs.npz``:
the model calls them, and this module imports nothing of it).
"""
from __future__ import annotations

import datetime
import fractions
import importlib
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from . import _native, damage, errors
from .arrays import STORED_READ_LESS

__all__ = ["to_mne", "to_dataframe", "SI_SCALE", "GAP", "ABSENT", "OVERLAP"]

# The quantities of channel values, as the format core has them.
_QUANTITIES = {q["unit"]: q for q in _native.quantities()}

# A unit's value in SI units (volts, amperes, ohms), as MNE holds them.
SI_SCALE = {unit: q["si_scale"] for unit, q in _QUANTITIES.items()}

# The annotations of to_mne: a time in which no channel has a sample (MNE's
# own name for an acquisition skip, which its filters pass over), and a
# channel's span without values.
GAP = "BAD_ACQ_SKIP"
ABSENT = "BAD_absent"
# Where a channel's samples were passed over for overlapping the ones before.
OVERLAP = "overlap"


def _import(name: str, package: str, what: str) -> Any:
    try:
        return __import__(name)
    except ImportError:
        raise ImportError("%s needs %s: install the Debian package %s (apt-get install %s)"
                          % (what, name, package, package)) from None


# The oldest MNE that to_mne works with: its annotations name their channels
# (Annotations' ch_names, new in MNE 0.23).
MNE_OLDEST = "0.23"


def _import_mne(what: str) -> Any:
    """MNE, or an ImportError that names the MNE found and the one needed
    where it is older than MNE_OLDEST (Debian bullseye's is 0.19.1)."""
    mne = _import("mne", "python3-mne", what)
    version = str(getattr(mne, "__version__", ""))
    found = re.match(r"(\d+)\.(\d+)", version)
    if found and tuple(map(int, found.groups())) < tuple(map(int, MNE_OLDEST.split("."))):
        raise ImportError("%s needs MNE %s or later, and this interpreter has MNE %s: install a newer one"
                          % (what, MNE_OLDEST, version))
    return mne


def label(channel: int) -> str:
    """A channel's signal name in EDF, MNE and pandas."""
    return "ch %d" % channel


class _Channel:
    """One channel of a grid: its rate, slots and the spans of its slots."""

    def __init__(self, number: int, record: Dict[str, Any], numpy: Any) -> None:
        self.number = number
        num, den = record["rate"]
        self.rate = fractions.Fraction(num, den)
        self.samples, self.absent = record["samples"], record["absent"]
        self.runs: List[Tuple[int, int]] = record["runs"]
        self.absents: List[Tuple[int, int]] = record["absents"]
        self.overlaps: List[Tuple[int, int]] = record["overlaps"]
        self.values = None if record["values"] is None else numpy.frombuffer(record["values"], dtype=numpy.float64)

    @property
    def slots(self) -> int:
        return self.runs[-1][1] if self.runs else 0


def _grid(rec: Any, channels: Optional[Iterable[int]], damaged: str, numpy: Any, values: bool = True,
          start_ms: Optional[float] = None, stop_ms: Optional[float] = None) -> Tuple[Optional[float], List[_Channel]]:
    from .arrays import _bound, _channel

    selected = None if channels is None else list(dict.fromkeys(_channel(c) for c in channels))
    found: Optional[list] = [] if damage.damaged_mode(damaged) == "skip" else None
    if found is None:
        damage.refuse_inside_block(rec._snapshot)
    grid = _native.grid(rec._snapshot, selected, found, values, start_ms=_bound(start_ms, "start_ms"),
                        stop_ms=_bound(stop_ms, "stop_ms"))
    if found:
        damage.report(found)
    order = sorted(grid["channels"]) if selected is None else selected
    result = []
    for c in order:
        record = grid["channels"][c]
        if record["samples"] == 0:
            if selected is None:
                continue
            raise errors.attach(ValueError("%s has no samples, so no sample rate" % label(c)), errors.NO_SAMPLES)
        result.append(_Channel(c, record, numpy))
    if not result:
        windowed = start_ms is not None or stop_ms is not None
        raise errors.attach(ValueError("the recording has no samples%s" % (" in the window" if windowed else "")),
                            errors.NO_SAMPLES)
    damage.warn_overlaps({c: grid["channels"][c]["overlapped"] for c in order}, label)
    return grid["t0_ms"], result


def _fill(row: Any, numpy: Any) -> None:
    """The NaNs of ``row`` (not all of it) on the line between the values
    around them, the nearest value held at the ends."""
    missing = numpy.isnan(row)
    if missing.any():
        slots = numpy.arange(len(row))
        row[missing] = numpy.interp(slots[missing], slots[~missing], row[~missing])


def _rate_text(rate: fractions.Fraction) -> str:
    return str(rate.numerator) if rate.denominator == 1 else "%.6g" % float(rate)


def _groups(channels: Sequence[_Channel]) -> Dict[fractions.Fraction, List[_Channel]]:
    groups: Dict[fractions.Fraction, List[_Channel]] = {}
    for c in channels:
        groups.setdefault(c.rate, []).append(c)
    return groups


def _spans(ranges: Iterable[Tuple[float, float]]) -> List[Tuple[float, float]]:
    """Sorted, merged (start, end) spans."""
    merged: List[Tuple[float, float]] = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _without(spans: List[Tuple[float, float]], holes: List[Tuple[float, float]]) -> List[Tuple[float, float]]:
    """The parts of ``spans`` outside ``holes`` (both sorted and merged)."""
    out: List[Tuple[float, float]] = []
    for start, end in spans:
        for h0, h1 in holes:
            if h1 <= start or h0 >= end:
                continue
            if h0 > start:
                out.append((start, h0))
            start = max(start, h1)
        if start < end:
            out.append((start, end))
    return out


def _times(channels: Sequence[_Channel], rate_of: Any) -> Tuple[List[Tuple[float, float]], Dict[int, list]]:
    """In seconds from the first slot: the gaps (no channel has a sample,
    between the first and the last sample of all) and, per channel, its
    other spans without a value (absent samples, slots without a sample up
    to the end of the data)."""
    covered = _spans((a / rate_of(c), b / rate_of(c)) for c in channels for a, b in c.runs)
    end = covered[-1][1]
    gaps = [(covered[i][1], covered[i + 1][0]) for i in range(len(covered) - 1)]
    missing = {}
    for c in channels:
        rate = rate_of(c)
        runs = [(a / rate, b / rate) for a, b in c.runs]
        holes = _without([(0.0, end)], runs) + [(a / rate, b / rate) for a, b in c.absents]
        missing[c.number] = _without(_spans(holes), gaps)
    return gaps, missing


def _meas_date(start: Optional[datetime.datetime], t0_ms: Optional[float]) -> Optional[datetime.datetime]:
    if start is None or t0_ms is None:
        return None
    first = start + datetime.timedelta(milliseconds=t0_ms)
    if first.tzinfo is None:  # a naive time as MNE takes an EDF file's start: as UTC
        return first.replace(tzinfo=datetime.timezone.utc)
    return first.astimezone(datetime.timezone.utc)


def _naming(rec: Any, names: Any, types: Any, channels: Optional[Iterable[int]]) -> Optional[Any]:
    """The names and types checked before the recording is read, where the
    output's channels are known then (``channels`` given); else None."""
    from . import names as naming

    if (names is None and types is None) or channels is None:
        return None
    from .arrays import _channel

    return naming.resolve(names, types, list(dict.fromkeys(_channel(c) for c in channels)), rec.channels)


def to_mne(rec: Any, channels: Optional[Iterable[int]] = None, sfreq: Optional[float] = None, *,
           damaged: str = "raise", names: Any = None, types: Any = None, start_ms: Optional[float] = None,
           stop_ms: Optional[float] = None) -> Any:
    """The recording as an ``mne.io.RawArray``; see ``Recording.to_mne``."""
    from . import names as naming

    mne = _import_mne("Recording.to_mne")
    numpy = _import("numpy", "python3-numpy", "Recording.to_mne")
    _naming(rec, names, types, channels)
    t0_ms, chans = _grid(rec, channels, damaged, numpy, start_ms=start_ms, stop_ms=stop_ms)
    named = naming.resolve(names, types, [c.number for c in chans], rec.channels)
    name = named.name
    groups = _groups(chans)
    if sfreq is None and len(groups) > 1:
        raise errors.attach(ValueError(
            "MNE holds one sample rate, and these channels have %d: %s; pass sfreq= to resample them to one rate, "
            "or choose channels of one rate" % (len(groups), "; ".join(
                "%s at %s Hz" % (", ".join(label(c.number) for c in g), _rate_text(r)) for r, g in groups.items()))),
            errors.LAYOUT)
    if sfreq is not None and not (isinstance(sfreq, (int, float)) and sfreq > 0 and sfreq == sfreq):
        raise ValueError("sfreq must be a positive number of samples per second, not %r" % (sfreq,))
    FIFF = importlib.import_module("mne.io.constants").FIFF  # by name: no type checker reads MNE

    # Each unit's MNE channel type and FIFF unit (FIFF_UNIT_V, _A, _OHM by the SI unit's name).
    kinds = {unit: (q["mne_type"], getattr(FIFF, "FIFF_UNIT_" + q["si_unit"].upper()))
             for unit, q in _QUANTITIES.items()}
    raws = []
    for rate, group in groups.items():
        length = max(c.slots for c in group)
        data = numpy.zeros((len(group), length))
        ch_names: List[str] = []
        ch_types: List[str] = []
        units: List[int] = []
        for row, c in zip(data, group):
            _, unit, factor = rec.unit(c.number)
            values = c.values[:length]
            row[:len(values)] = values
            row[len(values):] = numpy.nan
            # The grid's buffer of the channel is dropped once copied: the
            # rows are filled as the buffers go.
            c.values = values = None
            if c.samples > c.absent:
                _fill(row, numpy)
            row *= factor * SI_SCALE[unit]
            ch_names.append(name(c.number))
            ch_types.append(named.types.get(c.number, kinds[unit][0]))
            units.append(kinds[unit][1])
        numpy.nan_to_num(data, copy=False, nan=0.0)
        info = mne.create_info(ch_names, float(rate), ch_types, verbose=False)
        for ch, unit in zip(info["chs"], units):
            ch["unit"] = unit
        raw = mne.io.RawArray(data, info, verbose=False)
        if sfreq is not None and float(rate) != float(sfreq):
            raw.resample(float(sfreq), verbose=False)
        raws.append(raw)
    raw = raws[0]
    if len(raws) > 1:
        length = max(r.n_times for r in raws)
        padded = []
        for r in raws:
            data = numpy.empty((len(r.ch_names), length))
            data[:, :r.n_times] = r.get_data()
            data[:, r.n_times:] = data[:, r.n_times - 1:r.n_times]  # the last value held: no step
            padded.append(mne.io.RawArray(data, r.info, verbose=False))
        raw = padded[0]
        raw.add_channels(padded[1:], force_update_info=True)
        order = [name(c.number) for c in chans]
        raw.reorder_channels(order)
    date = _meas_date(rec.start_time, t0_ms)
    if date is not None:
        raw.set_meas_date(date)
    gaps, missing = _times(chans, lambda c: float(c.rate))
    end = raw.n_times / raw.info["sfreq"]
    # (onset, duration, description, channel names) in seconds from the first slot
    marks: List[Tuple[float, float, str, Tuple[str, ...]]] = [(a, b - a, GAP, ()) for a, b in gaps]
    for number, spans in missing.items():
        marks += [(a, min(b, end) - a, ABSENT, (name(number),)) for a, b in spans if a < end]
    for c in chans:
        rate = float(c.rate)
        marks += [(a / rate, (b - a) / rate, OVERLAP, (name(c.number),)) for a, b in c.overlaps if a / rate < end]
    if marks:
        onsets, durations, descriptions, marked = zip(*marks)
        raw.set_annotations(mne.Annotations(onsets, durations, descriptions, orig_time=raw.info["meas_date"],
                                            ch_names=marked))
    return raw


def to_dataframe(rec: Any, channels: Optional[Iterable[int]] = None, wide: bool = False, *,
                 damaged: str = "raise", names: Any = None, types: Any = None, start_ms: Optional[float] = None,
                 stop_ms: Optional[float] = None) -> Any:
    """The recording as a pandas DataFrame; see ``Recording.to_dataframe``."""
    from . import names as naming

    pandas = _import("pandas", "python3-pandas", "Recording.to_dataframe")
    numpy = _import("numpy", "python3-numpy", "Recording.to_dataframe")
    _naming(rec, names, types, channels)
    if not wide:
        return _long_frame(rec, channels, damaged, names, types, start_ms, stop_ms, pandas, numpy)
    t0_ms, chans = _grid(rec, channels, damaged, numpy, start_ms=start_ms, stop_ms=stop_ms)
    named = naming.resolve(names, types, [c.number for c in chans], rec.channels)
    frames = {}
    for rate, group in _groups(chans).items():
        length = max(c.slots for c in group)
        index = pandas.Index((t0_ms / 1000.0) + numpy.arange(length) / float(rate), name="time")
        columns = {}
        for c in group:
            column = numpy.full(length, numpy.nan)
            column[:c.slots] = c.values[:c.slots] * rec.unit(c.number)[2]
            columns[named.name(c.number)] = column
        frame = pandas.DataFrame(columns, index=index)
        frame.attrs["units"] = {named.name(c.number): rec.unit(c.number)[1] for c in group}
        if named.types:
            frame.attrs["types"] = {named.name(c): t for c, t in named.types.items() if c in {g.number for g in group}}
        frame.attrs["rate"] = float(rate)
        frames[float(rate)] = frame
    return next(iter(frames.values())) if len(frames) == 1 else frames


def _long_frame(rec: Any, channels: Optional[Iterable[int]], damaged: str, names: Any, types: Any,
                start_ms: Optional[float], stop_ms: Optional[float], pandas: Any, numpy: Any) -> Any:
    """The long DataFrame, built in place: the stored values (int32 and the
    absent mask, less than float64) are read, then each channel's rows are
    written into the frame's own arrays and its read arrays dropped, so
    that the reading and the frame together stay near the frame's size."""
    from . import names as naming

    arrays = rec.to_numpy(channels, start_ms=start_ms, stop_ms=stop_ms, damaged=damaged, values="int32")
    keep = list(arrays)
    named = naming.resolve(names, types, keep, rec.channels)
    total = sum(len(arrays[c][0]) for c in keep)
    needed = "not enough memory for the frame: %d rows of %d channel%s take %.1f MB" % (
        total, len(keep), "" if len(keep) == 1 else "s", total * 18 / 1e6)
    with errors.reading_memory(needed, advice=STORED_READ_LESS):
        return _fill_long(rec, arrays, keep, named, names, total, pandas, numpy)


def _fill_long(rec: Any, arrays: Dict[int, Tuple[Any, ...]], keep: List[int], named: Any, names: Any, total: int,
               pandas: Any, numpy: Any) -> Any:
    """The long DataFrame of ``total`` rows, from the channels' arrays
    (``keep`` their order), which it takes from ``arrays`` one by one."""
    # time and value as one float64 block of two rows, which the DataFrame
    # takes as it is (a frame's columns of one dtype are one such block).
    block = numpy.empty((2, total))
    # The channel column: the channels' numbers, or with names the codes of
    # a categorical of them (its k-th name for the k-th channel).
    numbers = numpy.empty(total, dtype=numpy.int16)
    at = 0
    for k, c in enumerate(keep):
        times, values, absent = arrays.pop(c)
        n = len(times)
        numpy.divide(times, 1000.0, out=block[0, at:at + n])
        del times
        numpy.multiply(values, rec.unit(c)[2], out=block[1, at:at + n])
        block[1, at:at + n][absent] = numpy.nan
        del values, absent
        numbers[at:at + n] = c if names is None else k
        at += n
    frame = pandas.DataFrame(block.T, columns=["time", "value"], copy=False)
    del block
    channel = numbers if names is None else pandas.Categorical.from_codes(numbers, [named.name(c) for c in keep])
    frame.insert(1, "channel", channel)
    frame.attrs["units"] = {c: rec.unit(c)[1] for c in keep}
    if names is not None:
        frame.attrs["units"] = {named.name(c): u for c, u in frame.attrs["units"].items()}
    if named.types:
        frame.attrs["types"] = {named.name(c): t for c, t in named.types.items()}
    return frame


def sample_rates(rec: Any, skip_damaged: bool = False) -> Dict[int, float]:
    """Each channel's samples per second, from the block headers (channels
    with samples only); ``skip_damaged`` passes over damaged places
    unreported."""
    if not skip_damaged:
        damage.refuse_inside_block(rec._snapshot)
    grid = _native.grid(rec._snapshot, None, [] if skip_damaged else None, False)
    return {c: record["rate"][0] / record["rate"][1] for c, record in sorted(grid["channels"].items())
            if record["samples"]}
