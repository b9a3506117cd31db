// The bounds of a template step (see step_locks.hpp): what the worker notes
// before the step, and what it lets go of and puts back after it.

#include "step_locks.hpp"

#include <unistd.h>

#include "brindlecap/py/capi.hpp"
#include "common.hpp"

namespace brindlecap::search {

PyObject* plain_entry(PyObject* dict, const char* name, bool* only_texts) {
    PyObject *key = nullptr, *value = nullptr, *found = nullptr;
    Py_ssize_t pos = 0;
    if (only_texts) *only_texts = true;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            if (only_texts) *only_texts = false;
            continue;
        }
        if (found == nullptr && PyUnicode_CompareWithASCIIString(key, name) == 0) found = value;
    }
    return found;
}

namespace {

// Where logging finds the locks it takes, read afresh on every use: the
// module's `_lock`, its `lastResort` handler, and the `lock` of that handler
// and of every other one (found through logging's own list of its handlers).
// f(namespace, name, what) for each, the namespace being the object's own
// storage as the generic lookup finds it: a handler's class of the
// template's runs no code here.
template <class F>
void for_each_logging_slot(F&& f) {
    PyObject* logging = PyImport_GetModule(nb::str("logging").ptr());
    if (logging == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    nb::object module = nb::steal(logging);
    if (!PyModule_Check(logging)) return;
    nb::object ns = nb::borrow(PyModule_GetDict(logging));
    f(ns, "_lock", "the logging module's lock");
    f(ns, "lastResort", "logging's last-resort handler");
    std::vector<nb::object> seen;
    auto handler = [&](nb::handle h) {
        PyObject* raw = PyObject_GenericGetDict(h.ptr(), nullptr);
        if (raw == nullptr) {
            PyErr_Clear();
            return;
        }
        nb::object dict = nb::steal(raw);
        if (!PyDict_CheckExact(dict.ptr())) return;
        for (const nb::object& d : seen)
            if (d.is(dict)) return;
        seen.push_back(dict);
        f(dict, "lock", "a logging handler's lock");
    };
    PyObject* last = plain_entry(ns.ptr(), "lastResort");
    if (last != nullptr && last != Py_None) {
        nb::object keep = nb::borrow(last);
        handler(keep);
    }
    PyObject* handlers = plain_entry(ns.ptr(), "_handlerList");
    if (handlers != nullptr && PyList_CheckExact(handlers)) {
        nb::list held = nb::borrow<nb::list>(handlers);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            nb::object ref = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
            if (!PyWeakref_CheckRef(ref.ptr())) continue;
            nb::object h = nb::steal(bp::capi::weakref_target(ref.ptr()));
            if (h.is_valid()) handler(h);
        }
    }
}

bool is_rlock(PyObject* lock) {
    return Py_TYPE(lock) == reinterpret_cast<PyTypeObject*>(bp::cached("_thread.RLock").ptr());
}

// Every lock a template step could take and keep, apart from the import
// lock: the locks logging takes (for_each_logging_slot) and the search's own
// locks. A logging lock that is not an interpreter re-entrant lock is left
// alone.
template <class F>
void for_each_agent_lock(F&& f) {
    for_each_logging_slot([&](nb::handle ns, const char* name, const char* what) {
        PyObject* lock = plain_entry(ns.ptr(), name);
        if (lock == nullptr || !is_rlock(lock)) return;
        nb::object keep = nb::borrow(lock);
        f(keep, what);
    });
    for_each_search_lock([&](nb::handle lock) { f(lock, "a lock of the search"); });
}

}  // namespace

std::vector<LockSlot> logging_slots() {
    std::vector<LockSlot> slots;
    for_each_logging_slot([&](nb::handle ns, const char* name, const char* what) {
        PyObject* value = plain_entry(ns.ptr(), name);
        if (value != nullptr) slots.push_back({nb::borrow(ns), name, nb::borrow(value), what});
    });
    return slots;
}

namespace {

// After a template step: each place logging takes its locks from holds again
// what it held as the step started, so that logging never waits on a lock
// the template put there (a plain lock it keeps held, which the letting-go
// of locks cannot tell from one it may free). A lock of the interpreter's
// that was put there and is held is let go as well, on behalf of a log call
// that found it there meanwhile and waits for it. The names of the places
// that were rebound and put back are added to `rebound`, those that could
// not be put back to `kept`.
void put_back_logging_slots(const std::vector<LockSlot>& slots, nb::list& rebound, nb::list& kept) {
    for (const LockSlot& slot : slots) {
        PyObject* current = plain_entry(slot.ns.ptr(), slot.name);
        if (current == slot.value.ptr()) continue;
        nb::object swapped = current ? nb::borrow(current) : nb::none();
        // A namespace may hold keys of other kinds (the template's), and a
        // write's own look-up compares the name with those of the name's
        // hash by their own __eq__. Where there is none, written here; else
        // written inside a sandbox, so that such an __eq__ runs marked (what
        // it takes and keeps is let go after the step with the rest), and
        // then read again, by the walk that compares exact texts only.
        nb::str key(slot.name);
        bool put = false;
        if (bp::capi::text_lookup_is_plain(slot.ns.ptr(), key.ptr())) {
            if (PyDict_SetItem(slot.ns.ptr(), key.ptr(), slot.value.ptr()) < 0)
                throw nb::python_error();
            put = true;
        } else {
            nb::object cm = template_sandbox_type()();
            cm.attr("__enter__")();
            // An error of the key's own is dropped inside the sandbox.
            if (PyDict_SetItem(slot.ns.ptr(), key.ptr(), slot.value.ptr()) < 0) PyErr_Clear();
            cm.attr("__exit__")(nb::none(), nb::none(), nb::none());
            put = plain_entry(slot.ns.ptr(), slot.name) == slot.value.ptr();
        }
        if (is_rlock(swapped.ptr())) {
            if (bp::truthy(bp::cached("_thread.RLock._is_owned")(swapped)))
                bp::cached("_thread.RLock._release_save")(swapped);
        } else if (Py_TYPE(swapped.ptr()) ==
                   reinterpret_cast<PyTypeObject*>(bp::cached("_thread.LockType").ptr())) {
            if (bp::truthy(bp::cached("_thread.LockType.locked")(swapped)))
                bp::cached("_thread.LockType.release")(swapped);
        }
        nb::list& into = put ? rebound : kept;
        nb::str name(slot.what);
        if (!bp::contains(into, name)) into.append(name);
    }
}

}  // namespace

std::vector<nb::object> agent_locks_held() {
    std::vector<nb::object> held;
    for_each_agent_lock([&](nb::handle lock, const char*) {
        if (search_lock_owned_here(lock)) held.push_back(nb::borrow(lock));
    });
    return held;
}

namespace {

// Locks that template code can take and keep: the import lock, the logging
// module's and its handlers' locks and the search's own. A worker that still
// holds one once its template step is over blocks every import, every log
// line or the search's own calls of the agent for good (status() among
// them). They are let go here, on the thread that holds them, all but those
// it held before the step (`before`); the names of those that were held are
// returned. The functions are those the interpreter made, held since the
// module's start: a template that rebinds `_imp.release_lock` or
// `logging._lock` changes nothing here (a lock that is not the interpreter's
// own kind is left alone, and nothing of the template's runs).
nb::list release_left_locks(const std::vector<nb::object>& before) {
    nb::list left;
    constexpr int kMostHolds = 1 << 20;  // a bound, not a count anyone reaches
    int released = 0;
    // Held by no thread: nothing to let go, and no "not holding" error to
    // make and drop after every step.
    const bool import_lock_held = bp::truthy(bp::cached("_imp.lock_held")());
    for (; import_lock_held && released < kMostHolds; ++released) {
        try {
            bp::cached("_imp.release_lock")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            break;
        }
    }
    if (released > 0) left.append(nb::str("the import lock"));
    for_each_agent_lock([&](nb::handle lock, const char* what) {
        for (const nb::object& b : before)
            if (b.is(lock)) return;
        if (!search_lock_owned_here(lock)) return;
        search_lock_let_go(lock);
        nb::str name(what);
        if (!bp::contains(left, name)) left.append(name);
    });
    return left;
}

}  // namespace

void refuse_left_locks(const std::vector<nb::object>& before, const std::vector<LockSlot>& slots) {
    nb::list rebound, kept;
    put_back_logging_slots(slots, rebound, kept);
    nb::list left = release_left_locks(before);
    if (nb::len(left) == 0 && nb::len(rebound) == 0 && nb::len(kept) == 0) return;
    bp::Message msg;
    if (nb::len(rebound) > 0)
        msg.lit("template code rebound ")
            .str(nb::str(" and ").attr("join")(rebound))
            .lit("; it has been put back");
    if (nb::len(rebound) > 0 && nb::len(kept) > 0) msg.lit("; ");
    if (nb::len(kept) > 0)
        msg.lit("template code rebound ")
            .str(nb::str(" and ").attr("join")(kept))
            .lit(
                "; it could not be put back, as a key of the template's in its namespace "
                "stands for the name");
    if ((nb::len(rebound) > 0 || nb::len(kept) > 0) && nb::len(left) > 0) msg.lit("; ");
    if (nb::len(left) > 0)
        msg.lit("template code left ")
            .str(nb::str(" and ").attr("join")(left))
            .lit(" held; it has been released");
    bp::raise(entry::glob("TemplateSandboxViolation"), msg.build());
}

[[noreturn]] void park_unwound_thread() {
    for (;;) pause();
}

}  // namespace brindlecap::search
