// The record of each pending submission's polls (its back-off, when it is
// next due, its last poll's outcome) and the waits a poll's outcome takes:
// that submission's own, or the whole polling path's.

#include "poll_record.hpp"

#include <algorithm>
#include <cmath>

#include "../handle/common.hpp"
#include "backoff.hpp"

namespace brindlecap::search::submission::poll_record {

double polling_clock() { return nb::cast<double>(bp::call_time("monotonic")); }

// One back-off step of the polling component: wait the current period, then
// double it up to the longest wait.
void polling_backoff_step(nb::handle self) {
    LockGuard hold(self.attr("_lock"));
    double current = nb::cast<double>(self.attr("_polling_backoff_seconds"));
    nb::setattr(self, "_polling_backoff_seconds", nb::float_(backoff::next_period(current)));
    nb::setattr(self, "_polling_backoff_until", nb::float_(polling_clock() + current));
}

// The back-off of one submission's own polls: its id, with [the period it
// waits at its next fault, the monotonic instant before which it is not
// polled]. A fault of that submission's polls alone (no answer, a server
// error, a page or another submission's answer in the platform's place, a
// 404 within its grace, a status the agent does not know) backs off that
// submission, and the pass goes on with the others: one submission's fault
// holds no other verdict back, and a pass sent meanwhile is polled at the
// next pass. Under `_lock`.
nb::dict poll_backoffs(nb::handle self) { return handle::dict_attr(self, "_poll_backoffs"); }

// A submission's entry as [period, until]; false for none, or for one that
// is not two finite numbers (the first period then).
bool poll_backoff_entry(nb::dict all, nb::handle submission_id, double& period, double& until) {
    if (!all.contains(submission_id)) return false;
    nb::object entry = all[submission_id];
    if (!(PyList_CheckExact(entry.ptr()) || PyTuple_CheckExact(entry.ptr())) || nb::len(entry) != 2)
        return false;
    nb::object first = entry[0], second = entry[1];
    if (!(PyFloat_Check(first.ptr()) || PyLong_Check(first.ptr())) ||
        !(PyFloat_Check(second.ptr()) || PyLong_Check(second.ptr())))
        return false;
    period = PyFloat_AsDouble(first.ptr());
    until = PyFloat_AsDouble(second.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (!std::isfinite(period) || !std::isfinite(until) || period <= 0.0) return false;
    return true;
}

// One back-off step of the submission: it waits its period in force (at
// least `at_least`, the wait the platform asked for, at most the longest
// wait), the period then doubled. Returns the wait and the step in `step`.
static double submission_backoff_step(nb::handle self, nb::handle submission_id, double at_least,
                                      double& step) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_backoffs(self);
    double period = backoff::kFirstSeconds, until = 0.0;
    if (!poll_backoff_entry(all, submission_id, period, until)) {
        // Its first step: the handle's setting, when it reads as one.
        period = backoff::kFirstSeconds;
        nb::object first = bp::getattr_or(self, "_poll_backoff_first_seconds", nb::none());
        if (PyFloat_CheckExact(first.ptr())) {
            double seconds = PyFloat_AS_DOUBLE(first.ptr());
            period = std::isfinite(seconds) && seconds > 0.0 ? seconds : backoff::kFirstSeconds;
        }
    }
    step = std::min(period, backoff::kLongestSeconds);
    double wait = std::min(std::max(step, at_least), backoff::kLongestSeconds);
    nb::list entry;
    entry.append(nb::float_(backoff::next_period(period)));
    entry.append(nb::float_(polling_clock() + wait));
    all[submission_id] = entry;
    return wait;
}

// The submission was answered as it should: its back-off starts afresh.
static void submission_backoff_over(nb::handle self, nb::handle submission_id) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_backoffs(self);
    if (all.contains(submission_id) && PyDict_DelItem(all.ptr(), submission_id.ptr()) != 0)
        throw nb::python_error();
}

// The record of a submission's polls, beside its back-off: the outcome of
// its last poll, "answered" (the platform answered it as it should) or
// "failed" (its own fault: no answer, a server error, a page, a status the
// agent does not know); none yet for a submission not polled so far. A
// pass polls the answered ones first, then the new ones, then the failing
// ones. Under `_lock`.
static nb::dict poll_outcomes(nb::handle self) { return handle::dict_attr(self, "_poll_outcomes"); }

int rank_of(nb::handle self, nb::handle submission_id) {
    LockGuard hold(self.attr("_lock"));
    nb::dict outcomes = poll_outcomes(self);
    if (!outcomes.contains(submission_id)) return kNewRank;
    return nb::str("answered").equal(outcomes[submission_id]) ? kAnsweredRank : kFailedRank;
}

static void set_outcome(nb::handle self, nb::handle submission_id, const char* outcome) {
    LockGuard hold(self.attr("_lock"));
    poll_outcomes(self)[submission_id] = nb::str(outcome);
}

// The records of submissions no longer pending are let go: back-off, last
// outcome, the first 404 within its grace, the held line's hold on it. Only
// after a whole listing: one that failed lists the in-memory submissions
// alone, and the others' back-offs are still theirs.
void forget_records_but(nb::handle self, nb::handle payloads) {
    if (!truthy(bp::getattr_or(self, "_pending_listed_whole", nb::bool_(true)))) return;
    nb::set listed;
    for (nb::handle payload : payloads) listed.add(dict_get(payload, "submission_id"));
    {
        LockGuard hold(self.attr("_lock"));
        nb::list kept;
        kept.append(poll_backoffs(self));
        kept.append(poll_outcomes(self));
        kept.append(handle::dict_attr(self, "_poll_not_found_since"));
        for (nb::handle kept_dict : kept) {
            nb::dict all = nb::borrow<nb::dict>(kept_dict);
            if (nb::len(all) == 0) continue;
            nb::list gone;
            for (auto [submission_id, entry] : all)
                if (!listed.contains(submission_id)) gone.append(submission_id);
            for (nb::handle submission_id : gone)
                if (PyDict_DelItem(all.ptr(), submission_id.ptr()) != 0) throw nb::python_error();
        }
    }
    held::polls_gone_but(self, listed);
}
// The wait the platform asked for with a rate limit (`ask`), as polling
// holds back for it: in place of a back-off step, the period left as it is
// (the next pass comes no sooner than POLLING_INTERVAL anyway). Without an
// ask, or one that does not read, one back-off step. Returns the wait.
static double polling_asked_or_backoff_step(nb::handle self, const held::Ask& ask) {
    if (!ask.readable) {
        double current = nb::cast<double>(self.attr("_polling_backoff_seconds"));
        polling_backoff_step(self);
        return current;
    }
    double wait = backoff::asked_wait(ask.seconds, 0.0);
    LockGuard hold(self.attr("_lock"));
    nb::setattr(self, "_polling_backoff_until", nb::float_(polling_clock() + wait));
    return wait;
}

// A wait the platform asked for with a refusal that takes a back-off step of
// its own (401, 403, 408): polling holds back at least that long, with no
// second step.
void polling_hold_at_least(nb::handle self, nb::handle asked) {
    double seconds = 0.0;
    if (!asked_seconds(asked, seconds)) return;
    double wait = backoff::asked_wait(seconds, 0.0);
    LockGuard hold(self.attr("_lock"));
    double until = polling_clock() + wait;
    if (until > nb::cast<double>(self.attr("_polling_backoff_until")))
        nb::setattr(self, "_polling_backoff_until", nb::float_(until));
}

// A submission's poll failed on its own (`cause`, said by `what`): that
// submission alone waits its own back-off's step, said on the line that
// names it, and the pass goes on with the others.
void own_fault(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort) {
    double step = 0.0;
    double wait = submission_backoff_step(self, submission_id, 0.0, step);
    set_outcome(self, submission_id, "failed");
    held::held_back(self, held::Path::Polling, cause, what, wait, held::wait_why(wait, step, ask),
                    submission_id, sort);
    self.attr("_update_submission_counts")();
}

// The platform, not one submission, fails the polls (`cause`, said by
// `what`): the whole path waits one back-off step, which grows only while no
// poll of any submission is answered; a server error's at least as long as
// it asks (`ask`, for every submission, as the sends do); a rate limit the
// wait it asks in place of a step.
void path_wait(nb::handle self, held::Cause cause, nb::handle what, const held::Ask& ask,
               nb::handle sort) {
    double step = 0.0, wait = 0.0;
    if (cause == held::Cause::RateLimit) {
        wait = polling_asked_or_backoff_step(self, ask);
        step = ask.readable ? 0.0 : wait;
    } else {
        step = nb::cast<double>(self.attr("_polling_backoff_seconds"));
        polling_backoff_step(self);
        wait = step;
        if (ask.readable) {
            wait = std::min(std::max(step, ask.seconds), backoff::kLongestSeconds);
            polling_hold_at_least(self, nb::float_(wait));
        }
    }
    held::held_back(self, held::Path::Polling, cause, what, wait, held::wait_why(wait, step, ask),
                    nb::handle(), sort);
    self.attr("_update_submission_counts")();
}

// A poll of a submission was answered as it should (a status, a verdict, a
// final refusal): its own back-off starts afresh, its line holds it no more,
// and the path's back-off (and the row of faults that shows the platform
// failing) starts afresh: the platform answers.
void polled_answered(nb::handle self, nb::handle submission_id) {
    submission_backoff_over(self, submission_id);
    set_outcome(self, submission_id, "answered");
    held::answered(self, held::Path::Polling, submission_id);
    LockGuard hold(self.attr("_lock"));
    nb::setattr(self, "_poll_fault_row", nb::none());
    nb::setattr(self, "_polling_backoff_seconds", nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, "_polling_backoff_until", nb::float_(0.0));
}

}  // namespace brindlecap::search::submission::poll_record
