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
// comes within half a period of where that slot is due (so that a clock
// that drifts against the nominal rate does not break the grid); a later one
// leaves the slots between empty (a gap), an earlier one is refused: a grid
// holds samples in time order.  What a grid cannot hold is refused with a
// ValueError that says why: a channel whose rate changes, whose samples do
// not lie at a regular interval in a block, a block without a rate, a time
// stamp that is not a number.
//
// A reading goes through the data files twice: the analysis finds every
// channel's rate, phase, value range and runs of slots, and the placement
// hands each sample to a sink with its slot.  Both use one tracker, so that
// they give every sample the same slot.  Everything here runs without the
// interpreter lock while a data file is read: it allocates with the raw
// allocator and raises through the release.
#ifndef QVS_GRID_H
#define QVS_GRID_H

#include "arrays.h"

#include "core/raw_vector.h"

#include <cstdint>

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
    int32_t min, max;              // of the values (when samples > absent; INT32_MAX and INT32_MIN while none)
    uint32_t width;                // the widest data width of its blocks
    RawVector<SlotRange> runs;     // slots with a sample (a value or absent), merged, in order
    RawVector<SlotRange> absents;  // slots whose sample is absent, merged, in order

    // The tracking of one reading.
    bool started;        // has had a sample in this reading
    uint64_t next_slot;  // the slot after the last sample's so far
    double previous_ms;  // time of the last sample so far
    bool in_block;
    bool pending;  // the first sample waits for the rate (first block, analysis)
    bool pending_absent;
    int32_t pending_value;
    uint32_t block_first, block_last, block_count, block_spacing;
    uint64_t block_slot;  // slot of the block's first sample of the channel
};

struct Grid {
    SampleRules rules;  // block acceptance and sample times, as the exporters have them
    GridChannel channel[ARRAYS_CHANNELS];
    bool all_channels;  // every channel with a sample is selected
    bool placing;       // the placement: rates known, samples go to `put`
    bool has_t0;
    double t0_ms;
    // The block in progress.
    bool block_open;
    uint32_t block_rate, block_length, block_width;
    uint32_t touched[ARRAYS_CHANNELS];
    uint32_t touched_count;
    // The caller's hook before each data file.
    int (*before_file)(void *data, uint32_t file_index);
    void *before_data;
};

// A Grid from the raw allocator, constructed zeroed, and freed with what it
// holds.  The caller checks `grid` (null: out of memory).
struct GridOwner {
    Grid *grid;
    GridOwner();
    ~GridOwner();
    GridOwner(const GridOwner &) = delete;
    GridOwner &operator=(const GridOwner &) = delete;
};

// Selects `channel` (below ARRAYS_CHANNELS).
inline void grid_select(Grid *g, uint32_t channel)
{
    g->channel[channel].selected = true;
}

// Reads the opened recording's data files for the analysis (the grid fresh,
// its channels selected or `all_channels` set).  Afterwards every selected
// channel with a sample has its rate, phase, range and runs.  `damaged` and
// `before_file` as for arrays_read_recording.  0, or 1 with an exception set.
// Lock held.
int grid_analyse(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged,
                 int (*before_file)(void *data, uint32_t file_index) = nullptr, void *before_data = nullptr);

// Reads the data files again and hands every sample of a selected channel to
// `put.put(channel, slot, value)` (value null: absent; 0, or 1 with an
// exception raised through the grid's release), in the order of the files.
// The grid is the analysis's (its rates are kept, the rest is tracked
// afresh).  A recording that reads otherwise than it did for the analysis (a
// file changed in between) fails with RuntimeError.  0, or 1 with an
// exception set.  Lock held.  (grid_track.h)
template <class Put>
int grid_place(Grid *g, RecordingMeta *meta, RecordingDamageList *damaged, Put &put,
               int (*before_file)(void *data, uint32_t file_index) = nullptr, void *before_data = nullptr);

// The rate as a number of samples per second.
inline double grid_rate_hz(GridRate rate)
{
    return static_cast<double>(rate.num) / static_cast<double>(rate.den);
}

#include "grid_track.h"

#endif
