#include "areas.hpp"

namespace brindlecap::runtime {

using namespace boot;

void init_bootstrap(nb::module_& m) {
    set_module(m);
    init_imports_and_tables(m);
    init_readiness(m);
    init_plain_data(m);
    init_lazy_imports(m);
    init_stage_options(m);
    init_pools(m);
    init_vault_access(m);
    init_universes(m);
    init_liquidity(m);
}

void init_facade(nb::module_& m) {
    init_library_runtime(m);
    init_status(m);
    init_bootstrap_entry(m);
}

}  // namespace brindlecap::runtime
