// libFuzzer target: arbitrary bytes through RecordingData.decode and
// RecordingData.read_block (with short reads), and every decoded store
// through encode and decode again, which must give the same entries.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#include "recording/recording_data.h"

namespace {

// Owned reference to the Chunky class, set once by init_once and never released, so each input can
// build its own file object from it.
PyObject *chunky_file_type = nullptr;

void init_once()
{
    Py_InitializeEx(0);
    if (RecordingData_type_ready() < 0 || RecordingDataIter_type_ready() < 0)
        abort();
    // A file object whose read() returns at most `piece` bytes at a time.
    PyObject *globals = PyDict_New();
    // The import and class statements in the snippet look up their hooks in `__builtins__`, so a
    // fresh dict needs it.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *r = PyRun_String("import io\n"
                               "class Chunky(io.BytesIO):\n"
                               "    def __init__(self, data, piece):\n"
                               "        super().__init__(data)\n"
                               "        self.piece = piece\n"
                               "    def read(self, n=-1):\n"
                               "        return super().read(min(n, self.piece))\n",
                               Py_file_input, globals, globals);
    if (r == nullptr)
        abort();
    Py_DECREF(r);
    chunky_file_type = PyDict_GetItemString(globals, "Chunky");
    // PyDict_GetItemString returns a borrowed reference, so take our own before globals, which
    // holds the class, is released.
    Py_INCREF(chunky_file_type);
    Py_DECREF(globals);
}

// Entries match on the low 8 bits of the first output, so 0x101 and 0x201 compare equal; the
// values count only when get0 returns nonzero.
bool same_entries(RecordingData *a, RecordingData *b)
{
    uint32_t n = RecordingData_len(a);
    if (n != RecordingData_len(b))
        return false;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t ca = 0, cb = 0;
        int32_t va = 0, vb = 0;
        int pa = RecordingData_get0(a, i, &ca, &va);
        int pb = RecordingData_get0(b, i, &cb, &vb);
        if (pa != pb || (ca & 0xff) != (cb & 0xff) || (pa && va != vb))
            return false;
    }
    return true;
}

// Passes arg as a one-element tuple with null self and keywords. Returns the callee's result for
// the caller to release, or null on failure.
PyObject *call(PyObject *(*fn)(PyObject *, PyObject *, PyObject *), PyObject *arg)
{
    PyObject *args = PyTuple_Pack(1, arg);
    PyObject *result = args ? fn(nullptr, args, nullptr) : nullptr;
    Py_XDECREF(args);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The static initialiser runs init_once on the first input only; the comma expression then
    // yields true.
    static bool ready = (init_once(), true);
    (void)ready;
    PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size));
    PyObject *store = call(RecordingData_decode, bytes);
    if (store != nullptr) {
        PyObject *block = RecordingData_encode(store, nullptr);
        if (block != nullptr && PyBytes_GET_SIZE(block) > 0) {
            PyObject *again = call(RecordingData_decode, block);
            // Failing to decode our own encoded block is as fatal as a mismatch.
            if (again == nullptr ||
                !same_entries(reinterpret_cast<RecordingData *>(store), reinterpret_cast<RecordingData *>(again)))
                abort();
            Py_DECREF(again);
        }
        Py_XDECREF(block);
        Py_DECREF(store);
    }
    // Rejected input is a normal outcome, so drop its exception before making more Python calls.
    PyErr_Clear();

    // The piece size runs from 1 to 7: a first byte of 9 gives 1 + 9 % 7 = 3. Empty input uses 1,
    // without touching data[0].
    PyObject *file = PyObject_CallFunction(chunky_file_type, "Oi", bytes, size ? 1 + data[0] % 7 : 1);
    // Reads at most four blocks from one file object, stopping early on an error or None.
    for (int i = 0; file != nullptr && i < 4; i++) {
        PyObject *s = call(RecordingData_read_block, file);
        if (s == nullptr || s == Py_None) {
            Py_XDECREF(s);
            break;
        }
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_XDECREF(file);
    Py_DECREF(bytes);
    return 0;
}
