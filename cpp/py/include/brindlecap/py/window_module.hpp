#pragma once
// What the modules of window operators share when they declare their
// classes: the window check and its message, classes made as a class
// statement makes them, read-only properties, the instance counters, the
// non-negative ring slot, zero- and value-filled arrays, and the arguments of
// a kernel entry point taken by position or by name.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::window_module {

namespace ew = ::brindlecap::py::elementwise;

inline nb::object numpy() { return nb::borrow(::brindlecap::py::numpy()); }
using classes::const_property;
using classes::define_class;
using classes::read_only;
using np::zeros;
using rolling::check_window;

inline nb::object filled(nb::handle shape, const char* dtype, double value) {
    return np::full(shape, value, dtype);
}

inline nb::object nan_filled(nb::handle shape) {
    return filled(shape, "float64", __builtin_nan(""));
}

// The instance attribute of a state key.
using streaming::attr_of;

using streaming::text_of;

inline std::string text_attr(nb::handle self, const char* name) {
    return text_of(nb::getattr(self, name));
}

inline std::int64_t int_attr(nb::handle self, const char* name) {
    return rolling::int64_attr(self, name);
}

using rolling::slot;

inline bool has_key(nb::handle mapping, const char* key) {
    const int r = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The arguments of a kernel entry point, by position or by name, in the
// order of `names` (see streaming::gather).
inline void gather(const char* fname, nb::args args, nb::kwargs kwargs, const char* const* names,
                   std::size_t want, nb::handle* out) {
    streaming::gather(fname, args, kwargs, std::span<const char* const>(names, want), out);
}

}  // namespace brindlecap::py::window_module
