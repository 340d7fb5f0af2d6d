"""Demonstration of the native modules: builds a sample block, decodes it and
encodes it back; then writes a stored recording and exports it to CSV and
TXT, raw and resampled, printing where the files are and how they begin."""
import math
import os

import export
import recording
from recording_writer import Parameter, block, write_recording

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def blocks_demo():
    store = recording.RecordingData(device=3, time_stamp=1000.0, sample_rate=250)
    for i, value in enumerate([120, -45, 3000, 7, -32000]):
        store.append_data(1 + i % 2, value)
    store.append_data(2, None)  # an absent value
    block_bytes = store.encode()
    print("encoded block: %d bytes, format %d, %d samples" % (len(block_bytes), block_bytes[0], len(store)))
    print("  " + block_bytes.hex())
    decoded = recording.RecordingData.decode(block_bytes)
    print("decoded: device %d, time stamp %.1f us, %d samples/s, width %d bytes, channels %s"
          % (decoded.device, decoded.time_stamp, decoded.sample_rate, decoded.data_width, decoded.channels()))
    for time, channel, value in decoded:
        print("  t=%9.1f us  channel %d  value %s" % (time, channel, value))
    assert decoded.encode() == block_bytes
    print("re-encoded block is identical")


def export_demo(directory):
    # Three minutes of 4 channels at 500 samples/s each, in blocks of 100 ms
    # (4 x 50 interleaved samples), spread over three data files of a minute.
    channels, rate, per_block = 4, 500, 50
    files = []
    for minute in range(3):
        blocks = []
        for b in range(600):
            t0 = (minute * 600 + b) * 100.0  # block time stamp, ms
            samples = [(c, int(1000 * (c + 1) * math.sin(2 * math.pi * (c + 1) * (t0 / 1000.0 + i / rate))))
                       for i in range(per_block) for c in range(channels)]
            blocks.append(block(t0, rate * channels, samples))
        files.append(blocks)
    params = [Parameter("CHANNEL", "L", "B", list(range(channels))), Parameter("SAMPLE_RATE", "0", "H", [rate]),
              Parameter("GAIN", "0", "f", [24.0]), Parameter("SUBJECT", "0", "p", ["demo"])]
    meta = write_recording(directory, files=files, device_name="demo-amp", parameters=params,
                           channels=list(range(channels)))
    print("\nrecording: %s (%d data files, %d samples)"
          % (os.fsdecode(meta), len(files), 3 * 600 * per_block * channels))
    outputs = [
        ("CSV with header", "export.csv", lambda o: export.export_csv(meta, o, channel=range(channels),
                                                                      include_header=True)),
        ("CSV resampled (mean, 10/s)", "export-10hz.csv",
         lambda o: export.export_csv(meta, o, channel=[0, 2], resample_rate=10, resample_method=2)),
        ("TXT raw", "export.txt", lambda o: export.export_txt(meta, o)),
        ("TXT resampled (first value, 20/s)", "export-20hz.txt",
         lambda o: export.export_txt(meta, o, resample_rate=20, resample_method=1, shift_channel=True)),
    ]
    for label, name, run in outputs:
        path = os.path.join(directory, name)
        run(os.fsencode(path))
        with open(path) as f:
            head = [next(f).rstrip("\n") for _ in range(12)]
        print("\n%s: %s (%d bytes)" % (label, path, os.path.getsize(path)))
        for line in head:
            print("  " + line)


if __name__ == "__main__":
    blocks_demo()
    export_demo(os.path.join(ROOT, "build", "demo-recording"))
