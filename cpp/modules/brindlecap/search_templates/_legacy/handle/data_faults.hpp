#pragma once
// A worker's waits while a file of the agent's own data is damaged or the
// machine is out of descriptors, memory or disk, and the lines the status
// gives of the evaluation's faults that are no verdict on a graph
// (data_faults.cpp).

#include "common.hpp"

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
void machine_fault(nb::handle self, nb::handle err, int code, bool retry);

// Waits while the agent's data is damaged or the machine's fault lasts. Go
// once it is over; Retry when it is this worker's turn to try its stopped
// graph again (`held`); Halt when the search is stopping, pausing for an era
// change or has failed, or when the fault has lasted too long.
Turn wait_for_data(nb::handle self, bool held);

// A stopped graph leaves the wait: evaluated, or not, the search halting.
void leave_wait(nb::handle self, bool tried, bool whole);

// The runtime cannot evaluate at all: said once.
void runtime_not_ready(nb::handle self, nb::handle err);

// Any other error of the operating system under an evaluation: said once
// per kind of error, by name.
void system_error(nb::handle self, nb::handle err);

}  // namespace brindlecap::search::handle
