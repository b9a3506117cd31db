#pragma once
// Shared pieces of the evaluation utilities module: the module's own
// attributes, read at call time, and the entry points of its files.

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::trialkit {

namespace nb = nanobind;
namespace bp = brindlecap::py;

inline constexpr const char* kModule = "brindlecap.functions.trialkit";

// An attribute of this module, read when it is needed (tests and callers may
// replace the logger or a helper).
inline nb::object mod_attr(const char* name) { return bp::module_attr(kModule, name); }
// The module's logger, read at call time.
inline nb::object log() { return mod_attr("log"); }

using bp::pair_of;

// base.cpp: outcomes, plug-ins, base configuration, logger
void init_base(nb::module_& m);
// jsonsafe.cpp: the NaN-safe JSON encoder
void init_jsonsafe(nb::module_& m);
// frames.cpp: data-frame checks and mock-data persistence
void init_frames(nb::module_& m);
// queries.cpp: instrument and signal-metadata queries, instrument selection
void init_queries(nb::module_& m);

}  // namespace brindlecap::trialkit
