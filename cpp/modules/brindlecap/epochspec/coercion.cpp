// Strict conversion of producer payload pieces (threshold sets, pool
// universes, pools, engine entries, the allowlist, feature-evaluation
// settings) into the era's typed records. A value already of the target
// record passes through as the same object; shape faults are TypeError,
// content faults ValueError; the first fault ends the conversion.

#include <cmath>

#include "api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::epochspec {

namespace {

// Extends an error label with a fixed suffix, so "signal_pools[0]" and ".name" give
// "signal_pools[0].name".
nb::object cat(nb::handle a, const char* b) { return (Message() << a << b).build(); }

// Builds the record from the keywords. A TypeError from the record type (a
// field it does not take or lacks) is a content fault of the payload:
// "EraConfig <label> cannot be coerced to <record>: <error>", chained to it.
// The label and the record type's name are read only when the call fails.
template <class Label>
nb::object construct_record(nb::handle cls, nb::handle kwargs, const Label& label,
                            const char* record = nullptr) {
    try {
        return call_kw(cls, kwargs);
    } catch (nb::python_error& e) {
        // Errors of other types, such as a ValueError from the record's own checks, pass through
        // unchanged. A TypeError raised deeper inside the constructor is reworded like one about
        // the keywords.
        if (!e.matches(PyExc_TypeError)) throw;
        Message msg;
        msg << "EraConfig ";
        label(msg);
        msg << " cannot be coerced to ";
        if (record)
            msg << record;
        else
            msg << class_name(cls);
        msg << ": " << bp::str_of(e.value());
        raise_msg_from(PyExc_ValueError, msg, e.value());
    }
}

nb::object construct_record(nb::handle cls, nb::handle kwargs, nb::handle label,
                            const char* record = nullptr) {
    // The lambda is no nb::handle, so this call picks the template above and does not recurse into
    // this overload.
    return construct_record(cls, kwargs, [label](Message& msg) { msg << label; }, record);
}

// The keys of a mapping that `accepted` does not hold, in the mapping's order.
nb::list unknown_keys(nb::handle entry, nb::handle accepted) {
    // The accepted collection may be a set of names or a dict, as the feature-evaluation table is.
    // The result is empty when every key is known, which callers test by length.
    nb::list unknown;
    for (nb::handle key : entry)
        if (!contains(accepted, key)) unknown.append(key);
    return unknown;
}

// An entry that is neither the record nor a mapping is a shape fault.
void require_dict(nb::handle label, nb::handle entry, nb::handle record) {
    if (is_dict(entry)) return;
    raise_msg(PyExc_TypeError, Message() << "EraConfig " << label << " expects a dict or " << record
                                         << "; got " << tname(entry));
}

// Only the length counts, so text made of spaces passes this test, unlike in
// validate_pool_path_segment.
bool is_nonempty_str(nb::handle v) { return is_str(v) && PyUnicode_GetLength(v.ptr()) != 0; }

}  // namespace

// ---------------------------------------------------------------- thresholds

nb::object coerce_finite_threshold_value(nb::handle idx_label, nb::handle field, nb::handle value) {
    // Both branches raise, so control does not come back from this helper. An invalid handle means
    // there is no underlying Python error to chain.
    auto fail = [&](nb::handle cause) {
        Message msg;
        msg << "EraConfig " << idx_label << "." << field << " must be a finite number";
        if (cause.is_valid()) raise_msg_from(PyExc_ValueError, msg, cause);
        raise_msg(PyExc_ValueError, msg);
    };
    // In Python bool is a subclass of int, so True would otherwise turn into 1.0. Numeric text
    // such as "0.5" is refused as well.
    if (is_bool(value) || !(is_int(value) || is_float(value))) fail(nb::handle());
    double d = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal threshold, so the error
    // flag has to decide.
    if (d == -1.0 && PyErr_Occurred()) {
        // Constructing python_error takes over the pending Python error. An int too large for a
        // double, such as 10**400, raises OverflowError here and is reported as not finite, with
        // that error as its cause.
        nb::python_error e;
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            fail(e.value());
        throw e;
    }
    // NaN and both infinities arrive as ordinary floats and are stopped here. What passes is
    // returned as a float, so an int 3 comes out as 3.0.
    if (!std::isfinite(d)) fail(nb::handle());
    return nb::float_(d);
}

// Returns the gate names as a tuple in first-seen order, without repeats: gates a, b, a give (a,
// b). None means nothing is bypassed.
nb::object coerce_bypassed_thresholds(nb::handle idx_label, nb::handle value) {
    if (value.is_none()) return nb::tuple();
    if (!is_list_or_tuple(value))
        raise_msg(PyExc_ValueError, Message()
                                        << "EraConfig " << idx_label
                                        << ".bypassed_thresholds must be a list of gate names");
    nb::object defaults = A("_THRESHOLD_SCALAR_DEFAULTS");
    nb::list seen;
    for (nb::handle item : value) {
        if (!is_str(item) || PyUnicode_GetLength(item.ptr()) == 0)
            raise_msg(PyExc_ValueError, Message() << "EraConfig " << idx_label
                                                  << ".bypassed_thresholds contains invalid gate "
                                                  << Repr{item});
        // A bypassed gate must have a default, because coerce_threshold_set puts defaults[gate] in
        // place of the value the payload left out.
        if (!contains(defaults, item))
            raise_msg(PyExc_ValueError, Message() << "EraConfig " << idx_label
                                                  << ".bypassed_thresholds contains unknown gate "
                                                  << Repr{item});
        if (!contains(seen, item)) seen.append(item);
    }
    return nb::steal(PySequence_Tuple(seen.ptr()));
}

nb::object coerce_rule_item(nb::handle record_cls, nb::handle idx, nb::handle kind,
                            nb::handle entry) {
    if (isinst(entry, record_cls)) return nb::borrow(entry);
    if (!is_dict(entry))
        raise_msg(PyExc_TypeError, Message() << "EraConfig " << kind << " entry " << idx << " ("
                                             << tname(entry) << ") is not a dict and not a "
                                             << class_name(record_cls));
    // Keys that the rule record has no field for are left out here, whereas pool and engine
    // entries with unknown keys are refused. A required field that is absent surfaces as the
    // ValueError from construct_record.
    nb::object names = field_name_set(record_cls);
    nb::dict kwargs;
    for (auto [k, v] : bp::owned_items(entry)) {
        if (contains(names, k)) kwargs[k] = v;
    }
    // The label is passed as a callable, so the "kind entry idx" text is put together only for a
    // failing rule.
    return construct_record(record_cls, kwargs,
                            [&](Message& msg) { msg << kind << " entry " << idx; });
}

nb::object coerce_threshold_rule_list(nb::handle field_name, nb::handle entries) {
    // The field name selects the record type for the whole list. This lookup comes before the
    // empty check, so it also runs when there are no entries.
    nb::object record_cls = A("_THRESHOLD_RULE_TYPES")[field_name];
    nb::list out;
    if (is_empty(entries)) return out;
    Py_ssize_t i = 0;
    // The position counts from 0 and goes into the error text, so a fault in the second rule is
    // reported as entry 1.
    for (nb::handle item : entries)
        out.append(coerce_rule_item(record_cls, nb::int_(i++), field_name, item));
    return out;
}

// Each scalar gate gets its value from the payload if the key is there, else from the defaults if
// the gate is bypassed, else it is missing. For example, with gates a, b and c, a payload of a =
// 0.5 and bypassed [b] takes a from the payload and b from the defaults, then fails naming c.
nb::object coerce_threshold_set(nb::handle idx_label, nb::handle entry) {
    nb::object set_cls = A("ThresholdSet");
    if (isinst(entry, set_cls)) return nb::borrow(entry);
    if (entry.is_none())
        raise_msg(PyExc_ValueError,
                  Message() << "EraConfig " << idx_label << " is missing required threshold set");
    require_dict(idx_label, entry, S("ThresholdSet"));
    // The bypass list has to be resolved before the loop, which consults it for each absent gate.
    nb::object bypassed =
        coerce_bypassed_thresholds(idx_label, dict_get(entry, "bypassed_thresholds"));
    nb::object defaults = A("_THRESHOLD_SCALAR_DEFAULTS");
    nb::dict kwargs;
    nb::list missing;
    for (nb::handle gate : A("_THRESHOLD_SCALAR_FIELDS")) {
        // The test is for the key, not its value: a gate given as null counts as present and fails
        // the finite-number check, even if it is also bypassed. An explicit number likewise wins
        // over the bypass default.
        if (dict_has(entry, gate))
            kwargs[gate] =
                coerce_finite_threshold_value(idx_label, gate, dict_get(entry, gate, nb::none()));
        else if (contains(bypassed, gate))
            kwargs[gate] = defaults[gate];
        else
            missing.append(gate);
    }
    // Missing gates are gathered over the whole loop and reported together, but a gate with a bad
    // value ends the conversion earlier, inside the loop.
    if (nb::len(missing) > 0)
        raise_msg(PyExc_ValueError, Message() << "EraConfig " << idx_label
                                              << " missing required threshold gate(s) "
                                              << S(", ").attr("join")(missing));
    // Stores the validated names without repeats, not the raw payload value, and as a list instead
    // of the tuple built above.
    kwargs["bypassed_thresholds"] = to_list(bypassed);
    // A rule list that the payload omits is not passed at all, which leaves its value to the
    // record type. One given as null is still handed to the converter.
    for (nb::handle name : A("_THRESHOLD_RULE_TYPES")) {
        if (dict_has(entry, name))
            kwargs[name] = coerce_threshold_rule_list(name, dict_get(entry, name, nb::none()));
    }
    return construct_record(set_cls, kwargs, idx_label, "ThresholdSet");
}

// ---------------------------------------------------------------- pool universes

nb::object coerce_pool_universe(nb::handle idx_label, nb::handle entry) {
    nb::object cls = A("PoolUniverseConfig");
    if (isinst(entry, cls)) return nb::borrow(entry);
    if (entry.is_none())
        raise_msg(PyExc_ValueError,
                  Message() << "EraConfig " << idx_label << " is missing required pool universe");
    require_dict(idx_label, entry, S("PoolUniverseConfig"));
    nb::dict kwargs;
    // Each key in this table is required. An absent key is passed on as None, which
    // coerce_threshold_set refuses as a missing threshold set under a label such as
    // "signal_pools[0].universes[3]" plus the key.
    for (nb::handle key : A("_POOL_UNIVERSE_THRESHOLD_KEYS")) {
        nb::object label = (Message() << idx_label << "." << key).build();
        kwargs[key] = coerce_threshold_set(label, dict_get(entry, key, nb::none()));
    }
    // The keywords come from the table and not from the payload, so a TypeError here is left as it
    // is and not reworded as a payload fault.
    return call_kw(cls, kwargs);
}

// Builds a new dict keyed by int rule ids, and gives an empty one for None. Keys may arrive as
// text, as JSON object keys do, so "7" becomes 7.
nb::object coerce_pool_universes_map(nb::handle idx_label, nb::handle raw) {
    nb::dict out;
    if (raw.is_none()) return out;
    if (!is_dict(raw))
        raise_msg(PyExc_TypeError, Message() << "EraConfig " << idx_label
                                             << ".universes must be a dict; got " << tname(raw));
    for (auto [key, value] : bp::owned_items(raw)) {
        // Raises in both branches, so the code after a call to it runs only for an acceptable key.
        // The cause is chained when the integer conversion itself failed.
        auto refuse = [&](nb::handle cause) {
            Message msg;
            msg << "EraConfig pool.universes key " << Repr{key}
                << " is not coercible to int. Per L2 era_management spec "
                   "\u00a7204, pool.universes is keyed by int universe_rule_id.";
            if (cause.is_valid()) raise_msg_from(PyExc_ValueError, msg, cause);
            raise_msg(PyExc_ValueError, msg);
        };
        nb::object ikey;
        // A boolean or a fractional number is no rule id: truncating it would
        // silently attach these gates to another universe.
        if (is_bool(key)) refuse(nb::handle());
        // A plain int needs neither conversion nor the whole-number comparison below.
        if (PyLong_CheckExact(key.ptr())) {
            ikey = nb::borrow(key);
        } else {
            try {
                // The converted key is then compared with the original: 3.0 gives 3, which is
                // equal and passes, while 3.5 also gives 3 but differs and is refused. Text is
                // exempt from that comparison, since "3" never equals 3.
                ikey = int_of(key);
            } catch (nb::python_error& e) {
                if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                      e.matches(PyExc_OverflowError)))
                    throw;
                refuse(e.value());
            }
            // Any number (float, decimal, fraction) must be whole.
            if (!is_str(key) && PyNumber_Check(key.ptr()) && !eq(ikey, key)) refuse(nb::handle());
        }
        // The label carries the converted id, so errors from inside this universe read the same
        // whether the key was "7" or 7.
        nb::object label = (Message() << idx_label << ".universes[" << ikey << "]").build();
        out[ikey] = coerce_pool_universe(label, value);
    }
    return out;
}

bool is_removed_pool_gate_key(nb::handle key) {
    if (!is_str(key)) return false;
    // The key is compared as a whole tuple of its underscore-separated parts: "a_b" is looked up
    // as ("a", "b"). A longer key that merely contains those parts does not match.
    nb::object parts = nb::steal(PySequence_Tuple(nb::getattr(key, "split")("_").ptr()));
    return contains(A("_POOL_REMOVED_GATE_KEY_PARTS"), parts);
}

// ---------------------------------------------------------------- pools

void validate_pool_name(nb::handle idx_label, nb::handle entry) {
    // Absence is tested on its own so that it gets its own message. A name that is present but
    // null goes on to the path-segment check and is refused there.
    if (!dict_has(entry, "name"))
        raise_msg(PyExc_ValueError, Message()
                                        << "EraConfig " << idx_label
                                        << " dict-shape pool is missing required 'name' string");
    validate_pool_path_segment(cat(idx_label, ".name"), dict_get(entry, "name"));
}

void validate_required_pool_gate_fields(nb::handle idx_label, nb::handle entry,
                                        nb::handle required_fields) {
    // Absent gates are all collected before any value is looked at, so the caller sees the full
    // list of missing names rather than the first bad number.
    nb::list missing;
    for (nb::handle name : required_fields)
        if (!dict_has(entry, name)) missing.append(name);
    if (nb::len(missing) > 0)
        raise_msg(PyExc_ValueError, Message() << "EraConfig " << idx_label
                                              << " missing required pool gate(s) "
                                              << S(", ").attr("join")(missing));
    // This pass only validates: the converted floats are dropped. coerce_pool_config later copies
    // the payload's own values, so an int gate stays an int in the keywords.
    for (nb::handle name : required_fields)
        coerce_finite_threshold_value(idx_label, name, dict_get(entry, name, nb::none()));
}

namespace {

// Turns one dict into a signal or strategy pool record. The checks run in a fixed order, which
// decides the error reported when several faults are present: names, removed keys, unknown keys,
// required gates, then the universes. An existing record skips all of them.
nb::object coerce_pool_config(nb::handle idx_label, nb::handle entry, bool strategy) {
    const char* record = strategy ? "StrategyPoolConfig" : "SignalPoolConfig";
    nb::object cls = A(record);
    if (isinst(entry, cls)) return nb::borrow(entry);
    require_dict(idx_label, entry, S(record));
    validate_pool_name(idx_label, entry);
    if (strategy) {
        nb::object spn = dict_get(entry, "signal_pool_name");
        if (!dict_has(entry, "signal_pool_name") || !is_str(spn))
            raise_msg(
                PyExc_ValueError,
                Message()
                    << "EraConfig " << idx_label
                    << " dict-shape strategy pool is missing required 'signal_pool_name' string");
        // A strategy pool refers to a signal pool by name, and that name obeys the same
        // path-segment rules as the pool's own. Whether such a pool exists is not checked here.
        validate_pool_path_segment(cat(idx_label, ".signal_pool_name"), spn);
    }
    // Removed keys are looked for before unknown ones, so a payload with a retired gate gets the
    // message that points to the replacement keys and not a plain unknown-key error.
    nb::list removed;
    for (nb::handle key : entry)
        if (is_removed_pool_gate_key(key)) removed.append(key);
    if (nb::len(removed) > 0)
        raise_msg(PyExc_ValueError,
                  Message() << "removed pool gate key(s) " << Repr{sorted_list(removed)}
                            << "; use canonical correlation and MI gate threshold keys");
    nb::object accepted = A(strategy ? "_STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES"
                                     : "_SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES");
    nb::list unknown = unknown_keys(entry, accepted);
    if (nb::len(unknown) > 0)
        raise_msg(PyExc_ValueError, Message()
                                        << "EraConfig " << idx_label
                                        << (strategy ? " dict-shape strategy pool has unknown keys "
                                                     : " dict-shape signal pool has unknown keys ")
                                        << Repr{sorted_list(unknown)} << "; expected fields are "
                                        << Repr{sorted_list(accepted)});
    // The two kinds share only the is_correlation_threshold and os_correlation_threshold gates;
    // the MI gates have different names. The names here must also be accepted input fields, or a
    // complete payload would fail the unknown-key check above.
    nb::object gates =
        strategy
            ? nb::make_tuple("strategy_is_pnl_mi_threshold", "strategy_is_weights_mi_threshold",
                             "strategy_os_weights_mi_threshold", "is_correlation_threshold",
                             "os_correlation_threshold")
            : nb::make_tuple("is_pnl_mi_threshold", "is_weights_mi_threshold",
                             "is_correlation_threshold", "os_mi_threshold",
                             "os_correlation_threshold");
    validate_required_pool_gate_fields(idx_label, entry, gates);
    nb::dict kwargs;
    nb::str universes_key("universes");
    // The raw universes value is held back because the record needs the converted map. The other
    // keys are passed on with their values unchanged.
    for (auto [k, v] : bp::owned_items(entry))
        if (!eq(k, universes_key)) kwargs[k] = v;
    // The keyword is set in every case: an absent or null universes entry becomes an empty dict.
    kwargs[universes_key] =
        coerce_pool_universes_map(idx_label, dict_get(entry, universes_key, nb::none()));
    return construct_record(cls, kwargs, idx_label, record);
}

// There are three outcomes: None stays None, a list or tuple becomes a new list of records, and a
// value of another type is returned untouched without an error. Callers must therefore not assume
// that the result is a list.
nb::object coerce_pools_kwarg(nb::handle prefix, nb::handle value, bool strategy) {
    if (value.is_none()) return nb::none();
    if (!is_list_or_tuple(value)) return nb::borrow(value);
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle entry : value) {
        // The label gives the position from 0, so the second entry under the prefix "signal_pools"
        // is reported as "signal_pools[1]".
        nb::object label = (Message() << prefix << "[" << (long long)i++ << "]").build();
        out.append(coerce_pool_config(label, entry, strategy));
    }
    return out;
}

}  // namespace

nb::object coerce_signal_pools_kwarg(nb::handle prefix, nb::handle value) {
    return coerce_pools_kwarg(prefix, value, false);
}
nb::object coerce_strategy_pools_kwarg(nb::handle prefix, nb::handle value) {
    return coerce_pools_kwarg(prefix, value, true);
}

// Reads the fields off an existing pool and calls the constructor with them, so the constructor's
// own checks run again. The field values are handed over as they are, without conversion or
// copying here.
nb::object rebuild_signal_pool_config(nb::handle pool) {
    nb::object cls = A("SignalPoolConfig");
    nb::dict kwargs;
    for (nb::handle name : field_names(cls, true)) kwargs[name] = nb::getattr(pool, name);
    return call_kw(cls, kwargs);
}

// ---------------------------------------------------------------- engines

nb::object normalize_engine_list(nb::handle entries, nb::handle record_cls, nb::handle kind) {
    // The result is a new list in input order, holding records passed in as the same objects and
    // dicts converted to the given record type. Empty input returns before the field names are
    // read.
    nb::list out;
    if (is_empty(entries)) return out;
    nb::object names = field_name_set(record_cls);
    Py_ssize_t idx = -1;
    for (nb::handle item : entries) {
        ++idx;
        if (isinst(item, record_cls)) {
            out.append(item);
            continue;
        }
        // Builds the common start of the error messages for the current position, and is called
        // only when an entry is refused.
        auto head = [&]() {
            Message msg;
            msg << "EraConfig " << kind << " entry " << (long long)idx;
            return msg;
        };
        // Text gets its own message, ahead of the general type check, because it was once an
        // accepted form and the caller needs to know what replaces it.
        if (is_str(item))
            raise_msg(PyExc_TypeError, head()
                                           << " uses removed string form; use a dict with explicit "
                                              "'name' and 'registered_name'");
        if (!is_dict(item))
            raise_msg(PyExc_TypeError, head() << " (" << tname(item) << ") is not a dict or "
                                              << class_name(record_cls));
        // Unknown keys are reported before missing names, so a misspelt 'registered_name' shows up
        // as the unknown key it is.
        nb::list unknown = unknown_keys(item, names);
        if (nb::len(unknown) > 0)
            raise_msg(PyExc_ValueError, head()
                                            << " has unknown keys " << Repr{sorted_list(unknown)});
        nb::object rn = dict_get(item, "registered_name");
        if (!is_nonempty_str(rn))
            raise_msg(PyExc_ValueError,
                      head() << " dict missing a non-empty 'registered_name'; got " << Repr{item});
        nb::object name = dict_get(item, "name");
        if (!is_nonempty_str(name))
            raise_msg(PyExc_ValueError,
                      head() << " dict missing a non-empty 'name'; got " << Repr{item});
        nb::dict kwargs;
        kwargs["name"] = name;
        kwargs["registered_name"] = rn;
        for (auto [k, v] : bp::owned_items(item))
            if (!eq(k, S("name")) && !eq(k, S("registered_name"))) kwargs[k] = v;
        // Record types without a params field skip this step. Where the field exists, an absent
        // key becomes an empty dict, but an explicit null is refused because it is not a dict.
        if (contains(names, S("params"))) {
            nb::object params =
                dict_has(kwargs, "params") ? dict_get(kwargs, "params") : nb::object(nb::dict());
            if (!is_dict(params))
                raise_msg(PyExc_ValueError,
                          head() << " 'params' must be a dict; got " << tname(params));
            // The copy is shallow: adding or replacing a top-level parameter on the record leaves
            // the payload alone, while nested lists and dicts are still shared.
            kwargs["params"] = nb::steal(PyDict_Copy(params.ptr()));
        }
        for (const char* lf :
             {"columns", "column_labels", "breakdown_labels", "required_features"}) {
            // A label field is touched only if the record type has it and the payload gives it, so
            // omitted ones are left to the record type.
            if (!contains(names, S(lf)) || !dict_has(kwargs, lf)) continue;
            nb::object labels = dict_get(kwargs, lf);
            // One text here would otherwise become one label per character.
            if (is_str(labels))
                raise_msg(PyExc_TypeError, head() << " '" << lf << "' must be a list; got str");
            kwargs[lf] = to_list(labels);
        }
        // A TypeError from the record type, for instance over another required field, is not
        // reworded here as construct_record would do.
        out.append(call_kw(record_cls, kwargs));
    }
    return out;
}

// Works like normalize_engine_list, but for one fixed record type whose dict form takes just the
// keys 'name' and 'overrides'.
nb::object normalize_pnl_engine_allowlist(nb::handle entries) {
    nb::list out;
    if (is_empty(entries)) return out;
    nb::object entry_cls = A("PnlEngineAllowlistEntry");
    Py_ssize_t pos = -1;
    for (nb::handle item : entries) {
        ++pos;
        auto head = [&]() {
            Message msg;
            msg << "EraConfig allowed_pnl_engines entry " << (long long)pos;
            return msg;
        };
        if (isinst(item, entry_cls)) {
            out.append(item);
            continue;
        }
        if (is_str(item))
            raise_msg(PyExc_TypeError, head()
                                           << " uses removed string form; use {'name': <engine>, "
                                              "'overrides': {...}}");
        if (!is_dict(item))
            raise_msg(PyExc_TypeError, head() << " (" << tname(item)
                                              << ") must be a dict or PnlEngineAllowlistEntry");
        nb::list unknown;
        // The accepted keys are spelled out here instead of being read from the record, so a new
        // field on PnlEngineAllowlistEntry stays refused until it is added to this test and to the
        // keywords below.
        for (nb::handle key : item)
            if (!eq(key, S("name")) && !eq(key, S("overrides"))) unknown.append(key);
        if (nb::len(unknown) > 0)
            raise_msg(PyExc_ValueError, head()
                                            << " has unknown keys " << Repr{sorted_list(unknown)});
        nb::object name = dict_get(item, "name");
        if (!is_nonempty_str(name))
            raise_msg(PyExc_ValueError,
                      head() << " dict missing a non-empty 'name'; got " << Repr{item});
        nb::object overrides = dict_get(item, "overrides");
        // An absent or null overrides entry means no overrides. This is more lenient than params
        // in normalize_engine_list, where null is an error.
        if (overrides.is_none()) overrides = nb::dict();
        if (!is_dict(overrides))
            raise_msg(PyExc_ValueError,
                      head() << " 'overrides' must be a dict; got " << tname(overrides));
        nb::dict kwargs;
        kwargs["name"] = name;
        // A shallow copy, so later top-level edits to the record's overrides do not reach the
        // payload.
        kwargs["overrides"] = nb::steal(PyDict_Copy(overrides.ptr()));
        out.append(call_kw(entry_cls, kwargs));
    }
    return out;
}

// ---------------------------------------------------------------- feature evaluation

nb::object coerce_feature_evaluation_sub_config(nb::handle idx_label, nb::handle record_cls,
                                                nb::handle entry) {
    if (isinst(entry, record_cls)) return nb::borrow(entry);
    // None selects a record built with no arguments, so the record type must be constructible from
    // its defaults alone.
    if (entry.is_none()) return record_cls();
    // The record type's name is read only for the refusal.
    if (!is_dict(entry)) require_dict(idx_label, entry, class_name(record_cls));
    nb::object names = field_name_set(record_cls);
    nb::list unknown = unknown_keys(entry, names);
    if (nb::len(unknown) > 0)
        raise_msg(PyExc_ValueError, Message()
                                        << "EraConfig " << idx_label << " dict has unknown keys "
                                        << Repr{sorted_list(unknown)} << "; expected fields are "
                                        << Repr{sorted_list(names)});
    // The payload dict itself serves as the keywords, which works because each key was just shown
    // to be a field name. The values are not converted here.
    return construct_record(record_cls, entry, idx_label);
}

nb::object coerce_feature_evaluation_config(nb::handle idx_label, nb::handle entry) {
    nb::object cls = A("FeatureEvaluationConfig");
    if (isinst(entry, cls)) return nb::borrow(entry);
    if (entry.is_none()) return cls();
    require_dict(idx_label, entry, S("FeatureEvaluationConfig"));
    // This table maps each sub-config name to its record type. It drives both the unknown-key
    // check and the conversion loop, so one new row extends the two together.
    nb::object table = A("_FEATURE_EVALUATION_SUB_CONFIGS");
    nb::list unknown = unknown_keys(entry, table);
    if (nb::len(unknown) > 0)
        raise_msg(PyExc_ValueError,
                  Message() << "EraConfig " << idx_label << " dict has unknown sub-config keys "
                            << Repr{sorted_list(unknown)} << "; expected fields are "
                            << Repr{sorted_list(table)});
    nb::dict kwargs;
    for (auto [name, record_cls] : bp::owned_items(table)) {
        // An absent sub-config is not passed on and is left to the record type. One that is
        // present but null is converted to a record with default values instead.
        if (!dict_has(entry, name)) continue;
        nb::object label = (Message() << idx_label << "." << name).build();
        kwargs[name] = coerce_feature_evaluation_sub_config(label, record_cls,
                                                            dict_get(entry, name, nb::none()));
    }
    return construct_record(cls, kwargs, idx_label, "FeatureEvaluationConfig");
}

// ---------------------------------------------------------------- consumer boundary

namespace {

nb::object coerce_at_consumer_boundary(nb::handle epochspec) {
    if (epochspec.is_none()) return nb::none();
    nb::object era_cls = A("EraConfig");
    if (isinst(epochspec, era_cls)) return nb::borrow(epochspec);
    nb::object source;
    // A callable items attribute marks a mapping and is tried first. A namespace that merely has a
    // data field called items is not callable there and falls through to its attributes.
    nb::object items = getattr_or(epochspec, "items", nb::none());
    if (!items.is_none() && PyCallable_Check(items.ptr())) {
        source = items();
    } else {
        nb::object attrs = getattr_or(epochspec, "__dict__", nb::none());
        // An object with no attributes set is refused as the wrong type, whereas an empty mapping
        // gets further and fails with the list of missing fields.
        if (attrs.is_none() || !truthy(attrs))
            raise_msg(
                PyExc_TypeError,
                Message() << "coerce_epochspec_at_consumer_boundary: epochspec must be a dict-like "
                             "mapping, namespace, EraConfig, or None; got "
                          << tname(epochspec));
        source = attrs.attr("items")();
    }
    // The payload is projected onto the field names of EraConfig: other keys are dropped without
    // an error, unlike the strict handling of pool and engine dicts.
    nb::object names = field_name_set(era_cls);
    nb::dict projected;
    for (nb::handle pair : source) {
        // Unpack into exactly a key and a value, failing as `key, value = pair` would.
        PyObject* it = PyObject_GetIter(pair.ptr());
        if (!it) {
            // Only a TypeError is replaced by the unpacking message; another error raised while
            // creating the iterator is passed on. The old error must be cleared before a new one
            // is raised.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            raise_msg(PyExc_TypeError,
                      Message() << "cannot unpack non-iterable " << tname(pair) << " object");
        }
        nb::object iter = nb::steal(it);
        nb::list items;
        // Reading stops at three items, because a third already proves there are too many. A very
        // long or endless iterator is therefore not drained.
        while (nb::len(items) < 3) {
            PyObject* item = PyIter_Next(iter.ptr());
            // PyIter_Next returns null both at the end and on failure, so the error flag tells a
            // short pair from an iterator that raised.
            if (!item) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            items.append(nb::steal(item));
        }
        size_t n = nb::len(items);
        if (n < 2)
            raise_msg(PyExc_ValueError, Message() << "not enough values to unpack (expected 2, got "
                                                  << (long long)n << ")");
        if (n > 2)
            raise_msg(PyExc_ValueError, Message() << "too many values to unpack (expected 2)");
        nb::handle key = items[0];
        nb::handle value = items[1];
        if (contains(names, key)) projected[key] = value;
    }
    nb::list missing;
    // Only presence counts here: a required field given as null is not listed as missing and goes
    // on to from_dict.
    for (nb::handle name : required_epochspec_field_names())
        if (!dict_has(projected, name)) missing.append(name);
    // The era number is taken from the payload to identify the era in the error. It may itself be
    // among the missing fields.
    if (nb::len(missing) > 0)
        bp::raise_instance(make_missing_fields_error(dict_get(projected, "era_number"),
                                                     sorted_list(missing), tname(epochspec)));
    return era_cls.attr("from_dict")(projected);
}

}  // namespace

// The arguments are declared with none() so that a Python None reaches the function, which either
// gives it a meaning or raises its own labelled error, instead of being rejected by the binding
// layer.
void init_coercion(nb::module_& m) {
    m.def("coerce_epochspec_at_consumer_boundary", &coerce_at_consumer_boundary,
          nb::arg("epochspec").none(),
          "Coerce a producer-side epochspec payload to a typed EraConfig.");
    m.def("_coerce_finite_threshold_value", &coerce_finite_threshold_value,
          nb::arg("idx_label").none(), nb::arg("field_name").none(), nb::arg("value").none());
    m.def("_coerce_bypassed_thresholds", &coerce_bypassed_thresholds, nb::arg("idx_label").none(),
          nb::arg("value").none());
    m.def("_coerce_rule_item", &coerce_rule_item, nb::arg("record_cls").none(),
          nb::arg("idx").none(), nb::arg("kind").none(), nb::arg("entry").none());
    m.def("_coerce_threshold_rule_list", &coerce_threshold_rule_list, nb::arg("field_name").none(),
          nb::arg("entries").none());
    m.def("_coerce_threshold_set", &coerce_threshold_set, nb::arg("idx_label").none(),
          nb::arg("entry").none());
    m.def("_coerce_pool_universe", &coerce_pool_universe, nb::arg("idx_label").none(),
          nb::arg("entry").none());
    m.def("_coerce_pool_universes_map", &coerce_pool_universes_map, nb::arg("idx_label").none(),
          nb::arg("raw").none());
    m.def("_is_removed_pool_gate_key", &is_removed_pool_gate_key, nb::arg("key").none());
    m.def("_validate_pool_name", &validate_pool_name, nb::arg("idx_label").none(),
          nb::arg("entry").none());
    m.def("_validate_required_pool_gate_fields", &validate_required_pool_gate_fields,
          nb::arg("idx_label").none(), nb::arg("entry").none(), nb::arg("required_fields").none());
    // Python sees two functions, one per pool kind; the lambdas fix the flag that the shared
    // implementation takes.
    m.def(
        "_coerce_signal_pool_config",
        [](nb::handle l, nb::handle e) { return coerce_pool_config(l, e, false); },
        nb::arg("idx_label").none(), nb::arg("entry").none());
    m.def(
        "_coerce_strategy_pool_config",
        [](nb::handle l, nb::handle e) { return coerce_pool_config(l, e, true); },
        nb::arg("idx_label").none(), nb::arg("entry").none());
    m.def("_coerce_signal_pools_kwarg", &coerce_signal_pools_kwarg,
          nb::arg("idx_label_prefix").none(), nb::arg("signal_pools_kwarg").none());
    m.def("_coerce_strategy_pools_kwarg", &coerce_strategy_pools_kwarg,
          nb::arg("idx_label_prefix").none(), nb::arg("strategy_pools_kwarg").none());
    m.def("_rebuild_signal_pool_config_for_post_init", &rebuild_signal_pool_config,
          nb::arg("pool").none());
    // From Python, record_cls and kind must be given by keyword, while C++ callers pass them by
    // position.
    m.def("_normalize_engine_list", &normalize_engine_list, nb::arg("entries").none(),
          nb::kw_only(), nb::arg("record_cls").none(), nb::arg("kind").none());
    m.def("_coerce_feature_evaluation_config", &coerce_feature_evaluation_config,
          nb::arg("idx_label").none(), nb::arg("entry").none(),
          "Coerce a dict (or already-typed instance) to FeatureEvaluationConfig.");
    m.def("_coerce_feature_evaluation_sub_config", &coerce_feature_evaluation_sub_config,
          nb::arg("idx_label").none(), nb::arg("record_cls").none(), nb::arg("entry").none());
}

}  // namespace brindlecap::epochspec
