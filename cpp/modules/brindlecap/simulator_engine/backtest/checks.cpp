// Engine-registry lookups, the result column labels and the checks of an
// era's PnL engines, cost engines, liquidity configuration and column
// threshold rules.
#include "common.hpp"

namespace brindlecap::backtest_module {

namespace {

// ---------------------------------------------------------------- registry lookups

nb::object registry_get(nb::handle registry, nb::handle registered_name, nb::handle fallback) {
    // Lookup in three steps: no registry gives the fallback, a registry with `get` answers for
    // itself, and anything else is tried by membership and subscript.
    if (registry.is_none()) return nb::borrow(fallback);
    // This call sits outside the try below, so an error raised inside the registry's own `get`
    // reaches the caller.
    if (PyObject_HasAttrString(registry.ptr(), "get"))
        return registry.attr("get")(registered_name, fallback);
    // An object that supports neither membership nor subscripting, or a name that cannot be
    // hashed, counts as not found. KeyboardInterrupt and SystemExit do not derive from Exception
    // and are passed on.
    try {
        if (bp::contains(registry, registered_name)) return registry[registered_name];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(fallback);
    }
    return nb::borrow(fallback);
}

// Feeds the list of known engines in the unknown-engine message, so an unfamiliar registry gives
// an empty list instead of a second error. `keys` wins over an `_engines` dict when an object has
// both.
nb::list registry_keys(nb::handle registry) {
    if (!registry.is_none() && PyObject_HasAttrString(registry.ptr(), "keys"))
        return nb::borrow<nb::list>(bp::builtin("list")(registry.attr("keys")()));
    nb::object engines = registry.is_none() ? nb::none() : opt_attr(registry, "_engines");
    if (PyDict_Check(engines.ptr())) return nb::borrow<nb::list>(bp::builtin("list")(engines));
    return nb::list();
}

// An entry stored as None counts as missing, since None is also the fallback asked for. With kind
// PnL, name foo and keys b and a, the text reads: Unknown PnL engine 'foo'. Registered PnL
// engines: ['a', 'b'].
nb::object require_registry_engine(nb::handle registry, nb::handle registered_name,
                                   nb::handle engine_kind) {
    nb::object engine = registry_get(registry, registered_name, nb::none());
    if (!engine.is_none()) return engine;
    // Its own type (a ValueError still): an engine the era names and the agent
    // lacks is no fault of the graph being backtested, and the search tells the
    // two apart.
    bp::raise(bp::module_attr("brindlecap.simulator_engine._engine_support", "UnknownEngineError"),
              bp::Message()
                  .lit("Unknown ")
                  .str(engine_kind)
                  .lit(" engine '")
                  .str(registered_name)
                  .lit("'. Registered ")
                  .str(engine_kind)
                  .lit(" engines: ")
                  .str(sorted_list_text(registry_keys(registry))));
}

// ---------------------------------------------------------------- column labels

nb::list resolve_pnl_engine_column_labels(nb::handle config, nb::handle engine,
                                          nb::handle factor_model) {
    // Label sources in order of precedence: the factor model (betasplit only), the engine, the
    // configured columns, then the fixed pair at the end. An empty answer counts as no answer and
    // moves on to the next source. Each source is copied into a new list, so callers can't change
    // the original through the result.
    nb::object list = bp::builtin("list");
    nb::object engine_name = engine.is_none() ? nb::object(nb::str("")) : opt_attr(engine, "name");
    // Either the configured name or the engine's own name is enough, so the factor model is still
    // consulted when the engine lookup gave None.
    if (text_equals(cfg_opt(config, "registered_name"), "betasplit") ||
        text_equals(engine_name, "betasplit")) {
        nb::object labels =
            factor_model.is_none() ? nb::none() : opt_attr(factor_model, "column_labels");
        if (!labels.is_none() && bp::truthy(labels)) return nb::borrow<nb::list>(list(labels));
    }
    if (!engine.is_none()) {
        nb::object labels = engine.attr("get_column_labels")();
        if (bp::truthy(labels)) return nb::borrow<nb::list>(list(labels));
    }
    nb::object columns = cfg_opt(config, "columns");
    if (!columns.is_none() && bp::truthy(columns)) return nb::borrow<nb::list>(list(columns));
    // Reached when no source named a column, so the result is never empty.
    nb::list out;
    out.append("market");
    out.append("residual");
    return out;
}

// The order of the result matters: live_column_stats pairs the i-th label with the i-th
// accumulator. It is gross_returns, the PnL columns, each of those columns once per cost engine,
// then the cost breakdowns.
nb::list build_column_labels(nb::handle epochspec, nb::handle factor_model,
                             nb::handle pnl_engine_registry, nb::handle cost_engine_registry) {
    nb::object pnl_registry = registry_or_default(pnl_engine_registry, "_PNL_ENGINE_REGISTRY");
    nb::object cost_registry = registry_or_default(cost_engine_registry, "_COST_ENGINE_REGISTRY");
    nb::list labels;
    labels.append("gross_returns");
    nb::object pnl_engines = cfg(epochspec, "pnl_engines");
    if (!pnl_engines.is_none()) {
        for (nb::handle entry : pnl_engines) {
            nb::str name = bp::str_of(cfg(entry, "name"));
            // An unregistered engine is no error here: None goes to the resolver, which falls back
            // on the configured columns. Rejecting unknown names is left to validate_pnl_engines.
            nb::object engine =
                registry_get(pnl_registry, cfg(entry, "registered_name"), nb::none());
            nb::str prefix = bp::Message().str(name).lit("_").build();
            for (nb::handle label : resolve_pnl_engine_column_labels(entry, engine, factor_model)) {
                nb::str text = bp::str_of(label);
                // A label that already carries the engine's prefix is kept as it is. For an engine
                // named alpha, market becomes alpha_market, while alpha_market stays alpha_market
                // and is not prefixed twice.
                if (bp::truthy(text.attr("startswith")(prefix)))
                    labels.append(text);
                else
                    labels.append(bp::Message().str(prefix).str(text).build());
            }
        }
    }
    nb::object cost_engines = cfg(epochspec, "cost_engines");
    if (!cost_engines.is_none()) {
        // The loop below appends to `labels`, so it walks a copy; walking the list itself would
        // feed it its own output without end. With bases gross_returns and alpha_market and cost
        // engines fee and slip, it adds gross_returns_fee, alpha_market_fee, gross_returns_slip,
        // alpha_market_slip.
        nb::list bases = nb::borrow<nb::list>(bp::builtin("list")(labels));
        for (nb::handle entry : cost_engines)
            for (nb::handle b : bases)
                labels.append(bp::Message().str(b).lit("_").str(cfg(entry, "name")).build());
        // A second pass, so that breakdown columns come after the whole block of base and cost
        // pairs. Engines without the `breakdown` flag, or not found in the registry, add nothing.
        for (nb::handle entry : cost_engines) {
            if (!bp::truthy(cfg_opt(entry, "breakdown"))) continue;
            nb::object engine =
                registry_get(cost_registry, cfg(entry, "registered_name"), nb::none());
            if (engine.is_none()) continue;
            for (nb::handle label : engine.attr("get_breakdown_labels")())
                labels.append(bp::Message().str(cfg(entry, "name")).lit("_").str(label).build());
        }
    }
    return labels;
}

// ---------------------------------------------------------------- PnL engines

void validate_pnl_engines(nb::handle epochspec, nb::handle factor_model,
                          nb::handle pnl_engine_registry) {
    // None selects the registry the module holds at the time of the call, so a registry rebound on
    // the module takes effect here.
    nb::object registry = registry_or_default(pnl_engine_registry, "_PNL_ENGINE_REGISTRY");
    nb::object engines = cfg(epochspec, "pnl_engines");
    // Shared by all the engines, so clashes between two of them are found as well: engine a with
    // label b_c and engine a_b with label c both give a_b_c.
    nb::set seen;
    for (nb::handle entry : engines) {
        nb::object registered_name = cfg(entry, "registered_name");
        // Raises for an unknown name, so `engine` is not None in the calls that follow.
        nb::object engine = require_registry_engine(registry, registered_name, nb::str("PnL"));
        nb::object params = cfg(entry, "params");
        nb::str name = bp::str_of(cfg(entry, "name"));
        // Comes before get_warmup_rows, which therefore receives parameters the engine has already
        // accepted.
        validate_rewrapped(
            engine.attr("validate_params"), params,
            bp::Message().lit("PnL engine '").str(name).lit("' parameter validation failed: "));
        nb::object warmup = engine.attr("get_warmup_rows")(params);
        nb::object buffer = cfg(epochspec, "buffer_duration_minutes");
        // Equality passes: a warm-up of 60 fits a buffer of 60, and 61 is refused.
        if (bp::compare(warmup, buffer, Py_GT)) warmup_error("PnL", name, warmup, buffer);
        // The resolver below would quietly fall back on other labels when the factor model is
        // None, so the missing model has to be refused before it runs.
        if (text_equals(registered_name, "betasplit") && factor_model.is_none())
            bp::raise(bp::ValueError(), "factor_model is required for betasplit engine");
        for (nb::handle label : resolve_pnl_engine_column_labels(entry, engine, factor_model)) {
            // build_column_labels puts its own gross_returns column first, so no engine may claim
            // that label.
            if (text_equals(label, "gross_returns"))
                value_error(bp::Message()
                                .lit("PnL engine '")
                                .str(name)
                                .lit("' uses reserved column label '")
                                .str(label)
                                .lit("'. 'gross_returns' is reserved."));
            nb::str full = bp::Message().str(name).lit("_").str(label).build();
            // The joined form can hit the reserved label even when neither part does: name gross
            // with label returns gives gross_returns.
            if (bp::contains(seen, full) || text_equals(full, "gross_returns"))
                value_error(bp::Message()
                                .lit("Duplicate or reserved column label '")
                                .str(full)
                                .lit("' in PnL engine '")
                                .str(name)
                                .lit("'"));
            seen.add(full);
        }
    }
}

// ---------------------------------------------------------------- cost engines

void validate_cost_engines(nb::handle epochspec, nb::handle cost_engine_registry) {
    nb::object registry = registry_or_default(cost_engine_registry, "_COST_ENGINE_REGISTRY");
    nb::object engines = cfg(epochspec, "cost_engines");
    nb::set seen_names, seen_labels;
    // An empty catalog switches the required-feature check off for all the cost engines.
    nb::object catalog = bp::builtin("set")(cfg(epochspec, "feature_catalog"));
    for (nb::handle entry : engines) {
        nb::object raw_name = cfg(entry, "name");
        nb::str name = bp::str_of(raw_name);
        // Compared by the configured value, not its text, so a name has to be hashable.
        if (bp::contains(seen_names, raw_name))
            value_error(bp::Message().lit("Duplicate cost engine name '").str(name).lit("'"));
        seen_names.add(raw_name);
        nb::object engine =
            require_registry_engine(registry, cfg(entry, "registered_name"), nb::str("cost"));
        // value_error does not return, so a call to this ends the validation. It serves three
        // cases: the engine's name, a bare breakdown label, and the two joined.
        auto reserved = [&]() {
            value_error(bp::Message()
                            .lit("Cost engine '")
                            .str(name)
                            .lit("' uses reserved column label 'gross_returns'"));
        };
        if (text_equals(raw_name, "gross_returns")) reserved();
        // Checked whether or not the entry sets `breakdown`, although build_column_labels emits
        // these columns only when it does.
        for (nb::handle label : engine.attr("get_breakdown_labels")()) {
            if (text_equals(label, "gross_returns")) reserved();
            nb::str full = bp::Message().str(name).lit("_").str(label).build();
            if (text_equals(full, "gross_returns")) reserved();
            if (bp::contains(seen_labels, full))
                value_error(bp::Message()
                                .lit("Duplicate column label '")
                                .str(full)
                                .lit("' across cost engines. Column labels must be unique."));
            seen_labels.add(full);
        }
        // The engine gets a copy of the parameters here and another one in validate_params, so a
        // key it adds or removes does not reach the era's configuration or the other call.
        nb::object warmup = engine.attr("get_warmup_rows")(bp::dict_copy(cfg(entry, "params")));
        nb::object buffer = cfg(epochspec, "buffer_duration_minutes");
        if (bp::compare(warmup, buffer, Py_GT)) warmup_error("Cost", name, warmup, buffer);
        // An entry without `required_features` needs nothing; the empty tuple skips the check.
        nb::object required = cfg_or(entry, "required_features", nb::tuple());
        if (bp::truthy(required) && bp::truthy(catalog)) {
            for (nb::handle feature : required)
                if (!bp::contains(catalog, feature))
                    value_error(bp::Message()
                                    .lit("Cost engine '")
                                    .str(name)
                                    .lit("' requires feature '")
                                    .str(feature)
                                    .lit("' not found in feature_catalog"));
        }
        // Runs last for the entry, so a name clash, a too long warm-up or a missing feature is
        // reported ahead of a parameter error.
        validate_rewrapped(
            engine.attr("validate_params"), bp::dict_copy(cfg(entry, "params")),
            bp::Message().lit("Cost engine '").str(name).lit("' parameter validation failed: "));
    }
}

// ---------------------------------------------------------------- liquidity

void validate_liquidity_configs(nb::handle epochspec, nb::handle liquidity_matrices) {
    nb::object metrics = cfg(epochspec, "liquidity_metric_configs");
    // Read from the module at call time, and run before any metric is looked at, because the
    // metrics refer to the names collected from its result.
    nb::object features = attr("_require_liquidity_features")(epochspec);
    nb::set feature_names, metric_names;
    for (nb::handle feature : features) {
        nb::object name = cfg(feature, "feature_name");
        if (bp::contains(feature_names, name))
            value_error(bp::Message().lit("Duplicate liquidity feature name '").str(name).lit("'"));
        feature_names.add(name);
    }
    for (nb::handle metric : metrics) {
        nb::object raw_name = cfg(metric, "name");
        nb::str name = bp::str_of(raw_name);
        if (bp::contains(metric_names, raw_name))
            value_error(bp::Message().lit("Duplicate liquidity metric name '").str(name).lit("'"));
        metric_names.add(raw_name);
        // The test is for None, not for truth, so a threshold of 0 counts as set. One bound is
        // enough.
        if (cfg(metric, "min").is_none() && cfg(metric, "max").is_none())
            value_error(bp::Message()
                            .lit("Liquidity metric '")
                            .str(name)
                            .lit("' must have at least one of min or max threshold set."));
        nb::object transform_name = cfg(metric, "transform");
        // validate_rewrapped calls its validator with the parameters alone, so this wrapper
        // supplies the transform name. It captures the name by value and so holds its own
        // reference for as long as the callable lives.
        validate_rewrapped(nb::cpp_function([transform_name](nb::handle params) {
                               attr("validate_liquidity_metric_transform")(transform_name, params);
                           }),
                           cfg(metric, "transform_params"),
                           bp::Message()
                               .lit("Liquidity metric '")
                               .str(name)
                               .lit("' parameter validation failed: "));
        nb::object feature = cfg(metric, "liquidity_feature");
        // An era without liquidity features fails here on its first metric, with [] as the list of
        // available features.
        if (!bp::contains(feature_names, feature))
            value_error(bp::Message()
                            .lit("Liquidity metric '")
                            .str(name)
                            .lit("' references unknown feature '")
                            .str(feature)
                            .lit("'. Available liquidity features: ")
                            .str(sorted_list_text(feature_names)));
        nb::object target = cfg(metric, "target");
        // An exact match: Weights or PNL is refused.
        if (!text_equals(target, "weights") && !text_equals(target, "pnl"))
            value_error(bp::Message()
                            .lit("Liquidity metric '")
                            .str(name)
                            .lit("' has invalid target '")
                            .str(target)
                            .lit("'. Must be one of 'weights' or 'pnl'."));
    }
    // Without features the matrices are not touched, so None is accepted for them in that case.
    // With features, missing and extra keys both fail: features a and b against keys a and c give
    // expected ['a', 'b'], got ['a', 'c'].
    if (nb::len(feature_names) != 0) {
        nb::object actual = bp::builtin("set")(liquidity_matrices.attr("keys")());
        if (!bp::compare(actual, feature_names, Py_EQ))
            value_error(
                bp::Message()
                    .lit("liquidity_matrices keys do not match liquidity_features: expected ")
                    .str(sorted_list_text(feature_names))
                    .lit(", got ")
                    .str(sorted_list_text(actual)));
    }
}

// ---------------------------------------------------------------- column rules

void validate_column_threshold_rules(nb::handle epochspec, nb::handle column_labels) {
    nb::object rules = cfg(epochspec, "column_threshold_rules");
    // The shared validator goes first, so whatever it raises reaches the caller unchanged and the
    // loop below sees only rules that passed it.
    attr("_shared_validate_column_threshold_rules")(rules, nb::arg("column_labels") = column_labels,
                                                    nb::arg("surface") = "engine");
    for (nb::handle rule : rules) {
        nb::object column = cfg(rule, "column");
        nb::object stat = cfg(rule, "stat");
        // Raises the BacktestError class bound on the module at that moment, not a plain
        // ValueError as the next check does. Column x with stat sharpe is reported as missing stat
        // key 'x_sharpe'.
        if (!bp::contains(column_labels, column))
            bp::raise(attr("BacktestError"),
                      bp::Message()
                          .lit("Threshold rule references missing stat key '")
                          .str(column)
                          .lit("_")
                          .str(stat)
                          .lit("' for unknown column '")
                          .str(column)
                          .lit("'. Available columns: ")
                          .str(column_labels));
        // A bound of 0 counts as set here too, as only None means absent.
        if (cfg(rule, "min").is_none() && cfg(rule, "max").is_none())
            value_error(bp::Message()
                            .lit("Threshold rule for column '")
                            .str(column)
                            .lit("' stat '")
                            .str(stat)
                            .lit("' must have at least one of min or max threshold set."));
    }
}

// `stat` wins over `stat_name`. An empty value is treated like a missing one, so a blank `stat`
// still lets `stat_name` answer, and None means that neither is given.
nb::object custom_stat_rule_stat(nb::handle rule) {
    nb::object stat = cfg_opt(rule, "stat");
    if (!stat.is_none() && bp::truthy(stat)) return stat;
    nb::object stat_name = cfg_opt(rule, "stat_name");
    if (!stat_name.is_none() && bp::truthy(stat_name)) return stat_name;
    return nb::none();
}

// Changes the mapping in place: the score of each label is overwritten, or added if absent, and
// other keys stay. The key has the same form as in live_column_stats, so the two must change
// together.
void zero_quality_scores(nb::handle per_column_stats, nb::handle column_labels) {
    for (nb::handle label : column_labels)
        per_column_stats[bp::Message().str(label).lit("_quality_score").build()] = 0.0;
}

}  // namespace

void define_registry_lookups(nb::module_& m) {
    m.def("_registry_keys", &registry_keys, nb::arg("registry").none());
    // The third argument is called `default` in Python, not `fallback`; callers that pass it by
    // keyword depend on that.
    m.def("_registry_get", &registry_get, nb::arg("registry").none(),
          nb::arg("registered_name").none(), nb::arg("default").none() = nb::none());
    m.def("_require_registry_engine", &require_registry_engine, nb::arg("registry").none(),
          nb::arg("registered_name").none(), nb::arg("engine_kind").none());
}

// none() lets None through the binding to the functions, where it has a meaning: no factor model,
// or the module's own registry.
void define_engine_checks(nb::module_& m) {
    m.def("_custom_stat_rule_stat", &custom_stat_rule_stat, nb::arg("rule").none());
    m.def("_build_column_labels", &build_column_labels, nb::arg("epochspec").none(),
          nb::arg("factor_model").none() = nb::none(),
          nb::arg("pnl_engine_registry").none() = nb::none(),
          nb::arg("cost_engine_registry").none() = nb::none());
    // The first parameter is `eng_config` to Python callers, whatever its name in the C++
    // function.
    m.def("_resolve_pnl_engine_column_labels", &resolve_pnl_engine_column_labels,
          nb::arg("eng_config").none(), nb::arg("engine").none(),
          nb::arg("factor_model").none() = nb::none());
    m.def("_validate_pnl_engines", &validate_pnl_engines, nb::arg("epochspec").none(),
          nb::arg("factor_model").none() = nb::none(),
          nb::arg("pnl_engine_registry").none() = nb::none());
    m.def("_validate_cost_engines", &validate_cost_engines, nb::arg("epochspec").none(),
          nb::arg("cost_engine_registry").none() = nb::none());
    // The matrices have no default, so a caller must pass them, even as None for an era without
    // liquidity features.
    m.def("_validate_liquidity_configs", &validate_liquidity_configs, nb::arg("epochspec").none(),
          nb::arg("liquidity_matrices").none());
    m.def("_validate_column_threshold_rules", &validate_column_threshold_rules,
          nb::arg("epochspec").none(), nb::arg("column_labels").none());
    m.def("_zero_quality_scores", &zero_quality_scores, nb::arg("per_column_stats").none(),
          nb::arg("column_labels").none());
}

}  // namespace brindlecap::backtest_module
