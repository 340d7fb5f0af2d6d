"""``qvs repair REC OUT_DIR``: a clean copy of a damaged recording."""
import sys

from .. import damage
from .. import open as open_recording
from .errors import Failure
from .text import bytes_text


def run(args, parser):
    rec = open_recording(args.recording)
    try:
        files, written = damage.repair(rec.path, args.out_dir)
    except FileExistsError as e:
        raise Failure(args.out_dir, "%s; the copy goes into a folder without the recording's files" % e)
    except ValueError as e:
        raise Failure(args.out_dir, str(e))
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
    places = sum(len(f.damages) for f in files)
    lines.append("result      %s" % ("the recording was clean: an exact copy" if not places else
                                     "%d damaged place%s left out; the input is as it was" % (
                                         places, "" if places == 1 else "s")))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0
