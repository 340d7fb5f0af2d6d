// Decoding a stored recording into per-channel arrays.  The rules are the
// exporters' (core/sample_rules.h): a block that does not come later than
// the last accepted one is skipped, a sample's time is the block time stamp
// plus index * 1000 / rate, and the resampled value of an interval is the
// one the exporters write, including the intervals still open at the end.
// Unlike the exporters, a raw decode keeps absent values, as NaN at their
// time.
#include "qvs/reading/decode.h"

#include "qvs/buffers/sample_buffer.h"
#include "qvs/damage/records.h"
#include "qvs/reading/arguments.h"
#include "qvs/reading/read.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int fail_memory(const ArraysDecode *d, uint32_t channel)
{
    return arrays_decode_fail_memory(d, channel);
}

// The output of a block channel, made on its first sample when every channel
// is taken.  Runs without the lock.
ChannelArrays *output_of(ArraysDecode *d, uint32_t channel)
{
    if (channel >= BLOCK_CHANNELS)
        return nullptr;
    ChannelArrays *a = d->channel[channel];
    if (a != nullptr || !d->all_channels)
        return a;
    a = static_cast<ChannelArrays *>(PyMem_RawCalloc(1, sizeof(ChannelArrays)));
    if (a != nullptr)
        arrays_decode_setup(d, channel, a);
    d->channel[channel] = a;
    return a;
}

int32_t decode_init(RecordingDataDecodeState *state, void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    sample_rules_accept_block(&d->rules, state);
    // A skipped block, or a single-channel block of a channel not taken,
    // delivers nothing: its samples are passed over without callbacks.
    if (!d->rules.valid_time_stamp)
        return -1;
    if (state->format == 1 && !d->all_channels && (state->channel >= BLOCK_CHANNELS || !d->channel[state->channel]))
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
        return d->all_channels && channel < BLOCK_CHANNELS ? fail_memory(d, channel) : 0;
    const double t = sample_rules_time(&d->rules, data_index);
    if (!in_window(d, t))
        return 0;
    if (channel_arrays_push_sample(a, t, value))
        return fail_memory(d, channel);
    return 0;
}

// A run whose channels come round in a fixed order (one channel, or
// interleaved ones), each of whose outputs has room for its share: each
// channel's samples stored in one loop.  False when the run is not like that
// (nothing stored).
// The number of lanes of a run (count > 0) whose channels come round in a
// fixed order of distinct channels, or 0 when they do not.
uint32_t run_lanes(uint32_t count, const uint8_t *channels)
{
    uint32_t lanes = 1;
    while (lanes < count && channels[lanes] != channels[0])
        lanes++;
    if (lanes < count && std::memcmp(channels + lanes, channels, count - lanes) != 0)
        return 0;
    uint64_t seen[BLOCK_CHANNELS / 64] = {};
    for (uint32_t k = 0; k < lanes; k++) {
        const uint32_t c = channels[k];
        if (seen[c / 64] >> (c % 64) & 1)
            return 0;  // a channel twice in a round: its samples alternate between lanes
        seen[c / 64] |= uint64_t{1} << (c % 64);
    }
    return lanes;
}

bool take_lanes(ArraysDecode *d, uint32_t count, const uint8_t *channels, const int32_t *values, const double *times)
{
    const uint32_t lanes = run_lanes(count, channels);
    if (lanes == 0)
        return false;
    ChannelArrays *out[RECORDING_RUN_MAX];
    for (uint32_t k = 0; k < lanes; k++) {
        const uint32_t c = channels[k];
        ChannelArrays *a = output_of(d, c);
        const uint32_t n = (count - k + lanes - 1) / lanes;
        if (a != nullptr && a->capacity - a->size < n)
            return false;  // the general path grows it
        if (a == nullptr && d->all_channels)
            return false;  // and fails there
        out[k] = a;
    }
    for (uint32_t k = 0; k < lanes; k++) {
        ChannelArrays *a = out[k];
        if (a == nullptr)
            continue;
        const size_t at = a->size;
        uint32_t j = 0;
        if (d->times_us) {
            auto *t = reinterpret_cast<int64_t *>(a->times.data) + at;
            for (uint32_t i = k; i < count; i += lanes, j++)
                t[j] = arrays_time_us(times[i]);
        } else {
            double *t = a->times.data + at;
            for (uint32_t i = k; i < count; i += lanes, j++)
                t[j] = times[i];
        }
        j = 0;
        if (d->values_int) {
            auto *v = reinterpret_cast<int32_t *>(a->values.data) + at;
            for (uint32_t i = k; i < count; i += lanes, j++)
                v[j] = values[i];
            std::memset(reinterpret_cast<bool *>(a->absent.data) + at, 0, j);
        } else {
            double *v = a->values.data + at;
            for (uint32_t i = k; i < count; i += lanes, j++)
                v[j] = static_cast<double>(values[i]);
        }
        a->size += j;
    }
    return true;
}

// A run of samples of formats 1 and 2 (all present), as append_raw takes
// each: one call per run, and the run's times computed together.
int32_t append_raw_run(RecordingDataDecodeState *, uint32_t first_index, uint32_t count, const uint8_t *channels,
                       const int32_t *values, void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    if (!d->rules.valid_time_stamp)
        return 0;
    double times[RECORDING_RUN_MAX];
    sample_rules_times(&d->rules, first_index, count, times);
    const bool windowed = d->has_start || d->has_stop;
    if (!windowed && count > 0 && take_lanes(d, count, channels, values, times))
        return 0;
    for (uint32_t k = 0; k < count; k++) {
        ChannelArrays *a = output_of(d, channels[k]);
        if (a == nullptr) {
            if (d->all_channels)
                return fail_memory(d, channels[k]);
            continue;
        }
        if (windowed && !in_window(d, times[k]))
            continue;
        if (channel_arrays_push_sample(a, times[k], &values[k]))
            return fail_memory(d, channels[k]);
    }
    return 0;
}

// Stores an interval's value into its channel's output.
int emit_interval(ArraysDecode *d, uint32_t channel, double start, double value)
{
    ChannelArrays *a = d->channel[channel];  // made before its first sample was taken
    if (channel_arrays_push(a, start, value))
        return fail_memory(d, channel);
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
        return d->all_channels && channel < BLOCK_CHANNELS ? fail_memory(d, channel) : 0;
    const double t = sample_rules_time(&d->rules, data_index);
    if (!in_window(d, t))
        return 0;
    return sample_rules_resample(&d->rules, channel, t, *value, sample_rules_step(&d->rules),
                                 [d](uint32_t c, double start, double v) { return emit_interval(d, c, start, v); });
}

// The last run position from `from` on (count positions in all, their
// block indexes first_index + position) whose sample time is at most
// `limit`, or from - 1 when none is.  Sample times never decrease with the
// index, so it is found from an estimate and a few exact times.
int64_t last_within(const SampleRules *r, uint32_t first_index, int64_t from, uint32_t count, double limit,
                    double per_ms)
{
    const auto time = [r, first_index](int64_t position) {
        return sample_rules_time(r, static_cast<uint32_t>(first_index + position));
    };
    int64_t g = count - 1;
    if (r->sample_rate != 0) {
        const double estimate = (limit - r->time_stamp) * per_ms - first_index;
        if (!(estimate < static_cast<double>(count)))
            g = count - 1;
        else if (!(estimate >= static_cast<double>(from)))
            g = from;
        else
            g = static_cast<int64_t>(estimate);
    }
    while (g >= from && time(g) > limit)
        g--;
    while (g + 1 < count && !(time(g + 1) > limit))
        g++;
    return g;
}

// A run of samples of formats 1 and 2, resampled as append_resample takes
// each.  In a run with a fixed channel order, each channel's samples are
// taken interval by interval: those within its open interval (found from the
// times at its end, sample times never decreasing) join the accumulator in
// one loop, and the one beyond it goes through the interval rules, which
// close the interval and open the next.
int32_t append_resample_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                            const uint8_t *channels, const int32_t *values, void *_data)
{
    auto *d = static_cast<ArraysDecode *>(_data);
    SampleRules *r = &d->rules;
    if (!r->valid_time_stamp || count == 0)
        return 0;
    const uint32_t lanes = d->has_start || d->has_stop ? 0 : run_lanes(count, channels);
    if (lanes == 0) {
        for (uint32_t k = 0; k < count; k++)
            if (append_resample(state, first_index + k, 0, channels[k], &values[k], _data))
                return 1;
        return 0;
    }
    const double step = sample_rules_step(r);
    const double per_ms = r->sample_rate / 1000.0;  // samples a ms, for the estimates only
    const uint32_t mode = r->resample_method;
    const auto emit = [d](uint32_t c, double start, double v) { return emit_interval(d, c, start, v); };
    for (uint32_t k = 0; k < lanes; k++) {
        const uint32_t c = channels[k];
        if (output_of(d, c) == nullptr) {
            if (d->all_channels)
                return fail_memory(d, c);
            continue;  // not selected
        }
        int64_t i = k;
        while (i < count) {
            ReSampleEntry *e = c < r->entry_size ? r->entries[c] : nullptr;
            if (e != nullptr) {
                const int64_t last =
                    last_within(r, first_index, i, count, resample_interval_start(e, step) + step, per_ms);
                if (mode == RESAMPLE_MEAN) {
                    double sum = e->value;
                    uint32_t n = 0;
                    for (; i <= last; i += lanes, n++)
                        sum += static_cast<double>(values[i]);
                    e->value = sum;
                    e->count += n;
                } else {
                    for (; i <= last; i += lanes)
                        ReSampleEntry_add_value(mode, e, values[i]);
                }
                if (i >= count)
                    break;
            }
            const auto index = static_cast<uint32_t>(first_index + i);
            if (sample_rules_resample(r, c, sample_rules_time(r, index), values[i], step, emit))
                return 1;
            i += lanes;
        }
    }
    return 0;
}

}  // namespace

int arrays_decode_fail_memory(const ArraysDecode *d, uint32_t channel)
{
    constexpr double MB = 1e6;
    const ChannelArrays *a = channel < BLOCK_CHANNELS ? d->channel[channel] : nullptr;
    ChannelArrays formats{};
    if (a == nullptr) {
        arrays_decode_setup(d, channel % BLOCK_CHANNELS, &formats);
        a = &formats;
    }
    const size_t entry = channel_arrays_entry_bytes(*a);
    // The reading's whole need, where the sizing pass counted it: the
    // samples of the channels read, each once.
    uint64_t samples = 0;
    uint32_t channels = 0;
    for (uint32_t c = 0; c < BLOCK_CHANNELS; c++) {
        // With every channel taken, those still to come have outputs once
        // their samples come; a bound is every channel's.
        if (d->channel[c] != nullptr || (d->all_channels && d->exact && d->expected[c] != 0)) {
            channels++;
            samples += d->exact ? d->expected[c] : 0;
        }
    }
    if (!d->exact)
        samples = d->counted;
    const size_t known = channel < BLOCK_CHANNELS ? d->expected[channel] : 0;
    // The interpreter's formatting has no %f: the words are made here.
    char text[320];
    if (known != 0)
        std::snprintf(text, sizeof text,
                      "not enough memory for the samples of channel %u: %s%zu samples take %.1f MB, and the %u "
                      "channel%s read %s%.1f MB (%llu samples)",
                      channel, d->exact ? "" : "up to ", known, static_cast<double>(known) * entry / MB, channels,
                      channels == 1 ? "" : "s", d->exact ? "" : "up to ", static_cast<double>(samples) * entry / MB,
                      static_cast<unsigned long long>(samples));
    else
        std::snprintf(text, sizeof text,
                      "not enough memory for the samples of channel %u: it holds %zu samples (%.1f MB) and cannot "
                      "take more (%u channel%s read)",
                      channel, a->size, static_cast<double>(a->size) * entry / MB, channels, channels == 1 ? "" : "s");
    raise_in(d->rules.released, error_kind::OUT_OF_MEMORY, PyExc_MemoryError, "%s", text);
    return 1;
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

void arrays_decode_setup(const ArraysDecode *d, uint32_t channel, ChannelArrays *a)
{
    a->times = sample_store_of(d->times_us ? 'q' : 'd');
    a->values = sample_store_of(d->values_int ? 'i' : 'd');
    if (d->values_int)
        a->absent = sample_store_of('?');
    a->expected = d->expected[channel];
    a->exact = d->exact;
}

ChannelArrays *arrays_decode_select(ArraysDecode *d, uint32_t channel)
{
    if (channel >= BLOCK_CHANNELS) {
        PyErr_Format(PyExc_ValueError, "channel %u out of range 0 to %u", channel, BLOCK_CHANNELS - 1);
        return nullptr;
    }
    if (d->channel[channel] == nullptr) {
        d->channel[channel] = static_cast<ChannelArrays *>(PyMem_RawCalloc(1, sizeof(ChannelArrays)));
        if (d->channel[channel] == nullptr) {
            fail_memory(d, channel);
            return nullptr;
        }
        arrays_decode_setup(d, channel, d->channel[channel]);
    }
    return d->channel[channel];
}

namespace {

// The sizing pass: the accepted blocks' samples per channel counted from
// their headers, the samples themselves passed over undecoded.  A
// single-channel block counts for its channel, a multi-channel block for
// every channel (which of its samples are whose is in the samples).
struct Sizing {
    SampleRules rules;  // block acceptance only
    const ArraysDecode *d;
    uint64_t single[BLOCK_CHANNELS];
    uint64_t multi;
};

int32_t size_block(RecordingDataDecodeState *state, void *_data)
{
    auto *z = static_cast<Sizing *>(_data);
    sample_rules_accept_block(&z->rules, state);
    if (!z->rules.valid_time_stamp)
        return -1;
    const uint32_t n = state->format == 0 ? 1 : state->data_length;
    if (n == 0)
        return -1;
    const double first = state->time_stamp;
    const double last =
        state->format == 0 || state->sample_rate == 0 ? first : first + (n - 1) * 1000.0 / state->sample_rate;
    // A block wholly outside the window gives nothing.
    if ((z->d->has_start && last < z->d->start_ms) || (z->d->has_stop && first >= z->d->stop_ms))
        return -1;
    if (state->format <= 1)
        z->single[state->channel % BLOCK_CHANNELS] += n;
    else
        z->multi += n;
    return -1;
}

int32_t size_nothing(RecordingDataDecodeState *, uint32_t, uint32_t, uint32_t, const int32_t *, void *)
{
    return 0;
}

// Each channel's bound into d->expected, and into the outputs made already.
int size_outputs(ArraysDecode *d, RecordingMeta *meta, RecordingDamageList *damaged)
{
    auto *z = static_cast<Sizing *>(PyMem_RawCalloc(1, sizeof(Sizing)));
    if (z == nullptr) {
        raise_no_memory();
        return 1;
    }
    z->d = d;
    // Damaged places are the decode's to report: the sizing passes over them.
    RecordingDamageList passed;
    const int failed =
        read_data_files(meta, DataFilesReader{size_block, size_nothing, nullptr, z, &z->rules.released, nullptr},
                        damaged != nullptr ? &passed : nullptr);
    if (failed == 0) {
        d->exact = z->multi == 0;
        d->counted = z->multi;
        for (uint32_t c = 0; c < BLOCK_CHANNELS; c++) {
            const uint64_t n = z->single[c] + z->multi;
            d->counted += z->single[c];
            d->expected[c] = n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
            if (d->channel[c] != nullptr) {
                d->channel[c]->expected = d->expected[c];
                d->channel[c]->exact = d->exact;
            }
        }
    }
    sample_rules_free(&z->rules);
    PyMem_RawFree(z);
    return failed;
}

}  // namespace

int arrays_decode_recording(ArraysDecode *d, RecordingMeta *meta, RecordingDamageList *damaged)
{
    if (recording_check_data_format(meta))
        return 1;
    // Raw outputs are sized first (unless asked not to); resampled ones are
    // a fraction of the samples and grow, sparing a reading of the files.
    const bool raw = d->rules.resample_rate == 0;
    if (raw && !d->unsized && size_outputs(d, meta, damaged))
        return 1;
    const RecordingDataAppendFunction append = raw ? append_raw : append_resample;
    if (read_data_files(meta,
                        DataFilesReader{decode_init, append, raw ? append_raw_run : append_resample_run, d,
                                        &d->rules.released, nullptr},
                        damaged))
        return 1;
    if (d->rules.resample_rate == 0)
        return 0;
    return sample_rules_drain(&d->rules,
                              [d](uint32_t c, double start, double v) { return emit_interval(d, c, start, v); });
}

int arrays_decode_formats(ArraysDecode *d, const char *times, const char *values)
{
    if (std::strcmp(times, "float64") != 0 && std::strcmp(times, "int64_us") != 0) {
        PyErr_Format(PyExc_ValueError, "times must be 'float64' or 'int64_us', not '%s'", times);
        return 1;
    }
    if (std::strcmp(values, "float64") != 0 && std::strcmp(values, "int32") != 0) {
        PyErr_Format(PyExc_ValueError, "values must be 'float64' or 'int32', not '%s'", values);
        return 1;
    }
    d->times_us = std::strcmp(times, "int64_us") == 0;
    d->values_int = std::strcmp(values, "int32") == 0;
    if (d->values_int && d->rules.resample_rate != 0) {
        PyErr_SetString(PyExc_ValueError, "values='int32' are the stored values: resampled values are reductions "
                                          "(means), which take values='float64'");
        return 1;
    }
    return 0;
}

namespace {

struct DecodeOwner {
    ArraysDecode d;
    DecodeOwner() { arrays_decode_init(&d); }
    ~DecodeOwner() { arrays_decode_free(&d); }
};

// The selected channels in the caller's order, each once, into `keys`;
// every one gets its (possibly empty) output.
int channels_argument(ArraysDecode *d, PyObject *channels, uint32_t *keys, uint32_t *count)
{
    if (channel_keys(channels, keys, count))
        return 1;
    for (uint32_t i = 0; i < *count; i++)
        if (arrays_decode_select(d, keys[i]) == nullptr)
            return 1;
    return 0;
}

}  // namespace

PyObject *Native_decode(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path", "channels", "start_ms", "stop_ms", "resample_rate", "resample_method",
                                     "damaged",   "times",    "values",   "sized",   nullptr};
    PyObject *meta_path, *channels = Py_None, *start = Py_None, *stop = Py_None, *damaged = Py_None;
    unsigned int resample_rate = 0, resample_method = RESAMPLE_DEFAULT;
    const char *times = "float64", *values = "float64";
    int sized = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOIIOssp", const_cast<char **>(keywords), &meta_path, &channels,
                                     &start, &stop, &resample_rate, &resample_method, &damaged, &times, &values,
                                     &sized))
        return nullptr;
    MetaSource source;
    if (reading_arguments(meta_path, damaged, &source))
        return nullptr;
    DecodeOwner owner;
    ArraysDecode *d = &owner.d;
    if (bound_argument(start, "start_ms", &d->has_start, &d->start_ms) ||
        bound_argument(stop, "stop_ms", &d->has_stop, &d->stop_ms))
        return nullptr;
    d->rules.resample_rate = resample_rate;
    d->unsized = sized == 0;
    if (arrays_decode_formats(d, times, values))
        return nullptr;
    // The exporters' normalisation: 2 is the mean, anything else the first value.
    d->rules.resample_method = resample_method == RESAMPLE_MEAN ? RESAMPLE_MEAN : RESAMPLE_FIRST;
    uint32_t keys[BLOCK_CHANNELS];
    uint32_t key_count = 0;
    d->all_channels = channels == Py_None;
    if (!d->all_channels && channels_argument(d, channels, keys, &key_count))
        return nullptr;

    MetaOwner meta{meta_source_open(source)};
    if (meta.meta == nullptr)
        return nullptr;
    if (d->all_channels) {
        // The listed channels are there even without a sample.
        const IntSet *listed = meta.meta->channel_mask;
        for (uint32_t i = 0; listed != nullptr && i < listed->size; i++) {
            if (listed->storage[i] < BLOCK_CHANNELS && arrays_decode_select(d, listed->storage[i]) == nullptr)
                return nullptr;
        }
    }
    RecordingDamageList found;
    if (arrays_decode_recording(d, meta.meta, damaged != Py_None ? &found : nullptr))
        return nullptr;
    if (damaged != Py_None && damage_report(&found, meta.meta, damaged))
        return nullptr;
    if (d->all_channels) {
        for (uint32_t c = 0; c < BLOCK_CHANNELS; c++) {
            if (d->channel[c] != nullptr)
                keys[key_count++] = c;
        }
    }

    PyObject *result = PyDict_New();
    if (result == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < key_count; i++) {
        PyObject *key = PyLong_FromUnsignedLong(keys[i]);
        PyObject *pair = key != nullptr ? channel_arrays_result(d->channel[keys[i]]) : nullptr;
        const int failed = pair == nullptr || PyDict_SetItem(result, key, pair) < 0;
        Py_XDECREF(key);
        Py_XDECREF(pair);
        if (failed) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

int resample_methods_add(PyObject *module)
{
    PyObject *methods = PyDict_New();
    const char *default_name = nullptr;
    for (const ResampleMethodName &m : RESAMPLE_METHOD_NAMES) {
        PyObject *number = methods != nullptr ? PyLong_FromUnsignedLong(m.method) : nullptr;
        if (number == nullptr || PyDict_SetItemString(methods, m.name, number) < 0) {
            Py_XDECREF(number);
            Py_XDECREF(methods);
            return -1;
        }
        Py_DECREF(number);
        if (m.method == RESAMPLE_DEFAULT)
            default_name = m.name;
    }
    if (PyModule_AddObject(module, "RESAMPLE_METHODS", methods) < 0) {
        Py_DECREF(methods);
        return -1;
    }
    return PyModule_AddStringConstant(module, "DEFAULT_RESAMPLE_METHOD", default_name);
}
