// Sorted-container rotations: rolling median, rank, signed rank, quantiles
// (linear and nearest) and the inverse Gaussian, Cauchy and uniform CDF of
// the rank position. The ring, the per-column ascending runs and every
// statistic are the core's sorted window (brindlecap/core/ops/rolling/
// sorted_window.hpp); this module binds them, declares the state (whose restore
// the toolkit checks, runs against rings included) and the eight classes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/sorted_window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace sw = brindlecap::ops::rolling::sorted;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
namespace cls = brindlecap::py::classes;

using rp::int64_attr;

using bp::compare;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_10";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.quantile";

constexpr const char* kDoc =
    "Longitudinal sorted-container rotations (Pattern 6).\n\n"
    "Per instrument, the valid values of the trailing window are kept in ascending order, "
    "beside a time-aligned ring of the raw inputs. Kinds: median, rank, quantile_linear, "
    "quantile_nearest, signed_rank, reciprocal_cdf_gaussian, reciprocal_cdf_cauchy, "
    "reciprocal_cdf_uniform. NaN inputs occupy their ring slot but never enter the sorted "
    "run (skip and renormalise).";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, NAN},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"sorted_data", st::DType::f64, 2, {kN, st::Extent::window_plus_one}, st::Range::any, 0.0},
    {"sorted_lens", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window}};

// The update evicts by value and the statistics index by length, so each run
// must be exactly the flagged ring values of its column, in ascending order.
const char* runs_match_rings(const st::Restored& s, char* why, std::size_t size) {
    const long long w = s.window, n = s.columns, cap = w + 1;
    const double* ring = s.data<double>("ring");
    const std::uint8_t* valid = s.data<std::uint8_t>("valid_ring");
    const double* data = s.data<double>("sorted_data");
    const std::int64_t* lens = s.data<std::int64_t>("sorted_lens");
    if (!ring || !valid || !data || !lens) return "the runs do not match the window and capacity";
    std::vector<double> scratch((std::size_t)w);
    for (long long i = 0; i < n; ++i) {
        if (!sw::run_matches_ring(ring, valid, data + i * cap, lens[i], i, n, w, cap,
                                  scratch.data())) {
            std::snprintf(why, size,
                          "sorted row %lld does not hold the valid ring values of its column in "
                          "ascending order",
                          i);
            return why;
        }
    }
    return nullptr;
}

const st::Layout kLayout{kArrays, kScalars, &runs_match_rings};

// What a restore writes: the saved runs become the instance's run arrays.
constexpr const char* kRestored[] = {"ring",        "valid_ring", "sorted_data",
                                     "sorted_lens", "head",       "count"};

// ------------------------------------------------------------------ instance views

// The parameters of one row: the counters (bound, as _head and _count), the
// statistic and its parameter, then the views of the instance's arrays.
struct SortedParams {
    rp::Counters counters;
    double param;
    std::int64_t stat;
    double* ring;
    std::uint8_t* valid;
    double* sorted;
    std::int64_t* lens;
    std::int64_t n;
    std::int64_t w;
    std::int64_t cap;
};

sw::Runs runs_of(const SortedParams& p) {
    return sw::Runs{p.ring,
                    p.valid,
                    p.sorted,
                    p.lens,
                    p.n,
                    p.w,
                    p.cap,
                    rl::slot_of(p.counters.head, p.w),
                    p.counters.count};
}

// Every array of the instance checked against (window, _n_alloc) and the run
// capacity window + 1, the counters against the window, and every run length
// against the window: nothing a caller or a restore put there can send the
// update or a statistic outside an array.
void bind(nb::handle self, SortedParams& p, rot::KeepAlive& keep) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    const std::int64_t cap = int64_attr(self, "_sorted_cap");
    if (cap != w + 1) {
        bp::raise(bp::ValueError(),
                  bp::Message() << "_sorted_cap must be window + 1 = " << (long long)(w + 1));
    }
    p.counters.head = int64_attr(self, "_head");
    p.counters.count = int64_attr(self, "_count");
    rp::check_counters(p.counters, w);
    PyObject* s = self.ptr();
    p.ring = sb::instance_data<double>(s, kLayout, "ring", w, n, keep);
    p.valid = sb::instance_data<std::uint8_t>(s, kLayout, "valid_ring", w, n, keep);
    p.sorted = sb::instance_data<double>(s, kLayout, "sorted_data", w, n, keep);
    p.lens = sb::instance_data<std::int64_t>(s, kLayout, "sorted_lens", w, n, keep);
    for (std::int64_t i = 0; i < n; ++i) {
        if (p.lens[i] < 0 || p.lens[i] > w) {
            bp::raise(bp::ValueError(), bp::Message() << "_sorted_lens[" << (long long)i
                                                      << "] = " << (long long)p.lens[i]
                                                      << " is outside 0 to " << (long long)w);
        }
    }
    p.n = n;
    p.w = w;
    p.cap = cap;
}

double checked_quantile(nb::handle q) {
    const double v = ew::double_of(q);
    if (!(v >= 0.0 && v <= 1.0)) {
        bp::raise(bp::ValueError(), bp::Message()
                                        << "Quantile " << q << " out of valid range [0.0, 1.0]");
    }
    return v;
}

// ------------------------------------------------------------------ native kernel

struct SortedRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = SortedParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        // A row of another width than the instance's state is refused (the
        // protocol then outputs NaN): the state arrays hold n columns.
        if ((std::int64_t)io.n != p.n) return 1;
        sw::update_stat_row(runs_of(p), static_cast<sw::Stat>(p.stat), io.args[0], io.out, p.param);
        return 0;
    }
};

constexpr rot::ParamDecl kCounterDecls[] = {
    {"_head", rot::ParamKind::i64, offsetof(SortedParams, counters) + offsetof(rp::Counters, head)},
    {"_count", rot::ParamKind::i64,
     offsetof(SortedParams, counters) + offsetof(rp::Counters, count)},
};

// Which statistic each operator's _compute asks for (by the function object
// the class resolves), and where its parameter lives.
struct Choice {
    PyObject* compute_fn;  // owned by the class namespace for the process
    sw::Stat stat;
    const char* param_attr;  // nullptr: no parameter
};
std::vector<Choice>& choices() {
    static std::vector<Choice> c;
    return c;
}

bool prepare(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    try {
        auto& p = ops::params_as<SortedParams>(params);
        nb::object fn = nb::steal(PyObject_GetAttrString((PyObject*)Py_TYPE(self), "_compute"));
        if (!fn.is_valid()) throw nb::python_error();
        const Choice* choice = nullptr;
        for (const Choice& c : choices())
            if (c.compute_fn == fn.ptr()) choice = &c;
        if (!choice) bp::raise(PyExc_RuntimeError, "_SortedBase._compute has no native form");
        bind(self, p, keep);
        p.stat = (std::int64_t)choice->stat;
        p.param = 0.0;
        if (choice->param_attr) {
            nb::object v = nb::steal(PyObject_GetAttrString(self, choice->param_attr));
            if (!v.is_valid()) throw nb::python_error();
            p.param =
                choice->stat == sw::Stat::inverse_gaussian ? ew::double_of(v) : checked_quantile(v);
        }
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

constexpr const char* kStandsFor[] = {"_update_ring_and_sorted", "_compute",
                                      "_compute_sorted_basic", "_compute_sorted_quantile",
                                      "_compute_sorted_reciprocal_cdf"};

const rot::NativeKernel* kernel() {
    return rot::native<SortedRow>({nullptr, &prepare, false, false, kCounterDecls,
                                   &sb::advance_counters<SortedParams>, kStandsFor});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

void dispatch_sorted_update(nb::handle ring, nb::handle valid, nb::handle sorted, nb::handle lens,
                            nb::handle x, nb::handle n_obj, nb::handle w_obj, nb::handle cap_obj,
                            nb::handle head_obj, nb::handle count_obj) {
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid, Kind::u8, "valid", 2);
    auto vs = bp::BufferView::take(sorted, Kind::f64, "sorted", 2);
    auto vl = bp::BufferView::take(lens, Kind::i64, "lens");
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    const std::int64_t head = rp::int64_of(head_obj);
    const std::int64_t w = rp::int64_of(w_obj);
    const rp::EntryChecks c(n_obj, w_obj, nb::int_(head < 0 || w < 1 ? 0 : head % w), count_obj);
    const std::int64_t cap = rp::int64_of(cap_obj);
    if (head < 0 || cap <= c.w || (c.n > 0 && cap > INT64_MAX / c.n))
        bp::raise(bp::ValueError(), "head must not be negative and cap must exceed W");
    c.ring(vr, "ring");
    c.ring(vv, "valid");
    c.columns(vl, "lens");
    c.columns(vx, "x");
    if (vs.total() < c.n * cap) bp::raise(bp::ValueError(), "sorted holds fewer than N * cap");
    for (std::int64_t i = 0; i < c.n; ++i)
        if (vl.i64()[i] < 0 || vl.i64()[i] >= cap)
            bp::raise(bp::ValueError(), "a run length is outside 0 to cap - 1");
    sw::update_row(sw::Runs{vr.f64(), vv.u8(), vs.f64(), vl.i64(), c.n, c.w, cap, c.pos, c.count},
                   vx.f64());
}

void dispatch_signed_rank(nb::handle sorted, nb::handle lens, nb::handle cap_obj, nb::handle x,
                          nb::handle out, nb::handle n_obj) {
    auto vs = bp::BufferView::take(sorted, Kind::f64, "sorted", 2);
    auto vl = bp::BufferView::take(lens, Kind::i64, "lens");
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const std::int64_t cap = rp::int64_of(cap_obj);
    const std::int64_t n = rp::int64_of(n_obj);
    if (n < 0 || cap < 1 || (n > 0 && cap > INT64_MAX / n))
        bp::raise(bp::ValueError(), "N must not be negative and cap must be positive");
    bp::require_length(vl, n, "lens");
    bp::require_length(vx, n, "x");
    bp::require_length(vo, n, "out");
    if (vs.total() < n * cap) bp::raise(bp::ValueError(), "sorted holds fewer than N * cap");
    for (std::int64_t i = 0; i < n; ++i)
        if (vl.i64()[i] < 0 || vl.i64()[i] > cap)
            bp::raise(bp::ValueError(), "a run length is outside 0 to cap");
    sw::stat_row(sw::Stat::signed_rank, vs.f64(), vl.i64(), cap, vx.f64(), vo.f64(), n, 1, 0.0);
}

// ------------------------------------------------------------------ class helpers

// The row's x, checked as the instance's row.
double* row_of(nb::handle x, std::int64_t n, bp::BufferView& view) {
    view = bp::BufferView::take(x, Kind::f64, "x");
    bp::require_length(view, n, "x");
    return view.f64();
}

void update_instance(nb::handle self, nb::handle x) {
    rot::KeepAlive keep;
    SortedParams p{};
    bind(self, p, keep);
    bp::BufferView vx;
    const double* row = row_of(x, p.n, vx);
    sw::update_row(runs_of(p), row);
    rl::advance(p.counters.head, p.counters.count, p.w);
    nb::setattr(self, "_head", nb::int_(p.counters.head));
    nb::setattr(self, "_count", nb::int_(p.counters.count));
}

void statistic(nb::handle self, nb::handle x, sw::Stat stat, double param) {
    rot::KeepAlive keep;
    SortedParams p{};
    bind(self, p, keep);
    bp::BufferView vx;
    const double* row = row_of(x, p.n, vx);
    nb::object out = nb::getattr(self, "_output_buf");
    auto vo = bp::BufferView::take(out, Kind::f64, "_output_buf");
    bp::require_length(vo, p.n, "_output_buf");
    sw::stat_row(stat, p.sorted, p.lens, p.cap, row, vo.f64(), p.n, p.w, param);
}

// The saved runs (one list of values per column) as the instance's run
// arrays; then the whole state is restored by the toolkit, all checked
// (types, shapes, flags, counters, each run against its ring) before
// anything is written, so a restore that fails leaves the instance as it was.
void set_sorted_state(nb::handle self, nb::handle state) {
    nb::handle np_ = bp::numpy();
    nb::dict staged;
    for (const char* key : {"ring", "valid_ring", "head", "count"})
        staged[key] = state[nb::str(key)];
    nb::object runs = state[nb::str("sorted")];
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    const std::int64_t cap = int64_attr(self, "_sorted_cap");
    nb::object data = np_.attr("zeros")(nb::make_tuple(n, cap), nb::arg("dtype") = "float64");
    nb::object lens = np_.attr("zeros")(n, nb::arg("dtype") = "int64");
    for (std::int64_t i = 0; i < n; ++i) {
        nb::object row = nb::steal(PySequence_GetItem(runs.ptr(), (Py_ssize_t)i));
        if (!row.is_valid()) throw nb::python_error();
        const Py_ssize_t len = PyObject_Length(row.ptr());
        if (len < 0) throw nb::python_error();
        if (len > cap) {
            bp::raise(bp::IndexError(),
                      bp::Message() << "sorted row " << (long long)i << " holds " << (long long)len
                                    << " values, more than the capacity " << (long long)cap);
        }
        nb::object vals = np_.attr("array")(row, nb::arg("dtype") = "float64");
        data[nb::make_tuple(nb::int_(i), nb::slice(nb::none(), nb::int_(len), nb::none()))] =
            vals.attr("reshape")(-1);
        lens[nb::int_(i)] = nb::int_(len);
    }
    staged["sorted_data"] = data;
    staged["sorted_lens"] = lens;
    bp::state::restore_keys(self, staged, sb::key_tuple({kRestored}));
}

nb::dict get_sorted_state(nb::handle self) {
    nb::object data = nb::getattr(self, "_sorted_data");
    nb::object lens = nb::getattr(self, "_sorted_lens");
    const std::int64_t n = int64_attr(self, "_n_alloc");
    nb::list runs;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t len = rp::int64_of(lens[nb::int_(i)]);
        runs.append(
            data[nb::int_(i)][nb::slice(nb::none(), nb::int_(len), nb::none())].attr("tolist")());
    }
    nb::dict d;
    d["ring"] = nb::getattr(self, "_ring").attr("copy")();
    d["valid_ring"] = nb::getattr(self, "_valid_ring").attr("copy")();
    d["sorted"] = runs;
    d["head"] = nb::getattr(self, "_head");
    d["count"] = nb::getattr(self, "_count");
    return d;
}

void resize_sorted(nb::handle self, nb::handle new_n) {
    nb::object old = nb::getattr(self, "_n_alloc");
    if (compare(new_n, old, Py_LE)) {
        bp::raise(bp::ValueError(), bp::Message()
                                        << "resize() only supports growth. Current N_alloc=" << old
                                        << ", requested=" << new_n << ".");
    }
    nb::handle np_ = bp::numpy();
    nb::object window = nb::getattr(self, "window");
    nb::object cap = nb::getattr(self, "_sorted_cap");
    nb::object upto = nb::slice(nb::none(), old, nb::none());
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object ring = bp::np::full(nb::make_tuple(window, new_n), NAN, "float64");
    ring[nb::make_tuple(all, upto)] = nb::getattr(self, "_ring");
    nb::object valid = bp::np::zeros(nb::make_tuple(window, new_n), "uint8");
    valid[nb::make_tuple(all, upto)] = nb::getattr(self, "_valid_ring");
    nb::object data = bp::np::zeros(nb::make_tuple(new_n, cap), "float64");
    data[upto] = nb::getattr(self, "_sorted_data");
    nb::object lens = bp::np::zeros(new_n, "int64");
    lens[upto] = nb::getattr(self, "_sorted_lens");
    nb::object out = np_.attr("empty")(new_n, nb::arg("dtype") = np_.attr("float64"));
    nb::setattr(self, "_ring", ring);
    nb::setattr(self, "_valid_ring", valid);
    nb::setattr(self, "_sorted_data", data);
    nb::setattr(self, "_sorted_lens", lens);
    nb::setattr(self, "_output_buf", out);
    nb::setattr(self, "_n_alloc", new_n);
}

nb::object sorted_base(nb::module_& m, nb::handle mixin, nb::handle compute) {
    const char* q = "_SortedBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::make_tuple("ring", "valid_ring", "sorted", "head", "count");
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            sb::allocate(self, kLayout, kRestored, window, n_alloc);
            PyObject* cap = PyNumber_Add(window.ptr(), nb::int_(1).ptr());
            if (!cap) throw nb::python_error();
            nb::setattr(self, "_sorted_cap", nb::steal(cap));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["_update_ring_and_sorted"] = ew::method(
        m, q, "_update_ring_and_sorted",
        [](nb::handle self, nb::handle x) { update_instance(self, x); }, nb::arg("x").none());
    ns["_compute"] = ew::method(
        m, q, "_compute",
        [](nb::handle, nb::handle) {
            bp::module_attr(kModule, "abstract_method_required")("_SortedBase._compute");
        },
        nb::arg("x").none());
    ns["_compute_sorted_basic"] = ew::method(
        m, q, "_compute_sorted_basic",
        [](nb::handle self, nb::handle x, int op) {
            if (op < 0 || op > 2)
                bp::raise(bp::ValueError(), bp::Message() << "Unknown sorted basic op " << op);
            statistic(self, x, static_cast<sw::Stat>(op), 0.0);
        },
        nb::arg("x").none(), nb::arg("op"));
    ns["_compute_sorted_quantile"] = ew::method(
        m, q, "_compute_sorted_quantile",
        [](nb::handle self, nb::handle x, int op, nb::handle quantile) {
            const double qv = ew::double_of(quantile);
            if (op != 3 && op != 4)
                bp::raise(bp::ValueError(), bp::Message() << "Unknown sorted quantile op " << op);
            statistic(self, x, static_cast<sw::Stat>(op), checked_quantile(nb::float_(qv)));
        },
        nb::arg("x").none(), nb::arg("op"), nb::arg("quantile").none());
    ns["_compute_sorted_reciprocal_cdf"] = ew::method(
        m, q, "_compute_sorted_reciprocal_cdf",
        [](nb::handle self, nb::handle x, int op, nb::handle sigma) {
            const double s = ew::double_of(sigma);
            if (op < 5 || op > 7)
                bp::raise(bp::ValueError(), bp::Message() << "Unknown reciprocal CDF op " << op);
            statistic(self, x, static_cast<sw::Stat>(op), s);
        },
        nb::arg("x").none(), nb::arg("op"), nb::arg("sigma").none() = 0.0);
    ns["compute"] = compute;
    ns["get_state"] =
        ew::method(m, q, "get_state", [](nb::handle self) { return get_sorted_state(self); });
    ns["set_state"] = ew::method(
        m, q, "set_state", [](nb::handle self, nb::handle state) { set_sorted_state(self, state); },
        nb::arg("state").none());
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kRestored); });
    ns["resize"] = ew::method(
        m, q, "resize", [](nb::handle self, nb::handle new_n) { resize_sorted(self, new_n); },
        nb::arg("new_N_alloc").none());
    rot::add_param_properties(ns, kCounterDecls);
    nb::object c = cls::define_class(m, q, mixin, ns,
                                     "Base for Pattern 6 sorted-container longitudinal rotations.");
    bp::state::register_layout(c, &kLayout);
    return c;
}

struct Operator {
    const char* name;
    sw::Stat stat;
    int min_periods;
    enum { none, quantile, sigma } extra;
    const char* doc;
};

double rank_position(nb::handle sorted_list, nb::handle value) {
    const Py_ssize_t total = PyObject_Length(sorted_list.ptr());
    if (total < 0) throw nb::python_error();
    if (total == 0) return NAN;
    nb::object at = bp::resolve("bisect.bisect_left")(sorted_list, value);
    return ((double)rp::int64_of(at) + 0.5) / (double)total;
}

// The Python-level compute of class `qualname`, recorded as the native
// kernel's: each operator class holds its own, so that the call runs the
// kernel while a subclass that overrides `_compute` takes the Python path.
nb::object native_compute(nb::module_& m, const char* qualname) {
    nb::object compute = ew::method(
        m, qualname, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle, nb::handle) {
            nb::object x = ew::item(args, 0);
            nb::getattr(self, "_update_ring_and_sorted")(x);
            nb::getattr(self, "_compute")(x);
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel());
    return compute;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_10, m) {
    m.doc() = kDoc;
    m.attr("math") = bp::math();
    m.attr("np") = bp::numpy();
    m.attr("abstract_method_required") =
        bp::module_attr("brindlecap.functions._virtualstubs", "abstract_method_required");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object mixin = bp::module_attr("brindlecap.functions.rotations.longitudinal._state",
                                       "LongitudinalStateMixin");
    m.attr("LongitudinalStateMixin") = mixin;

    m.def("_dispatch_sorted_update", &dispatch_sorted_update, nb::arg("ring").none(),
          nb::arg("valid").none(), nb::arg("sorted").none(), nb::arg("lens").none(),
          nb::arg("x").none(), nb::arg("N").none(), nb::arg("W").none(), nb::arg("cap").none(),
          nb::arg("head").none(), nb::arg("count").none());
    m.def("_dispatch_signed_rank_output", &dispatch_signed_rank, nb::arg("sorted").none(),
          nb::arg("lens").none(), nb::arg("cap").none(), nb::arg("x").none(), nb::arg("out").none(),
          nb::arg("N").none());
    m.def("_inverse_normal_cdf", [](double p) { return sw::inverse_normal_cdf(p); }, nb::arg("p"));

    nb::object compute = native_compute(m, "_SortedBase");
    nb::object base = sorted_base(m, mixin, compute);

    using S = sw::Stat;
    const Operator rows[] = {
        {"longitudinal_quantile_eb2103", S::median, 1, Operator::none, "Rolling median."},
        {"longitudinal_quantile_f55630", S::rank, 2, Operator::none,
         "Rolling rank of the current value in [0, 1]."},
        {"longitudinal_quantile_462f2a", S::quantile_linear, 1, Operator::quantile,
         "Rolling quantile with linear interpolation (numpy.percentile method 'linear')."},
        {"longitudinal_quantile_4d3203", S::quantile_nearest, 1, Operator::quantile,
         "Rolling quantile with nearest value selection."},
        {"longitudinal_quantile_c4a7ed", S::signed_rank, 2, Operator::none,
         "Rolling signed rank: sign(x) times the rank of |x| among the window's magnitudes."},
        {"longitudinal_quantile_9deb75", S::inverse_gaussian, 2, Operator::sigma,
         "Inverse Gaussian CDF of the rolling rank position, scaled by sigma."},
        {"longitudinal_quantile_99e79c", S::inverse_cauchy, 2, Operator::none,
         "Inverse Cauchy CDF of the rolling rank position."},
        {"longitudinal_quantile_6800c8", S::inverse_uniform, 2, Operator::none,
         "Inverse uniform CDF of the rolling rank position."},
    };

    nb::object base_init = base.attr("__init__");
    nb::object base_get = base.attr("get_state");
    nb::object base_set = base.attr("set_state");
    std::vector<nb::object> classes;
    for (const Operator& op : rows) {
        if (op.stat == S::inverse_gaussian) {
            m.def(
                "_rank_position",
                [](nb::handle sorted_list, nb::handle value) {
                    return rank_position(sorted_list, value);
                },
                nb::arg("sorted_list").none(), nb::arg("value").none(),
                "Compute rank position as (count_less + 0.5) / total for CDF inversion.");
        }
        nb::dict ns;
        ns["_name"] = nb::str(op.name);
        ns["arity"] = 1;
        const int code = (int)op.stat;
        if (op.extra == Operator::quantile) {
            ns["__init__"] = ew::method(
                m, op.name, "__init__",
                [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                            nb::handle quantile) {
                    base_init(self, window, n_alloc);
                    nb::object zero = nb::float_(0.0), one = nb::float_(1.0);
                    const bool nan_q = PyFloat_Check(quantile.ptr()) &&
                                       std::isnan(PyFloat_AsDouble(quantile.ptr()));
                    if (nan_q || compare(quantile, zero, Py_LT) || compare(quantile, one, Py_GT)) {
                        bp::raise(bp::ValueError(), bp::Message()
                                                        << "Quantile " << quantile
                                                        << " out of valid range [0.0, 1.0]");
                    }
                    nb::setattr(self, "_quantile", quantile);
                },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("quantile").none() = 0.5);
        } else if (op.extra == Operator::sigma) {
            ns["__init__"] = ew::method(
                m, op.name, "__init__",
                [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                            nb::handle sigma) {
                    base_init(self, window, n_alloc);
                    nb::setattr(self, "_sigma", ew::py_float(sigma));
                },
                nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("sigma").none() = 6.0);
        } else {
            ns["__init__"] = ew::method(
                m, op.name, "__init__",
                [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
                    base_init(self, window, n_alloc);
                },
                nb::arg("window").none(), nb::arg("N_alloc").none());
        }
        if (op.min_periods == 2)
            ns["min_periods"] = cls::const_property(m, op.name, "min_periods", 2);
        nb::object compute_fn;
        const char* param_attr = nullptr;
        if (op.stat == S::median || op.stat == S::rank || op.stat == S::signed_rank) {
            compute_fn = ew::method(
                m, op.name, "_compute",
                [code](nb::handle self, nb::handle x) {
                    nb::getattr(self, "_compute_sorted_basic")(x, code);
                },
                nb::arg("x").none());
        } else if (op.extra == Operator::quantile) {
            param_attr = "_quantile";
            compute_fn = ew::method(
                m, op.name, "_compute",
                [code](nb::handle self, nb::handle x) {
                    nb::getattr(self, "_compute_sorted_quantile")(x, code,
                                                                  nb::getattr(self, "_quantile"));
                },
                nb::arg("x").none());
        } else if (op.extra == Operator::sigma) {
            param_attr = "_sigma";
            compute_fn = ew::method(
                m, op.name, "_compute",
                [code](nb::handle self, nb::handle x) {
                    nb::getattr(self, "_compute_sorted_reciprocal_cdf")(
                        x, code, nb::getattr(self, "_sigma"));
                },
                nb::arg("x").none());
        } else {
            compute_fn = ew::method(
                m, op.name, "_compute",
                [code](nb::handle self, nb::handle x) {
                    nb::getattr(self, "_compute_sorted_reciprocal_cdf")(x, code);
                },
                nb::arg("x").none());
        }
        ns["_compute"] = compute_fn;
        ns["compute"] = native_compute(m, op.name);
        if (op.extra == Operator::quantile) {
            ns["get_state"] = ew::method(m, op.name, "get_state", [base_get](nb::handle self) {
                nb::dict d = nb::borrow<nb::dict>(base_get(self));
                d["quantile"] = nb::getattr(self, "_quantile");
                return d;
            });
            ns["set_state"] = ew::method(
                m, op.name, "set_state",
                [base_set](nb::handle self, nb::handle state) {
                    // The quantile is checked before the window is restored,
                    // so a refused state changes nothing.
                    nb::object has = nb::steal(
                        PyObject_CallMethod(state.ptr(), "__contains__", "s", "quantile"));
                    if (!has.is_valid()) throw nb::python_error();
                    nb::object q;
                    if (PyObject_IsTrue(has.ptr())) {
                        q = state[nb::str("quantile")];
                        checked_quantile(q);
                    }
                    base_set(self, state);
                    if (q.is_valid()) nb::setattr(self, "_quantile", q);
                },
                nb::arg("state").none());
        }
        ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
        nb::object made = cls::define_class(m, op.name, base, ns, op.doc);
        choices().push_back(Choice{compute_fn.release().ptr(), op.stat, param_attr});
        classes.push_back(made);
    }

    nb::dict window_schema = rp::window_schema(), quantile_schema = rp::window_schema(),
             gaussian_schema = rp::window_schema();
    nb::dict q_entry;
    q_entry["type"] = "float";
    q_entry["min"] = 0.0;
    q_entry["max"] = 1.0;
    q_entry["default"] = 0.5;
    quantile_schema["quantile"] = q_entry;
    nb::dict s_entry;
    s_entry["type"] = "float";
    s_entry["min"] = 0.0;
    s_entry["default"] = 6.0;
    gaussian_schema["sigma"] = s_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_QUANTILE_SCHEMA") = quantile_schema;
    m.attr("_WINDOW_GAUSSIAN_SCHEMA") = gaussian_schema;

    nb::dict table;
    for (const Operator& op : rows) {
        nb::dict entry;
        if (op.extra == Operator::quantile) {
            entry["factory"] = sb::factory<1>(m, op.name, {{{"quantile", nb::float_(0.5)}}});
            entry["schema"] = quantile_schema;
        } else if (op.extra == Operator::sigma) {
            entry["factory"] = sb::factory<1>(m, op.name, {{{"sigma", nb::float_(6.0)}}});
            entry["schema"] = gaussian_schema;
        } else {
            entry["factory"] = sb::factory(m, op.name);
            entry["schema"] = window_schema;
        }
        table[nb::str(op.name)] = entry;
    }
    m.attr("QUANTILE_ROTATIONS") = table;
}
