#include "recording_damage.h"

#include "recording_stream.h"
#include "sample_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// How far after the block before it a block taken up again after a damaged
// place may lie.  Time stamps count milliseconds from the recording's start;
// a recording that went on after a pause of hours, a device that restarted,
// a clock that jitters all stay far within a week, while the time stamp of a
// "block" read from sample bytes takes its exponent from them and lands
// almost anywhere in the range of a double (4.8e306 ms is such a one): a
// block beyond the bound is a damaged place, not data.  A gap is measured
// from the block before (not from the recording's start), so that long
// recordings are judged as short ones.
constexpr double RESYNC_MAX_GAP_MS = 7.0 * 24 * 3600 * 1000;

// A run of one byte value (0x00 of a zeroed sector, 0xff of an erased one)
// that reaches from the block before a header into it, or into the samples
// from a header's length field, is taken for damage when it is at least this
// long: short runs of those bytes are common in real samples (a channel at
// its rail), a sector's is hundreds of bytes.
constexpr uint64_t FILL_MIN = 16;

bool is_fill(int byte)
{
    return byte == 0x00 || byte == 0xff;
}

// Bytes of the file read through a window, so that walking the headers of
// small blocks, reading the channel bytes of blocks, and trying every offset
// after a damaged one, reads the file in large pieces.
class ScanReader {
public:
    static constexpr size_t WINDOW = 64 * 1024;

    ScanReader(FILE *file, int fd, uint8_t *buffer) : file_(file), fd_(fd), buffer_(buffer) {}

    // The `n` bytes (at most WINDOW) from `offset` on, which the caller
    // knows the file holds; null when they cannot be read (failed() then
    // says so).  A refill puts them at the window's start, or at its end
    // when `backward` (for reading towards the file's start).
    const uint8_t *at(uint64_t offset, size_t n, bool backward = false)
    {
        if (offset >= base_ && offset + n <= base_ + filled_)
            return buffer_ + (offset - base_);
        base_ = !backward ? offset : offset + n > WINDOW ? offset + n - WINDOW : 0;
        filled_ = fill(base_);
        return offset + n <= base_ + filled_ ? buffer_ + (offset - base_) : nullptr;
    }
    // The byte at `offset`, or -1.
    int byte(uint64_t offset)
    {
        const uint8_t *p = at(offset, 1);
        return p != nullptr ? *p : -1;
    }
    bool failed() const { return failed_; }

private:
    size_t fill(uint64_t offset)
    {
        if (fd_ < 0) {
            if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
                failed_ = true;
                return 0;
            }
            const size_t got = std::fread(buffer_, 1, WINDOW, file_);
            failed_ = failed_ || std::ferror(file_) != 0;
            return got;
        }
        return recording_read_at(fd_, buffer_, WINDOW, offset, &failed_);
    }

    FILE *file_;
    int fd_;
    uint8_t *buffer_;
    uint64_t base_ = 0;
    size_t filled_ = 0;
    bool failed_ = false;
};

// Where the run of the byte `f` that ends just before `until` begins (not
// before `floor`): `until` itself when the byte before it is another.
uint64_t byte_run_start(ScanReader &r, int f, uint64_t until, uint64_t floor)
{
    uint64_t at = until;
    while (at > floor) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(at - floor, 4096));
        const uint8_t *p = r.at(at - n, n, true);
        if (p == nullptr)
            return at;
        size_t k = n;
        while (k > 0 && p[k - 1] == f)
            k--;
        at -= n - k;
        if (k > 0)
            break;
    }
    return at;
}

// Where the run of the byte `f` from `from` on ends (not beyond `limit`).
uint64_t byte_run_end(ScanReader &r, int f, uint64_t from, uint64_t limit)
{
    uint64_t at = from;
    while (at < limit) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - at, 4096));
        const uint8_t *p = r.at(at, n);
        if (p == nullptr)
            return at;
        size_t k = 0;
        while (k < n && p[k] == f)
            k++;
        at += k;
        if (k < n)
            break;
    }
    return at;
}

struct Header : BlockHeaderFields {
    uint64_t size;  // of the whole block
};

enum Check { GOOD, CUT, UNREADABLE, BAD_FORMAT, BAD_WIDTH, BAD_TIME };

// The header at `offset` (the block fits before `end`, or it is CUT).
Check parse(ScanReader &r, uint64_t offset, uint64_t end, Header *h)
{
    const uint64_t left = end - offset;
    if (left < BLOCK_HEADER_SIZE)
        return CUT;
    const size_t n = left < BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE ? BLOCK_HEADER_SIZE
                                                                        : BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE;
    const uint8_t *p = r.at(offset, n);
    if (p == nullptr)
        return UNREADABLE;
    const bool whole = block_header_read(p, n, h);
    if (h->format > 3)
        return BAD_FORMAT;
    if (h->width < 1 || h->width > 4)
        return BAD_WIDTH;
    if (!std::isfinite(h->time_stamp))
        return BAD_TIME;
    if (!whole)
        return CUT;
    h->size = block_size(h->format, h->count, h->width);
    return h->size <= left ? GOOD : CUT;
}

// The time of the last of a block's first `count` samples.
double last_sample_time(const Header &h, uint32_t count)
{
    return sample_rules_block_time(h.time_stamp, h.rate, count - 1);
}

// The slot of the context's rates that a block's rate is remembered in: the
// header's channel for single-channel blocks, one for all blocks of several
// channels (whose header channel is not a sample's).
uint32_t rate_slot(const Header &h)
{
    return h.format <= 1 ? h.channel : BLOCK_CHANNELS;
}

bool bit(const uint64_t *bits, uint32_t i)
{
    return (bits[i / 64] >> (i % 64) & 1) != 0;
}

void set_bit(uint64_t *bits, uint32_t i, bool on)
{
    if (on)
        bits[i / 64] |= uint64_t{1} << (i % 64);
    else
        bits[i / 64] &= ~(uint64_t{1} << (i % 64));
}

// The good block the blocks after a damaged place must keep to.
struct Before {
    bool known;
    uint32_t device;
    double time_stamp;
};

// Whether block `h` keeps to the block before it: the same device, a time
// stamp that does not go back, nor leap beyond RESYNC_MAX_GAP_MS.
bool keeps_to(const Header &h, const Before &before)
{
    return !before.known || (h.device == before.device && h.time_stamp >= before.time_stamp &&
                             h.time_stamp - before.time_stamp <= RESYNC_MAX_GAP_MS);
}

// Whether blocks chain from `offset` on, after the block `before`:
// RECORDING_RESYNC_BLOCKS good ones, each keeping to the one before it and
// leading exactly to the next; or fewer that end exactly at `end`: at least
// two, or a single one that keeps to a known block before it and does not
// stand on the tail of a block already taken (`inside`), whose samples could
// look like a block that ends the file.
bool chains(ScanReader &r, uint64_t offset, uint64_t end, const Before &before, bool inside)
{
    Before last = before;
    for (uint32_t n = 0; n < RECORDING_RESYNC_BLOCKS; n++) {
        if (offset == end)
            return n >= 2 || (n == 1 && before.known && !inside);
        Header h;
        if (parse(r, offset, end, &h) != GOOD || !keeps_to(h, last))
            return false;
        last = Before{true, h.device, h.time_stamp};
        offset += h.size;
    }
    return true;
}

// The first offset in [from, until) where blocks chain after `before` (in a
// file that ends at `end`), or `until`; candidates below `inside_until`
// stand on the tail of a taken block.  Inside a release, a signal handler
// may stop the search (a file of random bytes is searched to its end):
// `*stopped` then says so.
uint64_t next_chain(ScanReader &r, uint64_t from, uint64_t until, uint64_t end, const Before &before,
                    uint64_t inside_until, LockRelease *released, bool *stopped)
{
    for (uint64_t q = from; q < until && q + BLOCK_HEADER_SIZE <= end; q++) {
        if (chains(r, q, end, before, q < inside_until))
            return q;
        if (r.failed())
            break;
        if (released != nullptr && (q & 0xfff) == 0 && released->check_signals(4096) != 0) {
            *stopped = true;
            break;
        }
    }
    return until;
}

uint32_t damage_kind(Check check)
{
    switch (check) {
    case CUT:
        return RECORDING_DAMAGE_CUT;
    case UNREADABLE:
        return RECORDING_DAMAGE_READ;
    case BAD_FORMAT:
        return RECORDING_DAMAGE_FORMAT;
    case BAD_WIDTH:
        return RECORDING_DAMAGE_WIDTH;
    default:
        return RECORDING_DAMAGE_TIME_STAMP;
    }
}

// Damage inside a block: where it begins, and what it is.
struct Inside {
    bool found;
    uint64_t at;
    uint32_t kind;
    uint32_t value;
};

// Room for the channel bytes of one block and the border lengths of their
// prefixes, for channel_damage.
struct ChannelWork {
    uint8_t channel[BLOCK_MAX_SAMPLES];
    uint16_t border[BLOCK_MAX_SAMPLES];
};

// Where the channel byte of sample `i` of a block of several channels lies
// (format 2: each sample is its channel byte and its value; format 3: groups
// of a presence byte and eight samples), `data` the block's first sample.
uint64_t channel_offset(const Header &h, uint64_t data, uint32_t i)
{
    const uint64_t sample = uint64_t{h.width} + 1;
    return h.format == 2 ? data + i * sample : data + i / 8 * (1 + 8 * sample) + 1 + (i % 8) * sample;
}

// The channel order of one block's samples, told sample by sample (see
// channel_damage).
class ChannelOrder {
public:
    ChannelOrder(const RecordingScanContext &context, ChannelWork *work) : context_(context), work_(work) {}

    // The kind of damage the channel byte `channel` of the block's sample
    // `i` (the samples before it told in order) shows, or 0.
    uint32_t check(uint32_t i, uint8_t channel)
    {
        if (context_.channels_listed && !bit(context_.listed, channel))
            return RECORDING_DAMAGE_CHANNEL_UNLISTED;
        work_->channel[i] = channel;
        if (round_ != 0)
            return channel != work_->channel[i - round_] ? uint32_t{RECORDING_DAMAGE_CHANNEL_ORDER} : 0;
        // The shortest round of the channels so far (Knuth, Morris and
        // Pratt's border lengths).
        uint32_t border = i > 0 ? work_->border[i - 1] : 0;
        while (border > 0 && channel != work_->channel[border])
            border = work_->border[border - 1];
        if (i > 0 && channel == work_->channel[border])
            border++;
        work_->border[i] = static_cast<uint16_t>(border);
        const uint32_t seen = i + 1, shortest = seen - border;
        if (shortest >= 2 && seen >= 2 * shortest)
            round_ = shortest;
        return 0;
    }

private:
    const RecordingScanContext &context_;
    ChannelWork *work_;
    uint32_t round_ = 0;  // the order's round, once known
};

// Whether a good block of several channels at `start` plainly has no damage
// inside: none of its channel bytes contradicts the block, and no 8-byte
// word of its samples aligned in the file is all 0x00 or all 0xff (a run of
// FILL_MIN such bytes always holds one).  Most blocks are such, and this
// looks at a word and a channel byte at a time; channel_damage looks at
// every byte of the others.  False too when the bytes cannot be read.
bool plainly_whole(ScanReader &r, uint64_t start, const Header &h, const RecordingScanContext &context,
                   ChannelWork *work)
{
    static_assert(FILL_MIN >= 15, "a run of FILL_MIN bytes must hold an aligned 8-byte word");
    const uint64_t data = start + BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE;
    const uint64_t block_end = start + h.size;
    ChannelOrder order(context, work);
    uint32_t i = 0;
    uint64_t next_channel = channel_offset(h, data, 0);
    for (uint64_t at = data; at < block_end;) {
        // Windows that end on a word's border, so that no word lies across two.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block_end - at, ScanReader::WINDOW));
        if (at + n < block_end)
            n -= static_cast<size_t>((at + n) % 8);
        const uint8_t *p = r.at(at, n);
        if (p == nullptr)
            return false;
        for (uint64_t o = (at + 7) / 8 * 8; o + 8 <= at + n; o += 8) {
            uint64_t word;
            std::memcpy(&word, p + (o - at), 8);
            if (word == 0 || word == ~uint64_t{0})
                return false;
        }
        for (; next_channel < at + n; next_channel = ++i < h.count ? channel_offset(h, data, i) : UINT64_MAX) {
            if (order.check(i, p[next_channel - at]) != 0)
                return false;
        }
        at += n;
    }
    return true;
}

// The first damage inside a good block of several channels (formats 2 and
// 3) at `start` that its bytes show, read in one pass:
// - a channel the recording does not list, where its meta file lists any;
// - a sample out of the block's own channel order: interleaved channels come
//   round in a fixed order (not necessarily each channel once a round).  The
//   order is known once the channels so far have come round twice in the
//   shortest round that repeats them, a round of two samples or more (a
//   block that begins with one channel only is not held to it); from then on
//   each sample's channel is the one a round before it;
// - a run of FILL_MIN or more bytes 0x00 or 0xff (a zeroed or erased span) in
//   a block that has a channel other than that byte's own (0 or 255): real
//   samples of several channels interleave, so that even all of them at a
//   rail make shorter runs of those bytes.  A block of that one channel at
//   its rail is data, as in format 1.
// A contradicting sample that is all 0x00 or all 0xff is damage from where
// its run of that byte begins.  False when the bytes cannot be read.
bool channel_damage(ScanReader &r, uint64_t start, const Header &h, const RecordingScanContext &context,
                    ChannelWork *work, Inside *found)
{
    *found = Inside{false, 0, 0, 0};
    if (plainly_whole(r, start, h, context, work))
        return true;
    const uint32_t w = h.width;
    const uint64_t data = start + BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE;
    const uint64_t block_end = start + h.size;
    ChannelOrder order(context, work);
    uint32_t i = 0;  // the next sample
    uint64_t next_channel = channel_offset(h, data, 0);
    // The run of 0x00 or 0xff bytes in progress, and the first long one.
    int run_byte = -1;
    uint64_t run_from = 0, long_run = UINT64_MAX;
    int long_byte = 0;
    bool other_channel[2] = {false, false};  // a channel byte other than 0, other than 255
    for (uint64_t at = data; at < block_end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block_end - at, ScanReader::WINDOW));
        const uint8_t *p = r.at(at, n);
        if (p == nullptr)
            return false;
        for (size_t k = 0; k < n; k++) {
            const uint64_t o = at + k;
            const int b = p[k];
            if (b != run_byte) {
                run_byte = is_fill(b) ? b : -1;
                run_from = o;
            } else if (o - run_from + 1 == FILL_MIN && long_run == UINT64_MAX) {
                long_run = run_from;
                long_byte = b;
            }
            if (o != next_channel)
                continue;
            const auto channel = static_cast<uint8_t>(b);
            other_channel[0] = other_channel[0] || channel != 0;
            other_channel[1] = other_channel[1] || channel != 0xff;
            const uint32_t kind = order.check(i, channel);
            if (kind == 0 && long_run != UINT64_MAX && other_channel[long_byte == 0 ? 0 : 1]) {
                *found = Inside{true, long_run, RECORDING_DAMAGE_FILL_BLOCK, static_cast<uint32_t>(long_byte)};
                return true;
            }
            if (kind != 0) {
                // Where the contradicting sample begins (format 3: with its
                // group's presence byte before the group's first).
                const uint64_t first = h.format == 3 && i % 8 == 0 ? o - 1 : o;
                *found = Inside{true, first, kind, channel};
                if (long_run != UINT64_MAX && long_run < first) {
                    *found = Inside{true, long_run, RECORDING_DAMAGE_FILL_BLOCK, static_cast<uint32_t>(long_byte)};
                } else if (is_fill(channel) && byte_run_end(r, channel, o, o + 1 + w) == o + 1 + w) {
                    // A sample all of that byte: from where the run begins.
                    found->at = std::min(first, byte_run_start(r, channel, o, data));
                    found->kind = RECORDING_DAMAGE_FILL_BLOCK;
                }
                return true;
            }
            next_channel = ++i < h.count ? channel_offset(h, data, i) : UINT64_MAX;
        }
        at += n;
    }
    if (long_run != UINT64_MAX && other_channel[long_byte == 0 ? 0 : 1])
        *found = Inside{true, long_run, RECORDING_DAMAGE_FILL_BLOCK, static_cast<uint32_t>(long_byte)};
    return true;
}

// Where a run of 0x00 or 0xff bytes (`*fill`) ends that runs from the length
// field of the header at `start` (over its rate's high byte at least) into
// the samples, FILL_MIN bytes or up to `limit` (the block's end) if that
// comes first; 0 when there is none.
uint64_t fill_into_samples(ScanReader &r, uint64_t start, uint64_t limit, int *fill)
{
    const uint64_t rate_high = start + BLOCK_HEADER_SIZE + 3;
    if (rate_high >= limit)
        return 0;
    *fill = r.byte(rate_high);
    if (!is_fill(*fill))
        return 0;
    const uint64_t want = std::min(rate_high + 1 + FILL_MIN, limit);
    const uint64_t run = byte_run_end(r, *fill, rate_high, want);
    return run == want ? run : 0;
}

// Whether the header of the good block at `start` was hit by a run of fill
// bytes: a zeroed or erased span that begins inside the length field runs
// over the rate into the samples, and the rate differs from the one the
// block's channel had last.  (A real block whose rate's high byte is 0 and
// whose samples begin at a rail has such a run too, but its rate is the
// one before.)
bool header_hit(ScanReader &r, uint64_t start, const Header &h, const RecordingScanContext &context, int *fill)
{
    if (h.format == 0 || h.count == 0)
        return false;
    const uint32_t slot = rate_slot(h);
    if (!bit(context.rate_known, slot) || context.rate[slot] == h.rate)
        return false;
    return fill_into_samples(r, start, start + h.size, fill) != 0;
}

// What taking a block changes in the context, as it was before: to go back
// to when the block is passed over or cut.
struct Saved {
    bool known;
    double last_time_ms;
    bool block_known;
    uint32_t device;
    double time_stamp;
    uint32_t slot;  // of the rate it set (BLOCK_CHANNELS + 1: none)
    bool rate_known;
    uint16_t rate;
};

// A block of the run being walked.
struct Taken {
    uint64_t start;
    Header h;
    Saved saved;
};

struct RawFree {
    void operator()(uint8_t *p) const { PyMem_RawFree(p); }
};

// One scan of one data file.
class Scan {
public:
    Scan(ScanReader &r, ChannelWork *work, uint64_t start, uint64_t end, RecordingScanContext *context,
         const RecordingScanCallbacks &callbacks, LockRelease *released)
        : r_(r), work_(work), end_(end), context_(context), callbacks_(callbacks), released_(released), pos_(start),
          run_(start)
    {
    }

    int walk();

private:
    Before before() const { return Before{context_->block_known, context_->device, context_->time_stamp}; }
    static Before before_of(const Taken &t) { return Before{t.saved.block_known, t.saved.device, t.saved.time_stamp}; }

    // Takes the block at `start` into the run (the oldest of the two kept
    // leaves them: it is final).
    void take(uint64_t start, const Header &h)
    {
        if (taken_count_ == 2) {
            taken_[0] = taken_[1];
            taken_count_ = 1;
        }
        const uint32_t slot = h.format != 0 ? rate_slot(h) : BLOCK_CHANNELS + 1;
        const bool rate_known = slot <= BLOCK_CHANNELS && bit(context_->rate_known, slot);
        taken_[taken_count_++] =
            Taken{start, h,
                  Saved{context_->known, context_->last_time_ms, context_->block_known, context_->device,
                        context_->time_stamp, slot, rate_known, rate_known ? context_->rate[slot] : uint16_t{0}}};
        keep(h, h.count);
    }
    // The context after block `h` with its first `count` samples.
    void keep(const Header &h, uint32_t count)
    {
        if (count > 0) {
            context_->known = true;
            context_->last_time_ms = last_sample_time(h, count);
        }
        context_->block_known = true;
        context_->device = h.device;
        context_->time_stamp = h.time_stamp;
        if (h.format != 0) {
            const uint32_t slot = rate_slot(h);
            set_bit(context_->rate_known, slot, true);
            context_->rate[slot] = static_cast<uint16_t>(h.rate);
        }
    }
    // The context as it was before taken block `i`, which is passed over with
    // the blocks after it.
    void restore(uint32_t i)
    {
        while (taken_count_ > i) {
            const Saved &s = taken_[--taken_count_].saved;
            context_->known = s.known;
            context_->last_time_ms = s.last_time_ms;
            context_->block_known = s.block_known;
            context_->device = s.device;
            context_->time_stamp = s.time_stamp;
            if (s.slot <= BLOCK_CHANNELS) {
                set_bit(context_->rate_known, s.slot, s.rate_known);
                context_->rate[s.slot] = s.rate;
            }
        }
    }
    // Cuts taken block `i` to its first `count` samples, passing over the
    // blocks after it: where the run then ends.
    uint64_t cut(uint32_t i, uint32_t count)
    {
        const Taken t = taken_[i];
        restore(i);
        if (count > 0 && count < t.h.count) {
            // The block as the clean copy writes it, its count lowered to
            // the samples kept, must scan as the good block it is taken for:
            // where those samples are too few for a run of fill bytes from
            // its rate on to tell a hit header from a real one (the whole
            // block is then such a run), it keeps none.
            Header kept = t.h;
            kept.count = count;
            kept.size = block_size(t.h.format, count, t.h.width);
            int fill = 0;
            if (header_hit(r_, t.start, kept, *context_, &fill))
                count = 0;
        }
        if (count == 0)
            return t.start;
        keep(t.h, count);
        if (count < t.h.count) {
            cut_start_ = t.start;
            cut_count_ = count;
        }
        return t.start + block_size(t.h.format, count, t.h.width);
    }
    // Cuts the run at `at`: the taken block it falls in keeps its samples
    // before it.  Where the run then ends.
    uint64_t cut_at(uint64_t at)
    {
        for (uint32_t i = taken_count_; i-- > 0;) {
            const Taken &t = taken_[i];
            if (t.start <= at)
                return cut(i, block_samples_within(t.h.format, t.h.count, t.h.width, at - t.start));
        }
        return at;
    }
    // Ends the run at `run_end` and reports the damaged place from there to
    // `resume`.
    int report(uint64_t run_end, uint64_t resume, uint32_t kind, uint32_t value)
    {
        const bool cut = cut_start_ < run_end && cut_start_ >= run_;
        if (run_ < run_end &&
            callbacks_.good_run(callbacks_.data,
                                RecordingRun{run_, run_end, cut ? cut_start_ : run_end, cut ? cut_count_ : 0}) != 0)
            return 1;
        RecordingDamage d{};
        d.offset = run_end;
        d.skipped = resume - run_end;
        d.kind = kind;
        d.value = value;
        d.has_last_time = context_->known;
        d.last_time_ms = context_->last_time_ms;
        run_ = resume;
        pos_ = resume;
        taken_count_ = 0;
        cut_start_ = UINT64_MAX;
        return callbacks_.damaged(callbacks_.data, d);
    }
    // After a damaged place that ends the run at `run_end`: the blocks go on
    // where they chain inside [from, until) (the tail of a block whose length
    // is trusted), or else at `until`, where the next block's header is
    // looked at: a good one goes on there, a damaged one makes the place
    // reach to where blocks chain again.
    int go_on(uint64_t run_end, uint64_t from, uint64_t until, uint32_t kind, uint32_t value)
    {
        uint64_t resume = next_chain(r_, from, until, end_, before(), until, released_, &stopped_);
        if (stopped_)
            return 1;
        if (resume == until && until < end_) {
            Header h;
            const Check check = parse(r_, until, end_, &h);
            if (check != GOOD && check != UNREADABLE) {
                resume = next_chain(r_, until + 1, end_, end_, before(), check == CUT ? UINT64_MAX : 0, released_,
                                    &stopped_);
                if (stopped_)
                    return 1;
            }
        }
        return report(run_end, resume, kind, value);
    }

    int good_block(const Header &h);
    int bad_header(Check check, const Header &h);

    ScanReader &r_;
    ChannelWork *work_;
    uint64_t end_;
    RecordingScanContext *context_;
    RecordingScanCallbacks callbacks_;
    LockRelease *released_;
    bool stopped_ = false;
    uint64_t pos_;  // the next header
    uint64_t run_;  // where the current run of good blocks began
    // The newest two blocks of the run, which damage after them may yet cut
    // or pass over; the newest one's length is not confirmed until the
    // block after it is read.
    Taken taken_[2] = {};
    uint32_t taken_count_ = 0;
    // The run's last block, when damage cut it.
    uint64_t cut_start_ = UINT64_MAX;
    uint32_t cut_count_ = 0;
};

int Scan::good_block(const Header &h)
{
    const uint64_t start = pos_;
    const uint64_t block_end = start + h.size;
    int fill = 0;
    if (header_hit(r_, start, h, *context_, &fill)) {
        // Nothing of it is trusted but where it says it ends.
        return go_on(start, start + 1, block_end, RECORDING_DAMAGE_FILL_HEADER, static_cast<uint32_t>(fill));
    }
    Inside inside{};
    if ((h.format == 2 || h.format == 3) && !channel_damage(r_, start, h, *context_, work_, &inside))
        return report(start, end_, RECORDING_DAMAGE_READ, 0);
    take(start, h);
    if (!inside.found) {
        pos_ = block_end;
        return 0;
    }
    // Damage inside it: it keeps its samples before the damage.  Where
    // blocks chain from the contradicting sample on, its length was what is
    // damaged: its samples end there.
    const uint64_t run_end = cut_at(inside.at);
    if (chains(r_, inside.at, end_, before(), true))
        return report(run_end, inside.at, RECORDING_DAMAGE_LENGTH, 0);
    return go_on(run_end, inside.at + 1, block_end, inside.kind, inside.value);
}

int Scan::bad_header(Check check, const Header &h)
{
    const uint64_t at = pos_;
    uint32_t kind = damage_kind(check);
    uint32_t value = check == BAD_FORMAT ? h.format : h.width;
    uint64_t damage = at;  // where the damage begins
    // A run of zeros or of 0xff over the header's first bytes (the format
    // and width: no header has them so) is one damaged place with the part
    // of it inside the block before.
    const uint64_t newest_start = taken_count_ > 0 ? taken_[taken_count_ - 1].start : run_;
    const int fill = r_.byte(at);
    const uint64_t four = std::min(at + 4, end_);
    if (is_fill(fill) && byte_run_end(r_, fill, at, four) == four) {
        const uint64_t s = byte_run_start(r_, fill, at, newest_start);
        if (s < at) {
            damage = s;
            kind = RECORDING_DAMAGE_FILL_HEADER;
            value = static_cast<uint32_t>(fill);
        }
    }
    if (damage == at && taken_count_ > 0) {
        const Taken &newest = taken_[taken_count_ - 1];
        // The newest block's length may be what is damaged: when blocks
        // chain again inside it, it is passed over from its start.
        const uint64_t q = next_chain(r_, newest.start + 1, at, end_, before_of(newest), at, released_, &stopped_);
        if (stopped_)
            return 1;
        if (q < at)
            return report(cut(taken_count_ - 1, 0), q, RECORDING_DAMAGE_LENGTH, 0);
        // Nor is its header confirmed: a run of zeros over its format byte
        // from far inside the block before (a zeroed span that ends inside
        // the header makes it a block of format 0), or a header that does not
        // keep to the block before it, is damage.
        const uint64_t floor = taken_count_ > 1 ? taken_[taken_count_ - 2].start : run_;
        if (r_.byte(newest.start) == 0) {
            const uint64_t s = byte_run_start(r_, 0, newest.start, floor);
            if (newest.start - s >= FILL_MIN) {
                damage = s;
                kind = RECORDING_DAMAGE_FILL_HEADER;
                value = 0;
            }
        }
        if (damage == at && !keeps_to(newest.h, before_of(newest)))
            damage = newest.start;
    }
    const uint64_t run_end = damage < at ? cut_at(damage) : at;
    // A length that runs past the end of the file claims the bytes behind
    // it as its samples, unless a run of fill bytes over it that real bytes
    // follow says it was hit.
    bool claims = check == CUT;
    int hit = 0;
    if (check == CUT && kind == RECORDING_DAMAGE_CUT && h.format != 0) {
        const uint64_t run = fill_into_samples(r_, at, end_, &hit);
        if (run != 0 && byte_run_end(r_, hit, run, end_) < end_) {
            claims = false;
            kind = RECORDING_DAMAGE_FILL_HEADER;
            value = static_cast<uint32_t>(hit);
        }
    }
    // A header cut by the end of the file, or a length that runs past it,
    // with no blocks chaining after it, is a cut; otherwise the scan goes on
    // where blocks chain again (not on one block standing on the cut block's
    // samples).
    const uint64_t resume = next_chain(r_, at + 1, end_, end_, before(), claims ? UINT64_MAX : 0, released_, &stopped_);
    if (stopped_)
        return 1;
    if (check == CUT && kind == RECORDING_DAMAGE_CUT)
        kind = resume == end_ && damage == at ? RECORDING_DAMAGE_CUT : RECORDING_DAMAGE_LENGTH;
    if (report(run_end, resume, kind, value) != 0)
        return 1;
    if (r_.failed())
        return resume < end_ ? report(resume, end_, RECORDING_DAMAGE_READ, 0) : 0;
    return 0;
}

int Scan::walk()
{
    while (pos_ < end_) {
        Header h{};
        const Check check = parse(r_, pos_, end_, &h);
        int failed;
        if (check == GOOD)
            failed = good_block(h);
        else if (check == UNREADABLE)
            return report(pos_, end_, RECORDING_DAMAGE_READ, 0);
        else
            failed = bad_header(check, h);
        if (failed != 0)
            return failed;
    }
    // (Damage cuts a block only where it ends a run.)
    if (run_ < end_ && callbacks_.good_run(callbacks_.data, RecordingRun{run_, end_, end_, 0}) != 0)
        return 1;
    return 0;
}

}  // namespace

RecordingScanContext recording_scan_context(const IntSet *channels)
{
    RecordingScanContext context{};
    for (uint32_t i = 0; channels != nullptr && i < channels->size; i++) {
        if (channels->storage[i] < BLOCK_CHANNELS) {
            set_bit(context.listed, channels->storage[i], true);
            context.channels_listed = true;
        }
    }
    return context;
}

int recording_damage_list_add(void *data, const RecordingDamage &damage)
{
    auto *list = static_cast<RecordingDamageList *>(data);
    return list->items.push(RecordingDamageList::Item{list->file_index, damage}) ? 0 : 1;
}

void recording_damage_text(const RecordingDamage &d, char *text, size_t size)
{
    switch (d.kind) {
    case RECORDING_DAMAGE_CUT:
        std::snprintf(text, size, "the file ends inside a block");
        return;
    case RECORDING_DAMAGE_FORMAT:
        std::snprintf(text, size, "no block: format %u (blocks have 0 to 3)", d.value);
        return;
    case RECORDING_DAMAGE_WIDTH:
        std::snprintf(text, size, "no block: data width %u (blocks have 1 to 4)", d.value);
        return;
    case RECORDING_DAMAGE_TIME_STAMP:
        std::snprintf(text, size, "no block: its time stamp is not a number");
        return;
    case RECORDING_DAMAGE_LENGTH:
        std::snprintf(text, size, "a block whose length leads to no block");
        return;
    case RECORDING_DAMAGE_READ:
        std::snprintf(text, size, "the bytes cannot be read (an input/output error)");
        return;
    case RECORDING_DAMAGE_FILL_HEADER:
        std::snprintf(text, size, "a run of %s bytes over a block header", d.value == 0 ? "zero" : "0xff");
        return;
    case RECORDING_DAMAGE_FILL_BLOCK:
        std::snprintf(text, size, "a run of %s bytes inside a block", d.value == 0 ? "zero" : "0xff");
        return;
    case RECORDING_DAMAGE_CHANNEL_ORDER:
        std::snprintf(text, size, "a sample of channel %u out of its block's channel order", d.value);
        return;
    case RECORDING_DAMAGE_CHANNEL_UNLISTED:
        std::snprintf(text, size, "a sample of channel %u, which the recording does not list", d.value);
        return;
    default:
        std::snprintf(text, size, "%s", d.reason);
        return;
    }
}

int recording_scan_blocks(FILE *file, int fd, uint64_t start, uint64_t end, RecordingScanContext *context,
                          const RecordingScanCallbacks &callbacks, LockRelease *released)
{
    // PyMem_RawMalloc needs no interpreter lock.
    std::unique_ptr<uint8_t, RawFree> buffer(
        static_cast<uint8_t *>(PyMem_RawMalloc(ScanReader::WINDOW + sizeof(ChannelWork))));
    if (buffer == nullptr)
        return -1;
    ScanReader r(file, fd, buffer.get());
    auto *work = reinterpret_cast<ChannelWork *>(buffer.get() + ScanReader::WINDOW);
    return Scan(r, work, start, end, context, callbacks, released).walk();
}

namespace {

// The init callback of a cut block: its count lowered to the samples it
// keeps, then the caller's own callback and data.
struct CutBlock {
    RecordingDataInitFunction init_func;
    void *append_data;
    uint32_t count;
};

int32_t cut_block_init(RecordingDataDecodeState *state, void *data)
{
    const auto *cut = static_cast<const CutBlock *>(data);
    state->data_length = cut->count;
    state->append_data = cut->append_data;
    return cut->init_func(state, cut->append_data);
}

}  // namespace

int32_t recording_decode_run(FILE *file, int fd, const RecordingRun &run, RecordingDataInitFunction init_func,
                             RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                             RecordingDataAppendRunFunction append_run)
{
    if (run.start < run.cut_start && decode_recording_file_range(file, fd, run.start, run.cut_start, init_func,
                                                                 append_func, append_data, released, append_run) != 0)
        return 1;
    if (!run.cut())
        return 0;
    CutBlock cut{init_func, append_data, run.cut_count};
    return decode_recording_file_range(file, fd, run.cut_start, run.end, cut_block_init, append_func, &cut, released,
                                       append_run);
}

namespace {

// Writes all `n` bytes at `p` to `fd`.  0, or the errno of the failure.
int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return errno;
        if (k == 0)
            return EIO;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return 0;
}

}  // namespace

RecordingCopyFailure recording_copy_good_blocks(int in_fd, int out_fd, const uint64_t *runs, size_t count,
                                                uint64_t *written, int *error)
{
    constexpr size_t PIECE = size_t{1} << 20;
    *written = 0;
    *error = 0;
    std::unique_ptr<uint8_t, RawFree> buffer(static_cast<uint8_t *>(PyMem_RawMalloc(PIECE)));
    if (buffer == nullptr)
        return RecordingCopyFailure::NO_MEMORY;
    uint8_t *piece = buffer.get();
    // The bytes [at, until) read and written as they are, but for the
    // count of a block the run's end cuts: the header first, then each run.
    const auto copy = [&](uint64_t start, uint64_t end, bool blocks) {
        uint64_t block = start;  // where the next block of the run begins
        for (uint64_t at = start; at < end;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, PIECE));
            bool failed = false;
            const size_t got = recording_read_at(in_fd, piece, want, at, &failed);
            if (failed) {
                *error = errno;
                return RecordingCopyFailure::READ;
            }
            if (got < want)
                return RecordingCopyFailure::CHANGED;
            uint64_t until = at + got;
            // The headers that begin in the piece; one that the piece's end
            // cuts begins the next piece.
            while (blocks && block < until) {
                const uint64_t room = std::min(until, end) - block;
                const uint8_t *h = piece + (block - at);
                if (room < BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE && until < end && block > at) {
                    until = block;
                    break;
                }
                BlockHeaderFields fields;
                if (!block_header_read(h, room, &fields) || fields.format > 3 || fields.width < 1 || fields.width > 4)
                    return RecordingCopyFailure::CHANGED;
                const uint32_t format = fields.format, width = fields.width, n = fields.count;
                const uint64_t size = block_size(format, n, width);
                if (block + size > end) {
                    // Cut by damage: its count lowered to the samples that end
                    // at the run's end.
                    const uint32_t kept = block_samples_within(format, n, width, end - block);
                    if (format == 0 || kept == 0 || block_size(format, kept, width) != end - block)
                        return RecordingCopyFailure::CHANGED;
                    block_length_count_encode(piece + (block - at) + BLOCK_HEADER_SIZE, kept);
                    block = end;
                    break;
                }
                block += size;
            }
            const int failed_write = write_all(out_fd, piece, static_cast<size_t>(until - at));
            if (failed_write != 0) {
                *error = failed_write;
                return RecordingCopyFailure::WRITE;
            }
            *written += until - at;
            at = until;
        }
        return blocks && block != end ? RecordingCopyFailure::CHANGED : RecordingCopyFailure::NONE;
    };
    RecordingCopyFailure failure = copy(0, RECORDING_FILE_HEADER_SIZE, false);
    for (size_t i = 0; failure == RecordingCopyFailure::NONE && i < count; i++)
        failure = runs[2 * i] < runs[2 * i + 1] ? copy(runs[2 * i], runs[2 * i + 1], true) : failure;
    return failure;
}

namespace {

struct Salvage {
    FILE *file;
    int fd;
    RecordingDataInitFunction init_func;
    RecordingDataAppendFunction append_func;
    RecordingDataAppendRunFunction append_run;
    void *append_data;
    LockRelease *released;
    int (*damaged)(void *, const RecordingDamage &);
    void *damaged_data;
};

int salvage_run(void *data, const RecordingRun &run)
{
    auto *s = static_cast<Salvage *>(data);
    return recording_decode_run(s->file, s->fd, run, s->init_func, s->append_func, s->append_data, s->released,
                                s->append_run) != 0;
}

int salvage_damaged(void *data, const RecordingDamage &damage)
{
    auto *s = static_cast<Salvage *>(data);
    return s->damaged(s->damaged_data, damage);
}

// The file's length, without moving the stream.
uint64_t length_of(FILE *file, int fd)
{
    struct stat st;
    if (fd >= 0)
        return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const off_t at = ftello(file);
    if (at < 0 || fseeko(file, 0, SEEK_END) != 0)
        return 0;
    const off_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace

int recording_salvage_data_file(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                                RecordingDataAppendFunction append_func, RecordingDataAppendRunFunction append_run,
                                void *append_data, LockRelease **released, RecordingScanContext *context,
                                int (*damaged)(void *damaged_data, const RecordingDamage &damage), void *damaged_data,
                                bool *header_failed, LockRelease::Tick tick, void *tick_data)
{
    *header_failed = recording_file_skip_header(recording_file) != 0;
    if (*header_failed)
        return 1;
    const uint64_t end = length_of(recording_file, fd);
    LockRelease release;
    if (tick != nullptr)
        release.set_tick(tick, tick_data);
    *released = &release;
    Salvage s{recording_file, fd, init_func, append_func, append_run, append_data, &release, damaged, damaged_data};
    const int result = recording_scan_blocks(recording_file, fd, RECORDING_FILE_HEADER_SIZE, end, context,
                                             RecordingScanCallbacks{salvage_run, salvage_damaged, &s}, &release);
    if (result < 0)
        raise_in(&release, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
    *released = nullptr;
    return result != 0;
}

RecordingDamage recording_damage_of_error(uint64_t size, bool empty, const RecordingScanContext &context)
{
    RecordingDamage d{};
    d.offset = 0;
    d.skipped = size;
    d.kind = RECORDING_DAMAGE_FILE;
    d.has_last_time = context.known;
    d.last_time_ms = context.last_time_ms;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *text = value != nullptr ? PyObject_Str(value) : nullptr;
    const char *message = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    if (message == nullptr) {
        PyErr_Clear();
        message = "";
    }
    // What the file raised, in words for a person: by the exception's type
    // where it says it, otherwise by its kind (the file's magic number that
    // could not be read is the one unreadable failure here without a field).
    PyObject *detail = error_kind_detail(value);
    const char *found = detail != nullptr ? PyUnicode_AsUTF8(detail) : nullptr;
    if (detail != nullptr && found == nullptr)
        PyErr_Clear();
    if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_FileNotFoundError))
        std::snprintf(d.reason, sizeof d.reason, "the file is not there");
    else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_PermissionError))
        std::snprintf(d.reason, sizeof d.reason, "no permission to read it");
    else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_EOFError))
        std::snprintf(d.reason, sizeof d.reason, "the file ends inside its header");
    else if (error_kind_is(value, error_kind::UNREADABLE) && detail == nullptr && empty)
        std::snprintf(d.reason, sizeof d.reason, "the file is empty");
    else if (error_kind_is(value, error_kind::UNREADABLE) && detail == nullptr)
        std::snprintf(d.reason, sizeof d.reason, "the file is shorter than a data file's header");
    else if (error_kind_is(value, error_kind::NOT_A_DATA_FILE) && found != nullptr)
        std::snprintf(d.reason, sizeof d.reason, "not a data file (it begins with \"%s\")", found);
    else if (error_kind_is(value, error_kind::DATA_FORMAT))
        std::snprintf(d.reason, sizeof d.reason, "a data file of another data format");
    else if (error_kind_is(value, error_kind::NOT_A_REGULAR_FILE))
        std::snprintf(d.reason, sizeof d.reason, "not a regular file");
    else
        std::snprintf(d.reason, sizeof d.reason, "%s", message);
    Py_XDECREF(detail);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return d;
}

namespace {

// Whether listed data file `file_index` is a regular file without a byte,
// which reads as such (not one whose reads fail).
bool data_file_is_empty(const RecordingMeta *meta, uint32_t file_index)
{
    char path[RECORDING_FILE_PATH_SIZE];
    struct stat st;
    int fd;
    if (!recording_file_path_fits(meta, file_index, path) || open_without_waiting(path, O_RDONLY, 0, true, &fd, &st))
        return false;
    uint8_t byte;
    ssize_t got;
    do {
        got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return st.st_size == 0 && got == 0;
}

}  // namespace

int recording_damage_whole_file(RecordingDamageList *list, const RecordingMeta *meta, uint32_t file_index,
                                const RecordingScanContext &context)
{
    list->file_index = file_index;
    const RecordingDamage damage =
        recording_damage_of_error(recording_file_size(meta, file_index), data_file_is_empty(meta, file_index), context);
    if (list->items.push(RecordingDamageList::Item{file_index, damage}))
        return 0;
    raise_no_memory();
    return 1;
}

int recording_damage_message(const RecordingDamage &damage, const char *dir, size_t dir_length, const char *name,
                             char *text, size_t size, const char *reason)
{
    char words[256];
    if (reason == nullptr) {
        recording_damage_text(damage, words, sizeof words);
        reason = words;
    }
    char after[80] = "";
    if (damage.has_last_time)
        std::snprintf(after, sizeof after, "; the last good sample before it at %.3f s", damage.last_time_ms / 1000.0);
    if (damage.kind == RECORDING_DAMAGE_FILE)
        return std::snprintf(text, size, "%.*s%s: %s: the whole file passed over (%llu bytes)%s",
                             static_cast<int>(dir_length), dir, name, reason,
                             static_cast<unsigned long long>(damage.skipped), after);
    return std::snprintf(text, size, "%.*s%s: at byte %llu: %s; %llu bytes passed over%s", static_cast<int>(dir_length),
                         dir, name, static_cast<unsigned long long>(damage.offset), reason,
                         static_cast<unsigned long long>(damage.skipped), after);
}
