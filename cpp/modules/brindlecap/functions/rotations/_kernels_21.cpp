// Shift subfamily of the streaming operators: the lag shift, the forward fill
// with a gap limit, and the mean and median pass-through operators that keep
// a window for the state protocol only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/shifts.hpp"
#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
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

void def_kernels(nb::module_& m) {
    m.def(
        "_dispatch_shift",
        [](nb::handle x, nb::handle ring, nb::handle out, nb::handle n, nb::handle w,
           nb::handle pos, nb::handle count) {
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
            auto vo = bp::BufferView::take(out, Kind::f64, "out");
            const rp::EntryChecks c(n, w, pos, count);
            c.columns(vx, "x");
            c.columns(vo, "out");
            check_ring_row(vr, "ring", c.n, c.pos);
            rp::run_row_unlocked(c.n, [&] {
                rl::shift_row(vx.f64(), vr.f64(), vo.f64(), c.n, c.w, c.pos, c.count);
            });
        },
        nb::arg("x").none(), nb::arg("ring").none(), nb::arg("out").none(), nb::arg("N").none(),
        nb::arg("W").none(), nb::arg("pos").none(), nb::arg("count").none());
    m.def(
        "_dispatch_ffill",
        [](nb::handle x, nb::handle last_valid, nb::handle has_valid, nb::handle gap_count,
           nb::handle out, nb::handle n_obj, nb::handle w_obj) {
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            auto vl = bp::BufferView::take(last_valid, Kind::f64, "last_valid");
            auto vh = bp::BufferView::take(has_valid, Kind::u8, "has_valid");
            auto vg = bp::BufferView::take(gap_count, Kind::i64, "gap_count");
            auto vo = bp::BufferView::take(out, Kind::f64, "out");
            const std::int64_t n = rp::int64_of(n_obj), w = rp::int64_of(w_obj);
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
        },
        nb::arg("x").none(), nb::arg("last_valid").none(), nb::arg("has_valid").none(),
        nb::arg("gap_count").none(), nb::arg("out").none(), nb::arg("N").none(),
        nb::arg("W").none());
    m.def(
        "_dispatch_fill_mean",
        [](nb::handle x, nb::handle ring, nb::handle valid_flags, nb::handle running_sum,
           nb::handle valid_count, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
           nb::handle count) {
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
            auto vf = bp::BufferView::take(valid_flags, Kind::f64, "valid_flags", 2);
            auto vs = bp::BufferView::take(running_sum, Kind::f64, "running_sum");
            auto vc = bp::BufferView::take(valid_count, Kind::f64, "valid_count");
            auto vo = bp::BufferView::take(out, Kind::f64, "out");
            const rp::EntryChecks c(n, w, pos, count);
            for (const bp::BufferView* b : {&vx, &vs, &vc, &vo}) c.columns(*b, "a vector");
            check_ring_row(vr, "ring", c.n, c.pos);
            check_ring_row(vf, "valid_flags", c.n, c.pos);
            rp::run_row_unlocked(c.n, [&] {
                rl::fill_mean_row(vx.f64(), vr.f64(), vf.f64(), vs.f64(), vc.f64(), vo.f64(), c.n,
                                  c.w, c.pos, c.count);
            });
        },
        nb::arg("x").none(), nb::arg("ring").none(), nb::arg("valid_flags").none(),
        nb::arg("running_sum").none(), nb::arg("valid_count").none(), nb::arg("out").none(),
        nb::arg("N").none(), nb::arg("W").none(), nb::arg("pos").none(), nb::arg("count").none());
    m.def(
        "_dispatch_fill_median",
        [](nb::handle x, nb::handle ring, nb::handle out, nb::handle n, nb::handle w,
           nb::handle pos, nb::handle count) {
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
            auto vo = bp::BufferView::take(out, Kind::f64, "out");
            const rp::EntryChecks c(n, w, pos, count);
            c.columns(vx, "x");
            c.columns(vo, "out");
            check_ring_row(vr, "ring", c.n, c.pos);
            rp::run_row_unlocked(
                c.n, [&] { rl::fill_median_row(vx.f64(), vr.f64(), vo.f64(), c.n, c.pos); });
        },
        nb::arg("x").none(), nb::arg("ring").none(), nb::arg("out").none(), nb::arg("N").none(),
        nb::arg("W").none(), nb::arg("pos").none(), nb::arg("count").none());
}

// ------------------------------------------------------------------ classes

struct Spec {
    const char* name;
    Op op;
    const char* kernel;
    const char* doc;
    const st::Layout* layout;
};

// The state of each operator, made at construction and restored by _reset:
// (attribute, shape is (window, N) or (N), dtype, fill).
struct ArraySpec {
    const char* attr;
    bool ring;
    const char* dtype;
    double fill;
};

std::vector<ArraySpec> arrays_of(Op op) {
    switch (op) {
        case Op::shift:
            return {{"_ring", true, "float64", 0.0}};
        case Op::ffill:
            return {{"_last_valid", false, "float64", kNaN},
                    {"_has_valid", false, "uint8", 0.0},
                    {"_gap_count", false, "int64", 0.0}};
        case Op::fill_mean:
            return {{"_ring", true, "float64", 0.0},
                    {"_valid_flags", true, "float64", 0.0},
                    {"_running_sum", false, "float64", 0.0},
                    {"_valid_count", false, "float64", 0.0}};
        case Op::fill_median:
            return {{"_ring", true, "float64", kNaN}};
    }
    return {};
}

nb::object row_compute(nb::handle self, Op op, const char* kernel_name, nb::handle args,
                       nb::handle output_buf, nb::handle n) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object fn = bp::module_attr(kModule, kernel_name);
    if (op == Op::ffill) {
        fn(x, nb::getattr(self, "_last_valid"), nb::getattr(self, "_has_valid"),
           nb::getattr(self, "_gap_count"), output_buf, n, window);
        return nb::int_(0);
    }
    PyObject* pos_obj = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
    if (!pos_obj) throw nb::python_error();
    nb::object pos = nb::steal(pos_obj);
    nb::object count = nb::getattr(self, "_count");
    if (op == Op::fill_mean) {
        fn(x, nb::getattr(self, "_ring"), nb::getattr(self, "_valid_flags"),
           nb::getattr(self, "_running_sum"), nb::getattr(self, "_valid_count"), output_buf, n,
           window, pos, count);
    } else {
        fn(x, nb::getattr(self, "_ring"), output_buf, n, window, pos, count);
    }
    rp::advance_attributes(self, window);
    return nb::int_(0);
}

nb::object define(nb::module_& m, nb::handle mixin, const Spec& s) {
    nb::dict ns;
    ns["_name"] = nb::str(s.name);
    ns["arity"] = 1;
    if (s.op == Op::ffill) {
        ns["nan_transparent"] = true;
        nb::object keys = nb::make_tuple("last_valid", "has_valid", "gap_count");
        ns["_STATE_KEYS"] = keys;
        ns["_ARRAY_KEYS"] = keys;
        nb::dict fills;
        fills["last_valid"] = bp::import("math").attr("nan");
        ns["_RESIZE_FILL_VALUES"] = fills;
    } else if (s.op == Op::fill_mean) {
        ns["_STATE_KEYS"] =
            nb::make_tuple("ring", "valid_flags", "running_sum", "valid_count", "head", "count");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_flags", "running_sum", "valid_count");
    } else {
        ns["_STATE_KEYS"] = nb::make_tuple("ring", "head", "count");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring");
        if (s.op == Op::fill_median) {
            nb::dict fills;
            fills["ring"] = bp::import("math").attr("nan");
            ns["_RESIZE_FILL_VALUES"] = fills;
        }
    }
    const Op op = s.op;
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, s.name, "__init__",
        [mixin_init, op](nb::handle self, nb::handle window, nb::handle n_alloc) {
            rp::init_window_base(self, mixin_init, window, n_alloc);
            nb::object np_ = bp::import("numpy");
            for (const ArraySpec& a : arrays_of(op)) {
                nb::object shape =
                    a.ring ? nb::object(nb::make_tuple(window, n_alloc)) : nb::borrow(n_alloc);
                nb::setattr(self, a.attr,
                            np_.attr("full")(shape, a.fill, nb::arg("dtype") = np_.attr(a.dtype)));
            }
            if (op != Op::ffill) {
                nb::setattr(self, "_head", nb::int_(0));
                nb::setattr(self, "_count", nb::int_(0));
            }
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["min_periods"] = rp::read_only(ew::method(m, s.name, "min_periods", [op](nb::handle self) {
        if (op != Op::shift) return nb::object(nb::int_(1));
        nb::object w = nb::getattr(self, "window");
        nb::object one = nb::int_(1);
        PyObject* r = PyNumber_Add(w.ptr(), one.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }));
    std::string kernel_name(s.kernel);
    nb::object compute = ew::method(
        m, s.name, "compute",
        [op, kernel_name](nb::handle self, nb::handle args, nb::handle, nb::handle,
                          nb::handle output_buf, nb::handle n) {
            return row_compute(self, op, kernel_name.c_str(), args, output_buf, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    switch (op) {
        case Op::shift:
            rot::register_native(compute, kernel<Op::shift>());
            break;
        case Op::ffill:
            rot::register_native(compute, kernel<Op::ffill>());
            break;
        case Op::fill_mean:
            rot::register_native(compute, kernel<Op::fill_mean>());
            break;
        case Op::fill_median:
            rot::register_native(compute, kernel<Op::fill_median>());
            break;
    }
    ns["compute"] = compute;
    ns["batch_reference"] = rp::batch_reference_method(m, s.name, kReferences);
    ns["_reset"] = ew::method(m, s.name, "_reset", [op](nb::handle self) {
        for (const ArraySpec& a : arrays_of(op)) nb::getattr(self, a.attr).attr("fill")(a.fill);
        if (op != Op::ffill) {
            nb::setattr(self, "_head", nb::int_(0));
            nb::setattr(self, "_count", nb::int_(0));
        }
    });
    if (op != Op::ffill) rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object cls = rp::define_class(m, s.name, mixin, ns, s.doc);
    bp::state::register_layout(cls, s.layout);
    return cls;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_21, m) {
    m.doc() =
        "Longitudinal shift rotations: shift, ffill, fill_mean, fill_median.\n\n"
        "shift emits the input of W rows earlier as it arrived; ffill fills a NaN input with "
        "the last valid input for at most W rows; fill_mean and fill_median pass valid inputs "
        "through and emit NaN for a NaN input, keeping their windows for the state protocol.";
    m.attr("math") = bp::import("math");
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object mixin = bp::module_attr("brindlecap.functions.rotations.longitudinal._state",
                                       "LongitudinalStateMixin");
    m.attr("LongitudinalStateMixin") = mixin;
    def_kernels(m);

    const Spec specs[] = {
        {"longitudinal_shifts_8b1a7a", Op::shift, "_dispatch_shift",
         "Lag by W steps: output = ring[head-W].", &kShiftLayout},
        {"longitudinal_shifts_3755b7", Op::ffill, "_dispatch_ffill",
         "Forward fill with a gap limit: a NaN input takes the last valid input if it arrived "
         "at most W rows earlier, else NaN. State: _last_valid (float64), _has_valid (uint8), "
         "_gap_count (int64).",
         &kFfillLayout},
        {"longitudinal_shifts_617a0c", Op::fill_mean, "_dispatch_fill_mean",
         "Mean fill: valid inputs pass through, a NaN input emits NaN; keeps a validity-aware "
         "window with a running sum and count.",
         &kMeanLayout},
        {"longitudinal_shifts_a8dedb", Op::fill_median, "_dispatch_fill_median",
         "Median fill: valid inputs pass through, a NaN input emits NaN; keeps a window of the "
         "raw inputs.",
         &kMedianLayout},
    };
    nb::list classes;
    for (const Spec& s : specs) classes.append(define(m, mixin, s));

    nb::dict schema = rp::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;

    nb::dict table;
    for (const Spec& s : specs) {
        std::string name(s.name);
        nb::dict entry;
        entry["factory"] = nb::cpp_function(
            [name](nb::handle window, nb::handle n_alloc, nb::kwargs) {
                return bp::module_attr(kModule, name.c_str())(window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
        entry["schema"] = schema;
        table[s.name] = entry;
    }
    m.attr("SHIFT_ROTATIONS") = table;
}
