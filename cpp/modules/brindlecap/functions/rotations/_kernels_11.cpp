// Percent-change statistics: every row forms, per instrument, the percent
// change against the input W rows back, then a rolling statistic (mean,
// sample standard deviation, minimum, maximum, median) of the last W percent
// changes. Two layers of state: a raw ring of the last W inputs and a ring of
// the last W percent changes with a count of its valid values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "brindlecap/core/ops/rolling/pct_change.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/sorted_runs.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace pcs = brindlecap::ops::rolling::pct_change;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;
namespace sb = brindlecap::py::streaming;
namespace sr = brindlecap::py::sorted_runs;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_11";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.stepfigures";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kDoc =
    "Longitudinal percent-change statistics: pct_change_mean, pct_change_std, "
    "pct_change_min, pct_change_max, pct_change_median.\n\n"
    "State has two layers: a raw ring of the last W inputs, from which the W-row percent "
    "change is formed, and a percent-change ring of the last W percent changes, from which "
    "the statistic is formed. A NaN percent change never enters an accumulator; a count of "
    "the valid percent changes per instrument decides whether an output is given.";

enum class Stat { mean, std, min, max, median };

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;

constexpr st::ScalarDecl kCounters[] = {{"raw_head", RG::non_negative},
                                        {"raw_count", RG::up_to_window},
                                        {"pct_head", RG::non_negative},
                                        {"pct_count", RG::up_to_window}};
// Both rings and the valid counts, then each statistic's own: the running
// sums of the mean (and of the standard deviation) or the sorted runs.
constexpr st::ArrayDecl kArrays[] = {
    {"raw_ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"pct_ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, kNaN},
    {"nobs_in_pct", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"running_sum", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"running_sum_sq", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"sorted_data", DT::f64, 2, {EX::columns, EX::window}, RG::any, 0.0},
    {"sorted_lens", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0}};
const st::Layout kLayout{kArrays, kCounters};

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

// A (rows, cols) matrix buffer holding at least rows * cols elements.
void check_matrix(const bp::BufferView& b, const char* what, std::int64_t rows, std::int64_t cols) {
    if (rows < 1) bp::raise(bp::ValueError(), "W must be at least 1");
    if (cols > 0 && rows > b.total() / cols) {
        bp::raise(bp::ValueError(), bp::Message() << what << " holds " << (long long)b.total()
                                                  << " elements, fewer than W * N");
    }
}

// The entry points' parameters. All but pct, evicted, has_evicted, out, W, N
// and stat_code are state keys: the statistic step hands the instance's own.
constexpr const char* kMeanArgs[] = {
    "pct", "evicted", "has_evicted", "running_sum", "nobs_in_pct", "out", "pct_count", "W", "N"};
constexpr const char* kStdArgs[] = {
    "pct",         "evicted", "has_evicted", "running_sum", "running_sum_sq",
    "nobs_in_pct", "out",     "pct_count",   "W",           "N"};
// What the order statistics' entries take: the statistic's code is read once
// N is checked.
constexpr sb::Arg kF = sb::Arg::f64, kI = sb::Arg::i64, kRing = sb::Arg::f64_ring,
                  kInt = sb::Arg::integer;
constexpr sb::ArgDecl kDenseArgs[] = {{"pct", kF}, {"pct_ring", kRing}, {"nobs_in_pct", kI},
                                      {"out", kF}, {"pct_count", kInt}, {"W", kInt},
                                      {"N", kInt}};
constexpr sb::ArgDecl kSortedEntryArgs[] = {{"pct", kF},
                                            {"evicted", kF},
                                            {"has_evicted", sb::Arg::flag},
                                            {"sorted_data", kRing},
                                            {"sorted_lens", kI},
                                            {"out", kF},
                                            {"W", kInt},
                                            {"N", kInt},
                                            {"stat_code", sb::Arg::unread}};
constexpr auto kSortedArgs = sb::arg_names(kSortedEntryArgs);

// The statistic step over the named state: the running sums of the mean
// (running_sum) or of the standard deviation (and running_sum_sq), else the
// sorted runs, whose order statistic `code` names.
void statistic_row(const sb::Views& v, const double* pct, const double* ev, bool has,
                   std::int64_t count, double* out, int code) {
    double *sum = v.f64("running_sum"), *sq = v.f64("running_sum_sq");
    const auto* nobs = v.get<std::int64_t>("nobs_in_pct");
    if (sq) {
        pcs::std_row(pct, ev, has, sum, sq, nobs, out, count, v.n);
    } else if (sum) {
        pcs::mean_row(pct, ev, has, sum, nobs, out, count, v.n);
    } else {
        pcs::sorted_row(pct, ev, has, v.f64("sorted_data"), v.get<std::int64_t>("sorted_lens"), out,
                        v.n, v.w, code);
    }
}

// The entry of a running-sum statistic: the buffers bound by their parameter
// names and checked against N, then the eviction flag and the valid row
// count.
constexpr const char* kSumsRead[] = {"has_evicted", "pct_count"};
constexpr sb::EntryDecl kSumsDecl{{}, {}, sb::Rings::whole, kSumsRead};

template <std::size_t N>
void def_sums_entry(nb::module_& m, const char* name, const char* const (&names)[N]) {
    sb::def_entry(m, name, names, [&names](const std::array<nb::handle, N>& a) {
        const sb::EntryViews e(kLayout, names, kSumsDecl, a.data());
        const bool has = bp::truthy(a[2]);
        const std::int64_t count = rp::int64_of(a[N - 3]);
        const sb::Views v = e.views();
        rp::run_row_unlocked(
            v.n, [&] { statistic_row(v, v.f64("pct"), v.f64("evicted"), has, count, e.out(), 0); });
    });
}

void def_kernels(nb::module_& m) {
    def_sums_entry(m, "_dispatch_pct_change_mean", kMeanArgs);
    def_sums_entry(m, "_dispatch_pct_change_std", kStdArgs);
    const struct {
        const char* name;
        int code;
    } dense[] = {{"_dispatch_pct_change_min", 0},
                 {"_dispatch_pct_change_max", 1},
                 {"_dispatch_pct_change_median", 2}};
    for (const auto& d : dense) {
        const int code = d.code;
        sb::taken_entry(m, d.name, kDenseArgs, [code](const sb::TakenArgs& a) {
            const std::int64_t count = a.integer(4), w = a.integer(5);
            const std::int64_t cols =
                sb::columns_of(a.integer(6), {&a.view(0), &a.view(2), &a.view(3)});
            check_matrix(a.view(1), "pct_ring", w, cols);
            std::vector<double> scratch;
            if (code == 2 && count >= 1 && cols > 0) scratch.resize((std::size_t)w);
            rp::run_row_unlocked(cols, [&] {
                pcs::dense_row(a.f64(0), a.f64(1), a.i64(2), a.f64(3), count, w, cols, code,
                               scratch.data());
            });
        });
    }
    sb::taken_entry(m, "_dispatch_pct_change_sorted", kSortedEntryArgs, [](const sb::TakenArgs& a) {
        const std::int64_t w = a.integer(6);
        const std::int64_t cols =
            sb::columns_of(a.integer(7), {&a.view(0), &a.view(1), &a.view(4), &a.view(5)});
        const int code = (int)std::clamp<std::int64_t>(rp::int64_of(a.raw(8)), 0, 2);
        check_matrix(a.view(3), "sorted_data", w, cols);
        rp::run_row_unlocked(cols, [&] {
            pcs::sorted_row(a.f64(0), a.f64(1), a.flag(2), a.f64(3), a.i64(4), a.f64(5), cols, w,
                            code);
        });
    });
    m.def("_fast_median_axis0", &sr::fast_median_axis0, nb::arg("arr").none(), nb::arg("W").none(),
          "Median along axis 0 for a dense (W, N) active pct window.");
}

// ------------------------------------------------------------------ row flow

// One of the two rings: its state key and the instance attributes of its
// counters.
struct Ring {
    const char* key;
    const char* head;
    const char* count;
};
constexpr Ring kRaw{"raw_ring", "_raw_head", "_raw_count"};
constexpr Ring kPct{"pct_ring", "_pct_head", "_pct_count"};

// The counters of one ring, read from the instance and checked.
rp::Counters counters_of(nb::handle self, const Ring& r, std::int64_t w) {
    rp::Counters c{rp::int64_attr(self, r.head), rp::int64_attr(self, r.count)};
    rp::check_counters(c, w);
    return c;
}

// The ring's counters advanced past one row, on the instance; the new count.
std::int64_t advance(nb::handle self, const Ring& r, const rp::Counters& c, std::int64_t w) {
    const std::int64_t held = std::min(c.count + 1, w);
    nb::setattr(self, r.head, nb::int_(c.head + 1));
    nb::setattr(self, r.count, nb::int_(held));
    return held;
}

// A Python-level step on one ring: the instance's window and capacity, the
// ring's counters, the row `what` (a float64 vector of at least N values)
// and the ring's data, each checked in that order.
struct RingStep {
    std::int64_t w, n;
    rp::Counters c;
    bp::BufferView row;
    rot::KeepAlive keep;
    double* ring;

    RingStep(nb::handle self, const Ring& r, nb::handle x, const char* what) {
        rp::window_and_columns(self.ptr(), w, n);
        c = counters_of(self, r, w);
        row = bp::BufferView::take(x, Kind::f64, what);
        sb::columns_of(n, {&row});
        ring = sb::instance_data<double>(self.ptr(), kLayout, r.key, w, n, keep);
    }
    bool full() const { return c.count == w; }
    std::int64_t slot() const { return rl::slot_of(c.head, w); }
};

// The state a row step binds: both rings, the valid counts and the
// statistic's arrays.
#define RINGS "raw_ring", "pct_ring", "nobs_in_pct"
constexpr const char* kMeanBound[] = {RINGS, "running_sum"};
constexpr const char* kStdBound[] = {RINGS, "running_sum", "running_sum_sq"};
constexpr const char* kSortedBound[] = {RINGS, "sorted_data", "sorted_lens"};
#undef RINGS
constexpr sb::ViewsDecl kMeanRow{kLayout, kMeanBound};
constexpr sb::ViewsDecl kStdRow{kLayout, kStdBound};
constexpr sb::ViewsDecl kSortedRow{kLayout, kSortedBound};

nb::object row_compute(nb::handle self, Stat stat, nb::handle args, nb::handle output_buf) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    const rp::Counters raw = counters_of(self, kRaw, w);
    const rp::Counters pc = counters_of(self, kPct, w);
    auto vx = bp::BufferView::take(ew::item(args, 0), Kind::f64, "x");
    auto vo = bp::BufferView::take(output_buf, Kind::f64, "output_buf");
    sb::columns_of(n, {&vx, &vo});
    const sb::ViewsDecl& d = stat == Stat::mean  ? kMeanRow
                             : stat == Stat::std ? kStdRow
                                                 : kSortedRow;
    sb::ViewsParams p;
    rot::KeepAlive keep;
    sb::bind_views(self.ptr(), d, {}, p, keep);
    const sb::Views v{d.arrays, p.data, {}, p.scalars, nullptr, n, w, 0, 0};
    // Everything is checked: from here on the row cannot fail half-way.
    std::vector<double> pct((std::size_t)n), evicted((std::size_t)n, 0.0);
    const bool raw_full = raw.count == w;
    pcs::pct_change_row(vx.f64(), v.f64("raw_ring"), pct.data(), n, rl::slot_of(raw.head, w),
                        raw_full);
    advance(self, kRaw, raw, w);
    if (!raw_full) {
        std::fill(vo.f64(), vo.f64() + n, kNaN);
        return nb::int_(0);
    }
    const bool pct_full = pc.count == w;
    pcs::insert_pct_row(pct.data(), v.f64("pct_ring"), v.get<std::int64_t>("nobs_in_pct"),
                        evicted.data(), n, rl::slot_of(pc.head, w), pct_full);
    const std::int64_t count = advance(self, kPct, pc, w);
    const int code = stat == Stat::min ? 0 : stat == Stat::max ? 1 : 2;
    rp::run_row_unlocked(
        n, [&] { statistic_row(v, pct.data(), evicted.data(), pct_full, count, vo.f64(), code); });
    return nb::int_(0);
}

// ------------------------------------------------------------------ row steps

// The row's percent changes (a new vector), or None while the raw ring has
// not yet held W rows; x is stored either way.
nb::object compute_pct_change(nb::handle self, nb::handle x) {
    const RingStep s(self, kRaw, x, "x");
    nb::object pct = bp::np::full(nb::int_(s.n), kNaN, "float64");
    auto vp = bp::BufferView::take(pct, Kind::f64, "pct");
    pcs::pct_change_row(s.row.f64(), s.ring, vp.f64(), s.n, s.slot(), s.full());
    advance(self, kRaw, s.c, s.w);
    return s.full() ? pct : nb::none();
}

// Writes pct into the percent-change ring; (slot, evicted row or None).
nb::object insert_pct(nb::handle self, nb::handle pct) {
    RingStep s(self, kPct, pct, "pct");
    auto* nobs =
        sb::instance_data<std::int64_t>(self.ptr(), kLayout, "nobs_in_pct", s.w, s.n, s.keep);
    nb::object evicted = bp::np::full(nb::int_(s.n), 0.0, "float64");
    auto ve = bp::BufferView::take(evicted, Kind::f64, "evicted");
    pcs::insert_pct_row(s.row.f64(), s.ring, nobs, ve.f64(), s.n, s.slot(), s.full());
    advance(self, kPct, s.c, s.w);
    return nb::make_tuple(s.slot(), s.full() ? evicted : nb::none());
}

// The statistic step of an operator through its entry point, on the
// instance's accumulators, counts and output buffer.
void compute_stat(nb::handle self, Stat stat, nb::handle pct, nb::handle evicted) {
    struct Entry {
        const char* name;
        std::span<const char* const> args;
    };
    static const Entry kEntries[] = {{"_dispatch_pct_change_mean", kMeanArgs},
                                     {"_dispatch_pct_change_std", kStdArgs},
                                     {"_dispatch_pct_change_sorted", kSortedArgs}};
    const bool sorted = (int)stat >= 2;
    const Entry& e = kEntries[sorted ? 2 : (int)stat];
    const bool flag = !evicted.is_none();
    nb::object n = nb::getattr(self, "_n_alloc");
    nb::object ev = flag ? nb::borrow(evicted) : rp::zeros(n, "float64");
    nb::object out = nb::getattr(self, "_output_buf");
    nb::object w = nb::getattr(self, "window");
    nb::object has = nb::bool_(flag);
    nb::object code = sorted ? nb::getattr(self, "_stat_code") : nb::none();
    sb::call_named(bp::module_attr(kModule, e.name), self, kLayout, e.args,
                   {{"pct", pct},
                    {"evicted", ev},
                    {"has_evicted", has},
                    {"out", out},
                    {"W", w},
                    {"N", n},
                    {"stat_code", code}});
}

Stat stat_of(nb::handle self);

// The keys of each class level, in the order they are allocated and reset.
constexpr const char* kBaseKeys[] = {"raw_ring", "raw_head",  "raw_count",  "pct_ring",
                                     "pct_head", "pct_count", "nobs_in_pct"};
constexpr const char* kBaseState[] = {"raw_ring", "pct_ring",  "raw_head",   "raw_count",
                                      "pct_head", "pct_count", "nobs_in_pct"};
constexpr const char* kBaseArrays[] = {"raw_ring", "pct_ring", "nobs_in_pct"};
constexpr const char* kMeanKeys[] = {"running_sum"};
constexpr const char* kStdKeys[] = {"running_sum", "running_sum_sq"};
constexpr const char* kSortedKeys[] = {"sorted_data", "sorted_lens"};
// The statistic's own constructor parameter, kept as _window_agg.
constexpr sb::Defaulted kWindowAgg[] = {{"window_agg", 0, true}};

void reset_base(nb::handle self) { sb::reset(self, kLayout, kBaseKeys); }

// The sorted rows from the percent-change ring: each column's valid values,
// ascending.
void rebuild_sorted(nb::handle self) { sr::rebuild(self, "_pct_ring", nullptr); }

struct Spec {
    const char* name;
    Stat stat;
    const char* doc = nullptr;
};

nb::object make_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_DeltaStatsBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kBaseState});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kBaseArrays});
    nb::dict fills;
    fills["pct_ring"] = nb::float_(kNaN);
    ns["_RESIZE_FILL_VALUES"] = fills;
    ns["__init__"] = sb::window_init(m, q, mixin, kLayout, kBaseKeys);
    ns["min_periods"] = rp::read_only(ew::method(m, q, "min_periods", [](nb::handle self) {
        return nb::object(nb::getattr(self, "window") + nb::int_(1));
    }));
    ns["_compute_stat"] = ew::method(
        m, q, "_compute_stat",
        [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
            bp::raise(bp::RuntimeError(),
                      "_DeltaStatsBase._compute_stat must be implemented by a "
                      "concrete function-domain class");
        },
        nb::arg("pct").none(), nb::arg("pos").none(), nb::arg("evicted").none());
    ns["_compute_pct_change"] =
        ew::method(m, q, "_compute_pct_change", &compute_pct_change, nb::arg("x").none(),
                   "Insert x into raw ring, compute pct_change if buffer is full.");
    ns["_insert_pct"] = ew::method(m, q, "_insert_pct", &insert_pct, nb::arg("pct").none(),
                                   "Insert pct_change value into pct ring.");
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) { reset_base(self); });
    return rp::define_class(m, q, mixin, ns,
                            "Base for compound pct_change -> rolling stat rotations.\n\n"
                            "State: a raw ring of the last W inputs and a ring of the last W "
                            "percent changes with the count of its valid values.");
}

// The row methods of a statistic level: __init__ (the parent's, then
// window_agg kept and the level's own keys allocated), compute, _reset and
// _compute_stat, for the statistic `stat` (or, for the sorted level, the one
// its instance's _stat_code names).
void statistic_methods(nb::module_& m, const char* q, nb::handle parent, nb::dict ns,
                       std::span<const char* const> own, std::optional<Stat> stat) {
    auto which = [stat](nb::handle self) { return stat ? *stat : stat_of(self); };
    nb::object parent_init = nb::borrow(parent).attr("__init__");
    ns["__init__"] =
        sb::init_method(m, q, kWindowAgg,
                        [parent_init, own](nb::handle self, nb::handle window, nb::handle n_alloc,
                                           const std::array<nb::handle, 1>& agg) {
                            parent_init(self, window, n_alloc);
                            nb::setattr(self, "_window_agg", agg[0]);
                            sb::allocate(self, kLayout, own, window, n_alloc);
                        });
    ns["_compute_stat"] = ew::method(
        m, q, "_compute_stat",
        [which](nb::handle self, nb::handle pct, nb::handle, nb::handle evicted) {
            compute_stat(self, which(self), pct, evicted);
        },
        nb::arg("pct").none(), nb::arg("pos").none(), nb::arg("evicted").none());
    ns["_reset"] = sb::reset_after(m, q, parent, kLayout, own);
    ns["compute"] = ew::method(
        m, q, "compute",
        [which](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
                nb::handle) { return row_compute(self, which(self), args, output_buf); },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
}

nb::object define(nb::module_& m, nb::handle base, const Spec& s) {
    nb::dict ns = sb::operator_ns(s.name);
    const bool sums = s.stat == Stat::mean || s.stat == Stat::std;
    using Keys = std::span<const char* const>;
    const Keys own = s.stat == Stat::std ? Keys(kStdKeys) : Keys(kMeanKeys);
    if (sums) {
        ns["_STATE_KEYS"] = sb::key_tuple({kBaseState, own});
        ns["_ARRAY_KEYS"] = sb::key_tuple({kBaseArrays, own});
    }
    if (s.stat == Stat::std) {
        ns["min_periods"] = rp::read_only(ew::method(m, s.name, "min_periods", [](nb::handle self) {
            return nb::object(nb::getattr(self, "window") + nb::int_(2));
        }));
    } else if (!sums) {
        ns["_stat_code"] = s.stat == Stat::min ? 0 : s.stat == Stat::max ? 1 : 2;
    }
    if (sums) statistic_methods(m, s.name, base, ns, own, s.stat);
    ns["batch_reference"] = rp::batch_reference_method(m, s.name, kReferences);
    nb::object cls = rp::define_class(m, s.name, base, ns, s.doc);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

Stat stat_of(nb::handle self) {
    const std::int64_t code = rp::int64_attr(self, "_stat_code");
    return code == 0 ? Stat::min : code == 1 ? Stat::max : Stat::median;
}

nb::object make_sorted_base(nb::module_& m, nb::handle base) {
    const char* q = "_SortedPctChangeStatBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kBaseState, kSortedKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kBaseArrays});
    ns["_stat_code"] = 2;
    statistic_methods(m, q, base, ns, kSortedKeys, std::nullopt);
    ns["_rebuild_sorted"] = ew::method(m, q, "_rebuild_sorted", &rebuild_sorted);
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [](nb::handle self, nb::handle state) { sr::restore(self, state, "_pct_ring", nullptr); },
        nb::arg("state").none());
    ns["resize"] = ew::method(m, q, "resize", &sr::grow, nb::arg("new_N_alloc").none());
    nb::object cls = rp::define_class(m, q, base, ns);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_11, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);
    m.attr("math") = bp::math();
    def_kernels(m);

    nb::dict schema = rp::window_schema();
    schema["window_agg"] =
        sb::schema_entry("int", nb::int_(1), nb::int_(1), nb::int_(rp::kMaxWindow));
    // The operators in table order: the running-sum statistics under the
    // base, the order statistics under the sorted base.
    nb::dict table;
    auto add = [&](nb::handle parent, const Spec& s) {
        define(m, parent, s);
        table[s.name] = sb::named_entry(kModule, s.name, schema, "window_agg", nb::none());
    };
    nb::object base = make_base(m, f.mixin());
    add(base, {"longitudinal_stepfigures_e0d868", Stat::mean});
    add(base, {"longitudinal_stepfigures_9c0a07", Stat::std});
    nb::object sorted = make_sorted_base(m, base);
    add(sorted, {"longitudinal_stepfigures_339967", Stat::min,
                 "Rolling min of pct_change values over window W."});
    add(sorted, {"longitudinal_stepfigures_f6e00f", Stat::max,
                 "Rolling max of pct_change values over window W."});
    add(sorted, {"longitudinal_stepfigures_dd80dc", Stat::median,
                 "Rolling median of pct_change values over window W."});
    m.attr("_WINDOW_SCHEMA") = schema;
    m.attr("STEPFIGURES_ROTATIONS") = table;
}
