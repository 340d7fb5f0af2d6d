// The arguments every reading of a recording takes: its meta file and the
// `damaged` list, and the channels it selects.
#ifndef QVS_NATIVE_READING_ARGUMENTS_H
#define QVS_NATIVE_READING_ARGUMENTS_H

#include "core/recording.h"

#include <cstdint>

// The channels of an iterable of channel numbers (0 to BLOCK_CHANNELS - 1),
// each once, in the iterable's order, into `keys`.  0, or 1 with an
// exception set.
int channel_keys(PyObject *channels, uint32_t *keys, uint32_t *count);

// The meta path of a call as a path (path_argument), and its `damaged`
// argument checked: None, or the list for the damaged places passed over.
// Null with TypeError raised otherwise.
const char *reading_arguments(PyObject *meta_path, PyObject *damaged);

#endif
