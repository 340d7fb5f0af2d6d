// RecordingData: the in-memory sample store of one block, its inner
// operations and its scripting surface.
#include "recording_data.h"

#include "core/channel.h"
#include "core/interpreter_lock.h"
#include "core/pytype.h"

#include <cmath>
#include <cstring>
#include <structmember.h>

namespace {

constexpr uint32_t GROWTH_WORDS = 10;
constexpr uint32_t MAX_SCRIPT_ENTRIES = 65535;

// The width rule of the store: a value outside -32767..32766 needs 4 bytes;
// any other present value needs at least 2, except that 1 byte holds
// -128..127.  Widths only grow.
uint32_t width_for(uint32_t width, int32_t v)
{
    if (v < -32767 || v > 32766)
        return 4;
    if (width == 0 || (width == 1 && (v < -128 || v > 127)))
        return 2;
    return width;
}

bool resize_words(RecordingData *self, uint32_t capacity)
{
    void *p = PyMem_Realloc(self->data, static_cast<size_t>(capacity) * sizeof(int32_t));
    if (p == nullptr) {
        raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
        return false;
    }
    self->data = static_cast<int32_t *>(p);
    self->data_capacity = capacity;
    return true;
}

// Moves a single-channel store to the interleaved layout in place, growing
// the storage first when the doubled entries would leave no room.
bool switch_to_interleaved(RecordingData *self)
{
    uint32_t capacity = self->data_capacity;
    if (capacity <= 2 * (self->data_size + 1))
        capacity *= 2;
    if (capacity != self->data_capacity && !resize_words(self, capacity))
        return false;
    int32_t *d = self->data;
    const int32_t ch = static_cast<int32_t>(self->channel);
    for (uint32_t i = self->data_size; i-- > 0;) {
        d[2 * i + 1] = ch;
        d[2 * i] = d[i];
    }
    self->data_size *= 2;
    self->format = STORE_INTERLEAVED;
    self->channel = 0;
    return true;
}

}  // namespace

int RecordingData_reserve(RecordingData *self, uint32_t words)
{
    if (words <= self->data_capacity)
        return 0;
    return resize_words(self, words) ? 0 : 1;
}

void RecordingData_fit(RecordingData *self)
{
    // Single-channel stores keep one spare word, so that the next append
    // grows by the usual step.
    const uint32_t words = self->data_size + (self->format == STORE_SINGLE_CHANNEL ? 1 : 0);
    if (self->data != nullptr && self->data_size != 0 && words < self->data_capacity) {
        void *p = PyMem_Realloc(self->data, static_cast<size_t>(words) * sizeof(int32_t));
        if (p != nullptr) {  // shrinking in place never loses data; a failure just keeps the room
            self->data = static_cast<int32_t *>(p);
            self->data_capacity = words;
        }
    }
}

uint32_t RecordingData_len(RecordingData *self)
{
    return self->format == STORE_SINGLE_CHANNEL ? self->data_size : self->data_size / 2;
}

int RecordingData_append_data0(RecordingData *self, uint32_t channel, const int32_t *value)
{
    // The interleaved layout tells an absent value by the sign of its channel
    // word, so a channel with the top bit set cannot be told from an absent
    // value there.  Such a channel is refused in every layout, before
    // anything is allocated or stored: a single-channel store could hold it
    // only until its layout switched.
    if (channel > RECORDING_CHANNEL_MAX) {
        PyErr_Format(PyExc_ValueError, "channel overflow : %u", channel);
        return 1;
    }
    uint32_t width = self->data_width;
    if (value != nullptr) {
        if (*value == INT32_MIN) {
            PyErr_SetString(PyExc_ValueError, "value overflow");
            return 1;
        }
        width = width_for(width, *value);
    }
    if (self->data == nullptr) {
        self->data = static_cast<int32_t *>(PyMem_Malloc(GROWTH_WORDS * sizeof(int32_t)));
        if (self->data == nullptr) {
            raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc fail");
            return 1;
        }
        self->data_capacity = GROWTH_WORDS;
        self->data_size = 0;
    }
    if (value != nullptr && self->data_size == 0) {
        self->format = STORE_SINGLE_CHANNEL;
        self->channel = channel;
        self->data[0] = *value;
        self->data_size = 1;
        self->data_width = width;
        return 0;
    }
    if (self->format == STORE_SINGLE_CHANNEL) {
        if (value != nullptr && channel == self->channel) {
            if (self->data_size + 1 >= self->data_capacity && !resize_words(self, self->data_capacity + GROWTH_WORDS))
                return 1;
            self->data[self->data_size++] = *value;
            self->data_width = width;
            return 0;
        }
        if (!switch_to_interleaved(self))
            return 1;
    } else if (self->data_size + 2 >= self->data_capacity && !resize_words(self, self->data_capacity + GROWTH_WORDS)) {
        return 1;
    }
    int32_t *slot = self->data + self->data_size;
    if (value != nullptr) {
        slot[0] = *value;
        slot[1] = static_cast<int32_t>(channel);
    } else {
        slot[0] = 0;
        slot[1] = static_cast<int32_t>(~channel);
        self->channel = 1;
    }
    self->data_size += 2;
    self->data_width = width;
    return 0;
}

int RecordingData_get0(RecordingData *self, uint32_t index, uint32_t *channel, int32_t *value)
{
    if (index >= RecordingData_len(self)) {
        PyErr_SetString(PyExc_IndexError, "index out of boundary");
        return 0;
    }
    if (self->format == STORE_SINGLE_CHANNEL) {
        *channel = self->channel;
        *value = self->data[index];
        return 1;
    }
    int32_t word = self->data[2 * static_cast<size_t>(index) + 1];
    if (word < 0) {
        *channel = ~static_cast<uint32_t>(word);
        *value = 0;
        return 0;
    }
    *channel = static_cast<uint32_t>(word);
    *value = self->data[2 * static_cast<size_t>(index)];
    return 1;
}

double RecordingData_to_time0(RecordingData *self)
{
    uint32_t n = RecordingData_len(self);
    if (n > 1 && self->sample_rate != 0) {
        uint64_t offset = static_cast<uint64_t>(n - 1) * 1000000u / self->sample_rate;
        return self->time_stamp + static_cast<double>(offset);
    }
    return self->time_stamp;
}

double RecordingData_at_time0(RecordingData *self, uint32_t index)
{
    if (self->sample_rate == 0)
        return self->time_stamp;
    return self->time_stamp + index * 1000000.0 / self->sample_rate;
}

double RecordingData_at_time1(RecordingData *self, uint32_t index)
{
    if (self->sample_rate_channel_upper_256 == 0)
        return self->time_stamp;
    uint32_t step = self->batch_number == 0 ? index : index / self->batch_number;
    return self->time_stamp + step * 1000000.0 / self->sample_rate_channel_upper_256;
}

void RecordingData_clear0(RecordingData *self)
{
    self->format = 0;
    self->device = 0;
    self->channel = 0;
    self->data_width = 0;
    self->data_capacity = 0;
    self->data_size = 0;
    self->batch_number = 0;
    Py_CLEAR(self->cycle);
    PyMem_Free(self->data);
    self->data = nullptr;
}

// ---------------------------------------------------------------------------
// Type slots

static PyObject *RecordingData_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // tp_alloc zeroes the whole record: format 0, no storage, width 0.
    return type->tp_alloc(type, 0);
}

static int RecordingData_traverse(RecordingData *self, visitproc visit, void *arg)
{
    Py_VISIT(self->cycle);
    Py_VISIT(self->sample_rates);
    return 0;
}

static int RecordingData_tp_clear(RecordingData *self)
{
    Py_CLEAR(self->cycle);
    Py_CLEAR(self->sample_rates);
    return 0;
}

static void RecordingData_dealloc(RecordingData *self)
{
    PyObject_GC_UnTrack(self);
    RECORDING_TRASHCAN_BEGIN(self, RecordingData_dealloc)
    RecordingData_tp_clear(self);
    PyMem_Free(self->data);
    self->data = nullptr;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
    RECORDING_TRASHCAN_END(self)
}

static int RecordingData_init(RecordingData *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"device",       "time_stamp", "sample_rate", "sample_rate_channel_upper_256",
                                     "batch_number", nullptr};
    unsigned int device = 0, sample_rate = 1, upper = 1, batch = 0;
    double time_stamp = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|IdIII", const_cast<char **>(keywords), &device, &time_stamp,
                                     &sample_rate, &upper, &batch))
        return -1;
    self->device = device;
    self->time_stamp = time_stamp;
    self->sample_rate = sample_rate;
    self->sample_rate_channel_upper_256 = upper;
    self->batch_number = batch;
    // Width 2, unless an entry already stored needs 4 bytes.
    uint32_t width = 2;
    const uint32_t n = RecordingData_len(self);
    for (uint32_t i = 0; i < n && width < 4; i++) {
        uint32_t channel = 0;
        int32_t value = 0;
        if (RecordingData_get0(self, i, &channel, &value))
            width = width_for(width, value);
    }
    self->data_width = width;
    return 0;
}

static Py_ssize_t RecordingData_sq_length(RecordingData *self)
{
    return RecordingData_len(self);
}

static PyObject *RecordingData_get(RecordingData *self, Py_ssize_t index)
{
    if (index < 0 || index >= static_cast<Py_ssize_t>(RecordingData_len(self))) {
        PyErr_SetString(PyExc_IndexError, "index out of boundary");
        return nullptr;
    }
    uint32_t channel = 0;
    int32_t value = 0;
    if (RecordingData_get0(self, static_cast<uint32_t>(index), &channel, &value))
        return Py_BuildValue("(Ii)", channel, value);
    if (PyErr_Occurred())
        return nullptr;
    return Py_BuildValue("(IO)", channel, Py_None);
}

static PyObject *RecordingData_iter(RecordingData *self)
{
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&RecordingDataIter_Type), self, nullptr);
}

// ---------------------------------------------------------------------------
// Methods

static PyObject *RecordingData_clear(RecordingData *self, PyObject *)
{
    RecordingData_clear0(self);
    Py_RETURN_NONE;
}

static PyObject *RecordingData_channels(RecordingData *self, PyObject *)
{
    IntSet set;
    int_set_init(&set);
    bool ok = true;
    if (self->format == STORE_SINGLE_CHANNEL) {
        if (self->data_size != 0)
            ok = int_set_add(&set, self->channel) || !PyErr_Occurred();
    } else {
        for (uint32_t i = 1; i < self->data_size && ok; i += 2) {
            int32_t word = self->data[i];
            uint32_t channel = word < 0 ? ~static_cast<uint32_t>(word) : static_cast<uint32_t>(word);
            ok = int_set_add(&set, channel) || !PyErr_Occurred();
        }
    }
    PyObject *list = ok ? int_set_list(&set) : nullptr;
    int_set_clear(&set);
    return list;
}

static PyObject *RecordingData_in_time_range(RecordingData *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"time_start", "time_stop", nullptr};
    double time_start, time_stop;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd", const_cast<char **>(keywords), &time_start, &time_stop))
        return nullptr;
    double end = RecordingData_to_time0(self);
    // Written as negated comparisons so that any NaN gives False.
    bool overlap = !(end < time_start) && !(time_stop < self->time_stamp) && !std::isnan(end) &&
                   !std::isnan(time_start) && !std::isnan(time_stop) && !std::isnan(self->time_stamp);
    return PyBool_FromLong(overlap);
}

static PyObject *RecordingData_append_data(RecordingData *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"channel", "value", nullptr};
    unsigned int channel;
    PyObject *value;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "IO", const_cast<char **>(keywords), &channel, &value))
        return nullptr;
    uint32_t n = RecordingData_len(self);
    if (n >= MAX_SCRIPT_ENTRIES) {
        PyErr_Format(PyExc_RuntimeError, "data size over flow : %d", static_cast<int>(n));
        return nullptr;
    }
    if (value == Py_None) {
        if (RecordingData_append_data0(self, channel, nullptr))
            return nullptr;
        Py_RETURN_NONE;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value not int");
        return nullptr;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        return nullptr;
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return nullptr;
    }
    int32_t v32 = static_cast<int32_t>(v);
    if (RecordingData_append_data0(self, channel, &v32))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *RecordingData_entry_iter(RecordingData *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"time_start", "time_stop", nullptr};
    double time_start = 0.0, time_stop = HUGE_VAL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|dd", const_cast<char **>(keywords), &time_start, &time_stop))
        return nullptr;
    PyObject *it = RecordingData_iter(self);
    if (it != nullptr && PyObject_TypeCheck(it, &RecordingDataIter_Type)) {
        auto *iter = reinterpret_cast<RecordingDataIter *>(it);
        iter->time_start = time_start;
        iter->time_stop = time_stop;
    }
    return it;
}

// ---------------------------------------------------------------------------
// Attributes

static PyObject *RecordingData_get_to_time(RecordingData *self, void *)
{
    return PyLong_FromDouble(RecordingData_to_time0(self));  // truncates toward zero
}

// A nonzero number identifying the storage block, 0 without storage.
static PyObject *RecordingData_get_data(RecordingData *self, void *)
{
    if (self->data == nullptr)
        return PyLong_FromUnsignedLong(0);
    uint64_t address = reinterpret_cast<uintptr_t>(self->data);
    uint32_t id = static_cast<uint32_t>(address);
    if (id == 0)
        id = static_cast<uint32_t>(address >> 32) | 1u;
    return PyLong_FromUnsignedLong(id);
}

// clang-format off
#define RD_MEMBER(name, type, flags, doc) \
    {const_cast<char *>(#name), type, offsetof(RecordingData, name), flags, const_cast<char *>(doc)}
// clang-format on

static PyMemberDef RecordingData_members[] = {
    RD_MEMBER(device, T_UINT, 0, "device ID"),
    RD_MEMBER(time_stamp, T_DOUBLE, 0, "time stamp relative to beginning"),
    RD_MEMBER(sample_rate, T_UINT, 0, "sampling rate"),
    RD_MEMBER(sample_rate_channel_upper_256, T_UINT, 0, "sampling rate_2"),
    RD_MEMBER(data_width, T_UINT, READONLY, "data width in bytes"),
    RD_MEMBER(cycle, T_OBJECT_EX, 0, "cycle start time list"),
    RD_MEMBER(data_capacity, T_UINT, READONLY, "data storage capacity"),
    RD_MEMBER(data_size, T_UINT, READONLY, "data storage size"),
    RD_MEMBER(batch_number, T_UINT, 0, "batch number"),
    RD_MEMBER(sample_rates, T_OBJECT_EX, 0, "cycle start time list"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef RD_MEMBER

static PyGetSetDef RecordingData_getset[] = {
    {const_cast<char *>("data"), reinterpret_cast<getter>(RecordingData_get_data), nullptr,
     const_cast<char *>("your data"), nullptr},
    {const_cast<char *>("to_time"), reinterpret_cast<getter>(RecordingData_get_to_time), nullptr,
     const_cast<char *>(""), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A method's documentation string is its qualified name, after a text
// signature "name(parameters)\n--\n\n" with the keywords of its parser: the
// interpreter gives the signature to inspect.signature and leaves it out of
// __doc__.  "$self, /" is the bound instance; the static methods have none.
// clang-format off
#define RD_METHOD(name, signature, flags) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(RecordingData_##name)), flags, \
     #name signature "\n--\n\n" "RecordingData." #name}
// clang-format on

static PyMethodDef RecordingData_methods[] = {
    RD_METHOD(clear, "($self, /)", METH_NOARGS),
    RD_METHOD(channels, "($self, /)", METH_NOARGS),
    RD_METHOD(in_time_range, "($self, /, time_start, time_stop)", METH_VARARGS | METH_KEYWORDS),
    RD_METHOD(append_data, "($self, /, channel, value)", METH_VARARGS | METH_KEYWORDS),
    RD_METHOD(encode, "($self, /)", METH_NOARGS),
    RD_METHOD(decode, "(data)", METH_VARARGS | METH_KEYWORDS | METH_STATIC),
    // The signature parser takes literals only; 1e309 is beyond the largest
    // double and so reads as the default of positive infinity.
    RD_METHOD(entry_iter, "($self, /, time_start=0.0, time_stop=1e309)", METH_VARARGS | METH_KEYWORDS),
    RD_METHOD(read_block, "(file)", METH_VARARGS | METH_KEYWORDS | METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

#undef RD_METHOD

static PySequenceMethods RecordingData_as_sequence = {
    reinterpret_cast<lenfunc>(RecordingData_sq_length),  // sq_length
    nullptr,                                             // sq_concat
    nullptr,                                             // sq_repeat
    reinterpret_cast<ssizeargfunc>(RecordingData_get),   // sq_item
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyTypeObject RecordingData_Type{};

int RecordingData_type_ready()
{
    PyTypeObject &t = RecordingData_Type;
    if (type_is_ready(t))
        return 0;
    type_init_head(t, "recording.RecordingData");
    t.tp_basicsize = sizeof(RecordingData);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    // The constructor's text signature, left out of __doc__ by the interpreter.
    t.tp_doc =
        "RecordingData(device=0, time_stamp=0.0, sample_rate=1, sample_rate_channel_upper_256=1, batch_number=0)\n"
        "--\n\n"
        "Recording Data Base";
    t.tp_new = RecordingData_new;
    t.tp_init = reinterpret_cast<initproc>(RecordingData_init);
    t.tp_dealloc = reinterpret_cast<destructor>(RecordingData_dealloc);
    t.tp_traverse = reinterpret_cast<traverseproc>(RecordingData_traverse);
    t.tp_clear = reinterpret_cast<inquiry>(RecordingData_tp_clear);
    t.tp_iter = reinterpret_cast<getiterfunc>(RecordingData_iter);
    t.tp_as_sequence = &RecordingData_as_sequence;
    t.tp_members = RecordingData_members;
    t.tp_getset = RecordingData_getset;
    t.tp_methods = RecordingData_methods;
    return PyType_Ready(&t);
}
