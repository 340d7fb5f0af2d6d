// The CSV column store: records in chunks, in one anonymous temporary file.
#include "csv_store.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// An anonymous file in `folder`, open for reading and writing: O_TMPFILE
// where the file system has it, else a fresh name removed at once.  -1 when
// neither works.
int anonymous_file(const char *folder)
{
#ifdef O_TMPFILE
    const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    // mkostemp never opens a file that is already there.
    char name[PATH_MAX];
    const int length = std::snprintf(name, sizeof name, "%s/qvs-csv-XXXXXX", folder);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name)
        return -1;
    const int made = mkostemp(name, O_CLOEXEC);
    if (made >= 0)
        unlink(name);
    return made;
}

// Moves `size` bytes at `offset` with `io(done, left, offset)` (a pread or
// pwrite of the `left` bytes after the first `done`), however many calls it
// takes; false when a call fails or moves nothing.
template <class Io>
bool whole_at(Io io, size_t size, uint64_t offset)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = io(done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_at(int fd, const char *data, size_t size, uint64_t offset)
{
    return whole_at([=](size_t done, size_t left, off_t at) { return pwrite(fd, data + done, left, at); }, size,
                    offset);
}

bool read_at(int fd, char *data, size_t size, uint64_t offset)
{
    return whole_at([=](size_t done, size_t left, off_t at) { return pread(fd, data + done, left, at); }, size, offset);
}

CsvStoreResult write_staged(CsvStore *store)
{
    if (store->staged == 0)
        return store->failed ? CSV_STORE_IO_ERROR : CSV_STORE_OK;
    // The staged records are the last ones stored, in one piece.  A process
    // that did not make the store (a forked child's copy of the export)
    // writes nothing into it.
    const uint64_t at = store->end - store->staged;
    if (store->failed || getpid() != store->owner || !write_at(store->fd, store->staging, store->staged, at))
        store->failed = true;
    store->staged = 0;
    return store->failed ? CSV_STORE_IO_ERROR : CSV_STORE_OK;
}

}  // namespace

const char *csv_store_folder()
{
    const char *folder = getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

CsvStoreResult csv_store_open(CsvStore *store)
{
    if (store->open)
        return CSV_STORE_OK;
    store->staging = static_cast<char *>(PyMem_RawMalloc(CSV_STORE_STAGING));
    if (store->staging == nullptr)
        return CSV_STORE_NO_MEMORY;
    store->fd = anonymous_file(csv_store_folder());
    if (store->fd < 0) {
        PyMem_RawFree(store->staging);
        store->staging = nullptr;
        return CSV_STORE_NO_FILE;
    }
    store->open = true;
    store->owner = getpid();
    store->end = 0;
    store->staged = 0;
    store->failed = false;
    return CSV_STORE_OK;
}

CsvStoreResult csv_store_append(CsvStore *store, CsvChunkList *list, const CsvRecord *records, uint32_t count)
{
    if (count == 0)
        return CSV_STORE_OK;
    if (list->size == list->capacity) {
        const uint32_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
        void *grown = nullptr;
        if (capacity > list->capacity && capacity <= SIZE_MAX / sizeof(CsvChunk))
            grown = PyMem_RawRealloc(list->items, size_t{capacity} * sizeof(CsvChunk));
        if (grown == nullptr)
            return CSV_STORE_NO_MEMORY;
        list->items = static_cast<CsvChunk *>(grown);
        list->capacity = capacity;
    }
    const size_t bytes = size_t{count} * sizeof(CsvRecord);
    if (store->staged + bytes > CSV_STORE_STAGING && write_staged(store) != CSV_STORE_OK)
        return CSV_STORE_IO_ERROR;
    std::memcpy(store->staging + store->staged, records, bytes);
    store->staged += bytes;
    list->items[list->size++] = CsvChunk{store->end, count};
    store->end += bytes;
    return CSV_STORE_OK;
}

CsvStoreResult csv_store_flush(CsvStore *store)
{
    if (!store->open)
        return CSV_STORE_OK;
    return write_staged(store);
}

CsvStoreResult csv_store_read(CsvStore *store, uint64_t offset, CsvRecord *records, uint32_t count)
{
    if (!store->open ||
        !read_at(store->fd, reinterpret_cast<char *>(records), size_t{count} * sizeof(CsvRecord), offset))
        return CSV_STORE_IO_ERROR;
    return CSV_STORE_OK;
}

void csv_store_close(CsvStore *store)
{
    if (store->open)
        close(store->fd);
    store->open = false;
    PyMem_RawFree(store->staging);
    store->staging = nullptr;
    store->staged = 0;
}

void csv_chunk_list_free(CsvChunkList *list)
{
    PyMem_RawFree(list->items);
    list->items = nullptr;
    list->size = list->capacity = 0;
}
