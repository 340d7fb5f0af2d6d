"""The output file of a command, which appears only when it is complete, and
the reasons a write of it failed."""
import errno
import os
import stat

from .. import errors as kinds
from .errors import Failure, file_of, kind_of, reason_of
from .text import lower_first, megabytes


class Output:
    """Where a command writes its output file ``path``.

    A regular file, or a name not taken yet, is written under a hidden
    temporary name beside it (``write_path``), created exclusively in the
    same folder so that ``commit`` renames it onto the output in one step;
    ``discard`` removes it.  A symbolic link is followed, so that its target
    is replaced as writing through it would.  A device or FIFO is written
    directly (``direct``).  The output must not be a file of ``recording``
    (its meta or data files: qvs.model.check_output, the check of every
    writer of qvs)."""

    def __init__(self, path, recording=None):
        self.path = path
        self.target = os.path.realpath(path) if os.path.islink(path) else path
        self.temp = None
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise Failure(path, "cannot be written: " + lower_first(e.strerror or os.strerror(e.errno)))
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise Failure(path, "is a folder")
            if recording is not None:
                try:
                    recording._check_output(self.target)
                except ValueError as e:
                    if kind_of(e) != kinds.OUTPUT_IS_RECORDING:
                        raise
                    raise Failure(path, reason_of(e))
        self.direct = st is not None and not stat.S_ISREG(st.st_mode)
        self.mode = stat.S_IMODE(st.st_mode) if st is not None and not self.direct else None
        if self.mode is not None and not os.access(self.target, os.W_OK):
            # The rename would replace it; writing it in place would be refused.
            raise Failure(path, "cannot be written: permission denied")
        if not self.direct:
            self.temp = self._create()

    def _create(self):
        folder, name = os.path.split(self.target)
        while len(os.fsencode(name)) > 100:  # room for the rest within a name's 255 bytes
            name = name[:-1]
        for _ in range(100):
            temp = os.path.join(folder, ".%s.%s.part" % (name, os.urandom(4).hex()))
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            except FileExistsError:
                continue
            except OSError as e:
                if e.errno == errno.ENOSPC:
                    raise Failure(self.path, "no space left on device while writing %s (0.0 MB written)"
                                  % self.path)
                if e.errno == errno.ENOENT:
                    raise Failure(self.path, "cannot be created: there is no folder %s" % folder)
                reason = lower_first(e.strerror or os.strerror(e.errno))
                if e.errno in (errno.EACCES, errno.EPERM):
                    reason += " for a new file in %s, where it is written first" % (folder or ".")
                raise Failure(self.path, "cannot be written: " + reason)
            os.close(fd)
            return temp
        raise Failure(self.path, "cannot be created: no free temporary name beside it")

    @property
    def write_path(self):
        return self.target if self.temp is None else self.temp

    def written(self):
        """Bytes written so far into the temporary file (None when written
        directly)."""
        if self.temp is None:
            return None
        try:
            return os.stat(self.temp).st_size
        except OSError:
            return 0

    def commit(self):
        if self.temp is None:
            return
        if self.mode is not None:
            os.chmod(self.temp, self.mode)  # the replaced file's permissions
        os.rename(self.temp, self.target)
        self.temp = None

    def discard(self):
        if self.temp is None:
            return
        try:
            os.unlink(self.temp)
        except FileNotFoundError:
            pass
        self.temp = None


def write_failure(error, output):
    """The reason of a failed write of the output, or None when ``error``
    is no such failure: a write that failed (kinds write-failed and
    no-space), or an OSError with an errno about the output (it cannot be
    created or opened)."""
    kind = kind_of(error)
    named = file_of(error)
    ours = named is not None and named in (output.temp, output.target)
    if kind in (kinds.WRITE_FAILED, kinds.NO_SPACE) or (
            isinstance(error, OSError) and error.errno == errno.ENOSPC and (ours or kind == kinds.CANNOT_CREATE)):
        return failed_write(error, output.path, output.written())
    if isinstance(error, OSError) and error.errno is not None and (ours or kind == kinds.CANNOT_CREATE):
        return "cannot be written: " + lower_first(error.strerror or os.strerror(error.errno))
    return None


def failed_write(error, path, written):
    """The words of a write of ``path`` that failed with ``error`` (of kind
    no-space or write-failed) after ``written`` bytes (None: not known)."""
    amount = "" if written is None else " (%s written)" % megabytes(written)
    if kind_of(error) == kinds.NO_SPACE or getattr(error, "errno", None) == errno.ENOSPC:
        return "no space left on device while writing %s%s" % (path, amount)
    return "writing %s failed%s" % (path, amount)
