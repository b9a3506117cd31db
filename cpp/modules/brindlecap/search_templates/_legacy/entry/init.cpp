#include "../api.hpp"

namespace brindlecap::search {

void init_entry(nb::module_&) {}

}  // namespace brindlecap::search
