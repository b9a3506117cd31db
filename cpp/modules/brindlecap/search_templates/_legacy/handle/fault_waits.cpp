// The wait of each path of the search on a fault of the machine.

#include "fault_waits.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "../submission/backoff.hpp"
#include "common.hpp"
#include "counted_lines.hpp"
#include "machine_faults.hpp"

namespace brindlecap::search::handle {

bool machine_wait_ended(nb::handle exc) {
    if (!bp::is_instance(exc, glob("BackgroundInfrastructureError"))) return false;
    nb::object cause = bp::getattr_or(exc, "__cause__", nb::none());
    return !cause.is_none() && machine_errno(cause) != 0;
}
double machine_fault_give_up_seconds() {
    try {
        return nb::cast<double>(bp::builtin("float")(glob("DATA_FAULT_GIVE_UP_SECONDS")));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return 600.0;
    }
}
namespace {

// The rules of each path, in the order of MachinePath.
constexpr MachinePathRules kPathRules[] = {
    {"submission", "Submission", "the search waits and tries again", "the steps go through again",
     "send", nullptr, true},
    {"polling", "Polling", "the search waits and tries again", "the steps go through again",
     "poll_status", "update_submission_status", true},
    {"era", "Era poll", "the search polls again", "the polls go through again", nullptr, nullptr,
     false},
};
constexpr int kPaths = 3;

int index_of(MachinePath path) { return static_cast<int>(path); }

// Every path's wait, and what the search has read of the era poll's
// account, held by the handle (its `_machine_waits`) and changed under its
// `_lock`.
struct MachineWaits {
    std::optional<MachineWait> wait[kPaths];
    bool given_up = false;  // a wait was given up on: every other wait leaves too
    bool era_seen = false;  // the era poll's account has been looked at
    long long era_failed_seen = 0, era_through_seen = 0;
};

constexpr const char* kWaitsCapsule = "brindlecap.search.machine_waits";

MachineWaits* find_waits(nb::handle self) {
    return find_held<MachineWaits>(self, "_machine_waits", kWaitsCapsule);
}

MachineWaits& waits_of(nb::handle self) {
    return held_state<MachineWaits>(self, "_machine_waits", kWaitsCapsule);
}

// The calling thread's path scope (MachinePathScope), -1 for none.
thread_local int t_path_scope = -1;

nb::object wait_kind(MachinePath path, nb::handle text) {
    return bp::Message()
        .lit("machine:")
        .lit(machine_path_rules(path).component)
        .lit(":")
        .str(text)
        .build();
}

nb::object wait_line(MachinePath path, nb::handle text, nb::handle since) {
    const MachinePathRules& rules = machine_path_rules(path);
    return bp::Message()
        .lit(rules.title)
        .lit(" failed on an error of the system: ")
        .str(text)
        .lit(" (since ")
        .str(since)
        .lit("); ")
        .lit(rules.meanwhile)
        .build();
}

// The path's wait on `code` (`text`) counted `times` more on its line,
// begun now when the path had none; under `_lock`. True when the line is new.
bool count_wait_locked(nb::handle self, MachinePath path, int code, nb::handle text,
                       long long times, double now, bool own) {
    std::optional<MachineWait>& slot = waits_of(self).wait[index_of(path)];
    if (!slot) {
        slot.emplace();
        slot->since = now;
        slot->since_said = fault_clock();
    }
    MachineWait& wait = *slot;
    nb::object was = wait.kind.is_valid() ? nb::object(wait.kind) : nb::object(nb::none());
    wait.code = code;
    wait.text = nb::borrow(text);
    wait.kind = wait_kind(path, text);
    wait.last_failure = now;
    wait.own = wait.own || own;
    // One line for the wait, whatever its fault says as it lasts (a lost
    // connection, then a new one refused), said over once it is.
    return counted_line_renamed_locked(self, was, wait.kind, wait_line(path, text, wait.since_said),
                                       times);
}

// The path's wait is over: its line says so, and a path that waits tries
// at its first pause again, its back-off of other failures started over.
void end_wait_locked(nb::handle self, MachinePath path) {
    std::optional<MachineWait>& slot = waits_of(self).wait[index_of(path)];
    if (!slot) return;
    MachineWait wait = std::move(*slot);
    slot.reset();
    const MachinePathRules& rules = machine_path_rules(path);
    // A search that has ended (on this fault's give-up or on anything else)
    // takes no more steps: a step of its shutdown that goes through says
    // the fault is over, not that the steps go on.
    bool ended = waits_of(self).given_up || !attr_or_none(self, "_fatal_error").is_none();
    counted_line_over_locked(self, wait.kind,
                             bp::Message()
                                 .lit(rules.title)
                                 .lit(" fault of the system over at ")
                                 .str(fault_clock())
                                 .lit(", ")
                                 .lit(ended ? "after the search had ended" : rules.through)
                                 .lit(": ")
                                 .str(wait.text)
                                 .build());
    if (!rules.waits) return;
    std::string base = std::string("_") + rules.component;
    nb::setattr(self, (base + "_backoff_seconds").c_str(), nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, (base + "_backoff_until").c_str(), nb::float_(0.0));
}

// A step of `path` went through (see machine_step_through).
void step_through_locked(nb::handle self, MachinePath path, bool own, double began) {
    MachineWaits* all = find_waits(self);
    if (all == nullptr) return;
    const std::optional<MachineWait>& slot = all->wait[index_of(path)];
    if (!slot) return;
    // Another step's success says nothing of the step that failed; nor does
    // the step's own, when a part of it failed again meanwhile.
    if (!own && slot->own) return;
    if (slot->last_failure >= began) return;
    end_wait_locked(self, path);
}

}  // namespace

const MachinePathRules& machine_path_rules(MachinePath path) { return kPathRules[index_of(path)]; }

bool machine_path_named(nb::handle component, MachinePath& path) {
    for (int i = 0; i < kPaths; ++i) {
        if (!kPathRules[i].waits) continue;
        if (bp::compare(component, nb::str(kPathRules[i].component), Py_EQ)) {
            path = static_cast<MachinePath>(i);
            return true;
        }
    }
    return false;
}

MachinePath machine_path_here(MachinePath path) {
    if (path == MachinePath::Submission && t_path_scope >= 0)
        return static_cast<MachinePath>(t_path_scope);
    return path;
}

MachinePathScope::MachinePathScope(MachinePath path) : outer_(t_path_scope) {
    t_path_scope = index_of(path);
}
MachinePathScope::~MachinePathScope() { t_path_scope = outer_; }

void machine_wait_failure(nb::handle self, MachinePath path, nb::handle exc, int code,
                          nb::handle message, bool backoff, bool own) {
    const MachinePathRules& rules = machine_path_rules(path);
    nb::object data_dir = attr_or_none(self, "_data_dir");
    nb::object text = machine_text(code, data_dir);
    nb::object line;
    double now = monotonic(), limit = machine_fault_give_up_seconds();
    double lasted = 0.0;
    bool fresh = false, give_up = false, leave = false;
    std::string base = std::string("_") + rules.component;
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_crash_count", self.attr("_crash_count") + nb::int_(1));
        fresh = count_wait_locked(self, path, code, text, 1, now, own);
        MachineWaits& all = waits_of(self);
        MachineWait& wait = *all.wait[index_of(path)];
        if (fresh) line = wait_line(path, text, wait.since_said);
        // The pause before the next try, doubling up to the longest.
        const double pause = wait.pause;
        wait.pause = std::min(pause * 2.0, kMachineLongestPause);
        wait.next_try = now + pause;
        if (backoff) {
            if (path == MachinePath::Submission)
                nb::setattr(self, "_submission_backoff", nb::bool_(true));
            nb::setattr(self, (base + "_backoff_seconds").c_str(), nb::float_(pause));
            nb::setattr(self, (base + "_backoff_until").c_str(), nb::float_(now + pause));
        }
        lasted = now - wait.since;
        if (all.given_up) {
            leave = true;
        } else if (lasted >= limit) {
            all.given_up = true;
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
                            .lit(rules.title)
                            .lit(" failed on an error of the system for ")
                            .num(static_cast<long long>(lasted))
                            .lit(" s: ")
                            .str(text)
                            .lit("; the search has ended")
                            .build());
    if (leave)
        bp::raise_from(glob("BackgroundInfrastructureError"),
                       bp::Message()
                           .lit(rules.component)
                           .lit(" stopped on an error of the system: ")
                           .str(text)
                           .build(),
                       exc);
}

double machine_wait_left(nb::handle self, MachinePath path) {
    if (find_waits(self) == nullptr) return 0.0;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return 0.0;
        const std::optional<MachineWait>& slot = all->wait[index_of(path)];
        if (!slot) return 0.0;
        return std::max(0.0, slot->next_try - monotonic());
    });
}

void machine_step_through_locked(nb::handle self, const char* component, bool own, double began) {
    MachinePath path;
    if (!machine_path_named(nb::str(component), path)) return;
    MachinePath here = machine_path_here(path);
    step_through_locked(self, here, own, began);
    // A step of the submission path that the polling pass took (a held
    // receipt recorded) is the same step as the submission path's own
    // tries of it: its success is the submission path's too.
    if (here != path) step_through_locked(self, path, own, began);
}

void machine_step_through(nb::handle self, const char* component, bool own, double began) {
    if (find_waits(self) == nullptr) return;
    locked(self.attr("_lock"), [&] { machine_step_through_locked(self, component, own, began); });
}

bool machine_waits_on_disk(nb::handle self) {
    if (find_waits(self) == nullptr) return false;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return false;
        const std::optional<MachineWait>& slot = all->wait[index_of(MachinePath::Submission)];
        return slot.has_value() && disk_errno(slot->code);
    });
}

bool machine_waits_on_store_lock(nb::handle self) {
    if (find_waits(self) == nullptr) return false;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return false;
        return std::any_of(std::begin(all->wait), std::end(all->wait),
                           [](const std::optional<MachineWait>& slot) {
                               return slot.has_value() && store_held(slot->code);
                           });
    });
}

bool machine_failed_since(nb::handle self, const char* component, double began) {
    MachinePath path;
    if (!machine_path_named(nb::str(component), path)) return false;
    path = machine_path_here(path);
    if (find_waits(self) == nullptr) return false;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return false;
        const std::optional<MachineWait>& slot = all->wait[index_of(path)];
        return slot.has_value() && slot->last_failure >= began;
    });
}

bool read_era_polls(nb::handle manager, EraPolls& out) {
    if (manager.is_none()) return false;
    nb::object polls = bp::getattr_or(manager, "_era_polls", nb::none());
    if (polls.is_none()) return false;
    nb::object failed = bp::getattr_or(polls, "failed", nb::none());
    nb::object through = bp::getattr_or(polls, "through", nb::none());
    if (!PyLong_CheckExact(failed.ptr()) || !PyLong_CheckExact(through.ptr())) return false;
    out.failed = PyLong_AsLongLong(failed.ptr());
    out.through = PyLong_AsLongLong(through.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out.last_error = bp::getattr_or(polls, "last_error", nb::none());
    out.last_went_through = bp::truthy(bp::getattr_or(polls, "last_went_through", nb::bool_(true)));
    return true;
}

void note_era_polls(nb::handle self, const EraPolls& now) {
    long long failed = 0, through = 0;
    bool first = locked(self.attr("_lock"), [&] {
        MachineWaits& all = waits_of(self);
        bool was_seen = all.era_seen;
        failed = now.failed - all.era_failed_seen;
        through = now.through - all.era_through_seen;
        all.era_seen = true;
        all.era_failed_seen = now.failed;
        all.era_through_seen = now.through;
        return !was_seen;
    });
    // The polls made before the search looked are not its own.
    if (first) return;
    int code = 0;
    nb::object text;
    // The poll itself is the sync manager's, which polls again: nothing is
    // lost meanwhile, and the search does not end on it. Other failures of
    // the poll are the manager's to log.
    if (failed > 0 && !now.last_error.is_none()) {
        code = machine_errno(now.last_error);
        if (code != 0) text = machine_text(code, attr_or_none(self, "_data_dir"));
    }
    locked(self.attr("_lock"), [&] {
        if (code != 0)
            count_wait_locked(self, MachinePath::Era, code, text,
                              std::min(failed, kEraFailuresCountedPerLook), monotonic(), true);
        if (through > 0 && now.last_went_through) end_wait_locked(self, MachinePath::Era);
    });
}

}  // namespace brindlecap::search::handle
