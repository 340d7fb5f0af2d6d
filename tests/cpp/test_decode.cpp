// The streaming block decoder, fed whole and in arbitrary pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/recording.h"
#include "py_helpers.h"

namespace {

// Hand-built blocks are pushed through decode_recording_data, and what the decoder's callbacks
// record is compared with the samples that went in. The byte builders assemble a block, and
// fresh() gives a zeroed state whose callbacks write into a Recorder. A first call without bytes
// then makes the decoder ask for its 12-byte header. From there a test either makes the calls one
// by one, checking state, remind and the consumed count, or lets feed() drive them until state
// turns negative. Failures show as a result of -1 plus the text that take_error() returns, which
// is empty when a callback refused.
struct Sample {
    uint32_t index, channel;
    bool present;
    int32_t value;
    bool operator==(const Sample &o) const
    {
        // Two absent samples are equal whatever their values. format3_block relies on this: it
        // expects the value it computed for an absent sample, while rec_append stores 0.
        return index == o.index && channel == o.channel && present == o.present && (!present || value == o.value);
    }
};

struct Recorder {
    int inits = 0;
    // The tests use 0 to go on, -1 to have the block's samples skipped and 1 to fail.
    int32_t init_result = 0;
    // Compared with the number of samples already stored: 2 accepts two samples and refuses the
    // third. The default -1 matches no size, so nothing is refused.
    int fail_append_at = -1;
    std::vector<Sample> samples;
    int runs = 0;
    uint32_t longest_run = 0;
    int misplaced_runs = 0;  // whose first index is not the state's data_index
};

int32_t rec_init(RecordingDataDecodeState *, void *data)
{
    auto *r = static_cast<Recorder *>(data);
    // Counted before the result is returned, so an init that skips or fails the block is counted
    // too.
    r->inits++;
    return r->init_result;
}

int32_t rec_append(RecordingDataDecodeState *, uint32_t index, uint32_t, uint32_t channel, const int32_t *value,
                   void *data)
{
    auto *r = static_cast<Recorder *>(data);
    // Tested before the push, so a refused sample does not appear in samples.
    if (static_cast<int>(r->samples.size()) == r->fail_append_at)
        return 1;
    // A null value pointer marks an absent sample; the 0 stored for it is a mere placeholder.
    r->samples.push_back({index, channel, value != nullptr, value ? *value : 0});
    return 0;
}

// Unpacks the run into rec_append, so runs and single samples fill the same list and can be
// checked against the same expectation. A refused sample ends the run early, and the failure is
// passed on.
int32_t rec_append_run(RecordingDataDecodeState *s, uint32_t first_index, uint32_t count, const uint8_t *channels,
                       const int32_t *values, void *data)
{
    auto *r = static_cast<Recorder *>(data);
    r->runs++;
    r->longest_run = std::max(r->longest_run, count);
    // The state's data_index must still name the run's first sample here, so the decoder may move
    // it on only after this callback.
    r->misplaced_runs += first_index != s->data_index ? 1 : 0;
    for (uint32_t k = 0; k < count; k++) {
        if (rec_append(s, first_index + k, s->device, channels[k], &values[k], data) != 0)
            return 1;
    }
    return 0;
}

// The state keeps a pointer to r, so the Recorder must outlive it. Zeroing leaves append_run null,
// and samples then arrive through append_func until a test sets the run callback.
RecordingDataDecodeState fresh(Recorder &r)
{
    RecordingDataDecodeState s;
    std::memset(&s, 0, sizeof(s));
    s.init_func = rec_init;
    s.append_func = rec_append;
    s.append_data = &r;
    return s;
}

using Bytes = std::vector<uint8_t>;

// Builds the 12 header bytes: four single-byte fields, then the time stamp as the eight bytes of a
// double in the host's own order.
Bytes header(uint8_t format, uint8_t device, uint8_t channel, uint8_t width, double ts = 0.0)
{
    Bytes b = {format, device, channel, width};
    uint8_t t[8];
    std::memcpy(t, &ts, 8);
    b.insert(b.end(), t, t + 8);
    return b;
}

// Appends w bytes, low byte first, holding v plus half the width's range. With w = 2, 10 becomes
// 0x800a and is stored as 0a 80.
void put_value(Bytes &b, uint32_t w, int32_t v)
{
    uint8_t tmp[8];
    block_value_encode(tmp, w, v);
    b.insert(b.end(), tmp, tmp + w);
}

// Sample count, then rate, both low byte first: a count of 300 is stored as 2c 01. Format 0 blocks
// go without these four bytes.
void put_length(Bytes &b, uint16_t n, uint16_t rate)
{
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(rate));
    b.push_back(static_cast<uint8_t>(rate >> 8));
}

// Feeds `block` in pieces whose sizes come from `next_piece`, honouring the
// decoder's protocol: unconsumed bytes are offered again, and in states 1 to 3
// at least `remind` bytes are offered at once.  Returns the final status.
template <class Piece>
int32_t feed(RecordingDataDecodeState &s, const Bytes &block, Piece next_piece)
{
    size_t pos = 0;
    Bytes window;
    // Moves the fresh state on to the header and sets remind. Without it the first turn of the
    // loop would cap the window at a remind of 0, add and consume nothing, and return -2 as if
    // starved.
    decode_recording_data(&s, 0, nullptr);
    while (s.state >= 0) {
        // Grow the window by one piece, never beyond what the decoder wants.
        size_t want = window.size() + next_piece();
        if (s.state >= 1 && s.state <= 3)
            want = std::max<size_t>(want, s.remind);
        // With the line above, this makes the offer exactly remind bytes in states 1 to 3. In the
        // sample states the piece size counts until fewer bytes than that remain.
        want = std::min<size_t>(want, s.remind);
        // The comparison keeps the unsigned subtraction from wrapping when the window already
        // holds enough. The second limit stops at the block's end, so a short block yields add ==
        // 0.
        size_t add = std::min(want > window.size() ? want - window.size() : 0, block.size() - pos);
        window.insert(window.end(), block.begin() + pos, block.begin() + pos + add);
        pos += add;
        int32_t used = decode_recording_data(&s, static_cast<uint32_t>(window.size()), window.data());
        if (used < 0)
            return used;
        window.erase(window.begin(), window.begin() + used);
        // Consuming nothing is normal while a piece is smaller than one entry, because the window
        // grows on the next turn. With nothing added either, the next turn would repeat this one
        // forever.
        if (add == 0 && used == 0 && s.state >= 0)
            return -2;  // starved: the block is shorter than it says
    }
    return 0;
}

}  // namespace

TEST(Decoder, FreshStateAsksForHeaderWithoutReading)
{
    Recorder r;
    auto s = fresh(r);
    EXPECT_EQ(decode_recording_data(&s, 0, nullptr), 0);
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.remind, 12u);
    // Empty input before a header ends cleanly.
    EXPECT_EQ(decode_recording_data(&s, 0, nullptr), 0);
    EXPECT_EQ(s.state, -1);
    EXPECT_EQ(take_error(), "");
    // A finished decoder consumes nothing.
    uint8_t junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(decode_recording_data(&s, 4, junk), 0);
    EXPECT_EQ(s.remind, 0u);
}

TEST(Decoder, HeaderFailures)
{
    struct Case {
        Bytes bytes;
        const char *error;
    } cases[] = {
        {Bytes(5, 0), "IndexError: header size over bytes length"},
        {Bytes(11, 0), "IndexError: header size over bytes length"},
        {header(4, 0, 0, 2), "RuntimeError: illegal format : 0x04."},
        {header(1, 0, 0, 0), "RuntimeError: illegal data width : 0x00."},
        {header(1, 0, 0, 5), "RuntimeError: illegal data width : 0x05."},
        {header(0xff, 0, 0, 0), "RuntimeError: illegal format : 0xff."},  // format is reported first
    };
    for (const auto &c : cases) {
        Recorder r;
        auto s = fresh(r);
        decode_recording_data(&s, 0, nullptr);
        EXPECT_EQ(decode_recording_data(&s, static_cast<uint32_t>(c.bytes.size()), c.bytes.data()), -1);
        EXPECT_EQ(take_error(), c.error);
        EXPECT_EQ(s.state, -1);
        EXPECT_EQ(s.remind, 0u);
        // The header must be found valid before init is called, so none of these cases reaches the
        // callback.
        EXPECT_EQ(r.inits, 0);
    }
}

// Stored values are offset by half the range: the width-3 bytes 01 00 80 read as 0x800001, and
// taking off 0x800000 leaves 1. The table covers both ends of the range for widths 1 and 4, and
// encoding each value must give its raw bytes back.
TEST(Decoder, ValueCodecEdges)
{
    struct Case {
        uint32_t w;
        Bytes raw;
        int32_t value;
    } cases[] = {
        {1, {0x00}, -128},
        {1, {0xff}, 127},
        {2, {0x00, 0x80}, 0},
        {3, {0x01, 0x00, 0x80}, 1},
        {4, {0, 0, 0, 0}, INT32_MIN},
        {4, {0xff, 0xff, 0xff, 0xff}, INT32_MAX},
    };
    for (const auto &c : cases) {
        Recorder r;
        auto s = fresh(r);
        // Format 0 has no length field, so right after the header remind is the width of the
        // single value.
        Bytes block = header(0, 1, 2, static_cast<uint8_t>(c.w));
        block.insert(block.end(), c.raw.begin(), c.raw.end());
        decode_recording_data(&s, 0, nullptr);
        ASSERT_EQ(decode_recording_data(&s, 12, block.data()), 12);
        EXPECT_EQ(s.remind, c.w);
        ASSERT_EQ(decode_recording_data(&s, c.w, block.data() + 12), static_cast<int32_t>(c.w));
        EXPECT_EQ(s.state, -1);
        ASSERT_EQ(r.samples.size(), 1u);
        EXPECT_EQ(r.samples[0].value, c.value);
        EXPECT_EQ(s.sample_rate, 0u);
        uint8_t back[8];
        block_value_encode(back, c.w, c.value);
        EXPECT_EQ(Bytes(back, back + c.w), c.raw);
    }
}

TEST(Decoder, ShortValueOrLengthIsEndOfData)
{
    // After the header, format 0 wants a 4-byte value and format 1 the 4-byte length and rate.
    // Three bytes are one too few for either, and here that is an error, not a request for more.
    for (uint8_t format : {0, 1}) {
        Recorder r;
        auto s = fresh(r);
        Bytes block = header(format, 0, 0, 4);
        decode_recording_data(&s, 0, nullptr);
        ASSERT_EQ(decode_recording_data(&s, 12, block.data()), 12);
        uint8_t three[3] = {0, 0, 0};
        EXPECT_EQ(decode_recording_data(&s, 3, three), -1);
        EXPECT_EQ(take_error(), "IndexError: end of data");
    }
}

TEST(Decoder, Format1PartialCall)
{
    Recorder r;
    auto s = fresh(r);
    Bytes block = header(1, 0, 7, 2);
    put_length(block, 3, 250);
    for (int v : {10, -20, 30})
        put_value(block, 2, v);
    decode_recording_data(&s, 0, nullptr);
    ASSERT_EQ(decode_recording_data(&s, 12, block.data()), 12);
    ASSERT_EQ(decode_recording_data(&s, 4, block.data() + 12), 4);
    EXPECT_EQ(s.remind, 6u);
    EXPECT_EQ(s.sample_rate, 250u);
    // Five bytes hold two 2-byte samples and half of the third. Four are consumed, so the next
    // call starts at 16 + 4 = 20 and offers the fifth byte again.
    EXPECT_EQ(decode_recording_data(&s, 5, block.data() + 16), 4);
    EXPECT_EQ(r.samples.size(), 2u);
    EXPECT_EQ(s.data_index, 2u);
    EXPECT_EQ(s.remind, 2u);
    EXPECT_EQ(decode_recording_data(&s, 2, block.data() + 20), 2);
    EXPECT_EQ(s.state, -1);
    std::vector<Sample> want = {{0, 7, true, 10}, {1, 7, true, -20}, {2, 7, true, 30}};
    EXPECT_EQ(r.samples, want);
}

TEST(Decoder, ZeroLengthBlockCallsInitOnly)
{
    Recorder r;
    auto s = fresh(r);
    Bytes block = header(2, 0, 0, 2);
    put_length(block, 0, 100);
    decode_recording_data(&s, 0, nullptr);
    ASSERT_EQ(decode_recording_data(&s, 12, block.data()), 12);
    // The call that reads a count of 0 also finishes the block; no further call is needed.
    EXPECT_EQ(decode_recording_data(&s, 4, block.data() + 12), 4);
    EXPECT_EQ(s.state, -1);
    EXPECT_EQ(r.inits, 1);
    EXPECT_TRUE(r.samples.empty());
}

// A format-3 block of n samples; absent where mask(i) is true.
Bytes format3_block(uint32_t n, uint32_t w, bool (*absent)(uint32_t), std::vector<Sample> *expect)
{
    Bytes block = header(3, 9, 0, static_cast<uint8_t>(w));
    put_length(block, static_cast<uint16_t>(n), 1000);
    // Each group of up to eight samples starts with a byte whose bit i - g is set when sample i is
    // absent. With 9 samples, of which 1 and 8 are absent, the two bytes are 0x02 and 0x01.
    for (uint32_t g = 0; g < n; g += 8) {
        uint8_t bits = 0;
        for (uint32_t i = g; i < n && i < g + 8; i++)
            if (absent(i))
                bits |= static_cast<uint8_t>(1u << (i - g));
        block.push_back(bits);
        for (uint32_t i = g; i < n && i < g + 8; i++) {
            block.push_back(static_cast<uint8_t>(i % 200));
            // Stays within -100 to 99, so the same values fit every width from 1 to 4. The
            // remainder is taken while i is still unsigned; the offset comes after the cast.
            int32_t v = static_cast<int32_t>(i * 37 % 200) - 100;
            // An absent sample still takes up its channel byte and w value bytes, so entry sizes
            // do not depend on presence.
            put_value(block, w, absent(i) ? 0 : v);
            expect->push_back({i, i % 200, !absent(i), v});
        }
    }
    return block;
}

TEST(Decoder, Format3PresenceBytes)
{
    std::vector<Sample> expect;
    Bytes block = format3_block(
        9, 2, [](uint32_t i) { return i == 1 || i == 8; }, &expect);
    // 16 bytes are the header and length; 29 are two presence bytes plus nine entries of 3 bytes.
    ASSERT_EQ(block.size(), 16u + 29u);
    Recorder r;
    auto s = fresh(r);
    decode_recording_data(&s, 0, nullptr);
    ASSERT_EQ(decode_recording_data(&s, 12, block.data()), 12);
    ASSERT_EQ(decode_recording_data(&s, 4, block.data() + 12), 4);
    EXPECT_EQ(s.remind, 29u);
    EXPECT_EQ(s.state, 5);
    EXPECT_EQ(decode_recording_data(&s, 29, block.data() + 16), 29);
    EXPECT_EQ(r.samples, expect);
    EXPECT_FALSE(r.samples[1].present);
    EXPECT_FALSE(r.samples[8].present);
}

TEST(Decoder, Format3GroupCutKeepsPresenceByte)
{
    std::vector<Sample> expect;
    // Samples 4 to 7 are absent and all are decoded in the second call, which starts at sample 3
    // and has no presence byte of its own. They come out absent only if the state kept the byte
    // from the first call.
    Bytes block = format3_block(
        8, 2, [](uint32_t i) { return i >= 4; }, &expect);
    Recorder r;
    auto s = fresh(r);
    decode_recording_data(&s, 0, nullptr);
    decode_recording_data(&s, 12, block.data());
    decode_recording_data(&s, 4, block.data() + 12);
    // Presence byte and three samples, then the rest in a second call.
    ASSERT_EQ(decode_recording_data(&s, 1 + 3 * 3, block.data() + 16), 10);
    ASSERT_EQ(decode_recording_data(&s, 15, block.data() + 26), 15);
    EXPECT_EQ(r.samples, expect);
}

TEST(Decoder, Format3GroupStartNeedsPresenceAndSample)
{
    std::vector<Sample> expect;
    Bytes block = format3_block(
        9, 2, [](uint32_t) { return false; }, &expect);
    Recorder r;
    auto s = fresh(r);
    decode_recording_data(&s, 0, nullptr);
    decode_recording_data(&s, 12, block.data());
    decode_recording_data(&s, 4, block.data() + 12);
    // Three bytes would do for an entry inside a group, but here the presence byte comes first. It
    // is not consumed alone, so remind stays at 29.
    EXPECT_EQ(decode_recording_data(&s, 3, block.data() + 16), 0);  // w + 1 bytes at a group start
    EXPECT_EQ(s.remind, 29u);
}

TEST(Decoder, SkippedBlockConsumesEverything)
{
    Recorder r;
    r.init_result = -1;
    auto s = fresh(r);
    Bytes block = header(2, 0, 0, 3);
    put_length(block, 50, 10);
    for (int i = 0; i < 50; i++) {
        block.push_back(static_cast<uint8_t>(i));
        put_value(block, 3, i);
    }
    // Entries take 4 bytes, so pieces of 7 leave the cuts inside entries. Skipping must still
    // count all 50 samples in data_index while append is not called.
    EXPECT_EQ(feed(s, block, [] { return size_t(7); }), 0);
    EXPECT_EQ(s.data_index, 50u);
    EXPECT_EQ(s.state, -1);
    EXPECT_TRUE(r.samples.empty());
}

TEST(Decoder, CallbackFailuresRaiseNothing)
{
    Bytes block = header(1, 0, 1, 1);
    put_length(block, 4, 10);
    for (int i = 0; i < 4; i++)
        put_value(block, 1, i);
    // Mode 0 fails in init, mode 1 at the third of four samples; both must end the decoder in the
    // same way.
    for (int mode = 0; mode < 2; mode++) {
        Recorder r;
        if (mode == 0)
            r.init_result = 1;
        else
            r.fail_append_at = 2;
        auto s = fresh(r);
        EXPECT_EQ(feed(s, block, [] { return size_t(100); }), -1);
        EXPECT_EQ(s.state, -1);
        EXPECT_EQ(s.remind, 0u);
        // These callbacks set no Python error, and the decoder must not add one: reporting a
        // refusal is left to the callback.
        EXPECT_EQ(take_error(), "");
    }
}

TEST(Decoder, UnknownStatesAndAlteredFormats)
{
    // The nearest values outside the known states; -1 is not among them because it means finished
    // and returns 0 without an error.
    for (int32_t st : {6, -2}) {
        Recorder r;
        auto s = fresh(r);
        s.state = st;
        EXPECT_EQ(decode_recording_data(&s, 0, nullptr), -1);
        EXPECT_EQ(take_error(), "IndexError: unknown state");
    }
    struct Case {
        uint32_t format;
        const char *error;
    } cases[] = {{0, "RuntimeError: unexpected format."}, {3, "RuntimeError: illegal format : 3."}};
    for (const auto &c : cases) {
        Recorder r;
        auto s = fresh(r);
        // Sets up by hand what a header and length would have filled in, to pair state 4 with
        // formats that do not belong there: format 0 has no sample list, and format 3 is read in
        // state 5.
        s.state = 4;
        s.format = c.format;
        s.data_width = 2;
        s.data_length = 1;
        EXPECT_EQ(decode_recording_data(&s, 0, nullptr), -1);
        EXPECT_EQ(take_error(), c.error);
    }
}

// Every format and width, fed in random pieces: the samples come out exactly
// as fed whole.
TEST(Decoder, ArbitraryPiecesGiveTheSameSamples)
{
    // The fixed seed repeats the same values and cuts on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(1234);
    for (uint8_t format = 0; format <= 3; format++) {
        for (uint32_t w = 1; w <= 4; w++) {
            // 7, 8 and 9 lie around the group size of format 3; 300 needs both bytes of the count
            // and more than one run.
            for (uint32_t n : {1u, 7u, 8u, 9u, 300u}) {
                std::vector<Sample> expect;
                Bytes block;
                if (format == 3) {
                    block = format3_block(
                        n, w, [](uint32_t i) { return i % 3 == 1; }, &expect);
                } else {
                    uint32_t count = format == 0 ? 1 : n;
                    block = header(format, 5, 6, static_cast<uint8_t>(w));
                    if (format != 0)
                        put_length(block, static_cast<uint16_t>(count), 500);
                    for (uint32_t i = 0; i < count; i++) {
                        // In format 2 the byte before each value must win over the header's
                        // channel 6, which applies to formats 0 and 1.
                        uint32_t ch = format == 2 ? (i * 7) % 256 : 6;
                        int32_t v = static_cast<int32_t>(rng() % 200) - 100;
                        if (format == 2)
                            block.push_back(static_cast<uint8_t>(ch));
                        put_value(block, w, v);
                        expect.push_back({format == 0 ? 0 : i, ch, true, v});
                    }
                }
                for (int trial = 0; trial < 5; trial++) {
                    Recorder r;
                    auto s = fresh(r);
                    // Largest pieces of 1, 6, 11, 16 and 21 bytes; the first trial offers single
                    // bytes wherever the protocol allows it.
                    size_t max_piece = 1 + trial * 5;
                    ASSERT_EQ(feed(s, block, [&] { return 1 + rng() % max_piece; }), 0);
                    EXPECT_EQ(r.samples, expect) << "format " << int(format) << " width " << w << " n " << n;
                    EXPECT_EQ(r.inits, 1);
                }
                // The same samples through the run callback, in pieces and
                // whole: 300 one-byte samples in one call make two runs.
                for (int trial = 0; trial < 3; trial++) {
                    Recorder r;
                    auto s = fresh(r);
                    s.append_run = rec_append_run;
                    // Trial 0 feeds single bytes, trial 1 pieces of 1 to 21 bytes, and trial 2 as
                    // much as the decoder asks for.
                    ASSERT_EQ(feed(s, block, [&] { return trial < 2 ? 1 + rng() % (1 + trial * 20) : block.size(); }),
                              0);
                    EXPECT_EQ(r.samples, expect) << "runs, format " << int(format) << " width " << w << " n " << n;
                    EXPECT_LE(r.longest_run, uint32_t{RECORDING_RUN_MAX});
                    EXPECT_EQ(r.misplaced_runs, 0);
                    // Formats 0 and 3 must keep using append_func even with a run callback set,
                    // hence no runs for them.
                    if (format == 1 || format == 2) {
                        EXPECT_GE(r.runs, 1);
                    } else {
                        EXPECT_EQ(r.runs, 0);
                    }
                    // Smaller pieces make the number of runs depend on the cuts, so an exact count
                    // is checked for the whole feed alone.
                    if (trial == 2 && format == 1 && w == 1 && n == 300) {
                        EXPECT_EQ(r.runs, 2);
                    }
                }
            }
        }
    }
}

// Garbage never makes the decoder read out of bounds or hang: every call
// either consumes bytes, finishes or fails.
TEST(Decoder, RandomBytesNeverHang)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 2000; trial++) {
        Bytes junk(rng() % 64);
        for (auto &b : junk)
            b = static_cast<uint8_t>(rng());
        // Reduces the format to 0 to 4 and, below, the width to 0 to 5. Both ranges keep illegal
        // values, yet many trials get past the header, which unrestricted bytes would seldom do.
        if (!junk.empty())
            junk[0] %= 5;
        if (junk.size() > 3)
            junk[3] %= 6;
        Recorder r;
        auto s = fresh(r);
        int32_t status = feed(s, junk, [&] { return 1 + rng() % 9; });
        // -2 comes from feed() itself, when a random count promises more samples than the few
        // bytes hold.
        EXPECT_TRUE(status == 0 || status == -1 || status == -2);
        // Takes the error a failed trial left, so that it is not still pending in the next one.
        take_error();
    }
}
