// The expression evaluator: `evaluate` runs an expression graph row by row
// over an evaluation context's feature matrices, after offering it to the
// whole-matrix fast paths.
#include "common.hpp"
#include "native.hpp"

namespace formulacalc {
// Borrowed pointer: it is filled from m.ptr() without taking a reference, so it does not keep the
// module alive, and it stays null until the module body below has run.
PyObject* g_module = nullptr;
}

BRINDLECAP_MODULE(formulacalc, m) {
    using namespace formulacalc;
    g_module = m.ptr();
    bp::np::ensure();
    // From here on, names are bound as attributes of the module once, while it is being imported.
    // Rebinding a name later in its source module leaves the object held here unchanged.
    m.attr("threading") = bp::import("threading");
    m.attr("deepcopy") = bp::import_from("copy", "deepcopy");
    for (const char* n : {"Any", "Dict", "List", "Optional", "Tuple"})
        m.attr(n) = bp::import_from("typing", n);
    m.attr("np") = bp::import("numpy");
    m.attr("structlog") = bp::import("structlog");
    for (const char* n :
         {"EmptyFiltrationError", "EmptyPoolError", "FilterNode", "FiltrationResult"})
        m.attr(n) = bp::import_from("brindlecap.functions.sievetrial", n);
    m.attr("FiltrationInstance") =
        bp::import_from("brindlecap.functions.filtrations", "FiltrationInstance");
    for (const char* n :
         {"UsefulSignal", "TransformStage", "EvaluationError", "EvaluationShapeError",
          "FunctionExecutionError", "FiltrationResolutionError"})
        m.attr(n) = bp::import_from("brindlecap.simulator_engine._types", n);
    m.attr("combine_signal_and_transforms") =
        bp::import_from("brindlecap.simulator_engine._combine", "combine_signal_and_transforms");
    m.attr("extract_feature_leaf_names") =
        bp::import_from("brindlecap.simulator_engine._dagaids", "extract_feature_leaf_names");
    m.attr("RegistryProtocol") =
        bp::import_from("brindlecap.simulator_engine._ledgercontracts", "RegistryProtocol");
    for (const char* n : {"FunctionGraphNode", "FunctionState", "SchemaError", "StageData"})
        m.attr(n) = bp::import_from("brindlecap.functions._typed_shapes", n);

    // Reads back the attribute set above, so the structlog import has to come first.
    nb::object structlog = m.attr("structlog");
    // The logger's name is spelled out, so it does not depend on the name this module is loaded
    // under.
    m.attr("_logger") = structlog.attr("wrap_logger")(
        structlog.attr("get_logger")("brindlecap.simulator_engine.formulacalc"));

    // The define steps come last: by now g_module, the imported names and _logger are all in place
    // for whatever they look up on m.
    define_records(m);
    define_graph(m);
    define_fast_paths(m);
    define_driver(m);
}
