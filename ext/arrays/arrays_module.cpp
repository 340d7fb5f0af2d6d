// Entry point of the private module `qvs._arrays`, behind the package qvs:
// `read_meta` and `summary` behind qvs.open and Recording.summary,
// `channel_unit` behind qvs.unit_of, and `decode` behind
// qvs.arrays.to_numpy, which turns its arguments into a decode record, runs
// it over the recording and hands each channel's arrays back as a pair of
// SampleBuffer objects.
#include "arrays.h"

#include "core/pytype.h"

#include <cmath>
#include <cstring>

namespace {

struct DecodeOwner {
    ArraysDecode d;
    DecodeOwner() { arrays_decode_init(&d); }
    ~DecodeOwner() { arrays_decode_free(&d); }
};

// A window bound: None (no bound) or a number that is not NaN.
int bound_argument(PyObject *object, const char *name, bool *has, double *bound)
{
    *has = object != nullptr && object != Py_None;
    if (!*has)
        return 0;
    *bound = PyFloat_AsDouble(object);
    if (*bound == -1.0 && PyErr_Occurred())
        return 1;
    if (std::isnan(*bound)) {
        PyErr_Format(PyExc_ValueError, "%s is NaN", name);
        return 1;
    }
    return 0;
}

}  // namespace

int arrays_channel_keys(PyObject *channels, uint32_t *keys, uint32_t *count)
{
    bool seen[ARRAYS_CHANNELS] = {};
    *count = 0;
    PyObject *iterator = PyObject_GetIter(channels);
    if (iterator == nullptr)
        return 1;
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != nullptr) {
        const long c = PyLong_AsLong(item);
        Py_DECREF(item);
        if (c == -1 && PyErr_Occurred())
            break;
        if (c < 0 || c >= static_cast<long>(ARRAYS_CHANNELS)) {
            PyErr_Format(PyExc_ValueError, "channel %ld out of range 0 to %u", c, ARRAYS_CHANNELS - 1);
            break;
        }
        if (!seen[c]) {
            seen[c] = true;
            keys[(*count)++] = static_cast<uint32_t>(c);
        }
    }
    Py_DECREF(iterator);
    return PyErr_Occurred() ? 1 : 0;
}

const char *arrays_reading_arguments(PyObject *meta_path, PyObject *damaged)
{
    if (damaged != Py_None && !PyList_Check(damaged)) {
        PyErr_SetString(PyExc_TypeError, "damaged must be None or a list");
        return nullptr;
    }
    return path_argument(meta_path);
}

namespace {

// The selected channels in the caller's order, each once, into `keys`;
// every one gets its (possibly empty) output.
int channels_argument(ArraysDecode *d, PyObject *channels, uint32_t *keys, uint32_t *count)
{
    if (arrays_channel_keys(channels, keys, count))
        return 1;
    for (uint32_t i = 0; i < *count; i++)
        if (arrays_decode_select(d, keys[i]) == nullptr)
            return 1;
    return 0;
}

}  // namespace

PyObject *arrays_channel_result(ChannelArrays *a)
{
    const auto n = static_cast<Py_ssize_t>(a->size);
    const bool with_absent = a->absent.item != 0;
    SampleStore *stores[3] = {&a->times, &a->values, &a->absent};
    const Py_ssize_t count = with_absent ? 3 : 2;
    PyObject *result = PyTuple_New(count);
    for (Py_ssize_t i = 0; i < count; i++) {
        SampleStore &store = *stores[i];
        sample_store_shrink(&store, a->size);
        const SampleStore taken = store;
        store.block = nullptr;
        store.data = nullptr;
        if (result == nullptr) {
            PyMem_RawFree(taken.block);
            continue;
        }
        PyObject *buffer = sample_buffer_new(taken, n);  // frees the block when it fails
        if (buffer == nullptr)
            Py_CLEAR(result);
        else
            PyTuple_SET_ITEM(result, i, buffer);
    }
    a->size = a->capacity = 0;
    return result;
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

PyObject *Arrays_decode(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path",       "channels", "start_ms", "stop_ms", "resample_rate",
                                     "resample_method", "damaged",  "times",    "values",  nullptr};
    PyObject *meta_path, *channels = Py_None, *start = Py_None, *stop = Py_None, *damaged = Py_None;
    unsigned int resample_rate = 0, resample_method = RESAMPLE_MEAN;
    const char *times = "float64", *values = "float64";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOIIOss", const_cast<char **>(keywords), &meta_path, &channels,
                                     &start, &stop, &resample_rate, &resample_method, &damaged, &times, &values))
        return nullptr;
    const char *path = arrays_reading_arguments(meta_path, damaged);
    if (path == nullptr)
        return nullptr;
    DecodeOwner owner;
    ArraysDecode *d = &owner.d;
    if (bound_argument(start, "start_ms", &d->has_start, &d->start_ms) ||
        bound_argument(stop, "stop_ms", &d->has_stop, &d->stop_ms))
        return nullptr;
    d->rules.resample_rate = resample_rate;
    if (arrays_decode_formats(d, times, values))
        return nullptr;
    // The exporters' normalisation: 2 is the mean, anything else the first value.
    d->rules.resample_method = resample_method == RESAMPLE_MEAN ? RESAMPLE_MEAN : RESAMPLE_FIRST;
    uint32_t keys[ARRAYS_CHANNELS];
    uint32_t key_count = 0;
    d->all_channels = channels == Py_None;
    if (!d->all_channels && channels_argument(d, channels, keys, &key_count))
        return nullptr;

    MetaOwner meta{open_recording_meta_file(path)};
    if (meta.meta == nullptr)
        return nullptr;
    if (d->all_channels) {
        // The listed channels are there even without a sample.
        const IntSet *listed = meta.meta->channel_mask;
        for (uint32_t i = 0; listed != nullptr && i < listed->size; i++) {
            if (listed->storage[i] < ARRAYS_CHANNELS && arrays_decode_select(d, listed->storage[i]) == nullptr)
                return nullptr;
        }
    }
    RecordingDamageList found;
    if (arrays_decode_recording(d, meta.meta, damaged != Py_None ? &found : nullptr))
        return nullptr;
    if (damaged != Py_None && arrays_damage_report(&found, meta.meta, damaged))
        return nullptr;
    if (d->all_channels) {
        for (uint32_t c = 0; c < ARRAYS_CHANNELS; c++) {
            if (d->channel[c] != nullptr)
                keys[key_count++] = c;
        }
    }

    PyObject *result = PyDict_New();
    if (result == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < key_count; i++) {
        PyObject *key = PyLong_FromUnsignedLong(keys[i]);
        PyObject *pair = key != nullptr ? arrays_channel_result(d->channel[keys[i]]) : nullptr;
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

namespace {

// clang-format off
PyMethodDef moduleMethods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(meta_path, channels=None, start_ms=None, stop_ms=None, resample_rate=0, resample_method=2,"
     " damaged=None, times='float64', values='float64')\n--\n\n"
     "Decodes a stored recording: {channel: (times, values)} as SampleBuffer pairs\n"
     "(float64, times in ms, NaN for absent values; times='int64_us': int64\n"
     "microseconds; values='int32': the stored values, and a third buffer of\n"
     "bools, true where a value is absent).  With a list as `damaged`, the\n"
     "good blocks are decoded and the damaged places appended to it; without, a\n"
     "damaged place fails the decode.  Used by qvs.arrays.to_numpy."},
    {"chunks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_chunks)),
     METH_VARARGS | METH_KEYWORDS,
     "chunks(meta_path, window_ms, channels=None, resample_rate=0, resample_method=2, times='float64',"
     " values='float64')\n--\n\n"
     "An iterator of (start_ms, {channel: buffers}) for the windows [k * window_ms,\n"
     "(k + 1) * window_ms) of the recording that hold samples, in order, the\n"
     "buffers as decode() gives them; each data file read once, in order.  Used\n"
     "by qvs.Recording.iter_chunks."},
    {"read_meta", Arrays_read_meta, METH_O,
     "read_meta(meta_path, /)\n--\n\n"
     "The fields of a meta file as a dict: version, uuid, data_format, device_name,\n"
     "device_address, device_serial, device_identify, parameters ((name, collection,\n"
     "type, values) each), channels and data_files (paths).  Used by qvs.open."},
    {"summary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_summary)),
     METH_VARARGS | METH_KEYWORDS,
     "summary(meta_path, damaged=None)\n--\n\n"
     "Counts of the accepted blocks of a recording's data files as a dict: blocks,\n"
     "dropped_blocks, data_bytes, start_ms, end_ms and channels ({channel: (samples,\n"
     "absent, first_ms, last_ms)}).  `damaged` as for decode.  Used by\n"
     "qvs.Recording.summary."},
    {"scan", Arrays_scan, METH_O,
     "scan(meta_path, /)\n--\n\n"
     "Every data file's runs of good blocks and damaged places: a list of {path,\n"
     "size, readable, runs: [(start, end)], damages}.  Used by qvs check and repair."},
    {"data_file_header", Arrays_data_file_header, METH_NOARGS,
     "data_file_header()\n--\n\n"
     "The header of a data file without blocks.  Used by qvs repair."},
    {"write_edf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_write_edf)),
     METH_VARARGS | METH_KEYWORDS,
     "write_edf(meta_path, out_path, channels=None, bdf=False, patient='X X X X',\n"
     " recording='Startdate X X X X', start_date='01.01.85', start_time='00.00.00',\n"
     " start_offset_ms=0.0, damaged=None, progress=None)\n--\n\n"
     "Writes a stored recording as an EDF+ file (BDF+ with `bdf`): one signal per\n"
     "channel (None: every channel with samples), the header's texts as given, every\n"
     "annotation onset `start_offset_ms` after the recording's clock.  `progress(done,\n"
     "total)` before each data file of both readings.  Returns the layout as a dict.\n"
     "Used by qvs.Recording.export_edf."},
    {"grid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_grid)),
     METH_VARARGS | METH_KEYWORDS,
     "grid(meta_path, channels=None, damaged=None)\n--\n\n"
     "Each channel's samples on the slots of its own rate: {t0_ms, channels: {channel:\n"
     "{rate: (num, den), phase_ms, first_ms, last_ms, values (float64 per slot, NaN\n"
     "without a value), runs, absents}}}.  Used by qvs.Recording.to_mne."},
    {"channel_unit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Arrays_channel_unit)),
     METH_VARARGS | METH_KEYWORDS,
     "channel_unit(device_identify, channel)\n--\n\n"
     "(quantity, unit, factor) of a channel's values.  Used by qvs.unit_of."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

PyModuleDef ArraysModule = {
    PyModuleDef_HEAD_INIT,
    "qvs._arrays",  // m_name
    nullptr,        // m_doc
    -1,             // m_size
    moduleMethods,  // m_methods
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace

QVS_MODULE_INIT PyInit__arrays()
{
    if (sample_buffer_type_ready() < 0 || chunks_type_ready() < 0)
        return nullptr;
    PyObject *module = PyModule_Create2(&ArraysModule, 1013);
    if (module == nullptr)
        return nullptr;
    if (module_add_type(module, "SampleBuffer", &SampleBufferType) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
