"""The words the commands share: sizes, lists of channels and the lines of
damaged places."""


def megabytes(size):
    return "%.1f MB" % (size / 1e6)


def bytes_text(size):
    """A file's size: in bytes when small, else in megabytes."""
    return "%d bytes" % size if size < 100000 else megabytes(size)


def channels_text(channels):
    return ", ".join(str(c) for c in channels) or "none"


def lower_first(text):
    return text[:1].lower() + text[1:]


def damage_lines(damages, indent="  "):
    """One line per damaged place: the file, the byte where it begins, what
    is wrong, the bytes passed over and the last good sample before it."""
    return ["%s%s" % (indent, d) for d in damages]


def gap_lines(found):
    """The lines of ``qvs info`` and ``qvs check`` about the recording's gaps
    (``found``: qvs.gaps.gaps), or why they are not known (``found`` an
    exception's words)."""
    if isinstance(found, str):
        return ["gaps        not known: %s" % found]
    if not found:
        return ["gaps        none"]
    lines = ["gaps        %d (a channel's samples stop and resume later than its rate says)" % len(found),
             "  start [s]   length [s]  channels"]
    for gap in found:
        lines.append("  %9.3f %12.3f  %s" % (gap.start_ms / 1000.0, gap.length_ms / 1000.0,
                                            channels_text(gap.channels)))
    return lines
