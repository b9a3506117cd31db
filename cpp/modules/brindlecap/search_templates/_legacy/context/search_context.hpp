#pragma once
// Between the two files of SearchContext: the road's methods join the class
// namespace that search_context.cpp builds.

#include "common.hpp"

namespace brindlecap::search::context {

// Set by _safe_record on the calling thread when it absorbed a database
// write error (the search has then been failed through its callback).
extern thread_local bool g_record_absorbed_write_error;

// The wait of the tracking store's writes on a fault of the machine (a full
// disk, memory gone, out of descriptors): the cause said once in the
// search's status, a line that counts its repeats, the write tried again
// after a pause that doubles up to two seconds, for as long as the search
// runs and until the fault has lasted DATA_FAULT_GIVE_UP_SECONDS. A pass's
// record and the commit of its transaction share one wait, so the fault is
// timed from the first write it stopped.
class StoreFaultWait {
  public:
    enum Verdict {
        again,     // a fault of the machine, within its wait: pause, then try again
        stopping,  // a fault of the machine, and the search is stopping: give the write up
        give_up,   // a fault of the machine that outlasted its wait: the search ends on it
        other,     // no fault of the machine, or no search to wait in
    };
    // Judges a database write error; the first of a fault starts its clock.
    Verdict judge(nb::handle self, nb::handle exc);
    void pause();
    // The write went through: a fault this wait said is over, and its line says so.
    void over();

  private:
    double first_failure_ = -1.0, pause_ = 0.1;
    nb::object kind_, text_, search_;
};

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
    // The pass's wait on a fault of the machine: the record's, which the
    // commit goes on with; the road says the fault over once it has committed.
    StoreFaultWait* wait = nullptr;
    // The record's write failed for good: the search ends on it once the
    // road has undone the transaction, not inside it. The store sets its
    // damaged log aside and says which rows it still holds only between
    // transactions, and the search's first end is the one it keeps.
    nb::object failed;
};
extern thread_local PassTransaction* g_pass_transaction;

// The search a context records for: the handle whose fatal callback it was
// given, or None for a context made otherwise.
nb::object search_of(nb::handle self);

// Ends the search through the context's fatal callback, as a failed write of
// the tracking store does: "DATABASE_WRITE_FAILED" with the exception's text.
void report_database_write_failure(nb::handle self, nb::handle exc);

// Adds evaluate and _evaluate_for_template to the class namespace.
void add_road_methods(nb::module_& m, nb::dict& ns);

}  // namespace brindlecap::search::context
