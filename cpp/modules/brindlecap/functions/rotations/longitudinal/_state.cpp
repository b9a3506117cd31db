// State handling shared by the streaming (time-series) operators.
//
// LongitudinalStateMixin is a C++ subclass of RotationBase: operator families
// derive from it alone (their method resolution order is mixin, then
// RotationBase). The state is driven by class attributes: `_STATE_KEYS` names
// what get_state reports and set_state restores, each key k standing for the
// instance field "_" + k. Arrays are restored in place, so that views the
// kernels hold stay valid; other values are assigned. A restore is checked
// whole before anything is written (brindlecap/py/state.hpp).
#include "brindlecap/py/rotation.hpp"
#include "brindlecap/py/state.hpp"

namespace bp = brindlecap::py;
namespace rot = brindlecap::py::rotation;
namespace nb = nanobind;

namespace {
struct LongitudinalStateMixin : rot::RotationBase {};

}  // namespace

BRINDLECAP_MODULE(_state, m) {
    m.doc() = "State saving and restoring shared by the streaming operators.";
    bp::import("brindlecap.functions.rotations._boilerplate");
    nb::class_<LongitudinalStateMixin, rot::RotationBase> cls(
        m, "LongitudinalStateMixin", nb::dynamic_attr(),
        "State operations of a streaming operator, driven by _STATE_KEYS.");
    cls.def(
           "__init__",
           // self as a handle: calling __init__ again on a built instance sets
           // its attributes afresh, as for any Python class.
           [](nb::handle self, nb::handle n_alloc, nb::kwargs) {
               if (!nb::isinstance<LongitudinalStateMixin>(self)) {
                   bp::raise(bp::TypeError(),
                             "LongitudinalStateMixin.__init__() requires a "
                             "LongitudinalStateMixin instance");
               }
               LongitudinalStateMixin* mixin = nb::inst_ptr<LongitudinalStateMixin>(self);
               if (nb::inst_ready(self)) {
                   rot::init(*mixin, n_alloc);
                   return;
               }
               new (mixin) LongitudinalStateMixin();
               rot::init(*mixin, n_alloc);  // sets no field when it fails
               nb::inst_mark_ready(self);
           },
           nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"))
        .def_prop_ro("stateful", [](nb::handle) { return true; })
        .def("get_state", [](nb::handle self) { return bp::state::get_state(self); })
        .def(
            "set_state",
            [](nb::handle self, nb::handle state) { bp::state::set_state(self, state); },
            nb::arg("state").none())
        .def(
            "resize", [](nb::handle self, nb::handle n) { bp::state::resize(self, n); },
            nb::arg("new_N_alloc").none())
        .def(
            "checkpoint",
            [](nb::handle self, nb::handle utility) { bp::state::checkpoint(self, utility); },
            nb::arg("utility").none())
        .def(
            "recover",
            [](nb::handle self, nb::handle utility) { return bp::state::recover(self, utility); },
            nb::arg("utility").none());
    cls.attr("_STATE_KEYS") = nb::tuple();
    cls.attr("_ARRAY_KEYS") = nb::tuple();
    cls.attr("_CORE_ARRAY_KEYS") = nb::tuple();
}
