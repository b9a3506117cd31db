// Typing protocols of the function instances the registry creates.
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {
constexpr const char* kModule = "brindlecap.functions._objectcontracts";

// A protocol method whose body raises the error made by _protocol_method_error.
template <class... Params>
nb::object protocol_method(nb::module_& m, const char* protocol, const char* method,
                           const Params&... params) {
    std::string p(protocol), meth(method);
    auto body = [p, meth](nb::handle, auto&&...) {
        nb::object make = bp::module_attr(kModule, "_protocol_method_error");
        bp::raise_instance(make(nb::str(p.c_str()), nb::str(meth.c_str())));
    };
    // Made in a scope of the protocol's name, so that the method is not left
    // behind as a module attribute and its qualified name is Protocol.method.
    if constexpr (sizeof...(Params) == 0) {
        return bp::method(m, protocol, method, [body](nb::handle self) { body(self); });
    } else {
        return bp::method(
            m, protocol, method, [body](nb::handle self, nb::handle a) { body(self, a); },
            params...);
    }
}
}  // namespace

BRINDLECAP_MODULE(_objectcontracts, m) {
    m.doc() =
        "Typed protocols for function instances created by the static registry.\n\n"
        "Instance classes conform structurally; the base classes supply defaults so that\n"
        "even stateless instances conform.";
    nb::object typing = bp::import("typing");
    for (const char* n : {"Any", "Callable", "List", "Optional", "Protocol"})
        m.attr(n) = typing.attr(n);

    m.def(
        "_protocol_method_error",
        [](nb::handle protocol, nb::handle method) {
            return bp::make_exception(
                bp::RuntimeError(),
                bp::Message()
                    .str(bp::format_of(protocol))
                    .lit(".")
                    .str(bp::format_of(method))
                    .lit(" is a typing-only protocol method; concrete function instances must "
                         "provide it")
                    .build());
        },
        nb::arg("protocol").none(), nb::arg("method").none());

    nb::handle bool_t = (PyObject*)&PyBool_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object Any = typing.attr("Any");
    nb::object Protocol = typing.attr("Protocol");

    nb::dict fi;
    nb::dict fi_ann;
    fi_ann["stateful"] = bool_t;
    fi_ann["min_periods"] = int_t;
    fi_ann["warnings"] = typing.attr("List")[str_t];
    fi_ann["window"] = int_t;
    fi["__annotations__"] = fi_ann;
    const char* fip = "FunctionInstanceProtocol";
    fi["get_state"] = protocol_method(m, fip, "get_state");
    fi["set_state"] = protocol_method(m, fip, "set_state", nb::arg("state").none());
    fi["checkpoint"] = protocol_method(m, fip, "checkpoint", nb::arg("utility").none());
    fi["recover"] = protocol_method(m, fip, "recover", nb::arg("utility").none());
    fi["resize"] = protocol_method(m, fip, "resize", nb::arg("new_N_alloc").none());
    nb::object function_instance = bp::make_class(
        m, fip, nb::make_tuple(Protocol), fi,
        "Universal surface every function instance must expose.\n\n"
        "Attributes are declared by annotation only; the base classes of the instances\n"
        "supply the defaults.");
    m.attr(fip) = function_instance;

    nb::dict ri;
    nb::dict ri_ann;
    ri_ann["arity"] = int_t;
    ri_ann["_name"] = str_t;
    ri_ann["batch_reference"] =
        typing.attr("Optional")[typing.attr("Callable")[nb::make_tuple(nb::ellipsis(), Any)]];
    ri["__annotations__"] = ri_ann;
    m.attr("RotationInstanceProtocol") = bp::make_class(
        m, "RotationInstanceProtocol", nb::make_tuple(function_instance, Protocol), ri,
        "Surface every rotation instance must expose on top of the universal one.\n\n"
        "A rotation class is identified at class level by _name and arity.");

    nb::dict di;
    nb::dict di_ann;
    di_ann["A"] = int_t;
    di_ann["N_alloc"] = int_t;
    di_ann["_weights"] = Any;
    di["__annotations__"] = di_ann;
    di["reset_state"] = protocol_method(m, "ReductionInstanceProtocol", "reset_state");
    m.attr("ReductionInstanceProtocol") = bp::make_class(
        m, "ReductionInstanceProtocol", nb::make_tuple(function_instance, Protocol), di,
        "Surface every reduction instance must expose on top of the universal one.\n\n"
        "A reduction takes A raw signals and emits one combined weight vector of shape "
        "(N_alloc,).");
}
