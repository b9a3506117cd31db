#pragma once
// The evaluation adapter's methods, one file per concern; construct.cpp makes
// the class from them.

#include "../synced/synced.hpp"
#include "../transforms/transforms.hpp"

namespace brindlecap::runtime {

// construct.cpp: per-thread evaluation state
// The calling thread's slot: an object with `cache`, `last_backtest_result`
// and `last_eval_result`, emptied whenever the adapter's data caches are
// reset (from any thread).
nb::object thread_slot(nb::handle self);
// Drops every thread's evaluation cache and last results.
void reset_all_thread_slots(nb::handle self);
// Drops every thread's last backtest result (backtest.cpp).
void reset_last_backtest_results(nb::handle self);

// construct.cpp: makes RuntimeEvaluationAdapter and its records.
void define_adapter_class(nb::module_& m);

// Method tables: each file adds its methods to the class namespace.
void add_era_methods(nb::handle scope, nb::dict& ns);
void add_evaluate_methods(nb::handle scope, nb::dict& ns);
void add_backtest_methods(nb::handle scope, nb::dict& ns);
void add_pool_methods(nb::handle scope, nb::dict& ns);
void add_data_methods(nb::handle scope, nb::dict& ns);

// Small helpers used across the adapter files.
// mapping.get(key)
nb::object get_of(nb::handle mapping, nb::handle key);
// self.epochspec.get(key)
nb::object epochspec_get(nb::handle self, const char* key);

}  // namespace brindlecap::runtime
