// Stored recordings: the records of an opened meta file ("QVRM"), its
// parameter entries and the data files ("QVRF") it lists, and the functions
// that open and free them.
#ifndef QVS_RECORDING_META_H
#define QVS_RECORDING_META_H

#include "channel.h"
#include "recording_stream.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

// The magic numbers of meta and data files, and the one data format this
// system reads ("rec" and a zero byte), in the meta file and in each data
// file's header.
constexpr uint8_t RECORDING_META_MAGIC[4] = {'Q', 'V', 'R', 'M'};
constexpr uint8_t RECORDING_FILE_MAGIC[4] = {'Q', 'V', 'R', 'F'};
constexpr uint8_t RECORDING_DATA_FORMAT[4] = {'r', 'e', 'c', 0};

enum : uint32_t {
    RECORDING_META_PATH_SIZE = 240,  // meta path, terminator included
    RECORDING_NAME_SIZE = 64,        // device name and listed file names
    RECORDING_FILE_PATH_SIZE = 256,  // path built for a data file
    RECORDING_FILE_HEADER_SIZE = 37,
    RECORDING_STREAM_BUFFER = 8192,  // full buffering of data-file streams
};

// One parameter entry of a meta file: where its name and values lie.
struct RecordingParameter {
    long name_seek_pos;
    long value_seek_pos;
    char collection_type;
    char parameter_type;
    uint32_t data_length;  // number of value elements
};

// A listed data file opened by ensure_recording_file: its name as listed and
// its stream, which the meta record owns.  The caller may close the stream
// itself and must then set `recording_file` to null; the record is reused for
// the next file opened.
struct RecordingFile {
    const char *filename;  // in the meta record's name buffer
    FILE *recording_file;
    uint32_t file_index;
    int fd;  // the descriptor the stream reads with pread (the stream's own), for positioned reads
};

// Which file a stored file is: its device and inode.
struct RecordingFileIdentity {
    uint64_t device;
    uint64_t inode;
};

// An opened meta file.  Owns its stream, the parameter array, the channel
// set, the listed names and every open data-file stream.
//
// A meta file may list millions of names, so a listed file costs no more
// than its name and an offset: the names lie one after the other, each
// zero-terminated, in `filename_buffer`, and `filename_offset` holds where
// each begins.  Streams are kept only for the files actually opened.
struct RecordingMeta {
    char file_path[RECORDING_META_PATH_SIZE];
    FILE *meta_file;
    uint32_t version_number;
    uint32_t create_time;  // not decoded; stays 0
    uint8_t file_uuid[16];
    uint8_t data_format[4];
    long device_seek_pos;
    long parameter_seek_pos;
    long file_seek_pos;
    char device_name[RECORDING_NAME_SIZE];
    uint8_t device_address[6];
    uint8_t device_serial[6];
    uint32_t parameter_count;
    RecordingParameter *parameter;
    IntSet *channel_mask;
    uint32_t recording_file_size;      // listed data files
    uint32_t recording_file_capacity;  // room in filename_offset
    uint32_t *filename_offset;         // per listed file
    char *filename_buffer;
    uint32_t filename_buffer_size;      // bytes in use
    uint32_t filename_buffer_capacity;  // bytes allocated
    uint32_t open_file_count;
    RecordingFile **open_file;            // records handed out by ensure_recording_file
    RecordingFileIdentity file_identity;  // of the meta file, when opened by its path; zero otherwise
};

// Bytes per element of a fixed-width parameter type; 0 for "p", for 0 and
// for unknown codes.
uint32_t recording_parameter_width(char parameter_type);

RecordingMeta *new_recording_meta();
// Opens and parses a meta file; null with an exception set on failure.
RecordingMeta *open_recording_meta_file(const char *meta_file_path);
int open_recording_meta(RecordingMeta *meta_ref);
// The parse behind open_recording_meta, of a meta file already open in `file`
// at its start (`file_path` still locates the data files).  The record takes
// the stream over: it holds it in `meta_file` once the magic matched, and
// closes it at once when the magic is short or wrong.  0, or 1 with an
// exception set.
int read_recording_meta(RecordingMeta *meta, FILE *file);
void free_recording_meta(RecordingMeta *meta);

// Owns an opened meta record (or null) and frees it when it goes.
struct MetaOwner {
    RecordingMeta *meta;
    explicit MetaOwner(RecordingMeta *m) : meta(m) {}
    MetaOwner(const MetaOwner &) = delete;
    MetaOwner &operator=(const MetaOwner &) = delete;
    ~MetaOwner() { free_recording_meta(meta); }
};

// Whether a data format is the one this system reads.
inline bool recording_data_format_ok(const uint8_t *data_format)
{
    return std::memcmp(data_format, RECORDING_DATA_FORMAT, 4) == 0;
}
// The meta file's data format must be it: RuntimeError "illegal recording
// meta encode data format" otherwise.  0, or 1 with the exception.
int recording_check_data_format(const RecordingMeta *meta);

// The name of a listed data file as listed (`file_index` below
// `recording_file_size`).
inline const char *recording_file_name(const RecordingMeta *meta, uint32_t file_index)
{
    return meta->filename_buffer + meta->filename_offset[file_index];
}

// Opens `path` with `flags` (and `mode` for a file it creates), close-on-exec
// and without ever waiting: the open itself does not block (a FIFO without a
// peer fails with ENXIO or opens at once instead of waiting for one), and
// the descriptor blocks as usual afterwards.  `regular_only`: anything but a
// regular file is refused with RECORDING_OPEN_NOT_REGULAR.  Touches no
// interpreter state.  0 with the descriptor in `fd`, or the errno of the
// failure.
// `status`, when given and `regular_only`, receives the file's status.
int open_without_waiting(const char *path, int flags, unsigned mode, bool regular_only, int *fd,
                         struct stat *status = nullptr);

// Opens a stored file (meta or data file) for reading without ever waiting:
// a FIFO or any other file that is not a regular file is refused, and the
// stream gets full buffering with `buffer_size` bytes (0: the default).  The
// stream reads with pread(2) at a position of its own and never moves the
// descriptor's offset, so that a child process forked meanwhile, which
// shares that offset, cannot move it under the stream; fileno() has no
// descriptor for it: `fd`, when given, receives the one it reads (which it
// owns and closes).  `identity`, when given, receives the file's device and
// inode.  Touches no interpreter state, so that it runs with the lock
// released.  0, RECORDING_OPEN_NOT_REGULAR, or the errno of the failure.
enum : int { RECORDING_OPEN_NOT_REGULAR = -1 };
int recording_open_stored(const char *path, size_t buffer_size, FILE **out, RecordingFileIdentity *identity = nullptr,
                          int *fd = nullptr);
// Raises the exception of a failed recording_open_stored: FileNotFoundError
// with the path for a file that is not there, IOError "not a regular file :
// <path>", or else the OSError of the errno (PermissionError, ...) with the
// path.
void recording_raise_open_error(int error, const char *path, LockRelease *released = nullptr);

// Where the listed data files are: the meta file's directory up to and
// including its last "/", or "./" when its path has none.  The text (not
// terminated where the meta path goes on) and its length.
const char *recording_file_dir(const RecordingMeta *meta, size_t *length);
// Builds the path of a listed data file: that directory followed by the
// listed name, into `path` (RECORDING_FILE_PATH_SIZE bytes).  0, or 1 with
// RuntimeError "meta file path too long".
int recording_file_path(const RecordingMeta *meta, uint32_t file_index, char *path);
// The same without raising, for code that runs without the lock: false when
// the path does not fit.
bool recording_file_path_fits(const RecordingMeta *meta, uint32_t file_index, char *path);
// Opens a listed data file on first use and checks its magic; the stream is
// left at offset 4 and owned by `meta`.  Null with an exception set.
RecordingFile *ensure_recording_file(RecordingMeta *meta, uint32_t file_index);
// The descriptor under the stream of listed data file `file_index`, when
// `recording_file` is that file's open stream; -1 otherwise.
int recording_file_descriptor(const RecordingMeta *meta, uint32_t file_index, const FILE *recording_file);
// Positions an open data file behind its header (the fields from the magic
// number to the file serial number are passed over) and reads and checks its
// data format, which must be "rec" and a zero byte.  IOError naming the field
// whose seek failed ("recording file" for the start), the short-read errors
// of "data format", or RuntimeError "illegal recording file encode data
// format".  Lock held; 0, or 1 with an exception.
int recording_file_skip_header(FILE *recording_file);

#endif
