// Entry point of the `export` module: the two module functions turn their
// arguments into paths and a channel set and hand them to the driver.
#include "export.h"

#include "core/pytype.h"

#include <cstring>

namespace {

// Both path arguments, or 1 with the conversion's exception.
int path_arguments(PyObject *meta, PyObject *path, const char **meta_filepath, const char **export_path)
{
    *meta_filepath = path_argument(meta);
    if (*meta_filepath == nullptr)
        return 1;
    *export_path = path_argument(path);
    return *export_path == nullptr;
}

// A reference owned for the length of a call.
struct OwnedRef {
    PyObject *object = nullptr;
    OwnedRef() = default;
    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;
    ~OwnedRef() { Py_XDECREF(object); }
};

// Takes the keyword-only `progress`, `damaged` and `counts` out of the
// keywords before they are parsed, so that without them the parse, and every
// message of the parser, stays as it is.  `keywords` receives the keywords to
// parse (the caller's or a copy without those three), `progress` the
// callable or null (None is no progress), `skip_damaged` whether `damaged`
// is "skip" (the default, "raise", fails the export at a damaged place),
// `counts` the dict to fill or null (None).  0, or 1 with an exception.
int take_keyword_only(PyObject *kwds, OwnedRef *keywords, OwnedRef *progress, bool *skip_damaged, OwnedRef *counts)
{
    *skip_damaged = false;
    if (kwds == nullptr)
        return 0;
    PyObject *found = PyDict_GetItemString(kwds, "progress");   // borrowed
    PyObject *damaged = PyDict_GetItemString(kwds, "damaged");  // borrowed
    PyObject *counted = PyDict_GetItemString(kwds, "counts");   // borrowed
    if (found == nullptr && damaged == nullptr && counted == nullptr) {
        Py_INCREF(kwds);
        keywords->object = kwds;
        return 0;
    }
    if (counted != nullptr && counted != Py_None && !PyDict_Check(counted)) {
        PyErr_SetString(PyExc_TypeError, "counts must be a dict or None");
        return 1;
    }
    if (found != nullptr && found != Py_None && !PyCallable_Check(found)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return 1;
    }
    if (damaged != nullptr) {
        const char *mode = PyUnicode_Check(damaged) ? PyUnicode_AsUTF8(damaged) : nullptr;
        if (mode == nullptr || (std::strcmp(mode, "raise") != 0 && std::strcmp(mode, "skip") != 0)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "damaged must be 'raise' or 'skip'");
            return 1;
        }
        *skip_damaged = std::strcmp(mode, "skip") == 0;
    }
    keywords->object = PyDict_Copy(kwds);
    if (keywords->object == nullptr || (found != nullptr && PyDict_DelItemString(keywords->object, "progress") < 0) ||
        (damaged != nullptr && PyDict_DelItemString(keywords->object, "damaged") < 0) ||
        (counted != nullptr && PyDict_DelItemString(keywords->object, "counts") < 0))
        return 1;
    if (found != nullptr && found != Py_None) {
        Py_INCREF(found);
        progress->object = found;
    }
    if (counted != nullptr && counted != Py_None) {
        Py_INCREF(counted);
        counts->object = counted;
    }
    return 0;
}

struct ChannelSet {
    IntSet set;
    ChannelSet() { int_set_init(&set); }
    ~ChannelSet() { int_set_clear(&set); }
};

// A type of the module's, borrowed from its namespace (which keeps it), or
// null when it is not there.
PyObject *type_of(PyObject *module, const char *name)
{
    PyObject *type = PyDict_GetItemString(PyModule_GetDict(module), name);
    return type != nullptr && PyExceptionClass_Check(type) ? type : nullptr;
}

ExportRequest request_of(PyObject *module, PyObject *progress, bool skip_damaged, PyObject *counts)
{
    ExportRequest request;
    request.progress = progress;
    request.file_error = type_of(module, "ExportFileError");
    request.skip_damaged = skip_damaged;
    request.damage_warning = type_of(module, "DamagedDataWarning");
    request.counts = counts;
    return request;
}

}  // namespace

static PyObject *Export_export_csv(PyObject *module, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta",           "export_path",   "channel",
                                     "duration",       "resample_rate", "resample_method",
                                     "include_header", "shift_channel", nullptr};
    PyObject *meta, *path, *channel = nullptr;
    unsigned int duration = 60, resample_rate = 0, resample_method = 0;
    int include_header = 0, shift_channel = 0;
    OwnedRef parsed, progress, counts;
    bool skip_damaged;
    if (take_keyword_only(kwds, &parsed, &progress, &skip_damaged, &counts))
        return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, parsed.object, "OO|OIIIpp", const_cast<char **>(keywords), &meta, &path,
                                     &channel, &duration, &resample_rate, &resample_method, &include_header,
                                     &shift_channel))
        return nullptr;
    const char *meta_filepath, *export_path;
    if (path_arguments(meta, path, &meta_filepath, &export_path))
        return nullptr;
    ChannelSet channels;
    if (channel != nullptr && channel != Py_None && !int_set_add_list(&channels.set, channel))
        return nullptr;
    return export_csv(meta_filepath, export_path, resample_rate, resample_method, duration, &channels.set,
                      include_header, shift_channel, request_of(module, progress.object, skip_damaged, counts.object));
}

static PyObject *Export_export_txt(PyObject *module, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta",          "export_path", "resample_rate", "resample_method",
                                     "shift_channel", nullptr};
    PyObject *meta, *path;
    unsigned int resample_rate = 0, resample_method = 0;
    int shift_channel = 0;
    OwnedRef parsed, progress, counts;
    bool skip_damaged;
    if (take_keyword_only(kwds, &parsed, &progress, &skip_damaged, &counts))
        return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, parsed.object, "OO|IIp", const_cast<char **>(keywords), &meta, &path,
                                     &resample_rate, &resample_method, &shift_channel))
        return nullptr;
    const char *meta_filepath, *export_path;
    if (path_arguments(meta, path, &meta_filepath, &export_path))
        return nullptr;
    return export_txt(meta_filepath, export_path, resample_rate, resample_method, shift_channel,
                      request_of(module, progress.object, skip_damaged, counts.object));
}

// Both functions have an empty documentation string after a text signature
// "name(parameters)\n--\n\n" with the keywords of their parsers, which the
// interpreter gives to inspect.signature and leaves out of __doc__ ("$module,
// /" is the module the function is bound to).
static PyMethodDef moduleMethods[] = {
    {"export_txt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Export_export_txt)),
     METH_VARARGS | METH_KEYWORDS,
     "export_txt($module, /, meta, export_path, resample_rate=0, resample_method=0, shift_channel=False, *,"
     " progress=None, damaged='raise', counts=None)\n--\n\n"},
    {"export_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Export_export_csv)),
     METH_VARARGS | METH_KEYWORDS,
     "export_csv($module, /, meta, export_path, channel=None, duration=60, resample_rate=0, resample_method=0,"
     " include_header=False, shift_channel=False, *, progress=None, damaged='raise', counts=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef ExportModule = {
    PyModuleDef_HEAD_INIT,
    "export",       // m_name
    nullptr,        // m_doc
    -1,             // m_size
    moduleMethods,  // m_methods
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

// An export file that cannot be created raises ExportFileError: an OSError
// with the errno, its text and the path, and a RuntimeError too, which is
// what such a failure raised before it named its cause.
static const char file_error_doc[] = "The export file cannot be created: an OSError (errno, strerror, filename) "
                                     "that is also a RuntimeError.";

// An export told to pass over damaged places of the data files (damaged=
// "skip") reports each with a DamagedDataWarning.
static const char damage_warning_doc[] = "A damaged place of a data file that an export or a reading passed over: "
                                         "the file, where, what is wrong and the bytes passed over.";

QVS_MODULE_INIT PyInit_export()
{
    PyObject *module = PyModule_Create2(&ExportModule, 1013);
    if (module == nullptr)
        return nullptr;
    PyObject *bases = PyTuple_Pack(2, PyExc_OSError, PyExc_RuntimeError);
    PyObject *file_error = bases != nullptr
                               ? PyErr_NewExceptionWithDoc("export.ExportFileError", file_error_doc, bases, nullptr)
                               : nullptr;
    Py_XDECREF(bases);
    if (file_error == nullptr || PyModule_AddObject(module, "ExportFileError", file_error) < 0) {
        Py_XDECREF(file_error);
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *warning =
        PyErr_NewExceptionWithDoc("export.DamagedDataWarning", damage_warning_doc, PyExc_UserWarning, nullptr);
    if (warning == nullptr || PyModule_AddObject(module, "DamagedDataWarning", warning) < 0) {
        Py_XDECREF(warning);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
