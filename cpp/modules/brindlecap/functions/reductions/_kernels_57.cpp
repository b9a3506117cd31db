// The equal-weight reduction.
#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rp = brindlecap::reductions::py;

namespace {

// Only the number of input rows matters; neither the values nor the PnL are read. Four rows give
// each signal 0.25.
void compute_weights(nb::handle self, nb::handle filtration_input, nb::handle) {
    nb::object shape = nb::getattr(filtration_input, "shape");
    const std::int64_t a = rp::as_int(shape[0]);
    // Returns before the division below, so an input without rows leaves _weights as it was.
    if (a <= 0) return;
    const double w = 1.0 / static_cast<double>(a);
    rp::Owned weights;
    if (!rp::writable_f64(self.attr("_weights"), weights) || weights.ndim() != 1)
        bp::raise(bp::ValueError(), "_weights must be a writable float64 vector");
    // The shorter length bounds the loop, which keeps the writes inside _weights; entries past the
    // signal count keep their old values.
    const std::int64_t n = std::min<std::int64_t>(a, static_cast<std::int64_t>(weights.shape(0)));
    for (std::int64_t k = 0; k < n; ++k) weights.data()[k] = w;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_57, m) {
    m.doc() = "Equal-weight reduction.";
    nb::object base = bp::import("brindlecap.functions.reductions.base");
    m.attr("ReductionBase") = base.attr("ReductionBase");
    const char* name = "weighting_uniform_97b611";
    nb::handle scope = bp::scope_named(m, name);
    nb::dict ns;
    // Only the weighting is supplied; the rest is inherited from ReductionBase. The method keeps
    // nothing between calls and is bound without the instance lock that the stateful reductions
    // take.
    ns["compute_weights"] =
        bp::method_in(scope, "compute_weights", &compute_weights, nb::arg("filtration_input"),
                      nb::arg("signal_pnl").none());
    m.attr(name) = bp::make_class(m, name, nb::make_tuple(base.attr("ReductionBase")), ns,
                                  "Equal-weight reduction: w_k = 1/A for all k in [0, A).");
    m.def(
        "weighting_uniform_97b611_batch_reference",
        [](nb::handle f, nb::handle o, nb::handle p) {
            // Imported at call time, so the reference module is loaded only when this function is
            // used.
            nb::object ref = bp::import(
                "brindlecap.functions.reductions.batch_references.weighting_uniform_97b611");
            return ref.attr("weighting_uniform_97b611_batch_reference")(f, o, p);
        },
        nb::arg("all_filtration_data").none(), nb::arg("all_output_data").none(),
        nb::arg("all_signal_pnl_data").none());
}
