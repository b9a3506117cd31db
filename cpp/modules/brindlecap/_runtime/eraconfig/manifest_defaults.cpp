// Fix-ups between the era payload and the synced manifest: shape aliases,
// PnL-column metadata the platform omits, the factor-model requirement of the
// factor-decomposition engine, and integer pool-universe keys (JSON writes
// every key as text).

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

struct ShapeAlias {
    const char* canonical;
    const char* alias;
};
// Both alias passes below walk this table, so a new row changes what is read from the payload and
// from the manifest alike.
constexpr ShapeAlias kShapeAliases[] = {
    {"T", "t_signal_is"}, {"N_alloc", "n_instruments"}, {"P", "pnl_column_count"}};

// Returns the value of the first key that holds something, in the order the keys are given. Null,
// an empty list and blank text are passed over, while 0 and false count as values. Text is
// returned unstripped.
nb::object first_non_empty_manifest_value(nb::handle manifest, nb::args keys) {
    for (nb::handle key : keys) {
        nb::object value = get(manifest, key);
        if (value.is_none()) continue;
        if (is_list(value) && nb::len(value) == 0) continue;
        if (is_str(value) && nb::len(value.attr("strip")()) == 0) continue;
        return value;
    }
    return nb::none();
}

// Fills a canonical name from its alias only when the canonical value is null, and leaves the
// alias in place. With n_instruments 50 and no N_alloc, N_alloc becomes 50; an N_alloc of 40 would
// stay 40.
void apply_runtime_shape_aliases(nb::handle data) {
    for (auto [canonical, alias] : kShapeAliases) {
        if (!get(data, canonical).is_none()) continue;
        nb::object v = get(data, alias);
        if (!v.is_none()) set_item(data, canonical, v);
    }
}

// Fills gaps in data, in place, from the manifest; a value already in the payload wins. The steps
// build on each other, since the later ones read columns and labels that earlier ones may have
// just set.
void apply_manifest_runtime_metadata_defaults(nb::handle data, nb::handle manifest) {
    if (!is_dict(manifest)) return;
    nb::object first = g("_first_non_empty_manifest_value");
    for (auto [canonical, alias] : kShapeAliases) {
        if (!get(data, canonical).is_none()) continue;
        nb::object v = first(manifest, canonical, alias);
        if (!v.is_none()) set_item(data, canonical, v);
    }
    if (get(data, "selected_aggregate_pnl_column").is_none()) {
        nb::object v = first(manifest, "selected_aggregate_pnl_column", "evaluation_pnl_column");
        if (!v.is_none()) set_item(data, "selected_aggregate_pnl_column", v);
    }
    // Tested for truth and not for null, so an empty list in the payload is filled as well.
    if (!bp::truthy(get(data, "evaluated_pnl_columns"))) {
        nb::object columns = first(manifest, "evaluated_pnl_columns", "evaluation_pnl_columns");
        if (is_list(columns)) {
            set_item(data, "evaluated_pnl_columns", list_of(columns));
        } else if (is_str(columns)) {
            // A manifest may give a single column as text: " pnl " becomes the one-element list
            // ["pnl"].
            nb::object stripped = columns.attr("strip")();
            if (nb::len(stripped) > 0) {
                nb::list one;
                one.append(stripped);
                set_item(data, "evaluated_pnl_columns", one);
            }
        }
    }
    if (!bp::truthy(get(data, "column_labels"))) {
        nb::object labels = first(manifest, "column_labels");
        if (is_list(labels)) set_item(data, "column_labels", list_of(labels));
    }
    // Read again because the step above may have just set it. Labels then stand in for missing
    // evaluated columns.
    nb::object labels = get(data, "column_labels");
    if (!bp::truthy(get(data, "evaluated_pnl_columns")) && bp::truthy(labels))
        set_item(data, "evaluated_pnl_columns", list_of(labels));
    // Must follow the fill from labels. With only labels ["a", "b"] known, the evaluated columns
    // become ["a", "b"] and the selected column becomes "a".
    nb::object evaluated = get(data, "evaluated_pnl_columns");
    if (get(data, "selected_aggregate_pnl_column").is_none() && bp::truthy(evaluated))
        set_item(data, "selected_aggregate_pnl_column", evaluated[nb::int_(0)]);
}

// Any non-empty factor_model_version_ids passes at once, without a look at the engines. The
// refusal is a plain ValueError, unlike the not_ready errors used for duplicate universe keys.
void reject_betasplit_without_factor_model(nb::handle data) {
    if (bp::truthy(get(data, "factor_model_version_ids"))) return;
    nb::object engines = get(data, "pnl_engines");
    if (!is_list(engines)) return;
    nb::object read = g("_mapping_or_attr");
    for (nb::handle engine : list_of(engines))
        if (eq(read(engine, "registered_name"), "betasplit"))
            bp::raise(PyExc_ValueError, "factor_model is required for betasplit engine");
}

// Lets callers read one name from either a mapping or an object with attributes; an absent
// attribute reads as null.
nb::object mapping_or_attr_fn(nb::handle value, nb::handle key) {
    if (is_mapping(value)) return get(value, key);
    return bp::getattr_or(value, key, nb::none());
}

// The integer a universe key stands for, or an invalid handle when it is kept.
nb::object universe_key_int(nb::handle key) {
    // Keys that are not text, such as integers, are kept as they are.
    if (!is_str(key)) return nb::object();
    nb::str stripped = nb::borrow<nb::str>(key.attr("strip")());
    // Strips every leading dash, so "--5" passes the digit test and is refused only by the integer
    // conversion below. "1.5" and "+5" stop here and stay text.
    nb::object digits = stripped.attr("lstrip")("-");
    if (nb::len(digits) == 0 || !bp::truthy(digits.attr("isdecimal")())) return nb::object();
    PyObject* r = PyNumber_Long(stripped.ptr());
    if (!r) {
        // Only a ValueError means that the text is no integer and the key is kept. Other failures,
        // such as running out of memory, must reach the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object number = nb::steal(r);
    // Universe numbers start at 1: " 7 " gives 7, but "0" and "-3" stay text.
    if (!bp::compare(number, nb::int_(0), Py_GT)) return nb::object();
    return number;
}

// Rewrites the universes of each pool in place, pool by pool. A pool without a non-empty universes
// dict is left alone.
void coerce_pool_universe_keys_to_int(nb::handle epochspec) {
    for (const char* field : {"signal_pools", "strategy_pools"}) {
        nb::object pools = get(epochspec, field);
        if (!is_list(pools)) continue;
        Py_ssize_t position = 0;
        for (nb::handle pool : list_of(pools)) {
            // Counted before the skips below, so the index in the error message is the pool's
            // position in the published list.
            Py_ssize_t here = position++;
            if (!is_dict(pool)) continue;
            nb::object universes = get(pool, "universes");
            if (!is_dict(universes) || nb::len(universes) == 0) continue;
            nb::dict coerced;
            // The source key of each new key: two keys naming one universe
            // ("1" and 1) would silently drop one universe's thresholds.
            nb::dict source_of;
            for (nb::handle item : list_of(universes.attr("items")())) {
                nb::tuple kv = bp::pair_of(item);
                nb::object number = universe_key_int(kv[0]);
                nb::object new_key = number.is_valid() ? number : nb::borrow(kv[0]);
                // Has to run before the assignment, which would overwrite the first entry. For
                // "01" followed by "1", the second key finds 1 already taken, and source_of
                // supplies "01" so the message can show both keys as written.
                if (bp::contains(coerced, new_key))
                    not_ready(bp::Message()
                                  .lit("duplicate universe key in era config field: ")
                                  .lit(field)
                                  .lit("[")
                                  .num((long long)here)
                                  .lit("].universes: ")
                                  .repr(source_of[new_key])
                                  .lit(" and ")
                                  .repr(kv[0])
                                  .lit(" both name universe ")
                                  .repr(new_key));
                coerced[new_key] = kv[1];
                source_of[new_key] = kv[0];
            }
            // Stored only once all keys of this pool have passed, so a refused pool keeps its old
            // universes.
            set_item(pool, "universes", coerced);
        }
    }
}

}  // namespace

// The normalising chain reaches these functions through g() by the names given here, so renaming
// one means changing the string at its call too.
void init_manifest_defaults(nb::module_& m) {
    m.def("_first_non_empty_manifest_value", &first_non_empty_manifest_value, nb::arg("manifest"),
          nb::arg("keys"));
    m.def("_apply_runtime_shape_aliases", &apply_runtime_shape_aliases, nb::arg("data"));
    m.def("_apply_manifest_runtime_metadata_defaults", &apply_manifest_runtime_metadata_defaults,
          nb::arg("data"), nb::arg("manifest").none());
    m.def("_reject_betasplit_without_factor_model", &reject_betasplit_without_factor_model,
          nb::arg("data"));
    m.def("_mapping_or_attr", &mapping_or_attr_fn, nb::arg("value").none(), nb::arg("key"));
    m.def("_coerce_pool_universe_keys_to_int", &coerce_pool_universe_keys_to_int,
          nb::arg("epochspec"));
}

}  // namespace brindlecap::runtime::boot
