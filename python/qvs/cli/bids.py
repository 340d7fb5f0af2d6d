"""``qvs bids ROOT REC...``: the recordings written into the EEG-BIDS
dataset at ROOT (``qvs.bids.write``), one line per file written."""
import sys
import warnings

from .. import bids
from ..damage import DamagedDataWarning
from . import reading
from .errors import FILE_ERRORS, Failure, describe
from .progress import ProgressBar, Reach


def run(args, parser):
    try:
        bids.check_arguments(subject=args.subject, task=args.task, session=args.session, run=args.run,
                             reference=args.reference)
    except ValueError as e:
        parser.error("--" + str(e))
    bar = ProgressBar(sys.stderr, "writing") if sys.stderr.isatty() else None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DamagedDataWarning)
            try:
                written = bids.write(args.root, args.recording, subject=args.subject, task=args.task,
                                     session=args.session, run=args.run, format=args.format, names=args.names,
                                     types=args.types, line_freq=args.line_freq, reference=args.reference,
                                     damaged=reading.damaged_mode(args), progress=Reach(bar))
            except FILE_ERRORS as e:
                rec = getattr(e, "recording", None)
                file, reason = describe(e, rec or args.root, meta_file=rec, skippable=reading.skippable(args))
                raise Failure(file, reason.replace("names=", "--names").replace("types=", "--types")) from None
    except KeyboardInterrupt:
        raise Failure(args.root, "interrupted; no file of the recording being written was left", status=130) from None
    finally:
        if bar is not None:
            bar.close()
    reading.report_passed_over(args, caught, args.root)
    for path in written:
        sys.stdout.write("%s\n" % path)
    return 0
