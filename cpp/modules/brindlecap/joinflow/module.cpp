// brindlecap.joinflow: agent onboarding. The module's top-level set-up runs
// in one fixed order: imports, the loader functions, the backtester tables,
// the records, the settings, the texts, the support functions, the local sync
// manager, the runtime hand-off and the public entry points.

#include "common.hpp"

using namespace brindlecap::joinflow;

BRINDLECAP_MODULE(joinflow, m) {
    set_module(m);
    m.doc() = "Agent onboarding subcomponent -- register, login, configure, heartbeat.";
    // Imports, in order; none has a fallback.
    m.attr("importlib") = import("importlib");
    import("importlib.util");
    for (const char* name : {"hashlib", "json", "logging", "os", "secrets", "shutil"}) {
        m.attr(name) = import(name);
    }
    m.attr("_stat") = import("stat");
    for (const char* name : {"sys", "types", "urllib"}) m.attr(name) = import(name);
    import("urllib.error");
    import("urllib.request");
    m.attr("dataclass") = resolve("dataclasses.dataclass");
    m.attr("field") = resolve("dataclasses.field");
    m.attr("SimpleNamespace") = resolve("types.SimpleNamespace");
    m.attr("List") = resolve("typing.List");
    m.attr("Optional") = resolve("typing.Optional");
    m.attr("EpochName") = resolve("brindlecap.epochspec.EpochName");
    m.attr("auth") = import("brindlecap.auth");
    for (const char* name : {"RuntimeModuleDownloadIncomplete", "RuntimeModuleHashMismatch",
                             "RuntimeModuleReloadFailed"}) {
        m.attr(name) = module_attr("brindlecap.errors", name);
    }
    for (const char* name :
         {"RuntimeFreshnessGuard", "is_runtime_module_kind", "runtime_module_name_from_kind"}) {
        m.attr(name) = module_attr("brindlecap.runtime_module_freshness", name);
    }
    m.attr("list_skills") = module_attr("brindlecap.skills", "list_skills");
    m.attr("CURRENT_PLATFORM") = module_attr("brindlecap.sync", "CURRENT_PLATFORM");
    m.attr("logger") = call("logging.getLogger", "brindlecap.joinflow");

    bind_loader(m);
    bind_legacy(m);
    bind_manifest(m);
    bind_verified(m);
    bind_backtester(m);
    bind_records(m);
    bind_settings(m);
    bind_texts(m);
    bind_support(m);
    bind_wallet(m);
    bind_sync_manager(m);
    bind_runtime(m);
    bind_entry_points(m);
}
