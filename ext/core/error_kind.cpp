#include "error_kind.h"

#include <cstring>

namespace {

// Sets the attribute `name` of `object` to `text` as a str: 0, or -1 with
// an exception set.
int set_text(PyObject *object, const char *name, const char *text)
{
    PyObject *value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (value == nullptr)
        return -1;
    const int result = PyObject_SetAttrString(object, name, value);
    Py_DECREF(value);
    return result;
}

// The str attribute `name` of `object` (a new reference), or null when it
// has none; the exception pending, if any, stays as it was.
PyObject *text_attribute(PyObject *object, const char *name)
{
    if (object == nullptr)
        return nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *text = PyObject_GetAttrString(object, name);
    if (text != nullptr && !PyUnicode_Check(text))
        Py_CLEAR(text);
    PyErr_Restore(type, value, traceback);  // and the lookup's failure goes
    return text;
}

}  // namespace

void error_kind_attach(ErrorKind kind, PyObject *raised)
{
    if (kind.name == nullptr || !PyErr_Occurred())
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The exception raised may still be a type and its arguments; made, it
    // is an instance of that type, unless making it failed, which leaves the
    // exception of the failure in its place.
    if (raised == nullptr)
        raised = type;
    Py_INCREF(raised);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && PyErr_GivenExceptionMatches(type, raised) &&
        (set_text(value, "kind", kind.name) != 0 ||
         (kind.detail != nullptr && set_text(value, "detail", kind.detail) != 0)))
        PyErr_Clear();  // the exception goes on as it was raised
    Py_DECREF(raised);
    PyErr_Restore(type, value, traceback);
}

PyObject *raise_no_memory()
{
    PyErr_NoMemory();
    error_kind_attach(error_kind::OUT_OF_MEMORY, PyExc_MemoryError);
    return nullptr;
}

bool error_kind_is(PyObject *exception, ErrorKind kind)
{
    PyObject *name = text_attribute(exception, "kind");
    const bool same = name != nullptr && kind.name != nullptr && PyUnicode_CompareWithASCIIString(name, kind.name) == 0;
    Py_XDECREF(name);
    return same;
}

PyObject *error_kind_detail(PyObject *exception)
{
    return text_attribute(exception, "detail");
}
