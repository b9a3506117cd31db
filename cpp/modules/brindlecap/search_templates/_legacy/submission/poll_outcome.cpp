// What a poll's outcome means: each outcome's row of one table (kRows),
// read by one function (act) and nothing else; the outcome itself decided by
// classification alone (classify_*, which read and write nothing of the
// search's state).

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "../handle/common.hpp"
#include "../handle/counted_lines.hpp"
#include "../handle/machine_faults.hpp"
#include "backoff.hpp"
#include "polling.hpp"

namespace brindlecap::search::submission::polling {

using namespace poll_record;

namespace {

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
    OwnAsked,   // that submission, the wait asked in place of a step (without one, its step)
    PathAsked,  // the whole path, the wait the platform asks in place of a step
    PathStep,   // the whole path, one back-off step
    Deferral,   // the whole path, the deferral's step, or the wait asked when longer
    Pace,       // the whole path, the pace the platform admits lowered; the submission due again
    Window,     // the whole path, fewer polls under way at once; the submission due again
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
    {Outcome::AddressLimited, Whose::Submission, Waits::OwnAsked, Does::Nothing, Heard::Answered,
     false, false, C::RateLimit},
    {Outcome::AddressAsked, Whose::Submission, Waits::OwnAsked, Does::Nothing, Heard::No, false,
     false, C::ServerError},
    {Outcome::AddressRefused, Whose::Submission, Waits::OwnStep, Does::Warn, Heard::Answered, false,
     false, C::Refusal},
    {Outcome::PaceExceeded, Whose::Path, Waits::Pace, Does::Nothing, Heard::Answered, false, false,
     C::RateLimit},
    {Outcome::AtOnceLimited, Whose::Path, Waits::Window, Does::Nothing, Heard::No, false, false,
     C::ServerError},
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
             row.waits == Waits::Deferral || row.waits == Waits::Pace ||
             row.waits == Waits::Window))
            return false;
        if ((row.whose == Whose::Submission) !=
            (row.waits == Waits::OwnStep || row.waits == Waits::OwnAsked))
            return false;
    }
    return true;
}
static_assert(rows_agree(), "a row's fault, wait and reset must agree");

constexpr const Row& row_of(Outcome outcome) { return kRows[static_cast<std::size_t>(outcome)]; }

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

// Whether a refusal of a submission first met at `since` (`met`: met at
// all before) has lasted `grace` seconds by now.
bool lasted(bool met, double since, double grace) {
    double now = polling_clock();
    return now - (met ? since : now) >= grace;
}

}  // namespace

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

namespace {

// The latest wait of the whole path began now: answers of polls made before
// now take no step of their own and end no wait asked after they began; one
// poll goes out once the wait is over.
void path_waited(Scheduler& s) {
    s.wait_began = polling_clock();
    s.slots_open = 1;
}

// A poll made since the latest wait of the whole path was answered: one
// more slot's worth open (doubled), up to every slot.
void slots_open_more(Scheduler& s) { s.slots_open = std::min(s.slots_open * 2, kPollSlots); }

// How recent an answer to another submission makes a refusal that asks no
// wait of its own (a 401, a 429 without Retry-After) one address's alone,
// and how long refusals are kept for telling.
constexpr double kAloneSeconds = 10.0;
constexpr double kKeptSeconds = backoff::kLongestSeconds;

double polling_interval() {
    return nb::cast<double>(bp::builtin("float")(glob("POLLING_INTERVAL")));
}

// The latest answer of the platform to a submission other than `sid` (0
// for none).
double answered_other(const Scheduler& s, nb::handle sid) {
    if (s.answered_of.is_valid() && !s.answered_of.equal(sid)) return s.answered_at;
    if (s.answered_before_of.is_valid() && !s.answered_before_of.equal(sid))
        return s.answered_before_at;
    return 0.0;
}

void note_answer(Scheduler& s, nb::handle sid, double now) {
    if (!s.answered_of.is_valid() || !s.answered_of.equal(sid)) {
        s.answered_before_at = s.answered_at;
        s.answered_before_of = s.answered_of;
    }
    s.answered_at = now;
    s.answered_of = nb::borrow(sid);
}

using Refusals = std::deque<std::pair<double, nb::object>>;

// Whether the platform refused another submission's poll so (kept among
// `refusals`) since `since`.
bool others_refused_since(const Refusals& refusals, nb::handle sid, double since) {
    for (auto& [at, refused] : refusals)
        if (at >= since && !refused.equal(sid)) return true;
    return false;
}

// The refusal of `sid` now kept among `refusals`; whether the platform
// refused another submission's poll so within `period`.
bool others_refused(Refusals& refusals, nb::handle sid, double now, double period) {
    while (!refusals.empty() && refusals.front().first < now - kKeptSeconds) refusals.pop_front();
    refusals.emplace_back(now, nb::borrow(sid));
    return others_refused_since(refusals, sid, now - period);
}

// Whether a refusal of `sid` now (kept among `refusals`) is that address's
// alone: the platform answered another submission within `period`, and
// refused no other submission's poll so within it.
bool of_one_address(Scheduler& s, Refusals& refusals, nb::handle sid, double now, double period) {
    bool several = others_refused(refusals, sid, now, period);
    double other = answered_other(s, sid);
    return !several && other > 0.0 && other >= now - period;
}

// Whether a poll made at `began` came back before a poll made before it
// while no answer yet says the platform's time (the first polls of a search
// go out together): the platform holds that one, and refused this one at once.
bool overtook(Scheduler& s, double began) {
    return s.answer_took <= 0.0 && under_way_before(s, began) > 0;
}

// Whether a refusal came back at once: in well under the platform's time
// for an answer, or under the time the polls still under way have waited
// for theirs (the platform holds them, and refused this one at once), or
// before a poll made before it with no answer's time known yet.
bool came_at_once(Scheduler& s, double began, double now) {
    if (overtook(s, began)) return true;
    const double took = now - began;
    const double others = std::max(s.answer_took, under_way_longest(s, now));
    return others > 0.0 && took < 0.5 * others;
}

// Whether a poll of `sid` refused at once now went out past the level where
// polls of other submissions were refused at once before (within the
// refusals kept): the polls under way with it, itself counted, more than
// that level.
bool past_the_level(Scheduler& s, nb::handle sid, double now) {
    const double in_all =
        static_cast<double>(under_way_before(s, std::numeric_limits<double>::infinity())) + 1.0;
    return s.window_limited && others_refused_since(s.at_once, sid, now - kKeptSeconds) &&
           in_all > std::floor(s.window_level);
}

// Whom a refusal is meant for: the platform's word on one submission's
// address (its Retry-After, a limiter keyed on the address, a gateway's rule
// refusing one URL) waits that submission alone while the platform answers
// the others; the path waits only when it refuses polls of several
// submissions within the period it asks, or answers none other. Read from
// the scheduler's record of the answers around it, never from the search.
Outcome of_whom(Scheduler& s, nb::handle sid, const Polled& p, double began, double now) {
    const double period = p.ask.readable
                              ? std::clamp(p.ask.seconds, polling_interval(), kKeptSeconds)
                              : kAloneSeconds;
    switch (p.outcome) {
        case Outcome::RateLimited:
            if (of_one_address(s, s.limited, sid, now, period)) return Outcome::AddressLimited;
            return p.ask.readable ? Outcome::RateLimited : Outcome::PaceExceeded;
        case Outcome::ServerError: {
            // Refused at once while the platform answers others, and so
            // for several submissions, or past the level where that was
            // met before: more polls under way than it (a gateway before
            // it) admits at once.
            if (!came_at_once(s, began, now)) return p.outcome;
            const bool several = others_refused(s.at_once, sid, now, kAloneSeconds);
            const bool probing = past_the_level(s, sid, now);
            if (!several && !probing) return p.outcome;
            if (answered_other(s, sid) < now - kAloneSeconds &&
                under_way_longest(s, now) < 2.0 * (now - began) && !overtook(s, began))
                return p.outcome;
            return Outcome::AtOnceLimited;
        }
        case Outcome::ServerAsked:
            if (of_one_address(s, s.limited, sid, now, period)) return Outcome::AddressAsked;
            return p.outcome;
        case Outcome::TokenRefused:
        case Outcome::TokenAgain:
            if (of_one_address(s, s.token_refused, sid, now, std::max(period, kAloneSeconds)))
                return Outcome::AddressRefused;
            return p.outcome;
        default:
            return p.outcome;
    }
}

// A poll answered as it should: the window opens by one up to the level
// where polls were refused at once (every slot, while none was); past it the
// first slot more takes kProbeWindows windows' worth of answers, and each
// slot after it fewer (the n-th past the level 1/n of that), so that a limit
// met again costs one refusal now and then while a limit gone is outgrown
// within a few dozen answers' times; the pace found grows, and the answer's
// time is kept. Only polls made since the latest lowering widen what it
// lowered.
void widen(Scheduler& s, nb::handle sid, double began, double now) {
    const double took = std::max(0.0, now - began);
    s.answer_took = s.answer_took > 0.0 ? 0.8 * s.answer_took + 0.2 * took : took;
    note_answer(s, sid, now);
    if (began >= s.window_cut_at) {
        if (s.window < s.window_level)
            s.window = std::min(s.window + 1.0, s.window_level);
        else
            s.window += (1.0 + s.window - s.window_level) / (kProbeWindows * s.window);
        s.window = std::min(static_cast<double>(kPollSlots), s.window);
    }
    if (s.rate > 0.0 && began >= s.rate_cut_at) {
        s.rate *= kPaceGrowth;
        // Far above any pace a platform limits polls to: no bound.
        if (s.rate > 1000.0) s.rate = 0.0;
    }
}

// Fewer polls under way at once: the window down to the polls the platform
// admitted when it refused this one (those under way made before it; a poll
// made just after it may have come to the platform first), the level past
// which it probes slowly, or back to that level when the refused poll went
// past it; once for the polls made before the lowering (that excess was
// answered already). The submission is due again after the polling
// interval, in its turn (no fault of its own, and no back-off of its own
// grows).
void narrower(nb::handle self, Scheduler& s, nb::handle sid, double began, double now) {
    due_again_at(self, sid, now + polling_interval());
    if (began < s.window_cut_at) return;
    double admitted = static_cast<double>(under_way_before(s, began));
    if (past_the_level(s, sid, now)) admitted = std::max(admitted, std::floor(s.window_level));
    s.window = std::clamp(admitted, 1.0, static_cast<double>(kPollSlots));
    s.window_level = s.window;
    s.window_limited = true;
    s.window_cut_at = now;
}

// The polls started a second over the last few seconds.
double started_rate(const Scheduler& s, double now) {
    constexpr double kSeconds = 5.0;
    size_t n = 0;
    for (auto& [started, waited] : s.pace.starts)
        if (started >= now - kSeconds) ++n;
    return static_cast<double>(n) / kSeconds;
}

// The platform refused polls of several submissions for their pace, asking
// no wait: fewer polls a second (once for the polls made before the
// lowering), said on the rate limit's line; the refused submission is due
// again at once, in its turn.
void slower(nb::handle self, Scheduler& s, nb::handle sid, double began, double now) {
    due_again_at(self, sid, now);
    if (began < s.rate_cut_at) return;
    constexpr double kSlowest = 1.0 / backoff::kLongestSeconds;
    double rate = s.rate > 0.0 ? s.rate : std::max(started_rate(s, now), 1.0);
    s.rate = std::max(kSlowest, rate * kPaceCut);
    s.rate_cut_at = now;
    s.next_start = std::max(s.next_start, now + 1.0 / s.rate);
    bp::Message why;
    why << "between two polls: the pace found to be admitted, "
        << held::seconds_text(std::round(s.rate * 100.0) / 100.0)
        << " polls a second, lowered at each refusal and raised at each answer, the platform "
           "asking no wait";
    held::held_back(self, held::Path::Polling, held::Cause::RateLimit, nb::none(), 1.0 / s.rate,
                    why.build(), nb::handle(), nb::str("pace"));
}

// The submissions whose polls the platform refused within the wait it
// asked of the whole path are polled after the others once it is over: the
// one due longest is most often the one refused, whose refusal would start
// the next wait at once.
void refused_after_the_wait(Scheduler& s, const held::Ask& ask, double now) {
    double period =
        ask.readable ? std::clamp(ask.seconds, polling_interval(), kKeptSeconds) : kAloneSeconds;
    for (auto& [at, refused] : s.limited)
        if (at >= now - period) s.after_the_wait.add(refused);
}

}  // namespace

// Acts on a poll's outcome by its row; true when no poll is to start before
// the next listing (a fault of the machine). `began` is when the poll began:
// the answer of a poll made before the latest wait of the whole path began
// takes no step of the path's and ends no such wait (that refusal was
// answered already, and the platform asked that wait after it).
bool act(nb::handle self, Scheduler& s, nb::handle payload, nb::handle submission_id, Polled& p,
         double began) {
    const double now = polling_clock();
    p.outcome = of_whom(s, submission_id, p, began, now);
    const Row& row = row_of(p.outcome);
    auto answered = [&] { handle::machine_step_through(self, "polling", true, began); };
    auto heard = [&] {
        if (!s.answer_unwritten) answered();
    };
    const bool before_wait = began < s.wait_began;
    if (row.resets) widen(s, submission_id, began, now);
    if (row.resets) {
        if (before_wait) {
            polled_answered_alone(self, submission_id);
        } else {
            polled_answered(self, submission_id);
            slots_open_more(s);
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
        s.answer_unwritten = !through;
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
        case Waits::OwnAsked:
            // Its own line, apart from the whole path's.
            own_wait(self, submission_id, row.cause,
                     row.cause == held::Cause::RateLimit ? nb::object(nb::none()) : p.what, p.ask,
                     nb::str("address"));
            break;
        case Waits::PathAsked:
            path_waited(s);
            path_wait(self, PathWait::Asked, row.cause,
                      row.cause == held::Cause::RateLimit ? nb::object(nb::none()) : p.what, p.ask,
                      p.sort);
            refused_after_the_wait(s, p.ask, now);
            break;
        case Waits::Pace:
            slower(self, s, submission_id, began, now);
            break;
        case Waits::Window:
            narrower(self, s, submission_id, began, now);
            break;
        case Waits::PathStep:
            path_waited(s);
            path_wait(self, PathWait::Step, row.cause, p.what, p.ask, p.sort);
            break;
        case Waits::Deferral:
            path_waited(s);
            path_wait(self, PathWait::Stepped, row.cause, p.what, p.ask, p.sort, stepped);
            break;
    }
    return row.holds;
}

void init_outcome_methods() {
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_finalize_pending_error",
        bp::method_in(scope, "_finalize_pending_error", &finalize_pending_error, nb::arg("payload"),
                      nb::arg("status_code").none(), nb::arg("reason").none()));
    add("_defer_pending_poll_rejection",
        bp::method_in(scope, "_defer_pending_poll_rejection", &defer_pending_poll_rejection,
                      nb::arg("payload"), nb::arg("status_code").none(), nb::arg("reason").none()));
}

}  // namespace brindlecap::search::submission::polling
