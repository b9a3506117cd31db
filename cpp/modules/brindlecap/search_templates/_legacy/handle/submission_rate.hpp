#pragma once
// What a running search counts of its tracking store: the submissions of
// the discovery rate's two windows (the six hours before `now`, the current
// window, both ends included, and the six hours before that, the prior
// window, its end excluded), of both status tables; and the evaluations of
// both evaluation tables.

#include "../api.hpp"

namespace brindlecap::search::handle {

struct StoreRows {
    long long prior = 0;
    long long current = 0;
    long long evaluated = 0;
};

// Read through `conn`, the store's connection, under the search's tracker
// write lock and the store's lock (which guard what the handle keeps of the
// last count). A count from the last one costs what changed since; a count
// afresh (the first, after another connection's change, a clock gone back
// or a gap of a window's length) walks the store, and is made only where
// `may_count_afresh` (the supervisor's round, never the status or a record).
// False, and nothing read, when a count afresh is due and not made here.
bool count_store_rows(nb::handle self, nb::handle conn, double now, bool may_count_afresh,
                      StoreRows& out);

}  // namespace brindlecap::search::handle
