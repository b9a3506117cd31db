// The submission thread: waits for work, flushes receipts whose record
// failed, respects the back-off and sends queue and retry payloads in turn.

#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "../handle/memory_rule.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// A search that stops ends its thread once nothing is left in memory to
// send, or once stop() has ended this thread's requests: from then on no
// payload it holds can go out, and waiting out a back-off for one (a send
// that the stop itself ended arms one) would outlast stop()'s joins, the
// thread still running after stop() returned.
bool stopping(nb::handle self) {
    if (!truthy(self.attr("_stop_event").attr("is_set")())) return false;
    return !truthy(self.attr("_has_in_memory_submission_work")()) ||
           truthy(bp::call("brindlecap._platform_http.requests_ended_here"));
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
            if (!truthy(self.attr("_has_in_memory_submission_work")()))
                wakeup.attr("wait")(glob("SUBMISSION_POLL_INTERVAL"));
            wakeup.attr("clear")();
        }
        if (superseded(self)) return;
        if (stopping(self)) return;
        // While the path waits on a fault of the machine, its steps (the
        // flush first) wait for their next try: each try meets the fault
        // once, counted once, at the pace of the path's pauses.
        double try_in = handle::machine_wait_left(self, handle::MachinePath::Submission);
        if (try_in > 0.0) {
            if (truthy(self.attr("_has_in_memory_submission_work")()))
                glob("_submission_backoff_sleep")(try_in);
            continue;
        }
        self.attr("_flush_pending_receipt_finalizations")();
        if (superseded(self)) return;
        double held_for = 0.0;
        {
            LockGuard hold(self.attr("_lock"));
            if (in_backoff(self)) {
                double now = nb::cast<double>(bp::call("time.monotonic"));
                double until =
                    nb::cast<double>(bp::builtin("float")(self.attr("_submission_backoff_until")));
                if (now < until)
                    held_for = until - now;
                else
                    nb::setattr(self, "_submission_backoff", nb::bool_(false));
            }
        }
        if (held_for > 0.0) {
            // With in-memory work waiting once the stop event is set without
            // this thread's requests ended, the cycle above does not wait,
            // so a back-off would be waited out by spinning. The pause,
            // outside the lock, paces those cycles; the payloads stay in
            // memory and go out once the deadline passes.
            if (truthy(self.attr("_has_in_memory_submission_work")()))
                glob("_submission_backoff_sleep")(held_for);
            continue;
        }
        for (;;) {
            if (stopping(self) || superseded(self) || ended(self)) break;
            bool processed = false;
            nb::object payload = self.attr("_dequeue_submission_payload")();
            if (!payload.is_none()) {
                self.attr("_submit_payload")(payload);
                processed = true;
            }
            // A step that failed (the send, or the claim of a row) ends the
            // try: the retry table's claim waits for the next one, so that
            // each try meets a fault once, and a step that follows it in
            // the same try says nothing of the step that failed. Once the
            // search is stopping the try goes on to the retries: what is
            // still in memory is taken off, or the thread, waiting on a
            // store that keeps failing its claims, would never end.
            if (in_backoff(self) && !truthy(stop.attr("is_set")())) break;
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
            // A wait on a fault of the machine that ended (given up, or the
            // search stopped or failed meanwhile) ends the thread: its cause
            // is on record already, and counting it again as a failure of
            // the loop would say it twice and double the back-off.
            if (handle::machine_wait_ended(exc)) return;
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
