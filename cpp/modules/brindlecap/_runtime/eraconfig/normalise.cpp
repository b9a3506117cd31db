// One raw /eras entry turned into the runtime's era configuration: a copy,
// retired layouts refused (not migrated), pipeline option configurations
// built from the published options, then the fix-up chain and validation.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

// Looks for the key itself, not its value, so a null correlation_max is refused too. any_mapping
// decides whether thresholds of any mapping type are examined or only a real dict: the search
// record passes true, the normalising chain false.
void reject_legacy_correlation_fields(nb::handle data, bool any_mapping) {
    if (has_key(data, "correlation_max"))
        not_ready_plain(
            "legacy era config field 'correlation_max' is not supported; use "
            "signal_pools[].is_correlation_threshold");
    nb::object thresholds = get(data, "thresholds");
    bool examined = any_mapping ? is_mapping(thresholds) : is_dict(thresholds);
    if (examined && has_key(thresholds, "correlation_max"))
        not_ready_plain(
            "legacy era config field 'thresholds.correlation_max' is not supported; use "
            "signal_pools[].is_correlation_threshold");
}

namespace {

void reject_legacy_correlation_aliases(nb::handle data) {
    reject_legacy_correlation_fields(data, false);
}

// Whatever is not public metadata becomes configuration, with its key turned into text. The
// retired-token check therefore sees only the keys that would be kept.
nb::dict pipeline_option_config(nb::handle option) {
    nb::object metadata = g("_PIPELINE_OPTION_PUBLIC_METADATA_KEYS");
    nb::dict config;
    for (nb::handle item : list_of(option.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        if (bp::contains(metadata, kv[0])) continue;
        config[text(kv[0])] = kv[1];
    }
    if (bp::truthy(g("_contains_retired_function_token")(config)))
        not_ready_plain("retired function token in pipeline option config");
    return config;
}

// Fills option_configs on the stage dicts in place. The first pass checks the configurations
// already present on every stage before anything is built, and runs even when pipeline_options is
// absent.
void apply_pipeline_option_configs(nb::handle data) {
    nb::object pipeline = get(data, "transform_pipeline");
    nb::object options = get(data, "pipeline_options");
    if (!is_list(pipeline)) return;
    nb::object retired = g("_contains_retired_function_token");
    for (nb::handle stage : list_of(pipeline)) {
        if (!is_dict(stage)) continue;
        nb::object configs = get(stage, "option_configs");
        if (is_dict(configs) && bp::truthy(retired(configs)))
            not_ready_plain("retired function token in pipeline option config");
    }
    if (!is_mapping(options)) return;
    nb::object build = g("_runtime_pipeline_option_config");
    Py_ssize_t position = 0;
    for (nb::handle stage : list_of(pipeline)) {
        Py_ssize_t at = position++;
        // A stage that already carries an option_configs dict keeps it, even an empty one. The
        // position is advanced first, so skipped stages still count in the error message.
        if (!is_dict(stage) || is_dict(get(stage, "option_configs"))) continue;
        nb::object name = get(stage, "name");
        if (!name.is_none() && !is_str(name))
            not_ready(bp::Message()
                          .lit("invalid era config field: transform_pipeline[")
                          .num(static_cast<long long>(at))
                          .lit("].name"));
        // The name is the lookup key into the options, which is why a name that is neither null
        // nor text is refused first.
        nb::object listed = get(options, name);
        if (!is_list(listed)) continue;
        nb::dict configs;
        for (nb::handle option : list_of(listed)) {
            if (!is_mapping(option)) continue;
            nb::object id = get(option, "option_id");
            if (!nonempty_str(id)) continue;
            // When two options share an option_id, the later one replaces the earlier.
            configs[id] = build(option);
        }
        // A stage with no usable option gets no option_configs key at all, not an empty dict.
        if (nb::len(configs) > 0) set_item(stage, "option_configs", configs);
    }
}

// Takes the buffer length in minutes directly as the row number: 30 gives row 30. A missing,
// unreadable or negative value gives 0.
nb::object derive_epoch_start_row(nb::handle data) {
    nb::object raw = get(data, "buffer_duration_minutes");
    nb::object minutes = raw.is_none() ? nb::object() : try_int(raw);
    if (!minutes.is_valid()) return nb::int_(0);
    return bp::compare(minutes, nb::int_(0), Py_GT) ? minutes : nb::object(nb::int_(0));
}

// Gathers names from three places: the named_universes list, the keys of universe_rules and the
// lists in each pool. The set removes repeats, and because only non-empty text gets in, the final
// sort never compares mixed types.
nb::list allowed_named_universes(nb::handle data) {
    nb::object names = bp::builtin("set")();
    auto add = [&](nb::handle v) {
        if (nonempty_str(v)) names.attr("add")(v);
    };
    nb::object listed = get(data, "named_universes");
    if (bp::truthy(listed))
        for (nb::handle v : listed) add(v);
    nb::object rules = get(data, "universe_rules");
    if (is_dict(rules))
        for (nb::handle k : rules) add(k);
    for (const char* key : {"signal_pools", "strategy_pools"}) {
        nb::object pools = get(data, key);
        if (!is_list(pools)) continue;
        for (nb::handle pool : list_of(pools)) {
            if (!is_dict(pool)) continue;
            nb::object allowed = get(pool, "allowed_named_universes");
            if (bp::truthy(allowed))
                for (nb::handle v : allowed) add(v);
        }
    }
    return nb::borrow<nb::list>(bp::builtin("sorted")(names));
}

// Turns a frequency into minutes, never less than 1. "4h" gives 4 * 60 = 240, "2d" gives 2880, and
// "15m" and "15" both give 15. An empty value is read as "1m".
nb::int_ frequency_duration_minutes(nb::handle value) {
    nb::object raw = bp::truthy(value) ? nb::borrow(value) : nb::object(nb::str("1m"));
    nb::str t = nb::borrow<nb::str>(text(raw).attr("strip")().attr("lower")());
    Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    if (n == 0) return nb::int_(1);
    Py_UCS4 unit = PyUnicode_READ_CHAR(t.ptr(), n - 1);
    bool letter = Py_UNICODE_ISALPHA(unit);
    // A final letter is cut off before parsing; a bare "h" leaves no number and so ends as 1.
    nb::object number = letter ? t[nb::slice(nb::none(), nb::int_(-1), nb::none())] : nb::object(t);
    long long multiplier = 1;
    if (unit == 'h') multiplier = 60;
    if (unit == 'd') multiplier = 1440;
    nb::object count = try_int(number);
    if (!count.is_valid()) return nb::int_(1);
    // Multiplied as Python integers, so a huge count can't overflow the C++ type.
    nb::object product = count.attr("__mul__")(nb::int_(multiplier));
    if (bp::compare(product, nb::int_(1), Py_GT)) return nb::borrow<nb::int_>(product);
    return nb::int_(1);
}

// The copy is shallow: top-level changes stay out of the caller's data, but stages and pools are
// the same objects and are edited in place. The steps run in a fixed order, refusals of old
// layouts first, then defaults, then validation.
nb::dict normalize_epochspec(nb::handle data, nb::handle vocabulary, nb::handle manifest) {
    (void)vocabulary;  // accepted for the callers' signature; not consulted
    nb::dict out = nb::borrow<nb::dict>(bp::builtin("dict")(data));
    // An entry that names its era only by era_id, say 12, gets era_number 12 too. A non-null
    // era_number is left alone.
    if (get(out, "era_number").is_none() && !get(out, "era_id").is_none())
        out["era_number"] = out["era_id"];
    g("_reject_legacy_search_correlation_aliases")(out);
    // Dropped silently, while the old pools key below is refused with an error.
    if (has_key(out, "universes")) PyDict_DelItemString(out.ptr(), "universes");
    if (has_key(out, "pools"))
        not_ready_plain(
            "legacy era config field 'pools' is not supported; use signal_pools and "
            "strategy_pools");
    g("_apply_agent_pipeline_option_configs")(out);
    // Only a null value is derived, so a published 0 stays.
    if (get(out, "epoch_start_row").is_none())
        out["epoch_start_row"] = g("_derive_epoch_start_row")(out);
    g("_derive_agent_pnl_engines")(out);
    g("_normalize_runtime_liquidity_names")(out);
    g("_inject_liquidity_feature_into_transform_pipeline")(out);
    g("_apply_native_backtest_defaults")(out);
    // Goes before the manifest defaults so that the payload's own alias wins: a payload
    // t_signal_is fills T first, and the manifest's T is then ignored.
    g("_apply_runtime_shape_aliases")(out);
    g("_apply_manifest_runtime_metadata_defaults")(out, manifest);
    g("_apply_manifest_found_signal_ids")(out, manifest);
    // Runs after the defaults, so it judges the completed configuration, but before the pool keys
    // are converted, so it still sees those keys as published.
    g("_validate_synced_epochspec")(out);
    g("_reject_betasplit_without_factor_model")(out);
    g("_coerce_pool_universe_keys_to_int")(out);
    return out;
}

}  // namespace

// The chain above calls its helpers through g() by name and not as C++ functions, so these names
// must match the strings used there.
void init_epochspec_normalise(nb::module_& m) {
    m.def("_normalize_epochspec", &normalize_epochspec, nb::arg("data"),
          nb::arg("vocabulary").none(), nb::kw_only(), nb::arg("manifest").none() = nb::none());
    m.def("_reject_legacy_search_correlation_aliases", &reject_legacy_correlation_aliases,
          nb::arg("data"));
    m.def("_runtime_pipeline_option_config", &pipeline_option_config, nb::arg("option"));
    m.def("_apply_agent_pipeline_option_configs", &apply_pipeline_option_configs, nb::arg("data"));
    m.def("_derive_epoch_start_row", &derive_epoch_start_row, nb::arg("data"));
    m.def("_allowed_named_universes_from_runtime_payload", &allowed_named_universes,
          nb::arg("data"));
    m.def("_frequency_duration_minutes", &frequency_duration_minutes, nb::arg("value").none());
}

}  // namespace brindlecap::runtime::boot
