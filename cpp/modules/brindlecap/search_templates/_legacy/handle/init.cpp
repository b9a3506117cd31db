#include "../api.hpp"

namespace brindlecap::search {

void init_handle(nb::module_&) {}

}  // namespace brindlecap::search
