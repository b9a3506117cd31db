// Parameter helpers of the liquidity-weighted PnL engines: the engine's
// parameters from the era configuration, its bucket-target vector and the
// liquidity row its parameters name.
#include "brindlecap/py/engines.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace nb = nanobind;

namespace {

// The helpers fetch their defaults and make_bucket_target_gross through this name, so it must stay
// equal to the import path of the module defined at the end.
constexpr const char* kModule = "brindlecap.simulator_engine.pnl_engines._depthaids";

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

// Scans the entries in order and stops at the first whose registered_name equals engine_name, so a
// later duplicate is ignored. A None engine list, no match and a None params each yield a new
// empty dict, while real params are handed back without a copy made here.
nb::object resolve_engine_params(nb::handle epochspec, nb::handle engine_name) {
    nb::object engines = epochspec.attr("pnl_engines");
    if (engines.is_none()) return nb::dict();
    for (nb::handle entry : engines) {
        if (bp::compare(entry.attr("registered_name"), engine_name, Py_EQ)) {
            nb::object params = entry.attr("params");
            return params.is_none() ? nb::object(nb::dict()) : params;
        }
    }
    return nb::dict();
}

// An explicit target wins outright and the shape parameters are then not read. A key that is
// absent and a key stored as None are treated alike: both fall through to the built target.
nb::object resolve_target(nb::handle params) {
    nb::object explicit_target = nb::none();
    if (bp::contains(params, nb::str("target_bucket_gross")))
        explicit_target = params[nb::str("target_bucket_gross")];
    if (!explicit_target.is_none()) return eng::asarray_f64(explicit_target);
    auto get = [&](const char* key, const char* fallback_attr) {
        // The fallback is an ordinary argument, evaluated before the lookup, so the default
        // attribute must exist even when params holds the key.
        return gs::get(params, nb::str(key), attr(fallback_attr));
    };
    nb::object top =
        nb::float_(gs::to_double(get("top_bucket_weight", "_DEFAULT_TOP_BUCKET_WEIGHT")));
    nb::object n_buckets = gs::to_int(get("bucket_count", "_DEFAULT_BUCKET_COUNT"));
    nb::object decay = nb::float_(gs::to_double(get("tail_decay", "_DEFAULT_TAIL_DECAY")));
    nb::object shape = bp::str_of(get("tail_shape", "_DEFAULT_TAIL_SHAPE"));
    // Empty params give top 0.6, bucket_count 5, tail_decay 0.5 and tail_shape "exponential".
    return attr("make_bucket_target_gross")(top, nb::arg("bucket_count") = n_buckets,
                                            nb::arg("tail_decay") = decay,
                                            nb::arg("tail_shape") = shape);
}

// A feature without a row raises ValueError; no other row is substituted. The name is returned
// beside the row because it may have come from the default, which the caller never passed.
nb::object resolve_liquidity_row(nb::handle params, nb::handle liquidity_rows,
                                 nb::handle engine_name) {
    nb::object feature =
        gs::get(params, nb::str("liquidity_feature"), attr("_DEFAULT_LIQUIDITY_FEATURE"));
    if (!bp::contains(liquidity_rows, feature)) {
        // Sorting keeps the message independent of insertion order, and needs keys that compare
        // with one another.
        nb::object available =
            bp::builtin("sorted")(bp::builtin("list")(liquidity_rows.attr("keys")()));
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("PnL engine '")
                                        .str(engine_name)
                                        .lit("' missing liquidity feature '")
                                        .str(feature)
                                        .lit("' in liquidity_rows; available=")
                                        .str(available));
    }
    nb::object row = eng::asarray_f64(liquidity_rows[feature]);
    return nb::make_tuple(row, feature);
}

}  // namespace

BRINDLECAP_MODULE(_depthaids, m) {
    m.doc() = "Shared helpers for liquidity-weighted PnL engines.";
    m.attr("np") = bp::import("numpy");
    nb::object depthbin = bp::import("brindlecap.functions.shared_utils._depthbin");
    m.attr("compute_depthbin_weights") = depthbin.attr("compute_depthbin_weights");
    // resolve_target finds this function by name on this module, so the binding is required here.
    m.attr("make_bucket_target_gross") = depthbin.attr("make_bucket_target_gross");
    m.attr("_DEFAULT_LIQUIDITY_FEATURE") = "dollar_volume";
    m.attr("_DEFAULT_TOP_BUCKET_WEIGHT") = 0.6;
    m.attr("_DEFAULT_BUCKET_COUNT") = 5;
    m.attr("_DEFAULT_TAIL_DECAY") = 0.5;
    m.attr("_DEFAULT_TAIL_SHAPE") = "exponential";
    // The dict takes the values at import. The resolvers read the separate attributes, so changing
    // an entry here does not alter what they fall back to.
    nb::dict defaults;
    defaults["liquidity_feature"] = m.attr("_DEFAULT_LIQUIDITY_FEATURE");
    defaults["top_bucket_weight"] = m.attr("_DEFAULT_TOP_BUCKET_WEIGHT");
    defaults["bucket_count"] = m.attr("_DEFAULT_BUCKET_COUNT");
    defaults["tail_decay"] = m.attr("_DEFAULT_TAIL_DECAY");
    defaults["tail_shape"] = m.attr("_DEFAULT_TAIL_SHAPE");
    m.attr("_DEFAULT_BUCKET_PARAMS") = defaults;
    m.def("_resolve_engine_params", &resolve_engine_params, nb::arg("epochspec").none(),
          nb::arg("engine_name").none(),
          "The parameter dictionary of the engine's first era entry ({} when none).");
    m.def("_resolve_target", &resolve_target, nb::arg("params").none(),
          "Resolve the per-engine bucket-target gross distribution.");
    m.def("_resolve_liquidity_row", &resolve_liquidity_row, nb::arg("params").none(),
          nb::arg("liquidity_rows").none(), nb::arg("engine_name").none(),
          "The configured liquidity feature's row as float64, and the feature name.");
}
