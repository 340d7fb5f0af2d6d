// `scan`: every data file's runs of good blocks and its damaged places, for
// qvs check and qvs repair; `data_file_header`: the header of a data file
// without blocks, for the files of a repaired copy.
#ifndef QVS_NATIVE_DAMAGE_SCAN_H
#define QVS_NATIVE_DAMAGE_SCAN_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *Native_scan(PyObject *module, PyObject *meta_path);
PyObject *Native_data_file_header(PyObject *module, PyObject *unused);

#endif
