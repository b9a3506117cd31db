// Arithmetic of one input with one scalar parameter: addition, subtraction,
// multiplication, division, power, remainder, floor division, maximum and
// minimum. One class per operation; division, remainder and floor division
// give an all-NaN row for a zero scalar.
#include "brindlecap/core/elementwise/scale.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace scale = brindlecap::ops::scale;
namespace nb = nanobind;

namespace {

using Op = scale::Op;

bool prepare(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] { kp.d[0] = ew::double_attr(nb::handle(self), "_scalar"); });
}

template <Op op>
int run(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    scale::apply(op, kp.d[0], io.args[0], io.masks[0], io.out, io.n);
    return 0;
}

int plain_compute(Op op, nb::handle self, nb::handle args, nb::handle nan_masks,
                  nb::handle output_buf, nb::handle n_obj) {
    ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    ew::Buffer m = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
    const Py_ssize_t n = ew::ssize_of(n_obj);
    const double s = ew::double_attr(self, "_scalar");
    if (n <= 0) return 0;
    ew::require_length(x, n, "args[0]");
    ew::require_length(out, n, "output_buf");
    ew::require_length(m, n, "nan_masks[0]");
    ew::without_gil([&] { scale::apply(op, s, x.f64(), m.u8(), out.f64(), (std::size_t)n); });
    return 0;
}

// Division, remainder and floor division: a zero scalar (compared as the
// stored object) blanks the row without looking at the input or its mask.
int guarded_compute(Op op, nb::handle self, nb::handle args, nb::handle nan_masks,
                    nb::handle output_buf, nb::handle n_obj) {
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    nb::object scalar = nb::getattr(self, "_scalar");
    nb::object zero = nb::float_(0.0);
    const int is_zero = PyObject_RichCompareBool(scalar.ptr(), zero.ptr(), Py_EQ);
    if (is_zero < 0) throw nb::python_error();
    if (is_zero) {
        const Py_ssize_t n = ew::ssize_of(n_obj);
        if (n <= 0) return 0;
        ew::require_length(out, n, "output_buf");
        brindlecap::ops::fill_nan(out.f64(), (std::size_t)n);
        return 0;
    }
    ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer m = ew::u8(ew::item(nan_masks, 0), "nan_masks[0]");
    const Py_ssize_t n = ew::ssize_of(n_obj);
    const double s = ew::double_of(scalar);
    if (n <= 0) return 0;
    ew::require_length(x, n, "args[0]");
    ew::require_length(out, n, "output_buf");
    ew::require_length(m, n, "nan_masks[0]");
    ew::without_gil([&] { scale::apply(op, s, x.f64(), m.u8(), out.f64(), (std::size_t)n); });
    return 0;
}

template <Op op>
void define(nb::module_& m, const char* name) {
    static const rot::NativeKernel kernel{&run<op>, &prepare};
    nb::dict ns = ew::class_namespace(m);
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [](nb::handle self, nb::handle scalar, nb::handle n_alloc, nb::kwargs kwargs) {
            nb::setattr(self, "_scalar", ew::py_float(scalar));
            ew::init_base(self, n_alloc, kwargs);
        },
        nb::arg("scalar").none() = 0.0, nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
    nb::object compute = ew::method(
        m, name, "compute",
        [](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
           nb::handle output_buf, nb::handle n) {
            return scale::guarded(op) ? guarded_compute(op, self, args, nan_masks, output_buf, n)
                                      : plain_compute(op, self, args, nan_masks, output_buf, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, &kernel);
    ns["compute"] = compute;
    m.attr(name) = ew::make_type(nb::str(name), nb::make_tuple(ew::rotation_base()), ns);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_29, m) {
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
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
