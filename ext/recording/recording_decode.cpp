// Decoding one sample block into a RecordingData, from a bytes object or from
// a file object of the interpreter.
#include "recording_data.h"

#include <cstring>

void RecordingDataDecodeState_init(RecordingDataDecodeState *state)
{
    std::memset(state, 0, sizeof(*state));
    state->init_func = RecordingData_decode_init;
    state->append_func = RecordingData_decode_append;
    state->append_data = nullptr;
}

int32_t RecordingData_decode_init(RecordingDataDecodeState *state, void *_data)
{
    if (_data != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "RecordingData_decode_append(_data!=NULL)");
        return 1;
    }
    PyObject *obj = PyObject_CallObject(reinterpret_cast<PyObject *>(&RecordingData_Type), nullptr);
    if (obj == nullptr)
        return 1;
    auto *store = reinterpret_cast<RecordingData *>(obj);
    store->device = state->device;
    store->channel = state->channel;
    store->time_stamp = state->time_stamp;
    store->data_width = state->data_width;
    store->sample_rate = state->sample_rate;
    state->append_data = store;
    // The block says how many entries follow: take their storage in one
    // allocation instead of growing step by step.  One word more than the
    // entries need keeps every append below the growth threshold; a store
    // that stays single-channel gives the interleaved half back at the end.
    if (state->format != 0 && state->data_length != 0) {
        const uint32_t n = state->data_length;
        const uint32_t words = state->format == 1 ? n + 1 : 2 * n + 1;
        if (RecordingData_reserve(store, words))
            return 1;
    }
    return 0;
}

int32_t RecordingData_decode_append(RecordingDataDecodeState *, uint32_t, uint32_t, uint32_t channel,
                                    const int32_t *value, void *_data)
{
    if (_data == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "RecordingData_decode_append(_data=NULL)");
        return 1;
    }
    return RecordingData_append_data0(static_cast<RecordingData *>(_data), channel, value);
}

namespace {

// Owns the store under construction: the decode state's `append_data` is the
// only reference to it until the call hands it to its caller.
struct DecodeCall {
    RecordingDataDecodeState state;

    DecodeCall() { RecordingDataDecodeState_init(&state); }
    ~DecodeCall() { Py_XDECREF(static_cast<PyObject *>(state.append_data)); }
    DecodeCall(const DecodeCall &) = delete;
    DecodeCall &operator=(const DecodeCall &) = delete;

    PyObject *release()
    {
        auto *store = static_cast<PyObject *>(state.append_data);
        state.append_data = nullptr;
        return store;
    }
};

uint32_t clamp_size(size_t n)
{
    return n > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace

PyObject *RecordingData_decode(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"data", nullptr};
    PyObject *data;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char **>(keywords), &data))
        return nullptr;
    char *buffer;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(data, &buffer, &size) < 0)
        return nullptr;
    const auto *bytes = reinterpret_cast<const uint8_t *>(buffer);
    DecodeCall call;
    size_t offset = 0;
    for (;;) {
        int32_t read = decode_recording_data(&call.state, clamp_size(size - offset), bytes + offset);
        if (read < 0)
            return nullptr;
        offset += static_cast<size_t>(read);
        if (static_cast<size_t>(size) - offset < call.state.remind) {
            // The bytes end inside the block they begin.
            raise_in(nullptr, error_kind::BAD_BLOCK, PyExc_IndexError, "data length over bytes length");
            return nullptr;
        }
        if (call.state.state < 0)
            break;
    }
    if (call.state.append_data == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "RecordingDataDecodeState->append_data = NULL");
        return nullptr;
    }
    RecordingData_fit(static_cast<RecordingData *>(call.state.append_data));
    return call.release();
}

namespace {

// Reads up to `n` bytes with the file object's read method.  Returns a new
// bytes object, or null with an exception.
PyObject *read_chunk(PyObject *file, uint32_t n)
{
    PyObject *chunk = PyObject_CallMethod(file, "read", "I", n);
    if (chunk == nullptr)
        return nullptr;
    if (!PyBytes_Check(chunk)) {
        PyErr_Format(PyExc_TypeError, "read() should return bytes, not %.100s", Py_TYPE(chunk)->tp_name);
        Py_DECREF(chunk);
        return nullptr;
    }
    if (static_cast<size_t>(PyBytes_GET_SIZE(chunk)) > n) {
        PyErr_SetString(PyExc_ValueError, "read() returned more bytes than requested");
        Py_DECREF(chunk);
        return nullptr;
    }
    return chunk;
}

// Bytes the decoder has not consumed yet: a header or length field still being
// gathered from short reads, or the start of a sample cut by a read.  Neither
// is ever longer than the 12-byte header.
struct Carry {
    uint8_t bytes[16];
    uint32_t size = 0;
};

}  // namespace

PyObject *RecordingData_read_block(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"file", nullptr};
    PyObject *file;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char **>(keywords), &file))
        return nullptr;
    DecodeCall call;
    RecordingDataDecodeState &st = call.state;
    decode_recording_data(&st, 0, nullptr);  // fresh state: now asks for the header
    Carry carry;
    bool first_read = true;
    while (st.state >= 0) {
        if (st.remind == 0) {
            if (decode_recording_data(&st, carry.size, carry.bytes) < 0)
                return nullptr;
            continue;
        }
        PyObject *chunk = read_chunk(file, st.remind - carry.size);
        if (chunk == nullptr)
            return nullptr;
        const auto *p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(chunk));
        uint32_t n = static_cast<uint32_t>(PyBytes_GET_SIZE(chunk));
        if (n == 0) {
            Py_DECREF(chunk);
            if (first_read)
                Py_RETURN_NONE;  // the file ended cleanly between blocks
            // The file ends inside the block.
            raise_in(nullptr, error_kind::CUT, PyExc_EOFError, "EOF");
            return nullptr;
        }
        first_read = false;
        int32_t status = 0;
        if (st.state != DECODE_SAMPLES && st.state != DECODE_SAMPLES_PRESENCE) {
            // Header, single value and length field must be offered whole.
            std::memcpy(carry.bytes + carry.size, p, n);
            carry.size += n;
            if (carry.size == st.remind) {
                status = decode_recording_data(&st, carry.size, carry.bytes);
                carry.size = 0;
            }
        } else {
            // Sample data: first complete a sample cut by the previous read,
            // then decode straight from the chunk and keep what is left over.
            uint32_t pos = 0;
            if (carry.size > 0) {
                const uint32_t held = carry.size;
                const uint32_t take = std::min<uint32_t>(n, sizeof(carry.bytes) - held);
                std::memcpy(carry.bytes + held, p, take);
                int32_t used = decode_recording_data(&st, held + take, carry.bytes);
                if (used < 0) {
                    status = -1;
                } else if (static_cast<uint32_t>(used) >= held) {
                    pos = static_cast<uint32_t>(used) - held;
                    carry.size = 0;
                } else {
                    // Still no whole sample: everything read is in the carry.
                    std::memmove(carry.bytes, carry.bytes + used, held + take - used);
                    carry.size = held + take - used;
                    pos = n;
                }
            }
            if (status == 0 && carry.size == 0 && st.state >= 0 && pos < n) {
                int32_t used = decode_recording_data(&st, n - pos, p + pos);
                if (used < 0) {
                    status = -1;
                } else {
                    pos += static_cast<uint32_t>(used);
                    carry.size = n - pos;
                    std::memcpy(carry.bytes, p + pos, carry.size);
                }
            }
        }
        Py_DECREF(chunk);
        if (status < 0)
            return nullptr;
    }
    if (call.state.append_data == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "RecordingDataDecodeState->append_data = NULL");
        return nullptr;
    }
    RecordingData_fit(static_cast<RecordingData *>(call.state.append_data));
    return call.release();
}
