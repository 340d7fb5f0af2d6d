// Damaged data files, as recordings come back from the field: a file cut
// inside a block (the power went while it was written), a block header that
// is no valid block (a worn card's flipped or zeroed bytes), bytes the card
// cannot read at all.
//
// The scan walks a data file's block headers, each block's length leading to
// the next.  The format has no sync marker, so after a damaged place the scan
// takes the blocks up again only where RECORDING_RESYNC_BLOCKS valid headers
// follow each other, each block leading exactly to the next (fewer where they
// end exactly at the end of the file), from the device of the blocks before,
// with time stamps that do not go back: bytes that merely look like a header
// are passed over, never taken for data.  A block whose length leads nowhere
// but inside which such a chain begins had its length damaged: it is passed
// over from its start.
#ifndef QVS_RECORDING_DAMAGE_H
#define QVS_RECORDING_DAMAGE_H

#include "raw_vector.h"
#include "recording_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : uint32_t {
    RECORDING_DAMAGE_CUT = 1,     // the file ends inside a block
    RECORDING_DAMAGE_FORMAT,      // a block format above 3
    RECORDING_DAMAGE_WIDTH,       // a data width outside 1 to 4
    RECORDING_DAMAGE_TIME_STAMP,  // a block time stamp that is not finite
    RECORDING_DAMAGE_LENGTH,      // a block whose length leads to no block
    RECORDING_DAMAGE_READ,        // bytes that cannot be read (an I/O error)
    RECORDING_DAMAGE_FILE,        // a listed file that cannot be read as a data file at all
};

constexpr uint32_t RECORDING_RESYNC_BLOCKS = 4;

// One damaged place of a data file.
struct RecordingDamage {
    uint64_t offset;      // where it begins, bytes from the file's start
    uint64_t skipped;     // the bytes passed over from there: up to the next good block, or to the end
    uint32_t kind;        // RECORDING_DAMAGE_*
    uint32_t value;       // the format or width byte found (FORMAT, WIDTH)
    bool has_last_time;   // a good sample came before it in the recording
    double last_time_ms;  // the time of the last one
    char reason[200];     // FILE: what the file gave, as the exporters word it
};

// The damaged places found in a recording's data files, with the files'
// indexes.
struct RecordingDamageList {
    struct Item {
        uint32_t file_index;
        RecordingDamage damage;
    };
    RawVector<Item> items;
    uint32_t file_index = 0;  // of the data file being read
};

// Keeps `damage` for the list (`data`) under its current file index: the
// reporting callback of recording_salvage_data_file.  Lock-free; 1 when the
// list cannot grow.
int recording_damage_list_add(void *data, const RecordingDamage &damage);

// What is wrong, in words: "the file ends inside a block", "block format 7
// (0 to 3 are blocks)", ...
void recording_damage_text(const RecordingDamage &damage, char *text, size_t size);

// A damaged place in the words of every report of it (the exporters'
// warnings, qvs's Damage): "PATH: at byte N: REASON; K bytes passed over",
// for a whole file "PATH: REASON: the whole file passed over (K bytes)",
// each followed by "; the last good sample before it at T s" where a good
// sample came before it.  PATH is `dir` (`dir_length` bytes) followed by
// `name`; REASON is `reason`, or recording_damage_text's words when it is
// null.  Returns what snprintf returns for `text` (`size` bytes).
int recording_damage_message(const RecordingDamage &damage, const char *dir, size_t dir_length, const char *name,
                             char *text, size_t size, const char *reason = nullptr);

// The scan's report, in file order: each run of good blocks (whole blocks
// from `start` to `end`) and each damaged place.  A callback that returns
// non-zero stops the scan with that result.
struct RecordingScanCallbacks {
    int (*good_run)(void *data, uint64_t start, uint64_t end);
    int (*damaged)(void *data, const RecordingDamage &damage);
    void *data;
};

// The time of the last good sample seen, carried from file to file.
struct RecordingScanTime {
    bool known;
    double last_time_ms;
};

// Scans the blocks of a data file from `start` (behind its header) to `end`
// (its size), reading through `fd` with pread, or through `file` when `fd` is
// -1.  `time` is updated with each good block.  Touches no interpreter state,
// so that it runs with the lock released; inside the release `released`,
// signal handlers may stop a long search (1, with their exception).  0, a
// callback's non-zero result, or -1 when the scan's buffer cannot be
// allocated.
int recording_scan_blocks(FILE *file, int fd, uint64_t start, uint64_t end, RecordingScanTime *time,
                          const RecordingScanCallbacks &callbacks, LockRelease *released = nullptr);

// Decodes the good blocks of an open data file and passes over its damaged
// places, each reported to `damaged(damaged_data, damage)` as it is found:
// the header check of recording_decode_data_file (with the lock held; its
// failure is returned as it is), then the scan and the decoding of every run
// of good blocks with the lock released (`*released` names the release).
// 0, or 1 with an exception set; `header_failed` then says whether the
// header check failed (a file to report as damaged as a whole).
int recording_salvage_data_file(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                                RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                                void *append_data, LockRelease **released, RecordingScanTime *time,
                                int (*damaged)(void *damaged_data, const RecordingDamage &damage), void *damaged_data,
                                bool *header_failed, LockRelease::Tick tick = nullptr, void *tick_data = nullptr);

// A file-level damaged place (RECORDING_DAMAGE_FILE) made of the exception
// the file raised, which it takes and clears: its reason in words by the
// exception's type or kind (and detail), else the exception's message.  Lock
// held.
RecordingDamage recording_damage_of_error(uint64_t size, const RecordingScanTime &time);

// A listed data file that cannot be read as a data file at all (it cannot
// be opened, or its header is no data file's) is one damaged place, the
// whole file: kept in `list` under `file_index` (which becomes the list's
// current one), made of the exception the file raised (which it takes and
// clears), with the file's size where it can be looked at
// (recording_file_size).  0, or 1 with MemoryError when the list cannot
// grow.  Lock held.
int recording_damage_whole_file(RecordingDamageList *list, const RecordingMeta *meta, uint32_t file_index,
                                const RecordingScanTime &time);

#endif
