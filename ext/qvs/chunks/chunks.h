// `chunks`: a stored recording's samples window by window, as `decode` gives
// them for the whole recording, each data file read once, in order.
#ifndef QVS_NATIVE_CHUNKS_CHUNKS_H
#define QVS_NATIVE_CHUNKS_CHUNKS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The iterator type that `chunks` returns.
extern PyTypeObject ChunksType;
int chunks_type_ready();

PyObject *Native_chunks(PyObject *module, PyObject *args, PyObject *kwds);

#endif
