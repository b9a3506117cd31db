#pragma once
// The state operations of streaming operators, written once: get_state,
// set_state, resize, checkpoint and recover, driven by the class attributes
// _STATE_KEYS, _ARRAY_KEYS, _CORE_ARRAY_KEYS and _RESIZE_FILL_VALUES, and
// checked against the C++ layout a family registers for its classes.

#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::state {

// Declares the state layout of `cls` and of its subclasses (the nearest
// registered class in the method resolution order wins). The class is held
// as an owned reference; `layout` must outlive the process (a static).
BRINDLECAP_PY_API void register_layout(nb::handle cls, const ops::state::Layout* layout);

// The layout that applies to an instance, or nullptr.
BRINDLECAP_PY_API const ops::state::Layout* layout_of(nb::handle self);

// A dictionary with one entry per key of _STATE_KEYS, in order: arrays as
// copies, other values as they are.
BRINDLECAP_PY_API nb::dict get_state(nb::handle self);

// Restores every key of _STATE_KEYS from `state`, all or nothing: every entry
// is checked first (present; an array of a castable element type and of the
// instance array's shape, or broadcastable to it, whose values fit the element
// type and the declared range; a declared counter an integer in its range),
// and only then are the arrays copied in place and the other values set.
BRINDLECAP_PY_API void set_state(nb::handle self, nb::handle state);

// Grows the column capacity: every array of _CORE_ARRAY_KEYS and _ARRAY_KEYS
// is replaced by one whose last axis is `new_n` long, the old columns copied
// and the new ones filled with the key's _RESIZE_FILL_VALUES entry (or the
// declared fill, else 0); then the framework buffers and _n_alloc follow.
BRINDLECAP_PY_API void resize(nb::handle self, nb::handle new_n);

// utility.write(_name, get_state()).
BRINDLECAP_PY_API void checkpoint(nb::handle self, nb::handle utility);

// set_state(utility.read(_name)); on any ordinary failure (no checkpoint
// among them) _reset() and false.
BRINDLECAP_PY_API bool recover(nb::handle self, nb::handle utility);

}  // namespace brindlecap::py::state
