// SampleBuffer: a one-dimensional vector of float64 (or of int64, int32 or
// bool) that owns its memory and lends it through the buffer protocol
// (format "d", "q", "i" or "?").  numpy.frombuffer wraps
// it without copying and keeps the buffer alive as the array's base; the
// memory is freed when the last reference goes.  The length never changes,
// so lent views stay valid however many there are.
#include "qvs/buffers/sample_buffer.h"

#include "core/pytype.h"

#include <cstddef>

namespace {

struct SampleBuffer {
    PyObject_HEAD;
    void *block;   // from PyMem_Raw*; null when empty
    double *data;  // the entries, inside the block
    Py_ssize_t length;
    Py_ssize_t itemsize;  // the one stride of every view
    char format[2];       // the struct code of the entries
    double empty;         // what an empty buffer's views point at
    PyObject *weakreflist;
};

void SampleBuffer_dealloc(PyObject *self)
{
    auto *b = reinterpret_cast<SampleBuffer *>(self);
    if (b->weakreflist != nullptr)
        PyObject_ClearWeakRefs(self);
    PyMem_RawFree(b->block);
    Py_TYPE(self)->tp_free(self);
}

int SampleBuffer_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    auto *b = reinterpret_cast<SampleBuffer *>(self);
    view->buf = b->data != nullptr ? static_cast<void *>(b->data) : static_cast<void *>(&b->empty);
    view->obj = self;
    Py_INCREF(self);
    view->len = b->length * b->itemsize;
    view->readonly = 0;
    view->itemsize = b->itemsize;
    view->format = (flags & PyBUF_FORMAT) != 0 ? b->format : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &b->length : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &b->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyBufferProcs SampleBuffer_as_buffer = {SampleBuffer_getbuffer, nullptr};

}  // namespace

PyTypeObject SampleBufferType{};

int sample_buffer_type_ready()
{
    if (type_is_ready(SampleBufferType))
        return 0;
    type_init_head(SampleBufferType, "qvs._native.SampleBuffer");
    SampleBufferType.tp_doc = "samples (float64, int64, int32 or bool) lent through the buffer protocol";
    SampleBufferType.tp_basicsize = sizeof(SampleBuffer);
    SampleBufferType.tp_flags = Py_TPFLAGS_DEFAULT;
    SampleBufferType.tp_dealloc = SampleBuffer_dealloc;
    SampleBufferType.tp_as_buffer = &SampleBuffer_as_buffer;
    SampleBufferType.tp_weaklistoffset = offsetof(SampleBuffer, weakreflist);
    return PyType_Ready(&SampleBufferType);
}

PyObject *sample_buffer_new(SampleStore store, Py_ssize_t length)
{
    auto *b = PyObject_New(SampleBuffer, &SampleBufferType);
    if (b == nullptr) {
        PyMem_RawFree(store.block);
        return nullptr;
    }
    b->block = store.block;
    b->data = store.data;
    b->length = length;
    b->itemsize = static_cast<Py_ssize_t>(sample_store_item(store));
    b->format[0] = store.format != 0 ? store.format : 'd';
    b->format[1] = '\0';
    b->empty = 0.0;
    b->weakreflist = nullptr;
    return reinterpret_cast<PyObject *>(b);
}

PyObject *channel_arrays_result(ChannelArrays *a)
{
    const auto n = static_cast<Py_ssize_t>(a->size);
    const bool with_absent = a->absent.item != 0;
    SampleStore *stores[3] = {&a->times, &a->values, &a->absent};
    const Py_ssize_t count = with_absent ? 3 : 2;
    PyObject *result = PyTuple_New(count);
    for (Py_ssize_t i = 0; i < count; i++) {
        SampleStore &store = *stores[i];
        sample_store_shrink(&store, a->size);
        const SampleStore taken = store;
        store.block = nullptr;
        store.data = nullptr;
        if (result == nullptr) {
            PyMem_RawFree(taken.block);
            continue;
        }
        PyObject *buffer = sample_buffer_new(taken, n);  // frees the block when it fails
        if (buffer == nullptr)
            Py_CLEAR(result);
        else
            PyTuple_SET_ITEM(result, i, buffer);
    }
    a->size = a->capacity = 0;
    return result;
}
