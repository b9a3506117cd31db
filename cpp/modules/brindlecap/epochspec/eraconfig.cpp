// EraConfig: the typed configuration of one era. A mutable dataclass of 113
// fields made from the table below; construction ends in __post_init__, which
// checks the field policy, reports every missing required field at once and
// turns the loosely shaped fields into their typed records.

#include <vector>

#include "api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::epochspec {

namespace {

// Builds the Python dataclass EraConfig in C++ and supplies its methods, which work on instances
// through Python attribute reads and writes. The constructor, from_dict and from_db_row end in
// post_init, which checks required fields, then replaces raw field values with normalized ones and
// cross-checks them. Its order matters, because later steps read what earlier ones stored on the
// instance. for_simulator_test skips that path, and from_yaml stops at a checked dict.
// init_eraconfig turns the field table and the functions into the class and publishes it on the
// module.
nb::object get(nb::handle self, const char* name) { return nb::getattr(self, name); }
void set(nb::handle self, const char* name, nb::handle value) { nb::setattr(self, name, value); }
// The lookup goes through the instance's Python attribute, not the C++ function, so a subclass
// that overrides a hook such as _normalize_signal_pools has its own version run during
// construction.
nb::object call_method(nb::handle self, const char* name) { return nb::getattr(self, name)(); }

// A non-empty value comes back as the same object, uncopied and not necessarily a list; only an
// empty one is replaced by a new list. Callers that need a real list wrap the result in to_list.
nb::object list_or_empty(nb::handle v) {
    if (is_empty(v)) return nb::list();
    return nb::borrow(v);
}

// ---------------------------------------------------------------- post-init

void post_init(nb::handle self) {
    // Runs before any field of the instance is read, so an error raised here comes ahead of the
    // missing-field report.
    A("_raise_undocumented_era_policy_defaults")();
    nb::object required = A("_REQUIRED");
    // Fields named here are skipped by the required check below, so they may still hold the
    // placeholder once construction is done.
    nb::object runtime = A("_SIMULATOR_RUNTIME_FIELDS");
    nb::list missing;
    for (nb::handle f : fields_of(nb::handle((PyObject*)Py_TYPE(self.ptr())))) {
        nb::object name = nb::getattr(f, "name");
        if (contains(runtime, name)) continue;
        // The test is for identity with the placeholder that the required fields' default factory
        // supplies. An explicit None, 0 or empty list therefore counts as supplied; only an
        // omitted argument is reported.
        if (nb::getattr(self, name).is(required)) missing.append(name);
    }
    if (nb::len(missing) > 0) {
        nb::object era_number = get(self, "era_number");
        // The era number can itself be among the missing fields. None is reported then, so that
        // the placeholder does not end up in the error.
        if (era_number.is(required)) era_number = nb::none();
        bp::raise_instance(
            make_missing_fields_error(era_number, sorted_list(missing), tname(self)));
    }
    // Only None triggers the derivation, so an explicit 0 is kept. The required check has to come
    // first, since buffer_duration_minutes is a required field and would otherwise still hold the
    // placeholder here.
    if (get(self, "epoch_start_row").is_none())
        set(self, "epoch_start_row",
            derive_epoch_start_row(get(self, "buffer_duration_minutes"), get(self, "frequency")));
    set(self, "signal_pools", call_method(self, "_normalize_signal_pools"));
    set(self, "strategy_pools", call_method(self, "_normalize_strategy_pools"));
    // Needs both pool lists in typed form, because it reads name, universes and signal_pool_name
    // as attributes. The two assignments above must therefore stay ahead of it.
    call_method(self, "_validate_pool_model");
    set(self, "pnl_engines", call_method(self, "_normalize_pnl_engines"));
    set(self, "cost_engines", call_method(self, "_normalize_cost_engines"));
    set(self, "allowed_pnl_engines",
        normalize_pnl_engine_allowlist(list_or_empty(get(self, "allowed_pnl_engines"))));
    // Merges allowlist overrides into the engines, so it must follow the normalization of both
    // pnl_engines and allowed_pnl_engines: it compares engine attributes and skips allowlist
    // entries that are not typed records.
    call_method(self, "_apply_pnl_engine_allowlist_overrides");
    for (const char* name : {"liquidity_metric_configs", "column_threshold_rules",
                             "custom_stat_threshold_rules", "weight_quality_rules"})
        set(self, name, coerce_threshold_rule_list(S(name), list_or_empty(get(self, name))));
    set(self, "feature_evaluation_config",
        coerce_feature_evaluation_config(S("feature_evaluation_config"),
                                         get(self, "feature_evaluation_config")));
    {
        // The names are gathered in a list first and then frozen, so duplicates collapse and the
        // stored value is a frozenset whatever iterable was passed. An empty or absent value
        // becomes an empty frozenset.
        nb::list texts;
        nb::object functions = get(self, "era_functions");
        if (!is_empty(functions))
            for (nb::handle f : functions) texts.append(text_form(f));
        set(self, "era_functions", builtin("frozenset")(texts));
    }
    set(self, "liquidity_features", call_method(self, "_normalize_liquidity_features"));
    set(self, "transform_pipeline", call_method(self, "_normalize_transform_pipeline"));
    set(self, "allowed_named_universes", call_method(self, "_normalize_allowed_named_universes"));
    // These two checks come last because they compare normalized stages with normalized signal
    // pools and with the allowlist fields. Run earlier, they would see raw dict stages.
    call_method(self, "_validate_transform_pipeline_per_pool_defaults");
    call_method(self, "_validate_transform_pipeline_against_allowlists");
}

// Projects era_functions to a sorted tuple. The field is stored as a frozenset, whose iteration
// order is not fixed, so sorting is what makes the result repeatable: a set of "rank" and "abs"
// gives ("abs", "rank").
nb::object allowed_function_tokens(nb::handle self) {
    nb::list texts;
    nb::object functions = get(self, "era_functions");
    if (!is_empty(functions))
        for (nb::handle f : functions) texts.append(text_form(f));
    // PyList_Sort reports failure by returning -1 with a Python error set, which has to be
    // rethrown here rather than left pending.
    if (PyList_Sort(texts.ptr()) < 0) throw nb::python_error();
    return nb::steal(PySequence_Tuple(texts.ptr()));
}

// The era's own list takes priority and the signal pools are only a fallback. With an empty own
// list and pools allowing A, B and B, C, the result is A, B, C, provided validation returns those
// names unchanged. Own and pool names are never mixed.
nb::object normalize_allowed_named_universes(nb::handle self) {
    nb::list out;
    auto add_all = [&](nb::handle values) {
        if (is_empty(values)) return;
        for (nb::handle v : values) {
            // Validation comes before the duplicate test, so two spellings that validate to the
            // same token are stored once. First appearance decides the order.
            nb::object token = validate_named_universe_segment(v);
            if (!contains(out, token)) out.append(token);
        }
    };
    add_all(get(self, "allowed_named_universes"));
    if (nb::len(out) > 0) return out;
    // During construction the signal pools are already normalized at this point, so names that
    // normalize_signal_pools derived from universe rules are picked up here as well. That is why
    // this method runs after it.
    nb::object pools = get(self, "signal_pools");
    if (!is_empty(pools))
        for (nb::handle pool : pools)
            add_all(getattr_or(pool, "allowed_named_universes", nb::none()));
    return out;
}

// Pool entries must already be typed records: dict entries are coerced by
// whoever produces the era, never silently here.
void require_pool_record(nb::handle pool, nb::handle cls, Py_ssize_t i, const char* field,
                         const char* record, const char* coerce) {
    // The index and the three strings serve only the error text. A record of the right class
    // passes through untouched, and nothing is converted here.
    if (isinst(pool, cls)) return;
    raise_msg(PyExc_ValueError,
              Message() << "EraConfig " << field << "[" << (long long)i << "] must be a " << record
                        << " instance; got " << tname(pool)
                        << ". Producers (loaders, fixtures, API ingress) must coerce dict pool "
                           "entries via brindlecap.epochspec."
                        << coerce << " before constructing EraConfig.");
}

// Returns a new list and leaves the stored one alone; post_init does the assignment. Pools keep
// their order, and an empty or absent value gives an empty list.
nb::object normalize_signal_pools(nb::handle self) {
    nb::object cls = A("SignalPoolConfig");
    nb::list out;
    nb::object pools = get(self, "signal_pools");
    if (is_empty(pools)) return out;
    nb::object rules = get(self, "universe_rules");
    Py_ssize_t i = 0;
    for (nb::handle pool : pools) {
        require_pool_record(pool, cls, i, "signal_pools", "SignalPoolConfig",
                            "_coerce_signal_pool_config");
        nb::object rebuilt = rebuild_signal_pool_config(pool);
        nb::object universes = get(rebuilt, "universes");
        // Names are derived from rule ids only if the pool lists none itself, has universes, and
        // the era has universe_rules. A pool with explicit allowed_named_universes is never
        // overridden, and without rules the field is left as it was.
        if (is_empty(get(rebuilt, "allowed_named_universes")) && !is_empty(universes) &&
            !is_empty(rules)) {
            nb::dict kwargs;
            // The current field values are copied first and allowed_named_universes is replaced
            // afterwards. In the reverse order the loop would overwrite the derived names with the
            // old empty value.
            for (nb::handle name : field_names(cls, true))
                kwargs[name] = nb::getattr(rebuilt, name);
            nb::list names;
            for (nb::handle rule_id : universes)
                names.append(rule_id_to_named_universe(self, rule_id));
            kwargs["allowed_named_universes"] = names;
            // Builds a new record through the class instead of changing the rebuilt one, so
            // whatever checks the constructor makes also apply to the derived names.
            rebuilt = call_kw(cls, kwargs);
        }
        out.append(rebuilt);
        ++i;
    }
    return out;
}

// Unlike signal pools, strategy pools are only type-checked: the same record objects go into a new
// list, with no rebuilding and no derived names.
nb::object normalize_strategy_pools(nb::handle self) {
    nb::object cls = A("StrategyPoolConfig");
    nb::list out;
    nb::object pools = get(self, "strategy_pools");
    if (is_empty(pools)) return out;
    Py_ssize_t i = 0;
    for (nb::handle pool : pools) {
        require_pool_record(pool, cls, i, "strategy_pools", "StrategyPoolConfig",
                            "_coerce_strategy_pool_config");
        out.append(pool);
        ++i;
    }
    return out;
}

// Indexes pools by name and refuses a repeated one, since a later entry would otherwise silently
// replace the earlier one in the dict. The pool_type text is used only in the error. No pools
// gives an empty dict.
nb::object pool_by_unique_name(nb::handle pool_type, nb::handle pools) {
    nb::dict out;
    if (is_empty(pools)) return out;
    for (nb::handle pool : pools) {
        nb::object name = get(pool, "name");
        if (dict_has(out, name))
            raise_msg(PyExc_ValueError, Message() << "EraConfig duplicate " << text_form(pool_type)
                                                  << " pool name " << Repr{name});
        out[name] = pool;
    }
    return out;
}

// Checks name uniqueness within both pool kinds, then that strategy pools link to an existing
// signal pool and stay within its universes. A signal pool and a strategy pool may share a name,
// as the two kinds are indexed separately.
void validate_pool_model(nb::handle self) {
    nb::object signal = pool_by_unique_name(S("signal"), get(self, "signal_pools"));
    nb::object strategy_pools = get(self, "strategy_pools");
    // Called just for its duplicate check, so the returned dict is dropped. It precedes the early
    // return and covers the whole list before any link is examined.
    pool_by_unique_name(S("strategy"), strategy_pools);
    if (is_empty(strategy_pools)) return;
    for (nb::handle pool : strategy_pools) {
        nb::object name = get(pool, "name");
        nb::object link = get(pool, "signal_pool_name");
        // The lookup falls back to None, but that value is not used: the membership test right
        // after it raises when the link is unknown, so linked is a real pool from there on.
        nb::object linked = dict_get(signal, link, nb::none());
        if (!dict_has(signal, link))
            raise_msg(PyExc_ValueError,
                      Message() << "EraConfig strategy pool " << Repr{name} << " signal_pool_name "
                                << Repr{link} << " does not resolve to a signal pool in this era");
        nb::object linked_universes = get(linked, "universes");
        nb::list extra;
        // Collects the offending universes before raising, so the message names them together.
        // With a signal pool on [1, 2] and a strategy pool on [2, 3], extra becomes [3] and the
        // era is refused; an equal set or a subset passes.
        for (nb::handle key : get(pool, "universes"))
            if (!contains(linked_universes, key)) extra.append(key);
        if (nb::len(extra) > 0)
            raise_msg(PyExc_ValueError, Message() << "EraConfig strategy pool " << Repr{name}
                                                  << " universes " << Repr{sorted_list(extra)}
                                                  << " must be a subset of linked signal pool "
                                                  << Repr{link} << " universes");
    }
}

// Differs from normalize_cost_engines only in the field read, the record class and the label
// passed to the shared helper. An absent value reaches that helper as an empty list, not as None.
nb::object normalize_pnl_engines(nb::handle self) {
    return normalize_engine_list(list_or_empty(get(self, "pnl_engines")), A("PnlEngineConfig"),
                                 S("pnl_engines"));
}

nb::object normalize_cost_engines(nb::handle self) {
    return normalize_engine_list(list_or_empty(get(self, "cost_engines")), A("CostEngineConfig"),
                                 S("cost_engines"));
}

// Accepts four entry shapes: typed records are kept as the same object, while strings, dicts and
// objects with the two attributes are turned into records. The string "adv" becomes feature_name
// "adv" with an empty feature_hash.
nb::object normalize_liquidity_features(nb::handle self) {
    nb::object cls = A("LiquidityFeature");
    nb::list out;
    nb::object features = get(self, "liquidity_features");
    if (is_empty(features)) return out;
    Py_ssize_t i = 0;
    // Empty values become "" so that the record never receives None. Other values are converted to
    // text only when as_text is set, which is the case for attribute objects; dict values pass
    // through with their type unchanged.
    auto text_or_empty = [](nb::handle v, bool as_text) -> nb::object {
        if (is_empty(v)) return nb::str("");
        return as_text ? text_form(v) : nb::borrow(v);
    };
    for (nb::handle entry : features) {
        nb::dict kwargs;
        if (isinst(entry, cls)) {
            out.append(entry);
            ++i;
            continue;
        } else if (is_str(entry)) {
            kwargs["feature_name"] = entry;
            kwargs["feature_hash"] = nb::str("");
        } else if (is_dict(entry)) {
            kwargs["feature_name"] = text_or_empty(dict_get(entry, "feature_name"), false);
            kwargs["feature_hash"] = text_or_empty(dict_get(entry, "feature_hash"), false);
        } else {
            nb::object name = getattr_or(entry, "feature_name", nb::none());
            nb::object hash = getattr_or(entry, "feature_hash", nb::none());
            // One of the two attributes is enough. An object whose name is None but whose hash is
            // "h" is accepted with an empty name; only when both are None or absent is the entry
            // rejected.
            if (name.is_none() && hash.is_none())
                raise_msg(PyExc_TypeError,
                          Message()
                              << "EraConfig.liquidity_features[" << (long long)i
                              << "] must be a LiquidityFeature, dict, str, or object exposing "
                                 "feature_name/feature_hash; got "
                              << tname(entry));
            kwargs["feature_name"] = text_or_empty(name, true);
            kwargs["feature_hash"] = text_or_empty(hash, true);
        }
        out.append(call_kw(cls, kwargs));
        ++i;
    }
    return out;
}

// Folds the overrides of allowed_pnl_engines into pnl_engines: a matching engine gets its params
// merged, and an unmatched name gets a new engine. Entries without overrides have no effect here,
// so being allowed does not by itself add an engine.
void apply_pnl_engine_allowlist_overrides(nb::handle self) {
    nb::object allowed = get(self, "allowed_pnl_engines");
    if (is_empty(allowed)) return;
    nb::object entry_cls = A("PnlEngineAllowlistEntry");
    nb::object engine_cls = A("PnlEngineConfig");
    nb::list working = to_list(list_or_empty(get(self, "pnl_engines")));
    bool changed = false;
    for (nb::handle entry : allowed) {
        if (!isinst(entry, entry_cls)) continue;
        nb::object overrides = get(entry, "overrides");
        if (is_empty(overrides)) continue;
        nb::object name = get(entry, "name");
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(working); ++i) {
            nb::handle engine = working[i];
            // Either name may match, and the search stops at the first hit, so list order decides
            // when several engines fit. Engines appended by earlier entries are searched too: two
            // entries for one unknown name give one engine with both override sets merged.
            if (eq(get(engine, "registered_name"), name) || eq(get(engine, "name"), name)) {
                found = i;
                break;
            }
        }
        nb::dict kwargs;
        if (found < 0) {
            kwargs["name"] = name;
            kwargs["registered_name"] = name;
            kwargs["params"] = builtin("dict")(overrides);
            working.append(call_kw(engine_cls, kwargs));
        } else {
            nb::handle engine = working[found];
            nb::dict params;
            nb::object current = get(engine, "params");
            // Current params go in first and the overrides second, so overrides win on shared
            // keys: {"a": 1, "b": 2} with {"b": 3} gives {"a": 1, "b": 3}. Merging into a new dict
            // leaves the old engine's params unchanged.
            if (!is_empty(current)) params.update(current);
            params.update(overrides);
            kwargs["name"] = get(engine, "name");
            kwargs["registered_name"] = get(engine, "registered_name");
            kwargs["params"] = params;
            kwargs["columns"] = to_list(list_or_empty(get(engine, "columns")));
            // The engine is replaced, not edited. The handle read above does not own its object,
            // so everything needed from the old engine has to be taken before this assignment
            // drops the list's reference. Just the four arguments set above are carried over.
            working[found] = call_kw(engine_cls, kwargs);
        }
        changed = true;
    }
    // Without an applied override the field is not written, so it keeps the list object that
    // normalization stored.
    if (changed) set(self, "pnl_engines", working);
}

nb::object for_simulator_test(nb::handle cls, nb::handle max_features_per_signal,
                              nb::handle max_signals_per_strategy, nb::handle n_alloc, nb::handle t,
                              nb::handle p) {
    // Creating the object through object.__new__ skips __init__ and with it __post_init__. No
    // required check, normalization or validation runs, so the fields have to be filled by hand
    // below.
    nb::object inst = builtin("object").attr("__new__")(cls);
    nb::object required = A("_REQUIRED");
    // dataclasses.MISSING marks a field that has no default or no factory. Comparing with it, not
    // with None, matters because None is a genuine default for many fields.
    nb::handle missing = bp::cached("dataclasses.MISSING");
    for (nb::handle f : fields_of(cls)) {
        nb::object value = nb::none();
        nb::object factory = nb::getattr(f, "default_factory");
        nb::object dflt = nb::getattr(f, "default");
        // The factory is called anew for the instance, so list and dict fields are not shared
        // between configurations. A field with neither a factory nor a default stays None.
        if (!factory.is(missing)) {
            value = factory();
            // A required field's factory yields the placeholder. It is turned into None so that
            // readers of this partial configuration see an ordinary empty value.
            if (value.is(required)) value = nb::none();
        } else if (!dflt.is(missing)) {
            value = dflt;
        }
        nb::setattr(inst, nb::getattr(f, "name"), value);
    }
    set(inst, "max_features_per_signal", max_features_per_signal);
    set(inst, "max_signals_per_strategy", max_signals_per_strategy);
    set(inst, "N_alloc", n_alloc);
    set(inst, "T", t);
    set(inst, "P", p);
    set(inst, "transform_pipeline", nb::list());
    return inst;
}

// Prefers the simulator engine's TransformStage and falls back to AgentTransformStage. The lookup
// is made on each call, so the class used to recognize and build stages depends on what can be
// imported at that moment.
nb::object transform_stage_type() {
    try {
        return bp::import("brindlecap.simulator_engine._types").attr("TransformStage");
    } catch (nb::python_error& e) {
        // Only a module that cannot be found selects the fallback, which includes one that the
        // engine module itself tries to import. Other failures, such as a missing TransformStage
        // attribute, are rethrown so that a broken engine does not go unnoticed.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        return A("AgentTransformStage");
    }
}

nb::object normalize_transform_pipeline(nb::handle self) {
    nb::object pipeline = get(self, "transform_pipeline");
    nb::list out;
    if (is_empty(pipeline)) return out;
    // A value that holds no stages at all (a number, a flag) is named as the
    // field it is; anything iterable is judged entry by entry below.
    PyObject* it = PyObject_GetIter(pipeline.ptr());
    if (!it) {
        // Only TypeError means that the value is not iterable. Any other exception comes from the
        // value's own iterator code and is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_msg(PyExc_TypeError,
                  Message() << "EraConfig transform_pipeline must be a list of stages; got "
                            << tname(pipeline));
    }
    nb::object stage_cls = transform_stage_type();
    Py_ssize_t i = 0;
    for (nb::iterator entries = nb::steal<nb::iterator>(it); entries != nb::iterator::sentinel();
         ++entries) {
        nb::handle entry = *entries;
        if (isinst(entry, stage_cls)) {
            out.append(entry);
            ++i;
            continue;
        }
        // Iterables of the wrong kind are caught here. A single stage passed as a bare dict is
        // iterated by its keys, so the error says that entry 0 is a str.
        if (!is_dict(entry))
            raise_msg(
                PyExc_TypeError,
                Message() << "EraConfig transform_pipeline entries must be dicts or TransformStage "
                             "instances; entry "
                          << (long long)i << " is " << tname(entry));
        if (!dict_has(entry, "name"))
            bp::raise(PyExc_ValueError,
                      "EraConfig transform_pipeline stage is missing required `name` key");
        nb::object name = dict_get(entry, "name");
        // A present `default` key wins even when its value is None; `method` is consulted only
        // when `default` is absent. So {"name": "n", "method": "rank"} gets the default "rank".
        nb::object dflt =
            dict_has(entry, "default") ? dict_get(entry, "default") : dict_get(entry, "method");
        nb::list options = list_or_new_empty(dict_get(entry, "options"));
        // A stage that gives a default but no options offers that default as its single option.
        // Options that were listed are left alone even if the default is not among them: default
        // "a" with options ["b"] keeps ["b"].
        if (!dflt.is_none() && nb::len(options) == 0) options.append(dflt);
        nb::dict kwargs;
        kwargs["name"] = name;
        kwargs["options"] = options;
        kwargs["default"] = dflt;
        kwargs["per_pool_default"] = dict_get(entry, "per_pool_default");
        out.append(call_kw(stage_cls, kwargs));
        ++i;
    }
    return out;
}

// Requires the keys of a stage's per_pool_default to equal the set of signal pool names, and its
// values to be None or one of the stage's options. Stages are checked in order and the first
// problem raises.
void validate_per_pool_defaults(nb::handle self) {
    nb::object pipeline = get(self, "transform_pipeline");
    nb::object pool_names = builtin("set")();
    try {
        nb::object pools = get(self, "signal_pools");
        if (!is_empty(pools))
            for (nb::handle pool : pools) pool_names.attr("add")(get(pool, "name"));
    } catch (nb::python_error& e) {
        // Pools that cannot be iterated or have no name are tolerated and logged at debug level.
        // Other exception types still propagate.
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError))) throw;
        nb::dict kw;
        kw["error_type"] = tname(e.value());
        kw["error"] = bp::str_of(e.value());
        log_event("debug", "epochspec.transform_pipeline.pool_names_unresolved", kw);
        // Discards names added before the failure, so the checks below do not work with a partial
        // set. With no known names, any key in a non-empty per_pool_default counts as unexpected.
        pool_names = builtin("set")();
    }
    if (is_empty(pipeline)) return;
    for (nb::handle stage : pipeline) {
        nb::object name = entry_value(stage, "name", nb::none());
        nb::object options = entry_value(stage, "options", nb::none());
        nb::object ppd = entry_value(stage, "per_pool_default", nb::none());
        if (is_empty(options)) options = nb::list();
        // An absent, empty or non-dict per_pool_default means that the stage makes no per-pool
        // choice, so the coverage rule does not apply to it.
        if (is_empty(ppd) || !is_dict(ppd)) continue;
        nb::object keys = builtin("set")(ppd);
        // Missing keys are reported before unexpected ones. With pools a and b and keys a and c,
        // the error names b, and c is reported only once b has been added.
        nb::object missing = pool_names - keys;
        if (truthy(missing))
            raise_msg(PyExc_ValueError,
                      Message() << "EraConfig transform_pipeline stage '" << text_form(name)
                                << "' per_pool_default is missing signal_pool_id key(s) "
                                << Repr{sorted_list(missing)}
                                << "; every signal pool in era.signal_pools must be a key");
        nb::object unexpected = keys - pool_names;
        if (truthy(unexpected))
            raise_msg(PyExc_ValueError,
                      Message() << "EraConfig transform_pipeline stage '" << text_form(name)
                                << "' per_pool_default has unexpected signal_pool_id key(s) "
                                << Repr{sorted_list(unexpected)}
                                << "; keys must exactly match era.signal_pools names");
        for (auto [key, value] : bp::owned_items(ppd)) {
            // None is accepted for a pool without being an option. With options ["rank"], {"a":
            // "rank", "b": None} passes and {"a": "zscore"} raises; with no options, only None
            // values pass.
            if (value.is_none() || contains(options, value)) continue;
            raise_msg(PyExc_ValueError, Message()
                                            << "EraConfig transform_pipeline stage '"
                                            << text_form(name) << "' per_pool_default[" << Repr{key}
                                            << "] = " << Repr{value} << " is not in stage options "
                                            << Repr{sorted_list(builtin("set")(options))});
        }
    }
}

// Limits a stage's options and default to the era's allowlist for that stage name. With
// allowed_normalization ["rank"], a normalization stage offering ["rank", "zscore"] is refused and
// the error lists "zscore".
void validate_against_allowlists(nb::handle self) {
    nb::object pipeline = get(self, "transform_pipeline");
    if (is_empty(pipeline)) return;
    nb::object table = get(self, "_ALLOWLIST_STAGE_FIELD");
    for (nb::handle stage : pipeline) {
        nb::object name = entry_value(stage, "name", nb::none());
        nb::object options = entry_value(stage, "options", nb::none());
        nb::object dflt = entry_value(stage, "default", nb::none());
        // Only the mapping form falls back to its `method` key.
        if (is_dict(stage) && is_empty(dflt)) dflt = dict_get(stage, "method");
        if (is_empty(options)) options = nb::list();
        nb::object field = table.attr("get")(name);
        // Stage names that are not in the table have no allowlist and pass unchecked.
        if (field.is_none()) continue;
        nb::object allowlist = getattr_or(self, nb::str(field).c_str(), nb::none());
        // An empty allowlist means no restriction, not that nothing is allowed.
        if (is_empty(allowlist)) continue;
        nb::list bad;
        for (nb::handle option : options)
            if (!contains(allowlist, option)) bad.append(option);
        if (nb::len(bad) > 0)
            raise_msg(PyExc_ValueError, Message() << "EraConfig transform_pipeline stage "
                                                  << Repr{name} << " option(s) " << Repr{bad}
                                                  << " not in " << field << "=" << Repr{allowlist}
                                                  << "; violates V1 admin allowlist");
        // The default needs its own test because normalization does not force it into a non-empty
        // options list; checking the options alone would let a disallowed default through. A None
        // default is accepted.
        if (!dflt.is_none() && !contains(allowlist, dflt))
            raise_msg(PyExc_ValueError, Message() << "EraConfig transform_pipeline stage "
                                                  << Repr{name} << " default " << Repr{dflt}
                                                  << " not in " << field << "=" << Repr{allowlist}
                                                  << "; violates V1 admin allowlist");
    }
}

// Picks usable rule ids out of era_universes and silently drops the other rows. Values 3, "12",
// True, -1 and "x" yield 3 and 12. Order and duplicates are kept, and the rows themselves are not
// changed.
nb::object iter_universes(nb::handle self) {
    nb::list ids;
    nb::object rows = get(self, "era_universes");
    if (!is_empty(rows)) {
        for (nb::handle row : rows) {
            nb::object rid = entry_value(row, "universe_rule_id", nb::none());
            // In Python bool is a subclass of int, so without this test True could pass for rule
            // id 1.
            if (is_bool(rid)) continue;
            if (is_int(rid)) {
                if (truthy(rid.attr("__gt__")(0))) ids.append(rid);
            } else if (is_str(rid) && PyUnicode_GetLength(rid.ptr()) > 0 &&
                       truthy(rid.attr("isdecimal")())) {
                ids.append(int_of(rid));
            }
        }
    }
    // The iterator runs over a list built for this call, so later changes to era_universes do not
    // affect it. It can be consumed once; a second pass needs another call.
    return nb::steal(PyObject_GetIter(ids.ptr()));
}

// ---------------------------------------------------------------- constructors

nb::object from_db_row(nb::handle row) {
    nb::object cls = A("EraConfig");
    // Works on a copy, so removing the legacy key below does not alter the caller's row.
    nb::dict d = nb::borrow<nb::dict>(builtin("dict")(row));
    nb::object legacy = nb::none();
    // allowed_universes is not expected as a field, so it has to be taken out before the
    // unknown-key check. Its value is kept for the conversion further down.
    if (dict_has(d, "allowed_universes")) {
        legacy = dict_get(d, "allowed_universes");
        PyDict_DelItemString(d.ptr(), "allowed_universes");
    }
    nb::object names = field_name_set(cls);
    nb::list unknown;
    // Iterating through a plain handle uses Python's iteration and yields keys; iterating the
    // nb::dict directly, as the loop below does, yields key and value pairs.
    for (nb::handle key : nb::handle(d))
        if (!contains(names, key)) unknown.append(key);
    if (nb::len(unknown) > 0)
        raise_msg(PyExc_ValueError, Message() << "EraConfig.from_db_row received unknown keys "
                                              << Repr{sorted_list(unknown)});
    nb::dict kwargs;
    nb::object normalize = A("_normalize_json_field");
    for (auto [k, v] : d) kwargs[k] = normalize(v);
    // The legacy value is used only when the row has no allowed_named_universes key; a present but
    // empty one still wins. This comes after the normalizing loop because the conversion reads
    // universe_rules in its normalized form.
    if (!dict_has(kwargs, "allowed_named_universes"))
        kwargs["allowed_named_universes"] = allowed_universes_db_value_to_named_universes(
            legacy, dict_get(kwargs, "universe_rules"));
    // Both multipliers are required fields, so a row without these keys would fail in post_init.
    // Here they default to 1.0. The test is for the key, so a value that is present is not
    // replaced.
    for (const char* name : {"useful_multiplier", "strategy_useful_multiplier"})
        if (!dict_has(kwargs, name)) kwargs[name] = nb::float_(1.0);
    // normalize_signal_pools refuses dict entries, so pools are coerced here, before the
    // constructor is called. An absent key is left out, and post_init then reports it with the
    // other missing fields.
    if (dict_has(kwargs, "signal_pools"))
        kwargs["signal_pools"] = coerce_signal_pools_kwarg(S("from_db_row.signal_pools"),
                                                           dict_get(kwargs, "signal_pools"));
    if (dict_has(kwargs, "strategy_pools"))
        kwargs["strategy_pools"] = coerce_strategy_pools_kwarg(S("from_db_row.strategy_pools"),
                                                               dict_get(kwargs, "strategy_pools"));
    return call_kw(cls, kwargs);
}

// Stricter than from_db_row: there is no legacy key, no JSON normalization and no filled-in
// multipliers. Field names and the final call use the cls it was invoked on, so a subclass gets
// its own fields accepted and its own type built.
nb::object from_dict(nb::handle cls, nb::handle d) {
    if (!is_dict(d))
        raise_msg(PyExc_TypeError, Message()
                                       << "EraConfig.from_dict requires a dict, got " << tname(d));
    nb::object names = field_name_set(cls);
    nb::list unknown;
    for (nb::handle key : d)
        if (!contains(names, key)) unknown.append(key);
    if (nb::len(unknown) > 0)
        raise_msg(PyExc_ValueError, Message() << "EraConfig.from_dict received unknown keys "
                                              << Repr{sorted_list(unknown)});
    nb::dict kwargs;
    // Copies the items into a new dict, so replacing the pool values below does not change the
    // caller's dict.
    for (auto [k, v] : bp::owned_items(d)) kwargs[k] = v;
    nb::list missing;
    // Checked here by key, ahead of pool coercion, so a dict with gaps gets the combined
    // missing-field error before any complaint about a pool's contents. A key whose value is None
    // counts as present.
    for (nb::handle name : required_epochspec_field_names())
        if (!dict_has(kwargs, name)) missing.append(name);
    if (nb::len(missing) > 0)
        bp::raise_instance(make_missing_fields_error(dict_get(kwargs, "era_number"),
                                                     sorted_list(missing), S("dict")));
    if (dict_has(kwargs, "signal_pools"))
        kwargs["signal_pools"] = coerce_signal_pools_kwarg(S("from_dict.signal_pools"),
                                                           dict_get(kwargs, "signal_pools"));
    if (dict_has(kwargs, "strategy_pools"))
        kwargs["strategy_pools"] = coerce_strategy_pools_kwarg(S("from_dict.strategy_pools"),
                                                               dict_get(kwargs, "strategy_pools"));
    return call_kw(cls, kwargs);
}

[[noreturn]] void raise_state_in_yaml(nb::handle path) {
    raise_msg(
        PyExc_ValueError,
        Message() << "YAML " << path
                  << " contains 'state' field; lifecycle state is API-managed (POST "
                     "/era/{id}/transition), not YAML-authored. Remove 'state' from the YAML and "
                     "use the lifecycle endpoints.");
}

[[noreturn]] void raise_pools_in_yaml(nb::handle path) {
    raise_msg(PyExc_ValueError, Message()
                                    << "YAML " << path
                                    << " uses removed top-level 'pools'; use 'signal_pools' and "
                                       "'strategy_pools'");
}

// Returns the loaded mapping itself and does not build an EraConfig, so the normalization and
// cross-checks of post_init have not been applied to the result.
nb::object from_yaml(nb::handle path) {
    nb::object data = load_yaml_mapping(path);
    // The two refused keys are tested before the required fields, so an author who used one gets
    // the specific advice instead of a general list of missing fields.
    if (dict_has(data, "state")) raise_state_in_yaml(path);
    if (dict_has(data, "pools")) raise_pools_in_yaml(path);
    validate_required_yaml_fields(data);
    return data;
}

// dataclasses.asdict descends into nested dataclass instances, lists and dicts, and copies other
// values deeply. Changing the result does not affect the era.
nb::object to_dict(nb::handle self) { return bp::call("dataclasses.asdict", self); }

// ---------------------------------------------------------------- field table

struct FieldSpec {
    // Only the pointers are stored, so both strings must outlive the table; the string literals
    // used below do.
    const char* name;
    const char* type;
    bool factory;  // `value` makes each default (else it is the default)
    // Holds a counted reference, which keeps a default or factory alive until the dataclass fields
    // have been made from the table.
    nb::object value;
};

}  // namespace

// The functions that do the work sit in the unnamed namespace and cannot be linked from other
// source files; these two forwarders make the same errors available there.
[[noreturn]] void raise_state_in_yaml_path(nb::handle path) { raise_state_in_yaml(path); }
[[noreturn]] void raise_pools_in_yaml_path(nb::handle path) { raise_pools_in_yaml(path); }

// Must run after the module has _req, _default_epoch_buffer_minutes_by_name and
// FeatureEvaluationConfig, since they are read from it immediately. Names fetched inside the
// method bodies are looked up only when a method runs.
void init_eraconfig(nb::module_& m) {
    nb::object req = m.attr("_req");
    nb::object list_t = builtin("list");
    nb::object dict_t = builtin("dict");
    nb::object frozenset_t = builtin("frozenset");
    nb::object none = nb::none();

    // A factory, not a shared value, so eras do not end up changing each other's exemption lists.
    nb::object exempt = nb::cpp_function(
        []() {
            nb::dict d;
            d["rules"] = nb::list();
            d["individual"] = nb::list();
            return d;
        },
        nb::name("_default_exempt_features"));
    // Builds a new one-element list per call for the same reason: the field is mutable and must
    // not be shared between instances.
    nb::object eval_columns = nb::cpp_function(
        []() {
            nb::list l;
            l.append("gross_returns");
            return l;
        },
        nb::name("_default_evaluation_pnl_columns"));

    // The value given to V becomes the default shared by instances, so it has to be immutable; the
    // table passes only numbers, strings, booleans and None. Dataclasses reject list, dict and set
    // defaults, which is why those go through F, L or D.
    auto V = [](const char* n, const char* t, nb::object v) { return FieldSpec{n, t, false, v}; };
    auto F = [](const char* n, const char* t, nb::handle f) {
        return FieldSpec{n, t, true, nb::borrow(f)};
    };
    auto N = [&](const char* n, const char* t) { return V(n, t, none); };
    // To the dataclass a required field looks optional, with a factory that gives the placeholder.
    // That lets required fields follow defaulted ones, which a dataclass otherwise refuses, and
    // lets post_init report the omissions together instead of __init__ stopping with its own
    // TypeError.
    auto R = [&](const char* n, const char* t) { return F(n, t, req); };
    auto L = [&](const char* n, const char* t) { return F(n, t, list_t); };
    auto D = [&](const char* n, const char* t) { return F(n, t, dict_t); };

    // Row order becomes the field order of the dataclass, so inserting a row in the middle can
    // shift positional arguments and the order of to_dict output. A new required field uses R;
    // from_dict tests against required_epochspec_field_names, so the two have to agree.
    std::vector<FieldSpec> specs = {
        R("era_number", "int"),
        V("schema_version", "int", nb::int_(1)),
        R("state", "str"),
        N("created_at", "Any"),
        N("activated_at", "Any"),
        N("closing_at", "Any"),
        N("next_closing_at", "Any"),
        N("closed_at", "Any"),
        N("preparation_started_at", "Any"),
        N("preparation_completed_at", "Any"),
        N("migration_started_at", "Any"),
        N("migration_completed_at", "Any"),
        N("seeding_started_at", "Any"),
        N("seeding_cancelled_at", "Any"),
        N("stability_confirmed_at", "Any"),
        N("archive_requested_at", "Any"),
        N("archive_completed_at", "Any"),
        N("purge_requested_at", "Any"),
        N("purge_completed_at", "Any"),
        N("restore_requested_at", "Any"),
        N("restore_completed_at", "Any"),
        V("retain_pnl_weights", "bool", nb::bool_(false)),
        V("closing_timeout_hours", "int", nb::int_(24)),
        N("market_id", "Any"),
        V("frequency", "str", nb::str("1m")),
        R("signal_is_start", "Any"),
        R("signal_os_start", "Any"),
        R("strategy_is_start", "Any"),
        R("strategy_os_start", "Any"),
        R("strategy_os_end", "Any"),
        R("base_rate", "float"),
        V("is_weight", "float", nb::float_(0.25)),
        V("os_weight", "float", nb::float_(0.75)),
        R("factor_model_version_ids", "list"),
        R("pnl_engines", "list"),
        L("cost_engines", "list"),
        V("booksize", "float", nb::float_(1000000.0)),
        N("pnl_column_count", "Any"),
        D("pnl_column_mapping", "dict"),
        R("signal_pools", "List[SignalPoolConfig]"),
        R("strategy_pools", "List[StrategyPoolConfig]"),
        V("correlation_similarity_method", "str", nb::str("pearson")),
        R("quality_score_preset", "str"),
        V("objective_function_preset", "str", nb::str("sharpe_turnover")),
        V("min_found_signals", "int", nb::int_(100)),
        R("max_depth", "int"),
        R("max_node_count", "int"),
        R("buffer_duration_minutes", "int"),
        F("epoch_buffer_minutes_by_name", "Dict[str, int]",
          m.attr("_default_epoch_buffer_minutes_by_name")),
        R("max_feature_depth", "int"),
        R("signal_shift", "int"),
        R("strategy_shift", "int"),
        R("annualization_factor", "int"),
        L("liquidity_metric_configs", "List[LiquidityMetricConfig]"),
        L("liquidity_features", "list"),
        L("custom_stat_configs", "list"),
        R("transform_pipeline", "list"),
        N("metaparameter_migration", "Any"),
        R("returns_feature_hash", "str"),
        L("liquidity_feature_hashes", "list"),
        F("exempt_features", "dict", exempt),
        L("migration_source_market_eras", "list"),
        L("universe_rules", "List[Dict[str, Any]]"),
        L("era_universes", "list"),
        V("aggregation_cleanup_mode", "str", nb::str("auto")),
        L("feature_sharpe_transform_pipeline", "list"),
        V("redundancy_ranking_metric", "str", nb::str("sharpe")),
        V("is_current_historical", "bool", nb::bool_(false)),
        R("max_expression_generation_seconds", "float"),
        N("max_features_per_signal", "Optional[int]"),
        N("max_signals_per_strategy", "Optional[int]"),
        V("max_expression_length", "int", nb::int_(10240)),
        L("column_threshold_rules", "List[ColumnThresholdRule]"),
        L("weight_quality_rules", "List[WeightQualityRule]"),
        L("custom_stat_threshold_rules", "List[CustomStatThresholdRule]"),
        F("evaluation_pnl_columns", "list", eval_columns),
        N("epoch_start_row", "Optional[int]"),
        L("feature_catalog", "list"),
        F("era_functions", "Any", frozenset_t),
        V("universe_feature", "str", nb::str("")),
        V("max_rotations", "int", nb::int_(10)),
        V("max_filtrations", "int", nb::int_(5)),
        V("max_reductions", "int", nb::int_(5)),
        N("evaluation_pnl_column", "Any"),
        R("useful_multiplier", "float"),
        R("strategy_useful_multiplier", "float"),
        D("era_feature_mapping", "dict"),
        L("feature_hashes", "list"),
        L("selected_epochs", "list"),
        L("allowed_named_universes", "list"),
        L("allowed_winsorization", "list"),
        L("allowed_neutralization", "list"),
        L("allowed_normalization", "list"),
        L("allowed_pnl_engines", "List[PnlEngineAllowlistEntry]"),
        R("allowed_cost_engines", "list"),
        L("column_labels", "list"),
        F("feature_evaluation_config", "FeatureEvaluationConfig",
          m.attr("FeatureEvaluationConfig")),
        N("start_ts", "Any"),
        N("end_ts", "Any"),
        N("checkpoint_interval_minutes", "Any"),
        N("data_dir", "Any"),
        N("N_alloc", "Any"),
        N("T", "Any"),
        N("P", "Any"),
        N("pool_id", "Optional[str]"),
        N("universe_tag", "Optional[str]"),
        N("stage_data", "Optional[dict]"),
        N("factor_epoch", "Optional[str]"),
        N("epoch", "Optional[str]"),
        N("factor_model", "Optional[Any]"),
        N("factor_model_version_id", "Optional[Any]"),
        N("aggregation_input_plan", "Optional[Any]"),
        N("input_plan", "Optional[Any]"),
    };

    std::vector<bp::Field> fields;
    // The type is handed over as a string annotation, so names such as SignalPoolConfig are not
    // resolved here and the dataclass does not enforce them. Type checks are made by the
    // normalizing methods instead.
    for (auto& s : specs) {
        nb::str t(s.type);
        fields.push_back(s.factory ? bp::field_factory(s.name, t, s.value)
                                   : bp::field(s.name, t, s.value));
    }

    // Collects the methods for the class body. They have to be registered under the exact names
    // post_init calls, because it finds them by attribute; a renamed entry fails only when an era
    // is constructed.
    nb::dict ns;
    auto add = [&](const char* name, auto f, const char* doc = nullptr) {
        if (doc)
            ns[name] = meth(name, f, doc);
        else
            ns[name] = meth(name, f);
    };
    nb::object staticmethod = builtin("staticmethod");
    nb::object classmethod = builtin("classmethod");
    add("__post_init__", &post_init, "Validate that all required fields were supplied.");
    ns["allowed_function_tokens"] =
        builtin("property")(meth("allowed_function_tokens", &allowed_function_tokens,
                                 "Read-only projection of the canonical era_functions allowlist."));
    add("_normalize_allowed_named_universes", &normalize_allowed_named_universes);
    add("_normalize_signal_pools", &normalize_signal_pools);
    add("_normalize_strategy_pools", &normalize_strategy_pools);
    ns["_pool_by_unique_name"] =
        staticmethod(nb::cpp_function(&pool_by_unique_name, nb::name("_pool_by_unique_name"),
                                      nb::arg("pool_type").none(), nb::arg("pools").none()));
    add("_validate_pool_model", &validate_pool_model);
    add("_normalize_pnl_engines", &normalize_pnl_engines);
    add("_normalize_cost_engines", &normalize_cost_engines);
    add("_normalize_liquidity_features", &normalize_liquidity_features);
    add("_apply_pnl_engine_allowlist_overrides", &apply_pnl_engine_allowlist_overrides);
    // The sizing arguments are keyword-only, so a call must name them and cannot mix up values
    // such as N_alloc, T and P by position.
    ns["for_simulator_test"] = classmethod(nb::cpp_function(
        &for_simulator_test, nb::name("for_simulator_test"), nb::arg("cls").none(), nb::kw_only(),
        nb::arg("max_features_per_signal").none(), nb::arg("max_signals_per_strategy").none(),
        nb::arg("N_alloc").none(), nb::arg("T").none(), nb::arg("P").none(),
        "Create a minimal simulator sizing configuration for test and development tools."));
    add("_normalize_transform_pipeline", &normalize_transform_pipeline,
        "Coerce transform_pipeline dict entries to TransformStage objects.");
    add("_validate_transform_pipeline_per_pool_defaults", &validate_per_pool_defaults,
        "Validate per_pool_default coverage on each transform_pipeline stage.");
    add("_validate_transform_pipeline_against_allowlists", &validate_against_allowlists);
    add("iter_universes", &iter_universes,
        "Return iterator over normalized universe rule ids for this era.");
    ns["from_db_row"] =
        staticmethod(nb::cpp_function(&from_db_row, nb::name("from_db_row"), nb::arg("row").none(),
                                      "Construct EraConfig from a DB SELECT * result dict."));
    ns["from_dict"] = classmethod(nb::cpp_function(
        &from_dict, nb::name("from_dict"), nb::arg("cls").none(), nb::arg("d").none(),
        "Construct EraConfig from a plain dict of already-typed values."));
    ns["from_yaml"] = staticmethod(
        nb::cpp_function(&from_yaml, nb::name("from_yaml"), nb::arg("path").none(),
                         "Read a YAML file and return a validated dict for era creation."));
    add("to_dict", &to_dict, "Convert to a plain dict with all fields.");
    // Maps a stage name to the field that holds its allowlist. Adding a pair here is enough for
    // validate_against_allowlists to check another stage. The dict goes into the class namespace
    // and not the field table, so it is a class attribute shared by instances.
    nb::dict allow_fields;
    allow_fields["normalization"] = "allowed_normalization";
    allow_fields["winsorization"] = "allowed_winsorization";
    allow_fields["neutralization"] = "allowed_neutralization";
    ns["_ALLOWLIST_STAGE_FIELD"] = allow_fields;

    // The namespace is passed in at creation because a dataclass decides whether its generated
    // __init__ calls __post_init__ when the class is processed. Adding that method afterwards
    // would leave construction unchecked.
    nb::object cls =
        bp::make_dataclass(m, "EraConfig", fields, bp::DataclassOptions{}, nb::handle(), ns);
    nb::setattr(
        cls, "__doc__",
        nb::str("Single canonical era configuration type.\n\n"
                "    Original persisted fields: 69 columns from the canonical era table.\n"
                "    Extended fields: 22 typed runtime/config attributes that are persisted\n"
                "    and validated directly.\n"
                "    Runtime fields: start_ts, end_ts, checkpoint_interval_minutes, data_dir,\n"
                "    and simulator-engine sizing fields used by explicit test/dev helpers.\n"
                "    "));
    // Publishes the class under the name that from_db_row looks up when it is called.
    m.attr("EraConfig") = cls;
}

}  // namespace brindlecap::epochspec
