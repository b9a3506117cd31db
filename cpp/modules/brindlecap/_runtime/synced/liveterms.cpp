// The structural check of a synced runtime vocabulary, and the feature names
// of its features section.

#include "synced.hpp"

namespace brindlecap::runtime {

namespace {

nb::object validate_liveterms(nb::handle vocabulary, nb::handle expected_era_id) {
    if (!is_dict(vocabulary)) raise_not_ready();
    nb::dict voc = nb::borrow<nb::dict>(vocabulary);
    nb::object keys = bp::builtin("set")(voc.attr("keys")());
    // The difference holds the required keys that are absent, so one missing key refuses the
    // vocabulary while extra keys pass.
    if (bp::truthy(rt("_REQUIRED_LIVETERMS_KEYS") - keys)) raise_not_ready();
    if (!is_dict(voc["metadata"])) raise_not_ready();
    for (const char* section : {"rotations", "filtrations", "reductions"}) {
        nb::object value = voc[section];
        if (!PyList_Check(value.ptr()))
            raise_not_ready(
                nb::str((std::string("runtime vocabulary section ") + section + " must be a list")
                            .c_str()));
        // The predicate gets the whole section and is looked up on the module at each call, so a
        // replaced module attribute takes effect at once.
        if (bp::truthy(rt("_contains_retired_function_token")(value)))
            raise_not_ready("retired function token in runtime vocabulary");
    }
    nb::object era;
    try {
        era = bp::int_of(voc["era_number"]);
    } catch (nb::python_error& e) {
        // An era that is no integer means not ready; other errors pass through unchanged.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) raise_not_ready();
        throw;
    }
    // A falsy expected era (None or the default 0) skips this comparison, though era_number must
    // still have converted above. The expected value converts outside the try, so a malformed one
    // raises its own error instead of not-ready.
    if (bp::truthy(expected_era_id) && bp::compare(era, bp::int_of(expected_era_id), Py_NE))
        raise_not_ready();
    return nb::borrow(vocabulary);
}

nb::list collect_synced_feature_names(nb::handle features) {
    nb::dict payload;
    payload["features"] = features;
    return nb::list(
        bp::resolve("brindlecap._feature_catalog.feature_names_from_liveterms")(payload));
}

}  // namespace

void init_synced_liveterms(nb::module_& m) {
    m.def("_validate_liveterms", &validate_liveterms, nb::arg("vocabulary").none(),
          nb::arg("expected_era_id").none() = 0);
    m.def("_collect_synced_feature_names", &collect_synced_feature_names,
          nb::arg("features").none());
}

}  // namespace brindlecap::runtime
