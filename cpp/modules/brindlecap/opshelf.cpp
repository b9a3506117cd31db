// The function store: operator entries by name, their parameter checks and
// the creation of operator instances, fresh or from a saved state.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/core/row_protocol.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

// After the interpreter's own header, which the toolkit includes.
#include <structmember.h>

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

using bp::contains;
using bp::dict_copy;
using bp::is_instance;
using bp::is_mapping;
using bp::truthy;

bool less(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_LT); }
bool equal(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_EQ); }

// Must match the name this module is imported under: `mod_attr` looks its attributes up through
// `sys.modules` with this string, so a different name would send the lookups to another module or
// to none.
const char* const kModule = "brindlecap.opshelf";

// ------------------------------------------------------------ small helpers

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()); }

// The module object, held from its import on.
bp::Held own_module;

// A module attribute, read at call time from the module that sys.modules holds
// under this module's name: from this module's own dictionary when that is
// this module, as the store asks for a few of them on every operator it
// makes; any other module in its place is read the general way.
nb::object mod_attr(nb::handle name) {
    // Interned once and kept in a static, so later calls hash no new string. `PyImport_GetModule`
    // returns a new reference, or null without an error when the name is not in `sys.modules`,
    // which is why the error state is tested apart from the pointer.
    static PyObject* const key = PyUnicode_InternFromString(kModule);
    if (!key) throw nb::python_error();
    nb::object loaded = nb::steal(PyImport_GetModule(key));
    if (PyErr_Occurred()) throw nb::python_error();
    if (loaded.is_valid() && own_module.is(loaded)) {
        // This lookup gives a borrowed reference and returns null both for a missing key and for a
        // failure; only `PyErr_Occurred` tells the two apart. The result is borrowed into an
        // owning object before it leaves the function.
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(loaded.ptr()), name.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
        // A name the dictionary lacks still goes through ordinary attribute access, so the caller
        // gets the interpreter's usual `AttributeError` or whatever a module-level `__getattr__`
        // supplies.
        return nb::getattr(loaded, name);
    }
    return nb::getattr(bp::loaded_module(kModule), name);
}

// mapping.get(key, default).
nb::object get_key(nb::handle mapping, nb::handle key, nb::handle dflt) {
    return bp::mapping_get(mapping, key, dflt);
}

nb::object get_item(nb::handle mapping, const char* key, nb::handle dflt) {
    return get_key(mapping, nb::str(key), dflt);
}

bool has_key(nb::handle mapping, const char* key) { return contains(mapping, nb::str(key)); }

// mapping[key]
nb::object item_of(nb::handle mapping, nb::handle key) {
    // `PyObject_GetItem` honours a mapping's own `__getitem__`, so code of the caller may run here
    // and its exception is passed on unchanged.
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// The two items of a (name, constraint) pair as a for-loop unpacks it: any
// iterable of exactly two items (an override may yield lists).
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    // An exact tuple is used as it is; anything else is drained into a new tuple first, so an
    // iterator that is passed in is used up. `t` keeps the items alive until the returned pair
    // holds its own references.
    nb::tuple t =
        nb::borrow<nb::tuple>(PyTuple_CheckExact(pair.ptr()) ? nb::borrow(pair) : nb::tuple(pair));
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n != 2) {
        if (n < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
        throw nb::python_error();
    }
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

// The store's own methods, held so that a method looked up on a store can be
// told apart from an override (on the instance or a subclass) by identity.
bp::Held own_get_entry, own_validate, own_inject, own_iter_constraints;

// The store's methods are nanobind functions, and one looked up on a store is
// nanobind's bound method, not the interpreter's: its function and instance
// are read where its type declares them (its `__func__` and `__self__`
// members), learnt once from a method bound at import.
struct BoundMethodLayout {
    // `func` and `self` are byte offsets into a bound method object. They stay -1 until `learn`
    // accepts a layout, and `is_own` reads through them only after the object's type has matched
    // `type`.
    bp::Held type;
    Py_ssize_t func = -1, self = -1;

    // Binds `method` to `instance` through its type's descriptor slot and searches the result for
    // the two pointers it must contain. Returning early leaves the layout unlearnt; `is_own` then
    // recognises only the interpreter's own method type, and the store falls back to ordinary
    // calls with the same outcome.
    void learn(nb::handle method, nb::handle instance) {
        descrgetfunc get = Py_TYPE(method.ptr())->tp_descr_get;
        if (!get) return;
        nb::object bound = nb::steal(get(method.ptr(), instance.ptr(), nullptr));
        if (!bound.is_valid()) throw nb::python_error();
        PyTypeObject* t = Py_TYPE(bound.ptr());
        Py_ssize_t f = -1, s = -1;
        for (PyMemberDef* m = t->tp_members; m && m->name; ++m) {
            // Only members stored as plain object pointers can be read the way `slot` reads them,
            // so a member of the same name with another storage kind is passed over.
            if (m->type != T_OBJECT_EX) continue;
            if (std::strcmp(m->name, "__func__") == 0) f = m->offset;
            if (std::strcmp(m->name, "__self__") == 0) s = m->offset;
        }
        // Only a layout that reads back as this very binding is used.
        if (f < 0 || s < 0 || slot(bound.ptr(), f) != method.ptr() ||
            slot(bound.ptr(), s) != instance.ptr())
            return;
        type.set(reinterpret_cast<PyObject*>(t));
        func = f;
        self = s;
    }
    // Returns the raw pointer stored in `o`, with no reference added; it is good only while `o`
    // lives and keeps that member. The offset must come from the type of `o` itself.
    static PyObject* slot(PyObject* o, Py_ssize_t offset) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset);
    }
} bound_layout;

// Whether `bound` (a method looked up on `self`) is the store's own function
// `own` bound to self: the C++ body is then run without the call machinery.
bool is_own(nb::handle bound, const bp::Held& own, nb::handle self) {
    // A false answer costs speed, not correctness, because callers then call the bound object they
    // looked up. A wrong true would silently skip an override, so both the function and the
    // instance must match by identity.
    PyObject* b = bound.ptr();
    if (PyMethod_Check(b))
        return own.is(PyMethod_GET_FUNCTION(b)) && PyMethod_GET_SELF(b) == self.ptr();
    // The exact type test has to come before the slot reads: the offsets mean nothing in an object
    // of any other type.
    if (!bound_layout.type.is(reinterpret_cast<PyObject*>(Py_TYPE(b)))) return false;
    return own.is(BoundMethodLayout::slot(b, bound_layout.func)) &&
           BoundMethodLayout::slot(b, bound_layout.self) == self.ptr();
}

// ------------------------------------------------------------ shape values

nb::object coerce_shape_int(nb::handle value) {
    // `bool` is a subclass of `int`, so without this test `True` would turn into a size of 1.
    if (value.is_none() || PyBool_Check(value.ptr())) return nb::none();
    nb::object result;
    try {
        // Follows Python's `int()`: "12" gives 12 and 3.9 gives 3, while text such as "abc" or a
        // NaN raises one of the two errors caught below and counts as not set. Other exceptions,
        // such as the `OverflowError` for infinity, reach the caller.
        result = bp::builtin("int")(value);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    // Only sizes above zero are kept. 0, -5 and also 0.5, which `int()` cuts to 0, all become
    // null.
    if (!less(nb::int_(0), result)) return nb::none();
    return result;
}

// ------------------------------------------------------------ parameter schemas

nb::object catalog_param_dict(nb::handle item, nb::handle default_name) {
    nb::dict copy;
    // Works on a copy, so that filling in a name or type does not alter the catalogue's own
    // record. An item that is neither a mapping nor text yields null, which `catalog_param_schema`
    // takes as a sign to drop it.
    if (is_mapping(item)) {
        copy = dict_copy(item);
    } else if (is_text(item)) {
        // Bare text is shorthand for the type: "int" under the default name "window" becomes type
        // "int", name "window".
        copy["type"] = item;
    } else {
        return nb::none();
    }
    nb::object name = get_item(copy, "name", nb::none());
    // A missing, empty or non-text name is replaced, so each mapping returned carries a name under
    // "name", which `param_constraints` needs in order not to skip it.
    if (!is_text(name) || !truthy(name)) copy["name"] = default_name;
    nb::object type = get_item(copy, "type", nb::none());
    // Only non-empty text counts as a type. Any other value, a list included, is overwritten
    // below.
    if (is_text(type) && truthy(type)) return copy;
    // The guess rests on the default name, not on a name the item brought along: "data_0" gives
    // type "data", while "param_0" or "window" gives "string".
    bool data = truthy(nb::str(default_name).attr("startswith")("data_"));
    copy["type"] = nb::str(data ? "data" : "string");
    return copy;
}

// Turns a catalogue schema, either a mapping or a list or tuple, into a list of parameter
// mappings, then adds inputs until their number reaches `arity`. Any other kind of schema counts
// as empty, so the result may consist of added inputs alone.
nb::list catalog_param_schema(nb::handle raw_schema, nb::handle function_type, nb::handle arity) {
    nb::list out;
    if (is_mapping(raw_schema)) {
        for (nb::handle key : raw_schema) {
            // In the mapping form the key serves as the default name; a "name" inside the item
            // takes precedence over it.
            nb::object conv = catalog_param_dict(raw_schema[key], bp::str_of(key));
            if (!conv.is_none()) out.append(conv);
        }
    } else if (PyList_Check(raw_schema.ptr()) || PyTuple_Check(raw_schema.ptr())) {
        long long i = 0;
        for (nb::handle item : raw_schema) {
            nb::object conv = catalog_param_dict(item, bp::Message().lit("param_").num(i).build());
            if (!conv.is_none()) out.append(conv);
            // The counter moves on even when an item was dropped, so default names follow the
            // position in the source: if the second of three items is unusable, the third is still
            // "param_2".
            ++i;
        }
    }
    long long declared = 0;
    for (nb::handle p : out) {
        nb::object t = get_item(p, "type", nb::none());
        // Only these two type words count as inputs; settings such as "int" or "string" do not
        // count towards the arity.
        if (equal(t, nb::str("data")) || equal(t, nb::str("filtration"))) ++declared;
    }
    long long want = 0;
    // A null or zero arity asks for no inputs and leaves `want` at 0. Anything else passes through
    // `int()` first, so a text "2" from a catalogue works too.
    if (!arity.is_none() && truthy(arity)) want = bp::int64_of(bp::builtin("int")(arity), "arity");
    // Each missing input becomes a new parameter mapping: the count is bounded
    // by what any operator can take before it sizes the list, and no operator
    // takes fewer than no inputs (nor could the count of missing ones be
    // formed from an arity near the lowest integer).
    if (want < 0)
        bp::raise(bp::ValueError(), bp::Message().lit("arity must be at least 0, got ").num(want));
    if (want > brindlecap::ops::kMaxArity)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("arity must be at most ")
                                        .num(brindlecap::ops::kMaxArity)
                                        .lit(", got ")
                                        .num(want));
    // Both terms are now bounded, so the subtraction cannot overflow. A schema that already
    // declares as many inputs as the arity, or more, is returned as it stands; surplus inputs are
    // not removed.
    long long missing = want - declared;
    if (missing <= 0) return out;
    nb::str data_type(equal(function_type, nb::str("filtration")) ? "filtration" : "data");
    // Worked example: arity 2 with the parameters x (data) and window (int) gives `declared` 1 and
    // `missing` 1, so a single pass with `i` = 1 inserts "data_1" at index 1 and the order is x,
    // data_1, window.
    for (long long i = declared; i < declared + missing; ++i) {
        nb::dict rec;
        rec["name"] = bp::Message().lit("data_").num(i).build();
        rec["type"] = data_type;
        out.attr("insert")(i, rec);
    }
    return out;
}

// The (name, constraint) pairs of any schema form.
nb::list param_constraints(nb::handle schema) {
    nb::list pairs;
    if (schema.is_none()) return pairs;
    if (is_mapping(schema)) {
        // This form hands over the schema's own constraint objects, uncopied and whatever their
        // type, so users of the pairs must not write to them.
        for (nb::handle key : schema) pairs.append(nb::make_tuple(key, schema[key]));
        return pairs;
    }
    // Tested before iterating, so that any falsy schema, even one that cannot be iterated, means
    // no parameters instead of an error.
    if (!truthy(schema)) return pairs;
    for (nb::handle el : schema) {
        if (is_mapping(el)) {
            nb::object name = get_key(el, BRINDLECAP_NAME("name"), nb::none());
            // Elements without a usable name are skipped silently; no keyword could be matched to
            // them.
            if (!truthy(name)) continue;
            // dict(el): for an exact dict its plain copy
            nb::dict c = PyDict_CheckExact(el.ptr()) ? nb::steal<nb::dict>(PyDict_Copy(el.ptr()))
                                                     : dict_copy(el);
            if (!c.is_valid()) throw nb::python_error();
            // c is a new exact dict: c.pop("name", None) is this removal.
            const int had = PyDict_Contains(c.ptr(), BRINDLECAP_NAME("name").ptr());
            if (had < 0 || (had && PyDict_DelItem(c.ptr(), BRINDLECAP_NAME("name").ptr()) < 0))
                throw nb::python_error();
            // The name travels as the first item of the pair, so the constraint copy no longer
            // holds it. The element in the schema keeps its "name", because only the copy was
            // changed.
            pairs.append(nb::make_tuple(name, c));
            continue;
        }
        // An element that is not a mapping is read by its attributes and rebuilt as a constraint
        // dict, so the checks later deal with one form. Absent attributes read as null.
        nb::object name = nb::getattr(el, "name", nb::none());
        if (!truthy(name)) continue;
        nb::dict c;
        c["type"] = nb::getattr(el, "type", nb::none());
        // `has_default` separates a default that is null from no default at all. Without that flag
        // a null default cannot be told from a missing one, so it is left out and the parameter
        // stays required.
        if (truthy(nb::getattr(el, "has_default", nb::bool_(false)))) {
            c["default"] = nb::getattr(el, "default", nb::none());
        } else {
            nb::object d = nb::getattr(el, "default", nb::none());
            if (!d.is_none()) c["default"] = d;
        }
        for (const char* bound : {"min", "max"}) {
            nb::object b = nb::getattr(el, bound, nb::none());
            // A null bound must be left out, not stored: `check_value` asks whether the key is
            // present and would otherwise compare the value with null.
            if (!b.is_none()) c[bound] = b;
        }
        pairs.append(nb::make_tuple(name, c));
    }
    return pairs;
}

[[noreturn]] void param_error(const bp::Message& m) { bp::raise(bp::ValueError(), m); }

// What the check does with a parameter, by its type word.
enum class ParamKind : std::uint8_t { Input, Int, Float, String, Bool, Unchecked };

// The checks of one parameter's value, in their order, against a constraint
// that answers has_min()/min(), has_max()/max() and has_values()/values().
template <class Constraint>
void check_value(nb::handle name, nb::handle value, ParamKind kind, const Constraint& c) {
    // Needed because `PyLong_Check` accepts `True` and `False`; the number cases below use it to
    // refuse them.
    const bool is_bool = PyBool_Check(value.ptr());
    // Both limits are inclusive: with min 2 and max 10, the values 2 and 10 pass while 1 and 11
    // raise. It runs only after the type test, so the value on the left of each comparison is
    // known to be a number.
    auto bounds = [&]() {
        if (c.has_min() && less(value, c.min()))
            param_error(bp::Message()
                            .lit("Parameter '")
                            .str(name)
                            .lit("' value ")
                            .str(value)
                            .lit(" below minimum ")
                            .str(c.min()));
        if (c.has_max() && bp::compare(value, c.max(), Py_GT))
            param_error(bp::Message()
                            .lit("Parameter '")
                            .str(name)
                            .lit("' value ")
                            .str(value)
                            .lit(" above maximum ")
                            .str(c.max()));
    };
    // Always ends in an exception, because `param_error` does not return. Code after a call to it
    // can therefore rely on the type having matched.
    auto wrong_type = [&](const char* want) {
        param_error(bp::Message()
                        .lit("Parameter '")
                        .str(name)
                        .lit("' must be ")
                        .lit(want)
                        .lit(", got ")
                        .str(bp::type_name_of(value)));
    };
    switch (kind) {
        case ParamKind::Int:
            if (!PyLong_Check(value.ptr()) || is_bool) wrong_type("int");
            bounds();
            break;
        case ParamKind::Float:
            // An int is accepted where a float is wanted and is passed on as an int; the check
            // converts nothing.
            if ((!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) || is_bool)
                wrong_type("float");
            // Must precede `bounds`: a NaN compares false with both limits and would slip through
            // them, and an infinity would pass wherever the limit on its side is absent.
            if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr())))
                param_error(
                    bp::Message().lit("Parameter '").str(name).lit("' cannot be NaN or infinity"));
            bounds();
            break;
        case ParamKind::String:
            if (!is_text(value)) wrong_type("string");
            // The allowed values are consulted only for strings, and only when the constraint has
            // a "values" key.
            if (c.has_values() && !contains(c.values(), value))
                param_error(bp::Message()
                                .lit("Parameter '")
                                .str(name)
                                .lit("' value '")
                                .str(value)
                                .lit("' not in allowed values ")
                                .str(c.values()));
            break;
        case ParamKind::Bool:
            if (!is_bool) wrong_type("bool");
            break;
        case ParamKind::Input:
        case ParamKind::Unchecked:
            break;
    }
}

// A constraint as any mapping: every question asks the mapping again, as the
// check is written for a mapping a caller may have made.
struct MappingConstraint {
    // A borrowed handle: the caller must keep the constraint alive during the check, as
    // `validate_and_apply_defaults` does with its local `constraint`.
    nb::handle c;
    bool has(nb::handle key) const { return contains(c, key); }
    bool has_min() const { return has(BRINDLECAP_NAME("min")); }
    bool has_max() const { return has(BRINDLECAP_NAME("max")); }
    bool has_values() const { return has(BRINDLECAP_NAME("values")); }
    nb::object min() const { return item_of(c, BRINDLECAP_NAME("min")); }
    nb::object max() const { return item_of(c, BRINDLECAP_NAME("max")); }
    nb::object values() const { return item_of(c, BRINDLECAP_NAME("values")); }
};

// Goes over the schema twice, first to learn the allowed names and then to fill in defaults and
// check values. `kwargs` stays untouched and the result is always a new dict, which
// `create_instance` relies on when it fills that dict in place.
nb::dict validate_and_apply_defaults(nb::handle self, nb::handle entry, nb::handle kwargs) {
    // dict(kwargs); for a plain dict its plain copy.
    nb::dict copy = PyDict_CheckExact(kwargs.ptr()) ? nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()))
                                                    : dict_copy(kwargs);
    if (!copy.is_valid()) throw nb::python_error();
    nb::object schema = nb::getattr(entry, BRINDLECAP_NAME("param_schema"));
    // Looked up on the instance, so that an override in a subclass or on the object itself decides
    // which parameters exist.
    nb::object pairs_of = nb::getattr(self, BRINDLECAP_NAME("_iter_param_constraints"));
    // The store's own iteration is a pure function of the schema: called
    // directly, as a list, without its method call and iterator.
    const bool own_pairs = is_own(pairs_of, own_iter_constraints, self);
    // Produces the pairs anew at each call. It is called once per pass, since an override may
    // return an iterator that the first pass has already used up.
    auto pairs = [&]() -> nb::object {
        return own_pairs ? nb::object(param_constraints(schema)) : pairs_of(schema);
    };

    PyObject* allowed_set = PySet_New(nullptr);
    if (!allowed_set) throw nb::python_error();
    nb::object allowed = nb::steal(allowed_set);
    for (nb::handle pair : pairs())
        if (PySet_Add(allowed_set, unpack_pair(pair).first.ptr()) < 0) throw nb::python_error();
    // The shape keywords are supplied by the store and need not appear in a schema, so they are
    // never counted as unknown.
    nb::object shape = mod_attr(BRINDLECAP_NAME("ENGINE_SHAPE_KWARGS"));
    nb::list unknown;
    for (nb::handle key : copy.keys())
        if (!contains(allowed, key) && !contains(shape, key)) unknown.append(key);
    // Sorting gives the error message a stable order, whatever the order of the caller's keywords.
    unknown.sort();
    // Only this family refuses unknown keywords. For other families they stay in `copy` and travel
    // on to the factory, which accepts or rejects them itself.
    if (equal(nb::getattr(entry, BRINDLECAP_NAME("family")), BRINDLECAP_NAME("virtualization")) &&
        nb::len(unknown) > 0) {
        param_error(bp::Message()
                        .lit("Unknown parameter(s) for '")
                        .str(nb::getattr(entry, "name"))
                        .lit("': ")
                        .str(nb::str(", ").attr("join")(unknown)));
    }

    nb::handle k_default = BRINDLECAP_NAME("default");
    for (nb::handle pair_h : pairs()) {
        std::pair<nb::object, nb::object> pair = unpack_pair(pair_h);
        nb::object name = pair.first, constraint = pair.second;
        nb::object type = get_key(constraint, BRINDLECAP_NAME("type"), nb::none());
        // Input parameters are data, not settings: they get no default, are not required here and
        // are not checked. A type given as a list is treated the same way.
        if (PyList_Check(type.ptr()) || equal(type, BRINDLECAP_NAME("data")) ||
            equal(type, BRINDLECAP_NAME("filtration")))
            continue;
        // A default is stored first and then checked like a given value. With type "int", min 2
        // and default 10, no keyword yields 10, whereas a default of 1 would raise the
        // below-minimum error.
        if (!contains(copy, name)) {
            if (contains(constraint, k_default))
                copy[name] = item_of(constraint, k_default);
            else
                param_error(bp::Message().lit("Missing required parameter '").str(name).lit("'"));
        }
        nb::object value = item_of(copy, name);
        // A parameter whose default is null has no value unless one is given:
        // null is its legitimate "not set" value and is not type-checked.
        if (value.is_none() && contains(constraint, k_default) &&
            item_of(constraint, k_default).is_none())
            continue;
        // Type words outside the four tested below stay unchecked, so an unfamiliar type lets its
        // value through as given.
        ParamKind kind = ParamKind::Unchecked;
        if (equal(type, BRINDLECAP_NAME("int")))
            kind = ParamKind::Int;
        else if (equal(type, BRINDLECAP_NAME("float")))
            kind = ParamKind::Float;
        else if (equal(type, BRINDLECAP_NAME("string")))
            kind = ParamKind::String;
        else if (equal(type, BRINDLECAP_NAME("bool")))
            kind = ParamKind::Bool;
        check_value(name, value, kind, MappingConstraint{constraint});
    }
    return copy;
}

// Gives the widest span over all int parameters with "window" in their name. With limits 2 to 10
// on one and 5 to 60 on another the result is (2, 60). Stateless entries, and those without such a
// parameter, give null.
nb::object get_window_range(nb::handle self, nb::handle name) {
    nb::object entry = self.attr("get_entry")(name);
    if (!truthy(nb::getattr(entry, "stateful"))) return nb::none();
    nb::list mins, maxs;
    for (nb::handle pair_h :
         self.attr("_iter_param_constraints")(nb::getattr(entry, "param_schema"))) {
        std::pair<nb::object, nb::object> pair = unpack_pair(pair_h);
        nb::object pname = pair.first, c = pair.second;
        // A substring test on the name, so "long_window" counts as well as "window".
        if (!contains(pname, nb::str("window"))) continue;
        if (!equal(get_item(c, "type", nb::none()), nb::str("int"))) continue;
        // A parameter with only one of the limits is left out altogether, so both lists draw on
        // the same parameters and are empty together.
        if (!has_key(c, "min") || !has_key(c, "max")) continue;
        mins.append(c["min"]);
        maxs.append(c["max"]);
    }
    // Python's `min` and `max` raise on an empty list, so this case has to be answered first.
    if (nb::len(mins) == 0) return nb::none();
    return nb::make_tuple(bp::builtin("min")(mins), bp::builtin("max")(maxs));
}

// ------------------------------------------------------------ modules and factories

nb::object import_catalog_module(nb::handle module_path) {
    // The test comes before the import because importing runs the module's code. The error raised
    // is a kind of `ImportError`, so `entry_from_catalog_payload` treats a refused module like an
    // absent one and leaves the entry without a factory.
    nb::object retired = mod_attr(BRINDLECAP_NAME("is_retired_source_runtime_transform_module"));
    if (truthy(retired(module_path)))
        bp::raise(PyExc_ModuleNotFoundError,
                  "SDK packaged runtime-transform module is required; source-tree "
                  "runtime-transform metadata is not executable by the SDK");
    return bp::module_attr("importlib", "import_module")(module_path);
}

// Tells whether `factory` can take `name` as a keyword, either by a parameter of that name or
// through `**kwargs`. `create_instance` uses it to decide whether a `TypeError` may stem from the
// added "N_alloc".
bool factory_accepts_kwarg(nb::handle factory, nb::handle name) {
    nb::object sig;
    try {
        sig = bp::resolve("inspect.signature")(factory);
    } catch (nb::python_error& e) {
        // Some callables have no readable signature. They count as accepting the keyword, so
        // `create_instance` reports the first error instead of trying a second call.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return true;
        throw;
    }
    nb::object params = sig.attr("parameters");
    if (contains(params, name)) return true;
    nb::object var_keyword = nb::borrow(bp::cached("inspect.Parameter.VAR_KEYWORD"));
    for (nb::handle p : params.attr("values")())
        if (equal(p.attr("kind"), var_keyword)) return true;
    return false;
}

// ------------------------------------------------------------ store operations

nb::object get_entry(nb::handle self, nb::handle name) {
    nb::object entries = nb::getattr(self, BRINDLECAP_NAME("_entries"));
    // A name that is a plain str in a plain dict: its one lookup answers both
    // whether it is there and what it is (no code of the caller's can run).
    if (PyDict_CheckExact(entries.ptr()) && PyUnicode_CheckExact(name.ptr())) {
        // A miss without an error falls through to the general path below, which raises the
        // unknown-function error; this shortcut never reports a missing name itself.
        PyObject* found = PyDict_GetItemWithError(entries.ptr(), name.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (!contains(entries, name))
        bp::raise(mod_attr(BRINDLECAP_NAME("UnknownFunctionError")),
                  bp::Message().lit("Unknown function: '").str(name).lit("'"));
    return entries[name];
}

void store_init(nb::handle self, nb::handle n_alloc, nb::handle a) {
    nb::setattr(self, "_entries", nb::dict());
    nb::dict by_type;
    // Sorting the set gives `_by_type` a fixed key order: aggregation, filtration, reduction,
    // rotation with the module's own set.
    nb::list types =
        nb::list(bp::builtin("sorted")(mod_attr(BRINDLECAP_NAME("VALID_FUNCTION_TYPES"))));
    for (nb::handle t : types) by_type[t] = nb::list();
    nb::setattr(self, "_by_type", by_type);
    nb::setattr(self, "data_types", nb::list());
    nb::setattr(self, "plugins", nb::list());
    nb::setattr(self, "_plugin_templates", nb::dict());
    // Unusable sizes are stored as null instead of raising, so a store made with `N_alloc=0`
    // behaves like one made without it.
    nb::setattr(self, "N_alloc", coerce_shape_int(n_alloc));
    nb::setattr(self, "A", coerce_shape_int(a));
}

// All checks run before the first write, so an entry that fails one leaves the store's tables as
// they were.
void store_add(nb::handle self, nb::handle entry) {
    nb::object name = nb::getattr(entry, "name");
    nb::object type = nb::getattr(entry, "function_type");
    nb::object status = nb::getattr(entry, "status");
    if (!truthy(name)) bp::raise(bp::ValueError(), "name must be non-empty");
    nb::object types = mod_attr(BRINDLECAP_NAME("VALID_FUNCTION_TYPES"));
    if (!contains(types, type))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("function_type must be one of ")
                                        .str(types)
                                        .lit(", got '")
                                        .str(type)
                                        .lit("'"));
    nb::object statuses = mod_attr(BRINDLECAP_NAME("VALID_STATUSES"));
    if (!contains(statuses, status))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("status must be one of ")
                                        .str(statuses)
                                        .lit(", got '")
                                        .str(status)
                                        .lit("'"));
    nb::object entries = nb::getattr(self, "_entries");
    // A name is never replaced. The status of the existing entry picks the error: approved gives
    // the invalid-state error, anything else the duplicate error. As "approved" is the default
    // status, adding a default-made entry twice raises the former.
    if (contains(entries, name)) {
        nb::object existing = entries[name];
        if (equal(nb::getattr(existing, "status"), nb::str("approved")))
            bp::raise(mod_attr(BRINDLECAP_NAME("InvalidFunctionStateError")),
                      bp::Message()
                          .lit("Function '")
                          .str(name)
                          .lit("' is approved and cannot be resubmitted"));
        bp::raise(mod_attr(BRINDLECAP_NAME("DuplicateFunctionError")),
                  bp::Message().lit("Function '").str(name).lit("' is already registered"));
    }
    nb::object by_type = nb::getattr(self, "_by_type");
    // `_by_type` was filled when the store was made, while the valid types are read now, so a type
    // allowed since then still needs its list.
    if (!contains(by_type, type)) by_type[type] = nb::list();
    // The two tables belong together: each name added here goes into `_entries` and into one list
    // of `_by_type`. Code that adds or removes entries has to update both.
    entries[name] = entry;
    by_type[type].attr("append")(name);
}

// The store's shape values `n_alloc` and `a` (not both null) added to `kw`
// where it lacks them: "A" for a reduction only.
void fill_shape_kwargs(nb::handle entry, nb::handle kw, nb::handle n_alloc, nb::handle a) {
    nb::handle k_n_alloc = BRINDLECAP_NAME("N_alloc"), k_a = BRINDLECAP_NAME("A");
    // A value the caller passed takes precedence over the store's, and a null shape value is never
    // written.
    if (!contains(kw, k_n_alloc) && !n_alloc.is_none()) kw[k_n_alloc] = n_alloc;
    if (equal(nb::getattr(entry, BRINDLECAP_NAME("function_type")), BRINDLECAP_NAME("reduction")) &&
        !contains(kw, k_a) && !a.is_none())
        kw[k_a] = a;
}

nb::object inject_shape_kwargs(nb::handle self, nb::handle entry, nb::handle /*factory*/,
                               nb::handle kwargs) {
    nb::object n_alloc = nb::getattr(self, BRINDLECAP_NAME("N_alloc"));
    nb::object a = nb::getattr(self, BRINDLECAP_NAME("A"));
    // With nothing to add, the very object passed in is returned, not a copy. A caller that wants
    // to change the result must copy it first, as `create_instance` does whenever `fresh` is
    // false.
    if (n_alloc.is_none() && a.is_none()) return nb::borrow(kwargs);
    nb::dict copy = dict_copy(kwargs);
    fill_shape_kwargs(entry, copy, n_alloc, a);
    return copy;
}

// The same, into `kw` itself: a dict of the caller's own that nothing else
// holds, so that a copy of it would be all the difference.
void inject_shape_kwargs_into(nb::handle self, nb::handle entry, nb::handle kw) {
    nb::object n_alloc = nb::getattr(self, BRINDLECAP_NAME("N_alloc"));
    nb::object a = nb::getattr(self, BRINDLECAP_NAME("A"));
    // Writes straight into the caller's dict, so it suits only one that no override or outside
    // code can still hold; `fresh` in `create_instance` records exactly that.
    if (!n_alloc.is_none() || !a.is_none()) fill_shape_kwargs(entry, kw, n_alloc, a);
}

// factory(**kw), the keywords handed over as the dict they are in.
nb::object call_with_keywords(nb::handle factory, nb::handle kw) {
    nb::tuple no_args;
    // Passes the dict as the keyword arguments with an empty positional tuple. A null result means
    // an exception is set, and it is thrown so that callers can examine its type.
    PyObject* r = PyObject_Call(factory.ptr(), no_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Finds the entry, checks the keywords, loads the factory if needed, adds the store's shape values
// and calls the factory. Each overridable step is looked up on `self`; the C++ body is called
// directly only when `is_own` shows that no override is in place.
nb::object create_instance(nb::handle self, nb::handle name, nb::kwargs kwargs) {
    nb::object get_entry_m = nb::getattr(self, BRINDLECAP_NAME("get_entry"));
    nb::object entry =
        is_own(get_entry_m, own_get_entry, self) ? get_entry(self, name) : get_entry_m(name);
    nb::object ftype = nb::getattr(entry, BRINDLECAP_NAME("function_type"));
    // Refused before any check or import, so a filtration entry never has its factory loaded by
    // this method.
    if (equal(ftype, BRINDLECAP_NAME("filtration")))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("Cannot create instance for filtration function '")
                                       .str(name)
                                       .lit("' -- use FiltrationOperator dispatch instead"));
    nb::object validate_m = nb::getattr(self, BRINDLECAP_NAME("_validate_and_apply_defaults"));
    // The store's own check returns a new dict that nothing else holds: the
    // steps below may then fill it in place instead of copying it again.
    bool fresh = is_own(validate_m, own_validate, self);
    nb::object checked = fresh ? nb::object(validate_and_apply_defaults(self, entry, kwargs))
                               : validate_m(entry, kwargs);

    nb::object factory = nb::getattr(entry, BRINDLECAP_NAME("factory"));
    // The class is imported at first use and then stored on the entry, so later calls skip the
    // import. Entries are shared with stores made by `with_shape`, which therefore benefit too.
    if (factory.is_none()) {
        nb::object module_path = nb::getattr(entry, "module_path");
        nb::object class_name = nb::getattr(entry, "class_name");
        if (!truthy(module_path) || !truthy(class_name))
            bp::raise(bp::RuntimeError(), bp::Message()
                                              .lit("Function '")
                                              .str(name)
                                              .lit("' has no SDK-local factory metadata"));
        nb::object module = mod_attr(BRINDLECAP_NAME("_import_catalog_module"))(module_path);
        factory = nb::getattr(module, nb::str(class_name));
        nb::setattr(entry, "factory", factory);
    }

    nb::handle k_n_alloc = BRINDLECAP_NAME("N_alloc");
    bool rotation = equal(ftype, BRINDLECAP_NAME("rotation"));
    bool added_n_alloc = false;
    if (rotation || equal(ftype, BRINDLECAP_NAME("reduction"))) {
        // Remembers whether "N_alloc" came from the caller or a schema default. Only a value added
        // by the injection step may be taken away again after a failed call.
        bool had = contains(checked, k_n_alloc);
        nb::object inject_m = nb::getattr(self, BRINDLECAP_NAME("_inject_shape_kwargs"));
        if (!is_own(inject_m, own_inject, self)) {
            checked = inject_m(entry, factory, checked);
            // An override may return any mapping and keep a reference to it, so the result is
            // copied before it serves as the keyword dict.
            fresh = false;
        } else if (fresh) {
            inject_shape_kwargs_into(self, entry, checked);
        } else {
            checked = inject_shape_kwargs(self, entry, factory, checked);
        }
        added_n_alloc = !had && contains(checked, k_n_alloc);
    }
    // The keywords handed to the constructor are a dict of this call's own.
    nb::dict kw = fresh ? nb::borrow<nb::dict>(checked) : dict_copy(checked);
    try {
        return call_with_keywords(factory, kw);
    } catch (nb::python_error& e) {
        // A retry needs all four conditions: a `TypeError`, a rotation, an "N_alloc" added by this
        // call, and a factory that does not take it. The signature is inspected last, only when
        // the rest holds. Anything else passes on the first error.
        if (!e.matches(PyExc_TypeError) || !rotation || !added_n_alloc ||
            factory_accepts_kwarg(factory, k_n_alloc))
            throw;
    }
    // For example, a store with N_alloc 8 first calls a rotation factory with window=5, N_alloc=8;
    // if that factory takes only `window`, the second call passes window=5 alone. An error from
    // this second call goes to the caller.
    if (PyDict_DelItem(kw.ptr(), k_n_alloc.ptr()) < 0) throw nb::python_error();
    return call_with_keywords(factory, kw);
}

// Checks the state before building anything, then creates the instance in the normal way and hands
// it the validated payload. `kwargs` go through the same defaults and checks as in
// `create_instance`, and an instance whose restore fails is never returned.
nb::object create_instance_from_state(nb::handle self, nb::handle name, nb::handle state,
                                      nb::kwargs kwargs) {
    nb::object entry = self.attr("get_entry")(name);
    nb::object log = mod_attr(BRINDLECAP_NAME("log_function_state_restore_rejected"));
    nb::object error_cls = mod_attr(BRINDLECAP_NAME("InvalidFunctionStateError"));
    nb::object version = nb::getattr(entry, "function_version");
    if (!truthy(nb::getattr(entry, "stateful"))) {
        // The error object is built first and raised afterwards, so that the log call can read its
        // fields.
        nb::object err = error_cls(
            bp::Message().lit("Function '").str(name).lit("' is stateless").build(),
            nb::arg("function_name") = name, nb::arg("expected_function_version") = version,
            nb::arg("state_type") = bp::type_name_of(state),
            nb::arg("reason") = "stateless_function");
        log(err);
        bp::raise_instance(err);
    }
    nb::object payload;
    try {
        payload = mod_attr(BRINDLECAP_NAME("validate_function_state"))(
            state, nb::arg("expected_name") = name, nb::arg("expected_version") = version);
    } catch (nb::python_error& e) {
        // Only a rejection of the state is logged; other exceptions from the validator pass
        // through unlogged. Both kinds are rethrown as they are.
        if (e.matches(error_cls)) log(bp::caught_value(e));
        throw;
    }
    // Called through the instance, so an overridden `create_instance` also serves restored
    // operators.
    nb::object instance = self.attr("create_instance")(name, **kwargs);
    try {
        instance.attr("set_state")(payload);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt is no failed restore
        nb::object cause = bp::caught_value(e);
        // Callers see one error class for a failed restore, whatever `set_state` raised; the
        // original exception supplies the text and is handed on as context.
        bp::raise_with_context(error_cls,
                               bp::Message()
                                   .lit("Failed to restore state for function '")
                                   .str(name)
                                   .lit("': ")
                                   .str(cause)
                                   .build(),
                               cause);
    }
    return instance;
}

// Makes a second store of the same class with other shape values. The constructor of a subclass
// must therefore accept the keywords `N_alloc` and `A`. A null argument keeps the present value,
// so this method cannot clear one with null.
nb::object with_shape(nb::handle self, nb::handle n_alloc, nb::handle a) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    nb::object new_n = n_alloc.is_none() ? nb::getattr(self, "N_alloc") : nb::borrow(n_alloc);
    nb::object new_a = a.is_none() ? nb::getattr(self, "A") : nb::borrow(a);
    nb::object store = cls(nb::arg("N_alloc") = new_n, nb::arg("A") = new_a);
    // The tables are shared, not copied: an entry added to either store appears in both. Only the
    // shape values differ between them.
    for (const char* table : {"_entries", "_by_type", "data_types", "plugins", "_plugin_templates"})
        nb::setattr(store, table, nb::getattr(self, table));
    return store;
}

// ------------------------------------------------------------ default store

nb::object import_opcodex() {
    nb::object load;
    try {
        // Any `ImportError`, or a loader without the expected function, means that there is no
        // catalogue and gives null. Errors of another kind raised while importing are passed on.
        nb::object loader = bp::import("brindlecap._opcodex_loader");
        if (!nb::hasattr(loader, "load_opcodex")) return nb::none();
        load = nb::getattr(loader, "load_opcodex");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) return nb::none();
        throw;
    }
    nb::object catalog;
    try {
        catalog = load();
    } catch (nb::python_error& e) {
        // A `RuntimeError` from the loader is likewise read as no catalogue; all other failures
        // propagate.
        if (e.matches(PyExc_RuntimeError)) return nb::none();
        throw;
    }
    // An empty or non-mapping result is treated as absent, so `build_default_store` has a single
    // null test to make.
    if (is_mapping(catalog) && nb::len(catalog) > 0) return catalog;
    return nb::none();
}

// Any falsy value, not just a missing key, selects the fallback: an empty "status" becomes
// "approved". Other values are turned into text.
nb::object text_or(nb::handle payload, const char* key, nb::handle fallback) {
    nb::object v = get_item(payload, key, nb::none());
    return truthy(v) ? nb::object(bp::str_of(v)) : nb::borrow(fallback);
}

// Zero is falsy and so gives way to the fallback: a "function_version" of 0 becomes 1. Text that
// `int()` cannot read raises.
nb::object int_or(nb::handle payload, const char* key, long long fallback) {
    nb::object v = get_item(payload, key, nb::none());
    return truthy(v) ? bp::builtin("int")(v) : nb::object(nb::int_(fallback));
}

// Builds one entry from a catalogue record, with defaults for whatever is missing. The helpers and
// the entry class are read from the module at call time, so a replacement set on the module is
// used.
nb::object entry_from_catalog_payload(nb::handle token_name, nb::handle payload) {
    nb::str empty("");
    nb::object module_path = text_or(payload, "module_path", empty);
    nb::object class_name = text_or(payload, "class_name", empty);
    nb::object function_type = text_or(payload, "function_type", empty);
    nb::object arity = int_or(payload, "arity", 0);

    nb::object factory = nb::none();
    if (truthy(module_path) && truthy(class_name)) {
        nb::object module;
        bool loaded = true;
        try {
            module = mod_attr(BRINDLECAP_NAME("_import_catalog_module"))(module_path);
        } catch (nb::python_error& e) {
            // An import failure does not lose the entry: it is kept with its path and class name
            // but a null factory, and `create_instance` tries the import again on first use. Other
            // errors raised by the module's code are not absorbed here.
            if (!e.matches(PyExc_ImportError)) throw;
            loaded = false;
        }
        // A module that lacks the class also leaves the factory null instead of raising.
        if (loaded) factory = nb::getattr(module, nb::str(class_name), nb::none());
    }
    nb::object family = text_or(payload, "family", empty);
    nb::object subfamily = text_or(payload, "subfamily", token_name);
    nb::object schema = mod_attr(BRINDLECAP_NAME("_catalog_param_schema"))(
        get_item(payload, "param_schema", nb::none()), nb::arg("function_type") = function_type,
        nb::arg("arity") = arity);
    nb::object stateful = nb::bool_(truthy(get_item(payload, "stateful", nb::bool_(false))));
    nb::object status = text_or(payload, "status", nb::str("approved"));
    nb::object version = int_or(payload, "function_version", 1);
    nb::object engine_only = nb::bool_(truthy(get_item(payload, "engine_only", nb::bool_(false))));

    return mod_attr(BRINDLECAP_NAME("FunctionEntry"))(
        nb::arg("name") = token_name, nb::arg("function_type") = function_type,
        nb::arg("family") = family, nb::arg("subfamily") = subfamily,
        nb::arg("param_schema") = schema, nb::arg("stateful") = stateful, nb::arg("arity") = arity,
        nb::arg("module_path") = module_path, nb::arg("class_name") = class_name,
        nb::arg("status") = status, nb::arg("function_version") = version,
        nb::arg("engine_only") = engine_only, nb::arg("factory") = factory);
}

// Fills a new store from the catalogue, limited to the requested function types. Records that are
// not mappings, have another type or cannot be turned into an entry are skipped silently, so the
// store may hold fewer names than the catalogue.
nb::object build_default_store(nb::handle function_types) {
    nb::object catalog = mod_attr(BRINDLECAP_NAME("_import_opcodex"))();
    if (catalog.is_none())
        bp::raise(bp::RuntimeError(),
                  "SDK-local default FunctionStore is unavailable in this source build. Run the "
                  "build's catalogue materialisation step, or install the packaged build, so that "
                  "the module brindlecap._opcodex is present.");
    nb::object requested;
    if (function_types.is_none()) {
        requested = mod_attr(BRINDLECAP_NAME("_VALID_FUNCTION_TYPES_FILTER"));
    } else if (is_text(function_types)) {
        // Wrapped in a tuple, because a plain string would make the later membership test match
        // substrings: "ratio" is contained in "filtration".
        requested = nb::make_tuple(function_types);
    } else {
        requested = bp::builtin("set")();
        for (nb::handle t : function_types) requested.attr("add")(bp::str_of(t));
    }
    nb::object store = mod_attr(BRINDLECAP_NAME("FunctionStore"))();
    nb::object valid = mod_attr(BRINDLECAP_NAME("VALID_FUNCTION_TYPES"));
    nb::object make_entry = mod_attr(BRINDLECAP_NAME("_entry_from_catalog_payload"));
    // Sorted names make the order of insertion, and so of the store's listings, independent of the
    // catalogue's own order.
    nb::list names = nb::list(bp::builtin("sorted")(catalog.attr("keys")()));
    for (nb::handle token : names) {
        nb::object payload = catalog[token];
        if (!is_mapping(payload)) continue;
        nb::object v = get_item(payload, "function_type", nb::none());
        nb::object ftype = truthy(v) ? nb::object(bp::str_of(v)) : nb::object(nb::str(""));
        // A requested type that is not valid causes no error; it simply matches nothing.
        if (!contains(valid, ftype) || !contains(requested, ftype)) continue;
        nb::object entry;
        try {
            entry = make_entry(token, payload);
        } catch (nb::python_error& e) {
            // One faulty record must not prevent the rest from loading. Interrupts such as
            // `KeyboardInterrupt` do not derive from `Exception` and still end the build.
            if (e.matches(PyExc_Exception)) continue;
            throw;
        }
        // Outside the `try` on purpose of flow: an error from `add`, such as a status that is not
        // valid, ends the build instead of skipping the record.
        store.attr("add")(entry);
    }
    return store;
}

nb::object make_set(std::initializer_list<const char*> items) {
    nb::object s = bp::builtin("set")();
    for (const char* i : items) s.attr("add")(nb::str(i));
    return s;
}

}  // namespace

BRINDLECAP_MODULE(opshelf, m) {
    m.doc() = "Function store: operator entries, parameter checks and instance creation.";

    // 1. typed shapes
    const char* shapes = "brindlecap.functions._typed_shapes";
    try {
        bp::import(shapes);
    } catch (nb::python_error& e) {
        // Only a missing module leads to the second location. A module that exists but fails in
        // another way stops the import of this one, so its error is not hidden.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        shapes = "brindlecap.functions.shared_utils._typed_shapes";
    }
    // Published as attributes of this module because `create_instance_from_state` reads them
    // through `mod_attr` when it runs.
    for (const char* n : {"FunctionState", "InvalidFunctionStateError", "validate_function_state"})
        m.attr(n) = bp::import_from(shapes, n);

    // 2. rejection logging, with a local fallback
    bool have_observability = true;
    try {
        m.attr("log_function_state_restore_rejected") =
            bp::import_from("brindlecap.functions._state_restore_observability",
                            "log_function_state_restore_rejected");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // Just a flag is set here; the fallback is defined after the handler has ended and the
        // caught exception has been released.
        have_observability = false;
    }
    if (!have_observability) {
        m.attr("logger") = bp::call("logging.getLogger", "brindlecap.function_state_restore");
        m.def(
            "log_function_state_restore_rejected",
            [](nb::handle error) {
                // Each field is read with a null default, so an error object that lacks some of
                // them can still be logged.
                nb::dict extra;
                extra["function_name"] = nb::getattr(error, "function_name", nb::none());
                extra["expected_function_version"] =
                    nb::getattr(error, "expected_function_version", nb::none());
                extra["state_type"] = nb::getattr(error, "state_type", nb::none());
                extra["reason"] = nb::getattr(error, "reason", nb::none());
                // "message" is reserved on log records; the error text goes under error_message.
                extra["error_message"] = bp::str_of(error);
                bp::log_call(mod_attr(BRINDLECAP_NAME("logger")), "warning",
                             nb::make_tuple("function_state_restore_rejected"),
                             bp::log_fields(nb::arg("extra") = extra));
            },
            nb::arg("error").none());
    }

    // 3. token safety (no fallback)
    m.attr("is_retired_source_runtime_transform_module") = bp::import_from(
        "brindlecap._function_token_safety", "is_retired_source_runtime_transform_module");

    // 4. errors, entry record, constants, store
    m.attr("DuplicateFunctionError") =
        bp::make_exception_class(m, "DuplicateFunctionError", PyExc_Exception,
                                 "Raised when attempting to register a duplicate function name.");
    // Derives from `KeyError`, so callers that catch the usual failed-lookup error also catch an
    // unknown function name.
    m.attr("UnknownFunctionError") =
        bp::make_exception_class(m, "UnknownFunctionError", PyExc_KeyError,
                                 "Raised when a function name is not found in the store.");
    {
        nb::object cls = bp::make_exception_class(
            m, "FrozenPluginViolation", PyExc_Exception,
            "Raised when an approved plugin's source has changed since approval.");
        // Made in the class's own scope: every method of one module scope named
        // __init__ would otherwise be chained into one overload set.
        nb::setattr(cls, "__init__",
                    bp::method_in(
                        cls, "__init__",
                        [](nb::handle self, nb::handle plugin_name) {
                            nb::str msg =
                                bp::Message()
                                    .lit("FrozenPluginViolation: plugin '")
                                    .str(plugin_name)
                                    .lit(
                                        "' source has changed since approval. Re-submit through "
                                        "evaluation before running it again.")
                                    .build();
                            // Passing the message to the base class makes it the exception's
                            // argument and its text; the plugin name is kept beside it as an
                            // attribute for handlers.
                            bp::resolve("builtins.Exception.__init__")(self, msg);
                            nb::setattr(self, "plugin_name", plugin_name);
                        },
                        nb::arg("plugin_name").none()));
        m.attr("FrozenPluginViolation") = cls;
    }

    {
        nb::object str_t = bp::builtin("str");
        nb::object bool_t = bp::builtin("bool");
        nb::object int_t = bp::builtin("int");
        nb::object any_t = bp::resolve("typing.Any");
        nb::dict ns;
        ns["__doc__"] = "Unified entry for all function types.";
        // The two fields without a default have to come first, as a dataclass requires.
        // "param_schema" uses a factory so that entries do not share one dict, and the last two
        // fields are left out of the printed form. Entries must stay writable, since
        // `create_instance` stores the loaded factory on them.
        nb::object cls = bp::make_dataclass(
            m, "FunctionEntry",
            {bp::field("name", str_t), bp::field("function_type", str_t),
             bp::field("family", str_t, nb::str("")), bp::field("subfamily", str_t, nb::str("")),
             bp::field_factory("param_schema", any_t, bp::builtin("dict")),
             bp::field("stateful", bool_t, nb::bool_(false)),
             bp::field("arity", int_t, nb::int_(0)), bp::field("module_path", str_t, nb::str("")),
             bp::field("class_name", str_t, nb::str("")),
             bp::field("status", str_t, nb::str("approved")),
             bp::field("creator_wallet", str_t, nb::str("")),
             bp::field("function_version", int_t, nb::int_(1)),
             bp::field("engine_only", bool_t, nb::bool_(false)),
             bp::field("data_type", any_t, nb::none()),
             bp::field("factory", any_t, nb::none()).without_repr(),
             bp::field("_template", any_t, nb::none()).without_repr()},
            {}, nb::handle(), ns);
        m.attr("FunctionEntry") = cls;
    }

    // `store_add` and `build_default_store` both test against this set, and `store_init` makes one
    // list per member.
    m.attr("VALID_FUNCTION_TYPES") =
        make_set({"rotation", "filtration", "reduction", "aggregation"});
    m.attr("VALID_STATUSES") =
        make_set({"reserved", "submitted", "evaluating", "passed", "failed", "approved"});
    m.attr("ENGINE_SHAPE_KWARGS") = make_set({"N_alloc", "A"});
    // The default filter of `build_default_store`. It has to list the same words as
    // `VALID_FUNCTION_TYPES`, since a type missing from either one is skipped there.
    m.attr("_VALID_FUNCTION_TYPES_FILTER") =
        nb::make_tuple("rotation", "filtration", "reduction", "aggregation");

    m.def("_coerce_shape_int", &coerce_shape_int, nb::arg("value").none());
    m.def("_catalog_param_dict", &catalog_param_dict, nb::arg("item").none(),
          nb::arg("default_name").none());
    m.def(
        "_catalog_param_schema",
        [](nb::handle raw, nb::handle function_type, nb::handle arity) {
            return catalog_param_schema(raw, function_type, arity);
        },
        nb::arg("raw_schema").none(), nb::kw_only(), nb::arg("function_type").none(),
        nb::arg("arity").none());
    m.def("_import_catalog_module", &import_catalog_module, nb::arg("module_path").none());
    m.def("_factory_accepts_kwarg", &factory_accepts_kwarg, nb::arg("factory").none(),
          nb::arg("name").none());
    m.def("_import_opcodex", &import_opcodex);
    m.def("_entry_from_catalog_payload", &entry_from_catalog_payload, nb::arg("token_name").none(),
          nb::arg("payload").none());
    m.def("build_default_store", &build_default_store,
          nb::arg("function_types").none() = nb::none());

    // The methods are collected in a plain dict and become a class only at the end, which lets the
    // function objects be recorded for `is_own` beforehand.
    nb::dict ns;
    nb::handle store = bp::scope_named(m, "FunctionStore");
    ns["__init__"] =
        bp::method_in(store, "__init__", &store_init, nb::kw_only(),
                      nb::arg("N_alloc").none() = nb::none(), nb::arg("A").none() = nb::none());
    ns["add"] = bp::method_in(store, "add", &store_add, nb::arg("entry").none());
    ns["has"] = bp::method_in(
        store, "has",
        [](nb::handle self, nb::handle name) {
            return contains(nb::getattr(self, BRINDLECAP_NAME("_entries")), name);
        },
        nb::arg("name").none());
    ns["get_entry"] = bp::method_in(store, "get_entry", &get_entry, nb::arg("name").none());
    auto field_accessor = [&](const char* method, const char* field_name) {
        // The field's interned name, kept for the life of the process.
        PyObject* field = PyUnicode_InternFromString(field_name);
        if (!field) throw nb::python_error();
        ns[method] = bp::method_in(
            store, method,
            [field](nb::handle self, nb::handle name) {
                // Goes through `get_entry` on the instance, so an override is respected and an
                // unknown name raises the same error for every accessor.
                return nb::getattr(self.attr(BRINDLECAP_NAME("get_entry"))(name), field);
            },
            nb::arg("name").none());
    };
    field_accessor("get_function_type", "function_type");
    field_accessor("get_family", "family");
    field_accessor("get_arity", "arity");
    field_accessor("has_state", "stateful");
    field_accessor("get_function_version", "function_version");
    ns["is_stateful"] = bp::method_in(
        store, "is_stateful",
        [](nb::handle self, nb::handle name) { return self.attr("has_state")(name); },
        nb::arg("name").none());
    ns["has_factory"] = bp::method_in(
        store, "has_factory", [](nb::handle, nb::handle) { return false; }, nb::arg("name").none());
    // A new list of the names in the order they were added; changing it does not affect the store.
    ns["list_all"] = bp::method_in(
        store, "list_all", [](nb::handle self) { return nb::list(nb::getattr(self, "_entries")); });
    ns["list_by_function_type"] = bp::method_in(
        store, "list_by_function_type",
        [](nb::handle self, nb::handle function_type) {
            nb::object by_type = nb::getattr(self, "_by_type");
            // An unknown type gives an empty list, not an error.
            if (!contains(by_type, function_type)) return nb::list();
            // A new list: the caller may change it without touching the store's own.
            nb::object names = by_type[function_type];
            PyObject* copy = PySequence_List(names.ptr());
            if (!copy) throw nb::python_error();
            return nb::steal<nb::list>(copy);
        },
        nb::arg("function_type").none());
    ns["with_shape"] =
        bp::method_in(store, "with_shape", &with_shape, nb::kw_only(),
                      nb::arg("N_alloc").none() = nb::none(), nb::arg("A").none() = nb::none());
    ns["create_instance"] = bp::method_in(store, "create_instance", &create_instance,
                                          nb::arg("name").none(), nb::arg("kwargs"));
    ns["create_instance_from_state"] =
        bp::method_in(store, "create_instance_from_state", &create_instance_from_state,
                      nb::arg("name").none(), nb::arg("state").none(), nb::arg("kwargs"));
    ns["_inject_shape_kwargs"] =
        bp::method_in(store, "_inject_shape_kwargs", &inject_shape_kwargs, nb::arg("entry").none(),
                      nb::arg("factory").none(), nb::arg("kwargs"));
    ns["_validate_and_apply_defaults"] =
        bp::method_in(store, "_validate_and_apply_defaults", &validate_and_apply_defaults,
                      nb::arg("entry").none(), nb::arg("kwargs"));
    // The pairs are computed in full at the call, and the returned iterator can be walked only
    // once; a caller that needs them twice has to call again.
    ns["_iter_param_constraints"] = bp::method_in(
        store, "_iter_param_constraints",
        [](nb::handle, nb::handle schema) { return nb::iter(param_constraints(schema)); },
        nb::arg("schema").none());
    ns["get_window_range"] =
        bp::method_in(store, "get_window_range", &get_window_range, nb::arg("name").none());
    // These must be the same objects that go into the class, since `is_own` compares by identity.
    // Wrapping or replacing a method in `ns` after this point would make the store take it for an
    // override.
    own_get_entry.set(ns["get_entry"]);
    own_validate.set(ns["_validate_and_apply_defaults"]);
    own_inject.set(ns["_inject_shape_kwargs"]);
    own_iter_constraints.set(ns["_iter_param_constraints"]);
    // Any object will do as the instance, because only the layout of the bound method is wanted;
    // the module is at hand before the class exists. It needs `own_get_entry` to be set first.
    bound_layout.learn(own_get_entry.get(), m);
    m.attr("FunctionStore") = bp::make_class(m, "FunctionStore", nb::tuple(), ns);

    nb::list all;
    for (const char* n : {"DuplicateFunctionError", "FrozenPluginViolation", "FunctionEntry",
                          "FunctionStore", "UnknownFunctionError", "build_default_store"})
        all.append(nb::str(n));
    m.attr("__all__") = all;
    // Until this is set, `mod_attr` does not recognise the module as its own and reads attributes
    // the general way.
    own_module.set(m);
}
