// The export file: an export's output on its way to the file, assembled in a
// buffer of the export's own and written with write(2).
//
// No stdio stream holds any of it, so a child process forked during an
// export (from another thread, or from a progress callback) has nothing of
// the export to flush into the shared file when it leaves through exit().
// And only the process that opened the file writes to it: in a child that
// goes on with a copy of the export, every write fails instead of splicing
// the copy's bytes into the parent's output.
//
// Nothing here touches the interpreter, so it runs with the lock released;
// a failed write is kept (its errno) for the driver to report, and what
// follows it is dropped.
#ifndef QVS_EXPORT_FILE_H
#define QVS_EXPORT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

enum : uint32_t {
    EXPORT_FILE_BUFFER = 1024 * 1024,  // the export's buffer: one write to the file each
    EXPORT_STREAM_BUFFER = 8192,       // the buffer when the large one cannot be had
};

struct ExportFile {
    int fd;            // -1 when not open
    pid_t owner;       // the process that opened it
    char *buffer;      // `capacity` bytes: `allocated`, or `fallback`
    size_t used;       // bytes in `buffer`
    size_t capacity;   // at least EXPORT_STREAM_BUFFER
    int error;         // errno of the first failed write, 0 while every write went well
    uint64_t written;  // bytes written to the file
    char *allocated;   // the large buffer (PyMem_RawMalloc), or null
    char fallback[EXPORT_STREAM_BUFFER];
};

// Opens `path` for writing as the export file: created with mode 0666 (less
// the umask) or truncated, without waiting (a FIFO without a reader fails
// with ENXIO).  0, or the errno of the failure (nothing is then open).
int export_file_open(ExportFile *f, const char *path);
// Writes what the buffer holds.
void export_file_flush(ExportFile *f);
// Writes what is left and closes the file: 0, or the errno of the first
// write or of the close that failed.  Frees the buffer; `f` is closed after
// it whatever the result.
int export_file_close(ExportFile *f);

// Room for `room` bytes (at most EXPORT_STREAM_BUFFER) at the end of what
// is buffered, writing the buffer first when they do not fit; the bytes put
// there count once export_file_commit is given their end.
inline char *export_file_reserve(ExportFile *f, size_t room)
{
    if (f->used + room > f->capacity)
        export_file_flush(f);
    return f->buffer + f->used;
}
inline void export_file_commit(ExportFile *f, const char *end)
{
    f->used = static_cast<size_t>(end - f->buffer);
}
// Appends `n` bytes.
void export_file_write(ExportFile *f, const char *text, size_t n);
inline void export_file_puts(ExportFile *f, const char *text)
{
    export_file_write(f, text, std::strlen(text));
}

#endif
