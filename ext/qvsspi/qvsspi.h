// The `qvsspi` module's one type, the bit-banged SPI master.
#ifndef QVS_QVSSPI_H
#define QVS_QVSSPI_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject Qvsspi_Type;

// Readies Qvsspi_Type; 0, or -1 with an exception set.
int Qvsspi_type_ready();

#endif
