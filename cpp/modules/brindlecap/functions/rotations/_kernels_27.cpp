// Cross-sectional normalisations: z-score, demean, min-max (plain and
// bounded) and the rank-probability transforms (Gaussian, uniform, Cauchy),
// and the whole-matrix demean of the local transform pipeline.
#include <cstddef>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/normalize.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace nb = nanobind;

namespace {

constexpr const char* kRef =
    "brindlecap.functions.rotations.batch_references.latitudinal.normalize";

// A compile-time selector local to this module. It is never passed on to the normalisation
// routines, so its order carries no meaning.
enum class Rule { zscore, demean, minmax, minmax_bounded };

namespace ops = brindlecap::ops;

template <Rule r>
struct Stat : ops::RowOperator<1> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        const auto n = (std::int64_t)io.n;
        // Each instantiation keeps just one of these four calls. The two min-max rules share a
        // routine and differ only in the final flag, true for the bounded form.
        if constexpr (r == Rule::zscore) xs::zscore_row(io.args[0], io.out, n);
        if constexpr (r == Rule::demean) xs::demean_row(io.args[0], io.out, n);
        if constexpr (r == Rule::minmax) xs::minmax_row(io.args[0], io.out, n, false);
        if constexpr (r == Rule::minmax_bounded) xs::minmax_row(io.args[0], io.out, n, true);
    }
};

struct SigmaParams {
    double sigma;
};
constexpr rot::ParamDecl kSigma[] = {{"_sigma", rot::ParamKind::f64, offsetof(SigmaParams, sigma)}};

template <xs::Cdf kind>
struct RankCdf : ops::RowOperator<1, SigmaParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        // The ranking needs two doubles and one integer per column: a row of 500 takes 1000
        // doubles and 500 integers. If the buffers cannot be had, the kernel returns 1 and leaves
        // the output row unwritten.
        pyx::Scratch s(2 * io.n, io.n);
        if (!s.ok()) return 1;
        // Only the Gaussian kernel has a declared source for `sigma`. The uniform and Cauchy
        // kernels pass a constant 1.0 instead of reading a field that nothing declares for them.
        const double sigma = kind == xs::Cdf::gaussian ? p.sigma : 1.0;
        xs::cdf_row(io.args[0], io.out, (std::int64_t)io.n, {s.d(), s.i()}, kind, sigma);
        return 0;
    }
};

template <Rule r>
const rot::NativeKernel* stat() {
    return rot::native<Stat<r>>();
}
// Pairs each kind with its declarations, matching the choice of sigma in RankCdf::run: kSigma for
// the Gaussian, none for the others. A new kind that uses sigma has to be added in both places.
template <xs::Cdf kind>
const rot::NativeKernel* cdf() {
    return kind == xs::Cdf::gaussian ? rot::native<RankCdf<kind>>(kSigma)
                                     : rot::native<RankCdf<kind>>();
}

// Demeaning has no parameter to capture, so the matrix routine is passed directly as a function
// pointer. The name given is that of the registered class whose rule is applied to each row.
nb::object batch_demean(nb::handle data) {
    return pyx::batch_rows(data, "latitudinal_normalize_8370d0", &xs::demean_rows);
}

// `sigma` must be true exactly when the kernel was built with kSigma. It adds the schema, the
// constructor argument and the declaration together; the value 6.0 appears in both the schema and
// the constructor and has to stay equal. A false value leaves a class without parameters.
void define(nb::module_& m, const char* name, const rot::NativeKernel* kernel, const char* ref,
            bool sigma = false) {
    ew::OperatorClass c(m, name, 1);
    if (sigma) {
        nb::dict schema, inner;
        inner["type"] = "float";
        inner["min"] = 0.0;
        inner["default"] = 6.0;
        schema["sigma"] = inner;
        c.set("_param_schema", schema);
        pyx::float_init(c, "sigma", 6.0);
        c.params(kSigma);
    }
    c.kernel_compute(kernel, false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_27, m) {
    ew::begin_module(
        m,
        "Cross-sectional normalization rotations.\n\n"
        "7 normalization transforms across all tickers at one timestamp.\n"
        "NaN tickers skipped; stats computed over non-NaN only; output NaN where input "
        "NaN.\n"
        "All are 1-input, stateless (Pattern 3).\n"
        "O(N): zscore, demean, minmax_resize, minmax_resize_bounded\n"
        "O(N log N): cdf_gaussian, cdf_uniform, cdf_cauchy (require sorting for "
        "ranking)");
    m.attr("np") = brindlecap::py::import("numpy");
    define(m, "latitudinal_normalize_092871", stat<Rule::zscore>(), "batch_reference_zscore");
    define(m, "latitudinal_normalize_8370d0", stat<Rule::demean>(), "batch_reference_demean");
    define(m, "latitudinal_normalize_c7714e", stat<Rule::minmax>(),
           "batch_reference_minmax_resize");
    define(m, "latitudinal_normalize_a546d0", stat<Rule::minmax_bounded>(),
           "batch_reference_minmax_resize_bounded");
    // The one call that passes true, because cdf() binds kSigma for the Gaussian alone.
    define(m, "latitudinal_normalize_c23251", cdf<xs::Cdf::gaussian>(),
           "batch_reference_cdf_gaussian", true);
    define(m, "latitudinal_normalize_45413b", cdf<xs::Cdf::uniform>(),
           "batch_reference_cdf_uniform");
    define(m, "latitudinal_normalize_40e9e7", cdf<xs::Cdf::cauchy>(), "batch_reference_cdf_cauchy");
    brindlecap::py::module_function(
        m, "batch_apply_99c9fb1ae216",
        [](nb::args args, nb::kwargs kwargs) {
            // `data` is the single required argument, and the empty tuple means that there are no
            // defaults to fall back on.
            auto a = pyx::bind_arguments("batch_apply_99c9fb1ae216", {"data"}, 1, nb::tuple(), args,
                                         kwargs);
            return batch_demean(a[0]);
        },
        "Apply canonical market_demean to every row of a matrix.");
}
