// The small record of era settings that the search handle reads: a few fields
// with light conversion, and the named universe, signal pool, transform stage
// names and gate thresholds derived from the era configuration alone (no
// threshold gets a default here).

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Used for the class and for the scope of each of its methods, so they agree on one qualified
// name.
constexpr const char* kQualname = "_SearchEraConfig";

nb::object coerce_positive_int(nb::handle v) { return g("_coerce_positive_int")(v); }

nb::object required(nb::handle data, const char* field) {
    return g("_required_search_era_value")(data, field);
}

// ---- universes and rule ids

nb::object rule_id_from_value(nb::handle value) {
    // Accepts a mapping or an object with attributes. A falsy rule_id, such as 0, gives way to
    // universe_rule_id, and callers read a null result as no id.
    nb::object taken;
    if (is_mapping(value)) {
        taken = get(value, "rule_id");
        if (!bp::truthy(taken)) taken = get(value, "universe_rule_id");
    } else {
        taken = attr_or(value, "rule_id");
        if (!bp::truthy(taken)) taken = attr_or(value, "universe_rule_id");
    }
    return coerce_positive_int(taken);
}

// universe_rules has precedence; universes is asked only when the rules give no usable id for the
// name. The name is looked up as text in both tables.
nb::object rule_id_for_universe_name(nb::handle cls, nb::handle data, nb::handle named_universe) {
    if (!bp::truthy(named_universe)) return nb::none();
    nb::str key = text(named_universe);
    nb::object rules = get(data, "universe_rules");
    if (is_mapping(rules)) {
        nb::object r = cls.attr("_rule_id_from_value")(get(rules, key));
        if (!r.is_none()) return r;
    }
    nb::object universes = get(data, "universes");
    if (is_mapping(universes)) return cls.attr("_rule_id_from_value")(get(universes, key));
    return nb::none();
}

// Lists pairs of universe name and rule id, from universes first and then universe_rules. A pair
// found in both tables is kept once, but one name with two different ids yields two pairs, which
// matters to the callers' tests for a single candidate.
nb::list universe_candidates(nb::handle cls, nb::handle data) {
    nb::list candidates;
    auto add = [&](nb::handle name, nb::handle rule_id) {
        // "default" is never offered as a candidate, so it can't make an otherwise single choice
        // ambiguous.
        if (!nonempty_str(name) || eq(name, "default")) return;
        nb::tuple pair = nb::make_tuple(name, coerce_positive_int(rule_id));
        if (!bp::contains(candidates, pair)) candidates.append(pair);
    };
    for (const char* key : {"universes", "universe_rules"}) {
        nb::object table = get(data, key);
        if (!is_mapping(table)) continue;
        for (nb::handle item : list_of(table.attr("items")())) {
            nb::tuple kv = bp::pair_of(item);
            add(text(kv[0]), cls.attr("_rule_id_from_value")(kv[1]));
        }
    }
    return candidates;
}

// An invalid handle stands for none or several, which sends the caller on to its next rule.
nb::object only_one(const nb::list& names) {
    return nb::len(names) == 1 ? nb::object(names[0]) : nb::object();
}

// Tries ever weaker evidence and accepts a step only when it leaves one name: the configured name,
// a single allowed name, the one candidate that is allowed, the one whose rule id the era lists,
// and last a lone candidate. With allowed ["a", "b"] and candidates "a" and "c", the answer is
// "a". If nothing is unique the result is null, not a guess.
nb::object search_named_universe(nb::handle cls, nb::handle data) {
    nb::object configured = get(data, "named_universe");
    if (nonempty_str(configured)) return configured;
    nb::list allowed;
    nb::object listed = get(data, "allowed_named_universes");
    if (bp::truthy(listed))
        for (nb::handle v : listed)
            if (nonempty_str(v)) allowed.append(v);
    if (nb::len(allowed) == 1) return allowed[0];
    nb::list candidates = nb::borrow<nb::list>(cls.attr("_universe_candidates")(data));
    if (nb::len(allowed) > 0) {
        nb::list matches;
        for (nb::handle pair : candidates)
            if (bp::contains(allowed, pair[0])) matches.append(pair[0]);
        nb::object one = only_one(matches);
        if (one.is_valid()) return one;
    }
    nb::object era_universes = get(data, "era_universes");
    if (is_list(era_universes) && nb::len(era_universes) > 0) {
        // Entries without a usable id are left out, so a candidate whose own id is null can't
        // match through them.
        nb::object ids = bp::builtin("set")();
        for (nb::handle entry : list_of(era_universes)) {
            nb::object id = cls.attr("_rule_id_from_value")(entry);
            if (!id.is_none()) ids.attr("add")(id);
        }
        nb::list matches;
        for (nb::handle pair : candidates)
            if (bp::contains(ids, pair[1])) matches.append(pair[0]);
        nb::object one = only_one(matches);
        if (one.is_valid()) return one;
    }
    // Reached even when allowed names exist but settled nothing, so a lone candidate is returned
    // although it may not be among them.
    if (nb::len(candidates) == 1) return candidates[0][0];
    return nb::none();
}

// ---- pools, transforms and thresholds

bool pool_matches_universe(nb::handle, nb::handle pool, nb::handle universe_rule_id) {
    // A null rule matches no pool. Without this test, a key that can't be converted, and so may
    // read as null, could compare equal to it.
    if (universe_rule_id.is_none()) return false;
    nb::object universes = is_mapping(pool) ? get(pool, "universes") : attr_or(pool, "universes");
    if (!is_mapping(universes)) return false;
    // The keys are converted before comparing, so "3" and 3 both match rule 3, whether or not the
    // pool keys were made integers beforehand.
    for (nb::handle key : universes)
        if (eq(coerce_positive_int(key), universe_rule_id)) return true;
    return false;
}

// The signal name wins, then the listed keys in their order. A fallback must be non-empty text, so
// a numeric pool_id is passed over.
nb::object pool_id(nb::handle pool) {
    nb::object name = g("_reservoirtag_name")(pool, "signal");
    if (bp::truthy(name)) return name;
    for (const char* key : {"pool_id", "strategy_pool_name", "strategy_pool_id"}) {
        nb::object v = is_mapping(pool) ? get(pool, key) : attr_or(pool, key);
        if (nonempty_str(v)) return v;
    }
    return nb::none();
}

// Looks first for a pool that covers the universe and has an id, then for any pool with an id. A
// covering pool without an id doesn't end the search.
nb::object search_signal_pool_id(nb::handle cls, nb::handle data, nb::handle named_universe) {
    nb::object pools = get(data, "signal_pools");
    if (!is_list(pools) || nb::len(pools) == 0) return nb::none();
    nb::object rule_id = cls.attr("_rule_id_for_universe_name")(data, named_universe);
    nb::list items = list_of(pools);
    if (!rule_id.is_none()) {
        for (nb::handle pool : items) {
            if (!bp::truthy(cls.attr("_pool_matches_universe")(pool, rule_id))) continue;
            nb::object id = cls.attr("_pool_id")(pool);
            if (!id.is_none()) return id;
        }
    }
    for (nb::handle pool : items) {
        nb::object id = cls.attr("_pool_id")(pool);
        if (!id.is_none()) return id;
    }
    return nb::none();
}

// Stages may be dicts or plain text. A dict without a name is left out, so positions in this list
// need not line up with the pipeline configuration.
nb::list search_transform_names(nb::handle pipeline) {
    nb::list names;
    if (!is_list(pipeline)) return names;
    for (nb::handle item : list_of(pipeline)) {
        if (is_dict(item)) {
            nb::object name = get(item, "name");
            if (bp::truthy(name)) names.append(text(name));
        } else if (is_str(item)) {
            names.append(item);
        }
    }
    return names;
}

void copy_into(nb::dict& result, nb::handle mapping) {
    for (nb::handle item : list_of(mapping.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        result[kv[0]] = kv[1];
    }
}

// Builds the result in layers, each overwriting the one before: the thresholds mapping, the
// top-level fields, the chosen pool's limits for the universe, and last the pool's own mi limit. A
// turnover_max of 0.7 in thresholds, 0.6 at the top level and 0.5 in the pool ends as 0.5.
nb::dict search_thresholds(nb::handle cls, nb::handle data, nb::handle named_universe,
                           nb::handle signal_pool_id) {
    nb::dict result;
    reject_legacy_correlation_fields(data, true);
    nb::object thresholds = get(data, "thresholds");
    if (is_mapping(thresholds)) copy_into(result, thresholds);
    for (const char* key : {"turnover_max", "max_weight_max", "delta_exposure_max", "sharpe_min",
                            "abs_weight_sum_mean_min", "mi_threshold"}) {
        nb::object v = get(data, key);
        // A null top-level field is treated as absent and doesn't wipe out the value from
        // thresholds.
        if (!v.is_none()) result[key] = v;
    }
    nb::object pools = get(data, "signal_pools");
    nb::object rule_id = cls.attr("_rule_id_for_universe_name")(data, named_universe);
    if (!is_list(pools) || nb::len(pools) == 0) return result;
    nb::list items = list_of(pools);
    nb::object selected;
    // The pool is chosen by the given id first, then by the universe's rule, and otherwise it is
    // the first in the list. The last choice is valid because an empty list has already returned
    // above.
    if (bp::truthy(signal_pool_id))
        for (nb::handle pool : items)
            if (eq(cls.attr("_pool_id")(pool), signal_pool_id)) {
                selected = nb::borrow(pool);
                break;
            }
    if (!selected.is_valid() && !rule_id.is_none())
        for (nb::handle pool : items)
            if (bp::truthy(cls.attr("_pool_matches_universe")(pool, rule_id))) {
                selected = nb::borrow(pool);
                break;
            }
    if (!selected.is_valid()) selected = items[0];
    // A first pool that is not a dict adds nothing, and the limits collected so far are returned.
    if (!is_dict(selected)) return result;
    // Only its presence is checked; the value is not copied into the result.
    if (get(selected, "is_correlation_threshold").is_none())
        not_ready_plain(
            "missing required era config field: signal_pools.selected.is_correlation_threshold");
    nb::object pool_universes = get(selected, "universes");
    if (is_dict(pool_universes) && nb::len(pool_universes) > 0) {
        nb::object entry = nb::none();
        if (!rule_id.is_none()) {
            // The integer key is tried before its text form, because pool keys are integers after
            // normalising but text in raw JSON.
            entry = get(pool_universes, rule_id);
            if (entry.is_none()) entry = get(pool_universes, text(rule_id));
        }
        // With no entry for the rule, or no rule at all, the first universe of the pool supplies
        // the limits. The length test above guarantees that there is one.
        if (entry.is_none()) entry = list_of(pool_universes.attr("values")())[0];
        if (is_dict(entry)) {
            nb::object signal_is = get(entry, "signal_is_thresholds");
            if (is_dict(signal_is)) copy_into(result, signal_is);
        }
    }
    // Applied last, so it beats an mi_threshold from any earlier layer, including the universe's
    // own limits.
    nb::object mi = get(selected, "is_pnl_mi_threshold");
    if (!mi.is_none()) result["mi_threshold"] = mi;
    return result;
}

// ---- construction

// A field's conversion for the search. What the conversion refuses reaches
// the caller as the host raised it (its type and text unchanged, so callers
// can tell a type error from a value error); a note names the field, since
// the host's text names only the value.
template <class F>
nb::object converted(const char* field, F&& convert) {
    try {
        return convert();
    } catch (nb::python_error& e) {
        // Matching on Exception leaves interrupts and interpreter exits without a note; they are
        // rethrown all the same.
        if (e.matches(PyExc_Exception))
            e.value().attr("add_note")(bp::Message().lit("era config field: ").lit(field).build());
        throw;
    }
}

// With falsy_is_empty, null, 0 and an empty list all give an empty list. Without it only a missing
// key does, and a value that is present, even null, goes through the conversion.
nb::list list_field(nb::handle data, const char* key, bool falsy_is_empty) {
    nb::object v = get(data, key);
    if (falsy_is_empty ? !bp::truthy(v) : !has_key(data, key)) return nb::list();
    return nb::borrow<nb::list>(converted(key, [&] { return nb::object(list_of(v)); }));
}

// Works on a shallow copy, so later top-level changes by the caller don't show up in _data.
// Required numbers are read first, then the lists, then the derived values.
void search_era_init(nb::handle self, nb::handle data) {
    nb::dict copy = nb::borrow<nb::dict>(bp::builtin("dict")(data));
    nb::setattr(self, "_data", copy);
    for (const char* field :
         {"market_id", "era_number", "max_depth", "max_node_count", "buffer_duration_minutes"}) {
        // Fetched outside converted(), so the field note is added only to conversion errors and
        // not to the one for a missing field.
        nb::object value = required(copy, field);
        nb::setattr(self, field, converted(field, [&] { return to_int(value); }));
    }
    // Required, but an empty pipeline (of any falsy kind) is simply no stages.
    required(copy, "transform_pipeline");
    nb::list pipeline_config = list_field(copy, "transform_pipeline", true);
    nb::setattr(self, "transform_pipeline_config", pipeline_config);
    // The helpers are called on the object's actual type, so a Python subclass can override any of
    // them.
    nb::handle cls = (PyObject*)Py_TYPE(self.ptr());
    nb::setattr(self, "transform_pipeline", cls.attr("_search_transform_names")(pipeline_config));
    nb::object rules = get(copy, "universe_rules");
    nb::setattr(self, "universe_rules",
                !bp::truthy(rules) ? nb::object(nb::dict()) : converted("universe_rules", [&] {
                    return nb::object(bp::builtin("dict")(rules));
                }));
    nb::setattr(self, "era_universes", list_field(copy, "era_universes", true));
    nb::setattr(self, "allowed_named_universes", list_field(copy, "allowed_named_universes", true));
    nb::setattr(
        self, "universes",
        has_key(copy, "universes") ? nb::object(copy["universes"]) : nb::object(nb::dict()));
    // These three steps depend on each other: the universe is needed to pick the pool, and both
    // are needed to pick the thresholds.
    nb::object universe = cls.attr("_search_named_universe")(copy);
    nb::setattr(self, "named_universe", universe);
    nb::object pool = cls.attr("_search_signal_pool_id")(copy, universe);
    nb::setattr(self, "signal_pool_id", pool);
    nb::setattr(self, "thresholds", cls.attr("_search_thresholds")(copy, universe, pool));
    // Passing false means a falsy value under one of these keys is not quietly taken as an empty
    // list.
    for (const char* field :
         {"weight_quality_rules", "custom_stat_threshold_rules", "column_threshold_rules",
          "signal_pools", "strategy_pools", "liquidity_metric_configs"})
        nb::setattr(self, field, list_field(copy, field, false));
    nb::object seconds = required(copy, "max_expression_generation_seconds");
    nb::setattr(self, "max_expression_generation_seconds",
                converted("max_expression_generation_seconds", [&] { return to_float(seconds); }));
}

template <class F, class... Extra>
nb::object static_method(nb::module_& m, const char* name, F&& f, const Extra&... extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name),
                                     nb::scope(bp::scope_named(m, kQualname)), extra...);
    bp::release_scope_name(bp::scope_named(m, kQualname), name);
    // Without the staticmethod wrapper, a call through an instance could pass the object itself as
    // the first argument.
    return bp::builtin("staticmethod")(fn);
}

template <class F, class... Extra>
nb::object class_method(nb::module_& m, const char* name, F&& f, const Extra&... extra) {
    // The wrapped functions take the class as their first C++ parameter, which is why the argument
    // names given at registration start with the second one.
    return bp::builtin("classmethod")(bp::method(m, kQualname, name, std::forward<F>(f), extra...));
}

}  // namespace

void init_search_era(nb::module_& m) {
    // Collects the methods first; the class is created from this dict at the end, so a new method
    // has to be added before that call.
    nb::dict ns;
    ns["__init__"] = bp::method(m, kQualname, "__init__", &search_era_init, nb::arg("data"));
    // The C++ code above calls these helpers back through cls.attr() with the same names, so the
    // key here, the name passed on and those strings must change together.
    ns["_rule_id_from_value"] =
        static_method(m, "_rule_id_from_value", &rule_id_from_value, nb::arg("value").none());
    ns["_rule_id_for_universe_name"] =
        class_method(m, "_rule_id_for_universe_name", &rule_id_for_universe_name, nb::arg("data"),
                     nb::arg("named_universe").none());
    ns["_universe_candidates"] =
        class_method(m, "_universe_candidates", &universe_candidates, nb::arg("data"));
    ns["_search_named_universe"] =
        class_method(m, "_search_named_universe", &search_named_universe, nb::arg("data"));
    ns["_pool_matches_universe"] =
        class_method(m, "_pool_matches_universe", &pool_matches_universe, nb::arg("pool").none(),
                     nb::arg("universe_rule_id").none());
    ns["_search_signal_pool_id"] = class_method(m, "_search_signal_pool_id", &search_signal_pool_id,
                                                nb::arg("data"), nb::arg("named_universe").none());
    ns["_pool_id"] = static_method(m, "_pool_id", &pool_id, nb::arg("pool").none());
    ns["_search_transform_names"] =
        static_method(m, "_search_transform_names", &search_transform_names,
                      nb::arg("transform_pipeline").none());
    // Both optional arguments may be left out; the pool is then taken from the top of the list, as
    // neither an id nor a rule is known.
    ns["_search_thresholds"] =
        class_method(m, "_search_thresholds", &search_thresholds, nb::arg("data"),
                     nb::arg("named_universe").none() = nb::none(),
                     nb::arg("signal_pool_id").none() = nb::none());
    m.attr("_SearchEraConfig") =
        bp::make_class(m, kQualname, nb::tuple(), ns,
                       "Minimal attribute object consumed by search_templates.SearchHandle.");
}

}  // namespace brindlecap::runtime::boot
