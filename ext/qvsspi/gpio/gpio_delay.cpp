// The microsecond wait of the backends that do not come with one.
//
// A plain sleep wakes up late: the kernel adds the thread's timer slack (50 µs
// for ordinary threads) and the wake-up latency, which at the bus's 100 µs
// half period would cut its speed by a third.  So a transfer sets the
// thread's slack to its least, once, and each wait sleeps until an allowance
// for the wake-up's lateness before the deadline and spins on the monotonic
// clock for the rest; waits shorter than the allowance only spin.  The
// allowance follows the lateness the waits meet: it grows at once when a
// wake-up comes after the deadline (on a slow board, a Pi Zero say, wake-ups
// are late by tens of microseconds) and shrinks slowly while they are early,
// so that the spinning stays short where wake-ups are punctual.
#include "gpio.h"

#include "core/clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// The timer slack of a transfer's thread: the least the kernel takes.
constexpr long TRANSFER_SLACK_NS = 1;
// The slack of an ordinary thread, assumed when the thread's cannot be read.
constexpr int64_t DEFAULT_SLACK_NS = 50000;
// The wake-up allowance: at first, and its bounds.  A wake-up later than
// twice the most is the thread losing the processor, which spinning would
// not help against: the allowance does not learn from it.
constexpr int64_t FIRST_ALLOWANCE_NS = 20000;
constexpr int64_t LEAST_ALLOWANCE_NS = 10000;
constexpr int64_t MOST_ALLOWANCE_NS = 80000;

}  // namespace

GpioTiming::GpioTiming() : allowance_ns_(FIRST_ALLOWANCE_NS)
{
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 0 && prctl(PR_SET_TIMERSLACK, TRANSFER_SLACK_NS, 0, 0, 0) == 0) {
        previous_slack_ = slack;
        slack_ns_ = TRANSFER_SLACK_NS;
    } else {
        slack_ns_ = slack >= 0 ? slack : DEFAULT_SLACK_NS;
    }
}

GpioTiming::~GpioTiming()
{
    if (previous_slack_ > 0)
        prctl(PR_SET_TIMERSLACK, previous_slack_, 0, 0, 0);
}

void GpioTiming::wait_us(unsigned us)
{
    const int64_t start = monotonic_ns();
    const int64_t deadline = start + static_cast<int64_t>(us) * 1000;
    const int64_t wake_at = deadline - slack_ns_ - allowance_ns_;
    if (wake_at > start) {
        timespec t{static_cast<time_t>(wake_at / NS_PER_S), static_cast<long>(wake_at % NS_PER_S)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
        const int64_t late = monotonic_ns() - wake_at - slack_ns_;
        if (late <= allowance_ns_)
            allowance_ns_ -= (allowance_ns_ - std::max(late, LEAST_ALLOWANCE_NS)) / 64;
        else if (late <= 2 * MOST_ALLOWANCE_NS)
            allowance_ns_ = std::min({late + late / 4, 2 * allowance_ns_, MOST_ALLOWANCE_NS});
    } else if (allowance_ns_ > LEAST_ALLOWANCE_NS) {
        // Spinning only: the allowance shrinks, so that the waits sleep again.
        allowance_ns_ -= (allowance_ns_ - LEAST_ALLOWANCE_NS) / 64 + 1;
    }
    while (monotonic_ns() < deadline) {
    }
}

void gpio_wait_us(unsigned int us)
{
    GpioTiming().wait_us(us);
}
