// Helpers for the modules' static type objects.
#ifndef QVS_PYTYPE_H
#define QVS_PYTYPE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

#endif
