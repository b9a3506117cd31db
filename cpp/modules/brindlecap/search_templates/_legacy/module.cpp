// brindlecap.search_templates._legacy: the search, its threads, submission and
// queue, and the built-in template. Each folder adds its part, in load order.

#include "api.hpp"

namespace se = brindlecap::search;

BRINDLECAP_MODULE(_legacy, m) {
    m.doc() =
        "Search templates subcomponent -- search orchestration, templates, submission pipeline.";
    // Imports, module state, constants and the shared records come first:
    // every other area reads them from the module at call time.
    se::init_setup(m);
    se::init_queue(m);
    se::init_submission(m);
    se::init_context(m);
    se::init_handle(m);
    se::init_random_weighted(m);
    se::init_entry(m);
}
