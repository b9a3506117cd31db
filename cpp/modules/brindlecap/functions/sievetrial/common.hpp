#pragma once
// Shared pieces of the filtration module: its own attributes, read at call
// time (tests and callers replace tables, runners and helpers), small value
// helpers and the entry points of its files.

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::sievetrial {

namespace nb = nanobind;
namespace bp = brindlecap::py;

inline constexpr const char* kModule = "brindlecap.functions.sievetrial";

inline nb::object mod_attr(const char* name) { return bp::module_attr(kModule, name); }

using bp::pair_of;

// sorted(names) in the interpreter's list display.
nb::str sorted_list_display(nb::handle names);
// A new set of the keys of a mapping (or of the members of any iterable).
nb::object key_set(nb::handle mapping);
// A new list.
inline nb::list new_list() { return nb::steal<nb::list>(PyList_New(0)); }

// The type of a metadata field, from the first signal of the pool that holds
// it. `with_dates` gives "date" to a number in a field named like a date.
nb::str classify_field_value(nb::handle value, nb::handle field_name, bool with_dates);
// The union of the metadata keys of every signal of a pool.
nb::object pool_field_names(nb::handle pool);
// The first value of `field` in pool order; false when no signal holds it.
bool first_field_value(nb::handle pool, nb::handle field, nb::object& out);
// The type of `field` from the first signal of the pool that holds it;
// "Unknown field" (naming every field of the pool) when none holds it.
nb::str pool_field_type(nb::handle pool, nb::handle field, bool with_dates);
// Refuses an operator that the field's type does not allow.
void check_operator_for_field(nb::handle op, nb::handle field, nb::handle type);
// Raise one of this module's error classes with a message.
[[noreturn]] void raise_error(const char* cls, const bp::Message& message);

// numpy's default generator seeded with `seed`.
nb::object default_rng(nb::handle seed);
// One integer in [0, 2**31) drawn from `rng`: the seed of a derived generator.
nb::object draw_seed(nb::handle rng);
// A T x N_alloc matrix of standard normal draws.
nb::object normal_weights(nb::handle rng, nb::handle T, nb::handle N_alloc);
// A UsefulSignal with no PnL.
nb::object useful_signal(nb::handle weights, nb::handle metadata);
// Draws one synthetic signal's family count, weights and metadata, in the
// order every seeded pool of the pipeline uses.
nb::object synthetic_metadata_and_weights(nb::handle rng, nb::handle T, nb::handle N_alloc,
                                          nb::object& weights);
// Keeps a pool referenced in _pool_keeper (bounded: the oldest pools go first).
void keep_pool(nb::handle pool);
// The text of an exception and the bare name of its type.
inline nb::str exc_text(nb::handle e) { return bp::str_of(e); }
inline nb::str exc_type_name(nb::handle e) { return nb::borrow<nb::str>(bp::type_name_of(e)); }

// records.cpp: records, errors, tables, module state, plug-in registry
void init_records(nb::module_& m);
// dispatch.cpp: field preparation, result validation, dispatch, loading, category calls
void init_dispatch(nb::module_& m);
// resolve.cpp: filter-tree resolution and operator categories
void init_resolve(nb::module_& m);
// pools.cpp: metadata flattening, synthetic pools, pool snapshots
void init_pools(nb::module_& m);
// pipeline.cpp: metadata ingestion and the acceptance pipeline driver
void init_pipeline(nb::module_& m);
// checks_*.cpp: the eight acceptance checks and their fixtures
void init_checks_a(nb::module_& m);
void init_checks_b(nb::module_& m);

}  // namespace brindlecap::sievetrial
