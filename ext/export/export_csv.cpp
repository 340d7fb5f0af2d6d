// CSV exporter: every selected channel gets a time and value column pair.
//
// Samples arrive block by block with the channels interleaved, so each
// column's lines are kept in the column store (csv_store.h) while the data
// files are decoded, and the rows are assembled from the store in one pass at
// the end.  Once a column holds more than `at_least_row_number` lines and the
// recording time has moved on, the channel continues in a new group of
// columns to the right.  Memory holds the column table, the store's chunk
// lists, one accumulator per channel and fixed-size buffers, and the export
// holds one descriptor for its columns, however long the recording is.
#include "export.h"

namespace {

uint32_t shown_channel(const ExportCsvOptions *o, uint32_t channel)
{
    return channel + (o->shift_channel ? 1 : 0);
}

constexpr uint32_t NO_COLUMN = UINT32_MAX;
constexpr int16_t NOT_LISTED = -1;
constexpr int16_t LOOK_UP = -2;

// The channel's position in the channel list, or -1 if it is not listed.
int32_t position_of(ExportCsvOptions *o, uint32_t channel)
{
    if (!o->lookup_ready) {
        for (int16_t &entry : o->channel_lookup)
            entry = NOT_LISTED;
        const IntSet *mask = o->channel_mask;
        for (uint32_t k = mask->size; k-- > 0;) {
            if (mask->storage[k] < 256)
                o->channel_lookup[mask->storage[k]] = k < INT16_MAX ? static_cast<int16_t>(k) : LOOK_UP;
        }
        o->lookup_ready = true;
    }
    if (channel < 256 && o->channel_lookup[channel] != LOOK_UP)
        return o->channel_lookup[channel];
    return int_set_indexof(o->channel_mask, channel);
}

// Column store failures, raised with the messages of the column files the
// store stands for.
int raise_store(ExportCsvOptions *o, CsvStoreResult result, uint32_t column)
{
    switch (result) {
    case CSV_STORE_OK:
        return 0;
    case CSV_STORE_NO_FILE:
        raise_in(o->rules.released, error_kind::COLUMN_STORE, PyExc_RuntimeError,
                 "ExportCsvOptions_new_temp tmpfile() for column : %u", column);
        return 1;
    case CSV_STORE_NO_MEMORY:
        raise_in(o->rules.released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError,
                 "ExportCsvOptions_new_temp PyMem_Realloc fail");
        return 1;
    case CSV_STORE_IO_ERROR:
        break;
    }
    raise_in(o->rules.released, error_kind::COLUMN_STORE, PyExc_IOError, "file error during column file");
    return 1;
}

// Makes the per-position table (with the first column), sized so that the
// held-back records of all positions stay within a few megabytes.
int make_positions(ExportCsvOptions *o)
{
    const uint32_t n = o->channel_mask->size;
    o->positions = static_cast<ExportCsvPosition *>(PyMem_RawCalloc(n, sizeof(ExportCsvPosition)));
    if (o->positions == nullptr)
        return raise_store(o, CSV_STORE_NO_MEMORY, 0);
    for (uint32_t k = 0; k < n; k++)
        o->positions[k].newest = NO_COLUMN;
    constexpr uint32_t budget = (4u << 20) / sizeof(CsvRecord);
    const uint32_t share = budget / n;
    o->pending_capacity = share > CSV_STORE_CHUNK_RECORDS ? CSV_STORE_CHUNK_RECORDS : share < 1024 ? 1024 : share;
    return 0;
}

// Hands a position's held-back records to the store, as a chunk of its
// newest column.
int store_pending(ExportCsvOptions *o, ExportCsvPosition *position)
{
    if (position->pending_count == 0)
        return 0;
    ExportCsvTempFileEntry &column = o->temp_file_entry[position->newest];
    const CsvStoreResult result =
        csv_store_append(&o->temp_store, &column.temp_chunks, position->pending, position->pending_count);
    if (result != CSV_STORE_OK)
        return raise_store(o, result, position->newest);
    position->pending_count = 0;
    return 0;
}

}  // namespace

int ExportCsvOptions_get_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index)
{
    for (uint32_t i = options->temp_file_size; i-- > 0;) {
        const int32_t c = options->temp_file_entry[i].temp_channel;
        if (c >= 0 && static_cast<uint32_t>(c) == channel) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

int ExportCsvOptions_get_empty_temp_index(ExportCsvOptions *options, uint32_t channel, uint32_t *index)
{
    const int32_t k = int_set_indexof(options->channel_mask, channel);
    if (k < 0) {
        export_fail(options->rules.released, "channel not found");
        return -1;
    }
    const uint32_t n = options->channel_mask->size;
    for (uint32_t i = static_cast<uint32_t>(k); i < options->temp_file_size; i += n) {
        if (options->temp_file_entry[i].temp_channel == -1) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

int ExportCsvOptions_new_temp(ExportCsvOptions *options, uint32_t channel, uint32_t *index)
{
    int found = ExportCsvOptions_get_empty_temp_index(options, channel, index);
    if (found < 0)
        return 1;
    if (found == 1)
        return 0;
    // Add a group: one column per listed channel, in list order.
    const uint32_t n = options->channel_mask->size;
    const uint32_t first = options->temp_file_size;
    void *grown = nullptr;
    if (first <= UINT32_MAX - n && size_t{first} + n <= SIZE_MAX / sizeof(ExportCsvTempFileEntry))
        grown = PyMem_RawRealloc(options->temp_file_entry, (size_t{first} + n) * sizeof(ExportCsvTempFileEntry));
    if (grown == nullptr) {
        raise_in(options->rules.released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError,
                 "ExportCsvOptions_new_temp PyMem_Realloc fail");
        return 1;
    }
    options->temp_file_entry = static_cast<ExportCsvTempFileEntry *>(grown);
    for (uint32_t i = first; i < first + n; i++) {
        ExportCsvTempFileEntry *column = &options->temp_file_entry[i];
        column->temp_channel = -1;
        column->temp_time_step = 0.0;
        column->temp_line_number = 0;
        column->temp_chunks = CsvChunkList{nullptr, 0, 0};
    }
    options->temp_file_size = first + n;
    // The first group makes the store that all columns share.
    if (raise_store(options, csv_store_open(&options->temp_store), first))
        return 1;
    found = ExportCsvOptions_get_empty_temp_index(options, channel, index);
    if (found != 1) {
        if (found == 0)
            export_fail(options->rules.released, "channel should be found");
        return 1;
    }
    return 0;
}

int ExportCsvOptions_init(ExportCsvOptions *options)
{
    return sample_rules_init(&options->rules);
}

int ExportCsvOptions_extend(ExportCsvOptions *options, uint32_t at_least_size)
{
    return sample_rules_extend(&options->rules, at_least_size);
}

void ExportCsvOptions_free(ExportCsvOptions *options)
{
    sample_rules_free(&options->rules);
    for (uint32_t i = 0; i < options->temp_file_size; i++)
        csv_chunk_list_free(&options->temp_file_entry[i].temp_chunks);
    PyMem_RawFree(options->temp_file_entry);
    options->temp_file_entry = nullptr;
    options->temp_file_size = 0;
    if (options->positions != nullptr) {
        for (uint32_t k = 0; k < options->channel_mask->size; k++)
            PyMem_RawFree(options->positions[k].pending);
        PyMem_RawFree(options->positions);
        options->positions = nullptr;
    }
    csv_store_close(&options->temp_store);
}

namespace {

// A line of the listed channel `channel`, at position k of the list.
// Defined here, where the sample callbacks inline it.
inline int append_line(ExportCsvOptions *options, uint32_t channel, int32_t k, double time_stamp, double value)
{
    if (options->positions == nullptr && make_positions(options))
        return 1;
    ExportCsvPosition *position = &options->positions[k];
    // A channel only ever writes to the column it took last, which is the
    // highest-numbered one it has: columns are taken lowest free first and
    // never given back.
    bool fresh = position->newest == NO_COLUMN;
    double start = 0.0;
    if (!fresh && options->limit_column_time != 0) {
        const ExportCsvTempFileEntry &column = options->temp_file_entry[position->newest];
        if (column.temp_line_number > options->at_least_row_number) {
            const double u = time_stamp / options->limit_column_time / 1000.0;
            if (column.temp_time_step < u) {
                fresh = true;
                start = u;
            }
        }
    }
    if (fresh) {
        uint32_t index;
        if (ExportCsvOptions_new_temp(options, channel, &index))
            return 1;
        if (position->newest != NO_COLUMN && store_pending(options, position))
            return 1;
        if (position->pending == nullptr) {
            position->pending =
                static_cast<CsvRecord *>(PyMem_RawMalloc(size_t{options->pending_capacity} * sizeof(CsvRecord)));
            if (position->pending == nullptr)
                return raise_store(options, CSV_STORE_NO_MEMORY, index);
        }
        ExportCsvTempFileEntry &column = options->temp_file_entry[index];
        column.temp_time_step = start;
        column.temp_channel = static_cast<int32_t>(channel);
        column.temp_line_number = 0;
        position->newest = index;
    } else if (position->pending_count == options->pending_capacity && store_pending(options, position)) {
        return 1;
    }
    position->pending[position->pending_count++] = CsvRecord{time_stamp, value};
    options->temp_file_entry[position->newest].temp_line_number++;
    return 0;
}

}  // namespace

int _export_csv_append_line(ExportCsvOptions *options, uint32_t channel, double time_stamp, double value)
{
    const int32_t k = position_of(options, channel);
    if (k < 0) {
        export_fail(options->rules.released, "channel not found");
        return 1;
    }
    return append_line(options, channel, k, time_stamp, value);
}

namespace {

int32_t _export_csv_decode_init(RecordingDataDecodeState *state, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_decode_init(_data=NULL)");
    sample_rules_accept_block(&static_cast<ExportCsvOptions *>(_data)->rules, state);
    return 0;
}

// A sample of a listed channel as a line of its newest column; the samples
// of other channels are dropped.
[[gnu::always_inline]] inline int take_raw(ExportCsvOptions *o, uint32_t channel, double t, int32_t value)
{
    const int32_t k = position_of(o, channel);
    return k >= 0 && append_line(o, channel, k, t, static_cast<double>(value));
}

// A sample of a listed channel into its accumulator; an interval it closes
// becomes a line.
[[gnu::always_inline]] inline int take_resampled(ExportCsvOptions *o, uint32_t channel, double t, int32_t value,
                                                 double step)
{
    return position_of(o, channel) >= 0 &&
           sample_rules_resample(&o->rules, channel, t, value, step, [o](uint32_t c, double start, double v) {
               return _export_csv_append_line(o, c, start, v);
           });
}

int32_t _export_csv_append_raw(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                               const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_raw(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    sample_rules_count(&o->rules, channel, value);
    if (value == nullptr || o->rules.valid_time_stamp == 0)
        return 0;
    return take_raw(o, channel, sample_rules_time(&o->rules, data_index), *value);
}

int32_t _export_csv_append_resample(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                                    const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_resample(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    sample_rules_count(&o->rules, channel, value);
    if (value == nullptr || o->rules.valid_time_stamp == 0)
        return 0;
    return take_resampled(o, channel, sample_rules_time(&o->rules, data_index), *value, sample_rules_step(&o->rules));
}

// The same two for runs of samples.
int32_t _export_csv_append_raw_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                                   const uint8_t *channels, const int32_t *values, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_raw(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    if (o->rules.valid_time_stamp == 0)
        return 0;
    sample_rules_count_run(&o->rules, count, channels);
    return sample_rules_take_run(&o->rules, first_index, count, channels, values,
                                 [o](uint32_t channel, double t, int32_t v) { return take_raw(o, channel, t, v); });
}

int32_t _export_csv_append_resample_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                                        const uint8_t *channels, const int32_t *values, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_resample(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    if (o->rules.valid_time_stamp == 0)
        return 0;
    sample_rules_count_run(&o->rules, count, channels);
    const double step = sample_rules_step(&o->rules);
    return sample_rules_take_run(
        &o->rules, first_index, count, channels, values,
        [o, step](uint32_t channel, double t, int32_t v) { return take_resampled(o, channel, t, v, step); });
}

// How a column's values print: by the channel number when the device's
// channels come in triples (resistance in its unit, the stored value / 1000).
enum class ValueText { plain, milli, kilo };

// Reads a column's records back in pieces, in line order.
struct ColumnCursor {
    uint64_t left;      // records not yet read back
    CsvRecord *buffer;  // `room` records
    uint32_t room;
    uint32_t used, filled;
    uint32_t chunk;     // next chunk to read from
    uint32_t in_chunk;  // records of it already read
    ValueText text;
};

// The next record of column `column` (`cursor->left` is not 0); null, with
// IOError raised, when it cannot be read.
const CsvRecord *next_record(ExportCsvOptions *o, const ExportCsvTempFileEntry &column, ColumnCursor *cursor)
{
    if (cursor->used == cursor->filled) {
        const CsvChunkList &chunks = column.temp_chunks;
        while (cursor->chunk < chunks.size && cursor->in_chunk == chunks.items[cursor->chunk].count) {
            cursor->chunk++;
            cursor->in_chunk = 0;
        }
        const CsvChunk &chunk = chunks.items[cursor->chunk];
        const uint32_t left = chunk.count - cursor->in_chunk;
        const uint32_t count = left < cursor->room ? left : cursor->room;
        const uint64_t offset = chunk.offset + uint64_t{cursor->in_chunk} * sizeof(CsvRecord);
        if (raise_store(o, csv_store_read(&o->temp_store, offset, cursor->buffer, count), 0))
            return nullptr;
        cursor->in_chunk += count;
        cursor->used = 0;
        cursor->filled = count;
    }
    cursor->left--;
    return &cursor->buffer[cursor->used++];
}

// Column i's header line of row `row` (0 or 1).
// The value column names the quantity of its channel, by which its values
// are scaled: on a device whose channels come in triples, by the channel
// number; voltage on any other device.
char *put_column_header(const ExportCsvOptions *o, char *p, uint32_t i, uint32_t row)
{
    if (!o->device_identify || i == 0)
        *p++ = '#';
    const uint32_t channel = o->channel_mask->storage[i % o->channel_mask->size];
    if (row == 0) {
        std::memcpy(p, "channel,", 8);
        return numfmt::format_u32(p + 8, shown_channel(o, channel));
    }
    const RecordingQuantity *q = recording_channel_quantity(o->device_identify != 0, channel);
    const size_t name = std::strlen(q->name), unit = std::strlen(q->unit);
    std::memcpy(p, "time[ms],", 9);
    p += 9;
    std::memcpy(p, q->name, name);
    p += name;
    *p++ = '[';
    std::memcpy(p, q->unit, unit);
    p += unit;
    *p++ = ']';
    return p;
}

char *put_record(char *p, const CsvRecord &record, ValueText text)
{
    p = numfmt::format_fixed<4>(p, record.time);
    *p++ = ',';
    switch (text) {
    case ValueText::milli:
        return numfmt::format_fixed<3>(p, record.value);
    case ValueText::kilo:
        return numfmt::format_fixed<3>(p, record.value / RECORDING_TRIPLE_QUANTITIES[2].divisor);
    case ValueText::plain:
        break;
    }
    return numfmt::format_fixed<6>(p, record.value);
}

// Read-back memory for all columns together; each column reads at least a
// few records at a time however many columns there are.
constexpr size_t READ_BUDGET_RECORDS = (size_t{2} << 20) / sizeof(CsvRecord);
constexpr uint32_t READ_MIN_RECORDS = 16;

// Row assembly after the data files: the store's records of all columns,
// read in lockstep, up to and including the first row in which no column had
// a line.  Runs inside the release `o->rules.released` and lets signal handlers
// stop it.
int write_rows(ExportCsvOptions *o, ExportFile *export_file)
{
    const uint32_t m = o->temp_file_size;
    if (o->positions != nullptr) {
        for (uint32_t k = 0; k < o->channel_mask->size; k++) {
            if (store_pending(o, &o->positions[k]))
                return 1;
            PyMem_RawFree(o->positions[k].pending);
            o->positions[k].pending = nullptr;
        }
    }
    if (raise_store(o, csv_store_flush(&o->temp_store), 0))
        return 1;
    ColumnCursor *cursors = nullptr;
    CsvRecord *buffers = nullptr;
    if (m > 0) {
        cursors = static_cast<ColumnCursor *>(PyMem_RawCalloc(m, sizeof(ColumnCursor)));
        if (cursors == nullptr)
            return raise_store(o, CSV_STORE_NO_MEMORY, 0);
    }
    // The lines of a column are counted from its chunks: a count that
    // does not wrap, however many lines a column that never splits gets.
    uint32_t with_data = 0;
    uint64_t rows = 0;  // data rows
    for (uint32_t i = 0; i < m; i++) {
        const ExportCsvTempFileEntry &column = o->temp_file_entry[i];
        ColumnCursor &cursor = cursors[i];
        for (uint32_t c = 0; c < column.temp_chunks.size; c++)
            cursor.left += column.temp_chunks.items[c].count;
        with_data += cursor.left > 0 ? 1 : 0;
        rows = cursor.left > rows ? cursor.left : rows;
        const uint32_t channel = static_cast<uint32_t>(column.temp_channel);
        cursor.text = !o->device_identify ? ValueText::plain
                      : channel % 3 == 1  ? ValueText::milli
                      : channel % 3 == 2  ? ValueText::kilo
                                          : ValueText::plain;
    }
    if (with_data > 0) {
        size_t room = READ_BUDGET_RECORDS / with_data;
        room = room > CSV_STORE_CHUNK_RECORDS ? CSV_STORE_CHUNK_RECORDS
               : room < READ_MIN_RECORDS      ? READ_MIN_RECORDS
                                              : room;
        if (with_data <= SIZE_MAX / sizeof(CsvRecord) / room)
            buffers = static_cast<CsvRecord *>(PyMem_RawMalloc(with_data * room * sizeof(CsvRecord)));
        if (buffers == nullptr) {
            PyMem_RawFree(cursors);
            return raise_store(o, CSV_STORE_NO_MEMORY, 0);
        }
        CsvRecord *next_buffer = buffers;
        for (uint32_t i = 0; i < m; i++) {
            if (cursors[i].left > 0) {
                cursors[i].buffer = next_buffer;
                cursors[i].room = static_cast<uint32_t>(room);
                next_buffer += room;
            }
        }
    }
    int failed = 0;
    // Two header rows, the data rows, and the row without lines that ends
    // the table.
    // Without columns the rows part is that one row, empty.
    const uint64_t last_row = m > 0 ? rows + 2 : 0;
    // The cells go straight into the export file's buffer, at a position
    // kept here: a cell and a row's end fit wherever it stands up to `last`.
    ExportFile *out = export_file;
    char *p = out->buffer + out->used;
    const char *last = out->buffer + out->capacity - (EXPORT_LINE_ROOM + 1);
    // The rows are the second pass of a CSV export's progress: its share of
    // the data files' bytes, row by row.
    ExportProgress *progress = o->progress;
    const uint64_t read = progress != nullptr ? progress->done : 0;
    for (uint64_t row = 0; row <= last_row && !failed; row++) {
        if (progress != nullptr)
            progress->done = read + static_cast<uint64_t>(static_cast<double>(read) * row / (last_row + 1));
        if (o->rules.released != nullptr && o->rules.released->check_signals(m) != 0) {
            failed = 1;
            break;
        }
        for (uint32_t i = 0; i < m; i++) {
            if (p > last) {
                export_file_commit(out, p);
                export_file_flush(out);
                p = out->buffer;
            }
            if (i > 0)
                *p++ = ',';
            const ExportCsvTempFileEntry &column = o->temp_file_entry[i];
            if (row < 2) {
                p = put_column_header(o, p, i, static_cast<uint32_t>(row));
            } else if (cursors[i].left > 0) {
                const CsvRecord *record = next_record(o, column, &cursors[i]);
                if (record == nullptr) {
                    failed = 1;
                    break;
                }
                p = put_record(p, *record, cursors[i].text);
            } else {
                *p++ = ',';  // no line: an empty time and value cell
            }
        }
        if (!failed)
            *p++ = '\n';
    }
    export_file_commit(out, p);
    PyMem_RawFree(cursors);
    PyMem_RawFree(buffers);
    if (failed)
        return 1;
    csv_store_close(&o->temp_store);
    return 0;
}

}  // namespace

int export_csv_init(RecordingMeta *recording_meta, ExportFile *export_file, void *_options)
{
    if (export_check_callback("export_csv_init", recording_meta, export_file, _options))
        return 1;
    if (recording_check_data_format(recording_meta))
        return 1;
    auto *o = static_cast<ExportCsvOptions *>(_options);
    o->export_file = export_file;
    o->device_identify = recording_device_identify(recording_meta) ? 1 : 0;
    if (!o->include_header)
        return 0;
    char address[RECORDING_ADDRESS_TEXT_SIZE];
    recording_device_address_text(recording_meta, address);
    // The header is as long as the parameters make it, and the file may be
    // slow: without the lock.
    LockRelease released;
    export_file_puts(export_file, "#device,");
    export_file_puts(export_file, recording_meta->device_name);
    export_file_puts(export_file, ",");
    export_file_puts(export_file, address);
    export_file_puts(export_file, "\n#parameter\n");
    return export_write_parameters(recording_meta, export_file, o->shift_channel != 0, "#", ",", ",", &released);
}

int export_csv_func(RecordingMeta *recording_meta, ExportFile *export_file, int file_index, FILE *recording_file,
                    void *_options)
{
    if (export_check_callback("export_csv_func", recording_meta, export_file, _options))
        return 1;
    auto *o = static_cast<ExportCsvOptions *>(_options);
    if (file_index >= 0) {
        const bool raw = o->rules.resample_rate == 0;
        const int fd = recording_file_descriptor(recording_meta, static_cast<uint32_t>(file_index), recording_file);
        return export_decode_data_file("export_csv_func", recording_file, fd, _export_csv_decode_init,
                                       raw ? _export_csv_append_raw : _export_csv_append_resample,
                                       raw ? _export_csv_append_raw_run : _export_csv_append_resample_run, o, &o->rules,
                                       o->progress, o->damage, static_cast<uint32_t>(file_index));
    }
    // Draining the accumulators and assembling the rows take about as long
    // as decoding: other threads run meanwhile, and progress is reported.
    LockRelease released;
    if (o->progress != nullptr)
        released.set_tick(export_progress_tick, o->progress);
    o->rules.released = &released;
    const int failed =
        sample_rules_drain(
            &o->rules, [o](uint32_t c, double start, double v) { return _export_csv_append_line(o, c, start, v); }) ||
        write_rows(o, export_file);
    o->rules.released = nullptr;
    return failed;
}
