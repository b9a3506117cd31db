// Group fills and rescalings: the group mean and median fills, the fill from
// a second input, resizes to a group gross (whole, by side, long/short) and
// the one-sided shifts.
#include "_group_common.hpp"

using namespace group_common;

namespace {

// a is the single target size or, for the long/short resize, the long one; b is the short one.
struct Scales {
    double a, b;
};
// Ties each Python attribute to its field by offset, so a change to the layout of Scales is
// followed automatically, while a renamed attribute must be changed here too.
constexpr rot::ParamDecl kScaled[] = {{"_scaledsize", rot::ParamKind::f64, offsetof(Scales, a)}};
constexpr rot::ParamDecl kLongShort[] = {
    {"_scaledsize_long", rot::ParamKind::f64, offsetof(Scales, a)},
    {"_scaledsize_short", rot::ParamKind::f64, offsetof(Scales, b)}};

template <xs::GroupFill k>
struct Fill : ops::RowOperator<2, Scales> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_fill_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, k, p.a, p.b);
    }
};

// Kept apart from Fill because the median takes no sizes and its compute is built with scratch
// vectors.
struct FillMedian : ops::RowOperator<2> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        return xs::group_fill_median_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n);
    }
};

// given tells a missing offset from a real 0.0, which the number alone could not.
struct Offset {
    double offset;
    bool given;
};
// None gives {0.0, false}; an explicit 0 gives {0.0, true}. Other values pass through Python's
// float conversion first.
void read_offset(nb::handle self, Offset& p) {
    nb::object v = nb::getattr(self, "_max_group");
    p.given = !v.is_none();
    p.offset = p.given ? ew::double_of(ew::py_float(v)) : 0.0;
}

struct FillFromSecond : ops::RowOperator<2, Offset> {
    // Returns nothing, unlike the other operators here, so this fill has no status to report.
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        xs::fill_from_second_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, p.given,
                                 p.offset);
    }
};

// Picks a fill by number for the Python selector. 0 is the mean, 1 to 5 are cast straight to
// GroupFill, and anything else returns -1 without calling a row function. The cast ties the
// numbers to the enumerators, so reordering GroupFill would change what existing callers get.
int select(const double* const* in, double* out, std::int64_t n, int which, double a, double b) {
    if (which == 0) return xs::group_fill_row(in[0], in[1], out, n, xs::GroupFill::mean, a, b);
    if (which >= 1 && which <= 5) {
        return xs::group_fill_row(in[0], in[1], out, n, static_cast<xs::GroupFill>(which), a, b);
    }
    return -1;
}

// Registers one class for a fill kind. The length of params picks the constructor: none for no
// sizes, one for scaledsize, two for the long and short pair. A list of three would get no float
// arguments at all, so a longer one needs a new branch.
template <xs::GroupFill k>
void define(nb::module_& m, const char* name, std::span<const rot::ParamDecl> params,
            bool transparent) {
    ew::OperatorClass c(m, name, 2);
    if (transparent) c.set("nan_transparent", nb::bool_(true));
    // The argument is scaledsize while the declaration reads _scaledsize; the two names have to
    // stay paired.
    if (params.size() == 1) pyx::float_init(c, "scaledsize", 1.0);
    if (params.size() == 2) pyx::float_init(c, "scaledsize_long", 1.0, "scaledsize_short", 1.0);
    if (!params.empty()) c.params(params);
    finish(c, m, name, 2, rot::native<Fill<k>>(params), "_batch_ref_2");
    c.define();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_18, m) {
    ew::begin_module(m, "Collection fill subfamily (8 rotations): group fills and rescalings.");
    m.attr("np") = bp::import("numpy");
    m.attr("math") = bp::import("math");
    nb::object helpers = bp::import("brindlecap.functions.rotations.collection._helpers");
    m.attr("extract_groups") = helpers.attr("extract_groups");
    m.attr("extract_groups_with_nan_data") = helpers.attr("extract_groups_with_nan_data");
    // Exposes select to Python under one name, with 1.0 as the default for both sizes.
    pyx::define_group_selector(m, "_compute_inner_2", 2, &select,
                               "Common helper for the arity-2 collection fill rotations.",
                               "scaledsize", 1.0, "scaledsize_short", 1.0);
    using F = xs::GroupFill;
    define<F::mean>(m, "collection_fill_481c46", {}, true);
    {
        ew::OperatorClass c(m, "collection_fill_c530f3", 2,
                            "Fill NaN data positions with group "
                            "median. Requires sorting.");
        c.set("nan_transparent", nb::bool_(true));
        // Static, so the constructor lambda can use it without a capture and it outlives module
        // setup.
        static constexpr pyx::ScratchVec kScratch[] = {{"_scratch_values", "float64"},
                                                       {"_scratch_visited", "int8"}};
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                pyx::init_scratch(self, kScratch);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
        c.set("_ensure_scratch", pyx::ensure_scratch_method(m, "collection_fill_c530f3", kScratch));
        // Takes the same scratch list as the constructor and _ensure_scratch above.
        c.set("compute", pyx::scratch_compute(m, "collection_fill_c530f3",
                                              rot::native<FillMedian>(), 2, kScratch));
        c.set("batch_reference",
              pyx::group_reference(m, "collection_fill_c530f3", kRunners, "_batch_ref_2"));
        c.define();
    }
    {
        const char* name = "collection_fill_2095ed";
        ew::OperatorClass c(m, name, 2,
                            "Fill NaN data positions from the second matrix, offset by "
                            "max(input).");
        c.set("nan_transparent", nb::bool_(true));
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle max_group, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                // None is stored as it is, and read_offset later turns it into given = false.
                nb::setattr(self, "_max_group", max_group);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("max_group").none() = nb::none(),
            nb::arg("kwargs"));
        // The declaration list is empty because read_offset does the reading; a plain f64
        // declaration has no place for the given flag.
        c.kernel_compute(rot::native<FillFromSecond>({}, &pyx::prepare_read<Offset, &read_offset>),
                         false);
        // The whole-matrix twin fills every row from that row's own maximum,
        // as the row operator does.
        c.set("batch_reference", pyx::group_reference(m, name, kRunners, "_fill_from_second_ref"));
        c.define();
    }
    // The resizes take their sizes from the constructor and are not marked nan_transparent, unlike
    // the three classes above that fill NaN positions.
    define<F::resize>(m, "collection_fill_bd2085", kScaled, false);
    define<F::resize_by_side>(m, "collection_fill_44cb17", kScaled, false);
    define<F::resize_long_short>(m, "collection_fill_813da7", kLongShort, false);
    // An empty list means no size arguments and no parameter declarations for the one-sided
    // shifts.
    define<F::long_only>(m, "collection_fill_a8afab", {}, false);
    define<F::short_only>(m, "collection_fill_62cbad", {}, false);
}
