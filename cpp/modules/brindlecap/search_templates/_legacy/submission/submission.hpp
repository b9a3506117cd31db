#pragma once
// The submission area shares the queue area's helpers (the module object, the
// handle's locks, failure accounting): both add methods to the same handle
// mixin.

#include <cmath>

#include "../queue/queue.hpp"

namespace brindlecap::search::submission {

using queue::contains;
using queue::dict_get;
using queue::glob;
using queue::persistent;
using queue::truthy;

// A name of the tracking module, read at call time.
inline nb::object tracking(const char* name) {
    return bp::module_attr("brindlecap.search_tracking", name);
}

// Runs one status write of the polling thread: `write` returns false when a
// replacement abort stopped it (nothing more happens then); a failure is
// recorded as the polling component's "update_submission_status" with
// back-off; the submission counts are refreshed after either.
template <class Write>
void polled_status_write(nb::handle self, Write&& write) {
    try {
        if (!write()) return;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        self.attr("_record_background_failure")("polling", "update_submission_status", exc,
                                                nb::arg("backoff") = true);
    }
    self.attr("_update_submission_counts")();
}

// The wait an answer of the signal service asks for before the next request
// (seconds: its Retry-After header's, or its body's retry_after), None when
// it asks for none or is no answer of the client (a replaced client's).
inline nb::object answer_retry_after(nb::handle result) {
    return nb::getattr(result, "retry_after", nb::none());
}

// The seconds of a wait asked for (`asked`, an answer's or an error's
// `retry_after`): false when it is None or no number of seconds (a bool, a
// text, NaN); an integer too large for a float asks for the longest wait.
inline bool asked_seconds(nb::handle asked, double& seconds) {
    PyObject* v = asked.ptr();
    if (v == Py_None || PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) return false;
    seconds = PyFloat_AsDouble(v);
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        seconds = HUGE_VAL;
    }
    return !std::isnan(seconds);
}

// An error made of such an answer carries that wait as its `retry_after`, in
// place of the one its class read from the body (the header's comes first).
inline void keep_answer_retry_after(nb::handle exc, nb::handle result) {
    nb::object asked = answer_retry_after(result);
    if (!asked.is_none()) nb::setattr(exc, "retry_after", asked);
}

// Held by each of the search's own poll threads around its poll: the
// poll's client ends at the search's deadline for a poll (poll.cpp), where
// the agent's own poll_status() keeps the client's default.
class SearchPoll {
  public:
    SearchPoll();
    ~SearchPoll();
    SearchPoll(const SearchPoll&) = delete;
    SearchPoll& operator=(const SearchPoll&) = delete;

  private:
    bool was_;
};

void init_journal(nb::module_& m);
void init_record(nb::module_& m);
void init_client(nb::module_& m);
void init_poll(nb::module_& m);
void init_polling(nb::module_& m);
void init_send(nb::module_& m);
void init_attempt(nb::module_& m);
void init_thread(nb::module_& m);

// The id a platform's answer gives an accepted submission (answer_id.cpp).
//
// What an answer of the send pipeline (a 2xx) lacks when it names no
// submission: "is missing", "is empty", "is null", or a missing id with what
// the answer was instead (no body at all, a body that is not JSON, a JSON
// value that is no object). An invalid object when the answer has an id,
// whatever it is worth (that is judged where it is kept).
nb::object missing_answer_id_fault(nb::handle result);

// What an answer whose body is text, not JSON (a gateway's page), was: "the
// answer is not JSON (HTTP 200, Content-Type 'text/html': '<html>...')". An
// invalid object when its body is no text.
nb::object not_json_answer(nb::handle result);

// What a refusal (a 4xx) that is not in the platform's form was: no JSON
// object with the platform's `error` (a gateway's page, a firewall's, a
// route being deployed): "the answer is not JSON (HTTP 403, Content-Type
// 'text/html': '<html>...')". An invalid object for the platform's own.
nb::object foreign_refusal(nb::handle result);

// What is wrong with a status answer's `body` as the answer of the poll of
// `submission_id`: it names another submission ("names another submission,
// 'sig-000001'"), or an id the search could never have kept. An invalid
// object when it names this one, or none.
nb::object other_submission_answer(nb::handle body, nb::handle submission_id);

// A submission id as the search keeps it: a platform's text as plain text,
// an integer as its decimal text, both read from the value's own storage
// (none of its methods run). An invalid object when `value` is no id the
// search can keep; `fault` then says why ("is a float (nan), not text").
nb::object kept_submission_id(nb::handle value, nb::object& fault);

// What is wrong with `value` as a submission id, or an invalid object when
// it is one the search keeps.
nb::object submission_id_fault(nb::handle value);

// Whether the id of an accepted send can be stored: `kept` is the id as the
// search keeps it (text), `fault` says what is wrong when it cannot be; an id
// whose status row is this very submission's is one recorded already.
enum class AnswerId { usable, unusable, recorded };
AnswerId judge_answer_id(nb::handle self, nb::handle payload, nb::handle kind,
                         nb::handle submission_id, nb::object& kept, nb::object& fault);

// Receipts the journal could not take, kept in memory for the process (see
// journal.cpp): kept under the entry's key, forgotten by key as the
// journal's file is, and listed for the handle's own journal directory.
void keep_receipt_in_memory(nb::handle self, nb::handle entry);
void forget_kept_receipt(nb::handle self, nb::handle key);
nb::list kept_receipt_entries(nb::handle self);

// True once the search handle recorded a fatal error.
bool search_has_fatal_error(nb::handle self);

}  // namespace brindlecap::search::submission
