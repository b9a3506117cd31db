// Cross-sectional order statistics: the row median and the row percentile by
// linear interpolation or by nearest rank, given to every present instrument.
#include <cmath>
#include <cstddef>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/stats.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace nb = nanobind;

namespace {

// Computes a row's median or percentile from one kernel template whose kind is fixed at compile
// time. The two percentile classes check their value in the constructor and store it on the
// instance, where the kernel's parameter declaration finds it. The median class has no constructor
// of its own here and no parameter. Each run works in temporary space of one double per instrument
// and returns 1 if that cannot be obtained.
constexpr const char* kRef = "brindlecap.functions.rotations.batch_references.latitudinal.quantile";
struct PercentileParams {
    double percentile;
};
constexpr rot::ParamDecl kPercentile[] = {
    {"_percentile", rot::ParamKind::f64, offsetof(PercentileParams, percentile)}};

template <xs::OrderStat kind>
struct OrderStat : brindlecap::ops::RowOperator<1, PercentileParams> {
    static int run(const Params& p, const brindlecap::ops::KernelIO& io) noexcept {
        pyx::Scratch s(io.n);
        if (!s.ok()) return 1;
        // The median kernel declares no parameter, so p.percentile has no source there and the
        // fixed 0.5 is used instead.
        const double q = kind == xs::OrderStat::median ? 0.5 : p.percentile;
        xs::order_stat_row(io.args[0], io.out, (std::int64_t)io.n, s.d(), kind, q);
        return 0;
    }
};

// Must make the same choice as define: a kernel given kPercentile needs a class whose constructor
// sets _percentile and which declares the same parameter list.
template <xs::OrderStat kind>
const rot::NativeKernel* kernel() {
    return kind == xs::OrderStat::median ? rot::native<OrderStat<kind>>()
                                         : rot::native<OrderStat<kind>>(kPercentile);
}

template <xs::OrderStat kind>
void define(nb::module_& m, const char* name, const char* ref) {
    ew::OperatorClass c(m, name, 1);
    if (kind != xs::OrderStat::median) {
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle percentile, nb::kwargs kwargs) {
                // The base is set up before the percentile is checked, so a bad value raises from
                // an instance whose base part has already been initialised.
                ew::init_base(self, n_alloc, kwargs);
                nb::object p = ew::py_float(percentile);
                const double v = ew::double_of(p);
                // The negated form also rejects NaN, for which both comparisons are false; testing
                // v < 0.0 || v > 1.0 would let it through. The ends 0.0 and 1.0 are accepted. The
                // value is a fraction, so 25 is refused where 0.25 is meant.
                if (!(v >= 0.0 && v <= 1.0)) {
                    brindlecap::py::raise(brindlecap::py::ValueError(),
                                          brindlecap::py::Message()
                                              << "Percentile " << brindlecap::py::repr_of(p)
                                              << " out of valid range [0, 1]");
                }
                // Stores the converted float, not the caller's object, so the kernel reads the
                // same value that was checked.
                nb::setattr(self, "_percentile", p);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("percentile").none() = 0.5,
            nb::arg("kwargs"));
    }
    if (kind != xs::OrderStat::median) c.params(kPercentile);
    c.kernel_compute(kernel<kind>(), false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_37, m) {
    ew::begin_module(
        m,
        "Fast implementation of the latitudinal quantile rotations.\n\n"
        "3 O(N log N) sort-based statistics across all tickers at one timestamp.\n"
        "NaN tickers skipped; stats computed over non-NaN only; output NaN where input "
        "NaN.\n"
        "All are 1-input, stateless (Pattern 3).");
    // The kind picks the kernel and the string names its batch reference, so the two must describe
    // the same statistic.
    define<xs::OrderStat::median>(m, "latitudinal_quantile_596e85", "batch_reference_median");
    define<xs::OrderStat::linear>(m, "latitudinal_quantile_715e8a",
                                  "batch_reference_percentile_linear");
    define<xs::OrderStat::nearest>(m, "latitudinal_quantile_f77c54",
                                   "batch_reference_percentile_nearest");
}
