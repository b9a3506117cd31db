#include "common.hpp"

namespace brindlecap::search {

namespace rw {

bp::Held& module_ref() {
    static bp::Held held;
    return held;
}

bool str_is(nb::handle v, const char* text) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

nb::tuple pair(nb::handle a, nb::handle b) { return nb::make_tuple(a, b); }

}  // namespace rw

void init_random_weighted(nb::module_& m) {
    rw::module_ref().set(m);
    m.attr("_RANDOM_WEIGHTED_MAX_RECURSIVE_DEPTH") = 128;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS") = 10000;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_NAMES_PER_ROW") = 64;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_UNIQUE_NAMES") = 4096;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_WEIGHT") = 1000000000;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_YIELD_RATE") = 1000.0;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_INT") = 1000000000;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_FLOAT") = 1e9;
    m.attr("_RANDOM_WEIGHTED_MAX_CONFIG_COLLECTION_ITEMS") = 64;
    rw::init_values(m);
    rw::init_era(m);
    rw::init_schema(m);
    rw::init_safety(m);
    rw::init_features(m);
    rw::init_analytics(m);
    rw::init_diagnostics(m);
}

}  // namespace brindlecap::search
