"""Seeds for fuzz_snapshot: meta files listing the target's data file
"d.bin", with parameters of every type and none, channels, and files
listed twice and missing."""
import os
import sys

from recording_writer import Parameter, meta_bytes

corpus = sys.argv[1]
parameters = [Parameter("CHANNEL", "L", "B", [0, 1, 2]), Parameter("RATE", "0", "H", [500]),
              Parameter("GAIN", "0", "f", [0.5]), Parameter("NOTES", "S", "p", ["a", "bc"]),
              Parameter("ON", "0", "?", [1]), Parameter("MARK", "0", "")]
for name, meta in (("full", meta_bytes(device_name="E1", parameters=parameters, channels=[0, 1, 2], files=["d.bin"])),
                   ("bare", meta_bytes(files=["d.bin"])),
                   ("listed", meta_bytes(channels=[2, 0], files=["d.bin", "d.bin", "missing.bin"]))):
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(meta)
