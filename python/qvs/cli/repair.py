"""``qvs repair REC OUT_DIR``: a clean copy of a damaged recording."""
import os
import sys

from .. import damage
from .. import errors as kinds
from .. import open as open_recording
from .errors import Failure, kind_of
from .output import failed_write
from .text import bytes_text, damage_lines, lower_first


def run(args, parser):
    rec = open_recording(args.recording)
    try:
        files, written = damage.repair(rec.path, args.out_dir)
    except ValueError as e:
        if kind_of(e) != kinds.SAME_FOLDER:
            raise
        raise Failure(args.out_dir, str(e))
    except OSError as e:
        # The copy cannot go there, or writing it failed: nothing of it is left.
        kind = kind_of(e)
        if kind == kinds.EXISTS:
            raise Failure(args.out_dir, e.strerror or str(e))
        if kind == kinds.CANNOT_CREATE and e.errno is not None:
            reason = "cannot be created: " + lower_first(e.strerror or os.strerror(e.errno))
        elif kind in (kinds.NO_SPACE, kinds.WRITE_FAILED):
            reason = failed_write(e, args.out_dir, getattr(e, "written", None))
        else:
            raise
        raise Failure(args.out_dir, "%s; nothing was written to %s" % (reason, args.out_dir))
    lines = ["recording   %s" % rec.path, "copy        %s" % written[0]]
    for f, path in zip(files, written[1:]):
        if not f.damages:
            lines.append("  %s: copied whole (%s)" % (path, bytes_text(f.size)))
        elif not f.readable:
            lines.append("  %s: no data file in the recording (%s), written without blocks" % (
                path, f.damages[0].reason))
        else:
            lines.append("  %s: %s of %s kept, %d damaged place%s left out" % (
                path, bytes_text(f.good_bytes), bytes_text(f.size), len(f.damages),
                "" if len(f.damages) == 1 else "s"))
            lines += damage_lines(f.damages, "    ")
    places = sum(len(f.damages) for f in files)
    lines.append("result      %s" % ("the recording was clean: an exact copy" if not places else
                                     "%d damaged place%s left out; the input is as it was" % (
                                         places, "" if places == 1 else "s")))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0
