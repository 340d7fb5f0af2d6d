// GPIO backend that simulates the pins in the process: the backend of the
// tests and of machines without a GPIO header.  It keeps each pin's mode,
// pull and level, records every operation with its time, and runs the SPI
// devices tests attach to the pins.
//
// The operations are called while the interpreter lock is released, so the
// simulator allocates only with the C++ allocator and guards its state with
// a mutex of its own; tests read it concurrently through gpio_sim.h.
#include "gpio_sim.h"
#include "gpio.h"

#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace {

struct Pin {
    int mode = -1;
    int pull = -1;
    int latch = 0;    // the level written, on the pin while it is an output
    int driven = -1;  // the level driven from outside, -1 when floating

    int level() const
    {
        if (mode == GPIO_OUTPUT)
            return latch;
        if (driven >= 0)
            return driven;
        return pull == GPIO_PULL_UP ? 1 : 0;
    }
};

// An SPI device: samples MOSI and drives MISO on the clock edges of its mode
// while its chip select is low.
struct SpiDevice {
    int clk, mosi, miso, cs, cpol, cpha;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> received;
    bool selected = false;
    size_t out_bit = 0;    // reply bits clocked out so far
    unsigned in_byte = 0;  // bits of the byte being received
    int in_bits = 0;

    int reply_bit(size_t i) const
    {
        const size_t byte = i / 8;
        return byte < reply.size() ? (reply[byte] >> (7 - i % 8)) & 1 : 0;
    }
};

class Sim {
public:
    // Records an operation and applies it.
    void setup()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record(GPIO_SIM_SETUP, -1, 0);
    }

    void set_mode(int pin, int mode)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record(GPIO_SIM_MODE, pin, mode);
        change(pin, [mode](Pin &p) { p.mode = mode; });
    }

    void set_pull(int pin, int pull)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record(GPIO_SIM_PULL, pin, pull);
        change(pin, [pull](Pin &p) { p.pull = pull; });
    }

    void write(int pin, int value)
    {
        const int level = value != 0;
        std::lock_guard<std::mutex> lock(mutex_);
        record(GPIO_SIM_WRITE, pin, level);
        change(pin, [level](Pin &p) { p.latch = level; });
    }

    // The SPI master's set-up calls: each fails on a refused pin, recording
    // and changing nothing, as a line a kernel driver holds.
    GpioPinStatus set_output(int pin, int level)
    {
        level = level != 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int error = refusal(pin))
            return {error, gpio_phys_to_line(pin), "line request refused"};
        record(GPIO_SIM_WRITE, pin, level);
        change(pin, [level](Pin &p) { p.latch = level; });
        record(GPIO_SIM_MODE, pin, GPIO_OUTPUT);
        change(pin, [](Pin &p) { p.mode = GPIO_OUTPUT; });
        return {};
    }

    GpioPinStatus set_input(int pin, int pull)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int error = refusal(pin))
            return {error, gpio_phys_to_line(pin), "line request refused"};
        record(GPIO_SIM_MODE, pin, GPIO_INPUT);
        change(pin, [](Pin &p) { p.mode = GPIO_INPUT; });
        record(GPIO_SIM_PULL, pin, pull);
        change(pin, [pull](Pin &p) { p.pull = pull; });
        return {};
    }

    GpioPinStatus set_level(int pin, int value)
    {
        const int level = value != 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int error = refusal(pin))
            return {error, gpio_phys_to_line(pin), "line write refused"};
        record(GPIO_SIM_WRITE, pin, level);
        change(pin, [level](Pin &p) { p.latch = level; });
        return {};
    }

    int read(int pin)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int level = pins_[pin].level();
        record(GPIO_SIM_READ, pin, level);
        return level;
    }

    void note_delay(unsigned us)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record(GPIO_SIM_DELAY, -1, static_cast<int32_t>(std::min(us, 0x7fffffffu)));
    }

    // The lock every operation takes: held by the fork handlers across a
    // fork.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // Holds the lock, for a test, until release_hold or the timeout.
    void hold(unsigned timeout_ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_lock<std::mutex> hold(hold_mutex_);
        held_ = true;
        hold_released_ = false;
        hold_changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return hold_released_; });
        held_ = false;
    }

    bool held()
    {
        std::lock_guard<std::mutex> hold(hold_mutex_);
        return held_;
    }

    void release_hold()
    {
        {
            std::lock_guard<std::mutex> hold(hold_mutex_);
            hold_released_ = true;
        }
        hold_changed_.notify_all();
    }

    // The test interface.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pins_.clear();
        devices_.clear();
        refusals_.clear();
        clear_record();
    }

    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_record();
    }

    size_t event_count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_.size();
    }

    size_t dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

    size_t events(gpio_sim_event *out, size_t first, size_t max)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first >= record_.size())
            return 0;
        const size_t n = std::min(max, record_.size() - first);
        std::copy_n(record_.begin() + static_cast<std::ptrdiff_t>(first), n, out);
        return n;
    }

    void pin(int pin, int *mode, int *pull, int *level)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Pin &p = pins_[pin];
        *mode = p.mode;
        *pull = p.pull;
        *level = p.level();
    }

    void drive(int pin, int level)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(pin, [level](Pin &p) { p.driven = level < 0 ? -1 : level != 0; });
    }

    void refuse(int pin, int error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error != 0)
            refusals_[pin] = error;
        else
            refusals_.erase(pin);
    }

    int attach(SpiDevice device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(std::move(device));
        SpiDevice &d = devices_.back();
        if (d.cs < 0 || pins_[d.cs].level() == 0)
            select(d);
        return static_cast<int>(devices_.size() - 1);
    }

    size_t received(int device, uint8_t *out, size_t max)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (device < 0 || static_cast<size_t>(device) >= devices_.size())
            return 0;
        const std::vector<uint8_t> &r = devices_[static_cast<size_t>(device)].received;
        std::copy_n(r.begin(), std::min(max, r.size()), out);
        return r.size();
    }

private:
    int refusal(int pin) const
    {
        const auto r = refusals_.find(pin);
        return r == refusals_.end() ? 0 : r->second;
    }

    void clear_record()
    {
        std::vector<gpio_sim_event>().swap(record_);
        dropped_ = 0;
    }

    void record(int op, int pin, int value)
    {
        if (record_.size() >= GPIO_SIM_RECORD_LIMIT) {
            ++dropped_;
            return;
        }
        try {
            record_.push_back({monotonic_ns(), op, pin, value});
        } catch (const std::bad_alloc &) {
            ++dropped_;
        }
    }

    // Applies `update` to a pin and lets the devices see the change of its
    // level, if any.
    template <class Update>
    void change(int pin, Update update)
    {
        Pin &p = pins_[pin];
        const int before = p.level();
        update(p);
        const int after = p.level();
        if (after == before)
            return;
        for (SpiDevice &d : devices_) {
            if (pin == d.cs) {
                if (after == 0)
                    select(d);
                else
                    deselect(d);
            }
            if (pin == d.clk && d.selected)
                clock_edge(d, after);
        }
    }

    void select(SpiDevice &d)
    {
        d.selected = true;
        d.in_byte = 0;
        d.in_bits = 0;
        if (d.cpha == 0)
            present(d, d.reply_bit(d.out_bit));
    }

    // A frame ends: a byte cut short is dropped on both sides.
    void deselect(SpiDevice &d)
    {
        d.selected = false;
        d.out_bit = (d.out_bit + 7) / 8 * 8;
        present(d, -1);
    }

    void clock_edge(SpiDevice &d, int level)
    {
        const bool leading = level != d.cpol;
        if (leading == (d.cpha == 0)) {
            d.in_byte = (d.in_byte << 1) | static_cast<unsigned>(pins_[d.mosi].level());
            if (++d.in_bits == 8) {
                d.received.push_back(static_cast<uint8_t>(d.in_byte));
                d.in_byte = 0;
                d.in_bits = 0;
            }
        }
        if (d.cpha == 0 && !leading) {
            ++d.out_bit;
            present(d, d.reply_bit(d.out_bit));
        } else if (d.cpha == 1 && leading) {
            present(d, d.reply_bit(d.out_bit));
            ++d.out_bit;
        }
    }

    // Puts a level on the device's MISO line (-1 releases it).  Devices do
    // not watch MISO, so this notifies no one.
    void present(const SpiDevice &d, int level)
    {
        if (d.miso >= 0)
            pins_[d.miso].driven = level;
    }

    std::mutex mutex_;
    std::map<int, Pin> pins_;
    std::vector<gpio_sim_event> record_;
    size_t dropped_ = 0;
    std::vector<SpiDevice> devices_;
    std::map<int, int> refusals_;  // pin -> the errno value its set-up calls fail with

    // A test's hold of `mutex_`.
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool held_ = false;
    bool hold_released_ = false;
};

// The simulator's state for the whole process, with fork handlers: a fork
// waits until no other thread is inside an operation, so that the child
// finds the lock free.
Sim &sim();

struct ProcessSim {
    Sim state;

    ProcessSim()
    {
        pthread_atfork([] { sim().lock(); }, [] { sim().unlock(); }, [] { sim().unlock(); });
    }
};

Sim &sim()
{
    static ProcessSim process;
    return process.state;
}

}  // namespace

GpioStatus gpio_setup()
{
    wiringPiSetupPhys();
    return {};
}

GpioPinStatus gpio_set_output(int pin, int level)
{
    return sim().set_output(pin, level);
}

GpioPinStatus gpio_set_input(int pin, int pull)
{
    return sim().set_input(pin, pull);
}

GpioPinStatus gpio_set_level(int pin, int level)
{
    return sim().set_level(pin, level);
}

void gpio_delay(GpioTiming &timing, unsigned us)
{
    sim().note_delay(us);
    timing.wait_us(us);
}

extern "C" {

int wiringPiSetupPhys(void)
{
    sim().setup();
    return 0;
}

void pinMode(int pin, int mode)
{
    sim().set_mode(pin, mode);
}

void pullUpDnControl(int pin, int pud)
{
    sim().set_pull(pin, pud);
}

void digitalWrite(int pin, int value)
{
    sim().write(pin, value);
}

int digitalRead(int pin)
{
    return sim().read(pin);
}

void delayMicroseconds(unsigned int us)
{
    sim().note_delay(us);
    gpio_wait_us(us);
}

void gpio_sim_clear(void)
{
    sim().clear();
}

void gpio_sim_clear_record(void)
{
    sim().forget();
}

size_t gpio_sim_event_count(void)
{
    return sim().event_count();
}

size_t gpio_sim_dropped(void)
{
    return sim().dropped();
}

size_t gpio_sim_events(gpio_sim_event *out, size_t first, size_t max)
{
    return out == nullptr ? 0 : sim().events(out, first, max);
}

void gpio_sim_pin(int pin, int *mode, int *pull, int *level)
{
    int m, p, l;
    sim().pin(pin, &m, &p, &l);
    if (mode)
        *mode = m;
    if (pull)
        *pull = p;
    if (level)
        *level = l;
}

void gpio_sim_drive(int pin, int level)
{
    sim().drive(pin, level);
}

void gpio_sim_refuse(int pin, int error)
{
    sim().refuse(pin, error);
}

void gpio_sim_hold_lock(unsigned timeout_ms)
{
    sim().hold(timeout_ms);
}

int gpio_sim_lock_held(void)
{
    return sim().held() ? 1 : 0;
}

void gpio_sim_release_lock(void)
{
    sim().release_hold();
}

int gpio_sim_attach_spi(int clk, int mosi, int miso, int cs, int cpol, int cpha, const uint8_t *reply,
                        size_t reply_size)
{
    SpiDevice d{clk, mosi, miso, cs, cpol != 0, cpha != 0, {}, {}};
    if (reply != nullptr)
        d.reply.assign(reply, reply + reply_size);
    return sim().attach(std::move(d));
}

size_t gpio_sim_spi_received(int device, uint8_t *out, size_t max)
{
    return sim().received(device, out, out == nullptr ? 0 : max);
}

}  // extern "C"
