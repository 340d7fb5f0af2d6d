/*
 * Gives up and retakes the interpreter lock around long work, and raises exceptions from code that
 * holds the lock, has released it or cannot tell. Formatted raises end in set_formatted and errno
 * raises in set_errno_error; both need the lock, and their callers differ in how they get it.
 * Inside a release, each method restores saved_, does its work and saves the state again, so the
 * destructor has a state to restore.
 */
#include "interpreter_lock.h"

#include "clock.h"

#include <pythread.h>

#include <cerrno>

namespace {

// Whether the calling thread holds the lock.  The current thread state is
// the lock holder's (before 3.12 whichever thread that is).
bool this_thread_holds_lock()
{
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *current = PyThreadState_GetUnchecked();
#else
    PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
    // Null means that no thread state is current; another thread's state fails the comparison.
    return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

}  // namespace

// The first call of check_signals looks at once: a release may be short,
// and one after another (one per data file) they must not put it off.
LockRelease::LockRelease() : saved_(PyEval_SaveThread()), next_signal_check_ns_(0), work_until_clock_read_(0) {}

LockRelease::~LockRelease()
{
    // An exception raised during the release lives in this thread state, so it is still pending
    // for the caller afterwards.
    PyEval_RestoreThread(saved_);
}

namespace {

// The raises themselves, with the lock held.  No kind: a null name.
void set_formatted(ErrorKind kind, PyObject *type, const char *format, va_list args)
{
    PyErr_FormatV(type, format, args);
    // Passing `type` keeps the kind off a different exception, such as one from a failed
    // formatting.
    error_kind_attach(kind, type);
}

void set_errno_error(ErrorKind kind, int error, const char *path)
{
    // The next call reads errno, which calls made since the failure may have changed.
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    error_kind_attach(kind, PyExc_OSError);
}

}  // namespace

void LockRelease::raise(PyObject *type, const char *format, va_list args)
{
    raise(ErrorKind{nullptr}, type, format, args);
}

void LockRelease::raise(ErrorKind kind, PyObject *type, const char *format, va_list args)
{
    PyEval_RestoreThread(saved_);
    set_formatted(kind, type, format, args);
    saved_ = PyEval_SaveThread();
}

void LockRelease::raise_errno(int error, const char *path)
{
    raise_errno(ErrorKind{nullptr}, error, path);
}

void LockRelease::raise_errno(ErrorKind kind, int error, const char *path)
{
    PyEval_RestoreThread(saved_);
    set_errno_error(kind, error, path);
    saved_ = PyEval_SaveThread();
}

int LockRelease::check_signals_now()
{
    // Refilled before the early return, or every later call would read the clock. With 1000 units
    // per call, 65536 lasts 65 calls and the 66th reads it again.
    work_until_clock_read_ = WORK_PER_CLOCK_READ;
    const int64_t now = monotonic_ns();
    if (now < next_signal_check_ns_)
        return 0;
    next_signal_check_ns_ = now + SIGNAL_CHECK_INTERVAL_NS;
    PyEval_RestoreThread(saved_);
    int result = PyErr_CheckSignals();
    // The tick is skipped after a handler's failure, because an exception is then already pending.
    if (result == 0 && tick_ != nullptr)
        result = tick_(tick_data_);
    saved_ = PyEval_SaveThread();
    return result;
}

namespace {

void raise_in_v(LockRelease *released, ErrorKind kind, PyObject *type, const char *format, va_list args)
{
    // Just one branch runs, so `args` is walked only once.
    if (released != nullptr)
        released->raise(kind, type, format, args);
    else
        set_formatted(kind, type, format, args);
}

void raise_with_lock_v(ErrorKind kind, PyObject *type, const char *format, va_list args)
{
    if (this_thread_holds_lock()) {
        set_formatted(kind, type, format, args);
    } else {
        PyGILState_STATE gil = PyGILState_Ensure();
        set_formatted(kind, type, format, args);
        PyGILState_Release(gil);
    }
}

}  // namespace

void raise_in(LockRelease *released, PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raise_in_v(released, ErrorKind{nullptr}, type, format, args);
    va_end(args);
}

void raise_in(LockRelease *released, ErrorKind kind, PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raise_in_v(released, kind, type, format, args);
    va_end(args);
}

void raise_errno_in(LockRelease *released, int error, const char *path)
{
    raise_errno_in(released, ErrorKind{nullptr}, error, path);
}

void raise_errno_in(LockRelease *released, ErrorKind kind, int error, const char *path)
{
    // A null `released` is the caller's word that it holds the lock; nothing here checks it.
    if (released != nullptr)
        released->raise_errno(kind, error, path);
    else
        set_errno_error(kind, error, path);
}

void raise_with_lock(PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raise_with_lock_v(ErrorKind{nullptr}, type, format, args);
    va_end(args);
}

void raise_with_lock(ErrorKind kind, PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raise_with_lock_v(kind, type, format, args);
    va_end(args);
}
