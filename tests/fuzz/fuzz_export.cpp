// libFuzzer target: malformed meta files and data files through both
// exporters.  The first input byte picks what the rest of the input is (meta
// file or data file, beside a well-formed partner) and the export options;
// every input must end in success or an exception, never in a crash, a hang
// or a sanitizer report, also when the export passes over damaged places.
//
//   scripts/fuzz [seconds]
#include <Python.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/export.h"
#include "fuzz_files.h"

namespace {

std::string dir;

// A meta file listing "d.bin", with parameters of every printable type.
std::vector<uint8_t> good_meta()
{
    std::vector<uint8_t> m = {'Q', 'V', 'R', 'M', 0, 0, 0, 1};
    m.resize(m.size() + 24);
    m.insert(m.end(), {'r', 'e', 'c', 0, 1, 'E'});
    m.insert(m.end(), 12, 2);
    m.insert(m.end(), {3, 7, 'C', 'H', 'A', 'N', 'N', 'E', 'L', 'L', 'B', 2, 0, 1});
    m.insert(m.end(), {1, 'F', '0', 'f', 0x3f, 0xc0, 0, 0, 1, 'T', 'S', 'p', 1, 2, 'a', 'b'});
    m.insert(m.end(), {3, 0, 1, 2, 5, 'd', '.', 'b', 'i', 'n', 0});
    return m;
}

std::vector<uint8_t> good_data()
{
    std::vector<uint8_t> d = {'Q', 'V', 'R', 'F'};
    d.resize(33);
    d.insert(d.end(), {'r', 'e', 'c', 0});
    // One format-3 block of 3 samples on channels 0, 1, 2 at 1 ms.
    d.insert(d.end(),
             {3, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 3, 0, 0xe8, 0x03, 0x02, 0, 0, 0x80, 1, 5, 0x80, 2, 9, 0x7f});
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Py_InitializeEx(0);
    // The damaged places passed over are reported as warnings: not printed.
    if (PyRun_SimpleString("import warnings; warnings.simplefilter('ignore')") != 0)
        __builtin_trap();
    char name[] = "/tmp/qvs-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr)
        __builtin_trap();
    dir = name;
    std::atexit([] {
        unlink((dir + "/m.bin").c_str());
        unlink((dir + "/d.bin").c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string meta = dir + "/m.bin", file = dir + "/d.bin";
    if (mode & 1) {
        const std::vector<uint8_t> d = good_data();
        write_file(file, d.data(), d.size());
        write_file(meta, data + 1, size - 1);
    } else {
        const std::vector<uint8_t> m = good_meta();
        write_file(meta, m.data(), m.size());
        write_file(file, data + 1, size - 1);
    }
    const uint32_t rate = (mode & 2) ? 1 + (mode >> 4) : 0;
    const uint32_t method = (mode >> 2) & 3;
    IntSet channels;
    int_set_init(&channels);
    for (uint32_t c = 0; c < 4; c++)
        int_set_add(&channels, c);
    // One input in four passes over the damaged places of the data file.
    ExportRequest request;
    request.skip_damaged = (mode & 0x60) == 0x60;
    PyObject *r = (mode & 8)
                      ? export_csv(meta.c_str(), "/dev/null", rate, rate ? method : 0, 1, &channels, 1, 1, request)
                      : export_txt(meta.c_str(), "/dev/null", rate, rate ? method : 0, mode & 1, request);
    int_set_clear(&channels);
    if (r == nullptr) {
        if (!PyErr_Occurred())
            __builtin_trap();  // a failure must always carry an exception
        PyErr_Clear();
    } else {
        Py_DECREF(r);
    }
    return 0;
}
