// GPIO backend over the Linux GPIO character device (line-request interface
// v2, kernel 5.10 and later), talking to the kernel through its own header so
// that it needs no user-space GPIO library.
#include "gpio_chardev.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The number of a gpiochipN entry name, or -1 for any other name.
long chip_number(const char *name)
{
    const size_t prefix = std::strlen("gpiochip");
    if (std::strncmp(name, "gpiochip", prefix) != 0 || name[prefix] == '\0')
        return -1;
    char *end = nullptr;
    const long n = std::strtol(name + prefix, &end, 10);
    return *end == '\0' && n >= 0 ? n : -1;
}

// The gpiochip* entries of `dir` in number order.
std::vector<std::string> chip_paths(const char *dir)
{
    std::vector<std::pair<long, std::string>> found;
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d)) {
            const long n = chip_number(e->d_name);
            if (n >= 0)
                found.emplace_back(n, std::string(dir) + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto &f : found)
        paths.push_back(std::move(f.second));
    return paths;
}

// The backend of the process, with fork handlers: a fork waits until no
// other thread is inside a pin operation, so that the child (which has only
// the forking thread) finds the lock free and every line as a whole
// operation left it.  The child shares the parent's line requests, whose
// descriptors it inherits; they stay open in the parent whatever the child
// does with its copies.
struct ProcessBackend {
    GpioChardev gpio;

    ProcessBackend()
    {
        pthread_atfork([] { gpio_chardev_backend().lock(); }, [] { gpio_chardev_backend().unlock(); },
                       [] { gpio_chardev_backend().unlock(); });
    }
};

GpioChardev &backend()
{
    return gpio_chardev_backend();
}

}  // namespace

GpioChardev &gpio_chardev_backend()
{
    static ProcessBackend process;
    return process.gpio;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

int gpio_kernel_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

GpioStatus GpioChardev::setup(const char *dir)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (chip_.valid())
        return {};
    int fd = -1;
    GpioStatus status = gpio_open_header_chip(dir, &fd, ioctl_);
    chip_.reset(fd);
    return status;
}

GpioPinStatus GpioChardev::set_mode(int pin, int mode)
{
    if (mode != GPIO_INPUT && mode != GPIO_OUTPUT)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    return line == nullptr ? GpioPinStatus{} : configure(*line, gpio_phys_to_line(pin), mode, line->pull, line->level);
}

GpioPinStatus GpioChardev::set_pull(int pin, int pull)
{
    if (pull != GPIO_PULL_NONE && pull != GPIO_PULL_DOWN && pull != GPIO_PULL_UP)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    if (line == nullptr)
        return {};
    if (!line->fd.valid()) {
        line->pull = pull;  // comes with the request
        return {};
    }
    return configure(*line, gpio_phys_to_line(pin), line->mode, pull, line->level);
}

GpioPinStatus GpioChardev::set_output(int pin, int level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    return line == nullptr ? GpioPinStatus{}
                           : configure(*line, gpio_phys_to_line(pin), GPIO_OUTPUT, line->pull, level != 0);
}

GpioPinStatus GpioChardev::set_input(int pin, int pull)
{
    if (pull != GPIO_PULL_NONE && pull != GPIO_PULL_DOWN && pull != GPIO_PULL_UP)
        pull = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    if (line == nullptr)
        return {};
    return configure(*line, gpio_phys_to_line(pin), GPIO_INPUT, pull >= 0 ? pull : line->pull, line->level);
}

GpioPinStatus GpioChardev::write(int pin, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    if (line == nullptr)
        return {};
    const int level = value != 0;
    if (line->fd.valid() && line->mode == GPIO_OUTPUT) {
        gpio_v2_line_values values{};
        values.bits = static_cast<uint64_t>(level);
        values.mask = 1;
        if (ioctl_(line->fd.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0)
            return {errno, gpio_phys_to_line(pin), "line write refused"};
    }
    line->level = level;
    return {};
}

int GpioChardev::read(int pin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Line *line = find(pin);
    if (line == nullptr || !line->fd.valid())
        return 0;
    gpio_v2_line_values values{};
    values.mask = 1;
    if (ioctl_(line->fd.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
        return 0;
    return static_cast<int>(values.bits & 1);
}

GpioChardev::Line *GpioChardev::find(int pin)
{
    const int offset = gpio_phys_to_line(pin);
    return offset >= 0 && chip_.valid() ? &lines_[offset] : nullptr;
}

// Requests the line with the mode, pull and level given, or applies them to
// the request it already has; the line takes them on only once the kernel
// has.  An output's level comes with the request, so that a new output
// starts at the level asked for.
GpioPinStatus GpioChardev::configure(Line &line, int offset, int mode, int pull, int level)
{
    gpio_v2_line_config config{};
    if (mode == GPIO_OUTPUT) {
        config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        config.num_attrs = 1;
        config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config.attrs[0].attr.values = static_cast<uint64_t>(level);
        config.attrs[0].mask = 1;
    } else {
        config.flags = GPIO_V2_LINE_FLAG_INPUT;
        if (pull == GPIO_PULL_NONE)
            config.flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
        else if (pull == GPIO_PULL_DOWN)
            config.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
        else if (pull == GPIO_PULL_UP)
            config.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    }
    if (line.fd.valid()) {
        if (ioctl_(line.fd.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0)
            return {errno, offset, "line configuration refused"};
    } else {
        gpio_v2_line_request request{};
        request.offsets[0] = static_cast<unsigned>(offset);
        request.num_lines = 1;
        std::strncpy(request.consumer, "qvsspi", sizeof request.consumer - 1);
        request.config = config;
        if (ioctl_(chip_.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0)
            return {errno, offset, "line request refused"};
        line.fd.reset(request.fd);
    }
    line.mode = mode;
    line.pull = pull;
    line.level = level;
    return {};
}

const char *const GPIO_HEADER_CHIP_LABELS[3] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

int gpio_pick_chip(const std::vector<GpioChipEntry> &chips)
{
    for (size_t i = 0; i < chips.size(); ++i)
        for (const char *label : GPIO_HEADER_CHIP_LABELS)
            if (chips[i].label == label)
                return static_cast<int>(i);
    return -1;
}

GpioStatus gpio_probe_v2(int fd, const std::string &path, GpioIoctl ioctl_fn)
{
    // Asks for line 0's description with the v2 call, which claims nothing.
    // The structure is zeroed: the kernel refuses one with its reserved
    // words set.
    gpio_v2_line_info info{};
    if (ioctl_fn(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0)
        return {};
    const int error = errno;
    GpioStatus status;
    if (error == EINVAL || error == ENOTTY) {
        status.detail = "the kernel has no GPIO line-request interface v2 on " + path + " (" + std::strerror(error) +
                        "): the chardev backend needs Linux 5.10 or later (or build with -Dgpio=wiringpi)";
    } else {
        status.os_error = error;
        status.detail = path;
    }
    return status;
}

GpioStatus gpio_open_header_chip(const char *dir, int *fd, GpioIoctl ioctl_fn)
{
    *fd = -1;
    std::vector<GpioChipEntry> chips;
    std::vector<UniqueFd> fds;
    GpioStatus open_failure;
    for (std::string &path : chip_paths(dir)) {
        UniqueFd chip(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!chip.valid()) {
            if (open_failure.os_error == 0) {
                open_failure.os_error = errno;
                open_failure.detail = path;
            }
            continue;
        }
        gpiochip_info info{};
        if (ioctl_fn(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
            continue;
        chips.push_back({std::move(path), std::string(info.label, strnlen(info.label, sizeof info.label))});
        fds.push_back(std::move(chip));
    }
    const int chosen = gpio_pick_chip(chips);
    if (chosen >= 0) {
        const size_t i = static_cast<size_t>(chosen);
        GpioStatus status = gpio_probe_v2(fds[i].get(), chips[i].path, ioctl_fn);
        if (status.ok())
            *fd = fds[i].release();
        return status;
    }
    if (open_failure.os_error != 0)
        return open_failure;
    GpioStatus missing;
    missing.detail = std::string("no GPIO chip labelled \"") + GPIO_HEADER_CHIP_LABELS[0] + "\", \"" +
                     GPIO_HEADER_CHIP_LABELS[1] + "\" or \"" + GPIO_HEADER_CHIP_LABELS[2] + "\" in " + dir +
                     ": the Raspberry Pi's GPIO header is not there (or build with -Dgpio=sim)";
    return missing;
}

GpioStatus gpio_setup()
{
    return backend().setup();
}

GpioPinStatus gpio_set_output(int pin, int level)
{
    return backend().set_output(pin, level);
}

GpioPinStatus gpio_set_input(int pin, int pull)
{
    return backend().set_input(pin, pull);
}

GpioPinStatus gpio_set_level(int pin, int level)
{
    return backend().write(pin, level);
}

void gpio_delay(GpioTiming &timing, unsigned us)
{
    timing.wait_us(us);
}

extern "C" {

int wiringPiSetupPhys(void)
{
    return gpio_setup().ok() ? 0 : -1;
}

void pinMode(int pin, int mode)
{
    backend().set_mode(pin, mode);
}

void pullUpDnControl(int pin, int pud)
{
    backend().set_pull(pin, pud);
}

void digitalWrite(int pin, int value)
{
    backend().write(pin, value);
}

int digitalRead(int pin)
{
    return backend().read(pin);
}

void delayMicroseconds(unsigned int us)
{
    gpio_wait_us(us);
}

}  // extern "C"
