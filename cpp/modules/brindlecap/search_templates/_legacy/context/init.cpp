#include "../api.hpp"

namespace brindlecap::search {

void init_context(nb::module_&) {}

}  // namespace brindlecap::search
