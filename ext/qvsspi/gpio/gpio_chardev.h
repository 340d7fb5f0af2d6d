// The GPIO backend over the Linux GPIO character device: mapping header pins
// to SoC lines, finding the header's chip, and driving its lines.  The
// kernel calls go through a replaceable ioctl, so that tests run it without
// a GPIO chip.
#ifndef QVS_GPIO_CHARDEV_H
#define QVS_GPIO_CHARDEV_H

#include "gpio.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The kernel's ioctl, or a stand-in for it.
using GpioIoctl = int (*)(int fd, unsigned long request, void *arg);
int gpio_kernel_ioctl(int fd, unsigned long request, void *arg);

// Opens the header's chip among the gpiochip* devices of `dir` (in number
// order), checks that it offers line-request interface v2, and stores its
// descriptor in `*fd`, which the caller then owns.  On failure `*fd` is -1
// and the status says what is missing: an OSError for a chip device that
// could not be opened when no other was found, the missing interface, or
// the labels looked for.
GpioStatus gpio_open_header_chip(const char *dir, int *fd, GpioIoctl ioctl_fn = gpio_kernel_ioctl);

// Checks that the kernel offers line-request interface v2 (Linux 5.10 and
// later) on the open chip `fd` at `path`.  Without it the chip opens but
// every line request fails: the status is then an ImportError's message; an
// OSError for any other failure of the check.
GpioStatus gpio_probe_v2(int fd, const std::string &path, GpioIoctl ioctl_fn = gpio_kernel_ioctl);

// A file descriptor with one owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The header's lines on one chip.  Each pin used is requested from the
// kernel as a line of its own on its first pinMode and reconfigured in place
// afterwards, so that lines held by kernel drivers or other programs are
// only touched when asked for.  Like the SoC's pin register, a level written
// to a line that is not an output is remembered and becomes its level when
// it turns into one.  A call the kernel refuses leaves the line as it was
// and reports the refusal; operations on pins without a line, or before a
// successful setup, do nothing.
class GpioChardev {
public:
    explicit GpioChardev(GpioIoctl ioctl_fn = gpio_kernel_ioctl) : ioctl_(ioctl_fn) {}

    // Opens the header's chip in `dir`; once it has succeeded, later calls
    // return at once.
    GpioStatus setup(const char *dir = "/dev");
    GpioPinStatus set_mode(int pin, int mode);
    GpioPinStatus set_pull(int pin, int pull);
    // An output at `level` or an input with `pull`, in one kernel call.
    GpioPinStatus set_output(int pin, int level);
    GpioPinStatus set_input(int pin, int pull);
    GpioPinStatus write(int pin, int value);
    int read(int pin);

    // The lock every operation takes: held by the fork handlers across a
    // fork, and by tests.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    static constexpr int HEADER_LINES = 28;  // the header carries lines 0 to 27

private:
    struct Line {
        UniqueFd fd;  // the line request, once the pin has been given a mode
        int mode = -1;
        int pull = -1;  // -1: left as it is
        int level = 0;  // the level the pin has or will have as an output
    };

    Line *find(int pin);
    GpioPinStatus configure(Line &line, int offset, int mode, int pull, int level);

    GpioIoctl ioctl_;
    std::mutex mutex_;
    UniqueFd chip_;
    Line lines_[HEADER_LINES];
};

// The process's backend behind the GPIO operations, set up by gpio_setup.
// A fork waits for its lock, so that the child can use the pins.
GpioChardev &gpio_chardev_backend();

#endif
