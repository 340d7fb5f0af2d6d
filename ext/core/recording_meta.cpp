// Reader of recording meta files ("QVRM") and opener of the data files
// ("QVRF") they list.
//
// Parameter names and values are not kept in memory: the reader remembers
// where each begins and keeps the meta stream open, so that the consumer seeks
// back and reads what it needs.  Every text field is checked against the room
// its record field has; a listed file name must name a file in the meta
// file's own directory.
#include "recording_meta.h"

#include <cstring>

namespace {

uint32_t read_u32_be(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// A one-byte field outside a string: a missing byte is always EOFError "EOF".
int read_byte(FILE *file, uint8_t *out)
{
    const int c = std::getc(file);
    if (c == EOF) {
        PyErr_SetString(PyExc_EOFError, "EOF");
        return 1;
    }
    *out = static_cast<uint8_t>(c);
    return 0;
}

// The first four bytes as text up to the first zero byte.
void magic_text(const uint8_t *magic, char *text)
{
    std::memcpy(text, magic, 4);
    text[4] = '\0';
}

int skip_parameter_values(FILE *file, RecordingParameter *p)
{
    if (p->parameter_type == 0 || p->data_length == 0)
        return 0;
    if (p->parameter_type == 'p') {
        char scratch[256];
        uint32_t length;
        for (uint32_t i = 0; i < p->data_length; i++)
            if (recording_read_string(file, scratch, &length, "parameter value"))
                return 1;
        return 0;
    }
    const uint32_t width = recording_parameter_width(p->parameter_type);  // checked when read
    if (std::fseek(file, static_cast<long>(width * p->data_length), SEEK_CUR) != 0) {
        PyErr_SetString(PyExc_IOError, "parameter");
        return 1;
    }
    return 0;
}

int read_parameters(RecordingMeta *meta)
{
    FILE *file = meta->meta_file;
    meta->parameter_seek_pos = std::ftell(file);
    uint8_t count;
    if (read_byte(file, &count))
        return 1;
    if (count > 0) {
        meta->parameter = static_cast<RecordingParameter *>(PyMem_RawCalloc(count, sizeof(RecordingParameter)));
        if (meta->parameter == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc RecordingParameter fail");
            return 1;
        }
    }
    meta->parameter_count = count;
    for (uint32_t i = 0; i < count; i++) {
        RecordingParameter *p = &meta->parameter[i];
        char name[256];
        uint32_t length;
        p->name_seek_pos = std::ftell(file);
        if (recording_read_string(file, name, &length, "parameter name"))
            return 1;
        uint8_t collection, type;
        if (read_byte(file, &collection) || read_byte(file, &type))
            return 1;
        p->collection_type = static_cast<char>(collection);
        p->parameter_type = static_cast<char>(type);
        p->data_length = 0;
        if (collection == '0') {
            p->data_length = 1;
        } else if (collection == 'L' || collection == 'S') {
            uint8_t n;
            if (type != 0) {
                if (read_byte(file, &n))
                    return 1;
                p->data_length = n;
            }
        } else {
            PyErr_Format(PyExc_IOError, "illegal parameter collection type : 0x%02x",
                         static_cast<unsigned>(collection));
            return 1;
        }
        if (type != 0 && type != 'p' && recording_parameter_width(static_cast<char>(type)) == 0) {
            PyErr_Format(PyExc_IOError, "illegal parameter type : 0x%02x", static_cast<unsigned>(type));
            return 1;
        }
        p->value_seek_pos = std::ftell(file);
        if (skip_parameter_values(file, p))
            return 1;
    }
    return 0;
}

int read_channels(RecordingMeta *meta)
{
    meta->channel_mask = int_set_new();
    if (meta->channel_mask == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc ChannelMask fail");
        return 1;
    }
    uint8_t count;
    if (read_byte(meta->meta_file, &count))
        return 1;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t channel;
        if (read_byte(meta->meta_file, &channel))
            return 1;
        if (!int_set_add(meta->channel_mask, channel) && PyErr_Occurred())
            return 1;
    }
    return 0;
}

int resize_files(RecordingMeta *meta, uint32_t capacity)
{
    void *grown = PyMem_RawRealloc(meta->recording_file, (capacity ? capacity : 1) * sizeof(RecordingFile));
    if (grown == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc RecordingFile fail");
        return 1;
    }
    meta->recording_file = static_cast<RecordingFile *>(grown);
    meta->recording_file_capacity = capacity;
    return 0;
}

// A listed name is opened beside the meta file; anything that could lead
// elsewhere is refused before a file is opened.
bool safe_filename(const char *name, uint32_t length)
{
    if (std::memchr(name, '/', length) != nullptr || std::memchr(name, '\0', length) != nullptr)
        return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int read_file_list(RecordingMeta *meta)
{
    FILE *file = meta->meta_file;
    meta->file_seek_pos = std::ftell(file);
    if (resize_files(meta, 4))
        return 1;
    for (;;) {
        uint8_t first;
        if (read_byte(file, &first))
            return 1;
        if (first == 0) {
            if (meta->recording_file_size < meta->recording_file_capacity)
                return resize_files(meta, meta->recording_file_size);
            return 0;
        }
        if (meta->recording_file_size == meta->recording_file_capacity &&
            resize_files(meta, meta->recording_file_capacity + 4))
            return 1;
        RecordingFile *entry = &meta->recording_file[meta->recording_file_size++];
        entry->filename[0] = '\0';
        entry->recording_file = nullptr;
        if (std::fseek(file, -1, SEEK_CUR) != 0) {
            PyErr_SetString(PyExc_IOError, "back");
            return 1;
        }
        char name[256];
        uint32_t length;
        if (recording_read_string(file, name, &length, "recording filename"))
            return 1;
        if (length >= RECORDING_NAME_SIZE) {
            PyErr_SetString(PyExc_IOError, "recording filename over 63 bytes");
            return 1;
        }
        if (!safe_filename(name, length)) {
            PyErr_Format(PyExc_IOError, "illegal recording filename : %s", name);
            return 1;
        }
        std::memcpy(entry->filename, name, length + 1);
    }
}

}  // namespace

uint32_t recording_parameter_width(char parameter_type)
{
    switch (parameter_type) {
    case '?':
    case 'b':
    case 'B':
        return 1;
    case 'h':
    case 'H':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    case 'd':
        return 8;
    default:
        return 0;
    }
}

RecordingMeta *new_recording_meta()
{
    auto *meta = static_cast<RecordingMeta *>(PyMem_RawCalloc(1, sizeof(RecordingMeta)));
    if (meta == nullptr)
        PyErr_SetString(PyExc_RuntimeError, "PyMem_Malloc RecordingMeta fail");
    return meta;
}

int open_recording_meta(RecordingMeta *meta_ref)
{
    if (meta_ref == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "open_recording_meta(meta_ref=NULL)");
        return 1;
    }
    RecordingMeta *meta = meta_ref;
    FILE *file = std::fopen(meta->file_path, "rb");
    if (file == nullptr) {
        PyErr_Format(PyExc_FileNotFoundError, "%s", meta->file_path);
        return 1;
    }
    uint8_t magic[4];
    if (recording_read_field(file, magic, 4, "magic number")) {
        std::fclose(file);
        return 1;
    }
    if (std::memcmp(magic, "QVRM", 4) != 0) {
        char text[5];
        magic_text(magic, text);
        PyErr_Format(PyExc_IOError, "illegal recording meta file header : %s", text);
        std::fclose(file);
        return 1;
    }
    meta->meta_file = file;

    uint8_t field[8];
    if (recording_read_field(file, field, 4, "version number"))
        return 1;
    meta->version_number = read_u32_be(field);
    if (recording_read_field(file, field, 8, "create time") ||
        recording_read_field(file, meta->file_uuid, 16, "file uuid") ||
        recording_read_field(file, meta->data_format, 4, "data format"))
        return 1;

    meta->device_seek_pos = std::ftell(file);
    char name[256];
    uint32_t length;
    if (recording_read_string(file, name, &length, "device name"))
        return 1;
    if (length >= RECORDING_NAME_SIZE) {
        PyErr_SetString(PyExc_IOError, "device name over 63 bytes");
        return 1;
    }
    std::memcpy(meta->device_name, name, length + 1);
    if (recording_read_field(file, meta->device_address, 6, "device mac address") ||
        recording_read_field(file, meta->device_serial, 6, "device serial number"))
        return 1;

    if (read_parameters(meta) || read_channels(meta))
        return 1;
    return read_file_list(meta);
}

RecordingMeta *open_recording_meta_file(const char *meta_file_path)
{
    if (std::strlen(meta_file_path) >= RECORDING_META_PATH_SIZE) {
        PyErr_SetString(PyExc_ValueError, "meta file path over 239 bytes");
        return nullptr;
    }
    RecordingMeta *meta = new_recording_meta();
    if (meta == nullptr)
        return nullptr;
    std::strcpy(meta->file_path, meta_file_path);
    if (open_recording_meta(meta)) {
        free_recording_meta(meta);
        return nullptr;
    }
    return meta;
}

void free_recording_meta(RecordingMeta *meta)
{
    if (meta == nullptr)
        return;
    if (meta->meta_file != nullptr) {
        std::fclose(meta->meta_file);
        meta->meta_file = nullptr;
    }
    PyMem_RawFree(meta->parameter);
    meta->parameter = nullptr;
    meta->parameter_count = 0;
    int_set_free(meta->channel_mask);
    meta->channel_mask = nullptr;
    for (uint32_t i = 0; i < meta->recording_file_size; i++) {
        if (meta->recording_file[i].recording_file != nullptr) {
            std::fclose(meta->recording_file[i].recording_file);
            meta->recording_file[i].recording_file = nullptr;
        }
    }
    PyMem_RawFree(meta->recording_file);
    meta->recording_file = nullptr;
    meta->recording_file_size = 0;
    PyMem_RawFree(meta);
}

int recording_file_path(const RecordingMeta *meta, uint32_t file_index, char *path)
{
    const char *slash = std::strrchr(meta->file_path, '/');
    const char *dir = slash != nullptr ? meta->file_path : "./";
    const size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - meta->file_path) + 1 : 2;
    const char *name = meta->recording_file[file_index].filename;
    const size_t name_length = std::strlen(name);
    if (dir_length + name_length + 1 > RECORDING_FILE_PATH_SIZE) {
        PyErr_SetString(PyExc_RuntimeError, "meta file path too long");
        return 1;
    }
    std::memcpy(path, dir, dir_length);
    std::memcpy(path + dir_length, name, name_length + 1);
    return 0;
}

RecordingFile *ensure_recording_file(RecordingMeta *meta, uint32_t file_index)
{
    if (file_index >= meta->recording_file_size) {
        PyErr_Format(PyExc_IndexError, "out of recording file array %d", static_cast<int>(file_index));
        return nullptr;
    }
    if (meta->meta_file == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "meta file closed");
        return nullptr;
    }
    RecordingFile *entry = &meta->recording_file[file_index];
    if (entry->recording_file != nullptr)
        return entry;
    char path[RECORDING_FILE_PATH_SIZE];
    if (recording_file_path(meta, file_index, path))
        return nullptr;
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        PyErr_Format(PyExc_FileNotFoundError, "%s", path);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    uint8_t magic[4];
    if (std::fread(magic, 1, 4, file) != 4) {
        std::fclose(file);
        PyErr_Format(PyExc_RuntimeError, "cannot read file : %s", entry->filename);
        return nullptr;
    }
    if (std::memcmp(magic, "QVRF", 4) != 0) {
        std::fclose(file);
        char text[5];
        magic_text(magic, text);
        PyErr_Format(PyExc_IOError, "illegal recording file header : %s", text);
        return nullptr;
    }
    entry->recording_file = file;
    return entry;
}
