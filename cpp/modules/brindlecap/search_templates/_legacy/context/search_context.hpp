#pragma once
// Between the two files of SearchContext: the road's methods join the class
// namespace that search_context.cpp builds.

#include "common.hpp"

namespace brindlecap::search::context {

// Set by _safe_record on the calling thread when it absorbed a database
// write error (the search has then been failed through its callback).
extern thread_local bool g_record_absorbed_write_error;

// A passing candidate's record and queue row go to the tracking store in one
// transaction. While the road holds one open for a payload, the thread's
// enqueue of that very payload stores its row inside the transaction and
// leaves the in-memory copy and the wake-up to the road, which hands them on
// once the transaction has committed.
struct PassTransaction {
    PyObject* payload = nullptr;  // identity only; the road holds the payload
    bool enqueue_called = false;
    bool stored = false;   // the tracker took the payload's row
    bool hand_on = false;  // the in-memory copy and the wake-up are due after the commit
};
extern thread_local PassTransaction* g_pass_transaction;

// Ends the search through the context's fatal callback, as a failed write of
// the tracking store does: "DATABASE_WRITE_FAILED" with the exception's text.
void report_database_write_failure(nb::handle self, nb::handle exc);

// Adds evaluate and _evaluate_for_template to the class namespace.
void add_road_methods(nb::module_& m, nb::dict& ns);

}  // namespace brindlecap::search::context
