#include "../api.hpp"

namespace brindlecap::runtime {

void init_bootstrap(nb::module_&) {}

}  // namespace brindlecap::runtime
