// The boundary at which an era configuration given as plain data becomes the
// typed record of the era configuration model. It fails closed: every
// required field must be supplied, nothing is padded, unknown keys are
// dropped, and a typed record passes through unchanged.

#include <vector>

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr const char* kEpochspecModule = "brindlecap.epochspec";

// importlib's own import_module, as this module found it at load.
bp::Held g_import_module;

// What importlib.import_module(name) returns without running any of its
// code: the module of an absolute dotted name (an exact, non-empty text that
// does not start with a dot) that the module table holds fully initialised,
// when the importlib the runtime names is the one loaded and its
// import_module is still its own, and sys.modules is the interpreter's
// module table. An invalid object otherwise (nothing raised), and the call
// then runs as it stands: a module still loading takes its import lock
// there, and a missing or blocked one is searched for or refused there.
nb::object already_imported(nb::handle importlib, nb::handle name) {
    if (!PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
        PyUnicode_READ_CHAR(name.ptr(), 0) == '.')
        return nb::object();
    if (!g_import_module || !PyModule_CheckExact(importlib.ptr())) return nb::object();
    nb::object own = bp::getattr_or(importlib, "import_module", nb::none());
    if (!g_import_module.is(own)) return nb::object();
    PyObject* table = PySys_GetObject("modules");  // borrowed
    if (table == nullptr || table != PyImport_GetModuleDict()) return nb::object();
    return bp::module_if_loaded(name);
}

nb::object import_first(nb::args names) {
    if (nb::len(names) == 0) bp::raise(PyExc_ImportError, "no module names supplied");
    nb::object importlib = g("importlib");
    nb::object last;
    for (nb::handle name : names) {
        nb::object loaded = already_imported(importlib, name);
        if (loaded.is_valid()) return loaded;
        try {
            return importlib.attr("import_module")(name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            last = nb::borrow(e.value());
        }
    }
    raise_plain(last);
}

nb::object import_src_epochspec() { return g("importlib").attr("import_module")(kEpochspecModule); }

// Candidate modules an already typed record may come from, imported one at a
// time as the caller asks for them.
struct EpochspecCandidates {
    std::vector<nb::object> names;
    std::size_t next = 0;
};

bool name_not_found_is(nb::handle exc, nb::handle candidate) {
    nb::object missing = attr_or(exc, "name");
    if (eq(missing, candidate)) return true;
    nb::str missing_text = missing.is_none() ? nb::str("") : text(missing);
    nb::str prefix = nb::borrow<nb::str>(text(candidate).attr("__add__")("."));
    return bp::truthy(missing_text.attr("startswith")(prefix));
}

nb::object candidates_next(EpochspecCandidates& self) {
    nb::object importlib = g("importlib");
    while (self.next < self.names.size()) {
        nb::object name = self.names[self.next++];
        if (!bp::truthy(name)) continue;
        try {
            return importlib.attr("import_module")(name);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_ModuleNotFoundError) && name_not_found_is(e.value(), name))
                continue;
            throw;
        }
    }
    throw nb::stop_iteration();
}

EpochspecCandidates candidate_modules(nb::handle primary_module) {
    EpochspecCandidates c;
    nb::object first = attr_or(primary_module, "__name__", nb::str(""));
    c.names.push_back(first);
    if (!eq(first, kEpochspecModule)) c.names.push_back(nb::str(kEpochspecModule));
    return c;
}

nb::list construction_fields(nb::handle fields_fn, nb::handle cls, bool init_only) {
    nb::list names;
    for (nb::handle f : fields_fn(cls))
        if (!init_only || bp::truthy(f.attr("init"))) names.append(f.attr("name"));
    return names;
}

nb::object sdk_epochspec_from_dict(nb::handle value) {
    if (value.is_none())
        bp::raise(PyExc_ValueError,
                  "sdk_epochspec_from_dict requires a dict or EraConfig, got None");
    if (!is_dict(value)) {
        nb::object module;
        try {
            module = g("_import_src_epochspec")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            nb::object cause = nb::borrow(e.value());
            raise_from(bp::make_exception(
                           PyExc_TypeError,
                           bp::Message()
                               .lit("sdk_epochspec_from_dict requires a dict when SDK epochspec "
                                    "helpers are unavailable, got ")
                               .str(bp::type_name_of(value))
                               .build()),
                       cause);
        }
        for (nb::handle candidate : g("_epochspec_instance_module_candidates")(module)) {
            nb::object cls = attr_or(candidate, "EraConfig");
            if (!cls.is_none() && bp::is_instance(value, cls)) return nb::borrow(value);
        }
        bp::raise(PyExc_TypeError,
                  bp::Message()
                      .lit("sdk_epochspec_from_dict requires a dict or EraConfig, got ")
                      .str(bp::type_name_of(value)));
    }
    nb::object fields_fn, era_cls, missing_cls, signal_cls, strategy_cls, required_fn;
    try {
        fields_fn = nb::borrow(bp::cached("dataclasses.fields"));
        nb::object module = g("_import_src_epochspec")();
        era_cls = module.attr("EraConfig");
        missing_cls = module.attr("MissingEraConfigFieldsError");
        signal_cls = module.attr("SignalPoolConfig");
        strategy_cls = module.attr("StrategyPoolConfig");
        required_fn = module.attr("_required_epochspec_field_names");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        return g("_AttrDict")(value);
    }
    nb::list known = construction_fields(fields_fn, era_cls, false);
    nb::dict padded;
    for (nb::handle item : list_of(value.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        if (bp::contains(known, kv[0])) padded[kv[0]] = kv[1];
    }
    std::pair<const char*, nb::object> pools[] = {{"signal_pools", signal_cls},
                                                  {"strategy_pools", strategy_cls}};
    for (auto& [key, cls] : pools) {
        nb::object entries = get(padded, key);
        if (!is_list(entries)) continue;
        nb::list pool_fields = construction_fields(fields_fn, cls, true);
        nb::list out;
        for (nb::handle entry : list_of(entries)) {
            if (!is_mapping(entry)) {
                out.append(entry);
                continue;
            }
            nb::dict kept;
            for (nb::handle item : list_of(entry.attr("items")())) {
                nb::tuple kv = bp::pair_of(item);
                if (bp::contains(pool_fields, kv[0])) kept[kv[0]] = kv[1];
            }
            out.append(kept);
        }
        padded[key] = out;
    }
    nb::list missing;
    for (nb::handle name : required_fn())
        if (!bp::contains(padded, name)) missing.append(name);
    if (nb::len(missing) > 0) {
        missing.sort();
        raise_plain(missing_cls(nb::arg("era_number") = get(padded, "era_number"),
                                nb::arg("missing") = missing, nb::arg("source") = "dict"));
    }
    return era_cls.attr("from_dict")(padded);
}

}  // namespace

void init_typed_epochspec(nb::module_& m) {
    {
        nb::object importlib = bp::import("importlib");
        g_import_module.set(importlib.attr("import_module"));
    }
    nb::class_<EpochspecCandidates>(m, "_EpochspecCandidateModules")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &candidates_next);
    m.def("_import_first", &import_first);
    m.def("_import_src_epochspec", &import_src_epochspec);
    m.def("_epochspec_instance_module_candidates", &candidate_modules,
          nb::arg("primary_module").none());
    m.def("sdk_epochspec_from_dict", &sdk_epochspec_from_dict, nb::arg("epochspec_dict").none());
}

}  // namespace brindlecap::runtime::boot
