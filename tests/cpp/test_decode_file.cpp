// Decoding blocks from stdio streams through the 256-byte window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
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

// A block of format 1 (one channel) or 2 (channel byte per sample).
Bytes make_block(uint8_t format, uint8_t width, const std::vector<int32_t> &values, uint8_t channel = 5)
{
    Bytes b = {format, 1, channel, width};
    double ts = 2.0;
    b.resize(12);
    std::memcpy(&b[4], &ts, 8);
    const uint16_t n = static_cast<uint16_t>(values.size());
    b.insert(b.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 250, 0});
    for (size_t i = 0; i < values.size(); i++) {
        if (format == 2)
            b.push_back(static_cast<uint8_t>(i % 7));
        uint8_t v[4];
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
    EXPECT_EQ(seen.channels[100 + 13], 13u % 7);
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

TEST(DecodeFile, StreamThatCannotSeekBack)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Bytes bytes = make_block(1, 1, {1});
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    Seen seen;
    EXPECT_EQ(decode_recording_file_ALL(f, seen_init, seen_append, &seen), 1);
    EXPECT_EQ(take_error(), "OSError: look-ahead byte");
    std::fclose(f);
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
