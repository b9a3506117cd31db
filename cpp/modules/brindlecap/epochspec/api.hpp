#pragma once
// C++ entry points shared between the files of the era configuration module.
// Each is also bound in the module under the name in its comment.

#include "common.hpp"

namespace brindlecap::epochspec {

// basics.cpp
nb::object validate_pool_path_segment(nb::handle label,
                                      nb::handle value);   // _validate_pool_path_segment
nb::object validate_named_universe_segment(nb::handle v);  // _validate_named_universe_segment

// universes.cpp
nb::object rule_id_to_named_universe(nb::handle era,
                                     nb::handle rule_id);  // _rule_id_to_named_universe
nb::object allowed_universes_db_value_to_named_universes(nb::handle value, nb::handle rules);
nb::object universe_rule_id_for_named_universe(nb::handle era, nb::handle named_universe);
nb::object pool_rule_id_to_allowed_named_universe(nb::handle era);
void init_universes(nb::module_& m);

// coercion.cpp
nb::object coerce_threshold_rule_list(nb::handle field_name, nb::handle entries);
nb::object coerce_feature_evaluation_config(nb::handle idx_label, nb::handle entry);
nb::object coerce_signal_pools_kwarg(nb::handle prefix, nb::handle value);
nb::object coerce_strategy_pools_kwarg(nb::handle prefix, nb::handle value);
nb::object normalize_engine_list(nb::handle entries, nb::handle record_cls, nb::handle kind);
nb::object normalize_pnl_engine_allowlist(nb::handle entries);
nb::object rebuild_signal_pool_config(nb::handle pool);
nb::object coerce_finite_threshold_value(nb::handle idx_label, nb::handle field, nb::handle value);

// policy.cpp
nb::object required_epochspec_field_names();  // _required_epochspec_field_names
nb::object make_missing_fields_error(nb::handle era_number, nb::handle missing, nb::handle source);

// yaml.cpp
nb::object derive_epoch_start_row(nb::handle buffer_minutes, nb::handle frequency);
nb::object load_yaml_mapping(nb::handle path);
void validate_required_yaml_fields(nb::handle data);

}  // namespace brindlecap::epochspec
