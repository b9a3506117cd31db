// bootstrap_runtime: builds, in one fixed order and under the module lock,
// everything a search needs for the current era of one data directory, and
// publishes the finished record as the module's runtime.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr const char* kDefaultDataDir = "~/.brindlecap/";
// The platform API base address when the settings name none.
constexpr const char* kDefaultServerUrl = "https://api.brindlecap.io";

// The module loader handed to the freshness guard: one load through
// onboarding's verified loader, for the data directory of its bootstrap.
nb::object manifest_module_loader(nb::object loader, nb::object data_dir) {
    return nb::cpp_function(
        [loader, data_dir](nb::handle module_name, nb::handle expected_sha256) {
            return loader(data_dir, module_name, nb::arg("expected_sha256") = expected_sha256);
        },
        nb::name("_load_runtime_module_from_manifest"), nb::arg("module_name").none(),
        nb::arg("expected_sha256").none());
}

nb::object load_vault_module(nb::handle vault_module) {
    if (!vault_module.is_none()) return nb::borrow(vault_module);
    not_ready("era_data runtime module must be supplied by the manifest loader");
}

bool is_runtime_module_entry(nb::handle kind) {
    if (bp::truthy(g("is_runtime_module_kind")(kind))) return true;
    return bp::truthy(kind.attr("endswith")(g("RUNTIME_MODULE_KIND_SUFFIX")));
}

void record_data_artifacts(nb::handle guard, nb::handle manifest, nb::handle data_dir) {
    nb::object files = g("_manifest_files")(manifest);
    nb::object path = g("os").attr("path");
    for (nb::handle item : list_of(files.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        if (!is_dict(kv[1])) continue;
        nb::object kind_raw = get(kv[1], "kind");
        nb::str kind = kind_raw.is_none() ? nb::str("") : text(kind_raw);
        if (is_runtime_module_entry(kind)) continue;
        nb::object sha = get(kv[1], "sha256");
        if (!bp::truthy(sha)) continue;
        if (!bp::truthy(path.attr("exists")(path.attr("join")(data_dir, kv[0])))) continue;
        guard.attr("record_loaded_data_artifact")(kv[0], sha);
    }
}

void record_module(nb::handle guard, const char* kind, nb::handle module) {
    nb::object sha = attr_or(module, "_brindlecap_module_sha256");
    if (bp::truthy(sha)) guard.attr("record_loaded_module")(kind, sha, nb::arg("module") = module);
}

nb::object manifest_era_number(nb::handle manifest) {
    nb::object raw = get(manifest, "era_number");
    if (raw.is_none() || eq(raw, nb::int_(0))) return nb::int_(0);
    return to_int(raw);
}

nb::object run_bootstrap(nb::handle auth, nb::handle backtester_loader, nb::handle data_dir,
                         nb::handle server_url, nb::handle configured) {
    g("verify_wheel_module_hashes")();
    nb::object load_vocabulary = bp::import_from("brindlecap.obfuscation", "load_vocabulary");
    nb::object tracker_cls = bp::import_from("brindlecap.search_tracking", "SearchTracker");
    nb::object sync_cls = bp::import_from("brindlecap.sync", "SyncManager");
    nb::object joinflow;
    try {
        joinflow = g("importlib").attr("import_module")("brindlecap.joinflow");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        not_ready_bare();
    }
    nb::object auth_proxy = g("_AuthProxy")(auth);
    nb::object loader = attr_or(joinflow, "_load_manifest_runtime_module");
    if (!PyCallable_Check(loader.ptr()))
        not_ready_plain("manifest runtime module loader is unavailable");
    nb::object module_loader = manifest_module_loader(loader, nb::borrow(data_dir));
    nb::object guard = g("RuntimeFreshnessGuard")(nb::arg("data_dir") = data_dir,
                                                  nb::arg("module_loader") = module_loader);
    nb::object raise_not_ready = g("_raise_runtime_not_ready");
    auto get_token = [&]() -> nb::object {
        try {
            return auth.attr("get_token");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            nb::object failure = nb::borrow(e.value());
            raise_not_ready("auth object does not expose get_token", failure);
            throw;  // not reached: the call above always raises
        }
    };
    nb::object sync_manager = sync_cls.attr("get_or_create")(
        data_dir, server_url, get_token(), nb::arg("runtime_freshness_guard") = guard);
    try {
        nb::setattr(sync_manager, "_get_token", get_token());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        nb::object failure = nb::borrow(e.value());
        raise_not_ready("auth object does not expose get_token", failure);
    }
    nb::object cancelled = bp::import_from("brindlecap.sync_backoff", "SyncBackoffCancelled");
    try {
        sync_manager.attr("sync")();
    } catch (nb::python_error& e) {
        if (e.matches(cancelled) || !e.matches(PyExc_Exception)) throw;
        nb::object failure = nb::borrow(e.value());
        raise_not_ready("runtime data sync failed", failure);
    }
    nb::object manifest = sync_manager.attr("get_manifest")();
    if (manifest.is_none()) not_ready_plain("runtime data sync did not produce a manifest");
    nb::object manifest_era = manifest_era_number(manifest);

    nb::tuple universes = nb::borrow<nb::tuple>(
        g("_resolve_bootstrap_named_universes")(configured, manifest, sync_manager));
    nb::object default_universe = !configured.is_none() && bp::contains(universes, configured)
                                      ? nb::borrow(configured)
                                      : nb::object(universes[0]);

    nb::dict vocabularies;
    try {
        nb::object validate = g("_validate_liveterms");
        for (nb::handle name : universes)
            vocabularies[name] = validate(load_vocabulary(data_dir, name), manifest_era);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object failure = nb::borrow(e.value());
        raise_not_ready("synced vocabulary load failed", failure);
    }
    record_data_artifacts(guard, manifest, data_dir);

    nb::object vocabulary = vocabularies[default_universe];
    nb::object era_number = to_int(get(vocabulary, "era_number"));
    nb::object epochspec =
        g("_load_epochspec")(data_dir, era_number, vocabulary, nb::arg("server_url") = server_url,
                             nb::arg("get_token") = auth.attr("get_token"));
    nb::object search_epochspec = g("_SearchEraConfig")(epochspec);

    nb::object era_data = loader(data_dir, "era_data", nb::arg("manifest") = manifest);
    record_module(guard, "era_data", era_data);
    nb::object vault =
        g("_wrap_synced_vault")(g("_load_vault_module")(era_data), nb::arg("manifest") = manifest,
                                nb::arg("epochspec") = epochspec);
    nb::object market_id = g("_runtime_market_id_from_epochspec_or_manifest")(epochspec, manifest);
    g("_initialize_vault_for_backtester_import")(
        vault, nb::arg("data_dir") = data_dir, nb::arg("auth") = auth_proxy,
        nb::arg("market_id") = market_id, nb::arg("era_number") = era_number);

    nb::object raw_backtester = nb::borrow(backtester_loader)(data_dir);
    record_module(guard, "backtester", raw_backtester);
    nb::object registry =
        g("_build_function_registry")(vocabulary, nb::arg("epochspec") = epochspec);

    nb::object batch_cls = nb::none(), plan_fn = nb::none(), type_cls = nb::none(),
               formulacalc = nb::none();
    try {
        nb::tuple batch = nb::borrow<nb::tuple>(g("_import_batch_runtime")());
        batch_cls = batch[0];
        plan_fn = batch[1];
        type_cls = batch[2];
        formulacalc = batch[3];
    } catch (nb::python_error& e) {
        if (!e.matches(g("SdkRuntimeNotReadyError"))) throw;
    }

    nb::object resolve_identity =
        bp::import_from("brindlecap.identity", "resolve_identity_for_data_dir");
    nb::object wallet_address = nb::none();
    nb::object address_fn = attr_or(auth, "get_wallet_address");
    if (PyCallable_Check(address_fn.ptr())) {
        try {
            wallet_address = address_fn();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bp::log_call(logger(), "warning",
                         nb::make_tuple("Failed to resolve wallet address for identity: %s",
                                        nb::borrow(e.value())));
            wallet_address = nb::none();
        }
    }
    nb::object tracker =
        tracker_cls(data_dir, nb::arg("identity") = resolve_identity(
                                  data_dir, nb::arg("wallet_address") = wallet_address));
    nb::object era_thread = g("_EraThreadProxy")(sync_manager);
    nb::object found_signal_loader = g("_load_found_signal_pnl_factory")(
        data_dir, sync_manager, nb::arg("raw_backtester") = raw_backtester);
    nb::object evaluator = g("RuntimeEvaluationAdapter")(
        nb::arg("data_dir") = data_dir, nb::arg("epochspec") = epochspec,
        nb::arg("raw_backtester") = raw_backtester, nb::arg("vault") = vault,
        nb::arg("manifest") = manifest, nb::arg("dagaudit") = nb::none(),
        nb::arg("lotrunner_cls") = batch_cls, nb::arg("compute_search_plan") = plan_fn,
        nb::arg("expression_type_cls") = type_cls, nb::arg("formulacalc") = formulacalc,
        nb::arg("registry") = registry, nb::arg("raw_vocabulary") = vocabulary,
        nb::arg("load_found_signal_pnl") = found_signal_loader,
        nb::arg("named_universe") = default_universe, nb::arg("auth") = auth_proxy,
        nb::arg("runtime_freshness_guard") = guard);
    guard.attr("register_module_consumer")("backtester", evaluator, "raw_backtester");
    registry = evaluator.attr("registry");

    nb::object path = g("os").attr("path");
    nb::dict feature_dirs, manifest_adapters;
    for (nb::handle name : universes)
        feature_dirs[name] = path.attr("join")(data_dir, "features", name);
    nb::object signal_is = g("EpochName").attr("SIGNAL_IS").attr("value");
    for (nb::handle name : universes)
        manifest_adapters[name] = g("_RuntimeManifestAdapter")(
            manifest, nb::arg("feature_epoch") = signal_is, nb::arg("named_universe") = name,
            nb::arg("epochspec") = epochspec);

    nb::object record = g("LibraryRuntime")(
        nb::arg("auth") = auth, nb::arg("auth_proxy") = auth_proxy, nb::arg("data_dir") = data_dir,
        nb::arg("server_url") = server_url, nb::arg("sync_manager") = sync_manager,
        nb::arg("era_number") = era_number, nb::arg("era_thread") = era_thread,
        nb::arg("epochspec") = epochspec, nb::arg("search_epochspec") = search_epochspec,
        nb::arg("named_universes") = universes,
        nb::arg("default_named_universe") = default_universe,
        nb::arg("vocabularies") = vocabularies, nb::arg("feature_dirs") = feature_dirs,
        nb::arg("manifest_adapters") = manifest_adapters, nb::arg("vocabulary_raw") = vocabulary,
        nb::arg("registry") = registry, nb::arg("vault") = vault,
        nb::arg("raw_backtester") = raw_backtester, nb::arg("evaluator") = evaluator,
        nb::arg("search_tracker") = tracker, nb::arg("runtime_freshness_guard") = guard);

    // The record is published last, once its validator is attached and the
    // guard knows it: a failure on the way leaves the previous runtime in
    // place, never a new one without its validator or registrations.
    nb::object dagaudit;
    try {
        dagaudit = g("_build_dagaudit")(registry, vocabulary, epochspec, evaluator);
    } catch (nb::python_error& e) {
        if (!e.matches(g("SdkRuntimeNotReadyError"))) throw;
        dagaudit = nb::none();
    }
    nb::setattr(evaluator, "dagaudit", dagaudit);
    guard.attr("register_data_artifact_consumer")(record);
    guard.attr("register_module_consumer")("backtester", record, "raw_backtester");
    module().attr("_runtime") = record;
    return record;
}

nb::object bootstrap_runtime(nb::handle auth, nb::handle config, nb::handle backtester_loader) {
    nb::object raw_dir = config.attr("get")("data_dir");
    if (!bp::truthy(raw_dir)) raw_dir = nb::str(kDefaultDataDir);
    nb::object path = g("os").attr("path");
    nb::object data_dir = path.attr("realpath")(path.attr("expanduser")(raw_dir));
    nb::object server_url = config.attr("get")("server_url");
    if (!bp::truthy(server_url)) server_url = nb::str(kDefaultServerUrl);
    nb::object configured = g("_optional_named_universe")(config.attr("get")("named_universe"));
    g("os").attr("makedirs")(data_dir, nb::arg("exist_ok") = true);

    nb::object lock = g("_runtime_lock");
    lock.attr("acquire")();
    try {
        nb::object record =
            run_bootstrap(auth, backtester_loader, data_dir, server_url, configured);
        lock.attr("release")();
        return record;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

}  // namespace

void init_bootstrap_entry(nb::module_& m) {
    m.def("_load_vault_module", &load_vault_module, nb::arg("vault_module").none() = nb::none());
    m.def("bootstrap_runtime", &bootstrap_runtime, nb::arg("auth").none(), nb::arg("config"),
          nb::arg("backtester_loader"), "Initialize or refresh the private SDK runtime.");
}

}  // namespace brindlecap::runtime::boot
