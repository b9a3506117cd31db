// The module's imports, logger, locks' neighbours and fixed tables. Every
// import here is unconditional: a missing component fails the import of the
// module itself, so nothing half-bound is ever usable. The simulator modules,
// numpy, pyarrow and the era's data modules are imported inside the functions
// that need them.

#include <utility>

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

void bind_from(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = bp::import_from(module, name);
}

void bind_as(nb::module_& m, const char* module, const char* name, const char* as) {
    m.attr(as) = bp::import_from(module, name);
}

nb::object frozenset_of(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return nb::borrow(bp::builtin("frozenset")(l));
}

nb::object set_of(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return nb::borrow(bp::builtin("set")(l));
}

nb::tuple tuple_of(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return nb::tuple(l);
}

// Legacy and wrapper names of the local transform operators, in table order.
constexpr std::pair<const char*, const char*> kLegacyTransformNames[] = {
    {"_LocalTransform0001", "latitudinal_rank_688068"},
    {"_LocalTransform0002", "latitudinal_clip_9953dd"},
    {"_LocalTransform0003", "latitudinal_normalize_8370d0"},
    {"_LocalTransform0004", "latitudinal_fill_c3d683"},
    {"_LocalTransform0005", "numerical_clip_709305"},
    {"_LocalTransform0006", "latitudinal_normalisation_e183cc"},
    {"_LocalTransform0007", "latitudinal_normalisation_d5b00b"},
    {"_LocalTransform0008", "latitudinal_regression_a090ca"},
    {"_LocalTransform0009", "latitudinal_normalisation_7c86a5"},
    {"LatitudinalClipTransform", "latitudinal_clip_9953dd"},
    {"Market", "latitudinal_normalize_8370d0"},
    {"MarketDemean", "latitudinal_normalize_8370d0"},
    {"Rescale", "latitudinal_fill_c3d683"},
    {"Clip", "numerical_clip_709305"},
    {"LiquidityTierFilter", "latitudinal_normalisation_d5b00b"},
    {"LiquidityTiers", "latitudinal_normalisation_d5b00b"},
};

// Canonical local transform classes and the module that implements each.
constexpr std::pair<const char*, const char*> kTransformImplementations[] = {
    {"latitudinal_rank_688068", "brindlecap.functions.rotations.latitudinal.rank"},
    {"latitudinal_clip_9953dd", "brindlecap.functions.rotations.latitudinal.clip"},
    {"latitudinal_normalize_8370d0", "brindlecap.functions.rotations.latitudinal.normalize"},
    {"latitudinal_fill_c3d683", "brindlecap.functions.rotations.latitudinal.fill"},
    {"numerical_clip_709305", "brindlecap.functions.rotations.numerical.clip"},
    {"latitudinal_normalisation_e183cc",
     "brindlecap.functions.rotations.latitudinal.normalisation"},
    {"latitudinal_normalisation_e54edd",
     "brindlecap.functions.rotations.latitudinal.normalisation"},
    {"latitudinal_normalisation_d5b00b",
     "brindlecap.functions.rotations.latitudinal.normalisation"},
    {"latitudinal_regression_a090ca", "brindlecap.functions.rotations.latitudinal.regression"},
    {"latitudinal_regression_cb24e7", "brindlecap.functions.rotations.latitudinal.regression"},
    {"latitudinal_regression_97195c", "brindlecap.functions.rotations.latitudinal.regression"},
    {"latitudinal_normalisation_7c86a5",
     "brindlecap.functions.rotations.latitudinal.normalisation"},
};

nb::dict matcher(nb::handle family, nb::handle subfamily, int arity,
                 std::initializer_list<const char*> params) {
    nb::dict d;
    d["family"] = family;
    d["subfamily"] = subfamily;
    d["arity"] = nb::int_(arity);
    d["param_names"] = frozenset_of(params);
    return d;
}

}  // namespace

void init_imports_and_tables(nb::module_& m) {
    // 1. The import table, in row order.
    bind_from(m, "brindlecap.epochspec", {"EpochName"});
    for (const char* name : {"hashlib", "importlib", "json", "logging", "os", "sys", "threading"})
        m.attr(name) = bp::import(name);
    bp::import("urllib.error");
    bp::import("urllib.request");
    m.attr("urllib") = bp::import("urllib");
    bind_from(m, "collections", {"OrderedDict"});
    bind_from(m, "collections.abc", {"Mapping"});
    bind_from(m, "dataclasses", {"MISSING", "asdict", "dataclass", "is_dataclass"});
    bind_from(m, "types", {"SimpleNamespace"});
    bind_from(m, "typing", {"Any", "Callable", "Optional"});
    bind_from(m, "brindlecap._feature_catalog", {"feature_names_from_liveterms"});
    bind_as(m, "brindlecap._function_token_safety", "contains_retired_function_token",
            "_contains_retired_function_token");
    bind_as(m, "brindlecap._function_token_safety", "is_retired_public_function_token_name",
            "_is_retired_function_token_name");
    bind_as(m, "brindlecap._function_token_safety", "is_retired_source_runtime_transform_module",
            "_is_retired_source_runtime_transform_module");
    bind_from(m, "brindlecap.errors", {"SdkRuntimeNotReadyError"});
    bind_from(m, "brindlecap._strongboxstart", {"vault_already_initialized_is_ready"});
    bind_from(m, "brindlecap._passmark", {"SCALAR_THRESHOLD_FIELDS", "evaluate_passmark"});
    bind_from(m, "brindlecap._gainuplift", {"empty_pool_pnl_mi"});
    bind_as(m, "brindlecap._reservoirtag", "resolve_reservoirtag", "_resolve_shared_reservoirtag");
    bind_from(m, "brindlecap.runtime_module_freshness",
              {"RUNTIME_MODULE_KIND_SUFFIX", "RuntimeFreshnessGuard", "is_runtime_module_kind",
               "verify_wheel_module_hashes"});

    // 2. The logger.
    m.attr("logger") = m.attr("logging").attr("getLogger")("brindlecap._runtime");

    // 3. Constants and key tables.
    nb::dict pool_metric;
    pool_metric["bypassed_thresholds"] = m.attr("SCALAR_THRESHOLD_FIELDS");
    m.attr("_POOL_METRIC_THRESHOLD_SET") = pool_metric;
    m.attr("_RETIRED_RUNTIME_UNIVERSE_MASK_NAMES") =
        frozenset_of({"valid_universe", "valid_universe_mask"});
    m.attr("_SIGNALS_INDEX_FILENAME") = nb::str("signals_index.json");
    m.attr("_SIGNALS_INDEX_SECTIONS") =
        tuple_of({"found_signals", "found_strategies", "useful_signals"});
    m.attr("_OBJECTIVE_FUNCTION_PRESET_FIELD") = nb::str("objective_function_preset");

    m.attr("_DEFAULT_DOLLAR_VOLUME_FEATURE") = nb::str("all_dollar_volume");
    nb::dict aliases;
    aliases["dollar_volume"] = m.attr("_DEFAULT_DOLLAR_VOLUME_FEATURE");
    aliases["liquidity_dollar_volume"] = m.attr("_DEFAULT_DOLLAR_VOLUME_FEATURE");
    m.attr("_DOLLAR_VOLUME_FEATURE_ALIASES") = aliases;

    m.attr("_RETURNS_FILTER_UNIVERSE_MASK_KEYS") =
        frozenset_of({"active_cells_after_returns_filter", "active_cells_before_returns_filter",
                      "invalid_active_returns_filtered", "returns_feature_hash",
                      "returns_filter_applied", "returns_filter_source"});
    m.attr("_REMOVED_RESULT_FIELD_NAMES") =
        frozenset_of({"pool_results", "best_pool", "is_weights_mi", "factor_pnl"});
    m.attr("_REQUIRED_LIVETERMS_KEYS") =
        set_of({"era_number", "rotations", "filtrations", "reductions", "features", "metadata"});
    m.attr("_PIPELINE_OPTION_PUBLIC_METADATA_KEYS") =
        frozenset_of({"display_label", "option_id", "stage"});
    m.attr("_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD") =
        nb::str("_found_signal_membership_confirmed");
    m.attr("_FOUND_SIGNAL_PNL_KINDS") =
        set_of({"found_signal_pnl", "found_signal_is_pnl", "found_signal_os_pnl", "signal_pnl",
                "signal_is_pnl", "signal_os_pnl"});
    m.attr("_FOUND_SIGNAL_PNL_ROOTS") = set_of({"found_signals", "useful_signals"});

    // Local transform tables, in the order the transform code reads them.
    nb::dict legacy;
    for (auto [name, canonical] : kLegacyTransformNames) legacy[name] = nb::str(canonical);
    m.attr("_SDK_LEGACY_LOCAL_TRANSFORM_CLASS_MAP") = legacy;
    m.attr("_SDK_LOCAL_TRANSFORM_OPTION_METADATA_KEYS") = frozenset_of(
        {"rotation", "name", "transform", "stage", "option_id", "display_label", "composite"});
    m.attr("_SDK_LOCAL_TRANSFORM_FAST_PATH_DATA_DEPENDENT_CLASSES") =
        frozenset_of({"latitudinal_normalisation_d5b00b", "latitudinal_normalisation_7c86a5"});
    m.attr("_SDK_LOCAL_TRANSFORM_WRAPPER_CACHE") = nb::dict();
    nb::dict impls;
    for (auto [canonical, path] : kTransformImplementations) {
        nb::tuple pair = nb::make_tuple(nb::str(path), nb::str(canonical));
        impls[canonical] = nb::make_tuple(pair, pair);
    }
    m.attr("_SDK_LOCAL_TRANSFORM_IMPLEMENTATIONS") = impls;
    nb::object token_classes = bp::builtin("frozenset")(impls.attr("keys")());
    m.attr("_TOKEN_RUNTIME_ROTATION_CLASSES") = token_classes;
    nb::dict aliases_by_class;
    for (auto [canonical, path] : kTransformImplementations) {
        (void)path;
        nb::list names;
        for (auto [legacy_name, target] : kLegacyTransformNames)
            if (std::string_view(target) == canonical) names.append(nb::str(legacy_name));
        names.sort();
        aliases_by_class[canonical] = nb::tuple(names);
    }
    m.attr("_SDK_LOCAL_TRANSFORM_ALIASES_BY_CLASS") = aliases_by_class;
    nb::dict matchers;
    matchers["latitudinal_rank_688068"] = matcher(nb::str("latitudinal"), nb::str("rank"), 1, {});
    matchers["latitudinal_clip_9953dd"] =
        matcher(nb::str("latitudinal"), frozenset_of({"clip", "function"}), 1, {"max_limit"});
    matchers["latitudinal_normalize_8370d0"] =
        matcher(nb::str("latitudinal"), nb::str("normalize"), 1, {});
    matchers["latitudinal_fill_c3d683"] =
        matcher(nb::str("latitudinal"), nb::str("fill"), 1, {"scaledsize"});
    matchers["latitudinal_normalisation_7c86a5"] =
        matcher(nb::str("latitudinal"), nb::str("normalisation"), 2,
                {"bucket_count", "tail_decay", "tail_shape", "top_bucket_weight"});
    m.attr("_SDK_LOCAL_TRANSFORM_CATALOG_MATCHERS") = matchers;

    // The process-wide coordinate cache and its lock.
    m.attr("_RUNTIME_COORDINATE_CACHE_MAX_ENTRIES") = nb::int_(16);
    m.attr("_RUNTIME_COORDINATE_CACHE") = m.attr("OrderedDict")();
    m.attr("_RUNTIME_COORDINATE_CACHE_LOCK") = m.attr("threading").attr("RLock")();
}

}  // namespace brindlecap::runtime::boot
