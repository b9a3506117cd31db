// Boolean combinations: not, and, or. Non-zero is true, zero of either sign
// is false, a NaN gives NaN.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace logic = brindlecap::ops::logic;

namespace {

enum class Connective { negation, conjunction, disjunction };

template <Connective c>
struct Boolean : ops::Elementwise<c == Connective::negation ? 1 : 2> {
    static void run(const ops::NoParams&, const ops::KernelIO& io) noexcept {
        if constexpr (c == Connective::negation) {
            logic::logical_not(io.args[0], io.out, io.n);
        } else if constexpr (c == Connective::conjunction) {
            logic::logical_and(io.args[0], io.args[1], io.out, io.n);
        } else {
            logic::logical_or(io.args[0], io.args[1], io.out, io.n);
        }
    }
};

template <Connective c>
void define(nanobind::module_& m, const char* name) {
    ew::value_operator(m, name, Boolean<c>::arity, rot::native<Boolean<c>>());
}

}  // namespace

BRINDLECAP_MODULE(_kernels_49, m) {
    ew::begin_module(m, "Boolean comparison rotations: not, and, or.");
    define<Connective::negation>(m, "comparison_boolean_52f4a3");
    define<Connective::conjunction>(m, "comparison_boolean_374486");
    define<Connective::disjunction>(m, "comparison_boolean_9493ea");
}
