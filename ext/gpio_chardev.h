// The parts of the GPIO character-device backend that do not need a GPIO
// chip: mapping header pins to SoC lines and finding the header's chip.
#ifndef QVS_GPIO_CHARDEV_H
#define QVS_GPIO_CHARDEV_H

#include "gpio.h"

#include <string>
#include <vector>

// The SoC GPIO line behind physical pin `pin` of the 40-pin header, or -1
// for power and ground pins and numbers off the header.
int gpio_phys_to_line(int pin);

// A GPIO chip device and the label its driver gives it.
struct GpioChipEntry {
    std::string path;
    std::string label;
};

// The labels of the SoC pin controllers that drive the header, across the
// board generations.
extern const char *const GPIO_HEADER_CHIP_LABELS[3];

// Index in `chips` of the first chip that drives the header, or -1.
int gpio_pick_chip(const std::vector<GpioChipEntry> &chips);

// Opens the header's chip among the gpiochip* devices of `dir` (in number
// order) and stores its descriptor in `*fd`, which the caller then owns.  On
// failure `*fd` is -1 and the status says what is missing: an OSError for a
// chip device that could not be opened when no other was found, otherwise
// the labels looked for.
GpioStatus gpio_open_header_chip(const char *dir, int *fd);

#endif
