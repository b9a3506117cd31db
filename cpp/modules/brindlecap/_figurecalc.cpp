// Shared statistic mathematics of the simulator: Sharpe ratios, guarded
// running means, drawdowns and weight statistics. Functions that use another
// function of this module look it up on the module at call time, so a
// replacement installed there is honoured; the native path is taken while the
// module still holds its own function.
#include <cmath>

#include "brindlecap/core/gates/figures.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace core = brindlecap::gates;
namespace nb = nanobind;

namespace {
// Used twice: published as MINUTES_PER_YEAR and bound as the default annualization_factor when the
// functions are defined. Reassigning the module attribute later therefore leaves those defaults at
// 525600.
constexpr long kMinutesPerYear = 525600;

// The module and its original functions, owned from import on: "is the
// module's function still the original" is an identity test on a live object.
bp::Held g_module;
// These handles stay unset until the end of module initialisation, because each one is read back
// from the module after its function has been defined there.
bp::Held g_sharpe_from_mean_std;
bp::Held g_compute_sharpe;
bp::Held g_finite_running_mean;
bp::Held g_drawdown;
bp::Held g_turnover;
bp::Held g_max_weight;

// Returns an owned reference, so the function found stays alive while the caller compares and
// calls it, even if the module attribute is rebound meanwhile.
nb::object current(const char* name) { return bp::module_global(g_module.get(), name); }

// The factor is converted late on purpose: when the deviation is rejected the result is 0.0 and af
// is never looked at, so an unusable factor raises nothing on that path.
double sharpe_from_mean_std_native(double mean, double std_value, nb::handle af) {
    if (!core::sharpe_needs_sqrt(std_value)) return 0.0;
    double factor = gs::to_double(af);
    // Same exception type and text as Python's math.sqrt gives for a negative number. A NaN factor
    // compares false here and goes on into the core.
    if (factor < 0.0) bp::raise(bp::ValueError(), "math domain error");
    return core::sharpe_from_mean_std(mean, std_value, factor);
}

// af stays a Python object up to this point so that a replacement receives the caller's own value,
// while the native path keeps its late conversion.
double call_sharpe_from_mean_std(double mean, double std_value, nb::handle af) {
    nb::object fn = current("compute_sharpe_from_mean_std");
    if (g_sharpe_from_mean_std.is(fn)) return sharpe_from_mean_std_native(mean, std_value, af);
    return gs::to_double(fn(mean, std_value, af));
}

// The count is converted and tested first, so a zero or negative count returns 0.0 without total
// being converted. A total of 6 with count 4 gives 1.5; an infinite or NaN quotient becomes 0.0.
double frm_native(nb::handle total, nb::handle count) {
    nb::object c = gs::to_int(count);
    if (!gs::int_positive(c)) return 0.0;
    double value = gs::to_double(total) / gs::int_as_double(c);
    return std::isfinite(value) ? value : 0.0;
}

// Callers here pass a whole number as count, either 1 or a row count. The cast back to an integer
// lets a replacement receive a Python int, as a Python caller would normally pass, instead of a
// float.
double call_frm(double total, double count) {
    nb::object fn = current("finite_running_mean");
    if (g_finite_running_mean.is(fn)) return core::finite_running_mean(total, count);
    return gs::to_double(fn(total, (long long)count));
}

nb::tuple triple(double a, double b, double c) { return nb::make_tuple(a, b, c); }

// Accepts whatever numpy can convert to float64 and lays it out as one dimension in row order, so
// a 2 by 3 input is read as six consecutive values.
nb::object flat_f64(nb::handle series) {
    return gs::numpy()
        .attr("asarray")(bp::np::owned_input(series),
                         nb::arg("dtype") = gs::numpy().attr("float64"))
        .attr("ravel")();
}

double drawdown_native(nb::handle series) {
    gs::F64 v = gs::as_f64(flat_f64(series));
    return core::drawdown(v.data, static_cast<std::size_t>(v.size));
}

// Both statistics run over all elements, since no axis is given. With ddof 0, returns of 1 and 3
// have mean 2 and deviation 1. The last step goes through the module lookup, so replacing
// compute_sharpe_from_mean_std also changes this result.
double compute_sharpe_impl(nb::handle returns, nb::handle af) {
    nb::handle np = gs::numpy();
    double mean_value = gs::to_double(np.attr("mean")(returns));
    double std_value = gs::to_double(np.attr("std")(returns, nb::arg("ddof") = 0));
    return call_sharpe_from_mean_std(mean_value, std_value, af);
}

double turnover_native(nb::handle filled_weights) {
    gs::F64 rows = gs::as_f64(filled_weights);
    // One-dimensional input counts as a single row, so its sum is returned without averaging.
    if (rows.ndim() == 1) return core::abs_sum(rows.data, static_cast<std::size_t>(rows.size));
    // Other ranks give 0.0 instead of an error, and so does a matrix without rows, which has
    // nothing to average over.
    if (rows.ndim() != 2 || rows.shape[0] == 0) return 0.0;
    return core::turnover_matrix(rows.data, rows.shape[0], rows.shape[1]);
}

// The cells are scanned as one flat run, so the number of dimensions does not matter here.
double max_weight_native(nb::handle filled_weights) {
    gs::F64 rows = gs::as_f64(filled_weights);
    if (rows.size == 0) return 0.0;
    return core::max_abs_finite(rows.data, rows.size);
}
}  // namespace

BRINDLECAP_MODULE(_figurecalc, m) {
    m.doc() = "Shared simulator statistic mathematics.";
    m.attr("math") = bp::import("math");
    m.attr("Any") = bp::resolve("typing.Any");
    m.attr("np") = bp::import("numpy");
    m.attr("MINUTES_PER_YEAR") = nb::int_(kMinutesPerYear);
    // These three values are published for Python readers; nothing in this module reads them back,
    // so changing them on the module does not alter the native results.
    m.attr("_SHARPE_ZERO_STD_EPS") = 1e-15;
    m.attr("_SHARPE_ZERO_VARIANCE_REL_EPS") = 1e-12;
    m.attr("_SHARPE_ZERO_VARIANCE_ABS_FLOOR") = 1e-30;
    // Must be set before any function below can run, because current() reads the module's globals
    // through this handle.
    g_module.set(m);

    m.def(
        "compute_sharpe_from_mean_std",
        [](nb::handle mean, nb::handle std_value, nb::handle af) {
            double mv = gs::to_double(mean);
            double sv = gs::to_double(std_value);
            return sharpe_from_mean_std_native(mv, sv, af);
        },
        nb::arg("mean").none(), nb::arg("std").none(),
        nb::arg("annualization_factor").none() = nb::int_(kMinutesPerYear),
        "Annualised Sharpe ratio from a mean and a standard deviation.");

    m.def(
        "compute_sharpe_from_moments",
        [](nb::handle total, nb::handle total_sq, nb::handle count, nb::handle af) {
            // As in frm_native, the count decides first: when it is not positive, neither sum nor
            // the factor is converted. Observations 1, 2 and 3 arrive as total 6, total_sq 14 and
            // count 3.
            nb::object c = gs::to_int(count);
            if (!gs::int_positive(c)) return 0.0;
            double n = gs::int_as_double(c);
            double mean_value = 0.0, std_value = 0.0;
            core::moments_mean_std(gs::to_double(total), gs::to_double(total_sq), n, &mean_value,
                                   &std_value);
            return call_sharpe_from_mean_std(mean_value, std_value, af);
        },
        nb::arg("total").none(), nb::arg("total_sq").none(), nb::arg("count").none(),
        nb::arg("annualization_factor").none() = nb::int_(kMinutesPerYear),
        "Annualised Sharpe ratio of count observations from their sum and sum of squares.");

    m.def(
        "compute_sharpe",
        [](nb::handle returns, nb::handle af) { return compute_sharpe_impl(returns, af); },
        nb::arg("returns").none(),
        nb::arg("annualization_factor").none() = nb::int_(kMinutesPerYear),
        "Annualised Sharpe ratio of a return series (population deviation).");

    m.def(
        "finite_running_mean",
        [](nb::handle total, nb::handle count) { return frm_native(total, count); },
        nb::arg("total").none(), nb::arg("count").none(),
        "total / count, or 0.0 when count is not positive or the mean is not finite.");

    m.def(
        "drawdown_from_series", [](nb::handle series) { return drawdown_native(series); },
        nb::arg("series").none(), "Maximum drawdown of the running sum of a series.");

    m.def(
        "stats_tuple_from_series",
        [](nb::handle series, nb::handle af) {
            nb::object values = flat_f64(series);
            gs::F64 v = gs::as_f64(values);
            // An empty series returns before the factor is converted and before any replacement is
            // looked up or called.
            if (v.size == 0) return triple(0.0, 0.0, 0.0);
            double mean_return = core::pairwise_sum(v.data, v.size) / static_cast<double>(v.size);
            nb::object sharpe_fn = current("compute_sharpe");
            // The native path and a replacement both get the flattened float64 array, not the
            // caller's original object.
            double sharpe = g_compute_sharpe.is(sharpe_fn) ? compute_sharpe_impl(values, af)
                                                           : gs::to_double(sharpe_fn(values, af));
            // The mean scales linearly with the factor: a mean of 0.001 per minute times 525600
            // gives 525.6.
            double returns_value = mean_return * gs::to_double(af);
            nb::object dd_fn = current("drawdown_from_series");
            double dd = g_drawdown.is(dd_fn)
                            ? core::drawdown(v.data, static_cast<std::size_t>(v.size))
                            : gs::to_double(dd_fn(values));
            // These guards run after the dispatch, so they also cover a replaced compute_sharpe.
            // The drawdown is passed on as computed.
            if (!std::isfinite(sharpe)) sharpe = 0.0;
            if (!std::isfinite(returns_value)) returns_value = 0.0;
            return triple(sharpe, returns_value, dd);
        },
        nb::arg("series").none(),
        nb::arg("annualization_factor").none() = nb::int_(kMinutesPerYear),
        "(Sharpe ratio, annualised mean return, maximum drawdown) of a series.");

    m.def(
        "weight_distribution_stats",
        [](nb::handle weights) {
            gs::F64 a = gs::as_f64(weights);
            // Raw figures before the guard, so a replaced guard sees them.
            if (a.ndim() == 1) {
                if (a.size == 0) return triple(0.0, 0.0, 0.0);
                core::Triple t = core::weight_totals_row(a.data, static_cast<std::size_t>(a.size));
                // The guard is looked up and called once per figure. C++ leaves the order of these
                // three calls open, so a replacement must not depend on it.
                return triple(call_frm(t.a, 1), call_frm(t.b, 1), call_frm(t.c, 1));
            }
            if (a.ndim() != 2 || a.shape[0] == 0 || a.shape[1] == 0) return triple(0.0, 0.0, 0.0);
            // Totals cover the whole matrix and are divided by the row count afterwards: rows
            // (0.5, -0.5) and (1, 0) have a gross total of 2, hence 1 per row.
            core::Triple t = core::weight_totals_matrix(a.data, static_cast<std::size_t>(a.size));
            double rows = static_cast<double>(a.shape[0]);
            return triple(call_frm(t.a, rows), call_frm(t.b, rows), call_frm(t.c, rows));
        },
        nb::arg("weights").none(),
        "(gross exposure, long positions, short positions) per row of a weights matrix.");

    m.def(
        "turnover_from_rows", [](nb::handle w) { return turnover_native(w); },
        nb::arg("filled_weights").none(), "Mean over rows of the sum of absolute weight changes.");

    m.def(
        "max_weight_from_rows", [](nb::handle w) { return max_weight_native(w); },
        nb::arg("filled_weights").none(), "Largest absolute finite weight.");

    m.def(
        "weight_metrics_from_rows",
        [](nb::handle weights) {
            gs::F64 rows = gs::as_f64(weights);
            // One-dimensional input yields zeros here, whereas turnover_from_rows and
            // weight_distribution_stats treat it as a single row.
            if (rows.ndim() != 2 || rows.shape[0] == 0 || rows.shape[1] == 0)
                return triple(0.0, 0.0, 0.0);
            nb::object t_fn = current("turnover_from_rows");
            double turnover = g_turnover.is(t_fn)
                                  ? core::turnover_matrix(rows.data, rows.shape[0], rows.shape[1])
                                  : gs::to_double(t_fn(rows.array));
            // This figure has no module function behind it, so unlike its two neighbours it cannot
            // be replaced from Python.
            double delta = core::max_abs_row_sum(rows.data, rows.shape[0], rows.shape[1]);
            nb::object w_fn = current("max_weight_from_rows");
            double max_weight = g_max_weight.is(w_fn) ? core::max_abs_finite(rows.data, rows.size)
                                                      : gs::to_double(w_fn(rows.array));
            if (!std::isfinite(turnover)) turnover = 0.0;
            if (!std::isfinite(delta)) delta = 0.0;
            if (!std::isfinite(max_weight)) max_weight = 0.0;
            return triple(turnover, delta, max_weight);
        },
        nb::arg("weights").none(), "(turnover, delta exposure, max weight) of a weights matrix.");

    // Captured after every definition above, since the attributes must exist first. A function
    // added to the dispatch needs its own handle set here; an unset handle would not identify the
    // native function.
    g_sharpe_from_mean_std.set(m.attr("compute_sharpe_from_mean_std"));
    g_compute_sharpe.set(m.attr("compute_sharpe"));
    g_finite_running_mean.set(m.attr("finite_running_mean"));
    g_drawdown.set(m.attr("drawdown_from_series"));
    g_turnover.set(m.attr("turnover_from_rows"));
    g_max_weight.set(m.attr("max_weight_from_rows"));

    // The imported helpers and underscore constants are left out, so a star import does not bring
    // them in.
    nb::list all_names;
    for (const char* name :
         {"MINUTES_PER_YEAR", "compute_sharpe", "compute_sharpe_from_mean_std",
          "compute_sharpe_from_moments", "drawdown_from_series", "finite_running_mean",
          "max_weight_from_rows", "stats_tuple_from_series", "turnover_from_rows",
          "weight_metrics_from_rows", "weight_distribution_stats"})
        all_names.append(nb::str(name));
    m.attr("__all__") = all_names;
}
