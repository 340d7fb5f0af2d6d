// The layout of an EDF+ or BDF+ file written from a recording's grid: the
// data record duration, each signal's digital and physical range, the texts
// of the header's number fields, and where the annotations go.  Plain
// arithmetic on numbers and texts, without the interpreter.
//
// EDF samples are 16-bit and BDF samples 24-bit two's-complement integers;
// a reader turns a digital value d into the physical value
// pmin + (d - dmin) * (pmax - pmin) / (dmax - dmin), with the four bounds
// read from 8-character text fields of the header.
#ifndef QVS_NATIVE_EDF_EDF_LAYOUT_H
#define QVS_NATIVE_EDF_EDF_LAYOUT_H

#include "core/quantities.h"

#include <cstddef>
#include <cstdint>

// An 8-character header field's text and its terminator.
enum : size_t { EDF_FIELD_SIZE = 9 };

// Records of at most this many bytes are what the format recommends.
enum : uint64_t { EDF_RECORD_BYTES_ADVISED = 61440 };

// A sample rate as samples per second num / den (reduced, num > 0).
struct EdfRate {
    uint32_t num, den;
};

// The data record duration: num / den seconds (den a power of ten), as the
// header states it.
struct EdfDuration {
    uint64_t num, den;
    char text[EDF_FIELD_SIZE];
};

// Samples of a signal of `rate` in a record of `duration` (a whole number
// when the duration was chosen for the rate).
uint64_t edf_samples_per_record(EdfRate rate, const EdfDuration &duration);

// Chooses the longest round duration up to 1 s, and otherwise a multiple of
// the smallest possible one, in which every rate has a whole number of
// samples and whose record of `bytes_per_sample` bytes a sample stays within
// EDF_RECORD_BYTES_ADVISED where it can: 1 s when the rates allow it and the
// record is not too large, then 0.5, 0.25, 0.2, 0.1 s and so on down to 1 ms,
// then the largest multiple of the smallest duration stated in 7 decimals
// that lies within 1 s and the advised size and whose text fits 8
// characters (that smallest duration itself when even it is larger).  False
// when the rates allow no duration that an 8-character field states exactly.
bool edf_record_duration(const EdfRate *rates, size_t count, uint32_t bytes_per_sample, EdfDuration *duration);

// A signal's digital and physical ranges.
struct EdfScale {
    int32_t digital_min, digital_max;
    char physical_min[EDF_FIELD_SIZE], physical_max[EDF_FIELD_SIZE];
    char dimension[EDF_FIELD_SIZE];
    bool lossless;              // the stored values are the digital values
    double gain;                // physical value per digital step: the resolution
    double offset;              // physical value at digital 0
    double to_physical;         // stored value * to_physical = physical value, for scaling
    double per_value, at_zero;  // digital = stored value * per_value + at_zero, before rounding
};

// The range of a signal whose stored values lie in [low, high] (`has_values`
// false: none has a value) and are `divisor` times the quantity's unit
// (uV, nA, kOhm): lossless when the values fit the format's digital range
// and its bounds can be stated exactly (the bounds then are the format's
// extremes, rounded toward zero where the texts need it), otherwise the
// values' range spread over the whole digital range, in the first of the
// quantity's EDF dimensions (uV, mV, V; nA, uA, mA, A; kOhm, MOhm, GOhm)
// whose bounds fit the fields.  False when no unit's do.
bool edf_signal_scale(int32_t low, int32_t high, bool has_values, double divisor, const RecordingQuantity &quantity,
                      bool bdf, EdfScale *scale);

// The digital value of a stored value under `scale`.
inline int32_t edf_digital(const EdfScale &scale, int32_t value)
{
    if (scale.lossless)
        return value;
    double d = static_cast<double>(value) * scale.per_value + scale.at_zero;
    // Within the bounds (NaN: the lower one), without branches; a bound
    // rounds to itself below.
    const double low = scale.digital_min, high = scale.digital_max;
    d = d > low ? d : low;
    d = d < high ? d : high;
    // Rounded to the nearest: within the 24-bit range, d + 2^23 + 0.5 is
    // positive, and converting it truncates.
    return static_cast<int32_t>(d + 8388608.5) - 8388608;
}

// A time in seconds as an annotation's onset ("+1.25", with its sign) or
// duration ("0.002"): at most 7 decimals, trailing zeros dropped.  Returns
// the text's length; `text` has room for 32 characters.
size_t edf_seconds_text(double seconds, bool with_sign, char *text);

// Where each annotation goes.  Each of the records 0 .. records-1 begins
// with `timekeeping` bytes of its own (room for its time-keeping TAL);
// annotation a, of `bytes[a]` bytes, belongs to record `home[a]`
// (non-decreasing).  Each annotation goes into its record or, when that is
// full, the next one with room, in order.  Returns the smallest number of
// annotation bytes a record must have for all of them to fit, a multiple of
// `unit`, and each annotation's record in `placed`.
uint64_t edf_place_annotations(uint32_t timekeeping, uint64_t records, const uint32_t *bytes, const uint64_t *home,
                               size_t count, uint32_t unit, uint64_t *placed);

#endif
