// Resampling accumulator: constant time per sample, no allocation, no
// interpreter access, so it runs while the interpreter lock is released.
#include "resample.h"

void ReSampleEntry_add_value(uint32_t mode, ReSampleEntry *entry, int32_t value)
{
    if (mode == RESAMPLE_MEAN) {
        entry->count += 1;
        entry->value += static_cast<double>(value);
    } else if (entry->count == 0) {
        entry->count = 1;
        entry->value = static_cast<double>(value);
    }
}

int ReSampleEntry_value(uint32_t mode, const ReSampleEntry *entry, double *out)
{
    if (entry->count == 0)
        return 0;
    *out = mode == RESAMPLE_MEAN ? entry->value / static_cast<double>(entry->count) : entry->value;
    return 1;
}
