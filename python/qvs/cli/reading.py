"""What the commands share about reading a recording: what it holds per
channel, the channels asked for, and the damaged places a reading passed
over."""
import sys
import warnings

from ..damage import DamagedDataWarning
from .errors import Failure
from .text import channels_text


def damaged_mode(args):
    """The readers' ``damaged`` argument for the command's --skip-damaged."""
    return "skip" if args.skip_damaged else "raise"


def skippable(args):
    """Whether the command would read past a damaged data file with
    --skip-damaged, which it was not given (an .npz export takes none)."""
    if getattr(args, "skip_damaged", True):
        return False
    return not (args.command == "export" and args.output.lower().endswith(".npz"))


def summary(rec, damaged="raise"):
    """The recording's summary, a reading of its own: with
    ``damaged="skip"`` (--skip-damaged) one that passes over the damaged
    places, which the command reports itself."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DamagedDataWarning)
        return rec.summary(damaged=damaged)


def counts(rec, damaged="raise"):
    """{channel: (samples with a value, absent samples)} of every channel
    with samples, from the recording's summary: what an export's ``counts``
    gives, for the checks that cannot wait for the export."""
    return {c: (s.samples, s.absent) for c, s in summary(rec, damaged).channels.items()}


def known_channels(rec, found):
    """The channels a recording has: its meta file's and those with samples
    in ``found`` (counts)."""
    return sorted(set(rec.channels) | set(found))


def check_channels(rec, channels, found):
    """Refuses channels that the recording has not: neither listed in its
    meta file nor with samples.  ``found()`` gives the recording's counts;
    it is called only when a channel is not listed."""
    unknown = [c for c in dict.fromkeys(channels) if c not in rec.channels]
    if unknown:
        has = known_channels(rec, found())
        missing = [c for c in unknown if c not in has]
        if missing:
            raise Failure(rec.path, "no channel%s %s in this recording; it has %s" % (
                "" if len(missing) == 1 else "s", channels_text(missing),
                "channel%s %s" % ("" if len(has) == 1 else "s", channels_text(has)) if has else "none"))


def with_samples(found, channels):
    """The channels that have samples with a value in ``found`` (counts)."""
    return [c for c in channels if found.get(c, (0, 0))[0]]


def report_passed_over(args, caught, written_as=None):
    """One line on stderr per damaged place that --skip-damaged passed over,
    per overlap's samples passed over and per scaling of an EDF export (its output named as OUT, not as the
    temporary file ``written_as``); other warnings go on as they would."""
    from ..edf import ScaledValuesWarning
    from ..errors import OverlappingSamplesWarning

    for w in caught:
        if issubclass(w.category, DamagedDataWarning):
            sys.stderr.write("qvs %s: passed over: %s\n" % (args.command, w.message))
        elif issubclass(w.category, OverlappingSamplesWarning):
            sys.stderr.write("qvs %s: %s\n" % (args.command, w.message))
        elif issubclass(w.category, ScaledValuesWarning):
            message = str(w.message)
            if written_as:
                message = message.replace(written_as, args.output)
            sys.stderr.write("qvs %s: %s\n" % (args.command, message))
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
