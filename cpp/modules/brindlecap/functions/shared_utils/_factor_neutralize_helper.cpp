// Projection of a signal row orthogonally to factor-loading columns, over the
// active instruments: what factor neutralisation removes from a signal.
#include <vector>

#include "brindlecap/core/xsec/regression.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/kernel_condition.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/xsec.hpp"

namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Fits a signal row to factor columns by least squares over the active instruments and hands back
// the residual as a new array. Arguments are converted and checked against the signal's length n
// while the interpreter lock is held, then the numeric kernel runs on raw pointers without it. The
// module block publishes the function and registers that same attribute as the native
// "factor_projection", so the definition has to come before the registration.
nb::object project(nb::handle signal, nb::handle loadings, nb::handle active) {
    pyx::Matrix s = pyx::Matrix::convert(signal);
    if (s.ndim() != 1) bp::raise(bp::ValueError(), "signal must be a one-dimensional row");
    const Py_ssize_t n = s.dim(0);
    pyx::Matrix l = pyx::Matrix::convert(loadings);
    Py_ssize_t k;
    if (l.ndim() == 1) {
        k = 1;
        if (l.dim(0) != n) bp::raise(bp::ValueError(), "loadings must have one row per instrument");
    } else if (l.ndim() == 2) {
        k = l.dim(1);
        if (l.dim(0) != n) bp::raise(bp::ValueError(), "loadings must have one row per instrument");
    } else {
        bp::raise(bp::ValueError(), "loadings must be a matrix of instruments by factors");
    }
    nb::handle np = bp::numpy();
    // Going through bool_ first turns every nonzero entry into 1 before the cast to bytes, and the
    // contiguous layout lets the kernel walk the mask by pointer.
    nb::object mask =
        np.attr("ascontiguousarray")(
              np.attr("asarray")(bp::np::owned_input(active), nb::arg("dtype") = np.attr("bool_")))
            .attr("astype")(np.attr("uint8"));
    auto buf = brindlecap::py::elementwise::u8(mask, "active");
    if (buf.size() != n) bp::raise(bp::ValueError(), "active must have one entry per instrument");
    pyx::Matrix out = pyx::Matrix::convert(np.attr("empty")(n));
    std::vector<double> work((std::size_t)(n * k + n));
    {
        // Python objects must not be touched in this scope; the matrices, mask and scratch space
        // are declared outside it, so their pointers outlive the call.
        nb::gil_scoped_release nogil;
        xs::project_orthogonal(s.data(), l.data(), buf.u8(), n, k, out.data(), work.data());
    }
    return out.array();
}

}  // namespace

BRINDLECAP_MODULE(_factor_neutralize_helper, m) {
    m.doc() = "Projection of a signal orthogonally to factor loadings.";
    bp::module_function(m, "project_orthogonal_to_factors", &project, nb::arg("signal"),
                        nb::arg("loadings"), nb::arg("active"),
                        "Residual of the signal's least-squares fit on the factor columns over "
                        "the active instruments; NaN at the inactive ones.");
    // The factor neutralisation's kernel projects natively while this
    // function is the one its compute would call.
    brindlecap::py::rotation::register_native_function("factor_projection",
                                                       m.attr("project_orthogonal_to_factors"));
}
