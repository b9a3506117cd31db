// Boolean combinations: not, and, or. Non-zero is true, zero of either sign
// is false, a NaN gives NaN.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace logic = brindlecap::ops::logic;

namespace {

int run_not(const brindlecap::ops::KernelIO& io, const void*) {
    logic::logical_not(io.args[0], io.out, io.n);
    return 0;
}
int run_and(const brindlecap::ops::KernelIO& io, const void*) {
    logic::logical_and(io.args[0], io.args[1], io.out, io.n);
    return 0;
}
int run_or(const brindlecap::ops::KernelIO& io, const void*) {
    logic::logical_or(io.args[0], io.args[1], io.out, io.n);
    return 0;
}

const rot::NativeKernel kNot{&run_not, nullptr};
const rot::NativeKernel kAnd{&run_and, nullptr};
const rot::NativeKernel kOr{&run_or, nullptr};

}  // namespace

BRINDLECAP_MODULE(_kernels_49, m) {
    ew::begin_module(m, "Boolean comparison rotations: not, and, or.");
    ew::value_operator(m, "comparison_boolean_52f4a3", 1, &kNot);
    ew::value_operator(m, "comparison_boolean_374486", 2, &kAnd);
    ew::value_operator(m, "comparison_boolean_9493ea", 2, &kOr);
}
