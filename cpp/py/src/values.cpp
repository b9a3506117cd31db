#include "brindlecap/py/values.hpp"

#include <string>
#include <vector>

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/rolling.hpp"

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
    PyObject* o = v.ptr();
    if (PyDict_Check(o)) return true;
    // The exact built-in scalars and sequences are never mappings; the
    // road asks about hundreds of them per candidate, and each abstract
    // class check runs its Python-level hook.
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyBool_Check(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyBytes_CheckExact(o))
        return false;
    // Mapping's metaclass hook is a Python function whose one step is
    // abc._abc_instancecheck(cls, instance): called here directly, the
    // answer (and the abstract class's cache of it) is the same, without the
    // Python frame (the road asks about its records and graph nodes dozens
    // of times per candidate).
    nb::handle mapping = cached("collections.abc.Mapping");
    if (Py_TYPE(mapping.ptr()) == reinterpret_cast<PyTypeObject*>(cached("abc.ABCMeta").ptr())) {
        PyObject* args[] = {mapping.ptr(), o};
        PyObject* r = PyObject_Vectorcall(cached("abc._abc_instancecheck").ptr(), args, 2, nullptr);
        if (!r) throw nb::python_error();
        int truth = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (truth < 0) throw nb::python_error();
        return truth != 0;
    }
    return is_instance(v, mapping);
}

nb::dict dict_copy(nb::handle v) {
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::dict>(r);
}

namespace {

struct RegisteredHook {
    PyObject* getattr;  // held for the process, as the class that holds it lives
    AttrResolver resolve;
};

// Read and written under the interpreter lock.
std::vector<RegisteredHook>& registered_hooks() {
    static auto* hooks = new std::vector<RegisteredHook>();
    return *hooks;
}

PyObject* interned_text(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);  // kept for the process
        if (slot == nullptr) throw nb::python_error();
    }
    return slot;
}

}  // namespace

void register_getattr_resolver(nb::handle getattr, AttrResolver resolve) {
    auto& hooks = registered_hooks();
    for (RegisteredHook& known : hooks)
        if (known.getattr == getattr.ptr()) {
            known.resolve = resolve;
            return;
        }
    hooks.push_back({nb::handle(getattr).inc_ref().ptr(), resolve});
}

HookedLookup hooked_lookup(nb::handle o, nb::handle name, nb::object* value) {
    const auto& hooks = registered_hooks();
    PyTypeObject* type = Py_TYPE(o.ptr());
    // A class that defines no __getattr__ keeps the generic lookup itself.
    if (hooks.empty() || type->tp_getattro == PyObject_GenericGetAttr ||
        !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !PyUnicode_CheckExact(name.ptr()))
        return HookedLookup::not_hooked;
    static PyObject* getattr_key = nullptr;
    static PyObject* getattribute_key = nullptr;
    PyObject* hook = capi::type_lookup(type, interned_text(getattr_key, "__getattr__"));
    AttrResolver resolve = nullptr;
    for (const RegisteredHook& known : hooks)
        if (known.getattr == hook) resolve = known.resolve;
    if (resolve == nullptr) return HookedLookup::not_hooked;
    // The class's lookup is the generic one followed by the hook only when
    // its __getattribute__ is the generic one, as the interpreter tells it.
    PyObject* lookup = capi::type_lookup(type, interned_text(getattribute_key, "__getattribute__"));
    if (lookup != nullptr && !(Py_IS_TYPE(lookup, &PyWrapperDescr_Type) &&
                               reinterpret_cast<PyWrapperDescrObject*>(lookup)->d_wrapped ==
                                   reinterpret_cast<void*>(PyObject_GenericGetAttr)))
        return HookedLookup::not_hooked;
    // The generic lookup with its AttributeError suppressed (as the
    // interpreter's own optional lookup runs it), then the hook's answer.
    PyObject* r = capi::generic_getattr_quiet(o.ptr(), name.ptr());
    if (r == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        *value = resolve(o, name);
    } else {
        *value = nb::steal(r);
    }
    return value->is_valid() ? HookedLookup::found : HookedLookup::missing;
}

nb::object optional_attr(nb::handle o, nb::handle name) {
    // The interpreter's optional lookup: an AttributeError the lookup would
    // raise is absorbed, for the generic lookup without being made at all
    // (a missing optional attribute costs no exception object).
    PyObject* r = nullptr;
    nb::object hooked;
    if (hooked_lookup(o, name, &hooked) != HookedLookup::not_hooked) return hooked;
#if PY_VERSION_HEX < 0x030C0000
    // A module's lookup before 3.12 made two formatted AttributeErrors for a
    // name it lacks. Its order, taken here where nothing else can answer: a
    // plain module with no such name on its type reads its dict, and a miss
    // there is final unless the module defines __getattr__ (which is left to
    // the interpreter's lookup below, and so called as it would be).
    if (PyModule_CheckExact(o.ptr()) && PyUnicode_CheckExact(name.ptr()) &&
        capi::type_lookup(Py_TYPE(o.ptr()), name.ptr()) == nullptr) {
        PyObject* dict = PyModule_GetDict(o.ptr());
        if (dict != nullptr) {
            if (PyObject* v = PyDict_GetItemWithError(dict, name.ptr())) return nb::borrow(v);
            if (PyErr_Occurred()) throw nb::python_error();
            static PyObject* const hook_name = PyUnicode_InternFromString("__getattr__");
            if (hook_name == nullptr) throw nb::python_error();
            if (PyDict_GetItemWithError(dict, hook_name) == nullptr) {
                if (PyErr_Occurred()) throw nb::python_error();
                return nb::object();
            }
        }
    }
#endif
    const int found = capi::optional_getattr(o.ptr(), name.ptr(), &r);
    if (found < 0) throw nb::python_error();
    if (found == 0) return nb::object();
    return nb::steal(r);
}

nb::object getattr_or(nb::handle o, nb::handle name, nb::handle fallback) {
    nb::object value = optional_attr(o, name);
    return value.is_valid() ? value : nb::borrow(fallback);
}

nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback) {
    // The name's interned str (made once per distinct name): a lookup by it
    // can hit the interpreter's per-type attribute cache, which a str made
    // afresh on every call never does.
    return getattr_or(o, nb::handle(rolling::interned_attr(name)), fallback);
}

nb::object int_of(nb::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object non_negative_int_or_none(nb::handle v) {
    nb::object n;
    try {
        n = int_of(v);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    if (compare(n, nb::int_(0), Py_LT)) return nb::none();
    return n;
}

namespace {
nb::object dict_get(nb::handle dict, nb::handle key, PyObject* fallback) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v ? v : fallback);
}
}  // namespace

nb::object mapping_get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, Py_None);
    return mapping.attr("get")(key);
}

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, fallback.ptr());
    return mapping.attr("get")(key, fallback);
}

nb::object rich_compare(nb::handle a, nb::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object field_value(nb::handle record, nb::handle key, nb::handle fallback, KeyedRecords keyed) {
    const bool by_key =
        keyed == KeyedRecords::dict ? PyDict_Check(record.ptr()) != 0 : is_mapping(record);
    if (by_key) return record.attr("get")(key, fallback);
    return getattr_or(record, key, fallback);
}

nb::object field_value(nb::handle record, const char* key, nb::handle fallback,
                       KeyedRecords keyed) {
    return field_value(record, nb::str(key), fallback, keyed);
}

nb::object type_name_of(nb::handle v) {
    return nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))), "__name__");
}

nb::object import_from(const char* module, const char* name) {
    nb::object mod = import(module);
    PyObject* obj = PyObject_GetAttrString(mod.ptr(), name);
    if (obj) return nb::steal(obj);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // A submodule of a package is found by importing it, as the statement does.
    std::string dotted = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(dotted.c_str());
    if (sub) return nb::steal(sub);
    {
        nb::python_error failed;
        // Only the absence of that very submodule means "no such name".
        if (!failed.matches(PyExc_ModuleNotFoundError) ||
            !nb::getattr(failed.value(), "name", nb::none()).equal(nb::str(dotted.c_str())))
            throw failed;
    }
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    nb::str where = file.is_none() ? nb::str("unknown location") : nb::str(file);
    nb::object message = nb::str("cannot import name {!r} from {!r} ({})")
                             .attr("format")(nb::str(name), nb::str(module), where);
    nb::object error = nb::handle(PyExc_ImportError)(message, nb::arg("name") = nb::str(module),
                                                     nb::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

}  // namespace brindlecap::py
