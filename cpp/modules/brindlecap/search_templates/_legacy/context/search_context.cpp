// SearchContext: what a search template drives. Construction validates the
// era's pool and thresholds once, so a misconfigured era stops the worker
// before its first candidate; the rest of this file is the context's state:
// read-only properties, analytics, recording, enqueueing, vocabulary
// freshness and the rejection rules. The candidate road is in road.cpp.

#include "search_context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "../handle/common.hpp"
#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "../handle/memory_rule.hpp"

namespace brindlecap::search {

// Describes the thread's latest record that ended without throwing: safe_record sets it when a
// record is given up and clears it once the tracker has taken one. Being thread-local, one
// worker's lost record never shows on another.
thread_local bool g_record_lost = false;
// Latch for say_record_given_up: once it is true, further calls on the same thread return without
// logging, so a stopping search that gives up many records says so once for each thread.
thread_local bool g_record_said = false;

// The latch is set before the logger is called, so a logger that raises is not tried again by this
// thread. A fault is logged as a warning, an ordinary stop as info.
void say_record_given_up(nb::handle why, bool fault) {
    if (g_record_said) return;
    g_record_said = true;
    module_logger().attr(fault ? "warning" : "info")(
        "Evaluation record not written, the search stopping: %s", why);
}

void say_record_given_up(const char* why, bool fault) { say_record_given_up(nb::str(why), fault); }

}  // namespace brindlecap::search

namespace brindlecap::search::context {

// The lock is taken through its Python acquire method, so any object with acquire and release will
// do. If acquire raises, the constructor throws, the destructor never runs, and a lock that was
// not taken is not released.
LockScope::LockScope(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

// Release goes through the C API because an exception leaving a destructor would end the process.
// A failed release is handed to Python's unraisable hook instead, and the code that held the lock
// goes on.
LockScope::~LockScope() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

// Reset at the start of each safe_record call, so it speaks of that call alone, while
// g_record_lost keeps its value until a later record is written or given up.
thread_local bool g_record_absorbed_write_error = false;
// Null while the thread is in no pass. When set, safe_record and
// enqueue_deferred_submission_payload treat their writes as part of a larger transaction: they
// note the outcome on the pass and leave the reporting and the handing on to its owner.
thread_local PassTransaction* g_pass_transaction = nullptr;

// The context holds no direct reference to its search. It is found as the object the fatal
// callback is bound to, so a plain function, or no callback at all, gives None and callers must be
// ready for that.
nb::object search_of(nb::handle self) {
    nb::object callback = self_attr(self, "_fatal_callback");
    nb::object handle = bp::getattr_or(callback, "__self__", nb::none());
    // The attributes are the test of a search. StoreFaultWait::judge later reads _lock and
    // _stop_event with no further check, so an object lacking either must be turned away here.
    if (handle.is_none() || !nb::hasattr(handle, "_errors") || !nb::hasattr(handle, "_lock") ||
        !nb::hasattr(handle, "_stop_event"))
        return nb::none();
    return handle;
}

namespace {

// The data directory a context's store lives in: its search's, else the
// tracker's own, else the folder of its database file; None when none is known.
nb::object data_dir_of(nb::handle self, nb::handle search) {
    if (!search.is_none()) {
        nb::object d = bp::getattr_or(search, "_data_dir", nb::none());
        if (!d.is_none()) return d;
    }
    nb::object tracker = self_attr(self, "_tracker");
    nb::object d = bp::getattr_or(tracker, "_data_dir", nb::none());
    if (!d.is_none()) return d;
    nb::object db = bp::getattr_or(tracker, "_db_path", nb::none());
    if (db.is_none()) return nb::none();
    // fspath lets the path be a string or a path object. For "/data/run/store.db" the result is
    // "/data/run"; a bare file name gives an empty string, not None.
    return bp::call_cached("os.path.dirname", bp::call_cached("os.fspath", db));
}

// The database file of the context's store, None when it has none (a store
// of another kind) or it is not known.
nb::object store_of(nb::handle self) { return handle::store_path_of(self_attr(self, "_tracker")); }

}  // namespace

// Tries three explanations, from the most to the least specific: the store is gone or unreadable,
// the system reported an error number, or SQLite's own text is all there is. The first that fits
// ends the method, so one failure is reported once. Without a callback nothing is reported.
void report_database_write_failure(nb::handle self, nb::handle exc) {
    nb::object callback = self_attr(self, "_fatal_callback");
    if (!bp::truthy(callback)) return;
    // The store or its data directory gone from under the search: the
    // search's end on the store, in the store's words, whatever SQLite said
    // of the write (a journal it could not make in the folder moved away).
    nb::object search = search_of(self);
    // A true answer from either call means the search has been ended with its own account of the
    // store, so the callback below must not report the same failure a second time.
    if (!search.is_none() &&
        (handle::end_on_store_gone(search) || handle::end_on_store_unreadable(search, exc)))
        return;
    nb::object store = store_of(self);
    int code = handle::machine_errno(exc, store);
    // Zero means the exception carries no error of the system. Otherwise the code chooses both the
    // error name and the advice. The general name BACKGROUND_TASK_FAILED is replaced by
    // DATABASE_WRITE_FAILED, since here it is known that a write failed; a more specific name is
    // passed on as it is.
    if (code != 0) {
        nb::object data_dir = data_dir_of(self, search);
        callback(handle::machine_error_code(code) == std::string("BACKGROUND_TASK_FAILED")
                     ? "DATABASE_WRITE_FAILED"
                     : handle::machine_error_code(code),
                 handle::machine_advice(code, data_dir),
                 bp::Message()
                     .lit("Database write failed on an error of the system: ")
                     .str(handle::machine_text(code, data_dir))
                     .lit(" (")
                     .str(bp::str_of(exc))
                     .lit(")")
                     .build());
        return;
    }
    // SQLite says only that it could not open a file: where the store is
    // gone or forbidden, the search's account says which.
    nb::object refusal = handle::store_refusal(exc, store);
    // The refusal is added only when store_refusal returned an object; a null object leaves the
    // message ending with the exception's own text.
    bp::Message said;
    said.lit("Database write failed after retry: ").str(bp::str_of(exc));
    if (refusal.is_valid()) said.lit(": ").str(refusal);
    callback("DATABASE_WRITE_FAILED",
             "Run get_db_info() to check database state. Consider restarting the search.",
             said.build());
}

// Turns one failed write into what the caller does next. "other" means waiting would not help or
// there is no search to wait for, "stopping" that the search is ending, "again" that the caller
// should pause and retry, "give_up" that the fault has lasted too long.
StoreFaultWait::Verdict StoreFaultWait::judge(nb::handle self, nb::handle exc) {
    // An error of the system: said once in the search's status, and the
    // write is tried again after a pause, as long as the search runs.
    int code = handle::machine_errno(exc, store_of(self));
    // The search is looked up only for an error of the system, so the single None test on the next
    // line covers both cases: another kind of error, and a context with no search behind it.
    nb::object search = code != 0 ? search_of(self) : nb::object(nb::none());
    if (search.is_none()) return other;
    double now = nb::cast<double>(bp::call_time("monotonic"));
    // A negative value means no failure has been seen yet. The time is kept from the first failure
    // and not renewed by later ones, so retries cannot stretch the limit. The monotonic clock
    // keeps a change of the wall clock out of the sum.
    if (first_failure_ < 0.0) first_failure_ = now;
    nb::object system = handle::machine_text(code, data_dir_of(self, search));
    // The kind used so far is kept before it is overwritten, so that the counted line can be
    // renamed when the fault changes during the wait, say from a full disk to an I/O error,
    // instead of a second line being opened.
    nb::object was = kind_.is_valid() ? nb::object(kind_) : nb::object(nb::none());
    kind_ = bp::Message().lit("store-oserror:").str(system).build();
    text_ = system;
    search_ = search;
    nb::object line = bp::Message()
                          .lit("Tracking store write failed on an error of the system: ")
                          .str(system)
                          .lit("; the search waits and writes it again")
                          .build();
    // One line for the wait, whatever its fault says as it lasts.
    if (handle::locked(search.attr("_lock"), [&] {
            return handle::counted_line_renamed_locked(search, was, kind_, line);
        }))
        log_with("warning", "%s", line);
    // Asked after the fault has been counted but before the time limit is looked at, so a search
    // that is stopping gets "stopping" even when the limit has passed, and is not failed for a
    // record it no longer needs.
    if (bp::truthy(search.attr("_stop_event").attr("is_set")())) {
        say_record_given_up(exc, true);
        return stopping;
    }
    // The comparison is strict. With a first failure at 100.0 and a limit of 60 seconds, a failure
    // at 159.9 is tried again and one at 160.0 is given up.
    return now - first_failure_ < handle::machine_fault_give_up_seconds() ? again : give_up;
}

// Sleeps first and lengthens the pause afterwards, so the first wait is the shortest. From a pause
// of 0.5 the waits run 0.5, 1, 2, 2 and so on, never doubling beyond 2 seconds.
void StoreFaultWait::pause() {
    bp::call_time("sleep", pause_);
    pause_ = std::min(pause_ * 2.0, 2.0);
}

void StoreFaultWait::over() {
    // Without a fault noted by judge there is nothing to close, so callers may call this after
    // every write that succeeds.
    if (!kind_.is_valid()) return;
    // A write that goes through once the search has ended is no sign that
    // the search's writes go on.
    bool ended = !bp::getattr_or(search_, "_fatal_error", nb::none()).is_none();
    handle::counted_line_over(
        search_, kind_,
        bp::Message()
            .lit("Tracking store write fault over at ")
            .str(handle::fault_clock())
            .lit(ended ? ", after the search had ended: " : ", the writes go through again: ")
            .str(text_)
            .build());
    // Dropping the kind makes a second call do nothing, and lets the next fault start a line of
    // its own, with no earlier kind to rename.
    kind_ = nb::object();
}

namespace {

// ------------------------------------------------------------ construction

nb::object build_search_analytics_from_epochspec(nb::handle tracker, nb::handle epochspec) {
    // Builds the engine used for trackers that have no get_search_stats of their own. Both a
    // missing epochspec and one that resolves to no pools raise ValueError, so an engine over zero
    // pools is never made.
    if (epochspec.is_none())
        bp::raise(bp::ValueError(), "SearchContext epochspec must contain signal_pools");
    nb::object analytics_type = bp::import_from("brindlecap.search_analytics", "SearchAnalytics");
    nb::object resolve = bp::import_from("brindlecap.search_analytics", "_resolve_pool_configs");
    nb::dict arg;
    arg["epochspec"] = epochspec;
    nb::object pool_configs = resolve(arg);
    if (!bp::truthy(pool_configs))
        bp::raise(bp::ValueError(), "SearchContext epochspec must contain non-empty signal_pools");
    return analytics_type(tracker, pool_configs);
}

// The store's stats for a new context, None when they cannot be read, the
// error then kept in `failed` (said by the caller, once the store's locks
// are let go).
nb::object read_stats(nb::handle op, nb::object& failed) {
    // The caller must look at `failed` and not at the result, because an operation may itself
    // return None. Exceptions that ordinary() does not accept pass through untouched.
    try {
        return op();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        failed = bp::caught_value(e);
        return nb::none();
    }
}

// Brings stats of any shape to an _AnalyticsSnapshot. The two fields are read in separate try
// blocks, so a failure in one still leaves the other filled. A raw value of None gives a total of
// 0 and no rows.
nb::object analytics_snapshot(nb::handle raw) {
    nb::object total = nb::int_(0);
    nb::list rows;
    if (!raw.is_none()) {
        try {
            nb::object v = attr_or(raw, "total_evaluations", nb::int_(0));
            // Only a Python int is taken. A float such as 3.0 or a text leaves the total at 0
            // without a warning, since nothing was raised.
            if (PyLong_Check(v.ptr())) total = v;
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to read total_evaluations from stats: %s",
                     bp::caught_value(e));
        }
        try {
            nb::object v = attr_or(raw, "rows", nb::list());
            // list() makes a new list, so the snapshot does not share the row container with the
            // tracker, and a tuple is brought to the same type.
            if (is_list_or_tuple(v)) rows = nb::borrow<nb::list>(bp::builtin("list")(v));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to read rows from stats: %s", bp::caught_value(e));
        }
    }
    return glob("_AnalyticsSnapshot")(nb::arg("total_evaluations") = total, nb::arg("rows") = rows);
}

// Gives a count of at least 1. A value that int_of refuses with one of the three errors counts as
// 1, as do 0 and -4, while 8 stays 8. The comparison is done on Python ints, so a very large value
// does not overflow.
nb::object normalise_n_jobs(nb::handle n_jobs) {
    nb::object n;
    try {
        n = bp::int_of(n_jobs);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            return nb::int_(1);
        throw;
    }
    return bp::compare(n, nb::int_(1), Py_LT) ? nb::object(nb::int_(1)) : n;
}

// In a dict, an era_number that is missing, None or 0 becomes 1. On an object the attribute is
// returned unconverted, and a missing one raises AttributeError.
nb::object era_id_of(nb::handle epochspec) {
    if (is_dict(epochspec)) {
        nb::object v = epochspec.attr("get")("era_number");
        if (!bp::truthy(v)) return nb::int_(1);
        return bp::int_of(v);
    }
    return nb::getattr(epochspec, "era_number");
}

// The order of the steps matters. The lock and the pool come first, because the stats are read
// under the lock and the correlation threshold needs the pool id. An error from the pool or
// threshold helpers leaves the constructor at once, so no half-configured context is handed to a
// template.
void init_search_context_object(nb::handle self, nb::handle vocab, nb::handle universe,
                                nb::handle metaparams, nb::handle depth, nb::handle tracker,
                                nb::handle sync_mgr, nb::handle bt, nb::handle thresholds,
                                nb::handle epochspec, nb::handle fatal_callback,
                                nb::handle submission_queue, nb::handle tracker_write_lock,
                                nb::handle submission_wakeup, nb::handle stop_event,
                                nb::handle submission_owner, nb::handle replacement_abort_event,
                                nb::handle vocabulary_refresh_callback,
                                nb::handle vocabulary_loaded_sha, nb::handle n_jobs,
                                nb::handle worker_processes) {
    nb::setattr(self, "_vocabulary", vocab);
    nb::setattr(self, "_named_universe", universe);
    nb::setattr(self, "_vocabulary_loaded_sha", vocabulary_loaded_sha);
    nb::setattr(self, "_metaparameters", metaparams);
    nb::setattr(self, "_max_depth", depth);
    nb::setattr(self, "_tracker", tracker);
    nb::setattr(self, "_sync_mgr", sync_mgr);
    nb::setattr(self, "_backtester", bt);
    nb::setattr(self, "_epochspec", epochspec);
    // A caller that gives no lock gets the one from agent_rlock(), so every later LockScope has a
    // real lock to take and needs no test for None.
    nb::object lock =
        bp::truthy(tracker_write_lock) ? nb::borrow(tracker_write_lock) : agent_rlock();
    nb::setattr(self, "_tracker_write_lock", lock);
    nb::object pool_id = glob("_first_signal_pool_id_from_epochspec")(epochspec);
    nb::setattr(self, "_signal_pool_id", pool_id);
    nb::setattr(self, "_is_correlation_threshold",
                glob("_require_signal_pool_is_correlation_threshold")(epochspec, pool_id));

    // Known before the stats are read: a store that does not open ends the
    // search there.
    nb::setattr(self, "_fatal_callback", fatal_callback);
    nb::object stats_op = attr_or(tracker, "get_search_stats", nb::none());
    nb::object engine = nb::none();
    nb::object raw, failed;
    {
        LockScope held(lock);
        // A tracker with its own get_search_stats is preferred, and the engine then stays None.
        // Only a tracker without one has an engine built here, which refresh_analytics uses again.
        if (!stats_op.is_none() && PyCallable_Check(stats_op.ptr())) {
            raw = read_stats(stats_op, failed);
        } else {
            engine = glob("_build_search_analytics_from_epochspec")(tracker, epochspec);
            raw = read_stats(engine.attr("get_search_stats"), failed);
        }
    }
    // Dealt with outside the block above, with the lock already released. If there is no search,
    // or the store is not the cause, the error is only logged and construction goes on with an
    // empty snapshot.
    if (failed.is_valid()) {
        // A store that no longer opens is the search's end on it, whichever
        // of its reads meets it first: a run begun on no stats would leave
        // the search going on a store it cannot read, with only this line
        // in the log to say so.
        nb::object search = search_of(self);
        if (search.is_none() || !handle::end_on_store_unreadable(search, failed))
            log_with("warning", "Failed to get search stats: %s", failed);
    }
    nb::setattr(self, "_analytics_engine", engine);
    nb::object result_type = bp::import_from("brindlecap.search_analytics", "SearchStatsResult");
    // A real SearchStatsResult is kept as it is. Anything else, including the None left by a
    // failed read, goes through analytics_snapshot, so `analytics` always has a total and rows to
    // read.
    nb::setattr(self, "_analytics",
                bp::is_instance(raw, result_type) ? raw : analytics_snapshot(raw));
    nb::setattr(self, "_thresholds", glob("_resolve_search_thresholds")(thresholds, epochspec));

    nb::setattr(self, "_submission_queue", submission_queue);
    nb::setattr(self, "_submission_wakeup", submission_wakeup);
    nb::setattr(self, "_stop_event", stop_event);
    nb::setattr(self, "_submission_owner", submission_owner);
    nb::setattr(self, "_replacement_abort_event", replacement_abort_event);
    nb::setattr(self, "_vocabulary_refresh_callback", vocabulary_refresh_callback);
    nb::setattr(self, "_worker_processes", worker_processes);
    nb::setattr(self, "_brindlecap_runtime_search", nb::bool_(true));
    nb::setattr(self, "_evaluation_metaparameters",
                glob("_evaluation_metaparameters_for_pool")(pool_id, metaparams));
    nb::setattr(self, "_deferred_submission_payloads", nb::none());
    nb::setattr(self, "_last_evaluation_record", nb::none());
    // Each thread sees its own attributes on this object. A thread that has set nothing has no
    // `active` there and is treated as being outside a template evaluation.
    nb::setattr(self, "_template_evaluation_state", bp::call_cached("threading.local"));
    nb::setattr(self, "_n_jobs", normalise_n_jobs(n_jobs));

    // The store gets the metaparameters as text under their pool id. For pool "p1", {"window": 20,
    // "decay": None} becomes {"p1": {"window": "20", "decay": "none"}}; note the lower-case
    // "none", which differs from Python's own text for None.
    nb::dict for_db;
    for (nb::handle item : metaparams.attr("items")()) {
        nb::tuple kv = bp::pair_of(item);
        nb::object v = kv[1];
        for_db[kv[0]] = v.is_none() ? nb::str("none") : bp::str_of(v);
    }
    nb::dict keyed;
    keyed[pool_id] = for_db;
    nb::setattr(self, "_metaparams_for_db", keyed);
    nb::setattr(self, "_era_id", era_id_of(epochspec));
}

// ------------------------------------------------------------ properties and analytics

nb::object read_only_property(nb::handle m, const char* name, nb::object getter, const char* doc) {
    // The text is built now and captured by value, because the setter lives as long as the class
    // and must not depend on this function's locals. Giving the property a setter that raises lets
    // the error name the attribute.
    std::string text = std::string(name) + " is read-only";
    nb::object setter = bp::method(
        m, "SearchContext", name,
        [text](nb::handle, nb::handle) { bp::raise(bp::AttributeError(), text); },
        nb::arg("value").none());
    return bp::builtin("property")(getter, setter, nb::none(), doc);
}

// Unlike construction, this lets an error reach the caller. `_analytics` is replaced only after
// the read has succeeded, so a failed refresh leaves the earlier result in place. The new result
// is stored as it comes, without analytics_snapshot.
void refresh_analytics(nb::handle self) {
    nb::object tracker = self_attr(self, "_tracker");
    nb::object stats_op = attr_or(tracker, "get_search_stats", nb::none());
    nb::object result;
    {
        LockScope held(self_attr(self, "_tracker_write_lock"));
        if (!stats_op.is_none() && PyCallable_Check(stats_op.ptr())) {
            result = stats_op();
        } else {
            // An engine is built at most once for the context and then kept. It may be missing
            // here when the tracker had its own stats method at construction.
            if (self_attr(self, "_analytics_engine").is_none())
                nb::setattr(self, "_analytics_engine",
                            glob("_build_search_analytics_from_epochspec")(
                                tracker, self_attr(self, "_epochspec")));
            result = self_attr(self, "_analytics_engine").attr("get_search_stats")();
        }
    }
    nb::setattr(self, "_analytics", result);
}

// ------------------------------------------------------------ payloads and records

// Whether the calling thread is a worker (or a lane) of a search whose
// stop() has returned: what it evaluated since is written nowhere, for the
// caller may remove the data directory the moment stop() returns. Read with
// the search's write lock held, under which stop() closes the writes.
bool writes_closed_here() {
    // The search is found through an attribute on the thread object, not through the context. A
    // thread without that attribute belongs to no search in this sense, and its writes are
    // allowed.
    nb::object me = bp::call_cached("threading.current_thread");
    nb::object search = bp::getattr_or(me, handle::kWorkerOf, nb::none());
    return !search.is_none() && handle::flag(search, "_writes_closed");
}

// True as soon as either event is set. Both events are optional, and one that is None counts as
// not set, so a context made without them never cancels.
bool submission_cancelled(nb::handle self) {
    nb::object stop = self_attr(self, "_stop_event");
    if (!stop.is_none() && bp::truthy(stop.attr("is_set")())) return true;
    nb::object abort = self_attr(self, "_replacement_abort_event");
    if (abort.is_none()) return false;
    return bp::truthy(abort.attr("is_set")());
}

// The thread's template evaluation state when the thread is in one, else None.
nb::object active_template_state(nb::handle self) {
    nb::object state = attr_or(self, "_template_evaluation_state", nb::none());
    // A missing `active` is read as false, which covers threads that have never been inside a
    // template evaluation.
    if (state.is_none() || !bp::truthy(attr_or(state, "active", nb::bool_(false))))
        return nb::none();
    return state;
}

// Inside a template evaluation only the thread's own payloads are looked at: if the state has
// none, the answer is None even when the context holds some. The context's attribute serves
// threads outside one.
nb::object current_deferred_submission_payloads(nb::handle self) {
    nb::object state = active_template_state(self);
    if (!state.is_none()) return attr_or(state, "deferred_submission_payloads", nb::none());
    return self_attr(self, "_deferred_submission_payloads");
}

// Follows the same routing as the deferred payloads, so threads evaluating at the same time on one
// context do not overwrite each other's last record.
void set_last_evaluation_record(nb::handle self, nb::handle record) {
    nb::object state = active_template_state(self);
    if (!state.is_none())
        nb::setattr(state, "last_evaluation_record", record);
    else
        nb::setattr(self, "_last_evaluation_record", record);
}

// Writes the submission to the tracker first and announces it second, so a consumer is never told
// of a payload the tracker has not accepted. True means stored and not cancelled. False can also
// come after the row was written, when the search was cancelled in between.
bool enqueue_deferred_submission_payload(nb::handle self, nb::handle payload) {
    // Read before any flag is set or lock taken, so a payload without eval_id raises with nothing
    // changed.
    nb::object eval_id = payload["eval_id"];
    PassTransaction* pass = g_pass_transaction;
    // The pass is matched by object identity, not by equality. Another payload, even an equal
    // copy, is handled as one outside the pass and goes straight to the queue.
    if (pass != nullptr && pass->payload != payload.ptr()) pass = nullptr;
    // Set before the lock and the cancellation test, so the pass can tell a call that was refused
    // from one that was never made.
    if (pass != nullptr) pass->enqueue_called = true;
    LockScope held(self_attr(self, "_tracker_write_lock"));
    if (submission_cancelled(self)) return false;
    nb::object tracker = self_attr(self, "_tracker");
    // The two kinds of tracker take different arguments: one without a persistent store receives
    // the payload object itself, the other the id, the type, the serialized text and the era.
    if (!bp::truthy(glob("_tracker_uses_persistent_store")(tracker))) {
        tracker.attr("enqueue_submission")(payload);
    } else {
        tracker.attr("enqueue_submission")(eval_id, payload["submission_type"],
                                           glob("_serialize_submission_payload")(payload),
                                           self_attr(self, "_era_id"));
    }
    // Noted before cancellation is asked again, so the pass knows a row was written even when this
    // method returns false.
    if (pass != nullptr) pass->stored = true;
    if (submission_cancelled(self)) return false;
    // Inside a pass the row is not yet committed and may still be undone. Putting it on the queue
    // now could announce a submission that never comes to exist, so only hand_on is set here.
    if (pass != nullptr) {
        pass->hand_on = true;
        return true;
    }
    nb::object queue = self_attr(self, "_submission_queue");
    // The queue gets a dict of its own, so keys the caller sets later do not appear in it. The put
    // comes before the wakeup, so a consumer woken by the event finds the payload waiting.
    if (!queue.is_none()) queue.attr("put")(bp::dict_copy(payload));
    nb::object wakeup = self_attr(self, "_submission_wakeup");
    if (!wakeup.is_none()) wakeup.attr("set")();
    return true;
}

// Filters the metrics against a fixed list and drops other names without an error. A metric the
// recorder should receive must therefore be added to this list as well. A tracker without the
// recorder method makes this a call that returns None.
nb::object record_search_run_metrics(nb::handle self, nb::kwargs metrics) {
    static const char* accepted[] = {"batch_size",
                                     "process_count",
                                     "candidate_count",
                                     "improvement_round_count",
                                     "terminal_reason",
                                     "failure_count",
                                     "elapsed_simulation_seconds",
                                     "determinism_metadata"};
    nb::object recorder = callable_attr(self_attr(self, "_tracker"), "record_search_run_metrics");
    if (!recorder.is_valid()) return nb::none();
    nb::dict kept;
    // A name that was not given stays absent instead of being sent as None, so the recorder's own
    // defaults apply to it.
    for (const char* name : accepted)
        if (metrics.contains(name)) kept[name] = metrics[name];
    // The closed flag is tested only once the lock is held. Tested before it, the writes could be
    // closed between the test and the write.
    LockScope held(self_attr(self, "_tracker_write_lock"));
    if (writes_closed_here()) return nb::none();
    return call_with(recorder, nb::tuple(), kept);
}

// Each round of the loop rebuilds the record, keeps it as the thread's last one and then writes
// it, until the tracker accepts it or the wait says to end. The tracker's result is returned on
// success and None for a record given up; errors that are not database write errors are thrown on.
nb::object safe_record(nb::handle self, nb::handle graph, nb::handle passed_thresholds,
                       nb::handle rejection_reason, nb::handle stats, nb::handle per_column_stats,
                       nb::handle expression_elapsed_seconds, nb::handle tracking_metric_kwargs) {
    g_record_absorbed_write_error = false;
    PassTransaction* pass = g_pass_transaction;
    StoreFaultWait own_wait;
    // A pass may bring its own wait, so that the writes sharing it also share one time limit and
    // one growing pause. Otherwise the wait lasts for this call only.
    StoreFaultWait& wait = pass != nullptr && pass->wait != nullptr ? *pass->wait : own_wait;
    bool retrying = false;
    for (;;) try {
            // SQLite undoes a whole transaction that a full disk (or memory)
            // stopped, and a PostgreSQL one goes with a lost connection: a
            // pass's record, written again inside the pass's transaction
            // with its queue row, begins that transaction anew, so that the
            // two still commit together.
            if (retrying && pass != nullptr) {
                nb::object conn = bp::getattr_or(self_attr(self, "_tracker"), "_conn", nb::none());
                // A missing connection skips the step, and a connection that does not report
                // in_transaction is taken to be in one, so BEGIN runs only where the transaction
                // is known to have ended. A BEGIN inside an open SQLite transaction would itself
                // raise an error.
                if (!conn.is_none() &&
                    !bp::truthy(bp::getattr_or(conn, "in_transaction", nb::bool_(true)))) {
                    LockScope held(self_attr(self, "_tracker_write_lock"));
                    conn.attr("execute")("BEGIN IMMEDIATE");
                }
            }
            nb::object st = stats.is_none() ? glob("_BacktestStats")() : nb::borrow(stats);
            nb::object metrics = tracking_metric_kwargs.is_none()
                                     ? nb::object(nb::dict())
                                     : nb::borrow(tracking_metric_kwargs);
            nb::dict record;
            record["graph"] = graph;
            record["passed"] = nb::bool_(bp::truthy(passed_thresholds));
            record["stats"] = st;
            record["rejection_reason"] = rejection_reason;
            record["per_column_stats"] = per_column_stats;
            record["expression_elapsed_seconds"] = expression_elapsed_seconds;
            // A new dict, so that replacing failure_detail with its cut text below does not change
            // the mapping the caller passed in.
            nb::object kept = bp::builtin("dict")(metrics);
            // Whatever made the detail (a refusal, the evaluator's words, an
            // error's text), the row and the thread's last record hold it
            // cut, the same text: the store keeps every proposal's record,
            // and one detail must not cost it megabytes. A detail the road
            // has cut already is within the bound and stays as it is, its
            // count the whole text's.
            nb::object detail = metrics.attr("get")("failure_detail");
            if (PyUnicode_Check(detail.ptr())) {
                detail = bp::cut_text(detail);
                if (PyDict_Check(kept.ptr())) kept["failure_detail"] = detail;
            }
            record["tracking_metric_kwargs"] = kept;
            self.attr("_set_last_evaluation_record")(record);

            // Taken inside the try, so that unwinding releases it before the catch block runs. The
            // pause before a retry is then slept without this hold, and other threads can use the
            // tracker meanwhile.
            LockScope held(self_attr(self, "_tracker_write_lock"));
            if (writes_closed_here()) {
                // Given up as a stopping search gives a record up.
                g_record_absorbed_write_error = true;
                g_record_lost = true;
                say_record_given_up("stop() had returned before its record was written");
                return nb::none();
            }
            nb::dict kw;
            kw["signal_pool_id"] = self_attr(self, "_signal_pool_id");
            kw["rejection_reason"] = rejection_reason;
            kw["per_column_stats"] = per_column_stats;
            kw["expression_elapsed_seconds"] = expression_elapsed_seconds;
            // Only these keys of the metrics reach the tracker, each as None when absent. Further
            // keys stay in the thread's last record but are not written to the store, so a new
            // column needs its name here too.
            for (const char* k :
                 {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "failure_reason",
                  "failure_detail", "stats_verdict", "correlation_verdict", "mi_verdict"})
                kw[k] = metrics.attr("get")(k);
            if (PyUnicode_Check(nb::object(kw["failure_detail"]).ptr()))
                kw["failure_detail"] = detail;
            nb::tuple args = nb::make_tuple(graph, st, self_attr(self, "_era_id"),
                                            passed_thresholds, self_attr(self, "_named_universe"),
                                            self_attr(self, "_metaparams_for_db"));
            nb::object result =
                call_with(self_attr(self, "_tracker").attr("record_signal_evaluation"), args, kw);
            // Inside a pass's transaction nothing has reached the disk yet:
            // the road says the fault over once the transaction has committed.
            if (&wait == &own_wait) wait.over();
            g_record_lost = false;
            return result;
        } catch (nb::python_error& e) {
            // Two filters come before any waiting: errors that ordinary() does not accept, and
            // those that are not database write errors, leave at once. A programming error is thus
            // neither retried nor swallowed.
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            if (!bp::truthy(glob("_is_database_write_exception")(exc))) throw;
            StoreFaultWait::Verdict verdict = wait.judge(self, exc);
            if (verdict == StoreFaultWait::again) {
                wait.pause();
                retrying = true;
                continue;
            }
            // Reached for "stopping", "give_up" and "other" alike. With "other" no pause was made,
            // so a write error that is not the system's ends in a report at its first appearance.
            g_record_absorbed_write_error = true;
            g_record_lost = true;
            // A search that is stopping writes no more: the record is given
            // up, and the search is not failed for it.
            if (verdict == StoreFaultWait::stopping) return nb::none();
            // Inside a pass's transaction the road reports it, once undone.
            if (pass != nullptr)
                pass->failed = exc;
            else
                report_database_write_failure(self, exc);
            return nb::none();
        }
}

// ------------------------------------------------------------ vocabulary reads

// Each read of `vocabulary` is a new deep copy of the era's vocabulary, a
// few milliseconds each: the context counts its reads and the time they
// took, so that a run that reads it in a loop is told what that costs (the
// search reads the counts after each graph the run yields).
void note_vocabulary_read(nb::handle self, std::chrono::steady_clock::time_point began) {
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The counters are not set at construction. A missing one reads as zero here and is created by
    // the first read of the vocabulary.
    nb::object reads = bp::getattr_or(self, "_vocabulary_reads", nb::none());
    nb::object seconds = bp::getattr_or(self, "_vocabulary_read_seconds", nb::none());
    // A stored count too large for a long long comes back as -1 with a Python error pending. That
    // error is cleared below and max() starts the count again, so 4 becomes 5, a missing count
    // becomes 1, and so does one that is too large.
    const long long n = PyLong_CheckExact(reads.ptr()) ? PyLong_AsLongLong(reads.ptr()) : 0;
    const double total = PyFloat_CheckExact(seconds.ptr()) ? PyFloat_AS_DOUBLE(seconds.ptr()) : 0.0;
    if (n < 0) PyErr_Clear();
    nb::setattr(self, "_vocabulary_reads", nb::int_(std::max(n, 0LL) + 1));
    nb::setattr(self, "_vocabulary_read_seconds", nb::float_(total + spent));
}

// ------------------------------------------------------------ vocabulary freshness

nb::object refresh_vocabulary_after_freshness(nb::handle self, nb::handle runtime,
                                              nb::handle loaded_sha_in) {
    nb::object loaded_sha = nb::borrow(loaded_sha_in);
    nb::object universe = self_attr(self, "_named_universe");
    nb::object callback = self_attr(self, "_vocabulary_refresh_callback");
    nb::object vocabulary;
    // A refresh callback takes precedence over reading from disk. It is given the hash the caller
    // observed, which may be None.
    if (!callback.is_none() && PyCallable_Check(callback.ptr())) {
        vocabulary = callback(universe, nb::arg("loaded_sha") = loaded_sha);
    } else {
        vocabulary = glob("_refresh_search_vocabulary_from_disk")(
            attr_or(runtime, "data_dir", nb::none()), universe, nb::arg("runtime") = runtime,
            nb::arg("backtester") = self_attr(self, "_backtester"));
    }
    // Anything but a dict is returned without being stored, so the old vocabulary and the hash
    // that belongs to it stay together.
    if (!is_dict(vocabulary)) return vocabulary;
    nb::setattr(self, "_vocabulary", vocabulary);
    // With no hash from the caller, the guard is asked only now, after the refresh, so the answer
    // reflects what the refresh has loaded.
    if (loaded_sha.is_none())
        loaded_sha = glob("_runtime_guard_loaded_search_vocabulary_sha")(
            attr_or(runtime, "runtime_freshness_guard", nb::none()), universe);
    nb::setattr(self, "_vocabulary_loaded_sha", loaded_sha);
    return vocabulary;
}

// The hash and the pending mark are read before the guard is asked to freshen itself, because that
// call may change both. Afterwards the context refreshes if a vocabulary was pending or if the
// guard's hash differs from its own.
void sync_vocabulary_for_freshness(nb::handle self, nb::handle runtime, nb::handle guard) {
    nb::object universe = self_attr(self, "_named_universe");
    nb::object loaded = glob("_runtime_guard_loaded_search_vocabulary_sha");
    nb::object before = loaded(guard, universe);
    bool pending =
        bp::truthy(glob("_runtime_guard_has_pending_search_vocabulary")(guard, universe));
    nb::object ensure = callable_attr(guard, "ensure_fresh_before_evaluation");
    if (ensure.is_valid()) ensure();
    nb::object after = loaded(guard, universe);
    if (after.is_none()) after = before;
    // The comparison is with the hash this context last loaded, not with `before`, so a change the
    // guard picked up earlier on another's behalf is still noticed. When both readings are None,
    // nothing counts as changed and only a pending vocabulary leads to a refresh.
    bool changed =
        !after.is_none() && bp::compare(after, self_attr(self, "_vocabulary_loaded_sha"), Py_NE);
    if (!pending && !changed) return;
    self.attr("_refresh_vocabulary_after_freshness")(runtime, nb::arg("loaded_sha") = after);
}

// ------------------------------------------------------------ rejection reasons

const char* translate(nb::handle key,
                      std::initializer_list<std::pair<const char*, const char*>> t) {
    // The comparison is Python's equality, and no match gives a null pointer, on which the callers
    // keep the original value. A reason or gate unknown to the table is therefore recorded under
    // its own name.
    for (auto& [from, to] : t)
        if (bp::compare(key, nb::str(from), Py_EQ)) return to;
    return nullptr;
}

nb::object text_join(std::initializer_list<nb::handle> parts) {
    bp::Message msg;
    for (nb::handle p : parts) msg.str(p);
    return msg.build();
}

// An entry counts as failed only when it is a dict whose "passed" is present and false. Without
// that key, or when it is not a dict, it is left out of the rejection.
bool entry_failed(nb::handle entry) {
    return is_dict(entry) && !bp::truthy(entry.attr("get")("passed", nb::bool_(true)));
}

// The bounded tiers (liquidity, custom statistics): the first failing entry
// decides, below its minimum, above its maximum, or (within bounds or not
// ordered against them) reported against its minimum.
nb::object bounded_tier(nb::handle metrics, const char* prefix, const char* metric_prefix) {
    // No failure is told by a null object, not by None, so callers test is_valid(). For a failed
    // entry "adv" with min 0.2, max 0.9 and prefix "liquidity_", a value of 1.3 gives
    // "liquidity_adv_above_max" against 0.9, and a value of 0.5 gives "liquidity_adv_below_min"
    // against 0.2.
    if (!is_dict(metrics)) return nb::object();
    for (nb::handle item : items_of(metrics)) {
        nb::handle name = item_key(item), entry = item_value(item);
        if (!entry_failed(entry)) continue;
        nb::object mn = entry.attr("get")("min"), mx = entry.attr("get")("max");
        nb::object val = entry.attr("get")("value", nb::int_(0));
        const char* suffix = "_below_min";
        nb::object threshold = mn;
        // The branch is empty on purpose: suffix and threshold already hold the minimum's values,
        // and matching here keeps the maximum from being looked at.
        if (!mn.is_none() && bp::compare(val, mn, Py_LT)) {
        } else if (!mx.is_none() && bp::compare(val, mx, Py_GT)) {
            suffix = "_above_max";
            threshold = mx;
        }
        nb::object reason = text_join({nb::str(prefix), name, nb::str(suffix)});
        return nb::make_tuple(
            reason, recorded_failure_detail(reason, text_join({nb::str(metric_prefix), name}), val,
                                            threshold));
    }
    return nb::object();
}

// float(value) < float(threshold); a value that does not convert counts as failing.
bool below(nb::handle value, nb::handle threshold) {
    // Both sides go through Python's float(), so "0.8" against 1.0 is below. A NaN on either side
    // compares false and so does not count as below.
    try {
        nb::object f = bp::builtin("float");
        return bp::compare(f(value), f(threshold), Py_LT);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return true;
        throw;
    }
}

// Returns a pair of reason and detail, taken from the first check that fails, so the order of the
// tiers decides what is recorded when several fail at once. The pair is (None, None) when nothing
// explains a rejection. Moving a tier changes the reasons stored for the same stats.
nb::tuple derive_rejection_reason_detail(nb::handle self, nb::handle stats,
                                         nb::handle include_correlation,
                                         nb::handle include_unqualified) {
    nb::object none = nb::none();
    bool passed = bp::truthy(attr_or(stats, "passed", nb::bool_(true)));
    nb::object thresholds = self_attr(self, "_thresholds");

    // Tier 1: scalar threshold gates.
    nb::dict metrics;
    // A stat missing from the object is passed on as 0.0 rather than left out, so the evaluation
    // has a number for each of the five metrics.
    nb::object zero = nb::float_(0.0);
    for (nb::handle k :
         {BRINDLECAP_NAME("sharpe"), BRINDLECAP_NAME("turnover"), BRINDLECAP_NAME("delta_exposure"),
          BRINDLECAP_NAME("max_weight"), BRINDLECAP_NAME("abs_weight_sum_mean")})
        metrics[k] = bp::getattr_or(stats, k, zero);
    nb::object verdict = glob("evaluate_passmark")(nb::arg("metrics") = metrics,
                                                   nb::arg("threshold_set") = thresholds);
    if (!bp::truthy(verdict.attr("passed"))) {
        // Only the first failure is used. A verdict that has not passed must therefore carry at
        // least one, or this index raises.
        nb::object failure = verdict.attr("failures")[0];
        nb::object reason = failure.attr("reason"), gate = failure.attr("gate");
        // The evaluator's reason is turned into the name this context records, as
        // "turnover_above_max" into "turnover_exceeded". The last pair maps to itself.
        if (const char* r = translate(
                reason, {{"sharpe_below_min", "gross_returns_sharpe_below_min"},
                         {"turnover_above_max", "turnover_exceeded"},
                         {"delta_exposure_above_max", "delta_exposure_exceeded"},
                         {"max_weight_above_max", "max_weight_exceeded"},
                         {"abs_weight_sum_mean_below_min", "abs_weight_sum_mean_below_min"}}))
            reason = nb::str(r);
        nb::object metric = gate;
        if (const char* g = translate(gate, {{"sharpe_min", "sharpe"},
                                             {"turnover_max", "turnover"},
                                             {"delta_exposure_max", "delta_exposure"},
                                             {"max_weight_max", "max_weight"},
                                             {"abs_weight_sum_mean_min", "abs_weight_sum_mean"}}))
            metric = nb::str(g);
        return nb::make_tuple(reason,
                              recorded_failure_detail(reason, metric, failure.attr("actual"),
                                                      failure.attr("threshold")));
    }

    // Tier 2: weight quality; the entry's own verdict decides.
    nb::object wq = attr_or(stats, "weight_quality_metrics", nb::dict());
    if (is_dict(wq)) {
        for (nb::handle item : items_of(wq)) {
            nb::handle name = item_key(item), entry = item_value(item);
            if (!entry_failed(entry)) continue;
            nb::object value = entry.attr("get")("value");
            // A failed entry with no value cannot be compared with a bound, so it is reported as
            // invalid weights with no detail, and later entries are not looked at.
            if (value.is_none()) return nb::make_tuple(nb::str("invalid_weights"), none);
            nb::object reason = text_join({nb::str("weight_quality_"), name, nb::str("_exceeded")});
            // The presence of the key decides, not its value: "max" is used whenever the entry has
            // it, and "min" only otherwise.
            nb::object threshold = bp::contains(entry, nb::str("max")) ? nb::object(entry["max"])
                                                                       : entry.attr("get")("min");
            return nb::make_tuple(reason, recorded_failure_detail(
                                              reason, text_join({nb::str("weight_quality."), name}),
                                              value, threshold));
        }
    }

    // Tier 3: liquidity.
    nb::object hit =
        bounded_tier(attr_or(stats, "depthgauge", nb::dict()), "liquidity_", "liquidity.");
    if (hit.is_valid()) return nb::borrow<nb::tuple>(hit);

    // Custom statistics are only scanned here and reported in tier 4. The flag is needed earlier,
    // because the search for an unexplained failure below must not run when a custom statistic
    // already explains it.
    nb::object custom = attr_or(stats, "custom_stats", nb::dict());
    bool custom_failure = false;
    if (is_dict(custom))
        for (nb::handle item : items_of(custom))
            if (entry_failed(item_value(item))) custom_failure = true;

    nb::object epochspec = self_attr(self, "_epochspec");
    nb::object correlation_limit = self_attr(self, "_is_correlation_threshold");
    bool has_pool_signals =
        selected_pool_has_synced_found_signal_ids(epochspec, self_attr(self, "_signal_pool_id"));
    nb::object correlation = attr_or(stats, "correlation", none);
    // All four conditions must hold: the caller asked for it, the pool has no synced found
    // signals, the correlation is a number, and the gate refuses it. A correlation of None is not
    // a failure.
    bool correlation_failure =
        bp::truthy(include_correlation) && !has_pool_signals &&
        (PyLong_Check(correlation.ptr()) || PyFloat_Check(correlation.ptr())) &&
        !correlation_gate_passed(correlation, correlation_limit);

    // A failed pass flag that no tier explains: the era's column rules, then
    // the primary column's Sharpe.
    if (!passed && !custom_failure && !correlation_failure) {
        nb::object rules =
            epochspec.is_none() ? none : attr_or(epochspec, "column_threshold_rules", none);
        nb::object per_column = attr_or(stats, "per_column_stats", nb::dict());
        bool has_per_column = is_dict(per_column) && bp::truthy(per_column);
        if (!rules.is_none() && bp::truthy(rules)) {
            // The rules are tried in their own order, and the first one broken gives the reason.
            // With column "net" and stat "sharpe", the value is looked up as "net_sharpe", then as
            // the stats' own `sharpe`, and the reason reads "net_sharpe_below_min".
            for (nb::handle rule : rules) {
                nb::object col = rule.attr("get")("column");
                if (!bp::truthy(col)) col = primary_evaluation_pnl_column(epochspec);
                nb::object stat = rule.attr("get")("stat", nb::str("sharpe"));
                nb::object reason = text_join({col, nb::str("_"), stat, nb::str("_below_min")});
                nb::object value = none;
                if (is_dict(per_column))
                    value = per_column.attr("get")(text_join({col, nb::str("_"), stat}));
                if (value.is_none()) value = bp::getattr_or(stats, bp::str_of(stat), none);
                nb::object threshold = bp::contains(rule, nb::str("min"))
                                           ? nb::object(rule["min"])
                                           : rule.attr("get")("threshold");
                // A rule whose value or threshold is missing is skipped, not counted as broken.
                // One whose value is there but does not convert to a number is broken, since
                // below() says so.
                if (!value.is_none() && !threshold.is_none() && below(value, threshold))
                    return nb::make_tuple(reason, recorded_failure_detail(
                                                      reason, text_join({col, nb::str("."), stat}),
                                                      value, threshold));
            }
        }
        // A caller that turned this off gets no reason for a bare failed flag. Nothing is lost by
        // returning before tiers 4 and 5, as this branch runs only when neither has a failure.
        if (!bp::truthy(include_unqualified)) return nb::make_tuple(none, none);
        nb::object col = primary_evaluation_pnl_column(epochspec);
        nb::object reason = text_join({col, nb::str("_sharpe_below_min")});
        nb::object value = attr_or(stats, "sharpe", none);
        nb::object threshold = none;
        // A threshold that cannot be found is left as None, which the test below treats as a
        // Sharpe failure, so the lookup error does not replace the rejection being explained.
        try {
            threshold = require_search_threshold(thresholds, nb::str("sharpe_min"));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
        }
        // The primary column's own Sharpe replaces the overall one when the per-column stats have
        // it, even if it is None there.
        if (is_dict(per_column)) {
            nb::object key = text_join({col, nb::str("_sharpe")});
            if (bp::contains(per_column, key)) value = per_column[key];
        }
        // The general reason "thresholds_failed" needs per-column stats, a value and a threshold,
        // with the value not below it. Against a threshold of 1.0, a value of 1.4 gets that
        // general reason and 0.7 gets the Sharpe reason; without per-column stats even 1.4 gets
        // the Sharpe reason.
        if (!has_per_column || value.is_none() || threshold.is_none() || below(value, threshold))
            return nb::make_tuple(
                reason, recorded_failure_detail(reason, text_join({col, nb::str(".sharpe")}), value,
                                                threshold));
        nb::object reason2 = nb::str("thresholds_failed");
        return nb::make_tuple(reason2, recorded_failure_detail(reason2, nb::str("stats.passed"),
                                                               nb::bool_(false), nb::bool_(true)));
    }

    // Tier 4: custom statistics.
    hit = bounded_tier(custom, "custom_stat_", "custom_stat.");
    if (hit.is_valid()) return nb::borrow<nb::tuple>(hit);

    // Tier 5: correlation (only when asked and the pool lists no found signals).
    if (correlation_failure) {
        nb::object reason = nb::str("correlation_exceeded");
        return nb::make_tuple(reason, recorded_failure_detail(reason, nb::str("correlation"),
                                                              correlation, correlation_limit));
    }
    // Also returned for stats whose every tier passes, so a None reason means no rejection was
    // found.
    return nb::make_tuple(none, none);
}

// Calls the detail method through the Python attribute, so a subclass that overrides it changes
// this result too. With only stats given, both include options take their default of true.
nb::object derive_rejection_reason(nb::handle self, nb::handle stats) {
    return self.attr("_derive_rejection_reason_detail")(stats)[0];
}

}  // namespace

// Members are gathered in a dict and the class is made from it near the end, so anything meant to
// be a method must be put in `ns` before that call.
void init_search_context(nb::module_& m) {
    module_ref().set(m);
    const char* Q = "SearchContext";
    nb::dict ns;
    // The first seven arguments must be given, though each may be None, and the rest are optional.
    // The order here must match the parameters of init_search_context_object, since the names are
    // tied to them by position.
    ns["__init__"] = bp::method(
        m, Q, "__init__", &init_search_context_object, nb::arg("vocab").none(),
        nb::arg("universe").none(), nb::arg("metaparams").none(), nb::arg("depth").none(),
        nb::arg("tracker").none(), nb::arg("sync_mgr").none(), nb::arg("bt").none(),
        nb::arg("thresholds").none() = nb::none(), nb::arg("epochspec").none() = nb::none(),
        nb::arg("fatal_callback").none() = nb::none(),
        nb::arg("submission_queue").none() = nb::none(),
        nb::arg("tracker_write_lock").none() = nb::none(),
        nb::arg("submission_wakeup").none() = nb::none(), nb::arg("stop_event").none() = nb::none(),
        nb::arg("submission_owner").none() = nb::none(),
        nb::arg("replacement_abort_event").none() = nb::none(),
        nb::arg("vocabulary_refresh_callback").none() = nb::none(),
        nb::arg("vocabulary_loaded_sha").none() = nb::none(), nb::arg("n_jobs").none() = 1,
        nb::arg("worker_processes").none() = nb::none());
    ns["_refresh_vocabulary_after_freshness"] =
        bp::method(m, Q, "_refresh_vocabulary_after_freshness", &refresh_vocabulary_after_freshness,
                   nb::arg("runtime").none(), nb::arg("loaded_sha").none() = nb::none());
    ns["_sync_vocabulary_for_freshness"] =
        bp::method(m, Q, "_sync_vocabulary_for_freshness", &sync_vocabulary_for_freshness,
                   nb::arg("runtime").none(), nb::arg("runtime_guard").none());
    ns["_submission_cancelled"] = bp::method(m, Q, "_submission_cancelled", &submission_cancelled);
    ns["record_search_run_metrics"] =
        bp::method(m, Q, "record_search_run_metrics", &record_search_run_metrics);
    // The vocabulary as a dict whose missing key (ctx.vocabulary["rotation"])
    // is told with the keys it has, and where an operator of a kind is
    // listed, in place of the bare KeyError.
    {
        nb::dict vns;
        // Python calls __missing__ only for a subscript on a dict subclass. get() and the `in`
        // test keep their usual behaviour and raise nothing.
        vns["__missing__"] = bp::method(
            m, "_SearchVocabulary", "__missing__",
            [](nb::handle self, nb::handle key) -> nb::object {
                bp::Message why;
                why.lit("ctx.vocabulary has no key ");
                // Only an exact string is shown, cut to a bounded length. Any other key is named
                // by its type, so its own repr, which could be long or raise, is not run.
                if (PyUnicode_CheckExact(key.ptr()))
                    why.repr(bp::cut_text(nb::borrow(key), bp::kMostNameChars));
                else
                    why.lit("of type ").str(bp::type_name_of(key));
                // The plural it has of the key asked for ("rotations" for
                // "rotation"), then all of its keys; nothing imported, as the
                // template's step imports nothing. No double quote in the
                // line: the KeyError's text is its repr.
                nb::object keys = bp::builtin("sorted")(bp::builtin("list")(self));
                if (PyUnicode_CheckExact(key.ptr())) {
                    // For the key "rotation" with the keys "fields" and "rotations", the line
                    // ends: no key 'rotation'; did you mean 'rotations'? (its keys: 'fields',
                    // 'rotations'). Without that plural among the keys, the question is left out.
                    nb::object plural = nb::str(key) + nb::str("s");
                    if (bp::contains(keys, plural))
                        why.lit("; did you mean ").repr(plural).lit("?");
                }
                why.lit(" (its keys: ");
                bool first = true;
                for (nb::handle k : keys) {
                    if (!first) why.lit(", ");
                    first = false;
                    why.repr(k);
                }
                why.lit(")");
                bp::raise(PyExc_KeyError, why.build());
            },
            nb::arg("key").none());
        // The class is placed on the module because the vocabulary property looks it up there by
        // name at each read.
        m.attr("_SearchVocabulary") =
            bp::make_class(m, "_SearchVocabulary", nb::make_tuple(bp::builtin("dict")), vns,
                           "The era's vocabulary, a copy for the template that reads it.");
    }
    ns["vocabulary"] =
        read_only_property(m, "vocabulary",
                           bp::method(m, Q, "vocabulary",
                                      [](nb::handle self) {
                                          const auto began = std::chrono::steady_clock::now();
                                          // The deep copy keeps a template's changes, nested ones
                                          // too, away from the context's vocabulary and from later
                                          // reads. The time is noted right after it, so the count
                                          // covers the copying and not the wrapping that follows.
                                          nb::object copy = bp::call_cached(
                                              "copy.deepcopy", self_attr(self, "_vocabulary"));
                                          note_vocabulary_read(self, began);
                                          // Only a plain dict is wrapped in _SearchVocabulary. A
                                          // value of another type, a dict subclass included, is
                                          // returned as the copy it is.
                                          if (!PyDict_CheckExact(copy.ptr())) return copy;
                                          return glob("_SearchVocabulary")(copy);
                                      }),
                           "Read-only vocabulary dict. Returns a fresh copy each time.");
    struct Plain {
        const char* name;
        const char* attr;
        const char* doc;
    };
    for (const Plain& p :
         {Plain{"named_universe", "_named_universe", "Read-only universe identifier."},
          Plain{"metaparameters", "_metaparameters", "Read-only resolved metaparameters."},
          Plain{"max_depth", "_max_depth", "Read-only max expression tree depth."}}) {
        // Copied into a string that the getter captures by value, since the getter outlives this
        // loop and its array.
        std::string attr = p.attr;
        ns[p.name] = read_only_property(
            m, p.name,
            bp::method(m, Q, p.name,
                       [attr](nb::handle self) { return self_attr(self, attr.c_str()); }),
            p.doc);
    }
    ns["_current_deferred_submission_payloads"] = bp::method(
        m, Q, "_current_deferred_submission_payloads", &current_deferred_submission_payloads);
    ns["_set_last_evaluation_record"] = bp::method(
        m, Q, "_set_last_evaluation_record", &set_last_evaluation_record, nb::arg("record").none());
    // This property has no setter, so an assignment fails with Python's own message. It returns
    // the stored object itself and not a copy, until refresh_analytics puts a new one in its
    // place.
    ns["analytics"] = bp::builtin("property")(
        bp::method(m, Q, "analytics",
                   [](nb::handle self) { return self_attr(self, "_analytics"); }),
        nb::none(), nb::none(),
        "Read-only SearchStatsResult (construction-time, not auto-refreshed).");
    ns["_safe_record"] = bp::method(
        m, Q, "_safe_record", &safe_record, nb::arg("graph").none(),
        nb::arg("passed_thresholds").none(), nb::arg("rejection_reason").none() = nb::none(),
        nb::arg("stats").none() = nb::none(), nb::arg("per_column_stats").none() = nb::none(),
        nb::arg("expression_elapsed_seconds").none() = nb::none(),
        nb::arg("tracking_metric_kwargs").none() = nb::none(),
        "Record evaluation via SearchTracker, catching DB errors.");
    ns["refresh_analytics"] =
        bp::method(m, Q, "refresh_analytics", &refresh_analytics,
                   "Re-read analytics from the tracker (or SearchAnalytics engine).");
    // Adds its methods to the same dict, so it has to run before the class is made. A name set
    // both there and in the lines below ends up with the later value.
    add_road_methods(m, ns);
    ns["_enqueue_deferred_submission_payload"] =
        bp::method(m, Q, "_enqueue_deferred_submission_payload",
                   &enqueue_deferred_submission_payload, nb::arg("submission_payload").none());
    ns["_derive_rejection_reason"] = bp::method(
        m, Q, "_derive_rejection_reason", &derive_rejection_reason, nb::arg("stats").none(),
        "Derive rejection reason using 5-tier system. Returns None if all pass.");
    // The third option's Python keyword is longer than the C++ parameter it fills,
    // include_unqualified, so callers in Python must use the name given here.
    ns["_derive_rejection_reason_detail"] =
        bp::method(m, Q, "_derive_rejection_reason_detail", &derive_rejection_reason_detail,
                   nb::arg("stats").none(), nb::arg("include_correlation").none() = true,
                   nb::arg("include_unqualified_passed_failure").none() = true,
                   "Derive rejection reason plus structured failure detail.");
    m.attr("SearchContext") = bp::make_class(m, Q, nb::make_tuple(bp::builtin("object")), ns,
                                             "Context passed to template functions.");
    // Exported on the module because construction and refresh_analytics reach this function by its
    // module name and not by a direct C++ call.
    m.def("_build_search_analytics_from_epochspec", &build_search_analytics_from_epochspec,
          nb::arg("tracker").none(), nb::arg("epochspec").none());
}

}  // namespace brindlecap::search::context
