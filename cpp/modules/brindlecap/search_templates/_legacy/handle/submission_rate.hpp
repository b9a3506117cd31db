#pragma once
// The submissions of the discovery rate's two windows: the six hours before
// `now` (the current window, both ends included) and the six hours before
// that (the prior window, its end excluded), of both status tables.

#include "../api.hpp"

namespace brindlecap::search::handle {

struct RateCounts {
    long long prior = 0;
    long long current = 0;
};

// Read through `conn`, the store's connection, under the search's tracker
// write lock (which guards what the handle keeps of the last count). False,
// and nothing read, when the windows are due to be counted afresh and the
// last such count took longer than `afresh_seconds`: a caller that must
// answer at once (the status) leaves that count to the search's own threads.
bool submission_rate_counts(nb::handle self, nb::handle conn, double now, double afresh_seconds,
                            RateCounts& out);

}  // namespace brindlecap::search::handle
