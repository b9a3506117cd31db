// Comparisons of one input against a scalar threshold `value`: 1.0 where the
// relation holds, 0.0 where it does not, NaN where the input is NaN (read from
// the value itself; the masks are not consulted).
#include "brindlecap/core/elementwise/relational.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rel = brindlecap::ops::relational;
namespace nb = nanobind;

namespace {

using Rel = rel::Rel;

bool prepare(PyObject* self, rot::KernelParams& kp) {
    return ew::prepare_guard([&] { kp.d[0] = ew::double_attr(nb::handle(self), "_value"); });
}

template <Rel r>
int run(const brindlecap::ops::KernelIO& io, const void* params) {
    const auto& kp = *static_cast<const rot::KernelParams*>(params);
    rel::against_scalar(r, kp.d[0], io.args[0], io.out, io.n);
    return 0;
}

template <Rel r>
void define(nb::module_& m, const char* name) {
    static const rot::NativeKernel kernel{&run<r>, &prepare};
    nb::dict ns = ew::class_namespace(m);
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [](nb::handle self, nb::handle value, nb::handle n_alloc, nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            nb::setattr(self, "_value", ew::py_float(value));
        },
        nb::arg("value").none() = 0.0, nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
    nb::object compute = ew::method(
        m, name, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle n_obj) {
            ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
            ew::Buffer out = ew::f64(output_buf, "output_buf");
            const Py_ssize_t n = ew::ssize_of(n_obj);
            const double v = ew::double_attr(self, "_value");
            if (n <= 0) return 0;
            ew::require_length(x, n, "args[0]");
            ew::require_length(out, n, "output_buf");
            ew::without_gil([&] { rel::against_scalar(r, v, x.f64(), out.f64(), (std::size_t)n); });
            return 0;
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, &kernel);
    ns["compute"] = compute;
    m.attr(name) = ew::make_type(nb::str(name), nb::make_tuple(ew::rotation_base()), ns);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_32, m) {
    m.doc() = "Scalar relational comparison rotations.";
    m.attr("RotationBase") =
        bp::import("brindlecap.functions.rotations._boilerplate").attr("RotationBase");
    define<Rel::eq>(m, "comparison_relational_scalar_d4c123");
    define<Rel::ne>(m, "comparison_relational_scalar_c693dd");
    define<Rel::gt>(m, "comparison_relational_scalar_a6a267");
    define<Rel::lt>(m, "comparison_relational_scalar_92fbe4");
    define<Rel::ge>(m, "comparison_relational_scalar_f6b53e");
    define<Rel::le>(m, "comparison_relational_scalar_350481");
}
