#pragma once
// Between the two files of SearchContext: the road's methods join the class
// namespace that search_context.cpp builds.

#include "common.hpp"

namespace brindlecap::search::context {

// Set by _safe_record on the calling thread when it absorbed a database
// write error (the search has then been failed through its callback).
extern thread_local bool g_record_absorbed_write_error;

// Adds evaluate and _evaluate_for_template to the class namespace.
void add_road_methods(nb::module_& m, nb::dict& ns);

}  // namespace brindlecap::search::context
