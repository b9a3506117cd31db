// Threshold gates of a backtested candidate. Every family appends one frozen
// failure record per violated bound to a shared list; the verdict passes only
// when the list stays empty. Unusable bounds and observations become
// "_invalid" failures rather than exceptions, so a malformed configuration or
// statistic makes a candidate fail instead of pass.
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "brindlecap/core/gates/threshold.hpp"
#include "brindlecap/py/gatesupport.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;
namespace core = brindlecap::gates;

// An interned text of the gates' own (failure reasons, operators, categories).
#define NAME(text) nb::borrow<nb::str>(BRINDLECAP_GS_NAME(text))

namespace {
// The two tolerances are only published on the module further down; the gates here leave the
// comparison to core.
constexpr double kRelTol = core::kThresholdRelTol;
constexpr double kAbsTol = core::kThresholdAbsTol;

// The module, owned; its records and tables are read from it at call time,
// so a replacement installed on the module is what the gates use.
bp::Held g_module;
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

// The record classes as made at import: while the module still names them,
// a record is filled directly (their generated __init__ only stores fields).
bp::Held g_failure_class, g_result_class;

// The metric is the key in the metrics, while field is the key in the threshold set, the defaults
// and the bypass set. The op text goes into the failure record and kind drives the comparison, so
// a row where they disagree would report a different test from the one made.
struct ScalarGate {
    const char* metric;
    const char* field;
    const char* reason;
    const char* op;
    core::ThresholdOp kind;  // the same comparison as `op`
};
// An operator states when a gate fails, not when it passes: "<" on sharpe_min fails a sharpe below
// the bound. The row order is also the order of the scalar failures and of the exported tuples.
constexpr ScalarGate kScalarGates[] = {
    {"sharpe", "sharpe_min", "sharpe_below_min", "<", core::ThresholdOp::less},
    {"turnover", "turnover_max", "turnover_above_max", ">", core::ThresholdOp::greater},
    {"max_weight", "max_weight_max", "max_weight_above_max", ">", core::ThresholdOp::greater},
    {"delta_exposure", "delta_exposure_max", "delta_exposure_above_max", ">",
     core::ThresholdOp::greater},
    {"abs_weight_sum_mean", "abs_weight_sum_mean_min", "abs_weight_sum_mean_below_min",
     "<=", core::ThresholdOp::less_equal},
};

// Both operands must be Python strings, otherwise the concatenation fails and its error is thrown.
// The result is a new reference, which steal takes over.
nb::str cat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}
nb::str cat(nb::handle a, const char* b) { return cat(a, nb::str(b)); }
nb::str cat(const char* a, nb::handle b) { return cat(nb::str(a), b); }

using bp::contains;

// ---------------------------------------------------------------- lookups

nb::object field_value(nb::handle value, nb::handle key, nb::handle fallback) {
    // A plain dict is read directly, as its get reads it.
    if (PyDict_CheckExact(value.ptr())) {
        // A null result without an error means the key is absent. A key stored with None counts as
        // present, so None is returned and not the fallback.
        PyObject* v = PyDict_GetItemWithError(value.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return bp::field_value(value, key, fallback);
}
// With None as the fallback, an absent bound and a bound set to None look the same to the rule
// families.
nb::object field_value(nb::handle value, nb::handle key) {
    return field_value(value, key, nb::none());
}

// metrics.get(key, fallback); a plain dict is read directly, as its get reads it.
nb::object get_or(nb::handle metrics, nb::handle key, nb::handle fallback = nb::none()) {
    // Only an exact dict takes the short way. A subclass may override get, so it goes through the
    // method call below.
    if (PyDict_CheckExact(metrics.ptr())) {
        PyObject* v = PyDict_GetItemWithError(metrics.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return metrics.attr("get")(key, fallback);
}

// Unlike get_or, this accepts something that is no mapping and answers with the fallback, so a
// malformed group of statistics is judged as missing values instead of raising.
nb::object metric_value(nb::handle metrics, nb::handle key, nb::handle fallback) {
    if (!gs::is_mapping(metrics)) return nb::borrow(fallback);
    return get_or(metrics, key, fallback);
}

// The result is a frozenset of texts on every path, which evaluate relies on when it reads the
// set's size directly. An absent, None or empty entry gives the empty set.
nb::object bypassed_of(nb::handle value) {
    nb::object raw = field_value(value, BRINDLECAP_GS_NAME("bypassed_thresholds"), nb::tuple());
    if (!gs::truthy(raw)) raw = nb::tuple();
    // A bare string is one name. Iterating over it would produce single characters, so
    // "sharpe_min" is wrapped and gives {"sharpe_min"}.
    if (PyUnicode_Check(raw.ptr())) {
        nb::object s = nb::steal(PyFrozenSet_New(nb::make_tuple(raw).ptr()));
        if (!s.is_valid()) throw nb::python_error();
        return s;
    }
    // A plain tuple or list of plain texts is the set of its own items (their
    // text is themselves, and hashing them runs no code).
    if (PyTuple_CheckExact(raw.ptr()) || PyList_CheckExact(raw.ptr())) {
        // These macros are valid only for a list or a tuple, which the exact type check has just
        // established. The items are borrowed from the container.
        PyObject** items = PySequence_Fast_ITEMS(raw.ptr());
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(raw.ptr());
        bool plain = true;
        // A str subclass could bring its own hashing or equality, so one such item sends the whole
        // sequence to the general path.
        for (Py_ssize_t i = 0; i < n && plain; ++i) plain = PyUnicode_CheckExact(items[i]);
        if (plain) {
            nb::object s = nb::steal(PyFrozenSet_New(raw.ptr()));
            if (!s.is_valid()) throw nb::python_error();
            return s;
        }
    }
    // In the general path each item is replaced by its text, so the integer 5 becomes "5". This
    // covers sets, generators and mixed lists.
    try {
        nb::list names;
        for (nb::handle item : raw) names.append(bp::str_of(item));
        nb::object s = nb::steal(PyFrozenSet_New(names.ptr()));
        if (!s.is_valid()) throw nb::python_error();
        return s;
    } catch (nb::python_error& e) {
        // A value that cannot be iterated, such as a number, raises TypeError and counts as no
        // bypass, which leaves every gate switched on. Other errors are passed on.
        if (!e.matches(PyExc_TypeError)) throw;
        return nb::steal(PyFrozenSet_New(nullptr));
    }
}

// ---------------------------------------------------------------- coercions

// int or float (subclasses included), never bool; NaN refused, infinities kept
// only when allowed.
std::optional<double> number(nb::handle v, bool allow_inf) {
    // In Python bool is a subclass of int, so without this test True would be accepted as 1.0.
    if (PyBool_Check(v.ptr())) return std::nullopt;
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return std::nullopt;
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
        // An integer too large for a double, such as 10**400, raises OverflowError here and
        // becomes an unusable number. Errors outside these three kinds are not swallowed.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw nb::python_error();
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    // NaN compares false with everything, so letting it through would satisfy a minimum and a
    // maximum alike.
    if (std::isnan(d)) return std::nullopt;
    if (std::isinf(d) && !allow_inf) return std::nullopt;
    return d;
}
// This is the form for observed values: an infinite statistic counts as unusable.
std::optional<double> finite_number(nb::handle v) { return number(v, false); }
// Bounds may be infinite, which is a way to leave one side open.
std::optional<double> threshold_number(nb::handle v) { return number(v, true); }

nb::object opt_obj(const std::optional<double>& v) {
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::none());
}

// The operator of a gate as text ("<", ">", "<="), compared as text so that an
// operator with no UTF-8 form (a lone surrogate) is unknown like any other.
std::optional<core::ThresholdOp> threshold_op(nb::handle op) {
    if (!PyUnicode_Check(op.ptr())) return std::nullopt;
    if (PyUnicode_CompareWithASCIIString(op.ptr(), "<") == 0) return core::ThresholdOp::less;
    if (PyUnicode_CompareWithASCIIString(op.ptr(), ">") == 0) return core::ThresholdOp::greater;
    if (PyUnicode_CompareWithASCIIString(op.ptr(), "<=") == 0) return core::ThresholdOp::less_equal;
    return std::nullopt;
}

// This serves callers that hold the operator as text. The scalar family calls core directly with
// the kind from its table, so the error for an unknown operator cannot arise there.
bool fails(double actual, double threshold, nb::handle op) {
    std::optional<core::ThresholdOp> known = threshold_op(op);
    if (!known)
        bp::raise(bp::ValueError(), bp::Message().lit("unsupported threshold operator ").repr(op));
    return core::threshold_fails(actual, threshold, *known);
}

// ---------------------------------------------------------------- records

void append_failure(nb::handle failures, nb::handle reason, nb::handle gate, nb::handle actual,
                    nb::handle threshold, nb::handle op, nb::handle category) {
    // The class is looked up for each record, so a replacement takes effect at the next failure.
    nb::object cls = mod_global("GateFailure");
    // The test is by identity. The class made at import is filled directly, while any other is
    // called with keywords so that its own constructor runs.
    nb::object rec = g_failure_class.is(cls)
                         ? bp::dataclass_record(cls, {{"reason", reason},
                                                      {"gate", gate},
                                                      {"actual", actual},
                                                      {"threshold", threshold},
                                                      {"operator", op},
                                                      {"category", category}})
                         : cls(nb::arg("reason") = reason, nb::arg("gate") = gate,
                               nb::arg("actual") = actual, nb::arg("threshold") = threshold,
                               nb::arg("operator") = op, nb::arg("category") = category);
    // The append method is looked up by name because the list may come from a Python caller
    // through the exported family functions.
    failures.attr("append")(rec);
}
void append_failure(nb::handle failures, nb::handle reason, nb::handle gate, nb::handle actual,
                    nb::handle threshold, nb::handle op) {
    // The category matches the default of the GateFailure field.
    append_failure(failures, reason, gate, actual, threshold, op, BRINDLECAP_GS_NAME("quality"));
}

// ---------------------------------------------------------------- families

void append_scalar(nb::handle failures, nb::handle metrics, nb::handle threshold_set,
                   nb::handle bypassed) {
    // The gates' names, made once (the interpreter's interned texts).
    struct Names {
        // These handles do not own their strings. They stay valid because the references obtained
        // when the table is built are not released.
        nb::handle field, metric, reason, op;
    };
    // The table is built on the first call, in the order of kScalarGates, so one index serves
    // both. If building throws, the static counts as uninitialised and the next call tries again.
    static const std::vector<Names> names = [] {
        std::vector<Names> out;
        for (const ScalarGate& g : kScalarGates) {
            PyObject* texts[4] = {
                PyUnicode_InternFromString(g.field), PyUnicode_InternFromString(g.metric),
                PyUnicode_InternFromString(g.reason), PyUnicode_InternFromString(g.op)};
            for (PyObject* t : texts)
                if (t == nullptr) throw nb::python_error();
            out.push_back({texts[0], texts[1], texts[2], texts[3]});  // kept for good
        }
        return out;
    }();
    // The defaults are indexed for each gate that is not bypassed, even when the threshold set has
    // its own value, so the table needs an entry for every scalar field.
    nb::object defaults = mod_global("_SCALAR_GATE_DEFAULTS");
    for (std::size_t i = 0; i < std::size(kScalarGates); ++i) {
        const ScalarGate& g = kScalarGates[i];
        const Names& n = names[i];
        // A bypass names the threshold field, not the metric: "sharpe_min" switches the gate off
        // and "sharpe" does not.
        if (contains(bypassed, n.field)) continue;
        nb::str field = nb::borrow<nb::str>(n.field), key = nb::borrow<nb::str>(n.metric);
        nb::object fallback = defaults[field];
        // In a plain dict the default fills in only for an absent key. A sharpe_min stored as None
        // stays None and is reported as unusable in the next step.
        nb::object raw_threshold = field_value(threshold_set, field, fallback);
        std::optional<double> threshold = threshold_number(raw_threshold);
        if (!threshold) {
            // The reason is built from the field, giving "sharpe_min_invalid", while an unusable
            // observation further down is named after the metric, "sharpe_invalid". The suffix is
            // the same, so the stem tells which side was bad.
            append_failure(failures, cat(field, "_invalid"), field, get_or(metrics, key),
                           raw_threshold, n.op);
            continue;
        }
        // An open bound ends the gate before the metric is read, so a candidate without that
        // metric does not fail here.
        if (core::threshold_is_unbounded(*threshold, g.kind)) continue;
        std::optional<double> actual = finite_number(get_or(metrics, key));
        if (!actual) {
            // The record carries the threshold as configured. It is None when the threshold set
            // has no entry and the default was in force.
            append_failure(failures, cat(key, "_invalid"), field, get_or(metrics, key),
                           field_value(threshold_set, field, nb::none()), n.op);
            continue;
        }
        // The converted numbers are recorded, so an integer bound of 2 appears in the failure as
        // 2.0.
        if (core::threshold_fails(*actual, *threshold, g.kind)) {
            append_failure(failures, n.reason, field, nb::float_(*actual), nb::float_(*threshold),
                           n.op);
        }
    }
}

// One configured bound of an observed value. A bound that is not a usable
// number is reported ("<reason_stem>_max_invalid" or "_min_invalid"), never
// dropped: dropping it would pass a candidate the rule was meant to judge.
void append_bound(nb::handle failures, nb::handle gate, double observed, nb::handle observed_obj,
                  nb::handle bound, bool upper, nb::handle reason_stem, nb::handle violated_reason,
                  nb::handle category) {
    // None means that this side has no bound, which is different from a bound that cannot be used.
    if (bound.is_none()) return;
    nb::str op(upper ? ">" : "<");
    // An infinite limit is accepted and has a plain effect: since callers pass a finite
    // observation, a maximum of inf adds no failure.
    std::optional<double> limit = threshold_number(bound);
    if (!limit) {
        // With the stem "custom_stat" and an unusable maximum, the reason reads
        // "custom_stat_max_invalid". The record keeps the bound as it was given, so the bad value
        // can be seen.
        append_failure(failures, cat(reason_stem, upper ? "_max_invalid" : "_min_invalid"), gate,
                       observed_obj, bound, op, category);
    } else if (upper ? observed > *limit : observed < *limit) {
        // The comparison is strict and uses no tolerance. With a maximum of 0.5, an observed 0.5
        // adds nothing and 0.51 adds a record.
        append_failure(failures, violated_reason, gate, observed_obj, nb::float_(*limit), op,
                       category);
    }
}

// This checks the observation once and then each side on its own. The gate text also serves as the
// stem of the invalid reasons.
void append_min_max(nb::handle failures, nb::handle gate, nb::handle actual_raw, nb::handle minimum,
                    nb::handle maximum, nb::handle below_reason, nb::handle above_reason,
                    nb::handle category) {
    std::optional<double> observed = finite_number(actual_raw);
    // The observation is tested before the bounds are looked at, so a rule with neither minimum
    // nor maximum still demands a usable value. The operator "exists" and the threshold None mark
    // that case, and one record is enough because no bound can be judged.
    if (!observed) {
        append_failure(failures, cat(gate, "_invalid"), gate, actual_raw, nb::none(),
                       NAME("exists"), category);
        return;
    }
    nb::float_ obs(*observed);
    // The maximum is judged before the minimum, which fixes the order of the records. The sides
    // are independent: with a minimum of 2, a maximum of 1 and an observed 1.5, both are violated
    // and two records are added.
    append_bound(failures, gate, *observed, obs, maximum, true, gate, above_reason, category);
    append_bound(failures, gate, *observed, obs, minimum, false, gate, below_reason, category);
}

// An absent, None or empty rule list yields an empty tuple, so the families can loop over the
// result without a check.
nb::object rules_of(nb::handle threshold_set, nb::handle field) {
    nb::object rules = field_value(threshold_set, field, nb::tuple());
    if (!gs::truthy(rules)) return nb::tuple();
    return rules;
}

// An observation the metrics do not hold was never computed: it is judged as
// missing (an "_invalid" failure), not as 0.0, so that an uncomputed statistic
// cannot pass a maximum.
nb::object observed_or_none(nb::handle values, nb::handle key) {
    return metric_value(values, key, nb::none());
}

void append_liquidity(nb::handle failures, nb::handle metrics, nb::handle threshold_set,
                      nb::handle bypassed) {
    // One name switches off the whole family; single entries cannot be bypassed.
    if (contains(bypassed, BRINDLECAP_GS_NAME("liquidity_metric_configs"))) return;
    nb::object observed = get_or(metrics, BRINDLECAP_GS_NAME("depthgauge"), nb::dict());
    // If the group is absent or empty, every named entry is still visited and finds no value, so
    // each adds an "_invalid" failure.
    if (!gs::truthy(observed)) observed = nb::dict();
    for (nb::handle entry :
         rules_of(threshold_set, BRINDLECAP_GS_NAME("liquidity_metric_configs"))) {
        nb::str name = bp::str_of(field_value(entry, BRINDLECAP_GS_NAME("name"), NAME("")));
        // An entry without a name cannot be looked up or reported, so it is skipped.
        if (nb::len(name) == 0) continue;
        // The prefix keeps gates of different families apart. An entry called "spread" is reported
        // as "liquidity.spread", and without a usable value the reason is
        // "liquidity.spread_invalid".
        nb::str gate = cat("liquidity.", name);
        append_min_max(failures, gate, observed_or_none(observed, name),
                       field_value(entry, BRINDLECAP_GS_NAME("min")),
                       field_value(entry, BRINDLECAP_GS_NAME("max")), NAME("liquidity_below_min"),
                       NAME("liquidity_above_max"), NAME("quality"));
    }
}

void append_column(nb::handle failures, nb::handle metrics, nb::handle threshold_set,
                   nb::handle bypassed) {
    if (contains(bypassed, BRINDLECAP_GS_NAME("column_threshold_rules"))) return;
    for (nb::handle rule : rules_of(threshold_set, BRINDLECAP_GS_NAME("column_threshold_rules"))) {
        nb::str column = bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("column"), NAME("")));
        nb::str stat = bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("stat"), NAME("")));
        // The lookup key needs both parts, so a rule lacking either one is skipped.
        if (nb::len(column) == 0 || nb::len(stat) == 0) continue;
        // Column statistics lie flat in the metrics. Column "gross" with stat "sharpe" reads the
        // key "gross_sharpe" and is reported under "column.gross_sharpe".
        nb::str key = cat(cat(column, "_"), stat);
        nb::str gate = cat("column.", key);
        append_min_max(failures, gate, observed_or_none(metrics, key),
                       field_value(rule, BRINDLECAP_GS_NAME("min")),
                       field_value(rule, BRINDLECAP_GS_NAME("max")), NAME("column_below_min"),
                       NAME("column_above_max"), NAME("quality"));
    }
}

// Two independent gates live here, mutual information and correlation, each with its own bypass.
// Neither has a default, so a pool configuration without the threshold has no such gate.
void append_pool(nb::handle failures, nb::handle metrics, nb::handle pool_thresholds,
                 nb::handle bypassed) {
    // The threshold can be configured under two names, and bypassing either of them switches the
    // gate off.
    if (!contains(bypassed, BRINDLECAP_GS_NAME("is_pnl_mi_threshold")) &&
        !contains(bypassed, BRINDLECAP_GS_NAME("mi_threshold"))) {
        // A fresh object serves as the marker for an absent key, because None may be a stored
        // value.
        nb::object absent =
            nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        if (!absent.is_valid()) throw nb::python_error();
        nb::object raw =
            field_value(pool_thresholds, BRINDLECAP_GS_NAME("is_pnl_mi_threshold"), absent);
        // The second name is consulted only if the first is absent. If is_pnl_mi_threshold is
        // stored as None, mi_threshold is not read.
        if (raw.is(absent)) raw = field_value(pool_thresholds, BRINDLECAP_GS_NAME("mi_threshold"));
        std::optional<double> threshold = finite_number(raw);
        if (threshold) {
            nb::object mi_raw = get_or(metrics, BRINDLECAP_GS_NAME("is_pnl_mi"));
            // The infinities are kept at this point because they are told apart below, while NaN,
            // text or an absent value gives no number and is reported as invalid.
            std::optional<double> mi = threshold_number(mi_raw);
            nb::str gate("is_pnl_mi_threshold");
            nb::float_ thr(*threshold);
            if (!mi) {
                append_failure(failures, NAME("pnl_mi_invalid"), gate, mi_raw, thr,
                               BRINDLECAP_GS_NAME("<"));
            } else if (std::isinf(*mi)) {
                // Negative infinity is reported as invalid and not as below the threshold.
                // Positive infinity adds no record, so it passes whatever the threshold is.
                if (*mi < 0)
                    append_failure(failures, NAME("pnl_mi_invalid"), gate, nb::float_(*mi), thr,
                                   BRINDLECAP_GS_NAME("<"));
            } else if (*mi < *threshold) {
                // Only a value strictly below the threshold fails; one equal to it passes.
                append_failure(failures, NAME("pnl_mi_below_threshold"), gate, nb::float_(*mi), thr,
                               BRINDLECAP_GS_NAME("<"));
            }
        }
    }
    if (!contains(bypassed, BRINDLECAP_GS_NAME("is_correlation_threshold"))) {
        std::optional<double> threshold = finite_number(
            field_value(pool_thresholds, BRINDLECAP_GS_NAME("is_correlation_threshold")));
        if (threshold) {
            nb::object raw = get_or(metrics, BRINDLECAP_GS_NAME("is_correlation"));
            // Here both infinities count as unusable, unlike for the mutual information above, so
            // an infinite correlation is recorded as "correlation_invalid".
            std::optional<double> corr = finite_number(raw);
            nb::str gate("is_correlation_threshold");
            nb::float_ thr(*threshold);
            if (!corr) {
                append_failure(failures, NAME("correlation_invalid"), gate, raw, thr,
                               BRINDLECAP_GS_NAME(">"));
            } else if (*corr > *threshold) {
                // The signed value is compared. With a threshold of 0.7, a correlation of 0.8 is
                // recorded and one of -0.9 is not.
                append_failure(failures, NAME("correlation_above_threshold"), gate,
                               nb::float_(*corr), thr, BRINDLECAP_GS_NAME(">"));
            }
        }
    }
}

void append_custom_stat(nb::handle failures, nb::handle metrics, nb::handle threshold_set,
                        nb::handle bypassed) {
    if (contains(bypassed, BRINDLECAP_GS_NAME("custom_stat_threshold_rules"))) return;
    nb::object stats = get_or(metrics, BRINDLECAP_GS_NAME("custom_stats"));
    // With no statistics at all, each rule still runs against an empty dict and fails as invalid,
    // so absent results do not pass.
    if (!gs::truthy(stats)) stats = nb::dict();
    for (nb::handle rule :
         rules_of(threshold_set, BRINDLECAP_GS_NAME("custom_stat_threshold_rules"))) {
        nb::object stat = field_value(rule, BRINDLECAP_GS_NAME("stat"));
        // The key "stat" takes precedence, and "stat_name" is read only when "stat" is absent or
        // empty.
        nb::str name = gs::truthy(stat)
                           ? bp::str_of(stat)
                           : bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("stat_name")));
        nb::str gate = cat("custom_stat.", name);
        nb::object raw = get_or(stats, name, nb::none());
        std::optional<double> value = finite_number(raw);
        if (!value) {
            // The reason is the same for all custom statistics, so only the gate text, such as
            // "custom_stat.hit_rate", tells which one was unusable.
            append_failure(failures, NAME("custom_stat_invalid"), gate, raw, nb::none(),
                           BRINDLECAP_GS_NAME("exists"));
            continue;
        }
        nb::float_ v(*value);
        nb::object minimum = field_value(rule, BRINDLECAP_GS_NAME("min"));
        nb::object maximum = field_value(rule, BRINDLECAP_GS_NAME("max"));
        nb::str stem("custom_stat"), category("quality");
        // This family calls append_bound directly, because its invalid reasons use the fixed stem
        // "custom_stat" and not the gate. The minimum is judged first, the reverse of
        // append_min_max, which shows in the order of the failures.
        append_bound(failures, gate, *value, v, minimum, false, stem, NAME("custom_stat_below_min"),
                     category);
        append_bound(failures, gate, *value, v, maximum, true, stem, NAME("custom_stat_above_max"),
                     category);
    }
}

void append_weight_quality(nb::handle failures, nb::handle metrics, nb::handle threshold_set,
                           nb::handle bypassed) {
    if (contains(bypassed, BRINDLECAP_GS_NAME("weight_quality_rules"))) return;
    nb::object values = get_or(metrics, BRINDLECAP_GS_NAME("weight_quality_metrics"));
    if (!gs::truthy(values)) values = nb::dict();
    for (nb::handle rule : rules_of(threshold_set, BRINDLECAP_GS_NAME("weight_quality_rules"))) {
        nb::object metric = field_value(rule, BRINDLECAP_GS_NAME("metric"));
        // The key "metric" takes precedence over "name". A rule with neither yields an empty name
        // and is skipped.
        nb::str name = gs::truthy(metric)
                           ? bp::str_of(metric)
                           : bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("name"), NAME("")));
        if (nb::len(name) == 0) continue;
        nb::object category = field_value(rule, BRINDLECAP_GS_NAME("category"));
        // This is the only family whose rules choose their own category. An absent or empty one
        // becomes "quality".
        nb::str cat_text = gs::truthy(category) ? bp::str_of(category) : NAME("quality");
        nb::str gate = cat("weight_quality.", name);
        append_min_max(failures, gate, observed_or_none(values, name),
                       field_value(rule, BRINDLECAP_GS_NAME("min")),
                       field_value(rule, BRINDLECAP_GS_NAME("max")),
                       NAME("weight_quality_below_min"), NAME("weight_quality_above_max"),
                       cat_text);
    }
}

// Every family runs whatever the earlier ones found, so the result lists all violations and not
// just the first.
nb::object evaluate(nb::handle metrics, nb::handle threshold_set, nb::handle pool_thresholds) {
    // Without pool thresholds an empty dict stands in, in which the pool family finds no threshold
    // and adds nothing.
    nb::object pool =
        gs::truthy(pool_thresholds) ? nb::borrow(pool_thresholds) : nb::object(nb::dict());
    nb::list failures;
    nb::object a = bypassed_of(threshold_set);
    nb::object b = bypassed_of(pool);
    // Bypasses from the two sources are merged and given to all families, so a name listed in the
    // pool thresholds can also switch off a scalar gate.
    nb::object bypassed = a;
    // The union is built only when the pool adds something. Reading the size directly is valid
    // because bypassed_of returns a frozenset.
    if (PySet_GET_SIZE(b.ptr()) != 0) {
        bypassed = nb::steal(PyNumber_Or(a.ptr(), b.ptr()));
        if (!bypassed.is_valid()) throw nb::python_error();
    }
    // The order of these calls is the order of the failures in the result, so swapping them
    // changes what callers see.
    append_scalar(failures, metrics, threshold_set, bypassed);
    append_liquidity(failures, metrics, threshold_set, bypassed);
    append_column(failures, metrics, threshold_set, bypassed);
    append_pool(failures, metrics, pool, bypassed);
    append_custom_stat(failures, metrics, threshold_set, bypassed);
    append_weight_quality(failures, metrics, threshold_set, bypassed);
    bool passed = nb::len(failures) == 0;
    nb::object cls = mod_global("ThresholdGateResult");
    // As with the failure records, a replacement class found on the module is called normally, and
    // only the class made at import is filled directly.
    if (g_result_class.is(cls))
        return bp::dataclass_record(
            cls, {{"passed", nb::bool_(passed)}, {"failures", nb::tuple(failures)}});
    return cls(nb::arg("passed") = passed, nb::arg("failures") = nb::tuple(failures));
}

// This judges a configuration before use and raises at the first bad rule, whereas the gates turn
// problems into failure records. The surface text opens each message to say where the rules came
// from.
void validate_column_rules(nb::handle rules, nb::handle column_labels, nb::handle surface) {
    // The labels are read before the early return for empty rules, so column_labels must be
    // iterable even when there is nothing to check. Their texts are compared, not the label
    // objects.
    nb::list labels_list;
    for (nb::handle label : column_labels) labels_list.append(bp::str_of(label));
    nb::tuple labels(labels_list);
    if (!gs::truthy(rules)) return;
    nb::object valid = mod_global("COLUMN_THRESHOLD_VALID_STATS");
    nb::object valid_message = mod_global("COLUMN_THRESHOLD_VALID_STATS_MESSAGE");
    for (nb::handle rule : rules) {
        nb::str column = bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("column"), NAME("")));
        nb::str stat = bp::str_of(field_value(rule, BRINDLECAP_GS_NAME("stat"), NAME("")));
        // An empty column or stat is let through here, in line with append_column, which skips
        // such a rule.
        if (nb::len(column) != 0 && !contains(labels, column)) {
            bp::raise(bp::ValueError(), bp::Message()
                                            .str(surface)
                                            .lit(" column_threshold column ")
                                            .repr(column)
                                            .lit(" is unknown"));
        }
        bool in_valid = contains(valid, stat);
        if (nb::len(stat) != 0 && !in_valid) {
            bp::raise(bp::ValueError(), bp::Message()
                                            .str(surface)
                                            .lit(" column_threshold stat ")
                                            .repr(stat)
                                            .lit(" is unknown. ")
                                            .str(valid_message));
        }
    }
}
}  // namespace

BRINDLECAP_MODULE(passmark, m) {
    m.doc() = "Pure simulator threshold-gate evaluator.";
    // This has to be set before any gate runs, since mod_global reads the records and tables
    // through it.
    g_module.set(m);
    nb::object dataclasses = bp::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    nb::object typing = bp::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("math") = bp::import("math");

    nb::object defaults =
        bp::import("brindlecap._threshold_gate_defaults").attr("SCALAR_THRESHOLD_DEFAULTS");

    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    bp::DataclassOptions frozen;
    frozen.frozen = true;
    // The field names must match the keywords used in append_failure, which fills or calls the
    // class by name. Only category has a default, so it stands last.
    nb::object gate_failure = bp::make_dataclass(
        m, "GateFailure",
        {bp::field("reason", str_t), bp::field("gate", str_t),
         bp::field("actual", typing.attr("Any")), bp::field("threshold", typing.attr("Any")),
         bp::field("operator", str_t), bp::field("category", str_t, nb::str("quality"))},
        frozen);
    gate_failure.attr("__doc__") = "One violated threshold gate.";
    m.attr("GateFailure") = gate_failure;
    // The object remembered here must be the one installed on the module. If they differed, the
    // identity test in append_failure would send each record through the constructor.
    g_failure_class.set(gate_failure);
    nb::object gate_result = bp::make_dataclass(
        m, "ThresholdGateResult",
        {bp::field("passed", bool_t), bp::field("failures", nb::str("tuple[GateFailure, ...]"))},
        frozen);
    gate_result.attr("__doc__") = "Conjunctive verdict of a threshold-gate evaluation.";
    m.attr("ThresholdGateResult") = gate_result;
    g_result_class.set(gate_result);

    // These tuples are copies for Python readers. The gates loop over kScalarGates, so replacing
    // _SCALAR_GATES on the module does not change what is judged.
    nb::list scalar_rows;
    nb::list fields;
    for (const ScalarGate& g : kScalarGates) {
        scalar_rows.append(nb::make_tuple(g.metric, g.field, g.reason, g.op));
        fields.append(nb::str(g.field));
    }
    m.attr("_SCALAR_GATES") = nb::tuple(scalar_rows);
    m.attr("SCALAR_THRESHOLD_FIELDS") = nb::tuple(fields);
    // This table, by contrast, is read back on each evaluation, so replacing it does change the
    // default bounds.
    m.attr("_SCALAR_GATE_DEFAULTS") = defaults;
    m.attr("_NON_STRICT_GATE_REL_TOL") = kRelTol;
    m.attr("_NON_STRICT_GATE_ABS_TOL") = kAbsTol;
    // The tuple decides what validate_column_threshold_rules accepts and the message is only text
    // beside it, so a new statistic has to be added to both.
    m.attr("COLUMN_THRESHOLD_VALID_STATS") =
        nb::make_tuple("sharpe", "returns", "drawdown", "quality_score");
    m.attr("COLUMN_THRESHOLD_VALID_STATS_MESSAGE") =
        "Valid stats: sharpe, returns, drawdown, quality_score";
    m.attr("SCALAR_DISAMBIGUATION_COMMENT") =
        "abs_weight_sum_mean_min gates the average raw sum(abs(weights)); weight-quality "
        "abs_weight_sum gates the maximum per-row deviation from 1.0.";

    m.def("_field_value", nb::overload_cast<nb::handle, nb::handle, nb::handle>(&field_value),
          nb::arg("value").none(), nb::arg("key").none(), nb::arg("default").none() = nb::none());
    // Python callers get 0.0 when they name no default, while the gates pass None so that an
    // absent statistic is not mistaken for zero.
    m.def("_metric_value", &metric_value, nb::arg("metrics").none(), nb::arg("key").none(),
          nb::arg("default").none() = 0.0);
    m.def("_bypassed", &bypassed_of, nb::arg("value").none());
    m.def(
        "_finite_number", [](nb::handle v) { return opt_obj(finite_number(v)); },
        nb::arg("value").none());
    m.def(
        "_threshold_number", [](nb::handle v) { return opt_obj(threshold_number(v)); },
        nb::arg("value").none());
    // This is the same conversion as for thresholds, because the mutual information gate also
    // needs the infinities kept.
    m.def(
        "_mi_number", [](nb::handle v) { return opt_obj(threshold_number(v)); },
        nb::arg("value").none());
    m.def(
        "_threshold_is_unbounded",
        [](nb::handle threshold, nb::handle op) {
            // An unknown operator never switches a gate off.
            std::optional<core::ThresholdOp> known = threshold_op(op);
            double value = gs::to_double(threshold);
            return known ? core::threshold_is_unbounded(value, *known) : false;
        },
        nb::arg("threshold").none(), nb::arg("operator").none());
    m.def(
        "_fails",
        [](nb::handle actual, nb::handle threshold, nb::handle op) {
            return fails(gs::to_double(actual), gs::to_double(threshold), op);
        },
        nb::arg("actual").none(), nb::arg("threshold").none(), nb::arg("operator").none());

    using Family = void (*)(nb::handle, nb::handle, nb::handle, nb::handle);
    // The six families share one signature and differ only in the name of the thresholds keyword,
    // "pool_thresholds" for the pool family. They return nothing and report by appending to the
    // failures list passed in.
    auto def_family = [&m](const char* name, Family fn, const char* thresholds) {
        m.def(name, fn, nb::kw_only(), nb::arg("failures").none(), nb::arg("metrics").none(),
              nb::arg(thresholds).none(), nb::arg("bypassed").none());
    };
    def_family("_append_scalar_failures", append_scalar, "threshold_set");
    def_family("_append_liquidity_failures", append_liquidity, "threshold_set");
    def_family("_append_column_failures", append_column, "threshold_set");
    def_family("_append_pool_failures", append_pool, "pool_thresholds");
    def_family("_append_custom_stat_failures", append_custom_stat, "threshold_set");
    def_family("_append_weight_quality_failures", append_weight_quality, "threshold_set");
    m.def("_append_min_max_failures", &append_min_max, nb::kw_only(), nb::arg("failures").none(),
          nb::arg("gate").none(), nb::arg("actual_raw").none(), nb::arg("minimum").none(),
          nb::arg("maximum").none(), nb::arg("below_reason").none(), nb::arg("above_reason").none(),
          nb::arg("category").none() = nb::str("quality"));

    // The arguments are keyword only, so metrics and thresholds cannot be swapped by position.
    // Only pool_thresholds may be left out.
    m.def("evaluate_passmark", &evaluate, nb::kw_only(), nb::arg("metrics").none(),
          nb::arg("threshold_set").none(), nb::arg("pool_thresholds").none() = nb::none(),
          "Evaluate scalar, pool, and custom-stat threshold gates conjunctively.");
    m.def("validate_column_threshold_rules", &validate_column_rules, nb::arg("rules").none(),
          nb::kw_only(), nb::arg("column_labels").none(), nb::arg("surface").none(),
          "Refuse column threshold rules that name an unknown column or statistic.");

    m.attr("__all__") = nb::make_tuple(
        "COLUMN_THRESHOLD_VALID_STATS", "COLUMN_THRESHOLD_VALID_STATS_MESSAGE", "GateFailure",
        "SCALAR_DISAMBIGUATION_COMMENT", "SCALAR_THRESHOLD_FIELDS", "ThresholdGateResult",
        "evaluate_passmark", "validate_column_threshold_rules");
}
