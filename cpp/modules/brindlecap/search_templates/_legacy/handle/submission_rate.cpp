// What a running search counts of its tracking store: the submissions of
// the two windows of the discovery rate (the last six hours, and the six
// hours before), counted at every status, every recorded submission and
// every round of the supervisor, and the store's evaluations.

#include "submission_rate.hpp"

#include <algorithm>
#include <string>

#include "common.hpp"

namespace brindlecap::search::handle {

namespace {

// A day of searching puts a million submissions into the windows, and a
// long-lived store holds millions of evaluations: counted afresh, each count
// walks all of them (74 ms a status at a million submissions on SQLite, 267
// ms on PostgreSQL). The counts are kept instead: a status row never changes
// its time and the search removes none, so from one count to the next only
// the rows that cross a window's edge and the rows written since change
// them, each found by a short range of the time index (the old rows) or of
// the row ids (the new). What another connection changed is no row the
// search wrote (a user's cleanup deletes rows the kept counts still hold):
// the store's change marker tells of it, and the store is counted afresh
// once, on the supervisor's round (never in the status, which answers at
// once, nor in a record, which holds the workers' records meanwhile). On
// SQLite the marker is the connection's `data_version`, which moves with
// every commit of another connection, never with its own. On PostgreSQL a
// sequence that the store's triggers move with every change of those rows
// but an insert (_tracking_db.py), read in the same statement (one
// snapshot) as the counts; the rows another program inserts take a shared
// lock before their ids, and the counts are kept only from a read made
// while that lock is had whole (no such insert under way, so every row
// numbered below the highest seen is visible): they are counted by what
// they add. A read made while it is not had gives its counts and keeps
// the last ones for the next. A marker found missing or switched off is
// said once, made again, and the store counted afresh until it is back. A
// store that keeps no marker is counted afresh at every round; so is one
// another connection replaced, after a clock gone back or a gap of a
// window's length or more.
enum class Marker { None, DataVersion, ChangeCounter };

struct RateWindows {
    nb::object conn;  // the connection the counts were read through
    Marker marker = Marker::None;
    double prior_start = 0.0, current_start = 0.0, now = 0.0;
    long long prior = 0, current = 0, evaluated = 0;
    long long last_id[2] = {0, 0};       // the highest status row id seen, per table
    long long last_eval_id[2] = {0, 0};  // the highest evaluation id seen, per table
    long long version = 0;               // the marker's value at the count
    bool stale = false;                  // the marker moved: due to be counted afresh
    bool past_sequence = false;          // rows numbered past the store's own (see below)
    bool unmarked = false;               // the change marker missing or switched off
    nb::object author = nb::none();      // the wallet whose rows are counted (Counts)
    bool mend_said = false;              // and said, its making again tried
};

constexpr const char* kWindowsCapsule = "brindlecap.search.rate_windows";
constexpr const char* kTables[2] = {"signal_submission_status", "strategy_submission_status"};
constexpr const char* kEvalTables[2] = {"signal_evaluations", "strategy_evaluations"};
// The rows past an id as a range with an upper bound no id reaches: a
// bound on one side only is taken by PostgreSQL, on rows it has no
// statistics of yet (a day's submissions just written), for a third of the
// table, and read by a walk of the whole table (66 ms at a million rows)
// rather than the short range of its key.
constexpr const char* kNoId = "9223372036854775807";
// The change counter, or -1 where the marker is not whole: its sequence
// gone, or a trigger of the eight (two on each marked table) dropped or no
// longer fired always. Read by unqualified names: the search's own session
// finds the store's tables by its search_path.
constexpr const char* kChangeCounter =
    ", (SELECT CASE WHEN to_regclass('brindlecap_store_change_count') IS NULL OR (SELECT COUNT(*) "
    "FROM pg_trigger WHERE tgenabled = 'A' AND tgname IN ('brindlecap_store_changed', "
    "'brindlecap_store_adding') AND tgrelid IN (to_regclass('signal_evaluations'), "
    "to_regclass('strategy_evaluations'), to_regclass('signal_submission_status'), "
    "to_regclass('strategy_submission_status'))) < 8 THEN -1 ELSE "
    "COALESCE(pg_sequence_last_value(to_regclass('brindlecap_store_change_count')), 0) END)";
// The lock that inserts outside the store's write lock and marked changes
// hold shared (_tracking_db.py's _CHANGE_LOCK_KEY), tried whole, without
// waiting, by the reads whose counts are kept.
constexpr const char* kTrySettled = "SELECT pg_try_advisory_xact_lock(1651666534)";
constexpr const char* kReadLockTimeout = "SET LOCAL lock_timeout = '100ms'";

long long as_count(nb::handle value) {
    if (value.is_none()) return 0;
    return nb::cast<long long>(bp::builtin("int")(value));
}

// One statement (one read of the store) of several counts, its text and
// its parameters laid down side by side.
struct Counts {
    std::string sql = "SELECT ";
    nb::list params;
    int n = 0;
    // The search's own wallet's author id, or None: every count is of that
    // wallet's rows (a store, or a database, that other wallets write too
    // counts theirs for their own searches). Matched without its index
    // (`+author_id`) beside a range, which is the short read.
    nb::object author = nb::none();
    void own(bool beside_range) {
        if (author.is_none()) return;
        sql += beside_range ? " AND +author_id = ?" : " WHERE author_id = ?";
        params.append(author);
    }
    // The rows of both tables stamped within `lo` and `hi` (`from` and
    // `to` the comparisons: ">=" or ">", "<" or "<="), `extra` a further
    // condition on each table's rows with its parameter in `ids`, by table.
    void add(const char* time, double lo, const char* from, double hi, const char* to,
             const char* extra = nullptr, const long long* ids = nullptr) {
        if (n++ > 0) sql += ", ";
        for (int t = 0; t < 2; ++t) {
            if (t > 0) sql += " + ";
            sql += "(SELECT COUNT(*) FROM ";
            sql += kTables[t];
            sql += " WHERE ";
            sql += time;
            sql += " ";
            sql += from;
            sql += " ? AND ";
            sql += time;
            sql += " ";
            sql += to;
            sql += " ?";
            params.append(nb::float_(lo));
            params.append(nb::float_(hi));
            if (extra != nullptr) {
                sql += " AND ";
                sql += extra;
                params.append(nb::int_(ids[t]));
            }
            own(true);
            sql += ")";
        }
    }
    void add_highest_ids() {
        for (const char* table : kTables) {
            sql += ", (SELECT MAX(status_id) FROM ";
            sql += table;
            sql += ")";
        }
    }
    // The evaluations of both tables (those past `since`, by table, when
    // given), then the highest evaluation id of each.
    void add_evaluations(const long long* since = nullptr) {
        sql += ", ";
        for (int t = 0; t < 2; ++t) {
            if (t > 0) sql += " + ";
            sql += "(SELECT COUNT(*) FROM ";
            sql += kEvalTables[t];
            if (since != nullptr) {
                sql += " WHERE eval_id > ? AND eval_id < ";
                sql += kNoId;
                params.append(nb::int_(since[t]));
            }
            own(since != nullptr);
            sql += ")";
        }
        for (const char* table : kEvalTables) {
            sql += ", (SELECT MAX(eval_id) FROM ";
            sql += table;
            sql += ")";
        }
    }
    nb::object read(nb::handle conn) {
        return conn.attr("execute")(nb::str(sql.c_str(), sql.size()), nb::tuple(params))
            .attr("fetchone")();
    }
};

// On PostgreSQL, whether a table holds a row numbered past its id
// sequence (another program's rows copied in with their own ids): the rows
// the search writes next are numbered below it, and no range of ids past
// the highest finds them; such a store is counted afresh at every round.
// SQLite numbers a new row past every id the table ever held.
void add_past_sequence(Counts& q) {
    const char* columns[2] = {"status_id", "eval_id"};
    const char* const* tables[2] = {kTables, kEvalTables};
    q.sql += ", (SELECT ";
    for (int k = 0; k < 2; ++k)
        for (int t = 0; t < 2; ++t) {
            if (k + t > 0) q.sql += " OR ";
            std::string table = tables[k][t], column = columns[k];
            q.sql += "COALESCE((SELECT MAX(" + column + ") FROM " + table +
                     ") > COALESCE(pg_sequence_last_value(pg_get_serial_sequence('" + table +
                     "', '" + column + "')::regclass), 0), FALSE)";
        }
    q.sql += ")";
}

// The highest ids read last, as the rows seen so far: a table that another
// program emptied gives none, and the ids seen stay, so that no row is
// counted twice.
void note_ids(long long* seen, nb::handle row, int at) {
    for (int t = 0; t < 2; ++t) {
        nb::object id = row[at + t];
        if (!id.is_none()) seen[t] = std::max(seen[t], as_count(id));
    }
}

// The whole count, the highest row id of each table, and (`counter`) the
// change counter, read in the same statement.
nb::object count_afresh(nb::handle conn, RateWindows& w, double prior_start, double current_start,
                        double now, bool counter) {
    Counts q;
    q.author = w.author;
    q.add("submitted_at", prior_start, ">=", current_start, "<");
    q.add("submitted_at", current_start, ">=", now, "<=");
    q.add_highest_ids();
    q.add_evaluations();
    if (counter) {
        q.sql += kChangeCounter;
        add_past_sequence(q);
    }
    nb::object row = q.read(conn);
    w.past_sequence = counter && bp::truthy(row[8]);
    w.prior = as_count(row[0]);
    w.current = as_count(row[1]);
    w.last_id[0] = w.last_id[1] = 0;
    note_ids(w.last_id, row, 2);
    w.evaluated = as_count(row[4]);
    w.last_eval_id[0] = w.last_eval_id[1] = 0;
    note_ids(w.last_eval_id, row, 5);
    return row;
}

// The counts moved from the last count's to these. The rows seen before
// (ids up to the last seen) by the time index alone (`+status_id`: the id
// is read off the index entry, never walked as a range): those that left
// the prior window, those that went from the current window to the prior,
// and those stamped after the last count (a clock a moment ahead). The rows
// written since by their ids alone (`+submitted_at`: a range of ids,
// however many rows the windows hold; see kNoId), and the evaluations
// likewise. With
// `counter`, the change counter read in the same statement: the moved
// counts are taken only where it has not moved.
bool count_moved(nb::handle conn, RateWindows& w, double prior_start, double current_start,
                 double now, bool counter) {
    Counts q;
    q.author = w.author;
    const char* seen = "+status_id <= ?";
    const std::string since_text = std::string("status_id > ? AND status_id < ") + kNoId;
    const char* since = since_text.c_str();
    q.add("submitted_at", w.prior_start, ">=", prior_start, "<", seen, w.last_id);
    q.add("submitted_at", w.current_start, ">=", current_start, "<", seen, w.last_id);
    q.add("submitted_at", w.now, ">", now, "<=", seen, w.last_id);
    q.add("+submitted_at", prior_start, ">=", current_start, "<", since, w.last_id);
    q.add("+submitted_at", current_start, ">=", now, "<=", since, w.last_id);
    q.add_highest_ids();
    q.add_evaluations(w.last_eval_id);
    if (counter) {
        q.sql += kChangeCounter;
        // Rows another program inserted with ids of its own, past the
        // sequence, are counted by what they add no more than once: the
        // search's next rows are numbered below them.
        add_past_sequence(q);
    }
    nb::object row = q.read(conn);
    if (counter && (as_count(row[10]) < 0 || as_count(row[10]) != w.version || bp::truthy(row[11])))
        return false;
    long long left_prior = as_count(row[0]), moved = as_count(row[1]), arrived = as_count(row[2]);
    long long new_prior = as_count(row[3]), new_current = as_count(row[4]);
    w.prior += moved - left_prior + new_prior;
    w.current += arrived - moved + new_current;
    note_ids(w.last_id, row, 5);
    w.evaluated += as_count(row[7]);
    note_ids(w.last_eval_id, row, 8);
    return true;
}

// The marker a connection's store keeps (see RateWindows). Every
// PostgreSQL store opened by this version has the change counter; one
// found without it is said and given it again at the first count.
Marker marker_of(nb::handle conn) {
    if (bp::is_instance(conn, bp::resolve("sqlite3.Connection"))) return Marker::DataVersion;
    if (!bp::getattr_or(conn, "dialect", nb::none()).equal(nb::str("postgres")))
        return Marker::None;
    return Marker::ChangeCounter;
}

long long data_version_of(nb::handle conn) {
    return as_count(conn.attr("execute")("PRAGMA data_version").attr("fetchone")()[0]);
}

}  // namespace

namespace {

bool count_rows(nb::handle conn, RateWindows& w, double now, bool may_count_afresh, bool settled,
                StoreRows& out) {
    double current_start = now - 21600.0, prior_start = now - 43200.0;
    bool same = w.conn.is_valid() && w.conn.is(conn);
    if (same && w.stale && !may_count_afresh) return false;
    Marker marker = same ? w.marker : marker_of(conn);
    // Read before the counts: a commit of another connection made while
    // they are read moves it again, and the next count is made afresh.
    // (The change counter is read with the counts, and stays what it was
    // where they are carried from the last.)
    bool counter = marker == Marker::ChangeCounter;
    long long version = marker == Marker::DataVersion ? data_version_of(conn) : w.version;
    bool kept = same && !w.stale && !w.past_sequence && !w.unmarked && marker != Marker::None &&
                (marker != Marker::DataVersion || version == w.version) && now >= w.now &&
                now - w.now < 21600.0;
    if (kept && !settled) {
        // The counts moved from the last kept ones, given and not kept: an
        // insert under way may yet show rows numbered below those read.
        RateWindows moved = w;
        if (count_moved(conn, moved, prior_start, current_start, now, counter)) {
            out = StoreRows{moved.prior, moved.current, moved.evaluated};
            return true;
        }
        w.stale = true;
        kept = false;
    } else if (kept) {
        kept = count_moved(conn, w, prior_start, current_start, now, counter);
        if (!kept) w.stale = true;
    }
    if (!kept) {
        if (!may_count_afresh) {
            // A store without a marker (or past its sequence): the counts
            // of the last round, at most one round old.
            if (same && (marker == Marker::None || w.past_sequence || w.unmarked)) {
                out = StoreRows{w.prior, w.current, w.evaluated};
                return true;
            }
            if (same) w.stale = true;
            return false;
        }
        // Unset until the count is read: a failed read counts afresh next time.
        w.conn = nb::object();
        nb::object row = count_afresh(conn, w, prior_start, current_start, now, counter);
        if (counter) version = as_count(row[7]);
        w.marker = marker;
        w.unmarked = counter && version < 0;
        // A count made while an insert or a change was under way is the
        // store's as it is now, and is made again at the next round.
        w.stale = counter && !settled;
    }
    w.conn = nb::borrow(conn);
    w.version = version;
    w.prior_start = prior_start;
    w.current_start = current_start;
    w.now = now;
    out = StoreRows{w.prior, w.current, w.evaluated};
    return true;
}

}  // namespace

bool count_store_rows(nb::handle self, nb::handle conn, double now, bool may_count_afresh,
                      StoreRows& out) {
    RateWindows& w = held_state<RateWindows>(self, "_submission_rate_windows", kWindowsCapsule);
    // The counts are the search's own wallet's, as the queue's are (a
    // store opened without a wallet counts every row): another author is
    // counted afresh.
    nb::object own = bp::getattr_or(attr_or_none(self, "_tracker"), "_own_author_id", nb::none());
    nb::object author = PyCallable_Check(own.ptr()) ? own() : nb::none();
    if (!author.equal(w.author)) {
        w.conn = nb::object();
        w.author = author;
    }
    bool same = w.conn.is_valid() && w.conn.is(conn);
    Marker marker = same ? w.marker : marker_of(conn);
    if (marker != Marker::ChangeCounter)
        return count_rows(conn, w, now, may_count_afresh, true, out);
    // A transaction already open on the connection is never ended here: the
    // counts are then read in it, as counts not to be kept.
    if (bp::truthy(bp::getattr_or(conn, "in_transaction", nb::bool_(false))))
        return count_rows(conn, w, now, may_count_afresh, false, out);
    // The reads on PostgreSQL are made in a transaction of their own, which
    // tries the settling lock first; the connection is the search's, held
    // under both of its locks, with no transaction of its own under way.
    // Holding the settling lock, the reads wait for no table's lock: a
    // user's TRUNCATE (or LOCK TABLE) holds its table's before its trigger
    // asks for the settling lock, and the two would wait for each other.
    // A table held so is not read this time; the last counts stand.
    conn.attr("execute")("BEGIN");
    bool read = false;
    try {
        conn.attr("execute")(kReadLockTimeout);
        bool settled = bp::truthy(conn.attr("execute")(kTrySettled).attr("fetchone")()[0]);
        read = count_rows(conn, w, now, may_count_afresh, settled, out);
        conn.attr("execute")("COMMIT");
    } catch (nb::python_error& e) {
        bool held =
            bp::getattr_or(e.value(), "pgcode", nb::none()).equal(nb::str("55P03")) ||
            PyUnicode_Check(
                bp::getattr_or(e.value(), "brindlecap_store_locked", nb::none()).ptr()) ||
            PyUnicode_Check(bp::getattr_or(e.value(), "brindlecap_store_lost", nb::none()).ptr());
        try {
            conn.attr("execute")("ROLLBACK");
        } catch (nb::python_error& undone) {
            bp::caught_value(undone);
        }
        if (!held) throw;
        bp::caught_value(e);
        return false;
    } catch (...) {
        try {
            conn.attr("execute")("ROLLBACK");
        } catch (nb::python_error& undone) {
            bp::caught_value(undone);
        }
        throw;
    }
    if (w.unmarked && !w.mend_said) {
        w.mend_said = true;
        bp::call_cached("brindlecap._tracking_db.mend_change_marks", conn);
    } else if (!w.unmarked) {
        w.mend_said = false;
    }
    return read;
}

}  // namespace brindlecap::search::handle
