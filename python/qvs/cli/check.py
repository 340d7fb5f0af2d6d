"""``qvs check REC``: every damaged place of a recording's data files, and
its gaps."""
import sys

from .. import gaps
from .. import open as open_recording
from . import batch
from .text import bytes_text, damage_lines, gap_lines


def check_text(rec, files, found_gaps=None):
    """What ``qvs check`` prints: each data file, clean or with every damaged
    place, the recording's gaps (``found_gaps``: qvs.gaps.gaps, or why they
    are not known; None: not listed), and the verdict."""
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
    if found_gaps is not None:
        lines += gap_lines(found_gaps)
    if not damaged:
        lines.append("result      clean: %d data file%s" % (len(files), "" if len(files) == 1 else "s"))
    else:
        places = sum(len(f.damages) for f in damaged)
        lines.append("result      damaged: %d place%s in %d of %d data files; --skip-damaged reads past them, "
                     "qvs repair REC OUT_DIR writes a clean copy" % (
                         places, "" if places == 1 else "s", len(damaged), len(files)))
    return "\n".join(lines) + "\n"


def _gaps(rec):
    """The recording's gaps, its damaged places passed over (a damaged
    place's lost samples make a gap), or why they are not known."""
    try:
        return gaps.gaps_of(gaps.analysis(rec, damaged="skip", report=False))
    except (ValueError, EOFError, OSError, RuntimeError) as e:
        return str(e)


def run(args, parser):
    if batch.is_folder(args):
        return batch.check(args, parser)
    rec = open_recording(args.recording)
    files = rec.check()
    sys.stdout.write(check_text(rec, files, _gaps(rec)))
    return 1 if any(f.damages for f in files) else 0
