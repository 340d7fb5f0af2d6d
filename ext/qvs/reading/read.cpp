/*
 * Hands one set of decoder callbacks either to the salvage, which collects damage in the caller's
 * list, or to a plain loop that ends at the first failure.
 */
#include "qvs/reading/read.h"

#include "qvs/damage/records.h"
#include "qvs/damage/salvage.h"

int read_data_files(RecordingMeta *meta, const DataFilesReader &reader, RecordingDamageList *damaged)
{
    if (damaged != nullptr) {
        if (salvage_data_files(meta, reader.init, reader.append, reader.data, reader.released, damaged, reader.run,
                               reader.before_file)) {
            // A recording without data files has none to name.
            if (meta->recording_file_size > 0)
                name_data_file(meta, damaged->file_index, false, 0);
            return 1;
        }
        // The salvage can return 0 although its list ran out of memory; the incomplete list must
        // not pass as a success.
        if (damaged->items.failed) {
            raise_no_memory();
            return 1;
        }
        return 0;
    }
    uint32_t failed_file = 0;
    // Means no offset is known, since 0 is a real one; it stays so when `before_file` fails.
    uint64_t failed_at = UINT64_MAX;
    if (recording_for_each_data_file(
            meta,
            [&](uint32_t i, RecordingFile *entry) {
                if (reader.before_file != nullptr && reader.before_file(reader.data, i))
                    return 1;
                return recording_decode_data_file(entry->recording_file, entry->fd, reader.init, reader.append,
                                                  reader.run, reader.data, reader.released, nullptr, nullptr,
                                                  &failed_at);
            },
            &failed_file)) {
        name_data_file(meta, failed_file, failed_at != UINT64_MAX, failed_at);
        return 1;
    }
    return 0;
}
