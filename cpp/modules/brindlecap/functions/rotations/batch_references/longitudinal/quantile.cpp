// Whole-matrix references of the rolling quantile operators: each present
// cell's trailing window of valid values reduced to one number. The loops and
// reducers live in the core (brindlecap::references) and share nothing with
// the streaming kernels.

#include "brindlecap/core/references/quantile.hpp"

#include <cmath>
#include <vector>

#include "../reference_matrix.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;
using core::WindowReducer;

namespace {

// Exposes the rolling quantile, rank and inverse-CDF references to Python as single-cell helpers,
// per-window reducers and whole-matrix functions. A table pairs each reducer name and reference
// name with one WindowReducer, and the module body registers both from that entry, so the two
// always select the same statistic. The table's references hand the whole matrix to the core with
// the GIL released. The callable-driven loop instead gathers a list of valid values for each
// present cell and calls back into Python. Both routes take the window from the instance and leave
// a missing cell's handling separate from an empty window's.
std::vector<double> floats_of(nb::handle values) {
    std::vector<double> v;
    for (nb::handle x : values) {
        // PyNumber_Float returns a new reference, so the double is copied out before the reference
        // is dropped. On failure it leaves a Python error set, which python_error carries to the
        // caller.
        PyObject* f = PyNumber_Float(x.ptr());
        if (!f) throw nb::python_error();
        v.push_back(PyFloat_AS_DOUBLE(f));
        Py_DECREF(f);
    }
    return v;
}

// Converts as Python's float(x) does, so integers and numeric strings pass as well as floats, and
// a failed conversion surfaces as the original Python exception.
double as_double(nb::handle x) {
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// Returns None when the cell itself is NaN and a list otherwise. The list is empty only for a
// non-positive window, since the current cell belongs to its own window. Callers rely on telling
// None from an empty list.
nb::object valid_values(nb::handle data, nb::handle t, nb::handle j, nb::handle window) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t ti = refs::int_value(t), ji = refs::int_value(j), w = refs::int_value(window);
    // Negative indices are rejected rather than counted from the end as in Python. The sign tests
    // come first, so the casts to size_t only meet non-negative values.
    if (ti < 0 || ji < 0 || static_cast<std::size_t>(ti) >= m.rows ||
        static_cast<std::size_t>(ji) >= m.cols)
        bp::raise(bp::IndexError(), "cell index out of bounds for data");
    if (std::isnan(m.data[ti * m.cols + ji])) return nb::none();
    nb::list out;
    // With t = 5 and window 3 the rows are 3, 4 and 5; with t = 1 and window 3 the start of -1 is
    // clamped to 0. A window of 0 or less starts at t + 1, so the loop runs no pass.
    std::int64_t first = w <= 0 ? ti + 1 : std::max<std::int64_t>(ti - w + 1, 0);
    for (std::int64_t r = first; r <= ti; ++r) {
        double x = m.data[static_cast<std::size_t>(r) * m.cols + ji];
        if (!std::isnan(x)) out.append(nb::float_(x));
    }
    return out;
}

double reciprocal_rank_position(nb::handle values, nb::handle current, nb::handle window) {
    std::vector<double> v = floats_of(values);
    double p = core::rank_position(v, as_double(current));
    // A NaN position is returned before the window is even converted, so a zero window raises only
    // when the position is a number.
    if (std::isnan(p)) return p;
    double w = as_double(window);
    if (w == 0.0) bp::raise(nb::handle(PyExc_ZeroDivisionError), "float division by zero");
    return core::reciprocal_rank_position(v, as_double(current), w);
}

// Reads only the attribute that the chosen reducer uses. An instance for the median, say, needs
// neither _quantile nor _sigma, and reading them regardless would raise AttributeError for it.
core::ReducerParams params_for(nb::handle instance, WindowReducer r) {
    core::ReducerParams p;
    if (r == WindowReducer::QuantileLinear || r == WindowReducer::QuantileNearest)
        p.quantile = refs::float_attr(instance, "_quantile");
    if (r == WindowReducer::InverseGaussian) p.sigma = refs::float_attr(instance, "_sigma");
    return p;
}

double reducer_call(WindowReducer r, nb::handle instance, nb::handle values, nb::handle current,
                    nb::handle window) {
    std::vector<double> v = floats_of(values);
    // The settings are left at their defaults when there are too few values to need them: none at
    // all, or fewer than two for the inverse Gaussian. Such a call works even on an instance that
    // lacks the attribute.
    bool reads =
        nb::len(values) > 0 && !(r == WindowReducer::InverseGaussian && nb::len(values) < 2);
    core::ReducerParams p = reads ? params_for(instance, r) : core::ReducerParams{};
    return core::reduce_window(r, v, as_double(current), as_double(window), p);
}

// Everything that touches Python, from the array conversion to the attribute reads, happens before
// the GIL is released. The core call then works on raw pointers only.
nb::object reference(nb::handle instance, nb::handle data, WindowReducer r) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t w = refs::int_attr(instance, "window");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // The reducers' settings are read only when some cell is reduced.
    bool any = false;
    // The scan stops at the first valid cell. An all-NaN or empty matrix leaves the flag false, so
    // a missing _quantile or _sigma goes unnoticed there.
    for (std::size_t i = 0; i < m.rows * m.cols && !any; ++i) any = !std::isnan(m.data[i]);
    core::ReducerParams p = any ? params_for(instance, r) : core::ReducerParams{};
    // Declared last so that it is destroyed first: the GIL is held again before the Python objects
    // above are released.
    nb::gil_scoped_release unlocked;
    core::rolling_quantile(m.data, m.rows, m.cols, w, r, p, out);
    return result;
}

// The driver over a caller's reducer (a Python callable).
nb::object rolling_reference(nb::handle instance, nb::handle data, nb::handle reducer) {
    refs::Matrix m = refs::as_matrix(data);
    nb::object window = bp::builtin("int")(instance.attr("window"));
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // Cells that the loop skips keep this NaN, so a missing input gives a missing output.
    for (std::size_t i = 0; i < m.rows * m.cols; ++i) out[i] = NAN;
    for (std::size_t t = 0; t < m.rows; ++t)
        for (std::size_t j = 0; j < m.cols; ++j) {
            nb::object values = valid_values(m.array, nb::int_(t), nb::int_(j), window);
            if (values.is_none()) continue;
            // The reducer is called for a present cell even when its list is empty, as with window
            // 0, so it must cope with that. The GIL stays held throughout because each step runs
            // Python code.
            out[t * m.cols + j] =
                as_double(reducer(instance, values, nb::float_(m.data[t * m.cols + j]), window));
        }
    return result;
}

// One row yields two Python functions. The doc string goes to the whole-matrix reference only.
struct Entry {
    const char* reducer;
    const char* reference;
    const char* doc;
    WindowReducer kind;
};
constexpr Entry kEntries[] = {
    {"_median_reducer", "longitudinal_quantile_eb2103_batch_reference",
     "Non-streaming ground truth: rolling median.", WindowReducer::Median},
    {"_rank_reducer", "longitudinal_quantile_f55630_batch_reference",
     "Non-streaming ground truth: rolling rank.", WindowReducer::Rank},
    {"_quantile_linear_reducer", "longitudinal_quantile_462f2a_batch_reference",
     "Non-streaming ground truth: rolling quantile linear.", WindowReducer::QuantileLinear},
    {"_quantile_nearest_reducer", "longitudinal_quantile_4d3203_batch_reference",
     "Non-streaming ground truth: rolling quantile nearest.", WindowReducer::QuantileNearest},
    {"_signed_rank_reducer", "longitudinal_quantile_c4a7ed_batch_reference",
     "Non-streaming ground truth: rolling signed rank.", WindowReducer::SignedRank},
    {"_reciprocal_cdf_gaussian_reducer", "longitudinal_quantile_9deb75_batch_reference",
     "Non-streaming ground truth: rolling inverse Gaussian CDF.", WindowReducer::InverseGaussian},
    {"_reciprocal_cdf_cauchy_reducer", "longitudinal_quantile_99e79c_batch_reference",
     "Non-streaming ground truth: rolling inverse Cauchy CDF.", WindowReducer::InverseCauchy},
    {"_reciprocal_cdf_uniform_reducer", "longitudinal_quantile_6800c8_batch_reference",
     "Non-streaming ground truth: rolling inverse Uniform CDF (= rank_position).",
     WindowReducer::InverseUniform},
};

}  // namespace

BRINDLECAP_MODULE(quantile, m) {
    m.doc() = "Batch reference implementations for quantile rotations.";
    m.attr("np") = bp::import("numpy");
    m.attr("math") = bp::import("math");
    m.def("_rolling_quantile_reference", &rolling_reference, nb::arg("instance").none(),
          nb::arg("data").none(), nb::arg("reducer").none());
    m.def("_rolling_valid_values", &valid_values, nb::arg("data").none(), nb::arg("t").none(),
          nb::arg("j").none(), nb::arg("window").none());
    m.def(
        "_rank_position",
        [](nb::handle values, nb::handle current) {
            return core::rank_position(floats_of(values), as_double(current));
        },
        nb::arg("values").none(), nb::arg("current").none());
    m.def("_reciprocal_rank_position", &reciprocal_rank_position, nb::arg("values").none(),
          nb::arg("current").none(), nb::arg("window").none());
    for (const Entry& e : kEntries) {
        // Captured by value, so each registered function keeps its own reducer.
        WindowReducer kind = e.kind;
        m.def(
            e.reducer,
            [kind](nb::handle i, nb::handle v, nb::handle c, nb::handle w) {
                return reducer_call(kind, i, v, c, w);
            },
            nb::arg("instance").none(), nb::arg("values").none(), nb::arg("current").none(),
            nb::arg("window").none());
        m.def(
            e.reference, [kind](nb::handle i, nb::handle d) { return reference(i, d, kind); },
            nb::arg("instance").none(), nb::arg("data").none(), e.doc);
    }
}
