// LibraryRuntime: the record of everything one bootstrap built for one data
// directory and one era, with the operations other subsystems call on it.
// get_runtime() hands out the current record; a bootstrap replaces it in one
// assignment, so a reader sees the previous record or the new complete one.

#include <vector>

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr const char* kQualname = "LibraryRuntime";

nb::object get_runtime() { return g("_runtime"); }

nb::object universe_or_default(nb::handle self, nb::handle named_universe) {
    if (named_universe.is_none()) return self.attr("default_named_universe");
    return g("_validate_named_universe")(named_universe);
}

nb::dict load_vocabulary(nb::handle self, nb::handle era_number, nb::handle named_universe) {
    nb::object universe = universe_or_default(self, named_universe);
    nb::object vocabulary = get(self.attr("vocabularies"), universe);
    if (vocabulary.is_none())
        not_ready(bp::Message()
                      .lit("Runtime vocabulary is scoped to named_universes=")
                      .repr(bp::builtin("list")(self.attr("named_universes")))
                      .lit(", not ")
                      .repr(universe));
    if (!era_number.is_none()) {
        nb::object cached = get(vocabulary, "era_number");
        if (!cached.is_none() && !eq(cached, era_number))
            bp::log_call(
                logger(), "warning",
                nb::make_tuple(
                    "Loaded vocabulary era_number=%s while runtime requested era_number=%s", cached,
                    era_number));
    }
    return bp::dict_copy(vocabulary);
}

nb::object search_statistics_tracker(nb::handle self) {
    nb::object tracker = self.attr("search_tracker");
    if (tracker.is_none()) not_ready_plain("runtime search tracker is unavailable");
    return tracker;
}

nb::object bind_source_backtester(nb::handle self, nb::handle source_backtest,
                                  nb::handle source_path) {
    return self.attr("evaluator")
        .attr("bind_backtest_callable")(source_backtest, nb::arg("source_path") = source_path);
}

// A feature name becomes the last segment of a local file path: one safe
// segment only, so that a graph cannot name a file outside the features tree.
void require_safe_feature_segment(nb::handle name) {
    nb::str s = text(name);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!utf8) throw nb::python_error();
    std::string_view v(utf8, (std::size_t)size);
    if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos ||
        v.find('\\') != std::string_view::npos || v.find('\0') != std::string_view::npos)
        not_ready(
            bp::Message().lit("feature name must be a single safe path segment, got ").repr(name));
}

nb::tuple prepare_graph_features(nb::handle self, nb::handle graphs, nb::handle named_universe,
                                 nb::handle expression_type) {
    nb::object universe = universe_or_default(self, named_universe);
    nb::object sync_manager = self.attr("sync_manager");
    nb::object current = sync_manager.attr("get_manifest")();
    if (!current.is_none()) self.attr("_refresh_manifest")(current);
    nb::object evaluator = self.attr("evaluator");
    nb::object manifest = evaluator.attr("manifest");
    nb::object data_dir = self.attr("data_dir");
    nb::object os_path = g("os").attr("path");
    nb::list materialized, referenced;
    nb::object handled = bp::builtin("set")();
    for (nb::handle graph : graphs) {
        for (nb::handle name : g("_runtime_graph_feature_names")(graph)) {
            if (bp::contains(handled, name)) continue;
            handled.attr("add")(name);
            require_safe_feature_segment(name);
            nb::object path = g("_manifest_feature_file_path")(
                data_dir, manifest, nb::arg("feature_name") = name,
                nb::arg("expression_type") = expression_type, nb::arg("named_universe") = universe);
            nb::object entry = g("_manifest_feature_entry")(
                manifest, nb::arg("feature_name") = name,
                nb::arg("expression_type") = expression_type, nb::arg("named_universe") = universe);
            if (!bp::truthy(path) || !is_dict(entry))
                raise_plain(not_ready_error(bp::Message()
                                                .lit("runtime manifest does not contain feature ")
                                                .repr(name)
                                                .build()));
            nb::object relative = os_path.attr("relpath")(path, data_dir);
            referenced.append(relative);
            if (bp::truthy(os_path.attr("exists")(path))) continue;
            nb::object result =
                sync_manager.attr("ensure_manifest_file_available")(relative, entry);
            if (!bp::truthy(os_path.attr("exists")(path)))
                raise_plain(not_ready_error(
                    bp::Message().lit("sync did not materialize feature ").repr(name).build()));
            nb::object sha = get(entry, "sha256");
            if (bp::truthy(sha))
                self.attr("runtime_freshness_guard")
                    .attr("record_loaded_data_artifact")(relative, sha);
            if (bp::truthy(attr_or(result, "features_downloaded", nb::int_(0))) ||
                !bp::contains(materialized, relative))
                materialized.append(relative);
        }
    }
    if (nb::len(referenced) > 0) {
        nb::object announce = attr_or(sync_manager, "add_active_feature_paths");
        if (PyCallable_Check(announce.ptr())) {
            nb::list unique;
            for (nb::handle p : referenced)
                if (!bp::contains(unique, p)) unique.append(p);
            announce(nb::tuple(unique));
        }
    }
    return nb::tuple(materialized);
}

nb::object warm_graph_evaluation(nb::handle self, nb::handle graph, nb::handle named_universe) {
    nb::object universe = bp::truthy(named_universe) ? nb::borrow(named_universe)
                                                     : self.attr("default_named_universe");
    return self.attr("evaluator")
        .attr("warm_graph_evaluation")(graph, nb::arg("named_universe") = universe);
}

void refresh_manifest(nb::handle self, nb::handle manifest) {
    self.attr("evaluator").attr("refresh_manifest")(manifest);
    for (nb::handle adapter : list_of(self.attr("manifest_adapters").attr("values")())) {
        nb::object refresh = attr_or(adapter, "refresh_manifest");
        if (PyCallable_Check(refresh.ptr())) refresh(manifest);
    }
}

// The vocabulary is checked against the runtime's own era: a refreshed
// vocabulary of another era is refused rather than mixed into a runtime whose
// era configuration belongs to this one. The evaluator is refreshed first and
// the record's caches only after it succeeded, so a failed refresh leaves
// the record and the evaluator serving the same vocabulary.
void refresh_vocabulary_from_disk(nb::handle self, nb::handle named_universe, nb::handle manifest) {
    nb::object load = bp::import_from("brindlecap.obfuscation", "load_vocabulary");
    nb::object era_number = self.attr("era_number");
    if (!manifest.is_none()) {
        nb::object raw = attr_or(manifest, "era_number", era_number);
        if (bp::truthy(raw)) {
            nb::object converted = try_int(raw);
            if (converted.is_valid()) era_number = converted;
        }
    }
    nb::object vocabulary =
        g("_validate_liveterms")(load(self.attr("data_dir"), named_universe), era_number);
    if (eq(named_universe, self.attr("default_named_universe"))) {
        nb::object evaluator = self.attr("evaluator");
        evaluator.attr("refresh_vocabulary")(vocabulary);
        self.attr("vocabularies")[named_universe] = bp::dict_copy(vocabulary);
        nb::setattr(self, "vocabulary_raw", bp::dict_copy(vocabulary));
        nb::setattr(self, "registry", evaluator.attr("registry"));
        return;
    }
    self.attr("vocabularies")[named_universe] = bp::dict_copy(vocabulary);
}

void refresh_data_artifact(nb::handle self, nb::handle relative_path, nb::handle expected_sha256) {
    nb::object manifest = self.attr("sync_manager").attr("get_manifest")();
    if (!manifest.is_none()) self.attr("_refresh_manifest")(manifest);
    nb::object universe = g("_liveterms_named_universe_from_path")(relative_path);
    if (!universe.is_none()) self.attr("_refresh_vocabulary_from_disk")(universe, manifest);
    self.attr("evaluator").attr("refresh_data_artifact")(relative_path, expected_sha256);
}

}  // namespace

void init_library_runtime(nb::module_& m) {
    nb::object any = m.attr("Any");
    nb::dict ns;
    ns["load_vocabulary"] = bp::method(m, kQualname, "load_vocabulary", &load_vocabulary,
                                       nb::arg("era_number").none() = nb::none(),
                                       nb::arg("named_universe").none() = nb::none());
    ns["search_statistics_tracker"] =
        bp::method(m, kQualname, "search_statistics_tracker", &search_statistics_tracker);
    ns["bind_source_backtester"] =
        bp::method(m, kQualname, "bind_source_backtester", &bind_source_backtester,
                   nb::arg("source_backtest").none(), nb::kw_only(),
                   nb::arg("source_path").none() = nb::none());
    ns["prepare_graph_features"] =
        bp::method(m, kQualname, "prepare_graph_features", &prepare_graph_features,
                   nb::arg("graphs"), nb::kw_only(), nb::arg("named_universe").none() = nb::none(),
                   nb::arg("expression_type").none() = "SIGNAL",
                   "Ensure manifest feature files referenced by graphs are present.");
    ns["warm_graph_evaluation"] = bp::method(
        m, kQualname, "warm_graph_evaluation", &warm_graph_evaluation, nb::arg("graph").none(),
        nb::kw_only(), nb::arg("named_universe").none() = nb::none());
    ns["refresh_data_artifact"] =
        bp::method(m, kQualname, "refresh_data_artifact", &refresh_data_artifact,
                   nb::arg("relative_path").none(), nb::arg("expected_sha256").none() = nb::none());
    ns["_refresh_manifest"] = bp::method(m, kQualname, "_refresh_manifest", &refresh_manifest,
                                         nb::arg("manifest").none());
    ns["_refresh_vocabulary_from_disk"] =
        bp::method(m, kQualname, "_refresh_vocabulary_from_disk", &refresh_vocabulary_from_disk,
                   nb::arg("named_universe").none(), nb::arg("manifest").none());
    std::vector<bp::Field> fields;
    for (const char* name : {"auth",
                             "auth_proxy",
                             "data_dir",
                             "server_url",
                             "sync_manager",
                             "era_number",
                             "era_thread",
                             "epochspec",
                             "search_epochspec",
                             "named_universes",
                             "default_named_universe",
                             "vocabularies",
                             "feature_dirs",
                             "manifest_adapters",
                             "vocabulary_raw",
                             "registry",
                             "vault",
                             "raw_backtester",
                             "evaluator",
                             "search_tracker",
                             "runtime_freshness_guard"})
        fields.push_back(bp::field(name, any));
    m.attr("LibraryRuntime") = bp::make_dataclass(m, kQualname, fields, {}, nb::handle(), ns);
    m.attr("_runtime_lock") = m.attr("threading").attr("RLock")();
    m.attr("_runtime") = nb::none();
    m.def("get_runtime", &get_runtime);
}

}  // namespace brindlecap::runtime::boot
