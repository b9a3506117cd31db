#pragma once
// What the modules of window operators share when they declare their
// classes: the window check and its message, classes made as a class
// statement makes them, read-only properties, the instance counters, the
// non-negative ring slot, zero- and value-filled arrays, and the arguments of
// a kernel entry point taken by position or by name.

#include <cstdint>
#include <string>
#include <vector>

#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::window_module {

namespace ew = ::brindlecap::py::elementwise;

inline nb::object numpy() { return import("numpy"); }

inline nb::object filled(nb::handle shape, const char* dtype, double value) {
    nb::object np_ = numpy();
    return np_.attr("full")(shape, value, nb::arg("dtype") = np_.attr(dtype));
}

inline nb::object zeros(nb::handle shape, const char* dtype) { return filled(shape, dtype, 0.0); }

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

// The window check, before anything is allocated.
inline void check_window(nb::handle window) {
    nb::object lo = nb::int_(1), hi = nb::int_(10080);
    const int below = PyObject_RichCompareBool(window.ptr(), lo.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    const int above = below ? 0 : PyObject_RichCompareBool(window.ptr(), hi.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    if (below || above) {
        raise(ValueError(), Message() << "Window " << window << " out of valid range [1, 10080]");
    }
}

inline bool has_key(nb::handle mapping, const char* key) {
    const int r = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A class of one base, made as a class statement makes it, bound in `m`.
inline nb::object define_class(nb::module_& m, const char* name, nb::handle base, nb::dict ns,
                               const char* doc = nullptr) {
    nb::dict full = ew::class_namespace(m);
    if (doc) full["__doc__"] = nb::str(doc);
    for (auto [k, v] : ns) full[k] = v;
    nb::object cls = ew::make_type(nb::str(name), nb::make_tuple(base), full);
    m.attr(name) = cls;
    return cls;
}

inline nb::object read_only(nb::object getter) { return resolve("builtins.property")(getter); }

inline nb::object const_property(nb::module_& m, const char* q, const char* name, long v) {
    return read_only(ew::method(m, q, name, [v](nb::handle) { return v; }));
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
