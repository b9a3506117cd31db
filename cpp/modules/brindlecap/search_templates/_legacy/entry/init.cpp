#include "common.hpp"

namespace brindlecap::search {

void init_setup(nb::module_& m) { entry::init_setup(m); }

// The entry's functions, added after the other areas have added theirs (the
// search is defined last, after the handle and the context).
void init_entry(nb::module_& m) {
    entry::init_preconditions(m);
    entry::init_management(m);
    entry::init_sandbox(m);
    entry::init_vocabulary(m);
    entry::init_readers(m);
    entry::init_search(m);
}

}  // namespace brindlecap::search
