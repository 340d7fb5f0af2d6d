// `column_groups`: a run of a trace's samples grouped by pixel column and,
// within a column, by the stretch between the times at which the trace
// breaks (its gaps): for each run of consecutive samples with the same
// group, the group's key (stretch * columns + column), the lowest and the
// highest value, absent values (NaN) left out (NaN where a run has only
// absent values).  Samples out of time order give one run per change of
// group; the caller merges the runs of a key.  One pass over the samples,
// without the interpreter lock.
#include "qvs/envelope/envelope.h"

#include "core/interpreter_lock.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The buffers of a call, released on every path.
struct Views {
    Py_buffer view[3];
    int held = 0;
    Views() = default;
    Views(const Views &) = delete;
    Views &operator=(const Views &) = delete;
    ~Views()
    {
        for (int i = 0; i < held; i++)
            PyBuffer_Release(&view[i]);
    }
    // Borrows `object`'s memory as float64 values: the count, or -1 raised.
    Py_ssize_t take(PyObject *object, const char *name)
    {
        Py_buffer *v = &view[held];
        if (PyObject_GetBuffer(object, v, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            return -1;
        held++;
        if (v->itemsize != sizeof(double) || v->format == nullptr || std::strcmp(v->format, "d") != 0) {
            PyErr_Format(PyExc_TypeError, "%s must be contiguous float64 values", name);
            return -1;
        }
        return v->len / static_cast<Py_ssize_t>(sizeof(double));
    }
};

// The groups found, in raw memory (filled without the lock).
struct Groups {
    int64_t *key = nullptr;
    double *low = nullptr;
    double *high = nullptr;
    Groups() = default;
    Groups(const Groups &) = delete;
    Groups &operator=(const Groups &) = delete;
    ~Groups()
    {
        PyMem_RawFree(key);
        PyMem_RawFree(low);
        PyMem_RawFree(high);
    }
    bool allocate(size_t n)
    {
        const size_t count = n != 0 ? n : 1;
        key = static_cast<int64_t *>(PyMem_RawMalloc(count * sizeof(int64_t)));
        low = static_cast<double *>(PyMem_RawMalloc(count * sizeof(double)));
        high = static_cast<double *>(PyMem_RawMalloc(count * sizeof(double)));
        return key != nullptr && low != nullptr && high != nullptr;
    }
};

// The pixel column of `x` ((time - t0) * scale): its whole part, the edge
// columns for what lies outside.
int64_t column_of(double x, int64_t columns)
{
    if (!(x >= 1.0))
        return 0;
    if (!(x < static_cast<double>(columns - 1)))
        return columns - 1;
    return static_cast<int64_t>(x);
}

size_t group(const double *times, const double *values, size_t n, double t0, double scale, int64_t columns,
             const double *breaks, size_t breaks_count, Groups *out)
{
    size_t count = 0;
    size_t stretch = 0;  // the breaks at or before the sample's time
    for (size_t i = 0; i < n; i++) {
        const double t = times[i];
        while (stretch < breaks_count && breaks[stretch] <= t)
            stretch++;
        while (stretch > 0 && !(breaks[stretch - 1] <= t))
            stretch--;
        const int64_t key = static_cast<int64_t>(stretch) * columns + column_of((t - t0) * scale, columns);
        const double v = values[i];
        if (count != 0 && out->key[count - 1] == key) {
            out->low[count - 1] = std::fmin(out->low[count - 1], v);
            out->high[count - 1] = std::fmax(out->high[count - 1], v);
        } else {
            out->key[count] = key;
            out->low[count] = v;
            out->high[count] = v;
            count++;
        }
    }
    return count;
}

}  // namespace

PyObject *Native_column_groups(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"times", "values", "t0", "scale", "columns", "breaks", nullptr};
    PyObject *times_object, *values_object, *breaks_object;
    double t0, scale;
    long long columns;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOddLO", const_cast<char **>(keywords), &times_object, &values_object,
                                     &t0, &scale, &columns, &breaks_object))
        return nullptr;
    if (columns < 1 || columns > (int64_t{1} << 31)) {
        PyErr_SetString(PyExc_ValueError, "columns must be from 1 to 2**31");
        return nullptr;
    }
    if (!std::isfinite(t0) || !std::isfinite(scale)) {
        PyErr_SetString(PyExc_ValueError, "t0 and scale must be finite");
        return nullptr;
    }
    Views views;
    const Py_ssize_t n = views.take(times_object, "times");
    if (n < 0)
        return nullptr;
    const Py_ssize_t m = views.take(values_object, "values");
    if (m < 0)
        return nullptr;
    const Py_ssize_t breaks_count = views.take(breaks_object, "breaks");
    if (breaks_count < 0)
        return nullptr;
    if (m != n) {
        PyErr_SetString(PyExc_ValueError, "times and values must be of the same length");
        return nullptr;
    }
    // Break counts bound the stretches: the keys stay far from overflowing.
    if (breaks_count > (int64_t{1} << 31)) {
        PyErr_SetString(PyExc_ValueError, "too many breaks");
        return nullptr;
    }
    Groups groups;
    if (!groups.allocate(static_cast<size_t>(n)))
        return PyErr_NoMemory();
    size_t count;
    {
        LockRelease release;  // the lock is taken back at the end of this scope
        count = group(static_cast<const double *>(views.view[0].buf), static_cast<const double *>(views.view[1].buf),
                      static_cast<size_t>(n), t0, scale, static_cast<int64_t>(columns),
                      static_cast<const double *>(views.view[2].buf), static_cast<size_t>(breaks_count), &groups);
    }
    const auto bytes = [count](const void *data, size_t size) {
        return PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(count * size));
    };
    return Py_BuildValue("(NNN)", bytes(groups.key, sizeof(int64_t)), bytes(groups.low, sizeof(double)),
                         bytes(groups.high, sizeof(double)));
}
