/*
 * Stores the module handle that rt() looks names up on, then has each part register its bindings
 * there.
 */
#include "synced.hpp"

namespace brindlecap::runtime {

void init_synced(nb::module_& m) {
    set_runtime_module(m);
    init_synced_paths(m);
    init_synced_manifest(m);
    init_synced_features(m);
    init_synced_found_signals(m);
    init_synced_vault(m);
    init_synced_proxies(m);
    init_synced_liveterms(m);
}

}  // namespace brindlecap::runtime
