// `scan` and `data_file_header` (see scan.h).
#include "qvs/damage/scan.h"

#include "core/pytype.h"
#include "qvs/damage/records.h"
#include "qvs/meta/snapshot.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// One data file's runs of good blocks, while the scan runs.
struct FileScan {
    // Kept flat, so the size is even unless a push failed, and run n sits at 2n and 2n + 1.
    RawVector<uint64_t> runs;  // start, end, start, end, ...
    RecordingDamageList damages;
};

// A failed push stops the scan by returning 1. Native_scan then finds `runs.failed` set and makes
// sure an exception is raised.
int collect_run(void *data, const RecordingRun &run)
{
    auto *scan = static_cast<FileScan *>(data);
    return scan->runs.push(run.start) && scan->runs.push(run.end) ? 0 : 1;
}

int collect_scanned_damage(void *data, const RecordingDamage &damage)
{
    return recording_damage_list_add(&static_cast<FileScan *>(data)->damages, damage);
}

PyObject *runs_object(const FileScan &scan)
{
    // The numbers 100, 400, 600, 900 become [(100, 400), (600, 900)]: size 4 gives a list of two,
    // and i / 2 is the slot.
    PyObject *runs = PyList_New(static_cast<Py_ssize_t>(scan.runs.size / 2));
    for (size_t i = 0; runs != nullptr && i + 1 < scan.runs.size; i += 2) {
        PyObject *run = Py_BuildValue("(KK)", static_cast<unsigned long long>(scan.runs.data[i]),
                                      static_cast<unsigned long long>(scan.runs.data[i + 1]));
        if (run == nullptr) {
            // Releasing a partly filled list is fine, as its unfilled slots are null; `runs`
            // becomes null too and reports the failure.
            Py_CLEAR(runs);
            break;
        }
        // The list takes over the reference to `run`, so it is not released here.
        PyList_SET_ITEM(runs, static_cast<Py_ssize_t>(i / 2), run);
    }
    return runs;
}

// {path, size, readable, runs, damages} of one data file.
PyObject *file_object(const RecordingMeta *meta, uint32_t file_index, uint64_t size, bool readable,
                      const FileScan &scan)
{
    PyObject *damages = PyList_New(0);
    if (damages == nullptr || damage_report(&scan.damages, meta, damages)) {
        Py_XDECREF(damages);
        return nullptr;
    }
    PyObject *runs = runs_object(scan);
    // `path` is also null when `runs` failed, so one check covers both failures; hence the XDECREF
    // for `runs`.
    PyObject *path = runs != nullptr ? data_file_path_text(meta, file_index) : nullptr;
    if (path == nullptr) {
        Py_XDECREF(runs);
        Py_DECREF(damages);
        return nullptr;
    }
    // "N" hands over `path`, `runs` and `damages`, while "O" takes a new reference to the shared
    // True or False.
    return Py_BuildValue("{s:N,s:K,s:O,s:N,s:N}", "path", path, "size", static_cast<unsigned long long>(size),
                         "readable", readable ? Py_True : Py_False, "runs", runs, "damages", damages);
}

}  // namespace

PyObject *Native_scan(PyObject *, PyObject *meta_path)
{
    MetaSource source;
    if (meta_source(meta_path, &source))
        return nullptr;
    MetaOwner meta(meta_source_open(source));
    if (meta.meta == nullptr || recording_check_data_format(meta.meta))
        return nullptr;
    PyObject *files = PyList_New(0);
    if (files == nullptr)
        return nullptr;
    // One context serves all files, for the block scan as well as for files damaged as a whole.
    RecordingScanContext context = recording_scan_context(meta.meta->channel_mask);
    const auto add = [&](uint32_t i, uint64_t size, bool readable, const FileScan &scan) {
        PyObject *file = file_object(meta.meta, i, size, readable, scan);
        const int failed = file == nullptr || PyList_Append(files, file) < 0;
        Py_XDECREF(file);
        return failed;
    };
    const auto whole_file = [&](uint32_t i) {
        FileScan scan;
        if (recording_damage_whole_file(&scan.damages, meta.meta, i, context))
            return 1;
        // The single entry just added states how many bytes were passed over, and that count
        // serves as the file's size. Its runs stay empty.
        return add(i, scan.damages.items.data[0].damage.skipped, false, scan);
    };
    const int failed = recording_for_each_data_file(
        meta.meta,
        [&](uint32_t i, RecordingFile *entry) {
            // Blocks are scanned only after a good header; otherwise the file is reported as
            // unreadable, with no runs.
            if (recording_file_skip_header(entry->recording_file))
                return whole_file(i);
            struct stat st;
            // If fstat fails, the size is taken as 0, both for the scan and in the result.
            const uint64_t size = fstat(entry->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            FileScan scan;
            scan.damages.file_index = i;
            int result;
            {
                // The braces limit the lock's release to the scan: `released` must be destroyed,
                // and the lock held again, before the interpreter calls that follow.
                LockRelease released;
                result = recording_scan_blocks(
                    entry->recording_file, entry->fd, RECORDING_FILE_HEADER_SIZE, size, &context,
                    RecordingScanCallbacks{collect_run, collect_scanned_damage, &scan}, &released);
            }
            // Checked before the plain nonzero result, because a callback's failed push also
            // returns 1 without necessarily setting an exception. Returning 1 with none set would
            // make Native_scan return null without an error.
            if (result < 0 || scan.runs.failed || scan.damages.items.failed) {
                if (!PyErr_Occurred())
                    raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
                return 1;
            }
            if (result != 0)
                return 1;  // a signal handler's exception
            return add(i, size, true, scan);
        },
        nullptr, whole_file);
    // No partial result is returned: the entries of files already scanned go with the list.
    if (failed) {
        Py_DECREF(files);
        return nullptr;
    }
    return files;
}

PyObject *Native_data_file_header(PyObject *, PyObject *)
{
    // The magic, the fields this system does not read (zero), the data format.
    char header[RECORDING_FILE_HEADER_SIZE] = {};
    std::memcpy(header, RECORDING_FILE_MAGIC, 4);
    // Counted back from the end, so the format always fills the header's last four bytes.
    std::memcpy(header + RECORDING_FILE_HEADER_SIZE - 4, RECORDING_DATA_FORMAT, 4);
    // The explicit size keeps the zero bytes, which would end a C string.
    return PyBytes_FromStringAndSize(header, sizeof header);
}
