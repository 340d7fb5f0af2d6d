// Decoding a stored recording into per-channel arrays.  The rules are the
// exporters' (core/sample_rules.h): a block that does not come later than
// the last accepted one is skipped, a sample's time is the block time stamp
// plus index * 1000 / rate, and the resampled value of an interval is the
// one the exporters write, including the intervals still open at the end.
// Unlike the exporters, a raw decode keeps absent values, as NaN at their
// time.
#include "arrays.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr size_t FIRST_CAPACITY = 4096;
constexpr size_t LARGE_CAPACITY = size_t{1} << 22;  // 32 MB of doubles

// The failure of an output that cannot grow, raised from either lock state.
int fail_memory(LockRelease *released)
{
    raise_in(released, PyExc_RuntimeError, "PyMem_Malloc sample array fail");
    return 1;
}

// The output of a block channel, made on its first sample when every channel
// is taken.  Runs without the lock.
ChannelArrays *output_of(ArraysDecode *d, uint32_t channel)
{
    if (channel >= ARRAYS_CHANNELS)
        return nullptr;
    ChannelArrays *a = d->channel[channel];
    if (a != nullptr || !d->all_channels)
        return a;
    a = static_cast<ChannelArrays *>(PyMem_RawCalloc(1, sizeof(ChannelArrays)));
    d->channel[channel] = a;
    return a;
}

bool in_window(const ArraysDecode *d, double t)
{
    return (!d->has_start || t >= d->start_ms) && (!d->has_stop || t < d->stop_ms);
}

int32_t decode_init(RecordingDataDecodeState *state, void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    sample_rules_accept_block(&d->rules, state);
    // A skipped block, or a single-channel block of a channel not taken,
    // delivers nothing: its samples are passed over without callbacks.
    if (!d->rules.valid_time_stamp)
        return -1;
    if (state->format == 1 && !d->all_channels && (state->channel >= ARRAYS_CHANNELS || !d->channel[state->channel]))
        return -1;
    return 0;
}

int32_t append_raw(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel, const int32_t *value,
                   void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    if (!d->rules.valid_time_stamp)
        return 0;
    ChannelArrays *a = output_of(d, channel);
    if (a == nullptr)
        return d->all_channels && channel < ARRAYS_CHANNELS ? fail_memory(d->rules.released) : 0;
    const double t = sample_rules_time(&d->rules, data_index);
    if (!in_window(d, t))
        return 0;
    const double v = value != nullptr ? static_cast<double>(*value) : std::numeric_limits<double>::quiet_NaN();
    if (channel_arrays_push(a, t, v))
        return fail_memory(d->rules.released);
    return 0;
}

// Stores an interval's value into its channel's output.
int emit_interval(ArraysDecode *d, uint32_t channel, double start, double value)
{
    ChannelArrays *a = d->channel[channel];  // made before its first sample was taken
    if (channel_arrays_push(a, start, value))
        return fail_memory(d->rules.released);
    return 0;
}

int32_t append_resample(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel,
                        const int32_t *value, void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    // The accumulators take present values only, as the exporters' do.
    if (value == nullptr || !d->rules.valid_time_stamp)
        return 0;
    ChannelArrays *a = output_of(d, channel);
    if (a == nullptr)
        return d->all_channels && channel < ARRAYS_CHANNELS ? fail_memory(d->rules.released) : 0;
    const double t = sample_rules_time(&d->rules, data_index);
    if (!in_window(d, t))
        return 0;
    return sample_rules_resample(&d->rules, channel, t, *value, sample_rules_step(&d->rules),
                                 [d](uint32_t c, double start, double v) { return emit_interval(d, c, start, v); });
}

}  // namespace

void channel_arrays_free(ChannelArrays *a)
{
    sample_store_free(&a->times);
    sample_store_free(&a->values);
    a->size = a->capacity = 0;
}

namespace {

constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;

// Asks the system to back the whole huge pages of [data, data + bytes) with
// huge pages where it offers them on request (transparent huge pages in
// "madvise" mode): one page fault then maps 2 MB instead of 4 kB, and the
// faults are most of the cost of writing fresh memory.  Only advice about
// memory the store owns; a refusal changes nothing.
void advise_huge_pages(double *data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) / HUGE_PAGE * HUGE_PAGE;
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

int sample_store_grow(SampleStore *store, size_t used, size_t capacity, bool large)
{
    if (large && store->data == store->block) {
        // The first large block is a fresh one, its entries at its first
        // huge-page boundary: reallocating would carry the small block's
        // pages along, and a huge page cannot cover a range that already
        // has small pages.
        void *block = PyMem_RawMalloc(HUGE_PAGE + capacity * sizeof(double));
        if (block == nullptr)
            return 1;
        const auto at = reinterpret_cast<uintptr_t>(block);
        auto *data = reinterpret_cast<double *>((at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
        advise_huge_pages(data, capacity * sizeof(double));
        if (used != 0)
            std::memcpy(data, store->data, used * sizeof(double));
        PyMem_RawFree(store->block);
        store->block = block;
        store->data = data;
        return 0;
    }
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<char *>(store->data) - static_cast<char *>(store->block));
    void *block = PyMem_RawRealloc(store->block, offset + capacity * sizeof(double));
    if (block == nullptr)
        return 1;
    store->block = block;
    store->data = reinterpret_cast<double *>(static_cast<char *>(block) + offset);
    if (large)
        advise_huge_pages(store->data, capacity * sizeof(double));
    return 0;
}

void sample_store_shrink(SampleStore *store, size_t used)
{
    if (store->block == nullptr)
        return;
    if (used == 0) {
        sample_store_free(store);
        return;
    }
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<char *>(store->data) - static_cast<char *>(store->block));
    void *block = PyMem_RawRealloc(store->block, offset + used * sizeof(double));
    if (block == nullptr)
        return;
    store->block = block;
    store->data = reinterpret_cast<double *>(static_cast<char *>(block) + offset);
}

void sample_store_free(SampleStore *store)
{
    PyMem_RawFree(store->block);
    store->block = nullptr;
    store->data = nullptr;
}

namespace {

// Grows the times, then the values.  When the values cannot grow, the times
// keep their larger room and the capacity stays what it was.
int grow_both(ChannelArrays *a, size_t capacity, bool large)
{
    return sample_store_grow(&a->times, a->size, capacity, large) ||
           sample_store_grow(&a->values, a->size, capacity, large);
}

}  // namespace

int channel_arrays_reserve(ChannelArrays *a)
{
    if (a->size < a->capacity)
        return 0;
    constexpr size_t most = (static_cast<size_t>(PY_SSIZE_T_MAX) - HUGE_PAGE) / sizeof(double) / 2;
    if (a->capacity >= most)
        return 1;
    const size_t doubled = a->capacity == 0 ? FIRST_CAPACITY : a->capacity * 2;
    const bool large = doubled > FIRST_CAPACITY * 4;
    // A channel that outgrows its first vectors is likely to hold many more
    // samples: it moves on to vectors of LARGE_CAPACITY, large enough for the
    // allocator to map them from the system (growing them later remaps pages
    // instead of copying entries, and pages never written cost nothing).
    // When that much address space is refused (a 32-bit system, many
    // channels), the vectors keep doubling.
    if (large && doubled < LARGE_CAPACITY && grow_both(a, LARGE_CAPACITY, true) == 0) {
        a->capacity = LARGE_CAPACITY;
        return 0;
    }
    if (grow_both(a, doubled, large))
        return 1;
    a->capacity = doubled;
    return 0;
}

void arrays_decode_init(ArraysDecode *d)
{
    std::memset(d, 0, sizeof(*d));
}

void arrays_decode_free(ArraysDecode *d)
{
    for (ChannelArrays *&a : d->channel) {
        if (a != nullptr) {
            channel_arrays_free(a);
            PyMem_RawFree(a);
            a = nullptr;
        }
    }
    sample_rules_free(&d->rules);
}

ChannelArrays *arrays_decode_select(ArraysDecode *d, uint32_t channel)
{
    if (channel >= ARRAYS_CHANNELS) {
        PyErr_Format(PyExc_ValueError, "channel %u out of range 0 to %u", channel, ARRAYS_CHANNELS - 1);
        return nullptr;
    }
    if (d->channel[channel] == nullptr) {
        d->channel[channel] = static_cast<ChannelArrays *>(PyMem_RawCalloc(1, sizeof(ChannelArrays)));
        if (d->channel[channel] == nullptr) {
            fail_memory(nullptr);
            return nullptr;
        }
    }
    return d->channel[channel];
}

int arrays_decode_recording(ArraysDecode *d, RecordingMeta *meta, RecordingDamageList *damaged)
{
    if (recording_check_data_format(meta))
        return 1;
    const RecordingDataAppendFunction append = d->rules.resample_rate == 0 ? append_raw : append_resample;
    if (arrays_read_recording(meta, ArraysReader{decode_init, append, nullptr, d, &d->rules.released, nullptr},
                              damaged))
        return 1;
    if (d->rules.resample_rate == 0)
        return 0;
    return sample_rules_drain(&d->rules,
                              [d](uint32_t c, double start, double v) { return emit_interval(d, c, start, v); });
}
