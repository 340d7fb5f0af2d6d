// Reader of recording meta files ("QVRM") and opener of the data files
// ("QVRF") they list.
//
// Parameter names and values are not kept in memory: the reader remembers
// where each begins and keeps the meta stream open, so that the consumer seeks
// back and reads what it needs.  Every text field is checked against the room
// its record field has; a listed file name must name a file in the meta
// file's own directory.
//
// Stored files are opened with the interpreter lock released and without
// ever waiting (a FIFO would wait for a writer for as long as nobody comes);
// only regular files are accepted.  The file list, whose length only the
// meta file bounds, is read with the lock released too, and its names are
// kept packed.
#include "recording_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Each byte is widened before its shift, since a uint8_t would be promoted to a signed int and
// 0x80 << 24 would run into its sign bit. The bytes 00 00 01 02 give 258.
uint32_t read_u32_be(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// A one-byte field outside a string: a missing byte is always EOFError "EOF".
int read_byte(FILE *file, uint8_t *out)
{
    const int c = std::getc(file);
    if (c == EOF) {
        recording_raise_eof();
        return 1;
    }
    *out = static_cast<uint8_t>(c);
    return 0;
}

// The first four bytes as text up to the first zero byte.
void magic_text(const uint8_t *magic, char *text)
{
    std::memcpy(text, magic, 4);
    text[4] = '\0';
}

// Moves the stream from a parameter's first value to just behind its last, where the next name
// begins. Strings carry their own lengths and have to be read one by one; fixed-width values are
// passed in a single seek.
int skip_parameter_values(FILE *file, RecordingParameter *p)
{
    // A parameter of type 0 has no values, even when its collection '0' gave it a data_length of
    // 1.
    if (p->parameter_type == 0 || p->data_length == 0)
        return 0;
    if (p->parameter_type == 'p') {
        char scratch[256];
        uint32_t length;
        for (uint32_t i = 0; i < p->data_length; i++)
            if (recording_read_string(file, scratch, &length, "parameter value"))
                return 1;
        return 0;
    }
    const uint32_t width = recording_parameter_width(p->parameter_type);  // checked when read
    // At most 8 * 255 = 2040 bytes, so the product cannot overflow. A seek beyond the end of the
    // file succeeds, so values cut short are noticed at the next read.
    if (std::fseek(file, static_cast<long>(width * p->data_length), SEEK_CUR) != 0) {
        recording_raise_seek("parameter");
        return 1;
    }
    return 0;
}

// Walks the parameters once, noting where each name and first value lie and checking collection
// and type on the way. After a failure the array stays in `meta`, for free_recording_meta to
// release.
int read_parameters(RecordingMeta *meta)
{
    FILE *file = meta->meta_file;
    meta->parameter_seek_pos = std::ftell(file);
    uint8_t count;
    if (read_byte(file, &count))
        return 1;
    if (count > 0) {
        meta->parameter = static_cast<RecordingParameter *>(PyMem_RawCalloc(count, sizeof(RecordingParameter)));
        if (meta->parameter == nullptr) {
            raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc RecordingParameter fail");
            return 1;
        }
    }
    meta->parameter_count = count;
    for (uint32_t i = 0; i < count; i++) {
        RecordingParameter *p = &meta->parameter[i];
        char name[256];
        uint32_t length;
        p->name_seek_pos = std::ftell(file);
        if (recording_read_string(file, name, &length, "parameter name"))
            return 1;
        uint8_t collection, type;
        if (read_byte(file, &collection) || read_byte(file, &type))
            return 1;
        p->collection_type = static_cast<char>(collection);
        p->parameter_type = static_cast<char>(type);
        p->data_length = 0;
        // This is the character '0', not a zero byte: a single value, with no count byte before
        // it.
        if (collection == '0') {
            p->data_length = 1;
        } else if (collection == 'L' || collection == 'S') {
            uint8_t n;
            // The count byte is there only when the type is not 0. Reading it regardless would
            // take the first byte of the next parameter's name for a count.
            if (type != 0) {
                if (read_byte(file, &n))
                    return 1;
                p->data_length = n;
            }
        } else {
            const ErrorCode code(collection);
            raise_in(nullptr, error_kind::PARAMETER_COLLECTION.with(code.text), PyExc_IOError,
                     "illegal parameter collection type : %s", code.text);
            return 1;
        }
        // An unknown type has to be refused before the values are skipped: its width of 0 would
        // move the stream nowhere, and its values would be read as the next name.
        if (type != 0 && type != 'p' && recording_parameter_width(static_cast<char>(type)) == 0) {
            const ErrorCode code(type);
            raise_in(nullptr, error_kind::PARAMETER_TYPE.with(code.text), PyExc_IOError, "illegal parameter type : %s",
                     code.text);
            return 1;
        }
        // Taken behind the count byte, so that recording_parameter_seek_values lands on the first
        // value itself.
        p->value_seek_pos = std::ftell(file);
        if (skip_parameter_values(file, p))
            return 1;
    }
    return 0;
}

int read_channels(RecordingMeta *meta)
{
    meta->channel_mask = int_set_new();
    if (meta->channel_mask == nullptr) {
        raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc ChannelMask fail");
        return 1;
    }
    uint8_t count;
    if (read_byte(meta->meta_file, &count))
        return 1;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t channel;
        if (read_byte(meta->meta_file, &channel))
            return 1;
        // A false result is not a failure by itself; reading stops only if an exception is set as
        // well.
        if (!int_set_add(meta->channel_mask, channel) && PyErr_Occurred())
            return 1;
    }
    return 0;
}

// The file list may be as long as the meta file allows: both arrays grow
// geometrically, and a listed file costs its name, its terminator and an
// offset.  Offsets are 32-bit, and file indexes reach the exporters as int.
constexpr uint32_t RECORDING_FILE_MAX = INT32_MAX;

// Reports a failed allocation as well as a list that outgrows its limits, in file count or in
// bytes of names. It returns 1 so that callers can pass the result straight on.
int fail_files(LockRelease *released)
{
    raise_in(released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc RecordingFile fail");
    return 1;
}

// Reallocates `*array` to `count` elements (at least one byte, so that a
// shrink to nothing cannot be mistaken for a failure).
template <class T>
bool resize_array(T **array, uint32_t count)
{
    // Keeps the multiplication below from wrapping. On either failure `*array` still points to the
    // old block, which its owner goes on to free as usual.
    if (count > SIZE_MAX / sizeof(T))
        return false;
    void *resized = PyMem_RawRealloc(*array, count != 0 ? static_cast<size_t>(count) * sizeof(T) : 1);
    if (resized == nullptr)
        return false;
    *array = static_cast<T *>(resized);
    return true;
}

// Doubles the capacity, starting at `minimum`, and goes straight to `needed` where doubling is not
// enough: 4 becomes 8 for a fifth element. Callers make sure that `needed` is within `limit`;
// otherwise the cap would return too little room.
uint32_t grown_capacity(uint32_t capacity, uint32_t needed, uint32_t minimum, uint32_t limit)
{
    // Worked out in 64 bits, because doubling a capacity of 2^31 or more would wrap in 32.
    uint64_t grown = capacity < minimum ? minimum : static_cast<uint64_t>(capacity) * 2;
    if (grown < needed)
        grown = needed;
    return grown > limit ? limit : static_cast<uint32_t>(grown);
}

// Appends a checked name (`length` bytes, zero-terminated) to the list.
int append_filename(RecordingMeta *meta, const char *name, uint32_t length, LockRelease *released)
{
    if (meta->recording_file_size == meta->recording_file_capacity) {
        if (meta->recording_file_size == RECORDING_FILE_MAX)
            return fail_files(released);
        const uint32_t capacity =
            grown_capacity(meta->recording_file_capacity, meta->recording_file_size + 1, 4, RECORDING_FILE_MAX);
        if (!resize_array(&meta->filename_offset, capacity))
            return fail_files(released);
        // Set only after the array has grown, so that a failure leaves the capacity telling the
        // truth about the old array.
        meta->recording_file_capacity = capacity;
    }
    // The extra byte is the terminator. With 250 bytes in use and a name of 9, 260 are needed, so
    // a buffer of 256 grows to 512.
    const uint64_t needed = static_cast<uint64_t>(meta->filename_buffer_size) + length + 1;
    if (needed > UINT32_MAX)
        return fail_files(released);
    if (needed > meta->filename_buffer_capacity) {
        const uint32_t capacity =
            grown_capacity(meta->filename_buffer_capacity, static_cast<uint32_t>(needed), 256, UINT32_MAX);
        if (!resize_array(&meta->filename_buffer, capacity))
            return fail_files(released);
        meta->filename_buffer_capacity = capacity;
    }
    std::memcpy(meta->filename_buffer + meta->filename_buffer_size, name, length + 1);
    // An offset is kept rather than a pointer, because the buffer may move each time it grows. The
    // offset is the size before this name is counted, so it has to be stored before the next line.
    meta->filename_offset[meta->recording_file_size++] = meta->filename_buffer_size;
    meta->filename_buffer_size = static_cast<uint32_t>(needed);
    return 0;
}

// The list has ended: both arrays are shrunk to what they hold.
int shrink_file_list(RecordingMeta *meta, LockRelease *released)
{
    // An empty list shrinks its offsets to a one-byte block, while the name buffer, never
    // allocated, stays null because its size and capacity are both 0.
    if (meta->recording_file_size < meta->recording_file_capacity) {
        if (!resize_array(&meta->filename_offset, meta->recording_file_size))
            return fail_files(released);
        meta->recording_file_capacity = meta->recording_file_size;
    }
    if (meta->filename_buffer_size < meta->filename_buffer_capacity) {
        if (!resize_array(&meta->filename_buffer, meta->filename_buffer_size))
            return fail_files(released);
        meta->filename_buffer_capacity = meta->filename_buffer_size;
    }
    return 0;
}

// A listed name is opened beside the meta file; anything that could lead
// elsewhere is refused before a file is opened.
bool safe_filename(const char *name, uint32_t length)
{
    // A slash could lead into another directory. A zero byte would end the name early for every
    // string function, so that the name checked and the name opened would differ.
    if (std::memchr(name, '/', length) != nullptr || std::memchr(name, '\0', length) != nullptr)
        return false;
    // These two name directories, not files. The comparison needs the terminator that
    // read_file_names puts behind the name.
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Reads the list's names up to its terminating zero byte.  Runs inside the
// lock release `released`: the list is as long as the meta file makes it,
// so pending signal handlers (Ctrl-C) run now and then.
int read_file_names(RecordingMeta *meta, LockRelease *released)
{
    FILE *file = meta->meta_file;
    for (uint32_t n = 1;; n++) {
        if (n % 4096 == 0 && released->check_signals() != 0)
            return 1;
        // This byte has two meanings: 0 ends the list, anything else is the length of the next
        // name. An empty name therefore cannot occur, and a file that stops without the zero is an
        // error.
        const int first = std::getc(file);
        if (first == EOF) {
            recording_raise_eof(released);
            return 1;
        }
        if (first == 0)
            return shrink_file_list(meta, released);
        // The byte is the name's length byte: it goes back to be read again.
        // (A seek back would cost a system call per name.)
        if (std::ungetc(first, file) == EOF) {
            recording_raise_seek("back", released);
            return 1;
        }
        // A length byte is at most 255, so the longest name and its terminator just fit. The
        // length can thus be checked after the read without risk to the buffer.
        char name[256];
        uint8_t length;
        if (std::fread(&length, 1, 1, file) != 1 || std::fread(name, 1, length, file) != length) {
            recording_raise_short_read(file, "recording filename", released);
            return 1;
        }
        name[length] = '\0';
        // Equal is too long as well, since the terminator needs a byte of its own.
        if (length >= RECORDING_NAME_SIZE) {
            raise_in(released, error_kind::NAME_TOO_LONG.with(error_detail::DATA_FILE_NAME), PyExc_IOError,
                     "recording filename over 63 bytes");
            return 1;
        }
        if (!safe_filename(name, length)) {
            raise_in(released, error_kind::BAD_FILE_NAME.with(name), PyExc_IOError, "illegal recording filename : %s",
                     name);
            return 1;
        }
        if (append_filename(meta, name, length, released))
            return 1;
    }
}

int read_file_list(RecordingMeta *meta)
{
    meta->file_seek_pos = std::ftell(meta->meta_file);
    // Allocated while the lock is still held, hence the null release for the error. The name
    // buffer is left to the first append_filename.
    if (!resize_array(&meta->filename_offset, 4))
        return fail_files(nullptr);
    meta->recording_file_capacity = 4;
    // Lasts until the function returns, so errors raised while the names are read have to be given
    // this release.
    LockRelease released;
    return read_file_names(meta, &released);
}

}  // namespace

// The bytes one value takes, or 0 for a type without a fixed width. As 'p' and an unknown
// character both give 0, callers have to deal with 'p' before they take 0 for an error.
uint32_t recording_parameter_width(char parameter_type)
{
    switch (parameter_type) {
    case '?':
    case 'b':
    case 'B':
        return 1;
    case 'h':
    case 'H':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    case 'd':
        return 8;
    default:
        return 0;
    }
}

// The memory is zeroed, and free_recording_meta depends on that: null pointers and zero counts let
// it release a record whose reading stopped at any point.
RecordingMeta *new_recording_meta()
{
    auto *meta = static_cast<RecordingMeta *>(PyMem_RawCalloc(1, sizeof(RecordingMeta)));
    if (meta == nullptr)
        raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc RecordingMeta fail");
    return meta;
}

// Opens the path already stored in `file_path` and reads the whole meta file. After a failure the
// record still belongs to the caller, who has to free it.
int open_recording_meta(RecordingMeta *meta_ref)
{
    if (meta_ref == nullptr) {
        raise_in(nullptr, error_kind::INTERNAL, PyExc_RuntimeError, "open_recording_meta(meta_ref=NULL)");
        return 1;
    }
    RecordingMeta *meta = meta_ref;
    FILE *file = nullptr;
    int error;
    {
        // The inner block ends the release before the error is raised or the reading starts, both
        // of which need the lock.
        LockRelease released;  // a slow card or network file system
        error = recording_open_stored(meta->file_path, 0, &file, &meta->file_identity);
    }
    if (error != 0) {
        recording_raise_open_error(error, meta->file_path);
        return 1;
    }
    return read_recording_meta(meta, file);
}

// Takes over `file`, whatever the result. Until the magic has been accepted, a failure closes it
// here; from then on it belongs to `meta`, and free_recording_meta closes it. The fields have no
// directory, so each is found only by reading up to the end of the one before it.
int read_recording_meta(RecordingMeta *meta, FILE *file)
{
    uint8_t magic[4];
    if (recording_read_field(file, magic, 4, "magic number")) {
        std::fclose(file);
        return 1;
    }
    if (std::memcmp(magic, RECORDING_META_MAGIC, 4) != 0) {
        char text[5];
        magic_text(magic, text);
        raise_in(nullptr, error_kind::NOT_A_META_FILE.with(text), PyExc_IOError,
                 "illegal recording meta file header : %s", text);
        std::fclose(file);
        return 1;
    }
    // From here on an error must not close the stream, or it would be closed a second time with
    // the record.
    meta->meta_file = file;

    uint8_t field[8];
    if (recording_read_field(file, field, 4, "version number"))
        return 1;
    meta->version_number = read_u32_be(field);
    // The create time is read just to get past it. The data format is kept unjudged: a meta file
    // with an unsupported one still opens, and recording_check_data_format refuses it when asked.
    if (recording_read_field(file, field, 8, "create time") ||
        recording_read_field(file, meta->file_uuid, 16, "file uuid") ||
        recording_read_field(file, meta->data_format, 4, "data format"))
        return 1;

    meta->device_seek_pos = std::ftell(file);
    char name[256];
    uint32_t length;
    if (recording_read_string(file, name, &length, "device name"))
        return 1;
    if (length >= RECORDING_NAME_SIZE) {
        raise_in(nullptr, error_kind::NAME_TOO_LONG.with(error_detail::DEVICE_NAME), PyExc_IOError,
                 "device name over 63 bytes");
        return 1;
    }
    // Copies the terminator too, for which the length check above left room.
    std::memcpy(meta->device_name, name, length + 1);
    if (recording_read_field(file, meta->device_address, 6, "device mac address") ||
        recording_read_field(file, meta->device_serial, 6, "device serial number"))
        return 1;

    if (read_parameters(meta) || read_channels(meta))
        return 1;
    return read_file_list(meta);
}

RecordingMeta *open_recording_meta_file(const char *meta_file_path)
{
    if (std::strlen(meta_file_path) >= RECORDING_META_PATH_SIZE) {
        // Ten digits are the most a 32-bit number takes, so it fits with its terminator. The same
        // text serves the error's detail and its message.
        char limit[12];
        std::snprintf(limit, sizeof limit, "%u", static_cast<unsigned>(RECORDING_META_PATH_SIZE - 1));
        raise_in(nullptr, error_kind::PATH_TOO_LONG.with(limit), PyExc_ValueError, "meta file path over %s bytes",
                 limit);
        return nullptr;
    }
    RecordingMeta *meta = new_recording_meta();
    if (meta == nullptr)
        return nullptr;
    // The length check at the top is what bounds this copy.
    std::strcpy(meta->file_path, meta_file_path);
    if (open_recording_meta(meta)) {
        free_recording_meta(meta);
        return nullptr;
    }
    return meta;
}

// Accepts null and records that were only partly read. Streams still open are closed with it, so
// no RecordingFile obtained from this record may be used afterwards.
void free_recording_meta(RecordingMeta *meta)
{
    if (meta == nullptr)
        return;
    if (meta->meta_file != nullptr) {
        std::fclose(meta->meta_file);
        meta->meta_file = nullptr;
    }
    PyMem_RawFree(meta->parameter);
    meta->parameter = nullptr;
    meta->parameter_count = 0;
    int_set_free(meta->channel_mask);
    meta->channel_mask = nullptr;
    for (uint32_t i = 0; i < meta->open_file_count; i++) {
        // A null stream means that the caller has closed it already; the record itself still has
        // to be freed.
        if (meta->open_file[i]->recording_file != nullptr)
            std::fclose(meta->open_file[i]->recording_file);
        PyMem_RawFree(meta->open_file[i]);
    }
    PyMem_RawFree(meta->open_file);
    meta->open_file = nullptr;
    meta->open_file_count = 0;
    PyMem_RawFree(meta->filename_offset);
    meta->filename_offset = nullptr;
    PyMem_RawFree(meta->filename_buffer);
    meta->filename_buffer = nullptr;
    meta->recording_file_size = 0;
    PyMem_RawFree(meta);
}

int recording_check_data_format(const RecordingMeta *meta)
{
    if (recording_data_format_ok(meta->data_format))
        return 0;
    raise_in(nullptr, error_kind::DATA_FORMAT, PyExc_RuntimeError, "illegal recording meta encode data format");
    return 1;
}

namespace {

// An error code of 0 would be taken for success by the callers, so a failure that left errno at 0
// gets `fallback`.
int errno_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

}  // namespace

// Returns 0 with the descriptor in `*out`, or else an errno or RECORDING_OPEN_NOT_REGULAR, with
// `*out` left untouched. `*status` is filled only when `regular_only` is set, since otherwise
// fstat is not called.
int open_without_waiting(const char *path, int flags, unsigned mode, bool regular_only, int *out, struct stat *status)
{
    // Without O_NONBLOCK opening a FIFO would wait for its peer.
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return errno_or(EIO);
    int error = 0;
    struct stat own;
    struct stat &st = status != nullptr ? *status : own;
    if (regular_only && fstat(fd, &st) != 0)
        error = errno_or(EIO);
    else if (regular_only && !S_ISREG(st.st_mode))
        error = RECORDING_OPEN_NOT_REGULAR;
    else {
        // Not waiting was meant for the open alone, so the flag is taken off again and later reads
        // and writes behave as usual. This `status` holds descriptor flags and hides the parameter
        // of the same name.
        const int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1)
            error = errno_or(EIO);
    }
    if (error != 0) {
        // The error was saved beforehand, as close may change errno.
        close(fd);
        return error;
    }
    *out = fd;
    return 0;
}

namespace {

// A stored file read with pread(2) at an offset the stream keeps itself: the
// stream never moves, nor depends on, the descriptor's offset, which a child
// process forked meanwhile shares (and moves when it exits: the C library
// then syncs its copy of every input stream with the descriptor).
struct PositionedFile {
    // Owned by the stream: positioned_close closes it.
    int fd;
    off64_t offset;
};

// Advances by what was really read, so a short read goes on at the right byte, and 0 tells the
// stream that the file has ended. A read interrupted by a signal is repeated; passed on, it would
// look like an I/O error.
ssize_t positioned_read(void *cookie, char *buffer, size_t size)
{
    auto *f = static_cast<PositionedFile *>(cookie);
    for (;;) {
        const ssize_t got = pread(f->fd, buffer, size, f->offset);
        if (got >= 0) {
            f->offset += got;
            return got;
        }
        if (errno != EINTR)
            return -1;
    }
}

// `*offset` comes in as the distance from `whence` and goes out as the new absolute position. When
// the seek fails, the position stays where it was.
int positioned_seek(void *cookie, off64_t *offset, int whence)
{
    auto *f = static_cast<PositionedFile *>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->offset;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return -1;
        base = st.st_size;
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    // The first test keeps the signed sum from overflowing, the second refuses a place before the
    // start: from position 10, a move by -20 fails with EINVAL. Places beyond the end are allowed,
    // and a read there returns 0 bytes.
    if ((*offset > 0 && base > INT64_MAX - *offset) || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f->offset = base + *offset;
    *offset = f->offset;
    return 0;
}

// Run by fclose on the stream. The cookie is freed even if close reports an error, because nothing
// refers to it afterwards.
int positioned_close(void *cookie)
{
    auto *f = static_cast<PositionedFile *>(cookie);
    const int closed = close(f->fd);
    PyMem_RawFree(f);
    return closed;
}

}  // namespace

// Returns 0 or an error for recording_raise_open_error, and raises nothing itself, so it can run
// with the lock released. The descriptor handed out still belongs to the stream: it is valid until
// fclose and must not be closed separately.
int recording_open_stored(const char *path, size_t buffer_size, FILE **out, RecordingFileIdentity *identity,
                          int *descriptor)
{
    int fd;
    struct stat st;
    const int error = open_without_waiting(path, O_RDONLY, 0, true, &fd, &st);
    if (error != 0)
        return error;
    // The raw allocator is one that may be called without the interpreter lock.
    auto *cookie = static_cast<PositionedFile *>(PyMem_RawMalloc(sizeof(PositionedFile)));
    FILE *file = nullptr;
    if (cookie != nullptr) {
        *cookie = PositionedFile{fd, 0};
        file = fopencookie(cookie, "rb", {positioned_read, nullptr, positioned_seek, positioned_close});
    }
    if (file == nullptr) {
        // errno is read before the clean-up can change it. No stream has taken over the cookie or
        // the descriptor at this point, so both are released here; freeing a null cookie does
        // nothing.
        const int failed = cookie != nullptr ? errno_or(ENOMEM) : ENOMEM;
        PyMem_RawFree(cookie);
        close(fd);
        return failed;
    }
    // The buffer has to be set before the first read from the stream.
    if (buffer_size != 0)
        std::setvbuf(file, nullptr, _IOFBF, buffer_size);
    if (identity != nullptr)
        *identity = RecordingFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (descriptor != nullptr)
        *descriptor = fd;
    *out = file;
    return 0;
}

void recording_raise_open_error(int error, const char *path, LockRelease *released)
{
    // This code is not an errno, so it has to be sorted out before the last branch, which treats
    // `error` as one.
    if (error == RECORDING_OPEN_NOT_REGULAR) {
        raise_in(released, error_kind::NOT_A_REGULAR_FILE, PyExc_IOError, "not a regular file : %s", path);
    } else if (error == ENOENT) {
        raise_in(released, error_kind::NO_SUCH_FILE, PyExc_FileNotFoundError, "%s", path);
    } else {
        // The file may well be there: the errno's own exception (a
        // PermissionError, say), with the path.
        raise_errno_in(released, error_kind_of_errno(error, error_kind::CANNOT_OPEN), error, path);
    }
}

// Gives the directory with its final slash, as a pointer and a length: "/data/a" gives 6 bytes,
// "/data/". The text usually runs on into the file name, so callers must go by the length. A path
// without a slash gives "./".
const char *recording_file_dir(const RecordingMeta *meta, size_t *length)
{
    const char *slash = std::strrchr(meta->file_path, '/');
    *length = slash != nullptr ? static_cast<size_t>(slash - meta->file_path) + 1 : 2;
    return slash != nullptr ? meta->file_path : "./";
}

bool recording_file_path_fits(const RecordingMeta *meta, uint32_t file_index, char *path)
{
    size_t dir_length;
    const char *dir = recording_file_dir(meta, &dir_length);
    const char *name = recording_file_name(meta, file_index);
    const size_t name_length = std::strlen(name);
    // The 1 is for the terminator: a directory of 6 bytes and a name of 5 need 12. When they do
    // not fit, `path` is left unwritten.
    if (dir_length + name_length + 1 > RECORDING_FILE_PATH_SIZE)
        return false;
    std::memcpy(path, dir, dir_length);
    std::memcpy(path + dir_length, name, name_length + 1);
    return true;
}

int recording_file_path(const RecordingMeta *meta, uint32_t file_index, char *path)
{
    if (recording_file_path_fits(meta, file_index, path))
        return 0;
    raise_in(nullptr, error_kind::PATH_TOO_LONG, PyExc_RuntimeError, "meta file path too long");
    return 1;
}

namespace {

// The record for a newly opened data file: one whose stream its caller has
// closed, or a new one.  Null with RuntimeError "PyMem_Malloc RecordingFile
// fail".
RecordingFile *free_open_file(RecordingMeta *meta)
{
    // Reusing closed records keeps the array as long as the most files open at one time, so a loop
    // that closes each file before the next needs a single record.
    for (uint32_t i = 0; i < meta->open_file_count; i++)
        if (meta->open_file[i]->recording_file == nullptr)
            return meta->open_file[i];
    auto *entry = static_cast<RecordingFile *>(PyMem_RawCalloc(1, sizeof(RecordingFile)));
    // Each record is allocated by itself and the array holds pointers, so growing it does not move
    // records that callers still hold.
    if (entry == nullptr || !resize_array(&meta->open_file, meta->open_file_count + 1)) {
        PyMem_RawFree(entry);
        fail_files(nullptr);
        return nullptr;
    }
    meta->open_file[meta->open_file_count++] = entry;
    return entry;
}

}  // namespace

// The record returned belongs to `meta`. A caller may close its stream but must then set
// `recording_file` to null, which marks the record as free. A newly opened stream stands behind
// the magic; one that was open already is returned wherever it stands.
RecordingFile *ensure_recording_file(RecordingMeta *meta, uint32_t file_index)
{
    if (file_index >= meta->recording_file_size) {
        raise_in(nullptr, error_kind::INTERNAL, PyExc_IndexError, "out of recording file array %d",
                 static_cast<int>(file_index));
        return nullptr;
    }
    if (meta->meta_file == nullptr) {
        raise_in(nullptr, error_kind::INTERNAL, PyExc_RuntimeError, "meta file closed");
        return nullptr;
    }
    for (uint32_t i = 0; i < meta->open_file_count; i++) {
        RecordingFile *open = meta->open_file[i];
        // A closed record keeps its old index, so the index alone would match a file that is no
        // longer open.
        if (open->file_index == file_index && open->recording_file != nullptr)
            return open;
    }
    char path[RECORDING_FILE_PATH_SIZE];
    if (recording_file_path(meta, file_index, path))
        return nullptr;
    FILE *file = nullptr;
    int fd = -1;
    int error;
    uint8_t magic[4];
    size_t got = 0;
    {
        LockRelease released;  // a slow card or network file system
        error = recording_open_stored(path, RECORDING_STREAM_BUFFER, &file, nullptr, &fd);
        if (error == 0)
            got = std::fread(magic, 1, 4, file);
    }
    if (error != 0) {
        recording_raise_open_error(error, path);
        return nullptr;
    }
    const char *filename = recording_file_name(meta, file_index);
    // Either the file has fewer than four bytes or reading failed.
    if (got != 4) {
        std::fclose(file);
        raise_in(nullptr, error_kind::UNREADABLE, PyExc_RuntimeError, "cannot read file : %s", filename);
        return nullptr;
    }
    if (std::memcmp(magic, RECORDING_FILE_MAGIC, 4) != 0) {
        std::fclose(file);
        char text[5];
        magic_text(magic, text);
        raise_in(nullptr, error_kind::NOT_A_DATA_FILE.with(text), PyExc_IOError, "illegal recording file header : %s",
                 text);
        return nullptr;
    }
    // Taken only after the checks, so a refused file never occupies a record.
    RecordingFile *entry = free_open_file(meta);
    if (entry == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    entry->filename = filename;
    entry->recording_file = file;
    entry->file_index = file_index;
    entry->fd = fd;
    return entry;
}

// Both index and stream have to match, because a record may since have been reused for another
// file. The -1 makes the decoders read through the stream instead.
int recording_file_descriptor(const RecordingMeta *meta, uint32_t file_index, const FILE *recording_file)
{
    for (uint32_t i = 0; meta != nullptr && i < meta->open_file_count; i++) {
        const RecordingFile *open = meta->open_file[i];
        if (open->file_index == file_index && open->recording_file == recording_file && recording_file != nullptr)
            return open->fd;
    }
    return -1;
}

// Leaves the stream at byte 37, where decoding starts: the skipped fields take 4 + 4 + 8 + 16 + 1
// = 33 bytes and the data format 4 more.
int recording_file_skip_header(FILE *recording_file)
{
    static const struct {
        long width;
        const char *name;
    } skipped[] = {
        {4, "magic number"}, {4, "version number"}, {8, "create time"}, {16, "file uuid"}, {1, "file serial number"}};
    // The stream may stand anywhere, behind the magic for instance, so it is rewound first.
    if (std::fseek(recording_file, 0, SEEK_SET) != 0) {
        recording_raise_seek("recording file");
        return 1;
    }
    for (const auto &field : skipped) {
        if (std::fseek(recording_file, field.width, SEEK_CUR) != 0) {
            recording_raise_seek(field.name);
            return 1;
        }
    }
    uint8_t data_format[4];
    // Seeking past the end does not fail, so a file cut inside the skipped fields is reported
    // here, as a short data format.
    if (recording_read_field(recording_file, data_format, 4, "data format"))
        return 1;
    if (!recording_data_format_ok(data_format)) {
        raise_in(nullptr, error_kind::DATA_FORMAT, PyExc_RuntimeError, "illegal recording file encode data format");
        return 1;
    }
    return 0;
}
