/*
 * Turns the Python arguments of a reading into C values, refusing bad ones with an exception, so
 * its functions need the interpreter lock. Both window bounds pass through one check, which
 * refuses NaN because it compares false with every time. No state is kept between calls.
 */
#include "qvs/reading/arguments.h"

#include "core/pytype.h"

#include <cmath>

int channel_keys(PyObject *channels, uint32_t *keys, uint32_t *count)
{
    bool seen[BLOCK_CHANNELS] = {};
    *count = 0;
    PyObject *iterator = PyObject_GetIter(channels);
    if (iterator == nullptr)
        return 1;
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != nullptr) {
        const long c = PyLong_AsLong(item);
        Py_DECREF(item);
        // -1 is also a number the caller may pass: without a pending exception it goes on to the
        // range error.
        if (c == -1 && PyErr_Occurred())
            break;
        if (c < 0 || c >= static_cast<long>(BLOCK_CHANNELS)) {
            PyErr_Format(PyExc_ValueError, "channel %ld out of range 0 to %u", c, BLOCK_CHANNELS - 1);
            break;
        }
        // Dropping repeats bounds `keys` to BLOCK_CHANNELS entries: [3, 1, 3] gives 3, 1 and a
        // count of 2.
        if (!seen[c]) {
            seen[c] = true;
            keys[(*count)++] = static_cast<uint32_t>(c);
        }
    }
    Py_DECREF(iterator);
    // PyIter_Next returns null at the end and on an error alike; the pending exception tells them
    // apart.
    return PyErr_Occurred() ? 1 : 0;
}

int reading_arguments(PyObject *meta, PyObject *damaged, MetaSource *source)
{
    if (damaged != Py_None && !PyList_Check(damaged)) {
        PyErr_SetString(PyExc_TypeError, "damaged must be None or a list");
        return 1;
    }
    return meta_source(meta, source);
}

int bound_argument(PyObject *object, const char *name, bool *has, double *bound)
{
    *has = object != nullptr && object != Py_None;
    if (!*has)
        return 0;
    *bound = PyFloat_AsDouble(object);
    if (*bound == -1.0 && PyErr_Occurred())
        return 1;
    if (std::isnan(*bound)) {
        PyErr_Format(PyExc_ValueError, "%s is NaN", name);
        return 1;
    }
    return 0;
}

int window_arguments(PyObject *start_ms, PyObject *stop_ms, double *from, double *to)
{
    bool has_start, has_stop;
    if (bound_argument(start_ms, "start_ms", &has_start, from) || bound_argument(stop_ms, "stop_ms", &has_stop, to))
        return 1;
    if (!has_start)
        *from = -INFINITY;
    if (!has_stop)
        *to = INFINITY;
    return 0;
}
