#pragma once
// Helpers shared by the files of the search context: the module object and its
// globals read at call time, the module's logger, and the value tests every
// gate leans on (what counts as a finite number, a contract number, a dict).

#include <cmath>
#include <cstring>
#include <utility>

#include "../api.hpp"

namespace brindlecap::search::context {

// The search module, held so that every module-level name (ours and those of
// the neighbouring areas) is read at call time: a rebinding after load counts.
bp::Held& module_ref();
inline nb::object glob(const char* name) {
    if (std::strcmp(name, "logger") == 0) return search::module_logger();
    return bp::module_global(module_ref().get(), name);
}

// logger.<level>(fmt, arg) on the module's logger. A line with a traceback
// goes through log_traceback (tracebacks.hpp), never logging's exc_info.
void log_with(const char* level, const char* fmt, nb::handle arg);

inline bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
inline bool is_list_or_tuple(nb::handle v) {
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}
inline bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }
// int or float exactly: booleans, numpy scalars and other numeric types are not numbers here.
inline bool is_exact_number(nb::handle v) {
    return PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr());
}
// int or float, subclasses included, but not bool (the threshold rule).
inline bool is_numeric_threshold(nb::handle v) {
    return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// float(v) of an exact int or float; false when the conversion overflows.
bool exact_number_as_double(nb::handle v, double& out);
bool is_finite_number(nb::handle v);
// float or None
nb::object finite_optional(nb::handle v);
double finite_or(nb::handle v, double fallback);
bool is_mi_contract_number(nb::handle v);
// float() of a contract number ("Infinity" texts become the infinities).
double contract_number_value(nb::handle v);

// getattr(o, name, fallback), only AttributeError absorbed.
inline nb::object attr_or(nb::handle o, const char* name, nb::handle fallback) {
    return bp::getattr_or(o, name, fallback);
}
// The attribute when it is callable, else an invalid handle.
nb::object callable_attr(nb::handle o, const char* name);
// A dict's item or `fallback` (a dict subclass's own get is honoured).
nb::object dict_get(nb::handle d, const char* key, nb::handle fallback);

// fn(*args, **kwargs)
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs);
// A dict's (key, value) pairs as owned references, taken before any Python
// code runs on them: a key's __eq__ or a value's get may change the dict.
nb::list items_of(nb::handle d);
inline nb::handle item_key(nb::handle pair) { return PyTuple_GET_ITEM(pair.ptr(), 0); }
inline nb::handle item_value(nb::handle pair) { return PyTuple_GET_ITEM(pair.ptr(), 1); }
// `a, b = value`, with the interpreter's own messages for a wrong count.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);
inline nb::object self_attr(nb::handle self, const char* name) { return nb::getattr(self, name); }

// The sub-parts, each adding its names to the module.
void init_numbers(nb::module_& m);
void init_thresholds(nb::module_& m);
void init_pools(nb::module_& m);
// Whether the candidate PnL list of the pool gates may be made when a pass
// needs it rather than before the gates (see pools.cpp).
bool pool_pnl_converts_at_pass(nb::handle bt_stats);
void init_stats(nb::module_& m);
void init_calls(nb::module_& m);
void init_search_context(nb::module_& m);

// Shared between the files of the area (all read the module at call time).
nb::object primary_evaluation_pnl_column(nb::handle epochspec);
nb::object pool_field(nb::handle pool, const char* name, nb::handle fallback);
nb::object epochspec_field(nb::handle epochspec, const char* name, nb::handle fallback);
nb::object selected_pool(nb::handle epochspec, nb::handle signal_pool_id);
nb::object require_search_threshold(nb::handle thresholds, nb::handle name);
nb::object search_threshold_or_default(nb::handle thresholds, nb::handle name, nb::handle fallback);
bool selected_pool_has_synced_found_signal_ids(nb::handle epochspec, nb::handle signal_pool_id);
bool correlation_gate_passed(nb::handle correlation, nb::handle threshold);
bool pnl_mi_gate_passed(nb::handle score, nb::handle threshold);
nb::object recorded_failure_detail(nb::handle reason, nb::handle metric, nb::handle value,
                                   nb::handle threshold);
nb::tuple correlation_threshold_and_pool(nb::handle epochspec, nb::handle signal_pool_id);
nb::tuple mi_threshold_and_pool(nb::handle epochspec, nb::handle signal_pool_id,
                                nb::handle thresholds);
nb::object typed_graph(nb::handle expr_graph);
nb::object call_backtester(nb::handle backtester, const char* method_name, nb::handle graph,
                           nb::handle metaparameters, nb::handle named_universe,
                           nb::handle extra_kwargs);
void write_attempt_marker(nb::handle tracker, nb::handle graph, nb::handle named_universe,
                          nb::handle metaparameters, const char* phase);

// Holds a Python lock (acquire()/release()) for a C++ scope; the release
// runs on every exit, exceptions included.
class LockScope {
  public:
    explicit LockScope(nb::handle lock);
    ~LockScope();
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

  private:
    nb::object lock_;
};

}  // namespace brindlecap::search::context
