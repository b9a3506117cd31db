#pragma once
// What the streaming operator modules of this folder share when they declare
// their classes: the class statement, the window check, the constructor chain,
// the reference-function lookup and the counter advance of a native row.

#include <cstdint>
#include <string>

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"

namespace brindlecap::py::streaming {

namespace nb = nanobind;
namespace ew = ::brindlecap::py::elementwise;
namespace rot = ::brindlecap::py::rotation;
namespace rp = ::brindlecap::py::rolling;

using classes::define_class;
using classes::read_only;
using rp::check_window;

inline bool compare(nb::handle a, nb::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The next constructor along the bases, with N_alloc by keyword and the
// further keywords passed on.
inline void call_init(nb::handle init, nb::handle self, nb::handle n_alloc, nb::kwargs kwargs) {
    nb::dict kw(nb::borrow<nb::dict>(kwargs));
    kw["N_alloc"] = n_alloc;
    PyObject* r = PyObject_Call(init.ptr(), nb::make_tuple(self).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

inline std::int64_t attr_int(nb::handle self, const char* name) {
    nb::object o = nb::steal(PyObject_GetAttrString(self.ptr(), name));
    if (!o.is_valid()) throw nb::python_error();
    return rp::int64_of(o);
}

// `fn` of the reference module, imported at each call (ImportError when the
// module lacks it).
inline nb::object reference_function(const char* module, const std::string& fn) {
    nb::object mod = import(module);
    PyObject* f = PyObject_GetAttrString(mod.ptr(), fn.c_str());
    if (!f) {
        PyErr_Clear();
        raise(PyExc_ImportError,
              Message() << "cannot import name '" << fn.c_str() << "' from '" << module << "'");
    }
    return nb::steal(f);
}

// batch_reference(self, data): the class's "<name>_batch_reference" of the
// reference module, called with the instance and the data.
inline nb::object reference_method(nb::module_& m, const char* cls_name, const char* module) {
    std::string fn = std::string(cls_name) + "_batch_reference";
    return ew::method(
        m, cls_name, "batch_reference",
        [module, fn](nb::handle self, nb::handle data) {
            return reference_function(module, fn)(self, data);
        },
        nb::arg("data").none());
}

// checkpoint(self, utility): the state under the class's name.
inline nb::object checkpoint_method(nb::module_& m, const char* cls_name) {
    return ew::method(
        m, cls_name, "checkpoint",
        [](nb::handle self, nb::handle utility) {
            utility.attr("write")(nb::getattr(self, "_name"), nb::getattr(self, "get_state")());
        },
        nb::arg("utility").none());
}

// The `after` hook of a window row: the instance's counters advance from the
// ones the row used (P holds `counters` and the window `w`).
template <class P>
void advance_counters(rot::RotationBase& self, const rot::KernelParams& used) {
    const auto& u = ops::params_as<P>(used);
    auto& c = ops::params_as<P>(self.params).counters;
    c.head = u.counters.head;
    c.count = u.counters.count;
    ::brindlecap::ops::rolling::advance(c.head, c.count, u.w);
}

}  // namespace brindlecap::py::streaming
