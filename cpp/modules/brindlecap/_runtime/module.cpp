// brindlecap._runtime: turns a synced data directory and a login into a runtime
// that can evaluate candidates. Each folder adds its part, in load order.

#include "api.hpp"

namespace rt = brindlecap::runtime;

BRINDLECAP_MODULE(_runtime, m) {
    m.doc() = "Private runtime bootstrap shared by brindlecap SDK search and simulation.";
    rt::init_bootstrap(m);
    rt::init_eraconfig(m);
    rt::init_synced(m);
    rt::init_transforms(m);
    rt::init_registry(m);
    rt::init_adapter(m);
    rt::init_facade(m);
}
