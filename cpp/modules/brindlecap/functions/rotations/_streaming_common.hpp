#pragma once
// What the streaming operator modules of this folder share when they declare
// their classes: the class statement, the window check, the constructor chain,
// the reference-function lookup and the counter advance of a native row.

#include <cstdint>
#include <string>

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py::streaming {

namespace nb = nanobind;
namespace ew = ::brindlecap::py::elementwise;
namespace rot = ::brindlecap::py::rotation;
namespace rp = ::brindlecap::py::rolling;

using classes::define_class;
using classes::read_only;
using rp::check_window;

using ::brindlecap::py::compare;

// The next constructor along the bases, with N_alloc by keyword and the
// further keywords passed on.
inline void call_init(nb::handle init, nb::handle self, nb::handle n_alloc, nb::kwargs kwargs) {
    rp::call_base_init(init, self, n_alloc, kwargs);
}

inline std::int64_t attr_int(nb::handle self, const char* name) {
    return rp::int64_attr(self, name);
}

using rp::reference_function;

// batch_reference(self, data): the class's "<name>_batch_reference" of the
// reference module, called with the instance and the data.
inline nb::object reference_method(nb::module_& m, const char* cls_name, const char* module) {
    return rp::batch_reference_method(m, cls_name, module);
}

// checkpoint(self, utility): the state under the class's name.
inline nb::object checkpoint_method(nb::module_& m, const char* cls_name) {
    return ew::method(
        m, cls_name, "checkpoint",
        [](nb::handle self, nb::handle utility) { state::checkpoint(self, utility); },
        nb::arg("utility").none());
}

}  // namespace brindlecap::py::streaming
