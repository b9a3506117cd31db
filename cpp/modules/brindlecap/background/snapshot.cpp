// The status snapshot: the previous snapshot joined with the process facts,
// the download progress, the tracking counts, the latest run's metrics, the
// evaluation attempt under way and native crash lines of the worker log.

#include <nanobind/stl/string.h>

#include <string>

#include "background.hpp"

namespace brindlecap::background {

namespace bp = brindlecap::py;
using namespace nb::literals;

namespace {

// Fields that augment_with_local_state copies from the store's counts into algorithm_state, each
// by plain subscript, so a store that returns any counts must supply all of these. signals_found,
// signals_submitted and actual_earnings are not listed because they go to the top level of the
// payload.
const char* const kCountKeys[] = {
    "total_evaluated",     "successful_evaluations", "failed_evaluations", "timed_out_evaluations",
    "passed_evaluations",  "rejected_evaluations",   "submission_queued",  "submission_pending",
    "submission_accepted", "submission_rejected",    "submission_retrying"};
// In the same order as the columns of the SELECT in latest_search_run_metrics, which pairs them by
// index. Moving or adding a name means changing the query, the loop bound and the two special
// indexes there as well.
const char* const kMetricKeys[] = {
    "batch_size",      "process_count", "candidate_count",           "improvement_round_count",
    "terminal_reason", "failure_count", "elapsed_simulation_seconds"};

// A copy of record[key] as a dict; empty when absent or falsy.
nb::dict dict_copy(nb::handle record, const char* key) {
    nb::object v = record.attr("get")(key);
    return truthy(v) ? dict_of(v) : nb::dict();
}

// Tests for the True object itself, so a stored 1 or "true" does not count as running.
bool is_true(nb::handle o) { return o.ptr() == Py_True; }

// Only a regular file is opened as the tracking database: a FIFO or device
// put there would hang or feed the reader.
bool has_tracking_db(nb::handle root) {
    return truthy(
        (bp::call_cached("pathlib.Path", root) / nb::str("tracking.db")).attr("is_file")());
}

// A variable that is set but empty counts as absent.
bool postgres_db_url_present() {
    nb::object v = bp::resolve("os.environ").attr("get")("BRINDLECAP_DB_URL", "");
    return truthy(v);
}

// Counts come from whichever store make_store picks for this root. An empty dict means "no
// counts", on which augment_with_local_state leaves the figures of the previous snapshot in place.
nb::object tracking_status_counts(nb::handle root) {
    nb::object make_store = bp::import("brindlecap.local_server.store").attr("make_store");
    if (!truthy(G("postgres_db_url_present")()) && !has_tracking_db(root)) return nb::dict();
    try {
        nb::object store = make_store(bp::str_of(root));
        nb::object counts;
        try {
            counts = store.attr("status_counts")();
        } catch (...) {
            // The store is closed on the failing path too, before the error goes on to the outer
            // handler.
            store.attr("close")();
            throw;
        }
        store.attr("close")();
        return counts;
    } catch (nb::python_error& e) {
        // An ordinary error costs only the counts, not the whole status call. KeyboardInterrupt
        // and SystemExit do not derive from Exception and still pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::dict();
    }
}

// Reads the local SQLite file only, even when a database URL is set. With no file, a locked or
// unreadable database, or no recorded run, the result is an empty dict and the caller adds no
// metrics.
nb::object latest_search_run_metrics(nb::handle root) {
    if (!has_tracking_db(root)) return nb::dict();
    nb::handle sqlite_error = bp::cached("sqlite3.Error");
    nb::object db = bp::str_of(bp::call_cached("pathlib.Path", root) / nb::str("tracking.db"));
    try {
        // A side file that is no regular file of the user's (a FIFO that
        // SQLite would wait on for good): no metrics, as for a locked store.
        bp::module_attr("brindlecap._tracking_db", "check_side_files")(db);
    } catch (nb::python_error& e) {
        if (is_os_error(e)) return nb::dict();
        throw;
    }
    nb::object row;
    try {
        nb::object conn = bp::call_cached("sqlite3.connect", db);
        try {
            // The highest run_id stands for the latest run. A database without this table raises
            // an sqlite3 error, which ends as empty metrics below.
            row = conn.attr("execute")(
                          "SELECT batch_size, process_count, candidate_count, "
                          "improvement_round_count, "
                          "terminal_reason, failure_count, elapsed_simulation_seconds "
                          "FROM search_run_metrics ORDER BY run_id DESC LIMIT 1")
                      .attr("fetchone")();
        } catch (...) {
            conn.attr("close")();
            throw;
        }
        conn.attr("close")();
    } catch (nb::python_error& e) {
        if (e.matches(sqlite_error)) return nb::dict();
        throw;
    }
    if (row.is_none()) return nb::dict();
    nb::dict out;
    for (int i = 0; i < 7; ++i) {
        nb::object v = row[i];
        // Index 4 is terminal_reason, kept as text, and index 6 is elapsed_simulation_seconds, a
        // float. The other five columns are whole numbers.
        if (i == 4) {
            out[kMetricKeys[i]] = bp::str_of(v);
        } else if (i == 6) {
            out[kMetricKeys[i]] = bp::call_cached("builtins.float", v);
        } else {
            out[kMetricKeys[i]] = bp::call_cached("builtins.int", v);
        }
    }
    return out;
}

// Turns the marker file into a small status record, or None when the marker is empty or its
// timestamp is missing or no number. Optional fields are added only when their type fits, so a
// damaged one is left out rather than failing the call.
nb::object evaluation_attempt_status(nb::handle root) {
    nb::object marker = read_json_object(G("_evaluation_attempt_marker_path")(root));
    if (!truthy(marker)) return nb::none();
    nb::object raw_ts = get(marker, "timestamp");
    if (raw_ts.is_none()) return nb::none();
    nb::object ts;
    try {
        ts = bp::call_cached("builtins.float", raw_ts);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    nb::object root_node = nb::none();
    nb::object graph = get(marker, "graph");
    if (nb::isinstance<nb::dict>(graph)) {
        nb::object node = get(graph, "node");
        // Python's bool is a subclass of int, so it is ruled out by name: a node of 7 becomes "7",
        // while True yields no root_node.
        if (nb::isinstance<nb::str>(node) ||
            (nb::isinstance<nb::int_>(node) && !nb::isinstance<nb::bool_>(node)) ||
            nb::isinstance<nb::float_>(node)) {
            root_node = bp::str_of(node);
        }
    }
    nb::object phase = get(marker, "phase");
    nb::dict out;
    out["phase"] = truthy(phase) ? nb::object(bp::str_of(phase)) : nb::object(nb::str("unknown"));
    out["timestamp"] = ts;
    double elapsed = now() - nb::cast<double>(ts);
    // A marker stamped ahead of the present clock, say 105 when it is now 100, gives 0 rather than
    // -5.
    out["elapsed_seconds"] = elapsed > 0.0 ? elapsed : 0.0;
    nb::object depth = get(marker, "tree_depth");
    if (nb::isinstance<nb::int_>(depth)) out["tree_depth"] = depth;
    nb::object universe = get(marker, "named_universe");
    if (nb::isinstance<nb::str>(universe) && nb::len(universe) > 0)
        out["named_universe"] = universe;
    if (!root_node.is_none() && nb::len(root_node) > 0) out["root_node"] = root_node;
    return out;
}

// Takes the first non-empty stamp among time, timestamp and updated_at, so a zero or blank earlier
// field falls through to the next. A missing or unreadable stamp gives None, which keeps "no
// heartbeat known" apart from an age of 0.
nb::object heartbeat_age(nb::handle paths) {
    nb::object beat = read_json_object(paths["heartbeat_file"]);
    nb::object stamp = get(beat, "time");
    if (!truthy(stamp)) stamp = get(beat, "timestamp");
    if (!truthy(stamp)) stamp = get(beat, "updated_at");
    if (stamp.is_none()) return nb::none();
    double value;
    try {
        value = nb::cast<double>(bp::call_cached("builtins.float", stamp));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    double age = now() - value;
    return nb::float_(age > 0.0 ? age : 0.0);
}

// Reads a count through _progress_int, so None or unreadable text becomes 0 and the byte
// arithmetic needs no checks of its own.
long long pint(nb::handle v) { return nb::cast<long long>(G("_progress_int")(v)); }

// Overlays what the disk shows now onto the payload, which is changed in place and also returned.
// The payload's "running" must be set beforehand: it labels partial downloads and decides whether
// an evaluation attempt is shown.
nb::object augment_with_local_state(nb::handle paths, nb::handle payload) {
    nb::object root = local_root(paths);
    bool running = is_true(get(payload, "running"));
    // The sync's own progress file comes first, as it can report a backoff and counts partial
    // files. The manifest is consulted only when that gives nothing.
    nb::object progress = G("_sync_progress_download_progress")(root);
    if (!truthy(progress)) progress = G("_manifest_download_progress")(root);
    nb::object tmp = G("_tmp_download_progress")(root, "running"_a = running);
    if (truthy(progress) && truthy(tmp)) {
        nb::object phase = get(progress, "phase");
        // A finished download or a sync waiting to retry keeps its phase; leftover partial files
        // must not turn either into "syncing" or "interrupted".
        if (!nb::str("ready").equal(phase) && !nb::str("backoff").equal(phase)) {
            nb::dict merged = dict_of(progress);
            merged["phase"] = tmp["phase"];
            merged["tmp_files"] = get(tmp, "tmp_files");
            if (truthy(tmp.attr("__contains__")("resume_on_next_start")))
                merged["resume_on_next_start"] = tmp["resume_on_next_start"];
            long long total = pint(get(progress, "total_bytes"));
            long long a = pint(get(progress, "completed_bytes"));
            long long b = pint(get(tmp, "completed_bytes"));
            // The larger figure is taken, not the sum, because the sync progress may already
            // include the partial bytes. With 600 counted and 250 in partial files the result
            // stays 600; with 0 counted it becomes 250.
            long long completed = a > b ? a : b;
            merged["completed_bytes"] = completed;
            // Only an explicit False means unknown; a record without the field is treated as
            // having a known total.
            bool known = get(progress, "total_bytes_known").ptr() != Py_False;
            merged["percent"] = G("_progress_percent")(completed, total, known);
            progress = merged;
        }
    }
    // When neither source has anything, the progress already in the payload stays as it was.
    if (!progress.is_none()) {
        payload["data_download_progress"] = progress;
    } else if (!tmp.is_none()) {
        payload["data_download_progress"] = tmp;
    }
    nb::object counts = G("_tracking_status_counts")(root);
    nb::object metrics = G("_latest_search_run_metrics")(root);
    // The attempt carried over from the previous snapshot is dropped first, so it cannot outlive
    // its marker. The fresh one is added only while running, since a stopped worker can leave its
    // marker behind.
    payload.attr("pop")("evaluation_attempt", nb::none());
    nb::object attempt = G("_evaluation_attempt_status")(root);
    if (!attempt.is_none() && is_true(get(payload, "running")))
        payload["evaluation_attempt"] = attempt;
    // Metrics go in ahead of the early return below, so they are kept even when there are no
    // counts. The later block copies algorithm_state again from the payload and so builds on them.
    if (truthy(metrics)) {
        nb::dict state = dict_copy(payload, "algorithm_state");
        state.attr("update")(metrics);
        payload["algorithm_state"] = state;
    }
    if (!truthy(counts)) return nb::borrow(payload);
    nb::dict state = dict_copy(payload, "algorithm_state");
    for (const char* key : kCountKeys) state[key] = counts[key];
    payload["algorithm_state"] = state;
    payload["signals_found"] = counts["signals_found"];
    payload["signals_submitted"] = counts["signals_submitted"];
    // Earnings are stored as text with six decimals, so 1.5 becomes "1.500000".
    payload["actual_earnings"] =
        bp::call_cached("builtins.format", counts["actual_earnings"], ".6f");
    return nb::borrow(payload);
}

// Scans the end of the worker log for lines holding a fatal marker. A log that cannot be opened or
// read gives an empty list.
nb::list native_fatal_errors_from_log(nb::handle paths) {
    nb::list records;
    nb::object data;
    try {
        // Opened without blocking and read only when it is a regular file: a
        // FIFO in its place would hold the status call for good.
        nb::object fh = G("open_private_regular")(paths["worker_log_path"]);
        try {
            // Seeking to the end returns the size. If that exceeds the tail limit, reading starts
            // at size minus limit: for 5000 bytes and a limit of 2000, at 3000. A shorter log is
            // read from the start.
            long long size = nb::cast<long long>(fh.attr("seek")(0, 2));
            long long tail = nb::cast<long long>(G("_FATAL_LOG_TAIL_BYTES"));
            fh.attr("seek")(size > tail ? size - tail : 0);
            data = fh.attr("read")();
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    } catch (nb::python_error& e) {
        if (is_os_error(e)) return records;
        throw;
    }
    // The tail can begin in the middle of a multi-byte character, and a crash can write stray
    // bytes; "replace" keeps either from raising.
    nb::object text = data.attr("decode")("utf-8", "replace");
    nb::object markers = G("_FATAL_LOG_MARKERS");
    for (nb::handle line : text.attr("splitlines")()) {
        nb::object stripped = line.attr("strip")();
        for (nb::handle marker : markers) {
            if (truthy(stripped.attr("__contains__")(marker))) {
                records.append(nb::str("worker native fatal: ") + stripped);
                // One record per line, even if it holds several markers.
                break;
            }
        }
    }
    return tail_of(records, 3);
}

// Each status call rereads the same log tail, so a crash line already among the stored errors is
// skipped by exact text. Otherwise one crash would fill the short list with repeats.
nb::list merge_recent_errors(nb::handle paths, nb::handle errors) {
    nb::list merged = list_of(errors);
    for (nb::handle record : G("_native_fatal_errors_from_log")(paths)) {
        if (!truthy(merged.attr("__contains__")(record))) merged.append(record);
    }
    return last_five(merged);
}

}  // namespace

// Builds a full record from the previous snapshot: old values are kept, gaps get defaults, and the
// process facts passed in replace the old ones. The local state is laid over it at the end.
nb::object base_status(nb::handle paths, nb::handle pid, bool running, nb::handle process_state,
                       nb::handle algorithm, nb::handle recent_errors, nb::handle existing) {
    nb::dict record = (!existing.is_none() && truthy(existing)) ? dict_of(existing) : nb::dict();
    nb::dict state = dict_copy(record, "algorithm_state");
    // An algorithm recorded earlier wins over the argument, which only fills a gap. The top-level
    // "algorithm" and "worker_template" are later copied from here, so both places agree.
    if (!state.contains("algorithm")) state["algorithm"] = algorithm;
    if (!state.contains("worker_template")) state["worker_template"] = algorithm;

    nb::dict download = dict_copy(record, "data_download_progress");
    nb::object phase = get(download, "phase");
    nb::str phase_text = truthy(phase) ? bp::str_of(phase) : nb::str("");
    bool quiet = nb::len(phase_text) == 0 || phase_text.equal(nb::str("idle")) ||
                 phase_text.equal(nb::str("ready"));
    // A running worker with no phase, "idle" or "ready" and zero bytes on both sides has nothing
    // to show for its download yet, so it is reported as syncing with an unknown percentage. A
    // "ready" at 500 of 500 bytes is left alone.
    if (running && quiet && pint(get(download, "completed_bytes")) == 0 &&
        pint(get(download, "total_bytes")) == 0) {
        download["phase"] = "syncing";
        download["total_bytes_known"] = false;
        nb::object prev = get(download, "unknown_size_files");
        download["unknown_size_files"] = truthy(prev) ? list_of(prev) : nb::list();
        download["percent"] = nb::none();
    } else if (!download.contains("phase")) {
        download["phase"] = running ? "ready" : "idle";
    }
    if (!download.contains("completed_bytes")) download["completed_bytes"] = 0;
    if (!download.contains("total_bytes")) download["total_bytes"] = 0;
    // These defaults fill only fields still absent, so the values set for "syncing" above are not
    // overwritten. A stopped worker without data gets a known total of 0 and 0.0 percent.
    if (!download.contains("total_bytes_known")) download["total_bytes_known"] = !running;
    if (!download.contains("unknown_size_files")) download["unknown_size_files"] = nb::list();
    if (!download.contains("percent"))
        download["percent"] = running ? nb::object(nb::none()) : nb::object(nb::float_(0.0));

    nb::dict health = dict_copy(record, "process_health");
    health["state"] = process_state;
    health["heartbeat_age_seconds"] = G("_heartbeat_age")(paths);

    record["pid"] = pid;
    record["running"] = running;
    record["process_health"] = health;
    record["data_download_progress"] = download;
    record["signals_found"] = get(record, "signals_found", nb::int_(0));
    record["signals_submitted"] = get(record, "signals_submitted", nb::int_(0));
    record["estimated_earnings"] = get(record, "estimated_earnings", nb::str("0"));
    record["actual_earnings"] = get(record, "actual_earnings", nb::str("0"));
    // None keeps the errors of the previous snapshot, while an empty list passed in clears them.
    nb::object errors = recent_errors.is_none() ? get(record, "recent_errors", nb::list())
                                                : nb::borrow(recent_errors);
    record["recent_errors"] = list_of(errors);
    record["algorithm_state"] = state;
    record["algorithm"] = state["algorithm"];
    record["worker_template"] = state["worker_template"];
    // The paths appear both as top-level keys and under "paths". They are written after the
    // carried-over fields, so paths from an older snapshot give way to the present ones.
    nb::dict as_text = nb::borrow<nb::dict>(G("_path_payload")(paths));
    for (auto [k, v] : as_text) record[k] = v;
    record["paths"] = G("_path_payload")(paths);
    // Runs last because it reads "running" and replaces the defaults above with whatever the disk
    // shows.
    return G("_augment_with_local_state")(paths, record);
}

void def_snapshot(nb::module_& m) {
    // Read once at registration, so the module must already have DEFAULT_ALGORITHM when this is
    // called, and changing the attribute later does not alter the default of _base_status.
    nb::object default_algorithm = m.attr("DEFAULT_ALGORITHM");
    m.def("postgres_db_url_present", &postgres_db_url_present);
    m.def("_tracking_status_counts", &tracking_status_counts, "root"_a,
          "Read evaluation/submission counts from the configured backing store.");
    m.def("_latest_search_run_metrics", &latest_search_run_metrics, "root"_a);
    m.def("_evaluation_attempt_status", &evaluation_attempt_status, "root"_a,
          "Return the latest native-evaluation attempt marker for status output.");
    m.def("_heartbeat_age", &heartbeat_age, "paths"_a);
    m.def("_augment_with_local_state", &augment_with_local_state, "paths"_a, "payload"_a);
    m.def("_native_fatal_errors_from_log", &native_fatal_errors_from_log, "paths"_a);
    m.def("_merge_recent_errors_with_native_fatal", &merge_recent_errors, "paths"_a, "errors"_a);
    m.def(
        "_base_status",
        [](nb::handle paths, nb::handle pid, bool running, nb::handle process_state,
           nb::handle algorithm, nb::handle recent_errors, nb::handle existing) {
            return base_status(paths, pid, running, process_state, algorithm, recent_errors,
                               existing);
        },
        "paths"_a, nb::kw_only(), "pid"_a.none() = nb::none(), "running"_a = false,
        "process_state"_a = "not_running", "algorithm"_a.none() = default_algorithm,
        "recent_errors"_a.none() = nb::none(), "existing"_a.none() = nb::none());
}

}  // namespace brindlecap::background
