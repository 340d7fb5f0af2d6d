// Decoding a stored recording into per-channel arrays (`decode`), with the
// exporters' sample times, block acceptance and resampling
// (core/sample_rules.h).  The decode's record is also what a reading window
// by window (chunks) selects and formats its outputs with.
#ifndef QVS_NATIVE_READING_DECODE_H
#define QVS_NATIVE_READING_DECODE_H

#include "core/recording_damage.h"
#include "core/sample_rules.h"
#include "qvs/buffers/sample_store.h"

#include <cstddef>
#include <cstdint>

// The state of one decode.
struct ArraysDecode {
    // The exporters' rules: block acceptance, sample times and (with a
    // resample_rate) the resampling intervals; and the lock release the
    // decoding runs in, null while the lock is held.
    SampleRules rules;

    // Per block channel: its output, null while it has none.  With
    // `all_channels` a channel gets one at its first sample of an accepted
    // block; otherwise only the selected channels have one, made up front.
    ChannelArrays *channel[BLOCK_CHANNELS];
    // The most entries each channel can get, from the sizing pass over the
    // block headers, given to an output when it is made.
    size_t expected[BLOCK_CHANNELS];
    // The counts are each channel's own (the recording has no multi-channel
    // block), not bounds that its channels share; and the samples of every
    // channel together, each counted once.
    bool exact;
    uint64_t counted;
    bool times_us;    // times as int64 microseconds
    bool values_int;  // values as the stored int32, with the absent flags
    bool all_channels;
    bool has_start, has_stop;
    double start_ms, stop_ms;  // samples with start <= t < stop
    // Raw outputs grow as they fill instead of being sized by a pass over
    // the block headers first: each data file is read once.
    bool unsized;
};

// Whether a sample at `t` lies in the window of `d`.
inline bool in_window(const ArraysDecode *d, double t)
{
    return (!d->has_start || t >= d->start_ms) && (!d->has_stop || t < d->stop_ms);
}

// Zeroes the record.
void arrays_decode_init(ArraysDecode *d);
// Frees every output and accumulator.
void arrays_decode_free(ArraysDecode *d);
// The output of `channel`, made if it has none.  Lock held.  Null with an
// exception set.
ChannelArrays *arrays_decode_select(ArraysDecode *d, uint32_t channel);
// Sets a fresh output's stores to the decode's formats and its bound.
void arrays_decode_setup(const ArraysDecode *d, uint32_t channel, ChannelArrays *a);
// Raises MemoryError of kind out-of-memory for an output of `channel` that
// cannot grow, its message saying what the channel and the reading need.
// Either lock state (d->rules.released).  Returns 1.
int arrays_decode_fail_memory(const ArraysDecode *d, uint32_t channel);
// Sets the decode's time and value formats by their names ("float64" or
// "int64_us"; "float64" or "int32", which a resampling refuses: its
// resample_rate is set first).  0, or 1 with ValueError.
int arrays_decode_formats(ArraysDecode *d, const char *times, const char *values);
// Decodes every data file of the opened recording into the outputs, each
// file with the lock released; then the resampling intervals still open.
// With `damaged` the good blocks are taken and the damaged places passed
// over and kept there; without, the first damage fails the decode, its
// exception naming the data file and the offset.  0, or 1 with an
// exception set.  Called with the lock held.
int arrays_decode_recording(ArraysDecode *d, RecordingMeta *meta, RecordingDamageList *damaged);

PyObject *Native_decode(PyObject *module, PyObject *args, PyObject *kwds);

// Adds the resampling methods to the module: RESAMPLE_METHODS ({name:
// number}) and DEFAULT_RESAMPLE_METHOD (a name), the core's.  0, or -1 with
// an exception set.
int resample_methods_add(PyObject *module);

#endif
