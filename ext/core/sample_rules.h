// The rules every reader of a stored recording's samples follows, so that the
// exporters and the arrays of `qvs` count, time and resample the same
// samples:
// - block acceptance: a block that does not come later than the last
//   accepted one (once that is above 0) is skipped, across all data files of
//   one recording;
// - sample times: a sample's time is its block's time stamp plus
//   index * 1000 / rate milliseconds (the time stamp itself at rate 0);
// - resampling intervals: each channel's samples reduced to one value per
//   interval of 1000 / resample_rate milliseconds by a ReSampleEntry;
// - counts, when a reading asks for them: each channel's samples of the
//   accepted blocks, with a value and absent.
//
// SampleRules is the state of these rules over one reading; its owner (an
// exporter's options, the arrays decoder) holds it as a member and hands it
// the block headers and samples.  Everything here may run without the
// interpreter lock: it raises through `released` and allocates with the raw
// allocator.
#ifndef QVS_SAMPLE_RULES_H
#define QVS_SAMPLE_RULES_H

#include "recording.h"
#include "resample.h"

#include <cstdint>
#include <cstring>

// Per channel, the samples of the accepted blocks: with a value, and absent.
struct SampleCounts {
    uint64_t present[BLOCK_CHANNELS];
    uint64_t absent[BLOCK_CHANNELS];
};

struct SampleRules {
    uint32_t resample_rate;    // output intervals per second; 0: every sample
    uint32_t resample_method;  // the accumulators' mode (resample.h)
    double time_stamp;         // of the last accepted block, in ms; 0 before the first
    double sample_rate;        // of the current block, samples per second
    int valid_time_stamp;      // 1 while the current block's samples count, 0 while they are skipped
    uint32_t entry_size;       // slots in `entries`
    ReSampleEntry **entries;   // one accumulator per channel, null until its first resampled sample
    LockRelease *released;     // the release the decoding runs in; null while the lock is held
    // Where the samples are counted, or null (not counted).  The samples of
    // single-channel blocks (formats 0 and 1: all with a value) are counted
    // from the header; those of the other formats one by one, as the owner
    // hands each over (sample_rules_count, sample_rules_count_run), while
    // `count_each` says the current block's are to be counted.
    SampleCounts *counts;
    bool count_each;
};

// The exporters' set-up of the rules: the method normalised, "zero sample
// rate" for a method without a rate, and a first table of 16 accumulator
// slots when a method is given.  Lock held; 0, or 1 with an exception.
int sample_rules_init(SampleRules *rules);
// Frees every accumulator and the table.
void sample_rules_free(SampleRules *rules);
// Grows the accumulator table 4 slots at a time until it has at least
// `at_least_size` slots; new slots are null.  0, or 1 with RuntimeError
// "PyMem_Malloc ReSampleEntry fail".
int sample_rules_extend(SampleRules *rules, uint32_t at_least_size);

// The counts of a block header: a single-channel block's samples at once.
inline void sample_rules_count_block(SampleRules *r, const RecordingDataDecodeState *state)
{
    r->count_each = r->valid_time_stamp != 0 && state->format > 1;
    if (r->valid_time_stamp != 0 && state->format <= 1)
        r->counts->present[state->channel % BLOCK_CHANNELS] += state->format == 0 ? 1 : state->data_length;
}

// Block acceptance, at each block header (and the block's counts).
inline void sample_rules_accept_block(SampleRules *r, const RecordingDataDecodeState *state)
{
    if (r->time_stamp > 0 && r->time_stamp >= state->time_stamp) {
        r->valid_time_stamp = 0;
    } else {
        r->time_stamp = state->time_stamp;
        r->valid_time_stamp = 1;
    }
    r->sample_rate = static_cast<double>(state->sample_rate);
    if (r->counts != nullptr)
        sample_rules_count_block(r, state);
}

// Counts a sample of the current block (`value` null: absent) as the owner
// is handed it; nothing unless the block's samples are counted one by one.
inline void sample_rules_count(SampleRules *r, uint32_t channel, const int32_t *value)
{
    if (!r->count_each)
        return;
    const uint32_t c = channel % BLOCK_CHANNELS;
    if (value != nullptr)
        r->counts->present[c]++;
    else
        r->counts->absent[c]++;
}

// The same for a run of samples of the current block (all with a value).
// Interleaved channels come round in a fixed order: when every channel byte
// equals the one a round before it, each of the round's places gets its
// share at once.
inline void sample_rules_count_run(SampleRules *r, uint32_t count, const uint8_t *channels)
{
    if (!r->count_each || count == 0)
        return;
    uint64_t *present = r->counts->present;
    uint32_t round = 1;
    while (round < count && channels[round] != channels[0])
        round++;
    if (std::memcmp(channels + round, channels, count - round) == 0) {
        for (uint32_t k = 0; k < round; k++)
            present[channels[k]] += (count - k + round - 1) / round;
        return;
    }
    for (uint32_t k = 0; k < count; k++)
        present[channels[k]]++;
}

// Time of sample `data_index` of a block with `time_stamp` and
// `sample_rate`, in milliseconds.
inline double sample_rules_block_time(double time_stamp, double sample_rate, uint32_t data_index)
{
    if (sample_rate == 0)
        return time_stamp;
    return time_stamp + data_index * 1000.0 / sample_rate;
}

// Time of a sample of the current block, in milliseconds.
inline double sample_rules_time(const SampleRules *r, uint32_t data_index)
{
    return sample_rules_block_time(r->time_stamp, r->sample_rate, data_index);
}

// The times of the `count` samples from `first_index` on of the current
// block (first_index + count <= 2^32), each as sample_rules_time gives it.
inline void sample_rules_times(const SampleRules *r, uint32_t first_index, uint32_t count, double *times)
{
    const double time_stamp = r->time_stamp, sample_rate = r->sample_rate;
    if (sample_rate == 0) {
        for (uint32_t k = 0; k < count; k++)
            times[k] = time_stamp;
        return;
    }
    for (uint32_t k = 0; k < count; k++)
        times[k] = time_stamp + (first_index + k) * 1000.0 / sample_rate;
}

// Feeds a run of samples of the current block (see
// RecordingDataAppendRunFunction) to `take(channel, time, value)`, which
// returns non-zero to fail.
template <class Take>
int sample_rules_take_run(const SampleRules *r, uint32_t first_index, uint32_t count, const uint8_t *channels,
                          const int32_t *values, Take take)
{
    double times[RECORDING_RUN_MAX];
    sample_rules_times(r, first_index, count, times);
    for (uint32_t k = 0; k < count; k++) {
        if (take(channels[k], times[k], values[k]))
            return 1;
    }
    return 0;
}

// Resampling intervals.  Interval k starts at S = k * step and holds the
// samples with S < t <= S + step: a sample closes its accumulator's interval
// when it lies beyond S + step, and then opens the interval that holds it.
// A channel's first interval is the one t / step truncated gives, and holds
// its own start too.  Indexes saturate to unsigned 32 bits (a negative or
// NaN time: 0).
inline uint32_t resample_time_step(double t, double step)
{
    const double q = t / step;
    if (!(q > 0))
        return 0;
    if (q >= 4294967296.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(q);
}

inline double resample_interval_start(const ReSampleEntry *entry, double step)
{
    return entry->time_step * step;
}

// The interval that a sample closing interval `closed` of its channel opens:
// the k with k * step < t <= k * step + step, in the arithmetic of the
// closing test (a sample on a boundary belongs to the interval that ends
// there, which t / step truncated would pass over).  Most often it is the
// next one, found without a division.
inline uint32_t resample_closing_step(double t, double step, uint32_t closed)
{
    if (closed < UINT32_MAX) {
        const double next = (closed + 1u) * step;
        if (t > next && !(t > next + step))
            return closed + 1u;
    }
    uint32_t k = resample_time_step(t, step);
    if (k > 0 && !(t > k * step))
        k--;
    else if (k < UINT32_MAX && t > k * step + step)
        k++;
    return k;
}

// The interval's length in milliseconds.
inline double sample_rules_step(const SampleRules *r)
{
    return 1000.0 / r->resample_rate;
}

// Feeds one sample at time t into its channel's accumulator; when the sample
// lies beyond the accumulator's interval, the interval's value is handed to
// `emit(channel, start, value)` first (non-zero: failure) and the
// accumulator restarts at the sample's interval.  `step` is
// sample_rules_step(r).
template <class Emit>
int sample_rules_resample(SampleRules *r, uint32_t channel, double t, int32_t sample, double step, Emit emit)
{
    if (channel >= r->entry_size && sample_rules_extend(r, channel + 1))
        return 1;
    ReSampleEntry *entry = r->entries[channel];
    if (entry == nullptr) {
        entry = static_cast<ReSampleEntry *>(PyMem_RawMalloc(sizeof(ReSampleEntry)));
        if (entry == nullptr) {
            raise_in(r->released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry[%u] fail",
                     channel);
            return 1;
        }
        entry->time_step = resample_time_step(t, step);
        entry->count = 0;
        entry->value = 0.0;
        r->entries[channel] = entry;
    }
    const double start = resample_interval_start(entry, step);
    if (t > start + step) {
        double value;
        if (ReSampleEntry_value(r->resample_method, entry, &value) && emit(channel, start, value))
            return 1;
        entry->time_step = resample_closing_step(t, step, entry->time_step);
        entry->count = 0;
        entry->value = 0.0;
    }
    ReSampleEntry_add_value(r->resample_method, entry, sample);
    return 0;
}

// Hands every accumulator still holding a value to `emit(channel, start,
// value)`, in increasing channel number.
template <class Emit>
int sample_rules_drain(const SampleRules *r, Emit emit)
{
    if (r->entries == nullptr)
        return 0;
    const double step = sample_rules_step(r);
    for (uint32_t c = 0; c < r->entry_size; c++) {
        double value;
        const ReSampleEntry *entry = r->entries[c];
        if (entry != nullptr && ReSampleEntry_value(r->resample_method, entry, &value) &&
            emit(c, resample_interval_start(entry, step), value))
            return 1;
    }
    return 0;
}

#endif
