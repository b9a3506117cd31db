#pragma once
// Helpers shared by the random-weighted support: the module object (every
// collaborator is read from it at call time), tolerant conversions and the
// small tests on plain values the readers need.

#include <cstring>
#include <optional>

#include "../api.hpp"

namespace brindlecap::search::rw {

bp::Held& module_ref();
inline nb::object glob(const char* name) {
    if (std::strcmp(name, "logger") == 0) return search::module_logger();
    return bp::module_global(module_ref().get(), name);
}

// logger.info(fmt, *args): the text is formatted by logging itself.
template <class... Args>
void log_info(const char* fmt, Args&&... args) {
    log_line(glob("logger"), "info", fmt, args...);
}

inline bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
inline bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
inline bool is_str(nb::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool nonempty_str(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}
// A text equal to `text` (a str subclass compares by its characters).
bool str_is(nb::handle v, const char* text);

// d.get(key, fallback) through the object's own get.
inline nb::object get(nb::handle d, const char* key, nb::handle fallback = nb::none()) {
    return d.attr("get")(key, fallback);
}

// float(v), or nothing when the conversion raises TypeError, ValueError or
// OverflowError; any other error propagates.
std::optional<double> float_conv(nb::handle v);
// int(v), or an invalid object on TypeError, ValueError or OverflowError.
nb::object int_conv(nb::handle v);

// The tolerant readers (module functions too).
nb::object rw_float(nb::handle value, nb::handle fallback);
nb::object rw_int(nb::handle value, nb::handle fallback);
double safe_yield_rate(nb::handle value);
bool is_finite_number(nb::handle value);

// Sizes that callers hand in are read through len().
inline Py_ssize_t length(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::tuple pair(nb::handle a, nb::handle b);

void init_values(nb::module_& m);
void init_schema(nb::module_& m);
void init_safety(nb::module_& m);
void init_features(nb::module_& m);
void init_analytics(nb::module_& m);
void init_era(nb::module_& m);
void init_diagnostics(nb::module_& m);

}  // namespace brindlecap::search::rw
