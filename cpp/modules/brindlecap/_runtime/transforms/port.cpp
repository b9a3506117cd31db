// The reconstruction port handed to batch evaluation: the orchestrator's
// rebuilds of long-format files go through the adapter's authenticated path.

#include "transforms.hpp"

namespace brindlecap::runtime {

namespace {

void port_init(nb::handle self, nb::handle adapter) { self.attr("_adapter") = adapter; }

nb::object port_reconstruct(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object method = self.attr("_adapter").attr("_reconstruct_feature_for_runtime");
    nb::dict copied = bp::dict_copy(kwargs);
    PyObject* result = PyObject_Call(method.ptr(), args.ptr(), copied.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace

void init_transforms_port(nb::module_& m) {
    const char* q = "_RuntimeBatchReconstructionBacktester";
    nb::handle scope = bp::scope_named(m, q);
    nb::dict ns;
    // One slot and no attribute dictionary: the port carries the adapter and
    // nothing else can be hung on it.
    ns["__slots__"] = nb::make_tuple("_adapter");
    ns["__init__"] = bp::method_in(scope, "__init__", &port_init, nb::arg("adapter").none());
    ns["reconstruct_feature"] = bp::method_in(scope, "reconstruct_feature", &port_reconstruct);
    m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                               "Internal reconstruction port handed to batch evaluation only.");
}

}  // namespace brindlecap::runtime
