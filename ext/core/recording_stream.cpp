// Decoding of sample blocks from a stdio stream, and the short-read rules
// shared by every reader of stored files.
//
// A block is read through a fixed 256-byte window that is never filled beyond
// what the decoder asks for, so the stream is never read past the end of the
// block: after a block the stream stands exactly at the next one.
#include "recording_stream.h"

#include <algorithm>
#include <cstring>

void recording_raise_short_read(FILE *file, const char *field, LockRelease *released)
{
    if (std::feof(file))
        raise_in(released, PyExc_EOFError, "EOF");
    else if (std::ferror(file))
        raise_in(released, PyExc_IOError, "file error during %s", field);
    else
        raise_in(released, PyExc_RuntimeError, "unknown error during %s", field);
}

int recording_read_field(FILE *file, void *buf, size_t width, const char *field)
{
    if (width == 0 || std::fread(buf, 1, width, file) == width)
        return 0;
    recording_raise_short_read(file, field);
    return 1;
}

int recording_read_string(FILE *file, char *buf, uint32_t *length, const char *field)
{
    uint8_t k;
    if (recording_read_field(file, &k, 1, field) || recording_read_field(file, buf, k, field))
        return 1;
    buf[k] = '\0';
    *length = k;
    return 0;
}

int32_t decode_recording_file(FILE *recording_file, RecordingDataInitFunction init_func,
                              RecordingDataAppendFunction append_func, void *append_data, LockRelease *released)
{
    constexpr uint32_t window_size = 256;
    RecordingDataDecodeState state;
    std::memset(&state, 0, sizeof(state));
    state.init_func = init_func;
    state.append_func = append_func;
    state.append_data = append_data;
    state.released = released;
    uint8_t window[window_size];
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
        const uint32_t want = std::min(window_size, state.remind);
        if (want <= carried) {
            // The decoder holds back bytes it was offered although it wants no
            // more than that: it cannot progress, so stop instead of spinning.
            raise_in(released, PyExc_RuntimeError, "unknown error during decoding");
            return 1;
        }
        const size_t count = want - carried;
        if (std::fread(window + carried, 1, count, recording_file) != count) {
            recording_raise_short_read(recording_file, "decoding", released);
            return 1;
        }
        size = want;
    }
    // Without the lock, let a signal handler (Ctrl-C) stop a long file; the
    // work done is counted in samples.
    if (released != nullptr && released->check_signals(int64_t{state.data_length} + 1) != 0)
        return 1;
    return 0;
}

int32_t decode_recording_file_all(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data, LockRelease *released)
{
    for (;;) {
        // Look one byte ahead: a stream that ends at a block boundary is
        // done, one whose read failed there is not.
        if (std::getc(recording_file) == EOF) {
            if (!std::ferror(recording_file))
                return 0;
            raise_in(released, PyExc_IOError, "file error during decoding");
            return 1;
        }
        if (std::fseek(recording_file, -1, SEEK_CUR) != 0) {
            raise_in(released, PyExc_IOError, "look-ahead byte");
            return 1;
        }
        if (decode_recording_file(recording_file, init_func, append_func, append_data, released) != 0)
            return 1;
    }
}

int32_t decode_recording_file_ALL(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data)
{
    LockRelease released;
    return decode_recording_file_all(recording_file, init_func, append_func, append_data, &released);
}
