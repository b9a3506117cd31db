// The reduction base: construction (A, N_alloc, the weight buffer), the row
// call that asks the instance for its weights and combines the signal rows with
// them, and the stateless versions of the instance protocol.
#include <cmath>
#include <limits>

#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rd = brindlecap::reductions;
namespace rp = brindlecap::reductions::py;

namespace {

// Takes its arguments as keywords only and ignores the ones it does not know. All checks run
// before the first attribute is set, so a refused size leaves none of these attributes behind.
// Zero is accepted for both sizes.
void base_init(nb::handle self, nb::kwargs kwargs) {
    if (!kwargs.contains("A") || !kwargs.contains("N_alloc"))
        bp::raise(PyExc_TypeError, "ReductionBase() requires the keyword arguments A and N_alloc");
    nb::object A = kwargs["A"];
    nb::object N_alloc = kwargs["N_alloc"];
    std::int64_t a = rp::as_int(A);
    std::int64_t n = rp::as_int(N_alloc);
    if (a < 0) bp::raise(bp::ValueError(), bp::Message() << "A must be >= 0, got " << A);
    if (n < 0)
        bp::raise(bp::ValueError(), bp::Message() << "N_alloc must be >= 0, got " << N_alloc);
    nb::setattr(self, "A", nb::int_(a));
    nb::setattr(self, "N_alloc", nb::int_(n));
    // Sized by A and not by a row's signal count, so one buffer serves every row; a shorter row
    // uses its front.
    nb::setattr(self, "_weights", rp::zeros(a));
    nb::setattr(self, "warnings", nb::list());
}

// Validates the row, lets the instance fill its weights and combines the
// signal rows into output[0 .. cols-1]; non-finite inputs count as 0 and a
// non-finite weight takes the equal weight.
nb::object base_call(nb::handle self, nb::handle filtration_input, nb::handle output,
                     nb::handle signal_pnl) {
    rp::Input2 f = rp::input_matrix(filtration_input, "filtration_input");
    const std::int64_t a = static_cast<std::int64_t>(f.shape(0));
    const std::int64_t cols = static_cast<std::int64_t>(f.shape(1));
    const std::int64_t A = rp::as_int(self.attr("A"));
    const std::int64_t n_alloc = rp::as_int(self.attr("N_alloc"));
    nb::object error = bp::module_attr(BRINDLECAP_MODULE_NAME, "ReductionError");
    // A is an upper limit, not an exact count: with A=4 a row of 3 signals passes and a row of 5
    // raises.
    if (a > A)
        bp::raise(error, bp::Message() << "filtration_input has " << static_cast<long long>(a)
                                       << " signals, more than A=" << static_cast<long long>(A));
    if (cols > n_alloc)
        bp::raise(error, bp::Message()
                             << "filtration_input has " << static_cast<long long>(cols)
                             << " columns, more than N_alloc=" << static_cast<long long>(n_alloc));
    rp::Owned out;
    if (!rp::writable_f64(output, out) || out.ndim() != 1 ||
        static_cast<std::int64_t>(out.shape(0)) < cols)
        bp::raise(error, bp::Message() << "output must be a writable float64 vector of at least "
                                       << static_cast<long long>(cols) << " entries");
    // Goes through the Python attribute so that a subclass's method is found. The return value is
    // ignored: the method must leave its result in self._weights. The sizes and the output are
    // checked first, so a bad argument fails before the weights change.
    self.attr("compute_weights")(filtration_input, signal_pnl);
    // Held until the kernel is done: the attribute may be replaced meanwhile.
    nb::object weights;
    // Fetched only after compute_weights has run, since that call may have filled the array or put
    // another one in its place. It must hold at least one weight for each signal of this row.
    const double* w = rp::state_vector_min(self, "_weights", a, &weights);
    {
        // Only raw pointers and sizes are used in this block, because Python objects must not be
        // touched without the interpreter lock.
        nb::gil_scoped_release unlocked;
        rd::combine_rows(w, static_cast<std::size_t>(a),
                         rd::Rows{f.data(), static_cast<std::size_t>(cols)},
                         static_cast<std::size_t>(cols), out.data());
    }
    return nb::borrow(output);
}

}  // namespace

BRINDLECAP_MODULE(base, m) {
    m.doc() = "Reduction base: combines the signals of a strategy with per-signal weights.";
    nb::object exc = bp::make_exception_class(m, "ReductionError", PyExc_Exception,
                                              "Raised when a reduction cannot combine a row.");
    // base_call looks the exception up in the module by this name, so the attribute has to stay in
    // place under it.
    m.attr("ReductionError") = exc;

    nb::handle scope = bp::scope_named(m, "ReductionBase");
    nb::dict ns;
    ns["__init__"] = bp::method_in(scope, "__init__", &base_init, nb::arg("kwargs"));
    // signal_pnl may be left out because the base only passes it on to compute_weights; a subclass
    // that needs it has to refuse None itself.
    ns["__call__"] =
        rp::locked_method(scope, "__call__", &base_call, nb::arg("filtration_input"),
                          nb::arg("output"), nb::arg("signal_pnl").none() = nb::none());
    // The base has no weighting rule of its own, so calling a plain ReductionBase instance ends
    // here, after the row and the output have passed their checks.
    ns["compute_weights"] = bp::method_in(
        scope, "compute_weights",
        [](nb::handle self, nb::handle, nb::handle) {
            (void)self;
            bp::raise_missing_operation(nb::str("ReductionBase.compute_weights"),
                                        " must be implemented by a concrete function-domain class");
        },
        nb::arg("filtration_input"), nb::arg("signal_pnl").none());
    // Stateless defaults of the instance protocol; stateful reductions
    // replace all of them.
    ns["stateful"] = false;
    // One row is enough for a stateless reduction, so it can answer from the first row on.
    ns["min_periods"] = 1;
    ns["window"] = 1;
    // Only A is recorded: the weights are computed anew for every row, so they are no state to
    // carry over.
    ns["get_state"] = bp::method_in(scope, "get_state", [](nb::handle self) {
        nb::dict d;
        d["A"] = self.attr("A");
        return d;
    });
    ns["set_state"] =
        bp::method_in(scope, "set_state", [](nb::handle, nb::handle) {}, nb::arg("state").none());
    ns["checkpoint"] = bp::method_in(
        scope, "checkpoint", [](nb::handle, nb::handle) {}, nb::arg("utility").none());
    // checkpoint stores nothing, so there is nothing to load and the answer is always false.
    ns["recover"] = bp::method_in(
        scope, "recover", [](nb::handle, nb::handle) { return false; }, nb::arg("utility").none());
    ns["reset_state"] = bp::method_in(scope, "reset_state", [](nb::handle) {});
    // Growth only: with N_alloc 8, a request for 8 or 4 goes to refuse_shrink and 9 is accepted.
    // No buffer has to change, because _weights is sized by A; the new value just raises the
    // column limit that base_call checks.
    ns["resize"] = bp::method_in(
        scope, "resize",
        [](nb::handle self, nb::handle new_n) {
            std::int64_t n = rp::as_int(new_n);
            std::int64_t cur = rp::as_int(self.attr("N_alloc"));
            if (n <= cur) rp::refuse_shrink(self.attr("N_alloc"), new_n);
            nb::setattr(self, "N_alloc", nb::int_(n));
        },
        nb::arg("new_N_alloc"));
    m.attr("ReductionBase") = bp::make_class(m, "ReductionBase", nb::tuple(), ns,
                                             "Base of the reductions: A signals in, one weight "
                                             "vector out per row.");
}
