#pragma once
// The interpreter's unexported or unstable calls, in one place. The hot
// lookups (a class's attribute through its method cache, an instance's own
// dictionary, a generic lookup that makes no AttributeError, a bytes object
// shrunk in place) are reached through the interpreter's internal API where
// the versions we build against are known to keep it with the meaning used
// here; every other version gets a public-API form of the same answer,
// slower but equal. Nothing outside this header names an internal call.
//
// Known: CPython 3.11 to 3.13, each checked against its own headers and
// each built and tested. On any later version, or with
// BRINDLECAP_PUBLIC_CAPI_ONLY defined, only the public forms are compiled.
// The calls whose public form itself differs between versions (a class's
// own dictionary, its attribute-cache version, a weak reference's target)
// are here too, each with the form every version needs.

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "brindlecap needs CPython 3.11 or newer"
#endif
// The free-threaded build shares no interpreter lock, which the toolkit's
// caches and borrowed references rely on.
#ifdef Py_GIL_DISABLED
#error "brindlecap does not support the free-threaded build of CPython (python3.13t)"
#endif

#if !defined(BRINDLECAP_PUBLIC_CAPI_ONLY) && PY_VERSION_HEX < 0x030E0000
#define BRINDLECAP_INTERNAL_CAPI 1
#else
#define BRINDLECAP_INTERNAL_CAPI 0
#endif

namespace brindlecap::py::capi {

// The class's own attribute dictionary (its namespace), borrowed: the class
// (or, for a built-in type, the interpreter) holds it; null when it has none.
// From 3.12 on the built-in static types (str, object, ...) keep theirs in
// the interpreter, and their tp_dict is null; every other class still holds
// its own in tp_dict.
inline PyObject* type_dict(PyTypeObject* type) {
    PyObject* dict = type->tp_dict;
#if PY_VERSION_HEX >= 0x030C0000
    if (dict == nullptr) {
        dict = PyType_GetDict(type);  // new, never null for a ready type
        Py_XDECREF(dict);
    }
#endif
    return dict;
}

// The class's attribute-cache version: it changes with any change to the
// class or to a base and is never given out again; 0 while the class holds
// no valid one (a cache keyed on it then is never trusted). 3.13 marks a
// valid version by a nonzero tag alone (its flag for it is unused).
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The object the weak reference `ref` points to, as a new reference; null,
// with no error set, once it is gone. 3.13 deprecates the borrowed form.
inline PyObject* weakref_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) PyErr_Clear();
    return target;
#else
    PyObject* target = PyWeakref_GetObject(ref);  // borrowed
    if (target == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (target == Py_None) return nullptr;
    Py_INCREF(target);
    return target;
#endif
}

// The attribute `name` (a str) as the class's MRO gives it, or null; borrowed,
// no error set (an error of a dictionary's lookup is cleared, as the
// interpreter's own lookup does).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
#if BRINDLECAP_INTERNAL_CAPI
    return _PyType_Lookup(type, name);
#else
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    PyObject* saved_type;
    PyObject* saved_value;
    PyObject* saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && found == nullptr; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* dict = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (dict == nullptr) continue;
        found = PyDict_GetItemWithError(dict, name);  // borrowed, the class keeps it
        if (found == nullptr) PyErr_Clear();
    }
    PyErr_Restore(saved_type, saved_value, saved_tb);
    return found;
#endif
}

// The instance's own attribute dictionary, or null when it has none (yet);
// borrowed: the instance holds it. No error set.
inline PyObject* instance_dict(PyObject* obj) {
#if BRINDLECAP_INTERNAL_CAPI
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
#else
    // The public form makes the dictionary when the instance has room for one
    // and none yet: an empty dictionary answers every lookup as none does.
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);
    return dict;
#endif
}

// The generic lookup of `name` on `obj`: a new reference, or null with no
// error set when it raised AttributeError (null with the error set for any
// other error).
inline PyObject* generic_getattr_quiet(PyObject* obj, PyObject* name) {
#if BRINDLECAP_INTERNAL_CAPI
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
#else
    PyObject* r = PyObject_GenericGetAttr(obj, name);
    if (r == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return r;
#endif
}

// getattr(obj, name) with AttributeError absorbed: 1 and a new reference in
// *result, 0 and null when absent, -1 with the error set.
inline int optional_getattr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#elif BRINDLECAP_INTERNAL_CAPI
    return _PyObject_LookupAttr(obj, name, result);
#else
    *result = PyObject_GetAttr(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// Shrinks the bytes object in *bytes (a new one nobody else holds) to `size`
// bytes. 0 on success; -1 with the error set and *bytes released otherwise,
// as the interpreter's own call leaves it.
inline int shrink_bytes(PyObject** bytes, Py_ssize_t size) {
#if BRINDLECAP_INTERNAL_CAPI
    return _PyBytes_Resize(bytes, size);
#else
    PyObject* smaller = PyBytes_FromStringAndSize(PyBytes_AS_STRING(*bytes), size);
    Py_CLEAR(*bytes);
    if (smaller == nullptr) return -1;
    *bytes = smaller;
    return 0;
#endif
}

// A number that changes with every change to the dictionary and is never
// given out again, or 0 where the interpreter keeps none (3.12 on): a memo
// keyed on it is then never trusted.
inline unsigned long long dict_version(PyObject* dict) {
#if BRINDLECAP_INTERNAL_CAPI && PY_VERSION_HEX < 0x030C0000
    return static_cast<unsigned long long>(reinterpret_cast<PyDictObject*>(dict)->ma_version_tag);
#else
    (void)dict;
    return 0;
#endif
}

// Whether a look-up, write or removal of the exact text `name` in the exact
// dictionary `dict` compares it with exact texts only. A dictionary compares
// a key with the entries whose stored hash equals the key's, and a key that
// is not exactly a text (a str subclass, any other object a namespace can
// be given) compares by its own __eq__: code of whoever put it there. Read
// from the hashes the dictionary stored, so no key's __hash__ runs here;
// where those cannot be read, only a dictionary of exact texts alone counts.
inline bool text_lookup_is_plain(PyObject* dict, PyObject* name) {
    if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(name)) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
#if BRINDLECAP_INTERNAL_CAPI && PY_VERSION_HEX < 0x030D0000
    const Py_hash_t hash = PyObject_Hash(name);  // a text's own: no code runs
    if (hash == -1) {
        PyErr_Clear();
        return false;
    }
    Py_hash_t stored = 0;
    while (_PyDict_Next(dict, &pos, &key, &value, &stored))
        if (stored == hash && !PyUnicode_CheckExact(key)) return false;
#else
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
#endif
    return true;
}

// The number of bits of the integer's absolute value (0 for 0), as
// int.bit_length() gives it, whatever a subclass says; (size_t)-1 with the
// error set when it fails.
inline size_t long_bits(PyObject* v) {
#if BRINDLECAP_INTERNAL_CAPI
    return _PyLong_NumBits(v);
#else
    // int's own method, called on the value: a subclass's override never runs.
    PyObject* method =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "bit_length");
    if (method == nullptr) return static_cast<size_t>(-1);
    PyObject* bits = PyObject_CallOneArg(method, v);
    Py_DECREF(method);
    if (bits == nullptr) return static_cast<size_t>(-1);
    size_t n = PyLong_AsSize_t(bits);
    Py_DECREF(bits);
    return n;
#endif
}

}  // namespace brindlecap::py::capi
