// The structural check of a synced runtime vocabulary, and the feature names
// of its features section.

#include "synced.hpp"

namespace brindlecap::runtime {

namespace {

constexpr const char* kRequired[] = {"era_number", "rotations", "filtrations",
                                     "reductions", "features",  "metadata"};

// The token-safety component's test, as bound on this module when a caller
// installed one, else read from the component at call time.
nb::object retired_token_test() {
    if (nb::hasattr(runtime_module(), "_contains_retired_function_token"))
        return rt("_contains_retired_function_token");
    return bp::resolve("brindlecap._function_token_safety.contains_retired_function_token");
}

nb::object validate_liveterms(nb::handle vocabulary, nb::handle expected_era_id) {
    if (!is_dict(vocabulary)) raise_not_ready();
    nb::dict voc = nb::borrow<nb::dict>(vocabulary);
    for (const char* key : kRequired)
        if (!voc.contains(key)) raise_not_ready();
    if (!is_dict(voc["metadata"])) raise_not_ready();
    for (const char* section : {"rotations", "filtrations", "reductions"}) {
        nb::object value = voc[section];
        if (!PyList_Check(value.ptr()))
            raise_not_ready(
                nb::str((std::string("runtime vocabulary section ") + section + " must be a list")
                            .c_str()));
        if (bp::truthy(retired_token_test()(value)))
            raise_not_ready("retired function token in runtime vocabulary");
    }
    nb::object era;
    try {
        era = bp::int_of(voc["era_number"]);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) raise_not_ready();
        throw;
    }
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
    nb::list keys;
    for (const char* k : kRequired) keys.append(k);
    m.attr("_REQUIRED_LIVETERMS_KEYS") = nb::set(keys);

    m.def("_validate_liveterms", &validate_liveterms, nb::arg("vocabulary").none(),
          nb::arg("expected_era_id").none() = 0);
    m.def("_collect_synced_feature_names", &collect_synced_feature_names,
          nb::arg("features").none());
}

}  // namespace brindlecap::runtime
