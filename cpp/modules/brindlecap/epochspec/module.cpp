// brindlecap.epochspec: the era configuration model, its coercion of producer
// payloads and the agent view. Everything is built here, once, in load order.

#include "api.hpp"

namespace brindlecap::epochspec {
void init_option_records(nb::module_& m);
void init_json_mapping(nb::module_& m);
}  // namespace brindlecap::epochspec

namespace es = brindlecap::epochspec;

BRINDLECAP_MODULE(epochspec, m) {
    es::g_mod = m.inc_ref();
    m.doc() =
        "Single source of truth for era configuration: EraConfig, its records, "
        "coercion of producer payloads and the agent view.";
    es::init_basics(m);
    es::init_transform_options(m);
    es::init_option_records(m);
    es::init_json_mapping(m);
    es::init_registry(m);
    es::init_pipeline_projections(m);
    es::init_yaml_early(m);
    es::init_records(m);
    es::init_missing_fields_error(m);
    es::init_coercion(m);
    es::init_epochs(m);
    es::init_eraconfig(m);
    es::init_policy(m);
    es::init_agent_view(m);
    es::init_field_access(m);
    es::init_yaml_late(m);
    es::init_epoch_buffer(m);
    es::init_effective(m);
}
