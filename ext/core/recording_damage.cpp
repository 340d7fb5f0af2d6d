#include "recording_damage.h"

#include "recording_stream.h"
#include "sample_rules.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Bytes of the file read through a window, so that walking the headers of
// small blocks, and trying every offset after a damaged one, reads the file
// in large pieces.
class ScanReader {
public:
    static constexpr size_t WINDOW = 64 * 1024;

    ScanReader(FILE *file, int fd, uint8_t *buffer) : file_(file), fd_(fd), buffer_(buffer) {}

    // The `n` bytes (at most BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE)
    // from `offset` on, which the caller knows the file holds; null when
    // they cannot be read (failed() then says so).
    const uint8_t *at(uint64_t offset, size_t n)
    {
        if (offset >= base_ && offset + n <= base_ + filled_)
            return buffer_ + (offset - base_);
        base_ = offset;
        filled_ = fill(offset);
        return n <= filled_ ? buffer_ : nullptr;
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

struct Header {
    uint32_t format, device, width, count, rate;
    double time_stamp;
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
    h->format = p[0];
    h->device = p[1];
    h->width = p[3];
    h->time_stamp = block_time_stamp_decode(p + 4);
    if (h->format > 3)
        return BAD_FORMAT;
    if (h->width < 1 || h->width > 4)
        return BAD_WIDTH;
    if (!std::isfinite(h->time_stamp))
        return BAD_TIME;
    h->count = 1;
    h->rate = 0;
    if (h->format != 0) {
        if (n < BLOCK_HEADER_SIZE + BLOCK_LENGTH_FIELD_SIZE)
            return CUT;
        h->count = static_cast<uint32_t>(p[12]) | static_cast<uint32_t>(p[13]) << 8;
        h->rate = static_cast<uint32_t>(p[14]) | static_cast<uint32_t>(p[15]) << 8;
    }
    h->size = block_size(h->format, h->count, h->width);
    return h->size <= left ? GOOD : CUT;
}

// What the blocks before a place were: the device and the time stamp that a
// chain of blocks after it must keep to.
struct Before {
    bool known;
    uint32_t device;
    double time_stamp;
};

Before before_of(const Header &h)
{
    return Before{true, h.device, h.time_stamp};
}

// Whether blocks chain from `offset` on: RECORDING_RESYNC_BLOCKS good ones,
// each leading exactly to the next (or fewer, the last ending exactly at
// `end`), from the device before, with time stamps that do not go back.
bool chains(ScanReader &r, uint64_t offset, uint64_t end, const Before &before)
{
    bool known = before.known;
    uint32_t device = before.device;
    double time_stamp = before.time_stamp;
    for (uint32_t n = 0; n < RECORDING_RESYNC_BLOCKS; n++) {
        if (offset == end)
            return n > 0;
        Header h;
        if (parse(r, offset, end, &h) != GOOD || (known && (h.device != device || h.time_stamp < time_stamp)))
            return false;
        known = true;
        device = h.device;
        time_stamp = h.time_stamp;
        offset += h.size;
    }
    return true;
}

// The first offset in [from, until) where blocks chain (in a file that ends
// at `end`), or `until`.  Inside a release, a signal handler may stop the
// search (a file of random bytes is searched to its end): `*stopped` then
// says so.
uint64_t next_chain(ScanReader &r, uint64_t from, uint64_t until, uint64_t end, const Before &before,
                    LockRelease *released, bool *stopped)
{
    for (uint64_t q = from; q < until && q + BLOCK_HEADER_SIZE <= end; q++) {
        if (chains(r, q, end, before))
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

struct RawFree {
    void operator()(uint8_t *p) const { PyMem_RawFree(p); }
};

}  // namespace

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
    default:
        std::snprintf(text, size, "%s", d.reason);
        return;
    }
}

int recording_scan_blocks(FILE *file, int fd, uint64_t start, uint64_t end, RecordingScanTime *time,
                          const RecordingScanCallbacks &callbacks, LockRelease *released)
{
    bool stopped = false;
    // PyMem_RawMalloc needs no interpreter lock.
    std::unique_ptr<uint8_t, RawFree> buffer(static_cast<uint8_t *>(PyMem_RawMalloc(ScanReader::WINDOW)));
    if (buffer == nullptr)
        return -1;
    ScanReader r(file, fd, buffer.get());
    uint64_t pos = start;  // the next header
    uint64_t run = start;  // where the current run of good blocks began
    // The newest block of the run, good as far as its header goes (its
    // length is confirmed by the block after it), and what came before it.
    bool have_newest = false;
    uint64_t newest_start = 0;
    Header newest{};
    Before before_newest{false, 0, 0};  // what the newest block had to keep to
    Before before{false, 0, 0};         // what the next block has to keep to
    const auto confirm_newest = [&]() {
        if (have_newest && newest.count > 0) {
            time->known = true;
            time->last_time_ms = sample_rules_block_time(newest.time_stamp, newest.rate, newest.count - 1);
        }
        have_newest = false;
    };
    const auto report = [&](uint64_t at, uint64_t resume, uint32_t kind, uint32_t value) {
        if (run < at && callbacks.good_run(callbacks.data, run, at) != 0)
            return 1;
        RecordingDamage d{};
        d.offset = at;
        d.skipped = resume - at;
        d.kind = kind;
        d.value = value;
        d.has_last_time = time->known;
        d.last_time_ms = time->last_time_ms;
        run = resume;
        return callbacks.damaged(callbacks.data, d);
    };
    while (pos < end) {
        Header h{};
        const Check check = parse(r, pos, end, &h);
        if (check == GOOD) {
            confirm_newest();
            before_newest = before;
            before = before_of(h);
            have_newest = true;
            newest_start = pos;
            newest = h;
            pos += h.size;
            continue;
        }
        if (check == UNREADABLE) {
            confirm_newest();
            return report(pos, end, RECORDING_DAMAGE_READ, 0);
        }
        // The newest block's length may be what is damaged: when blocks
        // chain again inside it, it is passed over from its start.
        if (have_newest) {
            const uint64_t q = next_chain(r, newest_start + 1, pos, end, before_newest, released, &stopped);
            if (stopped)
                return 1;
            if (q < pos) {
                have_newest = false;
                before = before_newest;
                const int failed = report(newest_start, q, RECORDING_DAMAGE_LENGTH, 0);
                if (failed != 0)
                    return failed;
                pos = q;
                continue;
            }
        }
        confirm_newest();
        // A header cut by the end of the file, or a length that runs past
        // it, with no blocks chaining after it, is a cut; otherwise the scan
        // goes on where blocks chain again.
        const uint64_t resume = next_chain(r, pos + 1, end, end, before, released, &stopped);
        if (stopped)
            return 1;
        const uint32_t kind = check == CUT && resume == end ? RECORDING_DAMAGE_CUT
                              : check == CUT                ? RECORDING_DAMAGE_LENGTH
                                                            : damage_kind(check);
        const int failed = report(pos, resume, kind, check == BAD_FORMAT ? h.format : h.width);
        if (failed != 0)
            return failed;
        if (r.failed())
            return resume < end ? report(resume, end, RECORDING_DAMAGE_READ, 0) : 0;
        pos = resume;
    }
    confirm_newest();
    if (run < end && callbacks.good_run(callbacks.data, run, end) != 0)
        return 1;
    return 0;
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

int salvage_run(void *data, uint64_t start, uint64_t end)
{
    auto *s = static_cast<Salvage *>(data);
    return decode_recording_file_range(s->file, s->fd, start, end, s->init_func, s->append_func, s->append_data,
                                       s->released, s->append_run) != 0;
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
                                void *append_data, LockRelease **released, RecordingScanTime *time,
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
    const int result = recording_scan_blocks(recording_file, fd, RECORDING_FILE_HEADER_SIZE, end, time,
                                             RecordingScanCallbacks{salvage_run, salvage_damaged, &s}, &release);
    if (result < 0)
        raise_in(&release, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
    *released = nullptr;
    return result != 0;
}

RecordingDamage recording_damage_of_error(uint64_t size, const RecordingScanTime &time)
{
    RecordingDamage d{};
    d.offset = 0;
    d.skipped = size;
    d.kind = RECORDING_DAMAGE_FILE;
    d.has_last_time = time.known;
    d.last_time_ms = time.last_time_ms;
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

int recording_damage_whole_file(RecordingDamageList *list, const RecordingMeta *meta, uint32_t file_index,
                                const RecordingScanTime &time)
{
    list->file_index = file_index;
    const RecordingDamage damage = recording_damage_of_error(recording_file_size(meta, file_index), time);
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
