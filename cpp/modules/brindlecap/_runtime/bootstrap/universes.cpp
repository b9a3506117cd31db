// Named universes: each becomes one directory segment of the synced data, so
// a name is checked as a single safe path segment before any path is built
// from it, and retired mask keys are refused by name.

#include <optional>
#include <string>

#include "areas.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::object validate_named_universe(nb::handle named_universe) {
    nb::str value = named_universe.is_none()
                        ? nb::str("")
                        : nb::borrow<nb::str>(text(named_universe).attr("strip")());
    // A lone surrogate has no UTF-8 form and so no path segment: the name is
    // refused as any other unusable name is, and the message shows it.
    const std::optional<std::string> text_utf8 = bp::utf8_or_none(value);
    if (!text_utf8)
        raise_plain(not_ready_error(
            bp::Message().lit("named_universe is not valid text: ").repr(named_universe).build()));
    std::string_view v(*text_utf8);
    if (v.empty()) not_ready_plain("named_universe is required");
    if (v == "." || v == ".." || v.find('/') != std::string_view::npos ||
        v.find('\\') != std::string_view::npos || v.find('\0') != std::string_view::npos)
        raise_plain(
            not_ready_error(bp::Message()
                                .lit("named_universe must be a single safe path segment, got ")
                                .repr(named_universe)
                                .build()));
    if (bp::contains(g("_RETIRED_RUNTIME_UNIVERSE_MASK_NAMES"), value) || v.substr(0, 5) == "rule_")
        raise_plain(not_ready_error(
            bp::Message()
                .lit("named_universe must be a canonical named universe, not retired runtime "
                     "mask key ")
                .repr(named_universe)
                .build()));
    return value;
}

nb::object optional_named_universe(nb::handle named_universe) {
    if (named_universe.is_none()) return nb::none();
    nb::str s = nb::borrow<nb::str>(text(named_universe).attr("strip")());
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return nb::none();
    return g("_validate_named_universe")(s);
}

void add_candidate(nb::handle candidates, nb::handle value) {
    nb::object name;
    try {
        name = g("_optional_named_universe")(value);
    } catch (nb::python_error& e) {
        if (e.matches(g("SdkRuntimeNotReadyError"))) return;
        throw;
    }
    if (!bp::truthy(name)) return;
    if (!bp::contains(candidates, name)) candidates.attr("append")(name);
}

nb::list from_vocabulary_cache(nb::handle vocabularies) {
    nb::list candidates;
    if (!is_mapping(vocabularies)) return candidates;
    nb::object add = g("_add_named_universe_candidate");
    for (nb::handle item : vocabularies.attr("items")()) {
        nb::tuple kv = bp::pair_of(item);
        add(candidates, kv[0]);
        nb::object vocabulary = kv[1];
        if (!is_mapping(vocabulary)) continue;
        add(candidates, get(vocabulary, "named_universe"));
        nb::object metadata = get(vocabulary, "metadata");
        if (is_mapping(metadata)) add(candidates, get(metadata, "named_universe"));
    }
    return candidates;
}

nb::list from_manifest(nb::handle manifest) {
    nb::list candidates;
    nb::object add = g("_add_named_universe_candidate");
    nb::object files = g("_manifest_files")(manifest);
    for (nb::handle path : files) {
        nb::object parts = text(path).attr("split")("/");
        if (nb::len(parts) == 3 && eq(parts[0], "features") && eq(parts[2], "vocabulary.json"))
            add(candidates, parts[1]);
    }
    nb::object data = is_mapping(manifest) ? nb::borrow(manifest) : nb::object(nb::dict());
    add(candidates, get(data, "named_universe"));
    add(candidates, attr_or(manifest, "named_universe"));
    nb::object listed = get(data, "named_universes");
    if (is_list(listed))
        for (nb::handle v : list_of(listed)) add(candidates, v);
    nb::object listed_attr = attr_or(manifest, "named_universes");
    if (is_list(listed_attr))
        for (nb::handle v : list_of(listed_attr)) add(candidates, v);
    nb::object universes = get(data, "universes");
    if (is_mapping(universes))
        for (nb::handle k : bp::builtin("sorted")(universes.attr("keys")())) add(candidates, k);
    return candidates;
}

nb::tuple resolve_bootstrap(nb::handle configured, nb::handle manifest, nb::handle sync_manager) {
    nb::list candidates;
    nb::object add = g("_add_named_universe_candidate");
    if (bp::truthy(configured)) add(candidates, configured);
    nb::object cache = attr_or(sync_manager, "_vocabulary");
    for (nb::handle name : g("_named_universes_from_vocabulary_cache")(cache))
        add(candidates, name);
    for (nb::handle name : g("_named_universes_from_manifest")(manifest)) add(candidates, name);
    if (nb::len(candidates) == 0)
        not_ready_plain("runtime data sync did not provide named_universes");
    return nb::tuple(candidates);
}

}  // namespace

void init_universes(nb::module_& m) {
    m.def("_validate_named_universe", &validate_named_universe, nb::arg("named_universe").none());
    m.def("_optional_named_universe", &optional_named_universe, nb::arg("named_universe").none());
    m.def("_add_named_universe_candidate", &add_candidate, nb::arg("candidates"),
          nb::arg("value").none());
    m.def("_named_universes_from_vocabulary_cache", &from_vocabulary_cache,
          nb::arg("vocabularies").none());
    m.def("_named_universes_from_manifest", &from_manifest, nb::arg("manifest").none());
    m.def("_resolve_bootstrap_named_universes", &resolve_bootstrap,
          nb::arg("configured_named_universe").none(), nb::arg("manifest").none(),
          nb::arg("sync_manager").none());
}

}  // namespace brindlecap::runtime::boot
