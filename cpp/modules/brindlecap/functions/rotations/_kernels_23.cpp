// Clip, keep, null, replace, fill and bounded signed-logarithm operators of one
// input. Twenty operator classes share one kernel; each picks its element rule
// with the class attribute `_which`, and four intermediate bases decide which
// of the six stored parameters a constructor exposes.
#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "brindlecap/core/elementwise/clip.hpp"
#include "brindlecap/py/elementwise.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace ops = brindlecap::ops;
namespace clip = brindlecap::ops::clip;
namespace nb = nanobind;

namespace {

// base_init pairs these names with its arguments by position, and kParams repeats the same names
// for binding. A change of order or spelling here must be made in both places.
const char* const kParamNames[6] = {"_lower",       "_upper",  "_threshold",
                                    "_replacement", "_target", "_fill_value"};

// The six values every instance binds, and the rule its class selects.
struct ClipParams {
    // Filled from the instance's bound attributes on the compute path, or from plain arguments in
    // _compute_inner_1.
    clip::Params values;
    // Set separately from the values, because it comes from a class attribute and not from the
    // constructor.
    int which;
};

// One input per operator, read together with its missing mask. The rule number travels in the
// parameters, which is how all the classes can share this single kernel type.
struct Clip : ops::Elementwise<1, true, ClipParams> {
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        clip::apply(p.which, p.values, io.args[0], io.masks[0], io.out, io.n);
    }
};

// Offsets are needed from the start of ClipParams, while offsetof on clip::Params counts from the
// start of `values`; the sum bridges the two. `values` is the first member now, so the added part
// is 0, but the table stays right if a member is put before it.
constexpr std::size_t slot(std::size_t field) { return offsetof(ClipParams, values) + field; }
// Each row ties an attribute name to the place its value is written. All six have the same kind,
// so two swapped offsets would still compile and would silently exchange, say, the lower and upper
// limits.
constexpr rot::ParamDecl kParams[6] = {
    {"_lower", rot::ParamKind::f64, slot(offsetof(clip::Params, lower))},
    {"_upper", rot::ParamKind::f64, slot(offsetof(clip::Params, upper))},
    {"_threshold", rot::ParamKind::f64, slot(offsetof(clip::Params, threshold))},
    {"_replacement", rot::ParamKind::f64, slot(offsetof(clip::Params, replacement))},
    {"_target", rot::ParamKind::f64, slot(offsetof(clip::Params, target))},
    {"_fill_value", rot::ParamKind::f64, slot(offsetof(clip::Params, fill_value))},
};

// The rule is the class attribute `_which`, read at each call (a subclass
// or the class itself may change it, with Python code: rows between which
// none runs keep the rule of the first); the values are the bound ones.
bool prepare(PyObject* self, const rot::KernelParams&, rot::KernelParams& kp,
             rot::KeepAlive& keep) {
    // Only `which` is written here; the six values already in `kp` are left alone. The lambda
    // returns nothing, so the bool result comes from the guard around it.
    return ew::prepare_guard([&] {
        nb::object w = ew::param_attr(nb::handle(self), "_which", keep);
        ops::params_as<ClipParams>(kp).which = ew::int32_of(w);
    });
}

// Used both when compute is registered and inside compute itself through ew::prepared, so the two
// routes read an instance with the same table and the same prepare hook.
const rot::NativeKernel* kernel() {
    return rot::native<Clip>(kParams, &prepare, &rot::same_params);
}

// _compute_inner_1 after its arguments are converted.
int run_clip(nb::handle args, nb::handle nan_masks, nb::handle output_buf, Py_ssize_t n,
             const rot::KernelParams& kp) {
    // The operands are taken before the rule is looked at, so an error raised while taking them
    // appears even when the rule would select nothing.
    ew::Operands io = ew::Operands::take(1, true, args, nan_masks, output_buf);
    const int which = ops::params_as<ClipParams>(kp).which;
    // A rule number outside 0..kRuleCount-1 returns 0 before the kernel runs, so nothing is
    // written to the output here. The -1 that _NumericalClipBase carries as its own `_which` ends
    // this way.
    if (which < 0 || which >= clip::kRuleCount) return 0;
    return io.run(&ops::kernel<Clip>, n, kp);
}

// _NumericalClipBase.__init__: each value is stored right after its conversion.
void base_init(nb::handle self, nb::handle lower, nb::handle upper, nb::handle threshold,
               nb::handle replacement, nb::handle target, nb::handle fill_value, nb::handle n_alloc,
               nb::handle kwargs) {
    // Same order as kParamNames; the loop below relies on it.
    nb::handle vals[6] = {lower, upper, threshold, replacement, target, fill_value};
    // A failed conversion leaves the earlier attributes set. With a bad threshold, `_lower` and
    // `_upper` are already stored, while `_replacement` and the later ones are not, and init_base
    // has not run.
    for (int k = 0; k < 6; ++k) nb::setattr(self, kParamNames[k], ew::py_float(vals[k]));
    ew::init_base(self, n_alloc, kwargs);
}

// _NumericalClipBase.__init__(self, **kw): the named parameters are taken out
// of `kw` (with their defaults), the rest travels on.
void base_init_kw(nb::handle self, nb::dict kw) {
    // A key that is present wins even when its value is None: the None is returned, not the
    // default, and goes on to the float conversion in base_init. A key that is found is also
    // removed, so that it does not reach init_base as an unknown keyword.
    auto take = [&](const char* key, nb::object dflt) -> nb::object {
        nb::str k(key);
        if (PyDict_Contains(kw.ptr(), k.ptr()) == 1) {
            // `v` holds its own reference before the entry is deleted; without it the dict could
            // drop the last reference to the value being returned.
            nb::object v = kw[k];
            PyDict_DelItem(kw.ptr(), k.ptr());
            return v;
        }
        return dflt;
    };
    // These defaults repeat the ones in the signature of _NumericalClipBase.__init__ in the module
    // body. They apply to the parameters a subclass does not expose, so both lists must be changed
    // together.
    nb::object lower = take("lower", nb::float_(-1.0));
    nb::object upper = take("upper", nb::float_(1.0));
    nb::object threshold = take("threshold", nb::float_(0.0));
    nb::object replacement = take("replacement", nb::float_(0.0));
    nb::object target = take("target", nb::float_(0.0));
    nb::object fill_value = take("fill_value", nb::float_(0.0));
    nb::object n_alloc = take("N_alloc", nb::none());
    // By now `kw` holds only names that were not recognised above, and those are what init_base
    // receives.
    base_init(self, lower, upper, threshold, replacement, target, fill_value, n_alloc, kw);
}

// No copy is made: the result refers to the same Python dict, so keys that the constructors add
// and base_init_kw removes are changed in that object itself.
nb::dict with(nb::kwargs kwargs) { return nb::dict(nb::borrow<nb::dict>(kwargs)); }

template <std::size_t... I>
nb::object keyword_init(nb::module_& m, const char* qualname,
                        std::array<const char*, sizeof...(I)> names,
                        std::array<double, sizeof...(I)> defaults, std::index_sequence<I...>) {
    // `names` is captured by value because the lambda outlives this call; the pointers in it must
    // therefore refer to storage that lasts, as the string literals at the call sites do.
    return ew::method(
        m, qualname, "__init__",
        [names](nb::handle self, std::conditional_t<true, nb::handle, decltype(I)>... values,
                nb::handle n_alloc, nb::kwargs kwargs) {
            // A parameter the class does not expose can still arrive through kwargs. For a
            // _RangeClipBase built with lower=0 and threshold=2, the dict becomes threshold 2,
            // lower 0, upper 1.0, N_alloc None, and base_init_kw picks up the threshold too.
            nb::dict kw = with(kwargs);
            ((kw[names[I]] = values), ...);
            kw["N_alloc"] = n_alloc;
            base_init_kw(self, kw);
        },
        (nb::arg(names[I]).none() = defaults[I])..., nb::arg("N_alloc").none() = nb::none(),
        nb::arg("kwargs"));
}

// __init__(self, <names...>=<defaults...>, N_alloc=None, **kwargs) of a class
// that exposes only some of the parameters: they join the other keywords for
// _NumericalClipBase.__init__.
template <std::size_t N>
nb::object keyword_init(nb::module_& m, const char* qualname, std::array<const char*, N> names,
                        std::array<double, N> defaults) {
    // Turns N into the index pack 0..N-1 that the overload above expands over.
    return keyword_init(m, qualname, names, defaults, std::make_index_sequence<N>());
}

// Holds the module by reference and so must not outlive module initialisation, where its one
// instance lives.
struct ClassBuilder {
    nb::module_& m;

    nb::object make(const char* name, nb::handle base, nb::dict ns) {
        // Starts from the module's common class entries and lays `ns` over them, so an entry in
        // `ns` wins on a clash. The entries are copied across, so changes to `ns` after this call
        // do not reach the class.
        nb::dict full = ew::class_namespace(m);
        for (auto [k, v] : ns) full[k] = v;
        nb::object cls = ew::make_type(nb::str(name), nb::make_tuple(base), full);
        m.attr(name) = cls;
        return cls;
    }

    // An operator class: _name, _which (unless inherited), then the extras.
    nb::object op(const char* name, nb::handle base, int which, nb::dict extra = nb::dict()) {
        nb::dict ns;
        ns["_name"] = nb::str(name);
        // A negative number means no `_which` entry is written, and attribute lookup then finds
        // the one of the base class.
        if (which >= 0) ns["_which"] = which;
        // The extras go in last and would replace `_name` or `_which` if they carried those keys.
        for (auto [k, v] : extra) ns[k] = v;
        return make(name, base, ns);
    }
};

}  // namespace

BRINDLECAP_MODULE(_kernels_23, m) {
    nb::object rotation_base = ew::begin_module(m);

    // Entry for callers without an operator instance: rule and parameters come as arguments, and
    // run_clip then does the same work as for compute.
    m.def(
        "_compute_inner_1",
        [](nb::handle args, nb::handle nan_masks, nb::handle output_buf, nb::handle which,
           nb::handle n, nb::handle lower, nb::handle upper, nb::handle threshold,
           nb::handle replacement, nb::handle target, nb::handle fill_value) {
            rot::KernelParams kp{};
            // `p` refers into `kp`, so what is written through it is what run_clip reads.
            ClipParams& p = ops::params_as<ClipParams>(kp);
            p.which = ew::int32_of(which);
            const Py_ssize_t count = ew::ssize_of(n);
            // The values are matched to the fields of clip::Params by position. Braces evaluate
            // from left to right, so the first bad value in this order is the one reported.
            p.values = {ew::double_of(lower),     ew::double_of(upper),
                        ew::double_of(threshold), ew::double_of(replacement),
                        ew::double_of(target),    ew::double_of(fill_value)};
            return run_clip(args, nan_masks, output_buf, count, kp);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("output_buf").none(),
        nb::arg("which").none(), nb::arg("N").none(), nb::arg("lower").none(),
        nb::arg("upper").none(), nb::arg("threshold").none(), nb::arg("replacement").none(),
        nb::arg("target").none(), nb::arg("fill_value").none());

    ClassBuilder b{m};

    // ---- the five bases
    nb::object compute =
        ew::compute_method(m, "_NumericalClipBase", kernel(),
                           [](nb::handle self, nb::handle args, nb::handle nan_masks,
                              nb::handle output_buf, nb::handle n) {
                               // The instance is read, `_which` included, before N is converted,
                               // so a bad attribute is reported ahead of a bad N.
                               const rot::KernelParams kp = ew::prepared(kernel(), self);
                               const Py_ssize_t count = ew::ssize_of(n);
                               return run_clip(args, nan_masks, output_buf, count, kp);
                           });

    nb::dict ns;
    ns["arity"] = 1;
    // Matches no rule, so the base itself computes nothing until a subclass sets a number of 0 or
    // more.
    ns["_which"] = -1;
    ns["__init__"] = ew::method(
        m, "_NumericalClipBase", "__init__",
        [](nb::handle self, nb::handle lower, nb::handle upper, nb::handle threshold,
           nb::handle replacement, nb::handle target, nb::handle fill_value, nb::handle n_alloc,
           nb::kwargs kwargs) {
            base_init(self, lower, upper, threshold, replacement, target, fill_value, n_alloc,
                      kwargs);
        },
        nb::arg("lower").none() = -1.0, nb::arg("upper").none() = 1.0,
        nb::arg("threshold").none() = 0.0, nb::arg("replacement").none() = 0.0,
        nb::arg("target").none() = 0.0, nb::arg("fill_value").none() = 0.0,
        nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
    ns["compute"] = compute;
    // Has to run before b.make, which copies the namespace as it stands.
    rot::add_param_properties(ns, kParams);
    nb::object numerical_base = b.make("_NumericalClipBase", rotation_base, ns);

    // Such a base adds only a constructor; compute, the parameter properties and the -1 rule are
    // inherited from _NumericalClipBase.
    auto base_with = [&](const char* name, nb::object init) {
        nb::dict d;
        d["__init__"] = init;
        return b.make(name, numerical_base, d);
    };
    nb::object range_base = base_with(
        "_RangeClipBase", keyword_init<2>(m, "_RangeClipBase", {"lower", "upper"}, {-1.0, 1.0}));
    nb::object threshold_base = base_with(
        "_ThresholdClipBase", keyword_init<1>(m, "_ThresholdClipBase", {"threshold"}, {0.0}));
    nb::object range_replacement_base =
        base_with("_RangeReplacementClipBase",
                  keyword_init<3>(m, "_RangeReplacementClipBase", {"lower", "upper", "replacement"},
                                  {-1.0, 1.0, 0.0}));
    nb::object threshold_replacement_base = base_with(
        "_ThresholdReplacementClipBase", keyword_init<2>(m, "_ThresholdReplacementClipBase",
                                                         {"threshold", "replacement"}, {0.0, 0.0}));

    // ---- the twenty operators, in definition order
    {
        // The schema states types and defaults as data, apart from the signature below. Nothing
        // links the two, so a changed default must be edited in both.
        nb::dict schema;
        nb::dict lower, upper, limit;
        lower["type"] = "float";
        lower["default"] = -1.0;
        upper["type"] = "float";
        upper["default"] = 1.0;
        nb::list limit_types;
        limit_types.append("float");
        limit_types.append("null");
        limit["type"] = limit_types;
        limit["default"] = nb::none();
        schema["lower"] = lower;
        schema["upper"] = upper;
        schema["limit"] = limit;
        nb::dict extra;
        extra["_param_schema"] = schema;
        extra["__init__"] = ew::method(
            m, "numerical_clip_709305", "__init__",
            [](nb::handle self, nb::handle lower, nb::handle upper, nb::handle limit,
               nb::handle n_alloc, nb::kwargs kwargs) {
                nb::object lo = nb::borrow(lower), hi = nb::borrow(upper);
                // A given limit replaces both bounds with a range symmetric about zero, whatever
                // lower and upper were. The sign is dropped first, so limit=-2 and limit=2 both
                // give lower -2 and upper 2, and the range cannot come out reversed.
                if (!limit.is_none()) {
                    const double bound = std::fabs(ew::double_of(ew::py_float(limit)));
                    lo = nb::float_(-bound);
                    hi = nb::float_(bound);
                }
                nb::dict kw = with(kwargs);
                kw["lower"] = lo;
                kw["upper"] = hi;
                kw["N_alloc"] = n_alloc;
                base_init_kw(self, kw);
            },
            nb::arg("lower").none() = -1.0, nb::arg("upper").none() = 1.0,
            nb::arg("limit").none() = nb::none(), nb::arg("N_alloc").none() = nb::none(),
            nb::arg("kwargs"));
        nb::object clip_709305 = b.op("numerical_clip_709305", range_base, 0, extra);
        // Passing -1 keeps rule 0 from the class above, and subclassing it also brings its
        // constructor with `limit` and its schema.
        b.op("numerical_clip_4c44f1", clip_709305, -1);
    }
    b.op("numerical_clip_884e29", range_base, 1);

    // Builds a threshold class whose threshold may also be given under a second keyword. With the
    // 0.8 default of numerical_clip_51ff79, no arguments give 0.8, upper_bound=0.5 gives 0.5, and
    // upper_bound=0.5 with threshold=0.3 gives 0.3.
    auto threshold_fallback = [&](const char* name, int which, const char* fallback_name,
                                  double fallback) {
        nb::dict extra;
        extra["__init__"] = ew::method(
            m, name, "__init__",
            [](nb::handle self, nb::handle fallback_value, nb::handle threshold, nb::handle n_alloc,
               nb::kwargs kwargs) {
                nb::dict kw = with(kwargs);
                // Only `threshold` is put into the dict. The fallback keyword is unknown to
                // base_init_kw and would travel on to init_base if it were added.
                kw["threshold"] = threshold.is_none() ? fallback_value : threshold;
                kw["N_alloc"] = n_alloc;
                base_init_kw(self, kw);
            },
            nb::arg(fallback_name).none() = fallback, nb::arg("threshold").none() = nb::none(),
            nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
        b.op(name, threshold_base, which, extra);
    };
    threshold_fallback("numerical_clip_51ff79", 2, "upper_bound", 0.8);
    threshold_fallback("numerical_clip_4d7d69", 3, "lower_bound", 0.2);

    // The numbers must agree with the rules clip::apply knows, and no name ties them together
    // here. The classes use 0 to 18, with 0 shared by two of them.
    b.op("numerical_clip_80a593", range_base, 4);
    b.op("numerical_clip_bbb128", range_base, 5);
    b.op("numerical_clip_e085ec", threshold_base, 6);
    b.op("numerical_clip_413cf1", threshold_base, 7);
    b.op("numerical_clip_4fa565", threshold_base, 8);
    b.op("numerical_clip_3ac6b9", threshold_base, 9);
    b.op("numerical_clip_576334", range_replacement_base, 10);
    b.op("numerical_clip_ef2da5", range_replacement_base, 11);
    b.op("numerical_clip_f1cf73", threshold_replacement_base, 12);
    b.op("numerical_clip_49d154", threshold_replacement_base, 13);
    {
        nb::dict extra;
        // Derives straight from _NumericalClipBase with its own constructor, because none of the
        // four intermediate bases exposes `target`.
        extra["__init__"] =
            keyword_init<2>(m, "numerical_clip_2a1140", {"target", "replacement"}, {0.0, 0.0});
        b.op("numerical_clip_2a1140", numerical_base, 14, extra);
    }
    {
        nb::dict extra;
        extra["__init__"] = keyword_init<1>(m, "numerical_clip_446d30", {"target"}, {0.0});
        b.op("numerical_clip_446d30", numerical_base, 15, extra);
    }
    {
        nb::dict extra;
        // The one operator here whose output has a value where its input is missing.
        extra["nan_transparent"] = true;
        extra["__init__"] = keyword_init<1>(m, "numerical_clip_220f22", {"fill_value"}, {0.0});
        b.op("numerical_clip_220f22", numerical_base, 16, extra);
    }
    b.op("numerical_clip_260f5a", range_base, 17);
    b.op("numerical_clip_c62f4f", range_base, 18);
}
