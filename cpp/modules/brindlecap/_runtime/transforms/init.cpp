/*
 * Registers all the transform bindings on one module by calling each part's init function in turn.
 */
#include "transforms.hpp"

namespace brindlecap::runtime {

void init_transforms(nb::module_& m) {
    init_transforms_digests(m);
    init_transforms_coordinates(m);
    init_transforms_reconstruct(m);
    init_transforms_result_view(m);
    init_transforms_port(m);
    init_transforms_local(m);
}

}  // namespace brindlecap::runtime
