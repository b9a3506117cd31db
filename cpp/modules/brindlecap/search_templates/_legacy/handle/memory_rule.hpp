#pragma once
// The search's rule for memory: what an error under an evaluation says of
// the memory, whose fault a MemoryError is (the machine's while every graph
// meets it, the graph's own once others go through and it does not), and
// the advice and account a search ends with when memory ran out.

#include "../api.hpp"

namespace brindlecap::search::handle {

// The error of the evaluation's memory check that could not read the
// system's memory ("psutil.virtual_memory() failed"), on the error or on
// those it was raised from, told by its exact type and message; invalid when
// there is none. Its message alone, for one such error (invalid otherwise).
nb::object memory_check_failure(nb::handle exc);
nb::object memory_check_message(nb::handle exc);
// A MemoryError by its type and its own message, cut ("MemoryError: ...").
nb::object memory_error_text(nb::handle oom);

// A MemoryError under an evaluation is the machine's while every graph meets
// it, and the graph's own once others are evaluated and it is not. The count
// of stops by a MemoryError so far, read as an evaluation begins; whether an
// evaluation begun after stop `stop` has gone through since (the wait of
// data_faults.cpp keeps both counts).
long long memory_stops(nb::handle self);
bool memory_evidence(nb::handle self, long long stop);
// A graph that ran out of memory again while others were evaluated has its
// own verdict: one counted line says so.
void own_memory_verdict(nb::handle self, nb::handle err);
// The rule's state on a new handle.
void init_memory_rule(nb::handle self);

// The advice for the system out of memory (`what`: "ENOMEM", ...): free
// memory, or lower n_jobs where the search runs several jobs (`jobs` 0: not
// known, n_jobs named without a figure).
nb::object memory_advice(nb::handle what, long long jobs);
// The advice and the account (the error's description; invalid: the code's
// own) a search ends with when the wait on memory outlasts its limit, from
// the wait's record (`state`) and what the search saw: a shortage the
// system named, a check that could not read the memory, or MemoryErrors
// under every graph tried, with the memory the system reports then.
struct MemoryEnd {
    nb::object advice, description;
};
MemoryEnd memory_end(nb::handle self, nb::handle state, double lasted);
}  // namespace brindlecap::search::handle
