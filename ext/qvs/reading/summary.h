// `summary`: what the data files of a stored recording hold, counted from
// their block headers over the blocks the exporters accept.
#ifndef QVS_NATIVE_READING_SUMMARY_H
#define QVS_NATIVE_READING_SUMMARY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *Native_summary(PyObject *module, PyObject *args, PyObject *kwds);

#endif
