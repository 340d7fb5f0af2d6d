"""The installed wheel's command line on the demonstration recording, as
someone on the Pi runs it: `qvs info`, `check`, `export` (EDF+ and CSV) and
`plot` from the venv's own bin/qvs, each with its exit status, and each
output looked at: the EDF+ header's fields and size, the CSV's rows, the
picture's format.

Run with the venv's interpreter from outside the source tree (the test
command's pi_wheel, in the armhf roots): python pi_wheel_check.py TOOLS DIR,
TOOLS the clone's tools/ (the demonstration), DIR a folder to work in."""
import os
import subprocess
import sys

tools, work = sys.argv[1], sys.argv[2]
sys.path.insert(0, tools)
qvs_command = os.path.join(os.path.dirname(sys.executable), "qvs")
assert os.access(qvs_command, os.X_OK), "no console script %s" % qvs_command

import demo  # noqa: E402  (imports recording and export: the wheel's)
import recording  # noqa: E402

venv = os.path.realpath(sys.prefix)
assert os.path.realpath(recording.__file__).startswith(venv), "recording from %s, not the venv" % recording.__file__

with open(os.devnull, "w") as quiet:
    stdout, sys.stdout = sys.stdout, quiet
    try:
        demo.export_demo(work)
    finally:
        sys.stdout = stdout
meta = os.path.join(work, "recording.qvrm")
assert os.path.exists(meta), os.listdir(work)


def qvs(*args, expect=0):
    done = subprocess.run([qvs_command] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert done.returncode == expect, "qvs %s: status %d, not %d\n%s%s" % (
        " ".join(args), done.returncode, expect, done.stdout, done.stderr)
    print("qvs %s: status %d" % (" ".join(a if a != meta else "REC" for a in args), done.returncode))
    return done.stdout


# The demo: 4 channels at 500 samples/s for 3 minutes, in 3 data files, no damage.
info = qvs("info", meta)
assert "demo-amp" in info and "500" in info, info
check = qvs("check", meta)
assert check.strip(), "qvs check printed nothing"

edf = os.path.join(work, "out.edf")
qvs("export", meta, edf)
with open(edf, "rb") as f:
    header = f.read(256)
    assert header[:8] == b"0       ", header[:8]
    header_bytes = int(header[184:192])
    records, duration, signals = int(header[236:244]), float(header[244:252]), int(header[252:256])
assert header[192:197] == b"EDF+C", header[192:236]
assert signals == 5, signals  # the 4 channels and the annotations
assert header_bytes == 256 * (1 + signals), header_bytes
assert records > 0 and abs(records * duration - 180) <= duration, (records, duration)
assert os.path.getsize(edf) > header_bytes + records * 4 * 500 * duration * 2, os.path.getsize(edf)

csv = os.path.join(work, "out.csv")
qvs("export", meta, csv)
with open(csv) as f:
    rows = sum(1 for _ in f)
assert rows >= 3 * 60 * 500, rows  # a row per time at least

png = os.path.join(work, "plot.png")
qvs("plot", meta, "-o", png)
with open(png, "rb") as f:
    assert f.read(8) == b"\x89PNG\r\n\x1a\n", "not a PNG"
assert os.path.getsize(png) > 10000, os.path.getsize(png)
print("the wheel's qvs: info, check, export (EDF+, CSV) and plot on the demonstration recording")
