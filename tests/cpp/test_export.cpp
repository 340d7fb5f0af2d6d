// The exporters' inner pieces: number formatting against printf, the
// resampling accumulator and interval rule, and the meta-file reader's record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export/export.h"
#include "export_helpers.h"
#include "py_helpers.h"

namespace {

// format_fixed returns the number of characters it wrote, and the string is built from that
// length, so the comparison does not depend on a terminating NUL in the buffer.
std::string fixed(double x, unsigned precision)
{
    char buf[numfmt::FIXED_MAX_CHARS];
    return std::string(buf, numfmt::format_fixed(buf, x, precision));
}

// The reference side of the comparisons: the C library rounds the exact binary value, so a tie
// such as 0.125 at two decimals goes to the even digit, "0.12".
std::string printf_fixed(double x, unsigned precision)
{
    // Room for the longest case: the largest double has 309 integer digits, and a sign, a point,
    // six decimals and the NUL bring that to 318 bytes.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(precision), x);
    return buf;
}

const unsigned precisions[] = {4, 6, 3, 2};

// Besides plain numbers the list holds exact ties (0.375 at two decimals), values just beside
// ties, subnormals, the zeros and NaNs of both signs, and neighbours of powers of two. The sign
// must survive rounding: -0.00001 at four decimals prints as "-0.0000".
TEST(NumberFormat, HardValuesMatchPrintf)
{
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 1.00005, 1.00015, 2.675, 0.045, 1.0625,
        0.00005, 0.00015, 0.00025, -0.00005, -0.00001, 0.0000005, 0.0000015, 0.0000025, 0.005, 0.015, 0.025,
        0.0005, 12.5, 1003.0, 123456.78905, 999.99995, 9.9999995, 99.995, 0.995, 4.35, 1e-300, -1e-300,
        5e-324, -5e-324, 2.2250738585072014e-308, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 1e15 + 0.3, 4503599627370495.5,
        4503599627370496.0, 9007199254740993.0, 1e16, 1e17, 1e21, 1e22, 1.7976931348623157e308,
        -1.7976931348623157e308, 123456789012.34567, 2147483647.0, -2147483648.0, 4294967295.0,
        35184372088832.0, 35184372088831.99, 70368744177663.99, 281474976710655.9, 8.5e-5, 1.23456789e-7, inf,
        -inf, std::nan(""), -std::nan(""),
    };
    // clang-format on
    for (double x : values)
        for (unsigned p : precisions)
            EXPECT_EQ(fixed(x, p), printf_fixed(x, p)) << x << " precision " << p;
}

// Each round tries four kinds of number at four precisions, 3.2 million comparisons in all. ASSERT
// stops at the first mismatch instead of flooding the log.
TEST(NumberFormat, RandomValuesMatchPrintf)
{
    // A fixed seed, so a mismatch comes back with the same number on the next run.
    std::mt19937_64 rng(20261222);
    std::uniform_int_distribution<uint64_t> bits;
    std::uniform_real_distribution<double> near(-1e7, 1e7);
    for (int i = 0; i < 200000; i++) {
        uint64_t b = bits(rng);
        double any;
        // Copying the bits reaches every class of double, including NaNs, infinities and
        // subnormals, which a uniform real distribution would not produce.
        std::memcpy(&any, &b, sizeof(any));
        // Ties at the rounding digit: k / 2^j for small j.
        const double tie = static_cast<double>(static_cast<int64_t>(b % 20000000) - 10000000) / (1 << (b % 13));
        // The last kind divides by a million and so lies between -10 and 10, where the decimals
        // carry most of the digits. An exact tie looks like 1/8 = 0.125 at two decimals or 1/32 =
        // 0.03125 at four.
        for (double x : {any, near(rng), tie, near(rng) / 1e6})
            for (unsigned p : precisions)
                ASSERT_EQ(fixed(x, p), printf_fixed(x, p)) << x << " precision " << p;
    }
}

TEST(NumberFormat, RunsOfOneIntegerPartMatchPrintf)
{
    // Sample times come in runs with one integer part; the run writer keeps
    // that part's digits.  Runs here change sign, cross carries into the
    // integer part (9.99995 rounds to 10.0000), and pass through numbers the
    // integer method does not take.  Integer parts of up to eight digits are
    // kept as a word, longer ones as text: runs cross that line too.
    const double inf = std::numeric_limits<double>::infinity();
    // The order is part of the test, since each number meets the digits left by the one before it.
    // 4294967295.5 and 4294967296.5 stand on either side of 2^32, and the infinities, the NaN and
    // 1e300 interrupt runs that then go on.
    std::vector<double> values = {0.0,         -0.0,       0.5,          -0.5,         5.25,           -5.25,
                                  9.99994,     9.99995,    10.0,         inf,          10.5,           1e300,
                                  10.25,       -inf,       10.75,        std::nan(""), 11.0,           1e15,
                                  1.5,         12345678.5, -12345678.5,  99999999.5,   99999999.99995, 100000000.25,
                                  99999999.25, 0.25,       4294967295.5, 4294967296.5, 1234.5};
    std::mt19937_64 rng(1222);
    std::uniform_real_distribution<double> step(0.0, 0.3);
    // Steps average 0.15, so about six or seven successive times share an integer part before it
    // moves on, and the sequence climbs from 1000 to roughly 16000.
    double t = 1000.0;
    for (int i = 0; i < 100000; i++)
        values.push_back(t += step(rng));
    // One state serves the whole loop and is zeroed before the first call. A fresh one for each
    // number would still give the right text but would leave the reuse of kept digits untested.
    numfmt::WholeDigits digits;
    std::memset(&digits, 0, sizeof(digits));
    char buf[numfmt::FIXED_MAX_CHARS + 32];
    for (double x : values)
        ASSERT_EQ(std::string(buf, numfmt::format_fixed_run<4>(buf, x, &digits)), printf_fixed(x, 4)) << x;
}

// The quicker method of splitting a number, wherever it answers, must give
// the parts of the integer method: tried on sample times, on numbers a few
// units in the last place from a tie at the rounding digit, at both ends of
// its range, and on arbitrary bit patterns.
template <unsigned P>
void check_rounded_parts(std::mt19937_64 &rng, uint64_t *answered, uint64_t *tried)
{
    // Ten to the power P, chosen at compile time. Anything above 5 falls to the last branch, so
    // the template is meant for P from 0 to 6.
    constexpr double scale = P == 0 ? 1 : P == 1 ? 10 : P == 2 ? 100 : P == 3 ? 1e3 : P == 4 ? 1e4 : P == 5 ? 1e5 : 1e6;
    // The smaller of 2^32 and 2^46 / 10^P. Up to P = 4 the first applies (2^46 / 10^4 is about
    // 7.04e9); for P = 5 it is about 7.04e8 and for P = 6 about 7.04e7, so the second does.
    const double bound = std::min(4294967296.0, 70368744177664.0 / scale);
    std::vector<double> values = {0.0,          -0.0,         1.0,     0.5 / scale,
                                  1.5 / scale,  bound,        -bound,  std::nextafter(bound, 0.0),
                                  4294967295.0, 4294967295.5, 9.99995, 99.999995};
    std::uniform_int_distribution<uint64_t> bits;
    // Every round adds twelve numbers: one bit pattern, one sample time, nine around a tie and one
    // scaled integer.
    for (int i = 0; i < 20000; i++) {
        const uint64_t b = bits(rng);
        double any;
        std::memcpy(&any, &b, sizeof(any));
        values.push_back(any);
        // Times of a block: time stamp plus index * 1000 / rate.
        values.push_back(static_cast<double>(b % 100000000) / 7.0 + (b % 65535) * 1000.0 / (1 + b % 65535 * 3));
        // Around a tie: (k + 1/2) / 10^P, and a few units in the last place off it.
        const double tie = (static_cast<double>(b % 100000000) + 0.5) / scale;
        // Four steps towards zero, then nine numbers going up, give the offsets -4 to +4 units in
        // the last place, with the tie itself in the middle. Ties stay below 1e8 and so below the
        // bound, which is why stepping towards the bound means stepping up.
        double x = tie;
        for (int k = 0; k < 4; k++)
            x = std::nextafter(x, 0.0);
        // The top bit of the pattern picks the sign, so both signs are tried around ties.
        for (int k = 0; k < 9; k++, x = std::nextafter(x, bound))
            values.push_back((b >> 63) ? -x : x);
        // A 53-bit integer divided by 2^0 to 2^79: significands with many bits in use, at
        // magnitudes from 2^53 down to small fractions.
        values.push_back(std::ldexp(static_cast<double>(b >> 11), -static_cast<int>(b % 80)));
    }
    for (double x : values) {
        numfmt::FixedParts quick, exact;
        ++*tried;
        // Declining is allowed, because the integer method then does the work. Only an answer that
        // differs is an error, which is why declined numbers count as tried but not as answered.
        if (!numfmt::fixed_parts_rounded<P>(x, &quick))
            continue;
        ++*answered;
        // A number the quick method answers must also be within the reach of the integer method,
        // otherwise there would be nothing to compare with.
        ASSERT_TRUE(numfmt::fixed_parts<P>(x, &exact)) << x;
        // The sign is compared apart from the digits, since -0.0 and small negatives that round to
        // zero have the same digits as their positive counterparts.
        ASSERT_TRUE(quick.negative == exact.negative && quick.whole == exact.whole && quick.decimals == exact.decimals)
            << x << " precision " << P << ": " << quick.whole << "." << quick.decimals << " for " << exact.whole << "."
            << exact.decimals;
    }
}

TEST(NumberFormat, QuickPartsAreTheExactOnes)
{
    // One generator runs through all seven precisions, so each of them gets different numbers.
    std::mt19937_64 rng(1223);
    uint64_t answered = 0, tried = 0;
    check_rounded_parts<0>(rng, &answered, &tried);
    check_rounded_parts<1>(rng, &answered, &tried);
    check_rounded_parts<2>(rng, &answered, &tried);
    check_rounded_parts<3>(rng, &answered, &tried);
    check_rounded_parts<4>(rng, &answered, &tried);
    check_rounded_parts<5>(rng, &answered, &tried);
    check_rounded_parts<6>(rng, &answered, &tried);
    // It answered for many of them (most sample times, few of the rest), so
    // the comparison was not empty.
    EXPECT_GT(answered, tried / 10);
    // And it leaves ties to the integer method: 0.00005 at four decimals.
    numfmt::FixedParts parts;
    EXPECT_FALSE(numfmt::fixed_parts_rounded<4>(0.00005, &parts));
    // 1.125 scales to 11250 exactly, far from a tie, so here the quick method has to answer. A
    // version that declined everything would fail on this line.
    EXPECT_TRUE(numfmt::fixed_parts_rounded<4>(1.125, &parts));
}

TEST(NumberFormat, IntegersMatchPrintf)
{
    char buf[32], want[32];
    for (uint32_t v : {0u, 1u, 9u, 10u, 99u, 255u, 256u, 65535u, 2147483647u, 2147483648u, 4294967295u}) {
        std::snprintf(want, sizeof(want), "%u", v);
        EXPECT_EQ(std::string(buf, numfmt::format_u32(buf, v)), want);
    }
    // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int, so
    // negating that literal would not have type int.
    for (int32_t v : {0, 1, -1, 9, -10, 127, -128, 32767, -32768, 8388607, -8388608, 2147483647,
                      static_cast<int32_t>(-2147483647 - 1)}) {
        std::snprintf(want, sizeof(want), "%d", v);
        EXPECT_EQ(std::string(buf, numfmt::format_i32(buf, v)), want);
    }
    // Every digit count, at both ends: powers of ten and their neighbours.
    for (uint64_t p10 = 1; p10 <= UINT64_C(10000000000000000000); p10 *= 10) {
        // For the power 1000 these are 999, 1000 and 1001: the last number of one length and the
        // first two of the next. The power 1 starts the series with 0.
        for (uint64_t v : {p10 - 1, p10, p10 + 1}) {
            std::snprintf(want, sizeof(want), "%llu", static_cast<unsigned long long>(v));
            EXPECT_EQ(std::string(buf, numfmt::format_u64(buf, v)), want);
        }
        // Leaves after 10^19, the largest power of ten in 64 bits. One more multiplication would
        // wrap to 7766279631452241920, which still passes the loop condition, and the loop would
        // go on with numbers that are no powers of ten.
        if (p10 > UINT64_MAX / 10)
            break;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; i++) {
        // The random shift spreads the values over all lengths. Unshifted 64-bit numbers would
        // nearly all have 19 or 20 digits.
        const uint64_t v = rng() >> (rng() % 64);
        std::snprintf(want, sizeof(want), "%llu", static_cast<unsigned long long>(v));
        ASSERT_EQ(std::string(buf, numfmt::format_u64(buf, v)), want);
        // The low 32 bits taken as signed, which gives negative numbers too whenever bit 31 is
        // set.
        const int32_t w = static_cast<int32_t>(v);
        std::snprintf(want, sizeof(want), "%d", w);
        ASSERT_EQ(std::string(buf, numfmt::format_i32(buf, w)), want);
    }
}

// The short-number and integral-double paths of the formatter, at the edges
// where one path hands over to the next.
TEST(NumberFormat, IntegerPathsMatchPrintf)
{
    char buf[32], want[32];
    // Below 100000 every value: the four-digit word path alone and as the
    // leading part of five-digit numbers.
    for (int32_t v = -100000; v <= 100000; v++) {
        std::snprintf(want, sizeof(want), "%d", v);
        ASSERT_EQ(std::string(buf, numfmt::format_i32(buf, v)), want);
        // The unsigned formatter gets only the non-negative half, as a negative value would
        // convert to one near 2^32.
        if (v >= 0) {
            std::snprintf(want, sizeof(want), "%u", static_cast<uint32_t>(v));
            ASSERT_EQ(std::string(buf, numfmt::format_u32(buf, static_cast<uint32_t>(v))), want);
        }
    }
    // Numbers at the sign boundary and at the top of 32 bits, joined below by the neighbours of
    // each power of ten up to 10^9, the largest that fits.
    std::vector<uint32_t> edges = {UINT32_MAX - 1, UINT32_MAX, 2147483647u, 2147483648u, 2147483649u};
    for (uint64_t p10 = 1; p10 <= 1000000000u; p10 *= 10)  // every digit count, at both ends
        edges.insert(edges.end(),
                     {static_cast<uint32_t>(p10 - 1), static_cast<uint32_t>(p10), static_cast<uint32_t>(p10 + 1)});
    for (uint32_t v : edges) {
        std::snprintf(want, sizeof(want), "%u", v);
        EXPECT_EQ(std::string(buf, numfmt::format_u32(buf, v)), want) << v;
        const int32_t w = static_cast<int32_t>(v);
        // Each edge is tried with both signs. INT32_MIN has no positive counterpart in 32 bits and
        // negating it would overflow, so it is repeated unchanged.
        for (int32_t x : {w, w == INT32_MIN ? w : -w}) {
            std::snprintf(want, sizeof(want), "%d", x);
            EXPECT_EQ(std::string(buf, numfmt::format_i32(buf, x)), want) << x;
        }
    }
    for (int32_t v : {INT32_MIN, INT32_MIN + 1, INT32_MAX}) {
        std::snprintf(want, sizeof(want), "%d", v);
        EXPECT_EQ(std::string(buf, numfmt::format_i32(buf, v)), want) << v;
    }
    // Integral doubles in and beyond the 32-bit magnitudes of the integer
    // path, the zeros of both signs, and non-integers next to the limit.
    const double two32 = 4294967296.0, two53 = 9007199254740992.0;
    // Between 2^32 - 1 and 2^32 the integral values leave 32 bits. After 2^53 comes 2^53 + 2,
    // because 2^53 + 1 has no double of its own.
    std::vector<double> doubles = {
        0.0,         -0.0,         two32 - 1, two32,        two32 + 1,     two32 - 0.5,
        two32 + 0.5, 2147483648.0, two53 - 1, two53,        two53 + 2,     two53 * 2,
        1e300,       5e-324,       0.5,       std::nan(""), -std::nan(""), std::numeric_limits<double>::infinity()};
    for (uint32_t v : edges)
        doubles.push_back(v);
    // The count is taken before the loop because the loop appends to the same vector. Testing
    // against size() would never end.
    const size_t positive = doubles.size();
    for (size_t i = 0; i < positive; i++)
        doubles.push_back(-doubles[i]);
    std::mt19937 rng(11);
    // The shift of a signed number keeps its sign and gives integral doubles of every length,
    // small ones included.
    for (int i = 0; i < 20000; i++)
        doubles.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
    // Here the precisions run from 0 to 6 without gaps. At 0 the text has no decimal point, a case
    // the shared list of precisions leaves out.
    for (double x : doubles)
        for (unsigned p = 0; p <= 6; p++)
            ASSERT_EQ(fixed(x, p), printf_fixed(x, p)) << x << " precision " << p;
}

// Mode 2 averages: -3, 3 and 6 sum to 6, and 6 / 3 = 2.0. The other modes tried (0, 1 and 3) keep
// the first sample, so 5 and 7 give 5.
TEST(ReSampleEntry, BothModes)
{
    struct Case {
        uint32_t mode;
        std::vector<int32_t> samples;
        double expected;
    } cases[] = {
        {2, {1, 2}, 1.5}, {2, {-3, 3, 6}, 2.0}, {1, {5, 7}, 5.0}, {0, {5, 7}, 5.0}, {3, {5, 7}, 5.0},
    };
    for (const Case &c : cases) {
        ReSampleEntry entry{0, 0, 0.0};
        for (int32_t s : c.samples)
            ReSampleEntry_add_value(c.mode, &entry, s);
        // No case expects -1, so a result that was not written shows up.
        double out = -1;
        EXPECT_EQ(ReSampleEntry_value(c.mode, &entry, &out), 1);
        EXPECT_EQ(out, c.expected) << "mode " << c.mode;
    }
    // With no samples added there is nothing to average: the call returns 0 and leaves the output
    // as the caller had it, here 42.
    ReSampleEntry empty{0, 0, 0.0};
    double out = 42;
    EXPECT_EQ(ReSampleEntry_value(2, &empty, &out), 0);
    EXPECT_EQ(out, 42);
}

// The index is time / step cut to a whole number: 250 / 100 gives 2. Converting a double outside
// the range of uint32_t is undefined in C++, so negative times and NaN must end at 0 and large
// ones at UINT32_MAX.
TEST(Resample, IntervalIndexSaturates)
{
    EXPECT_EQ(resample_time_step(250.0, 100.0), 2u);
    EXPECT_EQ(resample_time_step(-5.0, 100.0), 0u);
    EXPECT_EQ(resample_time_step(std::nan(""), 100.0), 0u);
    EXPECT_EQ(resample_time_step(1e300, 100.0), UINT32_MAX);
    EXPECT_EQ(resample_time_step(std::numeric_limits<double>::infinity(), 1.0), UINT32_MAX);
}

// --- meta reader -----------------------------------------------------------

struct TempFile {
    std::string path;
    // Writes the bytes to a new file and closes it, so the reader under test opens it by path like
    // any other file.
    explicit TempFile(const std::vector<uint8_t> &bytes)
    {
        // mkstemp replaces the X's in place: the array has to be writable, and the path is taken
        // only after the call.
        char name[] = "/tmp/qvs-meta-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        // The stream takes over the descriptor, so the one fclose closes both.
        FILE *f = fdopen(fd, "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// A text is stored as one length byte and its characters without a NUL, which limits it to 255
// bytes. "GAIN" becomes 4, G, A, I, N.
void put_text(std::vector<uint8_t> &out, const std::string &text)
{
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The part all the meta files here share: magic, version as a big-endian 2, 24 zero bytes, the
// data format "rec" with its NUL, the device name, and twelve bytes counting 1 to 12. A caller
// appends parameters, channels and file names, in that order.
std::vector<uint8_t> meta_head()
{
    std::vector<uint8_t> out = {'Q', 'V', 'R', 'M', 0, 0, 0, 2};
    out.resize(out.size() + 8 + 16);
    out.insert(out.end(), {'r', 'e', 'c', 0});
    put_text(out, "");  // device name of length 0
    for (int i = 0; i < 12; i++)
        out.push_back(static_cast<uint8_t>(i + 1));
    return out;
}

TEST(RecordingMeta, RecordFields)
{
    std::vector<uint8_t> bytes = meta_head();
    bytes.push_back(4);  // parameters
    put_text(bytes, "GAIN");
    // Type '0', element type 'I' and a four-byte value. The name's length byte, four letters and
    // two type bytes explain the 7 between name and value position below, and the value's size the
    // 4 up to the next name.
    bytes.insert(bytes.end(), {'0', 'I', 0, 0, 0, 24});
    put_text(bytes, "L3");
    // A list of three big-endian two-byte numbers. Its data_length is 3, so it counts elements and
    // not bytes.
    bytes.insert(bytes.end(), {'L', 'h', 3, 0, 1, 0, 2, 0, 3});
    put_text(bytes, "NAMES");
    bytes.insert(bytes.end(), {'S', 'p', 2, 1, 'a', 0});
    put_text(bytes, "NONE");
    // The empty list ends after its zero byte, with no count following, and is read as length 0.
    bytes.insert(bytes.end(), {'L', 0});
    // Three entries, 3, 1 and 3. The repeated channel is kept once, so the mask has size 2 and
    // holds 3 and 1 in order of first appearance.
    bytes.insert(bytes.end(), {3, 3, 1, 3});  // channels
    for (const char *name : {"a", "b", "c", "d", "e", "f"})
        put_text(bytes, name);
    // A name of length 0 ends the list of files.
    bytes.push_back(0);
    TempFile file(bytes);

    RecordingMeta *meta = open_recording_meta_file(file.path.c_str());
    ASSERT_NE(meta, nullptr) << take_error();
    EXPECT_EQ(meta->version_number, 2u);
    EXPECT_STREQ(meta->device_name, "");
    EXPECT_EQ(meta->device_address[0], 1);
    EXPECT_EQ(meta->device_serial[5], 12);
    ASSERT_EQ(meta->parameter_count, 4u);
    EXPECT_EQ(meta->parameter[0].data_length, 1u);
    EXPECT_EQ(meta->parameter[0].value_seek_pos, meta->parameter[0].name_seek_pos + 7);
    EXPECT_EQ(meta->parameter[1].name_seek_pos, meta->parameter[0].value_seek_pos + 4);
    EXPECT_EQ(meta->parameter[1].data_length, 3u);
    EXPECT_EQ(meta->parameter[2].parameter_type, 'p');
    EXPECT_EQ(meta->parameter[2].data_length, 2u);
    EXPECT_EQ(meta->parameter[3].data_length, 0u);
    ASSERT_EQ(meta->channel_mask->size, 2u);
    EXPECT_EQ(meta->channel_mask->storage[0], 3u);
    EXPECT_EQ(meta->channel_mask->storage[1], 1u);
    ASSERT_EQ(meta->recording_file_size, 6u);
    EXPECT_EQ(meta->recording_file_capacity, 6u);
    EXPECT_STREQ(recording_file_name(meta, 5), "f");
    EXPECT_EQ(meta->open_file_count, 0u);  // no data file opened yet

    // Index 6 is the first one past the six files. The call must refuse it with an error and not
    // grow the array.
    EXPECT_EQ(ensure_recording_file(meta, 6), nullptr);
    EXPECT_EQ(take_error(), "IndexError: out of recording file array 6");
    free_recording_meta(meta);
    free_recording_meta(nullptr);
}

TEST(RecordingMeta, EmptyListsAndNullRecord)
{
    std::vector<uint8_t> bytes = meta_head();
    bytes.insert(bytes.end(), {0, 0, 0});  // no parameters, no channels, no files
    TempFile file(bytes);
    RecordingMeta *meta = open_recording_meta_file(file.path.c_str());
    ASSERT_NE(meta, nullptr) << take_error();
    EXPECT_EQ(meta->parameter_count, 0u);
    EXPECT_EQ(meta->recording_file_size, 0u);
    free_recording_meta(meta);
    // A null reference is refused with a return of 1 and an error set, before there is any record
    // to fill.
    EXPECT_EQ(open_recording_meta(nullptr), 1);
    EXPECT_EQ(take_error(), "RuntimeError: open_recording_meta(meta_ref=NULL)");
}

TEST(RecordingMeta, DataFileOpensOnceAndStaysAtOffsetFour)
{
    char dir[] = "/tmp/qvs-rec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string data_path = std::string(dir) + "/d1.bin";
    FILE *d = std::fopen(data_path.c_str(), "wb");
    std::fputs("QVRF0123", d);
    std::fclose(d);
    std::vector<uint8_t> bytes = meta_head();
    bytes.insert(bytes.end(), {0, 0});
    // The stored name has no directory. The data file lies in a fresh scratch directory beside the
    // meta file, so it is found only if the name is resolved against the meta file's place.
    put_text(bytes, "d1.bin");
    bytes.push_back(0);
    const std::string meta_path = std::string(dir) + "/m.bin";
    FILE *m = std::fopen(meta_path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), m);
    std::fclose(m);

    RecordingMeta *meta = open_recording_meta_file(meta_path.c_str());
    ASSERT_NE(meta, nullptr) << take_error();
    RecordingFile *entry = ensure_recording_file(meta, 0);
    ASSERT_NE(entry, nullptr) << take_error();
    // Opening leaves the stream after the four bytes "QVRF", ready for what follows them.
    EXPECT_EQ(std::ftell(entry->recording_file), 4);
    // Moves the stream to 5 so that the second call gives itself away if it reopens or rewinds the
    // file.
    std::fgetc(entry->recording_file);
    EXPECT_EQ(ensure_recording_file(meta, 0), entry);
    EXPECT_EQ(std::ftell(entry->recording_file), 5);
    std::fclose(meta->meta_file);
    // The test closed the stream itself, so the field is cleared too. Otherwise the record would
    // keep a dangling pointer that the later calls could use.
    meta->meta_file = nullptr;
    std::fclose(entry->recording_file);
    entry->recording_file = nullptr;
    EXPECT_EQ(ensure_recording_file(meta, 0), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: meta file closed");
    free_recording_meta(meta);
    unlink(data_path.c_str());
    unlink(meta_path.c_str());
    rmdir(dir);
}

// --- CSV columns -----------------------------------------------------------

TEST(ExportCsvColumns, GroupsAndLookups)
{
    IntSet mask;
    int_set_init(&mask);
    int_set_add(&mask, 4);
    int_set_add(&mask, 7);
    ExportCsvOptions o;
    std::memset(&o, 0, sizeof(o));
    // The options only point at the mask, so it has to outlive them: they are freed first at the
    // end.
    o.channel_mask = &mask;
    o.at_least_row_number = 1;
    o.limit_column_time = 60;
    uint32_t index = 99;
    // Channel 7 is in the mask but has no column yet, which is a plain 0 without error. Channel 9
    // is not in the mask at all, and that is the error.
    EXPECT_EQ(ExportCsvOptions_get_temp_index(&o, 7, &index), 0);
    EXPECT_EQ(ExportCsvOptions_get_empty_temp_index(&o, 9, &index), -1);
    EXPECT_EQ(take_error(), "RuntimeError: channel not found");
    // Channel 7 writes three lines; the third, later than its column start,
    // continues in group 1 (column 3).
    for (double t : {1000.0, 2000.0, 3000.0})
        ASSERT_EQ(_export_csv_append_line(&o, 7, t, 1.0), 0) << take_error();
    // Columns come in groups of one per channel in the mask. Two groups of two make 4, and channel
    // 7, second in the mask, sits at 1 and then at 1 * 2 + 1 = 3.
    EXPECT_EQ(o.temp_file_size, 4u);
    EXPECT_EQ(ExportCsvOptions_get_temp_index(&o, 7, &index), 1);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(o.temp_file_entry[1].temp_line_number, 2u);
    EXPECT_DOUBLE_EQ(o.temp_file_entry[3].temp_time_step, 3000.0 / 60 / 1000.0);
    EXPECT_EQ(o.temp_file_entry[0].temp_channel, -1);
    // Channel 4 has written nothing, so its place in group 0 is still free, and a new column for
    // it takes index 0 instead of opening another group.
    EXPECT_EQ(ExportCsvOptions_new_temp(&o, 4, &index), 0);
    EXPECT_EQ(index, 0u);
    ExportCsvOptions_free(&o);
    int_set_clear(&mask);
}

TEST(ExportCallbacks, NullArgumentsAreNamedInOrder)
{
    RecordingMeta meta;
    std::memset(&meta, 0, sizeof(meta));
    ExportTxtOptions options;
    std::memset(&options, 0, sizeof(options));
    ScratchExport scratch;
    ExportFile *out = &scratch.file;
    using Init = int (*)(RecordingMeta *, ExportFile *, void *);
    using Func = int (*)(RecordingMeta *, ExportFile *, int, FILE *, void *);
    // Both exporters go through the same checks, and the expected messages differ only in the name
    // at the front.
    const struct {
        const char *name;
        Init init;
        Func func;
    } exporters[] = {{"export_csv", export_csv_init, export_csv_func},
                     {"export_txt", export_txt_init, export_txt_func}};
    for (const auto &e : exporters) {
        const std::string init = std::string("RuntimeError: ") + e.name + "_init(";
        const std::string func = std::string("RuntimeError: ") + e.name + "_func(";
        // All three arguments are null and only the first is named. Each later call supplies one
        // more, which fixes the order of the checks.
        EXPECT_EQ(e.init(nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(take_error(), init + "recording_meta=NULL)");
        EXPECT_EQ(e.init(&meta, nullptr, &options), 1);
        EXPECT_EQ(take_error(), init + "export_file=NULL)");
        EXPECT_EQ(e.init(&meta, out, nullptr), 1);
        EXPECT_EQ(take_error(), init + "options=NULL)");
        EXPECT_EQ(e.init(&meta, out, &options), 1);  // data format not "rec"
        EXPECT_EQ(take_error(), "RuntimeError: illegal recording meta encode data format");
        // The recording file is null in all these calls, yet it is named only when everything else
        // is there, so it is checked last.
        EXPECT_EQ(e.func(nullptr, out, 0, nullptr, &options), 1);
        EXPECT_EQ(take_error(), func + "recording_meta=NULL)");
        EXPECT_EQ(e.func(&meta, nullptr, 0, nullptr, &options), 1);
        EXPECT_EQ(take_error(), func + "export_file=NULL)");
        EXPECT_EQ(e.func(&meta, out, 0, nullptr, nullptr), 1);
        EXPECT_EQ(take_error(), func + "options=NULL)");
        EXPECT_EQ(e.func(&meta, out, 0, nullptr, &options), 1);
        EXPECT_EQ(take_error(), func + "recording_file=NULL)");
    }
}

}  // namespace
