"""The ``qvs`` command: ``qvs info REC``, ``qvs check REC``, ``qvs export REC
OUT.csv|OUT.txt|OUT.edf|OUT.bdf|OUT.npz``, ``qvs plot REC -o
OUT.png|OUT.svg|OUT.pdf``, ``qvs repair REC OUT_DIR`` and ``qvs bids ROOT
REC...``, REC being a recording's meta file; ``qvs info`` and ``qvs check``
also take a folder, and ``qvs export SRC... --to FORMAT --out DIR`` exports
every recording of folders and meta files (the module batch).

Exit status: 0 on success; 1 when the recording cannot be read, the output
cannot be written or would hold no samples, with one line on stderr,
``qvs COMMAND: FILE: reason`` (and from ``qvs check`` when the recording is
damaged); 2 for a wrong command line (argparse's); 130 when stopped by
Ctrl-C.  A damaged recording fails ``export`` and ``plot`` at its first
damaged place unless ``--skip-damaged`` is given, which reads every good
block and reports each damaged place passed over in one line on stderr.

An output file is written under a temporary name beside it and renamed onto
it only when it is complete, so that it never holds a partial export or
plot; a device or FIFO is written directly.

Each command is a module of its own (info, check, export, plot, repair, bids) with
a ``run(args, parser)``; the parser, the output file, the progress bar and
the failures with their reasons are modules beside them.
"""
import sys

from . import bids, check, export, info, plot, reading, repair
from .errors import FILE_ERRORS, Failure, MissingPackage, describe
from .parser import make_parser
from .progress import ProgressBar

__all__ = ["main", "make_parser", "describe", "Failure", "MissingPackage", "ProgressBar"]

# What each command runs, by its name on the command line.
COMMANDS = {"info": info.run, "check": check.run, "repair": repair.run, "export": export.run, "plot": plot.run,
            "bids": bids.run}


def _fail(command, file, reason):
    sys.stderr.write("qvs %s: %s: %s\n" % (command, file, " ".join(reason.split())))


def main(argv=None):
    parser = make_parser()
    return run(parser.parse_args(argv), parser)


def run(args, parser):
    """Runs the command of the parsed ``args``: its exit status, its
    failure in one line on stderr."""
    try:
        return COMMANDS[args.command](args, parser)
    except Failure as e:
        if e.status == 130 and sys.stderr.isatty():
            sys.stderr.write("\n")  # past the ^C the terminal shows
        _fail(args.command, e.file, e.reason)
        return e.status
    except KeyboardInterrupt:
        if sys.stderr.isatty():
            sys.stderr.write("\n")
        _fail(args.command, args.recording, "interrupted")
        return 130
    except MissingPackage as e:
        sys.stderr.write("%s\n" % e)
        return 1
    except FILE_ERRORS as e:
        rec = getattr(args, "recording", None)
        file, reason = describe(e, rec, meta_file=rec, skippable=reading.skippable(args))
        _fail(args.command, file, reason)
        return 1
