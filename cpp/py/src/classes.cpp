/*
 * Makes Python classes at run time by calling type(name, bases, namespace); define_class also
 * binds the result as a module attribute.
 */
#include "brindlecap/py/classes.hpp"

namespace brindlecap::py::classes {

nb::object make_type(nb::handle name, nb::handle bases, nb::handle ns) {
    PyObject* r = PyObject_CallFunctionObjArgs((PyObject*)&PyType_Type, name.ptr(), bases.ptr(),
                                               ns.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::dict class_namespace(nb::handle module) {
    nb::dict ns;
    ns["__module__"] = nb::getattr(module, "__name__");
    return ns;
}

nb::object define_class(nb::module_& m, const char* name, nb::handle base, nb::dict ns,
                        const char* doc) {
    nb::dict full = class_namespace(m);
    if (doc) full["__doc__"] = nb::str(doc);
    // Copied after __module__ and __doc__, so an entry of the same name in ns replaces the
    // default.
    for (auto [k, v] : ns) full[k] = v;
    nb::object cls = make_type(nb::str(name), nb::make_tuple(base), full);
    m.attr(name) = cls;
    return cls;
}

}  // namespace brindlecap::py::classes
