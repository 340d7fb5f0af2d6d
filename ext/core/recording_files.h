// Reading the data files of an opened recording: each listed file in order,
// opened and checked, its blocks decoded with the interpreter lock released,
// and closed before the next one is opened.
#ifndef QVS_RECORDING_FILES_H
#define QVS_RECORDING_FILES_H

#include "recording_meta.h"

#include <cstdint>
#include <cstdio>

// The size of listed data file `file_index`: that of the regular file its
// path names, or 0 where there is none (or the path does not fit).  Touches
// no interpreter state.
uint64_t recording_file_size(const RecordingMeta *meta, uint32_t file_index);
// The sizes of all listed data files, added up.
uint64_t recording_files_size(const RecordingMeta *meta);

// A file that cannot be opened stops the loop.
inline int recording_stop_at_open_failure(uint32_t)
{
    return 1;
}

// Calls `visit(file_index, entry)` for every listed data file in list order,
// each opened and its magic checked by ensure_recording_file,
// and closes it afterwards (so that at most one is open at a time).  Stops
// at the first file that cannot be opened (unless `open_failed(file_index)`,
// called with its exception set, returns 0: it has dealt with it, and the
// loop goes on) or whose visit returns non-zero; its index goes to
// `failed_index` when that is given.  0, or 1 with an exception set.  Lock
// held.
template <class Visit, class OpenFailed = int (*)(uint32_t)>
int recording_for_each_data_file(RecordingMeta *meta, Visit visit, uint32_t *failed_index = nullptr,
                                 OpenFailed open_failed = recording_stop_at_open_failure)
{
    for (uint32_t i = 0; i < meta->recording_file_size; i++) {
        RecordingFile *entry = ensure_recording_file(meta, i);
        int failed = entry == nullptr ? open_failed(i) : 0;
        if (entry != nullptr) {
            failed = visit(i, entry) != 0;
            std::fclose(entry->recording_file);
            entry->recording_file = nullptr;
        }
        if (failed) {
            if (failed_index != nullptr)
                *failed_index = i;
            return 1;
        }
    }
    return 0;
}

// Checks the header of an open data file (recording_file_skip_header), then
// decodes all its blocks with the lock released: through the descriptor `fd`
// under the stream (decode_recording_file_at), or the stream itself when it
// is -1.
// While the release lasts, `*released` names it, so that the callbacks,
// which find it through their own data, raise inside it; it is null again
// afterwards.  `tick`, when given, runs under the lock at each look for
// signals (see LockRelease::set_tick).  0, or 1 with an exception set.
// Called with the lock held.
// `failed_at`, when given, receives where a block that failed begins.
int recording_decode_data_file(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                               RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                               void *append_data, LockRelease **released, LockRelease::Tick tick = nullptr,
                               void *tick_data = nullptr, uint64_t *failed_at = nullptr);

#endif
