// The exporters over streams that fail on demand: a data file whose reads fail
// at a block boundary or inside a block, and a CSV column store whose reads
// fail while the rows are assembled or whose writes fail.  Every such failure is an IOError, never
// the end of the data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/export.h"
#include "export_helpers.h"
#include "py_helpers.h"

namespace {

// A stream over memory whose reads of the bytes from `fail_at` on fail with
// EIO, as those of a failing card do.
struct MemoryStream {
    std::vector<char> data;
    size_t pos = 0;
    size_t fail_at = SIZE_MAX;

    static ssize_t read(void *cookie, char *buf, size_t size)
    {
        auto *m = static_cast<MemoryStream *>(cookie);
        if (m->pos >= m->fail_at) {
            errno = EIO;
            return -1;
        }
        const size_t end = std::min(m->data.size(), m->fail_at);
        const size_t n = m->pos < end ? std::min(size, end - m->pos) : 0;
        std::memcpy(buf, m->data.data() + m->pos, n);
        m->pos += n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t write(void *cookie, const char *buf, size_t size)
    {
        auto *m = static_cast<MemoryStream *>(cookie);
        if (m->data.size() < m->pos + size)
            m->data.resize(m->pos + size);
        std::memcpy(m->data.data() + m->pos, buf, size);
        m->pos += size;
        return static_cast<ssize_t>(size);
    }

    static int seek(void *cookie, off64_t *offset, int whence)
    {
        auto *m = static_cast<MemoryStream *>(cookie);
        const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data.size();
        if (base + *offset < 0)
            return -1;
        m->pos = static_cast<size_t>(base + *offset);
        *offset = static_cast<off64_t>(m->pos);
        return 0;
    }

    FILE *open(const char *mode) { return fopencookie(this, mode, {read, write, seek, nullptr}); }
};

// A data file: the 37-byte header, then `blocks` format-1 blocks of `n`
// two-byte samples on channel 0.
constexpr size_t DATA_HEADER = 37, SAMPLES = 50, BLOCK = 16 + 2 * SAMPLES;

std::vector<char> data_file(size_t blocks)
{
    std::vector<char> d(DATA_HEADER - 4, 0);
    d.insert(d.end(), {'r', 'e', 'c', '\0'});
    for (size_t b = 0; b < blocks; b++) {
        const double time_stamp = 1.0 + b;
        char header[12] = {1, 1, 0, 2};
        std::memcpy(header + 4, &time_stamp, 8);
        d.insert(d.end(), header, header + 12);
        d.insert(d.end(), {static_cast<char>(SAMPLES), 0, static_cast<char>(0xe8), 0x03});  // n, 1000 per second
        for (size_t i = 0; i < SAMPLES; i++)
            d.insert(d.end(), {static_cast<char>(i), static_cast<char>(0x80)});
    }
    return d;
}

struct Exports : ::testing::Test {
    RecordingMeta meta{};  // the callbacks only check that there is one
    ScratchExport scratch;
    ExportFile *out = &scratch.file;
    IntSet channels{};
    ~Exports() override { int_set_clear(&channels); }

    size_t lines_of_out()
    {
        const std::string text = scratch.text();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    ExportCsvOptions csv_options()
    {
        ExportCsvOptions o;
        std::memset(&o, 0, sizeof(o));
        o.limit_column_time = 60;
        o.at_least_row_number = EXPORT_AT_LEAST_ROW_NUMBER;
        int_set_add(&channels, 0);
        o.channel_mask = &channels;
        o.export_file = out;
        return o;
    }
};

// A read that fails where the next block would begin, and one that fails
// inside the third block.
const size_t cuts[] = {DATA_HEADER + 2 * BLOCK, DATA_HEADER + 2 * BLOCK + 40};

TEST_F(Exports, TxtReadErrorOfADataFileIsAnIOError)
{
    for (size_t cut : cuts) {
        MemoryStream data{data_file(4), 0, cut};
        FILE *f = data.open("r");
        ExportTxtOptions o;
        std::memset(&o, 0, sizeof(o));
        o.export_file = out;
        EXPECT_EQ(export_txt_func(&meta, out, 0, f, &o), 1) << cut;
        EXPECT_EQ(take_error(), "OSError: file error during decoding") << cut;
        EXPECT_GE(lines_of_out(), 2 * SAMPLES) << cut;  // the whole blocks before the failure are kept
        std::fclose(f);
        ExportTxtOptions_free(&o);
    }
}

TEST_F(Exports, CsvReadErrorOfADataFileIsAnIOError)
{
    for (size_t cut : cuts) {
        MemoryStream data{data_file(4), 0, cut};
        FILE *f = data.open("r");
        ExportCsvOptions o = csv_options();
        EXPECT_EQ(export_csv_func(&meta, out, 0, f, &o), 1) << cut;
        EXPECT_EQ(take_error(), "OSError: file error during decoding") << cut;
        std::fclose(f);
        ExportCsvOptions_free(&o);
    }
}

TEST_F(Exports, CsvReadErrorOfTheColumnStoreIsAnIOError)
{
    ExportCsvOptions o = csv_options();
    uint32_t index;
    ASSERT_EQ(ExportCsvOptions_new_temp(&o, 0, &index), 0) << take_error();
    // A store that takes every write and fails every read.
    char path[] = "/tmp/qvs-test-store-XXXXXX";
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    close(o.temp_store.fd);
    o.temp_store.fd = open(path, O_WRONLY);
    unlink(path);
    ASSERT_GE(o.temp_store.fd, 0);
    MemoryStream data{data_file(4)};
    FILE *f = data.open("r");
    ASSERT_EQ(export_csv_func(&meta, out, 0, f, &o), 0) << take_error();
    EXPECT_EQ(export_csv_func(&meta, out, -1, nullptr, &o), 1);
    EXPECT_EQ(take_error(), "OSError: file error during column file");
    struct stat st;
    ASSERT_EQ(fstat(o.temp_store.fd, &st), 0);
    EXPECT_GT(st.st_size, 0);  // the records were written
    std::fclose(f);
    ExportCsvOptions_free(&o);
}

TEST_F(Exports, CsvWriteErrorOfTheColumnStoreIsAnIOError)
{
    ExportCsvOptions o = csv_options();
    uint32_t index;
    ASSERT_EQ(ExportCsvOptions_new_temp(&o, 0, &index), 0) << take_error();
    // A store on a full disk: no write reaches it.
    close(o.temp_store.fd);
    o.temp_store.fd = open("/dev/full", O_RDWR);
    ASSERT_GE(o.temp_store.fd, 0);
    MemoryStream data{data_file(4)};
    FILE *f = data.open("r");
    ASSERT_EQ(export_csv_func(&meta, out, 0, f, &o), 0) << take_error();
    EXPECT_EQ(export_csv_func(&meta, out, -1, nullptr, &o), 1);
    EXPECT_EQ(take_error(), "OSError: file error during column file");
    std::fclose(f);
    ExportCsvOptions_free(&o);
}

}  // namespace
