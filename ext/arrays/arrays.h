// The private module `qvs._arrays`, through which the package `qvs` reads
// stored recordings with the format core: the meta file's records, a summary
// of the data files' blocks, and the samples decoded into one pair of
// float64 arrays per channel (times in milliseconds, values), with the
// sample times, block acceptance and resampling of the exporters.  The
// arrays are handed to the interpreter as SampleBuffer objects, which own
// their memory and export it through the buffer protocol, so that numpy wraps
// them without a copy and without the module needing numpy's headers.
#ifndef QVS_ARRAYS_H
#define QVS_ARRAYS_H

#include "core/recording_damage.h"
#include "core/recording_files.h"
#include "core/sample_rules.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// One float64 vector under construction: `data` lies inside the raw block
// `block` (PyMem_Raw*), at its start or, for a large vector, at the first
// huge-page boundary inside it, so that the system can back it with huge
// pages.  Reallocation keeps the block's content at the same offset, so
// `data` stays `block` + the same offset whatever the allocator moves.
struct SampleStore {
    void *block;
    double *data;  // the entries; of another type where `format` says so
    // The entries' struct code and size: 'd' (double, 8) when zero, else
    // 'q' (int64, 8), 'i' (int32, 4) or '?' (bool, 1).
    char format;
    uint32_t item;
};

inline size_t sample_store_item(const SampleStore &s)
{
    return s.item != 0 ? s.item : sizeof(double);
}

// An empty store of entries of struct code `format` ('d', 'q', 'i', '?').
SampleStore sample_store_of(char format);

// Grows `store` to room for `capacity` entries, keeping the first `used`;
// `large`: align the entries to a huge page and advise the system to use
// huge pages for them.  0, or 1 when the allocator refuses (the store is
// then unchanged).
int sample_store_grow(SampleStore *store, size_t used, size_t capacity, bool large);
// Gives the room behind the first `used` entries back (an empty store
// frees its block); keeps the block as it is when that fails.
void sample_store_shrink(SampleStore *store, size_t used);
void sample_store_free(SampleStore *store);

// One channel's output: times and values, always of the same length.
struct ChannelArrays {
    SampleStore times;   // ms as doubles, or us as int64 ('q')
    SampleStore values;  // doubles with NaN for absent values, or the stored int32 ('i')
    SampleStore absent;  // with int32 values: whether each is absent ('?'); else empty
    size_t size;
    size_t capacity;
    size_t expected;  // at most this many entries, as the sizing pass counted them (0: not known)
    // One of many short-lived outputs (a window's): grown by doubling in
    // ordinary pages, whose resident size is what is written, where a huge
    // page would hold 2 MB for the first entry.
    bool small;
};

enum : uint32_t {
    ARRAYS_CHANNELS = 256,  // a block's channel is one byte
};

// Frees both vectors; the record may be reused empty.
void channel_arrays_free(ChannelArrays *a);
// Room for one more entry: 0, or 1 without raising (the caller raises).
int channel_arrays_reserve(ChannelArrays *a);
// A time in ms as int64 microseconds, rounded to the nearest (ties to
// even, as numpy's rint): below 2^51 by adding and taking away 1.5 * 2^52,
// which the double arithmetic rounds so, without a library call.
inline int64_t arrays_time_us(double ms)
{
    const double us = ms * 1000.0;
    constexpr double shift = 6755399441055744.0;  // 1.5 * 2^52
    if (std::fabs(us) < 2251799813685248.0)       // 2^51
        return static_cast<int64_t>((us + shift) - shift);
    if (!(std::fabs(us) < 9.2e18))  // beyond int64, or NaN
        return us > 0 ? INT64_MAX : INT64_MIN;
    return static_cast<int64_t>(std::nearbyint(us));
}

// A time of entry `k` as the store holds it: ms, or us (arrays_time_us).
inline void channel_arrays_put_time(ChannelArrays *a, size_t k, double time)
{
    if (a->times.format == 'q')
        reinterpret_cast<int64_t *>(a->times.data)[k] = arrays_time_us(time);
    else
        a->times.data[k] = time;
}

// Appends an entry of a double value (resampled; NaN: absent).
inline int channel_arrays_push(ChannelArrays *a, double time, double value)
{
    if (a->size == a->capacity && channel_arrays_reserve(a))
        return 1;
    channel_arrays_put_time(a, a->size, time);
    a->values.data[a->size] = value;
    a->size++;
    return 0;
}

// Appends a stored sample (`value` null: absent), as the values are held.
inline int channel_arrays_push_sample(ChannelArrays *a, double time, const int32_t *value)
{
    if (a->size == a->capacity && channel_arrays_reserve(a))
        return 1;
    const size_t k = a->size++;
    channel_arrays_put_time(a, k, time);
    if (a->values.format == 'i') {
        reinterpret_cast<int32_t *>(a->values.data)[k] = value != nullptr ? *value : 0;
        reinterpret_cast<bool *>(a->absent.data)[k] = value == nullptr;
    } else {
        a->values.data[k] = value != nullptr ? static_cast<double>(*value) : std::numeric_limits<double>::quiet_NaN();
    }
    return 0;
}

// The state of one decode.
struct ArraysDecode {
    // The exporters' rules: block acceptance, sample times and (with a
    // resample_rate) the resampling intervals; and the lock release the
    // decoding runs in, null while the lock is held.
    SampleRules rules;

    // Per block channel: its output, null while it has none.  With
    // `all_channels` a channel gets one at its first sample of an accepted
    // block; otherwise only the selected channels have one, made up front.
    ChannelArrays *channel[ARRAYS_CHANNELS];
    // The most entries each channel can get, from the sizing pass over the
    // block headers, given to an output when it is made.
    size_t expected[ARRAYS_CHANNELS];
    bool times_us;    // times as int64 microseconds
    bool values_int;  // values as the stored int32, with the absent flags
    bool all_channels;
    bool has_start, has_stop;
    double start_ms, stop_ms;  // samples with start <= t < stop
};

// Zeroes the record.
void arrays_decode_init(ArraysDecode *d);
// Frees every output and accumulator.
void arrays_decode_free(ArraysDecode *d);
// The output of `channel`, made if it has none.  Lock held.  Null with an
// exception set.
ChannelArrays *arrays_decode_select(ArraysDecode *d, uint32_t channel);
// Sets a fresh output's stores to the decode's formats and its bound.
void arrays_decode_setup(const ArraysDecode *d, uint32_t channel, ChannelArrays *a);
// Decodes every data file of the opened recording into the outputs, each
// file with the lock released; then the resampling intervals still open.
// With `damaged` the good blocks are taken and the damaged places passed
// over and kept there; without, the first damage fails the decode, its
// exception naming the data file and the offset.  0, or 1 with an
// exception set.  Called with the lock held.
int arrays_decode_recording(ArraysDecode *d, RecordingMeta *meta, RecordingDamageList *damaged);

// The path of a listed data file as bytes: the meta file's directory and the
// listed name, however long.  Null with an exception set.
PyObject *arrays_data_file_path(const RecordingMeta *meta, uint32_t file_index);

// A damaged place as qvs sees it: {path, offset, skipped, kind, reason,
// last_time_ms}.  Lock held; null with an exception set.
PyObject *arrays_damage_object(const RecordingMeta *meta, uint32_t file_index, const RecordingDamage &damage);
// Appends the list's damaged places to the interpreter list `report`.
int arrays_damage_report(const RecordingDamageList *list, const RecordingMeta *meta, PyObject *report);
// The data files of a recording decoded as far as they are good: every
// good block of every file decoded, every damaged place (and a file that
// cannot be opened or is no data file at all) passed over and kept in
// `list`.  `*released` names the lock release while a file is read.  0, or 1
// with an exception set (a callback's).  Lock held.
int arrays_salvage_recording(RecordingMeta *meta, RecordingDataInitFunction init_func,
                             RecordingDataAppendFunction append_func, void *append_data, LockRelease **released,
                             RecordingDamageList *list, RecordingDataAppendRunFunction append_run = nullptr,
                             int (*before_file)(void *, uint32_t) = nullptr);
// How a reading of a recording's data files hands over its blocks and
// samples: the decoder's callbacks (`run` optional) with their data, where
// the lock release is named while a file is read, and an optional
// `before_file(data, file_index)` run with the lock held before each file
// (progress reports): 0, or 1 with an exception set.
struct ArraysReader {
    RecordingDataInitFunction init;
    RecordingDataAppendFunction append;
    RecordingDataAppendRunFunction run;
    void *data;
    LockRelease **released;
    int (*before_file)(void *data, uint32_t file_index);
};
// Reads every data file of the opened recording with the exporters' loop.
// Without `damaged` the first damaged place fails the reading; with it the
// good blocks are read and the damaged places kept there (see
// arrays_salvage_recording).  A failure's exception names the data file
// (arrays_name_data_file), with the offset where it is known.  0, or 1 with
// an exception set.  Lock held.
int arrays_read_recording(RecordingMeta *meta, const ArraysReader &reader, RecordingDamageList *damaged);

// Names the data file in the exception set for it (an OSError, EOFError or
// RuntimeError): `path` and, where it does not change the message,
// `filename`; `offset`, where the failing block begins, when known.
void arrays_name_data_file(const RecordingMeta *meta, uint32_t file_index, bool has_offset, uint64_t offset);

// The channels of an iterable of channel numbers (0 to ARRAYS_CHANNELS - 1),
// each once, in the iterable's order, into `keys`.  0, or 1 with an
// exception set.
int arrays_channel_keys(PyObject *channels, uint32_t *keys, uint32_t *count);

// The meta path of a call as a path (path_argument), and its `damaged`
// argument checked: None, or the list for the damaged places passed over.
// Null with TypeError raised otherwise.
const char *arrays_reading_arguments(PyObject *meta_path, PyObject *damaged);

// The module's functions (meta_records.cpp, summary.cpp, damage.cpp,
// edf_writer.cpp, grid_arrays.cpp).
PyObject *Arrays_read_meta(PyObject *module, PyObject *meta_path);
PyObject *Arrays_channel_unit(PyObject *module, PyObject *args, PyObject *kwds);
PyObject *Arrays_summary(PyObject *module, PyObject *args, PyObject *kwds);
PyObject *Arrays_scan(PyObject *module, PyObject *meta_path);
PyObject *Arrays_data_file_header(PyObject *module, PyObject *unused);
PyObject *Arrays_write_edf(PyObject *module, PyObject *args, PyObject *kwds);
PyObject *Arrays_grid(PyObject *module, PyObject *args, PyObject *kwds);
PyObject *Arrays_chunks(PyObject *module, PyObject *args, PyObject *kwds);

// The SampleBuffer type: a float64 vector that owns its memory.
extern PyTypeObject SampleBufferType;
int sample_buffer_type_ready();
// A SampleBuffer taking over `store` (`length` entries; its block may be
// null when `length` is 0).  On failure the store is freed and null is
// returned with an exception set.
PyObject *sample_buffer_new(SampleStore store, Py_ssize_t length);

// The buffers of a channel's output, which it empties: (times, values), or
// (times, values, absent) with int32 values.  Null with an exception set.
PyObject *arrays_channel_result(ChannelArrays *a);
// Sets the decode's time and value formats by their names ("float64" or
// "int64_us"; "float64" or "int32", which a resampling refuses: its
// resample_rate is set first).  0, or 1 with ValueError.
int arrays_decode_formats(ArraysDecode *d, const char *times, const char *values);

// The iterator type of chunks() (chunks.cpp).
extern PyTypeObject ChunksType;
int chunks_type_ready();

#endif
