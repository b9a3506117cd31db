// Linearly weighted means: two O(1) linear-decay operators (weight W for the
// current row, one less per row back) and two bucket means whose effective
// window per instrument comes from its bucket in the row (linear or
// exponential interpolation). The row rules are the core's
// (brindlecap/core/ops/rolling/weighted_mean.hpp); this module binds them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/core/ops/rolling/weighted_mean.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace wm = brindlecap::ops::rolling::weighted;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
namespace cls = brindlecap::py::classes;

using rp::int64_attr;

using bp::compare;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_13";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.weighted_mean";

constexpr const char* kDoc =
    "Longitudinal weighted-mean rotations.\n\n"
    "Linearly weighted means of the last W rows (weight W for the current row, one less per "
    "row back), updated in O(1), and bucket weighted means whose effective window per "
    "instrument follows its bucket. Missing values follow skip and renormalise: a NaN takes "
    "its ring slot as 0.0, marked invalid, and the weights are renormalised over the valid "
    "slots.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
constexpr st::ArrayDecl kLinearArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"per_inst_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"weighted_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_raw", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"weighted_valid_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window},
                                       {"window_min", st::Range::one_to_window}};
const st::Layout kLinearLayout{kLinearArrays, kScalars};
const st::Layout kBucketLayout{std::span<const st::ArrayDecl>(kLinearArrays, 4), kScalars};

// What each class level allocates: the window base, then the linear sums.
constexpr const char* kBaseKeys[] = {"ring", "valid_ring", "per_inst_count",
                                     "nobs", "head",       "count"};
constexpr const char* kLinearKeys[] = {"weighted_sum", "running_sum_raw", "weighted_valid_sum"};

// ------------------------------------------------------------------ native kernels

struct LinearParams {
    rp::Counters counters;
    double* ring;
    std::uint8_t* valid;
    double* wsum;
    double* rsum;
    double* wvalid;
    std::int64_t* pic;
    std::int64_t* nobs;
    std::int64_t n, w;
};

struct BucketParams {
    rp::Counters counters;
    double* ring;
    std::uint8_t* valid;
    std::int64_t* pic;
    std::int64_t* nobs;
    std::int64_t n, w, window_min;
    double scale;
};

template <class P>
constexpr rot::ParamDecl kCounterDecls[] = {
    {"_head", rot::ParamKind::i64, offsetof(P, counters) + offsetof(rp::Counters, head)},
    {"_count", rot::ParamKind::i64, offsetof(P, counters) + offsetof(rp::Counters, count)},
};

// The ring arrays every operator of the module holds, checked.
template <class P>
void bind_ring(nb::handle self, P& p, rot::KeepAlive& keep) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    p.counters.head = int64_attr(self, "_head");
    p.counters.count = int64_attr(self, "_count");
    rp::check_counters(p.counters, w);
    p.ring = sb::instance_data<double>(self.ptr(), kLinearLayout, "ring", w, n, keep);
    p.valid = sb::instance_data<std::uint8_t>(self.ptr(), kLinearLayout, "valid_ring", w, n, keep);
    p.pic =
        sb::instance_data<std::int64_t>(self.ptr(), kLinearLayout, "per_inst_count", w, n, keep);
    p.nobs = sb::instance_data<std::int64_t>(self.ptr(), kLinearLayout, "nobs", w, n, keep);
    p.n = n;
    p.w = w;
}

void bind_linear(nb::handle self, LinearParams& p, rot::KeepAlive& keep) {
    bind_ring(self, p, keep);
    auto bind = [&](const char* key) {
        return sb::instance_data<double>(self.ptr(), kLinearLayout, key, p.w, p.n, keep);
    };
    p.wsum = bind("weighted_sum");
    p.rsum = bind("running_sum_raw");
    p.wvalid = bind("weighted_valid_sum");
}

void bind_bucket(nb::handle self, BucketParams& p, bool exponential, rot::KeepAlive& keep) {
    bind_ring(self, p, keep);
    p.window_min = int64_attr(self, "_window_min");
    p.scale = exponential ? ew::double_of(nb::getattr(self, "_scaling_factor")) : 1.0;
}

wm::LinearViews linear_views(const LinearParams& p) {
    return {p.ring,          p.valid, p.wsum, p.rsum, p.wvalid,
            p.pic,           p.nobs,  p.n,    p.w,    rl::slot_of(p.counters.head, p.w),
            p.counters.count};
}

wm::BucketViews bucket_views(const BucketParams& p) {
    return {p.ring,
            p.valid,
            p.pic,
            p.nobs,
            p.n,
            p.w,
            p.window_min,
            rl::slot_of(p.counters.head, p.w),
            p.counters.count};
}

struct LinearRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = LinearParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        // A row of another width than the instance's state is refused (the
        // protocol then outputs NaN): the state arrays hold n columns.
        if ((std::int64_t)io.n != p.n) return 1;
        wm::linear_decay_row(linear_views(p), io.args[0], io.out);
        return 0;
    }
};

template <wm::BucketMode mode>
struct BucketRow {
    static constexpr int arity = 2;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = BucketParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        // A row of another width than the instance's state is refused (the
        // protocol then outputs NaN): the state arrays hold n columns.
        if ((std::int64_t)io.n != p.n) return 1;
        wm::bucket_row(mode, bucket_views(p), io.args[0], io.args[1], io.out, p.scale);
        return 0;
    }
};

bool prepare_linear(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
                    rot::KeepAlive& keep) {
    try {
        bind_linear(self, ops::params_as<LinearParams>(params), keep);
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

template <bool exponential>
bool prepare_bucket(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
                    rot::KeepAlive& keep) {
    try {
        bind_bucket(self, ops::params_as<BucketParams>(params), exponential, keep);
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

const rot::NativeKernel* linear_kernel() {
    return rot::native<LinearRow>({nullptr,
                                   &prepare_linear,
                                   false,
                                   false,
                                   kCounterDecls<LinearParams>,
                                   &sb::advance_counters<LinearParams>,
                                   {}});
}

template <wm::BucketMode mode>
const rot::NativeKernel* bucket_kernel() {
    return rot::native<BucketRow<mode>>({nullptr,
                                         &prepare_bucket<mode == wm::BucketMode::exponential>,
                                         false,
                                         false,
                                         kCounterDecls<BucketParams>,
                                         &sb::advance_counters<BucketParams>,
                                         {}});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

std::int64_t dispatch_linear(nb::handle x, nb::handle ring, nb::handle valid, nb::handle wsum,
                             nb::handle rsum, nb::handle wvalid, nb::handle pic, nb::handle nobs,
                             nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
                             nb::handle count) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid, Kind::u8, "valid_ring", 2);
    auto vs = bp::BufferView::take(wsum, Kind::f64, "wsum");
    auto vq = bp::BufferView::take(rsum, Kind::f64, "rsum_raw");
    auto vw = bp::BufferView::take(wvalid, Kind::f64, "wvalid");
    auto vp = bp::BufferView::take(pic, Kind::i64, "pic");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const rp::EntryChecks c(n, w, pos, count);
    for (auto [b, what] :
         {std::pair{&vx, "x"}, {&vs, "wsum"}, {&vq, "rsum_raw"}, {&vw, "wvalid"}, {&vo, "out"}})
        c.columns(*b, what);
    c.columns(vp, "pic");
    c.columns(vn, "nobs");
    c.ring(vr, "ring");
    c.ring(vv, "valid_ring");
    const wm::LinearViews views{vr.f64(), vv.u8(), vs.f64(), vq.f64(), vw.f64(), vp.i64(),
                                vn.i64(), c.n,     c.w,      c.pos,    c.count};
    rp::run_row_unlocked(c.n, [&] { wm::linear_decay_row(views, vx.f64(), vo.f64()); });
    return 0;
}

std::int64_t dispatch_bucket(wm::BucketMode mode, nb::handle x, nb::handle buckets, nb::handle ring,
                             nb::handle valid, nb::handle pic, nb::handle nobs, nb::handle out,
                             nb::handle n, nb::handle w, nb::handle window_min, nb::handle pos,
                             nb::handle count, double scale) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vb = bp::BufferView::take(buckets, Kind::f64, "buckets");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid, Kind::u8, "valid_ring", 2);
    auto vp = bp::BufferView::take(pic, Kind::i64, "pic");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const rp::EntryChecks c(n, w, pos, count);
    const std::int64_t wmin = rp::int64_of(window_min);
    for (auto [b, what] : {std::pair{&vx, "x"}, {&vb, "buckets"}, {&vo, "out"}})
        c.columns(*b, what);
    c.columns(vp, "pic");
    c.columns(vn, "nobs");
    c.ring(vr, "ring");
    c.ring(vv, "valid_ring");
    const wm::BucketViews views{vr.f64(), vv.u8(), vp.i64(), vn.i64(), c.n,
                                c.w,      wmin,    c.pos,    c.count};
    rp::run_row_unlocked(c.n,
                         [&] { wm::bucket_row(mode, views, vx.f64(), vb.f64(), vo.f64(), scale); });
    return 0;
}

// ------------------------------------------------------------------ classes

nb::object weighted_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_WeightedMeanBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = sb::key_tuple({std::span<const char* const>(kBaseKeys, 4)});
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            sb::allocate(self, kLinearLayout, kBaseKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["_reset"] = ew::method(m, q, "_reset",
                              [](nb::handle self) { sb::reset(self, kLinearLayout, kBaseKeys); });
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object pic = nb::getattr(self, "_per_inst_count");
        nb::object window = nb::getattr(self, "window");
        PyObject* r = PyObject_RichCompare(pic.ptr(), window.ptr(), Py_GE);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    return cls::define_class(m, q, mixin, ns);
}

void advance_counters(nb::handle self) {
    const std::int64_t w = int64_attr(self, "window");
    std::int64_t head = int64_attr(self, "_head"), count = int64_attr(self, "_count");
    rl::advance(head, count, w);
    nb::setattr(self, "_head", nb::int_(head));
    nb::setattr(self, "_count", nb::int_(count));
}

nb::object reference_method(nb::module_& m, const char* cls_name, bool buckets) {
    std::string fn = std::string(cls_name) + "_batch_reference";
    auto get = [fn]() { return rp::reference_function(kReferences, fn); };
    if (buckets) {
        return ew::method(
            m, cls_name, "batch_reference",
            [get](nb::handle self, nb::handle data, nb::handle b) { return get()(self, data, b); },
            nb::arg("data").none(), nb::arg("buckets").none() = nb::none());
    }
    return ew::method(
        m, cls_name, "batch_reference",
        [get](nb::handle self, nb::handle data) { return get()(self, data); },
        nb::arg("data").none());
}

// The linear operators' restore: a state without the weight totals (saved
// before they were kept) gets them rebuilt from its valid flags; then the
// whole state is checked and written at once.
void set_linear_state(nb::handle self, nb::handle state) {
    nb::object key = nb::str("weighted_valid_sum");
    const int has = PySequence_Contains(state.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (has) {
        bp::state::set_state(self, state);
        return;
    }
    nb::handle np_ = bp::numpy();
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    nb::object valid = np_.attr("array")(state[nb::str("valid_ring")], nb::arg("dtype") = "uint8");
    nb::object pic =
        np_.attr("array")(state[nb::str("per_inst_count")], nb::arg("dtype") = "int64");
    const std::int64_t head = rp::int64_of(state[nb::str("head")]);
    valid = np_.attr("ascontiguousarray")(np_.attr("broadcast_to")(valid, nb::make_tuple(w, n)));
    pic = np_.attr("ascontiguousarray")(np_.attr("broadcast_to")(pic, nb::make_tuple(n)));
    nb::object totals = bp::np::zeros(nb::int_(n), "float64");
    {
        Py_buffer vb, pb, tb;
        if (PyObject_GetBuffer(valid.ptr(), &vb, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
        if (PyObject_GetBuffer(pic.ptr(), &pb, PyBUF_C_CONTIGUOUS) < 0) {
            PyBuffer_Release(&vb);
            throw nb::python_error();
        }
        if (PyObject_GetBuffer(totals.ptr(), &tb, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
            PyBuffer_Release(&vb);
            PyBuffer_Release(&pb);
            throw nb::python_error();
        }
        const auto* v = static_cast<const std::uint8_t*>(vb.buf);
        const auto* p = static_cast<const std::int64_t*>(pb.buf);
        auto* t = static_cast<double*>(tb.buf);
        for (std::int64_t i = 0; i < n; ++i) {
            // An out-of-range count is refused by the checked restore below.
            const std::int64_t filled = p[i] < 0 ? 0 : (p[i] > w ? w : p[i]);
            t[i] = wm::linear_weight_total(v, i, n, w, head < 0 ? 0 : head, filled);
        }
        PyBuffer_Release(&vb);
        PyBuffer_Release(&pb);
        PyBuffer_Release(&tb);
    }
    nb::dict full;
    for (nb::handle k : nb::getattr(self, "_STATE_KEYS")) {
        if (nb::str(k).equal(key)) {
            full[k] = totals;
        } else {
            full[k] = state[k];
        }
    }
    bp::state::set_state(self, full);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_13, m) {
    sb::Family f(m, kModule, kReferences, kLinearLayout, kDoc);

    m.def(
        "_dispatch_linear_decay",
        [](nb::handle x, nb::handle ring, nb::handle valid, nb::handle wsum, nb::handle rsum,
           nb::handle wvalid, nb::handle pic, nb::handle nobs, nb::handle out, nb::handle n,
           nb::handle w, nb::handle pos, nb::handle count, nb::handle sum_weights) {
            auto r = dispatch_linear(x, ring, valid, wsum, rsum, wvalid, pic, nobs, out, n, w, pos,
                                     count);
            (void)ew::double_of(sum_weights);
            return r;
        },
        nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_ring").none(),
        nb::arg("wsum").none(), nb::arg("rsum_raw").none(), nb::arg("wvalid").none(),
        nb::arg("pic").none(), nb::arg("nobs").none(), nb::arg("out").none(), nb::arg("N").none(),
        nb::arg("W").none(), nb::arg("pos").none(), nb::arg("count").none(),
        nb::arg("sum_weights").none());
    m.def("_dispatch_linear_weighted_mean_raw", &dispatch_linear, nb::arg("x").none(),
          nb::arg("ring").none(), nb::arg("valid_ring").none(), nb::arg("wsum").none(),
          nb::arg("rsum_raw").none(), nb::arg("wvalid_sum").none(), nb::arg("pic").none(),
          nb::arg("nobs").none(), nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
          nb::arg("pos").none(), nb::arg("count").none());
    m.def(
        "_dispatch_bucket_linear",
        [](nb::handle x, nb::handle b, nb::handle ring, nb::handle valid, nb::handle pic,
           nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle wmin,
           nb::handle pos, nb::handle count) {
            return dispatch_bucket(wm::BucketMode::linear, x, b, ring, valid, pic, nobs, out, n, w,
                                   wmin, pos, count, 1.0);
        },
        nb::arg("x").none(), nb::arg("buckets").none(), nb::arg("ring").none(),
        nb::arg("valid_ring").none(), nb::arg("pic").none(), nb::arg("nobs").none(),
        nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
        nb::arg("window_min").none(), nb::arg("pos").none(), nb::arg("count").none());
    m.def(
        "_dispatch_bucket_exp",
        [](nb::handle x, nb::handle b, nb::handle ring, nb::handle valid, nb::handle pic,
           nb::handle nobs, nb::handle out, nb::handle n, nb::handle w, nb::handle wmin,
           nb::handle pos, nb::handle count, nb::handle scale) {
            return dispatch_bucket(wm::BucketMode::exponential, x, b, ring, valid, pic, nobs, out,
                                   n, w, wmin, pos, count, ew::double_of(scale));
        },
        nb::arg("x").none(), nb::arg("buckets").none(), nb::arg("ring").none(),
        nb::arg("valid_ring").none(), nb::arg("pic").none(), nb::arg("nobs").none(),
        nb::arg("out").none(), nb::arg("N").none(), nb::arg("W").none(),
        nb::arg("window_min").none(), nb::arg("pos").none(), nb::arg("count").none(),
        nb::arg("scaling_factor").none());

    nb::object base = weighted_base(m, f.mixin());
    nb::object base_init = base.attr("__init__");
    nb::object base_reset = base.attr("_reset");

    // The two linear-decay operators.
    const char* linear_names[] = {"longitudinal_weighted_mean_09e736",
                                  "longitudinal_weighted_mean_db0602"};
    const char* linear_kernels[] = {"_dispatch_linear_decay", "_dispatch_linear_weighted_mean_raw"};
    for (int k = 0; k < 2; ++k) {
        const char* name = linear_names[k];
        const bool with_total = k == 0;
        nb::dict ns;
        ns["_name"] = nb::str(name);
        ns["arity"] = 1;
        ns["_STATE_KEYS"] =
            nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs", "head", "count",
                           "weighted_sum", "running_sum_raw", "weighted_valid_sum");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                           "weighted_sum", "running_sum_raw", "weighted_valid_sum");
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [base_init, with_total](nb::handle self, nb::handle window, nb::handle n_alloc,
                                    nb::kwargs) {
                base_init(self, window, n_alloc);
                sb::allocate(self, kLinearLayout, kLinearKeys, window, n_alloc);
                if (with_total) {
                    nb::object w = nb::getattr(self, "window");
                    const double wd = ew::double_of(w);
                    nb::setattr(self, "_sum_weights", nb::float_(wd * (wd + 1.0) / 2.0));
                }
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
        std::string kernel_name = linear_kernels[k];
        nb::object compute = ew::method(
            m, name, "compute",
            [kernel_name, with_total](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                      nb::handle out, nb::handle) {
                nb::object x = ew::item(args, 0);
                auto a = [&](const char* attr) { return nb::getattr(self, attr); };
                nb::object w = a("window");
                PyObject* pos = PyNumber_Remainder(a("_head").ptr(), w.ptr());
                if (!pos) throw nb::python_error();
                nb::object p = nb::steal(pos);
                nb::object kernel = bp::module_attr(kModule, kernel_name.c_str());
                nb::object status =
                    with_total ? kernel(x, a("_ring"), a("_valid_ring"), a("_weighted_sum"),
                                        a("_running_sum_raw"), a("_weighted_valid_sum"),
                                        a("_per_inst_count"), a("_nobs"), out, a("_n_alloc"), w, p,
                                        a("_count"), a("_sum_weights"))
                               : kernel(x, a("_ring"), a("_valid_ring"), a("_weighted_sum"),
                                        a("_running_sum_raw"), a("_weighted_valid_sum"),
                                        a("_per_inst_count"), a("_nobs"), out, a("_n_alloc"), w, p,
                                        a("_count"));
                if (PyObject_IsTrue(status.ptr())) return status;
                advance_counters(self);
                return nb::object(nb::int_(0));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        rot::register_native(compute, linear_kernel());
        ns["compute"] = compute;
        ns["set_state"] = ew::method(
            m, name, "set_state",
            [](nb::handle self, nb::handle state) { set_linear_state(self, state); },
            nb::arg("state").none());
        ns["batch_reference"] = reference_method(m, name, false);
        ns["_reset"] = ew::method(m, name, "_reset", [base_reset](nb::handle self) {
            base_reset(self);
            sb::reset(self, kLinearLayout, kLinearKeys);
        });
        rot::add_param_properties(ns, kCounterDecls<LinearParams>);
        nb::object made = cls::define_class(m, name, base, ns);
        bp::state::register_layout(made, &kLinearLayout);
    }

    // The two bucket operators.
    for (int k = 0; k < 2; ++k) {
        const bool exponential = k == 1;
        const char* name =
            exponential ? "longitudinal_weighted_mean_6cc728" : "longitudinal_weighted_mean_19606e";
        nb::dict ns;
        ns["_name"] = nb::str(name);
        ns["arity"] = 2;
        ns["_STATE_KEYS"] = exponential
                                ? nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                                 "head", "count", "window_min", "scaling_factor")
                                : nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                                 "head", "count", "window_min");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs");
        auto init_common = [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                                       nb::handle window_min) {
            base_init(self, window, n_alloc);
            nb::object wm_ = nb::steal(PyNumber_Long(window_min.ptr()));
            if (!wm_.is_valid()) throw nb::python_error();
            nb::setattr(self, "_window_min", wm_);
            nb::object w = nb::getattr(self, "window");
            if (compare(wm_, nb::int_(1), Py_LT) || compare(wm_, w, Py_GT)) {
                bp::raise(bp::ValueError(),
                          bp::Message() << "window_min " << wm_ << " must be in [1, " << w << "]");
            }
        };
        if (exponential) {
            ns["__init__"] = ew::method(
                m, name, "__init__",
                [init_common](nb::handle self, nb::handle window, nb::handle n_alloc,
                              nb::handle window_min, nb::handle scaling_factor, nb::kwargs) {
                    init_common(self, window, n_alloc, window_min);
                    nb::object s = ew::py_float(scaling_factor);
                    nb::setattr(self, "_scaling_factor", s);
                    if (ew::double_of(s) < 0.0)
                        bp::raise(bp::ValueError(), "scaling_factor must be non-negative");
                },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("window_min").none() = 2, nb::arg("scaling_factor").none() = 2.0,
                nb::arg("kwargs"));
        } else {
            ns["__init__"] = ew::method(
                m, name, "__init__",
                [init_common](nb::handle self, nb::handle window, nb::handle n_alloc,
                              nb::handle window_min,
                              nb::kwargs) { init_common(self, window, n_alloc, window_min); },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("window_min").none() = 2, nb::arg("kwargs"));
        }
        nb::object compute = ew::method(
            m, name, "compute",
            [exponential](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle out,
                          nb::handle) {
                nb::object x = ew::item(args, 0);
                nb::object b = ew::item(args, 1);
                auto a = [&](const char* attr) { return nb::getattr(self, attr); };
                nb::object w = a("window");
                PyObject* pos = PyNumber_Remainder(a("_head").ptr(), w.ptr());
                if (!pos) throw nb::python_error();
                nb::object p = nb::steal(pos);
                nb::object status =
                    exponential
                        ? bp::module_attr(kModule, "_dispatch_bucket_exp")(
                              x, b, a("_ring"), a("_valid_ring"), a("_per_inst_count"), a("_nobs"),
                              out, a("_n_alloc"), w, a("_window_min"), p, a("_count"),
                              a("_scaling_factor"))
                        : bp::module_attr(kModule, "_dispatch_bucket_linear")(
                              x, b, a("_ring"), a("_valid_ring"), a("_per_inst_count"), a("_nobs"),
                              out, a("_n_alloc"), w, a("_window_min"), p, a("_count"));
                if (PyObject_IsTrue(status.ptr())) return status;
                advance_counters(self);
                return nb::object(nb::int_(0));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        rot::register_native(compute, exponential ? bucket_kernel<wm::BucketMode::exponential>()
                                                  : bucket_kernel<wm::BucketMode::linear>());
        ns["compute"] = compute;
        ns["batch_reference"] = reference_method(m, name, true);
        rot::add_param_properties(ns, kCounterDecls<BucketParams>);
        nb::object made = cls::define_class(m, name, base, ns);
        bp::state::register_layout(made, &kBucketLayout);
    }

    auto window_entry = [] { return nb::object(rp::window_schema()["window"]); };
    auto wmin_entry = [] {
        nb::dict e;
        e["type"] = "int";
        e["min"] = 1;
        e["default"] = 2;
        return e;
    };
    nb::dict window_schema, linear_schema, exp_schema, scale_entry;
    window_schema["window"] = window_entry();
    linear_schema["window"] = window_entry();
    linear_schema["window_min"] = wmin_entry();
    exp_schema["window"] = window_entry();
    exp_schema["window_min"] = wmin_entry();
    scale_entry["type"] = "float";
    scale_entry["min"] = 0.0;
    scale_entry["default"] = 2.0;
    exp_schema["scaling_factor"] = scale_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_BUCKET_LINEAR_SCHEMA") = linear_schema;
    m.attr("_WINDOW_BUCKET_EXP_SCHEMA") = exp_schema;

    nb::object module = m;
    nb::dict table;
    for (const char* name : linear_names) {
        nb::object n = nb::str(name);
        nb::dict e;
        e["factory"] = nb::cpp_function(
            [module, n](nb::handle window, nb::handle n_alloc) {
                return module.attr(n)(window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none());
        e["schema"] = window_schema;
        table[n] = e;
    }
    {
        nb::object n = nb::str("longitudinal_weighted_mean_19606e");
        nb::dict e;
        e["factory"] = nb::cpp_function(
            [module, n](nb::handle window, nb::handle n_alloc, nb::handle window_min) {
                return module.attr(n)(window, n_alloc, nb::arg("window_min") = window_min);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("window_min").none() = 2);
        e["schema"] = linear_schema;
        table[n] = e;
    }
    {
        nb::object n = nb::str("longitudinal_weighted_mean_6cc728");
        nb::dict e;
        e["factory"] = nb::cpp_function(
            [module, n](nb::handle window, nb::handle n_alloc, nb::handle window_min,
                        nb::handle scale) {
                return module.attr(n)(window, n_alloc, nb::arg("window_min") = window_min,
                                      nb::arg("scaling_factor") = scale);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("window_min").none() = 2,
            nb::arg("scaling_factor").none() = 2.0);
        e["schema"] = exp_schema;
        table[n] = e;
    }
    m.attr("WEIGHTED_MEAN_ROTATIONS") = table;
}
