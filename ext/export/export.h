// The `export` module: a stored recording (meta file and data files) to a CSV
// or TXT file, raw or resampled.
//
// The driver `export_recording_meta` opens the recording and the export file
// and calls an exporter's two callbacks: the init callback writes the header,
// the per-file callback decodes one data file (with the interpreter lock
// released) and, called with file index -1, finishes the output.  The rules
// both exporters follow (block acceptance, sample times, resampling intervals,
// parameter printing, data-file checks) live here once.
#ifndef QVS_EXPORT_H
#define QVS_EXPORT_H

#include "core/recording_meta.h"
#include "csv_store.h"
#include "number_format.h"
#include "resample.h"

#include <cstdio>
#include <cstring>

typedef int (*RecordingMetaExportInit)(RecordingMeta *recording_meta, FILE *export_file, void *_options);
typedef int (*RecordingMetaExportFunc)(RecordingMeta *recording_meta, FILE *export_file, int file_index,
                                       FILE *recording_file, void *_options);

struct ExportCsvTempFileEntry;

// The times of a run of samples of the current block, worked out together
// (see export_sample_time_of_run).
struct ExportSampleTimes {
    uint32_t first;  // data_index of times[0]
    uint32_t count;  // entries valid; set to 0 at each block header
    double times[256];
};
struct ExportCsvPosition;

// Progress of one export, for the optional `progress(done, total)` callable:
// bytes of the data files, reported under the lock at most about ten times a
// second while they are decoded, and once at the end.
struct ExportProgress {
    PyObject *callable;      // borrowed
    uint64_t total;          // sizes of the listed data files
    uint64_t done;           // bytes of the data files already exported
    uint64_t reported;       // the last `done` reported: reports never go back
    FILE *current;           // the data file being decoded, or null
    int64_t next_report_ns;  // no report before this
};

// Reports `done` (at most `total`, never less than the last report).  Lock
// held; 0, or -1 with the callable's exception.
int export_progress_report(ExportProgress *progress, uint64_t done);
// The decoding's periodic report: the finished files and how far the
// current one has been read, if the last report is old enough.
int export_progress_tick(void *progress);

struct ExportCsvOptions {
    uint32_t resample_rate;
    uint32_t resample_method;
    uint32_t limit_column_time;
    uint32_t at_least_row_number;
    IntSet *channel_mask;  // borrowed
    uint8_t include_header;
    uint8_t shift_channel;
    FILE *export_file;
    double time_stamp;
    double sample_rate;
    int valid_time_stamp;
    uint8_t device_identify;
    uint32_t entry_size;
    ReSampleEntry **entries;
    uint32_t temp_file_size;
    ExportCsvTempFileEntry *temp_file_entry;
    LockRelease *released;     // the lock release the exporter runs in; null while it holds the lock
    ExportProgress *progress;  // null without a progress callable
    ExportSampleTimes times;   // of the current block
    CsvStore temp_store;       // the data lines of every column
    // Per position of the channel list: the channel's newest column and the
    // lines of it not yet in the store; made with the first column.
    ExportCsvPosition *positions;
    uint32_t pending_capacity;  // records each position holds back
    // Positions of the channels below 256 (all a block can name), -1 for a
    // channel not listed, -2 for one to look up in the list; valid once
    // `lookup_ready` is set.
    bool lookup_ready;
    int16_t channel_lookup[256];
};

// Lines on their way into a stream: assembled in place and handed to the
// stream a buffer at a time, which costs far less per line than a stdio call.
template <size_t N>
struct ExportBuffer {
    size_t used;
    char data[N];
};

// Hands what was assembled to `file`.
template <size_t N>
void export_buffer_flush(ExportBuffer<N> *buffer, FILE *file)
{
    if (buffer->used != 0)
        std::fwrite(buffer->data, 1, buffer->used, file);
    buffer->used = 0;
}

// Room for a line of at most `room` (<= N) bytes; the line ends with commit.
template <size_t N>
char *export_buffer_reserve(ExportBuffer<N> *buffer, FILE *file, size_t room)
{
    if (buffer->used + room > N)
        export_buffer_flush(buffer, file);
    return buffer->data + buffer->used;
}

template <size_t N>
void export_buffer_commit(ExportBuffer<N> *buffer, const char *end)
{
    buffer->used = static_cast<size_t>(end - buffer->data);
}

// The longest data line: two fixed-point numbers and a few short fields.
constexpr size_t EXPORT_LINE_ROOM = 2 * numfmt::FIXED_MAX_CHARS + 32;

// One CSV column pair.  Its two header lines follow from its place in the
// table; its data lines are records in the export's column store.
struct ExportCsvTempFileEntry {
    int32_t temp_channel;       // -1 while unassigned
    double temp_time_step;      // start value in units of limit_column_time
    uint32_t temp_line_number;  // data lines written
    CsvChunkList temp_chunks;   // where its records are, in line order
};

// A listed channel's state: its newest column (the only one it writes to),
// and that column's latest records, which go to the store a chunk at a time.
struct ExportCsvPosition {
    uint32_t newest;  // column number, or UINT32_MAX before the first
    uint32_t pending_count;
    CsvRecord *pending;
};

struct ExportTxtOptions {
    uint32_t resample_rate;
    uint32_t resample_method;
    int shift_channel;
    FILE *export_file;
    double time_stamp;
    double sample_rate;
    int valid_time_stamp;
    uint32_t entry_size;
    ReSampleEntry **entries;
    ExportBuffer<8192> output;        // data lines on their way to export_file
    LockRelease *released;            // the lock release the exporter runs in; null while it holds the lock
    ExportProgress *progress;         // null without a progress callable
    ExportSampleTimes times;          // of the current block
    numfmt::WholeDigits time_digits;  // of the last time written
};

enum : uint32_t {
    EXPORT_STREAM_BUFFER = 8192,       // the export file's buffer when the large one cannot be had
    EXPORT_FILE_BUFFER = 1024 * 1024,  // the export file's buffer, one write to the file each
    EXPORT_AT_LEAST_ROW_NUMBER = 100000,
};

// Driver: a new reference to None, or null with an exception set.
// `progress`, when given, is reported to as the data files are exported (the
// options record points to it too).
PyObject *export_recording_meta(const char *meta_filepath, const char *export_path,
                                RecordingMetaExportInit init_function, RecordingMetaExportFunc export_function,
                                void *export_options, ExportProgress *progress = nullptr);
// `progress`: an optional callable taking (done, total), or null.
PyObject *export_csv(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, uint32_t limit_column_time, IntSet *channel_mask, int include_header,
                     int shift_channel, PyObject *progress = nullptr);
PyObject *export_txt(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, int shift_channel, PyObject *progress = nullptr);

int ExportCsvOptions_init(ExportCsvOptions *options);
void ExportCsvOptions_free(ExportCsvOptions *options);
int ExportCsvOptions_extend(ExportCsvOptions *options, uint32_t at_least_size);
int ExportTxtOptions_init(ExportTxtOptions *options);
void ExportTxtOptions_free(ExportTxtOptions *options);
int ExportTxtOptions_extend(ExportTxtOptions *options, uint32_t at_least_size);

int export_csv_init(RecordingMeta *recording_meta, FILE *export_file, void *_options);
int export_csv_func(RecordingMeta *recording_meta, FILE *export_file, int file_index, FILE *recording_file,
                    void *_options);
// CSV column management (the CSV exporter's inner steps).
int ExportCsvOptions_get_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int ExportCsvOptions_get_empty_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int ExportCsvOptions_new_temp(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int _export_csv_append_line(ExportCsvOptions *options, uint32_t channel, double time_stamp, double value);

int export_txt_init(RecordingMeta *recording_meta, FILE *export_file, void *_options);
int export_txt_func(RecordingMeta *recording_meta, FILE *export_file, int file_index, FILE *recording_file,
                    void *_options);

// ---------------------------------------------------------------------------
// Shared by both exporters.

// The recording's data format must be "rec" and a zero byte.
bool export_data_format_ok(const uint8_t *data_format);
// Prints the device-independent part of the header: one line per parameter,
// `prefix` name `suffix`, then the values joined by `separator`.  Lock held.
int export_write_parameters(RecordingMeta *meta, FILE *out, bool shift_channel, const char *prefix, const char *suffix,
                            const char *separator);
// The driver callbacks' argument checks, in order: RuntimeError
// "<function>(recording_meta=NULL)", "(export_file=NULL)", "(options=NULL)".
int export_check_callback(const char *function, const void *recording_meta, const void *export_file,
                          const void *options);
// Checks a data file's header (lock held); RuntimeError
// "<function>(recording_file=NULL)" without a stream.
int export_check_data_file(const char *function, FILE *recording_file);
// Checks a data file's header and decodes all its blocks with the lock
// released; the options record names the release while it lasts, so that
// the exporter's callbacks raise through it.
template <class Options>
int export_decode_data_file(const char *function, FILE *recording_file, RecordingDataInitFunction init_func,
                            RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                            Options *options)
{
    if (export_check_data_file(function, recording_file))
        return 1;
    LockRelease released;
    options->released = &released;
    ExportProgress *progress = options->progress;
    if (progress != nullptr) {
        progress->current = recording_file;
        released.set_tick(export_progress_tick, progress);
    }
    const int32_t failed =
        decode_recording_file_all(recording_file, init_func, append_func, options, &released, append_run);
    options->released = nullptr;
    if (progress != nullptr) {
        // Read to its end: the whole file is done.
        const long at = failed == 0 ? std::ftell(recording_file) : -1;
        progress->done += at > 0 ? static_cast<uint64_t>(at) : 0;
        progress->current = nullptr;
    }
    return failed != 0;
}
// Raises RuntimeError `message`, inside the release `released` if there is
// one; returns 1.
inline int export_fail(LockRelease *released, const char *message)
{
    raise_in(released, PyExc_RuntimeError, "%s", message);
    return 1;
}
// Writes `n` bytes to a stream owned by this export (and used by one thread
// at a time).  Lines are short, and putc_unlocked stores straight into the
// stream's buffer, which costs less than a call that copies them.
inline void export_write(FILE *out, const char *text, size_t n)
{
    for (size_t i = 0; i < n; i++)
        putc_unlocked(text[i], out);
}
inline void export_puts(FILE *out, const char *text)
{
    export_write(out, text, std::strlen(text));
}

// Block acceptance: a block that does not come later than the last accepted
// one (once that is above 0) is skipped, across all data files of an export.
template <class Options>
void export_accept_block(Options *o, const RecordingDataDecodeState *state)
{
    if (o->time_stamp > 0 && o->time_stamp >= state->time_stamp) {
        o->valid_time_stamp = 0;
    } else {
        o->time_stamp = state->time_stamp;
        o->valid_time_stamp = 1;
    }
    o->sample_rate = static_cast<double>(state->sample_rate);
}

// The times of the `count` samples from `first_index` on of the current
// block (first_index + count <= 2^32), as export_sample_time gives them.
template <class Options>
void export_sample_times(const Options *o, uint32_t first_index, uint32_t count, double *times)
{
    const double time_stamp = o->time_stamp, sample_rate = o->sample_rate;
    if (sample_rate == 0) {
        for (uint32_t k = 0; k < count; k++)
            times[k] = time_stamp;
        return;
    }
    for (uint32_t k = 0; k < count; k++)
        times[k] = time_stamp + (first_index + k) * 1000.0 / sample_rate;
}

// Works out the times of the samples from `data_index` on (the decoder
// delivers a block's samples in increasing data_index).
template <class Options>
double export_sample_times_fill(Options *o, uint32_t data_index)
{
    ExportSampleTimes &t = o->times;
    const uint32_t left = UINT32_MAX - data_index;  // indices above data_index
    const uint32_t count = left < 255 ? left + 1 : 256;
    export_sample_times(o, data_index, count, t.times);
    t.first = data_index;
    t.count = count;
    return t.times[0];
}

// Time of a sample of the current block, in milliseconds.
template <class Options>
double export_sample_time(const Options *o, uint32_t data_index)
{
    if (o->sample_rate == 0)
        return o->time_stamp;
    return o->time_stamp + data_index * 1000.0 / o->sample_rate;
}

// The same time, from the times worked out a run at a time.  Where a line
// is written per sample, each line's place in the output waits for the
// previous line's digits, and so for its division: a run of divisions in a
// loop does not wait.  (Where the time only feeds comparisons, as when
// resampling, the divisions overlap anyway and the run costs more.)
template <class Options>
double export_sample_time_of_run(Options *o, uint32_t data_index)
{
    if (o->sample_rate == 0)
        return o->time_stamp;
    const uint32_t k = data_index - o->times.first;
    if (k < o->times.count)
        return o->times.times[k];
    return export_sample_times_fill(o, data_index);
}

// Resampling intervals.  The interval index of a sample at time t is t / step
// truncated and saturated to unsigned 32 bits (negative or NaN: 0), and the
// interval starts at index * step.  A sample closes its accumulator's interval
// when it lies beyond start + step.
inline uint32_t resample_time_step(double t, double step)
{
    const double q = t / step;
    if (!(q > 0))
        return 0;
    if (q >= 4294967296.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(q);
}

inline double resample_interval_start(const ReSampleEntry *entry, double step)
{
    return entry->time_step * step;
}

// Options initialisation shared by both exporters: method normalisation,
// "zero sample rate", the initial accumulator table.
template <class Options>
int export_options_init(Options *o)
{
    if (o->resample_method == 0)
        return 0;
    if (o->resample_method != RESAMPLE_MEAN)
        o->resample_method = RESAMPLE_FIRST;
    if (o->resample_rate == 0) {
        PyErr_SetString(PyExc_ValueError, "zero sample rate");
        return 1;
    }
    o->entries = static_cast<ReSampleEntry **>(PyMem_RawCalloc(16, sizeof(ReSampleEntry *)));
    if (o->entries == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry[] fail");
        return 1;
    }
    o->entry_size = 16;
    return 0;
}

template <class Options>
void export_entries_free(Options *o)
{
    for (uint32_t i = 0; i < o->entry_size; i++)
        PyMem_RawFree(o->entries[i]);
    PyMem_RawFree(o->entries);
    o->entries = nullptr;
    o->entry_size = 0;
}

// Grows the accumulator table 4 slots at a time until it has at least
// `at_least_size` slots; new slots are null.  May run without the lock.
template <class Options>
int export_entries_extend(Options *o, uint32_t at_least_size)
{
    uint32_t size = o->entry_size;
    while (size < at_least_size)
        size += 4;
    if (size == o->entry_size)
        return 0;
    void *grown = PyMem_RawRealloc(o->entries, size * sizeof(ReSampleEntry *));
    if (grown == nullptr) {
        raise_in(o->released, PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry fail");
        return 1;
    }
    o->entries = static_cast<ReSampleEntry **>(grown);
    for (uint32_t i = o->entry_size; i < size; i++)
        o->entries[i] = nullptr;
    o->entry_size = size;
    return 0;
}

// Feeds one sample at time t into its channel's accumulator; when the sample
// lies beyond the accumulator's interval, the interval's value is handed to
// `emit(channel, start, value)` first and the accumulator restarts at the
// sample's interval.  Runs without the lock.
// `step` is the interval's length in milliseconds, export_resample_step(o).
template <class Options>
double export_resample_step(const Options *o)
{
    return 1000.0 / o->resample_rate;
}

template <class Options, class Emit>
int export_resample(Options *o, uint32_t channel, double t, int32_t sample, double step, Emit emit)
{
    if (channel >= o->entry_size && export_entries_extend(o, channel + 1))
        return 1;
    ReSampleEntry *entry = o->entries[channel];
    if (entry == nullptr) {
        entry = static_cast<ReSampleEntry *>(PyMem_RawMalloc(sizeof(ReSampleEntry)));
        if (entry == nullptr) {
            raise_in(o->released, PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry[%u] fail", channel);
            return 1;
        }
        entry->time_step = resample_time_step(t, step);
        entry->count = 0;
        entry->value = 0.0;
        o->entries[channel] = entry;
    }
    const double start = resample_interval_start(entry, step);
    if (t > start + step) {
        double value;
        if (ReSampleEntry_value(o->resample_method, entry, &value) && emit(channel, start, value))
            return 1;
        entry->time_step = resample_time_step(t, step);
        entry->count = 0;
        entry->value = 0.0;
    }
    ReSampleEntry_add_value(o->resample_method, entry, sample);
    return 0;
}

// Feeds a run of samples of the current block (see
// RecordingDataAppendRunFunction) to `take(channel, time, value)`, which
// returns non-zero to fail.
template <class Options, class Take>
int export_take_run(const Options *o, uint32_t first_index, uint32_t count, const uint8_t *channels,
                    const int32_t *values, Take take)
{
    double times[RECORDING_RUN_MAX];
    export_sample_times(o, first_index, count, times);
    for (uint32_t k = 0; k < count; k++) {
        if (take(channels[k], times[k], values[k]))
            return 1;
    }
    return 0;
}

// Hands every accumulator still holding a value to `emit(channel, start,
// value)`, in increasing channel number.
template <class Options, class Emit>
int export_resample_drain(Options *o, Emit emit)
{
    if (o->entries == nullptr)
        return 0;
    const double step = export_resample_step(o);
    for (uint32_t c = 0; c < o->entry_size; c++) {
        double value;
        const ReSampleEntry *entry = o->entries[c];
        if (entry != nullptr && ReSampleEntry_value(o->resample_method, entry, &value) &&
            emit(c, resample_interval_start(entry, step), value))
            return 1;
    }
    return 0;
}

#endif
