// Reading every data file of an opened recording with the exporters' loop,
// stopping at the first damaged place or passing over them all.
#ifndef QVS_NATIVE_READING_READ_H
#define QVS_NATIVE_READING_READ_H

#include "core/recording_damage.h"

#include <cstdint>

// How a reading of a recording's data files hands over its blocks and
// samples: the decoder's callbacks (`run` optional) with their data, where
// the lock release is named while a file is read, and an optional
// `before_file(data, file_index)` run with the lock held before each file
// (progress reports): 0, or 1 with an exception set.
struct DataFilesReader {
    RecordingDataInitFunction init;
    RecordingDataAppendFunction append;
    RecordingDataAppendRunFunction run;
    void *data;
    LockRelease **released;
    int (*before_file)(void *data, uint32_t file_index);
};

// Reads every data file of the opened recording.  Without `damaged` the
// first damaged place fails the reading; with it the good blocks are read
// and the damaged places kept there (see salvage_data_files).  A failure's
// exception names the data file (name_data_file), with the offset where it
// is known.  0, or 1 with an exception set.  Lock held.
int read_data_files(RecordingMeta *meta, const DataFilesReader &reader, RecordingDamageList *damaged);

#endif
