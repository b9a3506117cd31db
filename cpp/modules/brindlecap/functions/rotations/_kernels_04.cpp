// Tick operators: rolling counts of rising and falling changes, sums taken by
// the sign of the current input, relative strength, turnover rate, missing
// counts and the percentage / sum-ratio variants. Every instrument keeps its
// previous input and a ring of what its statistic needs, so a row costs
// constant work per instrument whatever the window. The numeric loops are
// module-level functions that run without the interpreter lock; the classes
// hand them the instance's own arrays and advance the window afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/ticks.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rp = brindlecap::py::rolling;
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

constexpr st::ArrayDecl kDeltaArrays[] = {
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
};
constexpr st::ScalarDecl kDeltaScalars[] = {{"head", RG::non_negative},
                                            {"count", RG::up_to_window},
                                            {"total_deltas_seen", RG::non_negative}};
const st::Layout kDeltaLayout{kDeltaArrays, kDeltaScalars};

constexpr st::ArrayDecl kPctArrays[] = {
    TK_RING("ring", f64, any, 0.0),
    TK_RING("valid_ring", u8, flag, 0.0),
    TK_VEC("nobs", i64, up_to_window, 0.0),
    TK_RING("delta_ring", f64, any, 0.0),
    TK_RING("delta_valid_ring", u8, flag, 0.0),
    TK_VEC("delta_nobs", i64, up_to_window, 0.0),
    TK_VEC("prev_value", f64, any, kNaN),
    TK_VEC("has_prev", f64, any, 0.0),
    TK_VEC("up_count", f64, up_to_window, 0.0),
    TK_VEC("down_count", f64, up_to_window, 0.0),
    TK_VEC("running_sum", f64, any, 0.0),
    TK_VEC("running_abs_sum", f64, any, 0.0),
};
constexpr st::ScalarDecl kPctScalars[] = {{"head", RG::non_negative}, {"count", RG::up_to_window}};
const st::Layout kPctLayout{kPctArrays, kPctScalars};

#undef TK_RING
#undef TK_VEC

// ------------------------------------------------------------------ module-level kernels

using Kind = bp::BufferView::Kind;
using View = bp::BufferView;

View vec(nb::handle h, Kind k, const char* what, const rp::EntryChecks& c) {
    View v = View::take(h, k, what);
    c.columns(v, what);
    return v;
}

View ring(nb::handle h, Kind k, const char* what, const rp::EntryChecks& c) {
    View v = View::take(h, k, what, 2);
    c.ring(v, what);
    return v;
}

// The arguments every change-based kernel shares, checked before anything is
// written: (x, delta_ring, valid_ring, prev_value, has_prev, nobs).
struct DeltaArgs {
    rp::EntryChecks c;
    View x, delta, valid, prev, has, nobs;
    DeltaArgs(nb::handle x_, nb::handle d, nb::handle v, nb::handle p, nb::handle h, nb::handle o,
              nb::handle n, nb::handle w, nb::handle pos, nb::handle count)
        : c(n, w, pos, count),
          x(vec(x_, Kind::f64, "x", c)),
          delta(ring(d, Kind::f64, "delta_ring", c)),
          valid(ring(v, Kind::u8, "valid_ring", c)),
          prev(vec(p, Kind::f64, "prev_value", c)),
          has(vec(h, Kind::f64, "has_prev", c)),
          nobs(vec(o, Kind::i64, "nobs", c)) {}
    tk::DeltaState state() const {
        return {delta.f64(), valid.u8(), prev.f64(), has.f64(), nobs.i64(),
                c.n,         c.w,        c.pos,      c.count};
    }
};

template <tk::CountOut what>
void dispatch_count(nb::handle x, nb::handle delta_ring, nb::handle valid_ring,
                    nb::handle prev_value, nb::handle has_prev, nb::handle nobs, nb::handle acc,
                    nb::handle out, nb::handle n, nb::handle w, nb::handle pos, nb::handle count) {
    DeltaArgs a(x, delta_ring, valid_ring, prev_value, has_prev, nobs, n, w, pos, count);
    const bool up = what == tk::CountOut::up;
    View va = vec(acc, Kind::f64, up ? "up_count" : "down_count", a.c);
    View vo = vec(out, Kind::f64, "out", a.c);
    const tk::DeltaState s = a.state();
    rp::run_row_unlocked(a.c.n, [&] {
        tk::count_row(s, a.x.f64(), up ? va.f64() : nullptr, up ? nullptr : va.f64(), vo.f64(),
                      what);
    });
}

template <tk::CountOut what>
void dispatch_count2(nb::handle x, nb::handle delta_ring, nb::handle valid_ring,
                     nb::handle prev_value, nb::handle has_prev, nb::handle nobs,
                     nb::handle up_count, nb::handle down_count, nb::handle out, nb::handle n,
                     nb::handle w, nb::handle pos, nb::handle count) {
    DeltaArgs a(x, delta_ring, valid_ring, prev_value, has_prev, nobs, n, w, pos, count);
    View vu = vec(up_count, Kind::f64, "up_count", a.c);
    View vd = vec(down_count, Kind::f64, "down_count", a.c);
    View vo = vec(out, Kind::f64, "out", a.c);
    const tk::DeltaState s = a.state();
    rp::run_row_unlocked(a.c.n,
                         [&] { tk::count_row(s, a.x.f64(), vu.f64(), vd.f64(), vo.f64(), what); });
}

template <tk::Side side>
void dispatch_sum(nb::handle x, nb::handle delta_ring, nb::handle valid_ring, nb::handle prev_value,
                  nb::handle has_prev, nb::handle nobs, nb::handle acc, nb::handle out,
                  nb::handle n, nb::handle w, nb::handle pos, nb::handle count) {
    DeltaArgs a(x, delta_ring, valid_ring, prev_value, has_prev, nobs, n, w, pos, count);
    View va = vec(acc, Kind::f64, side == tk::Side::up ? "sum_up" : "sum_down", a.c);
    View vo = vec(out, Kind::f64, "out", a.c);
    const tk::DeltaState s = a.state();
    rp::run_row_unlocked(a.c.n, [&] { tk::sum_row(s, a.x.f64(), va.f64(), vo.f64(), side); });
}

void dispatch_turnover(nb::handle x, nb::handle delta_ring, nb::handle valid_ring,
                       nb::handle prev_value, nb::handle has_prev, nb::handle nobs,
                       nb::handle sum_abs_change, nb::handle nan_count, nb::handle inf_count,
                       nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
                       nb::handle count) {
    DeltaArgs a(x, delta_ring, valid_ring, prev_value, has_prev, nobs, n, w, pos, count);
    View vs = vec(sum_abs_change, Kind::f64, "sum_abs_change", a.c);
    View vn = vec(nan_count, Kind::i64, "nan_count", a.c);
    View vi = vec(inf_count, Kind::i64, "inf_count", a.c);
    View vo = vec(out, Kind::f64, "out", a.c);
    const tk::DeltaState s = a.state();
    const tk::TurnoverState t{vs.f64(), vn.i64(), vi.i64()};
    rp::run_row_unlocked(a.c.n, [&] { tk::turnover_row(s, t, a.x.f64(), vo.f64()); });
}

void dispatch_rsi(nb::handle x, nb::handle valid_ring, nb::handle prev_value, nb::handle has_prev,
                  nb::handle nobs, nb::handle gain_ring, nb::handle loss_ring, nb::handle avg_gain,
                  nb::handle avg_loss, nb::handle seeded, nb::handle gain_count,
                  nb::handle loss_count, nb::handle out, nb::handle n, nb::handle w, nb::handle pos,
                  nb::handle count) {
    const rp::EntryChecks c(n, w, pos, count);
    View vx = vec(x, Kind::f64, "x", c);
    View vv = ring(valid_ring, Kind::u8, "valid_ring", c);
    View vp = vec(prev_value, Kind::f64, "prev_value", c);
    View vh = vec(has_prev, Kind::f64, "has_prev", c);
    View vn = vec(nobs, Kind::i64, "nobs", c);
    View vg = ring(gain_ring, Kind::f64, "gain_ring", c);
    View vl = ring(loss_ring, Kind::f64, "loss_ring", c);
    View vag = vec(avg_gain, Kind::f64, "avg_gain", c);
    View val = vec(avg_loss, Kind::f64, "avg_loss", c);
    vec(seeded, Kind::f64, "seeded", c);  // checked, never written
    View vgc = vec(gain_count, Kind::i64, "gain_count", c);
    View vlc = vec(loss_count, Kind::i64, "loss_count", c);
    View vo = vec(out, Kind::f64, "out", c);
    // The change ring of the base is not used: gains and losses have rings of
    // their own.
    const tk::DeltaState s{nullptr, vv.u8(), vp.f64(), vh.f64(), vn.i64(),
                           c.n,     c.w,     c.pos,    c.count};
    const tk::RsiState r{vg.f64(), vl.f64(), vag.f64(), val.f64(), vgc.i64(), vlc.i64()};
    rp::run_row_unlocked(c.n, [&] { tk::rsi_row(s, r, vx.f64(), vo.f64()); });
}

void dispatch_nulls(nb::handle x, nb::handle valid_ring, nb::handle nobs, nb::handle out,
                    nb::handle n, nb::handle w, nb::handle pos, nb::handle count) {
    const rp::EntryChecks c(n, w, pos, count);
    View vx = vec(x, Kind::f64, "x", c);
    View vv = ring(valid_ring, Kind::u8, "valid_ring", c);
    View vn = vec(nobs, Kind::i64, "nobs", c);
    View vo = vec(out, Kind::f64, "out", c);
    rp::run_row_unlocked(c.n, [&] {
        tk::nulls_row(vx.f64(), vv.u8(), vn.i64(), vo.f64(), c.n, c.w, c.pos, c.count);
    });
}

void dispatch_pct(nb::handle x, nb::handle ring_, nb::handle valid_ring, nb::handle nobs,
                  nb::handle delta_ring, nb::handle delta_valid_ring, nb::handle delta_nobs,
                  nb::handle prev_value, nb::handle has_prev, nb::handle up_count,
                  nb::handle down_count, nb::handle running_sum, nb::handle running_abs_sum,
                  nb::handle out, nb::handle n, nb::handle w, nb::handle pos, nb::handle count,
                  nb::handle kind_code) {
    const rp::EntryChecks c(n, w, pos, count);
    View vx = vec(x, Kind::f64, "x", c);
    View vr = ring(ring_, Kind::f64, "ring", c);
    View vv = ring(valid_ring, Kind::u8, "valid_ring", c);
    View vn = vec(nobs, Kind::i64, "nobs", c);
    View vd = ring(delta_ring, Kind::f64, "delta_ring", c);
    View vdv = ring(delta_valid_ring, Kind::u8, "delta_valid_ring", c);
    View vdn = vec(delta_nobs, Kind::i64, "delta_nobs", c);
    View vp = vec(prev_value, Kind::f64, "prev_value", c);
    View vh = vec(has_prev, Kind::f64, "has_prev", c);
    View vu = vec(up_count, Kind::f64, "up_count", c);
    View vdc = vec(down_count, Kind::f64, "down_count", c);
    View vs = vec(running_sum, Kind::f64, "running_sum", c);
    View va = vec(running_abs_sum, Kind::f64, "running_abs_sum", c);
    View vo = vec(out, Kind::f64, "out", c);
    const std::int64_t code = rp::int64_of(kind_code);
    const std::int32_t kind = code < 0 || code > 7 ? -1 : static_cast<std::int32_t>(code);
    const tk::PctState s{vr.f64(), vv.u8(),  vn.i64(), vd.f64(),  vdv.u8(), vdn.i64(),
                         vp.f64(), vh.f64(), vu.f64(), vdc.f64(), vs.f64(), va.f64(),
                         c.n,      c.w,      c.pos,    c.count};
    rp::run_row_unlocked(c.n, [&] { tk::pct_row(s, vx.f64(), vo.f64(), kind); });
}

// ------------------------------------------------------------------ classes

nb::object numpy() { return bp::import("numpy"); }

nb::tuple as_tuple(const nb::list& l) {
    PyObject* t = PyList_AsTuple(l.ptr());
    if (!t) throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}

nb::object filled(nb::handle shape, double fill, const char* dtype) {
    nb::object np_ = numpy();
    return np_.attr("full")(shape, fill, nb::arg("dtype") = np_.attr(dtype));
}

// A per-instrument array grown to new_n columns: the existing columns kept,
// the new ones holding `fill` (an empty instrument's value).
nb::object grown(nb::handle old, nb::handle new_n, double fill) {
    nb::object shape = nb::steal(PySequence_List(old.attr("shape").ptr()));
    if (!shape.is_valid()) throw nb::python_error();
    const Py_ssize_t last = PyList_GET_SIZE(shape.ptr()) - 1;
    nb::object old_cols = nb::borrow(PyList_GET_ITEM(shape.ptr(), last));
    Py_INCREF(new_n.ptr());
    PyList_SetItem(shape.ptr(), last, new_n.ptr());
    nb::object dims = nb::steal(PyList_AsTuple(shape.ptr()));
    if (!dims.is_valid()) throw nb::python_error();
    nb::object arr = numpy().attr("full")(dims, fill, nb::arg("dtype") = old.attr("dtype"));
    nb::object cols = nb::steal(PySlice_New(nullptr, old_cols.ptr(), nullptr));
    if (!cols.is_valid()) throw nb::python_error();
    arr[nb::make_tuple(nb::ellipsis(), cols)] = old;
    return arr;
}

struct Field {
    const char* attr;
    const char* dtype;
    bool is_ring;
    double fill;
};

void allocate(nb::handle self, const std::vector<Field>& fields, nb::handle window,
              nb::handle n_alloc) {
    for (const Field& f : fields) {
        nb::object shape = f.is_ring ? nb::object(nb::make_tuple(window, n_alloc))
                                     : nb::object(nb::make_tuple(n_alloc));
        nb::setattr(self, f.attr, filled(shape, f.fill, f.dtype));
    }
}

void refill(nb::handle self, const std::vector<Field>& fields) {
    for (const Field& f : fields) nb::getattr(self, f.attr).attr("fill")(f.fill);
}

void grow_fields(nb::handle self, const std::vector<Field>& fields, nb::handle new_n) {
    // Every array is built before any is replaced, so a failure leaves the
    // instance as it was.
    std::vector<nb::object> made;
    for (const Field& f : fields) made.push_back(grown(nb::getattr(self, f.attr), new_n, f.fill));
    for (std::size_t k = 0; k < fields.size(); ++k) nb::setattr(self, fields[k].attr, made[k]);
}

nb::tuple tuple_of(std::initializer_list<const char*> names) {
    nb::list l;
    for (const char* n : names) l.append(nb::str(n));
    return as_tuple(l);
}

const std::vector<Field> kDeltaFields = {
    {"_prev_value", "float64", false, kNaN},
    {"_has_prev", "float64", false, 0.0},
    {"_delta_ring", "float64", true, 0.0},
};

const std::vector<Field> kAccumulatorFields = {
    {"_ring", "float64", true, 0.0},
    {"_valid_ring", "uint8", true, 0.0},
    {"_nobs", "int64", false, 0.0},
};

nb::object min_periods_property(nb::module_& m, const char* q, int value) {
    return rp::read_only(ew::method(m, q, "min_periods", [value](nb::handle) { return value; }));
}

nb::object tick_delta_base(nb::module_& m, nb::handle acc_base) {
    const char* q = "_TickDeltaBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    nb::object base_init = nb::borrow(acc_base).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            base_init(self, window, n_alloc, **kwargs);
            allocate(self, kDeltaFields, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    nb::object base_reset = nb::borrow(acc_base).attr("_reset");
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset](nb::handle self) {
        base_reset(self);
        refill(self, kDeltaFields);
    });
    ns["resize"] = ew::method(
        m, q, "resize",
        [](nb::handle self, nb::handle new_n) {
            nb::object old_n = nb::getattr(self, "_n_alloc");
            const int grows = PyObject_RichCompareBool(new_n.ptr(), old_n.ptr(), Py_GT);
            if (grows < 0) throw nb::python_error();
            if (!grows) {
                bp::raise(bp::ValueError(), bp::Message()
                                                << "resize() only supports growth. Current N_alloc="
                                                << old_n << ", requested=" << new_n << ".");
            }
            nb::object n = nb::steal(PyNumber_Index(new_n.ptr()));
            if (!n.is_valid()) throw nb::python_error();
            std::vector<Field> all = kAccumulatorFields;
            all.insert(all.end(), kDeltaFields.begin(), kDeltaFields.end());
            grow_fields(self, all, n);
            nb::setattr(self, "_output_buf", filled(nb::make_tuple(n), 0.0, "float64"));
            self.attr("_resize_extra")(old_n, n);
            nb::setattr(self, "_n_alloc", n);
        },
        nb::arg("new_N_alloc").none());
    ns["_resize_extra"] = ew::method(
        m, q, "_resize_extra", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("old_n").none(),
        nb::arg("new_n").none());
    nb::object cls = rp::define_class(m, q, acc_base, ns, kDeltaBaseDoc);
    bp::state::register_layout(cls, &kDeltaLayout);
    return cls;
}

// One row: the kernel with x, the instance arrays named by `fields`, the
// output buffer, N_alloc, W, the slot and the count; then the advance (not
// reached when the kernel raises, so a refused row changes nothing).
void row_step(nb::handle self, nb::handle args, nb::handle output_buf, const char* kernel,
              const std::vector<const char*>& fields, nb::handle extra = nb::handle()) {
    nb::object x = ew::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    PyObject* pos = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
    if (!pos) throw nb::python_error();
    nb::list call;
    call.append(x);
    for (const char* f : fields) call.append(nb::getattr(self, f));
    call.append(output_buf);
    call.append(nb::getattr(self, "_n_alloc"));
    call.append(window);
    call.append(nb::steal(pos));
    call.append(nb::getattr(self, "_count"));
    if (extra.is_valid()) call.append(extra);
    bp::module_attr(kModule, kernel)(*as_tuple(call));
    rp::advance_attributes(self, window);
}

nb::object compute_method(nb::module_& m, const char* q, const char* kernel,
                          std::vector<const char*> fields, bool counts_rows = false) {
    std::string k(kernel);
    return ew::method(
        m, q, "compute",
        [k, fields, counts_rows](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                 nb::handle output_buf, nb::handle) {
            row_step(self, args, output_buf, k.c_str(), fields);
            if (counts_rows) {
                nb::object seen = nb::getattr(self, "_total_deltas_seen");
                PyObject* s = PyNumber_Add(seen.ptr(), nb::int_(1).ptr());
                if (!s) throw nb::python_error();
                nb::setattr(self, "_total_deltas_seen", nb::steal(s));
            }
            return 0;
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
}

struct DeltaOp {
    const char* name;
    const char* doc;
    const char* kernel;
    std::vector<const char*> kernel_fields;  // between x and out
    std::vector<Field> own;
    nb::tuple state_keys;
    nb::tuple array_keys;
    int min_periods;  // 0: inherited
    bool counts_rows;
    std::vector<const char*> scalar_fields;  // integers set to 0 at init and reset
};

nb::object delta_operator(nb::module_& m, nb::handle base, const DeltaOp& op) {
    const char* q = op.name;
    nb::dict ns;
    ns["_name"] = nb::str(op.name);
    ns["arity"] = 1;
    ns["_STATE_KEYS"] = op.state_keys;
    ns["_ARRAY_KEYS"] = op.array_keys;
    nb::object base_init = nb::borrow(base).attr("__init__");
    std::vector<Field> own = op.own;
    std::vector<const char*> scalars = op.scalar_fields;
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init, own, scalars](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
            allocate(self, own, window, n_alloc);
            for (const char* s : scalars) nb::setattr(self, s, nb::int_(0));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    if (op.min_periods > 0) ns["min_periods"] = min_periods_property(m, q, op.min_periods);
    ns["compute"] = compute_method(m, q, op.kernel, op.kernel_fields, op.counts_rows);
    ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
    nb::object base_reset = nb::borrow(base).attr("_reset");
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset, own, scalars](nb::handle self) {
        base_reset(self);
        refill(self, own);
        for (const char* s : scalars) nb::setattr(self, s, nb::int_(0));
    });
    ns["_resize_extra"] = ew::method(
        m, q, "_resize_extra",
        [own](nb::handle self, nb::handle, nb::handle new_n) { grow_fields(self, own, new_n); },
        nb::arg("old_n").none(), nb::arg("new_n").none());
    return rp::define_class(m, q, base, ns, op.doc);
}

const std::vector<Field> kPctFields = {
    {"_delta_ring", "float64", true, 0.0},       {"_delta_valid_ring", "uint8", true, 0.0},
    {"_delta_nobs", "int64", false, 0.0},        {"_prev_value", "float64", false, kNaN},
    {"_has_prev", "float64", false, 0.0},        {"_up_count", "float64", false, 0.0},
    {"_down_count", "float64", false, 0.0},      {"_running_sum", "float64", false, 0.0},
    {"_running_abs_sum", "float64", false, 0.0},
};

const std::vector<const char*> kPctKernelFields = {
    "_ring",        "_valid_ring",     "_nobs",     "_delta_ring", "_delta_valid_ring",
    "_delta_nobs",  "_prev_value",     "_has_prev", "_up_count",   "_down_count",
    "_running_sum", "_running_abs_sum"};

nb::object tick_pct_base(nb::module_& m, nb::handle acc_base) {
    const char* q = "_TickPctBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = tuple_of({"ring", "valid_ring", "nobs", "delta_ring", "delta_valid_ring",
                                  "delta_nobs", "prev_value", "has_prev", "up_count", "down_count",
                                  "running_sum", "running_abs_sum", "head", "count"});
    ns["_ARRAY_KEYS"] = tuple_of({"ring", "valid_ring", "nobs", "delta_ring", "delta_valid_ring",
                                  "delta_nobs", "prev_value", "has_prev", "up_count", "down_count",
                                  "running_sum", "running_abs_sum"});
    ns["_kind"] = nb::str("count_upticks_pct");
    ns["_kind_code"] = 0;
    nb::object base_init = nb::borrow(acc_base).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            base_init(self, window, n_alloc, **kwargs);
            allocate(self, kPctFields, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["compute"] = ew::method(
        m, q, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle) {
            row_step(self, args, output_buf, "_dispatch_tick_pct", kPctKernelFields,
                     nb::getattr(self, "_kind_code"));
            return 0;
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    ns["_update_state"] = ew::method(
        m, q, "_update_state",
        [](nb::handle self, nb::handle x) {
            // The same update through the kernel on a scratch output; the
            // window is left for the caller to advance.
            nb::object np_ = numpy();
            nb::object xs =
                np_.attr("ascontiguousarray")(x, nb::arg("dtype") = np_.attr("float64"));
            nb::object n = nb::getattr(self, "_n_alloc");
            nb::object scratch = np_.attr("empty")(n);
            nb::object window = nb::getattr(self, "window");
            PyObject* pos = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), window.ptr());
            if (!pos) throw nb::python_error();
            nb::list call;
            call.append(xs);
            for (const char* f : kPctKernelFields) call.append(nb::getattr(self, f));
            call.append(scratch);
            call.append(n);
            call.append(window);
            call.append(nb::steal(pos));
            call.append(nb::getattr(self, "_count"));
            call.append(nb::int_(-1));
            bp::module_attr(kModule, "_dispatch_tick_pct")(*as_tuple(call));
            return np_.attr("logical_not")(np_.attr("isnan")(xs));
        },
        nb::arg("x").none());
    nb::object base_reset = nb::borrow(acc_base).attr("_reset");
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset](nb::handle self) {
        base_reset(self);
        refill(self, kPctFields);
    });
    ns["batch_reference"] = ew::method(
        m, q, "batch_reference",
        [](nb::handle self, nb::handle data) {
            nb::object fn =
                bp::module_attr(kReferences, "longitudinal_tick_variant_batch_reference");
            return fn(self, data, nb::getattr(self, "_kind"));
        },
        nb::arg("data").none());
    nb::object cls =
        rp::define_class(m, q, acc_base, ns, "Base for research tick pct/sum-ratio variants.");
    bp::state::register_layout(cls, &kPctLayout);
    return cls;
}

nb::object pct_variant(nb::module_& m, nb::handle base, const char* name, const char* kind,
                       int code) {
    nb::dict ns;
    ns["_name"] = nb::str(name);
    ns["arity"] = 1;
    ns["_kind"] = nb::str(kind);
    ns["_kind_code"] = code;
    if (code <= 2) ns["min_periods"] = min_periods_property(m, name, 2);
    return rp::define_class(m, name, base, ns);
}

nb::object nulls_operator(nb::module_& m, nb::handle acc_base) {
    const char* q = "longitudinal_ticks_5132f3";
    nb::dict ns;
    ns["_name"] = nb::str(q);
    ns["arity"] = 1;
    ns["_STATE_KEYS"] = tuple_of({"valid_ring", "nobs", "head", "count"});
    ns["_ARRAY_KEYS"] = tuple_of({"valid_ring", "nobs"});
    nb::object base_init = nb::borrow(acc_base).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            base_init(self, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    ns["compute"] = compute_method(m, q, "_dispatch_nulls_sum", {"_valid_ring", "_nobs"});
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    return rp::define_class(m, q, acc_base, ns,
                            "Rolling count of NaN values in window W. O(1) per ticker.");
}

const char* const kDeltaKeys[] = {"delta_ring", "prev_value", "has_prev", "valid_ring", "nobs"};

nb::tuple delta_state_keys(std::initializer_list<const char*> own,
                           std::initializer_list<const char*> tail = {"head", "count"}) {
    nb::list l;
    for (const char* k : kDeltaKeys) l.append(nb::str(k));
    for (const char* k : own) l.append(nb::str(k));
    for (const char* k : tail) l.append(nb::str(k));
    return as_tuple(l);
}

nb::tuple delta_array_keys(std::initializer_list<const char*> own) {
    nb::list l;
    for (const char* k : {"delta_ring", "prev_value", "has_prev"}) l.append(nb::str(k));
    for (const char* k : own) l.append(nb::str(k));
    return as_tuple(l);
}

const std::vector<const char*> kDeltaKernelFields = {"_delta_ring", "_valid_ring", "_prev_value",
                                                     "_has_prev", "_nobs"};

std::vector<const char*> with(std::vector<const char*> v, std::initializer_list<const char*> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_04, m) {
    m.doc() = kDoc;
    m.attr("math") = bp::import("math");
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") =
        bp::module_attr("brindlecap.functions.rotations._boilerplate", "RotationBase");
    nb::object acc_base =
        bp::module_attr("brindlecap.functions.rotations._kernels_09", "_AccumulatorBase");
    m.attr("_AccumulatorBase") = acc_base;

    auto a = [](const char* n) { return nb::arg(n).none(); };
    m.def("_dispatch_nulls_sum", &dispatch_nulls, a("x"), a("valid_ring"), a("nobs"), a("out"),
          a("N"), a("W"), a("pos"), a("count"));
    m.def("_dispatch_tick_pct", &dispatch_pct, a("x"), a("ring"), a("valid_ring"), a("nobs"),
          a("delta_ring"), a("delta_valid_ring"), a("delta_nobs"), a("prev_value"), a("has_prev"),
          a("up_count"), a("down_count"), a("running_sum"), a("running_abs_sum"), a("out"), a("N"),
          a("W"), a("pos"), a("count"), a("kind_code"));
    auto def12 = [&](const char* name, auto fn, const char* acc) {
        m.def(name, fn, a("x"), a("delta_ring"), a("valid_ring"), a("prev_value"), a("has_prev"),
              a("nobs"), a(acc), a("out"), a("N"), a("W"), a("pos"), a("count"));
    };
    def12("_dispatch_count_upticks", &dispatch_count<tk::CountOut::up>, "up_count");
    def12("_dispatch_count_downticks", &dispatch_count<tk::CountOut::down>, "down_count");
    def12("_dispatch_sum_upticks", &dispatch_sum<tk::Side::up>, "sum_up");
    def12("_dispatch_sum_downticks", &dispatch_sum<tk::Side::down>, "sum_down");
    auto def13 = [&](const char* name, auto fn) {
        m.def(name, fn, a("x"), a("delta_ring"), a("valid_ring"), a("prev_value"), a("has_prev"),
              a("nobs"), a("up_count"), a("down_count"), a("out"), a("N"), a("W"), a("pos"),
              a("count"));
    };
    def13("_dispatch_count_ratiotick", &dispatch_count2<tk::CountOut::ratio>);
    def13("_dispatch_count_nettick", &dispatch_count2<tk::CountOut::net>);
    m.def("_dispatch_turnover_rate", &dispatch_turnover, a("x"), a("delta_ring"), a("valid_ring"),
          a("prev_value"), a("has_prev"), a("nobs"), a("sum_abs_change"), a("nan_count"),
          a("inf_count"), a("out"), a("N"), a("W"), a("pos"), a("count"));
    m.def("_dispatch_rsi", &dispatch_rsi, a("x"), a("valid_ring"), a("prev_value"), a("has_prev"),
          a("nobs"), a("gain_ring"), a("loss_ring"), a("avg_gain"), a("avg_loss"), a("seeded"),
          a("gain_count"), a("loss_count"), a("out"), a("N"), a("W"), a("pos"), a("count"));

    std::vector<nb::object> classes;
    classes.push_back(nulls_operator(m, acc_base));
    nb::object delta_base = tick_delta_base(m, acc_base);
    nb::object pct_base = tick_pct_base(m, acc_base);
    struct V {
        const char* name;
        const char* kind;
    };
    const V variants[] = {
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
    for (const V& v : variants) classes.push_back(pct_variant(m, pct_base, v.name, v.kind, code++));

    const std::vector<DeltaOp> ops_ = {
        {"longitudinal_ticks_5a1c5b",
         "Rolling count of positive deltas in window W.",
         "_dispatch_count_upticks",
         with(kDeltaKernelFields, {"_up_count"}),
         {{"_up_count", "float64", false, 0.0}},
         delta_state_keys({"up_count"}),
         delta_array_keys({"up_count"}),
         2,
         false,
         {}},
        {"longitudinal_ticks_4b7891",
         "Rolling count of negative deltas in window W.",
         "_dispatch_count_downticks",
         with(kDeltaKernelFields, {"_down_count"}),
         {{"_down_count", "float64", false, 0.0}},
         delta_state_keys({"down_count"}),
         delta_array_keys({"down_count"}),
         2,
         false,
         {}},
        {"longitudinal_ticks_65d4d4",
         "Rolling window sum of the inputs, reported on rows whose input is positive.",
         "_dispatch_sum_upticks",
         with(kDeltaKernelFields, {"_sum_up"}),
         {{"_sum_up", "float64", false, 0.0}},
         delta_state_keys({"sum_up"}),
         delta_array_keys({"sum_up"}),
         0,
         false,
         {}},
        {"longitudinal_ticks_00a7b9",
         "Rolling window sum of absolute inputs, reported on rows whose input is negative.",
         "_dispatch_sum_downticks",
         with(kDeltaKernelFields, {"_sum_down"}),
         {{"_sum_down", "float64", false, 0.0}},
         delta_state_keys({"sum_down"}),
         delta_array_keys({"sum_down"}),
         0,
         false,
         {}},
        {"longitudinal_ticks_32db13",
         "Rolling ratio of uptick count / downtick count in window W.",
         "_dispatch_count_ratiotick",
         with(kDeltaKernelFields, {"_up_count", "_down_count"}),
         {{"_up_count", "float64", false, 0.0}, {"_down_count", "float64", false, 0.0}},
         delta_state_keys({"up_count", "down_count"}),
         delta_array_keys({"up_count", "down_count"}),
         2,
         false,
         {}},
        {"longitudinal_ticks_990a2f",
         "Rolling net tick count (upticks - downticks) in window W.",
         "_dispatch_count_nettick",
         with(kDeltaKernelFields, {"_up_count", "_down_count"}),
         {{"_up_count", "float64", false, 0.0}, {"_down_count", "float64", false, 0.0}},
         delta_state_keys({"up_count", "down_count"}),
         delta_array_keys({"up_count", "down_count"}),
         2,
         false,
         {}},
        {"longitudinal_ticks_f7599d",
         "Rolling relative strength index of relative changes in window W.",
         "_dispatch_rsi",
         {"_valid_ring", "_prev_value", "_has_prev", "_nobs", "_gain_ring", "_loss_ring",
          "_avg_gain", "_avg_loss", "_seeded", "_gain_count", "_loss_count"},
         {{"_avg_gain", "float64", false, 0.0},
          {"_avg_loss", "float64", false, 0.0},
          {"_gain_ring", "float64", true, kNaN},
          {"_loss_ring", "float64", true, kNaN},
          {"_seeded", "float64", false, 0.0},
          {"_gain_count", "int64", false, 0.0},
          {"_loss_count", "int64", false, 0.0}},
         delta_state_keys(
             {"avg_gain", "avg_loss", "gain_ring", "loss_ring", "gain_count", "loss_count"},
             {"head", "count", "total_deltas_seen", "seeded"}),
         delta_array_keys(
             {"avg_gain", "avg_loss", "gain_ring", "loss_ring", "gain_count", "loss_count"}),
         3,
         true,
         {"_total_deltas_seen"}},
        {"longitudinal_ticks_834454",
         "Rolling sum of abs(new - prev) over window W. O(1) per ticker.",
         "_dispatch_turnover_rate",
         with(kDeltaKernelFields, {"_sum_abs_change", "_nan_count", "_inf_count"}),
         {{"_sum_abs_change", "float64", false, 0.0},
          {"_nan_count", "int64", false, 0.0},
          {"_inf_count", "int64", false, 0.0}},
         delta_state_keys({"sum_abs_change", "nan_count", "inf_count"}),
         delta_array_keys({"sum_abs_change", "nan_count", "inf_count"}),
         2,
         false,
         {}},
    };
    for (const DeltaOp& op : ops_) classes.push_back(delta_operator(m, delta_base, op));

    nb::dict schema = rp::window_schema();
    m.attr("_WINDOW_SCHEMA") = schema;
    const char* const order[] = {
        "longitudinal_ticks_5132f3", "longitudinal_ticks_5a1c5b", "longitudinal_ticks_ccd3d6",
        "longitudinal_ticks_4b7891", "longitudinal_ticks_76c7e0", "longitudinal_ticks_65d4d4",
        "longitudinal_ticks_3382e9", "longitudinal_ticks_00a7b9", "longitudinal_ticks_92678b",
        "longitudinal_ticks_32db13", "longitudinal_ticks_990a2f", "longitudinal_ticks_789dc2",
        "longitudinal_ticks_567925", "longitudinal_ticks_3e033a", "longitudinal_ticks_c1fe64",
        "longitudinal_ticks_f7599d", "longitudinal_ticks_834454"};
    nb::dict table;
    for (const char* name : order) {
        std::string n(name);
        nb::dict entry;
        // The class is looked up by its module-level name at each call.
        entry["factory"] = nb::cpp_function(
            [n](nb::handle window, nb::handle n_alloc, nb::kwargs) {
                return bp::module_attr(kModule, n.c_str())(window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
        entry["schema"] = schema;
        table[name] = entry;
    }
    m.attr("TICK_ROTATIONS") = table;
}
