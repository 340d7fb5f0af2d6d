// The GPIO operations the SPI master is built on, with physical header pin
// numbering.  One backend, chosen when the project is configured, provides
// them: the installed wiringPi library, our own driver over the Linux GPIO
// character device, or an in-process pin simulator.
#ifndef QVS_GPIO_H
#define QVS_GPIO_H

#include <cstdint>
#include <string>

// Pin modes, pull settings and levels as the operations take them.
constexpr int GPIO_INPUT = 0;
constexpr int GPIO_OUTPUT = 1;
constexpr int GPIO_PULL_NONE = 0;
constexpr int GPIO_PULL_DOWN = 1;
constexpr int GPIO_PULL_UP = 2;
constexpr int GPIO_LOW = 0;
constexpr int GPIO_HIGH = 1;

extern "C" {
// Prepares the pins for use, addressed by physical header number from then
// on.  Negative on failure.
int wiringPiSetupPhys(void);
// Sets the pin's direction; it is in effect when the call returns.
void pinMode(int pin, int mode);
// Sets the pin's pull resistor (GPIO_PULL_*).
void pullUpDnControl(int pin, int pud);
// Drives the pin to `value` (0 low, otherwise high); the level is on the pin
// when the call returns.
void digitalWrite(int pin, int value);
// The pin's level: nonzero means high.
int digitalRead(int pin);
// Waits at least `us` microseconds.
void delayMicroseconds(unsigned int us);
}

// The SoC GPIO line behind physical pin `pin` of the 40-pin header, or -1
// for power and ground pins and numbers off the header.
int gpio_phys_to_line(int pin);

// What became of a set-up call on one pin: `os_error` is 0 when it is done,
// otherwise the errno value of the refusal, with `what` saying what was
// refused ("line request refused") and `line` the pin's SoC line (-1 for a
// pin without one).
struct GpioPinStatus {
    int os_error = 0;
    int line = -1;
    const char *what = "";
    bool ok() const { return os_error == 0; }
};

// The set-up calls of the SPI master, which report a pin the backend could
// not configure (a line a kernel driver holds, say); a refused pin is left
// as it was.  On backends whose operations cannot fail they always succeed.
// Makes the pin an output at `level`, without passing through the other
// level on the way.
GpioPinStatus gpio_set_output(int pin, int level);
// Makes the pin an input with the pull setting `pull` (GPIO_PULL_*).
GpioPinStatus gpio_set_input(int pin, int pull);
// Drives the pin to `level`, as digitalWrite does.
GpioPinStatus gpio_set_level(int pin, int level);

// What setting the backend up found missing: `os_error` is an errno value
// (with `detail` the path it concerns) or 0; `detail` empty means success.
struct GpioStatus {
    int os_error = 0;
    std::string detail;
    bool ok() const { return os_error == 0 && detail.empty(); }
};

// Sets the backend up once per process (later calls after a success return
// at once) and reports what is missing when it cannot work.
GpioStatus gpio_setup();

// The waits of one transfer, on the thread that runs it.  For as long as it
// lives, the thread's timer slack is at its least, set once here rather than
// read at every wait, so that a wait can sleep until just before its
// deadline; the thread's previous slack comes back when it ends.
class GpioTiming {
public:
    GpioTiming();
    GpioTiming(const GpioTiming &) = delete;
    GpioTiming &operator=(const GpioTiming &) = delete;
    ~GpioTiming();

    // Waits at least `us` microseconds and only a few more.
    void wait_us(unsigned us);

private:
    long previous_slack_ = -1;  // the thread's slack to restore; -1: left alone
    int64_t slack_ns_;          // the slack in force
    int64_t allowance_ns_;      // for the lateness of a wake-up, as met so far
};

// The bit loop's wait of at least `us` microseconds, with the transfer's
// timing: delayMicroseconds as the backend has it.
void gpio_delay(GpioTiming &timing, unsigned us);

// The wait behind delayMicroseconds for our own backends: at least `us`
// microseconds and only a few more.
void gpio_wait_us(unsigned int us);

#endif
