// Rolling accumulators over a window of W rows, constant work per column:
// sum, mean, sum over a constant, standard deviation, z-score, mean over
// standard deviation, mean over variance and inverse standard deviation.
// The ring, validity ring, counts and window advance are the streaming
// engine's (brindlecap/core/ops/rolling); the classes, state handling, entry
// points and family table come from the toolkit's streaming builder. This
// module declares the state, the two accumulator levels and the rows.
#include "brindlecap/core/ops/rolling/accumulators.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/streaming.hpp"

namespace sb = brindlecap::py::streaming;
namespace rl = brindlecap::ops::rolling;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

// Declares eight rolling accumulator operators in two levels: those that need a running sum, and
// those that also need a running sum of squares. A statistic is written as a plain row for the
// _dispatch_ entry points and as a finished row that joins it in the native kernel, both
// forwarding to the same core function. The operators share one layout, of which a level takes the
// keys it names. In the module body the base is created first, then the two levels, then the
// operators on them, and the family table is published at the end.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_09";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.accumulators";

constexpr const char* kDoc =
    "Longitudinal O(1) accumulator rotations -- low_moments subfamily.\n\n"
    "The eight rotations (sum, mean, std, zscore, tstat, mean_over_var, inverse_std, "
    "sum_divide_scalar) all use Pattern 5: a circular ring buffer with running accumulators "
    "and constant-time eviction. Their numeric loops are module-level functions that run "
    "without the interpreter lock. Missing values follow skip and renormalise: a NaN adds "
    "nothing and is not counted, statistics are normalised by the number of valid samples.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
// Covers both levels together. running_sum_sq belongs to the variance level, so sum, mean and sum
// over a constant do not name it among their keys.
constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"running_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_sq", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window}};
const st::Layout kLayout{kArrays, kScalars};

// ------------------------------------------------------------------ class levels

constexpr const char* kCore[] = {"ring", "valid_ring", "nobs", "head", "count"};
constexpr const char* kSumKeys[] = {"running_sum"};
// Names running_sum again because the variance level is derived from the base and not from the sum
// level, so it inherits no sum. The order matches rsum, rsumsq in kVarArgs.
constexpr const char* kVarKeys[] = {"running_sum", "running_sum_sq"};

constexpr sb::Level kBase{"_AccumulatorBase", kCore, 1,
                          "Base for Pattern 5 rotations with ring buffer + accumulators."};
constexpr sb::Level kSums{"_RunningSumAccumulatorBase", kSumKeys};
constexpr sb::Level kVariances{"_RunningVarianceAccumulatorBase", kVarKeys, 2};

// These descriptors are passed by address or as template arguments, and the level, the operator
// and the kernel must refer to the same one; hence named constants with static storage.
constexpr sb::RowMethod kSumRow{"_compute_sum_rotation"};
constexpr sb::RowMethod kSumScalarRow{"_compute_sum_scalar_rotation", "scalar"};
constexpr sb::RowMethod kVarRow{"_compute_variance_rotation"};

// Argument name, instance attribute and default. With the default of 1.0 the division leaves the
// rolling sum as it is.
constexpr sb::FloatParam kScalar{"scalar", "_scalar", 1.0};

// ------------------------------------------------------------------ rows

using S = rl::SumStat;
using V = rl::VarStat;

template <S stat>
void sum_row(const rl::Window<1>& w, const double* x, double* out, const sb::Floats<0>&) {
    // The last argument is the divisor, which sum and mean have no use for, so 0.0 fills the
    // place. The unnamed Floats<0> gives rows without a parameter the same shape as the one that
    // takes a scalar.
    rl::sum_row(stat, w, x, out, 0.0);
}

void sum_divide_scalar_row(const rl::Window<1>& w, const double* x, double* out,
                           const sb::Floats<1>& scalar) {
    // The divisor is the sole entry of the float block. A window holding 2, 4 and 6 with a scalar
    // of 4 gives 12 / 4 = 3.
    rl::sum_row(S::sum_divide_scalar, w, x, out, scalar[0]);
}

template <V stat>
void variance_row(const rl::Window<2>& w, const double* x, double* out, const sb::Floats<0>&) {
    // One row serves five statistics because the sum, the sum of squares and the count determine
    // the mean and the variance. For 1, 2, 3 these are 6, 14 and 3: the mean is 2 and the squared
    // deviations add up to 14 - 36 / 3 = 2.
    rl::variance_row(stat, w, x, out);
}

// The same rows finished in their own pass, for the call protocol.
template <S stat>
void finished_sum_row(const rl::Window<1>& w, const double* x, double* out, const sb::Floats<0>&,
                      const rl::FinishedRow& row) {
    // Has to pass the same statistic and divisor as sum_row does; otherwise the native call and
    // the _dispatch_ entry would give different results for the same window.
    rl::sum_row(stat, w, x, out, 0.0, row);
}

void finished_sum_divide_scalar_row(const rl::Window<1>& w, const double* x, double* out,
                                    const sb::Floats<1>& scalar, const rl::FinishedRow& row) {
    rl::sum_row(S::sum_divide_scalar, w, x, out, scalar[0], row);
}

template <V stat>
void finished_variance_row(const rl::Window<2>& w, const double* x, double* out,
                           const sb::Floats<0>&, const rl::FinishedRow& row) {
    rl::variance_row(stat, w, x, out, row);
}

template <S stat>
const brindlecap::py::rotation::NativeKernel* sum_kernel() {
    // The leading 1 is the number of running sums and has to agree with Window<1> in both rows and
    // with the single key of kSums; the variance kernel uses 2 throughout in the same way.
    return sb::finishing_window_kernel<1, &sum_row<stat>, &finished_sum_row<stat>, kSums,
                                       kSumRow>();
}

template <V stat>
const brindlecap::py::rotation::NativeKernel* variance_kernel() {
    return sb::finishing_window_kernel<2, &variance_row<stat>, &finished_variance_row<stat>,
                                       kVariances, kVarRow>();
}

// The entry points' parameters, as the row step passes them.
constexpr const char* kSumArgs[] = {"x",   "ring", "valid_ring", "rsum", "nobs",
                                    "out", "N",    "W",          "pos",  "count"};
// The scalar comes last, after the ten names it shares with kSumArgs, so adding the parameter
// moves none of the others.
constexpr const char* kSumScalarArgs[] = {"x", "ring", "valid_ring", "rsum",  "nobs",  "out",
                                          "N", "W",    "pos",        "count", "scalar"};
constexpr const char* kVarArgs[] = {"x",   "ring", "valid_ring", "rsum", "rsumsq", "nobs",
                                    "out", "N",    "W",          "pos",  "count"};

}  // namespace

BRINDLECAP_MODULE(_kernels_09, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);

    // The template numbers are the running sums and the float parameters: <1, 0> goes with the ten
    // names of kSumArgs, <2, 0> with the eleven of kVarArgs, and <1, 1> with the eleven of
    // kSumScalarArgs.
    f.window_entry<1, 0, &sum_row<S::sum>>("_dispatch_sum", kSumArgs);
    f.window_entry<1, 0, &sum_row<S::mean>>("_dispatch_mean", kSumArgs);
    f.window_entry<2, 0, &variance_row<V::std>>("_dispatch_std", kVarArgs);
    f.window_entry<2, 0, &variance_row<V::zscore>>("_dispatch_zscore", kVarArgs);
    f.window_entry<2, 0, &variance_row<V::tstat>>("_dispatch_tstat", kVarArgs);
    f.window_entry<2, 0, &variance_row<V::mean_over_var>>("_dispatch_mean_over_var", kVarArgs);
    f.window_entry<2, 0, &variance_row<V::inverse_std>>("_dispatch_inverse_std", kVarArgs);
    f.window_entry<1, 1, &sum_divide_scalar_row>("_dispatch_sum_divide_scalar", kSumScalarArgs);

    nb::object base = f.window_base(kBase);
    // A level carries the row methods that its operators refer to below. The sum level needs two,
    // since sum over a constant takes an extra argument that sum and mean do not.
    nb::object sums = f.level(base, kSums, {&kSumRow, &kSumScalarRow});
    nb::object variances = f.level(base, kVariances, {&kVarRow});

    f.op(sums, {"longitudinal_accumulators_5fb900", "_dispatch_sum", &kSumRow,
                "Rolling sum over window W. O(1) per ticker.", sum_kernel<S::sum>()});
    f.op(sums, {"longitudinal_accumulators_25c7fb", "_dispatch_mean", &kSumRow,
                "Rolling mean over window W. O(1) per ticker.", sum_kernel<S::mean>()});
    // The null pointer stands in the place of the description, which std leaves out; the kernel
    // still has to be the fifth item.
    f.op(variances, {"longitudinal_accumulators_a5b1f0", "_dispatch_std", &kVarRow, nullptr,
                     variance_kernel<V::std>()});
    f.op(variances, {"longitudinal_accumulators_7e8468", "_dispatch_zscore", &kVarRow,
                     "Rolling z-score: (x - mean) / std.", variance_kernel<V::zscore>()});
    f.op(variances, {"longitudinal_accumulators_c3e1e1", "_dispatch_tstat", &kVarRow,
                     "Rolling t-statistic: mean / std.", variance_kernel<V::tstat>()});
    f.op(variances, {"longitudinal_accumulators_a1f44b", "_dispatch_mean_over_var", &kVarRow,
                     "Rolling mean / variance.", variance_kernel<V::mean_over_var>()});
    f.op(variances, {"longitudinal_accumulators_7be411", "_dispatch_inverse_std", &kVarRow,
                     "Rolling 1 / std.", variance_kernel<V::inverse_std>()});
    // kScalar is given twice: to the kernel, so that the native row receives the divisor, and to
    // the operator itself. Both must name the same parameter, or the two routes could divide by
    // different values.
    f.op(sums,
         {"longitudinal_accumulators_4c528f", "_dispatch_sum_divide_scalar", &kSumScalarRow,
          "Rolling sum / scalar.",
          sb::finishing_window_kernel<1, &sum_divide_scalar_row, &finished_sum_divide_scalar_row,
                                      kSums, kSumScalarRow, &kScalar>(),
          &kScalar});

    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    m.attr("_WINDOW_SCALAR_SCHEMA") = f.schema_with(kScalar);
    // Comes after the eight f.op calls, so that the operators are all defined by the time the
    // family table is published.
    f.publish("ACCUMULATOR_ROTATIONS");
}
