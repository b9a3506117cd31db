#pragma once
// Entry points shared between the folders of the runtime module. Each folder
// holds one area of the runtime and adds its names to the module through its
// init function; the module calls them in load order (module.cpp).

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::runtime {

namespace nb = nanobind;
namespace bp = brindlecap::py;

// bootstrap/: bootstrap_runtime, LibraryRuntime, the module's tables and helpers
void init_bootstrap(nb::module_& m);
// eraconfig/: the era configuration read from the manifest and /eras
void init_eraconfig(nb::module_& m);
// registry/: the function registry, its runtime shape and the graph validator adapter
void init_registry(nb::module_& m);
// bootstrap/ again, last: LibraryRuntime, the module lock, get_runtime, runtime_info and
// bootstrap_runtime, which use every other area
void init_facade(nb::module_& m);
// adapter/: the evaluation adapter
void init_adapter(nb::module_& m);
// synced/: synced-file readers and the data vault
void init_synced(nb::module_& m);
// transforms/: local transforms, coordinate cache and reconstruction
void init_transforms(nb::module_& m);

}  // namespace brindlecap::runtime
