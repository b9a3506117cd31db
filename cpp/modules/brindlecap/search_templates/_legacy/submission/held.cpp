// The lines of a path held back by the platform: one counted line per cause
// while the path waits, saying the wait it takes and why, and its "over"
// line once the platform answers the path again.

#include "held.hpp"

#include <cmath>
#include <cstdio>

#include "../handle/common.hpp"
#include "../handle/counted_lines.hpp"
#include "backoff.hpp"

namespace brindlecap::search::submission::held {

namespace {

// Once the search is stopping no wait of its paths follows: a request that
// was still under way then (or refused as it began) promises no other try.
bool stopping(nb::handle self) { return handle::is_set(self.attr("_stop_event")); }

const char* path_word(Path path) { return path == Path::Submission ? "submission" : "polling"; }

const char* cause_word(Cause cause) {
    switch (cause) {
        case Cause::ServerError:
            return "server-error";
        case Cause::NoAnswer:
            return "no-answer";
        case Cause::NoUsableId:
            return "no-usable-id";
        case Cause::RateLimit:
            return "ratelimit";
        case Cause::Refusal:
            return "refusal";
        case Cause::AgentRefused:
            return "agent-refused";
        case Cause::NotFoundYet:
            return "not-found-yet";
        case Cause::UnknownStatus:
            return "unknown-status";
    }
    return "";
}

nb::object held_kind(Path path, Cause cause, nb::handle sort) {
    bp::Message m;
    if (cause == Cause::RateLimit)
        m << "ratelimit:" << path_word(path);
    else
        m << "held:" << path_word(path) << ":" << cause_word(cause);
    if (sort.is_valid() && PyUnicode_Check(sort.ptr()) && nb::len(sort) > 0) m << ":" << sort;
    return m.build();
}

// The line of a path held back, while it is. On the polling path `polled`
// (when valid) is the submission whose polls alone wait: the others are
// polled meanwhile at their own pace.
nb::object held_line(Path path, Cause cause, nb::handle what, nb::handle since, double wait,
                     nb::handle why, nb::handle polled, nb::handle alike = nb::handle(),
                     bool path_holds = false) {
    bp::Message m;
    bool sends = path == Path::Submission;
    // While the whole polling path waits, no other submission is polled
    // either: the line says that wait holds them, not that they go on.
    const char* others = path_holds ? "polling as a whole waits meanwhile, on its own line"
                                    : "the other submissions polled meanwhile";
    if (cause == Cause::RateLimit)
        m << "The platform rate-limits the " << (sends ? "submissions" : "status polls")
          << " (HTTP 429) since " << since;
    else
        m << (sends ? "The submissions" : "The status polls") << " are held back by " << what
          << " since " << since;
    if (sends)
        m << ": the search waits " << seconds_text(wait) << " s (" << why << ") and sends again; "
          << (cause == Cause::Refusal ? "the pass refused spends a retry on it"
                                      : "no pass spends a retry on it");
    else if (polled.is_valid() && alike.is_valid() && nb::len(alike) > 1) {
        // One line for every submission held by the cause: how many, and
        // a few of them by name.
        constexpr size_t kNamed = 3;
        size_t count = nb::len(alike);
        m << ": polling waits " << seconds_text(wait) << " s (" << why << ") before it polls "
          << polled << " again; " << nb::int_(count) << " submissions are held so (";
        for (size_t i = 0; i < count && i < kNamed; ++i)
            m << (i ? ", " : "") << nb::handle(alike[i]);
        if (count > kNamed) m << ", ...";
        m << "), each polled again after its own wait, " << others
          << "; no submission is given up on it";
    } else if (polled.is_valid())
        m << ": polling waits " << seconds_text(wait) << " s (" << why << ") before it polls "
          << polled << " again, " << others << "; no submission is given up on it";
    else
        m << ": polling waits " << seconds_text(wait) << " s (" << why
          << ") and polls again; no submission is given up on it";
    return m.build();
}

// The line of a path held back, once the platform answers it again.
nb::object over_line(Path path, Cause cause, nb::handle what) {
    bp::Message m;
    bool sends = path == Path::Submission;
    if (cause == Cause::RateLimit) {
        m << "The platform's rate limit on the " << (sends ? "submissions" : "status polls")
          << " over at " << handle::fault_clock()
          << (sends ? ": it takes the sends again" : ": it answers the polls again");
        return m.build();
    }
    m << (sends ? "The submissions" : "The status polls") << " held back by " << what << " over at "
      << handle::fault_clock() << ": the platform answers the " << (sends ? "sends" : "polls")
      << " again";
    return m.build();
}

// The causes live on the handle: each held line's kind, with the words of
// its cause, when it began, its path and its cause, until the line is over.
// Under the handle's `_lock`.
nb::dict live_causes(nb::handle self) { return handle::dict_attr(self, "_held_causes"); }

// The passes of the submission path that a line holds: each pass's key, with
// the kind of the line that holds it, until the platform answers it
// otherwise. A line of the path lasts while it holds a pass. Under `_lock`.
nb::dict held_passes(nb::handle self) { return handle::dict_attr(self, "_held_passes"); }

// The submissions of the polling path that a line holds: each one's id,
// with the kind of the line its polls wait on, until a poll of it is
// answered otherwise. A line of the path held by a submission lasts while
// it holds one. Under `_lock`.
nb::dict held_polls(nb::handle self) { return handle::dict_attr(self, "_held_polls"); }

nb::dict holders(nb::handle self, Path path) {
    return path == Path::Submission ? held_passes(self) : held_polls(self);
}

bool on_path(nb::handle entry, Path path) {
    return nb::len(entry) == 4 && nb::str(path_word(path)).equal(entry[2]);
}

// The kind's line says it is over; under `_lock`.
void over_kind_locked(nb::handle self, nb::handle kind) {
    nb::dict live = live_causes(self);
    if (!live.contains(kind)) return;
    nb::object entry = live[kind];
    if (PyDict_DelItem(live.ptr(), kind.ptr()) != 0) throw nb::python_error();
    if (!PyTuple_Check(entry.ptr()) || nb::len(entry) != 4 || !PyLong_CheckExact(entry[3].ptr()))
        return;
    long number = PyLong_AsLong(entry[3].ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    // None but the causes this file writes.
    if (number < static_cast<long>(Cause::ServerError) ||
        number > static_cast<long>(Cause::UnknownStatus))
        return;
    Path path = nb::str("submission").equal(entry[2]) ? Path::Submission : Path::Polling;
    Cause cause = static_cast<Cause>(number);
    handle::counted_line_over_locked(self, kind, over_line(path, cause, entry[0]));
}

// Every line of the path but `kept` is over; on the submission path only
// those that hold no pass any more (another pass is still held by the
// other); under `_lock`.
void others_over_locked(nb::handle self, Path path, nb::handle kept) {
    nb::dict live = live_causes(self);
    if (nb::len(live) == 0) return;
    nb::set holding;
    for (auto [key, kind] : holders(self, path)) holding.add(kind);
    nb::list ending;
    for (auto [kind, entry] : live) {
        if (!on_path(entry, path)) continue;
        if (kept.is_valid() && kind.equal(kept)) continue;
        if (holding.contains(kind)) continue;
        ending.append(kind);
    }
    for (nb::handle kind : ending) over_kind_locked(self, kind);
}

}  // namespace

nb::object answer_retry_after_header(nb::handle result) {
    nb::object headers = bp::getattr_or(result, "headers", nb::none());
    if (!PyDict_Check(headers.ptr())) return nb::none();
    nb::object raw = headers.attr("get")("retry-after");
    return PyUnicode_Check(raw.ptr()) ? raw : nb::none();
}

void keep_retry_after_header(nb::handle exc, nb::handle result) {
    nb::setattr(exc, "retry_after_header", answer_retry_after_header(result));
}

Ask ask_of(nb::handle exc) {
    Ask ask;
    nb::object asked = bp::getattr_or(exc, "retry_after", nb::none());
    if (asked_seconds(asked, ask.seconds)) {
        ask.given = ask.readable = true;
        return ask;
    }
    nb::object raw = bp::getattr_or(exc, "retry_after_header", nb::none());
    if (PyUnicode_Check(raw.ptr())) {
        ask.given = true;
        ask.raw = raw;
    }
    return ask;
}

nb::object seconds_text(double seconds) {
    char text[32];
    if (!std::isfinite(seconds)) return nb::str("more than any wait");
    double rounded = std::round(seconds * 10.0) / 10.0;
    if (rounded == std::floor(rounded))
        std::snprintf(text, sizeof text, "%.0f", rounded);
    else
        std::snprintf(text, sizeof text, "%.1f", rounded);
    return nb::str(text);
}

nb::object wait_why(double taken, double step, const Ask& ask) {
    bp::Message m;
    if (ask.given && !ask.readable) {
        m << "its back-off's step; the platform's Retry-After " << bp::Repr{ask.raw}
          << " does not read as a wait";
        return m.build();
    }
    if (!ask.given) return nb::str("its back-off's step");
    if (ask.seconds > taken + 0.05) {
        m << "its longest wait; the platform asks " << seconds_text(ask.seconds) << " s";
        return m.build();
    }
    if (taken > ask.seconds + 0.05 && taken <= step + 0.05) {
        m << "its back-off's step, longer than the " << seconds_text(ask.seconds)
          << " s the platform asks";
        return m.build();
    }
    if (taken > ask.seconds + 0.05) {
        m << "its shortest pause, longer than the " << seconds_text(ask.seconds)
          << " s the platform asks";
        return m.build();
    }
    return nb::str("as the platform asks");
}

void held_back(nb::handle self, Path path, Cause cause, nb::handle what, double wait,
               nb::handle why, nb::handle pass, nb::handle sort) {
    if (stopping(self)) return;
    nb::object kind = held_kind(path, cause, sort);
    bool fresh = false;
    nb::object text;
    {
        LockGuard hold(self.attr("_lock"));
        // The pass (or the polled submission) is held by this line now, no
        // more by the one before.
        if (pass.is_valid()) holders(self, path)[pass] = kind;
        others_over_locked(self, path, kind);
        nb::dict live = live_causes(self);
        fresh = !live.contains(kind);
        // The cause's words and when it began, kept while it lasts.
        nb::object since = fresh ? handle::fault_clock() : nb::object(live[kind][1]);
        live[kind] = nb::make_tuple(what, since, nb::str(path_word(path)),
                                    nb::int_(static_cast<int>(cause)));
        // On the polling path, the submissions this line holds.
        nb::list alike;
        if (path == Path::Polling && pass.is_valid())
            for (auto [polled, holder] : holders(self, path))
                if (holder.equal(kind)) alike.append(polled);
        bool path_holds = path == Path::Polling && pass.is_valid() &&
                          nb::cast<double>(bp::call_time("monotonic")) <
                              nb::cast<double>(bp::builtin("float")(
                                  bp::getattr_or(self, "_polling_backoff_until", nb::float_(0.0))));
        text = held_line(path, cause, what, since, wait, why,
                         path == Path::Polling ? pass : nb::handle(), alike, path_holds);
        // The line is said anew with each wait, its count going on: the
        // over form first, so that the count takes the latest words.
        if (!fresh) handle::counted_line_over_locked(self, kind, text);
        handle::counted_line_locked(self, kind, text);
    }
    // Said in full once; each wait after it at debug level, so that the log
    // holds every wait the path took.
    log_line(glob("logger"), fresh ? "warning" : "debug", "%s", text);
}

void answered(nb::handle self, Path path, nb::handle pass) {
    LockGuard hold(self.attr("_lock"));
    nb::dict live = live_causes(self);
    if (pass.is_valid()) {
        // That pass (that submission) is held no more; a line goes once it
        // holds none.
        nb::dict passes = holders(self, path);
        if (passes.contains(pass) && PyDict_DelItem(passes.ptr(), pass.ptr()) != 0)
            throw nb::python_error();
    } else {
        holders(self, path).clear();
    }
    if (nb::len(live) == 0) return;
    others_over_locked(self, path, nb::handle());
}

namespace {

// Each line of `path` still held says, in place of the wait it promised,
// that the search stopped and what the next search does; the path's
// holders are let go. True when a line of the path was held.
bool path_stopped(nb::handle self, Path path, const char* next) {
    const bool sends = path == Path::Submission;
    LockGuard hold(self.attr("_lock"));
    nb::dict live = live_causes(self);
    nb::list ending;
    for (auto [kind, entry] : live)
        if (on_path(entry, path)) ending.append(kind);
    for (nb::handle kind : ending) {
        nb::object entry = live[kind];
        if (PyDict_DelItem(live.ptr(), kind.ptr()) != 0) throw nb::python_error();
        if (!PyTuple_Check(entry.ptr()) || nb::len(entry) != 4 ||
            !PyLong_CheckExact(entry[3].ptr()))
            continue;
        bp::Message m;
        if (nb::int_(static_cast<int>(Cause::RateLimit)).equal(entry[3]))
            m << "The platform rate-limited the " << (sends ? "submissions" : "status polls")
              << " (HTTP 429) since " << entry[1];
        else
            m << (sends ? "The submissions" : "The status polls") << " were held back by "
              << entry[0] << " since " << entry[1];
        m << " when the search stopped at " << handle::fault_clock() << ": no "
          << (sends ? "send" : "poll") << " follows; " << next;
        handle::counted_line_over_locked(self, kind, m.build());
    }
    holders(self, path).clear();
    return nb::len(ending) > 0;
}

}  // namespace

bool polling_stopped(nb::handle self) {
    return path_stopped(self, Path::Polling,
                        "the next search polls the submissions left without a verdict");
}

bool sending_stopped(nb::handle self, bool kept) {
    return path_stopped(self, Path::Submission,
                        kept ? "the next search sends the passes left unsent"
                             : "the passes left unsent are not kept (the tracker has no store)");
}

void pass_gone(nb::handle self, nb::handle pass) {
    LockGuard hold(self.attr("_lock"));
    nb::dict passes = held_passes(self);
    if (passes.contains(pass) && PyDict_DelItem(passes.ptr(), pass.ptr()) != 0)
        throw nb::python_error();
}

void polls_gone_but(nb::handle self, nb::set listed) {
    LockGuard hold(self.attr("_lock"));
    nb::dict polls = held_polls(self);
    nb::list gone;
    for (auto [polled, kind] : polls)
        if (!listed.contains(polled)) gone.append(polled);
    for (nb::handle polled : gone)
        if (PyDict_DelItem(polls.ptr(), polled.ptr()) != 0) throw nb::python_error();
}

bool refused_token_was_taken() {
    try {
        return bp::truthy(bp::call_cached("brindlecap.auth.refused_token_was_taken"));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return false;
    }
}

void token_taken_then_refused(nb::handle self, Path path, nb::handle reason) {
    if (stopping(self)) return;
    bool sends = path == Path::Submission;
    bp::Message kind;
    kind << "token-taken-refused:" << path_word(path);
    constexpr Py_ssize_t kMostChars = 80;
    nb::str shown = bp::escaped_text(bp::str_of(reason));
    if (nb::len(shown) > static_cast<size_t>(kMostChars))
        shown = nb::borrow<nb::str>(
            shown[nb::slice(nb::int_(0), nb::int_(kMostChars), nb::none())] + nb::str("..."));
    bp::Message line;
    line << "The platform refused tokens it had taken for requests before (a token taken, then "
            "refused: HTTP 401 "
         << shown << "): at each such refusal the agent logs in anew, with no pause, and "
         << (sends ? "sends the pass again; no pass spends a retry on it"
                   : "polls the submission again at its next pass; no submission is given up "
                     "on it");
    nb::object text = line.build();
    bool fresh = handle::counted_line(self, kind.build(), text);
    if (fresh) log_line(glob("logger"), "warning", "%s", text);
}

namespace {

// The requests under way, by path: [began (monotonic), began (wall clock),
// whether a line said it, the thread that makes it, the wait of the agent's
// login a line said (None, "pause", "login"), and that line's since, its
// start (monotonic) and its words of where]. Under the handle's `_lock`.
constexpr size_t kBegan = 0, kBeganText = 1, kSaid = 2, kThread = 3, kPhase = 4, kPhaseSince = 5,
                 kPhaseBegan = 6, kPhaseWhere = 7;

nb::dict requests_under_way(nb::handle self) {
    return handle::dict_attr(self, "_requests_under_way");
}

nb::object slow_kind(Path path, bool login = false) {
    bp::Message m;
    m << "held:" << path_word(path) << (login ? ":slow-login" : ":slow-answer");
    return m.build();
}

nb::object pause_kind(Path path) {
    bp::Message m;
    m << "held:" << path_word(path) << ":login-pause";
    return m.build();
}

nb::object phase_kind(Path path, nb::handle phase) {
    return nb::str("pause").equal(phase) ? pause_kind(path) : slow_kind(path, true);
}

nb::str under_way_key(Path path, bool login) {
    bp::Message m;
    m << path_word(path) << (login ? ":login" : "");
    return nb::borrow<nb::str>(m.build());
}

double clock_now() { return nb::cast<double>(bp::call_time("monotonic")); }

// What the thread `ident` waits for in the agent's login, as the login
// says it (brindlecap.auth): (what, began monotonic, began as a line
// says it, where, seconds), or invalid when it waits for none.
nb::object login_wait_of(nb::handle ident, bool in_login) {
    try {
        nb::object state =
            bp::call_cached("brindlecap.auth.wait_under_way", ident, nb::bool_(in_login));
        if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 5)
            return nb::object();
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(state.ptr(), 0)) ||
            !PyFloat_CheckExact(PyTuple_GET_ITEM(state.ptr(), 1)) ||
            !PyFloat_CheckExact(PyTuple_GET_ITEM(state.ptr(), 4)))
            return nb::object();
        return state;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return nb::object();
    }
}

// The request's deadline, as the line gives it ("120 s"); invalid when the
// setting cannot be read (the request itself then says why).
nb::object deadline_text() {
    try {
        // The setting's name and default as the module loaded them: a
        // template may rebind the module's names, and none of its code runs
        // here.
        nb::object setting = bp::call_cached("brindlecap._platform_http._request_deadline");
        nb::object seconds =
            bp::call_cached("brindlecap._platform_http.deadline_setting", setting[0], setting[1]);
        if (!PyFloat_CheckExact(seconds.ptr())) return nb::object();
        return seconds_text(PyFloat_AS_DOUBLE(seconds.ptr()));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return nb::object();
    }
}

void began(nb::handle self, Path path, bool login) {
    nb::list entry;
    entry.append(nb::float_(clock_now()));
    entry.append(handle::fault_clock());
    entry.append(nb::bool_(false));
    entry.append(nb::int_(PyThread_get_thread_ident()));
    entry.append(nb::none());
    entry.append(nb::none());
    entry.append(nb::float_(0.0));
    entry.append(nb::none());
    LockGuard hold(self.attr("_lock"));
    requests_under_way(self)[under_way_key(path, login)] = entry;
}

// How a wait line said for a request, or for the login before it, ends: at
// its end, after how long; or, once the search is stopping, ended by the
// stop, with nothing after it.
void say_wait_end(bp::Message& line, nb::handle self, Path path, double lasted) {
    if (stopping(self)) {
        line << " was ended at " << handle::fault_clock() << " by the search's stop: no "
             << (path == Path::Submission ? "send" : "poll") << " follows it";
        return;
    }
    line << " ended at " << handle::fault_clock() << ", after " << seconds_text(lasted) << " s";
}

// The line of the login's wait said for `entry` is over; under `_lock`.
void phase_over_locked(nb::handle self, Path path, nb::list entry, double now) {
    nb::object phase = entry[kPhase];
    if (phase.is_none()) return;
    bool pause = nb::str("pause").equal(phase);
    double lasted = now - nb::cast<double>(entry[kPhaseBegan]);
    bp::Message line;
    if (pause)
        line << "The agent's own pause before its next login";
    else
        line << "The agent's " << entry[kPhaseWhere] << " before its next "
             << (path == Path::Submission ? "send" : "poll");
    line << " since " << entry[kPhaseSince];
    say_wait_end(line, self, path, lasted);
    handle::counted_line_over_locked(self, phase_kind(path, phase), line.build());
    entry[kPhase] = nb::none();
}

// The line said for a request that waited long for its answer is over;
// under `_lock`.
void slow_over_locked(nb::handle self, Path path, nb::list entry, double now) {
    double lasted = now - nb::cast<double>(entry[kBegan]);
    bp::Message line;
    line << (path == Path::Submission ? "The send" : "The status poll")
         << " that waited for the platform's answer since " << entry[kBeganText];
    say_wait_end(line, self, path, lasted);
    handle::counted_line_over_locked(self, slow_kind(path, false), line.build());
}

void ended(nb::handle self, Path path, bool login) {
    double now = clock_now();
    LockGuard hold(self.attr("_lock"));
    nb::dict under_way = requests_under_way(self);
    nb::str key = under_way_key(path, login);
    if (!under_way.contains(key)) return;
    nb::list entry = nb::borrow<nb::list>(under_way[key]);
    if (PyDict_DelItem(under_way.ptr(), key.ptr()) != 0) throw nb::python_error();
    if (nb::len(entry) != 8) return;
    phase_over_locked(self, path, entry, now);
    if (login || !bp::truthy(entry[kSaid])) return;
    slow_over_locked(self, path, entry, now);
}

}  // namespace

void request_began(nb::handle self, Path path) { began(self, path, false); }
void request_ended(nb::handle self, Path path) { ended(self, path, false); }
void login_began(nb::handle self, Path path) { began(self, path, true); }
void login_ended(nb::handle self, Path path) { ended(self, path, true); }

LoginUnderWay::~LoginUnderWay() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        login_ended(self_, path_);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("ending a login's wait line");
    }
    PyErr_Restore(t, v, tb);
}

RequestUnderWay::~RequestUnderWay() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        request_ended(self_, path_);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("ending a request's wait line");
    }
    PyErr_Restore(t, v, tb);
}

void under_way_stopped(nb::handle self) {
    double now = clock_now();
    LockGuard hold(self.attr("_lock"));
    nb::dict under_way = requests_under_way(self);
    for (auto [key, value] : under_way) {
        if (!PyList_CheckExact(value.ptr()) || nb::len(value) != 8) continue;
        for (Path path : {Path::Submission, Path::Polling})
            for (bool login : {true, false})
                if (under_way_key(path, login).equal(key)) {
                    nb::list entry = nb::borrow<nb::list>(value);
                    phase_over_locked(self, path, entry, now);
                    if (!login && bp::truthy(entry[kSaid]))
                        slow_over_locked(self, path, entry, now);
                }
    }
    under_way.clear();
}

void say_slow_answers(nb::handle self) {
    // A stopped search's requests are ended: none waits any more.
    if (stopping(self)) return;
    nb::object deadline = deadline_text();
    double now = clock_now();
    // What each request's thread waits for in the agent's login, read
    // before the lock is taken.
    // (A path in its own login step that waits for another thread's login
    // waits for that one.)
    nb::dict waits;
    {
        nb::list threads;
        {
            LockGuard hold(self.attr("_lock"));
            for (auto [key, entry] : requests_under_way(self))
                if (PyList_CheckExact(entry.ptr()) && nb::len(entry) == 8)
                    threads.append(nb::make_tuple(key, entry[kThread]));
        }
        for (nb::handle pair : threads) {
            bool in_login =
                PyUnicode_Check(pair[0].ptr()) && bp::truthy(pair[0].attr("endswith")(":login"));
            nb::object state = login_wait_of(pair[1], in_login);
            if (state.is_valid()) waits[pair[0]] = state;
        }
    }
    nb::list said;
    {
        LockGuard hold(self.attr("_lock"));
        nb::dict under_way = requests_under_way(self);
        for (Path path : {Path::Submission, Path::Polling}) {
            for (bool login : {true, false}) {
                nb::str key = under_way_key(path, login);
                if (!under_way.contains(key)) continue;
                nb::list entry = nb::borrow<nb::list>(under_way[key]);
                if (nb::len(entry) != 8) continue;
                bool sends = path == Path::Submission;
                // (Polls under way in their own threads go on while the
                // polling thread waits: no other poll starts.)
                const char* meanwhile = sends ? "; no other pass is sent meanwhile"
                                              : "; no other poll starts meanwhile";
                nb::object state = waits.contains(key) ? nb::object(waits[key]) : nb::object();
                if (state.is_valid()) {
                    // The path's thread waits in the agent's login: its own
                    // pause, or a login request; said as that, not as the
                    // request that follows.
                    nb::object phase = state[0];
                    double phase_began = nb::cast<double>(state[1]);
                    if (!entry[kPhase].is_none() &&
                        (!phase.equal(entry[kPhase]) ||
                         phase_began != nb::cast<double>(entry[kPhaseBegan])))
                        phase_over_locked(self, path, entry, now);
                    if (!entry[kPhase].is_none() || now - phase_began < kSlowAnswerSeconds)
                        continue;
                    bool pause = nb::str("pause").equal(phase);
                    bp::Message line;
                    line << (sends ? "The submissions wait" : "The status polls wait");
                    if (pause)
                        line << " for the agent's own pause before its next login since "
                             << state[2]
                             << " (after logins in a row whose tokens the platform refused, the "
                                "agent pauses 1, 2, 4 ... up to 60 s before the next, here "
                             << seconds_text(nb::cast<double>(state[4]))
                             << " s; no request is under way meanwhile)";
                    else
                        line << " for the agent's " << state[3] << " since " << state[2]
                             << " (a login request waits at most "
                             << seconds_text(nb::cast<double>(state[4])) << " s)";
                    line << meanwhile;
                    nb::object text = line.build();
                    entry[kPhase] = phase;
                    entry[kPhaseSince] = state[2];
                    entry[kPhaseBegan] = state[1];
                    entry[kPhaseWhere] = state[3];
                    handle::counted_line_locked(self, phase_kind(path, phase), text);
                    said.append(text);
                    continue;
                }
                if (!entry[kPhase].is_none()) {
                    // The login's wait is over: the request, if it is
                    // what follows, is timed from here.
                    phase_over_locked(self, path, entry, now);
                    entry[kBegan] = nb::float_(now);
                    entry[kBeganText] = handle::fault_clock();
                }
                if (login || bp::truthy(entry[kSaid])) continue;
                if (now - nb::cast<double>(entry[kBegan]) < kSlowAnswerSeconds) continue;
                bp::Message line;
                line << (sends ? "The submissions wait" : "The status polls wait")
                     << " for the platform's answer to a " << (sends ? "send" : "poll") << " since "
                     << entry[kBeganText];
                if (deadline.is_valid())
                    line << " (a request waits at most its deadline, " << deadline << " s)";
                line << meanwhile;
                nb::object text = line.build();
                entry[kSaid] = nb::bool_(true);
                handle::counted_line_locked(self, slow_kind(path, login), text);
                said.append(text);
            }
        }
    }
    for (nb::handle text : said) log_line(glob("logger"), "warning", "%s", text);
}

}  // namespace brindlecap::search::submission::held
