#pragma once
// Helpers shared by the files of the search handle: the module object, its
// globals read at call time, locks taken as context managers, and the logger.

#include <cstring>
#include <memory>
#include <utility>

#include "../api.hpp"

namespace brindlecap::search::handle {

// The search module, held for the life of the process.
bp::Held& module_ref();
inline nb::object glob(const char* name) {
    if (std::strcmp(name, "logger") == 0) return search::module_logger();
    return bp::module_global(module_ref().get(), name);
}
// The package brindlecap.search_templates (its replaceable hooks live there).
nb::object package();
// The runtime bundle of the session, none when no runtime is installed.
nb::object runtime_bundle();

// logger.<level>(fmt, args...)
template <class... Args>
void log(const char* level, const char* fmt, Args&&... args) {
    log_line(glob("logger"), level, fmt, args...);
}
// logger.<level>: the message `fmt` (a plain text, no arguments), a new
// line and the error's traceback as log_traceback renders it.
void log_exc(const char* level, const char* fmt, nb::handle exc);

// Runs f() holding `lock` (any object with acquire()/release()); the lock's
// own acquire releases the interpreter lock while it waits.
template <class F>
auto locked(nb::handle lock, F&& f) -> decltype(f()) {
    lock.attr("acquire")();
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            lock.attr("release")();
        } else {
            auto r = f();
            lock.attr("release")();
            return r;
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

inline nb::object attr_or_none(nb::handle o, const char* name) {
    return bp::getattr_or(o, name, nb::none());
}
inline bool flag(nb::handle o, const char* name) {
    return bp::truthy(bp::getattr_or(o, name, nb::bool_(false)));
}
inline bool is_set(nb::handle event) { return bp::truthy(event.attr("is_set")()); }
// A new list holding the items of `v` (nb::list(v) of a list is v itself).
inline nb::list copy_list(nb::handle v) { return nb::borrow<nb::list>(bp::builtin("list")(v)); }
inline double monotonic() { return nb::cast<double>(bp::call_time("monotonic")); }

// The handle's use of its sync manager: set once `acquire()` succeeded,
// taken (read and cleared, under `_lock` when the handle has it) by the one
// `release()` that ends it, so stop, the replacement abort and the clean-up
// of a discarded handle give back only a use the handle still holds.
void note_sync_held(nb::handle self);
bool take_sync_hold(nb::handle self);
// The use's end for a search that ended by itself: see shutdown.cpp.
void end_sync_use(nb::handle self);

// threading.Thread(target=..., name=..., args=..., daemon=True)
nb::object make_thread(nb::handle target, nb::handle name, nb::handle args = nb::handle());
// The attribute of a worker's thread object naming the handle it works for.
constexpr const char* kWorkerOf = "_search_worker_of";
// The mark of a lane of the package's template (see start_lane), which
// also bears kWorkerOf.
constexpr const char* kLane = "_search_lane";

// Method tables: each file adds its operations to the class namespace.
void add_lifecycle(nb::handle scope, nb::dict& ns);
void add_failures(nb::handle scope, nb::dict& ns);
void add_threads(nb::handle scope, nb::dict& ns);
// Takes, as the module loads, the reasons the worker tells an unbuilt graph by.
void hold_build_failures();
void add_shutdown(nb::handle scope, nb::dict& ns);
void add_status(nb::handle scope, nb::dict& ns);
void add_module_functions(nb::module_& m);
void add_exit_stop(nb::module_& m);
// forks.cpp: the handle in a process forked from the one its search runs in.
// The process the handle's search runs in is noted as the search starts.
void add_fork_rules();
void note_own_process(nb::handle self);
bool of_another_process(nb::handle self);
// What status() answers in such a process: not running, and why.
nb::object another_process_status(nb::handle self);

// Operations one file calls in another.
void set_fatal_error(nb::handle self, nb::handle code, nb::handle advice, nb::handle message);
// The same end with a description of its own in place of the code's (an end
// whose code says more than the search found out).
void set_fatal_error_described(nb::handle self, nb::handle code, nb::handle advice,
                               nb::handle message, nb::handle description);
void record_background_failure(nb::handle self, nb::handle component, nb::handle operation,
                               nb::handle exc, bool backoff);
void start_all_threads(nb::handle self);
void terminate_process_workers(nb::handle self, nb::handle join_timeout);
void update_submission_counts(nb::handle self);
// The search ended now, unless an end was noted before: the time it ran,
// which its status shows from then on. Under `_lock`.
void note_ended_locked(nb::handle self);
// The status snapshot of a search, under its `_lock`. One that has ended on
// an error (`code` set) is said as it stood when it ended: its counts, its
// era and the time it ran until then, with the error's code, advice and
// description, and not running.
nb::object status_snapshot_locked(nb::handle self, nb::handle code, nb::handle advice,
                                  nb::handle description);
void maybe_fire_nudge(nb::handle self);
// The store's counts (the discovery rate's windows, the evaluations)
// brought up to date, counted afresh where they are due to be, for the
// status and the records to read at the cost of what changed (the
// supervisor's round). Not under `_lock`.
void refresh_store_counts(nb::handle self);
bool interruptible_wait(nb::handle stop_event, double timeout);
// The handle's worker threads that are still alive.
long long alive_workers(nb::handle self);
// Whether a thread (none: no thread) still runs, even one that an
// interrupted join left marked as ended: see shutdown.cpp.
bool thread_running(nb::handle thread);
// Ends the workers still running template code: see shutdown.cpp.
void interrupt_template_workers(nb::handle self, double seconds);
// The exception that interruption raises: the search's own, never the
// template's fault.
nb::handle template_stop_exception();
nb::object new_event();

// Shared by the worker (threads.cpp), its intake (intake.cpp) and its waits
// on damaged data (data_faults.cpp).
// The handle's era transition holds its workers back.
bool era_paused(nb::handle self);
// The search is stopping or paused for an era change.
bool halted(nb::handle self);
// Adds one to a counter of the handle, under its `_lock`.
void add_one(nb::handle self, const char* counter);
// An error of the operating system by what it is ("EMFILE: Too many open
// files: '...'"); invalid for any other error, and for one without an errno.
nb::object os_error_text(nb::handle err);
// The name a report gives the template ("'my_template'"), found without
// running its code outside the sandbox.
nb::object template_name(nb::handle tmpl);
// One line in the handle's errors (and the log), once per kind of trouble;
// true when the line was added.
bool report_once(nb::handle self, nb::handle kind, nb::handle message, bool log_it = true);

// The handle's dictionary at `attr`, made (and set there) when it has none
// or another value. Call under the handle's `_lock`.
inline nb::dict dict_attr(nb::handle self, const char* attr) {
    nb::object value = attr_or_none(self, attr);
    if (!nb::isinstance<nb::dict>(value)) {
        value = nb::dict();
        nb::setattr(self, attr, value);
    }
    return nb::borrow<nb::dict>(value);
}

// State of the handle's own, held in a capsule named `name` at the handle's
// attribute `attr` (it goes with the handle): found (null when there is none
// yet), or made on first use, which takes the handle's `_lock` held.
template <class T>
T* find_held(nb::handle self, const char* attr, const char* name) {
    nb::object held = attr_or_none(self, attr);
    if (!PyCapsule_IsValid(held.ptr(), name)) return nullptr;
    return static_cast<T*>(PyCapsule_GetPointer(held.ptr(), name));
}

template <class T>
T& held_state(nb::handle self, const char* attr, const char* name) {
    if (T* found = find_held<T>(self, attr, name)) return *found;
    auto fresh = std::make_unique<T>();
    nb::capsule capsule(fresh.get(), name, [](void* p) noexcept { delete static_cast<T*>(p); });
    T* kept = fresh.release();
    nb::setattr(self, attr, capsule);
    return *kept;
}

}  // namespace brindlecap::search::handle
