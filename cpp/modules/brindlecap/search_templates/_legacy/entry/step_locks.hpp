#pragma once
// The bounds of one template step: the locks it may take and keep, and the
// places logging takes its locks from, noted before the step and put back
// after it (step_locks.cpp), and the step itself run inside a new sandbox.

#include <cxxabi.h>

#include <vector>

#include "../api.hpp"

namespace brindlecap::search {

// Parks the calling thread for good; it holds no interpreter lock.
[[noreturn]] void park_unwound_thread();

// Runs f(), a template step's call into the template's code. A worker whose
// step waits in the interpreter's own code with the interpreter lock let go
// (a sleep, a lock's acquire, a blocking read) and wakes once the
// interpreter is finalising is ended by it as it asks for the lock again,
// with a forced unwind of its stack: through the search's native frames,
// whose clean-ups release references without the interpreter lock while the
// interpreter is torn down, and into a handler that ends the process. It
// parks here instead, nothing of its frames undone (none of the frames it
// leaves has anything to undo: the template's are the interpreter's own).
template <class F>
nb::object parked_if_unwound(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        park_unwound_thread();
    }
}

// dict[name] for a namespace a template can write to (a module's, a
// handler's), found by walking its entries and comparing only keys that are
// exactly texts: a key of another type that the template put there, with a
// hash equal to the name's, would have its own __eq__ run by a lookup, here,
// on the worker's thread outside the sandbox. Borrowed, or null.
PyObject* plain_entry(PyObject* dict, const char* name, bool* only_texts = nullptr);

// What one place logging takes a lock from held as a template step started.
struct LockSlot {
    nb::object ns;
    const char* name;
    nb::object value;
    const char* what;
};

// The places logging takes its locks from, as they are now.
std::vector<LockSlot> logging_slots();
// The locks a template step could take and keep that the calling thread
// holds now.
std::vector<nb::object> agent_locks_held();
// After a template step: a place of logging's locks the template rebound is
// put back and a lock it left held is let go, and the step is a sandbox
// violation (in place of what it returned or raised).
void refuse_left_locks(const std::vector<nb::object>& before, const std::vector<LockSlot>& slots);

// Runs f() inside a new template sandbox; the sandbox is left on every exit.
template <class F>
nb::object in_sandbox(F&& f) {
    // What the worker itself holds as the step starts stays held, and what
    // logging takes its locks from is noted.
    const std::vector<nb::object> before = agent_locks_held();
    const std::vector<LockSlot> slots = logging_slots();
    nb::object cm = template_sandbox_type()();
    cm.attr("__enter__")();
    nb::object r;
    try {
        r = parked_if_unwound(f);
    } catch (nb::python_error& e) {
        // An error raised by native code has no traceback: None is passed,
        // never a null the call would refuse (leaving the sandbox entered).
        nb::handle tb = e.traceback();
        cm.attr("__exit__")(e.type(), e.value(), tb.is_valid() ? tb : nb::handle(Py_None));
        refuse_left_locks(before, slots);
        throw;
    }
    cm.attr("__exit__")(nb::none(), nb::none(), nb::none());
    refuse_left_locks(before, slots);
    return r;
}
}  // namespace brindlecap::search
