// The monotonic clock, in nanoseconds: for deadlines and for measuring how
// long something took.  It needs the system's headers only, so that every
// layer may use it, the GPIO backends included.
#ifndef QVS_CLOCK_H
#define QVS_CLOCK_H

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

#endif
