// Rolling product and geometric mean over a window of W rows, kept in
// logarithmic form: the logarithm of each value's magnitude, with zero and
// sign records per slot and counts per column, so that a row costs constant
// work per column whatever the window.
#include "brindlecap/core/ops/rolling/logarithmic.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace rl = brindlecap::ops::rolling;
namespace st = brindlecap::ops::state;
namespace sb = brindlecap::py::streaming;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_28";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.logarithmic";

constexpr const char* kDoc =
    "Longitudinal sub-family 6d: O(1) logarithmic transform rotations.\n\n"
    "Negative inputs are tracked through the sign ring and the negative count, which give "
    "the sign of past contributions; zeros through the zero count (product is 0); NaN and "
    "infinite inputs are skipped from the running log-sum. The geometric mean divides the "
    "log-sum by the valid count, not by W. Output NaN gate: the output is NaN when the "
    "current value is NaN or infinite, when it is zero or negative, or when no valid slot "
    "is in the window; once the gate passes, the zero and negative counts over the window "
    "still decide zero and sign.";

constexpr const char* kBaseDoc =
    "Base for Pattern 5 rotations with ring buffer + log-sum accumulator.\n\n"
    "State per instrument: _ring (W, N) ln|x| per slot, _valid_ring (W, N) finite flags, "
    "_zero_ring (W, N) zero flags, _sign_ring (W, N) signs, _zero_count (N) zeros in the "
    "window, _neg_count (N) negatives in the window, _nobs (N) valid slots, "
    "_running_sum_log (N) sum of ln|x| over the valid slots.";

// ------------------------------------------------------------------ state

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;
// The four rings hold one slot per row of the window and column, the other arrays one number per
// column. With W = 20 and N = 500, `ring` takes 10000 doubles and each flag or sign ring 10000
// bytes. In the one-dimensional entries the second extent only fills the pair. The ranges state
// what a valid state may contain: a count can never exceed the window.
constexpr st::ArrayDecl kArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"valid_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"zero_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"sign_ring", DT::i8, 2, {EX::window, EX::columns}, RG::sign, 0.0},
    {"running_sum_log", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"zero_count", DT::f64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"neg_count", DT::f64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"nobs", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
};
// Besides the arrays the state carries two scalars: a ring position, which may not be negative,
// and a row count that stops at the window length.
constexpr st::ScalarDecl kScalars[] = {{"head", RG::non_negative}, {"count", RG::up_to_window}};
const st::Layout kLayout{kArrays, kScalars};

// ------------------------------------------------------------------ rows

// The update writes the row into the rings and counts; the output reads the
// counts and the log-sum. The native kernel runs both, the entry points one.
void update_row(const sb::Views& v, const double* x, double*) {
    // The fields are filled by position, so the order must follow LogWindow. Neighbours such as
    // valid_ring and zero_ring, or zero_count and neg_count, have the same element type, and
    // swapping them would compile and silently corrupt the state.
    const rl::LogWindow win{v.f64("ring"),
                            v.get<std::uint8_t>("valid_ring"),
                            v.get<std::uint8_t>("zero_ring"),
                            v.get<std::int8_t>("sign_ring"),
                            v.f64("zero_count"),
                            v.f64("neg_count"),
                            v.get<std::int64_t>("nobs"),
                            v.f64("running_sum_log"),
                            v.n,
                            v.w,
                            v.pos,
                            v.count};
    rl::log_update(win, x);
}

// Reads no ring, only the per-column totals, so the cost does not depend on W. The update for the
// same row has to run first, or the totals lack the current value. For a window of 2, -4, 3 the
// log-sum is ln 24 and the negative count 1, giving a product of -24; for 2, 8 the geometric mean
// is exp(ln 16 / 2) = 4.
template <rl::LogStat stat>
void output_row(const sb::Views& v, const double* x, double* out) {
    rl::log_output(stat, x, v.f64("zero_count"), v.f64("neg_count"), v.get<std::int64_t>("nobs"),
                   v.f64("running_sum_log"), out, v.n);
}

// The same method and entry-point names that kBase gives for the update step; a rename has to
// reach both.
constexpr const char* kStandsFor[] = {"_do_update", "_dispatch_update"};
// The arrays that update_row and output_row look up by name. The spelling must match kArrays and
// the strings in those functions. The scalars are absent because the rows receive them as `v.pos`
// and `v.count`.
constexpr const char* kKernelKeys[] = {"ring",       "valid_ring", "zero_ring", "sign_ring",
                                       "zero_count", "neg_count",  "nobs",      "running_sum_log"};

constexpr sb::ViewsDecl kBound{kLayout, kKernelKeys, {}, 1, false, {}, kStandsFor};

// Both operators share one update and differ only in the output step, so their states have the
// same contents for the same inputs.
template <rl::LogStat stat>
const bp::rotation::NativeKernel* kernel() {
    return sb::views_kernel<kBound, &update_row, &output_row<stat>>();
}

// The entry points' parameters, named after the state keys they take (the
// Python-level row passes the instance's arrays by these names).
constexpr const char* kUpdateArgs[] = {
    "x",          "ring",      "valid_ring", "zero_ring",       "sign_ring",
    "zero_count", "neg_count", "nobs",       "running_sum_log", "N",
    "W",          "pos",       "count"};
// The output entry takes neither rings nor position, which shows that it cannot advance the state;
// it adds `out` for the result.
constexpr const char* kOutputArgs[] = {"x",   "zero_count", "neg_count", "nobs", "running_sum_log",
                                       "out", "N",          "W"};

// ------------------------------------------------------------------ classes

constexpr const char* kStateKeys[] = {
    "ring",       "valid_ring", "zero_ring", "sign_ring", "running_sum_log",
    "zero_count", "neg_count",  "nobs",      "head",      "count"};
// This pair and kCoreKeys below divide the eight arrays: the logarithms and their sum here, the
// flags, signs and counts there. A new array needs an entry in one of the two, as well as in
// kStateKeys and kArrays.
constexpr const char* kArrayKeys[] = {"ring", "running_sum_log"};
constexpr const char* kCoreKeys[] = {"valid_ring", "zero_ring", "sign_ring",
                                     "zero_count", "neg_count", "nobs"};

constexpr sb::StateBase kBase{"_LogarithmicBase", kStateKeys,   kArrayKeys,         kCoreKeys,  1,
                              kBaseDoc,           "_do_update", "_dispatch_update", kUpdateArgs};

}  // namespace

BRINDLECAP_MODULE(_kernels_28, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);
    m.attr("math") = bp::math();

    // The names registered here are referred to again as strings, by kBase for the update and by
    // the state_op calls for the outputs, so a rename must cover both ends. Each entry runs a
    // single step, which lets Python code call the update and the output separately.
    sb::views_entry<&update_row, int>(m, kLayout, "_dispatch_update", kUpdateArgs);
    sb::views_entry<&output_row<rl::LogStat::product>, int>(m, kLayout, "_dispatch_product_output",
                                                            kOutputArgs);
    sb::views_entry<&output_row<rl::LogStat::geometric_mean>, int>(
        m, kLayout, "_dispatch_geo_mean_output", kOutputArgs);

    m.attr("_WINDOW_SCHEMA") = f.window_schema();

    // The base has to exist before the two operators, which derive from it and add only their
    // output entry, text and native kernel.
    nb::object base = f.state_base(kBase);
    f.state_op(base, kBase,
               {"longitudinal_logarithmic_732eef", "_dispatch_product_output", kOutputArgs,
                "Rolling product over window W. O(1) per ticker via exp(sum(log(|x|))).",
                kernel<rl::LogStat::product>()});
    f.state_op(base, kBase,
               {"longitudinal_logarithmic_3c72ad", "_dispatch_geo_mean_output", kOutputArgs,
                "Rolling geometric mean over window W. O(1) per ticker via exp(mean(log(|x|))).",
                kernel<rl::LogStat::geometric_mean>()});
    // Comes after both state_op calls, so that the family already knows its two operators when the
    // list is published.
    f.publish("LOGARITHMIC_ROTATIONS");
}
