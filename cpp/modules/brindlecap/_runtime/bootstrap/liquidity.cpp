// One published name for the era's liquidity feature. The era configuration,
// the engines, the transform pipeline and the backtest plan may name it under
// an alias or under the vault's native name; every such name is rewritten to
// the published one here (or from it to the native one for the plan).

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::object published(nb::handle value) {
    if (value.is_none()) return g("_DEFAULT_DOLLAR_VOLUME_FEATURE");
    nb::str name = text(value);
    nb::object aliases = g("_DOLLAR_VOLUME_FEATURE_ALIASES");
    if (bp::contains(aliases, name)) return aliases[name];
    return name;
}

nb::object first_liquidity_feature_name(nb::handle data) {
    nb::object pub = g("_published_liquidity_feature_name");
    nb::object hashes = get(data, "liquidity_feature_hashes");
    if (bp::truthy(hashes)) return pub(hashes[nb::int_(0)]);
    nb::object features = get(data, "liquidity_features");
    if (!bp::truthy(features)) return nb::none();
    for (nb::handle entry : features) {
        if (is_str(entry)) return pub(entry);
        if (is_mapping(entry)) {
            nb::object v = first_true(entry, {"feature_hash", "feature_name", "name"});
            if (bp::truthy(v)) return pub(v);
        }
        for (const char* name : {"feature_hash", "feature_name"}) {
            nb::object v = attr_or(entry, name);
            if (bp::truthy(v)) return pub(v);
        }
    }
    return nb::none();
}

// Replaces the string values under `keys` of a dict by their published names.
void publish_keys(nb::dict d, std::initializer_list<const char*> keys) {
    nb::object pub = g("_published_liquidity_feature_name");
    for (const char* key : keys) {
        nb::object v = get(d, key);
        if (is_str(v)) d[key] = pub(v);
    }
}

nb::object normalize_feature_entry(nb::handle entry) {
    if (is_str(entry)) return g("_published_liquidity_feature_name")(entry);
    if (is_mapping(entry)) {
        nb::dict copy = bp::dict_copy(entry);
        publish_keys(copy, {"feature_hash", "feature_name", "name"});
        return copy;
    }
    if (!PyObject_HasAttrString(entry.ptr(), "feature_name")) return nb::borrow(entry);
    nb::object data = g("_plain_runtime_data")(entry);
    if (is_dict(data))
        publish_keys(nb::borrow<nb::dict>(data), {"feature_hash", "feature_name", "name"});
    return g("_attr_runtime_config")(data);
}

nb::object normalize_feature_list(nb::handle value) {
    if (!is_list(value)) return nb::borrow(value);
    nb::list out;
    nb::object norm = g("_normalize_liquidity_feature_entry");
    for (nb::handle e : list_of(value)) out.append(norm(e));
    return out;
}

nb::object normalize_param_map(nb::handle params) {
    if (!is_mapping(params)) return nb::borrow(params);
    nb::dict copy = bp::dict_copy(params);
    publish_keys(copy, {"liquidity_feature", "liquidity_feature_hash"});
    return copy;
}

nb::list publish_strings(nb::handle items) {
    nb::list out;
    nb::object pub = g("_published_liquidity_feature_name");
    for (nb::handle v : list_of(items)) out.append(is_str(v) ? pub(v) : nb::borrow(v));
    return out;
}

nb::object normalize_engine_fields(nb::handle entry) {
    if (!is_mapping(entry)) return nb::borrow(entry);
    nb::dict copy = bp::dict_copy(entry);
    nb::object norm = g("_normalize_liquidity_param_map");
    for (const char* key : {"params", "default_params", "overrides"})
        if (has_key(copy, key)) copy[key] = norm(copy[key]);
    nb::object required = get(copy, "required_liquidity_features");
    if (is_list(required)) copy["required_liquidity_features"] = publish_strings(required);
    return copy;
}

void normalize_runtime_liquidity_names(nb::handle data) {
    nb::object hashes = get(data, "liquidity_feature_hashes");
    if (is_list(hashes)) set_item(data, "liquidity_feature_hashes", publish_strings(hashes));
    if (has_key(data, "liquidity_features"))
        set_item(data, "liquidity_features",
                 g("_normalize_liquidity_feature_list")(data["liquidity_features"]));
    nb::object engine_norm = g("_normalize_engine_liquidity_fields");
    for (const char* key : {"pnl_engines", "allowed_pnl_engines"}) {
        nb::object engines = get(data, key);
        if (!is_list(engines)) continue;
        nb::list out;
        for (nb::handle e : list_of(engines)) out.append(engine_norm(e));
        set_item(data, key, out);
    }
    nb::object specs = get(data, "motorspecs");
    if (is_mapping(specs)) {
        nb::dict out;
        for (nb::handle item : specs.attr("items")()) {
            nb::tuple kv = bp::pair_of(item);
            if (is_list(kv[1])) {
                nb::list group;
                for (nb::handle e : list_of(kv[1])) group.append(engine_norm(e));
                out[kv[0]] = group;
            } else {
                out[kv[0]] = kv[1];
            }
        }
        set_item(data, "motorspecs", out);
    }
}

bool bucket_component(nb::handle component) {
    if (eq(get(component, "name"), "latitudinal_normalisation_7c86a5")) return true;
    nb::object config = get(component, "config");
    if (!is_dict(config)) return false;
    for (const char* key : {"top_bucket_weight", "bucket_count", "tail_shape", "tail_decay"})
        if (has_key(config, key)) return true;
    return false;
}

void inject_liquidity_feature(nb::handle data) {
    nb::object feature = g("_first_liquidity_feature_name")(data);
    if (!bp::truthy(feature)) feature = nb::str("all_dollar_volume");
    nb::object pipeline = get(data, "transform_pipeline");
    if (!is_list(pipeline)) return;
    nb::object pub = g("_published_liquidity_feature_name");
    for (nb::handle stage : list_of(pipeline)) {
        if (!is_dict(stage)) continue;
        nb::object configs = get(stage, "option_configs");
        if (!is_dict(configs)) continue;
        for (nb::handle option : list_of(configs.attr("values")())) {
            if (!is_dict(option)) continue;
            nb::object composite = get(option, "composite");
            if (!is_list(composite)) continue;
            for (nb::handle component : list_of(composite)) {
                if (!is_dict(component) || !bucket_component(component)) continue;
                if (!has_key(component, "config")) set_item(component, "config", nb::dict());
                nb::object config = component["config"];
                if (!is_dict(config)) continue;
                nb::object current = get(config, "liquidity_feature");
                if (current.is_none())
                    set_item(config, "liquidity_feature", feature);
                else if (is_str(current))
                    set_item(config, "liquidity_feature", pub(current));
            }
        }
    }
}

nb::list runtime_liquidity_features(nb::handle entries) {
    nb::list out;
    if (!bp::truthy(entries)) return out;
    nb::object bag = g("SimpleNamespace");
    for (nb::handle entry : entries) {
        if (is_str(entry)) {
            out.append(bag(nb::arg("feature_name") = entry));
        } else if (is_mapping(entry)) {
            nb::object v = get(entry, "feature_name");
            if (!bp::truthy(v)) v = get(entry, "name");
            if (v.is_none()) continue;
            out.append(bag(nb::arg("feature_name") = text(v)));
        } else if (PyObject_HasAttrString(entry.ptr(), "feature_name")) {
            out.append(entry);
        }
    }
    return out;
}

nb::object canonical_matrices(nb::handle matrices) {
    if (!is_mapping(matrices)) return nb::borrow(matrices);
    nb::dict out;
    nb::object pub = g("_published_liquidity_feature_name");
    for (nb::handle item : matrices.attr("items")()) {
        nb::tuple kv = bp::pair_of(item);
        out[pub(kv[0])] = kv[1];
    }
    return out;
}

nb::dict native_name_map(nb::handle native_names) {
    nb::dict out;
    if (!bp::truthy(native_names)) return out;
    nb::object pub = g("_published_liquidity_feature_name");
    for (nb::handle name : native_names) {
        nb::str native = text(name);
        nb::object p = pub(native);
        if (!eq(p, native)) out[p] = native;
    }
    return out;
}

nb::object replace_names(nb::handle value, nb::handle name_map) {
    bp::RecursionGuard guard("_replace_liquidity_names");
    nb::object again = g("_replace_liquidity_names");
    if (is_str(value)) return name_map.attr("get")(value, value);
    if (is_mapping(value)) {
        nb::dict out;
        for (nb::handle item : list_of(value.attr("items")())) {
            nb::tuple kv = bp::pair_of(item);
            out[kv[0]] = again(kv[1], name_map);
        }
        return out;
    }
    PyObject* d = PyObject_GetAttrString(value.ptr(), "__dict__");
    if (d && PyDict_Check(d) && !PyCallable_Check(value.ptr())) {
        nb::dict attrs = nb::steal<nb::dict>(d);
        nb::dict out;
        for (nb::handle item : dict_items(attrs)) {
            nb::tuple kv = nb::borrow<nb::tuple>(item);
            if (is_str(kv[0]) && PyUnicode_GET_LENGTH(kv[0].ptr()) > 0 &&
                PyUnicode_READ_CHAR(kv[0].ptr(), 0) == '_')
                continue;
            out[kv[0]] = again(kv[1], name_map);
        }
        return out;
    }
    Py_XDECREF(d);
    PyErr_Clear();
    if (is_list(value)) {
        nb::list out;
        for (nb::handle v : list_of(value)) out.append(again(v, name_map));
        return out;
    }
    if (is_tuple(value)) {
        nb::list out;
        for (nb::handle v : list_of(value)) out.append(again(v, name_map));
        return nb::tuple(out);
    }
    return nb::borrow(value);
}

nb::object plan_config_with_native_names(nb::handle plan_config, nb::handle native_names) {
    nb::object name_map = g("_native_liquidity_name_map")(native_names);
    if (nb::len(name_map) == 0) return nb::borrow(plan_config);
    nb::object data = g("_plain_runtime_data")(plan_config);
    nb::object replace = g("_replace_liquidity_names");
    for (const char* key :
         {"liquidity_feature_hashes", "liquidity_features", "liquidity_metric_configs",
          "pnl_engines", "allowed_pnl_engines", "motorspecs"})
        if (has_key(data, key)) set_item(data, key, replace(data[key], name_map));
    set_item(data, "liquidity_features",
             g("_runtime_liquidity_features")(get(data, "liquidity_features", nb::list())));
    return g("_attr_runtime_config")(data);
}

}  // namespace

void init_liquidity(nb::module_& m) {
    m.def("_published_liquidity_feature_name", &published, nb::arg("value").none());
    m.def("_first_liquidity_feature_name", &first_liquidity_feature_name, nb::arg("data"));
    m.def("_normalize_liquidity_feature_entry", &normalize_feature_entry, nb::arg("entry").none());
    m.def("_normalize_liquidity_feature_list", &normalize_feature_list, nb::arg("value").none());
    m.def("_normalize_liquidity_param_map", &normalize_param_map, nb::arg("params").none());
    m.def("_normalize_engine_liquidity_fields", &normalize_engine_fields, nb::arg("entry").none());
    m.def("_normalize_runtime_liquidity_names", &normalize_runtime_liquidity_names,
          nb::arg("data"));
    m.def("_inject_liquidity_feature_into_transform_pipeline", &inject_liquidity_feature,
          nb::arg("data"));
    m.def("_runtime_liquidity_features", &runtime_liquidity_features, nb::arg("entries").none());
    m.def("_canonical_liquidity_matrices_for_materialized_path", &canonical_matrices,
          nb::arg("matrices").none());
    m.def("_native_liquidity_name_map", &native_name_map, nb::arg("native_names").none());
    m.def("_replace_liquidity_names", &replace_names, nb::arg("value").none(), nb::arg("name_map"));
    m.def("_plan_config_with_native_liquidity_names", &plan_config_with_native_names,
          nb::arg("plan_config").none(), nb::arg("native_names").none());
}

}  // namespace brindlecap::runtime::boot
