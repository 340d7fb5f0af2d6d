// RecordingDataIter: walks a store entry by entry and gives every entry its
// time on the clock of its channel range.
#include "core/pytype.h"
#include "recording_data.h"

#include <cmath>

static PyObject *RecordingDataIter_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *self = reinterpret_cast<RecordingDataIter *>(type->tp_alloc(type, 0));
    if (self != nullptr) {
        self->time_start = 0.0;
        self->time_stop = HUGE_VAL;
    }
    return reinterpret_cast<PyObject *>(self);
}

static int RecordingDataIter_init(RecordingDataIter *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"data", nullptr};
    PyObject *data;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", const_cast<char **>(keywords), &RecordingData_Type, &data))
        return -1;
    Py_INCREF(data);
    Py_XSETREF(self->data, reinterpret_cast<RecordingData *>(data));
    self->limit = RecordingData_len(self->data);
    return 0;
}

static int RecordingDataIter_traverse(RecordingDataIter *self, visitproc visit, void *arg)
{
    Py_VISIT(self->data);
    return 0;
}

static int RecordingDataIter_tp_clear(RecordingDataIter *self)
{
    Py_CLEAR(self->data);
    return 0;
}

static void RecordingDataIter_dealloc(RecordingDataIter *self)
{
    PyObject_GC_UnTrack(self);
    RECORDING_TRASHCAN_BEGIN(self, RecordingDataIter_dealloc)
    Py_CLEAR(self->data);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
    RECORDING_TRASHCAN_END(self)
}

// Builds (time, channel, value), taking over the reference to `value`.
static PyObject *entry_tuple(double time, uint32_t channel, PyObject *value)
{
    PyObject *tuple = nullptr;
    PyObject *t = PyFloat_FromDouble(time);
    PyObject *c = PyLong_FromUnsignedLong(channel);
    if (t != nullptr && c != nullptr && value != nullptr)
        tuple = PyTuple_New(3);
    if (tuple == nullptr) {
        Py_XDECREF(t);
        Py_XDECREF(c);
        Py_XDECREF(value);
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple, 0, t);
    PyTuple_SET_ITEM(tuple, 1, c);
    PyTuple_SET_ITEM(tuple, 2, value);
    return tuple;
}

static PyObject *RecordingDataIter_next(RecordingDataIter *self)
{
    RecordingData *store = self->data;
    if (store == nullptr || self->offset >= self->limit)
        return nullptr;
    const double t_low = RecordingData_at_time0(store, self->offset_d);
    const double t_high = RecordingData_at_time1(store, self->offset_e);
    const double t_absent = RecordingData_at_time0(store, self->offset);
    const uint32_t index = self->offset++;
    uint32_t channel = 0;
    int32_t value = 0;
    double time;
    PyObject *item_value;
    if (RecordingData_get0(store, index, &channel, &value)) {
        if (channel < 256) {
            self->offset_d++;
            time = t_low;
        } else {
            self->offset_e++;
            time = t_high;
        }
        item_value = PyLong_FromLong(value);
    } else {
        if (PyErr_Occurred())
            return nullptr;
        time = t_absent;
        Py_INCREF(Py_None);
        item_value = Py_None;
    }
    return entry_tuple(time, channel, item_value);
}

PyTypeObject RecordingDataIter_Type{};

int RecordingDataIter_type_ready()
{
    PyTypeObject &t = RecordingDataIter_Type;
    if (type_is_ready(t))
        return 0;
    type_init_head(t, "recording.RecordingDataIter");
    t.tp_basicsize = sizeof(RecordingDataIter);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    // The constructor's text signature, left out of __doc__ by the interpreter.
    t.tp_doc = "RecordingDataIter(data)\n--\n\nRecording Data Iterator";
    t.tp_new = RecordingDataIter_new;
    t.tp_init = reinterpret_cast<initproc>(RecordingDataIter_init);
    t.tp_dealloc = reinterpret_cast<destructor>(RecordingDataIter_dealloc);
    t.tp_traverse = reinterpret_cast<traverseproc>(RecordingDataIter_traverse);
    t.tp_clear = reinterpret_cast<inquiry>(RecordingDataIter_tp_clear);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = reinterpret_cast<iternextfunc>(RecordingDataIter_next);
    return PyType_Ready(&t);
}
