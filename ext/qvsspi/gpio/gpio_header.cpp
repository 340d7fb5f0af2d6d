// The 40-pin header of the Raspberry Pi: which SoC GPIO line each physical
// pin carries.  The same on every board with the 40-pin header.
#include "gpio.h"

namespace {

// Physical pin -> SoC GPIO line; -1 for the 3.3 V, 5 V and ground pins.
constexpr int HEADER_PINS = 40;
// clang-format off
constexpr int PHYS_TO_LINE[HEADER_PINS + 1] = {
    -1,                     // no pin 0
    -1, -1,                 //  1 3V3,      2 5V
    2, -1,                  //  3 GPIO2,    4 5V
    3, -1,                  //  5 GPIO3,    6 GND
    4, 14,                  //  7 GPIO4,    8 GPIO14
    -1, 15,                 //  9 GND,     10 GPIO15
    17, 18,                 // 11 GPIO17,  12 GPIO18
    27, -1,                 // 13 GPIO27,  14 GND
    22, 23,                 // 15 GPIO22,  16 GPIO23
    -1, 24,                 // 17 3V3,     18 GPIO24
    10, -1,                 // 19 GPIO10,  20 GND
    9, 25,                  // 21 GPIO9,   22 GPIO25
    11, 8,                  // 23 GPIO11,  24 GPIO8
    -1, 7,                  // 25 GND,     26 GPIO7
    0, 1,                   // 27 GPIO0,   28 GPIO1
    5, -1,                  // 29 GPIO5,   30 GND
    6, 12,                  // 31 GPIO6,   32 GPIO12
    13, -1,                 // 33 GPIO13,  34 GND
    19, 16,                 // 35 GPIO19,  36 GPIO16
    26, 20,                 // 37 GPIO26,  38 GPIO20
    -1, 21,                 // 39 GND,     40 GPIO21
};
// clang-format on

}  // namespace

int gpio_phys_to_line(int pin)
{
    return pin >= 1 && pin <= HEADER_PINS ? PHYS_TO_LINE[pin] : -1;
}
