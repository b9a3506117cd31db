// The operator base class. The call protocol itself lives in the toolkit
// library (brindlecap/py/rotation.hpp), so that C++ callers and C++ operators
// of other modules share it.
#include <limits>
#include <utility>

#include "brindlecap/py/rotation.hpp"

namespace bp = brindlecap::py;
namespace rot = brindlecap::py::rotation;
namespace nb = nanobind;

namespace {
constexpr const char* kDoc =
    "Base class for all rotations.\n\n"
    "Rotation subclasses MUST set _name and arity as class attributes.\n\n"
    "__init__ accepts N_alloc=None and further keywords, which the base ignores.";

constexpr const char* kComputeDoc = "Rotation-specific computation. Subclasses MUST override.";
}  // namespace

BRINDLECAP_MODULE(_boilerplate, m) {
    m.attr("warnings") = bp::import("warnings");
    m.attr("np") = bp::import("numpy");
    m.attr("abstract_method_required") =
        bp::import("brindlecap.functions._virtualstubs").attr("abstract_method_required");
    nb::object errors = bp::import("brindlecap.functions._rotation_errors");
    m.attr("RotationArityError") = errors.attr("RotationArityError");
    m.attr("RotationShapeError") = errors.attr("RotationShapeError");
    m.attr("NaN") = std::numeric_limits<double>::quiet_NaN();

    // __call__ is the type's call slot: a row's call reaches the protocol
    // without a bound method's argument matching.
    static PyType_Slot call_slots[] = {{Py_tp_call, (void*)&rot::call_slot}, {0, nullptr}};
    nb::class_<rot::RotationBase> cls(m, "RotationBase", nb::dynamic_attr(),
                                      nb::type_slots(call_slots), kDoc);
    cls.def(
           "__init__",
           // Takes self as a handle rather than as the C++ object, so that,
           // as for any Python class, calling __init__ again on a built
           // instance sets its attributes afresh instead of being refused.
           [](nb::handle self, nb::handle n_alloc, nb::kwargs) {
               if (!nb::isinstance<rot::RotationBase>(self)) {
                   bp::raise(bp::TypeError(),
                             "RotationBase.__init__() requires a RotationBase instance");
               }
               rot::RotationBase* base = nb::inst_ptr<rot::RotationBase>(self);
               if (nb::inst_ready(self)) {
                   rot::init(*base, n_alloc);
                   return;
               }
               new (base) rot::RotationBase();
               rot::init(*base, n_alloc);  // sets no field when it fails
               nb::inst_mark_ready(self);
           },
           nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"))
        .def(
            "compute",
            [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
                nb::object hook = bp::module_attr("brindlecap.functions.rotations._boilerplate",
                                                  "abstract_method_required");
                hook(nb::str("RotationBase.compute"));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
            kComputeDoc)
        .def_prop_ro("stateful", [](nb::handle) { return false; })
        .def("get_state", [](nb::handle) { return nb::dict(); })
        .def(
            "set_state", [](nb::handle, nb::handle) {}, nb::arg("state").none())
        .def(
            "checkpoint", [](nb::handle, nb::handle) {}, nb::arg("utility").none())
        .def(
            "recover", [](nb::handle, nb::handle) { return true; }, nb::arg("utility").none())
        .def(
            "resize", [](nb::handle, nb::handle) {}, nb::arg("new_N_alloc").none())
        .def_prop_ro("min_periods", [](nb::handle) { return 0; });

    // Instance attributes, held in the C++ object so the call protocol reads
    // them without a dictionary lookup.
    using Field = nb::object rot::RotationBase::*;
    const std::pair<const char*, Field> fields[] = {
        {"_n_alloc", &rot::RotationBase::n_alloc},
        {"warnings", &rot::RotationBase::warnings},
        {"_output_buf", &rot::RotationBase::output_buf},
        {"_combined_nan_buf", &rot::RotationBase::combined_buf},
    };
    for (const auto& [attr_name, field] : fields) {
        cls.def_prop_rw(
            attr_name,
            [field, attr_name](nb::handle self) -> nb::object {
                // A subclass __init__ that has not (yet) run the base
                // constructor has none of these attributes.
                if (!nb::isinstance<rot::RotationBase>(self)) {
                    bp::raise(bp::TypeError(), bp::Message()
                                                   << "descriptor '" << attr_name
                                                   << "' requires a RotationBase instance");
                }
                if (!nb::inst_ready(self)) {
                    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                                 Py_TYPE(self.ptr())->tp_name, attr_name);
                    throw nb::python_error();
                }
                return nb::inst_ptr<rot::RotationBase>(self)->*field;
            },
            [field](rot::RotationBase& s, nb::handle v) { s.*field = nb::borrow(v); },
            nb::for_setter(nb::arg("value").none()));
    }
    cls.attr("window") = 0;
    cls.attr("batch_reference") = nb::none();
}
