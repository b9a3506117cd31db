#include "../api.hpp"

namespace brindlecap::search {

void init_queue(nb::module_&) {}

}  // namespace brindlecap::search
