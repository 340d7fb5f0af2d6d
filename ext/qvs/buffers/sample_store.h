// The memory of the arrays that `qvs._native` hands to the interpreter: a
// SampleStore is one vector of entries under construction, from the raw
// allocator (so that it grows without the interpreter lock), and a
// ChannelArrays the stores of one channel's output (times, values and, with
// int32 values, the absent flags), always of the same length.
#ifndef QVS_NATIVE_BUFFERS_SAMPLE_STORE_H
#define QVS_NATIVE_BUFFERS_SAMPLE_STORE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// One vector under construction: `data` lies inside the raw block `block`
// (PyMem_Raw*), at its start or, for a large vector, at the first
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
// then unchanged).  Lock-free.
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
    size_t expected;  // at most this many entries, as a sizing pass counted them (0: not known)
    // `expected` is the channel's count (its blocks are its own), not only a
    // bound that other channels' samples share.
    bool exact;
    // One of many short-lived outputs (a window's): grown by doubling in
    // ordinary pages, whose resident size is what is written, where a huge
    // page would hold 2 MB for the first entry.
    bool small;
};

// Frees the stores; the record may be reused empty.
void channel_arrays_free(ChannelArrays *a);
// Room for one more entry: 0, or 1 without raising (the caller raises).
// Lock-free.
int channel_arrays_reserve(ChannelArrays *a);
// The bytes of one entry: its time, its value and, with int32 values, its
// absent flag.
size_t channel_arrays_entry_bytes(const ChannelArrays &a);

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

#endif
