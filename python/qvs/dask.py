"""Recordings as one Dask DataFrame, for an archive larger than a machine.

``read(paths_or_folders)`` makes a lazy DataFrame in long form (columns
recording, time, channel, value, as ``Recording.to_dataframe`` gives them)
whose partitions are the recordings' windows of ``Recording.iter_chunks``.
Making it reads each meta file and the recording's summary (for the span of
its samples, which gives the windows); no sample is read before compute.  A
partition is read by ``read_window``, a function of this module that reopens
the recording where it runs, so that the frame computes on Dask's
distributed scheduler (workers in other processes or machines that see the
same files) as well as on the local ones.  Needs Debian's python3-dask
(python3-distributed for a cluster), numpy and pandas.
"""
from __future__ import annotations

import errno
import math
import os
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple, Union

from .arrays import DEFAULT_RESAMPLE_METHOD, _channel, _method_number, _rate

if TYPE_CHECKING:  # for the annotations only, which are not evaluated
    from typing_extensions import Literal

    PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = ["read", "read_window", "find_recordings", "COLUMNS"]

# The columns of the frame and their dtypes (recording: a categorical of the
# meta files' paths, in the order read() found them).
COLUMNS = (("recording", "category"), ("time", "float64"), ("channel", "int16"), ("value", "float64"))

# The first bytes of a meta file.
_META_MAGIC = b"QVRM"


def _import(name: str, package: str) -> Any:
    try:
        return __import__(name)
    except ImportError as e:
        raise ImportError("qvs.dask needs %s: install the Debian package %s (apt-get install %s)"
                          % (name, package, package)) from e


def find_recordings(paths_or_folders: Union[PathArg, Iterable[PathArg]]) -> List[str]:
    """The meta files of ``paths_or_folders`` (one path or several): a file
    is taken as it is; a folder is searched, with its subfolders, for files
    that begin as a meta file does (the magic "QVRM"), each a recording, in
    the order of their paths.  A path that is neither raises
    FileNotFoundError.  Repeats are left out."""
    if isinstance(paths_or_folders, (str, bytes)) or hasattr(paths_or_folders, "__fspath__"):
        given: List[Any] = [paths_or_folders]
    else:
        given = list(paths_or_folders)
    found: List[str] = []
    for item in given:
        path = os.fsdecode(os.fspath(item))
        if os.path.isdir(path):
            inside: List[str] = []
            for folder, subfolders, files in os.walk(path):
                subfolders.sort()
                inside.extend(os.path.join(folder, name) for name in files if _is_meta(os.path.join(folder, name)))
            found.extend(sorted(inside))
        elif os.path.exists(path):
            found.append(path)
        else:
            from . import errors

            raise errors.attach(FileNotFoundError(errno.ENOENT, "no such file or folder", path), errors.NO_SUCH_FILE)
    unique: List[str] = []
    seen = set()
    for p in found:
        if p not in seen:
            seen.add(p)
            unique.append(p)
    return unique


def _is_meta(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(_META_MAGIC)) == _META_MAGIC
    except OSError:
        return False


def _meta(categories: Sequence[str]) -> Any:
    """The empty frame of the columns' dtypes."""
    pandas = _import("pandas", "python3-pandas")
    numpy = _import("numpy", "python3-numpy")
    return pandas.DataFrame({
        "recording": pandas.Categorical.from_codes(numpy.empty(0, dtype=numpy.int32), list(categories)),
        "time": numpy.empty(0, dtype=numpy.float64),
        "channel": numpy.empty(0, dtype=numpy.int16),
        "value": numpy.empty(0, dtype=numpy.float64),
    })


def _windows(path: str, window_ms: float, channels: Optional[List[int]], step_ms: float) -> List[int]:
    """The window numbers k of a recording's windows [k * L, (k + 1) * L)
    that can hold a sample (or, resampled, an interval's start), from its
    summary's span: every k from the first sample's window to the last
    one's (a window within a gap is an empty partition).  Refuses damage
    inside a block here, once, for every window's reading."""
    from . import damage, model

    rec = model.open(path)
    summary = rec.summary()
    damage.refuse_inside_block(rec._snapshot)
    spans = [(c.first_ms, c.last_ms) for n, c in summary.channels.items()
             if c.first_ms is not None and c.last_ms is not None and (channels is None or n in channels)]
    if not spans:
        return []
    first = min(s[0] for s in spans) - step_ms  # an interval starts up to one interval before its samples
    last = max(s[1] for s in spans)
    return list(range(int(math.floor(first / window_ms)), int(math.floor(last / window_ms)) + 1))


def read(paths_or_folders: Union[PathArg, Iterable[PathArg]], seconds: float = 60.0,
         channels: Optional[Iterable[int]] = None, resample_rate: int = 0,
         resample_method: Union[Literal["mean", "first"], int] = DEFAULT_RESAMPLE_METHOD) -> Any:
    """The recordings of ``paths_or_folders`` (meta files, and folders
    searched for them by ``find_recordings``) as one lazy
    ``dask.dataframe.DataFrame`` in long form: a row per sample (or per
    channel and interval with a ``resample_rate``), with the columns
    ``recording`` (a categorical of the meta files' paths), ``time``
    (float64 seconds of the recording's time), ``channel`` (int16) and
    ``value`` (float64 in the channel's unit, ``Recording.units``; NaN for
    an absent value), as ``Recording.to_dataframe`` has them.

    Each partition is one window of ``Recording.iter_chunks(seconds,
    channels, resample_rate, resample_method)`` of one recording, its rows
    channel by channel; the partitions go recording by recording, in window
    order.  A window is read in the worker that computes it, and a worker
    holds about one window at a time per thread.  The divisions are
    unknown (the frame's index is each partition's own row numbers: the
    recordings' times overlap).  Building the frame reads each recording's
    meta file and summary, and scans its data files for damage inside a
    block (both raise for a damaged recording; ``qvs repair`` makes a clean
    copy); the samples are read at compute.  Works
    with Dask's local schedulers and its distributed one (the workers must
    see the same paths)."""
    dd = _import("dask.dataframe", "python3-dask").dataframe
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("seconds must be a number, not %s" % type(seconds).__name__)
    if not (0 < float(seconds) < 1e12):
        raise ValueError("seconds must be positive, not %r" % (seconds,))
    selected = None if channels is None else [_channel(c) for c in channels]
    rate = _rate(resample_rate)
    _method_number(resample_method)  # checked here, not first in a worker
    window_ms = float(seconds) * 1000.0
    step_ms = 1000.0 / rate if rate else 0.0
    paths = [os.path.abspath(p) for p in find_recordings(paths_or_folders)]
    parts = [(path, k) for path in paths for k in _windows(path, window_ms, selected, step_ms)]
    meta = _meta(paths)
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    options = (float(seconds), selected, rate, resample_method, tuple(paths))
    return dd.from_map(read_window, parts, args=options, meta=meta, label="qvs-read", enforce_metadata=False)


def read_window(part: Tuple[str, int], seconds: float, channels: Optional[List[int]], resample_rate: int,
                resample_method: Union[str, int], categories: Sequence[str]) -> Any:
    """One partition of ``read``: the window ``part[1]`` (the window
    [k * seconds, (k + 1) * seconds) of the recording's time) of the
    recording whose meta file is ``part[0]``, as a pandas DataFrame of
    ``read``'s columns (``categories``: the recording column's
    categories).  Opens the recording itself, so that it runs in any
    process that sees the file.  Without resampling, passes over the
    blocks before the window's start from their headers and reads on to
    the window's end; resampled, reads from the recording's start.  The
    window's arrays are those iter_chunks gives for it."""
    from . import model

    pandas = _import("pandas", "python3-pandas")
    numpy = _import("numpy", "python3-numpy")
    path, k = part
    rec = model.open(path)
    window_ms = seconds * 1000.0
    start_ms = k * window_ms
    # Raw samples belong to the window of their time, so reading from its
    # start (which passes over the blocks before it by their headers) gives
    # the window as it is.  A resampled interval whose start lies before the
    # window takes samples from before it, and which interval a channel's
    # first sample after a gap opens depends on whether the channel had
    # samples before (a sample on an interval's boundary closes the one that
    # ends there, or opens its own): then the recording is read from its
    # start, and the windows before this one are passed over.
    bound = None if resample_rate else start_ms
    window = None
    reader, wrap = _chunk_reader(rec, seconds, channels, resample_rate, resample_method, bound)
    while True:
        item = next(reader, None)
        if item is None or item[0] > start_ms:
            break
        if item[0] == start_ms:
            window = wrap(item[1])
            break
        del item
    del reader
    frame = _frame(rec, window or {}, categories.index(path), categories, pandas, numpy)
    return frame


def _chunk_reader(rec: Any, seconds: float, channels: Optional[List[int]], resample_rate: int,
                  resample_method: Union[str, int], start_ms: Optional[float]) -> Tuple[Any, Any]:
    from . import arrays

    # The stored integers and their absent mask, half float64's memory, for
    # raw samples; resampled values are means.
    values = "float64" if resample_rate else "int32"
    return arrays.chunk_reader(rec._snapshot, seconds, channels, resample_rate, resample_method, values, "float64",
                               start_ms, None, checked=True)


def _frame(rec: Any, window: Any, code: int, categories: Sequence[str], pandas: Any, numpy: Any) -> Any:
    """A window's arrays ({channel: (times, values, absent)} of int32
    values, or (times, values) of float64 ones) as the long frame, channel
    by channel."""
    keep = [c for c in window if len(window[c][0])]
    total = sum(len(window[c][0]) for c in keep)
    time = numpy.empty(total)
    value = numpy.empty(total)
    channel = numpy.empty(total, dtype=numpy.int16)
    at = 0
    for c in keep:
        times, values = window[c][:2]
        n = len(times)
        numpy.divide(times, 1000.0, out=time[at:at + n])
        numpy.multiply(values, rec.unit(c)[2], out=value[at:at + n])
        if len(window[c]) > 2:
            value[at:at + n][window[c][2]] = numpy.nan
        channel[at:at + n] = c
        at += n
    recording = pandas.Categorical.from_codes(numpy.full(total, code, dtype=numpy.int32), list(categories))
    return pandas.DataFrame({"recording": recording, "time": time, "channel": channel, "value": value})
