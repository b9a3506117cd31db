// Transcendental functions of one input. Twenty-one operators are made at
// import by `_make_numerical_unary_rotation`, which binds a function index into
// each class's compute; they share one kernel. The signed power is a class of
// its own with the parameter `power`.
#include <cstddef>

#include "brindlecap/core/elementwise/transcendental.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace tr = brindlecap::ops::transcendental;
namespace nb = nanobind;

namespace {

// Registers twenty-one classes that share one index-driven kernel, and one signed-power class with
// its own parameter. The shared classes can be computed by the native kernel, whose index is
// supplied by prepare_bound_index, or by the inner function, which takes the index as an argument;
// both end in Indexed::run and tr::apply. At import the factory is made first, and is later called
// once for each table entry.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_34";

constexpr const char* kDoc =
    "Transcendental numerical rotations -- 22 stateless element-wise transforms.\n\n"
    "Each class has a thin public compute that delegates to an inner kernel and is called "
    "by the RotationBase call protocol; twenty-one of them are made by a factory that binds "
    "the kernel's function index into the class. NaN propagation goes through the "
    "precomputed NaN masks, not through NaN arithmetic.";

struct Named {
    const char* name;
    int which;
};
// Each index must follow the numbering used by tr::apply, since nothing else links a name to its
// function. The array size is tied to kFunctionCount: an extra entry does not compile, but a
// missing one would be filled with a null name and index 0.
constexpr Named kClasses[tr::kFunctionCount] = {
    {"numerical_transcendental_b54657", 0},  {"numerical_transcendental_d9cba0", 1},
    {"numerical_transcendental_a751e3", 2},  {"numerical_transcendental_f3a53f", 3},
    {"numerical_transcendental_0ff980", 4},  {"numerical_transcendental_a36a33", 5},
    {"numerical_transcendental_b41306", 6},  {"numerical_transcendental_6c4f30", 7},
    {"numerical_transcendental_7fda1a", 8},  {"numerical_transcendental_8cfd84", 9},
    {"numerical_transcendental_6bf698", 10}, {"numerical_transcendental_43950f", 11},
    {"numerical_transcendental_ee7a68", 12}, {"numerical_transcendental_c7c6ca", 13},
    {"numerical_transcendental_476dc4", 14}, {"numerical_transcendental_34f213", 15},
    {"numerical_transcendental_edc0a6", 16}, {"numerical_transcendental_ad1f70", 17},
    {"numerical_transcendental_ec027e", 18}, {"numerical_transcendental_e359d5", 19},
    {"numerical_transcendental_2f4f61", 20},
};

// The function a class binds, by index (the factory's bound default).
struct Indexed : ops::Elementwise<1, true, ew::IndexParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        tr::apply(p.which, io.args[0], io.masks[0], io.out, io.n);
    }
};

// The empty parameter list is deliberate in effect: the index is no declared attribute, so
// prepare_bound_index has to fill it in before the kernel runs.
const rot::NativeKernel* bound_index_kernel() {
    return rot::native<Indexed>({}, &ew::prepare_bound_index, &rot::same_params);
}

// An index outside the range returns 0 without running the kernel, so -1 or 21 computes nothing
// and gives no error code. The operands are taken before that test.
int inner(nb::handle args, nb::handle nan_masks, nb::handle output_buf, int which, Py_ssize_t n) {
    ew::Operands io = ew::Operands::take(1, true, args, nan_masks, output_buf);
    if (which < 0 || which >= tr::kFunctionCount) return 0;
    return io.run(&ops::kernel<Indexed>, n, ew::index_params(which));
}

struct PowerParams {
    double power;
};
struct SignedPower : ops::Elementwise<1, true, PowerParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        tr::signed_power(p.power, io.args[0], io.masks[0], io.out, io.n);
    }
};
// The kernel finds its exponent under the attribute _power, which is the name the constructor made
// by float_init for "power" has to serve.
constexpr rot::ParamDecl kPower[] = {{"_power", rot::ParamKind::f64, offsetof(PowerParams, power)}};

}  // namespace

BRINDLECAP_MODULE(_kernels_34, m) {
    ew::begin_module(m, kDoc);
    nb::object factory =
        ew::define_indexed_family(m, kModule, "_compute_inner_1", "_make_numerical_unary_rotation",
                                  1, bound_index_kernel(), &inner);

    {
        // compute: args[0], output_buf, nan_masks[0], the power, then N.
        ew::OperatorClass c(m, "numerical_transcendental_f78429", 1);
        c.float_init("power", 2.0);
        c.unary_compute(rot::native<SignedPower>(kPower),
                        {/*masked=*/true, /*params_before_n=*/true});
        c.params(kPower);
        c.define();
    }

    // The name is passed for both of the factory's first two arguments, and the class it returns
    // is bound to the module under that same name. The third argument is the index the class will
    // carry.
    for (const Named& c : kClasses) {
        nb::str name(c.name);
        m.attr(c.name) = factory(name, name, c.which);
    }
    // doctest looks for extra examples in a module's __test__ dictionary; an empty one adds none.
    m.attr("__test__") = nb::dict();
}
