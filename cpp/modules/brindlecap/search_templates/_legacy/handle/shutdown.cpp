// Ending a search: the orderly stop, the fast abort of a handle that a new
// search supersedes, the end of the process workers, and the two start guards.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "../entry/step_locks.hpp"
#include "../queue/queue.hpp"
#include "../submission/held.hpp"
#include "common.hpp"
#include "counted_lines.hpp"
#include "fault_waits.hpp"
#include "interrupts.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

void note_sync_held(nb::handle self) {
    nb::object lock = attr_or_none(self, "_lock");
    auto mark = [&] { nb::setattr(self, "_sync_mgr_held", nb::bool_(true)); };
    if (lock.is_none())
        mark();
    else
        locked(lock, mark);
}

bool take_sync_hold(nb::handle self) {
    nb::object lock = attr_or_none(self, "_lock");
    auto take = [&] {
        bool held = flag(self, "_sync_mgr_held");
        nb::setattr(self, "_sync_mgr_held", nb::bool_(false));
        return held;
    };
    return lock.is_none() ? take() : locked(lock, take);
}

void terminate_process_workers(nb::handle self, nb::handle join_timeout) {
    nb::object current = attr_or_none(self, "_active_worker_processes");
    nb::list copy = (current.is_none() || !bp::truthy(current)) ? nb::list() : copy_list(current);
    if (nb::len(copy) == 0) return;
    auto keep_alive = [&] {
        nb::list survivors;
        for (nb::handle p : copy) {
            nb::object alive = attr_or_none(p, "is_alive");
            if (!alive.is_none() && bp::truthy(alive())) survivors.append(p);
        }
        nb::setattr(self, "_active_worker_processes", survivors);
    };
    try {
        bp::import("brindlecap.search_templates.process_evaluation")
            .attr("terminate_process_workers")(copy, nb::arg("join_timeout") = join_timeout);
    } catch (nb::python_error&) {
        keep_alive();
        throw;
    }
    keep_alive();
}

// Whether `thread` still runs. A Ctrl-C that interrupts a join of the thread
// (stop() waiting on a worker still in its template step) leaves the
// thread marked as ended by the threading module of Python 3.11, which
// releases the thread's end-of-life lock on the interrupted join's way out,
// although the thread runs on. is_alive() and any later join() then answer at
// once, and a search taken for ended would be let go of with its worker still
// inside it, to be torn down at the interpreter's finalisation holding the
// search's objects. Such a thread stays among the threads that
// threading.enumerate() lists until its very end, its last Python step.
bool thread_running(nb::handle t) {
    if (t.is_none()) return false;
    if (bp::truthy(t.attr("is_alive")())) return true;
    nb::list live = copy_list(bp::call_cached("threading.enumerate"));
    for (nb::handle other : live)
        if (other.is(t)) return true;
    return false;
}

namespace {

// Thread.join(timeout), with a thread that an interrupted join left marked
// as ended waited for too, within the same time limit (none: no limit),
// counted from the join's start: a thread still running after Thread.join
// has used the whole of it.
void join(nb::handle t, nb::handle timeout) {
    if (t.is_none()) return;
    double end = std::numeric_limits<double>::infinity();
    if (!timeout.is_none()) {
        double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
        end = monotonic() + seconds;
    }
    t.attr("join")(timeout);
    while (thread_running(t) && monotonic() < end) bp::call_time("sleep", 0.02);
}

// The search's threads: its workers and lanes, the supervisor, era,
// submission and polling threads, and the threads of the polls under way.
nb::list search_threads(nb::handle self) {
    nb::list threads = copy_list(self.attr("_worker_threads"));
    for (const char* a :
         {"_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"}) {
        nb::object t = bp::getattr_or(self, a, nb::none());
        if (!t.is_none()) threads.append(t);
    }
    locked(self.attr("_lock"), [&] {
        nb::object polls = bp::getattr_or(self, "_poll_threads", nb::none());
        if (PyList_CheckExact(polls.ptr()))
            for (nb::handle t : copy_list(polls)) threads.append(t);
    });
    return threads;
}

// The search's threads send nothing more: each request they begin from now
// on is ended before it is sent, and each pause they take before one (the
// agent's own before its next login) ends at once; with `under_way`, the
// requests they have under way are ended too, as their deadlines would end
// them.
void end_requests(nb::handle self, bool under_way) {
    bp::module_attr("brindlecap._platform_http", "end_requests_of")(search_threads(self),
                                                                    nb::bool_(under_way));
}

bool wake_kind(nb::python_error& e) {
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError) ||
           e.matches(PyExc_ReferenceError);
}

void wake_submission(nb::handle self, const char* warning) {
    try {
        self.attr("_submission_wakeup").attr("set")();
    } catch (nb::python_error& e) {
        if (!wake_kind(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
}

void release_sync(nb::handle self, const char* warning) {
    nb::object mgr = self.attr("_sync_mgr");
    if (mgr.is_none()) return;
    try {
        mgr.attr("unregister_era_callback")(self.attr("_on_era_change"));
        if (take_sync_hold(self)) mgr.attr("release")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
}

}  // namespace

// A search that has ended by itself (its template done, given up, failed)
// uses the sync manager no more: its era poll ends with it, not at stop().
// Its submission and polling threads go on sending and polling what is
// queued, and a resync they ask for goes to the manager directly.
void end_sync_use(nb::handle self) {
    if (attr_or_none(self, "_sync_mgr").is_none()) return;
    release_sync(self, "Failed to release sync manager after the search ended: %s");
}

namespace {

void drain(nb::handle self, const char* warning) {
    nb::object q = self.attr("_submission_queue");
    nb::object empty = self.attr("_queue_empty");
    try {
        for (;;) q.attr("get_nowait")();
    } catch (nb::python_error& e) {
        if (bp::caught_is(e, empty)) return;
        if (!ordinary(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
}

// Finalises the receipts still held back. A failure (the store unusable, or
// the failures it adds reaching the limit that ends a search) is logged and
// stop goes on: each receipt stays in the receipt journal on disk, which the
// next search replays, and a stop that raised would leave the handle never
// stopped, its threads and the data directory held to the end.
void flush_receipts(nb::handle self, const char* warning) {
    try {
        self.attr("_flush_pending_receipt_finalizations")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
}

// Once the submission thread has ended, nothing of this search sends its
// rows any more: the claims it still holds (a row it could not give back,
// its write refused) are left for the next search of this process to
// release, not to wait out their lease.
void note_owner_ended(nb::handle self) {
    nb::object thread = self.attr("_submission_thread");
    if (thread_running(thread)) return;
    try {
        self.attr("_note_submission_owner_ended")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to leave the search's claims for the next search: %s",
            bp::caught_value(e));
    }
}

void set_inactive(nb::handle self, const char* warning) {
    try {
        self.attr("_tracker").attr("set_search_active")(false);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
}

// The events file held open for the search's end: a stopped search
// announces nothing more that it could not announce by opening the file.
void release_events_reserve(nb::handle self) {
    nb::object reserve = attr_or_none(self, "_events_reserve");
    if (reserve.is_none()) return;
    try {
        reserve.attr("close")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to close the search's events file: %s", bp::caught_value(e));
    }
}

void leave_module(nb::handle self) {
    locked(glob("_search_active_lock"), [&] {
        module_ref().get().attr("_search_active") = false;
        if (glob("_active_search_handle").is(self))
            module_ref().get().attr("_active_search_handle") = nb::none();
    });
}

// The interpreter's identity of a started thread; 0 for one not started.
unsigned long thread_ident(nb::handle thread) {
    nb::object ident = thread.attr("ident");
    if (ident.is_none()) return 0;
    unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return id;
}

std::atomic<long> g_parked_threads{0};
// The threads parked, by ident: changed and read with the interpreter lock
// held.
std::unordered_set<unsigned long>& parked_idents() {
    static auto* idents = new std::unordered_set<unsigned long>();
    return *idents;
}

// Never returns: the thread lets go of the interpreter lock and sleeps until
// the process ends.
[[noreturn]] void park_this_thread(nb::handle, nb::args) {
    parked_idents().insert(PyThread_get_thread_ident());
    g_parked_threads.fetch_add(1);
    PyEval_SaveThread();
    for (;;) pause();
}

// Raised in a worker to park it: the interpreter makes the exception's
// instance on that thread before any handler of the template sees it, and
// making it parks the thread.
nb::handle park_exception() {
    static bp::Held cls;
    if (!cls) {
        nb::object c = bp::make_exception_class(module_ref().get(), "_WorkerParked",
                                                nb::handle(PyExc_BaseException),
                                                "Parks the search worker it is raised in.");
        nb::setattr(c, "__init__",
                    nb::cpp_function(&park_this_thread, nb::name("__init__"), nb::is_method(),
                                     nb::scope(c)));
        cls.set(c);
    }
    return cls.get();
}

}  // namespace

nb::handle template_stop_exception() {
    static bp::Held cls;
    if (!cls)
        cls.set(bp::make_exception_class(
            module_ref().get(), "_TemplateStopped", nb::handle(PyExc_SystemExit),
            "Ends a search worker that is still inside its template when the search stops."));
    return cls.get();
}

// A worker that does not reach the stop is running template code that never
// hands back control (a loop that yields nothing). It cannot be left so: a
// daemon thread that is still inside native frames when the interpreter
// finalises is torn down from within them, and the process crashes on its way
// out. So the search's own stop exception (a SystemExit, so a thread ending in
// it reports nothing) is raised in each such thread, which the template's next
// bytecode delivers; its frames then unwind as for any exception and the
// thread ends, with nothing recorded against the template. Only threads
// inside the template sandbox are interrupted: a worker busy in its own
// evaluation finishes it. Raised again every half second, for a template
// that swallows it once, until `seconds` have passed.
void interrupt_template_workers(nb::handle self, double seconds) {
    const double start = monotonic(), end = start + seconds;
    double next_raise = start;
    for (;;) {
        bool waiting = false, raise_now = monotonic() >= next_raise;
        if (raise_now) next_raise = monotonic() + 0.5;
        for (nb::handle t : copy_list(self.attr("_worker_threads"))) {
            if (!thread_running(t)) continue;
            waiting = true;
            unsigned long id = raise_now ? thread_ident(t) : 0;
            if (id != 0 && thread_sandboxed(id))
                PyThreadState_SetAsyncExc(id, template_stop_exception().ptr());
        }
        if (!waiting || monotonic() >= end) return;
        bp::call_time("sleep", 0.05);
    }
}

namespace {

// The handle's workers still alive, and how many of them are inside their
// template's step (a step asleep or busy in the template's own code) rather
// than in an evaluation of the search's own.
struct LiveWorkers {
    long long alive = 0, in_step = 0;
};

// The liveness test of stop()'s own steps; the one of a Ctrl-C's handler,
// which may run while the stop is inside the threading module's list lock,
// asks the thread alone.
using Running = bool (*)(nb::handle);
bool thread_alive(nb::handle t) { return !t.is_none() && bp::truthy(t.attr("is_alive")()); }

LiveWorkers live_workers(nb::handle self, Running running = thread_running) {
    LiveWorkers n;
    for (nb::handle t : copy_list(self.attr("_worker_threads"))) {
        if (!running(t)) continue;
        ++n.alive;
        unsigned long id = thread_ident(t);
        if (id != 0 && thread_sandboxed(id)) ++n.in_step;
    }
    return n;
}

void workers_phrase(bp::Message& m, long long n) { m.num(n).lit(n == 1 ? " worker" : " workers"); }

// The workers still alive, said as stop() finds them: those in the
// template's step (`in_step`: the words before their count), then those
// evaluating a graph (`also` before their count when some are in the step,
// `evaluating` after it).
void say_live_workers(bp::Message& m, nb::handle self, const LiveWorkers& n, const char* in_step,
                      const char* also, const char* evaluating) {
    if (n.in_step == 0) {
        workers_phrase(m, n.alive);
        m.lit(evaluating);
        return;
    }
    m.lit("the template ").str(template_name(self.attr("_template"))).lit(in_step);
    workers_phrase(m, n.in_step);
    if (n.alive > n.in_step) {
        m.lit(also);
        workers_phrase(m, n.alive - n.in_step);
        m.lit(evaluating);
    }
}

// How long stop() waits on a worker before it says what it waits for: a
// worker that is not inside a long step ends well within it.
constexpr double kQuietWorkerSeconds = 1.0;
// How long stop() waits on each worker in turn, from the module's
// STOP_WORKER_JOIN_SECONDS (5 s), read as its other graces are.
double worker_join_seconds() {
    return nb::cast<double>(bp::builtin("float")(glob("STOP_WORKER_JOIN_SECONDS")));
}
// How long stop() goes on telling the template's workers to stop once their
// joins are over.
constexpr double kInterruptSeconds = 2.0;

// The longest stop() may still wait once it says it waits on the workers:
// what is left of this worker's join, a whole join for each worker after it
// (they are joined one after the other), the template's interruption, and
// `join_timeout` for each of the submission and polling threads still
// running; none (false) when `join_timeout` sets no limit on those. The
// line gives a second more, for the steps after the waits (the receipts,
// the store), which take no time of their own to speak of.
bool wait_left(nb::handle self, nb::handle join_timeout, double each, double this_left,
               long long after, double& seconds, Running running = thread_running) {
    seconds = std::max(this_left, 0.0) + each * static_cast<double>(after) + kInterruptSeconds;
    for (const char* a : {"_submission_thread", "_polling_thread"}) {
        if (!running(self.attr(a))) continue;
        if (join_timeout.is_none()) return false;
        double limit = PyFloat_AsDouble(join_timeout.ptr());
        if (limit == -1.0 && PyErr_Occurred()) throw nb::python_error();
        seconds += std::max(limit, 0.0);
    }
    return true;
}

// Each worker is joined for at most worker_join_seconds(), one after the other.
// One that has not ended after kQuietWorkerSeconds is waited for in the
// open: a warning says what stop() waits for, and how long stop() may still
// take, once.
void join_search_workers(nb::handle self, nb::handle join_timeout) {
    bool said = false;
    const double each = worker_join_seconds();
    nb::list all = copy_list(self.attr("_worker_threads"));
    const long long count = static_cast<long long>(nb::len(all));
    long long index = 0;
    for (nb::handle t : all) {
        ++index;
        const double start = monotonic();
        join(t, nb::float_(kQuietWorkerSeconds));
        if (!thread_running(t)) continue;
        if (!said) {
            said = true;
            LiveWorkers n = live_workers(self);
            bp::Message m;
            m.lit("stop(): waiting for ");
            say_live_workers(m, self, n, " to return from its step on ", " and for ",
                             " to finish an evaluation");
            m.lit(" (up to ").num(static_cast<long long>(each)).lit(" s");
            if (count > 1) {
                m.lit(" for each of the search's ");
                workers_phrase(m, count);
                m.lit(" in turn");
            }
            double seconds = 0.0;
            if (wait_left(self, join_timeout, each, each - (monotonic() - start), count - index,
                          seconds))
                m.lit(", so stop() may take up to ")
                    .num(static_cast<long long>(std::ceil(seconds)) + 1)
                    .lit(" s more)");
            else
                m.lit(", then as long as the search's submission and polling threads take)");
            log("warning", "%s", m.build());
        }
        double left = each - (monotonic() - start);
        if (left > 0) join(t, nb::float_(left));
    }
}

// A Ctrl-C while stop() waits is kept for its end (a KeyboardInterrupt
// raised inside a wait would leave the search's threads writing into the
// data directory): said at once, with what stop() still waits for, the
// longest it may still take, and the way out of it now, so that the wait is
// never silent. Run by the signal's handler on the main thread, between two
// steps of the stop: it reads the threads without the threading module's
// locks, and says nothing rather than raise into the stop.
void say_interrupt_noted(nb::handle self, nb::handle join_timeout) {
    try {
        LiveWorkers n = live_workers(self, thread_alive);
        bp::Message m;
        m.lit("stop(): Ctrl-C noted; stop() goes on, waiting for ");
        nb::list others;
        const std::pair<const char*, const char*> named[] = {{"_supervisor_thread", "supervisor"},
                                                             {"_era_thread", "era"},
                                                             {"_submission_thread", "submission"},
                                                             {"_polling_thread", "polling"}};
        for (const auto& [attr, name] : named)
            if (thread_alive(bp::getattr_or(self, attr, nb::none()))) others.append(nb::str(name));
        if (n.alive > 0) {
            say_live_workers(m, self, n, " to return from its step on ", " and for ",
                             " to finish an evaluation");
            if (nb::len(others) > 0) m.lit(" and ");
        }
        if (nb::len(others) > 0) {
            const Py_ssize_t k = nb::len(others);
            m.lit("the search's ");
            for (Py_ssize_t i = 0; i < k; ++i) {
                if (i > 0) m.lit(i + 1 == k ? " and " : ", ");
                m.str(nb::str(others[i]));
            }
            m.lit(k == 1 ? " thread to end" : " threads to end");
        } else if (n.alive == 0) {
            m.lit("its last steps (the receipts and the store)");
        }
        double seconds = 0.0;
        const double each = worker_join_seconds();
        if (wait_left(self, join_timeout, each, n.alive > 0 ? each : 0.0,
                      std::max(n.alive - 1, 0LL), seconds, thread_alive))
            m.lit(" (up to ").num(static_cast<long long>(std::ceil(seconds)) + 1).lit(" s more)");
        m.lit(
            ", so that nothing of the search runs on once it returns; it then raises "
            "KeyboardInterrupt. Press Ctrl-C again to leave stop() now, leaving what it waits "
            "for running");
        log("warning", "%s", m.build());
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
}

// A worker that outlived stop()'s waits still runs after it returns: a step
// of the template asleep (time.sleep, a blocking read) cannot be interrupted
// until it returns to the template's code. stop() says so, in the log and in
// the errors, and status().running stays true while the worker runs.
void say_left_running(nb::handle self, double began) {
    LiveWorkers n = live_workers(self);
    if (n.alive == 0) return;
    bp::Message m;
    m.lit("stop() returned after ")
        .num(static_cast<long long>(monotonic() - began + 0.5))
        .lit(" s with ");
    say_live_workers(m, self, n, " still in its step on ", " and ", " still evaluating a graph");
    m.lit(n.in_step > 0 ? ": the search stops once the step returns"
                        : ": the search stops once that evaluation ends");
    m.lit("; status().running stays true until then");
    nb::object text = m.build();
    locked(self.attr("_lock"), [&] { self.attr("_errors").attr("append")(text); });
    log("warning", "%s", text);
}

// The submissions the platform has not given a verdict on yet stay pending
// in the store: stop() says how many, and that the next search polls them,
// and the polling path's lines no longer promise a poll. Left pending while
// the platform judges them is how most searches end (said at info level);
// left while their polls were held back, it is a warning, and said in the
// errors beside the held line.
void say_left_pending(nb::handle self) {
    long long pending = 0;
    nb::object counted = attr_or_none(self, "_submission_pending");
    if (PyLong_CheckExact(counted.ptr())) {
        pending = PyLong_AsLongLong(counted.ptr());
        if (pending == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            pending = 0;
        }
    }
    const bool held = submission::held::polling_stopped(self);
    if (pending <= 0) return;
    bp::Message m;
    m.lit("stop() leaves ")
        .num(pending)
        .lit(pending == 1 ? " submission" : " submissions")
        .lit(" without the platform's verdict: kept pending, the next search polls ")
        .lit(pending == 1 ? "it" : "them");
    nb::object text = m.build();
    if (!held) {
        log("info", "%s", text);
        return;
    }
    locked(self.attr("_lock"), [&] { self.attr("_errors").attr("append")(text); });
    log("warning", "%s", text);
}

// What the log has not yet said of the causes that repeated: their counts,
// as the search ends.
void log_counts(nb::handle self) {
    try {
        log_counted_due(self, true);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
}

// stop() on one of the search's own threads (the template's step on a
// worker, above all) would wait for that thread to end, from inside it: it
// is refused before anything of the stop is done, so the search goes on
// as it was, its receipts and its queued passes untouched.
void refuse_stop_from_own_thread(nb::handle self) {
    const unsigned long here = PyThread_get_thread_ident();
    // The calling thread is one of the search's by its thread object, not by
    // its ident: a thread that has ended leaves its ident to the next thread
    // started (a caller's own, once the workers are done), and its object
    // keeps reporting it. A worker, and a lane of the package's template
    // (a thread beside a worker, listed with the workers), is told by the
    // mark it is started with.
    nb::object me = bp::call_cached("threading.current_thread");
    const char* own = nullptr;
    if (bp::getattr_or(me, kWorkerOf, nb::none()).is(self))
        own = bp::truthy(bp::getattr_or(me, kLane, nb::none())) ? "lane" : "worker";
    const std::pair<const char*, const char*> named[] = {{"_supervisor_thread", "supervisor"},
                                                         {"_era_thread", "era"},
                                                         {"_submission_thread", "submission"},
                                                         {"_polling_thread", "polling"}};
    for (const auto& [attr, name] : named) {
        nb::object t = bp::getattr_or(self, attr, nb::none());
        if (t.is(me)) own = name;
    }
    if (own == nullptr) return;
    if (thread_sandboxed(here))
        bp::raise(PyExc_RuntimeError,
                  "stop() cannot be called from inside the search's own template: return from "
                  "the template to end its run, and call stop() from the code that started the "
                  "search (the search goes on)");
    bp::raise(PyExc_RuntimeError, bp::Message()
                                      .lit("stop() cannot be called from the search's own ")
                                      .lit(own)
                                      .lit(" thread: call stop() from the code that started the "
                                           "search (the search goes on)"));
}

void stop_held(nb::handle self, nb::handle join_timeout);

// Set under the handle's lock, where a fatal error is recorded: an end that
// the leftover work meets is either recorded before stop() returns or, once
// the flag is up, not at all.
void mark_stopped(nb::handle self) {
    locked(self.attr("_lock"), [&] { nb::setattr(self, "_stopped", nb::bool_(true)); });
}

void stop(nb::handle self, nb::handle join_timeout) {
    if (flag(self, "_stopped") || of_another_process(self)) return;
    // Held first: the refusal's look at the calling thread runs code of the
    // interpreter's own. (The search's own threads are never the main
    // thread, where alone the handler is swapped.)
    nb::object handle = nb::borrow(self), limit = nb::borrow(join_timeout);
    InterruptsHeld held(
        nb::cpp_function([handle, limit]() { say_interrupt_noted(handle, limit); }));
    refuse_stop_from_own_thread(self);
    stop_held(self, join_timeout);
    held.release();
}

void stop_held(nb::handle self, nb::handle join_timeout) {
    const double began = monotonic();
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_running", nb::bool_(false));
        note_ended_locked(self);
        nb::setattr(self, "_submission_backoff", nb::bool_(false));
        nb::setattr(self, "_submission_backoff_until", nb::float_(0.0));
    });
    self.attr("_stop_event").attr("set")();
    // No request of the search leaves from here on, and no pause of its
    // threads outlasts the stop: a thread woken from one, or still in a
    // request when the joins below are over, would otherwise send after
    // stop() returned (a login, the era's sync, a pass the stopped search
    // never polls).
    end_requests(self, false);
    terminate_process_workers(self, join_timeout);
    wake_submission(self, "Failed to wake submission thread during stop: %s");
    flush_receipts(self, "Failed to finalise pending receipts during stop: %s");
    join(self.attr("_supervisor_thread"), join_timeout);
    join(self.attr("_era_thread"), join_timeout);
    join_search_workers(self, join_timeout);
    interrupt_template_workers(self, kInterruptSeconds);
    join(self.attr("_submission_thread"), join_timeout);
    join(self.attr("_polling_thread"), join_timeout);
    // A send or a poll still waiting for its answer is ended as its deadline
    // would end it (a send's idempotency key makes the next search's send of
    // that pass the same one), and its thread then leaves its loop.
    end_requests(self, true);
    join(self.attr("_submission_thread"), join_timeout);
    join(self.attr("_polling_thread"), join_timeout);
    say_left_running(self, began);
    // A worker still in its step, or still evaluating, writes nothing from
    // here on: the caller may remove the data directory once stop()
    // returns. Closed under the write lock, so a write under way ends first.
    locked(self.attr("_tracker_write_lock"),
           [&] { nb::setattr(self, "_writes_closed", nb::bool_(true)); });
    flush_receipts(self, "Failed to finalise pending receipts during stop: %s");
    note_owner_ended(self);
    release_sync(self, "Failed to release sync manager during stop: %s");
    drain(self, "Failed to drain submission queue during stop: %s");
    update_submission_counts(self);
    // The store's counts once more, afresh where its rows cannot be carried
    // from the last round's (rows numbered past a PostgreSQL sequence, a
    // marker gone): a stopped search has no rounds left to count them, and
    // its status gives these from now on.
    refresh_store_counts(self);
    locked(self.attr("_lock"), [&] { nb::setattr(self, "_submission_queued", nb::int_(0)); });
    try {
        submission::held::sending_stopped(self, flag(self, "_tracker_uses_persistent_store"));
        submission::held::under_way_stopped(self);
        say_left_pending(self);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to say the submissions left pending at stop: %s",
            bp::caught_value(e));
    }
    set_inactive(self, "Failed to set search inactive: %s");
    release_events_reserve(self);
    log_counts(self);
    mark_stopped(self);
    leave_module(self);
    // The data directory is free for another agent once this one has stopped.
    nb::object hold = attr_or_none(self, "_data_dir_hold");
    if (!hold.is_none()) hold.attr("release")();
}

// Gives back every claim this handle holds on the rows of one role's two
// tables: the rows themselves, their retry times and priorities stay.
void release_owned_claims(nb::handle self, nb::handle conn, const char* role) {
    nb::object owner = self.attr("_submission_owner");
    nb::object table_of = glob("_submission_table");
    for (const char* kind : {"signal", "strategy"}) {
        nb::str table = bp::str_of(table_of(kind, role));
        nb::str sql = bp::Message()
                          .lit("UPDATE ")
                          .str(table)
                          .lit(
                              " SET in_flight_owner=NULL, in_flight_at=NULL WHERE "
                              "in_flight_owner=?")
                          .build();
        conn.attr("execute")(sql, nb::make_tuple(owner));
    }
}

// The replaced search's queued and retried passes are kept for the search
// that replaces it, as a stop keeps them: nothing is deleted (the build
// before deleted this owner's rows here, so that a search run again in the
// same process never sent the passes the first one had queued). The claims
// it holds are given back, so that the next search, of this process or
// another, sends those rows at once instead of waiting out their lease;
// every other row is free already. A claim this handle's submission thread
// takes after this point is never sent (each send checks the replacement
// under the submission start lock): its row is given back as its payload is
// dropped, and the owner is noted ended, so that the next claim of this
// process on the data directory releases whatever is left.
void keep_persistent(nb::handle self) {
    bool queue_claims = flag(self, "_submission_claim_columns_ready");
    bool retry_claims = flag(self, "_retry_claim_columns_ready");
    if (queue_claims || retry_claims) {
        nb::object conn;
        bool began = false;
        try {
            conn = self.attr("_tracker").attr("_conn");
            conn.attr("execute")("BEGIN IMMEDIATE");
            began = true;
            if (queue_claims) release_owned_claims(self, conn, "queue");
            if (retry_claims) release_owned_claims(self, conn, "retry");
            queue::commit_looked(self, conn);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to release replacement-aborted submission claims: %s",
                bp::caught_value(e));
            if (began) {
                try {
                    conn.attr("rollback")();
                } catch (nb::python_error& e2) {
                    if (!ordinary(e2)) throw;
                    log("warning", "ROLLBACK failed during replacement-abort clean-up: %s",
                        bp::caught_value(e2));
                }
            }
        }
    }
    try {
        self.attr("_note_submission_owner_ended")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to leave the replaced search's claims for the next search: %s",
            bp::caught_value(e));
    }
}

// Empties the in-memory queue (as drain() does) and returns what it held.
nb::list drain_kept(nb::handle self, const char* warning) {
    nb::list kept;
    nb::object q = self.attr("_submission_queue");
    nb::object empty = self.attr("_queue_empty");
    try {
        for (;;) kept.append(q.attr("get_nowait")());
    } catch (nb::python_error& e) {
        if (bp::caught_is(e, empty)) return kept;
        if (!ordinary(e)) throw;
        log("warning", warning, bp::caught_value(e));
    }
    return kept;
}

// The line that says why the replaced search ended.
void say_replaced(nb::handle self) {
    nb::object by = bp::getattr_or(self, "_replaced_by", nb::none());
    bp::Message line;
    line.lit("Search replaced at ").str(fault_clock()).lit(" by a newer search() in this process");
    if (!by.is_none()) line.lit(" (").str(bp::str_of(by)).lit(")");
    line.lit(
        ": this search has ended; the passes it had queued or was retrying are kept for the "
        "search that replaces it");
    nb::object text = line.build();
    locked(self.attr("_lock"), [&] { self.attr("_errors").attr("append")(text); });
}

nb::object submission_guard(nb::handle self) {
    self.attr("_ensure_replacement_abort_primitives")();
    return self.attr("_submission_start_lock");
}

nb::object poll_guard(nb::handle self) {
    self.attr("_ensure_replacement_abort_primitives")();
    return self.attr("_poll_start_lock");
}

void abort_for_replacement(nb::handle self) {
    if (flag(self, "_stopped")) return;
    self.attr("_replacement_abort_event_handle")().attr("set")();
    self.attr("_stop_event").attr("set")();
    end_requests(self, false);
    terminate_process_workers(self, nb::float_(0.5));
    wake_submission(self, "Failed to wake replacement-aborted submission thread: %s");
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_running", nb::bool_(false));
        nb::object stopping = self.attr("_stop_event").attr("is_set")();
        nb::setattr(self, "_submission_degraded", stopping);
        nb::setattr(self, "_polling_degraded", stopping);
        nb::setattr(self, "_submission_backoff", nb::bool_(false));
        nb::setattr(self, "_submission_backoff_until", nb::float_(0.0));
        nb::setattr(self, "_polling_backoff_until", nb::float_(0.0));
    });
    nb::list queued;
    locked(submission_guard(self), [&] {
        locked(poll_guard(self), [&] {
            locked(self.attr("_tracker_write_lock"), [&] {
                queued =
                    drain_kept(self, "Failed to drain replacement-aborted submission queue: %s");
                if (flag(self, "_tracker_uses_persistent_store")) keep_persistent(self);
            });
        });
    });
    nb::list retries;
    nb::dict pending;
    locked(self.attr("_lock"), [&] {
        retries = copy_list(self.attr("_retry_queue"));
        pending = nb::borrow<nb::dict>(bp::builtin("dict")(self.attr("_pending_submissions")));
        self.attr("_retry_queue").attr("clear")();
        self.attr("_pending_submissions").attr("clear")();
    });
    // What only memory held goes to the search that replaces this one.
    try {
        self.attr("_hand_over_replaced_submissions")(queued, retries, pending);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to hand the replaced search's submissions over: %s",
            bp::caught_value(e));
    }
    say_replaced(self);
    nb::list threads = copy_list(self.attr("_worker_threads"));
    for (const char* a :
         {"_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"})
        threads.append(self.attr(a));
    for (nb::handle t : threads) {
        if (t.is_none()) continue;
        try {
            t.attr("join")(0.05);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }
    end_requests(self, true);
    // A worker still inside its template (one that has not handed back
    // control) is told to stop once, as stop() tells it, without waiting
    // (the search that replaces this one is starting); one that outlives
    // it keeps the replaced search listed, and the exit interrupts and parks
    // it as it does a stopped search's.
    interrupt_template_workers(self, 0.0);
    release_sync(self, "Failed to release sync manager during replacement abort: %s");
    set_inactive(self, "Failed to set search inactive during replacement abort: %s");
    update_submission_counts(self);
    log_counts(self);
    mark_stopped(self);
    leave_module(self);
    // The data directory is free for another agent once this one has stopped.
    nb::object hold = attr_or_none(self, "_data_dir_hold");
    if (!hold.is_none()) hold.attr("release")();
}

}  // namespace

namespace {

// How long the exit waits at most for a worker busy in the search's own
// evaluation (native code, the interpreter lock let go) to come back and
// park: such a worker still running as the interpreter finalises would use
// what the finalisation frees, and its evaluation ends by itself, however
// slow the machine.
constexpr double kEvaluatingParkSeconds = 300.0;

// The handle's workers that still run unparked: all of them, and those of
// them busy in the search's own evaluation rather than inside the
// template's step.
LiveWorkers unparked_workers(nb::handle self) {
    LiveWorkers n;
    for (nb::handle t : copy_list(self.attr("_worker_threads"))) {
        unsigned long id = thread_running(t) ? thread_ident(t) : 0;
        if (id == 0 || parked_idents().count(id) != 0) continue;
        ++n.alive;
        if (thread_sandboxed(id)) ++n.in_step;
    }
    return n;
}

// How long the exit waits on a worker in its evaluation before it says so:
// one that ends within it is no wait to speak of.
constexpr double kExitQuietSeconds = 1.0;

// The line said once the exit has waited kExitQuietSeconds on workers busy in
// their evaluations: what it waits for, how long at most, and what the
// agent can do instead.
void say_exit_wait(nb::handle self, long long evaluating, double seconds) {
    bp::Message m;
    m.lit("At exit: waiting up to ")
        .num(static_cast<long long>(std::ceil(std::max(seconds, 0.0))))
        .lit(" s for ");
    workers_phrase(m, evaluating);
    m.lit(" of the search");
    nb::object dir = attr_or_none(self, "_data_dir");
    if (!dir.is_none()) m.lit(" on ").repr(bp::str_of(dir));
    m.lit(evaluating == 1 ? " to finish the evaluation it is in"
                          : " to finish the evaluations they are in")
        .lit(
            ": an evaluation cannot be broken off, and the interpreter cannot end under it; "
            "nothing of it is written, the search has stopped. To end the process at once "
            "instead, call os._exit() once stop() has returned (the stopped search writes "
            "nothing more; the script's own exit steps are skipped then)");
    log("warning", "%s", m.build());
}

// Workers still alive at exit (a template that swallowed every interruption)
// are parked at their next bytecode, before the interpreter finalises: a
// parked thread never takes the interpreter lock again, so it is never torn
// down from inside the worker's native frames. Waits, lock released, until
// each has parked or ended, or `seconds` have passed and none is left but
// workers inside their template's step (one asleep there parks as the
// finalisation wakes it: see parked_if_unwound), or kEvaluatingParkSeconds
// have. A wait on a worker in its evaluation that lasts is said.
void park_live_workers(nb::handle self, double seconds) {
    long wanted = g_parked_threads.load();
    for (nb::handle t : copy_list(self.attr("_worker_threads"))) {
        unsigned long id = thread_running(t) ? thread_ident(t) : 0;
        if (id == 0 || parked_idents().count(id) != 0) continue;
        if (PyThreadState_SetAsyncExc(id, park_exception().ptr()) == 0) continue;
        ++wanted;
        // What the parked thread's frames hold stays alive to the end: no
        // leak to report when the bindings are torn down.
        nb::set_leak_warnings(false);
    }
    const double start = monotonic(), end = start + seconds,
                 longest = start + std::max(seconds, kEvaluatingParkSeconds);
    bool said = false;
    while (g_parked_threads.load() < wanted) {
        const double now = monotonic();
        LiveWorkers n = unparked_workers(self);
        const long long evaluating = n.alive - n.in_step;
        if (n.alive == 0 || now >= longest || (now >= end && evaluating == 0)) break;
        if (!said && evaluating > 0 && now - start >= kExitQuietSeconds) {
            said = true;
            say_exit_wait(self, evaluating, longest - now);
        }
        bp::call_time("sleep", 0.02);
    }
}

}  // namespace

// Whether any thread of the handle (its workers and lanes, the supervisor,
// era, submission and polling threads, the threads of its polls) is still
// alive.
bool any_thread_alive(nb::handle self) {
    for (nb::handle t : search_threads(self))
        if (thread_running(t)) return true;
    return false;
}

// A search stopped at exit whose threads have all ended lets go of what it
// holds (its locks, the runtime's objects, its stores, its template), while
// the interpreter still runs. The handle itself may be kept past the
// interpreter's teardown by the agent's own variables, and those by a class
// of the package that holds one of the agent's functions (a method replaced
// by the agent's own, whose globals hold the handle), past the teardown's
// clearing of modules: what the handle held would then be left alive, and
// the bindings report every such instance as leaked. Only its state flags
// stay: a later stop() returns at once. The template is let go inside a
// sandbox, as every template object the search lets go of is: what letting
// go of it runs (a __del__ of what it keeps) runs marked.
void release_stopped(nb::handle self) {
    if (!flag(self, "_stopped") || any_thread_alive(self)) return;
    PyObject* raw = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (raw == nullptr) throw nb::python_error();
    nb::object dict = nb::steal(raw);
    if (!PyDict_CheckExact(raw)) return;
    // What status() answers from here on, from an exit hook of the agent's
    // that runs after this step: the search's last status, or the error it
    // ended with.
    nb::object final_status = nb::none(), final_error = nb::none();
    try {
        final_status = self.attr("status")();
    } catch (nb::python_error& e) {
        if (!e.matches(glob("SearchError"))) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to keep the final status of a search handle: %s",
                bp::caught_value(e));
        } else {
            nb::object err = bp::caught_value(e);
            final_error = nb::make_tuple(err.attr("error_code"), err.attr("recovery_advice"),
                                         err.attr("message"), err.attr("status"));
        }
    }
    nb::object tmpl = nb::borrow<nb::dict>(dict).attr("pop")("_template", nb::none());
    // Copied first: letting go of a value may run code that reads the rest.
    nb::object values = nb::borrow<nb::dict>(dict).attr("copy")();
    PyDict_Clear(raw);
    nb::setattr(self, "_stopped", nb::bool_(true));
    nb::setattr(self, "_running", nb::bool_(false));
    nb::setattr(self, "_final_status", final_status);
    nb::setattr(self, "_final_error", final_error);
    values = nb::object();
    in_sandbox([&] {
        tmpl = nb::object();
        return nb::none();
    });
}

namespace {

// A script that a Ctrl-C ended (its KeyboardInterrupt not handled) is ended
// by the interpreter with SIGINT once it has finalised, as a shell or a CI
// step expects of an interrupt, from a flag that the interpreter clears
// whenever it runs code given as a text: every named tuple made does
// (collections makes its constructor so), and what this exit hook runs can
// import a module that makes one for the first time (pyarrow's pandas
// layer, say). The script then exited with status 1, as for any failure.
// Kept across the hook: a script that ended on a KeyboardInterrupt has it
// as sys.last_type (the interpreter printed it), and the flag is set again
// as the interpreter sets it, by code run from a text that ends on a
// KeyboardInterrupt.
class InterruptExitKept {
  public:
    InterruptExitKept() {
        nb::object last = bp::getattr_or(bp::import("sys"), "last_type", nb::none());
        ended_on_interrupt_ = last.is(nb::handle(PyExc_KeyboardInterrupt));
    }
    InterruptExitKept(const InterruptExitKept&) = delete;
    InterruptExitKept& operator=(const InterruptExitKept&) = delete;
    ~InterruptExitKept() {
        if (!ended_on_interrupt_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* globals = PyDict_New();
        if (globals != nullptr) {
            PyObject* r = PyRun_String("raise KeyboardInterrupt", Py_file_input, globals, globals);
            Py_XDECREF(r);
            Py_DECREF(globals);
        }
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }

  private:
    bool ended_on_interrupt_ = false;
};

}  // namespace

// The handle's threads are daemon threads whose loops are native code. Left
// running into the interpreter's finalisation, the first of them to take the
// interpreter lock again is torn down from inside those native frames, and
// the process crashes on its way out. So the searches still running when the
// interpreter exits are stopped first, while everything is still alive; a
// worker that still runs after that is parked.
// How long the exit waits at most for the search's own threads to leave
// once their requests are ended.
constexpr double kThreadsLeaveSeconds = 60.0;

void stop_searches_at_exit() {
    InterruptExitKept interrupt_exit;
    nb::list handles = copy_list(glob("_active_handles"));
    for (nb::handle h : handles) {
        try {
            // A worker busy in its evaluation is not interrupted: the
            // interruption waits only on workers inside the template.
            if (!flag(h, "_stopped"))
                h.attr("stop")();
            else if (live_workers(h).in_step > 0)
                interrupt_template_workers(h, 2.0);
            park_live_workers(h, 2.0);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to stop search handle at exit: %s", bp::caught_value(e));
        }
    }
    // A thread waiting on a slow platform outlasts stop()'s joins (made
    // before, or just now) and would still be in its request when the
    // interpreter finalises, holding its search for good. Once every search
    // has stopped and sent what it could, the requests still under way are
    // ended as their deadlines would end them, and none is begun after; the
    // threads that were in them then leave their loops.
    bp::module_attr("brindlecap._platform_http", "end_requests_in_flight")();
    // Nothing is left for them to wait on, their requests and pauses ended:
    // however slow the machine, they leave their loops; left running into the
    // finalisation, they would be torn down inside their native frames.
    double end = monotonic() + kThreadsLeaveSeconds;
    for (nb::handle h : handles) {
        nb::list threads;
        for (const char* a :
             {"_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"})
            threads.append(bp::getattr_or(h, a, nb::none()));
        // The threads of the polls under way too: a polling thread that
        // died leaves its polls' threads behind it.
        locked(h.attr("_lock"), [&] {
            nb::object polls = bp::getattr_or(h, "_poll_threads", nb::none());
            if (PyList_CheckExact(polls.ptr()))
                for (nb::handle t : copy_list(polls)) threads.append(t);
        });
        for (nb::handle t : threads) {
            if (!thread_running(t)) continue;
            double left = end - monotonic();
            if (left <= 0) break;
            try {
                join(t, nb::float_(left));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
            }
        }
    }
    for (nb::handle h : handles) {
        try {
            release_stopped(h);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to release search handle at exit: %s", bp::caught_value(e));
        }
    }
}

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

// A handle let go of by its release at exit keeps only its state flags: no
// thread of it is listed any more, none runs.
bool search_threads_running(nb::handle handle) {
    if (!nb::hasattr(handle, "_worker_threads")) return false;
    return handle::any_thread_alive(handle);
}

}  // namespace brindlecap::search

namespace brindlecap::search::handle {

namespace {

// A background worker this process started runs its search in a process of
// its own, which the module's stop() does not reach: each that still runs is
// said, with the call that stops it, rather than left to run unseen. Only
// where this process loaded the background module.
void say_background_runs_on() {
    nb::object background = bp::call_cached("sys.modules.get", "brindlecap.background");
    if (background.is_none()) return;
    nb::object started = bp::getattr_or(background, "_started_here", nb::none());
    if (!PyAnySet_Check(started.ptr())) return;
    nb::object dirs = bp::builtin("sorted")(started);
    for (nb::handle dir : dirs) {
        nb::object snapshot;
        try {
            snapshot = background.attr("status")(dir);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            continue;  // a folder that cannot be read now tells nothing of its worker
        }
        if (!PyDict_Check(snapshot.ptr()) || snapshot.attr("get")("running").ptr() != Py_True)
            continue;
        nb::object shown = bp::repr_of(dir);
        bp::Message msg;
        msg.lit(
               "search_templates.stop() stops the searches of this process; the background worker "
               "of ")
            .str(shown)
            .lit(" (pid ")
            .str(bp::str_of(snapshot.attr("get")("pid")))
            .lit(
                "), which background.start() started, runs its search in a process of its own and "
                "runs on: background.stop(")
            .str(shown)
            .lit(") stops it");
        bp::call_cached("warnings.warn", msg.build(), bp::cached("builtins.RuntimeWarning"));
    }
}

// A search whose handle was dropped (a notebook cell run again, a handle
// gone out of scope) runs on with nothing left to call stop() on: the
// module stops every search of this process that runs, the active one and
// any other still listed, each as its handle's stop() does.
void module_stop(nb::handle join_timeout) {
    nb::list handles = copy_list(glob("_active_handles"));
    nb::object active =
        locked(glob("_search_active_lock"), [] { return glob("_active_search_handle"); });
    if (!active.is_none() && !bp::contains(handles, active)) handles.append(active);
    for (nb::handle h : handles) {
        if (!flag(h, "_stopped")) h.attr("stop")(join_timeout);
    }
    say_background_runs_on();
}

}  // namespace

void add_exit_stop(nb::module_& m) {
    bp::call_cached("atexit.register", nb::cpp_function(&stop_searches_at_exit));
    m.attr("stop") = nb::cpp_function(
        &module_stop, nb::arg("join_timeout").none() = 2.0, nb::name("stop"), nb::scope(m),
        "Stop every search of this process, one whose handle was dropped too. Blocks until "
        "clean shutdown.");
}

void add_shutdown(nb::handle scope, nb::dict& ns) {
    ns["stop"] = bp::method_in(scope, "stop", &stop, nb::arg("join_timeout").none() = 2.0,
                               "Stop all workers. Blocks until clean shutdown.");
    // `with search(...) as handle:` stops the search as the block is left,
    // by an exception too, which goes on to the caller: a handle taken so is
    // never dropped with its search still running.
    ns["__enter__"] = bp::method_in(
        scope, "__enter__",
        [](nb::handle self) {
            // A with block on a handle whose search was stopped would run
            // with no search under it, and no word of that.
            if (flag(self, "_stopped"))
                bp::raise(PyExc_RuntimeError,
                          "The search of this handle was stopped (its stop() has run): a with "
                          "block on it would run with no search; start a new search for the "
                          "block, as with search(template) as handle: does");
            return nb::borrow(self);
        },
        "Return the handle itself; leaving the with block stops its search.");
    // A name the handle does not have: a public one (join(), wait()) named
    // with what a handle offers, a private one as the interpreter names it.
    ns["__getattr__"] = bp::method_in(
        scope, "__getattr__",
        [](nb::handle, nb::handle name) -> nb::object {
            if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
                bp::raise(PyExc_AttributeError, nb::str(name));
            bp::Message why;
            why.lit("a search handle has no attribute ")
                .repr(bp::cut_text(nb::borrow(name), bp::kMostNameChars))
                .lit(
                    ": it has status(), a snapshot of the search, and stop(), which ends it (and "
                    "with search(...) as handle:, which stops it as the block is left); a "
                    "search runs until stop(): to wait for its template to be spent, call "
                    "handle.status() until its errors say so, as the README's sessions do, "
                    "then handle.stop()");
            bp::raise(PyExc_AttributeError, why.build());
        },
        nb::arg("name").none());
    ns["__exit__"] = bp::method_in(
        scope, "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) {
            stop(self, nb::float_(2.0));
            return false;
        },
        nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none(),
        "Stop the search (as stop() does); an exception of the block is not swallowed.");
    ns["_terminate_process_workers"] =
        bp::method_in(scope, "_terminate_process_workers", &terminate_process_workers,
                      nb::arg("join_timeout").none() = 2.0);
    ns["_submission_start_guard"] =
        bp::method_in(scope, "_submission_start_guard", &submission_guard);
    ns["_poll_start_guard"] = bp::method_in(scope, "_poll_start_guard", &poll_guard);
    ns["_abort_for_replacement"] =
        bp::method_in(scope, "_abort_for_replacement", &abort_for_replacement,
                      "Fast shutdown for a handle superseded by a new search().");
    ns["_replacement_abort_requested"] = bp::method_in(
        scope, "_replacement_abort_requested",
        [](nb::handle self) { return is_set(self.attr("_replacement_abort_event_handle")()); });
}

}  // namespace brindlecap::search::handle
