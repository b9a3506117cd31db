// The liquidity-weighted gross-return kernel: the PnL of one row's
// liquidity-bucket rebalanced weights, computed without building them. The
// kernel itself is published in the module's exported C-function table for
// the backtest's whole-matrix path; the host-callable wrapper checks and
// converts its inputs and allocates the scratch buffers.
#include <cstdint>
#include <vector>

#include "brindlecap/core/engines/depthbin.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

namespace {

// The exact C signature the capsule carries; an importing module compares it.
constexpr const char* kCoreSignature =
    "double (brindlecap_view const *, brindlecap_view const *, brindlecap_view const *, "
    "brindlecap_view const *, brindlecap_view const *, brindlecap_view const *, "
    "brindlecap_view const *)";
using CoreFn = double (*)(const brindlecap_view*, const brindlecap_view*, const brindlecap_view*,
                          const brindlecap_view*, const brindlecap_view*, const brindlecap_view*,
                          const brindlecap_view*);

// Computes one row's bucket-reweighted gross return by calling a C kernel on strided views. In the
// Python wrapper each input becomes a Contig, has its shape checked, is bound to a data pointer
// and is then described by a view. That order matters: the pointer is null until bind runs, and a
// view copies the pointer it finds. The views own nothing, so the Contigs and scratch vectors must
// live until the kernel returns. The same kernel is also exported as a capsule, whose callers
// bypass these checks.
struct Contig {
    nb::object array;
    Py_ssize_t ndim = 0;
    Py_ssize_t size = 0;
    double* data = nullptr;
};

// numpy.ascontiguousarray(x, dtype=float64): a copy only where needed.
Contig contiguous(nb::handle o) {
    nb::handle np = gs::numpy();
    Contig c;
    // ascontiguousarray returns at least one dimension, so a bare scalar becomes a row of length 1
    // and passes the dimension check in compute.
    c.array =
        np.attr("ascontiguousarray")(bp::np::owned_input(o), nb::arg("dtype") = np.attr("float64"));
    c.ndim = nb::cast<Py_ssize_t>(c.array.attr("ndim"));
    c.size = nb::cast<Py_ssize_t>(c.array.attr("size"));
    return c;
}

// The kernel reads through a pointer; read-only inputs are read through a
// private writable copy (the kernel never writes them).
void bind(Contig& c) {
    c.data = bp::np::f64_data(c.array);
    // A null pointer is an error only when there are elements to read, so empty arrays pass. The
    // copy replaces the array in the Contig, which keeps the new buffer alive.
    if (!c.data && c.size > 0) {
        c.array = c.array.attr("copy")();
        c.data = bp::np::f64_data(c.array);
    }
    if (!c.data && c.size > 0) bp::raise(bp::ValueError(), "expected a float64 buffer");
}

brindlecap_view view_of(const Contig& c) {
    // The stride is in bytes, 8 for adjacent doubles, not a count of elements.
    return brindlecap_view{c.data, static_cast<std::int64_t>(c.size),
                           static_cast<std::int64_t>(sizeof(double))};
}

double compute(nb::handle original_weights, nb::handle returns, nb::handle liquidity,
               nb::handle target_bucket_gross, nb::handle active_mask) {
    Contig w = contiguous(original_weights);
    Contig r = contiguous(returns);
    Contig liq = contiguous(liquidity);
    Contig target = contiguous(target_bucket_gross);
    // Dimensions are checked before lengths because size counts all elements: a 2 x 3 array has
    // size 6 and would otherwise match a row of 6.
    if (w.ndim != 1 || r.ndim != 1 || liq.ndim != 1)
        bp::raise(bp::ValueError(), "weights, returns, and liquidity must be 1D arrays");
    if (target.ndim != 1) bp::raise(bp::ValueError(), "target_bucket_gross must be a 1D array");
    const Py_ssize_t n = w.size;
    if (r.size != n || liq.size != n)
        bp::raise(bp::ValueError(), "weights, returns, and liquidity must have matching lengths");
    Contig active;
    if (active_mask.is_none()) {
        // The kernel is always given a mask view, so no mask is expressed as ones, which are above
        // its 0.5 threshold.
        active.array = gs::numpy().attr("ones")(n, nb::arg("dtype") = gs::numpy().attr("float64"));
        active.ndim = 1;
        active.size = n;
    } else {
        // A boolean mask becomes 1.0 and 0.0, which fall on either side of that threshold.
        active = contiguous(active_mask);
        if (active.ndim != 1 || active.size != n)
            bp::raise(bp::ValueError(), "active_mask must be a 1D array matching weights");
    }
    // Binding goes through pointers so that the locals themselves are updated, including any array
    // replaced by a writable copy.
    for (Contig* c : {&w, &r, &liq, &target, &active}) bind(*c);
    // Scratch space for the kernel: one index per position in the row, and below it one total per
    // bucket.
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::vector<double> gross(static_cast<std::size_t>(target.size), 0.0);
    const brindlecap_view vw = view_of(w), vr = view_of(r), vl = view_of(liq), va = view_of(active),
                          vt = view_of(target);
    const brindlecap_view vo{order.data(), static_cast<std::int64_t>(n),
                             static_cast<std::int64_t>(sizeof(std::int64_t))};
    const brindlecap_view vg{gross.data(), static_cast<std::int64_t>(target.size),
                             static_cast<std::int64_t>(sizeof(double))};
    // All seven arguments have the same type, so the compiler cannot catch a swap. The mask goes
    // before the target here, the reverse of the Python signature.
    return brindlecap_depthbin_gross_return(&vw, &vr, &vl, &va, &vt, &vo, &vg);
}

}  // namespace

BRINDLECAP_MODULE(_depthbin_core, m) {
    m.doc() =
        "Native bucket-PnL accumulation of the liquidity-weighted PnL paths.\n\n"
        "liquidity_weighted_gross_return_core is exported in _c_api as a capsule named by\n"
        "its C signature. Each argument is a pointer to a brindlecap_view\n"
        "{void *data; int64_t length; int64_t stride /* bytes */}: weights, returns,\n"
        "liquidity, active (> 0.5), target, order scratch (int64, >= N) and gross scratch\n"
        "(>= B). It never raises and allocates nothing.";
    m.attr("np") = bp::import("numpy");
    // Assigning to CoreFn makes the compiler check the kernel's type; the signature text is not
    // checked and must be kept in step by hand.
    CoreFn core = &brindlecap_depthbin_gross_return;
    nb::dict table;
    // A capsule keeps the pointer to its name without copying the text, so the name must have
    // static storage. Code that calls through it has to supply matching lengths and large enough
    // scratch buffers itself.
    table["liquidity_weighted_gross_return_core"] =
        nb::capsule(reinterpret_cast<const void*>(core), kCoreSignature);
    m.attr("_c_api") = table;
    m.attr("LIQUIDITY_WEIGHTED_GROSS_RETURN_CORE_SIGNATURE") = kCoreSignature;
    m.def("compute_liquidity_weighted_gross_return", &compute, nb::arg("original_weights").none(),
          nb::arg("returns").none(), nb::arg("liquidity").none(),
          nb::arg("target_bucket_gross").none(), nb::arg("active_mask").none() = nb::none(),
          "Return bucket-reweighted gross PnL for one row.");
}
