// The submission thread: waits for work, flushes receipts whose record
// failed, respects the back-off and sends queue and retry payloads in turn.

#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

bool stopping(nb::handle self) {
    return truthy(self.attr("_stop_event").attr("is_set")()) &&
           !truthy(self.attr("_has_in_memory_submission_work")());
}
bool degraded(nb::handle self) { return truthy(self.attr("_submission_degraded")); }
bool superseded(nb::handle self) { return truthy(self.attr("_replacement_abort_requested")()); }
bool in_backoff(nb::handle self) { return truthy(self.attr("_submission_backoff")); }

// A search that failed fatally sends nothing more: its payloads stay queued
// for the next search instead of going out under a search that is over.
bool ended(nb::handle self) { return degraded(self) || search_has_fatal_error(self); }

void submission_loop_inner(nb::handle self) {
    for (;;) {
        if (stopping(self)) return;
        if (ended(self) || superseded(self)) return;
        nb::object stop = self.attr("_stop_event");
        nb::object wakeup = self.attr("_submission_wakeup");
        if (!truthy(stop.attr("is_set")())) {
            // While a back-off holds with in-memory work waiting, the wait
            // still paces the cycles instead of spinning until the deadline.
            if (!truthy(self.attr("_has_in_memory_submission_work")()) || in_backoff(self))
                wakeup.attr("wait")(glob("SUBMISSION_POLL_INTERVAL"));
            wakeup.attr("clear")();
        }
        if (superseded(self)) return;
        if (stopping(self)) return;
        self.attr("_flush_pending_receipt_finalizations")();
        if (superseded(self)) return;
        {
            LockGuard hold(self.attr("_lock"));
            if (in_backoff(self)) {
                double now = nb::cast<double>(bp::call("time.monotonic"));
                double until =
                    nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_until")));
                if (now < until) {
                    // After a stop the cycles do not wait between them, so
                    // a back-off armed since (a failure of the last sends)
                    // would be waited out by spinning, for up to the
                    // back-off's 300 s and past stop()'s join: the thread
                    // ends instead, and stop() takes what is left in memory.
                    if (truthy(stop.attr("is_set")())) return;
                    continue;
                }
                nb::setattr(self, "_submission_backoff", nb::bool_(false));
            }
        }
        for (;;) {
            if (stopping(self) || superseded(self) || ended(self)) break;
            bool processed = false;
            nb::object payload = self.attr("_dequeue_submission_payload")();
            if (!payload.is_none()) {
                self.attr("_submit_payload")(payload);
                processed = true;
                if (in_backoff(self)) break;
            }
            if (ended(self)) break;
            payload = self.attr("_dequeue_retry_payload")();
            if (!payload.is_none() && !truthy(stop.attr("is_set")()) && !superseded(self)) {
                self.attr("_submit_payload")(payload);
                processed = true;
                if (in_backoff(self)) break;
            }
            if (!processed) break;
        }
    }
}

void submission_loop(nb::handle self) {
    for (;;) {
        if (stopping(self)) return;
        if (ended(self)) return;
        try {
            self.attr("_submission_loop_inner")();
            return;
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            self.attr("_record_background_failure")("submission", "loop", exc,
                                                    nb::arg("backoff") = true);
        }
        if (degraded(self)) return;
        glob("_submission_backoff_sleep")(self.attr("_submission_backoff_seconds"));
    }
}

}  // namespace

void init_thread(nb::module_& m) {
    nb::handle scope = queue::handle_scope();
    queue::add_handle_method(
        "_submission_loop_inner",
        bp::method_in(scope, "_submission_loop_inner", &submission_loop_inner));
    queue::add_handle_method("_submission_loop",
                             bp::method_in(scope, "_submission_loop", &submission_loop));
    (void)m;
}

}  // namespace brindlecap::search::submission
