"""A stored recording as an EDF+ or BDF+ file, for the field's own tools
(EDFbrowser, MNE, ...).

The writer is native (``qvs._native.write_edf``): it reads the data files as
the exporters do, twice (once for each channel's rate, phase and value
range, once for the samples), and writes the data records as it goes, in
constant memory however long the recording is.

What the file holds
- One signal per channel, labelled "ch N", with the channel's unit ("uV",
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
- Time: one run of records is EDF+C; records are left out where no channel
  has a sample for a whole record, and then the file is EDF+D, each record's
  start in its time-keeping annotation.  "gap" annotates every time between
  two samples in which no channel has one (MNE reads EDF+D as continuous:
  the annotation is how its users see a gap), "absent" every span of a
  channel without values (absent samples, and a channel's slots before its
  first and after its last sample); there the file holds the digital
  minimum.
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
               damaged: Optional[list] = None, progress: Any = None) -> Dict[str, Any]:
    """Writes the recording of ``meta_path`` to ``path`` (a regular file,
    made or replaced) and returns what was written (format, records,
    record_duration, signals with their rates, scaling and resolution,
    annotations, gaps, absent_spans).  ``damaged``: a list for the damaged
    places passed over, or None to raise at the first.  The recording's own
    meta and data files are refused as ``path`` (``qvs.model.check_output``)."""
    _format(format)
    _start(start)
    meta = _native.read_meta(os.fsencode(meta_path))
    own = (os.fsdecode(os.fspath(meta_path)), [os.fsdecode(p) for p in meta["data_files"]])
    return _write(meta["snapshot"], path, channels, format, start, device_name=device_name,
                  device_address=device_address, damaged=damaged, progress=progress, own_files=own)


def _format(format: Any) -> None:
    if format not in FORMATS:
        raise ValueError("format must be 'edf' or 'bdf', not %r" % (format,))


def _write(source: Any, path: Union[str, bytes, "os.PathLike[str]"], channels: Optional[Iterable[int]], format: str,
           start: Optional[datetime.datetime], *, device_name: str, device_address: str, damaged: Optional[list],
           progress: Any, own_files: Tuple[str, List[str]]) -> Dict[str, Any]:
    """export_edf of ``source``, the meta file's path as bytes or a snapshot
    of it (``qvs._native.MetaSnapshot``), whose ``own_files`` (the meta
    file's path and the data files') the output must not be."""
    from .model import check_output

    _format(format)
    start = _start(start)
    check_output(path, *own_files)
    equipment = equipment_code(device_name, device_address)
    keys = None if channels is None else list(channels)
    if damaged is None:
        damage.refuse_inside_block(source)
    result: Dict[str, Any] = _native.write_edf(
        source, os.fsencode(path), keys, format == "bdf", patient=UNKNOWN_PATIENT,
        header=lambda t0_ms: header_start(start, t0_ms, equipment), damaged=damaged, progress=progress)
    scaled = [s for s in result["signals"] if not s["lossless"]]
    if scaled:
        warnings.warn(ScaledValuesWarning(
            "%s: the values of %s exceed %s's %d-bit range and were scaled: %s" % (
                os.fsdecode(path), ", ".join(s["label"] for s in scaled), format.upper(),
                24 if format == "bdf" else 16,
                "; ".join("%s resolution %.6g %s" % (s["label"], s["resolution"], s["dimension"]) for s in scaled))),
            stacklevel=damage._caller_level())
    return result
