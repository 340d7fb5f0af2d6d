// The GPIO character-device backend without a GPIO chip: the header pin
// table, finding the chip by its label, the kernel calls that drive the
// lines (against a stand-in kernel), the failure a machine without a chip
// reports, and the lower bound of the microsecond wait.
#include "core/clock.h"
#include "qvsspi/gpio/gpio_chardev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/gpio.h>
#include <map>
#include <mutex>
#include <ostream>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(GpioPinTable, MapsEveryHeaderPin)
{
    // physical pin -> SoC line, -1 for 3.3 V, 5 V and ground
    const int expected[41] = {
        -1, -1, -1, 2, -1, 3, -1, 4, 14, -1, 15, 17, 18, 27, -1, 22, 23, -1, 24, 10, -1,
        9,  25, 11, 8, -1, 7, 0,  1, 5,  -1, 6,  12, 13, -1, 19, 16, 26, 20, -1, 21,
    };
    // The array is indexed by physical pin. Entry 0 is a filler, since the header's pins count
    // from 1, and pin 0 must also answer -1.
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
        // Has to stop the test here: a larger line number would index past the end of the array
        // below.
        ASSERT_LT(line, 28);
        ++seen[line];
    }
    for (int line = 0; line < 28; ++line)
        EXPECT_EQ(seen[line], 1) << "line " << line;
}

// The result is an index into the list and not the number in the device name: in the third case
// /dev/gpiochip4 stands at index 2. With no matching label the result is -1.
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
    // mkdtemp replaces the X's in place and returns the same buffer, from which the path is copied
    // before the array goes away.
    ScratchDir()
    {
        char name[] = "/tmp/gpio_tests.XXXXXX";
        path_ = mkdtemp(name);
    }
    // rmdir takes only an empty directory, so everything made through touch and link is removed
    // first. Unlinking a symbolic link removes the link and leaves its target alone.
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
        // The mode given to open is reduced by the process's umask, so it is set again here to be
        // exactly the one asked for.
        chmod((path_ + "/" + name).c_str(), mode);
    }
    // The target need not exist. A dangling link is an easy way to get an entry that is listed in
    // the directory but cannot be opened.
    void link(const std::string &name, const std::string &target)
    {
        ASSERT_EQ(symlink(target.c_str(), (path_ + "/" + name).c_str()), 0);
        names_.push_back(name);
    }

private:
    std::string path_;
    std::vector<std::string> names_;
};

// The status for "no such chip": no errno value, and a text that names each label looked for, in
// quotes, and the directory searched. The zero errno tells it apart from a failing system call.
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
        // Any value but -1 would do: it shows that a failed call writes -1 and does not leave the
        // caller's old number in place.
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
    // Opening either link fails with ENOENT, while gpiochip0 opens and is passed over as no chip.
    // The error reported is the one of the lower number, gpiochip3.
    dir.link("gpiochip3", "/nonexistent/gpiochip3");
    dir.link("gpiochip7", "/nonexistent/gpiochip7");
    int fd = 123;
    const GpioStatus status = gpio_open_header_chip(dir.path().c_str(), &fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(status.os_error, ENOENT);
    EXPECT_EQ(status.detail, dir.path() + "/gpiochip3");
}

// The stand-in kernel: chips are files whose labels the test names, line
// requests get descriptors of /dev/null, and every line call is recorded.
struct LineCall {
    // The ioctl request code. Together with the other fields it lets a test write the exact
    // sequence of kernel calls it expects.
    unsigned long request;
    int line;        // the line offset the call concerns
    uint64_t flags;  // line requests and configurations
    int64_t value;   // initial output value, value written; -1 for none

    // Lets whole vectors of calls be compared, so a missing, extra or reordered call fails a test
    // as much as a wrong value does.
    bool operator==(const LineCall &o) const
    {
        return request == o.request && line == o.line && flags == o.flags && value == o.value;
    }
};

// Used by the test library to print a mismatch in readable form.
std::ostream &operator<<(std::ostream &os, const LineCall &c)
{
    const char *name = c.request == GPIO_V2_GET_LINE_IOCTL          ? "request"
                       : c.request == GPIO_V2_LINE_SET_CONFIG_IOCTL ? "config"
                       : c.request == GPIO_V2_LINE_SET_VALUES_IOCTL ? "set"
                       : c.request == GPIO_V2_LINE_GET_VALUES_IOCTL ? "get"
                                                                    : "?";
    // The hex setting stays on a stream until changed, so it is put back to decimal before the
    // value is printed.
    return os << "{" << name << " line " << c.line << " flags 0x" << std::hex << c.flags << std::dec << " value "
              << c.value << "}";
}

// The state behind fake_ioctl. A test sets labels, refusals and input bits; the fake fills in the
// descriptors it handed out, the calls it saw and the faults it found in them.
struct FakeKernel {
    std::map<std::string, std::string> labels;  // chip path -> label
    // Filled by each line request. Later calls arrive with only a descriptor, and this map tells
    // which line they concern.
    std::map<int, int> line_of_fd;
    std::vector<LineCall> calls;
    std::vector<std::string> faults;  // malformed calls
    // A line call refused with `refusal` (recorded all the same): the kind
    // of call and its line.
    unsigned long refused_request = GPIO_V2_GET_LINE_IOCTL;
    // No line has the number -1, so nothing is refused until a test names a line.
    int refused_line = -1;
    int refusal = EBUSY;
    // Non-zero: a kernel before 5.10, which fails the v2 calls with it.
    int v2_missing = 0;
    uint64_t input_bits = 1;
};
// The ioctl replacement is a plain function with no argument for its state, so it finds the state
// here. A test points this at its kernel before the first call and clears it before that kernel
// goes away.
FakeKernel *kernel = nullptr;

// Asks /proc which file a descriptor was opened on, so that a chip can be recognised by its path.
// readlink adds no NUL, hence the explicit length, and a failure gives an empty string.
std::string fd_path(int fd)
{
    char buf[PATH_MAX] = {};
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The initial level carried in a line configuration, or -1 if there is none, as for an input. One
// line is requested at a time, so its level is bit 0 and the mask must be exactly 1.
int64_t output_value(const gpio_v2_line_config &c)
{
    for (uint32_t i = 0; i < c.num_attrs; ++i)
        if (c.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) {
            if (c.attrs[i].mask != 1)
                kernel->faults.push_back("output value mask");
            return static_cast<int64_t>(c.attrs[i].attr.values & 1);
        }
    return -1;
}

// Answers as the kernel would, in order: chip calls are recognised by the path of the descriptor,
// line calls by the map of descriptors. Malformed calls go to the faults, and some of them still
// succeed so that the test reaches its end and reports them.
int fake_ioctl(int fd, unsigned long request, void *arg)
{
    FakeKernel &k = *kernel;
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        auto label = k.labels.find(fd_path(fd));
        // A file without a label behaves as an ordinary file does: it does not know the chip
        // query.
        if (label == k.labels.end()) {
            errno = ENOTTY;
            return -1;
        }
        auto *info = static_cast<gpiochip_info *>(arg);
        std::memset(info, 0, sizeof *info);
        // The copy leaves out the last byte, which the memset has made zero, so even a label that
        // is too long ends properly.
        std::strncpy(info->label, label->second.c_str(), sizeof info->label - 1);
        info->lines = 54;
        return 0;
    }
    // Chip information is still given on such a kernel. The chip is found by its label first, and
    // only the later v2 calls show that the interface is absent.
    if (k.v2_missing != 0 && (request == GPIO_V2_GET_LINEINFO_IOCTL || request == GPIO_V2_GET_LINE_IOCTL)) {
        errno = k.v2_missing;
        return -1;
    }
    if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
        auto *info = static_cast<gpio_v2_line_info *>(arg);
        const char zeros[sizeof info->padding] = {};
        // The query must come on a chip, for one of its 54 lines, and with its padding zeroed,
        // because the real kernel rejects a request with stray bytes there.
        if (k.labels.count(fd_path(fd)) == 0 || info->offset >= 54 ||
            std::memcmp(info->padding, zeros, sizeof zeros) != 0) {
            k.faults.push_back("line info");
            errno = EINVAL;
            return -1;
        }
        std::strncpy(info->name, "ID_SDA", sizeof info->name - 1);
        return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL) {
        auto *r = static_cast<gpio_v2_line_request *>(arg);
        if (r->num_lines != 1 || std::string(r->consumer) != "qvsspi" || r->fd != 0)
            k.faults.push_back("line request");
        const int line = static_cast<int>(r->offsets[0]);
        // Recorded before the refusal is decided, so a test sees refused requests in the list as
        // well.
        k.calls.push_back({request, line, r->config.flags, output_value(r->config)});
        if (request == k.refused_request && line == k.refused_line) {
            errno = k.refusal;
            return -1;
        }
        // A real descriptor, so the backend can close it like one from the kernel. Reading and
        // writing go through fake_ioctl and do not touch /dev/null.
        r->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The system may hand out a closed number again, and assigning replaces the old line for
        // it.
        k.line_of_fd[r->fd] = line;
        return 0;
    }
    // What is left are calls on a requested line. A descriptor unknown here would mean that the
    // backend used a chip or a stale number.
    auto line = k.line_of_fd.find(fd);
    if (line == k.line_of_fd.end()) {
        k.faults.push_back("call on no line");
        errno = EBADF;
        return -1;
    }
    if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
        auto *c = static_cast<gpio_v2_line_config *>(arg);
        k.calls.push_back({request, line->second, c->flags, output_value(*c)});
    } else if (request == GPIO_V2_LINE_SET_VALUES_IOCTL || request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
        auto *v = static_cast<gpio_v2_line_values *>(arg);
        if (v->mask != 1)
            k.faults.push_back("values mask");
        const bool set = request == GPIO_V2_LINE_SET_VALUES_IOCTL;
        // A read writes no value and is recorded with -1. Neither a read nor a write carries
        // flags, so these are 0.
        k.calls.push_back({request, line->second, 0, set ? static_cast<int64_t>(v->bits) : -1});
        if (!set)
            v->bits = k.input_bits;
    } else {
        k.faults.push_back("unknown request");
        errno = ENOTTY;
        return -1;
    }
    // One check serves configuration, write and read. The call is in the list by now, and only its
    // result changes.
    if (request == k.refused_request && line->second == k.refused_line) {
        errno = k.refusal;
        return -1;
    }
    return 0;
}

// A stand-in kernel with a Pi 4's chips in a scratch directory.
class ChardevOnFakeKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before setup, which already goes through fake_ioctl and so through this
        // pointer.
        kernel = &fake;
        dir.touch("gpiochip0", 0600);
        dir.touch("gpiochip1", 0600);
        fake.labels[dir.path() + "/gpiochip0"] = "pinctrl-bcm2711";
        fake.labels[dir.path() + "/gpiochip1"] = "raspberrypi-exp-gpio";
        ASSERT_TRUE(gpio.setup(dir.path().c_str()).ok());
    }
    // Every test of the fixture ends by checking that no malformed call was made, without having
    // to say so itself. The backend is destroyed after this point, when the pointer is null, so
    // its destructor must not issue an ioctl.
    void TearDown() override
    {
        EXPECT_EQ(fake.faults, std::vector<std::string>());
        kernel = nullptr;
    }
    // The calls since the last look.
    std::vector<LineCall> calls() { return std::exchange(fake.calls, {}); }

    FakeKernel fake;
    ScratchDir dir;
    // Declared last and so destroyed first, while the scratch directory and the fake kernel still
    // exist.
    GpioChardev gpio{fake_ioctl};
};

constexpr unsigned long REQUEST = GPIO_V2_GET_LINE_IOCTL;
constexpr unsigned long CONFIG = GPIO_V2_LINE_SET_CONFIG_IOCTL;
constexpr unsigned long SET = GPIO_V2_LINE_SET_VALUES_IOCTL;
constexpr unsigned long GET = GPIO_V2_LINE_GET_VALUES_IOCTL;
constexpr uint64_t IN = GPIO_V2_LINE_FLAG_INPUT;
constexpr uint64_t OUT = GPIO_V2_LINE_FLAG_OUTPUT;

// The first mode set makes the one request; after that the line is reconfigured and not requested
// again.
TEST_F(ChardevOnFakeKernel, OutputLineIsRequestedOnceWithItsLevel)
{
    gpio.write(23, GPIO_HIGH);  // pin 23 = line 11, no mode yet: remembered
    EXPECT_EQ(calls(), std::vector<LineCall>());
    gpio.set_mode(23, GPIO_OUTPUT);
    EXPECT_EQ(calls(), (std::vector<LineCall>{{REQUEST, 11, OUT, 1}}));
    gpio.write(23, GPIO_LOW);
    // Any value but 0 counts as high, so 7 reaches the kernel as 1. The repeated mode below then
    // carries that last level and not the one of the original request.
    gpio.write(23, 7);
    gpio.set_mode(23, GPIO_OUTPUT);
    EXPECT_EQ(calls(), (std::vector<LineCall>{{SET, 11, 0, 0}, {SET, 11, 0, 1}, {CONFIG, 11, OUT, 1}}));
}

TEST_F(ChardevOnFakeKernel, InputLineWithPullReadsAndKeepsWrites)
{
    gpio.set_mode(21, GPIO_INPUT);  // pin 21 = line 9, bias left as it is
    // Asking for no pull is different from not asking: it disables the bias explicitly, whereas
    // the request above went out without a bias flag.
    gpio.set_pull(21, GPIO_PULL_NONE);
    gpio.set_pull(21, GPIO_PULL_UP);
    gpio.set_pull(21, GPIO_PULL_DOWN);
    EXPECT_EQ(calls(), (std::vector<LineCall>{{REQUEST, 9, IN, -1},
                                              {CONFIG, 9, IN | GPIO_V2_LINE_FLAG_BIAS_DISABLED, -1},
                                              {CONFIG, 9, IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP, -1},
                                              {CONFIG, 9, IN | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, -1}}));
    EXPECT_EQ(gpio.read(21), 1);
    // The first read saw the default bit 1. Changing the answer shows that the second read asks
    // the kernel again and does not repeat a kept value.
    fake.input_bits = 0;
    EXPECT_EQ(gpio.read(21), 0);
    gpio.write(21, GPIO_HIGH);  // an input: only remembered
    EXPECT_EQ(calls(), (std::vector<LineCall>{{GET, 9, 0, -1}, {GET, 9, 0, -1}}));
    // The high level remembered from the write while it was an input is used now, and the output
    // configuration carries no pull flag.
    gpio.set_mode(21, GPIO_OUTPUT);
    gpio.set_mode(21, GPIO_INPUT);  // the pull comes back with the input
    EXPECT_EQ(calls(),
              (std::vector<LineCall>{{CONFIG, 9, OUT, 1}, {CONFIG, 9, IN | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, -1}}));
}

TEST_F(ChardevOnFakeKernel, PullSetBeforeTheModeComesWithTheRequest)
{
    // No line is held yet, so there is nothing to configure. The pull is kept and joined to the
    // first request, which spares a moment without it.
    gpio.set_pull(8, GPIO_PULL_UP);  // pin 8 = line 14
    EXPECT_EQ(calls(), std::vector<LineCall>());
    gpio.set_mode(8, GPIO_INPUT);
    EXPECT_EQ(calls(), (std::vector<LineCall>{{REQUEST, 14, IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP, -1}}));
}

TEST_F(ChardevOnFakeKernel, PinsWithoutLinesAndUnknownSettingsAreIgnored)
{
    // 1, 2 and 17 are supply pins, 6, 9 and 39 ground, and 0, 41 and -5 lie outside the header.
    // All of them have no line and must not reach the kernel.
    for (int pin : {0, 1, 2, 6, 9, 17, 39, 41, -5}) {
        gpio.set_mode(pin, GPIO_OUTPUT);
        gpio.set_pull(pin, GPIO_PULL_UP);
        gpio.write(pin, GPIO_HIGH);
        EXPECT_EQ(gpio.read(pin), 0) << "pin " << pin;
    }
    // Neither call leaves a trace: the pin still counts as unconfigured, so the read returns 0
    // without asking the kernel.
    gpio.set_mode(11, 4);         // pin 11 = line 17: no such mode
    gpio.set_pull(11, 3);         // no such pull
    EXPECT_EQ(gpio.read(11), 0);  // never configured
    EXPECT_EQ(calls(), std::vector<LineCall>());
}

}  // namespace

// Found by argument lookup, so beside the type.
bool operator==(const GpioPinStatus &a, const GpioPinStatus &b)
{
    // The text is compared by content. Comparing the two pointers would depend on whether equal
    // literals happen to share one address.
    return a.os_error == b.os_error && a.line == b.line && std::string(a.what) == b.what;
}

std::ostream &operator<<(std::ostream &os, const GpioPinStatus &s)
{
    return os << "{errno " << s.os_error << " line " << s.line << " \"" << s.what << "\"}";
}

namespace {

TEST_F(ChardevOnFakeKernel, SetUpCallsRequestAnOutputAtItsLevel)
{
    // Each sequence on pin 23 (line 11) and the kernel calls it makes: an
    // output starts at the level asked for, never passing through another.
    using Step = std::function<GpioPinStatus(GpioChardev &)>;
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<LineCall> expected;
    };
    // The third case needs the level to be remembered first, and the fourth shows a high output
    // kept high by the value 5 and then lowered by reconfiguring. Each case lists every call, so a
    // passing low level in between would show.
    const Case cases[] = {
        {"output high", {[](GpioChardev &g) { return g.set_output(23, GPIO_HIGH); }}, {{REQUEST, 11, OUT, 1}}},
        {"output low", {[](GpioChardev &g) { return g.set_output(23, GPIO_LOW); }}, {{REQUEST, 11, OUT, 0}}},
        {"level, then mode",
         {[](GpioChardev &g) { return g.write(23, GPIO_HIGH); },
          [](GpioChardev &g) { return g.set_mode(23, GPIO_OUTPUT); }},
         {{REQUEST, 11, OUT, 1}}},
        {"output again at the other level",
         {[](GpioChardev &g) { return g.set_output(23, GPIO_HIGH); },
          [](GpioChardev &g) { return g.set_output(23, 5); }, [](GpioChardev &g) { return g.set_output(23, 0); }},
         {{REQUEST, 11, OUT, 1}, {CONFIG, 11, OUT, 1}, {CONFIG, 11, OUT, 0}}},
        {"input without pull",
         {[](GpioChardev &g) { return g.set_input(23, GPIO_PULL_NONE); }},
         {{REQUEST, 11, IN | GPIO_V2_LINE_FLAG_BIAS_DISABLED, -1}}},
        {"input, then output at the level written meanwhile",
         {[](GpioChardev &g) { return g.set_input(23, GPIO_PULL_UP); },
          [](GpioChardev &g) { return g.write(23, GPIO_HIGH); },
          [](GpioChardev &g) { return g.set_mode(23, GPIO_OUTPUT); }},
         {{REQUEST, 11, IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP, -1}, {CONFIG, 11, OUT, 1}}},
    };
    for (const Case &c : cases) {
        // A new backend for each case, so the line starts out unrequested. It shares the fixture's
        // fake kernel and directory.
        GpioChardev gpio{fake_ioctl};
        ASSERT_TRUE(gpio.setup(dir.path().c_str()).ok());
        for (const Step &step : c.steps)
            EXPECT_EQ(step(gpio), GpioPinStatus{}) << c.name;
        // Reading the calls also clears them, so the next case begins with an empty list.
        EXPECT_EQ(calls(), c.expected) << c.name;
    }
}

TEST_F(ChardevOnFakeKernel, RefusedCallIsReportedAndLeavesTheLineAsItWas)
{
    // Pin 19 is line 10.  `before` is accepted; the kernel then refuses
    // `call` with the errno value; `after`, accepted again, shows the line
    // in its state from before the refused call.
    using Step = std::function<GpioPinStatus(GpioChardev &)>;
    struct Case {
        const char *name;
        Step before;
        unsigned long refused;
        Step call;
        const char *what;
        Step after;
        std::vector<LineCall> after_calls;
    };
    // Stands in for the preparation where the line should not have been requested yet. A default
    // status means success.
    const Step nothing = [](GpioChardev &) { return GpioPinStatus{}; };
    // What follows shows what was forgotten. After a refused high output the next request carries
    // level 0, after a refused pull-up it has no bias flag, and after a refused change to input a
    // write still goes to the kernel, because the line is still an output.
    const Case cases[] = {
        {"output request",
         nothing,
         REQUEST,
         [](GpioChardev &g) { return g.set_output(19, GPIO_HIGH); },
         "line request refused",
         [](GpioChardev &g) { return g.set_mode(19, GPIO_OUTPUT); },
         {{REQUEST, 10, OUT, 0}}},
        {"input request",
         nothing,
         REQUEST,
         [](GpioChardev &g) { return g.set_input(19, GPIO_PULL_UP); },
         "line request refused",
         [](GpioChardev &g) { return g.set_mode(19, GPIO_INPUT); },
         {{REQUEST, 10, IN, -1}}},
        {"pinMode's request",
         nothing,
         REQUEST,
         [](GpioChardev &g) { return g.set_mode(19, GPIO_OUTPUT); },
         "line request refused",
         [](GpioChardev &g) { return g.set_mode(19, GPIO_INPUT); },
         {{REQUEST, 10, IN, -1}}},
        {"reconfiguration",
         [](GpioChardev &g) { return g.set_output(19, GPIO_HIGH); },
         CONFIG,
         [](GpioChardev &g) { return g.set_input(19, GPIO_PULL_NONE); },
         "line configuration refused",
         [](GpioChardev &g) { return g.write(19, GPIO_LOW); },
         {{SET, 10, 0, 0}}},
        {"pull of an input",
         [](GpioChardev &g) { return g.set_input(19, GPIO_PULL_NONE); },
         CONFIG,
         [](GpioChardev &g) { return g.set_pull(19, GPIO_PULL_UP); },
         "line configuration refused",
         [](GpioChardev &g) { return g.set_mode(19, GPIO_INPUT); },
         {{CONFIG, 10, IN | GPIO_V2_LINE_FLAG_BIAS_DISABLED, -1}}},
        {"write",
         [](GpioChardev &g) { return g.set_output(19, GPIO_LOW); },
         SET,
         [](GpioChardev &g) { return g.write(19, GPIO_HIGH); },
         "line write refused",
         [](GpioChardev &g) { return g.set_mode(19, GPIO_OUTPUT); },
         {{CONFIG, 10, OUT, 0}}},
    };
    for (const Case &c : cases) {
        // Two different values show that the error reported is the kernel's own and not a fixed
        // one.
        for (int error : {EBUSY, EPERM}) {
            GpioChardev gpio{fake_ioctl};
            ASSERT_TRUE(gpio.setup(dir.path().c_str()).ok());
            EXPECT_EQ(c.before(gpio), GpioPinStatus{}) << c.name;
            // Armed only after the preparation has succeeded, since that may use the same kind of
            // call on the same line.
            fake.refused_request = c.refused;
            fake.refused_line = 10;
            fake.refusal = error;
            EXPECT_EQ(c.call(gpio), (GpioPinStatus{error, 10, c.what})) << c.name;
            fake.refused_line = -1;
            // Drops the calls of the preparation and the refused one, so that only those of the
            // last step are compared.
            calls();
            EXPECT_EQ(c.after(gpio), GpioPinStatus{}) << c.name;
            EXPECT_EQ(calls(), c.after_calls) << c.name;
        }
    }
}

TEST_F(ChardevOnFakeKernel, RefusedLineReadsLowAndOthersCarryOn)
{
    // Line requests are refused by default, so naming the line is enough here.
    fake.refused_line = 10;
    EXPECT_FALSE(gpio.set_input(19, GPIO_PULL_NONE).ok());
    // No descriptor was obtained, so the read answers 0 without a kernel call; the list below has
    // no read in it.
    EXPECT_EQ(gpio.read(19), 0);
    EXPECT_EQ(gpio.set_output(23, GPIO_HIGH), GpioPinStatus{});
    EXPECT_EQ(calls(),
              (std::vector<LineCall>{{REQUEST, 10, IN | GPIO_V2_LINE_FLAG_BIAS_DISABLED, -1}, {REQUEST, 11, OUT, 1}}));
}

TEST(GpioChardevSetup, KernelWithoutLineRequestsV2FailsTheSetup)
{
    struct Case {
        int error;
        bool os_error;  // reported as an OSError rather than a missing interface
    };
    // EINVAL and ENOTTY are how a kernel says it does not know a request, and they become a text
    // without errno. EIO is a real failure and is passed on with the path of the chip.
    for (const Case c : {Case{EINVAL, false}, Case{ENOTTY, false}, Case{EIO, true}}) {
        FakeKernel fake;
        kernel = &fake;
        ScratchDir dir;
        dir.touch("gpiochip0", 0600);
        fake.labels[dir.path() + "/gpiochip0"] = "pinctrl-bcm2835";
        fake.v2_missing = c.error;
        GpioChardev gpio(fake_ioctl);
        const GpioStatus status = gpio.setup(dir.path().c_str());
        EXPECT_FALSE(status.ok());
        if (c.os_error) {
            EXPECT_EQ(status.os_error, c.error);
            EXPECT_EQ(status.detail, dir.path() + "/gpiochip0");
        } else {
            EXPECT_EQ(status.os_error, 0);
            EXPECT_EQ(status.detail, "the kernel has no GPIO line-request interface v2 on " + dir.path() +
                                         "/gpiochip0 (" + std::strerror(c.error) +
                                         "): the chardev backend needs Linux 5.10 or later (or build with "
                                         "-Dgpio=wiringpi)");
        }
        // No chip is kept: the pins are left alone.
        EXPECT_EQ(gpio.set_output(23, GPIO_HIGH), GpioPinStatus{});
        // The status of the call above is a success and still nothing reached the kernel: a
        // backend without a chip accepts pin calls and does nothing.
        EXPECT_EQ(fake.calls, std::vector<LineCall>());
        // A kernel with the interface (the same chip, say, after an update).
        fake.v2_missing = 0;
        // A failed setup does not settle the matter: the same object can try again and succeed.
        EXPECT_TRUE(gpio.setup(dir.path().c_str()).ok());
        EXPECT_EQ(fake.faults, std::vector<std::string>());
        // The fake lives inside the loop, so the pointer is cleared before it goes out of scope.
        kernel = nullptr;
    }
}

TEST(GpioChardevSetup, FindsTheChipByLabelInNumberOrder)
{
    FakeKernel fake;
    kernel = &fake;
    ScratchDir dir;
    // A Pi 5: the header's controller is neither the first chip nor first in
    // name order ("gpiochip10" sorts before "gpiochip4" as text).
    for (const char *name : {"gpiochip0", "gpiochip2", "gpiochip4", "gpiochip10"})
        dir.touch(name, 0600);
    fake.labels[dir.path() + "/gpiochip0"] = "gpio-brcmstb@107d508500";
    // Two chips carry the right label and the lower number must win. gpiochip2 has no label here,
    // so it answers the query like a file that is no chip.
    fake.labels[dir.path() + "/gpiochip4"] = "pinctrl-rp1";
    fake.labels[dir.path() + "/gpiochip10"] = "pinctrl-rp1";
    int fd = -1;
    ASSERT_TRUE(gpio_open_header_chip(dir.path().c_str(), &fd, fake_ioctl).ok());
    EXPECT_EQ(fd_path(fd), dir.path() + "/gpiochip4");
    // The opened descriptor belongs to the caller.
    close(fd);

    GpioChardev gpio(fake_ioctl);
    EXPECT_FALSE(gpio.setup("/nonexistent").ok());
    gpio.set_mode(23, GPIO_OUTPUT);  // no chip: nothing happens
    EXPECT_TRUE(gpio.setup(dir.path().c_str()).ok());
    EXPECT_TRUE(gpio.setup("/nonexistent").ok());  // once set up, stays so
    gpio.set_mode(23, GPIO_OUTPUT);
    // A single request: the mode set before there was a chip made no call, and the failing path
    // given last did not disturb the chip already in use.
    EXPECT_EQ(fake.calls, (std::vector<LineCall>{{REQUEST, 11, OUT, 0}}));
    EXPECT_EQ(fake.faults, std::vector<std::string>());
    kernel = nullptr;
}

TEST(GpioChardev, WithoutAChipSetupFailsAndPinsAreLeftAlone)
{
    // The test looks at the real /dev, so it makes sense only on a machine without a chip.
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

TEST(GpioChardevFork, ChildOfAForkWhileAnotherThreadHoldsTheLockCanUseThePins)
{
    // A helper thread holds the process backend's lock until the fork has
    // returned in the parent, or a timeout.  The fork waits for the lock, so
    // the child's first pin operation must find it free; a child that
    // inherited it locked would hang, and is killed after a while.
    GpioChardev &gpio = gpio_chardev_backend();
    std::mutex m;
    std::condition_variable changed;
    bool held = false, forked = false;
    std::thread holder([&] {
        // Taken before the helper reports it as held, so the main thread cannot fork too early.
        gpio.lock();
        {
            std::lock_guard<std::mutex> lock(m);
            held = true;
        }
        changed.notify_all();
        {
            std::unique_lock<std::mutex> lock(m);
            // The timeout is what lets the test move on: the fork waits for the lock, and the flag
            // is set only after the fork returns. Waiting for the flag alone would block both
            // threads for good.
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return forked; });
        }
        gpio.unlock();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return held; });
    }
    const pid_t pid = fork();
    // Only the forking thread exists in the child. _exit leaves without running exit handlers or
    // flushing the output buffers copied from the parent.
    if (pid == 0) {
        pinMode(23, GPIO_OUTPUT);
        digitalWrite(23, GPIO_HIGH);
        _exit(0);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        forked = true;
    }
    changed.notify_all();
    // Comes before the check of the fork's result, because returning from the test with a thread
    // still joinable would end the whole program.
    holder.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    // Polls every 10 ms up to 6000 times, about a minute, so that a hanging child cannot hang the
    // test run.
    for (int i = 0; i < 6000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
        usleep(10000);
    // Still 0 means the child has not ended. It is killed and then waited for, so no zombie is
    // left behind.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hung on its first pin operation";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Only the lower bound is checked, because the scheduler may make any wait longer. The clock is
// read before and after, so the measured time encloses the wait.
TEST(GpioWait, WaitsAtLeastTheTimeAsked)
{
    for (unsigned us : {0u, 1u, 30u, 100u, 100u, 100u, 250u, 1000u}) {
        const int64_t start = monotonic_ns();
        delayMicroseconds(us);
        EXPECT_GE(monotonic_ns() - start, static_cast<int64_t>(us) * 1000) << us << " us";
    }
    GpioTiming timing;  // as a transfer waits: many times with one timing
    for (int i = 0; i < 200; ++i) {
        // Four of the 200 waits (numbers 49, 99, 149 and 199) are long, to show that a change of
        // length does not shorten them or the ones that follow.
        const unsigned us = i % 50 == 49 ? 3000 : 100;
        const int64_t start = monotonic_ns();
        timing.wait_us(us);
        EXPECT_GE(monotonic_ns() - start, static_cast<int64_t>(us) * 1000) << "wait " << i;
    }
}

// Timer slack is how far, in nanoseconds, the kernel may delay a thread's sleep in order to group
// wake-ups. The timing object lowers it for its lifetime and must restore whatever was there, not
// a fixed default.
TEST(GpioWait, TransferTimingSetsTheSlackOnceAndGivesItBack)
{
    const int own = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_GT(own, 0);
    for (long before : {123456L, 50000L, 1L}) {
        ASSERT_EQ(prctl(PR_SET_TIMERSLACK, before, 0, 0, 0), 0);
        {
            // The inner scope ends the object's life before the last check. The slack is already 1
            // before the first wait, so it is set on construction, and it stays so across the
            // waits.
            GpioTiming timing;
            EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
            timing.wait_us(100);
            timing.wait_us(100);
            EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
        }
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
    }
    // Later tests run in this same thread and should find the slack it started with.
    prctl(PR_SET_TIMERSLACK, own, 0, 0, 0);
}

}  // namespace
