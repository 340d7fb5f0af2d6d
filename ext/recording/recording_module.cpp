// Entry point of the `recording` module: the sample store type and its
// iterator.  The module has no functions and no state of its own.
#include "core/pytype.h"
#include "recording_data.h"

static PyModuleDef RecordingModule = {
    PyModuleDef_HEAD_INIT,
    "recording",  // m_name
    nullptr,      // m_doc
    -1,           // m_size
    nullptr,      // m_methods
    nullptr,      // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

QVS_MODULE_INIT PyInit_recording()
{
    PyObject *module = PyModule_Create2(&RecordingModule, 1013);
    if (module == nullptr)
        return nullptr;
    if (RecordingData_type_ready() < 0 || module_add_type(module, "RecordingData", &RecordingData_Type) < 0 ||
        RecordingDataIter_type_ready() < 0 ||
        module_add_type(module, "RecordingDataIter", &RecordingDataIter_Type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
