// Decoding blocks from stdio streams: one block through the 256-byte window,
// and the data-file loop, which reads in pieces and must decode as block
// after block through that window does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/recording_stream.h"
#include "py_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
    int inits = 0;
    bool lock_held_in_callback = false;
    std::vector<uint32_t> channels;
    std::vector<int32_t> values;
};

int32_t seen_init(RecordingDataDecodeState *, void *data)
{
    static_cast<Seen *>(data)->inits++;
    return 0;
}

int32_t seen_append(RecordingDataDecodeState *, uint32_t, uint32_t, uint32_t channel, const int32_t *value, void *data)
{
    auto *s = static_cast<Seen *>(data);
    if (PyGILState_Check())
        s->lock_held_in_callback = true;
    s->channels.push_back(channel);
    s->values.push_back(value ? *value : 0);
    return 0;
}

// A block of format 0 (the first value alone), 1 (one channel), 2 (a channel
// byte per sample) or 3 (as 2, in groups of eight behind a presence byte;
// every third sample is absent there).
Bytes make_block(uint8_t format, uint8_t width, const std::vector<int32_t> &values, uint8_t channel = 5)
{
    Bytes b = {format, 1, channel, width};
    double ts = 2.0;
    b.resize(12);
    std::memcpy(&b[4], &ts, 8);
    uint8_t v[4];
    if (format == 0) {
        block_value_encode(v, width, values.at(0));
        b.insert(b.end(), v, v + width);
        return b;
    }
    const uint16_t n = static_cast<uint16_t>(values.size());
    b.insert(b.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 250, 0});
    for (size_t i = 0; i < values.size(); i++) {
        if (format == 3 && i % 8 == 0) {
            uint8_t absent = 0;
            for (size_t k = i; k < std::min(values.size(), i + 8); k++)
                absent |= static_cast<uint8_t>((k % 3 == 2) << (k - i));
            b.push_back(absent);
        }
        if (format >= 2)
            b.push_back(static_cast<uint8_t>(i % 7 + 1));
        block_value_encode(v, width, values[i]);
        b.insert(b.end(), v, v + width);
    }
    return b;
}

FILE *stream_of(const Bytes &bytes)
{
    FILE *f = std::tmpfile();
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// n values spread over -limit .. limit - 1.
std::vector<int32_t> ramp(int n, int64_t step, int64_t limit)
{
    std::vector<int32_t> v;
    for (int i = 0; i < n; i++)
        v.push_back(static_cast<int32_t>((i * step) % (2 * limit) - limit));
    return v;
}

Bytes joined(const std::vector<Bytes> &blocks)
{
    Bytes all;
    for (const Bytes &b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A piece size that only the data-file loop asks for, and a raw allocator
// that refuses it while the guard lives (every other request goes to the
// interpreter's own).
constexpr size_t ODD_PIECE_SIZE = 3 * 1000 * 1000 + 7;

class FailingRawAllocation {
public:
    explicit FailingRawAllocation(size_t refused) : refused_(refused)
    {
        if (refused_ == 0)
            return;
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &own_);
        PyMemAllocatorEx failing = {this, malloc, calloc, realloc, free};
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &failing);
    }
    ~FailingRawAllocation()
    {
        if (refused_ != 0)
            PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &own_);
    }
    FailingRawAllocation(const FailingRawAllocation &) = delete;
    FailingRawAllocation &operator=(const FailingRawAllocation &) = delete;

private:
    static void *malloc(void *ctx, size_t size)
    {
        auto *f = static_cast<FailingRawAllocation *>(ctx);
        return size == f->refused_ ? nullptr : f->own_.malloc(f->own_.ctx, size);
    }
    static void *calloc(void *ctx, size_t n, size_t size)
    {
        auto *f = static_cast<FailingRawAllocation *>(ctx);
        return f->own_.calloc(f->own_.ctx, n, size);
    }
    static void *realloc(void *ctx, void *p, size_t size)
    {
        auto *f = static_cast<FailingRawAllocation *>(ctx);
        return f->own_.realloc(f->own_.ctx, p, size);
    }
    static void free(void *ctx, void *p)
    {
        auto *f = static_cast<FailingRawAllocation *>(ctx);
        f->own_.free(f->own_.ctx, p);
    }

    size_t refused_;
    PyMemAllocatorEx own_{};
};

// A stream over memory whose reads of the bytes from `fail_at` on fail with
// EIO, as those of a failing card do.
struct Source {
    Bytes data;
    size_t fail_at = SIZE_MAX;
    size_t pos = 0;

    static ssize_t read(void *cookie, char *buf, size_t size)
    {
        auto *s = static_cast<Source *>(cookie);
        if (s->pos >= s->fail_at) {
            errno = EIO;
            return -1;
        }
        const size_t end = std::min(s->data.size(), s->fail_at);
        const size_t n = s->pos < end ? std::min(size, end - s->pos) : 0;
        if (n > 0)
            std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return static_cast<ssize_t>(n);
    }

    static int seek(void *cookie, off64_t *offset, int whence)
    {
        auto *s = static_cast<Source *>(cookie);
        const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->data.size();
        if (base + *offset < 0)
            return -1;
        s->pos = static_cast<size_t>(base + *offset);
        *offset = static_cast<off64_t>(s->pos);
        return 0;
    }

    FILE *open() { return fopencookie(this, "rb", {read, nullptr, seek, nullptr}); }
};

// One callback call: an init with the header fields, or a sample.
struct Call {
    bool init;
    uint32_t a, b, c;
    int64_t v;  // a sample's value, INT64_MIN when absent; an init's time stamp bits
    bool operator==(const Call &o) const { return init == o.init && a == o.a && b == o.b && c == o.c && v == o.v; }
};

// Every callback call of a run, and how the run ended.
struct Trace {
    bool skip = false;                    // init skips every block
    uint32_t refused_block = UINT32_MAX;  // init fails for this block
    size_t refused_sample = SIZE_MAX;     // append fails for this sample of the stream
    uint32_t blocks = 0;
    size_t samples = 0;
    std::vector<Call> calls;
    std::string end;  // the result, the exception, where the stream stands after success
};

int32_t trace_init(RecordingDataDecodeState *s, void *data)
{
    auto *t = static_cast<Trace *>(data);
    uint64_t bits;
    std::memcpy(&bits, &s->time_stamp, 8);
    t->calls.push_back({true, s->format << 24 | s->data_width << 16 | s->device << 8 | s->channel, s->data_length,
                        s->sample_rate, static_cast<int64_t>(bits)});
    if (t->blocks++ == t->refused_block) {
        raise_in(s->released, PyExc_ValueError, "init refuses block %u", t->refused_block);
        return 1;
    }
    return t->skip ? -1 : 0;
}

int32_t trace_append(RecordingDataDecodeState *s, uint32_t index, uint32_t device, uint32_t channel,
                     const int32_t *value, void *data)
{
    auto *t = static_cast<Trace *>(data);
    t->calls.push_back({false, index, device, channel, value ? *value : INT64_MIN});
    if (t->samples++ == t->refused_sample) {
        raise_in(s->released, PyExc_ValueError, "append refuses sample %zu", t->refused_sample);
        return 1;
    }
    return 0;
}

// The same calls from runs of samples: the run's samples one by one, the
// refused one the last; a run out of its bounds shows as a call of its own.
int32_t trace_append_run(RecordingDataDecodeState *s, uint32_t first_index, uint32_t count, const uint8_t *channels,
                         const int32_t *values, void *data)
{
    if (count == 0 || count > RECORDING_RUN_MAX || first_index != s->data_index || (s->format != 1 && s->format != 2))
        static_cast<Trace *>(data)->calls.push_back({false, UINT32_MAX, first_index, count, s->format});
    for (uint32_t k = 0; k < count; k++) {
        if (trace_append(s, first_index + k, s->device, channels[k], &values[k], data) != 0)
            return 1;
    }
    return 0;
}

// The loop the data-file decoder must match: block after block through
// decode_recording_file, looking one byte ahead of each.
int32_t one_by_one(FILE *f, Trace *t, LockRelease *released)
{
    for (;;) {
        if (std::getc(f) == EOF) {
            if (!std::ferror(f))
                return 0;
            raise_in(released, PyExc_IOError, "file error during decoding");
            return 1;
        }
        if (std::fseek(f, -1, SEEK_CUR) != 0 || decode_recording_file(f, trace_init, trace_append, t, released))
            return 1;
    }
}

// How a run decodes: block by block, the data-file loop with pieces of a
// given size, decode_recording_file_all itself, or the data-file loop whose
// piece buffer cannot be allocated.
enum class Run { ONE_BY_ONE, PIECES, ALL, NO_PIECE_BUFFER };

// With `runs`, the samples of formats 1 and 2 go to trace_append_run.
Trace run(Run how, const Bytes &bytes, size_t fail_at, const Trace &callbacks, size_t piece_size = 0, bool runs = false)
{
    const RecordingDataAppendRunFunction append_run = runs ? trace_append_run : nullptr;
    Source source{bytes, fail_at};
    FILE *f = source.open();
    Trace t = callbacks;
    int32_t result;
    {
        FailingRawAllocation fails(how == Run::NO_PIECE_BUFFER ? ODD_PIECE_SIZE : 0);
        LockRelease released;
        switch (how) {
        case Run::ONE_BY_ONE:
            result = one_by_one(f, &t, &released);
            break;
        case Run::PIECES:
            result = decode_recording_file_pieces(f, trace_init, trace_append, &t, &released, piece_size, append_run);
            break;
        case Run::ALL:
            result = decode_recording_file_all(f, trace_init, trace_append, &t, &released, append_run);
            break;
        case Run::NO_PIECE_BUFFER:
            result =
                decode_recording_file_pieces(f, trace_init, trace_append, &t, &released, ODD_PIECE_SIZE, append_run);
            break;
        }
    }
    t.end = std::to_string(result) + " " + take_error();
    if (result == 0)
        t.end += " at " + std::to_string(std::ftell(f));
    std::fclose(f);
    return t;
}

TEST(DecodeFile, WindowCarriesSamplesAcrossRefills)
{
    // 100 three-byte values (300 bytes) and 200 channel entries of 3 bytes
    // both cross the window's end.
    const std::vector<int32_t> a = ramp(100, 170001, 1 << 23), b = ramp(200, 1237, 1 << 15);
    Bytes bytes = make_block(1, 3, a);
    const Bytes second = make_block(2, 2, b);
    bytes.insert(bytes.end(), second.begin(), second.end());
    FILE *f = stream_of(bytes);
    Seen seen;
    ASSERT_EQ(decode_recording_file(f, seen_init, seen_append, &seen), 0) << take_error();
    EXPECT_EQ(std::ftell(f), 16 + 300);
    ASSERT_EQ(decode_recording_file_all(f, seen_init, seen_append, &seen), 0) << take_error();
    EXPECT_EQ(seen.inits, 2);
    std::vector<int32_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(seen.values, expected);
    EXPECT_EQ(seen.channels[0], 5u);
    EXPECT_EQ(seen.channels[100 + 13], 13u % 7 + 1);
    std::fclose(f);
}

TEST(DecodeFile, EmptyAndShortBlocks)
{
    Seen seen;
    FILE *empty = stream_of({});
    EXPECT_EQ(decode_recording_file_all(empty, seen_init, seen_append, &seen), 0);
    EXPECT_EQ(decode_recording_file_ALL(empty, seen_init, seen_append, &seen), 0);
    EXPECT_EQ(seen.inits, 0);
    EXPECT_EQ(decode_recording_file(empty, seen_init, seen_append, &seen), 1);
    EXPECT_EQ(take_error(), "EOFError: EOF");
    std::fclose(empty);

    // A block without samples, then a format-0 block of 4-byte value.
    Bytes bytes = make_block(1, 2, {});
    Bytes single = {0, 1, 9, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    bytes.insert(bytes.end(), single.begin(), single.end());
    FILE *f = stream_of(bytes);
    ASSERT_EQ(decode_recording_file(f, seen_init, seen_append, &seen), 0);
    EXPECT_EQ(std::ftell(f), 16);
    ASSERT_EQ(decode_recording_file(f, seen_init, seen_append, &seen), 0);
    EXPECT_EQ(std::ftell(f), 32);
    EXPECT_EQ(seen.inits, 2);
    EXPECT_EQ(seen.values, std::vector<int32_t>{0});
    std::fclose(f);
}

TEST(DecodeFile, FailuresUnderTheReleasedLock)
{
    // A good block, then a cut one: the first is delivered, then EOF is
    // raised although the lock was released, and the lock is held again.
    Bytes bytes = make_block(2, 1, {1, 2, 3});
    Bytes cut = make_block(1, 2, {4, 5, 6});
    cut.pop_back();
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    FILE *f = stream_of(bytes);
    Seen seen;
    EXPECT_EQ(decode_recording_file_ALL(f, seen_init, seen_append, &seen), 1);
    EXPECT_TRUE(PyGILState_Check());
    EXPECT_EQ(take_error(), "EOFError: EOF");
    EXPECT_FALSE(seen.lock_held_in_callback);
    EXPECT_EQ(seen.values, (std::vector<int32_t>{1, 2, 3}));  // the cut block fails its one refill
    std::fclose(f);

    Bytes bad = make_block(1, 1, {1});
    Bytes seven = make_block(1, 1, {2});
    seven[0] = 7;
    bad.insert(bad.end(), seven.begin(), seven.end());
    f = stream_of(bad);
    EXPECT_EQ(decode_recording_file_ALL(f, seen_init, seen_append, &seen), 1);
    EXPECT_EQ(take_error(), "RuntimeError: illegal format : 0x07.");
    std::fclose(f);
}

// The data-file loop reads in pieces, yet must hand the decoder what the
// block-by-block loop does: the same callback calls and the same end, for
// whole streams, for streams cut at every offset, and for streams whose
// reads fail from every offset on; and so must its run callback, which takes
// the samples of formats 1 and 2 a run at a time.
TEST(DecodeFile, PiecesDecodeAsBlockByBlock)
{
    const Bytes small = joined({make_block(0, 4, {-5}), make_block(1, 3, ramp(100, 170001, 1 << 23)),
                                make_block(2, 2, ramp(90, 1237, 1 << 15)), make_block(3, 2, ramp(9, 77, 1 << 15)),
                                make_block(1, 2, {}), make_block(3, 1, ramp(20, 13, 128)),
                                make_block(3, 2, ramp(100, 331, 1 << 15)), make_block(3, 4, ramp(60, 99991, 1 << 30))});
    Bytes seven = make_block(1, 1, {4}), five = seven;
    seven[0] = 7;
    five[3] = 5;
    const Bytes bad_format = joined({make_block(2, 1, {1, 2, 3}), seven, make_block(1, 1, {4})});
    const Bytes bad_width = joined({make_block(2, 1, {1, 2, 3}), five, make_block(1, 1, {4})});
    // Blocks of 262 KB: the fourth crosses the end of the first 1 MB piece.
    const Bytes large_block = make_block(1, 4, ramp(65535, 7919, int64_t{1} << 31));
    const Bytes large = joined({large_block, large_block, large_block, large_block});

    Trace deliver, skip, init_fails, append_fails;
    skip.skip = true;
    init_fails.refused_block = 2;
    append_fails.refused_sample = 150;
    std::vector<size_t> every_offset(small.size() + 1);
    for (size_t i = 0; i < every_offset.size(); i++)
        every_offset[i] = i;
    const size_t mb = RECORDING_FILE_PIECE_SIZE;
    // With pieces of 167 and 223 bytes a piece ends inside the bytes that
    // the format-3 block of 4-byte values carries from one window to the next.
    const std::vector<size_t> small_pieces = {1, 7, 167, 223, 256, 300};
    const auto done = [](const Bytes &b) { return "0  at " + std::to_string(b.size()); };

    struct Case {
        const char *name;
        const Bytes &bytes;
        Trace callbacks;
        std::string whole;         // how the whole stream ends
        std::vector<size_t> cuts;  // where it is cut short, or its reads fail
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"formats 0 to 3", small, deliver, done(small), every_offset, small_pieces},
        {"skipped", small, skip, done(small), {}, small_pieces},
        {"init fails", small, init_fails, "1 ValueError: init refuses block 2", {}, small_pieces},
        {"append fails", small, append_fails, "1 ValueError: append refuses sample 150", {}, small_pieces},
        {"bad format", bad_format, deliver, "1 RuntimeError: illegal format : 0x07.", {}, small_pieces},
        {"bad width", bad_width, deliver, "1 RuntimeError: illegal data width : 0x05.", {}, small_pieces},
        {"empty", {}, deliver, "0  at 0", {}, small_pieces},
        {"large", large, deliver, done(large), {mb - 3, mb + 1, large.size() - 1}, {300}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<size_t, size_t>> streams = {{c.bytes.size(), SIZE_MAX}};  // length, fail_at
        for (size_t cut : c.cuts) {
            streams.push_back({cut, SIZE_MAX});
            streams.push_back({c.bytes.size(), cut});
        }
        for (const auto &[length, fail_at] : streams) {
            const Bytes bytes(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(length));
            const Trace expected = run(Run::ONE_BY_ONE, bytes, fail_at, c.callbacks);
            if (length == c.bytes.size() && fail_at == SIZE_MAX) {
                EXPECT_EQ(expected.end, c.whole) << c.name;
            }
            std::vector<std::pair<std::string, Trace>> runs;
            for (bool in_runs : {false, true}) {
                const std::string samples = in_runs ? ", samples in runs" : "";
                for (size_t piece : c.pieces)
                    runs.push_back({"pieces of " + std::to_string(piece) + samples,
                                    run(Run::PIECES, bytes, fail_at, c.callbacks, piece, in_runs)});
                runs.push_back(
                    {"decode_recording_file_all" + samples, run(Run::ALL, bytes, fail_at, c.callbacks, 0, in_runs)});
                runs.push_back(
                    {"no piece buffer" + samples, run(Run::NO_PIECE_BUFFER, bytes, fail_at, c.callbacks, 0, in_runs)});
            }
            for (const auto &[how, got] : runs) {
                const std::string where = std::string(c.name) + ", " + how + ", " + std::to_string(length) +
                                          " bytes, failing from " + std::to_string(fail_at);
                EXPECT_EQ(got.end, expected.end) << where;
                const auto differ =
                    std::mismatch(got.calls.begin(), got.calls.end(), expected.calls.begin(), expected.calls.end());
                EXPECT_TRUE(got.calls.size() == expected.calls.size() && differ.first == got.calls.end())
                    << where << ": call " << (differ.first - got.calls.begin()) << " differs, " << got.calls.size()
                    << " calls for " << expected.calls.size();
            }
        }
    }
}

// The data-file loop reads forward only, so a stream that cannot seek (a
// pipe) decodes to its end.  Without its piece buffer the loop falls back to
// the block-by-block path, which looks one byte ahead and seeks back.
TEST(DecodeFile, PipeNeedsNoSeekUnlessThePieceBufferIsMissing)
{
    for (bool missing : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const Bytes bytes = make_block(1, 1, {1, 2});
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        FILE *f = fdopen(fds[0], "rb");
        Seen seen;
        int32_t result;
        {
            FailingRawAllocation fails(missing ? ODD_PIECE_SIZE : 0);
            LockRelease released;
            result = decode_recording_file_pieces(f, seen_init, seen_append, &seen, &released, ODD_PIECE_SIZE);
        }
        if (missing) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(take_error(), "OSError: look-ahead byte");
        } else {
            EXPECT_EQ(result, 0) << take_error();
            EXPECT_EQ(seen.values, (std::vector<int32_t>{1, 2}));
        }
        std::fclose(f);
    }
}

TEST(DecodeFile, ShortReadClassification)
{
    uint8_t buf[4];
    FILE *f = stream_of({1, 2});
    EXPECT_EQ(recording_read_field(f, buf, 4, "file uuid"), 1);
    EXPECT_EQ(take_error(), "EOFError: EOF");
    std::fclose(f);
    // A directory opens for reading but every read fails.
    FILE *dir = std::fopen("/", "rb");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(recording_read_field(dir, buf, 4, "file uuid"), 1);
    EXPECT_EQ(take_error(), "OSError: file error during file uuid");
    std::fclose(dir);
}

}  // namespace
