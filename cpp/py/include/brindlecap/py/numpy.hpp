#pragma once
// Small numpy helpers of the toolkit (the numpy C API is imported once, inside
// the toolkit library; modules use these functions or nb::ndarray).

#include <cstdint>
#include <initializer_list>

#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::np {

// Imports numpy's C API on first use; raises on failure.
BRINDLECAP_PY_API void ensure();

// New one-dimensional arrays.
BRINDLECAP_PY_API nb::object empty_f64(Py_ssize_t n);
BRINDLECAP_PY_API nb::object zeros_u8(Py_ssize_t n);
BRINDLECAP_PY_API nb::object empty_u8(Py_ssize_t n);
// numpy.zeros(shape, dtype=numpy.<dtype>) and numpy.full(shape, value,
// dtype=numpy.<dtype>), for any shape object numpy takes (an int, a tuple).
BRINDLECAP_PY_API nb::object zeros(nb::handle shape, const char* dtype);
BRINDLECAP_PY_API nb::object full(nb::handle shape, double value, const char* dtype);
// A copy of a float64 buffer as a new array.
BRINDLECAP_PY_API nb::object copy_f64(const double* data, Py_ssize_t n);

// The numpy type number and dtype name of a declared state element type.
BRINDLECAP_PY_API int type_num(ops::state::DType d);
BRINDLECAP_PY_API const char* dtype_name(ops::state::DType d);

// numpy's array-making functions a fast path stands in for.
enum class Alloc { empty, zeros };
// The bit of a declared element type in a set of them.
constexpr unsigned dtype_bit(ops::state::DType d) { return 1u << static_cast<unsigned>(d); }
// Whether the numpy module holds, under each of `functions`' names, numpy's
// own builtin of its array module, and under the dtype name of each element
// type in `dtype_bits` numpy's own scalar type of it: numpy.empty(n,
// dtype=numpy.float64) and the like then make exactly what numpy's C calls
// make. False when numpy is not imported or any of them is missing or
// replaced (a caller then calls the module's attributes as they stand).
BRINDLECAP_PY_API bool allocators_are_numpys(std::initializer_list<Alloc> functions,
                                             unsigned dtype_bits);
// A plain length numpy would take as it stands: an int (not a subclass,
// whose conversion may be its own) of at least 0 and at most `most`, into
// `*n`; false (nothing set) for anything else.
BRINDLECAP_PY_API bool plain_length(nb::handle v, Py_ssize_t most, Py_ssize_t* n);
// A new zero-filled C-ordered array of element type `d` and `ndim` (1 or 2)
// extents `dims`, as numpy.zeros(dims, dtype=numpy.<dtype_name(d)>) makes it
// when allocators_are_numpys; nullptr (nothing raised) when the extents are
// negative or their bytes exceed what numpy can address, which numpy's own
// call then refuses with its error.
BRINDLECAP_PY_API nb::object zeros_of(ops::state::DType d, int ndim, const Py_ssize_t* dims);
// numpy.zeros(n, dtype=numpy.float64) and numpy.zeros((rows, cols), ...):
// zeros_of's array, and numpy's own call (for its refusal) for extents
// zeros_of does not make.
BRINDLECAP_PY_API nb::object zeros_f64(long long n);
BRINDLECAP_PY_API nb::object zeros_f64(long long rows, long long cols);

// A new C-ordered copy of the exact ndarray `array`, as its copy() makes it.
// numpy's copy gives up the interpreter lock for anything past a few hundred
// elements; a small array of plain elements is copied under the lock.
BRINDLECAP_PY_API nb::object c_order_copy(nb::handle array);

// True when `o` is a numpy ndarray (or subclass).
BRINDLECAP_PY_API bool is_array(nb::handle o);

// What numpy is handed of a caller's value: `value` itself, except that every
// list in it (the value, and the lists and tuples inside it, to numpy's depth
// of 64) is replaced by a tuple of its elements. numpy's array discovery reads
// a list's elements without holding them while it calls back into Python
// (their __array__ lookups, __float__, __index__), so an element that empties
// the list under it frees what numpy is reading; a tuple copy holds every
// element and cannot change. Arrays and other values pass as they are, and so
// does a list subclass that converts itself (__array__ and the interfaces).
// Every conversion of a caller's value to an array goes through this.
BRINDLECAP_PY_API nb::object owned_input(nb::handle value);
// A caller's value as a float64 array that native code may read through a
// double*: an ndarray itself (no subclass), C-contiguous, aligned, in native
// byte order, of at least one dimension (as numpy.ascontiguousarray converts
// it). The value itself when it is one already, else numpy's conversion of
// it, copied where its layout or its alignment differs (numpy hands a
// misaligned float64 array on as it stands, whose loads through a double*
// are undefined behaviour). Every read of a caller's float64 data through a
// raw pointer goes through this; its sizes are those of the converted array
// (its ndim, shape and size), never what the value says of itself.
BRINDLECAP_PY_API nb::object f64_readable(nb::handle value);
// The same for uint64 data (record identifiers) read through a raw pointer.
BRINDLECAP_PY_API nb::object u64_readable(nb::handle value);
// The data of a float64 ndarray that is C-contiguous, aligned and in native
// byte order, read-only ones included (what f64_readable makes), with its
// element count; nullptr for anything else.
BRINDLECAP_PY_API const double* f64_read_data(nb::handle o, Py_ssize_t* n = nullptr);
// The same for a one-dimensional one of exactly `n` elements, by the array's
// own dimensions (a subclass's ndim, shape or __len__ are not asked).
BRINDLECAP_PY_API const double* f64_read_row(nb::handle o, Py_ssize_t n);
// Data pointer of a C-contiguous, aligned array of the given kind, or nullptr.
BRINDLECAP_PY_API double* f64_data(nb::handle o, Py_ssize_t* n = nullptr);
BRINDLECAP_PY_API std::uint8_t* u8_data(nb::handle o, Py_ssize_t* n = nullptr);
// The same for a writeable one-dimensional array of exactly `n` elements in
// native byte order, or nullptr; reads no attribute and makes no buffer
// export, so a hot loop may check a buffer on every row.
BRINDLECAP_PY_API double* f64_vector(nb::handle o, Py_ssize_t n);
BRINDLECAP_PY_API std::uint8_t* u8_vector(nb::handle o, Py_ssize_t n);
// A C-contiguous two-dimensional array of bool, uint8 or int8 (one byte per
// cell, read only): its data, shape and whether the cells are int8; false
// (nothing set) for anything else.
struct ByteMatrix {
    const std::uint8_t* data = nullptr;
    Py_ssize_t rows = 0, cols = 0;
    bool is_int8 = false;
};
BRINDLECAP_PY_API bool byte_matrix(nb::handle o, ByteMatrix* out);
// An exact ndarray (no subclass) of float64 in two dimensions, C-contiguous,
// aligned, in native byte order (read only): its data and shape; false
// (nothing set) for anything else.
struct F64Matrix {
    const double* data = nullptr;
    Py_ssize_t rows = 0, cols = 0;
};
BRINDLECAP_PY_API bool f64_matrix(nb::handle o, F64Matrix* out);

// A read-only strided view of column `col`, rows `row0` to the end, of an
// exact two-dimensional float64 ndarray in native byte order with aligned data
// and strides, whose shape is (`rows`, more than `col`). False (and nothing
// set) for anything else; the view is valid while the array is unchanged.
struct F64Column {
    const double* data = nullptr;
    Py_ssize_t stride = 0;  // in elements, may be negative
    Py_ssize_t length = 0;
};
BRINDLECAP_PY_API bool f64_column(nb::handle o, Py_ssize_t rows, Py_ssize_t row0, Py_ssize_t col,
                                  F64Column* out);

}  // namespace brindlecap::py::np
