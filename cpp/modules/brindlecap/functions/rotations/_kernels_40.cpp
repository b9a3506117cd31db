// Cross-sectional ratios: each value over one row statistic, or one ratio of
// two row statistics given to every present value; the classes are made by
// an index-selecting factory.
#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/ratio.hpp"
#include "brindlecap/py/kernel_condition.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace nb = nanobind;

namespace {

bool needs(int which) { return xs::ratio_needs_median(static_cast<xs::Ratio>(which)); }

void row(const double* x, double* out, std::int64_t n, int which, double* scratch) {
    xs::ratio_row(x, out, n, static_cast<xs::Ratio>(which), scratch);
}

using Family = pyx::IndexedStat<xs::kRatioCount, &needs, &row>;

// The statistic's index changes only when Python code runs (a new default
// of the class's compute): between rows without it, it is the one read on the
// first, so the rows may run without the interpreter lock.
const rot::NativeKernel* kernel() {
    return rot::native<Family::Member>({}, &Family::prepare, &rot::same_params);
}

// Every compute calls the module's _compute_inner_1 as it stands: the kernel
// stands for it while that is the package's own selector, which it runs.
struct Inner {
    static constexpr const char* module = "brindlecap.functions.rotations._kernels_40";
    static constexpr const char* function = "_compute_inner_1";
    static constexpr const char* key = "latitudinal_ratio_inner";
};

const pyx::StatFamily kFamily{Inner::module,
                              "_make_latitudinal_ratio_rotation",
                              "brindlecap.functions.rotations.batch_references.latitudinal.ratio",
                              xs::kRatioCount,
                              &needs,
                              &row,
                              &kernel};

const char* const kSuffixes[] = {"mean_ratio",        "sum_ratio",         "min_ratio",
                                 "max_ratio",         "median_ratio",      "std_ratio",
                                 "mean_max_ratio",    "min_max_ratio",     "min_mean_ratio",
                                 "mean_median_ratio", "median_max_ratio",  "min_median_ratio",
                                 "sum_by_side_ratio", "mean_by_side_ratio"};

const char* const kNames[] = {
    "latitudinal_ratio_c0db53", "latitudinal_ratio_0f7ba4", "latitudinal_ratio_9087ee",
    "latitudinal_ratio_85d4f5", "latitudinal_ratio_56d96f", "latitudinal_ratio_40cfc6",
    "latitudinal_ratio_5bbed6", "latitudinal_ratio_d924f7", "latitudinal_ratio_2f3ad8",
    "latitudinal_ratio_ca26f6", "latitudinal_ratio_a79f8c", "latitudinal_ratio_cfa734",
    "latitudinal_ratio_81936a", "latitudinal_ratio_ac3ed8"};

}  // namespace

BRINDLECAP_MODULE(_kernels_40, m) {
    ew::begin_module(m,
                     "Latitudinal ratio rotations (native kernels).\n\n"
                     "14 element-to-aggregate and stat-to-stat ratio computations across tickers.\n"
                     "Two output patterns:\n"
                     "- Per-element (B-01..B-06): output[i] = x[i] / aggregate_stat\n"
                     "- Broadcast scalar (B-07..B-14): output[i] = stat_a / stat_b for non-NaN\n"
                     "NaN tickers skipped. All 1-input, stateless (Pattern 3).");
    pyx::define_stat_family(m, kFamily, kSuffixes);
    rot::OwnModuleFunction<Inner>::bind(m, kernel());
    for (int i = 0; i < xs::kRatioCount; ++i) pyx::add_stat_member(m, kFamily, kNames[i], i);
}
