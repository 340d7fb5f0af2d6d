"""A stored recording for people who work in Python: what it holds, its
samples as numpy arrays, and (``python3 -m qvs``) a command line that shows,
exports and plots it.

    import qvs
    rec = qvs.open("rec/recording.qvrm")
    print(rec.device_name, rec.device_address, rec.channels)
    print(rec.parameter("SAMPLE_RATE"))
    summary = rec.summary()            # reads the data files' block headers
    arrays = rec.to_numpy(channels=[0], start_ms=0, stop_ms=10000)

This module needs neither numpy nor matplotlib; only ``to_numpy`` and the
plot command do.
"""
import os

# The package's native part may lie in another folder named qvs on the path
# (a build tree's ext/arrays/qvs): such folders are taken in as portions.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from . import _format  # noqa: E402  (after the path)

__all__ = ["open", "Recording", "Summary", "ChannelSummary", "Parameter", "unit_of"]

Parameter = _format.Parameter

# The quantities of the channels of a device whose channels come in triples,
# by channel number mod 3, as the CSV exporter names and scales them: name,
# unit, factor from the stored value.
_TRIPLE_UNITS = [("current", "nA", 1.0), ("voltage", "uV", 1.0), ("resister", "kohm", 0.001)]
_VOLTAGE = ("voltage", "uV", 1.0)


def open(meta_path):  # noqa: A001 - opening a recording, as open() opens a file
    """Opens the recording whose meta file is ``meta_path`` (str, bytes or
    os.PathLike) and reads the meta file; the data files are read only on
    request.  Raises the exporters' exceptions for a missing or malformed
    meta file (FileNotFoundError, EOFError "EOF", OSError "illegal recording
    meta file header : ...", and so on)."""
    return Recording(meta_path)


def unit_of(device_identify, channel):
    """(quantity, unit, factor) of a channel's values: a device whose channels
    come in triples has current [nA], voltage [uV] and resistance [kohm, the
    stored value / 1000] by channel mod 3; any other device voltage [uV]."""
    return _TRIPLE_UNITS[channel % 3] if device_identify else _VOLTAGE


class ChannelSummary:
    """One channel's part of a recording: ``samples`` with a value,
    ``absent`` without, and the times in ms of its first and last sample
    (absent ones included; None when the channel has none)."""

    __slots__ = ("samples", "absent", "first_ms", "last_ms")

    def __init__(self):
        self.samples = self.absent = 0
        self.first_ms = self.last_ms = None

    def _times(self, first, last):
        if self.first_ms is None or first < self.first_ms:
            self.first_ms = first
        if self.last_ms is None or last > self.last_ms:
            self.last_ms = last

    def __repr__(self):
        return "ChannelSummary(samples=%d, absent=%d, first_ms=%r, last_ms=%r)" % (
            self.samples, self.absent, self.first_ms, self.last_ms)


class Summary:
    """What the data files of a recording hold, counted over the blocks that
    the exporters accept (a block that is not later than the last accepted one
    is dropped, as they drop it).

    ``channels``: {channel: ChannelSummary}, by channel number; ``blocks``
    and ``dropped_blocks``: accepted and dropped blocks; ``start_ms`` and
    ``end_ms``: times of the first and the last sample (None without
    samples); ``data_bytes``: the data files' total size."""

    def __init__(self):
        self.channels = {}
        self.blocks = self.dropped_blocks = self.data_bytes = 0
        self.start_ms = self.end_ms = None

    @property
    def duration_s(self):
        """Seconds from the first to the last sample (0.0 without samples)."""
        if self.start_ms is None:
            return 0.0
        return (self.end_ms - self.start_ms) / 1000.0

    @property
    def samples(self):
        return sum(c.samples for c in self.channels.values())

    @property
    def absent(self):
        return sum(c.absent for c in self.channels.values())

    def _channel(self, channel):
        entry = self.channels.get(channel)
        if entry is None:
            entry = self.channels[channel] = ChannelSummary()
        return entry

    def _add_block(self, head, stream):
        """Counts one accepted block, reading what its format makes necessary:
        nothing for formats 0 and 1 (every sample is on the header's channel
        and has a value), the sample data for formats 2 and 3 (the channel
        bytes and presence bytes lie between the values; the values themselves
        are not decoded)."""
        self.blocks += 1
        n = head.count
        if n == 0:
            return
        first, last = head.sample_time(0), head.sample_time(n - 1)
        if self.start_ms is None or first < self.start_ms:
            self.start_ms = first
        if self.end_ms is None or last > self.end_ms:
            self.end_ms = last
        if head.format in (0, 1):
            entry = self._channel(head.channel)
            entry.samples += n
            entry._times(first, last)
            return
        stream.seek(head.data_offset)
        data = _format._Reader(stream).field(head.data_size)
        frame = head.width + 1
        if head.format == 2:
            channel_bytes, absent = data[0::frame], ()
        else:
            group = 1 + 8 * frame
            channel_bytes = b"".join(data[g + 1:g + group:frame] for g in range(0, len(data), group))
            absent = [g // group * 8 + k for g in range(0, len(data), group) if data[g]
                      for k in range(8) if data[g] >> k & 1 and g // group * 8 + k < n]
        for channel in set(channel_bytes):
            entry = self._channel(channel)
            mark = bytes([channel])
            entry.samples += channel_bytes.count(mark)
            entry._times(head.sample_time(channel_bytes.index(mark)), head.sample_time(channel_bytes.rindex(mark)))
        for index in absent:
            entry = self.channels[channel_bytes[index]]
            entry.samples -= 1
            entry.absent += 1


class Recording:
    """A stored recording: its meta file, read when the Recording is made.

    ``path`` (str), ``device_name``, ``device_address`` ("AA:BB:..", printed
    from the sixth stored byte to the first as the exporters print it),
    ``device_serial`` (bytes), ``version``, ``uuid`` (bytes),
    ``data_format`` (bytes), ``parameters`` (list of Parameter with typed
    values), ``channels`` (the listed channel numbers, without repeats, in
    file order), ``data_files`` (paths of the listed data files)."""

    def __init__(self, meta_path):
        self.path = _format.fs_path(meta_path)
        meta = _format.Meta(self.path)
        self._meta = meta
        self.version = meta.version
        self.uuid = meta.uuid
        self.data_format = meta.data_format
        self.device_name = meta.device_name
        self.device_address = ":".join("%02X" % b for b in reversed(meta.device_address))
        self.device_serial = meta.device_serial
        self.parameters = meta.parameters
        self.channels = list(meta.channels)
        self.data_files = [meta.data_path(name) for name in meta.file_names]
        self._summary = None

    def __repr__(self):
        return "<qvs.Recording %r: %s, %d channels, %d data files>" % (
            self.path, self.device_name, len(self.channels), len(self.data_files))

    def parameter(self, name, default=None):
        """The value of the first parameter called ``name`` (a list for a
        counted sequence), or ``default``."""
        for p in self.parameters:
            if p.name == name:
                return p.value
        return default

    @property
    def device_identify(self):
        """True for a device whose channels come in triples of current,
        voltage and resistance (a device name starting with "E", or the serial
        numbers 00 02 01 x 00 00 with x from 02 to 05), as the CSV exporter
        identifies it."""
        serial = self.device_serial
        return (self.device_name[:1] == "E" or
                (serial[:3] == b"\x00\x02\x01" and 2 <= serial[3] <= 5 and serial[4:] == b"\x00\x00"))

    def unit(self, channel):
        """(quantity, unit, factor) of a channel's values; see ``unit_of``."""
        return unit_of(self.device_identify, channel)

    def _check_data_format(self):
        if self.data_format != _format.REC_FORMAT:
            raise RuntimeError("illegal recording meta encode data format")

    def summary(self, refresh=False):
        """Counts what the data files hold (a ``Summary``), reading each data
        file's header and its block headers: the sample data of format-0 and
        format-1 blocks are seeked over; those of format-2 and format-3 blocks
        are read, because their channel and presence bytes sit between the
        values, but no value is decoded.  The result is kept; ``refresh``
        reads the files again.

        A malformed or missing data file raises what the exporters raise for
        it (FileNotFoundError with the path, EOFError "EOF" for a block cut
        short, RuntimeError "illegal format : 0x..", ...); the exception's
        ``path`` attribute names the data file."""
        if self._summary is not None and not refresh:
            return self._summary
        self._check_data_format()
        summary, acceptance = Summary(), _format.Acceptance()
        for path, name in zip(self.data_files, self._meta.file_names):
            try:
                with _format.open_stored(path) as stream:
                    size = os.fstat(stream.fileno()).st_size
                    summary.data_bytes += size
                    _format.check_data_file(stream, name)
                    for head in _format.iter_headers(stream, size):
                        if acceptance.accept(head.time_stamp):
                            summary._add_block(head, stream)
                        else:
                            summary.dropped_blocks += 1
            except (OSError, EOFError, RuntimeError) as e:
                e.path = path
                raise
        summary.channels = dict(sorted(summary.channels.items()))
        self._summary = summary
        return summary

    def to_numpy(self, channels=None, start_ms=None, stop_ms=None, resample_rate=0, resample_method="mean"):
        """Per channel a pair of float64 arrays (times in ms, values with NaN
        for absent values): see ``qvs.arrays.to_numpy``.  Needs numpy."""
        try:
            import numpy  # noqa: F401  (checked here for the message)
        except ImportError:
            raise ImportError("Recording.to_numpy needs numpy: install the Debian package python3-numpy") from None
        from . import arrays

        return arrays.to_numpy(self.path, channels, start_ms, stop_ms, resample_rate, resample_method)
