// The polling thread's body: follows every pending submission to a terminal
// status; and the two pending-list operations. Each pending submission has
// one record (poll_record.cpp): one submission's fault, with or without an
// answer, backs off that submission alone, and the whole path waits only on
// the platform's word (a rate limit, a server error that asks a wait, a
// refused token), on the agent's login failing, or on every pending
// submission failing with none answered. What an outcome means is one row
// of a table (kRows), read by one function (act); a poll that does not
// answer within a short patience goes on in its own thread, a few at most,
// so that no poll holds back the others.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "../handle/common.hpp"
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

// A poll refused in words that say "not now" (`status_code`): said once in
// full, its repeats (by status) folded into a count line at most once a
// minute: a platform refusing every poll for a while would otherwise log a
// warning at each.
void refusal_warning(nb::handle self, nb::handle status_code, nb::handle submission_id,
                     nb::handle reason) {
    bp::Message line;
    line << "status poll rejected transiently; keeping pending submission for retry status="
         << status_code << " submission_id=" << submission_id << " reason=" << reason;
    bp::Message kind;
    kind << "poll-refused:" << status_code;
    handle::log_counted(self, "warning", kind.build(), line.build());
}

void defer_pending_poll_rejection(nb::handle self, nb::handle payload, nb::handle status_code,
                                  nb::handle reason) {
    nb::object submission_id = dict_get(payload, "submission_id");
    polling_backoff_step(self);
    refusal_warning(self, status_code, submission_id, reason);
    self.attr("_update_submission_counts")();
}

bool polling_stopping(nb::handle self) {
    return truthy(self.attr("_stop_event").attr("is_set")()) || abort_requested(self);
}

// ------------------------------------------------------------ a poll's outcome

// What a poll's outcome is, decided by classification alone (classify_*,
// which read and write nothing of the search's state); what it means is its
// row of kRows, which act() reads and nothing else decides.
enum class Outcome : std::size_t {
    Status,         // a status the agent knows: applied
    Final,          // the platform's final refusal: the submission is rejected
    UnknownStatus,  // an answer whose status the agent does not know
    NotFoundYet,    // a 404 for a submission the platform took, within its grace
    NoAnswer,       // no answer at all (a time-out, a reset, a refused connection)
    NoStatus,       // an answer that is no status of it (a page, a redirect, another's)
    ServerError,    // a 5xx that asks no wait
    Refused,        // a refusal that lifts by itself (403, 408)
    RateLimited,    // a 429: the platform's own wait
    ServerAsked,    // a 5xx with a Retry-After that reads: the platform's own wait
    TokenRefused,   // a 401: the agent's token
    TokenAgain,     // a token taken, then refused: the next poll logs in anew
    LoginFailed,    // the agent's own login before the poll failed
    Machine,        // a fault of this machine
    Other,          // anything else
    kCount
};

// Whose fault an outcome is.
enum class Whose {
    Nobody,      // the platform answered as it should
    Submission,  // that submission's alone
    Path,        // the platform's (or the agent's login): every poll waits
    Machine,     // this machine's
};

// What waits after it, and how long.
enum class Waits {
    Nothing,
    OwnStep,    // that submission, its own back-off's step, or the wait asked when longer
    PathAsked,  // the whole path, the wait the platform asks in place of a step
    PathStep,   // the whole path, one back-off step
    Deferral,   // the whole path, the deferral's step, or the wait asked when longer
    Machine,    // the machine fault's own pause (its failure record)
};

// What it does besides its waits.
enum class Does {
    Apply,          // the status is written
    Finalize,       // the submission is recorded rejected
    Nothing,        //
    NoteNotFound,   // its first 404 within the grace is kept
    Warn,           // the refusal's warning
    Defer,          // the deferral of a refused token (its warning too)
    LoginAnew,      // said once: the next poll logs in anew
    RecordFailure,  // the polling component's failure record
    AppendError,    // "poll failed: ..." on the errors
};

// Whether the platform heard the poll as this machine's fault goes: a write
// that must go through (a fault of the machine the write met ends the pass,
// its pause kept), or an answer that writes nothing (it ends a fault of the
// machine that polling met, unless the answers before went unwritten).
enum class Heard { No, Written, Answered };

struct Row {
    Outcome outcome;
    Whose whose;
    Waits waits;
    Does does;
    Heard heard;
    bool resets;        // the submission's back-off and the path's start afresh
    bool counts;        // its time counts in the pass's budget of failing polls
    bool evidence;      // from every pending submission, none answered: the platform fails
    bool ends_pass;     // no other poll starts in this pass
    held::Cause cause;  // the line it is said on (for what waits)
};

using C = held::Cause;
constexpr std::array<Row, static_cast<std::size_t>(Outcome::kCount)> kRows = {{
    // outcome, whose, waits, does, heard, resets, counts, evidence, ends_pass, line
    {Outcome::Status, Whose::Nobody, Waits::Nothing, Does::Apply, Heard::Written, true, false,
     false, false, C::NoAnswer},
    {Outcome::Final, Whose::Nobody, Waits::Nothing, Does::Finalize, Heard::Written, true, false,
     false, false, C::NoAnswer},
    {Outcome::UnknownStatus, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false,
     true, false, false, C::UnknownStatus},
    {Outcome::NotFoundYet, Whose::Submission, Waits::OwnStep, Does::NoteNotFound, Heard::No, false,
     true, false, false, C::NotFoundYet},
    {Outcome::NoAnswer, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false, true,
     true, false, C::NoAnswer},
    {Outcome::NoStatus, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false, true,
     false, false, C::NoAnswer},
    {Outcome::ServerError, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false, true,
     true, false, C::ServerError},
    {Outcome::Refused, Whose::Submission, Waits::OwnStep, Does::Warn, Heard::Answered, false, true,
     false, false, C::Refusal},
    {Outcome::RateLimited, Whose::Path, Waits::PathAsked, Does::Nothing, Heard::Answered, false,
     false, false, true, C::RateLimit},
    {Outcome::ServerAsked, Whose::Path, Waits::PathAsked, Does::Nothing, Heard::No, false, false,
     false, true, C::ServerError},
    {Outcome::TokenRefused, Whose::Path, Waits::Deferral, Does::Defer, Heard::Answered, false,
     false, false, true, C::Refusal},
    {Outcome::TokenAgain, Whose::Nobody, Waits::Nothing, Does::LoginAnew, Heard::Answered, false,
     false, false, false, C::AgentRefused},
    {Outcome::LoginFailed, Whose::Path, Waits::PathStep, Does::Nothing, Heard::No, false, false,
     false, true, C::AgentRefused},
    {Outcome::Machine, Whose::Machine, Waits::Machine, Does::RecordFailure, Heard::No, false, false,
     false, true, C::NoAnswer},
    {Outcome::Other, Whose::Nobody, Waits::Nothing, Does::AppendError, Heard::No, false, false,
     false, false, C::NoAnswer},
}};

// Every outcome has its row, at its own place: a row left out (or out of
// place) does not compile.
constexpr bool rows_cover_every_outcome() {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<std::size_t>(kRows[i].outcome) != i) return false;
    return true;
}
static_assert(rows_cover_every_outcome(), "every Outcome needs its row in kRows, in order");

// A row's properties agree with one another.
constexpr bool rows_agree() {
    for (const Row& row : kRows) {
        if (row.resets && row.whose != Whose::Nobody) return false;
        if (row.evidence && row.whose != Whose::Submission) return false;
        if ((row.whose == Whose::Path) !=
            (row.waits == Waits::PathAsked || row.waits == Waits::PathStep ||
             row.waits == Waits::Deferral))
            return false;
        if ((row.whose == Whose::Submission) != (row.waits == Waits::OwnStep)) return false;
    }
    return true;
}
static_assert(rows_agree(), "a row's fault, wait and reset must agree");

constexpr const Row& row_of(Outcome outcome) { return kRows[static_cast<std::size_t>(outcome)]; }

struct Polled {
    Outcome outcome = Outcome::Other;
    nb::object what;    // the line's words
    nb::object sort;    // keeps lines of one cause apart
    held::Ask ask;      // the wait the platform asked for
    nb::object detail;  // what became of a poll that got no answer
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

bool is_instance(nb::handle exc, nb::handle cls) {
    int is = PyObject_IsInstance(exc.ptr(), cls.ptr());
    if (is < 0) throw nb::python_error();
    return is == 1;
}

// The agent's own login before a poll failed (`exc`): the login's, never the
// poll's; a refusal or a platform that cannot be had for it holds the whole
// path, as it holds every poll.
Polled classify_login(nb::handle exc) {
    Polled p;
    p.exc = nb::borrow(exc);
    if (handle::machine_errno(exc) != 0) {
        p.outcome = Outcome::Machine;
    } else if (is_instance(exc, bp::module_attr("brindlecap.auth", "AuthError"))) {
        const char* sort = "login";
        p.outcome = Outcome::LoginFailed;
        p.what = held::login_refusal(exc, sort);
        p.sort = nb::str(sort);
    } else if (is_instance(exc, PyExc_ConnectionError)) {
        p.outcome = Outcome::LoginFailed;
        p.what = login_failed_words(exc);
        p.sort = nb::str("login-failed");
    }
    return p;
}

Polled classify_status(nb::handle result) {
    Polled p;
    p.result = nb::borrow(result);
    nb::object what, sort;
    if (unknown_status(result, what, sort)) {
        p.outcome = Outcome::UnknownStatus;
        p.what = what;
        p.sort = sort;
    } else {
        p.outcome = Outcome::Status;
    }
    return p;
}

// A poll that raised `exc`; `record` is the submission's (its first 404
// within the grace).
Polled classify_error(nb::handle exc, nb::handle rejected_class, const Record& record) {
    Polled p;
    p.exc = nb::borrow(exc);
    if (handle::machine_errno(exc) != 0) {
        // Out of descriptors, memory or disk: named once, the pass tried
        // again after a short pause.
        p.outcome = Outcome::Machine;
    } else if (is_instance(exc, PyExc_ConnectionError)) {
        long long code = status_number(bp::getattr_or(exc, "status_code", nb::none()));
        if (code >= 500) {
            // A server error: the platform's own wait for every submission
            // when it asks one that reads, else this submission's.
            p.ask = held::ask_of(exc);
            p.what =
                (bp::Message() << "the platform's server errors (HTTP " << code << ")").build();
            p.outcome = p.ask.readable ? Outcome::ServerAsked : Outcome::ServerError;
            if (p.ask.readable) p.sort = nb::str("asked");
        } else {
            // Nothing came at all, or something that is no status of it.
            p.outcome = code == 0 ? Outcome::NoAnswer : Outcome::NoStatus;
            p.detail = no_answer_detail(exc);
            p.what = (bp::Message() << "polls that get no answer (" << p.detail << ")").build();
        }
    } else if (is_instance(exc, rejected_class)) {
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
            p.outcome = Outcome::RateLimited;
            p.ask = held::ask_of(exc);
        } else if (number == 401) {
            p.outcome =
                held::refused_token_was_taken() ? Outcome::TokenAgain : Outcome::TokenRefused;
            p.ask = held::ask_of(exc);
            p.what = nb::str("refusals that lift by themselves (HTTP 401)");
            p.sort = nb::str("401");
        } else if (number == 403 || number == 408) {
            // A ban or an access check that passes again, a time-out: "not
            // now" for this submission, never its verdict.
            p.outcome = Outcome::Refused;
            p.ask = held::ask_of(exc);
            p.what = (bp::Message() << "refusals that lift by themselves (HTTP " << number << ")")
                         .build();
            p.sort = bp::str_of(p.code);
        } else if (number == 404) {
            double now = polling_clock();
            double first = record.not_found ? record.not_found_since : now;
            double grace = not_found_grace();
            if (now - first >= grace) {
                p.outcome = Outcome::Final;
            } else {
                p.outcome = Outcome::NotFoundYet;
                p.what = (bp::Message()
                          << "answers that do not know a submission the platform took (HTTP 404 "
                          << bp::Repr{reason}
                          << "), taken as the platform's refusal only once one lasts "
                          << held::seconds_text(grace) << " s")
                             .build();
            }
        } else {
            p.outcome = Outcome::Final;
        }
    }
    return p;
}

// A few of the ids of `payloads`, as a line names them.
nb::object some_ids(nb::handle payloads) {
    constexpr size_t kNamed = 3;
    bp::Message m;
    size_t count = 0;
    for (nb::handle payload : payloads) {
        if (count < kNamed) m << (count ? ", " : "") << dict_get(payload, "submission_id");
        ++count;
    }
    if (count > kNamed) m << ", ...";
    return m.build();
}

// A pending submission due for a poll in this pass.
struct Due {
    nb::object payload;
    nb::object submission_id;
    int rank;
    double asked;
    double until;
    size_t index;
};

// The pass's state: the latest listing, and the time it spent waiting on
// polls that failed or did not answer within the patience.
struct Pass {
    nb::object listed;
    double failing_seconds = 0.0;
};

// How long a pass spends on polls that fail or answer slowly: once that
// much of its time went on them, the others are left to the next pass (a
// second later), those whose last poll was answered first.
constexpr double kFailingPassSeconds = 2.0;

// How long the pass waits for one poll's answer (from its request's
// start) before it goes on and leaves that poll to answer in its own
// thread.
constexpr double kPollPatienceSeconds = 1.0;

// The most polls under way at once (a few threads, each one request); one
// of them is kept for submissions whose last poll was answered, so that
// the polls of new or failing ones, however many hang, never hold back one
// that the platform answers.
constexpr size_t kPollsInFlight = 8;

// How long the pass waits for a poll's thread to begin its request (a
// loaded machine may be slow to run a new thread).
constexpr double kPollStartSeconds = 30.0;

// Acts on a poll's outcome by its row; true when the pass goes on. `began`
// is when the poll began (its answer's write is judged from there), `took`
// the pass's time it took.
bool act(nb::handle self, const Due& due, Polled& p, Pass& pass, double began, double took) {
    const Row& row = row_of(p.outcome);
    nb::handle payload = due.payload, submission_id = due.submission_id;
    auto answered = [&] { handle::machine_step_through(self, "polling", true, began); };
    auto heard = [&] {
        if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten", nb::bool_(false))))
            answered();
    };
    if (row.resets) polled_answered(self, submission_id);
    if (row.counts) pass.failing_seconds += took;
    if (row.heard == Heard::Answered) heard();
    double stepped = 0.0;
    switch (row.does) {
        case Does::Apply:
            self.attr("_apply_polled_status")(payload, p.result);
            break;
        case Does::Finalize:
            self.attr("_finalize_pending_error")(payload, p.code, p.reason);
            break;
        case Does::Nothing:
            break;
        case Does::NoteNotFound:
            not_found_now(self, submission_id);
            break;
        case Does::Warn:
            refusal_warning(self, p.code, submission_id, p.reason);
            break;
        case Does::Defer:
            stepped = nb::cast<double>(self.attr("_polling_backoff_seconds"));
            self.attr("_defer_pending_poll_rejection")(payload, p.code, p.reason);
            break;
        case Does::LoginAnew:
            // The next poll logs in anew, with no back-off; this submission
            // is polled again at the next pass.
            held::token_taken_then_refused(self, held::Path::Polling, p.reason);
            break;
        case Does::RecordFailure:
            self.attr("_record_background_failure")("polling", "poll_status", p.exc,
                                                    nb::arg("backoff") = true);
            break;
        case Does::AppendError:
            self.attr("_append_error")(nb::str("poll failed: ") + bp::str_of(p.exc));
            break;
    }
    if (row.heard == Heard::Written) {
        // An answer that could not be written ends the pass, its pause
        // kept: the next answers would meet the same fault, each counted.
        // While the answers go unwritten, a refusal that writes nothing says
        // nothing of the fault.
        bool through = !handle::machine_failed_since(self, "polling", began);
        nb::setattr(self, "_polling_answer_unwritten", nb::bool_(!through));
        if (!through) return false;
        answered();
    }
    switch (row.waits) {
        case Waits::Nothing:
        case Waits::Machine:
            break;
        case Waits::OwnStep:
            own_fault(self, submission_id, row.cause, p.what, p.ask, p.sort);
            if (row.evidence && every_listed_failing(self, submission_id, pass.listed)) {
                // Every pending submission failed since the platform last
                // answered a poll: the platform, not one of them, fails.
                bp::Message what;
                if (p.outcome == Outcome::ServerError)
                    what << p.what << " to the polls of every pending submission ("
                         << some_ids(pass.listed) << "), none answered meanwhile";
                else
                    what << "polls of every pending submission (" << some_ids(pass.listed)
                         << "), none answered meanwhile, that get no answer (" << p.detail << ")";
                path_wait(self, PathWait::Step, row.cause, what.build(), held::Ask{},
                          nb::str("path"));
                return false;
            }
            break;
        case Waits::PathAsked:
            path_wait(self, PathWait::Asked, row.cause,
                      row.cause == held::Cause::RateLimit ? nb::object(nb::none()) : p.what, p.ask,
                      p.sort);
            break;
        case Waits::PathStep:
            path_wait(self, PathWait::Step, row.cause, p.what, p.ask, p.sort);
            break;
        case Waits::Deferral:
            path_wait(self, PathWait::Stepped, row.cause, p.what, p.ask, p.sort, stepped);
            break;
    }
    return !row.ends_pass;
}

// ------------------------------------------------------------ polls under way

// A poll under way in its own thread: a list shared with that thread.
// Its fields: the event set once it ended, when its request began (None:
// not yet), what it gave or raised, the polled payload, its rank and when
// the pass began it, its thread.
constexpr size_t kDone = 0, kStarted = 1, kResult = 2, kError = 3, kPayload = 4, kRank = 5,
                 kBegan = 6, kThread = 7, kBoxSize = 8;

nb::dict polls_in_flight(nb::handle self) { return handle::dict_attr(self, "_polls_in_flight"); }

nb::list poll_threads(nb::handle self) {
    nb::object threads = bp::getattr_or(self, "_poll_threads", nb::none());
    if (!PyList_CheckExact(threads.ptr())) {
        threads = nb::list();
        nb::setattr(self, "_poll_threads", threads);
    }
    return nb::borrow<nb::list>(threads);
}

size_t in_flight_count(nb::handle self) {
    LockGuard hold(self.attr("_lock"));
    return nb::len(polls_in_flight(self));
}

// The body of a poll's thread: the poll start guard around the test of a
// replacement abort (a poll that would start after one does not start),
// then the request; what it gave, or raised, kept in `box`.
void poll_worker(nb::handle self, nb::handle poll, nb::list box) {
    try {
        bool aborted;
        {
            LockGuard guard(self.attr("_poll_start_guard")());
            aborted = abort_requested(self);
        }
        if (!aborted) {
            box[kStarted] = nb::float_(polling_clock());
            box[kResult] = poll(dict_get(box[kPayload], "submission_id"));
        }
    } catch (nb::python_error& e) {
        box[kError] = bp::caught_value(e);
    } catch (const std::exception& e) {
        box[kError] = bp::make_exception(PyExc_RuntimeError, nb::str(e.what()));
    }
    box[kDone].attr("set")();
}

// A poll of `due` started in its own thread; an invalid object when the
// search is stopping (nothing started).
nb::object start_poll(nb::handle self, nb::handle poll, const Due& due, double began) {
    nb::list box;
    box.append(bp::module_attr("threading", "Event")());
    for (size_t i = 1; i < kBoxSize; ++i) box.append(nb::none());
    box[kPayload] = due.payload;
    box[kRank] = nb::int_(due.rank);
    box[kBegan] = nb::float_(began);
    nb::object target = nb::cpp_function(&poll_worker);
    nb::object thread = bp::module_attr("threading", "Thread")(
        nb::arg("target") = target, nb::arg("args") = nb::make_tuple(self, poll, box),
        nb::arg("name") = "polling_thread", nb::arg("daemon") = true);
    box[kThread] = thread;
    {
        // Listed before it starts, with the stop tested under the same
        // lock: a stop lists the search's threads to end their requests.
        LockGuard hold(self.attr("_lock"));
        if (handle::is_set(self.attr("_stop_event")) || abort_requested(self)) return nb::object();
        poll_threads(self).append(thread);
        polls_in_flight(self)[due.submission_id] = box;
    }
    try {
        thread.attr("start")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        box[kError] = bp::caught_value(e);
        box[kDone].attr("set")();
    }
    return box;
}

// The poll of `box` ended: it is under way no more.
void poll_over(nb::handle self, nb::handle submission_id, nb::handle box) {
    LockGuard hold(self.attr("_lock"));
    nb::dict flying = polls_in_flight(self);
    PyObject* found = PyDict_GetItemWithError(flying.ptr(), submission_id.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found == box.ptr() && PyDict_DelItem(flying.ptr(), submission_id.ptr()) != 0)
        throw nb::python_error();
    nb::list threads = poll_threads(self);
    nb::list alive;
    for (nb::handle t : threads)
        if (!t.is(box[kThread]) && truthy(t.attr("is_alive")())) alive.append(t);
    threads.attr("clear")();
    threads.attr("extend")(alive);
}

// What the poll of `box` came to.
Polled outcome_of(nb::handle self, nb::handle box, nb::handle submission_id,
                  nb::handle rejected_class) {
    nb::object error = box[kError];
    if (!error.is_none()) {
        // Not an ordinary error (an interruption): it ends the loop, as it
        // would have in the loop's own thread.
        if (!is_instance(error, PyExc_Exception)) bp::raise_instance(error);
        return classify_error(error, rejected_class, record_of(self, submission_id));
    }
    return classify_status(box[kResult]);
}

// Acts on the polls under way that have ended meanwhile; false when the
// pass is over (one of them ended it, or the search stops).
bool ended_polls(nb::handle self, Pass& pass, nb::handle rejected_class) {
    nb::list ended;
    {
        LockGuard hold(self.attr("_lock"));
        for (auto [submission_id, box] : polls_in_flight(self))
            if (PyList_CheckExact(box.ptr()) && nb::len(box) == kBoxSize &&
                truthy(box[kDone].attr("is_set")()))
                ended.append(nb::make_tuple(submission_id, box));
    }
    for (nb::handle pair : ended) {
        nb::object submission_id = pair[0];
        nb::list box = nb::borrow<nb::list>(pair[1]);
        poll_over(self, submission_id, box);
        if (polling_stopping(self)) return false;
        // Never started (a newer search asked this one to abort).
        if (nb::object(box[kStarted]).is_none() && nb::object(box[kError]).is_none()) continue;
        Polled polled = outcome_of(self, box, submission_id, rejected_class);
        Due due{box[kPayload], submission_id, nb::cast<int>(nb::object(box[kRank])), 0.0, 0.0, 0};
        // Its time was counted as the pass left it.
        if (!act(self, due, polled, pass, nb::cast<double>(nb::object(box[kBegan])), 0.0))
            return false;
    }
    return true;
}

// Each poll's thread of this search ended (a stop ends their requests).
void join_polls(nb::handle self) {
    nb::list threads;
    {
        LockGuard hold(self.attr("_lock"));
        threads = nb::list(poll_threads(self));
    }
    for (nb::handle t : threads) t.attr("join")();
}

// ------------------------------------------------------------ a pass

// The due submissions of the listed ones, in the order a pass polls them:
// those whose last poll was answered, the one asked longest ago first; then
// the new ones, the one sent last first (a run of new submissions whose
// first polls hang holds back none sent after them); then those whose
// polls failed, longest due first (then the one asked longest ago). But
// the failing one due longest, then the newest new one, go first: each
// pass asks one of each, so that neither waits for good behind answered
// ones whose polls now and then hang and end the pass. One whose poll is
// under way is not due.
std::vector<Due> due_in_order(nb::handle self, nb::handle payloads) {
    std::vector<Due> due;
    double now = polling_clock();
    nb::set flying;
    {
        LockGuard hold(self.attr("_lock"));
        for (auto [submission_id, box] : polls_in_flight(self)) flying.add(submission_id);
    }
    size_t index = 0;
    for (nb::handle payload : payloads) {
        nb::object submission_id = dict_get(payload, "submission_id");
        ++index;
        if (flying.contains(submission_id)) continue;
        Record r = record_of(self, submission_id);
        if (now < r.until) continue;
        due.push_back(Due{nb::borrow(payload), submission_id, r.rank, r.asked, r.until, index});
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rank == kAnsweredRank && a.asked != b.asked) return a.asked < b.asked;
        if (a.rank == kNewRank) return a.index > b.index;
        if (a.until != b.until) return a.until < b.until;
        if (a.asked != b.asked) return a.asked < b.asked;
        return a.index < b.index;
    });
    std::vector<Due> ordered;
    ordered.reserve(due.size());
    for (int rank : {kFailedRank, kNewRank}) {
        auto first =
            std::find_if(due.begin(), due.end(), [rank](const Due& d) { return d.rank == rank; });
        if (first == due.end()) continue;
        ordered.push_back(std::move(*first));
        due.erase(first);
    }
    for (Due& d : due) ordered.push_back(std::move(d));
    return ordered;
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

// Polls `due`: waits for its answer up to the patience, then acts on it, or
// leaves it under way (its time counted in the pass's budget). False when
// the pass is over.
bool poll_one(nb::handle self, nb::handle package, nb::handle rejected_class, const Due& due,
              Pass& pass) {
    const double began = polling_clock();
    asked_now(self, due.submission_id);
    nb::object poll = package.attr("_poll_status_internal");
    nb::object login_error = login_before(self, poll);
    if (polling_stopping(self)) return false;
    if (login_error.is_valid()) {
        Polled polled = classify_login(login_error);
        return act(self, due, polled, pass, began, polling_clock() - began);
    }
    nb::object started = start_poll(self, poll, due, began);
    if (!started.is_valid()) return false;
    nb::list box = nb::borrow<nb::list>(started);
    nb::object done = box[kDone];
    for (;;) {
        if (truthy(done.attr("wait")(0.05))) break;
        if (polling_stopping(self)) return false;
        nb::object from = box[kStarted];
        double now = polling_clock();
        bool slow = from.is_none() ? now - began >= kPollStartSeconds
                                   : now - nb::cast<double>(from) >= kPollPatienceSeconds;
        if (slow) {
            // It answers in its own time; the pass goes on with the others.
            pass.failing_seconds += now - began;
            return true;
        }
    }
    poll_over(self, due.submission_id, box);
    if (polling_stopping(self)) return false;
    if (nb::object(box[kStarted]).is_none() && nb::object(box[kError]).is_none()) return false;
    Polled polled = outcome_of(self, box, due.submission_id, rejected_class);
    return act(self, due, polled, pass, began, polling_clock() - began);
}

void polling_loop_inner(nb::handle self) {
    nb::object package = bp::import("brindlecap.search_templates");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    nb::object listed = nb::list();
    for (;;) {
        if (truthy(self.attr("_stop_event").attr("is_set")()) ||
            truthy(self.attr("_polling_degraded")) || abort_requested(self))
            return;
        self.attr("_interruptible_wait")(self.attr("_stop_event"), glob("POLLING_INTERVAL"));
        if (polling_stopping(self)) return;
        {
            // The answers of polls that went on in their own threads.
            Pass ended{listed};
            ended_polls(self, ended, rejected_class);
            if (polling_stopping(self)) return;
        }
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
        listed = payloads;
        Pass pass{payloads};
        for (const Due& due : due_in_order(self, payloads)) {
            if (polling_stopping(self)) break;
            if (!ended_polls(self, pass, rejected_class)) break;
            // The polls that failed or answered slowly have had their time
            // in this pass; a wait of the whole path decided meanwhile holds
            // the rest.
            if (pass.failing_seconds >= kFailingPassSeconds) break;
            if (polling_clock() < nb::cast<double>(self.attr("_polling_backoff_until"))) break;
            size_t flying = in_flight_count(self);
            if (flying >= kPollsInFlight) break;
            if (due.rank != kAnsweredRank && flying + 1 >= kPollsInFlight) continue;
            if (!poll_one(self, package, rejected_class, due, pass)) break;
            if (abort_requested(self)) break;
        }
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
