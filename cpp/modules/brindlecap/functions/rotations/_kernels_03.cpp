// Two-window operators: the MACD family. Per instrument two exponentially
// weighted means of unbounded history (fast and slow span), each kept as a
// decayed numerator S and normaliser Z that a missing value ages without
// adding to (skip and renormalise, the core's ewma step); the MACD line is
// the fast mean minus the slow one.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/deviation.hpp"
#include "brindlecap/core/ops/rolling/ewma.hpp"
#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rp = brindlecap::py::rolling;
namespace sb = brindlecap::py::streaming;
namespace np = brindlecap::py::np;
namespace rl = brindlecap::ops::rolling;
namespace em = brindlecap::ops::rolling::ewma;
namespace dv = brindlecap::ops::rolling::deviation;
namespace nb = nanobind;
namespace st = brindlecap::ops::state;

namespace {

// define_operator hands this dotted path to the batch_reference method of both families, the
// deltas and the MACD operators, so the two take their references from one module.
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.pairspan";

constexpr const char* kDoc =
    "Longitudinal sub-family 6h: two-window operations.\n\n"
    "14 rotations in two groups:\n"
    "- Group 1 (10): two-window delta variants: stat(W1) - stat(W2)\n"
    "- Group 2 (4): MACD variants (infinite-window EWMA, S/Z normalization)\n\n"
    "NaN handling. Delta group: each window keeps a validity ring and a count of valid "
    "samples, and its statistic is taken over the valid samples only. MACD group: each "
    "instrument keeps a fast and a slow exponentially weighted mean as a decayed sum S and "
    "weight Z; a NaN input decays both and adds nothing (skip and renormalise), and the "
    "output is S_fast/Z_fast - S_slow/Z_slow where both Z > 1e-300, NaN otherwise.";

using bp::classes::const_property;
using bp::classes::define_class;
using rp::kMaxWindow;

// One row of the pair update over columns [0, n).
void macd_pair_row(const double* x, double* s_slow, double* z_slow, double* s_fast, double* z_fast,
                   double* out, std::int64_t n, double a_slow, double l_slow, double a_fast,
                   double l_fast) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        // Both means step before the missing test below, because a missing value still has to age
        // them. Stepping after the test would freeze the weights over gaps and give old rows too
        // much say in the next valid one.
        em::step(v, a_slow, l_slow, s_slow[i], z_slow[i]);
        em::step(v, a_fast, l_fast, s_fast[i], z_fast[i]);
        // A missing value gives NaN for its own row even though the two means are still defined;
        // the next valid row carries on from the aged sums. The weight tests come before the
        // divisions, so a column that has not yet seen a valid value is not divided by a zero
        // weight.
        if (rl::missing(v) || z_slow[i] <= em::kWeightFloor || z_fast[i] <= em::kWeightFloor) {
            out[i] = nan;
        } else {
            // With S_fast 3.0 over Z_fast 0.5 the fast mean is 6, with S_slow 2.0 over Z_slow 0.4
            // the slow mean is 5, and the line is 1.
            out[i] = s_fast[i] / z_fast[i] - s_slow[i] / z_slow[i];
        }
    }
}

// The histogram: the row's MACD values less their signal mean (the signal
// line itself is the core's mean row).
void histogram_row(const double* m, double* S, double* Z, double* out, std::int64_t n, double a,
                   double l) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = m[i];
        // The input here is the MACD row, so a NaN that macd_pair_row wrote for a missing price
        // also ages the signal mean without adding to it.
        em::step(v, a, l, S[i], Z[i]);
        out[i] = (rl::missing(v) || Z[i] <= em::kWeightFloor) ? nan : v - S[i] / Z[i];
    }
}

// The net count of histogram signs over the last w rows, one ring slot per
// row shared by every column (pos, count as before this row).
void sign_sum_row(const double* m, double* S, double* Z, double* ring, std::uint8_t* valid,
                  double* rsum, std::int64_t* vcount, double* out, std::int64_t n, double a,
                  double l, std::int64_t w, std::int64_t pos, std::int64_t count) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rings are stored row after row, so slot pos is the stretch of n cells starting at pos *
    // n. With n = 3 and pos = 4 it covers cells 12 to 14, the last row of a five-row ring. The
    // caller must keep pos below w.
    double* slot = ring + pos * n;
    std::uint8_t* flag = valid + pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        // The cell about to be overwritten holds the oldest row once the window is full, so its
        // sign leaves the sum first. Before count reaches w the slot holds no live row, and an
        // unflagged slot added nothing and must take nothing away. With w = 3 and signs +1, +1, -1
        // the sum is 1; a further -1 first removes the oldest +1 and leaves -1.
        if (count >= w && flag[i] == 1) {
            rsum[i] = rsum[i] - slot[i];
            vcount[i] = vcount[i] - 1;
        }
        const double v = m[i];
        em::step(v, a, l, S[i], Z[i]);
        if (rl::missing(v) || Z[i] <= em::kWeightFloor) {
            // Clearing the flag matters as much as the NaN output: when this slot comes round
            // again, the eviction above reads it and must find nothing to subtract. The row still
            // uses up a place in the window, so a gap shortens the sample instead of reaching
            // further back.
            slot[i] = 0.0;
            flag[i] = 0;
            out[i] = nan;
            continue;
        }
        // The step above has already run, so the mean subtracted here includes the current value.
        const double h = v - S[i] / Z[i];
        // A histogram of exactly zero counts as a valid observation with sign 0: it raises vcount
        // but leaves the sum alone. A NaN h fails both comparisons and also lands on 0.
        const double sign = h > 0.0 ? 1.0 : (h < 0.0 ? -1.0 : 0.0);
        slot[i] = sign;
        flag[i] = 1;
        rsum[i] = rsum[i] + sign;
        vcount[i] = vcount[i] + 1;
        out[i] = vcount[i] > 0 ? rsum[i] : nan;
    }
}

// The entry points' parameters, as the Python forms pass them.
constexpr sb::Arg kF = sb::Arg::f64, kI = sb::Arg::i64, kRing = sb::Arg::f64_ring,
                  kFlags = sb::Arg::u8_ring, kReal = sb::Arg::real, kInt = sb::Arg::integer,
                  kAny = sb::Arg::unread;
// The order is a contract. pair_update_entry reads arguments by index (0 to 5 the buffers, 6 to 9
// the rates, 10 the column count) and _update_macd lists the instance's values in the same order,
// so moving an entry means changing all three places.
constexpr sb::ArgDecl kPairArgs[] = {{"x", kF},
                                     {"S_slow", kF},
                                     {"Z_slow", kF},
                                     {"S_fast", kF},
                                     {"Z_fast", kF},
                                     {"macd_out", kF},
                                     {"alpha_slow", kReal},
                                     {"lambda_slow", kReal},
                                     {"alpha_fast", kReal},
                                     {"lambda_fast", kReal},
                                     {"N", kInt}};
// One table serves both the signal line and the histogram, since the two take the same arguments
// and differ in what they write to out.
constexpr sb::ArgDecl kSignalArgs[] = {
    {"macd", kF}, {"S_signal", kF},        {"Z_signal", kF},
    {"out", kF},  {"alpha_signal", kReal}, {"lambda_signal", kReal},
    {"N", kInt}};
constexpr sb::ArgDecl kSignSumArgs[] = {{"macd", kF},
                                        {"S_signal", kF},
                                        {"Z_signal", kF},
                                        {"hist_sign_ring", kRing},
                                        {"hist_valid_ring", kFlags},
                                        {"hist_running_sum", kF},
                                        {"hist_valid_count", kI},
                                        {"out", kF},
                                        {"alpha_signal", kReal},
                                        {"lambda_signal", kReal},
                                        {"N", kInt},
                                        {"W_hist", kInt},
                                        {"pos", kInt},
                                        {"count", kInt}};

// N as an entry point without a window takes it: a negative one runs no
// columns.
std::int64_t columns(const sb::TakenArgs& a, std::size_t k) {
    return std::max<std::int64_t>(a.integer(k), 0);
}

// Checks the six row buffers against N, then runs the pair update in place on the caller's sums.
// The returned 0 is the status that the operators' compute tests before it goes on to the signal
// row.
nb::int_ pair_update_entry(const sb::TakenArgs& a) {
    const std::int64_t n = columns(a, 10);
    // Outside callers pass N; every buffer must hold it before the loop runs.
    for (std::size_t k = 0; k < 6; ++k) a.need(k, n, "array", "N=");
    rp::run_row_unlocked(n, [&] {
        macd_pair_row(a.f64(0), a.f64(1), a.f64(2), a.f64(3), a.f64(4), a.f64(5), n, a.real(6),
                      a.real(7), a.real(8), a.real(9));
    });
    return nb::int_(0);
}

template <bool histogram>
nb::int_ signal_entry(const sb::TakenArgs& a) {
    const std::int64_t n = columns(a, 6);
    // The first four declarations are the arrays, so the loop index serves both as argument
    // position and as the source of the name used in an error.
    for (std::size_t k = 0; k < 4; ++k) a.need(k, n, kSignalArgs[k].name);
    rp::run_row_unlocked(n, [&] {
        // histogram_row and the core's mean row have the same signature, which is what lets one
        // conditional choose between them and one call serve both.
        auto row = histogram ? &histogram_row : &em::mean_row;
        row(a.f64(0), a.f64(1), a.f64(2), a.f64(3), n, a.real(4), a.real(5));
    });
    return nb::int_(0);
}

// Advances the signal mean and the sign window by one row. The entry reads pos and count but does
// not move them: signal_row does that for an instance, and a direct caller has to do it itself
// between rows.
nb::int_ sign_sum_entry(const sb::TakenArgs& a) {
    const std::int64_t n = columns(a, 10), w = a.integer(11);
    const std::int64_t pos = a.integer(12), count = a.integer(13);
    // The slot position comes from restorable state: it must name a slot.
    if (w < 1 || w > kMaxWindow || pos < 0 || pos >= w || count < 0 || count > w) {
        bp::raise(bp::ValueError(), bp::Message() << "ring position " << (long long)pos
                                                  << " / count " << (long long)count
                                                  << " invalid for window_hist " << (long long)w);
    }
    // These are the float arrays of n cells: the MACD row, the two signal sums, the running sum
    // and the output. Position 6 is the integer count and is checked on its own.
    for (std::size_t k : {0, 1, 2, 5, 7}) a.need(k, n, "array");
    a.need(6, n, "hist_valid_count");
    // The rings are read as w rows of stride n.
    for (std::size_t k : {3, 4}) a.need(k, w * n, "ring", "window_hist x N=");
    rp::run_row_unlocked(n, [&] {
        sign_sum_row(a.f64(0), a.f64(1), a.f64(2), a.f64(3), a.u8(4), a.f64(5), a.i64(6), a.f64(7),
                     n, a.real(8), a.real(9), w, pos, count);
    });
    return nb::int_(0);
}

// An entry point's row on arguments the instance holds, in parameter order.
template <class F, std::size_t N>
nb::object run_entry(F entry, const sb::ArgDecl (&decl)[N], const std::array<nb::object, N>& args) {
    // The handles do not own what they point to. They stay valid because args, which holds the
    // references, outlives the call to the entry.
    std::array<nb::handle, N> h;
    for (std::size_t k = 0; k < N; ++k) h[k] = args[k];
    return entry(sb::Taken<N>(decl, h.data()));
}

// The module's state. The MACD classes keep the pair's decayed sums and row
// count, the signal line's sums and, for the sign count, the histogram's
// window of signs (W here is window_hist); their restore checks are their
// own (set_state below). One window of a two-window operator keeps a ring,
// validity ring, valid counts, running sum and sum of squares and, for the
// order statistics (use_sorted), each column's live values sorted; its head
// and count are checked as a window's counters, not by the scalars here.
constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
// The order of extents follows how the kernels walk the memory. Rings are (window, columns), so
// one row of all columns is contiguous for the per-row update; sorted_data is (columns, window),
// so one column's sorted run is contiguous and starts at j * window.
constexpr st::ArrayDecl kArrays[] = {
    {"S_slow", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"Z_slow", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"S_fast", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"Z_fast", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"S_signal", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"Z_signal", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"hist_sign_ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"hist_valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"hist_running_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"hist_valid_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"running_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_sq", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"sorted_data", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"sorted_lens", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"count", st::Range::non_negative},
                                       {"hist_pos", st::Range::up_to_window},
                                       {"hist_count", st::Range::up_to_window}};
const st::Layout kLayout{kArrays, kScalars};

// Every key of a MACD state in the order a state reports them: the pair's
// averages and row count, the signal line's sums, the histogram's window.
constexpr const char* kMacdKeys[] = {
    "S_slow",           "Z_slow",   "S_fast",         "Z_fast",          "count",
    "S_signal",         "Z_signal", "hist_sign_ring", "hist_valid_ring", "hist_running_sum",
    "hist_valid_count", "hist_pos", "hist_count"};
constexpr std::span<const char* const> kAllKeys(kMacdKeys);
// The groups are cut by position: keys 0 to 4 are the pair with its row count, 5 and 6 the signal
// sums, and the rest the sign window. Inserting or moving a key shifts each slice taken from
// kAllKeys, including the ones in the levels below and in macd_operator.
constexpr auto kPairKeys = kAllKeys.first(5), kSignalKeys = kAllKeys.subspan(5, 2);

// The class levels: the pair (the base, which owns the row buffers), the
// signal line, and the signal line with the histogram's window, whose slot
// and count index window_hist rather than the window.
constexpr const char* kMacdBuffers[] = {"_output_buf", "_macd_buf"};
constexpr sb::WindowCounter kHistCounters[] = {
    {"hist_pos", st::Range::up_to_window, "_window_hist", true},
    {"hist_count", st::Range::up_to_window, "_window_hist"}};
const sb::StateLevel kPairLevel{kLayout, kPairKeys, kPairKeys, {}, kMacdBuffers};
const sb::StateLevel kSignalLevel{kLayout, kSignalKeys, kAllKeys.first(7)};
const sb::StateLevel kCountLevel{kLayout, kAllKeys.subspan(5), kAllKeys, kHistCounters};

// Keys are written without the leading underscore, so that "macd_buf" here reaches the _macd_buf
// that __init__ sets and the layout's key names can be used unchanged.
nb::object attr(nb::handle self, const char* key) {
    return nb::getattr(self, sb::attr_of(key).c_str());
}

// The weight of a new value in a mean of the span (2 / (span + 1)), kept as
// _alpha_<which>; its complement is kept as _lambda_<which>.
double rate_of(nb::handle span) { return 2.0 / ((double)rp::int64_of(span) + 1.0); }

// Builds the class that owns the fast and slow means. The derived operators reach it in two ways:
// their __init__ calls this one before adding signal state, and their compute calls _update_macd,
// which leaves the row's MACD values in _macd_buf for the next stage.
nb::object macd_base(nb::module_& m) {
    const char* q = "_MacdBase";
    nb::dict ns;
    nb::object base_init = ew::rotation_base().attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle fast_window,
                    nb::handle window_fast, nb::kwargs kwargs) {
            // window_fast is an alias that wins over fast_window whenever it is given. With the
            // default fast_window of 12 and window_fast=8, the fast span is 8.
            nb::handle fast = window_fast.is_none() ? fast_window : window_fast;
            // The spans are checked ahead of the base constructor and the allocations, so an
            // unacceptable one is refused before this method has set anything on the instance.
            sb::check_bounded(window, "Window");
            sb::check_bounded(fast, "fast_window");
            rp::call_base_init(base_init, self, n_alloc, kwargs);
            nb::setattr(self, "window", window);
            nb::setattr(self, "_fast_window", fast);
            // A span of 26 gives a weight of 2 / 27, about 0.074, and a span of 12 gives 2 / 13,
            // about 0.154. The shorter span has the larger weight and so follows new values
            // faster.
            const double a_slow = rate_of(window), a_fast = rate_of(fast);
            nb::setattr(self, "_alpha_slow", nb::float_(a_slow));
            nb::setattr(self, "_alpha_fast", nb::float_(a_fast));
            nb::setattr(self, "_lambda_slow", nb::float_(1.0 - a_slow));
            nb::setattr(self, "_lambda_fast", nb::float_(1.0 - a_fast));
            // first(4) picks the four sum arrays and leaves out the fifth pair key, count, which
            // is a scalar and is set a few lines below.
            sb::allocate(self, kLayout, kPairKeys.first(4), window, n_alloc);
            // The buffer starts with undefined contents, because each pair update overwrites it
            // before the line or signal stage reads it. It is working space for one row and not
            // one of the state keys.
            nb::setattr(self, "_macd_buf", bp::numpy().attr("empty")(n_alloc, "float64"));
            nb::setattr(self, "_count", nb::int_(0));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("fast_window").none() = 12,
        nb::arg("window_fast").none() = nb::none(), nb::arg("kwargs"));
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = const_property(m, q, "min_periods", 1);
    // Runs one row through pair_update_entry using the instance's own arrays, writes the MACD
    // values into _macd_buf and then counts the row. If the entry raises, the count stays where it
    // was.
    ns["_update_macd"] = ew::method(
        m, q, "_update_macd",
        [](nb::handle self, nb::handle x) {
            nb::object rc = run_entry(
                pair_update_entry, kPairArgs,
                {nb::borrow(x), attr(self, "S_slow"), attr(self, "Z_slow"), attr(self, "S_fast"),
                 attr(self, "Z_fast"), attr(self, "macd_buf"), attr(self, "alpha_slow"),
                 attr(self, "lambda_slow"), attr(self, "alpha_fast"), attr(self, "lambda_fast"),
                 attr(self, "n_alloc")});
            // The count is a Python integer, so adding through the Python API has no upper limit
            // to overflow. PyNumber_Add returns a new reference, which steal takes over without
            // raising its count again, or null with an exception set, which is turned into a C++
            // throw.
            PyObject* next = PyNumber_Add(nb::getattr(self, "_count").ptr(), nb::int_(1).ptr());
            if (!next) throw nb::python_error();
            nb::setattr(self, "_count", nb::steal(next));
            return rc;
        },
        nb::arg("x").none());
    // Checked whole before anything is written: a refused restore leaves the
    // instance as it was.
    sb::level_state_methods(m, q, ns, nb::none(), kPairLevel);
    sb::state_methods(m, q, ns, {"checkpoint", "recover"});
    // Returns an elementwise mask with one entry per instrument, true where both weights are above
    // the floor. This is the same weight condition the kernel uses, but without its test of the
    // current value, so an instrument can be ready and still output NaN on a missing row.
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object floor = nb::float_(em::kWeightFloor);
        nb::object a = attr(self, "Z_slow").attr("__gt__")(floor);
        nb::object b = attr(self, "Z_fast").attr("__gt__")(floor);
        return a.attr("__and__")(b);
    });
    return define_class(m, q, ew::rotation_base(), ns,
                        "Base for MACD rotations using skip-and-renormalize EWMA internally.");
}

// The constructor parameters after (window, N_alloc): the spans, then the
// aliases that take precedence when given.
constexpr sb::Defaulted kFast{"fast_window", 12}, kSignalSpan{"signal_window", 9},
    kHistSpan{"window_hist", 5}, kFastAlias{"window_fast", 0, true},
    kSignalAlias{"window_signal", 0, true};
constexpr sb::Defaulted kLineParams[] = {kFast, kFastAlias};
// macd_operator reads these by index. The aliases must stay the last two entries, fast before
// signal, and signal_window must stay at index 1.
constexpr sb::Defaulted kSignalParams[] = {kFast, kSignalSpan, kFastAlias, kSignalAlias};
// window_hist sits at index 2, ahead of the aliases, so that the positions counted from the end
// are the same here as in kSignalParams.
constexpr sb::Defaulted kCountParams[] = {kFast, kSignalSpan, kHistSpan, kFastAlias, kSignalAlias};

// The end of an operator's declaration: batch_reference, the class `q`
// under `base` made from `ns`, and its family table entry (a factory over
// the constructor parameters `params`, the schema of the module attribute
// named and the subfamily).
template <std::size_t N>
void define_operator(nb::module_& m, nb::handle base, const char* q, nb::dict ns,
                     const sb::Defaulted (&params)[N], nb::dict table, const char* schema,
                     const char* family) {
    // batch_reference has to be in the namespace before the next line, since the class is created
    // from ns.
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    define_class(m, q, base, ns);
    nb::dict entry;
    entry["factory"] = sb::factory(m, q, params);
    // The schema is read from the module at this moment, so the module body must have set that
    // attribute before it defines an operator.
    entry["schema"] = m.attr(schema);
    entry["subfamily"] = family;
    table[q] = entry;
}

// What an operator outputs: the MACD line, its signal line, the histogram
// (MACD less signal) or the windowed count of the histogram's signs.
enum class Output { macd, signal, histogram, sign_count };

// The signal line's row on the instance's MACD values; the sign count's
// advances the histogram's slot after it.
nb::object signal_row(Output kind, nb::handle self, nb::handle output_buf) {
    // The MACD values come from _macd_buf, so _update_macd must already have run for this row;
    // otherwise the signal mean would take in the previous row a second time.
    nb::object mb = attr(self, "macd_buf"), S = attr(self, "S_signal"), Z = attr(self, "Z_signal");
    nb::object a = attr(self, "alpha_signal"), l = attr(self, "lambda_signal");
    nb::object n = attr(self, "n_alloc"), out = nb::borrow(output_buf);
    if (kind != Output::sign_count) {
        auto entry = kind == Output::signal ? &signal_entry<false> : &signal_entry<true>;
        return run_entry(entry, kSignalArgs, {mb, S, Z, out, a, l, n});
    }
    // The window, slot and count are read once into plain integers. The kernel and the advance
    // below then work from the same values.
    const std::int64_t w = rp::int64_of(attr(self, "window_hist"));
    const std::int64_t pos = rp::int64_of(attr(self, "hist_pos"));
    const std::int64_t count = rp::int64_of(attr(self, "hist_count"));
    // The entry returns 0 or raises: the slot advances after a row it ran.
    run_entry(sign_sum_entry, kSignSumArgs,
              {mb, S, Z, attr(self, "hist_sign_ring"), attr(self, "hist_valid_ring"),
               attr(self, "hist_running_sum"), attr(self, "hist_valid_count"), out, a, l, n,
               nb::int_(w), nb::int_(pos), nb::int_(count)});
    // The slot wraps at window_hist: with a window of 5, slot 4 is followed by slot 0.
    nb::setattr(self, "_hist_pos", nb::int_((pos + 1) % w));
    // The count stops at the window length. Reaching w is what tells sign_sum_row that the slot it
    // is about to write holds a row that must leave.
    if (count < w) nb::setattr(self, "_hist_count", nb::int_(count + 1));
    return nb::int_(0);
}

// An operator of the family: __init__ over its spans (fast_window[,
// signal_window[, window_hist]], then the aliases), compute (the pair
// updated with the row, then the line's or the signal's row on its MACD
// values) and, above the line, the signal level's state methods.
template <std::size_t N>
void macd_operator(nb::module_& m, nb::handle base, nb::dict table, const char* q, Output kind,
                   const sb::Defaulted (&params)[N], const char* schema) {
    const bool line = kind == Output::macd, counts = kind == Output::sign_count;
    nb::dict ns = sb::operator_ns(q);
    nb::object base_init = nb::borrow(base).attr("__init__");
    // (fast_window[, signal_window[, window_hist]], window_fast[, window_signal])
    auto init = [base_init, counts, line](nb::handle self, nb::handle window, nb::handle n_alloc,
                                          const auto& a) {
        // The parameters arrive in the order of the params table, so the aliases are found from
        // the end. The signal and histogram operators have four, with aliases at 2 and 3; the sign
        // count has five, with window_hist at 2 and aliases at 3 and 4; the plain line has
        // fast_window at 0 and its alias at 1.
        const std::size_t last = a.size() - 1;
        if (line) return (void)base_init(self, window, n_alloc, a[0], a[last]);
        nb::handle sig = a[last].is_none() ? a[1] : a[last];
        nb::handle window_hist = counts ? a[2] : nb::none();
        // The base constructor receives fast_window and its alias as they came and settles which
        // one wins. It also allocates the pair's sums, so what follows adds the signal state
        // alone.
        base_init(self, window, n_alloc, a[0], a[last - 1]);
        sb::check_bounded(sig, "signal_window");
        if (counts) sb::check_bounded(window_hist, "window_hist");
        nb::setattr(self, "_signal_window", sig);
        if (counts) nb::setattr(self, "_window_hist", window_hist);
        const double alpha = rate_of(sig);
        nb::setattr(self, "_alpha_signal", nb::float_(alpha));
        nb::setattr(self, "_lambda_signal", nb::float_(1.0 - alpha));
        // The window handed over is window_hist, which sizes the sign rings of the counting
        // operator. The signal and histogram operators pass None, because neither of their two
        // arrays has a window extent.
        sb::allocate(self, kLayout, counts ? kAllKeys.subspan(5) : kSignalKeys, window_hist,
                     n_alloc);
    };
    ns["__init__"] = sb::init_method(m, q, params, init);
    ns["compute"] = ew::compute_method(
        m, q, nullptr,
        [kind, line](nb::handle self, nb::handle args, nb::handle, nb::handle out,
                     nb::handle) -> nb::object {
            // The sign count's counts are checked before
            // the pair steps, so a row they refuse
            // writes nothing.
            if (kind == Output::sign_count) {
                const auto v = bp::BufferView::take(attr(self, "hist_valid_count"),
                                                    bp::BufferView::Kind::i64, "hist_valid_count");
                rp::check_counts(v.i64(), v.total(), "hist_valid_count");
            }
            // The update is looked up on the instance and called as a Python method, and a nonzero
            // status ends the row before the signal stage touches its own sums.
            nb::object rc = self.attr("_update_macd")(ew::item(args, 0));
            if (rp::int64_of(rc) != 0) return rc;
            if (!line) return signal_row(kind, self, out);
            // Assigning through an Ellipsis index copies the values into the caller's array.
            // Returning or rebinding _macd_buf would leave the caller's output unwritten and
            // expose a buffer that the next row overwrites.
            out[nb::borrow(Py_Ellipsis)] = nb::getattr(self, "_macd_buf");
            return nb::int_(0);
        });
    // The whole state, the pair's and the signal's, is checked before
    // anything is written.
    if (!line) sb::level_state_methods(m, q, ns, base, counts ? kCountLevel : kSignalLevel);
    define_operator(m, base, q, ns, params, table, schema, "macd");
}

// ------------------------------------------------------------------ two-window deltas

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using sb::text_of;

// Smallest (or largest) valid live value of each column by a scan of the
// ring; infinite values are ordinary values, so the search starts from the
// infinities and a found flag tells an empty window.
template <bool minimum>
void extreme_scan(const double* ring, const std::uint8_t* valid, double* out, std::int64_t n,
                  std::int64_t w, std::int64_t head, std::int64_t eff) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        double acc = minimum ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
        bool found = false;
        for (std::int64_t k = 0; k < eff; ++k) {
            // head names the next slot to write, so the eff live rows are the ones just behind it,
            // visited oldest first. With w = 5, head = 7 and eff = 3 the start is 2 + 5 - 3 = 4,
            // and the rows read are 4, 0 and 1. Adding w keeps the sum from going negative,
            // provided eff is at most w.
            const std::int64_t r = ((head % w) + w - eff + k) % w;
            const std::int64_t c = r * n + i;
            if (valid[c] != 1) continue;
            const double v = ring[c];
            if (!found || (minimum ? v < acc : v > acc)) acc = v;
            found = true;
        }
        // The flag separates two cases that leave the same acc: a minimum over a window of nothing
        // but positive infinities is a real infinity, whereas a window without valid values gives
        // NaN.
        out[i] = found ? acc : kNaN;
    }
}

// Turns an infinite difference, such as the one left by an infinite sample in a single window,
// into NaN, so the delta kernels output a finite number or NaN.
double finite_or_nan(double d) noexcept { return std::isfinite(d) ? d : kNaN; }

// Sample standard deviation from running totals, dividing by n - 1. The caller must make sure that
// n is at least 2; delta_row does so through its minimum count. Values 1, 2 and 3 give sum 6 and
// sum of squares 14, so the variance is (14 - 12) / 2 = 1 and the result is 1.
double sample_std(double sum, double sum_sq, double n) noexcept {
    const double mean = sum / n;
    double var = (sum_sq - mean * n * mean) / (n - 1.0);
    // For nearly equal values the two terms almost cancel, and rounding can leave a tiny negative
    // variance whose square root would be NaN. Clamping yields 0 for such a window.
    if (var < 0.0) var = 0.0;
    return std::sqrt(var);
}

using Kind = bp::BufferView::Kind;

using sb::need;

// The instance arrays of one _RollingWindowState, checked against its
// window and column count before any kernel reads them.
struct WinState {
    // w and n are the window length and the column count. head counts on without wrapping, and
    // readers reduce it modulo w; count is the number of rows held and stops at w.
    std::int64_t w = 0, n = 0, head = 0, count = 0;
    bool sorted = false;
    bp::BufferView ring, valid, nobs, sum, sum_sq, sorted_data, sorted_lens;

    explicit WinState(nb::handle self) {
        w = rp::int64_of(nb::getattr(self, "window"));
        n = rp::int64_of(nb::getattr(self, "n_alloc"));
        head = rp::int64_of(nb::getattr(self, "head"));
        count = rp::int64_of(nb::getattr(self, "count"));
        sorted = bp::truthy(nb::getattr(self, "use_sorted"));
        // The update steps head by one: it must leave room for that step.
        if (w < 1 || n < 0 || head < 0 || head == INT64_MAX || count < 0 || count > w)
            bp::raise(bp::ValueError(), "window state counters out of range");
        // Each array by its attribute, named so in errors.
        auto take = [self](const char* key, Kind kind, int ndim = 1) {
            return bp::BufferView::take(nb::getattr(self, key), kind, key, ndim);
        };
        ring = take("ring", Kind::f64, 2);
        valid = take("valid_ring", Kind::u8, 2);
        nobs = take("nobs", Kind::i64);
        sum = take("running_sum", Kind::f64);
        sum_sq = take("running_sum_sq", Kind::f64);
        // The match must be exact in both dimensions, not merely large enough, because the kernels
        // compute cells as row * n + column. A wider array would have a different stride and be
        // read at the wrong places.
        for (const bp::BufferView* b : {&ring, &valid})
            if (b->shape(0) != w || b->shape(1) != n)
                bp::raise(bp::ValueError(), "ring shape does not match (window, n_alloc)");
        need(nobs, n, "nobs");
        need(sum, n, "running_sum");
        need(sum_sq, n, "running_sum_sq");
        // The sorted arrays are looked up only for a window that uses them, so a mean or std
        // window is not asked for them.
        if (sorted) {
            sorted_data = take("sorted_data", Kind::f64, 2);
            sorted_lens = take("sorted_lens", Kind::i64);
            if (sorted_data.shape(0) != n || sorted_data.shape(1) != w)
                bp::raise(bp::ValueError(), "sorted_data shape does not match (n_alloc, window)");
            need(sorted_lens, n, "sorted_lens");
        }
    }
    // Packs the checked arrays for the core's kernels. head is reduced to a slot number here, and
    // null sorted pointers stand for a window that keeps no sorted runs. The pointers are taken
    // from this object's views, so the WinState should stay alive while the result is in use.
    dv::Stats stats() const {
        return {{ring.f64(), valid.u8(), sum.f64(), nobs.i64(), n, w, head % w, count},
                sum_sq.f64(),
                sorted ? sorted_data.f64() : nullptr,
                sorted ? sorted_lens.i64() : nullptr};
    }
};

// Column j's valid live values sorted into `dst`; returns their count.
std::int64_t live_sorted(const WinState& s, std::int64_t j, double* dst) {
    // dst must have room for w values, since each live row may be valid. The walk covers the same
    // slots as extreme_scan, and because the result is sorted, their order does not affect it.
    const std::int64_t eff = std::min(s.count, s.w);
    std::int64_t len = 0;
    for (std::int64_t k = 0; k < eff; ++k) {
        const std::int64_t r = (s.head % s.w + s.w - eff + k) % s.w;
        if (s.valid.u8()[r * s.n + j] == 1) dst[len++] = s.ring.f64()[r * s.n + j];
    }
    std::sort(dst, dst + len);
    return len;
}

// The state of one window of a two-window operator, in public attributes.
constexpr const char* kWindowKeys[] = {"ring",           "valid_ring",  "nobs",       "running_sum",
                                       "running_sum_sq", "sorted_data", "sorted_lens"};
const sb::PublicState kWindowState{"_RollingWindowState",
                                   kLayout,
                                   std::span(kWindowKeys).first(5),
                                   "use_sorted",
                                   std::span(kWindowKeys).subspan(5),
                                   "_rebuild_sorted"};

// Builds the Python class for one window. The state lives in its public attributes, and each
// method makes a new WinState from them, so arrays that were replaced between calls, for instance
// by a restore, are checked again before a kernel uses them.
nb::object rolling_window_state(nb::module_& m) {
    const char* q = "_RollingWindowState";
    nb::dict ns = sb::public_state(m, kWindowState);
    ns["update"] = ew::method(
        m, q, "update",
        [](nb::handle self, nb::handle x) {
            WinState s(self);
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            need(vx, s.n, "x");
            const dv::Stats st = s.stats();
            rp::run_row_unlocked(s.n, [&] { dv::stat_insert(st, vx.f64()); });
            // The counters move after the row has been inserted, because the insertion needs the
            // old head as its slot and the old count to know whether a row leaves. The WinState
            // holds copies, so the new values have to be written back to the instance.
            nb::setattr(self, "head", nb::int_(s.head + 1));
            nb::setattr(self, "count", nb::int_(std::min(s.count + 1, s.w)));
            return 0;
        },
        nb::arg("x").none());
    ns["median"] = ew::method(
        m, q, "median",
        [](nb::handle self, nb::handle j_obj) {
            WinState s(self);
            const std::int64_t j = rp::int64_of(j_obj);
            if (j < 0 || j >= s.n) bp::raise(PyExc_IndexError, "column index out of range");
            // With sorted runs the median is read straight from column j's stretch of sorted_data.
            // Without them the live values are gathered and sorted in a temporary, which leaves
            // the state untouched but costs a sort per call. Both ways give NaN for a column
            // without valid values.
            if (s.sorted) {
                const std::int64_t len = dv::held(s.sorted_lens.i64()[j], s.w);
                return len <= 0 ? kNaN : dv::median_of_sorted(s.sorted_data.f64() + j * s.w, len);
            }
            std::vector<double> vals((std::size_t)s.w);
            const std::int64_t len = live_sorted(s, j, vals.data());
            return len == 0 ? kNaN : dv::median_of_sorted(vals.data(), len);
        },
        nb::arg("j").none(), "Compute median over the valid subset of ticker j's window.");
    // Makes the three all-column methods from one body. The code is 0 for the minimum, 1 for the
    // maximum and 2 for the median, and goes unchanged to the core when the window keeps sorted
    // runs. Otherwise the extremes scan the ring and the median goes column by column.
    auto order_stat = [&m, q](const char* name, int code) {
        return ew::method(
            m, q, name,
            [code](nb::handle self, nb::handle scratch) {
                WinState s(self);
                auto out = bp::BufferView::take(scratch, Kind::f64, "scratch");
                need(out, s.n, "scratch");
                if (s.sorted) {
                    dv::sorted_output(s.sorted_data.f64(), s.sorted_lens.i64(), out.f64(), s.n, s.w,
                                      code);
                } else if (code < 2) {
                    auto scan = code == 0 ? &extreme_scan<true> : &extreme_scan<false>;
                    scan(s.ring.f64(), s.valid.u8(), out.f64(), s.n, s.w, s.head, s.count);
                } else {
                    // The method is fetched once and then called for each column. It is fetched
                    // through the instance, so a subclass that overrides median also changes
                    // median_all on this path.
                    nb::object med = self.attr("median");
                    for (std::int64_t j = 0; j < s.n; ++j) out.f64()[j] = ew::double_of(med(j));
                }
            },
            nb::arg("scratch").none());
    };
    ns["median_all"] = order_stat("median_all", 2);
    ns["min_all"] = order_stat("min_all", 0);
    ns["max_all"] = order_stat("max_all", 1);
    ns["_rebuild_sorted"] = ew::method(m, q, "_rebuild_sorted", [](nb::handle self) {
        WinState s(self);
        if (!s.sorted) return;
        // The ring and its flags are the source and the sorted runs are derived from them, so each
        // run can be rewritten in full. Cells beyond the new length keep their old contents, and
        // sorted_lens is what marks where a run ends.
        for (std::int64_t j = 0; j < s.n; ++j)
            s.sorted_lens.i64()[j] = live_sorted(s, j, s.sorted_data.f64() + j * s.w);
    });
    return define_class(m, q, bp::resolve("builtins.object"), ns,
                        "Holds ring buffer + skip-and-renormalize accumulators for one window.");
}

// Tells delta_row how to read its inputs: running sums for mean_mean, sums with sums of squares
// for std_std, and finished statistics for general. In the general case the counts serve only to
// mask columns.
enum class Kinds { mean_mean, std_std, general };

// Writes one output row of first window minus second. b1 and b2 are read for std_std alone, so the
// other kinds may pass null for them.
void delta_row(Kinds k, const double* x, const double* a1, const double* b1, const std::int64_t* n1,
               const double* a2, const double* b2, const std::int64_t* n2, double* out,
               std::int64_t n) noexcept {
    for (std::int64_t j = 0; j < n; ++j) {
        // A sample standard deviation needs two values for its n - 1 divisor, while the other
        // statistics need one. Testing the counts first also keeps the divisions below away from
        // zero.
        const std::int64_t least = k == Kinds::std_std ? 2 : 1;
        // A column whose current value is missing gives NaN even when both windows still hold
        // enough valid samples, as the MACD line does.
        if (n1[j] < least || n2[j] < least || rl::missing(x[j])) {
            out[j] = kNaN;
            continue;
        }
        double d;
        if (k == Kinds::mean_mean) {
            // A sum of 10 over 4 samples and a sum of 6 over 3 give 2.5 - 2.0 = 0.5. Each window
            // divides by its own valid count, so gaps may leave the two with different divisors.
            d = a1[j] / (double)n1[j] - a2[j] / (double)n2[j];
        } else if (k == Kinds::std_std) {
            d = sample_std(a1[j], b1[j], (double)n1[j]) - sample_std(a2[j], b2[j], (double)n2[j]);
        } else {
            if (std::isnan(a1[j]) || std::isnan(a2[j])) {
                out[j] = kNaN;
                continue;
            }
            d = a1[j] - a2[j];
        }
        out[j] = finite_or_nan(d);
    }
}

// Reads the kind from the instance, which lets the subclass attributes set by delta_operator
// override the base defaults. The result points at one of the static names and so outlives the
// temporary string; an unknown kind becomes the empty string.
const char* stat_kind(nb::handle self, const char* attr_name) {
    static const char* const kinds[] = {"mean", "std", "median", "min", "max"};
    const std::string k = text_of((nb::getattr(self, attr_name)));
    for (const char* known : kinds)
        if (k == known) return known;
    return "";
}

// These are the order statistics, the kinds whose windows are created with sorted runs.
bool sorted_kind(const std::string& k) { return k == "median" || k == "min" || k == "max"; }

// Fills scratch with one statistic per column. The order statistics go through the window's own
// methods; mean and std are worked out here from the running totals.
void compute_stat(nb::handle w, const std::string& kind, nb::handle scratch) {
    if (kind == "min") {
        w.attr("min_all")(scratch);
    } else if (kind == "max") {
        w.attr("max_all")(scratch);
    } else if (kind == "median") {
        w.attr("median_all")(scratch);
    } else if (kind == "mean" || kind == "std") {
        WinState s(w);
        auto out = bp::BufferView::take(scratch, Kind::f64, "scratch");
        need(out, s.n, "scratch");
        for (std::int64_t i = 0; i < s.n; ++i) {
            const double c = (double)s.nobs.i64()[i];
            // An empty column divides by 1 in place of 0. The number it produces does not reach
            // the output, since delta_row writes NaN wherever the valid count is below 1.
            const double d = c > 0 ? c : 1.0;
            if (kind == "mean") {
                out.f64()[i] = s.sum.f64()[i] / d;
            } else {
                const double mean = s.sum.f64()[i] / d;
                // With fewer than two samples the variance is NaN. It passes through the clamp
                // below, because NaN < 0 is false, and delta_row then turns the column into NaN.
                double v = c > 1.0 ? (s.sum_sq.f64()[i] - c * mean * mean) / (c - 1.0) : kNaN;
                if (v < 0.0) v = 0.0;
                out.f64()[i] = std::sqrt(v);
            }
        }
    }
}

// The windows of a two-window operator, and the row buffers its resize remakes.
constexpr const char* kDeltaWindows[] = {"w1", "w2"};
constexpr const char* kDeltaBuffers[] = {"_output_buf", "_scratch1", "_scratch2"};

// Builds the base of the two-window operators. An instance holds two independent
// _RollingWindowState objects that are fed the same rows, and a subclass says through two class
// attributes which statistic each of them supplies.
nb::object delta_base(nb::module_& m, nb::handle state_cls) {
    const char* q = "_TwoWindowDeltaBase";
    nb::dict ns;
    // Defaults for the two statistics; delta_operator sets both again in each subclass.
    ns["_stat_w1_kind"] = "mean";
    ns["_stat_w2_kind"] = "mean";
    nb::object base_init = ew::rotation_base().attr("__init__");
    nb::object cls = nb::borrow(state_cls);
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init, cls](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle window2,
                         nb::kwargs kwargs) {
            sb::check_bounded(window, "Window");
            sb::check_bounded(window2, "Window2");
            rp::call_base_init(base_init, self, n_alloc, kwargs);
            nb::setattr(self, "window", window);
            nb::setattr(self, "_window2", window2);
            nb::handle np_ = bp::numpy();
            nb::setattr(self, "_scratch1", np_.attr("empty")(n_alloc, "float64"));
            nb::setattr(self, "_scratch2", np_.attr("empty")(n_alloc, "float64"));
            // The kind is read while the window is being built, because it decides whether the
            // window carries sorted arrays. Changing the attribute on a live instance later would
            // not add or remove them.
            nb::setattr(self, "_w1",
                        cls(window, n_alloc, sorted_kind(stat_kind(self, "_stat_w1_kind"))));
            nb::setattr(self, "_w2",
                        cls(window2, n_alloc, sorted_kind(stat_kind(self, "_stat_w2_kind"))));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("window2").none() = 5,
        nb::arg("kwargs"));
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = const_property(m, q, "min_periods", 1);
    ns["compute"] = ew::compute_method(
        m, q, nullptr,
        [](nb::handle self, nb::handle args, nb::handle, nb::handle output_buf,
           nb::handle) -> nb::object {
            nb::object x = ew::item(args, 0);
            nb::object w1 = nb::getattr(self, "_w1"), w2 = nb::getattr(self, "_w2");
            // Both windows take the row before either status is looked at, so a nonzero first
            // status does not leave the second window a row behind.
            nb::object rc1 = w1.attr("update")(x);
            nb::object rc2 = w2.attr("update")(x);
            if (rp::int64_of(rc1) != 0) return rc1;
            if (rp::int64_of(rc2) != 0) return rc2;
            const std::string k1 = stat_kind(self, "_stat_w1_kind");
            const std::string k2 = stat_kind(self, "_stat_w2_kind");
            // These views are made after the updates, since a WinState copies head and count when
            // it is built. The current row is therefore part of both statistics.
            WinState s1(w1), s2(w2);
            const std::int64_t n = rp::int64_of(nb::getattr(self, "_n_alloc"));
            auto vx = bp::BufferView::take(x, Kind::f64, "x");
            auto vo = bp::BufferView::take(output_buf, Kind::f64, "output_buf");
            need(vx, n, "x");
            need(vo, n, "output_buf");
            // The loop below runs over the operator's own column count while the arrays belong to
            // the windows, so each window must be at least that wide.
            if (s1.n < n || s2.n < n) bp::raise(bp::ValueError(), "window state narrower than row");
            // Mean with mean and std with std are computed straight from the running totals. The
            // other pairings, such as min with median, first write a finished statistic per window
            // into the scratch rows and then subtract those.
            if (k1 == "mean" && k2 == "mean") {
                delta_row(Kinds::mean_mean, vx.f64(), s1.sum.f64(), nullptr, s1.nobs.i64(),
                          s2.sum.f64(), nullptr, s2.nobs.i64(), vo.f64(), n);
            } else if (k1 == "std" && k2 == "std") {
                delta_row(Kinds::std_std, vx.f64(), s1.sum.f64(), s1.sum_sq.f64(), s1.nobs.i64(),
                          s2.sum.f64(), s2.sum_sq.f64(), s2.nobs.i64(), vo.f64(), n);
            } else {
                // Each window has its own scratch row because both statistics must exist at the
                // same time for the subtraction.
                nb::object sc1 = nb::getattr(self, "_scratch1");
                nb::object sc2 = nb::getattr(self, "_scratch2");
                compute_stat(w1, k1, sc1);
                compute_stat(w2, k2, sc2);
                auto v1 = bp::BufferView::take(sc1, Kind::f64, "_scratch1");
                auto v2 = bp::BufferView::take(sc2, Kind::f64, "_scratch2");
                need(v1, n, "_scratch1");
                need(v2, n, "_scratch2");
                delta_row(Kinds::general, vx.f64(), v1.f64(), nullptr, s1.nobs.i64(), v2.f64(),
                          nullptr, s2.nobs.i64(), vo.f64(), n);
            }
            return nb::int_(0);
        });
    ns["_compute_stat"] = ew::method(
        m, q, "_compute_stat",
        [](nb::handle, nb::handle w, nb::handle kind, nb::handle scratch) {
            compute_stat(w, text_of((kind)), scratch);
        },
        nb::arg("w").none(), nb::arg("kind").none(), nb::arg("scratch").none());
    // Both windows or neither: when the second refuses its state, the first
    // is put back as it was.
    sb::member_state_methods(m, q, ns, kDeltaWindows, kDeltaBuffers);
    sb::state_methods(m, q, ns, {"checkpoint", "recover"});
    // An instrument is ready once each window holds at least one valid sample. The comparison runs
    // over the whole nobs arrays and gives a mask with one entry per column.
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object a = nb::getattr(nb::getattr(self, "_w1"), "nobs").attr("__ge__")(1);
        nb::object b = nb::getattr(nb::getattr(self, "_w2"), "nobs").attr("__ge__")(1);
        return a.attr("__and__")(b);
    });
    return define_class(m, q, ew::rotation_base(), ns,
                        "Base for Pattern 5 two-window delta rotations: stat(W1) - stat(W2).");
}

constexpr sb::Defaulted kDeltaParams[] = {{"window2", 5}};

// An operator is the shared base plus two kind names. The names go into the class namespace, where
// the base's constructor and compute find them through the instance, so no computing code is added
// here.
void delta_operator(nb::module_& m, nb::handle base, nb::dict table, const char* q, const char* k1,
                    const char* k2) {
    nb::dict ns = sb::operator_ns(q);
    ns["_stat_w1_kind"] = k1;
    ns["_stat_w2_kind"] = k2;
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] =
        sb::init_method(m, q, kDeltaParams,
                        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                                    const auto& a) { base_init(self, window, n_alloc, a[0]); });
    // Two samples are the least that delta_row accepts for std_std, so the advertised minimum is
    // raised from the base's 1 to match.
    if (std::string(k1) == "std" && std::string(k2) == "std") {
        ns["min_periods"] = const_property(m, q, "min_periods", 2);
    }
    define_operator(m, base, q, ns, kDeltaParams, table, "_WINDOW_WINDOW2_SCHEMA", "pairspan");
}

// ------------------------------------------------------------------ module-level window kernels

struct Dims {
    std::int64_t n, w;
};

// Unlike columns(), this refuses a negative N instead of treating it as zero columns. The window
// is bounded here as well, before callers multiply it by n to size the rings.
Dims dims_of(std::int64_t n, std::int64_t w) {
    if (n < 0 || w < 1 || w > kMaxWindow)
        bp::raise(bp::ValueError(),
                  bp::Message() << "invalid N=" << (long long)n << " or W=" << (long long)w);
    return {n, w};
}

// The window entry points' parameters, as the Python forms pass them.
constexpr sb::ArgDecl kRingArgs[] = {{"x", kF},      {"ring", kRing}, {"valid_ring", kFlags},
                                     {"rsum", kF},   {"rsumsq", kF},  {"nobs", kI},
                                     {"N", kInt},    {"W", kInt},     {"pos", kInt},
                                     {"count", kInt}};
// Compared with kRingArgs, the two sorted arrays are inserted at positions 6 and 7, which moves
// the four integers to 8 to 11.
constexpr sb::ArgDecl kSortedRingArgs[] = {
    {"x", kF},      {"ring", kRing}, {"valid_ring", kFlags}, {"rsum", kF},
    {"rsumsq", kF}, {"nobs", kI},    {"sorted_data", kRing}, {"sorted_lens", kI},
    {"N", kInt},    {"W", kInt},     {"pos", kInt},          {"count", kInt}};
constexpr sb::ArgDecl kScanArgs[] = {
    {"ring", kRing}, {"valid_ring", kFlags}, {"out", kF},        {"N", kInt},
    {"W", kInt},     {"head", kInt},         {"eff_count", kInt}};
constexpr sb::ArgDecl kSortedStatArgs[] = {
    {"sorted_data", kRing}, {"sorted_lens", kI}, {"out", kF}, {"N", kInt}, {"W", kInt},
    {"stat_code", kInt}};
// x, a1[, b1], n1, a2[, b2], n2, out, N, W1, W2, by position
constexpr sb::ArgDecl kDeltaArgs[] = {{"x", kF},     {"stat1", kF}, {"nobs1", kI},
                                      {"stat2", kF}, {"nobs2", kI}, {"out", kF},
                                      {"N", kInt},   {"W1", kAny},  {"W2", kAny}};
// Each sum of squares follows its sum, so from the first nobs onward the positions differ from
// kDeltaArgs; delta_entry works out both arrangements.
constexpr sb::ArgDecl kStdDeltaArgs[] = {
    {"x", kF},     {"stat1", kF}, {"rsumsq1", kF}, {"nobs1", kI}, {"stat2", kF}, {"rsumsq2", kF},
    {"nobs2", kI}, {"out", kF},   {"N", kInt},     {"W1", kAny},  {"W2", kAny}};

// A row into a window of accumulators (kRingArgs), and into its sorted runs
// too when given (kSortedRingArgs).
template <bool sorted>
nb::int_ update_ring_entry(const sb::TakenArgs& a) {
    // The arrays come first in both tables, so one offset for the integers covers both forms: 6
    // without the sorted arrays and 8 with them.
    constexpr std::size_t at = sorted ? 8 : 6;  // N, W, pos, count
    const Dims d = dims_of(a.integer(at), a.integer(at + 1));
    const std::int64_t pos = a.integer(at + 2), count = a.integer(at + 3);
    // pos must be a slot below the window, while count may equal it, meaning full. Here pos is the
    // slot itself and not a growing head, so it is not reduced modulo W.
    if (pos < 0 || pos >= d.w || count < 0 || count > d.w)
        bp::raise(bp::ValueError(), bp::Message() << "pos " << (long long)pos << " / count "
                                                  << (long long)count << " outside window "
                                                  << (long long)d.w);
    for (std::size_t k : {0, 3, 4}) a.need(k, d.n, "array");
    a.need(5, d.n, "nobs");
    a.need(1, d.n * d.w, "ring");
    a.need(2, d.n * d.w, "valid_ring");
    if (sorted) {
        a.need(6, d.n * d.w, "sorted_data");
        a.need(7, d.n, "sorted_lens");
    }
    const dv::Stats st{{a.f64(1), a.u8(2), a.f64(3), a.i64(5), d.n, d.w, pos, count},
                       a.f64(4),
                       sorted ? a.f64(6) : nullptr,
                       sorted ? a.i64(7) : nullptr};
    // The accumulators are updated in place, but pos and count arrived by value. The caller has to
    // advance them before the next row, as the update method does for an instance.
    rp::run_row_unlocked(d.n, [&] { dv::stat_insert(st, a.f64(0)); });
    return nb::int_(0);
}

// The extreme of each column's live window by a scan of the ring (kScanArgs).
template <bool minimum>
nb::int_ scan_entry(const sb::TakenArgs& a) {
    const Dims d = dims_of(a.integer(3), a.integer(4));
    const std::int64_t head = a.integer(5), eff = a.integer(6);
    // head may be larger than W because the scan reduces it to a slot. eff_count may not, since
    // the scan's start is head % W + W - eff_count, and a larger count would visit some rows twice
    // or reach a negative slot.
    if (head < 0 || eff < 0 || eff > d.w)
        bp::raise(bp::ValueError(), "head or eff_count out of range");
    a.need(0, d.n * d.w, "ring");
    a.need(1, d.n * d.w, "valid_ring");
    a.need(2, d.n, "out");
    rp::run_row_unlocked(
        d.n, [&] { extreme_scan<minimum>(a.f64(0), a.u8(1), a.f64(2), d.n, d.w, head, eff); });
    return nb::int_(0);
}

// A statistic of each column's sorted run (kSortedStatArgs).
int sorted_stat_entry(const sb::TakenArgs& a) {
    const Dims d = dims_of(a.integer(3), a.integer(4));
    a.need(0, d.n * d.w, "sorted_data");
    a.need(1, d.n, "sorted_lens");
    a.need(2, d.n, "out");
    dv::sorted_output(a.f64(0), a.i64(1), a.f64(2), d.n, d.w, (int)a.integer(5));
    return 0;
}

// Serves the three delta forms from one body. The kind is fixed at compile time and settles the
// positions of the arguments and whether sums of squares are required.
template <Kinds kinds>
nb::int_ delta_entry(const sb::TakenArgs& a) {
    const bool two = kinds == Kinds::std_std;
    // Positions follow the declaration tables. Without squares they are n1 = 2, a2 = 3, n2 = 4,
    // out = 5 and N = 6, and b1 and b2 go unused; with squares they are b1 = 2, n1 = 3, a2 = 4, b2
    // = 5, n2 = 6, out = 7 and N = 8. W1 and W2 come after N and are not read.
    const std::size_t b1 = 2, n1 = two ? 3 : 2, a2 = n1 + 1, b2 = a2 + 1, n2 = two ? 6 : 4;
    const std::size_t out = n2 + 1;
    const std::int64_t n = columns(a, out + 1);
    for (std::size_t k : {std::size_t(0), std::size_t(1), a2, out}) a.need(k, n, "array");
    a.need(n1, n, "nobs1");
    a.need(n2, n, "nobs2");
    if (two) {
        a.need(b1, n, "rsumsq1");
        a.need(b2, n, "rsumsq2");
    }
    rp::run_row_unlocked(n, [&] {
        delta_row(kinds, a.f64(0), a.f64(1), two ? a.f64(b1) : nullptr, a.i64(n1), a.f64(a2),
                  two ? a.f64(b2) : nullptr, a.i64(n2), a.f64(out), n);
    });
    return nb::int_(0);
}

// Takes the median of each column of a W by N array, leaving NaN cells out. A column holding 3,
// NaN, 1 and 2 is gathered as 3, 1, 2, sorted to 1, 2, 3 and gives 2. The input is not changed,
// since sorting happens in a copy.
nb::object fast_median_axis0(nb::handle arr, nb::handle w_obj) {
    auto va = bp::BufferView::take(arr, Kind::f64, "arr", 2);
    const std::int64_t w = rp::int64_of(w_obj);
    if (w < 0 || va.shape(0) != w) bp::raise(bp::ValueError(), "arr must have W rows");
    const std::int64_t n = va.shape(1);
    nb::object out = np::empty_f64((Py_ssize_t)n);
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    // One buffer of W cells is reused for all columns. Just its first len cells belong to the
    // current column, so both the sort and the median stop there.
    std::vector<double> col((std::size_t)w);
    for (std::int64_t j = 0; j < n; ++j) {
        std::int64_t len = 0;
        for (std::int64_t r = 0; r < w; ++r) {
            const double v = va.f64()[r * n + j];
            // NaN has to be dropped before sorting, because it compares false with everything and
            // would break the ordering that std::sort relies on. Infinite values stay in.
            if (!std::isnan(v)) col[(std::size_t)len++] = v;
        }
        std::sort(col.begin(), col.begin() + len);
        // A column of nothing but NaN, or an array with zero rows, gives NaN.
        vo.f64()[j] = len == 0 ? kNaN : dv::median_of_sorted(col.data(), len);
    }
    return out;
}

}  // namespace

// Sets up the module in an order that matters: the kernel entry points, then the parameter
// schemas, then the base classes, and last the operators, which need both the schemas and the
// bases.
BRINDLECAP_MODULE(_kernels_03, m) {
    m.doc() = kDoc;
    m.attr("np") = bp::numpy();
    m.attr("RotationBase") = ew::rotation_base();
    sb::taken_entry(m, "_dispatch_macd_pair_update", kPairArgs, &pair_update_entry);
    sb::taken_entry(m, "_dispatch_signal_line", kSignalArgs, &signal_entry<false>);
    sb::taken_entry(m, "_dispatch_histogram", kSignalArgs, &signal_entry<true>);
    sb::taken_entry(m, "_dispatch_histogram_sign_sum", kSignSumArgs, &sign_sum_entry);
    m.def("_fast_median_axis0", &fast_median_axis0, nb::arg("arr").none(), nb::arg("W").none(),
          "Median along axis 0 for dense (W, N) windows.");
    sb::taken_entry(m, "_dispatch_update_ring", kRingArgs, &update_ring_entry<false>);
    sb::taken_entry(m, "_dispatch_update_ring_sorted", kSortedRingArgs, &update_ring_entry<true>);
    sb::taken_entry(m, "_dispatch_sorted_stat_output", kSortedStatArgs, &sorted_stat_entry);
    sb::taken_entry(m, "_dispatch_min_scan", kScanArgs, &scan_entry<true>);
    sb::taken_entry(m, "_dispatch_max_scan", kScanArgs, &scan_entry<false>);
    // The three delta entries share one template. The two-statistics form uses the same table as
    // the mean form, but expects finished statistics where the mean form expects running sums.
    sb::taken_variadic(m, "_dispatch_delta_mean_mean", kDeltaArgs, &delta_entry<Kinds::mean_mean>);
    sb::taken_variadic(m, "_dispatch_delta_std_std", kStdDeltaArgs, &delta_entry<Kinds::std_std>);
    sb::taken_variadic(m, "_dispatch_delta_two_stats", kDeltaArgs, &delta_entry<Kinds::general>);

    // Here each alias stands right after the span it replaces, unlike the constructor tables,
    // where the aliases come last. The init code depends on the constructor order, so the two
    // cannot be merged into one table.
    constexpr sb::Defaulted kSignalSchema[] = {kFast, kFastAlias, kSignalSpan, kSignalAlias};
    constexpr sb::Defaulted kCountSchema[] = {kFast, kFastAlias, kSignalSpan, kSignalAlias,
                                              kHistSpan};
    // These four attributes must exist before the first operator is defined, because
    // define_operator looks its schema up on the module by name.
    m.attr("_WINDOW_WINDOW2_SCHEMA") = sb::bounded_schema(kDeltaParams);
    m.attr("_MACD_SCHEMA") = sb::bounded_schema(kLineParams);
    m.attr("_MACD_SIGNAL_SCHEMA") = sb::bounded_schema(kSignalSchema);
    m.attr("_MACD_SIGNAL_COUNT_SCHEMA") = sb::bounded_schema(kCountSchema);

    nb::dict table;
    // The window class is created first and handed to the delta base, whose constructor captures
    // it and calls it twice per instance.
    nb::object delta = delta_base(m, rolling_window_state(m));
    // Each operator is its first statistic minus its second. The mean/mean and std/std pairs take
    // the direct route in compute, and the other eight go through the scratch rows.
    delta_operator(m, delta, table, "longitudinal_pairspan_146ecc", "mean", "mean");
    delta_operator(m, delta, table, "longitudinal_pairspan_4a15b1", "median", "median");
    delta_operator(m, delta, table, "longitudinal_pairspan_223790", "min", "min");
    delta_operator(m, delta, table, "longitudinal_pairspan_fc1c5d", "max", "max");
    delta_operator(m, delta, table, "longitudinal_pairspan_cc03e2", "std", "std");
    delta_operator(m, delta, table, "longitudinal_pairspan_83e5ff", "mean", "median");
    delta_operator(m, delta, table, "longitudinal_pairspan_159539", "min", "mean");
    delta_operator(m, delta, table, "longitudinal_pairspan_6889dc", "max", "mean");
    delta_operator(m, delta, table, "longitudinal_pairspan_952db8", "min", "median");
    delta_operator(m, delta, table, "longitudinal_pairspan_e2ae26", "max", "median");
    nb::object base = macd_base(m);
    // The output kind and the parameter table have to agree, because the init code reads positions
    // that the kind implies: the sign count needs the table with window_hist at index 2, and the
    // plain line needs the two-entry one.
    macd_operator(m, base, table, "longitudinal_pairspan_5c9dcb", Output::macd, kLineParams,
                  "_MACD_SCHEMA");
    macd_operator(m, base, table, "longitudinal_pairspan_a728b8", Output::signal, kSignalParams,
                  "_MACD_SIGNAL_SCHEMA");
    macd_operator(m, base, table, "longitudinal_pairspan_c9d5d2", Output::histogram, kSignalParams,
                  "_MACD_SIGNAL_SCHEMA");
    macd_operator(m, base, table, "longitudinal_pairspan_75f0f7", Output::sign_count, kCountParams,
                  "_MACD_SIGNAL_COUNT_SCHEMA");
    // Published last, when it holds the factory, schema and subfamily of all fourteen operators:
    // ten deltas and four from the MACD family.
    m.attr("PAIRSPAN_ROTATIONS") = table;
}
