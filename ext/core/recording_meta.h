// Stored recordings: the records of an opened meta file ("QVRM"), its
// parameter entries and the data files ("QVRF") it lists, and the functions
// that open and free them.
#ifndef QVS_RECORDING_META_H
#define QVS_RECORDING_META_H

#include "channel.h"
#include "recording_stream.h"

#include <cstdio>

enum : uint32_t {
    RECORDING_META_PATH_SIZE = 240,  // meta path, terminator included
    RECORDING_NAME_SIZE = 64,        // device name and listed file names
    RECORDING_FILE_PATH_SIZE = 256,  // path built for a data file
    RECORDING_FILE_HEADER_SIZE = 37,
};

// One parameter entry of a meta file: where its name and values lie.
struct RecordingParameter {
    long name_seek_pos;
    long value_seek_pos;
    char collection_type;
    char parameter_type;
    uint32_t data_length;  // number of value elements
};

// One listed data file; the stream is null until ensure_recording_file opens it.
struct RecordingFile {
    char filename[RECORDING_NAME_SIZE];
    FILE *recording_file;
};

// An opened meta file.  Owns its stream, the parameter and file arrays, the
// channel set and every open data-file stream.
struct RecordingMeta {
    char file_path[RECORDING_META_PATH_SIZE];
    FILE *meta_file;
    uint32_t version_number;
    uint32_t create_time;  // not decoded; stays 0
    uint8_t file_uuid[16];
    uint8_t data_format[4];
    long device_seek_pos;
    long parameter_seek_pos;
    long file_seek_pos;
    char device_name[RECORDING_NAME_SIZE];
    uint8_t device_address[6];
    uint8_t device_serial[6];
    uint32_t parameter_count;
    RecordingParameter *parameter;
    IntSet *channel_mask;
    uint32_t recording_file_size;
    uint32_t recording_file_capacity;
    RecordingFile *recording_file;
};

// Bytes per element of a fixed-width parameter type; 0 for "p", for 0 and
// for unknown codes.
uint32_t recording_parameter_width(char parameter_type);

RecordingMeta *new_recording_meta();
// Opens and parses a meta file; null with an exception set on failure.
RecordingMeta *open_recording_meta_file(const char *meta_file_path);
int open_recording_meta(RecordingMeta *meta_ref);
void free_recording_meta(RecordingMeta *meta);

// Builds the path of a listed data file: the meta file's directory (or "./")
// followed by the listed name, into `path` (RECORDING_FILE_PATH_SIZE bytes).
// 0, or 1 with RuntimeError "meta file path too long".
int recording_file_path(const RecordingMeta *meta, uint32_t file_index, char *path);
// Opens a listed data file on first use and checks its magic; the stream is
// left at offset 4 and owned by `meta`.  Null with an exception set.
RecordingFile *ensure_recording_file(RecordingMeta *meta, uint32_t file_index);

#endif
