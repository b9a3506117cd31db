// Two-input numerical combinations: sum, difference, product, quotient, power,
// remainder, floor quotient, maximum, minimum and relative difference. All ten
// classes are made at import by `_make_numerical_binary_rotation`, which binds
// a combination index into each class's compute; they share one kernel.
#include "brindlecap/core/elementwise/combine.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace cb = brindlecap::ops::combine;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_44";

constexpr const char* kDoc =
    "Two-input numerical combination rotations, in index order: numerical_combine_c6128d "
    "(add), numerical_combine_17cf75 (subtract), numerical_combine_d65e04 (multiply), "
    "numerical_combine_99b85f (divide), numerical_combine_d87fdc (power), "
    "numerical_combine_15b872 (remainder), numerical_combine_9c8466 (floor divide), "
    "numerical_combine_3f35d6 (maximum), numerical_combine_8d544a (minimum), "
    "numerical_combine_6ea3a8 (relative difference).\n\n"
    "Missing values are propagated through NaN masks computed beforehand with numpy.";

constexpr const char* kClasses[cb::kCombinationCount] = {
    "numerical_combine_c6128d", "numerical_combine_17cf75", "numerical_combine_d65e04",
    "numerical_combine_99b85f", "numerical_combine_d87fdc", "numerical_combine_15b872",
    "numerical_combine_9c8466", "numerical_combine_3f35d6", "numerical_combine_8d544a",
    "numerical_combine_6ea3a8",
};

// The combination a class binds, by index (the factory's bound default).
struct Indexed : ops::Elementwise<2, true, ew::IndexParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        cb::apply(p.which, io.args[0], io.args[1], io.masks[0], io.masks[1], io.out, io.n);
    }
};

int inner(nb::handle args, nb::handle nan_masks, nb::handle output_buf, int which, Py_ssize_t n) {
    ew::Operands io = ew::Operands::take(2, true, args, nan_masks, output_buf);
    const Py_ssize_t na = io.input_buffer(0).size(), nb_ = io.input_buffer(1).size();
    if (which == cb::kFloorQuotient && na != nb_ && na != 1 && nb_ != 1) {
        // The floor quotient's finiteness test runs over both whole vectors,
        // which must broadcast together.
        bp::raise(bp::ValueError(), bp::Message()
                                        << "operands could not be broadcast together with shapes ("
                                        << (long long)na << ",) (" << (long long)nb_ << ",) ");
    }
    if (which < 0 || which >= cb::kCombinationCount) return 0;
    return io.run(&ops::kernel<Indexed>, n, ew::index_params(which));
}

}  // namespace

BRINDLECAP_MODULE(_kernels_44, m) {
    ew::begin_module(m, kDoc);
    m.attr("np") = bp::import("numpy");
    nb::object factory = ew::define_indexed_family(
        m, kModule, "_compute_inner_2", "_make_numerical_binary_rotation", 2,
        rot::native<Indexed>({}, &ew::prepare_bound_index, &rot::same_params), &inner);
    for (int w = 0; w < cb::kCombinationCount; ++w) {
        nb::str name(kClasses[w]);
        m.attr(kClasses[w]) = factory(name, name, w);
    }
    m.attr("__test__") = nb::dict();
}
