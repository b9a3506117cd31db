// Monotonic-deque rotations: rolling minimum and maximum, drawdown from the
// maximum, rows since each extreme, min-max rescaling and the ratio and
// difference of the distances to the extremes. The ring, the two deques per
// column and every output are the core's (brindlecap/core/ops/rolling/
// monotonic_deque.hpp); this module binds them and holds the state
// operations.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <string>

#include "brindlecap/core/ops/rolling/monotonic_deque.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace dq = brindlecap::ops::rolling::deque;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
namespace cls = brindlecap::py::classes;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_06";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.deques";

constexpr const char* kDoc =
    "Longitudinal monotonic-deque rotations.\n\n"
    "Per instrument a ring of the last W inputs and two monotonic deques of row numbers "
    "(window minimum and maximum at their fronts), amortised O(1) per row: rolling min and "
    "max, drawdown, rows since the extremes, min-max rescaling and the distances to the "
    "extremes. NaN inputs take their ring slot but never enter a deque.";

// ------------------------------------------------------------------ int32 views

// The data of a 1-D int32 cursor array with at least `need` elements, its
// buffer kept in `held` for the call.
std::int32_t* int32_data(std::deque<sb::Int32Buffer>& held, nb::handle o, const char* what,
                         Py_ssize_t need) {
    const sb::Int32Buffer& b = held.emplace_back(o, what);
    if (b.total() < need) {
        bp::raise(bp::ValueError(), bp::Message() << what << " holds " << (long long)b.total()
                                                  << " elements, fewer than " << (long long)need);
    }
    return b.data();
}

// ------------------------------------------------------------------ instance views

struct DequeParams {
    rp::Counters counters;
    double* ring;
    std::uint8_t* nan_ring;
    double* nan_count;
    std::int64_t* per_inst_count;
    std::int64_t* min_ts;
    std::int32_t* min_front;
    std::int32_t* min_back;
    std::int32_t* min_size;
    std::int64_t* max_ts;
    std::int32_t* max_front;
    std::int32_t* max_back;
    std::int32_t* max_size;
    std::int64_t n;
    std::int64_t w;
};

dq::Deques deques_of(const DequeParams& p) {
    return dq::Deques{p.ring,
                      p.nan_ring,
                      p.nan_count,
                      p.per_inst_count,
                      {p.min_ts, p.min_front, p.min_back, p.min_size},
                      {p.max_ts, p.max_front, p.max_back, p.max_size},
                      p.n,
                      p.w,
                      rl::slot_of(p.counters.head, p.w),
                      p.counters.head,
                      p.counters.count};
}

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"nan_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"nan_count", st::DType::f64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"per_inst_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"min_deq_ts", st::DType::i64, 2, {kW, kN}, st::Range::any, 0.0},
    {"min_deq_front", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
    {"min_deq_back", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
    {"min_deq_size", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
    {"max_deq_ts", st::DType::i64, 2, {kW, kN}, st::Range::any, 0.0},
    {"max_deq_front", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
    {"max_deq_back", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
    {"max_deq_size", st::DType::i32, 1, {kN, kN}, st::Range::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window}};

// A restored state is run as it stands: each deque must describe its window
// (indices inside the ring, row stamps within the window and monotonic
// values), and no more rows may be held than were taken in.
const char* deques_sound(const st::Restored& s, char* why, std::size_t size) {
    const long long w = s.window, n = s.columns;
    const long long head = s.scalar("head", -1), count = s.scalar("count", -1);
    if (count > head) return "count exceeds the rows taken in (head)";
    auto side = [&](const char* ts, const char* front, const char* back, const char* sz) {
        return dq::Side{const_cast<std::int64_t*>(s.data<std::int64_t>(ts)),
                        const_cast<std::int32_t*>(s.data<std::int32_t>(front)),
                        const_cast<std::int32_t*>(s.data<std::int32_t>(back)),
                        const_cast<std::int32_t*>(s.data<std::int32_t>(sz))};
    };
    const dq::Side mn = side("min_deq_ts", "min_deq_front", "min_deq_back", "min_deq_size");
    const dq::Side mx = side("max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size");
    const double* ring = s.data<double>("ring");
    if (!ring || !mn.ts || !mn.front || !mn.back || !mn.size || !mx.ts || !mx.front || !mx.back ||
        !mx.size) {
        return "the deque arrays do not match the window and capacity";
    }
    for (long long i = 0; i < n; ++i) {
        if (!dq::deque_is_sound(mn, ring, i, n, w, head, true) ||
            !dq::deque_is_sound(mx, ring, i, n, w, head, false)) {
            std::snprintf(why, size, "column %lld: a deque does not describe the window's extremes",
                          i);
            return why;
        }
    }
    return nullptr;
}

const st::Layout kLayout{kArrays, kScalars, &deques_sound};

// The state keys in the order of the saved state, the arrays the family
// lists as its own.
constexpr const char* kStateKeys[] = {
    "ring",           "nan_ring",      "nan_count",     "head",         "count",
    "per_inst_count", "min_deq_ts",    "min_deq_front", "min_deq_back", "min_deq_size",
    "max_deq_ts",     "max_deq_front", "max_deq_back",  "max_deq_size"};
constexpr const char* kArrayKeys[] = {"ring",          "min_deq_ts",   "min_deq_front",
                                      "min_deq_back",  "min_deq_size", "max_deq_ts",
                                      "max_deq_front", "max_deq_back", "max_deq_size"};

// ------------------------------------------------------------------ instance views

// The instance attribute of every declared array ("_" + key), interned once.
PyObject* array_attr(std::size_t k) {
    static PyObject** names = [] {
        auto** made = new PyObject*[std::size(kArrays)];  // kept for the life of the process
        for (std::size_t j = 0; j < std::size(kArrays); ++j) {
            made[j] = PyUnicode_InternFromString(sb::attr_of(kArrays[j].key).c_str());
            if (!made[j]) throw nb::python_error();
        }
        return made;
    }();
    return names[k];
}

// Every array of the instance checked against (window, _n_alloc), in the
// order of kArrays, and the counters `c` against the window. The deque walk
// itself keeps every index inside its array whatever the arrays hold, so a
// damaged deque gives a wrong answer, never a wild read.
void bind(nb::handle self, const rp::Counters& c, DequeParams& p, rot::KeepAlive& keep) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    p.counters = c;
    rp::check_counters(p.counters, w);
    void* data[std::size(kArrays)];
    for (std::size_t k = 0; k < std::size(kArrays); ++k) {
        const st::ArrayDecl& a = kArrays[k];
        nb::object held;
        data[k] =
            rp::instance_array(self.ptr(), array_attr(k), a.dtype, a.ndim == 2 ? w : -1, n, held);
        keep.hold(std::move(held));
    }
    using I32 = std::int32_t;
    using I64 = std::int64_t;
    p.ring = static_cast<double*>(data[0]);
    p.nan_ring = static_cast<std::uint8_t*>(data[1]);
    p.nan_count = static_cast<double*>(data[2]);
    p.per_inst_count = static_cast<I64*>(data[3]);
    p.min_ts = static_cast<I64*>(data[4]);
    p.min_front = static_cast<I32*>(data[5]);
    p.min_back = static_cast<I32*>(data[6]);
    p.min_size = static_cast<I32*>(data[7]);
    p.max_ts = static_cast<I64*>(data[8]);
    p.max_front = static_cast<I32*>(data[9]);
    p.max_back = static_cast<I32*>(data[10]);
    p.max_size = static_cast<I32*>(data[11]);
    p.n = n;
    p.w = w;
}

// The counters as the instance's attributes give them.
rp::Counters counters_of(nb::handle self) {
    return {rp::int64_of(nb::getattr(self, "_head")), rp::int64_of(nb::getattr(self, "_count"))};
}

// ------------------------------------------------------------------ native kernels

template <dq::Output what>
struct DequeRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = DequeParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        // A row of another width than the instance's state is refused (the
        // protocol then outputs NaN): the state arrays hold n columns.
        if ((std::int64_t)io.n != p.n) return 1;
        const dq::Deques d = deques_of(p);
        dq::update_row(d, io.args[0]);
        dq::output_row(what, p.ring, d.min, d.max, io.args[0], io.out, p.n, p.w, p.counters.head);
        return 0;
    }
};

constexpr rot::ParamDecl kCounterDecls[] = {
    {"_head", rot::ParamKind::i64, offsetof(DequeParams, counters) + offsetof(rp::Counters, head)},
    {"_count", rot::ParamKind::i64,
     offsetof(DequeParams, counters) + offsetof(rp::Counters, count)},
};

bool prepare(PyObject* self, const rot::KernelParams& bound, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    return ew::prepare_guard([&] {
        bind(self, ops::params_as<DequeParams>(bound).counters, ops::params_as<DequeParams>(params),
             keep);
    });
}

constexpr const char* kStandsFor[] = {"_do_update"};

template <dq::Output what>
const rot::NativeKernel* kernel() {
    return rot::native<DequeRow<what>>({nullptr, &prepare, false, false, kCounterDecls,
                                        &sb::advance_counters<DequeParams>, kStandsFor});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

struct Dims {
    std::int64_t n, w;
    Dims(nb::handle n_obj, nb::handle w_obj) : n(rp::int64_of(n_obj)), w(rp::int64_of(w_obj)) {
        if (n < 0 || w < 1 || (n > 0 && w > INT64_MAX / n))
            bp::raise(bp::ValueError(), bp::Message()
                                            << "N=" << (long long)n << ", W=" << (long long)w
                                            << " do not describe a window");
    }
    void vec(const bp::BufferView& b, const char* what) const { bp::require_length(b, n, what); }
    void mat(const bp::BufferView& b, const char* what) const {
        if (b.total() < w * n)
            bp::raise(bp::ValueError(), bp::Message()
                                            << what << " holds fewer than W * N elements");
    }
};

// _dispatch_update(<kUpdateArgs>): the row pushed onto the ring and both deques.
std::int64_t dispatch_update(const std::array<nb::handle, 18>& a) {
    const auto [x, ring, nan_ring, nan_count, per_inst_count, min_ts, min_front, min_back, min_size,
                max_ts, max_front, max_back, max_size, n_obj, w_obj, pos_obj, abs_ts_obj,
                count_obj] = a;
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vf = bp::BufferView::take(nan_ring, Kind::u8, "nan_ring", 2);
    auto vc = bp::BufferView::take(nan_count, Kind::f64, "nan_count");
    auto vp = bp::BufferView::take(per_inst_count, Kind::i64, "per_inst_count");
    auto vmin = bp::BufferView::take(min_ts, Kind::i64, "min_deq_ts", 2);
    auto vmax = bp::BufferView::take(max_ts, Kind::i64, "max_deq_ts", 2);
    const rp::EntryChecks c(n_obj, w_obj, pos_obj, count_obj);
    const std::int64_t abs_ts = rp::int64_of(abs_ts_obj);
    if (abs_ts < 0 || abs_ts % c.w != c.pos)
        bp::raise(bp::ValueError(), "abs_ts must not be negative and pos must be abs_ts mod W");
    c.columns(vx, "x");
    c.ring(vr, "ring");
    c.ring(vf, "nan_ring");
    c.columns(vc, "nan_count");
    c.columns(vp, "per_inst_count");
    c.ring(vmin, "min_deq_ts");
    c.ring(vmax, "max_deq_ts");
    std::deque<sb::Int32Buffer> held;
    dq::Deques d{vr.f64(),
                 vf.u8(),
                 vc.f64(),
                 vp.i64(),
                 {vmin.i64(), int32_data(held, min_front, "min_deq_front", c.n),
                  int32_data(held, min_back, "min_deq_back", c.n),
                  int32_data(held, min_size, "min_deq_size", c.n)},
                 {vmax.i64(), int32_data(held, max_front, "max_deq_front", c.n),
                  int32_data(held, max_back, "max_deq_back", c.n),
                  int32_data(held, max_size, "max_deq_size", c.n)},
                 c.n,
                 c.w,
                 c.pos,
                 abs_ts,
                 c.count};
    rp::run_row_unlocked(c.n, [&] { dq::update_row(d, vx.f64()); });
    return 0;
}

// An output kernel over one or both deques; `ring` may be None for the
// distance outputs.
std::int64_t dispatch_output(dq::Output what, nb::handle x, nb::handle ring, nb::handle min_ts,
                             nb::handle min_front, nb::handle min_size, nb::handle max_ts,
                             nb::handle max_front, nb::handle max_size, nb::handle out,
                             nb::handle n_obj, nb::handle w_obj, std::int64_t current_ts) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    bp::BufferView vr, vmin, vmax;
    const Dims d(n_obj, w_obj);
    d.vec(vx, "x");
    double* ring_data = nullptr;
    if (ring.is_valid()) {
        vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
        d.mat(vr, "ring");
        ring_data = vr.f64();
    }
    dq::Side mn{}, mx{};
    std::deque<sb::Int32Buffer> held;
    if (min_ts.is_valid()) {
        vmin = bp::BufferView::take(min_ts, Kind::i64, "min_deq_ts", 2);
        d.mat(vmin, "min_deq_ts");
        mn = {vmin.i64(), int32_data(held, min_front, "min_deq_front", d.n), nullptr,
              int32_data(held, min_size, "min_deq_size", d.n)};
    }
    if (max_ts.is_valid()) {
        vmax = bp::BufferView::take(max_ts, Kind::i64, "max_deq_ts", 2);
        d.mat(vmax, "max_deq_ts");
        mx = {vmax.i64(), int32_data(held, max_front, "max_deq_front", d.n), nullptr,
              int32_data(held, max_size, "max_deq_size", d.n)};
    }
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    d.vec(vo, "out");
    rp::run_row_unlocked(d.n, [&] {
        dq::output_row(what, ring_data, mn, mx, vx.f64(), vo.f64(), d.n, d.w, current_ts);
    });
    return 0;
}

// The output entry points, their parameters named after the state keys they
// take (the Python-level compute passes the instance's arrays by these names).
#define DQ_MIN "min_deq_ts", "min_deq_front", "min_deq_size"
#define DQ_MAX "max_deq_ts", "max_deq_front", "max_deq_size"
constexpr const char* kMinArgs[] = {"x",    "ring", "nan_count", "per_inst_count",
                                    DQ_MIN, "out",  "N",         "W"};
constexpr const char* kMaxArgs[] = {"x",    "ring", "nan_count", "per_inst_count",
                                    DQ_MAX, "out",  "N",         "W"};
constexpr const char* kArgminArgs[] = {"x", "nan_count", "per_inst_count", DQ_MIN, "out",
                                       "N", "W",         "current_ts"};
constexpr const char* kArgmaxArgs[] = {"x", "nan_count", "per_inst_count", DQ_MAX, "out",
                                       "N", "W",         "current_ts"};
constexpr const char* kRescaleArgs[] = {
    "x", "ring", "nan_count", "per_inst_count", DQ_MIN, DQ_MAX, "out", "N", "W"};
constexpr const char* kPositionArgs[] = {"x", "nan_count", "per_inst_count", DQ_MIN, DQ_MAX, "out",
                                         "N", "W",         "current_ts"};
#undef DQ_MIN
#undef DQ_MAX

// The argument of `names` called `name`, or none.
template <std::size_t N>
nb::handle named(const std::array<nb::handle, N>& a, const char* const (&names)[N],
                 const char* name) {
    for (std::size_t k = 0; k < N; ++k)
        if (std::strcmp(names[k], name) == 0) return a[k];
    return nb::handle();
}

template <std::size_t N>
void def_output(nb::module_& m, const char* name, dq::Output what, const char* const (&names)[N]) {
    sb::def_entry(m, name, names, [what, &names](const std::array<nb::handle, N>& a) {
        auto arg = [&](const char* key) { return named(a, names, key); };
        // The counts are accepted and not read, but still of the declared types.
        (void)bp::BufferView::take(arg("nan_count"), Kind::f64, "nan_count");
        (void)bp::BufferView::take(arg("per_inst_count"), Kind::i64, "per_inst_count");
        nb::handle now = arg("current_ts");
        const std::int64_t current_ts = now.is_valid() ? rp::int64_of(now) : 0;
        return dispatch_output(what, arg("x"), arg("ring"), arg("min_deq_ts"), arg("min_deq_front"),
                               arg("min_deq_size"), arg("max_deq_ts"), arg("max_deq_front"),
                               arg("max_deq_size"), arg("out"), arg("N"), arg("W"), current_ts);
    });
}

#define DQ_SIDE(side) side "_deq_ts", side "_deq_front", side "_deq_back", side "_deq_size"
constexpr const char* kUpdateArgs[] = {
    "x", "ring", "nan_ring", "nan_count", "per_inst_count", DQ_SIDE("min"), DQ_SIDE("max"),
    "N", "W",    "pos",      "abs_ts",    "count"};
#undef DQ_SIDE

void def_kernels(nb::module_& m) {
    sb::def_entry(m, "_dispatch_update", kUpdateArgs, &dispatch_update);
    using O = dq::Output;
    def_output(m, "_dispatch_min_output", O::min, kMinArgs);
    def_output(m, "_dispatch_max_output", O::max, kMaxArgs);
    def_output(m, "_dispatch_drawdown", O::drawdown, kMaxArgs);
    def_output(m, "_dispatch_argmax_distance", O::argmax_distance, kArgmaxArgs);
    def_output(m, "_dispatch_argmin_distance", O::argmin_distance, kArgminArgs);
    def_output(m, "_dispatch_minmax_resize", O::minmax_rescale, kRescaleArgs);
    def_output(m, "_dispatch_signed_minmax_resize", O::signed_minmax_rescale, kRescaleArgs);
    def_output(m, "_dispatch_position_ratio", O::position_ratio, kPositionArgs);
    def_output(m, "_dispatch_position_delta", O::position_delta, kPositionArgs);
}

// ------------------------------------------------------------------ classes

nb::object deque_base(nb::module_& m) {
    const char* q = "_DequeBase";
    nb::object base = ew::rotation_base();
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kStateKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kArrayKeys});
    ns["__init__"] = sb::window_init(m, q, base, kLayout, kStateKeys);
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["_do_update"] = cls::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) {
            rot::KeepAlive keep;
            DequeParams p{};
            bind(self, counters_of(self), p, keep);
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            bp::require_length(vx, p.n, "x");
            const dq::Deques d = deques_of(p);
            rp::run_row_unlocked(p.n, [&] { dq::update_row(d, vx.f64()); });
            rl::advance(p.counters.head, p.counters.count, p.w);
            nb::setattr(self, "_head", nb::int_(p.counters.head));
            nb::setattr(self, "_count", nb::int_(p.counters.count));
            return 0;
        },
        nb::arg("x").none());
    sb::state_methods(m, q, ns, {"get_state", "set_state", "checkpoint", "recover"});
    ns["_reset"] =
        cls::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kStateKeys); });
    sb::state_methods(m, q, ns, {"resize"});
    ns["_inst_ready"] = cls::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object counts = nb::getattr(self, "_per_inst_count");
        nb::object minimum = nb::getattr(self, "min_periods");
        PyObject* r = PyObject_RichCompare(counts.ptr(), minimum.ptr(), Py_GE);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    rot::add_param_properties(ns, kCounterDecls);
    nb::object c = cls::define_class(m, q, base, ns);
    bp::state::register_layout(c, &kLayout);
    return c;
}

struct Operator {
    const char* name;
    dq::Output what;
    const char* entry;
    std::span<const char* const> args;  // the entry's parameters
    int min_periods;
    const char* doc;
};

// compute: the row pushed with _do_update, then the output entry on the
// instance's arrays (current_ts is the row just pushed).
nb::object compute_for(nb::module_& m, const Operator& op, const rot::NativeKernel* native) {
    const Operator* o = &op;
    nb::object compute = cls::method(
        m, op.name, "compute",
        [o](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle out,
            nb::handle n) -> nb::object {
            nb::object x = ew::item(args, 0);
            nb::object status = nb::getattr(self, "_do_update")(x);
            if (PyObject_IsTrue(status.ptr())) return nb::int_(1);
            nb::object w = nb::getattr(self, "window");
            nb::object now = nb::int_(rp::int64_of(nb::getattr(self, "_head")) - 1);
            nb::object r =
                sb::call_named(bp::module_attr(kModule, o->entry), self, kLayout, o->args,
                               {{"x", x}, {"out", out}, {"N", n}, {"W", w}, {"current_ts", now}});
            if (PyObject_IsTrue(r.ptr())) return r;
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, native);
    return compute;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_06, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc, false);
    def_kernels(m);
    nb::object base = deque_base(m);

    using O = dq::Output;
    static const Operator rows[] = {
        {"longitudinal_deques_b8b74c", O::min, "_dispatch_min_output", kMinArgs, 1,
         "Rolling minimum over the window."},
        {"longitudinal_deques_197f1d", O::max, "_dispatch_max_output", kMaxArgs, 1,
         "Rolling maximum over the window."},
        {"longitudinal_deques_63b6fa", O::drawdown, "_dispatch_drawdown", kMaxArgs, 1,
         "Drawdown from the rolling maximum."},
        {"longitudinal_deques_f64ff4", O::argmax_distance, "_dispatch_argmax_distance", kArgmaxArgs,
         1, "Rows since the rolling maximum."},
        {"longitudinal_deques_eacd65", O::argmin_distance, "_dispatch_argmin_distance", kArgminArgs,
         1, "Rows since the rolling minimum."},
        {"longitudinal_deques_0d2e9b", O::minmax_rescale, "_dispatch_minmax_resize", kRescaleArgs,
         2, "Position of x within the rolling range, in [0, 1]."},
        {"longitudinal_deques_6fd57c", O::signed_minmax_rescale, "_dispatch_signed_minmax_resize",
         kRescaleArgs, 2, "Position of x within the rolling range, in [-1, 1]."},
        {"longitudinal_deques_88f4bb", O::position_ratio, "_dispatch_position_ratio", kPositionArgs,
         1, "Ratio of the distances to the rolling minimum and maximum."},
        {"longitudinal_deques_065543", O::position_delta, "_dispatch_position_delta", kPositionArgs,
         1, "Difference of the distances to the rolling minimum and maximum."},
    };
    const rot::NativeKernel* natives[] = {
        kernel<O::min>(),
        kernel<O::max>(),
        kernel<O::drawdown>(),
        kernel<O::argmax_distance>(),
        kernel<O::argmin_distance>(),
        kernel<O::minmax_rescale>(),
        kernel<O::signed_minmax_rescale>(),
        kernel<O::position_ratio>(),
        kernel<O::position_delta>(),
    };

    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const Operator& op = rows[k];
        nb::dict ns;
        ns["_name"] = nb::str(op.name);
        ns["arity"] = 1;
        ns["__init__"] = sb::init_allocating(m, op.name, base, kLayout, {});
        if (op.min_periods == 2)
            ns["min_periods"] = cls::const_property(m, op.name, "min_periods", 2);
        ns["compute"] = compute_for(m, op, natives[k]);
        ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
        f.add_entry(cls::define_class(m, op.name, base, ns, op.doc), nullptr);
    }
    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    f.publish("DEQUE_ROTATIONS");
}
