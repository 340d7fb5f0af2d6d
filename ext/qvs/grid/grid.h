// Sample grids: each channel's samples on the slots of its own sample rate,
// as formats with one rate per signal (EDF, a numpy array per channel) hold
// them.
//
// A channel's rate comes from the block headers: a block of rate R whose
// samples of the channel lie `spacing` indexes apart (every index in a
// single-channel block, one in four for four interleaved channels) gives
// R / spacing samples per second.  Slot k of a channel is the time
// T0 + phase + k * period, where T0 is the time stamp of the first block with
// a sample of a selected channel, period = 1 / rate, and the phase (below
// one period) is where the channel's first sample lies after its first slot
// (0.5 ms for the second of four channels interleaved at 2000 per second).
//
// The samples of a block follow each other slot by slot.  A block's first
// sample of a channel takes the slot after the channel's last one when it
// comes less than one period before or after where that slot is due, counted
// on from the block before (so that time stamps that jitter by up to half a
// period around the device's clock, and a clock that drifts against the
// nominal rate, do not break the grid).  A block a period or more later
// leaves the slots between empty (a gap); one a period or more earlier
// overlaps the samples before: its samples whose slots are taken already are
// passed over and counted (`overlapped`, and their slots in `overlaps`), the
// rest go on from the channel's last slot.  What a grid cannot hold is
// refused with a ValueError (kind "irregular-samples") that says why: a
// channel whose rate changes, whose samples do not lie at a regular interval
// in a block, a block without a rate, a time stamp that is not a number, a
// channel whose first sample comes before the recording's first block.
//
// A reading goes through the data files twice: the analysis finds every
// channel's rate, phase, value range and runs of slots (or, `layout_only`,
// all but the values' range, without decoding the values), and the
// placement hands each sample to a sink with its slot.  Both use one tracker, so that
// they give every sample the same slot (grid_track.h).  Everything here
// runs without the interpreter lock while a data file is read: it allocates
// with the raw allocator and raises through the release.
#ifndef QVS_NATIVE_GRID_GRID_H
#define QVS_NATIVE_GRID_GRID_H

#include "core/raw_vector.h"
#include "core/recording_damage.h"
#include "core/sample_rules.h"

#include <cmath>
#include <cstdint>
#include <new>

// Samples per second as a reduced fraction num / den; num 0: not known.
struct GridRate {
    uint32_t num, den;
};

// The slots [first, end).
struct SlotRange {
    uint64_t first, end;
};

struct GridChannel {
    bool selected;
    // What the analysis found (kept by the placement).
    GridRate rate;
    double period_ms;   // 1000 / rate
    double first_ms;    // time of the first sample
    double phase_ms;    // first_ms - (T0 + first slot * period), in [0, period)
    double last_ms;     // time of the last sample
    uint64_t end_slot;  // the slot after the last sample's
    uint64_t samples, absent;
    int32_t min, max;               // of the values (when samples > absent; INT32_MAX and INT32_MIN while none)
    uint32_t width;                 // the widest data width of its blocks
    RawVector<SlotRange> runs;      // slots with a sample (a value or absent), merged, in order
    RawVector<SlotRange> absents;   // slots whose sample is absent, merged, in order
    uint64_t overlapped;            // samples passed over: their slots were taken already
    RawVector<SlotRange> overlaps;  // the slots those samples came for, a range a block (from 0 on)

    // The tracking of one reading.
    bool started;        // has had a sample in this reading
    uint64_t next_slot;  // the slot after the last sample's so far
    double previous_ms;  // time of the last sample so far
    double offset_ms;    // how far the blocks' first samples lie from their slots' times, averaged over blocks
    bool in_block;
    bool pending;  // the first sample waits for the rate (first block, analysis)
    bool pending_absent;
    int32_t pending_value;
    uint32_t block_first, block_last, block_count, block_spacing;
    uint64_t block_slot;  // slot of the block's first sample of the channel (modulo 2^64: below 0 in an overlap)
    uint64_t block_skip;  // the block's first samples of the channel that are passed over (an overlap)
    // With a window: the block (its serial) and index of the channel's last
    // sample met, in the window or not, and the spacing of its samples there,
    // so that a block cut by the window still tells the channel's rate.
    uint64_t seen_block;
    uint32_t seen_index, seen_spacing;
};

struct Grid {
    SampleRules rules;  // block acceptance and sample times, as the exporters have them
    GridChannel channel[BLOCK_CHANNELS];
    bool all_channels;  // every channel with a sample is selected
    // The samples read: those with window_start_ms <= t < window_stop_ms
    // (`windowed`), or all.  T0 is then the time of the first sample read,
    // and the samples outside go nowhere, as if the recording held none.
    bool windowed;
    double window_start_ms, window_stop_ms;
    bool placing;  // the placement: rates known, samples go to `put`
    // An analysis of the layout only: where the samples lie, not their
    // values (the decoder hands over channels without decoding values), for
    // a caller to whom a data width up to `layout_width` says all it needs
    // of the values.  A block wider than that stops it (`layout_wider`, with
    // an exception for the caller to clear), and afterwards each channel's
    // range is its widest data width's.
    bool layout_only;
    bool layout_wider;
    uint32_t layout_width;
    bool has_t0;
    double t0_ms;
    // The block in progress.
    bool block_open;
    uint32_t block_rate, block_length, block_width;
    uint64_t block_serial;  // blocks opened so far
    uint32_t touched[BLOCK_CHANNELS];
    uint32_t touched_count;
    // The caller's hook before each data file.
    int (*before_file)(void *data, uint32_t file_index);
    void *before_data;
};

// A Grid from the raw allocator, constructed zeroed, and freed with what it
// holds.  The caller checks `grid` (null: out of memory).
struct GridOwner {
    Grid *grid;
    GridOwner() : grid(static_cast<Grid *>(PyMem_RawMalloc(sizeof(Grid))))
    {
        if (grid != nullptr)
            new (grid) Grid();
    }
    ~GridOwner()
    {
        if (grid == nullptr)
            return;
        sample_rules_free(&grid->rules);
        grid->~Grid();
        PyMem_RawFree(grid);
    }
    GridOwner(const GridOwner &) = delete;
    GridOwner &operator=(const GridOwner &) = delete;
};

// Selects `channel` (below BLOCK_CHANNELS).
inline void grid_select(Grid *g, uint32_t channel)
{
    g->channel[channel].selected = true;
}

// Reads only the samples with start_ms <= t < stop_ms (infinities: no
// bound).  Before the analysis.
inline void grid_window(Grid *g, double start_ms, double stop_ms)
{
    g->windowed = start_ms > -INFINITY || stop_ms < INFINITY;
    g->window_start_ms = start_ms;
    g->window_stop_ms = stop_ms;
}

// The rate as a number of samples per second.
inline double grid_rate_hz(GridRate rate)
{
    return static_cast<double>(rate.num) / static_cast<double>(rate.den);
}

#endif
