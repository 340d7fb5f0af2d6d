// IntSet: a small growable set of unsigned 32-bit channel numbers.
//
// Each value is kept once, in the order of its first insertion; lookups are
// linear scans because the sets hold a handful of channels.  Storage comes
// from the interpreter's raw allocator family, which is safe to call without
// the interpreter lock.
//
// Unlike most of the code base these functions report outcomes as truth
// values: 1 for success or "yes", 0 for failure or "no".
#ifndef QVS_CHANNEL_H
#define QVS_CHANNEL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

struct IntSet {
    uint32_t capacity;
    uint32_t size;
    uint32_t *storage;
};

void int_set_init(IntSet *mask);
IntSet *int_set_new();
void int_set_free(IntSet *mask);
void int_set_clear(IntSet *mask);
int32_t int_set_indexof(const IntSet *mask, uint32_t value);
int int_set_contain(const IntSet *mask, uint32_t value);
int int_set_extend(IntSet *mask);
int int_set_add(IntSet *mask, uint32_t value);
// Adds the non-negative items of an iterable, in order, up to the first
// item that cannot be read; linear in the number of items (a lookup table
// lives for the call), however long the list.
int int_set_add_list(IntSet *mask, PyObject *channel);
int int_set_del(IntSet *mask, uint32_t value);
PyObject *int_set_list(const IntSet *mask);

#endif
