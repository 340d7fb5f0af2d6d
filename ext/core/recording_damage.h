// Damaged data files, as recordings come back from the field: a file cut
// inside a block (the power went while it was written), a block header that
// is no valid block (a worn card's flipped or zeroed bytes), a sector of a
// card zeroed or erased (0xff) across blocks, bytes the card cannot read at
// all.
//
// The scan walks a data file's block headers, each block's length leading to
// the next; it reads the samples of blocks of several channels too, whose
// channel bytes tell damage inside a block.  The format has no sync marker,
// so after a damaged place the scan takes the blocks up again only where
// RECORDING_RESYNC_BLOCKS valid headers follow each other, each block leading
// exactly to the next (or at least two that end exactly at the end of the
// file, or one there that keeps to a good block before it), from the device
// of the blocks before, with time stamps that neither go back nor leap far
// ahead: bytes that merely look like a header are passed over, never taken
// for data.  What the scan knows of the good blocks goes on from one data
// file to the next.  The rules themselves are told where they are applied
// (recording_damage.cpp).
#ifndef QVS_RECORDING_DAMAGE_H
#define QVS_RECORDING_DAMAGE_H

#include "raw_vector.h"
#include "recording_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : uint32_t {
    RECORDING_DAMAGE_CUT = 1,        // the file ends inside a block
    RECORDING_DAMAGE_FORMAT,         // a block format above 3
    RECORDING_DAMAGE_WIDTH,          // a data width outside 1 to 4
    RECORDING_DAMAGE_TIME_STAMP,     // a block time stamp that is not finite
    RECORDING_DAMAGE_LENGTH,         // a block whose length leads to no block
    RECORDING_DAMAGE_READ,           // bytes that cannot be read (an I/O error)
    RECORDING_DAMAGE_FILE,           // a listed file that cannot be read as a data file at all
    RECORDING_DAMAGE_FILL_HEADER,    // a run of one byte (`value`: 0x00 or 0xff) over a block header, from inside the
                                     // block before
    RECORDING_DAMAGE_FILL_BLOCK,     // such a run inside a block, found by its channel bytes
    RECORDING_DAMAGE_CHANNEL_ORDER,  // a channel byte (`value`) out of its block's channel order
    RECORDING_DAMAGE_CHANNEL_UNLISTED,  // a channel byte (`value`) that is not one of the recording's channels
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

// A run of good blocks as the scan reports it: the bytes from `start` to
// `end`, whole blocks one after another, except that the last one may be cut
// by damage inside it: then it begins at `cut_start` (below `end`) and keeps
// its first `cut_count` samples, which end at `end` (its count lowered to
// them makes it a block of exactly those bytes).  Without a cut `cut_start`
// is `end`.
struct RecordingRun {
    uint64_t start, end;
    uint64_t cut_start;
    uint32_t cut_count;

    bool cut() const { return cut_start < end; }
};

// The scan's report, in file order: each run of good blocks and each
// damaged place (which begins where the run before it ends).  A callback
// that returns non-zero stops the scan with that result.
struct RecordingScanCallbacks {
    int (*good_run)(void *data, const RecordingRun &run);
    int (*damaged)(void *data, const RecordingDamage &damage);
    void *data;
};

// What the scan knows of the recording, carried from data file to data file:
// the time of the last good sample; the last good block, which the blocks
// after a damaged place (the first block of a file too) must keep to; the
// sample rate each block channel (a header's channel byte) had last; and the
// channels the meta file lists, which channel bytes must be among.
struct RecordingScanContext {
    bool known;
    double last_time_ms;
    bool block_known;
    uint32_t device;
    double time_stamp;
    bool channels_listed;  // the meta file lists channels (none listed: any channel)
    uint64_t listed[BLOCK_CHANNELS / 64];
    uint64_t rate_known[BLOCK_CHANNELS / 64 + 1];  // one slot per block channel, and one for blocks of several
    uint16_t rate[BLOCK_CHANNELS + 1];
};

// A context that knows nothing yet, with the channels `channels` (null or
// empty: any channel) lists.
RecordingScanContext recording_scan_context(const IntSet *channels);

// Scans the blocks of a data file from `start` (behind its header) to `end`
// (its size), reading through `fd` with pread, or through `file` when `fd` is
// -1.  `context` is what the files before told and is updated with each good
// block.  Touches no interpreter state, so that it runs with the lock
// released; inside the release `released`, signal handlers may stop a long
// search (1, with their exception).  0, a callback's non-zero result, or -1
// when the scan's buffer cannot be allocated.
int recording_scan_blocks(FILE *file, int fd, uint64_t start, uint64_t end, RecordingScanContext *context,
                          const RecordingScanCallbacks &callbacks, LockRelease *released = nullptr);

// Decodes the blocks of a run the scan reported, its cut block up to the
// samples it keeps (through a count lowered to them, which the init callback
// sees), from `file` or `fd` as decode_recording_file_range does.  0, or 1
// with an exception set.
int32_t recording_decode_run(FILE *file, int fd, const RecordingRun &run, RecordingDataInitFunction init_func,
                             RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                             RecordingDataAppendRunFunction append_run = nullptr);

// Writes the clean copy of a data file: its header (the first
// RECORDING_FILE_HEADER_SIZE bytes), then the runs of good blocks `runs`
// (`count` start and end pairs, as the scan reported them) byte for byte,
// except that a run's last block that the run's end cuts gets its count
// lowered to the samples it keeps.  Reads `in_fd` with pread and writes
// `out_fd` from its position on.  Touches no interpreter state.  0, or the
// failure: READ or WRITE with the errno in `*error`, CHANGED when the bytes
// are not the blocks the runs were (the file changed since it was scanned),
// NO_MEMORY.  `*written` counts the bytes written.
enum class RecordingCopyFailure { NONE, READ, WRITE, CHANGED, NO_MEMORY };
RecordingCopyFailure recording_copy_good_blocks(int in_fd, int out_fd, const uint64_t *runs, size_t count,
                                                uint64_t *written, int *error);

// Decodes the good blocks of an open data file and passes over its damaged
// places, each reported to `damaged(damaged_data, damage)` as it is found:
// the header check of recording_decode_data_file (with the lock held; its
// failure is returned as it is), then the scan and the decoding of every run
// of good blocks with the lock released (`*released` names the release).
// 0, or 1 with an exception set; `header_failed` then says whether the
// header check failed (a file to report as damaged as a whole).
int recording_salvage_data_file(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                                RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                                void *append_data, LockRelease **released, RecordingScanContext *context,
                                int (*damaged)(void *damaged_data, const RecordingDamage &damage), void *damaged_data,
                                bool *header_failed, LockRelease::Tick tick = nullptr, void *tick_data = nullptr);

// A file-level damaged place (RECORDING_DAMAGE_FILE) of a file of `size`
// bytes (`empty`: a file without a byte, which reads as such) made of the
// exception the file raised, which it takes and clears: its reason in words
// by the exception's type or kind (and detail), else the exception's message.
// Lock held.
RecordingDamage recording_damage_of_error(uint64_t size, bool empty, const RecordingScanContext &context);

// A listed data file that cannot be read as a data file at all (it cannot
// be opened, or its header is no data file's) is one damaged place, the
// whole file: kept in `list` under `file_index` (which becomes the list's
// current one), made of the exception the file raised (which it takes and
// clears), with the file's size where it can be looked at
// (recording_file_size).  0, or 1 with MemoryError when the list cannot
// grow.  Lock held.
int recording_damage_whole_file(RecordingDamageList *list, const RecordingMeta *meta, uint32_t file_index,
                                const RecordingScanContext &context);

#endif
