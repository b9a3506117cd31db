// Construction of a search handle, its clean-up when discarded, the
// replacement-abort primitives, and the once-per-handle era vault set-up.

#include "../submission/backoff.hpp"
#include "common.hpp"
#include "counted_lines.hpp"
#include "fault_waits.hpp"
#include "machine_faults.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

namespace {

void set(nb::handle self, const char* name, nb::handle value) { nb::setattr(self, name, value); }

void construct(nb::handle self, nb::handle tmpl, nb::handle n_jobs, nb::handle tracker,
               nb::handle sync_mgr, nb::handle bt, nb::handle obf, nb::handle era_cfg,
               nb::handle auth, nb::handle data_dir, nb::handle universe, nb::handle pool_id) {
    if (era_cfg.is_none()) bp::raise_instance(glob("SdkRuntimeNotReadyError")());
    set(self, "_template", tmpl);
    // Whether this very function was given to an earlier search of the
    // process: a template that yields only on its first call (once(...))
    // is spent there. Known of plain functions alone, by identity: nothing
    // of the template's own code runs to tell.
    bool searched_before = false;
    if (PyFunction_Check(tmpl.ptr())) {
        nb::object searched = glob("_searched_templates");
        searched_before = bp::contains(searched, tmpl);
        searched.attr("add")(tmpl);
    }
    set(self, "_template_searched_before", nb::bool_(searched_before));
    set(self, "_n_jobs", n_jobs);
    set(self, "_tracker", tracker);
    set(self, "_sync_mgr", sync_mgr);
    set(self, "_sync_mgr_held", nb::bool_(false));
    set(self, "_backtester", bt);
    set(self, "_epochspec", era_cfg);
    set(self, "_auth", auth);
    set(self, "_data_dir", data_dir);
    // The announcement of the search's end is made ready now: a search that
    // ends because the process is out of descriptors could import the
    // callbacks component, or open its events file, no more.
    set(self, "_events_reserve", nb::none());
    try {
        set(self, "_events_reserve",
            bp::import("brindlecap.callbacks").attr("reserve_events")(data_dir));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("debug", "The search's events file could not be opened beforehand: %s",
            bp::caught_value(e));
    }
    set(self, "_running", nb::bool_(true));
    set(self, "_stopped", nb::bool_(false));
    set(self, "_era_failures", nb::int_(0));
    set(self, "_sync_failures", nb::int_(0));
    set(self, "_era_data_mod", bp::getattr_or(package(), "era_data", nb::none()));
    set(self, "_start_time", nb::float_(monotonic()));
    note_own_process(self);

    set(self, "_total_evaluated", nb::int_(0));
    try {
        nb::object getter = bp::getattr_or(tracker, "get_evaluation_count", nb::none());
        if (!getter.is_none() && PyCallable_Check(getter.ptr())) {
            nb::object n = getter();
            if (PyLong_Check(n.ptr())) set(self, "_total_evaluated", n);
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to load persisted evaluation count: %s", bp::caught_value(e));
        set(self, "_total_evaluated", nb::int_(0));
    }
    // The status's rate counts this search's own evaluations; its total is
    // the store's, as last counted (status.cpp).
    set(self, "_total_evaluated_at_start", self.attr("_total_evaluated"));
    set(self, "_store_evaluated", nb::none());
    set(self, "_total_found", nb::int_(0));
    set(self, "_crash_count", nb::int_(0));
    // Graphs that passed in the era (threads.cpp): the repeats skipped, and
    // the lock under which the era's passes are read from the store.
    set(self, "_repeats_skipped", nb::int_(0));
    // The lines the program's logging refuses from here on are this search's
    // to show (logged.cpp).
    set(self, "_unlogged_from", nb::int_(bp::unlogged_mark()));
    set(self, "_graph_claims_lock", agent_lock());
    set(self, "_graph_claims", nb::none());
    // What the search has seen of its template over every worker and lane.
    set(self, "_template_taken", nb::int_(0));
    set(self, "_template_built", nb::int_(0));
    set(self, "_template_last_build_error", nb::none());
    set(self, "_template_runner", nb::none());
    // A fault of the agent's own data that the search waits out (threads.cpp).
    set(self, "_data_fault", nb::none());
    set(self, "_data_fault_held", nb::int_(0));
    set(self, "_data_fault_started", nb::float_(0.0));
    set(self, "_data_fault_pause", nb::float_(0.0));
    set(self, "_data_fault_due", nb::float_(0.0));
    set(self, "_data_fault_sync_due", nb::float_(0.0));
    set(self, "_data_fault_damaged", nb::none());
    set(self, "_data_fault_trying", nb::bool_(false));
    set(self, "_data_fault_ended", nb::bool_(false));
    // Sends held while the synced manifest is not whole (data_faults.cpp):
    // since when on the monotonic clock (none: not held), the next sync
    // request, and the hold's line as it was first said.
    set(self, "_manifest_hold_since", nb::none());
    set(self, "_manifest_hold_sync_due", nb::float_(0.0));
    set(self, "_manifest_hold_line", nb::none());
    // Sends held while the platform refuses the synced manifest's fields
    // (data_faults.cpp): what the line says of it, none while not held.
    set(self, "_manifest_refused_line", nb::none());
    // Out of memory under an evaluation: the memory rule's own state
    // (memory_rule.cpp).
    init_memory_rule(self);
    set(self, "_errors", nb::list());
    set(self, "_fatal_error", nb::none());
    set(self, "_lock", agent_lock());
    set(self, "_stop_event", new_event());
    set(self, "_queue_empty", bp::cached("queue.Empty"));
    set(self, "_submission_queue", bp::call_cached("queue.Queue"));
    set(self, "_submission_wakeup", new_event());
    set(self, "_retry_queue", nb::list());
    set(self, "_pending_submissions", nb::dict());
    set(self, "_finished_queue_ids", bp::builtin("set")());
    // Submissions whose polled answer the store could not hold (poll.cpp).
    set(self, "_refused_status_answers", bp::builtin("set")());
    set(self, "_pending_receipts_by_queue_id", nb::dict());
    set(self, "_tracker_write_lock", agent_rlock());
    // The queue area owns the persistent-store test; until it is loaded the
    // same rule is applied here.
    nb::object uses =
        bp::getattr_or(module_ref().get(), "_tracker_uses_persistent_store", nb::none());
    set(self, "_tracker_uses_persistent_store",
        uses.is_none() ? nb::bool_(!tracker.is_none() && !attr_or_none(tracker, "_conn").is_none())
                       : nb::bool_(bp::truthy(uses(tracker))));
    set(self, "_submission_owner", bp::str_of(bp::call_cached("uuid.uuid4")));
    set(self, "_replacement_abort_event", new_event());
    set(self, "_submission_start_lock", agent_lock());
    set(self, "_poll_start_lock", agent_lock());
    for (const char* f : {"_submission_claim_columns_ready", "_retry_claim_columns_ready"})
        set(self, f, nb::bool_(false));
    set(self, "_submission_backoff_seconds", nb::float_(backoff::kFirstSeconds));
    set(self, "_submission_backoff_until", nb::float_(0.0));
    set(self, "_polling_backoff_seconds", nb::float_(backoff::kFirstSeconds));
    set(self, "_polling_backoff_until", nb::float_(0.0));
    // Each pending submission's record of its polls, by id (a fault of its
    // polls alone waits there), and the polls under way in their own
    // threads.
    set(self, "_poll_records", nb::dict());
    set(self, "_poll_threads", nb::list());
    set(self, "_poll_backoff_first_seconds", nb::float_(backoff::kFirstSeconds));
    for (const char* f : {"_submission_failures", "_polling_failures", "_submission_queued",
                          "_submission_pending", "_submission_accepted", "_submission_rejected",
                          "_submission_retrying", "_submission_discarded"})
        set(self, f, nb::int_(0));
    for (const char* f : {"_submission_degraded", "_polling_degraded",
                          "_discovery_rate_declining_nudge_active", "_submission_backoff"})
        set(self, f, nb::bool_(false));
    set(self, "_last_poll_time", bp::call_time("time"));
    set(self, "_era_transition_triggered", nb::bool_(false));
    set(self, "_active_worker_processes", nb::list());
    set(self, "_era", bp::str_of(era_cfg.attr("era_number")));
    set(self, "_sync_progress", nb::float_(0.0));
    set(self, "_batch_tier", nb::str("full"));
    set(self, "_t_batch", nb::int_(1000));
    set(self, "_vocab_refresh_lock", agent_rlock());
    set(self, "_vocab", glob("_normalize_template_vocabulary")(obf.attr("get_vocabulary")()));

    nb::object runtime = runtime_bundle();
    nb::object named = glob("_derive_search_named_universe")(era_cfg, universe);
    set(self, "_search_named_universe", named);
    nb::object guard = attr_or_none(runtime, "runtime_freshness_guard");
    set(self, "_vocab_loaded_sha",
        glob("_runtime_guard_loaded_search_vocabulary_sha")(guard, named));
    nb::object pool = nb::borrow(pool_id);
    bool unset = pool.is_none() || (PyUnicode_Check(pool.ptr()) && !bp::truthy(pool)) ||
                 (PyLong_Check(pool.ptr()) && !bp::truthy(pool));
    if (unset) pool = glob("_first_signal_pool_id_from_epochspec")(era_cfg);
    set(self, "_signal_pool_id", pool);
    set(self, "_metaparameters",
        glob("_resolve_search_metaparameters_from_epochspec")(era_cfg, pool));
    set(self, "_max_depth", bp::builtin("int")(era_cfg.attr("max_depth")));
    set(self, "_thresholds", era_cfg.attr("thresholds"));

    self.attr("_do_per_era_init")();

    set(self, "_worker_threads", nb::list());
    set(self, "_worker_start_event", new_event());
    set(self, "_worker_start_count", nb::int_(0));
    // Workers that an era transition asked to end: set by "kill", cleared by
    // "restart"/"abort". A worker tests it where it tests the stop event, so
    // no worker still evaluates while the sync manager changes the era data.
    set(self, "_era_pause_event", new_event());
    for (const char* f :
         {"_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"})
        set(self, f, nb::none());
    // The era callback is handed to the sync manager and later taken back by
    // equality; a native bound method compares by identity only, so the one
    // bound object is kept and used for both.
    set(self, "_on_era_change", self.attr("_on_era_change"));
    // A handle whose construction raises is never handed to anyone who could
    // stop it: what it started (a Ctrl-C in the wait for its first worker,
    // say) is stopped here, or its threads would run on past the exit.
    try {
        start_all_threads(self);
    } catch (nb::python_error&) {
        stop_before_raising(self, "stopping a search whose start failed");
        throw;
    }
}

bool clean_kind(nb::python_error& e) {
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError) ||
           e.matches(PyExc_OSError) || e.matches(PyExc_ReferenceError);
}

void discard(nb::handle self) {
    // A forked child's copy of the handle lets go of nothing of the search.
    if (of_another_process(self)) return;
    try {
        self.attr("_stop_event").attr("set")();
        nb::setattr(self, "_running", nb::bool_(false));
        nb::object mgr = self.attr("_sync_mgr");
        if (!mgr.is_none()) {
            try {
                mgr.attr("unregister_era_callback")(self.attr("_on_era_change"));
                if (take_sync_hold(self)) mgr.attr("release")();
            } catch (nb::python_error& e) {
                if (!clean_kind(e)) throw;
            }
        }
    } catch (nb::python_error& e) {
        if (clean_kind(e)) return;
        e.discard_as_unraisable(self);
    }
}

void ensure_primitives(nb::handle self) {
    auto missing = [&](const char* n) { return attr_or_none(self, n).is_none(); };
    if (!missing("_replacement_abort_event") && !missing("_submission_start_lock") &&
        !missing("_poll_start_lock"))
        return;
    locked(glob("_REPLACEMENT_ABORT_BOOTSTRAP_LOCK"), [&] {
        if (missing("_replacement_abort_event"))
            nb::setattr(self, "_replacement_abort_event", new_event());
        if (missing("_submission_start_lock"))
            nb::setattr(self, "_submission_start_lock", agent_lock());
        if (missing("_poll_start_lock")) nb::setattr(self, "_poll_start_lock", agent_lock());
    });
}

bool contains_text(nb::handle text, const char* what) { return bp::contains(text, nb::str(what)); }

void fatal_vault(nb::handle self, nb::handle text) {
    bp::Message msg;
    msg << "Background infrastructure failed permanently: " << text;
    set_fatal_error(self, nb::str("BACKGROUND_TASK_FAILED"), nb::str("register()"), msg.build());
}

void per_era_init(nb::handle self) {
    nb::object spec = self.attr("_epochspec"), auth = self.attr("_auth");
    if (spec.is_none() || auth.is_none()) bp::raise_instance(glob("SdkRuntimeNotReadyError")());
    nb::object bt = self.attr("_backtester"), era_mod = self.attr("_era_data_mod");
    try {
        nb::object init_vault = glob("_declared_callable_attr")(bt, "initialize_era_vault");
        nb::object init_recon = glob("_declared_callable_attr")(bt, "init_reconstruction");
        if (era_mod.is_none() && init_vault.is_none() && init_recon.is_none()) return;
        nb::object dir = self.attr("_data_dir");
        if (dir.is_none() || (PyUnicode_Check(dir.ptr()) && !bp::truthy(dir)))
            dir = bp::call_cached("os.path.expanduser", "~/.brindlecap");
        nb::object path = bp::call_cached("os.path.join", dir, "shuffle_seed.enc");
        if (!bp::truthy(bp::call_cached("os.path.exists", path)))
            bp::raise(bp::ValueError(), bp::Message() << "Shuffle seed file not found: " << path);
        nb::object blob;
        {
            nb::object f = bp::builtin("open")(path, "rb");
            try {
                blob = f.attr("read")();
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }
        std::size_t n = nb::len(blob);
        if (n != 60)
            bp::raise(bp::ValueError(), bp::Message()
                                            << "Shuffle seed must be 60 bytes, got " << n);
        nb::object secret = auth.attr("wallet_secret");
        if (!PyBytes_Check(secret.ptr()) || PyBytes_GET_SIZE(secret.ptr()) != 32)
            bp::raise(bp::ValueError(), bp::Message() << "wallet_secret must be 32 bytes, got "
                                                      << bp::builtin("type")(secret));
        nb::object market = spec.attr("market_id"), era = spec.attr("era_number");
        nb::object target = nb::none();
        try {
            if (!era_mod.is_none()) {
                target = era_mod;
                era_mod.attr("initialize")(blob, secret, market, era);
            } else if (!init_vault.is_none()) {
                target = bt;
                init_vault(nb::arg("shuffle_blob") = blob, nb::arg("wallet_secret") = secret,
                           nb::arg("market_id") = market, nb::arg("era_number") = era);
            }
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object err = bp::caught_value(e);
            if (!bp::truthy(glob("vault_already_initialized_is_ready")(target, err))) {
                nb::str text = bp::str_of(err);
                if (contains_text(text, "era mismatch") ||
                    contains_text(text, "invalid credentials")) {
                    fatal_vault(self, text);
                    return;
                }
                throw;
            }
        }
        if (!init_recon.is_none()) {
            try {
                init_recon(nb::arg("shuffle_blob") = blob, nb::arg("wallet_secret") = secret,
                           nb::arg("market_id") = market, nb::arg("era_number") = era);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                log("warning", "Backtester init_reconstruction failed: %s", bp::caught_value(e));
            }
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        if (bp::is_instance(err, glob("SearchError"))) throw;
        nb::object target = era_mod.is_none() ? bt : era_mod;
        if (bp::truthy(glob("vault_already_initialized_is_ready")(target, err))) return;
        nb::str text = bp::str_of(err);
        if (contains_text(text, "era mismatch") || contains_text(text, "invalid credentials")) {
            fatal_vault(self, text);
            return;
        }
        throw;
    }
}

}  // namespace

void add_lifecycle(nb::handle scope, nb::dict& ns) {
    ns["__init__"] = bp::method_in(
        scope, "__init__", &construct, nb::arg("template").none(), nb::arg("n_jobs").none(),
        nb::arg("tracker").none(), nb::arg("sync_mgr").none(), nb::arg("bt").none(),
        nb::arg("obf").none(), nb::arg("era_cfg").none(), nb::arg("auth_mock").none(),
        nb::arg("data_dir").none() = nb::none(),
        nb::arg("search_named_universe").none() = nb::none(),
        nb::arg("signal_pool_id").none() = nb::none());
    ns["__del__"] = bp::method_in(scope, "__del__", &discard);
    ns["_ensure_replacement_abort_primitives"] =
        bp::method_in(scope, "_ensure_replacement_abort_primitives", &ensure_primitives);
    ns["_replacement_abort_event_handle"] =
        bp::method_in(scope, "_replacement_abort_event_handle", [](nb::handle self) {
            ensure_primitives(self);
            return self.attr("_replacement_abort_event");
        });
    ns["_do_per_era_init"] = bp::method_in(scope, "_do_per_era_init", &per_era_init);
}

}  // namespace brindlecap::search::handle
