#include "recording_files.h"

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
    const int32_t failed =
        decode_recording_file_at(recording_file, fd, init_func, append_func, append_data, &release, append_run,
                                 failed_at);
    *released = nullptr;
    return failed != 0;
}
