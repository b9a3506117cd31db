#pragma once
// The submission area shares the queue area's helpers (the module object, the
// handle's locks, failure accounting): both add methods to the same handle
// mixin.

#include "../queue/queue.hpp"

namespace brindlecap::search::submission {

using queue::contains;
using queue::dict_get;
using queue::glob;
using queue::LockGuard;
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

void init_journal(nb::module_& m);
void init_record(nb::module_& m);
void init_client(nb::module_& m);
void init_poll(nb::module_& m);
void init_polling(nb::module_& m);
void init_send(nb::module_& m);
void init_attempt(nb::module_& m);
void init_thread(nb::module_& m);

// A submission id as the search keeps it: a platform's text as plain text,
// an integer as its decimal text, both read from the value's own storage
// (none of its methods run). An invalid object when `value` is no id the
// search can keep; `fault` then says why ("is a float (nan), not text").
nb::object kept_submission_id(nb::handle value, nb::object& fault);

// What is wrong with `value` as a submission id, or an invalid object when
// it is one the search keeps.
nb::object submission_id_fault(nb::handle value);

// Receipts the journal could not take, kept in memory for the process (see
// journal.cpp): kept under the entry's key, forgotten by key as the
// journal's file is, and listed for the handle's own journal directory.
void keep_receipt_in_memory(nb::handle self, nb::handle entry);
void forget_kept_receipt(nb::handle self, nb::handle key);
nb::list kept_receipt_entries(nb::handle self);

// True once the search handle recorded a fatal error.
bool search_has_fatal_error(nb::handle self);

}  // namespace brindlecap::search::submission
