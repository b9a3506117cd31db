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
    // The module constants of this area are set with the module's others,
    // by the set-up that runs first.
    rw::init_values(m);
    rw::init_era(m);
    rw::init_schema(m);
    rw::init_safety(m);
    rw::init_features(m);
    rw::init_analytics(m);
    rw::init_diagnostics(m);
}

}  // namespace brindlecap::search
