"""Recordings as an EEG-BIDS dataset, the field's layout for sharing EEG
data: ``qvs.bids.write(root, recordings, subject=..., task=...)`` writes
the dataset at ``root``, or adds to one that is there.

What it writes
- At the root, where they are not there yet: ``dataset_description.json``
  (the dataset's name, the BIDS version, and qvs as what made it), a README
  to fill in, and ``participants.tsv``; a participant that this table does
  not list yet gets a row, appended (the table's other columns "n/a").
- Per recording, in ``sub-<subject>/[ses-<session>/]eeg/``, the files named
  ``sub-<subject>[_ses-<session>]_task-<task>[_run-<run>]_`` and
  - ``eeg.edf`` or ``eeg.bdf``: ``Recording.export_edf`` (EDF+C, every
    channel with samples, ``names``/``types`` as there);
  - ``eeg.json``: the task, the sampling frequency (the highest of the
    channels': each channel's own is in channels.tsv), the power line
    frequency and the reference (as given, else "n/a"), no software
    filters, the recording's duration, the channels counted by type, and
    the device's name as the recording states it, as the model name;
  - ``channels.tsv``: per signal of the data file its label (the file's),
    its type in BIDS's words (from ``types``: eeg EEG, ecg ECG, stim TRIG,
    ...; a channel without a type is EEG where its values are voltages,
    else MISC), its unit, its sampling frequency, and status "bad" where
    the channel has no value at all;
  - ``events.tsv`` and its ``events.json``: each gap (``qvs.gaps``, its
    channels named), each channel's run of absent values and, with
    ``damaged="skip"``, each damaged place passed over (at the last good
    sample before it), as events: onset and duration in seconds from the
    data file's first sample, trial_type "gap", "absent" or "damaged".
- Several recordings are runs: numbered from ``run`` (default 1, where there
  is more than one) up.

A file of the recordings' that is there already is refused, before
anything is written (FileExistsError of kind exists): nothing is ever
overwritten, so a second session or run is added beside the first ones
and the dataset stays valid.  Each recording's files are written under
temporary names and linked to their own names only when all are complete;
a recording that fails leaves none of its files, nor the folders made for
it, and the ones written before it stay, with the root's files.
"""
from __future__ import annotations

import errno
import json
import os
import re
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _native, damage, errors
from .damage import Damage

if TYPE_CHECKING:
    from typing_extensions import Literal

    from .model import PathArg, Recording

__all__ = ["write", "check_arguments", "BIDS_VERSION", "BIDS_TYPES", "LINE_FREQUENCIES"]

# The version of the layout that the files follow.
BIDS_VERSION = "1.8.0"

# MNE's channel types in BIDS's words; any other is MISC.
BIDS_TYPES = {"eeg": "EEG", "ecg": "ECG", "emg": "EMG", "eog": "EOG", "stim": "TRIG", "misc": "MISC",
              "resp": "RESP", "temperature": "TEMP", "gsr": "GSR", "syst": "SYSCLOCK"}

# The counts of eeg.json, by BIDS type.
_COUNTED = (("EEG", "EEGChannelCount"), ("ECG", "ECGChannelCount"), ("EMG", "EMGChannelCount"),
            ("EOG", "EOGChannelCount"), ("MISC", "MiscChannelCount"), ("TRIG", "TriggerChannelCount"))

LINE_FREQUENCIES = (50, 60)

# The units of the data file in BIDS's spelling (SI, the micro sign).
_UNITS = {"uV": "\u00b5V", "nA": "nA", "kOhm": "k\u03a9", "Ohm": "\u03a9"}

_LABEL = re.compile(r"[A-Za-z0-9]+\Z")

# What events.json says of the columns of events.tsv.
_EVENT_COLUMNS = {
    "trial_type": {
        "Description": "What the event marks in the recording.",
        "Levels": {
            "gap": "The channels named had no samples for this time (the recorder's data stopped).",
            "absent": "The channel named has samples without a value for this time.",
            "damaged": "A damaged place of a data file was passed over here, after the last good sample.",
        },
    },
    "channel": {"Description": "The channels the event is about, by their names in channels.tsv."},
    "description": {"Description": "The event in words."},
}


def _label(value: Any, what: str) -> str:
    text = str(value)
    if not _LABEL.match(text):
        raise errors.attach(ValueError("%s must be letters and digits only (a BIDS label), not %r" % (what, text)),
                            errors.LAYOUT)
    return text


def _number(value: float) -> Union[int, float]:
    """A number for JSON and TSV: whole ones without a fraction."""
    return int(value) if float(value).is_integer() else round(float(value), 9)


def _tsv_cell(value: Any) -> str:
    if value is None:
        return "n/a"
    if isinstance(value, float):
        value = _number(value)
    return str(value).replace("\t", " ").replace("\n", " ")


def _write_tsv(path: str, columns: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    with open(path, "x", encoding="utf-8", newline="\n") as f:
        f.write("\t".join(columns) + "\n")
        for row in rows:
            f.write("\t".join(_tsv_cell(v) for v in row) + "\n")


def _write_json(path: str, content: Dict[str, Any]) -> None:
    with open(path, "x", encoding="utf-8", newline="\n") as f:
        json.dump(content, f, indent=2, ensure_ascii=False)
        f.write("\n")


def _bids_type(given: Optional[str], unit: str) -> str:
    if given is None:
        return "EEG" if unit == "uV" else "MISC"
    return BIDS_TYPES.get(given, "MISC")


class _Names:
    """The names of one recording's files."""

    def __init__(self, root: str, subject: str, session: Optional[str], task: str, run: Optional[int],
                 format: str) -> None:
        parts = ["sub-" + subject] + (["ses-" + session] if session else [])
        self.folder = os.path.join(root, *parts, "eeg")
        stem = "_".join(parts + ["task-" + task] + (["run-%d" % run] if run is not None else []))
        self.files = {kind: os.path.join(self.folder, "%s_%s" % (stem, kind))
                      for kind in ("eeg." + format, "eeg.json", "channels.tsv", "events.tsv", "events.json")}
        self.data = self.files["eeg." + format]


def _refuse_existing(path: str) -> None:
    if os.path.lexists(path):
        raise errors.attach(FileExistsError(errno.EEXIST, "there already: a file of the dataset is never "
                                            "overwritten", path), errors.EXISTS)


def _types_of(types: Any, signals: List[int]) -> Dict[int, str]:
    if types is None:
        return {}
    if isinstance(types, dict):
        return {c: t for c, t in types.items() if t is not None}
    return {c: t for c, t in zip(signals, types) if t is not None}


def _events(rec: Any, signals: List[Dict[str, Any]], t0_ms: float, damaged: str) -> List[Tuple[Any, ...]]:
    """(onset_s, duration_s, trial_type, channel, description) of the gaps,
    the runs of absent values and the damaged places of the data file's
    signals, in time order."""
    from . import gaps

    names = {s["channel"]: s["label"] for s in signals}
    found: Optional[list] = [] if damage.damaged_mode(damaged) == "skip" else None
    grid: Dict[str, Any] = _native.grid(rec._snapshot, list(names), found, False)
    events: List[Tuple[Any, ...]] = []

    def onset(ms: float) -> float:
        return max(ms - t0_ms, 0.0) / 1000.0

    for gap in gaps.gaps_of(grid):
        events.append((onset(gap.start_ms), gap.length_ms / 1000.0, "gap", ",".join(names[c] for c in gap.channels),
                       "no samples for %g s" % (gap.length_ms / 1000.0)))
    for channel, record in sorted(grid["channels"].items()):
        num, den = record["rate"]
        period_ms = 1000.0 * den / num
        origin = grid["t0_ms"] + record["phase_ms"]
        for first, end in record["absents"]:
            events.append((onset(origin + first * period_ms), (end - first) * period_ms / 1000.0, "absent",
                           names[channel], "%d samples without a value" % (end - first)))
    for place in (Damage._of(r) for r in found or []):
        events.append((onset(t0_ms if place.last_time_ms is None else place.last_time_ms), 0.0, "damaged", None,
                       "%s: %s at byte %d, %d bytes passed over" % (os.path.basename(place.path), place.reason,
                                                                     place.offset, place.skipped)))
    events.sort(key=lambda e: (e[0], e[2]))
    return [(round(e[0], 6), round(e[1], 6)) + e[2:] for e in events]


def _sidecar(rec: Any, result: Dict[str, Any], kinds: Dict[int, str], task: str, line_freq: Optional[int],
             reference: Optional[str]) -> Dict[str, Any]:
    signals = result["signals"]
    rate = max(s["rate"] for s in signals)
    records = result["records"]
    sidecar: Dict[str, Any] = {
        "TaskName": task,
        "SamplingFrequency": _number(rate),
        "PowerLineFrequency": line_freq if line_freq is not None else "n/a",
        "EEGReference": reference if reference is not None else "n/a",
        "SoftwareFilters": "n/a",
        "RecordingDuration": _number(records * float(result["record_duration"])),
        "RecordingType": "continuous" if result["format"].endswith("+C") else "discontinuous",
    }
    for kind, field in _COUNTED:
        sidecar[field] = sum(1 for s in signals if kinds[s["channel"]] == kind)
    if rec.device_name:
        sidecar["ManufacturersModelName"] = rec.device_name
    serial = bytes(rec.device_serial).rstrip(b"\x00")
    if serial:
        sidecar["DeviceSerialNumber"] = serial.hex()
    return sidecar


def _channels_rows(rec: Any, result: Dict[str, Any], kinds: Dict[int, str]) -> List[Tuple[Any, ...]]:
    counts = rec.summary().channels
    rows = []
    for s in result["signals"]:
        channel = s["channel"]
        has_values = channel in counts and counts[channel].samples > 0
        rows.append((s["label"], kinds[channel], _UNITS.get(s["dimension"], s["dimension"]), _number(s["rate"]),
                     "good" if has_values else "bad",
                     None if has_values else "no sample of this channel has a value"))
    return rows


def _temporary(path: str) -> str:
    folder, name = os.path.split(path)
    return os.path.join(folder, ".%s.%d.partial" % (name, os.getpid()))


def _write_recording(rec: Any, names: _Names, *, format: str, task: str, names_given: Any, types: Any,
                     line_freq: Optional[int], reference: Optional[str], damaged: str, progress: Any) -> List[str]:
    """Writes one recording's files under temporary names, then links each
    to its own name (which refuses a name taken meanwhile); returns the
    paths."""
    temps = {kind: _temporary(path) for kind, path in names.files.items()}
    try:
        result = rec.export_edf(temps["eeg." + format], format=format, names=names_given, types=types,
                                damaged=damaged, progress=progress)
        signals = [s["channel"] for s in result["signals"]]
        given = _types_of(types, signals)
        kinds = {s["channel"]: _bids_type(given.get(s["channel"]), s["dimension"]) for s in result["signals"]}
        _write_json(temps["eeg.json"], _sidecar(rec, result, kinds, task, line_freq, reference))
        _write_tsv(temps["channels.tsv"], ("name", "type", "units", "sampling_frequency", "status",
                                           "status_description"), _channels_rows(rec, result, kinds))
        _write_tsv(temps["events.tsv"], ("onset", "duration", "trial_type", "channel", "description"),
                   _events(rec, result["signals"], result["t0_ms"], damaged))
        _write_json(temps["events.json"], _EVENT_COLUMNS)
        linked: List[str] = []
        try:
            for kind, path in names.files.items():
                try:
                    os.link(temps[kind], path)
                except FileExistsError:
                    _refuse_existing(path)
                    raise
                linked.append(path)
        except BaseException:
            for path in linked:
                os.unlink(path)
            raise
        return linked
    finally:
        for temp in temps.values():
            try:
                os.unlink(temp)
            except FileNotFoundError:
                pass


def _dataset_files(root: str, subject: str) -> List[str]:
    """The root's files, made where they are not there; the participant
    added to participants.tsv where it is not listed.  Returns the files
    made or extended."""
    written = []
    description = os.path.join(root, "dataset_description.json")
    if not os.path.exists(description):
        from .model import package_version

        _write_json(description, {"Name": os.path.basename(os.path.abspath(root)) or "qvs recordings",
                                  "BIDSVersion": BIDS_VERSION, "DatasetType": "raw",
                                  "GeneratedBy": [{"Name": "qvs", "Version": package_version()}]})
        written.append(description)
    readme = os.path.join(root, "README")
    if not any(os.path.exists(os.path.join(root, name)) for name in ("README", "README.md", "README.rst",
                                                                       "README.txt")):
        with open(readme, "x", encoding="utf-8", newline="\n") as f:
            f.write("EEG recordings, converted by qvs bids.\n\nDescribe here the study, its participants, the tasks "
                    "and how the recordings were made: the device, the electrodes and their placement, the "
                    "reference and any filters.\n")
        written.append(readme)
    participants = os.path.join(root, "participants.tsv")
    participant = "sub-" + subject
    if not os.path.exists(participants):
        _write_tsv(participants, ("participant_id",), [(participant,)])
        written.append(participants)
    else:
        with open(participants, encoding="utf-8", newline="") as f:
            lines = f.read().split("\n")
        columns = lines[0].rstrip("\r").split("\t")
        if "participant_id" not in columns:
            raise errors.attach(ValueError("%s has no column participant_id, which BIDS asks for first"
                                           % participants), errors.LAYOUT)
        at = columns.index("participant_id")
        listed = {line.rstrip("\r").split("\t")[at] for line in lines[1:] if line.strip()}
        if participant not in listed:
            row = ["n/a"] * len(columns)
            row[at] = participant
            with open(participants, "a", encoding="utf-8", newline="\n") as f:
                if lines[-1] != "":
                    f.write("\n")
                f.write("\t".join(row) + "\n")
            written.append(participants)
    return written


def _name_recording(error: BaseException, meta_path: str) -> None:
    """Names the recording that ``error`` is about, as its ``recording``
    attribute, for the words of an exception that names no file."""
    if getattr(error, "recording", None) is None:
        error.recording = meta_path  # type: ignore[attr-defined]


def check_arguments(*, subject: Any, task: Any, session: Any = None, run: Any = None, line_freq: Any = None,
                    reference: Any = None) -> None:
    """Refuses labels, a run, a line frequency or a reference that the
    dataset cannot take (ValueError of kind layout), before anything is
    read or written."""
    _label(subject, "subject")
    _label(task, "task")
    if session is not None:
        _label(session, "session")
    if run is not None and (isinstance(run, bool) or not isinstance(run, int) or run < 0):
        raise errors.attach(ValueError("run must be a whole number from 0 up, not %r" % (run,)), errors.LAYOUT)
    if line_freq is not None and line_freq not in LINE_FREQUENCIES:
        raise errors.attach(ValueError("line_freq must be 50 or 60 (Hz), not %r" % (line_freq,)), errors.LAYOUT)
    if reference is not None and (not isinstance(reference, str) or not reference.strip()):
        raise errors.attach(ValueError("reference must be a text, not %r" % (reference,)), errors.LAYOUT)


def write(root: PathArg, recordings: Iterable[Union[PathArg, Recording]], *, subject: str, task: str,
          session: Optional[str] = None, run: Optional[int] = None, format: Literal["edf", "bdf"] = "edf",
          names: Any = None, types: Any = None, line_freq: Optional[int] = None, reference: Optional[str] = None,
          damaged: Literal["raise", "skip"] = "raise", progress: Optional[Any] = None) -> List[str]:
    """Writes ``recordings`` (meta files' paths or ``qvs.Recording``) into
    the BIDS dataset at ``root`` (made where it is not there) as the
    participant ``subject``'s ``session`` (None: none) of the task
    ``task``, see the module's text.  ``run``: the first recording's run
    number (default: none for one recording, 1 for several).
    ``names``/``types`` as for ``Recording.export_edf``, the same for every
    recording.  ``line_freq``: 50 or 60 Hz; ``reference``: the EEG
    reference in words.  ``progress(done, total)`` over each recording's
    export.  Returns the paths of the files written or extended, in
    order."""
    from . import edf
    from .model import Recording, open as open_recording

    edf._format(format)
    check_arguments(subject=subject, task=task, session=session, run=run, line_freq=line_freq, reference=reference)
    recs = []
    for given in recordings:
        try:
            recs.append(given if isinstance(given, Recording) else open_recording(given))
        except Exception as e:
            _name_recording(e, os.fsdecode(os.fspath(given)))
            raise
    if not recs:
        raise errors.attach(ValueError("no recording given"), errors.LAYOUT)
    root = os.fsdecode(os.fspath(root))
    if run is None and len(recs) > 1:
        run = 1
    plan = [(rec, _Names(root, subject, session, task, None if run is None else run + n, format))
            for n, rec in enumerate(recs)]
    for _, planned in plan:
        for path in planned.files.values():
            _refuse_existing(path)
    written: List[str] = []
    dataset: List[str] = []
    try:
        for rec, planned in plan:
            made = damage._make_folders(planned.folder)
            try:
                written += _write_recording(rec, planned, format=format, task=task, names_given=names,
                                            types=types, line_freq=line_freq, reference=reference, damaged=damaged,
                                            progress=progress)
            except BaseException as e:
                damage._remove_folders(made)
                _name_recording(e, rec.path)
                raise
    finally:
        # The recordings written before one that failed are the dataset's.
        if written:
            dataset = _dataset_files(root, subject)
    return dataset + written
