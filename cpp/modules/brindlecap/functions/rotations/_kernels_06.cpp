// Monotonic-deque rotations: rolling minimum and maximum, drawdown from the
// maximum, rows since each extreme, min-max rescaling and the ratio and
// difference of the distances to the extremes. The ring, the two deques per
// column and every output are the core's (brindlecap/core/ops/rolling/
// monotonic_deque.hpp); this module binds them and holds the state
// operations.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "_streaming_common.hpp"
#include "brindlecap/core/ops/rolling/monotonic_deque.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"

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

namespace sc = brindlecap::py::streaming;
using sc::attr_int;
using sc::check_window;
using sc::compare;
using sc::define_class;
using sc::read_only;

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

// A writable C-contiguous buffer of 32-bit signed integers with at least
// `need` elements (1-D); the object is held by the caller.
std::int32_t* int32_data(nb::handle o, const char* what, Py_ssize_t need, int ndim = 1) {
    Py_buffer b;
    if (PyObject_GetBuffer(o.ptr(), &b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0)
        throw nb::python_error();
    const char* f = b.format ? b.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    const bool ok =
        b.itemsize == 4 && (std::strcmp(f, "i") == 0 || std::strcmp(f, "l") == 0) && b.ndim == ndim;
    const Py_ssize_t len = b.len / 4;
    void* data = b.buf;
    PyBuffer_Release(&b);
    if (!ok) {
        bp::raise(bp::ValueError(),
                  bp::Message() << what << ": expected a " << ndim << "-dimensional int32 array");
    }
    if (len < need) {
        bp::raise(bp::ValueError(), bp::Message() << what << " holds " << (long long)len
                                                  << " elements, fewer than " << (long long)need);
    }
    return static_cast<std::int32_t*>(data);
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

// An instance int32 vector of exactly n elements.
std::int32_t* instance_int32(nb::handle self, const char* attr, std::int64_t n,
                             rot::KeepAlive& keep) {
    nb::object o = nb::steal(PyObject_GetAttrString(self.ptr(), attr));
    if (!o.is_valid()) throw nb::python_error();
    nb::object np_ = bp::import("numpy");
    const bool ok = nb::isinstance(o, np_.attr("ndarray")) &&
                    o.attr("dtype").equal(np_.attr("dtype")("int32")) &&
                    nb::cast<int>(o.attr("ndim")) == 1 &&
                    nb::cast<std::int64_t>(o.attr("shape")[0]) == n;
    if (!ok) {
        bp::raise(bp::ValueError(), bp::Message() << "state array " << attr
                                                  << " must be a writable C-contiguous int32 "
                                                     "array of shape ("
                                                  << (long long)n << ",)");
    }
    std::int32_t* d = int32_data(o, attr, (Py_ssize_t)n);
    keep.hold(std::move(o));
    return d;
}

// Every array of the instance checked against (window, _n_alloc) and the
// counters against the window. The deque walk itself keeps every index inside
// its array whatever the arrays hold, so a damaged deque gives a wrong
// answer, never a wild read.
void bind(nb::handle self, DequeParams& p, rot::KeepAlive& keep) {
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    p.counters.head = attr_int(self, "_head");
    p.counters.count = attr_int(self, "_count");
    rp::check_counters(p.counters, w);
    using st::DType;
    PyObject* s = self.ptr();
    p.ring = static_cast<double*>(rp::instance_array(s, "_ring", DType::f64, w, n, keep));
    p.nan_ring =
        static_cast<std::uint8_t*>(rp::instance_array(s, "_nan_ring", DType::u8, w, n, keep));
    p.nan_count =
        static_cast<double*>(rp::instance_array(s, "_nan_count", DType::f64, -1, n, keep));
    p.per_inst_count = static_cast<std::int64_t*>(
        rp::instance_array(s, "_per_inst_count", DType::i64, -1, n, keep));
    p.min_ts =
        static_cast<std::int64_t*>(rp::instance_array(s, "_min_deq_ts", DType::i64, w, n, keep));
    p.max_ts =
        static_cast<std::int64_t*>(rp::instance_array(s, "_max_deq_ts", DType::i64, w, n, keep));
    p.min_front = instance_int32(self, "_min_deq_front", n, keep);
    p.min_back = instance_int32(self, "_min_deq_back", n, keep);
    p.min_size = instance_int32(self, "_min_deq_size", n, keep);
    p.max_front = instance_int32(self, "_max_deq_front", n, keep);
    p.max_back = instance_int32(self, "_max_deq_back", n, keep);
    p.max_size = instance_int32(self, "_max_deq_size", n, keep);
    p.n = n;
    p.w = w;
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

bool prepare(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    try {
        bind(self, ops::params_as<DequeParams>(params), keep);
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

constexpr const char* kStandsFor[] = {"_do_update"};

template <dq::Output what>
const rot::NativeKernel* kernel() {
    return rot::native<DequeRow<what>>({nullptr, &prepare, false, false, kCounterDecls,
                                        &sc::advance_counters<DequeParams>, kStandsFor});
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

std::int64_t dispatch_update(nb::handle x, nb::handle ring, nb::handle nan_ring,
                             nb::handle nan_count, nb::handle per_inst_count, nb::handle min_ts,
                             nb::handle min_front, nb::handle min_back, nb::handle min_size,
                             nb::handle max_ts, nb::handle max_front, nb::handle max_back,
                             nb::handle max_size, nb::handle n_obj, nb::handle w_obj,
                             nb::handle pos_obj, nb::handle abs_ts_obj, nb::handle count_obj) {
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
    dq::Deques d{
        vr.f64(),
        vf.u8(),
        vc.f64(),
        vp.i64(),
        {vmin.i64(), int32_data(min_front, "min_deq_front", c.n),
         int32_data(min_back, "min_deq_back", c.n), int32_data(min_size, "min_deq_size", c.n)},
        {vmax.i64(), int32_data(max_front, "max_deq_front", c.n),
         int32_data(max_back, "max_deq_back", c.n), int32_data(max_size, "max_deq_size", c.n)},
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
    if (min_ts.is_valid()) {
        vmin = bp::BufferView::take(min_ts, Kind::i64, "min_deq_ts", 2);
        d.mat(vmin, "min_deq_ts");
        mn = {vmin.i64(), int32_data(min_front, "min_deq_front", d.n), nullptr,
              int32_data(min_size, "min_deq_size", d.n)};
    }
    if (max_ts.is_valid()) {
        vmax = bp::BufferView::take(max_ts, Kind::i64, "max_deq_ts", 2);
        d.mat(vmax, "max_deq_ts");
        mx = {vmax.i64(), int32_data(max_front, "max_deq_front", d.n), nullptr,
              int32_data(max_size, "max_deq_size", d.n)};
    }
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    d.vec(vo, "out");
    rp::run_row_unlocked(d.n, [&] {
        dq::output_row(what, ring_data, mn, mx, vx.f64(), vo.f64(), d.n, d.w, current_ts);
    });
    return 0;
}

void check_counts(nb::handle nan_count, nb::handle per_inst_count) {
    // Accepted and not read, but still of the declared types.
    (void)bp::BufferView::take(nan_count, Kind::f64, "nan_count");
    (void)bp::BufferView::take(per_inst_count, Kind::i64, "per_inst_count");
}

void def_kernels(nb::module_& m) {
    m.def("_dispatch_update", &dispatch_update, nb::arg("x").none(), nb::arg("ring").none(),
          nb::arg("nan_ring").none(), nb::arg("nan_count").none(), nb::arg("per_inst_count").none(),
          nb::arg("min_deq_ts").none(), nb::arg("min_deq_front").none(),
          nb::arg("min_deq_back").none(), nb::arg("min_deq_size").none(),
          nb::arg("max_deq_ts").none(), nb::arg("max_deq_front").none(),
          nb::arg("max_deq_back").none(), nb::arg("max_deq_size").none(), nb::arg("N").none(),
          nb::arg("W").none(), nb::arg("pos").none(), nb::arg("abs_ts").none(),
          nb::arg("count").none());
    auto single = [&](const char* name, dq::Output what, bool is_min) {
        m.def(
            name,
            [what, is_min](nb::handle x, nb::handle ring, nb::handle nan_count,
                           nb::handle per_inst_count, nb::handle ts, nb::handle front,
                           nb::handle size, nb::handle out, nb::handle n, nb::handle w) {
                check_counts(nan_count, per_inst_count);
                nb::handle none;
                return is_min ? dispatch_output(what, x, ring, ts, front, size, none, none, none,
                                                out, n, w, 0)
                              : dispatch_output(what, x, ring, none, none, none, ts, front, size,
                                                out, n, w, 0);
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("nan_count").none(),
            nb::arg("per_inst_count").none(), nb::arg(is_min ? "min_deq_ts" : "max_deq_ts").none(),
            nb::arg(is_min ? "min_deq_front" : "max_deq_front").none(),
            nb::arg(is_min ? "min_deq_size" : "max_deq_size").none(), nb::arg("out").none(),
            nb::arg("N").none(), nb::arg("W").none());
    };
    single("_dispatch_min_output", dq::Output::min, true);
    single("_dispatch_max_output", dq::Output::max, false);
    single("_dispatch_drawdown", dq::Output::drawdown, false);
    auto distance = [&](const char* name, dq::Output what, bool is_min) {
        m.def(
            name,
            [what, is_min](nb::handle x, nb::handle nan_count, nb::handle per_inst_count,
                           nb::handle ts, nb::handle front, nb::handle size, nb::handle out,
                           nb::handle n, nb::handle w, nb::handle current_ts) {
                check_counts(nan_count, per_inst_count);
                const std::int64_t now = rp::int64_of(current_ts);
                nb::handle none;
                return is_min ? dispatch_output(what, x, none, ts, front, size, none, none, none,
                                                out, n, w, now)
                              : dispatch_output(what, x, none, none, none, none, ts, front, size,
                                                out, n, w, now);
            },
            nb::arg("x").none(), nb::arg("nan_count").none(), nb::arg("per_inst_count").none(),
            nb::arg(is_min ? "min_deq_ts" : "max_deq_ts").none(),
            nb::arg(is_min ? "min_deq_front" : "max_deq_front").none(),
            nb::arg(is_min ? "min_deq_size" : "max_deq_size").none(), nb::arg("out").none(),
            nb::arg("N").none(), nb::arg("W").none(), nb::arg("current_ts").none());
    };
    distance("_dispatch_argmax_distance", dq::Output::argmax_distance, false);
    distance("_dispatch_argmin_distance", dq::Output::argmin_distance, true);
    auto rescale = [&](const char* name, dq::Output what) {
        m.def(
            name,
            [what](nb::handle x, nb::handle ring, nb::handle nan_count, nb::handle per_inst_count,
                   nb::handle min_ts, nb::handle min_front, nb::handle min_size, nb::handle max_ts,
                   nb::handle max_front, nb::handle max_size, nb::handle out, nb::handle n,
                   nb::handle w) {
                check_counts(nan_count, per_inst_count);
                return dispatch_output(what, x, ring, min_ts, min_front, min_size, max_ts,
                                       max_front, max_size, out, n, w, 0);
            },
            nb::arg("x").none(), nb::arg("ring").none(), nb::arg("nan_count").none(),
            nb::arg("per_inst_count").none(), nb::arg("min_deq_ts").none(),
            nb::arg("min_deq_front").none(), nb::arg("min_deq_size").none(),
            nb::arg("max_deq_ts").none(), nb::arg("max_deq_front").none(),
            nb::arg("max_deq_size").none(), nb::arg("out").none(), nb::arg("N").none(),
            nb::arg("W").none());
    };
    rescale("_dispatch_minmax_resize", dq::Output::minmax_rescale);
    rescale("_dispatch_signed_minmax_resize", dq::Output::signed_minmax_rescale);
    auto position = [&](const char* name, dq::Output what) {
        m.def(
            name,
            [what](nb::handle x, nb::handle nan_count, nb::handle per_inst_count, nb::handle min_ts,
                   nb::handle min_front, nb::handle min_size, nb::handle max_ts,
                   nb::handle max_front, nb::handle max_size, nb::handle out, nb::handle n,
                   nb::handle w, nb::handle current_ts) {
                check_counts(nan_count, per_inst_count);
                return dispatch_output(what, x, nb::handle(), min_ts, min_front, min_size, max_ts,
                                       max_front, max_size, out, n, w, rp::int64_of(current_ts));
            },
            nb::arg("x").none(), nb::arg("nan_count").none(), nb::arg("per_inst_count").none(),
            nb::arg("min_deq_ts").none(), nb::arg("min_deq_front").none(),
            nb::arg("min_deq_size").none(), nb::arg("max_deq_ts").none(),
            nb::arg("max_deq_front").none(), nb::arg("max_deq_size").none(), nb::arg("out").none(),
            nb::arg("N").none(), nb::arg("W").none(), nb::arg("current_ts").none());
    };
    position("_dispatch_position_ratio", dq::Output::position_ratio);
    position("_dispatch_position_delta", dq::Output::position_delta);
}

// ------------------------------------------------------------------ state

struct Field {
    const char* key;
    const char* dtype;
    bool matrix;  // (W, N) rather than (N)
};

// The state keys in order, with their arrays (head and count are integers).
constexpr Field kFields[] = {
    {"ring", "float64", true},        {"nan_ring", "uint8", true},
    {"nan_count", "float64", false},  {"head", nullptr, false},
    {"count", nullptr, false},        {"per_inst_count", "int64", false},
    {"min_deq_ts", "int64", true},    {"min_deq_front", "int32", false},
    {"min_deq_back", "int32", false}, {"min_deq_size", "int32", false},
    {"max_deq_ts", "int64", true},    {"max_deq_front", "int32", false},
    {"max_deq_back", "int32", false}, {"max_deq_size", "int32", false},
};

std::string attr_name(const char* key) { return std::string("_") + key; }

nb::dict get_deque_state(nb::handle self) {
    nb::dict d;
    for (const Field& f : kFields) {
        nb::object v = nb::getattr(self, attr_name(f.key).c_str());
        d[f.key] = f.dtype ? v.attr("copy")() : v;
    }
    return d;
}

// Every value converted and checked first; only a state that passes all
// checks is written, so a restore that fails leaves the instance as it was.
void set_deque_state(nb::handle self, nb::handle state) {
    nb::object np_ = bp::import("numpy");
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    nb::dict staged;
    for (const Field& f : kFields) {
        nb::object v = state[nb::str(f.key)];
        if (!f.dtype) {
            staged[f.key] = v;
            continue;
        }
        nb::object shape =
            f.matrix ? nb::object(nb::make_tuple(w, n)) : nb::object(nb::make_tuple(n));
        nb::object arr = np_.attr("array")(v, nb::arg("dtype") = np_.attr(f.dtype));
        staged[f.key] =
            np_.attr("array")(np_.attr("broadcast_to")(arr, shape), nb::arg("copy") = true);
    }
    const rp::Counters c = rp::restored_counters(staged["head"], staged["count"], w);
    staged["head"] = nb::int_(c.head);
    staged["count"] = nb::int_(c.count);
    if (c.count > c.head) bp::raise(bp::ValueError(), "count exceeds the rows taken in (head)");
    auto data = [&](const char* key) { return staged[key]; };
    auto vr = bp::BufferView::take(data("ring"), Kind::f64, "ring", 2);
    auto vf = bp::BufferView::take(data("nan_ring"), Kind::u8, "nan_ring", 2);
    auto vc = bp::BufferView::take(data("nan_count"), Kind::f64, "nan_count");
    auto vp = bp::BufferView::take(data("per_inst_count"), Kind::i64, "per_inst_count");
    auto vmin = bp::BufferView::take(data("min_deq_ts"), Kind::i64, "min_deq_ts", 2);
    auto vmax = bp::BufferView::take(data("max_deq_ts"), Kind::i64, "max_deq_ts", 2);
    dq::Side mn{vmin.i64(), int32_data(data("min_deq_front"), "min_deq_front", n),
                int32_data(data("min_deq_back"), "min_deq_back", n),
                int32_data(data("min_deq_size"), "min_deq_size", n)};
    dq::Side mx{vmax.i64(), int32_data(data("max_deq_front"), "max_deq_front", n),
                int32_data(data("max_deq_back"), "max_deq_back", n),
                int32_data(data("max_deq_size"), "max_deq_size", n)};
    for (std::int64_t k = 0; k < w * n; ++k)
        if (vf.u8()[k] > 1) bp::raise(bp::ValueError(), "nan_ring flags must be 0 or 1");
    for (std::int64_t i = 0; i < n; ++i) {
        const double nc = vc.f64()[i];
        if (!(nc >= 0.0 && nc <= (double)w) || vp.i64()[i] < 0 || vp.i64()[i] > w) {
            bp::raise(bp::ValueError(), bp::Message() << "column " << (long long)i
                                                      << ": nan_count and per_inst_count must "
                                                         "lie in 0 to the window");
        }
        if (!dq::deque_is_sound(mn, vr.f64(), i, n, w, c.head, true) ||
            !dq::deque_is_sound(mx, vr.f64(), i, n, w, c.head, false)) {
            bp::raise(bp::ValueError(), bp::Message() << "column " << (long long)i
                                                      << ": a deque does not describe the "
                                                         "window's extremes");
        }
    }
    for (const Field& f : kFields) {
        std::string attr = attr_name(f.key);
        if (f.dtype) {
            nb::getattr(self, attr.c_str())[nb::ellipsis()] = staged[f.key];
        } else {
            nb::setattr(self, attr.c_str(), staged[f.key]);
        }
    }
}

void reset_deques(nb::handle self) {
    for (const Field& f : kFields) {
        std::string attr = attr_name(f.key);
        if (f.dtype) {
            nb::getattr(self, attr.c_str()).attr("fill")(0);
        } else {
            nb::setattr(self, attr.c_str(), nb::int_(0));
        }
    }
}

void resize_deques(nb::handle self, nb::handle new_n) {
    nb::object old = nb::getattr(self, "_n_alloc");
    if (compare(new_n, old, Py_LE)) {
        bp::raise(bp::ValueError(), bp::Message()
                                        << "resize() only supports growth. Current N_alloc=" << old
                                        << ", requested=" << new_n << ".");
    }
    nb::object np_ = bp::import("numpy");
    nb::object window = nb::getattr(self, "window");
    nb::object upto = nb::slice(nb::none(), old, nb::none());
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    // Every new array is built before any replaces its old one.
    nb::dict grown;
    for (const Field& f : kFields) {
        if (!f.dtype) continue;
        nb::object shape = f.matrix ? nb::object(nb::make_tuple(window, new_n)) : nb::borrow(new_n);
        nb::object arr = np_.attr("zeros")(shape, nb::arg("dtype") = np_.attr(f.dtype));
        nb::object prev = nb::getattr(self, attr_name(f.key).c_str());
        if (f.matrix) {
            arr[nb::make_tuple(all, upto)] = prev;
        } else {
            arr[upto] = prev;
        }
        grown[f.key] = arr;
    }
    nb::object out = np_.attr("empty")(new_n, nb::arg("dtype") = np_.attr("float64"));
    for (const Field& f : kFields)
        if (f.dtype) nb::setattr(self, attr_name(f.key).c_str(), grown[f.key]);
    nb::setattr(self, "_output_buf", out);
    nb::setattr(self, "_n_alloc", new_n);
}

// ------------------------------------------------------------------ classes

nb::object deque_base(nb::module_& m) {
    const char* q = "_DequeBase";
    nb::object base = ew::rotation_base();
    nb::dict ns;
    nb::tuple keys = nb::steal<nb::tuple>(PyTuple_New(std::size(kFields)));
    for (std::size_t k = 0; k < std::size(kFields); ++k)
        PyTuple_SET_ITEM(keys.ptr(), k, nb::str(kFields[k].key).release().ptr());
    ns["_STATE_KEYS"] = keys;
    ns["_ARRAY_KEYS"] =
        nb::make_tuple("ring", "min_deq_ts", "min_deq_front", "min_deq_back", "min_deq_size",
                       "max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size");
    nb::object base_init = base.attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            check_window(window);
            sc::call_init(base_init, self, n_alloc, kwargs);
            nb::setattr(self, "window", window);
            nb::object np_ = bp::import("numpy");
            for (const Field& f : kFields) {
                std::string attr = attr_name(f.key);
                if (!f.dtype) {
                    nb::setattr(self, attr.c_str(), nb::int_(0));
                    continue;
                }
                nb::object shape =
                    f.matrix ? nb::object(nb::make_tuple(window, n_alloc)) : nb::borrow(n_alloc);
                nb::setattr(self, attr.c_str(),
                            np_.attr("zeros")(shape, nb::arg("dtype") = np_.attr(f.dtype)));
            }
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["stateful"] = read_only(ew::method(m, q, "stateful", [](nb::handle) { return true; }));
    ns["min_periods"] = read_only(ew::method(m, q, "min_periods", [](nb::handle) { return 1; }));
    ns["_do_update"] = ew::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) {
            rot::KeepAlive keep;
            DequeParams p{};
            bind(self, p, keep);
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
    ns["get_state"] =
        ew::method(m, q, "get_state", [](nb::handle self) { return get_deque_state(self); });
    ns["set_state"] = ew::method(
        m, q, "set_state", [](nb::handle self, nb::handle state) { set_deque_state(self, state); },
        nb::arg("state").none());
    ns["checkpoint"] = ew::method(
        m, q, "checkpoint",
        [](nb::handle self, nb::handle utility) {
            nb::object write = nb::getattr(utility, "write");
            nb::object name = nb::getattr(self, "_name");
            nb::object state = nb::getattr(self, "get_state")();
            write(name, state);
        },
        nb::arg("utility").none());
    ns["recover"] = ew::method(
        m, q, "recover",
        [](nb::handle self, nb::handle utility) {
            try {
                nb::object state = nb::getattr(utility, "read")(nb::getattr(self, "_name"));
                if (state.is_none()) bp::raise(PyExc_RuntimeError, "No checkpoint found");
                nb::getattr(self, "set_state")(state);
                return true;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            nb::getattr(self, "_reset")();
            return false;
        },
        nb::arg("utility").none());
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) { reset_deques(self); });
    ns["resize"] = ew::method(
        m, q, "resize", [](nb::handle self, nb::handle new_n) { resize_deques(self, new_n); },
        nb::arg("new_N_alloc").none());
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object counts = nb::getattr(self, "_per_inst_count");
        nb::object minimum = nb::getattr(self, "min_periods");
        PyObject* r = PyObject_RichCompare(counts.ptr(), minimum.ptr(), Py_GE);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    rot::add_param_properties(ns, kCounterDecls);
    return define_class(m, q, base, ns);
}

struct Operator {
    const char* name;
    dq::Output what;
    int min_periods;
    const char* doc;
};

template <dq::Output what>
nb::object compute_method(nb::module_& m, const char* cls_name) {
    nb::object compute = ew::method(
        m, cls_name, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle out,
           nb::handle n) -> nb::object {
            nb::object x = ew::item(args, 0);
            nb::object status = nb::getattr(self, "_do_update")(x);
            if (PyObject_IsTrue(status.ptr())) return nb::int_(1);
            auto a = [&](const char* attr) { return nb::getattr(self, attr); };
            nb::object w = a("window");
            const std::int64_t now = attr_int(self, "_head") - 1;
            auto k = [](const char* name) { return bp::module_attr(kModule, name); };
            nb::object r;
            using O = dq::Output;
            if constexpr (what == O::min) {
                r = k("_dispatch_min_output")(x, a("_ring"), a("_nan_count"), a("_per_inst_count"),
                                              a("_min_deq_ts"), a("_min_deq_front"),
                                              a("_min_deq_size"), out, n, w);
            } else if constexpr (what == O::max || what == O::drawdown) {
                r = k(what == O::max ? "_dispatch_max_output" : "_dispatch_drawdown")(
                    x, a("_ring"), a("_nan_count"), a("_per_inst_count"), a("_max_deq_ts"),
                    a("_max_deq_front"), a("_max_deq_size"), out, n, w);
            } else if constexpr (what == O::argmax_distance) {
                r = k("_dispatch_argmax_distance")(x, a("_nan_count"), a("_per_inst_count"),
                                                   a("_max_deq_ts"), a("_max_deq_front"),
                                                   a("_max_deq_size"), out, n, w, now);
            } else if constexpr (what == O::argmin_distance) {
                r = k("_dispatch_argmin_distance")(x, a("_nan_count"), a("_per_inst_count"),
                                                   a("_min_deq_ts"), a("_min_deq_front"),
                                                   a("_min_deq_size"), out, n, w, now);
            } else if constexpr (what == O::minmax_rescale || what == O::signed_minmax_rescale) {
                r = k(what == O::minmax_rescale ? "_dispatch_minmax_resize"
                                                : "_dispatch_signed_minmax_resize")(
                    x, a("_ring"), a("_nan_count"), a("_per_inst_count"), a("_min_deq_ts"),
                    a("_min_deq_front"), a("_min_deq_size"), a("_max_deq_ts"), a("_max_deq_front"),
                    a("_max_deq_size"), out, n, w);
            } else {
                r = k(what == O::position_ratio ? "_dispatch_position_ratio"
                                                : "_dispatch_position_delta")(
                    x, a("_nan_count"), a("_per_inst_count"), a("_min_deq_ts"), a("_min_deq_front"),
                    a("_min_deq_size"), a("_max_deq_ts"), a("_max_deq_front"), a("_max_deq_size"),
                    out, n, w, now);
            }
            if (PyObject_IsTrue(r.ptr())) return r;
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel<what>());
    return compute;
}

nb::object compute_for(nb::module_& m, const Operator& op) {
    using O = dq::Output;
    switch (op.what) {
        case O::min:
            return compute_method<O::min>(m, op.name);
        case O::max:
            return compute_method<O::max>(m, op.name);
        case O::drawdown:
            return compute_method<O::drawdown>(m, op.name);
        case O::argmax_distance:
            return compute_method<O::argmax_distance>(m, op.name);
        case O::argmin_distance:
            return compute_method<O::argmin_distance>(m, op.name);
        case O::minmax_rescale:
            return compute_method<O::minmax_rescale>(m, op.name);
        case O::signed_minmax_rescale:
            return compute_method<O::signed_minmax_rescale>(m, op.name);
        case O::position_ratio:
            return compute_method<O::position_ratio>(m, op.name);
        case O::position_delta:
            return compute_method<O::position_delta>(m, op.name);
    }
    return nb::object();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_06, m) {
    m.doc() = kDoc;
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    def_kernels(m);
    nb::object base = deque_base(m);

    using O = dq::Output;
    const Operator rows[] = {
        {"longitudinal_deques_b8b74c", O::min, 1, "Rolling minimum over the window."},
        {"longitudinal_deques_197f1d", O::max, 1, "Rolling maximum over the window."},
        {"longitudinal_deques_63b6fa", O::drawdown, 1, "Drawdown from the rolling maximum."},
        {"longitudinal_deques_f64ff4", O::argmax_distance, 1, "Rows since the rolling maximum."},
        {"longitudinal_deques_eacd65", O::argmin_distance, 1, "Rows since the rolling minimum."},
        {"longitudinal_deques_0d2e9b", O::minmax_rescale, 2,
         "Position of x within the rolling range, in [0, 1]."},
        {"longitudinal_deques_6fd57c", O::signed_minmax_rescale, 2,
         "Position of x within the rolling range, in [-1, 1]."},
        {"longitudinal_deques_88f4bb", O::position_ratio, 1,
         "Ratio of the distances to the rolling minimum and maximum."},
        {"longitudinal_deques_065543", O::position_delta, 1,
         "Difference of the distances to the rolling minimum and maximum."},
    };
    nb::dict window_entry;
    window_entry["type"] = "int";
    window_entry["min"] = 1;
    window_entry["max"] = 10080;
    nb::dict schema;
    schema["window"] = window_entry;

    nb::object base_init = base.attr("__init__");
    nb::dict table;
    nb::object module = m;
    for (const Operator& op : rows) {
        nb::dict ns;
        ns["_name"] = nb::str(op.name);
        ns["arity"] = 1;
        ns["__init__"] = ew::method(
            m, op.name, "__init__",
            [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
                base_init(self, window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none());
        if (op.min_periods == 2)
            ns["min_periods"] =
                read_only(ew::method(m, op.name, "min_periods", [](nb::handle) { return 2; }));
        ns["compute"] = compute_for(m, op);
        ns["batch_reference"] = sc::reference_method(m, op.name, kReferences);
        define_class(m, op.name, base, ns, op.doc);
        nb::object name = nb::str(op.name);
        nb::dict entry;
        // Further keywords (a registry hands every configured parameter) are
        // accepted and dropped: the class takes the window and capacity only.
        entry["factory"] = nb::cpp_function(
            [module, name](nb::handle window, nb::handle n_alloc, nb::kwargs) {
                return module.attr(name)(window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
        entry["schema"] = schema;
        table[name] = entry;
    }
    m.attr("_WINDOW_SCHEMA") = schema;
    m.attr("DEQUE_ROTATIONS") = table;
}
