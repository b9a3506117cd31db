// Background failure accounting and the fatal error of a search.

#include <algorithm>
#include <string>

#include "../submission/backoff.hpp"
#include "common.hpp"
#include "machine_faults.hpp"

namespace brindlecap::search::handle {

namespace {

void backoff_step(nb::handle self, const char* seconds, const char* until) {
    double current = nb::cast<double>(self.attr(seconds));
    nb::setattr(self, seconds, nb::float_(backoff::next_period(current)));
    nb::setattr(self, until, nb::float_(monotonic() + current));
}

}  // namespace

namespace {

// A component's wait on a fault of the machine, on the handle under `_lock`:
// `_machine_faults` maps the component to [errno, since on the monotonic
// clock, the kind of its line, its last failure, whether the component's own
// step failed in it]; `_<component>_machine_pause` is the pause before its
// next try. The fault lasts from its first failure until its step goes
// through (machine_step_through), however long each try takes and however
// far apart they are: a shortage that lets some tries through ends with the
// one that goes through, one that lets none through is given up on in time.
constexpr double kMachineFirstPause = 0.25;
constexpr double kMachineLongestPause = 2.0;
constexpr std::size_t kFaultFields = 5;

nb::dict machine_faults(nb::handle self) {
    nb::object faults = attr_or_none(self, "_machine_faults");
    if (!nb::isinstance<nb::dict>(faults)) {
        faults = nb::dict();
        nb::setattr(self, "_machine_faults", faults);
    }
    return nb::borrow<nb::dict>(faults);
}

nb::str title(const std::string& component) {
    return nb::str(component == "submission" ? "Submission" : "Polling");
}

// A step of the submission or polling path failed on an error of the
// machine: no fault of the step, and no reason to give up on it. The cause
// has one line (by its errno) and the step is tried again after a short
// pause, until the fault has lasted as long as the store's writes wait for
// one; the search then ends, naming it. A search that is stopping or has
// failed does not wait: the step's error ends the step. `own`: the step
// that failed is the component's own try (the send, the poll).
void machine_failure(nb::handle self, const std::string& component, nb::handle exc, int code,
                     nb::handle message, bool backoff, bool own) {
    nb::object data_dir = attr_or_none(self, "_data_dir");
    nb::object text = machine_text(code, data_dir);
    nb::object kind = bp::Message().lit("machine:").lit(component).lit(":").str(text).build();
    nb::object line = bp::Message()
                          .str(title(component))
                          .lit(" failed on an error of the system: ")
                          .str(text)
                          .lit(" (since ")
                          .str(fault_clock())
                          .lit("); the search waits and tries again")
                          .build();
    double now = monotonic(), limit = machine_fault_give_up_seconds();
    double lasted = 0.0;
    bool fresh = false, give_up = false, leave = false;
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_crash_count", self.attr("_crash_count") + nb::int_(1));
        nb::dict faults = machine_faults(self);
        nb::str key(component.c_str());
        nb::object was = faults.attr("get")(key, nb::none());
        double since = now;
        if (nb::isinstance<nb::list>(was) && nb::len(was) == kFaultFields) {
            since = nb::cast<double>(was[nb::int_(1)]);
            own = own || bp::truthy(was[nb::int_(4)]);
        }
        nb::list state;
        state.append(nb::int_(code));
        state.append(nb::float_(since));
        state.append(kind);
        state.append(nb::float_(now));
        state.append(nb::bool_(own));
        faults[key] = state;
        fresh = counted_line_locked(self, kind, line);
        std::string pause_attr = "_" + component + "_machine_pause";
        double pause = nb::cast<double>(bp::builtin("float")(
            bp::getattr_or(self, pause_attr.c_str(), nb::float_(kMachineFirstPause))));
        nb::setattr(self, pause_attr.c_str(),
                    nb::float_(std::min(pause * 2.0, kMachineLongestPause)));
        if (backoff) {
            if (component == "submission")
                nb::setattr(self, "_submission_backoff", nb::bool_(true));
            nb::setattr(self, ("_" + component + "_backoff_seconds").c_str(), nb::float_(pause));
            nb::setattr(self, ("_" + component + "_backoff_until").c_str(),
                        nb::float_(now + pause));
        }
        lasted = now - since;
        if (flag(self, "_machine_fault_ended")) {
            leave = true;
        } else if (lasted >= limit) {
            nb::setattr(self, "_machine_fault_ended", nb::bool_(true));
            give_up = leave = true;
        }
        // A search whose template has ended still sends what it queued: only
        // a stop or a fatal error ends the wait.
        if (!self.attr("_fatal_error").is_none() || is_set(self.attr("_stop_event"))) leave = true;
    });
    if (fresh) log("warning", "%s", line);
    log("debug", "%s", message);
    if (give_up)
        set_fatal_error(self, nb::str(machine_error_code(code)), machine_advice(code, data_dir),
                        bp::Message()
                            .str(title(component))
                            .lit(" failed on an error of the system for ")
                            .num(static_cast<long long>(lasted))
                            .lit(" s: ")
                            .str(text)
                            .lit("; the search has ended")
                            .build());
    if (leave)
        bp::raise_from(glob("BackgroundInfrastructureError"),
                       bp::Message()
                           .lit(component)
                           .lit(" stopped on an error of the system: ")
                           .str(text)
                           .build(),
                       exc);
}

}  // namespace

void machine_step_through_locked(nb::handle self, const char* component_name, bool own,
                                 double began) {
    std::string component = component_name;
    nb::object faults = attr_or_none(self, "_machine_faults");
    if (!nb::isinstance<nb::dict>(faults)) return;
    nb::str key(component_name);
    nb::object state = nb::borrow<nb::dict>(faults).attr("get")(key, nb::none());
    if (!nb::isinstance<nb::list>(state) || nb::len(state) != kFaultFields) return;
    // Another step's success says nothing of the step that failed; nor does
    // the step's own, when a part of it failed again meanwhile.
    if (!own && bp::truthy(state[nb::int_(4)])) return;
    if (nb::cast<double>(state[nb::int_(3)]) >= began) return;
    nb::borrow<nb::dict>(faults).attr("pop")(key, nb::none());
    nb::object kind = state[nb::int_(2)];
    nb::object text = nb::str(kind).attr("split")(":", 2)[nb::int_(2)];
    counted_line_over_locked(self, kind,
                             bp::Message()
                                 .str(title(component))
                                 .lit(" fault of the system over at ")
                                 .str(fault_clock())
                                 .lit(", the steps go through again: ")
                                 .str(text)
                                 .build());
    nb::setattr(self, ("_" + component + "_machine_pause").c_str(), nb::float_(kMachineFirstPause));
    // The pause was the fault's: the back-off of other failures starts over.
    nb::setattr(self, ("_" + component + "_backoff_seconds").c_str(),
                nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, ("_" + component + "_backoff_until").c_str(), nb::float_(0.0));
}

bool machine_failed_since(nb::handle self, const char* component, double began) {
    nb::object faults = attr_or_none(self, "_machine_faults");
    if (!nb::isinstance<nb::dict>(faults)) return false;
    return locked(self.attr("_lock"), [&] {
        nb::object state = nb::borrow<nb::dict>(faults).attr("get")(nb::str(component), nb::none());
        if (!nb::isinstance<nb::list>(state) || nb::len(state) != kFaultFields) return false;
        return nb::cast<double>(state[nb::int_(3)]) >= began;
    });
}

void machine_step_through(nb::handle self, const char* component, bool own, double began) {
    if (!nb::isinstance<nb::dict>(attr_or_none(self, "_machine_faults"))) return;
    locked(self.attr("_lock"), [&] { machine_step_through_locked(self, component, own, began); });
}

void record_background_failure(nb::handle self, nb::handle component, nb::handle operation,
                               nb::handle exc, bool backoff) {
    bp::Message msg;
    msg << bp::str_of(component) << " " << bp::str_of(operation) << " failed ("
        << bp::builtin("type")(exc).attr("__name__") << "): " << bp::str_of(exc);
    nb::str message = msg.build();
    const char* which = nullptr;
    // The component's own step: its try. A poll's own step is the poll and
    // the writing of its answer: a fault that kept an answer from its row
    // is over once an answer is written, not when the pending list is read.
    const char* own_step = nullptr;
    const char* own_write = nullptr;
    if (bp::compare(component, nb::str("submission"), Py_EQ)) {
        which = "submission";
        own_step = "send";
    } else if (bp::compare(component, nb::str("polling"), Py_EQ)) {
        which = "polling";
        own_step = "poll_status";
        own_write = "update_submission_status";
    }
    if (which != nullptr) {
        int code = machine_errno(exc, store_path_of(attr_or_none(self, "_tracker")));
        if (code != 0)
            return machine_failure(
                self, which, exc, code, message, backoff,
                bp::compare(operation, nb::str(own_step), Py_EQ) ||
                    (own_write != nullptr && bp::compare(operation, nb::str(own_write), Py_EQ)));
    }
    log("warning", "%s", message);
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_crash_count", self.attr("_crash_count") + nb::int_(1));
        // The same failure again is counted on its line.
        counted_line_locked(self, bp::Message().lit("failure:").str(message).build(), message);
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

void set_fatal_error(nb::handle self, nb::handle code, nb::handle advice, nb::handle message) {
    nb::object description = glob("describe_reason")(bp::str_of(code))["rendered"];
    set_fatal_error_described(self, code, advice, message, description);
}

void set_fatal_error_described(nb::handle self, nb::handle code, nb::handle advice,
                               nb::handle message, nb::handle description) {
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_running", nb::bool_(false));
        // The search ended here, the first time it ended.
        if (attr_or_none(self, "_ended_elapsed").is_none())
            nb::setattr(self, "_ended_elapsed",
                        nb::float_(monotonic() - nb::cast<double>(self.attr("_start_time"))));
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
    });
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
