// Sending one queued payload from the search handle: the idempotency key and
// attempt row written before the send, the send, and the fate of the payload
// after each kind of outcome (accepted, given back, retried, given up).

#include <algorithm>

#include "../handle/data_faults.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "backoff.hpp"
#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// ---------------------------------------------------------- key and attempt

nb::object ensure_idempotency_key(nb::handle self, nb::handle payload) {
    (void)self;
    nb::object key = dict_get(payload, "idempotency_key");
    if (truthy(key)) return key;
    nb::dict body;
    nb::object pool = dict_get(payload, "signal_pool_name");
    if (!truthy(pool)) pool = dict_get(payload, "signal_pool_id");
    nb::object body_value = glob("_submission_idempotency_body_value");
    for (nb::handle name : glob("_SIGNAL_SUBMIT_KWARGS")) {
        if (nb::str(name).equal(nb::str("idempotency_key")) || !contains(payload, name)) continue;
        body[name] = body_value(name, payload[name], pool);
    }
    key = bp::module_attr("brindlecap.submit", "SignalServiceClient")
              .attr("_idempotency_key_for_body")(body);
    payload[nb::str("idempotency_key")] = key;
    return key;
}

// (signal pool, strategy pool) of a payload by its submission type.
std::pair<nb::object, nb::object> pools_of(nb::handle payload, nb::handle kind) {
    nb::object signal_pool = nb::none(), strategy_pool = nb::none();
    if (kind.equal(nb::str("signal"))) {
        signal_pool = dict_get(payload, "signal_pool_name");
        if (!truthy(signal_pool)) signal_pool = dict_get(payload, "signal_pool_id");
    }
    if (kind.equal(nb::str("strategy"))) strategy_pool = dict_get(payload, "strategy_pool_id");
    return {signal_pool, strategy_pool};
}

nb::object payload_text(nb::handle payload) {
    return glob("_serialize_submission_payload")(glob("_submission_payload_for_storage")(payload));
}

void record_attempt_started(nb::handle self, nb::handle payload) {
    nb::object key = self.attr("_ensure_submission_idempotency_key")(payload);
    if (!persistent(self)) return;
    nb::object kind = payload["submission_type"];
    auto [signal_pool, strategy_pool] = pools_of(payload, kind);
    nb::object text = payload_text(payload);
    LockGuard hold(self.attr("_tracker_write_lock"));
    try {
        nb::object attempt_id = self.attr("_tracker")
                                    .attr("record_submission_attempt_started")(
                                        payload["eval_id"], kind, key, payload["era_number"], text,
                                        nb::arg("signal_pool_id") = signal_pool,
                                        nb::arg("strategy_pool_id") = strategy_pool);
        payload[nb::str("_submission_attempt_id")] = attempt_id;
        payload[nb::str("_submission_attempt_recorded")] = true;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        try {
            self.attr("_tracker").attr("_conn").attr("rollback")();
        } catch (nb::python_error& r) {
            if (!ordinary(r)) throw;
            log_line(bp::call("logging.getLogger", glob("__name__")), "warning",
                     "submission attempt rollback failed after record-start error: %s",
                     bp::caught_value(r));
        }
        throw;
    }
}

bool attempt_recorded(nb::handle self, nb::handle payload) {
    (void)self;
    if (truthy(dict_get(payload, "_submission_attempt_recorded"))) return true;
    return !dict_get(payload, "_submission_attempt_id").is_none();
}

bool has_source_row(nb::handle payload) {
    return !dict_get(payload, "_queue_id").is_none() || !dict_get(payload, "retry_id").is_none();
}

bool has_persistent_source(nb::handle self, nb::handle payload) {
    return persistent(self) && has_source_row(payload);
}

// ---------------------------------------------------- local rejection, deferral

nb::object local_rejected_submission_id(nb::handle self, nb::handle payload) {
    (void)self;
    nb::object kind = payload["submission_type"];
    nb::object eval_id = payload["eval_id"];
    nb::object part = dict_get(payload, "_submission_attempt_id");
    if (part.is_none()) {
        nb::object key = dict_get(payload, "idempotency_key");
        nb::object text = key.is_none() && !contains(payload, "idempotency_key")
                              ? nb::str("unknown")
                              : bp::str_of(key);
        part = text[nb::slice(nb::int_(-16), nb::none(), nb::none())];
    }
    return nb::str("local-rejected-") + bp::str_of(kind) + nb::str("-") + bp::str_of(eval_id) +
           nb::str("-") + bp::str_of(part);
}

bool record_local_rejection(nb::handle self, nb::handle payload, nb::handle reason) {
    if (!persistent(self) || !truthy(self.attr("_submission_attempt_recorded")(payload)))
        return false;
    nb::object kind = payload["submission_type"];
    nb::object submission_id = self.attr("_local_rejected_submission_id")(payload);
    nb::object sim_id = dict_get(payload, "sim_id");
    if (!truthy(sim_id))
        sim_id = tracking("_synthetic_submission_sim_id")(payload["eval_id"], kind);
    auto [signal_pool, strategy_pool] = pools_of(payload, kind);
    nb::object strategy_signal =
        kind.equal(nb::str("strategy")) ? dict_get(payload, "strategy_signal_pool") : nb::none();
    nb::object table = tracking("_submission_table")(kind, "status");
    try {
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object tracker = self.attr("_tracker");
        nb::object row =
            tracker.attr("_conn")
                .attr("execute")(nb::str("SELECT 1 FROM ") + nb::str(table) +
                                     nb::str(" WHERE submission_id=? AND author_id=?"),
                                 nb::make_tuple(submission_id, tracker.attr("_author_id")))
                .attr("fetchone")();
        if (row.is_none()) {
            tracker.attr("record_submission")(payload["eval_id"], kind, submission_id,
                                              payload["era_number"], nb::arg("sim_id") = sim_id,
                                              nb::arg("signal_pool_id") = signal_pool,
                                              nb::arg("strategy_pool_id") = strategy_pool,
                                              nb::arg("strategy_signal_pool") = strategy_signal);
            tracker.attr("mark_submitted")(payload["eval_id"], nb::arg("eval_type") = kind);
        }
        bp::module_attr("brindlecap.submission_status_notify", "notify_submission_status")(
            submission_id, "signal_is_rejected", nb::arg("tracker") = tracker,
            nb::arg("data_dir") = nb::getattr(tracker, "_data_dir", nb::none()),
            nb::arg("rejection_reason") = reason, nb::arg("require_tracker") = true);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        self.attr("_record_background_failure")("submission", "record_local_submission_rejection",
                                                bp::caught_value(e), nb::arg("backoff") = true);
        return false;
    }
    return true;
}

// `retry_after` (wall-clock seconds, or None for at once) is when the retry
// is due.
bool defer_recorded_attempt_at(nb::handle self, nb::handle payload, nb::handle reason,
                               nb::handle retry_after) {
    if (!persistent(self) || !truthy(self.attr("_submission_attempt_recorded")(payload)))
        return false;
    try {
        if (has_source_row(payload)) {
            self.attr("_enqueue_retry_payload")(payload, reason,
                                                nb::arg("retry_after") = retry_after);
            return true;
        }
        nb::object kind = payload["submission_type"];
        nb::object text = payload_text(payload);
        auto [signal_pool, strategy_pool] = pools_of(payload, kind);
        {
            LockGuard hold(self.attr("_tracker_write_lock"));
            self.attr("_tracker")
                .attr("enqueue_retry")(payload["eval_id"], kind, text, payload["era_number"],
                                       reason, nb::arg("signal_pool_id") = signal_pool,
                                       nb::arg("strategy_pool_id") = strategy_pool,
                                       nb::arg("retry_after") = retry_after);
        }
        self.attr("_update_submission_counts")();
        return true;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        self.attr("_record_background_failure")("submission", "defer_recorded_submission_attempt",
                                                bp::caught_value(e), nb::arg("backoff") = true);
        return false;
    }
}

bool defer_recorded_attempt(nb::handle self, nb::handle payload, nb::handle reason) {
    return defer_recorded_attempt_at(self, payload, reason, nb::none());
}

// ------------------------------------------------------------ one payload

// Drops the payload of a superseded handle that has no recorded attempt:
// true when it was dropped (the caller returns at once).
bool superseded(nb::handle self, nb::handle payload) {
    if (!truthy(self.attr("_replacement_abort_requested")())) return false;
    if (truthy(self.attr("_submission_attempt_recorded")(payload))) return false;
    self.attr("_drop_replacement_aborted_payload")(payload);
    return true;
}

void clear_backoff_locked(nb::handle self) {
    nb::setattr(self, "_submission_backoff", nb::bool_(false));
    nb::setattr(self, "_submission_backoff_seconds", nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, "_submission_backoff_until", nb::float_(0.0));
}

void give_up_counts(nb::handle self, bool clear_backoff) {
    LockGuard hold(self.attr("_lock"));
    nb::setattr(self, "_submission_discarded", self.attr("_submission_discarded") + nb::int_(1));
    nb::setattr(self, "_submission_rejected", self.attr("_submission_rejected") + nb::int_(1));
    if (clear_backoff) clear_backoff_locked(self);
}

void finish_source(nb::handle self, nb::handle payload) {
    nb::object queue_id = dict_get(payload, "_queue_id");
    if (truthy(self.attr("_delete_claimed_submission_source")(payload)) || queue_id.is_none())
        return;
    LockGuard hold(self.attr("_lock"));
    self.attr("_finished_queue_ids").attr("add")(queue_id);
}

double monotonic() { return nb::cast<double>(bp::call("time.monotonic")); }

// One back-off step of the submission path: it holds back for the period in
// force, which doubles (up to the longest wait); returns that period.
double backoff_step(nb::handle self) {
    LockGuard hold(self.attr("_lock"));
    double period =
        nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_seconds")));
    nb::setattr(self, "_submission_backoff", nb::bool_(true));
    nb::setattr(self, "_submission_backoff_seconds", nb::float_(backoff::next_period(period)));
    nb::setattr(self, "_submission_backoff_until", nb::float_(monotonic() + period));
    return period;
}

// The pause between two tries of the submission path.
double submission_pause() {
    return nb::cast<double>(bp::builtin("float")(glob("SUBMISSION_POLL_INTERVAL")));
}

// The wait the platform asked for (`asked`, its Retry-After or retry_after;
// None: it asked for none), as the submission path holds back for it: in
// place of a back-off step, the period left as it is. Without an ask, one
// back-off step. Returns the wait.
double asked_or_backoff_step(nb::handle self, nb::handle asked) {
    double seconds = 0.0;
    if (!asked_seconds(asked, seconds)) return backoff_step(self);
    double wait = backoff::asked_wait(seconds, submission_pause());
    LockGuard hold(self.attr("_lock"));
    nb::setattr(self, "_submission_backoff", nb::bool_(true));
    nb::setattr(self, "_submission_backoff_until", nb::float_(monotonic() + wait));
    return wait;
}

// Gives back a payload that did not reach the service: the claim on its
// row released (a retry row waits `period` seconds first), an in-memory
// payload queued again (behind the others). `behind_others`: a queue row
// waits `period` seconds too, behind the other queue rows, as a retry row
// with the retries it had (none); `behind_retries`: a retry row goes behind
// the other retry rows too, with the retries it had: a pass that the
// platform fails every time (a fault of that payload alone) then holds no
// other pass back. Runs under the tracker's write lock.
void give_back_locked(nb::handle self, nb::handle payload, nb::handle kind, double period,
                      const char* reason = "network_error", bool behind_others = false,
                      bool behind_retries = false) {
    nb::object queue_id = dict_get(payload, "_queue_id");
    nb::object retry_id = dict_get(payload, "retry_id");
    bool store = persistent(self);
    try {
        double now = nb::cast<double>(bp::call("time.time"));
        if (!retry_id.is_none() && store && behind_retries) {
            self.attr("_update_claimed_retry_payload")(payload, payload_text(payload), reason,
                                                       nb::int_(queue::retry_count_of(payload)),
                                                       nb::float_(now + period));
        } else if (!retry_id.is_none() && store) {
            self.attr("_defer_claimed_retry_payload")(payload, now + period, reason);
        } else if (!queue_id.is_none() && store && behind_others) {
            self.attr("_move_claimed_queue_to_retry")(payload, payload_text(payload), reason,
                                                      nb::float_(now + period));
        } else if (!queue_id.is_none() && store) {
            self.attr("_defer_claimed_queue_payload")(payload);
        } else {
            self.attr("_tracker")
                .attr("requeue_submission")(dict_get(payload, "eval_id"), kind,
                                            payload_text(payload), dict_get(payload, "era_number"));
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        self.attr("_record_background_failure")("submission", "requeue_submission",
                                                bp::caught_value(e), nb::arg("backoff") = true);
    }
    if (!(store && (!retry_id.is_none() || !queue_id.is_none()))) {
        self.attr("_submission_queue").attr("put")(bp::builtin("dict")(payload));
        self.attr("_submission_wakeup").attr("set")();
    }
}

// A send that goes back where it came from, unchanged and spending no
// retry, for `reason`: given back under the search's write lock (unless a
// newer search took the pass over), then one submission cycle's pause.
void given_back_for_a_cycle(nb::handle self, nb::handle payload, nb::handle kind,
                            const char* reason) {
    double pause = submission_pause();
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        give_back_locked(self, payload, kind, pause, reason);
    }
    glob("_submission_backoff_sleep")(pause);
    self.attr("_update_submission_counts")();
}

// A text as long as a line may quote it.
nb::object cut_text(nb::handle text) {
    constexpr Py_ssize_t kMostChars = 200;
    nb::str plain = bp::escaped_text(bp::str_of(text));
    if (nb::len(plain) <= static_cast<size_t>(kMostChars)) return std::move(plain);
    return plain[nb::slice(nb::int_(0), nb::int_(kMostChars), nb::none())] + nb::str("...");
}

// The pass a line of the submission path holds: its idempotency key (the
// same at every send of it), or its evaluation before it has one.
nb::object pass_key(nb::handle payload) {
    nb::object key = dict_get(payload, "idempotency_key");
    if (truthy(key)) return bp::str_of(key);
    return nb::str("eval:") + bp::str_of(dict_get(payload, "submission_type")) + nb::str(":") +
           bp::str_of(dict_get(payload, "eval_id"));
}

// Whether an error of the send pipeline is a redirect it was answered with
// (read as no answer).
bool redirected(nb::handle exc) {
    nb::object code = bp::getattr_or(exc, "status_code", nb::none());
    if (!PyLong_CheckExact(code.ptr())) return false;
    long long number = PyLong_AsLongLong(code.ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return number >= 300 && number <= 399;
}

// The HTTP status of a server error the send pipeline raised (0: no answer).
long long server_error_code(nb::handle exc) {
    nb::object code = bp::getattr_or(exc, "status_code", nb::none());
    if (!PyLong_CheckExact(code.ptr())) return 0;
    long long number = PyLong_AsLongLong(code.ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return number >= 500 ? number : 0;
}

// The payload waits, then goes again as it was, its key with it: the
// platform could not answer it yet. Holds the submission path back by one
// back-off step or, when a server error asked for a wait (its Retry-After;
// `ask`), by that wait in place of the step, the period left as it is: the
// step grows only while no readable ask comes, so a platform that asks 20 s
// at each answer is tried again every 20 s. The pass spends no retry.
// Returns the wait (`step`: the back-off's step taken, 0 for none).
double held_back_by_platform(nb::handle self, nb::handle payload, nb::handle kind,
                             const held::Ask& ask, bool server_error, double& step, bool& kept,
                             const char* reason, bool behind_others = false,
                             bool behind_retries = false) {
    LockGuard hold(self.attr("_tracker_write_lock"));
    kept = false;
    if (superseded(self, payload)) return 0.0;
    double wait = 0.0;
    if (server_error && ask.readable) {
        step = 0.0;
        wait = backoff::asked_wait(ask.seconds, submission_pause());
        LockGuard state(self.attr("_lock"));
        nb::setattr(self, "_submission_backoff", nb::bool_(true));
        nb::setattr(self, "_submission_backoff_until", nb::float_(monotonic() + wait));
    } else {
        step = backoff_step(self);
        wait = step;
    }
    give_back_locked(self, payload, kind, wait, reason, behind_others, behind_retries);
    kept = true;
    return wait;
}

// The payload did not reach the service, or the service failed on it (a
// 5xx answer, `exc`), or a redirect answered it: it waits and is sent
// again, after one back-off step or, when a server error asked for a longer
// wait (its Retry-After), after that, behind the other passes (the fault may
// be of that payload alone). On a fault of the machine (`machine`) the wait
// is the short one the fault's record has set, not a doubling back-off, and
// the fault's own line says it; the payload keeps its place (no fault of
// its own).
void transport_failure(nb::handle self, nb::handle payload, nb::handle kind, bool machine = false,
                       nb::handle exc = nb::handle()) {
    if (machine) {
        double period;
        {
            LockGuard hold(self.attr("_tracker_write_lock"));
            if (superseded(self, payload)) return;
            period =
                nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_seconds")));
            give_back_locked(self, payload, kind, period);
        }
        glob("_submission_backoff_sleep")(period);
        self.attr("_update_submission_counts")();
        return;
    }
    long long code = server_error_code(exc);
    held::Ask ask = code ? held::ask_of(exc) : held::Ask{};
    double step = 0.0;
    bool kept = false;
    double wait = held_back_by_platform(self, payload, kind, ask, code != 0, step, kept,
                                        code ? "server_error" : "network_error", true, true);
    if (!kept) return;
    bp::Message what;
    if (code)
        what << "the platform's server errors (HTTP " << code << ")";
    else if (redirected(exc))
        // Its words are bounded (the Location cut short), and end on what
        // to correct.
        what << "sends that get no answer (" << bp::escaped_text(bp::str_of(exc)) << ")";
    else
        what << "sends that get no answer (" << cut_text(exc) << ")";
    held::held_back(self, held::Path::Submission,
                    code ? held::Cause::ServerError : held::Cause::NoAnswer, what.build(), wait,
                    held::wait_why(wait, step, ask), pass_key(payload));
    glob("_submission_backoff_sleep")(wait);
    self.attr("_update_submission_counts")();
}

// The payload's try ended the submission path: a wait on a fault of the
// machine gave up, or the search stopped or failed meanwhile (or the path
// failed too often in a row). The payload goes back at once, its claim
// released, so that the next search sends it without waiting out the lease;
// the caller's error then goes on and ends the path.
void give_back_at_end(nb::handle self, nb::handle payload, nb::handle kind) {
    try {
        {
            LockGuard hold(self.attr("_tracker_write_lock"));
            if (!superseded(self, payload)) give_back_locked(self, payload, kind, 0.0);
        }
        self.attr("_update_submission_counts")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_line(bp::call("logging.getLogger", glob("__name__")), "warning",
                 "submission payload not given back as the submission path ended: %s",
                 bp::caught_value(e));
    }
}

// A refusal the service expects to lift by itself (a request time-out): the
// payload keeps its key and waits at least as long as the service asked.
// Sending it again later is safe: the key makes the service answer with the
// first submission, never a second one.
bool transient_refusal(long long code) { return code == 408; }

// A rate limit (429) is no verdict on the pass, and no failure of it: the
// platform did not look at it. The pass spends no retry: it goes back where
// it came from (its retry row keeps its count), and the whole submission
// path waits what the platform asked (its Retry-After, as seconds or a
// date, or the body's retry_after, at most the longest wait) in place of a
// back-off step, or one back-off step when it asked for nothing or in words
// that do not read. One counted line says so while it lasts.
void rate_limited(nb::handle self, nb::handle payload, nb::handle kind, nb::handle exc) {
    held::Ask ask = held::ask_of(exc);
    double wait;
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        wait = asked_or_backoff_step(self, nb::getattr(exc, "retry_after", nb::none()));
        give_back_locked(self, payload, kind, wait, "rate_limited");
    }
    held::held_back(self, held::Path::Submission, held::Cause::RateLimit, nb::none(), wait,
                    held::wait_why(wait, ask.readable ? 0.0 : wait, ask), pass_key(payload));
    glob("_submission_backoff_sleep")(wait);
    self.attr("_update_submission_counts")();
}

// The platform answered a send (a verdict, an id): the pass is held no
// more, and a line of the path held back that holds no other pass says it
// is over.
void platform_answered_send(nb::handle self, nb::handle payload) {
    nb::setattr(self, "_send_token_refusals", nb::int_(0));
    held::answered(self, held::Path::Submission, pass_key(payload));
}

// The platform refuses the agent, not the pass: a token that a new login
// does not make good, a login it refuses or answers without a token, a
// wallet it does not know. No verdict on the pass: it goes back where it
// came from with its key, spends no retry, and the path waits its back-off's
// step; its line (`what`) says what refuses and what to do.
void agent_refused(nb::handle self, nb::handle payload, nb::handle kind, nb::handle what,
                   const char* sort) {
    double step = 0.0;
    bool kept = false;
    double wait =
        held_back_by_platform(self, payload, kind, held::Ask{}, false, step, kept, "agent_refused");
    if (!kept) return;
    held::held_back(self, held::Path::Submission, held::Cause::AgentRefused, what, wait,
                    held::wait_why(wait, step, held::Ask{}), pass_key(payload), nb::str(sort));
    glob("_submission_backoff_sleep")(wait);
    self.attr("_update_submission_counts")();
}

// A server address as a line shows it (without what a URL's user part
// holds).
nb::object shown_address(nb::handle url) {
    try {
        nb::object shown = bp::call_cached("brindlecap.auth._shown_url", url);
        if (PyUnicode_Check(shown.ptr())) return shown;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
    return nb::str("?");
}

// The address the agent's wallet logs in at, when its session says it.
nb::object login_address() {
    try {
        nb::object auth = glob("_submission_auth_obj")();
        nb::object url = bp::getattr_or(auth, "_server_url", nb::none());
        if (PyUnicode_Check(url.ptr())) return url;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
    return nb::none();
}

nb::object send_address() {
    try {
        nb::object url = glob("_resolve_signal_service_url")();
        if (PyUnicode_Check(url.ptr())) return url;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
    return nb::none();
}

bool same_address(nb::handle a, nb::handle b) {
    return a.attr("rstrip")("/").equal(b.attr("rstrip")("/"));
}

}  // namespace

nb::object held::login_refusal(nb::handle exc, const char*& sort) {
    nb::object reason = bp::getattr_or(exc, "reason", nb::none());
    nb::object code = bp::getattr_or(exc, "status_code", nb::none());
    nb::object where = login_address();
    if (where.is_none()) where = send_address();
    nb::object shown = where.is_none() ? nb::object(nb::str("?")) : shown_address(where);
    bp::Message what;
    sort = "login";
    if (PyLong_CheckExact(code.ptr()) && code.equal(nb::int_(404))) {
        what << "the platform at " << bp::Repr{shown} << ", which does not know the agent's wallet"
             << " (its login answered HTTP 404 " << cut_text(reason)
             << "): register() there, or set server_url to the platform the wallet was "
                "registered at";
        sort = "wallet";
    } else if (reason.equal(nb::str("not_authenticated"))) {
        what << "the agent's missing login (" << cut_text(exc) << ")";
    } else if (reason.equal(nb::str("protocol_error"))) {
        what << "the agent's logins at " << bp::Repr{shown}
             << ", which the platform answers without a usable token (" << cut_text(exc) << ")";
    } else {
        what << "the platform's refusals of the agent's logins at " << bp::Repr{shown} << " (";
        if (PyLong_CheckExact(code.ptr())) what << "HTTP " << code << " ";
        what << cut_text(reason) << ": " << cut_text(exc) << ")";
    }
    return what.build();
}

namespace {

// A login that failed before the send (its AuthError): what refuses, for
// the path's line.
void login_refused(nb::handle self, nb::handle payload, nb::handle kind, nb::handle exc) {
    const char* sort = "login";
    nb::object what = held::login_refusal(exc, sort);
    agent_refused(self, payload, kind, what, sort);
}

// A 401 to a send: the platform no longer takes the agent's token. The
// first in a row is what a token that expired on the platform's clock gets:
// the pass goes back at once, and the next send logs in anew. One that a
// new login does not lift holds the path back on its line: the token is
// refused whatever the login, or it is another platform's (the wallet
// logs in at another address than the one the search sends to).
void token_refused(nb::handle self, nb::handle payload, nb::handle kind, nb::handle reason) {
    long long row = 0;
    nb::object before = bp::getattr_or(self, "_send_token_refusals", nb::int_(0));
    if (PyLong_CheckExact(before.ptr())) row = PyLong_AsLongLong(before.ptr());
    if (row < 0 || PyErr_Occurred()) {
        PyErr_Clear();
        row = 0;
    }
    // A token the platform took for a request before it refused it starts
    // a new row: the login that gave it did its work, and a platform that
    // refuses now and then costs a login per refusal, not a back-off.
    bool taken = row > 0 && held::refused_token_was_taken();
    nb::setattr(self, "_send_token_refusals", nb::int_(taken ? 1 : row + 1));
    if (row == 0 || taken) {
        if (taken) held::token_taken_then_refused(self, held::Path::Submission, reason);
        given_back_for_a_cycle(self, payload, kind, "token_refused");
        return;
    }
    nb::object login_at = login_address();
    nb::object send_to = send_address();
    bp::Message what;
    const char* sort = "token";
    if (!login_at.is_none() && !send_to.is_none() && !same_address(login_at, send_to)) {
        nb::object there = shown_address(send_to), home = shown_address(login_at);
        what << "the platform at " << bp::Repr{there}
             << ", which refuses the token of the agent's login at " << bp::Repr{home}
             << " (HTTP 401 " << cut_text(reason) << "): register() at " << bp::Repr{there}
             << ", or set server_url back to " << bp::Repr{home}
             << ", the platform the wallet belongs to";
        sort = "wallet";
    } else {
        what << "the platform's refusals of the agent's token (HTTP 401 " << cut_text(reason)
             << "), which a new login does not lift";
    }
    agent_refused(self, payload, kind, what.build(), sort);
}

// The client-manifest fields of a payload, as a tuple.
nb::object manifest_fields_of(nb::handle payload) {
    nb::list values;
    for (nb::handle name : glob("_CLIENT_MANIFEST_FIELDS"))
        values.append(payload.attr("get")(name));
    return nb::tuple(values);
}

// What the synced manifest tells of the data a pass was scored on: the
// files its evaluation read, each with the SHA-256 it had then, are still
// those it lists (Current), or other ones (Other), or it cannot tell now
// (Unknown: no manifest to read, or one that cannot be read as it stands).
// A pass that does not say what it was scored on (queued before it was kept
// with the pass) is taken as scored on other data.
enum class ScoredOn { Current, Other, Unknown };

ScoredOn scored_on(nb::handle self, nb::handle payload) {
    nb::object scored = dict_get(payload, "scored_files_sha256");
    if (!PyUnicode_Check(scored.ptr())) return ScoredOn::Other;
    nb::object mgr = self.attr("_sync_mgr");
    nb::object get_manifest =
        mgr.is_none() ? nb::none() : nb::getattr(mgr, "get_manifest", nb::none());
    if (!PyCallable_Check(get_manifest.ptr())) return ScoredOn::Unknown;
    try {
        nb::object digest = manifest_files_digest(manifest_to_read(mgr, get_manifest),
                                                  dict_get(payload, "named_universe"));
        if (!PyUnicode_Check(digest.ptr())) return ScoredOn::Unknown;
        return digest.equal(scored) ? ScoredOn::Current : ScoredOn::Other;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return ScoredOn::Unknown;
    }
}

// Whether the handle's sync manager can sync at all (a refresh after a
// resync-required refusal needs it).
bool can_sync(nb::handle self) {
    nb::object mgr = self.attr("_sync_mgr");
    if (mgr.is_none()) return false;
    return PyCallable_Check(nb::getattr(mgr, "sync", nb::none()).ptr());
}

// The synced manifest's path, as the sync manager has its data directory.
nb::object manifest_path(nb::handle self) {
    nb::object mgr = self.attr("_sync_mgr");
    nb::object dir = mgr.is_none() ? nb::none() : nb::getattr(mgr, "data_dir", nb::none());
    if (!PyUnicode_Check(dir.ptr())) dir = nb::getattr(self, "_data_dir", nb::none());
    if (!PyUnicode_Check(dir.ptr())) return nb::str("manifest.json");
    while (nb::len(dir) > 1 && truthy(dir.attr("endswith")("/")))
        dir = dir[nb::slice(nb::int_(0), nb::int_(-1), nb::none())];
    return dir + nb::str("/manifest.json");
}

// A pass refused for the manifest's fields it carries, while the data it
// was scored on is still the era's as far as the synced manifest tells: the
// sync has not brought the fields the platform asks for (it wrote the same
// again, it failed, or the manifest cannot be read now). It is no verdict
// on the pass: the pass keeps the fields it was scored with (sent as they
// are, the platform tells again), goes back spending no retry, behind the
// other passes, and the submission path waits one back-off step (the one
// the failed sync's record took already, when it took one: `stepped`); the
// manifest's line says why, until a send goes through.
void held_for_refused_manifest(nb::handle self, nb::handle payload, nb::handle kind,
                               nb::handle refused_with, bool had_fields, nb::handle why,
                               bool stepped) {
    double step;
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        nb::object names = glob("_CLIENT_MANIFEST_FIELDS");
        Py_ssize_t i = 0;
        for (nb::handle name : names) {
            nb::object value = refused_with[nb::int_(i++)];
            if (value.is_none())
                payload.attr("pop")(name, nb::none());
            else
                payload[name] = value;
        }
        step = 0.0;
        if (stepped) {
            LockGuard state(self.attr("_lock"));
            double until =
                nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_until")));
            step = until - monotonic();
        }
        // A record that took no step (a fault of the machine waits on its
        // own line) leaves the step to take here.
        if (!(step > 0.0)) step = backoff_step(self);
        give_back_locked(self, payload, kind, step, "resync_required", true, true);
    }
    bp::Message what;
    what << "the platform refuses passes scored on synced file 'manifest.json' at path "
         << manifest_path(self);
    if (had_fields)
        what << " as version " << bp::str_of(refused_with[nb::int_(0)]) << " of market "
             << bp::str_of(refused_with[nb::int_(1)]) << ", era "
             << bp::str_of(refused_with[nb::int_(2)]);
    else
        what << " sent without its fields";
    what << " (resync_required), and " << why;
    handle::manifest_refused(self, what.build());
    glob("_submission_backoff_sleep")(step);
    self.attr("_update_submission_counts")();
}

void rejection(nb::handle self, nb::handle payload, nb::handle exc) {
    nb::object details = exc.attr("details");
    if (!PyDict_Check(details.ptr())) details = nb::dict();
    nb::object reason = exc.attr("reason");
    if (!truthy(reason)) reason = details.attr("get")("error");
    if (!truthy(reason)) reason = nb::str("unknown");
    nb::object body = nb::getattr(exc, "body", nb::none());
    auto code_is = [&](long long want) { return exc.attr("status_code").equal(nb::int_(want)); };
    if (code_is(403) && truthy(glob("_is_resync_required_rejection")(reason, details, body))) {
        // Sent without the manifest's fields (the manifest broken as it went
        // out), the pass was scored on whole data all the same: once the
        // sync has refreshed the fields it is sent again, not discarded as a
        // pass scored on a stale manifest. So is one whose data the synced
        // manifest still lists, file for file (a manifest refreshed under the
        // same era): only its fields were behind. Only a pass whose data the
        // synced manifest no longer lists is given up; while the sync does
        // not bring other fields, or cannot tell, the pass is kept.
        bool syncs = can_sync(self);
        bool had_fields = truthy(glob("_submission_client_manifest_complete")(payload));
        nb::object refused_with = manifest_fields_of(payload);
        bool refreshed = false;
        nb::object sync_error;
        try {
            refreshed = truthy(
                glob("_refresh_payload_after_resync_required")(payload, self.attr("_sync_mgr")));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            sync_error = bp::caught_value(e);
            self.attr("_record_background_failure")("submission", "resync_required_sync",
                                                    sync_error, nb::arg("backoff") = true);
        }
        if (refreshed && !had_fields) {
            {
                LockGuard hold(self.attr("_tracker_write_lock"));
                if (superseded(self, payload)) return;
                give_back_locked(self, payload, payload["submission_type"], 0.0, "resync_required");
            }
            self.attr("_update_submission_counts")();
            return;
        }
        ScoredOn on = syncs ? scored_on(self, payload) : ScoredOn::Other;
        bool moved = !manifest_fields_of(payload).equal(refused_with);
        if (refreshed && on == ScoredOn::Current && moved) {
            {
                LockGuard hold(self.attr("_tracker_write_lock"));
                if (superseded(self, payload)) return;
                // Its refreshed fields go with it: a queue row given back
                // keeps the text it was queued with, which holds the old
                // ones, so it goes on as a retry row holding the new text.
                give_back_locked(self, payload, payload["submission_type"], 0.0, "resync_required",
                                 true);
            }
            self.attr("_update_submission_counts")();
            return;
        }
        if (syncs && on != ScoredOn::Other) {
            nb::object why;
            if (sync_error.is_valid())
                why = nb::str("the sync failed: ") + cut_text(sync_error);
            else if (!refreshed || on == ScoredOn::Unknown)
                why = nb::str("the synced manifest cannot be read now");
            else
                why = nb::str("the sync gives the same");
            held_for_refused_manifest(self, payload, payload["submission_type"], refused_with,
                                      had_fields, why, sync_error.is_valid());
            return;
        }
        if (refreshed) {
            {
                LockGuard hold(self.attr("_tracker_write_lock"));
                if (superseded(self, payload)) return;
                give_up_counts(self, true);
                self.attr("_record_local_submission_rejection")(
                    payload,
                    "submission_403: resync_required; synced manifest and discarded stale MI "
                    "payload");
                self.attr("_append_error")(
                    "submission 403: resync_required; synced manifest and discarded stale MI "
                    "payload");
                finish_source(self, payload);
            }
            // The sync moved on to other data: no manifest's fields hold
            // the sends back any more.
            handle::manifest_agreed(self);
            self.attr("_update_submission_counts")();
            return;
        }
    }
    // The wait of a refusal that lifts by itself, said once the pass is
    // written back.
    nb::object refusal_wait, refusal_why;
    double refusal_seconds = 0.0;
    bool given_up = false;
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        long long number = -1;
        try {
            number = nb::cast<long long>(exc.attr("status_code"));
        } catch (const nb::cast_error&) {
        }
        nb::object ban_expiry = details.attr("get")("ban_expiry");
        if (code_is(401)) {
            self.attr("_enqueue_retry_payload")(payload, reason);
        } else if (code_is(403) && !ban_expiry.is_none()) {
            self.attr("_enqueue_retry_payload")(payload, reason,
                                                nb::arg("retry_after") = ban_expiry);
        } else if (transient_refusal(number)) {
            held::Ask ask = held::ask_of(exc);
            double asked = ask.readable ? ask.seconds : 0.0;
            double period = backoff_step(self);
            double wait = std::min(period > asked ? period : asked, backoff::kLongestSeconds);
            if (wait > period) {
                LockGuard state(self.attr("_lock"));
                nb::setattr(self, "_submission_backoff_until", nb::float_(monotonic() + wait));
            }
            double now = nb::cast<double>(bp::call("time.time"));
            // Its last retry spent, the pass is given up here: no line holds
            // it afterwards.
            given_up = queue::retry_count_of(payload) + 1 >= 5;
            self.attr("_enqueue_retry_payload")(payload, reason,
                                                nb::arg("retry_after") = nb::float_(now + wait));
            bp::Message what;
            what << "refusals that lift by themselves (HTTP " << number << ")";
            refusal_wait = what.build();
            refusal_why = held::wait_why(wait, period, ask);
            refusal_seconds = wait;
        } else {
            give_up_counts(self, true);
            nb::object tail =
                bp::str_of(exc.attr("status_code")) + nb::str(": ") + bp::str_of(reason);
            self.attr("_record_local_submission_rejection")(payload, nb::str("submission_") + tail);
            self.attr("_append_error")(nb::str("submission ") + tail);
            finish_source(self, payload);
        }
    }
    if (refusal_wait.is_valid()) {
        nb::object pass = pass_key(payload);
        held::held_back(self, held::Path::Submission, held::Cause::Refusal, refusal_wait,
                        refusal_seconds, refusal_why, pass);
        if (given_up) held::pass_gone(self, pass);
    }
    self.attr("_update_submission_counts")();
}

void other_failure(nb::handle self, nb::handle payload, nb::handle exc) {
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        if (truthy(
                self.attr("_defer_recorded_submission_attempt")(payload, "submission_exception"))) {
            self.attr("_append_error")(
                nb::str("submission failed after attempt; queued for retry: ") + bp::str_of(exc));
            self.attr("_update_submission_counts")();
            return;
        }
        give_up_counts(self, false);
        self.attr("_append_error")(nb::str("submission failed: ") + bp::str_of(exc));
        finish_source(self, payload);
        held::pass_gone(self, pass_key(payload));
    }
    self.attr("_update_submission_counts")();
}

// The kind of fault of an answer's id, as its words say it without the
// values they quote: "is missing: the answer has no body" and "is missing"
// are one ("is missing"), "is a float (nan), not text" is "is a float", "is
// 10240 characters long, more than 4096: ..." is "is N characters long",
// "'sig-1' was given to another submission already (...)" is "was given to
// another submission already". The words end at the first ':', '(' or ','.
nb::object fault_sort(nb::handle fault) {
    std::string text;
    try {
        nb::object bytes = nb::steal(
            PyUnicode_AsEncodedString(bp::str_of(fault).ptr(), "utf-8", "backslashreplace"));
        if (!bytes.is_valid()) throw nb::python_error();
        text.assign(PyBytes_AS_STRING(bytes.ptr()),
                    static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return nb::str("");
    }
    std::string sort;
    for (size_t i = 0; i < text.size() && sort.size() < 80; ++i) {
        char c = text[i];
        if (c == ':' || c == '(' || c == ',') break;
        if ((c == '\'' || c == '"') && (i == 0 || text[i - 1] == ' ')) {
            // A quoted value (as Python writes a text): left out, escapes
            // and all.
            size_t j = i + 1;
            while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
            i = j;
            continue;
        }
        if (c >= '0' && c <= '9') {
            if (sort.empty() || sort.back() != 'N') sort.push_back('N');
            continue;
        }
        if (c == ' ' && (sort.empty() || sort.back() == ' ')) continue;
        sort.push_back(c);
    }
    while (!sort.empty() && sort.back() == ' ') sort.pop_back();
    return nb::str(sort.data(), sort.size());
}

// The platform took the payload, but its answer gives no id the search can
// keep (none at all, an empty one, a body that is not JSON, an id it gave
// another submission): the platform cannot answer it yet, as with a server
// error. Nothing of the answer is stored; the pass spends no retry and is
// sent again with its key after the path's back-off step (its key has the
// platform answer with the submission it made, not make a second), until
// the platform names it or the search stops (the pass then waits in its
// retry row for the next search). It waits behind the other queued passes:
// a platform that answers only this pass so (a replay that names another
// submission) holds no other back for good.
//
// Each kind of fault has its line (`fault_sort`), so that passes held for
// different faults (one answered without an id, another with a float) are
// each said while they are held.
void no_usable_id(nb::handle self, nb::handle payload, nb::handle kind, nb::handle fault) {
    double step = 0.0;
    bool kept = false;
    double wait = held_back_by_platform(self, payload, kind, held::Ask{}, false, step, kept,
                                        "no_usable_id", true);
    if (!kept) return;
    bp::Message what;
    what << "answers without a usable id (the platform's submission_id " << fault << ")";
    held::held_back(self, held::Path::Submission, held::Cause::NoUsableId, what.build(), wait,
                    held::wait_why(wait, step, held::Ask{}), pass_key(payload), fault_sort(fault));
    glob("_submission_backoff_sleep")(wait);
    self.attr("_update_submission_counts")();
}

// What a protocol error of the send says the answer lacked: the send
// pipeline's own names it; a replaced send hook's says it in its words.
nb::object protocol_fault(nb::handle exc) {
    nb::object fault = nb::getattr(exc, "submission_id_fault", nb::none());
    if (PyUnicode_Check(fault.ptr())) return fault;
    return nb::str("is missing: ") + bp::str_of(exc);
}

// The answer names the status row this submission has already: nothing is
// written again, the source row is finished.
void already_recorded(nb::handle self, nb::handle payload) {
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        finish_source(self, payload);
        LockGuard state(self.attr("_lock"));
        clear_backoff_locked(self);
    }
    self.attr("_update_submission_counts")();
}

// True once the search stopped on a fatal error: nothing more is sent then,
// and the payload stays where it is (its row, or the in-memory queue) for a
// later search.
bool search_failed(nb::handle self) {
    nb::object fatal = nb::getattr(self, "_fatal_error", nb::none());
    return truthy(fatal);
}

// Whether the error of a send is the platform's answer: a refusal, a
// success without an id, or a server error (the send pipeline's
// ConnectionError that carries the answer's status).
bool platform_answered(nb::handle exc) {
    if (bp::is_instance(exc, bp::module_attr("brindlecap.submit", "SubmissionRejectedError")) ||
        bp::is_instance(exc, glob("SubmissionProtocolError")))
        return true;
    if (!bp::is_instance(exc, PyExc_ConnectionError)) return false;
    nb::object code = bp::getattr_or(exc, "status_code", nb::none());
    return PyLong_CheckExact(code.ptr()) && code >= nb::int_(100);
}

// Whether the send is the module's own pipeline, with its own client
// builder: only then is the agent's token asked for before the send (a
// replaced hook or builder may take none).
bool default_send_pipeline(nb::handle send) {
    nb::object own = glob("_submit_signal_payload");
    if (!send.is(own)) return false;
    nb::object builder = glob("_build_signal_service_client");
    nb::object built_in =
        bp::getattr_or(queue::module_ref().get(), "_BUILT_IN_CLIENT_BUILDER", nb::none());
    return builder.is(built_in);
}

// A send held while the synced manifest is not whole: the payload goes back
// where it came from, unchanged and spending no retry, and is sent once the
// manifest is whole again.
void held_for_manifest(nb::handle self, nb::handle payload, nb::handle kind) {
    given_back_for_a_cycle(self, payload, kind, "manifest_damaged");
}

void submit_payload(nb::handle self, nb::handle payload) {
    nb::object kind = payload["submission_type"];
    nb::object receipt;
    double began = 0.0;
    if (handle::manifest_holds_send(self)) {
        held_for_manifest(self, payload, kind);
        return;
    }
    try {
        LockGuard guard(self.attr("_submission_start_guard")());
        if (truthy(self.attr("_replacement_abort_requested")())) {
            self.attr("_drop_replacement_aborted_payload")(payload);
            return;
        }
        try {
            self.attr("_record_submission_attempt_started")(payload);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            if (!truthy(self.attr("_payload_has_persistent_submission_source")(payload)) &&
                !truthy(glob("_is_database_write_exception")(exc))) {
                throw;
            }
            self.attr("_record_background_failure")(
                "submission", "record_submission_attempt_started", exc, nb::arg("backoff") = false);
        }
        nb::object send =
            nb::module_::import_("brindlecap.search_templates").attr("_submit_signal_payload");
        // The agent's own login (and the pause it takes before one that
        // replaces a refused token) is made before the request, and said as
        // the agent's wait while it lasts; the send's client then takes the
        // token it got.
        if (default_send_pipeline(send)) {
            held::LoginUnderWay login(self, held::Path::Submission);
            glob("_get_submission_token")();
        }
        began = monotonic();
        held::RequestUnderWay under_way(self, held::Path::Submission);
        receipt = send(payload);
    } catch (nb::python_error& e) {
        // Out of descriptors, memory or disk, the request could not be made
        // (or its answer kept): no fault of the payload or of the service.
        // The cause is named once and the payload sent again after a short
        // pause; a fault that outlasts its wait ends the search there.
        if (ordinary(e) && handle::machine_errno(bp::caught_value(e)) != 0) {
            try {
                self.attr("_record_background_failure")("submission", "send", bp::caught_value(e),
                                                        nb::arg("backoff") = true);
            } catch (nb::python_error& ended) {
                if (ordinary(ended)) give_back_at_end(self, payload, kind);
                throw;
            }
            transport_failure(self, payload, kind, true);
            return;
        }
        // The failure accounting ended the path before the send (the
        // attempt's record failed): the payload is no more at fault.
        if (e.matches(glob("BackgroundInfrastructureError"))) {
            give_back_at_end(self, payload, kind);
            throw;
        }
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        // The platform answered, whatever it said: the send went through as
        // far as a fault of the machine is concerned, and a failure that
        // follows (a 5xx among them) is waited for as its own.
        if (began > 0.0 && platform_answered(exc))
            handle::machine_step_through(self, "submission", true, began);
        if (bp::is_instance(exc, PyExc_ConnectionError)) {
            transport_failure(self, payload, kind, false, exc);
            return;
        }
        // The agent's login failed (refused, answered without a token, a
        // wallet the platform does not know): no verdict on the pass.
        if (bp::is_instance(exc, bp::module_attr("brindlecap.auth", "AuthError"))) {
            login_refused(self, payload, kind, exc);
            return;
        }
        if (bp::is_instance(exc, bp::module_attr("brindlecap.submit", "SubmissionRejectedError"))) {
            if (bp::getattr_or(exc, "status_code", nb::none()).equal(nb::int_(429))) {
                rate_limited(self, payload, kind, exc);
                return;
            }
            if (bp::getattr_or(exc, "status_code", nb::none()).equal(nb::int_(401))) {
                nb::object details = bp::getattr_or(exc, "details", nb::none());
                nb::object reason = bp::getattr_or(exc, "reason", nb::none());
                if (!truthy(reason) && PyDict_Check(details.ptr()))
                    reason = details.attr("get")("error");
                if (!truthy(reason)) reason = nb::str("unknown");
                token_refused(self, payload, kind, reason);
                return;
            }
            // A refusal that lifts by itself holds the pass on its line,
            // which goes on (its first moment kept) at the pass's next
            // refusal; any other is the platform's verdict on the pass.
            nb::object code = bp::getattr_or(exc, "status_code", nb::none());
            bool lifts = PyLong_CheckExact(code.ptr()) && code.equal(nb::int_(408));
            if (!lifts) platform_answered_send(self, payload);
            rejection(self, payload, exc);
            return;
        }
        if (bp::is_instance(exc, glob("SubmissionProtocolError"))) {
            no_usable_id(self, payload, kind, protocol_fault(exc));
            return;
        }
        other_failure(self, payload, exc);
        return;
    }
    // The send reached the platform: a fault of the machine it met is over;
    // a wait on the platform is over once its answer names the pass.
    handle::machine_step_through(self, "submission", true, began);
    nb::object given = nb::getattr(receipt, "submission_id", nb::none());
    nb::object kept, fault;
    switch (judge_answer_id(self, payload, kind, given, kept, fault)) {
        case AnswerId::unusable:
            no_usable_id(self, payload, kind, fault);
            return;
        case AnswerId::recorded:
            platform_answered_send(self, payload);
            handle::manifest_agreed(self);
            already_recorded(self, payload);
            return;
        case AnswerId::usable:
            platform_answered_send(self, payload);
            handle::manifest_agreed(self);
            break;
    }
    // A number (or a subclass of text) is recorded as the text it stands for.
    if (!kept.is(given)) receipt = bp::module_attr("brindlecap.submit", "SubmissionReceipt")(kept);
    self.attr("_handle_submission_success")(payload, receipt);
}

}  // namespace

bool search_has_fatal_error(nb::handle self) { return search_failed(self); }

void init_attempt(nb::module_& m) {
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_ensure_submission_idempotency_key",
        bp::method_in(scope, "_ensure_submission_idempotency_key", &ensure_idempotency_key,
                      nb::arg("payload")));
    add("_record_submission_attempt_started",
        bp::method_in(scope, "_record_submission_attempt_started", &record_attempt_started,
                      nb::arg("payload")));
    add("_submission_attempt_recorded", bp::method_in(scope, "_submission_attempt_recorded",
                                                      &attempt_recorded, nb::arg("payload")));
    add("_payload_has_persistent_submission_source",
        bp::method_in(scope, "_payload_has_persistent_submission_source", &has_persistent_source,
                      nb::arg("payload")));
    add("_local_rejected_submission_id",
        bp::method_in(scope, "_local_rejected_submission_id", &local_rejected_submission_id,
                      nb::arg("payload")));
    add("_record_local_submission_rejection",
        bp::method_in(scope, "_record_local_submission_rejection", &record_local_rejection,
                      nb::arg("payload"), nb::arg("rejection_reason").none()));
    add("_defer_recorded_submission_attempt",
        bp::method_in(scope, "_defer_recorded_submission_attempt", &defer_recorded_attempt,
                      nb::arg("payload"), nb::arg("rejection_reason").none()));
    add("_submit_payload",
        bp::method_in(scope, "_submit_payload", &submit_payload, nb::arg("payload")));
    (void)m;
}

}  // namespace brindlecap::search::submission
