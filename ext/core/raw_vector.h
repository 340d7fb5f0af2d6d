// A growable array of plain values from the raw allocator, which may grow
// without the interpreter lock: what code that runs without it collects.
#ifndef QVS_RAW_VECTOR_H
#define QVS_RAW_VECTOR_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

// `failed` once a growth was refused (the value is then not kept).
template <class T>
struct RawVector {
    T *data = nullptr;
    size_t size = 0, capacity = 0;
    bool failed = false;
    RawVector() = default;
    RawVector(const RawVector &) = delete;
    RawVector &operator=(const RawVector &) = delete;
    ~RawVector() { PyMem_RawFree(data); }
    bool push(const T &value)
    {
        if (size == capacity) {
            const size_t grown = capacity == 0 ? 16 : capacity * 2;
            void *p = grown <= SIZE_MAX / sizeof(T) ? PyMem_RawRealloc(data, grown * sizeof(T)) : nullptr;
            if (p == nullptr) {
                failed = true;
                return false;
            }
            data = static_cast<T *>(p);
            capacity = grown;
        }
        data[size++] = value;
        return true;
    }
};

#endif
