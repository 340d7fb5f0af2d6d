// The grid's readings: the tracker that gives every sample of a selected
// channel its slot, the analysis that keeps what a channel's samples are
// like, and the placement that hands them to a sink (see grid.h and
// grid_track.h).
#include "qvs/grid/grid_track.h"

#include "qvs/reading/read.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>

namespace {

// Slots beyond this are refused: the time would be too far from T0 for the
// arithmetic of slots and records.
constexpr double SLOT_LIMIT = 281474976710656.0;  // 2^48

GridRate make_rate(uint32_t num, uint32_t den)
{
    const uint32_t d = std::gcd(num, den);
    return GridRate{num / d, den / d};
}

void set_rate(GridChannel &c, GridRate rate)
{
    c.rate = rate;
    c.period_ms = 1000.0 * static_cast<double>(rate.den) / static_cast<double>(rate.num);
}

bool push_range(RawVector<SlotRange> &ranges, uint64_t first, uint64_t end)
{
    if (ranges.size > 0 && ranges.data[ranges.size - 1].end == first) {
        ranges.data[ranges.size - 1].end = end;
        return true;
    }
    return ranges.push(SlotRange{first, end});
}

int out_of_memory(Grid *g)
{
    raise_in(g->rules.released, error_kind::OUT_OF_MEMORY, PyExc_MemoryError, "out of memory for a recording's grid");
    return 1;
}

// The analysis's taker: counts each channel's samples, values and absent
// values, and keeps its runs of slots.
struct Analysis {
    static constexpr bool RANGES = true;  // take_range for each lane of a run
    int take(Grid *g, uint32_t channel, uint64_t slot, const int32_t *value)
    {
        GridChannel &c = g->channel[channel];
        c.samples++;
        if (value == nullptr) {
            c.absent++;
            return push_range(c.absents, slot, slot + 1) ? 0 : out_of_memory(g);
        }
        if (g->layout_only)
            return 0;
        c.min = std::min(c.min, *value);
        c.max = std::max(c.max, *value);
        return 0;
    }
    // `n` samples with values from `low` to `high`.
    void take_range(Grid *g, uint32_t channel, uint32_t n, int32_t low, int32_t high)
    {
        GridChannel &c = g->channel[channel];
        c.min = std::min(c.min, low);
        c.max = std::max(c.max, high);
        c.samples += n;
    }
    int close_run(Grid *g, uint32_t channel, uint64_t first, uint64_t end)
    {
        return push_range(g->channel[channel].runs, first, end) ? 0 : out_of_memory(g);
    }
};

}  // namespace

namespace grid_detail {

int refuse(Grid *g, const char *format, ...)
{
    // Formatted here: the messages hold times and rates, which the
    // interpreter's own formatting does not print.
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    raise_in(g->rules.released, error_kind::IRREGULAR_SAMPLES, PyExc_ValueError, "%s", message);
    return 1;
}

int changed(Grid *g)
{
    raise_in(g->rules.released, error_kind::CHANGED, PyExc_RuntimeError,
             "the recording's data files changed while they were read");
    return 1;
}

// The slot of a channel's first sample at `t`, and its phase.
int place_first(Grid *g, uint32_t channel, double t)
{
    GridChannel &c = g->channel[channel];
    const double k = std::floor((t - g->t0_ms) / c.period_ms + 1e-9);
    if (!(k < SLOT_LIMIT))
        return refuse(g, "ch %u: a sample at %.3f s, too far from the recording's start (%.3f s) to be placed", channel,
                      t / 1000.0, g->t0_ms / 1000.0);
    c.block_slot = k > 0 ? static_cast<uint64_t>(k) : 0;
    if (!g->placing) {
        c.phase_ms = t - g->t0_ms - static_cast<double>(c.block_slot) * c.period_ms;
        if (c.phase_ms < 0)
            c.phase_ms = 0;
    }
    return 0;
}

// The rate of a block's samples of a channel that lie `spacing` indexes
// apart: the channel's rate if it has none yet, else checked against it.
int block_rate(Grid *g, uint32_t channel, uint32_t spacing)
{
    GridChannel &c = g->channel[channel];
    const GridRate rate = make_rate(g->block_rate, spacing);
    if (c.rate.num == 0) {
        set_rate(c, rate);
        return 0;
    }
    if (rate.num == c.rate.num && rate.den == c.rate.den)
        return 0;
    if (g->placing)
        return changed(g);
    return refuse(g, "ch %u changes its sample rate from %g to %g per second at %.3f s: one rate per channel is needed",
                  channel, grid_rate_hz(c.rate), grid_rate_hz(rate), g->rules.time_stamp / 1000.0);
}

int open_channel(Grid *g, uint32_t channel, uint32_t data_index, const int32_t *value)
{
    GridChannel &c = g->channel[channel];
    if (g->block_rate == 0)
        return refuse(g, "ch %u: a block without a sample rate at %.3f s: each channel's rate is needed", channel,
                      g->rules.time_stamp / 1000.0);
    if (!g->has_t0) {
        if (!std::isfinite(g->rules.time_stamp))
            return refuse(g, "ch %u: a block whose time stamp is %g: sample times are needed", channel,
                          g->rules.time_stamp);
        g->has_t0 = true;
        // The block's time, or in a window the first sample's in it.
        g->t0_ms = g->windowed ? sample_rules_time(&g->rules, data_index) : g->rules.time_stamp;
    }
    const double t = sample_rules_time(&g->rules, data_index);
    if (!std::isfinite(t))
        return refuse(g, "ch %u: a block whose time stamp is %g: sample times are needed", channel,
                      g->rules.time_stamp);
    if (!c.started && t < g->t0_ms)
        return refuse(g,
                      "ch %u: a sample at %.3f s, before the recording's first block (%.3f s): samples are "
                      "needed in time order",
                      channel, t / 1000.0, g->t0_ms / 1000.0);
    c.in_block = true;
    c.block_first = c.block_last = data_index;
    c.block_count = 1;
    c.block_spacing = 0;
    c.block_skip = 0;
    if (g->block_width > c.width && !g->placing)
        c.width = g->block_width;
    g->touched[g->touched_count++] = channel;
    if (!c.started) {
        c.started = true;
        if (!g->placing)
            c.first_ms = t;
        if (c.rate.num != 0)
            return place_first(g, channel, t);
        // The rate comes with the block's second sample of the channel, or
        // at the block's end.
        c.pending = true;
        c.pending_absent = value == nullptr;
        c.pending_value = value != nullptr ? *value : 0;
        return 2;
    }
    // Less than a period off the slot that is due: that slot (stamps that
    // jitter by up to half a period each differ by less than one).  Beyond,
    // a gap or an overlap: the slot nearest the sample's time, less the
    // offset the channel's blocks have kept from their slots (so that the
    // jitter of the two stamps around a gap does not move what follows it
    // by a slot, and a clock that drifts from the rate is followed).
    const double due = c.previous_ms + c.period_ms;
    const double late = (t - due) / c.period_ms;
    const double slot_ms = g->t0_ms + c.phase_ms;  // the time of slot 0
    const double step = late > -1.0 && late < 1.0
                            ? 0.0
                            : std::round((t - slot_ms - c.offset_ms) / c.period_ms) - static_cast<double>(c.next_slot);
    if (!(static_cast<double>(c.next_slot) + step < SLOT_LIMIT))
        return refuse(g, "ch %u: a sample at %.3f s, too far from the recording's start (%.3f s) to be placed", channel,
                      t / 1000.0, g->t0_ms / 1000.0);
    const auto follow = [&c, t, slot_ms]() {
        // An average over about the last eight blocks.
        const double off = t - slot_ms - static_cast<double>(c.block_slot) * c.period_ms;
        c.offset_ms += (off - c.offset_ms) / 8.0;
    };
    if (step >= 0) {
        c.block_slot = c.next_slot + static_cast<uint64_t>(step);
        follow();
        return 0;
    }
    // An overlap: the samples for slots before next_slot are passed over
    // (`step` is finite: beyond -SLOT_LIMIT it goes no further back than that).
    const uint64_t back = static_cast<uint64_t>(-std::max(step, -SLOT_LIMIT));
    c.block_slot = c.next_slot - back;  // modulo 2^64
    c.block_skip = back;
    if (back <= c.next_slot)
        follow();
    return 0;
}

int passed_over(Grid *g, uint32_t channel)
{
    GridChannel &c = g->channel[channel];
    if (g->placing)
        return 0;
    const uint64_t passed = std::min<uint64_t>(c.block_skip, c.block_count);
    c.overlapped += passed;
    // Their slots, those from 0 on.
    const uint64_t end = c.block_slot + passed;  // modulo 2^64, as block_slot
    const bool below_zero = c.block_slot > c.next_slot;
    const uint64_t first = below_zero ? 0 : c.block_slot;
    if (below_zero && (end > c.next_slot || end == 0))
        return 0;
    return c.overlaps.push(SlotRange{first, end}) ? 0 : out_of_memory(g);
}

int before_file(void *data, uint32_t file_index)
{
    Grid *g = static_cast<ReadingBase *>(data)->grid;
    return g->before_file != nullptr ? g->before_file(g->before_data, file_index) : 0;
}

int read(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged, RecordingDataInitFunction init,
         RecordingDataAppendFunction append, RecordingDataAppendRunFunction run, void *data)
{
    if (recording_check_data_format(meta))
        return 1;
    return read_data_files(meta, DataFilesReader{init, append, run, data, &g->rules.released, before_file}, damaged);
}

void begin_placement(Grid *g)
{
    // The rates, the selection and T0 are the analysis's; the tracking starts
    // afresh, with the block acceptance.
    sample_rules_free(&g->rules);
    g->rules = SampleRules();
    g->placing = true;
    g->block_open = false;
    g->touched_count = 0;
    for (GridChannel &c : g->channel) {
        c.started = c.in_block = c.pending = false;
        c.next_slot = 0;
        c.offset_ms = 0;
    }
}

int end_placement(Grid *g)
{
    for (uint32_t k = 0; k < BLOCK_CHANNELS; k++) {
        const GridChannel &c = g->channel[k];
        if (c.selected && c.next_slot != c.end_slot)
            return changed(g);
    }
    return 0;
}

}  // namespace grid_detail

int grid_analyse(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged,
                 int (*before_file)(void *data, uint32_t file_index), void *before_data)
{
    g->before_file = before_file;
    g->before_data = before_data;
    for (GridChannel &c : g->channel) {
        c.min = INT32_MAX;
        c.max = INT32_MIN;
    }
    Analysis analysis;
    if (grid_detail::read_with(g, analysis, meta, damaged))
        return 1;
    for (GridChannel &c : g->channel) {
        c.end_slot = c.next_slot;
        c.last_ms = c.previous_ms;
        if (g->layout_only && c.samples > c.absent && c.width >= 1 && c.width <= 4) {
            // The range of the widest data width.
            c.min = static_cast<int32_t>(-(int64_t{1} << (8 * c.width - 1)));
            c.max = static_cast<int32_t>((int64_t{1} << (8 * c.width - 1)) - 1);
        }
    }
    return 0;
}
