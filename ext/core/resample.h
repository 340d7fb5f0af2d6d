// ReSampleEntry: the per-channel accumulator that reduces the samples of one
// output interval to one value, by their mean (mode 2) or by the first sample
// taken (any other mode).  The sample rules (sample_rules.h) decide
// intervals and channels.
//
// Constant time per sample, no allocation, no interpreter access, so it runs
// while the interpreter lock is released.  Defined here, as it runs once per
// sample, where a call would cost more than the work.
#ifndef QVS_RESAMPLE_H
#define QVS_RESAMPLE_H

#include <cstdint>

enum : uint32_t {
    RESAMPLE_FIRST = 1,
    RESAMPLE_MEAN = 2,
};

// The methods by name, and the one the package qvs takes unless it is told
// (on its command line and in its library alike).  The exporters' own
// default stays resample_method 0, which reduces like the first value.
struct ResampleMethodName {
    const char *name;
    uint32_t method;
};
inline constexpr ResampleMethodName RESAMPLE_METHOD_NAMES[] = {{"first", RESAMPLE_FIRST}, {"mean", RESAMPLE_MEAN}};
inline constexpr uint32_t RESAMPLE_DEFAULT = RESAMPLE_MEAN;

// The mode a resample_method number stands for: 0 stays 0 (which reduces
// like the first value), 2 is the mean, any other the first value.
inline uint32_t resample_method_normal(uint32_t method)
{
    if (method == 0 || method == RESAMPLE_MEAN)
        return method;
    return RESAMPLE_FIRST;
}

struct ReSampleEntry {
    uint32_t time_step;  // index of the interval covered; kept by the sample rules
    uint32_t count;      // samples taken; 0: empty
    double value;        // running sum (mean) or first sample
};

// Takes one sample into `entry`.
inline void ReSampleEntry_add_value(uint32_t mode, ReSampleEntry *entry, int32_t value)
{
    if (mode == RESAMPLE_MEAN) {
        entry->count += 1;
        entry->value += static_cast<double>(value);
    } else if (entry->count == 0) {
        entry->count = 1;
        entry->value = static_cast<double>(value);
    }
}

// Writes the interval's value to `out` and returns 1; returns 0 and leaves
// `out` alone when the accumulator is empty.
inline int ReSampleEntry_value(uint32_t mode, const ReSampleEntry *entry, double *out)
{
    if (entry->count == 0)
        return 0;
    *out = mode == RESAMPLE_MEAN ? entry->value / static_cast<double>(entry->count) : entry->value;
    return 1;
}

#endif
