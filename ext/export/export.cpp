// The export driver, which runs an exporter over a stored recording, and the
// header and data-file steps both exporters share.
#include "export.h"

#include "core/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// ---------------------------------------------------------------------------
// Shared exporter steps.

namespace {

// Reads one value of a printable parameter type and writes its text.
// `shift` is added to the integer types (the "CHANNEL" parameter).
int write_parameter_value(FILE *meta_file, ExportFile *out, char type, int shift, LockRelease *released)
{
    const uint32_t width = recording_parameter_width(type);
    if (type != 'p' && (width == 0 || width > 4)) {
        const ErrorCode code(static_cast<uint8_t>(type));
        raise_in(released, error_kind::UNPRINTABLE_PARAMETER.with(code.text), PyExc_RuntimeError,
                 "parameter type %s not printable", code.text);
        return 1;
    }
    RecordingParameterValue value;
    if (recording_parameter_read_value(meta_file, type, &value, released))
        return 1;
    char text[numfmt::FIXED_MAX_CHARS];
    char *end = text;
    switch (type) {
    case 'p':
        export_file_puts(out, value.text);  // up to the first zero byte
        return 0;
    case '?':
        export_file_puts(out, value.integer != 0 ? "True" : "False");
        return 0;
    case 'f':
        end = numfmt::format_fixed<6>(text, value.real);
        break;
    default:
        end = numfmt::format_i64(text, value.integer + shift);
        break;
    }
    export_file_write(out, text, static_cast<size_t>(end - text));
    return 0;
}

}  // namespace

int export_write_parameters(RecordingMeta *meta, ExportFile *out, bool shift_channel, const char *prefix,
                            const char *suffix, const char *separator, LockRelease *released)
{
    for (uint32_t i = 0; i < meta->parameter_count; i++) {
        const RecordingParameter *p = &meta->parameter[i];
        char name[256];
        uint32_t length;
        if (recording_parameter_name(meta, i, name, &length, released))
            return 1;
        if (length == 0) {
            raise_in(released, error_kind::EMPTY_PARAMETER_NAME, PyExc_RuntimeError, "empty parameter name");
            return 1;
        }
        export_file_puts(out, prefix);
        export_file_puts(out, name);
        export_file_puts(out, suffix);
        if (p->parameter_type != 0 && p->data_length != 0) {
            if (recording_parameter_seek_values(meta, i, released))
                return 1;
            const int shift = shift_channel && length == 7 && std::memcmp(name, "CHANNEL", 7) == 0 ? 1 : 0;
            for (uint32_t j = 0; j < p->data_length; j++) {
                if (j > 0)
                    export_file_puts(out, separator);
                if (write_parameter_value(meta->meta_file, out, p->parameter_type, shift, released))
                    return 1;
            }
        }
        export_file_puts(out, "\n");
    }
    return 0;
}

int export_check_callback(const char *function, const void *recording_meta, const void *export_file,
                          const void *options)
{
    const char *missing = recording_meta == nullptr ? "recording_meta"
                          : export_file == nullptr  ? "export_file"
                          : options == nullptr      ? "options"
                                                    : nullptr;
    if (missing == nullptr)
        return 0;
    raise_with_lock(error_kind::INTERNAL, PyExc_RuntimeError, "%s(%s=NULL)", function, missing);
    return 1;
}

int export_decode_data_file(const char *function, FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                            RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                            void *options, SampleRules *rules, ExportProgress *progress, ExportDamage *damage,
                            uint32_t file_index)
{
    if (recording_file == nullptr) {
        raise_in(nullptr, error_kind::INTERNAL, PyExc_RuntimeError, "%s(recording_file=NULL)", function);
        return 1;
    }
    if (progress != nullptr)
        progress->current = recording_file;
    const LockRelease::Tick tick = progress != nullptr ? export_progress_tick : nullptr;
    int failed;
    if (damage != nullptr) {
        damage->found.file_index = file_index;
        bool header_failed = false;
        failed = recording_salvage_data_file(recording_file, fd, init_func, append_func, append_run, options,
                                             &rules->released, &damage->context, recording_damage_list_add,
                                             &damage->found, &header_failed, tick, progress);
        if (failed && header_failed)  // no data file at all: passed over as a whole
            failed = recording_damage_whole_file(&damage->found, damage->meta, file_index, damage->context);
    } else {
        failed = recording_decode_data_file(recording_file, fd, init_func, append_func, append_run, options,
                                            &rules->released, tick, progress);
    }
    if (progress != nullptr) {
        // Read to its end (or past its damage to the end): the whole file is
        // done.
        struct stat st;
        const long at = failed != 0                      ? -1
                        : fd >= 0 && fstat(fd, &st) == 0 ? static_cast<long>(st.st_size)
                                                         : std::ftell(recording_file);
        progress->done += at > 0 ? static_cast<uint64_t>(at) : 0;
        progress->current = nullptr;
    }
    return failed;
}

// ---------------------------------------------------------------------------
// Progress.

namespace {

constexpr int64_t PROGRESS_INTERVAL_NS = 100 * 1000 * 1000;

}  // namespace

int export_progress_report(ExportProgress *progress, uint64_t done)
{
    if (done > progress->total)
        done = progress->total;
    if (done < progress->reported)
        done = progress->reported;
    progress->reported = done;
    PyObject *result = PyObject_CallFunction(progress->callable, "KK", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(progress->total));
    // The interval runs from the callable's return: a slow one is called
    // less often, not after every look for signals.
    progress->next_report_ns = monotonic_ns() + PROGRESS_INTERVAL_NS;
    if (result == nullptr)
        return -1;
    Py_DECREF(result);
    return 0;
}

int export_progress_tick(void *data)
{
    auto *progress = static_cast<ExportProgress *>(data);
    if (monotonic_ns() < progress->next_report_ns)
        return 0;
    uint64_t done = progress->done;
    if (progress->current != nullptr) {
        const long at = std::ftell(progress->current);
        done += at > 0 ? static_cast<uint64_t>(at) : 0;
    }
    return export_progress_report(progress, done);
}

// ---------------------------------------------------------------------------
// Driver.

namespace {

enum ExportPathCheck { EXPORT_PATH_OK, EXPORT_PATH_IS_META, EXPORT_PATH_IS_DATA };

// Whether the export path is the meta file or one of the listed data files
// (the index of which goes to `data_index`, its path to `data_path`, of
// RECORDING_FILE_PATH_SIZE bytes).  Touches no interpreter state: it looks
// at every listed file, so it runs with the lock released.
ExportPathCheck find_export_path(const RecordingMeta *meta, const char *export_path, uint32_t *data_index,
                                 char *data_path)
{
    struct stat target, other;
    if (stat(export_path, &target) != 0)
        return EXPORT_PATH_OK;  // does not exist yet
    if (!S_ISREG(target.st_mode))
        return EXPORT_PATH_OK;  // every file of a recording is a regular file
    const RecordingFileIdentity &m = meta->file_identity;
    if (m.device == static_cast<uint64_t>(target.st_dev) && m.inode == static_cast<uint64_t>(target.st_ino))
        return EXPORT_PATH_IS_META;
    for (uint32_t i = 0; i < meta->recording_file_size; i++) {
        // A path too long is reported when the file is opened.
        if (recording_file_path_fits(meta, i, data_path) && stat(data_path, &other) == 0 &&
            other.st_dev == target.st_dev && other.st_ino == target.st_ino) {
            *data_index = i;
            return EXPORT_PATH_IS_DATA;
        }
    }
    return EXPORT_PATH_OK;
}

// Refuses an export path that is the meta file or one of the listed data
// files, before the export file is opened and truncated.
int check_export_path(const RecordingMeta *meta, const char *export_path)
{
    uint32_t data_index = 0;
    char data_path[RECORDING_FILE_PATH_SIZE];
    ExportPathCheck found;
    {
        LockRelease released;
        found = find_export_path(meta, export_path, &data_index, data_path);
    }
    if (found == EXPORT_PATH_IS_META) {
        raise_in(nullptr, error_kind::OUTPUT_IS_RECORDING, PyExc_ValueError, "export_path is the recording meta file");
        return 1;
    }
    if (found == EXPORT_PATH_IS_DATA) {
        raise_in(nullptr, error_kind::OUTPUT_IS_RECORDING.with(data_path), PyExc_ValueError,
                 "export_path is recording file : %s", recording_file_name(meta, data_index));
        return 1;
    }
    return 0;
}

int run_export(RecordingMeta *meta, ExportFile *export_file, RecordingMetaExportInit init_function,
               RecordingMetaExportFunc export_function, void *export_options, ExportDamage *damage)
{
    if (init_function(meta, export_file, export_options))
        return 1;
    // Passing over damage, a listed file that cannot be opened (or is no
    // data file) is passed over as a whole.
    const auto open_failed = [meta, damage](uint32_t i) {
        return damage == nullptr ? 1 : recording_damage_whole_file(&damage->found, meta, i, damage->context);
    };
    if (recording_for_each_data_file(
            meta,
            [&](uint32_t i, RecordingFile *entry) {
                return export_function(meta, export_file, static_cast<int>(i), entry->recording_file, export_options);
            },
            nullptr, open_failed))
        return 1;
    return export_function(meta, export_file, -1, nullptr, export_options);
}

// Reports each damaged place passed over as a warning of `category`: its
// data file, where it begins, what is wrong and the bytes passed over.  0,
// or 1 with the exception of a warning filter that makes it an error.
int warn_damage(const RecordingMeta *meta, const ExportDamage &damage, PyObject *category)
{
    for (size_t i = 0; i < damage.found.items.size; i++) {
        const RecordingDamageList::Item &item = damage.found.items.data[i];
        size_t dir_length;
        const char *dir = recording_file_dir(meta, &dir_length);
        char message[RECORDING_META_PATH_SIZE + RECORDING_NAME_SIZE + 256 + 80];
        recording_damage_message(item.damage, dir, dir_length, recording_file_name(meta, item.file_index), message,
                                 sizeof message);
        if (PyErr_WarnEx(category != nullptr ? category : PyExc_UserWarning, message, 1) < 0)
            return 1;
    }
    return 0;
}

// Raises `type` (an OSError type: errno, its text, the path), or OSError
// without one, of kind "cannot-create" (or of the errno's kind).
void raise_export_file_error(PyObject *type, int error, const char *path)
{
    const ErrorKind kind = error_kind_of_errno(error, error_kind::CANNOT_CREATE);
    if (type == nullptr) {
        raise_errno_in(nullptr, kind, error, path);
        return;
    }
    PyObject *filename = PyUnicode_DecodeFSDefault(path);
    if (filename == nullptr)
        return;
    PyObject *exception = PyObject_CallFunction(type, "isO", error, std::strerror(error), filename);
    Py_DECREF(filename);
    if (exception == nullptr)
        return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    error_kind_attach(kind);
}

}  // namespace

PyObject *export_recording_meta(const char *meta_filepath, const char *export_path,
                                RecordingMetaExportInit init_function, RecordingMetaExportFunc export_function,
                                void *export_options, ExportProgress *progress, ExportDamage *damage,
                                const ExportRequest &request)
{
    MetaOwner owner{open_recording_meta_file(meta_filepath)};
    if (owner.meta == nullptr)
        return nullptr;
    if (damage != nullptr) {
        damage->meta = owner.meta;
        damage->context = recording_scan_context(owner.meta->channel_mask);
    }
    if (check_export_path(owner.meta, export_path))
        return nullptr;
    ExportFile export_file;
    int open_error;
    {
        LockRelease released;  // a slow card or network file system
        open_error = export_file_open(&export_file, export_path);
        if (progress != nullptr)
            progress->total = recording_files_size(owner.meta) * (progress->passes > 1 ? progress->passes : 1);
    }
    if (open_error == ENXIO || open_error == EAGAIN) {
        // The open would have had to wait (for a FIFO's reader, a lease):
        // the error of the interpreter's own open().
        raise_errno_in(nullptr, error_kind::CANNOT_CREATE, open_error, export_path);
        return nullptr;
    }
    if (open_error != 0) {
        raise_export_file_error(request.file_error, open_error, export_path);
        return nullptr;
    }
    int failed = run_export(owner.meta, &export_file, init_function, export_function, export_options, damage);
    if (!failed && progress != nullptr && export_progress_report(progress, progress->total) != 0)
        failed = 1;
    // A write that failed (a full disk) must not pass for a complete export.
    // The close writes what the buffer still holds, up to a megabyte, which
    // may wait for a slow card, or for a pipe's reader, which may be a thread
    // of this interpreter: without the lock.
    int write_error;
    {
        LockRelease released;
        write_error = export_file_close(&export_file);
    }
    if (write_error != 0 && !failed) {
        raise_in(nullptr, error_kind_of_errno(write_error, error_kind::WRITE_FAILED), PyExc_IOError,
                 "file error during writing export file");
        failed = 1;
    }
    if (!failed && damage != nullptr && warn_damage(owner.meta, *damage, request.damage_warning))
        failed = 1;
    if (failed)
        return nullptr;
    Py_RETURN_NONE;
}

namespace {

// {channel: (samples with a value, absent samples)} of every channel with a
// sample, into `dict`.  0, or 1 with an exception set.
int fill_counts(PyObject *dict, const SampleCounts &counts)
{
    for (uint32_t c = 0; c < BLOCK_CHANNELS; c++) {
        if (counts.present[c] == 0 && counts.absent[c] == 0)
            continue;
        PyObject *key = PyLong_FromUnsignedLong(c);
        PyObject *pair = key != nullptr ? Py_BuildValue("(KK)", static_cast<unsigned long long>(counts.present[c]),
                                                        static_cast<unsigned long long>(counts.absent[c]))
                                        : nullptr;
        const int failed = pair == nullptr || PyDict_SetItem(dict, key, pair) < 0;
        Py_XDECREF(key);
        Py_XDECREF(pair);
        if (failed)
            return 1;
    }
    return 0;
}

// Initialises the options, runs the driver and frees the options on every path.
template <class Options>
PyObject *run_with_options(const char *meta_filepath, const char *export_path, Options *options, int (*init)(Options *),
                           void (*release)(Options *), RecordingMetaExportInit init_function,
                           RecordingMetaExportFunc export_function, const ExportRequest &request, uint32_t passes)
{
    ExportProgress progress;
    std::memset(&progress, 0, sizeof(progress));
    progress.callable = request.progress;
    progress.passes = passes;
    options->progress = request.progress != nullptr ? &progress : nullptr;
    ExportDamage damage{};
    options->damage = request.skip_damaged ? &damage : nullptr;
    SampleCounts counts{};
    options->rules.counts = request.counts != nullptr ? &counts : nullptr;
    PyObject *ret = nullptr;
    if (init(options) == 0)
        ret = export_recording_meta(meta_filepath, export_path, init_function, export_function, options,
                                    options->progress, options->damage, request);
    release(options);
    if (ret != nullptr && request.counts != nullptr && fill_counts(request.counts, counts))
        Py_CLEAR(ret);
    return ret;
}

}  // namespace

PyObject *export_csv(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, uint32_t limit_column_time, IntSet *channel_mask, int include_header,
                     int shift_channel, const ExportRequest &request)
{
    if (meta_filepath == nullptr || export_path == nullptr)
        return nullptr;
    ExportCsvOptions options;
    std::memset(&options, 0, sizeof(options));
    options.rules.resample_rate = resample_rate;
    options.rules.resample_method = resample_method;
    options.limit_column_time = limit_column_time;
    options.at_least_row_number = EXPORT_AT_LEAST_ROW_NUMBER;
    options.channel_mask = channel_mask;
    options.include_header = include_header != 0;
    options.shift_channel = shift_channel != 0;
    return run_with_options(meta_filepath, export_path, &options, ExportCsvOptions_init, ExportCsvOptions_free,
                            export_csv_init, export_csv_func, request, 2);
}

PyObject *export_txt(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, int shift_channel, const ExportRequest &request)
{
    if (meta_filepath == nullptr || export_path == nullptr)
        return nullptr;
    ExportTxtOptions options;
    std::memset(&options, 0, sizeof(options));
    options.rules.resample_rate = resample_rate;
    options.rules.resample_method = resample_method;
    options.shift_channel = shift_channel != 0;
    return run_with_options(meta_filepath, export_path, &options, ExportTxtOptions_init, ExportTxtOptions_free,
                            export_txt_init, export_txt_func, request, 1);
}
