/*
 * Registers the whole era configuration area on one Python module by passing that module to each
 * area's init function.
 */
#include "areas.hpp"

namespace brindlecap::runtime {

using namespace boot;

void init_eraconfig(nb::module_& m) {
    init_typed_epochspec(m);
    init_attr_views(m);
    init_search_era(m);
    init_epochspec_fetch(m);
    init_epochspec_normalise(m);
    init_epochspec_engines(m);
    init_manifest_defaults(m);
    init_epochspec_validation(m);
}

}  // namespace brindlecap::runtime
