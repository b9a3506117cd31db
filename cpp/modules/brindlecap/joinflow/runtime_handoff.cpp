// brindlecap.joinflow: the local sync manager, the local runtime bootstrap
// from the synced data directory, and the hand-off of the runtime to the
// search and the local simulation.

#include "common.hpp"
#include "identity_guard.hpp"

namespace brindlecap::joinflow {

namespace {

// Builds the library runtime and hands it to the search and the local simulation.
// ensure_runtime_bootstrapped reuses a runtime that exists; otherwise it settles the universe and
// goes to propagate_auth, which sets the auth manager, bootstraps, and passes the result on. When
// the normal bootstrap fails in a non-strict run, a runtime is built from the data directory
// instead. An era transition comes back through the rebuild function, under the runtime lock. The
// strict flag decides whether a failed step raises or is logged. The settings, the auth manager
// and the runtime in brindlecap._runtime are shared state.
nb::object getattr_or_none(nb::handle o, const char* name) {
    return call_cached("builtins.getattr", o, name, nb::none());
}

}  // namespace

// Gives the local runtime an object with a sync manager's methods that does no syncing: the
// manifest is the one passed in and stays fixed, and the other methods do nothing.
void bind_sync_manager(nb::module_& m) {
    nb::handle scope = scope_named(m, "_LocalRuntimeSyncManager");
    nb::dict ns;
    ns["__init__"] =
        method_in(scope, "__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            // The manifest is required; the freshness guard may be left out and is then None.
            Bound a = bind_arguments("__init__", {"manifest", "runtime_freshness_guard"}, 1,
                                     nb::make_tuple(nb::none()), args, kwargs);
            nb::setattr(self, "_manifest", a[0]);
            // propagate_auth reads this attribute by name and passes it to the simulation as the
            // metadata of useful signals; here it is empty.
            nb::setattr(self, "_vocabulary", nb::dict());
            nb::setattr(self, "runtime_freshness_guard", a[1]);
        });
    ns["get_manifest"] =
        method_in(scope, "get_manifest", [](nb::handle self) { return self.attr("_manifest"); });
    // No lock stands behind this pair, so acquire gives no exclusion and release needs no earlier
    // acquire.
    ns["acquire"] = method_in(scope, "acquire", [](nb::handle) { return nb::none(); });
    ns["release"] = method_in(scope, "release", [](nb::handle) { return nb::none(); });
    // A new empty list for each call: there is nothing to sync.
    ns["request_for_sync"] =
        method_in(scope, "request_for_sync", [](nb::handle) { return nb::list(); });
    // The callback is accepted and dropped, since this manager makes no era transitions that could
    // call it.
    ns["register_era_callback"] = method_in(
        scope, "register_era_callback", [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("callback"));
    ns["unregister_era_callback"] = method_in(
        scope, "unregister_era_callback", [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("callback"));
    nb::object cls =
        make_class(m, "_LocalRuntimeSyncManager",
                   nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
    cls.attr("__doc__") = nb::none();
    m.attr("_LocalRuntimeSyncManager") = cls;
}

// Only a missing path or file becomes None. What read_json_file raises for a file that exists goes
// to the caller.
static nb::object read_json_if_present(nb::handle path) {
    if (path.is_none() || !truthy(path) || !path_exists(path)) return nb::none();
    return read_json_file(path);
}

// Returns a new dictionary in both cases, so adding keys to the result leaves the payload as it
// was. The copy is shallow: nested values are still shared. A section that is missing or is no
// dictionary gives an empty one.
static nb::object mapping_or_empty(nb::handle payload, nb::handle section) {
    nb::object v = payload.attr("get")(section);
    if (PyDict_Check(v.ptr())) return call_cached("builtins.dict", v);
    return nb::dict();
}

// Gives the path only if the file exists; no universe or no file gives None.
static nb::object local_vocabulary_path(nb::handle data_dir, nb::handle named_universe) {
    if (named_universe.is_none() || !truthy(named_universe)) return nb::none();
    nb::object p =
        call_cached("os.path.join", data_dir, "features", named_universe, "vocabulary.json");
    return path_exists(p) ? p : nb::none();
}

// Builds a runtime from the data directory and the settings in a fixed order: vocabulary,
// manifest, modules, vault, backtester, adapter, runtime. Each step takes results of earlier ones.
// Errors are not handled here except for the optional batch helpers; propagate_auth logs the
// ordinary ones.
static nb::object bootstrap_local(nb::handle am) {
    nb::dict cfg = config();
    nb::object dir = cfg.attr("get")("data_dir");
    if (!truthy(dir)) dir = nb::str("~/.brindlecap/");
    // The home sign must be expanded first, because abspath would take "~" for a folder name below
    // the current directory. Links are resolved last.
    dir = realpath(call_cached("os.path.abspath", expanduser(dir)));
    nb::object spec = cfg.attr("get")("epochspec");
    // Without an epochspec in the settings there is nothing to build from; None tells the caller
    // so without an error.
    if (!PyDict_Check(spec.ptr())) return nb::none();
    nb::object universe = cfg.attr("get")("named_universe");
    if (!truthy(universe)) universe = global("_first_allowed_named_universe_from_epochspec")(spec);
    nb::object vocabulary = call("brindlecap.obfuscation.load_vocabulary", dir, universe);
    nb::object rt = import("brindlecap._runtime");
    nb::object tracker_cls = resolve("brindlecap.search_tracking.SearchTracker");
    nb::object guard = global("create_runtime_freshness_guard")(dir);
    nb::object manifest = read_manifest(dir);
    nb::object payload = global("_read_manifest_payload_with_signals_index")(dir);
    nb::object modules = global("_load_runtime_modules_from_manifest")(dir, manifest);
    // Asks the epochspec, then the vocabulary, then settles on 0. A 0 in the epochspec is falsy,
    // so the vocabulary is asked in that case too. Text such as "12" becomes 12.
    nb::object era_number = spec.attr("get")("era_number");
    if (!truthy(era_number)) era_number = vocabulary.attr("get")("era_number");
    if (!truthy(era_number)) era_number = nb::int_(0);
    era_number = call_cached("builtins.int", era_number);

    // A plain object with the attributes of a manifest. The sync manager, the vault wrapper and
    // both adapters get this same object, so a field that one of them needs must be set here.
    nb::object record = call_cached("types.SimpleNamespace");
    nb::setattr(record, "era_number", era_number);
    nb::setattr(record, "files", call_cached("builtins.dict", manifest_files(manifest)));
    nb::setattr(record, "named_universe", universe);
    nb::setattr(record, "signals_index", payload.attr("get")("signals_index"));
    nb::setattr(record, "found_signals", mapping_or_empty(payload, nb::str("found_signals")));
    nb::setattr(record, "found_strategies", mapping_or_empty(payload, nb::str("found_strategies")));
    nb::setattr(record, "useful_signals", mapping_or_empty(payload, nb::str("useful_signals")));

    nb::object sync_manager =
        global("_LocalRuntimeSyncManager")(record, nb::arg("runtime_freshness_guard") = guard);
    // Takes the era data module loaded through the manifest when there is one; otherwise the
    // runtime module loads it.
    nb::object vault_module = modules.attr("get")("era_data");
    if (vault_module.is_none())
        vault_module = rt.attr("_load_vault_module")(nb::arg("vault_module") = nb::none());
    // From here on spec is the normalized form, and the vault, registry, adapter and runtime must
    // all get this one. The era number above was read from the raw form.
    spec = rt.attr("_normalize_epochspec")(spec, vocabulary, nb::arg("manifest") = payload);
    nb::object vault = rt.attr("_wrap_synced_vault")(vault_module, nb::arg("manifest") = record,
                                                     nb::arg("epochspec") = spec);
    nb::object market_id = rt.attr("_runtime_market_id_from_epochspec_or_manifest")(spec, record);
    // Keep this ahead of load_per_era_backtester: the vault is initialized for that import.
    rt.attr("_initialize_vault_for_backtester_import")(
        vault, nb::arg("data_dir") = dir, nb::arg("auth") = am, nb::arg("market_id") = market_id,
        nb::arg("era_number") = era_number);
    nb::object backtester = load_per_era_backtester(dir);
    nb::object registry =
        rt.attr("_build_function_registry")(vocabulary, nb::arg("epochspec") = spec);
    // These four are optional; None for each tells the adapter that there are no batch helpers.
    nb::object lotrunner = nb::none(), plan = nb::none(), expr_type = nb::none(),
               formulacalc = nb::none();
    try {
        nb::object four = rt.attr("_import_batch_runtime")();
        lotrunner = four[0];
        plan = four[1];
        expr_type = four[2];
        formulacalc = four[3];
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        log("warning",
            "Batch runtime import failed during local bootstrap; continuing without batch "
            "orchestration helpers: %s",
            {caught_value(e)});
        // An error part-way through the unpacking leaves some of them set, for instance the first
        // two when the third fails. Clearing all four makes it the whole set or none.
        lotrunner = plan = expr_type = formulacalc = nb::none();
    }
    // The adapter starts without its dagaudit, because building that takes the finished adapter as
    // an argument; it is filled in near the end.
    nb::object adapter = rt.attr("RuntimeEvaluationAdapter")(
        nb::arg("data_dir") = dir, nb::arg("epochspec") = spec,
        nb::arg("raw_backtester") = backtester, nb::arg("vault") = vault,
        nb::arg("manifest") = record, nb::arg("dagaudit") = nb::none(),
        nb::arg("lotrunner_cls") = lotrunner, nb::arg("compute_search_plan") = plan,
        nb::arg("expression_type_cls") = expr_type, nb::arg("formulacalc") = formulacalc,
        nb::arg("registry") = registry, nb::arg("raw_vocabulary") = vocabulary,
        nb::arg("named_universe") = universe, nb::arg("auth") = am,
        nb::arg("runtime_freshness_guard") = guard);
    // Names the adapter's raw_backtester attribute as a place that holds the backtester module.
    // The runtime holds its own reference and is registered separately below.
    guard.attr("register_module_consumer")("backtester", adapter, "raw_backtester");
    nb::object tracker = tracker_cls(dir);
    nb::object feature_dir = call_cached("os.path.join", dir, "features", universe);
    // The runtime takes tables keyed by universe; a local one has a single entry in each.
    nb::dict vocabularies, feature_dirs, adapters;
    vocabularies[universe] = vocabulary;
    feature_dirs[universe] = feature_dir;
    adapters[universe] = rt.attr("_RuntimeManifestAdapter")(
        record,
        nb::arg("feature_epoch") =
            resolve("brindlecap.epochspec.EpochName").attr("SIGNAL_IS").attr("value"),
        nb::arg("named_universe") = universe, nb::arg("epochspec") = spec);
    nb::object server_url = cfg.attr("get")("server_url");
    if (!truthy(server_url)) server_url = global("_DEFAULT_SERVER_URL");
    // The registry is read back from the adapter instead of being taken from the local variable,
    // so the runtime and the dagaudit share whatever object the adapter holds. The same auth
    // manager fills both auth arguments.
    nb::object runtime = rt.attr("LibraryRuntime")(
        nb::arg("auth") = am, nb::arg("auth_proxy") = am, nb::arg("data_dir") = dir,
        nb::arg("server_url") = server_url, nb::arg("sync_manager") = sync_manager,
        nb::arg("era_number") = era_number,
        nb::arg("era_thread") = rt.attr("_EraThreadProxy")(sync_manager),
        nb::arg("epochspec") = spec,
        nb::arg("search_epochspec") = rt.attr("_SearchEraConfig")(spec),
        nb::arg("named_universes") = nb::make_tuple(universe),
        nb::arg("default_named_universe") = universe, nb::arg("vocabularies") = vocabularies,
        nb::arg("feature_dirs") = feature_dirs, nb::arg("manifest_adapters") = adapters,
        nb::arg("vocabulary_raw") = vocabulary, nb::arg("registry") = adapter.attr("registry"),
        nb::arg("vault") = vault, nb::arg("raw_backtester") = backtester,
        nb::arg("evaluator") = adapter, nb::arg("search_tracker") = tracker,
        nb::arg("runtime_freshness_guard") = guard);
    // The runtime is published before the dagaudit is built. If that step fails with an ordinary
    // error, the slot goes back to None so that no half-built runtime stays there.
    rt.attr("_runtime") = runtime;
    try {
        nb::setattr(
            adapter, "dagaudit",
            rt.attr("_build_dagaudit")(adapter.attr("registry"), vocabulary, spec, adapter));
    } catch (nb::python_error& e) {
        if (is_ordinary(e)) rt.attr("_runtime") = nb::none();
        throw;
    }
    guard.attr("register_module_consumer")("backtester", runtime, "raw_backtester");
    return runtime;
}

// What a bootstrap error that is a write the data directory refused (a
// read-only disk) adds to its line: the folder and the ways out. Empty for
// any other error.
static nb::object unwritable_note(nb::handle cause) {
    nb::object note;
    try {
        // The folder is worked out inside the try block as well, so an ordinary error in that also
        // gives an empty note and does not hide the failure being reported.
        note = call("brindlecap._data_dir_lock.unwritable_data_dir_note", cause,
                    canonical_data_dir(config().attr("get")("data_dir")));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::str("");  // the failure itself is what is said
    }
    return note.is_none() ? nb::object(nb::str("")) : nb::str(": ") + note;
}

// Raises a RuntimeError with the original error as its cause. With detail, a message "M", a chain
// detail "D" and a folder note "N" give "M: D: N"; an empty part leaves out its colon too. Without
// detail the message stands alone.
[[noreturn]] static void strict_fail(const char* message, nb::handle cause, bool with_detail) {
    nb::object text = nb::str(message);
    if (with_detail) {
        nb::object detail = global("_exception_chain_detail")(cause);
        if (nb::len(detail)) text = text + nb::str(": ") + detail;
        text = text + unwritable_note(cause);
    }
    raise_from(PyExc_RuntimeError, text, cause);
}

// The sync manager of a bootstrapped runtime calls this back after an era
// transition has moved its data: the runtime is bootstrapped again for the
// era now on disk and handed out as at login, so that the search and the
// local simulation resume on the new era's configuration, vault and
// backtester.
static void install_era_rebuild(nb::handle runtime) {
    nb::object manager = getattr_or_none(runtime, "sync_manager");
    // Only a manager that already has the hook attribute gets the callback.
    // _LocalRuntimeSyncManager defines none and is left alone, and a None runtime ends here as
    // well.
    if (manager.is_none() || !nb::hasattr(manager, "era_runtime_rebuild")) return;
    nb::setattr(manager, "era_runtime_rebuild", global("_rebuild_runtime_for_era"));
}

// The transition calls the rebuild with its own lock held, and a bootstrap
// on another thread holds the runtime lock while its sync may be waiting for
// that very transition (the sync met the era change). So the rebuild waits
// for the runtime lock a bounded time (`_ERA_REBUILD_LOCK_WAIT` seconds) and
// otherwise gives up: that bootstrap's own transition rebuilds once it gets
// in.
static nb::object rebuild_runtime_for_era(nb::handle era_number) {
    nb::object am = global("_auth_manager");
    if (am.is_none())
        raise(PyExc_RuntimeError, "No wallet initialized to rebuild the runtime for the new era.");
    nb::object lock = import("brindlecap._runtime").attr("_runtime_lock");
    // A false result means the wait ran out and the lock is not held, so this path must raise
    // without releasing it.
    if (!truthy(lock.attr("acquire")(nb::arg("timeout") = global("_ERA_REBUILD_LOCK_WAIT")))) {
        raise(PyExc_RuntimeError, Message()
                                      .lit("the runtime for era ")
                                      .str(era_number)
                                      .lit(" was not rebuilt: another thread is bootstrapping it")
                                      .build());
    }
    nb::object runtime;
    try {
        // Strict, so that a failed bootstrap reaches the transition as an error and not as a None
        // result.
        runtime = global("_propagate_auth")(am, nb::arg("strict") = true);
    } catch (...) {
        // The catch-all releases the lock for every kind of exception before passing it on;
        // otherwise later bootstraps and rebuilds would find it taken.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return runtime;
}

static nb::object propagate_auth(nb::handle am, bool strict) {
    // The runtime is made in the configured data directory: one that a
    // search of another process runs in keeps the runtime it has, whatever
    // call of this process would make one (register, login, a bootstrap
    // from the cached login, an era's rebuild).
    nb::object folder_hold;
    try {
        // The result is kept in a variable declared outside the try block, so the hold lasts until
        // the function returns and covers the whole bootstrap, not just this call.
        folder_hold = hold_folder_for_change(
            canonical_data_dir(config().attr("get")("data_dir")),
            "this process's runtime bootstrap would make its runtime there again");
    } catch (nb::python_error& e) {
        // In strict mode the error goes on unwrapped. Otherwise the function ends here with None,
        // before the auth manager or any runtime has been touched.
        if (!is_ordinary(e) || strict) throw;
        log("warning", "Runtime not bootstrapped: %s", {caught_value(e)});
        return nb::none();
    }
    try {
        // In a non-strict run a failure here is only logged, and the bootstrap is still tried.
        call("brindlecap.auth._set_active_auth_manager", am);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object err = caught_value(e);
        log("warning", "Failed to set active auth manager: %s", {err});
        if (strict)
            strict_fail("Brindlecap auth bootstrap failed after authentication.", err, false);
    }
    nb::object runtime = nb::none();
    try {
        import("brindlecap.sync_backoff");
        nb::object rt = import("brindlecap._runtime");
        runtime = rt.attr("bootstrap_runtime")(am, config(), global("_load_per_era_backtester"));
        // Shares the try block with the bootstrap, so an error while the hook is installed is
        // handled as a failed bootstrap.
        install_era_rebuild(runtime);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object cancelled = resolve("brindlecap.sync_backoff.SyncBackoffCancelled");
        // A cancelled sync is passed on even in a non-strict run; falling back to local data would
        // turn the cancellation into a result.
        if (e.matches(cancelled)) throw;
        nb::object err = caught_value(e);
        log("warning", "Failed to bootstrap brindlecap runtime: %s%s", {err, unwritable_note(err)});
        // Strict callers never reach the local fallback: data left on disk does not count as a
        // successful bootstrap for them.
        if (strict) {
            strict_fail("Brindlecap registration authenticated, but runtime data bootstrap failed",
                        err, true);
        }
        try {
            runtime = global("_bootstrap_local_runtime_from_config")(am);
        } catch (nb::python_error& le) {
            if (!is_ordinary(le)) throw;
            // Logged at debug level only, since the warning about the first failure is already
            // out. The run goes on without a runtime.
            log("debug", "Failed to bootstrap local brindlecap runtime: %s", {caught_value(le)});
            runtime = nb::none();
        }
    }
    // Catches a bootstrap that returned None without raising; the fallback cannot lead here in
    // strict mode.
    if (strict && runtime.is_none()) {
        raise(PyExc_RuntimeError,
              "Brindlecap registration authenticated, but runtime data bootstrap returned no "
              "runtime.");
    }
    try {
        nb::object search = import("brindlecap.search_templates");
        // Without a new runtime, whatever the search module held before stays in place.
        if (!runtime.is_none()) nb::setattr(search, "_library_runtime", runtime);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object err = caught_value(e);
        log("warning", "Failed to inject runtime into search_templates: %s", {err});
        if (strict) strict_fail("Brindlecap search runtime injection failed.", err, false);
    }
    try {
        nb::object sim = call("importlib.import_module", "brindlecap.simulate_signal");
        // Only a non-strict run can get here without a runtime, as strict mode has raised above.
        // The handler of this block logs it as a warning.
        if (runtime.is_none())
            raise(PyExc_RuntimeError, "private brindlecap runtime was not initialized");
        nb::object adapter = runtime.attr("evaluator");
        nb::object sync_manager = runtime.attr("sync_manager");
        // The simulation gets the adapter as its backtester, not the raw module. Likewise
        // "vocabulary" receives the function registry, while "vocabulary_raw" receives the loaded
        // vocabulary. Attributes read through getattr_or_none may be absent; a missing one among
        // the others raises and ends in the handler below.
        sim.attr("init_simulate_signal")(
            nb::arg("auth") = am, nb::arg("sync_manager") = sync_manager,
            nb::arg("vault") = runtime.attr("vault"), nb::arg("backtester") = adapter,
            nb::arg("search_tracker") = runtime.attr("search_tracker"),
            nb::arg("era_thread") = runtime.attr("era_thread"),
            nb::arg("dagaudit") = getattr_or_none(adapter, "dagaudit"),
            nb::arg("compute_search_plan") = adapter.attr("compute_search_plan"),
            nb::arg("epochspec") = runtime.attr("epochspec"),
            nb::arg("load_vocabulary") = runtime.attr("load_vocabulary"),
            nb::arg("useful_signal_metadata") = getattr_or_none(sync_manager, "_vocabulary"),
            nb::arg("load_found_signal_pnl") = getattr_or_none(adapter, "load_found_signal_pnl"),
            nb::arg("signal_dir") = runtime.attr("data_dir"),
            nb::arg("BatchOrchestrator_cls") = adapter.attr("make_lotrunner_cls")(),
            nb::arg("correlate_per_pool") = adapter.attr("correlate_per_pool"),
            nb::arg("compute_mi_per_pool") = adapter.attr("compute_mi_per_pool"),
            nb::arg("vocabulary") = getattr_or_none(runtime, "registry"),
            nb::arg("vocabulary_raw") = runtime.attr("vocabulary_raw"),
            nb::arg("runtime_freshness_guard") = runtime.attr("runtime_freshness_guard"));
        try {
            nb::object pkg = import("brindlecap");
            // Importing the submodule makes Python bind the package attribute of the same name to
            // the module object. This puts the export made from the module back in its place, so
            // it must come after the import.
            nb::setattr(pkg, "simulate_signal", pkg.attr("_simulate_signal_export")(sim));
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            nb::object err = caught_value(e);
            log("warning", "Failed to restore top-level simulate exports: %s", {err});
            if (strict) strict_fail("Brindlecap simulate exports bootstrap failed.", err, false);
        }
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object err = caught_value(e);
        log("warning", "Failed to initialize simulate_signal: %s", {err});
        if (strict) strict_fail("Brindlecap simulate_signal bootstrap failed", err, true);
    }
    return runtime;
}

// The entry for C++ callers, which reaches the function directly and not through the module
// attribute.
nb::object propagate(nb::handle am, bool strict) { return propagate_auth(am, strict); }

static nb::object ensure_runtime_bootstrapped(nb::handle strict_obj) {
    bool strict = truthy(strict_obj);
    nb::object am = global("_auth_manager");
    if (am.is_none()) {
        // Without a wallet a non-strict call quietly gives None, while a strict one raises
        // AuthError.
        if (!strict) return nb::none();
        raise(resolve("brindlecap.auth.AuthError"),
              "No wallet initialized. Call register() or login() first.");
    }
    nb::object runtime = call("brindlecap._runtime.get_runtime");
    // A runtime that exists is reused and only handed to the search again; the simulation is not
    // initialized a second time on this path.
    if (!runtime.is_none()) {
        try {
            nb::object search = import("brindlecap.search_templates");
            nb::setattr(search, "_library_runtime", runtime);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            nb::object err = caught_value(e);
            log("warning", "Failed to inject existing runtime into search_templates: %s", {err});
            if (strict) strict_fail("Brindlecap search runtime injection failed.", err, false);
        }
        return runtime;
    }
    // The universe must be settled first, because the bootstrap reads it from the settings. This
    // call stands outside any try block, so its errors reach the caller in a non-strict run too.
    global("_resolve_active_named_universe")(am);
    return global("_propagate_auth")(am, nb::arg("strict") = strict_obj);
}

// Other functions here reach several of these through global() by their Python names, so a rename
// must be made in both places.
void bind_runtime(nb::module_& m) {
    def(
        m, "_read_json_if_present", {"path"}, 1, nb::tuple(),
        [](Bound& a) { return read_json_if_present(a[0]); }, "_read_json_if_present(path)");
    def(
        m, "_read_manifest_payload_with_signals_index", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) {
            return call("brindlecap._runtime._read_manifest_payload_with_signals_index", a[0]);
        },
        "_read_manifest_payload_with_signals_index(data_dir)");
    def(
        m, "_manifest_payload_mapping_or_empty", {"manifest_payload", "section"}, 2, nb::tuple(),
        [](Bound& a) { return mapping_or_empty(a[0], a[1]); },
        "_manifest_payload_mapping_or_empty(manifest_payload, section)");
    def(
        m, "_local_vocabulary_path", {"data_dir", "named_universe"}, 2, nb::tuple(),
        [](Bound& a) { return local_vocabulary_path(a[0], a[1]); },
        "_local_vocabulary_path(data_dir, named_universe)");
    def(
        m, "_bootstrap_local_runtime_from_config", {"am"}, 1, nb::tuple(),
        [](Bound& a) { return bootstrap_local(a[0]); }, "_bootstrap_local_runtime_from_config(am)");
    // Not strict unless asked, whereas ensure_runtime_bootstrapped below is strict by default.
    def(
        m, "_propagate_auth", {"am", "strict"}, 1, nb::make_tuple(false),
        [](Bound& a) { return propagate_auth(a[0], truthy(a[1])); },
        "_propagate_auth(am, strict=False)\n\nSet _auth and runtime singletons on "
        "search_templates and simulate_signal.");
    // Seconds. It is looked up again at each rebuild, so a new value on the module applies from
    // the next one.
    m.attr("_ERA_REBUILD_LOCK_WAIT") = nb::float_(15.0);
    def(
        m, "_rebuild_runtime_for_era", {"era_number"}, 1, nb::tuple(),
        [](Bound& a) { return rebuild_runtime_for_era(a[0]); },
        "_rebuild_runtime_for_era(era_number)\n\nBootstrap the runtime again after an era "
        "transition and hand it to search_templates and simulate_signal.");
    def(
        m, "ensure_runtime_bootstrapped", {"strict"}, 0, nb::make_tuple(true),
        [](Bound& a) { return ensure_runtime_bootstrapped(a[0]); },
        "ensure_runtime_bootstrapped(strict=True)\n\nBootstrap the shared SDK runtime from "
        "cached register/login auth.");
}

}  // namespace brindlecap::joinflow
