// Arithmetic of one input with one scalar parameter: addition, subtraction,
// multiplication, division, power, remainder, floor division, maximum and
// minimum. One class per operation; division, remainder and floor division
// give an all-NaN row for a zero scalar.
#include <cstddef>

#include "brindlecap/core/elementwise/scale.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace scale = brindlecap::ops::scale;
namespace nb = nanobind;

namespace {

using Op = scale::Op;

struct ScalarParams {
    double scalar;
};

template <Op op>
struct Scale : ops::Elementwise<1, true, ScalarParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        scale::apply(op, p.scalar, io.args[0], io.masks[0], io.out, io.n);
    }
};

constexpr rot::ParamDecl kParams[] = {
    {"_scalar", rot::ParamKind::f64, offsetof(ScalarParams, scalar)}};

struct Blank : ops::Elementwise<0> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        ops::fill_nan(io.out, io.n);
    }
};

// Division, remainder and floor division: a zero scalar blanks the row
// without looking at the input or its mask.
template <Op op>
int guarded_compute(nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle output_buf,
                    nb::handle n_obj) {
    ew::Operands io;
    io.output(output_buf);
    const rot::KernelParams kp = ew::prepared(rot::native<Scale<op>>(kParams), self);
    if (ops::params_as<ScalarParams>(kp).scalar == 0.0) {
        return io.run(&ops::kernel<Blank>, ew::ssize_of(n_obj), kp);
    }
    io.input(args, 0, "args[0]").mask(nan_masks, 0, "nan_masks[0]");
    return io.run(&ops::kernel<Scale<op>>, ew::ssize_of(n_obj), kp);
}

template <Op op>
void define(nb::module_& m, const char* name) {
    const rot::NativeKernel* kernel = rot::native<Scale<op>>(kParams);
    ew::OperatorClass c(m, name, 1);
    c.float_init("scalar", 0.0);
    if (scale::guarded(op)) {
        c.compute(kernel, &guarded_compute<op>);
    } else {
        // args[0], output_buf, nan_masks[0], N, then the scalar.
        c.unary_compute(kernel, {/*masked=*/true, /*params_before_n=*/false});
    }
    c.params(kParams);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_29, m) {
    ew::begin_module(m);
    define<Op::add>(m, "numerical_scale_3108bd");
    define<Op::subtract>(m, "numerical_scale_f28d97");
    define<Op::multiply>(m, "numerical_scale_56ff32");
    define<Op::divide>(m, "numerical_scale_334756");
    define<Op::power>(m, "numerical_scale_586350");
    define<Op::remainder>(m, "numerical_scale_086e81");
    define<Op::floor_divide>(m, "numerical_scale_c81847");
    define<Op::maximum>(m, "numerical_scale_ed5503");
    define<Op::minimum>(m, "numerical_scale_0f70c2");
}
