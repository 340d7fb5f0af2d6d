// `write_edf`: a stored recording as an EDF+ or BDF+ file, written as it is
// read, in constant memory however long the recording is.
//
// The data files are read twice through the grid (grid.h): the analysis
// finds each channel's rate, value range and runs of slots (without decoding
// the values where the data widths tell each signal's scale), from which the
// layout follows (edf_layout.h): the data record duration, each signal's
// range, the records there are, and the annotations; the placement then puts
// every sample into its record.  The records run from the first sample's to
// the last one's without a break (EDF+C), so that every sample lies at its
// recording time in any reader; with `discontinuous`, a record without any
// sample is left out, and a file with records left out is EDF+D.  Records
// are assembled in a window of memory and written whole, in order; a sample
// for a record already written (a channel whose blocks lag behind the
// others') is written into the file at its place.
//
// Where a signal has no value (an absent value, a slot before its first or
// after its last sample, in a gap, at the end of the last record), the file
// holds values that make no step: a line from the value before to the value
// after, or the value before held where none comes after (the first value,
// where none came before; digital 0 for a signal without values).  The
// annotations say where, named so that the field's tools take those spans as
// bad: "BAD_ACQ_SKIP gap" over each time in which no channel has a sample
// between two that have, "BAD_absent LABEL" over a signal's other times
// without values, and "overlap LABEL: N samples passed over" where the
// signal's blocks overlapped the samples before them.  Each annotation goes
// into the record of its onset, or a later one where that is full.
#include "qvs/edf/edf_writer.h"

#include "core/pytype.h"
#include "core/recording_fields.h"
#include "qvs/damage/records.h"
#include "qvs/edf/edf_layout.h"
#include "qvs/grid/grid_track.h"
#include "qvs/meta/snapshot.h"
#include "qvs/reading/arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t RING_BYTES = uint64_t{4} << 20;  // the window of records in memory
constexpr uint64_t FIELD_LIMIT = 99999999;          // what an 8-character count field holds
constexpr double MERGE_MS = 1e-6;                   // spans closer than this are one
// An EDF+C file whose records without any sample would make it larger than
// FILL_FLOOR_BYTES and more than FILL_FACTOR times the records with samples
// is refused: mostly filler, for which EDF+D is the file.
constexpr uint64_t FILL_FLOOR_BYTES = uint64_t{64} << 20;
constexpr uint64_t FILL_FACTOR = 64;

struct Span {
    double start, end;  // ms, on the grid's time (the EDF file's)
};

bool span_before(const Span &a, const Span &b)
{
    return a.start < b.start;
}

// Sorts the spans and joins those that touch or overlap.
void merge_spans(RawVector<Span> &spans)
{
    if (spans.size == 0)
        return;
    std::sort(spans.data, spans.data + spans.size, span_before);
    size_t out = 0;
    for (size_t i = 1; i < spans.size; i++) {
        if (spans.data[i].start <= spans.data[out].end + MERGE_MS) {
            if (spans.data[i].end > spans.data[out].end)
                spans.data[out].end = spans.data[i].end;
        } else {
            spans.data[++out] = spans.data[i];
        }
    }
    spans.size = out + 1;
}

// Grid records [first, end), written as the file's records from `file_first`.
struct RecordRange {
    uint64_t first, end, file_first;
};

struct Annotation {
    double onset_ms, duration_ms;
    char text[64];
    uint64_t home, placed;  // file records
    uint32_t bytes;
};

bool annotation_before(const Annotation &a, const Annotation &b)
{
    return a.onset_ms < b.onset_ms;
}

// A signal's slots [from, to) without a value: on the line from `d0` (the
// value before `from`) to `d1` (the value at `to`) when `ramp`, else `d1`
// throughout.  `set`: there is one (a record's slots that no fill covers
// keep the digital minimum).
struct Fill {
    uint64_t from, to;
    int32_t d0, d1;
    bool ramp, set;
};

int32_t fill_value(const Fill &f, uint64_t slot)
{
    if (!f.ramp)
        return f.d1;
    const double n = static_cast<double>(f.to - f.from) + 1.0;
    return static_cast<int32_t>(
        std::lround(f.d0 + (static_cast<double>(f.d1) - f.d0) * (static_cast<double>(slot - f.from) + 1.0) / n));
}

struct Signal {
    // The placement's cursor: where the sample of slot `next_slot` goes in
    // the window, while the record (file record `file_record`) has room for
    // `remaining` more.
    uint64_t next_slot, remaining, file_record;
    uint8_t *cursor;
    EdfScale scale;
    size_t range;
    uint32_t channel;
    EdfRate rate;
    double period_ms;
    uint64_t per_record;  // samples in a record
    uint64_t offset;      // of the signal's samples in a record
    uint64_t overlapped;  // samples passed over where its blocks overlapped
    uint32_t index;       // in the layout's signals
    char label[17];
    // Samples for a record already written: [late_first, late_end) of
    // record `late_record`, kept in `late` until they are written.
    bool has_late;
    uint64_t late_record, late_first, late_end;
    uint8_t *late;
    // The last slot with a value (UINT64_MAX: none yet) and its digital
    // value, from which the slots after it without one are filled; `fill`
    // holds a record's samples of the signal for records already written.
    uint64_t value_slot;
    int32_t value_digital;
    uint8_t *fill;
};

struct Writer {
    const char *path;
    int fd;
    bool bdf;
    uint32_t bytes_per_sample;
    uint64_t header_bytes, record_bytes, signal_bytes, records;
    double t0_ms, record_ms, offset_ms;
    Signal *signal_of[BLOCK_CHANNELS];
    // The grid records with samples; `continuous` (EDF+C): the file's
    // records run from grid record `first_grid` on, and those between two
    // ranges (holes: no signal has a sample there) hold only fills, which
    // `hole_fills` keeps (for hole k, between ranges k and k + 1, signal i:
    // k * signal_count + i) until the end, when they are written whole.
    const RecordRange *ranges;
    size_t range_count, next_range;
    bool continuous;
    uint64_t first_grid;
    Fill *hole_fills;
    uint32_t signal_count;
    const Annotation *annotations;
    size_t annotation_count, next_annotation;
    uint8_t *blank;  // a record of digital minima, annotations zeroed
    uint8_t *ring;
    uint64_t ring_records, base;  // records [base, base + ring_records) are in the window
    LockRelease **released;
};

// Raises the OSError of errno for the output at `path`, of `kind` (or of
// the errno's own: no space, no memory).  Lock held; returns null.
PyObject *raise_output_error(ErrorKind kind, const char *path)
{
    const int error = errno;
    raise_errno_in(nullptr, error_kind_of_errno(error, kind), error, path);
    return nullptr;
}

int write_at(Writer *w, const uint8_t *data, size_t size, uint64_t at)
{
    while (size > 0) {
        const ssize_t n = pwrite(w->fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            raise_errno_in(*w->released, error_kind_of_errno(error, error_kind::WRITE_FAILED), error, w->path);
            return 1;
        }
        data += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

void store_digital(uint8_t *at, int32_t d, uint32_t bytes)
{
    const uint32_t u = static_cast<uint32_t>(d);
    at[0] = static_cast<uint8_t>(u);
    at[1] = static_cast<uint8_t>(u >> 8);
    if (bytes == 3)
        at[2] = static_cast<uint8_t>(u >> 16);
}

double record_start_ms(const Writer *w, uint64_t grid_record)
{
    return w->t0_ms + static_cast<double>(grid_record) * w->record_ms;
}

// The file record's grid record.
uint64_t grid_record_of(const Writer *w, uint64_t file_record)
{
    if (w->continuous)
        return w->first_grid + file_record;
    size_t lo = 0, hi = w->range_count;
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (w->ranges[mid].file_first <= file_record)
            lo = mid;
        else
            hi = mid;
    }
    return w->ranges[lo].first + (file_record - w->ranges[lo].file_first);
}

// Seconds after the header's start time of the recording time `ms`: the
// header's start is the first record's, `offset_ms` after a whole second.
double onset_s(double ms, double t0_ms, double offset_ms)
{
    return (ms - t0_ms + offset_ms) / 1000.0;
}

size_t tal_text(char *out, double onset_s, const Annotation *a)
{
    char onset[32], duration[32];
    edf_seconds_text(onset_s, true, onset);
    if (a == nullptr)
        return static_cast<size_t>(std::sprintf(out, "%s\x14\x14", onset)) + 1;  // and its zero byte
    edf_seconds_text(a->duration_ms / 1000.0, false, duration);
    return static_cast<size_t>(std::sprintf(out, "%s\x15%s\x14%s\x14", onset, duration, a->text)) + 1;
}

// The file record after the last of range `k`.
uint64_t range_file_end(const Writer *w, size_t k)
{
    return w->ranges[k].file_first + (w->ranges[k].end - w->ranges[k].first);
}

// Puts the file record's time-keeping TAL and its annotations (from
// `*next` on, which the annotations of earlier records are passed over to)
// after the record's samples.
void put_tals(const Writer *w, uint8_t *record, uint64_t file_record, size_t *next)
{
    char *tal = reinterpret_cast<char *>(record + w->signal_bytes);
    size_t used =
        tal_text(tal, onset_s(record_start_ms(w, grid_record_of(w, file_record)), w->t0_ms, w->offset_ms), nullptr);
    while (*next < w->annotation_count && w->annotations[*next].placed < file_record)
        ++*next;
    for (; *next < w->annotation_count && w->annotations[*next].placed == file_record; ++*next) {
        const Annotation &a = w->annotations[*next];
        used += tal_text(tal + used, onset_s(a.onset_ms, w->t0_ms, w->offset_ms), &a);
    }
}

// Writes the window's oldest records, at least one and up to `most`: their
// time-keeping TALs and annotations after the samples, then the records in
// one write, as many as follow each other in the window and in the file.
// The window moves over a hole at once: its records are written at the end.
int flush_records(Writer *w, uint64_t most)
{
    while (w->next_range < w->range_count && w->base >= range_file_end(w, w->next_range)) {
        w->next_range++;
        if (w->next_range < w->range_count)
            w->base = std::max(w->base, w->ranges[w->next_range].file_first);
    }
    const uint64_t slot = w->base % w->ring_records;
    uint64_t n = std::min(std::max<uint64_t>(most, 1), w->ring_records - slot);
    n = std::min(n, w->records - w->base);
    if (w->next_range < w->range_count)
        n = std::min(n, range_file_end(w, w->next_range) - w->base);
    uint8_t *first = w->ring + slot * w->record_bytes;
    for (uint64_t j = 0; j < n; j++)
        put_tals(w, first + j * w->record_bytes, w->base + j, &w->next_annotation);
    if (write_at(w, first, n * w->record_bytes, w->header_bytes + w->base * w->record_bytes))
        return 1;
    for (uint64_t j = 0; j < n; j++)
        std::memcpy(first + j * w->record_bytes, w->blank, w->record_bytes);
    w->base += n;
    return 0;
}

int flush_late(Writer *w, Signal *s)
{
    if (!s->has_late)
        return 0;
    s->has_late = false;
    const uint32_t b = w->bytes_per_sample;
    return write_at(w, s->late + s->late_first * b, (s->late_end - s->late_first) * b,
                    w->header_bytes + s->late_record * w->record_bytes + s->offset + s->late_first * b);
}

// Stores the fill's values of slots [first, first + count), `bytes` each.
void store_fill(uint8_t *out, const Fill &f, uint64_t first, uint64_t count, uint32_t bytes)
{
    if (!f.ramp || f.d0 == f.d1) {
        uint8_t one[3];
        store_digital(one, f.d1, bytes);
        for (uint64_t k = 0; k < count; k++, out += bytes)
            std::memcpy(out, one, bytes);
        return;
    }
    for (uint64_t k = 0; k < count; k++, out += bytes)
        store_digital(out, fill_value(f, first + k), bytes);
}

// Fills the signal's slots [from, to) that have no value (Fill).  Records
// in the window take them there; records written already, in the file; a
// hole keeps the fill until it is written.
int fill_slots(Writer *w, Signal *s, uint64_t from, uint64_t to, int32_t d0, int32_t d1, bool ramp)
{
    const uint32_t b = w->bytes_per_sample;
    const Fill f{from, to, d0, d1, ramp, true};
    // The first range that ends after the first slot's record.
    size_t lo = 0, hi = w->range_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (w->ranges[mid].end <= from / s->per_record)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint64_t slot = from; slot < to && lo < w->range_count; lo++) {
        const RecordRange &r = w->ranges[lo];
        if (slot < r.first * s->per_record) {  // records left out, or a hole
            if (w->continuous && lo > 0)
                w->hole_fills[(lo - 1) * w->signal_count + s->index] = f;
            slot = r.first * s->per_record;
        }
        for (; slot < to && slot < r.end * s->per_record;) {
            const uint64_t grid_record = slot / s->per_record, first = slot % s->per_record;
            const uint64_t end = std::min(to, (grid_record + 1) * s->per_record);
            const uint64_t file_record = r.file_first + (grid_record - r.first);
            const bool written = file_record < w->base;
            uint8_t *out = written ? s->fill : w->ring + (file_record % w->ring_records) * w->record_bytes + s->offset;
            store_fill(out + first * b, f, slot, end - slot, b);
            if (written && write_at(w, s->fill + first * b, (end - slot) * b,
                                    w->header_bytes + file_record * w->record_bytes + s->offset + first * b))
                return 1;
            slot = end;
        }
    }
    return 0;
}

// Writes the holes' records (EDF+C): each signal's fill, the time-keeping
// TAL and the annotations, as many records at a time as the window holds.
// The window is free: every other record is written.
int write_holes(Writer *w, const Signal *signals)
{
    if (!w->continuous)
        return 0;
    size_t next = 0;
    for (size_t k = 0; k + 1 < w->range_count; k++) {
        const uint64_t end = w->ranges[k + 1].file_first;
        for (uint64_t at = range_file_end(w, k); at < end;) {
            const uint64_t n = std::min(end - at, w->ring_records);
            for (uint64_t j = 0; j < n; j++) {
                uint8_t *record = w->ring + j * w->record_bytes;
                std::memcpy(record, w->blank, w->record_bytes);
                const uint64_t grid_record = grid_record_of(w, at + j);
                for (uint32_t i = 0; i < w->signal_count; i++) {
                    const Signal &s = signals[i];
                    const Fill &f = w->hole_fills[k * w->signal_count + i];
                    if (f.set)
                        store_fill(record + s.offset, f, grid_record * s.per_record, s.per_record, w->bytes_per_sample);
                }
                put_tals(w, record, at + j, &next);
            }
            if (write_at(w, w->ring, n * w->record_bytes, w->header_bytes + at * w->record_bytes))
                return 1;
            at += n;
        }
    }
    return 0;
}

// A value at `slot` after slots without one since the signal's last value:
// those filled up to it.
int fill_before(Writer *w, Signal *s, uint64_t slot, int32_t d)
{
    const bool before = s->value_slot != UINT64_MAX;
    const uint64_t from = before ? s->value_slot + 1 : 0;
    s->value_slot = slot;
    const int32_t d0 = s->value_digital;
    s->value_digital = d;
    return from < slot ? fill_slots(w, s, from, slot, d0, d, before) : 0;
}

// A sample whose record is not the one the signal's cursor is in: the
// record found, the window moved on where the record lies beyond it, the
// sample kept for writing into the file where its record is written already.
int put_elsewhere(Writer *w, Signal *s, uint64_t slot, int32_t d)
{
    const uint64_t grid_record = slot / s->per_record, index = slot % s->per_record;
    s->next_slot = slot + 1;
    s->remaining = 0;
    while (s->range < w->range_count && w->ranges[s->range].end <= grid_record)
        s->range++;
    if (s->range == w->range_count || w->ranges[s->range].first > grid_record) {
        raise_in(*w->released, error_kind::CHANGED, PyExc_RuntimeError,
                 "the recording's data files changed while they were read");
        return 1;
    }
    const RecordRange &r = w->ranges[s->range];
    const uint64_t file_record = r.file_first + (grid_record - r.first);
    const uint32_t b = w->bytes_per_sample;
    // Half the window at a time, or what the record needs: large writes.
    while (file_record >= w->base + w->ring_records)
        if (flush_records(w, std::max(file_record - (w->base + w->ring_records) + 1, w->ring_records / 2)))
            return 1;
    if (file_record >= w->base) {
        s->file_record = file_record;
        s->cursor = w->ring + (file_record % w->ring_records) * w->record_bytes + s->offset + index * b;
        s->remaining = s->per_record - index;
        store_digital(s->cursor, d, b);
        s->cursor += b;
        s->remaining--;
        return 0;
    }
    if (s->has_late && (s->late_record != file_record || s->late_end != index) && flush_late(w, s))
        return 1;
    if (!s->has_late) {
        s->has_late = true;
        s->late_record = file_record;
        s->late_first = s->late_end = index;
    }
    store_digital(s->late + s->late_end * b, d, b);
    s->late_end++;
    return 0;
}

// The placement's sink: each sample into its record, `B` bytes a sample.
template <uint32_t B>
struct EdfPut {
    Writer *w;
    int put(uint32_t channel, uint64_t slot, const int32_t *value)
    {
        Signal *s = w->signal_of[channel];
        // An absent value's slot holds the minimum until it is filled.
        const int32_t d = value != nullptr ? edf_digital(s->scale, *value) : s->scale.digital_min;
        if (value != nullptr && slot != s->value_slot + 1) {
            // After slots without a value: the sample placed (which moves
            // the window on where its record lies beyond it), then those slots.
            return put_elsewhere(w, s, slot, d) || fill_before(w, s, slot, d);
        }
        if (value != nullptr) {
            s->value_slot = slot;
            s->value_digital = d;
        }
        if (slot == s->next_slot && s->remaining > 0 && s->file_record >= w->base) {
            const uint32_t u = static_cast<uint32_t>(d);
            s->cursor[0] = static_cast<uint8_t>(u);
            s->cursor[1] = static_cast<uint8_t>(u >> 8);
            if (B == 3)
                s->cursor[2] = static_cast<uint8_t>(u >> 16);
            s->cursor += B;
            s->remaining--;
            s->next_slot++;
            return 0;
        }
        return put_elsewhere(w, s, slot, d);
    }
    int put_many(uint32_t channel, uint64_t slot, const int32_t *values, uint32_t stride, uint32_t n)
    {
        Signal *s = w->signal_of[channel];
        if (n == 0)
            return 0;
        if (slot != s->value_slot + 1) {  // the first after slots without a value
            if (put(channel, slot, values))
                return 1;
            slot++;
            values += stride;
            if (--n == 0)
                return 0;
        }
        s->value_slot = slot + n - 1;
        s->value_digital = edf_digital(s->scale, values[static_cast<size_t>(n - 1) * stride]);
        while (n > 0) {
            if (!(slot == s->next_slot && s->remaining > 0 && s->file_record >= w->base)) {
                if (put_elsewhere(w, s, slot, edf_digital(s->scale, *values)))
                    return 1;
                slot++;
                values += stride;
                n--;
                continue;
            }
            const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, s->remaining));
            uint8_t *out = s->cursor;
            // A copy, so that the stores through `out` (which may alias
            // anything) do not make the loop read the scale again.
            const EdfScale scale = s->scale;
            if (scale.lossless) {
                for (uint32_t j = 0; j < m; j++, out += B)
                    store(out, values[j * stride]);
            } else {
                for (uint32_t j = 0; j < m; j++, out += B)
                    store(out, edf_digital(scale, values[j * stride]));
            }
            s->cursor = out;
            s->remaining -= m;
            s->next_slot += m;
            slot += m;
            values += static_cast<size_t>(m) * stride;
            n -= m;
        }
        return 0;
    }
    static void store(uint8_t *out, int32_t d)
    {
        const uint32_t u = static_cast<uint32_t>(d);
        out[0] = static_cast<uint8_t>(u);
        out[1] = static_cast<uint8_t>(u >> 8);
        if (B == 3)
            out[2] = static_cast<uint8_t>(u >> 16);
    }
};

// What a layout is made of, owned for one call.
struct Layout {
    Signal signal[BLOCK_CHANNELS] = {};
    uint32_t signal_count = 0;
    RawVector<RecordRange> ranges;
    RawVector<Annotation> annotations;
    RawVector<uint32_t> bytes;
    RawVector<uint64_t> homes, placed;
    RawVector<Fill> hole_fills;
    EdfDuration duration{};
    bool continuous = true;  // the records from the first sample's to the last one's (EDF+C)
    uint64_t records = 0, kept = 0, gaps = 0, absent_spans = 0;  // kept: the records with samples
    uint8_t *blank = nullptr, *ring = nullptr;
    Layout() = default;
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;
    ~Layout()
    {
        for (uint32_t i = 0; i < signal_count; i++) {
            PyMem_RawFree(signal[i].late);
            PyMem_RawFree(signal[i].fill);
        }
        PyMem_RawFree(blank);
        PyMem_RawFree(ring);
    }
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool printable(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (*p < 32 || *p > 126)
            return false;
    return true;
}

int text_field(const char *name, const char *text, size_t width)
{
    if (std::strlen(text) > width || !printable(text)) {
        PyErr_Format(PyExc_ValueError, "%s must be at most %zu printable ASCII characters", name, width);
        return 1;
    }
    return 0;
}

// Appends `text` space-padded to `width` characters.
void put_field(char *&at, const char *text, size_t width)
{
    const size_t n = std::strlen(text);
    std::memcpy(at, text, n);
    std::memset(at + n, ' ', width - n);
    at += width;
}

void put_number(char *&at, uint64_t value, size_t width)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    put_field(at, text, width);
}

void put_integer(char *&at, int64_t value, size_t width)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    put_field(at, text, width);
}

// A new reference, released with its owner.
struct PyObjectOwner {
    PyObject *object;
    explicit PyObjectOwner(PyObject *o) : object(o) {}
    ~PyObjectOwner() { Py_XDECREF(object); }
    PyObjectOwner(const PyObjectOwner &) = delete;
    PyObjectOwner &operator=(const PyObjectOwner &) = delete;
};

struct Request {
    MetaSource source;  // the recording's meta file
    const char *out_path;
    bool bdf;
    bool discontinuous;  // records without a sample left out
    const char *patient, *recording, *start_date, *start_time;
    double offset_ms;
    PyObject *header;    // or null: called with the first record's time for the four fields above
    PyObject *progress;  // or null
    PyObject *labels;    // or null: called with the signals' channels for their labels (else "ch N")
    uint64_t data_bytes, done_bytes, reported;
    RecordingMeta *meta;
};

int report_progress(void *data, uint32_t file_index)
{
    auto *r = static_cast<Request *>(data);
    if (r->progress == nullptr)
        return 0;
    (void)file_index;
    // Never less than before (a reading begun again), never beyond the total.
    r->reported = std::min(std::max(r->done_bytes, r->reported), 2 * r->data_bytes);
    PyObject *result = PyObject_CallFunction(r->progress, "KK", static_cast<unsigned long long>(r->reported),
                                             static_cast<unsigned long long>(2 * r->data_bytes));
    Py_XDECREF(result);
    r->done_bytes += recording_file_size(r->meta, file_index);
    return result == nullptr ? 1 : 0;
}

// The recording field, start date, start time and start offset.
int check_start_fields(const Request &r)
{
    if (!(r.offset_ms >= 0 && r.offset_ms < 1000)) {
        PyErr_SetString(PyExc_ValueError, "start_offset_ms must be from 0 to below 1000");
        return 1;
    }
    return text_field("recording", r.recording, 80) || text_field("start_date", r.start_date, 8) ||
           text_field("start_time", r.start_time, 8);
}

// The header callable's (recording, start_date, start_time, start_offset_ms);
// the texts stay `fields`'s.
int header_fields(PyObject *fields, Request &r)
{
    if (!PyTuple_Check(fields)) {
        PyErr_SetString(PyExc_TypeError, "header must return (recording, start_date, start_time, start_offset_ms)");
        return 1;
    }
    if (!PyArg_ParseTuple(fields, "sssd:header", &r.recording, &r.start_date, &r.start_time, &r.offset_ms))
        return 1;
    return check_start_fields(r);
}

// Opens the output for writing, emptied.  A FIFO or device is refused
// without waiting for a reader (the file is written by position).  (The
// recording's own files are refused by the package before it calls the
// writer: qvs.model.check_output, the one check of every writer of qvs.)
int open_output(const Request &r, Fd *out)
{
    struct stat st;
    if (stat(r.out_path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        raise_in(nullptr, error_kind::NOT_A_REGULAR_OUTPUT, PyExc_ValueError,
                 "%s is not a regular file: an EDF file is written at its places", r.out_path);
        return 1;
    }
    out->fd = open(r.out_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (out->fd < 0 || fstat(out->fd, &st) != 0) {
        raise_output_error(error_kind::CANNOT_CREATE, r.out_path);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        raise_in(nullptr, error_kind::NOT_A_REGULAR_OUTPUT, PyExc_ValueError,
                 "%s is not a regular file: an EDF file is written at its places", r.out_path);
        return 1;
    }
    if (ftruncate(out->fd, 0) != 0) {
        raise_output_error(error_kind::CANNOT_CREATE, r.out_path);
        return 1;
    }
    return 0;
}

// The signals' labels from the caller's `labels(channels)`, a dict
// {channel: label} (a channel it leaves out keeps "ch N").  0, or 1 raised.
int name_signals(Layout &l, PyObject *labels)
{
    PyObjectOwner channels(PyList_New(l.signal_count));
    for (uint32_t i = 0; channels.object != nullptr && i < l.signal_count; i++) {
        PyObject *c = PyLong_FromUnsignedLong(l.signal[i].channel);
        if (c == nullptr)
            return 1;
        PyList_SET_ITEM(channels.object, i, c);
    }
    PyObjectOwner given(channels.object != nullptr ? PyObject_CallFunctionObjArgs(labels, channels.object, nullptr)
                                                   : nullptr);
    if (given.object == nullptr)
        return 1;
    if (!PyDict_Check(given.object)) {
        PyErr_SetString(PyExc_TypeError, "labels must return a dict {channel: label}");
        return 1;
    }
    for (uint32_t i = 0; i < l.signal_count; i++) {
        Signal &s = l.signal[i];
        PyObjectOwner key(PyLong_FromUnsignedLong(s.channel));
        PyObject *label = key.object != nullptr ? PyDict_GetItemWithError(given.object, key.object) : nullptr;
        if (label == nullptr) {
            if (PyErr_Occurred())
                return 1;
            continue;
        }
        const char *text = PyUnicode_Check(label) ? PyUnicode_AsUTF8(label) : nullptr;
        if (text == nullptr) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "labels must be str");
            return 1;
        }
        if (text_field("a label", text, 16))
            return 1;
        std::snprintf(s.label, sizeof s.label, "%s", text);
    }
    return 0;
}

// The signals, in the caller's order or by channel number.
int choose_signals(Layout &l, const Grid *g, const uint32_t *keys, uint32_t key_count, bool all, PyObject *labels)
{
    for (uint32_t k = 0; k < BLOCK_CHANNELS; k++) {
        const uint32_t channel = all ? k : (k < key_count ? keys[k] : BLOCK_CHANNELS);
        if (channel >= BLOCK_CHANNELS)
            break;
        const GridChannel &c = g->channel[channel];
        if (!c.selected || (all && c.samples == 0))
            continue;
        if (c.samples == 0) {
            raise_in(nullptr, error_kind::NO_SAMPLES, PyExc_ValueError,
                     "ch %u has no samples: EDF needs its sample rate", channel);
            return 1;
        }
        Signal &s = l.signal[l.signal_count++];
        s.channel = channel;
        s.rate = EdfRate{c.rate.num, c.rate.den};
        s.period_ms = c.period_ms;
        s.overlapped = c.overlapped;
        s.index = l.signal_count - 1;
        std::snprintf(s.label, sizeof s.label, "ch %u", channel);
    }
    if (l.signal_count == 0) {
        raise_in(nullptr, error_kind::NO_SAMPLES, PyExc_ValueError, "the recording has no samples to write");
        return 1;
    }
    return labels != nullptr ? name_signals(l, labels) : 0;
}

bool range_before(const RecordRange &a, const RecordRange &b)
{
    return a.first < b.first;
}

// The grid records that hold a sample of some signal, in ranges, and the
// file's records: those (with `discontinuous`), or all from the first range's
// to the last one's.
int find_records(Layout &l, const Grid *g, bool discontinuous)
{
    l.continuous = !discontinuous;
    for (uint32_t i = 0; i < l.signal_count; i++) {
        const Signal &s = l.signal[i];
        const GridChannel &c = g->channel[s.channel];
        for (size_t r = 0; r < c.runs.size; r++)
            if (!l.ranges.push(
                    RecordRange{c.runs.data[r].first / s.per_record, (c.runs.data[r].end - 1) / s.per_record + 1, 0}))
                return 1;
    }
    RawVector<RecordRange> &v = l.ranges;
    std::sort(v.data, v.data + v.size, range_before);
    size_t out = 0;
    for (size_t i = 1; i < v.size; i++) {
        if (v.data[i].first <= v.data[out].end) {
            v.data[out].end = std::max(v.data[out].end, v.data[i].end);
        } else {
            v.data[++out] = v.data[i];
        }
    }
    v.size = v.size > 0 ? out + 1 : 0;
    uint64_t file = 0;
    for (size_t i = 0; i < v.size; i++) {
        v.data[i].file_first = l.continuous ? v.data[i].first - v.data[0].first : file;
        file += v.data[i].end - v.data[i].first;
    }
    l.kept = file;
    l.records = l.continuous && v.size > 0 ? v.data[v.size - 1].end - v.data[0].first : file;
    return 0;
}

// The file record that an annotation starting at `ms` belongs to: the one
// holding that time, or the next one there is.
uint64_t home_of(const Layout &l, double t0_ms, double record_ms, double ms)
{
    const double g = std::floor((ms - t0_ms) / record_ms + 1e-9);
    const uint64_t grid = g > 0 ? static_cast<uint64_t>(g) : 0;
    if (l.continuous) {
        const uint64_t first = l.ranges.data[0].first;
        return grid <= first ? 0 : std::min(grid - first, l.records - 1);
    }
    // The first range that ends after the record.
    size_t lo = 0, hi = l.ranges.size;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (l.ranges.data[mid].end <= grid)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == l.ranges.size)
        return l.records - 1;
    const RecordRange &r = l.ranges.data[lo];
    return grid >= r.first ? r.file_first + (grid - r.first) : r.file_first;
}

int add_annotation(Layout &l, double start, double end, const char *format, ...)
{
    Annotation a{start, end - start, "", 0, 0, 0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(a.text, sizeof a.text, format, args);
    va_end(args);
    return l.annotations.push(a) ? 0 : 1;
}

// The gaps, each signal's spans without values other than gaps, and where
// its samples overlapped.
int find_annotations(Layout &l, const Grid *g)
{
    const double t0 = g->t0_ms;
    // The grid records of the file: one run of them in EDF+C.
    const RecordRange whole{l.ranges.data[0].first, l.ranges.data[l.ranges.size - 1].end, 0};
    const RecordRange *file_ranges = l.continuous ? &whole : l.ranges.data;
    const size_t file_spans = l.continuous ? 1 : l.ranges.size;
    RawVector<Span> covered;
    for (uint32_t i = 0; i < l.signal_count; i++) {
        const Signal &s = l.signal[i];
        const GridChannel &c = g->channel[s.channel];
        for (size_t r = 0; r < c.runs.size; r++)
            if (!covered.push(Span{t0 + static_cast<double>(c.runs.data[r].first) * s.period_ms,
                                   t0 + static_cast<double>(c.runs.data[r].end) * s.period_ms}))
                return 1;
    }
    merge_spans(covered);
    // A gap: between two times with samples.
    RawVector<Span> gaps;
    for (size_t i = 1; i < covered.size; i++)
        if (!gaps.push(Span{covered.data[i - 1].end, covered.data[i].start}))
            return 1;
    for (size_t i = 0; i < gaps.size; i++) {
        if (add_annotation(l, gaps.data[i].start, gaps.data[i].end, "BAD_ACQ_SKIP gap"))
            return 1;
        l.gaps++;
    }
    for (uint32_t i = 0; i < l.signal_count; i++) {
        const Signal &s = l.signal[i];
        const GridChannel &c = g->channel[s.channel];
        const auto at = [&](uint64_t slot) { return t0 + static_cast<double>(slot) * s.period_ms; };
        RawVector<Span> missing;
        // Within the records, the slots without a sample...
        size_t run = 0;
        for (size_t k = 0; k < file_spans; k++) {
            uint64_t from = file_ranges[k].first * s.per_record;
            const uint64_t to = file_ranges[k].end * s.per_record;
            while (from < to) {
                while (run < c.runs.size && c.runs.data[run].end <= from)
                    run++;
                const uint64_t next = run < c.runs.size ? std::min(std::max(c.runs.data[run].first, from), to) : to;
                if (next > from && !missing.push(Span{at(from), at(next)}))
                    return 1;
                from = run < c.runs.size ? std::max(next, std::min(c.runs.data[run].end, to)) : to;
            }
        }
        // ... and the absent values, less the gaps.
        for (size_t r = 0; r < c.absents.size; r++)
            if (!missing.push(Span{at(c.absents.data[r].first), at(c.absents.data[r].end)}))
                return 1;
        merge_spans(missing);
        size_t gap = 0;
        for (size_t m = 0; m < missing.size; m++) {
            double from = missing.data[m].start;
            const double to = missing.data[m].end;
            while (from < to - MERGE_MS) {
                while (gap < gaps.size && gaps.data[gap].end <= from + MERGE_MS)
                    gap++;
                const double cut = gap < gaps.size ? std::min(std::max(gaps.data[gap].start, from), to) : to;
                if (cut > from + MERGE_MS) {
                    if (add_annotation(l, from, cut, "BAD_absent %s", s.label))
                        return 1;
                    l.absent_spans++;
                }
                from = gap < gaps.size ? std::max(cut, std::min(gaps.data[gap].end, to)) : to;
            }
        }
        for (size_t r = 0; r < c.overlaps.size; r++) {
            const SlotRange &o = c.overlaps.data[r];
            if (add_annotation(l, at(o.first), at(o.end), "overlap %s: %llu samples passed over", s.label,
                               static_cast<unsigned long long>(o.end - o.first)))
                return 1;
        }
    }
    Annotation *a = l.annotations.data;
    std::stable_sort(a, a + l.annotations.size, annotation_before);
    return 0;
}

PyObject *signal_object(const Signal &s)
{
    return Py_BuildValue("{s:I,s:s,s:d,s:K,s:s,s:s,s:s,s:i,s:i,s:O,s:d,s:K}", "channel", s.channel, "label", s.label,
                         "rate", static_cast<double>(s.rate.num) / s.rate.den, "samples_per_record",
                         static_cast<unsigned long long>(s.per_record), "dimension", s.scale.dimension, "physical_min",
                         s.scale.physical_min, "physical_max", s.scale.physical_max, "digital_min", s.scale.digital_min,
                         "digital_max", s.scale.digital_max, "lossless", s.scale.lossless ? Py_True : Py_False,
                         "resolution", s.scale.gain, "overlapped", static_cast<unsigned long long>(s.overlapped));
}

// The header record: 256 bytes, then 256 per signal, the annotation signal last.
int write_header(Writer &w, const Layout &l, const Request &r, uint64_t annotation_samples)
{
    const uint32_t ns = l.signal_count + 1;
    const size_t size = 256 + 256 * static_cast<size_t>(ns);
    char *header = static_cast<char *>(PyMem_Malloc(size));
    if (header == nullptr) {
        raise_no_memory();
        return 1;
    }
    char *at = header;
    put_field(at,
              r.bdf ? "\xff"
                      "BIOSEMI"
                    : "0",
              8);
    put_field(at, r.patient, 80);
    put_field(at, r.recording, 80);
    put_field(at, r.start_date, 8);
    put_field(at, r.start_time, 8);
    put_number(at, size, 8);
    const bool continuous = l.continuous || l.ranges.size <= 1;
    put_field(at, r.bdf ? (continuous ? "BDF+C" : "BDF+D") : (continuous ? "EDF+C" : "EDF+D"), 44);
    put_number(at, l.records, 8);
    put_field(at, l.duration.text, 8);
    put_number(at, ns, 4);
    const char *annotations = r.bdf ? "BDF Annotations" : "EDF Annotations";
    const int32_t amin = r.bdf ? -8388608 : -32768, amax = r.bdf ? 8388607 : 32767;
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, i < l.signal_count ? l.signal[i].label : annotations, 16);
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, "", 80);  // transducer: not known
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, i < l.signal_count ? l.signal[i].scale.dimension : "", 8);
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, i < l.signal_count ? l.signal[i].scale.physical_min : "-1", 8);
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, i < l.signal_count ? l.signal[i].scale.physical_max : "1", 8);
    for (uint32_t i = 0; i < ns; i++)
        put_integer(at, i < l.signal_count ? l.signal[i].scale.digital_min : amin, 8);
    for (uint32_t i = 0; i < ns; i++)
        put_integer(at, i < l.signal_count ? l.signal[i].scale.digital_max : amax, 8);
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, "", 80);  // prefiltering: not known
    for (uint32_t i = 0; i < ns; i++)
        put_number(at, i < l.signal_count ? l.signal[i].per_record : annotation_samples, 8);
    for (uint32_t i = 0; i < ns; i++)
        put_field(at, "", 32);
    LockRelease *none = nullptr;
    w.released = &none;
    const int failed = write_at(&w, reinterpret_cast<const uint8_t *>(header), size, 0);
    PyMem_Free(header);
    return failed;
}

PyObject *refuse_count(const char *what, uint64_t n)
{
    raise_in(nullptr, error_kind::LAYOUT, PyExc_ValueError,
             "the EDF file would need %llu %s; its header holds at most %llu", static_cast<unsigned long long>(n), what,
             static_cast<unsigned long long>(FIELD_LIMIT));
    return nullptr;
}

// A time in words: seconds, minutes, hours or days.
void span_text(double ms, char *out, size_t size)
{
    const double s = ms / 1000.0;
    if (s < 120)
        std::snprintf(out, size, "%.3f s", s);
    else if (s < 7200)
        std::snprintf(out, size, "%.1f minutes", s / 60);
    else if (s < 172800)
        std::snprintf(out, size, "%.1f hours", s / 3600);
    else
        std::snprintf(out, size, "%.1f days", s / 86400);
}

// An EDF+C file that its header cannot state, or mostly of records without
// samples, refused before anything is written.
PyObject *refuse_filler(const Layout &l, double record_ms, uint64_t signal_bytes)
{
    char span[48];
    span_text(static_cast<double>(l.records) * record_ms, span, sizeof span);
    const double gb = static_cast<double>(l.records) * static_cast<double>(signal_bytes) / 1e9;
    char why[96];
    if (l.records > FIELD_LIMIT)
        std::snprintf(why, sizeof why, "more records than its header holds (%llu)",
                      static_cast<unsigned long long>(FIELD_LIMIT));
    else
        std::snprintf(why, sizeof why, "more than %llu times as many", static_cast<unsigned long long>(FILL_FACTOR));
    char message[400];  // formatted here: the interpreter's formatting has no %f
    std::snprintf(message, sizeof message,
                  "an EDF+C file of the recording would span %s from its first sample to its last (%llu data records "
                  "of %s s, at least %.1f GB), of which %llu records hold samples: %s; discontinuous=True leaves out "
                  "the records without samples (EDF+D)",
                  span, static_cast<unsigned long long>(l.records), l.duration.text, gb,
                  static_cast<unsigned long long>(l.kept), why);
    raise_in(nullptr, error_kind::LAYOUT, PyExc_ValueError, "%s", message);
    return nullptr;
}

// The widest data width whose range gives a signal of `quantity` the scale
// that any values within it give (lossless, as for a signal without values),
// 0 where none does.
uint32_t quantity_width(const RecordingQuantity &q, bool bdf)
{
    EdfScale none, within;
    if (!edf_signal_scale(0, 0, false, q.divisor, q, bdf, &none) || !none.lossless)
        return 0;
    for (uint32_t w = 4; w >= 1; w--) {
        const auto low = static_cast<int32_t>(-(int64_t{1} << (8 * w - 1)));
        const auto high = static_cast<int32_t>((int64_t{1} << (8 * w - 1)) - 1);
        if (edf_signal_scale(low, high, true, q.divisor, q, bdf, &within) &&
            std::memcmp(&within, &none, sizeof within) == 0)
            return w;
    }
    return 0;
}

// The widest data width that tells the scale of each signal that can be
// written (the channels chosen, or all), 0 where some width 1 does not.
uint32_t lossless_width(bool identify, bool bdf, const uint32_t *keys, uint32_t key_count, bool all)
{
    const RecordingQuantity *seen[BLOCK_CHANNELS];
    uint32_t seen_count = 0, width = 4;
    for (uint32_t k = 0; k < (all ? BLOCK_CHANNELS : key_count); k++) {
        const RecordingQuantity *q = recording_channel_quantity(identify, all ? k : keys[k]);
        if (std::find(seen, seen + seen_count, q) != seen + seen_count)
            continue;
        seen[seen_count++] = q;
        width = std::min(width, quantity_width(*q, bdf));
    }
    return width;
}

// Lays the file out and writes it.  Lock held.
PyObject *write(Request &r, Grid *g, const uint32_t *keys, uint32_t key_count, bool all, PyObject *damaged)
{
    MetaOwner meta(meta_source_open(r.source));
    if (meta.meta == nullptr)
        return nullptr;
    r.meta = meta.meta;
    r.data_bytes = recording_files_size(meta.meta);
    const bool identify = recording_device_identify(meta.meta);
    // One reading of the values where the data widths tell the signals'
    // ranges: the analysis then finds where the samples lie without
    // decoding them.  Where a block turns out wider, the analysis is begun
    // again, with the values.
    g->layout_width = lossless_width(identify, r.bdf, keys, key_count, all);
    g->layout_only = g->layout_width > 0;
    RecordingDamageList found, found_again;
    RecordingDamageList *damages = &found;
    int analysed = grid_analyse(g, meta.meta, damaged != Py_None ? damages : nullptr, report_progress, &r);
    GridOwner fresh;
    if (analysed != 0 && g->layout_wider) {
        PyErr_Clear();
        if (fresh.grid == nullptr)
            return raise_no_memory();
        g = fresh.grid;
        g->all_channels = all;
        for (uint32_t i = 0; i < key_count; i++)
            grid_select(g, keys[i]);
        damages = &found_again;
        r.done_bytes = 0;
        analysed = grid_analyse(g, meta.meta, damaged != Py_None ? damages : nullptr, report_progress, &r);
    }
    if (analysed != 0)
        return nullptr;
    // Holds the texts that the header callable returned until the header is written.
    PyObjectOwner fields(r.header != nullptr ? PyObject_CallFunction(r.header, "d", g->t0_ms) : nullptr);
    if (r.header != nullptr && (fields.object == nullptr || header_fields(fields.object, r)))
        return nullptr;

    Layout l;
    if (choose_signals(l, g, keys, key_count, all, r.labels))
        return nullptr;
    const uint32_t b = r.bdf ? 3 : 2;
    EdfRate rates[BLOCK_CHANNELS];
    for (uint32_t i = 0; i < l.signal_count; i++)
        rates[i] = l.signal[i].rate;
    if (!edf_record_duration(rates, l.signal_count, b, &l.duration)) {
        raise_in(nullptr, error_kind::LAYOUT, PyExc_ValueError,
                 "the channels' sample rates need a data record duration that EDF's 8-character field cannot state");
        return nullptr;
    }
    uint64_t signal_bytes = 0;
    for (uint32_t i = 0; i < l.signal_count; i++) {
        Signal &s = l.signal[i];
        const GridChannel &c = g->channel[s.channel];
        s.per_record = edf_samples_per_record(s.rate, l.duration);
        if (s.per_record > FIELD_LIMIT)
            return refuse_count("samples per record", s.per_record);
        const RecordingQuantity *q = recording_channel_quantity(identify, s.channel);
        if (!edf_signal_scale(c.min, c.max, c.samples > c.absent, q->divisor, *q, r.bdf, &s.scale)) {
            raise_in(nullptr, error_kind::LAYOUT, PyExc_ValueError,
                     "ch %u: its values (%d to %d) have no range that EDF's fields state", s.channel, c.min, c.max);
            return nullptr;
        }
        s.offset = signal_bytes;
        signal_bytes += s.per_record * b;
    }
    const double record_ms = 1000.0 * static_cast<double>(l.duration.num) / static_cast<double>(l.duration.den);
    if (find_records(l, g, r.discontinuous) || find_annotations(l, g))
        return raise_no_memory();
    if (l.continuous && l.records > l.kept &&
        (l.records > FIELD_LIMIT || (l.records * signal_bytes > FILL_FLOOR_BYTES && l.records > FILL_FACTOR * l.kept)))
        return refuse_filler(l, record_ms, signal_bytes);
    if (l.records > FIELD_LIMIT)
        return refuse_count("data records", l.records);

    // The annotations' room: a time-keeping TAL as long as the longest, and
    // the annotations placed where they fit.
    char text[64];
    const uint64_t last_grid = l.ranges.data[l.ranges.size - 1].end - 1;
    const uint32_t timekeeping = static_cast<uint32_t>(
        std::max(tal_text(text, onset_s(g->t0_ms, g->t0_ms, r.offset_ms), nullptr),
                 tal_text(text, onset_s(g->t0_ms + static_cast<double>(last_grid) * record_ms, g->t0_ms, r.offset_ms),
                          nullptr)));
    for (size_t i = 0; i < l.annotations.size; i++) {
        Annotation &a = l.annotations.data[i];
        char tal[160];
        a.bytes = static_cast<uint32_t>(tal_text(tal, onset_s(a.onset_ms, g->t0_ms, r.offset_ms), &a));
        a.home = home_of(l, g->t0_ms, record_ms, a.onset_ms);
        if (!l.bytes.push(a.bytes) || !l.homes.push(a.home) || !l.placed.push(0))
            return raise_no_memory();
    }
    const uint64_t annotation_bytes =
        edf_place_annotations(timekeeping, l.records, l.bytes.data, l.homes.data, l.annotations.size, b, l.placed.data);
    for (size_t i = 0; i < l.annotations.size; i++)
        l.annotations.data[i].placed = l.placed.data[i];
    if (annotation_bytes / b > FIELD_LIMIT)
        return refuse_count("annotation samples per record", annotation_bytes / b);

    Writer w{};
    w.path = r.out_path;
    w.bdf = r.bdf;
    w.bytes_per_sample = b;
    w.header_bytes = 256 + 256 * static_cast<uint64_t>(l.signal_count + 1);
    w.signal_bytes = signal_bytes;
    w.record_bytes = signal_bytes + annotation_bytes;
    w.records = l.records;
    w.t0_ms = g->t0_ms;
    w.record_ms = record_ms;
    w.offset_ms = r.offset_ms;
    w.ranges = l.ranges.data;
    w.range_count = l.ranges.size;
    w.continuous = l.continuous;
    w.first_grid = l.ranges.data[0].first;
    w.signal_count = l.signal_count;
    if (l.continuous) {
        for (size_t k = 0; k + 1 < l.ranges.size; k++)
            for (uint32_t i = 0; i < l.signal_count; i++)
                if (!l.hole_fills.push(Fill{0, 0, 0, 0, false, false}))
                    return raise_no_memory();
        w.hole_fills = l.hole_fills.data;
    }
    w.annotations = l.annotations.data;
    w.annotation_count = l.annotations.size;
    w.ring_records = std::max<uint64_t>(1, std::min<uint64_t>(l.records, RING_BYTES / w.record_bytes));
    l.blank = static_cast<uint8_t *>(PyMem_RawCalloc(1, w.record_bytes));
    l.ring = static_cast<uint8_t *>(PyMem_RawMalloc(w.ring_records * w.record_bytes));
    if (l.blank == nullptr || l.ring == nullptr)
        return raise_no_memory();
    for (uint32_t i = 0; i < l.signal_count; i++) {
        Signal &s = l.signal[i];
        for (uint64_t k = 0; k < s.per_record; k++)
            store_digital(l.blank + s.offset + k * b, s.scale.digital_min, b);
        s.late = static_cast<uint8_t *>(PyMem_RawMalloc(s.per_record * b));
        s.fill = static_cast<uint8_t *>(PyMem_RawMalloc(s.per_record * b));
        if (s.late == nullptr || s.fill == nullptr)
            return raise_no_memory();
        s.value_slot = UINT64_MAX;
        w.signal_of[s.channel] = &s;
    }
    for (uint64_t k = 0; k < w.ring_records; k++)
        std::memcpy(l.ring + k * w.record_bytes, l.blank, w.record_bytes);
    w.blank = l.blank;
    w.ring = l.ring;

    Fd out;
    if (open_output(r, &out))
        return nullptr;
    w.fd = out.fd;
    if (write_header(w, l, r, annotation_bytes / b))
        return nullptr;
    // Only grid_place's damages are new: the analysis reported them.
    RecordingDamageList again;
    w.released = &g->rules.released;
    RecordingDamageList *twice = damaged != Py_None ? &again : nullptr;
    EdfPut<2> put16{&w};
    EdfPut<3> put24{&w};
    if (r.bdf ? grid_place(g, meta.meta, twice, put24, report_progress, &r)
              : grid_place(g, meta.meta, twice, put16, report_progress, &r))
        return nullptr;
    LockRelease *none = nullptr;
    w.released = &none;
    // Each signal's slots after its last value, to the end of the records:
    // that value held.
    const uint64_t grid_end = l.ranges.data[l.ranges.size - 1].end;
    for (uint32_t i = 0; i < l.signal_count; i++) {
        Signal &s = l.signal[i];
        const bool any = s.value_slot != UINT64_MAX;
        const int32_t d = any ? s.value_digital : edf_digital(s.scale, 0);
        const uint64_t from = any ? s.value_slot + 1 : 0;
        if (from < grid_end * s.per_record && fill_slots(&w, &s, from, grid_end * s.per_record, d, d, false))
            return nullptr;
    }
    while (w.base < w.records)
        if (flush_records(&w, w.records - w.base))
            return nullptr;
    for (uint32_t i = 0; i < l.signal_count; i++)
        if (flush_late(&w, &l.signal[i]))
            return nullptr;
    if (write_holes(&w, l.signal))
        return nullptr;
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0)
        return raise_output_error(error_kind::WRITE_FAILED, r.out_path);
    if (r.progress != nullptr) {
        PyObject *done = PyObject_CallFunction(r.progress, "KK", static_cast<unsigned long long>(2 * r.data_bytes),
                                               static_cast<unsigned long long>(2 * r.data_bytes));
        if (done == nullptr)
            return nullptr;
        Py_DECREF(done);
    }
    if (damaged != Py_None && damage_report(damages, meta.meta, damaged))
        return nullptr;

    PyObject *signals = PyList_New(l.signal_count);
    for (uint32_t i = 0; signals != nullptr && i < l.signal_count; i++) {
        PyObject *s = signal_object(l.signal[i]);
        if (s == nullptr) {
            Py_CLEAR(signals);
            break;
        }
        PyList_SET_ITEM(signals, i, s);
    }
    if (signals == nullptr)
        return nullptr;
    uint64_t overlapped = 0;
    for (uint32_t i = 0; i < l.signal_count; i++)
        overlapped += l.signal[i].overlapped;
    return Py_BuildValue(
        "{s:s,s:K,s:s,s:d,s:N,s:K,s:K,s:K,s:K,s:K}", "format",
        r.bdf ? (l.continuous || l.ranges.size <= 1 ? "BDF+C" : "BDF+D")
              : (l.continuous || l.ranges.size <= 1 ? "EDF+C" : "EDF+D"),
        "records", static_cast<unsigned long long>(l.records), "record_duration", l.duration.text, "t0_ms", g->t0_ms,
        "signals", signals, "annotations", static_cast<unsigned long long>(l.annotations.size), "gaps",
        static_cast<unsigned long long>(l.gaps), "absent_spans", static_cast<unsigned long long>(l.absent_spans),
        "record_bytes", static_cast<unsigned long long>(w.record_bytes), "overlapped",
        static_cast<unsigned long long>(overlapped));
}

}  // namespace

PyObject *Native_write_edf(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"meta_path",     "out_path",   "channels",        "bdf",    "patient", "recording",
                                     "start_date",    "start_time", "start_offset_ms", "header", "damaged", "progress",
                                     "discontinuous", "start_ms",   "stop_ms",         "labels", nullptr};
    PyObject *meta_path, *out_path, *channels = Py_None, *damaged = Py_None, *progress = Py_None;
    PyObject *header = Py_None, *start_ms = Py_None, *stop_ms = Py_None, *labels = Py_None;
    int bdf = 0, discontinuous = 0;
    Request r{};
    r.patient = "X X X X";
    r.recording = "Startdate X X X X";
    r.start_date = "01.01.85";
    r.start_time = "00.00.00";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OpssssdOOOpOOO", const_cast<char **>(keywords), &meta_path,
                                     &out_path, &channels, &bdf, &r.patient, &r.recording, &r.start_date, &r.start_time,
                                     &r.offset_ms, &header, &damaged, &progress, &discontinuous, &start_ms, &stop_ms,
                                     &labels))
        return nullptr;
    double from, to;
    if (window_arguments(start_ms, stop_ms, &from, &to))
        return nullptr;
    if (labels != Py_None && !PyCallable_Check(labels)) {
        PyErr_SetString(PyExc_TypeError, "labels must be callable");
        return nullptr;
    }
    r.labels = labels != Py_None ? labels : nullptr;
    r.bdf = bdf != 0;
    r.discontinuous = discontinuous != 0;
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable");
        return nullptr;
    }
    r.progress = progress != Py_None ? progress : nullptr;
    if (header != Py_None && !PyCallable_Check(header)) {
        PyErr_SetString(PyExc_TypeError, "header must be callable");
        return nullptr;
    }
    r.header = header != Py_None ? header : nullptr;
    if (text_field("patient", r.patient, 80) || check_start_fields(r))
        return nullptr;
    if (reading_arguments(meta_path, damaged, &r.source))
        return nullptr;
    r.out_path = path_argument(out_path);
    if (r.out_path == nullptr)
        return nullptr;
    GridOwner owner;
    if (owner.grid == nullptr)
        return raise_no_memory();
    uint32_t keys[BLOCK_CHANNELS], key_count = 0;
    const bool all = channels == Py_None;
    if (all)
        owner.grid->all_channels = true;
    else if (channel_keys(channels, keys, &key_count))
        return nullptr;
    for (uint32_t i = 0; i < key_count; i++)
        grid_select(owner.grid, keys[i]);
    grid_window(owner.grid, from, to);
    return write(r, owner.grid, keys, key_count, all, damaged);
}
