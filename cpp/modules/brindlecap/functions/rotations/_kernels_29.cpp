// Arithmetic of one input with one scalar parameter: addition, subtraction,
// multiplication, division, power, remainder, floor division, maximum and
// minimum. One class per operation; division, remainder and floor division
// give an all-NaN row for a zero scalar.
#include "brindlecap/core/elementwise/scale.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace scale = brindlecap::ops::scale;
namespace nb = nanobind;

namespace {

using Op = scale::Op;

constexpr char kScalar[] = "_scalar";

template <Op op>
int run(const brindlecap::ops::KernelIO& io, const void* params) {
    scale::apply(op, ew::params_of(params).d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}

template <Op op>
const rot::NativeKernel kKernel{&run<op>, &ew::prepare_attr<kScalar>};

int blank(const brindlecap::ops::KernelIO& io, const void*) {
    brindlecap::ops::fill_nan(io.out, io.n);
    return 0;
}

// Division, remainder and floor division: a zero scalar (compared as the
// stored object) blanks the row without looking at the input or its mask.
template <Op op>
int guarded_compute(nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle output_buf,
                    nb::handle n_obj) {
    ew::Operands io;
    io.output(output_buf);
    nb::object scalar = nb::getattr(self, "_scalar");
    nb::object zero = nb::float_(0.0);
    const int is_zero = PyObject_RichCompareBool(scalar.ptr(), zero.ptr(), Py_EQ);
    if (is_zero < 0) throw nb::python_error();
    if (is_zero) return io.run(&blank, ew::ssize_of(n_obj), {});
    io.input(args, 0, "args[0]").mask(nan_masks, 0, "nan_masks[0]");
    const Py_ssize_t n = ew::ssize_of(n_obj);
    rot::KernelParams kp{};
    kp.d[0] = ew::double_of(scalar);
    return io.run(&run<op>, n, kp);
}

template <Op op>
void define(nb::module_& m, const char* name) {
    ew::OperatorClass c(m, name, 1);
    c.float_init("scalar", 0.0);
    if (scale::guarded(op)) {
        c.compute(&kKernel<op>, &guarded_compute<op>);
    } else {
        // args[0], output_buf, nan_masks[0], N, then the scalar.
        c.unary_compute(&kKernel<op>, {/*masked=*/true, /*params_before_n=*/false});
    }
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
