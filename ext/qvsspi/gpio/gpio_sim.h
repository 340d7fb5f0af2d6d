/* The pin simulator's interface for tests.  The module's shared library
 * exports these functions when it is built with the simulator backend; tests
 * load the library a second time (with ctypes, say) to reach them.  All of
 * them may be called from any thread, also while a transfer runs. */
#ifndef QVS_GPIO_SIM_H
#define QVS_GPIO_SIM_H

#include <stddef.h>
#include <stdint.h>

#define GPIO_SIM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The GPIO operations, as recorded. */
enum gpio_sim_op {
    GPIO_SIM_SETUP = 0, /* pin -1, value 0 */
    GPIO_SIM_MODE = 1,  /* value: the mode */
    GPIO_SIM_PULL = 2,  /* value: the pull setting */
    GPIO_SIM_WRITE = 3, /* value: the level asked for, 0 or 1 */
    GPIO_SIM_READ = 4,  /* value: the level returned */
    GPIO_SIM_DELAY = 5  /* pin -1, value: the microseconds asked for */
};

/* One recorded operation; `time_ns` is the monotonic clock when it began. */
typedef struct {
    int64_t time_ns;
    int32_t op;
    int32_t pin;
    int32_t value;
} gpio_sim_event;

/* The record keeps at most this many operations and counts the rest as
 * dropped, so that a long-running program on the simulator stays bounded. */
#define GPIO_SIM_RECORD_LIMIT 262144

/* Forgets every pin, operation and device: the state of a fresh process. */
GPIO_SIM_API void gpio_sim_clear(void);

/* Forgets the operations recorded so far, keeping pins and devices. */
GPIO_SIM_API void gpio_sim_clear_record(void);

/* Number of operations recorded, and of those dropped past the limit. */
GPIO_SIM_API size_t gpio_sim_event_count(void);
GPIO_SIM_API size_t gpio_sim_dropped(void);

/* Copies up to `max` operations from index `first` on into `out`; returns
 * how many it copied. */
GPIO_SIM_API size_t gpio_sim_events(gpio_sim_event *out, size_t first, size_t max);

/* A pin's mode and pull (-1 where never set) and its level as a read would
 * see it. */
GPIO_SIM_API void gpio_sim_pin(int pin, int *mode, int *pull, int *level);

/* Drives a pin from outside: 0 or 1, or -1 to let it float again.  An input
 * pin reads the driven level; a floating one reads its pull, low without. */
GPIO_SIM_API void gpio_sim_drive(int pin, int level);

/* Makes the SPI master's set-up calls on `pin` (an output or an input
 * configured, a chip select driven) fail with the errno value `error`,
 * recording and changing nothing, as on a line a kernel driver holds; 0
 * accepts them again.  The plain pin operations are not affected. */
GPIO_SIM_API void gpio_sim_refuse(int pin, int error);

/* For tests of a fork while another thread is inside a pin operation:
 * holds the simulator's lock on the calling thread until
 * gpio_sim_release_lock() or `timeout_ms` milliseconds have passed, then
 * returns.  A fork waits for the lock, so that the child finds it free.
 * gpio_sim_lock_held() says whether a hold is in force. */
GPIO_SIM_API void gpio_sim_hold_lock(unsigned timeout_ms);
GPIO_SIM_API int gpio_sim_lock_held(void);
GPIO_SIM_API void gpio_sim_release_lock(void);

/* Attaches an SPI device in mode (cpol, cpha) on the given pins; `cs` -1
 * means always selected.  Selected, it samples MOSI and drives MISO on the
 * clock edges of its mode, sending `reply` (`reply_size` bytes, then low
 * bits) most significant bit first.  Returns the device's number. */
GPIO_SIM_API int gpio_sim_attach_spi(int clk, int mosi, int miso, int cs, int cpol, int cpha, const uint8_t *reply,
                                     size_t reply_size);

/* Copies up to `max` of the whole bytes the device has received into `out`;
 * returns how many it has received in all. */
GPIO_SIM_API size_t gpio_sim_spi_received(int device, uint8_t *out, size_t max);

#ifdef __cplusplus
}
#endif

#endif
