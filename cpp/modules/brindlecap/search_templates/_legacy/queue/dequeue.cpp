// Handing out the next submission and the next due retry (store, in-memory,
// then the persistent tables), and moving a claimed queue row to retry.

#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

void update_counts(nb::handle self) { self.attr("_update_submission_counts")(); }

// The payload is dropped rather than sent when the handle was superseded
// while it was being taken.
nb::object hand_out(nb::handle self, nb::handle payload) {
    // An abort can be requested between taking the payload and this point, so the flag is read
    // once more right before the payload leaves. Callers then get None, the same answer as for no
    // work.
    if (truthy(self.attr("_replacement_abort_requested")())) {
        self.attr("_drop_replacement_aborted_payload")(payload);
        return nb::none();
    }
    update_counts(self);
    return nb::borrow(payload);
}

// Source 1: the tracking store's own dequeue, for a store without a database.
nb::object from_store(nb::handle self, const char* call, const char* label) {
    nb::object item = nb::none();
    try {
        // The method name is passed in, so submissions and retries share this path and its failure
        // handling.
        item = self.attr("_tracker").attr(call)();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        // The failure is recorded with backoff and reported to the caller as None, so both dequeue
        // functions go on to their in-memory source instead of stopping here.
        record_failure(self, label, exc, true);
        return nb::none();
    }
    if (item.is_none()) return nb::none();
    // A plain dict is copied, which keeps later changes to the payload's top-level keys out of the
    // item the store returned. Other item types are converted by the handle.
    if (PyDict_Check(item.ptr())) return bp::builtin("dict")(item);
    return self.attr("_payload_from_tracker_item")(item);
}

nb::object claim_loop(nb::handle self, const char* peek) {
    // The conditions are read again before each peek, so a stop, a degraded state or an abort ends
    // the loop even while the tables still have rows.
    while (!truthy(self.attr("_stop_event").attr("is_set")()) &&
           !truthy(self.attr("_submission_degraded")) &&
           !truthy(self.attr("_replacement_abort_requested")())) {
        nb::object payload = self.attr(peek)();
        if (payload.is_none()) break;
        // None means there is nothing to take, but an empty payload only means that this attempt
        // gave nothing usable, so the loop asks again.
        if (!truthy(payload)) continue;
        // The peek may have taken a payload just as an abort arrived. It is dropped here, because
        // the loop condition was checked before the peek ran.
        if (truthy(self.attr("_replacement_abort_requested")())) {
            self.attr("_drop_replacement_aborted_payload")(payload);
            update_counts(self);
            return nb::none();
        }
        // The failure record is reset only once a payload is really in hand. An empty result
        // leaves it as it was.
        self.attr("_reset_background_failures")("submission");
        update_counts(self);
        return payload;
    }
    update_counts(self);
    return nb::none();
}

// Both dequeue functions pass through here before touching any source, so a false result means
// nothing was taken and nothing has to be given back.
bool gate_open(nb::handle self) {
    if (truthy(self.attr("_replacement_abort_requested")())) {
        update_counts(self);
        return false;
    }
    // Pending receipt finalizations must be flushed first. Until that succeeds, no new payload is
    // handed out.
    if (!truthy(self.attr("_flush_pending_receipt_finalizations")())) {
        update_counts(self);
        return false;
    }
    return true;
}

nb::object dequeue_submission_payload(nb::handle self) {
    if (!gate_open(self)) return nb::none();
    bool store = persistent(self);
    if (!store) {
        nb::object p = from_store(self, "dequeue_submission", "dequeue_submission");
        if (!p.is_none()) return hand_out(self, p);
    }
    nb::object taken = nb::none();
    try {
        taken = self.attr("_submission_queue").attr("get_nowait")();
    } catch (nb::python_error& e) {
        // An empty queue is the normal case and passes silently. Other ordinary errors are logged,
        // and the dequeue continues as if nothing had been taken.
        if (!e.matches(self.attr("_queue_empty"))) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            log_line(glob("logger"), "warning", "Failed to get from submission queue: %s", exc);
        }
    }
    // With a persistent store every payload lives in the queue tables; an
    // in-memory copy would be a second send of the same candidate.
    if (!taken.is_none() && !store) return hand_out(self, taken);
    if (!store) {
        update_counts(self);
        return nb::none();
    }
    return claim_loop(self, "_peek_submission_payload");
}

// Picks the due item with the highest retry count. With counts 1, 3, 3, all due, index 1 wins,
// because an equal count does not replace an earlier choice.
nb::object due_memory_retry(nb::handle self) {
    // The time is read once, so every item is judged against the same moment.
    double now = nb::cast<double>(bp::call_time("time"));
    nb::object retries = self.attr("_retry_queue");
    nb::list snapshot = nb::list(retries);
    long chosen = -1;
    // Starting below zero lets an item that has never been retried, with count 0, be chosen.
    long long best = -1;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        nb::object item = snapshot[i];
        nb::object after = item.attr("get")("retry_after");
        // An item without a retry time is due at once.
        bool due = after.is_none() || after <= nb::float_(now);
        if (!due) continue;
        long long count = retry_count_of(item);
        if (count > best) {
            best = count;
            chosen = static_cast<long>(i);
        }
    }
    if (chosen < 0) return nb::none();
    // Under the state lock: a replacement abort may empty the list meanwhile.
    LockGuard hold(self.attr("_lock"));
    nb::object item = snapshot[chosen];
    Py_ssize_t n = PyList_Size(retries.ptr());
    if (n < 0) throw nb::python_error();
    if (chosen < n && retries[chosen].is(item)) {
        retries.attr("pop")(chosen);
        return item;
    }
    // The list changed under the scan (emptied by an abort): take the same
    // element wherever it is now, or nothing.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (retries[i].is(item)) {
            retries.attr("pop")(i);
            return item;
        }
    return nb::none();
}

nb::object dequeue_retry_payload(nb::handle self) {
    if (!gate_open(self)) return nb::none();
    bool store = persistent(self);
    if (!store) {
        nb::object p = from_store(self, "dequeue_retryable", "dequeue_retryable");
        if (!p.is_none()) return hand_out(self, p);
    }
    // Unlike a queued submission, an in-memory retry is handed out with a persistent store too,
    // and it comes before the retry table.
    nb::object retry = due_memory_retry(self);
    if (!retry.is_none()) return hand_out(self, retry);
    if (!store) {
        update_counts(self);
        return nb::none();
    }
    return claim_loop(self, "_peek_retry_payload");
}

bool has_in_memory_submission_work(nb::handle self) {
    try {
        if (nb::cast<long long>(self.attr("_submission_queue").attr("qsize")()) > 0) return true;
    } catch (nb::python_error& e) {
        // Some queue types cannot report their size on every platform. That is logged at debug
        // level, and the retry list and pending receipts below decide the answer.
        if (e.matches(PyExc_NotImplementedError)) {
            nb::object name = bp::caught_value(e).type().attr("__name__");
            log_line(glob("logger"), "debug", "Submission queue size unavailable: %s", name);
        } else {
            if (!ordinary(e)) throw;
            nb::object name = bp::caught_value(e).type().attr("__name__");
            log_line(glob("logger"), "warning", "Failed to inspect submission queue size: %s",
                     name);
        }
    }
    LockGuard hold(self.attr("_lock"));
    if (truthy(self.attr("_retry_queue"))) return true;
    return truthy(self.attr("_pending_receipts_by_queue_id"));
}

// ---------------------------------------------------------------- move to retry

nb::object move_claimed_queue_to_retry(nb::handle self, nb::handle payload, nb::handle payload_json,
                                       nb::handle rejection_reason, nb::handle retry_after) {
    nb::object queue_id = dict_get(payload, "_queue_id");
    if (queue_id.is_none())
        bp::raise(bp::ValueError(), "queue_id required to move claimed queue row to retry");
    glob("_require_payload_typed_keys")(payload, "submission_queue", queue_id);
    nb::object kind = glob("_payload_submission_type")(payload);
    nb::object queue_table = submission_table(kind, "queue");
    nb::object retry_table = submission_table(kind, "retry");
    nb::object pool_column =
        bp::module_attr("brindlecap.search_tracking", "_submission_pool_column")(kind);

    LockGuard hold(self.attr("_tracker_write_lock"));
    nb::object tracker = self.attr("_tracker");
    nb::object conn = tracker.attr("_conn");
    // Takes the database's write lock up front, so the insert and the delete below run in one
    // transaction with no other writer in between.
    conn.attr("execute")("BEGIN IMMEDIATE");
    try {
        // The predicate requires this handle's ownership, and the delete below uses it: pred[0] is
        // the condition, pred[1] its parameters.
        nb::object pred = self.attr("_source_sql_predicates")(payload, "queue_id", queue_id,
                                                              nb::arg("require_owner") = true);
        nb::object pool_id = glob("_resolve_submission_pool_ids")(conn, payload)[0];
        if (!truthy(pool_id))
            bp::raise(bp::ValueError(),
                      nb::str(pool_column) + nb::str(" must be a non-empty string"));
        nb::object identity = tracker.attr("_identity_columns")();
        // Columns and values are parallel lists, so an addition must go at the same position in
        // both. There are eight fixed columns; with two identity columns, ten names, ten values
        // and ten marks result.
        nb::list columns, values;
        for (const char* c : {"eval_id"}) columns.append(c);
        columns.append(pool_column);
        for (const char* c : {"payload_json", "era_number", "retry_count", "last_rejection_reason",
                              "retry_after", "created_at"})
            columns.append(c);
        for (nb::handle c : identity[0]) columns.append(c);
        values.append(payload["eval_id"]);
        values.append(pool_id);
        values.append(payload_json);
        values.append(payload["era_number"]);
        // The retry row starts its own count at zero.
        values.append(0);
        values.append(rejection_reason);
        values.append(retry_after);
        values.append(bp::call_time("time"));
        for (nb::handle v : identity[1]) values.append(v);
        nb::list marks;
        for (size_t i = 0; i < columns.size(); ++i) marks.append("?");
        nb::object sep = nb::str(", ");
        // Table and column names cannot be bound as SQL parameters, so they are joined into the
        // text, while every value goes through a mark.
        nb::object insert = conn.attr("execute")(
            nb::str("INSERT INTO ") + retry_table + nb::str(" (") + sep.attr("join")(columns) +
                nb::str(") VALUES (") + sep.attr("join")(marks) + nb::str(")"),
            values);
        nb::object removed = conn.attr("execute")(
            nb::str("DELETE FROM ") + queue_table + nb::str(" WHERE ") + pred[0],
            nb::tuple(pred[1]));
        // Exactly one row must go. A count of 0 means the claim no longer matches, and raising
        // here keeps the commit from being reached, so the inserted retry row does not stay beside
        // a queue row someone else holds.
        if (!removed.attr("rowcount").equal(nb::int_(1)))
            bp::raise(bp::RuntimeError(), nb::str("claimed ") + queue_table +
                                              nb::str(" row was not moved to ") + retry_table);
        commit_looked(self, conn);
        // This is the id of the new retry row, not of the queue row that was removed.
        return insert.attr("lastrowid");
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // A database error during the rollback is logged rather than raised, so the caller sees
        // the error that caused it.
        rollback_logged(self, conn, "ROLLBACK failed during retry-move: %s");
        throw;
    }
}

}  // namespace

// Needs the mixin to be set already, since add_handle_method attaches each function to it;
// init_queue does that before calling here.
void init_dequeue(nb::module_&) {
    nb::handle scope = handle_scope();
    add_handle_method(
        "_dequeue_submission_payload",
        bp::method_in(scope, "_dequeue_submission_payload", &dequeue_submission_payload));
    add_handle_method("_dequeue_retry_payload",
                      bp::method_in(scope, "_dequeue_retry_payload", &dequeue_retry_payload));
    add_handle_method(
        "_has_in_memory_submission_work",
        bp::method_in(scope, "_has_in_memory_submission_work", &has_in_memory_submission_work));
    // The reason and the retry time may be None, which is stored as NULL in the retry row.
    add_handle_method(
        "_move_claimed_queue_to_retry",
        bp::method_in(scope, "_move_claimed_queue_to_retry", &move_claimed_queue_to_retry,
                      nb::arg("payload"), nb::arg("payload_json"),
                      nb::arg("rejection_reason").none(), nb::arg("retry_after").none()));
}

}  // namespace brindlecap::search::queue
