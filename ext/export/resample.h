// ReSampleEntry: the per-channel accumulator that reduces the samples of one
// output interval to one value, by their mean (mode 2) or by the first sample
// taken (any other mode).  The exporters decide intervals and channels.
#ifndef QVS_RESAMPLE_H
#define QVS_RESAMPLE_H

#include <cstdint>

enum : uint32_t {
    RESAMPLE_FIRST = 1,
    RESAMPLE_MEAN = 2,
};

struct ReSampleEntry {
    uint32_t time_step;  // index of the interval covered; kept by the exporters
    uint32_t count;      // samples taken; 0: empty
    double value;        // running sum (mean) or first sample
};

// Takes one sample into `entry`.
void ReSampleEntry_add_value(uint32_t mode, ReSampleEntry *entry, int32_t value);
// Writes the interval's value to `out` and returns 1; returns 0 and leaves
// `out` alone when the accumulator is empty.
int ReSampleEntry_value(uint32_t mode, const ReSampleEntry *entry, double *out);

#endif
