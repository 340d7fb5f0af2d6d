// The microsecond wait of the backends that do not come with one.
//
// A plain sleep wakes up late: the kernel adds the thread's timer slack (50 µs
// for ordinary threads) and the wake-up latency, which at the bus's 100 µs
// half period would cut its speed by a third.  So the wait sleeps until a
// margin of slack plus wake-up allowance before the deadline and spins on the
// monotonic clock for the rest; waits shorter than the margin only spin.
#include "gpio.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/prctl.h>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// Wake-up latency allowed for on top of the timer slack; a late wake-up
// lengthens the wait, an early one only spins longer.
constexpr int64_t WAKE_ALLOWANCE_NS = 20000;

int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

}  // namespace

void gpio_wait_us(unsigned int us)
{
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(us) * 1000;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    const int64_t wake_at = deadline - (slack > 0 ? slack : 0) - WAKE_ALLOWANCE_NS;
    if (wake_at > monotonic_ns()) {
        timespec t{static_cast<time_t>(wake_at / NS_PER_S), static_cast<long>(wake_at % NS_PER_S)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
    }
    while (monotonic_ns() < deadline) {
    }
}
