#pragma once
// Shared declarations of the backtest module's source files: module
// attributes are read from the module object at call time.

#include <limits>

#include "brindlecap/core/engines/depthbin.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/rolling.hpp"

namespace brindlecap::backtest_module {

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

inline constexpr const char* kModule = "brindlecap.simulator_engine.backtest";

// The module object itself, held as an owned reference from its load on (the
// module lives as long as the process). Its attributes are read at every
// call, so state that other code rebinds on the module is always seen.
inline PyObject*& module_object() {
    static PyObject* module = nullptr;
    return module;
}

// An attribute name as the interned str kept for it: a lookup by it hits the
// type's attribute cache and the namespace's key at once, where a fresh str
// per read would miss both. Borrowed: the str is kept for the process.
inline nb::handle interned(const char* name) { return bp::rolling::interned_attr(name); }

inline nb::object attr(const char* name) {
    PyObject* module = module_object();
    if (!module) return bp::module_attr(kModule, name);
    PyObject* value = PyObject_GetAttr(module, interned(name).ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// getattr(o, name, None)
inline nb::object opt_attr(nb::handle o, const char* name) {
    return bp::getattr_or(o, name, nb::none());
}

// The era configuration reaches the backtest as the runtime's views: dicts
// whose class answers an attribute read from its items through __getattr__
// (a hook registered with the toolkit). o.name when such a view answers it,
// or an invalid object when the read is left to the ordinary lookup (a
// missing item included, whose error is the lookup's own).
nb::object config_view_item(nb::handle o, nb::handle name);

// o.name, as the ordinary lookup gives it.
inline nb::object cfg(nb::handle o, const char* name) {
    nb::handle key = interned(name);
    if (nb::object v = config_view_item(o, key); v.is_valid()) return v;
    PyObject* r = PyObject_GetAttr(o.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// getattr(o, name, fallback): only AttributeError absorbed.
inline nb::object cfg_or(nb::handle o, const char* name, nb::handle fallback) {
    return bp::getattr_or(o, name, fallback);
}
inline nb::object cfg_opt(nb::handle o, const char* name) { return cfg_or(o, name, nb::none()); }

inline bool text_equals(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }
// numpy.float64, read at call time.
inline nb::object f64() { return bp::numpy().attr("float64"); }

// sorted(iterable) rendered as the interpreter's list form.
inline nb::str sorted_list_text(nb::handle iterable) {
    return bp::repr_of(bp::builtin("sorted")(iterable));
}

[[noreturn]] inline void value_error(const bp::Message& m) { bp::raise(bp::ValueError(), m); }

// The weight lag sizes the position ring (shift rows of n doubles), so it is
// bounded before anything is allocated: a lag of more rows than this is no
// signal lag, and a mistyped era would otherwise ask for gigabytes.
inline constexpr long long kMaxShift = 65536;

inline void check_shift(nb::handle shift) {
    if (bp::compare(shift, nb::int_(1), Py_LT))
        value_error(bp::Message().lit("shift must be >= 1, got ").str(shift));
    if (bp::compare(shift, nb::int_(kMaxShift), Py_GT))
        value_error(bp::Message().lit("shift must be <= ").num(kMaxShift).lit(", got ").str(shift));
}

// The era's signal lag and first epoch row as a row context takes them:
// the lag bounded as above, the first epoch row not before the lag.
void check_epoch_start(nb::handle shift, nb::handle epoch_start_row);

// Whether a result may be deferred to the last row (a row context's
// `can_defer_result`): the era has no rule or metric judged per row.
bool era_can_defer_result(nb::handle epochspec);

// The ring and the weight vectors of a stream: shift * n doubles for the ring,
// n for each vector. Bounded together so that no column count and lag can ask
// for more than half a gigabyte of state before a row has run.
inline constexpr long long kMaxRingValues = 1LL << 26;

inline void check_ring(nb::handle shift, nb::handle n) {
    nb::object values = nb::steal(PyNumber_Multiply(shift.ptr(), n.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    if (bp::compare(values, nb::int_(kMaxRingValues), Py_GT))
        value_error(bp::Message()
                        .lit("shift * n must be <= ")
                        .num(kMaxRingValues)
                        .lit(" (the position ring's values), got ")
                        .str(shift)
                        .lit(" * ")
                        .str(n));
}

// An integer field of a state or row context as the kernel counts with it. A
// value that does not fit a 64-bit counter, or that the next row's step
// would carry past it, is refused naming the field.
inline long long int_value(nb::handle raw, const char* record, const char* field) {
    nb::object value = gs::to_int(raw);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v == std::numeric_limits<long long>::max())
        value_error(bp::Message()
                        .lit(record)
                        .lit(".")
                        .lit(field)
                        .lit(" is out of range for a 64-bit counter, got ")
                        .str(value));
    return v;
}
inline long long int_field(nb::handle owner, const char* record, const char* field) {
    return int_value(owner.attr(field), record, field);
}

inline nb::object registry_or_default(nb::handle registry, const char* fallback) {
    return registry.is_none() ? attr(fallback) : nb::borrow(registry);
}

// The statistic engine a custom statistic configuration names: `engine`,
// else `registered_name`, else `name`, else the empty text.
inline nb::object custom_stat_engine_name(nb::handle config) {
    nb::object engine = opt_attr(config, "engine");
    nb::object registered = opt_attr(config, "registered_name");
    nb::object name = opt_attr(config, "name");
    if (!engine.is_none()) return engine;
    if (!registered.is_none()) return registered;
    if (!name.is_none()) return name;
    return nb::str("");
}

// validate(params); a ValueError becomes `prefix + its text`, the caught
// error kept as the implicit context only.
inline void validate_rewrapped(nb::handle validate, nb::handle params, const bp::Message& prefix) {
    try {
        validate(params);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object caught = nb::borrow(e.value());
        bp::raise_with_context(bp::ValueError(),
                               bp::Message().str(prefix.build()).str(caught).build(), caught);
    }
}

// "<kind> engine '<name>' warmup_rows (<w>) exceeds buffer_duration_minutes (<b>). ..."
[[noreturn]] inline void warmup_error(const char* kind, nb::handle name, nb::handle warmup,
                                      nb::handle buffer) {
    value_error(bp::Message()
                    .lit(kind)
                    .lit(" engine '")
                    .str(name)
                    .lit("' warmup_rows (")
                    .str(warmup)
                    .lit(") exceeds buffer_duration_minutes (")
                    .str(buffer)
                    .lit("). warmup must be <= buffer_duration_minutes"));
}

// An engine's (values, state) pair; anything else raises the interpreter's
// own unpacking error.
inline nb::tuple unpack_pair(nb::handle result) {
    nb::tuple seq = nb::borrow<nb::tuple>(bp::builtin("tuple")(result));
    if (nb::len(seq) != 2) {
        if (nb::len(seq) > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                         static_cast<Py_ssize_t>(nb::len(seq)));
        throw nb::python_error();
    }
    return seq;
}

// A list of `n` None slots replacing a state's engine-state list that is
// shorter than the configured engines.
inline nb::object sized_slots(nb::handle state, const char* field, Py_ssize_t n) {
    nb::object slots = state.attr(field);
    if (static_cast<Py_ssize_t>(nb::len(slots)) >= n) return slots;
    nb::list fresh;
    for (Py_ssize_t i = 0; i < n; ++i) fresh.append(nb::none());
    state.attr(field) = fresh;
    return fresh;
}

// Whether judging a family of `rules` alone is known to pass with no failure
// before it is judged: the family holds no rule and the gate evaluator, the
// threshold-set builder and the scalar field list are still the ones the
// module bound at load (the list naming every scalar gate, so each is
// bypassed), so nothing is left to fail. A replacement installed on either
// module is judged as it stands.
bool family_is_vacuous(nb::handle rules);

// Whether `cls` is the record class `name` ("BacktestStats" or
// "BacktestResult") the module made at load, its generated __init__ still in
// place: an instance of it may then be filled directly (every field, in
// field order) instead of calling the class.
bool own_record_class(nb::handle cls, const char* name);

// Whether `fn` is the module's own get_empty_state.
bool own_get_empty_state(nb::handle fn);

// compute_sharpe_from_moments and finite_running_mean as the module holds
// them (`fn`), called with these values; computed natively while they are
// the shared statistic module's own.
nb::object sharpe_from_moments(nb::handle fn, double total, double total_sq, long long count,
                               nb::handle ann_factor);
nb::object running_mean(nb::handle fn, double total, long long count);
// preset.compute(sharpe, avg_turnover, returns, drawdown, abs_weight_sum_mean),
// computed natively for the package's own scoring presets.
nb::object quality_score(nb::handle preset, nb::handle sharpe, double avg_turnover,
                         nb::handle returns, nb::handle drawdown, nb::handle abs_weight_sum_mean);

// One gate family judged alone: every scalar gate bypassed, only `rules`
// active under `rules_key`, the family's values in `metrics`.
inline bool family_passes(nb::handle metrics, const char* rules_key, nb::handle rules) {
    if (family_is_vacuous(rules)) return true;
    nb::kwargs fields;
    fields[rules_key] = rules;
    nb::object verdict =
        attr("evaluate_passmark")(nb::arg("metrics") = metrics,
                                  nb::arg("threshold_set") = attr("_threshold_set_for")(**fields));
    return bp::truthy(verdict.attr("passed"));
}

// {key: values}, the metrics mapping of one gate family.
inline nb::dict keyed(const char* key, nb::handle values) {
    nb::dict out;
    out[key] = values;
    return out;
}

// The running moments of the result columns, or none before the first epoch row.
struct ColumnMoments {
    const double* sums = nullptr;
    const double* sum_sqs = nullptr;
    const double* max_drawdowns = nullptr;
    Py_ssize_t size = 0;
};

// The live per-column statistics: for each label its Sharpe ratio, annualised
// return, maximum drawdown and quality score over the epoch rows (all 0.0
// when `moments` is null), four keys per label in label order.
inline nb::dict live_column_stats(nb::handle labels, const ColumnMoments* moments,
                                  long long epoch_count, nb::handle ann_factor,
                                  double live_avg_turnover, nb::handle live_abs,
                                  nb::handle preset) {
    nb::dict out;
    nb::object sharpe_fn = attr("compute_sharpe_from_moments");
    const double ann = gs::to_double(ann_factor);
    Py_ssize_t i = 0;
    for (nb::handle label : labels) {
        nb::str text = bp::str_of(label);
        nb::object sharpe = nb::float_(0.0), returns = nb::float_(0.0), drawdown = nb::float_(0.0),
                   quality = nb::float_(0.0);
        if (moments) {
            if (i >= moments->size)
                bp::raise(bp::IndexError(),
                          "per-column accumulators are shorter than the column labels");
            const double mean = moments->sums[i] / static_cast<double>(epoch_count);
            sharpe = sharpe_from_moments(sharpe_fn, moments->sums[i], moments->sum_sqs[i],
                                         epoch_count, ann_factor);
            returns = nb::float_(mean * ann);
            drawdown = nb::float_(moments->max_drawdowns[i]);
            if (live_avg_turnover != 0.0)
                quality =
                    quality_score(preset, sharpe, live_avg_turnover, returns, drawdown, live_abs);
        }
        out[bp::Message().str(text).lit("_sharpe").build()] = sharpe;
        out[bp::Message().str(text).lit("_returns").build()] = returns;
        out[bp::Message().str(text).lit("_drawdown").build()] = drawdown;
        out[bp::Message().str(text).lit("_quality_score").build()] = quality;
        ++i;
    }
    return out;
}

// The checks of the module, one definition each (checks.cpp, statistics.cpp).
void define_registry_lookups(nb::module_& m);
void define_engine_checks(nb::module_& m);
void define_statistic_checks(nb::module_& m);
void define_row_context(nb::module_& m);
void define_kernel(nb::module_& m);
void define_driver(nb::module_& m);
void bind_reconstruction(void* fill, void* open);
void define_reconstruction(nb::module_& m);

// The liquidity-weighted gross-return kernel bound from _depthbin_core.
using GrossReturnCore = double (*)(const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*, const ::brindlecap_view*,
                                   const ::brindlecap_view*);
GrossReturnCore gross_return_core();

}  // namespace brindlecap::backtest_module
