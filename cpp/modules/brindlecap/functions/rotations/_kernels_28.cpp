// Rolling product and geometric mean over a window of W rows, kept in
// logarithmic form: the logarithm of each value's magnitude, with zero and
// sign records per slot and counts per column, so that a row costs constant
// work per column whatever the window.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/core/ops/rolling/logarithmic.hpp"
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

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_28";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.logarithmic";

constexpr const char* kDoc =
    "Longitudinal sub-family 6d: O(1) logarithmic transform rotations.\n\n"
    "Negative inputs are tracked through the sign ring and the negative count, which give "
    "the sign of past contributions; zeros through the zero count (product is 0); NaN and "
    "infinite inputs are skipped from the running log-sum. The geometric mean divides the "
    "log-sum by the valid count, not by W. Output NaN gate: the output is NaN when the "
    "current value is NaN or infinite, when it is zero or negative, or when no valid slot "
    "is in the window; once the gate passes, the zero and negative counts over the window "
    "still decide zero and sign.";

constexpr const char* kBaseDoc =
    "Base for Pattern 5 rotations with ring buffer + log-sum accumulator.\n\n"
    "State per instrument: _ring (W, N) ln|x| per slot, _valid_ring (W, N) finite flags, "
    "_zero_ring (W, N) zero flags, _sign_ring (W, N) signs, _zero_count (N) zeros in the "
    "window, _neg_count (N) negatives in the window, _nobs (N) valid slots, "
    "_running_sum_log (N) sum of ln|x| over the valid slots.";

// ------------------------------------------------------------------ state

using DT = st::DType;
using EX = st::Extent;
using RG = st::Range;
constexpr st::ArrayDecl kArrays[] = {
    {"ring", DT::f64, 2, {EX::window, EX::columns}, RG::any, 0.0},
    {"valid_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"zero_ring", DT::u8, 2, {EX::window, EX::columns}, RG::flag, 0.0},
    {"sign_ring", DT::i8, 2, {EX::window, EX::columns}, RG::sign, 0.0},
    {"running_sum_log", DT::f64, 1, {EX::columns, EX::columns}, RG::any, 0.0},
    {"zero_count", DT::f64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"neg_count", DT::f64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
    {"nobs", DT::i64, 1, {EX::columns, EX::columns}, RG::up_to_window, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", RG::non_negative}, {"count", RG::up_to_window}};
const st::Layout kLayout{kArrays, kScalars};

// ------------------------------------------------------------------ native rows

struct LogParams {
    rp::Counters counters;
    rl::LogWindow win;
};

bool prepare(PyObject* self, const rot::KernelParams& bound, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    try {
        LogParams& p = ops::params_as<LogParams>(params);
        const rp::Counters& c = ops::params_as<LogParams>(bound).counters;
        std::int64_t w, n;
        rp::window_and_columns(self, w, n);
        rp::check_counters(c, w);
        auto bind = [&]<class T>(const char* key, T*& into) {
            into = sb::instance_data<T>(self, kLayout, key, w, n, keep);
        };
        bind("ring", p.win.ring);
        bind("valid_ring", p.win.valid);
        bind("zero_ring", p.win.zero);
        bind("sign_ring", p.win.sign);
        bind("zero_count", p.win.zero_count);
        bind("neg_count", p.win.neg_count);
        bind("nobs", p.win.nobs);
        bind("running_sum_log", p.win.sum_log);
        p.win.n = n;
        p.win.w = w;
        p.win.pos = rl::slot_of(c.head, w);
        p.win.count = c.count;
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

void after(rot::RotationBase& self, const rot::KernelParams& used) {
    const LogParams& u = ops::params_as<LogParams>(used);
    rp::Counters& c = ops::params_as<LogParams>(self.params).counters;
    c = u.counters;
    rl::advance(c.head, c.count, u.win.w);
}

template <rl::LogStat stat>
struct LogRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = LogParams;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        rl::log_update(p.win, io.args[0]);
        rl::log_output(stat, io.args[0], p.win.zero_count, p.win.neg_count, p.win.nobs,
                       p.win.sum_log, io.out, p.win.n);
    }
};

constexpr const char* kStandsFor[] = {"_do_update", "_dispatch_update"};

template <rl::LogStat stat>
const rot::NativeKernel* kernel() {
    return rot::native<LogRow<stat>>({nullptr, &prepare, false, false, {}, &after, kStandsFor});
}

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;

void dispatch_update(nb::handle x, nb::handle ring, nb::handle valid_ring, nb::handle zero_ring,
                     nb::handle sign_ring, nb::handle zero_count, nb::handle neg_count,
                     nb::handle nobs, nb::handle running_sum_log, nb::handle n, nb::handle w,
                     nb::handle pos, nb::handle count) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
    auto vv = bp::BufferView::take(valid_ring, Kind::u8, "valid_ring", 2);
    auto vz = bp::BufferView::take(zero_ring, Kind::u8, "zero_ring", 2);
    auto vs = bp::BufferView::take(sign_ring, Kind::i8, "sign_ring", 2);
    auto vzc = bp::BufferView::take(zero_count, Kind::f64, "zero_count");
    auto vnc = bp::BufferView::take(neg_count, Kind::f64, "neg_count");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vl = bp::BufferView::take(running_sum_log, Kind::f64, "running_sum_log");
    const rp::EntryChecks c(n, w, pos, count);
    c.columns(vx, "x");
    c.ring(vr, "ring");
    c.ring(vv, "valid_ring");
    c.ring(vz, "zero_ring");
    c.ring(vs, "sign_ring");
    c.columns(vzc, "zero_count");
    c.columns(vnc, "neg_count");
    c.columns(vn, "nobs");
    c.columns(vl, "running_sum_log");
    const rl::LogWindow win{vr.f64(), vv.u8(),  vz.u8(), vs.i8(), vzc.f64(), vnc.f64(),
                            vn.i64(), vl.f64(), c.n,     c.w,     c.pos,     c.count};
    rp::run_row_unlocked(c.n, [&] { rl::log_update(win, vx.f64()); });
}

template <rl::LogStat stat>
int dispatch_output(nb::handle x, nb::handle zero_count, nb::handle neg_count, nb::handle nobs,
                    nb::handle running_sum_log, nb::handle out, nb::handle n_obj,
                    nb::handle w_obj) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vzc = bp::BufferView::take(zero_count, Kind::f64, "zero_count");
    auto vnc = bp::BufferView::take(neg_count, Kind::f64, "neg_count");
    auto vn = bp::BufferView::take(nobs, Kind::i64, "nobs");
    auto vl = bp::BufferView::take(running_sum_log, Kind::f64, "running_sum_log");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const std::int64_t n = rp::int64_of(n_obj);
    rp::int64_of(w_obj);  // converted, not used
    if (n < 0) bp::raise(bp::ValueError(), "N must not be negative");
    for (const bp::BufferView* b : {&vx, &vzc, &vnc, &vn, &vl, &vo}) {
        if (b->size() < n) {
            bp::raise(bp::ValueError(), bp::Message()
                                            << "a buffer holds " << (long long)b->size()
                                            << " elements, fewer than N=" << (long long)n);
        }
    }
    rp::run_row_unlocked(n, [&] {
        rl::log_output(stat, vx.f64(), vzc.f64(), vnc.f64(), vn.i64(), vl.f64(), vo.f64(), n);
    });
    return 0;
}

// The entry points' parameters, named after the state keys they take (the
// Python-level row passes the instance's arrays by these names).
constexpr const char* kUpdateArgs[] = {
    "x",          "ring",      "valid_ring", "zero_ring",       "sign_ring",
    "zero_count", "neg_count", "nobs",       "running_sum_log", "N",
    "W",          "pos",       "count"};
constexpr const char* kOutputArgs[] = {"x",   "zero_count", "neg_count", "nobs", "running_sum_log",
                                       "out", "N",          "W"};

template <rl::LogStat stat>
void def_output(nb::module_& m, const char* name) {
    sb::def_entry(m, name, kOutputArgs, [](const std::array<nb::handle, 8>& a) {
        return dispatch_output<stat>(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    });
}

// ------------------------------------------------------------------ classes

constexpr const char* kStateKeys[] = {
    "ring",       "valid_ring", "zero_ring", "sign_ring", "running_sum_log",
    "zero_count", "neg_count",  "nobs",      "head",      "count"};
constexpr const char* kArrayKeys[] = {"ring", "running_sum_log"};
constexpr const char* kCoreKeys[] = {"valid_ring", "zero_ring", "sign_ring",
                                     "zero_count", "neg_count", "nobs"};

nb::object logarithmic_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_LogarithmicBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kStateKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kArrayKeys});
    ns["_CORE_ARRAY_KEYS"] = sb::key_tuple({kCoreKeys});
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            sb::allocate(self, kLayout, kStateKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = bp::classes::const_property(m, q, "min_periods", 1);
    ns["_do_update"] = ew::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) -> nb::object {
            nb::object window = nb::getattr(self, "window");
            PyObject* pos = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
            if (!pos) throw nb::python_error();
            nb::object slot = nb::steal(pos);
            nb::object status = sb::call_named(
                bp::module_attr(kModule, "_dispatch_update"), self, kLayout, kUpdateArgs,
                {{"x", x}, {"N", nb::getattr(self, "_n_alloc")}, {"W", window}, {"pos", slot}});
            const int nonzero = PyObject_IsTrue(status.ptr());
            if (nonzero < 0) throw nb::python_error();
            if (nonzero) return status;
            rp::advance_attributes(self, window);
            return nb::int_(0);
        },
        nb::arg("x").none());
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kStateKeys); });
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", &rp::inst_ready);
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = rp::define_class(m, q, mixin, ns, kBaseDoc);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

template <rl::LogStat stat>
nb::object log_operator(nb::module_& m, nb::handle base, const char* name, const char* output,
                        const char* doc) {
    nb::dict ns;
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    std::string out_name(output);
    nb::object compute = ew::method(
        m, name, "compute",
        [out_name](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
                   nb::handle) -> nb::object {
            nb::object x = ew::item(args, 0);
            nb::object status = nb::getattr(self, "_do_update")(x);
            const int nonzero = PyObject_IsTrue(status.ptr());
            if (nonzero < 0) throw nb::python_error();
            if (nonzero) return status;
            return sb::call_named(bp::module_attr(kModule, out_name.c_str()), self, kLayout,
                                  kOutputArgs,
                                  {{"x", x},
                                   {"out", output_buf},
                                   {"N", nb::getattr(self, "_n_alloc")},
                                   {"W", nb::getattr(self, "window")}});
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel<stat>());
    ns["compute"] = compute;
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    return rp::define_class(m, name, base, ns, doc);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_28, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);
    m.attr("math") = bp::math();

    sb::def_entry(m, "_dispatch_update", kUpdateArgs, [](const std::array<nb::handle, 13>& a) {
        dispatch_update(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                        a[12]);
        return 0;
    });
    def_output<rl::LogStat::product>(m, "_dispatch_product_output");
    def_output<rl::LogStat::geometric_mean>(m, "_dispatch_geo_mean_output");

    nb::dict schema = f.window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;

    nb::object base = logarithmic_base(m, f.mixin());
    nb::object product = log_operator<rl::LogStat::product>(
        m, base, "longitudinal_logarithmic_732eef", "_dispatch_product_output",
        "Rolling product over window W. O(1) per ticker via exp(sum(log(|x|))).");
    nb::object geo = log_operator<rl::LogStat::geometric_mean>(
        m, base, "longitudinal_logarithmic_3c72ad", "_dispatch_geo_mean_output",
        "Rolling geometric mean over window W. O(1) per ticker via exp(mean(log(|x|))).");

    nb::dict table;
    for (nb::handle cls : {product, geo}) {
        nb::object c = nb::borrow(cls);
        nb::dict entry;
        entry["factory"] = nb::cpp_function(
            [c](nb::handle window, nb::handle n_alloc) { return c(window, n_alloc); },
            nb::arg("window").none(), nb::arg("N_alloc").none());
        entry["schema"] = schema;
        table[c.attr("_name")] = entry;
    }
    m.attr("LOGARITHMIC_ROTATIONS") = table;
}
