#include "../api.hpp"

namespace brindlecap::runtime {

void init_transforms(nb::module_&) {}

}  // namespace brindlecap::runtime
