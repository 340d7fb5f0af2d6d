#include "qvs/damage/salvage.h"

#include <sys/stat.h>

namespace {

// The size of a listed data file that could not be opened, where it can be
// looked at; 0 otherwise.
uint64_t size_by_path(const RecordingMeta *meta, uint32_t file_index)
{
    char path[RECORDING_FILE_PATH_SIZE];
    struct stat st;
    if (recording_file_path_fits(meta, file_index, path) && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // namespace

int salvage_data_files(RecordingMeta *meta, RecordingDataInitFunction init_func,
                       RecordingDataAppendFunction append_func, void *append_data, LockRelease **released,
                       RecordingDamageList *list, RecordingDataAppendRunFunction append_run,
                       int (*before_file)(void *, uint32_t))
{
    RecordingScanTime time{false, 0.0};
    // A file that cannot be opened, or whose header is not a data file's, is
    // a damaged place as a whole.
    const auto whole_file = [&](uint32_t i, uint64_t size) {
        list->file_index = i;
        return list->items.push(RecordingDamageList::Item{i, recording_damage_of_error(size, time)}) ? 0 : 1;
    };
    return recording_for_each_data_file(
        meta,
        [&](uint32_t i, RecordingFile *entry) {
            list->file_index = i;
            if (before_file != nullptr && before_file(append_data, i))
                return 1;
            bool header_failed = false;
            const int failed = recording_salvage_data_file(entry->recording_file, entry->fd, init_func, append_func,
                                                           append_run, append_data, released, &time,
                                                           recording_damage_list_add, list, &header_failed);
            if (failed && header_failed)
                return whole_file(i, size_by_path(meta, i));
            return failed;
        },
        nullptr, [&](uint32_t i) { return whole_file(i, size_by_path(meta, i)); });
}
