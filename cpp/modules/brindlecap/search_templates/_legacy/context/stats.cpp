// What a backtested candidate's result becomes: the tracking store's
// statistics record, the same record completed for the rejection rules, the
// metric keywords of an evaluation record, and the statistics and timing
// blocks of a submission payload.

#include "brindlecap/py/rolling.hpp"
#include "common.hpp"

namespace brindlecap::search::context {

namespace {

// A value that is not a dict, None included, gives a fresh empty dict, so the records built below
// can hold a dict under these names whatever the result carried.
nb::dict dict_or_empty(nb::handle v) { return is_dict(v) ? bp::dict_copy(v) : nb::dict(); }

// The argument must have a get method: None raises here instead of counting as empty.
// tracking_quality_score tests for a dict before it reads, while the other callers rely on being
// given one.
double stats_number(nb::handle stats_dict, const char* key) {
    return finite_or(stats_dict.attr("get")(key), 0.0);
}

// The sources are tried in a fixed order and the first finite one wins: the result's own
// attribute, the primary column's entry, the stats dict, then 0.0. The test is for None and not
// for truth, so a real score of 0.0 ends the search and is not replaced by a later source.
nb::object tracking_quality_score(nb::handle bt_stats, nb::handle stats_dict,
                                  nb::handle per_column_stats, nb::handle epochspec) {
    nb::object q = finite_optional(attr_or(bt_stats, "quality_score", nb::none()));
    if (!q.is_none()) return q;
    if (is_dict(per_column_stats)) {
        // With a primary column named "pnl" the key looked up is "pnl_quality_score".
        nb::object key =
            nb::str(primary_evaluation_pnl_column(epochspec)) + nb::str("_quality_score");
        q = finite_optional(per_column_stats.attr("get")(key));
        if (!q.is_none()) return q;
    }
    if (is_dict(stats_dict)) {
        // "fitness" is read only when "quality_score" gave no finite value.
        for (const char* k : {"quality_score", "fitness"}) {
            q = finite_optional(stats_dict.attr("get")(k));
            if (!q.is_none()) return q;
        }
    }
    return nb::float_(0.0);
}

// Every figure is given a number, with 0.0 as the fallback, so a zero in this record may mean that
// the backtest gave none. tracking_metric_kwargs_from_backtest keeps that difference by leaving
// None.
nb::object tracking_stats_from_backtest(nb::handle bt_stats, nb::handle stats_dict,
                                        nb::handle per_column_stats, nb::handle epochspec) {
    nb::object depthgauge = attr_or(bt_stats, "depthgauge", nb::dict());
    nb::object custom = attr_or(bt_stats, "custom_stats", nb::dict());
    nb::dict kw;
    for (const char* k :
         {"sharpe", "returns", "turnover", "drawdown", "delta_exposure", "max_weight"})
        kw[k] = nb::float_(stats_number(stats_dict, k));
    kw["quality_score"] = tracking_quality_score(bt_stats, stats_dict, per_column_stats, epochspec);
    // The first read serves only as the default of the second, so is_correlation takes precedence.
    // With correlation 0.2 and is_correlation 0.1 the record gets 0.1; with correlation alone it
    // gets 0.2.
    nb::object corr = attr_or(bt_stats, "correlation", nb::none());
    corr = attr_or(bt_stats, "is_correlation", corr);
    kw["correlation"] = nb::float_(finite_or(corr, 0.0));
    kw["depthgauge"] = dict_or_empty(depthgauge);
    kw["custom_stats"] = dict_or_empty(custom);
    return call_with(glob("_BacktestStats"), nb::tuple(), kw);
}

// Completes tracking_stats in place and returns that same object, so whoever else holds the record
// sees the added attributes too.
nb::object rejection_stats_from_backtest(nb::handle bt_stats, nb::handle tracking_stats,
                                         nb::handle stats_dict) {
    // Without a record the raw result is returned before stats_dict is touched, so stats_dict may
    // be None in this case only.
    if (tracking_stats.is_none()) return nb::borrow(bt_stats);
    try {
        // Both the attribute read and its truth test can run Python code. When that raises an
        // ordinary error the candidate counts as passed, the same answer as for a result without
        // the attribute; other errors go on to the caller.
        bool passed = bp::truthy(attr_or(bt_stats, "passed", nb::bool_(true)));
        nb::setattr(tracking_stats, "passed", nb::bool_(passed));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::setattr(tracking_stats, "passed", nb::bool_(true));
    }
    nb::setattr(tracking_stats, "abs_weight_sum_mean",
                nb::float_(stats_number(stats_dict, "abs_weight_sum_mean")));
    nb::setattr(tracking_stats, "weight_quality_metrics",
                dict_or_empty(attr_or(bt_stats, "weight_quality_metrics", nb::dict())));
    nb::setattr(tracking_stats, "per_column_stats",
                dict_or_empty(attr_or(bt_stats, "per_column_stats", nb::dict())));
    return nb::borrow(tracking_stats);
}

// Metrics that are missing or not finite stay None here. The reason is kept only when it is text,
// while the detail is handed on with whatever type it has.
nb::dict tracking_metric_kwargs_from_backtest(nb::handle bt_stats) {
    nb::object reason = attr_or(bt_stats, "failure_reason", nb::none());
    nb::object detail = attr_or(bt_stats, "failure_detail", nb::none());
    nb::dict out;
    out["is_correlation"] = finite_optional(attr_or(bt_stats, "is_correlation", nb::none()));
    out["is_pnl_mi"] = finite_optional(attr_or(bt_stats, "is_pnl_mi", nb::none()));
    out["agent_is_pnl_mi"] = finite_optional(attr_or(bt_stats, "agent_is_pnl_mi", nb::none()));
    out["failure_reason"] = is_text(reason) ? reason : nb::none();
    out["failure_detail"] = detail;
    return out;
}

// ------------------------------------------------------------ submitted statistics
//
// The package's submitted-statistics builder, read natively: the same
// attribute reads and membership tests on the result, in the same order, with
// the builder's own refusal. It applies only while the module's name is the
// builder the package loaded with, running its own code over its own tables;
// a replacement (of the function, its code or the names it reads) is called.

bp::Held g_builder, g_builder_code;
// The order matters: refuse_submitted_stats takes the exception class from the last slot, so a new
// name goes before it.
constexpr const char* kBuilderNames[] = {"_REQUIRED", "_OPTIONAL", "_finite", "_lookup",
                                         "SubmittedStatsPayloadError"};
// Parallel to kBuilderNames: slot i holds the object that name i was bound to when hold_builder
// ran.
bp::Held g_builder_names[std::size(kBuilderNames)];

// One figure of the payload: the key it is stored under, the attributes tried in turn (a null ends
// the list), and the suffix that, put after the column's name, gives its per-column key. A null
// suffix means the figure is not looked up by column.
struct SubmittedFigure {
    const char* key;
    const char* names[2];
    const char* suffix;
};
// The order decides which refusal is met first: a result lacking both sharpe and turnover is
// refused for sharpe.
constexpr SubmittedFigure kSubmittedRequired[] = {
    {"sharpe", {"sharpe", nullptr}, "_sharpe"},
    {"turnover", {"turnover", "avg_turnover"}, nullptr},
    {"delta_exposure", {"delta_exposure", nullptr}, nullptr},
    {"max_weight", {"max_weight", nullptr}, nullptr},
    {"abs_weight_sum_mean", {"abs_weight_sum_mean", nullptr}, nullptr},
};
// A figure here that is absent or not finite is left out of the payload and refuses nothing.
constexpr SubmittedFigure kSubmittedOptional[] = {
    {"returns", {"returns", nullptr}, "_returns"},
    {"drawdown", {"drawdown", nullptr}, "_drawdown"},
    {"quality_score", {"quality_score", nullptr}, "_quality_score"},
    {"long_count", {"long_count", nullptr}, nullptr},
    {"short_count", {"short_count", nullptr}, nullptr},
};

// g_builder is set last, after every name and the code are held. A return part-way leaves it
// unset, own_builder then answers false, and the Python builder is called instead.
void hold_builder(nb::handle m) {
    nb::object fn = nb::getattr(m, "build_submitted_stats_from_backtest", nb::none());
    if (!PyFunction_Check(fn.ptr())) return;
    PyObject* globals = PyFunction_GET_GLOBALS(fn.ptr());
    for (std::size_t i = 0; i < std::size(kBuilderNames); ++i) {
        PyObject* v = PyDict_GetItemString(globals, kBuilderNames[i]);
        if (v == nullptr) return;
        g_builder_names[i].set(v);
    }
    // Held apart from the function because a function's __code__ can be reassigned while the
    // function object stays the same.
    g_builder_code.set(PyFunction_GET_CODE(fn.ptr()));
    g_builder.set(fn);
}

// The identity test must come first: fn may be any callable, and the function macros are valid
// only once it is known to be the held function.
bool own_builder(nb::handle fn) {
    if (!g_builder.is(fn) || !g_builder_code.is(PyFunction_GET_CODE(fn.ptr()))) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(fn.ptr());
    for (std::size_t i = 0; i < std::size(kBuilderNames); ++i) {
        PyObject* v =
            PyDict_GetItemWithError(globals, bp::rolling::interned_attr(kBuilderNames[i]));
        // A null without a pending error means the name was deleted from the module; it then
        // matches no held object and the builder counts as replaced.
        if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
        if (!g_builder_names[i].is(v)) return false;
    }
    return true;
}

// The builder's finite value: float(v) of an exact int or float when finite
// (an exact float is itself), else an invalid object.
nb::object finite_value(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr()))
        return std::isfinite(PyFloat_AS_DOUBLE(v.ptr())) ? nb::borrow(v) : nb::object();
    // A bool is a subclass of int and not an exact one, so True is no figure here.
    double d;
    if (!exact_number_as_double(v, d)) return nb::object();
    return nb::float_(d);
}

// Relies on the slots hold_builder filled, so it may be reached only after own_builder has said
// yes. The exception is set as the pending Python error first, because python_error picks up the
// pending one.
[[noreturn]] void refuse_submitted_stats(const char* reason, nb::str message) {
    nb::handle cls = g_builder_names[std::size(kBuilderNames) - 1].get();
    nb::object exc = nb::borrow(cls)(reason, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

nb::dict build_submitted_stats(nb::handle bt_stats, nb::handle primary_column) {
    nb::str column = bp::truthy(primary_column) ? bp::str_of(primary_column) : nb::str("");
    // Without this test an empty column would look up bare suffixes such as "_sharpe".
    const bool has_column = PyUnicode_GET_LENGTH(column.ptr()) > 0;
    nb::object per_column = bp::getattr_or(bt_stats, "per_column_stats", nb::none());
    if (!bp::is_mapping(per_column)) per_column = nb::dict();
    // Only an exact dict is read through the C API. A subclass or another mapping may define its
    // own lookup and items, which must run.
    const bool plain_dict = PyDict_CheckExact(per_column.ptr());
    nb::object stats = bp::getattr_or(bt_stats, "stats", nb::none());
    if (stats.is_none()) stats = nb::borrow(bt_stats);
    // An entry found under the column's key is final, even when it is None. With column "pnl" and
    // "pnl_sharpe" set to None, sharpe is refused as missing although the stats object may have
    // one; attributes are tried only when the key is absent.
    auto lookup = [&](const SubmittedFigure& f) -> nb::object {
        if (f.suffix != nullptr && has_column) {
            nb::object key =
                nb::steal(PyUnicode_Concat(column.ptr(), bp::rolling::interned_attr(f.suffix)));
            if (!key.is_valid()) throw nb::python_error();
            if (plain_dict) {
                PyObject* v = PyDict_GetItemWithError(per_column.ptr(), key.ptr());
                if (v != nullptr) return nb::borrow(v);
                if (PyErr_Occurred()) throw nb::python_error();
            } else if (bp::contains(per_column, key)) {
                return per_column[key];
            }
        }
        for (const char* name : f.names) {
            if (name == nullptr) break;
            nb::object value = bp::getattr_or(stats, name, nb::none());
            if (!value.is_none()) return value;
        }
        return nb::none();
    };
    nb::dict payload;
    for (const SubmittedFigure& f : kSubmittedRequired) {
        nb::object raw = lookup(f);
        // None is refused as missing and anything else that is no finite number as non-finite, so
        // a NaN turnover gives the second reason, with its repr in the message.
        if (raw.is_none())
            refuse_submitted_stats("submitted_stats_missing",
                                   bp::Message().lit("backtest result has no ").lit(f.key).build());
        nb::object value = finite_value(raw);
        if (!value.is_valid())
            refuse_submitted_stats("submitted_stats_non_finite",
                                   bp::Message()
                                       .lit("backtest ")
                                       .lit(f.key)
                                       .lit(" is not a finite number: ")
                                       .repr(raw)
                                       .build());
        payload[f.key] = value;
    }
    for (const SubmittedFigure& f : kSubmittedOptional) {
        nb::object value = finite_value(lookup(f));
        if (value.is_valid()) payload[f.key] = value;
    }
    // The pairs are held before any key is hashed into the new dict: a text
    // subclass's hash is Python code.
    nb::object pairs = plain_dict ? nb::object(items_of(per_column))
                                  : bp::builtin("list")(per_column.attr("items")());
    nb::dict columns;
    for (nb::handle item : pairs) {
        // A mapping's own items() may yield pairs that are not plain two-element tuples; those are
        // unpacked the general way.
        auto [name, raw] =
            PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2
                ? std::pair<nb::object, nb::object>(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                                                    nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)))
                : unpack_pair(item);
        nb::object value = finite_value(raw);
        // Entries that do not fit are dropped silently: {"pnl_sharpe": 1.2, "note": "x", 3: 0.5}
        // leaves only "pnl_sharpe".
        if (PyUnicode_Check(name.ptr()) && value.is_valid()) columns[name] = value;
    }
    payload["per_column_stats"] = columns;
    payload["pnl_column"] = column;
    return payload;
}

// Returns a pair: the statistics with None, or None with the refusal's reason. Only
// SubmittedStatsPayloadError is turned into a reason, whether the native path or the Python
// builder raised it; any other error reaches the caller.
nb::tuple submitted_stats_payload_from_backtest(nb::handle bt_stats, nb::handle epochspec) {
    try {
        nb::object column = primary_evaluation_pnl_column(epochspec);
        nb::object builder = glob("build_submitted_stats_from_backtest");
        nb::object stats = own_builder(builder)
                               ? nb::object(build_submitted_stats(bt_stats, column))
                               : builder(bt_stats, column);
        return nb::make_tuple(stats, nb::none());
    } catch (nb::python_error& e) {
        if (!bp::caught_is(e, glob("SubmittedStatsPayloadError"))) throw;
        return nb::make_tuple(nb::none(), bp::caught_value(e).attr("reason"));
    }
}

// The block is whole or absent: None comes back for a blank or non-text frequency, an unusable
// elapsed time, or an ordinary error on the way, which is logged at debug level. The frequency is
// read before the try, so an error there is not absorbed.
nb::object submission_backtest_timing_payload(nb::handle bt_stats, nb::handle epochspec,
                                              nb::handle elapsed_seconds) {
    nb::object frequency = epochspec_field(epochspec, "frequency", nb::none());
    if (!is_text(frequency) || !bp::truthy(frequency.attr("strip")())) return nb::none();
    try {
        nb::object timing = bp::import_from("brindlecap", "_backtest_timing");
        nb::object rows = timing.attr("extract_backtest_row_count")(bt_stats);
        nb::object slowest = timing.attr("extract_max_row_elapsed_seconds")(bt_stats);
        nb::object elapsed = bp::builtin("float")(elapsed_seconds);
        double e = PyFloat_AsDouble(elapsed.ptr());
        // Zero seconds is accepted; NaN, an infinity or -0.1 drops the whole block.
        if (!std::isfinite(e) || e < 0.0) return nb::none();
        nb::dict out;
        // Stripping served only the blank test, so the text is stored with any surrounding spaces
        // it had.
        out["frequency"] = frequency;
        out["row_count"] = bp::builtin("int")(rows);
        out["elapsed_seconds"] = elapsed;
        out["max_row_elapsed_seconds"] = bp::builtin("float")(slowest);
        return out;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("debug", "could not serialize submission backtest timing: %s",
                 bp::caught_value(e));
        return nb::none();
    }
}

}  // namespace

void init_stats(nb::module_& m) {
    // The module must already hold build_submitted_stats_from_backtest and the names it reads when
    // this runs, or the native path stays off.
    hold_builder(m);
    m.def("_tracking_quality_score", &tracking_quality_score, nb::arg("bt_stats").none(),
          nb::arg("stats_dict").none(), nb::arg("per_column_stats").none(),
          nb::arg("epochspec").none());
    m.def("_tracking_stats_from_backtest", &tracking_stats_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("stats_dict").none(),
          nb::arg("per_column_stats").none(), nb::arg("epochspec").none());
    m.def("_rejection_stats_from_backtest", &rejection_stats_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("tracking_stats").none(),
          nb::arg("stats_dict").none(), "Return stats object for threshold/rejection derivation.");
    m.def("_tracking_metric_kwargs_from_backtest", &tracking_metric_kwargs_from_backtest,
          nb::arg("bt_stats").none());
    m.def("_submitted_stats_payload_from_backtest", &submitted_stats_payload_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("epochspec").none() = nb::none());
    m.def("_submission_backtest_timing_payload", &submission_backtest_timing_payload,
          nb::arg("bt_stats").none(), nb::arg("epochspec").none(),
          nb::arg("elapsed_seconds").none());
}

}  // namespace brindlecap::search::context
