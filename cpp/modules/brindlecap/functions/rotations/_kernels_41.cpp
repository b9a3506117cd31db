// Relational comparisons of two inputs: 1.0 where the relation holds, 0.0
// where it does not, NaN where either value is NaN.
#include "brindlecap/core/elementwise/relational.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rel = brindlecap::ops::relational;

namespace {

template <rel::Rel r>
int run(const brindlecap::ops::KernelIO& io, const void*) {
    rel::pairwise(r, io.args[0], io.args[1], io.out, io.n);
    return 0;
}

template <rel::Rel r>
const rot::NativeKernel kKernel{&run<r>, nullptr};

}  // namespace

BRINDLECAP_MODULE(_kernels_41, m) {
    ew::begin_module(m, "Binary relational comparison rotations: lt, le, gt, ge, eq, ne.");
    ew::value_operator(m, "comparison_relational_f8cd1e", 2, &kKernel<rel::Rel::lt>);
    ew::value_operator(m, "comparison_relational_66c58d", 2, &kKernel<rel::Rel::le>);
    ew::value_operator(m, "comparison_relational_39e2e5", 2, &kKernel<rel::Rel::gt>);
    ew::value_operator(m, "comparison_relational_b82ca0", 2, &kKernel<rel::Rel::ge>);
    ew::value_operator(m, "comparison_relational_a9fa35", 2, &kKernel<rel::Rel::eq>);
    ew::value_operator(m, "comparison_relational_000c9e", 2, &kKernel<rel::Rel::ne>);
}
