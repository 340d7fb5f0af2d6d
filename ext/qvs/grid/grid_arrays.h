// `grid`: each channel's samples on the slots of its own rate (grid.h), as
// one float64 vector per channel, for the package's conversions into tools
// that hold one rate per signal (MNE, pandas).
#ifndef QVS_NATIVE_GRID_GRID_ARRAYS_H
#define QVS_NATIVE_GRID_GRID_ARRAYS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *Native_grid(PyObject *module, PyObject *args, PyObject *kwds);

#endif
