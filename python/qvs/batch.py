"""The recordings found under folders, for the commands and readings that
take many at once.

A recording is its meta file.  Under a folder, a file is taken for one by
its header, through the meta file's own reading (the file name plays no
part): a file that reads as a meta file is a recording, and so is one that
begins as one and fails further on (a meta file cut short or with a bad
field), which a command then reports as failed.  Passed over are the files
that the reading refuses as no meta file (their first bytes are not a meta
file's magic number, which is all it reads of them), empty files, files
that cannot be opened, anything that is no regular file, and the data files
that a recording found there lists.

    import qvs.batch
    for path in qvs.batch.find_recordings(["week1", "extra/recording.qvrm"]):
        print(path)
"""
from __future__ import annotations

import os
import stat
from typing import Dict, List, Optional, Sequence, Set, Union

from . import _native
from . import errors as kinds

__all__ = ["find_recordings", "meta_file"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# What the meta reading raises about a file.
_READ_ERRORS = (OSError, EOFError, ValueError, RuntimeError, MemoryError)
# Kinds of a file that cannot be looked into: neither a recording nor not one.
_UNOPENED = (kinds.NO_SUCH_FILE, kinds.CANNOT_OPEN, kinds.NOT_A_REGULAR_FILE)


def meta_file(path: PathArg) -> Optional[List[str]]:
    """Whether the regular file ``path`` is a recording's meta file, by its
    header: its data files' paths when it reads as one, [] when it begins
    as one and its reading fails further on, None when it is none (or is
    empty, or cannot be opened)."""
    try:
        if os.stat(path).st_size == 0:
            return None
        meta = _native.read_meta(os.fsencode(path))
    except _READ_ERRORS as e:
        kind = getattr(e, "kind", None)
        if kind is None or kind == kinds.NOT_A_META_FILE or kind in _UNOPENED:
            return None
        return []
    return [os.fsdecode(p) for p in meta["data_files"]]


def _walk(folder: str) -> List[str]:
    """The regular files under ``folder``, in the order of their sorted
    paths (folders' symbolic links are not followed)."""
    found = []
    for top, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(top, name)
            try:
                if stat.S_ISREG(os.stat(path).st_mode):
                    found.append(path)
            except OSError:
                pass
    return found


def find_recordings(paths: Sequence[PathArg]) -> List[str]:
    """The meta files of ``paths``: a path that is a folder stands for every
    recording under it (found by its header, as above, in the order of the
    sorted paths), any other for the recording whose meta file it is, as
    given (whether or not it is one, so that its reading says what it is).
    A recording met twice (the same file by another path) is listed once,
    where it is first met."""
    found: List[str] = []
    seen: Set[str] = set()
    listed: Set[str] = set()  # the data files of the recordings read under the folders
    for given in paths:
        path = os.fsdecode(os.fspath(given))
        if os.path.isdir(path):
            candidates: Dict[str, List[str]] = {}
            for file in _walk(path):
                data_files = meta_file(file)
                if data_files is not None:
                    candidates[file] = data_files
                    listed.update(os.path.realpath(d) for d in data_files)
            chosen = [file for file in candidates if os.path.realpath(file) not in listed]
        else:
            chosen = [path]
        for file in chosen:
            key = os.path.realpath(file)
            if key not in seen:
                seen.add(key)
                found.append(file)
    return found
