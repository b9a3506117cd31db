// Tick operators: rolling counts of rising and falling changes, sums taken by
// the sign of the current input, relative strength, turnover rate, missing
// counts and the percentage / sum-ratio variants. Every instrument keeps its
// previous input and a ring of what its statistic needs, so a row costs
// constant work per instrument whatever the window. The numeric loops are
// module-level functions that run without the interpreter lock; the classes
// hand them the instance's own arrays and advance the window afterwards.
#include <array>
#include <cstdint>
#include <span>

#include "brindlecap/core/ops/rolling/ticks.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace cls = brindlecap::py::classes;
namespace rp = brindlecap::py::rolling;
namespace sb = brindlecap::py::streaming;
namespace tk = brindlecap::ops::rolling::ticks;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_04";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.ticks";

constexpr const char* kDoc =
    "Longitudinal O(1) accumulator rotations -- tick subfamily.\n\n"
    "Base statistics: _dispatch_nulls_sum, _dispatch_tick_pct, _dispatch_count_upticks, "
    "_dispatch_count_downticks, _dispatch_sum_upticks, _dispatch_sum_downticks, "
    "_dispatch_count_ratiotick, _dispatch_count_nettick, _dispatch_turnover_rate, "
    "_dispatch_rsi.";

constexpr const char* kDeltaBaseDoc =
    "Base for rotations that compute deltas between consecutive values.\n\n"
    "Stores prev_value[N_alloc] and a delta ring buffer. _AccumulatorBase already provides "
    "the doctrine state (_ring, _valid_ring, _nobs, _head, _count); tick rotations redirect "
    "their own delta storage onto _delta_ring and let the inherited validity state drive "
    "eviction.";

// ------------------------------------------------------------------ state layouts

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;
constexpr double kNaN = tk::kNaN;

#define TK_RING(key, dt, rg, fill) {key, DT::dt, 2, {EX::window, EX::columns}, RG::rg, fill}
#define TK_VEC(key, dt, rg, fill) {key, DT::dt, 1, {EX::columns, EX::columns}, RG::rg, fill}

// One layout serves both bases: the change-based operators and the
// percentage variants declare the arrays they share alike, and each class
// allocates and reports only its own keys.
constexpr st::ArrayDecl kArrays[] = {
    TK_RING("ring", f64, any, 0.0),
    TK_RING("valid_ring", u8, flag, 0.0),
    TK_VEC("nobs", i64, up_to_window, 0.0),
    TK_RING("delta_ring", f64, any, 0.0),
    TK_VEC("prev_value", f64, any, kNaN),
    TK_VEC("has_prev", f64, any, 0.0),
    TK_VEC("up_count", f64, up_to_window, 0.0),
    TK_VEC("down_count", f64, up_to_window, 0.0),
    TK_VEC("sum_up", f64, any, 0.0),
    TK_VEC("sum_down", f64, any, 0.0),
    TK_VEC("avg_gain", f64, any, 0.0),
    TK_VEC("avg_loss", f64, any, 0.0),
    TK_RING("gain_ring", f64, any, kNaN),
    TK_RING("loss_ring", f64, any, kNaN),
    TK_VEC("gain_count", i64, up_to_window, 0.0),
    TK_VEC("loss_count", i64, up_to_window, 0.0),
    TK_VEC("seeded", f64, any, 0.0),
    TK_VEC("sum_abs_change", f64, any, 0.0),
    TK_VEC("nan_count", i64, up_to_window, 0.0),
    TK_VEC("inf_count", i64, up_to_window, 0.0),
    // the percentage variants' own
    TK_RING("delta_valid_ring", u8, flag, 0.0),
    TK_VEC("delta_nobs", i64, up_to_window, 0.0),
    TK_VEC("running_sum", f64, any, 0.0),
    TK_VEC("running_abs_sum", f64, any, 0.0),
};
constexpr st::ScalarDecl kScalars[] = {{"head", RG::non_negative},
                                       {"count", RG::up_to_window},
                                       {"total_deltas_seen", RG::non_negative}};
const st::Layout kLayout{kArrays, kScalars};

#undef TK_RING
#undef TK_VEC

// ------------------------------------------------------------------ entry points

// The parameters of each entry point, in order. Every name but x, out, N, W,
// pos and kind_code is a state key: the row step hands the instance's own
// arrays and counters under these names.
constexpr const char* kNullsArgs[] = {"x", "valid_ring", "nobs", "out", "N", "W", "pos", "count"};
constexpr const char* kPctArgs[] = {"x",
                                    "ring",
                                    "valid_ring",
                                    "nobs",
                                    "delta_ring",
                                    "delta_valid_ring",
                                    "delta_nobs",
                                    "prev_value",
                                    "has_prev",
                                    "up_count",
                                    "down_count",
                                    "running_sum",
                                    "running_abs_sum",
                                    "out",
                                    "N",
                                    "W",
                                    "pos",
                                    "count",
                                    "kind_code"};
#define TK_DELTA_ARGS(...)                                                      \
    {"x",         "delta_ring", "valid_ring", "prev_value", "has_prev", "nobs", \
     __VA_ARGS__, "out",        "N",          "W",          "pos",      "count"}
constexpr const char* kUpArgs[] = TK_DELTA_ARGS("up_count");
constexpr const char* kDownArgs[] = TK_DELTA_ARGS("down_count");
constexpr const char* kSumUpArgs[] = TK_DELTA_ARGS("sum_up");
constexpr const char* kSumDownArgs[] = TK_DELTA_ARGS("sum_down");
constexpr const char* kUpDownArgs[] = TK_DELTA_ARGS("up_count", "down_count");
constexpr const char* kTurnoverArgs[] = TK_DELTA_ARGS("sum_abs_change", "nan_count", "inf_count");
#undef TK_DELTA_ARGS
constexpr const char* kRsiArgs[] = {"x",          "valid_ring", "prev_value", "has_prev", "nobs",
                                    "gain_ring",  "loss_ring",  "avg_gain",   "avg_loss", "seeded",
                                    "gain_count", "loss_count", "out",        "N",        "W",
                                    "pos",        "count"};

// The rows, each over the state its entry point takes by name (the entry
// binds and checks every buffer before the interpreter lock is released).

// The change state every change-based row shares (the change ring null when
// the row has none).
tk::DeltaState delta_of(const sb::Views& v, bool with_ring = true) {
    return {with_ring ? v.f64("delta_ring") : nullptr,
            v.get<std::uint8_t>("valid_ring"),
            v.f64("prev_value"),
            v.f64("has_prev"),
            v.get<std::int64_t>("nobs"),
            v.n,
            v.w,
            v.pos,
            v.count};
}

template <tk::CountOut what>
void count_row(const sb::Views& v, const double* x, double* out) {
    double* up = what == tk::CountOut::down ? nullptr : v.f64("up_count");
    double* down = what == tk::CountOut::up ? nullptr : v.f64("down_count");
    tk::count_row(delta_of(v), x, up, down, out, what);
}

template <tk::Side side>
void sum_row(const sb::Views& v, const double* x, double* out) {
    tk::sum_row(delta_of(v), x, v.f64(side == tk::Side::up ? "sum_up" : "sum_down"), out, side);
}

void turnover_row(const sb::Views& v, const double* x, double* out) {
    const tk::TurnoverState t{v.f64("sum_abs_change"), v.get<std::int64_t>("nan_count"),
                              v.get<std::int64_t>("inf_count")};
    tk::turnover_row(delta_of(v), t, x, out);
}

void rsi_row(const sb::Views& v, const double* x, double* out) {
    // The change ring of the base is not used: gains and losses have rings of
    // their own.
    const tk::RsiState r{v.f64("gain_ring"),
                         v.f64("loss_ring"),
                         v.f64("avg_gain"),
                         v.f64("avg_loss"),
                         v.get<std::int64_t>("gain_count"),
                         v.get<std::int64_t>("loss_count")};
    tk::rsi_row(delta_of(v, false), r, x, out);
}

void nulls_row(const sb::Views& v, const double* x, double* out) {
    tk::nulls_row(x, v.get<std::uint8_t>("valid_ring"), v.get<std::int64_t>("nobs"), out, v.n, v.w,
                  v.pos, v.count);
}

// The variant's code is read after the buffers are checked; an unknown code
// (the state update of _update_state) outputs NaN.
constexpr const char* kKindCode[] = {"kind_code"};
constexpr sb::EntryDecl kPctDecl{{}, {}, sb::Rings::whole, kKindCode};

void def_pct_entry(nb::module_& m) {
    sb::def_entry(m, "_dispatch_tick_pct", kPctArgs, [](const std::array<nb::handle, 19>& a) {
        const sb::EntryViews e(kLayout, kPctArgs, kPctDecl, a.data());
        const std::int64_t code = rp::int64_of(a[18]);
        const std::int32_t kind = code < 0 || code > 7 ? -1 : static_cast<std::int32_t>(code);
        const sb::Views v = e.views();
        const tk::PctState s{v.f64("ring"),
                             v.get<std::uint8_t>("valid_ring"),
                             v.get<std::int64_t>("nobs"),
                             v.f64("delta_ring"),
                             v.get<std::uint8_t>("delta_valid_ring"),
                             v.get<std::int64_t>("delta_nobs"),
                             v.f64("prev_value"),
                             v.f64("has_prev"),
                             v.f64("up_count"),
                             v.f64("down_count"),
                             v.f64("running_sum"),
                             v.f64("running_abs_sum"),
                             v.n,
                             v.w,
                             v.pos,
                             v.count};
        rp::run_row_unlocked(v.n, [&] { tk::pct_row(s, e.x(), e.out(), kind); });
    });
}

// ------------------------------------------------------------------ state keys

constexpr const char* kCore[] = {"ring", "valid_ring", "nobs"};
constexpr const char* kCounters[] = {"head", "count"};
// What the change-based base adds to the accumulator base's window.
constexpr const char* kDeltaOwn[] = {"prev_value", "has_prev", "delta_ring"};
constexpr const char* kDeltaKeys[] = {"delta_ring", "prev_value", "has_prev", "valid_ring", "nobs"};
constexpr const char* kDeltaArrayKeys[] = {"delta_ring", "prev_value", "has_prev"};
constexpr const char* kPctOwn[] = {"delta_ring", "delta_valid_ring", "delta_nobs",
                                   "prev_value", "has_prev",         "up_count",
                                   "down_count", "running_sum",      "running_abs_sum"};
constexpr const char* kNullsKeys[] = {"valid_ring", "nobs"};

// ------------------------------------------------------------------ classes

// What a row step gives an entry besides the instance's own state (see
// named_row_step: the advance is not reached when the entry raises, so a
// refused row changes nothing).
constexpr std::initializer_list<const char*> kGiven = {"x", "out", "N", "W", "pos"};
constexpr std::initializer_list<const char*> kPctGiven = {"x", "out", "N", "W", "pos", "kind_code"};

// What a row step adds to its entry's call: nothing, the instance's
// _kind_code as the last argument, or a count of the rows seen afterwards.
enum class Step { plain, kind_code, counts_rows };

nb::object compute_method(nb::module_& m, const char* q, const char* entry,
                          std::span<const char* const> names, const st::Layout& layout,
                          Step step = Step::plain) {
    const bool kind = step == Step::kind_code;
    return cls::method(
        m, q, "compute",
        [entry, step, call = sb::NamedCall(layout, names, kind ? kPctGiven : kGiven)](
            nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
            nb::handle) {
            sb::named_row_step(
                self, args, output_buf, kModule, entry, call,
                step == Step::kind_code ? nb::getattr(self, "_kind_code") : nb::object());
            if (step == Step::counts_rows) {
                nb::object seen = nb::getattr(self, "_total_deltas_seen");
                nb::setattr(self, "_total_deltas_seen", seen + nb::int_(1));
            }
            return 0;
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
}

nb::object tick_delta_base(nb::module_& m, nb::handle acc_base) {
    const char* q = "_TickDeltaBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["__init__"] = sb::init_allocating(m, q, acc_base, kLayout, kDeltaOwn, true);
    ns["_reset"] = sb::reset_after(m, q, acc_base, kLayout, kDeltaOwn);
    // The accumulator base grows what _CORE_ARRAY_KEYS and _ARRAY_KEYS name;
    // this base's own arrays grow here whether an operator reports them or not.
    // Then a subclass with further per-instrument arrays grows them in its
    // _resize_extra, called with both capacities while _n_alloc still holds
    // the old one; _n_alloc takes the new one only once the hook returned.
    nb::object grow = sb::resize_by_columns(m, q, acc_base, kLayout, kDeltaOwn);
    ns["resize"] = cls::method(
        m, q, "resize",
        [grow](nb::handle self, nb::handle new_n) {
            nb::object old_n = nb::getattr(self, "_n_alloc");
            grow(self, new_n);
            nb::object grown_n = nb::getattr(self, "_n_alloc");
            nb::setattr(self, "_n_alloc", old_n);
            nb::getattr(self, "_resize_extra")(old_n, new_n);
            nb::setattr(self, "_n_alloc", grown_n);
        },
        nb::arg("new_N_alloc").none());
    ns["_resize_extra"] = cls::method(
        m, q, "_resize_extra", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("old_n").none(),
        nb::arg("new_n").none(), "Override in subclasses to resize additional arrays.");
    nb::object c = cls::define_class(m, q, acc_base, ns, kDeltaBaseDoc);
    bp::state::register_layout(c, &kLayout);
    return c;
}

// A tick operator: its entry point (whose parameters name the arrays it
// reads), the state keys it adds after its base's (and the counters after
// them), the keys it allocates in __init__ and refills in _reset, and the
// arrays among those that its resize grows because _ARRAY_KEYS leaves them out.
struct TickOp {
    const char* name;
    const char* doc;
    const char* entry;
    std::span<const char* const> args;
    std::span<const char* const> keys;  // between the base's keys and the counters
    int min_periods = 0;                // 0: inherited
    std::span<const char* const> tail = kCounters;
    std::span<const char* const> own = {};  // when not the keys
    Step step = Step::plain;
    std::span<const char* const> unlisted = {};
};

// The base of tick operators: the class, the state keys it reports before an
// operator's and its array keys.
struct TickBase {
    nb::handle cls;
    std::span<const char* const> keys, arrays;
};

nb::object tick_operator(nb::module_& m, const TickBase& base, const TickOp& op) {
    const char* q = op.name;
    const std::span<const char* const> own = op.own.empty() ? op.keys : op.own;
    nb::dict ns = sb::operator_ns(q);
    ns["_STATE_KEYS"] = sb::key_tuple({base.keys, op.keys, op.tail});
    ns["_ARRAY_KEYS"] = sb::key_tuple({base.arrays, op.keys});
    ns["__init__"] = sb::init_allocating(m, q, base.cls, kLayout, own);
    if (op.min_periods > 0)
        ns["min_periods"] = cls::const_property(m, q, "min_periods", op.min_periods);
    ns["compute"] = compute_method(m, q, op.entry, op.args, kLayout, op.step);
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    if (!own.empty()) ns["_reset"] = sb::reset_after(m, q, base.cls, kLayout, own);
    if (!op.unlisted.empty())
        ns["resize"] = sb::resize_by_columns(m, q, base.cls, kLayout, op.unlisted);
    return cls::define_class(m, q, base.cls, ns, op.doc);
}

nb::object tick_pct_base(nb::module_& m, nb::handle acc_base) {
    const char* q = "_TickPctBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kCore, kPctOwn, kCounters});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kCore, kPctOwn});
    ns["_kind"] = nb::str("count_upticks_pct");
    ns["_kind_code"] = 0;
    ns["__init__"] = sb::init_allocating(m, q, acc_base, kLayout, kPctOwn, true);
    ns["compute"] = compute_method(m, q, "_dispatch_tick_pct", kPctArgs, kLayout, Step::kind_code);
    ns["_update_state"] = cls::method(
        m, q, "_update_state",
        [](nb::handle self, nb::handle x) {
            // The same update through the entry point on a scratch output;
            // the window is left for the caller to advance.
            nb::handle np_ = bp::numpy();
            nb::object xs = np_.attr("ascontiguousarray")(bp::np::owned_input(x),
                                                          nb::arg("dtype") = np_.attr("float64"));
            nb::object n = nb::getattr(self, "_n_alloc");
            nb::object scratch = np_.attr("empty")(n);
            nb::object window = nb::getattr(self, "window");
            nb::object slot = nb::getattr(self, "_head") % window;
            nb::object fn = bp::module_attr(kModule, "_dispatch_tick_pct");
            sb::call_named(fn, self, kLayout, kPctArgs,
                           {{"x", xs},
                            {"out", scratch},
                            {"N", n},
                            {"W", window},
                            {"pos", slot},
                            {"kind_code", nb::int_(-1)}});
            return np_.attr("logical_not")(np_.attr("isnan")(xs));
        },
        nb::arg("x").none());
    ns["_reset"] = sb::reset_after(m, q, acc_base, kLayout, kPctOwn);
    ns["batch_reference"] = cls::method(
        m, q, "batch_reference",
        [](nb::handle self, nb::handle data) {
            nb::object fn =
                bp::module_attr(kReferences, "longitudinal_tick_variant_batch_reference");
            return fn(self, data, nb::getattr(self, "_kind"));
        },
        nb::arg("data").none());
    nb::object c =
        cls::define_class(m, q, acc_base, ns, "Base for research tick pct/sum-ratio variants.");
    bp::state::register_layout(c, &kLayout);
    return c;
}

nb::object pct_variant(nb::module_& m, nb::handle base, const char* name, const char* kind,
                       int code) {
    nb::dict ns = sb::operator_ns(name);
    ns["_kind"] = nb::str(kind);
    ns["_kind_code"] = code;
    if (code <= 2) ns["min_periods"] = cls::const_property(m, name, "min_periods", 2);
    return cls::define_class(m, name, base, ns);
}

// The keys each change-based operator adds.
constexpr const char* kUp[] = {"up_count"};
constexpr const char* kDown[] = {"down_count"};
constexpr const char* kSumUp[] = {"sum_up"};
constexpr const char* kSumDown[] = {"sum_down"};
constexpr const char* kUpDown[] = {"up_count", "down_count"};
constexpr const char* kTurnover[] = {"sum_abs_change", "nan_count", "inf_count"};
constexpr const char* kRsi[] = {"avg_gain",  "avg_loss",   "gain_ring",
                                "loss_ring", "gain_count", "loss_count"};
constexpr const char* kRsiTail[] = {"head", "count", "total_deltas_seen", "seeded"};
constexpr const char* kRsiOwn[] = {"avg_gain", "avg_loss",   "gain_ring",  "loss_ring",
                                   "seeded",   "gain_count", "loss_count", "total_deltas_seen"};
constexpr const char* kRsiUnlisted[] = {"seeded"};

}  // namespace

BRINDLECAP_MODULE(_kernels_04, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc, false);
    m.attr("math") = bp::math();
    nb::object acc_base =
        bp::module_attr("brindlecap.functions.rotations._kernels_09", "_AccumulatorBase");
    m.attr("_AccumulatorBase") = acc_base;

    using C = tk::CountOut;
    const st::Layout& L = kLayout;
    sb::views_entry<&nulls_row>(m, L, "_dispatch_nulls_sum", kNullsArgs);
    def_pct_entry(m);
    sb::views_entry<&count_row<C::up>>(m, L, "_dispatch_count_upticks", kUpArgs);
    sb::views_entry<&count_row<C::down>>(m, L, "_dispatch_count_downticks", kDownArgs);
    sb::views_entry<&sum_row<tk::Side::up>>(m, L, "_dispatch_sum_upticks", kSumUpArgs);
    sb::views_entry<&sum_row<tk::Side::down>>(m, L, "_dispatch_sum_downticks", kSumDownArgs);
    sb::views_entry<&count_row<C::ratio>>(m, L, "_dispatch_count_ratiotick", kUpDownArgs);
    sb::views_entry<&count_row<C::net>>(m, L, "_dispatch_count_nettick", kUpDownArgs);
    sb::views_entry<&turnover_row>(m, L, "_dispatch_turnover_rate", kTurnoverArgs);
    sb::views_entry<&rsi_row>(m, L, "_dispatch_rsi", kRsiArgs);

    tick_operator(m, {acc_base, kNullsKeys, kNullsKeys},
                  {"longitudinal_ticks_5132f3",
                   "Rolling count of NaN values in window W. O(1) per ticker.",
                   "_dispatch_nulls_sum",
                   kNullsArgs,
                   {}});
    nb::object delta_base = tick_delta_base(m, acc_base);
    nb::object pct_base = tick_pct_base(m, acc_base);
    const struct {
        const char* name;
        const char* kind;
    } variants[] = {
        {"longitudinal_ticks_ccd3d6", "count_upticks_pct"},
        {"longitudinal_ticks_76c7e0", "count_downticks_pct"},
        {"longitudinal_ticks_789dc2", "count_nettick_pct"},
        {"longitudinal_ticks_3382e9", "sum_upticks_pct"},
        {"longitudinal_ticks_92678b", "sum_downticks_pct"},
        {"longitudinal_ticks_567925", "sum_ratiotick"},
        {"longitudinal_ticks_3e033a", "sum_nettick"},
        {"longitudinal_ticks_c1fe64", "sum_nettick_pct"},
    };
    int code = 0;
    for (const auto& v : variants) pct_variant(m, pct_base, v.name, v.kind, code++);

    const TickOp ops_[] = {
        {"longitudinal_ticks_5a1c5b", "Rolling count of positive deltas in window W.",
         "_dispatch_count_upticks", kUpArgs, kUp, 2},
        {"longitudinal_ticks_4b7891", "Rolling count of negative deltas in window W.",
         "_dispatch_count_downticks", kDownArgs, kDown, 2},
        {"longitudinal_ticks_65d4d4",
         "Rolling window sum of the inputs, reported on rows whose input is positive.",
         "_dispatch_sum_upticks", kSumUpArgs, kSumUp},
        {"longitudinal_ticks_00a7b9",
         "Rolling window sum of absolute inputs, reported on rows whose input is negative.",
         "_dispatch_sum_downticks", kSumDownArgs, kSumDown},
        {"longitudinal_ticks_32db13", "Rolling ratio of uptick count / downtick count in window W.",
         "_dispatch_count_ratiotick", kUpDownArgs, kUpDown, 2},
        {"longitudinal_ticks_990a2f", "Rolling net tick count (upticks - downticks) in window W.",
         "_dispatch_count_nettick", kUpDownArgs, kUpDown, 2},
        {"longitudinal_ticks_f7599d",
         "Rolling relative strength index of relative changes in window W.", "_dispatch_rsi",
         kRsiArgs, kRsi, 3, kRsiTail, kRsiOwn, Step::counts_rows, kRsiUnlisted},
        {"longitudinal_ticks_834454",
         "Rolling sum of abs(new - prev) over window W. O(1) per ticker.",
         "_dispatch_turnover_rate", kTurnoverArgs, kTurnover, 2},
    };
    for (const TickOp& op : ops_) tick_operator(m, {delta_base, kDeltaKeys, kDeltaArrayKeys}, op);

    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    const char* const order[] = {
        "longitudinal_ticks_5132f3", "longitudinal_ticks_5a1c5b", "longitudinal_ticks_ccd3d6",
        "longitudinal_ticks_4b7891", "longitudinal_ticks_76c7e0", "longitudinal_ticks_65d4d4",
        "longitudinal_ticks_3382e9", "longitudinal_ticks_00a7b9", "longitudinal_ticks_92678b",
        "longitudinal_ticks_32db13", "longitudinal_ticks_990a2f", "longitudinal_ticks_789dc2",
        "longitudinal_ticks_567925", "longitudinal_ticks_3e033a", "longitudinal_ticks_c1fe64",
        "longitudinal_ticks_f7599d", "longitudinal_ticks_834454"};
    nb::dict table;
    for (const char* name : order) table[name] = sb::named_entry(kModule, name, f.window_schema());
    m.attr("TICK_ROTATIONS") = table;
}
