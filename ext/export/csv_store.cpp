// The CSV column store: records in chunks, in one temporary file.
#include "csv_store.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include <cstring>

namespace {

CsvStoreResult write_staged(CsvStore *store)
{
    if (store->staged == 0)
        return store->failed ? CSV_STORE_IO_ERROR : CSV_STORE_OK;
    // The file is unbuffered, so this is one write of the whole buffer.
    if (std::fwrite(store->staging, 1, store->staged, store->file) != store->staged)
        store->failed = true;
    store->staged = 0;
    return store->failed ? CSV_STORE_IO_ERROR : CSV_STORE_OK;
}

}  // namespace

CsvStoreResult csv_store_open(CsvStore *store)
{
    if (store->file != nullptr)
        return CSV_STORE_OK;
    store->staging = static_cast<char *>(PyMem_RawMalloc(CSV_STORE_STAGING));
    if (store->staging == nullptr)
        return CSV_STORE_NO_MEMORY;
    store->file = std::tmpfile();
    if (store->file == nullptr) {
        PyMem_RawFree(store->staging);
        store->staging = nullptr;
        return CSV_STORE_NO_FILE;
    }
    // Writes and reads are large already; a stdio buffer would only copy.
    std::setvbuf(store->file, nullptr, _IONBF, 0);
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
    if (store->file == nullptr)
        return CSV_STORE_OK;
    if (write_staged(store) != CSV_STORE_OK || std::fflush(store->file) != 0 || std::ferror(store->file))
        return CSV_STORE_IO_ERROR;
    return CSV_STORE_OK;
}

CsvStoreResult csv_store_read(CsvStore *store, uint64_t offset, CsvRecord *records, uint32_t count)
{
    if (store->file == nullptr || fseeko(store->file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(records, sizeof(CsvRecord), count, store->file) != count)
        return CSV_STORE_IO_ERROR;
    return CSV_STORE_OK;
}

void csv_store_close(CsvStore *store)
{
    if (store->file != nullptr)
        std::fclose(store->file);
    store->file = nullptr;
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
