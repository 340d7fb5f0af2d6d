// The fuzz targets' input files: the bytes of an input written where the
// code under test reads them.
#ifndef QVS_FUZZ_FILES_H
#define QVS_FUZZ_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>

inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        __builtin_trap();
    if (size != 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

#endif
