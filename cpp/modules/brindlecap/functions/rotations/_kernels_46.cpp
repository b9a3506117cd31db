// Predicates on the class of a value (missing, infinite, finite), and
// pasteurize: keep the first input where the second is present and non-zero.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace logic = brindlecap::ops::logic;

namespace {

using P = logic::Predicate;

template <P p>
struct Classify : ops::Elementwise<1> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        logic::classify(p, io.args[0], io.out, io.n);
    }
};

struct Pasteurize : ops::Elementwise<2> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        logic::keep_where_nonzero(io.args[0], io.args[1], io.out, io.n);
    }
};

}  // namespace

BRINDLECAP_MODULE(_kernels_46, m) {
    ew::begin_module(
        m,
        "Predicate comparison rotations: is_null, is_not_null, is_finite, is_not_finite, "
        "pasteurize.");
    ew::value_operator(m, "comparison_predicate_2462b7", 1, rot::native<Classify<P::is_null>>());
    ew::value_operator(m, "comparison_predicate_8c227c", 1,
                       rot::native<Classify<P::is_not_null>>());
    ew::value_operator(m, "comparison_predicate_09c4ea", 1, rot::native<Classify<P::is_finite>>());
    ew::value_operator(m, "comparison_predicate_c6fca9", 1,
                       rot::native<Classify<P::is_not_finite>>());
    ew::value_operator(m, "comparison_predicate_ec261a", 2, rot::native<Pasteurize>());
}
