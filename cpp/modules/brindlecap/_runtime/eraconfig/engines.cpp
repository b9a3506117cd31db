// The concrete PnL engine list from the agent-facing allow-list and the
// engine definitions that travel with the era, and the defaults that the
// native backtest configuration needs.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::dict engine_definition_by_name(nb::handle data) {
    nb::dict indexed;
    nb::object definitions = get(data, "motorspecs");
    if (!is_mapping(definitions)) return indexed;
    for (nb::handle item : list_of(definitions.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        nb::handle group = kv[1];
        if (!is_list(group)) continue;
        Py_ssize_t position = 0;
        for (nb::handle element : list_of(group)) {
            Py_ssize_t at = position++;
            if (!is_mapping(element)) continue;
            // The list is read by every engine built from the definition.
            nb::object required = get(element, "required_liquidity_features");
            if (!required.is_none() && !is_list(required) && !PyTuple_Check(required.ptr()))
                not_ready(bp::Message()
                              .lit("invalid era config field: motorspecs.")
                              .str(kv[0])
                              .lit("[")
                              .num(static_cast<long long>(at))
                              .lit("].required_liquidity_features"));
            for (const char* key : {"registered_name", "name"}) {
                nb::object name = get(element, key);
                if (nonempty_str(name)) indexed[name] = element;
            }
        }
    }
    return indexed;
}

void derive_agent_pnl_engines(nb::handle data) {
    if (is_list(get(data, "pnl_engines"))) return;
    nb::object allowed = get(data, "allowed_pnl_engines");
    if (!is_list(allowed)) return;
    nb::object definitions = g("_engine_definition_by_name")(data);
    nb::object pub = g("_published_liquidity_feature_name");
    nb::list engines, liquidity;
    for (nb::handle element : list_of(allowed)) {
        if (!is_mapping(element)) continue;
        nb::object registered = get(element, "registered_name");
        if (!bp::truthy(registered)) registered = get(element, "name");
        if (!nonempty_str(registered)) continue;
        nb::object definition = get(definitions, registered);
        if (!bp::truthy(definition)) definition = nb::dict();
        nb::object defaults = get(definition, "default_params");
        nb::dict params = is_mapping(defaults) ? bp::dict_copy(defaults) : nb::dict();
        nb::object overrides = get(element, "overrides");
        if (is_mapping(overrides)) params.attr("update")(overrides);
        nb::object feature = get(params, "liquidity_feature");
        if (is_str(feature)) params["liquidity_feature"] = pub(feature);
        nb::object display = get(element, "name");
        if (!bp::truthy(display)) display = get(definition, "name");
        if (!bp::truthy(display)) display = registered;
        nb::dict entry;
        entry["name"] = display;
        entry["registered_name"] = registered;
        entry["params"] = params;
        engines.append(entry);
        nb::object required = get(definition, "required_liquidity_features");
        if (bp::truthy(required))
            for (nb::handle item : required)
                if (nonempty_str(item)) liquidity.append(pub(item));
        nb::object own = get(params, "liquidity_feature");
        if (nonempty_str(own)) liquidity.append(pub(own));
    }
    if (nb::len(engines) > 0) set_item(data, "pnl_engines", engines);
    if (nb::len(liquidity) == 0) return;
    nb::list unique;
    for (nb::handle name : liquidity)
        if (!bp::contains(unique, name)) unique.append(name);
    if (!bp::truthy(get(data, "liquidity_feature_hashes")))
        set_item(data, "liquidity_feature_hashes", list_of(unique));
    if (!bp::truthy(get(data, "liquidity_features")))
        set_item(data, "liquidity_features", list_of(unique));
}

nb::object documented_epochspec_default(nb::handle field_name) {
    nb::str message = bp::Message()
                          .lit("native backtest defaults require documented EraConfig.")
                          .str(field_name)
                          .lit(" default")
                          .build();
    nb::object fallback;
    try {
        nb::object module = g("_import_src_epochspec")();
        nb::object rationales = module.attr("_explicit_optional_epochspec_field_rationales")();
        if (!is_mapping(rationales) || !bp::contains(rationales, field_name))
            bp::raise(PyExc_LookupError, bp::Message()
                                             .lit("EraConfig.")
                                             .str(field_name)
                                             .lit(" lacks a documented rationale"));
        nb::object cls = module.attr("EraConfig");
        nb::object fields = attr_or(cls, "__dataclass_fields__", nb::dict());
        nb::object field = fields[field_name];
        nb::object value = field.attr("default");
        if (!value.is(g("MISSING"))) fallback = value;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object failure = nb::borrow(e.value());
        g("_raise_runtime_not_ready")(message, failure);
    }
    if (!fallback.is_valid()) {
        nb::object error =
            bp::make_exception(PyExc_LookupError, bp::Message()
                                                      .lit("EraConfig.")
                                                      .str(field_name)
                                                      .lit(" has no dataclass default")
                                                      .build());
        g("_raise_runtime_not_ready")(message, error);
    }
    return fallback;
}

void apply_native_backtest_defaults(nb::handle data) {
    nb::object nested = get(data, "epochspec");
    for (const char* key :
         {"cost_engines", "feature_catalog", "liquidity_metric_configs", "column_threshold_rules",
          "weight_quality_rules", "custom_stat_configs", "custom_stat_threshold_rules"})
        if (!has_key(data, key)) set_item(data, key, nb::list());
    nb::object preset_key = g("_OBJECTIVE_FUNCTION_PRESET_FIELD");
    if (!bp::contains(data, preset_key)) {
        nb::object preset;
        if (is_mapping(nested) && bp::contains(nested, preset_key))
            preset = nested[preset_key];
        else
            preset = g("_documented_epochspec_default")(preset_key);
        data[preset_key] = preset;
    }
    for (const char* key : {"turnover_max", "delta_exposure_max", "max_weight_max"})
        if (!has_key(data, key)) set_item(data, key, nb::none());
    if (!has_key(data, "allowed_cost_engines")) set_item(data, "allowed_cost_engines", nb::list());
}

}  // namespace

void init_epochspec_engines(nb::module_& m) {
    m.def("_engine_definition_by_name", &engine_definition_by_name, nb::arg("data"));
    m.def("_derive_agent_pnl_engines", &derive_agent_pnl_engines, nb::arg("data"));
    m.def("_documented_epochspec_default", &documented_epochspec_default,
          nb::arg("field_name").none());
    m.def("_apply_native_backtest_defaults", &apply_native_backtest_defaults, nb::arg("data"));
}

}  // namespace brindlecap::runtime::boot
