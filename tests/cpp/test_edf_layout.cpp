// The layout arithmetic of EDF+/BDF+ files: the data record duration and
// each rate's samples in it, the signals' digital and physical ranges as a
// reader sees them through the 8-character bound texts, the digital value of
// a stored value, the annotations' second texts, and the annotations' room in
// the records.
#include "qvs/edf/edf_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The core's quantities, whose EDF dimensions the scale takes.
const RecordingQuantity *const CURRENT = &RECORDING_TRIPLE_QUANTITIES[RECORDING_CURRENT];
const RecordingQuantity *const VOLTAGE = &RECORDING_TRIPLE_QUANTITIES[RECORDING_VOLTAGE];
const RecordingQuantity *const RESISTANCE = &RECORDING_TRIPLE_QUANTITIES[RECORDING_RESISTANCE];

// ---------------------------------------------------------------------------
// Record duration

// A decimal text as num / den, den a power of ten; false when it is not a
// plain unsigned decimal.
bool parse_decimal(const char *text, uint64_t *num, uint64_t *den)
{
    uint64_t n = 0, d = 1;
    bool dot = false, digits = false;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '.' && !dot) {
            dot = true;
            continue;
        }
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (dot)
            d *= 10;
        digits = true;
    }
    *num = n;
    *den = d;
    return digits;
}

std::string rates_text(const std::vector<EdfRate> &rates)
{
    std::string s;
    for (const EdfRate &r : rates)
        s += std::to_string(r.num) + "/" + std::to_string(r.den) + " ";
    return s;
}

std::vector<EdfRate> repeated(EdfRate rate, size_t count)
{
    return std::vector<EdfRate>(count, rate);
}

// What every chosen duration must be: stated exactly by its text of at most
// 8 characters, over a power of ten, with a whole number of samples of each
// rate, and within the advised record size.
void expect_valid_duration(const std::vector<EdfRate> &rates, uint32_t bytes_per_sample, const EdfDuration &d)
{
    ASSERT_GT(d.num, 0u);
    ASSERT_GT(d.den, 0u);
    uint64_t p = d.den;
    while (p % 10 == 0)
        p /= 10;
    EXPECT_EQ(p, 1u) << "denominator " << d.den << " is not a power of ten";

    const size_t length = strnlen(d.text, EDF_FIELD_SIZE);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, 8u);
    uint64_t tn = 0, td = 0;
    ASSERT_TRUE(parse_decimal(d.text, &tn, &td)) << "text '" << d.text << "'";
    EXPECT_EQ(tn * d.den, d.num * td) << "text '" << d.text << "' vs " << d.num << "/" << d.den;

    uint64_t bytes = 0;
    for (const EdfRate &r : rates) {
        EXPECT_EQ((d.num * r.num) % (d.den * r.den), 0u) << r.num << "/" << r.den << " Hz in " << d.text << " s";
        const uint64_t samples = edf_samples_per_record(r, d);
        EXPECT_EQ(samples * d.den * r.den, d.num * r.num);
        EXPECT_GT(samples, 0u);
        bytes += samples * bytes_per_sample;
    }
    EXPECT_LE(bytes, EDF_RECORD_BYTES_ADVISED) << "record of " << d.text << " s";
}

struct DurationCase {
    std::vector<EdfRate> rates;
    uint32_t bytes_per_sample;
    const char *expected;  // nullptr: any valid duration
};

// A duration is chosen for the case, valid for its rates, and the one
// expected where the case names it.
void expect_chosen(const DurationCase &c, const std::string &label)
{
    SCOPED_TRACE(label + "x" + std::to_string(c.bytes_per_sample) + " bytes");
    EdfDuration d{};
    const bool chosen = edf_record_duration(c.rates.data(), c.rates.size(), c.bytes_per_sample, &d);
    EXPECT_TRUE(chosen);
    if (!chosen)
        return;
    expect_valid_duration(c.rates, c.bytes_per_sample, d);
    if (c.expected != nullptr) {
        EXPECT_STREQ(d.text, c.expected);
    }
}

TEST(EdfRecordDuration, ChoosesTheLongestRoundDurationThatFits)
{
    const DurationCase cases[] = {
        {{{250, 1}}, 2, "1"},
        {{{256, 1}}, 2, "1"},
        {{{500, 1}}, 2, "1"},
        {{{512, 1}}, 2, "1"},
        {{{1000, 1}}, 2, "1"},
        {{{2000, 1}}, 2, "1"},
        {{{2048, 1}}, 2, "1"},
        {{{1024, 1}}, 3, "1"},
        {{{1, 3}}, 2, "3"},         // one sample every 3 s
        {{{10, 3}}, 2, "0.9"},      // 3 samples in 0.9 s
        {{{1000, 3}}, 2, "0.999"},  // 333 samples
        {{{1000, 1}, {250, 1}}, 2, "1"},
        {{{1000, 1}, {300, 1}}, 2, "1"},
        {{{256, 1}, {1, 1}}, 2, "1"},
        {{{44100, 1}}, 2, "0.5"},  // 1 s would be 88200 bytes
        {{{44100, 1}}, 3, "0.25"},
        {{{100, 1}, {3, 10}}, 2, nullptr},
    };
    for (const DurationCase &c : cases)
        expect_chosen(c, rates_text(c.rates));
}

TEST(EdfRecordDuration, SixteenFastChannelsStayWithinTheAdvisedRecord)
{
    const DurationCase cases[] = {
        {repeated({2000, 1}, 16), 2, "0.5"},
        {repeated({2000, 1}, 16), 3, "0.5"},
        {repeated({2048, 1}, 16), 2, "0.5"},
        {repeated({2048, 1}, 16), 3, "0.5"},
        {repeated({4096, 1}, 16), 2, "0.25"},
        {repeated({4096, 1}, 16), 3, "0.25"},
        {repeated({8000, 1}, 16), 2, "0.2"},
        {repeated({8000, 1}, 16), 3, "0.1"},
        {repeated({10000, 1}, 16), 3, "0.1"},
        {repeated({20000, 1}, 16), 2, "0.05"},
        {repeated({32000, 1}, 16), 2, "0.05"},
        {repeated({32000, 1}, 16), 3, "0.04"},  // exactly 61440 bytes
        {repeated({44100, 1}, 16), 2, "0.04"},
        {repeated({44100, 1}, 16), 3, "0.02"},
        {repeated({48000, 1}, 16), 2, "0.04"},  // exactly 61440 bytes
        {repeated({48000, 1}, 16), 3, "0.025"},
        // No round duration holds a whole number of these: a multiple of
        // the smallest one.
        {repeated({8192, 1}, 16), 2, nullptr},
        {repeated({16384, 1}, 16), 3, nullptr},
        {repeated({1000000, 3}, 16), 2, nullptr},
        {repeated({1000000, 3}, 16), 3, nullptr},
    };
    for (const DurationCase &c : cases)
        expect_chosen(c, "16 x " + rates_text({c.rates[0]}));
}

TEST(EdfRecordDuration, FractionalRatesGetAWholeNumberOfSamples)
{
    // The smallest duration of 640/3 Hz is 3/640 s = 0.0046875 s, which needs
    // 9 characters, as do its odd multiples; its even multiples fit.
    const std::vector<std::vector<EdfRate>> cases = {
        {{640, 3}},
        {{128, 3}},
        {{256, 3}},
        {{1000, 7}, {250, 1}},
    };
    for (const auto &rates : cases) {
        SCOPED_TRACE(rates_text(rates));
        EdfDuration d{};
        const bool chosen = edf_record_duration(rates.data(), rates.size(), 2, &d);
        EXPECT_TRUE(chosen);
        if (!chosen)
            continue;
        expect_valid_duration(rates, 2, d);
        EXPECT_LE(d.num, d.den) << "a record within 1 s exists: " << d.text;
    }
}

TEST(EdfRecordDuration, SlowRatesMayNeedRecordsLongerThanTheAdvisedSize)
{
    // Whole samples of 1/7 Hz and 1/3 Hz need 21 s; a fast channel beside
    // them makes the record large, which is still the only choice.
    const std::vector<EdfRate> rates = {{1, 7}, {1, 3}, {4000, 1}};
    EdfDuration d{};
    ASSERT_TRUE(edf_record_duration(rates.data(), rates.size(), 3, &d));
    EXPECT_STREQ(d.text, "21");
    EXPECT_EQ(edf_samples_per_record(rates[0], d), 3u);
    EXPECT_EQ(edf_samples_per_record(rates[1], d), 7u);
    EXPECT_EQ(edf_samples_per_record(rates[2], d), 84000u);
}

TEST(EdfRecordDuration, RefusesRatesNoEightCharacterDurationHolds)
{
    const std::vector<std::vector<EdfRate>> cases = {
        {{1, 99999999}, {1, 2}},   // a multiple of 199999998 s
        {{1, 99991}, {1, 99989}},  // coprime periods: 9998000099 s
        {{3, 100000000}},          // 100000000 s
        {{0, 1}},
        {{250, 0}},
    };
    for (const auto &rates : cases) {
        SCOPED_TRACE(rates_text(rates));
        EdfDuration d{};
        EXPECT_FALSE(edf_record_duration(rates.data(), rates.size(), 2, &d));
    }
}

// ---------------------------------------------------------------------------
// Signal scale

// A bound's text as a reader takes it: at most 8 characters, a number.
double bound(const char *text)
{
    const size_t length = strnlen(text, EDF_FIELD_SIZE);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, 8u) << "'" << text << "'";
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    EXPECT_EQ(*end, '\0') << "'" << text << "'";
    return v;
}

// The physical value a reader computes for digital value d from the header.
double reader_physical(const EdfScale &s, int32_t d)
{
    const double pmin = bound(s.physical_min), pmax = bound(s.physical_max);
    return pmin + (static_cast<double>(d) - s.digital_min) * (pmax - pmin) /
                      (static_cast<double>(s.digital_max) - s.digital_min);
}

struct LosslessCase {
    int32_t low, high;
    bool has_values;
    double divisor;
    const RecordingQuantity *quantity;
    bool bdf;
    int32_t digital_min, digital_max;
    const char *physical_min, *physical_max, *dimension;
};

TEST(EdfSignalScale, LosslessWhenTheValuesFitTheDigitalRange)
{
    const LosslessCase cases[] = {
        {-32768, 32767, true, 1, VOLTAGE, false, -32768, 32767, "-32768", "32767", "uV"},
        {-5, 5, true, 1, CURRENT, false, -32768, 32767, "-32768", "32767", "nA"},
        {0, 0, false, 1, VOLTAGE, false, -32768, 32767, "-32768", "32767", "uV"},
        // Stored ohms, shown in kOhm.
        {0, 32767, true, 1000, RESISTANCE, false, -32768, 32767, "-32.768", "32.767", "kOhm"},
        {-8388608, 8388607, true, 1, VOLTAGE, true, -8388608, 8388607, "-8388608", "8388607", "uV"},
        {-100, 100, true, 1, CURRENT, true, -8388608, 8388607, "-8388608", "8388607", "nA"},
        // -8388.608 kOhm needs 9 characters: the bounds go to tens of ohms.
        {0, 8388600, true, 1000, RESISTANCE, true, -8388600, 8388600, "-8388.6", "8388.6", "kOhm"},
        {0, 0, false, 1000, RESISTANCE, true, -8388600, 8388600, "-8388.6", "8388.6", "kOhm"},
    };
    for (const LosslessCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high) + " / " + std::to_string(c.divisor) +
                     (c.bdf ? " BDF" : " EDF"));
        EdfScale s;
        ASSERT_TRUE(edf_signal_scale(c.low, c.high, c.has_values, c.divisor, *c.quantity, c.bdf, &s));
        EXPECT_TRUE(s.lossless);
        EXPECT_EQ(s.digital_min, c.digital_min);
        EXPECT_EQ(s.digital_max, c.digital_max);
        EXPECT_STREQ(s.physical_min, c.physical_min);
        EXPECT_STREQ(s.physical_max, c.physical_max);
        EXPECT_STREQ(s.dimension, c.dimension);
        EXPECT_DOUBLE_EQ(s.gain, 1.0 / c.divisor);
        EXPECT_DOUBLE_EQ(s.to_physical, 1.0 / c.divisor);
        // The header's bounds give each stored value back, divided into the unit.
        const int32_t values[] = {c.digital_min, c.digital_max, 0, -1, 1, c.low, c.high};
        for (int32_t v : values) {
            EXPECT_EQ(edf_digital(s, v), v);
            EXPECT_NEAR(reader_physical(s, edf_digital(s, v)), v / c.divisor, 1e-9 * (1 + std::fabs(v / c.divisor)))
                << "value " << v;
        }
    }
}

TEST(EdfSignalScale, ResistanceBeyondTheKilohmBoundsIsLosslessInOhm)
{
    // In kOhm the 24-bit extremes need 9 characters ("-8388.608"); the
    // stored ohms state them exactly.
    const int32_t ranges[][2] = {{-8388608, 8388607}, {0, 8388605}};
    for (const auto &r : ranges) {
        EdfScale s;
        ASSERT_TRUE(edf_signal_scale(r[0], r[1], true, 1000, *RESISTANCE, true, &s));
        EXPECT_TRUE(s.lossless);
        EXPECT_STREQ(s.dimension, "Ohm");
        EXPECT_EQ(s.digital_min, -8388608);
        EXPECT_EQ(s.digital_max, 8388607);
        EXPECT_STREQ(s.physical_min, "-8388608");
        EXPECT_STREQ(s.physical_max, "8388607");
        EXPECT_DOUBLE_EQ(s.gain, 1.0);
        EXPECT_EQ(edf_digital(s, r[1]), r[1]);
    }
}

struct ScaledCase {
    int32_t low, high;
    double divisor;
    const RecordingQuantity *quantity;
    bool bdf;
    const char *dimension;
};

TEST(EdfSignalScale, ScaledOverTheWholeDigitalRangeInTheFirstUnitThatFits)
{
    constexpr int32_t MIN = std::numeric_limits<int32_t>::min(), MAX = std::numeric_limits<int32_t>::max();
    const ScaledCase cases[] = {
        {-40000, 40000, 1, VOLTAGE, false, "uV"},
        {-32769, 0, 1, VOLTAGE, false, "uV"},
        {MIN, MAX, 1, VOLTAGE, false, "mV"},
        {MIN, MAX, 1, VOLTAGE, true, "mV"},
        {MIN, MAX, 1, CURRENT, false, "uA"},
        {0, 1000000, 1000, RESISTANCE, false, "kOhm"},
        {0, MAX, 1000, RESISTANCE, true, "kOhm"},
        {123456789, 123456790, 1, VOLTAGE, true, "mV"},
        // Stored values of larger units, up each ladder to its last unit.
        {MIN, MAX, 0.001, VOLTAGE, false, "V"},
        {0, MAX, 0.000001, CURRENT, true, "A"},
        {MIN, 0, 0.001, RESISTANCE, false, "GOhm"},
        // One value only: a range around it.
        {50000, 50000, 1, VOLTAGE, false, "uV"},
        {-50000, -50000, 1, CURRENT, false, "nA"},
        {MAX, MAX, 1, VOLTAGE, false, "mV"},
        {MIN, MIN, 1, VOLTAGE, true, "mV"},
        {99999999, 99999999, 1, VOLTAGE, false, "mV"},
    };
    for (const ScaledCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high) + " / " + std::to_string(c.divisor) +
                     (c.bdf ? " BDF" : " EDF"));
        EdfScale s;
        ASSERT_TRUE(edf_signal_scale(c.low, c.high, true, c.divisor, *c.quantity, c.bdf, &s));
        EXPECT_FALSE(s.lossless);
        EXPECT_STREQ(s.dimension, c.dimension);
        EXPECT_EQ(s.digital_min, c.bdf ? -8388608 : -32768);
        EXPECT_EQ(s.digital_max, c.bdf ? 8388607 : 32767);

        const double pmin = bound(s.physical_min), pmax = bound(s.physical_max);
        ASSERT_LT(pmin, pmax);
        const double steps = static_cast<double>(s.digital_max) - s.digital_min;
        EXPECT_NEAR(s.gain, (pmax - pmin) / steps, 1e-12 * s.gain) << "the stated resolution";
        EXPECT_NEAR(s.offset, pmin - s.digital_min * s.gain, 1e-9 * (std::fabs(pmin) + std::fabs(pmax)));

        // The bounds hold the values, and not much more.
        const double lo = c.low * s.to_physical, hi = c.high * s.to_physical;
        EXPECT_LE(pmin, lo);
        EXPECT_GE(pmax, hi);
        EXPECT_GE(pmin, lo - 1e-5 * std::max(std::fabs(lo), 1.0));
        EXPECT_LE(pmax, hi + 1e-5 * std::max(std::fabs(hi), 1.0));

        // Each value reads back within half a step.
        const int64_t span = static_cast<int64_t>(c.high) - c.low;
        const int32_t values[] = {c.low, c.high, static_cast<int32_t>(c.low + span / 3),
                                  static_cast<int32_t>(c.high - span / 7)};
        for (int32_t v : values) {
            // Within the digital range before clamping, but for the
            // arithmetic's rounding.
            const double unrounded = v * s.per_value + s.at_zero;
            EXPECT_GE(unrounded, s.digital_min - 0.05) << "value " << v;
            EXPECT_LE(unrounded, s.digital_max + 0.05) << "value " << v;
            const double back = reader_physical(s, edf_digital(s, v));
            EXPECT_NEAR(back, v * s.to_physical, (0.5 + 1e-3) * s.gain) << "value " << v;
        }
    }
}

TEST(EdfSignalScale, RefusedWhenNoUnitsBoundsFit)
{
    // Stored values of 1000 V each: 2.1e9 V is beyond 8 characters.
    EdfScale s;
    EXPECT_FALSE(edf_signal_scale(0, std::numeric_limits<int32_t>::max(), true, 1e-9, *VOLTAGE, false, &s));
    EXPECT_FALSE(edf_signal_scale(std::numeric_limits<int32_t>::min(), 0, true, 1e-12, *CURRENT, true, &s));
}

// ---------------------------------------------------------------------------
// Digital values

struct DigitalCase {
    bool bdf;
    int32_t value;
    double at_zero;  // digital = value + at_zero before rounding
    int32_t expected;
};

TEST(EdfDigital, RoundsToTheNearestAndClampsToTheDigitalRange)
{
    const DigitalCase cases[] = {
        {false, 0, 0.25, 0},
        {false, 0, 0.75, 1},
        {false, -1, 0.25, -1},
        {false, -1, 0.75, 0},
        {false, 10, -0.4, 10},
        {false, 10, -0.6, 9},
        {false, -32768, 0.4, -32768},
        {false, -32768, 0.6, -32767},
        {false, -32768, -0.4, -32768},
        {false, -40000, 0, -32768},
        {false, 32767, -0.4, 32767},
        {false, 32767, -0.6, 32766},
        {false, 32767, 0.4, 32767},
        {false, 40000, 0, 32767},
        {true, -8388608, 0.4, -8388608},
        {true, -8388608, 0.6, -8388607},
        {true, -8388609, 0, -8388608},
        {true, 8388607, -0.4, 8388607},
        {true, 8388607, -0.6, 8388606},
        {true, 8388608, 0, 8388607},
        {true, std::numeric_limits<int32_t>::max(), 0, 8388607},
        {true, std::numeric_limits<int32_t>::min(), 0, -8388608},
        {true, -1234567, 0.49, -1234567},
        {true, -1234567, -0.51, -1234568},
    };
    for (const DigitalCase &c : cases) {
        EdfScale s{};
        s.lossless = false;
        s.digital_min = c.bdf ? -8388608 : -32768;
        s.digital_max = c.bdf ? 8388607 : 32767;
        s.per_value = 1.0;
        s.at_zero = c.at_zero;
        EXPECT_EQ(edf_digital(s, c.value), c.expected) << (c.bdf ? "BDF " : "EDF ") << c.value << " + " << c.at_zero;
    }
}

TEST(EdfDigital, NotANumberGoesToTheDigitalMinimum)
{
    EdfScale s{};
    s.digital_min = -32768;
    s.digital_max = 32767;
    s.per_value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(edf_digital(s, 5), -32768);
}

TEST(EdfDigital, ScaledRangeEndsAreTheDigitalExtremes)
{
    for (bool bdf : {false, true}) {
        SCOPED_TRACE(bdf ? "BDF" : "EDF");
        EdfScale s;
        ASSERT_TRUE(edf_signal_scale(-40000000, 40000000, true, 1, *VOLTAGE, bdf, &s));
        ASSERT_FALSE(s.lossless);
        EXPECT_EQ(edf_digital(s, -40000000), s.digital_min);
        EXPECT_EQ(edf_digital(s, 40000000), s.digital_max);
        EXPECT_EQ(edf_digital(s, std::numeric_limits<int32_t>::min()), s.digital_min);
        EXPECT_EQ(edf_digital(s, std::numeric_limits<int32_t>::max()), s.digital_max);
        // Increasing values give non-decreasing digital values.
        int32_t previous = s.digital_min;
        for (int32_t v = -40000000; v <= 40000000; v += 999983) {
            const int32_t d = edf_digital(s, v);
            EXPECT_GE(d, previous) << "value " << v;
            previous = d;
        }
    }
}

// ---------------------------------------------------------------------------
// Second texts

struct SecondsCase {
    double seconds;
    bool with_sign;
    const char *expected;
};

TEST(EdfSecondsText, AtMostSevenDecimalsTrailingZerosDropped)
{
    const SecondsCase cases[] = {
        {0, true, "+0"},
        {0, false, "0"},
        {1, false, "1"},
        {1.25, true, "+1.25"},
        {0.002, false, "0.002"},
        {-1.5, true, "-1.5"},
        {0.1 + 0.2, false, "0.3"},
        {1.23456789, true, "+1.2345679"},
        {0.0000001, false, "0.0000001"},
        {0.00000004, true, "+0"},
        {-0.00000004, true, "+0"},  // never "-0"
        {-0.0, true, "+0"},
        {-0.0, false, "0"},  // a duration has no sign
        {1000000000.125, true, "+1000000000.125"},
        {3153600000.5, false, "3153600000.5"},
        {1e20, true, "+100000000000000000000"},
    };
    for (const SecondsCase &c : cases) {
        char text[32];
        std::memset(text, 'x', sizeof text);
        const size_t n = edf_seconds_text(c.seconds, c.with_sign, text);
        EXPECT_STREQ(text, c.expected) << c.seconds << (c.with_sign ? " signed" : "");
        EXPECT_EQ(n, std::strlen(text));
    }
}

TEST(EdfSecondsText, HugeValuesStayWithinTheText)
{
    for (double seconds : {1e24, -1e24, 1e30, 1e300, std::numeric_limits<double>::max()}) {
        for (bool with_sign : {false, true}) {
            char text[40];
            std::memset(text, 'x', sizeof text);
            const size_t n = edf_seconds_text(seconds, with_sign, text);
            EXPECT_LT(n, 32u) << seconds;
            EXPECT_EQ(n, std::strlen(text)) << seconds;
            EXPECT_EQ(text[n + 1], 'x') << "wrote beyond its text: " << seconds;
        }
    }
}

// ---------------------------------------------------------------------------
// Annotation placement

uint64_t round_up(uint64_t bytes, uint32_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

struct PlacementCase {
    const char *name;
    uint32_t timekeeping;
    uint64_t records;
    std::vector<uint32_t> bytes;
    std::vector<uint64_t> home;
    uint32_t unit;
    uint64_t capacity;
    std::vector<uint64_t> placed;
};

TEST(EdfPlaceAnnotations, SmallestRoomAndEachAnnotationsRecord)
{
    const PlacementCase cases[] = {
        {"none: the time-keeping TAL", 15, 5, {}, {}, 2, 16, {}},
        {"none, a multiple of 3", 15, 5, {}, {}, 3, 15, {}},
        {"one per record", 10, 3, {20, 30, 25}, {0, 1, 2}, 2, 40, {0, 1, 2}},
        {"a crowded record spills over", 10, 3, {20, 20, 20}, {0, 0, 0}, 2, 30, {0, 1, 2}},
        {"two share a record to leave room at the end", 10, 3, {20, 20, 20, 20}, {0, 0, 0, 2}, 2, 50, {0, 0, 1, 2}},
        {"all in the last record", 10, 3, {20, 20, 20}, {2, 2, 2}, 3, 72, {2, 2, 2}},
        {"beyond the last record: in it", 10, 3, {7, 9}, {5, 7}, 2, 26, {2, 2}},
        {"one record", 14, 1, {5, 6, 7}, {0, 0, 0}, 3, 33, {0, 0, 0}},
        {"the largest sets the room", 6, 4, {3, 40, 3}, {0, 1, 3}, 2, 46, {0, 1, 3}},
    };
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> placed(c.bytes.size(), 99);
        const uint64_t capacity = edf_place_annotations(c.timekeeping, c.records, c.bytes.data(), c.home.data(),
                                                        c.bytes.size(), c.unit, placed.data());
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_EQ(placed, c.placed);
    }
}

// The smallest room over every placement in order that puts each annotation
// at its record or later.
uint64_t smallest_room(uint32_t timekeeping, uint64_t records, const std::vector<uint32_t> &bytes,
                       const std::vector<uint64_t> &home, size_t a, uint64_t record, uint64_t used, uint64_t worst)
{
    if (a == bytes.size())
        return worst;
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (uint64_t r = std::max(record, home[a]); r < records; r++) {
        const uint64_t in_record = (r == record ? used : timekeeping) + bytes[a];
        best = std::min(
            best, smallest_room(timekeeping, records, bytes, home, a + 1, r, in_record, std::max(worst, in_record)));
    }
    return best;
}

TEST(EdfPlaceAnnotations, MatchesTheBestPlacementInOrder)
{
    uint32_t state = 12345;
    const auto next = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    for (int round = 0; round < 400; round++) {
        const uint32_t timekeeping = 5 + next(16);
        const uint64_t records = 1 + next(4);
        const size_t count = next(7);
        const uint32_t unit = 2 + next(2);
        std::vector<uint32_t> bytes(count);
        std::vector<uint64_t> home(count);
        for (size_t a = 0; a < count; a++) {
            bytes[a] = 1 + next(40);
            home[a] = next(static_cast<uint32_t>(records));
        }
        std::sort(home.begin(), home.end());
        std::vector<uint64_t> placed(count, 99);

        const uint64_t capacity =
            edf_place_annotations(timekeeping, records, bytes.data(), home.data(), count, unit, placed.data());
        const uint64_t best =
            count == 0 ? timekeeping : smallest_room(timekeeping, records, bytes, home, 0, 0, timekeeping, 0);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(capacity % unit, 0u);
        EXPECT_EQ(capacity, round_up(best, unit));

        std::vector<uint64_t> used(records, timekeeping);
        for (size_t a = 0; a < count; a++) {
            ASSERT_LT(placed[a], records);
            EXPECT_GE(placed[a], home[a]);
            if (a > 0) {
                EXPECT_GE(placed[a], placed[a - 1]);
            }
            used[placed[a]] += bytes[a];
        }
        for (uint64_t u : used)
            EXPECT_LE(u, capacity);
    }
}

}  // namespace
