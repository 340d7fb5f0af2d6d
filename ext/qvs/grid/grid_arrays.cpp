// `grid`: each channel's samples on the slots of its own rate (grid.h), as
// one float64 vector per channel, NaN where a slot has no value, for the
// package's conversions into tools that hold one rate per signal (MNE); with
// values=False the analysis only (rates, phases, runs; values None).
#include "qvs/grid/grid_arrays.h"

#include "qvs/buffers/sample_buffer.h"
#include "qvs/damage/records.h"
#include "qvs/grid/grid_track.h"
#include "qvs/reading/arguments.h"

#include <cmath>
#include <limits>

namespace {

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
    PyObject *values = nullptr;
    if (absents != nullptr && !want_values) {
        Py_INCREF(Py_None);
        values = Py_None;
    } else if (absents != nullptr) {
        values = sample_buffer_new(store, static_cast<Py_ssize_t>(c.end_slot));
        store.block = nullptr;  // the buffer owns it, or freed it
        store.data = nullptr;
    }
    if (values == nullptr) {
        Py_XDECREF(runs);
        Py_XDECREF(absents);
        return nullptr;
    }
    return Py_BuildValue("{s:(II),s:d,s:d,s:d,s:K,s:K,s:N,s:N,s:N}", "rate", c.rate.num, c.rate.den, "phase_ms",
                         c.phase_ms, "first_ms", c.first_ms, "last_ms", c.last_ms, "samples",
                         static_cast<unsigned long long>(c.samples), "absent",
                         static_cast<unsigned long long>(c.absent), "values", values, "runs", runs, "absents", absents);
}

}  // namespace

PyObject *Native_grid(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path", "channels", "damaged", "values", nullptr};
    PyObject *meta_path, *channels = Py_None, *damaged = Py_None;
    int want_values = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOp", const_cast<char **>(keywords), &meta_path, &channels,
                                     &damaged, &want_values))
        return nullptr;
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
    Slots slots;
    slots.grid = g;
    for (uint32_t i = 0; i < key_count; i++) {
        const GridChannel &c = g->channel[keys[i]];
        SampleStore &s = slots.store[keys[i]];
        if (c.end_slot == 0 || !want_values)
            continue;
        if (c.end_slot > PY_SSIZE_T_MAX / sizeof(double) ||
            sample_store_grow(&s, 0, static_cast<size_t>(c.end_slot), c.end_slot >= (size_t{1} << 20)))
            return raise_no_memory();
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
