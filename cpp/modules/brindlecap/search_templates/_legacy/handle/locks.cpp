// The search's own locks. Each is an interpreter lock whose holder is known,
// so that a template step that took one and kept it can be made to let it go
// (threads.cpp): the plain ones are `_SearchLock`s, which block a second
// acquire by their holder as the interpreter's plain lock does, and record
// which thread holds them; the re-entrant ones are the interpreter's own.

#include <vector>

#include "brindlecap/py/capi.hpp"
#include "common.hpp"

namespace brindlecap::search {

// A plain (non-re-entrant) lock that records the thread holding it. The
// waiting is the interpreter lock's own (the interpreter lock let go while
// it waits, interrupted by signals as it is).
struct SearchLock {
    nb::object inner;
    unsigned long owner = 0;
    bool held = false;
    // The template step (its sandbox's token) in which the holder took the
    // lock, None when it took it outside every sandbox.
    nb::object step = nb::none();
};

namespace {

// Weak references to every lock made here; a lock that is gone drops out at
// the next registration. Touched only with the interpreter lock held; kept
// for the process.
std::vector<nb::object>& registry() {
    static auto* locks = new std::vector<nb::object>();
    return *locks;
}

nb::handle search_lock_type() {
    static nb::handle type;  // bound once at load, kept by the module
    if (!type.is_valid()) type = nb::type<SearchLock>();
    return type;
}

nb::object registered(nb::object lock) {
    std::vector<nb::object>& locks = registry();
    std::erase_if(locks, [](const nb::object& ref) {
        return !nb::steal(bp::capi::weakref_target(ref.ptr())).is_valid();
    });
    locks.push_back(bp::cached("weakref.ref")(lock));
    return lock;
}

bool acquire(SearchLock& self, nb::handle blocking, nb::handle timeout) {
    bool ok = bp::truthy(self.inner.attr("acquire")(blocking, timeout));
    if (ok) {
        self.owner = PyThread_get_thread_ident();
        self.held = true;
        self.step = template_sandbox_step();
    }
    return ok;
}

void let_go(SearchLock& self) {
    self.inner.attr("release")();
    self.held = false;
    self.owner = 0;
    self.step = nb::none();
}

// Only the holder lets the lock go, and a template step only what it took
// itself: a lock the worker let go after a step that kept it has a new
// holder by the time the template's code runs on (a `with` around a yield
// leaves it at the next step), and freeing it then would let two threads
// in at once. Refused with the interpreter's own error for a lock that its
// caller does not hold, and nothing changes.
void release(SearchLock& self) {
    if (!self.held || self.owner != PyThread_get_thread_ident() ||
        !template_sandbox_step().is(self.step))
        bp::raise(PyExc_RuntimeError, "cannot release un-acquired lock");
    let_go(self);
}

}  // namespace

nb::object agent_lock() { return registered(search_lock_type()()); }

nb::object agent_rlock() { return registered(bp::call_cached("_thread.RLock")); }

void for_each_search_lock(const std::function<void(nb::handle)>& f) {
    std::vector<nb::object> locks = registry();  // a copy: f() may register more
    for (const nb::object& ref : locks) {
        nb::object lock = nb::steal(bp::capi::weakref_target(ref.ptr()));
        if (lock.is_valid()) f(lock);
    }
}

bool search_lock_owned_here(nb::handle lock) {
    if (Py_TYPE(lock.ptr()) == reinterpret_cast<PyTypeObject*>(bp::cached("_thread.RLock").ptr()))
        return bp::truthy(bp::cached("_thread.RLock._is_owned")(lock));
    if (!lock.type().is(search_lock_type())) return false;
    const SearchLock& l = nb::cast<const SearchLock&>(lock);
    return l.held && l.owner == PyThread_get_thread_ident();
}

void search_lock_let_go(nb::handle lock) {
    if (Py_TYPE(lock.ptr()) == reinterpret_cast<PyTypeObject*>(bp::cached("_thread.RLock").ptr()))
        bp::cached("_thread.RLock._release_save")(lock);  // every level at once
    else if (lock.type().is(search_lock_type()))
        let_go(nb::cast<SearchLock&>(lock));  // its holder, after the step that took it
}

void init_search_locks(nb::module_& m) {
    bp::cached("weakref.ref");
    bp::cached("_thread.RLock._is_owned");
    bp::cached("_thread.RLock._release_save");
    nb::class_<SearchLock>(m, "_SearchLock", nb::is_weak_referenceable())
        .def("__init__",
             [](SearchLock* self) {
                 new (self) SearchLock{bp::call_cached("_thread.allocate_lock")};
             })
        .def("acquire", &acquire, nb::arg("blocking") = true, nb::arg("timeout") = -1)
        .def("release", &release)
        .def("locked", [](SearchLock& self) { return self.inner.attr("locked")(); })
        .def("__enter__",
             [](SearchLock& self) { return acquire(self, nb::bool_(true), nb::int_(-1)); })
        .def("__exit__", [](SearchLock& self, nb::args) { release(self); })
        .def("__repr__", [](SearchLock& self) {
            return nb::str(self.held ? "<locked _SearchLock>" : "<unlocked _SearchLock>");
        });
    nb::handle type = m.attr("_SearchLock");
    // Its methods cannot be replaced from Python: the search takes its locks
    // through them, and the worker lets them go through them.
    reinterpret_cast<PyTypeObject*>(type.ptr())->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.ptr()));
}

}  // namespace brindlecap::search
