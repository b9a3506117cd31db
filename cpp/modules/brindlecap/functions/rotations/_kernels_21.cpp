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

// ------------------------------------------------------------------ rows

// Each row written once over the named state: the native kernel binds it from
// the instance, the entry point from its arguments.
void shift_row(const sb::Views& v, const double* x, double* out) {
    rl::shift_row(x, v.f64("ring"), out, v.n, v.w, v.pos, v.count);
}

void ffill_row(const sb::Views& v, const double* x, double* out) {
    rl::ffill_row(x, v.f64("last_valid"), v.get<std::uint8_t>("has_valid"),
                  v.get<std::int64_t>("gap_count"), out, v.n, v.w);
}

void fill_mean_row(const sb::Views& v, const double* x, double* out) {
    rl::fill_mean_row(x, v.f64("ring"), v.f64("valid_flags"), v.f64("running_sum"),
                      v.f64("valid_count"), out, v.n, v.w, v.pos, v.count);
}

void fill_median_row(const sb::Views& v, const double* x, double* out) {
    rl::fill_median_row(x, v.f64("ring"), out, v.n, v.pos);
}

// The entry points' parameters, named after the state keys they take: the
// row step passes the instance's arrays and counters by these names.
constexpr const char* kShiftArgs[] = {"x", "ring", "out", "N", "W", "pos", "count"};
constexpr const char* kFfillArgs[] = {"x", "last_valid", "has_valid", "gap_count", "out", "N", "W"};
constexpr const char* kMeanArgs[] = {"x",   "ring", "valid_flags", "running_sum", "valid_count",
                                     "out", "N",    "W",           "pos",         "count"};

// The arrays each native kernel binds.
constexpr const char* kRingArrays[] = {"ring"};
constexpr const char* kFfillKeys[] = {"last_valid", "has_valid", "gap_count"};
constexpr const char* kMeanKeysBound[] = {"ring", "valid_flags", "running_sum", "valid_count"};

constexpr sb::ViewsDecl kShiftBound{kShiftLayout, kRingArrays};
constexpr sb::ViewsDecl kFfillBound{kFfillLayout, kFfillKeys};
constexpr sb::ViewsDecl kMeanBound{kMeanLayout, kMeanKeysBound};
constexpr sb::ViewsDecl kMedianBound{kMedianLayout, kRingArrays};

void def_kernels(nb::module_& m) {
    // The rings of these rows are addressed at row pos only.
    const sb::EntryDecl at_pos{{}, {}, sb::Rings::at_pos};
    sb::views_entry<&shift_row>(m, kShiftLayout, "_dispatch_shift", kShiftArgs, at_pos);
    sb::views_entry<&ffill_row>(m, kFfillLayout, "_dispatch_ffill", kFfillArgs);
    sb::views_entry<&fill_mean_row>(m, kMeanLayout, "_dispatch_fill_mean", kMeanArgs, at_pos);
    sb::views_entry<&fill_median_row>(m, kMedianLayout, "_dispatch_fill_median", kShiftArgs,
                                      at_pos);
}

// ------------------------------------------------------------------ classes

// One operator: its entry point and parameters, the layout a restore is
// checked against and the keys its state reports, allocated in __init__ and
// refilled in _reset (arrays, then the counters of a window; _ARRAY_KEYS the
// arrays among them).
struct Spec {
    const char* name;
    Op op;
    const char* entry;
    std::span<const char* const> args;
    const st::Layout* layout;
    std::span<const char* const> keys;
    const char* doc;
    const bp::rotation::NativeKernel* (*kernel)();
    const char* nan_on_resize = nullptr;  // _RESIZE_FILL_VALUES: this key -> math.nan
    const st::Layout* fresh = nullptr;    // the construction and reset fills, when not `layout`'s
};

// The lag shift starts from zeros; only columns added by a resize take NaN.
constexpr st::ArrayDecl kShiftFreshArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0}};
const st::Layout kShiftFresh{kShiftFreshArrays, kCounters};

constexpr const char* kRingKeys[] = {"ring", "head", "count"};
constexpr const char* kMeanKeys[] = {"ring",        "valid_flags", "running_sum",
                                     "valid_count", "head",        "count"};

// The row step: the entry point on x, the instance's state, the output, N,
// the window and (for a windowed operator) the slot; then the window advances.
nb::object row_compute(nb::handle self, const Spec& s, const sb::NamedCall& call, nb::handle args,
                       nb::handle output_buf, nb::handle n) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object fn = bp::module_attr(kModule, s.entry);
    const bool windowed = s.op != Op::ffill;
    nb::object pos = windowed ? rp::checked_slot(self, window) : nb::object();
    call(fn, self, {x, output_buf, n, window, pos});
    if (windowed) rp::advance_attributes(self, window);
    return nb::int_(0);
}

void define(sb::Family& f, const Spec& s) {
    nb::module_& m = f.module();
    const Spec* sp = &s;
    nb::dict ns = sb::operator_ns(s.name);
    if (s.op == Op::ffill) ns["nan_transparent"] = true;
    // One tuple for both when every state key is an array.
    std::size_t arrays = 0;
    while (arrays < s.keys.size() && st::find_array(*s.layout, s.keys[arrays])) ++arrays;
    nb::tuple keys = sb::key_tuple({s.keys});
    ns["_STATE_KEYS"] = keys;
    ns["_ARRAY_KEYS"] = arrays == s.keys.size() ? keys : sb::key_tuple({s.keys.first(arrays)});
    if (s.nan_on_resize) {
        nb::dict fills;
        fills[s.nan_on_resize] = bp::math().attr("nan");
        ns["_RESIZE_FILL_VALUES"] = fills;
    }
    const st::Layout* fresh = s.fresh ? s.fresh : s.layout;
    nb::object mixin_init = f.mixin().attr("__init__");
    ns["__init__"] = ew::method(
        m, s.name, "__init__",
        [mixin_init, sp, fresh](nb::handle self, nb::handle window, nb::handle n_alloc) {
            rp::init_window_base(self, mixin_init, window, n_alloc);
            sb::allocate(self, *fresh, sp->keys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    // The lag shift's first output comes after window + 1 rows.
    const bool shift = s.op == Op::shift;
    ns["min_periods"] =
        rp::read_only(ew::method(m, s.name, "min_periods", [shift](nb::handle self) {
            return nb::object(shift ? nb::getattr(self, "window") + nb::int_(1) : nb::int_(1));
        }));
    ns["compute"] = ew::compute_method(
        m, s.name, s.kernel(),
        [sp, call = sb::NamedCall(*s.layout, s.args, {"x", "out", "N", "W", "pos"})](
            nb::handle self, nb::handle args, nb::handle, nb::handle output_buf, nb::handle n) {
            return row_compute(self, *sp, call, args, output_buf, n);
        });
    ns["batch_reference"] = rp::batch_reference_method(m, s.name, kReferences);
    ns["_reset"] = ew::method(m, s.name, "_reset",
                              [sp, fresh](nb::handle self) { sb::reset(self, *fresh, sp->keys); });
    if (s.op != Op::ffill) rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = rp::define_class(m, s.name, f.mixin(), ns, s.doc);
    bp::state::register_layout(cls, s.layout);
    f.add_entry(cls, nullptr);
}

const Spec kSpecs[] = {
    {"longitudinal_shifts_8b1a7a", Op::shift, "_dispatch_shift", kShiftArgs, &kShiftLayout,
     kRingKeys, "Lag by W steps: output = ring[head-W].",
     &sb::views_kernel<kShiftBound, &shift_row>, nullptr, &kShiftFresh},
    {"longitudinal_shifts_3755b7", Op::ffill, "_dispatch_ffill", kFfillArgs, &kFfillLayout,
     kFfillKeys,
     "Forward fill with a gap limit: a NaN input takes the last valid input if it arrived "
     "at most W rows earlier, else NaN. State: _last_valid (float64), _has_valid (uint8), "
     "_gap_count (int64).",
     &sb::views_kernel<kFfillBound, &ffill_row>, "last_valid"},
    {"longitudinal_shifts_617a0c", Op::fill_mean, "_dispatch_fill_mean", kMeanArgs, &kMeanLayout,
     kMeanKeys,
     "Mean fill: valid inputs pass through, a NaN input emits NaN; keeps a "
     "validity-aware window with a running sum and count.",
     &sb::views_kernel<kMeanBound, &fill_mean_row>},
    {"longitudinal_shifts_a8dedb", Op::fill_median, "_dispatch_fill_median", kShiftArgs,
     &kMedianLayout, kRingKeys,
     "Median fill: valid inputs pass through, a NaN input emits NaN; keeps "
     "a window of the raw inputs.",
     &sb::views_kernel<kMedianBound, &fill_median_row>, "ring"},
};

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
    for (const Spec& s : kSpecs) define(f, s);
    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    f.publish("SHIFT_ROTATIONS");
}
