// Decoding of sample blocks from a stdio stream, and the short-read rules
// that every reader of stored files (meta and data files) follows.
#ifndef QVS_RECORDING_STREAM_H
#define QVS_RECORDING_STREAM_H

#include "recording.h"

#include <cstdio>

// Decodes the block at the stream's position through a 256-byte window and
// leaves the stream right behind it.  0, or 1 with an exception set.  Never
// reads past the end of the block.  `released`: the lock release the caller
// runs in (the callbacks find it in the decoder state), or null while the
// caller holds the lock; inside a release, pending signal handlers run after
// the block, and an exception of theirs fails the call.  `append_run`, when
// given, takes the samples of formats 1 and 2 in runs (see
// RecordingDataAppendRunFunction); `append_func` still takes the others.
int32_t decode_recording_file(FILE *recording_file, RecordingDataInitFunction init_func,
                              RecordingDataAppendFunction append_func, void *append_data,
                              LockRelease *released = nullptr, RecordingDataAppendRunFunction append_run = nullptr);
// Decodes blocks until the stream ends (keeping the caller's lock state).  A
// read error where the next block would begin is an error, not the end.
// Reads the stream in pieces of RECORDING_FILE_PIECE_SIZE bytes and never
// seeks; the decoder sees the same windows as decode_recording_file gives it,
// block after block.  After success the stream is at its end; after a failure
// it stands anywhere behind the failing block's start.
int32_t decode_recording_file_all(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data,
                                  LockRelease *released = nullptr, RecordingDataAppendRunFunction append_run = nullptr);
// The loop of decode_recording_file_all with pieces of `piece_size` bytes
// (at least 1), which tests set small to reach the ends of pieces.  When the
// piece buffer cannot be allocated, the blocks are decoded one by one with
// decode_recording_file, looking one byte ahead (and seeking back) per block.
constexpr size_t RECORDING_FILE_PIECE_SIZE = size_t{1} << 20;
int32_t decode_recording_file_pieces(FILE *recording_file, RecordingDataInitFunction init_func,
                                     RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                     size_t piece_size, RecordingDataAppendRunFunction append_run = nullptr);
// The loop of decode_recording_file_all over the descriptor `fd` that
// `recording_file` reads (-1: the stream itself): the pieces are read from it
// with pread(2), from the stream's position on, so that nothing depends on
// the descriptor's offset, which a forked child process shares; the stream
// is left where the reading stopped.
// `failed_at`, when given, receives where the block that failed begins.
int32_t decode_recording_file_at(FILE *recording_file, int fd, RecordingDataInitFunction init_func,
                                 RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                                 RecordingDataAppendRunFunction append_run = nullptr, uint64_t *failed_at = nullptr);
// The same over the blocks from byte `start` to byte `end` of the file only
// (a run of whole blocks), reading `fd` or, when it is -1, the stream after
// seeking it to `start`.
int32_t decode_recording_file_range(FILE *recording_file, int fd, uint64_t start, uint64_t end,
                                    RecordingDataInitFunction init_func, RecordingDataAppendFunction append_func,
                                    void *append_data, LockRelease *released,
                                    RecordingDataAppendRunFunction append_run = nullptr, uint64_t *failed_at = nullptr);
// The same loop with the interpreter lock released for its whole duration;
// the callbacks run without the lock.  Called with the lock held.
int32_t decode_recording_file_ALL(FILE *recording_file, RecordingDataInitFunction init_func,
                                  RecordingDataAppendFunction append_func, void *append_data);
// The loop of decode_recording_file_range over blocks that the caller holds
// in memory already: `size` bytes at `bytes`, which lay from byte `base` on
// in their file (where `failed_at` counts), so that a reader that looked at
// them need not read them again.  A block cut by the end of the bytes fails
// as one cut by the end of the file.
int32_t decode_recording_bytes(const uint8_t *bytes, size_t size, uint64_t base, RecordingDataInitFunction init_func,
                               RecordingDataAppendFunction append_func, void *append_data, LockRelease *released,
                               RecordingDataAppendRunFunction append_run = nullptr, uint64_t *failed_at = nullptr);

// The short-read rule of every reader of stored files.  A read of the field
// `field` that comes up short raises, by why it did:
// - at the end of the file, EOFError "EOF" (kind "cut");
// - after a read error, IOError "file error during <field>";
// - otherwise, RuntimeError "unknown error during <field>" (both of kind
//   "unreadable", with the field as detail).
// A seek over a field that fails raises IOError "<field>" (kind
// "unreadable", the field as detail).  `released`: the lock release the
// caller runs in, or null while it holds the lock.
enum class ShortRead { END, READ_ERROR, UNKNOWN };
void recording_raise_short(ShortRead why, const char *field, LockRelease *released = nullptr);
// The end of the file inside a field or a block: EOFError "EOF".
void recording_raise_eof(LockRelease *released = nullptr);
// Raises the exception of a short read of `field` by the state of `file`.
void recording_raise_short_read(FILE *file, const char *field, LockRelease *released = nullptr);
// Raises the exception of a failed seek over `field`.
void recording_raise_seek(const char *field, LockRelease *released = nullptr);

// Reads exactly `width` bytes of the field `field`; a short read raises by
// the rule and returns 1.
int recording_read_field(FILE *file, void *buf, size_t width, const char *field, LockRelease *released = nullptr);
// Reads a length-prefixed text (one length byte, then that many bytes) into
// `buf` (256 bytes) and terminates it; `length` receives the byte count.
int recording_read_string(FILE *file, char *buf, uint32_t *length, const char *field, LockRelease *released = nullptr);
// Reads up to `want` bytes at `offset` of the file `fd` with pread, again
// after a signal and after a short read, until `want` bytes or the end of the
// file; the bytes read.  A read error ends the reading and sets `*failed`.
// Touches no interpreter object.
size_t recording_read_at(int fd, uint8_t *buffer, size_t want, uint64_t offset, bool *failed);

#endif
