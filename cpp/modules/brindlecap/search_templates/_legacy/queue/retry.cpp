// What becomes of a claimed payload that could not be delivered: a counted
// retry (or its end once retries are used up), or a deferral that gives the
// leased row back without counting an attempt.

#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

// The fixed parts of one claimed_write call. id_key is where the payload keeps its row id, while
// id_name is the name handed to _source_sql_predicates. retry_columns picks which claim-column
// check runs and how its refusal is worded. rollback_log must hold one %s for the error.
struct ClaimedWrite {
    const char* id_key;
    const char* id_name;
    const char* missing_id;
    bool retry_columns;
    const char* role;
    const char* rollback_log;
};

constexpr ClaimedWrite kUpdateRetry{
    "retry_id", "retry_id", "retry_id required to update claimed retry row",
    true,       "retry",    "ROLLBACK failed during retry-payload update: %s"};
constexpr ClaimedWrite kDeferRetry{
    "retry_id", "retry_id", "retry_id required to defer claimed retry row",
    true,       "retry",    "ROLLBACK failed during retry-defer: %s"};
// The one entry where id_key and id_name differ: the payload carries "_queue_id", the predicates
// are asked for "queue_id".
constexpr ClaimedWrite kDeferQueue{
    "_queue_id", "queue_id", "queue_id required to defer claimed queue row",
    false,       "queue",    "ROLLBACK failed during queue-defer: %s"};

// One UPDATE of the row this handle holds, releasing the lease.
void claimed_write(nb::handle self, nb::handle payload, const ClaimedWrite& w,
                   const char* assignments, nb::handle values, bool check_keys) {
    // Everything up to the lock can refuse the payload without a transaction to undo.
    nb::object source_id = dict_get(payload, w.id_key);
    if (source_id.is_none()) bp::raise(bp::ValueError(), w.missing_id);
    // The counted update asks for this check; both deferrals pass false and skip it.
    if (check_keys) glob("_require_payload_typed_keys")(payload, "submission_retry", source_id);
    nb::object ensured = w.retry_columns ? self.attr("_ensure_retry_claim_columns")()
                                         : self.attr("_ensure_submission_claim_columns")();
    // The UPDATE sets in_flight_owner and in_flight_at, so the write stops here when those columns
    // cannot be had.
    if (!truthy(ensured))
        bp::raise(bp::RuntimeError(), w.retry_columns
                                          ? "submission retry claim columns unavailable"
                                          : "submission queue claim columns unavailable");
    // A table name cannot be a bound parameter, so it is joined into the SQL text below. It comes
    // from the table helper, which refuses a submission type other than signal or strategy.
    nb::object table = glob("_payload_submission_table")(payload, w.role);
    // Held until the function is left, so the rollback in the catch block also runs under it, and
    // no other holder of the lock uses the connection in mid-transaction.
    LockGuard hold(self.attr("_tracker_write_lock"));
    nb::object conn = self.attr("_tracker").attr("_conn");
    // IMMEDIATE takes SQLite's write lock now instead of at the UPDATE, so a busy database shows
    // up before any work is done.
    conn.attr("execute")("BEGIN IMMEDIATE");
    try {
        // A pair: the WHERE text first, then the values for its placeholders. require_owner asks
        // for a match on the lease holder as well as on the row id.
        nb::object pred = self.attr("_source_sql_predicates")(payload, w.id_name, source_id,
                                                              nb::arg("require_owner") = true);
        // Placeholders bind by position: the SET values come first because SET stands before WHERE
        // in the statement.
        nb::list params = nb::list(values);
        for (nb::handle p : pred[1]) params.append(p);
        nb::object cursor =
            conn.attr("execute")(nb::str("UPDATE ") + table + nb::str(" SET ") +
                                     nb::str(assignments) + nb::str(" WHERE ") + pred[0],
                                 nb::tuple(params));
        // No matching row means the claim the payload describes is not there any more. Raising
        // inside the try undoes the transaction, so the caller never takes a lost lease for a
        // finished write.
        if (!cursor.attr("rowcount").equal(nb::int_(1)))
            bp::raise(bp::RuntimeError(),
                      nb::str("claimed ") + table + nb::str(" row was not updated"));
        // Inside the try, so that a refused commit takes the same rollback path as a failed
        // UPDATE.
        commit_looked(self, conn);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        rollback_logged(self, conn, w.rollback_log);
        throw;
    }
}

// Stores a counted retry on the row already held and clears its lease in the same UPDATE. The five
// values must keep the order of the five placeholders; created_at is set to the present time, so
// the row counts as new from this attempt on.
void update_claimed_retry_payload(nb::handle self, nb::handle payload, nb::handle payload_json,
                                  nb::handle rejection_reason, nb::handle retry_count,
                                  nb::handle retry_after) {
    claimed_write(self, payload, kUpdateRetry,
                  "payload_json=?, retry_count=?, last_rejection_reason=?, retry_after=?, "
                  "created_at=?, in_flight_owner=NULL, in_flight_at=NULL",
                  nb::make_tuple(payload_json, retry_count, rejection_reason, retry_after,
                                 bp::call_time("time")),
                  true);
}

// Gives the retry row back with a new retry_after and reason. retry_count is absent from the
// assignments, and the storage form drops it from the text too, so the column keeps its count and
// the deferral costs no attempt.
void defer_claimed_retry_payload(nb::handle self, nb::handle payload, nb::handle retry_after,
                                 nb::handle rejection_reason) {
    // claimed_write checks this too, but only after the payload has been serialized; here a
    // missing id is reported ahead of any serialization error.
    if (dict_get(payload, "retry_id").is_none())
        bp::raise(bp::ValueError(), kDeferRetry.missing_id);
    nb::object text =
        glob("_serialize_submission_payload")(glob("_submission_payload_for_storage")(payload));
    claimed_write(self, payload, kDeferRetry,
                  "payload_json=?, last_rejection_reason=?, retry_after=?, in_flight_owner=NULL, "
                  "in_flight_at=NULL",
                  nb::make_tuple(text, rejection_reason, retry_after), false);
}

// Clears the lease and sets priority to 1, leaving the stored payload text as it was. The
// assignments hold no placeholders, hence the empty tuple.
void defer_claimed_queue_payload(nb::handle self, nb::handle payload) {
    claimed_write(self, payload, kDeferQueue, "priority=1, in_flight_owner=NULL, in_flight_at=NULL",
                  nb::tuple(), false);
}

// Takes the id from the payload when it has one. Otherwise it looks in the persistent store's
// status table, and gives None when there is no such store, a lookup key is absent or no open row
// matches.
nb::object retry_exhausted_submission_id(nb::handle self, nb::handle payload) {
    nb::object known = dict_get(payload, "submission_id");
    if (truthy(known)) return known;
    if (!persistent(self)) return nb::none();
    nb::object eval_id = dict_get(payload, "eval_id");
    nb::object kind = dict_get(payload, "submission_type");
    nb::object era = dict_get(payload, "era_number");
    if (eval_id.is_none() || kind.is_none() || era.is_none()) return nb::none();
    nb::object table = submission_table(kind, "status");
    LockGuard hold(self.attr("_tracker_write_lock"));
    // Several submissions can share an evaluation and era: rows already finalized are passed over,
    // and the latest of the rest is taken.
    nb::object row = self.attr("_tracker")
                         .attr("_conn")
                         .attr("execute")(nb::str("SELECT submission_id\nFROM ") + table +
                                              nb::str("\nWHERE eval_id=? AND era_number=?\n"
                                                      "AND finalized_at IS NULL\n"
                                                      "ORDER BY submitted_at DESC\nLIMIT 1"),
                                          nb::make_tuple(eval_id, era))
                         .attr("fetchone")();
    return row.is_none() ? nb::none() : nb::object(row[0]);
}

// True means the end was recorded or there was nothing to record it in; false means an ordinary
// error was noted as a background failure. enqueue_retry_payload deletes the source row only on
// true.
bool finalize_retry_exhausted_payload(nb::handle self, nb::handle payload,
                                      nb::handle rejection_reason) {
    try {
        // This call takes and releases _tracker_write_lock by itself before the lock is taken
        // further down. Going through the handle means a replaced method is the one used.
        nb::object submission_id = self.attr("_retry_exhausted_submission_id")(payload);
        nb::object reason = nb::str("retry_exhausted");
        // A rejection reason of "timeout" gives "retry_exhausted: timeout"; an empty one or None
        // leaves the bare "retry_exhausted".
        if (truthy(rejection_reason))
            reason = nb::str("retry_exhausted: ") + bp::str_of(rejection_reason);
        // Without an id there is no submission to notify about. A persistent store gets a local
        // rejection record instead, whose result becomes this method's.
        if (!truthy(submission_id)) {
            if (!persistent(self)) return true;
            return truthy(self.attr("_record_local_submission_rejection")(payload, reason));
        }
        // The agent gave up on the submission: it ends as not useful, with
        // the one status given to signal and strategy submissions alike.
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object tracker = self.attr("_tracker");
        bp::module_attr("brindlecap.submission_status_notify", "notify_submission_status")(
            submission_id, "signal_not_useful", nb::arg("tracker") = tracker,
            nb::arg("data_dir") = nb::getattr(tracker, "_data_dir", nb::none()),
            nb::arg("rejection_reason") = reason, nb::arg("require_tracker") = true);
        return true;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, "finalize_retry_exhausted", exc, true);
        return false;
    }
}

}  // namespace

// An absent count reads as 0, so a payload that has never failed starts from there. Text such as
// "3" is accepted, since Python's int does the conversion.
long long retry_count_of(nb::handle payload) {
    return bp::int64_saturated(bp::builtin("int")(payload.attr("get")("retry_count", 0)),
                               "retry_count");
}

namespace {

// Puts the payload on the handle's own retry list with the given count and time, then sets the
// wakeup event.
void keep_in_memory(nb::handle self, nb::handle payload, long long count, nb::handle retry_after) {
    // A shallow copy, so the new count and time do not show up in the caller's dictionary.
    nb::object retry_payload = bp::builtin("dict")(payload);
    retry_payload["retry_count"] = nb::int_(count);
    retry_payload["retry_after"] = retry_after;
    // No retry_after means due at once, and so does a time equal to now: at 100, a payload marked
    // 100 is due and one marked 101 is not. Due payloads go to the front of the list, later ones
    // to the end.
    bool due = retry_after.is_none() || !(retry_after > bp::call_time("time"));
    nb::object list = self.attr("_retry_queue");
    if (due)
        list.attr("insert")(0, retry_payload);
    else
        list.attr("append")(retry_payload);
    self.attr("_submission_wakeup").attr("set")();
}

// Counts one failed delivery and finds a place for the payload: a final status once attempts run
// out, else a row in the store or tracker, else the in-memory list. Each path ends by refreshing
// the submission counts.
void enqueue_retry_payload(nb::handle self, nb::handle payload, nb::handle rejection_reason,
                           nb::handle retry_after) {
    long long next = retry_count_of(payload) + 1;
    // Serialized before the try and before any lock, so a payload that cannot be written raises to
    // the caller instead of being noted as a background failure.
    nb::object payload_json =
        glob("_serialize_submission_payload")(glob("_submission_payload_for_storage")(payload));
    bool store = persistent(self);
    nb::object retry_id = dict_get(payload, "retry_id");
    nb::object queue_id = dict_get(payload, "_queue_id");
    // A stored count of 3 gives 4 and is retried; a stored count of 4 gives 5 and ends here.
    if (next >= 5) {
        if (truthy(self.attr("_finalize_retry_exhausted_payload")(payload, rejection_reason))) {
            {
                // Each counter is read and then written back, so both steps need the lock. The
                // inner block lets go of it before the error is appended and the row deleted.
                LockGuard hold(self.attr("_lock"));
                self.attr("_submission_discarded") =
                    self.attr("_submission_discarded") + nb::int_(1);
                self.attr("_submission_rejected") = self.attr("_submission_rejected") + nb::int_(1);
            }
            self.attr("_append_error")(nb::str("submission retry exhausted: ") +
                                       bp::str_of(rejection_reason));
            // Only after the end is recorded: until then the source row is what keeps the
            // submission from being lost.
            self.attr("_delete_claimed_submission_source")(payload);
        } else {
            // The end could not be recorded: say so, and keep a payload that
            // has no leased row for another try instead of losing it (a
            // leased row comes back by itself once its lease lapses).
            self.attr("_append_error")(nb::str("submission retry exhausted; final status not "
                                               "recorded: ") +
                                       bp::str_of(rejection_reason));
            bool leased = store && (!retry_id.is_none() || !queue_id.is_none());
            // Kept with the count from before this failure: 4 stays 4, so the next failure reaches
            // 5 again and makes another try at recording the end.
            if (!leased) keep_in_memory(self, payload, next - 1, retry_after);
        }
        self.attr("_update_submission_counts")();
        return;
    }
    bool persisted = false;
    try {
        nb::object tracker = self.attr("_tracker");
        // A retry id is looked at before a queue id, so a payload that came from a retry row
        // updates that row and does not create a second one.
        if (!retry_id.is_none()) {
            if (store) {
                // This call takes the new count, next, while increment_retry below is handed the
                // one before this failure, next - 1. Swapping them would shift the retry limit.
                self.attr("_update_claimed_retry_payload")(payload, payload_json, rejection_reason,
                                                           next, retry_after);
            } else {
                LockGuard hold(self.attr("_tracker_write_lock"));
                tracker.attr("increment_retry")(retry_id, payload["eval_id"],
                                                payload["submission_type"], payload_json,
                                                payload["era_number"], rejection_reason, next - 1,
                                                nb::arg("retry_after") = retry_after);
            }
            persisted = true;
        } else if (!queue_id.is_none() && store) {
            // No count is passed here: the payload leaves its queue row for a retry row.
            self.attr("_move_claimed_queue_to_retry")(payload, payload_json, rejection_reason,
                                                      retry_after);
            persisted = true;
        } else if (next == 1) {
            // A first failure with no usable source row: a fresh retry entry is made. Past the
            // first failure, a payload with no ids and a persistent store matches no branch and
            // falls through to memory.
            LockGuard hold(self.attr("_tracker_write_lock"));
            tracker.attr("enqueue_retry")(payload["eval_id"], payload["submission_type"],
                                          payload_json, payload["era_number"], rejection_reason,
                                          nb::arg("retry_after") = retry_after);
            persisted = true;
        } else if (!store) {
            LockGuard hold(self.attr("_tracker_write_lock"));
            tracker.attr("increment_retry")(nb::none(), payload["eval_id"],
                                            payload["submission_type"], payload_json,
                                            payload["era_number"], rejection_reason, next - 1,
                                            nb::arg("retry_after") = retry_after);
            persisted = true;
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        // The error stops here, and the code below then decides whether the payload still needs a
        // place in memory.
        record_failure(self, "enqueue_retry", exc, true);
        persisted = false;
    }
    // With a persistent store, a payload stays out of memory when its row was written, or when the
    // write failed but a source row exists. Holding it in both places could submit it twice.
    // Without such a store it goes into memory even after the tracker took it.
    if ((persisted && store) ||
        (!persisted && store && (!queue_id.is_none() || !retry_id.is_none()))) {
        self.attr("_update_submission_counts")();
        return;
    }
    keep_in_memory(self, payload, next, retry_after);
    self.attr("_update_submission_counts")();
}

}  // namespace

// Puts these functions on the handle under the names the code above calls through self, so their
// argument order must match those calls. Arguments marked none() accept Python's None.
void init_retry(nb::module_&) {
    nb::handle scope = handle_scope();
    add_handle_method("_enqueue_retry_payload",
                      bp::method_in(scope, "_enqueue_retry_payload", &enqueue_retry_payload,
                                    nb::arg("payload"), nb::arg("rejection_reason").none(),
                                    nb::arg("retry_after").none() = nb::none()));
    add_handle_method(
        "_finalize_retry_exhausted_payload",
        bp::method_in(scope, "_finalize_retry_exhausted_payload", &finalize_retry_exhausted_payload,
                      nb::arg("payload"), nb::arg("rejection_reason").none()));
    add_handle_method("_retry_exhausted_submission_id",
                      bp::method_in(scope, "_retry_exhausted_submission_id",
                                    &retry_exhausted_submission_id, nb::arg("payload")));
    add_handle_method("_update_claimed_retry_payload",
                      bp::method_in(scope, "_update_claimed_retry_payload",
                                    &update_claimed_retry_payload, nb::arg("payload"),
                                    nb::arg("payload_json"), nb::arg("rejection_reason").none(),
                                    nb::arg("retry_count"), nb::arg("retry_after").none()));
    add_handle_method(
        "_defer_claimed_retry_payload",
        bp::method_in(scope, "_defer_claimed_retry_payload", &defer_claimed_retry_payload,
                      nb::arg("payload"), nb::arg("retry_after").none(),
                      nb::arg("rejection_reason").none()));
    add_handle_method("_defer_claimed_queue_payload",
                      bp::method_in(scope, "_defer_claimed_queue_payload",
                                    &defer_claimed_queue_payload, nb::arg("payload")));
}

}  // namespace brindlecap::search::queue
