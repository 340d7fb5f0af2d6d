/*
 * Decodes a recording's data files one after another and gathers their damage in a single list, so
 * that a damaged place does not end the loop. The file loop hands each opened file to the first
 * callback, and `whole_file` records a file that is lost entirely.
 */
#include "qvs/damage/salvage.h"

int salvage_data_files(RecordingMeta *meta, RecordingDataInitFunction init_func,
                       RecordingDataAppendFunction append_func, void *append_data, LockRelease **released,
                       RecordingDamageList *list, RecordingDataAppendRunFunction append_run,
                       int (*before_file)(void *, uint32_t))
{
    RecordingScanContext context = recording_scan_context(meta->channel_mask);
    // A file that cannot be opened, or whose header is not a data file's, is
    // a damaged place as a whole.
    const auto whole_file = [&](uint32_t i) { return recording_damage_whole_file(list, meta, i, context); };
    return recording_for_each_data_file(
        meta,
        [&](uint32_t i, RecordingFile *entry) {
            // Set before anything can fail, so that added damage and a returned error both refer
            // to this file.
            list->file_index = i;
            if (before_file != nullptr && before_file(append_data, i))
                return 1;
            bool header_failed = false;
            const int failed = recording_salvage_data_file(entry->recording_file, entry->fd, init_func, append_func,
                                                           append_run, append_data, released, &context,
                                                           recording_damage_list_add, list, &header_failed);
            // A bad header turns into a damage entry; other failures go back to the loop.
            if (failed && header_failed)
                return whole_file(i);
            return failed;
        },
        nullptr, whole_file);
}
