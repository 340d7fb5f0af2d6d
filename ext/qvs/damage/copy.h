// `copy_good_blocks`: the clean copy of one data file, for qvs repair.
#ifndef QVS_NATIVE_DAMAGE_COPY_H
#define QVS_NATIVE_DAMAGE_COPY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// copy_good_blocks(path, runs, out_path): writes a new file at `out_path`
// (never over one that is there) holding the data file's header and its
// runs of good blocks [(start, end), ...] as check() found them, byte for
// byte, a block that damage cut with its count lowered to the samples it
// keeps (recording_copy_good_blocks).  Returns the bytes written.  A file
// that cannot be written is removed again; its OSError keeps the errno and
// has the kind no-space for ENOSPC (write-failed, cannot-create or exists
// otherwise); a data file that is no longer what was checked raises EOFError
// of kind changed.
PyObject *Native_copy_good_blocks(PyObject *module, PyObject *args);

#endif
