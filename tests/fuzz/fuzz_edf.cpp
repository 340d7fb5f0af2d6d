// libFuzzer target: malformed data files through the sample grid, the
// EDF+/BDF+ writer and the chunk reader of qvs._native.  The first input
// byte picks the format (EDF or BDF; for the chunk reader, windows of 7 ms
// or 1 s), the channels (all, or 0 and 1 in reverse order), whether the
// damaged places are passed over, grid() (its arrays within 64 MB),
// write_edf() or every window of chunks(), and the meta file's path or a
// snapshot of it (read_meta's);
// the rest is the data file beside a well-formed meta file.  Every input must end in success
// or an exception, never in a crash, a hang or a sanitizer report; a file
// that is written must have the length its header states.
//
//   scripts/fuzz [seconds]
#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"

PyMODINIT_FUNC PyInit__native();

namespace {

struct State {
    std::string dir;
    PyObject *module = nullptr;
    PyObject *meta_path = nullptr;  // bytes
    PyObject *snapshot = nullptr;   // read_meta's of the meta file
};

State &state()
{
    static State s;  // the fuzzer's one process-wide setup
    return s;
}

// A meta file listing "d.bin" for channels 0 to 2 of a device named "E".
std::vector<uint8_t> good_meta()
{
    std::vector<uint8_t> m = {'Q', 'V', 'R', 'M', 0, 0, 0, 1};
    m.resize(m.size() + 24);
    m.insert(m.end(), {'r', 'e', 'c', 0, 1, 'E'});
    m.insert(m.end(), 12, 2);
    m.insert(m.end(), {0, 3, 0, 1, 2, 5, 'd', '.', 'b', 'i', 'n', 0});
    return m;
}

// The header's size and record fields against the file's length.
void check_length(const std::string &path)
{
    char header[256];
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        __builtin_trap();
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    struct stat st;
    if (got != sizeof header || stat(path.c_str(), &st) != 0)
        __builtin_trap();
    const long header_bytes = std::strtol(std::string(header + 184, 8).c_str(), nullptr, 10);
    const long records = std::strtol(std::string(header + 236, 8).c_str(), nullptr, 10);
    const long signals = std::strtol(std::string(header + 252, 4).c_str(), nullptr, 10);
    if (header_bytes != 256 * (signals + 1) || records < 1 || (st.st_size - header_bytes) % records != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Py_InitializeEx(0);
    if (PyRun_SimpleString("import warnings; warnings.simplefilter('ignore')") != 0)
        __builtin_trap();
    State &s = state();
    s.module = PyInit__native();
    if (s.module == nullptr)
        __builtin_trap();
    char name[] = "/tmp/qvs-fuzz-edf-XXXXXX";
    if (mkdtemp(name) == nullptr)
        __builtin_trap();
    s.dir = name;
    const std::vector<uint8_t> m = good_meta();
    write_file(s.dir + "/m.bin", m.data(), m.size());
    s.meta_path = PyBytes_FromString((s.dir + "/m.bin").c_str());
    PyObject *read = s.meta_path != nullptr ? PyObject_CallMethod(s.module, "read_meta", "O", s.meta_path) : nullptr;
    s.snapshot = read != nullptr ? PyDict_GetItemString(read, "snapshot") : nullptr;  // kept for the process
    Py_XINCREF(s.snapshot);
    Py_XDECREF(read);
    if (s.snapshot == nullptr)
        __builtin_trap();
    std::atexit([] {
        const std::string &dir = state().dir;
        for (const char *f : {"/m.bin", "/d.bin", "/o.edf"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    State &s = state();
    const uint8_t mode = data[0];
    const std::string out = s.dir + "/o.edf";
    PyObject *meta = (mode & 16) ? s.snapshot : s.meta_path;
    write_file(s.dir + "/d.bin", data + 1, size - 1);
    unlink(out.c_str());
    PyObject *channels = (mode & 2) ? Py_BuildValue("[ii]", 1, 0) : (Py_INCREF(Py_None), Py_None);
    PyObject *damaged = (mode & 4) ? PyList_New(0) : (Py_INCREF(Py_None), Py_None);
    PyObject *r = nullptr;
    if (channels != nullptr && damaged != nullptr) {
        if (mode & 32) {
            PyObject *chunks = PyObject_GetAttrString(s.module, "chunks");
            PyObject *args =
                chunks != nullptr ? Py_BuildValue("(OdO)", meta, (mode & 1) ? 7.0 : 1000.0, channels) : nullptr;
            PyObject *kwargs = args != nullptr ? Py_BuildValue("{s:O}", "damaged", damaged) : nullptr;
            PyObject *windows = kwargs != nullptr ? PyObject_Call(chunks, args, kwargs) : nullptr;
            PyObject *window = nullptr;
            while (windows != nullptr && (window = PyIter_Next(windows)) != nullptr)
                Py_DECREF(window);
            if (windows != nullptr && !PyErr_Occurred())
                r = (Py_INCREF(Py_None), Py_None);
            Py_XDECREF(windows);
            Py_XDECREF(kwargs);
            Py_XDECREF(args);
            Py_XDECREF(chunks);
        } else if (mode & 8) {
            // A grid within 64 MB: what is larger is refused before it is
            // allocated (the machine's memory is above libFuzzer's malloc limit).
            PyObject *grid = PyObject_GetAttrString(s.module, "grid");
            PyObject *args = grid != nullptr ? Py_BuildValue("(OOO)", meta, channels, damaged) : nullptr;
            PyObject *kwargs = args != nullptr ? Py_BuildValue("{s:K}", "max_bytes", 64ULL << 20) : nullptr;
            if (kwargs != nullptr)
                r = PyObject_Call(grid, args, kwargs);
            Py_XDECREF(kwargs);
            Py_XDECREF(args);
            Py_XDECREF(grid);
        } else {
            PyObject *write = PyObject_GetAttrString(s.module, "write_edf");
            PyObject *args = write != nullptr ? Py_BuildValue("(OyO)", meta, out.c_str(), channels) : nullptr;
            PyObject *kwargs =
                args != nullptr ? Py_BuildValue("{s:O,s:O}", "bdf", (mode & 1) ? Py_True : Py_False, "damaged", damaged)
                                : nullptr;
            if (kwargs != nullptr)
                r = PyObject_Call(write, args, kwargs);
            Py_XDECREF(kwargs);
            Py_XDECREF(args);
            Py_XDECREF(write);
        }
    }
    Py_XDECREF(channels);
    Py_XDECREF(damaged);
    if (r == nullptr) {
        if (!PyErr_Occurred())
            __builtin_trap();  // a failure must always carry an exception
        PyErr_Clear();
    } else {
        Py_DECREF(r);
        if (!(mode & 40))
            check_length(out);
    }
    return 0;
}
