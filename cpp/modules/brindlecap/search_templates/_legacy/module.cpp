// brindlecap.search_templates._legacy: the search, its threads, submission and
// queue, and the built-in template. Each folder adds its part, in load order.

#include "api.hpp"

namespace se = brindlecap::search;

BRINDLECAP_MODULE(_legacy, m) {
    m.doc() = "The search: entry, context, threads, submission, queue and templates.";
    se::init_queue(m);
    se::init_submission(m);
    se::init_context(m);
    se::init_handle(m);
    se::init_random_weighted(m);
    se::init_entry(m);
}
