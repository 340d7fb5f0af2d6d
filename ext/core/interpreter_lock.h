// The interpreter lock around lock-free work, and raising exceptions from
// code that may run without it.
//
// A LockRelease gives the lock up when it is made and takes it back when it
// goes.  Between the two, the work takes the lock back only briefly: to raise
// an exception, or to run the handlers of signals that arrived meanwhile (so
// that Ctrl-C stops a long export).  The lock is always taken back with the
// thread state saved when it was given up, which keeps an exception in the
// interpreter the work was started from; PyGILState would pick the main
// interpreter's thread state, which is wrong in a sub-interpreter.
#ifndef QVS_INTERPRETER_LOCK_H
#define QVS_INTERPRETER_LOCK_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error_kind.h"

#include <cstdarg>
#include <cstdint>

class LockRelease {
public:
    // Pending signals are looked for at most this often, and the clock is
    // read once per this much work (samples, cells: whatever the caller counts).
    static constexpr int64_t SIGNAL_CHECK_INTERVAL_NS = 50 * 1000 * 1000;
    static constexpr int64_t WORK_PER_CLOCK_READ = 64 * 1024;

    LockRelease();   // called with the lock held: gives it up
    ~LockRelease();  // takes it back
    LockRelease(const LockRelease &) = delete;
    LockRelease &operator=(const LockRelease &) = delete;

    // Raises `type` with a printf-style message under the lock, the
    // exception carrying `kind` (error_kind.h) when one is given.
    void raise(PyObject *type, const char *format, va_list args);
    void raise(ErrorKind kind, PyObject *type, const char *format, va_list args);
    // Raises the OSError of the errno value `error` with `path` as its file
    // name, under the lock, with `kind` when one is given.
    void raise_errno(int error, const char *path);
    void raise_errno(ErrorKind kind, int error, const char *path);

    // Work that runs under the lock at each look for signals, after the
    // handlers (a progress report): 0, or -1 with an exception set, which
    // stops the work as a handler's exception does.
    using Tick = int (*)(void *data);
    void set_tick(Tick tick, void *data)
    {
        tick_ = tick;
        tick_data_ = data;
    }

    // Counts `work` done and runs the handlers of pending signals on its
    // first call and then once SIGNAL_CHECK_INTERVAL_NS have passed since the
    // last look, so that it is cheap to call often: 0, or -1 with the
    // exception a handler raised (KeyboardInterrupt for Ctrl-C).
    int check_signals(int64_t work = 1)
    {
        work_until_clock_read_ -= work;
        return work_until_clock_read_ > 0 ? 0 : check_signals_now();
    }

private:
    int check_signals_now();

    PyThreadState *saved_;
    int64_t next_signal_check_ns_;
    int64_t work_until_clock_read_;
    Tick tick_ = nullptr;
    void *tick_data_ = nullptr;
};

// Each raise below comes in two forms: without a kind, and with the kind
// (and detail) the exception carries (error_kind_attach).

// Raises `type` with a printf-style message from code that runs either with
// the lock held (`released` null) or inside the release `released`.
void raise_in(LockRelease *released, PyObject *type, const char *format, ...);
void raise_in(LockRelease *released, ErrorKind kind, PyObject *type, const char *format, ...);

// Raises the OSError of the errno value `error` (its subclass, such as
// PermissionError, and its text) with `path` as its file name, from code that
// runs either with the lock held (`released` null) or inside `released`.
void raise_errno_in(LockRelease *released, int error, const char *path);
void raise_errno_in(LockRelease *released, ErrorKind kind, int error, const char *path);

// Raises `type` with a printf-style message from code that does not know
// whether its thread holds the lock: directly when it does, otherwise inside
// a PyGILState bracket.  Code that runs inside a LockRelease raises through
// it instead (raise_in), which is right in a sub-interpreter too.
void raise_with_lock(PyObject *type, const char *format, ...);
void raise_with_lock(ErrorKind kind, PyObject *type, const char *format, ...);

#endif
