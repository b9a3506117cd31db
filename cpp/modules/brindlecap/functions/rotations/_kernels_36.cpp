// Cross-sectional ranks: the rank of every value among its row, the signed
// rank by side, the AM-GM delta of two rankings, and the whole-matrix rank
// that the evaluator's fast paths and the local transforms use.
#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/rank.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace nb = nanobind;

namespace {

// Ranks rows by two routes. The row kernels each take temporary space, hand it to an xs routine
// and report a failed allocation as 1. The batch function instead checks the shapes, ranks the
// whole matrix in one call with the interpreter lock released, and turns a nonzero code into a
// Python exception once the lock is held again. Each class also gets a batch reference by name
// from the module given here.
constexpr const char* kRef = "brindlecap.functions.rotations.batch_references.latitudinal.rank";

namespace ops = brindlecap::ops;

struct Rank : ops::RowOperator<1> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        pyx::Scratch s(2 * io.n, io.n);
        // run is noexcept, so a failed allocation must leave as a return code. The test has to
        // come before s.d() and s.i() are used.
        if (!s.ok()) return 1;
        xs::rank_row(io.args[0], io.out, (std::int64_t)io.n, {s.d(), s.i()});
        return 0;
    }
};

struct PosnegRank : ops::RowOperator<1> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        pyx::Scratch s(2 * io.n, io.n);
        if (!s.ok()) return 1;
        xs::posneg_rank_row(io.args[0], io.out, (std::int64_t)io.n, {s.d(), s.i()});
        return 0;
    }
};

struct AmgmRankDelta : ops::RowOperator<2> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        // Four doubles per instrument: the first 2n are workspace for the ranking, then come n for
        // rx and n for ry. With n = 5, rx starts at 10, ry at 15, and the block ends at 20.
        pyx::Scratch s(4 * io.n, io.n);
        if (!s.ok()) return 1;
        double* rx = s.d() + 2 * io.n;
        double* ry = rx + io.n;
        xs::amgm_rank_delta_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, {s.d(), s.i()},
                                rx, ry);
        return 0;
    }
};

constexpr const char* kOp = "latitudinal_rank_688068";

nb::object batch_apply(nb::handle data, nb::handle universe) {
    pyx::Matrix x = pyx::batch_matrix(data, kOp);
    const Py_ssize_t rows = x.dim(0), cols = x.dim(1);
    // Declared outside the branch because up points into it and must stay valid until rank_rows
    // has finished. Without a universe, up stays null.
    pyx::Matrix u;
    const double* up = nullptr;
    if (!universe.is_none()) {
        u = pyx::Matrix::convert(universe);
        // The number of dimensions is tested first, so dim(1) is not asked of a one-dimensional
        // mask. The shapes must match exactly: a 4 by 3 mask is refused for 3 by 4 data although
        // the element counts agree.
        if (u.ndim() != 2 || u.dim(0) != rows || u.dim(1) != cols) {
            brindlecap::py::raise(brindlecap::py::ValueError(),
                                  "latitudinal_rank_688068 universe mask must match data shape");
        }
        up = u.data();
    }
    pyx::Matrix out = pyx::Matrix::empty(rows, cols);
    int rc = 0;
    {
        // The output array is created before this point because making a Python object needs the
        // lock. Inside the scope only raw pointers and sizes are used.
        nb::gil_scoped_release nogil;
        rc = xs::rank_rows(x.data(), out.data(), up, rows, cols);
    }
    // Raised after the scope has closed, since setting a Python exception requires the lock.
    if (rc != 0) {
        brindlecap::py::raise(PyExc_MemoryError, "latitudinal_rank_688068 batch allocation failed");
    }
    return out.array();
}

void define(nb::module_& m, const char* name, int arity, const rot::NativeKernel* kernel,
            const char* ref) {
    ew::OperatorClass c(m, name, arity);
    // These kernels read no NaN masks, hence the false; kernels that do read them are registered
    // with true.
    c.kernel_compute(kernel, false);
    pyx::batch_reference(c, kRef, ref, arity);
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_36, m) {
    m.attr("np") = brindlecap::py::import("numpy");
    ew::begin_module(m);
    brindlecap::py::module_function(
        m, "batch_apply_3aa57128a46b",
        [](nb::args args, nb::kwargs kwargs) {
            // One argument is required, and universe falls back to the None in the defaults tuple.
            auto a = pyx::bind_arguments("batch_apply_3aa57128a46b", {"data", "universe"}, 1,
                                         nb::make_tuple(nb::none()), args, kwargs);
            return batch_apply(a[0], a[1]);
        },
        "Apply canonical latitudinal_rank_688068 to every row of a matrix.");
    define(m, "latitudinal_rank_688068", 1, rot::native<Rank>(), "batch_reference_rank");
    define(m, "latitudinal_rank_57d03e", 1, rot::native<PosnegRank>(),
           "batch_reference_posneg_rank");
    define(m, "latitudinal_rank_8469e9", 2, rot::native<AmgmRankDelta>(),
           "batch_reference_amgm_rank_delta");
}
