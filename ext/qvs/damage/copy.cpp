// `copy_good_blocks` (see copy.h).
#include "qvs/damage/copy.h"

#include "core/pytype.h"
#include "core/recording_damage.h"
#include "core/recording_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Owns a reference.
struct Reference {
    PyObject *object;
    explicit Reference(PyObject *o) : object(o) {}
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;
    ~Reference() { Py_XDECREF(object); }
};

// The runs argument, a sequence of (start, end) pairs of byte offsets, as
// start, end, start, ...  0, or 1 with an exception set.
int runs_argument(PyObject *object, RawVector<uint64_t> *runs)
{
    // PySequence_Fast hands back a new reference, released below on success and failure alike; the
    // items read from it are borrowed.
    PyObject *items = PySequence_Fast(object, "runs must be a sequence of (start, end) pairs");
    if (items == nullptr)
        return 1;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    int failed = 0;
    for (Py_ssize_t i = 0; !failed && i < n; i++) {
        unsigned long long start, end;
        PyObject *pair = PySequence_Fast_GET_ITEM(items, i);
        // The tuple check comes first because PyArg_ParseTuple raises SystemError, not TypeError,
        // for a non-tuple. That check sets no exception itself, so one is added here, while an
        // error from the parsing is kept.
        if (!PyTuple_Check(pair) || !PyArg_ParseTuple(pair, "KK", &start, &end)) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "runs must be a sequence of (start, end) pairs");
            failed = 1;
        } else if (start > end) {
            // Equal ends pass as an empty run: (8, 8) is accepted, (9, 8) raises ValueError.
            PyErr_SetString(PyExc_ValueError, "a run must not end before it starts");
            failed = 1;
        } else if (!runs->push(start) || !runs->push(end)) {
            raise_no_memory();
            failed = 1;
        }
    }
    Py_DECREF(items);
    return failed;
}

}  // namespace

PyObject *Native_copy_good_blocks(PyObject *, PyObject *args)
{
    PyObject *path_object, *runs_object, *out_object;
    if (!PyArg_ParseTuple(args, "O&OO&:copy_good_blocks", PyUnicode_FSConverter, &path_object, &runs_object,
                          PyUnicode_FSConverter, &out_object))
        return nullptr;
    // The converter gives new references to bytes objects. They are owned from here to the return,
    // since the error messages at the end still use path and out.
    Reference path_owner(path_object), out_owner(out_object);
    const char *path = path_argument(path_object);
    // A null out stands for either path failing, so the one test below covers both.
    const char *out = path != nullptr ? path_argument(out_object) : nullptr;
    RawVector<uint64_t> runs;
    if (out == nullptr || runs_argument(runs_object, &runs))
        return nullptr;
    int in_fd = -1, out_fd = -1, open_error, error = 0, close_error = 0;
    uint64_t written = 0;
    RecordingCopyFailure failure = RecordingCopyFailure::NONE;
    {
        // Inside this block failures are only stored as numbers; the exceptions are raised after
        // it, once the lock is held again.
        LockRelease released;  // a slow card or network file system
        open_error = open_without_waiting(path, O_RDONLY, 0, true, &in_fd);
        if (open_error == 0) {
            // O_EXCL makes an existing file fail with EEXIST, so the unlink below can only follow
            // a creation by this call.
            out_fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out_fd < 0)
                error = errno;
        }
        if (out_fd >= 0) {
            // The runs lie flat, two numbers each: [(0, 10), (20, 30)] has size 4 and is passed as
            // 2 runs.
            failure = recording_copy_good_blocks(in_fd, out_fd, runs.data, runs.size / 2, &written, &error);
            // The close runs whatever the copy gave, as it stands first in the condition. Its
            // error can report a delayed write failure, but it never replaces an earlier one.
            if (close(out_fd) != 0 && failure == RecordingCopyFailure::NONE) {
                close_error = errno;
                failure = RecordingCopyFailure::WRITE;
                error = close_error;
            }
            if (failure != RecordingCopyFailure::NONE)
                unlink(out);  // the file this call made, and nothing half written stays
        }
        if (in_fd >= 0)
            close(in_fd);
    }
    // This must be tested before out_fd, which is also -1 when the input did not open.
    if (open_error != 0) {
        recording_raise_open_error(open_error, path);
        return nullptr;
    }
    if (out_fd < 0) {
        raise_errno_in(nullptr,
                       error == EEXIST ? error_kind::EXISTS : error_kind_of_errno(error, error_kind::CANNOT_CREATE),
                       error, out);
        return nullptr;
    }
    switch (failure) {
    case RecordingCopyFailure::NONE:
        return PyLong_FromUnsignedLongLong(written);
    case RecordingCopyFailure::READ:
        raise_errno_in(nullptr, error_kind_of_errno(error, error_kind::UNREADABLE), error, path);
        return nullptr;
    case RecordingCopyFailure::WRITE:
        raise_errno_in(nullptr, error_kind_of_errno(error, error_kind::WRITE_FAILED), error, out);
        return nullptr;
    case RecordingCopyFailure::CHANGED:
        raise_in(nullptr, error_kind::CHANGED, PyExc_EOFError, "%s changed while it was copied", path);
        return nullptr;
    default:
        return raise_no_memory();
    }
}
