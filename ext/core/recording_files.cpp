#include "recording_files.h"

#include <sys/stat.h>

uint64_t recording_file_size(const RecordingMeta *meta, uint32_t file_index)
{
    char path[RECORDING_FILE_PATH_SIZE];
    struct stat st;
    if (recording_file_path_fits(meta, file_index, path) && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    return 0;
}

uint64_t recording_files_size(const RecordingMeta *meta)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < meta->recording_file_size; i++)
        total += recording_file_size(meta, i);
    return total;
}

int recording_decode_data_file(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                               RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                               void *append_data, LockRelease **released, LockRelease::Tick tick, void *tick_data,
                               uint64_t *failed_at)
{
    if (recording_file_skip_header(recording_file))
        return 1;
    LockRelease release;
    if (tick != nullptr)
        release.set_tick(tick, tick_data);
    *released = &release;
    const int32_t failed = decode_recording_file_at(recording_file, fd, init_func, append_func, append_data, &release,
                                                    append_run, failed_at);
    *released = nullptr;
    return failed != 0;
}
