// Group normalisations: z-score, demean, min-max resize onto [-1, 1] (plain
// and bounded), and the rank-probability scores (normal, uniform, Cauchy).
#include "_group_common.hpp"
#include "brindlecap/py/streaming.hpp"

using namespace group_common;

namespace {

// The normalisation is fixed at compile time here, one kernel per enumerator, while `select` below
// picks the same routine's mode from a runtime index. The routine's status is returned unchanged.
template <xs::GroupNorm k>
struct Norm : ops::RowOperator<2> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        return xs::group_norm_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, k);
    }
};

struct CdfParams {
    double sigma;
    int which;
};
// Fills both fields from the Python object through a reader function instead of a ParamDecl table,
// which is why the Cdf kernel is built with an empty list. One kernel can thus serve three classes
// that differ in `_which`.
void read_cdf(nb::handle self, CdfParams& p, rot::KeepAlive& keep) {
    p.which = which_of(self, keep);
    p.sigma = ew::double_of(ew::param_attr(self, "_sigma", keep));
}

struct Cdf : ops::RowOperator<2, CdfParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_cdf_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, p.which,
                                 p.sigma);
    }
};

int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    // The range test has to precede the cast, since the index comes from the caller. Indices 0 to
    // 3 are accepted; 4 returns -1 with the output untouched.
    if (which < 0 || which > 3) return -1;
    return xs::group_norm_row(in[0], in[1], out, n, static_cast<xs::GroupNorm>(which));
}

template <xs::GroupNorm k>
void define(nb::module_& m, const char* name) {
    ew::OperatorClass c(m, name, 2);
    finish(c, m, name, 2, rot::native<Norm<k>>(), "_batch_ref_2");
    c.define();
}

// One table feeds the constructor, `_ensure_scratch` and `compute`, so the buffer names and
// element types cannot drift apart between them.
constexpr pyx::ScratchVec kScratch[] = {
    {"_scratch_values", "float64"}, {"_scratch_indices", "int64"}, {"_scratch_visited", "int8"}};

}  // namespace

BRINDLECAP_MODULE(_kernels_26, m) {
    ew::begin_module(m, "Collection normalize subfamily (7 rotations).");
    m.attr("np") = bp::import("numpy");
    pyx::define_group_selector(m, "_compute_inner_norm", 2, &select,
                               "Helper for zscore/demean/minmax (no sort needed).");
    using N = xs::GroupNorm;
    define<N::zscore>(m, "collection_normalize_750435");
    define<N::demean>(m, "collection_normalize_7a2b44");
    define<N::minmax>(m, "collection_normalize_5d23a3");
    define<N::minmax_bounded>(m, "collection_normalize_042c2f");

    const char* base_name = "_CollectionCdfBase";
    nb::dict ns = ew::class_namespace(m);
    ns["arity"] = 2;
    // Placeholder for the base class; each concrete class below overrides it with its own index.
    ns["_which"] = 0;
    ns["__init__"] = ew::method(
        m, base_name, "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::handle sigma, nb::kwargs kwargs) {
            // Base initialisation comes first, then the parameter, then the buffers. All three
            // score classes inherit this constructor, so each of them accepts `sigma`, with 6.0 as
            // the default.
            ew::init_base(self, n_alloc, kwargs);
            nb::setattr(self, "_sigma", ew::py_float(sigma));
            pyx::init_scratch(self, kScratch);
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("sigma").none() = 6.0, nb::arg("kwargs"));
    ns["_ensure_scratch"] = pyx::ensure_scratch_method(m, base_name, kScratch);
    ns["compute"] = pyx::scratch_compute(
        m, base_name, rot::native<Cdf>({}, &pyx::prepare_read_quiet<CdfParams, &read_cdf>), 2,
        kScratch);
    nb::object base = pyx::define_class(m, base_name, ew::rotation_base(), ns);
    const char* names[] = {"collection_normalize_d4aed1", "collection_normalize_fb79bb",
                           "collection_normalize_00d79d"};
    // The position in `names` is the score index: the second name gets `_which` 1. Reordering the
    // array would therefore change what each class computes.
    for (int i = 0; i < 3; ++i) {
        nb::dict sns = bp::streaming::operator_ns(names[i], 2);
        sns["_which"] = i;
        // Only the class with index 0 publishes `sigma` in its schema. The default given there
        // repeats the constructor's 6.0, and the two must be changed together.
        if (i == 0) {
            nb::dict schema, inner;
            inner["type"] = "float";
            inner["min"] = 0.0;
            inner["default"] = 6.0;
            schema["sigma"] = inner;
            sns["_param_schema"] = schema;
        }
        sns["batch_reference"] = pyx::group_reference(m, names[i], kRunners, "_batch_ref_2");
        pyx::define_class(m, names[i], base, sns);
    }
}
