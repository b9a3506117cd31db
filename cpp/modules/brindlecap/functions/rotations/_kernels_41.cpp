// Relational comparisons of two inputs: 1.0 where the relation holds, 0.0
// where it does not, NaN where either value is NaN.
#include "brindlecap/core/elementwise/relational.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace rel = brindlecap::ops::relational;

namespace {

using Rel = rel::Rel;

// Builds six two-input comparison classes from one kernel template, with the relation fixed as a
// template argument. Each kernel passes its inputs in order to rel::pairwise and uses no NaN
// masks. The module body then registers one class for each relation.
template <Rel r>
struct Pairwise : ops::Elementwise<2> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        rel::pairwise(r, io.args[0], io.args[1], io.out, io.n);
    }
};

}  // namespace

BRINDLECAP_MODULE(_kernels_41, m) {
    ew::begin_module(m, "Binary relational comparison rotations: lt, le, gt, ge, eq, ne.");
    // The 2 is the input count and must match Elementwise<2>. For inputs 1.0 and 2.0, lt, le and
    // ne give 1.0, while gt, ge and eq give 0.0.
    ew::value_operator(m, "comparison_relational_f8cd1e", 2, rot::native<Pairwise<Rel::lt>>());
    ew::value_operator(m, "comparison_relational_66c58d", 2, rot::native<Pairwise<Rel::le>>());
    ew::value_operator(m, "comparison_relational_39e2e5", 2, rot::native<Pairwise<Rel::gt>>());
    ew::value_operator(m, "comparison_relational_b82ca0", 2, rot::native<Pairwise<Rel::ge>>());
    ew::value_operator(m, "comparison_relational_a9fa35", 2, rot::native<Pairwise<Rel::eq>>());
    ew::value_operator(m, "comparison_relational_000c9e", 2, rot::native<Pairwise<Rel::ne>>());
}
