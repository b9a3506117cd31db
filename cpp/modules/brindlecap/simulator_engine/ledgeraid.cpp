// Common form of the package's registries of named components: a mapping view
// over a private store, contract validators, an arity check, a register
// function that validates and refuses duplicates, and a class decorator.
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {
// The validators fetch require_method_arity by this dotted name when they run, instead of calling
// the C++ function directly, so the text has to match the module defined at the end of the file.
constexpr const char* kModule = "brindlecap.simulator_engine.ledgeraid";

using brindlecap::py::truthy;

// PyCallable_Check cannot fail, so there is no error to test for. None is not callable, which lets
// callers use a None default to treat a missing attribute and a non-callable one alike.
bool is_callable(nb::handle o) { return PyCallable_Check(o.ptr()) == 1; }

// label + " '" + registered_name, the opening of every contract message.
bp::Message subject(nb::handle label, nb::handle registered_name) {
    // The quote is left open for the caller to close. With label Signal and name x the text so far
    // is Signal 'x, and the next piece has to start with the closing quote, as in "' must define
    // name".
    bp::Message m;
    m.str(label).lit(" '").str(registered_name);
    return m;
}

using brindlecap::py::getattr_or;

// Checks one method of an instance by counting the parameters that can be passed by position. The
// method is read from the instance, so it is bound and self is not counted. For def run(self, a,
// b=1, *args, key=None) the count is 2: a and b. A default value does not take a parameter out of
// the count.
void require_method_arity(nb::handle label, nb::handle registered_name, nb::handle instance,
                          nb::handle method_name, nb::handle arity) {
    nb::object method = getattr_or(instance, method_name, nb::none());
    if (!is_callable(method)) {
        bp::raise(bp::TypeError(),
                  subject(label, registered_name).lit("' must define ").str(method_name).lit("()"));
    }
    nb::handle inspect = bp::cached("inspect");
    // For some built-in callables inspect.signature finds no signature and raises; that exception
    // reaches the caller as it is, not as a contract message.
    nb::object sig = inspect.attr("signature")(method);
    nb::object parameter = inspect.attr("Parameter");
    nb::object positional_only = parameter.attr("POSITIONAL_ONLY");
    nb::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    long long count = 0;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        nb::object kind = p.attr("kind");
        // Keyword-only parameters, *args and **kwargs are left out of the count.
        if (kind.equal(positional_only) || kind.equal(positional_or_keyword)) ++count;
    }
    // The expected arity is whatever Python object the contract holds, so the comparison is done
    // by Python equality: 2.0 matches a count of 2, while None matches no count and is refused.
    nb::object got = nb::int_(count);
    if (!got.equal(arity)) {
        bp::raise(bp::TypeError(), subject(label, registered_name)
                                       .lit("' ")
                                       .str(method_name)
                                       .lit(" signature arity must be ")
                                       .str(arity)
                                       .lit(", got ")
                                       .num(count));
    }
}
}  // namespace

BRINDLECAP_MODULE(ledgeraid, m) {
    m.doc() = "Shared simulator-engine registry and contract helpers.";
    // Published for Python code that takes these names from this module. The arity check gets
    // inspect through the import cache and does not read this attribute.
    m.attr("inspect") = bp::import("inspect");
    nb::object abc = bp::import("collections.abc");
    m.attr("Mapping") = abc.attr("Mapping");
    m.attr("MutableMapping") = abc.attr("MutableMapping");
    nb::object typing = bp::import("typing");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Iterable") = typing.attr("Iterable");

    // ---------------------------------------------------------------- RegistryView
    nb::dict ns;
    // Each method reaches the store through this helper, which reads _entries afresh every time.
    // It captures nothing, so the copies held by the methods below cost nothing.
    auto entries = [](nb::handle self) -> nb::object { return self.attr("_entries"); };
    // Every view starts with a dict of its own. A subclass with its own __init__ has to call this
    // one or set _entries itself, or the other methods fail with AttributeError.
    ns["__init__"] = bp::method(m, "RegistryView", "__init__",
                                [](nb::handle self) { nb::setattr(self, "_entries", nb::dict()); });
    ns["__getitem__"] = bp::method(
        m, "RegistryView", "__getitem__",
        [entries](nb::handle self, nb::handle key) {
            nb::object store = entries(self);
            // The KeyError of a missing key has to pass through unchanged: the get, pop and
            // membership test inherited from MutableMapping are built on catching it.
            PyObject* r = PyObject_GetItem(store.ptr(), key.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::arg("key").none());
    ns["__setitem__"] = bp::method(
        m, "RegistryView", "__setitem__",
        [entries](nb::handle self, nb::handle key, nb::handle value) {
            // Writing through the view replaces an existing entry without complaint. Validation
            // and the refusal of duplicates live in the register function further down.
            entries(self)[key] = value;
        },
        nb::arg("key").none(), nb::arg("value").none());
    ns["__delitem__"] = bp::method(
        m, "RegistryView", "__delitem__",
        [entries](nb::handle self, nb::handle key) {
            if (PyObject_DelItem(entries(self).ptr(), key.ptr()) < 0) throw nb::python_error();
        },
        nb::arg("key").none());
    // The iterator runs over the live dict in insertion order, so adding or removing an entry
    // during the loop raises RuntimeError. Iterate over copy() when the loop has to change the
    // registry.
    ns["__iter__"] =
        bp::method(m, "RegistryView", "__iter__",
                   [entries](nb::handle self) -> nb::object { return nb::iter(entries(self)); });
    ns["__len__"] = bp::method(
        m, "RegistryView", "__len__",
        [entries](nb::handle self) -> Py_ssize_t { return (Py_ssize_t)nb::len(entries(self)); });
    // Returns a plain dict, not another view. The copy is shallow: entries can be added or removed
    // without touching the registry, but the components are the same objects. PyDict_Copy accepts
    // nothing but a dict, so _entries has to stay one.
    ns["copy"] = bp::method(m, "RegistryView", "copy", [entries](nb::handle self) {
        PyObject* d = PyDict_Copy(entries(self).ptr());
        if (!d) throw nb::python_error();
        return nb::steal<nb::dict>(d);
    });
    // MutableMapping supplies get, pop, items, update and the rest on top of the five item
    // methods. Those five have to be in ns before this call, because a class's abstract methods
    // are settled when it is created.
    m.attr("RegistryView") =
        bp::make_class(m, "RegistryView", nb::make_tuple(abc.attr("MutableMapping")), ns,
                       "Mapping facade over a private store owned by this shared module.");

    // ---------------------------------------------------------------- validators
    m.def(
        "make_contract_validator",
        [](nb::handle label, nb::handle base_class, nb::handle required_attrs,
           nb::handle required_methods, nb::handle expected_signatures,
           nb::handle require_callable_instance) {
            // A private copy of the expected arities, so that later changes to the caller's
            // mapping do not alter the contract. None or an empty mapping leaves it empty and no
            // arity is checked.
            nb::dict signatures;
            if (!expected_signatures.is_none() && truthy(expected_signatures)) {
                PyObject* d = PyDict_New();
                if (!d) throw nb::python_error();
                signatures = nb::steal<nb::dict>(d);
                // Merging accepts any mapping with keys(), not just a dict.
                if (PyDict_Merge(signatures.ptr(), expected_signatures.ptr(), 1) < 0)
                    throw nb::python_error();
            }
            // The returned function outlives this call, and a handle owns nothing, so each
            // argument gets a reference of its own. The attribute and method lists are not copied;
            // validate walks them on every call, so they have to be iterable more than once.
            nb::object cap_label = nb::borrow(label), cap_base = nb::borrow(base_class),
                       cap_attrs = nb::borrow(required_attrs),
                       cap_methods = nb::borrow(required_methods),
                       cap_callable = nb::borrow(require_callable_instance);
            return nb::cpp_function(
                [cap_label, cap_base, cap_attrs, cap_methods, signatures, cap_callable](
                    nb::handle registered_name, nb::handle instance) {
                    // The checks stop at the first failure, and success returns None. The name
                    // comes first because every later message quotes it; None and the empty string
                    // are both refused.
                    if (!truthy(registered_name)) {
                        bp::raise(bp::ValueError(), "registered_name must be a non-empty string");
                    }
                    // The result has three values: -1 means the test itself raised and that
                    // exception is passed on. The message below reads __name__, so base_class is
                    // expected to be a single class.
                    int isinst = PyObject_IsInstance(instance.ptr(), cap_base.ptr());
                    if (isinst < 0) throw nb::python_error();
                    if (!isinst) {
                        bp::raise(bp::TypeError(), subject(cap_label, registered_name)
                                                       .lit("' must inherit ")
                                                       .str(cap_base.attr("__name__")));
                    }
                    // The instance has to carry a name of its own, but it is not compared with the
                    // name it is registered under.
                    nb::object own_name = getattr_or(instance, nb::str("name"), nb::str(""));
                    if (!truthy(own_name)) {
                        bp::raise(bp::ValueError(),
                                  subject(cap_label, registered_name).lit("' must define name"));
                    }
                    for (nb::handle attr : cap_attrs) {
                        // Presence is not enough: an attribute holding an empty tuple, an empty
                        // string or 0 is refused just like a missing one.
                        if (!truthy(getattr_or(instance, attr, nb::none()))) {
                            bp::raise(bp::ValueError(), subject(cap_label, registered_name)
                                                            .lit("' must define non-empty ")
                                                            .str(attr));
                        }
                    }
                    for (nb::handle method : cap_methods) {
                        if (!is_callable(getattr_or(instance, method, nb::none()))) {
                            bp::raise(bp::TypeError(), subject(cap_label, registered_name)
                                                           .lit("' must define ")
                                                           .str(method)
                                                           .lit("()"));
                        }
                    }
                    nb::object arity_check = bp::module_attr(kModule, "require_method_arity");
                    // A method listed here needs no entry in required_methods, since the arity
                    // check also refuses one that is missing or not callable. The keywords have to
                    // match the keyword-only signature registered for require_method_arity below.
                    for (auto [method, arity] : signatures) {
                        arity_check(nb::arg("label").none() = cap_label,
                                    nb::arg("registered_name").none() = registered_name,
                                    nb::arg("instance").none() = instance,
                                    nb::arg("method_name").none() = method,
                                    nb::arg("arity").none() = arity);
                    }
                    if (truthy(cap_callable) && !is_callable(instance)) {
                        bp::raise(bp::TypeError(),
                                  subject(cap_label, registered_name).lit("' must be callable"));
                    }
                },
                nb::name("validate"), nb::arg("registered_name").none(),
                nb::arg("instance").none());
        },
        nb::kw_only(), nb::arg("label").none(), nb::arg("base_class").none(),
        nb::arg("required_attrs").none() = nb::tuple(),
        nb::arg("required_methods").none() = nb::tuple(),
        nb::arg("expected_signatures").none() = nb::none(),
        nb::arg("require_callable_instance").none() = false);

    m.def(
        "require_method_arity",
        [](nb::handle label, nb::handle registered_name, nb::handle instance,
           nb::handle method_name, nb::handle arity) {
            require_method_arity(label, registered_name, instance, method_name, arity);
        },
        nb::kw_only(), nb::arg("label").none(), nb::arg("registered_name").none(),
        nb::arg("instance").none(), nb::arg("method_name").none(), nb::arg("arity").none());

    // ---------------------------------------------------------------- registration
    m.def(
        "make_single_registry_register",
        [](nb::handle registry, nb::handle validator, nb::handle duplicate_label) {
            // The registry is shared, not copied: an item registered through the returned function
            // is visible to everyone who holds the same mapping.
            nb::object reg = nb::borrow(registry), val = nb::borrow(validator),
                       dup = nb::borrow(duplicate_label);
            return nb::cpp_function(
                [reg, val, dup](nb::handle registered_name, nb::handle item, nb::handle replace) {
                    // Validation runs before the registry is touched and also when replace is set,
                    // so an item that breaks the contract neither enters the registry nor
                    // displaces an existing one.
                    val(registered_name, item);
                    if (!truthy(replace)) {
                        // Also three-valued: an unhashable name gives -1 for a dict-backed
                        // registry, and its TypeError is passed on instead of being read as
                        // present.
                        int present = PySequence_Contains(reg.ptr(), registered_name.ptr());
                        if (present < 0) throw nb::python_error();
                        if (present) {
                            bp::raise(bp::ValueError(), bp::Message()
                                                            .str(dup)
                                                            .lit(" '")
                                                            .str(registered_name)
                                                            .lit("' is already registered"));
                        }
                    }
                    if (PyObject_SetItem(reg.ptr(), registered_name.ptr(), item.ptr()) < 0)
                        throw nb::python_error();
                    return nb::borrow(item);
                },
                nb::name("register"), nb::arg("registered_name").none(), nb::arg("item").none(),
                nb::kw_only(), nb::arg("replace").none() = false);
        },
        nb::kw_only(), nb::arg("registry").none(), nb::arg("validator").none(),
        nb::arg("duplicate_label").none());

    m.def(
        "make_instance_decorator",
        [](nb::handle register_func) {
            // Three calls are nested here. With @register(name="a", roles=["x"]) above a class,
            // the outer call keeps the name and roles, and the inner one builds the instance and
            // calls register_func("a", instance, roles=("x",)).
            nb::object func = nb::borrow(register_func);
            return nb::cpp_function(
                [func](nb::handle name, nb::handle roles) {
                    // Raised when register(...) is evaluated, so a bad name is reported before the
                    // decorated class is instantiated.
                    if (!truthy(name)) {
                        bp::raise(bp::ValueError(), "register(name=...) requires a non-empty name");
                    }
                    nb::object n = nb::borrow(name), r = nb::borrow(roles);
                    return nb::cpp_function(
                        [func, n, r](nb::handle cls) {
                            // The class has to be constructible without arguments. An error from
                            // the constructor or from register_func leaves the class statement
                            // itself failing.
                            nb::object instance = cls();
                            // The roles keyword is passed just when roles were given, so a
                            // register function without such a parameter works too, including the
                            // one made by make_single_registry_register.
                            if (r.is_none()) {
                                func(n, instance);
                            } else {
                                PyObject* t = PySequence_Tuple(r.ptr());
                                if (!t) throw nb::python_error();
                                func(n, instance, nb::arg("roles").none() = nb::steal(t));
                            }
                            // The class is returned, not the instance, so the decorated name can
                            // still be subclassed or instantiated.
                            return nb::borrow(cls);
                        },
                        nb::name("decorator"), nb::arg("cls").none());
                },
                nb::name("register"), nb::kw_only(), nb::arg("name").none(),
                nb::arg("roles").none() = nb::none());
        },
        nb::arg("register_func").none());
}
