// Making an accepted submission durable: the status row, the evaluation's
// submitted flag and the source row's removal in one transaction; the replay
// of the receipt journal and of receipts whose record failed; finalisation.

#include "backoff.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// The payload's own id wins when it is truthy; a missing, None or empty one gives way to a
// synthetic id made from the evaluation and the kind. Recording and finalisation each call this on
// their own, so the status row and the pending entry carry the same id only while equal arguments
// give an equal result.
nb::object sim_id_of(nb::handle payload, nb::handle eval_id, nb::handle kind) {
    nb::object sim_id = dict_get(payload, "sim_id");
    if (truthy(sim_id)) return sim_id;
    return tracking("_synthetic_submission_sim_id")(eval_id, kind);
}

// The path for a payload with no source row to delete, or for a tracker without a persistent
// store: the tracker's own methods write the status and the submitted mark. Both happen under one
// hold of the write lock, so no other holder of it comes between them.
void record_via_tracker(nb::handle self, nb::handle payload, nb::handle receipt) {
    nb::object kind = payload["submission_type"];
    nb::object eval_id = payload["eval_id"];
    {
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object sim_id = sim_id_of(payload, eval_id, kind);
        nb::object era = payload["era_number"];
        // One set of keyword arguments serves both kinds, so the pools that do not belong to the
        // payload's kind stay None: a signal fills only signal_pool, a strategy only the other
        // two.
        nb::object signal_pool = nb::none(), strategy_pool = nb::none(),
                   strategy_signal = nb::none();
        if (kind.equal(nb::str("signal"))) {
            signal_pool = dict_get(payload, "signal_pool_name");
            // The name comes first and the id is the fallback: a payload with the name "a" and the
            // id 7 passes "a" as signal_pool_id, one whose name is empty passes 7.
            if (!truthy(signal_pool)) signal_pool = dict_get(payload, "signal_pool_id");
        }
        if (kind.equal(nb::str("strategy"))) {
            strategy_pool = dict_get(payload, "strategy_pool_id");
            strategy_signal = dict_get(payload, "strategy_signal_pool");
        }
        nb::object tracker = self.attr("_tracker");
        // A tracker that lacks the combined method gives None here, which is not callable, so the
        // test below falls through to the two separate calls.
        nb::object once =
            nb::getattr(tracker, "record_submission_once_and_mark_submitted", nb::none());
        nb::object submission_id = receipt.attr("submission_id");
        if (truthy(self.attr("_tracker_uses_persistent_store")) && PyCallable_Check(once.ptr())) {
            once(eval_id, kind, submission_id, era, nb::arg("sim_id") = sim_id,
                 nb::arg("signal_pool_id") = signal_pool,
                 nb::arg("strategy_pool_id") = strategy_pool,
                 nb::arg("strategy_signal_pool") = strategy_signal);
        } else {
            tracker.attr("record_submission")(eval_id, kind, submission_id, era,
                                              nb::arg("sim_id") = sim_id,
                                              nb::arg("signal_pool_id") = signal_pool,
                                              nb::arg("strategy_pool_id") = strategy_pool,
                                              nb::arg("strategy_signal_pool") = strategy_signal);
            try {
                tracker.attr("mark_submitted")(eval_id, nb::arg("eval_type") = kind);
            } catch (nb::python_error& e) {
                // A mark_submitted that takes no eval_type keyword raises a TypeError, and the
                // kind is then passed by position. Other errors go to the caller.
                if (!e.matches(PyExc_TypeError)) throw;
                tracker.attr("mark_submitted")(eval_id, kind);
            }
        }
    }
    self.attr("_maybe_fire_discovery_rate_declining_nudge")();
}

// Takes the payload from "to be sent" to "to be polled" in one transaction. A status row without
// the source row's removal would leave the payload to be sent twice, and a removal without a
// status row would leave an accepted submission that nothing polls, so any ordinary error undoes
// the lot.
void record_submission_and_delete_queue(nb::handle self, nb::handle payload, nb::handle receipt) {
    nb::object queue_id = dict_get(payload, "_queue_id");
    nb::object retry_id = dict_get(payload, "retry_id");
    // Without a queue or retry id there is no row to remove, and without a persistent store there
    // is no such transaction to run; either case goes through the tracker's methods instead.
    if ((queue_id.is_none() && retry_id.is_none()) ||
        !truthy(self.attr("_tracker_uses_persistent_store"))) {
        record_via_tracker(self, payload, receipt);
        return;
    }
    nb::object kind = payload["submission_type"];
    nb::object eval_id = payload["eval_id"];
    nb::object era = payload["era_number"];
    nb::object sim_id = sim_id_of(payload, eval_id, kind);
    bool replay = truthy(dict_get(payload, "_journal_replay"));
    // Table and column names cannot be bound as SQL parameters, so they come from the tracking
    // helpers by kind and are joined into the text; the payload's values are bound with question
    // marks.
    nb::object status_table = tracking("_submission_table")(kind, "status");
    nb::object queue_table = tracking("_submission_table")(kind, "queue");
    nb::object retry_table = tracking("_submission_table")(kind, "retry");
    nb::object pool_column = tracking("_submission_pool_column")(kind);
    nb::object eval_table = tracking("_eval_table")(kind);
    {
        // handle_submission_success and the flush already hold this lock when they call here, so
        // it must be one that the same thread can take again.
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object tracker = self.attr("_tracker");
        nb::object conn = tracker.attr("_conn");
        try {
            // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up
            // here, before anything is read or written, and not halfway through at the first
            // write.
            conn.attr("execute")("BEGIN IMMEDIATE");
            nb::object pools = glob("_resolve_submission_pool_ids")(conn, payload);
            nb::object pool_id = pools[0];
            if (!truthy(pool_id))
                bp::raise(bp::ValueError(),
                          nb::str(pool_column) + nb::str(" must be a non-empty string"));
            // Runs before the insert of the row that carries this sim_id, and inside the
            // transaction, so that a rollback takes back whatever it added.
            tracking("_ensure_submission_sim_parent")(conn, sim_id, era);
            nb::object identity = tracker.attr("_identity_columns")();
            // Two lists built in step: the value at a position belongs to the column at the same
            // position. An addition to one needs its partner in the other at the same point.
            nb::list columns, values;
            columns.append("eval_id");
            values.append(eval_id);
            columns.append(pool_column);
            values.append(pool_id);
            if (kind.equal(nb::str("strategy"))) {
                columns.append("strategy_signal_pool");
                values.append(pools[1]);
            }
            // These five names are matched by position with the five values appended just below;
            // changing the order here alone would put values into the wrong columns.
            for (const char* c :
                 {"submission_id", "sim_id", "era_number", "status", "submitted_at"})
                columns.append(c);
            values.append(receipt.attr("submission_id"));
            values.append(sim_id);
            values.append(era);
            values.append("pending");
            values.append(bp::call_time("time"));
            // The tracker's identity comes as a pair, the column names and then their values in
            // the same order. submission_status_exists later looks a row up by its author_id as
            // well as its submission id.
            for (nb::handle c : identity[0]) columns.append(c);
            for (nb::handle v : identity[1]) values.append(v);
            nb::list marks;
            // One mark for each column, counted after the optional ones are in: a signal with two
            // identity columns has 2 + 5 + 2 = 9 marks, a strategy 10.
            for (size_t i = 0; i < columns.size(); ++i) marks.append("?");
            nb::object sep = nb::str(", ");
            conn.attr("execute")(nb::str("INSERT INTO ") + status_table + nb::str(" (") +
                                     sep.attr("join")(columns) + nb::str(") VALUES (") +
                                     sep.attr("join")(marks) + nb::str(")"),
                                 values);
            nb::object marked = conn.attr("execute")(
                nb::str("UPDATE ") + eval_table + nb::str(" SET submitted=1 WHERE eval_id=?"),
                nb::make_tuple(eval_id));
            // SQLite counts the rows the WHERE matched, not those whose value changed, so an
            // evaluation already marked submitted still gives 1. A count of 0 means the evaluation
            // does not exist, and the status row just inserted is rolled back with the error.
            if (!marked.attr("rowcount").equal(nb::int_(1)))
                bp::raise(bp::ValueError(),
                          bp::Message() << "eval_id=" << eval_id << " not found in " << eval_table);
            // A payload that carries both ids is treated as a retry. The journal checks below
            // choose in the same way, so they look at the same row that this delete aims at.
            bool from_retry = !retry_id.is_none();
            nb::object table = from_retry ? retry_table : queue_table;
            const char* id_name = from_retry ? "retry_id" : "queue_id";
            nb::object row_id = from_retry ? retry_id : queue_id;
            nb::object removed;
            if (!replay) {
                // Its claim, or none: a search replaced while this send was
                // under way has given its claims back (shutdown.cpp), and the
                // row it sent is still no other search's.
                removed = conn.attr("execute")(
                    nb::str("DELETE FROM ") + table + nb::str(" WHERE ") + nb::str(id_name) +
                        nb::str("=? AND (in_flight_owner IS NULL OR in_flight_owner=?)"),
                    nb::make_tuple(row_id, self.attr("_submission_owner")));
            } else {
                // A replayed receipt may come from an earlier process: the row
                // is found by its content, whoever holds its claim now.
                nb::object sql = nb::str("DELETE FROM ") + table + nb::str("\n            WHERE ") +
                                 nb::str(id_name) + nb::str("=? AND eval_id=? AND era_number=?");
                // The parameters follow the order of the question marks: the row's id, the
                // evaluation, the era, then each optional condition as it is added to the text.
                nb::list params;
                params.append(row_id);
                params.append(eval_id);
                params.append(era);
                nb::object created = dict_get(payload, "_source_created_at");
                // The creation time and the payload text narrow the match only when the payload
                // carries them; with them, a row of the same id but other content is left alone.
                if (!created.is_none()) {
                    sql = sql + nb::str(" AND created_at=?");
                    params.append(created);
                }
                nb::object text = dict_get(payload, "_source_payload_json");
                if (!text.is_none()) {
                    sql = sql + nb::str(" AND payload_json=?");
                    params.append(text);
                }
                removed = conn.attr("execute")(sql, nb::tuple(params));
            }
            // Exactly one row must go. None means that another owner claims it, that it is gone,
            // or that a replayed one no longer matches; the error then takes the status row and
            // the submitted mark back too.
            if (!removed.attr("rowcount").equal(nb::int_(1)))
                bp::raise(bp::RuntimeError(), "claimed submission row was not deleted");
            // The commit is inside the try, so that an ordinary failure of the commit itself also
            // reaches the rollback.
            queue::commit_looked(self, conn);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            queue::rollback_logged(self, conn, "ROLLBACK failed during submission commit: %s");
            // The original error goes on after the rollback: handle_submission_success answers it
            // by keeping the receipt, the flush and the replay by ending their pass and returning
            // false.
            throw;
        }
    }
    self.attr("_maybe_fire_discovery_rate_declining_nudge")();
}

// ---------------------------------------------------------------- replay

nb::object fetch_one(nb::handle self, nb::handle sql, nb::handle params) {
    // The connection is shared, so even a single read takes the write lock. It is released on
    // return: the row may be out of date by the time it is used, unless the caller holds the lock
    // itself, as the flush does around a replay.
    LockGuard hold(self.attr("_tracker_write_lock"));
    return self.attr("_tracker").attr("_conn").attr("execute")(sql, params).attr("fetchone")();
}

// This search's wallet's row of the id: the id is unique on its platform
// alone (see status_row_holding).
bool submission_status_exists(nb::handle self, nb::handle submission_id) {
    nb::object author = self.attr("_tracker").attr("_author_id");
    // The kind is not known here, so both status tables are searched as one. Only existence
    // matters, hence UNION ALL, which spends nothing on removing duplicates, and LIMIT 1.
    nb::object row = fetch_one(self,
                               nb::str("SELECT status_id\n            FROM (\n"
                                       "                SELECT status_id, submission_id, author_id "
                                       "FROM signal_submission_status\n"
                                       "                UNION ALL\n"
                                       "                SELECT status_id, submission_id, author_id "
                                       "FROM strategy_submission_status\n"
                                       "            ) AS statuses\n"
                                       "            WHERE submission_id=? AND author_id=?\n"
                                       "            LIMIT 1"),
                               nb::make_tuple(submission_id, author));
    return !row.is_none();
}

// Values from the journal and from the database may differ in type alone; compared as text, the
// era 12 and the era "12" are the same.
bool same_text(nb::handle a, nb::handle b) { return bp::str_of(a).equal(bp::str_of(b)); }

// The evaluation row of a payload exists and agrees with its eval_id and era.
bool evaluation_agrees(nb::handle self, nb::handle payload) {
    nb::object table = tracking("_eval_table")(glob("_payload_submission_type")(payload));
    nb::object row = fetch_one(self,
                               nb::str("SELECT eval_id, era_number\n            FROM ") + table +
                                   nb::str("\n            WHERE eval_id=?"),
                               nb::make_tuple(payload["eval_id"]));
    // Without the evaluation's row there is nothing to mark as submitted, so the receipt cannot be
    // recorded against it.
    if (row.is_none()) return false;
    return same_text(row[0], payload["eval_id"]) && same_text(row[1], payload["era_number"]);
}

// Tells whether a receipt can still be recorded against what it was sent from. With a queue or
// retry id that is the row itself, unchanged; a payload without either needs an idempotency key
// and an evaluation that agrees.
bool journal_source_still_matches(nb::handle self, nb::handle payload) {
    nb::object retry_id = dict_get(payload, "retry_id");
    nb::object queue_id = dict_get(payload, "_queue_id");
    if (!retry_id.is_none() || !queue_id.is_none()) {
        bool from_retry = !retry_id.is_none();
        nb::object table =
            glob("_payload_submission_table")(payload, from_retry ? "retry" : "queue");
        nb::object sql = nb::str(
                             "SELECT eval_id, era_number, payload_json, created_at\n"
                             "            FROM ") +
                         table + nb::str("\n            WHERE ") +
                         nb::str(from_retry ? "retry_id" : "queue_id") + nb::str("=?");
        nb::object row = fetch_one(self, sql, nb::make_tuple(from_retry ? retry_id : queue_id));
        // A missing row and a changed one both give false here; the replay tells them apart
        // afterwards with source_row_gone, since only the missing one can still be recorded.
        if (row.is_none()) return false;
        if (!same_text(row[0], payload["eval_id"])) return false;
        if (!same_text(row[1], payload["era_number"])) return false;
        // The optional fields tested here are those that the replay's delete adds to its
        // conditions, so the check and the delete must be changed together.
        nb::object created = dict_get(payload, "_source_created_at");
        if (!created.is_none() && !same_text(row[3], created)) return false;
        nb::object text = dict_get(payload, "_source_payload_json");
        // The payload text is compared exactly as stored: the same data written with other spacing
        // or key order counts as a different row.
        if (!text.is_none() && !row[2].equal(text)) return false;
        return true;
    }
    if (!truthy(dict_get(payload, "idempotency_key"))) return false;
    return evaluation_agrees(self, payload);
}

// Makes a recorded submission known to the running search. It comes after the status row is
// written and once for each receipt, because each call adds one to the total found.
void finalize_persisted_receipt(nb::handle self, nb::handle payload, nb::handle submission_id) {
    nb::object kind = payload["submission_type"];
    nb::object eval_id = payload["eval_id"];
    nb::object era = payload["era_number"];
    nb::object sim_id = sim_id_of(payload, eval_id, kind);
    long long before, after;
    {
        LockGuard hold(self.attr("_lock"));
        nb::dict pending;
        pending["submission_id"] = submission_id;
        pending["submission_type"] = kind;
        pending["eval_id"] = eval_id;
        pending["era_number"] = era;
        pending["sim_id"] = sim_id;
        self.attr("_pending_submissions")[submission_id] = pending;
        // An accepted submission ends the back-off of sending: the flag is cleared, the step
        // returns to its first length and no wait remains.
        nb::setattr(self, "_submission_backoff", nb::bool_(false));
        nb::setattr(self, "_submission_backoff_seconds", nb::float_(backoff::kFirstSeconds));
        nb::setattr(self, "_submission_backoff_until", nb::float_(0.0));
        // Read and raised under one hold of the lock, so that two finalisations cannot start from
        // the same total and pass a milestone twice or miss one.
        before = nb::cast<long long>(self.attr("_total_found"));
        nb::setattr(self, "_total_found", nb::int_(before + 1));
        after = before + 1;
    }
    static const std::pair<const char*, long long> milestones[] = {
        {"first_signal", 1}, {"10_signals", 10}, {"strategy_unlock", 100}};
    // Fires when the total crosses a threshold, not whenever it is above it: 9 to 10 fires
    // "10_signals", 10 to 11 fires nothing. It runs after the lock is released.
    for (auto& [trigger, threshold] : milestones)
        if (before < threshold && threshold <= after) glob("_safe_update_nudge")(trigger);
    self.attr("_reset_background_failures")("submission");
}

// The replayed payload's source row no longer exists at all, while its
// evaluation row does and agrees.
bool source_row_gone(nb::handle self, nb::handle replayed) {
    nb::object retry_id = dict_get(replayed, "retry_id");
    nb::object queue_id = dict_get(replayed, "_queue_id");
    // A payload that never had a source row cannot have lost one.
    if (retry_id.is_none() && queue_id.is_none()) return false;
    bool from_retry = !retry_id.is_none();
    nb::object table = glob("_payload_submission_table")(replayed, from_retry ? "retry" : "queue");
    nb::object row = fetch_one(self,
                               nb::str("SELECT 1 FROM ") + table + nb::str(" WHERE ") +
                                   nb::str(from_retry ? "retry_id" : "queue_id") + nb::str("=?"),
                               nb::make_tuple(from_retry ? retry_id : queue_id));
    // The row is still there, so it failed the earlier check by its content; the replay then drops
    // the entry as stale.
    if (!row.is_none()) return false;
    return evaluation_agrees(self, replayed);
}

// Works on a copy, so the journal entry's payload stays as it was read. The source id is taken
// from the entry and at most one of the two ids is left, which decides the table that the later
// steps use.
nb::object replayed_payload(nb::handle entry, nb::handle payload) {
    nb::object out = bp::builtin("dict")(payload);
    out["_journal_replay"] = nb::bool_(true);
    nb::object kind = entry.attr("get")("source_kind");
    auto drop = [&](const char* key) {
        // Deleting a key that a dict lacks raises a KeyError, hence the test first.
        if (contains(out, key)) nb::del(out[key]);
    };
    if (kind.equal(nb::str("retry"))) {
        out["retry_id"] = entry.attr("get")("source_id");
        drop("_queue_id");
    } else if (kind.equal(nb::str("queue"))) {
        out["_queue_id"] = entry.attr("get")("source_id");
        drop("retry_id");
    } else {
        // With neither id the payload is recorded through the tracker's methods, with no row to
        // delete. The replay passes an empty entry to get here on purpose when the source row is
        // gone.
        drop("_queue_id");
        drop("retry_id");
    }
    return out;
}

// The key's parts as text: a file's entry and a kept one of the same key
// are one receipt.
nb::object key_text(nb::handle self, nb::handle entry) {
    // A part that is the number 5 in one entry and the text "5" in the other gives the same tuple,
    // so the receipt is not replayed twice.
    nb::object key = self.attr("_receipt_journal_key")(entry);
    if (key.is_none()) return nb::none();
    nb::list parts;
    for (nb::handle part : key) parts.append(bp::str_of(part));
    return nb::tuple(parts);
}

// The journal's files, then the receipts kept in memory that no file holds.
nb::list journal_entries(nb::handle self) {
    nb::list entries = nb::list(self.attr("_read_receipt_journal")());
    nb::list kept = kept_receipt_entries(self);
    if (nb::len(kept) == 0) return entries;
    nb::set listed;
    // Only dict entries are given a key; other ones stay in the list returned but take no part in
    // the comparison.
    for (nb::handle entry : entries)
        if (PyDict_Check(entry.ptr())) listed.add(key_text(self, entry));
    for (nb::handle entry : kept)
        if (!listed.contains(key_text(self, entry))) entries.append(entry);
    return entries;
}

// Each entry is dropped, recorded, or left in place by a failure. False means that recording
// failed: that entry and those after it stay for the next replay. True means the pass reached its
// end.
bool replay_receipt_journal(nb::handle self) {
    if (!truthy(self.attr("_tracker_uses_persistent_store"))) return true;
    nb::object entries = journal_entries(self);
    for (nb::handle entry : entries) {
        nb::object key = self.attr("_receipt_journal_key")(entry);
        nb::object submission_id = entry.attr("get")("submission_id");
        nb::object payload = entry.attr("get")("payload");
        nb::object kind = entry.attr("get")("source_kind");
        auto remove = [&] { self.attr("_rewrite_receipt_journal_without")(key); };
        // What is no id at all (one kept by an earlier run that stored the
        // platform's answer unchecked) is no receipt: the entry goes, and a
        // payload whose row is still there is sent again. Any id the search
        // keeps is replayed, a number as its decimal text.
        nb::object fault;
        submission_id = kept_submission_id(submission_id, fault);
        if (!submission_id.is_valid() || !PyDict_Check(payload.ptr())) {
            remove();
            continue;
        }
        // A queue or retry entry names its row by source_id. A fresh one has no row, so its
        // source_id must equal the payload's own idempotency key; anything else cannot be tied to
        // a source and is removed.
        bool known =
            kind.equal(nb::str("retry")) || kind.equal(nb::str("queue")) ||
            (kind.equal(nb::str("fresh")) &&
             same_text(entry.attr("get")("source_id"), dict_get(payload, "idempotency_key")));
        if (!known) {
            remove();
            continue;
        }
        nb::object replayed = replayed_payload(entry, payload);
        nb::object to_record = nb::none();
        try {
            // A status row already exists when an earlier pass committed but ended before it
            // removed the entry. Only the entry goes: recording again would insert a second row,
            // and finalising again would count the submission twice.
            if (truthy(self.attr("_submission_status_exists")(submission_id))) {
                remove();
                continue;
            }
            if (truthy(self.attr("_journal_source_still_matches")(replayed))) {
                to_record = replayed;
            } else if (source_row_gone(self, replayed)) {
                // The platform accepted this submission, but its source row
                // is gone (a replaced search's clean-up removes claimed rows).
                // Without a status row nothing would ever poll it: record it
                // against its evaluation alone.
                to_record = replayed_payload(nb::dict(), replayed);
            } else {
                self.attr("_append_error")(
                    "submission receipt journal source row missing or mismatched; dropping stale "
                    "entry");
                remove();
                continue;
            }
            self.attr("_record_submission_and_delete_queue")(to_record,
                                                             glob("_ReceiptRecord")(submission_id));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            // The entry is not removed on this path, so the receipt outlives the failure and is
            // tried again.
            queue::record_failure(self, "receipt_journal_replay", exc, true);
            return false;
        }
        // Removed only after the record went through. An end between the two leaves an entry that
        // the status check above clears next time; the other order could lose the only trace of an
        // accepted submission.
        remove();
        self.attr("_finalize_persisted_receipt")(to_record, submission_id);
    }
    return true;
}

bool flush_pending_receipt_finalizations(nb::handle self) {
    // Held for the whole flush, with _lock taken inside it for short moments. Receipts are kept
    // and finalised in the same order of locks; taking them the other way round could deadlock.
    LockGuard hold(self.attr("_tracker_write_lock"));
    if (truthy(self.attr("_replacement_abort_requested")())) {
        LockGuard state(self.attr("_lock"));
        // A replaced search records nothing more: the receipts held in the map are let go and the
        // flush counts as done. The journal is not touched here.
        self.attr("_pending_receipts_by_queue_id").attr("clear")();
        return true;
    }
    nb::list items;
    {
        LockGuard state(self.attr("_lock"));
        // A copy of the items, so that entries can be removed during the loop and _lock is not
        // held through the database work.
        items = nb::list(self.attr("_pending_receipts_by_queue_id").attr("items")());
    }
    for (nb::handle item : items) {
        nb::object key = item[0];
        nb::object payload = item[1][0];
        nb::object receipt = item[1][1];
        try {
            self.attr("_record_submission_and_delete_queue")(payload, receipt);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            queue::record_failure(self, "record_submission", exc, true);
            // The failed receipt and those after it are still in the map, and the next flush takes
            // them up again; the journal's replay is not reached in this pass.
            return false;
        }
        {
            LockGuard state(self.attr("_lock"));
            // Taken out only once recorded. The default keeps a key that has gone in the meantime
            // from raising.
            self.attr("_pending_receipts_by_queue_id").attr("pop")(key, nb::none());
        }
        nb::object submission_id = receipt.attr("submission_id");
        // The map holds no journal key, so it is worked out again from the payload and the
        // submission id.
        self.attr("_rewrite_receipt_journal_without")(
            self.attr("_receipt_journal_key_for_payload")(payload, submission_id));
        self.attr("_finalize_persisted_receipt")(payload, submission_id);
    }
    // The replay comes last, when the receipts recorded above have had their journal entries
    // removed, so it deals only with what is left. Its result is the flush's result.
    return truthy(self.attr("_replay_receipt_journal")());
}

// ---------------------------------------------------------------- success

// The receipt of an accepted submission whose record has not gone through:
// held for the flush under its source, and kept in memory too when the
// journal holds no entry of it (`journalled` false), so that a search that
// ends before the record goes through leaves it where the next one finds it.
void keep_pending_receipt(nb::handle self, nb::handle payload, nb::handle receipt,
                          bool journalled) {
    if (!journalled)
        keep_receipt_in_memory(self, self.attr("_receipt_journal_entry")(payload, receipt));
    nb::object map_key = nb::none();
    nb::object queue_id = dict_get(payload, "_queue_id");
    nb::object retry_id = dict_get(payload, "retry_id");
    nb::object idem = dict_get(payload, "idempotency_key");
    // The first word keeps the sources apart: queue row 5 and retry row 5 are two keys. A second
    // receipt for the same source replaces the first.
    if (!queue_id.is_none())
        map_key = nb::make_tuple("queue", queue_id);
    else if (!retry_id.is_none())
        map_key = nb::make_tuple("retry", retry_id);
    else if (truthy(idem))
        map_key = nb::make_tuple("fresh", idem);
    // With no id and no idempotency key the flush's map cannot hold the receipt; a replay then
    // finds it through the journal or the copy kept in memory.
    if (!map_key.is_none()) {
        LockGuard state(self.attr("_lock"));
        // The payload is copied, so keys that the caller sets or removes later do not change what
        // the flush records.
        self.attr("_pending_receipts_by_queue_id")[map_key] =
            nb::make_tuple(bp::builtin("dict")(payload), receipt);
    }
}

// The platform already holds the submission, so the order protects its receipt: journal first,
// then the database, then the journal entry's removal, then the running search's state. An end at
// any point after the first step leaves either the entry or the status row to go by.
void handle_submission_success(nb::handle self, nb::handle payload, nb::handle receipt) {
    LockGuard hold(self.attr("_tracker_write_lock"));
    nb::object key;
    try {
        key = self.attr("_append_receipt_journal")(payload, receipt);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // Recording the journal's failure ended the path (a wait on a fault
        // of the machine ended, or too many failures in a row): the platform
        // holds the submission all the same, so its receipt is kept first.
        nb::object exc = bp::caught_value(e);
        keep_pending_receipt(self, payload, receipt, false);
        bp::raise_instance(exc);
    }
    try {
        self.attr("_record_submission_and_delete_queue")(payload, receipt);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // Restore the error after keeping the receipt: the caller still sees
        // the failure, and the flush records the receipt later. It is held
        // before the journal is written until durable, which a wait that
        // ends leaves by an error of its own.
        nb::object exc = bp::caught_value(e);
        // A None key means that the append returned without an entry in the journal, so the
        // receipt is kept in memory as well as in the flush's map.
        keep_pending_receipt(self, payload, receipt, !key.is_none());
        if (key.is_none()) {
            nb::object written =
                self.attr("_append_receipt_journal_until_durable")(payload, receipt);
            // The journal now holds the receipt, so the copy in memory is no longer needed. When
            // nothing was written, that copy stays.
            if (!written.is_none()) forget_kept_receipt(self, written);
        }
        bp::raise_instance(exc);
    }
    // Reached only when the record went through; on failure the entry stays for the replay.
    self.attr("_rewrite_receipt_journal_without")(key);
    self.attr("_finalize_persisted_receipt")(payload, receipt.attr("submission_id"));
}

// A payload of a replaced search that it will not send: kept for the search
// that replaces it (its row's claim given back, or the payload handed over),
// never deleted.
void drop_replacement_aborted_payload(nb::handle self, nb::handle payload, nb::handle journal_key) {
    // Not every such payload has a journal entry; where the caller passes a key, the entry goes
    // before the payload is given back, so that no replay takes it for an accepted submission.
    if (!journal_key.is_none()) self.attr("_rewrite_receipt_journal_without")(journal_key);
    self.attr("_release_replaced_payload")(payload);
    self.attr("_update_submission_counts")();
}

void receipt_record_init(nb::handle self, nb::handle submission_id) {
    nb::setattr(self, "submission_id", submission_id);
}

nb::object details_from_body(nb::handle body) {
    // Only a dict is passed on, as the same object and not a copy; a list, a text or None gives
    // None.
    if (PyDict_Check(body.ptr())) return nb::borrow(body);
    return nb::none();
}

}  // namespace

// Installs the functions above as methods of the handle. They call one another through self by
// these names, so a name changed here must change at those calls too.
void init_record(nb::module_& m) {
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_record_submission_and_delete_queue",
        bp::method_in(scope, "_record_submission_and_delete_queue",
                      &record_submission_and_delete_queue, nb::arg("payload"), nb::arg("receipt")));
    add("_submission_status_exists",
        bp::method_in(scope, "_submission_status_exists", &submission_status_exists,
                      nb::arg("submission_id").none()));
    add("_journal_source_still_matches",
        bp::method_in(scope, "_journal_source_still_matches", &journal_source_still_matches,
                      nb::arg("payload")));
    add("_replay_receipt_journal",
        bp::method_in(scope, "_replay_receipt_journal", &replay_receipt_journal));
    add("_finalize_persisted_receipt",
        bp::method_in(scope, "_finalize_persisted_receipt", &finalize_persisted_receipt,
                      nb::arg("payload"), nb::arg("submission_id")));
    add("_flush_pending_receipt_finalizations",
        bp::method_in(scope, "_flush_pending_receipt_finalizations",
                      &flush_pending_receipt_finalizations));
    add("_handle_submission_success",
        bp::method_in(scope, "_handle_submission_success", &handle_submission_success,
                      nb::arg("payload"), nb::arg("receipt")));
    // The journal key may be left out or given as None, for a payload that has no entry.
    add("_drop_replacement_aborted_payload",
        bp::method_in(scope, "_drop_replacement_aborted_payload", &drop_replacement_aborted_payload,
                      nb::arg("payload"), nb::arg("journal_key").none() = nb::none()));

    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "A receipt rebuilt from a journal entry: only its submission id.";
    // Calling type with a name, no bases and a namespace builds an ordinary Python class, whose
    // __init__ is attached afterwards because method_in needs the class as its scope.
    nb::object cls = bp::builtin("type")("_ReceiptRecord", nb::make_tuple(), ns);
    nb::setattr(
        cls, "__init__",
        bp::method_in(cls, "__init__", &receipt_record_init, nb::arg("submission_id").none()));
    // The replay looks the class up by this name when it rebuilds a receipt.
    m.attr("_ReceiptRecord") = cls;
    m.def("_details_from_body", &details_from_body, nb::arg("body").none());
}

}  // namespace brindlecap::search::submission
