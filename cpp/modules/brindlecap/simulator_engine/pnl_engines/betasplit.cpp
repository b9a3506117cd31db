// The factor-decomposition PnL engine: each tick it estimates the factor
// returns by weighted least squares over the universe and splits the
// portfolio's PnL into one column per factor and a residual column.
#include <limits>
#include <vector>

#include "brindlecap/core/engines/factor.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace core = brindlecap::engines;
namespace nb = nanobind;

namespace {

// Each tick turns raw rows into checked 1-D views, works out the column count from the factor
// model, and hands plain pointers to core kernels with the interpreter lock released. The solve
// goes through numpy, and the residual returns come from the betaremainder module, so control
// crosses between Python and C++ several times. The state object carries the tick index t, which
// selects the loadings, regression weights and residuals alike. The module body at the end builds
// the engine class around compute_tick and registers it.
constexpr const char* kModule = "brindlecap.simulator_engine.pnl_engines.betasplit";

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

// Returns a pair of the PnL row and the state. A state passed in is updated in place, while None
// starts from the engine's get_empty_state. The row stays all zeros when there are too few active
// instruments or the solve is singular, so a zero row need not mean zero PnL.
nb::object compute_tick(nb::handle self, nb::handle filled_weights_row, nb::handle returns_row,
                        nb::handle /*pnl_row*/, nb::handle /*liquidity_rows*/,
                        nb::handle universe_row, nb::handle /*epochspec*/, nb::handle factor_model,
                        nb::handle state_in) {
    nb::handle np = gs::numpy();
    if (factor_model.is_none())
        bp::raise(bp::ValueError(), "factor_model is required for betasplit engine");
    nb::object state =
        state_in.is_none() ? nb::object(self.attr("get_empty_state")()) : nb::borrow(state_in);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(filled_weights_row));

    nb::object fm_labels = bp::getattr_or(factor_model, "column_labels", nb::none());
    long long k_plus_1, num_cols;
    // Labels, when present, fix the output width, and the last one is the residual column with no
    // loading behind it. Four labels mean three loading columns. Without labels, k = 2 gives three
    // loading columns and four output columns, so both branches keep num_cols equal to k_plus_1 +
    // 1.
    if (!fm_labels.is_none() && bp::truthy(fm_labels)) {
        num_cols = static_cast<long long>(nb::len(fm_labels));
        k_plus_1 = num_cols - 1;
    } else {
        // The factor model's k is the model's own count: one past what two
        // more columns can be counted in is refused naming it.
        const long long k = bp::int64_of(gs::to_int(factor_model.attr("k")), "k");
        // The check precedes the additions because signed overflow is undefined. The largest k let
        // through is the maximum minus 2, which makes num_cols exactly the maximum.
        if (k > std::numeric_limits<long long>::max() - 2)
            bp::raise(bp::ValueError(), bp::Message().lit("k is out of range: ").num(k));
        k_plus_1 = k + 1;
        num_cols = k_plus_1 + 1;
    }
    // A model with k = -1 passes with zero loading columns, while k = -2 gives -1 here and is
    // refused before the value is cast to an unsigned size.
    if (k_plus_1 < 0) bp::raise(bp::ValueError(), "factor model declares a negative factor count");

    nb::object t = gs::get(state, nb::str("t"), nb::int_(0));
    nb::object raw_loadings = factor_model.attr("get_loading_matrix_at")(t);
    // The local t keeps the old index, so the loadings above and the regression weights and
    // residuals below all belong to the same tick, although the state already points at the next
    // one.
    state[nb::str("t")] = gs::add(t, nb::int_(1));

    // The comparison with 0.5 also makes a NaN entry inactive, since NaN is greater than nothing.
    nb::object active_arr =
        np.attr("greater")(np.attr("asarray")(bp::np::owned_input(universe_row)), 0.5);
    // The rows below are read position by position, so every row must have
    // the instrument count of the weights; a mismatch is refused, not read.
    gs::F64 filled = gs::as_f64(filled_weights_row);
    gs::F64 returns = gs::as_f64(returns_row);
    gs::F64 loadings = gs::as_f64(raw_loadings);
    if (filled.ndim() != 1 || returns.ndim() != 1 || returns.size != n)
        bp::raise(bp::ValueError(),
                  bp::Message().lit("betasplit rows must be 1-D of length ").num(n));
    if (nb::cast<Py_ssize_t>(active_arr.attr("size")) != n ||
        nb::cast<long long>(active_arr.attr("ndim")) != 1)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("universe_row must have shape (")
                                        .num(n)
                                        .lit(",), got ")
                                        .str(active_arr.attr("shape")));
    // The kernels walk the loadings through a bare pointer with n and k as the bounds, so both
    // dimensions have to match exactly before that pointer is used.
    if (loadings.ndim() != 2 || loadings.shape[0] != n || loadings.shape[1] != k_plus_1)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("factor loading matrix must have shape (")
                                        .num(n)
                                        .lit(", ")
                                        .num(k_plus_1)
                                        .lit("), got ")
                                        .str(loadings.array.attr("shape")));

    gs::F64 weights = eng::wls_weights(factor_model, t, n);

    std::vector<char> active = eng::bool_values(active_arr, n, "universe_row");
    // This pointer looks into the active vector, which therefore must stay alive and unresized
    // until the last kernel call.
    const bool* act = reinterpret_cast<const bool*>(active.data());
    long long n_active = 0;
    for (char a : active) n_active += a ? 1 : 0;

    nb::object result = np.attr("zeros")(num_cols, nb::arg("dtype") = np.attr("float64"));
    double* out = bp::np::f64_data(result);
    // Fewer active instruments than unknowns cannot determine the factor returns. With three
    // loading columns and two active names the solve is skipped and the zero row is returned.
    if (n_active >= k_plus_1) {
        // From here k counts loading columns, not the model's own k, which is one smaller.
        const std::size_t k = static_cast<std::size_t>(k_plus_1);
        std::vector<double> normal(k * k, 0.0), rhs(k, 0.0);
        {
            // The kernel works on raw buffers alone, so other Python threads may run meanwhile. No
            // Python object may be touched inside this scope.
            nb::gil_scoped_release release;
            core::weighted_normal_equations(returns.data, loadings.data,
                                            static_cast<std::size_t>(n), k, weights.data, act,
                                            normal.data(), rhs.data());
        }
        nb::object linalg = np.attr("linalg");
        try {
            nb::object btwb = bp::np::copy_f64(normal.data(), static_cast<Py_ssize_t>(k * k))
                                  .attr("reshape")(k, k);
            nb::object btwr = bp::np::copy_f64(rhs.data(), static_cast<Py_ssize_t>(k));
            gs::F64 factor_returns = gs::as_f64(linalg.attr("solve")(btwb, btwr));
            if (factor_returns.size != static_cast<Py_ssize_t>(k))
                bp::raise(bp::ValueError(), "factor solve returned an unexpected shape");
            // The same t and mask as in the regression are passed on, so the residuals refer to
            // the same cross-section as the factor returns.
            gs::F64 idio = gs::as_f64(bp::module_attr(
                "brindlecap.simulator_engine.pnl_engines.betaremainder", "_extract_betaremainder")(
                returns_row, factor_model, t, nb::arg("universe_mask") = active_arr));
            if (idio.ndim() != 1 || idio.size != n)
                bp::raise(bp::ValueError(), "residual returns have an unexpected shape");
            // Columns are collected here and copied to the result after every step has succeeded,
            // so a failure part way leaves the row at zero, not half filled.
            std::vector<double> columns(k + 1, 0.0);
            {
                nb::gil_scoped_release release;
                core::factor_columns(filled.data, loadings.data, static_cast<std::size_t>(n), k,
                                     act, factor_returns.data, columns.data());
                // Index k is the slot after the k factor columns. Unlike factor_columns, this
                // product is given no mask and runs over all n positions.
                columns[k] = core::dot(filled.data, idio.data, static_cast<std::size_t>(n));
            }
            for (std::size_t c = 0; c <= k; ++c) out[c] = columns[c];
        } catch (nb::python_error& e) {
            // A LinAlgError from the solve or from the residual extraction is logged and leaves
            // the zero row. Other Python errors travel on to the caller.
            if (!e.matches(linalg.attr("LinAlgError"))) throw;
            nb::object error = nb::borrow(e.value());
            bp::log_call(attr("logger"), "warning",
                         nb::make_tuple("betasplit_singular t=%s error=%s", t, bp::str_of(error)));
        }
    }
    return nb::make_tuple(result, state);
}

}  // namespace

// Order matters in this body: the logger needs the logging attribute, and the class needs
// BasePnlEngine, so both are set first.
BRINDLECAP_MODULE(betasplit, m) {
    eng::publish_early(m);
    m.attr("logging") = bp::import("logging");
    m.attr("Optional") = bp::resolve("typing.Optional");
    m.attr("np") = bp::import("numpy");
    m.attr("register_engine") =
        bp::import_from("brindlecap.simulator_engine.motorspecs", "register_engine");
    m.attr("BasePnlEngine") =
        bp::import_from("brindlecap.simulator_engine.pnl_engines.base", "BasePnlEngine");
    m.attr("FittedFactorModelProtocol") =
        bp::import_from("brindlecap._betamodelcontracts", "FittedFactorModelProtocol");
    m.attr("betaremainder") = bp::import("brindlecap.simulator_engine.pnl_engines.betaremainder");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    nb::dict ns;
    ns["name"] = "betasplit";
    // These are the class-level labels for a single-factor layout. The width of a computed row
    // follows the factor model instead.
    ns["column_labels"] = nb::make_tuple("market", "residual");
    ns["requires_factor_model"] = true;
    nb::object fn = bp::method(m, "FactorDecompositionEngine", "compute_tick", &compute_tick,
                               nb::arg("filled_weights_row").none(), nb::arg("returns_row").none(),
                               nb::arg("pnl_row").none(), nb::arg("liquidity_rows").none(),
                               nb::arg("universe_row").none(), nb::arg("epochspec").none(),
                               nb::arg("factor_model").none(), nb::arg("state").none());
    ns["compute_tick"] = fn;
    nb::object cls =
        bp::make_class(m, "FactorDecompositionEngine", nb::make_tuple(m.attr("BasePnlEngine")), ns,
                       "WLS factor decomposition PnL engine.");
    nb::object decorator = m.attr("register_engine")(
        nb::arg("registered_name") = "betasplit", nb::arg("display_label") = "Factor Decomposition",
        nb::arg("engine_type") = "pnl", nb::arg("default_params") = nb::dict(),
        nb::arg("required_liquidity_features") = nb::tuple());
    m.attr("FactorDecompositionEngine") = decorator(cls);
}
