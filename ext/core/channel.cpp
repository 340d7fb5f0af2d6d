#include "channel.h"
#include "interpreter_lock.h"

#include <algorithm>
#include <climits>
#include <cstring>

void int_set_init(IntSet *mask)
{
    if (mask == nullptr)
        return;
    mask->capacity = 0;
    mask->size = 0;
    mask->storage = nullptr;
}

IntSet *int_set_new()
{
    auto *mask = static_cast<IntSet *>(PyMem_RawMalloc(sizeof(IntSet)));
    int_set_init(mask);
    return mask;
}

void int_set_free(IntSet *mask)
{
    if (mask == nullptr)
        return;
    PyMem_RawFree(mask->storage);
    PyMem_RawFree(mask);
}

void int_set_clear(IntSet *mask)
{
    if (mask == nullptr)
        return;
    PyMem_RawFree(mask->storage);
    int_set_init(mask);
}

static void raise_null()
{
    raise_with_lock(error_kind::INTERNAL, PyExc_RuntimeError, "NULL");
}

int32_t int_set_indexof(const IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return -1;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int int_set_contain(const IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return 1;
    }
    return 0;
}

int int_set_extend(IntSet *mask)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    if (mask->capacity > UINT32_MAX - 4 || mask->capacity + 4 > SIZE_MAX / sizeof(uint32_t)) {
        raise_with_lock(error_kind::OUT_OF_MEMORY, PyExc_ValueError, "PyMem_Malloc fail");
        return 0;
    }
    uint32_t capacity = mask->capacity + 4;
    void *storage = PyMem_RawRealloc(mask->storage, static_cast<size_t>(capacity) * sizeof(uint32_t));
    if (storage == nullptr) {
        raise_with_lock(error_kind::OUT_OF_MEMORY, PyExc_ValueError, "PyMem_Malloc fail");
        return 0;
    }
    mask->storage = static_cast<uint32_t *>(storage);
    mask->capacity = capacity;
    return 1;
}

int int_set_add(IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    for (uint32_t i = 0; i < mask->size; i++) {
        if (mask->storage[i] == value)
            return 0;
    }
    if (mask->size == mask->capacity && !int_set_extend(mask))
        return 0;
    mask->storage[mask->size++] = value;
    return 1;
}

// Converts an item to a signed 32-bit integer.  Only integers (objects with
// __index__) are accepted, so a float is refused the same way on every
// interpreter version.
static int item_as_int32(PyObject *item, int32_t *out)
{
    PyObject *index = PyNumber_Index(item);
    if (index == nullptr)
        return 0;
    long v = PyLong_AsLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred())
        return 0;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return 0;
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

namespace {

// The values of a set while a list is added to it, for lookups in constant
// time: an open-addressing table of at most half-used power-of-two size.
// Channel values from a list are below 2^31, so the one value a list cannot
// add marks an empty slot.  Its memory comes and goes with the list; when it
// cannot be had, the set is scanned instead (slowly, but just as right).
class SeenValues {
public:
    explicit SeenValues(const IntSet *mask)
    {
        if (mask != nullptr && grow(mask->size)) {
            for (uint32_t i = 0; i < mask->size; i++)
                put(mask->storage[i]);
        }
    }
    ~SeenValues() { PyMem_RawFree(slots_); }
    SeenValues(const SeenValues &) = delete;
    SeenValues &operator=(const SeenValues &) = delete;

    bool active() const { return slots_ != nullptr; }

    bool contains(uint32_t value) const
    {
        for (size_t i = slot_of(value);; i = (i + 1) & mask_) {
            if (slots_[i] == value)
                return true;
            if (slots_[i] == EMPTY)
                return false;
        }
    }

    // Records a value not yet recorded; turns the table off when it cannot
    // grow (the set then is scanned).
    void insert(uint32_t value)
    {
        if ((used_ + 1) * 2 > mask_ + 1 && !grow(used_ + 1)) {
            PyMem_RawFree(slots_);
            slots_ = nullptr;
            return;
        }
        put(value);
    }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;

    size_t slot_of(uint32_t value) const { return (static_cast<size_t>(value) * 0x9E3779B1u) & mask_; }

    void put(uint32_t value)
    {
        size_t i = slot_of(value);
        while (slots_[i] != EMPTY)
            i = (i + 1) & mask_;
        slots_[i] = value;
        used_++;
    }

    // Room for `count` values at most half the slots; false (and the table
    // as it was) when the memory cannot be had.
    bool grow(size_t count)
    {
        if (count > SIZE_MAX / 2 / sizeof(uint32_t))
            return false;
        size_t size = 64;
        while (size < count * 2)
            size *= 2;
        auto *slots = static_cast<uint32_t *>(PyMem_RawMalloc(size * sizeof(uint32_t)));
        if (slots == nullptr)
            return false;
        std::memset(slots, 0xff, size * sizeof(uint32_t));
        uint32_t *old = slots_;
        const size_t old_size = old != nullptr ? mask_ + 1 : 0;
        slots_ = slots;
        mask_ = size - 1;
        used_ = 0;
        for (size_t i = 0; i < old_size; i++)
            if (old[i] != EMPTY)
                put(old[i]);
        PyMem_RawFree(old);
        return true;
    }

    uint32_t *slots_ = nullptr;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// Appends a value known to be absent.  The storage doubles rather than
// growing by 4, so that a long list is added in linear time; when the larger
// block cannot be had, it grows by 4 as int_set_add does (ValueError
// "PyMem_Malloc fail" when that fails too).
int append_absent(IntSet *mask, uint32_t value)
{
    if (mask->size == mask->capacity) {
        const uint64_t doubled = static_cast<uint64_t>(mask->capacity) * 2;
        void *storage = nullptr;
        if (doubled > mask->capacity + 4u && doubled <= UINT32_MAX && doubled <= SIZE_MAX / sizeof(uint32_t))
            storage = PyMem_RawRealloc(mask->storage, doubled * sizeof(uint32_t));
        if (storage != nullptr) {
            mask->storage = static_cast<uint32_t *>(storage);
            mask->capacity = static_cast<uint32_t>(doubled);
        } else if (!int_set_extend(mask)) {
            return 0;
        }
    }
    mask->storage[mask->size++] = value;
    return 1;
}

// After a list was added: the capacity that adding the values one by one
// would have left (the next multiple of 4), unless the set had more before.
void trim_storage(IntSet *mask, uint32_t capacity_before)
{
    const uint32_t wanted = std::max(capacity_before, (mask->size + 3) / 4 * 4);
    if (mask->capacity <= wanted)
        return;
    void *storage = PyMem_RawRealloc(mask->storage, static_cast<size_t>(wanted) * sizeof(uint32_t));
    if (storage == nullptr)
        return;  // the larger block serves as well
    mask->storage = static_cast<uint32_t *>(storage);
    mask->capacity = wanted;
}

}  // namespace

int int_set_add_list(IntSet *mask, PyObject *channel)
{
    PyObject *iterator = PyObject_GetIter(channel);
    if (iterator == nullptr)
        return 0;
    // Lists may be long (channel=range(100000)): a table of the values seen
    // spares a scan of the set for every item.
    SeenValues seen(mask);
    const uint32_t capacity_before = mask != nullptr ? mask->capacity : 0;
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != nullptr) {
        int32_t v = 0;
        int ok = item_as_int32(item, &v);
        Py_DECREF(item);
        if (ok && v >= 0) {
            const uint32_t value = static_cast<uint32_t>(v);
            if (!seen.active())
                int_set_add(mask, value);
            else if (!seen.contains(value) && append_absent(mask, value))
                seen.insert(value);
        }
        if (PyErr_Occurred())
            break;
    }
    Py_DECREF(iterator);
    if (mask != nullptr)
        trim_storage(mask, capacity_before);
    return PyErr_Occurred() ? 0 : 1;
}

int int_set_del(IntSet *mask, uint32_t value)
{
    if (mask == nullptr) {
        raise_null();
        return 0;
    }
    int32_t pos = int_set_indexof(mask, value);
    if (mask->size == 0 || pos < 0)
        return 0;
    uint32_t at = static_cast<uint32_t>(pos);
    std::memmove(mask->storage + at, mask->storage + at + 1, (mask->size - at - 1) * sizeof(uint32_t));
    mask->size--;
    return 1;
}

PyObject *int_set_list(const IntSet *mask)
{
    PyObject *list = PyList_New(mask->size);
    if (list == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < mask->size; i++) {
        PyObject *v = PyLong_FromUnsignedLong(mask->storage[i]);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, v);
    }
    return list;
}
