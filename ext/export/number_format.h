// Number-to-text conversions for the exporters, writing into a caller's
// buffer exactly the text that printf's "%.Nf" (N = 0 to 6), "%u" and "%d"
// give, without the cost of a printf call per number.
//
// 32-bit integers (channel numbers, raw sample values) are written in groups
// of four digits in 32-bit arithmetic, each group's text from a table, the
// leading group without a branch on its length; one- and two-digit numbers,
// which channel numbers mostly are, take a shorter way.
//
// Fixed-point output of a double that holds an integer (a raw value
// converted to double) is that integer's digits and N zeros.  Other numbers
// use an exact integer method for the magnitudes that sample times and values
// have: x = m * 2^e, so x * 10^N = m * 5^N * 2^(e+N),
// an integer product shifted right with round-half-even on the bits shifted
// out, which is what printf does in the default rounding mode.  Larger
// magnitudes go to std::to_chars where the library has floating-point support
// (GCC 11 and later), otherwise to snprintf; both are correctly rounded and
// need no interpreter lock.  Building with QVS_FORMAT_FALLBACK forces the
// second path so that it is tested too.
#ifndef QVS_NUMBER_FORMAT_H
#define QVS_NUMBER_FORMAT_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__cpp_lib_to_chars) && !defined(QVS_FORMAT_FALLBACK)
#define QVS_FORMAT_TO_CHARS 1
#else
#define QVS_FORMAT_TO_CHARS 0
#endif

namespace numfmt {

// Room one fixed-point number may need: sign, 309 integer digits, point and
// six decimals, with margin.
constexpr size_t FIXED_MAX_CHARS = 340;

namespace detail {

constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Number of decimal digits of v (1 for 0): the bit length gives the count
// to within one, a table of powers of ten settles it.
inline unsigned decimal_digits(uint64_t v)
{
    // clang-format off
    static constexpr uint64_t pow10[20] = {
        1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
        1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
        100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
        1000000000000000000ull, 10000000000000000000ull};
    // clang-format on
    v |= 1;  // same count (powers of ten from 10 up are even), and 0 counts one digit
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v));
    const unsigned guess = (bits * 1233) >> 12;  // floor(bits * log10(2))
    return guess + (v >= pow10[guess] ? 1 : 0);
}

// The texts of 0000 to 9999: four digits with one load, where two pairs
// would need a division and two loads (40 KB, of which numbers of one
// magnitude, such as a recording's times and values, use a small part).
struct FourDigitTexts {
    char text[10000][4];
    constexpr FourDigitTexts() : text()
    {
        for (unsigned v = 0; v < 10000; v++) {
            text[v][0] = static_cast<char>('0' + v / 1000);
            text[v][1] = static_cast<char>('0' + v / 100 % 10);
            text[v][2] = static_cast<char>('0' + v / 10 % 10);
            text[v][3] = static_cast<char>('0' + v % 10);
        }
    }
};
inline constexpr FourDigitTexts four_digit_texts{};

// Exactly four digits of v < 10000.
inline void put_4(char *p, uint32_t v)
{
    std::memcpy(p, four_digit_texts.text[v], 4);
}

// Writes the `n` lowest decimal digits of v (leading zeros included) so that
// they end at `end`, four at a time.
template <class U>
inline void put_digits(char *end, U v, unsigned n)
{
    while (n >= 4) {
        const unsigned r = static_cast<unsigned>(v % 10000);
        v /= 10000;
        end -= 4;
        put_4(end, r);
        n -= 4;
    }
    if (n >= 2) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * r, 2);
        n -= 2;
    }
    if (n == 1)
        end[-1] = static_cast<char>('0' + v % 10);
}

inline void put_pair(char *p, uint32_t v)
{
    std::memcpy(p, digit_pairs + 2 * v, 2);
}

// v < 10000 without leading zeros.  The four digits are loaded as a word
// and the leading zeros shifted out, so that numbers of mixed lengths (small
// raw values of either sign) cost no mispredicted branch; `p` must have room
// for four bytes whatever the length.
inline char *put_up_to_4(char *p, uint32_t v)
{
    uint32_t word;
    std::memcpy(&word, four_digit_texts.text[v], 4);
    const unsigned n = 1 + (v >= 10 ? 1 : 0) + (v >= 100 ? 1 : 0) + (v >= 1000 ? 1 : 0);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word <<= 8 * (4 - n);
#else
    word >>= 8 * (4 - n);
#endif
    std::memcpy(p, &word, 4);
    return p + n;
}

}  // namespace detail

// "%u"; `p` must have room for ten bytes (the short numbers' path stores
// four bytes whatever their length).
inline char *format_u32(char *p, uint32_t v)
{
    if (v < 100) {  // channel numbers, mostly
        if (v < 10) {
            *p = static_cast<char>('0' + v);
            return p + 1;
        }
        detail::put_pair(p, v);
        return p + 2;
    }
    if (v < 10000)
        return detail::put_up_to_4(p, v);
    if (v < 100000000) {  // the 24-bit range of raw values
        p = detail::put_up_to_4(p, v / 10000);
        detail::put_4(p, v % 10000);
        return p + 4;
    }
    const uint32_t low = v % 100000000;
    p = detail::put_up_to_4(p, v / 100000000);
    detail::put_4(p, low / 10000);
    detail::put_4(p + 4, low % 10000);
    return p + 8;
}

inline char *format_u64(char *p, uint64_t v)
{
    if (v <= UINT32_MAX)  // 32-bit arithmetic is cheaper where it suffices
        return format_u32(p, static_cast<uint32_t>(v));
    const unsigned n = detail::decimal_digits(v);
    detail::put_digits(p + n, v, n);
    return p + n;
}

// "%d"; `p` must have room for eleven bytes.
inline char *format_i32(char *p, int32_t v)
{
    // The sign without a branch (raw values change sign at random); the
    // magnitude in unsigned arithmetic, which INT32_MIN does not overflow.
    const uint32_t u = static_cast<uint32_t>(v);
    *p = '-';
    p += v < 0 ? 1 : 0;
    return format_u32(p, v < 0 ? 0u - u : u);
}

inline char *format_i64(char *p, int64_t v)
{
    if (v < 0) {
        *p++ = '-';
        return format_u64(p, ~static_cast<uint64_t>(v) + 1);
    }
    return format_u64(p, static_cast<uint64_t>(v));
}

namespace detail {

// A 128-bit unsigned number as two halves, for the product m * 5^N (< 2^67).
struct U128 {
    uint64_t hi, lo;
};

inline U128 mul_small(uint64_t m, uint32_t f)
{
    const uint64_t a = (m & 0xffffffffu) * f;
    const uint64_t b = (m >> 32) * f;
    U128 r;
    r.lo = (b << 32) + a;
    r.hi = (b >> 32) + (r.lo < a ? 1 : 0);
    return r;
}

inline bool bit(const U128 &n, int k)
{
    return k < 64 ? (n.lo >> k) & 1 : (n.hi >> (k - 64)) & 1;
}

// Whether any of the bits 0 .. k-1 is set.
inline bool any_below(const U128 &n, int k)
{
    if (k <= 0)
        return false;
    if (k < 64)
        return (n.lo & ((UINT64_C(1) << k) - 1)) != 0;
    if (k == 64)
        return n.lo != 0;
    return n.lo != 0 || (n.hi & ((UINT64_C(1) << (k - 64)) - 1)) != 0;
}

// n >> s for 1 <= s < 128, the result known to fit 64 bits.
inline uint64_t shift_right(const U128 &n, int s)
{
    if (s < 64)
        return (n.lo >> s) | (n.hi << (64 - s));
    return n.hi >> (s - 64);
}

inline char *format_fixed_wide(char *p, double x, unsigned precision)
{
#if QVS_FORMAT_TO_CHARS
    return std::to_chars(p, p + FIXED_MAX_CHARS, x, std::chars_format::fixed, static_cast<int>(precision)).ptr;
#else
    const int n = std::snprintf(p, FIXED_MAX_CHARS, "%.*f", static_cast<int>(precision), x);
    return p + (n > 0 ? n : 0);
#endif
}

}  // namespace detail

// A number as printf's "%.<P>f" prints it: the sign, the integer part and
// the P decimals (below 10^P), rounded as printf rounds.
struct FixedParts {
    bool negative;
    uint64_t whole;
    uint32_t decimals;
};

// Splits x into its printed parts by the exact integer method; false for
// the numbers that method does not cover (NaN, infinities, and magnitudes
// from 2^(48 - P) on), which format_fixed writes otherwise.
template <unsigned P>
inline bool fixed_parts(double x, FixedParts *out)
{
    static_assert(P <= 6, "precision 0 to 6");
    constexpr uint32_t pow5[7] = {1, 5, 25, 125, 625, 3125, 15625};
    constexpr uint32_t pow10[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    const bool negative = (bits >> 63) != 0;
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7ff;
    uint64_t m = bits & ((UINT64_C(1) << 52) - 1);
    if (biased == 0x7ff)
        return false;  // NaN or an infinity
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= UINT64_C(1) << 52;
        e = static_cast<int>(biased) - 1075;
    }
    // x * 10^P = (m * 5^P) >> s with s = -(e + P); the product is below
    // 2^67, so for s >= 4 the quotient fits 64 bits, and for s >= 68 it is
    // below one half and rounds to 0.
    const int s = -(e + static_cast<int>(P));
    if (s < 4)
        return false;
    // Here e < 0: the integer part is m >> -e, and only the fraction bits
    // are scaled, (fraction * 5^P) >> s, which gives the P decimals directly
    // (below 10^P), so that no 64-bit division by 10^P is needed (a library
    // call on 32-bit ARM).  Round half to even looks at the parity of the
    // whole scaled number: that of the decimals for P > 0 (10^P is even),
    // of the integer part for P = 0.
    const int k = -e;
    uint64_t whole = k < 64 ? m >> k : 0;
    const uint64_t fraction = k < 64 ? m & ((UINT64_C(1) << k) - 1) : m;
    out->negative = negative;
    if (fraction == 0) {  // an integer (a raw value converted to double)
        out->whole = whole;
        out->decimals = 0;
        return true;
    }
    uint32_t decimals = 0;
    bool up = false;
    if constexpr (pow5[P] < 2048) {
        // fraction * 5^P < 2^53 * 2^10 fits 64 bits: no wide arithmetic needed.
        if (s < 64 && fraction != 0) {
            const uint64_t n = fraction * pow5[P];
            decimals = static_cast<uint32_t>(n >> s);
            const uint64_t rest = n & ((UINT64_C(1) << s) - 1);
            const uint64_t half = UINT64_C(1) << (s - 1);
            const bool odd = ((P > 0 ? decimals : whole) & 1) != 0;
            up = rest > half || (rest == half && odd);
        }
    } else if (s < 68 && fraction != 0) {
        const detail::U128 n = detail::mul_small(fraction, pow5[P]);
        decimals = static_cast<uint32_t>(detail::shift_right(n, s));
        up = detail::bit(n, s - 1) && (detail::any_below(n, s - 1) || (decimals & 1));
    }
    if (up && ++decimals == pow10[P]) {  // the decimals carry into the integer part
        decimals = 0;
        whole++;
    }
    out->whole = whole;
    out->decimals = decimals;
    return true;
}

// The same parts from the double's own arithmetic, which takes fewer steps
// than the integer method; false where it cannot be sure of them.  For
// 0 <= a = |x| < B (B = min(2^32, 2^46 / 10^P)), with w the integer part of a:
// y = a * 10^P rounded is below 2^46, so it lies within 2^-7 of the exact
// product; w * 10^P is exact and y - w * 10^P is exact (Sterbenz), below
// 10^P + 1; rounding that difference to the nearest integer q (adding and
// taking away 2^52 rounds half to even) gives the exact product's nearest
// integer too whenever the difference lies less than 0.5 - 2^-6 from q, as
// then the exact product lies less than 0.5 from w * 10^P + q.  Otherwise
// (close to a tie, or a tie) the integer method decides.  Assumes the
// default rounding mode, as the integer method does.
template <unsigned P>
inline bool fixed_parts_rounded(double x, FixedParts *out)
{
    static_assert(P <= 6, "precision 0 to 6");
    constexpr uint32_t pow10[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    constexpr double scale = pow10[P];
    constexpr double bound = 4294967296.0 < 70368744177664.0 / scale ? 4294967296.0 : 70368744177664.0 / scale;
    const double a = std::fabs(x);
    if (!(a < bound))  // NaN too
        return false;
    const uint32_t w = static_cast<uint32_t>(a);
    const double r = a * scale - static_cast<double>(w) * scale;
    const double q = (r + 4503599627370496.0) - 4503599627370496.0;
    if (!(std::fabs(r - q) < 0.484375))
        return false;
    uint32_t decimals = static_cast<uint32_t>(q);
    uint64_t whole = w;
    if (decimals >= pow10[P]) {  // rounded up into the integer part
        decimals -= pow10[P];
        whole++;
    }
    out->negative = std::signbit(x);
    out->whole = whole;
    out->decimals = decimals;
    return true;
}

// The parts of x as printf prints them, by the quicker method where it is
// sure, by the integer method otherwise; false as fixed_parts.
template <unsigned P>
inline bool printed_parts(double x, FixedParts *out)
{
    return fixed_parts_rounded<P>(x, out) || fixed_parts<P>(x, out);
}

namespace detail {

// The rest of a fixed-point number after its sign and integer part.
template <unsigned P>
inline char *put_decimals(char *p, uint32_t decimals)
{
    if (P == 0)
        return p;
    if (P == 4) {  // sample times
        *p = '.';
        put_4(p + 1, decimals);
        return p + 5;
    }
    *p = '.';
    put_digits(p + 1 + P, decimals, P);
    return p + 1 + P;
}

inline char *format_special(char *p, double x, unsigned precision)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    if ((static_cast<unsigned>(bits >> 52) & 0x7ff) != 0x7ff)
        return format_fixed_wide(p, x, precision);
    if ((bits >> 63) != 0)
        *p++ = '-';
    std::memcpy(p, (bits & ((UINT64_C(1) << 52) - 1)) != 0 ? "nan" : "inf", 3);
    return p + 3;
}

}  // namespace detail

// Writes x as printf's "%.<P>f" does (P from 0 to 6); `p` must have
// FIXED_MAX_CHARS bytes of room.  Returns the end of the text.  The precision
// is a template argument so that the divisions by 10^P are by constants.
template <unsigned P>
inline char *format_fixed(char *p, double x)
{
    FixedParts parts;
    if (!printed_parts<P>(x, &parts))
        return detail::format_special(p, x, P);
    *p = '-';  // kept only for a negative number; no branch, so no cold copy
    p += parts.negative ? 1 : 0;
    return detail::put_decimals<P>(format_u64(p, parts.whole), parts.decimals);
}

// The digits of the integer part last written through format_fixed_run:
// numbers that come in runs with one integer part (the times of a block's
// samples, a few per millisecond) copy them instead of working them out.
// Up to eight digits are kept as the bytes of a word, which is stored as a
// whole: a copy of the text would read back bytes just written one by one.
struct WholeDigits {
    uint64_t whole;
    uint32_t length;  // 0: none yet
    bool in_word;     // the digits are `word`'s bytes, else `text`
    uint64_t word;
    char text[24];
};

namespace detail {

// The digits of 0 < v < 10^8 without leading zeros, as a word whose bytes
// in memory are the text, and their count: two halves of four digits, each
// split into pairs, each pair into its digits, all lanes at once.
inline uint64_t digits_word(uint32_t v, uint32_t *length)
{
    const uint32_t hi = v / 10000, lo = v % 10000;
    uint64_t x = hi | (uint64_t{lo} << 32);
    const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007F;         // each 32-bit lane / 100
    x = hundreds | ((x - hundreds * 100) << 16);                                // four 16-bit lanes below 100
    const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000F;               // each 16-bit lane / 10
    const uint64_t digits = tens | ((x - tens * 10) << 8);                      // the eight digits, first byte first
    const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(digits)) / 8;  // leading zeros: the low bytes
    *length = 8 - zeros;
    return (digits + 0x3030303030303030) >> (8 * zeros);
}

}  // namespace detail

// format_fixed<P>, keeping the integer part's digits in `digits`.
template <unsigned P>
inline char *format_fixed_run(char *p, double x, WholeDigits *digits)
{
    FixedParts parts;
    if (!printed_parts<P>(x, &parts))
        return detail::format_special(p, x, P);
    if (parts.whole != digits->whole || digits->length == 0) {
        digits->whole = parts.whole;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        digits->in_word = parts.whole > 0 && parts.whole < 100000000;
#else
        digits->in_word = false;
#endif
        if (digits->in_word)
            digits->word = detail::digits_word(static_cast<uint32_t>(parts.whole), &digits->length);
        else
            digits->length = static_cast<uint32_t>(format_u64(digits->text, parts.whole) - digits->text);
    }
    *p = '-';
    p += parts.negative ? 1 : 0;
    // The room holds either; only `length` bytes count.
    if (digits->in_word)
        std::memcpy(p, &digits->word, sizeof(digits->word));
    else
        std::memcpy(p, digits->text, sizeof(digits->text));
    return detail::put_decimals<P>(p + digits->length, parts.decimals);
}

// The same with the precision chosen at run time.
inline char *format_fixed(char *p, double x, unsigned precision)
{
    switch (precision) {
    case 0:
        return format_fixed<0>(p, x);
    case 1:
        return format_fixed<1>(p, x);
    case 2:
        return format_fixed<2>(p, x);
    case 3:
        return format_fixed<3>(p, x);
    case 4:
        return format_fixed<4>(p, x);
    case 5:
        return format_fixed<5>(p, x);
    default:
        return format_fixed<6>(p, x);
    }
}

}  // namespace numfmt

#endif
