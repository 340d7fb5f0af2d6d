"""An EDF+/BDF+ reader written from the format's description, independent of
qvs and of numpy: the header's fields, each data record's samples and the
annotation signal's TALs, with the checks that every file the tests write
must pass (``read_edf``); and the recordings the EDF tests export."""
import datetime
import re
from fractions import Fraction

from blocks import block
from recording_writer import write_recording

# (version field, annotation signal's label, bytes a sample, digital range)
FORMATS = {
    "edf": (b"0       ", "EDF Annotations", 2, (-32768, 32767)),
    "bdf": (b"\xffBIOSEMI", "BDF Annotations", 3, (-8388608, 8388607)),
}
HEADER_FIELDS = (("version", 8), ("patient", 80), ("recording", 80), ("startdate", 8), ("starttime", 8),
                 ("header_bytes", 8), ("reserved", 44), ("records", 8), ("duration", 8), ("signals", 4))
SIGNAL_FIELDS = (("label", 16), ("transducer", 80), ("dimension", 8), ("physical_min", 8), ("physical_max", 8),
                 ("digital_min", 8), ("digital_max", 8), ("prefiltering", 80), ("samples", 8), ("reserved", 32))
MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")

INTEGER = re.compile(r"-?[0-9]+\Z")
DECIMAL = re.compile(r"-?[0-9]+(\.[0-9]+)?\Z")
# onset, optional duration, then annotations each closed by 20, the TAL by 0.
TAL = re.compile(rb"([+-][0-9]+(?:\.[0-9]+)?)(?:\x15([0-9]+(?:\.[0-9]+)?))?\x14((?:[^\x00\x14\x15]*\x14)*)\x00")


def text_field(raw, name):
    """A header field's text: printable ASCII, left-justified, padded with
    spaces."""
    assert all(32 <= b <= 126 for b in raw), "%s: %r holds a byte that is not printable ASCII" % (name, raw)
    text = raw.decode("ascii").rstrip(" ")
    assert not text.startswith(" "), "%s: %r is not left-justified" % (name, raw)
    return text


def integer(text, name):
    assert INTEGER.match(text), "%s: %r is not an integer" % (name, text)
    return int(text)


def decimal(text, name):
    assert DECIMAL.match(text), "%s: %r is not a decimal number" % (name, text)
    return Fraction(text)


def parse_tals(raw):
    """The TALs of one record's annotation signal: [(onset, duration or None,
    [texts])], onsets and durations as Fractions of seconds.  Bytes after
    the last TAL are zero."""
    tals, at = [], 0
    while at < len(raw) and raw[at] != 0:
        found = TAL.match(raw, at)
        assert found, "no TAL at byte %d of %r" % (at, raw)
        onset, duration, texts = found.groups()
        tals.append((Fraction(onset.decode()), None if duration is None else Fraction(duration.decode()),
                     [t.decode("utf-8") for t in texts.split(b"\x14")[:-1]]))
        at = found.end()
    assert raw[at:] == bytes(len(raw) - at), "bytes after the last TAL: %r" % raw[at:]
    return tals


def header_date(startdate, starttime, recording_date):
    """The header's start as a datetime; a year after 2084 ("yy") from the
    recording field's date."""
    day, month, yy = startdate.split(".")
    hour, minute, second = (int(x) for x in starttime.split("."))
    if yy == "yy":
        assert recording_date is not None and recording_date.year > 2084, (startdate, recording_date)
        year = recording_date.year
    else:
        year = int(yy) + (1900 if int(yy) >= 85 else 2000)
    return datetime.datetime(year, int(month), int(day), hour, minute, second)


class EdfFile:
    """An EDF+ or BDF+ file, checked as it is read.

    ``header``: the fixed fields as texts; ``signals``: one dict of texts and
    numbers per ordinary signal (the annotation signal is checked and left
    out); ``start`` (datetime of the first record's whole second),
    ``continuous``, ``records``, ``duration`` (Fraction of seconds);
    ``record_times``: each record's time-keeping onset; ``annotations``:
    every other TAL as (text, onset, duration), in file order."""

    def __init__(self, path, fmt):
        version, annotation_label, self.sample_bytes, (low, high) = FORMATS[fmt]
        with open(path, "rb") as f:
            data = f.read()
        assert len(data) >= 256, "%d bytes: no header" % len(data)
        raw, at = {}, 0
        for name, width in HEADER_FIELDS:
            raw[name] = data[at:at + width]
            at += width
        assert raw["version"] == version, raw["version"]
        self.header = h = {name: text_field(value, name) for name, value in raw.items() if name != "version"}
        ns = integer(h["signals"], "signals")
        assert ns >= 1
        assert integer(h["header_bytes"], "header_bytes") == 256 * (ns + 1)
        assert len(data) >= 256 * (ns + 1)
        kind = h["reserved"][:5]
        assert kind in (fmt.upper() + "+C", fmt.upper() + "+D"), "reserved: %r" % h["reserved"]
        self.continuous = kind.endswith("C")
        self.records = integer(h["records"], "records")
        assert self.records >= 1
        self.duration = decimal(h["duration"], "duration")
        assert self.duration > 0

        fields = {}
        for name, width in SIGNAL_FIELDS:
            fields[name] = [text_field(data[at + i * width:at + (i + 1) * width], "signal %d %s" % (i, name))
                            for i in range(ns)]
            at += ns * width
        signals = [{name: fields[name][i] for name, _ in SIGNAL_FIELDS} for i in range(ns)]
        labels = [s["label"] for s in signals]
        assert labels.count(annotation_label) == 1 and labels[-1] == annotation_label, labels
        offset = 0
        for s in signals:
            s["samples"] = integer(s["samples"], "samples")
            assert s["samples"] >= 1
            s["offset"] = offset
            offset += s["samples"] * self.sample_bytes
            s["digital_min"] = integer(s["digital_min"], "digital_min")
            s["digital_max"] = integer(s["digital_max"], "digital_max")
            assert low <= s["digital_min"] < s["digital_max"] <= high, s
            s["physical_min"] = decimal(s["physical_min"], "physical_min")
            s["physical_max"] = decimal(s["physical_max"], "physical_max")
            assert s["physical_min"] != s["physical_max"], s
        self.record_bytes = offset
        annotation = signals.pop()
        assert (annotation["digital_min"], annotation["digital_max"]) == (low, high), annotation
        assert annotation["transducer"] == annotation["dimension"] == annotation["prefiltering"] == "", annotation
        self.annotation_signal = annotation
        self.signals = signals
        assert len(data) == 256 * (ns + 1) + self.records * self.record_bytes, (
            "%d bytes, not a header of %d and %d records of %d" % (len(data), 256 * (ns + 1), self.records,
                                                                    self.record_bytes))
        base = 256 * (ns + 1)
        self.data = [data[base + r * self.record_bytes:base + (r + 1) * self.record_bytes] for r in range(self.records)]

        # The patient's subfields (code, sex, birthdate, name) and the
        # recording's ("Startdate", its date, admin code, technician, equipment).
        assert len(h["patient"].split(" ")) >= 4 and "" not in h["patient"].split(" "), h["patient"]
        recording = h["recording"].split(" ")
        assert len(recording) >= 5 and recording[0] == "Startdate" and "" not in recording, h["recording"]
        recording_date = None
        if recording[1] != "X":
            found = re.match(r"([0-9]{2})-([A-Z]{3})-([0-9]{4})\Z", recording[1])
            assert found and found.group(2) in MONTHS, recording[1]
            recording_date = datetime.date(int(found.group(3)), MONTHS.index(found.group(2)) + 1,
                                           int(found.group(1)))
        assert re.match(r"[0-9]{2}\.[0-9]{2}\.([0-9]{2}|yy)\Z", h["startdate"]), h["startdate"]
        assert re.match(r"[0-9]{2}\.[0-9]{2}\.[0-9]{2}\Z", h["starttime"]), h["starttime"]
        self.start = header_date(h["startdate"], h["starttime"], recording_date)
        if recording_date is not None:
            assert self.start.date() == recording_date, (h["startdate"], recording[1])
        self.equipment = recording[4]

        # Each record's first TAL keeps its time; the header's start is the
        # second in which the first record begins.
        self.record_times, self.annotations = [], []
        a = annotation["offset"]
        for r, record in enumerate(self.data):
            tals = parse_tals(record[a:a + annotation["samples"] * self.sample_bytes])
            assert tals, "record %d has no time-keeping TAL" % r
            onset, duration, texts = tals[0]
            assert duration is None and texts == [""], "record %d: its first TAL is %r" % (r, tals[0])
            self.record_times.append(onset)
            for onset, duration, texts in tals[1:]:
                assert texts and "" not in texts, "record %d: an empty annotation in %r" % (r, texts)
                self.annotations.extend((text, onset, duration) for text in texts)
        t = self.record_times
        assert 0 <= t[0] < 1, "the first record starts %s s after the header's start" % t[0]
        for r in range(1, len(t)):
            if self.continuous:
                assert t[r] == t[0] + r * self.duration, "record %d at %s s in a continuous file" % (r, t[r])
            else:
                assert t[r] >= t[r - 1] + self.duration, "record %d at %s s overlaps the one before" % (r, t[r])

    def digital(self, index):
        """Signal ``index``'s digital values, record after record: a list, or
        with numpy an int64 array."""
        s, b = self.signals[index], self.sample_bytes
        chunks = b"".join(record[s["offset"]:s["offset"] + s["samples"] * b] for record in self.data)
        try:
            import numpy as np
        except ImportError:
            return [int.from_bytes(chunks[k:k + b], "little", signed=True) for k in range(0, len(chunks), b)]
        octets = np.frombuffer(chunks, dtype=np.uint8).reshape(-1, b).astype(np.int64)
        unsigned = sum(octets[:, k] << (8 * k) for k in range(b))
        return unsigned - ((unsigned >> (8 * b - 1)) << (8 * b))

    def physical(self, index, digital):
        """The physical value (in the signal's dimension) of a digital one,
        exact; of a numpy array of them, an array of floats."""
        s = self.signals[index]
        gain = (s["physical_max"] - s["physical_min"]) / (s["digital_max"] - s["digital_min"])
        if hasattr(digital, "dtype"):
            return float(s["physical_min"]) + (digital - s["digital_min"]) * float(gain)
        return s["physical_min"] + (digital - s["digital_min"]) * gain

    def grid_records(self):
        """Each record's place as a whole number of record durations after
        the first."""
        places = [(t - self.record_times[0]) / self.duration for t in self.record_times]
        assert all(p.denominator == 1 for p in places), places
        return [int(p) for p in places]


def read_edf(path, fmt):
    return EdfFile(path, fmt)


# Recordings.  A plan is a list of data files, each a list of blocks made by
# ``blocks.block``; `interleaved` makes one block of channels taking turns.

def interleaved(t_ms, rate, channels, count, value, width=2, absent=()):
    """A format-2 block (format 3 where some are absent) of ``count``
    samples of each channel, ``rate`` per second for each; (channel, index)
    pairs in ``absent`` are absent."""
    samples = [(c, None if (c, i) in absent else value(c, i)) for i in range(count) for c in channels]
    return block(3 if absent else 2, samples, width=width, time_stamp=t_ms, sample_rate=rate * len(channels))


def single(t_ms, rate, channel, values, width=2):
    """A format-1 block of one channel's ``values``."""
    return block(1, list(values), width=width, channel=channel, time_stamp=t_ms, sample_rate=rate)


def spread(low, high):
    """Values reaching from ``low`` to ``high``: both ends, then a walk."""
    def value(c, i):
        if i < 2:
            return (low, high)[(i + c) % 2]
        return low + (i * 7919 + c * 104729) % (high - low + 1)
    return value


def write(directory, files, device_name="amp", channels=None):
    """The meta path of a recording of the given data files (lists of
    blocks)."""
    return write_recording(str(directory), device_name=device_name,
                           channels=channels if channels is not None else [], files=files)
