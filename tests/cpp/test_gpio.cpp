// The GPIO character-device backend without a GPIO chip: the header pin
// table, finding the chip by its label, the failure a machine without one
// reports, and the lower bound of the microsecond wait.
#include "gpio_chardev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(GpioPinTable, MapsEveryHeaderPin)
{
    // physical pin -> SoC line, -1 for 3.3 V, 5 V and ground
    const int expected[41] = {
        -1, -1, -1, 2,  -1, 3,  -1, 4,  14, -1, 15, 17, 18, 27, -1, 22, 23, -1, 24, 10, -1,
        9,  25, 11, 8,  -1, 7,  0,  1,  5,  -1, 6,  12, 13, -1, 19, 16, 26, 20, -1, 21,
    };
    for (int pin = 0; pin <= 40; ++pin)
        EXPECT_EQ(gpio_phys_to_line(pin), expected[pin]) << "pin " << pin;
    for (int pin : {-1, 41, 1000})
        EXPECT_EQ(gpio_phys_to_line(pin), -1) << "pin " << pin;
}

TEST(GpioPinTable, EachLineOnceAndOnlyHeaderLines)
{
    int seen[28] = {};
    for (int pin = 1; pin <= 40; ++pin) {
        const int line = gpio_phys_to_line(pin);
        if (line < 0)
            continue;
        ASSERT_LT(line, 28);
        ++seen[line];
    }
    for (int line = 0; line < 28; ++line)
        EXPECT_EQ(seen[line], 1) << "line " << line;
}

TEST(GpioChipLookup, PicksTheHeaderControllerByLabel)
{
    struct Case {
        std::vector<GpioChipEntry> chips;
        int expected;
    };
    const Case cases[] = {
        {{}, -1},
        {{{"/dev/gpiochip0", "pinctrl-bcm2835"}, {"/dev/gpiochip1", "raspberrypi-exp-gpio"}}, 0},
        {{{"/dev/gpiochip0", "pinctrl-bcm2711"}, {"/dev/gpiochip1", "raspberrypi-exp-gpio"}}, 0},
        // Pi 5 kernels have numbered the controller 4 and later 0.
        {{{"/dev/gpiochip0", "gpio-brcmstb@107d508500"},
          {"/dev/gpiochip1", "gpio-brcmstb@107d517c00"},
          {"/dev/gpiochip4", "pinctrl-rp1"}},
         2},
        {{{"/dev/gpiochip0", "pinctrl-rp1"}, {"/dev/gpiochip10", "gpio-brcmstb@107d508500"}}, 0},
        {{{"/dev/gpiochip0", "gpio-mockup-A"}, {"/dev/gpiochip1", ""}}, -1},
        // Labels must match whole.
        {{{"/dev/gpiochip0", "pinctrl-bcm2835-extra"}, {"/dev/gpiochip1", "pinctrl-bcm283"}}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gpio_pick_chip(c.chips), c.expected) << (c.chips.empty() ? "" : c.chips.back().label);
}

// A scratch directory removed with its files.
class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/gpio_tests.XXXXXX";
        path_ = mkdtemp(name);
    }
    ~ScratchDir()
    {
        for (const std::string &name : names_)
            unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    void touch(const std::string &name, mode_t mode)
    {
        const int fd = open((path_ + "/" + name).c_str(), O_CREAT | O_WRONLY, mode);
        ASSERT_GE(fd, 0);
        names_.push_back(name);
        close(fd);
        chmod((path_ + "/" + name).c_str(), mode);
    }
    void link(const std::string &name, const std::string &target)
    {
        ASSERT_EQ(symlink(target.c_str(), (path_ + "/" + name).c_str()), 0);
        names_.push_back(name);
    }

private:
    std::string path_;
    std::vector<std::string> names_;
};

void expect_names_the_labels(const GpioStatus &status, const std::string &dir)
{
    EXPECT_EQ(status.os_error, 0);
    for (const char *label : GPIO_HEADER_CHIP_LABELS)
        EXPECT_NE(status.detail.find(std::string("\"") + label + "\""), std::string::npos) << status.detail;
    EXPECT_NE(status.detail.find(" in " + dir), std::string::npos) << status.detail;
}

TEST(GpioChipOpen, NoChipNamesTheLabelsLookedFor)
{
    ScratchDir dir;
    // Entries that are not GPIO chips: other names, and a file that answers
    // no chip query.
    dir.touch("gpiochip", 0600);
    dir.touch("gpiochipX", 0600);
    dir.touch("gpiochip0", 0600);
    for (const std::string &where : {dir.path(), std::string("/nonexistent/dev")}) {
        int fd = 123;
        const GpioStatus status = gpio_open_header_chip(where.c_str(), &fd);
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(status.ok());
        expect_names_the_labels(status, where);
    }
}

TEST(GpioChipOpen, UnopenableChipIsReportedAsOsError)
{
    ScratchDir dir;
    dir.touch("gpiochip0", 0600);  // opens, but is no chip
    dir.link("gpiochip3", "/nonexistent/gpiochip3");
    dir.link("gpiochip7", "/nonexistent/gpiochip7");
    int fd = 123;
    const GpioStatus status = gpio_open_header_chip(dir.path().c_str(), &fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(status.os_error, ENOENT);
    EXPECT_EQ(status.detail, dir.path() + "/gpiochip3");
}

TEST(GpioChardev, WithoutAChipSetupFailsAndPinsAreLeftAlone)
{
    if (access("/dev/gpiochip0", F_OK) == 0)
        GTEST_SKIP() << "this machine has a GPIO chip";
    const GpioStatus status = gpio_setup();
    EXPECT_FALSE(status.ok());
    expect_names_the_labels(status, "/dev");
    EXPECT_EQ(wiringPiSetupPhys(), -1);
    // The operations do nothing rather than fail.
    pinMode(11, GPIO_OUTPUT);
    digitalWrite(11, GPIO_HIGH);
    pullUpDnControl(21, GPIO_PULL_NONE);
    EXPECT_EQ(digitalRead(11), 0);
}

int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TEST(GpioWait, WaitsAtLeastTheTimeAsked)
{
    for (unsigned us : {0u, 1u, 30u, 100u, 100u, 100u, 250u, 1000u}) {
        const int64_t start = monotonic_ns();
        delayMicroseconds(us);
        EXPECT_GE(monotonic_ns() - start, static_cast<int64_t>(us) * 1000) << us << " us";
    }
}

}  // namespace
