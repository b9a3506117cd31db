#pragma once
// Shared pieces of the evaluation utilities module: the module's own
// attributes, read at call time, and the entry points of its files.

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::trialkit {

namespace nb = nanobind;
namespace bp = brindlecap::py;

inline constexpr const char* kModule = "brindlecap.functions.trialkit";

// An attribute of this module, read when it is needed (tests and callers may
// replace the logger or a helper).
inline nb::object mod_attr(const char* name) { return bp::module_attr(kModule, name); }

// A (key, value) pair from an items() view or a pairs list, checked: a
// mapping or sequence handed in by a caller may yield anything, and tuple
// elements are read unchecked once a tuple is known to hold two.
inline nb::tuple pair_of(nb::handle item) {
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return nb::borrow<nb::tuple>(item);
    PyObject* t = PySequence_Tuple(item.ptr());
    if (!t) throw nb::python_error();
    nb::tuple pair = nb::steal<nb::tuple>(t);
    if (PyTuple_GET_SIZE(t) != 2)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("expected a pair of 2 items, got ")
                                        .num(static_cast<long long>(PyTuple_GET_SIZE(t))));
    return pair;
}

// base.cpp: outcomes, plug-ins, base configuration, logger
void init_base(nb::module_& m);
// jsonsafe.cpp: the NaN-safe JSON encoder
void init_jsonsafe(nb::module_& m);
// frames.cpp: data-frame checks and mock-data persistence
void init_frames(nb::module_& m);
// queries.cpp: instrument and signal-metadata queries, instrument selection
void init_queries(nb::module_& m);

}  // namespace brindlecap::trialkit
