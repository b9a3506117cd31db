// Event-trade rotations: trigger windows, entry and exit holds and the
// lagged-position PnL. Per-instrument state is saved, restored and resized
// through class tables; a restore is checked whole before anything is
// written, so a state that cannot be restored leaves the instance as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brindlecap/core/ops/event_trade.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace et = brindlecap::ops::event_trade;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
using bp::classes::define_class;
using bp::classes::read_only;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_15";

// ------------------------------------------------------------------ state

// Every per-instrument array (fill: a fresh or added column), the ring of
// positions (max lag + 1 rows) and its counters. The exit hold that fills
// with zero has its own declaration of the same keys.
constexpr st::ArrayDecl column(const char* key, st::DType dtype, double fill) {
    return {key, dtype, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, fill};
}
constexpr double kNaN = NAN;
constexpr st::ArrayDecl kArrays[] = {
    column("prev_trigger", st::DType::f64, kNaN),
    column("held_value", st::DType::f64, kNaN),
    column("periods_remaining", st::DType::i64, 0),
    column("in_position", st::DType::i64, 0),
    {"position_buf",
     st::DType::f64,
     2,
     {st::Extent::window, st::Extent::columns},
     st::Range::any,
     kNaN},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::non_negative}};
const st::Layout kLayout{kArrays, kScalars};
constexpr st::ArrayDecl kZeroHoldArrays[] = {column("held_value", st::DType::f64, 0),
                                             column("in_position", st::DType::i64, 0)};
const st::Layout kZeroHoldLayout{kZeroHoldArrays, {}};

// The state of each class, made on the first row when the constructor had
// no column count.
using Decl = sb::LazyState;
constexpr const char* kCurrentKeys[] = {"prev_trigger", "periods_remaining"};
constexpr const char* kHeldKeys[] = {"prev_trigger", "held_value", "periods_remaining"};
constexpr const char* kHoldKeys[] = {"held_value", "in_position"};
constexpr const char* kLaggedKeys[] = {"position_buf", "head", "count"};
const Decl kCurrent{kLayout, kCurrentKeys, 2};
const Decl kHeld{kLayout, kHeldKeys, 3};
const Decl kHoldNaN{kLayout, kHoldKeys, 2};
const Decl kHoldZero{kZeroHoldLayout, kHoldKeys, 2};
const Decl kLagged{kLayout, kLaggedKeys, 1};

using bp::numpy;

// _robust_set_state(state, key, dtype): the item as a fresh array, or None
// (missing, None, or unreadable: then logged).
nb::object robust_item(nb::handle state, nb::handle key, nb::handle dtype) {
    try {
        nb::object v = state.attr("get")(key);
        if (v.is_none()) return nb::none();
        return numpy()
            .attr("array")(bp::np::owned_input(v), nb::arg("dtype") = dtype)
            .attr("copy")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_AttributeError)) {
            throw;
        }
        bp::log_call(
            bp::module_attr(kModule, "log"), "warning",
            nb::make_tuple("event_trade.robust_set_state_failed"),
            bp::log_fields(nb::arg("key") = nb::str(key), nb::arg("exc_info") = e.value()));
        return nb::none();
    }
}

// The rows of the ring of positions: _max_lag + 1.
nb::object ring_rows(nb::handle self) { return nb::getattr(self, "_max_lag") + nb::int_(1); }

// The keys a restore takes: the first of each (key, attribute, dtype) of
// _STATE_ITEMS.
nb::object state_keys(nb::handle self) {
    nb::list keys;
    for (nb::handle item : nb::getattr(self, "_STATE_ITEMS")) keys.append(item[0]);
    return keys;
}

constexpr const char* kRefused = "event_trade.set_state_failed";

// ------------------------------------------------------------------ native kernels

std::int64_t columns(PyObject* self) {
    nb::object cap = nb::steal(PyObject_GetAttrString(self, "_n_alloc"));
    if (!cap.is_valid()) throw nb::python_error();
    if (cap.is_none()) bp::raise(bp::ValueError(), "the column count is not known yet");
    return rp::int64_of(cap);
}

// The prepare hook of a native kernel: `Bind` fills the parameter block
// from the instance; an error it raises is left set for the caller.
template <void (*Bind)(PyObject*, rot::KernelParams&, rot::KeepAlive&)>
bool prepare(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
             rot::KeepAlive& keep) {
    return ew::prepare_guard([&] { Bind(self, params, keep); });
}

// A row over the instance's per-instrument state: `A` inputs, no masks.
template <int A>
struct RowOf {
    static constexpr int arity = A;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
};

// The block of a row over per-instrument arrays: the arrays of its class's
// keys in order, its period (trigger windows) and its column count.
struct ColumnsParams {
    void* data[3];
    std::int64_t period;
    std::int64_t n;
    double* f64(int k) const { return static_cast<double*>(data[k]); }
    std::int64_t* i64(int k) const { return static_cast<std::int64_t*>(data[k]); }
};
using ColumnsFn = void (*)(const ColumnsParams&, const ops::KernelIO&);

// The row `Fn` of `A` inputs over the arrays of D (and, when `periodic`, the
// instance's _period); a row of another width than the instance's is
// refused (status 1).
template <int A, const Decl& D, ColumnsFn Fn, bool periodic = false>
struct ColumnsRow : RowOf<A> {
    using Params = ColumnsParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        if ((std::int64_t)io.n != p.n) return 1;
        Fn(p, io);
        return 0;
    }
    static void bind(PyObject* self, rot::KernelParams& params, rot::KeepAlive& keep) {
        auto& p = ops::params_as<ColumnsParams>(params);
        p.n = columns(self);
        sb::lazy_data(self, D, -1, p.n, p.data, keep);
        // A trigger sets the column's hold to period + 1 (a period below 1
        // passes the input through).
        if (periodic)
            p.period =
                rp::check_step(rp::int64_of(ew::param_attr(nb::handle(self), "_period", keep)),
                               "_period", INT64_MIN);
    }
};

// The native kernel of such a row. What it binds (the arrays it updates in
// place, the period, the width) changes only when Python code runs: rows
// between which none runs keep the first row's.
template <class Row>
const rot::NativeKernel* kernel_of() {
    rot::NativeKernel hooks{nullptr, &prepare<&Row::bind>, false, false, {}, nullptr, {}};
    hooks.step = &rot::same_params;
    hooks.reads_capacity = true;
    return rot::native<Row>(hooks);
}

void current_row(const ColumnsParams& p, const ops::KernelIO& io) {
    et::trigger_row<et::Window::current>(io.args[0], io.args[1], p.f64(0), nullptr, p.i64(1),
                                         io.out, p.n, p.period);
}

void held_row(const ColumnsParams& p, const ops::KernelIO& io) {
    et::trigger_row<et::Window::held>(io.args[0], io.args[1], p.f64(0), p.f64(1), p.i64(2), io.out,
                                      p.n, p.period);
}

// An exit outputs the fill, as a column without a position holds it.
template <bool nan_fill>
void hold_row(const ColumnsParams& p, const ops::KernelIO& io) {
    const double fill = nan_fill ? kNaN : 0.0;
    et::hold_row(io.args[0], io.args[1], io.args[2], p.f64(0), p.i64(1), io.out, p.n, fill, fill);
}

struct LaggedParams {
    rp::Counters counters;  // _head (next ring row), _count (calls completed)
    double* ring;
    std::int64_t len, trading, holding, max_lag, n;
};
static_assert(offsetof(LaggedParams, counters) == 0, "the counters open the block");

struct LaggedRow : RowOf<3> {
    using Params = LaggedParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        if ((std::int64_t)io.n != p.n) return 1;
        et::lagged_pnl_row(io.args[0], io.args[1], io.args[2], p.ring, io.out, p.n, p.len,
                           p.counters.head, p.trading, p.holding, p.counters.count + 1, p.max_lag);
        return 0;
    }
};

// Both grow by one per row, so neither may stand at the largest 64-bit
// integer, where the advance would overflow.
bool counters_fit(const rp::Counters& c) {
    return c.head >= 0 && c.count >= 0 && c.head != INT64_MAX && c.count != INT64_MAX;
}

void bind_lagged(PyObject* self, rot::KernelParams& params, rot::KeepAlive& keep) {
    auto& p = ops::params_as<LaggedParams>(params);
    const std::int64_t n = columns(self);
    nb::handle h(self);
    p.trading = rp::int64_of(ew::param_attr(h, "_trading_ts", keep));
    p.holding = rp::int64_of(ew::param_attr(h, "_holding_ts", keep));
    p.max_lag = rp::int64_of(ew::param_attr(h, "_max_lag", keep));
    if (p.trading < 0 || p.holding < 0 || p.max_lag < p.trading || p.max_lag < p.holding)
        bp::raise(bp::ValueError(), "the lags must be whole numbers up to _max_lag");
    p.len = rp::check_step(p.max_lag, "_max_lag") + 1;
    void* ring = nullptr;
    sb::lazy_data(self, kLagged, p.len, n, &ring, keep);
    p.ring = static_cast<double*>(ring);
    if (!counters_fit(p.counters))
        bp::raise(bp::ValueError(), "_head and _count must be non-negative row counters");
    p.n = n;
}

// The next row's parameters: the counters advance_lagged left in the
// instance's block, the rest as bound (changed only by Python code); false
// when the counters would be refused, so that the row raises as bound.
bool step_lagged(const rot::KernelParams& bound, rot::KernelParams& params) noexcept {
    const rp::Counters& c = ops::params_as<LaggedParams>(bound).counters;
    if (!counters_fit(c)) return false;
    ops::params_as<LaggedParams>(params).counters = c;
    return true;
}

void advance_lagged(rot::RotationBase& self, const rot::KernelParams& used) {
    const auto& u = ops::params_as<LaggedParams>(used);
    auto& c = ops::params_as<LaggedParams>(self.params).counters;
    c.count = u.counters.count + 1;
    c.head = et::wrap(u.counters.head + 1, u.len);
}

// ------------------------------------------------------------------ classes

nb::object state_base(nb::module_& m) {
    const char* q = "_EventTradeStateBase";
    nb::dict ns;
    ns["_STATE_ITEMS"] = nb::tuple();
    ns["_RESIZE_SPECS"] = nb::tuple();
    sb::state_methods(m, q, ns, {"stateful", "checkpoint"});
    ns["get_state"] = sb::lazy_get_state(m, q);
    sb::logged_state_methods(m, q, ns, {"set_state", "recover"}, &state_keys, kModule, kRefused);
    ns["resize"] = sb::lazy_resize(m, q);
    return define_class(m, q, ew::rotation_base(), ns);
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N) of class
// `cls`, recorded as the native form `kernel` (a call of an instance runs the
// kernel directly). Made as a method of its class: each class holds its own
// function object. With `same_width`, N must be the instance's _n_alloc.
nb::object compute_method(nb::module_& m, const char* cls, const rot::NativeKernel* kernel,
                          bool same_width = false) {
    nb::object compute = ew::method(
        m, cls, "compute",
        [kernel, same_width](nb::handle self, nb::handle args, nb::handle masks,
                             nb::handle combined, nb::handle out, nb::handle n) {
            if (same_width) {
                nb::object n_alloc = nb::getattr(self, "_n_alloc");
                if (!n.equal(n_alloc)) {
                    bp::raise(PyExc_AssertionError,
                              bp::Message() << "N (" << n << ") != N_alloc (" << n_alloc << ")");
                }
            }
            return rot::run_native_compute(kernel, self, args, masks, combined, out, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    rot::register_native(compute, kernel);
    return compute;
}

// What an operator's constructor takes before N_alloc: a trigger window's
// period, nothing (the holds), or the PnL's two lags.
enum class Ctor { period, none, lags };

struct Operator {
    const char* name;
    int arity;
    const Decl& decl;
    Ctor ctor;
    const rot::NativeKernel* (*kernel)();
    const char* doc;
};

const rot::NativeKernel* lagged_kernel() {
    rot::NativeKernel hooks{nullptr,           &prepare<&bind_lagged>, false, false,
                            rp::kCounterDecls, &advance_lagged,        {}};
    hooks.step = &step_lagged;
    hooks.reads_capacity = true;
    return rot::native<LaggedRow>(hooks);
}

const Operator kOperators[] = {
    {"event_trade_65bd11", 2, kCurrent, Ctor::period,
     &kernel_of<ColumnsRow<2, kCurrent, &current_row, true>>,
     "Trade: output = input for `period` timesteps after trigger changes, else 0.0."},
    {"event_trade_acbbbe", 2, kHeld, Ctor::period,
     &kernel_of<ColumnsRow<2, kHeld, &held_row, true>>,
     "Trade: hold input value at trigger change for `period` timesteps, else 0.0."},
    {"event_trade_20e415", 3, kHoldNaN, Ctor::none,
     &kernel_of<ColumnsRow<3, kHoldNaN, &hold_row<true>>>,
     "Trade: exit > 0 -> NaN, change > 0 -> enter with input, else forward-fill held value."},
    {"event_trade_38bc0d", 3, kHoldZero, Ctor::none,
     &kernel_of<ColumnsRow<3, kHoldZero, &hold_row<false>>>,
     "Trade: exit > 0 -> 0.0, change > 0 -> enter with input, else forward-fill held value."},
    {"event_trade_4e2e7a", 3, kLagged, Ctor::lags, &lagged_kernel,
     "Trade: PnL = position[t-trading_ts] * trading_returns + "
     "position[t-holding_ts] * holding_returns."},
};

// __init__ of an operator: RotationBase's with N_alloc and the further
// keywords, its parameters, then its state (made on the first row without a
// column count).
nb::object init_of(nb::module_& m, const Operator& op) {
    nb::object rb_init = ew::rotation_base().attr("__init__");
    const sb::KeywordParam n_alloc{"N_alloc", nb::none()};
    auto init = [rb_init, op = &op](nb::handle self, const auto& a, nb::kwargs kwargs) {
        rp::call_base_init(rb_init, self, a.back(), kwargs);
        if (op->ctor == Ctor::period) {
            nb::object p = nb::steal(PyNumber_Long(a[0].ptr()));
            if (!p.is_valid()) throw nb::python_error();
            nb::setattr(self, "_period", p);
        } else if (op->ctor == Ctor::lags) {
            // Each lag at least its floor, as the interpreter compares them.
            auto at_least = [](long floor, nb::handle v) {
                nb::object f = nb::int_(floor);
                return f > v ? f : nb::borrow(v);
            };
            nb::object t = at_least(3, a[0]), h = at_least(4, a[1]);
            nb::setattr(self, "_trading_ts", t);
            nb::setattr(self, "_holding_ts", h);
            nb::setattr(self, "_max_lag", h > t ? h : t);
        }
        sb::lazy_init(self, op->decl, op->ctor == Ctor::lags ? ring_rows(self) : nb::none(),
                      a.back());
    };
    if (op.ctor == Ctor::period)
        return sb::keyword_init<0>(m, op.name, {{"period", nb::int_(1)}, n_alloc}, init);
    if (op.ctor == Ctor::none) return sb::keyword_init<0>(m, op.name, {n_alloc}, init);
    return sb::keyword_init<0>(
        m, op.name,
        {{"trading_timesteps", nb::int_(1)}, {"holding_timesteps", nb::int_(2)}, n_alloc}, init);
}

// What the PnL adds: min_periods (the ring's rows), its own set_state (the
// same restore), a resize of the ring's columns, and the counters as
// properties.
void lagged_methods(nb::module_& m, const char* q, nb::dict ns) {
    ns["min_periods"] = read_only(ew::method(m, q, "min_periods", ring_rows));
    sb::logged_state_methods(m, q, ns, {"set_state"}, &state_keys, kModule, kRefused);
    ns["resize"] = sb::lazy_resize(m, q, &kLagged);
    rot::add_param_properties(ns, rp::kCounterDecls);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_15, m) {
    m.doc() = "Event-trade rotations: trigger windows, entry and exit holds, lagged-position PnL.";
    m.attr("math") = bp::math();
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("np") = numpy();
    m.attr("RotationBase") = ew::rotation_base();
    m.attr("structlog") = bp::import("structlog");
    m.attr("log") = bp::import("structlog").attr("get_logger")(kModule);

    nb::object f64 = numpy().attr("float64");
    m.def("_robust_set_state", &robust_item, nb::arg("state").none(), nb::arg("key").none(),
          nb::arg("dtype").none() = f64,
          "Extract array from state dict, returning None on corrupt data.");
    m.def("_resize_state_array", &sb::columns_resized, nb::arg("old").none(),
          nb::arg("new_N_alloc").none(), nb::arg("fill_value").none(), nb::arg("dtype").none());

    nb::object base = state_base(m);
    for (const Operator& op : kOperators) {
        const bool lagged = op.ctor == Ctor::lags;
        nb::dict ns = sb::operator_ns(op.name, op.arity);
        sb::lazy_tables(ns, op.decl, !lagged);
        ns["__init__"] = init_of(m, op);
        ns["compute"] = compute_method(m, op.name, op.kernel(), lagged);
        if (lagged) lagged_methods(m, op.name, ns);
        bp::state::register_layout(define_class(m, op.name, base, ns, op.doc), &op.decl.layout);
    }
}
