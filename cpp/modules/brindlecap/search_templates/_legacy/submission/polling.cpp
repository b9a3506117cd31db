// The polling thread's body: follows every pending submission to a terminal
// status, backing off while the service cannot be reached or refuses the
// agent's credentials for a while; and the two pending-list operations.

#include <algorithm>
#include <cmath>

#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "backoff.hpp"
#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

bool abort_requested(nb::handle self) {
    return truthy(self.attr("_replacement_abort_requested")());
}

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
// polled]. A fault of that submission's polls alone (a server error, a page
// or another submission's answer in the platform's place, a 404 within its
// grace, a status the agent does not know) backs off that submission, and
// the pass goes on with the others: one submission's fault holds no other
// verdict back, and a pass sent meanwhile is polled at the next pass. Under
// `_lock`.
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
double submission_backoff_step(nb::handle self, nb::handle submission_id, double at_least,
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

// Whether the submission's polls wait their own back-off now.
bool submission_backing_off(nb::handle self, nb::handle submission_id) {
    LockGuard hold(self.attr("_lock"));
    double period = 0.0, until = 0.0;
    if (!poll_backoff_entry(poll_backoffs(self), submission_id, period, until)) return false;
    return polling_clock() < until;
}

// The submission was answered as it should: its back-off starts afresh.
void submission_backoff_over(nb::handle self, nb::handle submission_id) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_backoffs(self);
    if (all.contains(submission_id) && PyDict_DelItem(all.ptr(), submission_id.ptr()) != 0)
        throw nb::python_error();
}

// The back-offs of submissions no longer pending are let go.
void forget_backoffs_but(nb::handle self, nb::handle payloads) {
    LockGuard hold(self.attr("_lock"));
    nb::dict all = poll_backoffs(self);
    if (nb::len(all) == 0) return;
    nb::set listed;
    for (nb::handle payload : payloads) listed.add(dict_get(payload, "submission_id"));
    nb::list gone;
    for (auto [submission_id, entry] : all)
        if (!listed.contains(submission_id)) gone.append(submission_id);
    for (nb::handle submission_id : gone)
        if (PyDict_DelItem(all.ptr(), submission_id.ptr()) != 0) throw nb::python_error();
}

// The wait the platform asked for with a rate limit (`ask`), as polling
// holds back for it: in place of a back-off step, the period left as it is
// (the next pass comes no sooner than POLLING_INTERVAL anyway). Without an
// ask, or one that does not read, one back-off step. Returns the wait.
double polling_asked_or_backoff_step(nb::handle self, const held::Ask& ask) {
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

void polling_rate_limited(nb::handle self, nb::handle exc) {
    held::Ask ask = held::ask_of(exc);
    double wait = polling_asked_or_backoff_step(self, ask);
    held::held_back(self, held::Path::Polling, held::Cause::RateLimit, nb::none(), wait,
                    held::wait_why(wait, ask.readable ? 0.0 : wait, ask));
    self.attr("_update_submission_counts")();
}

// A poll the platform could not answer: no answer came (`code` 0), or a
// server error (its HTTP status). Without `submission_id`, no answer at all
// came (the platform, or the way to it, is down for every poll): polling
// holds back one back-off step. With it, something answered that poll (a
// server error, a page, another submission's answer): that submission
// alone waits its own back-off's step, or the longer wait a server error
// asked for, and the pass goes on. Either way the line says so.
void polling_held_back(nb::handle self, nb::handle exc, long long code,
                       nb::handle submission_id = nb::handle()) {
    held::Ask ask = code ? held::ask_of(exc) : held::Ask{};
    double step = 0.0, wait = 0.0;
    if (submission_id.is_valid()) {
        wait = submission_backoff_step(self, submission_id,
                                       code && ask.readable ? ask.seconds : 0.0, step);
    } else {
        step = nb::cast<double>(self.attr("_polling_backoff_seconds"));
        polling_backoff_step(self);
        wait = step;
        if (code && ask.readable) {
            wait = std::min(std::max(step, ask.seconds), backoff::kLongestSeconds);
            polling_hold_at_least(self, nb::float_(wait));
        }
    }
    bp::Message what;
    if (code) {
        what << "the platform's server errors (HTTP " << code << ")";
    } else {
        constexpr Py_ssize_t kMostChars = 200;
        nb::str text = bp::escaped_text(bp::str_of(exc));
        what << "polls that get no answer (";
        if (nb::len(text) > static_cast<size_t>(kMostChars))
            what << text[nb::slice(nb::int_(0), nb::int_(kMostChars), nb::none())] << "...";
        else
            what << text;
        what << ")";
    }
    held::held_back(self, held::Path::Polling,
                    code ? held::Cause::ServerError : held::Cause::NoAnswer, what.build(), wait,
                    held::wait_why(wait, step, ask), submission_id);
    self.attr("_update_submission_counts")();
}

// A refusal of a poll that lifts by itself (401, 403, 408, code `code`):
// polling held back by its deferral's step (`step`), or the longer wait it
// asked for, said on its line.
void polling_refusal_said(nb::handle self, nb::handle exc, long long code, double step) {
    held::Ask ask = held::ask_of(exc);
    double wait = step;
    if (ask.readable) wait = std::max(step, backoff::asked_wait(ask.seconds, 0.0));
    bp::Message what;
    what << "refusals that lift by themselves (HTTP " << code << ")";
    held::held_back(self, held::Path::Polling, held::Cause::Refusal, what.build(), wait,
                    held::wait_why(wait, step, ask));
}

// How long polls answered 404 for a submission the platform took (answered
// 2xx) are read as no answer yet (a replica that has not read the write):
// from the first such answer of that submission; after it, the 404 is the
// platform's refusal.
constexpr double kNotFoundGraceSeconds = 600.0;

double not_found_grace() {
    nb::object setting =
        bp::getattr_or(queue::module_ref().get(), "POLL_NOT_FOUND_GRACE_SECONDS", nb::none());
    if (PyFloat_Check(setting.ptr()) || PyLong_Check(setting.ptr())) {
        double seconds = nb::cast<double>(bp::builtin("float")(setting));
        if (std::isfinite(seconds) && seconds >= 0.0) return seconds;
    }
    return kNotFoundGraceSeconds;
}

// A poll answered 404 for a submission the platform took: true while that
// lasts less than the grace; that submission then waits its own back-off's
// step, said on the line, and stays pending.
bool not_found_yet(nb::handle self, nb::handle payload, nb::handle reason) {
    nb::object submission_id = dict_get(payload, "submission_id");
    nb::dict since = handle::dict_attr(self, "_poll_not_found_since");
    double now = polling_clock();
    double first = now;
    {
        LockGuard hold(self.attr("_lock"));
        if (since.contains(submission_id))
            first = nb::cast<double>(since[submission_id]);
        else
            since[submission_id] = nb::float_(now);
    }
    double grace = not_found_grace();
    if (now - first >= grace) {
        LockGuard hold(self.attr("_lock"));
        if (since.contains(submission_id)) since.attr("pop")(submission_id);
        return false;
    }
    double step = 0.0;
    double wait = submission_backoff_step(self, submission_id, 0.0, step);
    bp::Message what;
    what << "answers that do not know a submission the platform took (HTTP 404 " << bp::Repr{reason}
         << "), taken as the platform's refusal only once one lasts " << held::seconds_text(grace)
         << " s";
    held::held_back(self, held::Path::Polling, held::Cause::NotFoundYet, what.build(), wait,
                    held::wait_why(wait, step, held::Ask{}), submission_id);
    self.attr("_update_submission_counts")();
    return true;
}

void forget_not_found(nb::handle self, nb::handle payload) {
    nb::object found = bp::getattr_or(self, "_poll_not_found_since", nb::none());
    if (!PyDict_Check(found.ptr())) return;
    LockGuard hold(self.attr("_lock"));
    nb::object submission_id = dict_get(payload, "submission_id");
    int has = PyDict_Contains(found.ptr(), submission_id.ptr());
    if (has < 0) throw nb::python_error();
    if (has == 1) found.attr("pop")(submission_id);
}

// Whether a polled status is one the agent knows; when it is not, that
// submission waits its own back-off's step, and the line says the text it
// got (and, where it is a known status but for case and blanks, which).
bool unknown_status(nb::handle self, nb::handle result, nb::handle submission_id) {
    nb::object status = bp::getattr_or(result, "status", nb::none());
    bool missing = truthy(bp::getattr_or(result, "_status_missing", nb::bool_(false)));
    nb::object known = glob("_SUBMISSION_KNOWN_STATUSES");
    if (!missing && PyUnicode_CheckExact(status.ptr()) && contains(known, status)) return false;
    // A text the store cannot hold (a lone surrogate) is the store's to
    // refuse, once, as any other value of the answer it cannot hold.
    if (!missing && PyUnicode_Check(status.ptr())) {
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(status.ptr(), &size)) {
            PyErr_Clear();
            return false;
        }
    }
    bp::Message what;
    nb::object sort;
    if (missing) {
        what << "answers without a status (the answer names none)";
        sort = nb::str("missing");
    } else if (status.is_none()) {
        what << "answers without a status (its status is null)";
        sort = nb::str("null");
    } else {
        constexpr Py_ssize_t kMostChars = 80;
        nb::str text = bp::escaped_text(bp::str_of(status));
        if (nb::len(text) > static_cast<size_t>(kMostChars))
            text = nb::borrow<nb::str>(
                text[nb::slice(nb::int_(0), nb::int_(kMostChars), nb::none())] + nb::str("..."));
        what << "answers whose status the agent does not know (" << bp::Repr{text};
        if (PyUnicode_Check(status.ptr())) {
            nb::object plain = status.attr("strip")().attr("lower")();
            if (contains(known, plain))
                what << ", which is " << bp::Repr{plain} << " but for case and blanks";
        } else {
            what << ", a "
                 << nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(status.ptr())))
                                .attr("__name__"))
                 << ", not text";
        }
        what << ")";
        sort = text;
    }
    double step = 0.0;
    double wait = submission_backoff_step(self, submission_id, 0.0, step);
    held::held_back(self, held::Path::Polling, held::Cause::UnknownStatus, what.build(), wait,
                    held::wait_why(wait, step, held::Ask{}), submission_id, sort);
    self.attr("_update_submission_counts")();
    return true;
}

// A poll answered as it should (a status, a verdict, a rate limit's end):
// a wait of the whole path is over, and so is the submission's own.
void polling_rate_limit_over(nb::handle self, nb::handle submission_id) {
    submission_backoff_over(self, submission_id);
    held::answered(self, held::Path::Polling, submission_id);
}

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
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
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

void finalize_pending_error(nb::handle self, nb::handle payload, nb::handle status_code,
                            nb::handle reason) {
    nb::object submission_id = dict_get(payload, "submission_id");
    polled_status_write(self, [&] {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (abort_requested(self)) return false;
        nb::object tracker = self.attr("_tracker");
        glob("notify_submission_status")(
            submission_id, "signal_is_rejected", nb::arg("tracker") = tracker,
            nb::arg("data_dir") = nb::getattr(tracker, "_data_dir", nb::none()),
            nb::arg("rejection_reason") = reason, nb::arg("require_tracker") = true);
        {
            LockGuard state(self.attr("_lock"));
            self.attr("_pending_submissions").attr("pop")(submission_id, nb::none());
            nb::setattr(self, "_submission_rejected",
                        self.attr("_submission_rejected") + nb::int_(1));
        }
        bp::Message line;
        line << "poll " << status_code << ": " << submission_id << " " << reason;
        self.attr("_append_error")(line.build());
        return true;
    });
}

void defer_pending_poll_rejection(nb::handle self, nb::handle payload, nb::handle status_code,
                                  nb::handle reason) {
    nb::object submission_id = dict_get(payload, "submission_id");
    polling_backoff_step(self);
    // Said once in full, its repeats (by status) folded into a count line at
    // most once a minute: a platform refusing every poll for a while would
    // otherwise log a warning at each.
    bp::Message line;
    line << "status poll rejected transiently; keeping pending submission for retry status="
         << status_code << " submission_id=" << submission_id << " reason=" << reason;
    bp::Message kind;
    kind << "poll-refused:" << status_code;
    handle::log_counted(self, "warning", kind.build(), line.build());
    self.attr("_update_submission_counts")();
}

// Refusals of a status request that say "not now" rather than "never": a
// credential being refreshed (401), a ban or an access check that passes
// again (403), a time-out (408) and rate limiting (429). Giving the
// submission up on one of them would lose a submission the platform holds.
bool polling_transient_refusal(long long code) {
    return code == 401 || code == 403 || code == 408 || code == 429;
}

bool polling_stopping(nb::handle self) {
    return truthy(self.attr("_stop_event").attr("is_set")()) || abort_requested(self);
}

void polling_loop_inner(nb::handle self) {
    nb::object package = bp::import("brindlecap.search_templates");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    for (;;) {
        if (truthy(self.attr("_stop_event").attr("is_set")()) ||
            truthy(self.attr("_polling_degraded")) || abort_requested(self))
            return;
        self.attr("_interruptible_wait")(self.attr("_stop_event"), glob("POLLING_INTERVAL"));
        if (polling_stopping(self)) return;
        if (polling_clock() < nb::cast<double>(self.attr("_polling_backoff_until"))) continue;
        {
            // The pass's flush of the receipts held back is the polling
            // path's step: a fault of the machine it meets is counted on
            // this path's line, and ends the pass, the next try at this
            // path's pace.
            const double flushed_from = polling_clock();
            {
                handle::MachinePathScope on_this_path(handle::MachinePath::Polling);
                self.attr("_flush_pending_receipt_finalizations")();
            }
            if (abort_requested(self)) return;
            if (handle::machine_failed_since(self, "polling", flushed_from)) continue;
        }
        {
            LockGuard hold(self.attr("_lock"));
            nb::setattr(self, "_last_poll_time", bp::call_time("time"));
        }
        nb::object payloads = self.attr("_pending_payloads")();
        forget_backoffs_but(self, payloads);
        for (nb::handle payload : payloads) {
            if (polling_stopping(self)) break;
            nb::object submission_id = dict_get(payload, "submission_id");
            // Its own polls wait their back-off; the others are polled.
            if (submission_backing_off(self, submission_id)) continue;
            nb::object result;
            bool end_pass = false;
            // The poll answered (a status, or a refusal): a fault of the
            // machine that polling met is over, unless keeping the answer
            // failed on one again. An answer that could not be written ends
            // the pass, its pause kept: the next answers would meet the same
            // fault, each counted, and the pause is what spaces the tries.
            // While the answers go unwritten, a refusal that writes nothing
            // says nothing of the fault.
            const double began = polling_clock();
            auto answered = [&] { handle::machine_step_through(self, "polling", true, began); };
            auto written = [&] {
                bool through = !handle::machine_failed_since(self, "polling", began);
                nb::setattr(self, "_polling_answer_unwritten", nb::bool_(!through));
                if (through) answered();
                return through;
            };
            try {
                LockGuard guard(self.attr("_poll_start_guard")());
                if (abort_requested(self)) {
                    end_pass = true;
                } else {
                    nb::object poll = package.attr("_poll_status_internal");
                    // The agent's own login (and its pause before one that
                    // replaces a refused token) before the request, said as
                    // the agent's wait while it lasts.
                    if (poll.is(glob("_poll_status_internal")) &&
                        glob("_build_signal_service_client")
                            .is(bp::getattr_or(queue::module_ref().get(),
                                               "_BUILT_IN_CLIENT_BUILDER", nb::none()))) {
                        held::LoginUnderWay login(self, held::Path::Polling);
                        glob("_get_submission_token")();
                    }
                    held::RequestUnderWay under_way(self, held::Path::Polling);
                    result = poll(submission_id);
                }
            } catch (nb::python_error& e) {
                if (ordinary(e) && handle::machine_errno(bp::caught_value(e)) != 0) {
                    // Out of descriptors, memory or disk: named once, and the
                    // pass tried again after a short pause.
                    if (!abort_requested(self))
                        self.attr("_record_background_failure")("polling", "poll_status",
                                                                bp::caught_value(e),
                                                                nb::arg("backoff") = true);
                    end_pass = true;
                } else if (e.matches(PyExc_ConnectionError)) {
                    nb::object exc = bp::caught_value(e);
                    if (abort_requested(self)) break;
                    nb::object code = bp::getattr_or(exc, "status_code", nb::none());
                    long long number = 0;
                    if (PyLong_CheckExact(code.ptr())) {
                        number = PyLong_AsLongLong(code.ptr());
                        if (number == -1 && PyErr_Occurred()) PyErr_Clear();
                    }
                    if (PyLong_CheckExact(code.ptr()) && number != 0) {
                        // Something answered this poll, as it did not
                        // answer it: its submission backs off alone.
                        polling_held_back(self, exc, number >= 500 ? number : 0, submission_id);
                        continue;
                    }
                    // No answer at all came: none of the others would get
                    // one now either.
                    polling_held_back(self, exc, 0);
                    end_pass = true;
                } else if (e.matches(rejected_class)) {
                    nb::object exc = bp::caught_value(e);
                    if (abort_requested(self)) break;
                    nb::object details = exc.attr("details");
                    if (!PyDict_Check(details.ptr())) details = nb::dict();
                    nb::object reason = exc.attr("reason");
                    if (!truthy(reason)) reason = details.attr("get")("error");
                    if (!truthy(reason)) reason = nb::str("unknown");
                    nb::object code = exc.attr("status_code");
                    long long number = -1;
                    try {
                        number = nb::cast<long long>(code);
                    } catch (const nb::cast_error&) {
                    }
                    if (polling_transient_refusal(number)) {
                        // Said before the deferral's back-off, which the
                        // fault's end would otherwise clear.
                        if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten",
                                                   nb::bool_(false))))
                            answered();
                        nb::object asked = nb::getattr(exc, "retry_after", nb::none());
                        if (number == 429) {
                            // A rate limit is no verdict: the wait asked
                            // for, in place of a back-off step.
                            polling_rate_limited(self, exc);
                            break;
                        }
                        if (number == 401 && held::refused_token_was_taken()) {
                            // A token taken, then refused: the next poll
                            // logs in anew, with no back-off; this
                            // submission is polled again at the next pass.
                            held::token_taken_then_refused(self, held::Path::Polling, reason);
                            continue;
                        }
                        // The refusal's line ends the path's other lines
                        // itself: its own goes on, its first moment kept,
                        // at the next refusal.
                        double step = nb::cast<double>(self.attr("_polling_backoff_seconds"));
                        self.attr("_defer_pending_poll_rejection")(payload, code, reason);
                        // A wait the service asked for is honoured, in the
                        // deferral's step.
                        polling_hold_at_least(self, asked);
                        polling_refusal_said(self, exc, number, step);
                        break;
                    }
                    if (number == 404 && not_found_yet(self, payload, reason)) continue;
                    polling_rate_limit_over(self, submission_id);
                    self.attr("_finalize_pending_error")(payload, code, reason);
                    if (!written()) break;
                    continue;
                } else if (ordinary(e)) {
                    nb::object exc = bp::caught_value(e);
                    if (abort_requested(self)) break;
                    self.attr("_append_error")(nb::str("poll failed: ") + bp::str_of(exc));
                    continue;
                } else {
                    throw;
                }
            }
            if (end_pass) break;
            if (abort_requested(self)) break;
            if (unknown_status(self, result, submission_id)) continue;
            forget_not_found(self, payload);
            polling_rate_limit_over(self, submission_id);
            self.attr("_apply_polled_status")(payload, result);
            if (!written()) break;
            if (abort_requested(self)) break;
            LockGuard hold(self.attr("_lock"));
            nb::setattr(self, "_polling_backoff_seconds", nb::float_(backoff::kFirstSeconds));
            nb::setattr(self, "_polling_backoff_until", nb::float_(0.0));
        }
    }
}

void polling_loop(nb::handle self) {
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

}  // namespace

void init_polling(nb::module_& m) {
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_pending_payloads", bp::method_in(scope, "_pending_payloads", &pending_payloads));
    add("_finalize_pending_error",
        bp::method_in(scope, "_finalize_pending_error", &finalize_pending_error, nb::arg("payload"),
                      nb::arg("status_code").none(), nb::arg("reason").none()));
    add("_defer_pending_poll_rejection",
        bp::method_in(scope, "_defer_pending_poll_rejection", &defer_pending_poll_rejection,
                      nb::arg("payload"), nb::arg("status_code").none(), nb::arg("reason").none()));
    add("_polling_loop_inner", bp::method_in(scope, "_polling_loop_inner", &polling_loop_inner));
    add("_polling_loop", bp::method_in(scope, "_polling_loop", &polling_loop));
    (void)m;
}

}  // namespace brindlecap::search::submission
