/*
 * Connects the bootstrap code to the Python module it serves and wraps the interpreter calls it
 * uses most. set_module must run before anything that goes through g(), which includes building
 * errors and fetching the logger. The raising helpers create the error from the module's current
 * class, arrange its cause and context, and hand it to bp::raise_instance without returning.
 * Helpers that call the C API directly turn a failure into nb::python_error, so callers need no
 * null checks; try_int is the exception, with an invalid handle for some failures.
 */
#include "support.hpp"

namespace brindlecap::runtime::boot {

namespace {
bp::Held g_module;
}

void set_module(nb::handle m) { g_module.set(m); }
nb::handle module() { return g_module.get(); }

nb::object g(const char* name) { return bp::module_global(g_module.get(), name); }

nb::object not_ready_error() { return g("SdkRuntimeNotReadyError")(); }
nb::object not_ready_error(nb::handle message) { return g("SdkRuntimeNotReadyError")(message); }

void raise_plain(nb::handle exc) { bp::raise_instance(exc); }

void raise_from_none(nb::handle exc) {
    // A null cause clears __cause__, and the flag keeps a traceback from printing an implicit
    // __context__.
    PyException_SetCause(exc.ptr(), nullptr);
    ((PyBaseExceptionObject*)exc.ptr())->suppress_context = 1;
    bp::raise_instance(exc);
}

void raise_from(nb::handle exc, nb::handle cause) {
    // Both setters steal a reference, so each needs a new one of its own; sharing one would
    // release the cause once too often.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    bp::raise_instance(exc);
}

void not_ready(std::string_view message) {
    // A string_view need not end in a null character, so the length is passed along.
    nb::str m(message.data(), message.size());
    raise_from_none(not_ready_error(m));
}

void not_ready(const bp::Message& message) { raise_from_none(not_ready_error(message.build())); }

void not_ready_plain(std::string_view message) {
    nb::str m(message.data(), message.size());
    // Cause and context are left alone here, so an exception being handled can still appear in the
    // traceback.
    raise_plain(not_ready_error(m));
}

void not_ready_bare() { raise_from_none(not_ready_error()); }

bool is_bool(nb::handle v) { return PyBool_Check(v.ptr()); }
// Python's bool is a subclass of int and passes PyLong_Check, hence the explicit exclusion here
// and in is_number.
bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_number(nb::handle v) {
    return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}
bool is_mapping(nb::handle v) { return bp::is_mapping(v); }
bool nonempty_str(nb::handle v) { return is_str(v) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    return bp::mapping_get(mapping, key, fallback);
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return get(mapping, nb::str(key), fallback);
}

bool has_key(nb::handle mapping, const char* key) { return bp::contains(mapping, nb::str(key)); }

void set_item(nb::handle mapping, const char* key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), nb::str(key).ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

nb::object attr_or(nb::handle o, const char* name, nb::handle fallback) {
    return bp::getattr_or(o, name, fallback);
}

nb::object mapping_or_attr(nb::handle value, const char* key) {
    // A mapping that lacks the key gives None; its attributes are not tried.
    if (is_mapping(value)) return get(value, key);
    return attr_or(value, key);
}

nb::object first_true(nb::handle mapping, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        nb::object v = get(mapping, k);
        if (bp::truthy(v)) return v;
    }
    return nb::none();
}

nb::str text(nb::handle v) { return bp::str_of(v); }
nb::object to_int(nb::handle v) { return bp::int_of(v); }
nb::object to_float(nb::handle v) {
    PyObject* r = PyNumber_Float(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool eq(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_EQ); }
bool eq(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }

nb::object try_int(nb::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (r) return nb::steal(r);
    // "12" gives 12, while "x" and None give an invalid handle, which callers must tell apart from
    // a Python None. The pending error has to be cleared before returning normally. Other errors,
    // such as the OverflowError for infinity, are thrown.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return nb::object();
    }
    throw nb::python_error();
}

nb::list list_of(nb::handle iterable) {
    PyObject* l = PySequence_List(iterable.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

nb::list dict_items(nb::handle dict) {
    // Needs a real dict or a subclass; other mappings make this call fail.
    PyObject* items = PyDict_Items(dict.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

nb::object logger() { return g("logger"); }

void debug_with_exc(nb::handle exc, const char* message, nb::handle arg) {
    nb::object log = logger();
    // An invalid handle, the default, means no format argument, while a Python None is valid and
    // gets logged. Passing the exception itself as exc_info logs it even when the interpreter is
    // not currently handling one.
    if (arg.is_valid())
        bp::log_call(log, "debug", nb::make_tuple(message, arg),
                     bp::log_fields(nb::arg("exc_info") = exc));
    else
        bp::log_call(log, "debug", nb::make_tuple(message),
                     bp::log_fields(nb::arg("exc_info") = exc));
}

}  // namespace brindlecap::runtime::boot
