// Helpers for the modules' static type objects and arguments.
#ifndef QVS_PYTYPE_H
#define QVS_PYTYPE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

// The module initialisation function, exported even from a library built with
// hidden visibility (3.7's PyMODINIT_FUNC does not mark it visible).
#define QVS_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject *

// Static type objects are declared zero-initialised (`PyTypeObject T{};`) and
// filled by name before PyType_Ready, which keeps the tables readable and
// independent of the slot order of each interpreter version.
inline void type_init_head(PyTypeObject &type, const char *name)
{
    PyVarObject head = {PyObject_HEAD_INIT(nullptr) 0};
    type.ob_base = head;
    type.tp_name = name;
}

// Whether PyType_Ready has run on the type.  Module set-up runs again after a
// first import that failed past readying a type, and a readied type is live
// (instances, modules and subclasses hold references to it; its flags and
// slots are the interpreter's): a `*_type_ready()` function returns 0 at once
// for it instead of filling it again.
inline bool type_is_ready(const PyTypeObject &type)
{
    return (type.tp_flags & Py_TPFLAGS_READY) != 0;
}

// Adds a readied static type to the module under `name`; the module takes
// the new reference on success.  0, or -1 with an exception set.
inline int module_add_type(PyObject *module, const char *name, PyTypeObject *type)
{
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// The path in a bytes argument; a zero byte inside it is refused as the
// interpreter's own open() refuses it (ValueError "embedded null byte").
// Null with an exception set, the conversion's TypeError for an object that
// is not bytes.
inline const char *path_argument(PyObject *object)
{
    char *path;
    Py_ssize_t length;
    if (PyBytes_AsStringAndSize(object, &path, &length) < 0)
        return nullptr;
    if (std::memchr(path, '\0', static_cast<size_t>(length)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    return path;
}

#endif
