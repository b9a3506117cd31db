// The agent's own data and the machine under the search's evaluations: a
// damaged file halts the era's graphs until the sync has mended it, a fault
// of the machine (out of descriptors, memory or disk) until it is over; any
// other error of the system, or a runtime that cannot evaluate, is said once.

#include "data_faults.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "counted_lines.hpp"
#include "fault_waits.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

namespace {

// The file an agent data fault names, for reporting it once: a feature by
// its name, another file by its path in the manifest where the fault gives
// it (`synced_file`), else by its path under the data directory (a mask or a
// found signal's PnL: their file names are the same for every universe and
// signal), else by its name without folder or suffix.
nb::object fault_file(nb::handle self, nb::handle err) {
    nb::object name = attr_or_none(err, "name");
    nb::object rel = attr_or_none(err, "synced_file");
    if (!PyUnicode_Check(rel.ptr())) {
        rel = nb::none();
        nb::object path = attr_or_none(err, "filename");
        nb::object dir = attr_or_none(self, "_data_dir");
        if (name.is_none() && !path.is_none() && PyUnicode_Check(dir.ptr()) && nb::len(dir) > 0) {
            nb::object root =
                bp::call_cached("os.path.abspath", bp::call_cached("os.path.expanduser", dir));
            nb::object full = bp::call_cached("os.path.abspath", bp::str_of(path));
            nb::object under = bp::call_cached("os.path.relpath", full, root);
            if (!bp::truthy(under.attr("startswith")("..")) &&
                !bp::truthy(bp::call_cached("os.path.isabs", under)))
                rel = under;
        }
        if (rel.is_none()) rel = name.is_none() ? path : nb::object(nb::none());
        if (rel.is_none() && name.is_none()) return bp::str_of(err);
    }
    // A feature file by its feature's name, however its fault was found.
    nb::object named = rel.is_none() ? name : rel;
    if (!rel.is_none() && !bp::truthy(bp::str_of(rel).attr("startswith")("features/")) &&
        !bp::truthy(bp::call_cached("os.path.isabs", bp::str_of(rel))))
        return bp::str_of(rel);
    nb::object base = bp::call_cached("os.path.basename", bp::str_of(named));
    return bp::call_cached("os.path.splitext", base)[nb::int_(0)];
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
// A fault of the machine under a graph (the process out of descriptors, the
// system out of memory or disk, the memory check unable to read the memory)
// is waited out the same way, as one wait shared by every worker: it is the
// process's, or the machine's, not one worker's. No sync is asked for, the
// graphs it stopped have no record of it (they are evaluated again and get
// their own verdict), and its one line is counted at every graph it stops.
// One that lasts as long ends the search with the fault's own code.
//
// The handle's record of it, under `_lock`: `_data_fault` (none, or what the
// status reports: the "file", "since" when on the wall clock, the "error";
// for a fault of the machine its "errno" and whether the error "named" it),
// the graphs stopped (`_data_fault_held`), when the wait began, the next try
// and the next sync request are due on the monotonic clock, its pause, and
// whether a try is out.
constexpr double kDataFaultFirstPause = 1.0;
constexpr double kDataFaultLongestPause = 4.0;
constexpr double kDataFaultSyncSpacing = 1.0;

// The kind under which a fault's line is reported once, and the start of the
// line itself (retired from the errors when the fault ends the search).
constexpr const char* kDataFaultLine = "Agent data fault: ";
// How the line ends while the fault lasts, and how it reads once it is over.
constexpr const char* kDataFaultPromise = "; the candidates it stopped are evaluated again";
constexpr const char* kDataFaultOver = "Agent data fault over at ";
// What a search ended by damaged data advises.
constexpr const char* kDataDamagedAdvice = "Run search() after data sync completes.";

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
        nb::object state = self.attr("_data_fault");
        // No sync mends the machine.
        if (state.is_none() || bp::contains(state, nb::str("errno")) ||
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
    for (const char* name : {"synced_path", "filename", "name"}) {
        nb::object v = attr_or_none(err, name);
        if (PyUnicode_Check(v.ptr())) return v;
    }
    return nb::borrow(file);
}

// The wait's record of a fault met under a graph, under `_lock`: the first
// begins the wait; a failed try puts the next one off, and the latest fault
// is the one the status names (`describe` writes what it names).
template <class Describe>
void note_fault_locked(nb::handle self, bool retry, Describe&& describe) {
    double now = monotonic();
    nb::object state = self.attr("_data_fault");
    // Another graph stopped: no more graphs are drawn while the wait lasts.
    nb::setattr(self, "_data_fault_probe", nb::bool_(false));
    if (state.is_none()) {
        nb::dict fresh;
        fresh["since"] = bp::call_time("time");
        describe(fresh);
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
        describe(nb::borrow<nb::dict>(state));
    }
}

// The lines of the faults of the agent's data open in this wait, by kind,
// each as it was first said (`_data_fault_lines`, under `_lock`).
nb::dict data_fault_lines_locked(nb::handle self) { return dict_attr(self, "_data_fault_lines"); }

}  // namespace

// A fault of the agent's data under a graph: the first begins the wait; a
// failed try puts the next one off. `retry` is whether this was the try.
void data_fault(nb::handle self, nb::handle err, bool retry) {
    nb::object file = bp::str_of(fault_file(self, err));
    nb::object text = bp::str_of(err);
    // The wait begins first, before the line is reported (a report logs, and
    // the other workers run meanwhile): from here on no worker draws a graph.
    nb::object damaged = damaged_file(err, file);
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_data_fault_damaged", damaged);
        note_fault_locked(self, retry, [&](nb::dict state) {
            state["file"] = file;
            state["error"] = text;
            state.attr("pop")("errno", nb::none());
            // What the agent does when no sync can mend it (a folder where
            // a synced file goes), for the search's end.
            nb::object advice = attr_or_none(err, "synced_advice");
            if (PyUnicode_Check(advice.ptr()))
                state["advice"] = advice;
            else
                state.attr("pop")("advice", nb::none());
        });
    });
    // One line per file while it lasts, counted at each graph it stops; the
    // prefix keeps a file's name apart from the other causes counted the
    // same way. A file damaged again after its fault was over has its line
    // back as the new fault's, counted from one, in place of the line that
    // said it was over.
    nb::object kind = bp::Message().lit("data:").str(file).build();
    nb::object line = bp::Message()
                          .lit(kDataFaultLine)
                          .str(text)
                          .lit(" (since ")
                          .str(fault_clock())
                          .lit(")")
                          .lit(kDataFaultPromise)
                          .build();
    bool fresh = locked(self.attr("_lock"), [&] {
        nb::dict lines = data_fault_lines_locked(self);
        if (!bp::contains(lines, kind)) counted_line_forget_locked(self, kind);
        // What the line names, for the line that says it over.
        if (!bp::contains(lines, kind)) lines[kind] = line;
        return counted_line_locked(self, kind, line);
    });
    if (fresh) log("warning", "%s", line);
    ask_for_sync(self);
}

namespace {

// The kind of a fault of the machine's line, and the start of the line.
constexpr const char* kMachineFaultKind = "machine:evaluation:";
constexpr const char* kMachineFaultLine = "Evaluation failed on an error of the system: ";

// What a fault of the machine is, for its line: the errno by name and its
// meaning, the MemoryError an evaluation raised, or, for the memory check
// that names none, the check's own error and what it was raised from.
nb::object machine_fault_text(nb::handle self, nb::handle err, int code, bool named) {
    if (named) return machine_text(code, attr_or_none(self, "_data_dir"));
    if (!memory_check_failure(err).is_valid()) {
        nb::object oom = memory_error_of(err);
        if (oom.is_valid()) return memory_error_text(oom);
    }
    nb::object failure = memory_check_failure(err);
    nb::object message = failure.is_valid() ? memory_check_message(failure) : nb::object();
    bp::Message m;
    m.lit("the memory check failed: ");
    if (!message.is_valid()) return m.lit("psutil.virtual_memory() failed").build();
    m.str(message);
    nb::object cause = attr_or_none(failure, "__cause__");
    if (!cause.is_none()) {
        nb::object what = os_error_text(cause);
        m.lit(" (").str(what.is_valid() ? what : bp::type_name_of(cause)).lit(")");
    }
    return m.build();
}

// The faults of the machine whose lines are open, kind to what they name
// (`_evaluation_fault_kinds`, under `_lock`).
nb::dict evaluation_fault_kinds_locked(nb::handle self) {
    return dict_attr(self, "_evaluation_fault_kinds");
}

}  // namespace

// A fault of the machine under a graph: the wait as for a fault of the
// agent's data, without a sync; its line counts every graph it stops.
//
// A MemoryError is waited out the same way, but a graph may need more memory
// than the machine will ever give it, and then only other graphs tell: when
// the graph a MemoryError stopped fails so again on its try, its worker
// evaluates the latest graph that went through once more (probe_memory), and
// the graphs not stopped are evaluated meanwhile (`_data_fault_probe`), until
// one of them is stopped in turn (the machine's fault after all) or one goes
// through, which ends the wait (evaluation_through) and leaves the graph to
// its own verdict at its next try.
long long machine_fault(nb::handle self, nb::handle err, int code, bool retry) {
    bool named = machine_errno(err) != 0;
    bool memory =
        !named && !memory_check_failure(err).is_valid() && memory_error_of(err).is_valid();
    nb::object text = machine_fault_text(self, err, code, named);
    nb::object kind = bp::Message()
                          .lit(kMachineFaultKind)
                          .str(named ? text : nb::str(memory ? "MemoryError" : "memory check"))
                          .build();
    nb::object limit = nb::str("{:g}").attr("format")(nb::float_(machine_fault_give_up_seconds()));
    nb::object line = bp::Message()
                          .lit(kMachineFaultLine)
                          .str(text)
                          .lit(" (since ")
                          .str(fault_clock())
                          .lit(
                              "); the search waits and evaluates the candidates it stopped "
                              "again, or ends with ")
                          .lit(machine_error_code(code))
                          .lit(" once it has lasted ")
                          .str(limit)
                          .lit(" s")
                          .build();
    long long stop = 0;
    bool fresh = locked(self.attr("_lock"), [&] {
        if (memory) {
            stop = nb::cast<long long>(self.attr("_memory_stops")) + 1;
            nb::setattr(self, "_memory_stops", nb::int_(stop));
        }
        note_fault_locked(self, retry, [&](nb::dict state) {
            state["errno"] = nb::int_(code);
            state["named"] = nb::bool_(named);
            state["error"] = text;
            state["memory_error"] = nb::bool_(memory);
            // The first of its stops by a MemoryError: an evaluation begun
            // after it that goes through ends the wait.
            if (!memory)
                state.attr("pop")("memory_stop", nb::none());
            else if (!bp::contains(state, nb::str("memory_stop")))
                state["memory_stop"] = nb::int_(stop);
        });
        if (memory && retry) nb::setattr(self, "_data_fault_probe", nb::bool_(true));
        evaluation_fault_kinds_locked(self)[kind] = text;
        return counted_line_locked(self, kind, line);
    });
    if (fresh) log("warning", "%s", line);
    log("debug", "Evaluation stopped by an error of the system: %s", bp::str_of(err));
    return stop;
}

void probe_memory(nb::handle self, nb::handle ctx) {
    nb::object graph = attr_or_none(self, "_memory_probe_graph");
    if (graph.is_none()) return;
    long long begun = memory_stops(self);
    int probed = probe_evaluation(ctx, graph);
    if (probed > 0) {
        evaluation_through(self, begun);
    } else if (probed == 0) {
        locked(self.attr("_lock"),
               [&] { nb::setattr(self, "_data_fault_probe", nb::bool_(false)); });
    }
}

namespace {

// The fault's line says the stopped candidates are evaluated again: once the
// fault has ended the search they never are, and its lines go.
void retire_fault_lines(nb::handle self) {
    locked(self.attr("_lock"), [&] {
        nb::dict lines = data_fault_lines_locked(self);
        for (nb::handle kind : bp::call_cached("builtins.list", lines))
            counted_line_forget_locked(self, kind);
        lines.clear();
    });
}

}  // namespace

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
            // Out of memory again on a try: the other graphs tell whose fault it is.
            if (!held && flag(self, "_data_fault_probe")) return Turn::Go;
            if (held && !flag(self, "_data_fault_trying") &&
                now >= nb::cast<double>(self.attr("_data_fault_due"))) {
                nb::setattr(self, "_data_fault_trying", nb::bool_(true));
                return Turn::Retry;
            }
            return std::nullopt;
        });
        if (ended.is_valid()) {
            // The search ends with the fault's own code: a fault of the
            // machine by its errno, damaged data by its file.
            nb::object code, advice, description;
            bp::Message m;
            if (bp::contains(ended, nb::str("errno"))) {
                int n = nb::cast<int>(ended["errno"]);
                code = nb::str(machine_error_code(n));
                if (n == ENOMEM || n == ENOBUFS) {
                    // Out of memory: what the search saw says what to do.
                    MemoryEnd end = memory_end(self, ended, lasted);
                    advice = end.advice;
                    description = end.description;
                } else {
                    advice = machine_advice(n, attr_or_none(self, "_data_dir"));
                }
                m.lit("Evaluation failed on an error of the system for ")
                    .num(static_cast<long long>(lasted))
                    .lit(" s: ")
                    .str(ended["error"])
                    .lit("; the search has ended");
            } else {
                retire_fault_lines(self);
                code = nb::str("AGENT_DATA_DAMAGED");
                advice = ended.attr("get")("advice", nb::str(kDataDamagedAdvice));
                m.lit("Agent data file ")
                    .str(bp::builtin("repr")(ended["file"]))
                    .lit(" stayed damaged for ")
                    .num(static_cast<long long>(lasted))
                    .lit(" s (")
                    .str(ended["error"])
                    .lit("); the search has ended");
            }
            if (description.is_valid())
                set_fatal_error_described(self, code, advice, m.build(), description);
            else
                set_fatal_error(self, code, advice, m.build());
        }
        if (turn) return *turn;
        ask_for_sync(self);
        bp::call_time("sleep", 0.05);
    }
}

namespace {

// The fault is over, the file whole again: each file's line says so, with
// the time, in place of the promise it made while the fault lasted, and
// keeps its count; a later fault of the same file is a new one, whose line
// takes that place.
void mend_fault_lines(nb::handle self) {
    nb::object now = fault_clock();
    locked(self.attr("_lock"), [&] {
        nb::dict lines = data_fault_lines_locked(self);
        nb::str prefix(kDataFaultLine), promise(kDataFaultPromise);
        Py_ssize_t head = nb::len(prefix), tail = nb::len(promise);
        for (nb::handle kind : bp::call_cached("builtins.list", lines)) {
            nb::object line = lines[kind];
            if (!PyUnicode_Check(line.ptr())) continue;
            Py_ssize_t size = PyUnicode_GET_LENGTH(line.ptr());
            if (size < head + tail) continue;
            nb::object what = nb::steal(PyUnicode_Substring(line.ptr(), head, size - tail));
            if (!what.is_valid()) throw nb::python_error();
            counted_line_over_locked(self, kind,
                                     bp::Message()
                                         .lit(kDataFaultOver)
                                         .str(now)
                                         .lit(", the file whole again: ")
                                         .str(what)
                                         .lit("; the candidates it stopped are evaluated")
                                         .build());
        }
        lines.clear();
    });
}

// The lines of the faults of the machine say they are over, with the time.
void machine_lines_over(nb::handle self) {
    nb::object now = fault_clock();
    locked(self.attr("_lock"), [&] {
        nb::dict kinds = evaluation_fault_kinds_locked(self);
        for (nb::handle kind : bp::call_cached("builtins.list", kinds))
            counted_line_over_locked(self, kind,
                                     bp::Message()
                                         .lit("Evaluation fault of the system over at ")
                                         .str(now)
                                         .lit(", the candidates it stopped are evaluated: ")
                                         .str(kinds[kind])
                                         .build());
        kinds.clear();
    });
}

}  // namespace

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
    if (!tried || !whole || over.is_none()) return;
    mend_fault_lines(self);
    machine_lines_over(self);
    if (bp::contains(over, nb::str("errno")))
        log("info",
            "Evaluation fault of the system over: %s; the %s candidates it stopped are "
            "evaluated",
            over["error"], nb::int_(stopped + 1));
    else
        log("info", "Agent data whole again: %s; the %s candidates it stopped are evaluated",
            over["file"], nb::int_(stopped + 1));
}

// An evaluation begun once `begun` graphs had been stopped by a MemoryError
// went through: memory was to be had for a graph begun then. A wait on a
// MemoryError that began before it is over; the graphs it stopped are tried
// again at once, and one that runs out of memory again has its own verdict.
void evaluation_through(nb::handle self, long long begun) {
    if (begun <= 0) return;  // no graph ran out of memory yet
    nb::object over;
    locked(self.attr("_lock"), [&] {
        if (begun > nb::cast<long long>(self.attr("_memory_through")))
            nb::setattr(self, "_memory_through", nb::int_(begun));
        nb::object state = self.attr("_data_fault");
        if (state.is_none() || !bp::truthy(state.attr("get")("memory_error", false))) return;
        nb::object first = state.attr("get")("memory_stop");
        if (!PyLong_CheckExact(first.ptr()) || begun < nb::cast<long long>(first)) return;
        over = state;
        nb::setattr(self, "_data_fault", nb::none());
        nb::setattr(self, "_data_fault_probe", nb::bool_(false));
    });
    if (!over.is_valid()) return;
    machine_lines_over(self);
    log("info",
        "Evaluation fault of the system over: %s; another candidate was evaluated, and those it "
        "stopped are evaluated again",
        over["error"]);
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
// data, so nothing waits for a sync. One line per kind of error, by name,
// counted at each graph it fails.
void system_error(nb::handle self, nb::handle err) {
    nb::object text = os_error_text(err);
    if (!text.is_valid()) return;
    nb::object name = bp::cached("errno.errorcode").attr("get")(err.attr("errno"), nb::str("?"));
    counted_line(
        self, bp::Message().lit("oserror:").str(bp::str_of(name)).build(),
        bp::Message().lit("Evaluation failed on an error of the system: ").str(text).build());
}

// ------------------------------------------------ the sync blocked by a folder or a link

namespace {

constexpr const char* kSyncBlockedKind = "sync-blocked:";

// The open lines of synced files the sync cannot restore, kind to what they
// say (`_sync_blocked_lines`, under `_lock`).
nb::dict sync_blocked_lines_locked(nb::handle self) {
    return dict_attr(self, "_sync_blocked_lines");
}

// The path of the folder or link the sync's error names, when it is that
// error: the sync refused to put a synced file where one stands.
nb::object blocked_path(nb::handle err) {
    if (err.is_none()) return nb::object();
    nb::object cls = bp::resolve("brindlecap.sync.SyncedFileInTheWayError");
    if (!bp::is_instance(err, cls)) return nb::object();
    nb::object path = attr_or_none(err, "path");
    return PyUnicode_Check(path.ptr()) ? path : nb::object();
}

}  // namespace

// A folder or a link where the manifest lists a file is no fault an
// evaluation always meets (the signals index and the vocabularies are read
// only as the runtime is built and the search starts), but the sync meets it
// at every sync it makes, and never removes it: each sync the era thread made
// and that failed on it since the last look counts on one line naming it and
// what to do, and once a poll of the era goes through again the line says
// it is over. The polls made before the first look are not the search's.
void sync_blocked(nb::handle self, const EraPolls& now) {
    nb::object path = now.failed > 0 ? blocked_path(now.last_error) : nb::object();
    nb::object line;
    nb::object clock = fault_clock();
    if (path.is_valid())
        line = bp::Message()
                   .lit("Data sync blocked: ")
                   .str(bp::str_of(now.last_error))
                   .lit(" (since ")
                   .str(clock)
                   .lit(")")
                   .build();
    bool fresh = locked(self.attr("_lock"), [&] {
        nb::object seen = attr_or_none(self, "_sync_blocked_seen");
        nb::setattr(self, "_sync_blocked_seen", nb::make_tuple(now.failed, now.through));
        if (!nb::isinstance<nb::tuple>(seen) || nb::len(seen) != 2) return false;
        long long failed = now.failed - nb::cast<long long>(seen[0]);
        long long through = now.through - nb::cast<long long>(seen[1]);
        nb::dict lines = sync_blocked_lines_locked(self);
        if (through > 0 && now.last_went_through) {
            for (nb::handle kind : bp::call_cached("builtins.list", lines))
                counted_line_over_locked(self, kind,
                                         bp::Message()
                                             .lit("Data sync blocked over at ")
                                             .str(clock)
                                             .lit(", the sync goes through again: ")
                                             .str(lines[kind])
                                             .build());
            lines.clear();
            return false;
        }
        if (!line.is_valid() || failed <= 0) return false;
        nb::object kind = bp::Message().lit(kSyncBlockedKind).str(path).build();
        if (!bp::contains(lines, kind)) {
            counted_line_forget_locked(self, kind);
            lines[kind] = bp::str_of(now.last_error);
        }
        return counted_line_locked(self, kind, line, failed);
    });
    if (fresh) log("warning", "%s", line);
}

// ------------------------------------------------ sends held for the manifest

namespace {

constexpr const char* kManifestHoldKind = "send:manifest.json";

// What keeps the synced manifest from being whole (the sync manager's own
// judgement, as words that follow its name), or none: whole, or a manager
// that cannot tell.
nb::object manifest_fault_of(nb::handle mgr) {
    nb::object judge = mgr.is_none() ? nb::none() : attr_or_none(mgr, "manifest_fault");
    if (judge.is_none() || !PyCallable_Check(judge.ptr())) return nb::none();
    nb::object fault = judge();
    return PyUnicode_Check(fault.ptr()) ? fault : nb::none();
}

// What the agent does once the hold has ended the search: a folder in the
// manifest's place, which no sync removes, is named for the agent to remove
// (as the evaluation's end names it); else the sync mends the manifest.
nb::object manifest_hold_advice(nb::handle mgr, nb::handle fault) {
    if (!bp::truthy(fault.attr("startswith")("is a folder"))) return nb::str(kDataDamagedAdvice);
    nb::object data_dir = attr_or_none(mgr, "data_dir");
    if (!PyUnicode_Check(data_dir.ptr()) || nb::len(data_dir) == 0)
        return nb::str(kDataDamagedAdvice);
    // The path as the evaluation's line names it: the data directory without
    // its trailing slashes.
    nb::object dir = nb::borrow(data_dir);
    while (nb::len(dir) > 1 && bp::truthy(dir.attr("endswith")("/")))
        dir = dir[nb::slice(nb::int_(0), nb::int_(-1), nb::none())];
    return remove_advice("folder", dir + nb::str("/manifest.json"));
}

}  // namespace

// A pass carries the version, market and era of the synced manifest it was
// scored against, and the platform refuses one without them: while the
// manifest is not whole, no pass is sent. The hold is one counted line,
// counted at each send it holds; the sync is asked (at most once a second)
// to write the manifest again, and the first send after that goes out. A
// hold that lasts `DATA_FAULT_GIVE_UP_SECONDS` ends the search as damaged
// data does, naming the manifest.
bool manifest_holds_send(nb::handle self) {
    nb::object mgr = attr_or_none(self, "_sync_mgr");
    nb::object fault = manifest_fault_of(mgr);
    if (fault.is_none()) {
        nb::object line;
        locked(self.attr("_lock"), [&] {
            if (attr_or_none(self, "_manifest_hold_since").is_none()) return;
            nb::setattr(self, "_manifest_hold_since", nb::none());
            line = self.attr("_manifest_hold_line");
        });
        if (!line.is_valid()) return false;
        counted_line_over(self, nb::str(kManifestHoldKind),
                          bp::Message()
                              .lit("Sends held over at ")
                              .str(fault_clock())
                              .lit(", the synced manifest whole again: ")
                              .str(line)
                              .lit("; the held passes are sent")
                              .build());
        log("info", "Synced manifest whole again: the held passes are sent");
        return false;
    }
    // The manifest gone with the data directory (moved away, removed) is the
    // store's end, said once in the store's words, not a hold of the sends.
    if (end_on_store_gone(self)) return true;
    double now = monotonic();
    double limit = nb::cast<double>(bp::builtin("float")(glob("DATA_FAULT_GIVE_UP_SECONDS")));
    nb::object what = bp::Message().lit("synced file 'manifest.json' ").str(fault).build();
    double lasted = 0.0;
    bool ask = false;
    bool end = locked(self.attr("_lock"), [&] {
        nb::object since = attr_or_none(self, "_manifest_hold_since");
        if (since.is_none()) {
            nb::setattr(self, "_manifest_hold_since", nb::float_(now));
            nb::setattr(self, "_manifest_hold_sync_due", nb::float_(now));
            nb::setattr(self, "_manifest_hold_line", what);
            since = nb::float_(now);
        }
        lasted = now - nb::cast<double>(since);
        if (now >= nb::cast<double>(self.attr("_manifest_hold_sync_due"))) {
            nb::setattr(self, "_manifest_hold_sync_due", nb::float_(now + kDataFaultSyncSpacing));
            ask = true;
        }
        return lasted >= limit && !flag(self, "_data_fault_ended") &&
               !bp::truthy(attr_or_none(self, "_fatal_error"));
    });
    nb::object line = bp::Message()
                          .lit("Sends held: ")
                          .str(what)
                          .lit(" (since ")
                          .str(fault_clock())
                          .lit("); the passes are sent once the sync has made it whole")
                          .build();
    if (counted_line(self, nb::str(kManifestHoldKind), line)) log("warning", "%s", line);
    if (ask) {
        nb::object request = attr_or_none(mgr, "request_for_sync");
        if (!request.is_none() && PyCallable_Check(request.ptr())) {
            try {
                request(nb::arg("damaged") = nb::str("manifest.json"));
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                log("warning", "Sync request for the synced manifest failed: %s",
                    bp::caught_value(e));
            }
        }
    }
    if (end) {
        locked(self.attr("_lock"),
               [&] { nb::setattr(self, "_data_fault_ended", nb::bool_(true)); });
        locked(self.attr("_lock"),
               [&] { counted_line_forget_locked(self, nb::str(kManifestHoldKind)); });
        // The evaluations the missing manifest stopped meanwhile are never
        // tried again either: their lines' promise goes with the search.
        retire_fault_lines(self);
        set_fatal_error(self, nb::str("AGENT_DATA_DAMAGED"), manifest_hold_advice(mgr, fault),
                        bp::Message()
                            .lit("Agent data file 'manifest.json' stayed damaged for ")
                            .num(static_cast<long long>(lasted))
                            .lit(" s (Synced file 'manifest.json' ")
                            .str(fault)
                            .lit("); the search has ended")
                            .build());
    }
    return true;
}

// The line of the sends held for the manifest's fields has a cause of its
// own beside the manifest's damage: each is said while it lasts.
constexpr const char* kManifestRefusedKind = "send:manifest.json:refused";

void manifest_refused(nb::handle self, nb::handle what) {
    nb::object line = bp::Message()
                          .lit("Sends held: ")
                          .str(what)
                          .lit(" (since ")
                          .str(fault_clock())
                          .lit(
                              "); the passes are kept and sent once the sync agrees with the "
                              "platform")
                          .build();
    bool fresh = locked(self.attr("_lock"), [&] {
        if (attr_or_none(self, "_manifest_refused_line").is_none())
            nb::setattr(self, "_manifest_refused_line", what);
        return counted_line_locked(self, nb::str(kManifestRefusedKind), line);
    });
    if (fresh) log("warning", "%s", line);
}

void manifest_agreed(nb::handle self) {
    nb::object what = locked(self.attr("_lock"), [&] {
        nb::object held = attr_or_none(self, "_manifest_refused_line");
        if (!held.is_none()) nb::setattr(self, "_manifest_refused_line", nb::none());
        return held;
    });
    if (what.is_none()) return;
    counted_line_over(self, nb::str(kManifestRefusedKind),
                      bp::Message()
                          .lit("Sends held over at ")
                          .str(fault_clock())
                          .lit(", the synced manifest agrees with the platform again: ")
                          .str(what)
                          .lit("; the held passes are sent")
                          .build());
    log("info", "Synced manifest agrees with the platform again: the held passes are sent");
}

}  // namespace brindlecap::search::handle
