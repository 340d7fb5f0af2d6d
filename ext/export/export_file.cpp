#include "export_file.h"

#include "core/recording_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int export_file_open(ExportFile *f, const char *path)
{
    f->fd = -1;
    f->buffer = f->fallback;
    f->capacity = sizeof(f->fallback);
    f->used = 0;
    f->error = 0;
    f->written = 0;
    f->allocated = nullptr;
    int fd;
    const int error = open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, false, &fd);
    if (error != 0)
        return error;
    f->fd = fd;
    f->owner = getpid();
    // PyMem_RawMalloc needs no interpreter lock.
    f->allocated = static_cast<char *>(PyMem_RawMalloc(EXPORT_FILE_BUFFER));
    if (f->allocated != nullptr) {
        f->buffer = f->allocated;
        f->capacity = EXPORT_FILE_BUFFER;
    }
    return 0;
}

void export_file_flush(ExportFile *f)
{
    const char *p = f->buffer;
    size_t left = f->used;
    f->used = 0;
    if (left == 0 || f->error != 0)
        return;
    if (f->fd < 0 || getpid() != f->owner) {
        // Not this process's export file (a forked child's copy of the
        // export): nothing reaches the file.
        f->error = EBADF;
        return;
    }
    while (left > 0) {
        const ssize_t n = write(f->fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            f->error = errno != 0 ? errno : EIO;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
        f->written += static_cast<uint64_t>(n);
    }
}

void export_file_write(ExportFile *f, const char *text, size_t n)
{
    while (n > 0) {
        if (f->used == f->capacity)
            export_file_flush(f);
        const size_t room = f->capacity - f->used;
        const size_t part = n < room ? n : room;
        std::memcpy(f->buffer + f->used, text, part);
        f->used += part;
        text += part;
        n -= part;
    }
}

int export_file_close(ExportFile *f)
{
    export_file_flush(f);
    int error = f->error;
    if (f->fd >= 0 && close(f->fd) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    f->fd = -1;
    PyMem_RawFree(f->allocated);
    f->allocated = nullptr;
    f->buffer = f->fallback;
    f->capacity = sizeof(f->fallback);
    return error;
}
