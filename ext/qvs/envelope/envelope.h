// `column_groups`: a plot's samples grouped by pixel column, each group's
// minimum and maximum, for the envelope that qvs.plot draws.
#ifndef QVS_NATIVE_ENVELOPE_ENVELOPE_H
#define QVS_NATIVE_ENVELOPE_ENVELOPE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *Native_column_groups(PyObject *module, PyObject *args, PyObject *kwds);

#endif
