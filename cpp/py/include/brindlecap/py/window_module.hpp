#pragma once
// What the modules of window operators share when they declare their
// classes: the window check and its message, classes made as a class
// statement makes them, read-only properties, the instance counters, the
// non-negative ring slot, zero- and value-filled arrays, and the arguments of
// a kernel entry point taken by position or by name.

#include <cstdint>
#include <string>
#include <vector>

#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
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
inline std::string attr_of(const char* key) { return std::string("_") + key; }

inline std::string text_of(nb::handle o) {
    nb::str s(o);
    const char* c = PyUnicode_AsUTF8(s.ptr());
    if (!c) throw nb::python_error();
    return c;
}

inline std::string text_attr(nb::handle self, const char* name) {
    return text_of(nb::getattr(self, name));
}

inline std::int64_t int_attr(nb::handle self, const char* name) {
    return rolling::int64_of(nb::getattr(self, name));
}

// The ring slot of a row count: the non-negative remainder, also for a
// negative count restored from outside.
inline std::int64_t slot(std::int64_t head, std::int64_t w) {
    const std::int64_t r = head % w;
    return r < 0 ? r + w : r;
}

inline bool has_key(nb::handle mapping, const char* key) {
    const int r = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The arguments of a kernel entry point, by position or by name, in the
// order of `names`; a missing, repeated or unknown one is the interpreter's
// usual TypeError.
inline void gather(const char* fname, nb::args args, nb::kwargs kwargs, const char* const* names,
                   std::size_t want, nb::handle* out) {
    std::vector<bool> given(want, false);
    if (args.size() > want) {
        raise(PyExc_TypeError, Message() << fname << "() takes " << (long long)want
                                         << " arguments (" << (long long)args.size() << " given)");
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        out[k] = args[k];
        given[k] = true;
    }
    for (auto [key, value] : kwargs) {
        const std::string name = text_of(key);
        std::size_t at = want;
        for (std::size_t k = 0; k < want; ++k)
            if (name == names[k]) at = k;
        if (at == want) {
            raise(PyExc_TypeError, Message() << fname << "() got an unexpected keyword argument '"
                                             << name.c_str() << "'");
        }
        if (given[at]) {
            raise(PyExc_TypeError, Message() << fname << "() got multiple values for argument '"
                                             << name.c_str() << "'");
        }
        out[at] = value;
        given[at] = true;
    }
    for (std::size_t k = 0; k < want; ++k) {
        if (!given[k]) {
            raise(PyExc_TypeError,
                  Message() << fname << "() missing required argument '" << names[k] << "'");
        }
    }
}

}  // namespace brindlecap::py::window_module
