// Streaming decoder of sample blocks.
//
// The decoder is a resumable state machine: it consumes what it can of the
// bytes offered, keeps in `remind` how many it wants next and hands every
// sample to the caller's append callback.  It allocates nothing, copies
// nothing and keeps no global data, so blocks may be decoded on several
// threads at once with separate states, with or without the interpreter lock.
#include "recording.h"

#include <cstdio>
#include <cstring>

namespace {

int32_t finish(RecordingDataDecodeState *s, int32_t consumed)
{
    s->state = DECODE_FINISHED;
    s->remind = 0;
    return consumed;
}

// Fails the call; the exception, if any, has been raised by the caller.
int32_t fail(RecordingDataDecodeState *s)
{
    s->state = DECODE_FINISHED;
    s->remind = 0;
    return -1;
}

// Fails the call with RuntimeError "illegal data width : 0x..." for `width`.
int32_t fail_width(RecordingDataDecodeState *s, uint32_t width)
{
    const ErrorCode text(width);
    raise_in(s->released, error_kind::WIDTH.with(text.text), PyExc_RuntimeError, "illegal data width : %s.", text.text);
    return fail(s);
}

// Lowers `remind` by what a sample-data call consumed, never below 0.
int32_t consumed_partly(RecordingDataDecodeState *s, uint32_t offset)
{
    s->remind = s->remind > offset ? s->remind - offset : 0;
    return static_cast<int32_t>(offset);
}

// Runs the init callback once per block: a negative result skips the
// block's samples, a positive one fails the call (the callback has raised).
bool call_init(RecordingDataDecodeState *s)
{
    s->skip_data = 0;
    int32_t r = s->init_func(s, s->append_data);
    if (r < 0)
        s->skip_data = 1;
    return r <= 0;
}

int32_t decode_header(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    if (size == 0)
        return finish(s, 0);
    if (size < BLOCK_HEADER_SIZE) {
        raise_in(s->released, error_kind::BAD_BLOCK, PyExc_IndexError, "header size over bytes length");
        return fail(s);
    }
    // The fixed part only: the length field of formats 1 to 3 is the next step.
    BlockHeaderFields fields;
    block_header_read(buf, BLOCK_HEADER_SIZE, &fields);
    s->format = fields.format;
    s->device = fields.device;
    s->channel = fields.channel;
    s->data_width = fields.width;
    s->time_stamp = fields.time_stamp;
    s->sample_rate = 0;
    if (s->format > 3) {
        const ErrorCode format(s->format);
        raise_in(s->released, error_kind::FORMAT.with(format.text), PyExc_RuntimeError, "illegal format : %s.",
                 format.text);
        return fail(s);
    }
    if (s->data_width < 1 || s->data_width > 4)
        return fail_width(s, s->data_width);
    if (s->format == 0) {
        s->state = DECODE_SINGLE_VALUE;
        s->remind = s->data_width;
    } else {
        s->state = DECODE_LENGTH;
        s->remind = BLOCK_LENGTH_FIELD_SIZE;
    }
    return BLOCK_HEADER_SIZE;
}

int32_t decode_single_value(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    if (size < s->data_width) {
        raise_in(s->released, error_kind::BAD_BLOCK, PyExc_IndexError, "end of data");
        return fail(s);
    }
    if (!call_init(s))
        return fail(s);
    int32_t value = block_value_decode(buf, s->data_width);
    if (s->skip_data == 0 && s->append_func(s, 0, s->device, s->channel, &value, s->append_data) != 0)
        return fail(s);
    return finish(s, static_cast<int32_t>(s->data_width));
}

int32_t decode_length(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    if (size < BLOCK_LENGTH_FIELD_SIZE) {
        raise_in(s->released, error_kind::BAD_BLOCK, PyExc_IndexError, "end of data");
        return fail(s);
    }
    s->data_length = block_length_count(buf);
    s->data_index = 0;
    s->sample_rate = block_length_rate(buf);
    if (!call_init(s))
        return fail(s);
    if (s->data_length == 0)
        return finish(s, BLOCK_LENGTH_FIELD_SIZE);
    // The init callback may have changed data_length; the sizes are computed
    // in 64 bits and saturated so that no value can make them wrap.
    const uint64_t want = block_data_size(s->format, s->data_length, s->data_width);
    s->state = s->format == 3 ? DECODE_SAMPLES_PRESENCE : DECODE_SAMPLES;
    s->remind = want > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(want);
    return BLOCK_LENGTH_FIELD_SIZE;
}

// Sample data of formats 1 and 2, specialised by width and layout so that the
// per-sample work is a few loads and one callback call.
template <uint32_t W, bool WithChannel>
int32_t decode_frames(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    constexpr uint32_t frame = W + (WithChannel ? 1 : 0);
    const RecordingDataAppendFunction append = s->append_func;
    const uint32_t device = s->device;
    const bool deliver = s->skip_data == 0;
    uint32_t channel = s->channel;
    uint32_t offset = 0;
    uint32_t index = s->data_index;
    const uint32_t length = s->data_length;
    // Whole frames available in this call, bounded by the samples left.
    uint32_t frames = size / frame;
    if (frames > length - index)
        frames = length - index;
    if (!deliver) {  // a block passed over: its frames are stepped over whole
        s->data_index = index + frames;
        offset = frames * frame;
        if (s->data_index >= length)
            return finish(s, static_cast<int32_t>(offset));
        return consumed_partly(s, offset);
    }
    const RecordingDataAppendRunFunction append_run = s->append_run;
    if (append_run != nullptr) {
        // Runs of decoded samples: one callback call per run, whose loop
        // the callee can keep tight, instead of one per sample.
        uint8_t channels[RECORDING_RUN_MAX];
        int32_t values[RECORDING_RUN_MAX];
        const bool channels_only = s->channels_only != 0;
        if (channels_only)
            std::memset(values, 0, sizeof values);
        while (frames > 0) {
            const uint32_t count = frames < RECORDING_RUN_MAX ? frames : RECORDING_RUN_MAX;
            const uint8_t *p = buf + offset;
            if (channels_only) {
                for (uint32_t k = 0; k < count; k++, p += frame)
                    channels[k] = WithChannel ? p[0] : static_cast<uint8_t>(channel);
            } else {
                for (uint32_t k = 0; k < count; k++, p += frame) {
                    channels[k] = WithChannel ? p[0] : static_cast<uint8_t>(channel);
                    values[k] = block_value_decode(p + (WithChannel ? 1 : 0), W);
                }
            }
            s->data_index = index;  // the run's first sample, as the callback sees it
            if (append_run(s, index, count, channels, values, s->append_data) != 0)
                return fail(s);
            offset += count * frame;
            index += count;
            frames -= count;
        }
    }
    for (uint32_t k = 0; k < frames; k++) {
        const uint8_t *p = buf + offset;
        if (WithChannel) {
            channel = p[0];
            p++;
        }
        int32_t value = block_value_decode(p, W);
        offset += frame;
        if (append(s, index, device, channel, &value, s->append_data) != 0) {
            s->data_index = index;
            return fail(s);
        }
        index++;
    }
    s->data_index = index;
    if (index >= length)
        return finish(s, static_cast<int32_t>(offset));
    return consumed_partly(s, offset);
}

template <bool WithChannel>
int32_t decode_frames_width(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    switch (s->data_width) {
    case 1:
        return decode_frames<1, WithChannel>(s, size, buf);
    case 2:
        return decode_frames<2, WithChannel>(s, size, buf);
    case 3:
        return decode_frames<3, WithChannel>(s, size, buf);
    case 4:
        return decode_frames<4, WithChannel>(s, size, buf);
    default:
        return fail_width(s, s->data_width);
    }
}

int32_t decode_samples(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    if (s->format == 0) {
        raise_in(s->released, error_kind::BAD_BLOCK, PyExc_RuntimeError, "unexpected format.");
        return fail(s);
    }
    if (s->format != 1 && s->format != 2) {
        char format[12];
        std::snprintf(format, sizeof format, "%d", static_cast<int>(s->format));
        raise_in(s->released, error_kind::FORMAT.with(format), PyExc_RuntimeError, "illegal format : %s.", format);
        return fail(s);
    }
    if (s->data_index >= s->data_length)
        return finish(s, 0);
    if (s->format == 1)
        return decode_frames_width<false>(s, size, buf);
    return decode_frames_width<true>(s, size, buf);
}

// Sample data of format 3: groups of eight samples, each group led by a
// presence byte whose set bits mark absent values.
int32_t decode_samples_presence(RecordingDataDecodeState *s, uint32_t size, const uint8_t *buf)
{
    if (s->data_index >= s->data_length)
        return finish(s, 0);
    const uint32_t w = s->data_width;
    if (w < 1 || w > 4)
        return fail_width(s, w);
    uint32_t offset = 0;
    for (;;) {
        const bool group_start = s->data_index % 8 == 0;
        const uint32_t need = w + (group_start ? 2 : 1);
        if (size - offset < need)
            return consumed_partly(s, offset);
        if (group_start)
            s->bit_map = buf[offset++];
        uint32_t channel = buf[offset++];
        int32_t value = block_value_decode(buf + offset, w);
        offset += w;
        if (s->skip_data == 0) {
            const bool absent = (s->bit_map >> (s->data_index % 8)) & 1;
            if (s->append_func(s, s->data_index, s->device, channel, absent ? nullptr : &value, s->append_data) != 0)
                return fail(s);
        }
        s->data_index++;
        if (s->data_index >= s->data_length)
            return finish(s, static_cast<int32_t>(offset));
    }
}

}  // namespace

int32_t decode_recording_data(RecordingDataDecodeState *state, uint32_t size, const uint8_t *buf)
{
    RecordingDataDecodeState *s = state;
    if (buf == nullptr)
        size = 0;
    // A single call never reports more than INT32_MAX consumed bytes.
    if (size > INT32_MAX)
        size = INT32_MAX;
    switch (s->state) {
    case DECODE_FRESH:
        s->state = DECODE_HEADER;
        s->remind = BLOCK_HEADER_SIZE;
        return 0;
    case DECODE_HEADER:
        return decode_header(s, size, buf);
    case DECODE_SINGLE_VALUE:
        return decode_single_value(s, size, buf);
    case DECODE_LENGTH:
        return decode_length(s, size, buf);
    case DECODE_SAMPLES:
        return decode_samples(s, size, buf);
    case DECODE_SAMPLES_PRESENCE:
        return decode_samples_presence(s, size, buf);
    case DECODE_FINISHED:
        s->remind = 0;
        return 0;
    default:
        raise_in(s->released, error_kind::BAD_BLOCK, PyExc_IndexError, "unknown state");
        return fail(s);
    }
}
