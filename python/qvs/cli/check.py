"""``qvs check REC``: every damaged place of a recording's data files."""
import sys

from .. import open as open_recording
from .text import bytes_text, damage_lines


def check_text(rec, files):
    """What ``qvs check`` prints: each data file, clean or with every damaged
    place, and the verdict."""
    lines = ["recording   %s" % rec.path]
    damaged = [f for f in files if f.damages]
    for f in files:
        if not f.damages:
            lines.append("data file   %s: clean (%s)" % (f.path, bytes_text(f.size)))
            continue
        lines.append("data file   %s: %d damaged place%s; %s of %s in good blocks" % (
            f.path, len(f.damages), "" if len(f.damages) == 1 else "s", bytes_text(f.good_bytes),
            bytes_text(f.size)))
        lines += damage_lines(f.damages)
    if not damaged:
        lines.append("result      clean: %d data file%s" % (len(files), "" if len(files) == 1 else "s"))
    else:
        places = sum(len(f.damages) for f in damaged)
        lines.append("result      damaged: %d place%s in %d of %d data files; --skip-damaged reads past them, "
                     "qvs repair REC OUT_DIR writes a clean copy" % (
                         places, "" if places == 1 else "s", len(damaged), len(files)))
    return "\n".join(lines) + "\n"


def run(args, parser):
    rec = open_recording(args.recording)
    files = rec.check()
    sys.stdout.write(check_text(rec, files))
    return 1 if any(f.damages for f in files) else 0
