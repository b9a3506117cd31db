// Filtration records, filter-tree resolution and the acceptance pipeline of
// filtration operators.
#include "common.hpp"

namespace st = brindlecap::sievetrial;

// Each init call adds its share of attributes to the one module object. The records come first:
// they create np, the record classes, the check tables and the shared lists that the functions
// registered afterwards look up on the module by name.
BRINDLECAP_MODULE(sievetrial, m) {
    m.doc() =
        "Filtrations evaluation subcomponent.\n\n"
        "Provides:\n"
        "- FiltrationInstance: the filtration instance class (re-exported)\n"
        "- resolve_filtrations(): registry-driven depth-first resolution of filter trees\n"
        "- flatten_signal_metadata(): epoch prefixing of signal metadata with collision "
        "detection\n"
        "- _evaluate(): the filtration acceptance pipeline with its check plugin system\n";
    st::init_records(m);
    st::init_dispatch(m);
    st::init_resolve(m);
    st::init_pools(m);
    st::init_pipeline(m);
    st::init_checks_a(m);
    st::init_checks_b(m);
}
