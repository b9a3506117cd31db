// Which vocabulary applies to an era number and a named universe.
//
// Three sources are asked in a fixed order: the live runtime, the caches of
// the local simulation module, the synced vocabulary file of the data
// directory. The first vocabulary that belongs to the requested scope wins.
// Every source is imported inside the step that reads it, so loading this
// module loads none of them; a source that fails counts as holding nothing.

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

using brindlecap::py::truthy;

// An ordinary failure (anything but an interruption or exit request).
bool is_ordinary(nb::python_error& e) { return e.matches(PyExc_Exception); }

// mapping.get(key) for a dict or a dict subtype.
nb::object dict_get(nb::handle mapping, const char* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    }
    return mapping.attr("get")(key);
}

nb::object getattr_or_none(nb::handle obj, const char* name) {
    return nb::getattr(obj, name, nb::none());
}

bool text_equal(nb::handle a, nb::handle b) { return bp::str_of(a).equal(bp::str_of(b)); }

bool vocabulary_scope_matches(nb::handle vocabulary, nb::handle era_number,
                              nb::handle named_universe) {
    if (!PyDict_Check(vocabulary.ptr())) return false;

    nb::object vocabulary_era = dict_get(vocabulary, "era_number");
    nb::object have, want;
    try {
        have = bp::int_of(vocabulary_era);
        want = bp::int_of(era_number);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (!have.equal(want)) return false;

    nb::object metadata = dict_get(vocabulary, "metadata");
    if (PyDict_Check(metadata.ptr())) {
        nb::object universe = dict_get(metadata, "named_universe");
        if (!universe.is_none()) return text_equal(universe, named_universe);
    }
    nb::object universe = dict_get(vocabulary, "named_universe");
    if (universe.is_none()) return false;
    return text_equal(universe, named_universe);
}

nb::object liveterms_for_scope(nb::handle era_number, nb::handle named_universe) {
    try {
        nb::object get_runtime = bp::import("brindlecap._runtime").attr("get_runtime");
        nb::object runtime = get_runtime();
        nb::object load = getattr_or_none(runtime, "load_vocabulary");
        if (!PyCallable_Check(load.ptr())) return nb::none();
        return load(nb::arg("era_number") = bp::int_of(era_number),
                    nb::arg("named_universe") = bp::str_of(named_universe));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

nb::object simulate_module_vocabulary_for_scope(nb::handle era_number, nb::handle named_universe) {
    try {
        nb::object module = bp::import("brindlecap.simulate_signal");
        nb::object raw = getattr_or_none(module, "_vocabulary_raw");
        if (vocabulary_scope_matches(raw, era_number, named_universe)) return raw;
        nb::object view = getattr_or_none(module, "_vocabulary");
        if (vocabulary_scope_matches(view, era_number, named_universe)) return view;
        return nb::none();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

nb::object configured_data_dir() {
    nb::object value;
    try {
        nb::object config = bp::import("brindlecap.joinflow").attr("_config");
        value = config.attr("get")("data_dir");
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
    if (!truthy(value)) return nb::none();
    // Expand a leading tilde, make absolute and resolve links; a failure here
    // is the caller's to see.
    nb::object path = bp::resolve("pathlib.Path")(bp::str_of(value));
    return bp::str_of(path.attr("expanduser")().attr("resolve")());
}

nb::object disk_vocabulary_for_scope(nb::handle era_number, nb::handle named_universe,
                                     nb::handle data_dir) {
    nb::object directory = truthy(data_dir) ? nb::borrow(data_dir) : configured_data_dir();
    if (!truthy(directory)) return nb::none();
    nb::object vocabulary;
    try {
        nb::object load = bp::import("brindlecap.obfuscation").attr("load_vocabulary");
        vocabulary = load(directory, named_universe);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
    if (vocabulary_scope_matches(vocabulary, era_number, named_universe)) return vocabulary;
    return nb::none();
}

nb::object loaded_liveterms_for_scope(nb::handle era_number, nb::handle named_universe,
                                      nb::handle data_dir) {
    nb::object vocabulary = liveterms_for_scope(era_number, named_universe);
    if (vocabulary_scope_matches(vocabulary, era_number, named_universe)) return vocabulary;
    vocabulary = simulate_module_vocabulary_for_scope(era_number, named_universe);
    if (vocabulary_scope_matches(vocabulary, era_number, named_universe)) return vocabulary;
    return disk_vocabulary_for_scope(era_number, named_universe, data_dir);
}

}  // namespace

BRINDLECAP_MODULE(_liveterms, m) {
    m.doc() = "Vocabulary lookup for an era number and a named universe.";
    // Path handling is the only facility this module needs up front.
    bp::import("pathlib");

    m.def("loaded_liveterms_for_scope", &loaded_liveterms_for_scope, nb::arg("era_number").none(),
          nb::arg("named_universe").none(), nb::arg("data_dir").none() = nb::none(),
          "Return the loaded vocabulary of an era and named universe, or None.");
    m.def("_vocabulary_scope_matches", &vocabulary_scope_matches, nb::arg("vocabulary").none(),
          nb::arg("era_number").none(), nb::arg("named_universe").none());
    m.def("_liveterms_for_scope", &liveterms_for_scope, nb::arg("era_number").none(),
          nb::arg("named_universe").none());
    m.def("_simulate_module_vocabulary_for_scope", &simulate_module_vocabulary_for_scope,
          nb::arg("era_number").none(), nb::arg("named_universe").none());
    m.def("_configured_data_dir", &configured_data_dir);
    m.def("_disk_vocabulary_for_scope", &disk_vocabulary_for_scope, nb::arg("era_number").none(),
          nb::arg("named_universe").none(), nb::arg("data_dir").none() = nb::none());
}
