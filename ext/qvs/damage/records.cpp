// Damaged places as dicts for the package, and data files named in the
// exceptions raised for them (see records.h).
#include "qvs/damage/records.h"

#include "qvs/meta/meta_records.h"

#include <cstring>

namespace {

// What a kind of damage is called.
const char *kind_name(uint32_t kind)
{
    // Several kinds share one name, so the text cannot be mapped back to a kind: a filled header
    // and a filled block are both "filled". The default takes in a whole damaged file and any kind
    // not listed here.
    switch (kind) {
    case RECORDING_DAMAGE_CUT:
        return "cut";
    case RECORDING_DAMAGE_FORMAT:
        return "format";
    case RECORDING_DAMAGE_WIDTH:
        return "width";
    case RECORDING_DAMAGE_TIME_STAMP:
        return "time stamp";
    case RECORDING_DAMAGE_LENGTH:
        return "length";
    case RECORDING_DAMAGE_READ:
        return "unreadable";
    case RECORDING_DAMAGE_FILL_HEADER:
    case RECORDING_DAMAGE_FILL_BLOCK:
        return "filled";
    case RECORDING_DAMAGE_CHANNEL_ORDER:
    case RECORDING_DAMAGE_CHANNEL_UNLISTED:
        return "channel";
    default:
        return "file";
    }
}

}  // namespace

PyObject *data_file_path_text(const RecordingMeta *meta, uint32_t file_index)
{
    // `raw` is a bytes object owned here. The decoding makes a new string, so `raw` is released
    // whether or not that succeeds, and a decoding failure passes on as null with its exception
    // set.
    PyObject *raw = meta_data_file_path(meta, file_index);
    if (raw == nullptr)
        return nullptr;
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw));
    Py_DECREF(raw);
    return text;
}

PyObject *damage_object(const RecordingMeta *meta, uint32_t file_index, const RecordingDamage &damage)
{
    // The stack buffer is enough because Py_BuildValue's "s" copies the text into a new string
    // before this function returns.
    char reason[256];
    recording_damage_text(damage, reason, sizeof reason);
    PyObject *path = data_file_path_text(meta, file_index);
    if (path == nullptr)
        return nullptr;
    // Either branch must end with a reference of its own, since the "N" format below takes `last`
    // over. That is why None is counted up by hand, while the new float already has its reference.
    PyObject *last = damage.has_last_time ? PyFloat_FromDouble(damage.last_time_ms) : Py_None;
    if (!damage.has_last_time)
        Py_INCREF(Py_None);
    // Only a failed float allocation gets here, and `path` is still owned at this point.
    if (last == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    // `unlisted`: a channel byte that only the meta file's list contradicts,
    // which a plain reading takes for the channel it names.
    return Py_BuildValue(
        "{s:N,s:K,s:K,s:s,s:s,s:N,s:O}", "path", path, "offset", static_cast<unsigned long long>(damage.offset),
        "skipped", static_cast<unsigned long long>(damage.skipped), "kind", kind_name(damage.kind), "reason", reason,
        "last_time_ms", last, "unlisted", damage.kind == RECORDING_DAMAGE_CHANNEL_UNLISTED ? Py_True : Py_False);
}

// With five items and `from` 3, the items at 3 and 4 are appended; a `from` at or past the end
// appends nothing. After a failure the entries already appended stay in `report`.
int damage_report(const RecordingDamageList *list, const RecordingMeta *meta, PyObject *report, size_t from)
{
    for (size_t i = from; i < list->items.size; i++) {
        const RecordingDamageList::Item &item = list->items.data[i];
        PyObject *damage = damage_object(meta, item.file_index, item.damage);
        const int failed = damage == nullptr || PyList_Append(report, damage) < 0;
        // PyList_Append takes its own reference, so this one goes in both cases; it is null when
        // the object could not be built.
        Py_XDECREF(damage);
        if (failed)
            return 1;
    }
    return 0;
}

PyObject *Native_damage_text(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"path", "offset", "kind", "reason", "skipped", "last_time_ms", nullptr};
    const char *path, *kind, *reason;
    Py_ssize_t path_length;
    unsigned long long offset, skipped;
    PyObject *last = Py_None;
    // `path` comes as bytes with a length and is borrowed from the arguments, so it needs no
    // release. An omitted last time stays None, which means the same as passing None.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y#KssK|O", const_cast<char **>(keywords), &path, &path_length,
                                     &offset, &kind, &reason, &skipped, &last))
        return nullptr;
    RecordingDamage damage{};
    damage.offset = offset;
    damage.skipped = skipped;
    // Only "file" is told apart. Any other name, "width" for example, is passed on as a cut, and
    // what was wrong there is told by the caller's `reason`.
    damage.kind = std::strcmp(kind, "file") == 0 ? RECORDING_DAMAGE_FILE : RECORDING_DAMAGE_CUT;
    damage.has_last_time = last != Py_None;
    if (damage.has_last_time) {
        damage.last_time_ms = PyFloat_AsDouble(last);
        // -1.0 is also a legitimate time, so only a pending exception shows that the conversion
        // failed.
        if (damage.last_time_ms == -1.0 && PyErr_Occurred())
            return nullptr;
    }
    const auto length = static_cast<size_t>(path_length);
    // The first call, with no buffer, only measures. The length leaves out the terminator: for 40
    // characters, 41 bytes are allocated and the second call with the same arguments fills them.
    const int needed = recording_damage_message(damage, path, length, "", nullptr, 0, reason);
    if (needed < 0)
        return raise_no_memory();
    char *text = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(needed) + 1));
    if (text == nullptr)
        return raise_no_memory();
    recording_damage_message(damage, path, length, "", text, static_cast<size_t>(needed) + 1, reason);
    // The message contains the raw path bytes, so all of it is decoded as a file system name
    // rather than as strict UTF-8.
    PyObject *result = PyUnicode_DecodeFSDefaultAndSize(text, needed);
    PyMem_Free(text);
    return result;
}

void name_data_file(const RecordingMeta *meta, uint32_t file_index, bool has_offset, uint64_t offset)
{
    PyObject *type, *value, *traceback;
    // The pending exception is taken out of the interpreter while attributes are set, because
    // those calls must not run with one pending and may raise their own. PyErr_Restore puts it
    // back and takes over the three references.
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may still be a bare message or null; attributes need a real exception
    // instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    const bool os_error = value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_OSError);
    // Other exceptions, such as a KeyboardInterrupt, go back unchanged, as does the case where
    // none was set.
    if (value != nullptr && (os_error || PyErr_GivenExceptionMatches(value, PyExc_EOFError) ||
                             PyErr_GivenExceptionMatches(value, PyExc_RuntimeError) ||
                             PyErr_GivenExceptionMatches(value, PyExc_ValueError))) {
        PyObject *path = data_file_path_text(meta, file_index);
        // An OSError prints its `filename` in its message; the exceptions
        // here carry their text already, and keep it.
        bool named = path != nullptr && PyObject_SetAttrString(value, "path", path) == 0 &&
                     (os_error || PyObject_SetAttrString(value, "filename", path) == 0);
        if (named && has_offset) {
            PyObject *at = PyLong_FromUnsignedLongLong(offset);
            named = at != nullptr && PyObject_SetAttrString(value, "offset", at) == 0;
            Py_XDECREF(at);
        }
        if (!named)
            PyErr_Clear();  // the exception is still worth raising without them
        Py_XDECREF(path);
    }
    PyErr_Restore(type, value, traceback);
}
