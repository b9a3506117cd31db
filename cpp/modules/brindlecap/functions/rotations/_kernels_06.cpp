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
    "(window minimum and maximum at their fronts), amortised O(1) per row: min, max, "
    "drawdown, argmax_distance, argmin_distance, minmax_resize, signed_minmax_resize, "
    "minmax_position_ratio and minmax_position_delta. NaN inputs take their ring slot but "
    "never enter a deque.";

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

// ------------------------------------------------------------------ state

// The kernel binds the arrays in this order (deques_of reads them by place).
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

// The kernel's parameter block: the counters, the data of every declared
// array in the order of kArrays, the capacity and the window.
struct DequeParams {
    rp::Counters counters;
    void* data[std::size(kArrays)];
    std::int64_t n, w;
};

// The ring and both deques over arrays `a` in the order of kArrays (the ring,
// its NaN flags, the two counts, then per deque the row stamps and the front,
// back and size cursors), the row at slot `pos` having the row number `head`.
dq::Deques deques_of(void* const* a, std::int64_t n, std::int64_t w, std::int64_t pos,
                     std::int64_t head, std::int64_t count) {
    auto side = [a](std::size_t k) {
        return dq::Side{static_cast<std::int64_t*>(a[k]), static_cast<std::int32_t*>(a[k + 1]),
                        static_cast<std::int32_t*>(a[k + 2]), static_cast<std::int32_t*>(a[k + 3])};
    };
    return {static_cast<double*>(a[0]),
            static_cast<std::uint8_t*>(a[1]),
            static_cast<double*>(a[2]),
            static_cast<std::int64_t*>(a[3]),
            side(4),
            side(8),
            n,
            w,
            pos,
            head,
            count};
}

dq::Deques deques_of(const DequeParams& p) {
    const rp::Counters& c = p.counters;
    return deques_of(p.data, p.n, p.w, rl::slot_of(c.head, p.w), c.head, c.count);
}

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

// Every array of the instance checked against its declared element type and
// extents for (window, _n_alloc), in the order of kArrays, and the counters
// `c` against the window. The deque walk itself keeps every index inside its
// array whatever the arrays hold, so a damaged deque gives a wrong answer,
// never a wild read.
void bind(nb::handle self, const rp::Counters& c, DequeParams& p, rot::KeepAlive& keep) {
    rp::window_and_columns(self.ptr(), p.w, p.n);
    p.counters = c;
    rp::check_counters(p.counters, p.w);
    for (std::size_t k = 0; k < std::size(kArrays); ++k) {
        const st::ArrayDecl& a = kArrays[k];
        nb::object held;
        p.data[k] = rp::instance_array(self.ptr(), array_attr(k), a.dtype, a.ndim == 2 ? p.w : -1,
                                       p.n, held);
        keep.hold(std::move(held));
    }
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
        dq::output_row(what, d.ring, d.min, d.max, io.args[0], io.out, p.n, p.w, p.counters.head);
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

// _dispatch_update: the row pushed onto the ring and both deques. The
// counters are read by the window's checks, then abs_ts; the cursors are
// taken (and checked) last.
constexpr sb::Arg kF = sb::Arg::f64, kI = sb::Arg::i64, kRing = sb::Arg::f64_ring,
                  kFlags = sb::Arg::u8_ring, kTs = sb::Arg::i64_ring, kAny = sb::Arg::unread;
constexpr sb::ArgDecl kUpdateArgs[] = {{"x", kF},
                                       {"ring", kRing},
                                       {"nan_ring", kFlags},
                                       {"nan_count", kF},
                                       {"per_inst_count", kI},
                                       {"min_deq_ts", kTs},
                                       {"min_deq_front", kAny},
                                       {"min_deq_back", kAny},
                                       {"min_deq_size", kAny},
                                       {"max_deq_ts", kTs},
                                       {"max_deq_front", kAny},
                                       {"max_deq_back", kAny},
                                       {"max_deq_size", kAny},
                                       {"N", kAny},
                                       {"W", kAny},
                                       {"pos", kAny},
                                       {"abs_ts", kAny},
                                       {"count", kAny}};

std::int64_t update_entry(const sb::TakenArgs& a) {
    const rp::EntryChecks c(a.raw(13), a.raw(14), a.raw(15), a.raw(17));
    const std::int64_t abs_ts = rp::int64_of(a.raw(16));
    if (abs_ts < 0 || abs_ts % c.w != c.pos)
        bp::raise(bp::ValueError(), "abs_ts must not be negative and pos must be abs_ts mod W");
    c.columns(a.view(0), "x");
    c.ring(a.view(1), "ring");
    c.ring(a.view(2), "nan_ring");
    c.columns(a.view(3), "nan_count");
    c.columns(a.view(4), "per_inst_count");
    c.ring(a.view(5), "min_deq_ts");
    c.ring(a.view(9), "max_deq_ts");
    std::deque<sb::Int32Buffer> held;
    auto cursor = [&](std::size_t k) {
        return int32_data(held, a.raw(k), kUpdateArgs[k].name, c.n);
    };
    // In the order of kArrays; the cursors taken (and checked) in that order.
    void* const bound[] = {a.f64(1),  a.u8(2),   a.f64(3), a.i64(4),   a.i64(5),   cursor(6),
                           cursor(7), cursor(8), a.i64(9), cursor(10), cursor(11), cursor(12)};
    const dq::Deques d = deques_of(bound, c.n, c.w, c.pos, abs_ts, c.count);
    rp::run_row_unlocked(c.n, [&] { dq::update_row(d, a.f64(0)); });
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

// An output entry point over one or both deques: the parameters `names`
// leave out (the ring of the distance outputs, the side an output does not
// read, current_ts) are not read.
template <std::size_t N>
void def_output(nb::module_& m, const char* name, dq::Output what, const char* const (&names)[N]) {
    sb::def_entry(m, name, names, [what, &names](const std::array<nb::handle, N>& a) {
        auto arg = [&](const char* key) {
            for (std::size_t k = 0; k < N; ++k)
                if (std::strcmp(names[k], key) == 0) return a[k];
            return nb::handle();
        };
        // The counts are accepted and not read, but still of the declared types.
        (void)bp::BufferView::take(arg("nan_count"), Kind::f64, "nan_count");
        (void)bp::BufferView::take(arg("per_inst_count"), Kind::i64, "per_inst_count");
        nb::handle now = arg("current_ts");
        const std::int64_t current_ts = now.is_valid() ? rp::int64_of(now) : 0;
        auto vx = bp::BufferView::take(arg("x"), Kind::f64, "x");
        const Dims d(arg("N"), arg("W"));
        d.vec(vx, "x");
        bp::BufferView vr, vmin, vmax;
        if (arg("ring").is_valid()) {
            vr = bp::BufferView::take(arg("ring"), Kind::f64, "ring", 2);
            d.mat(vr, "ring");
        }
        std::deque<sb::Int32Buffer> held;
        // One deque's stamps and cursors, when the entry takes them.
        auto side = [&](bp::BufferView& ts, const char* ts_key, const char* front,
                        const char* size) -> dq::Side {
            if (!arg(ts_key).is_valid()) return {};
            ts = bp::BufferView::take(arg(ts_key), Kind::i64, ts_key, 2);
            d.mat(ts, ts_key);
            return {ts.i64(), int32_data(held, arg(front), front, d.n), nullptr,
                    int32_data(held, arg(size), size, d.n)};
        };
        const dq::Side mn = side(vmin, "min_deq_ts", "min_deq_front", "min_deq_size");
        const dq::Side mx = side(vmax, "max_deq_ts", "max_deq_front", "max_deq_size");
        auto vo = bp::BufferView::take(arg("out"), Kind::f64, "out");
        d.vec(vo, "out");
        rp::run_row_unlocked(d.n, [&] {
            dq::output_row(what, vr.f64(), mn, mx, vx.f64(), vo.f64(), d.n, d.w, current_ts);
        });
        return std::int64_t(0);
    });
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
    // The row pushed as the native kernel pushes it, the same binding checked.
    ns["_do_update"] = cls::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) {
            rot::KeepAlive keep;
            DequeParams p{};
            bind(self, {rp::int64_attr(self, "_head"), rp::int64_attr(self, "_count")}, p, keep);
            const bp::BufferView vx = sb::instance_row(x, "x", p.n);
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
    nb::object c = cls::define_class(m, q, base, ns,
                                     "Base for rotations that keep a ring buffer plus monotonic "
                                     "deques.");
    bp::state::register_layout(c, &kLayout);
    return c;
}

struct Operator {
    const char* name;
    const rot::NativeKernel* kernel;
    const char* entry;
    std::span<const char* const> args;  // the entry's parameters
    int min_periods;
    const char* doc;
};

// compute: the row pushed with _do_update, then the output entry on the
// instance's arrays (current_ts is the row just pushed).
nb::object compute_for(nb::module_& m, const Operator& op) {
    nb::object compute = cls::method(
        m, op.name, "compute",
        [entry = op.entry,
         call = sb::NamedCall(kLayout, op.args, {"x", "out", "N", "W", "current_ts"})](
            nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle out,
            nb::handle n) -> nb::object {
            nb::object x = ew::item(args, 0);
            nb::object status = nb::getattr(self, "_do_update")(x);
            if (PyObject_IsTrue(status.ptr())) return nb::int_(1);
            nb::object w = nb::getattr(self, "window");
            nb::object now = nb::int_(rp::int64_of(nb::getattr(self, "_head")) - 1);
            nb::object r = call(bp::module_attr(kModule, entry), self, {x, out, n, w, now});
            if (PyObject_IsTrue(r.ptr())) return r;
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, op.kernel);
    return compute;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_06, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc, false);
    using O = dq::Output;
    sb::taken_entry(m, "_dispatch_update", kUpdateArgs, &update_entry);
    def_output(m, "_dispatch_min_output", O::min, kMinArgs);
    def_output(m, "_dispatch_max_output", O::max, kMaxArgs);
    def_output(m, "_dispatch_drawdown", O::drawdown, kMaxArgs);
    def_output(m, "_dispatch_argmax_distance", O::argmax_distance, kArgmaxArgs);
    def_output(m, "_dispatch_argmin_distance", O::argmin_distance, kArgminArgs);
    def_output(m, "_dispatch_minmax_resize", O::minmax_rescale, kRescaleArgs);
    def_output(m, "_dispatch_signed_minmax_resize", O::signed_minmax_rescale, kRescaleArgs);
    def_output(m, "_dispatch_position_ratio", O::position_ratio, kPositionArgs);
    def_output(m, "_dispatch_position_delta", O::position_delta, kPositionArgs);
    nb::object base = deque_base(m);

    static const Operator rows[] = {
        {"longitudinal_deques_b8b74c", kernel<O::min>(), "_dispatch_min_output", kMinArgs, 1,
         "Rolling minimum over window W via increasing monotonic deque. O(1) amortized."},
        {"longitudinal_deques_197f1d", kernel<O::max>(), "_dispatch_max_output", kMaxArgs, 1,
         "Rolling maximum over window W via decreasing monotonic deque. O(1) amortized."},
        {"longitudinal_deques_63b6fa", kernel<O::drawdown>(), "_dispatch_drawdown", kMaxArgs, 1,
         "Drawdown: (x - max_W) / max_W. Always <= 0. NaN if max_W is NaN or zero."},
        {"longitudinal_deques_f64ff4", kernel<O::argmax_distance>(), "_dispatch_argmax_distance",
         kArgmaxArgs, 1, "Number of timesteps since the most recent rolling max. Cast to float64."},
        {"longitudinal_deques_eacd65", kernel<O::argmin_distance>(), "_dispatch_argmin_distance",
         kArgminArgs, 1, "Number of timesteps since the most recent rolling min. Cast to float64."},
        {"longitudinal_deques_0d2e9b", kernel<O::minmax_rescale>(), "_dispatch_minmax_resize",
         kRescaleArgs, 2,
         "(x - min_W) / (max_W - min_W). NaN if max == min or if min/max are NaN."},
        {"longitudinal_deques_6fd57c", kernel<O::signed_minmax_rescale>(),
         "_dispatch_signed_minmax_resize", kRescaleArgs, 2,
         "2 * ((x - min_W) / (max_W - min_W)) - 1. Normalized to [-1, 1]. NaN if max == min."},
        {"longitudinal_deques_88f4bb", kernel<O::position_ratio>(), "_dispatch_position_ratio",
         kPositionArgs, 1, "1-based argmin_distance / 1-based argmax_distance."},
        {"longitudinal_deques_065543", kernel<O::position_delta>(), "_dispatch_position_delta",
         kPositionArgs, 1, "1-based argmin_distance - 1-based argmax_distance."},
    };

    for (const Operator& op : rows) {
        nb::dict ns = sb::operator_ns(op.name);
        ns["__init__"] = sb::init_allocating(m, op.name, base, kLayout, {});
        if (op.min_periods == 2)
            ns["min_periods"] = cls::const_property(m, op.name, "min_periods", 2);
        ns["compute"] = compute_for(m, op);
        ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
        f.add_entry(cls::define_class(m, op.name, base, ns, op.doc), nullptr);
    }
    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    f.publish("DEQUE_ROTATIONS");
}
