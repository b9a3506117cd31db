// Group clips: percentile bands (two tails or one) of each value's own group,
// and the bands of the group mean -/+ k deviations and of the group's long
// and short exposures.
#include "_group_common.hpp"

using namespace group_common;

namespace {

// Plain values handed to the row operator. The three codes are worked out from strings in the
// constructor, so a row is handled with integer tests and no Python string comparison.
struct PercentileParams {
    double p;
    // method is 0 for "linear" and 1 for any other text. mode is 0 for "remove", 1 for "clip", and
    // 2 occurs in one-sided classes alone. side is 0 for "greater" and 1 for any other text.
    int method, mode, side;
};
// Reads the attributes the constructor stored. Two-sided objects get no _side_code from their
// constructor, so that lookup must stay behind OneSide; their side is fixed at 0.
template <bool OneSide>
void read_percentile(nb::handle self, PercentileParams& p, rot::KeepAlive& keep) {
    p.p = ew::double_of(ew::param_attr(self, "_p", keep));
    p.method = ew::int32_of(ew::param_attr(self, "_method_code", keep));
    p.mode = ew::int32_of(ew::param_attr(self, "_mode_code", keep));
    p.side = OneSide ? ew::int32_of(ew::param_attr(self, "_side_code", keep)) : 0;
}

template <bool OneSide>
struct Percentile : ops::RowOperator<2, PercentileParams> {
    // The operator is noexcept, so an exception leaving it would end the process; the int from the
    // row function is the one way to report a status.
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_percentile_clip_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n,
                                             p.p, p.method != 0, OneSide, p.mode, p.side);
    }
};

// One layout serves all the band classes, and the reader decides what a means: k, the percentage,
// or the long limit. b is the short limit.
struct BandParams {
    double a, b;
};
void read_k(nb::handle self, BandParams& p, rot::KeepAlive& keep) {
    p.a = ew::double_of(ew::param_attr(self, "_k", keep));
}
void read_percent(nb::handle self, BandParams& p, rot::KeepAlive& keep) {
    p.a = ew::double_of(ew::param_attr(self, "_max_percent", keep));
}
void read_long_short(nb::handle self, BandParams& p, rot::KeepAlive& keep) {
    p.a = ew::double_of(ew::param_attr(self, "_max_limit_long", keep));
    p.b = ew::double_of(ew::param_attr(self, "_max_limit_short", keep));
}

// The band kind is a template argument, so each kind is a distinct operator type and needs no
// field in BandParams.
template <xs::GroupBand k>
struct Band : ops::RowOperator<2, BandParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_band_clip_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, k, p.a,
                                       p.b);
    }
};

// Compares an attribute with a text by Python equality. A value of another type, such as None,
// compares unequal and gives false instead of an error. A comparison that itself raises returns -1
// with the Python error set, and that error is passed on.
bool str_is(nb::handle self, const char* name, const char* text) {
    nb::object v = nb::getattr(self, name);
    nb::str t(text);
    const int r = PyObject_RichCompareBool(v.ptr(), t.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The constructor, _ensure_scratch and compute are all given this same list. Keep it that way: a
// vector added for one of them must be known to the other two.
constexpr pyx::ScratchVec kScratch[] = {{"_scratch_values", "float64"},
                                        {"_scratch_visited", "int8"}};
// The long/short band asks for the visited marks alone and no float64 vector.
constexpr pyx::ScratchVec kVisited[] = {{"_scratch_visited", "int8"}};

// Builds a percentile base class whose settings are class attributes. The constructor looks them
// up through self, so a subclass changes behaviour by overriding attributes and can inherit the
// constructor and compute as they are.
template <bool OneSide>
nb::object define_base(nb::module_& m, const char* name) {
    nb::dict ns = ew::class_namespace(m);
    ns["arity"] = 2;
    ns["_method"] = "linear";
    ns["_mode"] = "remove";
    if (OneSide) ns["_side"] = "greater";
    // Used when the caller gives no percentile. One-sided subclasses replace it to match their
    // side.
    ns["_default_p"] = OneSide ? 0.95 : 0.05;
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::handle p, nb::handle percentile,
           nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            // percentile wins over p, and the class default comes last. With p=0.1 and
            // percentile=0.2 the stored value is 0.2; with neither, collection_clip_2148d4 stores
            // 0.05. The tests are for None, so an explicit 0 is kept and does not fall back to the
            // default.
            nb::object v = nb::borrow(percentile.is_none() ? p : percentile);
            if (v.is_none()) v = nb::getattr(self, "_default_p");
            nb::setattr(self, "_p", v);
            // The code is fixed at construction. Assigning _method on an existing object later
            // does not alter _method_code, which is what the parameter reader looks at.
            nb::setattr(self, "_method_code", nb::int_(str_is(self, "_method", "linear") ? 0 : 1));
            int mode;
            if (OneSide) {
                // Any text other than "remove" and "clip" ends up as 2, so a misspelt mode is
                // treated as "retain" and raises nothing.
                mode = str_is(self, "_mode", "remove") ? 0 : str_is(self, "_mode", "clip") ? 1 : 2;
                nb::setattr(self, "_side_code", nb::int_(str_is(self, "_side", "greater") ? 0 : 1));
            } else {
                mode = str_is(self, "_mode", "clip") ? 1 : 0;
            }
            nb::setattr(self, "_mode_code", nb::int_(mode));
            pyx::init_scratch(self, kScratch);
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("p").none() = nb::none(),
        nb::arg("percentile").none() = nb::none(), nb::arg("kwargs"));
    ns["_ensure_scratch"] = pyx::ensure_scratch_method(m, name, kScratch);
    ns["compute"] = pyx::scratch_compute(
        m, name,
        rot::native<Percentile<OneSide>>(
            {}, &pyx::prepare_read_quiet<PercentileParams, &read_percentile<OneSide>>),
        2, kScratch);
    ns["batch_reference"] = pyx::group_reference(m, name, kRunners, "_batch_ref_2");
    return pyx::define_class(m, name, ew::rotation_base(), ns);
}

// Makes a concrete class out of attributes alone; everything that runs is inherited from base. A
// null side marks a two-sided class: _side is not set and dflt is ignored, leaving the default of
// the base in force.
void sub(nb::module_& m, nb::handle base, const char* name, const char* mode, const char* method,
         const char* side, double dflt) {
    nb::dict ns = ew::class_namespace(m);
    ns["_name"] = name;
    ns["_method"] = method;
    ns["_mode"] = mode;
    if (side) {
        ns["_side"] = side;
        ns["_default_p"] = dflt;
    }
    pyx::define_class(m, name, base, ns);
}

// The band's parameters change only when Python code runs: between rows
// without it they are the ones read on the first.
template <xs::GroupBand k, void (*Read)(nb::handle, BandParams&, rot::KeepAlive&)>
const rot::NativeKernel* band() {
    // Every reader fills the same BandParams, so the compiler cannot catch a reader paired with
    // the wrong band. Such a pair would build and then look up an attribute the object does not
    // have.
    return rot::native<Band<k>>({}, &pyx::prepare_read_quiet<BandParams, Read>, &rot::same_params);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_16, m) {
    ew::begin_module(m, "Collection clip subfamily (21 rotations).");
    m.attr("np") = bp::import("numpy");
    // Each base has to exist before the sub calls that derive from it.
    nb::object both = define_base<false>(m, "_CollectionBothSidePercentile");
    sub(m, both, "collection_clip_81635d", "remove", "linear", nullptr, 0);
    sub(m, both, "collection_clip_c3fd3a", "remove", "nearest", nullptr, 0);
    sub(m, both, "collection_clip_8a1372", "clip", "linear", nullptr, 0);
    sub(m, both, "collection_clip_4aa0b7", "clip", "nearest", nullptr, 0);
    sub(m, both, "collection_clip_bfb375", "retain", "linear", nullptr, 0);
    sub(m, both, "collection_clip_f90008", "retain", "nearest", nullptr, 0);
    nb::object one = define_base<true>(m, "_CollectionOneSidePercentile");
    // The default follows the side: 0.95 for "greater", 0.05 for "lesser". The "lesser" classes
    // depend on their own value, since the base would otherwise give them 0.95.
    sub(m, one, "collection_clip_494135", "remove", "linear", "greater", 0.95);
    sub(m, one, "collection_clip_9a5490", "remove", "nearest", "greater", 0.95);
    sub(m, one, "collection_clip_2148d4", "remove", "linear", "lesser", 0.05);
    sub(m, one, "collection_clip_3e65fc", "remove", "nearest", "lesser", 0.05);
    sub(m, one, "collection_clip_597970", "clip", "linear", "greater", 0.95);
    sub(m, one, "collection_clip_2e3817", "clip", "nearest", "greater", 0.95);
    sub(m, one, "collection_clip_16b8a2", "clip", "linear", "lesser", 0.05);
    sub(m, one, "collection_clip_49504c", "clip", "nearest", "lesser", 0.05);
    sub(m, one, "collection_clip_88d11c", "retain", "linear", "greater", 0.95);
    sub(m, one, "collection_clip_5da3ad", "retain", "nearest", "greater", 0.95);
    sub(m, one, "collection_clip_ce08e6", "retain", "linear", "lesser", 0.05);
    sub(m, one, "collection_clip_281b55", "retain", "nearest", "lesser", 0.05);
    {
        const char* name = "collection_clip_d87f3e";
        ew::OperatorClass c(m, name, 2,
                            "Clip values to mean +/- k*std. Its inner kernel raises nothing and "
                            "needs no interpreter lock.");
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle k, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                // Stored as the caller passed it; the conversion to double happens in read_k, so a
                // k that is not a number is not rejected by this assignment.
                nb::setattr(self, "_k", k);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("k").none() = 6.0, nb::arg("kwargs"));
        finish(c, m, name, 2, band<xs::GroupBand::std, &read_k>(), "_batch_ref_2");
        c.define();
    }
    {
        const char* name = "collection_clip_6fc7bd";
        ew::OperatorClass c(m, name, 2, "Clip values to per-group exposure percentage bounds.");
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle max_percent_camel,
               nb::handle max_percent, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                // Two spellings of one argument. max_percent defaults to None so that maxPercent
                // can supply 0.01; when both are given, max_percent wins, so maxPercent=0.05 with
                // max_percent=0.02 stores 0.02.
                nb::setattr(self, "_max_percent",
                            max_percent.is_none() ? max_percent_camel : max_percent);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("maxPercent").none() = 0.01,
            nb::arg("max_percent").none() = nb::none(), nb::arg("kwargs"));
        finish(c, m, name, 2, band<xs::GroupBand::exposure, &read_percent>(), "_batch_ref_2");
        c.define();
    }
    {
        const char* name = "collection_clip_51a7c8";
        ew::OperatorClass c(m, name, 2,
                            "Clip values to per-group long/short exposure percentage bounds.");
        c.method(
            "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle lng, nb::handle shrt,
               nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                nb::setattr(self, "_max_limit_long", lng);
                nb::setattr(self, "_max_limit_short", shrt);
                pyx::init_scratch(self, kVisited);
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("max_limit_long").none() = 0.01,
            nb::arg("max_limit_short").none() = 0.01, nb::arg("kwargs"));
        c.set("_ensure_scratch", pyx::ensure_scratch_method(m, name, kVisited));
        // This band works with a scratch vector, so its compute is built by scratch_compute from
        // the list used in the constructor, where the other two bands go through finish.
        c.set("compute",
              pyx::scratch_compute(m, name, band<xs::GroupBand::long_short, &read_long_short>(), 2,
                                   kVisited));
        c.set("batch_reference", pyx::group_reference(m, name, kRunners, "_batch_ref_2"));
        c.define();
    }
}
