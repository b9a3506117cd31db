// Whole-matrix references of the two-input regression, ratio, co-moment and
// rolling slope operators. The loops live in the core
// (brindlecap::references) and share nothing with the streaming kernels.

#include "brindlecap/core/references/regression.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "../reference_matrix.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;
using core::PairMetric;

namespace {

// Exposes two-input regression, ratio, co-moment and slope references to Python, along with the
// helpers for working on one window at a time. The whole-matrix functions read the window from the
// instance, check that the two inputs agree in shape, allocate the result and pass raw pointers to
// the core with the GIL released. The single-window helpers pass a dict of per-column statistics
// between them: one builds it, and the beta, alpha, correlation and metric functions turn it back
// into core records. In the regressions the first input is the dependent variable and the second
// the explanatory one. Metric names are resolved through one table.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Looks the name up by exact match and reports success through the return value. On a miss the
// output is left untouched, so it must not be read.
bool metric_of(const std::string& kind, PairMetric* out) {
    static const struct {
        const char* name;
        PairMetric metric;
    } table[] = {{"covariance", PairMetric::Covariance},
                 {"correlation", PairMetric::Correlation},
                 {"beta", PairMetric::Beta},
                 {"alpha", PairMetric::Alpha},
                 {"y_est", PairMetric::YEst},
                 {"error", PairMetric::Error},
                 {"projection", PairMetric::Projection},
                 {"neutralization", PairMetric::Neutralization},
                 {"r_squared", PairMetric::RSquared}};
    // A linear search is enough for nine names, and the names being distinct makes the order of
    // the table irrelevant.
    for (const auto& e : table)
        if (kind == e.name) {
            *out = e.metric;
            return true;
        }
    return false;
}

// The raising form of the lookup. It must run with the GIL held, since both the text conversion
// and the error message use Python objects.
PairMetric require_metric(nb::handle kind) {
    PairMetric m;
    if (!metric_of(refs::kind_text(kind), &m))
        bp::raise(bp::ValueError(),
                  bp::Message().lit("Unknown pairwise regression batch metric ").repr(kind));
    return m;
}

// The first two data matrices of a (instance, *data_args) call.
std::pair<refs::Matrix, refs::Matrix> two_inputs(nb::args data_args) {
    // More than two matrices are accepted and the extras ignored; fewer than two is a TypeError.
    if (nb::len(data_args) < 2)
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("expected two data matrices, got ")
                                       .num(static_cast<long long>(nb::len(data_args))));
    refs::Matrix a = refs::as_matrix(data_args[0]);
    refs::Matrix b = refs::as_matrix(data_args[1]);
    // The core calls take one row count and one column count for both inputs, so the shapes must
    // match exactly. There is no broadcasting: a 10x3 matrix with a 10x1 matrix is refused.
    if (a.rows != b.rows || a.cols != b.cols)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("data matrices differ in shape: ")
                                        .str(a.array.attr("shape"))
                                        .lit(" and ")
                                        .str(b.array.attr("shape")));
    return {a, b};
}

// Shared by the table-driven references and the direct Python entry, which passes its own kind.
// The shape check is repeated here because the direct entry does not go through two_inputs.
nb::object rolling_reference(nb::handle instance, nb::handle data_a, nb::handle data_b,
                             nb::handle kind) {
    refs::Matrix a = refs::as_matrix(data_a);
    std::int64_t w = refs::int_attr(instance, "window");
    refs::Matrix b = refs::as_matrix(data_b);
    if (a.rows != b.rows || a.cols != b.cols)
        bp::raise(bp::ValueError(), "data matrices differ in shape");
    double* out = nullptr;
    nb::object result = refs::new_result(a.rows, a.cols, &out);
    // With no rows the function returns before the kind is looked up, so an unknown metric name
    // raises only when there is at least one row.
    if (a.rows == 0) {
        for (std::size_t i = 0; i < a.rows * a.cols; ++i) out[i] = kNaN;
        return result;
    }
    // Resolved before the GIL is released, because an unknown name raises a Python exception.
    PairMetric metric = require_metric(kind);
    // As the last local it is destroyed first, so the GIL is back before the matrices and other
    // Python objects are released.
    nb::gil_scoped_release unlocked;
    core::rolling_pairwise(a.data, b.data, a.rows, a.cols, w, metric, out);
    return result;
}

// ---------------------------------------------------------------- window statistics record

nb::object column_array(const std::vector<double>& v) {
    // Fills a 1 x n matrix and reshapes it to length n, because new_result takes rows and columns
    // while callers expect one value per column in a flat array.
    double* out = nullptr;
    nb::object arr = refs::new_result(1, v.size(), &out);
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return arr.attr("reshape")(v.size());
}

// Treats the two slices as one window and computes the statistics of each column separately. The
// keys written here are the contract with stats_of, so renaming one of the mean, variance,
// covariance or deviation keys breaks the helpers that read the dict back.
nb::dict pairwise_window_stats(nb::handle wa, nb::handle wb) {
    refs::Matrix a = refs::as_matrix(wa);
    refs::Matrix b = refs::as_matrix(wb);
    if (a.rows != b.rows || a.cols != b.cols)
        bp::raise(bp::ValueError(), "window slices differ in shape");
    nb::object np = bp::import("numpy");
    std::vector<double> mean_a(a.cols), mean_b(a.cols), var_a(a.cols), var_b(a.cols), cov(a.cols),
        std_a(a.cols), std_b(a.cols);
    // Counts are kept as int64 rather than going through column_array, which would turn them into
    // doubles.
    nb::object nobs = np.attr("zeros")(a.cols, nb::arg("dtype") = np.attr("int64"));
    for (std::size_t j = 0; j < a.cols; ++j) {
        core::PairStats s =
            core::pair_stats(a.data, b.data, a.cols, j, 0, 0, static_cast<std::int64_t>(a.rows));
        nobs[nb::int_(j)] = nb::int_(s.nobs);
        mean_a[j] = s.mean_a;
        mean_b[j] = s.mean_b;
        var_a[j] = s.var_a;
        var_b[j] = s.var_b;
        cov[j] = s.cov;
        std_a[j] = s.std_a;
        std_b[j] = s.std_b;
    }
    nb::dict stats;
    stats["nobs_pair"] = nobs;
    // A boolean matrix of the slices' own shape, true where neither input is NaN. The other
    // entries hold one value per column.
    stats["both_valid"] = np.attr("logical_and")(np.attr("logical_not")(np.attr("isnan")(a.array)),
                                                 np.attr("logical_not")(np.attr("isnan")(b.array)));
    stats["mean_a"] = column_array(mean_a);
    stats["mean_b"] = column_array(mean_b);
    stats["var_a"] = column_array(var_a);
    stats["var_b"] = column_array(var_b);
    stats["cov"] = column_array(cov);
    stats["std_a"] = column_array(std_a);
    stats["std_b"] = column_array(std_b);
    return stats;
}

// atleast_2d turns a flat array of n values into 1 x n, so the per-column arrays written by
// pairwise_window_stats fit the matrix conversion. The values are copied into a vector that
// outlives the temporary matrix.
std::vector<double> column_of(nb::handle stats, const char* key) {
    refs::Matrix m = refs::as_matrix(bp::import("numpy").attr("atleast_2d")(stats[nb::str(key)]));
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// Rebuilds the core records from the dict. Only the seven floating-point entries are read;
// nobs_pair and both_valid are not, so nobs keeps its default and formulas fed from here should
// not depend on it.
std::vector<core::PairStats> stats_of(nb::handle stats) {
    auto mean_a = column_of(stats, "mean_a"), mean_b = column_of(stats, "mean_b"),
         var_a = column_of(stats, "var_a"), var_b = column_of(stats, "var_b"),
         cov = column_of(stats, "cov"), std_a = column_of(stats, "std_a"),
         std_b = column_of(stats, "std_b");
    // The length of mean_a sets the number of columns for every helper that takes the dict.
    std::vector<core::PairStats> out(mean_a.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        out[j].mean_a = mean_a[j];
        out[j].mean_b = mean_b[j];
        out[j].var_a = var_a[j];
        out[j].var_b = var_b[j];
        out[j].cov = cov[j];
        out[j].std_a = std_a[j];
        out[j].std_b = std_b[j];
    }
    return out;
}

// Also accepts a scalar, which atleast_2d makes 1 x 1 and which therefore yields a vector of one
// value.
std::vector<double> vector_of(nb::handle values) {
    refs::Matrix m = refs::as_matrix(bp::import("numpy").attr("atleast_2d")(values));
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// Evaluates one metric per column from ready statistics and the current pair of values. The dict
// and both vectors are converted before the kind is checked, so a missing key is reported ahead of
// an unknown metric.
nb::object regression_value(nb::handle kind, nb::handle stats, nb::handle current_a,
                            nb::handle current_b) {
    auto s = stats_of(stats);
    auto ca = vector_of(current_a), cb = vector_of(current_b);
    PairMetric metric = require_metric(kind);
    std::vector<double> v(s.size());
    // The bounds-checked at() raises when a current row has fewer values than the statistics have
    // columns; a scalar is not spread over several columns. Surplus values are ignored.
    for (std::size_t j = 0; j < s.size(); ++j)
        v[j] = core::pair_metric(metric, s[j], ca.at(j), cb.at(j));
    return column_array(v);
}

// ---------------------------------------------------------------- other references

template <class F>
nb::object two_input_reference(nb::handle instance, nb::args data_args, F&& body) {
    // Common frame for core routines that need nothing but the two matrices and the window. The
    // body runs with the GIL released, so it must stay on raw data and not touch Python objects.
    std::int64_t w = refs::int_attr(instance, "window");
    auto [a, b] = two_inputs(data_args);
    double* out = nullptr;
    nb::object result = refs::new_result(a.rows, a.cols, &out);
    nb::gil_scoped_release unlocked;
    body(a, b, w, out);
    return result;
}

// Takes two optional settings besides the window. An instance with window 20 and neither attribute
// gets a total window of 20 and a forward window of 0.
nb::object forward_reference(nb::handle instance, nb::args data_args) {
    nb::object window = instance.attr("window");
    // The window is fetched first because it is the fallback value here.
    nb::object total = bp::getattr_or(instance, "_total_window", window);
    nb::object fwd = bp::getattr_or(instance, "_window_fwd", nb::int_(0));
    auto [a, b] = two_inputs(data_args);
    // The total window is passed on as a double, unlike the forward window and the window, which
    // are converted to integers.
    double total_window = PyFloat_AsDouble(nb::float_(total).ptr());
    std::int64_t f = refs::int_value(fwd);
    std::int64_t w = refs::int_value(window);
    double* out = nullptr;
    nb::object result = refs::new_result(a.rows, a.cols, &out);
    nb::gil_scoped_release unlocked;
    core::forward_regression(a.data, b.data, a.rows, a.cols, total_window, f, w, out);
    return result;
}

// The one reference here with a single input matrix, so it takes data directly instead of a
// variable argument list.
nb::object slope_reference(nb::handle instance, nb::handle data) {
    refs::Matrix x = refs::as_matrix(data);
    std::int64_t w = refs::int_attr(instance, "window");
    double* out = nullptr;
    nb::object result = refs::new_result(x.rows, x.cols, &out);
    nb::gil_scoped_release unlocked;
    core::rolling_slope(x.data, x.rows, x.cols, w, out);
    return result;
}

nb::object ratio_reference(nb::handle instance, nb::args data_args, core::RatioStat stat) {
    std::int64_t w = refs::int_attr(instance, "window");
    auto [a, b] = two_inputs(data_args);
    // A non-positive window leaves nothing to reduce, and a minimum or maximum of nothing has no
    // value, so those two raise with NumPy's wording for that case. The mean goes on to the core,
    // and an empty matrix raises nothing because no cell would be reduced.
    if (w <= 0 && stat != core::RatioStat::Mean && a.rows > 0 && a.cols > 0)
        bp::raise(bp::ValueError(), stat == core::RatioStat::Min
                                        ? "zero-size array to reduction operation minimum which "
                                          "has no identity"
                                        : "zero-size array to reduction operation maximum which "
                                          "has no identity");
    double* out = nullptr;
    nb::object result = refs::new_result(a.rows, a.cols, &out);
    nb::gil_scoped_release unlocked;
    core::statistic_ratio(a.data, b.data, a.rows, a.cols, w, stat, out);
    return result;
}

// Binds a public function name to a metric name. The kind must be one that metric_of knows; a
// misspelling would not fail at import but at the first call with rows.
struct Thin {
    const char* name;
    const char* kind;
    const char* doc;
};
constexpr Thin kThin[] = {
    {"longitudinal_regression_f8740c_batch_reference", "covariance",
     "Non-streaming ground truth for longitudinal_regression_f8740c with pairwise validity."},
    {"longitudinal_regression_6bfc1a_batch_reference", "correlation",
     "Non-streaming ground truth for longitudinal_regression_6bfc1a with pairwise validity."},
    {"longitudinal_regression_43cbc1_batch_reference", "beta",
     "Non-streaming ground truth for longitudinal_regression_43cbc1: cov(Y,X)/var(X)."},
    {"longitudinal_regression_6f3587_batch_reference", "alpha",
     "Non-streaming ground truth for longitudinal_regression_6f3587: mean(Y) - beta*mean(X)."},
    {"longitudinal_regression_8cb8bf_batch_reference", "y_est",
     "Non-streaming ground truth for longitudinal_regression_8cb8bf: alpha + beta*X[t]."},
    {"longitudinal_regression_1703c2_batch_reference", "error",
     "Non-streaming ground truth for longitudinal_regression_1703c2: Y[t] - y_est."},
    {"longitudinal_regression_5b2afa_batch_reference", "r_squared",
     "Non-streaming ground truth for longitudinal_regression_5b2afa: corr^2."},
    {"longitudinal_regression_589394_batch_reference", "projection",
     "Non-streaming ground truth for longitudinal_regression_589394: beta * B[t]."},
    {"longitudinal_regression_01604d_batch_reference", "neutralization",
     "Non-streaming ground truth for longitudinal_regression_01604d: A[t] - beta*B[t]."},
};

}  // namespace

BRINDLECAP_MODULE(regression, m) {
    m.doc() = "Batch reference implementations for regression rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_pairwise_window_stats", &pairwise_window_stats, nb::arg("wa").none(),
          nb::arg("wb").none());
    m.def(
        "_regression_beta",
        [](nb::handle stats) {
            // Beta is computed from the dict alone, and its flat result can be passed straight to
            // the alpha helper below.
            auto s = stats_of(stats);
            std::vector<double> v(s.size());
            for (std::size_t j = 0; j < s.size(); ++j) v[j] = core::regression_beta(s[j]);
            return column_array(v);
        },
        nb::arg("stats").none());
    m.def(
        "_regression_alpha",
        [](nb::handle stats, nb::handle beta) {
            auto s = stats_of(stats);
            auto b = vector_of(beta);
            std::vector<double> v(s.size());
            // The mean of the first input minus beta times the mean of the second. With means 10
            // and 3 and a beta of 2 the intercept is 10 - 2 * 3 = 4. A beta array shorter than the
            // statistics raises through at().
            for (std::size_t j = 0; j < s.size(); ++j) v[j] = s[j].mean_a - b.at(j) * s[j].mean_b;
            return column_array(v);
        },
        nb::arg("stats").none(), nb::arg("beta").none());
    m.def(
        "_regression_correlation",
        [](nb::handle stats) {
            auto s = stats_of(stats);
            std::vector<double> v(s.size());
            for (std::size_t j = 0; j < s.size(); ++j) v[j] = core::regression_correlation(s[j]);
            return column_array(v);
        },
        nb::arg("stats").none());
    m.def("_pairwise_regression_value", &regression_value, nb::arg("kind").none(),
          nb::arg("stats").none(), nb::arg("current_a").none(), nb::arg("current_b").none());
    m.def("_rolling_pairwise_regression_reference", &rolling_reference, nb::arg("instance").none(),
          nb::arg("data_a").none(), nb::arg("data_b").none(), nb::arg("kind").none());
    for (const Thin& t : kThin) {
        // The Python string is made once at import and captured by value, so the registered
        // function keeps it alive.
        nb::str kind(t.kind);
        m.def(
            t.name,
            [kind](nb::handle instance, nb::args data_args) {
                // Going through two_inputs first gives a wrong argument count a TypeError and a
                // shape mismatch a message that names both shapes. The converted arrays are then
                // passed on rather than the raw arguments.
                auto [a, b] = two_inputs(data_args);
                return rolling_reference(instance, a.array, b.array, kind);
            },
            nb::arg("instance").none(), nb::arg("data_args"), t.doc);
    }
    m.def("longitudinal_regression_fb5674_batch_reference", &forward_reference,
          nb::arg("instance").none(), nb::arg("data_args"));
    m.def("longitudinal_regression_611999_batch_reference", &slope_reference,
          nb::arg("instance").none(), nb::arg("data").none());
    m.def(
        "longitudinal_regression_31ba97_batch_reference",
        [](nb::handle instance, nb::args data_args) {
            // The inner lambda adapts the core routine to the common frame. It captures nothing,
            // which keeps it free of Python state while the GIL is released.
            return two_input_reference(
                instance, data_args,
                [](const refs::Matrix& a, const refs::Matrix& b, std::int64_t w, double* o) {
                    core::rank_ordering(a.data, b.data, a.rows, a.cols, w, o);
                });
        },
        nb::arg("instance").none(), nb::arg("data_args"));
    m.def(
        "longitudinal_regression_7d7916_batch_reference",
        [](nb::handle i, nb::args d) { return ratio_reference(i, d, core::RatioStat::Mean); },
        nb::arg("instance").none(), nb::arg("data_args"),
        "Non-streaming ground truth for longitudinal_regression_7d7916: mean(A)/mean(B).");
    m.def(
        "longitudinal_regression_34666d_batch_reference",
        [](nb::handle i, nb::args d) { return ratio_reference(i, d, core::RatioStat::Min); },
        nb::arg("instance").none(), nb::arg("data_args"),
        "Non-streaming ground truth for longitudinal_regression_34666d: min(A)/min(B).\n\n"
        "    Independent-input validity: invalid values are skipped per input and output\n"
        "    requires the current pair plus at least one valid value in each window.");
    m.def(
        "longitudinal_regression_206a2b_batch_reference",
        [](nb::handle i, nb::args d) { return ratio_reference(i, d, core::RatioStat::Max); },
        nb::arg("instance").none(), nb::arg("data_args"),
        "Non-streaming ground truth for longitudinal_regression_206a2b: max(A)/max(B).");
    m.def(
        "longitudinal_regression_8bc2ff_batch_reference",
        [](nb::handle instance, nb::args data_args) {
            return two_input_reference(
                instance, data_args,
                [](const refs::Matrix& a, const refs::Matrix& b, std::int64_t w, double* o) {
                    // The 2 is the power on the second input's deviation, as in the formula of the
                    // doc string. The first input's deviation stays at power one, so swapping the
                    // inputs changes what is measured.
                    core::comoment(a.data, b.data, a.rows, a.cols, w, 2, o);
                });
        },
        nb::arg("instance").none(), nb::arg("data_args"),
        "Non-streaming ground truth for longitudinal_regression_8bc2ff: "
        "E[(A-uA)(B-uB)^2]/(sA*sB^2).");
    m.def(
        "longitudinal_regression_f5129e_batch_reference",
        [](nb::handle instance, nb::args data_args) {
            return two_input_reference(
                instance, data_args,
                [](const refs::Matrix& a, const refs::Matrix& b, std::int64_t w, double* o) {
                    // Same routine as the function before, with the second input's deviation cubed
                    // instead of squared.
                    core::comoment(a.data, b.data, a.rows, a.cols, w, 3, o);
                });
        },
        nb::arg("instance").none(), nb::arg("data_args"),
        "Non-streaming ground truth for longitudinal_regression_f5129e: "
        "E[(A-uA)(B-uB)^3]/(sA*sB^3).");
}
