// The liquidity-weighted idiosyncratic PnL engine: each row's filled weights
// are rebalanced across liquidity buckets and earn the residual returns that
// the factor model does not explain.
#include <cmath>

#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace nb = nanobind;

namespace {

// Each tick runs as a short pipeline: engine parameters select a target and a liquidity row, one
// Python helper rebalances the filled weights, another extracts residual returns, and a native
// loop multiplies the two into a single number. The helpers are reached as attributes of this
// engine's Python module, which the module body fills in before the class is registered. The state
// holds the tick index t, which picks the residuals and moves on after the PnL has been computed.
constexpr const char* kModule = "brindlecap.simulator_engine.pnl_engines.depthscaled_solo";

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

// Returns a one-element array and the state. The state passed in is the object that gets updated,
// and None is replaced by the engine's own empty state.
nb::object compute_tick(nb::handle self, nb::handle filled_weights_row, nb::handle returns_row,
                        nb::handle /*pnl_row*/, nb::handle liquidity_rows, nb::handle universe_row,
                        nb::handle epochspec, nb::handle factor_model, nb::handle state_in) {
    nb::object name = self.attr("name");
    if (factor_model.is_none())
        bp::raise(
            bp::ValueError(),
            bp::Message().lit("PnL engine '").str(name).lit("' requires a factor_model; got None"));
    nb::object state =
        state_in.is_none() ? nb::object(self.attr("get_empty_state")()) : nb::borrow(state_in);
    // The name finds this engine's settings in the epochspec. The resulting params then drive both
    // the target and the choice of liquidity row, so they must be resolved first.
    nb::object params = attr("_resolve_engine_params")(epochspec, name);
    nb::object target = attr("_resolve_target")(params);
    nb::object liq_and_feature = attr("_resolve_liquidity_row")(params, liquidity_rows, name);
    // The helper's result is indexed as a sequence, and its first element is the row used for the
    // rebalancing.
    nb::object liq_row = liq_and_feature[0];
    nb::handle np = gs::numpy();
    nb::object weights = eng::asarray_f64(filled_weights_row);
    nb::object returns = eng::asarray_f64(returns_row);
    // A NaN in the universe row fails the comparison and counts as inactive. The one mask goes to
    // both helpers, so weights and residuals are worked out over the same instruments.
    nb::object active =
        np.attr("greater")(np.attr("asarray")(bp::np::owned_input(universe_row)), 0.5);
    nb::object t = gs::to_int(gs::get(state, nb::str("t"), nb::int_(0)));
    nb::object residual = attr("betaremainder")
                              .attr("_extract_betaremainder")(returns, factor_model, t,
                                                              nb::arg("universe_mask") = active);
    nb::object calc =
        attr("compute_depthbin_weights")(weights, liq_row, target, nb::arg("active_mask") = active);
    gs::F64 c = gs::as_f64(calc);
    gs::F64 r = gs::as_f64(residual);
    // The loop below bounds both raw buffers by c.size, so a shorter residual array would be read
    // past its end without this check.
    if (c.size != r.size)
        bp::raise(bp::ValueError(), "rebalanced weights and residual returns differ in length");
    double pnl = 0.0;
    {
        nb::gil_scoped_release release;
        for (Py_ssize_t i = 0; i < c.size; ++i) {
            const double term = c.data[i] * r.data[i];
            // A position whose weight or residual is NaN adds nothing and does not spoil the whole
            // sum. Weights 0.5, 0.2, 0.3 with residuals 0.02, NaN, -0.01 give 0.01 - 0.003 =
            // 0.007. Infinite products are still added, and a row of NaN alone yields 0.
            if (!std::isnan(term)) pnl += term;
        }
    }
    // The index moves after the helpers and the sum have succeeded, so an exception raised earlier
    // leaves t where it was and the same tick can be computed again.
    state[nb::str("t")] =
        gs::add(gs::to_int(gs::get(state, nb::str("t"), nb::int_(0))), nb::int_(1));
    return nb::make_tuple(bp::np::copy_f64(&pnl, 1), state);
}

}  // namespace

BRINDLECAP_MODULE(depthscaled_solo, m) {
    m.doc() = "Liquidity-weighted idiosyncratic PnL engine.";
    eng::publish_early(m);
    m.attr("np") = bp::import("numpy");
    m.attr("register_engine") =
        bp::import_from("brindlecap.simulator_engine.motorspecs", "register_engine");
    m.attr("BasePnlEngine") =
        bp::import_from("brindlecap.simulator_engine.pnl_engines.base", "BasePnlEngine");
    nb::object aids = bp::import("brindlecap.simulator_engine.pnl_engines._depthaids");
    // compute_tick finds these helpers by name on this module, so a name dropped from the list
    // would fail at the first tick that asks for it. The two defaults are needed for the
    // registration below.
    for (const char* name :
         {"_DEFAULT_BUCKET_PARAMS", "_DEFAULT_LIQUIDITY_FEATURE", "_resolve_engine_params",
          "_resolve_liquidity_row", "_resolve_target", "compute_depthbin_weights"})
        m.attr(name) = aids.attr(name);
    m.attr("betaremainder") = bp::import("brindlecap.simulator_engine.pnl_engines.betaremainder");

    nb::dict ns;
    ns["name"] = "liquidity_weighted_pnl_idio";
    ns["column_labels"] = nb::make_tuple("depthscaled_solo");
    ns["requires_factor_model"] = true;
    ns["compute_tick"] = bp::method(
        m, "LiquidityWeightedIdiosyncraticEngine", "compute_tick", &compute_tick,
        nb::arg("filled_weights_row").none(), nb::arg("returns_row").none(),
        nb::arg("pnl_row").none(), nb::arg("liquidity_rows").none(), nb::arg("universe_row").none(),
        nb::arg("epochspec").none(), nb::arg("factor_model").none(), nb::arg("state").none());
    nb::object cls = bp::make_class(m, "LiquidityWeightedIdiosyncraticEngine",
                                    nb::make_tuple(m.attr("BasePnlEngine")), ns,
                                    "PnL engine: liquidity-bucket-weighted idiosyncratic returns.");
    nb::object decorator = m.attr("register_engine")(
        nb::arg("registered_name") = "liquidity_weighted_pnl_idio",
        nb::arg("display_label") = "Liquidity Weighted Idiosyncratic Returns",
        nb::arg("engine_type") = "pnl",
        nb::arg("default_params") = m.attr("_DEFAULT_BUCKET_PARAMS"),
        nb::arg("required_liquidity_features") =
            nb::make_tuple(m.attr("_DEFAULT_LIQUIDITY_FEATURE")));
    // The module exposes whatever the registration decorator returns for the class.
    m.attr("LiquidityWeightedIdiosyncraticEngine") = decorator(cls);
}
