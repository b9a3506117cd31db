// Cross-sectional spreads: each value minus one row statistic, or one range
// of row statistics given to every present value; the classes are made by an
// index-selecting factory.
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

bool needs(int which) { return xs::spread_needs_median(static_cast<xs::Spread>(which)); }

void row(const double* x, double* out, std::int64_t n, int which, double* scratch) {
    xs::spread_row(x, out, n, static_cast<xs::Spread>(which), scratch);
}

using Family = pyx::IndexedStat<xs::kSpreadCount, &needs, &row>;

// The statistic's index changes only when Python code runs (a new default
// of the class's compute): between rows without it, it is the one read on the
// first, so the rows may run without the interpreter lock.
const rot::NativeKernel* kernel() {
    return rot::native<Family::Member>({}, &Family::prepare, &rot::same_params);
}

// Every compute calls the module's _compute_inner_1 as it stands: the kernel
// stands for it while that is the package's own selector, which it runs.
struct Inner {
    static constexpr const char* module = "brindlecap.functions.rotations._kernels_45";
    static constexpr const char* function = "_compute_inner_1";
    static constexpr const char* key = "latitudinal_spread_inner";
};

const pyx::StatFamily kFamily{Inner::module,
                              "_make_latitudinal_spread_rotation",
                              "brindlecap.functions.rotations.batch_references.latitudinal.spread",
                              xs::kSpreadCount,
                              &needs,
                              &row,
                              &kernel};

const char* const kSuffixes[] = {"median_delta",     "min_delta",
                                 "max_delta",        "min_max_range",
                                 "mean_max_range",   "min_mean_range",
                                 "min_median_range", "mean_median_range",
                                 "median_max_range", "mean_min_max_delta_range",
                                 "min_max_sum_range"};

const char* const kNames[] = {
    "latitudinal_spread_37def0", "latitudinal_spread_68b355", "latitudinal_spread_0027c8",
    "latitudinal_spread_20af07", "latitudinal_spread_985053", "latitudinal_spread_b038ec",
    "latitudinal_spread_81ba8d", "latitudinal_spread_185bcd", "latitudinal_spread_04f0cc",
    "latitudinal_spread_299e81", "latitudinal_spread_b6a89b"};

}  // namespace

BRINDLECAP_MODULE(_kernels_45, m) {
    ew::begin_module(m,
                     "Latitudinal spread rotations (native kernels).\n\n"
                     "11 delta/range operations across tickers at one timestamp.\n"
                     "Per-element deltas: output[i] = x[i] - stat\n"
                     "Broadcast scalar ranges: output = stat_a - stat_b (or ratio of stats)\n"
                     "NaN tickers skipped. All 1-input, stateless (Pattern 3).");
    pyx::define_stat_family(m, kFamily, kSuffixes);
    rot::OwnModuleFunction<Inner>::bind(m, kernel());
    for (int i = 0; i < xs::kSpreadCount; ++i) pyx::add_stat_member(m, kFamily, kNames[i], i);
}
