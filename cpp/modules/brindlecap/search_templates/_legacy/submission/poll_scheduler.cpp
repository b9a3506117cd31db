// The scheduler: the polling thread's body, which follows every pending
// submission to a terminal status; and the pending list. Each pending
// submission has one record (poll_record.cpp) with the time it is next due.
// A bounded number of poll slots, each taken the moment it is free by the
// submission due longest, whatever its polls did before; every poll runs in
// a thread of its own and ends within its own total deadline
// (polls_under_way.cpp), so that no poll holds back another. One
// submission's fault moves that submission's due time alone (its own
// back-off); the whole path waits only on the platform's word or on the
// agent's login failing, one step for one refusal. What an outcome means is
// poll_outcome.cpp's; the pace said, poll_pace.cpp's. The scheduler's state
// is one record it owns (polling.hpp).

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../handle/common.hpp"
#include "../handle/machine_faults.hpp"
#include "polling.hpp"

namespace brindlecap::search::submission {

namespace polling {

using namespace poll_record;

bool abort_requested(nb::handle self) {
    return truthy(self.attr("_replacement_abort_requested")());
}

bool polling_stopping(nb::handle self) {
    return truthy(self.attr("_stop_event").attr("is_set")()) || abort_requested(self);
}

// Whether the whole path waits now (the platform's asked wait, a step).
bool path_waits(nb::handle self) {
    return polling_clock() < nb::cast<double>(self.attr("_polling_backoff_until"));
}

Scheduler& scheduler_of(nb::handle self) {
    return handle::held_state<Scheduler>(self, "_poll_scheduler", "brindlecap.poll_scheduler");
}

namespace {

nb::object pending_record(nb::handle row) {
    nb::dict record;
    record["submission_id"] = row.attr("submission_id");
    record["submission_type"] = nb::getattr(row, "eval_type", nb::str("signal"));
    record["eval_id"] = nb::getattr(row, "eval_id", nb::none());
    record["era_number"] = nb::getattr(row, "era_number", nb::int_(1));
    record["sim_id"] = nb::getattr(row, "sim_id", nb::none());
    return record;
}

nb::list pending_payloads(nb::handle self) {
    if (abort_requested(self)) return nb::list();
    nb::dict found;
    try {
        nb::object rows;
        {
            LockGuard hold(self.attr("_tracker_write_lock"));
            if (abort_requested(self)) return nb::list();
            rows = self.attr("_tracker").attr("get_pending_submissions")();
        }
        if (truthy(rows))
            for (nb::handle row : rows) {
                nb::object record = pending_record(row);
                found[record["submission_id"]] = record;
            }
        self.attr("_reset_background_failures")("polling");
        nb::setattr(self, "_pending_listed_whole", nb::bool_(true));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        // The list holds the in-memory submissions alone: the records of
        // the others are kept (see forget_records_but).
        nb::setattr(self, "_pending_listed_whole", nb::bool_(false));
        self.attr("_record_background_failure")("polling", "get_pending_submissions", exc,
                                                nb::arg("backoff") = true);
    }
    if (abort_requested(self)) return nb::list();
    nb::list snapshot;
    {
        LockGuard hold(self.attr("_lock"));
        snapshot = nb::list(self.attr("_pending_submissions").attr("items")());
    }
    for (nb::handle pair : snapshot) found[pair[0]] = bp::builtin("dict")(pair[1]);
    return nb::list(found.attr("values")());
}

// A pending submission due for a poll: its payload and id, when it fell due
// (monotonic) and its place in the latest listing.
struct Due {
    nb::object payload;
    nb::object submission_id;
    double due;
    size_t index;
    bool first = false;  // never polled yet
};

// How long the scheduler waits between two looks while polls are under way
// (a free slot is taken within this much of its poll's end).
constexpr double kTickSeconds = 0.05;
// How long after a poll's end, every slot open taken, the scheduler gathers
// the ends that follow before it looks: one look for several ends, so that
// with many pending a fast platform's answers do not have the listing looked
// through at each (with slots free, each end is taken at once: the polls
// then go out one after another, as while the sends are behind).
constexpr double kGatherSeconds = 0.02;

// The sends' room: while passes wait to be sent and their queue does not
// shrink (looked at every kQueueLookSeconds), or more wait than
// kSendsBehind, the sends are behind: one poll at most is at work at a
// time, a poll being at work its first kWorkingSeconds (after that it waits
// on the platform and holds only its slot), so that the polls' own work in
// this process takes no time the sends need; otherwise the polls under way
// are bounded by the slots and by what the platform admits alone.
constexpr long long kSendsBehind = 16;
constexpr double kQueueLookSeconds = 1.0;
constexpr size_t kWorkingPolls = 1;
constexpr double kWorkingSeconds = 0.25;

bool sends_behind(nb::handle self, Scheduler& s, double now) {
    long long queued = status_number(bp::getattr_or(self, "_submission_queued", nb::none()));
    if (now - s.queued_seen_at >= kQueueLookSeconds) {
        s.queue_grows = queued > 0 && queued >= s.queued_seen;
        s.queued_seen = queued;
        s.queued_seen_at = now;
    }
    return queued > kSendsBehind || (queued > 0 && s.queue_grows);
}

// Before any poll was refused at once (no limit found), the polls under way
// this long unrefused were admitted: a refusal at once comes back within a
// round trip. As many more may go out (the window doubles, up to every
// slot), so that polls that hang, or a platform slow to answer, still have
// every slot, as answers would give them.
constexpr double kAdmittedSeconds = 0.25;

void admitted_so_far(Scheduler& s, double now) {
    if (s.window_limited || s.window >= static_cast<double>(kPollSlots)) return;
    const double admitted = static_cast<double>(under_way_before(s, now - kAdmittedSeconds));
    s.window = std::min(static_cast<double>(kPollSlots), std::max(s.window, 2.0 * admitted));
}

// How many polls may be under way now: the slots open after a wait of the
// whole path, and the window the platform's answers leave.
size_t open_slots(const Scheduler& s) {
    size_t window = static_cast<size_t>(std::max(1.0, std::floor(s.window)));
    return std::min(s.slots_open, std::min(window, kPollSlots));
}

// How long a submission due at `due` has waited for a slot at `now`: the
// whole path's wait is the platform's, said on its own line.
double slot_wait(const Scheduler& s, double due, double now) {
    return std::max(0.0, now - std::max(due, s.path_clear));
}

// Acts on the polls under way that have ended meanwhile, each as it ends;
// false when the search stops.
bool ended_polls(nb::handle self, Scheduler& s, nb::handle rejected_class) {
    nb::list ended = ended_polls_of(s);
    for (nb::handle pair : ended) {
        nb::object submission_id = pair[0];
        nb::list box = nb::borrow<nb::list>(pair[1]);
        poll_over(self, s, submission_id, box);
        if (polling_stopping(self)) return false;
        // Never started (a newer search asked this one to abort).
        if (nb::object(box[kStarted]).is_none() && nb::object(box[kError]).is_none()) continue;
        double began = nb::cast<double>(nb::object(box[kBegan]));
        double now = polling_clock();
        s.pace.answers.emplace_back(now, now - began);
        Polled polled = outcome_of(self, box, submission_id, rejected_class);
        if (act(self, s, box[kPayload], submission_id, polled, began))
            s.held_until = std::max(s.held_until, s.next_listing);
        if (polling_stopping(self)) return false;
    }
    return true;
}

// The listed submissions that are due now and have no poll under way, the
// one due longest first (in the listing's order among equals), first polls
// and polls again taken in turn: a submission's first poll is due at its
// send, and hundreds polled before and due longer do not hold it back,
// nor do first polls hold back the others; `next` the earliest due time of
// those not due yet.
std::vector<Due> due_now(nb::handle self, Scheduler& s, double now, double& next) {
    std::vector<Due> due;
    next = std::numeric_limits<double>::infinity();
    size_t index = 0;
    for (nb::handle payload : s.listed) {
        nb::object submission_id = dict_get(payload, "submission_id");
        ++index;
        if (s.under_way.contains(submission_id)) continue;
        due.push_back(Due{nb::borrow(payload), submission_id, 0.0, index});
    }
    {
        std::vector<nb::handle> of;
        of.reserve(due.size());
        for (const Due& d : due) of.push_back(d.submission_id);
        std::vector<double> at = due_times(self, of, now);
        std::vector<bool> before = polled_before(self, of);
        for (size_t i = 0; i < due.size(); ++i) {
            due[i].due = at[i];
            due[i].first = !before[i];
        }
    }
    std::vector<Due> first, again;
    for (Due& d : due) {
        if (d.due > now) {
            next = std::min(next, d.due);
            continue;
        }
        (d.first ? first : again).push_back(std::move(d));
    }
    auto longest = [](const Due& a, const Due& b) { return a.due < b.due; };
    std::stable_sort(first.begin(), first.end(), longest);
    std::stable_sort(again.begin(), again.end(), longest);
    std::vector<Due> ready;
    ready.reserve(first.size() + again.size());
    // In turn, the one due longest of either first.
    size_t i = 0, j = 0;
    bool take_first = !first.empty() && (again.empty() || first[0].due <= again[0].due);
    while (i < first.size() || j < again.size()) {
        if ((take_first && i < first.size()) || j >= again.size())
            ready.push_back(std::move(first[i++]));
        else
            ready.push_back(std::move(again[j++]));
        take_first = !take_first;
    }
    // Those refused within the latest wait of the whole path after every
    // other.
    if (nb::len(s.after_the_wait) > 0)
        std::stable_partition(ready.begin(), ready.end(), [&](const Due& d) {
            return !s.after_the_wait.contains(d.submission_id);
        });
    return ready;
}

// The agent's own login before a poll (and its pause before one that
// replaces a refused token), said as the agent's wait while it lasts; an
// invalid object when it went through, else its failure (the login's, not
// the poll's).
nb::object login_before(nb::handle self, nb::handle poll) {
    if (!poll.is(glob("_poll_status_internal")) ||
        !glob("_build_signal_service_client")
             .is(bp::getattr_or(queue::module_ref().get(), "_BUILT_IN_CLIENT_BUILDER", nb::none())))
        return nb::object();
    try {
        held::LoginUnderWay login(self, held::Path::Polling);
        glob("_get_submission_token")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return bp::caught_value(e);
    }
    return nb::object();
}

// Fills the free slots with the submissions due longest; returns the
// earliest time one not due yet falls due. False in `going` when the
// search stops.
double fill_slots(nb::handle self, nb::handle package, nb::handle rejected_class, Scheduler& s,
                  bool& going, double& oldest) {
    going = true;
    double now = polling_clock();
    double next = std::numeric_limits<double>::infinity();
    oldest = 0.0;
    admitted_so_far(s, now);
    size_t open = open_slots(s);
    size_t flying = in_flight_count(s);
    // No slot free: the listing is not looked through (a large one costs
    // the interpreter's time the sends and evaluations need), but when the
    // pace is to be said.
    if (flying >= open && !pace_due(s, now)) return next;
    std::vector<Due> ready = due_now(self, s, now, next);
    for (const Due& d : ready) oldest = std::max(oldest, slot_wait(s, d.due, now));
    if (flying >= open) return next;
    const bool room_for_sends = sends_behind(self, s, now);
    for (const Due& due : ready) {
        if (flying >= open) break;
        if (polling_stopping(self)) {
            going = false;
            break;
        }
        if (path_waits(self) || polling_clock() < s.held_until) break;
        if (room_for_sends && working_count(s, kWorkingSeconds) >= kWorkingPolls) break;
        if (s.rate > 0.0 && polling_clock() < s.next_start) {
            // The pace the platform admits: the next start, then.
            next = std::min(next, s.next_start);
            break;
        }
        const double began = polling_clock();
        if (s.rate > 0.0) s.next_start = began + 1.0 / s.rate;
        if (s.after_the_wait.contains(due.submission_id))
            s.after_the_wait.discard(due.submission_id);
        asked_now(self, due.submission_id);
        s.pace.starts.emplace_back(began, slot_wait(s, due.due, began));
        nb::object poll = package.attr("_poll_status_internal");
        nb::object login_error = login_before(self, poll);
        if (polling_stopping(self)) {
            going = false;
            break;
        }
        if (login_error.is_valid()) {
            Polled polled = classify_login(login_error);
            if (act(self, s, due.payload, due.submission_id, polled, began))
                s.held_until = std::max(s.held_until, s.next_listing);
            continue;
        }
        if (!start_poll(self, s, poll, due.payload, due.submission_id, began)) {
            going = false;
            break;
        }
        ++flying;
        // One poll at a time after a wait of the whole path, until one made
        // since is answered; fewer after refusals at once.
        open = open_slots(s);
    }
    return next;
}

void polling_loop_inner(nb::handle self) {
    nb::object package = bp::import("brindlecap.search_templates");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    Scheduler& s = scheduler_of(self);
    if (s.path_clear < 0.0) s.path_clear = polling_clock();
    double wait = 0.0;
    for (;;) {
        if (truthy(self.attr("_stop_event").attr("is_set")()) ||
            truthy(self.attr("_polling_degraded")) || abort_requested(self))
            return;
        if (in_flight_count(s) > 0) {
            // Until a poll ends (its thread says so), or a look's time;
            // then, while every slot open was taken (more ends follow
            // soon), the ends that come within kGatherSeconds, taken in one
            // look.
            const bool full = in_flight_count(s) >= open_slots(s);
            nb::object wake = poll_wake(s);
            if (truthy(wake.attr("wait")(nb::float_(wait))) && full)
                self.attr("_interruptible_wait")(self.attr("_stop_event"),
                                                 nb::float_(kGatherSeconds));
            wake.attr("clear")();
        } else {
            self.attr("_interruptible_wait")(self.attr("_stop_event"), nb::float_(wait));
        }
        if (polling_stopping(self)) return;
        // The answers of polls that ended meanwhile, each acted on as it
        // comes.
        if (!ended_polls(self, s, rejected_class)) return;
        threads_done(self, s);
        const double interval = nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL")));
        double now = polling_clock();
        if (now >= s.next_listing && !path_waits(self)) {
            s.next_listing = now + interval;
            // The flush of the receipts held back is the polling path's
            // step: a fault of the machine it meets is counted on this
            // path's line, and holds the polls until the next listing.
            const double flushed_from = polling_clock();
            {
                handle::MachinePathScope on_this_path(handle::MachinePath::Polling);
                self.attr("_flush_pending_receipt_finalizations")();
            }
            if (abort_requested(self)) return;
            if (handle::machine_failed_since(self, "polling", flushed_from)) {
                s.held_until = s.next_listing;
            } else {
                {
                    LockGuard hold(self.attr("_lock"));
                    nb::setattr(self, "_last_poll_time", bp::call_time("time"));
                }
                nb::object payloads = self.attr("_pending_payloads")();
                forget_records_but(self, payloads);
                first_listed(self, payloads, polling_clock());
                s.listed = payloads;
            }
        }
        if (path_waits(self))
            s.path_clear =
                std::max(s.path_clear, nb::cast<double>(self.attr("_polling_backoff_until")));
        bool going = true;
        double oldest = 0.0;
        double next = fill_slots(self, package, rejected_class, s, going, oldest);
        if (!going) return;
        now = polling_clock();
        if (pace_due(s, now)) say_pace(self, s, nb::len(s.listed), oldest, now);
        // Until a poll ends, the next listing or the next due time, or the
        // end of the path's wait while it waits.
        double path_until = nb::cast<double>(self.attr("_polling_backoff_until"));
        double until = path_until > now ? path_until : std::min(s.next_listing, next);
        wait = std::clamp(until - now, 0.0, interval);
        if (in_flight_count(s) > 0) wait = std::min(wait, kTickSeconds);
    }
}

void polling_loop_body(nb::handle self) {
    while (!truthy(self.attr("_stop_event").attr("is_set")()) &&
           !truthy(self.attr("_polling_degraded"))) {
        try {
            self.attr("_polling_loop_inner")();
            return;
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            // A wait on a fault of the machine that ended (given up, or the
            // search stopped or failed meanwhile) ends polling: its cause is
            // on record already.
            if (handle::machine_wait_ended(exc)) return;
            self.attr("_record_background_failure")("polling", "loop", exc,
                                                    nb::arg("backoff") = true);
        }
        if (truthy(self.attr("_polling_degraded"))) return;
        glob("_submission_backoff_sleep")(self.attr("_polling_backoff_seconds"));
    }
}

// The thread ends once the polls it left under way have (a stop ends their
// requests): nothing of it outlives it.
void polling_loop(nb::handle self) {
    try {
        polling_loop_body(self);
    } catch (...) {
        join_polls(self);
        throw;
    }
    join_polls(self);
}

}  // namespace

}  // namespace polling

void init_polling(nb::module_& m) {
    using namespace polling;
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_pending_payloads", bp::method_in(scope, "_pending_payloads", &pending_payloads));
    init_outcome_methods();
    add("_polling_loop_inner", bp::method_in(scope, "_polling_loop_inner", &polling_loop_inner));
    add("_polling_loop", bp::method_in(scope, "_polling_loop", &polling_loop));
    (void)m;
}

}  // namespace brindlecap::search::submission
