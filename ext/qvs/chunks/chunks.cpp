// `Chunks`: a stored recording's samples window by window, as decode()
// gives them for the whole recording, reading each data file once, in
// order, a run of whole blocks (about a megabyte) at a time.  Memory is
// bounded by the windows that are open, not by the recording.
//
// A sample belongs to the window [k * L, (k + 1) * L) of its time (L the
// window's length in ms).  Block time stamps only grow: once an accepted
// block begins at or after a window's end, no later sample falls into it,
// and the window is complete (with resampling, once a block begins past the
// window's end plus one interval, when every interval that starts in the
// window is over: an interval whose closing sample has not come yet is
// emitted then, with the value it would be closed with, so that the windows
// hold exactly the values of one reading of the whole recording).
//
// A reading from a start passes over the blocks whose samples all lie before
// it by their headers alone, without reading their samples: the block rules
// take each header as from the decoder, so that the blocks after them are
// accepted or dropped as in one reading of the whole recording.
//
// With damaged places passed over (damaged="skip"), each data file is
// scanned first (its block headers, and the samples of blocks of several
// channels), as the salvage reading scans it, with what the scan knows going
// on from file to file; then its runs of good blocks are decoded step by
// step as above, a run's cut last block through the core's decoding of
// runs.  The damaged places are kept in the order of the salvage reading's
// report, and a file that cannot be read as a data file at all is one.
#include "qvs/chunks/chunks.h"

#include "core/pytype.h"
#include "core/recording_damage.h"
#include "qvs/buffers/sample_buffer.h"
#include "qvs/damage/records.h"
#include "qvs/meta/snapshot.h"
#include "qvs/reading/arguments.h"
#include "qvs/reading/decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t STEP_BYTES = size_t{1} << 20;  // the blocks decoded between two looks at the windows

// One window's outputs.
struct Window {
    int64_t index;
    ChannelArrays *channel[BLOCK_CHANNELS];
};

void window_free(Window *w)
{
    if (w == nullptr)
        return;
    for (ChannelArrays *a : w->channel) {
        if (a != nullptr) {
            channel_arrays_free(a);
            PyMem_RawFree(a);
        }
    }
    PyMem_RawFree(w);
}

struct State {
    ArraysDecode d;  // the rules, formats and selection (its outputs unused)
    bool selected[BLOCK_CHANNELS];
    double window_ms;
    RecordingMeta *meta;
    uint32_t file_index;
    RecordingFile *file;  // the data file being read, or null
    uint64_t position, size;
    uint8_t *buffer;
    // Open windows in increasing index, then complete ones waiting to be
    // taken (also in increasing index).
    RawVector<Window *> open, ready;
    bool read_all;
    bool passing;                      // the blocks before the reading's start are passed over
    bool failed;                       // a reading failed: the iteration ends
    bool busy;                         // a thread reads on (with the lock released)
    uint64_t done_bytes, total_bytes;  // of the data files: read so far (whole files), in all
    // The window the last sample went to, and its times [from, to).
    Window *last;
    double last_from, last_to;
    // Damaged places passed over: what the scan knows of the files before,
    // the damaged places found (the first `reported` handed over already),
    // and the runs of good blocks of the file being read, from `run` on.
    bool skip;
    RecordingScanContext context;
    RecordingDamageList damages;
    size_t reported;
    RawVector<RecordingRun> runs;
    size_t run;
};

Window *find_window(State *s, double t);

void state_free(State *s)
{
    for (size_t i = 0; i < s->open.size; i++)
        window_free(s->open.data[i]);
    for (size_t i = 0; i < s->ready.size; i++)
        window_free(s->ready.data[i]);
    s->open.~RawVector();
    s->ready.~RawVector();
    s->damages.~RecordingDamageList();
    s->runs.~RawVector();
    arrays_decode_free(&s->d);
    free_recording_meta(s->meta);
    PyMem_RawFree(s->buffer);
    PyMem_RawFree(s);
}

// The window of time `t`, made when it has none.  Null when out of memory.
Window *window_of(State *s, double t)
{
    if (s->last != nullptr && t >= s->last_from && t < s->last_to)
        return s->last;
    Window *w = find_window(s, t);
    if (w != nullptr) {
        s->last = w;
        s->last_from = static_cast<double>(w->index) * s->window_ms;
        s->last_to = static_cast<double>(w->index + 1) * s->window_ms;
    }
    return w;
}

Window *find_window(State *s, double t)
{
    // Window k holds k * L <= t < (k + 1) * L, the products as computed
    // (the quotient's rounding is mended by the products).  A time that is
    // no number (a block's rate of 0 can make one) goes with the last window.
    const double k = std::floor(t / s->window_ms);
    int64_t index = k < -9e15 ? INT64_MIN / 2 : !(k <= 9e15) ? INT64_MAX / 2 : static_cast<int64_t>(k);
    if (t < static_cast<double>(index) * s->window_ms)
        index--;
    else if (t >= static_cast<double>(index + 1) * s->window_ms)
        index++;
    size_t at = s->open.size;
    while (at > 0 && s->open.data[at - 1]->index > index)
        at--;
    if (at > 0 && s->open.data[at - 1]->index == index)
        return s->open.data[at - 1];
    auto *w = static_cast<Window *>(PyMem_RawCalloc(1, sizeof(Window)));
    if (w == nullptr || !s->open.push(nullptr)) {
        PyMem_RawFree(w);
        return nullptr;
    }
    std::memmove(s->open.data + at + 1, s->open.data + at, (s->open.size - 1 - at) * sizeof(Window *));
    s->open.data[at] = w;
    w->index = index;
    return w;
}

ChannelArrays *output_of(State *s, Window *w, uint32_t channel)
{
    ChannelArrays *&a = w->channel[channel];
    if (a == nullptr) {
        a = static_cast<ChannelArrays *>(PyMem_RawCalloc(1, sizeof(ChannelArrays)));
        if (a != nullptr) {
            arrays_decode_setup(&s->d, channel, a);
            a->small = true;
        }
    }
    return a;
}

// A window's output that cannot grow (`a`, null when it could not be made)
// or the list of windows: MemoryError of kind out-of-memory, with what the
// window holds.
int fail_memory(State *s, const ChannelArrays *a = nullptr, uint32_t channel = 0)
{
    if (a == nullptr) {
        raise_in(s->d.rules.released, error_kind::OUT_OF_MEMORY, PyExc_MemoryError,
                 "not enough memory for a window's samples");
        return 1;
    }
    char text[160];  // the interpreter's formatting has no %f
    std::snprintf(text, sizeof text,
                  "not enough memory for a window's samples: channel %u holds %zu samples (%.1f MB) and cannot take "
                  "more",
                  channel, a->size, static_cast<double>(a->size * channel_arrays_entry_bytes(*a)) / 1e6);
    raise_in(s->d.rules.released, error_kind::OUT_OF_MEMORY, PyExc_MemoryError, "%s", text);
    return 1;
}

bool taken(const State *s, uint32_t channel)
{
    return s->d.all_channels || s->selected[channel];
}

int emit_interval(State *s, uint32_t channel, double start, double value)
{
    Window *w = window_of(s, start);
    ChannelArrays *a = w != nullptr ? output_of(s, w, channel) : nullptr;
    if (a == nullptr || channel_arrays_push(a, start, value))
        return fail_memory(s, a, channel);
    return 0;
}

// Moves the open windows that end at or before `horizon` to the ready ones;
// with resampling (`flush`), the intervals that start in them are emitted
// first.
int complete_before(State *s, double horizon, bool flush = true)
{
    size_t n = 0;
    while (n < s->open.size && (s->open.data[n]->index + 1) * s->window_ms <= horizon)
        n++;
    if (n == 0)
        return 0;
    SampleRules *r = &s->d.rules;
    if (flush && r->resample_rate != 0) {
        const double step = sample_rules_step(r);
        const double end = (s->open.data[n - 1]->index + 1) * s->window_ms;
        for (uint32_t c = 0; c < r->entry_size; c++) {
            ReSampleEntry *e = r->entries[c];
            double value;
            const double start = e != nullptr ? resample_interval_start(e, step) : 0.0;
            if (e == nullptr || start >= end || !ReSampleEntry_value(r->resample_method, e, &value))
                continue;
            if (emit_interval(s, c, start, value))
                return 1;
            e->count = 0;  // emitted: the sample that closes it finds it empty
            e->value = 0.0;
        }
    }
    for (size_t i = 0; i < n; i++)
        if (!s->ready.push(s->open.data[i]))
            return fail_memory(s);
    s->last = nullptr;
    std::memmove(s->open.data, s->open.data + n, (s->open.size - n) * sizeof(Window *));
    s->open.size -= n;
    return 0;
}

int32_t chunk_block(RecordingDataDecodeState *state, void *data)
{
    auto *s = static_cast<State *>(data);
    SampleRules *r = &s->d.rules;
    sample_rules_accept_block(r, state);
    if (!r->valid_time_stamp)
        return -1;
    // Nothing later lies before this block's start.
    const double horizon = r->resample_rate != 0 ? state->time_stamp - sample_rules_step(r) : state->time_stamp;
    if (complete_before(s, horizon))
        return 1;
    if (state->format == 1 && !taken(s, state->channel % BLOCK_CHANNELS))
        return -1;
    return 0;
}

int take_sample(State *s, uint32_t channel, double t, const int32_t *value)
{
    if (!taken(s, channel) || !in_window(&s->d, t))
        return 0;
    if (s->d.rules.resample_rate != 0) {
        if (value == nullptr)
            return 0;
        return sample_rules_resample(&s->d.rules, channel, t, *value, sample_rules_step(&s->d.rules),
                                     [s](uint32_t c, double start, double v) { return emit_interval(s, c, start, v); });
    }
    Window *w = window_of(s, t);
    ChannelArrays *a = w != nullptr ? output_of(s, w, channel) : nullptr;
    if (a == nullptr || channel_arrays_push_sample(a, t, value))
        return fail_memory(s, a, channel);
    return 0;
}

int32_t chunk_sample(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel, const int32_t *value,
                     void *data)
{
    auto *s = static_cast<State *>(data);
    if (!s->d.rules.valid_time_stamp)
        return 0;
    return take_sample(s, channel % BLOCK_CHANNELS, sample_rules_time(&s->d.rules, data_index), value);
}

int32_t chunk_run(RecordingDataDecodeState *, uint32_t first_index, uint32_t count, const uint8_t *channels,
                  const int32_t *values, void *data)
{
    auto *s = static_cast<State *>(data);
    if (!s->d.rules.valid_time_stamp)
        return 0;
    return sample_rules_take_run(&s->d.rules, first_index, count, channels, values,
                                 [s](uint32_t c, double t, int32_t v) { return take_sample(s, c, t, &v); });
}

// The header of the block that begins at `b` (`got` bytes there), in the
// decoder's terms (format, channel, data width, time stamp, and from the
// length field the sample count and rate), and the block's size.  False
// when the bytes hold no whole header that the decoder would take.
bool header_at(const uint8_t *b, size_t got, RecordingDataDecodeState *h, uint64_t *size)
{
    BlockHeaderFields fields;
    if (!block_header_read(b, got, &fields) || fields.format > 3 || fields.width < 1 || fields.width > 4)
        return false;
    *h = RecordingDataDecodeState{};
    h->format = fields.format;
    h->device = fields.device;
    h->channel = fields.channel;
    h->data_width = fields.width;
    h->time_stamp = fields.time_stamp;
    h->data_length = fields.count;
    h->sample_rate = fields.rate;
    *size = block_size(h->format, h->data_length, h->data_width);
    return true;
}

// The bytes of the whole blocks that begin at `position` within the next
// STEP_BYTES of the file before `limit`, read into the state's buffer (at
// least one block); 0 when the blocks there cannot be told, so that the
// decoder reads the rest of the file and finds what is wrong.
size_t step_blocks(State *s, uint64_t limit)
{
    bool failed = false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(STEP_BYTES, limit - s->position));
    const size_t got = recording_read_at(s->file->fd, s->buffer, want, s->position, &failed);
    size_t at = 0;
    RecordingDataDecodeState header;
    uint64_t size;
    while (header_at(s->buffer + at, got - at, &header, &size) && at + size <= got)
        at += static_cast<size_t>(size);
    return failed ? 0 : at;
}

// Passes over the blocks from `position` on that hold no sample the reading
// keeps (every sample before its start, or a block the rules drop), from
// their headers alone: the rules take each header as they would from the
// decoder, so that they accept the same blocks after them.  Nothing is
// taken from such a block, and no window is open yet to be completed.
// Stops for good at the first block that may hold a kept sample, and where
// a header cannot be read whole, tells no valid block or leads past the end
// of the file: the decoder reads on from there, and fails where it would.
void pass_over(State *s)
{
    SampleRules *r = &s->d.rules;
    uint8_t b[BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE];
    while (s->position < s->size) {
        bool failed = false;
        const size_t got = recording_read_at(s->file->fd, b, sizeof b, s->position, &failed);
        RecordingDataDecodeState header;
        uint64_t size;
        if (failed || !header_at(b, got, &header, &size) || size > s->size - s->position)
            break;
        SampleRules next = *r;
        sample_rules_accept_block(&next, &header);
        const bool kept = next.valid_time_stamp != 0 && header.data_length != 0 &&
                          !(sample_rules_time(&next, header.data_length - 1) < s->d.start_ms);
        if (kept)
            break;
        *r = next;
        s->position += size;
    }
    if (s->position < s->size)
        s->passing = false;
}

// The scan's lists that cannot grow: MemoryError of kind out-of-memory.
int fail_scan_memory(State *s)
{
    raise_in(s->d.rules.released, error_kind::OUT_OF_MEMORY, PyExc_MemoryError,
             "not enough memory for the damaged places of a data file");
    return 1;
}

int collect_run(void *data, const RecordingRun &run)
{
    auto *s = static_cast<State *>(data);
    if (run.start < run.end && !s->runs.push(run))
        return fail_scan_memory(s);
    return 0;
}

int collect_damage(void *data, const RecordingDamage &damage)
{
    auto *s = static_cast<State *>(data);
    return recording_damage_list_add(&s->damages, damage) != 0 ? fail_scan_memory(s) : 0;
}

// The open data file's runs of good blocks and its damaged places, as the
// salvage reading's scan finds them.  0, or 1 raised.
int scan_file(State *s)
{
    s->runs.size = 0;
    s->run = 0;
    s->damages.file_index = s->file_index;
    int result;
    {
        LockRelease release;  // the lock is taken back at the end of this scope
        s->d.rules.released = &release;
        result = recording_scan_blocks(s->file->recording_file, s->file->fd, RECORDING_FILE_HEADER_SIZE, s->size,
                                       &s->context, RecordingScanCallbacks{collect_run, collect_damage, s}, &release);
        if (result < 0)
            fail_scan_memory(s);
        s->d.rules.released = nullptr;
    }
    if (result != 0) {
        name_data_file(s->meta, s->file_index, false, 0);
        return 1;
    }
    return 0;
}

int open_file(State *s, RecordingFile *f, bool *opened);

// Opens the next data file (passing over, with damaged places passed over,
// those that cannot be read as data files at all); false when there is
// none.  0, or 1 raised.
int open_next(State *s, bool *opened)
{
    *opened = false;
    for (;; s->file_index++) {
        if (s->file_index >= s->meta->recording_file_size)
            return 0;
        RecordingFile *f = ensure_recording_file(s->meta, s->file_index);
        if (f != nullptr && !recording_file_skip_header(f->recording_file))
            return open_file(s, f, opened);
        if (!s->skip) {
            name_data_file(s->meta, s->file_index, false, 0);
            return 1;
        }
        if (f != nullptr) {
            std::fclose(f->recording_file);
            f->recording_file = nullptr;
        }
        if (recording_damage_whole_file(&s->damages, s->meta, s->file_index, s->context))
            return 1;
    }
}

// Takes the data file `f`, its header read, as the one being read (and
// scans it, with damaged places passed over).  0, or 1 raised.
int open_file(State *s, RecordingFile *f, bool *opened)
{
    struct stat st;
    const long at = std::ftell(f->recording_file);
    if (at < 0 || fstat(f->fd, &st) != 0) {
        const ErrorKind kind = error_kind_of_errno(errno, error_kind::UNREADABLE);
        PyErr_SetFromErrno(PyExc_OSError);
        error_kind_attach(kind, PyExc_OSError);
        name_data_file(s->meta, s->file_index, false, 0);
        return 1;
    }
    s->file = f;
    s->position = static_cast<uint64_t>(at);
    s->size = static_cast<uint64_t>(st.st_size);
    *opened = true;
    return s->skip ? scan_file(s) : 0;
}

// Decodes the next step of the open file's runs of good blocks: the whole
// blocks from `position` within the next STEP_BYTES of the run (a block
// holds at most 65535 samples, well below a step), or the run's cut last
// block.  0, or 1 raised.
int step_run(State *s)
{
    const RecordingRun run = s->runs.data[s->run];
    s->position = std::max(s->position, run.start);
    uint64_t failed_at = s->position, end;
    int32_t failed;
    {
        LockRelease release;  // the lock is taken back at the end of this scope
        s->d.rules.released = &release;
        if (s->position < run.cut_start) {
            // The step's whole blocks, from the bytes read to find them (none
            // only where they cannot be read: the decoder fails there).
            const size_t held = step_blocks(s, run.cut_start);
            end = held != 0 ? s->position + held : run.cut_start;
            failed = held != 0
                         ? decode_recording_bytes(s->buffer, held, s->position, chunk_block, chunk_sample, s, &release,
                                                  chunk_run, &failed_at)
                         : decode_recording_file_range(s->file->recording_file, s->file->fd, s->position, end,
                                                       chunk_block, chunk_sample, s, &release, chunk_run, &failed_at);
        } else {
            end = run.end;
            failed = recording_decode_run(s->file->recording_file, s->file->fd,
                                          RecordingRun{run.cut_start, run.end, run.cut_start, run.cut_count},
                                          chunk_block, chunk_sample, s, &release, chunk_run);
            failed_at = run.cut_start;
        }
        s->d.rules.released = nullptr;
    }
    if (failed != 0) {
        name_data_file(s->meta, s->file_index, true, failed_at);
        return 1;
    }
    s->position = end;
    if (s->position >= run.end)
        s->run++;
    return 0;
}

void close_file(State *s)
{
    s->done_bytes += s->size;
    std::fclose(s->file->recording_file);
    s->file->recording_file = nullptr;
    s->file = nullptr;
    s->file_index++;
}

// Reads on until a window is ready or the recording is read.  0, or 1 raised.
int read_on(State *s)
{
    while (s->ready.size == 0 && !s->read_all) {
        if (s->file == nullptr) {
            bool opened;
            if (open_next(s, &opened))
                return 1;
            if (!opened) {
                // The end: the open intervals and every open window.
                if (sample_rules_drain(&s->d.rules, [s](uint32_t c, double start,
                                                        double v) { return emit_interval(s, c, start, v); }) ||
                    complete_before(s, INFINITY, false))
                    return 1;
                s->read_all = true;
                break;
            }
            continue;
        }
        if (s->skip ? s->run >= s->runs.size : s->position >= s->size) {
            close_file(s);
            continue;
        }
        if (s->skip) {
            if (step_run(s))
                return 1;
            continue;
        }
        uint64_t failed_at, end = s->size;
        int32_t failed = 0;
        {
            LockRelease release;  // the lock is taken back at the end of this scope
            s->d.rules.released = &release;
            if (s->passing)
                pass_over(s);
            failed_at = s->position;
            if (s->position < s->size) {
                // The step's whole blocks are decoded from the bytes read to
                // find them, so that each byte of the file is read once.
                const size_t held = step_blocks(s, s->size);
                end = held != 0 ? s->position + held : s->size;
                failed = held != 0 ? decode_recording_bytes(s->buffer, held, s->position, chunk_block, chunk_sample, s,
                                                            &release, chunk_run, &failed_at)
                                   : decode_recording_file_range(s->file->recording_file, s->file->fd, s->position, end,
                                                                 chunk_block, chunk_sample, s, &release, chunk_run,
                                                                 &failed_at);
            }
            s->d.rules.released = nullptr;
        }
        if (failed != 0) {
            name_data_file(s->meta, s->file_index, true, failed_at);
            return 1;
        }
        s->position = end;
    }
    return 0;
}

struct ChunksObject {
    PyObject_HEAD;
    State *state;
    PyObject *listed;    // the channels every window names (a tuple of ints)
    PyObject *snapshot;  // the snapshot the meta record reads, or null
    PyObject *found;     // the list the damaged places passed over go to, or null
};

void Chunks_dealloc(PyObject *self)
{
    auto *c = reinterpret_cast<ChunksObject *>(self);
    if (c->state != nullptr)
        state_free(c->state);  // and the meta record, which may read the snapshot
    Py_XDECREF(c->listed);
    Py_XDECREF(c->snapshot);
    Py_XDECREF(c->found);
    Py_TYPE(self)->tp_free(self);
}

// (start_ms, {channel: buffers}) of the next window, or null at the end.
PyObject *Chunks_next(PyObject *self)
{
    auto *c = reinterpret_cast<ChunksObject *>(self);
    State *s = c->state;
    if (s == nullptr || s->failed)
        return nullptr;
    if (s->busy) {
        raise_in(nullptr, error_kind::BUSY, PyExc_RuntimeError,
                 "the recording's windows are being read by another thread");
        return nullptr;
    }
    s->busy = true;
    const int failed_reading = read_on(s);
    s->busy = false;
    if (failed_reading || (s->skip && damage_report(&s->damages, s->meta, c->found, s->reported))) {
        s->failed = true;
        return nullptr;
    }
    s->reported = s->damages.items.size;
    if (s->ready.size == 0)
        return nullptr;  // StopIteration
    Window *w = s->ready.data[0];
    std::memmove(s->ready.data, s->ready.data + 1, (s->ready.size - 1) * sizeof(Window *));
    s->ready.size--;
    PyObject *arrays = PyDict_New();
    int failed = arrays == nullptr;
    // The selected channels in their order; or every channel with samples
    // and every listed one, by number, as decode() gives them.
    bool named[BLOCK_CHANNELS] = {};
    uint32_t order[BLOCK_CHANNELS], count = 0;
    const Py_ssize_t listed = PyTuple_GET_SIZE(c->listed);
    for (Py_ssize_t i = 0; i < listed; i++) {
        const auto ch = static_cast<uint32_t>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(c->listed, i)));
        if (!s->d.all_channels && !named[ch])
            order[count++] = ch;
        named[ch] = true;
    }
    for (uint32_t ch = 0; s->d.all_channels && ch < BLOCK_CHANNELS; ch++)
        if (named[ch] || w->channel[ch] != nullptr)
            order[count++] = ch;
    for (uint32_t i = 0; !failed && i < count; i++) {
        const uint32_t ch = order[i];
        ChannelArrays *a = output_of(s, w, ch);
        PyObject *key = a != nullptr ? PyLong_FromUnsignedLong(ch) : nullptr;
        PyObject *buffers = key != nullptr ? channel_arrays_result(a) : nullptr;
        failed = buffers == nullptr || PyDict_SetItem(arrays, key, buffers) < 0;
        if (a == nullptr)
            raise_no_memory();
        Py_XDECREF(key);
        Py_XDECREF(buffers);
    }
    const double start = static_cast<double>(w->index) * s->window_ms;
    window_free(w);
    if (failed) {
        Py_XDECREF(arrays);
        return nullptr;
    }
    return Py_BuildValue("(dN)", start, arrays);
}

PyObject *Chunks_iter(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

// (done, total): the data files' bytes read so far and in all.
PyObject *Chunks_progress(PyObject *self, PyObject *)
{
    const State *s = reinterpret_cast<ChunksObject *>(self)->state;
    const uint64_t done = s->done_bytes + (s->file != nullptr ? s->position : 0);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(std::min(done, s->total_bytes)),
                         static_cast<unsigned long long>(s->total_bytes));
}

PyMethodDef Chunks_methods[] = {
    {"progress", Chunks_progress, METH_NOARGS, "Chunks.progress"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ChunksType{};

int chunks_type_ready()
{
    if (type_is_ready(ChunksType))
        return 0;
    type_init_head(ChunksType, "qvs._native.Chunks");
    ChunksType.tp_doc = "a recording's samples window by window";
    ChunksType.tp_basicsize = sizeof(ChunksObject);
    ChunksType.tp_flags = Py_TPFLAGS_DEFAULT;
    ChunksType.tp_dealloc = Chunks_dealloc;
    ChunksType.tp_iter = Chunks_iter;
    ChunksType.tp_iternext = Chunks_next;
    ChunksType.tp_methods = Chunks_methods;
    return PyType_Ready(&ChunksType);
}

PyObject *Native_chunks(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path",       "window_ms", "channels", "resample_rate",
                                     "resample_method", "times",     "values",   "start_ms",
                                     "stop_ms",         "damaged",   nullptr};
    PyObject *meta_path, *channels = Py_None, *start_ms = Py_None, *stop_ms = Py_None, *damaged = Py_None;
    double window_ms;
    unsigned int resample_rate = 0, resample_method = RESAMPLE_DEFAULT;
    const char *times = "float64", *values = "float64";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od|OIIssOOO", const_cast<char **>(keywords), &meta_path, &window_ms,
                                     &channels, &resample_rate, &resample_method, &times, &values, &start_ms, &stop_ms,
                                     &damaged))
        return nullptr;
    bool has_start, has_stop;
    double from = 0, to = 0;
    if (bound_argument(start_ms, "start_ms", &has_start, &from) || bound_argument(stop_ms, "stop_ms", &has_stop, &to))
        return nullptr;
    if (!(window_ms > 0) || !std::isfinite(window_ms)) {
        PyErr_SetString(PyExc_ValueError, "the window must be a positive number of milliseconds");
        return nullptr;
    }
    MetaSource source;
    if (reading_arguments(meta_path, damaged, &source))
        return nullptr;
    auto *s = static_cast<State *>(PyMem_RawCalloc(1, sizeof(State)));
    if (s == nullptr)
        return raise_no_memory();
    new (&s->open) RawVector<Window *>();
    new (&s->ready) RawVector<Window *>();
    new (&s->damages) RecordingDamageList();
    new (&s->runs) RawVector<RecordingRun>();
    auto *c = PyObject_New(ChunksObject, &ChunksType);
    if (c == nullptr) {
        state_free(s);
        return nullptr;
    }
    c->state = s;
    c->listed = nullptr;
    c->snapshot = source.snapshot;
    Py_XINCREF(c->snapshot);
    c->found = damaged != Py_None ? damaged : nullptr;
    Py_XINCREF(c->found);
    PyObject *self = reinterpret_cast<PyObject *>(c);
    s->window_ms = window_ms;
    s->d.has_start = has_start;
    // With damaged places passed over, the blocks before the start are
    // decoded too: the scan tells the good blocks, not the headers alone.
    s->skip = c->found != nullptr;
    s->passing = has_start && !s->skip;
    s->d.has_stop = has_stop;
    s->d.start_ms = from;
    s->d.stop_ms = to;
    s->d.rules.resample_rate = resample_rate;
    s->d.rules.resample_method = resample_method == RESAMPLE_MEAN ? RESAMPLE_MEAN : RESAMPLE_FIRST;
    if (arrays_decode_formats(&s->d, times, values)) {
        Py_DECREF(self);
        return nullptr;
    }
    uint32_t keys[BLOCK_CHANNELS], key_count = 0;
    s->d.all_channels = channels == Py_None;
    if (!s->d.all_channels && channel_keys(channels, keys, &key_count)) {
        Py_DECREF(self);
        return nullptr;
    }
    for (uint32_t i = 0; i < key_count; i++)
        s->selected[keys[i]] = true;
    s->meta = meta_source_open(source);
    s->buffer = static_cast<uint8_t *>(PyMem_RawMalloc(STEP_BYTES));
    if (s->meta == nullptr || s->buffer == nullptr || recording_check_data_format(s->meta)) {
        if (!PyErr_Occurred())
            raise_no_memory();
        Py_DECREF(self);
        return nullptr;
    }
    s->total_bytes = recording_files_size(s->meta);
    s->context = recording_scan_context(s->meta->channel_mask);
    if (s->d.all_channels) {
        const IntSet *set = s->meta->channel_mask;
        for (uint32_t i = 0; set != nullptr && i < set->size; i++)
            if (set->storage[i] < BLOCK_CHANNELS)
                keys[key_count++] = set->storage[i];
    }
    c->listed = PyTuple_New(key_count);
    for (uint32_t i = 0; c->listed != nullptr && i < key_count; i++) {
        PyObject *n = PyLong_FromUnsignedLong(keys[i]);
        if (n == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
        PyTuple_SET_ITEM(c->listed, i, n);
    }
    if (c->listed == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}
