#include "sample_rules.h"

int sample_rules_init(SampleRules *rules)
{
    if (rules->resample_method == 0)
        return 0;
    rules->resample_method = resample_method_normal(rules->resample_method);
    if (rules->resample_rate == 0) {
        raise_in(nullptr, error_kind::ZERO_RATE, PyExc_ValueError, "zero sample rate");
        return 1;
    }
    rules->entries = static_cast<ReSampleEntry **>(PyMem_RawCalloc(16, sizeof(ReSampleEntry *)));
    if (rules->entries == nullptr) {
        raise_in(nullptr, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry[] fail");
        return 1;
    }
    rules->entry_size = 16;
    return 0;
}

void sample_rules_free(SampleRules *rules)
{
    for (uint32_t i = 0; i < rules->entry_size; i++)
        PyMem_RawFree(rules->entries[i]);
    PyMem_RawFree(rules->entries);
    rules->entries = nullptr;
    rules->entry_size = 0;
}

int sample_rules_extend(SampleRules *rules, uint32_t at_least_size)
{
    uint32_t size = rules->entry_size;
    while (size < at_least_size)
        size += 4;
    if (size == rules->entry_size)
        return 0;
    void *grown = PyMem_RawRealloc(rules->entries, size * sizeof(ReSampleEntry *));
    if (grown == nullptr) {
        raise_in(rules->released, error_kind::OUT_OF_MEMORY, PyExc_RuntimeError, "PyMem_Malloc ReSampleEntry fail");
        return 1;
    }
    rules->entries = static_cast<ReSampleEntry **>(grown);
    for (uint32_t i = rules->entry_size; i < size; i++)
        rules->entries[i] = nullptr;
    rules->entry_size = size;
    return 0;
}
