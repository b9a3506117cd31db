// The random-weighted diagnostics an agent can ask for, and the freshest
// analytics a context can offer the template. Everything is recomputed from
// the context on each call; the module's functions are read by name so that
// the report always reflects what the template itself would use.

#include "../tracebacks.hpp"
#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

nb::object max_depth_of(nb::handle ctx) {
    bool invalid = false;
    nb::object depth;
    try {
        depth = bp::int_of(glob("_random_weighted_required_era_value")(ctx, "max_depth"));
    } catch (nb::python_error& e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
              e.matches(PyExc_OverflowError)))
            throw;
        invalid = true;
    }
    // Raised outside the handler, so the conversion error is neither the
    // cause nor the context of the report's error.
    if (invalid)
        bp::raise(glob("SdkRuntimeNotReadyError"), "invalid required era config field: max_depth");
    return depth;
}

nb::list names_of(nb::handle records) {
    nb::list out;
    for (nb::handle rec : records) out.append(rec[nb::str("name")]);
    return out;
}

nb::dict analyze(nb::handle ctx) {
    nb::object vocab = glob("_normalize_template_vocabulary")(ctx.attr("vocabulary"));
    nb::object functions = get(vocab, "functions", nb::list());
    nb::object features = get(vocab, "features", nb::list());
    nb::object max_depth = max_depth_of(ctx);
    nb::object window_limit = glob("_random_weighted_window_limit")(ctx, max_depth);
    nb::object node_limit = glob("_random_weighted_node_limit")(ctx);
    nb::object registry = glob("_random_weighted_runtime_registry")(ctx);
    nb::tuple safety = nb::tuple(glob("_random_weighted_function_safety")(
        functions, false, window_limit, node_limit, registry));
    nb::object safe = glob("_random_weighted_rotations_within_node_budget")(safety[0], node_limit);
    nb::object specs = glob("_random_weighted_feature_specs")(features);
    nb::object analytics = bp::getattr_or(ctx, "analytics", nb::none());
    nb::list function_names = names_of(safe), feature_names = names_of(specs);
    nb::tuple stats = nb::tuple(
        glob("_random_weighted_analytics_stats")(analytics, function_names, feature_names));
    nb::object normalize = glob("_random_weighted_normalized_weights");
    nb::dict report;
    report["analytics_rows_seen"] = stats[0];
    report["function_weights"] = glob("_random_weighted_function_weight_report")(
        safe, normalize(function_names, stats[1]), stats[1]);
    report["feature_weights"] = glob("_random_weighted_feature_weight_report")(
        specs, normalize(feature_names, stats[2]), stats[2]);
    report["unsafe_functions"] = safety[1];
    return report;
}

nb::object current_analytics(nb::handle ctx) {
    nb::object refresh = bp::getattr_or(ctx, "refresh_analytics", nb::none());
    if (!refresh.is_none() && PyCallable_Check(refresh.ptr())) {
        nb::object got;
        bool failed = false;
        try {
            got = refresh();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed = true;
            // The line carries the traceback of the refresh's own error.
            log_traceback(glob("logger"), "debug", "random_weighted analytics refresh failed",
                          bp::caught_value(e));
        }
        if (!failed && !got.is_none()) return got;
    }
    return bp::getattr_or(ctx, "analytics", nb::none());
}

}  // namespace

void init_diagnostics(nb::module_& m) {
    using nb::arg;
    m.def("analyze_random_weighted", &analyze, arg("ctx").none(),
          "Return JSON-serializable diagnostics for random_weighted sampling.");
    m.def("_random_weighted_current_analytics", &current_analytics, arg("ctx").none());
}

}  // namespace brindlecap::search::rw
