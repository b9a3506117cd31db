// Named universes: translation between signal pools, universe rule ids and the
// named universes under which universe-derived artefacts are stored. The era
// may be a typed record or a mapping with the same keys; pools and rules may
// be records or mappings.

#include "api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::epochspec {

namespace {

nb::object era_signal_pools(nb::handle era) {
    nb::object pools = ev(era, "signal_pools");
    if (is_empty(pools)) return nb::list();
    return pools;
}

nb::object era_universe_rules(nb::handle era) {
    nb::object rules = ev(era, "universe_rules");
    if (is_empty(rules)) return nb::dict();
    return rules;
}

// A rule's id in the list forms: `rule_id`, or `universe_rule_id` when the
// first is empty.
nb::object raw_rule_id(nb::handle rule) {
    nb::object rid = ev(rule, "rule_id");
    if (is_empty(rid)) rid = ev(rule, "universe_rule_id");
    return rid;
}

bool is_type_or_value_error(nb::python_error& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError);
}

}  // namespace

nb::object named_universe_from_rule_entry(nb::handle rule) {
    for (const char* key : {"name", "named_universe"}) {
        nb::object v = ev(rule, key);
        if (!is_empty(v)) return validate_named_universe_segment(v);
    }
    return nb::none();
}

nb::object pool_rule_id_to_allowed_named_universe(nb::handle era) {
    nb::dict out;
    for (nb::handle pool : era_signal_pools(era)) {
        nb::list names;
        nb::object allowed = ev(pool, "allowed_named_universes");
        if (is_list_or_tuple(allowed)) {
            for (nb::handle n : allowed)
                if (!n.is_none()) names.append(validate_named_universe_segment(n));
        } else {
            nb::object single = ev(pool, "named_universe");
            if (is_empty(single)) continue;
            names.append(validate_named_universe_segment(single));
        }
        nb::object universes = entry_value(pool, "universes", nb::dict());
        if (is_empty(universes)) universes = nb::dict();
        if (!is_dict(universes) || nb::len(names) == 0) continue;
        nb::list ids;
        for (nb::handle key : universes) {
            try {
                ids.append(int_of(key));
            } catch (nb::python_error& e) {
                if (!is_type_or_value_error(e)) throw;
            }
        }
        if (nb::len(ids) != nb::len(names)) continue;
        for (size_t i = 0; i < nb::len(ids); ++i)
            if (!dict_has(out, ids[i])) out[ids[i]] = names[i];
    }
    return out;
}

nb::object rule_id_to_named_universe(nb::handle era, nb::handle rule_id) {
    nb::object rules = era_universe_rules(era);
    nb::object pool_map = pool_rule_id_to_allowed_named_universe(era);
    if (is_dict(rules)) {
        for (auto [key, entry] : bp::owned_items(rules)) {
            try {
                nb::object rid = ev(entry, "rule_id");
                if (!rid.is_none() && eq(int_of(rid), int_of(rule_id)))
                    return validate_named_universe_segment(key);
            } catch (nb::python_error& e) {
                if (!is_type_or_value_error(e)) throw;
            }
        }
    } else if (is_list_or_tuple(rules)) {
        for (nb::handle entry : rules) {
            if (!is_dict(entry)) continue;
            nb::object rid = raw_rule_id(entry);
            try {
                if (!rid.is_none() && eq(int_of(rid), int_of(rule_id))) {
                    nb::object name = named_universe_from_rule_entry(entry);
                    if (name.is_none()) name = dict_get(pool_map, int_of(rule_id), nb::none());
                    return validate_named_universe_segment(name);
                }
            } catch (nb::python_error& e) {
                if (!is_type_or_value_error(e)) throw;
            }
        }
    }
    raise_msg(PyExc_ValueError, Message()
                                    << "named_universe requires a named universe rule for rule_id="
                                    << Repr{rule_id});
}

nb::object allowed_universes_db_value_to_named_universes(nb::handle value, nb::handle rules) {
    nb::object parsed = A("_normalize_json_field")(value);
    nb::list result;
    if (!PyList_Check(parsed.ptr())) return result;
    nb::dict table;
    if (is_dict(rules)) {
        for (auto [key, entry] : bp::owned_items(rules)) {
            if (!is_dict(entry)) continue;
            try {
                nb::object rid = raw_rule_id(entry);
                if (!rid.is_none()) table[int_of(rid)] = text_form(key);
            } catch (nb::python_error& e) {
                if (!is_type_or_value_error(e)) throw;
            }
        }
    } else if (is_list_or_tuple(rules)) {
        for (nb::handle entry : rules) {
            if (!is_dict(entry)) continue;
            nb::object rid = raw_rule_id(entry);
            nb::object name = named_universe_from_rule_entry(entry);
            if (rid.is_none() || name.is_none()) continue;
            try {
                table[int_of(rid)] = name;
            } catch (nb::python_error& e) {
                if (!is_type_or_value_error(e)) throw;
            }
        }
    }
    for (nb::handle item : parsed) {
        nb::object name = nb::none();
        if (is_bool(item)) continue;
        if (is_int(item)) {
            name = dict_get(table, item, nb::none());
        } else if (is_str(item)) {
            bool digits =
                PyUnicode_GetLength(item.ptr()) > 0 && truthy(nb::getattr(item, "isdecimal")());
            if (digits)
                name = dict_get(table, int_of(item), nb::none());
            else
                name = nb::borrow(item);
        }
        if (name.is_none()) continue;
        nb::object checked = validate_named_universe_segment(name);
        if (!contains(result, checked)) result.append(checked);
    }
    return result;
}

nb::object pool_allowed_named_universes(nb::handle era, nb::handle pool) {
    nb::list out;
    nb::object allowed = ev(pool, "allowed_named_universes");
    if (is_list_or_tuple(allowed) && nb::len(allowed) > 0) {
        for (nb::handle n : allowed) out.append(validate_named_universe_segment(n));
        return out;
    }
    nb::object single = ev(pool, "named_universe");
    if (!is_empty(single)) {
        out.append(validate_named_universe_segment(single));
        return out;
    }
    nb::object universes = entry_value(pool, "universes", nb::dict());
    if (is_dict(universes) && nb::len(universes) > 0) {
        for (nb::handle key : universes) out.append(rule_id_to_named_universe(era, key));
    }
    return out;
}

namespace {

bool pool_matches(nb::handle pool, nb::handle wanted) {
    for (const char* key : {"signal_pool_id", "name"}) {
        nb::object candidate = ev(pool, key);
        if (is_str(candidate) && eq(nb::getattr(candidate, "strip")(), wanted)) return true;
    }
    return false;
}

[[noreturn]] void raise_not_derived(nb::handle signal_pool_id) {
    raise_msg(PyExc_ValueError, Message()
                                    << "named_universe could not be derived for signal_pool_id="
                                    << Repr{signal_pool_id});
}

}  // namespace

nb::object named_universe_for_signal_pool(nb::handle era, nb::handle signal_pool_id) {
    nb::object wanted = signal_pool_id.is_none()
                            ? nb::object(nb::str(""))
                            : nb::getattr(text_form(signal_pool_id), "strip")();
    if (PyUnicode_GetLength(wanted.ptr()) == 0)
        bp::raise(PyExc_ValueError, "signal_pool_id is required to derive named_universe");
    if (era.is_none()) raise_not_derived(signal_pool_id);
    for (nb::handle pool : era_signal_pools(era)) {
        if (!pool_matches(pool, wanted)) continue;
        nb::object names = pool_allowed_named_universes(era, pool);
        if (nb::len(names) > 0) return nb::borrow(names[0]);
    }
    raise_not_derived(signal_pool_id);
}

nb::object named_universes_for_signal_pools(nb::handle era, nb::handle signal_pool_ids) {
    nb::list ids;
    if (signal_pool_ids.is_none()) {
        if (!era.is_none()) {
            for (nb::handle pool : era_signal_pools(era)) {
                nb::object name = ev(pool, "name");
                if (!is_str(name)) continue;
                nb::object s = nb::getattr(name, "strip")();
                if (PyUnicode_GetLength(s.ptr()) > 0) ids.append(s);
            }
        }
    } else {
        ids = to_list(signal_pool_ids);
    }
    nb::list result;
    for (nb::handle id : ids) {
        bool matched = false;
        if (!era.is_none()) {
            nb::object wanted =
                id.is_none() ? nb::object(nb::str("None")) : nb::getattr(text_form(id), "strip")();
            for (nb::handle pool : era_signal_pools(era)) {
                if (!pool_matches(pool, wanted)) continue;
                matched = true;
                for (nb::handle n : pool_allowed_named_universes(era, pool))
                    if (!contains(result, n)) result.append(n);
            }
        }
        if (!matched) {
            nb::object n = named_universe_for_signal_pool(era, id);
            if (!contains(result, n)) result.append(n);
        }
    }
    if (nb::len(result) == 0)
        bp::raise(PyExc_ValueError,
                  "at least one signal pool is required to derive named_universe");
    return result;
}

nb::object universe_rule_id_for_named_universe(nb::handle era, nb::handle named_universe) {
    nb::object target = validate_named_universe_segment(named_universe);
    nb::object rules = era_universe_rules(era);
    if (is_dict(rules)) {
        if (dict_has(rules, target)) {
            nb::object rid = ev(dict_get(rules, target, nb::none()), "rule_id");
            if (!rid.is_none()) return int_of(rid);
        }
    } else if (is_list_or_tuple(rules)) {
        nb::object pool_map = pool_rule_id_to_allowed_named_universe(era);
        for (nb::handle entry : rules) {
            if (!is_dict(entry)) continue;
            nb::object rid = raw_rule_id(entry);
            if (rid.is_none()) continue;
            nb::object name = named_universe_from_rule_entry(entry);
            if (name.is_none()) {
                try {
                    name = dict_get(pool_map, int_of(rid), nb::none());
                } catch (nb::python_error& e) {
                    if (!is_type_or_value_error(e)) throw;
                    name = nb::none();
                }
            }
            if (!name.is_none() && eq(name, target)) return int_of(rid);
        }
    }
    raise_msg(PyExc_ValueError, Message() << "universe_rules does not define named_universe="
                                          << Repr{named_universe});
}

void init_universes(nb::module_& m) {
    m.def("_pool_entry_value", nb::overload_cast<nb::handle, nb::handle, nb::handle>(&entry_value),
          nb::arg("pool").none(), nb::arg("key").none(), nb::arg("default") = nb::none());
    m.def("_rule_entry_value", nb::overload_cast<nb::handle, nb::handle, nb::handle>(&entry_value),
          nb::arg("rule").none(), nb::arg("key").none(), nb::arg("default") = nb::none());
    m.def("_validate_named_universe_segment", &validate_named_universe_segment,
          nb::arg("named_universe").none());
    m.def("_named_universe_from_rule_entry", &named_universe_from_rule_entry,
          nb::arg("rule").none());
    m.def("_pool_rule_id_to_allowed_named_universe", &pool_rule_id_to_allowed_named_universe,
          nb::arg("epochspec").none());
    m.def("_rule_id_to_named_universe", &rule_id_to_named_universe, nb::arg("epochspec").none(),
          nb::arg("rule_id").none());
    m.def("_allowed_universes_db_value_to_named_universes",
          &allowed_universes_db_value_to_named_universes, nb::arg("value").none(),
          nb::arg("universe_rules").none());
    m.def("_pool_allowed_named_universes", &pool_allowed_named_universes,
          nb::arg("epochspec").none(), nb::arg("pool").none());
    m.def("named_universe_for_signal_pool", &named_universe_for_signal_pool,
          nb::arg("epochspec").none(), nb::arg("signal_pool_id").none(),
          "Resolve a signal-pool id to its first allowed named universe.\n\n"
          "Pools may allow more than one named universe; callers that need the full\n"
          "list use named_universes_for_signal_pools.");
    m.def("named_universes_for_signal_pools", &named_universes_for_signal_pools,
          nb::arg("epochspec").none(), nb::arg("signal_pool_ids") = nb::none(),
          "Return de-duplicated named universes for signal pools in config order.");
    m.def("universe_rule_id_for_named_universe", &universe_rule_id_for_named_universe,
          nb::arg("epochspec").none(), nb::arg("named_universe").none(),
          "Resolve a named universe string to its integer universe rule id.");
}

}  // namespace brindlecap::epochspec
