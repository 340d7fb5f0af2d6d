"""A recording of any length as numpy's ``.npz``, written through the
windows of ``iter_chunks``.

The file is what ``numpy.savez`` writes (a zip archive of ``.npy`` arrays,
stored uncompressed, in ZIP64 where it is large), or with ``compress=True``
what ``numpy.savez_compressed`` writes (the same members, deflated): per
channel c the arrays ``ch{c}_times`` and ``ch{c}_values`` (and
``ch{c}_absent`` with ``values="int32"``), as ``to_numpy`` gives them, and
``channels``, the channel numbers.  ``dtype="float32"`` stores the values
as float32 (half the bytes; NaN stays NaN for an absent value), the times
as they are (float64 ms, or int64 microseconds), so that they stay exact.  ``numpy.load(path)`` reads it, each array when it is asked
for.  The windows' arrays go to one temporary file per array beside the
output while the recording is read, and are copied into the archive at the
end, so memory stays bounded by a window however long the recording.
"""
from __future__ import annotations

import contextlib
import importlib
import io
import os
import shutil
import tempfile
import zipfile
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from . import errors

__all__ = ["to_npz", "ARRAY_NAMES", "DTYPES"]

# The arrays of a channel, in the order of to_numpy's tuple.
ARRAY_NAMES = ("times", "values", "absent")

_COPY = 1 << 20

# The dtype= of to_npz: the values' own type (float64, or int32 with
# values="int32"), or float32 for float64 values.
DTYPES = (None, "float32")


def _npy_header(numpy: Any, dtype: Any, length: int) -> bytes:
    """The header of a one-dimensional .npy array of ``length`` entries."""
    # By name, as qvs.arrays imports numpy: a type checker that followed the
    # import would read numpy's own stubs, which need Python 3.8.
    npy: Any = importlib.import_module("numpy.lib.format")

    out = io.BytesIO()
    npy.write_array_header_1_0(out, {"descr": npy.dtype_to_descr(numpy.dtype(dtype)), "fortran_order": False,
                                     "shape": (length,)})
    return out.getvalue()


@contextlib.contextmanager
def _writing(path: str) -> Iterator[None]:
    """Where the output at ``path`` and its temporary files are written: an
    OSError there is a failure to write the output (errors.output_error),
    of kind no-space, out-of-memory or write-failed."""
    try:
        yield
    except OSError as e:
        raise errors.output_error(e, path, errors.WRITE_FAILED)


def _counted(numpy: Any, before: Tuple[int, int], arrays_of: Tuple[Any, ...]) -> Tuple[int, int]:
    """``before`` (values, absent) with a window's arrays of a channel
    added: an absent value is NaN, or True in the absent mask."""
    values = arrays_of[1]
    absent = int(numpy.count_nonzero(arrays_of[2])) if len(arrays_of) > 2 else \
        int(numpy.count_nonzero(numpy.isnan(values)))
    return before[0] + len(values) - absent, before[1] + absent


def to_npz(rec: Any, path: Union[str, "os.PathLike[str]"], seconds: float = 60.0,
           channels: Optional[Iterable[int]] = None, resample_rate: int = 0,
           resample_method: Union[str, int] = "mean", *, values: str = "float64", times: str = "float64",
           progress: Optional[Callable[[int, int], Any]] = None,
           counts: Optional[Dict[int, Tuple[int, int]]] = None, start_ms: Optional[float] = None,
           stop_ms: Optional[float] = None, dtype: Optional[str] = None, compress: bool = False) -> List[int]:
    """Writes the recording ``rec`` to ``path`` as ``.npz`` (see the
    module); returns the channels written.  ``progress(done, total)`` is
    called after each window with the data files' bytes read and in all.
    ``counts``, a dict, is given {channel: (entries with a value, absent
    entries)} of every channel that the archive holds entries of.
    ``start_ms``/``stop_ms``: the samples with start_ms <= time < stop_ms,
    as in ``to_numpy``.  ``dtype="float32"``: the values as float32 (None,
    the default: as ``to_numpy`` gives them); ``compress``: the members
    deflated (zipfile's ZIP_DEFLATED) instead of stored."""
    from . import arrays

    if dtype not in DTYPES:
        raise ValueError("dtype must be None (the values' own type) or 'float32', not %r" % (dtype,))
    if dtype is not None and values != "float64":
        raise ValueError("dtype=%r is for float64 values; values=%r are the stored integers" % (dtype, values))
    numpy = arrays._numpy()
    reader, wrap = arrays.chunk_reader(rec._snapshot, seconds, channels, resample_rate, resample_method, values,
                                       times, start_ms, stop_ms)
    rec._check_output(path)
    path = os.fsdecode(os.fspath(path))
    parts: Dict[str, List[Any]] = {}  # array name -> [temporary file, dtype, length]
    order: List[int] = []
    try:
        work = tempfile.mkdtemp(prefix=".npz-", dir=os.path.dirname(os.path.abspath(path)))
    except OSError as e:
        raise errors.output_error(e, path, errors.CANNOT_CREATE)
    try:
        for _, buffers in reader:
            with _writing(path):
                for channel, arrays_of in wrap(buffers).items():
                    if channel not in order:
                        order.append(channel)
                    if counts is not None and len(arrays_of[0]):
                        counts[channel] = _counted(numpy, counts.get(channel, (0, 0)), arrays_of)
                    if dtype is not None:
                        arrays_of = (arrays_of[0], arrays_of[1].astype(dtype)) + arrays_of[2:]
                    for name, array in zip(ARRAY_NAMES, arrays_of):
                        key = "ch%d_%s" % (channel, name)
                        part = parts.get(key)
                        if part is None:
                            part = parts[key] = [open(os.path.join(work, key), "w+b"), array.dtype, 0]
                        part[0].write(memoryview(numpy.ascontiguousarray(array)).cast("B"))
                        part[2] += len(array)
            if progress is not None:
                progress(*reader.progress())
        # Channels without a window (none has samples) as to_numpy has them: empty.
        expected = list(rec.channels) if channels is None else [int(c) for c in channels]
        dtypes = (arrays.TIMES[times], dtype or arrays.VALUES[values], "bool")[:3 if values == "int32" else 2]
        for channel in expected:
            if channel not in order:
                order.append(channel)
                for name, dtype in zip(ARRAY_NAMES, dtypes):
                    with _writing(path):
                        parts["ch%d_%s" % (channel, name)] = [open(os.path.join(work, "empty"), "w+b"), dtype, 0]
        if channels is None:
            order.sort()
        with _writing(path), zipfile.ZipFile(
                path, "w", zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED, allowZip64=True) as archive:
            for channel in order:
                for name in ARRAY_NAMES:
                    key = "ch%d_%s" % (channel, name)
                    if key not in parts:
                        continue
                    f, dtype, length = parts[key]
                    f.seek(0)
                    with archive.open(key + ".npy", "w", force_zip64=True) as member:
                        member.write(_npy_header(numpy, dtype, length))
                        shutil.copyfileobj(f, member, _COPY)
            with archive.open("channels.npy", "w") as member:
                member.write(_npy_header(numpy, "int64", len(order)))
                member.write(numpy.asarray(order, dtype=numpy.int64).tobytes())
        if progress is not None:
            total = reader.progress()[1]
            progress(total, total)
    finally:
        for f, _, _ in parts.values():
            try:
                f.close()
            except OSError:  # what it held is not needed: the failure is the write's
                pass
        shutil.rmtree(work, ignore_errors=True)
    return order
