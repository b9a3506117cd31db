// Rolling higher moments over a window of W rows: skewness, excess kurtosis,
// the central moment of order k, and the standardised skewness and kurtosis.
// The window (ring, validity ring, counts, eviction then admission) is the
// streaming engine's; the allocation, reset, state keys and entry points come
// from the toolkit's streaming builder. This module declares the state, the
// power sums of each operator and the finishes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "brindlecap/core/ops/rolling/moments.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace cls = brindlecap::py::classes;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace ops = brindlecap::ops;
namespace sb = brindlecap::py::streaming;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

// Builds five Python classes for rolling higher moments from one table, whose rows tie a class
// name to its entry point, power sums, argument list, sample floor and native kernel. A compute
// call has two routes: the native kernel, whose prepare step binds the instance's arrays into a
// parameter block for Row::run, or the Python-level step, which goes through a _dispatch_ function
// by name. Both end in the same moment_row or central_row over an rl::Window and update state held
// by the instance. The base class owns the window and has to exist before the members, whose
// constructors and resets build on it.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_08";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.higher_moments";

constexpr const char* kDoc =
    "Longitudinal O(1) higher-moment rotations -- higher_moment subfamily.\n\n"
    "Five rotations (skewness, kurtosis, moment(k), standardised skewness, standardised "
    "kurtosis) share the circular ring buffer with running power-sum accumulators and "
    "constant-time eviction. A NaN sample skips its contribution to the accumulators; "
    "per-slot validity lives in the uint8 validity ring and the per-instrument count of valid "
    "samples in the int64 count array; eviction subtracts a slot only when it was valid and "
    "decrements the count in the same step. The output is NaN when the current input is NaN, "
    "when the count is below the operator's floor, or when a kernel guard triggers (zero "
    "second moment for skewness and kurtosis, or a non-finite statistic). Moments are "
    "population moments with the count as denominator; the standardised forms divide by "
    "sqrt(6 / count) and sqrt(24 / count). NaN and finiteness are tested on the bit pattern.";

constexpr const char* kBaseDoc =
    "Base for Pattern 5 rotations with ring buffer + higher-moment accumulators.\n\n"
    "Under skip-and-renormalise the validity ring tracks per-slot validity and the valid "
    "count tracks, per instrument, how many samples of the current window are valid.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
// The union of what the five operators need, not what one instance holds. The base allocates the
// entries named in kCore and an operator adds its own sums, so a skewness instance has sum_1 to
// sum_3 but neither sum_4 nor sum_k.
constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"sum_1", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"sum_2", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"sum_3", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"sum_4", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"sum_k", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
};
// k is a state entry of the central moment alone; its positive range agrees with check_order,
// which refuses anything below 1 at construction.
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window},
                                       {"k", st::Range::positive}};
const st::Layout kLayout{kArrays, kScalars};

// The base owns the window; each operator its power sums.
constexpr const char* kCore[] = {"ring", "valid_ring", "nobs", "head", "count"};
constexpr const char* kCoreArrays[] = {"ring", "valid_ring", "nobs"};
constexpr const char* kSkewSums[] = {"sum_1", "sum_2", "sum_3"};
constexpr const char* kKurtSums[] = {"sum_1", "sum_2", "sum_3", "sum_4"};
constexpr const char* kCentralSums[] = {"sum_1", "sum_k"};
// kHead and kTail wrap an operator's sums to give the order of its state keys. Skewness gets ring,
// valid_ring, sum_1, sum_2, sum_3, nobs, head, count; the central moment has sum_1 and sum_k in
// the middle and k at the end.
constexpr const char* kHead[] = {"ring", "valid_ring"};
constexpr const char* kTail[] = {"nobs", "head", "count"};
constexpr const char* kRing[] = {"ring"};
constexpr const char* kOrder[] = {"k"};

// The entry points' parameters; the row step passes the instance's state
// keys (the power sums under their short names) and the row's values.
constexpr const char* kSkewArgs[] = {"x",    "ring", "valid_ring", "s1", "s2",  "s3",
                                     "nobs", "out",  "N",          "W",  "pos", "count"};
constexpr const char* kKurtArgs[] = {"x",    "ring", "valid_ring", "s1", "s2",  "s3",   "s4",
                                     "nobs", "out",  "N",          "W",  "pos", "count"};
// The order is positional: moment_entry finds the sums from index 3 and k last. This list has 12
// names, as kSkewArgs does, but with two sums instead of three, and that difference is how the
// entry knows a k is present.
constexpr const char* kCentralArgs[] = {"x",   "ring", "valid_ring", "s1",  "sk",    "nobs",
                                        "out", "N",    "W",          "pos", "count", "k"};
// Translates the short argument names into layout keys, so that a call asking for "sk" is given
// the instance's sum_k. A new power sum needs a line here as well as in kArrays.
constexpr sb::Alias kSums[] = {
    {"s1", "sum_1"}, {"s2", "sum_2"}, {"s3", "sum_3"}, {"s4", "sum_4"}, {"sk", "sum_k"}};

// ------------------------------------------------------------------ rows

enum class Stat { skewness, kurtosis, std_skewness, std_kurtosis };

constexpr bool skew_like(Stat s) { return s == Stat::skewness || s == Stat::std_skewness; }
constexpr bool standardised(Stat s) { return s == Stat::std_skewness || s == Stat::std_kurtosis; }

// The window type follows the statistic: three power sums for the skewness pair, four for the
// kurtosis pair. The trailing int is ignored; it gives this function the same signature as
// central_row, so Row and moment_entry can take either as a template argument.
template <Stat stat>
void moment_row(const rl::Window<skew_like(stat) ? 3 : 4>& w, const double* x, double* out,
                int) noexcept {
    if constexpr (skew_like(stat)) {
        rl::skewness_row(standardised(stat), w, x, out);
    } else {
        rl::kurtosis_row(standardised(stat), w, x, out);
    }
}

void central_row(const rl::Window<2>& w, const double* x, double* out, int k) noexcept {
    rl::moment_row(k, w, x, out);
}

// ------------------------------------------------------------------ native kernels

struct Order {
    std::int32_t k;
};

// Attribute names on the instance, which are the state keys with a leading underscore. The sums
// must stand in the same order as in kSkewSums and kSkewArgs, because the native and the
// Python-level route fill the window's sums by position.
constexpr rp::ArrayNames<3> kSkewArrays{
    "_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_2", "_sum_3"}};
constexpr rp::ArrayNames<4> kKurtArrays{
    "_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_2", "_sum_3", "_sum_4"}};
constexpr rp::ArrayNames<2> kCentralArrays{"_ring", "_valid_ring", "_nobs", {"_sum_1", "_sum_k"}};

// Prepares the central moment's parameter block: the window first, then the order. If binding the
// window fails, the && stops there and _k is not read. The order is taken from the instance at
// each preparation, so a value of k restored with a state is picked up.
bool prepare_central(PyObject* self, const rot::KernelParams& bound, rot::KernelParams& params,
                     rot::KeepAlive& keep) {
    auto& order = ops::params_as<rp::RowParams<2, Order>>(params).extra;
    return rp::prepare_window<2, Order, kCentralArrays>(self, bound, params, keep) &&
           ew::prepare_guard([&] { order.k = ew::int32_of(nb::getattr(nb::handle(self), "_k")); });
}

// The native row of an operator with K power sums (the order k bound for the
// central moment).
template <std::size_t K, class Extra, void (*Fn)(const rl::Window<K>&, const double*, double*, int)>
struct Row {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = rp::RowParams<K, Extra>;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        // Chosen at compile time: with Order as Extra the bound k is handed on, otherwise a 0 that
        // moment_row discards. The block type Params has to be the one the prepare, advance and
        // step functions are instantiated with.
        if constexpr (std::is_same_v<Extra, Order>) {
            Fn(p.win, io.args[0], io.out, p.extra.k);
        } else {
            Fn(p.win, io.args[0], io.out, 0);
        }
    }
};

// K must equal the number of sums moment_row<stat> expects, 3 or 4, or the function pointer does
// not convert. Names is a reference template parameter, which is why the name tables are constants
// with static storage.
template <Stat stat, std::size_t K, const rp::ArrayNames<K>& Names>
const rot::NativeKernel* kernel() {
    using P = ops::NoParams;
    // The initialiser is positional. Prepare, advance and step share K and P with Row, since all
    // of them interpret the same RowParams<K, P> block; changing one instantiation means changing
    // the others.
    return rot::native<Row<K, P, &moment_row<stat>>>({nullptr,
                                                      &rp::prepare_window<K, P, Names>,
                                                      false,
                                                      false,
                                                      {},
                                                      &rp::advance_window<K, P>,
                                                      {},
                                                      false,
                                                      &rp::step_window<K, P>});
}

const rot::NativeKernel* central_kernel() {
    // Differs from kernel() in its prepare step: the generic prepare_window would bind the arrays
    // but leave Order::k unset, so prepare_central stands in its place.
    return rot::native<Row<2, Order, &central_row>>({nullptr,
                                                     &prepare_central,
                                                     false,
                                                     false,
                                                     {},
                                                     &rp::advance_window<2, Order>,
                                                     {},
                                                     false,
                                                     &rp::step_window<2, Order>});
}

// ------------------------------------------------------------------ entry points

// `name(x, ring, valid_ring, <K sums>, nobs, out, N, W, pos, count[, k])`:
// every buffer taken in parameter order and checked (the sums as "sum"),
// then the row without the interpreter lock on long rows; returns 0.
template <std::size_t K, void (*Fn)(const rl::Window<K>&, const double*, double*, int),
          std::size_t N>
void moment_entry(nb::module_& m, const char* name, const char* const (&names)[N]) {
    // Without k an entry has 9 + K arguments, with it 10 + K. Skewness: K = 3 and N = 12, and 10 +
    // 3 is 13, so no k. Central moment: K = 2 and N = 12, and 10 + 2 is 12, so the last argument
    // is k.
    constexpr bool with_k = N == 10 + K;
    sb::def_entry(m, name, names, [](const std::array<nb::handle, N>& a) {
        using Kind = bp::BufferView::Kind;
        auto x = bp::BufferView::take(a[0], Kind::f64, "x");
        auto ring = bp::BufferView::take(a[1], Kind::f64, "ring", 2);
        auto valid = bp::BufferView::take(a[2], Kind::u8, "valid_ring", 2);
        std::array<bp::BufferView, K> sums;
        std::array<const char*, K> sum_names;
        static const char* const taken[] = {"s1", "s2", "s3", "s4"};
        // Everything after the sums shifts with K. For K = 3 the sums are arguments 3 to 5, nobs
        // is 6, out is 7 and N, W, pos, count are 8 to 11; for K = 2 nobs is 5, out is 6, the four
        // integers are 7 to 10 and k is 11.
        for (std::size_t k = 0; k < K; ++k) {
            sums[k] = bp::BufferView::take(a[3 + k], Kind::f64, taken[k]);
            sum_names[k] = "sum";
        }
        auto nobs = bp::BufferView::take(a[3 + K], Kind::i64, "nobs");
        auto out = bp::BufferView::take(a[4 + K], Kind::f64, "out");
        const rp::EntryChecks c(a[5 + K], a[6 + K], a[7 + K], a[8 + K]);
        const int order = with_k ? ew::int32_of(a[9 + K]) : 0;
        // The row works on raw pointers and is noexcept, so it cannot report a bad size. Sizes are
        // therefore compared with N and W here, where an error can still be raised.
        c.columns(x, "x");
        c.ring(ring, "ring");
        c.ring(valid, "valid_ring");
        c.columns(nobs, "nobs");
        c.columns(out, "out");
        const rl::Window<K> win = sb::entry_window<K>(c, ring, "ring", valid, "valid_ring", nobs,
                                                      "nobs", sums, sum_names);
        // The body may run without the interpreter lock, so it must not touch Python objects;
        // order was converted to a C int beforehand. The buffer views are locals of the entry and
        // stay alive until the row has finished.
        rp::run_row_unlocked(c.n, [&] { Fn(win, x.f64(), out.f64(), order); });
        // The new head and count are not handed back: pos and count came in as plain numbers, and
        // moving them on after the row is left to the caller.
        return 0;
    });
}

// ------------------------------------------------------------------ classes

nb::object higher_moment_base(sb::Family& f) {
    nb::module_& m = f.module();
    const char* q = "_HigherMomentBase";
    nb::dict ns;
    // Empty on the base because it has no complete state of its own; define_member replaces both
    // tuples with lists that include the operator's sums.
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = sb::key_tuple({kCoreArrays});
    ns["_MIN_PERIODS"] = 1;
    ns["__init__"] = sb::window_init(m, q, f.mixin(), kLayout, kCore);
    // Reads _MIN_PERIODS through self, so a subclass changes the floor by setting the class
    // attribute: 1 here, 3 for the skewness pair and 4 for the kurtosis pair. The central moment
    // replaces the property itself.
    ns["min_periods"] = cls::read_only(cls::method(
        m, q, "min_periods", [](nb::handle self) { return nb::getattr(self, "_MIN_PERIODS"); }));
    ns["_reset"] =
        cls::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kCore); });
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object c = cls::define_class(m, q, f.mixin(), ns, kBaseDoc);
    // The layout is registered by address, so it must live as long as the class; kLayout is a
    // namespace-scope constant for that reason.
    bp::state::register_layout(c, &kLayout);
    return c;
}

// One row of the operator table. The spans and strings refer to static arrays and literals, so
// copies of them stay valid after the table, a local of the module initialiser, is gone.
struct Member {
    const char* name;
    const char* entry;
    std::span<const char* const> sums;
    std::span<const char* const> call;
    int min_periods;  // 0: the order k decides
    const char* doc;
    const rot::NativeKernel* kernel;
};

// k: integers of any kind (numpy's among them), at least 1; a whole real is
// refused.
void check_order(nb::handle k) {
    // IsInstance gives -1 when the check itself raised, which must be passed on before the result
    // is used as a yes or no. A Python bool counts as Integral, so True is accepted as 1 and False
    // is refused.
    const int integer = PyObject_IsInstance(k.ptr(), bp::cached("numbers.Integral").ptr());
    if (integer < 0) throw nb::python_error();
    // The type test comes first so that k < 1 is not evaluated for a non-integer, where the
    // comparison could raise a TypeError instead of this message. 2.0 is refused here even though
    // it is whole.
    if (!integer || k < nb::int_(1))
        bp::raise(bp::ValueError(), bp::Message()
                                        << "Parameter k must be an integer >= 1, got " << k);
}

// min_periods of the central moment: max(2, k + 1).
nb::object central_min_periods(nb::handle self) {
    // k = 1 gives 2, k = 2 gives 3 and k = 4 gives 5. The sum is done on Python objects because _k
    // is kept as the caller passed it.
    nb::object next = nb::getattr(self, "_k") + nb::int_(1), two = nb::int_(2);
    return next < two ? two : next;
}

// A state without "sum_1" is completed from its own window (the sum of each
// column's valid ring values), then restored all or nothing.
void restore_central(nb::handle self, nb::handle state) {
    // Stays null when the state already brings a sum_1, in which case no sum is computed.
    nb::object sum_1;
    if (!sb::has_key(state, "sum_1")) {
        nb::handle np_ = bp::numpy();
        nb::object ring =
            np_.attr("asarray")(bp::np::owned_input(state["ring"]), nb::arg("dtype") = "float64");
        nb::object valid = np_.attr("asarray")(bp::np::owned_input(state["valid_ring"]));
        // Invalid slots are replaced by 0 before summing, since a NaN left in the ring would spoil
        // the whole column. Ring values 1, NaN, 4 with flags 1, 0, 1 give 1 + 0 + 4 = 5.
        sum_1 =
            np_.attr("where")(valid.attr("__ne__")(0), ring, 0.0).attr("sum")(nb::arg("axis") = 0);
    }
    bp::state::set_state(self, sb::state_with(self, state, "sum_1", sum_1));
}

nb::object define_member(nb::module_& m, nb::handle base, const Member& d) {
    const char* q = d.name;
    // A floor of 0 in the table is the mark of the central moment. It switches on the k argument
    // of the constructor, the computed min_periods, the extra state key and the special set_state.
    const bool central = d.min_periods == 0;
    const std::span<const char* const> sums = d.sums;
    const char* entry = d.entry;
    nb::dict ns = sb::operator_ns(q);
    if (!central) ns["_MIN_PERIODS"] = d.min_periods;
    ns["_STATE_KEYS"] =
        central ? sb::key_tuple({kHead, sums, kTail, kOrder}) : sb::key_tuple({kHead, sums, kTail});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kRing, sums});
    if (central) {
        // Held as an owned object because the constructor lambda outlives this function. For the
        // same reason sums and entry are captured as copies and not through d.
        nb::object base_init = nb::borrow(base).attr("__init__");
        ns["__init__"] = cls::method(
            m, q, "__init__",
            [base_init, sums](nb::handle self, nb::handle window, nb::handle n_alloc,
                              nb::handle k) {
                // The base constructor runs first and allocates the window, counts and counters;
                // the operator then checks k and allocates just its sums. A bad k raises before _k
                // is set.
                base_init(self, window, n_alloc);
                check_order(k);
                nb::setattr(self, "_k", k);
                sb::allocate(self, kLayout, sums, window, n_alloc);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("k").none() = 2);
        ns["min_periods"] = cls::read_only(cls::method(m, q, "min_periods", &central_min_periods));
    } else {
        ns["__init__"] = sb::init_allocating(m, q, base, kLayout, sums);
    }
    // Pairs the native kernel with a Python-level step for the same statistic. The argument
    // mapping is built once, when the class is defined: x, out, N, W and pos belong to the row,
    // while the other names are layout keys or aliases from kSums.
    ns["compute"] = ew::compute_method(
        m, q, d.kernel,
        [entry, call = sb::NamedCall(kLayout, d.call, {"x", "out", "N", "W", "pos"}, kSums)](
            nb::handle self, nb::handle args, nb::handle, nb::handle output_buf, nb::handle) {
            return sb::named_row_step(self, args, output_buf, kModule, entry, call);
        });
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    ns["_reset"] = sb::reset_after(m, q, base, kLayout, sums);
    if (central)
        ns["set_state"] = cls::method(m, q, "set_state", &restore_central, nb::arg("state").none());
    return cls::define_class(m, q, base, ns, d.doc);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_08, m) {
    sb::Family f(m, kModule, kReferences, kLayout, kDoc);

    // The template argument K has to match the length of the name array, and the string must be
    // the one used in the members table, because the Python-level step finds the function by that
    // name.
    moment_entry<3, &moment_row<Stat::skewness>>(m, "_dispatch_skewness", kSkewArgs);
    moment_entry<4, &moment_row<Stat::kurtosis>>(m, "_dispatch_kurtosis", kKurtArgs);
    moment_entry<2, &central_row>(m, "_dispatch_moment", kCentralArgs);
    moment_entry<3, &moment_row<Stat::std_skewness>>(m, "_dispatch_std_skewness", kSkewArgs);
    moment_entry<4, &moment_row<Stat::std_kurtosis>>(m, "_dispatch_std_kurtosis", kKurtArgs);

    nb::object base = higher_moment_base(f);
    const Member members[] = {
        {"longitudinal_higher_moments_0aa509", "_dispatch_skewness", kSkewSums, kSkewArgs, 3,
         "Rolling population (biased) skewness over window W.",
         kernel<Stat::skewness, 3, kSkewArrays>()},
        {"longitudinal_higher_moments_f7ea35", "_dispatch_kurtosis", kKurtSums, kKurtArgs, 4,
         "Rolling population (biased) Fisher excess kurtosis over window W.",
         kernel<Stat::kurtosis, 4, kKurtArrays>()},
        {"longitudinal_higher_moments_bd4f93", "_dispatch_moment", kCentralSums, kCentralArgs, 0,
         "Rolling k-th centered moment over window W. O(W) scan per ticker.\n\n"
         "moment(k) = mean((x - mean(x))**k) over valid samples in the window.",
         central_kernel()},
        {"longitudinal_higher_moments_dc4348", "_dispatch_std_skewness", kSkewSums, kSkewArgs, 3,
         "Rolling standardised skewness: skewness / sqrt(6/nobs). O(1) per instrument.",
         kernel<Stat::std_skewness, 3, kSkewArrays>()},
        {"longitudinal_higher_moments_aefbea", "_dispatch_std_kurtosis", kKurtSums, kKurtArgs, 4,
         "Rolling standardised kurtosis: excess kurtosis / sqrt(24/nobs). The kurtosis is "
         "already the Fisher excess (m4/m2^2 - 3), so 3 is not subtracted a second time.",
         kernel<Stat::std_kurtosis, 4, kKurtArrays>()},
    };

    nb::dict window_k_schema = rp::window_schema();
    // The lower bound 1 repeats check_order and the default 2 repeats the constructor's; the table
    // entry below gives the same 2. The three places need to change together.
    window_k_schema["k"] = sb::schema_entry("int", nb::int_(1), nb::int_(2));
    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    m.attr("_WINDOW_K_SCHEMA") = window_k_schema;

    nb::dict table;
    for (const Member& d : members) {
        nb::object c = define_member(m, base, d);
        table[c.attr("_name")] = d.min_periods == 0
                                     ? sb::class_entry(c, window_k_schema, "k", nb::int_(2))
                                     : sb::class_entry(c, f.window_schema());
    }
    m.attr("HIGHER_MOMENT_ROTATIONS") = table;
}
