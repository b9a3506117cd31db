// The simulator modules the runtime drives are found when first needed, not
// when the runtime module loads, so that their absence fails only the call
// that needs them (as the runtime's not-ready error).

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// An import that failed because it was interrupted is no absence of the
// module: the extension loader hands a KeyboardInterrupt (or an exit, or any
// error that is not an Exception) raised while a module initialised back as
// an ImportError that holds it as its cause or context. That error is raised
// again, as it came, so that a Ctrl-C during the bootstrap ends it instead
// of leaving a runtime that cannot evaluate. The chain is followed a bounded
// number of links (a chain can loop).
void reraise_interruption(nb::python_error& e) {
    nb::object err = nb::borrow(e.value());
    for (int link = 0; link < 64 && !err.is_none(); ++link) {
        if (!bp::is_instance(err, PyExc_Exception)) bp::raise_instance(err);
        nb::object next = bp::getattr_or(err, "__cause__", nb::none());
        if (next.is_none()) next = bp::getattr_or(err, "__context__", nb::none());
        err = next;
    }
}

nb::tuple import_batch_runtime() {
    nb::object import_first = g("_import_first");
    nb::object lotrunner, types, formulacalc;
    try {
        lotrunner = import_first("brindlecap.simulator_engine.lotrunner");
        types = import_first("brindlecap.simulator_engine._types");
        formulacalc = import_first("brindlecap.simulator_engine.formulacalc");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        reraise_interruption(e);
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
            reraise_interruption(e);
        }
    }
    try {
        return importlib.attr("import_module")("brindlecap.functions._typed_shapes");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        reraise_interruption(e);
    }
    not_ready_bare();
}

}  // namespace

void init_lazy_imports(nb::module_& m) {
    m.def("_import_batch_runtime", &import_batch_runtime);
    m.def("_import_typed_shapes", &import_typed_shapes);
}

}  // namespace brindlecap::runtime::boot
