#pragma once
// The modules and built-ins that extension modules reach for on every call,
// typed and resolved once (see cached() in toolkit.hpp): numpy and the
// standard-library names nobody replaces at run time. A name that a test or a
// user may swap out (a module's own globals, importlib.import_module) is read
// at call time with resolve() instead.
//
//   nb::object a = bp::numpy().attr("zeros")(n);
//   bp::property()(getter);
//   bp::cached("types.SimpleNamespace")(...);  // any other fixed name

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

inline nb::handle numpy() { return cached("numpy"); }
inline nb::handle math() { return cached("math"); }
inline nb::handle os() { return cached("os"); }
inline nb::handle typing() { return cached("typing"); }
inline nb::handle builtins() { return cached("builtins"); }
inline nb::handle property() { return cached("builtins.property"); }

}  // namespace brindlecap::py
