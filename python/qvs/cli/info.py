"""``qvs info REC``: what a recording holds."""
import sys

from .. import gaps
from .. import open as open_recording
from . import batch, reading
from .text import damage_lines, gap_lines, megabytes


def _value_text(value):
    if isinstance(value, list):
        return ", ".join(_value_text(v) for v in value)
    if value is None:
        return "(no value)"
    return str(value)


def info_text(rec):
    """The readable summary that ``qvs info`` prints; a damaged recording's
    damaged places are listed, and the rest counted."""
    summary = reading.summary(rec, "skip")
    lines = ["recording   %s" % rec.path,
             "device      %s  %s" % (rec.device_name, rec.device_address),
             "format      version %d, data format %s" % (rec.version, rec.data_format.rstrip(b"\x00").decode(
                 "latin-1"))]
    lines.append("parameters  %d" % len(rec.parameters))
    width = max([len(p.name) for p in rec.parameters] + [0])
    for p in rec.parameters:
        lines.append("  %-*s  %s" % (width, p.name, _value_text(p.value)))
    lines.append("channels    %s" % (", ".join(str(c) for c in rec.channels) or "(none listed)"))
    lines.append("data files  %d, %s" % (len(rec.data_files), megabytes(summary.data_bytes)))
    for path in rec.data_files:
        lines.append("  %s" % path)
    if summary.damages:
        lines.append("damaged     %d place%s passed over below (qvs check lists them; qvs repair makes a clean copy)"
                     % (len(summary.damages), "" if len(summary.damages) == 1 else "s"))
        lines += damage_lines(summary.damages)
    if summary.start_ms is None:
        lines.append("duration    no samples")
    else:
        lines.append("duration    %.3f s (%.3f s to %.3f s)"
                     % (summary.duration_s, summary.start_ms / 1000.0, summary.end_ms / 1000.0))
    lines.append("blocks      %d accepted, %d dropped (not later than the block before)"
                 % (summary.blocks, summary.dropped_blocks))
    lines.append("samples     %d with values, %d absent" % (summary.samples, summary.absent))
    grid, irregular = _grid(rec)
    if summary.channels:
        rates = {} if grid is None else {c: record["rate"][0] / record["rate"][1]
                                         for c, record in grid["channels"].items() if record["samples"]}
        lines.append("  channel    samples     absent    first [s]     last [s]   rate [Hz]  unit")
        for channel, c in summary.channels.items():
            quantity, unit, factor = rec.unit(channel)
            rate = rates.get(channel)
            lines.append("  %7d %10d %10d %12.3f %12.3f %11s  %s [%s]%s" % (
                channel, c.samples, c.absent, c.first_ms / 1000.0, c.last_ms / 1000.0,
                "-" if rate is None else "%.6g" % rate, quantity, unit,
                "" if factor == 1 else ", the stored value x %g" % factor))
        if irregular:
            lines.append("  rates: %s" % irregular)
    if summary.start_ms is not None:
        lines += gap_lines("the channels' rates are not known (above)" if grid is None else
                           gaps.gaps_of(grid))
    lines.append("start time  %s" % ("not stored in the recording (an EDF export takes --start-time)"
                                     if rec.start_time is None else rec.start_time.isoformat()))
    return "\n".join(lines) + "\n"


def _grid(rec):
    """The sample grid's analysis (each channel's rate and runs of slots,
    damaged places passed over), and why there is none when the channels do
    not hold one rate each."""
    try:
        return gaps.analysis(rec, damaged="skip", report=False), None
    except (ValueError, EOFError, OSError, RuntimeError) as e:
        return None, str(e)


def run(args, parser):
    if batch.is_folder(args):
        return batch.info(args, parser, info_text)
    sys.stdout.write(info_text(open_recording(args.recording)))
    return 0
