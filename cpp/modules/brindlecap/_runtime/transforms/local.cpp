// The local transform road: the transforms the adapter's fast path can run
// in-process over a whole matrix.

#include "transforms.hpp"

namespace brindlecap::runtime {

void init_transforms_local(nb::module_&) {}

}  // namespace brindlecap::runtime
