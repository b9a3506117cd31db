// Statistic-engine lookups and the checks of an era's custom statistics,
// quality-score and objective presets and weight-quality rules.
#include <cmath>

#include "common.hpp"

namespace brindlecap::backtest_module {

namespace {

// A falsy name (None or an empty string) gives None before the registry is asked. Callers test the
// result with is_none() and word the error themselves, so an unknown name is not an error at this
// level.
nb::object engine_for_name(nb::handle registered_name) {
    if (!bp::truthy(registered_name)) return nb::none();
    return attr("STATISTICS_REGISTRY").attr("get")(registered_name);
}

// Sorted so that the error messages built from it list the names in the same order whatever the
// order of registration.
nb::list registered_statistic_names() {
    return nb::borrow<nb::list>(bp::builtin("sorted")(attr("STATISTICS_REGISTRY").attr("keys")()));
}

// Being registered does not imply a usable compute: the quality-score and objective checks ask for
// it here, while the custom-stat and weight-quality checks do not.
bool has_callable_compute(nb::handle o) {
    nb::object compute = opt_attr(o, "compute");
    return !compute.is_none() && PyCallable_Check(compute.ptr());
}

// Walks the configs in order and raises on the first bad one. The returned set holds the output
// names of all accepted engines, which may be more names than there are configs, since one engine
// can promise several outputs.
nb::object validate_custom_stat_configs(nb::handle epochspec) {
    nb::object configs = cfg(epochspec, "custom_stat_configs");
    nb::set seen;
    // No configs gives an empty set rather than None, so the result can be used for membership
    // tests as it is.
    if (configs.is_none() || !bp::truthy(configs)) return seen;
    // An engine output may not take one of these three names; the test below is an exact match on
    // the name.
    nb::object reserved =
        bp::builtin("set")(nb::make_tuple("avg_turnover", "delta_exposure", "max_weight"));
    for (nb::handle config : configs) {
        nb::object name = custom_stat_engine_name(config);
        nb::object engine = engine_for_name(name);
        if (engine.is_none())
            value_error(bp::Message()
                            .lit("Unknown custom stat engine '")
                            .str(name)
                            .lit("'. Registered engines: ")
                            .str(registered_statistic_names()));
        // Missing params become an empty dict, and the same object then goes to both
        // validate_params and get_warmup_rows.
        nb::object params = cfg_or(config, "params", nb::dict());
        validate_rewrapped(engine.attr("validate_params"), params,
                           bp::Message()
                               .lit("Custom stat engine '")
                               .str(name)
                               .lit("' parameter validation failed: "));
        // Asked for after validate_params has accepted the params, because the row count is
        // computed from them.
        nb::object warmup = engine.attr("get_warmup_rows")(params);
        nb::object buffer = cfg(epochspec, "buffer_duration_minutes");
        // The warmup may fill the buffer exactly: with a buffer of 30, a warmup of 30 passes and
        // 31 raises.
        if (bp::compare(warmup, buffer, Py_GT)) warmup_error("Custom stat", name, warmup, buffer);
        nb::object outputs = opt_attr(engine, "output_names");
        // An engine that declares no output names, or an empty collection of them, is taken to
        // produce one stat under its registered name.
        if (outputs.is_none() || !bp::truthy(outputs)) outputs = nb::make_tuple(name);
        // Names must be unique across all configs, not just within one. If the first engine
        // promises a and b and the second promises b, the second raises. Outputs belong to the
        // engine and not to its params, so a second config for the same engine meets its own names
        // in `seen` and raises too.
        for (nb::handle output : outputs) {
            if (bp::contains(reserved, output))
                value_error(bp::Message()
                                .lit("Custom stat engine '")
                                .str(name)
                                .lit("' uses reserved stat name '")
                                .str(output)
                                .lit("'. Reserved names: ")
                                .str(sorted_list_text(reserved)));
            if (bp::contains(seen, output))
                value_error(bp::Message()
                                .lit("Duplicate custom stat name '")
                                .str(output)
                                .lit("' across custom stat engines"));
            seen.add(output);
        }
    }
    return seen;
}

// `available` needs to support membership tests and be listable for the message; the set of
// accepted output names fits. A rule's stat is extracted by the module's `_custom_stat_rule_stat`,
// so the lookup follows that function if it is changed.
void validate_custom_stat_threshold_rules(nb::handle epochspec, nb::handle available) {
    for (nb::handle rule : cfg(epochspec, "custom_stat_threshold_rules")) {
        nb::object stat = attr("_custom_stat_rule_stat")(rule);
        if (!bp::contains(available, stat))
            value_error(bp::Message()
                            .lit("Custom stat threshold references unknown stat '")
                            .str(stat)
                            .lit("'. Available stats: ")
                            .str(sorted_list_text(available)));
        // A bound counts as given when it is not None, so a min of 0 is enough on its own.
        if (cfg_opt(rule, "min").is_none() && cfg_opt(rule, "max").is_none())
            value_error(bp::Message()
                            .lit("Custom stat threshold for '")
                            .str(stat)
                            .lit("' must specify at least one of min or max"));
    }
}

// Compares keys first and values second, so by the time a value is looked at its stat name is
// known to be a promised one.
void validate_custom_stat_result(nb::handle engine_name, nb::handle output_names,
                                 nb::handle result_dict) {
    nb::object set = bp::builtin("set");
    // Both sides become sets, so order and repeats in output_names do not matter. Promised a, b
    // against returned b, a passes; a missing or an extra key raises.
    nb::object promised = set(output_names);
    nb::object returned = set(result_dict.attr("keys")());
    if (!bp::compare(promised, returned, Py_EQ))
        value_error(bp::Message()
                        .lit("Custom stat engine '")
                        .str(engine_name)
                        .lit("' returned unexpected keys. Expected ")
                        .str(sorted_list_text(promised))
                        .lit(", got ")
                        .str(sorted_list_text(returned)));
    for (nb::handle pair : result_dict.attr("items")()) {
        nb::object value = pair[1];
        // NaN and both infinities are refused. A value that is not a number makes math.isfinite
        // itself raise a TypeError, which leaves here without the engine's name in it.
        if (!bp::truthy(bp::call("math.isfinite", value)))
            value_error(bp::Message()
                            .lit("Custom stat engine '")
                            .str(engine_name)
                            .lit("' returned non-finite value for stat '")
                            .str(pair[0])
                            .lit("': ")
                            .str(value));
    }
}

// Returns the object whose compute will be called: the registered engine when the preset is text,
// or the preset itself when it is an object with a callable compute. Nothing is called or
// instantiated here.
nb::object resolve_quality_score_preset(nb::handle epochspec) {
    nb::object preset = cfg_opt(epochspec, "quality_score_preset");
    if (preset.is_none())
        bp::raise(bp::ValueError(), "quality_score_preset must be explicitly configured");
    if (PyUnicode_Check(preset.ptr())) {
        // Stripping serves just to detect blank text. The lookup below uses the name as written,
        // surrounding spaces included.
        if (!bp::truthy(preset.attr("strip")()))
            bp::raise(bp::ValueError(), "quality_score_preset must be explicitly configured");
        nb::object engine = engine_for_name(preset);
        if (engine.is_none())
            value_error(bp::Message()
                            .lit("Unknown quality score preset '")
                            .str(preset)
                            .lit("'. Registered presets: ")
                            .str(registered_statistic_names()));
        // A registered engine without compute gets its own message below, so that it is not
        // mistaken for a misspelt name.
        if (has_callable_compute(engine)) return engine;
        value_error(bp::Message()
                        .lit("Statistic engine '")
                        .str(preset)
                        .lit("' cannot compute quality scores"));
    }
    if (has_callable_compute(preset)) return preset;
    bp::raise(bp::ValueError(),
              "quality_score_preset must be a registered preset name or an object with callable "
              "compute(...)");
}

void validate_objective_function_preset(nb::handle epochspec) {
    nb::object preset = cfg(epochspec, "objective_function_preset");
    // Text presets alone are checked; None or an object is accepted here without a look at its
    // compute.
    if (!PyUnicode_Check(preset.ptr())) return;
    nb::object engine = engine_for_name(preset);
    // Unlike the quality-score check, an unregistered name and an engine without a callable
    // compute share one message.
    if (engine.is_none() || !has_callable_compute(engine))
        value_error(bp::Message()
                        .lit("Unknown objective function preset '")
                        .str(preset)
                        .lit("'. Registered presets: ")
                        .str(registered_statistic_names()));
}

// One identity per weight-quality rule everywhere (the checks, the row
// kernel and the gate): the rule's `name` when it has one, else its `metric`,
// under which the gate reads the rule's value.
nb::object weight_quality_rule_name(nb::handle rule) {
    // Rules may be mappings or objects with attributes, and both forms give the same identity.
    // Just None falls through to `metric`: an empty name is kept as the identity.
    nb::object name =
        bp::is_mapping(rule) ? gs::get(rule, nb::str("name"), nb::none()) : cfg_opt(rule, "name");
    if (!name.is_none()) return name;
    return bp::is_mapping(rule) ? gs::get(rule, nb::str("metric"), nb::none())
                                : cfg_opt(rule, "metric");
}

void validate_weight_quality_rules(nb::handle epochspec) {
    // Holds the resolved identities, so a nameless rule on metric x collides with a rule named x,
    // and two nameless rules on one metric collide with each other.
    nb::set seen;
    for (nb::handle rule : cfg(epochspec, "weight_quality_rules")) {
        nb::object name = weight_quality_rule_name(rule);
        if (bp::contains(seen, name))
            value_error(
                bp::Message().lit("Duplicate weight quality rule name '").str(name).lit("'"));
        seen.add(name);
        nb::object check = cfg(rule, "check");
        // As with the custom-stat thresholds, the test is for None, so a threshold of 0 counts as
        // set.
        if (cfg(rule, "min").is_none() && cfg(rule, "max").is_none())
            value_error(bp::Message()
                            .lit("Weight quality rule '")
                            .str(name)
                            .lit("' must have at least one of min or max threshold set."));
        nb::object category = cfg(rule, "category");
        if (!text_equals(category, "structural") && !text_equals(category, "quality"))
            value_error(bp::Message()
                            .lit("Weight quality rule '")
                            .str(name)
                            .lit("' has invalid category '")
                            .str(category)
                            .lit("'. Must be one of 'structural' or 'quality'."));
        // The engine is chosen by `check`, not by the rule's name, so several rules may share one
        // engine as long as their names differ.
        nb::object engine = engine_for_name(check);
        if (engine.is_none())
            value_error(bp::Message()
                            .lit("Unknown weight quality check '")
                            .str(check)
                            .lit("'. Registered checks: ")
                            .str(registered_statistic_names()));
        // The params go to the validator as the rule holds them, with no empty dict put in for
        // None as the custom-stat check does.
        validate_rewrapped(engine.attr("validate_params"), cfg(rule, "params"),
                           bp::Message()
                               .lit("Weight quality check '")
                               .str(check)
                               .lit("' parameter validation failed: "));
    }
}

}  // namespace

// The .none() marks let a Python None reach the functions, which then give their own result or
// error (`_engine_for_name(None)` returns None) instead of failing on the signature.
void define_statistic_checks(nb::module_& m) {
    m.def("_registered_statistic_names", &registered_statistic_names);
    m.def("_engine_for_name", &engine_for_name, nb::arg("registered_name").none());
    m.def("_validate_custom_stat_configs", &validate_custom_stat_configs,
          nb::arg("epochspec").none());
    m.def("_validate_custom_stat_threshold_rules", &validate_custom_stat_threshold_rules,
          nb::arg("epochspec").none(), nb::arg("available_stat_names").none());
    m.def("_resolve_quality_score_preset", &resolve_quality_score_preset,
          nb::arg("epochspec").none());
    m.def("_validate_weight_quality_rules", &validate_weight_quality_rules,
          nb::arg("epochspec").none());
    m.def("_validate_objective_function_preset", &validate_objective_function_preset,
          nb::arg("epochspec").none());
    m.def("_validate_custom_stat_result", &validate_custom_stat_result,
          nb::arg("engine_name").none(), nb::arg("output_names").none(),
          nb::arg("result_dict").none());
    m.def("_weight_quality_rule_name", &weight_quality_rule_name, nb::arg("rule").none());
}

}  // namespace brindlecap::backtest_module
