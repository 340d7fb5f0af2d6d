// The loop over a recording's data files that passes over their damaged
// places: every good block decoded, every damaged place kept.
#ifndef QVS_NATIVE_DAMAGE_SALVAGE_H
#define QVS_NATIVE_DAMAGE_SALVAGE_H

#include "core/recording_damage.h"

#include <cstdint>

// The data files of a recording decoded as far as they are good: every
// good block of every file decoded, every damaged place (and a file that
// cannot be opened or is no data file at all) passed over and kept in
// `list`.  `*released` names the lock release while a file is read; the
// optional `before_file(append_data, file_index)` runs with the lock held
// before each file.  0, or 1 with an exception set (a callback's), the
// index of the file in `list->file_index`.  Lock held.
int salvage_data_files(RecordingMeta *meta, RecordingDataInitFunction init_func,
                       RecordingDataAppendFunction append_func, void *append_data, LockRelease **released,
                       RecordingDamageList *list, RecordingDataAppendRunFunction append_run = nullptr,
                       int (*before_file)(void *, uint32_t) = nullptr);

#endif
