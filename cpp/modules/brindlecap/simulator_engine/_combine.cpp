// Appends an era's transform pipeline to a signal graph: every transform step
// becomes a rotation node over the graph built so far, with the feature leaves
// (liquidity, bucket, factor loadings) that its operator reads.
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Works as one pass in combine_graph: it resolves an option for each stage, expands the option
// into steps, and for each step checks the token, the registry and the data requirements before it
// collects leaves and wraps the graph built so far in a new node. The other functions are parts of
// that pass, and the module also exposes them to Python one by one. They fetch Python classes and
// constants from the module through g_module, so module initialisation has to set it before any of
// them runs. Naming factor leaves can also write arrays into the epochspec's stage data, so a step
// may change state outside the graph.
PyObject* g_module = nullptr;

// Looks the attribute up on each call and keeps no copy, so replacing it on the module takes
// effect at the next use. A name that module initialisation did not set raises an attribute error
// here.
nb::object mod(const char* name) { return nb::handle(g_module).attr(name); }
nb::str S(const char* s) { return nb::str(s); }

// list(iterable): a new list of the items (nb::list(handle) would only borrow).
nb::list to_list(nb::handle h) {
    PyObject* l = PySequence_List(h.ptr());
    if (!l) throw nb::python_error();
    // PySequence_List returns a new reference, so steal takes it over; borrowing it would add a
    // second count and leak the list.
    return nb::steal<nb::list>(l);
}

// Being noreturn lets functions such as bucket_feature end in a refusal without a return value
// after it.
[[noreturn]] void refuse(const bp::Message& msg) { bp::raise(mod("EvaluationError"), msg); }

// The most factors a factor-neutralisation stage may name by count.
constexpr long long kMaxFactorCount = 1LL << 16;

bool is_str(nb::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
bool is_list_or_tuple(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The value under `key` of a mapping, or None.
nb::object get_or_none(nb::handle mapping, const char* key) {
    // A missing key and a key stored as None look the same to the caller. Code that must tell them
    // apart tests with contains first.
    return mapping.attr("get")(S(key), nb::none());
}

// None in gives None out, so lookups can be chained: factor_loadings_features reads factor_model
// and then loadings_feature without testing the step between.
nb::object attr_or_none(nb::handle o, const char* name) {
    if (o.is_none()) return nb::none();
    return bp::getattr_or(o, name, nb::none());
}

// ---------------------------------------------------------------- stage configuration

nb::object pool_id_from_epochspec(nb::handle epochspec) {
    if (epochspec.is_none()) return nb::none();
    nb::object pool = attr_or_none(epochspec, "pool_id");
    // An empty or zero pool_id counts as absent and falls through to universe_tag, which is
    // returned as it stands.
    if (!pool.is_none() && bp::truthy(pool)) return pool;
    return attr_or_none(epochspec, "universe_tag");
}

// The shape expected of the choices depends on the pool id. Without one they are flat, {stage:
// option}; with one they are nested, so for pool "A" the mapping {"A": {"s1": "x"}} yields {"s1":
// "x"}.
nb::object resolve_metaparameters(nb::handle metaparameters, nb::handle pipeline,
                                  nb::handle epochspec) {
    nb::object mp = metaparameters.is_none() ? nb::object(nb::dict()) : nb::borrow(metaparameters);
    nb::object pool_id = pool_id_from_epochspec(epochspec);
    nb::object stage_names = nb::steal(PySet_New(nullptr));
    for (nb::handle stage : pipeline) {
        nb::object name = stage.attr("name");
        if (!name.is_none()) PySet_Add(stage_names.ptr(), name.ptr());
    }
    // Entries for stage names the pipeline does not have are dropped: one
    // mapping of choices serves pipelines that differ between pools.
    auto filter_unknown = [&](nb::handle values) {
        nb::dict out;
        nb::object items = values.attr("items")();
        for (nb::handle kv : items)
            if (bp::contains(stage_names, kv[0])) out[kv[0]] = kv[1];
        return out;
    };
    nb::object pool_mp = mp;
    // An empty mapping skips the pool lookup, so a caller with no choices need not nest anything.
    // A non-empty one must hold a mapping for this pool: a flat {"s1": "x"} gives None for pool
    // "A" and is refused.
    if (!pool_id.is_none() && bp::truthy(mp)) {
        nb::object selected = mp.attr("get")(pool_id, nb::none());
        if (!bp::is_mapping(selected))
            refuse(bp::Message() << "pool-scoped metaparameters must be nested as {pool_id: "
                                    "{stage: option}} for pool_id="
                                 << bp::Repr{pool_id});
        pool_mp = selected;
    }
    try {
        return mod("resolve_metaparameters_for_pool")(filter_unknown(pool_mp), pipeline, pool_id);
    } catch (nb::python_error& e) {
        // Only MetaparameterError is turned into EvaluationError; other exceptions pass through
        // unchanged. The reworded text matches the "Available:" wording that combine_graph uses
        // for an invalid option.
        if (!e.matches(mod("MetaparameterError"))) throw;
        nb::object caught = bp::caught_value(e);
        nb::object text = bp::str_of(caught).attr("replace")("Valid options:", "Available:");
        bp::raise_from(mod("EvaluationError"), text, caught);
    }
}

// Returns a pair: whether the stage spells out a config for this option, and the config. A missing
// or None entry gives (false, {}), while an entry that is an empty mapping gives (true, {}).
// expand_composite_steps depends on that difference, so the two must not be merged.
nb::object option_config_entry(nb::handle stage, nb::handle resolved) {
    nb::object configs = stage.attr("option_configs");
    auto none_pair = [] { return nb::make_tuple(false, nb::dict()); };
    if (configs.is_none() || !bp::contains(configs, resolved)) return none_pair();
    nb::object config = configs[resolved];
    if (config.is_none()) return none_pair();
    if (!bp::is_mapping(config))
        refuse(bp::Message() << "option_config for option '" << resolved
                             << "' must be a mapping; got " << bp::type_name_of(config));
    return nb::make_tuple(true, bp::dict_copy(config));
}

// Keys that pick leaves, pick the node's token or state requirements, and so must not reach the
// node's config. A new key read by bucket_feature, liquidity_feature or explicit_factor_features
// belongs here too, or it is passed on to the node. The keys k_plus_one, n_factors and
// factor_model_version_id are not listed, so they stay in the config even though they are read
// here.
constexpr const char* kNotConstructor[] = {"data_requirements",
                                           "feature",
                                           "feature_hash",
                                           "feature_hashes",
                                           "grouping_feature",
                                           "neutralisation_feature",
                                           "liquidity_feature",
                                           "liquidity_feature_hash",
                                           "factor_loadings_feature",
                                           "factor_loading_feature",
                                           "factor_loadings_features",
                                           "factor_loading_features",
                                           "requires_hedge_fn",
                                           "rotation"};

// Values are deep-copied one by one, so a nested list or dict in the new node is not shared with
// the stage's own configuration.
nb::object constructor_config(nb::handle option_config) {
    nb::dict out;
    nb::object deepcopy = mod("deepcopy");
    nb::object items = option_config.attr("items")();
    for (nb::handle kv : items) {
        nb::object key = kv[0];
        bool excluded = false;
        // The comparison needs a real string object, so is_str has to come first. Keys that are
        // not strings are never excluded.
        for (const char* k : kNotConstructor)
            if (is_str(key) && PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) excluded = true;
        if (!excluded) out[key] = deepcopy(kv[1]);
    }
    return out;
}

// A missing epochspec or stage_data yields a fresh StageData, so callers can query it without
// testing for None. Otherwise the epochspec's own object is returned, and a set_value on it is
// seen by everyone who holds it.
nb::object stage_data_of(nb::handle epochspec) {
    nb::object cls = mod("StageData");
    if (epochspec.is_none()) return cls();
    nb::object data = epochspec.attr("stage_data");
    if (data.is_none()) return cls();
    if (bp::is_instance(data, cls)) return data;
    nb::object tname = nb::handle((PyObject*)Py_TYPE(data.ptr())).attr("__name__");
    // A class that is merely named StageData is accepted as well, provided that has_value and
    // value are callable on it.
    if (bp::compare(tname, S("StageData"), Py_EQ)) {
        nb::object hv = bp::getattr_or(data, "has_value", nb::none());
        nb::object v = bp::getattr_or(data, "value", nb::none());
        if (PyCallable_Check(hv.ptr()) && PyCallable_Check(v.ptr())) return data;
    }
    refuse(bp::Message() << "epochspec.stage_data must be StageData or None; got "
                         << bp::type_name_of(data));
}

void validate_data_requirements(nb::handle stage_name, nb::handle resolved,
                                nb::handle option_config, nb::handle epochspec) {
    nb::object sd = stage_data_of(epochspec);
    // An absent key and a None value both mean no requirements. A bare string is refused by the
    // type check below, as iterating it would test each character as a requirement.
    nb::object reqs = bp::contains(option_config, S("data_requirements"))
                          ? nb::object(option_config["data_requirements"])
                          : nb::object(nb::list());
    if (reqs.is_none()) reqs = nb::list();
    if (!is_list_or_tuple(reqs))
        refuse(bp::Message() << "data_requirements for stage '" << stage_name << "' option '"
                             << resolved << "' must be a list; got " << bp::type_name_of(reqs));
    for (nb::handle req : reqs)
        if (!bp::truthy(sd.attr("has_value")(req)))
            refuse(bp::Message() << "Missing data requirement '" << req << "' for stage '"
                                 << stage_name << "' option '" << resolved << "'");
}

// ---------------------------------------------------------------- synthetic feature leaves

nb::object factor_loading_feature_name(nb::handle epoch, nb::handle version_id,
                                       nb::handle factor_idx) {
    // The parts are joined with double underscores: epoch "E", version "default" and index 0 give
    // "__brindlecap_factor_loading__E__default__0". The index passes through Python's int, so 2.7
    // becomes 2. Both ways of naming leaves in factor_loadings_features use this function, so the
    // same factor gets the same name from either.
    return (bp::Message() << mod("_SYNTHETIC_FACTOR_PREFIX") << epoch << "__" << version_id << "__"
                          << bp::builtin("int")(factor_idx))
        .build();
}

// Tests the prefix alone and does not parse epoch, version or index. A name that is not a string
// gives false instead of an error.
bool is_synthetic_factor_loading_feature(nb::handle name) {
    if (!is_str(name)) return false;
    return bp::truthy(name.attr("startswith")(mod("_SYNTHETIC_FACTOR_PREFIX")));
}

// The class is passed in so that leaves are built with the same node class as the graph they join.
nb::object feature_node(nb::handle name, nb::handle node_cls) {
    return node_cls(nb::arg("type") = "feature", nb::arg("node") = name);
}

// A string is its own key. A mapping is tried for feature_hash, feature_name and then name; any
// other object is tried for the first two as attributes. The last candidate is returned even when
// empty, so the caller has to test the result.
nb::object liquidity_feature_key(nb::handle entry) {
    if (is_str(entry)) return nb::borrow(entry);
    if (bp::is_mapping(entry)) {
        nb::object v = get_or_none(entry, "feature_hash");
        if (bp::truthy(v)) return v;
        v = get_or_none(entry, "feature_name");
        if (bp::truthy(v)) return v;
        return get_or_none(entry, "name");
    }
    nb::object v = attr_or_none(entry, "feature_hash");
    if (bp::truthy(v)) return v;
    return attr_or_none(entry, "feature_name");
}

// Sources in order of precedence: the option's own keys, the epochspec's hashes, the epochspec's
// features, then the default. Only the first entry of either epochspec list is used. Empty values
// in the option's keys are skipped as if absent.
nb::object liquidity_feature(nb::handle option_config, nb::handle epochspec,
                             nb::handle default_feature) {
    for (const char* k : {"liquidity_feature", "liquidity_feature_hash", "feature_hash"}) {
        nb::object v = get_or_none(option_config, k);
        if (bp::truthy(v)) return v;
    }
    if (epochspec.is_none()) return nb::borrow(default_feature);
    nb::object hashes = attr_or_none(epochspec, "liquidity_feature_hashes");
    if (bp::truthy(hashes)) return nb::object(hashes[0]);
    nb::object feats = attr_or_none(epochspec, "liquidity_features");
    if (!bp::truthy(feats)) return nb::borrow(default_feature);
    nb::object key = liquidity_feature_key(feats[0]);
    return bp::truthy(key) ? key : nb::borrow(default_feature);
}

// The first non-empty key wins, so grouping_feature overrides feature_hash when both are given.
// Unlike liquidity_feature there is no default and no look at the epochspec: without a key the
// step is refused.
nb::object bucket_feature(nb::handle option_config) {
    for (const char* k :
         {"grouping_feature", "neutralisation_feature", "feature_hash", "feature"}) {
        nb::object v = get_or_none(option_config, k);
        if (bp::truthy(v)) return v;
    }
    refuse(
        bp::Message() << "bucket neutralisation transform requires option_config['feature_hash']");
}

// The plural keys are tried first and copied to a new list; a singular key is wrapped in a list of
// one. An empty result tells factor_loadings_features to go on to its other sources.
nb::object explicit_factor_features(nb::handle option_config) {
    for (const char* k :
         {"factor_loadings_features", "factor_loading_features", "feature_hashes"}) {
        nb::object v = get_or_none(option_config, k);
        if (bp::truthy(v)) return to_list(v);
    }
    for (const char* k : {"factor_loadings_feature", "factor_loading_feature", "feature_hash"}) {
        nb::object v = get_or_none(option_config, k);
        if (bp::truthy(v)) {
            nb::list out;
            out.append(v);
            return out;
        }
    }
    return nb::list();
}

nb::object factor_epoch(nb::handle epochspec) {
    if (epochspec.is_none())
        refuse(bp::Message()
               << "latitudinal_regression_a090ca transform requires explicit factor_epoch or epoch "
                  "when expanding factor_model_version_id");
    // factor_epoch takes precedence and epoch is read only when it is None. The value must equal
    // one of the two allowed EpochName values, because it selects the loading map and becomes part
    // of the leaf names.
    nb::object v = epochspec.attr("factor_epoch");
    if (v.is_none()) v = epochspec.attr("epoch");
    nb::object names = mod("EpochName");
    nb::object signal = names.attr("SIGNAL_IS").attr("value");
    nb::object strategy = names.attr("STRATEGY_IS").attr("value");
    if (!bp::compare(v, signal, Py_EQ) && !bp::compare(v, strategy, Py_EQ))
        refuse(bp::Message()
               << "latitudinal_regression_a090ca transform requires factor_epoch or epoch to be '"
               << signal << "' or '" << strategy << "'");
    return v;
}

// Tries four sources and returns from the first that has something: names given in the option, the
// factor model's loadings_feature, arrays in the stage data, and finally a bare factor count.
nb::object factor_loadings_features(nb::handle option_config, nb::handle epochspec) {
    nb::object explicit_names = explicit_factor_features(option_config);
    if (bp::truthy(explicit_names)) return explicit_names;
    nb::object model = attr_or_none(epochspec, "factor_model");
    nb::object loadings = attr_or_none(model, "loadings_feature");
    if (bp::truthy(loadings)) {
        if (is_list_or_tuple(loadings)) return to_list(loadings);
        nb::list out;
        out.append(loadings);
        return out;
    }
    // A None stored in the option falls through to the epochspec in the same way as an absent key,
    // and "default" is used when both give None.
    nb::object version = bp::contains(option_config, S("factor_model_version_id"))
                             ? nb::object(option_config["factor_model_version_id"])
                             : nb::none();
    if (version.is_none() && !epochspec.is_none())
        version = attr_or_none(epochspec, "factor_model_version_id");
    if (version.is_none()) version = S("default");
    // The count is used as given and nothing is added or taken off: k_plus_one of 4 makes four
    // names, numbered 0 to 3. The key wins by being present, so n_factors is read only when
    // k_plus_one is absent.
    nb::object count = bp::contains(option_config, S("k_plus_one"))
                           ? nb::object(option_config["k_plus_one"])
                           : get_or_none(option_config, "n_factors");
    nb::object sd = stage_data_of(epochspec);
    const char* kMissing =
        "latitudinal_regression_a090ca transform requires explicit factor loading feature inputs";
    // With the default version, no count and no loading map for either epoch there is nothing to
    // name. Testing this before factor_epoch gives the caller the message about missing inputs and
    // not one about the epoch. Other versions go on and can still end in the same refusal at the
    // bottom.
    if (bp::compare(version, S("default"), Py_EQ) && count.is_none() &&
        !bp::truthy(sd.attr("has_value")("signal_is_factor_loadings")) &&
        !bp::truthy(sd.attr("has_value")("strategy_is_factor_loadings")))
        refuse(bp::Message() << kMissing);
    nb::object epoch = factor_epoch(epochspec);
    nb::object strategy = mod("EpochName").attr("STRATEGY_IS").attr("value");
    const char* map_key = bp::compare(epoch, strategy, Py_EQ) ? "strategy_is_factor_loadings"
                                                              : "signal_is_factor_loadings";
    nb::object loading_map = sd.attr("value")(map_key, nb::none());
    if (!loading_map.is_none()) {
        nb::object found = loading_map.attr("get")(version, nb::none());
        // The second lookup uses the version as text, so version 7 also finds an entry stored
        // under "7".
        if (found.is_none()) found = loading_map.attr("get")(bp::str_of(version), nb::none());
        if (bp::truthy(found)) {
            nb::list names;
            Py_ssize_t i = 0;
            for (nb::handle arr : found) {
                nb::object name = factor_loading_feature_name(epoch, version, nb::int_(i++));
                // Each array is stored under its generated name, so the leaf made from that name
                // has data to refer to. The index follows the order of the arrays, so reordering
                // them changes which factor a name stands for. An empty entry skips this block and
                // the count is tried.
                sd.attr("set_value")(name, arr);
                names.append(name);
            }
            return names;
        }
    }
    // Reached when no arrays were found. Names are generated but nothing is written to the stage
    // data. A count of 3 gives names ending in __0, __1 and __2; a count of 0 gives an empty list.
    if (!count.is_none()) {
        nb::list names;
        const char* field =
            bp::contains(option_config, S("k_plus_one")) ? "k_plus_one" : "n_factors";
        const long long n = bp::int64_of(bp::builtin("int")(count), field);
        // The count comes from the era's configuration: it never chooses how
        // many names are made past what a factor model could have.
        if (n > kMaxFactorCount)
            refuse(bp::Message() << "latitudinal_regression_a090ca transform " << field
                                 << " must be at most " << kMaxFactorCount << "; got "
                                 << bp::repr_of(count));
        for (long long i = 0; i < n; ++i)
            names.append(factor_loading_feature_name(epoch, version, nb::int_(i)));
        return names;
    }
    refuse(bp::Message() << kMissing);
}

// ---------------------------------------------------------------- combination

nb::object coerce_stage(nb::handle stage) {
    // Despite the name nothing is converted: the same object comes back, or the entry is refused.
    if (bp::is_instance(stage, mod("TransformStage"))) return nb::borrow(stage);
    refuse(bp::Message() << "transform_pipeline entry must be a TransformStage; got "
                         << bp::type_name_of(stage));
}

bool registry_has(nb::handle registry, nb::handle name) {
    // A missing registry counts as holding nothing, so combine_graph then refuses every step.
    if (registry.is_none()) return false;
    return bp::truthy(registry.attr("has")(name));
}

// Runs before the registry lookup, so an alias gets this message and not the one for an unknown
// token. It holds even when the registry has an entry under that name.
void validate_transform_token(nb::handle stage_name, nb::handle option_name, nb::handle token) {
    if (bp::contains(mod("_NON_EXECUTABLE_TRANSFORM_OPTION_ALIASES"), token))
        refuse(bp::Message() << "Transform stage '" << stage_name << "' option '" << option_name
                             << "' failed: transform option alias '" << token
                             << "' is not executable; transform pipeline rotations must be "
                                "canonical registry nodes");
}

// Gives every step the form (token, config). A plain string stands for a step with an empty
// config.
nb::object normalize_composite_step(nb::handle entry) {
    if (is_str(entry)) return nb::make_tuple(entry, nb::dict());
    if (is_dict(entry)) {
        nb::object token = nb::none();
        for (const char* k : {"name", "rotation", "transform"}) {
            // The first non-empty value wins, so {"name": "", "rotation": "x"} yields "x".
            if (bp::truthy(token)) break;
            if (bp::contains(entry, S(k))) token = entry[S(k)];
        }
        if (!is_str(token) || !bp::truthy(token))
            refuse(
                bp::Message() << "composite step missing 'name' (or 'rotation'/'transform'); got "
                              << bp::Repr{entry});
        // A "config" dict is the step's whole configuration and the keys beside it are dropped;
        // without one, the remaining keys are the configuration. So {"name": "x", "n": 5} gives
        // ("x", {"n": 5}), and {"name": "x", "config": {"n": 5}, "m": 2} gives the same pair.
        nb::object cfg = get_or_none(entry, "config");
        nb::dict step;
        if (is_dict(cfg)) {
            step = bp::dict_copy(cfg);
        } else {
            nb::object items = entry.attr("items")();
            for (nb::handle kv : items) {
                nb::object key = kv[0];
                bool skip = false;
                for (const char* k : {"name", "rotation", "transform", "config"})
                    if (is_str(key) && PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0)
                        skip = true;
                if (!skip) step[key] = kv[1];
            }
        }
        return nb::make_tuple(token, step);
    }
    refuse(bp::Message() << "composite step must be a string or a dict; got "
                         << bp::type_name_of(entry) << ": " << bp::Repr{entry});
}

nb::object expand_composite_steps(nb::handle resolved, nb::handle option_config,
                                  nb::handle explicit_config) {
    // An option whose config is spelled out but empty expands to no steps, so its stage adds no
    // node. An option with no config at all has the flag false and goes on to become one step
    // named after itself.
    if (bp::truthy(explicit_config) && !bp::truthy(option_config)) return nb::list();
    nb::object composite = get_or_none(option_config, "composite");
    if (!composite.is_none()) {
        if (!is_list_or_tuple(composite))
            refuse(bp::Message() << "composite for option '" << resolved << "' must be a list; got "
                                 << bp::type_name_of(composite));
        nb::list steps;
        // Steps keep the order of the list and carry only their own configs; the option's other
        // keys are not passed to them.
        for (nb::handle e : composite) steps.append(normalize_composite_step(e));
        if (!nb::len(steps))
            refuse(bp::Message() << "composite for option '" << resolved << "' is empty");
        return steps;
    }
    nb::list removed;
    for (const char* k : {"push", "post_clip_threshold"})
        if (bp::contains(option_config, S(k))) removed.append(S(k));
    // Both removed keys are gathered before refusing, so one error names them all. Options that
    // define a composite have already returned and are not tested for them.
    if (nb::len(removed)) {
        nb::object sorted_keys = bp::builtin("sorted")(removed);
        refuse(bp::Message() << "option '" << resolved << "' uses removed composite keys "
                             << sorted_keys
                             << "; define option_config['composite'] with explicit ordered steps");
    }
    nb::list steps;
    steps.append(nb::make_tuple(resolved, option_config));
    return steps;
}

bool token_is(nb::handle token, std::initializer_list<const char*> names) {
    if (!is_str(token)) return false;
    for (const char* n : names)
        if (PyUnicode_CompareWithASCIIString(token.ptr(), n) == 0) return true;
    return false;
}

// Chooses leaves by the exact token, so a new transform that reads features needs a branch here;
// without one its node receives the graph as its only child. The liquidity transforms differ only
// in their default: "liquidity_ranks" for the first pair, the module's dollar volume constant for
// the other.
nb::object transform_feature_inputs(nb::handle resolved, nb::handle option_config,
                                    nb::handle epochspec) {
    nb::list out;
    if (token_is(resolved,
                 {"latitudinal_normalisation_e183cc", "latitudinal_normalisation_e54edd"})) {
        out.append(bucket_feature(option_config));
    } else if (token_is(resolved, {"liquidity_tier_filter", "liquidity_tiers"})) {
        out.append(liquidity_feature(option_config, epochspec, S("liquidity_ranks")));
    } else if (token_is(resolved, {"latitudinal_normalisation_7c86a5"})) {
        out.append(liquidity_feature(option_config, epochspec,
                                     mod("_DEFAULT_PUSH_WEIGHTS_LIQUIDITY_FEATURE")));
    } else if (token_is(resolved, {"latitudinal_regression_a090ca", "latitudinal_regression_cb24e7",
                                   "latitudinal_regression_97195c"})) {
        return factor_loadings_features(option_config, epochspec);
    }
    return out;
}

// The combined graph holds the clear graph as its innermost node: a copy of
// it, so that the caller's graph is never shared, unless the caller made the
// graph for this call alone and holds it nowhere else (`copy_clear` false).
nb::object combine_graph(nb::handle clear_graph, nb::handle pipeline, nb::handle metaparameters,
                         nb::handle registry, nb::handle epochspec, bool copy_clear) {
    // New nodes are built with the class of the graph passed in. That class is checked by name and
    // not by identity. A None graph fails the same test, as its type is NoneType.
    nb::object node_cls = nb::borrow((PyObject*)Py_TYPE(clear_graph.ptr()));
    nb::object cls_name = node_cls.attr("__name__");
    if (!bp::compare(cls_name, S("FunctionGraphNode"), Py_EQ))
        refuse(bp::Message() << "clear_graph must be FunctionGraphNode; got " << cls_name);
    auto clear = [&] {
        return copy_clear ? mod("deepcopy")(clear_graph) : nb::borrow(clear_graph);
    };
    if (pipeline.is_none() || !bp::truthy(pipeline)) return clear();
    nb::list stages;
    for (nb::handle s : pipeline) stages.append(coerce_stage(s));
    nb::object resolved_map = resolve_metaparameters(metaparameters, stages, epochspec);
    // Taken only after the stages have been checked and the choices resolved, so a bad pipeline
    // fails before the cost of a deep copy.
    nb::object current = clear();
    for (nb::handle stage : stages) {
        nb::object stage_name = stage.attr("name");
        // A stage without a resolved choice falls back to its default. If that is None too, the
        // stage is skipped and the graph passes through unchanged.
        nb::object option = resolved_map.attr("get")(stage_name, stage.attr("default"));
        if (option.is_none()) continue;
        nb::object options = stage.attr("options");
        nb::list allowed = options.is_none() ? nb::list() : to_list(options);
        // The default is checked as strictly as a chosen option. A stage whose options are None
        // allows nothing, so any option other than None is refused.
        if (!bp::contains(allowed, option))
            refuse(bp::Message() << "Invalid option '" << option << "' for stage '" << stage_name
                                 << "'. Available: " << allowed);
        nb::object entry = option_config_entry(stage, option);
        nb::object explicit_config = entry[0], option_config = entry[1];
        nb::object steps = expand_composite_steps(option, option_config, explicit_config);
        for (nb::handle step : steps) {
            nb::object step_name = step[0], step_config = step[1];
            nb::object target = step_name;
            // A "rotation" in the step's config replaces the token: step "a" with {"rotation":
            // "b"} builds a node for "b". Error messages still name "a" as the option, and
            // constructor_config keeps the key out of the node.
            if (bp::contains(step_config, S("rotation"))) {
                nb::object r = step_config[S("rotation")];
                if (bp::truthy(r)) target = r;
            }
            validate_transform_token(stage_name, step_name, target);
            if (!registry_has(registry, target))
                refuse(bp::Message() << "Transform stage '" << stage_name << "' option '"
                                     << step_name << "' failed: unknown transform token '" << target
                                     << "' (unknown transform option '" << target << "')");
            validate_data_requirements(stage_name, target, step_config, epochspec);
            nb::object inputs = transform_feature_inputs(target, step_config, epochspec);
            nb::list children;
            // The graph so far has to be the first child, with the leaves after it in the order
            // their function returned them. Steps x and then y over graph G give y(x(G, ...),
            // ...), so the last step is the outermost node.
            children.append(current);
            for (nb::handle name : inputs) children.append(feature_node(name, node_cls));
            current = node_cls(nb::arg("type") = "rotation", nb::arg("node") = target,
                               nb::arg("children") = children,
                               nb::arg("config") = constructor_config(step_config));
        }
    }
    return current;
}

nb::object combine(nb::handle clear_graph, nb::handle pipeline, nb::handle metaparameters,
                   nb::handle registry, nb::handle epochspec) {
    return combine_graph(clear_graph, pipeline, metaparameters, registry, epochspec, true);
}

}  // namespace

BRINDLECAP_MODULE(_combine, m) {
    // Set first, since the functions bound below read the module through it.
    g_module = m.ptr();
    m.doc() = "Combine clear signal graphs with transform pipelines into one DAG.";
    m.attr("EpochName") = bp::import_from("brindlecap.epochspec", "EpochName");
    m.attr("Mapping") = bp::import_from("collections.abc", "Mapping");
    m.attr("deepcopy") = bp::import_from("copy", "deepcopy");
    m.attr("MetaparameterError") =
        bp::import_from("brindlecap.simulate_primitives.errors", "MetaparameterError");
    m.attr("resolve_metaparameters_for_pool") = bp::import_from(
        "brindlecap.simulate_primitives.metaparameters", "resolve_metaparameters_for_pool");
    m.attr("FunctionGraphNode") =
        bp::import_from("brindlecap.functions._typed_shapes", "FunctionGraphNode");
    m.attr("StageData") = bp::import_from("brindlecap.functions._typed_shapes", "StageData");
    m.attr("RegistryProtocol") =
        bp::import_from("brindlecap.simulator_engine._ledgercontracts", "RegistryProtocol");
    m.attr("EvaluationError") =
        bp::import_from("brindlecap.simulator_engine._types", "EvaluationError");
    m.attr("TransformStage") =
        bp::import_from("brindlecap.simulator_engine._types", "TransformStage");

    m.attr("TRANSFORM_INPUT_FEATURE") = "__brindlecap_transform_input__";
    // Shared by the function that makes the names and the one that recognises them, so changing it
    // keeps the two in step, but names generated earlier are no longer recognised.
    m.attr("_SYNTHETIC_FACTOR_PREFIX") = "__brindlecap_factor_loading__";
    m.attr("_NON_EXECUTABLE_TRANSFORM_OPTION_ALIASES") =
        bp::builtin("frozenset")(nb::make_tuple("market", "market_demean", "rescale"));
    m.attr("_DEFAULT_PUSH_WEIGHTS_LIQUIDITY_FEATURE") = "dollar_volume";

    // With an empty pipeline the result is the very object passed in, not a copy.
    m.def(
        "_combine_own_graph_and_transforms",
        [](nb::handle clear_graph, nb::handle pipeline, nb::handle metaparameters,
           nb::handle registry, nb::handle epochspec) {
            return combine_graph(clear_graph, pipeline, metaparameters, registry, epochspec, false);
        },
        nb::arg("clear_graph").none(), nb::arg("transform_pipeline").none(),
        nb::arg("metaparameters").none(), nb::arg("registry").none(),
        nb::arg("epochspec").none() = nb::none(),
        "combine_signal_and_transforms for a graph the caller made for the call alone: "
        "combined without a copy of it.");
    // The arguments accept None so that it reaches the checks in the code, which either give it a
    // meaning or raise EvaluationError.
    m.def("combine_signal_and_transforms", &combine, nb::arg("clear_graph").none(),
          nb::arg("transform_pipeline").none(), nb::arg("metaparameters").none(),
          nb::arg("registry").none(), nb::arg("epochspec").none() = nb::none());
    m.def("_coerce_stage", &coerce_stage, nb::arg("stage").none());
    m.def("_registry_has", &registry_has, nb::arg("registry").none(), nb::arg("name").none());
    m.def("_validate_transform_token", &validate_transform_token, nb::arg("stage_name").none(),
          nb::arg("option_name").none(), nb::arg("token").none());
    m.def("_expand_composite_steps", &expand_composite_steps, nb::arg("resolved").none(),
          nb::arg("option_config").none(), nb::kw_only(),
          nb::arg("explicit_option_config").none() = false);
    m.def("_normalize_composite_step", &normalize_composite_step, nb::arg("entry").none());
    m.def("_transform_feature_inputs", &transform_feature_inputs, nb::arg("resolved").none(),
          nb::arg("option_config").none(), nb::arg("epochspec").none());
    m.def("_pool_id_from_epochspec", &pool_id_from_epochspec, nb::arg("epochspec").none());
    m.def("_resolve_metaparameters", &resolve_metaparameters, nb::arg("metaparameters").none(),
          nb::arg("transform_pipeline").none(), nb::arg("epochspec").none());
    m.def("_option_config_entry", &option_config_entry, nb::arg("stage").none(),
          nb::arg("resolved").none());
    m.def("_constructor_config", &constructor_config, nb::arg("option_config").none());
    m.def("_stage_data", &stage_data_of, nb::arg("epochspec").none());
    m.def("_validate_data_requirements", &validate_data_requirements, nb::arg("stage_name").none(),
          nb::arg("resolved").none(), nb::arg("option_config").none(), nb::arg("epochspec").none());
    m.def("factor_loading_feature_name", &factor_loading_feature_name, nb::arg("epoch").none(),
          nb::arg("version_id").none(), nb::arg("factor_idx").none());
    m.def("is_synthetic_factor_loading_feature", &is_synthetic_factor_loading_feature,
          nb::arg("name").none());
    // This default is read from the module once, at load, so FunctionGraphNode must already be set
    // above. Replacing the attribute later does not change the default.
    m.def("_feature_node", &feature_node, nb::arg("name").none(),
          nb::arg("node_cls").none() = m.attr("FunctionGraphNode"));
    m.def("_liquidity_feature_key", &liquidity_feature_key, nb::arg("entry").none());
    m.def("_liquidity_feature", &liquidity_feature, nb::arg("option_config").none(),
          nb::arg("epochspec").none(), nb::kw_only(),
          nb::arg("default_feature").none() = "liquidity_ranks");
    m.def("_bucket_feature", &bucket_feature, nb::arg("option_config").none());
    m.def("_explicit_factor_features", &explicit_factor_features, nb::arg("option_config").none());
    m.def("_factor_epoch", &factor_epoch, nb::arg("epochspec").none());
    m.def("_factor_loadings_features", &factor_loadings_features, nb::arg("option_config").none(),
          nb::arg("epochspec").none());
}
