#include "../api.hpp"

namespace brindlecap::runtime {

void init_eraconfig(nb::module_&) {}

}  // namespace brindlecap::runtime
