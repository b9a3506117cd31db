// Predicates on the class of a value (missing, infinite, finite), and
// pasteurize: keep the first input where the second is present and non-zero.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace logic = brindlecap::ops::logic;

namespace {

template <logic::Predicate p>
int run_classify(const brindlecap::ops::KernelIO& io, const void*) {
    logic::classify(p, io.args[0], io.out, io.n);
    return 0;
}

int run_pasteurize(const brindlecap::ops::KernelIO& io, const void*) {
    logic::keep_where_nonzero(io.args[0], io.args[1], io.out, io.n);
    return 0;
}

template <logic::Predicate p>
const rot::NativeKernel kClassify{&run_classify<p>, nullptr};
const rot::NativeKernel kPasteurize{&run_pasteurize, nullptr};

}  // namespace

BRINDLECAP_MODULE(_kernels_46, m) {
    ew::begin_module(
        m,
        "Predicate comparison rotations: is_null, is_not_null, is_finite, is_not_finite, "
        "pasteurize.");
    using P = logic::Predicate;
    ew::value_operator(m, "comparison_predicate_2462b7", 1, &kClassify<P::is_null>);
    ew::value_operator(m, "comparison_predicate_8c227c", 1, &kClassify<P::is_not_null>);
    ew::value_operator(m, "comparison_predicate_09c4ea", 1, &kClassify<P::is_finite>);
    ew::value_operator(m, "comparison_predicate_c6fca9", 1, &kClassify<P::is_not_finite>);
    ew::value_operator(m, "comparison_predicate_ec261a", 2, &kPasteurize);
}
