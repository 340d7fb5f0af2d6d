// A stored recording's meta file as the package reads it: `read_meta` (its
// fields, the typed values of its parameters, its channels and the paths of
// its data files), `channel_unit` (a channel's quantity and unit) and
// `quantities` (every quantity's units).
#ifndef QVS_NATIVE_META_META_RECORDS_H
#define QVS_NATIVE_META_META_RECORDS_H

#include "core/recording_meta.h"

#include <cstdint>

// The path of a listed data file as bytes: the meta file's directory and the
// listed name, however long.  Null with an exception set.
PyObject *meta_data_file_path(const RecordingMeta *meta, uint32_t file_index);

PyObject *Native_read_meta(PyObject *module, PyObject *meta_path);
PyObject *Native_channel_unit(PyObject *module, PyObject *args, PyObject *kwds);
// The core's quantities (core/quantities.h), in the order of a triple.
PyObject *Native_quantities(PyObject *module, PyObject *unused);

#endif
