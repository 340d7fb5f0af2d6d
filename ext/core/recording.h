// The recording format core, shared by the `recording` and `export` modules:
// the sample-block format and its resumable streaming decoder.
//
// A sample block is a 12-byte header (format, device, channel, data width,
// binary64 time stamp), for formats 1 to 3 a 4-byte length field (sample
// count, sample rate), then the sample data.  Values are offset-binary
// little-endian integers of 1 to 4 bytes.
#ifndef QVS_RECORDING_H
#define QVS_RECORDING_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "channel.h"

struct RecordingDataDecodeState;

// Called once per block, after the header (and the length field for formats
// 1 to 3).  0: deliver the samples; negative: skip them; positive: failure
// with the interpreter's error set by the callback.
typedef int32_t (*RecordingDataInitFunction)(RecordingDataDecodeState *state, void *_data);

// Called once per delivered sample, in block order.  `value` is null for an
// absent value and points to a temporary otherwise.  Non-zero: failure.
typedef int32_t (*RecordingDataAppendFunction)(RecordingDataDecodeState *state, uint32_t data_index,
                                               uint32_t device, uint32_t channel, const int32_t *value,
                                               void *_data);

// Decoder states.
enum : int32_t {
    DECODE_FINISHED = -1,
    DECODE_FRESH = 0,
    DECODE_HEADER = 1,
    DECODE_SINGLE_VALUE = 2,
    DECODE_LENGTH = 3,
    DECODE_SAMPLES = 4,
    DECODE_SAMPLES_PRESENCE = 5,
};

enum : uint32_t {
    BLOCK_HEADER_SIZE = 12,
    BLOCK_LENGTH_FIELD_SIZE = 4,
    BLOCK_MAX_SAMPLES = 65535,
};

// The decoder's whole memory between calls; owned by the caller, zeroed
// before the first call.  One state decodes one block.
struct RecordingDataDecodeState {
    int32_t state;
    uint32_t remind;        // bytes wanted next; 0 once finished
    uint32_t format;
    uint32_t device;
    uint32_t channel;
    double time_stamp;
    uint32_t sample_rate;
    uint32_t data_width;
    uint32_t data_length;
    uint32_t data_index;    // index of the next sample to decode
    int32_t skip_data;      // non-zero: consume samples without delivering them
    RecordingDataInitFunction init_func;
    RecordingDataAppendFunction append_func;
    void *append_data;      // read afresh for every callback call
    uint32_t bit_map;       // presence byte of the format-3 group in progress
};

// Feeds `size` bytes at `buf` (may be null when size is 0).  Returns the
// number of bytes consumed from the front of `buf`, or -1 with an exception
// set (by the decoder or by the callback that failed).  Unconsumed bytes must
// be offered again at the front of the next call.  Safe to call without the
// interpreter lock: the decoder takes it only to raise.
int32_t decode_recording_data(RecordingDataDecodeState *state, uint32_t size, const uint8_t *buf);

// Value codec of the block format: offset binary, little-endian, w bytes.
inline int32_t block_value_decode(const uint8_t *p, uint32_t w)
{
    uint32_t raw = 0;
    for (uint32_t i = 0; i < w; i++)
        raw |= static_cast<uint32_t>(p[i]) << (8 * i);
    // raw - 2^(8w-1), computed in unsigned arithmetic so that width 4 wraps.
    return static_cast<int32_t>(raw - (UINT32_C(1) << (8 * w - 1)));
}

inline void block_value_encode(uint8_t *p, uint32_t w, int32_t v)
{
    uint32_t raw = static_cast<uint32_t>(v) + (UINT32_C(1) << (8 * w - 1));
    for (uint32_t i = 0; i < w; i++)
        p[i] = static_cast<uint8_t>(raw >> (8 * i));
}

// Raises `type` with a printf-style message inside a take-and-give-back
// bracket of the interpreter lock, so that it is correct whether or not the
// calling thread holds the lock.
void raise_with_lock(PyObject *type, const char *format, ...);

// ---------------------------------------------------------------------------
// Stored recordings: decoding a stdio stream of blocks, the meta file ("QVRM")
// and the data files ("QVRF") it lists.

#include <cstdio>

// Decodes the block at the stream's position through a 256-byte window and
// leaves the stream right behind it.  0, or 1 with an exception set.  Never
// reads past the end of the block.
int32_t decode_recording_file(FILE *recording_file, RecordingDataInitFunction init_func,
                              RecordingDataAppendFunction append_func, void *append_data);
// Decodes blocks until the stream ends (keeping the caller's lock state).
int32_t decode_recording_file_all(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data);
// The same loop with the interpreter lock released for its whole duration;
// the callbacks run without the lock.  Called with the lock held.
int32_t decode_recording_file_ALL(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data);

// Reads exactly `width` bytes of the field `field`.  A short read raises
// EOFError "EOF" at end of file, IOError "file error during <field>" after a
// stream error, RuntimeError "unknown error during <field>" otherwise, and
// returns 1.  Safe without the interpreter lock.
int recording_read_field(FILE *file, void *buf, size_t width, const char *field);
// Raises the exception of a short read of `field` by the state of `file`.
void recording_raise_short_read(FILE *file, const char *field);
// Reads a length-prefixed text (one length byte, then that many bytes) into
// `buf` (256 bytes) and terminates it; `length` receives the byte count.
int recording_read_string(FILE *file, char *buf, uint32_t *length, const char *field);

enum : uint32_t {
    RECORDING_META_PATH_SIZE = 240,  // meta path, terminator included
    RECORDING_NAME_SIZE = 64,        // device name and listed file names
    RECORDING_FILE_PATH_SIZE = 256,  // path built for a data file
    RECORDING_FILE_HEADER_SIZE = 37,
};

// One parameter entry of a meta file: where its name and values lie.
struct RecordingParameter {
    long name_seek_pos;
    long value_seek_pos;
    char collection_type;
    char parameter_type;
    uint32_t data_length;  // number of value elements
};

// One listed data file; the stream is null until ensure_recording_file opens it.
struct RecordingFile {
    char filename[RECORDING_NAME_SIZE];
    FILE *recording_file;
};

// An opened meta file.  Owns its stream, the parameter and file arrays, the
// channel set and every open data-file stream.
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
    uint32_t recording_file_size;
    uint32_t recording_file_capacity;
    RecordingFile *recording_file;
};

// Bytes per element of a fixed-width parameter type; 0 for "p", for 0 and
// for unknown codes.
uint32_t recording_parameter_width(char parameter_type);

RecordingMeta *new_recording_meta();
// Opens and parses a meta file; null with an exception set on failure.
RecordingMeta *open_recording_meta_file(const char *meta_file_path);
int open_recording_meta(RecordingMeta *meta_ref);
void free_recording_meta(RecordingMeta *meta);

// Builds the path of a listed data file: the meta file's directory (or "./")
// followed by the listed name, into `path` (RECORDING_FILE_PATH_SIZE bytes).
// 0, or 1 with RuntimeError "meta file path too long".
int recording_file_path(const RecordingMeta *meta, uint32_t file_index, char *path);
// Opens a listed data file on first use and checks its magic; the stream is
// left at offset 4 and owned by `meta`.  Null with an exception set.
RecordingFile *ensure_recording_file(RecordingMeta *meta, uint32_t file_index);

#endif
