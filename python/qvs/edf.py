"""A stored recording as an EDF+ or BDF+ file, for the field's own tools
(EDFbrowser, MNE, ...).

The writer is native (``qvs._native.write_edf``): it reads the data files as
the exporters do, twice (once for each channel's rate, phase and value
range, once for the samples; the first without decoding the values where
the data widths tell each signal's scale), and writes the data records as it
goes, in constant memory however long the recording is.

What the file holds
- One signal per channel, labelled "ch N" (or as ``names``/``types`` say:
  "EEG Fp1", see ``qvs.names``), with the channel's unit ("uV",
  "nA", "kOhm") and the CSV exporter's factor; its samples per data record
  come from the channel's rate in the block headers.  A channel whose rate
  changes, or whose samples do not lie at a regular interval, is refused.
- The data record duration is the first of 1, 0.5, 0.25, 0.2, 0.1, 0.05,
  0.04, 0.025, 0.02, 0.01, ... 0.001 s in which every channel has a whole
  number of samples and a record stays within 61440 bytes; failing those,
  a multiple of the shortest exact duration.
- Lossless where the values fit: EDF's 16 bits for data widths 1 and 2,
  BDF's 24 bits for width 3 and for width-4 values within 24 bits (the
  digital value is the stored value; a resistance channel whose bounds in
  kOhm would need more than EDF's 8 characters is stated in Ohm, as stored).  Otherwise the channel's range is
  scaled onto the digital range; ``export_edf`` warns once
  (``ScaledValuesWarning``) and the header's ranges state the resolution.
- Time: EDF+C, one run of records from the first sample to the last, so
  that every sample lies at its recording time in every reader (EDFbrowser,
  MNE's ``read_raw_edf``).  Each channel's samples take the slots of its
  rate; block time stamps less than a period off the slot that is due take
  it (a jittering clock), a block that overlaps the samples before it by a
  period or more has its samples for taken slots passed over (annotated
  "overlap ch N: K samples passed over", and warned about once as
  ``qvs.errors.OverlappingSamplesWarning``).  ``discontinuous=True`` leaves
  out the records in which no channel has a sample, and such a file is
  EDF+D, each record's start in its time-keeping annotation (for readers that
  take it: MNE reads EDF+D records end to end).
- Times without values, filled without a step: where a signal has no value
  (a gap, absent samples, its slots before its first and after its last
  sample), the file holds the line from the value before to the value after,
  or the value before held where no value comes after (the first value where
  none came before).  Annotations named so that MNE's rejection takes them
  as bad, each over its span: "BAD_ACQ_SKIP gap" over every time between two
  samples in which no channel has one (MNE's filters also split at
  "BAD_ACQ_SKIP"), "BAD_absent ch N" over a channel's other times without
  values.
- The start date and time: the recording's time 0 plus the first record's
  time, from ``start``, or EDF+'s unknown start (01.01.85 00.00.00,
  "Startdate X").  Patient "X X X X" (nothing of the patient is known
  here); recording "Startdate dd-MMM-yyyy X X <device>_<address>".
"""
from __future__ import annotations

import datetime
import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _native, damage, errors
from .names import resolve

if TYPE_CHECKING:
    from typing_extensions import Literal

__all__ = ["export_edf", "ScaledValuesWarning", "FORMATS", "header_start", "equipment_code"]

FORMATS = ("edf", "bdf")

_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")

UNKNOWN_PATIENT = "X X X X"


class ScaledValuesWarning(UserWarning):
    """An EDF/BDF export whose values did not fit the format's digital range
    as they are: they were scaled, with the resolution the header states."""


def _ascii(text: str) -> str:
    """Printable ASCII without spaces, for one EDF+ subfield."""
    out = "".join(c if "!" <= c <= "~" else "_" for c in text)
    return out or "X"


def equipment_code(device_name: str, device_address: str) -> str:
    """The recording field's equipment subfield: the device's name and
    address, one word."""
    name = _ascii(device_name.strip()) if device_name.strip() else "X"
    return name if not device_address else "%s_%s" % (name, _ascii(device_address))


def _recording_field(date_text: str, equipment: str) -> str:
    field = "Startdate %s X X %s" % (date_text, equipment)
    return field[:80]


def header_start(start: Optional[datetime.datetime], t0_ms: float, equipment: str) -> Tuple[str, str, str, float]:
    """(recording field, start date, start time, start offset in ms) of a
    file whose first record begins ``t0_ms`` after the recording's time 0,
    which was at ``start`` (None: not known)."""
    if start is None:
        return _recording_field("X", equipment), "01.01.85", "00.00.00", 0.0
    try:
        first = start + datetime.timedelta(milliseconds=t0_ms)
    except OverflowError:
        raise errors.attach(ValueError("EDF+ holds start dates up to the year 9999, not %s plus %.3f s (the first "
                                       "record's time)" % (start.isoformat(), t0_ms / 1000.0)), errors.LAYOUT) from None
    whole = first.replace(microsecond=0)
    offset_ms = (first - whole) / datetime.timedelta(milliseconds=1)
    if whole.year < 1985:
        raise errors.attach(ValueError("EDF+ holds start dates from 1985 on, not %s" % whole.date().isoformat()),
                            errors.LAYOUT)
    # Years from 1985 to 2084 have two digits; later ones are "yy" there and
    # stated only in the recording field.
    year = "%02d" % (whole.year % 100) if whole.year <= 2084 else "yy"
    date_text = "%02d-%s-%04d" % (whole.day, _MONTHS[whole.month - 1], whole.year)
    return (_recording_field(date_text, equipment), "%02d.%02d.%s" % (whole.day, whole.month, year),
            "%02d.%02d.%02d" % (whole.hour, whole.minute, whole.second), min(offset_ms, 999.999))


def _start(start: Any) -> Optional[datetime.datetime]:
    if start is None:
        return None
    if not isinstance(start, datetime.datetime):
        raise TypeError("start must be a datetime.datetime or None, not %s" % type(start).__name__)
    return start


def export_edf(meta_path: Union[str, bytes, "os.PathLike[str]"], path: Union[str, bytes, "os.PathLike[str]"],
               channels: Optional[Iterable[int]] = None, format: Literal["edf", "bdf"] = "edf",
               start: Optional[datetime.datetime] = None, *, device_name: str = "", device_address: str = "",
               damaged: Optional[list] = None, progress: Any = None, discontinuous: bool = False, names: Any = None,
               types: Any = None, start_ms: Optional[float] = None, stop_ms: Optional[float] = None) -> Dict[str, Any]:
    """Writes the recording of ``meta_path`` to ``path`` (a regular file,
    made or replaced) and returns what was written (format, records,
    record_duration, signals with their rates, scaling, resolution and
    samples passed over, annotations, gaps, absent_spans, overlapped).
    ``damaged``: a list for the damaged places passed over, or None to raise
    at the first.  ``discontinuous``: EDF+D, records without samples left
    out.  ``names``/``types``: the signals' names and MNE channel types
    (``qvs.names``), labelled "EEG Fp1" where a type is given.
    ``start_ms``/``stop_ms``: the samples with start_ms <= time < stop_ms
    only (as in ``to_numpy``), the file's start the first one's.  The
    recording's own meta and data files are refused as ``path``
    (``qvs.model.check_output``)."""
    _format(format)
    _start(start)
    meta = _native.read_meta(os.fsencode(meta_path))
    own = (os.fsdecode(os.fspath(meta_path)), [os.fsdecode(p) for p in meta["data_files"]])
    return _write(meta["snapshot"], path, channels, format, start, device_name=device_name,
                  device_address=device_address, damaged=damaged, progress=progress, own_files=own,
                  discontinuous=discontinuous, names=names, types=types, known=meta["channels"], start_ms=start_ms,
                  stop_ms=stop_ms)


def _format(format: Any) -> None:
    if format not in FORMATS:
        raise ValueError("format must be 'edf' or 'bdf', not %r" % (format,))


def _write(source: Any, path: Union[str, bytes, "os.PathLike[str]"], channels: Optional[Iterable[int]], format: str,
           start: Optional[datetime.datetime], *, device_name: str, device_address: str, damaged: Optional[list],
           progress: Any, own_files: Tuple[str, List[str]], discontinuous: bool = False, names: Any = None,
           types: Any = None, known: Iterable[int] = (), start_ms: Optional[float] = None,
           stop_ms: Optional[float] = None) -> Dict[str, Any]:
    """export_edf of ``source``, the meta file's path as bytes or a snapshot
    of it (``qvs._native.MetaSnapshot``), whose ``own_files`` (the meta
    file's path and the data files') the output must not be."""
    from .model import check_output

    _format(format)
    start = _start(start)
    check_output(path, *own_files)
    equipment = equipment_code(device_name, device_address)
    from .arrays import _bound, _channel

    keys = None if channels is None else list(channels)
    known = list(known)
    labels = None
    if names is not None or types is not None:
        if keys is not None:  # the signals are known: checked before the recording is read
            signals = list(dict.fromkeys(_channel(c) for c in keys))
            resolve(names, types, signals, known).edf_labels(signals)

        def labels(signals: List[int]) -> Dict[int, str]:
            return resolve(names, types, signals, known).edf_labels(signals)

    if damaged is None:
        damage.refuse_inside_block(source)
    result: Dict[str, Any] = _native.write_edf(
        source, os.fsencode(path), keys, format == "bdf", patient=UNKNOWN_PATIENT,
        header=lambda t0_ms: header_start(start, t0_ms, equipment), damaged=damaged, progress=progress,
        discontinuous=bool(discontinuous), start_ms=_bound(start_ms, "start_ms"), stop_ms=_bound(stop_ms, "stop_ms"),
        labels=labels)
    scaled = [s for s in result["signals"] if not s["lossless"]]
    if scaled:
        warnings.warn(ScaledValuesWarning(
            "%s: the values of %s exceed %s's %d-bit range and were scaled: %s" % (
                os.fsdecode(path), ", ".join(s["label"] for s in scaled), format.upper(),
                24 if format == "bdf" else 16,
                "; ".join("%s resolution %.6g %s" % (s["label"], s["resolution"], s["dimension"]) for s in scaled))),
            stacklevel=damage._caller_level())
    damage.warn_overlaps({s["channel"]: s["overlapped"] for s in result["signals"]},
                         lambda c: next(s["label"] for s in result["signals"] if s["channel"] == c))
    return result
