"""The model of a stored recording: ``open`` and ``Recording`` (its meta
file's fields, and every reading of its data files: summary, check, repair,
arrays, chunks, .npz, CSV, TXT, EDF+, MNE, pandas), with ``Summary``,
``ChannelSummary``, ``Parameter``, ``unit_of`` and ``package_version``.
The package ``qvs`` re-exports them; the public names are ``qvs.X``.

A Recording reads its meta file once, when it is made, and keeps the bytes
read (a snapshot of ``qvs._native``): every reading it makes afterwards
parses them instead of reading the meta file again.
"""
from __future__ import annotations

import datetime
import importlib
import os
import sys
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple,
                    TypeVar, Union, overload)

from . import _native, damage, errors
from ._version import version as __version__
from .arrays import DEFAULT_RESAMPLE_METHOD
from .damage import Damage, DataFileCheck

if TYPE_CHECKING:  # the annotations are not evaluated: nothing of this is imported at run time
    from typing_extensions import Literal

    # A path as open() takes it.
    PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
    # A parameter's value: one, None, or a list for a sequence.
    ParameterValue = Union[bool, int, float, str, None, List[bool], List[int], List[float], List[str]]
    # The arrays of one channel: times and values (and the absent mask with
    # values="int32"), numpy arrays.
    ChannelArrays = Tuple[Any, ...]
    # names= and types=: a sequence in channel order (None: the default) or a
    # mapping from channel number.
    ChannelTexts = Union[Sequence[Optional[str]], Mapping[int, Optional[str]]]

_T = TypeVar("_T")

__all__ = ["open", "Recording", "Summary", "ChannelSummary", "Parameter", "unit_of", "package_version"]


def package_version() -> str:
    """The version of qvs: the installed distribution's, when this package
    is the one it installed, else the version it was built with."""
    try:  # the standard library's from Python 3.8, before that the backport where it is installed
        metadata: Any = importlib.import_module("importlib.metadata" if sys.version_info >= (3, 8)
                                                else "importlib_metadata")
    except ImportError:
        return __version__
    try:
        distribution = metadata.distribution("qvs-native")
        installed = distribution.locate_file("qvs/model.py")
        if os.path.realpath(str(installed)) == os.path.realpath(__file__):
            return str(distribution.version)
    except Exception:  # not installed, or metadata that cannot be read
        pass
    return __version__


def _fs_path(path: PathArg) -> str:
    """A path given as str, bytes or os.PathLike, as str (os.fsdecode)."""
    return os.fsdecode(os.fspath(path))


def _resampling(resample_rate: int, resample_method: Union[str, int]) -> Tuple[int, int]:
    """The exporters' resample_rate and resample_method of a resampling
    given as to_numpy takes it (the method checked even without a rate,
    which then reduces nothing: the exporters take no method without one)."""
    from .arrays import _method_number, _rate

    rate, method = _rate(resample_rate), _method_number(resample_method)
    return rate, method if rate != 0 else 0


def check_output(path: PathArg, meta_path: str, data_files: Iterable[str]) -> None:
    """Refuses an output at ``path`` that is a file of the recording: its
    meta file at ``meta_path`` or one of its ``data_files``.  The files are
    compared by device and inode, so that a link to one of them, or another
    name of it, is refused as well; a path that is not there yet is none of
    them.  Raises ValueError of kind output-is-recording (detail: the data
    file's path, none for the meta file) before anything is written.  The
    one check of every writer of qvs: ``to_npz``, ``export_edf``, the plot,
    the outputs of the command line (the CSV and TXT exports are refused by
    the export module itself, in its own words)."""
    out = _fs_path(path)
    try:
        target = os.stat(out)
    except OSError:
        return  # not there yet, or not to be looked at: the writer's own open says why
    for n, own in enumerate([meta_path] + list(data_files)):
        try:
            known = os.stat(own)
        except OSError:
            continue
        if (known.st_dev, known.st_ino) != (target.st_dev, target.st_ino):
            continue
        if n == 0:
            raise errors.attach(ValueError("%s is the recording's meta file, which the export would overwrite" % out),
                                errors.OUTPUT_IS_RECORDING)
        raise errors.attach(ValueError("%s is the recording's data file %s, which the export would overwrite"
                                       % (out, own)), errors.OUTPUT_IS_RECORDING, own)


def _text(raw: bytes) -> str:
    # Texts of the file are bytes without a declared encoding; the exporters
    # print them up to the first zero byte.
    return raw.split(b"\x00", 1)[0].decode("utf-8", "replace")


def open(meta_path: PathArg, start: Optional[datetime.datetime] = None) -> Recording:  # noqa: A001
    """Opens the recording whose meta file is ``meta_path`` (str, bytes or
    os.PathLike) and reads the meta file; the data files are read only on
    request.  ``start``: the date and time at which the recording began (its
    time 0), which the recording itself does not store; EDF exports and MNE
    take it from there.  Raises the exporters' exceptions for a missing or
    malformed meta file (FileNotFoundError, EOFError "EOF", OSError "illegal
    recording meta file header : ...", and so on)."""
    return Recording(meta_path, start=start)


def unit_of(device_identify: bool, channel: int) -> Tuple[str, str, float]:
    """(quantity, unit, factor) of a channel's values, as the CSV exporter
    names and scales them: a device whose channels come in triples has
    current [nA], voltage [uV] and resistance [kohm, the stored value / 1000]
    by channel mod 3; any other device voltage [uV]."""
    unit: Tuple[str, str, float] = _native.channel_unit(bool(device_identify), channel)
    return unit


class Parameter:
    """One recording parameter: ``name`` (str), ``collection`` ("0", "L" or
    "S"), ``type`` (a struct code of "?bBhHiIfdp", or "" for none) and
    ``value``: for collection "0" one value (bool, int, float or str by the
    type; None without type), for "L" and "S" a list."""

    __slots__ = ("name", "collection", "type", "value")

    name: str
    collection: str
    type: str
    value: ParameterValue

    def __init__(self, name: str, collection: str, type: str, value: ParameterValue) -> None:
        self.name, self.collection, self.type, self.value = name, collection, type, value

    @property
    def values(self) -> List[Union[bool, int, float, str]]:
        """The values as a list, whatever the collection."""
        if isinstance(self.value, list):  # collections "L" and "S"
            return list(self.value)
        return [] if self.value is None else [self.value]

    def __repr__(self) -> str:
        return "Parameter(%r, %r, %r, %r)" % (self.name, self.collection, self.type, self.value)


def _parameter(record: Tuple[bytes, str, str, List[Any]]) -> Parameter:
    name, collection, code, values = record
    if code == "p":
        values = [_text(v) for v in values]
    if collection == "0":
        value = values[0] if values else None
    else:
        value = values
    return Parameter(name.decode("utf-8", "replace"), collection, code, value)


class ChannelSummary:
    """One channel's part of a recording: ``samples`` with a value,
    ``absent`` without, and the times in ms of its first and last sample
    (absent ones included; None when the channel has none)."""

    __slots__ = ("samples", "absent", "first_ms", "last_ms")

    samples: int
    absent: int
    first_ms: Optional[float]
    last_ms: Optional[float]

    def __init__(self) -> None:
        self.samples = self.absent = 0
        self.first_ms = self.last_ms = None

    def __repr__(self) -> str:
        return "ChannelSummary(samples=%d, absent=%d, first_ms=%r, last_ms=%r)" % (
            self.samples, self.absent, self.first_ms, self.last_ms)


class Summary:
    """What the data files of a recording hold, counted over the blocks that
    the exporters accept (a block that is not later than the last accepted one
    is dropped, as they drop it).

    ``channels``: {channel: ChannelSummary}, by channel number; ``blocks``
    and ``dropped_blocks``: accepted and dropped blocks; ``start_ms`` and
    ``end_ms``: times of the first and the last sample (None without
    samples); ``data_bytes``: the data files' total size; ``damages``: the
    damaged places passed over (a summary with ``damaged="skip"``)."""

    channels: Dict[int, ChannelSummary]
    damages: List[Damage]
    blocks: int
    dropped_blocks: int
    data_bytes: int
    start_ms: Optional[float]
    end_ms: Optional[float]

    def __init__(self) -> None:
        self.channels = {}
        self.blocks = self.dropped_blocks = self.data_bytes = 0
        self.start_ms = self.end_ms = None
        self.damages = []

    @property
    def duration_s(self) -> float:
        """Seconds from the first to the last sample (0.0 without samples)."""
        if self.start_ms is None or self.end_ms is None:
            return 0.0
        return (self.end_ms - self.start_ms) / 1000.0

    @property
    def samples(self) -> int:
        """Samples with a value, over all channels."""
        return sum(c.samples for c in self.channels.values())

    @property
    def absent(self) -> int:
        """Samples without a value, over all channels."""
        return sum(c.absent for c in self.channels.values())

    @classmethod
    def _of(cls, counts: Dict[str, Any], damages: Optional[List[Damage]] = None) -> Summary:
        summary = cls()
        summary.damages = damages or []
        for name in ("blocks", "dropped_blocks", "data_bytes", "start_ms", "end_ms"):
            setattr(summary, name, counts[name])
        for channel, (samples, absent, first, last) in sorted(counts["channels"].items()):
            entry = summary.channels[channel] = ChannelSummary()
            entry.samples, entry.absent, entry.first_ms, entry.last_ms = samples, absent, first, last
        return summary


class Recording:
    """A stored recording: its meta file, read when the Recording is made.

    ``path`` (str), ``device_name``, ``device_address`` ("AA:BB:..", printed
    from the sixth stored byte to the first as the exporters print it),
    ``device_serial`` (bytes), ``version``, ``uuid`` (bytes),
    ``data_format`` (bytes), ``parameters`` (list of Parameter with typed
    values), ``channels`` (the listed channel numbers, without repeats, in
    file order), ``data_files`` (paths of the listed data files),
    ``start_time`` (the datetime of the recording's time 0 when known: the
    files do not store it, ``qvs.open(path, start=...)`` gives it)."""

    path: str
    version: int
    uuid: bytes
    data_format: bytes
    device_name: str
    device_address: str
    device_serial: bytes
    parameters: List[Parameter]
    channels: List[int]
    data_files: List[str]
    start_time: Optional[datetime.datetime]

    def __init__(self, meta_path: PathArg, start: Optional[datetime.datetime] = None) -> None:
        if start is not None and not isinstance(start, datetime.datetime):
            raise TypeError("start must be a datetime.datetime or None, not %s" % type(start).__name__)
        self.start_time = start
        self.path = _fs_path(meta_path)
        meta = _native.read_meta(os.fsencode(self.path))
        # The meta file as it was read, which every reading below parses
        # instead of reading the file again.
        self._snapshot = meta["snapshot"]
        self.version = meta["version"]
        self.uuid = meta["uuid"]
        self.data_format = meta["data_format"]
        self.device_name = _text(meta["device_name"])
        self.device_address = meta["device_address"]
        self.device_serial = meta["device_serial"]
        self._device_identify = meta["device_identify"]
        self.parameters = [_parameter(p) for p in meta["parameters"]]
        self.channels = meta["channels"]
        self.data_files = [os.fsdecode(p) for p in meta["data_files"]]
        self._summary: Optional[Summary] = None
        self._summary_skipped = False
        self._rates: Optional[Dict[int, float]] = None

    def _check_output(self, path: PathArg) -> None:
        """Refuses an output at ``path`` that is one of this recording's
        files (``check_output``)."""
        check_output(path, self.path, self.data_files)

    def _refuse_inside_block(self, damaged: str) -> None:
        """Before an export that the export module writes as it reads: in
        damaged="raise" mode, refuses damage inside a block, which the
        module would write out as samples (``damage.refuse_inside_block``)."""
        if damage.damaged_mode(damaged) == "raise":
            damage.refuse_inside_block(self._snapshot)

    def __repr__(self) -> str:
        return "<qvs.Recording %r: %s, %d channels, %d data files>" % (
            self.path, self.device_name, len(self.channels), len(self.data_files))

    @overload
    def parameter(self, name: str) -> ParameterValue: ...

    @overload
    def parameter(self, name: str, default: _T) -> Union[ParameterValue, _T]: ...

    def parameter(self, name: str, default: Any = None) -> Any:
        """The value of the first parameter called ``name`` (a list for a
        counted sequence), or ``default``."""
        for p in self.parameters:
            if p.name == name:
                return p.value
        return default

    @property
    def device_identify(self) -> bool:
        """True for a device whose channels come in triples of current,
        voltage and resistance (a device name starting with "E", or the serial
        numbers 00 02 01 x 00 00 with x from 02 to 05), as the CSV exporter
        identifies it."""
        return bool(self._device_identify)

    def unit(self, channel: int) -> Tuple[str, str, float]:
        """(quantity, unit, factor) of a channel's values; see ``unit_of``."""
        return unit_of(self._device_identify, channel)

    @property
    def units(self) -> Dict[int, Tuple[str, str, float]]:
        """{channel: (quantity, unit, factor)} of the listed channels: the
        values in the unit are the stored values times the factor."""
        return {c: self.unit(c) for c in self.channels}

    @property
    def sample_rates(self) -> Dict[int, float]:
        """{channel: samples per second} of every channel with samples, from
        the block headers (a block's rate over the spacing of the channel's
        samples in it), read once from the data files and kept.  A channel
        whose rate changes between blocks, or whose samples lie at no
        regular interval, raises ValueError saying so."""
        if self._rates is None:
            from . import interop

            self._rates = interop.sample_rates(self)
        return dict(self._rates)

    def summary(self, refresh: bool = False, damaged: Literal["raise", "skip"] = "raise") -> Summary:
        """Counts what the data files hold (a ``Summary``), with the
        exporters' own reading of the data files and their blocks: the
        samples of single-channel blocks (formats 0 and 1) are passed over,
        those of multi-channel blocks (formats 2 and 3) are read for their
        channels and absent values.  The result is kept; ``refresh`` reads the
        files again.

        A malformed or missing data file raises what the exporters raise for
        it (FileNotFoundError with the path, EOFError "EOF" for a block cut
        short, RuntimeError "illegal format : 0x..", ...); the exception's
        ``path`` attribute names the data file, and ``offset`` the byte where
        a damaged block begins.  With ``damaged="skip"`` the good blocks are
        counted and the damaged places passed over, listed in the summary's
        ``damages`` and each reported as a ``DamagedDataWarning``."""
        skip = damage.damaged_mode(damaged) == "skip"
        if self._summary is not None and not refresh and skip == self._summary_skipped:
            damage.warn(self._summary.damages)
            return self._summary
        found: Optional[list] = [] if skip else None
        counts = _native.summary(self._snapshot, found)
        self._summary = Summary._of(counts, damage.report(found) if found else [])
        self._summary_skipped = skip
        return self._summary

    def check(self) -> List[DataFileCheck]:
        """Every data file as it is (a ``DataFileCheck`` each, in list
        order): its runs of good blocks and its damaged places (a cut, blocks
        that are no blocks, bytes that cannot be read, a file that is missing
        or no data file at all).  See ``qvs.damage``."""
        return damage._checks(self._snapshot)

    def repair(self, out_dir: PathArg) -> List[DataFileCheck]:
        """Writes a clean copy of the recording into the folder ``out_dir``
        (see ``qvs.damage.repair``): the meta file, and every data file's good
        blocks byte for byte.  The recording itself is not written to.
        Returns the checks of its data files."""
        files, _ = damage._repair(self._snapshot, self.path, out_dir)
        return files

    def to_numpy(self, channels: Optional[Iterable[int]] = None, start_ms: Optional[float] = None,
                 stop_ms: Optional[float] = None, resample_rate: int = 0,
                 resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD, *,
                 damaged: Literal["raise", "skip"] = "raise", values: Literal["float64", "int32"] = "float64",
                 times: Literal["float64", "int64_us"] = "float64") -> Dict[int, ChannelArrays]:
        """Per channel a pair of float64 arrays (times in ms, values with NaN
        for absent values), or with ``values="int32"`` the stored values and
        a mask of absent ones (times, values, absent); ``times="int64_us"``
        for int64 microseconds: see ``qvs.arrays.to_numpy``.  Needs numpy."""
        try:
            __import__("numpy")  # for the message; by name, as qvs.arrays imports it
        except ImportError:
            raise ImportError("Recording.to_numpy needs numpy: install the Debian package python3-numpy") from None
        from . import arrays

        return arrays._decode(self._snapshot, channels, start_ms, stop_ms, resample_rate, resample_method,
                              damaged=damaged, values=values, times=times)

    def iter_chunks(self, seconds: float = 60.0, channels: Optional[Iterable[int]] = None, resample_rate: int = 0,
                    resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD, *,
                    values: Literal["float64", "int32"] = "float64",
                    times: Literal["float64", "int64_us"] = "float64", start_ms: Optional[float] = None,
                    stop_ms: Optional[float] = None,
                    damaged: Literal["raise", "skip"] = "raise") -> Iterator[Dict[int, ChannelArrays]]:
        """``to_numpy``'s arrays window by window, for recordings larger
        than memory: see ``qvs.arrays.iter_chunks`` (``damaged="skip"``
        passes over the damaged places as ``to_numpy`` does).  Needs
        numpy."""
        from . import arrays

        found: Optional[list] = [] if arrays._damaged_mode(damaged) == "skip" else None
        return arrays._windows(*arrays.chunk_reader(self._snapshot, seconds, channels, resample_rate,
                                                    resample_method, values, times, start_ms, stop_ms, found=found),
                               found=found)

    def to_npz(self, path: PathArg, seconds: float = 60.0, channels: Optional[Iterable[int]] = None,
               resample_rate: int = 0, resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD, *,
               values: Literal["float64", "int32"] = "float64", times: Literal["float64", "int64_us"] = "float64",
               progress: Optional[Any] = None, start_ms: Optional[float] = None,
               stop_ms: Optional[float] = None, dtype: Optional[Literal["float32"]] = None,
               compress: bool = False) -> List[int]:
        """Writes ``to_numpy``'s arrays to ``path`` as numpy's ``.npz``
        (``ch{c}_times``, ``ch{c}_values``, ``ch{c}_absent`` with int32
        values, and ``channels``), through ``iter_chunks`` windows of
        ``seconds``, so that a recording of any length fits; see
        ``qvs.npz``.  ``start_ms``/``stop_ms`` as for ``to_numpy``.
        ``dtype="float32"`` stores the values as float32 (the times as they
        are), ``compress=True`` deflates the archive's members (as
        ``numpy.savez_compressed``).  Returns the channels written.  Needs
        numpy."""
        from . import npz

        return npz.to_npz(self, path, seconds, channels, resample_rate, resample_method, values=values,
                          times=times, progress=progress, start_ms=start_ms, stop_ms=stop_ms, dtype=dtype,
                          compress=compress)

    def export_edf(self, path: PathArg, *, channels: Optional[Iterable[int]] = None,
                   format: Literal["edf", "bdf"] = "edf", start: Optional[datetime.datetime] = None,
                   damaged: Literal["raise", "skip"] = "raise", progress: Optional[Any] = None,
                   discontinuous: bool = False, names: Optional[ChannelTexts] = None,
                   types: Optional[ChannelTexts] = None, start_ms: Optional[float] = None,
                   stop_ms: Optional[float] = None) -> Dict[str, Any]:
        """Writes the recording as an EDF+ (``format="edf"``, 16-bit) or
        BDF+ (``"bdf"``, 24-bit) file at ``path``, a regular file made or
        replaced; see ``qvs.edf`` for what it holds.  ``channels``: the
        channels to write, in this order (default: every channel with
        samples).  ``start``: the datetime of the recording's time 0
        (default: ``start_time``; None writes EDF+'s unknown start).
        ``damaged`` as for ``to_numpy``; ``progress(done, total)`` as the
        exporters call it.  Values that do not fit the format are scaled
        and warned about once (``qvs.edf.ScaledValuesWarning``), samples
        passed over where blocks overlap likewise
        (``qvs.errors.OverlappingSamplesWarning``).  The file is EDF+C, gaps
        and absent values filled without a step and annotated as bad;
        ``discontinuous=True`` leaves out the records without any sample
        (EDF+D).  ``names``/``types``: the channels' names and MNE types
        (a sequence in signal order or a mapping from channel number; see
        ``qvs.names``), labelled "TYPE NAME" ("EEG Fp1") where a type is
        given.  ``start_ms``/``stop_ms``: the samples with start_ms <= time
        < stop_ms only, as for ``to_numpy``; the file starts with the first
        of them (its start date the recording's plus that time).  Returns
        what was written: format, records,
        record_duration, signals (label, rate, samples_per_record,
        dimension, physical and digital ranges, lossless, resolution,
        overlapped), annotations, gaps, absent_spans, overlapped."""
        from . import edf

        found: Optional[list] = [] if damage.damaged_mode(damaged) == "skip" else None
        result = edf._write(self._snapshot, path, channels, format, self.start_time if start is None else start,
                            device_name=self.device_name, device_address=self.device_address,
                            damaged=found, progress=progress, own_files=(self.path, self.data_files),
                            discontinuous=discontinuous, names=names, types=types, known=self.channels,
                            start_ms=start_ms, stop_ms=stop_ms)
        if found:
            damage.report(found)
        return result

    def export_csv(self, path: PathArg, channels: Optional[Iterable[int]] = None, *, duration: int = 0,
                   resample_rate: int = 0,
                   resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD,
                   include_header: bool = False, shift_channel: bool = False,
                   damaged: Literal["raise", "skip"] = "raise",
                   progress: Optional[Callable[[int, int], Any]] = None, layout: Literal["columns", "wide"] = "columns",
                   names: Optional[ChannelTexts] = None, start_ms: Optional[float] = None,
                   stop_ms: Optional[float] = None) -> Dict[int, Tuple[int, int]]:
        """Writes the recording as the CSV exporter writes it (``export.export_csv``)
        to ``path`` (str, bytes or os.PathLike): a time [ms] and value column
        pair per channel of ``channels`` (default: the listed ``channels``),
        side by side.  ``duration``: seconds after which a channel that has
        more than 100000 lines in its column continues in a new column pair
        to the right; 0, the default (as on the command line), never does, so
        that each channel is one column pair however long the recording (the
        export module's own default is 60).  ``resample_rate`` (per second)
        reduces each channel to one value per interval by
        ``resample_method`` ("mean", the default, or "first", or the
        exporters' numbers); ``include_header`` writes the device and
        parameter lines first; ``shift_channel`` numbers the channels from 1.
        ``damaged`` and ``progress(done, total)`` as the export module takes
        them (damaged places passed over are warned about as
        ``DamagedDataWarning``).  Returns {channel: (samples with a value,
        absent samples)} of every channel with samples, selected or not,
        counted as the data files were read.

        ``layout="wide"``: the CSV for spreadsheets of ``qvs.wide`` instead,
        a row per slot of the sample grid (or per interval with a
        ``resample_rate``), a time column per rate and a column per channel
        with samples (or of ``channels``), named by ``names``
        (``qvs.names``), ``start_ms``/``stop_ms`` as for ``to_numpy``;
        ``duration``, ``include_header`` and ``shift_channel`` are not for
        it.  Returns the counts of its channels.  Needs numpy."""
        import export

        if layout == "wide":
            if duration or include_header or shift_channel:
                raise errors.attach(ValueError("duration, include_header and shift_channel are for the export "
                                               "module's CSV layout, not layout='wide'"), errors.LAYOUT)
            from . import wide

            return wide.export_wide_csv(self, path, channels, names=names, resample_rate=resample_rate,
                                        resample_method=resample_method, damaged=damaged, start_ms=start_ms,
                                        stop_ms=stop_ms, progress=progress)
        if layout != "columns":
            raise ValueError("layout must be 'columns' or 'wide', not %r" % (layout,))
        if names is not None or start_ms is not None or stop_ms is not None:
            raise errors.attach(ValueError("names, start_ms and stop_ms are for layout='wide' (the export module's "
                                           "CSV holds every sample of its channels)"), errors.LAYOUT)
        rate, method = _resampling(resample_rate, resample_method)
        self._refuse_inside_block(damaged)
        counts: Dict[int, Tuple[int, int]] = {}
        export.export_csv(os.fsencode(self.path), os.fsencode(_fs_path(path)),
                          list(self.channels) if channels is None else list(channels), duration, rate, method,
                          bool(include_header), bool(shift_channel), progress=progress,
                          damaged=damage.damaged_mode(damaged), counts=counts)
        return counts

    def export_txt(self, path: PathArg, *, resample_rate: int = 0,
                   resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD,
                   shift_channel: bool = False, damaged: Literal["raise", "skip"] = "raise",
                   progress: Optional[Callable[[int, int], Any]] = None) -> Dict[int, Tuple[int, int]]:
        """Writes the recording as the TXT exporter writes it (``export.export_txt``)
        to ``path`` (str, bytes or os.PathLike): a "time channel value" line
        per sample of every channel, or per channel and interval with a
        ``resample_rate``; the other keywords and the result as for
        ``export_csv``."""
        import export

        rate, method = _resampling(resample_rate, resample_method)
        self._refuse_inside_block(damaged)
        counts: Dict[int, Tuple[int, int]] = {}
        export.export_txt(os.fsencode(self.path), os.fsencode(_fs_path(path)), rate, method, bool(shift_channel),
                          progress=progress, damaged=damage.damaged_mode(damaged), counts=counts)
        return counts

    def to_mne(self, channels: Optional[Iterable[int]] = None, sfreq: Optional[float] = None, *,
               damaged: Literal["raise", "skip"] = "raise", names: Optional[ChannelTexts] = None,
               types: Optional[ChannelTexts] = None, start_ms: Optional[float] = None,
               stop_ms: Optional[float] = None) -> Any:
        """The recording as an ``mne.io.RawArray`` (needs Debian's
        python3-mne): one channel "ch N" per channel with samples (or those
        of ``channels``, in that order), in volts, amperes or ohms (voltage
        channels as "eeg", current and resistance as "misc" with their FIFF
        units), ``meas_date`` from ``start_time``.  MNE holds one sample
        rate: channels of different rates are refused with their rates,
        unless ``sfreq`` asks to resample them all to it (MNE's resampling).
        Slots without a value hold the line between the values around them
        (the nearest value held at the ends; 0.0 in a channel without
        values), so that filters see no step; annotations say where they are:
        "BAD_ACQ_SKIP" over a time in which no channel has a sample (MNE's
        filters pass over it), "BAD_absent" with the channel's name over its
        absent values and its slots before its first or after its last
        sample, "overlap" with the channel's name where its samples were
        passed over (``qvs.errors.OverlappingSamplesWarning``).
        ``names``/``types``: the channels' names (``ch_names``, also
        in the annotations) and MNE channel types, a sequence in channel
        order or a mapping from channel number (``qvs.names``).
        ``start_ms``/``stop_ms``: the samples with start_ms <= time <
        stop_ms only, as for ``to_numpy``; the first of them is the Raw's
        first sample (``meas_date`` the recording's start plus its time)."""
        from . import interop

        return interop.to_mne(self, channels, sfreq, damaged=damaged, names=names, types=types, start_ms=start_ms,
                              stop_ms=stop_ms)

    def to_dataframe(self, channels: Optional[Iterable[int]] = None, wide: bool = False, *,
                     damaged: Literal["raise", "skip"] = "raise", names: Optional[ChannelTexts] = None,
                     types: Optional[ChannelTexts] = None, start_ms: Optional[float] = None,
                     stop_ms: Optional[float] = None) -> Any:
        """The recording as a pandas DataFrame (needs python3-pandas), values
        in the channels' units (``units``), times in seconds of the
        recording.  Long (the default): one row per sample with the columns
        time, channel and value (NaN for an absent value), channel by
        channel.  ``wide=True``: one column "ch N" per channel on a time
        index per sample rate (slots without a value NaN); one DataFrame for
        one rate, else {rate: DataFrame}.  ``attrs["units"]`` names the
        units.  The long frame's channel column is int16 channel numbers,
        or with ``names`` a categorical of the names; it is built in place,
        within about 1.5 times its own memory.  ``names``: the wide frame's
        column names, the long frame's channel names; ``types`` (MNE's
        channel types) go to ``attrs["types"]``; both a sequence in channel
        order or a mapping from channel number (``qvs.names``).
        ``start_ms``/``stop_ms`` as for ``to_numpy``."""
        from . import interop

        return interop.to_dataframe(self, channels, wide, damaged=damaged, names=names, types=types,
                                    start_ms=start_ms, stop_ms=stop_ms)
