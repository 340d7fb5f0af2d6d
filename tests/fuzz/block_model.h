// What the fuzz targets of the format core hold the decoder to: a plain
// reading of a sample block by the format's rules, written apart from the
// decoder, and the helpers every target shares.
#ifndef QVS_FUZZ_BLOCK_MODEL_H
#define QVS_FUZZ_BLOCK_MODEL_H

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken promise of the code under test: report it and stop, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// The interpreter the core raises its exceptions in, started once per process
// without its signal handlers (libFuzzer keeps its own).
inline void fuzz_start_interpreter()
{
    Py_InitializeEx(0);
    FUZZ_CHECK(Py_IsInitialized());
}

// The exception a failing call must have left, of exactly the type
// `expected` (null: of any type); it is cleared.
inline void fuzz_check_raised(PyObject *expected)
{
    PyObject *type = PyErr_Occurred();
    if (type == nullptr || (expected != nullptr && type != expected)) {
        std::fprintf(stderr, "expected %s, got %s\n",
                     expected ? reinterpret_cast<PyTypeObject *>(expected)->tp_name : "an exception",
                     type ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "none");
        if (type != nullptr)
            PyErr_Print();
        std::abort();
    }
    PyErr_Clear();
}

// A call that succeeded must have left no exception.
inline void fuzz_check_clear()
{
    if (PyErr_Occurred()) {
        std::fprintf(stderr, "a successful call left an exception:\n");
        PyErr_Print();
        std::abort();
    }
}

// One sample as the block format lays it out.
struct ModelSample {
    uint32_t index;
    uint32_t channel;
    bool present;
    int32_t value;

    bool operator==(const ModelSample &o) const
    {
        return index == o.index && channel == o.channel && present == o.present && (!present || value == o.value);
    }
};

// A value of w bytes: the unsigned little-endian number less 2^(8w-1).
inline int32_t model_value(const uint8_t *p, uint32_t w)
{
    int64_t raw = 0;
    for (uint32_t i = 0; i < w; i++)
        raw += static_cast<int64_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(raw - (INT64_C(1) << (8 * w - 1)));
}

// A block read by the rules of the format from the bytes at hand.  Where a
// sample lies follows from its index alone, so the samples are found in the
// bytes when they are asked for.
struct ModelBlock {
    enum Outcome {
        EMPTY,       // no byte at all
        COMPLETE,    // every byte of the block is there
        BAD_FORMAT,  // format byte above 3
        BAD_WIDTH,   // width byte not 1 to 4
        CUT,         // the bytes end inside the block
    } outcome = EMPTY;
    const uint8_t *p = nullptr;
    uint32_t format = 0, device = 0, channel = 0, width = 0;
    uint64_t time_bits = 0;
    uint32_t sample_rate = 0, length = 0;
    bool init = false;   // header and value or length field are there: init is due
    size_t size = 0;     // bytes of the whole block, once header and length are known
    size_t samples = 0;  // samples whose bytes are all there
    size_t whole = 0;    // bytes up to the end of the last of them

    // Bytes from the start of the sample data to the end of sample k - 1.
    size_t data_bytes(size_t k) const
    {
        const size_t w = width;
        return format == 1 ? k * w : format == 2 ? k * (w + 1) : k * (w + 1) + (k + 7) / 8;
    }

    ModelSample sample(uint32_t k) const
    {
        const uint32_t w = width;
        if (format == 0)
            return {0, channel, true, model_value(p + 12, w)};
        if (format == 1)
            return {k, channel, true, model_value(p + 16 + k * w, w)};
        if (format == 2)
            return {k, p[16 + k * (w + 1)], true, model_value(p + 16 + k * (w + 1) + 1, w)};
        const size_t group = 16 + (k / 8) * (1 + 8 * (w + 1));
        const size_t entry = group + 1 + (k % 8) * (w + 1);
        return {k, p[entry], ((p[group] >> (k % 8)) & 1) == 0, model_value(p + entry + 1, w)};
    }
};

// Reads the block at `p` from the `n` bytes there.
inline ModelBlock model_block(const uint8_t *p, size_t n)
{
    ModelBlock b;
    b.p = p;
    if (n == 0)
        return b;
    b.outcome = ModelBlock::CUT;
    if (n < 12)
        return b;
    b.format = p[0];
    b.device = p[1];
    b.channel = p[2];
    b.width = p[3];
    std::memcpy(&b.time_bits, p + 4, 8);
    if (b.format > 3) {
        b.outcome = ModelBlock::BAD_FORMAT;
        return b;
    }
    if (b.width < 1 || b.width > 4) {
        b.outcome = ModelBlock::BAD_WIDTH;
        return b;
    }
    const size_t w = b.width;
    if (b.format == 0) {
        b.size = 12 + w;
        if (n < b.size)
            return b;
        b.init = true;
        b.samples = 1;
        b.whole = b.size;
        b.outcome = ModelBlock::COMPLETE;
        return b;
    }
    b.size = 16;
    if (n < 16)
        return b;
    b.init = true;
    b.length = p[12] | p[13] << 8;
    b.sample_rate = p[14] | p[15] << 8;
    b.size = 16 + b.data_bytes(b.length);
    const size_t at_hand = std::min(n, b.size) - 16;
    if (b.format == 3) {
        // Whole groups of eight, then what the last group's presence byte
        // and entries give.
        const size_t group = 1 + 8 * (w + 1);
        const size_t rest = at_hand % group;
        b.samples = at_hand / group * 8 + (rest > 0 ? (rest - 1) / (w + 1) : 0);
    } else {
        b.samples = at_hand / (b.format == 1 ? w : w + 1);
    }
    b.samples = std::min<size_t>(b.samples, b.length);
    b.whole = 16 + b.data_bytes(b.samples);
    if (n >= b.size)
        b.outcome = ModelBlock::COMPLETE;
    return b;
}

#endif
