// An export file for tests of the exporters' callbacks: an ExportFile over a
// temporary file that no name reaches once it is open, and its text.
#ifndef QVS_TEST_EXPORT_HELPERS_H
#define QVS_TEST_EXPORT_HELPERS_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "export/export_file.h"

struct ScratchExport {
    ExportFile file{};
    int reader = -1;  // the same file, for reading it back

    ScratchExport()
    {
        char path[] = "/tmp/qvs-test-export-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            if (export_file_open(&file, path) == 0)
                reader = open(path, O_RDONLY | O_CLOEXEC);
            unlink(path);
        }
    }
    ScratchExport(const ScratchExport &) = delete;
    ScratchExport &operator=(const ScratchExport &) = delete;
    ~ScratchExport()
    {
        export_file_close(&file);
        if (reader >= 0)
            close(reader);
    }

    // What has been exported so far.
    std::string text()
    {
        export_file_flush(&file);
        std::string all;
        char buffer[65536];
        for (off_t at = 0;;) {
            const ssize_t n = pread(reader, buffer, sizeof buffer, at);
            if (n <= 0)
                return all;
            all.append(buffer, static_cast<size_t>(n));
            at += n;
        }
    }
};

#endif
