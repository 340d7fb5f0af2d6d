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
import errno
import os
import shutil
import stat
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


def warn_overlaps(counts, label):
    """Warns once (``OverlappingSamplesWarning``) about the samples a grid
    passed over, ``counts`` by channel (those with none left out), each
    channel named by ``label(channel)``."""
    counts = {c: n for c, n in counts.items() if n}
    if counts:
        warnings.warn(errors.OverlappingSamplesWarning(
            "%d samples passed over where blocks overlap the samples before them (%s)" % (
                sum(counts.values()), ", ".join("%s: %d" % (label(c), n) for c, n in sorted(counts.items()))),
            counts), stacklevel=_caller_level())


def report(records):
    """Damages of the native records, each warned about."""
    return warn([Damage._of(r) for r in records])


def check(meta_path):
    """Every data file of the recording whose meta file is ``meta_path`` as
    a DataFileCheck, in list order.  A missing or malformed meta file raises
    what the exporters raise for it."""
    return _checks(os.fsencode(meta_path))


# The kinds of damage inside a block (a run of 0x00 or 0xff bytes over or in
# it, a channel byte out of its block's channel order), which the exporters'
# plain reading does not see: it would take the block's damaged bytes for
# samples.
INSIDE_BLOCK_KINDS = ("filled", "channel")


def refuse_inside_block(source):
    """For a reading with damaged="raise": raises the first damaged place
    of the recording (``source``, the meta file's path as bytes or a
    snapshot of it) where that is damage inside a block, which a plain
    reading would read as samples, as RuntimeError of kind bad-block in
    the words of ``check``, with ``path``, ``filename`` and ``offset`` as
    the readings give them, before anything is read or written.  A first
    damaged place of another kind is left to the reading, which fails
    there as it always has.  A sample of a channel that the meta file does
    not list is no such place here: a plain reading reads it as that
    channel's, as it always has (and the command line's readings of
    unlisted channels ask for it)."""
    for record in _native.scan(source):
        for found in record["damages"]:
            if found["unlisted"]:
                continue
            first = Damage._of(found)
            if first.kind not in INSIDE_BLOCK_KINDS:
                return
            text = str(first)
            error = RuntimeError('%s; damaged="skip" reads past it' % text)
            # The detail is the place in words without its file and byte,
            # which the exception names in path and offset.
            prefix = "%s: at byte %d: " % (first.path, first.offset)
            detail = text[len(prefix):] if text.startswith(prefix) else text
            errors.attach(error, errors.BAD_BLOCK, detail)
            error.path = error.filename = first.path
            error.offset = first.offset
            raise error


def _checks(source):
    """check() of ``source``, the meta file's path as bytes or a snapshot of
    it (``qvs._native.MetaSnapshot``)."""
    return [DataFileCheck(r) for r in _native.scan(source)]


def _write_new(path, chunks):
    """Writes a file that is not there yet (never one that is), unbuffered,
    so that a failed write is the write of its chunk (kind write-failed or
    no-space, the path named); the chunks' own failures pass as they are."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as e:
        raise errors.output_error(e, path, errors.CANNOT_CREATE)
    with os.fdopen(fd, "wb", buffering=0) as f:
        for chunk in chunks:
            view = memoryview(chunk).cast("B")
            while view:
                try:
                    view = view[f.write(view):]
                except OSError as e:
                    raise errors.output_error(e, path, errors.WRITE_FAILED)


def repair(meta_path, out_dir):
    """Writes a clean copy of the recording into the folder ``out_dir``
    (never the recording's own): the meta file as it is, and each data file
    with its header and every good block, byte for byte as they are, the
    damaged places left out; a data file that is missing or no data file at
    all becomes one without blocks, so that the meta file lists what there
    is.  ``out_dir`` must not be there yet (its parent folders are made
    where they are missing) or be an empty folder: the copy is written into
    a new hidden folder beside it and renamed onto it only when it is
    complete, so that a copy that fails (a full disk, a read error, Ctrl-C)
    leaves nothing behind.  Nothing of the input is written to, nor anything
    that is there already.  Returns the checks of the input's data files and
    the paths written.

    A failure to write the copy is an OSError of kind no-space (ENOSPC),
    write-failed or cannot-create, its ``filename`` the file of ``out_dir``
    it was writing, and ``written`` the bytes the copy held then."""
    meta_path = os.fsdecode(os.fspath(meta_path))
    return _repair(_native.read_meta(os.fsencode(meta_path))["snapshot"], meta_path, out_dir)


# The kinds of a failure to write the copy.
_WRITING_KINDS = (errors.NO_SPACE, errors.WRITE_FAILED, errors.CANNOT_CREATE, errors.OUT_OF_MEMORY)


def _repair(snapshot, meta_path, out_dir):
    """repair() of the recording whose meta file at ``meta_path`` was read
    into ``snapshot``: the data files checked and the meta file copied as the
    snapshot holds it, into a new folder beside ``out_dir`` that is renamed
    onto it when the copy is complete, and removed (with the parent folders
    made for it) on any failure."""
    files = _checks(snapshot)
    out_dir = os.fsdecode(os.fspath(out_dir))
    # A link to a folder stands for the folder.
    target = os.path.realpath(out_dir) if os.path.islink(out_dir) else out_dir
    mode = _empty_folder(target, os.path.dirname(os.path.abspath(meta_path)), out_dir)
    made = _make_folders(os.path.dirname(os.path.abspath(target)))
    work = None
    try:
        work = _new_folder_beside(target)
        written = _write_copy(snapshot, meta_path, files, work)
        if mode is not None:
            os.chmod(work, mode)  # the empty folder's, which the copy replaces
        try:
            os.rename(work, target)
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR):
                raise
            raise errors.attach(FileExistsError(errno.EEXIST, "a folder that was filled while the copy was written: "
                                                "the copy goes into a new or an empty folder", out_dir),
                                errors.EXISTS) from None
    except BaseException as e:
        if work is not None:
            if isinstance(e, OSError) and getattr(e, "kind", None) in _WRITING_KINDS:
                e.written = _folder_bytes(work)
                if isinstance(e.filename, str) and e.filename.startswith(work + os.sep):
                    e.filename = os.path.join(out_dir, e.filename[len(work) + 1:])
            shutil.rmtree(work, ignore_errors=True)
        _remove_folders(made)
        raise
    return files, [os.path.join(out_dir, os.path.basename(path)) for path in written]


def _empty_folder(target, source_dir, name):
    """Refuses a copy into ``target`` (``name`` as the caller gave it) that
    would replace anything: the recording's own folder (kind same-folder), a
    file, or a folder that holds anything (kind exists).  Returns the mode
    of ``target`` when it is an empty folder, None when it is not there."""
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    if os.path.isdir(target) and os.path.samefile(target, source_dir):
        raise errors.attach(ValueError("the copy must go to another folder than the recording's own: %s" % name),
                            errors.SAME_FOLDER)
    if not stat.S_ISDIR(st.st_mode):
        raise errors.attach(FileExistsError(errno.EEXIST, "there already, and no folder: the copy goes into a new "
                                            "or an empty folder", name), errors.EXISTS)
    if os.listdir(target):
        raise errors.attach(FileExistsError(errno.EEXIST, "a folder that holds files already: the copy goes into "
                                            "a new or an empty folder", name), errors.EXISTS)
    return stat.S_IMODE(st.st_mode)


def _make_folders(folder):
    """Makes ``folder`` and its missing parents; returns those it made,
    outermost first."""
    missing = []
    while folder and not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    made = []
    try:
        for path in reversed(missing):
            os.mkdir(path)
            made.append(path)
    except OSError as e:
        _remove_folders(made)
        raise errors.output_error(e, missing[0], errors.CANNOT_CREATE)
    return made


def _remove_folders(made):
    """Removes the folders that _make_folders made, innermost first, as far
    as they are empty."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            return


def _new_folder_beside(target):
    """A new, hidden folder beside ``target``, in the same file system, so
    that it can be renamed onto it."""
    parent, name = os.path.split(os.path.abspath(target))
    while len(os.fsencode(name)) > 100:  # room for the rest within a name's 255 bytes
        name = name[:-1]
    for _ in range(100):
        work = os.path.join(parent, ".%s.%s.part" % (name, os.urandom(4).hex()))
        try:
            os.mkdir(work)
            return work
        except FileExistsError:
            continue
        except OSError as e:
            raise errors.output_error(e, target, errors.CANNOT_CREATE)
    raise errors.attach(FileExistsError(errno.EEXIST, "no free temporary name beside it", target),
                        errors.CANNOT_CREATE)


def _folder_bytes(folder):
    total = 0
    try:
        for name in os.listdir(folder):
            total += os.lstat(os.path.join(folder, name)).st_size
    except OSError:
        pass
    return total


def _write_copy(snapshot, meta_path, files, out_dir):
    """Writes the copy's files into the folder ``out_dir`` (new, empty);
    returns their paths."""
    targets = [os.path.join(out_dir, os.path.basename(meta_path))] + [
        os.path.join(out_dir, os.path.basename(f.path)) for f in files]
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
    return written
