// The GPIO operations the SPI master is built on, with physical header pin
// numbering.  One backend, chosen when the project is configured, provides
// them: the installed wiringPi library, our own driver over the Linux GPIO
// character device, or an in-process pin simulator.
#ifndef QVS_GPIO_H
#define QVS_GPIO_H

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

// The wait behind delayMicroseconds for our own backends: at least `us`
// microseconds and only a few more.
void gpio_wait_us(unsigned int us);

#endif
