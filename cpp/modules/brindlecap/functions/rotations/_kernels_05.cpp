// Limit rotations: per column a held output, a held input (or two) and a
// seeded flag, no window history. The base owns that state: export, a restore
// checked whole before anything is written, checkpoint and recovery, growth.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "brindlecap/core/ops/limits.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace cls = brindlecap::py::classes;
namespace ew = brindlecap::py::elementwise;
namespace lim = brindlecap::ops::limits;
namespace rp = brindlecap::py::rolling;
namespace sb = brindlecap::py::streaming;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_05";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.limits";

// The state, per column: the held output, the held input (two for the
// dependent forms) and the seeded flag; a fresh or new column holds NaN and 0.
constexpr st::Extent kN = st::Extent::columns;
// Row order is fixed by the parallel lists below: callers address these arrays by index 0 to 3,
// and index 3 is the one byte array. The NaN fill marks the held values as absent, while the zero
// flag marks the column as not yet seeded.
constexpr st::ArrayDecl kArrays[] = {
    {"prev_output", st::DType::f64, 1, {kN, kN}, st::Range::any, NAN},
    {"prev_input", st::DType::f64, 1, {kN, kN}, st::Range::any, NAN},
    {"prev_aux_input", st::DType::f64, 1, {kN, kN}, st::Range::any, NAN},
    {"initialized", st::DType::u8, 1, {kN, kN}, st::Range::flag, 0.0},
};
// The empty second member means there are no scalar counters: unlike the ring-based operators,
// this family has no head or count to advance after a row.
const st::Layout kLayout{kArrays, {}};
// State keys and, below, the instance attributes that hold them, paired by index. get_state,
// restore and take_row all walk the two lists together, so an entry must be added or moved in
// both, and in kArrays.
constexpr const char* kKeys[] = {"prev_output", "prev_input", "prev_aux_input", "initialized"};
constexpr const char* kAttrs[] = {"_prev_output", "_prev_input", "_prev_aux_input", "_initialized"};

// A stored value as a fresh array of the column count: a single value is
// repeated; another length raises the array library's ValueError.
nb::object staged(nb::handle value, const char* dtype, nb::handle n) {
    nb::handle np_ = bp::numpy();
    // The conversion applies the dtype first, so a list, a scalar or an array of another numeric
    // type all reach the broadcast as one known type.
    nb::object arr =
        np_.attr("asarray")(bp::np::owned_input(value), nb::arg("dtype") = np_.attr(dtype));
    // broadcast_to returns a read-only view whose columns may share one element; the outer array
    // call copies it into separate, writable memory. With n = 3, a stored 0.5 becomes [0.5, 0.5,
    // 0.5], while a stored array of length 2 raises.
    return np_.attr("array")(np_.attr("broadcast_to")(arr, nb::make_tuple(n)));
}

// Every value is converted and checked before the first array is written, so
// a state that cannot be restored leaves the instance as it was.
void restore(nb::handle self, nb::handle state) {
    // The instance's present column count decides the length, not the count at which the state was
    // saved.
    nb::object n = nb::getattr(self, "_n_alloc");
    nb::object out = staged(state["prev_output"], "float64", n);
    // A state without a held input takes the held output in its place. Sharing the staged object
    // is harmless, since the loop at the end copies its values into two different arrays.
    nb::object in =
        sb::has_key(state, "prev_input") ? staged(state["prev_input"], "float64", n) : out;
    // A missing second input becomes NaN in every column, the same value a fresh column holds.
    // prev_output and initialized have no such fallback, so a state dict lacking either raises a
    // KeyError.
    nb::object aux = sb::has_key(state, "prev_aux_input")
                         ? staged(state["prev_aux_input"], "float64", n)
                         : bp::np::full(n, NAN, "float64");
    nb::object init = staged(state["initialized"], "uint8", n);
    // This is the slice [:]. Assigning through it writes into the existing arrays, so the instance
    // keeps the same array objects and any other reference to them sees the restored values.
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object values[] = {out, in, aux, init};
    for (int k = 0; k < 4; ++k) nb::getattr(self, kAttrs[k])[all] = values[k];
}

// Builds the class that the sixteen operators derive from. It sets up, exports, restores and
// resets the four arrays; the operators add their parameters, compute and batch_reference.
nb::object limit_base(nb::module_& m) {
    const char* q = "_LimitBase";
    nb::dict ns;
    ns["__init__"] = sb::window_init(m, q, ew::rotation_base(), kLayout, kKeys);
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["get_state"] = ew::method(m, q, "get_state", [](nb::handle self) {
        nb::dict d;
        // Each array is copied, so a later row, which updates the held arrays in place, cannot
        // change a state that was already handed out.
        for (int k = 0; k < 4; ++k) d[kKeys[k]] = nb::getattr(self, kAttrs[k]).attr("copy")();
        return d;
    });
    // Replaces the whole state in one call; the work and its order are in restore above.
    ns["set_state"] = ew::method(
        m, q, "set_state", [](nb::handle self, nb::handle state) { restore(self, state); },
        nb::arg("state").none());
    sb::state_methods(m, q, ns, {"checkpoint", "recover", "resize"});
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kKeys); });
    nb::object base =
        cls::define_class(m, q, ew::rotation_base(), ns,
                          "Base for Pattern 9 rotations: prev_output + initialized arrays, no ring "
                          "buffer.");
    // The class is registered with the layout's address, so kLayout has to stay an object of
    // static storage duration.
    bp::state::register_layout(base, &kLayout);
    return base;
}

// The state arrays and the row buffers of one compute, each checked to hold
// every column the kernel touches before the first one is written.
struct Row {
    // b stays a default buffer for a one-input class, and relative then passes a null pointer in
    // its place.
    ew::Buffer x, b, out, prev_output, prev_input, prev_aux, initialized;
    std::int64_t n = 0;
};

// Collects what one compute call needs. Conversions come first, then the length checks against the
// column count; nothing is written here, so a row refused at this stage leaves the state
// untouched.
Row take_row(nb::handle self, nb::handle args, nb::handle output_buf, int arity) {
    Row r;
    const Py_ssize_t n = ew::ssize_of(nb::getattr(self, "_n_alloc"));
    r.x = ew::f64(ew::item(args, 0), "x");
    if (arity == 2) r.b = ew::f64(ew::item(args, 1), "b");
    // The pointers follow the order of kAttrs, so index k names the same array in both. Index 3,
    // the seeded flag, is therefore the one read as bytes below.
    ew::Buffer* state[] = {&r.prev_output, &r.prev_input, &r.prev_aux, &r.initialized};
    for (int k = 0; k < 4; ++k) {
        nb::object a = nb::getattr(self, kAttrs[k]);
        *state[k] = k == 3 ? ew::u8(a, kAttrs[k]) : ew::f64(a, kAttrs[k]);
    }
    r.out = ew::f64(output_buf, "output_buf");
    // The kernels index the raw pointers up to n without knowing the real lengths, so a short
    // input, state array or output has to be caught by these checks.
    ew::require_length(r.x, n, "x");
    if (arity == 2) ew::require_length(r.b, n, "b");
    for (int k = 0; k < 4; ++k) ew::require_length(*state[k], n, kAttrs[k]);
    ew::require_length(r.out, n, "output_buf");
    r.n = n < 0 ? 0 : n;
    return r;
}

// dead_band and rate share the templated relative row; the other three each have a loop of their
// own and use only part of the state.
enum class Kernel { dead_band, rate, hold, lag_blend, bucket_lag };

// One operator as a table row. limit_change and actual_pos reach a kernel only through relative.
// In the rows below, limit_change 1 goes with scaling by 1 +/- limit and 0 with following the
// input; actual_pos 1 goes with the previous output as reference and 0 with the previous input.
struct ClassSpec {
    const char* name;
    int arity;
    Kernel kernel;
    int limit_change, actual_pos;
    bool exponential;
    int min_periods;  // 0: the base's
    const char* schema;
    std::span<const sb::ArgParam> params;
    const char* doc;
};

using sb::Kept;
constexpr sb::ArgParam kLimit{"limit", Kept::f64, 1.0};
constexpr sb::ArgParam kBound{"bound", Kept::f64, 10.0};
constexpr sb::ArgParam kChange{"change", Kept::f64, 1.0};
constexpr sb::ArgParam kFactor{"factor", Kept::f64, 0.5, 1.0};
constexpr sb::ArgParam kFactorMin{"factor_min", Kept::f64, 0.1, 1.0};
constexpr sb::ArgParam kScaling{"scaling_factor", Kept::f64, 2.0};
// The only integer parameter: its i64 kind is what makes run store it in count and not among the
// floats.
constexpr sb::ArgParam kBuckets{"bucket_count", Kept::i64, 10.0};

// Order inside these lists is a contract with run, which reads parameters by position: the limit,
// bound or factor that a kernel needs first must stand first.
constexpr sb::ArgParam kLimitOnly[] = {kLimit};
constexpr sb::ArgParam kLimitBound[] = {kLimit, kBound};
constexpr sb::ArgParam kBoundChange[] = {kBound, kChange};
// limit_pos and limit_neg are accepted for stored parameter sets; the hold is
// symmetric.
constexpr sb::ArgParam kHoldParams[] = {
    kLimit, {"limit_pos", Kept::first}, {"limit_neg", Kept::first}};
constexpr sb::ArgParam kFactorOnly[] = {kFactor};
// The bucket count comes last in both lag lists, so the floats before it fill p from index 0
// without a gap: p[0] and p[1] here, p[0] to p[2] in the exponential list.
constexpr sb::ArgParam kLinearLag[] = {kFactor, kFactorMin, kBuckets};
constexpr sb::ArgParam kExpLag[] = {kFactor, kFactorMin, kScaling, kBuckets};

// Elements are identified by address: run subtracts the start of this table to find a class's
// attribute names, and each compute closure keeps a pointer to its row. The table must therefore
// stay static, and a copied row must not be passed to run.
const ClassSpec kClasses[] = {
    {"longitudinal_limits_a0e5da", 1, Kernel::dead_band, 0, 1, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly,
     "Hold the previous output while the relative change stays within limit; else follow the "
     "input."},
    {"longitudinal_limits_74d8ba", 1, Kernel::dead_band, 1, 1, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly,
     "Hold the previous output while the relative change stays within limit; else scale it by 1 "
     "+/- limit."},
    {"longitudinal_limits_02aae4", 1, Kernel::dead_band, 0, 0, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly,
     "Hold the previous input while the relative change stays within limit; else follow the "
     "input."},
    {"longitudinal_limits_1da3c7", 1, Kernel::dead_band, 1, 0, false, 0,
     "_WINDOW_LIMIT_BOUND_SCHEMA", kLimitBound,
     "Hold the previous input while the relative change stays within limit; else scale it by 1 +/- "
     "limit."},
    {"longitudinal_limits_edaeb6", 1, Kernel::rate, 0, 1, false, 0, "_WINDOW_BOUND_CHANGE_SCHEMA",
     kBoundChange,
     "Follow the input unless its relative jump from the previous output exceeds bound; then scale "
     "that output by 1 +/- change."},
    {"longitudinal_limits_414d6a", 1, Kernel::rate, 0, 0, false, 0, "_WINDOW_BOUND_CHANGE_SCHEMA",
     kBoundChange,
     "Follow the input unless its relative jump from the previous input exceeds bound; then scale "
     "that input by 1 +/- change."},
    {"longitudinal_limits_77352a", 1, Kernel::hold, 0, 0, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kHoldParams,
     "Hold the previous output while the input stays within limit of it; a missing input leaves "
     "the column as it was."},
    {"longitudinal_limits_ce9d97", 1, Kernel::lag_blend, 0, 0, false, 2, "_WINDOW_FACTOR_SCHEMA",
     kFactorOnly,
     "Blend of the input and the previous input: factor * x + (1 - factor) * previous x."},
    {"longitudinal_limits_a44558", 2, Kernel::bucket_lag, 0, 0, false, 2,
     "_WINDOW_BUCKET_LINEAR_LAG_SCHEMA", kLinearLag,
     "Lag blend whose weight falls linearly with the bucket from factor to factor_min."},
    {"longitudinal_limits_639ce9", 2, Kernel::bucket_lag, 0, 0, true, 2,
     "_WINDOW_BUCKET_EXP_LAG_SCHEMA", kExpLag,
     "Lag blend whose weight falls along an exponential curve with the bucket from factor to "
     "factor_min."},
    {"longitudinal_limits_fd87f7", 2, Kernel::dead_band, 0, 1, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly, "Hold the previous output while b stays calm; after a large move of b follow a."},
    {"longitudinal_limits_58a056", 2, Kernel::dead_band, 1, 1, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly,
     "Hold the previous output while b stays calm; after a large move of b scale it by 1 +/- "
     "limit."},
    {"longitudinal_limits_397641", 2, Kernel::dead_band, 0, 0, false, 0, "_WINDOW_LIMIT_SCHEMA",
     kLimitOnly, "Hold the previous a while b stays calm; after a large move of b follow a."},
    {"longitudinal_limits_1ea152", 2, Kernel::dead_band, 1, 0, false, 0,
     "_WINDOW_LIMIT_BOUND_SCHEMA", kLimitBound,
     "Hold the previous a while b stays calm; after a large move of b scale it by 1 +/- limit."},
    {"longitudinal_limits_0e26f8", 2, Kernel::rate, 0, 1, false, 0, "_WINDOW_BOUND_CHANGE_SCHEMA",
     kBoundChange,
     "Follow a unless b jumps by more than bound; then scale the previous output by 1 +/- change."},
    {"longitudinal_limits_0d425b", 2, Kernel::rate, 0, 0, false, 0, "_WINDOW_BOUND_CHANGE_SCHEMA",
     kBoundChange,
     "Follow a unless b jumps by more than bound; then scale the previous a by 1 +/- change."},
};

// The relative hold (or, with `rate`, the jump limiter) of one input or two.
template <bool rate>
int relative(const ClassSpec& c, const Row& r, double p, double q, int limit_change) {
    // Arity and the hold/limiter choice are template arguments, which leaves four instantiations;
    // limit_change and actual_pos stay run-time arguments. The kernel's integer result is returned
    // as it is and becomes the result of compute.
    auto row = c.arity == 2 ? &lim::relative_row<true, rate> : &lim::relative_row<false, rate>;
    return row(r.x.f64(), c.arity == 2 ? r.b.f64() : nullptr, r.prev_output.f64(),
               r.prev_input.f64(), r.prev_aux.f64(), r.initialized.u8(), r.out.f64(), r.n, p, q,
               limit_change, c.actual_pos);
}

// Each class's parameter attributes ("_" + name), interned when the module
// loads and kept for the life of the process.
PyObject* param_attrs[std::size(kClasses)][4];

// Runs one row for a class. Parameters are read from the instance on each call, so assigning to
// such an attribute takes effect on the next row.
int run(const ClassSpec& c, nb::handle self, const Row& r) {
    // The parameters the kernel reads, from the instance, in declaration
    // order: floats into p, the bucket count (an integer) into count.
    double p[4] = {};
    // Stays 0 for the kernels that take no bucket count.
    int count = 0;
    // Number of leading parameters to fetch: two for the limiter (bound, change), the full list
    // for the bucket lag (3 linear, 4 exponential), and the first one otherwise. The fixed arrays
    // p and param_attrs hold four entries, so a longer list needs both enlarged.
    const std::size_t read = c.kernel == Kernel::rate         ? 2
                             : c.kernel == Kernel::bucket_lag ? c.params.size()
                                                              : 1;
    // All parameters are fetched before any kernel starts, so a missing attribute raises while
    // outputs and held values are still unchanged.
    for (std::size_t k = 0; k < read; ++k) {
        nb::object v = nb::getattr(self, nb::handle(param_attrs[&c - kClasses][k]));
        // For the linear lag, k = 0 and 1 fill p[0] and p[1], and k = 2 goes to count, leaving
        // p[2] at 0. For the exponential lag, k = 2 fills p[2] and k = 3 goes to count.
        if (c.params[k].kept == Kept::i64) {
            count = ew::int32_of(v);
        } else {
            p[k] = ew::double_of(v);
        }
    }
    switch (c.kernel) {
        case Kernel::dead_band:
            // The limit is passed twice, as threshold and as step size. By the class descriptions,
            // with limit 0.1 and a reference of 100, an input of 150 is a relative change of 0.5
            // and so beyond the limit: the output is 150 when following and 110 when scaling.
            return relative<false>(c, r, p[0], p[0], c.limit_change);
        case Kernel::rate:
            // Here threshold and step differ: p[0] is the bound and p[1] the change. The zero
            // stands for limit_change, which is also 0 in the table's rate rows.
            return relative<true>(c, r, p[0], p[1], 0);
        case Kernel::hold:
            // Works from the held output and the flag alone; prev_input and prev_aux_input are not
            // passed, so they keep whatever a reset or restore put there.
            lim::hold_row(r.x.f64(), r.prev_output.f64(), r.initialized.u8(), r.out.f64(), r.n,
                          p[0]);
            return 0;
        case Kernel::lag_blend:
            // The blend needs the previous input and not the previous output, so prev_output is
            // left out and is not updated by this class.
            lim::lag_blend_row(r.x.f64(), r.prev_input.f64(), r.initialized.u8(), r.out.f64(), r.n,
                               p[0]);
            return 0;
        case Kernel::bucket_lag:
            // The second input carries the buckets. The linear form passes 1.0 as its scaling
            // because its p[2] was never filled and would be 0.
            lim::bucket_lag_row(r.x.f64(), r.b.f64(), r.prev_input.f64(), r.initialized.u8(),
                                r.out.f64(), r.n, p[0], p[1], c.exponential ? p[2] : 1.0, count,
                                c.exponential);
            return 0;
    }
    return 0;
}

// The stand-alone row functions: every argument converted, every buffer
// checked to hold the first N entries, then the loop without the interpreter
// lock.
struct Buffers {
    // Arguments of one stand-alone call. There is a single prev array, supplied by the caller, in
    // place of the three held arrays of an instance.
    ew::Buffer x, b, prev, init, out;
};

// An empty handle for b means a one-input function; it also switches the name used in error
// messages from "a" to "x", matching the argument names that def_clip declares.
Buffers take_buffers(nb::handle x, nb::handle b, nb::handle prev, nb::handle init, nb::handle out,
                     std::int64_t n) {
    Buffers r;
    r.x = ew::f64(x, b.is_valid() ? "a" : "x");
    if (b.is_valid()) r.b = ew::f64(b, "b");
    r.prev = ew::f64(prev, "prev");
    r.init = ew::u8(init, "init");
    r.out = ew::f64(out, "out");
    // For N of zero or less the lengths are not checked, so empty arrays are accepted, but every
    // argument must still convert to its buffer type.
    if (n > 0) {
        ew::require_length(r.x, n, b.is_valid() ? "a" : "x");
        if (b.is_valid()) ew::require_length(r.b, n, "b");
        ew::require_length(r.prev, n, "prev");
        ew::require_length(r.init, n, "init");
        ew::require_length(r.out, n, "out");
    }
    return r;
}

// The clip row of one input (b not given) or two.
template <lim::Step kind, bool two>
int clip(nb::handle a, nb::handle b, nb::handle prev, nb::handle init, nb::handle out,
         std::int64_t n, double p, double q) {
    // The buffers live in this frame until the loop has ended; the lambda below uses only their
    // raw pointers and plain numbers, so it needs no interpreter lock.
    Buffers t = take_buffers(a, b, prev, init, out, n);
    ew::without_gil([&] {
        lim::clip_row<kind, two>(t.x.f64(), two ? t.b.f64() : nullptr, t.prev.f64(), t.init.u8(),
                                 t.out.f64(), n, p, q);
    });
    return 0;
}

using H = nb::handle;
using I = std::int64_t;

// The four arguments shared by the row functions. Their order must match the parameters pr, i, o,
// n of the bound lambdas, as names are attached to parameters by position.
#define ROW_ARGS nb::arg("prev"), nb::arg("init"), nb::arg("out"), nb::arg("N")

// A clip row function `name(x, prev, init, out, N, <floats>)`, or with two
// inputs `name(a, b, prev, init, out, N, <floats>)`; one float parameter or
// two.
template <lim::Step kind, std::size_t... In, std::size_t... F>
void def_clip(nb::module_& m, const char* name, const char* const* floats,
              std::index_sequence<In...>, std::index_sequence<F...>) {
    // The index packs only carry counts: In has one entry per input array and F one per float
    // parameter, and each expands to that many lambda parameters.
    constexpr bool two = sizeof...(In) == 2;
    static constexpr const char* inputs[] = {two ? "a" : "x", "b"};
    m.def(
        name,
        [](decltype((void)In, H())... in, H pr, H i, H o, I n, decltype((void)F, double())... f) {
            // The trailing empty handle guarantees that x[1] exists. With one input the array is
            // {x, empty}, which take_buffers reads as "no b"; with two it is {a, b, empty} and the
            // last entry goes unused.
            const H x[] = {in..., H()};
            // Padded for the same reason: a function with the single float 0.1 passes p = 0.1 and
            // q = 0.0.
            const double p[] = {f..., 0.0};
            return clip<kind, two>(x[0], x[1], pr, i, o, n, p[0], p[1]);
        },
        nb::arg(inputs[In])..., ROW_ARGS, nb::arg(floats[F])...);
}

// Deduces the number of floats from the braced name list, so a call states only the step and the
// number of inputs. {"bound_val", "change_val"} gives F = 2 and thus a function with two float
// arguments.
template <lim::Step kind, std::size_t inputs, std::size_t F>
void def_clip(nb::module_& m, const char* name, const char* const (&floats)[F]) {
    def_clip<kind>(m, name, floats, std::make_index_sequence<inputs>{},
                   std::make_index_sequence<F>{});
}

// Names ending in _target bind the same instantiation as their partner, for example S::change for
// both _dispatch_limit_change and _dispatch_limit_target, so equal arguments give equal results.
// The names in braces become the Python keyword names.
void def_row_functions(nb::module_& m) {
    using S = lim::Step;
    def_clip<S::level, 1>(m, "_dispatch_limit", {"limit_val"});
    def_clip<S::change, 1>(m, "_dispatch_limit_change", {"limit_val"});
    def_clip<S::change, 1>(m, "_dispatch_limit_target", {"limit_val"});
    def_clip<S::change_bounded, 1>(m, "_dispatch_limit_change_target", {"limit_val", "bound_val"});
    def_clip<S::rate, 1>(m, "_dispatch_rate_limited", {"bound_val", "change_val"});
    def_clip<S::rate, 1>(m, "_dispatch_rate_limited_target", {"bound_val", "change_val"});
    def_clip<S::change_asymmetric, 1>(m, "_dispatch_limit_change_sign_absolute",
                                      {"limit_pos", "limit_neg"});
    // Bound by hand because it runs smooth_row and not a clip step; the empty handle marks it as a
    // one-input function.
    m.def(
        "_dispatch_lag_blend",
        [](H x, H p, H i, H o, I n, double f) {
            Buffers t = take_buffers(x, nb::handle(), p, i, o, n);
            ew::without_gil(
                [&] { lim::smooth_row(t.x.f64(), t.prev.f64(), t.init.u8(), t.out.f64(), n, f); });
            return 0;
        },
        nb::arg("x"), ROW_ARGS, nb::arg("factor"));
    def_clip<S::level, 2>(m, "_dispatch_limit_dependent", {"limit_val"});
    def_clip<S::change, 2>(m, "_dispatch_limit_dependent_change", {"limit_val"});
    def_clip<S::change, 2>(m, "_dispatch_limit_dependent_target", {"limit_val"});
    def_clip<S::change_bounded, 2>(m, "_dispatch_limit_dependent_change_target",
                                   {"limit_val", "bound_val"});
    def_clip<S::rate, 2>(m, "_dispatch_rate_limited_dependent", {"bound_val", "change_val"});
    def_clip<S::rate, 2>(m, "_dispatch_rate_limited_dependent_target", {"bound_val", "change_val"});
}

}  // namespace

BRINDLECAP_MODULE(_kernels_05, m) {
    m.doc() =
        "Longitudinal sub-family 6i: O(1) limit/rate-limit rotations.\n\n"
        "Sixteen operators on a minimal per-instrument state (held output, held inputs and a "
        "seeded flag) with no ring buffer, so a row costs constant time per instrument. Row "
        "kernels work on raw arrays behind thin callable functions. Missing values are "
        "recognised bit-wise on the IEEE 754 pattern, never through isnan() or x != x, because "
        "the numeric code is built with fast floating-point optimisation.";
    m.attr("math") = bp::math();
    m.attr("np") = bp::numpy();
    m.attr("RotationBase") = ew::rotation_base();
    def_row_functions(m);
    nb::object base = limit_base(m);
    // Each operator's own __init__ is built around this function, so the base class has to exist
    // before the loop starts.
    nb::object base_init = base.attr("__init__");

    for (const ClassSpec& c : kClasses) {
        // The closure must hold the address of the table row, not a copy: run computes &c -
        // kClasses, which is only meaningful for an element of that table.
        const ClassSpec* cs = &c;
        for (std::size_t k = 0; k < c.params.size(); ++k) {
            // The new reference is kept in param_attrs and not released, so run can use the name
            // on each row without building a string again. A null result means Python has already
            // set an error, which is then thrown.
            PyObject* attr = PyUnicode_InternFromString(sb::attr_of(c.params[k].name).c_str());
            if (!attr) throw nb::python_error();
            param_attrs[&c - kClasses][k] = attr;
        }
        nb::dict ns = sb::operator_ns(c.name, c.arity);
        nb::dict kw;
        kw["arity"] = c.arity;
        ns["__init__"] = sb::args_init(m, c.name, base_init, c.params, kw);
        // Zero adds nothing, and the operator inherits the base's property, which reports 1.
        if (c.min_periods) {
            ns["min_periods"] = cls::const_property(m, c.name, "min_periods", 2);
        }
        ns["compute"] = ew::method(
            m, c.name, "compute",
            [cs](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
                 nb::handle) {
                // take_row is an argument of run, so the buffers are converted and checked before
                // any parameter is read.
                return run(*cs, self, take_row(self, args, output_buf, cs->arity));
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        // Name of the second input for the batch reference; null for one-input classes.
        const char* second = c.arity == 1                     ? nullptr
                             : c.kernel == Kernel::bucket_lag ? "buckets"
                                                              : "data_b";
        ns["batch_reference"] = sb::reference_method(m, c.name, kReferences, second);
        cls::define_class(m, c.name, base, ns, c.doc);
    }
    // The module's schemas: the window alone, and one per parameter set the
    // classes name.
    m.attr("_WINDOW_SCHEMA") = rp::window_schema();
    nb::dict table;
    for (const ClassSpec& c : kClasses) {
        // Classes share schemas by name, and the first row naming one builds it.
        // _WINDOW_LIMIT_SCHEMA thus comes from the first class and holds only limit; the hold
        // class reuses it, so its limit_pos and limit_neg do not appear there. Moving that row to
        // the front would change the schema for all who share it.
        if (!nb::hasattr(m, c.schema)) m.attr(c.schema) = sb::args_schema(c.params);
        nb::dict row;
        row["factory"] = sb::lambda_factory(m, c.name, c.params);
        // Read back from the module, so operators naming the same schema refer to one shared
        // object.
        row["schema"] = m.attr(c.schema);
        row["arity"] = c.arity;
        table[c.name] = row;
    }
    m.attr("LIMITS_ROTATIONS") = table;
}
