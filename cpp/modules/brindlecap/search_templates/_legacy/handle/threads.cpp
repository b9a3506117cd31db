// The threads of a search handle: start-up, the supervisor, the worker loop
// with its vocabulary checks, and the era thread with its era-change callback.
// What a worker does with a graph it takes is in intake.cpp, its waits on
// damaged data in data_faults.cpp, and the locks and logging slots a template
// step is bounded by beside the sandbox (entry/step_locks.cpp).

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "../entry/step_locks.hpp"
#include "../tracebacks.hpp"
#include "common.hpp"
#include "counted_lines.hpp"
#include "data_faults.hpp"
#include "fault_waits.hpp"
#include "intake.hpp"
#include "interrupts.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"
#include "store_log.hpp"

namespace brindlecap::search::handle {

long long alive_workers(nb::handle self) {
    long long alive = 0;
    for (nb::handle t : copy_list(self.attr("_worker_threads")))
        if (thread_running(t)) ++alive;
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

bool era_paused(nb::handle self) {
    nb::object ev = attr_or_none(self, "_era_pause_event");
    return !ev.is_none() && is_set(ev);
}

bool halted(nb::handle self) { return is_set(self.attr("_stop_event")) || era_paused(self); }

void add_one(nb::handle self, const char* counter) {
    locked(self.attr("_lock"),
           [&] { nb::setattr(self, counter, self.attr(counter) + nb::int_(1)); });
}

namespace {

nb::str numbered(const char* prefix, long long i) {
    return bp::Message().lit(prefix).num(i).build();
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
    // The thread knows whose worker it is from its first step on: it is
    // listed only once it has started, and may log (and run a handler of
    // the caller's that calls stop()) before that.
    nb::setattr(t, kWorkerOf, self);
    t.attr("start")();
    self.attr("_worker_threads").attr("append")(t);
    return t;
}

void start_threads(nb::handle self);

}  // namespace

void start_all_threads(nb::handle self) {
    // The supervisor runs before the workers exist; the start of the first
    // set holds the spawn lock, so a supervisor cycle that comes early finds
    // the full set instead of starting a second one beside it. Ctrl-C is
    // held off meanwhile: raised inside a thread's start, it leaves a thread
    // that runs and that nothing can join; raised once every thread is
    // started, it ends a start whose threads the handle stops.
    InterruptsHeld held;
    locked(spawn_lock(self), [&] { start_threads(self); });
    held.release();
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
    // The store's first count, at once: the status answers from it rather
    // than make it.
    refresh_store_counts(self);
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
        // The counts of the causes that repeat in the log, once a minute;
        // the store's log, which a read another program leaves open holds;
        // the discovery rate's windows, which the status reads at once.
        try {
            log_counted_due(self, false);
            look_at_store_log(self);
            refresh_store_counts(self);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
        }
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

}  // namespace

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

namespace {

// The failure's record holds the error's own text; an error of the system is
// named by its errno in the status line (system_error), where a user reads
// what happened to the search, not in each candidate's record.
void evaluation_failed(nb::handle self, nb::handle ctx, nb::handle expr, nb::handle err) {
    // The error may name what the graph holds: the log and the record have
    // its text cut. The same failure of many graphs is one cause in the log.
    nb::str text = bp::cut_text(bp::str_of(err));
    log_counted(self, "warning", bp::Message().lit("evaluation:").str(text).build(),
                bp::Message().lit("Expression evaluation failed: ").str(text).build());
    bool not_ready = bp::is_instance(err, glob("SdkRuntimeNotReadyError"));
    nb::str reason(not_ready ? "sdk_runtime_not_ready" : "evaluate_exception");
    nb::object detail = not_ready ? glob("_SDK_RUNTIME_NOT_READY_REJECTION_DETAIL") : text;
    try {
        nb::dict kw;
        kw["failure_reason"] = reason;
        kw["failure_detail"] = detail;
        ctx.attr("_safe_record")(expr, false, nb::arg("rejection_reason") = reason,
                                 nb::arg("tracking_metric_kwargs") = kw);
    } catch (nb::python_error& e2) {
        if (!ordinary(e2)) throw;
        log_counted_traceback(self, "warning", "Expression evaluation failure recording failed",
                              bp::caught_value(e2));
    }
}

// ------------------------------------------------------------- template reports

// The graphs one run of a template of the user's has had judged and not
// passed, by their key (a pass the era's claims keep). Yielded again in the
// same run (itertools.cycle over graphs, a while True loop over a list), a
// graph has its verdict already, and is skipped as a repeat rather than
// evaluated and recorded again, a row each time, for as long as the run goes
// on. A later run evaluates it again, as a template's every run is.
struct RunJudged {
    std::unordered_set<std::string> keys;
    bool last_own = false;  // the latest repeat was one of these
};

// The most keys a run keeps (some 100 bytes each): a run that proposes more
// distinct graphs than this has the later ones evaluated again if it yields
// them again, as before.
constexpr std::size_t kMostRunJudged = 100000;

// What one worker has seen of its template's runs. What the search has seen
// of the graphs themselves, on every worker and lane, the handle holds
// (`_template_taken`, `_template_built`, `_template_last_build_error`).
struct RunTally {
    bool last_run_yielded = false;  // the latest run proposed at least one new graph
    int empty_runs = 0;             // runs in a row that ended without a new graph
    long long repeats = 0;          // graphs in a row, over runs, the search had judged before
    bool own_repeats = false;       // some of those the current run itself had judged
    RunJudged judged;               // what the current run had judged
    // What the worker's first run proposed, by identity (at most
    // kFirstRunKept), and how far the current run has proposed the same, in
    // the same order: a finite template the search runs again proposes its
    // graphs anew at every run, each evaluated and recorded again.
    std::vector<std::size_t> first_run;
    bool first_run_over = false;
    long long runs = 0;                  // runs of the template begun in this worker
    std::size_t matched = 0;             // proposals of the current run equal to the first run's
    bool diverged = false;               // the current run proposed one the first run had not there
    bool vocabulary_reads_said = false;  // a run's many reads of ctx.vocabulary were said
};

// A run that reads ctx.vocabulary this many times (in a loop, where once a
// run would do) is told what each read costs: a new deep copy of the era's
// vocabulary at every read.
constexpr long long kVocabularyReadsReported = 100;

// The first run's proposals compared with each later run's: enough to tell
// a template that proposes the same graphs run after run within seconds,
// and little to hold.
constexpr std::size_t kFirstRunKept = 64;

// After this many graphs in a row that the search had judged before, a
// template of the user's is reported: one that yields the same graphs for
// ever never runs dry, and would keep a core busy with nothing to evaluate.
constexpr long long kRepeatsReported = 1000;

// After this many graphs without one that builds, the template is reported.
constexpr long long kUnbuiltGraphsReported = 50;

// The reasons of a graph that never reached the backtest, as the templates'
// generation helpers (generation_core) name them: a copy of texts taken as
// the search module loads, so that the worker's test of each graph asks no
// object that a template step could have put in that module's place.
bp::Held& build_failures() {
    static bp::Held* held = new bp::Held();  // kept for the process
    return *held;
}
}  // namespace

void hold_build_failures() {
    nb::object named =
        bp::module_attr("brindlecap.search_templates.generation_core", "BUILD_FAILURES");
    nb::object texts = bp::builtin("set")();
    for (nb::handle reason : named) texts.attr("add")(nb::str(bp::str_of(reason)));
    build_failures().set(bp::builtin("frozenset")(texts));
}

namespace {

// A graph that never reached the backtest: rejected for a malformed node, an
// unknown name or an evaluator error. An error of the search's own machinery
// is not one. A reason that is not exactly a text is none of them.
bool build_failure(nb::handle reason) {
    return PyUnicode_CheckExact(reason.ptr()) && bp::contains(build_failures().get(), reason);
}

}  // namespace

// The name a report gives the template, found without running its code
// outside the sandbox: a function's own name, the package template's, a
// class's own (read from the type itself: every class is a 'type'), or else
// the name of its type.
nb::object template_name(nb::handle tmpl) {
    nb::object name;
    if (PyFunction_Check(tmpl.ptr()) || PyCFunction_Check(tmpl.ptr()) ||
        bp::truthy(glob("_is_brindlecap_managed_template")(tmpl)))
        name = attr_or_none(tmpl, "__name__");
    if (PyType_Check(tmpl.ptr()))
        return bp::builtin("repr")(bp::cut_type_name(reinterpret_cast<PyTypeObject*>(tmpl.ptr())));
    if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()))
        return bp::builtin("repr")(bp::cut_type_name(Py_TYPE(tmpl.ptr())));
    return bp::builtin("repr")(bp::cut_text(name, bp::kMostNameChars));
}

// One line in the handle's errors and the log, once per kind of trouble for
// the life of the handle: trouble that repeats while runs are restarted does
// not fill the errors with copies. True when the line was added.
bool report_once(nb::handle self, nb::handle kind, nb::handle message, bool log_it) {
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

namespace {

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
// What a report of a template step's error says: its kind and its line,
// taken without any lock (a step may still hold the search's), the error's
// own texts inside the sandbox. No kind: nothing to report.
struct TemplateErrorReport {
    const char* kind = nullptr;
    nb::object why;
};

// What the line of an error that is no ordinary exception adds: the search
// goes on with the template's next run, and how a template ends instead.
constexpr const char* kNotAStop =
    "; a template cannot stop the search this way: its run is restarted (return from the "
    "template to end a run; the handle's stop() ends the search)";

// A generator that let a StopIteration out of its body (a next(it) past the
// iterator's end, as in while True: yield next(it)): Python ends it with a
// RuntimeError whose cause is that StopIteration. Told by the types' own
// records, the cause read from the error itself.
bool stop_iteration_let_out(nb::handle err) {
    if (!PyType_IsSubtype(Py_TYPE(err.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)))
        return false;
    nb::object cause = nb::steal(PyException_GetCause(err.ptr()));
    return cause.is_valid() &&
           PyType_IsSubtype(Py_TYPE(cause.ptr()),
                            reinterpret_cast<PyTypeObject*>(PyExc_StopIteration));
}

constexpr const char* kStopIterationLetOut =
    " (a next(...) in the template's generator went past its iterator's end, which a generator "
    "may not let out: Python ends the run with this error, and the search runs the template "
    "again; end the run with return where the iterator ends, as next(it, None) and a return on "
    "None do, or yield from the iterator, which ends with it)";

TemplateErrorReport describe_template_error(nb::handle self, nb::python_error& e) {
    TemplateErrorReport r;
    if (e.matches(PyExc_StopIteration) || e.matches(template_stop_exception())) return r;
    nb::object err = bp::caught_value(e);
    if (e.matches(PyExc_SystemExit)) {
        nb::setattr(self, "_template_exit_reported", nb::bool_(true));
        nb::object code = template_text([&]() -> nb::object {
            return bp::builtin("repr")(bp::getattr_or(err, "code", nb::none()));
        });
        r.kind = "exit";
        r.why = bp::Message().lit("called sys.exit(").str(code).lit(")").lit(kNotAStop).build();
        return r;
    }
    // By the type's own record: no __class__ or __instancecheck__ of the
    // template's runs here.
    nb::object violation = glob("TemplateSandboxViolation");
    const bool plain = ordinary(e);
    r.kind = !plain ? "interrupt"
             : PyType_Check(violation.ptr()) &&
                     PyType_IsSubtype(Py_TYPE(err.ptr()),
                                      reinterpret_cast<PyTypeObject*>(violation.ptr()))
                 ? "sandbox"
                 : "raised";
    // An error without a text (a bare `raise KeyboardInterrupt`) is named by
    // its type alone: the line does not end in an empty text.
    nb::object text = error_text(err);
    bp::Message why;
    why.lit("raised ").str(bp::cut_type_name(Py_TYPE(err.ptr())));
    if (bp::truthy(text)) why.lit(": ").str(text);
    if (!plain) why.lit(kNotAStop);
    if (stop_iteration_let_out(err)) why.lit(kStopIterationLetOut);
    r.why = why.build();
    return r;
}

void report_described(nb::handle self, const TemplateErrorReport& r) {
    if (r.kind != nullptr) report_template(self, r.kind, r.why);
}

void report_template_error(nb::handle self, nb::python_error& e) {
    report_described(self, describe_template_error(self, e));
}

// A template step's error that is no ordinary exception (KeyboardInterrupt,
// SystemExit, another BaseException), other than the search's own stop: the
// template's own doing, as an ordinary error is, since on a worker thread
// nothing else raises one (a Ctrl-C reaches the main thread only). Carried
// as such to the worker's loop, which counts it and restarts the run as for
// any error of the template, rather than the thread ending on it.
struct TemplateOwnError : nb::python_error {
    explicit TemplateOwnError(nb::python_error&& e) : nb::python_error(std::move(e)) {}
};

bool template_own(nb::python_error& e) {
    return !ordinary(e) && !e.matches(template_stop_exception());
}

// Runs one template step: inside a new sandbox, or as it is for the package's
// own templates, which are trusted code.
template <class F>
nb::object template_step(nb::handle self, bool trusted, F&& f) {
    try {
        return trusted ? parked_if_unwound(f) : in_sandbox(f);
    } catch (nb::python_error& e) {
        report_template_error(self, e);
        if (template_own(e)) throw TemplateOwnError(std::move(e));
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
        if (PyUnicode_Check(detail.ptr())) detail = bp::cut_text(detail);
        // A function name the era does not have (a misspelt one, often
        // proposed again and again): one line for each, then its count.
        if (PyUnicode_Check(detail.ptr()) &&
            bp::compare(reason, nb::str("unknown_function"), Py_EQ) &&
            !bp::compare(detail, reason, Py_EQ))
            log_counted(self, "warning", bp::Message().lit("unknown_function:").str(detail).build(),
                        bp::Message()
                            .lit("Search template ")
                            .str(template_name(self.attr("_template")))
                            .lit(" proposed a graph that does not build: ")
                            .str(detail)
                            .build());
    }
    long long taken = 0, built = 0;
    nb::object refused_line;  // said anew
    bool first_said = false;
    locked(self.attr("_lock"), [&] {
        taken = nb::cast<long long>(self.attr("_template_taken")) + 1;
        built = nb::cast<long long>(self.attr("_template_built")) + (unbuilt ? 0 : 1);
        nb::setattr(self, "_template_taken", nb::int_(taken));
        nb::setattr(self, "_template_built", nb::int_(built));
        if (unbuilt) nb::setattr(self, "_template_last_build_error", detail);
        // A template some of whose graphs build and some not: the graphs
        // refused, counted, with the first one's reason, in one line of the
        // errors said anew at each refusal while the search goes on (one
        // none of whose graphs build is said by its own line below).
        long long refused =
            nb::cast<long long>(bp::getattr_or(self, "_template_refused", nb::int_(0)));
        if (unbuilt) {
            nb::setattr(self, "_template_refused", nb::int_(++refused));
            if (attr_or_none(self, "_template_first_build_error").is_none())
                nb::setattr(self, "_template_first_build_error", detail);
        }
        nb::object shown = attr_or_none(self, "_template_refused_line");
        if (refused == 0 || built == 0 || (!unbuilt && !shown.is_none())) return;
        refused_line = bp::Message()
                           .lit("Search template ")
                           .str(template_name(self.attr("_template")))
                           .lit(" proposes graphs some of which do not build: ")
                           .num(refused)
                           .lit(" of its first ")
                           .num(taken)
                           .lit(" did not (the first: ")
                           .str(self.attr("_template_first_build_error"))
                           .lit("); the search goes on with the others")
                           .build();
        replace_line(self, shown, refused_line);
        nb::setattr(self, "_template_refused_line", refused_line);
        first_said = shown.is_none();
    });
    if (first_said) log("warning", "%s", refused_line);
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

// ------------------------------------------------------------- one graph

// Whether the graph a context has just evaluated went through the
// expression step (a pass, or a verdict of the backtest or the gates): the
// evaluator had the memory it needed.
bool went_through(nb::handle ctx) {
    nb::object record = attr_or_none(ctx, "_last_evaluation_record");
    if (!PyDict_Check(record.ptr())) return false;
    return !build_failure(record.attr("get")("rejection_reason"));
}

enum class Taken { Evaluated, Repeat, Halt };

// Evaluates one graph taken from the template, counted whether its
// evaluation succeeded or raised. A graph the era already holds a verdict on
// is not evaluated again (Repeat). Halt when the run must end, the search's
// own machinery having failed under it, or the search halting while the
// graph waited for the agent's data or the machine. A graph that a fault of
// the agent's own data stopped is recorded as the machinery's failure once,
// kept, and evaluated again once the data is whole; one that a fault of the
// machine stopped (out of descriptors, memory or disk) is kept without a
// record and evaluated again once the fault is over. One stopped by a
// MemoryError that runs out of memory again after another graph went through
// (memory_evidence) needs more memory than it is given: that is its own
// verdict, recorded as its evaluation's failure. Every graph that has a
// record is counted once, however many it has: one the search halts under
// while it waits keeps its one record of the machinery's failure and is
// counted, one without a record is not. A
// graph of the package's own templates (trusted) is taken in as any other:
// its key and copy are the same intake's.
// The next graph of the worker's own template run, evaluated beside a graph
// that a MemoryError has stopped (see evaluate_taken): Taken::Evaluated
// also when the run had no graph left to give.
using Beside = std::function<Taken()>;

// A digest of what one proposal is, for telling whether a later run
// proposes it again: a graph by its key, a refused one by its reason and
// refusal (the template's own objects are not read again). 0: none.
std::size_t proposal_identity(const Proposal& taken) {
    std::string text;
    auto add = [&](nb::handle part) {
        Py_ssize_t size = 0;
        const char* data = nullptr;
        if (PyBytes_Check(part.ptr())) {
            char* raw = nullptr;
            if (PyBytes_AsStringAndSize(part.ptr(), &raw, &size) == 0) data = raw;
        } else if (PyUnicode_Check(part.ptr())) {
            data = PyUnicode_AsUTF8AndSize(part.ptr(), &size);
        }
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        text.append(data, static_cast<std::size_t>(size));
        text.push_back('\0');
        return true;
    };
    if (taken.refusal.is_valid()) {
        text.push_back('r');
        if (!add(taken.reason) || !add(taken.refusal)) return 0;
    } else if (taken.key.is_valid()) {
        text.push_back('k');
        if (!add(taken.key)) return 0;
    } else {
        return 0;
    }
    std::size_t h = std::hash<std::string>{}(text);
    return h == 0 ? 1 : h;
}

// A graph the template handed over as the search stopped, which is not
// evaluated: said, as every graph a stop leaves without its record is.
void taken_as_stopping(nb::handle self) {
    if (!is_set(self.attr("_stop_event"))) return;
    g_record_said = false;
    say_record_given_up("taken from the template as the search stopped, and not evaluated");
}

Taken evaluate_taken(nb::handle self, nb::handle ctx, nb::handle proposed, bool trusted,
                     bool returned_dict = false, const Beside* beside = nullptr,
                     std::size_t* identity = nullptr, RunJudged* judged = nullptr) {
    g_record_said = false;
    Proposal taken = take_in(ctx, proposed, trusted, returned_dict);
    if (identity != nullptr) *identity = proposal_identity(taken);
    if (taken.refusal.is_valid()) {
        g_record_lost = false;
        try {
            record_refusal(self, ctx, taken);
        } catch (nb::python_error& e) {
            // Its record failed as an evaluation's would: the worker records
            // the failure as it records an evaluation that raised, and goes on.
            if (!ordinary(e)) throw;
            evaluation_failed(self, ctx, taken.recorded, bp::caught_value(e));
        }
        if (!g_record_lost) add_one(self, "_total_evaluated");
        return Taken::Evaluated;
    }
    nb::handle expr = taken.graph, key = taken.key;
    // Judged already in this run: a repeat, nothing evaluated or recorded.
    std::string run_key;
    if (judged != nullptr) {
        judged->last_own = false;
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (key.is_valid() && PyBytes_Check(key.ptr()) &&
            PyBytes_AsStringAndSize(key.ptr(), &bytes, &size) == 0)
            run_key.assign(bytes, static_cast<std::size_t>(size));
        if (!run_key.empty() && judged->keys.count(run_key) != 0) {
            judged->last_own = true;
            add_one(self, "_repeats_skipped");
            return Taken::Repeat;
        }
    }
    if (key.is_valid() && !claim_graph(self, ctx, key, expr)) return Taken::Repeat;
    bool held = false;          // stopped by a fault of the agent's data or the machine, and kept
    bool recorded = false;      // its record of that fault is written
    long long memory_stop = 0;  // its latest stop by a MemoryError, by the search's count
    bool own_memory = false;    // it ran out of memory as no other graph did
    bool returned = false;      // its latest evaluation returned, with a verdict
    long long begun = 0;        // the stops by a MemoryError when that evaluation began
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
        if (recorded)
            add_one(self, "_total_evaluated");
        else if (is_set(self.attr("_stop_event")))
            say_record_given_up("stopped before the graph was evaluated");
    };
    try {
        for (;;) {
            turn = wait_for_data(self, held);
            if (turn == Turn::Halt) {
                unsettled();
                return Taken::Halt;
            }
            nb::setattr(ctx, "_last_evaluation_record", nb::none());
            begun = memory_stops(self);
            returned = false;
            g_record_lost = false;
            try {
                ctx.attr("evaluate")(expr);
                returned = true;
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                nb::object err = bp::caught_value(e);
                // stop() has returned while this evaluation ran: its failure
                // (the data directory removed since, say) is no verdict on
                // the candidate and no fault of the search, which is over.
                if (flag(self, "_stopped")) {
                    unsettled();
                    return Taken::Halt;
                }
                // The search's own machinery failed under this candidate:
                // that is no verdict on it, and the search cannot score any
                // other either.
                if (bp::is_instance(err, glob("BackgroundInfrastructureError"))) {
                    unsettled();
                    set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("search()"),
                                    bp::str_of(err));
                    return Taken::Halt;
                }
                // The store or the data directory gone from under the
                // search (moved or removed) fails evaluations in ways of
                // their own (the runtime's or the vault's files missing):
                // that is the search's end on the store, no verdict on the
                // candidate, no fault to wait out; and once the search has
                // ended, an evaluation's failure adds nothing to its end.
                if (!attr_or_none(self, "_fatal_error").is_none() || end_on_store_gone(self) ||
                    end_on_store_unreadable(self, err)) {
                    unsettled();
                    return Taken::Halt;
                }
                int machine = agent_data_fault(err) ? 0 : evaluation_machine_fault(err);
                // A synced file the evaluation reads, missing or damaged,
                // whatever the error met on the way (the runtime not ready
                // without it, a found signal's PnL missing): the file's fault.
                nb::object fault = machine != 0 ? nb::object() : evaluation_data_fault(ctx, err);
                bool data = fault.is_valid();
                if (data) err = fault;
                if (machine != 0 && memory_evidence(self, memory_stop) &&
                    memory_error_of(err).is_valid()) {
                    own_memory = true;
                    try {
                        record_out_of_memory(ctx, expr, err);
                    } catch (nb::python_error& e2) {
                        if (!ordinary(e2)) throw;
                        log_exc("warning", "Expression evaluation failure recording failed",
                                bp::caught_value(e2));
                    }
                    own_memory_verdict(self, err);
                    break;
                }
                if (data || machine != 0) {
                    // The wait begins before the graph's record is written:
                    // meanwhile the other workers would draw graphs of the
                    // era and spend them on the fault.
                    if (!held) {
                        locked(self.attr("_lock"), [&] {
                            nb::setattr(self, "_data_fault_held",
                                        self.attr("_data_fault_held") + nb::int_(1));
                        });
                        held = true;
                    }
                    if (data) {
                        data_fault(self, err, turn == Turn::Retry);
                    } else {
                        bool retried = turn == Turn::Retry;
                        long long stop = machine_fault(self, err, machine, retried);
                        if (stop > 0) memory_stop = stop;
                        if (stop > 0 && retried) probe_memory(self, ctx);
                        // Out of memory again on its try, and no graph that
                        // went through to tell: the graph is set aside while
                        // the worker's next graph is tried, as another worker
                        // would try it. Through, it ends the wait, and this
                        // graph has its own verdict at its next try; out of
                        // memory too, it is the machine's. One such graph at
                        // a time: the one tried beside sets none aside.
                        if (stop > 0 && retried && beside != nullptr &&
                            flag(self, "_data_fault_probe")) {
                            const Beside* next = beside;
                            beside = nullptr;
                            if ((*next)() == Taken::Halt) {
                                unsettled();
                                return Taken::Halt;
                            }
                        }
                    }
                    if (data && !recorded) {
                        evaluation_failed(self, ctx, expr, err);
                        recorded = true;
                    }
                    turn = Turn::Go;  // the try, if it was one, is over
                    continue;
                }
                evaluation_failed(self, ctx, expr, err);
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
    // A graph with its own verdict on memory says nothing of the fault the
    // other graphs wait on.
    leave(!own_memory);
    if (returned && went_through(ctx)) {
        nb::setattr(self, "_memory_probe_graph", expr);
        evaluation_through(self, begun);
    }
    if (key.is_valid()) settle_claim(self, ctx, key);
    // A graph whose record was lost (the store refused it for good, or the
    // search stopped before its pass was kept) has no record to count.
    if (!g_record_lost || recorded) {
        add_one(self, "_total_evaluated");
        // A pass is kept by the era's claims (a repeat of it is skipped as
        // passed); the run keeps the others' verdicts.
        nb::object record = attr_or_none(ctx, "_last_evaluation_record");
        bool passed = PyDict_Check(record.ptr()) && bp::truthy(record.attr("get")("passed"));
        if (!passed && !run_key.empty() && judged->keys.size() < kMostRunJudged)
            judged->keys.insert(std::move(run_key));
    }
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

// What a worker holds of one run of its template: the search context the
// template was given (which the template may have given objects of its
// own), what the template returned, its iterator and the last graph taken.
struct RunHeld {
    nb::object ctx, gen, it, expr;
};

// Whether a generator or coroutine of the interpreter's own kind still has a
// frame to run: suspended at a yield, or never started. Read through the
// type's own getter (the type is exact): no code of the template's runs.
bool unfinished(PyObject* it) {
    const char* frame_attr = PyGen_CheckExact(it)    ? "gi_frame"
                             : PyCoro_CheckExact(it) ? "cr_frame"
                                                     : nullptr;
    if (frame_attr == nullptr) return false;
    PyObject* frame = PyObject_GetAttrString(it, frame_attr);
    if (frame == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool running = frame != Py_None;
    Py_DECREF(frame);
    return running;
}

// Kept for the life of the process: a generator whose close a stop broke
// off. Let go, it would be closed again by whichever thread frees it; kept,
// it never runs again.
void keep_for_good(nb::object obj) {
    static std::vector<nb::object>* kept = new std::vector<nb::object>();
    kept->push_back(std::move(obj));
}

// The worker is done with what it holds of a run (the run ended, raised, was
// stopped, or the worker is being replaced or retired): all of it is let go
// here, in one step of the template's, with a step's bounds, and whatever
// that step took and kept is let go after it as after any step. Letting go
// of such objects runs template code: a generator's close (its `finally`,
// an `except` that catches the close and carries on, taking a lock again),
// a __del__, a weak reference's callback, what the frames it keeps hold.
// Let go elsewhere, that code would run on the worker's thread outside any
// step, or wherever the collector frees it later. A generator is closed
// first; one that would not finish (it caught the close and yielded again)
// is finalised once more inside the step, which also marks it finalised:
// no later collection closes it again, wherever it is freed.
void let_go_run(nb::handle self, RunHeld& held, bool trusted) {
    if (!held.ctx.is_valid() && !held.gen.is_valid() && !held.it.is_valid() &&
        !held.expr.is_valid())
        return;
    RunHeld mine = std::move(held);
    TemplateErrorReport failure;
    auto step = [&]() -> nb::object {
        mine.expr = nb::object();
        nb::object it = std::move(mine.it);
        // What the template returned, where no iterator was taken of it: a
        // coroutine (the call of an `async def`) is closed as a generator
        // is, or the interpreter, which complains of a coroutine never
        // awaited as it is let go, would do so at every run.
        if (!it.is_valid() && mine.gen.is_valid() && PyCoro_CheckExact(mine.gen.ptr()))
            it = std::move(mine.gen);
        if (it.is_valid() && (PyGen_CheckExact(it.ptr()) || PyCoro_CheckExact(it.ptr()))) {
            try {
                it.attr("close")();
            } catch (nb::python_error& e) {
                if (!ordinary(e) && !template_own(e)) {
                    // A stop broke the close off: nothing of it runs again.
                    if (unfinished(it.ptr())) keep_for_good(std::move(it));
                    throw;
                }
                // Reported as any step of the template is, once the step is
                // over; its error (and the frames its traceback keeps) is
                // let go here, inside it.
                failure = describe_template_error(self, e);
            }
            if (unfinished(it.ptr())) PyObject_CallFinalizer(it.ptr());
        }
        it = nb::object();
        mine.gen = nb::object();
        mine.ctx = nb::object();
        return nb::none();
    };
    try {
        template_step(self, trusted, step);
    } catch (nb::python_error& e) {
        // Reported as any step of the template is; the run ends anyway.
        if (!ordinary(e) && !e.matches(template_stop_exception())) throw;
    }
    report_described(self, failure);
}

RunEnd run_template(nb::handle self, long long worker_id, bool trusted, RunTally& tally,
                    RunHeld& held);

// One protected run: the template called, its graphs taken and evaluated.
// The context is the worker's to the run's end, then let go with the rest.
RunEnd protected_run(nb::handle self, long long worker_id, nb::object& ctx, RunTally& tally) {
    nb::object tmpl = self.attr("_template");
    RunHeld held;
    held.ctx = std::move(ctx);
    bool trusted = false;
    try {
        sync_context_vocabulary(self, held.ctx);
        trusted = bp::truthy(glob("_is_brindlecap_managed_template")(tmpl));
        if (trusted && !take_template_runner(self)) {
            let_go_run(self, held, trusted);
            retire_current_worker();
            return RunEnd::NotRunner;
        }
        RunEnd end = run_template(self, worker_id, trusted, tally, held);
        let_go_run(self, held, trusted);
        return end;
    } catch (nb::python_error&) {
        let_go_run(self, held, trusted);
        throw;
    }
}

// One proposal of a run of the user's template, noted against the worker's
// first run. A later run that proposes the first run's graphs again, in the
// same order, is said once in the search: the search runs a template again
// whenever its iterable ends, so a template with a fixed set of graphs has
// them evaluated and recorded again at every run, without end.
void note_proposal(nb::handle self, long long worker_id, RunTally& tally, std::size_t identity) {
    if (!tally.first_run_over) {
        if (identity != 0 && tally.first_run.size() < kFirstRunKept)
            tally.first_run.push_back(identity);
        return;
    }
    if (tally.diverged || tally.matched >= tally.first_run.size()) return;
    if (identity == 0 || tally.first_run[tally.matched] != identity) {
        tally.diverged = true;
        return;
    }
    if (++tally.matched < tally.first_run.size()) return;
    report_template(
        self, "again",
        bp::Message()
            .lit("proposes again the graphs it proposed before: its run ")
            .num(tally.runs)
            .lit(" in worker ")
            .num(worker_id)
            .lit(" began with the same ")
            .num(static_cast<long long>(tally.matched))
            .lit(tally.matched == 1 ? " graph" : " graphs")
            .lit(" as its first run, and the search evaluates and records each again at "
                 "every run, without end (it runs a template again whenever its iterable "
                 "ends). Mark a template with a fixed set of graphs once, as "
                 "template = once(candidates) in the README does, so that only its first run "
                 "yields them, and stop() the search once they are judged")
            .build());
}

// A run of the user's template that has yielded kRepeatsReported graphs in
// a row that the search had judged before: which, and what to do.
nb::object repeats_line(const RunTally& tally, long long worker_id) {
    bp::Message m;
    m.lit("proposes only graphs already judged: the last ").num(kRepeatsReported);
    m.lit(" it yielded in worker ").num(worker_id);
    if (!tally.own_repeats)
        return m
            .lit(
                " had each passed before or were being evaluated by another worker, so none "
                "was evaluated again and the search evaluates nothing new (yield other graphs, "
                "or return to end the run)")
            .build();
    return m.lit(" had each been yielded and judged before in the same run (its run ")
        .num(tally.runs)
        .lit(
            "), passed before or were being evaluated by another worker, so none was evaluated "
            "or recorded again and the search evaluates nothing new: a run that yields the same "
            "graphs again and again (itertools.cycle over graphs, a while True loop over a "
            "list) never ends; yield each graph once and return at the end, as "
            "template = once(candidates) in the README does")
        .build();
}

// The next graph of a run's iterator, or none once it ends. A generator
// that ends with `return value` (a list after its yields, say) hands that
// value to no one: the search never iterates it. Named in `returned` by its
// type (and a list's or a tuple's length, from its own storage), the value
// let go here, inside the template's step, as any value of the template's.
nb::object next_graph(nb::handle it, nb::object& returned) {
    PyObject* got = nullptr;
    const PySendResult r = PyIter_Send(it.ptr(), Py_None, &got);
    if (r == PYGEN_ERROR) throw nb::python_error();
    nb::object value = nb::steal(got);
    if (r == PYGEN_NEXT) return value;
    if (!value.is_none() && PyGen_Check(it.ptr()) && !returned.is_valid()) {
        bp::Message what;
        PyObject* p = value.ptr();
        if (PyList_Check(p) || PyTuple_Check(p)) {
            const Py_ssize_t n = Py_SIZE(p);
            what.lit(PyList_Check(p) ? "a list of " : "a tuple of ")
                .num(static_cast<long long>(n))
                .lit(n == 1 ? " value" : " values");
        } else {
            what.lit("a value of type ").str(bp::builtin("repr")(bp::cut_type_name(Py_TYPE(p))));
        }
        returned = what.build();
    }
    return nb::object();
}

// How a template hands its graphs over, for the lines of one that returned
// something else.
constexpr const char* kHowTemplatesYield =
    ": a template yields its graphs (a def whose body has yield graph for each), or returns a "
    "list of them";

void say_vocabulary_reads(nb::handle self, nb::handle ctx, RunTally& tally) {
    if (tally.vocabulary_reads_said) return;
    nb::object reads = attr_or_none(ctx, "_vocabulary_reads");
    if (!PyLong_CheckExact(reads.ptr())) return;
    const long long n = PyLong_AsLongLong(reads.ptr());
    if (n < kVocabularyReadsReported) {
        if (n == -1) PyErr_Clear();
        return;
    }
    nb::object seconds = attr_or_none(ctx, "_vocabulary_read_seconds");
    const double total = PyFloat_CheckExact(seconds.ptr()) ? PyFloat_AS_DOUBLE(seconds.ptr()) : 0.0;
    tally.vocabulary_reads_said = true;
    char each[64];
    std::snprintf(each, sizeof each, "%.1f ms each here, %.1f s in all", 1000.0 * total / n, total);
    report_template(
        self, "vocabulary reads",
        bp::Message()
            .lit("read ctx.vocabulary ")
            .num(n)
            .lit(" times in one run (")
            .lit(each)
            .lit("): each read makes a new deep copy of the era's vocabulary, so that what a "
                 "template changes in it never reaches the search; read it once at the top of the "
                 "run, vocabulary = ctx.vocabulary, and use that in the loops")
            .build());
}

RunEnd run_template(nb::handle self, long long worker_id, bool trusted, RunTally& tally,
                    RunHeld& held) {
    nb::object tmpl = self.attr("_template");
    nb::handle ctx = held.ctx;
    // It evaluates on the search's other jobs itself, on threads of its own
    // beside this one, through the handle.
    if (trusted) nb::setattr(ctx, "_search_handle", self);
    held.gen = template_step(self, trusted, [&] { return tmpl(ctx); });
    if (held.gen.is_none()) {
        if (!trusted)
            report_template(self, "none",
                            bp::Message()
                                .lit("returned None, not an iterable of graphs")
                                .lit(kHowTemplatesYield)
                                .build());
        return RunEnd::Returned;
    }
    // Read from the type's slots: no attribute look-up runs template code here.
    if (Py_TYPE(held.gen.ptr())->tp_iter == nullptr && !PySequence_Check(held.gen.ptr())) {
        PyObject* got = held.gen.ptr();
        bp::Message why;
        why.lit("is not a generator of graphs: it returned ").str(bp::cut_type_name(Py_TYPE(got)));
        if (PyCoro_CheckExact(got)) {
            why.lit(
                " (the call of an async def, which the search never awaits: write the "
                "template as a plain def that yields graphs)");
        } else if (PyFunction_Check(got)) {
            // A function that makes templates (the README's once) passed
            // itself: what it makes is the template.
            why.lit(
                ", a function, not an iterable of graphs: it makes a template rather than being "
                "one, as once does; pass the template it makes, as search(once(candidates))");
        } else {
            // The value itself where the interpreter's own repr shows it (a
            // number): no code of the template's runs for the line.
            if (PyLong_CheckExact(got) || PyFloat_CheckExact(got) || PyBool_Check(got))
                why.lit(" ").str(bp::repr_of(held.gen));
            why.lit(", not an iterable of graphs").lit(kHowTemplatesYield);
        }
        report_template(self, "iterable", why.build());
        return RunEnd::Returned;
    }
    // A template that returns a graph rather than yielding it yields the
    // dict's keys: the refusal of each says so.
    const bool returned_dict = PyDict_Check(held.gen.ptr());
    // What the template returned is let go inside the step that takes its
    // iterator (which keeps what it iterates over).
    held.it = template_step(self, trusted, [&] {
        nb::object gen = std::move(held.gen);
        return bp::builtin("iter")(gen);
    });
    tally.last_run_yielded = false;
    ++tally.runs;
    // The run compared with is one that ran dry: a run that failed part way
    // is no whole run of the template.
    if (!tally.first_run_over) tally.first_run.clear();
    tally.matched = 0;
    tally.diverged = false;
    tally.judged.keys.clear();
    nb::object returned;  // what the template's generator returned, as said
    for (;;) {
        nb::object expr;
        try {
            sync_context_vocabulary(self, ctx);
            expr = template_step(self, trusted, [&]() -> nb::object {
                // The graph taken last is let go here, inside the step.
                held.expr = nb::object();
                return next_graph(held.it, returned);
            });
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_StopIteration)) throw;
        }
        if (!expr.is_valid()) break;
        held.expr = std::move(expr);
        if (!trusted) say_vocabulary_reads(self, ctx, tally);
        // Noted before the graph is evaluated: a worker whose run comes up
        // dry meanwhile must not take the template for one that yields none.
        if (!flag(self, "_template_proposed"))
            nb::setattr(self, "_template_proposed", nb::bool_(true));
        if (halted(self)) {
            taken_as_stopping(self);
            return RunEnd::Halted;
        }
        // The run's next graphs, taken and evaluated while the graph taken
        // last waits beside them (a MemoryError that no other graph has told
        // of yet), as long as the wait asks for other graphs: until one goes
        // through, or runs out of memory too. Each is let go inside a step,
        // as any graph taken is.
        const Beside beside = [&]() -> Taken {
            for (;;) {
                nb::object next;
                try {
                    sync_context_vocabulary(self, ctx);
                    next = template_step(self, trusted, [&]() -> nb::object {
                        return next_graph(held.it, returned);
                    });
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_StopIteration)) throw;
                }
                if (!next.is_valid()) return Taken::Evaluated;
                if (halted(self)) {
                    taken_as_stopping(self);
                    return Taken::Halt;
                }
                auto let_go = [&] {
                    template_step(self, trusted, [&] {
                        next = nb::object();
                        return nb::none();
                    });
                };
                Taken taken_beside = Taken::Evaluated;
                std::size_t identity_beside = 0;
                try {
                    taken_beside =
                        evaluate_taken(self, ctx, next, trusted, returned_dict, nullptr,
                                       &identity_beside, trusted ? nullptr : &tally.judged);
                } catch (...) {
                    let_go();
                    throw;
                }
                let_go();
                if (!trusted) note_proposal(self, worker_id, tally, identity_beside);
                if (taken_beside == Taken::Halt) return Taken::Halt;
                if (taken_beside == Taken::Evaluated) {
                    tally.last_run_yielded = true;
                    tally_evaluation(self, ctx);
                }
                bool asks = locked(self.attr("_lock"), [&] {
                    return !self.attr("_data_fault").is_none() && flag(self, "_data_fault_probe");
                });
                if (!asks) return Taken::Evaluated;
            }
        };
        std::size_t identity = 0;
        Taken taken = evaluate_taken(self, ctx, held.expr, trusted, returned_dict, &beside,
                                     &identity, trusted ? nullptr : &tally.judged);
        if (!trusted) note_proposal(self, worker_id, tally, identity);
        if (taken == Taken::Halt) return RunEnd::Halted;
        if (taken == Taken::Repeat) {
            if (tally.judged.last_own) tally.own_repeats = true;
            if (++tally.repeats == kRepeatsReported && !trusted)
                report_template(self, "repeats", repeats_line(tally, worker_id));
            continue;
        }
        tally.repeats = 0;
        tally.own_repeats = false;
        tally.last_run_yielded = true;
        tally_evaluation(self, ctx);
    }
    if (returned.is_valid() && !trusted)
        report_template(self, "returned",
                        bp::Message()
                            .lit("returned ")
                            .str(returned)
                            .lit(" at the end of its generator, which the search never reads: "
                                 "a generator's graphs are those it yields; yield each of them "
                                 "(yield from graphs yields those of a list)")
                            .build());
    // Ran dry: the iterator is let go with the rest of the run.
    tally.empty_runs = tally.last_run_yielded ? 0 : tally.empty_runs + 1;
    if (!tally.first_run.empty()) tally.first_run_over = true;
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
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_running", nb::bool_(false));
        note_ended_locked(self);
    });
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
        // A run that failed: counted, reported (the same error at every run,
        // in any worker, is one cause: its first report in full, then its
        // count), and the template run again after a pause.
        auto failed = [&](nb::python_error& e) {
            tally.empty_runs = 0;
            add_one(self, "_crash_count");
            nb::object err = bp::caught_value(e);
            // The error may be the template's: its text is taken inside the
            // sandbox and its traceback read from the interpreter's own
            // record of it, so that none of its class's code (__str__, a
            // __cause__ or __notes__ of its own) runs here. One without a
            // text is named by its type.
            // The store unreadable under the template's own call of the
            // context: the search's end on the store, no template's fault.
            if (end_on_store_unreadable(self, err)) return false;
            nb::object text = error_text(err);
            nb::object shown = bp::truthy(text) ? text : bp::cut_type_name(Py_TYPE(err.ptr()));
            nb::object violation = glob("TemplateSandboxViolation");
            if (PyType_Check(violation.ptr()) &&
                PyType_IsSubtype(Py_TYPE(err.ptr()),
                                 reinterpret_cast<PyTypeObject*>(violation.ptr()))) {
                log_counted(self, "warning", bp::Message().lit("sandbox:").str(shown).build(),
                            bp::Message()
                                .lit("Template sandbox violation in worker ")
                                .num(worker_id)
                                .lit(": ")
                                .str(shown)
                                .build());
            } else {
                nb::object headline = bp::Message()
                                          .lit("Search template worker ")
                                          .num(worker_id)
                                          .lit(" failed: ")
                                          .str(shown)
                                          .build();
                log_counted_report(self, "warning", "template", headline,
                                   traceback_lines(err, text));
            }
            if (halted(self)) return false;
            ++restarts;
            ++crashes;
            interruptible_wait(stop, 0.05);
            return true;
        };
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
        } catch (TemplateOwnError& e) {
            if (!failed(e)) return;
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            if (!failed(e)) return;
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
    if (!flag(self, "_template_proposed")) {
        // Most often a template that yields only on its first call (the
        // once() of the guide) given to a second search, its one run spent
        // in the first; or one whose first run failed before it yielded.
        // Each is said where it is so, with the fix that works for it. A
        // template of the package is never one.
        nb::object why = nb::str("yielded no graphs: nothing to evaluate");
        const bool package =
            bp::truthy(glob("_is_brindlecap_managed_template")(self.attr("_template")));
        const bool failed_before = crashes > 0;  // a run of this worker's raised
        if (!package && flag(self, "_template_searched_before"))
            why = nb::str(
                "yielded no graphs: nothing to evaluate (it was given to an earlier search of "
                "this process, and a template that yields only on its first call, as "
                "once(...) makes it, is spent after one search: pass a new once(...) to each "
                "search)");
        else if (!package && failed_before)
            why = nb::str(
                "yielded no graphs: nothing to evaluate (a run of it failed, with the error "
                "reported above, and it yielded nothing after; a template that yields only on "
                "its first call, as once(...) makes it, is spent by that first run: mend the "
                "error, then stop() this search and pass a new once(...) to a new search)");
        report_template(self, "nothing", why);
    } else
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
bool start_lane(nb::handle self, nb::handle thread) {
    return locked(spawn_lock(self), [&] {
        if (!may_start_workers(self)) return false;
        nb::setattr(thread, kLane, nb::bool_(true));
        // Marked as the search's own before it starts, as a worker is: a
        // stop() that a handler of the caller's runs on the lane is refused.
        nb::setattr(thread, kWorkerOf, self);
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
// (logged with its traceback, the same failure again counted); its graph
// goes back to the template's worker.
void report_lane_failure(nb::handle self, nb::handle name, nb::handle err) {
    nb::object text = error_text(err);
    nb::str message = bp::Message()
                          .lit("Search lane ")
                          .str(bp::builtin("repr")(name))
                          .lit(" of template ")
                          .str(template_name(self.attr("_template")))
                          .lit(" failed: ")
                          .str(bp::cut_type_name(Py_TYPE(err.ptr())))
                          .lit(": ")
                          .str(text)
                          .lit(
                              "; its graphs go back to the template's worker and the lane is "
                              "replaced")
                          .build();
    report_once(self, nb::str("lane"), message, false);
    log_counted_report(self, "warning", "lane", message, traceback_lines(err, text));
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
        nb::object err = bp::caught_value(e);
        log_counted_traceback(self, "error", "worker_loop_crashed", err);
        // In the status too, as the supervisor's own crash is: a worker that
        // ends at every start evaluates nothing, and the log alone would
        // leave the user a search that runs and does nothing. Once for the
        // search; the log counts the crashes after it.
        report_once(self, nb::str("worker_loop"),
                    bp::Message()
                        .lit("Search worker ")
                        .num(worker_id)
                        .lit(" of template ")
                        .str(template_name(self.attr("_template")))
                        .lit(" failed: ")
                        .str(bp::cut_type_name(Py_TYPE(err.ptr())))
                        .lit(": ")
                        .str(error_text(err))
                        .lit("; the supervisor starts another worker in its place (the "
                             "log has its traceback)")
                        .build(),
                    false);
    }
}

// ------------------------------------------------------------- era thread

nb::object build_era_thread(nb::handle self) {
    nb::object factory = bp::getattr_or(package(), "_era_thread_factory", nb::none());
    if (!factory.is_none() && PyCallable_Check(factory.ptr())) return factory();
    return make_thread(self.attr("_era_loop"), nb::str("era_thread"));
}

namespace {

// The era poll met a fault of the machine (out of descriptors, memory): it
// has its counted line in the search's errors, as the submission and polling
// paths have, and the line says when the fault is over (note_era_polls).
void look_at_era_polls(nb::handle self, nb::handle mgr) {
    EraPolls now;
    if (!read_era_polls(mgr, now)) return;
    note_era_polls(self, now);
    sync_blocked(self, now);
}

}  // namespace

void era_loop(nb::handle self) {
    nb::object spec = self.attr("_epochspec");
    nb::object era_number =
        spec.is_none() ? nb::object(nb::int_(1)) : bp::getattr_or(spec, "era_number", nb::int_(1));
    nb::object stop = self.attr("_stop_event");
    // The polls made before the search began are not its own.
    try {
        look_at_era_polls(self, self.attr("_sync_mgr"));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
    while (!is_set(stop) && flag(self, "_running")) {
        if (interruptible_wait(stop, nb::cast<double>(glob("ERA_POLL_INTERVAL")))) return;
        if (is_set(stop) || flag(self, "_stopped")) return;
        nb::object mgr = self.attr("_sync_mgr");
        try {
            look_at_era_polls(self, mgr);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log("debug", "The era poll's account could not be read: %s", bp::caught_value(e));
        }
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
    // The line cache a template error's report reads its lines from, and
    // the test of the agent's own files that keeps it from reading theirs:
    // the native test, which holds its own copies of the agent's names. Held
    // here, before any template has run, for every native that asks it by
    // this name (the synced paths' and the background status' checks too):
    // a template that rebinds the module's attribute later changes none.
    bp::cached("linecache");
    bp::cached("brindlecap._local_state_permissions.agent_owned_name");
    resolve_package_sources();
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
