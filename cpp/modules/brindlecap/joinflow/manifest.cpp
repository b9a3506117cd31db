// brindlecap.joinflow: reading the synced manifest and listing its native
// runtime-module entries for the running platform.

#include "common.hpp"

namespace brindlecap::joinflow {

nb::object read_manifest(nb::handle data_dir) {
    nb::object path = path_join(data_dir, nb::str("manifest.json"));
    if (!path_exists(path)) {
        nb::object err =
            call("brindlecap.errors.RuntimeModuleDownloadIncomplete",
                 (Message() << "Runtime manifest is missing at " << path << ".").build(),
                 nb::arg("relative_path") = "manifest.json");
        raise_instance(err);
    }
    nb::object doc = read_json_file(path);
    nb::object ns = call_cached("types.SimpleNamespace");
    nb::setattr(ns, "era_number", doc.attr("get")("era_number", nb::none()));
    nb::setattr(ns, "version", doc.attr("get")("version", nb::none()));
    nb::setattr(ns, "files",
                doc.attr("__contains__")("files").is(Py_True) ? nb::object(doc["files"])
                                                              : nb::object(nb::dict()));
    return ns;
}

nb::object manifest_files(nb::handle manifest) {
    if (manifest.is_none()) return nb::dict();
    nb::object files;
    if (PyDict_Check(manifest.ptr())) {
        files = manifest.attr("get")("files", nb::dict());
    } else {
        files = call_cached("builtins.getattr", manifest, "files", nb::dict());
    }
    if (PyDict_Check(files.ptr())) return files;
    return nb::dict();
}

nb::list runtime_module_entries(nb::handle manifest) {
    nb::object pairs = call_cached("builtins.sorted", manifest_files(manifest).attr("items")(),
                                   nb::arg("key") = call_cached("operator.itemgetter", 0));
    nb::object is_kind = resolve("brindlecap.runtime_module_freshness.is_runtime_module_kind");
    nb::object name_of =
        resolve("brindlecap.runtime_module_freshness.runtime_module_name_from_kind");
    nb::object platform = resolve("brindlecap.sync.CURRENT_PLATFORM");
    nb::list out;
    for (nb::handle pair : pairs) {
        nb::object rel = pair[0], entry = pair[1];
        if (!PyDict_Check(entry.ptr())) continue;
        nb::object kind = str_of(entry.attr("get")("kind", ""));
        if (!nb::cast<bool>(call_cached("builtins.bool", is_kind(kind)))) continue;
        nb::object plat = entry.attr("get")("platform", nb::none());
        if (nb::cast<bool>(call_cached("builtins.bool", plat)) && !plat.equal(platform)) continue;
        nb::object name = name_of(kind, rel);
        if (!nb::cast<bool>(call_cached("builtins.bool", name))) continue;
        out.append(nb::make_tuple(name, rel, entry));
    }
    return out;
}

namespace {

// The lazy iterator `_runtime_module_manifest_entries` returns: the manifest
// is read at the first request, not at the call.
struct EntryIterator {
    nb::object manifest;
    nb::object items;  // an iterator over the list, once built
};

}  // namespace

void bind_manifest(nb::module_& m) {
    def(
        m, "_manifest_files", {"manifest"}, 1, nb::tuple(),
        [](Bound& a) { return manifest_files(a[0]); }, "_manifest_files(manifest) -> dict");
    def(
        m, "_read_manifest", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return read_manifest(a[0]); }, "_read_manifest(data_dir: str)");
    nb::class_<EntryIterator>(m, "_RuntimeModuleEntries")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](EntryIterator& it) -> nb::object {
            if (!it.items.is_valid()) {
                nb::object manifest = it.manifest;
                it.manifest = nb::none();
                it.items = nb::iter(runtime_module_entries(manifest));
            }
            PyObject* next = PyIter_Next(it.items.ptr());
            if (next == nullptr) {
                if (PyErr_Occurred()) throw nb::python_error();
                throw nb::stop_iteration();
            }
            return nb::steal(next);
        });
    nb::object cls = m.attr("_RuntimeModuleEntries");
    nb::delattr(m, "_RuntimeModuleEntries");
    nb::object held_cls = cls;
    def(
        m, "_runtime_module_manifest_entries", {"manifest"}, 1, nb::tuple(),
        [held_cls](Bound& a) {
            nb::object it = nb::inst_alloc(held_cls);
            new (nb::inst_ptr<EntryIterator>(it)) EntryIterator{a[0], nb::object()};
            nb::inst_mark_ready(it);
            return it;
        },
        "_runtime_module_manifest_entries(manifest)");
}

}  // namespace brindlecap::joinflow
