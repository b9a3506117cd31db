#include "brindlecap/py/values.hpp"

#include <string>

namespace brindlecap::py {

nb::object builtin(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* obj = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!obj) return resolve((std::string("builtins.") + name).c_str());
    return nb::borrow(obj);
}

bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_instance(nb::handle v, nb::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_mapping(nb::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    // Looked up each time: cheap next to the call that needs it, and nothing
    // outlives the interpreter.
    return is_instance(v, resolve("collections.abc.Mapping"));
}

nb::dict dict_copy(nb::handle v) {
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::dict>(r);
}

namespace {
nb::object absorb_attribute_error(PyObject* r, nb::handle fallback) {
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}
}  // namespace

nb::object getattr_or(nb::handle o, nb::handle name, nb::handle fallback) {
    return absorb_attribute_error(PyObject_GetAttr(o.ptr(), name.ptr()), fallback);
}

nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback) {
    return absorb_attribute_error(PyObject_GetAttrString(o.ptr(), name), fallback);
}

nb::object type_name_of(nb::handle v) {
    return nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))), "__name__");
}

}  // namespace brindlecap::py
