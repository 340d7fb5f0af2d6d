// Damaged places as the package sees them, and the names an exception raised
// for a data file is given.
#ifndef QVS_NATIVE_DAMAGE_RECORDS_H
#define QVS_NATIVE_DAMAGE_RECORDS_H

#include "core/recording_damage.h"

#include <cstdint>

// The path of a listed data file as text (the file system's encoding).
// Null with an exception set.
PyObject *data_file_path_text(const RecordingMeta *meta, uint32_t file_index);

// A damaged place as qvs sees it: {path, offset, skipped, kind, reason,
// last_time_ms}.  Lock held; null with an exception set.
PyObject *damage_object(const RecordingMeta *meta, uint32_t file_index, const RecordingDamage &damage);
// Appends the list's damaged places from the `from`th on to the interpreter
// list `report`.  0, or 1 with an exception set.
int damage_report(const RecordingDamageList *list, const RecordingMeta *meta, PyObject *report, size_t from = 0);

// `damage_text(path, offset, kind, reason, skipped, last_time_ms)`: a
// damaged place in the core's words (recording_damage_message), for qvs's
// Damage; `path` as bytes, kind "file" for a whole file.
PyObject *Native_damage_text(PyObject *module, PyObject *args, PyObject *kwds);

// Names the data file in the exception set for it (an OSError, EOFError,
// RuntimeError or ValueError): `path` and, where it does not change the
// message, `filename`; `offset`, where the failing block begins, when known.
void name_data_file(const RecordingMeta *meta, uint32_t file_index, bool has_offset, uint64_t offset);

#endif
