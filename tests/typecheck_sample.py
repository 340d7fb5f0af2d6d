"""The three modules and the package qvs used as an application uses them,
for the type checker only (it needs GPIO pins and recordings to run): the
wheel suite runs mypy --strict on it in a venv with the wheel installed,
where the stubs and the package's own annotations must be found and take
every call."""
import datetime
from pathlib import Path
from typing import BinaryIO, Dict, List, Optional, Tuple

import export
import qvs
import qvs.arrays
import qvsspi
from recording import RecordingData, RecordingDataIter

Entry = Tuple[float, int, Optional[int]]


def read_blocks(file: BinaryIO) -> List[RecordingData]:
    stores: List[RecordingData] = []
    while True:
        store = RecordingData.read_block(file)
        if store is None:
            return stores
        stores.append(store)


def entries(block: bytes) -> List[Entry]:
    store = RecordingData.decode(block)
    store.sample_rate = 250
    store.append_data(1, None)
    store.append_data(channel=2, value=-5)
    first: Tuple[int, Optional[int]] = store[0]
    channels: List[int] = store.channels()
    if store.in_time_range(0.0, time_stop=store.to_time) and first[0] in channels:
        store.time_stamp += 1000.0
    walked: RecordingDataIter = store.entry_iter(time_start=0.0)
    return list(walked) + [entry for entry in RecordingData.decode(store.encode())]


def fresh_store() -> int:
    store = RecordingData(device=3, time_stamp=0.0, sample_rate_channel_upper_256=50, batch_number=3)
    store.cycle = [0.0]
    return len(store) + store.data_width + store.data_size + store.data_capacity


def export_both(meta: bytes, out: bytes) -> None:
    export.export_csv(meta, out + b".csv", channel=[0, 2, 1], duration=0, resample_rate=250, resample_method=2,
                      include_header=True, shift_channel=True)
    counted: Dict[int, Tuple[int, int]] = {}
    export.export_csv(meta, out + b"-raw.csv", range(4), counts=counted)
    export.export_txt(meta, out + b".txt", resample_rate=0, shift_channel=False, counts=None)


def export_through_the_recording(meta: Path, out: Path) -> int:
    rec = qvs.open(meta)
    counts: Dict[int, Tuple[int, int]] = rec.export_csv(out / "a.csv", [0, 1], duration=60, resample_rate=100,
                                                        include_header=True, damaged="skip")
    counts.update(rec.export_txt(str(out / "a.txt"), resample_method=qvs.arrays.DEFAULT_RESAMPLE_METHOD,
                                 progress=lambda done, total: None))
    methods: Dict[str, int] = qvs.arrays.RESAMPLE_METHODS
    return sum(present + absent for present, absent in counts.values()) + len(methods)


def exchange(command: bytes) -> List[int]:
    bus = qvsspi.Qvsspi(23, 19, miso=21, cs=(24, 26), cpol=True)
    bus.reset()
    bus.set_cs(24, False)
    bus.send_byte_transmit(command)
    reply = bus.send_byte_exchange(bytes(len(command)))
    bus.set_cs(cs=24, output=True)
    return reply + [bus.miso, bus.cs_sz]


def describe(meta: Path) -> List[str]:
    rec: qvs.Recording = qvs.open(meta)
    lines = ["%s %s %d %s" % (rec.device_name, rec.device_address, rec.version, rec.uuid.hex())]
    for p in rec.parameters:
        values: List[object] = list(p.values)
        lines.append("%s %s %s %r %r" % (p.name, p.collection, p.type, p.value, values))
    rate = rec.parameter("SAMPLE_RATE", 0)
    lines.append("rate %r, identify %s" % (rate, rec.device_identify))
    summary: qvs.Summary = rec.summary(refresh=True)
    for channel, c in summary.channels.items():
        first: Optional[float] = c.first_ms
        quantity, unit, factor = rec.unit(channel)
        lines.append("%d %d %d %r %s [%s] x%g" % (channel, c.samples, c.absent, first, quantity, unit, factor))
    lines.append("%d blocks, %d dropped, %.3f s, %d bytes" % (summary.blocks, summary.dropped_blocks,
                                                               summary.duration_s, summary.data_bytes))
    lines.append(str(qvs.unit_of(True, 2)[2] + summary.samples + summary.absent))
    lines += [path for path in rec.data_files] + [str(c) for c in rec.channels]
    return lines


def arrays(meta: bytes) -> Dict[int, int]:
    rec = qvs.open(meta)
    mean = rec.to_numpy(channels=[0, 2], start_ms=0, stop_ms=2500.5, resample_rate=100, resample_method="mean")
    raw = qvs.arrays.to_numpy(meta, channels=range(3), resample_method=1)
    counts = {channel: len(times) + len(values) for channel, (times, values) in list(mean.items()) + list(raw.items())}
    for window in rec.iter_chunks(60.0, channels=[0], values="int32", times="int64_us", damaged="skip"):
        for channel, (us, stored, absent) in window.items():
            counts[channel] += len(us) + len(stored) + len(absent)
    written: List[int] = rec.to_npz("out.npz", seconds=30.0, progress=lambda done, total: None)
    counts[-1] = len(written)
    return counts


def edf(meta: Path, out: Path) -> List[str]:
    rec = qvs.open(meta, start=datetime.datetime(2026, 12, 25, 10, 30))
    written = rec.export_edf(out, channels=[0, 1], format="bdf", damaged="skip")
    rates: Dict[int, float] = rec.sample_rates
    started: Optional[datetime.datetime] = rec.start_time
    return [str(written["records"]), str(rates), str(started), str(rec.units[0][1])]
