// The one record of each pending submission's polls (its back-off, when it
// is next due, how its last poll ended, when it began, its first 404 within
// the grace) and the waits a poll's outcome takes: that submission's own,
// or the whole polling path's.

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

namespace {

// The records, by submission id: each a dictionary with "period", "until",
// "last" ("answered", "failed", or None for a submission not polled yet),
// "asked", "not_found_since" and "refused_since" (None without a 404, or a
// 403 of the platform's, within its grace). Under
// `_lock`. A fault of one submission's polls alone (no answer, a server
// error, a page or another submission's answer in the platform's place, a
// 404 within its grace, a status the agent does not know, a refusal that
// lifts by itself) backs off that submission, and the pass goes on with
// the others: one submission's fault holds no other verdict back.
nb::dict poll_records(nb::handle self) { return handle::dict_attr(self, "_poll_records"); }

// A finite number of the record's field, or false.
bool number_of(nb::handle record, const char* key, double& out) {
    PyObject* value = PyDict_GetItemString(record.ptr(), key);
    if (!value || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value)))
        return false;
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (!std::isfinite(number)) return false;
    out = number;
    return true;
}

// Under `_lock`. A record that does not read (set from outside) is read
// field by field, each one that does not read as a new record's.
Record read_locked(nb::dict all, nb::handle submission_id) {
    Record r;
    PyObject* found = PyDict_GetItemWithError(all.ptr(), submission_id.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return r;
    }
    nb::handle record(found);
    if (!PyDict_Check(found)) return r;
    double period = 0.0;
    if (number_of(record, "period", period) && period > 0.0) r.period = period;
    number_of(record, "until", r.until);
    number_of(record, "asked", r.asked);
    r.not_found = number_of(record, "not_found_since", r.not_found_since);
    r.refused = number_of(record, "refused_since", r.refused_since);
    PyObject* last = PyDict_GetItemString(found, "last");
    if (last && PyUnicode_Check(last)) {
        if (PyUnicode_CompareWithASCIIString(last, "answered") == 0)
            r.rank = kAnsweredRank;
        else if (PyUnicode_CompareWithASCIIString(last, "failed") == 0)
            r.rank = kFailedRank;
    }
    return r;
}

void write_locked(nb::dict all, nb::handle submission_id, const Record& r) {
    nb::dict record;
    record["period"] = nb::float_(r.period);
    record["until"] = nb::float_(r.until);
    record["last"] = r.rank == kAnsweredRank ? nb::object(nb::str("answered"))
                     : r.rank == kFailedRank ? nb::object(nb::str("failed"))
                                             : nb::object(nb::none());
    record["asked"] = nb::float_(r.asked);
    record["not_found_since"] =
        r.not_found ? nb::object(nb::float_(r.not_found_since)) : nb::object(nb::none());
    record["refused_since"] =
        r.refused ? nb::object(nb::float_(r.refused_since)) : nb::object(nb::none());
    all[submission_id] = record;
}

// The first back-off period of a submission's own polls: the handle's
// setting, when it reads as one.
double first_period(nb::handle self) {
    nb::object first = bp::getattr_or(self, "_poll_backoff_first_seconds", nb::none());
    if (PyFloat_CheckExact(first.ptr())) {
        double seconds = PyFloat_AS_DOUBLE(first.ptr());
        if (std::isfinite(seconds) && seconds > 0.0) return seconds;
    }
    return backoff::kFirstSeconds;
}

}  // namespace

Record record_of(nb::handle self, nb::handle submission_id) {
    LockGuard hold(self.attr("_lock"));
    return read_locked(poll_records(self), submission_id);
}

void asked_now(nb::handle self, nb::handle submission_id) {
    double interval = nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL")));
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    Record r = read_locked(all, submission_id);
    r.asked = polling_clock();
    // Due again no sooner than the polling interval, whatever its outcome
    // (its own fault, or its answer, moves it on from there).
    r.until = std::max(r.until, r.asked + interval);
    write_locked(all, submission_id, r);
}

namespace {

// The first moment of a grace of the submission's record (`noted`, `since`:
// its 404's, or its 403's), from now, kept once.
void grace_began(nb::handle self, nb::handle submission_id, bool Record::* noted,
                 double Record::* since) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    Record r = read_locked(all, submission_id);
    if (r.*noted) return;
    r.*noted = true;
    r.*since = polling_clock();
    write_locked(all, submission_id, r);
}

}  // namespace

void not_found_now(nb::handle self, nb::handle submission_id) {
    grace_began(self, submission_id, &Record::not_found, &Record::not_found_since);
}

void refused_now(nb::handle self, nb::handle submission_id) {
    grace_began(self, submission_id, &Record::refused, &Record::refused_since);
}

void first_listed(nb::handle self, nb::handle payloads, double now) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    for (nb::handle payload : payloads) {
        nb::object submission_id = dict_get(payload, "submission_id");
        PyObject* found = PyDict_GetItemWithError(all.ptr(), submission_id.ptr());
        if (found) continue;
        if (PyErr_Occurred()) throw nb::python_error();
        Record r;
        r.until = now;
        write_locked(all, submission_id, r);
    }
}

std::vector<double> due_times(nb::handle self, const std::vector<nb::handle>& ids, double now) {
    std::vector<double> at;
    at.reserve(ids.size());
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    for (nb::handle submission_id : ids) {
        PyObject* found = PyDict_GetItemWithError(all.ptr(), submission_id.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        at.push_back(found ? read_locked(all, submission_id).until : now);
    }
    return at;
}

std::vector<bool> polled_before(nb::handle self, const std::vector<nb::handle>& ids) {
    std::vector<bool> polled;
    polled.reserve(ids.size());
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    for (nb::handle submission_id : ids)
        polled.push_back(read_locked(all, submission_id).asked > 0.0);
    return polled;
}

// The records of submissions no longer pending are let go, with the held
// line's hold on them. Only after a whole listing: one that failed lists
// the in-memory submissions alone, and the others' records are still
// theirs.
void forget_records_but(nb::handle self, nb::handle payloads) {
    if (!truthy(bp::getattr_or(self, "_pending_listed_whole", nb::bool_(true)))) return;
    nb::set listed;
    for (nb::handle payload : payloads) listed.add(dict_get(payload, "submission_id"));
    {
        LockGuard hold(self.attr("_lock"));
        nb::dict all = poll_records(self);
        nb::list gone;
        for (auto [submission_id, entry] : all)
            if (!listed.contains(submission_id)) gone.append(submission_id);
        for (nb::handle submission_id : gone)
            if (PyDict_DelItem(all.ptr(), submission_id.ptr()) != 0) throw nb::python_error();
    }
    held::polls_gone_but(self, listed);
}

// A submission's poll failed on its own (`cause`, said by `what`): that
// submission alone waits its period in force (at least the wait the
// platform asked for, at most the longest wait), the period then doubled;
// said on the line that names it, and the pass goes on with the others.
void own_fault(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort) {
    double step = 0.0, wait = 0.0;
    {
        LockGuard hold(self.attr("_lock"));
        nb::dict all = poll_records(self);
        Record r = read_locked(all, submission_id);
        double period = r.period > 0.0 ? r.period : first_period(self);
        step = std::min(period, backoff::kLongestSeconds);
        wait =
            ask.readable ? std::min(std::max(step, ask.seconds), backoff::kLongestSeconds) : step;
        r.period = backoff::next_period(period);
        r.until = polling_clock() + wait;
        r.rank = kFailedRank;
        write_locked(all, submission_id, r);
    }
    held::held_back(self, held::Path::Polling, cause, what, wait, held::wait_why(wait, step, ask),
                    submission_id, sort);
    self.attr("_update_submission_counts")();
}

void own_wait(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
              const held::Ask& ask, nb::handle sort) {
    if (!ask.readable) {
        own_fault(self, submission_id, cause, what, ask, sort);
        return;
    }
    double wait = backoff::asked_wait(
        ask.seconds, nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL"))));
    {
        LockGuard hold(self.attr("_lock"));
        nb::dict all = poll_records(self);
        Record r = read_locked(all, submission_id);
        r.until = polling_clock() + wait;
        r.rank = kFailedRank;
        write_locked(all, submission_id, r);
    }
    held::held_back(self, held::Path::Polling, cause, what, wait, held::wait_why(wait, 0.0, ask),
                    submission_id, sort);
    self.attr("_update_submission_counts")();
}

void due_again_at(nb::handle self, nb::handle submission_id, double at) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    Record r = read_locked(all, submission_id);
    r.until = at;
    write_locked(all, submission_id, r);
}

// The platform, not one submission, holds the polls back (`cause`, said by
// `what`): the whole path waits. The wait the platform asks (a rate limit, a
// server error with a Retry-After that reads) is taken as asked, in place of
// a step, the period left as it is: the step grows only while no readable
// ask comes. Without one, one back-off step, which grows only while no poll
// of any submission is answered; after a deferral's step (a refused token),
// at least the wait the refusal asked.
void path_wait(nb::handle self, PathWait how, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort, double taken) {
    double step = 0.0, wait = 0.0;
    if (how == PathWait::Asked && ask.readable) {
        // No sooner than the next pass, which is what the line says.
        wait = backoff::asked_wait(
            ask.seconds, nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL"))));
        LockGuard hold(self.attr("_lock"));
        nb::setattr(self, "_polling_backoff_until", nb::float_(polling_clock() + wait));
    } else {
        if (how == PathWait::Stepped) {
            step = taken;
        } else {
            {
                LockGuard hold(self.attr("_lock"));
                step = nb::cast<double>(self.attr("_polling_backoff_seconds"));
            }
            polling_backoff_step(self);
        }
        wait = step;
        if (how == PathWait::Stepped && ask.readable) {
            wait = std::min(std::max(step, ask.seconds), backoff::kLongestSeconds);
            LockGuard hold(self.attr("_lock"));
            double until = polling_clock() + wait;
            if (until > nb::cast<double>(self.attr("_polling_backoff_until")))
                nb::setattr(self, "_polling_backoff_until", nb::float_(until));
        }
    }
    held::held_back(self, held::Path::Polling, cause, what, wait, held::wait_why(wait, step, ask),
                    nb::handle(), sort);
    self.attr("_update_submission_counts")();
}

namespace {

// The submission's record starts afresh: due again after the polling
// interval, its own back-off and its grace over.
void record_answered(nb::handle self, nb::handle submission_id) {
    double interval = nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL")));
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_records(self);
    Record r = read_locked(all, submission_id);
    r.period = 0.0;
    r.until = polling_clock() + interval;
    r.rank = kAnsweredRank;
    r.not_found = false;
    r.refused = false;
    write_locked(all, submission_id, r);
}

}  // namespace

// A poll of a submission was answered as it should (a status, a verdict, a
// final refusal): its own back-off starts afresh, its line holds it no more,
// and the path's back-off starts afresh: the platform answers.
void polled_answered(nb::handle self, nb::handle submission_id) {
    record_answered(self, submission_id);
    held::answered(self, held::Path::Polling, submission_id);
    LockGuard hold(self.attr("_lock"));
    nb::setattr(self, "_polling_backoff_seconds", nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, "_polling_backoff_until", nb::float_(0.0));
}

void polled_answered_alone(nb::handle self, nb::handle submission_id) {
    record_answered(self, submission_id);
}

}  // namespace brindlecap::search::submission::poll_record
