// The polling thread's body: follows every pending submission to a terminal
// status; and the two pending-list operations. Each pending submission has
// its record (its back-off, when it is next due, its last poll's outcome):
// one submission's fault, with or without an answer, backs off that
// submission alone, and the whole path waits only on the platform's word
// (a rate limit, a server error that asks a wait, a refusal that lifts by
// itself) or on what shows that the platform fails (the same fault from two
// submissions in a row, the agent's login failing). What an outcome means
// is decided in one place (classify) and acted on by its row of a table.

#include <algorithm>
#include <cmath>
#include <vector>

#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "backoff.hpp"
#include "held.hpp"
#include "poll_record.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

using namespace poll_record;

bool abort_requested(nb::handle self) {
    return truthy(self.attr("_replacement_abort_requested")());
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

// A poll answered 404 for a submission the platform took: the words of its
// line while that lasts less than the grace (the submission stays pending);
// invalid once it lasts the grace (the platform's refusal).
nb::object not_found_yet(nb::handle self, nb::handle payload, nb::handle reason) {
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
        return nb::object();
    }
    bp::Message what;
    what << "answers that do not know a submission the platform took (HTTP 404 " << bp::Repr{reason}
         << "), taken as the platform's refusal only once one lasts " << held::seconds_text(grace)
         << " s";
    return what.build();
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

// Whether a polled status is one the agent knows; when it is not, `what`
// says the text it got (and, where it is a known status but for case and
// blanks, which), `sort` keeps its line apart.
bool unknown_status(nb::handle result, nb::object& what_said, nb::object& sort) {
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
    what_said = what.build();
    return true;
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

// ------------------------------------------------------------ a poll's outcome

// What a poll's outcome means, decided in one place (classify) and acted on
// by its row of kRows (act): a new kind of answer is a new row, not a new
// branch of the pass.
enum class Outcome {
    Status,      // a status of the submission: applied
    Final,       // the platform's final refusal: the submission is rejected
    OwnFault,    // this submission's fault: it alone backs off
    PathFault,   // the platform's fault (its word, or the login's): the path waits
    Deferred,    // a refusal that lifts by itself: the path's deferral
    TokenAgain,  // a token taken, then refused: the next poll logs in anew
    Machine,     // a fault of this machine: named once, the pass ends
    Other,       // anything else: named on the errors, the pass goes on
};

struct Row {
    Outcome outcome;
    bool answered;   // the platform answered the poll as it should
    bool ends_pass;  // no other poll in this pass
};

constexpr Row kRows[] = {
    {Outcome::Status, true, false},    {Outcome::Final, true, false},
    {Outcome::OwnFault, false, false}, {Outcome::PathFault, false, true},
    {Outcome::Deferred, false, true},  {Outcome::TokenAgain, false, false},
    {Outcome::Machine, false, true},   {Outcome::Other, false, false},
};

const Row& row_of(Outcome outcome) {
    for (const Row& row : kRows)
        if (row.outcome == outcome) return row;
    return kRows[0];
}

struct Polled {
    Outcome outcome = Outcome::Other;
    held::Cause cause = held::Cause::NoAnswer;
    nb::object what;      // the line's words
    nb::object sort;      // keeps lines of one cause apart
    held::Ask ask;        // the wait the platform asked for
    nb::object detail;    // what became of a poll that got no answer
    nb::object evidence;  // an own fault that, from two submissions in a row, is the platform's
    bool reached = true;  // whether the address answered at all
    nb::object result, exc, code, reason;
};

// The words of a request that got no answer (its error, cut short).
nb::object no_answer_detail(nb::handle exc) {
    constexpr Py_ssize_t kMostChars = 240;
    nb::str text = bp::escaped_text(bp::str_of(exc));
    if (nb::len(text) <= static_cast<size_t>(kMostChars)) return std::move(text);
    return text[nb::slice(nb::int_(0), nb::int_(kMostChars), nb::none())] + nb::str("...");
}

nb::object login_failed_words(nb::handle exc) {
    return (bp::Message() << "the agent's logins, which fail (" << no_answer_detail(exc) << ")")
        .build();
}

long long status_number(nb::handle code) {
    if (!PyLong_CheckExact(code.ptr())) return 0;
    long long number = PyLong_AsLongLong(code.ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return number;
}

// The agent's own login before a poll failed (`e`): the login's, never the
// poll's; a refusal or a platform that cannot be had for it holds the whole
// path, as it holds every poll.
Polled login_outcome(nb::python_error& e) {
    Polled p;
    p.exc = bp::caught_value(e);
    if (handle::machine_errno(p.exc) != 0) {
        p.outcome = Outcome::Machine;
    } else if (e.matches(bp::module_attr("brindlecap.auth", "AuthError").ptr())) {
        const char* sort = "login";
        p.outcome = Outcome::PathFault;
        p.cause = held::Cause::AgentRefused;
        p.what = held::login_refusal(p.exc, sort);
        p.sort = nb::str(sort);
    } else if (e.matches(PyExc_ConnectionError)) {
        p.outcome = Outcome::PathFault;
        p.cause = held::Cause::AgentRefused;
        p.what = login_failed_words(p.exc);
        p.sort = nb::str("login-failed");
    }
    return p;
}

Polled classify_status(nb::handle result) {
    Polled p;
    p.result = nb::borrow(result);
    nb::object what, sort;
    if (unknown_status(result, what, sort)) {
        p.outcome = Outcome::OwnFault;
        p.cause = held::Cause::UnknownStatus;
        p.what = what;
        p.sort = sort;
    } else {
        p.outcome = Outcome::Status;
    }
    return p;
}

Polled classify_error(nb::handle self, nb::handle payload, nb::python_error& e,
                      nb::handle rejected_class) {
    Polled p;
    p.exc = bp::caught_value(e);
    nb::handle exc = p.exc;
    if (handle::machine_errno(exc) != 0) {
        // Out of descriptors, memory or disk: named once, the pass tried
        // again after a short pause.
        p.outcome = Outcome::Machine;
    } else if (e.matches(PyExc_ConnectionError)) {
        long long code = status_number(bp::getattr_or(exc, "status_code", nb::none()));
        p.outcome = Outcome::OwnFault;
        if (code >= 500) {
            // A server error: the platform's word for every submission when
            // it asks for a wait, else this submission's (a second from
            // another submission in a row is the platform's).
            p.ask = held::ask_of(exc);
            p.cause = held::Cause::ServerError;
            p.what =
                (bp::Message() << "the platform's server errors (HTTP " << code << ")").build();
            if (p.ask.readable) {
                p.outcome = Outcome::PathFault;
                p.sort = nb::str("asked");
            } else {
                p.evidence = (bp::Message() << "server-error:" << code).build();
            }
        } else {
            p.detail = no_answer_detail(exc);
            p.what = (bp::Message() << "polls that get no answer (" << p.detail << ")").build();
            if (code == 0) {
                // No answer at all came.
                p.evidence = nb::str("no-answer");
                p.reached = truthy(bp::getattr_or(exc, "reached", nb::bool_(true)));
            }
        }
    } else if (e.matches(rejected_class.ptr())) {
        nb::object details = exc.attr("details");
        if (!PyDict_Check(details.ptr())) details = nb::dict();
        nb::object reason = exc.attr("reason");
        if (!truthy(reason)) reason = details.attr("get")("error");
        if (!truthy(reason)) reason = nb::str("unknown");
        p.reason = reason;
        p.code = exc.attr("status_code");
        long long number = -1;
        try {
            number = nb::cast<long long>(p.code);
        } catch (const nb::cast_error&) {
        }
        if (number == 429) {
            // A rate limit is no verdict: the wait asked for, in place of a
            // back-off step, for the whole path.
            p.outcome = Outcome::PathFault;
            p.cause = held::Cause::RateLimit;
            p.ask = held::ask_of(exc);
        } else if (number == 401 && held::refused_token_was_taken()) {
            p.outcome = Outcome::TokenAgain;
        } else if (polling_transient_refusal(number)) {
            p.outcome = Outcome::Deferred;
        } else if (number == 404) {
            p.what = not_found_yet(self, payload, reason);
            p.outcome = p.what.is_valid() ? Outcome::OwnFault : Outcome::Final;
            p.cause = held::Cause::NotFoundYet;
        } else {
            p.outcome = Outcome::Final;
        }
    }
    return p;
}

// The pass's state: the time it spent on polls of submissions whose last
// poll was not answered and that failed again.
struct Pass {
    double failing_seconds = 0.0;
};

// How long a pass polls submissions whose polls keep failing: once the time
// spent on their failed polls reaches it, the pass leaves the rest to the
// next one. The submissions whose last poll was answered come first, so a
// verdict waits at most this, one poll's deadline and one polling interval,
// however many others hang or answer slowly.
constexpr double kFailingPassSeconds = 1.0;

struct Due {
    nb::object payload;
    nb::object submission_id;
    int rank;
    double until;
    size_t index;
};

// An own fault of a submission that says the platform, not the
// submission, fails: the same fault (no answer, the same server error) from
// two different submissions in a row, no poll answered between them, each a
// submission whose polls had been answered (or a connection to nobody).
bool platform_shown(nb::handle self, const Due& due, const Polled& p, nb::object& first) {
    if (!p.evidence.is_valid() || !(due.rank == kAnsweredRank || !p.reached)) return false;
    LockGuard hold(self.attr("_lock"));
    nb::object row = bp::getattr_or(self, "_poll_fault_row", nb::none());
    bool shown = PyTuple_Check(row.ptr()) && nb::len(row) == 2 && p.evidence.equal(row[1]) &&
                 !due.submission_id.equal(row[0]);
    if (shown) {
        first = row[0];
        nb::setattr(self, "_poll_fault_row", nb::none());
    } else {
        nb::setattr(self, "_poll_fault_row", nb::make_tuple(due.submission_id, p.evidence));
    }
    return shown;
}

// Acts on a poll's outcome; true when the pass goes on. `written` tells
// whether the answer's write went through (a fault of the machine ends the
// pass, its pause kept); `answered` ends a fault of the machine the path met.
template <typename Written, typename Answered>
bool act(nb::handle self, const Due& due, Polled& p, Pass& pass, double took, Written&& written,
         Answered&& answered) {
    const Row& row = row_of(p.outcome);
    nb::handle payload = due.payload, submission_id = due.submission_id;
    if (row.answered) polled_answered(self, submission_id);
    switch (p.outcome) {
        case Outcome::Status:
            forget_not_found(self, payload);
            self.attr("_apply_polled_status")(payload, p.result);
            if (!written()) return false;
            break;
        case Outcome::Final:
            self.attr("_finalize_pending_error")(payload, p.code, p.reason);
            if (!written()) return false;
            break;
        case Outcome::OwnFault: {
            own_fault(self, submission_id, p.cause, p.what, p.ask, p.sort);
            if (due.rank != kAnsweredRank) pass.failing_seconds += took;
            nb::object first;
            if (platform_shown(self, due, p, first)) {
                bp::Message what;
                if (p.cause == held::Cause::ServerError)
                    what << p.what << " to the polls of two submissions in a row, " << first
                         << " then " << submission_id;
                else
                    what << "polls of two submissions in a row, " << first << " then "
                         << submission_id << ", that get no answer (" << p.detail << ")";
                path_wait(self, p.cause, what.build(), held::Ask{}, nb::str("path"));
                return false;
            }
            break;
        }
        case Outcome::PathFault:
            if (p.cause == held::Cause::RateLimit) {
                if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten", nb::bool_(false))))
                    answered();
                path_wait(self, p.cause, nb::none(), p.ask, nb::handle());
            } else {
                path_wait(self, p.cause, p.what, p.ask, p.sort);
            }
            break;
        case Outcome::Deferred: {
            // Said before the deferral's back-off, which the fault's end
            // would otherwise clear.
            if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten", nb::bool_(false))))
                answered();
            double step = nb::cast<double>(self.attr("_polling_backoff_seconds"));
            self.attr("_defer_pending_poll_rejection")(payload, p.code, p.reason);
            // A wait the service asked for is honoured, in the deferral's
            // step.
            polling_hold_at_least(self, nb::getattr(p.exc, "retry_after", nb::none()));
            polling_refusal_said(self, p.exc, status_number(p.code), step);
            break;
        }
        case Outcome::TokenAgain:
            if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten", nb::bool_(false))))
                answered();
            // The next poll logs in anew, with no back-off; this submission
            // is polled again at the next pass.
            held::token_taken_then_refused(self, held::Path::Polling, p.reason);
            break;
        case Outcome::Machine:
            self.attr("_record_background_failure")("polling", "poll_status", p.exc,
                                                    nb::arg("backoff") = true);
            break;
        case Outcome::Other:
            self.attr("_append_error")(nb::str("poll failed: ") + bp::str_of(p.exc));
            break;
    }
    return !row.ends_pass;
}

// The due submissions of the listed ones, in the order a pass polls them:
// those whose last poll was answered, then the new ones (each in list
// order), then those whose polls failed, longest due first.
std::vector<Due> due_in_order(nb::handle self, nb::handle payloads) {
    std::vector<Due> due;
    double now = polling_clock();
    size_t index = 0;
    for (nb::handle payload : payloads) {
        nb::object submission_id = dict_get(payload, "submission_id");
        double period = 0.0, until = 0.0;
        {
            LockGuard hold(self.attr("_lock"));
            if (!poll_backoff_entry(poll_backoffs(self), submission_id, period, until)) until = 0.0;
        }
        ++index;
        if (now < until) continue;
        due.push_back(
            Due{nb::borrow(payload), submission_id, rank_of(self, submission_id), until, index});
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rank == kFailedRank && a.until != b.until) return a.until < b.until;
        return a.index < b.index;
    });
    return due;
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
        forget_records_but(self, payloads);
        Pass pass;
        for (const Due& due : due_in_order(self, payloads)) {
            if (polling_stopping(self)) break;
            // The submissions whose polls keep failing have had their time
            // in this pass.
            if (due.rank != kAnsweredRank && pass.failing_seconds >= kFailingPassSeconds) break;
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
            Polled polled;
            bool stopped = false;
            try {
                LockGuard guard(self.attr("_poll_start_guard")());
                if (abort_requested(self)) {
                    stopped = true;
                } else {
                    nb::object poll = package.attr("_poll_status_internal");
                    bool login_failed = false;
                    // The agent's own login (and its pause before one that
                    // replaces a refused token) before the request, said as
                    // the agent's wait while it lasts; its failure is the
                    // login's, not the poll's.
                    if (poll.is(glob("_poll_status_internal")) &&
                        glob("_build_signal_service_client")
                            .is(bp::getattr_or(queue::module_ref().get(),
                                               "_BUILT_IN_CLIENT_BUILDER", nb::none()))) {
                        try {
                            held::LoginUnderWay login(self, held::Path::Polling);
                            glob("_get_submission_token")();
                        } catch (nb::python_error& e) {
                            if (!ordinary(e)) throw;
                            polled = login_outcome(e);
                            login_failed = true;
                        }
                    }
                    if (!login_failed) {
                        held::RequestUnderWay under_way(self, held::Path::Polling);
                        polled = classify_status(poll(due.submission_id));
                    }
                }
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                polled = classify_error(self, due.payload, e, rejected_class);
            }
            // A stop (or a newer search) asked for meanwhile: nothing of the
            // poll is acted on, and no wait promised.
            if (stopped || polling_stopping(self)) break;
            if (!act(self, due, polled, pass, polling_clock() - began, written, answered)) break;
            if (abort_requested(self)) break;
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
