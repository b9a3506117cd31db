// Rolling higher moments over a window of W rows: skewness, excess kurtosis,
// the central moment of order k, and the standardised skewness and kurtosis.
// The window (ring, validity ring, counts, eviction then admission) is the
// streaming engine's; this module declares the power sums and the finishes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/core/ops/rolling/moments.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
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

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_08";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.higher_moments";

constexpr const char* kDoc =
    "Longitudinal O(1) higher-moment rotations -- higher_moment subfamily.\n\n"
    "Five rotations (skewness, kurtosis, moment(k), standardised skewness, standardised "
    "kurtosis) share the circular ring buffer with running power-sum accumulators and "
    "constant-time eviction. A NaN sample skips its contribution to the accumulators; "
    "per-slot validity lives in the uint8 validity ring and the per-instrument count of valid "
    "samples in the int64 count array; eviction subtracts a slot only when it was valid and "
    "decrements the count in the same step. The output is NaN when the current input is NaN, "
    "when the count is below the operator's floor, or when a kernel guard triggers (zero "
    "second moment for skewness and kurtosis, or a non-finite statistic). Moments are "
    "population moments with the count as denominator; the standardised forms divide by "
    "sqrt(6 / count) and sqrt(24 / count). NaN and finiteness are tested on the bit pattern.";

constexpr const char* kBaseDoc =
    "Base for Pattern 5 rotations with ring buffer + higher-moment accumulators.\n\n"
    "Under skip-and-renormalise the validity ring tracks per-slot validity and the valid "
    "count tracks, per instrument, how many samples of the current window are valid.";

// ------------------------------------------------------------------ state

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;
constexpr st::ArrayDecl kArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"valid_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"nobs", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"sum_1", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"sum_2", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"sum_3", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"sum_4", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"sum_k", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {
    {"head", RG::non_negative}, {"count", RG::up_to_window}, {"k", RG::positive}};
const st::Layout kLayout{kArrays, kScalars};

// ------------------------------------------------------------------ native rows

enum class Stat { skewness, kurtosis, std_skewness, std_kurtosis };

constexpr rp::ArrayNames<3> kSkewArrays{
    "_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_2", "_sum_3"}};
constexpr rp::ArrayNames<4> kKurtArrays{
    "_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_2", "_sum_3", "_sum_4"}};
constexpr rp::ArrayNames<2> kMomentArrays{"_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_k"}};

constexpr bool skew_like(Stat s) { return s == Stat::skewness || s == Stat::std_skewness; }
constexpr bool standardised(Stat s) { return s == Stat::std_skewness || s == Stat::std_kurtosis; }

template <Stat stat>
struct MomentRow {
    static constexpr std::size_t K = skew_like(stat) ? 3 : 4;
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = rp::RowParams<K, ops::NoParams>;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        if constexpr (skew_like(stat)) {
            rl::skewness_row(standardised(stat), p.win, io.args[0], io.out);
        } else {
            rl::kurtosis_row(standardised(stat), p.win, io.args[0], io.out);
        }
    }
};

struct OrderExtra {
    std::int32_t k;
};
using CentralParams = rp::RowParams<2, OrderExtra>;

bool prepare_central(PyObject* self, const rot::KernelParams& bound, rot::KernelParams& params,
                     rot::KeepAlive& keep) {
    try {
        auto& p = ops::params_as<CentralParams>(params);
        rp::bind_window(self, kMomentArrays, ops::params_as<CentralParams>(bound).counters, p.win,
                        keep);
        nb::object k = nb::steal(PyObject_GetAttrString(self, "_k"));
        if (!k.is_valid()) throw nb::python_error();
        p.extra.k = ew::int32_of(k);
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

struct CentralRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = CentralParams;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        rl::moment_row(p.extra.k, p.win, io.args[0], io.out);
    }
};

template <Stat stat>
const rot::NativeKernel* kernel() {
    constexpr std::size_t K = MomentRow<stat>::K;
    if constexpr (K == 3) {
        return rot::native<MomentRow<stat>>({nullptr,
                                             &rp::prepare_window<3, ops::NoParams, kSkewArrays>,
                                             false,
                                             false,
                                             {},
                                             &rp::advance_window<3, ops::NoParams>,
                                             {}});
    } else {
        return rot::native<MomentRow<stat>>({nullptr,
                                             &rp::prepare_window<4, ops::NoParams, kKurtArrays>,
                                             false,
                                             false,
                                             {},
                                             &rp::advance_window<4, ops::NoParams>,
                                             {}});
    }
}

const rot::NativeKernel* central_kernel() {
    return rot::native<CentralRow>(
        {nullptr, &prepare_central, false, false, {}, &rp::advance_window<2, OrderExtra>, {}});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

// The views of a module-level kernel call: x, the rings, the sums, nobs, out.
template <std::size_t K>
struct EntryViews {
    bp::BufferView x, ring, valid, nobs, out;
    std::array<bp::BufferView, K> sums;
};

template <std::size_t K>
rl::Window<K> entry_window(const rp::EntryChecks& c, EntryViews<K>& v) {
    c.columns(v.x, "x");
    c.ring(v.ring, "ring");
    c.ring(v.valid, "valid_ring");
    c.columns(v.nobs, "nobs");
    c.columns(v.out, "out");
    rl::Window<K> w{v.ring.f64(), v.valid.u8(), v.nobs.i64(), {}, c.n, c.w, c.pos, c.count};
    for (std::size_t k = 0; k < K; ++k) {
        c.columns(v.sums[k], "sum");
        w.acc[k] = v.sums[k].f64();
    }
    return w;
}

template <std::size_t K>
EntryViews<K> take_views(nb::handle x, nb::handle ring, nb::handle valid,
                         std::array<nb::handle, K> sums, nb::handle nobs, nb::handle out) {
    static const char* const names[] = {"s1", "s2", "s3", "s4"};
    EntryViews<K> v{bp::BufferView::take(x, Kind::f64, "x"),
                    bp::BufferView::take(ring, Kind::f64, "ring", 2),
                    bp::BufferView::take(valid, Kind::u8, "valid_ring", 2),
                    {},
                    {},
                    {}};
    for (std::size_t k = 0; k < K; ++k)
        v.sums[k] = bp::BufferView::take(sums[k], Kind::f64, names[k]);
    v.nobs = bp::BufferView::take(nobs, Kind::i64, "nobs");
    v.out = bp::BufferView::take(out, Kind::f64, "out");
    return v;
}

template <Stat stat>
void def_moment_kernel(nb::module_& m, const char* name) {
    if constexpr (skew_like(stat)) {
        m.def(
            name,
            [](nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle s1, nb::handle s2,
               nb::handle s3, nb::handle nobs, nb::handle out, nb::handle n, nb::handle w,
               nb::handle pos, nb::handle count) {
                auto v = take_views<3>(x, ring, valid_ring, {s1, s2, s3}, nobs, out);
                const rp::EntryChecks c(n, w, pos, count);
                const rl::Window<3> win = entry_window<3>(c, v);
                rp::run_row_unlocked(c.n, [&] {
                    rl::skewness_row(standardised(stat), win, v.x.f64(), v.out.f64());
                });
                return 0;
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
            nb::arg("s1").none(), nb::arg("s2").none(), nb::arg("s3").none(),
            nb::arg("nobs").none(), nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
            nb::arg("pos").none(), nb::arg("count").none());
    } else {
        m.def(
            name,
            [](nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle s1, nb::handle s2,
               nb::handle s3, nb::handle s4, nb::handle nobs, nb::handle out, nb::handle n,
               nb::handle w, nb::handle pos, nb::handle count) {
                auto v = take_views<4>(x, ring, valid_ring, {s1, s2, s3, s4}, nobs, out);
                const rp::EntryChecks c(n, w, pos, count);
                const rl::Window<4> win = entry_window<4>(c, v);
                rp::run_row_unlocked(c.n, [&] {
                    rl::kurtosis_row(standardised(stat), win, v.x.f64(), v.out.f64());
                });
                return 0;
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
            nb::arg("s1").none(), nb::arg("s2").none(), nb::arg("s3").none(), nb::arg("s4").none(),
            nb::arg("nobs").none(), nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
            nb::arg("pos").none(), nb::arg("count").none());
    }
}

void def_central_kernel(nb::module_& m) {
    m.def(
        "_dispatch_moment",
        [](nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle s1, nb::handle sk,
           nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
           nb::handle count, nb::handle k) {
            auto v = take_views<2>(x, ring, valid_ring, {s1, sk}, nobs, out);
            const rp::EntryChecks c(n, w, pos, count);
            const int order = ew::int32_of(k);
            const rl::Window<2> win = entry_window<2>(c, v);
            rp::run_row_unlocked(c.n, [&] { rl::moment_row(order, win, v.x.f64(), v.out.f64()); });
            return 0;
        },
        nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
        nb::arg("s1").none(), nb::arg("sk").none(), nb::arg("nobs").none(), nb::arg("out").none(),
        nb::arg("N").none(), nb::arg("W").none(), nb::arg("pos").none(), nb::arg("count").none(),
        nb::arg("k").none());
}

// ------------------------------------------------------------------ classes

nb::object higher_moment_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_HigherMomentBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "nobs");
    ns["_MIN_PERIODS"] = 1;
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            nb::object shape = nb::make_tuple(window, n_alloc);
            nb::setattr(self, "_ring", rp::zeros(shape, "float64"));
            nb::setattr(self, "_valid_ring", rp::zeros(shape, "uint8"));
            nb::setattr(self, "_nobs", rp::zeros(n_alloc, "int64"));
            nb::setattr(self, "_head", nb::int_(0));
            nb::setattr(self, "_count", nb::int_(0));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = rp::read_only(ew::method(
        m, q, "min_periods", [](nb::handle self) { return nb::getattr(self, "_MIN_PERIODS"); }));
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) {
        nb::getattr(self, "_ring").attr("fill")(0.0);
        nb::getattr(self, "_valid_ring").attr("fill")(0);
        nb::getattr(self, "_nobs").attr("fill")(0);
        nb::setattr(self, "_head", nb::int_(0));
        nb::setattr(self, "_count", nb::int_(0));
    });
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = rp::define_class(m, q, mixin, ns, kBaseDoc);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

// The row step: the kernel with the window arrays and the sums, then the
// advance when its status is 0.
nb::object row_step(nb::handle self, nb::handle args, nb::handle output_buf, const char* kernel,
                    std::initializer_list<const char*> sums, bool with_k) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    PyObject* pos = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
    if (!pos) throw nb::python_error();
    nb::list call_args;
    call_args.append(x);
    call_args.append(nb::getattr(self, "_ring"));
    call_args.append(nb::getattr(self, "_valid_ring"));
    for (const char* s : sums) call_args.append(nb::getattr(self, s));
    call_args.append(nb::getattr(self, "_nobs"));
    call_args.append(output_buf);
    call_args.append(nb::getattr(self, "_n_alloc"));
    call_args.append(window);
    call_args.append(nb::steal(pos));
    call_args.append(nb::getattr(self, "_count"));
    if (with_k) call_args.append(nb::getattr(self, "_k"));
    nb::object fn = bp::module_attr(kModule, kernel);
    PyObject* r = PyObject_CallObject(fn.ptr(), nb::tuple(call_args).ptr());
    if (!r) throw nb::python_error();
    nb::object status = nb::steal(r);
    const int nonzero = PyObject_IsTrue(status.ptr());
    if (nonzero < 0) throw nb::python_error();
    if (nonzero) return status;
    rp::advance_attributes(self, window);
    return status;
}

struct Member {
    const char* name;
    const char* kernel;
    const char* doc;
    int min_periods;
    int powers;  // 3 or 4
};

nb::object define_member(nb::module_& m, nb::handle base, const Member& d,
                         const rot::NativeKernel* native) {
    nb::dict ns;
    ns["_name"] = nb::str(d.name);
    ns["arity"] = 1;
    ns["_MIN_PERIODS"] = d.min_periods;
    if (d.powers == 3) {
        ns["_STATE_KEYS"] = nb::make_tuple("ring", "valid_ring", "sum_1", "sum_2", "sum_3", "nobs",
                                           "head", "count");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "sum_1", "sum_2", "sum_3");
    } else {
        ns["_STATE_KEYS"] = nb::make_tuple("ring", "valid_ring", "sum_1", "sum_2", "sum_3", "sum_4",
                                           "nobs", "head", "count");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "sum_1", "sum_2", "sum_3", "sum_4");
    }
    const int powers = d.powers;
    nb::object base_init = nb::borrow(base).attr("__init__");
    nb::object base_reset = nb::borrow(base).attr("_reset");
    static const char* const sum_names[] = {"_sum_1", "_sum_2", "_sum_3", "_sum_4"};
    ns["__init__"] = ew::method(
        m, d.name, "__init__",
        [base_init, powers](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
            for (int p = 0; p < powers; ++p)
                nb::setattr(self, sum_names[p], rp::zeros(n_alloc, "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    std::string kernel_name(d.kernel);
    nb::object compute = ew::method(
        m, d.name, "compute",
        [kernel_name, powers](nb::handle self, nb::handle args, nb::handle, nb::handle,
                              nb::handle output_buf, nb::handle) {
            if (powers == 3) {
                return row_step(self, args, output_buf, kernel_name.c_str(),
                                {"_sum_1", "_sum_2", "_sum_3"}, false);
            }
            return row_step(self, args, output_buf, kernel_name.c_str(),
                            {"_sum_1", "_sum_2", "_sum_3", "_sum_4"}, false);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, native);
    ns["compute"] = compute;
    ns["batch_reference"] = rp::batch_reference_method(m, d.name, kReferences);
    ns["_reset"] = ew::method(m, d.name, "_reset", [base_reset, powers](nb::handle self) {
        base_reset(self);
        for (int p = 0; p < powers; ++p) nb::getattr(self, sum_names[p]).attr("fill")(0.0);
    });
    return rp::define_class(m, d.name, base, ns, d.doc);
}

nb::object define_central(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_higher_moments_bd4f93";
    nb::dict ns;
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    ns["_STATE_KEYS"] =
        nb::make_tuple("ring", "valid_ring", "sum_1", "sum_k", "nobs", "head", "count", "k");
    ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "sum_1", "sum_k");
    nb::object base_init = nb::borrow(base).attr("__init__");
    nb::object base_reset = nb::borrow(base).attr("_reset");
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle k) {
            base_init(self, window, n_alloc);
            // Integers of any kind (numpy's among them); a whole real is refused.
            const int integer =
                PyObject_IsInstance(k.ptr(), bp::module_attr("numbers", "Integral").ptr());
            if (integer < 0) throw nb::python_error();
            int below = 1;
            if (integer) {
                nb::object one = nb::int_(1);
                below = PyObject_RichCompareBool(k.ptr(), one.ptr(), Py_LT);
                if (below < 0) throw nb::python_error();
            }
            if (!integer || below) {
                bp::raise(bp::ValueError(),
                          bp::Message() << "Parameter k must be an integer >= 1, got " << k);
            }
            nb::setattr(self, "_k", k);
            nb::setattr(self, "_sum_1", rp::zeros(n_alloc, "float64"));
            nb::setattr(self, "_sum_k", rp::zeros(n_alloc, "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("k").none() = 2);
    ns["min_periods"] = rp::read_only(ew::method(m, name, "min_periods", [](nb::handle self) {
        nb::object k = nb::getattr(self, "_k");
        nb::object one = nb::int_(1), two = nb::int_(2);
        PyObject* k1 = PyNumber_Add(k.ptr(), one.ptr());
        if (!k1) throw nb::python_error();
        nb::object next = nb::steal(k1);
        const int less = PyObject_RichCompareBool(next.ptr(), two.ptr(), Py_LT);
        if (less < 0) throw nb::python_error();
        return less ? two : next;
    }));
    nb::object compute = ew::method(
        m, name, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle) {
            return row_step(self, args, output_buf, "_dispatch_moment", {"_sum_1", "_sum_k"}, true);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, central_kernel());
    ns["compute"] = compute;
    ns["_reset"] = ew::method(m, name, "_reset", [base_reset](nb::handle self) {
        base_reset(self);
        nb::getattr(self, "_sum_1").attr("fill")(0.0);
        nb::getattr(self, "_sum_k").attr("fill")(0.0);
    });
    // A state without "sum_1" is completed from its own window (the sum of
    // each column's valid ring values), then restored all or nothing.
    ns["set_state"] = ew::method(
        m, name, "set_state",
        [](nb::handle self, nb::handle state) {
            nb::dict full;
            nb::object keys = nb::getattr(self, "_STATE_KEYS");
            nb::str sum_1("sum_1");
            for (nb::handle key : keys) {
                if (key.equal(sum_1)) continue;
                PyObject* v = PyObject_GetItem(state.ptr(), key.ptr());
                if (!v) throw nb::python_error();
                full[key] = nb::steal(v);
            }
            const int has = PySequence_Contains(state.ptr(), sum_1.ptr());
            if (has < 0) throw nb::python_error();
            if (has) {
                full[sum_1] = nb::steal(PyObject_GetItem(state.ptr(), sum_1.ptr()));
            } else {
                nb::object np_ = bp::import("numpy");
                nb::object ring = np_.attr("asarray")(full["ring"], nb::arg("dtype") = "float64");
                nb::object valid = np_.attr("asarray")(full["valid_ring"]);
                full[sum_1] = np_.attr("where")(valid.attr("__ne__")(0), ring, 0.0)
                                  .attr("sum")(nb::arg("axis") = 0);
            }
            bp::state::set_state(self, full);
        },
        nb::arg("state").none());
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    return rp::define_class(m, name, base, ns,
                            "Rolling k-th centered moment over window W. O(W) scan per ticker.\n\n"
                            "moment(k) = mean((x - mean(x))**k) over valid samples in the window.");
}

}  // namespace

BRINDLECAP_MODULE(_kernels_08, m) {
    m.doc() = kDoc;
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object mixin = bp::module_attr("brindlecap.functions.rotations.longitudinal._state",
                                       "LongitudinalStateMixin");
    m.attr("LongitudinalStateMixin") = mixin;

    def_moment_kernel<Stat::skewness>(m, "_dispatch_skewness");
    def_moment_kernel<Stat::kurtosis>(m, "_dispatch_kurtosis");
    def_central_kernel(m);
    def_moment_kernel<Stat::std_skewness>(m, "_dispatch_std_skewness");
    def_moment_kernel<Stat::std_kurtosis>(m, "_dispatch_std_kurtosis");

    nb::object base = higher_moment_base(m, mixin);
    nb::object skew = define_member(m, base,
                                    {"longitudinal_higher_moments_0aa509", "_dispatch_skewness",
                                     "Rolling population (biased) skewness over window W.", 3, 3},
                                    kernel<Stat::skewness>());
    nb::object kurt =
        define_member(m, base,
                      {"longitudinal_higher_moments_f7ea35", "_dispatch_kurtosis",
                       "Rolling population (biased) Fisher excess kurtosis over window W.", 4, 4},
                      kernel<Stat::kurtosis>());
    nb::object central = define_central(m, base);
    nb::object std_skew = define_member(
        m, base,
        {"longitudinal_higher_moments_dc4348", "_dispatch_std_skewness",
         "Rolling standardised skewness: skewness / sqrt(6/nobs). O(1) per instrument.", 3, 3},
        kernel<Stat::std_skewness>());
    nb::object std_kurt = define_member(
        m, base,
        {"longitudinal_higher_moments_aefbea", "_dispatch_std_kurtosis",
         "Rolling standardised kurtosis: excess kurtosis / sqrt(24/nobs). The kurtosis is "
         "already the Fisher excess (m4/m2^2 - 3), so 3 is not subtracted a second time.",
         4, 4},
        kernel<Stat::std_kurtosis>());

    nb::dict k_entry;
    k_entry["type"] = "int";
    k_entry["min"] = 1;
    k_entry["default"] = 2;
    nb::dict window_schema = rp::window_schema();
    nb::dict window_k_schema = rp::window_schema();
    window_k_schema["k"] = k_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_K_SCHEMA") = window_k_schema;

    nb::dict table;
    for (nb::handle cls : {skew, kurt, central, std_skew, std_kurt}) {
        nb::object c = nb::borrow(cls);
        const bool with_k = cls.is(central);
        nb::dict entry;
        if (with_k) {
            entry["factory"] =
                nb::cpp_function([c](nb::handle window, nb::handle n_alloc, nb::handle k,
                                     nb::kwargs) { return c(window, n_alloc, nb::arg("k") = k); },
                                 nb::arg("window").none(), nb::arg("N_alloc").none(),
                                 nb::arg("k").none() = 2, nb::arg("kwargs"));
        } else {
            entry["factory"] = nb::cpp_function([c](nb::handle window, nb::handle n_alloc,
                                                    nb::kwargs) { return c(window, n_alloc); },
                                                nb::arg("window").none(), nb::arg("N_alloc").none(),
                                                nb::arg("kwargs"));
        }
        entry["schema"] = with_k ? window_k_schema : window_schema;
        table[c.attr("_name")] = entry;
    }
    m.attr("HIGHER_MOMENT_ROTATIONS") = table;
}
