// The vocabulary refresh of a running search: the runtime's freshness guard
// is asked whether the universe's vocabulary file is pending or has a new
// digest, and a refresh reloads it from disk and rebuilds the evaluator's
// registry and graph validator from it.

#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

// Both guard queries look their tables up by this key, so it must match the guard's own spelling:
// universe "abc" gives "features/abc/vocabulary.json", with forward slashes.
nb::str relative_path(nb::handle universe) {
    return bp::Message().lit("features/").str(universe).lit("/vocabulary.json").build();
}

// None stands for nothing to ask: no guard, a universe that is None or empty, or a guard without a
// `snapshot` attribute. Both callers test for it before they read a table.
nb::object guard_snapshot(nb::handle guard, nb::handle universe) {
    if (guard.is_none() || !bp::truthy(universe)) return nb::none();
    return bp::getattr_or(guard, "snapshot", nb::none());
}

// A snapshot that lacks the pending table counts as nothing pending, because the lookup falls back
// to an empty dict.
bool guard_has_pending(nb::handle guard, nb::handle universe) {
    nb::object snap = guard_snapshot(guard, universe);
    if (snap.is_none()) return false;
    nb::object pending = bp::getattr_or(snap, "pending_data_artifact_shas", nb::dict());
    return bp::contains(pending, relative_path(universe));
}

// None covers both a missing snapshot and a snapshot with no digest for this file; a caller cannot
// tell the two apart.
nb::object guard_loaded_sha(nb::handle guard, nb::handle universe) {
    nb::object snap = guard_snapshot(guard, universe);
    if (snap.is_none()) return nb::none();
    nb::object loaded = bp::getattr_or(snap, "loaded_data_artifact_shas", nb::dict());
    return loaded.attr("get")(relative_path(universe));
}

// Works piece by piece on what the evaluator has, so one without a registry still gets its raw
// vocabulary. `dict_t` makes a separate top-level dict for each holder, though values nested
// inside stay shared between them.
void refresh_evaluator(nb::handle evaluator, nb::handle vocabulary) {
    nb::object dict_t = bp::builtin("dict");
    if (nb::hasattr(evaluator, "raw_vocabulary"))
        nb::setattr(evaluator, "raw_vocabulary", dict_t(vocabulary));
    nb::object raw_bt = bp::getattr_or(evaluator, "raw_backtester", nb::none());
    if (!raw_bt.is_none() && nb::hasattr(raw_bt, "raw_vocabulary"))
        nb::setattr(raw_bt, "raw_vocabulary", dict_t(vocabulary));
    if (!nb::hasattr(evaluator, "registry")) return;
    nb::object runtime_mod = bp::import("brindlecap._runtime");
    nb::object build_registry = bp::getattr_or(runtime_mod, "_build_function_registry", nb::none());
    // Without a callable builder the old registry stays, and the old `dagaudit` with it, since the
    // audit is built from the new registry.
    if (!PyCallable_Check(build_registry.ptr())) return;
    nb::object registry = build_registry(
        vocabulary, nb::arg("epochspec") = bp::getattr_or(evaluator, "epochspec", nb::dict()));
    // Set before the audit is built, because the evaluator itself is passed to that builder and
    // should already carry the new registry.
    nb::setattr(evaluator, "registry", registry);
    nb::object build_audit = bp::getattr_or(runtime_mod, "_build_dagaudit", nb::none());
    if (PyCallable_Check(build_audit.ptr()))
        nb::setattr(evaluator, "dagaudit",
                    build_audit(registry, vocabulary,
                                bp::getattr_or(evaluator, "epochspec", nb::dict()), evaluator));
}

[[noreturn]] void refresh_refused(const char* message) {
    raise_search_error("VOCABULARY_UNAVAILABLE", "Run search() after data sync completes.",
                       nb::str(message), false);
}

nb::object refresh_from_disk(nb::handle data_dir, nb::handle universe, nb::handle runtime,
                             nb::handle backtester) {
    // Both refusals come before anything is stored, so a refused refresh leaves the runtime and
    // the backtester as they were.
    if (!bp::truthy(data_dir) || !bp::truthy(universe))
        refresh_refused(
            "search() cannot refresh vocabulary without a data directory and named_universe.");
    nb::object vocabulary =
        bp::import_from("brindlecap.obfuscation", "load_vocabulary")(data_dir, universe);
    if (!PyDict_Check(vocabulary.ptr()))
        refresh_refused(
            "search() refreshed vocabulary bytes but did not load a vocabulary object.");
    nb::object dict_t = bp::builtin("dict");
    if (!runtime.is_none()) {
        nb::object cached = bp::getattr_or(runtime, "vocabularies", nb::none());
        // The cache is keyed by the universe's text and written only when it is a dict; a missing
        // cache reads as None and is skipped.
        if (PyDict_Check(cached.ptr())) cached[bp::str_of(universe)] = dict_t(vocabulary);
        nb::object default_universe = bp::getattr_or(runtime, "default_named_universe", nb::none());
        // `vocabulary_raw` follows the default universe alone: with default "a", refreshing "b"
        // changes the cached entry for "b" and leaves `vocabulary_raw` as it is.
        if (bp::compare(default_universe, bp::str_of(universe), Py_EQ))
            nb::setattr(runtime, "vocabulary_raw", dict_t(vocabulary));
    }
    if (!backtester.is_none())
        glob("_refresh_runtime_evaluator_vocabulary")(backtester, vocabulary);
    // The runtime and the evaluator were handed the vocabulary as loaded; the caller gets what the
    // normalising function returns.
    return glob("_normalize_template_vocabulary")(vocabulary);
}

}  // namespace

void init_vocabulary(nb::module_& m) {
    // `.none()` lets None through the binding's argument check, so that the functions' own
    // handling of None is reached.
    m.def("_search_vocabulary_relative_path", &relative_path, nb::arg("named_universe").none());
    m.def("_runtime_guard_has_pending_search_vocabulary", &guard_has_pending,
          nb::arg("runtime_guard").none(), nb::arg("named_universe").none());
    m.def("_runtime_guard_loaded_search_vocabulary_sha", &guard_loaded_sha,
          nb::arg("runtime_guard").none(), nb::arg("named_universe").none());
    m.def("_refresh_runtime_evaluator_vocabulary", &refresh_evaluator, nb::arg("backtester").none(),
          nb::arg("vocabulary").none());
    m.def("_refresh_search_vocabulary_from_disk", &refresh_from_disk, nb::arg("data_dir").none(),
          nb::arg("named_universe").none(), nb::arg("runtime").none() = nb::none(),
          nb::arg("backtester").none() = nb::none());
}

}  // namespace brindlecap::search::entry
