// Finding, probing, starting and stopping the detached worker from the
// caller's process, and the status call.

#include <nanobind/stl/string.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "background.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/xsec.hpp"

namespace brindlecap::background {

namespace bp = brindlecap::py;
using namespace nb::literals;

namespace {

nb::object parse_int(nb::handle text) {
    try {
        return bp::call_cached("builtins.int", text);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
}

nb::object read_pid(nb::handle paths, nb::handle status_payload) {
    nb::object text = nb::str("");
    try {
        text = G("read_private_text")(paths["pid_file"]).attr("strip")();
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
    }
    if (nb::len(text) > 0) return parse_int(text);
    if (status_payload.is_none()) return nb::none();
    if (get(status_payload, "running").ptr() == Py_False) return nb::none();
    nb::object pid = get(status_payload, "pid");
    if (nb::isinstance<nb::int_>(pid)) return pid;
    if (nb::isinstance<nb::str>(pid)) {
        nb::object stripped = pid.attr("strip")();
        if (nb::len(stripped) > 0) return parse_int(stripped);
    }
    return nb::none();
}

// An exited child that nobody has waited for still answers signal 0; it is
// an exited worker all the same. Reap it when it is ours, and read its state
// from the process table when it belongs to another parent.
bool reaped_or_zombie(long long pid) {
    try {
        nb::object r = bp::call_cached("os.waitpid", pid, bp::cached("os.WNOHANG"));
        if (nb::cast<long long>(r[0]) != 0) return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ChildProcessError)) throw;
    }
    try {
        nb::object stat = bp::call_cached("pathlib.Path", "/proc/" + std::to_string(pid) + "/stat")
                              .attr("read_text")("encoding"_a = "utf-8", "errors"_a = "replace");
        std::string s = bp::utf8_escaped(stat, "process stat");
        size_t close = s.rfind(')');
        if (close != std::string::npos && close + 2 < s.size()) return s[close + 2] == 'Z';
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
    }
    return false;
}

nb::str probe_process(nb::handle pid) {
    if (pid.is_none() || !(pid > nb::int_(0))) return nb::str("not_running");
    // A recorded pid past what the system can hand out names no process: the
    // worker that wrote it is gone (os.kill would refuse the number).
    if (PyLong_Check(pid.ptr()) && pid > nb::int_(std::numeric_limits<int>::max()))
        return nb::str("stale");
    long long p = bp::int64_of(pid, "pid");
    try {
        bp::call_cached("os.kill", pid, 0);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ProcessLookupError)) return nb::str("stale");
        if (e.matches(PyExc_PermissionError)) return nb::str("running");
        throw;
    }
    if (reaped_or_zombie(p)) return nb::str("stale");
    return nb::str("running");
}

double stop_wait_seconds() {
    double fallback = nb::cast<double>(G("DEFAULT_STOP_WAIT_SECONDS"));
    nb::object raw = bp::resolve("os.environ").attr("get")("BRINDLECAP_STOP_WAIT_SECONDS");
    if (raw.is_none()) return fallback;
    double v;
    try {
        v = nb::cast<double>(bp::call_cached("builtins.float", raw));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return fallback;
        throw;
    }
    return v > 0.0 ? v : 0.0;
}

bool wait_for_process_exit(nb::handle pid, nb::handle timeout_seconds) {
    double start = nb::cast<double>(bp::call_time("monotonic"));
    double wait;
    if (timeout_seconds.is_none()) {
        wait = nb::cast<double>(G("_stop_wait_seconds")());
    } else {
        double t = nb::cast<double>(bp::call_cached("builtins.float", timeout_seconds));
        wait = t > 0.0 ? t : 0.0;
    }
    double deadline = start + wait;
    while (nb::cast<double>(bp::call_time("monotonic")) < deadline) {
        if (!nb::str("running").equal(G("_probe_process")(pid))) return true;
        bp::call_time("sleep", 0.1);
    }
    return !nb::str("running").equal(G("_probe_process")(pid));
}

nb::list process_cmdline(nb::handle pid) {
    try {
        nb::object psutil = bp::import("psutil");
        try {
            return list_of(psutil.attr("Process")(pid).attr("cmdline")());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    try {
        nb::object raw =
            bp::call_cached("pathlib.Path",
                            "/proc/" + std::to_string(bp::int64_of(pid, "pid")) + "/cmdline")
                .attr("read_bytes")();
        nb::list out;
        for (nb::handle part : raw.attr("split")(nb::bytes("\0", 1))) {
            if (nb::len(part) > 0) out.append(part.attr("decode")("utf-8", "replace"));
        }
        return out;
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
        return nb::list();
    }
}

// The worker of this state directory, by its exact command line as start()
// spawns it: the interpreter running the package's command-line program
// (`-c` and a program text that names the package), whose first argument is
// the `_worker` subcommand and whose `--data-dir` (the last one given, as
// the command line's parser takes it) is the state directory itself. Words
// found anywhere in the arguments are no proof: a worker of another
// directory whose path begins with this one, or any process that merely
// mentions these words, is not this directory's worker.
bool is_worker_pid(nb::handle pid, nb::handle paths) {
    nb::list cmdline = nb::borrow<nb::list>(G("_process_cmdline")(pid));
    size_t n = nb::len(cmdline);
    std::vector<nb::str> args;
    args.reserve(n);
    for (nb::handle a : cmdline) args.push_back(bp::str_of(a));
    size_t program = 0;
    while (program < n && !args[program].equal(nb::str("-c"))) ++program;
    if (program + 2 >= n) return false;
    if (!truthy(args[program + 1].attr("__contains__")(nb::str("brindlecap")))) return false;
    if (!args[program + 2].equal(nb::str("_worker"))) return false;
    nb::object dir = bp::str_of(bp::call_cached("pathlib.Path", paths["pid_file"]).attr("parent"));
    nb::object given = nb::none();
    nb::str flag("--data-dir"), flag_eq("--data-dir=");
    for (size_t i = program + 3; i < n; ++i) {
        if (args[i].equal(flag)) {
            if (i + 1 >= n) return false;
            given = args[++i];
        } else if (truthy(args[i].attr("startswith")(flag_eq))) {
            given = args[i].attr("partition")(nb::str("="))[2];
        }
    }
    return !given.is_none() && given.equal(dir);
}

nb::object algorithm_of(nb::handle previous) {
    nb::object state = get(previous, "algorithm_state");
    if (nb::isinstance<nb::dict>(state)) {
        nb::object a = get(state, "algorithm");
        if (truthy(a)) return bp::str_of(a);
    }
    nb::object a = get(previous, "algorithm");
    if (truthy(a)) return bp::str_of(a);
    return bp::str_of(G("DEFAULT_ALGORITHM"));
}

// Why a directory has no worker to report, when that is what the caller
// needs to hear: "not_running" alone does not tell a mistyped data directory
// from one whose worker has ended. None where a worker was started before
// (start() made its event log or its log there).
// The snapshot names an "algorithm" all the same (the one a start() there
// would run): said so, so that it is not read as a template that ran.
void say_no_template_ran(bp::Message& msg) {
    msg << "; the snapshot's \"algorithm\" " << bp::Repr{G("DEFAULT_ALGORITHM")}
        << " is the one start() would run there, not a template that ran";
}

// A relative path given is read from the current directory, seldom the one
// the worker was started from: said where the path leads nowhere, as the
// worker of the path meant may run on meanwhile.
void say_relative(bp::Message& msg, nb::handle data_dir) {
    if (data_dir.is_none()) return;
    nb::object text = bp::call_cached("os.fspath", data_dir);
    if (!nb::isinstance<nb::str>(text) ||
        truthy(bp::call_cached("os.path.isabs", bp::call_cached("os.path.expanduser", text))))
        return;
    msg << "; " << bp::Repr{text} << " is a relative path, read from the current directory "
        << bp::Repr{bp::call_cached("os.getcwd")}
        << ": give the full path of the data directory the worker was started in";
}

// Without a folder the call reads the home folder's data directory, as it
// always has; a process whose configure() named another data directory
// most likely meant that one, which the call reads only when it is passed.
// The configuration is read only where this process loaded onboarding:
// nothing else names a folder.
void say_configured(bp::Message& msg, nb::handle data_dir, nb::handle root, const char* call) {
    if (!data_dir.is_none()) return;
    nb::object joinflow = bp::call_cached("sys.modules.get", "brindlecap.joinflow");
    if (joinflow.is_none()) return;
    nb::object config = bp::getattr_or(joinflow, "_config", nb::none());
    if (!PyDict_Check(config.ptr())) return;
    nb::object configured = config.attr("get")("data_dir");
    if (configured.is_none() || !truthy(configured)) return;
    nb::object dir = bp::str_of(G("_state_dir")(configured));
    if (dir.equal(bp::str_of(root))) return;
    msg << "; this process's configure(data_dir=...) named the data directory " << bp::Repr{dir}
        << ", which background." << call << "() reads only when it is passed: background." << call
        << "(" << bp::Repr{dir} << ")";
}

nb::object not_started_note(nb::handle paths, nb::handle data_dir, const char* call) {
    nb::object root = local_root(paths);
    nb::object shown = bp::str_of(root);
    bp::Message msg;
    if (!truthy(bp::call_cached("os.path.lexists", root))) {
        msg << "the directory " << bp::Repr{shown}
            << " does not exist: no background worker was started there";
        say_no_template_ran(msg);
        say_relative(msg, data_dir);
        say_configured(msg, data_dir, root, call);
        return msg.build();
    }
    if (!truthy(bp::call_cached("os.path.isdir", root))) {
        msg << bp::Repr{shown} << " is not a directory: no background worker was started there";
        say_no_template_ran(msg);
        say_relative(msg, data_dir);
        say_configured(msg, data_dir, root, call);
        return msg.build();
    }
    for (const char* key : {"event_jsonl_file", "worker_log_path", "pid_file"}) {
        if (truthy(bp::call_cached("os.path.lexists", paths[key]))) return nb::none();
    }
    msg << "no background worker has been started in " << bp::Repr{shown};
    say_no_template_ran(msg);
    say_relative(msg, data_dir);
    say_configured(msg, data_dir, root, call);
    return msg.build();
}

// `errors` with the note of a directory without a worker added, once.
nb::object with_not_started_note(nb::handle paths, nb::handle errors, nb::handle data_dir,
                                 const char* call) {
    nb::list out = list_of(errors);
    nb::object note = not_started_note(paths, data_dir, call);
    if (!note.is_none() && !truthy(out.attr("__contains__")(note))) out.append(note);
    return tail_of(out, 5);
}

nb::object status(nb::handle data_dir) {
    try {
        nb::object paths = G("_paths")(data_dir);
        nb::object previous = read_json_object(paths["status_json_file"]);
        nb::object snapshot, state;
        bool running = false;
        // The worker rewrites status.json on its own (its last write carries
        // the error it ended on); a snapshot built from an older file must not
        // replace that one, so a file that changed while this one was being
        // built is read again and the snapshot rebuilt from it.
        for (int attempt = 0;; ++attempt) {
            nb::object pid = G("_read_pid")(paths, previous);
            state = G("_probe_process")(pid);
            if (nb::str("running").equal(state) && !pid.is_none() &&
                !truthy(G("_is_brindlecap_worker_pid")(pid, paths))) {
                state = nb::str("stale");
            }
            running = nb::str("running").equal(state);
            nb::object algorithm = algorithm_of(previous);
            nb::object prev_errors = get(previous, "recent_errors");
            nb::object errors = prev_errors.is_none() ? nb::list() : list_of(prev_errors);
            if (!running) errors = G("_merge_recent_errors_with_native_fatal")(paths, errors);
            if (nb::str("not_running").equal(state))
                errors = with_not_started_note(paths, errors, data_dir, "status");
            snapshot = G("_base_status")(paths, "pid"_a = pid, "running"_a = running,
                                         "process_state"_a = state, "algorithm"_a = algorithm,
                                         "existing"_a = previous, "recent_errors"_a = errors);
            if (attempt == 2) break;
            nb::object now = read_json_object(paths["status_json_file"]);
            if (now.equal(previous)) break;
            previous = now;
        }
        // A status call only reads: it writes nothing into the directory it
        // is pointed at, which may not be the agent's at all.
        G("log_library_surface_events")("Background daemon", G("LIBRARY_SURFACE_SUCCESS_EVENTS"),
                                        "sub_service"_a = "background", "component"_a = "daemon",
                                        "process_state"_a = state, "running"_a = running);
        return snapshot;
    } catch (nb::python_error& e) {
        // Log the failure and re-raise the same exception.
        nb::object exc = bp::caught_value(e);
        G("log_library_surface_event")("Background daemon", "error", "sub_service"_a = "background",
                                       "component"_a = "daemon", "reason"_a = "status_failed");
        bp::raise_instance(exc);
    }
}

// The platform address this process gave configure(), or None when it gave
// none (or the built-in one): a worker started without a server_url goes to
// the platform its caller registered with, not to the built-in address. The
// onboarding module is only looked at where this process loaded it.
nb::object configured_server_url() {
    nb::object joinflow = bp::resolve("sys.modules").attr("get")("brindlecap.joinflow", nb::none());
    if (joinflow.is_none()) return nb::none();
    nb::object config = bp::getattr_or(joinflow, "_config", nb::none());
    if (!nb::isinstance<nb::dict>(config)) return nb::none();
    nb::object url = nb::borrow<nb::dict>(config).attr("get")("server_url", nb::none());
    if (!nb::isinstance<nb::str>(url) || !truthy(url)) return nb::none();
    if (url.equal(bp::getattr_or(joinflow, "_DEFAULT_SERVER_URL", nb::none()))) return nb::none();
    return url;
}

// The worker the current thread's start() has just spawned, and where its
// events begin in events.jsonl: set by _start_unlocked when it spawns one
// (it returns the snapshot of a worker that already runs otherwise).
thread_local long long t_spawned_pid = 0;
thread_local long long t_events_offset = 0;

long long file_size_or_zero(nb::handle path) {
    try {
        return nb::cast<long long>(bp::call_cached("os.stat", path).attr("st_size"));
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
        return 0;
    }
}

// How long start() waits for a worker it spawned to reach its first state:
// BRINDLECAP_START_WAIT_SECONDS (0 answers at once, as the spawn is made),
// else DEFAULT_START_WAIT_SECONDS. A value that is no such number is refused
// in the caller, before anything is spawned.
double start_wait_seconds() {
    double fallback = nb::cast<double>(G("DEFAULT_START_WAIT_SECONDS"));
    nb::object raw = bp::resolve("os.environ").attr("get")("BRINDLECAP_START_WAIT_SECONDS");
    if (raw.is_none()) return fallback;
    double v = std::numeric_limits<double>::quiet_NaN();
    try {
        v = nb::cast<double>(bp::call_cached("builtins.float", raw));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!std::isfinite(v) || v < 0.0) {
        bp::Message msg;
        msg << "BRINDLECAP_START_WAIT_SECONDS must be a number of seconds of 0 or more (how long "
               "background.start waits for the worker to start its search), got "
            << bp::Repr{raw};
        bp::raise(PyExc_ValueError, msg);
    }
    return v;
}

// What the events of one worker have said so far.
struct FirstState {
    bool search_started = false;  // "search_start"
    bool failed = false;          // "worker_error"
    bool exited = false;          // "worker_exit"
    bool signalled = false;       // "signal": asked to stop
};

// Reads the whole lines appended to events.jsonl since `offset` (moved past
// them) and notes those of `pid`. A line still being written is left for
// the next read; a line that is no JSON object is skipped.
void scan_events(nb::handle paths, nb::handle pid, long long& offset, FirstState& st) {
    nb::object fh;
    try {
        fh = G("open_private_regular")(paths["event_jsonl_file"]);
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
        return;
    }
    nb::object data;
    try {
        fh.attr("seek")(offset);
        data = fh.attr("read")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    long long end = nb::cast<long long>(data.attr("rfind")(nb::bytes("\n", 1)));
    if (end < 0) return;
    nb::object whole = nb::steal(PySequence_GetSlice(data.ptr(), 0, Py_ssize_t(end + 1)));
    if (!whole.is_valid()) throw nb::python_error();
    offset += end + 1;
    for (nb::handle line : whole.attr("splitlines")()) {
        nb::object record;
        try {
            record = bp::call_cached("json.loads", line);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        if (!nb::isinstance<nb::dict>(record)) continue;
        nb::object who = get(record, "pid");
        if (!PyLong_CheckExact(who.ptr()) || !who.equal(pid)) continue;
        nb::object event = get(record, "event");
        if (event.equal(nb::str("search_start"))) st.search_started = true;
        if (event.equal(nb::str("worker_error"))) st.failed = true;
        if (event.equal(nb::str("worker_exit"))) st.exited = true;
        if (event.equal(nb::str("signal"))) st.signalled = true;
    }
}

// The answer about a worker that ended before its search started: its last
// record (the worker's own terminal status, whose errors end with the one it
// failed on) with the crash lines of its log, under its pid.
nb::object ended_answer(nb::handle paths, nb::handle pid, const FirstState& st) {
    nb::object existing = read_json_object(paths["status_json_file"]);
    nb::object prev = get(existing, "recent_errors");
    nb::object errors = G("_merge_recent_errors_with_native_fatal")(
        paths, prev.is_none() ? nb::list() : list_of(prev));
    if (nb::len(errors) == 0 && !st.signalled) {
        bp::Message msg;
        msg << "the background worker (pid " << pid
            << ") ended as it started without recording an error; its output is in "
            << bp::Repr{bp::str_of(paths["worker_log_path"])};
        nb::borrow<nb::list>(errors).append(msg.build());
    }
    return G("_base_status")(paths, "pid"_a = pid, "running"_a = false,
                             "process_state"_a = st.exited ? "stopped" : "stale",
                             "algorithm"_a = algorithm_of(existing), "existing"_a = existing,
                             "recent_errors"_a = errors);
}

// Waits, at most `wait` seconds, for the worker just spawned to reach its
// first state: its search started (the answer is then the worker's status),
// or its start-up failed or it ended (the answer is then its end, with the
// error). A worker still starting when the time is up (a long data download,
// say) is answered as it is then, running.
nb::object await_first_state(nb::handle data_dir, nb::handle paths, long long pid_value,
                             long long offset, double wait) {
    nb::object pid = nb::int_(pid_value);
    double deadline = nb::cast<double>(bp::call_time("monotonic")) + wait;
    FirstState st;
    for (;;) {
        scan_events(paths, pid, offset, st);
        if (st.search_started) return G("status")(data_dir);
        bool alive = nb::str("running").equal(G("_probe_process")(pid));
        if (st.failed || st.exited || !alive) {
            // A failed worker writes its terminal status and exits at once:
            // its end is what the answer shows.
            if (alive) alive = !truthy(G("_wait_for_process_exit")(pid, 10.0));
            scan_events(paths, pid, offset, st);
            if (!alive) return ended_answer(paths, pid, st);
            return G("status")(data_dir);
        }
        if (nb::cast<double>(bp::call_time("monotonic")) >= deadline) return G("status")(data_dir);
        bp::call_time("sleep", 0.05);
    }
}

nb::object start_unlocked(nb::handle data_dir, nb::handle algorithm, nb::handle paths,
                          nb::handle n_jobs, nb::handle server_url_arg, nb::handle settings_path) {
    nb::object server_url = nb::borrow(server_url_arg);
    if (server_url.is_none() || !truthy(server_url)) server_url = configured_server_url();
    nb::object current = G("status")(data_dir);
    if (get(current, "running").ptr() == Py_True) {
        nb::dict f;
        f["pid"] = get(current, "pid");
        f["algorithm"] = algorithm;
        append_event(paths, nb::str("start_already_running"), f);
        return current;
    }
    G("_touch_state_files")(paths);
    G("_clear_evaluation_attempt_marker")(paths);
    G("_rotate_worker_log_for_fresh_start")(paths, get(current, "pid"));

    nb::list argv;
    argv.append(bp::resolve("sys.executable"));
    argv.append("-c");
    argv.append(G("_WORKER_CLI_BOOTSTRAP"));
    argv.append("_worker");
    argv.append("--data-dir");
    argv.append(bp::str_of(G("_state_dir")(data_dir)));
    argv.append("--algorithm");
    argv.append(algorithm);
    if (!n_jobs.is_none()) {
        argv.append("--n-jobs");
        argv.append(bp::str_of(n_jobs));
    }
    if (!server_url.is_none() && truthy(server_url)) {
        argv.append("--server-url");
        argv.append(server_url);
    }
    if (!settings_path.is_none()) {
        argv.append("--settings-path");
        argv.append(bp::str_of(
            bp::call_cached("pathlib.Path", settings_path).attr("expanduser")().attr("resolve")()));
    }
    // The worker's own events are those after this point.
    long long events_offset = file_size_or_zero(paths["event_jsonl_file"]);
    nb::object log =
        bp::call_cached("io.open", paths["worker_log_path"], "a", "encoding"_a = "utf-8");
    nb::object proc;
    try {
        proc = bp::call_cached("subprocess.Popen", argv, "stdout"_a = log,
                               "stderr"_a = bp::cached("subprocess.STDOUT"),
                               "start_new_session"_a = true, "close_fds"_a = true,
                               "env"_a = G("_worker_spawn_env")());
    } catch (...) {
        log.attr("close")();
        throw;
    }
    log.attr("close")();
    // The worker outlives this call, but it is still our child: a thread
    // waits for it so that its exit is collected instead of leaving a zombie
    // that answers the liveness probe as if it ran.
    bp::call_cached("threading.Thread", "target"_a = proc.attr("wait"),
                    "name"_a = "brindlecap-background-reaper", "daemon"_a = true)
        .attr("start")();
    nb::object pid = proc.attr("pid");
    t_spawned_pid = nb::cast<long long>(pid);
    t_events_offset = events_offset;
    G("_write_pid")(paths, pid);
    G("_write_heartbeat")(paths, pid, algorithm);
    nb::object payload =
        G("_base_status")(paths, "pid"_a = pid, "running"_a = true, "process_state"_a = "running",
                          "algorithm"_a = algorithm);
    G("_write_status")(paths, payload);
    nb::dict f;
    f["pid"] = pid;
    f["algorithm"] = algorithm;
    f["argv"] = argv;
    append_event(paths, nb::str("start"), f);
    return payload;
}

// The template the worker is to run: a template of the package by name, or
// a template file (a path ending in ".py") that is there. A path-like value
// is taken as its text.
nb::object checked_algorithm(nb::handle algorithm) {
    nb::object text = nb::borrow(algorithm);
    if (!nb::isinstance<nb::str>(text) &&
        truthy(bp::call_cached("builtins.isinstance", text, bp::cached("os.PathLike")))) {
        text = bp::call_cached("os.fspath", text);
    }
    if (!nb::isinstance<nb::str>(text)) {
        bp::Message msg;
        msg << "algorithm must be a template name or a template file path, got ";
        msg.str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(text.ptr()))).attr("__name__"));
        msg << " " << bp::Repr{text};
        // A template function of the caller's: a detached process cannot be
        // handed one, but a file of it can.
        if (PyCallable_Check(text.ptr()))
            msg << ": the background worker runs in a process of its own, which cannot be handed "
                   "a function: save it in a file that defines it under the name template and "
                   "pass the file's full path (algorithm=\"/path/to/my_template.py\"), or run it "
                   "in this process with search(template)";
        bp::raise(PyExc_TypeError, msg);
    }
    if (truthy(text.attr("endswith")(".py"))) {
        nb::object path = bp::call_cached("pathlib.Path", text).attr("expanduser")();
        if (truthy(path.attr("is_file")())) return text;
        bp::Message msg;
        msg << "algorithm names the template file " << bp::Repr{text} << ", which is not a file";
        // A relative path is read from the caller's current directory, which
        // is seldom the template's: say where it was looked for.
        if (!truthy(path.attr("is_absolute")())) {
            msg << ": a relative path is read from the current directory, so it looked for "
                << bp::Repr{bp::str_of(path.attr("absolute")())} << "; a full path is safest";
        }
        bp::raise(PyExc_ValueError, msg);
    }
    nb::object names = bp::call_cached(
        "builtins.sorted", bp::import("brindlecap.search_templates").attr("_BUILT_IN_TEMPLATES"));
    if (truthy(names.attr("__contains__")(text))) return text;
    bp::Message msg;
    msg << "algorithm must name a template of the package (" << nb::str(", ").attr("join")(names)
        << ") or a template file ending in .py, got " << bp::Repr{text};
    bp::raise(PyExc_ValueError, msg);
}

// Two names of one template: the same text, or two paths of one file.
bool same_algorithm(nb::handle a, nb::handle b) {
    if (!nb::isinstance<nb::str>(a) || !nb::isinstance<nb::str>(b)) return false;
    if (a.equal(b)) return true;
    if (!truthy(a.attr("endswith")(".py")) || !truthy(b.attr("endswith")(".py"))) return false;
    auto resolved = [](nb::handle p) {
        return bp::call_cached("pathlib.Path", p).attr("expanduser")().attr("resolve")();
    };
    return resolved(a).equal(resolved(b));
}

// A worker in a folder without a wallet key makes a first registration,
// which needs an invite code; start() takes none, so without one in the
// environment the worker could only die of it, after the state files were
// made in a folder that may be none of the agent's. Said instead, and nothing
// made: the answer is the folder's status with the refusal last in its
// recent errors. A folder whose worker runs (one registering for the first
// time) is left to the usual answer.
nb::object unregistered_refusal(nb::handle data_dir, nb::handle paths) {
    nb::object root = local_root(paths);
    nb::object key = bp::call_cached("os.path.join", root, nb::str("wallet.key"));
    if (truthy(bp::call_cached("os.path.lexists", key))) return nb::object();
    nb::object invite = bp::call_cached("os.environ.get", nb::str("BRINDLECAP_INVITE_CODE"));
    if (nb::isinstance<nb::str>(invite) && truthy(invite.attr("strip")())) return nb::object();
    nb::object current = G("status")(data_dir);
    if (get(current, "running").ptr() == Py_True) return nb::object();
    nb::object shown = bp::str_of(root);
    bp::Message msg;
    msg << "start() refused: " << bp::Repr{shown} << " is no data directory";
    if (!truthy(bp::call_cached("os.path.isdir", root)))
        msg << " (there is no such folder)";
    else
        msg << " (it holds no wallet.key: register() has not run there)";
    msg << ", and a first registration needs an invite code: call register(invite_code=..., "
           "data_dir="
        << bp::Repr{shown}
        << ") first, or set BRINDLECAP_INVITE_CODE for the worker to register; nothing was made "
           "there";
    nb::list errors = list_of(get(current, "recent_errors", nb::list()));
    errors.append(msg.build());
    nb::dict answer = dict_of(current);
    answer["recent_errors"] = tail_of(errors, 5);
    return answer;
}

nb::object start(nb::handle data_dir, nb::handle algorithm_arg, nb::handle n_jobs,
                 nb::handle server_url, nb::handle settings_path, bool algorithm_asked) {
    // Judged here, in the caller: the worker would only die of it, and its
    // status would show no cause.
    if (!n_jobs.is_none()) G("search_settings").attr("checked_n_jobs")(n_jobs, "minimum"_a = 0);
    nb::object algorithm = checked_algorithm(algorithm_arg);
    double wait = start_wait_seconds();
    nb::object paths = G("_paths")(data_dir);
    nb::object refused = unregistered_refusal(data_dir, paths);
    if (refused.is_valid()) return refused;
    nb::object lock = G("_background_state_lock")(paths);
    lock.attr("__enter__")();
    nb::object result;
    t_spawned_pid = 0;
    try {
        result =
            G("_start_unlocked")(data_dir, algorithm, paths, "n_jobs"_a = n_jobs,
                                 "server_url"_a = server_url, "settings_path"_a = settings_path);
    } catch (nb::python_error& e) {
        nb::object exc = bp::caught_value(e);
        lock.attr("__exit__")(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                              exc.attr("__traceback__"));
        bp::raise_instance(exc);
    }
    lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
    long long spawned = t_spawned_pid, offset = t_events_offset;
    t_spawned_pid = 0;
    // A worker this call spawned is answered once it has started its search
    // or with its failure: a worker that dies of its start-up (a template
    // file that defines no template, an address that is not the platform's,
    // a first registration without an invite code ...) is not reported as
    // running. The lock is not held meanwhile: a start() elsewhere finds this
    // worker running.
    if (spawned != 0) {
        // Kept for the search module's stop(), which stops this process's
        // searches only: a worker started here is said to run on.
        G("_started_here").attr("add")(bp::str_of(G("_state_dir")(data_dir)));
        if (wait > 0.0) {
            try {
                result = await_first_state(data_dir, paths, spawned, offset, wait);
            } catch (nb::python_error& e) {
                // Ctrl-C while start() waits: the worker it spawned runs on
                // in a session of its own, which the interruption alone
                // would leave unsaid.
                if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                nb::object exc = bp::caught_value(e);
                nb::object dir = bp::str_of(G("_state_dir")(data_dir));
                bp::Message note;
                note << "start() was interrupted while it waited for the background worker it "
                        "started (pid "
                     << spawned << ") of " << bp::Repr{dir} << ", which goes on: background.status("
                     << bp::Repr{dir} << ") tells how it stands, and background.stop("
                     << bp::Repr{dir} << ") stops it";
                exc.attr("add_note")(note.build());
                bp::raise_instance(exc);
            }
        }
        return result;
    }
    // A worker that already runs is returned as it is; one asked for another
    // algorithm is told that this one was not started, not left to find out
    // from the results.
    nb::object running_algorithm = get(result, "algorithm");
    if (algorithm_asked && get(result, "running").ptr() == Py_True &&
        !same_algorithm(running_algorithm, algorithm)) {
        bp::Message msg;
        msg << "the background worker of " << bp::str_of(G("_state_dir")(data_dir))
            << " already runs " << bp::Repr{running_algorithm} << " (pid " << get(result, "pid")
            << "); " << bp::Repr{algorithm}
            << " was not started: stop that worker first (background.stop) to run another "
               "algorithm";
        G("warnings").attr("warn")(msg.build(), bp::cached("builtins.RuntimeWarning"));
    }
    return result;
}

// start()'s public parameters, in order; every one may be given by
// position or by keyword.
constexpr std::initializer_list<const char*> kStartParams = {"data_dir", "algorithm", "n_jobs",
                                                             "server_url", "settings_path"};

// A mistake in the arguments of start() is one line, naming the mistake and
// start()'s own signature: nanobind's report of an unmatched call lists its
// overloads and every keyword it was given, over several lines.
nb::object start_entry(nb::args args, nb::kwargs kwargs) {
    nb::object shown = G("_START_SIGNATURE");
    auto refuse = [&](nb::handle fault) {
        bp::Message msg;
        msg.str(fault);
        msg << "; ";
        msg.str(shown);
        bp::raise(PyExc_TypeError, msg);
    };
    // The keys are strings (the interpreter refuses any other key of **),
    // read into an owned list before anything is compared.
    nb::list keys = nb::steal<nb::list>(PyDict_Keys(kwargs.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    nb::list unknown;
    for (size_t i = 0, n = nb::len(keys); i < n; ++i) {
        nb::object key = keys[i];
        bool known = false;
        for (const char* name : kStartParams) known = known || nb::str(name).equal(key);
        if (!known) unknown.append(key);
    }
    if (nb::len(unknown) == 1) {
        bp::Message msg;
        msg << "start() got an unexpected keyword argument " << bp::Repr{unknown[0]};
        refuse(msg.build());
    }
    if (nb::len(unknown) > 1) {
        bp::Message msg;
        msg << "start() got unexpected keyword arguments "
            << nb::str(", ").attr("join")(
                   bp::call_cached("builtins.map", bp::cached("builtins.repr"), unknown));
        refuse(msg.build());
    }
    std::vector<nb::object> a;
    nb::object fault;
    try {
        a = bp::xsec::bind_arguments("start", kStartParams, 0,
                                     nb::make_tuple(nb::none(), G("_START_DEFAULT_ALGORITHM"),
                                                    nb::none(), nb::none(), nb::none()),
                                     args, kwargs);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        fault = bp::str_of(bp::caught_value(e));
    }
    if (fault.is_valid()) refuse(fault);
    bool algorithm_asked = nb::len(args) >= 2 || kwargs.contains("algorithm");
    return start(a[0], a[1], a[2], a[3], a[4], algorithm_asked);
}

nb::list errors_with(nb::handle existing, nb::handle message) {
    nb::object prev = get(existing, "recent_errors");
    nb::list errors = prev.is_none() ? nb::list() : list_of(prev);
    errors.append(message);
    return tail_of(errors, 5);
}

// stop() changes files only where the worker's state is the agent's: in a
// directory the agent made (it carries the mark), or in a folder of the
// user's that start() wrote its worker state into, recognised by that state
// itself: a status.json whose paths are exactly this directory's own state
// files, which no file of the user's that merely bears one of these names
// holds. Anywhere else a background.pid or status.json of the same name is
// the user's, and a path that does not exist is not made for a snapshot.
bool agent_state(nb::handle paths, nb::handle existing) {
    nb::object root = local_root(paths);
    if (truthy(bp::call_cached("os.path.lexists", root / G("DATA_DIR_MARK")))) return true;
    nb::object nested = get(existing, "paths");
    if (!nb::isinstance<nb::dict>(nested)) return false;
    for (const char* key : {"pid_file", "status_json_file", "heartbeat_file", "event_jsonl_file",
                            "worker_log_path"}) {
        nb::object own = bp::str_of(paths[key]);
        nb::object top = get(existing, key), inner = get(nested, key);
        if (!nb::isinstance<nb::str>(top) || !nb::isinstance<nb::str>(inner) || !top.equal(own) ||
            !inner.equal(own))
            return false;
    }
    return true;
}

// The pid file goes only when it is a regular file of ours; a FIFO, device
// or link put in its place stays as it is.
void remove_pid_file(nb::handle paths) {
    nb::object pid_file = paths["pid_file"];
    try {
        nb::object st = bp::call_cached("os.lstat", pid_file);
        if (!truthy(bp::call_cached("stat.S_ISREG", st.attr("st_mode")))) return;
        nb::object uid = bp::call_cached("builtins.getattr", G("os"), "getuid", nb::none());
        if (!uid.is_none() && !st.attr("st_uid").equal(uid())) return;
        bp::call_cached("os.unlink", pid_file);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return;
        if (!is_os_error(e)) throw;
        G("write_text_private")(pid_file, "");
    }
}

nb::object stop(nb::handle data_dir) {
    nb::object paths = G("_paths")(data_dir);
    nb::object existing = read_json_object(paths["status_json_file"]);
    bool record = agent_state(paths, existing);
    nb::object pid = G("_read_pid")(paths, existing);
    nb::object state = G("_probe_process")(pid);
    nb::object algorithm = get(existing, "algorithm");
    if (!truthy(algorithm)) algorithm = G("DEFAULT_ALGORITHM");
    // The worker could not be ended: say so in a snapshot that still shows it.
    auto still_running = [&](nb::handle message) {
        nb::object snap = G("_base_status")(paths, "pid"_a = pid, "running"_a = true,
                                            "process_state"_a = "running",
                                            "algorithm"_a = algorithm, "existing"_a = existing,
                                            "recent_errors"_a = errors_with(existing, message));
        if (record) write_status(paths, snap);
        return snap;
    };
    nb::object outcome = nb::none();
    if (nb::str("running").equal(state)) {
        if (!truthy(G("_is_brindlecap_worker_pid")(pid, paths))) {
            outcome = nb::str("stale");
        } else {
            bool signalled = true;
            try {
                bp::call_cached("os.kill", pid, bp::cached("signal.SIGTERM"));
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_ProcessLookupError)) {
                    signalled = false;
                    outcome = nb::str("stale");
                } else if (e.matches(PyExc_PermissionError)) {
                    nb::object exc = bp::caught_value(e);
                    bp::Message msg;
                    msg << "permission denied stopping pid " << pid << ": " << exc;
                    return still_running(msg.build());
                } else {
                    throw;
                }
            }
            if (signalled) {
                nb::dict f;
                f["pid"] = pid;
                if (record) append_event(paths, nb::str("stop"), f);
                if (!truthy(G("_wait_for_process_exit")(pid))) {
                    bp::Message msg;
                    msg << "pid " << pid << " did not exit after SIGTERM";
                    return still_running(msg.build());
                }
                outcome = nb::str("stopped");
            }
        }
    } else if (nb::str("stale").equal(state)) {
        outcome = nb::str("stale");
    }
    if (record) remove_pid_file(paths);
    // Nothing to stop: where no worker was ever started (a mistyped data
    // directory, say) the snapshot says so, beside the errors it had.
    nb::object errors = nb::none();
    if (outcome.is_none()) {
        nb::object prev = get(existing, "recent_errors");
        nb::object note = not_started_note(paths, data_dir, "stop");
        if (!note.is_none())
            errors = with_not_started_note(paths, prev.is_none() ? nb::list() : list_of(prev),
                                           data_dir, "stop");
    }
    // The pid stays in the record of a stopped or stale worker: it says
    // which process this snapshot is about.
    nb::object snap = G("_base_status")(
        paths, "pid"_a = pid, "running"_a = false,
        "process_state"_a = outcome.is_none() ? nb::object(nb::str("not_running")) : outcome,
        "algorithm"_a = algorithm, "existing"_a = existing, "recent_errors"_a = errors);
    if (record) write_status(paths, snap);
    return snap;
}

}  // namespace

void def_process(nb::module_& m) {
    nb::object default_algorithm = m.attr("DEFAULT_ALGORITHM");
    m.attr("_started_here") = bp::builtin("set")();
    m.def("_read_pid", &read_pid, "paths"_a, "status_payload"_a.none() = nb::none());
    m.def("_probe_process", &probe_process, "pid"_a.none());
    m.def("_stop_wait_seconds", &stop_wait_seconds);
    m.def("_wait_for_process_exit", &wait_for_process_exit, "pid"_a,
          "timeout_seconds"_a.none() = nb::none());
    m.def("_process_cmdline", &process_cmdline, "pid"_a);
    m.def("_is_brindlecap_worker_pid", &is_worker_pid, "pid"_a, "paths"_a);
    m.def("status", &status, "data_dir"_a.none() = nb::none(),
          "Return a parseable snapshot for the explicit background worker.");
    m.def("_configured_server_url", &configured_server_url);
    m.def("_start_unlocked", &start_unlocked, "data_dir"_a.none(), "algorithm"_a, "paths"_a,
          nb::kw_only(), "n_jobs"_a.none() = nb::none(), "server_url"_a.none() = nb::none(),
          "settings_path"_a.none() = nb::none());
    // The default algorithm is the one of the moment start() is defined.
    m.attr("_START_DEFAULT_ALGORITHM") = default_algorithm;
    bp::Message shown;
    shown << "start(data_dir=None, algorithm=" << bp::Repr{default_algorithm}
          << ", n_jobs=None, server_url=None, settings_path=None)";
    m.attr("_START_SIGNATURE") = shown.build();
    m.def("start", &start_entry,
          nb::sig("def start(data_dir=None, algorithm=DEFAULT_ALGORITHM, n_jobs=None, "
                  "server_url=None, settings_path=None) -> dict"),
          "Start the background worker explicitly and persist parent-side state.");
    m.def("stop", &stop, "data_dir"_a.none() = nb::none(),
          "Stop the live background worker if its pid is still valid.");
}

}  // namespace brindlecap::background
