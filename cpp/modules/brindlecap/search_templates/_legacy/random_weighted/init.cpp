#include "../api.hpp"

namespace brindlecap::search {

void init_random_weighted(nb::module_&) {}

}  // namespace brindlecap::search
