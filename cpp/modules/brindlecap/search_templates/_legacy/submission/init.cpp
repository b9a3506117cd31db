#include "../api.hpp"

namespace brindlecap::search {

void init_submission(nb::module_&) {}

}  // namespace brindlecap::search
