// Windowed deviation and change rotations: the ring-buffer base shared by
// the module's windowed operators, mean and median absolute deviations from
// the window's mean or median, the absolute-to-mean ratio and the
// previous-change operators, with the module's family table. The kernels
// are the core's (ops/rolling/deviation.hpp); this file declares classes
// over them and checks every argument before a kernel runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/deviation.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/sorted_runs.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace dv = brindlecap::ops::rolling::deviation;
namespace sr = brindlecap::py::sorted_runs;
namespace st = brindlecap::ops::state;
namespace sb = brindlecap::py::streaming;
namespace nb = nanobind;

namespace {

using bp::classes::const_property;
using bp::classes::define_class;
using rp::int64_attr;
using sb::attr_of;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_02";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.tandemscan";

constexpr const char* kDoc =
    "Longitudinal O(W) operations -- sub-family 6f.\n\n"
    "Absolute deviations: mean absolute deviation from the rolling mean and from the rolling "
    "median, median absolute deviation from the rolling mean and from the rolling median "
    "(classic MAD).\n"
    "Ratio: the absolute value of the current input over the window's mean absolute value.\n"
    "Change tracking: the value before the previous change, the rows since it and the delta "
    "from it (mitigated O(1) change tracking).\n\n"
    "NaN rules: skip and renormalize over the valid samples of the window, with a floor of one "
    "valid sample; a missing current value gives NaN. The change-tracking operators freeze on "
    "NaN: a missing value changes neither the previous value nor the step count.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window;
constexpr st::Extent kN = st::Extent::columns;
constexpr double kNaNFill = __builtin_nan("");

constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"abs_ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"running_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_sq", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_abs", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"lower_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"sorted_data", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"sorted_lens", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"ring_t", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"valid_ring_t", st::DType::u8, 2, {kN, kW}, st::Range::flag, 0.0},
    {"per_inst_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"prev_value", st::DType::f64, 1, {kN, kN}, st::Range::any, kNaNFill},
    {"last_change_value", st::DType::f64, 1, {kN, kN}, st::Range::any, kNaNFill},
    {"last_change_timestep", st::DType::i64, 1, {kN, kN}, st::Range::any, -1.0},
    {"steps_since_change", st::DType::i64, 1, {kN, kN}, st::Range::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window},
                                       {"current_timestep", st::Range::non_negative}};
const st::Layout kLayout{kArrays, kScalars};
// The window's counters, reported after an operator's arrays.
constexpr const char* kCounters[] = {"head", "count"};

// ------------------------------------------------------------------ helpers

// ------------------------------------------------------------------ instance arrays

// An instance's window, capacity and counters, and its arrays checked
// against them before a kernel sees them.
struct Inst {
    nb::handle self;
    std::int64_t w = 1, n = 0, head = 0, count = 0, pos = 0;
    std::deque<rot::KeepAlive> keep;

    explicit Inst(nb::handle s) : self(s) {
        rp::window_and_columns(s.ptr(), w, n);
        head = int64_attr(s, "_head");
        count = int64_attr(s, "_count");
        if (count < 0 || count > w) {
            bp::raise(bp::ValueError(),
                      bp::Message() << "window counters out of range: _count=" << (long long)count
                                    << " for a window of " << (long long)w);
        }
        pos = rp::slot(head, w);
    }
    void* arr(const char* key, st::DType d, long long rows, long long cols) {
        return rp::instance_array(self.ptr(), attr_of(key).c_str(), d, rows, cols,
                                  keep.emplace_back());
    }
    // A declared state array, checked against its declared element type and
    // extents.
    template <class T>
    T* get(const char* key) {
        return sb::instance_data<T>(self.ptr(), kLayout, key, w, n, keep.emplace_back());
    }
    dv::Ring ring_view() {
        return {get<double>("ring"),
                get<std::uint8_t>("valid_ring"),
                get<double>("running_sum"),
                get<std::int64_t>("nobs"),
                n,
                w,
                pos,
                count};
    }
    void advance() {
        nb::setattr(self, "_head", nb::int_(head + 1));
        nb::setattr(self, "_count", nb::int_(count + 1 < w ? count + 1 : w));
    }
};

using Kind = bp::BufferView::Kind;

bp::BufferView row_view(nb::handle o, const char* what, std::int64_t n) {
    auto v = bp::BufferView::take(o, Kind::f64, what);
    bp::require_length(v, (Py_ssize_t)n, what);
    return v;
}

// ------------------------------------------------------------------ module-level kernels

// The arguments of a kernel entry point, by position or by name: every
// buffer's element type and dimensions as the state layout declares it (a
// name it does not declare is a float64 vector: x, out, a scratch row), then
// N, W (and pos, count, the timestep or a code), then every length before
// any kernel runs: W * N elements for a two-dimensional array, W for a
// scratch row, N for any other.
enum class Ints { nw, nwpc, nwt, nwc, nwpcc };

struct Entry {
    std::deque<bp::BufferView> views;
    std::vector<void*> p;
    std::int64_t n = 0, w = 1, pos = 0, count = 0, t = 0;
    int code = 0;

    double* f(std::size_t k) const { return (double*)p[k]; }
    std::uint8_t* u(std::size_t k) const { return (std::uint8_t*)p[k]; }
    std::int64_t* i(std::size_t k) const { return (std::int64_t*)p[k]; }
};

int code_of(nb::handle o) {
    const std::int64_t v = rp::int64_of(o);
    if (v < INT32_MIN || v > INT32_MAX) bp::raise(PyExc_OverflowError, "code out of range");
    return (int)v;
}

void bind_entry(Entry& e, const char* fname, nb::args args, nb::kwargs kwargs,
                std::initializer_list<const char*> arrays, Ints ints,
                const char* code_name = "stat_code") {
    std::vector<const char*> names;
    for (const char* a : arrays) names.push_back(a);
    names.push_back("N");
    names.push_back("W");
    if (ints == Ints::nwpc || ints == Ints::nwpcc) {
        names.push_back("pos");
        names.push_back("count");
    } else if (ints == Ints::nwt) {
        names.push_back("current_timestep");
    }
    if (ints == Ints::nwc || ints == Ints::nwpcc) names.push_back(code_name);
    std::vector<nb::handle> h(names.size());
    sb::gather(fname, args, kwargs, names, h.data());
    std::size_t k = 0;
    for (const char* a : arrays) {
        const st::ArrayDecl* d = st::find_array(kLayout, a);
        e.views.push_back(bp::BufferView::take(h[k++], d ? sb::buffer_kind(d->dtype) : Kind::f64, a,
                                               d ? d->ndim : 1));
    }
    e.n = rp::int64_of(h[k]);
    e.w = rp::int64_of(h[k + 1]);
    if (ints == Ints::nwpc || ints == Ints::nwpcc) {
        e.pos = rp::int64_of(h[k + 2]);
        e.count = rp::int64_of(h[k + 3]);
        if (ints == Ints::nwpcc) e.code = code_of(h[k + 4]);
    } else if (ints == Ints::nwt) {
        e.t = rp::int64_of(h[k + 2]);
    } else if (ints == Ints::nwc) {
        e.code = code_of(h[k + 2]);
    }
    if (e.n < 0 || e.w < 1 || e.pos < 0 || e.pos >= e.w || e.count < 0 || e.count > e.w) {
        bp::raise(bp::ValueError(),
                  bp::Message() << "N=" << (long long)e.n << ", W=" << (long long)e.w
                                << ", pos=" << (long long)e.pos << ", count=" << (long long)e.count
                                << " do not describe a window");
    }
    if (e.n > 0 && e.w > INT64_MAX / e.n) bp::raise(bp::ValueError(), "W * N overflows");
    std::size_t j = 0;
    for (const char* a : arrays) {
        const bp::BufferView& v = e.views[j++];
        const st::ArrayDecl* d = st::find_array(kLayout, a);
        std::int64_t need = e.n;
        if (d && d->ndim == 2) need = e.n * e.w;
        if (std::strncmp(a, "scratch", 7) == 0) need = e.w;
        if ((std::int64_t)v.total() < need) {
            bp::raise(bp::ValueError(), bp::Message()
                                            << a << " holds " << (long long)v.total()
                                            << " elements, fewer than " << (long long)need);
        }
        e.p.push_back(v.f64());
    }
}

template <class Fn>
nb::object run(std::int64_t n, Fn&& fn) {
    rp::run_row_unlocked(n, fn);
    return nb::int_(0);
}

#define BC_ENTRY_CODE(m, fname, ints, code_name, body, ...)                 \
    m.def(fname, [](nb::args args, nb::kwargs kwargs) {                     \
        Entry e;                                                            \
        bind_entry(e, fname, args, kwargs, {__VA_ARGS__}, ints, code_name); \
        return run(e.n, [&] { body; });                                     \
    })
#define BC_ENTRY(m, fname, ints, body, ...) \
    BC_ENTRY_CODE(m, fname, ints, "stat_code", body, __VA_ARGS__)

dv::Stat ratio_code(int code) {
    return code == 0 ? dv::Stat::min : code == 1 ? dv::Stat::max : dv::Stat::median;
}

dv::Range range_code(int code) {
    return code >= 0 && code <= 6 ? (dv::Range)code : dv::Range::none;
}

void define_kernels(nb::module_& m) {
    BC_ENTRY(m, "_dispatch_ring_update", Ints::nwpc,
             (dv::ring_update({e.f(1), e.u(2), e.f(3), e.i(4), e.n, e.w, e.pos, e.count}, e.f(0))),
             "x", "ring", "valid_ring", "running_sum", "nobs");
    BC_ENTRY(
        m, "_dispatch_rolling_stat_sorted_insert", Ints::nwpc,
        (dv::stat_insert(
            {{e.f(1), e.u(2), e.f(3), e.i(5), e.n, e.w, e.pos, e.count}, e.f(4), e.f(6), e.i(7)},
            e.f(0))),
        "x", "ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
        "sorted_lens");
    BC_ENTRY(m, "_dispatch_rolling_stat_sorted_insert_sum", Ints::nwpc,
             (dv::sorted_insert_sum({e.f(1), e.u(2), e.f(3), e.i(4), e.n, e.w, e.pos, e.count},
                                    e.f(5), e.i(6), e.f(0))),
             "x", "ring", "valid_ring", "running_sum", "nobs", "sorted_data", "sorted_lens");
    BC_ENTRY_CODE(
        m, "_dispatch_rolling_ratio_sorted_full", Ints::nwpcc, "stat_code",
        (dv::ratio_row(
            {{e.f(1), e.u(2), e.f(3), e.i(5), e.n, e.w, e.pos, e.count}, e.f(4), e.f(6), e.i(7)},
            ratio_code(e.code), e.f(0), e.f(8))),
        "x", "ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
        "sorted_lens", "out");
    BC_ENTRY_CODE(
        m, "_dispatch_rolling_range_sorted_full", Ints::nwpcc, "range_code",
        (dv::range_row(
            {{e.f(1), e.u(2), e.f(3), e.i(5), e.n, e.w, e.pos, e.count}, e.f(4), e.f(6), e.i(7)},
            range_code(e.code), e.f(0), e.f(8))),
        "x", "ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
        "sorted_lens", "out");
    BC_ENTRY_CODE(m, "_dispatch_rolling_stat_sorted_output", Ints::nwc, "stat_code",
                  (dv::sorted_output(e.f(0), e.i(1), e.f(2), e.n, e.w, e.code)), "sorted_data",
                  "sorted_lens", "out");
    BC_ENTRY(
        m, "_dispatch_rolling_mean_delta_max_min_range", Ints::nwpc,
        (dv::range_row(
            {{e.f(1), e.u(2), e.f(3), e.i(5), e.n, e.w, e.pos, e.count}, e.f(4), e.f(6), e.i(7)},
            dv::Range::mean_delta_max_min, e.f(0), e.f(8))),
        "x", "ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
        "sorted_lens", "out");
    BC_ENTRY(m, "_dispatch_mean_ad_median_sorted_output", Ints::nw,
             (dv::mean_ad_median_sorted_output(e.f(0), e.f(1), e.u(2), e.i(3), e.f(4), e.i(5),
                                               e.f(6), e.n, e.w)),
             "x", "ring", "valid_ring", "nobs", "sorted_data", "sorted_lens", "out");
    BC_ENTRY(
        m, "_dispatch_mean_ad_median_sorted_full", Ints::nwpc,
        (dv::mean_ad_median_sorted_full({e.f(1), e.u(2), e.f(3), e.i(4), e.n, e.w, e.pos, e.count},
                                        e.f(5), e.i(6), e.f(7), e.f(0), e.f(8))),
        "x", "ring", "valid_ring", "running_sum", "nobs", "sorted_data", "sorted_lens", "lower_sum",
        "out");
    BC_ENTRY(m, "_dispatch_median_ad_mean_sorted_output", Ints::nw,
             (dv::median_ad_mean_sorted_output(e.f(0), e.f(1), e.i(2), e.f(3), e.i(4), e.f(5), e.n,
                                               e.w)),
             "x", "running_sum", "nobs", "sorted_data", "sorted_lens", "out");
    BC_ENTRY(m, "_dispatch_mean_ad_mean_output", Ints::nw,
             (dv::mean_ad_mean_output(e.f(0), e.f(1), e.u(2), e.f(3), e.i(4), e.f(5), e.n, e.w)),
             "x", "ring", "valid_ring", "running_sum", "nobs", "out");
    BC_ENTRY(m, "_dispatch_median_ad_median_full", Ints::nwpc,
             (dv::median_ad_median_full(e.f(0), e.f(1), e.u(2), e.i(3), e.f(4), e.f(5), e.f(6), e.n,
                                        e.w, e.pos, e.count)),
             "x", "ring_t", "valid_ring_t", "nobs", "scratch1", "scratch2", "out");
    BC_ENTRY(m, "_dispatch_median_ad_median_sorted_full", Ints::nwpc,
             (dv::median_ad_median_sorted_full(e.f(0), e.f(1), e.u(2), e.i(3), e.f(4), e.i(5),
                                               e.f(6), e.n, e.w, e.pos, e.count)),
             "x", "ring_t", "valid_ring_t", "nobs", "sorted_data", "sorted_lens", "out");
    BC_ENTRY(m, "_dispatch_abs_div_mean_ratio", Ints::nwpc,
             (dv::abs_div_mean_ratio({e.f(1), e.u(3), e.f(4), e.i(6), e.n, e.w, e.pos, e.count},
                                     e.f(2), e.f(5), e.f(0), e.f(7))),
             "x", "ring", "abs_ring", "valid_ring", "running_sum", "running_sum_abs", "nobs",
             "out");
    BC_ENTRY(m, "_dispatch_change_tracking_update", Ints::nwt,
             (dv::change_update({e.i(1), e.f(2), e.f(3), e.i(4), e.i(5)}, e.f(0), e.n, e.w, e.t)),
             "x", "per_inst_count", "prev_value", "last_change_value", "last_change_timestep",
             "steps_since_change");
    BC_ENTRY(m, "_dispatch_prev_change_value_output", Ints::nwt,
             (dv::change_output<dv::ChangeOut::value>({e.i(1), nullptr, e.f(2), e.i(3), nullptr},
                                                      e.f(0), e.f(4), e.n, e.w, e.t)),
             "x", "per_inst_count", "last_change_value", "last_change_timestep", "out");
    BC_ENTRY(m, "_dispatch_timesteps_from_prev_change_output", Ints::nwt,
             (dv::change_output<dv::ChangeOut::timesteps>(
                 {e.i(1), nullptr, nullptr, e.i(2), e.i(3)}, e.f(0), e.f(4), e.n, e.w, e.t)),
             "x", "per_inst_count", "last_change_timestep", "steps_since_change", "out");
    BC_ENTRY(m, "_dispatch_prev_change_delta_output", Ints::nwt,
             (dv::change_output<dv::ChangeOut::delta>({e.i(1), nullptr, e.f(2), e.i(3), nullptr},
                                                      e.f(0), e.f(4), e.n, e.w, e.t)),
             "x", "per_inst_count", "last_change_value", "last_change_timestep", "out");
}

#undef BC_ENTRY
#undef BC_ENTRY_CODE

// _fast_median_axis0/1(arr, W): one sort along the window axis, then the
// middle row (or the mean of the two middle rows) picked by W's parity.
nb::object fast_median(nb::handle arr, nb::handle w_obj, int axis) {
    const std::int64_t w = rp::int64_of(w_obj);
    nb::handle np_ = bp::numpy();
    nb::object s = np_.attr("sort")(arr, nb::arg("axis") = axis);
    auto pick = [&](std::int64_t k) {
        return axis == 0 ? s[nb::int_(k)]
                         : s[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k)];
    };
    if (w % 2 == 1) return nb::object(pick(w / 2));
    nb::object lo = pick(w / 2 - 1), hi = pick(w / 2);
    PyObject* sum = PyNumber_Add(lo.ptr(), hi.ptr());
    if (!sum) throw nb::python_error();
    nb::object half = nb::float_(0.5);
    PyObject* r = PyNumber_Multiply(sum, half.ptr());
    Py_DECREF(sum);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ------------------------------------------------------------------ classes

template <class F>
nb::object compute_method(nb::module_& m, const char* q, F&& f) {
    return ew::method(m, q, "compute", std::forward<F>(f), nb::arg("args").none(),
                      nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
                      nb::arg("output_buf").none(), nb::arg("N").none());
}

// compute(self, args, ...) of an operator that owns its row: the instance's
// window and the row's buffers checked, `row(in, x, out)`, then the window
// advances.
template <class Row>
nb::object row_compute(nb::module_& m, const char* q, Row row) {
    return compute_method(m, q,
                          [row](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                nb::handle output_buf, nb::handle) {
                              nb::object x = ew::item(args, 0);
                              Inst in(self);
                              auto vx = row_view(x, "x", in.n);
                              auto vo = row_view(output_buf, "output_buf", in.n);
                              row(in, vx.f64(), vo.f64());
                              in.advance();
                              return nb::int_(0);
                          });
}

// The slot-major ring's valid values of each column, sorted, into the sorted
// window (when the instance has one).
void rebuild_sorted_window(nb::handle self) {
    for (const char* k : {"_sorted_data", "_sorted_lens", "_ring", "_valid_ring"})
        if (!nb::hasattr(self, k)) return;
    Inst in(self);
    const double* ring = in.get<double>("ring");
    const std::uint8_t* valid = in.get<std::uint8_t>("valid_ring");
    double* sorted = in.get<double>("sorted_data");
    std::int64_t* lens = in.get<std::int64_t>("sorted_lens");
    std::vector<double> fresh((std::size_t)in.w);
    for (std::int64_t i = 0; i < in.n; ++i) {
        std::int64_t len = 0;
        for (std::int64_t j = 0; j < in.w; ++j)
            if (valid[j * in.n + i]) dv::sorted_insert(fresh.data(), len, in.w, ring[j * in.n + i]);
        // A window that already holds these values is kept as it stands
        // (see sorted_runs::same_numbers): a restored operator then continues
        // bit for bit, zeros' signs included.
        double* row = sorted + i * in.w;
        if (sr::same_numbers(row, lens[i], fresh.data(), len)) continue;
        for (std::int64_t k = 0; k < in.w; ++k) row[k] = k < len ? fresh[(std::size_t)k] : 0.0;
        lens[i] = len;
    }
}

nb::object ow_base(nb::module_& m) {
    const char* q = "_OwBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = nb::tuple();
    // The window's counters: set by __init__ after the window check, zeroed by _reset.
    ns["__init__"] = sb::window_init(m, q, ew::rotation_base(), kLayout, kCounters);
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = const_property(m, q, "min_periods", 1);
    sb::state_methods(m, q, ns, {"get_state"});
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [](nb::handle self, nb::handle state) {
            // Every entry is checked before anything is written. A sorted
            // window is always derived from the restored ring afterwards: it
            // is a function of the ring, and one that disagreed with it would
            // give wrong statistics for as long as its values stayed.
            nb::dict full;
            bool sorted = false;
            for (nb::handle key : self.attr("_STATE_KEYS")) {
                const std::string k = nb::borrow<nb::str>(key).c_str();
                const bool optional = k == "sorted_data" || k == "sorted_lens";
                sorted |= optional;
                if (optional && !bp::contains(state, nb::str(k.c_str()))) {
                    full[key] = nb::getattr(self, attr_of(k.c_str()).c_str());
                    continue;
                }
                PyObject* v = PyObject_GetItem(state.ptr(), key.ptr());
                if (!v) throw nb::python_error();
                full[key] = nb::steal(v);
            }
            bp::state::set_state(self, full);
            if (sorted) nb::getattr(self, "_rebuild_sorted_window")();
        },
        nb::arg("state").none());
    ns["_rebuild_sorted_window"] =
        ew::method(m, q, "_rebuild_sorted_window", &rebuild_sorted_window);
    sb::state_methods(m, q, ns, {"checkpoint", "recover"});
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kCounters); });
    ns["resize"] = ew::method(
        m, q, "resize",
        [](nb::handle self, nb::handle n) {
            bp::state::resize(self, n);
            nb::getattr(self, "_output_buf").attr("fill")(bp::numpy().attr("nan"));
        },
        nb::arg("new_N_alloc").none());
    nb::object cls =
        define_class(m, q, ew::rotation_base(), ns, "Base for O(W) rotations with ring buffer.");
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

nb::dict operator_namespace(const char* name) {
    nb::dict ns;
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    return ns;
}

// The sorted-window layout shared by the median-based operators and the
// rolling-stat window: ring, flags, running sum and sum of squares, count,
// sorted rows and their lengths (and the keys naming them).
constexpr const char* kSortedWindow[] = {"ring", "valid_ring",  "running_sum", "running_sum_sq",
                                         "nobs", "sorted_data", "sorted_lens"};

// The state kept by column rows, grown by resize before the base grows the rest.
constexpr const char* kSortedRows[] = {"sorted_data", "sorted_lens"};
constexpr const char* kColumnRows[] = {"ring_t", "valid_ring_t", "sorted_data", "sorted_lens"};

void set_sorted_window_keys(nb::dict ns) {
    ns["_STATE_KEYS"] = sb::key_tuple({kSortedWindow, kCounters});
    ns["_ARRAY_KEYS"] = sb::key_tuple({std::span(kSortedWindow).first(5)});
}

// ------------------------------------------------------------------ operators

nb::object mean_ad_mean(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_tandemscan_294464";
    nb::dict ns = operator_namespace(name);
    static constexpr const char* arrays[] = {"ring", "valid_ring", "running_sum", "nobs"};
    ns["_STATE_KEYS"] = sb::key_tuple({arrays, kCounters});
    ns["_ARRAY_KEYS"] = sb::key_tuple({arrays});
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, arrays);
    ns["compute"] = row_compute(m, name, [](Inst& in, const double* x, double* out) {
        const dv::Ring r = in.ring_view();
        rp::run_row_unlocked(in.n * in.w, [&] {
            dv::ring_update(r, x);
            dv::mean_ad_mean_output(x, r.ring, r.valid, r.sum, r.nobs, out, r.n, r.w);
        });
    });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, arrays);
    return define_class(m, name, base, ns,
                        "Mean absolute deviation from rolling mean. O(W) scan per step.");
}

nb::object mean_ad_median(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_tandemscan_c293b0";
    nb::dict ns = operator_namespace(name);
    static constexpr const char* arrays[] = {"ring", "valid_ring",  "running_sum", "running_sum_sq",
                                             "nobs", "sorted_data", "sorted_lens", "lower_sum"};
    ns["_STATE_KEYS"] = sb::key_tuple({arrays, kCounters});
    ns["_ARRAY_KEYS"] = sb::key_tuple({std::span(arrays).first(5), std::span(arrays).last(1)});
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, arrays);
    ns["compute"] = row_compute(m, name, [](Inst& in, const double* x, double* out) {
        const dv::Ring r = in.ring_view();
        double* sorted = in.get<double>("sorted_data");
        std::int64_t* lens = in.get<std::int64_t>("sorted_lens");
        double* lower = in.get<double>("lower_sum");
        rp::run_row_unlocked(
            in.n, [&] { dv::mean_ad_median_sorted_full(r, sorted, lens, lower, x, out); });
    });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, arrays);
    ns["resize"] = sb::resize_by_rows(m, name, base, kLayout, kSortedRows);
    return define_class(m, name, base, ns,
                        "Mean absolute deviation from rolling median.\n"
                        "    O(W) deviation scan + numpy vectorized sort for median.\n"
                        "    ");
}

nb::object median_ad_mean(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_tandemscan_a52cb7";
    nb::dict ns = operator_namespace(name);
    set_sorted_window_keys(ns);
    std::span<const char* const> arrays = kSortedWindow;
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, arrays);
    ns["compute"] = row_compute(m, name, [](Inst& in, const double* x, double* out) {
        const dv::Ring r = in.ring_view();
        double* sorted = in.get<double>("sorted_data");
        std::int64_t* lens = in.get<std::int64_t>("sorted_lens");
        rp::run_row_unlocked(in.n, [&] {
            dv::sorted_insert_sum(r, sorted, lens, x);
            dv::median_ad_mean_sorted_output(x, r.sum, r.nobs, sorted, lens, out, r.n, r.w);
        });
    });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, arrays);
    ns["resize"] = sb::resize_by_rows(m, name, base, kLayout, kSortedRows);
    return define_class(m, name, base, ns,
                        "Median of absolute deviations from rolling mean. O(W log W) per step.");
}

void rebuild_sorted_t(nb::handle self) {
    Inst in(self);
    const double* ring = in.get<double>("ring_t");
    const std::uint8_t* valid = in.get<std::uint8_t>("valid_ring_t");
    double* sorted = in.get<double>("sorted_data");
    std::int64_t* lens = in.get<std::int64_t>("sorted_lens");
    for (std::int64_t i = 0; i < in.n; ++i) {
        double* row = sorted + i * in.w;
        for (std::int64_t k = 0; k < in.w; ++k) row[k] = 0.0;
        lens[i] = 0;
        for (std::int64_t j = 0; j < in.w; ++j)
            if (valid[i * in.w + j]) dv::sorted_insert(row, lens[i], in.w, ring[i * in.w + j]);
    }
}

nb::object classic_mad(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_tandemscan_87599a";
    nb::dict ns = operator_namespace(name);
    static constexpr const char* arrays[] = {"ring_t", "valid_ring_t", "nobs", "sorted_data",
                                             "sorted_lens"};
    ns["_STATE_KEYS"] = sb::key_tuple({arrays, kCounters});
    ns["_ARRAY_KEYS"] = sb::key_tuple({std::span(arrays).subspan(2, 1)});
    nb::object init = sb::init_allocating(m, name, base, kLayout, arrays);
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            init(self, window, n_alloc);
            nb::handle np_ = bp::numpy();
            nb::setattr(self, "_scratch1", np_.attr("empty")(window, nb::arg("dtype") = "float64"));
            nb::setattr(self, "_scratch2", np_.attr("empty")(window, nb::arg("dtype") = "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["compute"] = row_compute(m, name, [](Inst& in, const double* x, double* out) {
        double* ring = in.get<double>("ring_t");
        std::uint8_t* valid = in.get<std::uint8_t>("valid_ring_t");
        std::int64_t* nobs = in.get<std::int64_t>("nobs");
        double* sorted = in.get<double>("sorted_data");
        std::int64_t* lens = in.get<std::int64_t>("sorted_lens");
        const std::int64_t n = in.n, w = in.w, pos = in.pos, count = in.count;
        rp::run_row_unlocked(n, [&] {
            dv::median_ad_median_sorted_full(x, ring, valid, nobs, sorted, lens, out, n, w, pos,
                                             count);
        });
    });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    nb::object get = nb::borrow(base).attr("get_state");
    nb::object set = nb::borrow(base).attr("set_state");
    ns["get_state"] =
        ew::method(m, name, "get_state", [get](nb::handle self) { return get(self); });
    ns["set_state"] = ew::method(
        m, name, "set_state", [set](nb::handle self, nb::handle s) { set(self, s); },
        nb::arg("state").none());
    ns["_rebuild_sorted_window"] = ew::method(m, name, "_rebuild_sorted_window", &rebuild_sorted_t);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, arrays);
    ns["resize"] = sb::resize_by_rows(m, name, base, kLayout, kColumnRows);
    return define_class(m, name, base, ns,
                        "Median of absolute deviations from rolling median (classic MAD).\n"
                        "\n"
                        "    The ring is kept instrument-major, (N, W): each instrument's ring "
                        "cells,\n"
                        "    validity flags and sorted values are contiguous; the sorted window "
                        "is\n"
                        "    kept by binary insertion and removal.\n"
                        "    ");
}

nb::object abs_ratio(nb::module_& m, nb::handle base) {
    const char* name = "longitudinal_tandemscan_f92898";
    nb::dict ns = operator_namespace(name);
    // Allocated in this order; abs_ring is reported last, after the counters.
    static constexpr const char* arrays[] = {"ring",        "abs_ring",        "valid_ring",
                                             "running_sum", "running_sum_abs", "nobs"};
    static constexpr const char* reported[] = {"ring", "valid_ring", "running_sum",
                                               "running_sum_abs", "nobs"};
    ns["_STATE_KEYS"] = sb::key_tuple({reported, kCounters, std::span(arrays).subspan(1, 1)});
    ns["_ARRAY_KEYS"] = sb::key_tuple({reported});
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, arrays);
    ns["compute"] = row_compute(m, name, [](Inst& in, const double* x, double* out) {
        const dv::Ring r = in.ring_view();
        double* abs_ring = in.get<double>("abs_ring");
        double* sum_abs = in.get<double>("running_sum_abs");
        rp::run_row_unlocked(in.n, [&] { dv::abs_div_mean_ratio(r, abs_ring, sum_abs, x, out); });
    });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, arrays);
    nb::object base_resize = nb::borrow(base).attr("resize");
    ns["resize"] = ew::method(
        m, name, "resize",
        [base_resize](nb::handle self, nb::handle new_n) {
            nb::object old_n = nb::getattr(self, "_n_alloc");
            nb::object old = nb::getattr(self, "_abs_ring");
            base_resize(self, new_n);  // refuses before anything changes
            nb::object g =
                bp::np::zeros(nb::make_tuple(nb::getattr(self, "window"), new_n), "float64");
            g[nb::make_tuple(nb::ellipsis(),
                             nb::steal(PySlice_New(nullptr, old_n.ptr(), nullptr)))] = old;
            nb::setattr(self, "_abs_ring", g);
        },
        nb::arg("new_N_alloc").none());
    return define_class(m, name, base, ns,
                        "sum(|x|) / mean over window W. O(1) via running_sum + running_sum_abs.\n"
                        "    Output: abs(current) / mean(abs(x_valid)).\n"
                        "    NaN if mean_abs == 0, nobs < 1, or current x\n"
                        "    is NaN.");
}

// ------------------------------------------------------------------ rolling ratios and ranges

bool maintains_sorted(nb::handle self) {
    nb::object v = nb::getattr(self, "_maintain_sorted_window");
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// The instance's rolling-stat window; the sorted rows only when kept.
struct StatInst {
    Inst in;
    dv::Stats s{};
    explicit StatInst(nb::handle self, bool sorted) : in(self) {
        s.r = in.ring_view();
        s.sum_sq = in.get<double>("running_sum_sq");
        if (sorted) {
            s.sorted = in.get<double>("sorted_data");
            s.lens = in.get<std::int64_t>("sorted_lens");
        }
    }
};

dv::Stat stat_named(const std::string& name) {
    if (name == "mean") return dv::Stat::mean;
    if (name == "sum") return dv::Stat::sum;
    if (name == "std") return dv::Stat::std;
    if (name == "min") return dv::Stat::min;
    if (name == "max") return dv::Stat::max;
    if (name == "median") return dv::Stat::median;
    return dv::Stat::none;
}

dv::Range range_named(const std::string& name) {
    static const char* const kinds[] = {"max_min",
                                        "mean_max",
                                        "mean_min",
                                        "min_median",
                                        "median_max",
                                        "median_mean",
                                        "min_max_sum_delta_input",
                                        "mean_delta_max_min"};
    for (int k = 0; k < 8; ++k)
        if (name == kinds[k]) return (dv::Range)k;
    return dv::Range::none;
}

// Order statistics of each column's valid ring values, for a window that
// keeps no sorted rows: the values gathered and sorted, then the same
// reading as from a sorted row.
struct RingSorted {
    std::vector<double> rows;
    std::vector<std::int64_t> lens;
    RingSorted(const dv::Ring& r) : rows((std::size_t)(r.n * r.w)), lens((std::size_t)r.n) {
        for (std::int64_t i = 0; i < r.n; ++i) {
            std::int64_t len = 0;
            for (std::int64_t j = 0; j < r.w; ++j)
                if (r.valid[j * r.n + i])
                    dv::sorted_insert(rows.data() + i * r.w, len, r.w, r.ring[j * r.n + i]);
            lens[(std::size_t)i] = len;
        }
    }
};

nb::object compute_stat(nb::handle self, const std::string& name) {
    const dv::Stat stat = stat_named(name);
    if (stat == dv::Stat::sum) return nb::getattr(self, "_running_sum");
    const bool sorted = maintains_sorted(self);
    StatInst si(self, sorted);
    nb::object out = bp::np::empty_f64((Py_ssize_t)si.in.n);
    double* o = bp::np::f64_data(out);
    dv::Stats s = si.s;
    RingSorted* from_ring = nullptr;
    std::unique_ptr<RingSorted> holder;
    if ((stat == dv::Stat::min || stat == dv::Stat::max || stat == dv::Stat::median) && !sorted) {
        holder = std::make_unique<RingSorted>(s.r);
        from_ring = holder.get();
        s.sorted = from_ring->rows.data();
        s.lens = from_ring->lens.data();
    }
    for (std::int64_t i = 0; i < s.r.n; ++i) o[i] = dv::stat_of(s, stat, i);
    return out;
}

nb::object stat_base(nb::module_& m, nb::handle base) {
    const char* q = "_RollingStatWindowBase";
    nb::dict ns;
    ns["_maintain_sorted_window"] = false;
    set_sorted_window_keys(ns);
    std::span<const char* const> arrays = kSortedWindow;
    nb::object init = sb::init_allocating(m, q, base, kLayout, arrays);
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            init(self, window, n_alloc);
            nb::setattr(self, "_stat_scratch",
                        bp::numpy().attr("empty")(n_alloc, nb::arg("dtype") = "float64"));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["_insert_current"] = ew::method(
        m, q, "_insert_current",
        [](nb::handle self, nb::handle x) {
            StatInst si(self, maintains_sorted(self));
            auto vx = row_view(x, "x", si.in.n);
            const dv::Stats s = si.s;
            rp::run_row_unlocked(si.in.n, [&] { dv::stat_insert(s, vx.f64()); });
            return 0;
        },
        nb::arg("x").none());
    ns["_compute_sorted_stat"] = ew::method(
        m, q, "_compute_sorted_stat",
        [](nb::handle self, nb::handle stat_name) {
            Inst in(self);
            const std::string name = nb::borrow<nb::str>(nb::str(stat_name)).c_str();
            const int code = name == "min" ? 0 : name == "max" ? 1 : 2;
            double* scratch = (double*)in.arr("stat_scratch", st::DType::f64, -1, in.n);
            dv::sorted_output(in.get<double>("sorted_data"), in.get<std::int64_t>("sorted_lens"),
                              scratch, in.n, in.w, code);
            return nb::getattr(self, "_stat_scratch").attr("copy")();
        },
        nb::arg("stat_name").none());
    ns["_masked_window"] = ew::method(m, q, "_masked_window", [](nb::handle self) {
        nb::handle np_ = bp::numpy();
        PyObject* eq =
            PyObject_RichCompare(nb::getattr(self, "_valid_ring").ptr(), nb::int_(1).ptr(), Py_EQ);
        if (!eq) throw nb::python_error();
        return np_.attr("where")(nb::steal(eq), nb::getattr(self, "_ring"), np_.attr("nan"));
    });
    auto active = [](nb::handle self, std::int64_t eff) -> nb::object {
        nb::object ring = nb::getattr(self, "_ring");
        if (eff < int64_attr(self, "window"))
            return ring[nb::steal(PySlice_New(nullptr, nb::int_(eff).ptr(), nullptr))];
        return ring;
    };
    ns["_active_window"] = ew::method(
        m, q, "_active_window",
        [active](nb::handle self, nb::handle eff) { return active(self, rp::int64_of(eff)); },
        nb::arg("eff_count").none());
    ns["_dense_active_window"] =
        ew::method(m, q, "_dense_active_window", [active](nb::handle self) {
            Inst in(self);
            const std::int64_t eff = in.count + 1 < in.w ? in.count + 1 : in.w;
            const std::int64_t* nobs = in.get<std::int64_t>("nobs");
            for (std::int64_t i = 0; i < in.n; ++i)
                if (nobs[i] != eff) return nb::make_tuple(nb::none(), eff);
            return nb::make_tuple(active(self, eff), eff);
        });
    ns["_finalize"] = ew::method(m, q, "_finalize", [](nb::handle self) { Inst(self).advance(); });
    ns["_reset"] = sb::reset_after(m, q, base, kLayout, arrays);
    nb::object resize = sb::resize_by_rows(m, q, base, kLayout, kSortedRows);
    ns["resize"] = ew::method(
        m, q, "resize",
        [resize](nb::handle self, nb::handle n) {
            resize(self, n);
            nb::setattr(self, "_stat_scratch",
                        bp::numpy().attr("empty")(n, nb::arg("dtype") = "float64"));
        },
        nb::arg("new_N_alloc").none());
    ns["_compute_stat"] = ew::method(
        m, q, "_compute_stat",
        [](nb::handle self, nb::handle stat_name) {
            return compute_stat(self, nb::borrow<nb::str>(nb::str(stat_name)).c_str());
        },
        nb::arg("stat_name").none());
    return define_class(m, q, base, ns,
                        "Shared rolling-stat window for research ratio/range helpers.");
}

// One row of a ratio or range operator: the window update and the output of
// every column in one pass; order statistics from the sorted rows when the
// class keeps them, else from the ring.
template <class Row>
nb::object stat_row(nb::handle self, nb::handle args, nb::handle output_buf, bool need_order,
                    Row&& row) {
    nb::object x = ew::item(args, 0);
    const bool sorted = maintains_sorted(self);
    StatInst si(self, sorted);
    auto vx = row_view(x, "x", si.in.n);
    auto vo = row_view(output_buf, "output_buf", si.in.n);
    dv::Stats s = si.s;
    if (need_order && !sorted) {
        // The update first, then order statistics gathered from the ring.
        dv::Stats plain = s;
        rp::run_row_unlocked(si.in.n, [&] { dv::stat_insert(plain, vx.f64()); });
        RingSorted from_ring(s.r);
        s.sorted = from_ring.rows.data();
        s.lens = from_ring.lens.data();
        row(s, vx.f64(), vo.f64(), false);
    } else {
        rp::run_row_unlocked(si.in.n, [&] { row(s, vx.f64(), vo.f64(), true); });
    }
    si.in.advance();
    return nb::int_(0);
}

nb::object ratio_base(nb::module_& m, nb::handle base) {
    const char* q = "_RollingRatioBase";
    nb::dict ns;
    ns["_stat_name"] = "mean";
    ns["compute"] = compute_method(
        m, q,
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle) {
            const dv::Stat stat = stat_named(sb::text_of(nb::getattr(self, "_stat_name")));
            const bool order =
                stat == dv::Stat::min || stat == dv::Stat::max || stat == dv::Stat::median;
            return stat_row(self, args, output_buf, order,
                            [stat](const dv::Stats& s, const double* x, double* out, bool update) {
                                if (update) {
                                    dv::ratio_row(s, stat, x, out);
                                    return;
                                }
                                for (std::int64_t i = 0; i < s.r.n; ++i) {
                                    const bool ok = !dv::missing(x[i]) && s.r.nobs[i] >= 1;
                                    out[i] = ok ? x[i] / dv::stat_of(s, stat, i) : dv::kNaN;
                                }
                            });
        });
    ns["batch_reference"] = ew::method(
        m, q, "batch_reference",
        [](nb::handle self, nb::handle data) {
            return bp::module_attr(kReferences, "longitudinal_rolling_stat_batch_reference")(
                self, data, "ratio", nb::getattr(self, "_stat_name"));
        },
        nb::arg("data").none());
    return define_class(m, q, base, ns);
}

nb::object range_base(nb::module_& m, nb::handle base) {
    const char* q = "_RollingRangeBase";
    nb::dict ns;
    ns["_range_kind"] = "max_min";
    ns["compute"] = compute_method(
        m, q,
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle) {
            const dv::Range kind = range_named(sb::text_of(nb::getattr(self, "_range_kind")));
            return stat_row(self, args, output_buf, true,
                            [kind](const dv::Stats& s, const double* x, double* out, bool update) {
                                if (update) {
                                    dv::range_row(s, kind, x, out);
                                    return;
                                }
                                // The window is updated already: the range
                                // formulas over the gathered order statistics.
                                for (std::int64_t i = 0; i < s.r.n; ++i) {
                                    const std::int64_t len = dv::held(s.lens[i], s.r.w);
                                    if (dv::missing(x[i]) || s.r.nobs[i] < 1 || len < 1) {
                                        out[i] = dv::kNaN;
                                        continue;
                                    }
                                    const double* row = s.sorted + i * s.r.w;
                                    const double lo = row[0], hi = row[len - 1];
                                    const double med = dv::median_of_sorted(row, len);
                                    const double mean = dv::window_mean(s, i, lo, hi);
                                    double v;
                                    switch (kind) {
                                        case dv::Range::max_min:
                                            v = hi - lo;
                                            break;
                                        case dv::Range::mean_max:
                                            v = mean - hi;
                                            break;
                                        case dv::Range::mean_min:
                                            v = mean - lo;
                                            break;
                                        case dv::Range::min_median:
                                            v = lo - med;
                                            break;
                                        case dv::Range::median_max:
                                            v = med - hi;
                                            break;
                                        case dv::Range::median_mean:
                                            v = med - mean;
                                            break;
                                        case dv::Range::min_max_sum_delta_input:
                                            v = (hi + lo) - x[i] * 0.5;
                                            break;
                                        case dv::Range::mean_delta_max_min:
                                            v = mean - (hi - lo) / 2.0;
                                            break;
                                        default:
                                            v = dv::kNaN;
                                    }
                                    out[i] = v;
                                }
                            });
        });
    ns["batch_reference"] = ew::method(
        m, q, "batch_reference",
        [](nb::handle self, nb::handle data) {
            return bp::module_attr(kReferences, "longitudinal_rolling_stat_batch_reference")(
                self, data, "range", nb::getattr(self, "_range_kind"));
        },
        nb::arg("data").none());
    return define_class(m, q, base, ns);
}

nb::object stat_operator(nb::module_& m, nb::handle base, const char* name, const char* attr,
                         const char* value, bool sorted, int min_periods = 0,
                         bool own_mean_delta = false) {
    nb::dict ns = operator_namespace(name);
    ns[attr] = value;
    if (sorted) ns["_maintain_sorted_window"] = true;
    if (min_periods) ns["min_periods"] = const_property(m, name, "min_periods", min_periods);
    if (own_mean_delta) {
        ns["compute"] = compute_method(m, name,
                                       [](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                          nb::handle output_buf, nb::handle) {
                                           nb::object x = ew::item(args, 0);
                                           StatInst si(self, true);
                                           auto vx = row_view(x, "x", si.in.n);
                                           auto vo = row_view(output_buf, "output_buf", si.in.n);
                                           const dv::Stats s = si.s;
                                           rp::run_row_unlocked(si.in.n, [&] {
                                               dv::range_row(s, dv::Range::mean_delta_max_min,
                                                             vx.f64(), vo.f64());
                                           });
                                           si.in.advance();
                                           return nb::int_(0);
                                       });
    }
    return define_class(m, name, base, ns);
}

// ------------------------------------------------------------------ change tracking

constexpr const char* kChangeDoc =
    "Base for prev_change_* rotations with freeze-on-NaN change detection.\n"
    "\n"
    "    The state is scalar per instrument: no ring, no validity ring and no\n"
    "    count of valid values. The cold-start counter ``per_inst_count``\n"
    "    advances on every step regardless of validity, and outputs are gated\n"
    "    by the age of the last change within the window, not by full-window\n"
    "    validity.\n"
    "    ";

struct ChangeInst {
    Inst in;
    dv::Change s{};
    std::int64_t t = 0;
    explicit ChangeInst(nb::handle self) : in(self) {
        s.per_inst_count = in.get<std::int64_t>("per_inst_count");
        s.prev_value = in.get<double>("prev_value");
        s.last_change_value = in.get<double>("last_change_value");
        s.last_change_timestep = in.get<std::int64_t>("last_change_timestep");
        s.steps_since_change = in.get<std::int64_t>("steps_since_change");
        t = int64_attr(self, "_current_timestep");
    }
};

nb::object change_base(nb::module_& m, nb::handle base) {
    const char* q = "_ChangeTrackingBase";
    nb::dict ns;
    // The per-column arrays, then the step counter (zeroed with them).
    static constexpr const char* fresh[] = {"per_inst_count",     "prev_value",
                                            "last_change_value",  "last_change_timestep",
                                            "steps_since_change", "current_timestep"};
    static constexpr const char* window[] = {"head", "count", "current_timestep"};
    const std::span<const char* const> arrays = std::span(fresh).first(5);
    ns["_STATE_KEYS"] = sb::key_tuple({arrays, window});
    ns["_ARRAY_KEYS"] = sb::key_tuple({arrays});
    ns["__init__"] = sb::init_allocating(m, q, base, kLayout, fresh);
    ns["min_periods"] = const_property(m, q, "min_periods", 2);
    ns["_do_update"] = ew::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) {
            ChangeInst c(self);
            auto vx = row_view(x, "x", c.in.n);
            rp::run_row_unlocked(c.in.n,
                                 [&] { dv::change_update(c.s, vx.f64(), c.in.n, c.in.w, c.t); });
            return 0;
        },
        nb::arg("x").none());
    ns["_finalize"] = ew::method(m, q, "_finalize", [](nb::handle self) {
        Inst in(self);
        in.advance();
        nb::setattr(self, "_current_timestep", nb::int_(int64_attr(self, "_current_timestep") + 1));
    });
    ns["_reset"] = sb::reset_after(m, q, base, kLayout, fresh);
    nb::object base_resize = nb::borrow(base).attr("resize");
    ns["resize"] = ew::method(
        m, q, "resize", [base_resize](nb::handle self, nb::handle n) { base_resize(self, n); },
        nb::arg("new_N_alloc").none());
    return define_class(m, q, base, ns, kChangeDoc);
}

template <dv::ChangeOut kind>
nb::object change_operator(nb::module_& m, nb::handle base, const char* name) {
    nb::dict ns = operator_namespace(name);
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["compute"] = compute_method(m, name,
                                   [](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                      nb::handle output_buf, nb::handle) {
                                       nb::object x = ew::item(args, 0);
                                       nb::getattr(self, "_do_update")(x);
                                       ChangeInst c(self);
                                       auto vx = row_view(x, "x", c.in.n);
                                       auto vo = row_view(output_buf, "output_buf", c.in.n);
                                       rp::run_row_unlocked(c.in.n, [&] {
                                           dv::change_output<kind>(c.s, vx.f64(), vo.f64(), c.in.n,
                                                                   c.in.w, c.t);
                                       });
                                       nb::getattr(self, "_finalize")();
                                       return nb::int_(0);
                                   });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    return define_class(m, name, base, ns);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_02, m) {
    m.doc() = kDoc;
    m.attr("math") = bp::math();
    m.attr("np") = bp::numpy();
    m.attr("RotationBase") = ew::rotation_base();
    m.def(
        "_fast_median_axis0", [](nb::handle arr, nb::handle w) { return fast_median(arr, w, 0); },
        nb::arg("arr").none(), nb::arg("W").none(),
        "Median along axis 0 for (W, N) array. 3x faster than np.median.");
    m.def(
        "_fast_median_axis1", [](nb::handle arr, nb::handle w) { return fast_median(arr, w, 1); },
        nb::arg("arr").none(), nb::arg("W").none(),
        "Median along axis 1 for a dense (N, W) active window.");
    define_kernels(m);

    nb::object base = ow_base(m);
    std::vector<nb::object> ops;
    ops.push_back(mean_ad_mean(m, base));
    ops.push_back(mean_ad_median(m, base));
    ops.push_back(median_ad_mean(m, base));
    ops.push_back(classic_mad(m, base));
    ops.push_back(abs_ratio(m, base));
    nb::object stats = stat_base(m, base);
    nb::object ratios = ratio_base(m, stats);
    struct Row {
        const char* name;
        const char* value;
        bool sorted;
        int min_periods;
    };
    const Row ratio_rows[] = {{"longitudinal_tandemscan_6565bd", "mean", false, 0},
                              {"longitudinal_tandemscan_3f3e9c", "min", true, 0},
                              {"longitudinal_tandemscan_9e8885", "max", true, 0},
                              {"longitudinal_tandemscan_b23512", "sum", false, 0},
                              {"longitudinal_tandemscan_968d7e", "median", true, 0},
                              {"longitudinal_tandemscan_66ba68", "std", false, 2}};
    for (const Row& r : ratio_rows)
        ops.push_back(
            stat_operator(m, ratios, r.name, "_stat_name", r.value, r.sorted, r.min_periods));
    nb::object ranges = range_base(m, stats);
    const Row range_rows[] = {
        {"longitudinal_tandemscan_7c4282", "max_min", true, 0},
        {"longitudinal_tandemscan_c9292f", "mean_max", true, 0},
        {"longitudinal_tandemscan_b6bdb1", "mean_min", true, 0},
        {"longitudinal_tandemscan_41146c", "min_median", true, 0},
        {"longitudinal_tandemscan_316e0b", "median_max", true, 0},
        {"longitudinal_tandemscan_ebdb3f", "median_mean", true, 0},
        {"longitudinal_tandemscan_6c52a2", "mean_delta_max_min", true, 0},
        {"longitudinal_tandemscan_0c58c8", "min_max_sum_delta_input", true, 0}};
    for (const Row& r : range_rows)
        ops.push_back(stat_operator(m, ranges, r.name, "_range_kind", r.value, r.sorted, 0,
                                    std::string(r.value) == "mean_delta_max_min"));
    nb::object change = change_base(m, base);
    ops.push_back(
        change_operator<dv::ChangeOut::value>(m, change, "longitudinal_tandemscan_7e3fd4"));
    ops.push_back(
        change_operator<dv::ChangeOut::timesteps>(m, change, "longitudinal_tandemscan_e1ea0e"));
    ops.push_back(
        change_operator<dv::ChangeOut::delta>(m, change, "longitudinal_tandemscan_2839ae"));

    nb::dict schema = rp::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;
    nb::dict table;
    static std::deque<std::string> names;  // the entries keep their class names
    for (nb::object& cls : ops) {
        nb::object key = cls.attr("_name");
        names.emplace_back(nb::borrow<nb::str>(key).c_str());
        table[key] = sb::named_entry(kModule, names.back().c_str(), schema);
    }
    m.attr("OW_ROTATIONS") = table;
}
