// The polling thread's body: follows every pending submission to a terminal
// status; and the two pending-list operations. Each pending submission has
// one record (poll_record.cpp) with the time it is next due. Polling is a
// scheduler: a bounded number of poll slots, each taken the moment it is
// free by the submission due longest, whatever its polls did before; every
// poll runs in a thread of its own and ends within its own total deadline,
// so that no poll holds back another. One submission's fault moves that
// submission's due time alone (its own back-off); the whole path waits only
// on the platform's word (a rate limit, a server error that asks a wait, a
// refused token) or on the agent's login failing, one step for one refusal.
// What an outcome means is one row of a table (kRows), read by one function
// (act).

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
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

// A grace's seconds: the module's setting `name`, when it reads as a number
// of seconds, else `fallback`.
double grace_setting(const char* name, double fallback) {
    nb::object setting = bp::getattr_or(queue::module_ref().get(), name, nb::none());
    if (PyFloat_Check(setting.ptr()) || PyLong_Check(setting.ptr())) {
        double seconds = nb::cast<double>(bp::builtin("float")(setting));
        if (std::isfinite(seconds) && seconds >= 0.0) return seconds;
    }
    return fallback;
}

double not_found_grace() {
    return grace_setting("POLL_NOT_FOUND_GRACE_SECONDS", kNotFoundGraceSeconds);
}

// How long polls refused 403 in the platform's own error form are read as a
// refusal that may lift (an access check that passes again): from the first
// such answer of that submission; after it, the 403 is the platform's final
// refusal of that submission. A storm of 403s that ends within it decides
// nothing.
constexpr double kRefusedGraceSeconds = 600.0;

double refused_grace() { return grace_setting("POLL_REFUSED_GRACE_SECONDS", kRefusedGraceSeconds); }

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
    RefusedYet,     // the platform's own 403 for the submission, within its grace
    NoAnswer,       // no answer at all (a time-out, a reset, a refused connection)
    NoStatus,       // an answer that is no status of it (a page, a redirect, another's)
    ServerError,    // a 5xx that asks no wait
    Refused,        // a refusal that lifts by itself (a 408)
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
    NoteRefused,    // its first 403 within the grace is kept, and the refusal's warning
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
    bool resets;        // the submission's back-off (and the path's) start afresh
    bool holds;         // no poll starts before the next listing (a machine's fault)
    held::Cause cause;  // the line it is said on (for what waits)
};

using C = held::Cause;
constexpr std::array<Row, static_cast<std::size_t>(Outcome::kCount)> kRows = {{
    // outcome, whose, waits, does, heard, resets, holds, line
    {Outcome::Status, Whose::Nobody, Waits::Nothing, Does::Apply, Heard::Written, true, false,
     C::NoAnswer},
    {Outcome::Final, Whose::Nobody, Waits::Nothing, Does::Finalize, Heard::Written, true, false,
     C::NoAnswer},
    {Outcome::UnknownStatus, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false,
     false, C::UnknownStatus},
    {Outcome::NotFoundYet, Whose::Submission, Waits::OwnStep, Does::NoteNotFound, Heard::No, false,
     false, C::NotFoundYet},
    {Outcome::RefusedYet, Whose::Submission, Waits::OwnStep, Does::NoteRefused, Heard::Answered,
     false, false, C::Refusal},
    {Outcome::NoAnswer, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false, false,
     C::NoAnswer},
    {Outcome::NoStatus, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false, false,
     C::NoAnswer},
    {Outcome::ServerError, Whose::Submission, Waits::OwnStep, Does::Nothing, Heard::No, false,
     false, C::ServerError},
    {Outcome::Refused, Whose::Submission, Waits::OwnStep, Does::Warn, Heard::Answered, false, false,
     C::Refusal},
    {Outcome::RateLimited, Whose::Path, Waits::PathAsked, Does::Nothing, Heard::Answered, false,
     false, C::RateLimit},
    {Outcome::ServerAsked, Whose::Path, Waits::PathAsked, Does::Nothing, Heard::No, false, false,
     C::ServerError},
    {Outcome::TokenRefused, Whose::Path, Waits::Deferral, Does::Defer, Heard::Answered, false,
     false, C::Refusal},
    {Outcome::TokenAgain, Whose::Nobody, Waits::Nothing, Does::LoginAnew, Heard::Answered, false,
     false, C::AgentRefused},
    {Outcome::LoginFailed, Whose::Path, Waits::PathStep, Does::Nothing, Heard::No, false, false,
     C::AgentRefused},
    {Outcome::Machine, Whose::Machine, Waits::Machine, Does::RecordFailure, Heard::No, false, true,
     C::NoAnswer},
    {Outcome::Other, Whose::Nobody, Waits::Nothing, Does::AppendError, Heard::No, false, false,
     C::NoAnswer},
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
        if (row.holds && row.whose != Whose::Machine) return false;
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

// A whole number (a status code, a count) as it reads, 0 when it does not.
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

// Whether a refusal of a submission first met at `since` (`met`: met at
// all before) has lasted `grace` seconds by now.
bool lasted(bool met, double since, double grace) {
    double now = polling_clock();
    return now - (met ? since : now) >= grace;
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
        } else if (number == 408) {
            // A time-out of the platform's: "not now" for this submission,
            // never its verdict.
            p.outcome = Outcome::Refused;
            p.ask = held::ask_of(exc);
            p.what = (bp::Message() << "refusals that lift by themselves (HTTP " << number << ")")
                         .build();
            p.sort = bp::str_of(p.code);
        } else if (number == 403) {
            // The platform's own refusal of this submission (a page's or a
            // gateway's 403 is no answer, poll.cpp): final once it lasts,
            // so that an access check that passes again decides nothing.
            double grace = refused_grace();
            if (lasted(record.refused, record.refused_since, grace)) {
                p.outcome = Outcome::Final;
            } else {
                p.outcome = Outcome::RefusedYet;
                p.ask = held::ask_of(exc);
                p.what = (bp::Message() << "the platform's refusals of a submission (HTTP 403 "
                                        << bp::Repr{reason}
                                        << "), taken as its final refusal only once one lasts "
                                        << held::seconds_text(grace) << " s")
                             .build();
                p.sort = bp::str_of(p.code);
            }
        } else if (number == 404) {
            double grace = not_found_grace();
            if (lasted(record.not_found, record.not_found_since, grace)) {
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

// A pending submission due for a poll: its payload and id, when it fell due
// (monotonic) and its place in the latest listing.
struct Due {
    nb::object payload;
    nb::object submission_id;
    double due;
    size_t index;
};

// How many polls may be under way at once: each one request in a thread of
// its own that ends within the poll's total deadline (poll.cpp), so that a
// submission due waits for a slot at most ceil(A / kPollSlots) deadlines,
// A the submissions due before it, whatever their polls do.
constexpr size_t kPollSlots = 16;

// How long the scheduler waits between two looks while polls are under way
// (a free slot is taken within this much of its poll's end).
constexpr double kTickSeconds = 0.05;

// How many polls may be at work at once: a poll is at work until it has been
// under way kWorkingSeconds, then it waits on the platform and holds only
// its slot. On a fast platform polls are then made about one at a time, as
// much work as the platform and this process did for them before (more side
// by side would take their time from the sends, which then fall behind);
// on a slow one the slots fill and hide its answers.
constexpr size_t kWorkingPolls = 1;
constexpr double kWorkingSeconds = 0.25;

// The latest wait of the whole path: when it began (monotonic; 0 for none),
// and how many slots are open since (after a wait of the whole path one
// poll goes out, the slots opening again, doubled at each answer of a poll
// made since, so that a platform that asked a wait is not met by a slot's
// worth of polls the moment it ends). Under `_lock`.
double wait_began_locked(nb::handle self) {
    nb::object began = bp::getattr_or(self, "_polling_path_wait_began", nb::none());
    return PyFloat_CheckExact(began.ptr()) ? PyFloat_AS_DOUBLE(began.ptr()) : 0.0;
}

size_t slots_open_locked(nb::handle self) {
    long long n = status_number(bp::getattr_or(self, "_poll_slots_open", nb::none()));
    if (n <= 0) return kPollSlots;
    return static_cast<size_t>(std::clamp<long long>(n, 1, static_cast<long long>(kPollSlots)));
}

// A poll made since the latest wait of the whole path was answered: one
// more slot's worth open (doubled), up to every slot.
void slots_open_more(nb::handle self) {
    LockGuard hold(self.attr("_lock"));
    size_t open = slots_open_locked(self);
    nb::setattr(self, "_poll_slots_open", nb::int_(std::min(open * 2, kPollSlots)));
}

// Whether the whole path waits now (the platform's asked wait, a step).
bool path_waits(nb::handle self) {
    return polling_clock() < nb::cast<double>(self.attr("_polling_backoff_until"));
}

// Acts on a poll's outcome by its row; true when no poll is to start before
// the next listing (a fault of the machine). `began` is when the poll began:
// the answer of a poll made before the latest wait of the whole path began
// takes no step of the path's and ends no such wait (that refusal was
// answered already, and the platform asked that wait after it).
bool act(nb::handle self, nb::handle payload, nb::handle submission_id, Polled& p, double began) {
    const Row& row = row_of(p.outcome);
    auto answered = [&] { handle::machine_step_through(self, "polling", true, began); };
    auto heard = [&] {
        if (!truthy(bp::getattr_or(self, "_polling_answer_unwritten", nb::bool_(false))))
            answered();
    };
    bool before_wait;
    {
        LockGuard hold(self.attr("_lock"));
        before_wait = began < wait_began_locked(self);
    }
    if (row.resets) {
        if (before_wait) {
            polled_answered_alone(self, submission_id);
        } else {
            polled_answered(self, submission_id);
            slots_open_more(self);
        }
    }
    if (row.heard == Heard::Answered) heard();
    if (row.whose == Whose::Path && before_wait) return false;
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
        case Does::NoteRefused:
            refused_now(self, submission_id);
            refusal_warning(self, p.code, submission_id, p.reason);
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
            // is due again at once.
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
        // An answer that could not be written holds the next polls until
        // the next listing, its pause kept: their answers would meet the
        // same fault, each counted. While the answers go unwritten, a
        // refusal that writes nothing says nothing of the fault.
        bool through = !handle::machine_failed_since(self, "polling", began);
        nb::setattr(self, "_polling_answer_unwritten", nb::bool_(!through));
        if (!through) return true;
        answered();
    }
    switch (row.waits) {
        case Waits::Nothing:
        case Waits::Machine:
            break;
        case Waits::OwnStep:
            own_fault(self, submission_id, row.cause, p.what, p.ask, p.sort);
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
    return row.holds;
}

// ------------------------------------------------------------ polls under way

// A poll under way in its own thread: a list shared with that thread.
// Its fields: the event set once it ended, when its request began (None:
// not yet), what it gave or raised, the polled payload, when the scheduler
// began it, its thread.
constexpr size_t kDone = 0, kStarted = 1, kResult = 2, kError = 3, kPayload = 4, kBegan = 5,
                 kThread = 6, kBoxSize = 7;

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

// The polls under way that are still at work (see kWorkingPolls).
size_t working_count(nb::handle self);

// Set by each poll's thread as its poll ends: the scheduler takes the free
// slot at once.
nb::object poll_wake(nb::handle self) {
    nb::object wake = bp::getattr_or(self, "_poll_wake", nb::none());
    if (wake.is_none()) {
        wake = bp::module_attr("threading", "Event")();
        nb::setattr(self, "_poll_wake", wake);
    }
    return wake;
}

// The body of a poll's thread: the poll start guard around the test of a
// replacement abort (a poll that would start after one does not start),
// then the request; what it gave, or raised, kept in `box`.
void poll_worker(nb::handle self, nb::handle poll, nb::list box, nb::handle wake) {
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
    wake.attr("set")();
}

// A poll of `due` started in its own thread; false when the search is
// stopping (nothing started).
bool start_poll(nb::handle self, nb::handle poll, const Due& due, double began) {
    nb::list box;
    box.append(bp::module_attr("threading", "Event")());
    for (size_t i = 1; i < kBoxSize; ++i) box.append(nb::none());
    box[kPayload] = due.payload;
    box[kBegan] = nb::float_(began);
    nb::object target = nb::cpp_function(&poll_worker);
    nb::object thread = bp::module_attr("threading", "Thread")(
        nb::arg("target") = target,
        nb::arg("args") = nb::make_tuple(self, poll, box, poll_wake(self)),
        nb::arg("name") = "polling_thread", nb::arg("daemon") = true);
    box[kThread] = thread;
    {
        // Listed before it starts, with the stop tested under the same
        // lock: a stop lists the search's threads to end their requests.
        LockGuard hold(self.attr("_lock"));
        if (handle::is_set(self.attr("_stop_event")) || abort_requested(self)) return false;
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
    return true;
}

// The poll of `box` ended: it is under way no more. Its thread stays
// listed until it is no longer alive: having said its poll ended, it is
// still in native code on its way out, and the polling thread's end (and
// the exit's) must wait for it, or the interpreter's finalisation would
// tear it down inside its native frames.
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
        if (truthy(t.attr("is_alive")())) alive.append(t);
    threads.attr("clear")();
    threads.attr("extend")(alive);
}

size_t working_count(nb::handle self) {
    double now = polling_clock();
    size_t working = 0;
    LockGuard hold(self.attr("_lock"));
    for (auto [sid, box] : polls_in_flight(self)) {
        if (!PyList_CheckExact(box.ptr()) || nb::len(box) != kBoxSize) continue;
        nb::object began = box[kBegan];
        if (PyFloat_CheckExact(began.ptr()) &&
            now - PyFloat_AS_DOUBLE(began.ptr()) < kWorkingSeconds &&
            !truthy(nb::object(box[kDone]).attr("is_set")()))
            ++working;
    }
    return working;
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

// Each poll's thread of this search ended (a stop ends their requests).
void join_polls(nb::handle self) {
    nb::list threads;
    {
        LockGuard hold(self.attr("_lock"));
        threads = nb::list(poll_threads(self));
    }
    for (nb::handle t : threads) t.attr("join")();
}

// ------------------------------------------------------------ the pace said

// What the scheduler saw of the pace over the last kPaceWindowSeconds: each
// poll's end and how long it took, each poll's start and how long its
// submission waited for a slot from its due time.
struct Pace {
    std::deque<std::pair<double, double>> answers;  // (ended, took)
    std::deque<std::pair<double, double>> starts;   // (started, waited)
    double next_said = 0.0;
    bool slow = false;
};

// A line that says the pace is said while polls answer slower than
// kSlowPollSeconds, or a submission due waits longer than kSlotWaitSeconds
// for a slot, and within kPaceWindowSeconds of either.
constexpr double kSlowPollSeconds = 5.0;
constexpr double kSlotWaitSeconds = 10.0;
constexpr double kPaceWindowSeconds = 10.0;

void pace_forget_before(Pace& pace, double now) {
    while (!pace.answers.empty() && pace.answers.front().first < now - kPaceWindowSeconds)
        pace.answers.pop_front();
    while (!pace.starts.empty() && pace.starts.front().first < now - kPaceWindowSeconds)
        pace.starts.pop_front();
}

// Says (or updates, at most every kPaceWindowSeconds) the line of a slow
// pace while it lasts, and its over line once it does not. `oldest_due`:
// the longest a submission due now waits for a slot (0 for none).
void say_pace(nb::handle self, Pace& pace, size_t pending, double oldest_due, double now) {
    pace_forget_before(pace, now);
    double slowest = 0.0;
    for (auto& [ended, took] : pace.answers) slowest = std::max(slowest, took);
    double under_way_longest = 0.0;
    size_t flying = 0;
    {
        LockGuard hold(self.attr("_lock"));
        for (auto [sid, box] : polls_in_flight(self)) {
            ++flying;
            if (!PyList_CheckExact(box.ptr()) || nb::len(box) != kBoxSize) continue;
            nb::object began = box[kBegan];
            if (PyFloat_CheckExact(began.ptr()))
                under_way_longest =
                    std::max(under_way_longest, now - PyFloat_AS_DOUBLE(began.ptr()));
        }
    }
    double waited = oldest_due;
    for (auto& [started, w] : pace.starts) waited = std::max(waited, w);
    bool slow_answers = slowest > kSlowPollSeconds || under_way_longest > kSlowPollSeconds;
    bool slot_waits = waited > kSlotWaitSeconds;
    bool slow = (slow_answers || slot_waits) && !path_waits(self);
    nb::str kind("polling:pace");
    if (!slow) {
        if (pace.slow) {
            pace.slow = false;
            bp::Message over;
            over << "The status polls' slow pace over at " << handle::fault_clock() << ": "
                 << nb::int_(pending) << " submissions pending, each polled within "
                 << held::seconds_text(kSlotWaitSeconds) << " s of its due time, the polls "
                 << "answered within " << held::seconds_text(kSlowPollSeconds) << " s";
            LockGuard hold(self.attr("_lock"));
            handle::counted_line_over_locked(self, kind, over.build());
        }
        return;
    }
    if (pace.slow && now < pace.next_said) return;
    double rate = static_cast<double>(pace.starts.size()) / kPaceWindowSeconds;
    bp::Message line;
    line << "The status polls are slow since " << handle::fault_clock() << ": " << nb::int_(pending)
         << " submissions pending, " << nb::int_(flying) << " polls under way (at most "
         << nb::int_(kPollSlots) << " at once), "
         << (rate < 10.0 ? held::seconds_text(std::round(rate * 10.0) / 10.0)
                         : held::seconds_text(std::round(rate)))
         << " polls a second";
    if (slow_answers)
        line << ", the platform answering a poll in up to "
             << held::seconds_text(std::round(std::max(slowest, under_way_longest) * 10.0) / 10.0)
             << " s (a poll waits at most its deadline)";
    if (slot_waits)
        line << ", a submission due waiting up to " << held::seconds_text(std::round(waited))
             << " s for a free slot";
    line << "; each is polled in turn, the one due longest first; no submission is given up on it";
    nb::object text = line.build();
    {
        LockGuard hold(self.attr("_lock"));
        if (pace.slow) handle::counted_line_over_locked(self, kind, text);
        handle::counted_line_locked(self, kind, text);
    }
    if (!pace.slow) glob("logger").attr("warning")("%s", text);
    pace.slow = true;
    pace.next_said = now + kPaceWindowSeconds;
}

// ------------------------------------------------------------ the scheduler

struct Schedule {
    nb::object listed = nb::list();
    double next_listing = 0.0;
    double held_until = 0.0;  // no poll starts before (a fault of the machine)
    // The end of the latest wait of the whole path seen (from the start:
    // what was due before polling began waited for no slot).
    double path_clear = polling_clock();
    Pace pace;
};

// How long a submission due at `due` has waited for a slot at `now`: the
// whole path's wait is the platform's, said on its own line.
double slot_wait(const Schedule& s, double due, double now) {
    return std::max(0.0, now - std::max(due, s.path_clear));
}

// Acts on the polls under way that have ended meanwhile, each as it ends;
// false when the search stops.
bool ended_polls(nb::handle self, Schedule& s, nb::handle rejected_class) {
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
        double began = nb::cast<double>(nb::object(box[kBegan]));
        double now = polling_clock();
        s.pace.answers.emplace_back(now, now - began);
        Polled polled = outcome_of(self, box, submission_id, rejected_class);
        if (act(self, box[kPayload], submission_id, polled, began))
            s.held_until = std::max(s.held_until, s.next_listing);
        if (polling_stopping(self)) return false;
    }
    return true;
}

// The listed submissions that are due now and have no poll under way, the
// one due longest first (in the listing's order among equals); `next` the
// earliest due time of those not due yet.
std::vector<Due> due_now(nb::handle self, nb::handle listed, double now, double& next) {
    std::vector<Due> due;
    next = std::numeric_limits<double>::infinity();
    nb::set flying;
    {
        LockGuard hold(self.attr("_lock"));
        for (auto [submission_id, box] : polls_in_flight(self)) flying.add(submission_id);
    }
    size_t index = 0;
    for (nb::handle payload : listed) {
        nb::object submission_id = dict_get(payload, "submission_id");
        ++index;
        if (flying.contains(submission_id)) continue;
        due.push_back(Due{nb::borrow(payload), submission_id, 0.0, index});
    }
    {
        std::vector<nb::handle> of;
        of.reserve(due.size());
        for (const Due& d : due) of.push_back(d.submission_id);
        std::vector<double> at = due_times(self, of, now);
        for (size_t i = 0; i < due.size(); ++i) due[i].due = at[i];
    }
    std::vector<Due> ready;
    ready.reserve(due.size());
    for (Due& d : due) {
        if (d.due > now) {
            next = std::min(next, d.due);
            continue;
        }
        ready.push_back(std::move(d));
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Due& a, const Due& b) { return a.due < b.due; });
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
double fill_slots(nb::handle self, nb::handle package, nb::handle rejected_class, Schedule& s,
                  bool& going, double& oldest) {
    going = true;
    double now = polling_clock();
    double next = std::numeric_limits<double>::infinity();
    oldest = 0.0;
    size_t open;
    {
        LockGuard hold(self.attr("_lock"));
        open = slots_open_locked(self);
    }
    size_t flying = in_flight_count(self);
    std::vector<Due> ready = due_now(self, s.listed, now, next);
    if (!ready.empty()) oldest = slot_wait(s, ready.front().due, now);
    if (flying >= open) return next;
    for (const Due& due : ready) {
        if (flying >= open) break;
        if (polling_stopping(self)) {
            going = false;
            break;
        }
        if (path_waits(self) || polling_clock() < s.held_until) break;
        if (working_count(self) >= kWorkingPolls) break;
        const double began = polling_clock();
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
            if (act(self, due.payload, due.submission_id, polled, began))
                s.held_until = std::max(s.held_until, s.next_listing);
            continue;
        }
        if (!start_poll(self, poll, due, began)) {
            going = false;
            break;
        }
        ++flying;
        {
            // One poll at a time after a wait of the whole path, until one
            // made since is answered.
            LockGuard hold(self.attr("_lock"));
            open = slots_open_locked(self);
        }
    }
    return next;
}

void polling_loop_inner(nb::handle self) {
    nb::object package = bp::import("brindlecap.search_templates");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    Schedule s;
    double wait = 0.0;
    for (;;) {
        if (truthy(self.attr("_stop_event").attr("is_set")()) ||
            truthy(self.attr("_polling_degraded")) || abort_requested(self))
            return;
        if (in_flight_count(self) > 0) {
            // Until a poll ends (its thread says so), or a look's time.
            nb::object wake = poll_wake(self);
            wake.attr("wait")(nb::float_(wait));
            wake.attr("clear")();
        } else {
            self.attr("_interruptible_wait")(self.attr("_stop_event"), nb::float_(wait));
        }
        if (polling_stopping(self)) return;
        // The answers of polls that ended meanwhile, each acted on as it
        // comes.
        if (!ended_polls(self, s, rejected_class)) return;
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
        if (now + 1e-9 >= s.pace.next_said || !s.pace.slow)
            say_pace(self, s.pace, nb::len(s.listed), oldest, now);
        // Until a poll ends, the next listing or the next due time, or the
        // end of the path's wait while it waits.
        double path_until = nb::cast<double>(self.attr("_polling_backoff_until"));
        double until = path_until > now ? path_until : std::min(s.next_listing, next);
        wait = std::clamp(until - now, 0.0, interval);
        if (in_flight_count(self) > 0) wait = std::min(wait, kTickSeconds);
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
