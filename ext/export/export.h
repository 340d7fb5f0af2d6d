// The `export` module: a stored recording (meta file and data files) to a CSV
// or TXT file, raw or resampled.
//
// The driver `export_recording_meta` opens the recording and the export file
// and calls an exporter's two callbacks: the init callback writes the header,
// the per-file callback decodes one data file (with the interpreter lock
// released) and, called with file index -1, finishes the output.  The sample
// rules both exporters follow (block acceptance, sample times, resampling
// intervals) are the core's (core/sample_rules.h), held in each options
// record; the header and data-file steps they share live here once.
#ifndef QVS_EXPORT_H
#define QVS_EXPORT_H

#include "core/recording_damage.h"
#include "core/recording_fields.h"
#include "core/recording_files.h"
#include "core/sample_rules.h"
#include "csv_store.h"
#include "export_file.h"
#include "number_format.h"

#include <cstdio>
#include <cstring>

typedef int (*RecordingMetaExportInit)(RecordingMeta *recording_meta, ExportFile *export_file, void *_options);
typedef int (*RecordingMetaExportFunc)(RecordingMeta *recording_meta, ExportFile *export_file, int file_index,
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
// second while they are decoded, and once at the end.  A CSV export counts
// them twice: once as the data files are read, once as the rows are written.
struct ExportProgress {
    PyObject *callable;      // borrowed
    uint32_t passes;         // over the data files' bytes: 1, or 2 for CSV
    uint64_t total;          // sizes of the listed data files, times `passes`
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

// What one call of export_csv or export_txt asks beyond its options: whom to
// report progress to, what to raise when the export file cannot be made,
// whether the damaged places of data files fail the export (as they do
// unless asked) or are passed over and reported as warnings, and where the
// samples are counted.
struct ExportRequest {
    PyObject *progress = nullptr;    // a callable taking (done, total), or null
    PyObject *file_error = nullptr;  // an OSError type taking (errno, text, path); null: OSError
    bool skip_damaged = false;
    PyObject *damage_warning = nullptr;  // the warnings' category; null: UserWarning
    // A dict that a successful export fills with {channel: (samples with a
    // value, absent samples)} for every channel with a sample in an accepted
    // block, or null.
    PyObject *counts = nullptr;
};

// The damaged places an export that passes over them has met, in order.
struct ExportDamage {
    RecordingDamageList found;
    RecordingScanContext context;         // what the scan knows, from file to file
    const RecordingMeta *meta = nullptr;  // the recording, once it is opened
};

struct ExportCsvOptions {
    // The resampling rate and method, block acceptance, the current block's
    // times, the accumulators, and the lock release the exporter runs in
    // (null while it holds the lock).
    SampleRules rules;
    uint32_t limit_column_time;
    uint32_t at_least_row_number;
    IntSet *channel_mask;  // borrowed
    uint8_t include_header;
    uint8_t shift_channel;
    ExportFile *export_file;
    uint8_t device_identify;
    uint32_t temp_file_size;
    ExportCsvTempFileEntry *temp_file_entry;
    ExportProgress *progress;  // null without a progress callable
    ExportDamage *damage;      // null: a damaged place fails the export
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
    SampleRules rules;  // as in ExportCsvOptions
    int shift_channel;
    ExportFile *export_file;          // where the lines go, as they are made
    ExportProgress *progress;         // null without a progress callable
    ExportDamage *damage;             // null: a damaged place fails the export
    ExportSampleTimes times;          // of the current block
    numfmt::WholeDigits time_digits;  // of the last time written
};

enum : uint32_t {
    EXPORT_AT_LEAST_ROW_NUMBER = 100000,
};

// Driver: a new reference to None, or null with an exception set.
// `progress` and `damage`, when given, are what the options record points
// to: reported to as the data files are exported, and the damaged places
// passed over (each reported as a warning of `request.damage_warning` once
// the export is done).  An export file that cannot be created raises
// `request.file_error`.
PyObject *export_recording_meta(const char *meta_filepath, const char *export_path,
                                RecordingMetaExportInit init_function, RecordingMetaExportFunc export_function,
                                void *export_options, ExportProgress *progress = nullptr,
                                ExportDamage *damage = nullptr, const ExportRequest &request = ExportRequest{});
PyObject *export_csv(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, uint32_t limit_column_time, IntSet *channel_mask, int include_header,
                     int shift_channel, const ExportRequest &request = ExportRequest{});
PyObject *export_txt(const char *meta_filepath, const char *export_path, uint32_t resample_rate,
                     uint32_t resample_method, int shift_channel, const ExportRequest &request = ExportRequest{});

int ExportCsvOptions_init(ExportCsvOptions *options);
void ExportCsvOptions_free(ExportCsvOptions *options);
int ExportCsvOptions_extend(ExportCsvOptions *options, uint32_t at_least_size);
int ExportTxtOptions_init(ExportTxtOptions *options);
void ExportTxtOptions_free(ExportTxtOptions *options);
int ExportTxtOptions_extend(ExportTxtOptions *options, uint32_t at_least_size);

int export_csv_init(RecordingMeta *recording_meta, ExportFile *export_file, void *_options);
int export_csv_func(RecordingMeta *recording_meta, ExportFile *export_file, int file_index, FILE *recording_file,
                    void *_options);
// CSV column management (the CSV exporter's inner steps).
int ExportCsvOptions_get_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int ExportCsvOptions_get_empty_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int ExportCsvOptions_new_temp(ExportCsvOptions *options, uint32_t channel, uint32_t *index);
int _export_csv_append_line(ExportCsvOptions *options, uint32_t channel, double time_stamp, double value);

int export_txt_init(RecordingMeta *recording_meta, ExportFile *export_file, void *_options);
int export_txt_func(RecordingMeta *recording_meta, ExportFile *export_file, int file_index, FILE *recording_file,
                    void *_options);

// ---------------------------------------------------------------------------
// Shared by both exporters.

// Prints the device-independent part of the header: one line per parameter,
// `prefix` name `suffix`, then the values joined by `separator`.  Runs inside
// the lock release `released`, as the header may be large and the file slow.
int export_write_parameters(RecordingMeta *meta, ExportFile *out, bool shift_channel, const char *prefix,
                            const char *suffix, const char *separator, LockRelease *released);
// The driver callbacks' argument checks, in order: RuntimeError
// "<function>(recording_meta=NULL)", "(export_file=NULL)", "(options=NULL)".
int export_check_callback(const char *function, const void *recording_meta, const void *export_file,
                          const void *options);
// Checks a data file's header and decodes all its blocks with the lock
// released (recording_decode_data_file), reporting to `progress` (may be
// null) as it goes; RuntimeError "<function>(recording_file=NULL)" without a
// stream.  `fd`: the descriptor under the stream (recording_file_descriptor),
// or -1.  `options` goes to the callbacks, and its sample rules `rules` name
// the release while it lasts.  With `damage`, the file's damaged places (a
// header that is no data file's included) are passed over and kept there
// under `file_index`.  Lock held.
int export_decode_data_file(const char *function, FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                            RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                            void *options, SampleRules *rules, ExportProgress *progress, ExportDamage *damage,
                            uint32_t file_index);
// Raises RuntimeError `message` of a misuse inside the program (kind
// "internal"), inside the release `released` if there is one; returns 1.
inline int export_fail(LockRelease *released, const char *message)
{
    raise_in(released, error_kind::INTERNAL, PyExc_RuntimeError, "%s", message);
    return 1;
}

// Works out the times of the samples from `data_index` on (the decoder
// delivers a block's samples in increasing data_index).
template <class Options>
double export_sample_times_fill(Options *o, uint32_t data_index)
{
    ExportSampleTimes &t = o->times;
    const uint32_t left = UINT32_MAX - data_index;  // indices above data_index
    const uint32_t count = left < 255 ? left + 1 : 256;
    sample_rules_times(&o->rules, data_index, count, t.times);
    t.first = data_index;
    t.count = count;
    return t.times[0];
}

// A sample's time (sample_rules_time), from the times worked out a run at a
// time.  Where a line is written per sample, each line's place in the output
// waits for the previous line's digits, and so for its division: a run of
// divisions in a loop does not wait.  (Where the time only feeds
// comparisons, as when resampling, the divisions overlap anyway and the run
// costs more.)
template <class Options>
double export_sample_time_of_run(Options *o, uint32_t data_index)
{
    if (o->rules.sample_rate == 0)
        return o->rules.time_stamp;
    const uint32_t k = data_index - o->times.first;
    if (k < o->times.count)
        return o->times.times[k];
    return export_sample_times_fill(o, data_index);
}

#endif
