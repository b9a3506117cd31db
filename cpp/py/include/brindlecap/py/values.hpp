#pragma once
// Small checks and conversions on Python values that raise the interpreter's
// own error when the value's own method fails (truth, membership, ordering).

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// A builtin by name (dict, int, sorted, ...), read from the builtins module.
BRINDLECAP_PY_API nb::object builtin(const char* name);

// bool(v)
BRINDLECAP_PY_API bool truthy(nb::handle v);
// item in container
BRINDLECAP_PY_API bool contains(nb::handle container, nb::handle item);
// PyObject_RichCompareBool(a, b, op) with Py_LT, Py_EQ, ...
BRINDLECAP_PY_API bool compare(nb::handle a, nb::handle b, int op);
// isinstance(v, cls)
BRINDLECAP_PY_API bool is_instance(nb::handle v, nb::handle cls);
// A dict or any other collections.abc.Mapping.
BRINDLECAP_PY_API bool is_mapping(nb::handle v);
// dict(v): a new dict with the mapping's (or pairs') entries.
BRINDLECAP_PY_API nb::dict dict_copy(nb::handle v);
// mapping.get(key) and mapping.get(key, fallback): an exact dict's get is the
// built-in one, so it is read directly; any other mapping through its own get.
BRINDLECAP_PY_API nb::object mapping_get(nb::handle mapping, nb::handle key);
BRINDLECAP_PY_API nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback);
// getattr(o, name, fallback): only AttributeError is absorbed.
BRINDLECAP_PY_API nb::object getattr_or(nb::handle o, nb::handle name, nb::handle fallback);
// o.name, or an invalid object when o has no such attribute (an AttributeError
// of the lookup absorbed, without being made for the generic lookup).
BRINDLECAP_PY_API nb::object optional_attr(nb::handle o, nb::handle name);
BRINDLECAP_PY_API nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback);
// Classes whose __getattr__ answers what the ordinary lookup does not find
// (views over a dict's items or over a wrapped object). The ordinary lookup of
// such a name makes and drops an AttributeError in the generic lookup before
// __getattr__ runs, and a missing one makes more inside the hook. The module
// that defines such a hook registers it once with a resolver that answers as
// the hook does, an invalid object where the hook would raise
// AttributeError (other errors thrown as the hook raises them); lookups
// through the toolkit then make no error for a name the object lacks.
using AttrResolver = nb::object (*)(nb::handle self, nb::handle name);
BRINDLECAP_PY_API void register_getattr_resolver(nb::handle getattr, AttrResolver resolve);
enum class HookedLookup { found, missing, not_hooked };
// o.name into *value as the ordinary lookup ends for an object whose class
// resolves __getattr__ to a registered hook and keeps the generic
// __getattribute__: found, or missing where it would raise AttributeError.
// not_hooked for any other object (the ordinary lookup must answer).
BRINDLECAP_PY_API HookedLookup hooked_lookup(nb::handle o, nb::handle name, nb::object* value);
// The interpreter's int(v) (a float is truncated, a text parsed; TypeError or
// ValueError as int() raises them).
BRINDLECAP_PY_API nb::object int_of(nb::handle v);
// int(v) when that is 0 or more; None when int() refuses the value (TypeError
// or ValueError) or it is negative. Other errors propagate.
BRINDLECAP_PY_API nb::object non_negative_int_or_none(nb::handle v);
// a <op> b as the interpreter evaluates it (reflected operands and
// NotImplemented honoured): the result object, which need not be a bool.
BRINDLECAP_PY_API nb::object rich_compare(nb::handle a, nb::handle b, int op);
// Which records field_value reads by key: any collections.abc.Mapping, or
// only dict and its subclasses.
enum class KeyedRecords { mapping, dict };
// A field of a record that may be keyed (read through its own `get(key,
// fallback)`) or an object (read by attribute, only AttributeError giving
// `fallback`).
BRINDLECAP_PY_API nb::object field_value(nb::handle record, nb::handle key, nb::handle fallback,
                                         KeyedRecords keyed = KeyedRecords::mapping);
BRINDLECAP_PY_API nb::object field_value(nb::handle record, const char* key, nb::handle fallback,
                                         KeyedRecords keyed = KeyedRecords::mapping);
// type(v).__name__
BRINDLECAP_PY_API nb::object type_name_of(nb::handle v);
// `from module import name`: a missing module raises its ModuleNotFoundError,
// a module without the name the interpreter's ImportError ("cannot import name").
BRINDLECAP_PY_API nb::object import_from(const char* module, const char* name);

// A (key, value) pair from an items() view or a pairs list, checked: a
// mapping or sequence handed in by a caller may yield anything, and tuple
// elements are read unchecked once a tuple is known to hold two.
inline nb::tuple pair_of(nb::handle item) {
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return nb::borrow<nb::tuple>(item);
    PyObject* t = PySequence_Tuple(item.ptr());
    if (!t) throw nb::python_error();
    nb::tuple pair = nb::steal<nb::tuple>(t);
    if (PyTuple_GET_SIZE(t) != 2)
        raise(ValueError(), Message()
                                .lit("expected a pair of 2 items, got ")
                                .num(static_cast<long long>(PyTuple_GET_SIZE(t))));
    return pair;
}

}  // namespace brindlecap::py
