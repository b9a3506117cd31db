// The status snapshot of a search, the submission counters it reports, and
// the nudge sent once per decline of the discovery rate.

#include <algorithm>

#include "../submission/held.hpp"
#include "common.hpp"
#include "fault_waits.hpp"
#include "machine_faults.hpp"
#include "store_log.hpp"
#include "submission_rate.hpp"

namespace brindlecap::search::handle {

namespace {

// What waits in the tracking store: its queue rows (those a send holds
// among them), its retry rows, of both kinds, and its submissions not yet
// final (those the polling path polls, a previous process's too: a
// submission this search holds in memory is one the store recorded first). A
// store that another thread holds longer than the wait given (a write that
// waits out a fault of the machine, another program's write lock among them,
// holds its lock as long as the fault lasts; SQLite itself waits seconds for
// that lock before it refuses the write) or that cannot be read gives what it
// gave last. The search's own steps wait a moment for it; the status, which a
// dashboard may read every second, answers at once from the last counts
// (its errors say the fault that holds the store, once a path has met it).
constexpr double kStoreCountsWaitSeconds = 0.5;
constexpr double kStatusCountsWaitSeconds = 0.02;
struct StoreCounts {
    long long queued = 0;
    long long retrying = 0;
    long long pending = -1;  // -1 before the store was read
};

// Whether a read of the store's counts that failed on `exc` is the search's
// end: a store that no longer opens ends it, whichever of the search's reads
// meets it first (an idle search, its graphs judged and sent, reads it only
// here), and once the search has ended a read's failure adds nothing to it.
bool read_ends_search(nb::handle self, nb::handle exc) {
    return !attr_or_none(self, "_fatal_error").is_none() || end_on_store_unreadable(self, exc);
}

void store_counts(nb::handle self, StoreCounts& counts, double wait_seconds) {
    nb::object last = attr_or_none(self, "_submission_store_counts");
    if (nb::isinstance<nb::tuple>(last) && nb::len(last) == 3) {
        counts.queued = nb::cast<long long>(last[0]);
        counts.retrying = nb::cast<long long>(last[1]);
        counts.pending = nb::cast<long long>(last[2]);
    }
    if (!flag(self, "_tracker_uses_persistent_store")) return;
    nb::object tracker = attr_or_none(self, "_tracker");
    nb::object conn = attr_or_none(tracker, "_conn");
    // The connection is shared by every thread of the search: the search's
    // own steps use it under its write lock, the store's methods (a worker's
    // read of the era's evaluations) under the store's lock; the count is
    // read under both, taken in that order as the writers take them, each
    // waited for a moment at most. Two statements at once on one connection
    // wait on each other inside SQLite for good once a statement's callback
    // needs the interpreter.
    nb::object store_lock = attr_or_none(tracker, "_lock");
    if (conn.is_none() || store_lock.is_none()) return;
    nb::object write_lock = self.attr("_tracker_write_lock");
    // A path waiting out another program's lock on the store holds the
    // locks for as long as it lasts: not waited for at all.
    if (machine_waits_on_store_lock(self)) wait_seconds = 0.0;
    double deadline = monotonic() + wait_seconds;
    if (!bp::truthy(write_lock.attr("acquire")(nb::arg("timeout") = wait_seconds))) return;
    double left = std::max(0.0, deadline - monotonic());
    if (!bp::truthy(store_lock.attr("acquire")(nb::arg("timeout") = left))) {
        write_lock.attr("release")();
        return;
    }
    nb::object row;
    try {
        // The store's own wallet's rows: another wallet's (of a store two
        // wallets wrote) wait for that wallet's search, not this one.
        nb::object own = bp::getattr_or(tracker, "_own_author_id", nb::none());
        nb::object author = PyCallable_Check(own.ptr()) ? own() : nb::none();
        nb::str sql(
            "SELECT (SELECT COUNT(*) FROM signal_submission_queue WHERE 1=1 {0}) + "
            "(SELECT COUNT(*) FROM strategy_submission_queue WHERE 1=1 {0}), "
            "(SELECT COUNT(*) FROM signal_submission_retry WHERE 1=1 {0}) + "
            "(SELECT COUNT(*) FROM strategy_submission_retry WHERE 1=1 {0}), "
            "(SELECT COUNT(*) FROM signal_submission_status "
            "WHERE finalized_at IS NULL {0}) + "
            "(SELECT COUNT(*) FROM strategy_submission_status "
            "WHERE finalized_at IS NULL {0})");
        nb::list params;
        if (!author.is_none())
            for (int i = 0; i < 6; ++i) params.append(author);
        nb::object text = sql.attr("format")(author.is_none() ? "" : "AND author_id = ?");
        if (bp::getattr_or(conn, "dialect", nb::none()).equal(nb::str("postgres")) &&
            !bp::truthy(bp::getattr_or(conn, "in_transaction", nb::bool_(false)))) {
            // On PostgreSQL a read waits for a table another session holds
            // whole (its TRUNCATE, ALTER TABLE, VACUUM FULL, LOCK TABLE in
            // ACCESS EXCLUSIVE mode): the status answers at once with the
            // counts it read last instead.
            conn.attr("execute")("BEGIN");
            try {
                conn.attr("execute")("SET LOCAL lock_timeout = '100ms'");
                row = conn.attr("execute")(text, nb::tuple(params)).attr("fetchone")();
                conn.attr("execute")("COMMIT");
            } catch (nb::python_error&) {
                try {
                    conn.attr("execute")("ROLLBACK");
                } catch (nb::python_error& undone) {
                    bp::caught_value(undone);
                }
                throw;
            }
        } else {
            row = conn.attr("execute")(text, nb::tuple(params)).attr("fetchone")();
        }
    } catch (nb::python_error& e) {
        store_lock.attr("release")();
        write_lock.attr("release")();
        if (!ordinary(e)) throw;
        // Read again at the next call, unless it is the search's end.
        read_ends_search(self, bp::caught_value(e));
        return;
    }
    store_lock.attr("release")();
    write_lock.attr("release")();
    counts.queued = nb::cast<long long>(bp::builtin("int")(row[0]));
    counts.retrying = nb::cast<long long>(bp::builtin("int")(row[1]));
    counts.pending = nb::cast<long long>(bp::builtin("int")(row[2]));
    nb::setattr(self, "_submission_store_counts",
                nb::make_tuple(counts.queued, counts.retrying, counts.pending));
}

// The counts of what waits, each pass once: with a tracking store, the
// store's queue rows (the in-memory queue then holds only the copies that
// wake the submission thread, of passes the store holds already), else the
// in-memory queue; the retry rows and the in-memory retry list; and every
// submission the polling path polls: the store's not yet final (those held
// in memory among them), else those held in memory.
void update_counts(nb::handle self, double wait_seconds) {
    bool store = flag(self, "_tracker_uses_persistent_store");
    nb::object queued = nb::int_(0);
    if (!store) {
        try {
            queued = self.attr("_submission_queue").attr("qsize")();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            queued = nb::int_(0);
        }
    }
    StoreCounts stored;
    store_counts(self, stored, wait_seconds);
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_submission_queued",
                    store ? nb::int_(stored.queued) : nb::object(bp::builtin("int")(queued)));
        long long pending =
            store && stored.pending >= 0
                ? stored.pending
                : static_cast<long long>(nb::len(nb::object(self.attr("_pending_submissions"))));
        nb::setattr(self, "_submission_pending", nb::int_(pending));
        nb::setattr(self, "_submission_retrying",
                    nb::int_(nb::len(nb::object(self.attr("_retry_queue"))) + stored.retrying));
    });
}

}  // namespace

void update_submission_counts(nb::handle self) { update_counts(self, kStoreCountsWaitSeconds); }

namespace {

// The store's counts (submission_rate.cpp), read under both locks of the
// connection (as the queue's counts are): neither waited for by the status
// or a record (a store write that waits out a fault of the machine holds
// them for as long as the fault lasts, and the counts are read on a later
// call); the supervisor's round waits a moment for them, as the search's
// own steps do, or its count afresh would wait for a pause of the workers'
// records. False when nothing was read. The evaluations counted become the
// status's.
bool rate_counts(nb::handle self, bool may_count_afresh, StoreRows& counts) {
    if (!flag(self, "_tracker_uses_persistent_store")) return false;
    nb::object tracker = attr_or_none(self, "_tracker");
    nb::object conn = attr_or_none(tracker, "_conn");
    nb::object store_lock = attr_or_none(tracker, "_lock");
    if (conn.is_none() || store_lock.is_none()) return false;
    double now = nb::cast<double>(bp::call_time("time"));
    nb::object write_lock = self.attr("_tracker_write_lock");
    double wait =
        may_count_afresh && !machine_waits_on_store_lock(self) ? kStoreCountsWaitSeconds : 0.0;
    double deadline = monotonic() + wait;
    auto take = [&](nb::handle lock) {
        double left = std::max(0.0, deadline - monotonic());
        return wait > 0.0 ? bp::truthy(lock.attr("acquire")(nb::arg("timeout") = left))
                          : bp::truthy(lock.attr("acquire")(nb::arg("blocking") = false));
    };
    if (!take(write_lock)) return false;
    if (!take(store_lock)) {
        write_lock.attr("release")();
        return false;
    }
    bool read = false;
    try {
        read = count_store_rows(self, conn, now, may_count_afresh, counts);
    } catch (nb::python_error& e) {
        store_lock.attr("release")();
        write_lock.attr("release")();
        // The callers go on without the counts when it is the search's end.
        if (ordinary(e) && read_ends_search(self, bp::caught_value(e))) return false;
        throw;
    } catch (...) {
        store_lock.attr("release")();
        write_lock.attr("release")();
        throw;
    }
    store_lock.attr("release")();
    write_lock.attr("release")();
    if (read)
        locked(self.attr("_lock"),
               [&] { nb::setattr(self, "_store_evaluated", nb::int_(counts.evaluated)); });
    return read;
}

void fire_nudge_if_declining(nb::handle self) {
    try {
        StoreRows counts;
        if (!rate_counts(self, false, counts)) return;
        double prior_rate = static_cast<double>(counts.prior) / 6.0;
        double current_rate = static_cast<double>(counts.current) / 6.0;
        bool declining = prior_rate > 0.0 && current_rate < 0.7 * prior_rate;
        bool fire = false;
        locked(self.attr("_lock"), [&] {
            bool active = flag(self, "_discovery_rate_declining_nudge_active");
            if (declining && !active) {
                nb::setattr(self, "_discovery_rate_declining_nudge_active", nb::bool_(true));
                fire = true;
            } else if (!declining) {
                nb::setattr(self, "_discovery_rate_declining_nudge_active", nb::bool_(false));
            }
        });
        if (fire)
            glob("_safe_update_nudge")("discovery_rate_declining",
                                       nb::arg("current_window") = current_rate,
                                       nb::arg("prior_window") = prior_rate);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "discovery_rate_declining nudge evaluation failed: %s", bp::caught_value(e));
    }
}

}  // namespace

void maybe_fire_nudge(nb::handle self) { fire_nudge_if_declining(self); }

void refresh_store_counts(nb::handle self) {
    try {
        StoreRows counts;
        rate_counts(self, true, counts);
    } catch (nb::python_error& e) {
        // Made again at the next round; the status's own evaluation says
        // what fails.
        if (!ordinary(e)) throw;
        bp::caught_value(e);
    }
}

// The status of a search whose handle has let go of what it held (at exit,
// shutdown.cpp): the one kept when it let go, a copy each time, or the
// error it ended with, raised again. Invalid for a handle that holds its state.
nb::object kept_status(nb::handle self) {
    if (nb::hasattr(self, "_lock")) return nb::object();
    nb::object error = attr_or_none(self, "_final_error");
    if (nb::isinstance<nb::tuple>(error) && nb::len(error) == 4) {
        nb::tuple a = nb::borrow<nb::tuple>(error);
        nb::object status = a[3].is_none() ? nb::none() : bp::call_cached("copy.deepcopy", a[3]);
        bp::raise_instance(glob("SearchError")(a[0], a[1], a[2], status));
    }
    nb::object status = attr_or_none(self, "_final_status");
    if (status.is_none()) status = glob("SearchStatus")(nb::arg("running") = false);
    return bp::call_cached("copy.deepcopy", status);
}

namespace {

nb::object memory_figure() {
    try {
        return bp::builtin("float")(
            bp::call_cached("resource.getrusage", bp::resolve("resource.RUSAGE_SELF"))
                .attr("ru_maxrss") /
            nb::int_(1024));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to get memory usage: %s", bp::caught_value(e));
        return nb::float_(1.0);
    }
}

nb::object handle_status(nb::handle self) {
    if (of_another_process(self)) return another_process_status(self);
    nb::object kept = kept_status(self);
    if (kept.is_valid()) return kept;
    fire_nudge_if_declining(self);
    // A request that waits long for its answer holds its path back: said
    // as the status is read; and the counts are those of what waits now.
    submission::held::say_slow_answers(self);
    say_store_log(self);
    update_counts(self, kStatusCountsWaitSeconds);
    return locked(self.attr("_lock"), [&]() -> nb::object {
        nb::object fatal = self.attr("_fatal_error");
        if (!fatal.is_none()) {
            nb::object snapshot =
                status_snapshot_locked(self, fatal.attr("error_code"),
                                       fatal.attr("recovery_advice"), fatal.attr("message"));
            bp::raise_instance(glob("SearchError")(fatal.attr("error_code"),
                                                   fatal.attr("recovery_advice"),
                                                   fatal.attr("message"), snapshot));
        }
        return status_snapshot_locked(self, nb::none(), nb::none(), nb::none());
    });
}

}  // namespace

void note_ended_locked(nb::handle self) {
    if (attr_or_none(self, "_ended_elapsed").is_none())
        nb::setattr(self, "_ended_elapsed",
                    nb::float_(monotonic() - nb::cast<double>(self.attr("_start_time"))));
}

nb::object status_snapshot_locked(nb::handle self, nb::handle code, nb::handle advice,
                                  nb::handle description) {
    bool ended = !code.is_none();
    bool running = false;
    if (!ended) {
        // A worker that outlived its stop (a template that never yields)
        // still runs: the search is not over while it does. Without a live
        // worker and without the supervisor that would replace one, nothing
        // searches any more, whatever the flag says.
        long long alive = alive_workers(self);
        nb::object supervisor = attr_or_none(self, "_supervisor_thread");
        bool unsupervised = !supervisor.is_none() && !bp::truthy(supervisor.attr("is_alive")()) &&
                            nb::cast<long long>(self.attr("_n_jobs")) > 0;
        running = alive > 0 || (bp::truthy(self.attr("_running")) && !unsupervised);
    }
    // The time a search that ended ran is the time until it ended, however
    // long after its status is read: the moment its end was set where it
    // ended (a stop, its template's end, a fatal error), else the first
    // status that found it over.
    nb::object ended_at = attr_or_none(self, "_ended_elapsed");
    double elapsed = monotonic() - nb::cast<double>(self.attr("_start_time"));
    if (!running) {
        if (ended_at.is_none())
            nb::setattr(self, "_ended_elapsed", nb::float_(elapsed));
        else
            elapsed = nb::cast<double>(bp::builtin("float")(ended_at));
    }
    // The evaluations this search made over the time it made them in: the
    // store's evaluations of earlier searches are none of its pace.
    double per_hour = 0.0;
    if (elapsed > 0)
        per_hour = nb::cast<double>(bp::builtin("float")(
                       self.attr("_total_evaluated") -
                       bp::getattr_or(self, "_total_evaluated_at_start", nb::int_(0)))) /
                   elapsed * 3600.0;
    // With a tracking store, the evaluations it holds as last counted (the
    // user's own deletions and other programs' rows among them); until the
    // first count, those it held as the search began and those recorded since.
    nb::object evaluated = bp::getattr_or(self, "_store_evaluated", nb::none());
    if (evaluated.is_none() || !flag(self, "_tracker_uses_persistent_store"))
        evaluated = self.attr("_total_evaluated");
    nb::object memory = memory_figure();
    nb::kwargs fields;
    fields["running"] = nb::bool_(running);
    fields["n_jobs"] = self.attr("_n_jobs");
    fields["total_evaluated"] = evaluated;
    fields["total_found"] = self.attr("_total_found");
    fields["signals_per_hour"] = nb::float_(per_hour);
    fields["elapsed_seconds"] = nb::float_(elapsed);
    fields["memory_usage_mb"] = memory;
    fields["batch_tier"] = self.attr("_batch_tier");
    fields["t_batch"] = self.attr("_t_batch");
    fields["era"] = self.attr("_era");
    nb::list errors = copy_list(self.attr("_errors"));
    // The lines the program's logging refused since the search began.
    nb::object mark = bp::getattr_or(self, "_unlogged_from", nb::none());
    if (PyLong_CheckExact(mark.ptr()))
        for (nb::handle line : bp::unlogged_since(nb::cast<unsigned long long>(mark)))
            errors.append(line);
    fields["errors"] = errors;
    fields["crash_count"] = self.attr("_crash_count");
    fields["sync_progress"] = self.attr("_sync_progress");
    fields["error_code"] = code;
    fields["recovery_advice"] = advice;
    fields["submission_queued"] = self.attr("_submission_queued");
    fields["submission_pending"] = self.attr("_submission_pending");
    fields["submission_accepted"] = self.attr("_submission_accepted");
    fields["submission_rejected"] = self.attr("_submission_rejected");
    fields["submission_retrying"] = self.attr("_submission_retrying");
    fields["submission_discarded"] = self.attr("_submission_discarded");
    fields["submission_backoff"] = self.attr("_submission_backoff");
    fields["last_poll_time"] = self.attr("_last_poll_time");
    fields["repeats_skipped"] = bp::getattr_or(self, "_repeats_skipped", nb::int_(0));
    if (ended) fields["error_description"] = description;
    return glob("SearchStatus")(**fields);
}

namespace {

nb::object module_status() {
    nb::object h =
        locked(glob("_search_active_lock"), [] { return glob("_active_search_handle"); });
    if (h.is_none()) {
        const char* advice = "Call brindlecap.search(template) first to start one.";
        nb::object snapshot = glob("SearchStatus")(nb::arg("running") = false,
                                                   nb::arg("error_code") = "NO_ACTIVE_SEARCH",
                                                   nb::arg("recovery_advice") = advice);
        bp::raise_instance(glob("SearchError")(
            "NO_ACTIVE_SEARCH", advice,
            "No active search. Call brindlecap.search(template) first to start one.", snapshot));
    }
    return h.attr("status")();
}

}  // namespace

// A status record that names an error code completes its readable
// description itself. The record's fields are laid down with the module's
// shared records; here the record is remade from that same field table with
// the completion step added.
void complete_status(nb::handle self) {
    nb::object code = self.attr("error_code");
    if (code.is_none() || !self.attr("error_description").is_none()) return;
    nb::setattr(self, "error_description", glob("describe_reason")(bp::str_of(code))["rendered"]);
}

void add_status_completion(nb::handle m) {
    nb::object old = m.attr("SearchStatus");
    nb::object missing = bp::resolve("dataclasses.MISSING");
    nb::list specs;
    for (nb::handle f : bp::call_cached("dataclasses.fields", old)) {
        nb::object spec;
        if (!f.attr("default_factory").is(missing))
            spec = bp::call_cached("dataclasses.field",
                                   nb::arg("default_factory") = f.attr("default_factory"));
        else
            spec = bp::call_cached("dataclasses.field", nb::arg("default") = f.attr("default"));
        specs.append(nb::make_tuple(f.attr("name"), f.attr("type"), spec));
    }
    nb::handle scope = bp::scope_named(m, "SearchStatus");
    nb::dict ns;
    ns["__doc__"] = old.attr("__doc__");
    // The record's own methods besides its fields (its reading by key).
    ns["__getitem__"] = old.attr("__dict__")["__getitem__"];
    ns["__post_init__"] = bp::method_in(scope, "__post_init__", &complete_status);
    nb::object cls = bp::call_cached("dataclasses.make_dataclass", "SearchStatus", specs,
                                     nb::arg("namespace") = ns);
    nb::setattr(cls, "__module__", old.attr("__module__"));
    nb::setattr(cls, "__qualname__", old.attr("__qualname__"));
    m.attr("SearchStatus") = cls;
}

void add_status(nb::handle scope, nb::dict& ns) {
    add_status_completion(module_ref().get());
    ns["status"] = bp::method_in(scope, "status", &handle_status);
    ns["_update_submission_counts"] =
        bp::method_in(scope, "_update_submission_counts", &update_submission_counts);
    ns["_refresh_store_counts"] =
        bp::method_in(scope, "_refresh_store_counts", &refresh_store_counts);
    ns["_maybe_fire_discovery_rate_declining_nudge"] =
        bp::method_in(scope, "_maybe_fire_discovery_rate_declining_nudge", &maybe_fire_nudge,
                      "Fire the declining discovery-rate nudge once per decline crossing.");
    module_ref().get().attr("status") =
        nb::cpp_function(&module_status, nb::name("status"), nb::scope(module_ref().get()),
                         "Return the active search's status snapshot.");
}

}  // namespace brindlecap::search::handle
