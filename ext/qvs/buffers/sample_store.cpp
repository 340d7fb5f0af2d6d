// The stores' memory: raw blocks that grow in place where they can, large
// ones aligned to huge pages.
#include "qvs/buffers/sample_store.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t FIRST_CAPACITY = 4096;
constexpr size_t LARGE_CAPACITY = size_t{1} << 22;  // 32 MB of doubles
constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;

// Asks the system to back the whole huge pages of [data, data + bytes) with
// huge pages where it offers them on request (transparent huge pages in
// "madvise" mode): one page fault then maps 2 MB instead of 4 kB, and the
// faults are most of the cost of writing fresh memory.  Only advice about
// memory the store owns; a refusal changes nothing.
void advise_huge_pages(double *data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) / HUGE_PAGE * HUGE_PAGE;
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void channel_arrays_free(ChannelArrays *a)
{
    sample_store_free(&a->times);
    sample_store_free(&a->values);
    sample_store_free(&a->absent);
    a->size = a->capacity = 0;
}

int sample_store_grow(SampleStore *store, size_t used, size_t capacity, bool large)
{
    if (large && store->data == store->block) {
        // The first large block is a fresh one, its entries at its first
        // huge-page boundary: reallocating would carry the small block's
        // pages along, and a huge page cannot cover a range that already
        // has small pages.
        const size_t item = sample_store_item(*store);
        void *block = PyMem_RawMalloc(HUGE_PAGE + capacity * item);
        if (block == nullptr)
            return 1;
        const auto at = reinterpret_cast<uintptr_t>(block);
        auto *data = reinterpret_cast<double *>((at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
        advise_huge_pages(data, capacity * item);
        if (used != 0)
            std::memcpy(data, store->data, used * item);
        PyMem_RawFree(store->block);
        store->block = block;
        store->data = data;
        return 0;
    }
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<char *>(store->data) - static_cast<char *>(store->block));
    void *block = PyMem_RawRealloc(store->block, offset + capacity * sample_store_item(*store));
    if (block == nullptr)
        return 1;
    store->block = block;
    store->data = reinterpret_cast<double *>(static_cast<char *>(block) + offset);
    if (large)
        advise_huge_pages(store->data, capacity * sample_store_item(*store));
    return 0;
}

void sample_store_shrink(SampleStore *store, size_t used)
{
    if (store->block == nullptr)
        return;
    if (used == 0) {
        sample_store_free(store);
        return;
    }
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<char *>(store->data) - static_cast<char *>(store->block));
    void *block = PyMem_RawRealloc(store->block, offset + used * sample_store_item(*store));
    if (block == nullptr)
        return;
    store->block = block;
    store->data = reinterpret_cast<double *>(static_cast<char *>(block) + offset);
}

SampleStore sample_store_of(char format)
{
    SampleStore s{nullptr, nullptr, format, 0};
    s.item = format == 'i' ? 4 : format == '?' ? 1 : 8;
    return s;
}

void sample_store_free(SampleStore *store)
{
    PyMem_RawFree(store->block);
    store->block = nullptr;
    store->data = nullptr;
}

namespace {

// Grows the times, then the values.  When the values cannot grow, the times
// keep their larger room and the capacity stays what it was.
int grow_both(ChannelArrays *a, size_t capacity, bool large)
{
    return sample_store_grow(&a->times, a->size, capacity, large) ||
           sample_store_grow(&a->values, a->size, capacity, large) ||
           (a->absent.item != 0 && sample_store_grow(&a->absent, a->size, capacity, large));
}

}  // namespace

size_t channel_arrays_entry_bytes(const ChannelArrays &a)
{
    return sample_store_item(a.times) + sample_store_item(a.values) + (a.absent.item != 0 ? a.absent.item : 0);
}

int channel_arrays_reserve(ChannelArrays *a)
{
    if (a->size < a->capacity)
        return 0;
    constexpr size_t most = (static_cast<size_t>(PY_SSIZE_T_MAX) - HUGE_PAGE) / sizeof(double) / 2;
    if (a->capacity >= most)
        return 1;
    // The counted size at once: the vectors never grow.  Pages never written
    // cost nothing, so a count that is only a bound (multi-channel blocks
    // count for each of their channels) costs address space only; where
    // that is scarce (32 bits) a large bound is left to growth.  A channel's
    // own count is taken at once there too: growing would need the old
    // vectors and ones twice their size at the same time, and when the
    // system refuses the count's one block, the reading fails before it has
    // decoded anything.
    constexpr size_t bound_most = sizeof(void *) >= 8 ? most : (size_t{64} << 20) / sizeof(double);
    if (a->capacity == 0 && a->expected > 0 && a->expected <= (a->exact ? most : bound_most)) {
        const bool large = a->expected > FIRST_CAPACITY * 4;
        if (grow_both(a, a->expected, large) == 0) {
            a->capacity = a->expected;
            return 0;
        }
        if (a->exact)
            return 1;
    }
    // Growth never goes beyond a bound the sizing pass gave.
    const size_t cap = a->expected > a->capacity ? a->expected : most;
    const size_t doubled = std::min(a->capacity == 0 ? FIRST_CAPACITY : a->capacity * 2, cap);
    if (a->small) {
        if (grow_both(a, doubled, false))
            return 1;
        a->capacity = doubled;
        return 0;
    }
    const bool large = doubled > FIRST_CAPACITY * 4;
    // A channel that outgrows its first vectors is likely to hold many more
    // samples: it moves on to vectors of LARGE_CAPACITY, large enough for the
    // allocator to map them from the system (growing them later remaps pages
    // instead of copying entries, and pages never written cost nothing).
    // When that much address space is refused (a 32-bit system, many
    // channels), the vectors keep doubling.
    const size_t jump = std::min(LARGE_CAPACITY, cap);
    if (large && doubled < jump && grow_both(a, jump, true) == 0) {
        a->capacity = jump;
        return 0;
    }
    // Where twice the room is refused (the address space of a 32-bit
    // process), smaller steps take what is left.
    for (size_t step = doubled - a->capacity;; step /= 2) {
        if (grow_both(a, a->capacity + step, large) == 0) {
            a->capacity += step;
            return 0;
        }
        if (step <= FIRST_CAPACITY)
            return 1;
    }
}
