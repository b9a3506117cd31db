// One status poll of the signal service, and applying a polled status to
// the tracking store and the handle's pending map and counters.

#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

void close_client(nb::handle client) {
    nb::object close = nb::getattr(client, "close", nb::none());
    if (PyCallable_Check(close.ptr())) close();
}

// An answer that is no status of the polled submission: the poll got no
// answer, and is made again later, like one whose connection failed. The
// error carries the answer's status.
[[noreturn]] void no_status_answer(nb::handle submission_id, nb::handle code, nb::handle what) {
    nb::object exc = nb::handle(PyExc_ConnectionError)(
        (bp::Message() << "polling " << submission_id << ": " << what).build());
    nb::setattr(exc, "status_code", code);
    bp::raise_instance(exc);
}

// A redirect is never the platform's answer to a poll (the transport follows
// none, so the token stays where it is): its Location is said, since it is
// most often a server_url that points at a portal or an old address. The
// words are the send path's, from one helper.
[[noreturn]] void redirected_poll(nb::handle submission_id, nb::handle answer, nb::handle code_obj,
                                  long long code) {
    nb::object headers = nb::getattr(answer, "headers", nb::none());
    nb::object status = nb::int_(code);
    nb::object words = bp::call_cached("brindlecap._platform_http.redirect_words", status, headers,
                                       bp::getattr_or(answer, "url", nb::none()));
    if (!PyUnicode_Check(words.ptr())) words = nb::str("HTTP ") + bp::str_of(status);
    no_status_answer(submission_id, code_obj, words);
}

// A status request is small: a poll of the search's own whose whole answer
// has not come in this long (or within the request deadline, when that is
// shorter; the client bounds a status answer in all, not each read) gets no
// answer, and is made again later, so that a platform slow on one
// submission holds its poll slot no longer. A poll of the agent's own
// (poll_status() on its thread) keeps the client's default deadline.
constexpr double kPollTimeoutSeconds = 10.0;

// Whether this thread is one of the search's poll threads (SearchPoll).
thread_local bool t_search_poll = false;

nb::object poll_client() {
    if (t_search_poll)
        return glob("_build_signal_service_client")(nb::arg("timeout") = kPollTimeoutSeconds);
    return glob("_build_signal_service_client")();
}

// A poll that got no answer raises with what the transport met as its cause
// (the client keeps it on the answer): a fault of this machine (its
// descriptors used up) is told by its errno, not read as the platform's
// silence.
void keep_transport_cause(nb::handle exc, nb::handle answer) {
    nb::object cause = bp::getattr_or(answer, "cause", nb::none());
    if (PyExceptionInstance_Check(cause.ptr()))
        PyException_SetCause(exc.ptr(), cause.release().ptr());
}

nb::object poll_status_internal(nb::handle submission_id) {
    nb::object status_class = bp::module_attr("brindlecap.submit", "SubmissionStatus");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    nb::object client = poll_client();
    nb::object result;
    try {
        nb::object answer = client.attr("get_signal_status")(submission_id);
        nb::object code_obj = answer.attr("status_code");
        long long code = nb::cast<long long>(code_obj);
        nb::object error = answer.attr("error");
        nb::object body = answer.attr("body");
        if (code == 0) {
            nb::object message = truthy(error)
                                     ? error
                                     : nb::object(nb::str("transport error while polling ") +
                                                  bp::str_of(submission_id));
            // With whether the address answered at all: nothing listening
            // there is no fault of this submission's.
            nb::object exc = nb::handle(PyExc_ConnectionError)(message);
            nb::setattr(exc, "reached", bp::getattr_or(answer, "reached", nb::bool_(true)));
            keep_transport_cause(exc, answer);
            bp::raise_instance(exc);
        }
        if (code >= 500) {
            // With the answer's status and the wait the platform asked for.
            nb::object exc = nb::handle(PyExc_ConnectionError)(
                (bp::Message() << "Server error " << code_obj << " while polling " << submission_id)
                    .build());
            nb::setattr(exc, "status_code", code_obj);
            nb::setattr(exc, "retry_after", answer_retry_after(answer));
            held::keep_retry_after_header(exc, answer);
            bp::raise_instance(exc);
        }
        if (code >= 300 && code < 400) redirected_poll(submission_id, answer, code_obj, code);
        if (code >= 400 && code < 500 && code != 429) {
            // A refusal that is not in the platform's form (a gateway's page)
            // says nothing of this submission's status.
            nb::object foreign = foreign_refusal(answer);
            if (foreign.is_valid())
                no_status_answer(
                    submission_id, code_obj,
                    (bp::Message() << "answered by a page that is not the platform's: " << foreign)
                        .build());
        }
        if (code < 200 || code >= 300) {
            nb::object reason = truthy(error) ? error : nb::object(nb::str("unknown"));
            nb::object exc = rejected_class(code_obj, reason, glob("_details_from_body")(body),
                                            nb::arg("body") = body);
            keep_answer_retry_after(exc, answer);
            held::keep_retry_after_header(exc, answer);
            bp::raise_instance(exc);
        }
        // A page in the platform's place (a gateway's, a maintenance page)
        // and another submission's answer say nothing of this one's status.
        nb::object not_json = not_json_answer(answer);
        if (not_json.is_valid()) no_status_answer(submission_id, code_obj, not_json);
        nb::object other = other_submission_answer(body, submission_id);
        if (other.is_valid())
            no_status_answer(submission_id, code_obj,
                             (bp::Message() << "the answer " << other).build());
        nb::object fields = PyDict_Check(body.ptr()) ? nb::borrow(body) : nb::object(nb::dict());
        auto get = [&](const char* key, nb::handle fallback) {
            return fields.attr("get")(key, fallback);
        };
        result =
            status_class(submission_id, get("status", nb::str("signal_is_validating")),
                         get("is_stats", nb::dict()), get("payment", nb::none()),
                         get("rejection_reason", nb::none()),
                         nb::arg("signal_pool_id") = get("signal_pool_id", nb::none()),
                         nb::arg("agent_is_correlation") = get("agent_is_correlation", nb::none()),
                         nb::arg("is_correlation") = get("is_correlation", nb::none()),
                         nb::arg("is_pnl_mi") = get("is_pnl_mi", nb::none()),
                         nb::arg("agent_is_pnl_mi") = get("agent_is_pnl_mi", nb::none()),
                         nb::arg("failure_reason") = get("failure_reason", nb::none()),
                         nb::arg("failure_detail") = get("failure_detail", nb::none()));
        // An answer that names no status at all is read as the service's
        // default, and marked: the polling loop says it gives no status.
        if (!PyDict_Check(body.ptr()) || !PyDict_Contains(body.ptr(), nb::str("status").ptr()))
            nb::setattr(result, "_status_missing", nb::bool_(true));
    } catch (...) {
        close_client(client);
        throw;
    }
    close_client(client);
    return result;
}

nb::object poll_status(nb::handle submission_id) {
    return glob("_poll_status_internal")(submission_id);
}

// An answer the store cannot hold is refused: nothing is written and it is
// no failure of the store (asking again gives the same answer, so counting
// it would back the polling off and in the end stop it). The submission stays
// pending, so a later answer that can be stored is recorded; the error names
// it once, not at every pass.
void refuse_status_answer(nb::handle self, nb::handle submission_id, nb::handle exc) {
    {
        LockGuard state(self.attr("_lock"));
        nb::object refused = self.attr("_refused_status_answers");
        if (contains(refused, submission_id)) return;
        refused.attr("add")(submission_id);
    }
    bp::Message line;
    line << "poll " << submission_id << ": status answer refused, " << exc;
    self.attr("_append_error")(line.build());
}

void apply_polled_status(nb::handle self, nb::handle payload, nb::handle poll_result) {
    nb::object submission_id = dict_get(payload, "submission_id");
    nb::object status = nb::getattr(poll_result, "status", nb::str("signal_is_validating"));
    nb::object payment = nb::getattr(poll_result, "payment", nb::none());
    polled_status_write(self, [&] {
        LockGuard hold(self.attr("_tracker_write_lock"));
        if (truthy(self.attr("_replacement_abort_requested")())) return false;
        nb::object is_stats = nb::getattr(poll_result, "is_stats", nb::none());
        nb::object stats_json = bp::call_cached(
            "json.dumps", truthy(is_stats) ? nb::object(is_stats) : nb::object(nb::dict()));
        nb::object payment_json =
            payment.is_none() ? nb::none() : bp::call_cached("json.dumps", payment);
        nb::object tracker = self.attr("_tracker");
        auto polled = [&](const char* name) { return nb::getattr(poll_result, name, nb::none()); };
        try {
            glob("notify_submission_status")(
                submission_id, status, nb::arg("tracker") = tracker,
                nb::arg("data_dir") = nb::getattr(tracker, "_data_dir", nb::none()),
                nb::arg("is_stats_json") = stats_json, nb::arg("payment_json") = payment_json,
                nb::arg("payment") = payment,
                nb::arg("rejection_reason") = polled("rejection_reason"),
                nb::arg("strategy_signal_pool") = polled("strategy_signal_pool"),
                nb::arg("agent_is_correlation") = polled("agent_is_correlation"),
                nb::arg("is_correlation") = polled("is_correlation"),
                nb::arg("is_pnl_mi") = polled("is_pnl_mi"),
                nb::arg("agent_is_pnl_mi") = polled("agent_is_pnl_mi"),
                nb::arg("failure_reason") = polled("failure_reason"),
                nb::arg("failure_detail") = polled("failure_detail"),
                nb::arg("require_tracker") = true);
        } catch (nb::python_error& e) {
            if (!e.matches(bp::module_attr("brindlecap.submission_status_notify",
                                           "UnstorableStatusError")))
                throw;
            refuse_status_answer(self, submission_id, bp::caught_value(e));
            return true;
        }
        if (contains(glob("_SUBMISSION_TERMINAL_STATUSES"), status)) {
            LockGuard state(self.attr("_lock"));
            self.attr("_pending_submissions").attr("pop")(submission_id, nb::none());
            const char* counter = contains(glob("_SUBMISSION_ACCEPTED_STATUSES"), status)
                                      ? "_submission_accepted"
                                      : "_submission_rejected";
            nb::setattr(self, counter, self.attr(counter) + nb::int_(1));
        }
        self.attr("_reset_background_failures")("polling");
        return true;
    });
}

}  // namespace

SearchPoll::SearchPoll() : was_(t_search_poll) { t_search_poll = true; }
SearchPoll::~SearchPoll() { t_search_poll = was_; }

void init_poll(nb::module_& m) {
    m.def("_poll_status_internal", &poll_status_internal, nb::arg("submission_id").none());
    m.def("poll_status", &poll_status, nb::arg("submission_id").none());
    queue::add_handle_method(
        "_apply_polled_status",
        bp::method_in(queue::handle_scope(), "_apply_polled_status", &apply_polled_status,
                      nb::arg("payload"), nb::arg("poll_result")));
}

}  // namespace brindlecap::search::submission
