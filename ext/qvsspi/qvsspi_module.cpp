// Entry point of the `qvsspi` module: sets up the GPIO backend, once per
// process, and registers the Qvsspi type.  The module has no functions.
#include "qvsspi.h"

#include "core/pytype.h"
#include "gpio/gpio.h"

#include <cerrno>

static PyModuleDef QvsspiModule = {
    PyModuleDef_HEAD_INIT,
    "qvsspi",  // m_name
    nullptr,   // m_doc
    -1,        // m_size
    nullptr,   // m_methods
    nullptr,   // m_slots
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

QVS_MODULE_INIT PyInit_qvsspi()
{
    // The pins are set up first, once per process; a backend that cannot
    // reach them makes the import fail, naming what is missing.
    const GpioStatus gpio = gpio_setup();
    if (gpio.os_error != 0) {
        errno = gpio.os_error;
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, gpio.detail.c_str());
    }
    if (!gpio.ok()) {
        PyErr_SetString(PyExc_ImportError, gpio.detail.c_str());
        return nullptr;
    }
    PyObject *module = PyModule_Create2(&QvsspiModule, 1013);
    if (module == nullptr)
        return nullptr;
    if (Qvsspi_type_ready() < 0 || module_add_type(module, "Qvsspi", &Qvsspi_Type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
