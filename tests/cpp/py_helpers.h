// Small helpers for tests that inspect the interpreter's error state.
#ifndef QVS_TEST_PY_HELPERS_H
#define QVS_TEST_PY_HELPERS_H

#include <Python.h>

#include <string>

// Takes the pending exception; returns "Type: message", or "" when none.
inline std::string take_error()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    if (value != nullptr) {
        PyObject *s = PyObject_Str(value);
        if (s != nullptr) {
            text += ": ";
            text += PyUnicode_AsUTF8(s);
            Py_DECREF(s);
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return text;
}

#endif
