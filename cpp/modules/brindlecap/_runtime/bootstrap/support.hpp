#pragma once
// Small helpers shared by the bootstrap, era-configuration and registry areas
// of the runtime module. Everything another function of the module may
// replace (the error class, the helpers of other areas) is read from the
// module's namespace at call time through g(); nothing is kept in C++ statics
// but the module object itself.

#include "../api.hpp"

namespace brindlecap::runtime::boot {

// The helpers of these three areas live in their own namespace, apart from the
// other areas' helpers of the same module.

// The runtime module object, set first thing at import.
void set_module(nb::handle m);
nb::handle module();

// A module global read at call time, as a function body reads it.
nb::object g(const char* name);

// The runtime's not-ready error, made from the module global at call time.
nb::object not_ready_error();                                    // SdkRuntimeNotReadyError()
nb::object not_ready_error(nb::handle message);                  // SdkRuntimeNotReadyError(message)
[[noreturn]] void raise_plain(nb::handle exc);                   // raise exc
[[noreturn]] void raise_from_none(nb::handle exc);               // raise exc from None
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);  // raise exc from cause
[[noreturn]] void not_ready(std::string_view message);           // ... (message) from None
[[noreturn]] void not_ready(const bp::Message& message);
[[noreturn]] void not_ready_plain(std::string_view message);  // without `from None`
[[noreturn]] void not_ready_bare();                           // () from None

// Kind tests.
inline bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
inline bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
inline bool is_tuple(nb::handle v) { return PyTuple_Check(v.ptr()); }
inline bool is_str(nb::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool is_none(nb::handle v) { return v.is_none(); }
bool is_bool(nb::handle v);
bool is_int(nb::handle v);      // int, not bool
bool is_number(nb::handle v);   // int or float, not bool
bool is_mapping(nb::handle v);  // collections.abc.Mapping
// None, or an instance of exactly bool, int, float, str or bytes (no
// subclass, which could carry attributes or register as a mapping).
inline bool plain_leaf(nb::handle v) {
    PyObject* o = v.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
}
bool nonempty_str(nb::handle v);

// mapping.get(key) / mapping.get(key, fallback) (a dict read directly).
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::none());
nb::object get(nb::handle mapping, const char* key, nb::handle fallback = nb::none());
// key in mapping
bool has_key(nb::handle mapping, const char* key);
// mapping[key] = value
void set_item(nb::handle mapping, const char* key, nb::handle value);
// getattr(o, name, fallback): AttributeError only is absorbed.
nb::object attr_or(nb::handle o, const char* name, nb::handle fallback = nb::none());
// A mapping's value, else an attribute of any other object (None when absent).
nb::object mapping_or_attr(nb::handle value, const char* key);
// The first truthy value of the given keys of a mapping (None when none is).
nb::object first_true(nb::handle mapping, std::initializer_list<const char*> keys);

// str(v), int(v), float(v), bool(v) as the interpreter does them.
nb::str text(nb::handle v);
nb::object to_int(nb::handle v);
nb::object to_float(nb::handle v);
bool eq(nb::handle a, nb::handle b);
bool eq(nb::handle a, const char* b);

// int(v) where a TypeError or ValueError gives an invalid handle.
nb::object try_int(nb::handle v);

// A new list of an iterable's items.
nb::list list_of(nb::handle iterable);
// A snapshot of a dict's (key, value) pairs, safe to walk while interpreter
// code runs and may change the dict.
nb::list dict_items(nb::handle dict);

// The module logger.
nb::object logger();
// logger.debug(message, *args, exc_info=True) for the exception in hand.
void debug_with_exc(nb::handle exc, const char* message, nb::handle arg = nb::handle());

}  // namespace brindlecap::runtime::boot
