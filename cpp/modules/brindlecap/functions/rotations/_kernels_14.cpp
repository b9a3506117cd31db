// Cross-sectional clipping: the cap at a fraction of each side's gross (and
// its whole-matrix form), the cap by side, the extreme-deviation limit, and
// the percentile removal, clipping and retention at two tails or one.
#include <cmath>
#include <cstddef>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/clip.hpp"
#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Builds Python operator classes that cap, drop or keep values within one row, plus a function
// that caps each row of a matrix. The caps, the deviation limit and the two-sided percentiles are
// thin kernel structs: a table ties a named parameter to a field offset, and run passes the row to
// an xs routine. The one-sided percentiles instead share a Python base class whose compute reads
// its choices from attributes on every call. The module body at the end ties kernels, defaults and
// Python references together, and must create that base before its subclasses.
constexpr const char* kRef = "brindlecap.functions.rotations.batch_references.latitudinal.clip";

namespace ops = brindlecap::ops;

// One block serves three kernels. The table passed at registration decides whether value is filled
// from _max_limit, _k or _p, so a kernel registered with the wrong table would still compile.
struct OneLimit {
    double value;
};
struct SideLimits {
    double long_limit, short_limit;
};
constexpr rot::ParamDecl kMaxLimit[] = {
    {"_max_limit", rot::ParamKind::f64, offsetof(OneLimit, value)}};
constexpr rot::ParamDecl kK[] = {{"_k", rot::ParamKind::f64, offsetof(OneLimit, value)}};
constexpr rot::ParamDecl kP[] = {{"_p", rot::ParamKind::f64, offsetof(OneLimit, value)}};
// Both fields are doubles, so swapping the two offsets would compile and silently apply the long
// limit to the short side.
constexpr rot::ParamDecl kSideLimits[] = {
    {"_max_limit_long", rot::ParamKind::f64, offsetof(SideLimits, long_limit)},
    {"_max_limit_short", rot::ParamKind::f64, offsetof(SideLimits, short_limit)}};

// Needs no working memory, so run has nothing to report and returns void; the kernels that take a
// Scratch return an int status instead.
struct Clip : ops::RowOperator<1, OneLimit> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        xs::clip_row(io.args[0], io.out, (std::int64_t)io.n, p.value);
    }
};

struct ClipBySide : ops::RowOperator<1, SideLimits> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        pyx::Scratch s(io.n);
        // run is noexcept, so an exception escaping it would end the process. A failed allocation
        // is therefore reported as status 1, before anything is written to the output.
        if (!s.ok()) return 1;
        xs::clip_by_side_row(io.args[0], io.out, (std::int64_t)io.n, p.long_limit, p.short_limit,
                             s.d());
        return 0;
    }
};

struct LimitExtremeStd : ops::RowOperator<1, OneLimit> {
    // Here p.value holds k, since this kernel is registered with kK.
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        xs::limit_extreme_std_row(io.args[0], io.out, (std::int64_t)io.n, p.value);
    }
};

// Rule and treatment are template arguments, so each pairing is a separate kernel type and the
// parameter block carries only the percentile.
template <xs::QuantileRule rule, xs::Treatment treatment>
struct BothSides : ops::RowOperator<1, OneLimit> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        pyx::Scratch s(io.n);
        if (!s.ok()) return 1;
        xs::both_sides_percentile_row(io.args[0], io.out, (std::int64_t)io.n, s.d(), p.value, rule,
                                      treatment);
        return 0;
    }
};

// ------------------------------------------------------------ one-sided

bool attr_is(nb::handle self, const char* name, const char* text) {
    // The lookup goes through normal Python attribute access, so a value set on the instance wins
    // over one on its class, and a subclass value wins over the base's.
    nb::object v = nb::getattr(self, name);
    nb::str t(text);
    const int r = PyObject_RichCompareBool(v.ptr(), t.ptr(), Py_EQ);
    // A result of -1 means the comparison raised. It must be rethrown here, or it would read as
    // "not equal" with a Python error still pending.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Everything needing Python (buffers, lengths, attributes) is read first, so the numeric part can
// run without the GIL. Unlike the noexcept kernels, this function reports failure by throwing.
int one_side_compute(nb::handle self, nb::handle args, nb::handle, nb::handle output_buf,
                     nb::handle n_obj) {
    ew::Buffer x = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    const Py_ssize_t n = ew::ssize_of(n_obj);
    // The length checks must precede the loops and the kernel call, which index both buffers up to
    // n without further tests.
    ew::require_length(x, n, "args[0]");
    ew::require_length(out, n, "output_buf");
    const double p = ew::double_attr(self, "_p");
    // Only "linear" is tested; any other _method value selects nearest.
    const auto rule =
        attr_is(self, "_method", "linear") ? xs::QuantileRule::linear : xs::QuantileRule::nearest;
    // The tests run in order and retain is what remains, so a _mode of "retain" is matched by
    // failing both comparisons. The side below works alike: anything but "greater" means lesser.
    const auto treatment = attr_is(self, "_mode", "remove") ? xs::Treatment::remove
                           : attr_is(self, "_mode", "clip") ? xs::Treatment::clip
                                                            : xs::Treatment::retain;
    const auto side = attr_is(self, "_side", "greater") ? xs::Side::greater : xs::Side::lesser;
    // Placed after the attribute reads, so a missing _p still raises for an empty row. It also
    // keeps a negative n from reaching the cast to size_t below.
    if (n <= 0) return 0;
    if (!std::isfinite(p)) {
        // The bound's position cannot become an index: the row is left NaN
        // and the conversion error raised, unless the row has no value.
        xs::fill_qnan(out.f64(), n);
        // Counts the values that are present, because the bound's position is taken among those
        // and not over the full row width.
        std::int64_t m = 0;
        for (Py_ssize_t i = 0; i < n; ++i) m += xs::is_missing(x.f64()[i]) ? 0 : 1;
        // A row with no values is no error even with a non-finite p: the output stays NaN and the
        // call succeeds.
        if (m == 0) return 0;
        // The product decides which error is raised. With p infinite and three values, inf * 2 is
        // infinite and gives OverflowError; with a single value, inf * 0 is NaN and gives
        // ValueError, as a NaN p does for any count.
        const double pos = p * static_cast<double>(m - 1);
        if (std::isnan(pos)) bp::raise(bp::ValueError(), "cannot convert float NaN to integer");
        bp::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    // Allocated while the GIL is still held, so a failure can be thrown as bad_alloc, which
    // nanobind turns into MemoryError.
    pyx::Scratch s((std::size_t)n);
    if (!s.ok()) throw std::bad_alloc();
    {
        // No Python object may be touched inside this block; the kernel gets only raw pointers,
        // numbers and enums. The GIL is taken back when the scope closes, before the return.
        nb::gil_scoped_release nogil;
        xs::one_side_percentile_row(x.f64(), out.f64(), n, s.d(), p, rule, treatment, side);
    }
    return 0;
}

nb::object define_one_side_base(nb::module_& m) {
    nb::dict ns = ew::class_namespace(m);
    ns["arity"] = 1;
    // These class attributes are fallbacks for subclasses that do not override them. Their strings
    // must match the literals one_side_compute compares with.
    ns["_method"] = "linear";
    ns["_mode"] = "remove";
    ns["_side"] = "greater";
    ns["_default_p"] = 0.95;
    const char* q = "_LatitudinalOneSidePercentile";
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::handle p, nb::handle percentile,
           nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            // percentile takes precedence over p: p=0.9 with percentile=0.8 stores 0.8. The tests
            // are for None and not for truth, so an explicit 0.0 is kept.
            nb::object v = nb::borrow(percentile.is_none() ? p : percentile);
            // Read through self, so a subclass supplies its own default: latitudinal_clip_1e83f0
            // built without arguments gets 0.05, not the base's 0.95.
            if (v.is_none()) v = nb::getattr(self, "_default_p");
            nb::setattr(self, "_p", ew::py_float(v));
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("p").none() = nb::none(),
        nb::arg("percentile").none() = nb::none(), nb::arg("kwargs"));
    // The masks are accepted to fit the common compute signature but not used: the combined one is
    // dropped here and one_side_compute leaves nan_masks unnamed. Only the row's own values reach
    // the kernel.
    ns["compute"] = ew::method(
        m, q, "compute",
        [](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle, nb::handle out,
           nb::handle n) { return one_side_compute(self, args, nan_masks, out, n); },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    ns["batch_reference"] = ew::method(
        m, q, "batch_reference",
        [](nb::handle self, nb::handle data) {
            // The reference module is imported when the method is called, so loading this
            // extension does not depend on it.
            nb::object fn = nb::getattr(bp::import(kRef), "batch_reference_one_side_percentile");
            return fn(self, data);
        },
        nb::arg("data").none());
    nb::object cls = ew::make_type(nb::str(q), nb::make_tuple(ew::rotation_base()), ns);
    m.attr(q) = cls;
    return cls;
}

// The subclass gets only attributes; __init__, compute and batch_reference are inherited. A new
// variant therefore needs no new kernel, just another entry in the rows table.
void define_one_side(nb::module_& m, nb::handle base, const char* name, const char* mode,
                     const char* method, const char* side, double default_p) {
    nb::dict ns = ew::class_namespace(m);
    ns["_name"] = name;
    ns["_mode"] = mode;
    ns["_method"] = method;
    ns["_side"] = side;
    ns["_default_p"] = default_p;
    m.attr(name) = ew::make_type(nb::str(name), nb::make_tuple(base), ns);
}

// ------------------------------------------------------------ the rest

template <xs::QuantileRule rule, xs::Treatment treatment>
void define_both(nb::module_& m, const char* name, const char* ref) {
    ew::OperatorClass c(m, name, 1);
    pyx::float_init(c, "p", 0.05);
    c.params(kP);
    // The table given to native must describe the kernel's own Params struct, as its offsets are
    // taken from that struct.
    c.kernel_compute(rot::native<BothSides<rule, treatment>>(kP), false);
    pyx::batch_reference(c, kRef, ref);
    c.define();
}

nb::object batch_clip(nb::handle data, nb::handle max_limit) {
    // Converted once before any row is processed, so a bad limit raises early and the lambda
    // captures a plain double instead of a Python object.
    const double limit = ew::double_of(ew::py_float(max_limit));
    return pyx::batch_rows(data, "latitudinal_clip_9953dd",
                           [limit](const double* in, double* out, std::int64_t r, std::int64_t c) {
                               xs::clip_rows(in, out, r, c, limit);
                           });
}

}  // namespace

BRINDLECAP_MODULE(_kernels_14, m) {
    ew::begin_module(m,
                     "Fast implementation of the latitudinal clip rotations.\n\n"
                     "8 clipping/removal/retention operations across tickers at one timestamp.\n"
                     "6 percentile-based (O(N log N)) + limit_extreme_std (O(N)) + clip (O(N)).\n"
                     "NaN tickers -> NaN output.\n"
                     "All 1-input, stateless (Pattern 3).");
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    bp::module_function(
        m, "batch_apply_355594a2d2f2",
        [](nb::args args, nb::kwargs kwargs) {
            // Only data is required. The 0.05 default belongs to this function, while the class
            // latitudinal_clip_9953dd starts from 0.01, so pass the limit explicitly when
            // comparing their results.
            auto a = pyx::bind_arguments("batch_apply_355594a2d2f2", {"data", "max_limit"}, 1,
                                         nb::make_tuple(0.05), args, kwargs);
            return batch_clip(a[0], a[1]);
        },
        "Apply canonical latitudinal_clip_9953dd to every row of a matrix.");
    using R = xs::QuantileRule;
    using T = xs::Treatment;
    // The template arguments choose the kernel and the string chooses the Python reference. The
    // compiler cannot check that they agree, so change them together.
    define_both<R::linear, T::remove>(m, "latitudinal_clip_1e8349",
                                      "batch_reference_remove_percentile_linear_both_sides");
    define_both<R::nearest, T::remove>(m, "latitudinal_clip_c2e3ed",
                                       "batch_reference_remove_percentile_nearest_both_sides");
    define_both<R::linear, T::clip>(m, "latitudinal_clip_e6dc5d",
                                    "batch_reference_clip_percentile_linear_both_sides");
    define_both<R::nearest, T::clip>(m, "latitudinal_clip_226fc7",
                                     "batch_reference_clip_percentile_nearest_both_sides");
    define_both<R::linear, T::retain>(m, "latitudinal_clip_3d9407",
                                      "batch_reference_retain_percentile_linear_both_sides");
    define_both<R::nearest, T::retain>(m, "latitudinal_clip_3276c9",
                                       "batch_reference_retain_percentile_nearest_both_sides");

    nb::object base = define_one_side_base(m);
    struct Row {
        const char *name, *mode, *method, *side;
        double p;
    };
    // Three modes, two methods and two sides give twelve classes. The default follows the side:
    // 0.95 for greater, 0.05 for lesser. A misspelt string here would not fail; it would select
    // the fallback branch in one_side_compute.
    static const Row rows[] = {
        {"latitudinal_clip_7869cc", "remove", "linear", "greater", 0.95},
        {"latitudinal_clip_919b3d", "remove", "nearest", "greater", 0.95},
        {"latitudinal_clip_1e83f0", "remove", "linear", "lesser", 0.05},
        {"latitudinal_clip_9678a5", "remove", "nearest", "lesser", 0.05},
        {"latitudinal_clip_e3e4ce", "clip", "linear", "greater", 0.95},
        {"latitudinal_clip_699e2f", "clip", "nearest", "greater", 0.95},
        {"latitudinal_clip_afb742", "clip", "linear", "lesser", 0.05},
        {"latitudinal_clip_2052e2", "clip", "nearest", "lesser", 0.05},
        {"latitudinal_clip_4e3194", "retain", "linear", "greater", 0.95},
        {"latitudinal_clip_494037", "retain", "nearest", "greater", 0.95},
        {"latitudinal_clip_82468c", "retain", "linear", "lesser", 0.05},
        {"latitudinal_clip_4576cc", "retain", "nearest", "lesser", 0.05},
    };
    for (const Row& r : rows) define_one_side(m, base, r.name, r.mode, r.method, r.side, r.p);

    {
        ew::OperatorClass c(m, "latitudinal_clip_4225f7", 1);
        pyx::float_init(c, "k", 6.0);
        c.params(kK);
        c.kernel_compute(rot::native<LimitExtremeStd>(kK), false);
        pyx::batch_reference(c, kRef, "batch_reference_limit_extreme_std");
        c.define();
    }
    {
        ew::OperatorClass c(m, "latitudinal_clip_9953dd", 1);
        pyx::float_init(c, "max_limit", 0.01);
        c.params(kMaxLimit);
        c.kernel_compute(rot::native<Clip>(kMaxLimit), false);
        pyx::batch_reference(c, kRef, "batch_reference_clip");
        c.define();
    }
    {
        ew::OperatorClass c(m, "latitudinal_clip_ff5191", 1);
        // The two limits are separate parameters that merely share a default, so changing one
        // leaves the other at 0.01.
        pyx::float_init(c, "max_limit_long", 0.01, "max_limit_short", 0.01);
        c.params(kSideLimits);
        c.kernel_compute(rot::native<ClipBySide>(kSideLimits), false);
        pyx::batch_reference(c, kRef, "batch_reference_clip_by_side");
        c.define();
    }
}
