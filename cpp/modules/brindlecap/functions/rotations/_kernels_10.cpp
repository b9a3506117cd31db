// Sorted-container rotations: rolling median, rank, signed rank, quantiles
// (linear and nearest) and the inverse Gaussian, Cauchy and uniform CDF of
// the rank position. The ring, the per-column ascending runs and every
// statistic are the core's sorted window (brindlecap/core/ops/rolling/
// sorted_window.hpp); this module binds them, declares the state (whose restore
// the toolkit checks, runs against rings included) and the eight classes.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "brindlecap/core/ops/rolling/sorted_window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/numpy.hpp"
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
    "Longitudinal sub-family 6b: O(W) sorted container rotations.\n\n"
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
static_assert(offsetof(SortedParams, counters) == 0, "the counters open the block");

sw::Runs runs_of(const SortedParams& p) {
    const std::int64_t pos = rl::slot_of(p.counters.head, p.w);
    return sw::Runs{p.ring, p.valid, p.sorted, p.lens, p.n, p.w, p.cap, pos, p.counters.count};
}

// The instance's run capacity, which must be window + 1.
std::int64_t checked_cap(nb::handle self, std::int64_t w) {
    const std::int64_t cap = int64_attr(self, "_sorted_cap");
    if (cap != w + 1) {
        bp::raise(bp::ValueError(),
                  bp::Message() << "_sorted_cap must be window + 1 = " << (long long)(w + 1));
    }
    return cap;
}

// Every array of the instance checked against (window, _n_alloc) and the run
// capacity window + 1, the counters against the window, and every run length
// against the window: nothing a caller or a restore put there can send the
// update or a statistic outside an array.
void bind(nb::handle self, SortedParams& p, rot::KeepAlive& keep) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    const std::int64_t cap = checked_cap(self, w);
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

// The float parameter of an operator, as its schema and factory give it: a
// quantile (refused outside [0, 1], kept as given, saved with the state) or a
// scale (stored as a float).
struct Param {
    sb::ArgParam arg;
    const char* attr;  // "_" + name
    bool quantile;
};
constexpr Param kQuantile{{"quantile", sb::Kept::f64, 0.5, 1.0}, "_quantile", true};
constexpr Param kSigma{{"sigma", sb::Kept::f64, 6.0}, "_sigma", false};

// Which statistic each operator's _compute asks for (by the function object
// the class resolves), and its parameter.
struct Choice {
    PyObject* compute_fn;  // owned by the class namespace for the process
    sw::Stat stat;
    const Param* param;  // nullptr: none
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
        if (const Param* param = choice->param) {
            nb::object v = nb::steal(PyObject_GetAttrString(self, param->attr));
            if (!v.is_valid()) throw nb::python_error();
            p.param = param->quantile ? checked_quantile(v) : ew::double_of(v);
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
    return rot::native<SortedRow>({nullptr, &prepare, false, false, rp::kCounterDecls,
                                   &sb::advance_counters<SortedParams>, kStandsFor});
}

// ------------------------------------------------------------------ module-level kernels

constexpr sb::Arg kF = sb::Arg::f64, kI = sb::Arg::i64, kRing = sb::Arg::f64_ring,
                  kFlags = sb::Arg::u8_ring, kInt = sb::Arg::integer, kAny = sb::Arg::unread;
// The update reads its counters itself: head and W first, then the window's
// checks, then cap.
constexpr sb::ArgDecl kUpdateArgs[] = {
    {"ring", kRing}, {"valid", kFlags}, {"sorted", kRing}, {"lens", kI},   {"x", kF},
    {"N", kAny},     {"W", kAny},       {"cap", kAny},     {"head", kAny}, {"count", kAny}};

void sorted_update_entry(const sb::TakenArgs& a) {
    const std::int64_t head = rp::int64_of(a.raw(8));
    const std::int64_t w = rp::int64_of(a.raw(6));
    const rp::EntryChecks c(a.raw(5), a.raw(6), nb::int_(head < 0 || w < 1 ? 0 : head % w),
                            a.raw(9));
    const std::int64_t cap = rp::int64_of(a.raw(7));
    if (head < 0 || cap <= c.w || (c.n > 0 && cap > INT64_MAX / c.n))
        bp::raise(bp::ValueError(), "head must not be negative and cap must exceed W");
    c.ring(a.view(0), "ring");
    c.ring(a.view(1), "valid");
    c.columns(a.view(3), "lens");
    c.columns(a.view(4), "x");
    if (a.view(2).total() < c.n * cap)
        bp::raise(bp::ValueError(), "sorted holds fewer than N * cap");
    const std::int64_t* lens = a.i64(3);
    for (std::int64_t i = 0; i < c.n; ++i)
        if (lens[i] < 0 || lens[i] >= cap)
            bp::raise(bp::ValueError(), "a run length is outside 0 to cap - 1");
    sw::update_row(sw::Runs{a.f64(0), a.u8(1), a.f64(2), a.i64(3), c.n, c.w, cap, c.pos, c.count},
                   a.f64(4));
}

constexpr sb::ArgDecl kSignedRankArgs[] = {{"sorted", kRing}, {"lens", kI}, {"cap", kInt},
                                           {"x", kF},         {"out", kF},  {"N", kInt}};

void signed_rank_entry(const sb::TakenArgs& a) {
    const std::int64_t cap = a.integer(2), n = a.integer(5);
    if (n < 0 || cap < 1 || (n > 0 && cap > INT64_MAX / n))
        bp::raise(bp::ValueError(), "N must not be negative and cap must be positive");
    a.need(1, n, "lens", "N=");
    a.need(3, n, "x", "N=");
    a.need(4, n, "out", "N=");
    if (a.view(0).total() < n * cap) bp::raise(bp::ValueError(), "sorted holds fewer than N * cap");
    const std::int64_t* lens = a.i64(1);
    for (std::int64_t i = 0; i < n; ++i)
        if (lens[i] < 0 || lens[i] > cap)
            bp::raise(bp::ValueError(), "a run length is outside 0 to cap");
    sw::stat_row(sw::Stat::signed_rank, a.f64(0), lens, cap, a.f64(3), a.f64(4), n, 1, 0.0);
}

// ------------------------------------------------------------------ class helpers

// A Python-level step: the instance's window bound, then its row x checked
// as the instance's row.
struct InstanceRow {
    rot::KeepAlive keep;
    SortedParams p{};
    bp::BufferView x;
    InstanceRow(nb::handle self, nb::handle row) {
        bind(self, p, keep);
        x = sb::instance_row(row, "x", p.n);
    }
};

void update_instance(nb::handle self, nb::handle x) {
    InstanceRow r(self, x);
    rp::Counters& c = r.p.counters;
    sw::update_row(runs_of(r.p), r.x.f64());
    rl::advance(c.head, c.count, r.p.w);
    nb::setattr(self, "_head", nb::int_(c.head));
    nb::setattr(self, "_count", nb::int_(c.count));
}

void statistic(nb::handle self, nb::handle x, sw::Stat stat, double param) {
    const InstanceRow r(self, x);
    const SortedParams& p = r.p;
    const bp::BufferView vo =
        sb::instance_row(nb::getattr(self, "_output_buf"), "_output_buf", p.n);
    sw::stat_row(stat, p.sorted, p.lens, p.cap, r.x.f64(), vo.f64(), p.n, p.w, param);
}

// The state as saved: the rings and counters as the shared state code saves
// them, the runs as one list of values per column.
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

// The saved runs as run arrays of the instance's shape (the values of each
// run first, zeros after; rows past the instance's columns ignored); then the
// whole state restored by the shared state code, all checked (types, shapes,
// flags, counters, then each run against its ring by the layout's invariant)
// before anything is written, so a restore that fails changes nothing.
void set_sorted_state(nb::handle self, nb::handle state) {
    nb::dict staged;
    for (const char* key : {"ring", "valid_ring", "head", "count"})
        staged[key] = state[nb::str(key)];
    nb::object runs = state[nb::str("sorted")];
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    // The run capacity sizes the staged runs: held to what the rows bind
    // before anything is allocated by it.
    const std::int64_t cap = checked_cap(self, w);
    nb::object data = bp::np::zeros(nb::make_tuple(n, cap), "float64");
    nb::object lens = bp::np::zeros(nb::int_(n), "int64");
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
        nb::object vals =
            bp::numpy().attr("array")(bp::np::owned_input(row), nb::arg("dtype") = "float64");
        data[nb::make_tuple(nb::int_(i), nb::slice(nb::none(), nb::int_(len), nb::none()))] =
            vals.attr("reshape")(-1);
        lens[nb::int_(i)] = nb::int_(len);
    }
    staged["sorted_data"] = data;
    staged["sorted_lens"] = lens;
    bp::state::restore_keys(self, staged, sb::key_tuple({kRestored}));
}

// Growth: the arrays with the columns last as the shared state code grows
// them, then a zero run row for each new column.
void resize_sorted(nb::handle self, nb::handle new_n) {
    // A capacity the interpreter cannot compare is refused as the comparison
    // refuses it.
    (void)compare(new_n, nb::getattr(self, "_n_alloc"), Py_LE);
    bp::state::resize_declared(self, new_n);
    nb::object old = nb::getattr(self, "_sorted_data");
    nb::object data = bp::np::zeros(
        nb::make_tuple(nb::getattr(self, "_n_alloc"), nb::getattr(self, "_sorted_cap")), "float64");
    data[nb::slice(nb::none(), old.attr("shape")[0], nb::none())] = old;
    nb::setattr(self, "_sorted_data", data);
}

// ------------------------------------------------------------------ classes

// The statistic methods of the base: each takes the statistic's code, and
// refuses one outside its group.
sw::Stat stat_in(int op, int first, int last, const char* group) {
    if (op < first || op > last)
        bp::raise(bp::ValueError(), bp::Message() << "Unknown " << group << " op " << op);
    return static_cast<sw::Stat>(op);
}

nb::object sorted_base(nb::module_& m, nb::handle mixin, nb::handle compute) {
    const char* q = "_SortedBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::make_tuple("ring", "valid_ring", "sorted", "head", "count");
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = cls::method(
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
    ns["_update_ring_and_sorted"] =
        cls::method(m, q, "_update_ring_and_sorted", &update_instance, nb::arg("x").none(),
                    "Insert new values into ring buffer and sorted arrays. Evict oldest if full.");
    ns["_compute"] = cls::method(
        m, q, "_compute",
        [](nb::handle, nb::handle) {
            bp::module_attr(kModule, "abstract_method_required")("_SortedBase._compute");
        },
        nb::arg("x").none());
    ns["_compute_sorted_basic"] = cls::method(
        m, q, "_compute_sorted_basic",
        [](nb::handle self, nb::handle x, int op) {
            statistic(self, x, stat_in(op, 0, 2, "sorted basic"), 0.0);
        },
        nb::arg("x").none(), nb::arg("op"));
    ns["_compute_sorted_quantile"] = cls::method(
        m, q, "_compute_sorted_quantile",
        [](nb::handle self, nb::handle x, int op, nb::handle quantile) {
            const double qv = ew::double_of(quantile);
            const sw::Stat stat = stat_in(op, 3, 4, "sorted quantile");
            statistic(self, x, stat, checked_quantile(nb::float_(qv)));
        },
        nb::arg("x").none(), nb::arg("op"), nb::arg("quantile").none());
    ns["_compute_sorted_reciprocal_cdf"] = cls::method(
        m, q, "_compute_sorted_reciprocal_cdf",
        [](nb::handle self, nb::handle x, int op, nb::handle sigma) {
            const double s = ew::double_of(sigma);
            statistic(self, x, stat_in(op, 5, 7, "reciprocal CDF"), s);
        },
        nb::arg("x").none(), nb::arg("op"), nb::arg("sigma").none() = 0.0);
    ns["compute"] = compute;
    ns["get_state"] = cls::method(m, q, "get_state", &get_sorted_state);
    ns["set_state"] = cls::method(m, q, "set_state", &set_sorted_state, nb::arg("state").none());
    ns["_reset"] =
        cls::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kRestored); });
    ns["resize"] = cls::method(m, q, "resize", &resize_sorted, nb::arg("new_N_alloc").none());
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object c = cls::define_class(m, q, mixin, ns,
                                     "Base for Pattern 6 sorted-container longitudinal rotations.");
    bp::state::register_layout(c, &kLayout);
    return c;
}

struct Operator {
    const char* name;
    sw::Stat stat;
    long min_periods;
    const char* method;  // the base's statistic method its _compute calls
    const Param* param;  // passed on to that method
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
    nb::object compute = cls::method(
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

// __init__(self, window, N_alloc[, <param>=<default>]): a quantile is kept as
// given once it lies in [0, 1], a scale stored as a float.
nb::object init_of(nb::module_& m, const Operator& op, nb::handle base) {
    const Param* p = op.param;
    if (!p) return sb::init_allocating(m, op.name, base, kLayout, {});
    nb::object base_init = nb::borrow(base).attr("__init__");
    return cls::method(
        m, op.name, "__init__",
        [base_init, p](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle value) {
            base_init(self, window, n_alloc);
            if (!p->quantile) return nb::setattr(self, p->attr, ew::py_float(value));
            nb::object zero = nb::float_(0.0), one = nb::float_(1.0);
            const bool nan_q =
                PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
            if (nan_q || compare(value, zero, Py_LT) || compare(value, one, Py_GT)) {
                bp::raise(bp::ValueError(), bp::Message() << "Quantile " << value
                                                          << " out of valid range [0.0, 1.0]");
            }
            nb::setattr(self, p->attr, value);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(),
        nb::arg(p->arg.name).none() = p->arg.dflt);
}

// get_state and set_state of a quantile operator: its quantile saved after
// the window and, when a state holds one, checked before the window is
// restored, so a refused state changes nothing.
void quantile_state(nb::module_& m, const char* q, nb::handle base, nb::dict ns) {
    nb::object base_get = base.attr("get_state"), base_set = base.attr("set_state");
    ns["get_state"] = cls::method(m, q, "get_state", [base_get](nb::handle self) {
        nb::dict d = nb::borrow<nb::dict>(base_get(self));
        d["quantile"] = nb::getattr(self, "_quantile");
        return d;
    });
    ns["set_state"] = cls::method(
        m, q, "set_state",
        [base_set](nb::handle self, nb::handle state) {
            nb::object has =
                nb::steal(PyObject_CallMethod(state.ptr(), "__contains__", "s", "quantile"));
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

constexpr const char* kBasic = "_compute_sorted_basic";
constexpr const char* kQuantiles = "_compute_sorted_quantile";
constexpr const char* kCdf = "_compute_sorted_reciprocal_cdf";
using S = sw::Stat;
constexpr Operator kOperators[] = {
    {"longitudinal_quantile_eb2103", S::median, 1, kBasic, nullptr, "Rolling median."},
    {"longitudinal_quantile_f55630", S::rank, 2, kBasic, nullptr,
     "Rolling rank of the current value in [0, 1]."},
    {"longitudinal_quantile_462f2a", S::quantile_linear, 1, kQuantiles, &kQuantile,
     "Rolling quantile with linear interpolation (numpy.percentile method 'linear')."},
    {"longitudinal_quantile_4d3203", S::quantile_nearest, 1, kQuantiles, &kQuantile,
     "Rolling quantile with nearest value selection."},
    {"longitudinal_quantile_c4a7ed", S::signed_rank, 2, kBasic, nullptr,
     "Rolling signed rank: sign(x) times the rank of |x| among the window's magnitudes."},
    {"longitudinal_quantile_9deb75", S::inverse_gaussian, 2, kCdf, &kSigma,
     "Inverse Gaussian CDF of the rolling rank position, scaled by sigma."},
    {"longitudinal_quantile_99e79c", S::inverse_cauchy, 2, kCdf, nullptr,
     "Inverse Cauchy CDF of the rolling rank position."},
    {"longitudinal_quantile_6800c8", S::inverse_uniform, 2, kCdf, nullptr,
     "Inverse uniform CDF of the rolling rank position."},
};

}  // namespace

BRINDLECAP_MODULE(_kernels_10, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);
    m.attr("math") = bp::math();
    m.attr("abstract_method_required") =
        bp::module_attr("brindlecap.functions._virtualstubs", "abstract_method_required");

    sb::taken_entry(m, "_dispatch_sorted_update", kUpdateArgs, &sorted_update_entry);
    sb::taken_entry(m, "_dispatch_signed_rank_output", kSignedRankArgs, &signed_rank_entry);
    m.def("_inverse_normal_cdf", [](double p) { return sw::inverse_normal_cdf(p); }, nb::arg("p"));
    m.def("_rank_position", &rank_position, nb::arg("sorted_list").none(), nb::arg("value").none(),
          "Compute rank position as (count_less + 0.5) / total for CDF inversion.");

    nb::object base = sorted_base(m, f.mixin(), native_compute(m, "_SortedBase"));
    // The window, and the operator's parameter (not negative; a quantile at
    // most 1).
    nb::dict schemas[] = {rp::window_schema(), sb::args_schema({&kQuantile.arg, 1}),
                          sb::args_schema({&kSigma.arg, 1})};
    nb::dict table;
    for (const Operator& op : kOperators) {
        const Param* p = op.param;
        nb::dict ns = sb::operator_ns(op.name);
        ns["__init__"] = init_of(m, op, base);
        if (op.min_periods == 2)
            ns["min_periods"] = cls::const_property(m, op.name, "min_periods", 2);
        const int code = (int)op.stat;
        const char* method = op.method;
        nb::object compute_fn = cls::method(
            m, op.name, "_compute",
            [code, method, p](nb::handle self, nb::handle x) {
                nb::object fn = nb::getattr(self, method);
                if (p) return (void)fn(x, code, nb::getattr(self, p->attr));
                fn(x, code);
            },
            nb::arg("x").none());
        ns["_compute"] = compute_fn;
        ns["compute"] = native_compute(m, op.name);
        if (p && p->quantile) quantile_state(m, op.name, base, ns);
        ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
        cls::define_class(m, op.name, base, ns, op.doc);
        choices().push_back(Choice{compute_fn.release().ptr(), op.stat, p});
        nb::dict& schema = schemas[p ? (p->quantile ? 1 : 2) : 0];
        nb::object dflt = p ? sb::arg_default(p->arg) : nb::object();
        table[op.name] = sb::named_entry(kModule, op.name, schema, p ? p->arg.name : nullptr, dflt);
    }
    m.attr("_WINDOW_SCHEMA") = schemas[0];
    m.attr("_WINDOW_QUANTILE_SCHEMA") = schemas[1];
    m.attr("_WINDOW_GAUSSIAN_SCHEMA") = schemas[2];
    m.attr("QUANTILE_ROTATIONS") = table;
}
