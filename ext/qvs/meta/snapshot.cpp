// MetaSnapshot and the meta file of a call (see snapshot.h).  The bytes are
// read with the interpreter lock released (the meta file may lie on a slow
// card) and parsed by the core's reader, read_recording_meta, through a
// stdio stream over them, so that a snapshot raises what its file would.
#include "qvs/meta/snapshot.h"

#include "core/pytype.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Snapshot {
    PyObject_HEAD;
    PyObject *path;  // bytes
    uint8_t *data;   // PyMem_Raw*; null when the file was empty
    size_t size;
};

void Snapshot_dealloc(PyObject *self)
{
    auto *s = reinterpret_cast<Snapshot *>(self);
    Py_XDECREF(s->path);
    PyMem_RawFree(s->data);
    Py_TYPE(self)->tp_free(self);
}

// The kept bytes, lent read-only (the meta file as it was read).
int Snapshot_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    auto *s = reinterpret_cast<Snapshot *>(self);
    static char empty;
    void *data = s->data != nullptr ? static_cast<void *>(s->data) : static_cast<void *>(&empty);
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(s->size), 1, flags);
}

PyBufferProcs Snapshot_as_buffer = {Snapshot_getbuffer, nullptr};

PyObject *Snapshot_path(PyObject *self, void *)
{
    PyObject *path = reinterpret_cast<Snapshot *>(self)->path;
    Py_INCREF(path);
    return path;
}

PyGetSetDef Snapshot_getset[] = {
    {const_cast<char *>("path"), Snapshot_path, nullptr, const_cast<char *>("meta file path"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A stdio stream over kept bytes: reads, seeks and nothing else.  Touches no
// interpreter state (the core reads the file list with the lock released).
struct KeptStream {
    const uint8_t *data;
    size_t size;
    size_t at;
};

ssize_t kept_read(void *cookie, char *buffer, size_t size)
{
    auto *k = static_cast<KeptStream *>(cookie);
    const size_t n = k->at < k->size ? (size < k->size - k->at ? size : k->size - k->at) : 0;
    if (n > 0)
        std::memcpy(buffer, k->data + k->at, n);
    k->at += n;
    return static_cast<ssize_t>(n);
}

int kept_seek(void *cookie, off64_t *offset, int whence)
{
    auto *k = static_cast<KeptStream *>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(k->at)
                         : whence == SEEK_END ? static_cast<off64_t>(k->size)
                                              : -1;
    if (base < 0 || (*offset < 0 && -*offset > base) || (*offset > 0 && base > INT64_MAX - *offset)) {
        errno = EINVAL;
        return -1;
    }
    k->at = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(k->at);
    return 0;
}

int kept_close(void *cookie)
{
    PyMem_RawFree(cookie);
    return 0;
}

// Parses kept bytes of the meta file at `path`.  The record has no file
// identity: the file it was read from may be gone, and its inode another
// file's.
RecordingMeta *parse_kept(const char *path, const uint8_t *data, size_t size)
{
    if (std::strlen(path) >= RECORDING_META_PATH_SIZE)
        return open_recording_meta_file(path);  // the core's refusal of a path its record cannot hold
    RecordingMeta *meta = new_recording_meta();
    if (meta == nullptr)
        return nullptr;
    std::strcpy(meta->file_path, path);
    auto *cookie = static_cast<KeptStream *>(PyMem_RawMalloc(sizeof(KeptStream)));
    FILE *file = nullptr;
    if (cookie != nullptr) {
        *cookie = KeptStream{data, size, 0};
        file = fopencookie(cookie, "rb", {kept_read, nullptr, kept_seek, kept_close});
    }
    if (file == nullptr) {
        PyMem_RawFree(cookie);
        free_recording_meta(meta);
        raise_no_memory();
        return nullptr;
    }
    if (read_recording_meta(meta, file)) {  // which takes the stream over
        free_recording_meta(meta);
        return nullptr;
    }
    return meta;
}

// Reads the open file whole into `*data` (PyMem_Raw*, `*size` bytes, the
// caller's), or its first piece only when it does not begin with a meta
// file's magic.  Lock-free.  0, or the errno of the failure (ENOMEM
// included).
int read_whole(int fd, uint64_t expected, uint8_t **data, size_t *size)
{
    constexpr size_t FIRST_PIECE = 64 * 1024;  // holds the magic, and all of most meta files
    constexpr size_t MOST = SIZE_MAX / 4;
    // Room for the file as its status had it and one byte more, which an
    // end of file leaves empty; the first piece alone until the magic is
    // seen.
    const size_t whole = expected < MOST ? static_cast<size_t>(expected) + 1 : MOST;
    size_t capacity = whole < FIRST_PIECE ? whole : FIRST_PIECE;
    *data = static_cast<uint8_t *>(PyMem_RawMalloc(capacity));
    *size = 0;
    if (*data == nullptr)
        return ENOMEM;
    bool checked = false;
    for (;;) {
        if (*size == capacity) {
            const size_t grown_capacity = checked && whole > capacity ? whole : capacity < MOST ? capacity * 2 : 0;
            void *grown = grown_capacity != 0 ? PyMem_RawRealloc(*data, grown_capacity) : nullptr;
            if (grown == nullptr)
                return ENOMEM;
            *data = static_cast<uint8_t *>(grown);
            capacity = grown_capacity;
        }
        const ssize_t n = pread(fd, *data + *size, capacity - *size, static_cast<off_t>(*size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno != 0 ? errno : EIO;
        if (n == 0)
            return 0;
        *size += static_cast<size_t>(n);
        if (!checked && *size >= sizeof RECORDING_META_MAGIC) {
            checked = true;
            if (std::memcmp(*data, RECORDING_META_MAGIC, sizeof RECORDING_META_MAGIC) != 0)
                return 0;  // no meta file: the parse refuses its magic
        }
    }
}

}  // namespace

PyTypeObject MetaSnapshotType{};

int meta_snapshot_type_ready()
{
    if (type_is_ready(MetaSnapshotType))
        return 0;
    type_init_head(MetaSnapshotType, "qvs._native.MetaSnapshot");
    MetaSnapshotType.tp_doc = "a meta file's bytes as read_meta read them, parsed by every reading given it";
    MetaSnapshotType.tp_basicsize = sizeof(Snapshot);
    MetaSnapshotType.tp_flags = Py_TPFLAGS_DEFAULT;
    MetaSnapshotType.tp_dealloc = Snapshot_dealloc;
    MetaSnapshotType.tp_as_buffer = &Snapshot_as_buffer;
    MetaSnapshotType.tp_getset = Snapshot_getset;
    return PyType_Ready(&MetaSnapshotType);
}

int meta_source(PyObject *object, MetaSource *source)
{
    if (Py_TYPE(object) == &MetaSnapshotType) {
        source->snapshot = object;
        source->path = PyBytes_AS_STRING(reinterpret_cast<Snapshot *>(object)->path);
        return 0;
    }
    source->snapshot = nullptr;
    source->path = path_argument(object);
    return source->path == nullptr ? 1 : 0;
}

RecordingMeta *meta_source_open(const MetaSource &source)
{
    if (source.snapshot == nullptr)
        return open_recording_meta_file(source.path);
    const auto *s = reinterpret_cast<const Snapshot *>(source.snapshot);
    return parse_kept(source.path, s->data, s->size);
}

RecordingMeta *meta_snapshot_read(const char *path, PyObject **snapshot)
{
    *snapshot = nullptr;
    if (std::strlen(path) >= RECORDING_META_PATH_SIZE)
        return open_recording_meta_file(path);  // the core's refusal of a path its record cannot hold
    int fd = -1, read_error = 0, open_error;
    struct stat st;
    uint8_t *data = nullptr;
    size_t size = 0;
    {
        LockRelease released;  // a slow card or network file system
        open_error = open_without_waiting(path, O_RDONLY, 0, true, &fd, &st);
        if (open_error == 0) {
            read_error = read_whole(fd, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, &data, &size);
            close(fd);
        }
    }
    if (open_error != 0) {
        recording_raise_open_error(open_error, path);
        return nullptr;
    }
    if (read_error != 0) {
        PyMem_RawFree(data);
        if (read_error == ENOMEM) {
            raise_no_memory();
            return nullptr;
        }
        // The core's own reading of the file says where it fails; a file
        // that reads well this time still had bytes that could not be read.
        MetaOwner again(open_recording_meta_file(path));
        if (again.meta != nullptr)
            raise_errno_in(nullptr, error_kind_of_errno(read_error, error_kind::UNREADABLE), read_error, path);
        return nullptr;
    }
    auto *s = PyObject_New(Snapshot, &MetaSnapshotType);
    if (s == nullptr) {
        PyMem_RawFree(data);
        return nullptr;
    }
    s->data = size > 0 ? data : nullptr;
    if (size == 0)
        PyMem_RawFree(data);
    s->size = size;
    s->path = PyBytes_FromString(path);
    if (s->path == nullptr) {
        Py_DECREF(s);
        return nullptr;
    }
    RecordingMeta *meta = parse_kept(path, s->data, s->size);
    if (meta == nullptr) {
        Py_DECREF(s);
        return nullptr;
    }
    *snapshot = reinterpret_cast<PyObject *>(s);
    return meta;
}
