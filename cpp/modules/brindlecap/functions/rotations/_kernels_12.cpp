// Exponentially weighted mean, standard deviation (debiased) and variance
// (biased), each with the smoothing factor given by a span, a half-life or
// explicitly. Per column a few decayed sums and no ring: the moments, the
// skip-and-renormalise rule and the debiasing are the core's
// (brindlecap/core/ops/rolling/ewma.hpp); this module binds them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brindlecap/core/ops/rolling/ewma.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace em = brindlecap::ops::rolling::ewma;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
namespace cls = brindlecap::py::classes;

using bp::compare;

// Builds rotation classes from a moment (mean, std or var) crossed with a way of getting the
// smoothing factor, plus one callable entry point per moment. One row function, ewma_row, does the
// work on both routes: the native kernel binds it to the instance's state, the entry point to the
// buffers it is passed. Construction climbs from the operator, which settles alpha, to the
// variance base if there is one, then to the common base, which validates and allocates S and Z; Q
// and count are added on the way back. The bases are built before the operators, because each
// class captures its parent's __init__ when it is defined.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_12";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.ewma";

constexpr const char* kDoc =
    "Longitudinal exponentially weighted rotations: mean, std (debiased), var (biased).\n\n"
    "Nine rotations with minimal state and no ring buffer, the smoothing factor given by a "
    "span, a half-life or explicitly. State per instrument: mean S and Z; std S, Q, Z and "
    "count; var S, Q and Z. A missing input decays S, Q and Z and adds nothing (skip and "
    "renormalise). The output is NaN when the input is NaN or Z <= 1e-300, and for the std "
    "also when fewer than two values were seen.";

// The enumerator values are array indexes: kEntries, kReferenceFns and kKernels are all read at
// (int)moment, so mean = 0, std = 1, var = 2 must match their order.
enum class Moment { mean, std, var };

// ------------------------------------------------------------------ state

constexpr st::ArrayDecl kMeanArrays[] = {
    {"S", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, 0.0},
    {"Z", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, 0.0},
};
constexpr st::ArrayDecl kMomentArrays[] = {
    {"S", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, 0.0},
    {"Q", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, 0.0},
    {"Z", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns}, st::Range::any, 0.0},
    {"count",
     st::DType::i64,
     1,
     {st::Extent::columns, st::Extent::columns},
     st::Range::non_negative,
     0.0},
};
// kEntries and register_layout take the addresses of the two layouts, so they need static storage.
const st::Layout kMeanLayout{kMeanArrays, {}};
const st::Layout kMomentLayout{kMomentArrays, {}};

// What each class level allocates, and the state keys of each operator.
constexpr const char* kMeanKeys[] = {"S", "Z"};
// Only what the variance base adds to S and Z, which its parent has already allocated.
constexpr const char* kMomentKeys[] = {"Q", "count"};
// Reported as state by std and var operators alike, so a var instance lists count too.
constexpr const char* kAllKeys[] = {"S", "Q", "Z", "count"};

// ------------------------------------------------------------------ native kernels

// The row over the instance's state; the smoothing factors are the kernel's
// bound parameters (the instance's _alpha and _lambda are properties over
// them).
template <Moment moment>
void ewma_row(const sb::Views& v, const double* x, double* out) {
    // Two independent inputs: nothing here derives lambda from alpha, so a direct caller of an
    // entry point has to pass a matching pair, such as 0.25 and 0.75.
    const double alpha = v.scalar("alpha").f, lambda = v.scalar("lambda").f;
    // Decided at compile time because the mean's views hold neither Q nor count; its instantiation
    // must not look those names up.
    if constexpr (moment == Moment::mean) {
        em::mean_row(x, v.f64("S"), v.f64("Z"), out, v.n, alpha, lambda);
    } else {
        em::second_moment_row<moment == Moment::std>(x, v.f64("S"), v.f64("Q"), v.f64("Z"),
                                                     v.get<std::int64_t>("count"), out, v.n, alpha,
                                                     lambda);
    }
}

// Bound scalar 0 is alpha and 1 is lambda, the positions these have in kFactors. Reordering one
// list without the other would swap the two factors.
constexpr rot::ParamDecl kParams[] = {{"_alpha", rot::ParamKind::f64, sb::bound_scalar(0)},
                                      {"_lambda", rot::ParamKind::f64, sb::bound_scalar(1)}};
constexpr const char* kFactors[] = {"alpha", "lambda"};

// A row of another width than the instance's state is refused (the protocol
// then outputs NaN): the state arrays hold _n_alloc columns.
constexpr sb::ViewsDecl kMeanDecl{kMeanLayout, kMeanKeys, kFactors, 1, true, kParams};
constexpr sb::ViewsDecl kMomentDecl{kMomentLayout, kAllKeys, kFactors, 1, true, kParams};

// Std and var share one views declaration but get separate kernels, since the moment is also a
// template argument of the row function.
template <Moment moment>
const rot::NativeKernel* kernel() {
    return sb::bound_views_kernel<moment == Moment::mean ? kMeanDecl : kMomentDecl,
                                  &ewma_row<moment>>();
}

// ------------------------------------------------------------------ module-level kernels

// The entry points' parameters, named after the state keys they take (the
// Python-level compute passes the instance's arrays by these names).
constexpr sb::Arg kF = sb::Arg::f64, kReal = sb::Arg::real, kInt = sb::Arg::integer;
// In all three lists N, alpha and lambda_ must stay the last three, in that order:
// def_moment_entry finds them by position. The underscore is there because lambda is a Python
// keyword.
constexpr sb::ArgDecl kMeanArgs[] = {{"x", kF},   {"S", kF},        {"Z", kF},         {"out", kF},
                                     {"N", kInt}, {"alpha", kReal}, {"lambda_", kReal}};
constexpr sb::ArgDecl kStdArgs[] = {
    {"x", kF},   {"S", kF},   {"Q", kF},        {"Z", kF},         {"count", sb::Arg::i64},
    {"out", kF}, {"N", kInt}, {"alpha", kReal}, {"lambda_", kReal}};
constexpr sb::ArgDecl kVarArgs[] = {{"x", kF},   {"S", kF},   {"Q", kF},        {"Z", kF},
                                    {"out", kF}, {"N", kInt}, {"alpha", kReal}, {"lambda_", kReal}};
constexpr auto kMeanNames = sb::arg_names(kMeanArgs);
constexpr auto kStdNames = sb::arg_names(kStdArgs);
constexpr auto kVarNames = sb::arg_names(kVarArgs);

// `name(x, S, [Q,] Z, [count,] out, N, alpha, lambda_)`: every buffer taken
// under its parameter's name, N, alpha and lambda_ read, then every buffer
// checked to hold N elements (the mean's under their names, the second
// moments' float arrays as "array" and then count), then the row.
template <Moment moment, std::size_t N>
void def_moment_entry(nb::module_& m, const char* name, const sb::ArgDecl (&decl)[N],
                      const std::array<const char*, N>& names) {
    // The callable outlives this function and holds decl and names by reference, so both must be
    // objects of static storage, as the namespace-level arrays are.
    sb::taken_entry(m, name, decl, [&decl, &names](const sb::TakenArgs& a) {
        // Number of buffers, and so the index of N: 7 - 3 = 4 for the mean, 9 - 3 = 6 for std and
        // 8 - 3 = 5 for var. Alpha is at B + 1 and lambda_ at B + 2.
        constexpr std::size_t B = N - 3;
        auto is_count = [&](std::size_t k) { return decl[k].kind == sb::Arg::i64; };
        // A negative N counts as 0, so the buffers need hold nothing and the row covers no column.
        const std::int64_t n = std::max<std::int64_t>(a.integer(B), 0);
        // Two passes fix which error is reported first: for std, a short out comes before a short
        // count, although count precedes out in the argument list.
        for (std::size_t k = 0; k < B; ++k)
            if (!is_count(k)) a.need(k, n, moment == Moment::mean ? names[k] : "array", "N=");
        for (std::size_t k = 0; k < B; ++k)
            if (is_count(k)) a.need(k, n, "count", "N=");
        // The row the native kernel runs, over these buffers by name.
        void* data[B];
        // The pointers are stored untyped, count's included; ewma_row restores the element type by
        // reading count as std::int64_t and the rest as double.
        for (std::size_t k = 0; k < B; ++k) data[k] = a.f64(k);
        const sb::Scalar factors[] = {{0, a.real(B + 1)}, {0, a.real(B + 2)}};
        const sb::Views views{{names.data(), B}, data, kFactors, factors, nullptr, n};
        // The views point at arrays on this call's stack, so the row has to be finished when this
        // call returns.
        rp::run_row_unlocked(n, [&] { ewma_row<moment>(views, views.f64("x"), views.f64("out")); });
    });
}

// ------------------------------------------------------------------ classes

// The window as a 32-bit signed integer, as the smoothing-factor rules read it.
std::int32_t int32_of(nb::handle o) {
    // Accepts ints and objects with __index__; a float such as 20.0 is refused, not truncated.
    // Whatever exception the conversion raised is replaced by the TypeError below.
    PyObject* idx = PyNumber_Index(o.ptr());
    if (!idx) {
        PyErr_Clear();
        bp::raise(PyExc_TypeError, "an integer is required");
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // On overflow v is -1, which would pass the range test, hence the separate flag. 2147483647 is
    // accepted, 2147483648 raises.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
        bp::raise(PyExc_OverflowError, "value too large to convert to int");
    return (std::int32_t)v;
}

// The common parent, holding S and Z. Its key tuples are empty because each operator class sets
// its own.
nb::object ewma_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_EwmaBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle alpha,
                     nb::handle min_periods, nb::kwargs kwargs) {
            // Checked ahead of alpha, which may have been computed from the window: a bad window
            // is then reported as such, not as an alpha out of range.
            rp::check_window(window);
            nb::object zero = nb::float_(0.0), one = nb::float_(1.0);
            // Open at 0 and closed at 1: 0.0 is refused, while 1.0 passes and gives _lambda = 0.0.
            if (compare(alpha, zero, Py_LE) || compare(alpha, one, Py_GT)) {
                bp::raise(bp::ValueError(),
                          bp::Message() << "Alpha " << alpha << " out of valid range (0, 1]");
            }
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            // These assignments go through the properties installed from kParams, so they also set
            // the factors the native kernel reads.
            nb::setattr(self, "_alpha", alpha);
            nb::setattr(self, "_lambda", one - alpha);
            nb::setattr(self, "_min_periods", min_periods);
            sb::allocate(self, kMeanLayout, kMeanKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("alpha").none(),
        nb::arg("min_periods").none() = 1, nb::arg("kwargs"));
    ns["min_periods"] = cls::read_only(ew::method(
        m, q, "min_periods", [](nb::handle self) { return nb::getattr(self, "_min_periods"); }));
    ns["_reset"] = ew::method(m, q, "_reset",
                              [](nb::handle self) { sb::reset(self, kMeanLayout, kMeanKeys); });
    rot::add_param_properties(ns, kParams);
    return cls::define_class(m, q, mixin, ns,
                             "Base for EWMA mean rotations with skip-and-renormalize state.");
}

// Extends the common base for std and var, leaving validation and the factors to the parent.
nb::object variance_base(nb::module_& m, nb::handle base, nb::handle mixin) {
    const char* q = "_EwmaVarianceBase";
    nb::dict ns;
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle alpha,
                    nb::handle min_periods, nb::kwargs kwargs) {
            // Runs first, so a rejected window or alpha raises before Q and count are allocated.
            base_init(self, window, n_alloc, alpha, nb::arg("min_periods") = min_periods, **kwargs);
            sb::allocate(self, kMomentLayout, kMomentKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("alpha").none(),
        nb::arg("min_periods").none() = 1, nb::arg("kwargs"));
    // Q and count must restart together with the parent's S and Z: sums left from before a reset
    // would be normalised by a Z that no longer covers them.
    ns["_reset"] = sb::reset_after(m, q, base, kMomentLayout, kMomentKeys);
    // Q and count are grown after the state component's resize, old columns
    // kept and new ones zero.
    ns["resize"] = sb::resize_by_columns(m, q, mixin, kMomentLayout, kMomentKeys);
    return cls::define_class(m, q, base, ns,
                             "Base for EWM std/var variants. Adds Q (decayed sum of squares) and\n"
                             "    count (valid-sample count, used by std).");
}

enum class Alpha { span, halflife, explicit_ };

// A row of the operator table; doc may be null.
struct Operator {
    const char* name;
    Moment moment;
    Alpha alpha;
    const char* doc;
};

// The entry points' parameters the instance gives beside its state: N its
// capacity, the smoothing factors its own.
constexpr sb::Alias kInstance[] = {{"N", "n_alloc"}, {"alpha", "alpha"}, {"lambda_", "lambda"}};

struct MomentEntry {
    const char* name;
    std::span<const char* const> args;
    const st::Layout* layout;
};
// Indexed by Moment. The names must equal those given to def_moment_entry, as compute looks the
// entry point up by name.
constexpr MomentEntry kEntries[] = {{"_dispatch_ewma_mean", kMeanNames, &kMeanLayout},
                                    {"_dispatch_ewm_std", kStdNames, &kMomentLayout},
                                    {"_dispatch_ewm_var", kVarNames, &kMomentLayout}};

// The reference gets the instance's _alpha, so span, half-life and explicit operators of one
// moment share a function. It is looked up at call time, and the name is copied into a string the
// method owns.
nb::object reference_method(nb::module_& m, const char* cls_name, const char* fn) {
    std::string f(fn);
    return ew::method(
        m, cls_name, "batch_reference",
        [f](nb::handle self, nb::handle data) {
            return rp::reference_function(kReferences, f)(nb::getattr(self, "_alpha"), data);
        },
        nb::arg("data").none());
}

// Span 19 gives 2 / 20 = 0.1; half-life 1 gives 1 - exp(-ln2) = 0.5. Anything but span is treated
// as a half-life, so explicit_ must not reach this function.
nb::object alpha_for(Alpha a, nb::handle window) {
    if (a == Alpha::span) return nb::float_(em::alpha_from_span(int32_of(window)));
    return nb::float_(em::alpha_from_halflife(int32_of(window)));
}

}  // namespace

BRINDLECAP_MODULE(_kernels_12, m) {
    sb::Family f(m, kModule, kReferences, kMomentLayout, kDoc);
    nb::object mixin = nb::borrow(f.mixin());

    m.def(
        "_alpha_from_span", [](nb::handle w) { return em::alpha_from_span(int32_of(w)); },
        nb::arg("window").none(), "alpha = 2 / (window + 1).");
    m.def(
        "_alpha_from_halflife", [](nb::handle w) { return em::alpha_from_halflife(int32_of(w)); },
        nb::arg("window").none(), "alpha = 1 - exp(-ln2 / window).");
    def_moment_entry<Moment::mean>(m, "_dispatch_ewma_mean", kMeanArgs, kMeanNames);
    def_moment_entry<Moment::std>(m, "_dispatch_ewm_std", kStdArgs, kStdNames);
    def_moment_entry<Moment::var>(m, "_dispatch_ewm_var", kVarArgs, kVarNames);

    nb::object base = ewma_base(m, mixin);
    nb::object vbase = variance_base(m, base, mixin);

    const Operator rows[] = {
        {"longitudinal_ewma_67301c", Moment::mean, Alpha::span,
         "EWMA with span parameter. alpha = 2/(window+1)."},
        {"longitudinal_ewma_730c2d", Moment::mean, Alpha::halflife, nullptr},
        {"longitudinal_ewma_9de24c", Moment::mean, Alpha::explicit_, nullptr},
        {"longitudinal_ewma_e183cc", Moment::std, Alpha::span, nullptr},
        {"longitudinal_ewma_3f3e26", Moment::std, Alpha::halflife, nullptr},
        {"longitudinal_ewma_2344bf", Moment::std, Alpha::explicit_, nullptr},
        {"longitudinal_ewma_8850e4", Moment::var, Alpha::span, nullptr},
        {"longitudinal_ewma_70343b", Moment::var, Alpha::halflife, nullptr},
        {"longitudinal_ewma_68754a", Moment::var, Alpha::explicit_, nullptr},
    };

    nb::dict window_schema = rp::window_schema();
    nb::dict alpha_schema;
    alpha_schema["window"] = window_schema["window"];
    // The lower bound is just above zero because __init__ refuses 0. The default 0.5 is repeated
    // in the explicit operators' __init__ and table entries, and the three should change together.
    alpha_schema["alpha"] =
        sb::schema_entry("float", nb::float_(1e-15), nb::float_(0.5), nb::float_(1.0));

    nb::dict table;
    for (const Operator& op : rows) {
        nb::dict ns = sb::operator_ns(op.name);
        const bool mean = op.moment == Moment::mean;
        ns["_STATE_KEYS"] = mean ? sb::key_tuple({kMeanKeys}) : sb::key_tuple({kAllKeys});
        ns["_ARRAY_KEYS"] = ns["_STATE_KEYS"];
        nb::object parent = mean ? base : vbase;
        nb::object parent_init = parent.attr("__init__");
        // Feeds the min_periods property only; ewma_row never receives it, so changing it here
        // does not change when a row yields NaN.
        const int min_periods = op.moment == Moment::std ? 2 : 1;
        const Alpha rule = op.alpha;
        // The explicit form takes alpha; the others derive it from the window.
        auto init = [parent_init, min_periods, rule](nb::handle self, const auto& a, nb::kwargs) {
            // Only the explicit form declares a third parameter, so the argument count tells the
            // cases apart. Further keywords are dropped, not passed to the parent.
            nb::object alpha = a.size() > 2 ? nb::borrow(a[2]) : alpha_for(rule, a[0]);
            parent_init(self, a[0], a[1], alpha, nb::arg("min_periods") = min_periods);
        };
        const sb::KeywordParam window{"window"}, n_alloc{"N_alloc"};
        ns["__init__"] = rule == Alpha::explicit_
                             ? sb::keyword_init<2>(
                                   m, op.name, {window, n_alloc, {"alpha", nb::float_(0.5)}}, init)
                             : sb::keyword_init<2>(m, op.name, {window, n_alloc}, init);
        constexpr const char* kReferenceFns[] = {"_ewma_mean_batch", "_ewm_std_batch",
                                                 "_ewm_var_batch"};
        constexpr const rot::NativeKernel* (*kKernels[])() = {
            &kernel<Moment::mean>, &kernel<Moment::std>, &kernel<Moment::var>};
        const MomentEntry* e = &kEntries[(int)op.moment];
        // Gives the class its native kernel and a Python-level form. The latter's argument plan is
        // built once per operator: x and out come from the call, N and the factors through
        // kInstance, the rest from the instance's state arrays.
        ns["compute"] = ew::compute_method(
            m, op.name, kKernels[(int)op.moment](),
            [e, call = sb::NamedCall(*e->layout, e->args, {"x", "out"}, kInstance)](
                nb::handle self, nb::handle args, nb::handle, nb::handle output_buf, nb::handle) {
                // The entry point is fetched from the module on every call, so replacing that
                // module attribute affects existing instances.
                call(bp::module_attr(kModule, e->name), self, {ew::item(args, 0), output_buf});
                return nb::int_(0);
            });
        ns["batch_reference"] = reference_method(m, op.name, kReferenceFns[(int)op.moment]);
        nb::object made = cls::define_class(m, op.name, parent, ns, op.doc);
        // Must agree with the state keys chosen above: S and Z for the mean, all four arrays for
        // std and var.
        bp::state::register_layout(made, mean ? &kMeanLayout : &kMomentLayout);

        // Only explicit operators advertise alpha; for the others it follows from the window, so
        // their schema has the window alone.
        table[op.name] =
            rule == Alpha::explicit_
                ? sb::named_entry(kModule, op.name, alpha_schema, "alpha", nb::float_(0.5))
                : sb::named_entry(kModule, op.name, window_schema);
    }
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_ALPHA_SCHEMA") = alpha_schema;
    m.attr("EWMA_ROTATIONS") = table;
}
