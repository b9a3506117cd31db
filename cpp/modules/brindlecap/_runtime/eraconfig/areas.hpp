#pragma once
// The pieces of the era-configuration area, each in its own file.

#include "../bootstrap/support.hpp"

namespace brindlecap::runtime::boot {

void init_attr_views(nb::module_& m);
void init_typed_epochspec(nb::module_& m);
void init_epochspec_fetch(nb::module_& m);
void init_epochspec_normalise(nb::module_& m);
void init_epochspec_engines(nb::module_& m);
void init_manifest_defaults(nb::module_& m);
void init_epochspec_validation(nb::module_& m);
void init_search_era(nb::module_& m);

// Refuses the retired placements of the correlation threshold: at the top
// level, and inside "thresholds" when that is a dict (any mapping when
// `any_mapping`).
void reject_legacy_correlation_fields(nb::handle data, bool any_mapping);

}  // namespace brindlecap::runtime::boot
