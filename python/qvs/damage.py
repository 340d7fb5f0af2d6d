"""Recordings as they come back from the field: damaged data files.

A damaged place is a data file that ends inside a block (the power went
while it was written), bytes where a block should begin that are no block
(a worn card's flipped or zeroed bytes), a block whose length leads to no
block, bytes that cannot be read, or a listed file that is missing or no
data file at all.  The native reader finds them (``qvs._native``, with the
exporters' own format core): after a damaged place it takes the blocks up
again only where several valid blocks follow each other, so bytes that merely
look like blocks are never taken for data.

``Recording.check()`` lists every damaged place; ``to_numpy(...,
damaged="skip")``, ``summary(damaged="skip")`` and the exports' ``damaged=
"skip"`` take every good block and pass over the damaged places, each
reported as a ``DamagedDataWarning``; ``repair`` writes a clean copy.
"""
import os
import sys
import warnings

from export import DamagedDataWarning

from . import _native, errors

__all__ = ["Damage", "DataFileCheck", "DamagedDataWarning", "check", "repair", "DAMAGED_MODES"]

DAMAGED_MODES = ("raise", "skip")


class Damage:
    """One damaged place: ``path`` of the data file, ``offset`` (bytes from
    its start), ``kind`` ("cut", "format", "width", "time stamp", "length",
    "unreadable" or "file": the file as a whole), ``reason`` in words,
    ``skipped`` (the bytes passed over from there) and ``last_time_ms`` (the
    time of the last good sample before it in the recording, or None)."""

    __slots__ = ("path", "offset", "kind", "reason", "skipped", "last_time_ms")

    def __init__(self, path, offset, kind, reason, skipped, last_time_ms):
        self.path, self.offset, self.kind, self.reason = path, offset, kind, reason
        self.skipped, self.last_time_ms = skipped, last_time_ms

    @classmethod
    def _of(cls, record):
        return cls(record["path"], record["offset"], record["kind"], record["reason"], record["skipped"],
                   record["last_time_ms"])

    def __str__(self):
        # In the words of the exporters' warnings, which are the format core's.
        return _native.damage_text(os.fsencode(self.path), self.offset, self.kind, self.reason, self.skipped,
                                   self.last_time_ms)

    def __repr__(self):
        return "Damage(%r, offset=%d, kind=%r, skipped=%d)" % (self.path, self.offset, self.kind, self.skipped)


class DataFileCheck:
    """One data file as the check found it: ``path``, ``size``, whether it is
    ``readable`` as a data file at all, its ``runs`` of good blocks ((start,
    end) byte ranges behind its header) and its ``damages``."""

    __slots__ = ("path", "size", "readable", "runs", "damages")

    def __init__(self, record):
        self.path, self.size, self.readable = record["path"], record["size"], record["readable"]
        self.runs = list(record["runs"])
        self.damages = [Damage._of(d) for d in record["damages"]]

    @property
    def good_bytes(self):
        return sum(end - start for start, end in self.runs)

    def __repr__(self):
        return "DataFileCheck(%r, size=%d, readable=%r, damages=%d)" % (self.path, self.size, self.readable,
                                                                         len(self.damages))


def damaged_mode(damaged):
    if damaged not in DAMAGED_MODES:
        raise ValueError("damaged must be 'raise' or 'skip', not %r" % (damaged,))
    return damaged


def _caller_level():
    """The stacklevel of warnings.warn that names the first caller outside
    this package, so that a warning points at the user's line whichever of
    the package's functions was called."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] == __package__:
        level, frame = level + 1, frame.f_back
    return level


def warn(damages):
    """Warns about each damaged place as a DamagedDataWarning."""
    for d in damages:
        warnings.warn(DamagedDataWarning(str(d)), stacklevel=_caller_level())
    return damages


def report(records):
    """Damages of the native records, each warned about."""
    return warn([Damage._of(r) for r in records])


def check(meta_path):
    """Every data file of the recording whose meta file is ``meta_path`` as
    a DataFileCheck, in list order.  A missing or malformed meta file raises
    what the exporters raise for it."""
    return _checks(os.fsencode(meta_path))


def _checks(source):
    """check() of ``source``, the meta file's path as bytes or a snapshot of
    it (``qvs._native.MetaSnapshot``)."""
    return [DataFileCheck(r) for r in _native.scan(source)]


def _write_new(path, chunks):
    """Writes a file that is not there yet (never one that is)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    with os.fdopen(fd, "wb") as f:
        for chunk in chunks:
            f.write(chunk)


def repair(meta_path, out_dir):
    """Writes a clean copy of the recording into the folder ``out_dir``
    (made if missing, and never the recording's own): the meta file as it is,
    and each data file with its header and every good block, byte for byte as
    they are, the damaged places left out; a data file that is missing or no
    data file at all becomes one without blocks, so that the meta file lists
    what there is.  Nothing of the input is written to, nor a file in
    ``out_dir`` that is there already.  Returns the checks of the input's
    data files and the paths written."""
    meta_path = os.fsdecode(os.fspath(meta_path))
    return _repair(_native.read_meta(os.fsencode(meta_path))["snapshot"], meta_path, out_dir)


def _repair(snapshot, meta_path, out_dir):
    """repair() of the recording whose meta file at ``meta_path`` was read
    into ``snapshot``: the data files checked and the meta file copied as the
    snapshot holds it."""
    files = _checks(snapshot)
    out_dir = os.fsdecode(os.fspath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    source_dir = os.path.dirname(os.path.abspath(meta_path))
    if os.path.samefile(out_dir, source_dir):
        raise errors.attach(ValueError("the copy must go to another folder than the recording's own: %s" % out_dir),
                            errors.SAME_FOLDER)
    targets = [os.path.join(out_dir, os.path.basename(meta_path))] + [
        os.path.join(out_dir, os.path.basename(f.path)) for f in files]
    for target in targets:
        if os.path.lexists(target):
            raise errors.attach(FileExistsError("%s is there already" % target), errors.EXISTS)
    written = []
    _write_new(targets[0], [memoryview(snapshot)])
    written.append(targets[0])
    header = _native.data_file_header()
    for f, target in zip(files, targets[1:]):
        if target in written:
            continue  # a name listed twice: one file
        if f.readable:
            _native.copy_good_blocks(f.path, f.runs, target)
        else:
            _write_new(target, [header])
        written.append(target)
    return files, written
