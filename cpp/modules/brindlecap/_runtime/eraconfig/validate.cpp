// The structural gate of the era configuration assembled from the synced
// manifest, the signals index and the platform's payload: every field the
// runtime and the search need is present and of the right shape, and the
// first failure is named by its path.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// A field counts as absent when its value reads as None, so falsy values such as 0, false or an
// empty list get past this table. Fields that must also be a list are tested again in
// validate_synced_epochspec.
constexpr const char* kRequiredFields[] = {
    "era_number",
    "state",
    "schema_version",
    "market_id",
    "frequency",
    "signal_is_start",
    "signal_os_start",
    "strategy_is_start",
    "strategy_os_start",
    "strategy_os_end",
    "signal_shift",
    "strategy_shift",
    "annualization_factor",
    "buffer_duration_minutes",
    "booksize",
    "max_expression_generation_seconds",
    "max_depth",
    "max_node_count",
    "max_features_per_signal",
    "max_signals_per_strategy",
    "signal_pools",
    "strategy_pools",
    "allowed_named_universes",
    "universe_rules",
    "transform_pipeline",
    "transform_defaults",
    "pipeline_options",
    "motorspecs",
    "allowed_pnl_engines",
    "quality_score_preset",
    "aggregation_cleanup_mode",
    "selected_aggregate_pnl_column",
    "evaluated_pnl_columns",
    "column_labels",
    "T",
    "N_alloc",
    "P",
};

// Only presence is tested for these: a gate set to 0 is accepted, one set to None is reported as
// missing.
constexpr const char* kGateKeys[] = {"sharpe_min", "turnover_max", "max_weight_max",
                                     "delta_exposure_max", "abs_weight_sum_mean_min"};

// Raises the not-ready error for invalid fields as well as missing ones. It never returns, so the
// checks that call it need no else branch and may rely on the tested shape afterwards.
[[noreturn]] void missing(const bp::Message& message) {
    raise_plain(not_ready_error(message.build()));
}

// Builds the start of a path with a zero-based position: the third signal pool gives
// "signal_pools[2]" after the prefix. Callers append the rest, such as ".universes".
bp::Message pool_path(const char* prefix, const char* list_key, Py_ssize_t position) {
    bp::Message m;
    m.lit(prefix).lit(list_key).lit("[").num((long long)position).lit("]");
    return m;
}

// A correlation threshold lies in (0, 1]. NaN compares false both ways and
// would pass the two bound tests; it is no threshold and is refused too.
bool valid_correlation(nb::handle v) {
    // Comes first so that the bound tests below compare numbers only; a text value is refused here
    // instead of raising in the comparison.
    if (!is_number(v)) return false;
    // The double serves the NaN test alone. A value that is not a float keeps 0.0 here, and its
    // bounds are tested on the Python object itself, so a large integer needs no conversion.
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : 0.0;
    if (PyFloat_Check(v.ptr()) && d != d) return false;
    // The lower bound is excluded and the upper one included: 0 is refused, 0.7 and 1.0 pass, 1.2
    // is refused.
    if (bp::compare(v, nb::float_(0.0), Py_LE)) return false;
    if (bp::compare(v, nb::float_(1.0), Py_GT)) return false;
    return true;
}

// Checks one pool from the outside in and raises at the first failure, so each step can read from
// the shape proved by the step before. The thresholds key and the strategy flag are what differ
// between signal and strategy pools.
void validate_pool(nb::handle entry, const char* list_key, Py_ssize_t position,
                   const char* thresholds_key, bool strategy) {
    if (!is_dict(entry)) missing(pool_path("invalid era config field: ", list_key, position));
    if (strategy && !is_str(get(entry, "signal_pool_name")))
        missing(pool_path("missing required era config field: ", list_key, position)
                    .lit(".signal_pool_name"));
    for (const char* key : {"is_correlation_threshold", "os_correlation_threshold"}) {
        nb::object v = get(entry, key);
        // None is told apart from a bad value so that the message says "missing" for the one and
        // "invalid" for the other.
        if (v.is_none())
            missing(pool_path("missing required era config field: ", list_key, position)
                        .lit(".")
                        .lit(key));
        if (!valid_correlation(v))
            missing(pool_path("invalid era config field: ", list_key, position).lit(".").lit(key));
    }
    nb::object universes = get(entry, "universes");
    // An empty universes dict is refused as missing; otherwise the loop below would have nothing
    // to test and the pool would pass without a single threshold.
    if (!is_dict(universes) || nb::len(universes) == 0)
        missing(
            pool_path("missing required era config field: ", list_key, position).lit(".universes"));
    for (nb::handle item : list_of(universes.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        if (!is_dict(kv[1]))
            missing(pool_path("invalid era config field: ", list_key, position).lit(".universes"));
        nb::object thresholds = get(kv[1], thresholds_key);
        if (!is_dict(thresholds))
            missing(pool_path("missing required era config field: ", list_key, position)
                        .lit(".universes.")
                        .str(kv[0])
                        .lit(".")
                        .lit(thresholds_key));
        // Absent gates of one universe are gathered and named in a single error, with the path
        // written once: "signal_pools[0].universes.X.signal_is_thresholds.sharpe_min,
        // turnover_max" for a universe X lacking both. The next universe is not looked at once
        // this raises.
        nb::list absent;
        for (const char* gate : kGateKeys)
            if (get(thresholds, gate).is_none()) absent.append(nb::str(gate));
        if (nb::len(absent) > 0)
            missing(pool_path("missing required era config field: ", list_key, position)
                        .lit(".universes.")
                        .str(kv[0])
                        .lit(".")
                        .lit(thresholds_key)
                        .lit(".")
                        .str(nb::str(", ").attr("join")(absent)));
    }
}

// Works on the caller's dict in place and returns nothing: success is the absence of an error. The
// era_id copy must come before the required-field test, which knows only era_number; an era_number
// already set is left alone.
void validate_synced_epochspec(nb::handle data) {
    if (get(data, "era_number").is_none() && !get(data, "era_id").is_none())
        set_item(data, "era_number", get(data, "era_id"));
    // Tested by key and not by value, so a legacy key holding None is refused too.
    nb::list legacy;
    for (const char* key : {"evaluation_pnl_column", "evaluation_pnl_columns"})
        if (has_key(data, key)) legacy.append(nb::str(key));
    if (nb::len(legacy) > 0)
        missing(bp::Message()
                    .lit("legacy pnl era config field is not supported: ")
                    .str(nb::str(", ").attr("join")(legacy)));
    // All absent top-level fields are collected before raising, in the order of the table, so one
    // error lists them all.
    nb::list absent;
    for (const char* key : kRequiredFields)
        if (get(data, key).is_none()) absent.append(nb::str(key));
    if (nb::len(absent) > 0)
        missing(bp::Message()
                    .lit("missing required era config field: ")
                    .str(nb::str(", ").attr("join")(absent)));
    // Presence is already proved here; what remains is that these are lists with at least one
    // element. strategy_pools is tested apart below because an empty list is allowed for it.
    for (const char* key :
         {"evaluated_pnl_columns", "column_labels", "allowed_named_universes", "signal_pools"}) {
        nb::object v = get(data, key);
        if (!is_list(v) || nb::len(v) == 0)
            missing(bp::Message().lit("missing required era config field: ").lit(key));
    }
    if (!is_list(get(data, "strategy_pools")))
        missing(bp::Message().lit("missing required era config field: strategy_pools"));
    struct PoolList {
        const char* key;
        const char* thresholds;
        bool strategy;
    };
    // Signal pools are all checked before the first strategy pool, and the position restarts at 0
    // for each list, so the reported index is the one within its own list.
    for (PoolList pl : {PoolList{"signal_pools", "signal_is_thresholds", false},
                        PoolList{"strategy_pools", "strategy_is_thresholds", true}}) {
        Py_ssize_t position = 0;
        for (nb::handle entry : list_of(get(data, pl.key)))
            validate_pool(entry, pl.key, position++, pl.thresholds, pl.strategy);
    }
}

}  // namespace

void init_epochspec_validation(nb::module_& m) {
    m.def("_validate_synced_epochspec", &validate_synced_epochspec, nb::arg("data"));
}

}  // namespace brindlecap::runtime::boot
