#pragma once
// A read that another connection leaves open on the store (a transaction
// begun and not ended, a cursor not read to its end) keeps SQLite from
// starting the store's log again: the store's own watch (its `log_held`)
// finds the log grown past its usual length, and the search says so in its
// errors, on one line that follows the log's length, then says the hold's
// end once the read is let go.

#include "../api.hpp"

namespace brindlecap::search::handle {

// Brings the line up to date with the store's watch. Not under `_lock`.
void say_store_log(nb::handle self);

// The store's watch on the search's clock (the supervisor's round), between
// the search's own transactions, and the line brought up to date with it: a
// search that commits nothing still finds a read let go, says so and gives
// the log's disk back. Not under `_lock`.
void look_at_store_log(nb::handle self);

}  // namespace brindlecap::search::handle
