// The scan of damaged data files: where the good blocks are, what is wrong
// where they are not, and where the blocks are taken up again; a scan never
// takes bytes that merely look like blocks for data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/recording_damage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A format-1 block of `count` two-byte samples of device 1 at 1000/s.
Bytes block(double time_stamp, uint16_t count, uint8_t device = 1)
{
    Bytes b = {1, device, 0, 2};
    b.resize(12);
    std::memcpy(&b[4], &time_stamp, 8);
    b.insert(b.end(), {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0xe8, 0x03});
    for (uint16_t i = 0; i < count; i++)
        b.insert(b.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(0x70 + i % 32)});
    return b;
}

// A data file: the 37-byte header, then the blocks.  Where each block
// begins goes to `starts`.
Bytes data_file(const std::vector<Bytes> &blocks, std::vector<uint64_t> *starts = nullptr)
{
    Bytes f(RECORDING_FILE_HEADER_SIZE, 0);
    std::memcpy(f.data(), RECORDING_FILE_MAGIC, 4);
    std::memcpy(f.data() + 33, RECORDING_DATA_FORMAT, 4);
    for (const Bytes &b : blocks) {
        if (starts != nullptr)
            starts->push_back(f.size());
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

std::vector<Bytes> blocks_of(int n, uint16_t count = 40)
{
    std::vector<Bytes> blocks;
    for (int i = 0; i < n; i++)
        blocks.push_back(block(10.0 + 40.0 * i, count));
    return blocks;
}

struct Report {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::vector<RecordingRun> cuts;  // the runs whose last block damage cut
    std::vector<RecordingDamage> damages;
};

int add_run(void *data, const RecordingRun &run)
{
    auto *report = static_cast<Report *>(data);
    report->runs.emplace_back(run.start, run.end);
    if (run.cut())
        report->cuts.push_back(run);
    return 0;
}

int add_damage(void *data, const RecordingDamage &damage)
{
    static_cast<Report *>(data)->damages.push_back(damage);
    return 0;
}

// Scans `bytes` as a data file (through a descriptor, and through a stream:
// the two must agree), after the files that left `context` (null: none).
Report scan(const Bytes &bytes, RecordingScanContext *context = nullptr)
{
    Report through[2];
    RecordingScanContext after[2];
    for (int with_fd = 0; with_fd < 2; with_fd++) {
        FILE *f = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fflush(f);
        after[with_fd] = context != nullptr ? *context : recording_scan_context(nullptr);
        EXPECT_EQ(recording_scan_blocks(f, with_fd ? fileno(f) : -1, RECORDING_FILE_HEADER_SIZE, bytes.size(),
                                        &after[with_fd],
                                        RecordingScanCallbacks{add_run, add_damage, &through[with_fd]}),
                  0);
        std::fclose(f);
    }
    EXPECT_EQ(through[0].runs, through[1].runs);
    EXPECT_EQ(through[0].damages.size(), through[1].damages.size());
    if (context != nullptr)
        *context = after[1];
    return through[1];
}

// A block of format 2 or 3 of `count` samples, their channels going round
// `channels`, of device 1 at 1000/s; `value(i)` the offset-binary value of
// sample i (format 3: every sample present).
Bytes interleaved(uint8_t format, double time_stamp, const std::vector<uint8_t> &channels, uint16_t count,
                  uint8_t width, uint32_t (*value)(uint32_t))
{
    Bytes b = {format, 1, 0, width};
    b.resize(12);
    std::memcpy(&b[4], &time_stamp, 8);
    b.insert(b.end(), {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0xe8, 0x03});
    for (uint32_t i = 0; i < count; i++) {
        if (format == 3 && i % 8 == 0)
            b.push_back(0);  // the group's presence byte: all present
        b.push_back(channels[i % channels.size()]);
        for (uint8_t k = 0; k < width; k++)
            b.push_back(static_cast<uint8_t>(value(i) >> (8 * k)));
    }
    return b;
}

// Values near the middle of the range, as real signals have them: their
// bytes look like small numbers and like headers' bytes.
uint32_t near_zero(uint32_t i)
{
    return 0x800000u + (i * 7919u) % 200u - 100u;
}

// Where sample `i` of a block of format 2 or 3 begins (its channel byte;
// format 3: the group's presence byte for a group's first sample).
uint64_t sample_offset(uint8_t format, uint32_t i, uint8_t width)
{
    return BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE +
           (format == 2 ? i * uint64_t{width + 1u}
                        : i / 8 * (1 + 8 * uint64_t{width + 1u}) + (i % 8) * (width + 1u) + (i % 8 != 0 ? 1 : 0));
}

// The context that scanning `files` in order leaves, with the channels
// `listed` (empty: any).
RecordingScanContext context_after(const std::vector<Bytes> &files, std::vector<uint32_t> listed = {})
{
    IntSet set{static_cast<uint32_t>(listed.size()), static_cast<uint32_t>(listed.size()), listed.data()};
    RecordingScanContext context = recording_scan_context(&set);
    for (const Bytes &f : files)
        scan(f, &context);
    return context;
}

TEST(DamageScan, CleanFileIsOneRun)
{
    const Bytes f = data_file(blocks_of(5));
    const Report r = scan(f);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], std::make_pair(uint64_t{RECORDING_FILE_HEADER_SIZE}, uint64_t{f.size()}));
    EXPECT_TRUE(r.damages.empty());
    EXPECT_TRUE(scan(data_file({})).runs.empty());
}

TEST(DamageScan, FileCutAtEveryByteOfItsLastBlock)
{
    std::vector<uint64_t> starts;
    const Bytes whole = data_file(blocks_of(4), &starts);
    const uint64_t last = starts.back();
    for (uint64_t cut = last + 1; cut < whole.size(); cut++) {
        const Report r = scan(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        ASSERT_EQ(r.runs.size(), 1u) << cut;
        EXPECT_EQ(r.runs[0].second, last) << cut;
        ASSERT_EQ(r.damages.size(), 1u) << cut;
        const RecordingDamage &d = r.damages[0];
        EXPECT_EQ(d.kind, RECORDING_DAMAGE_CUT) << cut;
        EXPECT_EQ(d.offset, last) << cut;
        EXPECT_EQ(d.skipped, cut - last) << cut;
        // The last good sample: the third block's last, at 90 + 39 ms.
        EXPECT_TRUE(d.has_last_time);
        EXPECT_DOUBLE_EQ(d.last_time_ms, 90.0 + 39.0) << cut;
    }
}

// The file of eight blocks with block 3 damaged by `damage`; the scan must
// report one damaged place there and take the blocks up again at `resume`
// (a block index), every other block in a run.
void expect_damaged(void (*damage)(Bytes &, const std::vector<uint64_t> &), uint32_t kind, size_t resume)
{
    std::vector<uint64_t> starts;
    Bytes f = data_file(blocks_of(8), &starts);
    damage(f, starts);
    const Report r = scan(f);
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].kind, kind);
    EXPECT_EQ(r.damages[0].offset, starts[3]);
    EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, starts[resume]);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0], std::make_pair(uint64_t{RECORDING_FILE_HEADER_SIZE}, starts[3]));
    EXPECT_EQ(r.runs[1], std::make_pair(starts[resume], uint64_t{f.size()}));
}

TEST(DamageScan, DamagedHeadersArePassedOverToTheNextBlock)
{
    expect_damaged([](Bytes &f, const std::vector<uint64_t> &s) { f[s[3]] = 0x77; }, RECORDING_DAMAGE_FORMAT, 4);
    expect_damaged([](Bytes &f, const std::vector<uint64_t> &s) { f[s[3] + 3] = 9; }, RECORDING_DAMAGE_WIDTH, 4);
    expect_damaged(
        [](Bytes &f, const std::vector<uint64_t> &s) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::memcpy(&f[s[3] + 4], &nan, 8);
        },
        RECORDING_DAMAGE_TIME_STAMP, 4);
    // A zeroed span from inside block 3's header into block 5.
    expect_damaged([](Bytes &f, const std::vector<uint64_t> &s) { std::fill(&f[s[3]], &f[s[5] + 5], 0); },
                   RECORDING_DAMAGE_WIDTH, 6);
}

TEST(DamageScan, ABlockWhoseLengthLeadsNowhereIsPassedOver)
{
    // Its count grown by a flipped bit, past the end of the file: it would
    // swallow the blocks after it as samples.
    expect_damaged([](Bytes &f, const std::vector<uint64_t> &s) { f[s[3] + 13] ^= 0x40; }, RECORDING_DAMAGE_LENGTH, 4);
    // Grown by less, into the blocks after it: blocks chain inside it, so it
    // is passed over from its start.
    expect_damaged([](Bytes &f, const std::vector<uint64_t> &s) { f[s[3] + 12] ^= 0x80; }, RECORDING_DAMAGE_LENGTH, 4);
    // Shrunk, it ends inside its own samples, which are its samples as far
    // as it goes: kept, and the bytes up to the next block passed over.
    std::vector<uint64_t> starts;
    Bytes f = data_file(blocks_of(8), &starts);
    f[starts[3] + 12] ^= 0x08;  // 40 samples become 32
    const Report r = scan(f);
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].offset, starts[4] - 16);
    EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, starts[4]);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].second, starts[4] - 16);
}

TEST(DamageScan, BlocksEndingTheFileAreTakenUpAgainThoughFewerThanAChain)
{
    std::vector<uint64_t> starts;
    Bytes f = data_file(blocks_of(4), &starts);
    f[starts[1]] = 0x55;
    const Report r = scan(f);
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, starts[2]);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[1], std::make_pair(starts[2], uint64_t{f.size()}));
}

TEST(DamageScan, BlocksOfAnotherDeviceOrGoingBackInTimeAreNoResync)
{
    // After a damaged block, blocks from another device, or earlier than
    // the blocks before, are not taken up: the damage runs to the end.
    for (int variant = 0; variant < 2; variant++) {
        std::vector<Bytes> blocks = blocks_of(3);
        for (int i = 0; i < 5; i++)
            blocks.push_back(variant == 0 ? block(200.0 + 40 * i, 40, 2) : block(1.0 + i, 40));
        std::vector<uint64_t> starts;
        Bytes f = data_file(blocks, &starts);
        f[starts[2]] = 0x55;
        const Report r = scan(f);
        ASSERT_EQ(r.damages.size(), 1u) << variant;
        EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, f.size()) << variant;
        ASSERT_EQ(r.runs.size(), 1u) << variant;
    }
}

TEST(DamageScan, AFilesFirstBlockKeepsToTheLastGoodBlockOfTheFilesBefore)
{
    // The file before ends with a block at 130 ms of device 1.  This file's
    // first block is followed by a cut one, so that nothing after it tells
    // whether its header is right: it is judged against the file before.
    const Bytes before = data_file(blocks_of(4));
    const double week = 7.0 * 24 * 3600 * 1000;
    struct Case {
        const char *name;
        double time_stamp;
        uint8_t device;
        bool kept;
    } cases[] = {
        {"the next block", 170.0, 1, true},
        {"the same time stamp", 130.0, 1, true},
        {"a week later", 130.0 + week, 1, true},
        {"another device", 170.0, 2, false},
        {"earlier than the block before", 129.0, 1, false},
        {"far beyond the block before", 130.0 + week + 1.0, 1, false},
    };
    for (const Case &c : cases) {
        Bytes next = block(c.time_stamp + 40.0, 40);
        next.resize(5);
        std::vector<uint64_t> starts;
        const Bytes f = data_file({block(c.time_stamp, 40, c.device), next}, &starts);
        RecordingScanContext context = context_after({before});
        const Report r = scan(f, &context);
        ASSERT_EQ(r.damages.size(), 1u) << c.name;
        const RecordingDamage &d = r.damages[0];
        EXPECT_EQ(d.offset + d.skipped, f.size()) << c.name;
        EXPECT_TRUE(d.has_last_time) << c.name;
        if (c.kept) {
            ASSERT_EQ(r.runs.size(), 1u) << c.name;
            EXPECT_EQ(r.runs[0], std::make_pair(starts[0], starts[1])) << c.name;
            EXPECT_EQ(d.kind, RECORDING_DAMAGE_CUT) << c.name;
            EXPECT_EQ(d.offset, starts[1]) << c.name;
            EXPECT_DOUBLE_EQ(d.last_time_ms, c.time_stamp + 39.0) << c.name;
        } else {
            EXPECT_TRUE(r.runs.empty()) << c.name;
            EXPECT_EQ(d.offset, starts[0]) << c.name;
            EXPECT_DOUBLE_EQ(d.last_time_ms, 130.0 + 39.0) << c.name;  // the file before's
            EXPECT_EQ(context.time_stamp, 130.0) << c.name;            // and its block, for the files after
        }
        // The first file of a recording has nothing before it: its first
        // block stands.
        const Report alone = scan(f);
        ASSERT_EQ(alone.runs.size(), 1u) << c.name;
        EXPECT_EQ(alone.runs[0], std::make_pair(starts[0], starts[1])) << c.name;
    }
}

TEST(DamageScan, ACutIntoAFilesSecondBlockKeepsTheFirstWholeAndInventsNothing)
{
    // Blocks of 2, 4 and 8 channels, widths 2 and 3, whose samples are near
    // the middle of the range (their bytes look like headers' bytes), cut at
    // every byte of the second block, in the first file or after one; a file
    // follows.
    for (const size_t channels : {2, 4, 8}) {
        for (const uint8_t width : {2, 3}) {
            std::vector<uint8_t> order;
            for (size_t c = 0; c < channels; c++)
                order.push_back(static_cast<uint8_t>(c));
            std::vector<uint64_t> starts;
            const Bytes whole = data_file(
                {interleaved(2, 10.0, order, 64, width, near_zero), interleaved(2, 74.0, order, 64, width, near_zero)},
                &starts);
            const Bytes earlier = data_file({interleaved(2, 0.0, order, 8, width, near_zero)});
            const Bytes later = data_file({interleaved(2, 138.0, order, 64, width, near_zero)});
            for (uint64_t cut = starts[1] + 1; cut < whole.size(); cut++) {
                for (const bool first_file : {true, false}) {
                    const std::string at = std::to_string(channels) + " channels, width " + std::to_string(width) +
                                           ", cut at " + std::to_string(cut) + (first_file ? "" : ", a file before");
                    RecordingScanContext context = first_file ? context_after({}) : context_after({earlier});
                    const Report r = scan(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), &context);
                    ASSERT_EQ(r.runs.size(), 1u) << at;
                    EXPECT_EQ(r.runs[0], std::make_pair(starts[0], starts[1])) << at;
                    EXPECT_TRUE(r.cuts.empty()) << at;
                    ASSERT_EQ(r.damages.size(), 1u) << at;
                    EXPECT_EQ(r.damages[0].kind, RECORDING_DAMAGE_CUT) << at;
                    EXPECT_EQ(r.damages[0].offset, starts[1]) << at;
                    EXPECT_EQ(r.damages[0].skipped, cut - starts[1]) << at;
                    // The file after is taken whole.
                    const Report next = scan(later, &context);
                    EXPECT_TRUE(next.damages.empty()) << at;
                    ASSERT_EQ(next.runs.size(), 1u) << at;
                    EXPECT_EQ(next.runs[0].second, later.size()) << at;
                }
            }
        }
    }
}

TEST(DamageScan, ASingleBlockEndingTheFileOnATakenBlocksTailIsNotTaken)
{
    // The last 9 sample bytes of block A and the 5 bytes of block B that the
    // cut left are a block of format 0 (width 2, of device 1, at 2.1 ms:
    // later than A, which is later than the block of the file before) that
    // ends exactly at the end of the file.
    const Bytes before = data_file({block(0.5, 40)});
    Bytes a = block(1.0, 40);
    const uint8_t tail[9] = {0, 1, 0, 2, 0, 0, 0, 0, 0};
    std::memcpy(&a[a.size() - 9], tail, 9);
    const Bytes b_head = {1, 1, 0x40, 2, 0};  // B's format, device, channel (0x40) and width
    std::vector<uint64_t> starts;
    Bytes f = data_file({a, b_head}, &starts);
    RecordingScanContext context = context_after({before});
    Report r = scan(f, &context);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], std::make_pair(starts[0], starts[1]));
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].kind, RECORDING_DAMAGE_CUT);
    EXPECT_EQ(r.damages[0].offset, starts[1]);
    EXPECT_EQ(r.damages[0].skipped, 5u);
    // The same 14 bytes after a damaged header, on no taken block, are the
    // file's last block, taken up again.
    Bytes block14(f.end() - 14, f.end());
    double t;
    std::memcpy(&t, &block14[4], 8);
    ASSERT_GT(t, 1.0);
    std::vector<uint64_t> starts2;
    const Bytes g = data_file({block(1.0, 40), {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9}, block14}, &starts2);
    context = context_after({before});
    r = scan(g, &context);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[1], std::make_pair(starts2[2], uint64_t{g.size()}));
}

TEST(DamageScan, AResyncedBlockFarBeyondTheBlockBeforeIsADamagedPlace)
{
    // Block 3's header is damaged; blocks 4 to 7 lie `gap` after block 2
    // (at 90 ms), 40 ms apart.  Taken up again within a week, else passed
    // over to the end; without the damage the gap is data (a pause).
    const double week = 7.0 * 24 * 3600 * 1000;
    struct Case {
        double gap;
        bool taken_up;
    } cases[] = {{40.0, true}, {week, true}, {week + 1.0, false}, {4.8e306, false}};
    for (const Case &c : cases) {
        std::vector<Bytes> blocks = blocks_of(4);
        for (int i = 0; i < 4; i++)
            blocks.push_back(block(90.0 + c.gap + 40.0 * i, 40));
        std::vector<uint64_t> starts;
        Bytes f = data_file(blocks, &starts);
        EXPECT_EQ(scan(f).runs.size(), 1u) << c.gap;
        f[starts[3]] = 0x77;
        const Report r = scan(f);
        ASSERT_EQ(r.damages.size(), 1u) << c.gap;
        EXPECT_EQ(r.damages[0].offset, starts[3]) << c.gap;
        EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, c.taken_up ? starts[4] : f.size()) << c.gap;
        ASSERT_EQ(r.runs.size(), c.taken_up ? 2u : 1u) << c.gap;
    }
}

TEST(DamageScan, ARunOfFillBytesOverAHeaderIsOnePlaceWithThePartInTheBlockBefore)
{
    // A run of 0x00 or 0xff from inside block 3 (format 1, two-byte samples)
    // over block 4's header: one place from the end of block 3's last sample
    // wholly before the run to block 5; block 3 keeps those samples.
    struct Case {
        uint64_t from;  // the run's start, in block 3's sample bytes
        uint32_t kept;
    } cases[] = {{21, 10}, {20, 10}, {19, 9}, {1, 0}, {0, 0}};
    for (const uint8_t fill : {0x00, 0xff}) {
        for (const Case &c : cases) {
            std::vector<uint64_t> starts;
            Bytes f = data_file(blocks_of(8), &starts);
            const uint64_t from = starts[3] + 16 + c.from;
            std::fill(&f[from], &f[starts[4] + 6], fill);
            const Report r = scan(f);
            const std::string at = std::to_string(fill) + " from " + std::to_string(c.from);
            const uint64_t run_end = c.kept > 0 ? starts[3] + block_size(1, c.kept, 2) : starts[3];
            ASSERT_EQ(r.damages.size(), 1u) << at;
            const RecordingDamage &d = r.damages[0];
            EXPECT_EQ(d.kind, RECORDING_DAMAGE_FILL_HEADER) << at;
            EXPECT_EQ(d.value, fill) << at;
            EXPECT_EQ(d.offset, run_end) << at;
            EXPECT_EQ(d.offset + d.skipped, starts[5]) << at;
            // The last good sample: block 3's last kept one (at 130 ms on),
            // or block 2's.
            EXPECT_DOUBLE_EQ(d.last_time_ms, c.kept > 0 ? 130.0 + c.kept - 1 : 90.0 + 39.0) << at;
            ASSERT_EQ(r.runs.size(), 2u) << at;
            EXPECT_EQ(r.runs[0], std::make_pair(uint64_t{RECORDING_FILE_HEADER_SIZE}, run_end)) << at;
            EXPECT_EQ(r.runs[1], std::make_pair(starts[5], uint64_t{f.size()})) << at;
            ASSERT_EQ(r.cuts.size(), c.kept > 0 ? 1u : 0u) << at;
            if (c.kept > 0) {
                EXPECT_EQ(r.cuts[0].cut_start, starts[3]) << at;
                EXPECT_EQ(r.cuts[0].cut_count, c.kept) << at;
            }
        }
    }
}

TEST(DamageScan, ChannelBytesThatContradictTheirBlockAreDamageInsideIt)
{
    // Blocks of channels 0 to 3 in formats 2 and 3; the channel byte of one
    // sample of block 1 changed.  The block keeps the samples before it; the
    // blocks go on at block 2.  (A block's order is known once its channels
    // have come round twice: from sample 8 on.)
    struct Case {
        const char *name;
        uint32_t sample;
        uint8_t channel;
        bool listed;  // the meta file lists channels 0 to 3
        uint32_t kind;
    } cases[] = {
        {"unlisted", 21, 9, true, RECORDING_DAMAGE_CHANNEL_UNLISTED},
        {"out of order", 21, 2, true, RECORDING_DAMAGE_CHANNEL_ORDER},
        {"any channel listed, out of order", 21, 9, false, RECORDING_DAMAGE_CHANNEL_ORDER},
        {"a group's first", 16, 3, true, RECORDING_DAMAGE_CHANNEL_ORDER},
        {"the first sample held to the order", 8, 1, true, RECORDING_DAMAGE_CHANNEL_ORDER},
    };
    const std::vector<uint8_t> order = {0, 1, 2, 3};
    for (const uint8_t format : {2, 3}) {
        for (const uint8_t width : {1, 3}) {
            for (const Case &c : cases) {
                const std::string at =
                    std::string(c.name) + ", format " + std::to_string(format) + ", width " + std::to_string(width);
                std::vector<Bytes> blocks;
                for (int i = 0; i < 4; i++)
                    blocks.push_back(interleaved(format, 10.0 + 40.0 * i, order, 40, width, near_zero));
                std::vector<uint64_t> starts;
                Bytes f = data_file(blocks, &starts);
                const uint64_t sample = starts[1] + sample_offset(format, c.sample, width);
                f[format == 3 && c.sample % 8 == 0 ? sample + 1 : sample] = c.channel;
                RecordingScanContext context = c.listed ? context_after({}, {0, 1, 2, 3}) : context_after({});
                const Report r = scan(f, &context);
                ASSERT_EQ(r.damages.size(), 1u) << at;
                const RecordingDamage &d = r.damages[0];
                EXPECT_EQ(d.kind, c.kind) << at;
                EXPECT_EQ(d.value, c.channel) << at;
                EXPECT_EQ(d.offset, sample) << at;
                EXPECT_EQ(d.offset + d.skipped, starts[2]) << at;
                EXPECT_DOUBLE_EQ(d.last_time_ms, 50.0 + c.sample - 1) << at;  // a sample a slot
                ASSERT_EQ(r.cuts.size(), 1u) << at;
                EXPECT_EQ(r.cuts[0].cut_start, starts[1]) << at;
                EXPECT_EQ(r.cuts[0].cut_count, c.sample) << at;
                EXPECT_EQ(r.cuts[0].end, sample) << at;
                ASSERT_EQ(r.runs.size(), 2u) << at;
                EXPECT_EQ(r.runs[1], std::make_pair(starts[2], uint64_t{f.size()})) << at;
            }
        }
    }
}

// The clean copy of the good blocks of `f` (qvs repair's), scanned after
// `context` as `f` was: one run of all of it, no damaged place.
void expect_copy_scans_clean(const Bytes &f, const RecordingScanContext &context, const std::string &at)
{
    RecordingScanContext c = context;
    const Report r = scan(f, &c);
    std::vector<uint64_t> runs;
    for (const auto &run : r.runs) {
        runs.push_back(run.first);
        runs.push_back(run.second);
    }
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    std::fwrite(f.data(), 1, f.size(), in);
    std::fflush(in);
    uint64_t written = 0;
    int error = 0;
    EXPECT_EQ(recording_copy_good_blocks(fileno(in), fileno(out), runs.data(), runs.size() / 2, &written, &error),
              RecordingCopyFailure::NONE)
        << at;
    Bytes copy(written);
    std::rewind(out);
    EXPECT_EQ(std::fread(copy.data(), 1, copy.size(), out), copy.size()) << at;
    std::fclose(in);
    std::fclose(out);
    c = context;
    const Report again = scan(copy, &c);
    EXPECT_TRUE(again.damages.empty()) << at;
    EXPECT_EQ(again.runs.size(), r.runs.empty() ? 0u : 1u) << at;
}

TEST(DamageScan, TheCleanCopyOfABlockCutByDamageScansClean)
{
    // Block 1's rate differs from block 0's and its high byte is 0xff, and
    // its first three samples are channel 255 at 0xff: cut before its fourth
    // (of a channel the meta file does not list), what it keeps would be
    // a header hit by a run of 0xff to the end of the block.  It keeps
    // nothing (as the fuzzer found it).
    const std::vector<uint8_t> two = {0, 1};
    Bytes b = interleaved(2, 50.0, {255}, 40, 1, [](uint32_t) { return 0xffu; });
    b[14] = 0x00;
    b[15] = 0xff;
    b[16 + 3 * 2] = 0x2d;
    std::vector<uint64_t> starts;
    const Bytes f =
        data_file({interleaved(2, 10.0, two, 40, 1, near_zero), b, interleaved(2, 90.0, two, 40, 1, near_zero),
                   interleaved(2, 130.0, two, 40, 1, near_zero)},
                  &starts);
    const RecordingScanContext context = context_after({}, {0, 1, 255});
    RecordingScanContext c = context;
    const Report r = scan(f, &c);
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].kind, RECORDING_DAMAGE_CHANNEL_UNLISTED);
    EXPECT_EQ(r.damages[0].offset, starts[1]);
    EXPECT_EQ(r.damages[0].offset + r.damages[0].skipped, starts[2]);
    EXPECT_TRUE(r.cuts.empty());
    expect_copy_scans_clean(f, context, "rate 0xff00");
    // With the rate of block 0 it is no header hit: it keeps the three.
    Bytes same_rate = f;
    same_rate[starts[1] + 14] = 0xe8;
    same_rate[starts[1] + 15] = 0x03;
    c = context;
    const Report kept = scan(same_rate, &c);
    ASSERT_EQ(kept.cuts.size(), 1u);
    EXPECT_EQ(kept.cuts[0].cut_count, 3u);
    expect_copy_scans_clean(same_rate, context, "rate 1000");
}

TEST(DamageScan, ASaturatedChannelIsData)
{
    // A channel at its negative rail (offset binary 0: its bytes are zeros)
    // or at its positive rail (all bytes 0xff) for many blocks, alone (format
    // 1, or format 2 of that one channel, whose channel byte is then the
    // rail's byte too) or among others (format 2 and 3): one run, no damage.
    struct Case {
        const char *name;
        uint8_t format;
        std::vector<uint8_t> channels;
        uint32_t (*value)(uint32_t);
    } cases[] = {
        {"format 1 at 0", 1, {0}, [](uint32_t) { return 0u; }},
        {"format 1 at 0xff", 1, {0}, [](uint32_t) { return 0xffffffu; }},
        {"channel 0 alone at 0", 2, {0}, [](uint32_t) { return 0u; }},
        {"channel 255 alone at 0xff", 2, {255}, [](uint32_t) { return 0xffffffu; }},
        {"channel 0 of four at 0", 2, {0, 1, 2, 3}, [](uint32_t i) { return i % 4 == 0 ? 0u : near_zero(i); }},
        {"all four at 0", 3, {0, 1, 2, 3}, [](uint32_t) { return 0u; }},
        {"all four at 0xff", 3, {0, 1, 2, 3}, [](uint32_t) { return 0xffffffu; }},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 8; i++) {
            if (c.format == 1) {
                Bytes b = block(10.0 + 400.0 * i, 400);
                std::fill(b.begin() + 16, b.end(), static_cast<uint8_t>(c.value(0)));
                blocks.push_back(b);
            } else {
                blocks.push_back(interleaved(c.format, 10.0 + 400.0 * i, c.channels, 400, 2, c.value));
            }
        }
        const Bytes f = data_file(blocks);
        RecordingScanContext context = context_after({}, {0, 1, 2, 3, 255});
        const Report r = scan(f, &context);
        EXPECT_TRUE(r.damages.empty()) << c.name;
        ASSERT_EQ(r.runs.size(), 1u) << c.name;
        EXPECT_EQ(r.runs[0].second, f.size()) << c.name;
    }
}

TEST(DamageScan, RandomBytesAreNeverTakenForBlocks)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        Bytes f = data_file({});
        for (int i = 0; i < 20000; i++)
            f.push_back(static_cast<uint8_t>(rng()));
        const Report r = scan(f);
        EXPECT_TRUE(r.runs.empty()) << round;
        ASSERT_EQ(r.damages.size(), 1u) << round;
        EXPECT_EQ(r.damages[0].offset, uint64_t{RECORDING_FILE_HEADER_SIZE});
        EXPECT_EQ(r.damages[0].skipped, f.size() - RECORDING_FILE_HEADER_SIZE);
        EXPECT_FALSE(r.damages[0].has_last_time);
    }
}

TEST(DamageScan, AllBlockFormatsChain)
{
    // Blocks of every format and width walk as blocks: a clean file of them
    // is one run.
    std::vector<Bytes> blocks;
    double t = 1.0;
    for (uint8_t format = 0; format < 4; format++) {
        for (uint8_t width = 1; width <= 4; width++) {
            const uint16_t count = format == 0 ? 1 : static_cast<uint16_t>(3 + width * 5);
            const uint64_t size = block_size(format, count, width);
            Bytes b(size, 0x11);
            b[0] = format;
            b[1] = 1;
            b[2] = 0;
            b[3] = width;
            std::memcpy(&b[4], &t, 8);
            if (format != 0) {
                b[12] = static_cast<uint8_t>(count);
                b[13] = 0;
                b[14] = 100;
                b[15] = 0;
            }
            blocks.push_back(b);
            t += 1.0;
        }
    }
    const Bytes f = data_file(blocks);
    const Report r = scan(f);
    EXPECT_TRUE(r.damages.empty());
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].second, f.size());
}

}  // namespace
