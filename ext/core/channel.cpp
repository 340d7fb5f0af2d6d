#include "channel.h"
#include "interpreter_lock.h"

#include <climits>
#include <cstring>

void int_set_init(IntSet *mask)
{
    if (mask == nullptr)
        return;
    mask->capacity = 0;
    mask->size = 0;
    mask->storage = nullptr;
}

IntSet *int_set_new()
{
    auto *mask = static_cast<IntSet *>(PyMem_RawMalloc(sizeof(IntSet)));
    int_set_init(mask);
    return mask;
}

void int_set_free(IntSet *mask)
{
    if (mask == nullptr)
        return;
    PyMem_RawFree(mask->storage);
    PyMem_RawFree(mask);
}

void int_set_clear(IntSet *mask)
{
    if (mask == nullptr)
        return;
    PyMem_RawFree(mask->storage);
    int_set_init(mask);
}

static void raise_null()
{
    raise_with_lock(PyExc_RuntimeError, "NULL");
}

int32_t int_set_indexof(const IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return -1;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int int_set_contain(const IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return 1;
    }
    return 0;
}

int int_set_extend(IntSet *mask)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    if (mask->capacity > UINT32_MAX - 4) {
        raise_with_lock(PyExc_ValueError, "PyMem_Malloc fail");
        return 0;
    }
    uint32_t capacity = mask->capacity + 4;
    void *storage = PyMem_RawRealloc(mask->storage, static_cast<size_t>(capacity) * sizeof(uint32_t));
    if (storage == nullptr) {
        raise_with_lock(PyExc_ValueError, "PyMem_Malloc fail");
        return 0;
    }
    mask->storage = static_cast<uint32_t *>(storage);
    mask->capacity = capacity;
    return 1;
}

int int_set_add(IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return 0;
    }
    if (mask->size == mask->capacity && !int_set_extend(mask))
        return 0;
    mask->storage[mask->size++] = value;
    return 1;
}

// Converts an item to a signed 32-bit integer.  Only integers (objects with
// __index__) are accepted, so a float is refused the same way on every
// interpreter version.
static int item_as_int32(PyObject *item, int32_t *out)
{
    PyObject *index = PyNumber_Index(item);
    if (index == nullptr)
        return 0;
    long v = PyLong_AsLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred())
        return 0;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return 0;
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

int int_set_add_list(IntSet *mask, PyObject *channel)
{
    PyObject *iterator = PyObject_GetIter(channel);
    if (iterator == nullptr)
        return 0;
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != nullptr) {
        int32_t v = 0;
        int ok = item_as_int32(item, &v);
        Py_DECREF(item);
        if (ok && v >= 0)
            int_set_add(mask, static_cast<uint32_t>(v));
        if (PyErr_Occurred())
            break;
    }
    Py_DECREF(iterator);
    return PyErr_Occurred() ? 0 : 1;
}

int int_set_del(IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    int32_t pos = int_set_indexof(mask, value);
    if (mask->size == 0 || pos < 0)
        return 0;
    uint32_t at = static_cast<uint32_t>(pos);
    std::memmove(mask->storage + at, mask->storage + at + 1, (mask->size - at - 1) * sizeof(uint32_t));
    mask->size--;
    return 1;
}

PyObject *int_set_list(const IntSet *mask)
{
    PyObject *list = PyList_New(mask->size);
    if (list == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < mask->size; i++) {
        PyObject *v = PyLong_FromUnsignedLong(mask->storage[i]);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, v);
    }
    return list;
}
