// The trading-cost engine: impact, spread, slippage and a fixed fee on every
// position change, from rolling windows of returns and dollar volumes kept in
// the caller's state dictionary.
#include <algorithm>
#include <vector>

#include "brindlecap/core/engines/tradecost.hpp"
#include "brindlecap/py/engines.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace core = brindlecap::engines;
namespace nb = nanobind;

namespace {

// Charges one row of position changes per call with impact, spread, slippage and a fixed fee, and
// registers the engine class built from these functions. The caller's state dictionary carries
// what lasts between ticks: get_empty_state starts it, resolve turns the parameters into _cfg_
// keys on the first tick, and compute_tick adds the rings with their heads and counts.
// compute_tick checks state and rows, lets the kernel price the tick from earlier rows, then
// stores the new returns and dollar volumes. Ticks must come in order with the same state, which
// holds the whole history.
constexpr const char* kModule = "brindlecap.simulator_engine.cost_engines.dealfriction";
constexpr const char* kEngineName = "dealfriction";

// Parameter keys with their defaults, in the order of the catalogue entry.
struct Default {
    // The number is a double whatever the kind, which holds a count such as 4032 exactly;
    // default_value turns it back into the Python type the kind stands for. A Text entry is read
    // from text and leaves number at 0.0.
    const char* key;
    enum { Float, Int, Text } kind;
    double number;
    const char* text;
};
// The same values are written again as fallbacks in validate_params, get_warmup_rows and resolve,
// which do not read this table. A default changed here alone would give a registered entry and a
// bare parameter dictionary different costs or warm-up lengths.
constexpr Default kDefaults[] = {
    {"rate", Default::Float, 0.001, nullptr},
    {"volatility_lookback", Default::Int, 4032, nullptr},
    {"adv_lookback", Default::Int, 4032, nullptr},
    {"impact_coefficient", Default::Float, 0.5, nullptr},
    {"impact_exponent", Default::Float, 2.0, nullptr},
    {"spread_coefficient", Default::Float, 0.5, nullptr},
    {"single_trip_bid_ask_spread", Default::Float, 0.5, nullptr},
    {"slippage_coefficient", Default::Float, 0.5, nullptr},
    {"taker_ratio", Default::Float, 1.0, nullptr},
    {"fixed_taker_fee_rate", Default::Float, 0.00025, nullptr},
    {"fixed_maker_fee_rate", Default::Float, 0.0, nullptr},
    {"dollar_volume_feature", Default::Text, 0.0, "dollar_volume"},
    {"bid_ask_spread_feature", Default::Text, 0.0, "bid_ask_spread"},
};

// The Python type matters: check_lookback refuses a float, so an Int default stored as 4032.0 has
// to leave here as the int 4032.
nb::object default_value(const Default& d) {
    switch (d.kind) {
        case Default::Int:
            return nb::int_(static_cast<long long>(d.number));
        case Default::Text:
            return nb::str(d.text);
        default:
            return nb::float_(d.number);
    }
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return gs::get(mapping, nb::str(key), fallback);
}

bool lt(nb::handle a, int b) { return bp::compare(a, nb::int_(b), Py_LT); }
bool le(nb::handle a, int b) { return bp::compare(a, nb::int_(b), Py_LE); }
bool gt(nb::handle a, int b) { return bp::compare(a, nb::int_(b), Py_GT); }

// A lookback sizes the rings and is the modulus of their slots: it must be a
// whole number of rows, at least one.
void check_lookback(nb::handle value, const char* key) {
    // bool is a subclass of int in Python, so True would otherwise pass as a lookback of 1. The
    // type test also comes before the comparison, so a text or None gets this message instead of
    // failing inside the comparison with 1.
    const bool integral = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!integral || lt(value, 1))
        bp::raise(bp::ValueError(),
                  bp::Message().lit(key).lit(" must be a positive integer, got ").repr(value));
}

// The dollar-volume key must be present, although resolve has a fallback for it. The other
// parameters may be left out and are then checked at their defaults.
void validate_params(nb::handle /*self*/, nb::handle params) {
    if (!bp::contains(params, nb::str("dollar_volume_feature")))
        bp::raise(bp::ValueError(), "dealfriction requires 'dollar_volume_feature' parameter");
    if (lt(get(params, "impact_coefficient", nb::float_(0.5)), 0))
        bp::raise(bp::ValueError(), "impact_coefficient must be >= 0");
    // The bound is strict here and loose for the coefficients: an exponent of 0 is refused, a
    // coefficient of 0 is accepted.
    if (le(get(params, "impact_exponent", nb::float_(2.0)), 0))
        bp::raise(bp::ValueError(), "impact_exponent must be > 0");
    if (lt(get(params, "spread_coefficient", nb::float_(0.5)), 0))
        bp::raise(bp::ValueError(), "spread_coefficient must be >= 0");
    if (lt(get(params, "slippage_coefficient", nb::float_(0.5)), 0))
        bp::raise(bp::ValueError(), "slippage_coefficient must be >= 0");
    // Both ends of the range belong to it: 0 and 1 pass, 1.5 and -0.1 are refused. The bid-ask
    // share below follows the same rule.
    nb::object taker = get(params, "taker_ratio", nb::float_(1.0));
    if (lt(taker, 0) || gt(taker, 1)) bp::raise(bp::ValueError(), "taker_ratio must be in [0, 1]");
    nb::object single = get(params, "single_trip_bid_ask_spread", nb::float_(0.5));
    if (lt(single, 0) || gt(single, 1))
        bp::raise(bp::ValueError(), "single_trip_bid_ask_spread must be in [0, 1]");
    check_lookback(get(params, "volatility_lookback", nb::int_(4032)), "volatility_lookback");
    check_lookback(get(params, "adv_lookback", nb::int_(4032)), "adv_lookback");
}

// Gives the larger lookback, which is also the number of ticks compute_tick prices at zero. With a
// volatility lookback of 100 and an ADV lookback of 4032 the answer is 4032; with no parameters
// both defaults apply.
nb::object get_warmup_rows(nb::handle /*self*/, nb::handle params_in) {
    nb::object params = params_in.is_none() ? nb::object(nb::dict()) : nb::borrow(params_in);
    nb::object v = get(params, "volatility_lookback", nb::int_(4032));
    nb::object a = get(params, "adv_lookback", nb::int_(4032));
    return bp::compare(a, v, Py_GT) ? a : v;
}

// The row width is not taken from here: compute_tick makes the rings on the first tick, from the
// length of the weights row. Without params no entry is stored, and resolve then looks the engine
// up in the epochspec.
nb::object get_empty_state(nb::handle /*self*/, nb::handle /*n*/, nb::handle params) {
    nb::dict state;
    state["tick_count"] = 0;
    // The entry's own parameters travel with the state: an era may configure
    // this engine more than once, and each entry must charge with its own.
    if (!params.is_none()) state["_entry_params"] = bp::dict_copy(params);
    return state;
}

// Runs once per state, on the first tick that finds no _cfg_resolved, and freezes the parameters
// into _cfg_ keys. A later change to the epochspec's entries does not reach a state that is
// already resolved.
void resolve(nb::handle state, nb::handle epochspec) {
    nb::object params = nb::dict();
    if (bp::contains(state, nb::str("_entry_params"))) {
        params = bp::dict_copy(state[nb::str("_entry_params")]);
    } else {
        // The first entry with this engine's name wins. If there is none, params stays empty and
        // the fallbacks below apply.
        for (nb::handle entry : epochspec.attr("cost_engines")) {
            if (bp::compare(entry.attr("registered_name"), nb::str(kEngineName), Py_EQ)) {
                params = bp::dict_copy(entry.attr("params"));
                break;
            }
        }
    }
    nb::object vol = get(params, "volatility_lookback", nb::int_(4032));
    nb::object adv = get(params, "adv_lookback", nb::int_(4032));
    // Checked here as well, because a state can reach this point without validate_params having
    // run. Both checks come before the first _cfg_ key is written, so a bad lookback leaves no
    // half-made configuration.
    check_lookback(vol, "volatility_lookback");
    check_lookback(adv, "adv_lookback");
    state["_cfg_vol_lookback"] = vol;
    state["_cfg_adv_lookback"] = adv;
    state["_cfg_impact_coeff"] = get(params, "impact_coefficient", nb::float_(0.5));
    state["_cfg_impact_exp"] = get(params, "impact_exponent", nb::float_(2.0));
    state["_cfg_spread_coeff"] = get(params, "spread_coefficient", nb::float_(0.5));
    state["_cfg_single_trip"] = get(params, "single_trip_bid_ask_spread", nb::float_(0.5));
    state["_cfg_slippage_coeff"] = get(params, "slippage_coefficient", nb::float_(0.5));
    state["_cfg_taker_ratio"] = get(params, "taker_ratio", nb::float_(1.0));
    state["_cfg_fixed_maker"] = bp::contains(params, nb::str("fixed_maker_fee_rate"))
                                    ? nb::object(params[nb::str("fixed_maker_fee_rate")])
                                    : nb::object(nb::float_(0.0));
    state["_cfg_fixed_taker"] = get(params, "fixed_taker_fee_rate", nb::float_(0.00025));
    state["_cfg_dv_feature"] = get(params, "dollar_volume_feature", nb::str("dollar_volume"));
    state["_cfg_bas_feature"] = get(params, "bid_ask_spread_feature", nb::str("bid_ask_spread"));
    state["_cfg_max_lookback"] = bp::compare(adv, vol, Py_GT) ? adv : vol;
    // Set last: if a step above raises, the flag is absent and the next tick resolves from the
    // start.
    state["_cfg_resolved"] = true;
}

// ---------------------------------------------------------------- state checks

[[noreturn]] void bad_state(const char* what) {
    bp::raise(bp::ValueError(),
              bp::Message().lit("dealfriction state is inconsistent: ").lit(what));
}

// Reads a whole number from the state, refusing a bool, another type, or an int too large for 64
// bits, and names the key in the error. The dictionary belongs to the caller, so its values are
// checked on each tick.
long long whole(nb::handle state, const char* key) {
    nb::object v = state[nb::str(key)];
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) bad_state(key);
    long long out = PyLong_AsLongLong(v.ptr());
    // -1 is both a legal value and the error return, so the pending exception decides. It is
    // cleared so that the ValueError naming the key is raised in place of the overflow error.
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        bad_state(key);
    }
    return out;
}

// A writable C-contiguous float64 array of exactly `rows` x `cols` (cols < 0:
// one-dimensional with at least `rows` entries) from the state.
double* state_buffer(nb::handle state, const char* key, long long rows, long long cols,
                     std::vector<nb::object>& keep) {
    nb::object a = state[nb::str(key)];
    // The reference goes into keep before the checks, since the pointer returned below is valid
    // only while the array lives.
    keep.push_back(a);
    if (!bp::np::is_array(a)) bad_state(key);
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    if (cols >= 0) {
        if (nb::len(shape) != 2 || nb::cast<long long>(shape[0]) != rows ||
            nb::cast<long long>(shape[1]) != cols)
            bad_state(key);
    } else if (nb::len(shape) != 1 || nb::cast<long long>(shape[0]) < rows) {
        bad_state(key);
    }
    // Only a writable, aligned, C-contiguous float64 array is written in place;
    // anything else (another dtype, a view) is refused before it is touched.
    double* data = bp::np::f64_data(a);
    // An empty universe needs no storage: with 4032 rows and 0 columns needed is 0, and a null
    // pointer is then accepted.
    const long long needed = cols >= 0 ? rows * cols : rows;
    if (!data && needed > 0) bad_state(key);
    return data;
}

// Advances the state by one tick and returns the costs with that same state. Without a state it
// asks the engine for an empty one, so the caller has to pass the returned state back in to keep
// the history.
nb::object compute_tick(nb::handle self, nb::handle filled_weights_row, nb::handle prev_weights_row,
                        nb::handle returns_row, nb::handle /*universe_row*/,
                        nb::handle auxiliary_data, nb::handle epochspec, nb::handle state_in,
                        nb::handle breakdown) {
    nb::handle np = gs::numpy();
    nb::object state =
        state_in.is_none() ? nb::object(self.attr("get_empty_state")()) : nb::borrow(state_in);
    if (!bp::contains(state, nb::str("_cfg_resolved"))) resolve(state, epochspec);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(filled_weights_row));
    const double booksize = gs::to_double(epochspec.attr("booksize"));

    core::TradeCostRow row;
    row.vol_lookback = whole(state, "_cfg_vol_lookback");
    row.adv_lookback = whole(state, "_cfg_adv_lookback");
    row.impact_coeff = gs::to_double(state["_cfg_impact_coeff"]);
    row.impact_exp = gs::to_double(state["_cfg_impact_exp"]);
    row.spread_coeff = gs::to_double(state["_cfg_spread_coeff"]);
    row.single_trip = gs::to_double(state["_cfg_single_trip"]);
    row.slippage_coeff = gs::to_double(state["_cfg_slippage_coeff"]);
    row.taker_ratio = gs::to_double(state["_cfg_taker_ratio"]);
    row.fixed_maker = gs::to_double(state["_cfg_fixed_maker"]);
    row.fixed_taker = gs::to_double(state["_cfg_fixed_taker"]);
    nb::object dv_feature = state["_cfg_dv_feature"];
    nb::object bas_feature = state["_cfg_bas_feature"];
    row.max_lookback = whole(state, "_cfg_max_lookback");
    // The larger lookback is the row count of the rings and the modulus of the returns slot, so it
    // must agree with the two it was derived from, even if the caller edited the dictionary.
    if (row.vol_lookback < 1 || row.adv_lookback < 1 ||
        row.max_lookback != std::max(row.vol_lookback, row.adv_lookback))
        bad_state("lookbacks");

    // returns_buf stands for all six ring keys, which are created together. Both arrays have
    // max_lookback rows, but dollar volumes use the first adv_lookback of them: with lookbacks of
    // 10 and 4, rows 0 to 3 of the 10.
    if (!bp::contains(state, nb::str("returns_buf"))) {
        nb::object shape = nb::make_tuple(row.max_lookback, n);
        state["returns_buf"] = np.attr("zeros")(shape, nb::arg("dtype") = np.attr("float64"));
        state["head"] = 0;
        state["count"] = 0;
        state["dv_buf"] = np.attr("zeros")(shape, nb::arg("dtype") = np.attr("float64"));
        state["dv_head"] = 0;
        state["dv_count"] = 0;
    }
    // The scratch windows are made apart from the rings, so a state that has its rings but lacks
    // these gets them back without losing history.
    if (!bp::contains(state, nb::str("vol_window_buf")))
        state["vol_window_buf"] = bp::np::empty_f64(row.max_lookback);
    if (!bp::contains(state, nb::str("adv_window_buf")))
        state["adv_window_buf"] = bp::np::empty_f64(row.adv_lookback);
    if (!bp::contains(state, nb::str("tick_count"))) state["tick_count"] = 0;

    // Everything the rings are indexed with is checked before any is read.
    // The arrays are held here while the lock is released below.
    std::vector<nb::object> keep;
    double* returns_ring = state_buffer(state, "returns_buf", row.max_lookback, n, keep);
    double* dv_ring = state_buffer(state, "dv_buf", row.max_lookback, n, keep);
    row.vol_scratch = state_buffer(state, "vol_window_buf", row.max_lookback, -1, keep);
    row.adv_scratch = state_buffer(state, "adv_window_buf", row.adv_lookback, -1, keep);
    row.head = whole(state, "head");
    row.count = whole(state, "count");
    row.dv_head = whole(state, "dv_head");
    row.dv_count = whole(state, "dv_count");
    // The slot is head modulo the lookback, and in C++ a negative head gives a negative remainder,
    // a row before the start of the array. A count above its cap would claim more rows than the
    // ring keeps.
    if (row.head < 0 || row.count < 0 || row.count > row.max_lookback) bad_state("count");
    if (row.dv_head < 0 || row.dv_count < 0 || row.dv_count > row.adv_lookback)
        bad_state("dv_count");

    nb::object dv_row = nb::none(), bas_row = nb::none();
    if (bp::is_mapping(auxiliary_data)) {
        dv_row = gs::get(auxiliary_data, dv_feature, nb::none());
        bas_row = gs::get(auxiliary_data, bas_feature, nb::none());
    }
    nb::object tick = state["tick_count"];
    state["tick_count"] = gs::add(tick, nb::int_(1));
    // Uses the tick number from before the increment. With a largest lookback of 3, ticks 0, 1 and
    // 2 cost nothing and tick 3 is the first one priced, when three rows of returns are in the
    // ring.
    const bool in_warmup = bp::compare(tick, nb::int_(row.max_lookback), Py_LT);

    gs::F64 filled = gs::as_f64(filled_weights_row);
    gs::F64 prev = gs::as_f64(prev_weights_row);
    gs::F64 returns = gs::as_f64(returns_row);
    if (filled.ndim() != 1) bp::raise(bp::ValueError(), "filled_weights_row must be 1-D");
    if (prev.ndim() != 1 || prev.size < n)
        bp::raise(bp::IndexError(), "prev_weights_row is shorter than filled_weights_row");
    // Rows that enter a ring must have exactly n values, because n is the ring's width. The
    // previous weights and the spread row are not stored and may be longer than n.
    if (returns.ndim() != 1 || returns.size != n)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("returns_row must have ")
                                        .num(n)
                                        .lit(" values to enter the returns ring"));
    gs::F64 dv, bas;
    if (!dv_row.is_none()) {
        dv = gs::as_f64(dv_row);
        if (dv.ndim() != 1 || dv.size != n)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("dollar-volume row must have ")
                                            .num(n)
                                            .lit(" values to enter the dollar-volume ring"));
    }
    if (!bas_row.is_none()) {
        bas = gs::as_f64(bas_row);
        if (bas.ndim() != 1 || bas.size < n)
            bp::raise(bp::IndexError(), "bid-ask spread row is shorter than filled_weights_row");
    }

    // One zeroed block holds five rows of n values: total, impact, spread, slippage, fixed fee.
    // During warm-up the kernel is not run and these zeros are the result.
    std::vector<double> out(static_cast<std::size_t>(5 * n), 0.0);
    row.n = static_cast<std::size_t>(n);
    row.filled = filled.data;
    row.prev = prev.data;
    row.returns_ring = returns_ring;
    row.dv_ring = dv_ring;
    row.bid_ask = bas_row.is_none() ? nullptr : bas.data;
    row.booksize = booksize;
    row.costs = out.data();
    row.impact = out.data() + n;
    row.spread = out.data() + 2 * n;
    row.slippage = out.data() + 3 * n;
    row.fixed_fee = out.data() + 4 * n;
    {
        // Other Python threads may run from here to the end of the block, so nothing inside may
        // call into Python; is_none merely compares a pointer.
        nb::gil_scoped_release release;
        if (!in_warmup) core::trade_cost_row(row);
        // The current row is stored after pricing, so the kernel sees earlier returns only. The
        // head keeps growing and the remainder picks the row: with a lookback of 3, head 4 writes
        // slot 1 over the oldest entry.
        const long long slot = row.head % row.max_lookback;
        std::copy(returns.data, returns.data + n, returns_ring + slot * n);
        if (!dv_row.is_none()) {
            const long long dv_slot = row.dv_head % row.adv_lookback;
            std::copy(dv.data, dv.data + n, dv_ring + dv_slot * n);
        }
    }
    state["head"] = row.head + 1;
    state["count"] = std::min<long long>(row.count + 1, row.max_lookback);
    // A tick without a dollar-volume row leaves this ring as it was, so its head can fall behind
    // the returns head and its rows are the latest ones supplied, not necessarily the latest
    // ticks.
    if (!dv_row.is_none()) {
        state["dv_head"] = row.dv_head + 1;
        state["dv_count"] = std::min<long long>(row.dv_count + 1, row.adv_lookback);
    }

    // The block is local and ends with the call, so each row is copied into an array of its own;
    // the index follows the offsets set on the row above.
    auto vec = [&](int i) { return bp::np::copy_f64(out.data() + i * n, n); };
    nb::object cost_result = bp::module_attr(kModule, "CostResult");
    nb::object result;
    if (bp::truthy(breakdown)) {
        nb::dict parts;
        parts["impact"] = vec(1);
        parts["spread"] = vec(2);
        parts["slippage"] = vec(3);
        parts["fixed_fee"] = vec(4);
        result = cost_result(nb::arg("total") = vec(0), nb::arg("breakdown") = parts);
    } else {
        result = cost_result(nb::arg("total") = vec(0));
    }
    return nb::make_tuple(result, state);
}

}  // namespace

BRINDLECAP_MODULE(dealfriction, m) {
    m.doc() = "Trading simulator cost engine.";
    eng::publish_early(m);
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("TYPE_CHECKING") = false;
    m.attr("np") = bp::import("numpy");
    m.attr("BaseCostEngine") =
        bp::import_from("brindlecap.simulator_engine.cost_engines.base", "BaseCostEngine");
    m.attr("register_engine") =
        bp::import_from("brindlecap.simulator_engine.motorspecs", "register_engine");
    // compute_tick fetches this attribute through kModule on each tick, so kModule has to match
    // the name the module is imported under.
    m.attr("CostResult") = bp::import_from("brindlecap.functions._typed_shapes", "CostResult");

    const char* q = "TradingCostEngine";
    nb::dict ns;
    ns["name"] = kEngineName;
    ns["breakdown_labels"] = nb::make_tuple("impact", "spread", "slippage", "fixed_fee");
    ns["get_warmup_rows"] = bp::method(m, q, "get_warmup_rows", &get_warmup_rows,
                                       nb::arg("params").none() = nb::none());
    ns["validate_params"] =
        bp::method(m, q, "validate_params", &validate_params, nb::arg("params").none());
    ns["compute_tick"] = bp::method(
        m, q, "compute_tick", &compute_tick, nb::arg("filled_weights_row").none(),
        nb::arg("prev_weights_row").none(), nb::arg("returns_row").none(),
        nb::arg("universe_row").none(), nb::arg("auxiliary_data").none(),
        nb::arg("epochspec").none(), nb::arg("state").none(), nb::arg("breakdown").none() = false);
    ns["get_empty_state"] =
        bp::method(m, q, "get_empty_state", &get_empty_state, nb::arg("n").none() = nb::none(),
                   nb::arg("params").none() = nb::none());
    nb::object cls = bp::make_class(m, q, nb::make_tuple(m.attr("BaseCostEngine")), ns,
                                    "Trading cost engine: 4-component impact/spread/slippage/fee "
                                    "model.");
    // Gives the catalogue the defaults in table order, since a Python dict keeps insertion order.
    nb::dict defaults;
    for (const Default& d : kDefaults) defaults[d.key] = default_value(d);
    nb::dict warmup;
    warmup["lookback_param_keys"] = nb::make_tuple("volatility_lookback", "adv_lookback");
    nb::object decorator = m.attr("register_engine")(
        nb::arg("registered_name") = kEngineName, nb::arg("display_label") = "Trading Cost",
        nb::arg("engine_type") = "cost", nb::arg("default_params") = defaults,
        nb::arg("required_liquidity_features") = nb::tuple(), nb::arg("warmup_metadata") = warmup);
    // What the decorator returns is what the module publishes under the class name.
    m.attr(q) = decorator(cls);
}
