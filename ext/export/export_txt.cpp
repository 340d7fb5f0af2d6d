// TXT exporter: a comment header, then one line per sample ("time channel
// value"), or per channel and output interval when resampling, written
// straight into the export file while the data files are decoded.
#include "export.h"

namespace {

// Only the printed number moves: with shift_channel set, channel 0 appears as 1, while the
// counting and resampling calls below still get the channel as it was decoded.
uint32_t shown_channel(const ExportTxtOptions *o, uint32_t channel)
{
    return channel + (o->shift_channel ? 1 : 0);
}

// One sample's line: "%.4f %u %d\n", the time's integer digits kept in
// `digits` for the next line.
[[gnu::always_inline]] inline char *put_sample_line(char *p, double time, uint32_t channel, int32_t value,
                                                    numfmt::WholeDigits *digits)
{
    // The whole digits are stored as a block of 8 or 24 bytes whatever their count, so bytes after
    // the returned end may be overwritten; the fields that follow replace them. A time of 12.5,
    // channel 3 and value -7 give "12.5000 3 -7".
    p = numfmt::format_fixed_run<4>(p, time, digits);
    *p++ = ' ';
    p = numfmt::format_u32(p, channel);
    *p++ = ' ';
    p = numfmt::format_i32(p, value);
    *p++ = '\n';
    return p;
}

// One resampled line: "%.<precision>f %u %f\n".
void write_interval_line(ExportTxtOptions *o, unsigned precision, uint32_t channel, double start, double value)
{
    // The room is reserved before any formatting and the commit takes the end of the text, so the
    // line's length need not be known beforehand.
    char *line = export_file_reserve(o->export_file, EXPORT_LINE_ROOM);
    char *p = numfmt::format_fixed(line, start, precision);
    *p++ = ' ';
    p = numfmt::format_u32(p, shown_channel(o, channel));
    *p++ = ' ';
    p = numfmt::format_fixed<6>(p, value);
    *p++ = '\n';
    export_file_commit(o->export_file, p);
}

// Feeds a sample to its channel's accumulator; the line of an interval it
// closes has a time with four decimals.
[[gnu::always_inline]] inline int take_resampled(ExportTxtOptions *o, uint32_t channel, double t, int32_t value,
                                                 double step)
{
    // The channel goes in unshifted, and write_interval_line applies the shift when the line is
    // printed. Shifting here as well would add 1 twice.
    return sample_rules_resample(&o->rules, channel, t, value, step, [o](uint32_t c, double start, double v) {
        write_interval_line(o, 4, c, start, v);
        return 0;
    });
}

int32_t _export_txt_decode_init(RecordingDataDecodeState *state, void *_data)
{
    // Without options there is no o->rules.released to use, so the error goes through the decoder
    // state's own pointer; the append callbacks below do the same.
    if (_data == nullptr)
        return export_fail(state->released, "_decode_init(_data=NULL)");
    auto *o = static_cast<ExportTxtOptions *>(_data);
    sample_rules_accept_block(&o->rules, state);
    o->times.count = 0;  // a new block: new times
    return 0;
}

// Takes one sample. It is handed to the counting before the test for a null value or a missing
// time stamp, so a sample that gets no line still reaches sample_rules_count.
int32_t _export_txt_append_raw(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                               const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_txt_append_raw(_data=NULL)");
    auto *o = static_cast<ExportTxtOptions *>(_data);
    sample_rules_count(&o->rules, channel, value);
    if (value == nullptr || o->rules.valid_time_stamp == 0)
        return 0;
    if (o->export_file == nullptr)
        return export_fail(o->rules.released, "ExportTxtOptions->export_file = NULL");
    char *p = export_file_reserve(o->export_file, EXPORT_LINE_ROOM);
    // time_digits is shared with the run callback, so a run can go on with the digits left by a
    // single sample and the other way round.
    p = put_sample_line(p, export_sample_time_of_run(o, data_index), shown_channel(o, channel), *value,
                        &o->time_digits);
    export_file_commit(o->export_file, p);
    return 0;
}

// The same for a run of samples: the lines are assembled in the export
// file's buffer in a loop that keeps the position and the time's integer
// digits at hand.
int32_t _export_txt_append_raw_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                                   const uint8_t *channels, const int32_t *values, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_txt_append_raw(_data=NULL)");
    auto *o = static_cast<ExportTxtOptions *>(_data);
    if (o->rules.valid_time_stamp == 0 || count == 0)
        return 0;
    sample_rules_count_run(&o->rules, count, channels);
    if (o->export_file == nullptr)
        return export_fail(o->rules.released, "ExportTxtOptions->export_file = NULL");
    // The array is of fixed size, so a run must not hold more than RECORDING_RUN_MAX samples.
    double times[RECORDING_RUN_MAX];
    sample_rules_times(&o->rules, first_index, count, times);
    const uint32_t shift = o->shift_channel ? 1 : 0;
    ExportFile *out = o->export_file;
    // A working copy for the loop; it must be stored back after the last line, or the next call
    // starts from older digits.
    numfmt::WholeDigits digits = o->time_digits;
    char *p = out->buffer + out->used;
    // With a capacity of 1000 and a line room of 400, say, the last permitted start is offset 600,
    // which leaves exactly 400 bytes. The capacity must therefore be no smaller than
    // EXPORT_LINE_ROOM.
    const char *last = out->buffer + out->capacity - EXPORT_LINE_ROOM;  // a line fits up to here
    for (uint32_t k = 0; k < count; k++) {
        if (p > last) {
            // The loop moves only p, so the file's own count of used bytes is behind until this
            // commit; flushing first would miss the lines written since the last one. Writing then
            // restarts at the beginning of the buffer.
            export_file_commit(out, p);
            export_file_flush(out);
            p = out->buffer;
        }
        // The sum is in 32 bits although the channels are bytes, so channel 255 shifted prints as
        // 256 and does not wrap to 0.
        p = put_sample_line(p, times[k], channels[k] + shift, values[k], &digits);
    }
    export_file_commit(out, p);
    o->time_digits = digits;
    return 0;
}

int32_t _export_txt_append_resample(RecordingDataDecodeState *state, uint32_t data_index, uint32_t, uint32_t channel,
                                    const int32_t *value, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_txt_append_resample(_data=NULL)");
    auto *o = static_cast<ExportTxtOptions *>(_data);
    sample_rules_count(&o->rules, channel, value);
    if (value == nullptr || o->rules.valid_time_stamp == 0)
        return 0;
    // Tested before the sample is accumulated, because taking it may close an interval and write
    // that interval's line at once.
    if (o->export_file == nullptr)
        return export_fail(o->rules.released, "ExportTxtOptions->export_file = NULL");
    return take_resampled(o, channel, sample_rules_time(&o->rules, data_index), *value, sample_rules_step(&o->rules));
}

int32_t _export_txt_append_resample_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count,
                                        const uint8_t *channels, const int32_t *values, void *_data)
{
    if (_data == nullptr)
        return export_fail(state->released, "_export_txt_append_resample(_data=NULL)");
    auto *o = static_cast<ExportTxtOptions *>(_data);
    if (o->rules.valid_time_stamp == 0 || count == 0)
        return 0;
    sample_rules_count_run(&o->rules, count, channels);
    if (o->export_file == nullptr)
        return export_fail(o->rules.released, "ExportTxtOptions->export_file = NULL");
    // Worked out once and captured by the lambda, as all samples of the run use the same step.
    const double step = sample_rules_step(&o->rules);
    return sample_rules_take_run(
        &o->rules, first_index, count, channels, values,
        [o, step](uint32_t channel, double t, int32_t v) { return take_resampled(o, channel, t, v, step); });
}

}  // namespace

// Sets up the sampling rules only. The export file is attached by export_txt_init, and time_digits
// must have length 0 before the first line, which is how format_fixed_run knows that no digits are
// kept yet.
int ExportTxtOptions_init(ExportTxtOptions *options)
{
    return sample_rules_init(&options->rules);
}

void ExportTxtOptions_free(ExportTxtOptions *options)
{
    sample_rules_free(&options->rules);
}

int ExportTxtOptions_extend(ExportTxtOptions *options, uint32_t at_least_size)
{
    return sample_rules_extend(&options->rules, at_least_size);
}

// Must run before export_txt_func, since it attaches the file that the append callbacks require.
// Both checks come before the first write, so a recording refused by them leaves no part of a
// header. Returns 0, or 1 on failure.
int export_txt_init(RecordingMeta *recording_meta, ExportFile *export_file, void *_options)
{
    if (export_check_callback("export_txt_init", recording_meta, export_file, _options))
        return 1;
    if (recording_check_data_format(recording_meta))
        return 1;
    auto *o = static_cast<ExportTxtOptions *>(_options);
    o->export_file = export_file;
    char address[RECORDING_ADDRESS_TEXT_SIZE];
    recording_device_address_text(recording_meta, address);
    // The header is as long as the parameters make it, and the file may be
    // slow: without the lock.
    LockRelease released;
    export_file_puts(export_file, "# device_name ");
    export_file_puts(export_file, recording_meta->device_name);
    export_file_puts(export_file, "\n# mac_address ");
    export_file_puts(export_file, address);
    export_file_puts(export_file, "\n\n# parameter\n");
    if (export_write_parameters(recording_meta, export_file, o->shift_channel != 0, "# ", " ", ", ", &released))
        return 1;
    export_file_puts(export_file, "\n# time_stamp[ms] channel value\n");
    return 0;
}

// Called in two ways: an index from 0 up decodes that data file, and a negative one writes the
// intervals still open. The negative call belongs after the last data file, because an interval
// can go on from one file into the next.
int export_txt_func(RecordingMeta *recording_meta, ExportFile *export_file, int file_index, FILE *recording_file,
                    void *_options)
{
    if (export_check_callback("export_txt_func", recording_meta, export_file, _options))
        return 1;
    auto *o = static_cast<ExportTxtOptions *>(_options);
    if (file_index >= 0) {
        // A rate of 0 selects one line per sample. The single and the run callback are chosen by
        // the same flag, so both treat the samples of a file alike.
        const bool raw = o->rules.resample_rate == 0;
        const int fd = recording_file_descriptor(recording_meta, static_cast<uint32_t>(file_index), recording_file);
        return export_decode_data_file("export_txt_func", recording_file, fd, _export_txt_decode_init,
                                       raw ? _export_txt_append_raw : _export_txt_append_resample,
                                       raw ? _export_txt_append_raw_run : _export_txt_append_resample_run, o, &o->rules,
                                       o->progress, o->damage, static_cast<uint32_t>(file_index));
    }
    // The intervals still open; their lines may fill the buffer, whose write
    // may wait: without the lock.
    LockRelease released;
    // Lends the rules a pointer to a local object for the length of the drain. It is taken back
    // before the return on success and failure alike, since it would dangle once this function
    // ends.
    o->rules.released = &released;
    const int failed = sample_rules_drain(&o->rules, [o](uint32_t c, double start, double v) {
        // These closing lines have two decimals, where an interval closed by a later sample has
        // four: a start of 1500 prints as 1500.00 here and as 1500.0000 there.
        write_interval_line(o, 2, c, start, v);
        return 0;
    });
    o->rules.released = nullptr;
    return failed;
}
