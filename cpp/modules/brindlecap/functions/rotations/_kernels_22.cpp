// Cross-sectional row statistics written back to every present instrument:
// moments, sums, norms, extremes and counts.
#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/stats.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace nb = nanobind;

namespace {

// Each operator below gives its reference function as a bare name inside this one module path.
// define() hands both on as text, so the C++ compiler cannot notice a renamed or misspelt
// function.
constexpr const char* kRef = "brindlecap.functions.rotations.batch_references.latitudinal.moments";

// The statistic is a template argument, so every Stat gets its own type and its own static run
// without any per-instance parameter.
template <xs::Stat s>
struct RowStat : brindlecap::ops::RowOperator<1> {
    static void run(const Params&, const brindlecap::ops::KernelIO& io) noexcept {
        // Only the values go in and no mask is passed, so missing tickers have to be recognised
        // from the NaNs in the row itself. run is noexcept, so an exception leaving stat_row would
        // end the process.
        xs::stat_row(io.args[0], io.out, (std::int64_t)io.n, s);
    }
};

// The kernel and the reference are attached to the builder first; c.define() comes last and closes
// the class.
template <xs::Stat s>
void define(nb::module_& m, const char* name, const char* ref) {
    ew::OperatorClass c(m, name, 1);
    c.kernel_compute(rot::native<RowStat<s>>(), false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_22, m) {
    ew::begin_module(
        m,
        "Fast implementation of the latitudinal moments rotations.\n\n"
        "14 O(N) single-pass statistics across all tickers at one timestamp.\n"
        "NaN tickers skipped; stats computed over non-NaN only; output NaN where input "
        "NaN.\n"
        "All are 1-input, stateless (Pattern 3).");
    using S = xs::Stat;
    define<S::mean>(m, "latitudinal_moments_6e9389", "batch_reference_mean");
    define<S::std>(m, "latitudinal_moments_1a0c3a", "batch_reference_std");
    define<S::skewness>(m, "latitudinal_moments_d1bf03", "batch_reference_skewness");
    define<S::kurtosis>(m, "latitudinal_moments_773f76", "batch_reference_kurtosis");
    define<S::sum>(m, "latitudinal_moments_e6238c", "batch_reference_sum");
    define<S::max>(m, "latitudinal_moments_19d501", "batch_reference_max");
    define<S::min>(m, "latitudinal_moments_d82829", "batch_reference_min");
    define<S::count>(m, "latitudinal_moments_c573d5", "batch_reference_count_non_nulls");
    define<S::count_nonzero>(m, "latitudinal_moments_b70934",
                             "batch_reference_count_non_zeros_non_nulls");
    define<S::sign_balance>(m, "latitudinal_moments_058f8c", "batch_reference_count_pos_neg");
    define<S::abs_sum>(m, "latitudinal_moments_cdd534", "batch_reference_norm_l1");
    define<S::norm_l2>(m, "latitudinal_moments_447ea6", "batch_reference_norm_l2");
    // abs_sum serves two classes, this one and the batch_reference_norm_l1 one above. They share a
    // single kernel instantiation and differ in class name and reference, so a change to that
    // statistic moves both: 14 classes, 13 statistics.
    define<S::abs_sum>(m, "latitudinal_moments_f42701", "batch_reference_modulus_sum");
    define<S::squared_sum>(m, "latitudinal_moments_9394bd", "batch_reference_squared_sum");
}
