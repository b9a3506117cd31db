// Cross-sectional regression of one row on another (covariance, correlation,
// slope, intercept, fitted value, residual, coefficient of determination and
// the two projections through the origin), the default-context base, and the
// factor neutralisation of a signal against loading columns.
#include <cstdint>
#include <cstdlib>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/ops/kernel_scratch.hpp"
#include "brindlecap/core/xsec/regression.hpp"
#include "brindlecap/py/kernel_condition.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

constexpr const char* kRef =
    "brindlecap.functions.rotations.batch_references.latitudinal.regression";
constexpr const char* kHelper = "brindlecap.functions.shared_utils._factor_neutralize_helper";

template <xs::Reg r>
struct Regression : brindlecap::ops::RowOperator<2> {
    static void run(const Params&, const brindlecap::ops::KernelIO& io) noexcept {
        xs::regression_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, r);
    }
};

template <xs::Reg r>
void define(nb::module_& m, const char* name, const char* ref) {
    static const char* const names[] = {"data_y", "data_x"};
    ew::OperatorClass c(m, name, 2);
    c.kernel_compute(rot::native<Regression<r>>(), false);
    pyx::batch_reference(c, kRef, ref, 2, names);
    c.define();
}

nb::object projection() {
    return nb::getattr(bp::import(kHelper), "project_orthogonal_to_factors");
}

// Two inputs through the call protocol: the instruments where signal and
// loading are present and that are in the universe take part; a row without
// any passes the signal through.
int neutralize_compute(nb::handle args, nb::handle nan_masks, nb::handle combined,
                       nb::handle output_buf, nb::handle n_obj) {
    pyx::MaskedPair io = pyx::MaskedPair::take(args, nan_masks, combined, output_buf, n_obj);
    const Py_ssize_t n = io.n;
    if (n <= 0) return 0;
    const ew::Buffer& row = io.a;
    const ew::Buffer& loading = io.b;
    ew::Buffer& out = io.out;
    bool any = false;
    nb::object active = io.active(&any);
    if (!any) {
        for (Py_ssize_t i = 0; i < n; ++i) out.f64()[i] = row.f64()[i];
        return 0;
    }
    nb::object signal = bp::np::copy_f64(row.f64(), n);
    nb::object loadings = bp::np::copy_f64(loading.f64(), n).attr("reshape")(n, 1);
    nb::object result = projection()(signal, loadings, active);
    nb::object np = bp::import("numpy");
    nb::object res =
        np.attr("asarray")(bp::np::owned_input(result), nb::arg("dtype") = np.attr("float64"));
    pyx::Matrix r = pyx::Matrix::convert(res.attr("ravel")());
    if (r.dim(0) < n) {
        bp::raise(bp::ValueError(),
                  "project_orthogonal_to_factors returned fewer values than "
                  "instruments");
    }
    for (Py_ssize_t i = 0; i < n; ++i) out.f64()[i] = r.data()[i];
    return 0;
}

// The same projection as the call protocol runs it natively: the compute's
// active instruments from the protocol's masks, and its result written to
// the output, the projection's buffers (signal, loading, active, result and
// work) allocated once.
struct Neutralize : brindlecap::ops::RowOperator<2> {
    static constexpr bool reads_masks = true;
    static int run(const Params&, const brindlecap::ops::KernelIO& io) noexcept {
        const std::size_t n = io.n;
        if (n == 0) return 0;
        const double* row = io.args[0];
        bool any = false;
        for (std::size_t i = 0; i < n && !any; ++i)
            any = io.masks[0][i] == 0 && io.masks[1][i] == 0 && io.combined[i] == 0;
        if (!any) {
            for (std::size_t i = 0; i < n; ++i) io.out[i] = row[i];
            return 0;
        }
        // 5n doubles and n bytes.
        const brindlecap::ops::KernelScratch scratch(n, 5 * sizeof(double) + 1);
        if (!scratch) return 1;
        double* buf = scratch.doubles();
        double* signal = buf;
        double* loading = buf + n;
        double* result = buf + 2 * n;
        double* work = buf + 3 * n;
        auto* active = reinterpret_cast<std::uint8_t*>(buf + 5 * n);
        for (std::size_t i = 0; i < n; ++i) {
            signal[i] = row[i];
            loading[i] = io.args[1][i];
            active[i] = io.masks[0][i] == 0 && io.masks[1][i] == 0 && io.combined[i] == 0;
        }
        xs::project_orthogonal(signal, loading, active, (std::int64_t)n, 1, result, work);
        for (std::size_t i = 0; i < n; ++i) io.out[i] = result[i];
        return 0;
    }
};

// The compute imports the projection on every call that reaches it: the
// kernel stands for it while the helper module is loaded and its projection
// is the package's own, which the kernel runs (a call of a module not yet
// loaded, or of a projection replaced, takes the compute).
bool projection_is_native() noexcept {
    return rot::loaded_function_is_native(kHelper, "project_orthogonal_to_factors",
                                          "factor_projection");
}

// Three or more inputs: every loading column at once, outside the call
// protocol.
nb::object neutralize_many(nb::args args, nb::handle context) {
    nb::object np = bp::import("numpy");
    nb::object universe, day;
    if (context.is_none()) {
        nb::object ctx = pyx::default_context(args[0]);
        universe = ctx.attr("universe_mask");
        day = ctx.attr("current_day_index");
    } else {
        universe = context.attr("universe_mask");
        day = context.attr("current_day_index");
    }
    nb::object f64 = np.attr("float64");
    nb::object row = np.attr("array")(bp::np::owned_input(args[0]), nb::arg("dtype") = f64);
    nb::list cols;
    for (std::size_t i = 1; i < args.size(); ++i) {
        cols.append(np.attr("asarray")(bp::np::owned_input(args[i]), nb::arg("dtype") = f64));
    }
    nb::object active = np.attr("isfinite")(row);
    for (nb::handle c : cols) active = active.attr("__and__")(np.attr("isfinite")(c));
    nb::object n = nb::int_((Py_ssize_t)nb::len(row));
    nb::object flags = np.attr("asarray")(bp::np::owned_input(universe))[day];
    flags = flags[nb::slice(nb::none(), n, nb::none())].attr("astype")(np.attr("bool_"));
    active = active.attr("__and__")(flags);
    const int any = PyObject_IsTrue(active.attr("any")().ptr());
    if (any < 0) throw nb::python_error();
    if (!any) {
        row[np.attr("logical_not")(active)] = np.attr("nan");
        return row;
    }
    nb::object loadings = np.attr("column_stack")(cols);
    return projection()(row, loadings, active);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_19, m) {
    ew::begin_module(m,
                     "Fast implementation of the latitudinal regression rotations.\n\n"
                     "9 cross-sectional regression statistics. 2-input (y, x), stateless (Pattern "
                     "3).\n"
                     "NaN in either y[i] or x[i] -> NaN output. n_valid<2 -> NaN for most "
                     "rotations.\n"
                     "Broadcast scalar: covariance, correlation, beta, alpha, r_squared.\n"
                     "Per-element: y_est, error, orthogonal_idempotent_map, idempotent_map.");
    m.attr("np") = bp::import("numpy");
    m.attr("SimpleNamespace") = bp::resolve("types.SimpleNamespace");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object dcr = pyx::define_default_context_base(m);
    using R = xs::Reg;
    define<R::covariance>(m, "latitudinal_regression_63d4e1", "batch_reference_covariance");
    define<R::correlation>(m, "latitudinal_regression_669b43", "batch_reference_correlation");
    define<R::beta>(m, "latitudinal_regression_3692f7", "batch_reference_regression_beta");
    define<R::alpha>(m, "latitudinal_regression_038cfc", "batch_reference_regression_alpha");
    define<R::y_est>(m, "latitudinal_regression_737eba", "batch_reference_regression_y_est");
    define<R::error>(m, "latitudinal_regression_3d1240", "batch_reference_regression_error");
    define<R::r_squared>(m, "latitudinal_regression_71e823",
                         "batch_reference_regression_r_squared");
    define<R::orthogonal_map>(m, "latitudinal_regression_8695c1",
                              "batch_reference_orthogonal_idempotent_map");
    define<R::idempotent_map>(m, "latitudinal_regression_1fcf1e", "batch_reference_idempotent_map");

    const char* q = "latitudinal_regression_a090ca";
    nb::dict ns = bp::streaming::operator_ns(q, 2);
    // Up to two inputs it is the default-context call, which given a context
    // is the call protocol's (recorded so, for the evaluator's native road);
    // more inputs are neutralised outside the protocol, a call the road never
    // takes natively, the kernel's arity being two.
    nb::object forward = nb::getattr(dcr, "__call__");
    ns["__call__"] = ew::method(
        m, q, "__call__",
        [forward](nb::handle self, nb::args args, nb::handle context) -> nb::object {
            if (args.size() <= 2) {
                const nb::object& call = forward;
                nb::list full;
                full.append(self);
                for (nb::handle a : args) full.append(a);
                nb::dict kw;
                kw["context"] = context;
                PyObject* r = PyObject_Call(call.ptr(), nb::tuple(full).ptr(), kw.ptr());
                if (!r) throw nb::python_error();
                return nb::steal(r);
            }
            return neutralize_many(args, context);
        },
        nb::arg("args"), nb::kw_only(), nb::arg("context").none() = nb::none());
    nb::object compute = ew::method(
        m, q, "compute",
        [](nb::handle, nb::handle args, nb::handle nan_masks, nb::handle combined, nb::handle out,
           nb::handle n) { return neutralize_compute(args, nan_masks, combined, out, n); },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, rot::native<Neutralize>());
    rot::register_kernel_condition(rot::native<Neutralize>(), &projection_is_native);
    ns["compute"] = compute;
    rot::register_forwarding_call(ns["__call__"]);
    nb::object neutral = pyx::define_class(m, q, dcr, ns);
    for (const char* sub : {"latitudinal_regression_cb24e7", "latitudinal_regression_97195c"})
        pyx::define_class(m, sub, neutral, bp::streaming::operator_ns(sub, 2));
}
