// The threads of a search handle: start-up, the supervisor, the worker loop
// with its vocabulary checks, and the era thread with its era-change callback.

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlecap/crypto/sha256.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/graphwalk.hpp"
#include "common.hpp"

namespace brindlecap::search::handle {

long long alive_workers(nb::handle self) {
    long long alive = 0;
    for (nb::handle t : copy_list(self.attr("_worker_threads")))
        if (bp::truthy(t.attr("is_alive")())) ++alive;
    return alive;
}

namespace {

// Marks a worker thread that ended because the package's own template runs
// on the first worker only: there is nothing for it to do, so the supervisor
// does not replace it (a replacement would end at once, again and again).
constexpr const char* kRetired = "_search_worker_retired";

void retire_current_worker() {
    nb::setattr(bp::call_cached("threading.current_thread"), kRetired, nb::bool_(true));
}

// The listed workers that are alive or retired: the ones not to replace.
long long settled_workers(nb::handle self) {
    long long settled = 0;
    for (nb::handle t : copy_list(self.attr("_worker_threads")))
        if (bp::truthy(t.attr("is_alive")()) || flag(t, kRetired)) ++settled;
    return settled;
}

}  // namespace

bool interruptible_wait(nb::handle stop_event, double timeout) {
    double end = monotonic() + timeout;
    while (!is_set(stop_event) && monotonic() < end) bp::call_time("sleep", 0.05);
    return is_set(stop_event);
}

namespace {

nb::str numbered(const char* prefix, long long i) {
    return bp::Message().lit(prefix).num(i).build();
}

bool era_paused(nb::handle self) {
    nb::object ev = attr_or_none(self, "_era_pause_event");
    return !ev.is_none() && is_set(ev);
}

// Workers may not start while stopping, after a failure, or while an era
// transition holds them back.
bool may_start_workers(nb::handle self) {
    return !flag(self, "_stopped") && !is_set(self.attr("_stop_event")) && flag(self, "_running") &&
           !era_paused(self);
}

// Serialises every start of worker threads (start-up, the supervisor's
// restarts, the era restart), so that a restart counted against one list
// never adds threads to a set that another start has just completed.
nb::object spawn_lock(nb::handle self) {
    nb::object lock = attr_or_none(self, "_worker_spawn_lock");
    if (lock.is_none()) {
        lock = agent_rlock();
        nb::setattr(self, "_worker_spawn_lock", lock);
    }
    return lock;
}

nb::object start_worker(nb::handle self, nb::handle name, long long worker_id) {
    nb::object t = make_thread(self.attr("_worker_loop"), name, nb::make_tuple(worker_id));
    t.attr("start")();
    self.attr("_worker_threads").attr("append")(t);
    return t;
}

void start_threads(nb::handle self);

}  // namespace

void start_all_threads(nb::handle self) {
    // The supervisor runs before the workers exist; the start of the first
    // set holds the spawn lock, so a supervisor cycle that comes early finds
    // the full set instead of starting a second one beside it.
    locked(spawn_lock(self), [&] { start_threads(self); });
    long long n = nb::cast<long long>(self.attr("_n_jobs"));
    if (n > 0) self.attr("_worker_start_event").attr("wait")(0.5);
}

namespace {
void start_threads(nb::handle self) {
    if (bp::truthy(self.attr("_fatal_error"))) return;
    // Every backtest looks the era's engines up: the registries are complete
    // before the first thread that could evaluate exists.
    bp::module_attr("brindlecap.simulator_engine._engine_support", "ensure_builtin_engines")();
    if (self.attr("_backtester").is_none()) {
        log("warning",
            "Backtester unavailable during search startup; handle will remain running without "
            "worker threads.");
        return;
    }
    nb::object sup = make_thread(self.attr("_supervisor_loop"), nb::str("supervisor"));
    nb::setattr(self, "_supervisor_thread", sup);
    sup.attr("start")();
    nb::object mgr = self.attr("_sync_mgr");
    if (!mgr.is_none()) {
        try {
            mgr.attr("acquire")();
            note_sync_held(self);
            mgr.attr("register_era_callback")(self.attr("_on_era_change"));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to acquire sync manager: %s", bp::caught_value(e));
        }
    }
    try {
        nb::object era = self.attr("_build_era_thread")();
        nb::setattr(self, "_era_thread", era);
        era.attr("start")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to start era thread: %s", bp::caught_value(e));
    }
    nb::object sub = make_thread(self.attr("_submission_loop"), nb::str("submission_thread"));
    nb::setattr(self, "_submission_thread", sub);
    sub.attr("start")();
    nb::object poll = make_thread(self.attr("_polling_loop"), nb::str("polling_thread"));
    nb::setattr(self, "_polling_thread", poll);
    poll.attr("start")();
    long long n = nb::cast<long long>(self.attr("_n_jobs"));
    for (long long i = 0; i < n; ++i) start_worker(self, numbered("worker_", i), i);
}

void fail_permanently(nb::handle self) {
    set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("register()"),
                    nb::str("Background infrastructure failed permanently"));
}

// The search is ending: its stop was asked for, or it no longer runs. Threads
// end with it, so one seen dead then has not failed.
bool ending(nb::handle self, nb::handle stop) { return is_set(stop) || !flag(self, "_running"); }

// Restarts a dead submission or polling thread (supervisor steps 6 and 7).
void revive(nb::handle self, const char* attr, const char* degraded, const char* component,
            const char* exited, const char* loop) {
    nb::object t = self.attr(attr);
    if (t.is_none() || flag(self, degraded)) return;
    try {
        if (bp::truthy(t.attr("is_alive")())) return;
        // Looked at after the thread was seen dead.
        if (ending(self, self.attr("_stop_event"))) return;
        record_background_failure(self, nb::str(component), nb::str("thread restart"),
                                  bp::make_exception(bp::RuntimeError(), nb::str(exited)), true);
        if (!flag(self, degraded)) {
            nb::object nt = make_thread(self.attr(loop), nb::str(attr + 1));
            nb::setattr(self, attr, nt);
            nt.attr("start")();
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        record_background_failure(self, nb::str(component), nb::str("thread restart"),
                                  bp::caught_value(e), true);
    }
}

void supervisor_inner(nb::handle self) {
    long long consecutive = 0;
    nb::object pkg;  // the last package lookup that succeeded
    nb::object stop = self.attr("_stop_event");
    auto bump = [&](const char* counter) {
        nb::object v = self.attr(counter) + nb::int_(1);
        nb::setattr(self, counter, v);
        return bp::compare(v, glob("_INFRASTRUCTURE_FAILURE_THRESHOLD"), Py_GE);
    };
    while (!ending(self, stop)) {
        interruptible_wait(stop, nb::cast<double>(glob("SUPERVISOR_HEALTH_CHECK_INTERVAL")));
        if (ending(self, stop)) return;

        long long dead = nb::cast<long long>(self.attr("_n_jobs")) - settled_workers(self);
        if (dead > 0) {
            try {
                pkg = package();
                pkg.attr("_restart_worker")(self, dead);
                consecutive = 0;
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                if (++consecutive >=
                    nb::cast<long long>(glob("_INFRASTRUCTURE_FAILURE_THRESHOLD"))) {
                    fail_permanently(self);
                    return;
                }
            }
        } else {
            try {
                pkg = package();
                pkg.attr("_spawn_worker")(self, -1);
                consecutive = 0;
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                ++consecutive;
                if (!pkg.is_valid()) throw;
                if (bp::compare(nb::int_(consecutive),
                                pkg.attr("_INFRASTRUCTURE_FAILURE_THRESHOLD"), Py_GE)) {
                    fail_permanently(self);
                    return;
                }
            }
        }

        // A thread seen dead from here on may have ended because a stop came
        // while the workers were looked at: it is neither restarted nor
        // reported.
        if (ending(self, stop)) return;

        // A repair whose failures reach the limit fails the search.
        auto repair = [&](const char* counter, auto&& step) {
            try {
                step();
                return true;
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                if (!bump(counter)) return true;
                fail_permanently(self);
                return false;
            }
        };
        if (!self.attr("_era_thread").is_none() && !repair("_era_failures", [&] {
                if (bp::truthy(self.attr("_era_thread").attr("is_alive")())) return;
                nb::object era = self.attr("_build_era_thread")();
                nb::setattr(self, "_era_thread", era);
                era.attr("start")();
                nb::setattr(self, "_era_failures", nb::int_(0));
            }))
            return;
        nb::object mgr = self.attr("_sync_mgr");
        if (!mgr.is_none() && !repair("_sync_failures", [&] {
                if (bp::truthy(mgr.attr("is_alive")())) return;
                nb::object start = attr_or_none(mgr, "start");
                if (!start.is_none() && PyCallable_Check(start.ptr()))
                    start();
                else
                    mgr.attr("_start_internal")();
                nb::setattr(self, "_sync_failures", nb::int_(0));
            }))
            return;

        revive(self, "_submission_thread", "_submission_degraded", "submission",
               "submission_thread exited", "_submission_loop");
        revive(self, "_polling_thread", "_polling_degraded", "polling", "polling_thread exited",
               "_polling_loop");
    }
}

void supervisor_loop(nb::handle self) {
    try {
        supervisor_inner(self);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        log_exc("error", "supervisor_loop_crashed", err);
        // Nothing replaces a dead worker from now on: said once, and the
        // search reads as not running once no worker is left.
        locked(self.attr("_lock"), [&] {
            self.attr("_errors").attr("append")(bp::Message()
                                                    .lit("Search supervisor failed: ")
                                                    .str(nb::str(Py_TYPE(err.ptr())->tp_name))
                                                    .lit(": ")
                                                    .str(bp::str_of(err))
                                                    .lit("; dead workers are no longer replaced")
                                                    .build());
        });
        // A component that keeps failing past its limit ends the search: left
        // as it was, the handle would report itself running while nothing
        // supervised or repaired its threads any more.
        if (bp::is_instance(err, glob("BackgroundInfrastructureError"))) {
            bp::Message msg;
            msg << "Background infrastructure failed permanently: " << bp::str_of(err);
            set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("register()"),
                            msg.build());
        }
    }
}

// ------------------------------------------------------------- worker loop

nb::object sandbox_factory() { return template_sandbox_type(); }

// dict[name] for a namespace a template can write to (a module's, a
// handler's), found by walking its entries and comparing only keys that are
// exactly texts: a key of another type that the template put there, with a
// hash equal to the name's, would have its own __eq__ run by a lookup, here,
// on the worker's thread outside the sandbox. Borrowed, or null.
PyObject* plain_entry(PyObject* dict, const char* name, bool* only_texts = nullptr) {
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
            nb::object h = nb::borrow(PyWeakref_GetObject(ref.ptr()));
            if (!h.is_none()) handler(h);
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

// What one place of for_each_logging_slot held as a template step started.
struct LockSlot {
    nb::object ns;
    const char* name;
    nb::object value;
    const char* what;
};

std::vector<LockSlot> logging_slots() {
    std::vector<LockSlot> slots;
    for_each_logging_slot([&](nb::handle ns, const char* name, const char* what) {
        PyObject* value = plain_entry(ns.ptr(), name);
        if (value != nullptr) slots.push_back({nb::borrow(ns), name, nb::borrow(value), what});
    });
    return slots;
}

// After a template step: each place logging takes its locks from holds again
// what it held as the step started, so that logging never waits on a lock
// the template put there (a plain lock it keeps held, which the letting-go
// of locks cannot tell from one it may free). A lock of the interpreter's
// that was put there and is held is let go as well, on behalf of a log call
// that found it there meanwhile and waits for it. The names of the places
// that were rebound are returned.
nb::list put_back_logging_slots(const std::vector<LockSlot>& slots) {
    nb::list rebound;
    for (const LockSlot& slot : slots) {
        bool only_texts = true;
        PyObject* current = plain_entry(slot.ns.ptr(), slot.name, &only_texts);
        if (current == slot.value.ptr()) continue;
        nb::object swapped = current ? nb::borrow(current) : nb::none();
        // Written only to a namespace whose keys are all texts, where the
        // write's own lookup compares texts only.
        if (only_texts && PyDict_SetItemString(slot.ns.ptr(), slot.name, slot.value.ptr()) < 0)
            throw nb::python_error();
        if (is_rlock(swapped.ptr())) {
            if (bp::truthy(bp::cached("_thread.RLock._is_owned")(swapped)))
                bp::cached("_thread.RLock._release_save")(swapped);
        } else if (Py_TYPE(swapped.ptr()) ==
                   reinterpret_cast<PyTypeObject*>(bp::cached("_thread.LockType").ptr())) {
            if (bp::truthy(bp::cached("_thread.LockType.locked")(swapped)))
                bp::cached("_thread.LockType.release")(swapped);
        }
        nb::str name(slot.what);
        if (!bp::contains(rebound, name)) rebound.append(name);
    }
    return rebound;
}

// The locks of for_each_agent_lock that the calling thread holds now.
std::vector<nb::object> agent_locks_held() {
    std::vector<nb::object> held;
    for_each_agent_lock([&](nb::handle lock, const char*) {
        if (search_lock_owned_here(lock)) held.push_back(nb::borrow(lock));
    });
    return held;
}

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

// After a template step: a place of logging's locks the template rebound is
// put back and a lock it left held is let go, and the step is a sandbox
// violation (in place of what it returned or raised).
void refuse_left_locks(const std::vector<nb::object>& before, const std::vector<LockSlot>& slots) {
    nb::list rebound = put_back_logging_slots(slots);
    nb::list left = release_left_locks(before);
    if (nb::len(left) == 0 && nb::len(rebound) == 0) return;
    bp::Message msg;
    if (nb::len(rebound) > 0)
        msg.lit("template code rebound ")
            .str(nb::str(" and ").attr("join")(rebound))
            .lit("; it has been put back");
    if (nb::len(rebound) > 0 && nb::len(left) > 0) msg.lit("; ");
    if (nb::len(left) > 0)
        msg.lit("template code left ")
            .str(nb::str(" and ").attr("join")(left))
            .lit(" held; it has been released");
    bp::raise(glob("TemplateSandboxViolation"), msg.build());
}

// Runs f() inside a new template sandbox; the sandbox is left on every exit.
template <class F>
nb::object in_sandbox(F&& f) {
    // What the worker itself holds as the step starts stays held, and what
    // logging takes its locks from is noted.
    const std::vector<nb::object> before = agent_locks_held();
    const std::vector<LockSlot> slots = logging_slots();
    nb::object cm = sandbox_factory()();
    cm.attr("__enter__")();
    nb::object r;
    try {
        r = f();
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

void sync_context_vocabulary(nb::handle self, nb::handle ctx) {
    nb::object runtime = runtime_bundle();
    nb::object guard = attr_or_none(runtime, "runtime_freshness_guard");
    if (guard.is_none()) return;
    nb::object universe = self.attr("_search_named_universe");
    nb::object before = glob("_runtime_guard_loaded_search_vocabulary_sha")(guard, universe);
    bool refresh =
        bp::truthy(glob("_runtime_guard_has_pending_search_vocabulary")(guard, universe));
    if (refresh) guard.attr("ensure_fresh_before_evaluation")();
    nb::object after = glob("_runtime_guard_loaded_search_vocabulary_sha")(guard, universe);
    if (after.is_none()) after = before;
    nb::object handle_sha = attr_or_none(self, "_vocab_loaded_sha");
    nb::object ctx_sha = attr_or_none(ctx, "_vocabulary_loaded_sha");
    if (!refresh && (after.is_none() || (!bp::compare(after, handle_sha, Py_NE) &&
                                         !bp::compare(after, ctx_sha, Py_NE))))
        return;
    ctx.attr("_refresh_vocabulary_after_freshness")(runtime, nb::arg("loaded_sha") = after);
}

nb::object refresh_vocabulary(nb::handle self, nb::handle universe, nb::handle loaded_sha) {
    nb::object runtime = runtime_bundle();
    nb::object refreshed = glob("_refresh_search_vocabulary_from_disk")(
        self.attr("_data_dir"), universe, nb::arg("runtime") = runtime,
        nb::arg("backtester") = self.attr("_backtester"));
    nb::object sha = nb::borrow(loaded_sha);
    if (sha.is_none())
        sha = glob("_runtime_guard_loaded_search_vocabulary_sha")(
            attr_or_none(runtime, "runtime_freshness_guard"), universe);
    locked(self.attr("_vocab_refresh_lock"), [&] {
        nb::setattr(self, "_vocab", refreshed);
        nb::setattr(self, "_vocab_loaded_sha", sha);
    });
    return refreshed;
}

void add_one(nb::handle self, const char* counter) {
    locked(self.attr("_lock"),
           [&] { nb::setattr(self, counter, self.attr(counter) + nb::int_(1)); });
}

// An error of the operating system by what it is: the errno's name, its
// text and the file it names ("EMFILE: Too many open files: '...'"). Invalid
// for any other error, and for one without an errno.
nb::object os_error_text(nb::handle err) {
    if (!bp::is_instance(err, PyExc_OSError)) return nb::object();
    nb::object code = attr_or_none(err, "errno");
    if (!PyLong_CheckExact(code.ptr())) return nb::object();
    nb::object name = bp::cached("errno.errorcode").attr("get")(code);
    nb::object text = attr_or_none(err, "strerror");
    bp::Message m;
    if (name.is_none())
        m.lit("errno ").str(bp::str_of(code));
    else
        m.str(bp::str_of(name));
    m.lit(": ").str(text.is_none() ? bp::call_cached("os.strerror", code) : bp::str_of(text));
    nb::object file = attr_or_none(err, "filename");
    if (!file.is_none()) m.lit(": ").str(bp::builtin("repr")(file));
    return m.build();
}

void evaluation_failed(nb::handle ctx, nb::handle expr, nb::python_error& e) {
    nb::object err = bp::caught_value(e);
    nb::object os_text = os_error_text(err);
    log("warning", "Expression evaluation failed: %s",
        os_text.is_valid() ? os_text : nb::object(nb::borrow(err)));
    bool not_ready = bp::is_instance(err, glob("SdkRuntimeNotReadyError"));
    nb::str reason(not_ready ? "sdk_runtime_not_ready" : "evaluate_exception");
    nb::object detail = not_ready            ? glob("_SDK_RUNTIME_NOT_READY_REJECTION_DETAIL")
                        : os_text.is_valid() ? os_text
                                             : nb::object(bp::str_of(err));
    try {
        nb::dict kw;
        kw["failure_reason"] = reason;
        kw["failure_detail"] = detail;
        ctx.attr("_safe_record")(expr, false, nb::arg("rejection_reason") = reason,
                                 nb::arg("tracking_metric_kwargs") = kw);
    } catch (nb::python_error& e2) {
        if (!ordinary(e2)) throw;
        log_exc("warning", "Expression evaluation failure recording failed", bp::caught_value(e2));
    }
}

bool halted(nb::handle self) { return is_set(self.attr("_stop_event")) || era_paused(self); }

// ------------------------------------------------------------- template reports

// What one worker has seen of its template's runs. What the search has seen
// of the graphs themselves, on every worker and lane, the handle holds
// (`_template_taken`, `_template_built`, `_template_last_build_error`).
struct RunTally {
    bool last_run_yielded = false;  // the latest run proposed at least one new graph
    int empty_runs = 0;             // runs in a row that ended without a new graph
};

// After this many graphs without one that builds, the template is reported.
constexpr long long kUnbuiltGraphsReported = 50;

// The reasons named by the templates' generation helpers (generation_core).
bool reason_in(const char* set_name, nb::handle reason) {
    return bp::contains(bp::module_attr("brindlecap.search_templates.generation_core", set_name),
                        reason);
}

// A graph that never reached the backtest: rejected for a malformed node, an
// unknown name or an evaluator error. An error of the search's own machinery
// is not one.
bool build_failure(nb::handle reason) { return reason_in("BUILD_FAILURES", reason); }

// The name a report gives the template, found without running its code
// outside the sandbox: a function's own name, the package template's, or
// else the name of its type.
nb::object template_name(nb::handle tmpl) {
    nb::object name;
    if (PyFunction_Check(tmpl.ptr()) || PyCFunction_Check(tmpl.ptr()) ||
        bp::truthy(glob("_is_brindlecap_managed_template")(tmpl)))
        name = attr_or_none(tmpl, "__name__");
    if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()))
        name = nb::str(Py_TYPE(tmpl.ptr())->tp_name);
    return bp::builtin("repr")(name);
}

// The text of a value the template made (its error, its exit code), taken
// inside the sandbox, as the value's own __str__, __repr__ or attributes are
// template code.
template <class F>
nb::object template_text(F&& text) {
    try {
        return in_sandbox(text);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return nb::str("<unprintable>");
    }
}

// One line in the handle's errors and the log, once per kind of trouble for
// the life of the handle: trouble that repeats while runs are restarted does
// not fill the errors with copies. True when the line was added.
bool report_once(nb::handle self, nb::handle kind, nb::handle message, bool log_it = true) {
    bool fresh = locked(self.attr("_lock"), [&] {
        nb::object seen = attr_or_none(self, "_template_reports");
        if (seen.is_none()) {
            seen = bp::builtin("set")();
            nb::setattr(self, "_template_reports", seen);
        }
        if (bp::contains(seen, kind)) return false;
        seen.attr("add")(kind);
        self.attr("_errors").attr("append")(message);
        return true;
    });
    if (fresh && log_it) log("warning", "%s", message);
    return fresh;
}

// One line naming the template and what is wrong with it, once per kind.
void report_template(nb::handle self, const char* kind, nb::handle why) {
    report_once(self, nb::str(kind),
                bp::Message()
                    .lit("Search template ")
                    .str(template_name(self.attr("_template")))
                    .lit(" ")
                    .str(why)
                    .build());
}

// A template step (the call, the iterator, the next graph) that raised: the
// template is reported, then the error goes on as before.
void report_template_error(nb::handle self, nb::python_error& e) {
    if (e.matches(PyExc_StopIteration) || e.matches(template_stop_exception())) return;
    nb::object err = bp::caught_value(e);
    if (e.matches(PyExc_SystemExit)) {
        nb::setattr(self, "_template_exit_reported", nb::bool_(true));
        nb::object code = template_text([&]() -> nb::object {
            return bp::builtin("repr")(bp::getattr_or(err, "code", nb::none()));
        });
        report_template(self, "exit",
                        bp::Message().lit("called sys.exit(").str(code).lit(")").build());
        return;
    }
    const char* kind =
        bp::is_instance(err, glob("TemplateSandboxViolation")) ? "sandbox" : "raised";
    report_template(self, kind,
                    bp::Message()
                        .lit("raised ")
                        .str(nb::str(Py_TYPE(err.ptr())->tp_name))
                        .lit(": ")
                        .str(template_text([&]() -> nb::object { return bp::str_of(err); }))
                        .build());
}

// Runs one template step: inside a new sandbox, or as it is for the package's
// own templates, which are trusted code.
template <class F>
nb::object template_step(nb::handle self, bool trusted, F&& f) {
    try {
        return trusted ? f() : in_sandbox(f);
    } catch (nb::python_error& e) {
        report_template_error(self, e);
        throw;
    }
}

// The verdict of the graph a context has just evaluated, counted for the
// template whichever worker or lane evaluated it.
void tally_evaluation(nb::handle self, nb::handle ctx) {
    nb::object record = attr_or_none(ctx, "_last_evaluation_record");
    nb::object reason = record.is_none() || !PyDict_Check(record.ptr())
                            ? nb::object(nb::none())
                            : record.attr("get")("rejection_reason");
    bool unbuilt = build_failure(reason);
    nb::object detail = nb::none();
    if (unbuilt) {
        nb::object metrics = record.attr("get")("tracking_metric_kwargs");
        detail = PyDict_Check(metrics.ptr()) ? metrics.attr("get")("failure_detail")
                                             : nb::object(nb::none());
        if (detail.is_none()) detail = reason;
    }
    long long taken = 0, built = 0;
    locked(self.attr("_lock"), [&] {
        taken = nb::cast<long long>(self.attr("_template_taken")) + 1;
        built = nb::cast<long long>(self.attr("_template_built")) + (unbuilt ? 0 : 1);
        nb::setattr(self, "_template_taken", nb::int_(taken));
        nb::setattr(self, "_template_built", nb::int_(built));
        if (unbuilt) nb::setattr(self, "_template_last_build_error", detail);
    });
    if (unbuilt && built == 0 && taken == kUnbuiltGraphsReported)
        report_template(self, "unbuilt",
                        bp::Message()
                            .lit("proposes graphs that do not build: none of its first ")
                            .num(taken)
                            .lit(" did (last: ")
                            .str(detail)
                            .lit(")")
                            .build());
}

// ------------------------------------------------------------- one graph per era

// json.dumps(value, sort_keys=True, separators=(",", ":")), from one encoder
// of those settings kept for the process (dumps builds one anew on every
// call): the log's text of a graph's values.
const JsonText& graph_encoder() {
    static JsonText* text = nullptr;
    if (text == nullptr) {
        auto* made = new JsonText(bp::cached("json.JSONEncoder")(
            nb::arg("sort_keys") = true, nb::arg("separators") = nb::make_tuple(",", ":")));
        if (text == nullptr) text = made;
    }
    return *text;
}

// The era knows a graph by a digest of exactly what the evaluator reads of
// it, so that two graphs under one key are one graph to the evaluator too.
// The evaluator reads a node as a dict: its "type" and "node" (each may be
// any value, kept with its kind: 5, 5.0, "5" and True are four values), its
// "children" (a list or a tuple alike; empty, null or left out alike, as any
// false value reads as no children), and, below the root, its "config" and
// "canonical_id" (null or left out alike). Any other key of a node below
// the root it never reads: the copy that is keyed and evaluated leaves it
// out. At the root every key is in the key, as the evaluation refuses a
// root with any other.
//
// The digest is built bottom up, each distinct value and node once from the
// digests of what it holds (a node shared by several parents costs one
// digest, however many paths lead to it); each part is tagged and its
// length given, so that no two graphs' parts run together.
using Digest = std::array<std::uint8_t, brindlecap::crypto::kSha256DigestSize>;

void put_size(std::string& out, std::size_t n) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xffu));
}

void put_digest(std::string& out, const Digest& d) {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

Digest digest_of(const std::string& bytes) {
    Digest d;
    brindlecap::crypto::sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               d.data());
    return d;
}

// A text's UTF-8 bytes, a lone surrogate passed as it is (the evaluation
// refuses such a text; its key is one form per text as any other's).
void put_text(std::string& out, PyObject* text) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    put_size(out, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    out.append(PyBytes_AS_STRING(bytes.ptr()),
               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

bool plain_scalar(PyObject* p) {
    return p == Py_None || PyBool_Check(p) || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) ||
           PyFloat_CheckExact(p);
}

bool plain_container(PyObject* p) {
    return PyDict_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p);
}

bool key_named(PyObject* key, const char* name) {
    return PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// What the era reads of one graph: its key, its size as the evaluator counts
// it, and (when asked) the copy to evaluate.
struct GraphReading {
    bool keyed = true;  // false: the graph holds something that is no plain data
    Digest key{};
    unsigned long long tree = 0;  // nodes as a tree, a shared one at each use; saturates
    bool shared = false;          // some node is a child of several parents, or twice of one
    nb::object graph;             // the copy, nested keys the evaluator does not read left out
};

// Reads a graph of exact dicts, lists, tuples and plain values; anything
// else leaves it without a key. Nothing here runs Python code of any value
// (the types are exact), and every value walked is held for the reading's
// life, so no address kept as a key is reused.
class GraphReader {
  public:
    GraphReading read(nb::handle graph, bool copy) {
        GraphReading out;
        root_ = graph.ptr();
        copy_ = copy;
        if (!PyDict_CheckExact(graph.ptr())) {
            // No node at all: the evaluation refuses it; known by its value.
            std::string bytes = "V";
            Digest d;
            out.keyed = value(graph, d);
            put_digest(bytes, d);
            out.key = digest_of(bytes);
            out.tree = 1;
            out.graph = nb::borrow(graph);
            return out;
        }
        bp::walk_distinct(
            graph, [](nb::handle) {},
            [&](nb::handle node) {
                std::vector<nb::object> kids;
                if (!keyed_) return kids;
                PyObject* below = plain_entry(node.ptr(), "children");
                if (below == nullptr || !(PyList_CheckExact(below) || PyTuple_CheckExact(below)))
                    return kids;
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(below); ++i) {
                    PyObject* kid = PySequence_Fast_GET_ITEM(below, i);
                    if (PyDict_CheckExact(kid)) kids.push_back(nb::borrow(kid));
                }
                return kids;
            },
            [&](nb::handle node, const std::vector<nb::object>&) {
                if (keyed_) leave_node(node);
            },
            [&](nb::handle) { keyed_ = false; });
        out.keyed = keyed_;
        if (!keyed_) return out;
        const Node& r = nodes_[root_];
        out.key = r.digest;
        out.tree = r.tree;
        out.shared = uses_ + 1 > nodes_.size();
        out.graph = copy ? r.copy : nb::borrow(graph);
        return out;
    }

    // The digest of a plain value; false for any other.
    bool value(nb::handle root, Digest& out) {
        auto known = values_.find(root.ptr());
        if (known != values_.end()) {
            out = known->second;
            return true;
        }
        bool plain = true;
        bp::walk_distinct(
            root, [](nb::handle) {},
            [&](nb::handle v) {
                std::vector<nb::object> kids;
                PyObject* p = v.ptr();
                if (!plain || values_.count(p) != 0) return kids;
                if (PyDict_CheckExact(p)) {
                    PyObject *k = nullptr, *x = nullptr;
                    Py_ssize_t pos = 0;
                    while (PyDict_Next(p, &pos, &k, &x)) {
                        kids.push_back(nb::borrow(k));
                        kids.push_back(nb::borrow(x));
                    }
                } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
                    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i)
                        kids.push_back(nb::borrow(PySequence_Fast_GET_ITEM(p, i)));
                }
                return kids;
            },
            [&](nb::handle v, const std::vector<nb::object>& kids) {
                if (!plain || values_.count(v.ptr()) != 0) return;
                std::string bytes;
                if (!value_bytes(v.ptr(), kids, bytes)) {
                    plain = false;
                    return;
                }
                values_[v.ptr()] = digest_of(bytes);
                held_.push_back(nb::borrow(v));
            },
            [&](nb::handle) { plain = false; });
        if (!plain) return false;
        out = values_[root.ptr()];
        return true;
    }

  private:
    struct Node {
        Digest digest{};
        unsigned long long tree = 1;
        nb::object copy;
    };

    bool value_bytes(PyObject* p, const std::vector<nb::object>& kids, std::string& out) {
        if (p == Py_None) {
            out = "z";
        } else if (PyBool_Check(p)) {
            out = p == Py_True ? "b1" : "b0";
        } else if (PyLong_CheckExact(p)) {
            // Base 16: the interpreter's limit on decimal digits does not apply.
            nb::object text = nb::steal(PyNumber_ToBase(p, 16));
            if (!text.is_valid()) throw nb::python_error();
            out = "i";
            put_text(out, text.ptr());
        } else if (PyFloat_CheckExact(p)) {
            // Its shortest text tells every float apart (-0.0 from 0.0) and
            // reads back to it from the tracking store's JSON.
            nb::object text = nb::steal(PyFloat_Type.tp_repr(p));
            if (!text.is_valid()) throw nb::python_error();
            out = "f";
            put_text(out, text.ptr());
        } else if (PyUnicode_CheckExact(p)) {
            out = "s";
            put_text(out, p);
        } else if (PyDict_CheckExact(p)) {
            // A dict's entries in no order of their own: sorted by digest.
            std::vector<std::string> pairs;
            for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
                std::string pair;
                put_digest(pair, values_[kids[i].ptr()]);
                put_digest(pair, values_[kids[i + 1].ptr()]);
                pairs.push_back(std::move(pair));
            }
            std::sort(pairs.begin(), pairs.end());
            out = "d";
            put_size(out, pairs.size());
            for (const std::string& pair : pairs) out += pair;
        } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
            out = PyList_CheckExact(p) ? "l" : "t";
            put_size(out, kids.size());
            for (const nb::object& kid : kids) put_digest(out, values_[kid.ptr()]);
        } else {
            return false;
        }
        return true;
    }

    // Appends a value's digest; false (the reading without a key) when it is
    // no plain data.
    bool put_value(std::string& out, PyObject* v) {
        Digest d;
        if (!value(v, d)) {
            keyed_ = false;
            return false;
        }
        put_digest(out, d);
        return true;
    }

    // An entry read as present or absent; `null_is_absent` where the
    // evaluator reads a null as the entry left out.
    bool put_entry(std::string& out, PyObject* node, const char* name, bool null_is_absent) {
        PyObject* v = plain_entry(node, name);
        if (v == nullptr || (null_is_absent && v == Py_None)) {
            out += '-';
            return true;
        }
        out += '+';
        return put_value(out, v);
    }

    void leave_node(nb::handle handle) {
        PyObject* node = handle.ptr();
        bool root = node == root_;
        Node made;
        std::string bytes = root ? "R" : "N";
        if (!put_entry(bytes, node, "type", false) || !put_entry(bytes, node, "node", false))
            return;
        PyObject* below = plain_entry(node, "children");
        nb::object copied_below;
        if (below != nullptr && !plain_scalar(below) && !plain_container(below)) {
            keyed_ = false;
            return;
        }
        int truth = below == nullptr ? 0 : PyObject_IsTrue(below);
        if (truth < 0) throw nb::python_error();
        if (truth == 0) {
            bytes += '0';
        } else if (PyList_CheckExact(below) || PyTuple_CheckExact(below)) {
            Py_ssize_t n = PySequence_Fast_GET_SIZE(below);
            bytes += 'L';
            put_size(bytes, static_cast<std::size_t>(n));
            nb::object kids = nb::steal(copy_ ? PyList_New(n) : nullptr);
            if (copy_ && !kids.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* kid = PySequence_Fast_GET_ITEM(below, i);
                nb::object kid_copy = nb::borrow(kid);
                if (PyDict_CheckExact(kid)) {
                    const Node& k = nodes_[kid];
                    ++uses_;
                    bytes += 'n';
                    put_digest(bytes, k.digest);
                    made.tree = made.tree > ULLONG_MAX - k.tree ? ULLONG_MAX : made.tree + k.tree;
                    kid_copy = k.copy;
                } else {
                    bytes += 'v';
                    if (!put_value(bytes, kid)) return;
                    made.tree = made.tree == ULLONG_MAX ? ULLONG_MAX : made.tree + 1;
                }
                if (copy_) PyList_SET_ITEM(kids.ptr(), i, kid_copy.release().ptr());
            }
            if (copy_)
                copied_below =
                    PyTuple_CheckExact(below) ? nb::object(nb::tuple(kids)) : nb::object(kids);
        } else {
            bytes += 'X';
            if (!put_value(bytes, below)) return;
        }
        if (!root) {
            if (!put_entry(bytes, node, "config", true) ||
                !put_entry(bytes, node, "canonical_id", true))
                return;
        } else {
            // Every other key of the root, each entry by its digests, in no
            // order of the dict's own.
            std::vector<std::string> pairs;
            PyObject *k = nullptr, *v = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &k, &v)) {
                if (key_named(k, "type") || key_named(k, "node") || key_named(k, "children"))
                    continue;
                nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);
                std::string pair;
                if (!put_value(pair, k) || !put_value(pair, v)) return;
                pairs.push_back(std::move(pair));
            }
            std::sort(pairs.begin(), pairs.end());
            bytes += 'E';
            put_size(bytes, pairs.size());
            for (const std::string& pair : pairs) bytes += pair;
        }
        made.digest = digest_of(bytes);
        if (copy_) {
            nb::dict out;
            PyObject *k = nullptr, *v = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &k, &v)) {
                bool read = root || key_named(k, "type") || key_named(k, "node") ||
                            key_named(k, "children") || key_named(k, "config") ||
                            key_named(k, "canonical_id");
                if (!read) continue;
                bool children = key_named(k, "children") && copied_below.is_valid();
                if (PyDict_SetItem(out.ptr(), k, children ? copied_below.ptr() : v) != 0)
                    throw nb::python_error();
            }
            made.copy = out;
        }
        nodes_[node] = std::move(made);
    }

    PyObject* root_ = nullptr;
    bool copy_ = false;
    bool keyed_ = true;
    std::size_t uses_ = 0;  // edges from a node to a child node
    std::unordered_map<PyObject*, Node> nodes_;
    std::unordered_map<PyObject*, Digest> values_;
    std::vector<nb::object> held_;
};

// The key under which the era knows a graph of plain data, as bytes;
// invalid when it holds anything else.
nb::object graph_key(nb::handle graph) {
    GraphReading read = GraphReader().read(graph, false);
    if (!read.keyed) return nb::object();
    return nb::bytes(reinterpret_cast<const char*>(read.key.data()), read.key.size());
}

// Where in a proposed graph the first value that is no plain data sits, and
// what it is, as the reason its graph is refused; invalid when there is
// none. Breadth first over the containers' own storage (dicts, lists and
// tuples, their subclasses too), each distinct value once, so the place
// named is one of the shortest paths to it. `unrecordable` tells whether
// any value, under any key, is one the tracking store cannot hold (a text
// that is no valid Unicode, an integer past 64 bits).
nb::object non_plain_reason(nb::handle graph, bool& unrecordable) {
    enum class Step { Root, Value, Key, Element };
    struct Seen {
        nb::object value;
        std::size_t parent;
        Step step;
        nb::object key;  // the dict key a value sits under
        Py_ssize_t index;
    };
    std::vector<Seen> seen;
    std::unordered_map<PyObject*, bool> met;
    auto add = [&](nb::handle v, std::size_t parent, Step step, nb::handle key, Py_ssize_t i) {
        if (!met.emplace(v.ptr(), true).second) return;
        seen.push_back(Seen{nb::borrow(v), parent, step, nb::borrow(key), i});
    };
    add(graph, 0, Step::Root, nb::none(), 0);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        nb::object v = seen[i].value;
        PyObject* p = v.ptr();
        if (PyDict_Check(p)) {
            for (auto& [k, x] : bp::owned_items(v)) {
                add(k, i, Step::Key, nb::none(), 0);
                add(x, i, Step::Value, k, 0);
            }
            continue;
        }
        if (PyList_Check(p) || PyTuple_Check(p)) {
            Py_ssize_t j = 0;
            for (nb::handle x : bp::owned_elements(v)) add(x, i, Step::Element, nb::none(), j++);
            continue;
        }
        if (PyUnicode_Check(p)) {
            // The text's own storage, whatever its class.
            if (PyUnicode_AsUTF8AndSize(p, nullptr) == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
                PyErr_Clear();
                unrecordable = true;
            }
            continue;
        }
        if (PyLong_Check(p) && !PyBool_Check(p)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow != 0) unrecordable = true;
            continue;
        }
        if (p == Py_None || PyBool_Check(p) || PyFloat_Check(p)) continue;
        // The path from the root, written as indexing; a dict key's own
        // plain copy is shown, no method of it asked.
        std::vector<std::size_t> chain;
        for (std::size_t at = i; seen[at].step != Step::Root; at = seen[at].parent)
            chain.push_back(at);
        bp::Message path;
        path.lit("graph");
        bool in_key = false;
        for (auto it = chain.rbegin(); it != chain.rend() && !in_key; ++it) {
            const Seen& s = seen[*it];
            if (s.step == Step::Element) {
                path.lit("[").num(static_cast<long long>(s.index)).lit("]");
            } else if (s.step == Step::Value) {
                nb::object shown = recordable_plain_graph(s.key);
                path.lit("[")
                    .str(plain_scalar(shown.ptr()) ? bp::builtin("repr")(shown)
                                                   : nb::object(nb::str("...")))
                    .lit("]");
            } else {
                in_key = true;
            }
        }
        bp::Message why;
        why.lit("Graph holds a value of type ")
            .str(nb::str(Py_TYPE(p)->tp_name))
            .lit(" at ")
            .str(path.build());
        if (in_key) why.lit(", in one of its keys");
        why.lit("; a graph holds only dicts, lists, tuples, texts, numbers, booleans and None");
        return why.build();
    }
    return nb::object();
}

// At most `most` characters of a graph as JSON, for the log: written node by
// node and stopped once long enough, so a long graph costs no more.
nb::object shown_graph(nb::handle graph, std::size_t most) {
    std::string out;
    std::vector<nb::object> pending;  // last first; a text is written as it stands
    pending.push_back(nb::borrow(graph));
    auto literal = [](const char* text) { return nb::object(nb::bytes(text)); };
    while (!pending.empty() && out.size() <= most) {
        nb::object v = std::move(pending.back());
        pending.pop_back();
        PyObject* p = v.ptr();
        if (PyBytes_CheckExact(p)) {
            out.append(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
        } else if (PyDict_CheckExact(p)) {
            out += '{';
            pending.push_back(literal("}"));
            std::vector<nb::object> items;
            PyObject *k = nullptr, *x = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(p, &pos, &k, &x)) {
                if (!items.empty()) items.push_back(literal(","));
                items.push_back(nb::borrow(k));
                items.push_back(literal(":"));
                items.push_back(nb::borrow(x));
            }
            pending.insert(pending.end(), items.rbegin(), items.rend());
        } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
            out += '[';
            pending.push_back(literal("]"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
            for (Py_ssize_t i = n - 1; i >= 0; --i) {
                pending.push_back(nb::borrow(PySequence_Fast_GET_ITEM(p, i)));
                if (i > 0) pending.push_back(literal(","));
            }
        } else if (p == Py_None) {
            out += "null";
        } else if (PyBool_Check(p)) {
            out += p == Py_True ? "true" : "false";
        } else if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p)) {
            int overflow = 0;
            if (PyLong_CheckExact(p)) {
                long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
                if (n == -1 && PyErr_Occurred()) throw nb::python_error();
                if (overflow == 0)
                    out += std::to_string(n);
                else
                    out += "<integer past 64 bits>";
                continue;
            }
            nb::object text = graph_encoder()(v);  // ASCII, a lone surrogate escaped
            std::string piece = bp::utf8_escaped(text, "graph");
            out += piece;
        } else {
            out += "...";
        }
    }
    if (out.size() > most || !pending.empty()) {
        out.resize(std::min(out.size(), most));
        out += "...";
    }
    return nb::str(out.data(), out.size());
}

// The era's limit on a graph's nodes (its `max_node_count`), or 0 when the
// context names none.
unsigned long long node_limit(nb::handle ctx) {
    for (const char* name : {"epochspec", "_epochspec"}) {
        nb::object spec = attr_or_none(ctx, name);
        if (spec.is_none()) continue;
        nb::object limit = attr_or_none(spec, "max_node_count");
        if (!PyLong_CheckExact(limit.ptr())) continue;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0 && n > 0) return static_cast<unsigned long long>(n);
    }
    return 0;
}

// A graph's first `most` nodes in depth-first order, each use of a shared
// node written out, the rest left out: what a record can hold of a graph
// whose tree is far larger than its distinct nodes.
nb::object cut_tree(nb::handle root, unsigned long long most) {
    struct Frame {
        nb::object below;  // the node's children as proposed
        Py_ssize_t next;
        nb::object into;  // the list the cut children go to
    };
    std::vector<Frame> stack;
    unsigned long long made = 0;
    auto shell = [&](PyObject* node) -> nb::object {
        nb::dict out;
        PyObject *k = nullptr, *v = nullptr;
        Py_ssize_t pos = 0;
        nb::object below;
        while (PyDict_Next(node, &pos, &k, &v)) {
            if (key_named(k, "children") && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
                below = nb::borrow(v);
                nb::list into;
                if (PyDict_SetItem(out.ptr(), k, into.ptr()) != 0) throw nb::python_error();
                stack.push_back(Frame{below, 0, into});
            } else if (PyDict_SetItem(out.ptr(), k, v) != 0) {
                throw nb::python_error();
            }
        }
        ++made;
        return out;
    };
    nb::object top = shell(root.ptr());
    while (!stack.empty() && made < most) {
        Frame& f = stack.back();
        if (f.next >= PySequence_Fast_GET_SIZE(f.below.ptr())) {
            stack.pop_back();
            continue;
        }
        nb::object kid = nb::borrow(PySequence_Fast_GET_ITEM(f.below.ptr(), f.next++));
        nb::object into = f.into;  // shell() may grow the stack
        into.attr("append")(PyDict_CheckExact(kid.ptr()) ? shell(kid.ptr()) : kid);
    }
    return top;
}

// A claim's state, one text each kept for the life of the process: a long
// search holds a claim a pass, and a text made anew for each would cost it
// as much again as the claim's key.
nb::object claim_state(bool passed) {
    static PyObject* passed_text = nullptr;
    static PyObject* pending_text = nullptr;
    PyObject*& text = passed ? passed_text : pending_text;
    if (text == nullptr) {
        text = PyUnicode_InternFromString(passed ? "passed" : "pending");  // kept
        if (text == nullptr) throw nb::python_error();
    }
    return nb::borrow(text);
}

// A graph the search takes from a template: what it evaluates and the key
// (invalid when none) under which the era knows it; or, refused before
// evaluation, why, and what the refusal records of it.
struct Proposal {
    nb::object graph, key;
    nb::object refusal, recorded, reason;
};

// A graph of the package's own templates is plain data as proposed. Any
// other is copied once, from its containers' own storage, and the copy is
// what is keyed and evaluated: no method of the template's objects decides
// either, and none runs outside the sandbox. A graph that holds anything but
// plain data is refused, naming what and where. A graph whose tree (each use
// of a shared node counted) is over the era's node limit while its distinct
// nodes are fewer is refused as the evaluator would refuse it, before
// anything walks it path by path.
Proposal take_in(nb::handle ctx, nb::handle expr, bool trusted) {
    Proposal out;
    nb::object graph = nb::borrow(expr);
    if (!trusted) {
        bool unrecordable = false;
        nb::object why = non_plain_reason(expr, unrecordable);
        if (why.is_valid()) {
            out.refusal = why;
            out.reason = nb::str("invalid_input");
            out.recorded = recordable_plain_graph(expr);
            return out;
        }
        graph = plain_graph(expr);
        // A value that contains itself: the evaluation refuses it, by its own words.
        if (!graph.is_valid()) {
            out.graph = nb::borrow(expr);
            return out;
        }
        // A graph the tracking store cannot hold as it stands (under any
        // key, one the evaluator reads or not) goes to the evaluation whole,
        // which refuses it and records what the store can hold of it.
        if (unrecordable) {
            out.graph = graph;
            return out;
        }
    }
    GraphReading read = GraphReader().read(graph, !trusted);
    if (!read.keyed) {
        out.graph = graph;
        return out;
    }
    unsigned long long limit = node_limit(ctx);
    if (limit > 0 && read.tree > limit && read.shared) {
        bp::Message why;
        why.lit("GraphStructureError: Node count ");
        if (read.tree == ULLONG_MAX) why.lit("over ");
        why.str(nb::steal(PyLong_FromUnsignedLongLong(read.tree)))
            .lit(" exceeds limit ")
            .num(static_cast<long long>(limit))
            .lit(" (a node shared by several parents counted at each; recorded up to its first ")
            .num(static_cast<long long>(limit + 1))
            .lit(" nodes)");
        out.refusal = why.build();
        out.reason = nb::str("evaluate_expression_failed");
        out.recorded = recordable_plain_graph(cut_tree(read.graph, limit + 1));
        return out;
    }
    out.graph = read.graph;
    out.key = nb::bytes(reinterpret_cast<const char*>(read.key.data()), read.key.size());
    return out;
}

// Records a graph refused before evaluation, as the evaluation records a
// graph it refuses: one rejection with its reason and detail.
void record_refusal(nb::handle ctx, const Proposal& taken) {
    nb::setattr(ctx, "_last_evaluation_record", nb::none());
    nb::dict metrics;
    metrics["failure_reason"] = taken.reason;
    metrics["failure_detail"] = taken.refusal;
    log("error", "%s: %s", taken.reason, taken.refusal);
    ctx.attr("_safe_record")(taken.recorded, nb::bool_(false),
                             nb::arg("rejection_reason") = taken.reason,
                             nb::arg("tracking_metric_kwargs") = metrics);
}

// The era's graphs that are not to be evaluated again, by their key:
// "passed" for one that passed (and so is queued or submitted), in the store
// or in this search, "pending" while one is evaluated. Read from the tracking
// store once per era, so that a graph whose pass was recorded before the
// process was killed is not evaluated (nor submitted) again; a graph whose
// record was lost with the process is not there and is evaluated again. A
// rejected graph is evaluated again when proposed again, as every proposal
// is recorded. The claims are kept by the graph's key (a digest, 32 bytes
// whatever the graph's size) and an era's are replaced by the next era's.
// Call under `_graph_claims_lock`.
nb::dict era_claims(nb::handle self, nb::handle ctx) {
    nb::object era = attr_or_none(ctx, "_era_id");
    nb::object held = self.attr("_graph_claims");
    if (!held.is_none() && bp::compare(held[0], era, Py_EQ)) return nb::borrow<nb::dict>(held[1]);
    nb::dict claims;
    nb::object read = attr_or_none(attr_or_none(ctx, "_tracker"), "era_signal_evaluations");
    if (!era.is_none() && !read.is_none() && PyCallable_Check(read.ptr())) {
        for (nb::handle row : read(era)) {
            if (!bp::truthy(row[nb::int_(1)])) continue;
            try {
                nb::object key = graph_key(bp::call_cached("json.loads", row[nb::int_(0)]));
                if (key.is_valid()) claims[key] = claim_state(true);
            } catch (nb::python_error& e) {
                // A row that holds no graph is no verdict on one.
                if (!ordinary(e)) throw;
            }
        }
    }
    nb::setattr(self, "_graph_claims", nb::make_tuple(era, claims));
    return claims;
}

// Claims a graph for evaluation in its era, by its key: false when it has
// passed in the era already, or another worker is evaluating it. The repeat
// is then counted, and logged once per graph and which of the two it was.
bool claim_graph(nb::handle self, nb::handle ctx, nb::handle key, nb::handle graph) {
    bool repeat = false, first_repeat = false, passed = false;
    locked(self.attr("_graph_claims_lock"), [&] {
        nb::dict claims = era_claims(self, ctx);
        if (!claims.contains(key)) {
            claims[key] = claim_state(false);
            return;
        }
        repeat = true;
        passed = bp::compare(claims[key], nb::str("passed"), Py_EQ);
        nb::object logged = attr_or_none(self, "_repeats_logged");
        if (logged.is_none()) {
            logged = bp::builtin("set")();
            nb::setattr(self, "_repeats_logged", logged);
        }
        nb::object seen = nb::make_tuple(key, nb::bool_(passed));
        if (!bp::contains(logged, seen)) {
            logged.attr("add")(seen);
            first_repeat = true;
        }
    });
    if (!repeat) return true;
    add_one(self, "_repeats_skipped");
    if (first_repeat) {
        nb::object shown = shown_graph(graph, 200);
        if (passed)
            log("info", "Graph already passed in era %s, not evaluated again: %s",
                attr_or_none(ctx, "_era_id"), shown);
        else
            log("info",
                "Graph being evaluated by another worker in era %s, not evaluated again: %s",
                attr_or_none(ctx, "_era_id"), shown);
    }
    return false;
}

// After the graph's evaluation: a pass settles the claim; any other outcome
// (a rejection, a failure of the machinery, nothing recorded) gives it up,
// so the graph can be evaluated again.
void settle_claim(nb::handle self, nb::handle ctx, nb::handle key) {
    nb::object record = attr_or_none(ctx, "_last_evaluation_record");
    bool passed = PyDict_Check(record.ptr()) && bp::truthy(record.attr("get")("passed"));
    locked(self.attr("_graph_claims_lock"), [&] {
        nb::object held = self.attr("_graph_claims");
        if (held.is_none()) return;
        nb::dict claims = nb::borrow<nb::dict>(held[1]);
        if (passed)
            claims[key] = claim_state(true);
        else if (claims.contains(key))
            PyDict_DelItem(claims.ptr(), key.ptr());
    });
}

// ------------------------------------------------------------- the agent's own data

// The file an agent data fault names, for reporting it once: by its name
// without folder or suffix, as the checks name it one way or the other
// (the feature's name, or the file's path).
nb::object fault_file(nb::handle err) {
    for (const char* name : {"name", "filename"}) {
        nb::object v = attr_or_none(err, name);
        if (v.is_none()) continue;
        nb::object base = bp::call_cached("os.path.basename", bp::str_of(v));
        return bp::call_cached("os.path.splitext", base)[nb::int_(0)];
    }
    return bp::str_of(err);
}

// While a file of the agent's own data is damaged, the search spends none of
// the era's graphs on it. The graph a fault stopped stays with its worker (or
// lane), which waits with it; every other worker waits before it evaluates
// the next graph, so nothing new is drawn from the era meanwhile. The file is
// mended by the sync, which the search asks for at once and then every
// second while the fault lasts: the era thread re-checks the synced files
// only when asked, and no waiting worker reaches the gates that otherwise
// ask. One worker at a time tries its stopped graph again, after a pause
// that doubles from 1 s to at most 4 s, so that a file the sync has restored
// is taken up within seconds; the first try without the fault ends the wait,
// and the stopped graphs are evaluated. A fault that lasts
// `DATA_FAULT_GIVE_UP_SECONDS` ends the search, naming the file.
//
// The handle's record of it, under `_lock`: `_data_fault` (none, or what the
// status reports: the "file", "since" when on the wall clock, the "error"),
// the graphs stopped (`_data_fault_held`), when the wait began, the next try
// and the next sync request are due on the monotonic clock, its pause, and
// whether a try is out.
constexpr double kDataFaultFirstPause = 1.0;
constexpr double kDataFaultLongestPause = 4.0;
constexpr double kDataFaultSyncSpacing = 1.0;

// The kind under which a fault's line is reported once, and the start of the
// line itself (retired from the errors when the fault ends the search).
constexpr const char* kDataFaultLine = "Agent data fault: ";

// Asks the sync manager to bring the agent's data back in step with the
// platform, at most once per `kDataFaultSyncSpacing` for the whole handle;
// the manager's era thread answers with a sync that downloads the damaged
// file again. The request names the file (`_data_fault_damaged`: its path,
// or its name), which the manager then checks by its bytes, not by its
// stamp: a write in the same tick of the file system's clock as the sync's
// own check leaves the stamp as it was.
void ask_for_sync(nb::handle self) {
    nb::object damaged;
    bool due = locked(self.attr("_lock"), [&] {
        double now = monotonic();
        if (self.attr("_data_fault").is_none() ||
            now < nb::cast<double>(self.attr("_data_fault_sync_due")))
            return false;
        nb::setattr(self, "_data_fault_sync_due", nb::float_(now + kDataFaultSyncSpacing));
        damaged = self.attr("_data_fault_damaged");
        return true;
    });
    if (!due) return;
    nb::object mgr = self.attr("_sync_mgr");
    nb::object ask = mgr.is_none() ? nb::none() : attr_or_none(mgr, "request_for_sync");
    if (ask.is_none() || !PyCallable_Check(ask.ptr())) return;
    try {
        try {
            ask(nb::arg("damaged") = damaged);
        } catch (nb::python_error& e) {
            // A manager whose request takes no file: asked as it is.
            if (!e.matches(PyExc_TypeError)) throw;
            ask();
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Sync request for the damaged agent data failed: %s", bp::caught_value(e));
    }
}

// What the fault names of the damaged file for the sync: its path when the
// error gives one, else its name.
nb::object damaged_file(nb::handle err, nb::handle file) {
    for (const char* name : {"filename", "name"}) {
        nb::object v = attr_or_none(err, name);
        if (PyUnicode_Check(v.ptr())) return v;
    }
    return nb::borrow(file);
}

enum class Turn { Go, Retry, Halt };

// A fault of the agent's data under a graph: the first begins the wait; a
// failed try puts the next one off. `retry` is whether this was the try.
void data_fault(nb::handle self, nb::handle err, bool retry) {
    nb::object file = bp::str_of(fault_file(err));
    nb::object text = bp::str_of(err);
    // Once per file; the prefix keeps a file's name apart from the kinds of
    // template trouble reported the same way.
    report_once(self, bp::Message().lit("data:").str(file).build(),
                bp::Message()
                    .lit(kDataFaultLine)
                    .str(text)
                    .lit(" (since ")
                    .str(bp::call_cached("time.strftime", nb::str("%Y-%m-%d %H:%M:%S")))
                    .lit("); the candidates it stopped are evaluated again")
                    .build());
    nb::object damaged = damaged_file(err, file);
    locked(self.attr("_lock"), [&] {
        double now = monotonic();
        nb::setattr(self, "_data_fault_damaged", damaged);
        nb::object state = self.attr("_data_fault");
        if (state.is_none()) {
            nb::dict fresh;
            fresh["file"] = file;
            fresh["since"] = bp::call_time("time");
            fresh["error"] = text;
            nb::setattr(self, "_data_fault", fresh);
            nb::setattr(self, "_data_fault_started", nb::float_(now));
            nb::setattr(self, "_data_fault_pause", nb::float_(kDataFaultFirstPause));
            nb::setattr(self, "_data_fault_due", nb::float_(now + kDataFaultFirstPause));
            nb::setattr(self, "_data_fault_trying", nb::bool_(false));
            nb::setattr(self, "_data_fault_sync_due", nb::float_(now));
        } else if (retry) {
            double pause = std::min(nb::cast<double>(self.attr("_data_fault_pause")) * 2.0,
                                    kDataFaultLongestPause);
            nb::setattr(self, "_data_fault_pause", nb::float_(pause));
            nb::setattr(self, "_data_fault_due", nb::float_(now + pause));
            nb::setattr(self, "_data_fault_trying", nb::bool_(false));
            // The latest fault is the one the status names.
            state["file"] = file;
            state["error"] = text;
        }
    });
    ask_for_sync(self);
}

// The fault's line says the stopped candidates are evaluated again: once the
// fault has ended the search they never are, and the line goes.
void retire_fault_lines(nb::handle self) {
    locked(self.attr("_lock"), [&] {
        nb::object errors = self.attr("_errors");
        if (!PyList_Check(errors.ptr())) return;
        nb::str prefix(kDataFaultLine);
        for (Py_ssize_t i = PyList_GET_SIZE(errors.ptr()); i-- > 0;) {
            PyObject* line = PyList_GET_ITEM(errors.ptr(), i);
            if (!PyUnicode_Check(line)) continue;
            Py_ssize_t starts = PyUnicode_Tailmatch(line, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (starts < 0 || (starts == 1 && PySequence_DelItem(errors.ptr(), i) != 0))
                throw nb::python_error();
        }
    });
}

// Waits while the agent's data is damaged. Go once it is whole; Retry when
// it is this worker's turn to try its stopped graph again (`held`); Halt
// when the search is stopping, pausing for an era change or has failed, or
// when the fault has lasted too long (the search then fails, once).
Turn wait_for_data(nb::handle self, bool held) {
    // Nothing damaged, nothing held: the common case, without the lock.
    if (!held && self.attr("_data_fault").is_none()) return Turn::Go;
    for (;;) {
        if (halted(self) || !flag(self, "_running")) return Turn::Halt;
        double limit = nb::cast<double>(bp::builtin("float")(glob("DATA_FAULT_GIVE_UP_SECONDS")));
        nb::object ended;  // the fault that this worker ends the search over
        double lasted = 0.0;
        std::optional<Turn> turn = locked(self.attr("_lock"), [&]() -> std::optional<Turn> {
            nb::object state = self.attr("_data_fault");
            if (state.is_none()) return Turn::Go;
            double now = monotonic();
            lasted = now - nb::cast<double>(self.attr("_data_fault_started"));
            if (lasted >= limit) {
                if (!flag(self, "_data_fault_ended")) {
                    nb::setattr(self, "_data_fault_ended", nb::bool_(true));
                    ended = state;
                }
                return Turn::Halt;
            }
            if (held && !flag(self, "_data_fault_trying") &&
                now >= nb::cast<double>(self.attr("_data_fault_due"))) {
                nb::setattr(self, "_data_fault_trying", nb::bool_(true));
                return Turn::Retry;
            }
            return std::nullopt;
        });
        if (ended.is_valid()) retire_fault_lines(self);
        if (ended.is_valid())
            set_fatal_error(self, nb::str("AGENT_DATA_DAMAGED"),
                            nb::str("Run search() after data sync completes."),
                            bp::Message()
                                .lit("Agent data file ")
                                .str(bp::builtin("repr")(ended["file"]))
                                .lit(" stayed damaged for ")
                                .num(static_cast<long long>(lasted))
                                .lit(" s (")
                                .str(ended["error"])
                                .lit("); the search has ended")
                                .build());
        if (turn) return *turn;
        ask_for_sync(self);
        bp::call_time("sleep", 0.05);
    }
}

// A stopped graph leaves the wait: evaluated (after a try that went through,
// the file is whole again and the wait is over), or not, the search halting.
// Once no graph is stopped, nothing is waited for.
void leave_wait(nb::handle self, bool tried, bool whole) {
    nb::object over;
    long long stopped = 0;
    locked(self.attr("_lock"), [&] {
        stopped = nb::cast<long long>(self.attr("_data_fault_held")) - 1;
        nb::setattr(self, "_data_fault_held", nb::int_(stopped));
        if (tried) nb::setattr(self, "_data_fault_trying", nb::bool_(false));
        if ((tried && whole) || stopped <= 0) {
            over = self.attr("_data_fault");
            nb::setattr(self, "_data_fault", nb::none());
        }
    });
    if (tried && whole && !over.is_none())
        log("info", "Agent data whole again: %s; the %s candidates it stopped are evaluated",
            over["file"], nb::int_(stopped + 1));
}

// The runtime cannot evaluate at all (its batch orchestrator could not be
// loaded): said once, as every candidate fails the same way.
void runtime_not_ready(nb::handle self, nb::handle err) {
    report_once(self, nb::str("runtime_not_ready"),
                bp::Message()
                    .lit("Search cannot evaluate: ")
                    .str(bp::str_of(err))
                    .lit(" (candidates are recorded as sdk_runtime_not_ready)")
                    .build());
}

// An error of the operating system under an evaluation (out of descriptors,
// a read that failed): the evaluation's failure, no damage of the agent's
// data, so nothing waits for a sync. Said once per kind of error, by name.
void system_error(nb::handle self, nb::handle err) {
    nb::object text = os_error_text(err);
    if (!text.is_valid()) return;
    nb::object name = bp::cached("errno.errorcode").attr("get")(err.attr("errno"), nb::str("?"));
    report_once(
        self, bp::Message().lit("oserror:").str(bp::str_of(name)).build(),
        bp::Message().lit("Evaluation failed on an error of the system: ").str(text).build(),
        false);
}

enum class Taken { Evaluated, Repeat, Halt };

// Evaluates one graph taken from the template, counted whether its
// evaluation succeeded or raised. A graph the era already holds a verdict on
// is not evaluated again (Repeat). Halt when the run must end, the search's
// own machinery having failed under it, or the search halting while the
// graph waited for the agent's data. A graph that a fault of the agent's own
// data stopped is recorded as the machinery's failure once, kept, and
// evaluated again once the data is whole. Every graph that has a record is
// counted once, however many it has: one the search halts under while it
// waits keeps its one record of the machinery's failure and is counted.
Taken evaluate_taken(nb::handle self, nb::handle ctx, nb::handle proposed, bool trusted) {
    Proposal taken = take_in(ctx, proposed, trusted);
    if (taken.refusal.is_valid()) {
        record_refusal(ctx, taken);
        add_one(self, "_total_evaluated");
        return Taken::Evaluated;
    }
    nb::handle expr = taken.graph, key = taken.key;
    if (key.is_valid() && !claim_graph(self, ctx, key, expr)) return Taken::Repeat;
    bool held = false;      // stopped by a fault of the agent's data, and kept
    bool recorded = false;  // its record of that fault is written
    Turn turn = Turn::Go;
    // Leaves the wait once, however the evaluation ends.
    auto leave = [&](bool whole) {
        if (!held) return;
        bool tried = turn == Turn::Retry;
        held = false;
        turn = Turn::Go;
        leave_wait(self, tried, whole);
    };
    // A graph that leaves without a verdict of its own: counted when it has
    // a record all the same.
    auto unsettled = [&] {
        leave(false);
        if (key.is_valid()) settle_claim(self, ctx, key);
        if (recorded) add_one(self, "_total_evaluated");
    };
    try {
        for (;;) {
            turn = wait_for_data(self, held);
            if (turn == Turn::Halt) {
                unsettled();
                return Taken::Halt;
            }
            nb::setattr(ctx, "_last_evaluation_record", nb::none());
            try {
                ctx.attr("evaluate")(expr);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                nb::object err = bp::caught_value(e);
                // The search's own machinery failed under this candidate:
                // that is no verdict on it, and the search cannot score any
                // other either.
                if (bp::is_instance(err, glob("BackgroundInfrastructureError"))) {
                    unsettled();
                    set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("search()"),
                                    bp::str_of(err));
                    return Taken::Halt;
                }
                if (agent_data_fault(err)) {
                    if (!held) {
                        evaluation_failed(ctx, expr, e);
                        recorded = true;
                        locked(self.attr("_lock"), [&] {
                            nb::setattr(self, "_data_fault_held",
                                        self.attr("_data_fault_held") + nb::int_(1));
                        });
                        held = true;
                    }
                    data_fault(self, err, turn == Turn::Retry);
                    turn = Turn::Go;  // the try, if it was one, is over
                    continue;
                }
                evaluation_failed(ctx, expr, e);
                if (bp::is_instance(err, glob("SdkRuntimeNotReadyError")))
                    runtime_not_ready(self, err);
                else
                    system_error(self, err);
            }
            break;
        }
    } catch (...) {
        unsettled();
        throw;
    }
    leave(true);
    if (key.is_valid()) settle_claim(self, ctx, key);
    add_one(self, "_total_evaluated");
    return Taken::Evaluated;
}

// A graph of the package's own template evaluated on one of the threads
// that template runs beside its worker, each with a context of its own: as
// the worker evaluates what it takes, after the same check of the context's
// vocabulary. False, with nothing evaluated, when the search is stopping,
// paused for an era change or has failed.
bool evaluate_template_candidate(nb::handle self, nb::handle ctx, nb::handle expr) {
    if (halted(self) || !flag(self, "_running")) return false;
    sync_context_vocabulary(self, ctx);
    Taken taken = evaluate_taken(self, ctx, expr, true);
    if (taken == Taken::Evaluated) tally_evaluation(self, ctx);
    return taken != Taken::Halt;
}

// ------------------------------------------------------------- the runs

// How one run of the template ended.
enum class RunEnd {
    Again,      // crashed or ran dry: the loop runs the template again
    Halted,     // stopping, paused for an era change, or the search failed
    Returned,   // the template returned None, or something that is no iterable
    NotRunner,  // the package's template already runs on another worker
};

// The package's own template runs on one worker at a time, as one search
// over the era: the first worker to start it, or, once that worker has died,
// the first worker started after it. True when the current thread runs it.
bool take_template_runner(nb::handle self) {
    nb::object me = bp::call_cached("threading.current_thread");
    return locked(self.attr("_lock"), [&] {
        nb::object runner = self.attr("_template_runner");
        if (!runner.is_none() && !runner.is(me) && bp::truthy(runner.attr("is_alive")()))
            return false;
        nb::setattr(self, "_template_runner", me);
        return true;
    });
}

// Ends the template's generator on this thread, when a run leaves it
// unfinished (a stop, a failure): its `finally` and `close()` are template
// code and run inside the sandbox, as every step of it does; dropped
// instead, the generator would be closed wherever it is collected, outside.
void close_unfinished(nb::handle self, nb::handle it, bool trusted) {
    if (!it.is_valid() || !(PyGen_CheckExact(it.ptr()) || PyCoro_CheckExact(it.ptr()))) return;
    try {
        template_step(self, trusted, [&] { return nb::borrow(it).attr("close")(); });
    } catch (nb::python_error& e) {
        // Reported as any step of the template is; the run ends anyway.
        if (!ordinary(e) && !e.matches(template_stop_exception())) throw;
    }
}

RunEnd run_template(nb::handle self, long long worker_id, nb::handle ctx, bool trusted,
                    RunTally& tally, nb::object& it);

// One protected run: the template called, its graphs taken and evaluated.
RunEnd protected_run(nb::handle self, long long worker_id, nb::handle ctx, RunTally& tally) {
    nb::object tmpl = self.attr("_template");
    sync_context_vocabulary(self, ctx);
    bool trusted = bp::truthy(glob("_is_brindlecap_managed_template")(tmpl));
    if (trusted && !take_template_runner(self)) {
        retire_current_worker();
        return RunEnd::NotRunner;
    }
    nb::object it;
    try {
        RunEnd end = run_template(self, worker_id, ctx, trusted, tally, it);
        close_unfinished(self, it, trusted);
        return end;
    } catch (nb::python_error&) {
        close_unfinished(self, it, trusted);
        throw;
    }
}

RunEnd run_template(nb::handle self, long long worker_id, nb::handle ctx, bool trusted,
                    RunTally& tally, nb::object& it) {
    nb::object tmpl = self.attr("_template");
    // It evaluates on the search's other jobs itself, on threads of its own
    // beside this one, through the handle.
    if (trusted) nb::setattr(ctx, "_search_handle", self);
    nb::object gen = template_step(self, trusted, [&] { return tmpl(ctx); });
    if (gen.is_none()) {
        if (!trusted)
            report_template(self, "none", nb::str("returned None, not an iterable of graphs"));
        return RunEnd::Returned;
    }
    // Read from the type's slots: no attribute look-up runs template code here.
    if (Py_TYPE(gen.ptr())->tp_iter == nullptr && !PySequence_Check(gen.ptr())) {
        report_template(self, "iterable",
                        bp::Message()
                            .lit("is not a generator of graphs: it returned ")
                            .str(nb::str(Py_TYPE(gen.ptr())->tp_name))
                            .build());
        return RunEnd::Returned;
    }
    it = template_step(self, trusted, [&] { return bp::builtin("iter")(gen); });
    gen = nb::object();
    tally.last_run_yielded = false;
    for (;;) {
        nb::object expr;
        try {
            sync_context_vocabulary(self, ctx);
            expr = template_step(self, trusted, [&]() -> nb::object {
                PyObject* next = PyIter_Next(it.ptr());
                if (next == nullptr) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    return nb::object();
                }
                return nb::steal(next);
            });
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_StopIteration)) throw;
        }
        if (!expr.is_valid()) break;
        // Noted before the graph is evaluated: a worker whose run comes up
        // dry meanwhile must not take the template for one that yields none.
        if (!flag(self, "_template_proposed"))
            nb::setattr(self, "_template_proposed", nb::bool_(true));
        if (halted(self)) return RunEnd::Halted;
        Taken taken = evaluate_taken(self, ctx, expr, trusted);
        if (taken == Taken::Halt) return RunEnd::Halted;
        if (taken == Taken::Repeat) continue;
        tally.last_run_yielded = true;
        tally_evaluation(self, ctx);
    }
    // Ran dry.
    it = nb::object();
    tally.empty_runs = tally.last_run_yielded ? 0 : tally.empty_runs + 1;
    if (is_set(self.attr("_stop_event"))) return RunEnd::Halted;
    long long taken = 0, built = 0;
    nb::object last_error;
    locked(self.attr("_lock"), [&] {
        taken = nb::cast<long long>(self.attr("_template_taken"));
        built = nb::cast<long long>(self.attr("_template_built"));
        last_error = self.attr("_template_last_build_error");
    });
    if (taken > 0 && built == 0)
        report_template(self, "unbuilt",
                        bp::Message()
                            .lit("proposes graphs that do not build: none of its ")
                            .num(taken)
                            .lit(" did (last: ")
                            .str(last_error)
                            .lit(")")
                            .build());
    log("info", "%s",
        bp::Message()
            .lit("Template exhausted in worker ")
            .num(worker_id)
            .lit(" \xe2\x80\x94 restarting")
            .build());
    if (interruptible_wait(self.attr("_stop_event"), 0.05)) return RunEnd::Halted;
    return RunEnd::Again;
}

// A search context built from the handle's shared state, as every worker
// builds one for each run of its template.
nb::object new_search_context(nb::handle self) {
    nb::object vocab, sha;
    locked(self.attr("_vocab_refresh_lock"), [&] {
        vocab = self.attr("_vocab");
        sha = self.attr("_vocab_loaded_sha");
    });
    nb::object stop = self.attr("_stop_event");
    return glob("SearchContext")(
        nb::arg("vocab") = vocab, nb::arg("universe") = self.attr("_search_named_universe"),
        nb::arg("metaparams") = self.attr("_metaparameters"),
        nb::arg("depth") = self.attr("_max_depth"), nb::arg("tracker") = self.attr("_tracker"),
        nb::arg("sync_mgr") = self.attr("_sync_mgr"), nb::arg("bt") = self.attr("_backtester"),
        nb::arg("thresholds") = self.attr("_thresholds"),
        nb::arg("epochspec") = self.attr("_epochspec"),
        nb::arg("fatal_callback") = self.attr("_set_fatal_error"),
        nb::arg("submission_queue") = self.attr("_submission_queue"),
        nb::arg("tracker_write_lock") = self.attr("_tracker_write_lock"),
        nb::arg("submission_wakeup") = self.attr("_submission_wakeup"),
        nb::arg("stop_event") = stop, nb::arg("submission_owner") = self.attr("_submission_owner"),
        nb::arg("replacement_abort_event") = self.attr("_replacement_abort_event"),
        nb::arg("vocabulary_refresh_callback") = self.attr("_refresh_vocabulary_after_freshness"),
        nb::arg("vocabulary_loaded_sha") = sha, nb::arg("n_jobs") = self.attr("_n_jobs"),
        nb::arg("worker_processes") = self.attr("_active_worker_processes"));
}

// The package's own template will not run again on this search: it runs on
// one worker only, and that worker has ended for good. The search is over,
// and says so: `running` false, and one line naming why. The submission side
// goes on sending what is queued until the search is stopped.
void finish_search(nb::handle self, nb::handle why) {
    report_template(self, "ended", why);
    locked(self.attr("_lock"), [&] { nb::setattr(self, "_running", nb::bool_(false)); });
    end_sync_use(self);
}

void worker_inner(nb::handle self, long long worker_id) {
    int restarts = 0, crashes = 0;
    const int max_restarts = 20;
    RunTally tally;
    nb::object stop = self.attr("_stop_event");
    // A run of the package's own template that proposed new graphs and ran
    // dry does not use up one of its worker's runs: the era still has graphs
    // for it. Its runs are used up only by runs in a row that fail or
    // propose nothing new.
    const bool trusted =
        bp::truthy(glob("_is_brindlecap_managed_template")(self.attr("_template")));
    while (!is_set(stop) && restarts < max_restarts && flag(self, "_running") &&
           !era_paused(self)) {
        nb::object ctx = new_search_context(self);
        try {
            RunEnd end = protected_run(self, worker_id, ctx, tally);
            if (end == RunEnd::NotRunner || end == RunEnd::Halted) return;
            if (end == RunEnd::Returned) {
                if (trusted && !halted(self) && flag(self, "_running"))
                    finish_search(self, nb::str("returned; the search has ended"));
                return;
            }
            if (trusted && tally.last_run_yielded) {
                restarts = crashes = 0;
            } else {
                ++restarts;
            }
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            tally.empty_runs = 0;
            add_one(self, "_crash_count");
            nb::object err = bp::caught_value(e);
            if (bp::is_instance(err, glob("TemplateSandboxViolation"))) {
                log("warning", "%s",
                    bp::Message()
                        .lit("Template sandbox violation in worker ")
                        .num(worker_id)
                        .lit(": ")
                        .str(err)
                        .build());
            } else {
                glob("logger").attr("warning")("Search template worker %s failed: %s", worker_id,
                                               err, nb::arg("exc_info") = err);
            }
            if (halted(self)) return;
            ++restarts;
            ++crashes;
            interruptible_wait(stop, 0.05);
        }
    }
    if (restarts < max_restarts || is_set(stop)) return;
    if (trusted) {
        if (halted(self) || !flag(self, "_running")) return;
        bp::Message why;
        if (crashes == 0)
            why.lit("is exhausted: its last ")
                .num(restarts)
                .lit(" runs in worker ")
                .num(worker_id)
                .lit(" proposed no new graph");
        else if (crashes == restarts)
            why.lit("failed in its last ").num(restarts).lit(" runs");
        else
            why.lit("proposed no new graph in its last ")
                .num(restarts)
                .lit(" runs (")
                .num(crashes)
                .lit(" of them failed)");
        why.lit("; the search has ended");
        finish_search(self, why.build());
        return;
    }
    // Its runs used up by a template that has run dry: the search has nothing
    // new to evaluate, which the user is told instead of a silent restart.
    // Told once the runs are used up, not at the first dry run: with several
    // workers, another may be evaluating the graphs the template yields once.
    // Every run counts here, those that proposed new graphs too: the line
    // says how many of the worker's runs were the empty ones at the end.
    if (tally.empty_runs == 0) return;
    if (!flag(self, "_template_proposed"))
        report_template(self, "nothing", nb::str("yielded no graphs: nothing to evaluate"));
    else
        report_template(self, "exhausted",
                        bp::Message()
                            .lit("is exhausted: its last ")
                            .num(tally.empty_runs)
                            .lit(" of ")
                            .num(restarts)
                            .lit(" runs in worker ")
                            .num(worker_id)
                            .lit(" proposed no new graph")
                            .build());
}

// ------------------------------------------------------------- lanes

// A lane of the package's template (a thread that evaluates its graphs
// beside its worker, generation_core.Lanes) is one of the search's workers:
// listed with them, so that stop, the era change, exit-time parking and
// status() see it, and started under the same lock as they are. False, with
// nothing started, when workers may not start (stopping, failed, paused).
// Lanes that have ended leave the list (unlike workers, whose dead entries
// the supervisor counts): a long search starts new lanes at every run.
constexpr const char* kLane = "_search_lane";

bool start_lane(nb::handle self, nb::handle thread) {
    return locked(spawn_lock(self), [&] {
        if (!may_start_workers(self)) return false;
        nb::setattr(thread, kLane, nb::bool_(true));
        thread.attr("start")();
        nb::list kept;
        for (nb::handle t : copy_list(self.attr("_worker_threads")))
            if (!flag(t, kLane) || bp::truthy(t.attr("is_alive")())) kept.append(t);
        kept.append(thread);
        nb::setattr(self, "_worker_threads", kept);
        return true;
    });
}

// A lane that failed, or died: named as the lane's, once for the search
// (logged each time, with its traceback); its graph goes back to the
// template's worker.
void report_lane_failure(nb::handle self, nb::handle name, nb::handle err) {
    nb::str message = bp::Message()
                          .lit("Search lane ")
                          .str(bp::builtin("repr")(name))
                          .lit(" of template ")
                          .str(template_name(self.attr("_template")))
                          .lit(" failed: ")
                          .str(nb::str(Py_TYPE(err.ptr())->tp_name))
                          .lit(": ")
                          .str(bp::str_of(err))
                          .lit(
                              "; its graphs go back to the template's worker and the lane is "
                              "replaced")
                          .build();
    report_once(self, nb::str("lane"), message, false);
    glob("logger").attr("warning")("%s", message, nb::arg("exc_info") = err);
}

void worker_loop(nb::handle self, long long worker_id) {
    locked(self.attr("_lock"), [&] {
        nb::object count = self.attr("_worker_start_count") + nb::int_(1);
        nb::setattr(self, "_worker_start_count", count);
        if (bp::compare(count, self.attr("_n_jobs"), Py_GE))
            self.attr("_worker_start_event").attr("set")();
    });
    try {
        worker_inner(self, worker_id);
    } catch (nb::python_error& e) {
        // A template that asked to exit has been reported, and one the
        // search's stop interrupted is nothing to report; either worker ends
        // here rather than as an unhandled error of the thread.
        if (e.matches(template_stop_exception())) return;
        if (e.matches(PyExc_SystemExit) && flag(self, "_template_exit_reported")) return;
        if (!ordinary(e)) throw;
        log_exc("error", "worker_loop_crashed", bp::caught_value(e));
    }
}

// ------------------------------------------------------------- era thread

nb::object build_era_thread(nb::handle self) {
    nb::object factory = bp::getattr_or(package(), "_era_thread_factory", nb::none());
    if (!factory.is_none() && PyCallable_Check(factory.ptr())) return factory();
    return make_thread(self.attr("_era_loop"), nb::str("era_thread"));
}

void era_loop(nb::handle self) {
    nb::object spec = self.attr("_epochspec");
    nb::object era_number =
        spec.is_none() ? nb::object(nb::int_(1)) : bp::getattr_or(spec, "era_number", nb::int_(1));
    nb::object stop = self.attr("_stop_event");
    while (!is_set(stop) && flag(self, "_running")) {
        if (interruptible_wait(stop, nb::cast<double>(glob("ERA_POLL_INTERVAL")))) return;
        if (is_set(stop) || flag(self, "_stopped")) return;
        nb::object mgr = self.attr("_sync_mgr");
        nb::object run = mgr.is_none() ? nb::none() : nb::object();
        if (!run.is_valid()) {
            try {
                run = mgr.attr("run_handle_era_transition");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                run = nb::none();
            }
        }
        if (run.is_none() || !PyCallable_Check(run.ptr())) continue;
        if (flag(self, "_era_transition_triggered")) continue;
        try {
            nb::object on_change = self.attr("_on_era_change");
            nb::handle partial = bp::cached("functools.partial");
            run(era_number, partial(on_change, "kill", era_number),
                partial(on_change, "restart", era_number));
            nb::setattr(self, "_era_transition_triggered", nb::bool_(true));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("warning", "Era transition failed: %s", bp::caught_value(e));
            return;
        }
    }
}

// Joins every listed worker that is alive. A worker that outlives its wait is
// waited for again (with a warning), as long as the search is not stopping:
// the era's data must not change under a worker that still evaluates, and a
// thread that is forgotten while alive would run on beside its replacement.
void join_workers(nb::handle self, nb::handle threads) {
    nb::object stop = self.attr("_stop_event");
    for (nb::handle t : copy_list(threads)) {
        if (!bp::truthy(t.attr("is_alive")())) continue;
        t.attr("join")(5.0);
        while (bp::truthy(t.attr("is_alive")()) && !is_set(stop)) {
            log("warning", "Era transition waiting for worker %s to finish", t.attr("name"));
            t.attr("join")(5.0);
        }
    }
}

// An era transition has the sync manager rebuild the runtime for the new era
// before the restart and hold it as `era_runtime` while the restart runs:
// the handle takes that runtime's era configuration, evaluator and
// vocabulary, and sets the new era's vault and reconstruction up as at
// construction, so that the workers it starts next build their contexts, and
// score, in the new era. No rebuilt runtime (no transition, or a rebuild that
// failed), nothing to take. Returns false when the search cannot go on in the
// new era; the failure is then the handle's fatal error.
bool adopt_runtime_era(nb::handle self) {
    nb::object runtime = attr_or_none(self.attr("_sync_mgr"), "era_runtime");
    if (runtime.is_none()) return true;
    nb::object spec = attr_or_none(runtime, "search_epochspec");
    nb::object evaluator = attr_or_none(runtime, "evaluator");
    if (spec.is_none() || evaluator.is_none()) return true;
    nb::object era = attr_or_none(spec, "era_number");
    if (era.is_none() ||
        bp::compare(era, attr_or_none(self.attr("_epochspec"), "era_number"), Py_EQ))
        return true;
    try {
        nb::object pool = self.attr("_signal_pool_id");
        nb::object universe =
            glob("_derive_search_named_universe")(spec, self.attr("_search_named_universe"));
        nb::object metaparams = glob("_resolve_search_metaparameters_from_epochspec")(spec, pool);
        nb::object depth = bp::builtin("int")(spec.attr("max_depth"));
        nb::object auth = attr_or_none(runtime, "auth_proxy");
        nb::setattr(self, "_epochspec", spec);
        nb::setattr(self, "_backtester", evaluator);
        if (!auth.is_none()) nb::setattr(self, "_auth", auth);
        nb::setattr(self, "_era_data_mod", bp::getattr_or(package(), "era_data", nb::none()));
        nb::setattr(self, "_search_named_universe", universe);
        nb::setattr(self, "_metaparameters", metaparams);
        nb::setattr(self, "_max_depth", depth);
        nb::setattr(self, "_thresholds", spec.attr("thresholds"));
        nb::setattr(self, "_era", bp::str_of(era));
        self.attr("_do_per_era_init")();
        if (!flag(self, "_running")) return false;
        self.attr("_refresh_vocabulary_after_freshness")(universe, nb::none());
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("search()"),
                        bp::Message()
                            .lit("Search could not take over era ")
                            .str(era)
                            .lit(": ")
                            .str(err)
                            .build());
        return false;
    }
    log("info", "Search resumes in era %s", era);
    return true;
}

void on_era_change(nb::handle self, nb::handle event_type, nb::handle) {
    bool kill = bp::compare(event_type, nb::str("kill"), Py_EQ);
    bool resume = bp::compare(event_type, nb::str("restart"), Py_EQ) ||
                  bp::compare(event_type, nb::str("abort"), Py_EQ);
    if (kill) {
        nb::object pause = attr_or_none(self, "_era_pause_event");
        if (pause.is_none()) {
            pause = new_event();
            nb::setattr(self, "_era_pause_event", pause);
        }
        pause.attr("set")();
        terminate_process_workers(self, nb::float_(5.0));
        join_workers(self, self.attr("_worker_threads"));
        nb::setattr(self, "_worker_threads", nb::list());
        return;
    }
    if (!resume) return;
    if (flag(self, "_stopped") || is_set(self.attr("_stop_event")) || !flag(self, "_running"))
        return;
    // An "abort" may come without a "kill": the listed workers are ended
    // first, so that no two sets of workers run at once.
    nb::object pause = attr_or_none(self, "_era_pause_event");
    if (!pause.is_none()) {
        pause.attr("set")();
        join_workers(self, self.attr("_worker_threads"));
        if (is_set(self.attr("_stop_event"))) return;
    }
    if (!adopt_runtime_era(self)) return;
    if (!pause.is_none()) pause.attr("clear")();
    locked(spawn_lock(self), [&] {
        nb::setattr(self, "_worker_threads", nb::list());
        nb::setattr(self, "_worker_start_event", new_event());
        nb::setattr(self, "_worker_start_count", nb::int_(0));
        long long n = nb::cast<long long>(self.attr("_n_jobs"));
        for (long long i = 0; i < n; ++i) start_worker(self, numbered("worker_", i), i);
    });
}

}  // namespace

void add_threads(nb::handle scope, nb::dict& ns) {
    // Held from the start, before any template has run: what lets go of the
    // locks a template step left held is the interpreter's own.
    bp::cached("_imp.lock_held");
    bp::cached("_imp.release_lock");
    bp::cached("_thread.RLock");
    bp::cached("_thread.RLock._is_owned");
    bp::cached("_thread.RLock._release_save");
    bp::cached("_thread.LockType");
    bp::cached("_thread.LockType.locked");
    bp::cached("_thread.LockType.release");
    ns["_start_all_threads"] = bp::method_in(scope, "_start_all_threads", &start_all_threads);
    ns["_supervisor_loop"] = bp::method_in(scope, "_supervisor_loop", &supervisor_loop);
    ns["_supervisor_loop_inner"] =
        bp::method_in(scope, "_supervisor_loop_inner", &supervisor_inner);
    ns["_worker_loop"] = bp::method_in(scope, "_worker_loop", &worker_loop, nb::arg("worker_id"));
    ns["_worker_loop_inner"] =
        bp::method_in(scope, "_worker_loop_inner", &worker_inner, nb::arg("worker_id"));
    ns["_interruptible_wait"] = bp::builtin("staticmethod")(nb::cpp_function(
        [](nb::handle ev, double timeout) { return interruptible_wait(ev, timeout); },
        nb::name("_interruptible_wait"), nb::arg("stop_event"), nb::arg("timeout"),
        "Wait for stop_event or timeout using time.sleep to avoid shutdown deadlocks."));
    ns["_new_search_context"] = bp::method_in(scope, "_new_search_context", &new_search_context);
    ns["_evaluate_template_candidate"] =
        bp::method_in(scope, "_evaluate_template_candidate", &evaluate_template_candidate,
                      nb::arg("ctx").none(), nb::arg("expr_graph").none());
    ns["_start_lane"] = bp::method_in(scope, "_start_lane", &start_lane, nb::arg("thread"));
    ns["_report_lane_failure"] = bp::method_in(scope, "_report_lane_failure", &report_lane_failure,
                                               nb::arg("name"), nb::arg("error"));
    ns["_sync_context_vocabulary_for_generation"] =
        bp::method_in(scope, "_sync_context_vocabulary_for_generation", &sync_context_vocabulary,
                      nb::arg("ctx").none());
    ns["_refresh_vocabulary_after_freshness"] =
        bp::method_in(scope, "_refresh_vocabulary_after_freshness", &refresh_vocabulary,
                      nb::arg("named_universe").none(), nb::arg("loaded_sha").none() = nb::none());
    ns["_build_era_thread"] = bp::method_in(scope, "_build_era_thread", &build_era_thread);
    ns["_era_loop"] = bp::method_in(scope, "_era_loop", &era_loop);
    ns["_on_era_change"] =
        bp::method_in(scope, "_on_era_change", &on_era_change, nb::arg("event_type").none(),
                      nb::arg("era_number").none(),
                      "Callback from SyncManager's EraThread on era state changes.");
}

void add_module_functions(nb::module_& m) {
    m.def(
        "_restart_worker",
        [](nb::handle handle, long long count) {
            locked(spawn_lock(handle), [&] {
                // Never more workers than asked for: the count was taken
                // before the lock, and another start may have run since.
                long long wanted =
                    nb::cast<long long>(handle.attr("_n_jobs")) - settled_workers(handle);
                if (count > wanted) count = wanted;
                for (long long i = 0; i < count; ++i) {
                    if (!may_start_workers(handle)) return;
                    long long id = static_cast<long long>(
                                       nb::len(nb::object(handle.attr("_worker_threads")))) +
                                   i;
                    start_worker(handle, numbered("worker_restart_", i), id);
                }
            });
        },
        nb::arg("handle"), nb::arg("count"), "Restart dead workers.");
    m.def(
        "_spawn_worker",
        [](nb::handle handle, long long worker_id) {
            if (worker_id < 0) return;
            if (!may_start_workers(handle)) return;
            start_worker(handle, numbered("worker_", worker_id), worker_id);
        },
        nb::arg("handle"), nb::arg("worker_id"),
        "Spawn a single worker.\n\nworker_id=-1 is a health probe (no actual thread created).");
}

}  // namespace brindlecap::search::handle
