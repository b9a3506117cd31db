#pragma once
// Shared declarations of the backtest module's source files: module
// attributes are read from the module object at call time.

#include "brindlecap/core/engines/depthbin.hpp"
#include "brindlecap/py/engines.hpp"

namespace brindlecap::backtest_module {

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

inline constexpr const char* kModule = "brindlecap.simulator_engine.backtest";

inline nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

// getattr(o, name, None)
inline nb::object opt_attr(nb::handle o, const char* name) {
    return bp::getattr_or(o, name, nb::none());
}

inline bool text_equals(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }

// sorted(iterable) rendered as the interpreter's list form.
inline nb::str sorted_list_text(nb::handle iterable) {
    return bp::repr_of(bp::builtin("sorted")(iterable));
}

[[noreturn]] inline void value_error(const bp::Message& m) { bp::raise(bp::ValueError(), m); }

// The checks of the module, one definition each (checks.cpp, statistics.cpp).
void define_registry_lookups(nb::module_& m);
void define_engine_checks(nb::module_& m);
void define_statistic_checks(nb::module_& m);
void define_row_context(nb::module_& m);
void define_kernel(nb::module_& m);
void define_driver(nb::module_& m);
void bind_reconstruction(void* fill, void* open);
void define_reconstruction(nb::module_& m);

// The liquidity-weighted gross-return kernel bound from _depthbin_core.
using GrossReturnCore = double (*)(const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*);
GrossReturnCore gross_return_core();

}  // namespace brindlecap::backtest_module
