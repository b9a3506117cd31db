#pragma once
// A worker's waits while a file of the agent's own data is damaged or the
// machine is out of descriptors, memory or disk, and the lines the status
// gives of the evaluation's faults that are no verdict on a graph
// (data_faults.cpp).

#include "common.hpp"
#include "counted_lines.hpp"
#include "fault_waits.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

// What a worker does next, its agent data in question.
enum class Turn { Go, Retry, Halt };

// A fault of the agent's data under a graph: the first begins the wait; a
// failed try puts the next one off. `retry` is whether this was the try.
void data_fault(nb::handle self, nb::handle err, bool retry);

// A fault of the machine under a graph (`code`: its errno, as
// evaluation_machine_fault gives it): the same wait, shared by every
// worker, without a sync and without a record of the graph; one counted
// line names it, the time it ends the search after and the code it ends with.
// For a MemoryError, the number of this stop among the search's stops by
// one (see memory_evidence); 0 for any other fault.
long long machine_fault(nb::handle self, nb::handle err, int code, bool retry);

// The wait's part of the memory rule (memory_rule.cpp):
// an evaluation begun at `begun` that went through past the expression step
// ends a wait on a MemoryError begun before it.
void evaluation_through(nb::handle self, long long begun);
// The graph stopped by a MemoryError ran out of memory again on its try:
// the latest graph that went through (`_memory_probe_graph`) is evaluated
// again, nothing recorded, on this worker. Through, it ends the wait as any
// graph that went through would; out of memory too, it is the machine's, and
// no other graph is drawn meanwhile. Without such a graph the others tell.
void probe_memory(nb::handle self, nb::handle ctx);

// Waits while the agent's data is damaged or the machine's fault lasts. Go
// once it is over; Retry when it is this worker's turn to try its stopped
// graph again (`held`); Halt when the search is stopping, pausing for an era
// change or has failed, or when the fault has lasted too long.
Turn wait_for_data(nb::handle self, bool held);

// A stopped graph leaves the wait: evaluated, or not, the search halting.
void leave_wait(nb::handle self, bool tried, bool whole);

// Whether a send waits for the synced manifest to be whole again: one
// counted line while it lasts, the sync asked, and the search's end once it
// has lasted too long (see data_faults.cpp).
bool manifest_holds_send(nb::handle self);

// The platform refused a pass for the synced manifest's fields it carries
// (resync_required) while the data it was scored on is what the synced
// manifest lists, and the sync has not brought the fields it asks for: the
// pass is kept, and one counted line names the manifest (`what` says what
// keeps the sends back) until a send goes through (manifest_agreed).
void manifest_refused(nb::handle self, nb::handle what);

// A send went through, or the sync moved on to other data: the line of the
// refused manifest, if any, says it is over.
void manifest_agreed(nb::handle self);

// The sync's era poll refused to restore a synced file where a folder or a
// link stands: one counted line per path, said over once a poll goes through.
void sync_blocked(nb::handle self, const EraPolls& now);

// The runtime cannot evaluate at all: said once.
void runtime_not_ready(nb::handle self, nb::handle err);

// Any other error of the operating system under an evaluation: said once
// per kind of error, by name.
void system_error(nb::handle self, nb::handle err);

}  // namespace brindlecap::search::handle
