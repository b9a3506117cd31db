#pragma once
// Shared helpers of the expression evaluator module: module attributes read at
// call time, graph node accessors, and small value helpers.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace formulacalc {

namespace bp = brindlecap::py;
namespace nb = nanobind;

extern PyObject* g_module;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text the evaluator names things by (attributes, keys, paths, messages),
// as the interned str made once per text: a new str on every use cost its
// allocation and hashing each time, and an attribute looked up by a new str
// never hits the interpreter's per-type attribute cache. S("text") takes a
// literal only, and every place that names one keeps its str in a static of
// its own (the toolkit's BRINDLECAP_NAME): a shared table by the literal's
// address let names that fell on one slot evict each other, and every
// eviction cost a lookup by text (about one use in eight, a thousand uses a
// call). Only used with the interpreter lock held.
#define S(text) (::nanobind::borrow<::nanobind::str>(BRINDLECAP_NAME("" text)))

// The interned str of any text, looked up by the text in the process-wide
// table of names (kept for the life of the process): for the few texts that
// are not a literal at the place that names them.
inline nb::str name_of(const char* text) {
    return nb::borrow<nb::str>(bp::rolling::interned_attr(text));
}

// A name of the module (imported classes and functions, tables, the logger),
// read at call time so that a replaced attribute is the one used: from the
// module's own dictionary, where assigning a module attribute puts it; a name
// it lacks takes the full attribute lookup (the module's __getattr__, or the
// AttributeError). Named by an interned str: mod(S("name")).
inline nb::object mod(nb::handle key) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(g_module), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::getattr(nb::handle(g_module), key);
}

// list(iterable): a new list of the items (nb::list(handle) would only borrow).
inline nb::list to_list(nb::handle h) {
    PyObject* l = PySequence_List(h.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

bool str_eq(nb::handle v, const char* s);  // v is a str equal to s
nb::object child_path(nb::handle path, Py_ssize_t i);
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs);  // fn(*args, **kwargs)
// fn(*args, **kwargs) where `fn` must not be handed the dict `kwargs` itself: a
// callable that takes the vectorcall protocol gets its names and values (the
// interpreter's own unpacking, as for a copy of it), any other a copy.
nb::object call_with_keywords_of(nb::handle fn, std::initializer_list<nb::handle> args,
                                 nb::handle kwargs);
// The names of a call's keywords as the tuple of interned strs a vectorcall
// takes, made once where it is named (kept for the life of the process).
nb::handle keyword_names(std::initializer_list<const char*> names);
// fn(*args) by vectorcall, the last len(names) of `args` passed as the
// keywords `names` (a keyword_names tuple): no argument tuple, no keyword
// dictionary and no keyword str is made for the call.
nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle names);
nb::object dict_get(nb::handle d, nb::handle key);  // d.get(key) for a dict; invalid when absent
Py_ssize_t len_of(nb::handle o);

// Graph node accessors.
nb::object require_instance(nb::handle node, nb::handle path);
void require_instance(nb::handle node, const char* path);
bool has_field(nb::handle node, nb::handle key);
nb::object require_field(nb::handle node, nb::handle key, nb::handle path);
nb::object require_type(nb::handle node, nb::handle path);
nb::object require_value(nb::handle node, nb::handle path);
nb::object graph_children(nb::handle node);
nb::dict graph_config_dict(nb::handle node);

// Per-graph caches and node identities.
nb::object cache_get(nb::handle graph, nb::handle key);
void cache_set(nb::handle graph, nb::handle key, nb::handle value);
void invalidate_caches(nb::handle graph);
// Raises EvaluationError when a node of the graph is its own descendant.
void refuse_self_containing(nb::handle graph);
void annotate_state_identities(nb::handle node, nb::handle path);

// Parameter schemas.
nb::object config_param_names(nb::handle entry);
nb::object required_config_param_names(nb::handle entry);
nb::object iter_schema_items(nb::handle schema);

// Warm-up rows.
long long compute_graph_warmup_rows(nb::handle node, nb::handle registry, nb::handle path);
long long warmup_count_for_instance(nb::handle instance);

// Filtration helpers.
nb::object dict_to_filter_node(nb::handle node, nb::handle path);
nb::object describe_dict_filter(nb::handle node, nb::handle path);

// Stage data.
void attach_stage_data_feature_leaves(nb::handle graph, nb::handle context);

// Below this many cells a pass over a matrix costs less than giving the
// interpreter lock away and taking it back.
inline constexpr Py_ssize_t kUnlockedCells = 1 << 15;

// Universe membership: a cell is inside when its value is finite and not 0.0.
inline bool inside(double u) { return u == u && u != 0.0 && u - u == 0.0; }
// A float64 C-contiguous array for reading (no copy when it already is one).
nb::object as_f64_c(nb::handle a);
const double* f64_ptr(nb::handle a);  // data pointer of a C-contiguous float64 array
nb::object apply_universe_mask(nb::handle data, nb::handle universe);

// Shape checks shared by the context and the driver.
void validate_evaluation_shapes(nb::handle features, nb::handle universe,
                                nb::handle useful_signals);

// The driver.
nb::object evaluate_unlocked(nb::handle graph, nb::handle context, nb::handle function_states,
                             bool is_cold_start, nb::handle bound_function_instances,
                             nb::handle data_nan_features);

void define_graph(nb::module_& m);
void define_records(nb::module_& m);
void define_fast_paths(nb::module_& m);
void define_driver(nb::module_& m);

}  // namespace formulacalc
