// The arithmetic of an EDF+/BDF+ file's layout (see edf_layout.h).
#include "qvs/edf/edf_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace {

// The header can state at most 8 characters: durations, counts and bounds
// beyond this many units are refused long before they could overflow.
constexpr uint64_t FIELD_LIMIT = 99999999;

// The text of num / den (den a power of ten) with trailing zeros dropped;
// false when it needs more than 8 characters.
bool decimal_text(uint64_t num, uint64_t den, char *text)
{
    char fraction[24] = "";
    uint64_t rest = num % den;
    size_t length = 0;
    for (uint64_t unit = den / 10; unit > 0 && rest > 0; unit /= 10) {
        fraction[length++] = static_cast<char>('0' + rest / unit);
        rest %= unit;
    }
    fraction[length] = '\0';
    char out[48];
    const int n = length > 0
                      ? std::snprintf(out, sizeof out, "%llu.%s", static_cast<unsigned long long>(num / den), fraction)
                      : std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(num / den));
    if (n < 0 || n > 8)
        return false;
    std::memcpy(text, out, static_cast<size_t>(n) + 1);
    return true;
}

uint64_t power_of_ten(int e)
{
    uint64_t p = 1;
    while (e-- > 0)
        p *= 10;
    return p;
}

uint64_t record_bytes(const EdfRate *rates, size_t count, uint32_t bytes_per_sample, const EdfDuration &d)
{
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; i++)
        bytes += edf_samples_per_record(rates[i], d) * bytes_per_sample;
    return bytes;
}

bool fits_rates(const EdfRate *rates, size_t count, uint64_t num, uint64_t den)
{
    for (size_t i = 0; i < count; i++)
        if ((num * rates[i].num) % (den * rates[i].den) != 0)
            return false;
    return true;
}

// The text of the integer `value` / 10^decimals, exactly, trailing zeros of
// the fraction dropped; false when it needs more than 8 characters.
bool exact_text(int64_t value, int decimals, char *text)
{
    const uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    char digits[EDF_FIELD_SIZE + 16];
    if (!decimal_text(magnitude, power_of_ten(decimals), digits))
        return false;
    char out[32];
    const int n = std::snprintf(out, sizeof out, "%s%s", value < 0 ? "-" : "", digits);
    if (n < 0 || n > 8)
        return false;
    std::memcpy(text, out, static_cast<size_t>(n) + 1);
    return true;
}

// The longest text of at most 8 characters of `v` rounded down (`up`
// false) or up, with at most 7 decimals; its value goes to `written`.
bool rounded_text(double v, bool up, char *text, double *written)
{
    if (!std::isfinite(v))
        return false;
    for (int decimals = 7; decimals >= 0; decimals--) {
        const double scale = static_cast<double>(power_of_ten(decimals));
        const double r = up ? std::ceil(v * scale) : std::floor(v * scale);
        if (std::fabs(r) > static_cast<double>(FIELD_LIMIT))
            continue;
        if (exact_text(static_cast<int64_t>(r), decimals, text)) {
            *written = r / scale;
            return true;
        }
    }
    return false;
}

// The power of ten `divisor` is, or -1.
int decimals_of(double divisor)
{
    for (int e = 0; e <= 9; e++)
        if (divisor == static_cast<double>(power_of_ten(e)))
            return e;
    return -1;
}

}  // namespace

uint64_t edf_samples_per_record(EdfRate rate, const EdfDuration &duration)
{
    return duration.num * rate.num / (duration.den * rate.den);
}

bool edf_record_duration(const EdfRate *rates, size_t count, uint32_t bytes_per_sample, EdfDuration *duration)
{
    // A record of d seconds holds d * num / den samples of a rate: d must be
    // a multiple of den / num for every rate, that is of lcm(den) / gcd(num).
    uint64_t dens = 1, nums = 0;
    for (size_t i = 0; i < count; i++) {
        if (rates[i].num == 0 || rates[i].den == 0)
            return false;
        dens = dens / std::gcd(dens, rates[i].den) * rates[i].den;
        if (dens > FIELD_LIMIT)
            return false;
        nums = std::gcd(nums, rates[i].num);
    }
    if (count == 0)
        nums = 1;
    const uint64_t g = std::gcd(dens, nums);
    const uint64_t a = dens / g, b = nums / g;  // the smallest duration a / b, reduced
    if (a > FIELD_LIMIT)
        return false;
    static const uint64_t ROUND[][2] = {{1, 1},    {5, 10},   {25, 100},   {2, 10},   {1, 10},
                                        {5, 100},  {4, 100},  {25, 1000},  {2, 100},  {1, 100},
                                        {5, 1000}, {4, 1000}, {25, 10000}, {2, 1000}, {1, 1000}};
    for (const auto &r : ROUND) {
        if (!fits_rates(rates, count, r[0], r[1]))
            continue;
        EdfDuration d{r[0], r[1], ""};
        if (record_bytes(rates, count, bytes_per_sample, d) <= EDF_RECORD_BYTES_ADVISED &&
            decimal_text(d.num, d.den, d.text)) {
            *duration = d;
            return true;
        }
    }
    // Stated in at most 7 decimals, a multiple of a / b is a multiple of
    // base = a * (10^7 / gcd(b, 10^7)) / 10^7: its denominator may hold only
    // the 2s and 5s of ten million.
    const uint64_t ten7 = power_of_ten(7);
    EdfDuration base{a * (ten7 / std::gcd(b, ten7)), ten7, ""};
    if (base.num / base.den > FIELD_LIMIT)
        return false;
    // The largest multiple within 1 s and the advised size whose text fits
    // the field, else the base itself.
    uint64_t most = 1;
    if (base.num <= base.den) {
        const uint64_t bytes = record_bytes(rates, count, bytes_per_sample, base);
        most = base.den / base.num;
        if (bytes > 0 && EDF_RECORD_BYTES_ADVISED / bytes < most)
            most = EDF_RECORD_BYTES_ADVISED / bytes;
        if (most < 1)
            most = 1;
    }
    for (uint64_t m = most; m >= 1; m--) {
        EdfDuration d{base.num * m, base.den, ""};
        // The denominator stays a power of ten: only common factors of ten go.
        while (d.den > 1 && d.num % 10 == 0) {
            d.num /= 10;
            d.den /= 10;
        }
        if (decimal_text(d.num, d.den, d.text)) {
            *duration = d;
            return true;
        }
    }
    return false;
}

bool edf_signal_scale(int32_t low, int32_t high, bool has_values, double divisor, const RecordingQuantity &quantity,
                      bool bdf, EdfScale *scale)
{
    const int32_t dmin = bdf ? -8388608 : -32768, dmax = bdf ? 8388607 : 32767;
    std::memset(scale, 0, sizeof *scale);
    // Lossless: the stored values are the digital ones, and the bounds are
    // the digital extremes in the unit, exactly; rounded toward zero (to
    // multiples of 10, 100, ...) where the texts would be too long.  A unit
    // the values are stored in a fraction of (kOhm, of stored ohms) whose
    // texts cannot hold the extremes gives way to the stored unit (Ohm).
    const auto lossless = [&](int decimals, const char *dimension) {
        for (int64_t step = 1; step <= 1000000; step *= 10) {
            const int64_t lo = static_cast<int64_t>(dmin) / step * step, hi = static_cast<int64_t>(dmax) / step * step;
            if (has_values && (low < lo || high > hi))
                return false;
            if (exact_text(lo, decimals, scale->physical_min) && exact_text(hi, decimals, scale->physical_max)) {
                scale->digital_min = static_cast<int32_t>(lo);
                scale->digital_max = static_cast<int32_t>(hi);
                std::snprintf(scale->dimension, sizeof scale->dimension, "%s", dimension);
                scale->lossless = true;
                scale->gain = 1.0 / static_cast<double>(power_of_ten(decimals));
                scale->offset = 0.0;
                scale->to_physical = scale->gain;
                return true;
            }
        }
        return false;
    };
    const int decimals = decimals_of(divisor);
    if (decimals >= 0 && (!has_values || (low >= dmin && high <= dmax))) {
        if (lossless(decimals, quantity.edf_dimensions[0]))
            return true;
        if (decimals > 0 && quantity.edf_stored_dimension != nullptr && lossless(0, quantity.edf_stored_dimension))
            return true;
    }
    // Scaled: the values' range over the whole digital range, in the first
    // unit whose bounds fit.
    for (int p = 0; p < 4 && quantity.edf_dimensions[p] != nullptr; p++) {
        const double to_physical = 1.0 / (divisor * std::pow(1000.0, p));
        double lo, hi;
        if (!rounded_text(low * to_physical, false, scale->physical_min, &lo) ||
            !rounded_text(high * to_physical, true, scale->physical_max, &hi))
            continue;
        if (hi <= lo) {  // one value: a range around it
            if (!rounded_text(lo + std::fmax(std::fabs(lo) * 1e-6, 1e-6), true, scale->physical_max, &hi) || hi <= lo)
                continue;
        }
        scale->digital_min = dmin;
        scale->digital_max = dmax;
        std::snprintf(scale->dimension, sizeof scale->dimension, "%s", quantity.edf_dimensions[p]);
        scale->lossless = false;
        scale->gain = (hi - lo) / (static_cast<double>(dmax) - static_cast<double>(dmin));
        scale->offset = lo - static_cast<double>(dmin) * scale->gain;
        scale->to_physical = to_physical;
        scale->per_value = to_physical / scale->gain;
        scale->at_zero = -scale->offset / scale->gain;
        return true;
    }
    return false;
}

size_t edf_seconds_text(double seconds, bool with_sign, char *text)
{
    char out[64];
    int n = std::snprintf(out, sizeof out, with_sign ? "%+.7f" : "%.7f", seconds);
    if (n < 0 || n >= 32) {  // beyond any recording's length: stated as whole seconds
        n = std::snprintf(out, sizeof out, with_sign ? "%+.0f" : "%.0f", seconds);
        if (n < 0 || n >= 32)
            n = std::snprintf(out, sizeof out, "%s0", with_sign ? "+" : "");
    }
    char *dot = std::strchr(out, '.');
    if (dot != nullptr) {
        char *end = out + n;
        while (end > dot + 1 && end[-1] == '0')
            end--;
        if (end == dot + 1)
            end = dot;
        *end = '\0';
        n = static_cast<int>(end - out);
    }
    if (std::strcmp(out, "-0") == 0) {  // a negative zero, or less than the last decimal
        std::strcpy(out, with_sign ? "+0" : "0");
        n = static_cast<int>(std::strlen(out));
    }
    std::memcpy(text, out, static_cast<size_t>(n) + 1);
    return static_cast<size_t>(n);
}

namespace {

bool place(uint32_t timekeeping, uint64_t records, const uint32_t *bytes, const uint64_t *home, size_t count,
           uint64_t capacity, uint64_t *placed)
{
    uint64_t record = 0, used = timekeeping;
    for (size_t a = 0; a < count; a++) {
        uint64_t target = home[a] < records ? home[a] : records - 1;
        if (target > record) {
            record = target;
            used = timekeeping;
        }
        while (used + bytes[a] > capacity) {
            if (++record >= records)
                return false;
            used = timekeeping;
        }
        placed[a] = record;
        used += bytes[a];
    }
    return true;
}

uint64_t round_up(uint64_t bytes, uint32_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace

uint64_t edf_place_annotations(uint32_t timekeeping, uint64_t records, const uint32_t *bytes, const uint64_t *home,
                               size_t count, uint32_t unit, uint64_t *placed)
{
    uint64_t largest = 0, all = 0;
    for (size_t a = 0; a < count; a++) {
        largest = bytes[a] > largest ? bytes[a] : largest;
        all += bytes[a];
    }
    uint64_t low = round_up(timekeeping + largest, unit), high = round_up(timekeeping + all, unit);
    if (count == 0 || records == 0)
        return low;
    // Everything fits at `high` (all in one record); the smallest capacity
    // that still fits is found by halving, in units.
    while (low < high) {
        const uint64_t mid = low + (high - low) / unit / 2 * unit;
        if (place(timekeeping, records, bytes, home, count, mid, placed))
            high = mid;
        else
            low = mid + unit;
    }
    place(timekeeping, records, bytes, home, count, high, placed);
    return high;
}
