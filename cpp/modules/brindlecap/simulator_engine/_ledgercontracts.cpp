// The registry call surface seen by the simulator's consumers.
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {
constexpr const char* kModule = "brindlecap.simulator_engine._ledgercontracts";

// Every protocol method ends here. The raising helper is read off the module by name at call time,
// so a helper rebound there is the one that runs, and the error it raises passes through the stub
// to the caller.
void fail(const char* qualified) {
    bp::module_attr(kModule, "_protocol_method_required")(nb::str(qualified));
}
}  // namespace

BRINDLECAP_MODULE(_ledgercontracts, m) {
    m.doc() =
        "Typed registry and parameter protocols for simulator_engine consumers.\n\n"
        "RegistryProtocol is the complete set of operations a consumer may call on a\n"
        "function registry; ParamProtocol is one parameter object of an entry's param_schema.";
    nb::object typing = bp::import("typing");
    // Bound once at load, so a later rebinding inside typing is not seen here. TYPE_CHECKING is
    // False at run time.
    for (const char* n : {"Any", "NoReturn", "Protocol", "TYPE_CHECKING", "runtime_checkable"})
        m.attr(n) = typing.attr(n);

    m.def(
        "_protocol_method_required",
        [](nb::handle method_name) {
            bp::raise_missing_operation(method_name,
                                        " must be implemented by a concrete registry adapter");
        },
        nb::arg("method_name").none());

    nb::dict ns;
    // Both pointers must outlive the module's functions: the stub keeps `qualified` as a bare
    // pointer, which holds because the callers pass string literals. none() admits a None name, so
    // that call reaches fail too.
    auto one_name = [&](const char* method, const char* qualified) {
        ns[method] = bp::method(
            m, "RegistryProtocol", method, [qualified](nb::handle, nb::handle) { fail(qualified); },
            nb::arg("name").none());
    };
    one_name("has", "RegistryProtocol.has");
    one_name("get_entry", "RegistryProtocol.get_entry");
    one_name("get_function_version", "RegistryProtocol.get_function_version");
    one_name("has_state", "RegistryProtocol.has_state");
    one_name("has_factory", "RegistryProtocol.has_factory");
    // The kwargs slot takes whatever keywords a consumer passes, so the call ends in the
    // missing-operation error and not in a complaint about arguments.
    ns["create_instance"] = bp::method(
        m, "RegistryProtocol", "create_instance",
        [](nb::handle, nb::handle, nb::kwargs) { fail("RegistryProtocol.create_instance"); },
        nb::arg("name").none(), nb::arg("kwargs"));
    ns["create_instance_from_state"] = bp::method(
        m, "RegistryProtocol", "create_instance_from_state",
        [](nb::handle, nb::handle, nb::handle, nb::kwargs) {
            fail("RegistryProtocol.create_instance_from_state");
        },
        nb::arg("name").none(), nb::arg("state").none(), nb::arg("kwargs"));
    // The class is built from `ns`, so the seven stubs have to be in it by now.
    nb::object registry = bp::make_class(
        m, "RegistryProtocol", nb::make_tuple(typing.attr("Protocol")), ns,
        "Function-registry surface required by the simulator/functions consumers.\n\n"
        "Consumers call these seven operations directly; a registry that lacks one fails\n"
        "loudly at the call site. has_factory answers whether a factory was injected for\n"
        "the name (production registries carry none).");
    // Makes isinstance work against the protocol; such a check looks for the method names and not
    // for their signatures.
    m.attr("RegistryProtocol") = typing.attr("runtime_checkable")(registry);

    nb::dict pns;
    nb::dict ann;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    ann["name"] = str_t;
    ann["type"] = str_t;
    ann["default"] = typing.attr("Any");
    ann["min"] = typing.attr("Any");
    ann["max"] = typing.attr("Any");
    ann["variadic"] = nb::handle((PyObject*)&PyBool_Type);
    // Annotations without values declare data members. This protocol is not marked
    // runtime_checkable, so isinstance against it raises TypeError.
    pns["__annotations__"] = ann;
    m.attr("ParamProtocol") =
        bp::make_class(m, "ParamProtocol", nb::make_tuple(typing.attr("Protocol")), pns,
                       "One parameter object of a registry entry's param_schema.");
}
