"""A stored recording's samples as numpy arrays.

The decoding is native (``qvs._native``): it runs with the interpreter lock
released and hands back buffers that numpy wraps without copying.  Times and
values follow the exporters: a sample's time is its block's time stamp plus
index * 1000 / rate milliseconds, blocks that the exporters skip (not later
than the last accepted one) are skipped here too, and resampled values are the
ones the exporters write, one per channel and interval, at the interval's start.
"""
from __future__ import annotations

import numbers
import operator
import os
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, Optional, Tuple, Union

if TYPE_CHECKING:  # for the annotations only, which are not evaluated
    from typing_extensions import Literal

    PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

from . import _native
from .errors import READ_LESS, reading_memory

__all__ = ["to_numpy", "iter_chunks", "RESAMPLE_METHODS", "DEFAULT_RESAMPLE_METHOD", "VALUES", "TIMES"]

# The resampling methods by name and the exporters' resample_method numbers
# for them ("mean" is 2, and any other non-zero number is the first value of
# each interval), and the one every tool of qvs takes unless told: the
# format core's table.
RESAMPLE_METHODS: Dict[str, int] = dict(_native.RESAMPLE_METHODS)
DEFAULT_RESAMPLE_METHOD: Literal["mean", "first"] = _native.DEFAULT_RESAMPLE_METHOD

# The array types of to_numpy's values= and times=, by name.
VALUES = {"float64": "float64", "int32": "int32"}
TIMES = {"float64": "float64", "int64_us": "int64"}


def _numpy() -> Any:
    # Imported by name: a type checker that followed the import would read
    # numpy's own stubs (which need Python 3.8) for a script that uses qvs
    # without numpy's types; the arrays are typed as Any.
    try:
        numpy = __import__("numpy")
    except ImportError as e:
        raise ImportError("qvs.arrays needs numpy: install the Debian package python3-numpy "
                          "(apt-get install python3-numpy)") from e
    return numpy


def _method_number(method: Union[str, int]) -> int:
    if isinstance(method, str):
        try:
            return RESAMPLE_METHODS[method]
        except KeyError:
            raise ValueError("resample_method must be 'mean' or 'first', not %r" % method) from None
    if isinstance(method, bool) or not isinstance(method, int):
        raise TypeError("resample_method must be 'mean', 'first' or an int, not %s" % type(method).__name__)
    if method < 0:
        raise ValueError("resample_method must not be negative")
    mean = RESAMPLE_METHODS["mean"]
    return mean if method == mean else RESAMPLE_METHODS["first"]


def _rate(resample_rate: int) -> int:
    if isinstance(resample_rate, bool) or not isinstance(resample_rate, int):
        raise TypeError("resample_rate must be an int, not %s" % type(resample_rate).__name__)
    if not 0 <= resample_rate < 2 ** 32:
        raise ValueError("resample_rate must be 0 (no resampling) or a positive rate below 2**32")
    return resample_rate


def to_numpy(meta_path: PathArg, channels: Optional[Iterable[int]] = None, start_ms: Optional[float] = None,
             stop_ms: Optional[float] = None, resample_rate: int = 0,
             resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD, *,
             damaged: Literal["raise", "skip"] = "raise", values: Literal["float64", "int32"] = "float64",
             times: Literal["float64", "int64_us"] = "float64") -> Dict[int, Tuple[Any, ...]]:
    """{channel: (times, values)} of a stored recording, as float64 arrays.

    ``meta_path`` is the meta file (str, bytes or path).  ``channels`` selects
    channels (0 to 255; every one selected is in the result, possibly empty);
    None gives the meta file's channels and every channel that has samples, in
    increasing order.  ``start_ms``/``stop_ms`` keep the samples with
    start_ms <= time < stop_ms.  Without resampling every sample of an
    accepted block is there, an absent value as NaN at its time.  With a
    ``resample_rate`` (per second) the selected samples of each channel are
    reduced to one value per interval of 1000 / rate ms by
    ``resample_method`` ("mean" or "first", or the exporters' numbers): the
    times are the intervals' starts, and absent values are left out, as the
    exporters leave them out.  (The arrays are typed as Any: numpy is
    optional, and its types with it.)

    ``values="int32"`` gives the stored integers instead, with a third
    array, a boolean mask that is True where a value is absent (0 in the
    values): {channel: (times, values, absent)}, half the memory of float64
    and no NaN; it is for raw samples (resampled values are means).
    ``times="int64_us"`` gives the times as int64 microseconds (the time in
    ms times 1000, rounded to the nearest, ties to even).

    ``damaged="raise"`` (the default) fails at the first damaged place of a
    data file, with the exception the exporters raise there, its ``path``,
    ``filename`` and ``offset`` naming the file and the byte where the
    damaged block begins; damage inside a block, which only the scan of
    ``qvs.damage`` finds, fails before anything is read, as RuntimeError of
    kind bad-block in the words of ``Recording.check``.  ``damaged="skip"``
    takes every good block and passes over the damaged places (see
    ``qvs.damage``), each reported as a ``DamagedDataWarning``.
    """
    return _decode(os.fsencode(meta_path), channels, start_ms, stop_ms, resample_rate, resample_method,
                   damaged=damaged, values=values, times=times)


def _decode(source: Any, channels: Optional[Iterable[int]], start_ms: Optional[float], stop_ms: Optional[float],
            resample_rate: int, resample_method: Union[str, int], *, damaged: str, values: str, times: str,
            sized: bool = True) -> Dict[int, Tuple[Any, ...]]:
    """to_numpy of ``source``, the meta file's path as bytes or a snapshot of
    it (``qvs._native.MetaSnapshot``); ``sized=False`` lets the raw arrays
    grow instead of sizing them by a pass over the block headers first."""
    numpy = _numpy()
    from . import damage

    selected = None if channels is None else [_channel(c) for c in channels]
    found: Optional[list] = [] if damage.damaged_mode(damaged) == "skip" else None
    if values not in VALUES:
        raise ValueError("values must be 'float64' or 'int32', not %r" % (values,))
    if times not in TIMES:
        raise ValueError("times must be 'float64' or 'int64_us', not %r" % (times,))
    if found is None:
        damage.refuse_inside_block(source)
    # An allocation that fails is a ReadMemoryError saying what the reading
    # needed and what reads less.
    with reading_memory(advice=READ_LESS if values == "float64" else STORED_READ_LESS):
        buffers = _native.decode(source, selected, _bound(start_ms, "start_ms"), _bound(stop_ms, "stop_ms"),
                                 _rate(resample_rate), _method_number(resample_method), found, times, values,
                                 sized=sized)
    if found:
        damage.report(found)
    dtypes = (TIMES[times], VALUES[values], "bool")
    return {channel: tuple(numpy.frombuffer(b, dtype=dtype) for b, dtype in zip(arrays, dtypes))
            for channel, arrays in buffers.items()}


# What reads less where the values are the stored ones already, and where
# the reading is window by window.
STORED_READ_LESS = "read less: fewer channels (channels=), a part of the time (start_ms=/stop_ms=) or the " \
    "recording window by window (iter_chunks)"
_CHUNKS_LESS = "read less: fewer channels (channels=), a part of the time (start_ms=/stop_ms=) or shorter windows " \
    "(iter_chunks' seconds=)"


def _channel(c: Any) -> int:
    try:
        channel = operator.index(c)
    except TypeError:
        raise TypeError("channels must be ints, not %s" % type(c).__name__) from None
    if not 0 <= channel <= 255:
        raise ValueError("channel %d out of range 0 to 255" % channel)
    return channel


def _bound(value: Optional[float], name: str) -> Optional[float]:
    if value is None:
        return None
    if not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number of milliseconds or None, not %s" % (name, type(value).__name__))
    value = float(value)
    if value != value:
        raise ValueError("%s is NaN" % name)
    return value


def iter_chunks(meta_path: PathArg, seconds: float = 60.0, channels: Optional[Iterable[int]] = None,
                resample_rate: int = 0, resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD, *,
                values: Literal["float64", "int32"] = "float64", times: Literal["float64", "int64_us"] = "float64",
                start_ms: Optional[float] = None, stop_ms: Optional[float] = None,
                damaged: Literal["raise", "skip"] = "raise") -> Iterator[Dict[int, Tuple[Any, ...]]]:
    """The arrays of ``to_numpy`` window by window: for each window
    [k * seconds, (k + 1) * seconds) of the recording's time that holds a
    sample, in order, {channel: arrays} as ``to_numpy`` gives them for the
    samples of that window (the selected channels, or the meta file's and
    those with samples there, each possibly empty).  Each data file is read
    once, in order, and memory is bounded by the window, whatever the
    recording's length.  The windows joined channel by channel are
    ``to_numpy``'s arrays (resampled values included: an interval belongs to
    the window of its start); where blocks overlap in time, a sample of an
    earlier block that lies in a later window comes with that window.
    ``start_ms``/``stop_ms`` keep the samples with start_ms <= time <
    stop_ms, as in ``to_numpy`` (resampled too: the windows joined are
    ``to_numpy``'s arrays with the same bounds).

    ``damaged="raise"`` (the default) fails at the first damaged place, as
    ``to_numpy`` does (``qvs repair`` makes a clean copy).
    ``damaged="skip"`` passes over the damaged places as ``to_numpy`` does,
    each data file scanned before its good blocks are read: the windows
    joined are ``to_numpy(damaged="skip")``'s arrays, and each damaged place
    is reported as a ``DamagedDataWarning`` once the reading has come to
    it, in the same order; memory stays bounded by the window."""
    found: Optional[list] = [] if _damaged_mode(damaged) == "skip" else None
    return _windows(*chunk_reader(os.fsencode(meta_path), seconds, channels, resample_rate, resample_method, values,
                                  times, start_ms, stop_ms, found=found), found=found)


def _damaged_mode(damaged: str) -> str:
    from . import damage

    return str(damage.damaged_mode(damaged))


def _windows(reader: Any, wrap: Any, found: Optional[list] = None) -> Iterator[Dict[int, Tuple[Any, ...]]]:
    """The windows of a chunk_reader as numpy arrays, the damaged places
    it passes over (its list ``found``) reported as they come."""
    # No reference to a window is kept here while the next is read, so that
    # the caller's dropping of a window frees it.
    while True:
        with reading_memory(advice=_CHUNKS_LESS):
            item = next(reader, None)
        if found:
            _report(found)
        if item is None:
            return
        chunk = wrap(item[1])
        del item
        yield chunk
        del chunk


def chunk_reader(source: Any, seconds: float, channels: Optional[Iterable[int]], resample_rate: int,
                 resample_method: Union[str, int], values: str, times: str, start_ms: Optional[float] = None,
                 stop_ms: Optional[float] = None, checked: bool = False,
                 found: Optional[list] = None) -> Tuple[Any, Any]:
    """The native reader of iter_chunks (its arguments checked) of
    ``source``, the meta file's path as bytes or a snapshot of it, which
    also tells its progress, and the function that turns a window's buffers
    into numpy arrays.  With a ``start_ms`` the reader passes over the
    blocks before it from their headers.  ``checked``: the caller has
    refused damage inside a block already (damage.refuse_inside_block),
    which is otherwise done here, a scan of every data file.  ``found``: a
    list, for a reading that passes over the damaged places
    (damaged="skip"), to which the reader adds each as it comes to it (a
    native record, see ``damage.report``)."""
    numpy = _numpy()

    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError("seconds must be a number, not %s" % type(seconds).__name__)
    if not (0 < float(seconds) < 1e12):
        raise ValueError("seconds must be positive, not %r" % (seconds,))
    if values not in VALUES:
        raise ValueError("values must be 'float64' or 'int32', not %r" % (values,))
    if times not in TIMES:
        raise ValueError("times must be 'float64' or 'int64_us', not %r" % (times,))
    selected = None if channels is None else [_channel(c) for c in channels]
    from . import damage

    if not checked and found is None:
        damage.refuse_inside_block(source)
    reader = _native.chunks(source, float(seconds) * 1000.0, selected, _rate(resample_rate),
                            _method_number(resample_method), times, values, _bound(start_ms, "start_ms"),
                            _bound(stop_ms, "stop_ms"), found)
    dtypes = (TIMES[times], VALUES[values], "bool")

    def wrap(buffers: Dict[int, Tuple[Any, ...]]) -> Dict[int, Tuple[Any, ...]]:
        return {channel: tuple(numpy.frombuffer(b, dtype=dtype) for b, dtype in zip(arrays, dtypes))
                for channel, arrays in buffers.items()}

    return reader, wrap


def _report(found: list) -> None:
    """The damaged places a reader added to ``found`` reported, and the
    list emptied for the next."""
    from . import damage

    records = list(found)
    del found[:]
    damage.report(records)
