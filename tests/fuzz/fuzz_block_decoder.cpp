// libFuzzer target: the streaming block decoder, straight from memory.
//
// Input: byte 0 chooses the callbacks' behaviour (bits 3-4: deliver, skip the
// block, fail in init, fail in append at the sample bits 5-7 name) and how many
// piece sizes follow (bits 0-2); those bytes follow; the rest is a block and
// whatever trails it.  The block is decoded twice, offered whole and fed in the
// pieces chosen, and once more offered whole to a run callback, which takes
// the samples of formats 1 and 2 a run at a time.  The runs must agree with
// each other and with a plain reading of the format, every call keeping the
// decoder's promises: it never
// consumes more than it was offered or more than it asked for, a failure
// returns -1 with an exception set and a success leaves none, and `remind` is
// 0 once it has finished.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_model.h"
#include "core/recording.h"

namespace {

enum Callbacks : uint32_t { DELIVER, SKIP, INIT_FAILS, APPEND_FAILS };

struct Run;

// What init installs as append_data, so that append sees it read afresh.
struct Sink {
    Run *run;
};

// What one decoding of the block did.
struct Run {
    Callbacks callbacks = DELIVER;
    bool runs = false;                  // the samples of formats 1 and 2 go to run_append_run
    uint32_t fail_at = 0;               // the sample whose append fails, for APPEND_FAILS
    const ModelBlock *model = nullptr;  // the samples expected
    Sink sink{this};
    int inits = 0;
    RecordingDataDecodeState at_init{};  // the state as init saw it
    size_t delivered = 0;                // samples delivered, each as expected
    PyObject *raised = nullptr;          // type of the exception of the failing call
    int32_t state = 0;
    uint32_t remind = 0;
    uint32_t data_index = 0;
    size_t consumed = 0;
};

int32_t run_init(RecordingDataDecodeState *state, void *_data)
{
    Run *run = static_cast<Run *>(_data);
    run->inits++;
    FUZZ_CHECK(state->skip_data == 0);
    FUZZ_CHECK(state->format != 0 ? state->data_index == 0 : state->sample_rate == 0);
    run->at_init = *state;
    // The samples go to whatever init leaves in append_data.
    state->append_data = &run->sink;
    switch (run->callbacks) {
    case SKIP:
        return -1;
    case INIT_FAILS:
        PyErr_SetString(PyExc_ValueError, "init refuses the block");
        return 1;
    default:
        return 0;
    }
}

int32_t run_append(RecordingDataDecodeState *state, uint32_t data_index, uint32_t device, uint32_t channel,
                   const int32_t *value, void *_data)
{
    FUZZ_CHECK(_data == state->append_data);
    Run *run = static_cast<Sink *>(_data)->run;
    FUZZ_CHECK(run->callbacks == DELIVER || run->callbacks == APPEND_FAILS);
    FUZZ_CHECK(device == state->device);
    FUZZ_CHECK(run->delivered < run->model->samples);
    FUZZ_CHECK(run->model->sample(static_cast<uint32_t>(run->delivered)) ==
               (ModelSample{data_index, channel, value != nullptr, value ? *value : 0}));
    run->delivered++;
    if (run->callbacks == APPEND_FAILS && run->delivered == run->fail_at + 1) {
        PyErr_SetString(PyExc_ValueError, "append refuses the sample");
        return 1;
    }
    return 0;
}

// A run: each sample as run_append takes it, the run within its bounds.
int32_t run_append_run(RecordingDataDecodeState *state, uint32_t first_index, uint32_t count, const uint8_t *channels,
                       const int32_t *values, void *_data)
{
    FUZZ_CHECK(static_cast<Sink *>(_data)->run->runs);
    FUZZ_CHECK(state->format == 1 || state->format == 2);
    FUZZ_CHECK(count >= 1 && count <= RECORDING_RUN_MAX && first_index == state->data_index);
    for (uint32_t k = 0; k < count; k++) {
        if (run_append(state, first_index + k, state->device, channels[k], &values[k], _data) != 0)
            return 1;
    }
    return 0;
}

// One decoder call, with the promises every call keeps.
int32_t step(RecordingDataDecodeState *s, size_t size, const uint8_t *buf, Run &run)
{
    const int32_t before = s->state;
    const uint32_t wanted = s->remind;
    const int32_t r = decode_recording_data(s, static_cast<uint32_t>(size), buf);
    if (r < 0) {
        FUZZ_CHECK(r == -1 && s->state == DECODE_FINISHED && s->remind == 0);
        run.raised = PyErr_Occurred();
        FUZZ_CHECK(run.raised != nullptr);
        PyErr_Clear();
        return r;
    }
    fuzz_check_clear();
    FUZZ_CHECK(static_cast<size_t>(r) <= size);
    if (before == DECODE_FRESH) {
        FUZZ_CHECK(r == 0 && s->state == DECODE_HEADER && s->remind == BLOCK_HEADER_SIZE);
        return r;
    }
    FUZZ_CHECK(static_cast<uint32_t>(r) <= wanted);
    // Offered all it asked for, the decoder takes it all; in the sample data
    // that ends the block.
    if (before != DECODE_FINISHED && size >= wanted) {
        FUZZ_CHECK(static_cast<uint32_t>(r) == wanted);
        if (before >= DECODE_SAMPLES)
            FUZZ_CHECK(s->state == DECODE_FINISHED);
    }
    FUZZ_CHECK(s->state == DECODE_FINISHED ? s->remind == 0 : s->remind > 0);
    return r;
}

void start(RecordingDataDecodeState *s, Run &run)
{
    std::memset(s, 0, sizeof(*s));
    s->init_func = run_init;
    s->append_func = run_append;
    s->append_run = run.runs ? run_append_run : nullptr;
    s->append_data = &run;
    step(s, 0, nullptr, run);
}

void finish(const RecordingDataDecodeState &s, size_t consumed, Run &run)
{
    run.state = s.state;
    run.remind = s.remind;
    run.data_index = s.data_index;
    run.consumed = consumed;
}

// Offered everything at once, then the rest again until nothing moves.
void decode_whole(const uint8_t *p, size_t n, Run &run)
{
    RecordingDataDecodeState s;
    start(&s, run);
    size_t at = 0;
    for (;;) {
        const int32_t r = step(&s, n - at, p + at, run);
        if (r < 0)
            break;
        at += static_cast<size_t>(r);
        if (s.state < 0 || r == 0)
            break;
    }
    finish(s, at, run);
    // A finished decoder consumes nothing more.
    if (s.state == DECODE_FINISHED && run.raised == nullptr) {
        FUZZ_CHECK(step(&s, n - at, p + at, run) == 0);
        FUZZ_CHECK(s.state == DECODE_FINISHED && s.remind == 0);
    }
}

// Fed piece by piece; the bytes a call leaves are offered again at the front
// of the next.  In states 1 to 3 a call gets at least what the decoder asked
// for, as the protocol requires.
void decode_pieces(const uint8_t *p, size_t n, const uint8_t *pieces, size_t count, Run &run)
{
    RecordingDataDecodeState s;
    start(&s, run);
    size_t at = 0, end = 0;
    for (size_t call = 0;; call++) {
        end = std::min(n, end + pieces[call % count]);
        if (s.state <= DECODE_LENGTH)
            end = std::max(end, std::min(n, at + s.remind));
        const int32_t r = step(&s, end - at, p + at, run);
        if (r < 0)
            break;
        at += static_cast<size_t>(r);
        if (s.state < 0 || (r == 0 && end == n))
            break;
    }
    finish(s, at, run);
}

bool same_header(const RecordingDataDecodeState &a, const RecordingDataDecodeState &b)
{
    return a.format == b.format && a.device == b.device && a.channel == b.channel &&
           std::memcmp(&a.time_stamp, &b.time_stamp, sizeof(double)) == 0 && a.sample_rate == b.sample_rate &&
           a.data_width == b.data_width && (a.format == 0 || a.data_length == b.data_length);
}

void check_same(const Run &a, const Run &b)
{
    FUZZ_CHECK(a.inits == b.inits);
    FUZZ_CHECK(a.inits == 0 || same_header(a.at_init, b.at_init));
    FUZZ_CHECK(a.delivered == b.delivered);
    FUZZ_CHECK(a.raised == b.raised);
    FUZZ_CHECK(a.state == b.state && a.remind == b.remind);
    // How far a failing block got depends on the pieces it came in.
    if (a.raised == nullptr)
        FUZZ_CHECK(a.consumed == b.consumed && a.data_index == b.data_index);
}

// The whole run against the plain reading of the block.
void check_model(const Run &run, const ModelBlock &m)
{
    FUZZ_CHECK(run.inits == (m.init ? 1 : 0));
    if (m.init) {
        const RecordingDataDecodeState &s = run.at_init;
        FUZZ_CHECK(s.format == m.format && s.device == m.device && s.channel == m.channel && s.data_width == m.width);
        FUZZ_CHECK(std::memcmp(&s.time_stamp, &m.time_bits, 8) == 0 && s.sample_rate == m.sample_rate);
        FUZZ_CHECK(m.format == 0 || s.data_length == m.length);
    }
    if (!m.init) {
        // Nothing but the header was read: an empty input ends cleanly, any
        // other fails.
        FUZZ_CHECK(run.delivered == 0 && run.state == DECODE_FINISHED);
        if (m.outcome == ModelBlock::EMPTY)
            FUZZ_CHECK(run.raised == nullptr && run.consumed == 0);
        else if (m.outcome == ModelBlock::CUT)
            FUZZ_CHECK(run.raised == PyExc_IndexError && run.consumed == (m.size == 0 ? 0 : BLOCK_HEADER_SIZE));
        else
            FUZZ_CHECK(run.raised == PyExc_RuntimeError && run.consumed == 0);
        return;
    }
    if (run.callbacks == INIT_FAILS) {
        FUZZ_CHECK(run.raised == PyExc_ValueError && run.delivered == 0 && run.consumed == BLOCK_HEADER_SIZE);
        return;
    }
    if (run.callbacks == APPEND_FAILS && run.fail_at < m.samples) {
        FUZZ_CHECK(run.raised == PyExc_ValueError && run.state == DECODE_FINISHED && run.delivered == run.fail_at + 1);
        return;
    }
    FUZZ_CHECK(run.raised == nullptr);
    if (run.callbacks == SKIP)
        FUZZ_CHECK(run.delivered == 0 && (m.format == 0 || run.data_index == m.samples));
    else
        FUZZ_CHECK(run.delivered == m.samples);
    FUZZ_CHECK(run.consumed == m.whole);
    if (m.outcome == ModelBlock::COMPLETE)
        FUZZ_CHECK(run.state == DECODE_FINISHED && run.consumed == m.size);
    else
        FUZZ_CHECK(run.state == (m.format == 3 ? DECODE_SAMPLES_PRESENCE : DECODE_SAMPLES) &&
                   run.remind == m.size - run.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    size_t count = std::min<size_t>(control & 7, size - 1);
    const uint8_t *pieces = data + 1;
    static const uint8_t single_bytes[] = {1};
    if (std::all_of(pieces, pieces + count, [](uint8_t b) { return b == 0; })) {
        pieces = single_bytes;
        count = 1;
    }
    const uint8_t *block = data + 1 + (control & 7 ? std::min<size_t>(control & 7, size - 1) : 0);
    const size_t n = static_cast<size_t>(data + size - block);

    const ModelBlock model = model_block(block, n);
    Run whole, fed, in_runs;
    whole.callbacks = fed.callbacks = in_runs.callbacks = static_cast<Callbacks>((control >> 3) & 3);
    whole.fail_at = fed.fail_at = in_runs.fail_at = control >> 5;
    whole.model = fed.model = in_runs.model = &model;
    in_runs.runs = true;
    decode_whole(block, n, whole);
    decode_pieces(block, n, pieces, count, fed);
    decode_whole(block, n, in_runs);
    check_same(whole, fed);
    check_same(whole, in_runs);
    check_model(whole, model);
    return 0;
}
