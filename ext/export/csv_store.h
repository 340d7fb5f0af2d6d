// Where the CSV exporter keeps its column data until the rows are assembled.
//
// Every column's lines are kept as (time, value) records, in one anonymous
// temporary file for all columns of an export: the records of a column go in
// chunks, each chunk remembered by where it lies in the file, and the chunks
// reach the file through a staging buffer, one write per megabyte.  An export
// so holds one descriptor for its column data however many columns it has,
// and its memory grows only by a chunk entry per chunk written.  The lines'
// text is made when the rows are assembled, from the records.
//
// The file is made in $TMPDIR (/tmp when that is not set), 16 bytes per
// record, and never has a name anyone could open: O_TMPFILE where the file
// system offers it, else a name removed as soon as the file is open.  It is
// written and read with pwrite(2) and pread(2) at offsets the store keeps,
// and only by the process that made it, so that a child process forked
// during the export neither moves its offset nor writes into it.
//
// Nothing here touches the interpreter: the functions run without the lock,
// allocate with the raw allocator and report failures by their results, for
// the caller to raise.
#ifndef QVS_EXPORT_CSV_STORE_H
#define QVS_EXPORT_CSV_STORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One data line of a column: the time and value it prints.
struct CsvRecord {
    double time;
    double value;
};

// `count` records stored from byte `offset` of the store's file.
struct CsvChunk {
    uint64_t offset;
    uint32_t count;
};

// A column's chunks, in the order of its lines.
struct CsvChunkList {
    CsvChunk *items;
    uint32_t size;
    uint32_t capacity;
};

struct CsvStore {
    bool open;      // made: false until the first column is (a zeroed store is not)
    int fd;         // the file, while open
    pid_t owner;    // the process that made it; no other writes to it
    uint64_t end;   // bytes of records stored, staged ones included
    char *staging;  // records on their way to the file
    size_t staged;  // bytes in `staging`
    bool failed;    // a write to the file failed
};

enum CsvStoreResult {
    CSV_STORE_OK = 0,
    CSV_STORE_NO_MEMORY,  // a buffer or table could not be allocated
    CSV_STORE_NO_FILE,    // the temporary file could not be created
    CSV_STORE_IO_ERROR,   // reading or writing the file failed
};

constexpr size_t CSV_STORE_STAGING = size_t{1} << 20;
// The largest chunk: 64 KB of records.
constexpr uint32_t CSV_STORE_CHUNK_RECORDS = 4096;

// Creates the file and the staging buffer (a store already open stays as it
// is).  On failure nothing is kept open.
CsvStoreResult csv_store_open(CsvStore *store);
// The folder the file is made in: $TMPDIR when it is set and not empty,
// else /tmp.
const char *csv_store_folder();
// Appends `count` (at most CSV_STORE_CHUNK_RECORDS) records as a chunk of
// `list`.
CsvStoreResult csv_store_append(CsvStore *store, CsvChunkList *list, const CsvRecord *records, uint32_t count);
// Writes what is staged, so that everything appended can be read back.
CsvStoreResult csv_store_flush(CsvStore *store);
// Reads `count` records stored from `offset` on.
CsvStoreResult csv_store_read(CsvStore *store, uint64_t offset, CsvRecord *records, uint32_t count);
// Closes the file (which removes it) and frees the buffer.
void csv_store_close(CsvStore *store);
void csv_chunk_list_free(CsvChunkList *list);

#endif
