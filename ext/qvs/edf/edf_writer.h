// `write_edf`: a stored recording as an EDF+ or BDF+ file, written as it is
// read, in constant memory however long the recording is.
#ifndef QVS_NATIVE_EDF_EDF_WRITER_H
#define QVS_NATIVE_EDF_EDF_WRITER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *Native_write_edf(PyObject *module, PyObject *args, PyObject *kwds);

#endif
