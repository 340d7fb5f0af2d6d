// The recording format core, shared by the `recording` and `export` modules
// and the package qvs's `qvs._native`: the sample-block format and its
// resumable streaming decoder.
//
// A sample block is a 12-byte header (format, device, channel, data width,
// binary64 time stamp), for formats 1 to 3 a 4-byte length field (sample
// count, sample rate), then the sample data.  Values are offset-binary
// little-endian integers of 1 to 4 bytes.
#ifndef QVS_RECORDING_H
#define QVS_RECORDING_H

#include "interpreter_lock.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>

struct RecordingDataDecodeState;

// Called once per block, after the header (and the length field for formats
// 1 to 3).  0: deliver the samples; negative: skip them; positive: failure
// with the interpreter's error set by the callback.
typedef int32_t (*RecordingDataInitFunction)(RecordingDataDecodeState *state, void *_data);

// Called once per delivered sample, in block order.  `value` is null for an
// absent value and points to a temporary otherwise.  Non-zero: failure.
typedef int32_t (*RecordingDataAppendFunction)(RecordingDataDecodeState *state, uint32_t data_index, uint32_t device,
                                               uint32_t channel, const int32_t *value, void *_data);

// Called instead of the append callback, when set, for the samples of
// formats 1 and 2: once per run of consecutive samples of a block that one
// call of the decoder holds (at most RECORDING_RUN_MAX), with the run's first
// data_index; channels[k] and values[k] are those of sample first_index + k
// (the device is the state's, and the state's data_index is first_index
// while the callback runs).  All values are present in these formats.
// Non-zero: failure, with the interpreter's error set by the callback.
typedef int32_t (*RecordingDataAppendRunFunction)(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                                                  const uint8_t *channels, const int32_t *values, void *_data);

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
    BLOCK_CHANNELS = 256,  // a block's and a sample's channel is one byte
    RECORDING_RUN_MAX = 256,
};

// The decoder's whole memory between calls; owned by the caller, zeroed
// before the first call.  One state decodes one block.
struct RecordingDataDecodeState {
    int32_t state;
    uint32_t remind;  // bytes wanted next; 0 once finished
    uint32_t format;
    uint32_t device;
    uint32_t channel;
    double time_stamp;
    uint32_t sample_rate;
    uint32_t data_width;
    uint32_t data_length;
    uint32_t data_index;  // index of the next sample to decode
    int32_t skip_data;    // non-zero: consume samples without delivering them
    RecordingDataInitFunction init_func;
    RecordingDataAppendFunction append_func;
    void *append_data;                          // read afresh for every callback call
    uint32_t bit_map;                           // presence byte of the format-3 group in progress
    LockRelease *released;                      // the lock release the decoding runs in; null while the lock is held
    RecordingDataAppendRunFunction append_run;  // optional; see RecordingDataAppendRunFunction
    // Non-zero (set by the init callback, for its block): runs of formats 1
    // and 2 deliver the channels only, their values all 0 (a reading that
    // needs where the samples lie, not what they hold).
    int32_t channels_only;
};

// Feeds `size` bytes at `buf` (may be null when size is 0).  Returns the
// number of bytes consumed from the front of `buf`, or -1 with an exception
// set (by the decoder or by the callback that failed).  Unconsumed bytes must
// be offered again at the front of the next call.  Safe to call without the
// interpreter lock when `released` names the release: the decoder takes the
// lock back through it only to raise.
int32_t decode_recording_data(RecordingDataDecodeState *state, uint32_t size, const uint8_t *buf);

// Bytes of sample data of a block of `count` samples of `width` bytes, behind
// its header (format 0: the single value) or its length field (formats 1 to
// 3): the values; with a channel byte each (formats 2 and 3); and for format
// 3 a presence byte before every group of eight.
inline uint64_t block_data_size(uint32_t format, uint64_t count, uint32_t width)
{
    switch (format) {
    case 0:
        return width;
    case 1:
        return count * width;
    case 2:
        return count * (width + 1);
    default:
        return count == 0 ? 0 : count * (width + 1) + (count + 7) / 8;
    }
}

// The whole block: header, length field (formats 1 to 3) and sample data.
inline uint64_t block_size(uint32_t format, uint64_t count, uint32_t width)
{
    const uint64_t length_field = format == 0 ? 0 : uint64_t{BLOCK_LENGTH_FIELD_SIZE};
    return uint64_t{BLOCK_HEADER_SIZE} + length_field + block_data_size(format, count, width);
}

// The length field of a block of format 1 to 3, behind its header: the
// sample count, then the rate, 16 bits each, little-endian.
inline uint32_t block_length_count(const uint8_t *field)
{
    return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8;
}

inline uint32_t block_length_rate(const uint8_t *field)
{
    return static_cast<uint32_t>(field[2]) | static_cast<uint32_t>(field[3]) << 8;
}

inline void block_length_count_encode(uint8_t *field, uint32_t count)
{
    field[0] = static_cast<uint8_t>(count);
    field[1] = static_cast<uint8_t>(count >> 8);
}

// The samples of a block of `count` samples that lie wholly within its
// first `bytes` bytes: those a block cut there keeps, its count lowered to
// them (its size then block_size(format, kept, width)).
inline uint32_t block_samples_within(uint32_t format, uint32_t count, uint32_t width, uint64_t bytes)
{
    const uint64_t head = uint64_t{BLOCK_HEADER_SIZE} + (format == 0 ? 0 : uint64_t{BLOCK_LENGTH_FIELD_SIZE});
    if (bytes < head)
        return 0;
    if (format == 0)
        return bytes >= head + width ? 1 : 0;
    const uint64_t data = bytes - head;
    uint64_t kept = format == 1   ? data / width
                    : format == 2 ? data / (width + 1)
                                  : data / (8 * (width + 1) + 1) * 8;  // whole groups
    if (format == 3) {
        // and the entries of the next group behind its presence byte
        const uint64_t rest = data - kept / 8 * (8 * (width + 1) + 1);
        kept += rest > 0 ? (rest - 1) / (width + 1) : 0;
    }
    return kept < count ? static_cast<uint32_t>(kept) : count;
}

// Value codec of the block format: offset binary, little-endian, w bytes.
inline int32_t block_value_decode(const uint8_t *p, uint32_t w)
{
    // Spelt out by width, so that a constant width becomes one load.
    uint32_t raw = p[0];
    if (w >= 2)
        raw |= static_cast<uint32_t>(p[1]) << 8;
    if (w >= 3)
        raw |= static_cast<uint32_t>(p[2]) << 16;
    if (w >= 4)
        raw |= static_cast<uint32_t>(p[3]) << 24;
    // raw - 2^(8w-1), computed in unsigned arithmetic so that width 4 wraps.
    return static_cast<int32_t>(raw - (UINT32_C(1) << (8 * w - 1)));
}

inline void block_value_encode(uint8_t *p, uint32_t w, int32_t v)
{
    uint32_t raw = static_cast<uint32_t>(v) + (UINT32_C(1) << (8 * w - 1));
    for (uint32_t i = 0; i < w; i++)
        p[i] = static_cast<uint8_t>(raw >> (8 * i));
}

// The time stamp is a little-endian binary64, copied as it lies in the
// block: the host's double must be binary64 and little-endian, both words.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8, "double must be binary64");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "block time stamps are copied in host byte order, which must be little-endian");
#ifdef __FLOAT_WORD_ORDER__  // GCC's word order of a double; clang has the integer order only
static_assert(__FLOAT_WORD_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a double's words must be in little-endian order");
#endif

inline double block_time_stamp_decode(const uint8_t *p)
{
    double t;
    std::memcpy(&t, p, sizeof(t));
    return t;
}

inline void block_time_stamp_encode(uint8_t *p, double t)
{
    std::memcpy(p, &t, sizeof(t));
}

// A block header's fields as the bytes state them, judged by no rule: a
// block of format 0 holds one sample and has no rate.
struct BlockHeaderFields {
    uint32_t format, device, channel, width, count, rate;
    double time_stamp;
};

// Reads the header that begins at `p`, `got` bytes there.  False when the
// bytes end before the header's fixed part, or before the length field that
// formats 1 to 3 have (the fixed part's fields are then read all the same).
inline bool block_header_read(const uint8_t *p, uint64_t got, BlockHeaderFields *h)
{
    if (got < BLOCK_HEADER_SIZE)
        return false;
    h->format = p[0];
    h->device = p[1];
    h->channel = p[2];
    h->width = p[3];
    h->time_stamp = block_time_stamp_decode(p + 4);
    h->count = 1;
    h->rate = 0;
    if (h->format == 0)
        return true;
    if (got < BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE)
        return false;
    h->count = block_length_count(p + BLOCK_HEADER_SIZE);
    h->rate = block_length_rate(p + BLOCK_HEADER_SIZE);
    return true;
}

#endif
