// Claims on the queue and retry rows of the tracking database: the claim
// columns, claiming the next free row, and deleting rows without ever taking
// one from under another owner's claim.

#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

nb::object conn_of(nb::handle self) { return self.attr("_tracker").attr("_conn"); }

// ---------------------------------------------------------------- claim columns

nb::object persistent_table_columns(nb::handle self, nb::handle table_name) {
    nb::object conn = conn_of(self);
    nb::object dialect = nb::getattr(conn, "dialect", nb::none());
    nb::object out = bp::builtin("set")();
    if (dialect.equal(nb::str("postgres"))) {
        nb::object rows = conn.attr("execute")(
                                  "SELECT column_name\n                   FROM "
                                  "information_schema.columns\n                   WHERE "
                                  "table_schema = current_schema()\n                     AND "
                                  "table_name = ?",
                                  nb::make_tuple(table_name))
                              .attr("fetchall")();
        for (nb::handle row : rows) out.attr("add")(row[0]);
        return out;
    }
    // The name is one of the four fixed table names; quoting keeps it an
    // identifier whatever it holds.
    nb::object quoted =
        nb::str("\"") + nb::str(table_name).attr("replace")("\"", "\"\"") + nb::str("\"");
    nb::object rows = conn.attr("execute")(nb::str("PRAGMA table_info(") + quoted + nb::str(")"))
                          .attr("fetchall")();
    for (nb::handle row : rows) out.attr("add")(row[1]);
    return out;
}

bool ensure_claim_columns(nb::handle self, const char* flag, const char* role, const char* label) {
    if (truthy(self.attr(flag))) return true;
    if (!persistent(self)) return true;
    try {
        {
            LockGuard hold(self.attr("_tracker_write_lock"));
            nb::object conn = conn_of(self);
            // Under the store's own write lock, the columns read again: a
            // search replaced in this process, or one in another, may have
            // made them since this one last looked, and each column is made
            // once.
            const bool own = !truthy(bp::getattr_or(conn, "in_transaction", nb::bool_(false)));
            if (own) conn.attr("execute")("BEGIN IMMEDIATE");
            try {
                for (const char* kind : {"signal", "strategy"}) {
                    nb::object table = submission_table(nb::str(kind), role);
                    nb::object columns = self.attr("_persistent_table_columns")(table);
                    if (!contains(columns, "in_flight_owner"))
                        conn.attr("execute")(nb::str("ALTER TABLE ") + table +
                                             nb::str(" ADD COLUMN in_flight_owner TEXT"));
                    if (!contains(columns, "in_flight_at"))
                        conn.attr("execute")(nb::str("ALTER TABLE ") + table +
                                             nb::str(" ADD COLUMN in_flight_at REAL"));
                }
                if (own) conn.attr("execute")("COMMIT");
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                if (own) rollback_logged(self, conn, "ROLLBACK failed during claim schema: %s");
                throw;
            }
        }
        nb::setattr(self, flag, nb::bool_(true));
        return true;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, label, exc, true);
        return false;
    }
}

bool ensure_submission_claim_columns(nb::handle self) {
    return ensure_claim_columns(self, "_submission_claim_columns_ready", "queue",
                                "submission_queue_claim_schema");
}

bool ensure_retry_claim_columns(nb::handle self) {
    return ensure_claim_columns(self, "_retry_claim_columns_ready", "retry",
                                "submission_retry_claim_schema");
}

// ---------------------------------------------------------------- deletes

nb::object source_sql_predicates(nb::handle self, nb::handle payload, nb::handle id_name,
                                 nb::handle source_id, bool require_owner) {
    const char* kind =
        nb::str(id_name).equal(nb::str("queue_id")) ? "submission_queue" : "submission_retry";
    glob("_require_payload_typed_keys")(payload, kind, source_id);
    nb::list clauses, params;
    clauses.append(nb::str(id_name) + nb::str("=?"));
    clauses.append("eval_id=?");
    clauses.append("era_number=?");
    params.append(source_id);
    params.append(payload["eval_id"]);
    params.append(payload["era_number"]);
    nb::object created = dict_get(payload, "_source_created_at");
    if (!created.is_none()) {
        clauses.append("created_at=?");
        params.append(created);
    }
    nb::object text = dict_get(payload, "_source_payload_json");
    if (!text.is_none()) {
        clauses.append("payload_json=?");
        params.append(text);
    }
    if (require_owner) {
        clauses.append("in_flight_owner=?");
        params.append(self.attr("_submission_owner"));
    }
    return nb::make_tuple(nb::str(" AND ").attr("join")(clauses), params);
}

bool delete_payload_row(nb::handle self, nb::handle payload, const char* id_key,
                        const char* id_name, const char* role, const char* label) {
    nb::object source_id = dict_get(payload, id_key);
    if (source_id.is_none() || !persistent(self)) return true;
    try {
        nb::object table = glob("_payload_submission_table")(payload, role);
        nb::object pred = self.attr("_source_sql_predicates")(payload, id_name, source_id,
                                                              nb::arg("require_owner") = false);
        nb::list params = nb::list(pred[1]);
        params.append(self.attr("_submission_owner"));
        nb::object sql = nb::str("DELETE FROM ") + table +
                         nb::str("\n                        WHERE ") + pred[0] +
                         nb::str(
                             "\n                          AND (in_flight_owner IS NULL OR "
                             "in_flight_owner=?)");
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object conn = conn_of(self);
        nb::object cursor =
            looked_write(self, conn, "ROLLBACK failed during submission delete: %s",
                         [&] { return conn.attr("execute")(sql, nb::tuple(params)); });
        return cursor.attr("rowcount").equal(nb::int_(1));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, label, exc, true);
        return false;
    }
}

bool delete_submission_queue_payload(nb::handle self, nb::handle payload) {
    return delete_payload_row(self, payload, "_queue_id", "queue_id", "queue",
                              "delete_submission_queue");
}

bool delete_submission_retry_payload(nb::handle self, nb::handle payload) {
    return delete_payload_row(self, payload, "retry_id", "retry_id", "retry",
                              "delete_submission_retry");
}

bool delete_claimed_submission_source(nb::handle self, nb::handle payload) {
    if (!dict_get(payload, "retry_id").is_none())
        return truthy(self.attr("_delete_submission_retry_payload")(payload));
    return truthy(self.attr("_delete_submission_queue_payload")(payload));
}

bool delete_item(nb::handle self, nb::handle row_id, nb::handle submission_type, const char* role,
                 const char* id_name, const char* label) {
    if (row_id.is_none() || !persistent(self)) return true;
    try {
        nb::list tables;
        if (!submission_type.is_none()) {
            tables.append(submission_table(submission_type, role));
        } else {
            tables.append(submission_table(nb::str("signal"), role));
            tables.append(submission_table(nb::str("strategy"), role));
        }
        nb::object tail = nb::str("\n                           WHERE ") + nb::str(id_name) +
                          nb::str(
                              "=?\n                             AND (in_flight_owner IS NULL "
                              "OR in_flight_owner=?)");
        nb::object params = nb::make_tuple(row_id, self.attr("_submission_owner"));
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object conn = conn_of(self);
        if (tables.size() > 1) {
            // Without a kind the id may name a row in both tables, which
            // number their rows independently: delete only an unambiguous one.
            long found = 0;
            for (nb::handle table : tables) {
                nb::object row =
                    conn.attr("execute")(nb::str("SELECT 1 FROM ") + table + tail, params)
                        .attr("fetchone")();
                if (!row.is_none()) ++found;
            }
            if (found > 1) {
                conn.attr("commit")();
                return false;
            }
        }
        long total = looked_write(self, conn, "ROLLBACK failed during submission delete: %s", [&] {
            long deleted = 0;
            for (nb::handle table : tables) {
                nb::object cursor =
                    conn.attr("execute")(nb::str("DELETE FROM ") + table + tail, params);
                long n = nb::cast<long>(cursor.attr("rowcount"));
                if (n > 0) deleted += n;
            }
            return deleted;
        });
        return total == 1;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, label, exc, true);
        return false;
    }
}

bool delete_submission_queue_item(nb::handle self, nb::handle queue_id, nb::handle kind) {
    return delete_item(self, queue_id, kind, "queue", "queue_id", "delete_submission_queue");
}

bool delete_submission_retry_item(nb::handle self, nb::handle retry_id, nb::handle kind) {
    return delete_item(self, retry_id, kind, "retry", "retry_id", "delete_submission_retry");
}

// ---------------------------------------------------------------- claims

// A row is claimed by the search of the wallet that wrote it alone (the
// "%s" takes "AND author_id = ?" where the store names its author): sent
// by another, a pass would be credited to that wallet at the platform, and
// its polls, made with the other wallet's token, would find nothing there.
constexpr const char* kQueueSelect =
    "SELECT queue_id, eval_id, eval_type, payload_json, era_number, priority, created_at\n"
    "FROM (\n"
    "SELECT queue_id, eval_id, 'signal' AS eval_type,\n"
    "payload_json, era_number, priority, created_at,\n"
    "in_flight_owner, in_flight_at, author_id\n"
    "FROM signal_submission_queue\n"
    "UNION ALL\n"
    "SELECT queue_id, eval_id, 'strategy' AS eval_type,\n"
    "payload_json, era_number, priority, created_at,\n"
    "in_flight_owner, in_flight_at, author_id\n"
    "FROM strategy_submission_queue\n"
    ")\n"
    "WHERE (in_flight_owner IS NULL\n"
    "OR in_flight_owner = ?\n"
    "OR in_flight_at IS NULL\n"
    "OR in_flight_at < ?)\n"
    "%s"
    "ORDER BY priority DESC, queue_id ASC\n"
    "LIMIT 1";

constexpr const char* kRetrySelect =
    "SELECT retry_id, eval_id, eval_type, payload_json, era_number,\n"
    "retry_count, last_rejection_reason, retry_after, created_at\n"
    "FROM (\n"
    "SELECT retry_id, eval_id, 'signal' AS eval_type,\n"
    "payload_json, era_number, retry_count,\n"
    "last_rejection_reason, retry_after, created_at,\n"
    "in_flight_owner, in_flight_at, author_id\n"
    "FROM signal_submission_retry\n"
    "UNION ALL\n"
    "SELECT retry_id, eval_id, 'strategy' AS eval_type,\n"
    "payload_json, era_number, retry_count,\n"
    "last_rejection_reason, retry_after, created_at,\n"
    "in_flight_owner, in_flight_at, author_id\n"
    "FROM strategy_submission_retry\n"
    ")\n"
    "WHERE retry_count < 5\n"
    "AND (retry_after IS NULL OR retry_after <= ?)\n"
    "AND (in_flight_owner IS NULL\n"
    "OR in_flight_owner = ?\n"
    "OR in_flight_at IS NULL\n"
    "OR in_flight_at < ?)\n"
    "%s"
    "ORDER BY created_at ASC\n"
    "LIMIT 1";

constexpr const char* kClaimTail =
    "\nSET in_flight_owner=?, in_flight_at=?\n"
    "WHERE %s=?\n"
    "AND (in_flight_owner IS NULL\n"
    "OR in_flight_owner=?\n"
    "OR in_flight_at IS NULL\n"
    "OR in_flight_at < ?)";

struct ClaimSpec {
    bool retry;
    const char* role;           // "queue" or "retry"
    const char* id_name;        // "queue_id" or "retry_id"
    const char* lost_label;     // "claim_submission_queue" ...
    const char* lost_message;   // "submission_queue claim lost" ...
    const char* failure_label;  // "dequeue_submission" ...
    const char* rollback_log;   // "ROLLBACK failed during dequeue_submission: %s" ...
    const char* source_kind;    // "submission_queue" ...
};

constexpr ClaimSpec kQueueClaim{false,
                                "queue",
                                "queue_id",
                                "claim_submission_queue",
                                "submission_queue claim lost",
                                "dequeue_submission",
                                "ROLLBACK failed during dequeue_submission: %s",
                                "submission_queue"};
constexpr ClaimSpec kRetryClaim{true,
                                "retry",
                                "retry_id",
                                "claim_submission_retry",
                                "submission_retry claim lost",
                                "dequeue_retryable",
                                "ROLLBACK failed during dequeue_retryable: %s",
                                "submission_retry"};

void rollback_under_lock(nb::handle self, const char* log_format) {
    LockGuard hold(self.attr("_tracker_write_lock"));
    rollback_logged(self, conn_of(self), log_format);
}

// Deletes a claimed retry row whose payload cannot be used, by id and owner.
void delete_claimed_retry_row(nb::handle self, nb::handle table, nb::handle retry_id) {
    LockGuard hold(self.attr("_tracker_write_lock"));
    nb::object conn = conn_of(self);
    looked_write(self, conn, "ROLLBACK failed during retry delete: %s", [&] {
        conn.attr("execute")(
            nb::str("DELETE FROM ") + table + nb::str(" WHERE retry_id=? AND in_flight_owner=?"),
            nb::make_tuple(retry_id, self.attr("_submission_owner")));
    });
}

// The claims of a search of this process that has stopped, its submission
// thread ended, are released by the next claim on the same data directory:
// nothing can send those rows any more, and a row that its search could not
// give back at its end (the give-back's write refused by a full disk) would
// otherwise wait out the lease before anything sends it. Kept by (data
// directory, role) until a claim's transaction has released them.
constexpr const char* kEndedOwners = "_ended_submission_owners";

nb::dict ended_owners() {
    nb::object owners = glob(kEndedOwners);
    if (!PyDict_Check(owners.ptr()))
        bp::raise(bp::RuntimeError(), "ended submission owners are not a dict");
    return nb::borrow<nb::dict>(owners);
}

nb::object ended_key(nb::handle self, const char* role) {
    nb::object data_dir = bp::getattr_or(self, "_data_dir", nb::none());
    if (data_dir.is_none() || !truthy(data_dir)) return nb::none();
    return nb::make_tuple(bp::cached("os.path").attr("abspath")(bp::str_of(data_dir)),
                          nb::str(role));
}

void note_submission_owner_ended(nb::handle self) {
    if (!persistent(self)) return;
    nb::dict owners = ended_owners();
    for (const char* role : {"queue", "retry"}) {
        nb::object key = ended_key(self, role);
        if (key.is_none()) return;
        nb::object held = owners.attr("setdefault")(key, bp::builtin("set")());
        held.attr("add")(self.attr("_submission_owner"));
    }
}

// The ended searches (other than this one) whose claims on the data
// directory's rows of the role wait to be freed.
nb::list ended_others(nb::handle self, const ClaimSpec& spec) {
    nb::list others;
    nb::dict owners = ended_owners();
    if (nb::len(owners) == 0) return others;
    nb::object key = ended_key(self, spec.role);
    if (key.is_none()) return others;
    nb::object held = owners.attr("get")(key, nb::none());
    if (held.is_none()) return others;
    nb::object own = self.attr("_submission_owner");
    for (nb::handle owner : nb::list(held))
        if (!owner.equal(own)) others.append(owner);
    return others;
}

// Inside the claim's transaction: frees the rows the ended searches hold.
// Returns the owners released, to forget once the transaction commits.
nb::list release_ended_claims(nb::handle self, nb::handle conn, const ClaimSpec& spec) {
    nb::list released = ended_others(self, spec);
    for (nb::handle owner : released)
        for (const char* kind : {"signal", "strategy"})
            conn.attr("execute")(
                nb::str("UPDATE ") + submission_table(nb::str(kind), spec.role) +
                    nb::str(" SET in_flight_owner=NULL, in_flight_at=NULL WHERE in_flight_owner=?"),
                nb::make_tuple(owner));
    return released;
}

void forget_released(nb::handle self, const ClaimSpec& spec, nb::handle released) {
    if (nb::len(released) == 0) return;
    nb::object key = ended_key(self, spec.role);
    nb::object held = ended_owners().attr("get")(key, nb::none());
    if (held.is_none()) return;
    for (nb::handle owner : released) held.attr("discard")(owner);
    if (nb::len(held) == 0) ended_owners().attr("pop")(key, nb::none());
}

// The store's path, and its log's and index's, checked against the files it
// has open, at every claim:
// the submission thread claims at each of its turns (every
// SUBMISSION_POLL_INTERVAL while it has nothing to send), so a store removed
// or moved away under a search that evaluates nothing is noticed within a
// second too, before anything is taken from it or sent. The search ends on
// it at once with the words a write refused for it gives.
bool store_gone(nb::handle self) {
    nb::object said = handle::store_gone_text(self);
    if (!said.is_valid()) return false;
    nb::object fatal = bp::getattr_or(self, "_set_fatal_error", nb::none());
    if (!PyCallable_Check(fatal.ptr())) {
        record_failure(self, "claim_submission", bp::make_exception(bp::RuntimeError(), said),
                       false);
        return true;
    }
    // A search that has ended already (a worker's write refused for the
    // same store) is not ended again.
    if (nb::hasattr(self, "_lock") && nb::hasattr(self, "_errors")) {
        handle::end_for_store(self, said);
        return true;
    }
    fatal("DATABASE_WRITE_FAILED",
          "Run get_db_info() to check database state. Consider restarting the search.",
          nb::str("Database write failed after retry: ") + said);
    return true;
}

// The author id of the wallet the search's store speaks for, or None for a
// store that names none (a tracker without the store's own method).
nb::object store_author_id(nb::handle self) {
    nb::object own = bp::getattr_or(self.attr("_tracker"), "_own_author_id", nb::none());
    return PyCallable_Check(own.ptr()) ? own() : nb::none();
}

nb::object claim(nb::handle self, const ClaimSpec& spec) {
    if (store_gone(self)) return nb::none();
    nb::object ensured = spec.retry ? self.attr("_ensure_retry_claim_columns")()
                                    : self.attr("_ensure_submission_claim_columns")();
    if (!truthy(ensured)) return nb::none();
    double now = nb::cast<double>(bp::call_time("time"));
    double expired_before = now - nb::cast<double>(glob("SUBMISSION_QUEUE_LEASE_SECONDS"));
    nb::object owner = self.attr("_submission_owner");
    nb::object row;
    try {
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object conn = conn_of(self);
        nb::list params = spec.retry ? nb::list(nb::make_tuple(now, owner, expired_before))
                                     : nb::list(nb::make_tuple(owner, expired_before));
        nb::object author = store_author_id(self);
        if (!author.is_none()) params.append(author);
        nb::object select =
            nb::str(spec.retry ? kRetrySelect : kQueueSelect)
                .attr("replace")("%s", author.is_none() ? "" : "AND author_id = ?\n");
        nb::tuple args = nb::tuple(params);
        // An idle search's thread looks for a row twice each turn: a read,
        // which neither takes SQLite's write lock from another program nor
        // commits. Only a row to claim, or the claims of ended searches to
        // free, begins the write (and the row is read again under its lock).
        if (nb::len(ended_others(self, spec)) == 0 &&
            !bp::getattr_or(conn, "in_transaction", nb::none()).is(Py_True) &&
            nb::len(conn.attr("execute")(select, args).attr("fetchall")()) == 0) {
            // Nothing to claim: nothing written, and nothing said of a full
            // disk the path waits on.
            if (!handle::machine_waits_on_disk(self))
                self.attr("_reset_background_failures")("submission");
            return nb::none();
        }
        conn.attr("execute")("BEGIN IMMEDIATE");
        nb::list released = release_ended_claims(self, conn, spec);
        row = conn.attr("execute")(select, args).attr("fetchone")();
        if (row.is_none()) {
            commit_looked(self, conn);
            forget_released(self, spec, released);
            // Nothing to claim (taken meanwhile by another program's search),
            // and no claim released: the commit wrote nothing, and says
            // nothing of a full disk the path waits on.
            if (nb::len(released) > 0 || !handle::machine_waits_on_disk(self))
                self.attr("_reset_background_failures")("submission");
            return nb::none();
        }
        nb::object table = submission_table(row[2], spec.role);
        nb::object sql =
            nb::str("UPDATE ") + table + nb::str(kClaimTail).attr("replace")("%s", spec.id_name);
        nb::object cursor =
            conn.attr("execute")(sql, nb::make_tuple(owner, now, row[0], owner, expired_before));
        if (!cursor.attr("rowcount").equal(nb::int_(1))) {
            conn.attr("execute")("ROLLBACK");
            nb::object lost = bp::make_exception(bp::RuntimeError(), nb::str(spec.lost_message));
            record_failure(self, spec.lost_label, lost, true);
            return nb::none();
        }
        commit_looked(self, conn);
        forget_released(self, spec, released);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        rollback_under_lock(self, spec.rollback_log);
        record_failure(self, spec.failure_label, exc, true);
        return nb::none();
    }

    nb::object row_id = row[0];
    nb::object kind = row[2];
    nb::object text = row[3];
    nb::object created_at = spec.retry ? nb::object(row[8]) : nb::object(row[6]);

    if (!spec.retry) {
        bool finished;
        {
            LockGuard hold(self.attr("_lock"));
            finished = contains(self.attr("_finished_queue_ids"), row_id);
        }
        if (finished) {
            if (!truthy(self.attr("_delete_submission_queue_item")(row_id, kind)))
                return nb::none();
            LockGuard hold(self.attr("_lock"));
            self.attr("_finished_queue_ids").attr("discard")(row_id);
            return nb::dict();
        }
    }

    // A row that cannot become a sendable payload is consumed, never left
    // claimed: it would stay the first free row and be taken again on every
    // pass. That covers a row missing one of the required keys too.
    nb::object payload;
    try {
        payload = glob("_load_submission_payload")(text);
        glob("_require_payload_typed_keys")(payload, spec.source_kind, row_id);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, "payload_json decode", exc, false);
        if (spec.retry)
            delete_claimed_retry_row(self, submission_table(kind, "retry"), row_id);
        else
            self.attr("_delete_submission_queue_item")(row_id, kind);
        return nb::dict();
    }

    if (spec.retry) {
        if (contains(payload, "_queue_id")) nb::del(payload["_queue_id"]);
        payload["retry_count"] = row[5];
        payload["retry_after"] = row[7];
        payload["retry_id"] = row_id;
    } else {
        payload["_queue_id"] = row_id;
    }
    payload["_source_created_at"] = created_at;
    payload["_source_payload_json"] = text;
    return payload;
}

nb::object peek_submission_payload(nb::handle self) { return claim(self, kQueueClaim); }
nb::object peek_retry_payload(nb::handle self) { return claim(self, kRetryClaim); }

nb::object payload_from_tracker_item(nb::handle self, nb::handle item) {
    nb::object item_queue_id = nb::getattr(item, "queue_id", nb::none());
    nb::object payload;
    try {
        payload = glob("_load_submission_payload")(nb::getattr(item, "payload_json", nb::none()));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record_failure(self, "payload_json decode", exc, false);
        return nb::none();
    }
    glob("_require_payload_typed_keys")(payload, "tracker_item", item_queue_id);
    if (!contains(payload, "_queue_id") && !item_queue_id.is_none())
        payload["_queue_id"] = item_queue_id;
    return payload;
}

}  // namespace

void init_claims(nb::module_& m) {
    m.attr(kEndedOwners) = nb::dict();
    nb::handle scope = handle_scope();
    add_handle_method(
        "_note_submission_owner_ended",
        bp::method_in(scope, "_note_submission_owner_ended", &note_submission_owner_ended));
    add_handle_method("_persistent_table_columns",
                      bp::method_in(scope, "_persistent_table_columns", &persistent_table_columns,
                                    nb::arg("table_name")));
    add_handle_method(
        "_ensure_submission_claim_columns",
        bp::method_in(scope, "_ensure_submission_claim_columns", &ensure_submission_claim_columns));
    add_handle_method(
        "_ensure_retry_claim_columns",
        bp::method_in(scope, "_ensure_retry_claim_columns", &ensure_retry_claim_columns));
    add_handle_method("_source_sql_predicates",
                      bp::method_in(scope, "_source_sql_predicates", &source_sql_predicates,
                                    nb::arg("payload"), nb::arg("id_name"),
                                    nb::arg("source_id").none(), nb::arg("require_owner") = false));
    add_handle_method("_delete_claimed_submission_source",
                      bp::method_in(scope, "_delete_claimed_submission_source",
                                    &delete_claimed_submission_source, nb::arg("payload")));
    add_handle_method("_delete_submission_queue_payload",
                      bp::method_in(scope, "_delete_submission_queue_payload",
                                    &delete_submission_queue_payload, nb::arg("payload")));
    add_handle_method("_delete_submission_retry_payload",
                      bp::method_in(scope, "_delete_submission_retry_payload",
                                    &delete_submission_retry_payload, nb::arg("payload")));
    add_handle_method(
        "_delete_submission_queue_item",
        bp::method_in(scope, "_delete_submission_queue_item", &delete_submission_queue_item,
                      nb::arg("queue_id").none(), nb::arg("submission_type").none() = nb::none()));
    add_handle_method(
        "_delete_submission_retry_item",
        bp::method_in(scope, "_delete_submission_retry_item", &delete_submission_retry_item,
                      nb::arg("retry_id").none(), nb::arg("submission_type").none() = nb::none()));
    add_handle_method("_peek_submission_payload",
                      bp::method_in(scope, "_peek_submission_payload", &peek_submission_payload));
    add_handle_method("_peek_retry_payload",
                      bp::method_in(scope, "_peek_retry_payload", &peek_retry_payload));
    add_handle_method("_payload_from_tracker_item",
                      bp::method_in(scope, "_payload_from_tracker_item", &payload_from_tracker_item,
                                    nb::arg("item")));
}

}  // namespace brindlecap::search::queue
