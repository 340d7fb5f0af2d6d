// The readings of a grid (grid.h): the analysis and the placement, and the
// tracker they share, the decoder's callbacks that give every sample of a
// selected channel its slot and hand it to a taker, the analysis's (which
// counts) or the placement's (which writes).  A template over the taker, so
// that the placement's per-sample work is inlined into the loop over the
// decoder's runs.
#ifndef QVS_NATIVE_GRID_GRID_TRACK_H
#define QVS_NATIVE_GRID_GRID_TRACK_H

#include "qvs/grid/grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Reads the opened recording's data files for the analysis (the grid fresh,
// its channels selected or `all_channels` set).  Afterwards every selected
// channel with a sample has its rate, phase, range and runs.  `damaged` and
// `before_file` as for read_data_files (reading/read.h).  0, or 1 with an exception set.
// Lock held.
int grid_analyse(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged,
                 int (*before_file)(void *data, uint32_t file_index) = nullptr, void *before_data = nullptr);

// Reads the data files again and hands every sample of a selected channel to
// `put.put(channel, slot, value)` (value null: absent; 0, or 1 with an
// exception raised through the grid's release), in the order of the files.
// The grid is the analysis's (its rates are kept, the rest is tracked
// afresh).  A recording that reads otherwise than it did for the analysis (a
// file changed in between) fails with RuntimeError (kind "changed").  0, or
// 1 with an exception set.  Lock held.
template <class Put>
int grid_place(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged, Put &put,
               int (*before_file)(void *data, uint32_t file_index) = nullptr, void *before_data = nullptr);

// The tracker's parts that do not depend on the taker (grid_track.cpp).
namespace grid_detail {

// Raises ValueError of kind "irregular-samples" with a printf-style message
// through the grid's release: the grid cannot hold the recording.
int refuse(Grid *g, const char *format, ...);
// Raises the RuntimeError (kind "changed") of data files that changed
// between the readings.
int changed(Grid *g);
// The slot of a channel's first sample at `t` into its block_slot (and, in
// the analysis, its phase).
int place_first(Grid *g, uint32_t channel, double t);
// The rate of a block's samples of a channel `spacing` indexes apart: taken
// as the channel's when it has none, else checked against it.
int block_rate(Grid *g, uint32_t channel, uint32_t spacing);
// Where a block's first sample of a channel goes: 0 with its block_slot set,
// 2 when it waits for the channel's rate (kept pending), 1 on failure.
int open_channel(Grid *g, uint32_t channel, uint32_t data_index, const int32_t *value);
// Counts the samples of the block just closed that overlapped the
// channel's, and (in the analysis) keeps their slots.  0, or 1 raised.
int passed_over(Grid *g, uint32_t channel);
// Resets the tracking for the placement.
void begin_placement(Grid *g);
// Whether the placement met every sample of the analysis: 0, or 1 raised.
int end_placement(Grid *g);
// Runs the caller's hook before each data file (`data`: a Reading).
int before_file(void *data, uint32_t file_index);
// Reads the data files with the reader's callbacks and the grid's rules.
int read(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged, RecordingDataInitFunction init,
         RecordingDataAppendFunction append, RecordingDataAppendRunFunction run, void *data);

// What the decoder's callbacks are handed: the grid and the taker.
struct ReadingBase {
    Grid *grid;
};
template <class Taker>
struct Reading : ReadingBase {
    Taker *taker;
};

template <class Taker>
int resolve_pending(Grid *g, Taker &taker, uint32_t channel)
{
    GridChannel &c = g->channel[channel];
    c.pending = false;
    if (place_first(g, channel, c.first_ms))
        return 1;
    return taker.take(g, channel, c.block_slot, c.pending_absent ? nullptr : &c.pending_value);
}

// Whether a sample of the block in progress lies in the grid's window;
// notes where the channel's samples lie in the block, in the window or not.
inline bool in_window(Grid *g, GridChannel &c, uint32_t data_index)
{
    if (c.seen_block != g->block_serial) {
        c.seen_block = g->block_serial;
        c.seen_spacing = 0;
    } else if (c.seen_spacing == 0) {
        c.seen_spacing = data_index - c.seen_index;
    }
    c.seen_index = data_index;
    const double t = sample_rules_time(&g->rules, data_index);
    return t >= g->window_start_ms && t < g->window_stop_ms;
}

template <class Taker>
inline int sample(Grid *g, Taker &taker, uint32_t data_index, uint32_t channel, const int32_t *value)
{
    GridChannel &c = g->channel[channel];
    if (g->windowed && !in_window(g, c, data_index))
        return 0;
    if (c.in_block) {
        const uint32_t step = data_index - c.block_last;
        if (c.block_count == 1) {
            c.block_spacing = step;
            if (block_rate(g, channel, step) || (c.pending && resolve_pending(g, taker, channel)))
                return 1;
        } else if (step != c.block_spacing) {
            if (g->placing)
                return changed(g);
            return refuse(g,
                          "ch %u: its samples in the block at %.3f s are not at a regular interval (%u, then %u "
                          "apart): a sample rate is needed",
                          channel, g->rules.time_stamp / 1000.0, c.block_spacing, step);
        }
        c.block_last = data_index;
        if (c.block_count < c.block_skip) {  // its slot is taken: passed over
            c.block_count++;
            return 0;
        }
        return taker.take(g, channel, c.block_slot + c.block_count++, value);
    }
    if (!c.selected) {
        if (!g->all_channels || g->placing)
            return 0;
        c.selected = true;
    }
    const int opened = open_channel(g, channel, data_index, value);
    if (opened != 0)
        return opened & 1;
    return c.block_skip > 0 ? 0 : taker.take(g, channel, c.block_slot, value);  // an overlap's: passed over
}

// The end of the block in progress: each channel's rate when the block held
// one sample of it, its run of slots, and where it stands.
template <class Taker>
int close_block(Grid *g, Taker &taker)
{
    if (!g->block_open)
        return 0;
    g->block_open = false;
    for (uint32_t i = 0; i < g->touched_count; i++) {
        const uint32_t channel = g->touched[i];
        GridChannel &c = g->channel[channel];
        // One sample of the channel in the block: its rate is the block's
        // over the block's length (one frame of interleaved channels), or
        // over the spacing of its samples there that the window left out.
        const bool spaced = g->windowed && c.seen_block == g->block_serial && c.seen_spacing != 0;
        if (c.block_count == 1 && c.rate.num == 0 && block_rate(g, channel, spaced ? c.seen_spacing : g->block_length))
            return 1;
        if (c.pending && resolve_pending(g, taker, channel))
            return 1;
        c.in_block = false;
        if (c.block_skip > 0 && passed_over(g, channel))
            return 1;
        if (c.block_count <= c.block_skip)
            continue;  // the whole block overlaps: the channel stands where it stood
        if (taker.close_run(g, channel, c.block_slot + c.block_skip, c.block_slot + c.block_count))
            return 1;
        c.next_slot = c.block_slot + c.block_count;
        c.previous_ms = sample_rules_time(&g->rules, c.block_last);
    }
    g->touched_count = 0;
    return 0;
}

template <class Taker>
int32_t on_block(RecordingDataDecodeState *state, void *_data)
{
    auto *r = static_cast<Reading<Taker> *>(_data);
    Grid *g = r->grid;
    if (close_block(g, *r->taker))
        return 1;
    sample_rules_accept_block(&g->rules, state);
    if (!g->rules.valid_time_stamp)
        return -1;
    const uint32_t n = state->format == 0 ? 1 : state->data_length;
    if (n == 0)
        return -1;
    // A block wholly outside the window gives nothing.
    if (g->windowed &&
        (g->rules.time_stamp >= g->window_stop_ms || sample_rules_time(&g->rules, n - 1) < g->window_start_ms))
        return -1;
    g->block_serial++;
    // A single-channel block of a channel not selected is passed over.
    if (state->format <= 1 && (g->placing || !g->all_channels) && !g->channel[state->channel].selected)
        return -1;
    state->channels_only = g->layout_only && !g->placing;
    if (state->channels_only && state->data_width > g->layout_width) {
        g->layout_wider = true;
        return refuse(g, "a block %u bytes wide, wider than the layout's analysis takes", state->data_width);
    }
    g->block_open = true;
    g->block_rate = state->format == 0 ? 0 : state->sample_rate;
    g->block_length = n;
    g->block_width = state->data_width;
    return 0;
}

template <class Taker>
int32_t on_sample(RecordingDataDecodeState *, uint32_t data_index, uint32_t, uint32_t channel, const int32_t *value,
                  void *_data)
{
    auto *r = static_cast<Reading<Taker> *>(_data);
    return sample(r->grid, *r->taker, data_index, channel % BLOCK_CHANNELS, value);
}

// The smallest and largest of the `count` values of each of `lanes` lanes
// (value i is lane i % lanes's; lanes at most count), in one pass.
inline void lane_ranges(const int32_t *values, uint32_t count, uint32_t lanes, int32_t *low, int32_t *high)
{
    std::memcpy(low, values, lanes * sizeof *low);
    std::memcpy(high, values, lanes * sizeof *high);
    uint32_t i = lanes;
    if (lanes == 8) {
        // The common frame, in vectors of four (the compiler's generic
        // vectors: SIMD where the machine has it): a comparison gives each
        // element all ones or zero, which picks the smaller or larger.
        typedef int32_t Four __attribute__((vector_size(16)));
        Four low0, low1, high0, high1;
        std::memcpy(&low0, low, 16);
        std::memcpy(&low1, low + 4, 16);
        high0 = low0;
        high1 = low1;
        for (; i + 8 <= count; i += 8) {
            Four v0, v1;
            std::memcpy(&v0, values + i, 16);
            std::memcpy(&v1, values + i + 4, 16);
            const Four below0 = (v0 < low0);
            const Four below1 = (v1 < low1);
            const Four above0 = (v0 > high0);
            const Four above1 = (v1 > high1);
            low0 = (v0 & below0) | (low0 & ~below0);
            low1 = (v1 & below1) | (low1 & ~below1);
            high0 = (v0 & above0) | (high0 & ~above0);
            high1 = (v1 & above1) | (high1 & ~above1);
        }
        std::memcpy(low, &low0, 16);
        std::memcpy(low + 4, &low1, 16);
        std::memcpy(high, &high0, 16);
        std::memcpy(high + 4, &high1, 16);
    }
    for (; i + lanes <= count; i += lanes)
        for (uint32_t k = 0; k < lanes; k++) {
            low[k] = std::min(low[k], values[i + k]);
            high[k] = std::max(high[k], values[i + k]);
        }
    for (uint32_t k = 0; i + k < count; k++) {
        low[k] = std::min(low[k], values[i + k]);
        high[k] = std::max(high[k], values[i + k]);
    }
}

// A run whose channels come round in a fixed order of `lanes` channels,
// each already sampled at that spacing in the block: each lane's samples go
// to the taker at once.  False when the run is not like that (nothing taken).
template <class Taker>
bool take_lanes(Grid *g, Taker &taker, uint32_t first_index, uint32_t count, const uint8_t *channels,
                const int32_t *values, int *failed)
{
    const uint32_t lanes = g->channel[channels[0]].block_spacing;
    if (lanes == 0 || lanes > count)
        return false;
    // A run that the window cuts goes sample by sample.
    if (g->windowed && !(sample_rules_time(&g->rules, first_index) >= g->window_start_ms &&
                         sample_rules_time(&g->rules, first_index + count - 1) < g->window_stop_ms))
        return false;
    // Each channel byte equals the one a frame before it.
    if (std::memcmp(channels + lanes, channels, count - lanes) != 0)
        return false;
    for (uint32_t k = 0; k < lanes; k++) {
        const GridChannel &c = g->channel[channels[k]];
        const bool skipped = !c.in_block && !c.selected && (g->placing || !g->all_channels);
        if (!skipped && !(c.in_block && c.block_count >= 2 && c.block_count >= c.block_skip &&
                          c.block_spacing == lanes && first_index + k - c.block_last == lanes))
            return false;
    }
    if constexpr (Taker::RANGES) {
        // Each lane's smallest and largest value, in one pass over the run.
        int32_t low[RECORDING_RUN_MAX], high[RECORDING_RUN_MAX];
        const bool layout_only = g->layout_only;
        if (!layout_only)
            lane_ranges(values, count, lanes, low, high);
        for (uint32_t k = 0; k < lanes; k++) {
            GridChannel &c = g->channel[channels[k]];
            if (!c.in_block)
                continue;
            const uint32_t n = (count - k + lanes - 1) / lanes;
            if (layout_only)
                g->channel[channels[k]].samples += n;
            else
                taker.take_range(g, channels[k], n, low[k], high[k]);
            c.block_count += n;
            c.block_last = first_index + k + (n - 1) * lanes;
        }
    } else {
        for (uint32_t k = 0; k < lanes; k++) {
            GridChannel &c = g->channel[channels[k]];
            if (!c.in_block)
                continue;
            const uint32_t n = (count - k + lanes - 1) / lanes;
            if (taker.take_many(g, channels[k], c.block_slot + c.block_count, values + k, lanes, n)) {
                *failed = 1;
                return true;
            }
            c.block_count += n;
            c.block_last = first_index + k + (n - 1) * lanes;
        }
    }
    *failed = 0;
    return true;
}

template <class Taker>
int32_t on_run(RecordingDataDecodeState *, uint32_t first_index, uint32_t count, const uint8_t *channels,
               const int32_t *values, void *_data)
{
    auto *r = static_cast<Reading<Taker> *>(_data);
    Grid *g = r->grid;
    Taker &taker = *r->taker;
    int failed;
    if (count > 0 && take_lanes(g, taker, first_index, count, channels, values, &failed))
        return failed;
    for (uint32_t k = 0; k < count; k++)
        if (sample(g, taker, first_index + k, channels[k], &values[k]))
            return 1;
    return 0;
}

template <class Taker>
int read_with(Grid *g, Taker &taker, RecordingMeta *meta, RecordingDamageList *damaged)
{
    Reading<Taker> reading;
    reading.grid = g;
    reading.taker = &taker;
    if (read(g, meta, damaged, on_block<Taker>, on_sample<Taker>, on_run<Taker>, &reading))
        return 1;
    return close_block(g, taker);
}

// The placement's taker: the sample handed to the caller's `put`, which
// keeps within what the analysis found (a sink's slots end at the channel's
// end_slot); end_placement checks that every channel got as far as then.
template <class Put>
struct Placing {
    static constexpr bool RANGES = false;  // take_many for each lane of a run
    Put &put;
    int take(Grid *, uint32_t channel, uint64_t slot, const int32_t *value) { return put.put(channel, slot, value); }
    int take_many(Grid *, uint32_t channel, uint64_t slot, const int32_t *values, uint32_t stride, uint32_t n)
    {
        return put.put_many(channel, slot, values, stride, n);
    }
    int close_run(Grid *, uint32_t, uint64_t, uint64_t) { return 0; }
};

}  // namespace grid_detail

template <class Put>
int grid_place(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged, Put &put,
               int (*before_file)(void *data, uint32_t file_index), void *before_data)
{
    grid_detail::begin_placement(g);
    g->before_file = before_file;
    g->before_data = before_data;
    grid_detail::Placing<Put> placing{put};
    if (grid_detail::read_with(g, placing, meta, damaged))
        return 1;
    return grid_detail::end_placement(g);
}

#endif
