// Facade over the PnL marginal-improvement core. The core is generated into
// the package at build time; only a development build that sits beside its
// sources may fall back to the core's source module. The five names are the
// core's own objects, bound once at import. The core's arithmetic over the
// pool runs here, without the interpreter lock (_equal_weight_sharpe_gain).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;
namespace fig = brindlecap::gates;

namespace {

constexpr const char* kGenerated = "brindlecap._pnl_mi_core_generated";
constexpr const char* kCanonical = "brindlecap._pnl_mi_core";
// A development build places the extension beside its source file,
// <checkout>/cpp/modules/brindlecap/; an installed package never does.
constexpr const char* kCheckoutDirs[] = {"cpp", "modules", "brindlecap"};

// The module, owned; its globals are read from it at call time.
bp::Held g_module;
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

bool in_project_worktree() {
    nb::object file = mod_global("__file__");
    nb::object path = mod_global("Path")(file).attr("resolve")();
    nb::object parts = path.attr("parent").attr("parts");
    for (const char* name : kCheckoutDirs) {
        int r = PySequence_Contains(parts.ptr(), nb::str(name).ptr());
        if (r < 0) throw nb::python_error();
        if (!r) return false;
    }
    return true;
}

nb::object load_core() {
    nb::object import_module = bp::module_attr("importlib", "import_module");
    try {
        return import_module(kGenerated);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object exc = nb::borrow(e.value());
        nb::object missing = gs::getattr_or(exc, "name", nb::none());
        if (!missing.equal(nb::str(kGenerated))) throw;
        nb::object in_tree = mod_global("_in_project_worktree")();
        if (!gs::truthy(in_tree))
            bp::raise_from(PyExc_ImportError,
                           bp::Message()
                               .lit(kGenerated)
                               .lit(" is required outside the project worktree")
                               .build(),
                           exc);
    }
    return import_module(kCanonical);
}

// The annualised Sharpe ratio of a series as _figurecalc.compute_sharpe
// forms it: numpy's mean and population deviation (pairwise sums, the
// deviation from the squared differences to that mean), then the ratio.
double series_sharpe(const std::vector<double>& x, std::vector<double>& scratch, double factor) {
    const std::size_t n = x.size();
    const double mean = fig::pairwise_sum(x.data(), n) / static_cast<double>(n);
    // Distinct buffers, so that the loop is vectorised (each cell is still
    // rounded alone, as numpy's elementwise steps round it).
    const double* __restrict in = x.data();
    double* __restrict sq = scratch.data();
    for (std::size_t j = 0; j < n; ++j) {
        const double d = in[j] - mean;
        sq[j] = d * d;
    }
    const double std_value =
        std::sqrt(fig::pairwise_sum(scratch.data(), n) / static_cast<double>(n));
    if (!fig::sharpe_needs_sqrt(std_value)) return 0.0;
    return fig::sharpe_from_mean_std(mean, std_value, factor);
}

// compute_sharpe(after) - compute_sharpe(before) of the pool's equal-weight
// portfolio before and after the candidate joins it, where `total` is
// pool.sum(axis=0) (numpy adds the rows in order, as the callers below do),
// before total / rows and after (total + candidate) / (rows + 1): the core's
// own expressions, with the same results bit for bit. `total` and `after`
// (the candidate on entry) are owned here: the caller releases the
// interpreter's lock around this.
double gain_of(std::vector<double>& total, std::size_t rows, std::vector<double>& after,
               double factor) {
    const std::size_t cols = after.size();
    const double n = static_cast<double>(rows);
    // Distinct buffers, so that the divisions are vectorised.
    double* __restrict sum = total.data();
    double* __restrict joined = after.data();
    for (std::size_t j = 0; j < cols; ++j) joined[j] = (sum[j] + joined[j]) / (n + 1.0);
    for (std::size_t j = 0; j < cols; ++j) sum[j] = sum[j] / n;
    std::vector<double> scratch(cols);
    return series_sharpe(after, scratch, factor) - series_sharpe(total, scratch, factor);
}

void check_factor(double factor) {
    if (!std::isfinite(factor) || factor <= 0.0)
        bp::raise(bp::ValueError(), "annualization_factor must be a positive number");
}

// The gain of the core's pool matrix and candidate series, as it converted
// them. The rows are added up while the lock is held (one pass, into a row of
// the candidate's length); the rest is formed without it.
double equal_weight_sharpe_gain(nb::handle pool, nb::handle candidate, double factor) {
    check_factor(factor);
    bp::np::F64Matrix m;
    if (!bp::np::f64_matrix(pool, &m) || m.rows == 0)
        bp::raise(bp::TypeError(), "pool must be a non-empty two-dimensional float64 array");
    const double* cand = bp::np::f64_read_row(candidate, m.cols);
    if (cand == nullptr || m.cols == 0)
        bp::raise(bp::TypeError(),
                  "candidate must be a one-dimensional float64 array of the pool's length");
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    const std::size_t cols = static_cast<std::size_t>(m.cols);
    std::vector<double> total(m.data, m.data + cols);
    for (std::size_t i = 1; i < rows; ++i) {
        const double* row = m.data + i * cols;
        for (std::size_t j = 0; j < cols; ++j) total[j] += row[j];
    }
    std::vector<double> after(cand, cand + cols);
    bp::ReleaseForWork unlocked(static_cast<long long>(cols));
    return gain_of(total, rows, after, factor);
}

// An exact float64 ndarray of one dimension, contiguous or not (a column of
// a matrix is a strided view), read through the buffer it exports: the
// export holds the array's memory in place while it is read, and its layout
// is the array's own. Anything else, or a layout a double* cannot step
// through (a cell not aligned), is not open.
class F64Series {
  public:
    explicit F64Series(nb::handle value) {
        if (!Py_IS_TYPE(value.ptr(), (PyTypeObject*)bp::cached("numpy.ndarray").ptr())) return;
        if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        const auto start = reinterpret_cast<std::uintptr_t>(view_.buf);
        if (view_.ndim != 1 || view_.itemsize != sizeof(double) || view_.format == nullptr ||
            std::strcmp(view_.format, "d") != 0 || view_.strides == nullptr ||
            view_.strides[0] % static_cast<Py_ssize_t>(sizeof(double)) != 0 ||
            start % alignof(double) != 0)
            return;
        first_ = static_cast<const double*>(view_.buf);
        step_ = view_.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
        length_ = view_.shape[0];
    }
    ~F64Series() {
        if (held_) PyBuffer_Release(&view_);
    }
    F64Series(const F64Series&) = delete;
    F64Series& operator=(const F64Series&) = delete;

    bool open() const { return first_ != nullptr; }
    Py_ssize_t length() const { return length_; }
    // Stores (first) or adds the cells to `out` (length() of them), each as
    // the core's conversion gives it (a missing value as 0.0); false when
    // one is infinite.
    bool put_converted(double* out, bool first) const {
        bool infinite = false;
        const double* cell = first_;
        for (Py_ssize_t j = 0; j < length_; ++j, cell += step_) {
            const double v = *cell;
            infinite |= std::fabs(v) == HUGE_VAL;
            const double converted = v == v ? v : 0.0;
            out[j] = first ? converted : out[j] + converted;
        }
        return !infinite;
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
    const double* first_ = nullptr;
    Py_ssize_t step_ = 0, length_ = 0;
};

// The gain straight from the core's inputs while they are what the core's
// own conversions would pass on unchanged but for missing values: a
// candidate and found-signal PnLs (a non-empty list or tuple) that are all
// float64 ndarrays of one dimension and one length without an infinite
// value. None for anything else, which the core converts (and refuses) as
// it always has.
nb::object pool_sharpe_gain(nb::handle candidate, nb::handle pool_pnls, double factor) {
    check_factor(factor);
    if (!PyList_CheckExact(pool_pnls.ptr()) && !PyTuple_CheckExact(pool_pnls.ptr()))
        return nb::none();
    // A tuple of the list's items, held: nothing below runs Python code, but
    // the list is the caller's.
    nb::object signals = nb::steal(PySequence_Tuple(pool_pnls.ptr()));
    if (!signals.is_valid()) throw nb::python_error();
    const Py_ssize_t rows = PyTuple_GET_SIZE(signals.ptr());
    if (rows == 0) return nb::none();
    F64Series cand(candidate);
    if (!cand.open() || cand.length() == 0) return nb::none();
    const std::size_t cols = static_cast<std::size_t>(cand.length());
    std::vector<double> after(cols), total(cols);
    if (!cand.put_converted(after.data(), true)) return nb::none();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        F64Series row(PyTuple_GET_ITEM(signals.ptr(), i));
        if (!row.open() || row.length() != cand.length() ||
            !row.put_converted(total.data(), i == 0))
            return nb::none();
    }
    double gain;
    {
        bp::ReleaseForWork unlocked(static_cast<long long>(cols));
        gain = gain_of(total, static_cast<std::size_t>(rows), after, factor);
    }
    return nb::float_(gain);
}

}  // namespace

BRINDLECAP_MODULE(_gainuplift, m) {
    m.doc() = "Facade over the PnL marginal-improvement core.";
    g_module.set(m);
    m.attr("importlib") = bp::import("importlib");
    m.attr("Path") = bp::resolve("pathlib.Path");
    m.attr("_GENERATED_CORE_MODULE") = kGenerated;
    m.attr("_CANONICAL_CORE_MODULE") = kCanonical;
    m.def("_in_project_worktree", &in_project_worktree,
          "True only when this module's file lies inside a development checkout.");
    m.def("_load_core", &load_core, "Import the marginal-improvement core.");

    nb::object core = load_core();
    m.attr("_core") = core;
    for (const char* name : {"PnlMiInputError", "compute_is_mi", "compute_is_mi_strategy",
                             "compute_strategy_mi", "empty_pool_pnl_mi"})
        m.attr(name) = core.attr(name);
    m.def("_equal_weight_sharpe_gain", &equal_weight_sharpe_gain, nb::arg("pool"),
          nb::arg("candidate"), nb::arg("annualization_factor"),
          "Sharpe gain of the pool's equal-weight portfolio when the candidate joins it.");
    m.def("_pool_sharpe_gain", &pool_sharpe_gain, nb::arg("candidate"), nb::arg("pool_pnls"),
          nb::arg("annualization_factor"),
          "The same gain from the candidate and found-signal PnL arrays, or None when they "
          "need the core's conversion.");
    m.attr("__all__") = nb::make_tuple("PnlMiInputError", "compute_is_mi", "compute_is_mi_strategy",
                                       "compute_strategy_mi", "empty_pool_pnl_mi");
}
