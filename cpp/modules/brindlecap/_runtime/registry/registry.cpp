// The function registry of the runtime: the era's transform option functions
// from the installed catalogue first, then the synced vocabulary's functions.
// The synced vocabulary only names functions: every implementation is
// resolved through the installed catalogue, so no synced file chooses which
// code is imported.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Pairs a vocabulary key with the type its elements get when they state none. The order of the
// table is the order in which payloads are yielded, and so decides which of two equal names is met
// first.
struct Section {
    const char* key;
    const char* function_type;
};
constexpr Section kSections[] = {
    {"rotations", "rotation"}, {"filtrations", "filtration"}, {"reductions", "reduction"}};

// Wider than the sections: no section stands for aggregation, but an entry may state that type
// itself.
constexpr const char* kFunctionTypes[] = {"rotation", "filtration", "reduction", "aggregation"};

// The synced function payloads, read section by section as the caller asks.
struct SyncedPayloads {
    nb::object vocabulary;
    std::size_t section = 0;
    // Elements of the current section; meaningful only while index is 0 or more.
    nb::list items;
    Py_ssize_t index = -1;  // -1: the current section is not read yet
};

// Resumes where the last call stopped. With two dicts under rotations and one under reductions,
// the first two calls yield rotation pairs, the third passes over the absent filtrations and
// yields the reduction, and the fourth stops the iteration.
nb::tuple payloads_next(SyncedPayloads& self) {
    while (self.section < std::size(kSections)) {
        const Section& s = kSections[self.section];
        if (self.index < 0) {
            nb::object value = get(self.vocabulary, s.key);
            if (value.is_none()) {
                // The index is still -1 here, so the next section will be read afresh without a
                // reset.
                ++self.section;
                continue;
            }
            // Sections are read lazily, so this error surfaces only when the iteration reaches the
            // section, after the payloads of earlier sections were handed out.
            if (!is_list(value))
                not_ready_plain(std::string("runtime vocabulary section ") + s.key +
                                " must be a list");
            self.items = list_of(value);
            self.index = 0;
        }
        while (self.index < (Py_ssize_t)nb::len(self.items)) {
            nb::object element = self.items[self.index++];
            // Elements that are not dicts are skipped silently.
            if (is_dict(element)) return nb::make_tuple(element, nb::str(s.function_type));
        }
        ++self.section;
        // Marks the next section as unread; without it the old index would be applied to the old
        // items again.
        self.index = -1;
    }
    throw nb::stop_iteration();
}

// Only stores the vocabulary; nothing is read or checked until the first step of the iteration.
SyncedPayloads iter_synced_payloads(nb::handle raw_vocabulary) {
    SyncedPayloads p;
    p.vocabulary = nb::borrow(raw_vocabulary);
    return p;
}

// Builds the store in a fixed order: shape and conformance, option functions from the catalogue,
// then the synced payloads. A name already in the store is never replaced, so this order decides
// which definition wins.
nb::object build_function_registry(nb::handle raw_vocabulary, nb::handle epochspec) {
    nb::object conformance, entry_cls, store_cls;
    try {
        conformance = bp::import_from("brindlecap._registry_protocol_conformance",
                                      "assert_registry_protocol_conformance");
        entry_cls = bp::import_from("brindlecap.opshelf", "FunctionEntry");
        store_cls = bp::import_from("brindlecap.opshelf", "FunctionStore");
    } catch (nb::python_error& e) {
        // A failed import of the classes becomes the not-ready error with the import error as its
        // cause; other errors pass unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(not_ready_error(), cause);
    }
    nb::dict shape = nb::borrow<nb::dict>(
        g("_runtime_shape_kwargs")(nb::arg("raw_vocabulary") = raw_vocabulary));
    nb::object store = store_cls(**shape);
    conformance(store, nb::arg("context") = "brindlecap._runtime._build_function_registry");
    // Without a vocabulary dict the store is returned with nothing added, not even the option
    // functions of the era.
    if (!is_dict(raw_vocabulary)) return store;
    nb::object catalogue = g("_runtime_opcodex")();
    g("_add_catalog_transform_option_entries")(store, entry_cls, epochspec, catalogue);
    nb::object retired = g("_is_retired_function_token_name");
    nb::object looks_public = g("_looks_like_public_function_token");
    nb::object schema = g("_build_runtime_param_schema");
    nb::object factory_of = g("_factory_from_catalog_path");
    for (nb::handle pair : g("_iter_synced_function_payloads")(raw_vocabulary)) {
        nb::object payload = pair[0];
        nb::object section_type = pair[1];
        nb::object name = get(payload, "name");
        if (!nonempty_str(name)) continue;
        // Tested before the duplicate check, so a retired name fails the whole build even if the
        // store already holds it.
        if (bp::truthy(retired(name)))
            not_ready_plain("retired function token in runtime vocabulary");
        bool public_token = bp::truthy(looks_public(name));
        // Covers both the option functions added above and a name repeated in the vocabulary: the
        // first one stays.
        if (bp::truthy(store.attr("has")(name))) continue;
        // Stays empty when the name does not look like a public token or the catalogue has no dict
        // for it. The emptiness then selects the payload as the metadata source and leaves the
        // implementation path blank.
        nb::object catalogued = nb::dict();
        if (public_token && is_mapping(catalogue)) {
            nb::object v = get(catalogue, name);
            if (is_dict(v)) catalogued = v;
        }
        // The installed catalogue entry of the name is the source of every
        // field but the name and the creator; a payload the catalogue does not
        // hold describes its own metadata, but never its implementation: a
        // module path and class name in a synced file would choose code to
        // import, so the implementation is taken from the catalogue alone.
        nb::object source = nb::len(catalogued) > 0 ? catalogued : nb::object(payload);
        nb::object function_type = get(source, "function_type");
        // A type stated by the source outranks the section: a catalogue entry typed "reduction"
        // stays one even if the vocabulary lists it under rotations. A type outside the four known
        // ones skips the payload.
        if (!bp::truthy(function_type)) function_type = section_type;
        bool known = false;
        for (const char* t : kFunctionTypes)
            if (eq(function_type, t)) known = true;
        if (!known) continue;
        nb::str family = text_or_empty(source, {"function_family", "family"});
        nb::str subfamily = text_or_empty(source, {"function_subfamily", "subfamily"});
        nb::object arity = int_or(source, "arity", 0);
        // Called for its range check alone; the result is not used. It must precede the schema
        // call, since the generated parameter list is as long as the arity.
        bounded_arity(arity, name);
        nb::object param_schema =
            schema(get(source, "param_schema"), nb::arg("function_type") = function_type,
                   nb::arg("arity") = arity);
        // Read from the catalogue entry and not from source, which may be the synced payload. An
        // uncatalogued name therefore reaches the factory lookup with two empty texts.
        nb::str module_path = text_or_empty(catalogued, {"module_path"});
        nb::str class_name = text_or_empty(catalogued, {"class_name"});
        nb::object factory = factory_of(module_path, class_name);
        bool stateful = bp::truthy(get(source, "stateful"));
        bool engine_only = bp::truthy(get(source, "engine_only"));
        nb::str status = text_or_empty(source, {"status"});
        if (nb::len(status) == 0) status = nb::str("approved");
        nb::str creator = text_or_empty(payload, {"creator_wallet"});
        nb::object version = int_or(source, "function_version", 1);
        nb::object entry =
            entry_cls(nb::arg("name") = name, nb::arg("function_type") = function_type,
                      nb::arg("family") = family, nb::arg("subfamily") = subfamily,
                      nb::arg("param_schema") = param_schema, nb::arg("stateful") = stateful,
                      nb::arg("arity") = arity, nb::arg("module_path") = module_path,
                      nb::arg("class_name") = class_name, nb::arg("status") = status,
                      nb::arg("creator_wallet") = creator, nb::arg("function_version") = version,
                      nb::arg("engine_only") = engine_only, nb::arg("factory") = factory);
        store.attr("add")(entry);
    }
    return store;
}

}  // namespace

// Falsy values fall through to the next key: with {"function_family": "", "family": "trend"} the
// result is "trend". When both are set, the earlier key wins.
nb::str text_or_empty(nb::handle source, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        nb::object v = get(source, key);
        if (bp::truthy(v)) return text(v);
    }
    return nb::str("");
}

// An explicit 0 is falsy and takes the fallback as well: a function_version of 0 reads as 1, while
// an arity of 0 stays 0 because its fallback is 0.
nb::object int_or(nb::handle source, const char* key, long fallback) {
    nb::object v = get(source, key);
    if (!bp::truthy(v)) return nb::int_(fallback);
    return to_int(v);
}

void init_function_registry(nb::module_& m) {
    // The iterator returns itself, so it can be walked once; a second pass needs a new call of
    // _iter_synced_function_payloads.
    nb::class_<SyncedPayloads>(m, "_SyncedFunctionPayloads")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &payloads_next);
    m.def("_iter_synced_function_payloads", &iter_synced_payloads, nb::arg("raw_vocabulary"));
    m.def("_build_function_registry", &build_function_registry, nb::arg("raw_vocabulary").none(),
          nb::arg("epochspec").none() = nb::none());
}

}  // namespace brindlecap::runtime::boot
