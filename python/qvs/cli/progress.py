"""The progress of an export: the bar drawn on a terminal and the reach of
its last report."""
import os
import shutil


class ProgressBar:
    """A one-line progress bar on a terminal: called with (done, total),
    shows the fraction done / total, redrawn in place within the terminal's
    width (its last column left free, so that the line never wraps), and
    closed with a newline."""

    WIDEST = 50  # of the bar itself

    def __init__(self, stream, label):
        self.stream, self.label, self.shown, self.drawn = stream, label, False, ""

    def _columns(self):
        try:
            columns = int(os.environ.get("COLUMNS", ""))
        except ValueError:
            columns = 0
        if columns <= 0:
            try:
                columns = os.get_terminal_size(self.stream.fileno()).columns
            except (AttributeError, ValueError, OSError):  # no descriptor, or not a terminal
                columns = shutil.get_terminal_size().columns
        return columns

    def text(self, done, total, columns):
        fraction = min(max(done / total, 0.0), 1.0) if total > 0 else 1.0
        percent = "%3d%%" % int(fraction * 100)
        room = columns - 1
        width = min(room - len(self.label) - len(percent) - 4, self.WIDEST)  # "label [bar] nnn%"
        if width >= 5:
            filled = int(fraction * width)
            return "%s [%s%s] %s" % (self.label, "#" * filled, "." * (width - filled), percent)
        if len(self.label) + 1 + len(percent) <= room:
            return "%s %s" % (self.label, percent)
        return percent.strip()[:max(room, 0)]

    def __call__(self, done, total):
        columns = self._columns()
        text = self.text(done, total, columns)
        if text == self.drawn and self.shown:
            return
        # Spaces over what is left of a longer line drawn before.
        pad = min(max(len(self.drawn) - len(text), 0), max(columns - 1 - len(text), 0))
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self.shown, self.drawn = True, text

    def clear(self):
        """Takes the bar off its line, for lines to be written there; the
        next call draws it again."""
        if self.shown:
            self.stream.write("\r" + " " * len(self.drawn) + "\r")
            self.stream.flush()
            self.shown, self.drawn = False, ""

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown, self.drawn = False, ""


class Reach:
    """The progress callable of an export: keeps the last (done, total) it
    was called with, for telling how far a stopped export got, and draws
    the bar when there is one."""

    def __init__(self, bar):
        self.bar, self.done, self.total = bar, None, None

    def __call__(self, done, total):
        self.done, self.total = done, total
        if self.bar is not None:
            self.bar(done, total)
