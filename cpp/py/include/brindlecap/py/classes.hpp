#pragma once
// Classes made at import as a class statement makes them: the namespace with
// __module__ first, methods with the class's qualified name that hold the
// instance lock when they touch its state, read-only properties, and the
// type() call itself. Element-wise, cross-sectional and streaming operator
// modules all build their classes with these.

#include <utility>

#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::classes {

// A method `<qualname>.<name>` of a class made at import (see
// ::brindlecap::py::method). Operator instances may be shared between
// threads: a method that reads or changes the instance's state holds the
// instance lock for its whole call, so that it never runs while another
// thread's call or restore of the same instance is half done.
template <class Func, class... Extra>
nb::object method(nb::handle module, const char* qualname, const char* name, Func&& f,
                  const Extra&... extra) {
    if constexpr (state::serialisable_v<Func>) {
        if (state::touches_state(name)) {
            return ::brindlecap::py::method(module, qualname, name,
                                            state::serialised(std::forward<Func>(f)), extra...);
        }
    }
    return ::brindlecap::py::method(module, qualname, name, std::forward<Func>(f), extra...);
}

// builtins.type(name, bases, ns): a class made as a class statement without a
// metaclass keyword makes it. `ns` is used as the namespace as given.
BRINDLECAP_PY_API nb::object make_type(nb::handle name, nb::handle bases, nb::handle ns);

// A namespace holding only __module__ (the module's name), to which a class's
// entries are added in order.
BRINDLECAP_PY_API nb::dict class_namespace(nb::handle module);

// A class of one base, made as a class statement makes it (namespace:
// __module__, __doc__ when given, then `ns` in order), set on the module.
BRINDLECAP_PY_API nb::object define_class(nb::module_& m, const char* name, nb::handle base,
                                          nb::dict ns, const char* doc = nullptr);

// A read-only property from a getter.
inline nb::object read_only(nb::handle getter) { return property()(getter); }

// A read-only property `<qualname>.<name>` that always gives `v`.
template <class T>
nb::object const_property(nb::handle module, const char* qualname, const char* name, T v) {
    return read_only(method(module, qualname, name, [v](nb::handle) { return v; }));
}

}  // namespace brindlecap::py::classes
