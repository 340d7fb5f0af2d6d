// Damaged data files for the package qvs: the loop over a recording's data
// files that passes over damaged places (for `decode` and `summary` with a
// list to report them in), `scan` (every data file's runs of good blocks and
// its damaged places, for qvs check and qvs repair), and the names an
// exception raised for a data file is given.
#include "arrays.h"

#include "core/pytype.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// What a kind of damage is called.
const char *kind_name(uint32_t kind)
{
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
    default:
        return "file";
    }
}

PyObject *path_text(const RecordingMeta *meta, uint32_t file_index)
{
    PyObject *raw = arrays_data_file_path(meta, file_index);
    if (raw == nullptr)
        return nullptr;
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw));
    Py_DECREF(raw);
    return text;
}

// The size of a listed data file that could not be opened, where it can be
// looked at; 0 otherwise.
uint64_t size_by_path(const RecordingMeta *meta, uint32_t file_index)
{
    char path[RECORDING_FILE_PATH_SIZE];
    struct stat st;
    if (recording_file_path_fits(meta, file_index, path) && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // namespace

PyObject *arrays_damage_object(const RecordingMeta *meta, uint32_t file_index, const RecordingDamage &damage)
{
    char reason[256];
    recording_damage_text(damage, reason, sizeof reason);
    PyObject *path = path_text(meta, file_index);
    if (path == nullptr)
        return nullptr;
    PyObject *last = damage.has_last_time ? PyFloat_FromDouble(damage.last_time_ms) : Py_None;
    if (!damage.has_last_time)
        Py_INCREF(Py_None);
    if (last == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    return Py_BuildValue("{s:N,s:K,s:K,s:s,s:s,s:N}", "path", path, "offset",
                         static_cast<unsigned long long>(damage.offset), "skipped",
                         static_cast<unsigned long long>(damage.skipped), "kind", kind_name(damage.kind), "reason",
                         reason, "last_time_ms", last);
}

int arrays_damage_report(const RecordingDamageList *list, const RecordingMeta *meta, PyObject *report)
{
    for (size_t i = 0; i < list->items.size; i++) {
        const RecordingDamageList::Item &item = list->items.data[i];
        PyObject *damage = arrays_damage_object(meta, item.file_index, item.damage);
        const int failed = damage == nullptr || PyList_Append(report, damage) < 0;
        Py_XDECREF(damage);
        if (failed)
            return 1;
    }
    return 0;
}

int arrays_salvage_recording(RecordingMeta *meta, RecordingDataInitFunction init_func,
                             RecordingDataAppendFunction append_func, void *append_data, LockRelease **released,
                             RecordingDamageList *list, RecordingDataAppendRunFunction append_run,
                             int (*before_file)(void *, uint32_t))
{
    RecordingScanTime time{false, 0.0};
    // A file that cannot be opened, or whose header is not a data file's, is
    // a damaged place as a whole.
    const auto whole_file = [&](uint32_t i, uint64_t size) {
        list->file_index = i;
        return list->items.push(RecordingDamageList::Item{i, recording_damage_of_error(size, time)}) ? 0 : 1;
    };
    return recording_for_each_data_file(
        meta,
        [&](uint32_t i, RecordingFile *entry) {
            list->file_index = i;
            if (before_file != nullptr && before_file(append_data, i))
                return 1;
            bool header_failed = false;
            const int failed = recording_salvage_data_file(entry->recording_file, entry->fd, init_func, append_func,
                                                           append_run, append_data, released, &time,
                                                           recording_damage_list_add, list, &header_failed);
            if (failed && header_failed)
                return whole_file(i, size_by_path(meta, i));
            return failed;
        },
        nullptr, [&](uint32_t i) { return whole_file(i, size_by_path(meta, i)); });
}

int arrays_read_recording(RecordingMeta *meta, const ArraysReader &reader, RecordingDamageList *damaged)
{
    if (damaged != nullptr) {
        if (arrays_salvage_recording(meta, reader.init, reader.append, reader.data, reader.released, damaged,
                                     reader.run, reader.before_file)) {
            if (meta->recording_file_size > 0)
                arrays_name_data_file(meta, damaged->file_index, false, 0);
            return 1;
        }
        if (damaged->items.failed) {
            PyErr_NoMemory();
            return 1;
        }
        return 0;
    }
    uint32_t failed_file = 0;
    uint64_t failed_at = UINT64_MAX;
    if (recording_for_each_data_file(
            meta,
            [&](uint32_t i, RecordingFile *entry) {
                if (reader.before_file != nullptr && reader.before_file(reader.data, i))
                    return 1;
                return recording_decode_data_file(entry->recording_file, entry->fd, reader.init, reader.append,
                                                  reader.run, reader.data, reader.released, nullptr, nullptr,
                                                  &failed_at);
            },
            &failed_file)) {
        arrays_name_data_file(meta, failed_file, failed_at != UINT64_MAX, failed_at);
        return 1;
    }
    return 0;
}

void arrays_name_data_file(const RecordingMeta *meta, uint32_t file_index, bool has_offset, uint64_t offset)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const bool os_error = value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_OSError);
    if (value != nullptr && (os_error || PyErr_GivenExceptionMatches(value, PyExc_EOFError) ||
                             PyErr_GivenExceptionMatches(value, PyExc_RuntimeError) ||
                             PyErr_GivenExceptionMatches(value, PyExc_ValueError))) {
        PyObject *path = path_text(meta, file_index);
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

namespace {

// One data file's runs of good blocks, while the scan runs.
struct FileScan {
    RawVector<uint64_t> runs;  // start, end, start, end, ...
    RecordingDamageList damages;
};

int collect_run(void *data, uint64_t start, uint64_t end)
{
    auto *scan = static_cast<FileScan *>(data);
    return scan->runs.push(start) && scan->runs.push(end) ? 0 : 1;
}

int collect_scanned_damage(void *data, const RecordingDamage &damage)
{
    return recording_damage_list_add(&static_cast<FileScan *>(data)->damages, damage);
}

PyObject *runs_object(const FileScan &scan)
{
    PyObject *runs = PyList_New(static_cast<Py_ssize_t>(scan.runs.size / 2));
    for (size_t i = 0; runs != nullptr && i + 1 < scan.runs.size; i += 2) {
        PyObject *run = Py_BuildValue("(KK)", static_cast<unsigned long long>(scan.runs.data[i]),
                                      static_cast<unsigned long long>(scan.runs.data[i + 1]));
        if (run == nullptr) {
            Py_CLEAR(runs);
            break;
        }
        PyList_SET_ITEM(runs, static_cast<Py_ssize_t>(i / 2), run);
    }
    return runs;
}

// {path, size, readable, runs, damages} of one data file.
PyObject *file_object(const RecordingMeta *meta, uint32_t file_index, uint64_t size, bool readable,
                      const FileScan &scan)
{
    PyObject *damages = PyList_New(0);
    if (damages == nullptr || arrays_damage_report(&scan.damages, meta, damages)) {
        Py_XDECREF(damages);
        return nullptr;
    }
    PyObject *runs = runs_object(scan);
    PyObject *path = runs != nullptr ? path_text(meta, file_index) : nullptr;
    if (path == nullptr) {
        Py_XDECREF(runs);
        Py_DECREF(damages);
        return nullptr;
    }
    return Py_BuildValue("{s:N,s:K,s:O,s:N,s:N}", "path", path, "size", static_cast<unsigned long long>(size),
                         "readable", readable ? Py_True : Py_False, "runs", runs, "damages", damages);
}

}  // namespace

PyObject *Arrays_scan(PyObject *, PyObject *meta_path)
{
    const char *path = path_argument(meta_path);
    if (path == nullptr)
        return nullptr;
    MetaOwner meta(open_recording_meta_file(path));
    if (meta.meta == nullptr || recording_check_data_format(meta.meta))
        return nullptr;
    PyObject *files = PyList_New(0);
    if (files == nullptr)
        return nullptr;
    RecordingScanTime time{false, 0.0};
    const auto add = [&](uint32_t i, uint64_t size, bool readable, const FileScan &scan) {
        PyObject *file = file_object(meta.meta, i, size, readable, scan);
        const int failed = file == nullptr || PyList_Append(files, file) < 0;
        Py_XDECREF(file);
        return failed;
    };
    const auto whole_file = [&](uint32_t i) {
        FileScan scan;
        scan.damages.file_index = i;
        const uint64_t size = size_by_path(meta.meta, i);
        if (!scan.damages.items.push(RecordingDamageList::Item{i, recording_damage_of_error(size, time)}))
            return 1;
        return add(i, size, false, scan);
    };
    const int failed = recording_for_each_data_file(
        meta.meta,
        [&](uint32_t i, RecordingFile *entry) {
            if (recording_file_skip_header(entry->recording_file))
                return whole_file(i);
            struct stat st;
            const uint64_t size = fstat(entry->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            FileScan scan;
            scan.damages.file_index = i;
            int result;
            {
                LockRelease released;
                result = recording_scan_blocks(
                    entry->recording_file, entry->fd, RECORDING_FILE_HEADER_SIZE, size, &time,
                    RecordingScanCallbacks{collect_run, collect_scanned_damage, &scan}, &released);
            }
            if (result < 0 || scan.runs.failed || scan.damages.items.failed) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc fail");
                return 1;
            }
            if (result != 0)
                return 1;  // a signal handler's exception
            return add(i, size, true, scan);
        },
        nullptr, whole_file);
    if (failed) {
        Py_DECREF(files);
        return nullptr;
    }
    return files;
}

PyObject *Arrays_data_file_header(PyObject *, PyObject *)
{
    // The magic, the fields this system does not read (zero), the data format.
    char header[RECORDING_FILE_HEADER_SIZE] = {};
    std::memcpy(header, RECORDING_FILE_MAGIC, 4);
    std::memcpy(header + RECORDING_FILE_HEADER_SIZE - 4, RECORDING_DATA_FORMAT, 4);
    return PyBytes_FromStringAndSize(header, sizeof header);
}
