// GPIO backend of the installed wiringPi library: the six operations are the
// library's own; this adds the once-per-process setup with its report.
#include "gpio.h"

#include <mutex>

GpioStatus gpio_setup()
{
    // The library's state is the process's; it is set up the first time only.
    static std::once_flag once;
    static int result = -1;
    std::call_once(once, [] { result = wiringPiSetupPhys(); });
    GpioStatus status;
    if (result < 0)
        status.detail = "wiringPiSetupPhys failed: no usable GPIO on this machine";
    return status;
}
