// GPIO backend of the installed wiringPi library: five of the operations are
// the library's own.  The wait is ours, as in every backend, so that the bus
// speed does not depend on how the library sleeps; our definition binds
// within the module, whose symbols are hidden.
#include "gpio.h"

#include <cstdlib>
#include <mutex>

GpioStatus gpio_setup()
{
    // The library's state is the process's; it is set up the first time only.
    static std::once_flag once;
    static int result = -1;
    std::call_once(once, [] {
        // The library ends the process when its set-up fails, unless the
        // environment has WIRINGPI_CODES; with it the failure is a result,
        // and so an ImportError.  The variable is there for the call only,
        // unless it was there before.
        const bool lent = std::getenv("WIRINGPI_CODES") == nullptr && setenv("WIRINGPI_CODES", "1", 0) == 0;
        result = wiringPiSetupPhys();
        if (lent)
            unsetenv("WIRINGPI_CODES");
    });
    GpioStatus status;
    if (result < 0)
        status.detail = "wiringPiSetupPhys failed: no usable GPIO on this machine";
    return status;
}

// The library's operations cannot fail.  A level written to a pin that is not
// an output yet is latched and on the pin once it turns into one.
GpioPinStatus gpio_set_output(int pin, int level)
{
    digitalWrite(pin, level);
    pinMode(pin, GPIO_OUTPUT);
    return {};
}

GpioPinStatus gpio_set_input(int pin, int pull)
{
    pinMode(pin, GPIO_INPUT);
    pullUpDnControl(pin, pull);
    return {};
}

GpioPinStatus gpio_set_level(int pin, int level)
{
    digitalWrite(pin, level);
    return {};
}

void gpio_delay(GpioTiming &timing, unsigned us)
{
    timing.wait_us(us);
}

extern "C" void delayMicroseconds(unsigned int us)
{
    gpio_wait_us(us);
}
