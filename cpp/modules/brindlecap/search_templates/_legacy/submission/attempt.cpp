// Sending one queued payload from the search handle: the idempotency key and
// attempt row written before the send, the send, and the fate of the payload
// after each kind of outcome (accepted, given back, retried, given up).

#include <algorithm>

#include "../handle/machine_faults.hpp"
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
            bp::call("logging.getLogger", glob("__name__"))
                .attr("warning")("submission attempt rollback failed after record-start error: %s",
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
        nb::object row = tracker.attr("_conn")
                             .attr("execute")(nb::str("SELECT 1 FROM ") + nb::str(table) +
                                                  nb::str(" WHERE submission_id=?"),
                                              nb::make_tuple(submission_id))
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
    nb::setattr(self, "_submission_backoff_seconds", nb::float_(5.0));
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

// Starts (or lengthens) the submission back-off; returns the period in force
// before it doubled.
double backoff_step(nb::handle self, double floor_seconds) {
    LockGuard hold(self.attr("_lock"));
    double period =
        nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_seconds")));
    double wait = period > floor_seconds ? period : floor_seconds;
    nb::setattr(self, "_submission_backoff", nb::bool_(true));
    double next = period * 2.0;
    nb::setattr(self, "_submission_backoff_seconds", nb::float_(next < 300.0 ? next : 300.0));
    nb::setattr(self, "_submission_backoff_until", nb::float_(monotonic() + wait));
    return period;
}

// Gives back a payload that did not reach the service: the claim on its
// row released (a retry row waits `period` seconds first), an in-memory
// payload queued again. Runs under the tracker's write lock.
void give_back_locked(nb::handle self, nb::handle payload, nb::handle kind, double period) {
    nb::object queue_id = dict_get(payload, "_queue_id");
    nb::object retry_id = dict_get(payload, "retry_id");
    bool store = persistent(self);
    try {
        if (!retry_id.is_none() && store) {
            double now = nb::cast<double>(bp::call("time.time"));
            self.attr("_defer_claimed_retry_payload")(payload, now + period, "network_error");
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

// The payload did not reach the service, or the service failed on it (a
// 5xx answer): it waits and is sent again. On a fault of the machine
// (`machine`) the wait is the short one the fault's record has set, not a
// doubling back-off.
void transport_failure(nb::handle self, nb::handle payload, nb::handle kind, bool machine = false) {
    double period;
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        period =
            machine
                ? nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_seconds")))
                : backoff_step(self, 0.0);
        give_back_locked(self, payload, kind, period);
    }
    glob("_submission_backoff_sleep")(period);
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
        bp::call("logging.getLogger", glob("__name__"))
            .attr("warning")("submission payload not given back as the submission path ended: %s",
                             bp::caught_value(e));
    }
}

// A refusal the service expects to lift by itself (too many requests, a
// request time-out): the payload keeps its key and waits at least as long as
// the service asked. Sending it again later is safe: the key makes the
// service answer with the first submission, never a second one.
bool transient_refusal(long long code) { return code == 429 || code == 408; }

void rejection(nb::handle self, nb::handle payload, nb::handle exc) {
    nb::object details = exc.attr("details");
    if (!PyDict_Check(details.ptr())) details = nb::dict();
    nb::object reason = exc.attr("reason");
    if (!truthy(reason)) reason = details.attr("get")("error");
    if (!truthy(reason)) reason = nb::str("unknown");
    nb::object body = nb::getattr(exc, "body", nb::none());
    auto code_is = [&](long long want) { return exc.attr("status_code").equal(nb::int_(want)); };
    if (code_is(403) && truthy(glob("_is_resync_required_rejection")(reason, details, body))) {
        bool refreshed = false;
        try {
            refreshed = truthy(
                glob("_refresh_payload_after_resync_required")(payload, self.attr("_sync_mgr")));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            self.attr("_record_background_failure")("submission", "resync_required_sync",
                                                    bp::caught_value(e), nb::arg("backoff") = true);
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
            self.attr("_update_submission_counts")();
            return;
        }
    }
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
            nb::object after = nb::getattr(exc, "retry_after", nb::none());
            double asked = after.is_none() ? 0.0 : nb::cast<double>(bp::builtin("float")(after));
            double period = backoff_step(self, asked);
            double wait = period > asked ? period : asked;
            double now = nb::cast<double>(bp::call("time.time"));
            self.attr("_enqueue_retry_payload")(payload, reason,
                                                nb::arg("retry_after") = nb::float_(now + wait));
        } else {
            give_up_counts(self, true);
            nb::object tail =
                bp::str_of(exc.attr("status_code")) + nb::str(": ") + bp::str_of(reason);
            self.attr("_record_local_submission_rejection")(payload, nb::str("submission_") + tail);
            self.attr("_append_error")(nb::str("submission ") + tail);
            finish_source(self, payload);
        }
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
    }
    self.attr("_update_submission_counts")();
}

// ------------------------------------------------ the answer's submission id

// A platform names an accepted submission as it likes ("sig-000042",
// "signals/000042", "urn:uuid:…", a number): the search keeps any text that
// can be stored and sent back in a poll's path, and a number as its decimal
// text. Refused is only what is no id at all or cannot be kept: no text and
// no integer, an empty text, a lone surrogate (it cannot be encoded), a NUL
// (the store's and the file system's texts end there), a text past any
// sensible length, or the form of the agent's own ids of local rejections
// (a row under it could not be told from one of the agent's own).
constexpr Py_ssize_t kMostIdChars = 4096;
constexpr Py_ssize_t kShownIdChars = 40;
constexpr const char* kLocalIdPrefix = "local-rejected-";

// The text as an error line shows it: its first characters written as Python
// writes a text (a lone surrogate or a control character escaped, so the
// line can be encoded), "..." after a cut.
nb::object shown_id(PyObject* text, Py_ssize_t length) {
    nb::object part = nb::steal(PyUnicode_Substring(text, 0, std::min(length, kShownIdChars)));
    if (!part.is_valid()) throw nb::python_error();
    nb::object shown = nb::steal(PyObject_Repr(part.ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    if (length > kShownIdChars) shown = shown + nb::str("...");
    return shown;
}

// The text of an integer id, or an invalid object (and `fault`) when its
// decimal text would pass the longest id. Its length is judged from its
// bits before any text is made: a conversion of a huge integer is costly,
// and past the interpreter's own limit it fails.
nb::object int_id_text(PyObject* v, bp::Message& fault) {
    // 3.33 decimal digits for every 10 bits, at most.
    size_t bits = _PyLong_NumBits(v);
    if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
    nb::object text;
    if (bits / 10 * 3 <= static_cast<size_t>(kMostIdChars)) {
        // The decimal digits of the integer itself, whatever its class says.
        text = nb::steal(PyNumber_ToBase(v, 10));
        if (!text.is_valid()) throw nb::python_error();
        if (PyUnicode_GET_LENGTH(text.ptr()) <= kMostIdChars) return text;
    }
    fault << "is an int of more than " << static_cast<long long>(kMostIdChars) << " digits";
    return nb::object();
}

}  // namespace

nb::object kept_submission_id(nb::handle value, nb::object& fault) {
    PyObject* v = value.ptr();
    bp::Message m;
    fault = nb::object();
    if (v == Py_None) {
        fault = nb::str("is missing");
        return nb::object();
    }
    nb::object text;
    if (PyLong_Check(v) && !PyBool_Check(v)) {
        text = int_id_text(v, m);
        if (!text.is_valid()) {
            fault = m.build();
            return nb::object();
        }
        return text;
    }
    if (!PyUnicode_Check(v)) {
        m << "is ";
        if (PyBool_Check(v)) {
            m << "a bool (" << (v == Py_True ? "True" : "False") << ")";
        } else if (PyFloat_CheckExact(v)) {
            m << "a float (" << bp::Repr{value} << ")";
        } else {
            m << "a value of type '" << bp::cut_type_name(Py_TYPE(v)) << "'";
        }
        m << ", not text";
        fault = m.build();
        return nb::object();
    }
    // A subclass of text is kept as the plain text it holds; none of its
    // methods run.
    text = nb::steal(PyUnicode_FromObject(v));
    if (!text.is_valid()) throw nb::python_error();
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (n == 0) {
        fault = nb::str("is empty");
        return nb::object();
    }
    if (n > kMostIdChars) {
        m << "is " << static_cast<long long>(n) << " characters long, more than "
          << static_cast<long long>(kMostIdChars) << ": " << shown_id(t, n);
        fault = m.build();
        return nb::object();
    }
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            m << "holds text that cannot be encoded (a lone surrogate): " << shown_id(t, n);
            fault = m.build();
            return nb::object();
        }
        if (c == 0) {
            m << "holds a NUL character: " << shown_id(t, n);
            fault = m.build();
            return nb::object();
        }
    }
    if (PyUnicode_Tailmatch(t, nb::str(kLocalIdPrefix).ptr(), 0, n, -1) == 1) {
        m << "has the form of the agent's own ids of local rejections: " << shown_id(t, n);
        fault = m.build();
        return nb::object();
    }
    return text;
}

nb::object submission_id_fault(nb::handle value) {
    nb::object fault;
    kept_submission_id(value, fault);
    return fault;
}

namespace {

// The status row that holds `submission_id` already, as (submission type,
// eval_id), or None. A store that cannot be read answers None: the record
// that follows meets the same fault and accounts for it.
nb::object status_row_holding(nb::handle self, nb::handle submission_id) {
    try {
        LockGuard hold(self.attr("_tracker_write_lock"));
        return self.attr("_tracker")
            .attr("_conn")
            .attr("execute")(
                "SELECT 'signal', eval_id FROM signal_submission_status\n"
                "WHERE submission_id=?\n"
                "UNION ALL\n"
                "SELECT 'strategy', eval_id FROM strategy_submission_status\n"
                "WHERE submission_id=?\n"
                "LIMIT 1",
                nb::make_tuple(submission_id, submission_id))
            .attr("fetchone")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return nb::none();
    }
}

enum class Answer { usable, unusable, recorded };

// Whether the id of an accepted send can be stored: `kept` is the id as the
// search keeps it (text), `fault` says what is wrong when it cannot be. An id
// whose status row is this very submission's (its type and evaluation) is
// one recorded already.
Answer judge_answer(nb::handle self, nb::handle payload, nb::handle kind, nb::handle submission_id,
                    nb::object& kept, nb::object& fault) {
    kept = kept_submission_id(submission_id, fault);
    if (!kept.is_valid()) return Answer::unusable;
    if (!persistent(self)) return Answer::usable;
    nb::object row = status_row_holding(self, kept);
    if (row.is_none()) return Answer::usable;
    nb::object kind_held = row[0], eval_held = row[1];
    if (kind_held.equal(kind) &&
        bp::str_of(eval_held).equal(bp::str_of(dict_get(payload, "eval_id"))))
        return Answer::recorded;
    bp::Message m;
    m << shown_id(kept.ptr(), PyUnicode_GET_LENGTH(kept.ptr()))
      << " was given to another submission already (" << kind_held << " eval_id " << eval_held
      << ")";
    fault = m.build();
    return Answer::unusable;
}

// When a pass whose answer was refused is due again: 5 s after its first
// refusal, doubling with each retry it has had, at most 300 s.
nb::object refused_retry_time(nb::handle payload) {
    long long retries = 0;
    try {
        retries = queue::retry_count_of(payload);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
    double wait = 5.0;
    for (long long i = 0; i < retries && wait < 300.0; ++i) wait *= 2.0;
    return nb::float_(nb::cast<double>(bp::call("time.time")) + std::min(wait, 300.0));
}

// The platform accepted the payload, but its answer gives no id the search
// can keep, or one that another submission holds: the platform broke its
// side of the exchange, as an answer without any id does. Nothing of the
// answer is stored. A pass whose attempt is recorded waits for a retry of
// its own (its key has the platform answer with the submission it made, not
// make a second), and the other passes go on being sent meanwhile: nothing
// here holds the submission path back. Refused at every retry, it is given
// up as the retries of any recorded attempt are, the reason naming the
// answer.
void refused_answer(nb::handle self, nb::handle payload, nb::handle kind, nb::handle fault) {
    bp::Message what;
    what << bp::str_of(kind) << " submission answer refused: the platform's submission_id "
         << fault;
    nb::object error = what.build();
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (superseded(self, payload)) return;
        nb::object reason = nb::str("submission_exception: ") + error;
        if (defer_recorded_attempt_at(self, payload, reason, refused_retry_time(payload))) {
            self.attr("_append_error")(
                nb::str("submission failed after attempt; queued for retry: ") + error);
            self.attr("_update_submission_counts")();
            return;
        }
        give_up_counts(self, false);
        self.attr("_append_error")(nb::str("submission failed: ") + error);
        finish_source(self, payload);
    }
    self.attr("_update_submission_counts")();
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

void submit_payload(nb::handle self, nb::handle payload) {
    nb::object kind = payload["submission_type"];
    nb::object receipt;
    double began = 0.0;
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
        began = monotonic();
        receipt = nb::module_::import_("brindlecap.search_templates")
                      .attr("_submit_signal_payload")(payload);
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
            transport_failure(self, payload, kind);
            return;
        }
        if (bp::is_instance(exc, bp::module_attr("brindlecap.submit", "SubmissionRejectedError"))) {
            rejection(self, payload, exc);
            return;
        }
        other_failure(self, payload, exc);
        return;
    }
    // The send reached the platform: a fault of the machine it met is over.
    handle::machine_step_through(self, "submission", true, began);
    nb::object given = nb::getattr(receipt, "submission_id", nb::none());
    nb::object kept, fault;
    switch (judge_answer(self, payload, kind, given, kept, fault)) {
        case Answer::unusable:
            refused_answer(self, payload, kind, fault);
            return;
        case Answer::recorded:
            already_recorded(self, payload);
            return;
        case Answer::usable:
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
