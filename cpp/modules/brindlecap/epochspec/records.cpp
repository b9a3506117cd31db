// The immutable records an era holds: rules, threshold sets, pools, engines,
// the agent-view records and the feature-evaluation settings. All are real
// dataclasses made at import; their post-construction steps are C++.

#include <vector>

#include "api.hpp"

namespace brindlecap::epochspec {

namespace {

using bp::field;
using bp::field_factory;

// Annotations stay text, so a record can name a type such as PoolUniverseConfig without it being
// evaluated when the class is made. Dataclasses do not check values against them either: a field
// annotated "int" accepts whatever is passed.
nb::str T(const char* annotation) { return nb::str(annotation); }

// Shared by the records made through frozen_record. Fields cannot be rebound after construction,
// which is why the post-init steps below write through force_set. Lists and dicts held by a record
// can still be changed in place.
const bp::DataclassOptions kFrozen{.frozen = true};

// Makes the class, publishes it on the module under its own name and returns it. Callers keep the
// return value when a later record uses the class as a default factory or a lookup table needs it.
// An empty ns handle means no extra methods.
nb::object frozen_record(nb::module_& m, const char* name, const std::vector<bp::Field>& fields,
                         nb::handle ns = nb::handle(), const char* doc = nullptr) {
    nb::object cls = bp::make_dataclass(m, name, fields, kFrozen, nb::handle(), ns);
    if (doc) nb::setattr(cls, "__doc__", nb::str(doc));
    m.attr(name) = cls;
    return cls;
}

// A class namespace holding only a C++ __post_init__.
nb::dict post_init_ns(void (*post_init)(nb::handle)) {
    nb::dict ns;
    // The generated __init__ calls this last, when the fields are already set, so the hooks can
    // read them from self. An exception from a hook leaves the caller without an object.
    ns["__post_init__"] = meth("__post_init__", post_init);
    return ns;
}

// Checks the pool name, then rebuilds allowed_named_universes from what the validator returns for
// each entry. One bad entry that makes the validator raise stops the whole construction.
void signal_pool_post_init(nb::handle self) {
    validate_pool_path_segment(nb::str("SignalPoolConfig.name"), nb::getattr(self, "name"));
    nb::object allowed = nb::getattr(self, "allowed_named_universes");
    nb::list out;
    if (!is_empty(allowed)) {
        for (nb::handle v : allowed) out.append(validate_named_universe_segment(v));
    }
    // Runs for an empty input too, so None is stored as an empty list and readers can loop without
    // a test. Ordinary assignment would raise FrozenInstanceError here.
    force_set(self, "allowed_named_universes", out);
}

// Checks both names and rewrites nothing. Whether a signal pool called signal_pool_name exists
// cannot be told here, since the record sees only its own fields.
void strategy_pool_post_init(nb::handle self) {
    validate_pool_path_segment(nb::str("StrategyPoolConfig.name"), nb::getattr(self, "name"));
    validate_pool_path_segment(nb::str("StrategyPoolConfig.signal_pool_name"),
                               nb::getattr(self, "signal_pool_name"));
}

// Makes columns and column_labels agree, whichever one the caller supplied. columns ["a", "b"]
// with no labels gives ["a", "b"] in both; labels alone fill columns in the same way; with
// neither, both end up as empty lists.
void pnl_engine_post_init(nb::handle self) {
    // registered_name has a default, so the generated __init__ does not insist on it; this check
    // is what makes it mandatory.
    if (is_empty(nb::getattr(self, "registered_name")))
        bp::raise(PyExc_ValueError, "PnlEngineConfig.registered_name is required");
    nb::list columns = list_or_new_empty(nb::getattr(self, "columns"));
    nb::list labels = list_or_new_empty(nb::getattr(self, "column_labels"));
    // The comparison applies only when both lists have entries, and order counts: ["a", "b"]
    // against ["b", "a"] raises although the names are the same.
    if (nb::len(columns) > 0 && nb::len(labels) > 0 && !eq(columns, labels))
        bp::raise(PyExc_ValueError,
                  "PnlEngineConfig.columns and PnlEngineConfig.column_labels must match when both "
                  "are supplied");
    nb::list canonical = nb::len(labels) > 0 ? labels : columns;
    // Both fields are written even if one was already right, so later code may read either and
    // find the same names in the same order.
    force_set(self, "columns", to_list(canonical));
    force_set(self, "column_labels", to_list(canonical));
}

// Unlike the PnL engine step, this one rewrites nothing: breakdown_labels and required_features
// stay as the caller gave them.
void cost_engine_post_init(nb::handle self) {
    if (is_empty(nb::getattr(self, "registered_name")))
        bp::raise(PyExc_ValueError, "CostEngineConfig.registered_name is required");
}

// Gives the names in allowlist order, keeps duplicates and leaves out the overrides. An unset
// allowlist and an empty one both come back as an empty list, so the result alone does not tell
// them apart.
nb::object allowed_pnl_engine_names(nb::handle epochspec) {
    nb::list out;
    nb::object entries = nb::getattr(epochspec, "allowed_pnl_engines");
    if (is_empty(entries)) return out;
    nb::object entry_cls = A("PnlEngineAllowlistEntry");
    for (nb::handle e : entries) {
        // No conversion happens here: a plain string in the list raises TypeError, so entries must
        // already be PnlEngineAllowlistEntry objects when this is called.
        if (!isinst(e, entry_cls))
            raise_msg(
                PyExc_TypeError,
                Message() << "allowed_pnl_engines entries must be PnlEngineAllowlistEntry; got "
                          << tname(e));
        out.append(nb::getattr(e, "name"));
    }
    return out;
}

}  // namespace

// Order matters in this function. The sentinels and constants read first must already be on the
// module, a record used as a default factory must be made before the record that holds it, and the
// tables at the end need the finished classes.
void init_records(nb::module_& m) {
    nb::object list_t = builtin("list");
    nb::object dict_t = builtin("dict");
    nb::object none = nb::none();
    // Passed as a default factory for fields such as is_correlation_threshold. To dataclasses
    // these fields then have a default, so they may stand after defaulted ones such as universes;
    // a field with no default there would be refused when the class is made.
    nb::object req = m.attr("_req");
    nb::object minutes_per_year = m.attr("MINUTES_PER_YEAR");
    // ThresholdSet uses this for its *_min fields and the next value for its *_max fields, so
    // swapping the two would turn unset limits into real ones.
    nb::object unbounded_min = m.attr("_UNBOUNDED_MIN_THRESHOLD");
    nb::object unbounded_max = m.attr("_UNBOUNDED_MAX_THRESHOLD");
    nb::object frozenset_t = builtin("frozenset");

    // ------------------------------------------------------------ rules
    nb::object liquidity_metric = frozen_record(
        m, "LiquidityMetricConfig",
        {field("name", T("str")), field("max", T("Optional[float]"), none),
         field("min", T("Optional[float]"), none), field("transform", T("Optional[str]"), none),
         field("liquidity_feature", T("Optional[str]"), none),
         field_factory("transform_params", T("Dict[str, Any]"), dict_t),
         field("target", T("str"), nb::str("weights"))},
        nb::handle(), "Liquidity metric definition + per-pool threshold bound.");
    // The returned class is dropped because nothing below needs it. The four rule classes around
    // it are kept in locals, since _THRESHOLD_RULE_TYPES refers to them.
    frozen_record(m, "LiquidityFeature",
                  {field("feature_name", T("str"), nb::str("")),
                   field("feature_hash", T("str"), nb::str(""))},
                  nb::handle(), "Typed era-designated liquidity feature.");
    // Both bounds default to None, and a rule may set one or both. max is declared before min, so
    // in a positional call ColumnThresholdRule("c", "s", 0.3) sets the upper bound.
    nb::object column_rule = frozen_record(
        m, "ColumnThresholdRule",
        {field("column", T("str")), field("stat", T("str")),
         field("max", T("Optional[float]"), none), field("min", T("Optional[float]"), none)},
        nb::handle(), "Bound on a statistic of one PnL column.");
    nb::object custom_rule =
        frozen_record(m, "CustomStatThresholdRule",
                      {field("stat", T("str")), field("max", T("Optional[float]"), none),
                       field("min", T("Optional[float]"), none)},
                      nb::handle(), "Bound on a custom statistic.");
    // check and params stand between metric and the bounds, so positional calls do not line up
    // with those of the other rule records; keywords avoid a mix-up.
    nb::object weight_rule = frozen_record(
        m, "WeightQualityRule",
        {field("metric", T("str")), field("check", T("Optional[str]"), none),
         field_factory("params", T("Dict[str, Any]"), dict_t),
         field("max", T("Optional[float]"), none), field("min", T("Optional[float]"), none),
         field("category", T("str"), nb::str("quality"))},
        nb::handle(), "Weight-quality check with its threshold.");

    // ------------------------------------------------------------ threshold sets
    nb::object threshold_set = frozen_record(
        m, "ThresholdSet",
        {field("sharpe_min", T("float"), unbounded_min),
         field("turnover_max", T("float"), unbounded_max),
         field("max_weight_max", T("float"), unbounded_max),
         field("delta_exposure_max", T("float"), unbounded_max),
         field("abs_weight_sum_mean_min", T("float"), unbounded_min),
         field_factory("bypassed_thresholds", T("List[str]"), list_t),
         field_factory("liquidity_metric_configs", T("List[LiquidityMetricConfig]"), list_t),
         field_factory("column_threshold_rules", T("List[ColumnThresholdRule]"), list_t),
         field_factory("custom_stat_threshold_rules", T("List[CustomStatThresholdRule]"), list_t),
         field_factory("weight_quality_rules", T("List[WeightQualityRule]"), list_t)},
        nb::handle(), "Per-pool per-universe threshold configuration.");
    // The ThresholdSet class itself is the factory, so each omitted set is a new object with its
    // own lists. A single default instance would be shared by the four fields and by every
    // PoolUniverseConfig, and an append to one rule list would show up in all of them.
    frozen_record(m, "PoolUniverseConfig",
                  {field_factory("signal_is_thresholds", T("ThresholdSet"), threshold_set),
                   field_factory("signal_os_thresholds", T("ThresholdSet"), threshold_set),
                   field_factory("strategy_is_thresholds", T("ThresholdSet"), threshold_set),
                   field_factory("strategy_os_thresholds", T("ThresholdSet"), threshold_set)},
                  nb::handle(), "The four threshold sets of one pool for one universe.");

    // ------------------------------------------------------------ pools
    frozen_record(m, "SignalPoolConfig",
                  {field("name", T("str")),
                   field_factory("universes", T("Dict[int, PoolUniverseConfig]"), dict_t),
                   field("mi_pnl_column", T("Union[int, str]"), nb::int_(2)),
                   field("correlation_pnl_column", T("Union[int, str]"), nb::int_(1)),
                   field_factory("is_correlation_threshold", T("float"), req),
                   field_factory("os_correlation_threshold", T("float"), req),
                   field_factory("is_pnl_mi_threshold", T("float"), req),
                   field_factory("os_mi_threshold", T("float"), req),
                   field_factory("is_weights_mi_threshold", T("float"), req),
                   field("annualization_factor", T("int"), minutes_per_year),
                   field_factory("allowed_named_universes", T("List[str]"), list_t)},
                  post_init_ns(&signal_pool_post_init),
                  "Typed signal-side pool entry of EraConfig.signal_pools.");
    // Runs between the two pool records: SignalPoolConfig and PoolUniverseConfig are on the module
    // by now, StrategyPoolConfig and the engine and agent records are not. Code it runs at load
    // time can rely only on the former.
    init_universes(m);
    frozen_record(m, "StrategyPoolConfig",
                  {field("name", T("str")), field("signal_pool_name", T("str")),
                   field_factory("universes", T("Dict[int, PoolUniverseConfig]"), dict_t),
                   field("mi_pnl_column", T("Union[int, str]"), nb::int_(2)),
                   field("correlation_pnl_column", T("Union[int, str]"), nb::int_(1)),
                   field_factory("is_correlation_threshold", T("float"), req),
                   field_factory("os_correlation_threshold", T("float"), req),
                   field_factory("strategy_is_pnl_mi_threshold", T("float"), req),
                   field_factory("strategy_is_weights_mi_threshold", T("float"), req),
                   field_factory("strategy_os_weights_mi_threshold", T("float"), req),
                   field("annualization_factor", T("int"), minutes_per_year)},
                  post_init_ns(&strategy_pool_post_init),
                  "Typed strategy-side pool entry of EraConfig.strategy_pools.");

    // ------------------------------------------------------------ engines
    frozen_record(m, "PnlEngineConfig",
                  {field("name", T("str")), field("registered_name", T("str"), nb::str("")),
                   field_factory("params", T("Dict[str, Any]"), dict_t),
                   field_factory("columns", T("List[str]"), list_t),
                   field_factory("column_labels", T("List[str]"), list_t)},
                  post_init_ns(&pnl_engine_post_init), "One configured PnL engine.");
    // name is the only argument the generated __init__ demands, but cost_engine_post_init also
    // rejects an empty registered_name, so CostEngineConfig(name="x") alone does not build.
    frozen_record(m, "CostEngineConfig",
                  {field("name", T("str")), field("registered_name", T("str"), nb::str("")),
                   field_factory("params", T("Dict[str, Any]"), dict_t),
                   field("breakdown", T("bool"), nb::bool_(false)),
                   field_factory("required_features", T("List[str]"), list_t),
                   field_factory("breakdown_labels", T("List[str]"), list_t)},
                  post_init_ns(&cost_engine_post_init), "One configured cost engine.");
    {
        nb::dict ns;
        // str() of an entry gives just its name, so an entry with overrides prints like one
        // without; repr still shows both fields. Python requires __str__ to return a str, so a
        // name of another type fails here and not at construction.
        ns["__str__"] = meth("__str__", [](nb::handle self) { return nb::getattr(self, "name"); });
        frozen_record(
            m, "PnlEngineAllowlistEntry",
            {field("name", T("str")), field_factory("overrides", T("Dict[str, Any]"), dict_t)}, ns,
            "One entry of the era's PnL-engine allowlist.");
    }

    // ------------------------------------------------------------ agent view
    frozen_record(
        m, "AgentUniverseRule",
        {field("rule_id", T("Optional[int]"), none), field("market_id", T("Optional[int]"), none),
         field("rule_name", T("Optional[str]"), none),
         field_factory("parameters", T("Dict[str, Any]"), dict_t)},
        nb::handle(), "One universe rule as an agent sees it.");
    // The values of per_pool_default may be None by its annotation, so a key that maps to None
    // differs from a key that is absent; test for the key before reading the value.
    frozen_record(m, "AgentTransformStage",
                  {field("name", T("str")), field("default", T("Optional[str]"), none),
                   field_factory("options", T("List[str]"), list_t),
                   field("per_pool_default", T("Optional[Dict[str, Optional[str]]]"), none),
                   field_factory("option_configs", T("Dict[str, Any]"), dict_t)},
                  nb::handle(), "One transform-pipeline stage as an agent sees it.");
    // Differs from SignalPoolConfig in ways a builder must handle: universes holds plain dicts,
    // the PnL columns default to None and not to 2 and 1, and there is no os_mi_threshold. The two
    // correlation thresholds have no default at all, so omitting one is a TypeError from the
    // generated __init__.
    frozen_record(
        m, "AgentSignalPoolConfig",
        {field("signal_pool_name", T("str")), field("is_correlation_threshold", T("float")),
         field("os_correlation_threshold", T("float")),
         field_factory("universes", T("Dict[int, Dict[str, Any]]"), dict_t),
         field("mi_pnl_column", T("Any"), none), field("correlation_pnl_column", T("Any"), none),
         field_factory("is_pnl_mi_threshold", T("float"), req),
         field_factory("is_weights_mi_threshold", T("float"), req),
         field("annualization_factor", T("int"), minutes_per_year),
         field_factory("allowed_named_universes", T("List[str]"), list_t),
         field("market_id", T("Optional[int]"), none),
         field("display_label", T("Optional[str]"), none)},
        nb::handle(), "A signal pool as an agent sees it.");
    // Leaves out strategy_os_weights_mi_threshold, which StrategyPoolConfig has. There is no
    // post-init step, so the pool names are stored as given and the path-segment checks apply only
    // to the source records.
    frozen_record(
        m, "AgentStrategyPoolConfig",
        {field("strategy_pool_name", T("str")), field("signal_pool_name", T("str")),
         field("is_correlation_threshold", T("float")),
         field("os_correlation_threshold", T("float")),
         field_factory("universes", T("Dict[int, Dict[str, Any]]"), dict_t),
         field("mi_pnl_column", T("Any"), none), field("correlation_pnl_column", T("Any"), none),
         field_factory("strategy_is_pnl_mi_threshold", T("float"), req),
         field_factory("strategy_is_weights_mi_threshold", T("float"), req),
         field("annualization_factor", T("int"), minutes_per_year)},
        nb::handle(), "A strategy pool as an agent sees it.");
    {
        // Field name and annotation, in constructor order. A row added here becomes a mandatory
        // constructor argument, so the code that builds AgentEraConfig has to supply it from the
        // same change on.
        static const char* const kAgentEra[][2] = {
            {"era_number", "int"},
            {"state", "str"},
            {"schema_version", "int"},
            {"market_id", "int"},
            {"frequency", "str"},
            {"signal_is_start", "str"},
            {"signal_os_start", "str"},
            {"strategy_is_start", "str"},
            {"strategy_os_start", "str"},
            {"strategy_os_end", "str"},
            {"signal_shift", "int"},
            {"strategy_shift", "int"},
            {"annualization_factor", "int"},
            {"buffer_duration_minutes", "int"},
            {"booksize", "float"},
            {"max_feature_depth", "int"},
            {"max_expression_generation_seconds", "float"},
            {"max_depth", "int"},
            {"max_node_count", "int"},
            {"max_features_per_signal", "Optional[int]"},
            {"max_signals_per_strategy", "Optional[int]"},
            {"signal_pools", "List[AgentSignalPoolConfig]"},
            {"strategy_pools", "List[AgentStrategyPoolConfig]"},
            {"allowed_named_universes", "List[str]"},
            {"universe_rules", "Dict[str, AgentUniverseRule]"},
            {"transform_pipeline", "List[AgentTransformStage]"},
            {"transform_defaults", "Dict[str, Any]"},
            {"pipeline_options", "Dict[str, List[Dict[str, Any]]]"},
            {"motorspecs", "Dict[str, List[Dict[str, Any]]]"},
            {"allowed_pnl_engines", "List[Dict[str, Any]]"},
            {"selected_aggregate_pnl_column", "Any"},
            {"evaluated_pnl_columns", "List[str]"},
            {"column_labels", "List[str]"},
            {"pnl_column_count", "int"},
            {"quality_score_preset", "str"},
            {"aggregation_cleanup_mode", "str"},
        };
        std::vector<bp::Field> fields;
        // The fields are made without a default, so an omitted value raises TypeError at
        // construction and cannot slip through as a silent gap in the view.
        for (auto& f : kAgentEra) fields.push_back(field(f[0], T(f[1])));
        frozen_record(m, "AgentEraConfig", fields, nb::handle(),
                      "The projection of one era that an agent may see.");
    }

    // ------------------------------------------------------------ feature evaluation
    nb::object boundedness = frozen_record(
        m, "BoundednessConfig",
        {field("lower", T("float"), nb::float_(-1.0)), field("upper", T("float"), nb::float_(1.0))},
        nb::handle(), "Boundedness metric in-range bounds. Defaults [-1.0, 1.0].");
    // With no arguments this gives a random sample of 10 with pass rule "all". seed and the three
    // filter-like fields stay None, meaning not set. The record checks nothing itself.
    nb::object stationarity = frozen_record(
        m, "StationarityConfig",
        {field("sampling_method", T("str"), nb::str("random")),
         field("sample_size", T("int"), nb::int_(10)), field("pass_rule", T("str"), nb::str("all")),
         field("seed", T("Optional[int]"), none),
         field("instrument_names", T("Optional[List[str]]"), none),
         field("filter_expression", T("Optional[str]"), none),
         field("bucket_field", T("Optional[str]"), none)},
        nb::handle(), "Stationarity metric sampling settings.");
    nb::object icir =
        frozen_record(m, "IcirConfig", {field("rolling_window_multiplier", T("int"), nb::int_(4))},
                      nb::handle(), "ICIR rolling-window settings.");
    // There is no post-init step, so n_buckets is stored as given. The default of 10 meets the
    // rule in the docstring, splitting into 5 and 5.
    nb::object quantile = frozen_record(
        m, "QuantileConfig",
        {field("n_buckets", T("int"), nb::int_(10)), field("max_violations", T("int"), nb::int_(0)),
         field("sign_alignment_max_violations", T("int"), nb::int_(0)),
         field("min_horizons_to_pass", T("Optional[int]"), none)},
        nb::handle(),
        "Quantile metric settings (n_buckets must be even for sign-aware splitting).");
    // The default ranking_metric matches the rationale of redundancy_ranking_metric in the policy
    // table, which promises sharpe when absent; change the two together.
    nb::object redundancy =
        frozen_record(m, "RedundancyConfig",
                      {field_factory("correlation_tests", T("List[Dict[str, Any]]"), list_t),
                       field("aggregation", T("str"), nb::str("any")),
                       field("ranking_metric", T("str"), nb::str("sharpe")),
                       field("nan_fill_value", T("float"), nb::float_(0.0)),
                       field("min_overlap_pct", T("float"), nb::float_(0.5))},
                      nb::handle(), "Redundancy filter settings.");
    {
        nb::dict ns;
        // classmethod passes the class as first argument, so the function must accept it, but it
        // is not used: the result is whatever coerce_feature_evaluation_config returns, also when
        // called on a subclass. The coercion runs only on a call, so it may depend on parts set up
        // after this function.
        nb::object from_dict = nb::cpp_function(
            [](nb::handle, nb::handle data) {
                return coerce_feature_evaluation_config(nb::str("FeatureEvaluationConfig"), data);
            },
            nb::name("from_dict"), nb::arg("cls").none(), nb::arg("data").none());
        ns["from_dict"] = builtin("classmethod")(from_dict);
        // Each section's class is its default factory, so FeatureEvaluationConfig() is complete:
        // boundedness runs from -1.0 to 1.0 and icir has a multiplier of 4. The section records
        // must therefore be made above this one.
        frozen_record(m, "FeatureEvaluationConfig",
                      {field_factory("boundedness", T("BoundednessConfig"), boundedness),
                       field_factory("stationarity", T("StationarityConfig"), stationarity),
                       field_factory("icir", T("IcirConfig"), icir),
                       field_factory("quantile", T("QuantileConfig"), quantile),
                       field_factory("redundancy", T("RedundancyConfig"), redundancy)},
                      ns, "Administrator-tunable settings of the feature-evaluation metrics.");
    }

    m.def("_normalize_pnl_engine_allowlist", &normalize_pnl_engine_allowlist,
          nb::arg("entries").none());
    m.def("allowed_pnl_engine_names", &allowed_pnl_engine_names, nb::arg("epochspec").none());

    // ------------------------------------------------------------ input-shape tables
    nb::dict rule_types;
    // Keys are the names of the ThresholdSet fields that hold rule records, values the class of
    // their items. A new rule list on ThresholdSet needs a row here as well; bypassed_thresholds
    // has none because its items are strings.
    rule_types["liquidity_metric_configs"] = liquidity_metric;
    rule_types["column_threshold_rules"] = column_rule;
    rule_types["custom_stat_threshold_rules"] = custom_rule;
    rule_types["weight_quality_rules"] = weight_rule;
    m.attr("_THRESHOLD_RULE_TYPES") = rule_types;
    // The names are taken from _THRESHOLD_SCALAR_DEFAULTS, so they are not listed a second time.
    // PySequence_Tuple returns a new reference, which steal takes over.
    m.attr("_THRESHOLD_SCALAR_FIELDS") =
        nb::steal(PySequence_Tuple(to_list(m.attr("_THRESHOLD_SCALAR_DEFAULTS")).ptr()));
    // Repeats the four field names of PoolUniverseConfig in their declared order; a rename there
    // has to be made here too.
    m.attr("_POOL_UNIVERSE_THRESHOLD_KEYS") =
        nb::make_tuple("signal_is_thresholds", "signal_os_thresholds", "strategy_is_thresholds",
                       "strategy_os_thresholds");
    // Each entry is a tuple of name parts, not a joined key, so a lookup needs a tuple:
    // "is_mi_threshold" split at "_" gives ("is", "mi", "threshold") and is found, while
    // is_pnl_mi_threshold gives four parts and is not. A list cannot be looked up, as it has no
    // hash.
    m.attr("_POOL_REMOVED_GATE_KEY_PARTS") =
        frozenset_t(nb::make_tuple(nb::make_tuple("is", "mi", "threshold"),
                                   nb::make_tuple("strategy", "is", "mi", "threshold"),
                                   nb::make_tuple("correlation", "tampering", "tolerance"),
                                   nb::make_tuple("pnl", "mi", "tampering", "tolerance")));
    // This set and the next are read from the finished classes, so they follow the records when a
    // field is added or renamed.
    m.attr("_SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES") =
        frozenset_t(field_names(m.attr("SignalPoolConfig"), true));
    m.attr("_STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES") =
        frozenset_t(field_names(m.attr("StrategyPoolConfig"), true));
    // Keys must equal the field names of FeatureEvaluationConfig, and the classes are the same
    // objects used there as default factories. A new section has to be added in both places.
    nb::dict sub;
    sub["boundedness"] = boundedness;
    sub["stationarity"] = stationarity;
    sub["icir"] = icir;
    sub["quantile"] = quantile;
    sub["redundancy"] = redundancy;
    m.attr("_FEATURE_EVALUATION_SUB_CONFIGS") = sub;
}

}  // namespace brindlecap::epochspec
