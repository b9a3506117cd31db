// The submissions of the two windows of the discovery rate (the last six
// hours, and the six hours before), counted at every status and every
// recorded submission.

#include "submission_rate.hpp"

#include <algorithm>
#include <string>

#include "common.hpp"

namespace brindlecap::search::handle {

namespace {

// A day of searching puts a million submissions into the windows: counted
// afresh, each count walks all of them (74 ms a status at that size). The
// windows are kept instead: a status row never changes its time and the
// search removes none, so from one evaluation to the next only the rows
// that cross a window's edge and the rows written since change the counts,
// each found by a short range of the time index (the old rows) or of the
// row ids (the new). What another connection changed is no row the search
// wrote (a user's cleanup deletes rows the kept counts still hold): SQLite
// tells of it (the connection's `data_version` moves with every commit of
// another connection, never with its own), and the windows are counted
// afresh once, at the next count. So are they on a store that tells no such
// thing (PostgreSQL, which other processes share), at every count; and for
// a store another connection replaced, a clock gone back or a gap of a
// window's length or more.
struct RateWindows {
    nb::object conn;  // the connection the counts were read through
    double prior_start = 0.0, current_start = 0.0, now = 0.0;
    long long prior = 0, current = 0;
    long long last_id[2] = {0, 0};  // the highest status row id seen, per table
    long long data_version = 0;     // the connection's `data_version` at the count
    double afresh_took = 0.0;       // how long the last count afresh took (seconds)
};

constexpr const char* kWindowsCapsule = "brindlecap.search.rate_windows";
constexpr const char* kTables[2] = {"signal_submission_status", "strategy_submission_status"};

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
    nb::object read(nb::handle conn) {
        return conn.attr("execute")(nb::str(sql.c_str(), sql.size()), nb::tuple(params))
            .attr("fetchone")();
    }
};

// The highest ids read last, as the rows seen so far: a table that another
// program emptied gives none, and the ids seen stay, so that no row is
// counted twice.
void note_ids(RateWindows& w, nb::handle row, int at) {
    for (int t = 0; t < 2; ++t) {
        nb::object id = row[at + t];
        if (!id.is_none()) w.last_id[t] = std::max(w.last_id[t], as_count(id));
    }
}

// The whole count, and the highest row id of each table.
void count_afresh(nb::handle conn, RateWindows& w, double prior_start, double current_start,
                  double now) {
    Counts q;
    q.add("submitted_at", prior_start, ">=", current_start, "<");
    q.add("submitted_at", current_start, ">=", now, "<=");
    q.add_highest_ids();
    nb::object row = q.read(conn);
    w.prior = as_count(row[0]);
    w.current = as_count(row[1]);
    w.last_id[0] = w.last_id[1] = 0;
    note_ids(w, row, 2);
}

// The counts moved from the last evaluation's windows to these. The rows
// seen before (ids up to the last seen) by the time index alone
// (`+status_id`: the id is read off the index entry, never walked as a
// range): those that left the prior window, those that went from the
// current window to the prior, and those stamped after the last evaluation
// (a clock a moment ahead). The rows written since by their ids alone
// (`+submitted_at`: a range of ids, however many rows the windows hold).
void count_moved(nb::handle conn, RateWindows& w, double prior_start, double current_start,
                 double now) {
    Counts q;
    const char* seen = "+status_id <= ?";
    const char* since = "status_id > ?";
    q.add("submitted_at", w.prior_start, ">=", prior_start, "<", seen, w.last_id);
    q.add("submitted_at", w.current_start, ">=", current_start, "<", seen, w.last_id);
    q.add("submitted_at", w.now, ">", now, "<=", seen, w.last_id);
    q.add("+submitted_at", prior_start, ">=", current_start, "<", since, w.last_id);
    q.add("+submitted_at", current_start, ">=", now, "<=", since, w.last_id);
    q.add_highest_ids();
    nb::object row = q.read(conn);
    long long left_prior = as_count(row[0]), moved = as_count(row[1]), arrived = as_count(row[2]);
    long long new_prior = as_count(row[3]), new_current = as_count(row[4]);
    w.prior += moved - left_prior + new_prior;
    w.current += arrived - moved + new_current;
    note_ids(w, row, 5);
}

// The connection's `data_version` (see RateWindows), or -1 for a store
// that keeps none.
long long data_version_of(nb::handle conn) {
    if (!bp::is_instance(conn, bp::resolve("sqlite3.Connection"))) return -1;
    return as_count(conn.attr("execute")("PRAGMA data_version").attr("fetchone")()[0]);
}

}  // namespace

bool submission_rate_counts(nb::handle self, nb::handle conn, double now, double afresh_seconds,
                            RateCounts& out) {
    double current_start = now - 21600.0, prior_start = now - 43200.0;
    RateWindows& w = held_state<RateWindows>(self, "_submission_rate_windows", kWindowsCapsule);
    // Read before the counts: a commit of another connection made while
    // they are read moves it again, and the next count is made afresh.
    long long version = data_version_of(conn);
    bool afresh = !w.conn.is_valid() || !w.conn.is(conn) || version < 0 ||
                  version != w.data_version || now < w.now || now - w.now >= 21600.0;
    if (afresh) {
        if (w.afresh_took > afresh_seconds) return false;
        // Unset until the count is read: a failed read counts afresh next time.
        w.conn = nb::object();
        double began = monotonic();
        count_afresh(conn, w, prior_start, current_start, now);
        w.afresh_took = monotonic() - began;
    } else {
        count_moved(conn, w, prior_start, current_start, now);
    }
    w.conn = nb::borrow(conn);
    w.data_version = version;
    w.prior_start = prior_start;
    w.current_start = current_start;
    w.now = now;
    out = RateCounts{w.prior, w.current};
    return true;
}

}  // namespace brindlecap::search::handle
