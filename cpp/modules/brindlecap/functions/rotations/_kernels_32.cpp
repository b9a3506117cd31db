// Comparisons of one input against a scalar threshold `value`: 1.0 where the
// relation holds, 0.0 where it does not, NaN where the input is NaN (read from
// the value itself; the masks are not consulted).
#include <cstddef>

#include "brindlecap/core/elementwise/relational.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace rel = brindlecap::ops::relational;

namespace {

using Rel = rel::Rel;

struct ValueParams {
    double value;
};

template <Rel r>
struct AgainstScalar : ops::Elementwise<1, false, ValueParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        rel::against_scalar(r, p.value, io.args[0], io.out, io.n);
    }
};

constexpr rot::ParamDecl kParams[] = {
    {"_value", rot::ParamKind::f64, offsetof(ValueParams, value)}};

// compute: args[0], output_buf, N, then the threshold.
template <Rel r>
void define(nanobind::module_& m, const char* name) {
    ew::OperatorClass c(m, name, 1);
    c.float_init("value", 0.0, /*base_first=*/true);
    c.unary_compute(rot::native<AgainstScalar<r>>(kParams),
                    {/*masked=*/false, /*params_before_n=*/false});
    c.params(kParams);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_32, m) {
    ew::begin_module(m, "Scalar relational comparison rotations.");
    define<Rel::eq>(m, "comparison_relational_scalar_d4c123");
    define<Rel::ne>(m, "comparison_relational_scalar_c693dd");
    define<Rel::gt>(m, "comparison_relational_scalar_a6a267");
    define<Rel::lt>(m, "comparison_relational_scalar_92fbe4");
    define<Rel::ge>(m, "comparison_relational_scalar_f6b53e");
    define<Rel::le>(m, "comparison_relational_scalar_350481");
}
