#pragma once
// Small numpy helpers of the toolkit (the numpy C API is imported once, inside
// the toolkit library; modules use these functions or nb::ndarray).

#include <cstdint>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::np {

// Imports numpy's C API on first use; raises on failure.
BRINDLECAP_PY_API void ensure();

// New one-dimensional arrays.
BRINDLECAP_PY_API nb::object empty_f64(Py_ssize_t n);
BRINDLECAP_PY_API nb::object zeros_u8(Py_ssize_t n);
BRINDLECAP_PY_API nb::object empty_u8(Py_ssize_t n);
// A copy of a float64 buffer as a new array.
BRINDLECAP_PY_API nb::object copy_f64(const double* data, Py_ssize_t n);

// True when `o` is a numpy ndarray (or subclass).
BRINDLECAP_PY_API bool is_array(nb::handle o);
// Data pointer of a C-contiguous, aligned array of the given kind, or nullptr.
BRINDLECAP_PY_API double* f64_data(nb::handle o, Py_ssize_t* n = nullptr);
BRINDLECAP_PY_API std::uint8_t* u8_data(nb::handle o, Py_ssize_t* n = nullptr);

}  // namespace brindlecap::py::np
