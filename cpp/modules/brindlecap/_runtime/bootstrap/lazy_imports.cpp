// The simulator modules the runtime drives are found when first needed, not
// when the runtime module loads, so that their absence fails only the call
// that needs them (as the runtime's not-ready error).

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::tuple import_batch_runtime() {
    nb::object import_first = g("_import_first");
    nb::object lotrunner, types, formulacalc;
    try {
        lotrunner = import_first("brindlecap.simulator_engine.lotrunner");
        types = import_first("brindlecap.simulator_engine._types");
        formulacalc = import_first("brindlecap.simulator_engine.formulacalc");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        not_ready_bare();
    }
    return nb::make_tuple(lotrunner.attr("BatchOrchestrator"),
                          lotrunner.attr("compute_search_plan"), types.attr("ExpressionType"),
                          formulacalc);
}

// The module of the graph node class that an already loaded orchestrator,
// validator or evaluator uses, so that nodes the runtime builds are of that
// very class; the fixed typed-shapes module when none of them is loaded.
nb::object import_typed_shapes() {
    nb::object modules = g("sys").attr("modules");
    nb::object importlib = g("importlib");
    for (const char* path :
         {"brindlecap.simulator_engine.lotrunner", "brindlecap.simulator_engine.dagaudit",
          "brindlecap.simulator_engine.formulacalc"}) {
        nb::object loaded = get(modules, path);
        if (loaded.is_none()) continue;
        nb::object node_cls = attr_or(loaded, "FunctionGraphNode");
        if (node_cls.is_none()) continue;
        nb::object name = attr_or(node_cls, "__module__");
        if (!bp::truthy(name)) continue;
        try {
            return importlib.attr("import_module")(name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    try {
        return importlib.attr("import_module")("brindlecap.functions._typed_shapes");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    not_ready_bare();
}

}  // namespace

void init_lazy_imports(nb::module_& m) {
    m.def("_import_batch_runtime", &import_batch_runtime);
    m.def("_import_typed_shapes", &import_typed_shapes);
}

}  // namespace brindlecap::runtime::boot
