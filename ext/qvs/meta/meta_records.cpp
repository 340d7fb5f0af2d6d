// `read_meta`: a stored recording's meta file as the format core reads it for
// the exporters, handed to qvs.open as plain objects: its fields, the typed
// values of its parameters, its channels and the paths of its data files,
// and the snapshot of its bytes that the other readings take.
// The values are read with the interpreter lock released (the meta file may
// lie on a slow card) and turned into objects afterwards.  And
// `channel_unit`: a channel's quantity and unit, as the CSV exporter names
// them.
#include "qvs/meta/meta_records.h"

#include "qvs/meta/snapshot.h"

#include "core/pytype.h"
#include "core/recording_fields.h"

#include <cstring>

namespace {

// A new reference, released with its owner.
struct SnapshotOwner {
    PyObject *object = nullptr;
    SnapshotOwner() = default;
    SnapshotOwner(const SnapshotOwner &) = delete;
    SnapshotOwner &operator=(const SnapshotOwner &) = delete;
    ~SnapshotOwner() { Py_XDECREF(object); }
};

// One parameter's name and values, read from the meta file.
struct ParameterRead {
    char name[256];
    uint32_t name_length;
    uint32_t count;                   // elements in `values`
    RecordingParameterValue *values;  // PyMem_Raw*, null when there are none
};

// Every parameter of a meta record, read; freed on every path.
struct ParametersRead {
    ParameterRead *items = nullptr;  // PyMem_Raw*
    uint32_t count = 0;
    ParametersRead() = default;
    ParametersRead(const ParametersRead &) = delete;
    ParametersRead &operator=(const ParametersRead &) = delete;
    ~ParametersRead()
    {
        for (uint32_t i = 0; i < count; i++)
            PyMem_RawFree(items[i].values);
        PyMem_RawFree(items);
    }
};

// Reads every parameter's name and values.  Runs inside `released`.
int read_parameters(RecordingMeta *meta, ParametersRead *out, LockRelease *released)
{
    for (uint32_t i = 0; i < meta->parameter_count; i++) {
        const RecordingParameter &p = meta->parameter[i];
        ParameterRead &r = out->items[i];
        if (recording_parameter_name(meta, i, r.name, &r.name_length, released))
            return 1;
        if (p.parameter_type == 0 || p.data_length == 0)
            continue;
        r.values = static_cast<RecordingParameterValue *>(
            PyMem_RawMalloc(size_t{p.data_length} * sizeof(RecordingParameterValue)));
        if (r.values == nullptr) {
            raise_in(released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc RecordingParameter fail");
            return 1;
        }
        if (recording_parameter_seek_values(meta, i, released))
            return 1;
        for (; r.count < p.data_length; r.count++) {
            if (recording_parameter_read_value(meta->meta_file, p.parameter_type, &r.values[r.count], released))
                return 1;
        }
    }
    return 0;
}

PyObject *value_object(char type, const RecordingParameterValue &v)
{
    switch (type) {
    case 'p':
        return PyBytes_FromStringAndSize(v.text, v.length);
    case '?':
        return PyBool_FromLong(v.integer != 0);
    case 'f':
    case 'd':
        return PyFloat_FromDouble(v.real);
    default:
        return PyLong_FromLongLong(v.integer);
    }
}

// (name, collection, type, values): name bytes, the collection and type
// codes as one-character texts ("" for type 0), the values as a list.
PyObject *parameter_object(const RecordingParameter &p, const ParameterRead &r)
{
    PyObject *values = PyList_New(r.count);
    if (values == nullptr)
        return nullptr;
    for (uint32_t j = 0; j < r.count; j++) {
        PyObject *v = value_object(p.parameter_type, r.values[j]);
        if (v == nullptr) {
            Py_DECREF(values);
            return nullptr;
        }
        PyList_SET_ITEM(values, j, v);
    }
    const char collection = p.collection_type, type = p.parameter_type;
    return Py_BuildValue("(y#s#s#N)", r.name, static_cast<Py_ssize_t>(r.name_length), &collection, Py_ssize_t{1}, &type,
                         static_cast<Py_ssize_t>(type != 0 ? 1 : 0), values);
}

PyObject *parameters_object(const RecordingMeta *meta, const ParametersRead &read)
{
    PyObject *list = PyList_New(meta->parameter_count);
    if (list == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < meta->parameter_count; i++) {
        PyObject *p = parameter_object(meta->parameter[i], read.items[i]);
        if (p == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, p);
    }
    return list;
}

// The paths of the listed data files, as the data-file opener builds them.
PyObject *data_files_object(const RecordingMeta *meta)
{
    PyObject *list = PyList_New(meta->recording_file_size);
    if (list == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < meta->recording_file_size; i++) {
        PyObject *path = meta_data_file_path(meta, i);
        if (path == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, path);
    }
    return list;
}

}  // namespace

PyObject *meta_data_file_path(const RecordingMeta *meta, uint32_t file_index)
{
    size_t dir_length;
    const char *dir = recording_file_dir(meta, &dir_length);
    const char *name = recording_file_name(meta, file_index);
    PyObject *path = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(dir_length + std::strlen(name)));
    if (path == nullptr)
        return nullptr;
    char *p = PyBytes_AS_STRING(path);
    std::memcpy(p, dir, dir_length);
    std::memcpy(p + dir_length, name, std::strlen(name));
    return path;
}

PyObject *Native_read_meta(PyObject *, PyObject *meta_path)
{
    MetaSource source;
    if (meta_source(meta_path, &source))
        return nullptr;
    // The meta file read whole into a new snapshot, or a snapshot's bytes
    // parsed again.
    SnapshotOwner snapshot;
    MetaOwner owner(source.snapshot != nullptr ? meta_source_open(source)
                                               : meta_snapshot_read(source.path, &snapshot.object));
    RecordingMeta *meta = owner.meta;
    if (meta == nullptr)
        return nullptr;
    if (source.snapshot != nullptr) {
        Py_INCREF(source.snapshot);
        snapshot.object = source.snapshot;
    }
    ParametersRead read;
    if (meta->parameter_count > 0) {
        read.items = static_cast<ParameterRead *>(PyMem_RawCalloc(meta->parameter_count, sizeof(ParameterRead)));
        if (read.items == nullptr) {
            raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc RecordingParameter fail");
            return nullptr;
        }
        read.count = meta->parameter_count;
        int failed;
        {
            LockRelease released;
            failed = read_parameters(meta, &read, &released);
        }
        if (failed)
            return nullptr;
    }
    char address[RECORDING_ADDRESS_TEXT_SIZE];
    recording_device_address_text(meta, address);
    PyObject *parameters = parameters_object(meta, read);
    PyObject *channels = parameters != nullptr ? int_set_list(meta->channel_mask) : nullptr;
    PyObject *files = channels != nullptr ? data_files_object(meta) : nullptr;
    if (files == nullptr) {
        Py_XDECREF(parameters);
        Py_XDECREF(channels);
        return nullptr;
    }
    return Py_BuildValue(
        "{s:k,s:y#,s:y#,s:y,s:s,s:y#,s:O,s:N,s:N,s:N,s:O}", "version", static_cast<unsigned long>(meta->version_number),
        "uuid", reinterpret_cast<const char *>(meta->file_uuid), Py_ssize_t{16}, "data_format",
        reinterpret_cast<const char *>(meta->data_format), Py_ssize_t{4}, "device_name", meta->device_name,
        "device_address", address, "device_serial", reinterpret_cast<const char *>(meta->device_serial), Py_ssize_t{6},
        "device_identify", recording_device_identify(meta) ? Py_True : Py_False, "parameters", parameters, "channels",
        channels, "data_files", files, "snapshot", snapshot.object);
}

PyObject *Native_channel_unit(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"device_identify", "channel", nullptr};
    int identify;
    unsigned int channel;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "pI", const_cast<char **>(keywords), &identify, &channel))
        return nullptr;
    const RecordingQuantity *q = recording_channel_quantity(identify != 0, channel);
    return Py_BuildValue("(ssd)", q->name, q->unit, 1.0 / q->divisor);
}

PyObject *Native_quantities(PyObject *, PyObject *)
{
    PyObject *list = PyList_New(0);
    for (const RecordingQuantity &q : RECORDING_TRIPLE_QUANTITIES) {
        Py_ssize_t count = 0;
        while (count < 4 && q.edf_dimensions[count] != nullptr)
            count++;
        PyObject *dimensions = list != nullptr ? PyTuple_New(count) : nullptr;
        for (Py_ssize_t i = 0; dimensions != nullptr && i < count; i++) {
            PyObject *text = PyUnicode_FromString(q.edf_dimensions[i]);
            if (text == nullptr)
                Py_CLEAR(dimensions);
            else
                PyTuple_SET_ITEM(dimensions, i, text);
        }
        PyObject *entry =
            dimensions != nullptr
                ? Py_BuildValue("{s:s,s:s,s:d,s:s,s:d,s:N,s:z,s:s}", "name", q.name, "unit", q.unit, "factor",
                                1.0 / q.divisor, "si_unit", q.si_unit, "si_scale", q.si_scale, "edf_dimensions",
                                dimensions, "edf_stored_dimension", q.edf_stored_dimension, "mne_type", q.mne_type)
                : nullptr;
        if (entry == nullptr || PyList_Append(list, entry) < 0) {
            Py_XDECREF(entry);
            Py_XDECREF(list);
            return nullptr;
        }
        Py_DECREF(entry);
    }
    return list;
}
