// Masking a value input by a second input: the value where the mask is present
// and non-zero, NaN elsewhere.
#include "brindlecap/core/elementwise/logic.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace logic = brindlecap::ops::logic;

namespace {

struct MaskBy : ops::Elementwise<2> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        logic::mask_by(io.args[0], io.args[1], io.out, io.n);
    }
};

}  // namespace

BRINDLECAP_MODULE(_kernels_51, m) {
    ew::begin_module(m, "Utility comparison rotation: mask_universe.");
    ew::value_operator(m, "comparison_utility_d9f602", 2, rot::native<MaskBy>());
}
