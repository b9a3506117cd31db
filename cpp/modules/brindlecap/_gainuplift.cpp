// Facade over the PnL marginal-improvement core. The core is generated into
// the package at build time; only a development build that sits beside its
// sources may fall back to the core's source module. The five names are the
// core's own objects, bound once at import.
#include "brindlecap/py/gatesupport.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

namespace {

constexpr const char* kGenerated = "brindlecap._pnl_mi_core_generated";
constexpr const char* kCanonical = "brindlecap._pnl_mi_core";
// A development build places the extension beside its source file,
// <checkout>/cpp/modules/brindlecap/; an installed package never does.
constexpr const char* kCheckoutDirs[] = {"cpp", "modules", "brindlecap"};

// The module, owned; its globals are read from it at call time.
bp::Held g_module;
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

bool in_project_worktree() {
    nb::object file = mod_global("__file__");
    nb::object path = mod_global("Path")(file).attr("resolve")();
    nb::object parts = path.attr("parent").attr("parts");
    for (const char* name : kCheckoutDirs) {
        int r = PySequence_Contains(parts.ptr(), nb::str(name).ptr());
        if (r < 0) throw nb::python_error();
        if (!r) return false;
    }
    return true;
}

nb::object load_core() {
    nb::object import_module = bp::module_attr("importlib", "import_module");
    try {
        return import_module(kGenerated);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object exc = nb::borrow(e.value());
        nb::object missing = gs::getattr_or(exc, "name", nb::none());
        if (!missing.equal(nb::str(kGenerated))) throw;
        nb::object in_tree = mod_global("_in_project_worktree")();
        if (!gs::truthy(in_tree))
            bp::raise_from(PyExc_ImportError,
                           bp::Message()
                               .lit(kGenerated)
                               .lit(" is required outside the project worktree")
                               .build(),
                           exc);
    }
    return import_module(kCanonical);
}

}  // namespace

BRINDLECAP_MODULE(_gainuplift, m) {
    m.doc() = "Facade over the PnL marginal-improvement core.";
    g_module.set(m);
    m.attr("importlib") = bp::import("importlib");
    m.attr("Path") = bp::resolve("pathlib.Path");
    m.attr("_GENERATED_CORE_MODULE") = kGenerated;
    m.attr("_CANONICAL_CORE_MODULE") = kCanonical;
    m.def("_in_project_worktree", &in_project_worktree,
          "True only when this module's file lies inside a development checkout.");
    m.def("_load_core", &load_core, "Import the marginal-improvement core.");

    nb::object core = load_core();
    m.attr("_core") = core;
    for (const char* name : {"PnlMiInputError", "compute_is_mi", "compute_is_mi_strategy",
                             "compute_strategy_mi", "empty_pool_pnl_mi"})
        m.attr(name) = core.attr(name);
    m.attr("__all__") = nb::make_tuple("PnlMiInputError", "compute_is_mi", "compute_is_mi_strategy",
                                       "compute_strategy_mi", "empty_pool_pnl_mi");
}
