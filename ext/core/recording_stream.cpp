// Decoding of sample blocks from a stdio stream, and the short-read rules
// shared by every reader of stored files.
//
// A block is read through a fixed 256-byte window that is never filled beyond
// what the decoder asks for, so the stream is never read past the end of the
// block: after a block the stream stands exactly at the next one.
//
// The loop over all blocks of a data file reads the file in large pieces
// instead (one read call per piece, no seek) and hands the decoder the same
// windows: pointers into the piece where a window lies inside it, a copy in a
// 256-byte window where one straddles the end of a piece.
#include "recording_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

void recording_raise_eof(LockRelease *released)
{
    raise_in(released, error_kind::CUT, PyExc_EOFError, "EOF");
}

void recording_raise_short(ShortRead why, const char *field, LockRelease *released)
{
    const ErrorKind kind = error_kind::UNREADABLE.with(field);
    if (why == ShortRead::END)
        recording_raise_eof(released);
    else if (why == ShortRead::READ_ERROR)
        raise_in(released, kind, PyExc_IOError, "file error during %s", field);
    else
        raise_in(released, kind, PyExc_RuntimeError, "unknown error during %s", field);
}

void recording_raise_short_read(FILE *file, const char *field, LockRelease *released)
{
    recording_raise_short(std::feof(file)     ? ShortRead::END
                          : std::ferror(file) ? ShortRead::READ_ERROR
                                              : ShortRead::UNKNOWN,
                          field, released);
}

void recording_raise_seek(const char *field, LockRelease *released)
{
    raise_in(released, error_kind::UNREADABLE.with(field), PyExc_IOError, "%s", field);
}

int recording_read_field(FILE *file, void *buf, size_t width, const char *field, LockRelease *released)
{
    if (width == 0 || std::fread(buf, 1, width, file) == width)
        return 0;
    recording_raise_short_read(file, field, released);
    return 1;
}

int recording_read_string(FILE *file, char *buf, uint32_t *length, const char *field, LockRelease *released)
{
    uint8_t k;
    if (recording_read_field(file, &k, 1, field, released) || recording_read_field(file, buf, k, field, released))
        return 1;
    buf[k] = '\0';
    *length = k;
    return 0;
}

namespace {

constexpr uint32_t WINDOW_SIZE = 256;

RecordingDataDecodeState fresh_state(RecordingDataInitFunction init_func, RecordingDataAppendFunction append_func,
                                     void *append_data, LockRelease *released,
                                     RecordingDataAppendRunFunction append_run)
{
    RecordingDataDecodeState state;
    std::memset(&state, 0, sizeof(state));
    state.init_func = init_func;
    state.append_func = append_func;
    state.append_data = append_data;
    state.released = released;
    state.append_run = append_run;
    return state;
}

// A decoder that holds back bytes it was offered although it wants no more
// than that cannot progress: stop instead of spinning.
int32_t fail_stalled(LockRelease *released)
{
    recording_raise_short(ShortRead::UNKNOWN, "decoding", released);
    return 1;
}

// After a block: without the lock, let a signal handler (Ctrl-C) stop a long
// file; the work done is counted in samples.
int32_t block_done(const RecordingDataDecodeState &state)
{
    if (state.released != nullptr && state.released->check_signals(int64_t{state.data_length} + 1) != 0)
        return 1;
    return 0;
}

struct RawFree {
    void operator()(uint8_t *p) const { PyMem_RawFree(p); }
};

// The stream read forward in pieces into one buffer.  A piece that comes up
// short marks the end of what the stream gives; its end-of-file and error
// indicators then tell why, as they would to a read at that point.  With a
// descriptor, the pieces are read from it with pread(2) and the stream itself
// is not read.  The reading starts at the stream's position, or at `start`
// when that is given, and stops at `limit` (bytes from the file's start).
class Pieces {
public:
    static constexpr uint64_t NO_LIMIT = UINT64_MAX;

    Pieces(FILE *file, int fd, uint8_t *buffer, size_t piece_size, uint64_t start, uint64_t limit)
        : file_(file), fd_(fd), buffer_(buffer), data_(buffer), piece_size_(piece_size), limit_(limit)
    {
        if (start == NO_LIMIT) {
            const off_t at = ftello(file_);
            start = at > 0 ? static_cast<uint64_t>(at) : 0;
        } else if (fd_ < 0) {
            // A reading of its own: what earlier reads of the stream met
            // (beyond this range) is not this one's.
            std::clearerr(file_);
            if (fseeko(file_, static_cast<off_t>(start), SEEK_SET) != 0) {
                ended_ = true;
                read_error_ = true;
            }
        }
        base_ = next_ = start;
    }
    // The bytes a caller holds already, which lay from `base` on in their
    // file: nothing is read; their end is the end.
    Pieces(const uint8_t *bytes, size_t size, uint64_t base)
        : file_(nullptr), fd_(-1), buffer_(nullptr), data_(bytes), piece_size_(size), limit_(base + size), end_(size),
          ended_(true), base_(base), next_(base + size)
    {
    }

    // Whether at least one more byte is there, reading the next piece if
    // need be.
    bool more()
    {
        if (pos_ == end_ && !ended_)
            next_piece();
        return pos_ < end_;
    }
    // The next `count` bytes, when the current piece holds them and the
    // `behind` bytes before them; null otherwise.  Passes over them.
    const uint8_t *take_in_place(size_t behind, size_t count)
    {
        if (behind > pos_ || count > end_ - pos_)
            return nullptr;
        const uint8_t *p = data_ + pos_ - behind;
        pos_ += count;
        return p;
    }
    // Copies the next `count` bytes to `out`, across pieces; false when the
    // stream ends before them.
    bool copy(uint8_t *out, size_t count)
    {
        while (count > 0) {
            if (!more())
                return false;
            const size_t n = std::min(count, end_ - pos_);
            std::memcpy(out, data_ + pos_, n);
            out += n;
            pos_ += n;
            count -= n;
        }
        return true;
    }
    // Where the next byte lies in the file.
    uint64_t position() const { return base_ + pos_; }
    // Whether the reading ended with an error rather than at the end.
    bool failed() const { return read_error_ || (file_ != nullptr && fd_ < 0 && std::ferror(file_) != 0); }
    // Raises the exception of a read that came up short.
    void raise_short(LockRelease *released) const
    {
        if (file_ != nullptr && fd_ < 0 && !read_error_)
            recording_raise_short_read(file_, "decoding", released);
        else
            recording_raise_short(read_error_ ? ShortRead::READ_ERROR : ShortRead::END, "decoding", released);
    }
    // Leaves a descriptor-read stream where the pieces read up to.
    void settle() const
    {
        if (fd_ >= 0)
            fseeko(file_, static_cast<off_t>(next_), SEEK_SET);
    }

private:
    void next_piece()
    {
        base_ = next_;
        pos_ = 0;
        const uint64_t left = limit_ - next_;
        const size_t want = left < piece_size_ ? static_cast<size_t>(left) : piece_size_;
        end_ =
            fd_ >= 0 ? recording_read_at(fd_, buffer_, want, next_, &read_error_) : std::fread(buffer_, 1, want, file_);
        next_ += end_;
        ended_ = end_ < piece_size_;
    }

    FILE *file_;  // null for bytes held in memory
    int fd_;
    uint8_t *buffer_;      // where pieces are read to (null for bytes held in memory)
    const uint8_t *data_;  // where the bytes are read from
    size_t piece_size_;
    uint64_t limit_;
    size_t pos_ = 0, end_ = 0;
    bool ended_ = false;
    uint64_t base_ = 0;  // where buffer_[0] lies in the file
    uint64_t next_ = 0;  // where the next piece begins
    bool read_error_ = false;
};

// One block from the pieces, through the windows decode_recording_file would
// fill: each refill takes min(256, remind) bytes less the carried ones, which
// stay in front; a refill the stream cannot complete fails before the
// decoder sees any of it.
int32_t decode_block_from_pieces(Pieces *pieces, RecordingDataDecodeState *state, uint8_t *window)
{
    const uint8_t *bytes = nullptr;  // the window: in the piece, or `window`
    uint32_t size = 0;
    while (state->state >= 0) {
        const int32_t read = decode_recording_data(state, size, bytes);
        if (read < 0)
            return 1;
        const uint32_t carried = static_cast<uint32_t>(read) < size ? size - static_cast<uint32_t>(read) : 0;
        const uint8_t *rest = carried > 0 ? bytes + read : nullptr;
        bytes = rest;
        size = carried;
        if (state->remind == 0)
            continue;
        const uint32_t want = std::min(WINDOW_SIZE, state->remind);
        if (want <= carried)
            return fail_stalled(state->released);
        const uint32_t count = want - carried;
        // The carried bytes are the stream's last `carried` bytes before the
        // piece's position, whether the last window lay in the piece or was a
        // copy: where the piece still holds them, it holds the whole window.
        bytes = pieces->take_in_place(carried, count);
        if (bytes == nullptr) {
            // The carried bytes may lie in a piece about to be overwritten
            // (or already in the window): move them first.
            if (carried > 0)
                std::memmove(window, rest, carried);
            if (!pieces->copy(window + carried, count)) {
                pieces->raise_short(state->released);
                return 1;
            }
            bytes = window;
        }
        size = want;
    }
    return block_done(*state);
}

// Block after block with decode_recording_file, looking one byte ahead.
int32_t decode_blocks_one_by_one(FILE *recording_file, RecordingDataInitFunction init_func,
                                 RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                 RecordingDataAppendRunFunction append_run)
{
    for (;;) {
        // A stream that ends at a block boundary is done, one whose read
        // failed there is not.
        if (std::getc(recording_file) == EOF) {
            if (!std::ferror(recording_file))
                return 0;
            recording_raise_short(ShortRead::READ_ERROR, "decoding", released);
            return 1;
        }
        if (std::fseek(recording_file, -1, SEEK_CUR) != 0) {
            recording_raise_seek("look-ahead byte", released);
            return 1;
        }
        if (decode_recording_file(recording_file, init_func, append_func, append_data, released, append_run) != 0)
            return 1;
    }
}

}  // namespace

int32_t decode_recording_file(FILE *recording_file, RecordingDataInitFunction init_func,
                              RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                              RecordingDataAppendRunFunction append_run)
{
    RecordingDataDecodeState state = fresh_state(init_func, append_func, append_data, released, append_run);
    uint8_t window[WINDOW_SIZE];
    uint32_t size = 0;
    while (state.state >= 0) {
        const int32_t read = decode_recording_data(&state, size, window);
        if (read < 0)
            return 1;
        uint32_t carried = 0;
        if (static_cast<uint32_t>(read) < size) {
            carried = size - static_cast<uint32_t>(read);
            std::memmove(window, window + read, carried);
        }
        size = carried;
        if (state.remind == 0)
            continue;
        const uint32_t want = std::min(WINDOW_SIZE, state.remind);
        if (want <= carried)
            return fail_stalled(released);
        const size_t count = want - carried;
        if (std::fread(window + carried, 1, count, recording_file) != count) {
            recording_raise_short_read(recording_file, "decoding", released);
            return 1;
        }
        size = want;
    }
    return block_done(state);
}

namespace {

// Block after block from `pieces` until they end: 0 at the end (1 raised when
// a read failed there), 1 with an exception set when a block fails, which
// `failed_at`, when given, locates.
int32_t decode_blocks(Pieces *pieces, RecordingDataInitFunction init_func, RecordingDataAppendFunction append_func,
                      void *append_data, LockRelease *released, RecordingDataAppendRunFunction append_run,
                      uint64_t *failed_at)
{
    uint8_t window[WINDOW_SIZE];
    for (;;) {
        // No byte where the next block would begin: the end, unless the read
        // failed there.
        if (!pieces->more()) {
            pieces->settle();
            if (!pieces->failed())
                return 0;
            if (failed_at != nullptr)
                *failed_at = pieces->position();
            recording_raise_short(ShortRead::READ_ERROR, "decoding", released);
            return 1;
        }
        const uint64_t block_start = pieces->position();
        RecordingDataDecodeState state = fresh_state(init_func, append_func, append_data, released, append_run);
        if (decode_block_from_pieces(pieces, &state, window) != 0) {
            pieces->settle();
            if (failed_at != nullptr)
                *failed_at = block_start;
            return 1;
        }
    }
}

// The loop of decode_recording_file_pieces over the bytes from `start` (the
// stream's position: Pieces::NO_LIMIT) to `limit`, reading `fd` (when not -1)
// instead of the stream.  `failed_at`, when given, receives where the block
// that failed begins.
int32_t decode_pieces(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                      RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                      size_t piece_size, RecordingDataAppendRunFunction append_run, uint64_t start, uint64_t limit,
                      uint64_t *failed_at)
{
    piece_size = std::max<size_t>(piece_size, 1);
    // PyMem_RawMalloc needs no interpreter lock.
    std::unique_ptr<uint8_t, RawFree> buffer(static_cast<uint8_t *>(PyMem_RawMalloc(piece_size)));
    if (buffer == nullptr && start == Pieces::NO_LIMIT && limit == Pieces::NO_LIMIT)
        return decode_blocks_one_by_one(recording_file, init_func, append_func, append_data, released, append_run);
    if (buffer == nullptr) {
        raise_in(released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
        return 1;
    }
    Pieces pieces(recording_file, fd, buffer.get(), piece_size, start, limit);
    return decode_blocks(&pieces, init_func, append_func, append_data, released, append_run, failed_at);
}

}  // namespace

int32_t decode_recording_file_pieces(FILE *recording_file, RecordingDataInitFunction init_func,
                                     RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                     size_t piece_size, RecordingDataAppendRunFunction append_run)
{
    return decode_pieces(recording_file, -1, init_func, append_func, append_data, released, piece_size, append_run,
                         Pieces::NO_LIMIT, Pieces::NO_LIMIT, nullptr);
}

int32_t decode_recording_file_at(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                                 RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                 RecordingDataAppendRunFunction append_run, uint64_t *failed_at)
{
    return decode_pieces(recording_file, fd, init_func, append_func, append_data, released, RECORDING_FILE_PIECE_SIZE,
                         append_run, Pieces::NO_LIMIT, Pieces::NO_LIMIT, failed_at);
}

int32_t decode_recording_file_range(FILE *recording_file, int fd, uint64_t start, uint64_t end,
                                    RecordingDataInitFunction init_func, RecordingDataAppendFunction append_func,
                                    void *append_data, LockRelease *released, RecordingDataAppendRunFunction append_run,
                                    uint64_t *failed_at)
{
    return decode_pieces(recording_file, fd, init_func, append_func, append_data, released, RECORDING_FILE_PIECE_SIZE,
                         append_run, start, end, failed_at);
}

int32_t decode_recording_bytes(const uint8_t *bytes, size_t size, uint64_t base, RecordingDataInitFunction init_func,
                               RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                               RecordingDataAppendRunFunction append_run, uint64_t *failed_at)
{
    Pieces pieces(bytes, size, base);
    return decode_blocks(&pieces, init_func, append_func, append_data, released, append_run, failed_at);
}

int32_t decode_recording_file_all(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                  RecordingDataAppendRunFunction append_run)
{
    return decode_recording_file_pieces(recording_file, init_func, append_func, append_data, released,
                                        RECORDING_FILE_PIECE_SIZE, append_run);
}

int32_t decode_recording_file_ALL(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data)
{
    LockRelease released;
    return decode_recording_file_all(recording_file, init_func, append_func, append_data, &released);
}

size_t recording_read_at(int fd, uint8_t *buffer, size_t want, uint64_t offset, bool *failed)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, buffer + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *failed = true;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}
