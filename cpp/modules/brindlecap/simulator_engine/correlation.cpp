// Similarity of a candidate's epoch returns with the PnL of a pool's found
// signals. The built-in "pearson" path prepares and checks every pool signal
// into one contiguous matrix first, then scores them in pool order in a native
// loop without the interpreter lock, stopping at the first score above the
// threshold. Other registered similarity functions run one signal at a time.
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "brindlecap/core/gates/pearson.hpp"
#include "brindlecap/py/gatesupport.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace core = brindlecap::gates;
namespace nb = nanobind;

namespace {

// The module, owned; its registry, result record and processor count are
// read from it at call time.
bp::Held g_module;
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

using Vec = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object np() { return nb::borrow(gs::numpy()); }

nb::object shape_of(nb::handle a) { return a.attr("shape"); }

// NaN -> 0.0 in place; true when an infinity remains.
bool zero_nan_has_inf(double* d, Py_ssize_t n) {
    bool inf = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (std::isnan(d[i]))
            d[i] = 0.0;
        else if (std::isinf(d[i]))
            inf = true;
    }
    return inf;
}

bool constant(const double* d, Py_ssize_t n) {
    if (n == 0) return true;
    double lo = d[0], hi = d[0];
    for (Py_ssize_t i = 1; i < n; ++i) {
        if (d[i] < lo) lo = d[i];
        if (d[i] > hi) hi = d[i];
    }
    return (hi - lo) == 0.0;
}

double* mutable_f64(nb::handle a) {
    double* p = bp::np::f64_data(a);
    if (!p) bp::raise(bp::RuntimeError(), "internal buffer is not a writable float64 array");
    return p;
}

nb::object result(double correlation, nb::handle pairwise, bool early, long long checked) {
    pairwise.attr("setflags")(nb::arg("write") = false);
    return mod_global("CorrelationResult")(
        nb::arg("correlation") = correlation, nb::arg("pairwise_correlations") = pairwise,
        nb::arg("early_terminated") = early, nb::arg("signals_checked") = checked);
}

nb::object nan_vector(Py_ssize_t m) {
    return np().attr("full")(m, std::numeric_limits<double>::quiet_NaN(),
                             nb::arg("dtype") = np().attr("float64"));
}

nb::object epoch_column(nb::handle pool, nb::handle epoch_start_row, nb::handle col) {
    nb::object rows = nb::steal(PySlice_New(epoch_start_row.ptr(), nullptr, nullptr));
    if (!rows.is_valid()) throw nb::python_error();
    return pool[nb::make_tuple(rows, col)];
}

nb::object correlate(nb::handle candidate_returns, nb::handle mi_signal_pnl,
                     nb::handle epoch_start_row, nb::handle epochspec, nb::handle column_labels) {
    const Py_ssize_t m = static_cast<Py_ssize_t>(nb::len(mi_signal_pnl));
    std::int32_t terminated = 0;

    if (nb::cast<long long>(candidate_returns.attr("ndim")) != 1)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_returns must be 1D, got shape ")
                                        .str(shape_of(candidate_returns))
                                        .lit("."));
    nb::object f64 = np().attr("float64");
    if (!candidate_returns.attr("dtype").equal(np().attr("dtype")(f64)))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_returns must be float64, got ")
                                        .str(candidate_returns.attr("dtype"))
                                        .lit("."));
    const Py_ssize_t t = static_cast<Py_ssize_t>(nb::len(candidate_returns));
    for (Py_ssize_t i = 0; i < m; ++i) {
        nb::object pool = mi_signal_pnl[nb::int_(i)];
        if (nb::cast<long long>(pool.attr("ndim")) != 2)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("mi_signal_pnl[")
                                            .num(i)
                                            .lit("] must be 2D, got shape ")
                                            .str(shape_of(pool))
                                            .lit("."));
        nb::object rows = shape_of(pool)[0];
        if (!rows.equal(nb::int_(t)))
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("T dimension mismatch: candidate T=")
                                            .num(t)
                                            .lit(", mi_signal_pnl[")
                                            .num(i)
                                            .lit("] T=")
                                            .str(rows)
                                            .lit("."));
    }
    nb::object column = epochspec.attr("correlation_pnl_column");
    int has_column = PySequence_Contains(column_labels.ptr(), column.ptr());
    if (has_column < 0) throw nb::python_error();
    if (!has_column)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("Unknown correlation_pnl_column '")
                                        .str(column)
                                        .lit("'. Valid: ")
                                        .str(column_labels)
                                        .lit("."));
    const double threshold = gs::to_double(epochspec.attr("correlation_threshold"));
    if (!(threshold >= 0.0 && threshold <= 1.0))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("correlation_threshold must be in [0, 1], got ")
                                        .str(nb::float_(threshold))
                                        .lit("."));
    nb::object method = epochspec.attr("correlation_similarity_method");
    nb::object registry = mod_global("SIMILARITY_REGISTRY");
    int known = PySequence_Contains(registry.ptr(), method.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) {
        nb::object sorted_methods = bp::call("builtins.sorted", registry);
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("Unknown similarity method: '")
                                        .str(method)
                                        .lit("'. Registered methods: ")
                                        .str(sorted_methods)
                                        .lit("."));
    }
    {
        int ge = PyObject_RichCompareBool(epoch_start_row.ptr(), nb::int_(0).ptr(), Py_GE);
        if (ge < 0) throw nb::python_error();
        int lt = ge ? PyObject_RichCompareBool(epoch_start_row.ptr(), nb::int_(t).ptr(), Py_LT) : 0;
        if (lt < 0) throw nb::python_error();
        if (!ge || !lt)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("epoch_start_row=")
                                            .str(epoch_start_row)
                                            .lit(" out of bounds for T=")
                                            .num(t)
                                            .lit("."));
    }

    if (m == 0) {
        nb::object empty = np().attr("empty")(0, nb::arg("dtype") = f64);
        return result(0.0, empty, false, 0);
    }

    nb::object col_idx = column_labels.attr("index")(column);
    nb::object start_slice = nb::steal(PySlice_New(epoch_start_row.ptr(), nullptr, nullptr));
    nb::object candidate_epoch = np().attr("array")(candidate_returns[start_slice],
                                                    nb::arg("dtype") = f64, nb::arg("order") = "C");
    double* cand = mutable_f64(candidate_epoch);
    const Py_ssize_t t_len = static_cast<Py_ssize_t>(nb::len(candidate_epoch));
    if (zero_nan_has_inf(cand, t_len))
        bp::raise(bp::ValueError(), "candidate_epoch contains Inf values after NaN replacement.");
    if (constant(cand, t_len)) return result(1.0, nan_vector(m), false, 0);

    nb::object similarity_fn = registry[method];
    nb::object pairwise = nan_vector(m);
    double* scores = mutable_f64(pairwise);

    if (method.equal(nb::str("pearson"))) {
        nb::object found = np().attr("empty")(nb::make_tuple(m, t_len), nb::arg("dtype") = f64);
        double* rows = mutable_f64(found);
        std::vector<std::int32_t> zero_var(static_cast<std::size_t>(m), 0);
        for (Py_ssize_t i = 0; i < m; ++i) {
            found[nb::int_(i)] = epoch_column(mi_signal_pnl[nb::int_(i)], epoch_start_row, col_idx);
            double* row = rows + i * t_len;
            if (zero_nan_has_inf(row, t_len))
                bp::raise(bp::ValueError(), bp::Message()
                                                .lit("mi_signal_pnl[")
                                                .num(i)
                                                .lit("] epoch contains Inf values after NaN "
                                                     "replacement."));
            if (constant(row, t_len)) {
                zero_var[i] = 1;
                scores[i] = 0.0;
                for (Py_ssize_t k = 0; k < t_len; ++k) row[k] = 0.0;
            }
        }
        nb::object cpu = mod_global("get_cpu_count")();
        std::int32_t num_threads = static_cast<std::int32_t>(nb::cast<long long>(cpu));
        (void)num_threads;  // the scan runs on the calling thread in pool order
        {
            nb::gil_scoped_release release;
            core::pearson_scan(cand, rows, scores, zero_var.data(), m, t_len, threshold,
                               &terminated);
        }
    } else {
        for (Py_ssize_t i = 0; i < m && terminated == 0; ++i) {
            nb::object found_epoch =
                np().attr("ascontiguousarray")(
                        epoch_column(mi_signal_pnl[nb::int_(i)], epoch_start_row, col_idx))
                    .attr("copy")();
            nb::object nan_mask = np().attr("isnan")(found_epoch);
            found_epoch[nan_mask] = 0.0;
            if (gs::truthy(np().attr("isinf")(found_epoch).attr("any")()))
                bp::raise(bp::ValueError(), bp::Message()
                                                .lit("mi_signal_pnl[")
                                                .num(i)
                                                .lit("] epoch contains Inf values after NaN "
                                                     "replacement."));
            nb::object span = nb::steal(PyNumber_Subtract(found_epoch.attr("max")().ptr(),
                                                          found_epoch.attr("min")().ptr()));
            if (!span.is_valid()) throw nb::python_error();
            double corr = 0.0;
            if (gs::to_double(span) != 0.0)
                corr = gs::to_double(similarity_fn(candidate_epoch, found_epoch));
            if (!(corr < 1.0)) corr = 1.0;
            if (!(corr > 0.0)) corr = 0.0;
            scores[i] = corr;
            if (corr > threshold) terminated = 1;
        }
    }

    long long checked = 0;
    double best = 0.0;
    for (Py_ssize_t i = 0; i < m; ++i) {
        if (std::isnan(scores[i])) continue;
        if (checked == 0 || scores[i] > best) best = scores[i];
        ++checked;
    }
    return result(checked >= 1 ? best : 0.0, pairwise, terminated != 0, checked);
}

double pearson_similarity(nb::handle candidate_epoch, nb::handle found_epoch) {
    Py_ssize_t na = static_cast<Py_ssize_t>(nb::len(candidate_epoch));
    Py_ssize_t nb_ = static_cast<Py_ssize_t>(nb::len(found_epoch));
    if (na != nb_)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_epoch and found_epoch must have the same "
                                             "length, got ")
                                        .num(na)
                                        .lit(" and ")
                                        .num(nb_)
                                        .lit("."));
    Vec a, b;
    if (!nb::try_cast(candidate_epoch, a, false) || !nb::try_cast(found_epoch, b, false) ||
        !bp::np::is_array(candidate_epoch) || !bp::np::is_array(found_epoch))
        bp::raise(bp::ValueError(),
                  "similarity inputs must be one-dimensional contiguous float64 arrays");
    double r = core::pearson_kernel(a.data(), b.data(), na);
    if (r == -1.0) bp::raise(bp::ValueError(), "Candidate has zero variance; pre-check failed.");
    return r;
}

}  // namespace

BRINDLECAP_MODULE(correlation, m) {
    m.doc() = "Candidate-to-pool similarity with an early stop above the correlation threshold.";
    g_module.set(m);
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    nb::object typing = bp::import("typing");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("List") = typing.attr("List");
    m.attr("np") = bp::import("numpy");
    m.attr("get_cpu_count") =
        bp::import("brindlecap.simulator_engine.hostsensing").attr("get_cpu_count");
    nb::object ledgeraid = bp::import("brindlecap.simulator_engine.ledgeraid");
    m.attr("RegistryView") = ledgeraid.attr("RegistryView");
    m.attr("make_single_registry_register") = ledgeraid.attr("make_single_registry_register");

    bp::DataclassOptions frozen;
    frozen.frozen = true;
    nb::object result_cls = bp::make_dataclass(
        m, "CorrelationResult",
        {bp::field("correlation", reinterpret_cast<PyObject*>(&PyFloat_Type)),
         bp::field("pairwise_correlations", nb::str("np.ndarray")),
         bp::field("early_terminated", reinterpret_cast<PyObject*>(&PyBool_Type)),
         bp::field("signals_checked", reinterpret_cast<PyObject*>(&PyLong_Type))},
        frozen);
    result_cls.attr("__doc__") = "Immutable result struct for correlation computation.";
    m.attr("CorrelationResult") = result_cls;

    m.def("_pearson_similarity", &pearson_similarity, nb::arg("candidate_epoch").none(),
          nb::arg("found_epoch").none(),
          "Absolute Pearson correlation of two contiguous float64 vectors.");
    m.def(
        "_validate_similarity",
        [](nb::handle registered_name, nb::handle similarity) {
            if (!gs::truthy(registered_name))
                bp::raise(bp::ValueError(), "similarity name must be a non-empty string");
            if (!PyCallable_Check(similarity.ptr()))
                bp::raise(bp::TypeError(), bp::Message()
                                               .lit("similarity '")
                                               .str(registered_name)
                                               .lit("' must be callable"));
        },
        nb::arg("registered_name").none(), nb::arg("similarity").none());

    nb::object registry = ledgeraid.attr("RegistryView")();
    m.attr("SIMILARITY_REGISTRY") = registry;
    nb::object register_similarity = ledgeraid.attr("make_single_registry_register")(
        nb::arg("registry") = registry, nb::arg("validator") = m.attr("_validate_similarity"),
        nb::arg("duplicate_label") = "Similarity method");
    m.attr("register_similarity") = register_similarity;
    register_similarity("pearson", m.attr("_pearson_similarity"));

    m.def("correlate", &correlate, nb::arg("candidate_returns").none(),
          nb::arg("mi_signal_pnl").none(), nb::arg("epoch_start_row").none(),
          nb::arg("epochspec").none(), nb::arg("column_labels").none(),
          "Compute aggregated similarity between candidate and pool signals.");
}
