// Background failure accounting and the fatal error of a search.

#include <algorithm>
#include <string>

#include "../submission/backoff.hpp"
#include "common.hpp"
#include "counted_lines.hpp"
#include "fault_waits.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

namespace {

void backoff_step(nb::handle self, const char* seconds, const char* until) {
    double current = nb::cast<double>(self.attr(seconds));
    nb::setattr(self, seconds, nb::float_(backoff::next_period(current)));
    nb::setattr(self, until, nb::float_(monotonic() + current));
}

}  // namespace

void record_background_failure(nb::handle self, nb::handle component, nb::handle operation,
                               nb::handle exc, bool backoff) {
    // A step that failed because the store or its data directory went away
    // under the search (a receipt's journal in the folder moved away, a
    // claim) is the search's end on the store, said once in the store's
    // words: the step's own failure would be a second account of it.
    if (end_on_store_gone(self) || end_on_store_unreadable(self, exc)) return;
    bp::Message msg;
    msg << bp::str_of(component) << " " << bp::str_of(operation) << " failed ("
        << bp::builtin("type")(exc).attr("__name__") << "): " << bp::str_of(exc);
    nb::str message = msg.build();
    const char* which = nullptr;
    MachinePath path = MachinePath::Submission;
    if (machine_path_named(component, path)) {
        which = machine_path_rules(path).component;
        int code = machine_errno(exc, store_path_of(attr_or_none(self, "_tracker")));
        if (code != 0) {
            // Counted on the line of the path whose step it was: the
            // submission path's receipts that a polling pass flushes are
            // the polling path's step, at the polling path's pace.
            MachinePath here = machine_path_here(path);
            const MachinePathRules& rules = machine_path_rules(here);
            bool own = (rules.own_step != nullptr &&
                        bp::compare(operation, nb::str(rules.own_step), Py_EQ)) ||
                       (rules.own_write != nullptr &&
                        bp::compare(operation, nb::str(rules.own_write), Py_EQ));
            return machine_wait_failure(self, here, exc, code, message, backoff, own);
        }
    }
    // The same failure again is counted on its line, in the errors and in
    // the log.
    nb::object kind = bp::Message().lit("failure:").str(message).build();
    log_counted(self, "warning", kind, message);
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_crash_count", self.attr("_crash_count") + nb::int_(1));
        counted_line_locked(self, kind, message);
        if (which == nullptr) return;
        std::string base = which;
        nb::setattr(self, ("_" + base + "_failures").c_str(),
                    self.attr(("_" + base + "_failures").c_str()) + nb::int_(1));
        if (backoff) {
            if (base == "submission") nb::setattr(self, "_submission_backoff", nb::bool_(true));
            backoff_step(self, ("_" + base + "_backoff_seconds").c_str(),
                         ("_" + base + "_backoff_until").c_str());
        }
        nb::object threshold = glob("_INFRASTRUCTURE_FAILURE_THRESHOLD");
        if (bp::compare(self.attr(("_" + base + "_failures").c_str()), threshold, Py_GE))
            bp::raise_from(glob("BackgroundInfrastructureError"),
                           nb::str((base + " infrastructure failed 10 consecutive times").c_str()),
                           exc);
    });
}

nb::object store_gone_text(nb::handle self) {
    nb::object check = bp::getattr_or(attr_or_none(self, "_tracker"), "store_gone", nb::none());
    if (!PyCallable_Check(check.ptr())) return nb::object();
    nb::object said;
    try {
        said = check();
    } catch (nb::python_error& e) {
        // A check that cannot be made judges nothing.
        if (!ordinary(e)) throw;
        return nb::object();
    }
    if (said.is_none()) return nb::object();
    return bp::str_of(said);
}

namespace {

// The advice of an end on the data directory removed (its path gone, and
// the store's open file with it), or nothing for any other end on the
// store. A look at the store (get_db_info()) would find nothing there: the
// folder took the wallet key, the synced era and the store with it, and the
// search makes none of them again.
nb::object removed_data_dir_advice(nb::handle self, nb::handle said) {
    nb::object dir = attr_or_none(self, "_data_dir");
    if (dir.is_none() ||
        !bp::contains(bp::str_of(said), nb::str("the file it had open was removed")))
        return nb::object();
    if (bp::truthy(bp::call_cached("os.path.lexists", dir))) return nb::object();
    return bp::Message()
        .lit("The data directory ")
        .str(bp::builtin("repr")(bp::str_of(dir)))
        .lit(
            " was removed under the search, and with it what the agent kept there: its wallet "
            "key, the synced era data and the tracking store with its evaluations; nothing is "
            "made again there. To search again, make a data directory anew: "
            "configure(data_dir=...) (this path or another), then "
            "register(invite_code=..., bootstrap_runtime=True) (a new wallet, unless a copy of "
            "wallet.key is put back in the folder first), then search().")
        .build();
}

// Where the data directory went when it was moved away under the search, as
// the store it holds tells: the store's folder is the data directory, no
// longer at its path, and the file the store has open is at a path again
// (not removed). An invalid object in every other case.
nb::object moved_data_dir(nb::handle self) {
    nb::object db = bp::getattr_or(attr_or_none(self, "_tracker"), "_db", nb::none());
    nb::object path = bp::getattr_or(db, "checked_path", nb::none());
    nb::object identity = bp::getattr_or(db, "identity", nb::none());
    nb::object dir = attr_or_none(self, "_data_dir");
    if (!PyUnicode_Check(path.ptr()) || !PyTuple_Check(identity.ptr()) ||
        !PyUnicode_Check(dir.ptr()) || nb::len(dir) == 0)
        return nb::object();
    nb::object folder = bp::call_cached("os.path.dirname", path);
    nb::object own = bp::call_cached("os.path.abspath", bp::call_cached("os.path.expanduser", dir));
    if (!bp::compare(folder, own, Py_EQ) &&
        !bp::compare(bp::call_cached("os.path.realpath", own), folder, Py_EQ))
        return nb::object();
    nb::object now = bp::call_cached("brindlecap._tracking_db._open_file_now", identity);
    if (!PyUnicode_Check(now.ptr()) || nb::len(now) == 0) return nb::object();
    nb::object there = bp::call_cached("os.path.dirname", now);
    if (bp::compare(there, folder, Py_EQ)) return nb::object();
    return there;
}

// What the end on the store advises: a data directory removed is made anew,
// one moved away is searched where it is now; otherwise the store is to be
// looked at.
nb::object store_end_advice(nb::handle self, nb::handle said) {
    nb::object removed = removed_data_dir_advice(self, said);
    if (removed.is_valid()) return removed;
    nb::object there;
    try {
        there = moved_data_dir(self);
    } catch (nb::python_error& e) {
        // Where it went cannot be told: the general advice stands.
        if (!ordinary(e)) throw;
        there = nb::object();
    }
    if (!there.is_valid())
        return nb::str(
            "Run get_db_info() to check database state. Consider restarting the search.");
    return bp::Message()
        .lit("The data directory is now at ")
        .repr(there)
        .lit(": to search there, run configure(data_dir=")
        .repr(there)
        .lit(
            ") and register(bootstrap_runtime=True) (it logs in with the wallet.key there), "
            "then search() again.")
        .build();
}

}  // namespace

void end_for_store(nb::handle self, nb::handle said) {
    // The error the user is given names the store and what became of it,
    // as the search's errors do: the code's description alone says only
    // that a write failed.
    nb::object rendered =
        bp::str_of(glob("describe_reason")(nb::str("DATABASE_WRITE_FAILED"))["rendered"]);
    nb::object description =
        bp::Message().str(rendered.attr("rstrip")(".")).lit(": ").str(said).lit(".").build();
    set_fatal_error_described(self, nb::str("DATABASE_WRITE_FAILED"), store_end_advice(self, said),
                              nb::str("Database write failed after retry: ") + bp::str_of(said),
                              description);
}

namespace {

// The SQLite error in `exc`'s chain that says the store's files are damaged
// or no database; invalid for none. The error may be a template's own (its
// class's code runs only inside a template step): the chain is read from
// the exception's own fields, no attribute of it is looked up, and only an
// error of SQLite's own classes is asked for its code.
nb::object unreadable_error(nb::handle exc) {
    nb::object does_not_open = bp::module_attr("brindlecap._tracking_db", "_does_not_open");
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && at.is_valid() && PyExceptionInstance_Check(at.ptr());
         ++depth) {
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(at.ptr())));
        bool sqlites = false;
        for (const char* name :
             {"sqlite3.DatabaseError", "sqlite3.OperationalError", "sqlite3.IntegrityError",
              "sqlite3.InternalError", "sqlite3.ProgrammingError", "sqlite3.DataError",
              "sqlite3.NotSupportedError"})
            if (type.is(bp::resolve(name))) sqlites = true;
        if (sqlites && bp::truthy(does_not_open(at))) return at;
        nb::object next = nb::steal(PyException_GetCause(at.ptr()));
        if (!next.is_valid()) next = nb::steal(PyException_GetContext(at.ptr()));
        at = next;
    }
    return nb::object();
}

}  // namespace

bool end_on_store_unreadable(nb::handle self, nb::handle exc) {
    if (exc.is_none()) return false;
    nb::object found = unreadable_error(exc);
    if (!found.is_valid()) return false;
    nb::object path = store_path_of(attr_or_none(self, "_tracker"));
    if (path.is_none()) return false;
    nb::object unreadable = bp::module_attr("brindlecap._tracking_db", "TrackingStoreUnreadable");
    nb::object said = bp::getattr_or(found, "said", nb::none());
    if (said.is_none()) said = bp::str_of(found);
    nb::object account = unreadable(path, said, nb::arg("untouched") = false);
    nb::object text = bp::str_of(account);
    nb::object description =
        bp::Message().lit("The tracking store cannot be read: ").str(text).lit(".").build();
    set_fatal_error_described(self, nb::str("DATABASE_UNREADABLE"), account.attr("advice"), text,
                              description);
    return true;
}

bool end_on_store_gone(nb::handle self) {
    nb::object said = store_gone_text(self);
    if (!said.is_valid()) return false;
    end_for_store(self, said);
    return true;
}

void set_fatal_error(nb::handle self, nb::handle code, nb::handle advice, nb::handle message) {
    nb::object description =
        bp::compare(code, nb::str("DATABASE_LOCKED"), Py_EQ)
            ? locked_description(attr_or_none(self, "_data_dir"))
            : nb::object(glob("describe_reason")(bp::str_of(code))["rendered"]);
    set_fatal_error_described(self, code, advice, message, description);
}

void set_fatal_error_described(nb::handle self, nb::handle code, nb::handle advice,
                               nb::handle message, nb::handle description) {
    // A search ends once. Its first end is the one it is given and
    // announces; whatever else ends it meanwhile (each worker whose write is
    // refused for the same store, a step failing for what ended it) is the
    // same end seen again, and adds no line, no event and no other error.
    // A search whose stop() has returned has ended so: what its leftover
    // work meets afterwards (a worker's evaluation finishing in a data
    // directory the caller has removed since) ends nothing, announces
    // nothing into that folder, and leaves status() answering.
    enum class End { First, Again, Stopped };
    End end = locked(self.attr("_lock"), [&] {
        if (flag(self, "_stopped")) return End::Stopped;
        if (!attr_or_none(self, "_fatal_error").is_none()) return End::Again;
        nb::setattr(self, "_running", nb::bool_(false));
        // The search ended here, the first time it ended.
        note_ended_locked(self);
        // The caller's own account of what failed (a database error, the
        // vault's words) is kept with the other recorded errors: the public
        // message is the code's description, and without this the cause would
        // be lost to the agent.
        if (!message.is_none() && bp::truthy(message)) {
            bp::Message entry;
            entry << bp::str_of(code) << ": " << bp::str_of(message);
            self.attr("_errors").attr("append")(entry.build());
        }
        // The error carries the search's last status, as it stood when it
        // ended: what it had evaluated and found, its era, how long it ran.
        nb::object snapshot = status_snapshot_locked(self, code, advice, description);
        nb::setattr(self, "_fatal_error", glob("SearchError")(code, advice, description, snapshot));
        return End::First;
    });
    if (end != End::First) {
        nb::str why(end == End::Stopped ? "The search was stopped; not ended as failed with "
                                        : "The search has ended already; not ended again with ");
        if (!message.is_none() && bp::truthy(message))
            log("info", "%s%s: %s", why, code, message);
        else
            log("info", "%s%s", why, code);
        return;
    }
    // A failed search ends: its loops, the submission and polling threads
    // included, wind down on the stop event, so nothing more is sent for a
    // search whose records can no longer be trusted. Payloads still queued
    // stay where they are (the persistent queue keeps them for a later search).
    self.attr("_stop_event").attr("set")();
    nb::object wakeup = attr_or_none(self, "_submission_wakeup");
    if (!wakeup.is_none()) wakeup.attr("set")();
    end_sync_use(self);
    if (!message.is_none() && bp::truthy(message))
        log("warning", "%s: %s (%s)", code, description, message);
    else
        log("warning", "%s: %s", code, description);
    try {
        nb::dict payload;
        payload["code"] = code;
        payload["recovery"] = advice;
        payload["message"] = description;
        bp::import("brindlecap.callbacks")
            .attr("emit_event")(nb::arg("data_dir") = self.attr("_data_dir"),
                                nb::arg("event_type") = "failure", nb::arg("severity") = "fatal",
                                nb::arg("payload") = payload);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "callback dispatch failed during fatal-error: %s", bp::caught_value(e));
    }
}

void add_failures(nb::handle scope, nb::dict& ns) {
    ns["_record_background_failure"] = bp::method_in(
        scope, "_record_background_failure",
        [](nb::handle self, nb::handle component, nb::handle operation, nb::handle exc,
           nb::handle backoff) {
            record_background_failure(self, component, operation, exc, bp::truthy(backoff));
        },
        nb::arg("component").none(), nb::arg("operation").none(), nb::arg("exc").none(),
        nb::arg("backoff").none() = true);
    ns["_reset_background_failures"] = bp::method_in(
        scope, "_reset_background_failures",
        [](nb::handle self, nb::handle component) {
            locked(self.attr("_lock"), [&] {
                // A success of the component's steps ends a fault of the
                // machine only where its own step did not fail.
                const double now = monotonic();
                if (bp::compare(component, nb::str("submission"), Py_EQ)) {
                    nb::setattr(self, "_submission_failures", nb::int_(0));
                    machine_step_through_locked(self, "submission", false, now);
                } else if (bp::compare(component, nb::str("polling"), Py_EQ)) {
                    nb::setattr(self, "_polling_failures", nb::int_(0));
                    machine_step_through_locked(self, "polling", false, now);
                }
            });
        },
        nb::arg("component").none());
    ns["_append_error"] = bp::method_in(
        scope, "_append_error",
        [](nb::handle self, nb::handle message) {
            // The same message again is counted on its line.
            locked(self.attr("_lock"), [&] {
                counted_line_locked(
                    self, bp::Message().lit("error:").str(bp::str_of(message)).build(), message);
            });
        },
        nb::arg("message").none());
    ns["_set_fatal_error"] =
        bp::method_in(scope, "_set_fatal_error", &set_fatal_error, nb::arg("error_code").none(),
                      nb::arg("recovery_advice").none(), nb::arg("message").none());
}

}  // namespace brindlecap::search::handle
