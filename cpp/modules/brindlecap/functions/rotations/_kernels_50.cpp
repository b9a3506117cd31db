// Conditional selection: if-then-else over (condition, then, else), and a gate
// over (value, condition). Any NaN input gives NaN.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace logic = brindlecap::ops::logic;

namespace {

struct IfThenElse : ops::Elementwise<3> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        logic::if_then_else(io.args[0], io.args[1], io.args[2], io.out, io.n);
    }
};

struct Gate : ops::Elementwise<2> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        logic::gate(io.args[0], io.args[1], io.out, io.n);
    }
};

}  // namespace

BRINDLECAP_MODULE(_kernels_50, m) {
    ew::begin_module(m);
    ew::value_operator(m, "event_conditional_295f5b", 3, rot::native<IfThenElse>(),
                       "Conditional: output = then_val where condition truthy, else_val where "
                       "falsy, NaN where NaN.");
    ew::value_operator(m, "event_conditional_eec5ba", 2, rot::native<Gate>(),
                       "Conditional: output = value where condition truthy, 0.0 where falsy, "
                       "NaN where NaN.");
}
