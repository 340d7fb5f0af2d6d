// libFuzzer target: the reader of meta files and the opener of the data files
// they list.
//
// The input is a meta file; what follows the end of its file list (which the
// reader never reads) holds the listed data files, one after another, each
// starting where the four bytes "QVRF" stand (the first one wherever it
// begins).  Every input is read from memory with read_recording_meta and
// checked against a plain reading of the format, its parameters' names and
// values read back through the positions the reader kept.  A share of the inputs,
// picked by their bytes, also goes the way of a stored recording: written
// into a directory of this process's own as the meta file "m" and opened with
// open_recording_meta_file; then the data files are written under the listed
// names and each opened with ensure_recording_file, which must find, refuse
// or check it as its bytes say.  Every open and free must leave no stream
// open.
//
// Files cost a few dozen system calls an input, and more with every listed
// file, memory none: the share keeps the rate close to that of the reader
// alone, and every outcome of the opener within the fuzzer's reach.
#include <Python.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "block_model.h"
#include "core/recording_fields.h"

namespace {

// One input in this many goes through files on disk (fewer of those with long
// file lists).
constexpr size_t disk_share = 128;
// At most this many listed files are written; later ones are missing.
constexpr size_t written_files = 8;
// Data files stay on disk from one input to the next; at most this many (at
// least twice what one input writes), on descriptors from this one up, clear
// of those the code under test gets.
constexpr size_t kept_files = 16;
constexpr int kept_fd_base = 512;

// A data file on disk, kept open for rewriting.
struct KeptFile {
    std::string name;
    std::vector<uint8_t> content;
    int fd;
};

// The per-process directory the files are written to.  Writing a file that
// is already there with other bytes costs a write (and a truncation when it
// shrinks) instead of a creation and a removal.
struct Workspace {
    std::string dir;
    std::string meta_path;
    int dir_fd = -1;
    int meta_fd = -1;  // the meta file "m", kept open
    size_t meta_size = 0;
    std::vector<KeptFile> files;  // every data file on disk, with its bytes
};

Workspace &workspace()
{
    static Workspace w;
    return w;
}

// Gives the file behind `fd` exactly these bytes.
void rewrite(int fd, size_t old_size, const uint8_t *p, size_t n)
{
    FUZZ_CHECK(pwrite(fd, p, n, 0) == static_cast<ssize_t>(n));
    if (n < old_size)
        FUZZ_CHECK(ftruncate(fd, static_cast<off_t>(n)) == 0);
}

void put_file(Workspace &w, const std::string &name, const uint8_t *p, size_t n)
{
    for (auto f = w.files.begin(); f != w.files.end(); ++f) {
        if (f->name != name)
            continue;
        if (f->content.size() != n || !std::equal(p, p + n, f->content.begin())) {
            rewrite(f->fd, f->content.size(), p, n);
            f->content.assign(p, p + n);
        }
        // The files are kept in the order of their last use, so that the one
        // given up for a new name is never one the input at hand needs.
        std::rotate(f, f + 1, w.files.end());
        return;
    }
    if (w.files.size() == kept_files) {
        FUZZ_CHECK(unlinkat(w.dir_fd, w.files.front().name.c_str(), 0) == 0);
        close(w.files.front().fd);
        w.files.erase(w.files.begin());
    }
    const int created = openat(w.dir_fd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(created >= 0);
    const int fd = fcntl(created, F_DUPFD_CLOEXEC, kept_fd_base);
    FUZZ_CHECK(fd >= 0);
    close(created);
    rewrite(fd, 0, p, n);
    w.files.push_back({name, std::vector<uint8_t>(p, p + n), fd});
}

// No file of this name stays on disk.
void drop_file(Workspace &w, const std::string &name)
{
    for (auto f = w.files.begin(); f != w.files.end(); ++f) {
        if (f->name == name) {
            FUZZ_CHECK(unlinkat(w.dir_fd, name.c_str(), 0) == 0);
            close(f->fd);
            w.files.erase(f);
            return;
        }
    }
}

// The input as a meta stream, read from memory.  Seeks may pass the end, as
// in a file; `closes` counts the stream's closes.
struct MemoryFile {
    const uint8_t *data;
    size_t size;
    size_t pos;
    int closes;
};

ssize_t memory_read(void *cookie, char *buf, size_t size)
{
    MemoryFile *f = static_cast<MemoryFile *>(cookie);
    if (f->pos >= f->size)
        return 0;
    const size_t count = std::min(size, f->size - f->pos);
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return static_cast<ssize_t>(count);
}

int memory_seek(void *cookie, off64_t *offset, int whence)
{
    MemoryFile *f = static_cast<MemoryFile *>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(f->pos)
                                              : static_cast<off64_t>(f->size);
    if (base + *offset < 0)
        return -1;
    f->pos = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(f->pos);
    return 0;
}

int memory_close(void *cookie)
{
    static_cast<MemoryFile *>(cookie)->closes++;
    return 0;
}

// A meta file read by the rules of the format, apart from the reader.
struct ModelMeta {
    enum Outcome { OPENS, EOF_ERROR, IO_ERROR } outcome = EOF_ERROR;
    uint32_t version = 0;
    const uint8_t *uuid = nullptr, *data_format = nullptr, *address = nullptr, *serial = nullptr;
    long device_pos = 0, parameter_pos = 0, file_pos = 0, end = 0;
    std::string_view device;  // texts lie in the input
    std::vector<RecordingParameter> parameters;
    std::vector<uint32_t> channels;
    std::vector<std::string_view> files;
};

uint32_t model_width(uint8_t type)
{
    switch (type) {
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

class MetaParser {
public:
    MetaParser(const uint8_t *p, size_t n) : p_(p), n_(n) {}

    // Reads the input into `m`, a reading of an earlier input whose arrays
    // keep their room; every other field is set on the way to OPENS.
    void parse(ModelMeta &m)
    {
        m.parameters.clear();
        m.channels.clear();
        m.files.clear();
        m.outcome = read(m);
        if (m.outcome == ModelMeta::OPENS)
            m.end = static_cast<long>(pos_);
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;  // may pass the end, as a seek may

    // The next `w` bytes, or null at the end of the file.
    const uint8_t *take(size_t w)
    {
        if (pos_ > n_ || n_ - pos_ < w)
            return nullptr;
        const uint8_t *at = p_ + pos_;
        pos_ += w;
        return at;
    }

    bool byte(uint8_t *out)
    {
        const uint8_t *b = take(1);
        if (b != nullptr)
            *out = *b;
        return b != nullptr;
    }

    bool text(std::string_view *out)
    {
        uint8_t k;
        const uint8_t *t;
        if (!byte(&k) || (t = take(k)) == nullptr)
            return false;
        *out = std::string_view(reinterpret_cast<const char *>(t), k);
        return true;
    }

    ModelMeta::Outcome read(ModelMeta &m)
    {
        const uint8_t *magic = take(4);
        if (magic == nullptr)
            return ModelMeta::EOF_ERROR;
        if (std::memcmp(magic, "QVRM", 4) != 0)
            return ModelMeta::IO_ERROR;
        const uint8_t *version = take(4);
        if (version == nullptr || take(8) == nullptr || (m.uuid = take(16)) == nullptr ||
            (m.data_format = take(4)) == nullptr)
            return ModelMeta::EOF_ERROR;
        m.version = static_cast<uint32_t>(version[0]) << 24 | version[1] << 16 | version[2] << 8 | version[3];
        m.device_pos = static_cast<long>(pos_);
        if (!text(&m.device))
            return ModelMeta::EOF_ERROR;
        if (m.device.size() >= RECORDING_NAME_SIZE)
            return ModelMeta::IO_ERROR;
        if ((m.address = take(6)) == nullptr || (m.serial = take(6)) == nullptr)
            return ModelMeta::EOF_ERROR;

        m.parameter_pos = static_cast<long>(pos_);
        uint8_t count;
        if (!byte(&count))
            return ModelMeta::EOF_ERROR;
        for (uint32_t i = 0; i < count; i++) {
            RecordingParameter q{};
            std::string_view name;
            q.name_seek_pos = static_cast<long>(pos_);
            uint8_t collection, type;
            if (!text(&name) || !byte(&collection) || !byte(&type))
                return ModelMeta::EOF_ERROR;
            q.collection_type = static_cast<char>(collection);
            q.parameter_type = static_cast<char>(type);
            if (collection == '0') {
                q.data_length = 1;
            } else if (collection == 'L' || collection == 'S') {
                uint8_t elements;
                if (type != 0) {
                    if (!byte(&elements))
                        return ModelMeta::EOF_ERROR;
                    q.data_length = elements;
                }
            } else {
                return ModelMeta::IO_ERROR;
            }
            if (type != 0 && type != 'p' && model_width(type) == 0)
                return ModelMeta::IO_ERROR;
            q.value_seek_pos = static_cast<long>(pos_);
            if (type == 'p') {
                for (uint32_t k = 0; k < q.data_length; k++)
                    if (!text(&name))
                        return ModelMeta::EOF_ERROR;
            } else if (type != 0) {
                pos_ += model_width(type) * q.data_length;  // a seek, even past the end
            }
            m.parameters.push_back(q);
        }

        uint8_t channels;
        if (!byte(&channels))
            return ModelMeta::EOF_ERROR;
        bool seen[256] = {};
        for (uint32_t i = 0; i < channels; i++) {
            uint8_t c;
            if (!byte(&c))
                return ModelMeta::EOF_ERROR;
            if (!seen[c])
                m.channels.push_back(c);
            seen[c] = true;
        }

        m.file_pos = static_cast<long>(pos_);
        for (;;) {
            std::string_view name;
            if (pos_ < n_ && p_[pos_] == 0) {
                pos_++;
                return ModelMeta::OPENS;
            }
            if (!text(&name))
                return ModelMeta::EOF_ERROR;
            // Only names of files beside the meta file are taken.
            if (name.size() >= RECORDING_NAME_SIZE || name.find('/') != std::string_view::npos ||
                name.find('\0') != std::string_view::npos || name == "." || name == "..")
                return ModelMeta::IO_ERROR;
            m.files.push_back(name);
        }
    }
};

void check_opened(const RecordingMeta *meta, const ModelMeta &m)
{
    FUZZ_CHECK(m.outcome == ModelMeta::OPENS);
    FUZZ_CHECK(meta->meta_file != nullptr && std::ftell(meta->meta_file) == m.end);
    FUZZ_CHECK(meta->version_number == m.version && meta->create_time == 0);
    FUZZ_CHECK(std::memcmp(meta->file_uuid, m.uuid, 16) == 0 && std::memcmp(meta->data_format, m.data_format, 4) == 0);
    FUZZ_CHECK(meta->device_seek_pos == m.device_pos && meta->parameter_seek_pos == m.parameter_pos &&
               meta->file_seek_pos == m.file_pos);
    FUZZ_CHECK(std::memcmp(meta->device_name, m.device.data(), m.device.size()) == 0 &&
               meta->device_name[m.device.size()] == '\0');
    FUZZ_CHECK(std::memcmp(meta->device_address, m.address, 6) == 0 &&
               std::memcmp(meta->device_serial, m.serial, 6) == 0);
    FUZZ_CHECK(meta->parameter_count == m.parameters.size());
    for (size_t i = 0; i < m.parameters.size(); i++) {
        const RecordingParameter &a = meta->parameter[i], &b = m.parameters[i];
        FUZZ_CHECK(a.name_seek_pos == b.name_seek_pos && a.value_seek_pos == b.value_seek_pos &&
                   a.collection_type == b.collection_type && a.parameter_type == b.parameter_type &&
                   a.data_length == b.data_length);
    }
    FUZZ_CHECK(meta->channel_mask != nullptr && meta->channel_mask->size == m.channels.size());
    FUZZ_CHECK(std::equal(m.channels.begin(), m.channels.end(), meta->channel_mask->storage));
    // The file array is shrunk to fit once the list has ended.
    FUZZ_CHECK(meta->recording_file_size == m.files.size() &&
               meta->recording_file_capacity == meta->recording_file_size);
    for (size_t i = 0; i < m.files.size(); i++)
        FUZZ_CHECK(std::string_view(recording_file_name(meta, i)) == m.files[i]);
    FUZZ_CHECK(meta->open_file_count == 0);
}

// Every parameter's name and values read back through the positions the
// reader kept, as the header writers and qvs read them, against the input's
// bytes there: a value that lies past the end of the file (the reader only
// seeks over fixed-width values) is a short read.
void check_parameter_values(RecordingMeta *meta, const ModelMeta &m, const uint8_t *data, size_t size)
{
    const auto at = [&](long pos, size_t n) -> const uint8_t * {
        return pos >= 0 && static_cast<size_t>(pos) <= size && size - static_cast<size_t>(pos) >= n ? data + pos
                                                                                                    : nullptr;
    };
    for (uint32_t i = 0; i < m.parameters.size(); i++) {
        const RecordingParameter &q = m.parameters[i];
        char name[256];
        uint32_t length;
        FUZZ_CHECK(recording_parameter_name(meta, i, name, &length) == 0);
        const uint8_t *stored = at(q.name_seek_pos, 1);
        FUZZ_CHECK(length == stored[0] && std::memcmp(name, stored + 1, length) == 0 && name[length] == '\0');
        if (q.parameter_type == 0 || q.data_length == 0)
            continue;
        FUZZ_CHECK(recording_parameter_seek_values(meta, i) == 0);
        long pos = q.value_seek_pos;
        for (uint32_t k = 0; k < q.data_length; k++) {
            RecordingParameterValue v;
            const char type = q.parameter_type;
            const size_t width = type == 'p' ? 1 + (at(pos, 1) != nullptr ? at(pos, 1)[0] : 0) : model_width(type);
            const uint8_t *bytes = at(pos, width);
            const int failed = recording_parameter_read_value(meta->meta_file, type, &v);
            if (bytes == nullptr) {
                FUZZ_CHECK(failed != 0);
                fuzz_check_raised(PyExc_EOFError);
                break;
            }
            FUZZ_CHECK(failed == 0);
            uint64_t u = 0;
            for (size_t b = 0; b < width && type != 'p'; b++)
                u = u << 8 | bytes[b];
            switch (type) {
            case 'p':
                FUZZ_CHECK(v.length == bytes[0] && std::memcmp(v.text, bytes + 1, v.length) == 0);
                break;
            case '?':
                FUZZ_CHECK(v.integer == (u != 0 ? 1 : 0));
                break;
            case 'b':
                FUZZ_CHECK(v.integer == static_cast<int8_t>(u));
                break;
            case 'h':
                FUZZ_CHECK(v.integer == static_cast<int16_t>(u));
                break;
            case 'i':
                FUZZ_CHECK(v.integer == static_cast<int32_t>(u));
                break;
            case 'f': {
                float f;
                const auto bits = static_cast<uint32_t>(u);
                std::memcpy(&f, &bits, 4);
                const double expected = f;
                FUZZ_CHECK(std::memcmp(&v.real, &expected, 8) == 0);
                break;
            }
            case 'd':
                FUZZ_CHECK(std::memcmp(&v.real, &u, 8) == 0);
                break;
            default:
                FUZZ_CHECK(v.integer == static_cast<int64_t>(u));
            }
            pos += static_cast<long>(width);
        }
    }
}

// The data files behind the file list: split where "QVRF" begins a file.
std::vector<std::pair<const uint8_t *, size_t>> data_files(const uint8_t *p, size_t n)
{
    std::vector<std::pair<const uint8_t *, size_t>> files;
    size_t begin = 0;
    for (size_t at = 1; at + 4 <= n && files.size() + 1 < written_files; at++) {
        if (p[at] == 'Q' && p[at + 1] == 'V' && p[at + 2] == 'R' && p[at + 3] == 'F') {
            files.emplace_back(p + begin, at - begin);
            begin = at;
        }
    }
    if (begin < n)
        files.emplace_back(p + begin, n - begin);
    return files;
}

// The lowest free descriptor: the next stream opened takes it, and one left
// open when it should not be keeps it.
int lowest_free_fd(int fd)
{
    const int lowest = dup(fd);
    FUZZ_CHECK(lowest >= 0);
    close(lowest);
    return lowest;
}

// Puts the data files on disk, each under the first listed name it has, and
// opens every listed file as its bytes say: missing, too short, of another
// kind, or a data file.  The descriptors of the streams it opens (each the
// lowest free one when it is opened: the streams read through descriptors
// they do not show) are added to `fds`.
void check_data_files(RecordingMeta *meta, const ModelMeta &m, const uint8_t *tail, size_t tail_size,
                      std::vector<int> &fds)
{
    Workspace &w = workspace();
    const auto contents = data_files(tail, tail_size);
    // What each name holds, by its first place in the list: the bytes there,
    // or nothing (missing) past the last data file.
    std::vector<std::string_view> names;
    std::vector<std::pair<const uint8_t *, size_t>> held;
    for (size_t i = 0; i < m.files.size(); i++) {
        const std::string_view name = m.files[i];
        if (name == "m" || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.push_back(name);
        if (i < contents.size()) {
            put_file(w, std::string(name), contents[i].first, contents[i].second);
            held.push_back(contents[i]);
        } else {
            drop_file(w, std::string(name));
            held.emplace_back(nullptr, 0);
        }
    }
    bool reopened = false;
    int free_fd = lowest_free_fd(w.meta_fd);
    for (uint32_t i = 0; i < m.files.size(); i++) {
        RecordingFile *entry = ensure_recording_file(meta, i);
        if (entry == nullptr)  // a refused file is closed again
            FUZZ_CHECK(fcntl(free_fd, F_GETFD) == -1);
        if (m.files[i] == "m") {
            FUZZ_CHECK(entry == nullptr);  // the meta file itself
            fuzz_check_raised(PyExc_IOError);
            continue;
        }
        const auto &bytes = held[std::find(names.begin(), names.end(), m.files[i]) - names.begin()];
        if (bytes.first == nullptr || bytes.second < 4 || std::memcmp(bytes.first, "QVRF", 4) != 0) {
            FUZZ_CHECK(entry == nullptr);
            fuzz_check_raised(bytes.first == nullptr ? PyExc_FileNotFoundError
                              : bytes.second < 4     ? PyExc_RuntimeError
                                                     : PyExc_IOError);
            continue;
        }
        fuzz_check_clear();
        FUZZ_CHECK(entry != nullptr && entry->file_index == i && entry->recording_file != nullptr);
        FUZZ_CHECK(std::string_view(entry->filename) == m.files[i]);
        FILE *file = entry->recording_file;
        FUZZ_CHECK(std::ftell(file) == 4);
        // Asked again, it gives the open entry and leaves the stream be.
        FUZZ_CHECK(std::fseek(file, 1, SEEK_SET) == 0);
        FUZZ_CHECK(ensure_recording_file(meta, i) == entry && entry->recording_file == file);
        FUZZ_CHECK(std::ftell(file) == 1);
        if (!reopened) {
            // Closed by the caller, it is opened afresh.
            reopened = true;
            std::fclose(file);
            entry->recording_file = nullptr;
            entry = ensure_recording_file(meta, i);
            FUZZ_CHECK(entry != nullptr && entry->file_index == i && entry->recording_file != nullptr);
            FUZZ_CHECK(std::ftell(entry->recording_file) == 4);
        }
        FUZZ_CHECK(fcntl(free_fd, F_GETFD) != -1);  // the stream's
        fds.push_back(free_fd);
        free_fd = lowest_free_fd(w.meta_fd);
    }
    FUZZ_CHECK(ensure_recording_file(meta, meta->recording_file_size) == nullptr);
    fuzz_check_raised(PyExc_IndexError);
}

// Reads the input from memory, as open_recording_meta_file would read it from
// the meta file "m" of the directory.
void check_in_memory(const uint8_t *data, size_t size, const ModelMeta &m)
{
    MemoryFile source{data, size, 0, 0};
    // The stream's buffer, of the size a file of the meta file's file system
    // gets; here rather than allocated with every stream.
    char buffer[4096];
    FILE *stream = fopencookie(&source, "rb", {memory_read, nullptr, memory_seek, memory_close});
    FUZZ_CHECK(stream != nullptr);
    FUZZ_CHECK(std::setvbuf(stream, buffer, _IOFBF, sizeof buffer) == 0);
    RecordingMeta *meta = new_recording_meta();
    FUZZ_CHECK(meta != nullptr);
    std::strcpy(meta->file_path, workspace().meta_path.c_str());
    if (read_recording_meta(meta, stream)) {
        FUZZ_CHECK(m.outcome != ModelMeta::OPENS);
        fuzz_check_raised(m.outcome == ModelMeta::EOF_ERROR ? PyExc_EOFError : PyExc_IOError);
        // The record holds the stream from the moment the magic matched;
        // without it, the stream is closed at once.
        const bool magic = size >= 4 && std::memcmp(data, "QVRM", 4) == 0;
        FUZZ_CHECK(meta->meta_file == (magic ? stream : nullptr) && source.closes == (magic ? 0 : 1));
        free_recording_meta(meta);
        FUZZ_CHECK(source.closes == 1);
        return;
    }
    fuzz_check_clear();
    check_opened(meta, m);
    check_parameter_values(meta, m, data, size);
    FUZZ_CHECK(meta->meta_file == stream && source.closes == 0);
    free_recording_meta(meta);
    FUZZ_CHECK(source.closes == 1);
}

// Writes the input as the meta file "m", opens it by its path and the data
// files it lists.
void check_on_disk(const uint8_t *data, size_t size, const ModelMeta &m)
{
    Workspace &w = workspace();
    const int free_fd = lowest_free_fd(w.meta_fd);
    rewrite(w.meta_fd, w.meta_size, data, size);
    w.meta_size = size;

    RecordingMeta *meta = open_recording_meta_file(w.meta_path.c_str());
    if (meta == nullptr) {
        FUZZ_CHECK(m.outcome != ModelMeta::OPENS);
        fuzz_check_raised(m.outcome == ModelMeta::EOF_ERROR ? PyExc_EOFError : PyExc_IOError);
        // A failed open leaves no stream open.
        FUZZ_CHECK(fcntl(free_fd, F_GETFD) == -1);
        return;
    }
    fuzz_check_clear();
    check_opened(meta, m);
    FUZZ_CHECK(fcntl(free_fd, F_GETFD) != -1);  // the meta stream's
    std::vector<int> fds = {free_fd};
    check_data_files(meta, m, data + m.end, size - static_cast<size_t>(m.end), fds);
    free_recording_meta(meta);
    // Freed, the record has closed every stream it held.
    for (int fd : fds)
        FUZZ_CHECK(fcntl(fd, F_GETFD) == -1);
}

// Whether the input goes through files on disk too: one in `disk_share`, and
// for every `written_files` more listed files one in as many times more, so
// that the opens a list costs stay bounded per input.  Decided by the bytes
// alone, so that the input repeats its run exactly.
bool goes_to_disk(const uint8_t *data, size_t size, const ModelMeta &m)
{
    const size_t listed = m.outcome == ModelMeta::OPENS ? m.files.size() : 0;
    const size_t share = disk_share * (1 + listed / written_files);
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    return std::hash<std::string_view>{}(bytes) % share == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_start_interpreter();
    Workspace &w = workspace();
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/qvs-fuzz-meta-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    w.dir = pattern;
    w.meta_path = w.dir + "/m";
    w.dir_fd = open(w.dir.c_str(), O_RDONLY | O_DIRECTORY);
    w.meta_fd = open(w.meta_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(w.dir_fd >= 0 && w.meta_fd >= 0);
    std::atexit([] {
        Workspace &w = workspace();
        for (const KeptFile &f : w.files)
            unlinkat(w.dir_fd, f.name.c_str(), 0);
        unlink(w.meta_path.c_str());
        rmdir(w.dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Kept from one input to the next, so that reading an input allocates
    // nothing once the arrays have grown.
    static ModelMeta m;
    MetaParser(data, size).parse(m);
    check_in_memory(data, size, m);
    if (goes_to_disk(data, size, m))
        check_on_disk(data, size, m);
    return 0;
}
