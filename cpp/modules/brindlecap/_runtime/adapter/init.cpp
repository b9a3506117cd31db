#include "../api.hpp"

namespace brindlecap::runtime {

void init_adapter(nb::module_&) {}

}  // namespace brindlecap::runtime
