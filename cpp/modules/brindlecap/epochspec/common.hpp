#pragma once
// Shared helpers of the era configuration module: access to the module's own
// attributes (read at call time, so replaced tables and records are honoured),
// small predicates over Python values and message helpers.

#include <nanobind/nanobind.h>

#include <string_view>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::epochspec {

namespace nb = nanobind;
namespace bp = brindlecap::py;

// The module object; set first thing at import.
extern nb::handle g_mod;

// An attribute of the module, read now.
inline nb::object A(const char* name) { return nb::getattr(g_mod, name); }

// ---------------------------------------------------------------- predicates

// A str made from a literal.
inline nb::str S(const char* s) { return nb::str(s); }

inline bool is_dict(nb::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_bool(nb::handle o) { return PyBool_Check(o.ptr()); }
inline bool is_int(nb::handle o) { return PyLong_Check(o.ptr()); }
inline bool is_float(nb::handle o) { return PyFloat_Check(o.ptr()); }
inline bool is_list_or_tuple(nb::handle o) {
    return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr());
}

using ::brindlecap::py::contains;
using ::brindlecap::py::truthy;
// Empty: none, false, zero, empty container or text.
inline bool is_empty(nb::handle o) { return !o.is_valid() || o.is_none() || !truthy(o); }
inline bool isinst(nb::handle o, nb::handle cls) { return bp::is_instance(o, cls); }
inline bool eq(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_EQ); }

// ---------------------------------------------------------------- values

// A built-in by name (dict, list, set, frozenset, ...).
using ::brindlecap::py::builtin;

nb::str tname(nb::handle o);         // type(o).__name__
nb::str class_name(nb::handle cls);  // cls.__name__
// A text stays as it is, anything else becomes str(value).
nb::object text_form(nb::handle o);
// Call with keyword arguments from a dict.
nb::object call_kw(nb::handle callable, nb::handle kwargs);
// dict.get that raises nothing for a missing key; `dflt` returned then.
nb::object dict_get(nb::handle d, nb::handle key, nb::handle dflt);
nb::object dict_get(nb::handle d, const char* key, nb::handle dflt);
inline nb::object dict_get(nb::handle d, const char* key) { return dict_get(d, key, nb::none()); }
bool dict_has(nb::handle d, nb::handle key);
bool dict_has(nb::handle d, const char* key);
// getattr with a default (only AttributeError is swallowed).
using ::brindlecap::py::getattr_or;
// Mapping entry (for a dict) or attribute (otherwise), with a default.
nb::object entry_value(nb::handle o, nb::handle key, nb::handle dflt);
nb::object entry_value(nb::handle o, const char* key, nb::handle dflt);
inline nb::object ev(nb::handle entry, const char* key, nb::handle dflt = nb::none()) {
    return entry_value(entry, key, dflt);
}
// A new list of the items of an iterable.
nb::list to_list(nb::handle iterable);
// The same, with an empty value (none, empty, false) giving [].
inline nb::list list_or_new_empty(nb::handle v) {
    if (is_empty(v)) return nb::list();
    return to_list(v);
}
// sorted(items); keys of kinds that cannot be ordered together fall back to
// an order by type name and repr.
nb::list sorted_list(nb::handle iterable);
// dataclasses.fields(cls)
nb::tuple fields_of(nb::handle cls);
// Names of the fields of a record type (all, or those taking part in __init__).
nb::list field_names(nb::handle cls, bool init_only = false);
// A set of the names.
nb::object field_name_set(nb::handle cls, bool init_only = false);
// Set an attribute bypassing a frozen record's __setattr__.
void force_set(nb::handle self, const char* name, nb::handle value);
// int(value) as the interpreter does it.
using bp::int_of;  // int(o)
// Raised error's value while handling it in a catch block.
inline nb::object err_value(nb::python_error& e) { return nb::borrow(e.value()); }

// A C++ function as a method for a class namespace. No scope is given: a
// scope would make nanobind set (and overload) the name on that object.
template <class Func, class... Extra>
nb::object meth(const char* name, Func&& f, const Extra&... extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
}

// Message piece helpers.
using bp::Message;
using bp::Repr;

[[noreturn]] void raise_msg(nb::handle type, const Message& m);
// ValueError "<caller> requires a metaparameter option registry" for a None registry.
void require_option_registry(nb::handle registry, const char* caller);
[[noreturn]] void raise_msg_from(nb::handle type, const Message& m, nb::handle cause);

// structlog event on the module logger `log`, at the given level.
void log_event(const char* level, const char* event, nb::handle kwargs);

// ---------------------------------------------------------------- import-time set-up, in load
// order

void init_basics(nb::module_& m);  // sentinels, EraIdentity, _normalize_json_field, path checks
void init_transform_options(nb::module_& m);     // agent transform-option functions
void init_yaml_early(nb::module_& m);            // _derive_epoch_start_row, yaml mapping readers
void init_records(nb::module_& m);               // pool/threshold/engine/agent/feature records
void init_coercion(nb::module_& m);              // error class, coercion functions
void init_epochs(nb::module_& m);                // EpochName and epoch functions
void init_epoch_buffer(nb::module_& m);          // epoch_buffer_minutes (after EraConfig)
void init_eraconfig(nb::module_& m);             // EraConfig
void init_missing_fields_error(nb::module_& m);  // MissingEraConfigFieldsError
void init_policy(nb::module_& m);                // field policy tables and checks
void init_agent_view(nb::module_& m);            // agent view functions
void init_field_access(nb::module_& m);          // EraConfigField, epochspec_get
void init_yaml_late(nb::module_& m);             // cli_load, loaders, _ERAS_DIR
void init_effective(nb::module_& m);             // effective settings
void init_pipeline_projections(nb::module_& m);  // internal/agent pipeline options
void init_registry(nb::module_& m);              // option registry, schema checks, backfill

}  // namespace brindlecap::epochspec
