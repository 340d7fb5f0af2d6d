// `grid`: each channel's samples on the slots of its own rate (grid.h), as
// one float64 vector per channel, NaN where a slot has no value, for the
// package's conversions into tools that hold one rate per signal (MNE); with
// values=False the analysis only (rates, phases, runs; values None).  The
// vectors are sized by the analysis, from each channel's span and rate, and
// refused before they are allocated where they would not fit the machine
// (or `max_bytes`).
#include "qvs/grid/grid_arrays.h"

#include "qvs/buffers/sample_buffer.h"
#include "qvs/damage/records.h"
#include "qvs/grid/grid_track.h"
#include "qvs/reading/arguments.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

// The most that a grid's arrays may take, and what that is.  A grid is
// held whole (a float64 per slot and channel, from the recording's first
// sample to its last at each channel's rate), so one larger than the
// machine's memory cannot be had: refused before it is allocated, as with
// memory overcommitted its allocation could succeed and the process be
// killed as the slots are filled.  The memory the process can address (its
// address space, or a limit set on it) bounds it too, and each channel's
// array is one buffer of at most PY_SSIZE_T_MAX bytes.
struct GridBound {
    uint64_t bytes;
    const char *what;
};

GridBound machine_bound()
{
    GridBound bound{std::numeric_limits<uint64_t>::max(), "the memory this process can address"};
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        bound = GridBound{static_cast<uint64_t>(pages) * static_cast<uint64_t>(page), "this machine's memory"};
    uint64_t address = std::numeric_limits<size_t>::max();
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        address = std::min<uint64_t>(address, static_cast<uint64_t>(limit.rlim_cur));
    if (address < bound.bytes)
        bound = GridBound{address, "the memory this process can address"};
    return bound;
}

// "3200.0 GB", "64.0 MB", "6400 bytes".
void size_text(uint64_t bytes, char *out, size_t size)
{
    const double b = static_cast<double>(bytes);
    if (b >= 1e9)
        std::snprintf(out, size, "%.1f GB", b / 1e9);
    else if (b >= 1e5)
        std::snprintf(out, size, "%.1f MB", b / 1e6);
    else
        std::snprintf(out, size, "%llu bytes", static_cast<unsigned long long>(bytes));
}

// Refuses a grid of the selected channels `keys` whose arrays would take
// more than `bound`: MemoryError of kind out-of-memory, with the span and
// the slots it would need and how to read a part of the recording instead.
// 0 when it fits.  Lock held.
int refuse_beyond(const Grid *g, const uint32_t *keys, uint32_t key_count, GridBound bound)
{
    uint64_t slots = 0, widest = 0;
    uint32_t channels = 0;
    double last_ms = g->t0_ms, low_hz = 0, high_hz = 0;
    for (uint32_t i = 0; i < key_count; i++) {
        const GridChannel &c = g->channel[keys[i]];
        if (c.end_slot == 0)
            continue;
        const double hz = grid_rate_hz(c.rate);
        low_hz = channels == 0 ? hz : std::min(low_hz, hz);
        high_hz = channels == 0 ? hz : std::max(high_hz, hz);
        channels++;
        slots += c.end_slot;  // each below 2^48: no overflow
        widest = std::max(widest, c.end_slot);
        last_ms = std::max(last_ms, c.last_ms);
    }
    const uint64_t bytes = slots * sizeof(double);
    const uint64_t array_limit = static_cast<uint64_t>(PY_SSIZE_T_MAX);
    if (widest * sizeof(double) > array_limit && array_limit < bound.bytes)
        bound = GridBound{array_limit, "the largest array of this interpreter"};
    if (bytes <= bound.bytes && widest * sizeof(double) <= array_limit)
        return 0;
    char need[32], have[32], rate[64];
    size_text(bytes, need, sizeof need);
    size_text(bound.bytes, have, sizeof have);
    if (low_hz == high_hz)
        std::snprintf(rate, sizeof rate, "%g per second", high_hz);
    else
        std::snprintf(rate, sizeof rate, "%g to %g per second", low_hz, high_hz);
    // Formatted here: the interpreter's own formatting prints no times.
    char message[512];
    std::snprintf(message, sizeof message,
                  "a grid of the recording's samples from %.3f s to %.3f s would take %s (%llu slots of 8 bytes in %u "
                  "channel%s at %s), more than %s (%s); read a part of it: fewer channels (to_mne(channels=...), "
                  "to_dataframe(channels=..., wide=True)), or a span of time (to_numpy(start_ms=..., stop_ms=...), "
                  "iter_chunks())",
                  g->t0_ms / 1000.0, last_ms / 1000.0, need, static_cast<unsigned long long>(slots), channels,
                  channels == 1 ? "" : "s", rate, bound.what, have);
    raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_MemoryError, "%s", message);
    return 1;
}

struct Slots {
    SampleStore store[BLOCK_CHANNELS] = {};
    Slots() = default;
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;
    ~Slots()
    {
        for (SampleStore &s : store)
            sample_store_free(&s);
    }
    Grid *grid;
    int put(uint32_t channel, uint64_t slot, const int32_t *value)
    {
        if (slot >= grid->channel[channel].end_slot)
            return grid_detail::changed(grid);
        store[channel].data[slot] =
            value != nullptr ? static_cast<double>(*value) : std::numeric_limits<double>::quiet_NaN();
        return 0;
    }
    int put_many(uint32_t channel, uint64_t slot, const int32_t *values, uint32_t stride, uint32_t n)
    {
        if (slot + n > grid->channel[channel].end_slot)
            return grid_detail::changed(grid);
        double *out = store[channel].data + slot;
        for (uint32_t j = 0; j < n; j++)
            out[j] = static_cast<double>(values[j * stride]);
        return 0;
    }
};

PyObject *ranges_object(const RawVector<SlotRange> &ranges)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(ranges.size));
    for (size_t i = 0; list != nullptr && i < ranges.size; i++) {
        PyObject *r = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges.data[i].first),
                                    static_cast<unsigned long long>(ranges.data[i].end));
        if (r == nullptr) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), r);
    }
    return list;
}

PyObject *channel_object(const GridChannel &c, SampleStore &store, bool want_values)
{
    PyObject *runs = ranges_object(c.runs);
    PyObject *absents = runs != nullptr ? ranges_object(c.absents) : nullptr;
    PyObject *overlaps = absents != nullptr ? ranges_object(c.overlaps) : nullptr;
    PyObject *values = nullptr;
    if (overlaps != nullptr && !want_values) {
        Py_INCREF(Py_None);
        values = Py_None;
    } else if (overlaps != nullptr) {
        values = sample_buffer_new(store, static_cast<Py_ssize_t>(c.end_slot));
        store.block = nullptr;  // the buffer owns it, or freed it
        store.data = nullptr;
    }
    if (values == nullptr) {
        Py_XDECREF(runs);
        Py_XDECREF(absents);
        Py_XDECREF(overlaps);
        return nullptr;
    }
    return Py_BuildValue(
        "{s:(II),s:d,s:d,s:d,s:K,s:K,s:K,s:N,s:N,s:N,s:N}", "rate", c.rate.num, c.rate.den, "phase_ms", c.phase_ms,
        "first_ms", c.first_ms, "last_ms", c.last_ms, "samples", static_cast<unsigned long long>(c.samples), "absent",
        static_cast<unsigned long long>(c.absent), "overlapped", static_cast<unsigned long long>(c.overlapped),
        "values", values, "runs", runs, "absents", absents, "overlaps", overlaps);
}

}  // namespace

PyObject *Native_grid(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path", "channels", "damaged", "values", "max_bytes", nullptr};
    PyObject *meta_path, *channels = Py_None, *damaged = Py_None, *max_bytes = Py_None;
    int want_values = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOpO", const_cast<char **>(keywords), &meta_path, &channels,
                                     &damaged, &want_values, &max_bytes))
        return nullptr;
    GridBound bound = machine_bound();
    if (max_bytes != Py_None) {
        const unsigned long long given = PyLong_Check(max_bytes) ? PyLong_AsUnsignedLongLong(max_bytes) : 0;
        if (!PyLong_Check(max_bytes) || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "max_bytes must be None or a number of bytes from 0 up");
            return nullptr;
        }
        bound = GridBound{given, "the limit given"};
    }
    MetaSource source;
    if (reading_arguments(meta_path, damaged, &source))
        return nullptr;
    GridOwner owner;
    Grid *g = owner.grid;
    if (g == nullptr)
        return raise_no_memory();
    uint32_t keys[BLOCK_CHANNELS], key_count = 0;
    g->all_channels = channels == Py_None;
    if (!g->all_channels && channel_keys(channels, keys, &key_count))
        return nullptr;
    for (uint32_t i = 0; i < key_count; i++)
        grid_select(g, keys[i]);
    MetaOwner meta(meta_source_open(source));
    if (meta.meta == nullptr)
        return nullptr;
    RecordingDamageList found, again;
    if (grid_analyse(g, meta.meta, damaged != Py_None ? &found : nullptr))
        return nullptr;
    if (g->all_channels) {
        for (uint32_t c = 0; c < BLOCK_CHANNELS; c++)
            if (g->channel[c].selected)
                keys[key_count++] = c;
    }
    if (want_values && refuse_beyond(g, keys, key_count, bound))
        return nullptr;
    Slots slots;
    slots.grid = g;
    for (uint32_t i = 0; i < key_count; i++) {
        const GridChannel &c = g->channel[keys[i]];
        SampleStore &s = slots.store[keys[i]];
        if (c.end_slot == 0 || !want_values)
            continue;
        if (sample_store_grow(&s, 0, static_cast<size_t>(c.end_slot), c.end_slot >= (size_t{1} << 20))) {
            char need[32];
            size_text(c.end_slot * sizeof(double), need, sizeof need);
            raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_MemoryError,
                     "out of memory for a recording's grid: ch %u needs %s (%llu slots)", keys[i], need,
                     static_cast<unsigned long long>(c.end_slot));
            return nullptr;
        }
        for (uint64_t k = 0; k < c.end_slot; k++)
            s.data[k] = std::numeric_limits<double>::quiet_NaN();
    }
    if (want_values && grid_place(g, meta.meta, damaged != Py_None ? &again : nullptr, slots))
        return nullptr;
    if (damaged != Py_None && damage_report(&found, meta.meta, damaged))
        return nullptr;
    PyObject *result = PyDict_New();
    if (result == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < key_count; i++) {
        PyObject *key = PyLong_FromUnsignedLong(keys[i]);
        PyObject *channel =
            key != nullptr ? channel_object(g->channel[keys[i]], slots.store[keys[i]], want_values) : nullptr;
        const int failed = channel == nullptr || PyDict_SetItem(result, key, channel) < 0;
        Py_XDECREF(key);
        Py_XDECREF(channel);
        if (failed) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    PyObject *t0 = g->has_t0 ? PyFloat_FromDouble(g->t0_ms) : (Py_INCREF(Py_None), Py_None);
    if (t0 == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    return Py_BuildValue("{s:N,s:N}", "t0_ms", t0, "channels", result);
}
