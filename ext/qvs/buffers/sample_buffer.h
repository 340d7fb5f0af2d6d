// SampleBuffer: a vector of samples that owns its memory and lends it to the
// interpreter through the buffer protocol, so that numpy wraps it without a
// copy and without the module needing numpy's headers.
#ifndef QVS_NATIVE_BUFFERS_SAMPLE_BUFFER_H
#define QVS_NATIVE_BUFFERS_SAMPLE_BUFFER_H

#include "qvs/buffers/sample_store.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject SampleBufferType;
int sample_buffer_type_ready();
// A SampleBuffer taking over `store` (`length` entries; its block may be
// null when `length` is 0).  On failure the store is freed and null is
// returned with an exception set.
PyObject *sample_buffer_new(SampleStore store, Py_ssize_t length);

// The buffers of a channel's output, which it empties: (times, values), or
// (times, values, absent) with int32 values.  Null with an exception set.
PyObject *channel_arrays_result(ChannelArrays *a);

#endif
