#pragma once
// The pieces of the bootstrap area, each in its own file, added to the module
// by init_bootstrap (helpers) and init_facade (record, lock and entry point).

#include "support.hpp"

namespace brindlecap::runtime::boot {

void init_imports_and_tables(nb::module_& m);
void init_readiness(nb::module_& m);
void init_universes(nb::module_& m);
void init_liquidity(nb::module_& m);
void init_vault_access(nb::module_& m);
void init_pools(nb::module_& m);
void init_stage_options(nb::module_& m);
void init_plain_data(nb::module_& m);
void init_lazy_imports(nb::module_& m);
void init_library_runtime(nb::module_& m);
void init_status(nb::module_& m);
void init_bootstrap_entry(nb::module_& m);

}  // namespace brindlecap::runtime::boot
