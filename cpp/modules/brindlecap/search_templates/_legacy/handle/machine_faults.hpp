#pragma once
// Faults of the machine under the search's own work (out of descriptors,
// memory or disk), told apart from faults of the work itself, and the lines
// the status gives of a cause that repeats (machine_faults.cpp). The store's
// writes, the submission and the polling paths all tell them the same way.

#include "../api.hpp"

namespace brindlecap::search::handle {

// The errno of an error of the machine: EMFILE, ENFILE, ENOMEM, ENOBUFS,
// ENOSPC or EDQUOT, found on the error itself or on the errors it was raised
// from; a SQLite error by its own code (a full database file is a full disk).
// SQLite says only that it could not open a file: that is a shortage of
// descriptors when the tracking store at `store` (a path; None: every SQLite
// store the process has open) is there and may be opened, judged by its
// files' and folder's state, and no fault of the machine when it is gone or
// forbidden. 0 for any other error.
int machine_errno(nb::handle exc, nb::handle store);
int machine_errno(nb::handle exc);

// Why SQLite could not open a file of the store at `store` (None: any store
// the process has open) when that is no shortage: "the tracking store '...'
// is gone", its folder forbidden, and so on. Invalid for any other error and
// for a store that is there and may be opened.
nb::object store_refusal(nb::handle exc, nb::handle store);

// The path of a tracker's SQLite database (its `_db_path`), None for a store
// of another kind or none.
nb::object store_path_of(nb::handle tracker);
bool disk_errno(int code);
bool descriptor_errno(int code);

// The error by name and what it means ("EMFILE: Too many open files"); a
// full disk names the data directory, where the space is wanted.
nb::object machine_text(int code, nb::handle data_dir);

// The error code and the advice a search ends with when a fault of the
// machine outlasts its wait.
const char* machine_error_code(int code);
nb::object machine_advice(int code, nb::handle data_dir);

// How long a fault of the machine is waited out before the search ends on it.
double machine_fault_give_up_seconds();

// One line per cause in the handle's errors: the first of a kind is added
// (true); a repeat counts on the same line ("... (26 times)"). Once the cause
// is over, `over_line` takes the line's place with its count; a repeat after
// that makes it the cause's line again (the over form is true when it
// changed the line). The `_locked` forms expect the
// handle's `_lock` held.
bool counted_line(nb::handle self, nb::handle kind, nb::handle line);
bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line);
void counted_line_over(nb::handle self, nb::handle kind, nb::handle over_line);
bool counted_line_over_locked(nb::handle self, nb::handle kind, nb::handle over_line);

// A step of the submission or polling path ("submission", "polling") went
// through. A fault of the machine runs from its first failure on, however
// far apart its tries, until the path's own step (`own`: the send that
// reached the platform, the poll that answered) goes through; a fault in
// which only the path's other steps failed (a dequeue, a store write) is
// over with the next of them that goes through. `began` is when the step
// began (monotonic clock): a failure of the path since then (the poll's
// answer could not be kept) leaves the fault as it is. Once over, the
// fault's line says so.
void machine_step_through(nb::handle self, const char* component, bool own, double began);
void machine_step_through_locked(nb::handle self, const char* component, bool own, double began);

// Whether the component failed on a fault of the machine since `began`
// (monotonic clock): the step it was taking then did not go through.
bool machine_failed_since(nb::handle self, const char* component, double began);

// The error a wait on a fault of the machine ended with (it gave up, or the
// search stopped or failed meanwhile): the failure is on record already.
bool machine_wait_ended(nb::handle exc);

// The wall-clock time a fault's line gives ("2026-12-31 14:50:01").
nb::object fault_clock();

// A cause's line is let go: taken from the errors, and its count with it,
// so that the cause said again is a new line counted from one. Expects the
// handle's `_lock` held.
void counted_line_forget_locked(nb::handle self, nb::handle kind);

// ------------------------------------------------------------ out of memory
// (machine_faults.cpp, the last section)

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
