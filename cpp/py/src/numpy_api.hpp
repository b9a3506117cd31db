#pragma once
// The numpy C API inside the toolkit library (one table, imported by np::ensure()).
#define PY_ARRAY_UNIQUE_SYMBOL BRINDLECAP_PY_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef BRINDLECAP_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <Python.h>
#include <numpy/arrayobject.h>
