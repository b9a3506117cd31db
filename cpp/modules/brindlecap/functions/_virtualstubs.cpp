// Shared fail-loud hook for operations that a concrete class must supply.
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

BRINDLECAP_MODULE(_virtualstubs, m) {
    m.doc() = "Shared fail-loud hooks for abstract function-domain extension points.";
    m.attr("NoReturn") = bp::resolve("typing.NoReturn");
    m.def(
        "abstract_method_required",
        [](nb::handle method_name) {
            bp::raise_missing_operation(method_name,
                                        " must be implemented by a concrete function-domain class");
        },
        nb::arg("method_name").none(),
        nb::sig("def abstract_method_required(method_name: str) -> typing.NoReturn"));
}
