// libFuzzer target: the meta file read once.  The input is a meta file
// (beside a well-formed data file "d.bin"); qvs._native.read_meta reads it
// whole into a snapshot and parses the kept bytes through a stream over
// memory, which must read as the core's stream over the file does: the same
// exception as the core's own reading of the file, or a record whose
// snapshot holds the input, reads back as read_meta gave it, and gives
// summary() what the file gives it.
//
//   scripts/fuzz [seconds]
#include <Python.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/recording_meta.h"
#include "fuzz_files.h"

PyMODINIT_FUNC PyInit__native();

namespace {

struct State {
    std::string dir;
    PyObject *module = nullptr;
    PyObject *path = nullptr;  // of the meta file, as bytes
};

State &state()
{
    static State s;  // the fuzzer's one process-wide setup
    return s;
}

// A data file of one format-3 block of 3 samples on channels 0, 1, 2.
std::vector<uint8_t> good_data()
{
    std::vector<uint8_t> d = {'Q', 'V', 'R', 'F'};
    d.resize(33);
    d.insert(d.end(), {'r', 'e', 'c', 0});
    d.insert(d.end(),
             {3, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 3, 0, 0xe8, 0x03, 0x02, 0, 0, 0x80, 1, 5, 0x80, 2, 9, 0x7f});
    return d;
}

// What a call gave: its result, or ("error", type, message) for the
// exception it raised, which is cleared.  A new reference.
PyObject *outcome(PyObject *result)
{
    if (result != nullptr)
        return result;
    if (!PyErr_Occurred())
        __builtin_trap();  // a failure must always carry an exception
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *text = value != nullptr ? PyObject_Str(value) : nullptr;
    PyObject *error = text != nullptr ? Py_BuildValue("(sON)", "error", type, text) : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (error == nullptr)
        __builtin_trap();
    return error;
}

// Equal, or written alike where equality cannot tell: a parameter value or
// a time that is NaN is equal to nothing, not even itself.
void expect_equal(PyObject *a, PyObject *b)
{
    if (PyObject_RichCompareBool(a, b, Py_EQ) == 1)
        return;
    PyErr_Clear();
    PyObject *ra = PyObject_Repr(a), *rb = PyObject_Repr(b);
    const int same = ra != nullptr && rb != nullptr ? PyObject_RichCompareBool(ra, rb, Py_EQ) : -1;
    Py_XDECREF(ra);
    Py_XDECREF(rb);
    if (same != 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Py_InitializeEx(0);
    State &s = state();
    s.module = PyInit__native();
    if (s.module == nullptr)
        __builtin_trap();
    char name[] = "/tmp/qvs-fuzz-snapshot-XXXXXX";
    if (mkdtemp(name) == nullptr)
        __builtin_trap();
    s.dir = name;
    const std::vector<uint8_t> d = good_data();
    write_file(s.dir + "/d.bin", d.data(), d.size());
    s.path = PyBytes_FromString((s.dir + "/m.bin").c_str());
    if (s.path == nullptr)
        __builtin_trap();
    std::atexit([] {
        const std::string &dir = state().dir;
        for (const char *f : {"/m.bin", "/d.bin"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &s = state();
    write_file(PyBytes_AS_STRING(s.path), data, size);
    // The core reading the file itself, and read_meta reading it once.
    MetaOwner core(open_recording_meta_file(PyBytes_AS_STRING(s.path)));
    PyObject *by_file = core.meta != nullptr ? (Py_INCREF(Py_None), Py_None) : outcome(nullptr);
    PyObject *read = outcome(PyObject_CallMethod(s.module, "read_meta", "O", s.path));
    if (PyTuple_Check(read) || PyTuple_Check(by_file)) {
        expect_equal(read, by_file);  // the same exception
    } else {
        PyObject *snapshot = PyDict_GetItemString(read, "snapshot");  // borrowed
        PyObject *kept = snapshot != nullptr ? PyBytes_FromObject(snapshot) : nullptr;
        if (kept == nullptr || static_cast<size_t>(PyBytes_GET_SIZE(kept)) != size ||
            (size > 0 && std::memcmp(PyBytes_AS_STRING(kept), data, size) != 0))
            __builtin_trap();
        Py_DECREF(kept);
        PyObject *again = outcome(PyObject_CallMethod(s.module, "read_meta", "O", snapshot));
        expect_equal(again, read);
        Py_DECREF(again);
        PyObject *from_file = outcome(PyObject_CallMethod(s.module, "summary", "O", s.path));
        PyObject *from_snapshot = outcome(PyObject_CallMethod(s.module, "summary", "O", snapshot));
        expect_equal(from_snapshot, from_file);
        Py_DECREF(from_file);
        Py_DECREF(from_snapshot);
    }
    Py_DECREF(read);
    Py_DECREF(by_file);
    return 0;
}
