// The body of the worker process: its state files, heartbeats, signal
// handling, the search it runs and the way out.

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "background.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::background {

namespace bp = brindlecap::py;
using namespace nb::literals;

namespace {

void event(nb::handle paths, const char* name, nb::dict fields) {
    append_event(paths, nb::str(name), fields);
}

void worker_cycle(nb::handle paths, nb::handle pid, nb::handle algorithm, nb::handle errors) {
    G("_write_heartbeat")(paths, pid, algorithm);
    nb::object snapshot =
        G("_base_status")(paths, "pid"_a = pid, "running"_a = true, "process_state"_a = "running",
                          "algorithm"_a = algorithm, "recent_errors"_a = last_five(errors));
    G("_write_status")(paths, snapshot);
    nb::dict f;
    f["pid"] = pid;
    f["algorithm"] = algorithm;
    event(paths, "heartbeat", f);
}

nb::object enable_fatal_diagnostics(nb::handle paths, nb::handle pid) {
    nb::object fh = nb::none();
    try {
        fh = bp::call_cached("io.open", paths["worker_log_path"], "a", "encoding"_a = "utf-8",
                             "buffering"_a = 1);
        bp::call_cached("faulthandler.enable", "file"_a = fh, "all_threads"_a = true);
        nb::dict f;
        f["pid"] = pid;
        f["log_path"] = bp::str_of(paths["worker_log_path"]);
        event(paths, "fatal_diagnostics_enabled", f);
        return fh;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = bp::caught_value(e);
        if (!fh.is_none()) {
            try {
                fh.attr("close")();
            } catch (nb::python_error& e2) {
                if (!is_os_error(e2)) throw;
            }
        }
        nb::dict f;
        f["pid"] = pid;
        f["error"] = error_text(exc);
        event(paths, "fatal_diagnostics_error", f);
        return nb::none();
    }
}

void disable_fatal_diagnostics(nb::handle fh) {
    if (fh.is_none()) return;
    try {
        bp::call_cached("faulthandler.disable");
    } catch (nb::python_error&) {
    }
    try {
        fh.attr("close")();
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
    }
}

// The worker's own error, with its traceback, on its standard error, which
// is worker.log: the log is the worker's whole account, and an error that
// only reached status.json would leave it silent about why the worker ended.
// Writing it must not stand in the way of recording it.
void to_worker_log(nb::handle exc) {
    try {
        nb::object err = bp::resolve("sys.stderr");
        if (err.is_none()) return;
        err.attr("write")(nb::str("Background worker error: ") + error_text(exc) + nb::str("\n"));
        if (!bp::getattr_or(exc, "__traceback__", nb::none()).is_none()) {
            bp::call_cached("traceback.print_exception",
                            nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                            exc.attr("__traceback__"), "file"_a = err);
        }
        err.attr("flush")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A line of the worker's own on its standard error (worker.log); writing it
// must not stand in the way of what the worker does.
void to_worker_log_line(nb::handle line) {
    try {
        nb::object err = bp::resolve("sys.stderr");
        if (err.is_none()) return;
        err.attr("write")(nb::str(line) + nb::str("\n"));
        err.attr("flush")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A heartbeat that fails again and again on the same error (a full disk
// under the state files) is one cause in worker.log, as the search's own
// causes that repeat are: its first error in full, with its traceback, then
// its repeats folded into "Background worker error: ... (N times)", written
// at most once a minute while they go on and once more when a heartbeat
// goes through again or another error comes.
struct RepeatedError {
    static constexpr double kEverySeconds = 60.0;
    nb::object text;
    long long count = 0, said = 0;
    double said_at = 0.0;

    static double now() { return nb::cast<double>(bp::call_cached("time.monotonic")); }
    void say() {
        to_worker_log_line(nb::str("Background worker error: ") + text + nb::str(" (") +
                           nb::str(std::to_string(count).c_str()) + nb::str(" times)"));
        said = count;
        said_at = now();
    }
    // Over: the repeats not yet written are.
    void over() {
        if (text.is_valid() && count > said) say();
        text = nb::object();
    }
    // One more error of this text: true when it is the first of its cause,
    // to be written in full.
    bool again(nb::handle message) {
        if (text.is_valid() && text.equal(message)) {
            ++count;
            if (now() - said_at >= kEverySeconds) say();
            return false;
        }
        over();
        text = nb::borrow(message);
        count = said = 1;
        said_at = now();
        return true;
    }
};

// What worker_main shares with its inner functions.
struct Worker {
    nb::object paths, pid, algorithm, stop_requested, errors_lock, errors;
    double heartbeat_interval = 5.0;
};

nb::object worker_main(nb::handle data_dir, nb::handle algorithm_arg, nb::handle n_jobs,
                       double heartbeat_interval, nb::handle server_url, nb::handle settings_path) {
    auto w = std::make_shared<Worker>();
    w->paths = G("_paths")(data_dir);
    w->algorithm = nb::borrow(algorithm_arg);
    w->heartbeat_interval = heartbeat_interval;
    nb::object paths = w->paths;
    G("_touch_state_files")(paths);
    G("_clear_evaluation_attempt_marker")(paths);
    w->pid = bp::call_cached("os.getpid");
    G("_write_pid")(paths, w->pid);
    w->stop_requested = bp::call_cached("threading.Event");
    w->errors_lock = bp::call_cached("threading.Lock");
    w->errors = nb::list();
    nb::object log_handle = G("_enable_worker_fatal_diagnostics")(paths, w->pid);

    nb::object snapshot_errors = nb::cpp_function(
        [w]() {
            w->errors_lock.attr("acquire")();
            nb::list copy = last_five(w->errors);
            w->errors_lock.attr("release")();
            return copy;
        },
        nb::name("_snapshot_errors"));
    nb::object record_error = nb::cpp_function(
        [w](nb::handle exc) {
            nb::str message = error_text(exc);
            w->errors_lock.attr("acquire")();
            nb::borrow<nb::list>(w->errors).append(message);
            w->errors_lock.attr("release")();
            to_worker_log(exc);
            return message;
        },
        nb::name("_record_error"), "exc"_a);
    nb::object heartbeat_loop = nb::cpp_function(
        [w, snapshot_errors, record_error]() {
            RepeatedError repeated;
            for (;;) {
                if (truthy(w->stop_requested.attr("wait")(w->heartbeat_interval))) {
                    repeated.over();
                    return;
                }
                try {
                    G("_worker_cycle")(w->paths, w->pid, w->algorithm, snapshot_errors());
                    repeated.over();
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    nb::object exc = bp::caught_value(e);
                    nb::object message;
                    if (repeated.again(error_text(exc))) {
                        message = record_error(exc);
                    } else {
                        message = error_text(exc);
                        w->errors_lock.attr("acquire")();
                        nb::borrow<nb::list>(w->errors).append(message);
                        w->errors_lock.attr("release")();
                    }
                    nb::dict f;
                    f["pid"] = w->pid;
                    f["error"] = message;
                    event(w->paths, "heartbeat_error", f);
                }
            }
        },
        nb::name("_heartbeat_loop"));
    nb::object write_terminal_status = nb::cpp_function(
        [w, snapshot_errors](nb::handle process_state) {
            // Under the lock that start() holds from its spawn to its own
            // "running" status and pid file: a worker that fails at once
            // waits for those to be written, so that its end, with the error
            // it failed on, is what stays, not the start's record of it.
            nb::object lock = G("_background_state_lock")(w->paths);
            lock.attr("__enter__")();
            try {
                nb::object payload = G("_base_status")(
                    w->paths, "pid"_a = nb::none(), "running"_a = false,
                    "process_state"_a = process_state, "algorithm"_a = w->algorithm,
                    "recent_errors"_a = snapshot_errors());
                G("_write_status")(w->paths, payload);
                try {
                    bp::call_cached("os.unlink", w->paths["pid_file"]);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_FileNotFoundError)) throw;
                }
            } catch (...) {
                lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
                throw;
            }
            lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
        },
        nb::name("_write_terminal_status"), "process_state"_a);
    nb::object request_stop = nb::cpp_function(
        [w](nb::handle signum, nb::handle) {
            w->stop_requested.attr("set")();
            nb::dict f;
            f["pid"] = w->pid;
            f["signal"] = signum;
            event(w->paths, "signal", f);
        },
        nb::name("_request_stop"), "signum"_a, "_frame"_a.none());

    bp::call_cached("signal.signal", bp::cached("signal.SIGTERM"), request_stop);
    bp::call_cached("signal.signal", bp::cached("signal.SIGINT"), request_stop);
    G("_worker_cycle")(paths, w->pid, w->algorithm, w->errors);
    nb::object thread = nb::none();
    if (heartbeat_interval > 0) {
        thread = bp::call_cached("threading.Thread", "target"_a = heartbeat_loop,
                                 "name"_a = "brindlecap-background-heartbeat", "daemon"_a = true);
        thread.attr("start")();
    }

    // The worker is the data directory's searching agent for its whole life.
    nb::object hold = nb::none();
    auto exit_sequence = [&](int code) {
        if (!hold.is_none()) hold.attr("release")();
        w->stop_requested.attr("set")();
        if (!thread.is_none()) {
            thread.attr("join")("timeout"_a = heartbeat_interval > 1.0 ? heartbeat_interval : 1.0);
        }
        write_terminal_status("stopped");
        nb::dict f;
        f["pid"] = w->pid;
        f["algorithm"] = w->algorithm;
        event(paths, "worker_exit", f);
        G("_disable_worker_fatal_diagnostics")(log_handle);
        return nb::int_(code);
    };
    auto fail = [&](nb::handle exc) {
        nb::object message = record_error(exc);
        nb::dict f;
        f["pid"] = w->pid;
        f["error"] = message;
        event(paths, "worker_error", f);
    };

    nb::object handle = nb::none();
    try {
        hold = bp::call("brindlecap._data_dir_lock.hold_data_directory", G("_state_dir")(data_dir));
        nb::object joinflow = bp::import("brindlecap.joinflow");
        nb::object templates = bp::import("brindlecap.search_templates");
        // The worker's caller gives the platform's address to start(), not
        // to a configure() of this process.
        joinflow.attr("_UNREACHABLE_ADVICE") =
            "if the platform runs elsewhere, give its address to "
            "background.start(server_url=...).";
        if (!server_url.is_none() && truthy(server_url)) {
            joinflow.attr("configure")("server_url"_a = server_url);
        }
        nb::object dir_text = bp::str_of(G("_state_dir")(data_dir));
        nb::object scope =
            G("sync_backoff")
                .attr("backoff_context")("data_dir"_a = dir_text, "surface"_a = "background_worker",
                                         "stop_requested"_a = w->stop_requested.attr("is_set"));
        scope.attr("__enter__")();
        try {
            nb::object registration =
                joinflow.attr("register")("data_dir"_a = dir_text, "bootstrap_runtime"_a = true);
            nb::dict f;
            f["pid"] = w->pid;
            f["address"] = bp::call_cached("builtins.getattr", registration, "address", nb::none());
            event(paths, "register", f);
            nb::object settings_mod = G("search_settings");
            if (settings_path.is_none()) {
                nb::object template_obj;
                nb::object algo_text = bp::str_of(w->algorithm);
                if (truthy(algo_text.attr("endswith")(".py"))) {
                    nb::object jobs = (!n_jobs.is_none() && truthy(n_jobs))
                                          ? nb::borrow(n_jobs)
                                          : settings_mod.attr("default_n_jobs")();
                    nb::object settings = settings_mod.attr("SearchSettings")(
                        "default_algorithm"_a =
                            bp::str_of(bp::call_cached("pathlib.Path", algo_text)
                                           .attr("expanduser")()
                                           .attr("resolve")()),
                        "n_jobs"_a = jobs, "batch_size"_a = settings_mod.attr("DEFAULT_BATCH_SIZE"),
                        "process_timeout_seconds"_a =
                            settings_mod.attr("DEFAULT_PROCESS_TIMEOUT_SECONDS"),
                        "seed"_a = settings_mod.attr("DEFAULT_SEED"),
                        "restart_threshold"_a = settings_mod.attr("DEFAULT_RESTART_THRESHOLD"),
                        "elite_fraction"_a = settings_mod.attr("DEFAULT_ELITE_FRACTION"),
                        "diversity_weight"_a = settings_mod.attr("DEFAULT_DIVERSITY_WEIGHT"),
                        "parsimony_weight"_a = settings_mod.attr("DEFAULT_PARSIMONY_WEIGHT"),
                        "operator_rates"_a = dict_of(settings_mod.attr("DEFAULT_OPERATOR_RATES")));
                    template_obj = templates.attr("_configured_template_from_settings")(settings);
                } else {
                    template_obj = bp::call_cached("builtins.getattr", templates, algo_text);
                }
                handle = templates.attr("search")(template_obj, "n_jobs"_a = n_jobs);
                nb::dict s;
                s["pid"] = w->pid;
                s["algorithm"] = w->algorithm;
                event(paths, "search_start", s);
            } else {
                nb::object path_text = bp::str_of(bp::call_cached("pathlib.Path", settings_path)
                                                      .attr("expanduser")()
                                                      .attr("resolve")());
                nb::object settings = settings_mod.attr("load_search_settings")(path_text);
                w->algorithm = settings.attr("default_algorithm");
                G("_worker_cycle")(paths, w->pid, w->algorithm, snapshot_errors());
                handle =
                    templates.attr("search")("n_jobs"_a = n_jobs, "settings_path"_a = path_text);
                nb::dict s;
                s["pid"] = w->pid;
                s["algorithm"] = w->algorithm;
                s["settings_path"] = path_text;
                event(paths, "search_start", s);
            }
        } catch (nb::python_error& e) {
            nb::object exc = bp::caught_value(e);
            scope.attr("__exit__")(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                                   exc.attr("__traceback__"));
            bp::raise_instance(exc);
        }
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } catch (nb::python_error& e) {
        if (e.matches(G("sync_backoff").attr("SyncBackoffCancelled"))) return exit_sequence(0);
        if (!e.matches(PyExc_Exception)) throw;
        fail(bp::caught_value(e));
        return exit_sequence(1);
    }

    // A search that fails for good says so through its status, which then
    // raises the recorded error; the worker must not report running for ever
    // around a dead search, so the wait checks it at every beat.
    nb::object search_status = bp::call_cached("builtins.getattr", handle, "status", nb::none());
    bool check_search =
        !search_status.is_none() && truthy(bp::call_cached("builtins.callable", search_status));
    // The search's own errors (a template that raises, returns None or has
    // run dry) are what a user of the worker most needs to see, and the
    // search goes on running around them: each is added to the worker's
    // recent errors once, as it comes, where status() shows it.
    nb::object shown = bp::builtin("set")();
    auto take_search_errors = [&](nb::handle status) {
        nb::object errors = bp::getattr_or(status, "errors", nb::none());
        if (!PyList_Check(errors.ptr()) && !PyTuple_Check(errors.ptr())) return;
        for (nb::handle error : bp::owned_elements(errors)) {
            if (!PyUnicode_CheckExact(error.ptr()) || bp::contains(shown, error)) continue;
            shown.attr("add")(error);
            w->errors_lock.attr("acquire")();
            nb::borrow<nb::list>(w->errors).append(error);
            w->errors_lock.attr("release")();
        }
    };
    int code = 0;
    while (!truthy(w->stop_requested.attr("is_set")())) {
        if (thread.is_none()) G("_worker_cycle")(paths, w->pid, w->algorithm, snapshot_errors());
        if (truthy(w->stop_requested.attr("wait")(heartbeat_interval))) break;
        if (check_search) {
            try {
                take_search_errors(search_status());
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                fail(bp::caught_value(e));
                code = 1;
                break;
            }
        }
    }
    if (!handle.is_none()) {
        try {
            handle.attr("stop")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            record_error(bp::caught_value(e));
        }
        // What the search said since the last beat belongs in the worker's
        // last snapshot too. A search that has failed raises its error here
        // again, which has been recorded already.
        if (check_search && code == 0) {
            try {
                take_search_errors(search_status());
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    return exit_sequence(code);
}

}  // namespace

void def_worker(nb::module_& m) {
    nb::object default_algorithm = m.attr("DEFAULT_ALGORITHM");
    m.def("_worker_cycle", &worker_cycle, "paths"_a, "pid"_a, "algorithm"_a.none(), "errors"_a);
    m.def("_enable_worker_fatal_diagnostics", &enable_fatal_diagnostics, "paths"_a, "pid"_a,
          "Route native crash tracebacks into the durable worker log.");
    m.def("_disable_worker_fatal_diagnostics", &disable_fatal_diagnostics, "log_handle"_a.none());
    m.def("worker_main", &worker_main, "data_dir"_a.none() = nb::none(),
          "algorithm"_a = default_algorithm, "n_jobs"_a.none() = nb::none(),
          "heartbeat_interval"_a = 5.0, "server_url"_a.none() = nb::none(),
          "settings_path"_a.none() = nb::none(), "Run the explicit background worker loop.");
}

}  // namespace brindlecap::background
