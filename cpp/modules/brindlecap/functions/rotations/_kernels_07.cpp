// Delta operators: each instrument's current input against its own past.
// Five look-back operators compare it with the input W rows back and
// propagate NaN strictly (either value NaN gives NaN); four compare it with a
// rolling statistic of the last W rows (mean, median, minimum, maximum) with a
// minimum of one observation (a valid input always gives a number, NaN inputs
// stay out of the window's values).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "brindlecap/core/ops/rolling/deltas.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/sorted_runs.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace dl = brindlecap::ops::rolling::deltas;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;
namespace sb = brindlecap::py::streaming;
namespace sr = brindlecap::py::sorted_runs;

namespace {

constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.deltas";
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_07";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kDoc =
    "Longitudinal delta rotations: each instrument's current input against its own past.\n\n"
    "Missing values: the look-back operators (pct change, difference, log return, log1p of "
    "the absolute difference, signed log1p difference) propagate NaN strictly, an output "
    "being NaN when the current value or the value W rows back is NaN. The operators "
    "against a rolling statistic (mean, median, minimum, maximum delta) follow rolling "
    "operations with a minimum of one observation: a valid input always gives a number, a "
    "NaN input gives NaN and stays out of the window's values.";

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;

// A grown column of the look-back ring holds NaN: the new instrument has no
// input W rows back, so its first W outputs are NaN rather than a change
// against an invented zero.
constexpr st::ArrayDecl kLookbackArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, kNaN}};
constexpr st::ScalarDecl kLookbackScalars[] = {
    {"head", RG::non_negative}, {"count", RG::up_to_window}, {"total_steps", RG::non_negative}};
const st::Layout kLookbackLayout{kLookbackArrays, kLookbackScalars};

constexpr st::ArrayDecl kSortedArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"valid_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"nobs", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"sorted_data", DT::f64, 2, {EX::columns, EX::window}, RG::any, 0.0},
    {"sorted_lens", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0}};
constexpr st::ScalarDecl kCounters[] = {{"head", RG::non_negative}, {"count", RG::up_to_window}};
const st::Layout kSortedLayout{kSortedArrays, kCounters};

// The mean delta's state: the accumulator base's window and a running sum.
constexpr st::ArrayDecl kMeanArrays[] = {
    kSortedArrays[0],
    kSortedArrays[1],
    kSortedArrays[2],
    {"running_sum", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0}};
const st::Layout kMeanLayout{kMeanArrays, kCounters};

// The state keys of each class.
constexpr const char* kRing[] = {"ring"};
constexpr const char* kLookbackKeys[] = {"ring", "head", "count", "total_steps"};
constexpr const char* kCounterKeys[] = {"head", "count", "total_steps"};
constexpr const char* kMeanState[] = {"ring", "valid_ring", "running_sum", "nobs", "head", "count"};
constexpr const char* kMeanOwn[] = {"running_sum"};
constexpr const char* kSortedState[] = {"ring",        "valid_ring", "nobs", "sorted_data",
                                        "sorted_lens", "head",       "count"};
constexpr const char* kSortedOwn[] = {"sorted_data", "sorted_lens"};

// ------------------------------------------------------------------ rows

// Every row reads its state by key, bound by the entry points from their
// arguments and by the row steps from the instance.

using dl::Delta;

// The look-back entries take the input W rows back as their second input.
template <Delta d>
void delta_row(const sb::Views& v, const double* x, double* out) {
    dl::delta_row<d>(x, v.y, out, v.n);
}

template <std::size_t K>
rl::Window<K> window_of(const sb::Views& v, const std::array<double*, K>& acc) {
    return {v.f64("ring"),
            v.get<std::uint8_t>("valid_ring"),
            v.get<std::int64_t>("nobs"),
            acc,
            v.n,
            v.w,
            v.pos,
            v.count};
}

void mean_row(const sb::Views& v, const double* x, double* out) {
    dl::mean_delta_row(window_of<1>(v, {v.f64("running_sum")}), x, out);
}

void sorted_row(const sb::Views& v, const double* x, double* out, int code) {
    dl::sorted_delta_row(window_of<0>(v, {}), x, out, v.f64("sorted_data"),
                         v.get<std::int64_t>("sorted_lens"), code);
}

template <int code>
void sorted_row(const sb::Views& v, const double* x, double* out) {
    sorted_row(v, x, out, code);
}

// With columns, the window is bounded by the ring's checked size (W * N).
template <int code>
void scan_row(const sb::Views& v, const double* x, double* out) {
    std::vector<double> scratch(code == 2 && v.n > 0 ? (std::size_t)v.w : 0);
    dl::scan_delta_row(window_of<0>(v, {}), x, out, code, scratch.data());
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

// The entry points' parameters.
constexpr const char* kDeltaArgs[] = {"x", "old", "out", "N"};
constexpr const char* kWindowArgs[] = {"x", "ring", "valid_ring", "nobs", "out",
                                       "N", "W",    "pos",        "count"};
constexpr const char* kMeanArgs[] = {"x",   "ring", "valid_ring", "rsum", "nobs",
                                     "out", "N",    "W",          "pos",  "count"};
constexpr sb::Alias kRsum[] = {{"rsum", "running_sum"}};
constexpr sb::EntryDecl kMeanDecl{kRsum};
constexpr const char* kSortedArgs[] = {"x",           "ring",        "valid_ring", "nobs",
                                       "sorted_data", "sorted_lens", "out",        "N",
                                       "W",           "pos",         "count",      "stat_code"};
// The statistic's code is read once the buffers are checked.
constexpr const char* kStatCode[] = {"stat_code"};
constexpr sb::EntryDecl kSortedDecl{{}, {}, sb::Rings::whole, kStatCode};

void def_kernels(nb::module_& m) {
    m.def("_fast_median_axis0", &sr::fast_median_axis0, nb::arg("arr").none(), nb::arg("W").none(),
          "Median along axis 0 for a dense (W, N) window.");
    const st::Layout &L = kLookbackLayout, &S = kSortedLayout;
    sb::views_entry<&delta_row<Delta::pct_change>>(m, L, "_dispatch_pct_change", kDeltaArgs);
    sb::views_entry<&delta_row<Delta::difference>>(m, L, "_dispatch_difference", kDeltaArgs);
    sb::views_entry<&delta_row<Delta::log_return>>(m, L, "_dispatch_log_return", kDeltaArgs);
    sb::views_entry<&delta_row<Delta::log1p_abs_diff>>(m, L, "_dispatch_log1p_abs_diff",
                                                       kDeltaArgs);
    sb::views_entry<&delta_row<Delta::signed_log1p_diff>>(m, L, "_dispatch_signed_log1p_diff",
                                                          kDeltaArgs);
    sb::views_entry<&mean_row>(m, kMeanLayout, "_dispatch_mean_delta", kMeanArgs, kMeanDecl);
    sb::views_entry<&scan_row<2>>(m, S, "_dispatch_median_delta", kWindowArgs);
    sb::views_entry<&scan_row<0>>(m, S, "_dispatch_min_delta", kWindowArgs);
    sb::views_entry<&scan_row<1>>(m, S, "_dispatch_max_delta", kWindowArgs);
    sb::def_entry(m, "_dispatch_sorted_delta", kSortedArgs,
                  [](const std::array<nb::handle, 12>& a) {
                      const sb::EntryViews e(kSortedLayout, kSortedArgs, kSortedDecl, a.data());
                      const std::int64_t code = rp::int64_of(a[11]);
                      const sb::Views v = e.views();
                      rp::run_row_unlocked(v.n, [&] {
                          sorted_row(v, e.x(), e.out(), code == 1 ? 1 : code ? 2 : 0);
                      });
                  });
}

// ------------------------------------------------------------------ row flow

// The row's input and output buffers and the column count N of the call,
// checked against the instance's capacity.
struct RowIO {
    bp::BufferView x, out;
    std::int64_t n;
};

RowIO row_io(nb::handle args, nb::handle output_buf, nb::handle n_obj, std::int64_t cap) {
    RowIO io{bp::BufferView::take(ew::item(args, 0), Kind::f64, "x"),
             bp::BufferView::take(output_buf, Kind::f64, "output_buf"), rp::int64_of(n_obj)};
    if (io.n > cap) bp::raise(bp::ValueError(), "N exceeds the allocated columns");
    sb::columns_of(io.n, {&io.x, &io.out});
    return io;
}

template <Delta d>
nb::object lookback_compute(nb::handle self, nb::handle args, nb::handle output_buf,
                            nb::handle n_obj) {
    std::int64_t w, cap;
    rp::window_and_columns(self.ptr(), w, cap);
    rp::Counters c{rp::int64_attr(self, "_head"), rp::int64_attr(self, "_count")};
    rp::check_counters(c, w);
    const std::int64_t total = rp::int64_attr(self, "_total_steps");
    if (total < 0) bp::raise(bp::ValueError(), "_total_steps must not be negative");
    rp::check_step(total, "_total_steps");
    RowIO io = row_io(args, output_buf, n_obj, cap);
    if (io.x.total() != cap) {
        bp::raise(bp::ValueError(), bp::Message() << "the row holds " << (long long)io.x.total()
                                                  << " values, the ring " << (long long)cap);
    }
    rot::KeepAlive keep;
    auto* ring =
        static_cast<double*>(rp::instance_array(self.ptr(), "_ring", DT::f64, w, cap, keep));
    double* slot = ring + rl::slot_of(c.head, w) * cap;
    // the look-back is read before the row overwrites its slot (window 1)
    std::vector<double> old(slot, slot + cap);
    std::copy(io.x.f64(), io.x.f64() + cap, slot);
    nb::setattr(self, "_head", nb::int_(c.head + 1));
    nb::setattr(self, "_count", nb::int_(std::min(c.count + 1, w)));
    nb::setattr(self, "_total_steps", nb::int_(total + 1));
    if (total + 1 > w) {
        rp::run_row_unlocked(io.n,
                             [&] { dl::delta_row<d>(io.x.f64(), old.data(), io.out.f64(), io.n); });
    } else {
        std::fill(io.out.f64(), io.out.f64() + io.out.total(), kNaN);
    }
    return nb::int_(0);
}

// The state a row step of an accumulator-based instance binds.
constexpr const char* kMeanBound[] = {"ring", "valid_ring", "nobs", "running_sum"};
constexpr const char* kSortedBound[] = {"ring", "valid_ring", "nobs", "sorted_data", "sorted_lens"};
constexpr sb::ViewsDecl kMeanStateDecl{kMeanLayout, kMeanBound};
constexpr sb::ViewsDecl kSortedStateDecl{kSortedLayout, kSortedBound};

// The row `Fn` of an accumulator-based instance on its own state, then the
// window advanced.
template <const sb::ViewsDecl& D, sb::ViewsRowFn Fn>
nb::object window_compute(nb::handle self, nb::handle args, nb::handle output_buf,
                          nb::handle n_obj) {
    const rp::Counters c{rp::int64_attr(self, "_head"), rp::int64_attr(self, "_count")};
    sb::ViewsParams p;
    rot::KeepAlive keep;
    sb::bind_views(self.ptr(), D, c, p, keep);
    RowIO io = row_io(args, output_buf, n_obj, p.n);
    // the kernels address the rings at the capacity's stride
    if (io.n != p.n) bp::raise(bp::ValueError(), "N must equal the allocated columns");
    const sb::Views v{D.arrays, p.data, {}, p.scalars, nullptr, p.n, p.w, rl::slot_of(c.head, p.w),
                      c.count};
    rp::run_row_unlocked(io.n, [&] { Fn(v, io.x.f64(), io.out.f64()); });
    nb::setattr(self, "_head", nb::int_(c.head + 1));
    nb::setattr(self, "_count", nb::int_(std::min(c.count + 1, p.w)));
    return nb::int_(0);
}

nb::object sorted_compute(nb::handle self, nb::handle args, nb::handle out, nb::handle n) {
    const std::int64_t code = rp::int64_attr(self, "_stat_code");
    constexpr const sb::ViewsDecl& D = kSortedStateDecl;
    if (code == 0) return window_compute<D, &sorted_row<0>>(self, args, out, n);
    if (code == 1) return window_compute<D, &sorted_row<1>>(self, args, out, n);
    return window_compute<D, &sorted_row<2>>(self, args, out, n);
}

using Compute = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);

// ------------------------------------------------------------------ classes

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N): `fn(self,
// args, output_buf, N)`.
template <class F>
nb::object compute_method(nb::module_& m, const char* q, F fn) {
    return ew::compute_method(
        m, q, nullptr,
        [fn](nb::handle self, nb::handle args, nb::handle, nb::handle output_buf, nb::handle n) {
            return fn(self, args, output_buf, n);
        });
}

nb::object lookback_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_LookbackBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kLookbackKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kRing});
    nb::dict fills;
    fills["ring"] = nb::float_(kNaN);
    ns["_RESIZE_FILL_VALUES"] = fills;
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kw) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kw);
            // a fresh ring holds zeros; a grown column NaN (the declared fill)
            nb::setattr(self, "_ring", rp::zeros(nb::make_tuple(window, n_alloc), "float64"));
            sb::allocate(self, kLookbackLayout, kCounterKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = rp::read_only(ew::method(m, q, "min_periods", [](nb::handle self) {
        return nb::object(nb::getattr(self, "window") + nb::int_(1));
    }));
    ns["_get_lookback"] = ew::method(m, q, "_get_lookback", [](nb::handle self) {
        nb::object pos = nb::getattr(self, "_head") % nb::getattr(self, "window");
        return nb::getattr(self, "_ring")[pos].attr("copy")();
    });
    ns["_insert"] = ew::method(
        m, q, "_insert",
        [](nb::handle self, nb::handle x) {
            std::int64_t w, cap;
            rp::window_and_columns(self.ptr(), w, cap);
            const std::int64_t head = rp::int64_attr(self, "_head");
            if (head < 0 || head == INT64_MAX)
                bp::raise(bp::ValueError(), "_head must be a non-negative row counter");
            // Every counter checked before anything is written.
            const std::int64_t count = rp::check_step(rp::int64_attr(self, "_count"), "_count");
            const std::int64_t total =
                rp::check_step(rp::int64_attr(self, "_total_steps"), "_total_steps");
            nb::getattr(self, "_ring")[nb::int_(rl::slot_of(head, w))] = x;
            nb::setattr(self, "_head", nb::int_(head + 1));
            nb::setattr(self, "_count", nb::int_(std::min(count + 1, w)));
            nb::setattr(self, "_total_steps", nb::int_(total + 1));
        },
        nb::arg("x").none());
    ns["_lookback_ready"] = rp::read_only(ew::method(m, q, "_lookback_ready", [](nb::handle self) {
        return rp::int64_attr(self, "_total_steps") > rp::int64_attr(self, "window");
    }));
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) {
        nb::getattr(self, "_ring").attr("fill")(0.0);
        sb::reset(self, kLookbackLayout, kCounterKeys);
    });
    nb::object cls =
        rp::define_class(m, q, mixin, ns,
                         "Base for rotations that only need current value and W-step-ago value.\n\n"
                         "Self-contained ring buffer -- does NOT inherit from _AccumulatorBase.");
    bp::state::register_layout(cls, &kLookbackLayout);
    return cls;
}

nb::object operator_class(nb::module_& m, nb::handle base, const char* name, const char* doc,
                          nb::dict ns) {
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    return rp::define_class(m, name, base, ns, doc);
}

void rebuild_sorted(nb::handle self) { sr::rebuild(self, "_ring", "_valid_ring"); }

nb::object sorted_base(nb::module_& m, nb::handle acc) {
    const char* q = "_SortedDeltaBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kSortedState});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kRing});
    ns["_stat_code"] = 2;
    ns["__init__"] = sb::init_allocating(m, q, acc, kSortedLayout, kSortedOwn);
    ns["compute"] = compute_method(m, q, &sorted_compute);
    ns["_reset"] = sb::reset_after(m, q, acc, kSortedLayout, kSortedOwn);
    ns["_rebuild_sorted"] = ew::method(m, q, "_rebuild_sorted", &rebuild_sorted);
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [](nb::handle self, nb::handle state) { sr::restore(self, state, "_ring", "_valid_ring"); },
        nb::arg("state").none());
    ns["resize"] = ew::method(m, q, "resize", &sr::grow, nb::arg("new_N_alloc").none());
    nb::object cls = rp::define_class(
        m, q, acc, ns, "Maintains per-ticker sorted valid values for median/min/max deltas.");
    bp::state::register_layout(cls, &kSortedLayout);
    return cls;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_07, m) {
    sb::Family f(m, kModule, kReferences, kSortedLayout, kDoc);
    m.attr("math") = bp::math();
    nb::object acc =
        bp::module_attr("brindlecap.functions.rotations._kernels_09", "_AccumulatorBase");
    m.attr("_AccumulatorBase") = acc;
    def_kernels(m);

    nb::object lookback = lookback_base(m, f.mixin());
    const struct {
        const char* name;
        Compute compute;
        const char* doc;
    } lookbacks[] = {
        {"longitudinal_deltas_d02e4b", &lookback_compute<Delta::pct_change>,
         "Rolling percent change: (new - old) / old over window W."},
        {"longitudinal_deltas_6150f8", &lookback_compute<Delta::difference>,
         "Rolling difference: new - old over window W."},
        {"longitudinal_deltas_5f34f8", &lookback_compute<Delta::log_return>,
         "Rolling log return: log(new / old) over window W."},
        {"longitudinal_deltas_43f395", &lookback_compute<Delta::log1p_abs_diff>,
         "Rolling log1p(abs(new - old)) over window W."},
        {"longitudinal_deltas_a4bf48", &lookback_compute<Delta::signed_log1p_diff>,
         "Rolling sign(diff) * log1p(abs(diff)) over window W."},
    };
    for (const auto& e : lookbacks) {
        nb::dict ns = sb::operator_ns(e.name);
        ns["__init__"] = sb::init_allocating(m, e.name, lookback, kLookbackLayout, {});
        ns["compute"] = compute_method(m, e.name, e.compute);
        f.add_entry(operator_class(m, lookback, e.name, e.doc, ns), nullptr);
    }

    {
        const char* name = "longitudinal_deltas_bc10c9";
        nb::dict ns = sb::operator_ns(name);
        ns["_STATE_KEYS"] = sb::key_tuple({kMeanState});
        ns["_ARRAY_KEYS"] = sb::key_tuple({kRing, kMeanOwn});
        ns["__init__"] = sb::init_allocating(m, name, acc, kMeanLayout, kMeanOwn);
        ns["compute"] =
            compute_method(m, name, Compute(&window_compute<kMeanStateDecl, &mean_row>));
        ns["_reset"] = sb::reset_after(m, name, acc, kMeanLayout, kMeanOwn);
        f.add_entry(operator_class(m, acc, name,
                                   "Rolling mean delta: new - rolling_mean over window W.", ns),
                    nullptr);
    }

    nb::object sorted = sorted_base(m, acc);
    const struct {
        const char* name;
        int code;
        const char* doc;
    } order[] = {
        {"longitudinal_deltas_620f9f", 2, "Rolling median delta: new - rolling_median."},
        {"longitudinal_deltas_81091b", 0, "Rolling min delta: new - rolling_min."},
        {"longitudinal_deltas_5d2004", 1, "Rolling max delta: new - rolling_max."},
    };
    for (const auto& e : order) {
        nb::dict ns = sb::operator_ns(e.name);
        ns["_stat_code"] = e.code;
        f.add_entry(operator_class(m, sorted, e.name, e.doc, ns), nullptr);
    }

    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    f.publish("DELTA_ROTATIONS");
}
