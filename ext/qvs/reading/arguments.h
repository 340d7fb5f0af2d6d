// The arguments every reading of a recording takes: its meta file (a path or
// a snapshot) and the `damaged` list, and the channels it selects.
#ifndef QVS_NATIVE_READING_ARGUMENTS_H
#define QVS_NATIVE_READING_ARGUMENTS_H

#include "qvs/meta/snapshot.h"

#include <cstdint>

// The channels of an iterable of channel numbers (0 to BLOCK_CHANNELS - 1),
// each once, in the iterable's order, into `keys`.  0, or 1 with an
// exception set.
int channel_keys(PyObject *channels, uint32_t *keys, uint32_t *count);

// The meta file of a call (meta_source: a path or a snapshot), and its
// `damaged` argument checked: None, or the list for the damaged places
// passed over.  0, or 1 with TypeError (or meta_source's exception) raised.
int reading_arguments(PyObject *meta, PyObject *damaged, MetaSource *source);

// A window bound: None (no bound, `has` false) or a number that is not NaN.
// 0, or 1 with an exception set.
int bound_argument(PyObject *object, const char *name, bool *has, double *bound);

// The window start_ms <= t < stop_ms of a reading's `start_ms` and
// `stop_ms` arguments (each None or a number), a bound that is None as an
// infinity.  0, or 1 with an exception set.
int window_arguments(PyObject *start_ms, PyObject *stop_ms, double *from, double *to);

#endif
