// The surface the PnL engines read from a fitted factor model.
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

BRINDLECAP_MODULE(_betamodelcontracts, m) {
    m.doc() = "Typed protocol of the fitted factor models that the PnL engines read.";
    nb::object typing = bp::import("typing");
    // Republishes these typing names as attributes of this module.
    for (const char* n : {"Any", "NoReturn", "Protocol"}) m.attr(n) = typing.attr(n);

    m.def(
        "_protocol_method_required",
        [](nb::handle method_name) {
            bp::raise_missing_operation(method_name,
                                        " must be implemented by a concrete factor-model adapter");
        },
        nb::arg("method_name").none());

    // The namespace has to be filled before make_class receives it, since a protocol's members are
    // gathered from its annotations and attributes when the class is created.
    nb::dict ns;
    nb::dict ann;
    // Only an annotation: k gets a type but no value, so an adapter has to supply it.
    ann["k"] = nb::handle((PyObject*)&PyLong_Type);
    ns["__annotations__"] = ann;
    ns["get_loading_matrix_at"] = bp::method(
        m, "FittedFactorModelProtocol", "get_loading_matrix_at",
        [](nb::handle, nb::handle) {
            // Looks the helper up by name on each call and passes the qualified method name for
            // the error text; self and t are ignored.
            bp::module_attr("brindlecap._betamodelcontracts", "_protocol_method_required")(
                nb::str("FittedFactorModelProtocol.get_loading_matrix_at"));
        },
        nb::arg("t").none());
    // Protocol must be a direct base, or typing would treat this as an ordinary class.
    m.attr("FittedFactorModelProtocol") = bp::make_class(
        m, "FittedFactorModelProtocol", nb::make_tuple(typing.attr("Protocol")), ns,
        "Required surface read from a fitted factor model.\n\n"
        "k is the number of factors; get_loading_matrix_at(t) gives the loadings at row t\n"
        "(one row per instrument column, one column per factor). Optional members read\n"
        "with a None default: get_wls_weights_at, wls_weights, column_labels.");
}
