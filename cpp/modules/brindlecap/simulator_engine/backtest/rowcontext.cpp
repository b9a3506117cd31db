// The row context of a stream: built once from the era configuration and the
// engine registries (after the configuration checks), cached in the stream's
// state, and matched on every row by identity and structural fingerprint.
#include <cstdint>

#include "common.hpp"

namespace brindlecap::backtest_module {

namespace {

// A structure compared by equality only: mappings become key-sorted tuples,
// sequences tuples, arrays (dtype, shape, values), floats ("f", repr) so that
// NaN equals itself, records (type, fields); any other object its identity.
nb::object freeze(nb::handle v) {
    bp::RecursionGuard guard(" while fingerprinting the era configuration");
    PyObject* o = v.ptr();
    if (v.is_none() || PyBool_Check(o) || PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o))
        return nb::borrow(v);
    if (PyFloat_Check(o)) return nb::make_tuple("f", bp::repr_of(v));
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        nb::object out = nb::steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = freeze(PySequence_Fast_GET_ITEM(o, i));
            PyTuple_SET_ITEM(out.ptr(), i, item.release().ptr());
        }
        return out;
    }
    if (bp::np::is_array(v))
        return nb::make_tuple("a", bp::str_of(v.attr("dtype")), v.attr("shape"),
                              freeze(v.attr("tolist")()));
    if (PyDict_Check(o) || bp::is_mapping(v)) {
        nb::list items;
        bool text_keys = true;
        for (nb::handle pair : v.attr("items")()) {
            nb::object key = pair[0];
            text_keys = text_keys && PyUnicode_Check(key.ptr());
            items.append(nb::make_tuple(text_keys ? key : freeze(key), freeze(pair[1])));
        }
        if (text_keys) {
            // Distinct text keys order the pairs by themselves.
            if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
            return nb::make_tuple("m", nb::tuple(items));
        }
        nb::list frozen;
        for (nb::handle pair : items) frozen.append(nb::make_tuple(freeze(pair[0]), pair[1]));
        return nb::make_tuple(
            "m", nb::tuple(bp::builtin("sorted")(frozen, nb::arg("key") = bp::builtin("repr"))));
    }
    if (PyAnySet_Check(o)) {
        nb::list out;
        for (nb::handle item : v) out.append(freeze(item));
        return nb::make_tuple(
            "s", nb::tuple(bp::builtin("sorted")(out, nb::arg("key") = bp::builtin("repr"))));
    }
    nb::object type_name = bp::type_name_of(v);
    if (bp::is_instance(v, bp::cached("types.SimpleNamespace")))
        return nb::make_tuple("r", type_name, freeze(v.attr("__dict__")));
    if (bp::truthy(bp::cached("dataclasses.is_dataclass")(v))) {
        nb::list out;
        for (nb::handle f : bp::cached("dataclasses.fields")(v)) {
            nb::object name = f.attr("name");
            out.append(nb::make_tuple(name, freeze(nb::getattr(v, name))));
        }
        return nb::make_tuple("r", type_name, nb::tuple(out));
    }
    if (bp::is_instance(v, bp::cached("enum.Enum")))
        return nb::make_tuple("e", type_name, freeze(v.attr("value")));
    return nb::make_tuple("id", nb::int_(reinterpret_cast<std::uintptr_t>(o)));
}

constexpr const char* kFingerprintFields[] = {
    "pnl_engines",          "cost_engines",
    "feature_catalog",      "buffer_duration_minutes",
    "liquidity_features",   "liquidity_metric_configs",
    "custom_stat_configs",  "custom_stat_threshold_rules",
    "quality_score_preset", "objective_function_preset",
    "weight_quality_rules", "column_threshold_rules",
    "signal_shift",         "epoch_start_row",
    "annualization_factor",
};

nb::object engine_ids(nb::handle entries, nb::handle registry) {
    nb::list ids;
    if (entries.is_none()) return nb::tuple(ids);
    nb::object get = attr("_registry_get");
    nb::object id = bp::builtin("id");
    for (nb::handle entry : entries)
        ids.append(id(get(registry, opt_attr(entry, "registered_name"), nb::none())));
    return nb::tuple(ids);
}

nb::object row_context_fingerprint(nb::handle epochspec, nb::handle factor_model,
                                   nb::handle pnl_registry_in, nb::handle cost_registry_in) {
    nb::object pnl_registry = registry_or_default(pnl_registry_in, "_PNL_ENGINE_REGISTRY");
    nb::object cost_registry = registry_or_default(cost_registry_in, "_COST_ENGINE_REGISTRY");
    nb::list parts;
    for (const char* name : kFingerprintFields)
        parts.append(nb::make_tuple(name, freeze(opt_attr(epochspec, name))));
    nb::object labels =
        factor_model.is_none() ? nb::none() : opt_attr(factor_model, "column_labels");
    parts.append(nb::make_tuple("factor_model", bp::builtin("id")(factor_model), freeze(labels)));
    parts.append(nb::make_tuple("pnl_engine_ids",
                                engine_ids(opt_attr(epochspec, "pnl_engines"), pnl_registry)));
    parts.append(nb::make_tuple("cost_engine_ids",
                                engine_ids(opt_attr(epochspec, "cost_engines"), cost_registry)));
    return nb::tuple(parts);
}

nb::object names_of(nb::handle entries, const char* attribute) {
    nb::list out;
    if (!entries.is_none())
        for (nb::handle e : entries) out.append(freeze(opt_attr(e, attribute)));
    return nb::tuple(out);
}

nb::object continuity_fingerprint(nb::handle epochspec, nb::handle /*pnl_registry*/,
                                  nb::handle /*cost_registry*/, nb::handle column_labels) {
    nb::list wq;
    nb::object rule_name = attr("_weight_quality_rule_name");
    nb::object wq_rules = opt_attr(epochspec, "weight_quality_rules");
    if (!wq_rules.is_none())
        for (nb::handle r : wq_rules) wq.append(freeze(rule_name(r)));
    nb::list custom;
    nb::object rule_stat = attr("_custom_stat_rule_stat");
    nb::object custom_rules = opt_attr(epochspec, "custom_stat_threshold_rules");
    if (!custom_rules.is_none())
        for (nb::handle r : custom_rules) custom.append(freeze(rule_stat(r)));
    nb::list columns;
    nb::object column_rules = opt_attr(epochspec, "column_threshold_rules");
    if (!column_rules.is_none())
        for (nb::handle r : column_rules)
            columns.append(
                nb::make_tuple(freeze(opt_attr(r, "column")), freeze(opt_attr(r, "stat"))));
    return nb::make_tuple(
        freeze(opt_attr(epochspec, "signal_shift")), freeze(opt_attr(epochspec, "epoch_start_row")),
        bp::repr_of(opt_attr(epochspec, "annualization_factor")),
        nb::tuple(bp::builtin("tuple")(column_labels)),
        names_of(opt_attr(epochspec, "pnl_engines"), "name"),
        names_of(opt_attr(epochspec, "cost_engines"), "name"), nb::tuple(wq), nb::tuple(custom),
        nb::tuple(columns), names_of(opt_attr(epochspec, "liquidity_metric_configs"), "name"));
}

bool needs_masked_liquidity_rows(nb::handle epochspec, bool include_custom_stats) {
    nb::object features = opt_attr(epochspec, "liquidity_features");
    if (features.is_none() || !bp::truthy(features)) return false;
    if (bp::truthy(opt_attr(epochspec, "liquidity_metric_configs"))) return true;
    if (include_custom_stats && bp::truthy(opt_attr(epochspec, "custom_stat_configs"))) return true;
    return bp::truthy(opt_attr(epochspec, "pnl_engines"));
}

nb::object build_row_context(nb::handle epochspec, nb::handle factor_model,
                             nb::handle liquidity_rows, nb::handle pnl_registry_in,
                             nb::handle cost_registry_in) {
    nb::object pnl_registry = registry_or_default(pnl_registry_in, "_PNL_ENGINE_REGISTRY");
    nb::object cost_registry = registry_or_default(cost_registry_in, "_COST_ENGINE_REGISTRY");
    attr("_validate_pnl_engines")(epochspec, factor_model, pnl_registry);
    attr("_validate_cost_engines")(epochspec, cost_registry);
    attr("_validate_weight_quality_rules")(epochspec);
    attr("_validate_objective_function_preset")(epochspec);
    attr("_validate_liquidity_configs")(epochspec, liquidity_rows);
    nb::object labels =
        attr("_build_column_labels")(epochspec, factor_model, pnl_registry, cost_registry);
    attr("_validate_column_threshold_rules")(epochspec, labels);
    nb::object custom_names = attr("_validate_custom_stat_configs")(epochspec);
    attr("_validate_custom_stat_threshold_rules")(epochspec, custom_names);
    nb::object quality_preset = attr("_resolve_quality_score_preset")(epochspec);

    nb::object shift = epochspec.attr("signal_shift");
    nb::object epoch_start_row = epochspec.attr("epoch_start_row");
    check_epoch_start(shift, epoch_start_row);
    nb::object ann_factor = epochspec.attr("annualization_factor");

    nb::object engine_for_name = attr("_engine_for_name");
    nb::list wq_checks;
    for (nb::handle rule : epochspec.attr("weight_quality_rules"))
        wq_checks.append(engine_for_name(rule.attr("check")));
    nb::list custom_engines;
    nb::object configs = epochspec.attr("custom_stat_configs");
    if (!configs.is_none())
        for (nb::handle config : configs)
            custom_engines.append(engine_for_name(custom_stat_engine_name(config)));

    nb::object pnl_engines = epochspec.attr("pnl_engines");
    nb::object cost_engines = epochspec.attr("cost_engines");
    bool needs_pnl_row = bp::truthy(pnl_engines) || bp::truthy(configs);
    nb::object metrics = epochspec.attr("liquidity_metric_configs");
    if (!needs_pnl_row && !metrics.is_none())
        for (nb::handle metric : metrics)
            if (text_equals(opt_attr(metric, "target"), "pnl")) needs_pnl_row = true;
    const bool can_defer = era_can_defer_result(epochspec);
    nb::object id = bp::builtin("id");
    return attr("_BacktestRowContext")(
        nb::arg("epochspec_id") = id(epochspec), nb::arg("factor_model_id") = id(factor_model),
        nb::arg("pnl_registry_id") = id(pnl_registry),
        nb::arg("cost_registry_id") = id(cost_registry),
        nb::arg("context_fingerprint") =
            row_context_fingerprint(epochspec, factor_model, pnl_registry, cost_registry),
        nb::arg("continuity_fingerprint") =
            continuity_fingerprint(epochspec, pnl_registry, cost_registry, labels),
        nb::arg("pnl_engine_registry") = pnl_registry,
        nb::arg("cost_engine_registry") = cost_registry, nb::arg("column_labels") = labels,
        nb::arg("custom_stat_names") = custom_names,
        nb::arg("custom_stat_engines") = nb::tuple(custom_engines),
        nb::arg("weight_quality_checks") = nb::tuple(wq_checks),
        nb::arg("quality_preset") = quality_preset, nb::arg("shift") = shift,
        nb::arg("epoch_start_row") = epoch_start_row, nb::arg("ann_factor") = ann_factor,
        nb::arg("P") = nb::len(labels),
        nb::arg("needs_masked_liquidity") = needs_masked_liquidity_rows(epochspec, true),
        nb::arg("needs_auxiliary_rows") = bp::truthy(cost_engines),
        nb::arg("needs_lagged_weights") = bp::truthy(pnl_engines),
        nb::arg("needs_pnl_row") = needs_pnl_row, nb::arg("can_defer_result") = can_defer);
}

bool row_context_matches(nb::handle context, nb::handle epochspec, nb::handle factor_model,
                         nb::handle pnl_registry, nb::handle cost_registry) {
    if (context.is_none()) return false;
    nb::object id = bp::builtin("id");
    if (!bp::compare(context.attr("epochspec_id"), id(epochspec), Py_EQ) ||
        !bp::compare(context.attr("factor_model_id"), id(factor_model), Py_EQ) ||
        !bp::compare(context.attr("pnl_registry_id"), id(pnl_registry), Py_EQ) ||
        !bp::compare(context.attr("cost_registry_id"), id(cost_registry), Py_EQ))
        return false;
    return bp::compare(
        context.attr("context_fingerprint"),
        row_context_fingerprint(epochspec, factor_model, pnl_registry, cost_registry), Py_EQ);
}

nb::object change_summary(nb::handle context) {
    if (context.is_none()) return nb::none();
    return nb::make_tuple(
        nb::make_tuple("shift", context.attr("shift")),
        nb::make_tuple("epoch_start_row", context.attr("epoch_start_row")),
        nb::make_tuple("P", context.attr("P")),
        nb::make_tuple("column_labels", bp::builtin("tuple")(context.attr("column_labels"))),
        nb::make_tuple("continuity", context.attr("continuity_fingerprint")));
}

void assert_row_context_stable(nb::handle context, nb::handle epochspec, nb::handle factor_model,
                               nb::handle pnl_registry, nb::handle cost_registry, nb::handle tick) {
    nb::object tuple = bp::builtin("tuple");
    nb::object labels =
        attr("_build_column_labels")(epochspec, factor_model, pnl_registry, cost_registry);
    nb::object old_labels = tuple(context.attr("column_labels"));
    nb::object new_labels = tuple(labels);
    if (!bp::compare(old_labels, new_labels, Py_EQ))
        bp::raise(attr("BacktestError"), bp::Message()
                                             .lit("Backtest column labels changed during tick ")
                                             .str(tick)
                                             .lit(": ")
                                             .repr(old_labels)
                                             .lit(" -> ")
                                             .repr(new_labels));
    if (!bp::compare(context.attr("continuity_fingerprint"),
                     continuity_fingerprint(epochspec, pnl_registry, cost_registry, labels), Py_EQ))
        bp::raise(attr("BacktestError"), bp::Message()
                                             .lit("Backtest row context changed during tick ")
                                             .str(tick)
                                             .lit(": continuity fingerprint changed"));
    if (!bp::compare(context.attr("context_fingerprint"),
                     row_context_fingerprint(epochspec, factor_model, pnl_registry, cost_registry),
                     Py_EQ))
        bp::raise(attr("BacktestError"), bp::Message()
                                             .lit("Backtest row context changed during tick ")
                                             .str(tick)
                                             .lit(": structural fingerprint changed"));
}

}  // namespace

void check_epoch_start(nb::handle shift, nb::handle epoch_start_row) {
    check_shift(shift);
    if (bp::compare(epoch_start_row, shift, Py_LT))
        value_error(bp::Message()
                        .lit("epoch_start_row=")
                        .str(epoch_start_row)
                        .lit(" must be >= shift=")
                        .str(shift));
}

bool era_can_defer_result(nb::handle epochspec) {
    return !bp::truthy(epochspec.attr("weight_quality_rules")) &&
           !bp::truthy(epochspec.attr("liquidity_metric_configs")) &&
           !bp::truthy(epochspec.attr("custom_stat_configs")) &&
           !bp::truthy(epochspec.attr("column_threshold_rules")) &&
           !bp::truthy(epochspec.attr("custom_stat_threshold_rules"));
}

void define_row_context(nb::module_& m) {
    m.def("_fingerprint_value", &freeze, nb::arg("value").none());
    m.def("_needs_masked_liquidity_rows", &needs_masked_liquidity_rows, nb::arg("epochspec").none(),
          nb::arg("include_custom_stats") = true);
    m.def("_row_context_fingerprint", &row_context_fingerprint, nb::arg("epochspec").none(),
          nb::arg("factor_model").none(), nb::arg("pnl_engine_registry").none(),
          nb::arg("cost_engine_registry").none());
    m.def("_row_context_continuity_fingerprint", &continuity_fingerprint,
          nb::arg("epochspec").none(), nb::arg("pnl_engine_registry").none(),
          nb::arg("cost_engine_registry").none(), nb::arg("column_labels").none());
    m.def("_build_backtest_row_context", &build_row_context, nb::arg("epochspec").none(),
          nb::arg("factor_model").none() = nb::none(),
          nb::arg("liquidity_rows").none() = nb::none(),
          nb::arg("pnl_engine_registry").none() = nb::none(),
          nb::arg("cost_engine_registry").none() = nb::none());
    m.def("_row_context_matches", &row_context_matches, nb::arg("context").none(),
          nb::arg("epochspec").none(), nb::arg("factor_model").none(),
          nb::arg("pnl_engine_registry").none(), nb::arg("cost_engine_registry").none());
    m.def("_row_context_change_summary", &change_summary, nb::arg("context").none());
    m.def("_assert_row_context_stable", &assert_row_context_stable, nb::arg("row_context").none(),
          nb::arg("epochspec").none(), nb::arg("factor_model").none(),
          nb::arg("pnl_engine_registry").none(), nb::arg("cost_engine_registry").none(),
          nb::arg("tick").none());
}

}  // namespace brindlecap::backtest_module
