// The residual (idiosyncratic) returns of one tick: the returns regressed on
// the fitted factor model's loadings by weighted least squares over the active
// instruments. The one residual routine of the PnL engines.
#include <vector>

#include "brindlecap/core/engines/factor.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace core = brindlecap::engines;
namespace nb = nanobind;

namespace {

nb::str shape_text(const gs::F64& a) { return bp::str_of(a.array.attr("shape")); }

// The universe as booleans: any non-zero value is inside, except NaN, which
// is no membership at all (the engines' own `> 0.5` tests agree).
nb::object universe_booleans(nb::handle universe_mask) {
    // A float such as [1.0, 0.0, NaN, -2.0] becomes [true, false, false, true].
    nb::handle np = gs::numpy();
    nb::object raw = np.attr("asarray")(bp::np::owned_input(universe_mask));
    nb::object kind = raw.attr("dtype").attr("kind");
    // Float and complex kinds get their own path because NaN differs from 0 and also casts to
    // true, so it needs the explicit isnan exclusion. Integers and booleans cannot hold NaN and
    // are cast directly.
    if (bp::compare(kind, nb::str("f"), Py_EQ) || bp::compare(kind, nb::str("c"), Py_EQ)) {
        nb::object inside = np.attr("not_equal")(raw, 0);
        return np.attr("logical_and")(inside, np.attr("logical_not")(np.attr("isnan")(raw)));
    }
    return np.attr("asarray")(bp::np::owned_input(raw), nb::arg("dtype") = np.attr("bool_"));
}

// Validates the shapes, narrows the active set, solves for one return per factor and subtracts the
// fitted part. The length of returns_row fixes n, and loadings and mask must both agree with it.
nb::object extract(nb::handle returns_row, nb::handle factor_model, nb::handle t,
                   nb::handle universe_mask) {
    nb::handle np = gs::numpy();
    gs::F64 returns = gs::as_f64(returns_row);
    if (returns.ndim() != 1)
        bp::raise(
            bp::ValueError(),
            bp::Message().lit("returns_row must be 1-D, got shape ").str(shape_text(returns)));
    const Py_ssize_t n = returns.size;
    gs::F64 loadings = gs::as_f64(factor_model.attr("get_loading_matrix_at")(t));
    // A one-factor model may give its loadings as a flat vector, which becomes an (n, 1) matrix. A
    // vector of another length fails in reshape itself, before the check below.
    if (loadings.ndim() == 1) loadings = gs::as_f64(loadings.contiguous.attr("reshape")(n, 1));
    // The core routines receive bare pointers with n and k, so the dimensions have to be proved
    // here.
    if (loadings.ndim() != 2 || loadings.shape[0] != n)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("factor loading matrix must have shape (")
                                        .num(n)
                                        .lit(", K), got ")
                                        .str(shape_text(loadings)));
    const std::size_t k = static_cast<std::size_t>(loadings.shape[1]);

    // Every row starts active, which is the meaning of a None mask. The element type is char
    // because vector<bool> packs its bits and offers no bool array to point at.
    std::vector<char> active(static_cast<std::size_t>(n), 1);
    if (!universe_mask.is_none()) {
        nb::object mask = universe_booleans(universe_mask);
        nb::tuple shape = nb::borrow<nb::tuple>(mask.attr("shape"));
        if (nb::len(shape) != 1 || nb::cast<Py_ssize_t>(shape[0]) != n)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("universe_mask must have shape (")
                                            .num(n)
                                            .lit(",), got ")
                                            .str(shape));
        active = eng::bool_values(mask, n, "universe_mask");
    }

    gs::F64 weights = eng::wls_weights(factor_model, t, n);

    // Taken only after the mask has been assigned, since that assignment can replace the buffer.
    // The cast relies on one-byte bools and on elements being 0 or 1.
    bool* act = reinterpret_cast<bool*>(active.data());
    std::size_t n_active;
    {
        nb::gil_scoped_release release;
        // Narrows act in place to the rows fit for the regression; the solvers and the final
        // subtraction read the same flags.
        n_active = core::residual_active_rows(returns.data, loadings.data,
                                              static_cast<std::size_t>(n), k, weights.data, act);
    }
    // With no factor or no usable row there is nothing to fit, so the result is a copy of the
    // returns with non-finite values zeroed: [0.01, NaN, inf] gives [0.01, 0, 0]. The normal path
    // differs, as it leaves inactive entries at their raw values.
    if (k == 0 || n_active == 0)
        return np.attr("nan_to_num")(returns.array.attr("copy")(), nb::arg("nan") = 0.0,
                                     nb::arg("posinf") = 0.0, nb::arg("neginf") = 0.0);

    // The zeros matter: if both solvers below fail, they remain and the fitted part is zero.
    std::vector<double> f(k, 0.0);
    if (k == 1) {
        nb::gil_scoped_release release;
        f[0] = core::single_factor_return(returns.data, loadings.data, static_cast<std::size_t>(n),
                                          weights.data, act);
    } else {
        std::vector<double> normal(k * k, 0.0), rhs(k, 0.0);
        {
            // The inner scope ends the GIL release before the NumPy calls that follow, which need
            // the lock.
            nb::gil_scoped_release release;
            core::weighted_normal_equations(returns.data, loadings.data,
                                            static_cast<std::size_t>(n), k, weights.data, act,
                                            normal.data(), rhs.data());
        }
        nb::object normal_arr =
            bp::np::copy_f64(normal.data(), static_cast<Py_ssize_t>(k * k)).attr("reshape")(k, k);
        nb::object rhs_arr = bp::np::copy_f64(rhs.data(), static_cast<Py_ssize_t>(k));
        nb::object linalg = np.attr("linalg");
        nb::object solution = nb::none();
        try {
            solution = linalg.attr("solve")(normal_arr, rhs_arr);
        } catch (nb::python_error& e) {
            // Only a singular system moves on to least squares; other Python errors propagate. Two
            // identical loading columns can give [[2, 2], [2, 2]] with right side [1, 1]: solve
            // rejects it, and lstsq returns the minimum-norm [0.25, 0.25].
            if (!e.matches(linalg.attr("LinAlgError"))) throw;
            try {
                solution =
                    linalg.attr("lstsq")(normal_arr, rhs_arr, nb::arg("rcond") = nb::none())[0];
            } catch (nb::python_error& e2) {
                if (!e2.matches(linalg.attr("LinAlgError"))) throw;
                // Least squares can itself fail to converge. None then skips the copy into f, so
                // the call still returns a row instead of raising.
                solution = nb::none();
            }
        }
        if (!solution.is_none()) {
            gs::F64 sol = gs::as_f64(solution);
            // Guards the loop below, which reads exactly k values from the solution.
            if (sol.size != static_cast<Py_ssize_t>(k))
                bp::raise(bp::ValueError(), "factor solve returned an unexpected shape");
            for (std::size_t c = 0; c < k; ++c) f[c] = sol.data[c];
        }
    }
    // The result goes into a new array, so the caller's returns are not overwritten.
    nb::object out = bp::np::empty_f64(n);
    double* dst = bp::np::f64_data(out);
    {
        nb::gil_scoped_release release;
        // With one factor, an active return of 0.03, loading 1.5 and factor return 0.01 leave 0.03
        // - 0.015 = 0.015.
        core::residual_returns(returns.data, loadings.data, static_cast<std::size_t>(n), k, act,
                               f.data(), dst);
    }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(betaremainder, m) {
    m.doc() = "Shared factor residual helper for simulator PnL engines.";
    m.attr("np") = bp::import("numpy");
    m.attr("FittedFactorModelProtocol") =
        bp::import("brindlecap._betamodelcontracts").attr("FittedFactorModelProtocol");
    // universe_mask can be passed only by keyword, and leaving it out places no universe limit on
    // the rows.
    m.def("_extract_betaremainder", &extract, nb::arg("returns_row").none(),
          nb::arg("factor_model").none(), nb::arg("t").none(), nb::kw_only(),
          nb::arg("universe_mask").none() = nb::none(),
          "Return the residual returns row from a one-tick WLS factor solve.\n\n"
          "Solves the weighted normal equations over the active subset (universe members\n"
          "with finite data and a positive weight) and returns the returns minus the fitted\n"
          "factor returns, with inactive entries restored to the raw returns_row values.");
}
