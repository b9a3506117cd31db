#pragma once
// The pieces of the registry area, each in its own file.

#include "../bootstrap/support.hpp"
#include "brindlecap/core/row_protocol.hpp"

namespace brindlecap::runtime::boot {

void init_function_registry(nb::module_& m);
void init_option_functions(nb::module_& m);
void init_runtime_shape(nb::module_& m);
void init_graph_validator(nb::module_& m);

// The fields of a registry entry read from a catalogue entry or a synced
// payload: text of the first truthy key ("" when none), integer of a key with
// a fallback for falsy values.
nb::str text_or_empty(nb::handle source, std::initializer_list<const char*> keys);
nb::object int_or(nb::handle source, const char* key, long fallback);

// The arity of an entry as a count: an integer from 0 to kMaxArity. The
// parameter list generated for an entry is as long as its arity, so a synced
// value must not choose it: the installed catalogue's operators take at most
// four data arguments, and no entry the registry can run takes more than
// kMaxArity. A value out of range raises the not-ready error naming the entry
// (`entry_name`, or the arity alone when None).
using ::brindlecap::ops::kMaxArity;
long long bounded_arity(nb::handle arity, nb::handle entry_name);

}  // namespace brindlecap::runtime::boot
