// `summary`: what the data files of a stored recording hold, counted from
// their block headers over the blocks the exporters accept, with the
// exporters' own data-file loop, decoder and sample times.  The samples of
// single-channel blocks (formats 0 and 1) are passed over undecoded; those of
// multi-channel blocks are delivered for their channel and presence bytes.
// The data files are read with the interpreter lock released.
#include "qvs/reading/summary.h"

#include "core/sample_rules.h"

#include "qvs/damage/records.h"
#include "qvs/reading/arguments.h"
#include "qvs/reading/read.h"

#include <cstdio>
#include <cstring>

namespace {

// Widens [*low, *high] to take in [first, last]; an empty range (`*seen`
// false) becomes it.
void widen(bool *seen, double *low, double *high, double first, double last)
{
    if (!*seen || first < *low)
        *low = first;
    if (!*seen || last > *high)
        *high = last;
    *seen = true;
}

// When a channel's samples are, absent ones included.
struct ChannelSpan {
    bool seen;
    double first_ms, last_ms;
};

struct Summary {
    SampleRules rules;    // block acceptance, sample times and the counts
    SampleCounts counts;  // each channel's samples with a value and absent
    ChannelSpan channel[BLOCK_CHANNELS];
    uint64_t blocks, dropped_blocks, data_bytes;
    bool seen;
    double start_ms, end_ms;  // of the first and the last sample
};

int32_t count_block(RecordingDataDecodeState *state, void *_data)
{
    auto *s = static_cast<Summary *>(_data);
    sample_rules_accept_block(&s->rules, state);
    if (!s->rules.valid_time_stamp) {
        s->dropped_blocks++;
        return -1;
    }
    s->blocks++;
    const uint32_t n = state->format == 0 ? 1 : state->data_length;
    if (n == 0)
        return -1;
    const double first = sample_rules_time(&s->rules, 0), last = sample_rules_time(&s->rules, n - 1);
    widen(&s->seen, &s->start_ms, &s->end_ms, first, last);
    if (state->format > 1)
        return 0;  // the samples, for their channels
    // Every sample is on the header's channel and has a value (and counted
    // so from the header).
    ChannelSpan &c = s->channel[state->channel % BLOCK_CHANNELS];
    widen(&c.seen, &c.first_ms, &c.last_ms, first, last);
    return -1;
}

int32_t count_sample(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel, const int32_t *value,
                     void *_data)
{
    auto *s = static_cast<Summary *>(_data);
    sample_rules_count(&s->rules, channel, value);
    ChannelSpan &c = s->channel[channel % BLOCK_CHANNELS];  // a channel byte
    const double t = sample_rules_time(&s->rules, data_index);
    widen(&c.seen, &c.first_ms, &c.last_ms, t, t);
    return 0;
}

PyObject *optional_time(bool seen, double t)
{
    if (!seen)
        Py_RETURN_NONE;
    return PyFloat_FromDouble(t);
}

PyObject *channels_object(const Summary &s)
{
    PyObject *channels = PyDict_New();
    if (channels == nullptr)
        return nullptr;
    for (uint32_t k = 0; k < BLOCK_CHANNELS; k++) {
        const ChannelSpan &c = s.channel[k];
        if (!c.seen)
            continue;
        PyObject *key = PyLong_FromUnsignedLong(k);
        PyObject *counts =
            key != nullptr ? Py_BuildValue("(KKdd)", static_cast<unsigned long long>(s.counts.present[k]),
                                           static_cast<unsigned long long>(s.counts.absent[k]), c.first_ms, c.last_ms)
                           : nullptr;
        const int failed = counts == nullptr || PyDict_SetItem(channels, key, counts) < 0;
        Py_XDECREF(key);
        Py_XDECREF(counts);
        if (failed) {
            Py_DECREF(channels);
            return nullptr;
        }
    }
    return channels;
}

struct SummaryOwner {
    Summary *s;
    SummaryOwner() : s(static_cast<Summary *>(PyMem_RawCalloc(1, sizeof(Summary)))) {}
    SummaryOwner(const SummaryOwner &) = delete;
    SummaryOwner &operator=(const SummaryOwner &) = delete;
    ~SummaryOwner()
    {
        if (s != nullptr)
            sample_rules_free(&s->rules);
        PyMem_RawFree(s);
    }
};

}  // namespace

PyObject *Native_summary(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path", "damaged", nullptr};
    PyObject *meta_path, *damaged = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O", const_cast<char **>(keywords), &meta_path, &damaged))
        return nullptr;
    MetaSource source;
    if (reading_arguments(meta_path, damaged, &source))
        return nullptr;
    SummaryOwner owner;
    Summary *s = owner.s;
    if (s == nullptr)
        return raise_no_memory();
    s->rules.counts = &s->counts;
    MetaOwner meta(meta_source_open(source));
    if (meta.meta == nullptr || recording_check_data_format(meta.meta))
        return nullptr;
    RecordingDamageList found;
    if (read_data_files(meta.meta, DataFilesReader{count_block, count_sample, nullptr, s, &s->rules.released, nullptr},
                        damaged != Py_None ? &found : nullptr) ||
        (damaged != Py_None && damage_report(&found, meta.meta, damaged)))
        return nullptr;
    s->data_bytes = recording_files_size(meta.meta);  // of the files there are
    PyObject *channels = channels_object(*s);
    if (channels == nullptr)
        return nullptr;
    PyObject *start = optional_time(s->seen, s->start_ms), *end = optional_time(s->seen, s->end_ms);
    if (start == nullptr || end == nullptr) {
        Py_DECREF(channels);
        Py_XDECREF(start);
        Py_XDECREF(end);
        return nullptr;
    }
    return Py_BuildValue("{s:K,s:K,s:K,s:N,s:N,s:N}", "blocks", static_cast<unsigned long long>(s->blocks),
                         "dropped_blocks", static_cast<unsigned long long>(s->dropped_blocks), "data_bytes",
                         static_cast<unsigned long long>(s->data_bytes), "start_ms", start, "end_ms", end, "channels",
                         channels);
}
