// libFuzzer target: decoding a stdio stream of sample blocks, from memory.
//
// Input: byte 0 chooses
//   bits 0-1  the driver: decode_recording_file block after block, called
//             here; decode_recording_file_all; decode_recording_file_ALL; the
//             loop of those two with pieces of 1 + param * 3 / 2 bytes (1 to
//             383, around the 256-byte window) and the lock released
//   bits 2-3  the callbacks: deliver, skip every block, fail in the init of
//             block `param`, fail in the append of sample `param`
//   bits 4-5  the stream: the bytes themselves (fmemopen), or a stream whose
//             reads fail from offset param, 4 * param or 16 * param on
//   bits 6-7  its buffering: stdio's own, none, 8192 bytes as the data files
//             have, a 7-byte buffer
// byte 1 is `param`, the rest is the stream.  Each input is also scanned as
// the blocks of a damaged data file: its runs of good blocks and damaged
// places must follow each other and cover it from start to end, every run
// must be whole blocks of the format that decode without a failure, and a
// stream of whole blocks must be one run.  Every block must be delivered
// as a plain reading of the format has it, and every run end in success with
// no exception or in failure with the exception the situation calls for.
// Block by block, the stream must be read exactly up to the end of each block
// and never past it.  The loops read ahead in pieces; each must end as
// decode_recording_file block after block ends on the same stream, with the
// same blocks begun, the same samples delivered and the same exception.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block_model.h"
#include "core/recording_damage.h"
#include "core/recording_stream.h"

namespace {

enum Driver : uint32_t { ONE_BY_ONE, ALL, ALL_UNLOCKED, PIECES };
enum Callbacks : uint32_t { DELIVER, SKIP, INIT_FAILS, APPEND_FAILS };

// The stream's bytes behind a cookie, with a read error from offset
// `error_at` on.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t error_at;
};

ssize_t source_read(void *cookie, char *buf, size_t size)
{
    Source *s = static_cast<Source *>(cookie);
    if (s->pos >= s->error_at)
        return -1;
    const size_t limit = std::min(s->size, s->error_at);
    if (s->pos >= limit)
        return 0;
    const size_t count = std::min(size, limit - s->pos);
    std::memcpy(buf, s->data + s->pos, count);
    s->pos += count;
    return static_cast<ssize_t>(count);
}

int source_seek(void *cookie, off64_t *offset, int whence)
{
    Source *s = static_cast<Source *>(cookie);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s->pos) : s->size;
    if (base + *offset < 0)
        return -1;
    s->pos = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(s->pos);
    return 0;
}

// The stream as the format reads it: its blocks one after another, up to
// the first that is not complete.
struct ModelStream {
    const uint8_t *p = nullptr;
    size_t n = 0;
    size_t blocks = 0;       // blocks up to and with the first incomplete one
    bool clean_end = false;  // the bytes end at a block's end
    ModelBlock last;         // the last block (when there is one)
    size_t last_start = 0;
};

ModelStream model_stream(const uint8_t *p, size_t n)
{
    ModelStream m;
    m.p = p;
    m.n = n;
    for (size_t at = 0;;) {
        const ModelBlock b = model_block(p + at, n - at);
        if (b.outcome == ModelBlock::EMPTY) {
            m.clean_end = true;
            return m;
        }
        m.blocks++;
        m.last = b;
        m.last_start = at;
        if (b.outcome != ModelBlock::COMPLETE)
            return m;
        at += b.size;
    }
}

// Everything the callbacks check and count.  The block at hand is read
// afresh from the model's bytes when it begins.
struct Reader {
    FILE *file = nullptr;
    bool positions = true;  // the stream stands where the block at hand is
    const ModelStream *model = nullptr;
    Callbacks callbacks = DELIVER;
    uint32_t param = 0;
    size_t inits = 0;      // blocks begun
    ModelBlock block;      // the block begun last
    size_t start = 0;      // where it starts
    size_t next = 0;       // where the next one starts
    size_t in_block = 0;   // samples of it delivered
    size_t before = 0;     // samples of the blocks before it
    size_t delivered = 0;  // samples delivered
    bool refused = false;  // a callback has failed on purpose
};

void raise_refusal(const char *message)
{
    PyGILState_STATE gil = PyGILState_Ensure();
    PyErr_SetString(PyExc_ValueError, message);
    PyGILState_Release(gil);
}

int32_t reader_init(RecordingDataDecodeState *state, void *_data)
{
    Reader *r = static_cast<Reader *>(_data);
    const size_t j = r->inits++;
    FUZZ_CHECK(j < r->model->blocks);
    if (j > 0)
        r->before += r->block.samples;
    r->start = r->next;
    r->block = model_block(r->model->p + r->start, r->model->n - r->start);
    r->next = r->start + r->block.size;
    r->in_block = 0;
    const ModelBlock &m = r->block;
    FUZZ_CHECK(m.init && state->format == m.format && state->device == m.device && state->channel == m.channel &&
               state->data_width == m.width && state->sample_rate == m.sample_rate &&
               std::memcmp(&state->time_stamp, &m.time_bits, 8) == 0);
    FUZZ_CHECK(m.format == 0 || state->data_length == m.length);
    // Header and value or length field are in, and not a byte more.
    const size_t read = BLOCK_HEADER_SIZE + (m.format == 0 ? m.width : BLOCK_LENGTH_FIELD_SIZE);
    FUZZ_CHECK(!r->positions || std::ftell(r->file) == static_cast<long>(r->start + read));
    if (r->callbacks == SKIP)
        return -1;
    if (r->callbacks == INIT_FAILS && j == r->param) {
        r->refused = true;
        raise_refusal("init refuses the block");
        return 1;
    }
    return 0;
}

int32_t reader_append(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel, const int32_t *value,
                      void *_data)
{
    Reader *r = static_cast<Reader *>(_data);
    FUZZ_CHECK(r->callbacks != SKIP && r->inits > 0);
    const ModelBlock &m = r->block;
    FUZZ_CHECK(r->in_block < m.samples);
    FUZZ_CHECK(m.sample(static_cast<uint32_t>(r->in_block)) ==
               (ModelSample{data_index, channel, value != nullptr, value ? *value : 0}));
    r->in_block++;
    r->delivered++;
    // With the block's last sample the stream stands exactly at its end.
    if (r->positions && m.outcome == ModelBlock::COMPLETE && r->in_block == m.samples)
        FUZZ_CHECK(std::ftell(r->file) == static_cast<long>(r->next));
    if (r->callbacks == APPEND_FAILS && r->delivered == r->param + 1) {
        r->refused = true;
        raise_refusal("append refuses the sample");
        return 1;
    }
    return 0;
}

// The stream with the buffering chosen: stdio's own, none, 8192 bytes, or
// the 7 bytes at `small_buffer`.
FILE *open_stream(const uint8_t *p, size_t n, size_t error_at, uint32_t buffering, Source *source,
                  char (&small_buffer)[7])
{
    FILE *file;
    if (error_at == SIZE_MAX) {
        file = fmemopen(const_cast<uint8_t *>(p), n, "rb");
    } else {
        *source = {p, n, 0, error_at};
        file = fopencookie(source, "rb", {source_read, nullptr, source_seek, nullptr});
    }
    FUZZ_CHECK(file != nullptr);
    if (buffering == 1)
        std::setvbuf(file, nullptr, _IONBF, 0);
    else if (buffering == 2)
        std::setvbuf(file, nullptr, _IOFBF, 8192);
    else if (buffering == 3)
        std::setvbuf(file, small_buffer, _IOFBF, sizeof(small_buffer));
    return file;
}

// The pending exception as "type: message"; it stays pending.
std::string error_text()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    PyObject *message = value != nullptr ? PyObject_Str(value) : nullptr;
    const char *utf8 = message != nullptr ? PyUnicode_AsUTF8(message) : nullptr;
    if (utf8 != nullptr)
        text += std::string(": ") + utf8;
    Py_XDECREF(message);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return text;
}

// decode_recording_file block after block, looking one byte ahead of each
// (and seeking back): what the loops over all blocks must amount to.
int32_t one_by_one_with_look_ahead(FILE *file, Reader *reader, LockRelease *released)
{
    for (;;) {
        if (std::getc(file) == EOF) {
            if (!std::ferror(file))
                return 0;
            raise_in(released, PyExc_IOError, "file error during decoding");
            return 1;
        }
        FUZZ_CHECK(std::fseek(file, -1, SEEK_CUR) == 0);
        if (decode_recording_file(file, reader_init, reader_append, reader, released) != 0)
            return 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_start_interpreter();
    return 0;
}

// The damage scan's report, in order.
struct ScanEvents {
    struct Event {
        bool run;
        uint64_t from, to;
        uint32_t kind;
        RecordingRun whole;  // a run's own report
    };
    std::vector<Event> events;
};

int scan_run(void *data, const RecordingRun &run)
{
    static_cast<ScanEvents *>(data)->events.push_back({true, run.start, run.end, 0, run});
    return 0;
}

int scan_damage(void *data, const RecordingDamage &d)
{
    static_cast<ScanEvents *>(data)->events.push_back({false, d.offset, d.offset + d.skipped, d.kind, {}});
    return 0;
}

int32_t count_init(RecordingDataDecodeState *, void *data)
{
    ++*static_cast<size_t *>(data);
    return 0;
}

int32_t ignore_append(RecordingDataDecodeState *, uint32_t, uint32_t, uint32_t, const int32_t *, void *)
{
    return 0;
}

// Scans the stream's bytes (through `file`, whose reads fail from
// `error_at` on) as the blocks of a data file.
void check_scan(FILE *file, const uint8_t *p, size_t n, size_t error_at)
{
    ScanEvents scan;
    RecordingScanContext time = recording_scan_context(nullptr);
    FUZZ_CHECK(recording_scan_blocks(file, -1, 0, n, &time, RecordingScanCallbacks{scan_run, scan_damage, &scan}) == 0);
    fuzz_check_clear();
    uint64_t at = 0;
    for (const auto &e : scan.events) {
        FUZZ_CHECK(e.from == at && e.to > e.from && e.to <= n);
        at = e.to;
        if (!e.run)
            continue;
        // Whole blocks of the format, one after another up to the run's end
        // (or the start of its cut block), with finite time stamps; a cut
        // block holds its first samples up to the run's end, at least one;
        // and the decoder takes them all.
        const uint64_t whole_end = e.whole.cut_start;
        FUZZ_CHECK(whole_end >= e.from && whole_end <= e.to);
        size_t blocks = 0;
        for (uint64_t b = e.from; b < whole_end;) {
            const ModelBlock m = model_block(p + b, static_cast<size_t>(whole_end - b));
            double t;
            std::memcpy(&t, &m.time_bits, 8);
            FUZZ_CHECK(m.outcome == ModelBlock::COMPLETE && std::isfinite(t));
            b += m.size;
            blocks++;
        }
        if (e.whole.cut()) {
            const ModelBlock m = model_block(p + whole_end, static_cast<size_t>(n - whole_end));
            double t;
            std::memcpy(&t, &m.time_bits, 8);
            FUZZ_CHECK(m.init && m.format != 0 && std::isfinite(t) && e.whole.cut_count > 0 &&
                       e.whole.cut_count < m.length && e.whole.cut_count <= m.samples &&
                       whole_end + 16 + m.data_bytes(e.whole.cut_count) == e.to);
            blocks++;
        }
        if (e.to <= error_at) {
            size_t inits = 0;
            FUZZ_CHECK(recording_decode_run(file, -1, e.whole, count_init, ignore_append, &inits, nullptr) == 0);
            FUZZ_CHECK(inits == blocks);
        }
    }
    FUZZ_CHECK(at == n);
    fuzz_check_clear();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    const uint32_t param = data[1];
    const uint8_t *p = data + 2;
    const size_t n = size - 2;
    const auto driver = static_cast<Driver>(control & 3);
    const uint32_t kind = (control >> 4) & 3;
    const uint32_t buffering = control >> 6;

    // The stream as far as it can be read; what a read beyond that raises.
    const size_t error_at = kind == 0 ? SIZE_MAX : static_cast<size_t>(param) << (2 * (kind - 1));
    const size_t readable = std::min(n, error_at);
    PyObject *const cut = error_at <= n ? PyExc_IOError : PyExc_EOFError;
    const ModelStream model = model_stream(p, readable);

    Source source{};
    char small_buffer[7];
    FILE *file = open_stream(p, n, error_at, buffering, &source, small_buffer);

    Reader reader;
    reader.file = file;
    reader.positions = driver == ONE_BY_ONE;
    reader.model = &model;
    reader.callbacks = static_cast<Callbacks>((control >> 2) & 3);
    reader.param = param;
    int32_t result;
    if (driver == ONE_BY_ONE) {
        // Block after block until a call fails, which it does at the latest
        // on the stream's end.
        for (;;) {
            const size_t before = reader.inits;
            result = decode_recording_file(file, reader_init, reader_append, &reader);
            if (result != 0)
                break;
            fuzz_check_clear();
            FUZZ_CHECK(reader.inits == before + 1);
            FUZZ_CHECK(std::ftell(file) == static_cast<long>(reader.next));
        }
    } else if (driver == ALL) {
        result = decode_recording_file_all(file, reader_init, reader_append, &reader);
    } else if (driver == ALL_UNLOCKED) {
        result = decode_recording_file_ALL(file, reader_init, reader_append, &reader);
        FUZZ_CHECK(PyGILState_Check());
    } else {
        LockRelease released;
        result =
            decode_recording_file_pieces(file, reader_init, reader_append, &reader, &released, 1 + param + param / 2);
    }
    FUZZ_CHECK(result == 0 || result == 1);
    const std::string error = error_text();

    if (reader.refused) {
        FUZZ_CHECK(result == 1);
        fuzz_check_raised(PyExc_ValueError);
    } else if (model.clean_end && error_at > n && driver != ONE_BY_ONE) {
        // A stream that ends where a block ends is done; one whose read
        // fails there is not (an IOError, below).
        FUZZ_CHECK(result == 0);
        fuzz_check_clear();
        FUZZ_CHECK(std::ftell(file) == static_cast<long>(readable));
    } else {
        // The run ends at the first block that is not complete, or for the
        // driver here at the end of the stream.
        FUZZ_CHECK(result == 1);
        const bool bad_header = !model.clean_end && (model.last.outcome == ModelBlock::BAD_FORMAT ||
                                                     model.last.outcome == ModelBlock::BAD_WIDTH);
        fuzz_check_raised(bad_header ? PyExc_RuntimeError : cut);
        // A header the decoder refuses was read, and nothing behind it.
        if (bad_header && driver == ONE_BY_ONE)
            FUZZ_CHECK(std::ftell(file) == static_cast<long>(model.last_start + BLOCK_HEADER_SIZE));
    }
    if (!reader.refused) {
        // Every block up to the last was begun, and all its samples delivered
        // unless skipped; the last (incomplete) one only as far as it was read.
        const bool last_begun = !model.clean_end && model.last.init;
        FUZZ_CHECK(reader.inits == model.blocks - (model.clean_end || last_begun ? 0 : 1));
        if (reader.callbacks != SKIP && reader.inits > 0) {
            FUZZ_CHECK(reader.delivered >= reader.before);
            if (model.clean_end)
                FUZZ_CHECK(reader.delivered == reader.before + reader.block.samples);
        }
    }
    std::fclose(file);

    {
        Source scan_source{};
        FILE *scanned = open_stream(p, n, error_at, buffering, &scan_source, small_buffer);
        check_scan(scanned, p, n, error_at);
        // A stream of whole blocks with finite time stamps is one run, but
        // for the damage that the bytes inside its blocks show (runs of one
        // byte over a header or inside a block, channel bytes out of their
        // block's order): no place of it is cut, of a bad format, width,
        // time stamp or length, or unreadable.
        if (model.clean_end && error_at > n) {
            bool finite = true;
            for (size_t at = 0; at < n;) {
                const ModelBlock m = model_block(p + at, n - at);
                double t;
                std::memcpy(&t, &m.time_bits, 8);
                finite = finite && std::isfinite(t);
                at += m.size;
            }
            if (finite) {
                ScanEvents scan;
                RecordingScanContext time = recording_scan_context(nullptr);
                FUZZ_CHECK(recording_scan_blocks(scanned, -1, 0, n, &time,
                                                 RecordingScanCallbacks{scan_run, scan_damage, &scan}) == 0);
                bool inside_only = true;
                for (const auto &e : scan.events)
                    inside_only = inside_only &&
                                  (e.run || e.kind == RECORDING_DAMAGE_FILL_HEADER ||
                                   e.kind == RECORDING_DAMAGE_FILL_BLOCK || e.kind == RECORDING_DAMAGE_CHANNEL_ORDER);
                FUZZ_CHECK(n == 0 ? scan.events.empty()
                                  : inside_only &&
                                        (scan.events.size() > 1 || (scan.events[0].run && scan.events[0].to == n)));
            }
        }
        std::fclose(scanned);
    }
    if (driver != ONE_BY_ONE) {
        Source again_source{};
        FILE *again = open_stream(p, n, error_at, buffering, &again_source, small_buffer);
        Reader again_reader;
        again_reader.file = again;
        again_reader.model = &model;
        again_reader.callbacks = reader.callbacks;
        again_reader.param = param;
        int32_t again_result;
        if (driver == ALL) {
            again_result = one_by_one_with_look_ahead(again, &again_reader, nullptr);
        } else {
            LockRelease released;
            again_result = one_by_one_with_look_ahead(again, &again_reader, &released);
        }
        FUZZ_CHECK(again_result == result && again_reader.inits == reader.inits &&
                   again_reader.delivered == reader.delivered);
        FUZZ_CHECK(error_text() == error);
        PyErr_Clear();
        std::fclose(again);
    }
    if (driver != ONE_BY_ONE && error_at > n) {
        // The same bytes held in memory decode as the stream does.
        Reader bytes_reader;
        bytes_reader.positions = false;
        bytes_reader.model = &model;
        bytes_reader.callbacks = reader.callbacks;
        bytes_reader.param = param;
        int32_t bytes_result;
        {
            LockRelease released;
            bytes_result = decode_recording_bytes(p, n, 0, reader_init, reader_append, &bytes_reader, &released);
        }
        FUZZ_CHECK(bytes_result == result && bytes_reader.inits == reader.inits &&
                   bytes_reader.delivered == reader.delivered);
        FUZZ_CHECK(error_text() == error);
        PyErr_Clear();
    }
    return 0;
}
