// Shift subfamily of the streaming operators: the lag shift, the forward fill
// with a gap limit, and the mean and median pass-through operators that keep
// a window for the state protocol only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "brindlecap/core/ops/rolling/shifts.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace sb = brindlecap::py::streaming;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_21";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.shifts";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Op { shift, ffill, fill_mean, fill_median };

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;
constexpr st::ScalarDecl kCounters[] = {{"head", RG::non_negative}, {"count", RG::up_to_window}};

// The lag shift's new columns hold NaN after a resize, so that a grown
// instrument emits the missing value, not the construction zeros.
constexpr st::ArrayDecl kShiftArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, kNaN}};
const st::Layout kShiftLayout{kShiftArrays, kCounters};
constexpr st::ArrayDecl kFfillArrays[] = {
    {"last_valid", DT::f64, 1, {EX::columns, EX::columns}, RG::any, kNaN},
    {"has_valid", DT::u8, 1, {EX::columns, EX::columns}, RG::flag, 0.0},
    {"gap_count", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0}};
const st::Layout kFfillLayout{kFfillArrays, {}};
constexpr st::ArrayDecl kMeanArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"valid_flags", DT::f64, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"running_sum", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"valid_count", DT::f64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0}};
const st::Layout kMeanLayout{kMeanArrays, kCounters};
constexpr st::ArrayDecl kMedianArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, kNaN}};
const st::Layout kMedianLayout{kMedianArrays, kCounters};

// ------------------------------------------------------------------ native rows

struct ShiftParams {
    rp::Counters counters;
    double* a[4];  // per operator: the arrays its kernel reads, in kernel order
    std::uint8_t* has_valid;
    std::int64_t* gap_count;
    std::int64_t n, w;
};

template <Op op>
bool prepare(PyObject* self, const rot::KernelParams& bound, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    try {
        ShiftParams& p = ops::params_as<ShiftParams>(params);
        std::int64_t w, n;
        rp::window_and_columns(self, w, n);
        p.n = n;
        p.w = w;
        auto arr = [&](const char* attr, DT dtype, long long rows) {
            return rp::instance_array(self, attr, dtype, rows, n, keep);
        };
        if constexpr (op == Op::ffill) {
            p.a[0] = static_cast<double*>(arr("_last_valid", DT::f64, -1));
            p.has_valid = static_cast<std::uint8_t*>(arr("_has_valid", DT::u8, -1));
            p.gap_count = static_cast<std::int64_t*>(arr("_gap_count", DT::i64, -1));
        } else {
            rp::check_counters(ops::params_as<ShiftParams>(bound).counters, w);
            p.a[0] = static_cast<double*>(arr("_ring", DT::f64, w));
            if constexpr (op == Op::fill_mean) {
                p.a[1] = static_cast<double*>(arr("_valid_flags", DT::f64, w));
                p.a[2] = static_cast<double*>(arr("_running_sum", DT::f64, -1));
                p.a[3] = static_cast<double*>(arr("_valid_count", DT::f64, -1));
            }
        }
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

void advance(rot::RotationBase& self, const rot::KernelParams& used) {
    const ShiftParams& u = ops::params_as<ShiftParams>(used);
    rp::Counters& c = ops::params_as<ShiftParams>(self.params).counters;
    c = u.counters;
    rl::advance(c.head, c.count, u.w);
}

template <Op op>
struct ShiftRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = ShiftParams;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        const double* x = io.args[0];
        const std::int64_t pos = rl::slot_of(p.counters.head, p.w);
        if constexpr (op == Op::shift) {
            rl::shift_row(x, p.a[0], io.out, p.n, p.w, pos, p.counters.count);
        } else if constexpr (op == Op::ffill) {
            rl::ffill_row(x, p.a[0], p.has_valid, p.gap_count, io.out, p.n, p.w);
        } else if constexpr (op == Op::fill_mean) {
            rl::fill_mean_row(x, p.a[0], p.a[1], p.a[2], p.a[3], io.out, p.n, p.w, pos,
                              p.counters.count);
        } else {
            rl::fill_median_row(x, p.a[0], io.out, p.n, pos);
        }
    }
};

template <Op op>
const rot::NativeKernel* kernel() {
    return rot::native<ShiftRow<op>>(
        {nullptr, &prepare<op>, false, false, {}, op == Op::ffill ? nullptr : &advance, {}});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

// A ring addressed at stride N must hold its row pos.
void check_ring_row(const bp::BufferView& b, const char* what, std::int64_t n, std::int64_t pos) {
    if (b.total() < (pos + 1) * n) {
        bp::raise(bp::ValueError(), bp::Message() << what << " holds " << (long long)b.total()
                                                  << " elements, fewer than (pos + 1) * N="
                                                  << (long long)((pos + 1) * n));
    }
}

// The entry points' parameters, named after the state keys they take: the
// row step passes the instance's arrays and counters by these names.
constexpr const char* kShiftArgs[] = {"x", "ring", "out", "N", "W", "pos", "count"};
constexpr const char* kFfillArgs[] = {"x", "last_valid", "has_valid", "gap_count", "out", "N", "W"};
constexpr const char* kMeanArgs[] = {"x",   "ring", "valid_flags", "running_sum", "valid_count",
                                     "out", "N",    "W",           "pos",         "count"};

void def_kernels(nb::module_& m) {
    sb::def_entry(m, "_dispatch_shift", kShiftArgs, [](const std::array<nb::handle, 7>& a) {
        auto vx = bp::BufferView::take(a[0], Kind::f64, "x");
        auto vr = bp::BufferView::take(a[1], Kind::f64, "ring", 2);
        auto vo = bp::BufferView::take(a[2], Kind::f64, "out");
        const rp::EntryChecks c(a[3], a[4], a[5], a[6]);
        c.columns(vx, "x");
        c.columns(vo, "out");
        check_ring_row(vr, "ring", c.n, c.pos);
        rp::run_row_unlocked(
            c.n, [&] { rl::shift_row(vx.f64(), vr.f64(), vo.f64(), c.n, c.w, c.pos, c.count); });
    });
    sb::def_entry(m, "_dispatch_ffill", kFfillArgs, [](const std::array<nb::handle, 7>& a) {
        auto vx = bp::BufferView::take(a[0], Kind::f64, "x");
        auto vl = bp::BufferView::take(a[1], Kind::f64, "last_valid");
        auto vh = bp::BufferView::take(a[2], Kind::u8, "has_valid");
        auto vg = bp::BufferView::take(a[3], Kind::i64, "gap_count");
        auto vo = bp::BufferView::take(a[4], Kind::f64, "out");
        const std::int64_t n = rp::int64_of(a[5]), w = rp::int64_of(a[6]);
        if (n < 0) bp::raise(bp::ValueError(), "N must not be negative");
        for (const bp::BufferView* b : {&vx, &vl, &vh, &vg, &vo}) {
            if (b->size() < n) {
                bp::raise(bp::ValueError(), bp::Message()
                                                << "a buffer holds " << (long long)b->size()
                                                << " elements, fewer than N=" << (long long)n);
            }
        }
        rp::run_row_unlocked(
            n, [&] { rl::ffill_row(vx.f64(), vl.f64(), vh.u8(), vg.i64(), vo.f64(), n, w); });
    });
    sb::def_entry(m, "_dispatch_fill_mean", kMeanArgs, [](const std::array<nb::handle, 10>& a) {
        auto vx = bp::BufferView::take(a[0], Kind::f64, "x");
        auto vr = bp::BufferView::take(a[1], Kind::f64, "ring", 2);
        auto vf = bp::BufferView::take(a[2], Kind::f64, "valid_flags", 2);
        auto vs = bp::BufferView::take(a[3], Kind::f64, "running_sum");
        auto vc = bp::BufferView::take(a[4], Kind::f64, "valid_count");
        auto vo = bp::BufferView::take(a[5], Kind::f64, "out");
        const rp::EntryChecks c(a[6], a[7], a[8], a[9]);
        for (const bp::BufferView* b : {&vx, &vs, &vc, &vo}) c.columns(*b, "a vector");
        check_ring_row(vr, "ring", c.n, c.pos);
        check_ring_row(vf, "valid_flags", c.n, c.pos);
        rp::run_row_unlocked(c.n, [&] {
            rl::fill_mean_row(vx.f64(), vr.f64(), vf.f64(), vs.f64(), vc.f64(), vo.f64(), c.n, c.w,
                              c.pos, c.count);
        });
    });
    sb::def_entry(m, "_dispatch_fill_median", kShiftArgs, [](const std::array<nb::handle, 7>& a) {
        auto vx = bp::BufferView::take(a[0], Kind::f64, "x");
        auto vr = bp::BufferView::take(a[1], Kind::f64, "ring", 2);
        auto vo = bp::BufferView::take(a[2], Kind::f64, "out");
        const rp::EntryChecks c(a[3], a[4], a[5], a[6]);
        c.columns(vx, "x");
        c.columns(vo, "out");
        check_ring_row(vr, "ring", c.n, c.pos);
        rp::run_row_unlocked(
            c.n, [&] { rl::fill_median_row(vx.f64(), vr.f64(), vo.f64(), c.n, c.pos); });
    });
}

// ------------------------------------------------------------------ classes

// One operator: its entry point and parameters, the state it allocates in
// __init__ and refills in _reset (arrays, then the counters of a window), the
// layout a restore is checked against, and the keys its state reports.
struct Spec {
    const char* name;
    Op op;
    const char* entry;
    std::span<const char* const> args;
    const char* doc;
    const st::Layout* layout;
    const st::Layout* fresh;  // the construction and reset fills
    std::span<const char* const> keys;
    std::span<const char* const> array_keys;
    const char* nan_on_resize = nullptr;  // _RESIZE_FILL_VALUES: this key -> math.nan
};

// The lag shift starts from zeros; only columns added by a resize take NaN.
constexpr st::ArrayDecl kShiftFreshArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0}};
const st::Layout kShiftFresh{kShiftFreshArrays, kCounters};

constexpr const char* kRingKeys[] = {"ring", "head", "count"};
constexpr const char* kRingArrays[] = {"ring"};
constexpr const char* kFfillKeys[] = {"last_valid", "has_valid", "gap_count"};
constexpr const char* kMeanKeys[] = {"ring",        "valid_flags", "running_sum",
                                     "valid_count", "head",        "count"};

nb::object row_compute(nb::handle self, const Spec& s, nb::handle args, nb::handle output_buf,
                       nb::handle n) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object fn = bp::module_attr(kModule, s.entry);
    if (s.op == Op::ffill) {
        sb::call_named(fn, self, *s.layout, s.args,
                       {{"x", x}, {"out", output_buf}, {"N", n}, {"W", window}});
        return nb::int_(0);
    }
    PyObject* pos_obj = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
    if (!pos_obj) throw nb::python_error();
    nb::object pos = nb::steal(pos_obj);
    sb::call_named(fn, self, *s.layout, s.args,
                   {{"x", x}, {"out", output_buf}, {"N", n}, {"W", window}, {"pos", pos}});
    rp::advance_attributes(self, window);
    return nb::int_(0);
}

template <Op op>
nb::object define(sb::Family& f, const Spec& s) {
    nb::module_& m = f.module();
    const Spec* sp = &s;
    nb::dict ns;
    ns["_name"] = nb::str(s.name);
    ns["arity"] = 1;
    if (op == Op::ffill) ns["nan_transparent"] = true;
    // One tuple for both when every state key is an array.
    nb::tuple keys = sb::key_tuple({s.keys});
    const bool same = s.array_keys.data() == s.keys.data() && s.array_keys.size() == s.keys.size();
    ns["_STATE_KEYS"] = keys;
    ns["_ARRAY_KEYS"] = same ? keys : sb::key_tuple({s.array_keys});
    if (s.nan_on_resize) {
        nb::dict fills;
        fills[s.nan_on_resize] = bp::math().attr("nan");
        ns["_RESIZE_FILL_VALUES"] = fills;
    }
    nb::object mixin_init = f.mixin().attr("__init__");
    ns["__init__"] = ew::method(
        m, s.name, "__init__",
        [mixin_init, sp](nb::handle self, nb::handle window, nb::handle n_alloc) {
            rp::init_window_base(self, mixin_init, window, n_alloc);
            sb::allocate(self, *sp->fresh, sp->keys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["min_periods"] = rp::read_only(ew::method(m, s.name, "min_periods", [](nb::handle self) {
        if (op != Op::shift) return nb::object(nb::int_(1));
        nb::object w = nb::getattr(self, "window");
        nb::object one = nb::int_(1);
        PyObject* r = PyNumber_Add(w.ptr(), one.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }));
    nb::object compute = ew::method(
        m, s.name, "compute",
        [sp](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
             nb::handle n) { return row_compute(self, *sp, args, output_buf, n); },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel<op>());
    ns["compute"] = compute;
    ns["batch_reference"] = rp::batch_reference_method(m, s.name, kReferences);
    ns["_reset"] = ew::method(m, s.name, "_reset",
                              [sp](nb::handle self) { sb::reset(self, *sp->fresh, sp->keys); });
    if (op != Op::ffill) rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = rp::define_class(m, s.name, f.mixin(), ns, s.doc);
    bp::state::register_layout(cls, s.layout);
    f.add_entry(cls, nullptr);
    return cls;
}

constexpr Spec kShift{"longitudinal_shifts_8b1a7a",
                      Op::shift,
                      "_dispatch_shift",
                      kShiftArgs,
                      "Lag by W steps: output = ring[head-W].",
                      &kShiftLayout,
                      &kShiftFresh,
                      kRingKeys,
                      kRingArrays};
constexpr Spec kFfill{
    "longitudinal_shifts_3755b7",
    Op::ffill,
    "_dispatch_ffill",
    kFfillArgs,
    "Forward fill with a gap limit: a NaN input takes the last valid input if it arrived "
    "at most W rows earlier, else NaN. State: _last_valid (float64), _has_valid (uint8), "
    "_gap_count (int64).",
    &kFfillLayout,
    &kFfillLayout,
    kFfillKeys,
    kFfillKeys,
    "last_valid"};
constexpr Spec kFillMean{"longitudinal_shifts_617a0c",
                         Op::fill_mean,
                         "_dispatch_fill_mean",
                         kMeanArgs,
                         "Mean fill: valid inputs pass through, a NaN input emits NaN; keeps a "
                         "validity-aware window with a running sum and count.",
                         &kMeanLayout,
                         &kMeanLayout,
                         kMeanKeys,
                         std::span<const char* const>(kMeanKeys, 4)};
constexpr Spec kFillMedian{"longitudinal_shifts_a8dedb",
                           Op::fill_median,
                           "_dispatch_fill_median",
                           kShiftArgs,
                           "Median fill: valid inputs pass through, a NaN input emits NaN; keeps "
                           "a window of the raw inputs.",
                           &kMedianLayout,
                           &kMedianLayout,
                           kRingKeys,
                           kRingArrays,
                           "ring"};

}  // namespace

BRINDLECAP_MODULE(_kernels_21, m) {
    sb::Family f(m, kModule, kReferences, kShiftLayout,
                 "Longitudinal shift rotations: shift, ffill, fill_mean, fill_median.\n\n"
                 "shift emits the input of W rows earlier as it arrived; ffill fills a NaN input "
                 "with the last valid input for at most W rows; fill_mean and fill_median pass "
                 "valid inputs through and emit NaN for a NaN input, keeping their windows for "
                 "the state protocol.");
    m.attr("math") = bp::math();
    def_kernels(m);
    define<Op::shift>(f, kShift);
    define<Op::ffill>(f, kFfill);
    define<Op::fill_mean>(f, kFillMean);
    define<Op::fill_median>(f, kFillMedian);
    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    f.publish("SHIFT_ROTATIONS");
}
