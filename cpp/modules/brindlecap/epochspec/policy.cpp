// Field policy of EraConfig: which fields are required, which optional
// era-policy fields may be absent and why, the error every producer boundary
// raises for missing fields, and typed access to fields read by a name
// decided at run time.

#include <cctype>
#include <string>

#include "api.hpp"

namespace brindlecap::epochspec {

namespace {

// Pairs of field name and the meaning of its absence. init_policy puts each name into the policy
// set and each pair into the rationale dict. A policy field that has a default but no row here
// makes raise_undocumented_policy_defaults fail, so giving a required policy field a default means
// moving its name from kRequiredPolicy to this table.
const char* const kRationales[][2] = {
    {"schema_version", "absent means schema version 1, the only supported authoring schema"},
    {"closing_timeout_hours", "absent means use the lifecycle safety timeout of 24 hours"},
    {"market_id", "absent is allowed only for market-agnostic local/test construction"},
    {"frequency",
     "absent means 1m for direct constructors; YAML must state identity fields explicitly"},
    {"is_weight", "absent means the canonical 25 percent in-sample payment weight"},
    {"os_weight", "absent means the canonical 75 percent out-of-sample payment weight"},
    {"cost_engines", "absent means no cost engines for this era"},
    {"booksize", "absent means the canonical 1,000,000 notional booksize"},
    {"correlation_similarity_method", "absent means Pearson correlation similarity"},
    {"objective_function_preset", "absent means the sharpe_turnover objective preset"},
    {"min_found_signals",
     "absent means the canonical strategy eligibility minimum of 100 found signals"},
    {"epoch_buffer_minutes_by_name",
     "absent means every standard epoch uses buffer_duration_minutes"},
    {"liquidity_metric_configs", "absent means no extra liquidity metric thresholds"},
    {"liquidity_features", "absent means no era-designated liquidity feature list"},
    {"custom_stat_configs", "absent means no custom-stat configs"},
    {"metaparameter_migration", "absent means no metaparameter migration is active"},
    {"liquidity_feature_hashes", "absent means no designated liquidity feature hashes"},
    {"exempt_features", "absent means no exempt feature rules or individual exemptions"},
    {"migration_source_market_eras", "absent means no migration source eras"},
    {"universe_rules", "absent means no era-level universe rules"},
    {"era_universes", "absent means no era-universe rows are declared"},
    {"aggregation_cleanup_mode", "absent means automatic aggregation cleanup"},
    {"feature_sharpe_transform_pipeline", "absent means no feature-sharpe transform pipeline"},
    {"redundancy_ranking_metric", "absent means rank redundancy by sharpe"},
    {"max_features_per_signal", "absent means no per-signal feature-count cap"},
    {"max_signals_per_strategy", "absent means no per-strategy signal-count cap"},
    {"max_expression_length", "absent means the canonical expression text cap of 10240"},
    {"column_threshold_rules", "absent means no extra per-column threshold rules"},
    {"weight_quality_rules", "absent means no extra weight-quality rules"},
    {"custom_stat_threshold_rules", "absent means no extra custom-stat threshold rules"},
    {"max_rotations", "absent means the canonical generator cap of 10 rotations"},
    {"max_filtrations", "absent means the canonical generator cap of 5 filtrations"},
    {"max_reductions", "absent means the canonical generator cap of 5 reductions"},
    {"selected_epochs", "absent means all applicable agent-bundle epochs are selected"},
    {"allowed_named_universes", "absent means no era-wide named-universe allowlist"},
    {"allowed_winsorization", "absent means no era-wide winsorization allowlist"},
    {"allowed_neutralization", "absent means no era-wide neutralization allowlist"},
    {"allowed_normalization", "absent means no era-wide normalization allowlist"},
    {"allowed_pnl_engines", "absent means no era-wide PnL-engine allowlist"},
    {"feature_evaluation_config",
     "absent means use the documented FeatureEvaluationConfig sub-defaults"},
};

// Required era-policy fields (every required field but the lifecycle `state`).
const char* const kRequiredPolicy[] = {
    "era_number",
    "signal_is_start",
    "signal_os_start",
    "strategy_is_start",
    "strategy_os_start",
    "strategy_os_end",
    "base_rate",
    "factor_model_version_ids",
    "pnl_engines",
    "signal_pools",
    "strategy_pools",
    "quality_score_preset",
    "max_depth",
    "max_node_count",
    "buffer_duration_minutes",
    "max_feature_depth",
    "signal_shift",
    "strategy_shift",
    "annualization_factor",
    "transform_pipeline",
    "returns_feature_hash",
    "max_expression_generation_seconds",
    "useful_multiplier",
    "strategy_useful_multiplier",
    "allowed_cost_engines",
};

// The fields epochspec_get can read. init_field_access makes one enum member from each, so
// "market_id" becomes MARKET_ID with value "market_id"; a name left out here has no member and
// cannot be asked for.
const char* const kDynamicFields[] = {
    "era_number",
    "market_id",
    "frequency",
    "signal_is_start",
    "signal_os_start",
    "strategy_is_start",
    "strategy_os_start",
    "strategy_os_end",
    "signal_shift",
    "strategy_shift",
    "epoch_start_row",
    "annualization_factor",
    "objective_function_preset",
    "quality_score_preset",
    "useful_multiplier",
    "strategy_useful_multiplier",
    "base_rate",
    "is_weight",
    "os_weight",
    "is_current_historical",
    "buffer_duration_minutes",
    "epoch_buffer_minutes_by_name",
    "liquidity_features",
    "liquidity_metric_configs",
    "weight_quality_rules",
    "column_threshold_rules",
    "custom_stat_configs",
    "custom_stat_threshold_rules",
    "transform_pipeline",
    "cost_engines",
    "pnl_engines",
    "era_feature_mapping",
    "feature_hashes",
    "factor_model_version_ids",
    "universe_rules",
    "migration_source_market_eras",
    "metaparameter_migration",
    "era_universes",
    "signal_pools",
    "strategy_pools",
    "returns_feature_hash",
    "evaluation_pnl_columns",
    "feature_catalog",
    "aggregation_input_plan",
    "input_plan",
    "start_ts",
    "end_ts",
    "selected_epochs",
    "max_expression_generation_seconds",
    "max_node_count",
    "max_depth",
    "max_feature_depth",
    "evaluation_pnl_column",
};

// Constructor of MissingEraConfigFieldsError. It keeps era_number, missing and source as
// attributes, so a handler can use them without parsing the message. For era_number=7 and no
// source the text ends its details with (era_number=7, source=<unknown>).
void missing_fields_init(nb::handle self, nb::handle era_number, nb::handle missing,
                         nb::handle source) {
    // Takes a tuple first because missing may be an iterator that can be walked only once, and the
    // names are needed for both the attribute and the message. The call returns a new reference,
    // hence steal; a value that cannot be iterated gives null with a Python error set, which is
    // rethrown. A bare string would be split into characters.
    nb::object names = nb::steal(PySequence_Tuple(missing.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    nb::setattr(self, "era_number", era_number);
    nb::setattr(self, "missing", names);
    nb::setattr(self, "source", source);
    // Only None is replaced here, so era number 0 is still printed as 0.
    nb::object era_text =
        era_number.is_none() ? nb::object(nb::str("<unknown>")) : bp::str_of(era_number);
    nb::object source_text =
        is_empty(source) ? nb::object(nb::str("<unknown>")) : bp::str_of(source);
    nb::str message =
        (Message() << "EraConfig producer omitted required fields " << Repr{to_list(names)}
                   << " (era_number=" << era_text << ", source=" << source_text
                   << "). Fix the producer to supply every required field; the consumer "
                      "boundary no longer pads silent defaults.")
            .build();
    // Sets args to the finished message. make_missing_fields_error passes its values by keyword,
    // and those do not reach args by themselves, so without this call str() of the error would be
    // empty.
    nb::handle(PyExc_TypeError).attr("__init__")(self, message);
}

// A required field is marked by a default_factory that returns the _REQUIRED object, so the
// dataclass itself sees a default. The factory is called and its result compared by identity: a
// list factory returns a new list and counts as optional. A field with no factory, including one
// with a plain default, gives false. Factories must therefore be cheap and free of side effects.
bool field_is_required(nb::handle field_info) {
    nb::object factory = nb::getattr(field_info, "default_factory");
    if (factory.is(bp::cached("dataclasses.MISSING"))) return false;
    return factory().is(A("_REQUIRED"));
}

// Lists EraConfig fields that are in the policy set, are not required and have no rationale.
// is_weight passes through its rationale; era_number would be listed if it gained a default, since
// kRationales has no row for it. The result is sorted, so the error text does not depend on field
// order.
nb::object undocumented_policy_defaults() {
    nb::object optional = A("_EXPLICIT_OPTIONAL_EPOCHSPEC_FIELD_RATIONALES");
    nb::object policy = A("_EPOCHSPEC_POLICY_FIELD_NAMES");
    nb::list offenders;
    for (nb::handle f : fields_of(A("EraConfig"))) {
        nb::object name = nb::getattr(f, "name");
        if (!contains(policy, name)) continue;
        if (field_is_required(f)) continue;
        if (contains(optional, name)) continue;
        offenders.append(name);
    }
    return sorted_list(offenders);
}

void raise_undocumented_policy_defaults() {
    nb::object offenders = undocumented_policy_defaults();
    if (nb::len(offenders) == 0) return;
    raise_msg(PyExc_TypeError, Message()
                                   << "EraConfig era-policy fields must be required or explicitly "
                                      "optional with a documented rationale; missing="
                                   << Repr{offenders});
}

// Types are turned away first, because a dataclass itself carries __dataclass_fields__ just as its
// instances do.
bool dataclass_is_instance(nb::handle value) {
    if (PyType_Check(value.ptr())) return false;
    PyObject* v = PyObject_GetAttrString(value.ptr(), "__dataclass_fields__");
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Only AttributeError means "not a dataclass". Any other error raised during the lookup, for
    // example by a custom __getattr__, is passed on and not hidden as false.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw nb::python_error();
}

// Four outcomes: a None epochspec without a default raises ValueError, and with one returns it; a
// real epochspec without a default is read by plain getattr, so a missing attribute raises, and
// with one is read through getattr_or.
nb::object epochspec_get(nb::handle epochspec, nb::handle field, nb::handle dflt) {
    nb::object member_cls = A("EraConfigField");
    // The exact type is compared, so the plain string "market_id" is refused although the member
    // EraConfigField.MARKET_ID is itself a str.
    if (!nb::handle((PyObject*)Py_TYPE(field.ptr())).is(member_cls))
        raise_msg(PyExc_TypeError, Message() << "epochspec_get requires field: EraConfigField, got "
                                             << tname(field));
    nb::object name = A("_EPOCHSPEC_FIELD_VALUE_BY_MEMBER")[field];
    nb::object missing = A("_MISSING");
    if (epochspec.is_none()) {
        // The default is compared with the _MISSING object, not with None, so a caller can pass
        // None as a real default and get it back.
        if (dflt.is(missing))
            raise_msg(PyExc_ValueError, Message() << "epochspec is None; cannot read field "
                                                  << Repr{name} << " without a default");
        return nb::borrow(dflt);
    }
    if (dflt.is(missing)) return nb::getattr(epochspec, name);
    // The temporary nb::str lives until the end of the full expression, so the c_str pointer stays
    // valid during the call but must not be kept beyond it.
    return getattr_or(epochspec, nb::str(name).c_str(), dflt);
}

}  // namespace

// Covers every EraConfig field, in the policy set or not. The set is built anew on each call, so a
// caller may change it freely.
nb::object required_epochspec_field_names() {
    nb::object out = builtin("set")();
    for (nb::handle f : fields_of(A("EraConfig")))
        if (field_is_required(f)) out.attr("add")(nb::getattr(f, "name"));
    return out;
}

// Returns the exception object without raising it; the caller has to raise. The class is looked up
// at call time, so init_missing_fields_error must have run by then.
nb::object make_missing_fields_error(nb::handle era_number, nb::handle missing, nb::handle source) {
    nb::dict kw;
    kw["era_number"] = era_number;
    kw["missing"] = missing;
    kw["source"] = source;
    return call_kw(A("MissingEraConfigFieldsError"), kw);
}

// The class derives from both TypeError and ValueError, so handlers written for either one catch
// it. This runs before init_eraconfig, which works because _required_epochspec_field_names reads
// EraConfig only when it is called.
void init_missing_fields_error(nb::module_& m) {
    nb::dict ns;
    ns["__init__"] = meth("__init__", &missing_fields_init, nb::arg("era_number") = nb::none(),
                          nb::arg("missing").none() = nb::tuple(), nb::arg("source") = nb::none());
    m.attr("MissingEraConfigFieldsError") = bp::make_exception_class(
        m, "MissingEraConfigFieldsError",
        nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_ValueError)),
        "A producer payload omitted required EraConfig fields.", ns);
    m.def("_required_epochspec_field_names", &required_epochspec_field_names);
}

void init_policy(nb::module_& m) {
    nb::list policy;
    for (const char* name : kRequiredPolicy) policy.append(name);
    nb::dict rationales;
    // One loop fills both containers, so a name with a rationale cannot be left out of the policy
    // set. The set is the names of kRequiredPolicy plus those of kRationales.
    for (auto& r : kRationales) {
        rationales[r[0]] = r[1];
        policy.append(r[0]);
    }
    m.attr("_EPOCHSPEC_POLICY_FIELD_NAMES") = builtin("frozenset")(policy);
    m.attr("_EXPLICIT_OPTIONAL_EPOCHSPEC_FIELD_RATIONALES") = rationales;
    m.def("_field_is_required_epochspec_value", &field_is_required, nb::arg("field_info").none());
    // This getter and the next hand out a new set and a new dict, so a caller that edits the
    // result does not change the tables the checks read.
    m.def("_epochspec_policy_field_names",
          []() { return builtin("set")(A("_EPOCHSPEC_POLICY_FIELD_NAMES")); });
    m.def("_explicit_optional_epochspec_field_rationales",
          []() { return builtin("dict")(A("_EXPLICIT_OPTIONAL_EPOCHSPEC_FIELD_RATIONALES")); });
    m.def("_undocumented_era_policy_default_field_names", &undocumented_policy_defaults);
    // Memoised with room for one result: once the declaration has passed, later
    // constructions do not look at it again; a failure is not remembered.
    nb::object raise_fn = nb::cpp_function(&raise_undocumented_policy_defaults,
                                           nb::name("_raise_undocumented_era_policy_defaults"));
    // The function takes no arguments, so there is a single cache key. If EraConfig or the policy
    // tables are replaced in a running process, cache_clear() on this attribute is needed before
    // the check runs again.
    m.attr("_raise_undocumented_era_policy_defaults") =
        bp::resolve("functools.lru_cache")(nb::arg("maxsize") = 1)(raise_fn);
    m.def("dataclass_is_instance", &dataclass_is_instance, nb::arg("value").none());
}

// Must run after init_eraconfig, because the field names of EraConfig are read here at load time.
// _MISSING must also exist already, since the default of epochspec_get is bound at definition.
void init_field_access(nb::module_& m) {
    nb::list members;
    for (const char* name : kDynamicFields) {
        std::string upper(name);
        // toupper is undefined for negative values other than EOF, and char may be signed, hence
        // the cast. "signal_os_start" becomes SIGNAL_OS_START.
        for (auto& c : upper) c = (char)std::toupper((unsigned char)c);
        members.append(nb::make_tuple(nb::str(upper.c_str()), nb::str(name)));
    }
    // With str as the first base, a member compares equal to its field name:
    // EraConfigField.MARKET_ID == "market_id".
    nb::object cls =
        bp::make_enum(m, "EraConfigField", nb::make_tuple(builtin("str"), bp::resolve("enum.Enum")),
                      members, "EraConfig fields that may be read by a name decided at run time.");
    m.attr("EraConfigField") = cls;
    m.attr("_EPOCHSPEC_FIELD_NAMES") = builtin("frozenset")(field_names(m.attr("EraConfig")));
    nb::dict by_member;
    // Stores plain str values, so epochspec_get passes an ordinary string and not an enum member
    // to the attribute lookup.
    for (nb::handle member : cls) by_member[member] = nb::str(nb::getattr(member, "value"));
    m.attr("_EPOCHSPEC_FIELD_VALUE_BY_MEMBER") = by_member;
    // field accepts None so that the call reaches the C++ body, whose TypeError names the type it
    // received; without .none() nanobind would reject the call with its own signature error.
    m.def("epochspec_get", &epochspec_get, nb::arg("epochspec").none(), nb::arg("field").none(),
          nb::arg("default").none() = m.attr("_MISSING"),
          "Read a runtime-dynamic field from a typed EraConfig.");
}

}  // namespace brindlecap::epochspec
