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
    return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

}  // namespace

// The first call of check_signals looks at once: a release may be short,
// and one after another (one per data file) they must not put it off.
LockRelease::LockRelease() : saved_(PyEval_SaveThread()), next_signal_check_ns_(0), work_until_clock_read_(0) {}

LockRelease::~LockRelease()
{
    PyEval_RestoreThread(saved_);
}

void LockRelease::raise(PyObject *type, const char *format, va_list args)
{
    PyEval_RestoreThread(saved_);
    PyErr_FormatV(type, format, args);
    saved_ = PyEval_SaveThread();
}

namespace {

void set_errno_error(int error, const char *path)
{
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
}

}  // namespace

void LockRelease::raise_errno(int error, const char *path)
{
    PyEval_RestoreThread(saved_);
    set_errno_error(error, path);
    saved_ = PyEval_SaveThread();
}

int LockRelease::check_signals_now()
{
    work_until_clock_read_ = WORK_PER_CLOCK_READ;
    const int64_t now = monotonic_ns();
    if (now < next_signal_check_ns_)
        return 0;
    next_signal_check_ns_ = now + SIGNAL_CHECK_INTERVAL_NS;
    PyEval_RestoreThread(saved_);
    int result = PyErr_CheckSignals();
    if (result == 0 && tick_ != nullptr)
        result = tick_(tick_data_);
    saved_ = PyEval_SaveThread();
    return result;
}

void raise_in(LockRelease *released, PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (released != nullptr)
        released->raise(type, format, args);
    else
        PyErr_FormatV(type, format, args);
    va_end(args);
}

void raise_errno_in(LockRelease *released, int error, const char *path)
{
    if (released != nullptr)
        released->raise_errno(error, path);
    else
        set_errno_error(error, path);
}

void raise_with_lock(PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (this_thread_holds_lock()) {
        PyErr_FormatV(type, format, args);
    } else {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyErr_FormatV(type, format, args);
        PyGILState_Release(gil);
    }
    va_end(args);
}
