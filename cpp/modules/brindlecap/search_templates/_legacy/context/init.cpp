#include "common.hpp"

namespace brindlecap::search {

// The context's functions and SearchContext itself, added to the module in
// the order a reader finds them: the rules first, the class that uses them last.
void init_context(nb::module_& m) {
    context::module_ref().set(m);
    context::init_numbers(m);
    context::init_thresholds(m);
    context::init_pools(m);
    context::init_stats(m);
    context::init_calls(m);
    context::init_search_context(m);
}

}  // namespace brindlecap::search
