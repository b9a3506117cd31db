#include "../api.hpp"

namespace brindlecap::runtime {

void init_synced(nb::module_&) {}

}  // namespace brindlecap::runtime
