// The agent view of an era: public values (records become mappings, tuples
// lists, dates ISO text, non-finite numbers null), the pools and universe
// rules as an agent sees them, the engine projection, the PnL column facts
// and derive_agent_view, which assembles the whole projection.

#include <cmath>

#include "api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::epochspec {

// Builds plain Python data and keyword-built view objects from an EraConfig, reading its fields
// and leaving the config itself unchanged. derive_agent_view checks its inputs, then gathers one
// keyword mapping from the pool, rule, engine and PnL helpers and hands it to the AgentEraConfig
// constructor. Nested values pass through agent_public_value, which settles single values with
// agent_scalar. The pipeline functions declared here supply the stages, defaults and options that
// the view and the transform option lookup need. No state is kept between calls, and a Python
// error that a helper does not absorb ends the whole derivation.
nb::object pipeline_stage_by_name(nb::handle pipeline);
nb::object agent_transform_options(nb::handle stage_name, nb::handle options);
nb::object agent_transform_pipeline(nb::handle pipeline);
nb::object agent_transform_defaults(nb::handle transform_defaults, nb::handle pipeline);
nb::object agent_pipeline_options(nb::handle pipeline, nb::handle registry);
nb::object effective_transform_options(nb::handle epochspec, nb::handle category);

namespace {

bool is_dataclass_instance(nb::handle v) {
    // A dataclass type carries __dataclass_fields__ just as its instances do, but
    // dataclasses.asdict accepts instances only, so types are turned away first.
    if (PyType_Check(v.ptr())) return false;
    PyObject* f = PyObject_GetAttrString(v.ptr(), "__dataclass_fields__");
    if (f) {
        Py_DECREF(f);
        return true;
    }
    // Only AttributeError means "not a dataclass"; an error of another kind raised by the lookup
    // goes to the caller. The absorbed error must be cleared, or later Python calls would run with
    // an exception still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Python's own int and float do the conversion, so 2.9 becomes 2 and None raises TypeError.
// Callers that allow None test for it before coming here.
nb::object as_int(nb::handle v) { return builtin("int")(v); }
nb::object as_float(nb::handle v) { return builtin("float")(v); }

// Integer form for keys and ids: None when the value has none.
nb::object int_or_none(nb::handle v, bool absorb_overflow) {
    try {
        return int_of(v);
    } catch (nb::python_error& e) {
        // A type or value error means there is no integer form and gives None. Overflow is
        // absorbed only on request: agent_pool_universes asks for it and skips such a key, while
        // agent_universe_rules lets the overflow reach its caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            (absorb_overflow && e.matches(PyExc_OverflowError)))
            return nb::none();
        throw;
    }
}

}  // namespace

nb::object agent_scalar(nb::handle value) {
    nb::handle date_t = bp::cached("datetime.date");
    nb::handle time_t_ = bp::cached("datetime.time");
    // datetime.datetime derives from date, so timestamps take this branch too. A date of 2 January
    // 2024 becomes "2024-01-02".
    if (isinst(value, date_t) || isinst(value, time_t_)) return value.attr("isoformat")();
    if (is_float(value)) {
        double d = PyFloat_AsDouble(value.ptr());
        // NaN and the infinities have no standard JSON number, so they become None here; finite
        // floats fall through and are returned as the same object.
        if (!std::isfinite(d)) return nb::none();
    }
    return nb::borrow(value);
}

nb::object agent_public_value(nb::handle value) {
    // Each nesting level takes the guard, because a list that contains itself would otherwise
    // recurse without end.
    bp::RecursionGuard guard(" while converting an agent-view value");
    // asdict also unfolds nested dataclasses, and its dict then goes through this function again,
    // so records follow the same None and tuple rules as mappings. A record with a=None and b=(1,
    // inf) becomes {"b": [1, None]}.
    if (is_dataclass_instance(value))
        return agent_public_value(bp::call("dataclasses.asdict", value));
    if (is_dict(value)) {
        nb::dict out;
        // The None test looks at the value before conversion. {"a": None, "b": nan} therefore
        // gives {"b": None}: the missing entry is dropped, while the non-finite number stays as a
        // null.
        for (auto [k, v] : bp::owned_items(value))
            if (!v.is_none()) out[k] = agent_public_value(v);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list out;
        // None items are kept here, unlike in mappings, so positions do not shift. Named tuples
        // also match the check above and lose their field names; sets do not match and are
        // returned unchanged by agent_scalar.
        for (nb::handle item : value) out.append(agent_public_value(item));
        return out;
    }
    return agent_scalar(value);
}

// The result is a dict for every input that converts without an error: None and values whose
// public form is not a mapping both give an empty one, so callers need no None check.
nb::object agent_threshold_set(nb::handle thresholds) {
    if (thresholds.is_none()) return nb::dict();
    nb::object w = agent_public_value(thresholds);
    if (is_dict(w)) return w;
    return nb::dict();
}

nb::object agent_pool_universes(nb::handle universes) {
    nb::dict out;
    if (!is_dict(universes)) return out;
    for (auto [key, entry] : bp::owned_items(universes)) {
        // Rule ids are the integer forms of the keys. A key without one, or one that overflows,
        // drops its entry without an error, and of two keys with the same integer form the later
        // entry wins.
        nb::object rule_id = int_or_none(key, true);
        if (rule_id.is_none()) continue;
        nb::dict item;
        item["signal_is_thresholds"] = agent_threshold_set(ev(entry, "signal_is_thresholds"));
        item["strategy_is_thresholds"] = agent_threshold_set(ev(entry, "strategy_is_thresholds"));
        out[rule_id] = item;
    }
    return out;
}

// The keys set here become keyword arguments of AgentSignalPoolConfig and must match its parameter
// names. Thresholds and the annualization factor have no None fallback, so a None there raises
// TypeError. The pool name serves both as the identifier and as the display label.
nb::object agent_signal_pool(nb::handle pool, nb::handle era) {
    nb::object name = text_form(nb::getattr(pool, "name"));
    nb::dict kw;
    kw["signal_pool_name"] = name;
    kw["universes"] = agent_pool_universes(nb::getattr(pool, "universes"));
    kw["mi_pnl_column"] = nb::getattr(pool, "mi_pnl_column");
    kw["correlation_pnl_column"] = nb::getattr(pool, "correlation_pnl_column");
    kw["is_pnl_mi_threshold"] = as_float(nb::getattr(pool, "is_pnl_mi_threshold"));
    kw["is_correlation_threshold"] = as_float(nb::getattr(pool, "is_correlation_threshold"));
    kw["os_correlation_threshold"] = as_float(nb::getattr(pool, "os_correlation_threshold"));
    kw["is_weights_mi_threshold"] = as_float(nb::getattr(pool, "is_weights_mi_threshold"));
    kw["annualization_factor"] = as_int(nb::getattr(pool, "annualization_factor"));
    nb::object allowed = nb::getattr(pool, "allowed_named_universes");
    kw["allowed_named_universes"] = is_empty(allowed) ? nb::list() : to_list(allowed);
    // The market comes from the era, not from the pool. An unset market stays None here, whereas
    // derive_agent_view reports 0 for the era itself.
    nb::object market = nb::getattr(era, "market_id");
    kw["market_id"] = market.is_none() ? nb::object(nb::none()) : as_int(market);
    kw["display_label"] = name;
    return call_kw(A("AgentSignalPoolConfig"), kw);
}

nb::object agent_strategy_pool(nb::handle pool) {
    nb::object name = text_form(nb::getattr(pool, "name"));
    nb::dict kw;
    kw["strategy_pool_name"] = name;
    // This is the link to the signal pool. It goes through text_form just as the name does in
    // agent_signal_pool, so equal names compare equal across the two lists.
    kw["signal_pool_name"] = text_form(nb::getattr(pool, "signal_pool_name"));
    kw["universes"] = agent_pool_universes(nb::getattr(pool, "universes"));
    kw["mi_pnl_column"] = nb::getattr(pool, "mi_pnl_column");
    kw["correlation_pnl_column"] = nb::getattr(pool, "correlation_pnl_column");
    kw["strategy_is_pnl_mi_threshold"] =
        as_float(nb::getattr(pool, "strategy_is_pnl_mi_threshold"));
    kw["is_correlation_threshold"] = as_float(nb::getattr(pool, "is_correlation_threshold"));
    kw["os_correlation_threshold"] = as_float(nb::getattr(pool, "os_correlation_threshold"));
    kw["strategy_is_weights_mi_threshold"] =
        as_float(nb::getattr(pool, "strategy_is_weights_mi_threshold"));
    kw["annualization_factor"] = as_int(nb::getattr(pool, "annualization_factor"));
    return call_kw(A("AgentStrategyPoolConfig"), kw);
}

// Adds the signal_pool_id and name aliases to a pool mapping. Anything that is not a dict, or has
// no non-empty string under signal_pool_name, comes back as the same object.
nb::object agent_view_signal_pool_canonical_keys(nb::handle pool) {
    if (!is_dict(pool)) return nb::borrow(pool);
    nb::object name = dict_get(pool, "signal_pool_name");
    if (!is_str(name) || PyUnicode_GetLength(name.ptr()) == 0) return nb::borrow(pool);
    // The aliases go into a copy, so the caller's mapping is not changed. Aliases already present
    // win: {"signal_pool_name": "p1", "name": "x"} gains signal_pool_id "p1" and keeps name "x".
    nb::dict out = nb::borrow<nb::dict>(builtin("dict")(pool));
    if (!dict_has(out, "signal_pool_id")) out["signal_pool_id"] = name;
    if (!dict_has(out, "name")) out["name"] = name;
    return out;
}

// Works in two passes. The first brings both accepted shapes, a mapping by name or a sequence of
// mappings, to (key, rule) pairs; the second turns each pair into an AgentUniverseRule. If two
// pairs share a key text, the later rule replaces the earlier one.
nb::object agent_universe_rules(nb::handle era) {
    nb::object raw = nb::getattr(era, "universe_rules");
    if (is_empty(raw)) raw = nb::dict();
    nb::dict out;
    nb::object allowed = pool_rule_id_to_allowed_named_universe(era);
    nb::list pairs;
    if (is_dict(raw)) {
        for (auto [k, v] : bp::owned_items(raw)) pairs.append(nb::make_tuple(k, v));
    } else {
        for (nb::handle el : raw) {
            if (!is_dict(el)) continue;
            // A sequence element has no outer key, so one is sought in order: name,
            // named_universe, then the universe that the era's pools allow for its rule id. With
            // allowed holding {3: "core"}, the element {"rule_id": 3} gets the key "core".
            nb::object key = dict_get(el, "name");
            if (is_empty(key)) key = dict_get(el, "named_universe");
            if (is_empty(key)) {
                nb::object rid = dict_get(el, "rule_id");
                if (is_empty(rid)) rid = dict_get(el, "universe_rule_id");
                if (rid.is_none()) {
                    key = nb::none();
                } else {
                    nb::object irid = int_or_none(rid, false);
                    key = irid.is_none() ? nb::object(nb::none())
                                         : dict_get(allowed, irid, nb::none());
                }
            }
            // An element for which no key was found is left out of the result, since there would
            // be nothing to file it under.
            if (!is_empty(key)) pairs.append(nb::make_tuple(text_form(key), el));
        }
    }
    // These fields identify a rule rather than tune it, so they are kept out of the parameters
    // collected below.
    static const char* const kIdentity[] = {"rule_id", "universe_rule_id", "market_id", "rule_name",
                                            "name",    "named_universe"};
    for (nb::handle pair : pairs) {
        nb::handle key = nb::borrow<nb::tuple>(pair)[0];
        nb::handle value = nb::borrow<nb::tuple>(pair)[1];
        if (!is_dict(value)) continue;
        // The copy matters because keys are deleted from it next; without it the era's own rule
        // would lose them.
        nb::dict payload = nb::borrow<nb::dict>(builtin("dict")(value));
        // Removed before the parameters are collected, so the liquidity entries do not turn up
        // among them.
        for (const char* drop : {"liquidity_feature_hashes", "liquidity_features"})
            if (dict_has(payload, drop)) PyDict_DelItemString(payload.ptr(), drop);
        nb::object rid_src = dict_get(payload, "rule_id");
        if (is_empty(rid_src)) rid_src = dict_get(payload, "universe_rule_id");
        nb::object mid_src = dict_get(payload, "market_id");
        nb::object rule_id =
            rid_src.is_none() ? nb::object(nb::none()) : int_or_none(rid_src, false);
        nb::object market_id =
            mid_src.is_none() ? nb::object(nb::none()) : int_or_none(mid_src, false);
        nb::object parameters = dict_get(payload, "parameters");
        // A rule with its own parameters mapping passes it on as it is. Otherwise the remaining
        // fields become the parameters: {"rule_id": 3, "market_id": 1, "min_price": 5} gives
        // {"min_price": 5}.
        if (!is_dict(parameters)) {
            nb::dict params;
            for (auto [k, v] : payload) {
                bool identity = false;
                for (const char* id : kIdentity)
                    if (eq(k, S(id))) identity = true;
                // Only the value is converted here, so a field that is None stays in params as
                // None; the dropping of None applies inside nested mappings.
                if (!identity) params[k] = agent_public_value(v);
            }
            parameters = params;
        }
        nb::object rule_name = dict_get(payload, "rule_name");
        // Without a rule_name of its own, the rule is named after the key it is filed under.
        rule_name = is_empty(rule_name) ? text_form(key) : text_form(rule_name);
        nb::dict kw;
        kw["rule_id"] = rule_id;
        kw["market_id"] = market_id;
        kw["rule_name"] = rule_name;
        kw["parameters"] = parameters;
        out[text_form(key)] = call_kw(A("AgentUniverseRule"), kw);
    }
    return out;
}

// ---------------------------------------------------------------- engines and PnL facts

nb::object agent_allowed_pnl_engines(nb::handle era) {
    // Maps engine names to registered names from pnl_engines, for the allowlist to look up. Keys
    // go through text_form here and again at the lookup, so both sides compare as text.
    nb::dict table;
    nb::object engines = nb::getattr(era, "pnl_engines");
    if (!is_empty(engines)) {
        for (nb::handle e : engines) {
            nb::object name = ev(e, "name");
            if (is_empty(name)) continue;
            table[text_form(name)] = ev(e, "registered_name", name);
        }
    }
    nb::list out;
    nb::object allowed = nb::getattr(era, "allowed_pnl_engines");
    if (is_empty(allowed)) return out;
    for (nb::handle entry : allowed) {
        nb::object name = ev(entry, "name");
        if (is_empty(name)) continue;
        name = text_form(name);
        nb::dict row;
        row["name"] = name;
        // An allowed engine that pnl_engines does not list is kept and reported under its own
        // name. With "a" registered as "a_v2", the allowlist a, b gives a/a_v2 and b/b, in
        // allowlist order.
        row["registered_name"] =
            dict_has(table, name) ? text_form(dict_get(table, name, nb::none())) : name;
        out.append(row);
    }
    return out;
}

nb::object agent_allowed_transform_options(nb::handle era, nb::handle category) {
    nb::object values = effective_transform_options(era, category);
    // The era's effective options come first; only when there are none are the options written on
    // the pipeline stage used. A category without a stage ends up with an empty list, and either
    // source passes through agent_transform_options.
    if (nb::len(values) == 0) {
        nb::object pipeline = nb::getattr(era, "transform_pipeline");
        if (is_empty(pipeline)) pipeline = nb::list();
        nb::object stage = dict_get(pipeline_stage_by_name(pipeline), category, nb::none());
        nb::object options = stage.is_none() ? nb::object(nb::none()) : dict_get(stage, "options");
        values = is_empty(options) ? nb::object(nb::list()) : options;
    }
    return agent_transform_options(category, values);
}

nb::object agent_motorspecs_impl(nb::handle era) {
    // Stays invalid if the module cannot be imported or has no iter_motorspecs, and that invalid
    // state selects the fallback below. Other errors are passed on rather than taken as an absent
    // catalogue.
    nb::object iter_motorspecs;
    try {
        nb::object module = bp::import("brindlecap.simulator_engine.motorspecs");
        PyObject* fn = PyObject_GetAttrString(module.ptr(), "iter_motorspecs");
        if (!fn) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
        } else {
            // PyObject_GetAttrString returns a new reference, so steal takes it over; borrowing
            // would leak one reference per call.
            iter_motorspecs = nb::steal(fn);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    nb::dict out;
    if (!iter_motorspecs.is_valid()) {
        // No engine catalogue here: answer from the era's own allowlists.
        nb::list pnl;
        for (nb::handle row : agent_allowed_pnl_engines(era)) {
            nb::dict d;
            d["name"] = row["name"];
            d["registered_name"] = row["registered_name"];
            d["engine_type"] = "pnl";
            d["display_label"] = row["registered_name"];
            pnl.append(d);
        }
        nb::list cost;
        nb::object allowed = nb::getattr(era, "allowed_cost_engines");
        if (!is_empty(allowed)) {
            // Cost engines are plain values rather than records with a name, so one text fills the
            // name, the registered name and the label.
            for (nb::handle e : allowed) {
                nb::object t = text_form(e);
                nb::dict d;
                d["name"] = t;
                d["registered_name"] = t;
                d["engine_type"] = "cost";
                d["display_label"] = t;
                cost.append(d);
            }
        }
        out["pnl"] = pnl;
        out["cost"] = cost;
        return out;
    }
    // With a catalogue present the era is not consulted: every definition it yields for the kind
    // is listed, not just the allowed ones.
    for (const char* kind : {"pnl", "cost"}) {
        nb::list rows;
        for (nb::handle definition : iter_motorspecs(nb::arg("engine_type") = kind)) {
            nb::object d = definition.attr("to_dict")();
            // Checked here so that the error names the definition at fault; dict(None) would raise
            // a TypeError that does not.
            if (d.is_none())
                raise_msg(PyExc_TypeError, Message() << "engine definition " << Repr{definition}
                                                     << " has no mapping form");
            rows.append(builtin("dict")(d));
        }
        out[kind] = rows;
    }
    return out;
}

// Fills gaps in a fixed order, each step resting on the one before: evaluated columns, selected
// column, labels, count. With columns ["a", "b"] and nothing else set, the result is selected "a",
// labels ["a", "b"] and count 2.
nb::object agent_pnl_facts(nb::handle era) {
    nb::list evaluated;
    nb::object columns = nb::getattr(era, "evaluation_pnl_columns");
    if (!is_empty(columns))
        for (nb::handle c : columns) evaluated.append(text_form(c));
    nb::object selected = nb::getattr(era, "evaluation_pnl_column");
    // With no evaluated columns either, the selection stays None and agent_scalar passes it
    // through.
    if (selected.is_none() && nb::len(evaluated) > 0) selected = evaluated[0];
    nb::list labels;
    nb::object raw_labels = nb::getattr(era, "column_labels");
    if (!is_empty(raw_labels))
        for (nb::handle l : raw_labels) labels.append(text_form(l));
    if (nb::len(labels) == 0) labels = to_list(evaluated);
    nb::object count = nb::getattr(era, "pnl_column_count");
    // Must follow the label fallback above, or an era without labels would report 0 columns even
    // when it evaluates some. A count set on the era takes precedence.
    if (count.is_none()) count = nb::int_(nb::len(labels));
    nb::dict out;
    out["selected_aggregate_pnl_column"] = agent_scalar(selected);
    out["evaluated_pnl_columns"] = evaluated;
    out["column_labels"] = labels;
    out["pnl_column_count"] = as_int(count);
    return out;
}

// ---------------------------------------------------------------- the view

nb::object derive_agent_view(nb::handle era, nb::handle registry) {
    // Both arguments are checked before any field is read, so a wrong type gives a clear TypeError
    // instead of an attribute error from deep inside a helper.
    if (!isinst(era, A("EraConfig")))
        raise_msg(PyExc_TypeError,
                  Message() << "derive_agent_view requires EraConfig, got " << tname(era));
    require_option_registry(registry, "derive_agent_view");
    nb::object pipeline = nb::getattr(era, "transform_pipeline");
    if (is_empty(pipeline)) pipeline = nb::list();
    // The empty mapping means that no explicit defaults are passed in, leaving the pipeline as the
    // only other input.
    nb::object transform_defaults = agent_transform_defaults(nb::dict(), pipeline);
    nb::object facts = agent_pnl_facts(era);
    auto f = [&](const char* name) { return nb::getattr(era, name); };
    nb::dict kw;
    kw["era_number"] = as_int(f("era_number"));
    kw["state"] = text_form(f("state"));
    kw["schema_version"] = as_int(f("schema_version"));
    nb::object market = f("market_id");
    // An unset market is reported as 0 because this field is always given as an integer.
    kw["market_id"] = market.is_none() ? nb::object(nb::int_(0)) : as_int(market);
    kw["frequency"] = text_form(f("frequency"));
    for (const char* d : {"signal_is_start", "signal_os_start", "strategy_is_start",
                          "strategy_os_start", "strategy_os_end"})
        kw[d] = text_form(agent_scalar(f(d)));
    for (const char* i :
         {"signal_shift", "strategy_shift", "annualization_factor", "buffer_duration_minutes"})
        kw[i] = as_int(f(i));
    kw["booksize"] = as_float(f("booksize"));
    kw["max_feature_depth"] = as_int(f("max_feature_depth"));
    kw["max_expression_generation_seconds"] = as_float(f("max_expression_generation_seconds"));
    kw["max_depth"] = as_int(f("max_depth"));
    kw["max_node_count"] = as_int(f("max_node_count"));
    // These two limits are passed on unconverted, so None survives; as_int, used for the limits
    // above, would raise on it.
    kw["max_features_per_signal"] = f("max_features_per_signal");
    kw["max_signals_per_strategy"] = f("max_signals_per_strategy");
    nb::list signal_pools, strategy_pools;
    nb::object pools = f("signal_pools");
    if (!is_empty(pools))
        for (nb::handle p : pools) signal_pools.append(agent_signal_pool(p, era));
    kw["signal_pools"] = signal_pools;
    pools = f("strategy_pools");
    if (!is_empty(pools))
        for (nb::handle p : pools) strategy_pools.append(agent_strategy_pool(p));
    kw["strategy_pools"] = strategy_pools;
    nb::object allowed = f("allowed_named_universes");
    kw["allowed_named_universes"] = is_empty(allowed) ? nb::list() : to_list(allowed);
    kw["universe_rules"] = agent_universe_rules(era);
    nb::list stages;
    nb::object stage_cls = A("AgentTransformStage");
    // Each row is unpacked as keyword arguments, so its keys must match the parameters of
    // AgentTransformStage.
    for (nb::handle row : agent_transform_pipeline(pipeline))
        stages.append(call_kw(stage_cls, row));
    kw["transform_pipeline"] = stages;
    kw["transform_defaults"] = transform_defaults;
    kw["pipeline_options"] = agent_pipeline_options(pipeline, registry);
    // Reached through the registered name rather than by a direct C++ call: agent_motorspecs
    // forwards to _agent_motorspecs, which runs agent_motorspecs_impl. Both names have to be
    // available when a view is derived.
    kw["motorspecs"] = A("agent_motorspecs")(era);
    kw["allowed_pnl_engines"] = agent_allowed_pnl_engines(era);
    // These names must stay the same as the keys set in agent_pnl_facts, because they are read
    // from there and reused as constructor keywords.
    for (const char* k : {"selected_aggregate_pnl_column", "evaluated_pnl_columns", "column_labels",
                          "pnl_column_count"})
        kw[k] = facts[k];
    kw["quality_score_preset"] = text_form(f("quality_score_preset"));
    kw["aggregation_cleanup_mode"] = text_form(f("aggregation_cleanup_mode"));
    return call_kw(A("AgentEraConfig"), kw);
}

// Arguments are declared with none(), so None reaches the functions and each decides for itself:
// _agent_threshold_set answers with an empty dict, while derive_agent_view raises its own
// TypeError.
void init_agent_view(nb::module_& m) {
    m.def("_agent_scalar", &agent_scalar, nb::arg("value").none());
    m.def("_agent_public_value", &agent_public_value, nb::arg("value").none());
    m.def("_agent_threshold_set", &agent_threshold_set, nb::arg("thresholds").none());
    m.def("_agent_pool_universes", &agent_pool_universes, nb::arg("universes").none());
    m.def("_agent_signal_pool", &agent_signal_pool, nb::arg("pool").none(), nb::arg("era").none());
    m.def("_agent_strategy_pool", &agent_strategy_pool, nb::arg("pool").none());
    m.def("agent_view_signal_pool_canonical_keys", &agent_view_signal_pool_canonical_keys,
          nb::arg("pool").none());
    m.def("_agent_universe_rules", &agent_universe_rules, nb::arg("era").none());
    m.def("_agent_allowed_pnl_engines", &agent_allowed_pnl_engines, nb::arg("era").none());
    m.def("_agent_allowed_transform_options", &agent_allowed_transform_options,
          nb::arg("era").none(), nb::arg("category").none());
    m.def("_agent_motorspecs", &agent_motorspecs_impl, nb::arg("era").none());
    m.def(
        "agent_motorspecs", [](nb::handle era) { return A("_agent_motorspecs")(era); },
        nb::arg("era").none(), "The canonical agent-visible engine definition projection.");
    m.def("_agent_pnl_facts", &agent_pnl_facts, nb::arg("era").none());
    // registry follows kw_only, so Python callers must pass it by name; it has no default and
    // cannot be left out.
    m.def("derive_agent_view", &derive_agent_view, nb::arg("era").none(), nb::kw_only(),
          nb::arg("registry").none(),
          "Derive the complete agent-visible era projection from EraConfig.");
}

}  // namespace brindlecap::epochspec
