// A process forked while a search runs (multiprocessing's fork start method,
// os.fork() of the program's own): the child has a copy of the handle and of
// everything the search held, but none of its threads, and any lock one of
// them held at the fork stays held in the child for good. The child's handle
// is not the search: it answers in the child without waiting on any of that,
// and nothing of the child (its exit, its own search()) acts on the search,
// which goes on in the process that started it.

#include <unistd.h>

#include "common.hpp"

namespace brindlecap::search::handle {

void note_own_process(nb::handle self) {
    nb::setattr(self, "_pid", nb::int_(static_cast<long long>(::getpid())));
}

bool of_another_process(nb::handle self) {
    nb::object pid = attr_or_none(self, "_pid");
    return PyLong_CheckExact(pid.ptr()) &&
           nb::cast<long long>(pid) != static_cast<long long>(::getpid());
}

nb::object another_process_status(nb::handle self) {
    nb::object pid = self.attr("_pid");
    nb::list errors;
    errors.append(bp::Message()
                      .lit("This search handle is the search of process ")
                      .str(pid)
                      .lit(", which this process (")
                      .num(static_cast<long long>(::getpid()))
                      .lit(") was forked from: a forked child has none of the search's threads, "
                           "and the search runs, and is read and stopped, in process ")
                      .str(pid)
                      .lit(" only. Here status() says only this, and stop() does nothing (the "
                           "search goes on there); read the search's status in that process")
                      .build());
    return glob("SearchStatus")(nb::arg("running") = false, nb::arg("errors") = errors);
}

namespace {

// Runs in the child, right after the fork, on its only thread. The searches
// listed are the parent's: the child's exit stops none of them and its own
// search() replaces none. What their threads held in the child is never let
// go (those threads are gone), so the bindings' report of leaked objects at
// the child's exit would name the search's objects, not a fault: it is off
// there once a search was listed.
void after_fork_in_child() {
    try {
        nb::object handles = glob("_active_handles");
        bool listed =
            bp::truthy(bp::builtin("len")(handles)) || !glob("_active_search_handle").is_none();
        if (!listed) return;
        nb::set_leak_warnings(false);
        handles.attr("clear")();
        module_ref().get().attr("_active_search_handle") = nb::none();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
}

}  // namespace

void add_fork_rules() {
    bp::call_cached("os.register_at_fork",
                    nb::arg("after_in_child") = nb::cpp_function(&after_fork_in_child));
}

}  // namespace brindlecap::search::handle
