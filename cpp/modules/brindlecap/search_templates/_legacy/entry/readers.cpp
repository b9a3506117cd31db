// Tolerant readers of the era configuration (a mapping, or an attribute
// object that may carry its source mapping in `_data`), the search's named
// universe and signal pool, and its metaparameters from the transform
// pipeline.

#include "brindlecap/py/checked.hpp"
#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

// Dict subclasses pass, but other mapping types do not; the readers below treat those as attribute
// objects.
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
bool nonempty_str(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

// A mapping's value under `name`, or the attribute `name` of anything else;
// only a missing key or attribute gives `fallback`.
nb::object keyed_or_attr(nb::handle rec, const char* name, nb::handle fallback) {
    if (is_dict(rec)) return rec.attr("get")(name, fallback);
    return bp::getattr_or(rec, name, fallback);
}

// Hands back the mapping itself, not a copy, so a write through the result changes the spec.
// Anything without a dict gives a new empty one, which lets callers chain `.get` without a check.
nb::object raw_dict(nb::handle spec) {
    if (is_dict(spec)) return nb::borrow(spec);
    nb::object data = bp::getattr_or(spec, "_data", nb::none());
    if (is_dict(data)) return data;
    return nb::dict();
}

nb::object lookup(nb::handle spec, const char* name, nb::handle fallback) {
    return glob("_epochspec_lookup")(spec, name, fallback);
}

// The lookup is asked with None as its default, so a miss and a stored None both move on to the
// raw mapping. There `fallback` stands in only for an absent key: a raw entry that holds None
// comes back as None even when the caller passed a list, so callers still test the type of what
// they get.
nb::object field(nb::handle spec, const char* name, nb::handle fallback) {
    nb::object v = lookup(spec, name, nb::none());
    if (!v.is_none()) return v;
    return raw_dict(spec).attr("get")(name, fallback);
}

nb::object pool_field(nb::handle pool, const char* name, nb::handle fallback) {
    return keyed_or_attr(pool, name, fallback);
}

// The result is a new list, so callers may loop over it while Python code changes the spec. A
// value that is neither list nor tuple counts as no pools.
nb::list signal_pools(nb::handle spec) {
    nb::object v = field(spec, "signal_pools", nb::none());
    if (is_list(v) || PyTuple_Check(v.ptr())) return nb::list(v);
    return nb::list();
}

// The name is tried before the id, and an empty or non-text value passes the turn: a lookup giving
// "" and then "p7" yields "p7". Only when both fail is the pool itself selected and named.
nb::object first_signal_pool_id(nb::handle spec) {
    for (const char* key : {"signal_pool_name", "signal_pool_id"}) {
        nb::object v = lookup(spec, key, nb::none());
        if (nonempty_str(v)) return v;
    }
    nb::object pool = glob("_shared_selected_signal_pool_from_epochspec")(spec);
    return glob("_reservoirtag_name")(pool, "signal");
}

// Names a pool by the same call and "signal" tag as era_signal_pool_ids() and the last step of
// first_signal_pool_id(); keep the three alike, or a pool's id and its lookup name stop matching.
nb::object pool_pnl_lookup_name(nb::handle pool) {
    return glob("_reservoirtag_name")(pool, "signal");
}

nb::object coerce_rule_id(nb::handle value) { return bp::non_negative_int_or_none(value); }

// The first truthy value wins, so an entry with an empty `rule_id` and a `universe_rule_id` of 4
// gives 4. An entry of neither shape, such as None, ends as None through the attribute branch.
nb::object rule_id_from_entry(nb::handle entry) {
    nb::object v;
    if (is_dict(entry)) {
        v = entry.attr("get")("rule_id");
        if (!bp::truthy(v)) v = entry.attr("get")("universe_rule_id");
    } else {
        v = bp::getattr_or(entry, "rule_id", nb::none());
        if (!bp::truthy(v)) v = bp::getattr_or(entry, "universe_rule_id", nb::none());
    }
    return coerce_rule_id(v);
}

// Duplicates are judged on the whole (name, rule id) pair, so ("a", 1) and ("a", 2) both stay,
// while a second ("a", 1) is dropped.
void add_candidate(nb::list& out, nb::handle name, nb::handle rule_id) {
    if (!nonempty_str(name) || bp::compare(name, nb::str("default"), Py_EQ)) return;
    nb::object pair = nb::make_tuple(name, coerce_rule_id(rule_id));
    if (bp::contains(out, pair)) return;
    out.append(pair);
}

// Merges two sources, `universes` first and `universe_rules` after it, so a universe listed in
// both with the same rule id appears once, at its first position.
nb::list universe_candidates(nb::handle spec) {
    nb::list out;
    nb::object universes = field(spec, "universes", nb::none());
    if (is_dict(universes)) {
        for (auto [k, v] : bp::owned_items(universes))
            add_candidate(out, bp::str_of(k), rule_id_from_entry(v));
    } else if (is_list(universes)) {
        for (nb::handle el : bp::owned_elements(universes)) {
            if (!is_dict(el)) continue;
            // Unlike the dict keys above, this value is not turned into text, so add_candidate()
            // drops an id that is not a str.
            nb::object name = el.attr("get")("id");
            if (!bp::truthy(name)) name = el.attr("get")("name");
            add_candidate(out, name, rule_id_from_entry(el));
        }
    }
    // The raw mapping goes first here, the reverse of field(). Only None moves on to field(): an
    // empty raw dict settles the matter with no rules.
    nb::object rules = raw_dict(spec).attr("get")("universe_rules");
    if (rules.is_none()) rules = field(spec, "universe_rules", nb::none());
    if (is_dict(rules))
        for (auto [k, v] : bp::owned_items(rules))
            add_candidate(out, bp::str_of(k), rule_id_from_entry(v));
    return out;
}

// The caller must have checked that `list` is a list, since the borrow does not. Looping without a
// copy works because the test runs no Python code that could resize it.
nb::object first_nonempty_text(nb::handle list) {
    for (nb::handle el : nb::borrow<nb::list>(list))
        if (nonempty_str(el)) return nb::borrow(el);
    return nb::none();
}

// Sources are tried from most to least explicit, and a pool's allowed list comes before the spec's
// own. Each step accepts only non-empty text, so a blank setting falls through to the next one.
nb::object derive_named_universe(nb::handle spec, nb::handle configured) {
    if (nonempty_str(configured)) return nb::borrow(configured);
    nb::object v = field(spec, "named_universe", nb::none());
    if (nonempty_str(v)) return v;
    nb::object pools = field(spec, "signal_pools", nb::list());
    if (is_list(pools)) {
        // Loops over a copy, because reading a pool's attribute can run Python code that changes
        // the list.
        for (nb::handle pool : nb::list(pools)) {
            nb::object allowed = keyed_or_attr(pool, "allowed_named_universes", nb::none());
            if (!is_list(allowed)) continue;
            nb::object got = first_nonempty_text(allowed);
            if (!got.is_none()) return got;
        }
    }
    nb::object allowed = field(spec, "allowed_named_universes", nb::list());
    if (is_list(allowed)) {
        nb::object got = first_nonempty_text(allowed);
        if (!got.is_none()) return got;
    }
    nb::list candidates = universe_candidates(spec);
    // Only a lone candidate decides. With ("a", 1) and ("b", 2), or one name under two rule ids,
    // the choice is ambiguous and the error below is raised.
    if (nb::len(candidates) == 1) return nb::borrow<nb::tuple>(candidates[0])[0];
    bp::raise_from(glob("SdkRuntimeNotReadyError"),
                   nb::str("search era config does not define named_universe"), nb::none());
}

void add_name(nb::list& out, nb::handle name) {
    if (nonempty_str(name) && !bp::contains(out, name)) out.append(name);
}

// Loops over a copy, as the equality test in add_name() may run Python code. None and other
// non-lists add nothing.
void add_names(nb::list& out, nb::handle names) {
    if (!is_list(names)) return;
    for (nb::handle name : nb::list(names)) add_name(out, name);
}

}  // namespace

// Collects every source where derive_named_universe() stops at the first, and raises no error of
// its own when there is none. First-seen order is kept: a named universe "a" with allowed ["b",
// "a"] gives ["a", "b"].
nb::list era_named_universes(nb::handle spec) {
    nb::list out;
    add_name(out, field(spec, "named_universe", nb::none()));
    add_names(out, field(spec, "allowed_named_universes", nb::none()));
    for (nb::handle pool : signal_pools(spec))
        add_names(out, keyed_or_attr(pool, "allowed_named_universes", nb::none()));
    for (nb::handle candidate : universe_candidates(spec))
        add_name(out, nb::borrow<nb::tuple>(candidate)[0]);
    return out;
}

// Pools without a usable name are left out and repeated names collapse, so positions here need not
// match those in signal_pools().
nb::list era_signal_pool_ids(nb::handle spec) {
    nb::list out;
    for (nb::handle pool : signal_pools(spec))
        add_name(out, glob("_reservoirtag_name")(pool, "signal"));
    return out;
}

namespace {

// ---------------------------------------------------------------- metaparameters

nb::list transform_pipeline(nb::handle spec) {
    // Only None passes the turn to the next key. An empty list under `transform_pipeline_config`
    // therefore hides a filled `transform_pipeline`, and resolve_metaparameters() then reports the
    // pipeline as missing.
    nb::object v = field(spec, "transform_pipeline_config", nb::none());
    if (v.is_none()) v = raw_dict(spec).attr("get")("transform_pipeline");
    if (v.is_none()) v = field(spec, "transform_pipeline", nb::none());
    if (is_list(v)) return nb::list(v);
    return nb::list();
}

nb::object stage_value(nb::handle stage, const char* name, nb::handle fallback) {
    return keyed_or_attr(stage, name, fallback);
}

// Really reads the attribute, so a property that raises counts as unreadable whatever its error.
// KeyboardInterrupt and others outside Exception pass through.
bool readable(nb::handle o, const char* name) {
    try {
        nb::object value = nb::getattr(o, name);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool stage_has_default_contract(nb::handle stage) {
    if (is_dict(stage)) {
        // The name must not be None, but `options` and `default` need only be present: a stage
        // with both set to None passes.
        return !stage.attr("get")("name").is_none() && bp::contains(stage, nb::str("options")) &&
               bp::contains(stage, nb::str("default"));
    }
    if (bp::getattr_or(stage, "name", nb::none()).is_none()) return false;
    return readable(stage, "options") && readable(stage, "default");
}

bool pipeline_has_per_pool_default(nb::handle pipeline) {
    for (nb::handle stage : nb::iter(pipeline))
        if (bp::truthy(stage_value(stage, "per_pool_default", nb::none()))) return true;
    return false;
}

[[noreturn]] void not_ready(const char* text, nb::handle cause = nb::none()) {
    bp::raise_from(glob("SdkRuntimeNotReadyError"), nb::str(text), cause);
}

// The checks on the pipeline's shape stand before the try, so their messages reach the caller as
// written; a Python exception from the resolvers is wrapped and kept as the cause.
nb::object resolve_metaparameters(nb::handle spec, nb::handle signal_pool_id) {
    nb::list pipeline = transform_pipeline(spec);
    if (nb::len(pipeline) == 0) not_ready("search era config missing transform_pipeline");
    for (nb::handle stage : pipeline)
        if (!stage_has_default_contract(stage))
            not_ready(
                "search era transform_pipeline must include name, options, and default for every "
                "stage");
    nb::object resolved;
    try {
        // A single flagged stage switches the whole pipeline to per-pool resolution, which cannot
        // go ahead without a pool id.
        if (pipeline_has_per_pool_default(pipeline)) {
            if (!bp::truthy(signal_pool_id))
                bp::raise(bp::ValueError(), "per-pool transform defaults require a signal pool id");
            nb::list ids;
            ids.append(signal_pool_id);
            nb::object per_pool = glob("_canonicalize_metaparameters")(
                glob("_resolve_metaparameters_per_pool")(nb::none(), pipeline, ids));
            // The result is keyed by pool id, and only this pool was asked for. No entry for it
            // means no parameters, not an error.
            resolved = per_pool.attr("get")(signal_pool_id);
            if (resolved.is_none()) resolved = nb::dict();
        } else {
            resolved = glob("_resolve_metaparameters")(nb::none(), pipeline);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        not_ready("failed to resolve search metaparameters from era config", bp::caught_value(e));
    }
    nb::dict out;
    // Filled from a copy, so the normalization override below does not reach the resolver's own
    // dict. Keys become text: 1 and "1" would merge, the later value winning.
    for (auto [k, v] : bp::owned_items(bp::dict_copy(resolved))) out[bp::str_of(k)] = v;
    for (nb::handle stage : pipeline) {
        nb::object name = stage_value(stage, "name", nb::none());
        if (!bp::truthy(name)) name = nb::str("");
        if (!bp::compare(bp::str_of(name), nb::str("normalization"), Py_EQ)) continue;
        nb::object options = stage_value(stage, "options", nb::list());
        if (!bp::truthy(options)) options = nb::list();
        for (nb::handle opt : nb::iter(options)) {
            if (bp::compare(bp::str_of(opt), nb::str("rescale"), Py_EQ)) {
                // Replaces whatever default was resolved: with "zscore" resolved and options
                // ["zscore", "rescale"], the result is "rescale". Without that option the resolved
                // value stands.
                out["normalization"] = "rescale";
                break;
            }
        }
    }
    return out;
}

}  // namespace

// Marking an argument `.none()` lets None through the binding to the reader, where a None spec
// reads as an empty one instead of failing as a TypeError.
void init_readers(nb::module_& m) {
    m.def("_epochspec_raw_dict", &raw_dict, nb::arg("epochspec").none());
    m.def("_epochspec_field", &field, nb::arg("epochspec").none(), nb::arg("name"),
          nb::arg("default").none() = nb::none());
    m.def("_pool_field", &pool_field, nb::arg("pool").none(), nb::arg("name"),
          nb::arg("default").none() = nb::none());
    m.def("_signal_pools_from_epochspec", &signal_pools, nb::arg("epochspec").none());
    m.def("_first_signal_pool_id_from_epochspec", &first_signal_pool_id,
          nb::arg("epochspec").none());
    m.def("_pool_pnl_lookup_name_from_config_entry", &pool_pnl_lookup_name, nb::arg("pool").none());
    m.def("_coerce_search_rule_id", &coerce_rule_id, nb::arg("value").none());
    m.def("_search_rule_id_from_universe_entry", &rule_id_from_entry, nb::arg("entry").none());
    m.def("_search_universe_candidates_from_epochspec", &universe_candidates,
          nb::arg("epochspec").none());
    m.def("_derive_search_named_universe", &derive_named_universe, nb::arg("epochspec").none(),
          nb::arg("configured_named_universe").none() = nb::none());
    m.def("_era_transform_pipeline_config", &transform_pipeline, nb::arg("epochspec").none());
    m.def("_stage_value", &stage_value, nb::arg("stage").none(), nb::arg("name"),
          nb::arg("default").none() = nb::none());
    m.def("_stage_has_default_contract", &stage_has_default_contract, nb::arg("stage").none());
    m.def("_pipeline_has_per_pool_default", &pipeline_has_per_pool_default,
          nb::arg("transform_pipeline").none());
    m.def("_resolve_search_metaparameters_from_epochspec", &resolve_metaparameters,
          nb::arg("epochspec").none(), nb::arg("signal_pool_id").none());
}

}  // namespace brindlecap::search::entry
