// Block encoder: turns a RecordingData store back into one sample block.
//
// The block's size follows from the store's shape, so the encoder allocates
// the result once and writes header and samples straight into it; the bytes
// are exactly those of the block format, whatever the block's length.
#include "recording_data.h"

#include <cstring>

namespace {

// Writes the 12-byte header.
uint8_t *write_header(uint8_t *p, uint32_t format, const RecordingData *store, uint32_t channel)
{
    p[0] = static_cast<uint8_t>(format);
    p[1] = static_cast<uint8_t>(store->device);
    p[2] = static_cast<uint8_t>(channel);
    p[3] = static_cast<uint8_t>(store->data_width);
    block_time_stamp_encode(p + 4, store->time_stamp);
    return p + BLOCK_HEADER_SIZE;
}

uint8_t *write_length(uint8_t *p, uint32_t n, uint32_t sample_rate)
{
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(sample_rate);
    p[3] = static_cast<uint8_t>(sample_rate >> 8);
    return p + BLOCK_LENGTH_FIELD_SIZE;
}

template <uint32_t W>
void write_values(uint8_t *p, const int32_t *values, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++, p += W)
        block_value_encode(p, W, values[i]);
}

template <uint32_t W>
void write_channel_values(uint8_t *p, const int32_t *words, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++, p += W + 1) {
        p[0] = static_cast<uint8_t>(words[2 * i + 1]);
        block_value_encode(p + 1, W, words[2 * i]);
    }
}

template <uint32_t W>
void write_groups(uint8_t *p, const int32_t *words, uint32_t n)
{
    for (uint32_t first = 0; first < n; first += 8) {
        const uint32_t end = n - first < 8 ? n : first + 8;
        uint8_t *presence = p++;
        uint8_t bits = 0;
        for (uint32_t i = first; i < end; i++, p += W + 1) {
            const int32_t word = words[2 * i + 1];
            if (word < 0) {
                bits |= static_cast<uint8_t>(1u << (i - first));
                p[0] = static_cast<uint8_t>(~word);
                block_value_encode(p + 1, W, 0);
            } else {
                p[0] = static_cast<uint8_t>(word);
                block_value_encode(p + 1, W, words[2 * i]);
            }
        }
        *presence = bits;
    }
}

using Writer = void (*)(uint8_t *, const int32_t *, uint32_t);

Writer pick(uint32_t w, Writer w1, Writer w2, Writer w3, Writer w4)
{
    switch (w) {
    case 1:
        return w1;
    case 2:
        return w2;
    case 3:
        return w3;
    default:
        return w4;
    }
}

}  // namespace

// Format 0: the header and the single value.
static void RecordingData_encode_format0(const RecordingData *store, uint8_t *out)
{
    uint8_t *p = write_header(out, 0, store, store->channel);
    block_value_encode(p, store->data_width, store->data[0]);
}

// Format 1: header, length field, n values of the header's channel.
static void RecordingData_encode_format1(const RecordingData *store, uint32_t n, uint8_t *out)
{
    uint8_t *p = write_length(write_header(out, 1, store, store->channel), n, store->sample_rate);
    pick(store->data_width, write_values<1>, write_values<2>, write_values<3>, write_values<4>)(p, store->data, n);
}

// Format 2: header, length field, n entries of channel byte and value.
static void RecordingData_encode_format2(const RecordingData *store, uint32_t n, uint8_t *out)
{
    uint8_t *p = write_length(write_header(out, 2, store, 0), n, store->sample_rate);
    pick(store->data_width, write_channel_values<1>, write_channel_values<2>, write_channel_values<3>,
         write_channel_values<4>)(p, store->data, n);
}

// Format 3: as format 2, in groups of eight led by a presence byte whose set
// bits mark the group's absent values.
static void RecordingData_encode_format3(const RecordingData *store, uint32_t n, uint8_t *out)
{
    uint8_t *p = write_length(write_header(out, 3, store, 0), n, store->sample_rate);
    pick(store->data_width, write_groups<1>, write_groups<2>, write_groups<3>, write_groups<4>)(p, store->data, n);
}

PyObject *RecordingData_encode(PyObject *self_obj, PyObject *)
{
    auto *self = reinterpret_cast<RecordingData *>(self_obj);
    if (self->data_size == 0)
        return PyBytes_FromStringAndSize(nullptr, 0);
    const uint32_t n = RecordingData_len(self);
    if (n > BLOCK_MAX_SAMPLES) {
        PyErr_Format(PyExc_RuntimeError, "data length over flow : %d", static_cast<int>(n));
        return nullptr;
    }
    const uint32_t w = self->data_width;
    if (w < 1 || w > 4) {
        // Only a store holding nothing but absent values since `clear` gets
        // here; no block with this width could be decoded again.
        PyErr_Format(PyExc_ValueError, "illegal data width : 0x%02x.", w);
        return nullptr;
    }
    const bool single = self->format == STORE_SINGLE_CHANNEL;
    const bool absent = !single && self->channel != 0;
    const uint32_t format = single ? (self->data_size == 1 ? 0 : 1) : absent ? 3 : 2;
    const auto size = static_cast<size_t>(block_size(format, n, w));
    PyObject *block = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (block == nullptr)
        return nullptr;
    auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(block));
    if (single && self->data_size == 1)
        RecordingData_encode_format0(self, out);
    else if (single)
        RecordingData_encode_format1(self, n, out);
    else if (!absent)
        RecordingData_encode_format2(self, n, out);
    else
        RecordingData_encode_format3(self, n, out);
    return block;
}
