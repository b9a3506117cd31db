/*
 * Wraps CPython calls so that a failure surfaces as a C++ nb::python_error and a result comes back
 * as an owned nanobind object. Dict reads check the type first, then separate a missing key from a
 * failed lookup. The record helpers build on one another: the dataclass fields give the name list,
 * which gives the name set. log_event finds its logger through g_mod, so the module handle must be
 * set before the first event.
 */
#include "common.hpp"

namespace brindlecap::epochspec {

// A handle owns no reference, so the module object has to stay alive for as long as lookups go
// through it.
nb::handle g_mod;

nb::str tname(nb::handle o) {
    return nb::borrow<nb::str>(nb::getattr((PyObject*)Py_TYPE(o.ptr()), "__name__"));
}

nb::str class_name(nb::handle cls) { return nb::str(nb::getattr(cls, "__name__")); }

nb::object text_form(nb::handle o) {
    if (is_str(o)) return nb::borrow(o);
    return bp::str_of(o);
}

nb::object call_kw(nb::handle callable, nb::handle kwargs) {
    // PyObject_Call insists on a tuple for the positional arguments, even when there are none.
    nb::tuple empty;
    PyObject* r = PyObject_Call(callable.ptr(), empty.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The dict calls below read the object's storage unchecked: a caller's
// non-dict is refused first.
static void require_dict(nb::handle d) {
    if (!PyDict_Check(d.ptr()))
        raise_msg(PyExc_TypeError, Message() << "expected a dict, got " << tname(d));
}

nb::object dict_get(nb::handle d, nb::handle key, nb::handle dflt) {
    require_dict(d);
    // Null means either a missing key or a failed lookup, such as an unhashable key, and only
    // PyErr_Occurred tells them apart. A found value is a borrowed reference, hence the borrow
    // below.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(dflt);
}

nb::object dict_get(nb::handle d, const char* key, nb::handle dflt) {
    return dict_get(d, nb::str(key), dflt);
}

bool dict_has(nb::handle d, nb::handle key) {
    require_dict(d);
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool dict_has(nb::handle d, const char* key) { return dict_has(d, nb::str(key)); }

nb::object entry_value(nb::handle o, nb::handle key, nb::handle dflt) {
    // Dict subclasses count as dicts too: their entries are read, not their attributes.
    if (is_dict(o)) return dict_get(o, key, dflt);
    return getattr_or(o, key, dflt);
}

nb::object entry_value(nb::handle o, const char* key, nb::handle dflt) {
    if (is_dict(o)) return dict_get(o, key, dflt);
    return getattr_or(o, key, dflt);
}

nb::list to_list(nb::handle iterable) {
    PyObject* r = PySequence_List(iterable.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}

nb::list sorted_list(nb::handle iterable) {
    nb::list items = to_list(iterable);
    if (PyList_Sort(items.ptr()) == 0) return items;
    // Only a TypeError, the sign of items that cannot be ordered together, leads to the fallback,
    // and it must be cleared before more Python code runs. The fallback compares reprs as text:
    // [10, "a", 9] gets the keys ("int", "10"), ("str", "'a'"), ("int", "9") and comes out as [10,
    // 9, "a"].
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object key =
        nb::cpp_function([](nb::handle v) { return nb::make_tuple(tname(v), bp::repr_of(v)); });
    return nb::borrow<nb::list>(bp::cached("builtins.sorted")(items, nb::arg("key") = key));
}

nb::tuple fields_of(nb::handle cls) {
    nb::handle fields = bp::cached("dataclasses.fields");
    return nb::borrow<nb::tuple>(fields(cls));
}

nb::list field_names(nb::handle cls, bool init_only) {
    nb::list out;
    for (nb::handle f : fields_of(cls)) {
        if (init_only && !truthy(nb::getattr(f, "init"))) continue;
        out.append(nb::getattr(f, "name"));
    }
    return out;
}

nb::object field_name_set(nb::handle cls, bool init_only) {
    PyObject* s = PySet_New(field_names(cls, init_only).ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

void force_set(nb::handle self, const char* name, nb::handle value) {
    nb::str n(name);
    if (PyObject_GenericSetAttr(self.ptr(), n.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void raise_msg(nb::handle type, const Message& m) { bp::raise(type, m); }

void raise_msg_from(nb::handle type, const Message& m, nb::handle cause) {
    bp::raise_from(type, m.build(), cause);
}

void require_option_registry(nb::handle registry, const char* caller) {
    // Only None is refused; an empty registry passes.
    if (registry.is_none())
        raise_msg(PyExc_ValueError, Message()
                                        << caller << " requires a metaparameter option registry");
}

void log_event(const char* level, const char* event, nb::handle kwargs) {
    bp::log_call(A("log"), level, nb::make_tuple(nb::str(event)), kwargs);
}

}  // namespace brindlecap::epochspec
