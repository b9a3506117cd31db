// Rolling accumulators over a window of W rows, constant work per column:
// sum, mean, sum over a constant, standard deviation, z-score, mean over
// standard deviation, mean over variance and inverse standard deviation.
// The ring, validity ring, counts and window advance are the streaming
// engine's (brindlecap/core/ops/rolling); this module declares the two
// accumulator families, their finishes, and the Python classes.
#include <cstddef>
#include <cstdint>

#include "brindlecap/core/ops/rolling/accumulators.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_09";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.accumulators";

constexpr const char* kDoc =
    "Longitudinal O(1) accumulator rotations -- low_moments subfamily.\n\n"
    "The eight rotations (sum, mean, std, zscore, tstat, mean_over_var, inverse_std, "
    "sum_divide_scalar) all use Pattern 5: a circular ring buffer with running accumulators "
    "and constant-time eviction. Their numeric loops are module-level functions that run "
    "without the interpreter lock. Missing values follow skip and renormalise: a NaN adds "
    "nothing and is not counted, statistics are normalised by the number of valid samples.";

// ------------------------------------------------------------------ state

constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {st::Extent::window, st::Extent::columns}, st::Range::any, 0.0},
    {"valid_ring",
     st::DType::u8,
     2,
     {st::Extent::window, st::Extent::columns},
     st::Range::flag,
     0.0},
    {"nobs",
     st::DType::i64,
     1,
     {st::Extent::columns, st::Extent::columns},
     st::Range::up_to_window,
     0.0},
    {"running_sum",
     st::DType::f64,
     1,
     {st::Extent::columns, st::Extent::columns},
     st::Range::any,
     0.0},
    {"running_sum_sq",
     st::DType::f64,
     1,
     {st::Extent::columns, st::Extent::columns},
     st::Range::any,
     0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window}};
const st::Layout kLayout{kArrays, kScalars};

// ------------------------------------------------------------------ operators

struct ScalarExtra {
    double scalar;
};

using SumParams = rp::RowParams<1, ops::NoParams>;
using SumScalarParams = rp::RowParams<1, ScalarExtra>;
using VarParams = rp::RowParams<2, ops::NoParams>;

constexpr rp::ArrayNames<1> kSumArrays{"_ring", "_valid_ring", "_nobs", {"_running_sum"}};
constexpr rp::ArrayNames<2> kVarArrays{
    "_ring", "_valid_ring", "_nobs", {"_running_sum", "_running_sum_sq"}};

template <rl::SumStat stat, class P>
struct RunningSumRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = P;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        double scalar = 0.0;
        if constexpr (stat == rl::SumStat::sum_divide_scalar) scalar = p.extra.scalar;
        rl::sum_row(stat, p.win, io.args[0], io.out, scalar);
    }
};

template <rl::VarStat stat>
struct RunningVarianceRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = VarParams;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        rl::variance_row(stat, p.win, io.args[0], io.out);
    }
};

constexpr rot::ParamDecl kScalarDecl[] = {
    {"_scalar", rot::ParamKind::f64, offsetof(SumScalarParams, extra)}};

constexpr const char* kSumMethods[] = {"_compute_sum_rotation", "_advance_window"};
constexpr const char* kSumScalarMethods[] = {"_compute_sum_scalar_rotation", "_advance_window"};
constexpr const char* kVarMethods[] = {"_compute_variance_rotation", "_advance_window"};

template <rl::SumStat stat>
const rot::NativeKernel* sum_kernel() {
    if constexpr (stat == rl::SumStat::sum_divide_scalar) {
        return rot::native<RunningSumRow<stat, SumScalarParams>>(
            {nullptr, &rp::prepare_window<1, ScalarExtra, kSumArrays>, false, false, kScalarDecl,
             &rp::advance_window<1, ScalarExtra>, kSumScalarMethods});
    } else {
        return rot::native<RunningSumRow<stat, SumParams>>(
            {nullptr,
             &rp::prepare_window<1, ops::NoParams, kSumArrays>,
             false,
             false,
             {},
             &rp::advance_window<1, ops::NoParams>,
             kSumMethods});
    }
}

template <rl::VarStat stat>
const rot::NativeKernel* variance_kernel() {
    return rot::native<RunningVarianceRow<stat>>({nullptr,
                                                  &rp::prepare_window<2, ops::NoParams, kVarArrays>,
                                                  false,
                                                  false,
                                                  {},
                                                  &rp::advance_window<2, ops::NoParams>,
                                                  kVarMethods});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

template <std::size_t K>
rl::Window<K> entry_window(const rp::EntryChecks& c, const bp::BufferView& ring,
                           const bp::BufferView& valid, const bp::BufferView& nobs,
                           std::array<const bp::BufferView*, K> acc) {
    c.ring(ring, "ring");
    c.ring(valid, "valid_ring");
    c.columns(nobs, "nobs");
    for (std::size_t k = 0; k < K; ++k) c.columns(*acc[k], k == 0 ? "rsum" : "rsumsq");
    rl::Window<K> w{ring.f64(), valid.u8(), nobs.i64(), {}, c.n, c.w, c.pos, c.count};
    for (std::size_t k = 0; k < K; ++k) w.acc[k] = acc[k]->f64();
    return w;
}

template <rl::SumStat stat>
void dispatch_sum(nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle rsum,
                  nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
                  nb::handle count, double scalar) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid_ring, Kind::u8, "valid_ring", 2);
    auto vs = bp::BufferView::take(rsum, Kind::f64, "rsum");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const rp::EntryChecks c(n, w, pos, count);
    c.columns(vx, "x");
    c.columns(vo, "out");
    const rl::Window<1> win = entry_window<1>(c, vr, vv, vn, {&vs});
    rp::run_row_unlocked(c.n, [&] { rl::sum_row(stat, win, vx.f64(), vo.f64(), scalar); });
}

template <rl::VarStat stat>
void dispatch_variance(nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle rsum,
                       nb::handle rsumsq, nb::handle nobs, nb::handle out, nb::handle n,
                       nb::handle w, nb::handle pos, nb::handle count) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid_ring, Kind::u8, "valid_ring", 2);
    auto vs = bp::BufferView::take(rsum, Kind::f64, "rsum");
    auto vq = bp::BufferView::take(rsumsq, Kind::f64, "rsumsq");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const rp::EntryChecks c(n, w, pos, count);
    c.columns(vx, "x");
    c.columns(vo, "out");
    const rl::Window<2> win = entry_window<2>(c, vr, vv, vn, {&vs, &vq});
    rp::run_row_unlocked(c.n, [&] { rl::variance_row(stat, win, vx.f64(), vo.f64()); });
}

template <rl::SumStat stat>
void def_sum_kernel(nb::module_& m, const char* name) {
    if constexpr (stat == rl::SumStat::sum_divide_scalar) {
        m.def(
            name,
            [](nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle rsum,
               nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
               nb::handle count, nb::handle scalar) {
                dispatch_sum<stat>(x, ring, valid_ring, rsum, nobs, out, n, w, pos, count,
                                   ew::double_of(scalar));
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
            nb::arg("rsum").none(), nb::arg("nobs").none(), nb::arg("out").none(),
            nb::arg("N").none(), nb::arg("W").none(), nb::arg("pos").none(),
            nb::arg("count").none(), nb::arg("scalar").none());
    } else {
        m.def(
            name,
            [](nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle rsum,
               nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
               nb::handle count) {
                dispatch_sum<stat>(x, ring, valid_ring, rsum, nobs, out, n, w, pos, count, 0.0);
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
            nb::arg("rsum").none(), nb::arg("nobs").none(), nb::arg("out").none(),
            nb::arg("N").none(), nb::arg("W").none(), nb::arg("pos").none(),
            nb::arg("count").none());
    }
}

template <rl::VarStat stat>
void def_variance_kernel(nb::module_& m, const char* name) {
    m.def(name, &dispatch_variance<stat>, nb::arg("x").none(), nb::arg("ring").none(),
          nb::arg("valid_ring").none(), nb::arg("rsum").none(), nb::arg("rsumsq").none(),
          nb::arg("nobs").none(), nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
          nb::arg("pos").none(), nb::arg("count").none());
}

// ------------------------------------------------------------------ classes

using rp::define_class;
using rp::read_only;
using rp::zeros;

// self.<method>(args...) looked up on the instance, as a method call does.
template <class... A>
nb::object call_method(nb::handle self, const char* method, A&&... args) {
    return nb::getattr(self, method)(std::forward<A>(args)...);
}

nb::object mod_remainder(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object batch_reference_method(nb::module_& m, const char* cls_name) {
    return rp::batch_reference_method(m, cls_name, kReferences);
}

template <rl::SumStat stat>
nb::object sum_compute(nb::module_& m, const char* cls_name, const char* kernel_name) {
    std::string kernel(kernel_name);
    nb::object compute;
    if constexpr (stat == rl::SumStat::sum_divide_scalar) {
        compute = ew::method(
            m, cls_name, "compute",
            [kernel](nb::handle self, nb::handle args, nb::handle, nb::handle,
                     nb::handle output_buf, nb::handle n) {
                return call_method(self, "_compute_sum_scalar_rotation", args, output_buf, n,
                                   bp::module_attr(kModule, kernel.c_str()),
                                   nb::getattr(self, "_scalar"));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
    } else {
        compute = ew::method(
            m, cls_name, "compute",
            [kernel](nb::handle self, nb::handle args, nb::handle, nb::handle,
                     nb::handle output_buf, nb::handle n) {
                return call_method(self, "_compute_sum_rotation", args, output_buf, n,
                                   bp::module_attr(kModule, kernel.c_str()));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
    }
    rot::register_native(compute, sum_kernel<stat>());
    return compute;
}

template <rl::VarStat stat>
nb::object variance_compute(nb::module_& m, const char* cls_name, const char* kernel_name) {
    std::string kernel(kernel_name);
    nb::object compute = ew::method(
        m, cls_name, "compute",
        [kernel](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
                 nb::handle n) {
            return call_method(self, "_compute_variance_rotation", args, output_buf, n,
                               bp::module_attr(kModule, kernel.c_str()));
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, variance_kernel<stat>());
    return compute;
}

nb::dict operator_namespace(const char* name) {
    nb::dict ns;
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    return ns;
}

nb::object accumulator_base(nb::module_& m, nb::handle mixin) {
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "nobs");
    const char* q = "_AccumulatorBase";
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            nb::object shape = nb::make_tuple(window, n_alloc);
            nb::setattr(self, "_ring", zeros(shape, "float64"));
            nb::setattr(self, "_valid_ring", zeros(shape, "uint8"));
            nb::setattr(self, "_nobs", zeros(n_alloc, "int64"));
            nb::setattr(self, "_head", nb::int_(0));
            nb::setattr(self, "_count", nb::int_(0));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = read_only(ew::method(m, q, "min_periods", [](nb::handle) { return 1; }));
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) {
        nb::getattr(self, "_ring").attr("fill")(0.0);
        nb::getattr(self, "_valid_ring").attr("fill")(0);
        nb::getattr(self, "_nobs").attr("fill")(0);
        nb::setattr(self, "_head", nb::int_(0));
        nb::setattr(self, "_count", nb::int_(0));
    });
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", &rp::inst_ready);
    ns["_advance_window"] = ew::method(m, q, "_advance_window", [](nb::handle self) {
        nb::object head = nb::getattr(self, "_head");
        nb::object one = nb::int_(1);
        PyObject* h = PyNumber_Add(head.ptr(), one.ptr());
        if (!h) throw nb::python_error();
        nb::setattr(self, "_head", nb::steal(h));
        nb::object count = nb::getattr(self, "_count");
        PyObject* c = PyNumber_Add(count.ptr(), one.ptr());
        if (!c) throw nb::python_error();
        nb::object next = nb::steal(c);
        nb::object window = nb::getattr(self, "window");
        const int less = PyObject_RichCompareBool(window.ptr(), next.ptr(), Py_LT);
        if (less < 0) throw nb::python_error();
        nb::setattr(self, "_count", less ? window : next);
    });
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = define_class(m, q, mixin, ns,
                                  "Base for Pattern 5 rotations with ring buffer + accumulators.");
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

// The row step shared by both bases: the kernel with the window arrays, then
// the advance (not reached when the kernel raises).
nb::object row_step(nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
                    nb::handle kernel, bool squares, nb::handle scalar) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object head = nb::getattr(self, "_head");
    nb::object pos = mod_remainder(head, window);
    nb::object count = nb::getattr(self, "_count");
    if (squares) {
        kernel(x, nb::getattr(self, "_ring"), nb::getattr(self, "_valid_ring"),
               nb::getattr(self, "_running_sum"), nb::getattr(self, "_running_sum_sq"),
               nb::getattr(self, "_nobs"), output_buf, n, window, pos, count);
    } else if (scalar.is_valid()) {
        kernel(x, nb::getattr(self, "_ring"), nb::getattr(self, "_valid_ring"),
               nb::getattr(self, "_running_sum"), nb::getattr(self, "_nobs"), output_buf, n, window,
               pos, count, scalar);
    } else {
        kernel(x, nb::getattr(self, "_ring"), nb::getattr(self, "_valid_ring"),
               nb::getattr(self, "_running_sum"), nb::getattr(self, "_nobs"), output_buf, n, window,
               pos, count);
    }
    call_method(self, "_advance_window");
    return nb::int_(0);
}

nb::object running_sum_base(nb::module_& m, nb::handle base) {
    const char* q = "_RunningSumAccumulatorBase";
    nb::dict ns;
    ns["_STATE_KEYS"] =
        nb::make_tuple("ring", "valid_ring", "running_sum", "nobs", "head", "count");
    ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "running_sum");
    nb::object base_init = nb::borrow(base).attr("__init__");
    nb::object base_reset = nb::borrow(base).attr("_reset");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
            nb::setattr(self, "_running_sum", zeros(n_alloc, "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset](nb::handle self) {
        base_reset(self);
        nb::getattr(self, "_running_sum").attr("fill")(0.0);
    });
    ns["_compute_sum_rotation"] = ew::method(
        m, q, "_compute_sum_rotation",
        [](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
           nb::handle dispatch_func) {
            return row_step(self, args, output_buf, n, dispatch_func, false, nb::handle());
        },
        nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
        nb::arg("dispatch_func").none());
    ns["_compute_sum_scalar_rotation"] = ew::method(
        m, q, "_compute_sum_scalar_rotation",
        [](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
           nb::handle dispatch_func, nb::handle scalar) {
            return row_step(self, args, output_buf, n, dispatch_func, false, scalar);
        },
        nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
        nb::arg("dispatch_func").none(), nb::arg("scalar").none());
    return define_class(m, q, base, ns);
}

nb::object running_variance_base(nb::module_& m, nb::handle base) {
    const char* q = "_RunningVarianceAccumulatorBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::make_tuple("ring", "valid_ring", "running_sum", "running_sum_sq",
                                       "nobs", "head", "count");
    ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "running_sum", "running_sum_sq");
    nb::object base_init = nb::borrow(base).attr("__init__");
    nb::object base_reset = nb::borrow(base).attr("_reset");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
            nb::setattr(self, "_running_sum", zeros(n_alloc, "float64"));
            nb::setattr(self, "_running_sum_sq", zeros(n_alloc, "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["min_periods"] = read_only(ew::method(m, q, "min_periods", [](nb::handle) { return 2; }));
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset](nb::handle self) {
        base_reset(self);
        nb::getattr(self, "_running_sum").attr("fill")(0.0);
        nb::getattr(self, "_running_sum_sq").attr("fill")(0.0);
    });
    ns["_compute_variance_rotation"] = ew::method(
        m, q, "_compute_variance_rotation",
        [](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
           nb::handle dispatch_func) {
            return row_step(self, args, output_buf, n, dispatch_func, true, nb::handle());
        },
        nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
        nb::arg("dispatch_func").none());
    return define_class(m, q, base, ns);
}

nb::object factory(nb::handle cls, bool with_scalar) {
    nb::object c = nb::borrow(cls);
    if (with_scalar) {
        return nb::cpp_function([c](nb::handle window, nb::handle n_alloc, nb::handle scalar,
                                    nb::kwargs) { return c(window, n_alloc, scalar); },
                                nb::arg("window").none(), nb::arg("N_alloc").none(),
                                nb::arg("scalar").none() = 1.0, nb::arg("kwargs"));
    }
    return nb::cpp_function(
        [c](nb::handle window, nb::handle n_alloc, nb::kwargs) { return c(window, n_alloc); },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
}

}  // namespace

BRINDLECAP_MODULE(_kernels_09, m) {
    m.doc() = kDoc;
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object mixin = bp::module_attr("brindlecap.functions.rotations.longitudinal._state",
                                       "LongitudinalStateMixin");
    m.attr("LongitudinalStateMixin") = mixin;

    using S = rl::SumStat;
    using V = rl::VarStat;
    def_sum_kernel<S::sum>(m, "_dispatch_sum");
    def_sum_kernel<S::mean>(m, "_dispatch_mean");
    def_variance_kernel<V::std>(m, "_dispatch_std");
    def_variance_kernel<V::zscore>(m, "_dispatch_zscore");
    def_variance_kernel<V::tstat>(m, "_dispatch_tstat");
    def_variance_kernel<V::mean_over_var>(m, "_dispatch_mean_over_var");
    def_variance_kernel<V::inverse_std>(m, "_dispatch_inverse_std");
    def_sum_kernel<S::sum_divide_scalar>(m, "_dispatch_sum_divide_scalar");

    nb::object base = accumulator_base(m, mixin);
    nb::object sums = running_sum_base(m, base);
    nb::object variances = running_variance_base(m, base);

    auto sum_op = [&](const char* name, auto stat_tag, const char* kernel, const char* doc) {
        constexpr S stat = decltype(stat_tag)::value;
        nb::dict ns = operator_namespace(name);
        if constexpr (stat == S::sum_divide_scalar) {
            nb::object sums_init = sums.attr("__init__");
            ns["__init__"] = ew::method(
                m, name, "__init__",
                [sums_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                            nb::handle scalar) {
                    sums_init(self, window, n_alloc);
                    nb::setattr(self, "_scalar", ew::py_float(scalar));
                },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("scalar").none() = 1.0);
        }
        ns["compute"] = sum_compute<stat>(m, name, kernel);
        ns["batch_reference"] = batch_reference_method(m, name);
        if constexpr (stat == S::sum_divide_scalar) rot::add_param_properties(ns, kScalarDecl);
        return define_class(m, name, sums, ns, doc);
    };
    auto variance_op = [&](const char* name, auto stat_tag, const char* kernel, const char* doc) {
        constexpr V stat = decltype(stat_tag)::value;
        nb::dict ns = operator_namespace(name);
        ns["compute"] = variance_compute<stat>(m, name, kernel);
        ns["batch_reference"] = batch_reference_method(m, name);
        return define_class(m, name, variances, ns, doc);
    };
    nb::object c_sum =
        sum_op("longitudinal_accumulators_5fb900", std::integral_constant<S, S::sum>{},
               "_dispatch_sum", "Rolling sum over window W. O(1) per ticker.");
    nb::object c_mean =
        sum_op("longitudinal_accumulators_25c7fb", std::integral_constant<S, S::mean>{},
               "_dispatch_mean", "Rolling mean over window W. O(1) per ticker.");
    nb::object c_std = variance_op("longitudinal_accumulators_a5b1f0",
                                   std::integral_constant<V, V::std>{}, "_dispatch_std", nullptr);
    nb::object c_z =
        variance_op("longitudinal_accumulators_7e8468", std::integral_constant<V, V::zscore>{},
                    "_dispatch_zscore", "Rolling z-score: (x - mean) / std.");
    nb::object c_t =
        variance_op("longitudinal_accumulators_c3e1e1", std::integral_constant<V, V::tstat>{},
                    "_dispatch_tstat", "Rolling t-statistic: mean / std.");
    nb::object c_mv = variance_op("longitudinal_accumulators_a1f44b",
                                  std::integral_constant<V, V::mean_over_var>{},
                                  "_dispatch_mean_over_var", "Rolling mean / variance.");
    nb::object c_inv =
        variance_op("longitudinal_accumulators_7be411", std::integral_constant<V, V::inverse_std>{},
                    "_dispatch_inverse_std", "Rolling 1 / std.");
    nb::object c_div = sum_op("longitudinal_accumulators_4c528f",
                              std::integral_constant<S, S::sum_divide_scalar>{},
                              "_dispatch_sum_divide_scalar", "Rolling sum / scalar.");

    nb::dict scalar_entry;
    scalar_entry["type"] = "float";
    scalar_entry["default"] = 1.0;
    nb::dict window_schema = rp::window_schema();
    nb::dict window_scalar_schema = rp::window_schema();
    window_scalar_schema["scalar"] = scalar_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_SCALAR_SCHEMA") = window_scalar_schema;

    nb::dict table;
    const std::pair<nb::object*, bool> rows[] = {{&c_sum, false}, {&c_mean, false}, {&c_std, false},
                                                 {&c_z, false},   {&c_t, false},    {&c_mv, false},
                                                 {&c_inv, false}, {&c_div, true}};
    for (const auto& [cls, with_scalar] : rows) {
        nb::dict entry;
        entry["factory"] = factory(*cls, with_scalar);
        entry["schema"] = with_scalar ? window_scalar_schema : window_schema;
        table[cls->attr("_name")] = entry;
    }
    m.attr("ACCUMULATOR_ROTATIONS") = table;
}
