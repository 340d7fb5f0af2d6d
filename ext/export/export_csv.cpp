// CSV exporter: every selected channel gets a time and value column pair.
//
// Samples arrive block by block with the channels interleaved, so each column
// pair is written to an anonymous temporary file of its own while the data
// files are decoded, and the rows are assembled from these files in one pass
// at the end.  Once a column holds more than `at_least_row_number` lines and
// the recording time has moved on, the channel continues in a new group of
// columns to the right.  Memory holds only the column table and one
// accumulator per channel, however long the recording is.
#include "export.h"

namespace {

uint32_t shown_channel(const ExportCsvOptions *o, uint32_t channel)
{
    return channel + (o->shift_channel ? 1 : 0);
}

// Devices whose channels come in triples of current, voltage and resistance.
uint8_t device_identify(const RecordingMeta *meta)
{
    if (meta->device_name[0] == 'E')
        return 1;
    const uint8_t *s = meta->device_serial;
    return s[0] == 0 && s[1] == 2 && s[2] == 1 && s[3] >= 2 && s[3] <= 5 && s[4] == 0 && s[5] == 0;
}

void write_column_header(const ExportCsvOptions *o, FILE *file, uint32_t column, uint32_t channel)
{
    static const char *const units[3] = {"current[nA]", "voltage[uV]", "resister[kohm]"};
    const char *mark = "#";
    const char *unit = "voltage[uV]";
    if (o->device_identify) {
        mark = column == 0 ? "#" : "";
        unit = units[column % 3];
    }
    std::fprintf(file, "%schannel,%u\n%stime[ms],%s\n", mark, shown_channel(o, channel), mark, unit);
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
        raise_in(options->released, PyExc_RuntimeError, "channel not found");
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
    void *grown = PyMem_RawRealloc(options->temp_file_entry, (first + n) * sizeof(ExportCsvTempFileEntry));
    if (grown == nullptr) {
        raise_in(options->released, PyExc_RuntimeError, "ExportCsvOptions_new_temp PyMem_Realloc fail");
        return 1;
    }
    options->temp_file_entry = static_cast<ExportCsvTempFileEntry *>(grown);
    for (uint32_t i = first; i < first + n; i++) {
        ExportCsvTempFileEntry *column = &options->temp_file_entry[i];
        column->temp_channel = -1;
        column->temp_time_step = 0.0;
        column->temp_line_number = 0;
        column->pending.used = 0;
        column->temp_file = std::tmpfile();
        // Counted at once, so that clean-up closes it whatever happens next.
        options->temp_file_size = i + 1;
        if (column->temp_file == nullptr) {
            raise_in(options->released, PyExc_RuntimeError, "ExportCsvOptions_new_temp tmpfile() for column : %u", i);
            return 1;
        }
        write_column_header(options, column->temp_file, i, options->channel_mask->storage[i % n]);
    }
    found = ExportCsvOptions_get_empty_temp_index(options, channel, index);
    if (found != 1) {
        if (found == 0)
            raise_in(options->released, PyExc_RuntimeError, "channel should be found");
        return 1;
    }
    return 0;
}

int ExportCsvOptions_init(ExportCsvOptions *options)
{
    return export_options_init(options);
}

int ExportCsvOptions_extend(ExportCsvOptions *options, uint32_t at_least_size)
{
    return export_entries_extend(options, at_least_size);
}

void ExportCsvOptions_free(ExportCsvOptions *options)
{
    export_entries_free(options);
    for (uint32_t i = 0; i < options->temp_file_size; i++) {
        if (options->temp_file_entry[i].temp_file != nullptr)
            std::fclose(options->temp_file_entry[i].temp_file);
    }
    PyMem_RawFree(options->temp_file_entry);
    options->temp_file_entry = nullptr;
    options->temp_file_size = 0;
}

int _export_csv_append_line(ExportCsvOptions *options, uint32_t channel, double time_stamp, double value)
{
    uint32_t index;
    bool fresh = true;
    double start = 0.0;
    if (ExportCsvOptions_get_temp_index(options, channel, &index)) {
        fresh = false;
        if (options->limit_column_time != 0) {
            const double u = time_stamp / options->limit_column_time / 1000.0;
            const ExportCsvTempFileEntry &column = options->temp_file_entry[index];
            if (column.temp_time_step < u && column.temp_line_number > options->at_least_row_number) {
                fresh = true;
                start = u;
            }
        }
    }
    if (fresh) {
        if (ExportCsvOptions_new_temp(options, channel, &index))
            return 1;
        ExportCsvTempFileEntry &column = options->temp_file_entry[index];
        column.temp_time_step = start;
        column.temp_channel = static_cast<int32_t>(channel);
        column.temp_line_number = 0;
    }
    ExportCsvTempFileEntry &column = options->temp_file_entry[index];
    if (column.temp_file == nullptr)
        return export_fail(options->released, "ExportCsvOptions->temp_file[channel] = NULL");
    char *p = export_buffer_reserve(&column.pending, column.temp_file, EXPORT_LINE_ROOM);
    p = numfmt::format_fixed<4>(p, time_stamp);
    *p++ = ',';
    if (options->device_identify && channel % 3 == 1)
        p = numfmt::format_fixed<3>(p, value);
    else if (options->device_identify && channel % 3 == 2)
        p = numfmt::format_fixed<3>(p, value / 1000.0);
    else
        p = numfmt::format_fixed<6>(p, value);
    *p++ = '\n';
    export_buffer_commit(&column.pending, p);
    column.temp_line_number++;
    return 0;
}

namespace {

int32_t _export_csv_decode_init(RecordingDataDecodeState *state, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_decode_init(_data=NULL)");
    export_accept_block(static_cast<ExportCsvOptions *>(_data), state);
    return 0;
}

// The filters both sample callbacks apply.
bool exported(const ExportCsvOptions *o, uint32_t channel, const int32_t *value)
{
    return value != nullptr && o->valid_time_stamp != 0 && int_set_contain(o->channel_mask, channel);
}

int32_t _export_csv_append_raw(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                               const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_raw(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    if (!exported(o, channel, value))
        return 0;
    return _export_csv_append_line(o, channel, export_sample_time(o, data_index), static_cast<double>(*value));
}

int32_t _export_csv_append_resample(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                                    const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_csv_append_resample(_data=NULL)");
    auto *o = static_cast<ExportCsvOptions *>(_data);
    if (!exported(o, channel, value))
        return 0;
    return export_resample(o, channel, export_sample_time(o, data_index), *value,
                           [o](uint32_t c, double start, double v) { return _export_csv_append_line(o, c, start, v); });
}

enum class Line { copied, none, failed };

// Copies the next line of a column, without its newline and after a comma
// when `leading_comma` is set, to `out`.  Line::none, writing nothing, when
// the column has no further line; Line::failed when reading it failed.
// Lines of any length are copied whole.
Line copy_line(FILE *column, ExportBuffer<8192> *out, FILE *export_file, bool leading_comma)
{
    constexpr size_t chunk = 1024;
    char *p = export_buffer_reserve(out, export_file, chunk + 1);
    if (leading_comma)
        *p++ = ',';  // kept only when a line follows
    if (std::fgets(p, chunk, column) == nullptr)
        return std::ferror(column) ? Line::failed : Line::none;
    for (;;) {
        const size_t n = std::strlen(p);
        if (n > 0 && p[n - 1] == '\n') {
            export_buffer_commit(out, p + n - 1);
            return Line::copied;
        }
        export_buffer_commit(out, p + n);
        p = export_buffer_reserve(out, export_file, chunk);
        if (std::fgets(p, chunk, column) == nullptr)
            return std::ferror(column) ? Line::failed : Line::copied;
    }
}

// Assembles the rows from the column files, read in lockstep, up to and
// including the first row in which no column had a line.  Runs inside the
// release `o->released` and lets signal handlers stop it.
int write_rows(ExportCsvOptions *o, FILE *export_file)
{
    const uint32_t m = o->temp_file_size;
    for (uint32_t i = 0; i < m; i++) {
        FILE *column = o->temp_file_entry[i].temp_file;
        if (column == nullptr)
            return export_fail(o->released, "ExportCsvOptions->temp_file[channel] = NULL");
        export_buffer_flush(&o->temp_file_entry[i].pending, column);
        if (std::fflush(column) != 0 || std::ferror(column)) {
            raise_in(o->released, PyExc_IOError, "file error during column file");
            return 1;
        }
        std::rewind(column);
    }
    ExportBuffer<8192> out;
    out.used = 0;
    for (;;) {
        if (o->released != nullptr && o->released->check_signals(m) != 0)
            return 1;
        uint32_t missing = 0;
        for (uint32_t i = 0; i < m; i++) {
            const Line line = copy_line(o->temp_file_entry[i].temp_file, &out, export_file, i > 0);
            if (line == Line::failed) {
                export_buffer_flush(&out, export_file);
                raise_in(o->released, PyExc_IOError, "file error during column file");
                return 1;
            }
            if (line == Line::none) {
                missing++;
                char *p = export_buffer_reserve(&out, export_file, 2);
                *p++ = ',';
                if (i > 0)
                    *p++ = ',';
                export_buffer_commit(&out, p);
            }
        }
        char *p = export_buffer_reserve(&out, export_file, 1);
        *p++ = '\n';
        export_buffer_commit(&out, p);
        if (missing == m)
            break;
    }
    export_buffer_flush(&out, export_file);
    for (uint32_t i = 0; i < m; i++) {
        std::fclose(o->temp_file_entry[i].temp_file);
        o->temp_file_entry[i].temp_file = nullptr;
    }
    return 0;
}

}  // namespace

int export_csv_init(RecordingMeta *recording_meta, FILE *export_file, void *_options)
{
    if (export_check_callback("export_csv_init", recording_meta, export_file, _options))
        return 1;
    if (!export_data_format_ok(recording_meta->data_format))
        return export_fail(nullptr, "illegal recording meta encode data format");
    auto *o = static_cast<ExportCsvOptions *>(_options);
    o->export_file = export_file;
    o->device_identify = device_identify(recording_meta);
    if (!o->include_header)
        return 0;
    const uint8_t *a = recording_meta->device_address;
    std::fprintf(export_file, "#device,%s,%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX\n#parameter\n",
                 recording_meta->device_name, a[5], a[4], a[3], a[2], a[1], a[0]);
    return export_write_parameters(recording_meta, export_file, o->shift_channel != 0, "#", ",", ",");
}

int export_csv_func(RecordingMeta *recording_meta, FILE *export_file, int file_index, FILE *recording_file,
                    void *_options)
{
    if (export_check_callback("export_csv_func", recording_meta, export_file, _options))
        return 1;
    auto *o = static_cast<ExportCsvOptions *>(_options);
    if (file_index >= 0) {
        return export_decode_data_file("export_csv_func", recording_file, _export_csv_decode_init,
                                       o->resample_rate == 0 ? _export_csv_append_raw : _export_csv_append_resample, o);
    }
    // Draining the accumulators and assembling the rows take about as long
    // as decoding: other threads run meanwhile.
    LockRelease released;
    o->released = &released;
    const int failed = export_resample_drain(o, [o](uint32_t c, double start,
                                                    double v) { return _export_csv_append_line(o, c, start, v); }) ||
                       write_rows(o, export_file);
    o->released = nullptr;
    return failed;
}
