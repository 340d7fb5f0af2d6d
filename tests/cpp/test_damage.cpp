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
#include <utility>
#include <vector>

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
                                        &after[with_fd], RecordingScanCallbacks{add_run, add_damage, &through[with_fd]}),
                  0);
        std::fclose(f);
    }
    EXPECT_EQ(through[0].runs, through[1].runs);
    EXPECT_EQ(through[0].damages.size(), through[1].damages.size());
    if (context != nullptr)
        *context = after[1];
    return through[1];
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
