// Two-input regression rotations: per instrument a window of the last W rows
// of two inputs under pairwise validity (and per input), running pair sums,
// and the statistics read from them -- covariance, correlation, slope,
// intercept, fitted value, residual, R squared, projection, neutralised
// residual, co-skewness and co-kurtosis scans, the mean ratio, the forward
// regression and the rank AM-GM delta -- with the module's family table.
// The window and its kernels are the core's (ops/rolling/two_input.hpp);
// this file declares the classes over them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindlecap/core/ops/rolling/extreme_ratio.hpp"
#include "brindlecap/core/ops/rolling/two_input.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace sb = brindlecap::py::streaming;
namespace np = brindlecap::py::np;
namespace ti = brindlecap::ops::rolling::two_input;
namespace ex = brindlecap::ops::rolling::extreme;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

using bp::classes::const_property;
using bp::classes::define_class;
using bp::classes::read_only;

using rp::slot;
using sb::text_of;

std::int64_t int_attr(nb::handle self, const char* name) { return rp::int64_attr(self, name); }

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_01";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.regression";

constexpr const char* kDoc =
    "Longitudinal two-input regression rotations \u2014 regression subfamily.\n\n"
    "17 rotations built on two ring buffers with cross-moment accumulators and pairwise "
    "validity. Most are O(1) per instrument through the running sums sum_a, sum_b, sum_sq_a, "
    "sum_sq_b and sum_ab; the rank and higher cross-moment variants scan the populated window "
    "to match the reference semantics.\n\n"
    "NaN doctrine\n"
    "------------\n"
    "A time step contributes to the cross-moments only when all inputs at that step are "
    "valid; stored ring contributions are zero for invalid slots (equivalent to skipping "
    "them). The uint8 ring valid_pair_ring of shape (W, N_alloc) records per-slot validity and "
    "the int64 array nobs_pair of shape (N_alloc,) counts the valid pairs in the window. The "
    "output for an instrument is NaN exactly when the rotation's own warm-up or domain gate "
    "fails; strict full-window gates apply only to rotations whose reference formula needs the "
    "full window, the others use the first observable finite row. Because the current slot's "
    "valid_pair_ring entry is 0 whenever a or b is NaN, a NaN in the current input never "
    "reaches the output.\n\n"
    "Implementation: thin interpreter-facing wrappers over inner numeric functions that never "
    "raise and run without the interpreter lock, typed contiguous array views, per-instrument "
    "loops, and the platform math library's NaN and square root.";

constexpr const char* kBaseDoc =
    "Base for Pattern 7: two ring buffers + cross-moment accumulators with\n"
    "    pairwise validity tracking.\n"
    "\n"
    "    Per-slot validity ring (uint8) and per-instrument valid-pair count\n"
    "    (int64) gate cross-moment updates. Ring entries store ``a`` and ``b``\n"
    "    only when both are valid; otherwise the slot stores 0.0 \u2014 the\n"
    "    mathematically-equivalent \"skip\" because 0 contributes 0 to every\n"
    "    sum.\n"
    "    ";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window;
constexpr st::Extent kN = st::Extent::columns;

#define BC_RING(key, dtype, range) {key, dtype, 2, {kW, kN}, range, 0.0}
#define BC_COL(key, dtype, range) {key, dtype, 1, {kN, kN}, range, 0.0}

// One declaration per state key of the family (a class's layout is only
// consulted for the keys it holds); the rank and extreme-ratio caches are
// instrument-major: (N, W). The last eight are the extreme ratios' monotone
// deques: row stamps (W, N) and int32 cursors per column. They are derived
// state (rebuilt from the rings on every restore), so they are declared for
// allocation only, outside the registered layouts.
constexpr st::ArrayDecl kArrays[] = {
    BC_RING("ring_a", st::DType::f64, st::Range::any),
    BC_RING("ring_b", st::DType::f64, st::Range::any),
    BC_RING("valid_pair_ring", st::DType::u8, st::Range::flag),
    BC_RING("ring_a_raw", st::DType::f64, st::Range::any),
    BC_RING("ring_b_raw", st::DType::f64, st::Range::any),
    BC_RING("valid_a_ring", st::DType::u8, st::Range::flag),
    BC_RING("valid_b_ring", st::DType::u8, st::Range::flag),
    BC_COL("sum_a", st::DType::f64, st::Range::any),
    BC_COL("sum_b", st::DType::f64, st::Range::any),
    BC_COL("sum_sq_a", st::DType::f64, st::Range::any),
    BC_COL("sum_sq_b", st::DType::f64, st::Range::any),
    BC_COL("sum_ab", st::DType::f64, st::Range::any),
    BC_COL("sum_ab2", st::DType::f64, st::Range::any),
    BC_COL("sum_ab3", st::DType::f64, st::Range::any),
    BC_COL("sum_b3", st::DType::f64, st::Range::any),
    BC_COL("sum_a_ind", st::DType::f64, st::Range::any),
    BC_COL("sum_b_ind", st::DType::f64, st::Range::any),
    BC_COL("nobs_a", st::DType::i64, st::Range::up_to_window),
    BC_COL("nobs_b", st::DType::i64, st::Range::up_to_window),
    BC_COL("nobs_pair", st::DType::i64, st::Range::up_to_window),
    {"sorted_a", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"sorted_b", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    BC_COL("sorted_a_lens", st::DType::i64, st::Range::up_to_window),
    BC_COL("sorted_b_lens", st::DType::i64, st::Range::up_to_window),
    BC_RING("extreme_a_deq_ts", st::DType::i64, st::Range::any),
    BC_COL("extreme_a_deq_front", st::DType::i32, st::Range::any),
    BC_COL("extreme_a_deq_back", st::DType::i32, st::Range::any),
    BC_COL("extreme_a_deq_size", st::DType::i32, st::Range::any),
    BC_RING("extreme_b_deq_ts", st::DType::i64, st::Range::any),
    BC_COL("extreme_b_deq_front", st::DType::i32, st::Range::any),
    BC_COL("extreme_b_deq_back", st::DType::i32, st::Range::any),
    BC_COL("extreme_b_deq_size", st::DType::i32, st::Range::any),
};

#undef BC_RING
#undef BC_COL

// A restored head may be any integer (the slot is its non-negative
// remainder); the count indexes nothing beyond the window.
// A negative head restored from outside is taken back: its slot is the
// non-negative remainder. The extreme-ratio family keys its deques by row
// stamps, which must not be negative, so its head is a plain counter.
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::signed_counter},
                                       {"count", st::Range::up_to_window}};
constexpr st::ScalarDecl kExtremeScalars[] = {{"head", st::Range::non_negative},
                                              {"count", st::Range::up_to_window}};
const st::Layout kLayout{std::span(kArrays, 24), kScalars};
const st::Layout kExtremeLayout{std::span(kArrays, 24), kExtremeScalars};
const st::Layout kAllocation{kArrays, {}};

// Lists of names made at compile time from the declarations and from each
// other, so that every list of state keys or parameters is written once.
template <std::size_t N>
struct Names {
    static constexpr std::size_t size = N;
    const char* at[N];
    constexpr const char* const* begin() const { return at; }
    constexpr const char* const* end() const { return at + N; }
    constexpr const char* operator[](std::size_t k) const { return at[k]; }
    operator std::span<const char* const>() const { return at; }
};

template <class... S>
constexpr Names<sizeof...(S)> names(S... s) {
    return {{s...}};
}

// Names `at`..`at + N - 1` of a list.
template <std::size_t At, std::size_t N, std::size_t M>
constexpr Names<N> slice(const Names<M>& from) {
    static_assert(At + N <= M);
    Names<N> r{};
    for (std::size_t k = 0; k < N; ++k) r.at[k] = from.at[At + k];
    return r;
}

// The keys of declarations `at`..`at + N - 1`.
template <std::size_t At, std::size_t N, std::size_t M>
constexpr Names<N> keys_of(const st::ArrayDecl (&decls)[M]) {
    static_assert(At + N <= M);
    Names<N> r{};
    for (std::size_t k = 0; k < N; ++k) r.at[k] = decls[At + k].key;
    return r;
}

template <std::size_t... N>
constexpr Names<(N + ...)> join(const Names<N>&... parts) {
    Names<(N + ...)> r{};
    std::size_t at = 0;
    auto put = [&](const auto& part) {
        for (const char* name : part) r.at[at++] = name;
    };
    (put(parts), ...);
    return r;
}

// The window every two-input operator keeps (the kernels' view, in order),
// and the state keys of the base: that window and the counters.
constexpr auto kWindowKeys = keys_of<0, 20>(kArrays);
constexpr auto kStateKeys = join(kWindowKeys, names("head", "count"));

// The rank caches of the rank and extreme-ratio operators, the deques, and
// the extreme ratios' derived state: both.
constexpr auto kCacheKeys = keys_of<20, 4>(kArrays);
constexpr auto kDequeKeys = keys_of<24, 8>(kArrays);
constexpr auto kDerivedKeys = keys_of<20, 12>(kArrays);

// The parts of the window the entry points take: the pair rings and the
// per-input rings, the pair sums up to the cross product, and the per-input
// sums and counts.
constexpr auto kPairRingsToCross = slice<0, 12>(kWindowKeys);
constexpr auto kInputRings = slice<3, 4>(kWindowKeys);
constexpr auto kInputSums = slice<15, 4>(kWindowKeys);
constexpr auto kInputSumsAndPairs = slice<15, 5>(kWindowKeys);
constexpr auto kRow = names("a", "b");
constexpr auto kCounters = names("N", "W", "pos", "count");

// ------------------------------------------------------------------ state by key

// The window of the two-input kernels from its arrays, `get(k)` giving the
// data of declared array kArrays[k] (nullptr when the caller does not hold
// it): the window's fields are the first 20 declarations, in order.
template <class Get>
ti::Window window_from(const Get& get, std::int64_t n, std::int64_t w, std::int64_t pos,
                       std::int64_t count) {
    auto f = [&](int k) { return static_cast<double*>(get(k)); };
    auto u = [&](int k) { return static_cast<std::uint8_t*>(get(k)); };
    auto i = [&](int k) { return static_cast<std::int64_t*>(get(k)); };
    return {f(0),  f(1),  u(2),  f(3),  f(4),  u(5),  u(6),  f(7),  f(8), f(9), f(10), f(11),
            f(12), f(13), f(14), f(15), f(16), i(17), i(18), i(19), n,    w,    pos,   count};
}

// The rank caches the same way: declarations 20 to 23.
template <class Get>
ti::SortedCaches caches_from(const Get& get) {
    return {static_cast<double*>(get(20)), static_cast<double*>(get(21)),
            static_cast<std::int64_t*>(get(22)), static_cast<std::int64_t*>(get(23))};
}

// The integers a row reads beside the arrays: the statistic's code (0 for
// the minimum) and the deques' row stamp.
constexpr const char* kIntKeys[] = {"stat_code", "abs_ts"};

// Every key a row reads, by position: the declared arrays, the deques, the
// row's inputs and its output. An instance binds its views in this order.
constexpr auto kBoundKeys = join(keys_of<0, 32>(kArrays), names("a", "b", "out"));
constexpr std::size_t kDequeAt = 24, kRowAt = 32;

// The data of key kBoundKeys[k] in one call's views: at its position in an
// instance's views, looked up by name in an entry point's.
void* key_data(const sb::Views& v, std::size_t k) {
    return v.keys.data() == kBoundKeys.at ? v.data[k] : v.get<void>(kBoundKeys[k]);
}

// The window, caches and deques of one call, and what the rows read from them.
ti::Window window_of(const sb::Views& v) {
    return window_from([&](int k) { return key_data(v, k); }, v.n, v.w, v.pos, v.count);
}

ti::SortedCaches caches_of(const sb::Views& v) {
    return caches_from([&](int k) { return key_data(v, k); });
}

ex::Deque deque_of(const sb::Views& v, int side) {
    void* d[4];
    for (int k = 0; k < 4; ++k) d[k] = key_data(v, kDequeAt + 4 * side + k);
    return {static_cast<std::int64_t*>(d[0]), static_cast<std::int32_t*>(d[1]),
            static_cast<std::int32_t*>(d[2]), static_cast<std::int32_t*>(d[3])};
}

const double* row_a(const sb::Views& v) { return static_cast<double*>(key_data(v, kRowAt)); }
const double* row_b(const sb::Views& v) { return static_cast<double*>(key_data(v, kRowAt + 1)); }

ex::Side side_a(const ti::Window& s) { return {s.raw_a, s.valid_a, s.sum_a_ind, s.nobs_a}; }
ex::Side side_b(const ti::Window& s) { return {s.raw_b, s.valid_b, s.sum_b_ind, s.nobs_b}; }

bool minimum_of(const sb::Views& v) { return v.scalar("stat_code").i == 0; }

ti::PairSums pair_sums(const ti::Window& s) {
    return {s.sum_a, s.sum_b, s.sum_sq_a, s.sum_sq_b, s.sum_ab, s.nobs_pair};
}

// ------------------------------------------------------------------ rows

// Each row is written once over named state: the instance's methods and the
// module-level entry points run it. a and b are the row's two inputs.
void evict_insert_row(const sb::Views& v, const double*, double*) {
    ti::evict_insert(window_of(v), row_a(v), row_b(v));
}

void regression_stat_row(const sb::Views& v, const double*, double* out) {
    ti::regression_stat((int)v.scalar("stat_code").i, pair_sums(window_of(v)), row_a(v), row_b(v),
                        out, v.n);
}

void mean_ratio_row(const sb::Views& v, const double*, double* out) {
    ti::mean_ratio(window_of(v), row_a(v), row_b(v), out, v.n);
}

void amgm_row(const sb::Views& v, const double*, double* out) {
    ti::amgm_rank_delta(window_of(v), caches_of(v), row_a(v), row_b(v), out, v.n);
}

void extreme_sorted_row(const sb::Views& v, const double*, double* out) {
    const ti::Window s = window_of(v);
    const ti::SortedCaches c = caches_of(v);
    ex::sorted_row(side_a(s), side_b(s), {c.sorted_a, c.len_a}, {c.sorted_b, c.len_b}, row_a(v),
                   row_b(v), out, v.n, v.w, v.pos, v.count, minimum_of(v));
}

void extreme_deque_row(const sb::Views& v, const double*, double* out) {
    const ti::Window s = window_of(v);
    ex::deque_row(side_a(s), side_b(s), deque_of(v, 0), deque_of(v, 1), row_a(v), row_b(v), out,
                  v.n, v.w, v.pos, v.count, v.scalar("abs_ts").i, minimum_of(v));
}

// ------------------------------------------------------------------ the instance's state

// An attribute name made once, for lookups on every row.
PyObject* interned(const std::string& name) {
    PyObject* o = PyUnicode_InternFromString(name.c_str());
    if (!o) throw nb::python_error();
    return o;
}

// The instance array of declaration k, checked against its element type and
// extents for window w and capacity n (see rolling::instance_array) and held
// in `held`.
void* instance_array_of(PyObject* self, int k, std::int64_t w, std::int64_t n, nb::object& held) {
    static const auto* attrs = [] {
        auto* a = new std::array<PyObject*, std::size(kArrays)>;
        for (std::size_t j = 0; j < a->size(); ++j) (*a)[j] = interned(sb::attr_of(kArrays[j].key));
        return a;
    }();
    const st::ArrayDecl& d = kArrays[k];
    const long long rows = d.ndim == 2 ? st::extent(d.axes[0], w, n) : -1;
    const long long cols = st::extent(d.axes[d.ndim - 1], w, n);
    void* data = rp::instance_array(self, (*attrs)[k], d.dtype, rows, cols, held);
    // The per-column counts a row steps, as the window family's are checked.
    if (d.ndim == 1) rp::check_counts(d, data, cols, PyUnicode_AsUTF8((*attrs)[k]));
    return data;
}

// The counters' attributes.
struct CounterNames {
    PyObject* head = interned("_head");
    PyObject* count = interned("_count");
};
const CounterNames& counter_names() {
    static const auto* names = new CounterNames;
    return *names;
}

std::int64_t counter(nb::handle self, PyObject* name) {
    nb::object v = nb::steal(PyObject_GetAttr(self.ptr(), name));
    if (!v.is_valid()) throw nb::python_error();
    return rp::int64_of(v);
}

using Kind = bp::BufferView::Kind;

// The instance's window, every array checked against (window, _n_alloc) and
// the counters against the window before any row sees them; the rank caches,
// the deques and the row's buffers bound on request. Everything bound is
// held until the call ends.
struct Bound {
    ti::Window win{};
    std::int64_t head = 0;
    bool entered = false;  // a native row has entered the window
    std::array<void*, kBoundKeys.size> data{};
    sb::Scalar ints[2] = {};  // kIntKeys
    std::array<nb::object, std::size(kArrays)> held;
    std::array<bp::BufferView, 3> rows;

    // What the counters are checked as: those a row enters the window with
    // here (the head must leave room for the advance), or those of a window
    // only read, which may stand one row past them (the row that
    // _evict_and_insert has just entered).
    enum class At { row_to_enter, read };

    explicit Bound(nb::handle self, At at = At::read) {
        std::int64_t w, n;
        rp::window_and_columns(self.ptr(), w, n);
        head = counter(self, counter_names().head);
        const std::int64_t count = counter(self, counter_names().count);
        const bool past = at == At::read && head == INT64_MAX;
        rp::check_counters({past ? head - 1 : head, count}, w,
                           rp::head_range(bp::state::layout_of(self)));
        for (int k = 0; k < 20; ++k) data[k] = instance_array_of(self.ptr(), k, w, n, held[k]);
        win = window_from([&](int k) { return data[k]; }, n, w, slot(head, w), count);
    }

    ti::SortedCaches caches(nb::handle self) {
        for (int k = 20; k < 24; ++k)
            data[k] = instance_array_of(self.ptr(), k, win.w, win.n, held[k]);
        return caches_from([&](int k) { return data[k]; });
    }

    // The deques, and the row stamp and statistic they are kept for.
    void deques(nb::handle self) {
        ints[0].i = rp::int64_attr(self, "_stat_code");
        for (int at = kDequeAt; at < kRowAt; ++at)
            data[at] = instance_array_of(self.ptr(), at, win.w, win.n, held[at]);
        ints[1].i = head;
    }

    sb::Views views() const {
        return {kBoundKeys, data.data(), kIntKeys, ints, nullptr, win.n, win.w, win.pos, win.count};
    }

    // The row's a, b and out (when given), each holding _n_alloc values.
    void take(nb::handle a, nb::handle b, nb::handle out = nb::handle()) {
        const char* what[3] = {"a", "b", "output_buf"};
        const nb::handle given[3] = {a, b, out};
        for (int k = 0; k < 3 && given[k].is_valid(); ++k) {
            rows[k] = sb::instance_row(given[k], what[k], win.n);
            data[kRowAt + k] = rows[k].f64();
        }
    }

    void run(sb::ViewsRowFn row) {
        const sb::Views v = views();
        double* o = static_cast<double*>(data[kRowAt + 2]);
        rp::run_row_unlocked(win.n, [&] { row(v, nullptr, o); });
    }

    void advance(nb::handle self) const {
        const std::int64_t count = win.count + 1 < win.w ? win.count + 1 : win.w;
        const CounterNames& c = counter_names();
        if (PyObject_SetAttr(self.ptr(), c.head, nb::int_(head + 1).ptr()) < 0 ||
            PyObject_SetAttr(self.ptr(), c.count, nb::int_(count).ptr()) < 0)
            throw nb::python_error();
    }
};

// ------------------------------------------------------------------ base methods

int stat_code_in_range(std::int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) bp::raise(PyExc_OverflowError, "stat_code out of range");
    return (int)v;
}

int stat_code_of(nb::handle o) { return stat_code_in_range(rp::int64_of(o)); }

void evict_and_insert(nb::handle self, nb::handle a, nb::handle b) {
    Bound bd(self, Bound::At::row_to_enter);
    bd.take(a, b);
    bd.run(&evict_insert_row);
    bd.advance(self);
}

nb::object compute_regression_stat(nb::handle self, nb::handle a, nb::handle b,
                                   nb::handle output_buf, nb::handle stat_code) {
    Bound bd(self);
    bd.take(a, b, output_buf);
    bd.ints[0].i = stat_code_of(stat_code);
    bd.run(&regression_stat_row);
    return nb::int_(0);
}

nb::object compute_stats(nb::handle self) {
    const Bound bd(self);
    const ti::Window& s = bd.win;
    const Py_ssize_t n = (Py_ssize_t)s.n;
    nb::object out[7];
    double* p[7];
    for (int k = 0; k < 7; ++k) {
        out[k] = bp::np::empty_f64(n);
        p[k] = bp::np::f64_data(out[k]);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::int64_t c = s.nobs_pair[i];
        const double n_safe = c > 0 ? (double)c : 1.0;
        const double mean_a = s.sum_a[i] / n_safe;
        const double mean_b = s.sum_b[i] / n_safe;
        const double denom = c > 1 ? (double)(c - 1) : 1.0;
        const bool ready = c > 1;
        double var_a = ready ? (s.sum_sq_a[i] - (n_safe * mean_a) * mean_a) / denom : ti::kNaN;
        double var_b = ready ? (s.sum_sq_b[i] - (n_safe * mean_b) * mean_b) / denom : ti::kNaN;
        const double cov = ready ? (s.sum_ab[i] - (n_safe * mean_a) * mean_b) / denom : ti::kNaN;
        if (var_a < 0.0) var_a = 0.0;
        if (var_b < 0.0) var_b = 0.0;
        p[0][i] = mean_a;
        p[1][i] = mean_b;
        p[2][i] = var_a;
        p[3][i] = var_b;
        p[4][i] = cov;
        p[5][i] = std::sqrt(var_a);
        p[6][i] = std::sqrt(var_b);
    }
    return nb::make_tuple(out[0], out[1], out[2], out[3], out[4], out[5], out[6]);
}

// ------------------------------------------------------------------ module-level kernels

// The entry points take the state by key; their integers beyond the window
// are declared so that they are read as integers.
constexpr st::ScalarDecl kEntryScalars[] = {{kIntKeys[0], st::Range::any},
                                            {kIntKeys[1], st::Range::any}};
const st::Layout kEntryLayout{kArrays, kEntryScalars};

// The arguments of an entry point over the window, checked before any write
// (see EntryViews: every buffer's type and layout, then N, W, pos and count,
// the integers, every length), the statistic's code a 32-bit integer.
struct EntryArgs : sb::EntryViews {
    EntryArgs(std::span<const char* const> params, const nb::handle* args)
        : sb::EntryViews(kEntryLayout, params, {}, args) {
        stat_code_in_range(views().scalar("stat_code").i);
    }
};

template <sb::ViewsRowFn Fn, std::size_t N>
void window_entry(nb::module_& m, const char* name, const Names<N>& params) {
    sb::def_entry(m, name, params.at, [params](const std::array<nb::handle, N>& a) {
        const EntryArgs e(params, a.data());
        const sb::Views v = e.views();
        rp::run_row_unlocked(v.n, [&] { Fn(v, nullptr, e.out()); });
        return 0;
    });
}

constexpr auto kEvictInsertArgs = join(kRow, kWindowKeys, kCounters);
constexpr auto kAmgmArgs = join(kRow, kInputRings, kInputSums, kCacheKeys, names("out"), kCounters);
constexpr auto kExtremeSortedArgs = join(kRow, kPairRingsToCross, kInputSumsAndPairs, kCacheKeys,
                                         names("out"), kCounters, names("stat_code"));

// _dispatch_composite_extreme_ratio_deque_update: the arguments over the
// window as every entry point takes them, then the deques' row stamps
// (W, N) and int32 cursors, before a write.
constexpr auto kExtremeDequeArgs =
    join(kRow, kInputRings, kInputSums,
         names("a_deq_ts", "a_deq_front", "a_deq_back", "a_deq_size", "b_deq_ts", "b_deq_front",
               "b_deq_back", "b_deq_size", "out"),
         kCounters, names("abs_ts", "stat_code"));
constexpr auto kExtremeDequeWindowArgs =
    join(kRow, kInputRings, kInputSums, names("out"), kCounters, names("abs_ts", "stat_code"));

nb::object dispatch_extreme_deque(const std::array<nb::handle, 25>& h) {
    std::array<nb::handle, kExtremeDequeWindowArgs.size> window_args;
    for (std::size_t k = 0; k < window_args.size(); ++k)
        for (std::size_t j = 0; j < h.size(); ++j)
            if (std::strcmp(kExtremeDequeWindowArgs[k], kExtremeDequeArgs[j]) == 0)
                window_args[k] = h[j];
    const EntryArgs e(kExtremeDequeWindowArgs, window_args.data());
    sb::Views v = e.views();
    std::vector<const char*> keys(v.keys.begin(), v.keys.end());
    std::vector<void*> data(v.data, v.data + v.keys.size());
    const rp::EntryChecks c(h[19], h[20], h[21], h[22]);
    std::deque<bp::BufferView> ts_views;
    std::deque<sb::Int32Buffer> cursors;
    for (int k = 0; k < 8; ++k) {
        const char* key = kDequeKeys[k];
        if (k % 4 == 0) {
            ts_views.push_back(bp::BufferView::take(h[10 + k], Kind::i64, key, 2));
            c.ring(ts_views.back(), key);
            data.push_back(ts_views.back().i64());
        } else {
            sb::Int32Buffer& cv = cursors.emplace_back(h[10 + k], key);
            if (cv.total() < c.n)
                bp::raise(bp::ValueError(), bp::Message() << key << " holds fewer than N entries");
            data.push_back(cv.data());
        }
        keys.push_back(key);
    }
    v.keys = keys;
    v.data = data.data();
    rp::run_row_unlocked(c.n, [&] { extreme_deque_row(v, nullptr, e.out()); });
    return nb::int_(0);
}

// _dispatch_regression_stat_output: the pair sums of N columns and the rows,
// every buffer's type, then N, then every length, before the statistic.
constexpr auto kStatOutputArgs =
    join(kRow, slice<7, 5>(kWindowKeys), names("nobs_pair", "out", "N", "stat_code"));

nb::object dispatch_regression_stat(const std::array<nb::handle, 11>& h) {
    std::array<bp::BufferView, 9> v;
    std::array<void*, 9> data;
    for (std::size_t k = 0; k < 9; ++k)
        v[k] = bp::BufferView::take(h[k], k == 7 ? Kind::i64 : Kind::f64, kStatOutputArgs[k]);
    const std::int64_t n = rp::int64_of(h[9]);
    if (n < 0) bp::raise(bp::ValueError(), bp::Message() << "N=" << (long long)n << " is negative");
    for (std::size_t k = 0; k < 9; ++k) {
        bp::require_length(v[k], (Py_ssize_t)n, kStatOutputArgs[k]);
        data[k] = v[k].f64();
    }
    const sb::Scalar code[1] = {{stat_code_of(h[10]), 0.0}};
    const sb::Views views{
        std::span(kStatOutputArgs.at, 9), data.data(), std::span(kIntKeys, 1), code, nullptr, n};
    rp::run_row_unlocked(n, [&] { regression_stat_row(views, nullptr, v[8].f64()); });
    return nb::int_(0);
}

// _two_input_compute_owscan(self, args, output_buf, N, compute_fn_name)
nb::object compute_owscan(nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n_obj,
                          nb::handle name) {
    nb::object a = ew::item(args, 0);
    nb::object b = ew::item(args, 1);
    const std::int64_t n = rp::int64_of(n_obj);
    auto vo = bp::BufferView::take(output_buf, Kind::f64, "output_buf");
    nb::getattr(self, "_evict_and_insert")(a, b);
    Bound bd(self);
    // The row just written is the slot before the head.
    bd.win.pos = slot(bd.head - 1, bd.win.w);
    if (n < 0 || n > bd.win.n) {
        bp::raise(bp::ValueError(),
                  bp::Message() << "N=" << (long long)n << " outside 0.." << (long long)bd.win.n);
    }
    bp::require_length(vo, (Py_ssize_t)n, "output_buf");
    const std::string fn = text_of(name);
    const ti::Window s = bd.win;
    if (fn == "coskewness") {
        rp::run_row_unlocked(n, [&] { ti::co_moment_scan<ti::Scan::coskewness>(s, n, vo.f64()); });
    } else if (fn == "cokurtosis") {
        rp::run_row_unlocked(n, [&] { ti::co_moment_scan<ti::Scan::cokurtosis>(s, n, vo.f64()); });
    }
    return nb::int_(0);
}

// ------------------------------------------------------------------ classes

// batch_reference(self, *data): the reference twin `<class>_batch_reference`,
// imported at each call.
nb::object batch_reference_method(nb::module_& m, const char* cls_name) {
    std::string fn = std::string(cls_name) + "_batch_reference";
    return ew::method(m, cls_name, "batch_reference", [fn](nb::handle self, nb::args data) {
        nb::object f = rp::reference_function(kReferences, fn);
        nb::object call_args = nb::steal(PySequence_Concat(nb::make_tuple(self).ptr(), data.ptr()));
        if (!call_args.is_valid()) throw nb::python_error();
        PyObject* r = PyObject_Call(f.ptr(), call_args.ptr(), nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
}

nb::object two_input_base(nb::module_& m) {
    const char* q = "_TwoInputBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kStateKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kWindowKeys});
    ns["_CORE_ARRAY_KEYS"] = nb::tuple();
    ns["__init__"] = sb::window_init(m, q, ew::rotation_base(), kLayout, kStateKeys);
    sb::state_methods(m, q, ns, {"stateful"});
    ns["min_periods"] = const_property(m, q, "min_periods", 2);
    ns["_evict_and_insert"] = ew::method(
        m, q, "_evict_and_insert", &evict_and_insert, nb::arg("a").none(), nb::arg("b").none(),
        "Evict oldest from both rings, insert new with pairwise validity.\n\n"
        "        Cross-moments and ``nobs_pair`` only update when ``both_valid`` is\n"
        "        True for that instrument. Ring slots store 0.0 for invalid pairs\n"
        "        so eviction subtraction is a mathematically correct no-op.\n"
        "        ");
    ns["_compute_stats"] =
        ew::method(m, q, "_compute_stats", &compute_stats,
                   "Compute means / variances / covariance / stds per ticker using\n"
                   "        ``nobs_pair`` (NOT ``self._count``). Tickers with ``nobs_pair == 0``\n"
                   "        get safe (but meaningless) values; the caller masks them with NaN.\n"
                   "        ");
    ns["_compute_regression_stat"] =
        ew::method(m, q, "_compute_regression_stat", &compute_regression_stat, nb::arg("a").none(),
                   nb::arg("b").none(), nb::arg("output_buf").none(), nb::arg("stat_code").none());
    sb::state_methods(m, q, ns, {"get_state", "set_state", "checkpoint", "recover"});
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kStateKeys); });
    ns["resize"] = ew::method(
        m, q, "resize", [](nb::handle self, nb::handle n) { bp::state::resize(self, n); },
        nb::arg("new_N_alloc").none());
    nb::object cls = define_class(m, q, ew::rotation_base(), ns, kBaseDoc);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N) of class
// `q`: `f`(self, a, b, output_buf, N) on the row's two inputs, a = args[0]
// and b = args[1].
template <class F>
nb::object compute_method(nb::module_& m, const char* q, F f) {
    return ew::method(
        m, q, "compute",
        [f](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
            nb::handle n) -> nb::object {
            nb::object a = ew::item(args, 0);
            nb::object b = ew::item(args, 1);
            return f(self, a, b, output_buf, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
}

// compute of an operator whose row reads the instance's state, on the two
// inputs and output_buf. With `Bind` (the rank caches, the deques) the row
// enters the window itself: the state bound, the row run, the window
// advanced. Without, the row is entered first through _evict_and_insert
// (which advances the window) and `Row` reads the window it leaves.
template <sb::ViewsRowFn Row, auto Bind = nullptr>
nb::object instance_compute(nb::module_& m, const char* q) {
    return compute_method(
        m, q, [](nb::handle self, nb::handle a, nb::handle b, nb::handle output_buf, nb::handle) {
            if constexpr (Bind == nullptr) nb::getattr(self, "_evict_and_insert")(a, b);
            Bound bd(self, Bind == nullptr ? Bound::At::read : Bound::At::row_to_enter);
            if constexpr (Bind != nullptr) (bd.*Bind)(self);
            bd.take(a, b, output_buf);
            bd.run(Row);
            if constexpr (Bind != nullptr) bd.advance(self);
            return nb::int_(0);
        });
}

// An operator class under `parent`: _name, arity 2, the entries `extra`,
// __init__(self, window, N_alloc) running the parent's, min_periods when the
// operator sets one, compute when given, batch_reference.
nb::object operator_class(nb::module_& m, nb::handle parent, const char* name, const char* doc,
                          nb::handle compute, long min_periods = 0, nb::dict extra = nb::dict()) {
    nb::dict ns = sb::operator_ns(name, 2);
    if (PyDict_Update(ns.ptr(), extra.ptr()) < 0) throw nb::python_error();
    ns["__init__"] = sb::init_allocating(m, name, parent, kLayout, {});
    if (min_periods) ns["min_periods"] = const_property(m, name, "min_periods", min_periods);
    if (compute.is_valid()) ns["compute"] = compute;
    ns["batch_reference"] = batch_reference_method(m, name);
    return define_class(m, name, parent, ns, doc);
}

// The native row of a regression statistic: the instance's window bound
// once per call (every array checked, as the method path checks them), the
// row entered and the statistic read in one pass of the core's row step,
// then the counters advanced.
struct RegressionParams {
    PyObject* self;  // the instance of the call, alive for the call
    Bound* bound;    // held by the call (see bind_regression)
};

bool bind_regression(PyObject* self, const rot::KernelParams&, rot::KernelParams& params,
                     rot::KeepAlive& keep) {
    try {
        auto owned = std::make_unique<Bound>(self, Bound::At::row_to_enter);
        nb::capsule held(owned.get(), [](void* b) noexcept { delete static_cast<Bound*>(b); });
        Bound* bound = owned.release();
        keep.hold(std::move(held));
        ops::params_as<RegressionParams>(params) = {self, bound};
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

// The window's columns, as the method path reads them; inputs shorter than
// the window (a direct compute call with a smaller N) enter nothing.
template <int Code>
struct RegressionRow : ops::RowOperator<2, RegressionParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        const ti::Window& s = p.bound->win;
        if ((std::int64_t)io.n < s.n) return 1;
        ti::regression_row(Code, s, io.args[0], io.args[1], io.out);
        p.bound->entered = true;
        return 0;
    }
};

// The counters advance after a row that entered the window.
void advance_regression(rot::RotationBase&, const rot::KernelParams& used) {
    const auto& p = ops::params_as<RegressionParams>(used);
    if (p.bound->entered) p.bound->advance(p.self);
}

// The methods the native row stands for: a subclass overriding one of them
// takes the method path.
constexpr const char* kRegressionMethods[] = {"_evict_and_insert", "_compute_regression_stat"};

template <int Code>
const rot::NativeKernel* regression_kernel() {
    return rot::native<RegressionRow<Code>>(
        {nullptr, &bind_regression, false, false, {}, &advance_regression, kRegressionMethods});
}

template <std::size_t... Code>
constexpr std::array<const rot::NativeKernel* (*)(), sizeof...(Code)> regression_kernels(
    std::index_sequence<Code...>) {
    return {&regression_kernel<(int)Code>...};
}

// compute of a regression statistic: the row entered, then the statistic
// `code` read (the native row stands for both).
nb::object stat_compute(nb::module_& m, const char* name, int code) {
    nb::object compute = compute_method(
        m, name,
        [code](nb::handle self, nb::handle a, nb::handle b, nb::handle output_buf, nb::handle) {
            nb::getattr(self, "_evict_and_insert")(a, b);
            return nb::getattr(self, "_compute_regression_stat")(a, b, output_buf, code);
        });
    static constexpr auto kKernels = regression_kernels(std::make_index_sequence<9>{});
    rot::register_native(compute, kKernels[code]());
    return compute;
}

// compute of a co-moment scan: the module's _two_input_compute_owscan.
nb::object scan_compute(nb::module_& m, const char* name, const char* scan) {
    std::string fn(scan);
    return compute_method(
        m, name,
        [fn](nb::handle self, nb::handle a, nb::handle b, nb::handle output_buf, nb::handle n) {
            return bp::module_attr(kModule, "_two_input_compute_owscan")(self, nb::make_tuple(a, b),
                                                                         output_buf, n, fn.c_str());
        });
}

// ------------------------------------------------------------------ forward regression

constexpr const char* kForwardDoc =
    "Research-compatible forward regression estimate.\n"
    "\n"
    "    The transformer implementation regresses Y[t] against X[t-window_fwd]\n"
    "    over ``window - window_fwd`` pairs, then estimates the current row with\n"
    "    the current X[t]. ``window_fwd`` is capped to ``window // 2``.\n"
    "    ";

// The forward offset when none is given. The family table's factory and the
// class agree on it, so an operator built directly and one built through the
// registry without the parameter are the same operator.
constexpr long kDefaultForward = 10;

// The delay line of the lagged input: (max(offset, 1), N) rows, NaN where no
// row has been delayed yet, and its counters.
constexpr st::ArrayDecl kDelayArrays[] = {
    {"delay_ring", st::DType::f64, 2, {kW, kN}, st::Range::any, __builtin_nan("")}};
const st::Layout kDelayLayout{kDelayArrays, {}};
constexpr const char* kDelayKeys[] = {"delay_ring", "delay_head", "delay_count"};
constexpr sb::DelayLine kDelay{"delay_ring", "delay_head", "delay_count"};
constexpr sb::Defaulted kForwardParams[] = {{"window_fwd", kDefaultForward},
                                            {"window_forward", 0, true}};

nb::object forward_operator(nb::module_& m, nb::handle base, const char* name) {
    nb::dict ns = sb::operator_ns(name, 2);
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] =
        sb::init_method(m, name, kForwardParams,
                        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                                    const std::array<nb::handle, 2>& p) {
                            nb::object total = ew::py_int(window);
                            const std::int64_t tw = rp::int64_of(total);
                            std::int64_t f = rp::int64_of(ew::py_int(p[1].is_none() ? p[0] : p[1]));
                            if (f < 0) f = 0;
                            if (tw < 2) {
                                f = 0;
                            } else if (f > tw / 2) {
                                f = tw / 2;
                            }
                            const std::int64_t rolling = tw - f > 1 ? tw - f : 1;
                            base_init(self, rolling, n_alloc);
                            nb::setattr(self, "_total_window", total);
                            nb::setattr(self, "_window_fwd", nb::int_(f));
                            sb::delay_allocate(self, kDelay, f, n_alloc);
                        });
    ns["min_periods"] = read_only(ew::method(m, name, "min_periods", [](nb::handle self) {
        const std::int64_t tw = int_attr(self, "_total_window");
        return tw < 2 ? (std::int64_t)1 : int_attr(self, "_window_fwd") + 2;
    }));
    ns["compute"] = compute_method(
        m, name,
        [](nb::handle self, nb::handle a, nb::handle b, nb::handle output_buf, nb::handle) {
            const std::int64_t n = int_attr(self, "_n_alloc");
            if (n < 0) bp::raise(bp::ValueError(), "negative capacity");
            const std::int64_t tw = int_attr(self, "_total_window");
            if (tw < 2) {
                auto va = sb::instance_row(a, "a", n);
                auto vb = sb::instance_row(b, "b", n);
                auto vo = sb::instance_row(output_buf, "output_buf", n);
                const double *x = va.f64(), *y = vb.f64();
                double* o = vo.f64();
                for (std::int64_t i = 0; i < n; ++i)
                    o[i] = (ti::missing(x[i]) || ti::missing(y[i])) ? ti::kNaN : x[i];
                return nb::object(nb::int_(0));
            }
            const std::int64_t f = int_attr(self, "_window_fwd");
            nb::object lagged = nb::borrow(b);
            rp::checked_slot(self, nb::getattr(self, "window"));
            if (f > 0) {
                // The delay line steps first: the window's counters and its
                // arrays (their per-column counts) are checked before it, so a
                // row they refuse writes nothing. Without it, the insert below
                // makes the same check before it writes.
                const Bound window(self, Bound::At::row_to_enter);
                if (f > tw / 2) bp::raise(bp::ValueError(), "_window_fwd exceeds the window");
                lagged = sb::delay_step(self, kDelay, f, b, "b", n);
            }
            nb::getattr(self, "_evict_and_insert")(a, lagged);
            return nb::getattr(self, "_compute_regression_stat")(a, b, output_buf, 4);
        });
    ns["get_state"] = ew::method(m, name, "get_state", [](nb::handle self) {
        nb::dict s = bp::state::get_state(self);
        s["total_window"] = nb::getattr(self, "_total_window");
        s["window_fwd"] = nb::getattr(self, "_window_fwd");
        sb::delay_state(self, kDelay, s);
        return s;
    });
    ns["set_state"] = ew::method(
        m, name, "set_state",
        [](nb::handle self, nb::handle state) {
            // Every entry is checked before anything is written; the window
            // and the offset are the instance's own.
            auto get = [&](const char* k) { return nb::object(state[k]); };
            auto own_or_given = [&](const char* k) {
                return sb::has_key(state, k) ? get(k) : nb::getattr(self, sb::attr_of(k).c_str());
            };
            for (const char* k : kStateKeys) get(k);  // a missing base key first
            nb::object total = own_or_given("total_window");
            nb::object fwd = own_or_given("window_fwd");
            sb::DelayRestore delay(self, kDelay, state);
            const std::int64_t own_total = int_attr(self, "_total_window");
            const std::int64_t own_fwd = int_attr(self, "_window_fwd");
            if (bp::state::restored_integer("total_window", total, st::Range::non_negative) !=
                    own_total ||
                bp::state::restored_integer("window_fwd", fwd, st::Range::non_negative) !=
                    own_fwd) {
                bp::raise(bp::ValueError(), bp::Message()
                                                << "state of window " << total << " and offset "
                                                << fwd << " does not fit an operator of window "
                                                << (long long)own_total << " and offset "
                                                << (long long)own_fwd);
            }
            delay.check(own_fwd);
            bp::state::set_state(self, state);
            delay.commit();
        },
        nb::arg("state").none());
    ns["_reset"] = sb::reset_after(m, name, base, kDelayLayout, kDelayKeys);
    ns["resize"] = sb::resize_by_columns(m, name, base, kDelayLayout, std::span(kDelayKeys, 1));
    ns["batch_reference"] = batch_reference_method(m, name);
    return define_class(m, name, base, ns, kForwardDoc);
}

// ------------------------------------------------------------------ rank AM-GM delta

constexpr const char* kRankDoc =
    "Rolling AM-GM ordering delta over window.\n"
    "\n"
    "    Output: GM(ts_rank(a), ts_rank(b)) - AM(ts_rank(a), ts_rank(b)).\n"
    "\n"
    "    This matches the reference rolling AM-GM order delta: each input is\n"
    "    converted to its current rolling time-series rank, then the AM-GM\n"
    "    inequality delta is computed from the two rank values.\n"
    "    ";

// The caches from the raw rings and their flags.
void rebuild_sorted(nb::handle self) {
    Bound bd(self);
    const ti::SortedCaches c = bd.caches(self);
    const ti::Window& s = bd.win;
    for (std::int64_t i = 0; i < s.n; ++i) {
        c.len_a[i] = c.len_b[i] = 0;
        std::fill_n(c.sorted_a + i * s.w, s.w, 0.0);
        std::fill_n(c.sorted_b + i * s.w, s.w, 0.0);
        for (std::int64_t j = 0; j < s.w; ++j) {
            const std::int64_t cell = j * s.n + i;
            if (s.valid_a[cell])
                ti::sorted_insert(c.sorted_a + i * s.w, c.len_a[i], s.w, s.raw_a[cell]);
            if (s.valid_b[cell])
                ti::sorted_insert(c.sorted_b + i * s.w, c.len_b[i], s.w, s.raw_b[cell]);
        }
    }
}

nb::object rank_operator(nb::module_& m, nb::handle base, const char* name) {
    nb::dict ns = sb::operator_ns(name, 2);
    ns["_STATE_KEYS"] = sb::key_tuple({kStateKeys, kCacheKeys});
    ns["_ARRAY_KEYS"] = nb::borrow(base).attr("_ARRAY_KEYS");
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, kCacheKeys);
    ns["compute"] = instance_compute<&amgm_row, &Bound::caches>(m, name);
    // The caches are a function of the restored rings: a state of another
    // two-input operator holds none, and caches that did not describe the
    // rings would rank against values that are not in the window, so they are
    // derived again (for a state the operator wrote itself this gives the
    // same caches).
    ns["set_state"] = sb::set_state_deriving(m, name, kCacheKeys, "_rebuild_sorted_inputs");
    ns["_rebuild_sorted_inputs"] = ew::method(m, name, "_rebuild_sorted_inputs", &rebuild_sorted);
    ns["_reset"] = sb::reset_after(m, name, base, kLayout, kCacheKeys);
    ns["resize"] = sb::resize_by_rows(m, name, base, kLayout, kCacheKeys);
    ns["batch_reference"] = batch_reference_method(m, name);
    nb::object cls = define_class(m, name, base, ns, kRankDoc);
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

// ------------------------------------------------------------------ extreme ratios

// The deques derived from the rings: the rows held pushed oldest first, as
// continuous processing of those rows leaves them.
void rebuild_extreme_deques(nb::handle self) {
    Bound bd(self);
    bd.deques(self);
    const ti::Window& s = bd.win;
    const bool minimum = bd.ints[0].i == 0;
    ex::Deque da = deque_of(bd.views(), 0), db = deque_of(bd.views(), 1);
    for (ex::Deque* q : {&da, &db}) {
        for (std::int64_t k = 0; k < s.w * s.n; ++k) q->ts[k] = 0;
        for (std::int64_t i = 0; i < s.n; ++i) q->front[i] = q->back[i] = q->size[i] = 0;
    }
    for (std::int64_t t = bd.head - s.count; t < bd.head; ++t) {
        const std::int64_t pos = ex::wrap(t, s.w);
        for (std::int64_t i = 0; i < s.n; ++i) {
            const std::int64_t c = pos * s.n + i;
            if (s.valid_a[c]) ex::push(da, s.raw_a, s.n, s.w, i, t, s.raw_a[c], minimum);
            if (s.valid_b[c]) ex::push(db, s.raw_b, s.n, s.w, i, t, s.raw_b[c], minimum);
        }
    }
}

nb::object extreme_ratio_base(nb::module_& m, nb::handle base) {
    const char* q = "_CompositeExtremeRatioBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kStateKeys, kCacheKeys, kDequeKeys});
    ns["_stat_code"] = 0;
    ns["__init__"] = sb::init_allocating(m, q, base, kAllocation, kDerivedKeys);
    ns["min_periods"] = const_property(m, q, "min_periods", 1);
    ns["_rebuild_sorted_extrema"] = ew::method(m, q, "_rebuild_sorted_extrema", &rebuild_sorted);
    ns["compute"] = instance_compute<&extreme_deque_row, &Bound::deques>(m, q);
    ns["get_state"] = ew::method(m, q, "get_state", [](nb::handle self) {
        rebuild_sorted(self);
        return bp::state::get_state(self);
    });
    // Every entry is checked before anything is written; the caches and
    // deques are then derived from the restored rings, so no restored cursor
    // or length is ever used as an index.
    nb::object restore = sb::set_state_deriving(m, q, kDerivedKeys, "_rebuild_sorted_extrema");
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [restore](nb::handle self, nb::handle state) {
            restore(self, state);
            rebuild_extreme_deques(self);
        },
        nb::arg("state").none());
    ns["_rebuild_extreme_deques"] =
        ew::method(m, q, "_rebuild_extreme_deques", &rebuild_extreme_deques);
    ns["_push_extreme_deque"] = ew::method(
        m, q, "_push_extreme_deque",
        [](nb::handle self, nb::handle deq_ts, nb::handle deq_front, nb::handle deq_back,
           nb::handle deq_size, nb::handle ring, nb::handle t, nb::handle i, nb::handle val) {
            std::int64_t w, n;
            rp::window_and_columns(self.ptr(), w, n);
            const std::int64_t col = rp::int64_of(i);
            if (col < 0 || col >= n) {
                bp::raise(PyExc_IndexError, bp::Message() << "instrument " << (long long)col
                                                          << " outside 0.." << (long long)(n - 1));
            }
            auto vts = bp::BufferView::take(deq_ts, Kind::i64, "deq_ts", 2);
            auto vr = bp::BufferView::take(ring, Kind::f64, "ring", 2);
            if (vts.total() < w * n || vr.total() < w * n)
                bp::raise(bp::ValueError(), "deque storage and ring must hold window * N_alloc");
            sb::Int32Buffer front(deq_front, "deq_front"), back(deq_back, "deq_back"),
                size(deq_size, "deq_size");
            if (front.total() < n || back.total() < n || size.total() < n)
                bp::raise(bp::ValueError(), "deque cursors must hold N_alloc entries");
            // The push works at the back end; the front is not read.
            ex::Deque d{vts.i64(), front.data(), back.data(), size.data()};
            const double v = ew::double_of(val);
            const std::int64_t row = rp::int64_of(t);
            const bool minimum = int_attr(self, "_stat_code") == 0;
            if (size.data()[col] >= w) bp::raise(bp::ValueError(), "deque is full");
            ex::push(d, vr.f64(), n, w, col, row, v, minimum);
        },
        nb::arg("deq_ts").none(), nb::arg("deq_front").none(), nb::arg("deq_back").none(),
        nb::arg("deq_size").none(), nb::arg("ring").none(), nb::arg("t").none(),
        nb::arg("i").none(), nb::arg("val").none());
    ns["_reset"] = sb::reset_after(m, q, base, kAllocation, kDerivedKeys);
    ns["resize"] = sb::resize_by_columns(m, q, base, kAllocation, kDerivedKeys);
    nb::object cls = define_class(m, q, base, ns);
    bp::state::register_layout(cls, &kExtremeLayout);
    return cls;
}

// ------------------------------------------------------------------ rolling slope

// The slope's state: a window of inputs and flags. Its row also reads the
// reciprocals of the lags 1..W, which its constructor makes (not state).
constexpr st::ArrayDecl kSlopeArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"reciprocal_lags", st::DType::f64, 1, {kW, kW}, st::Range::any, 0.0},
};
const st::Layout kSlopeLayout{std::span(kSlopeArrays, 2), kScalars};
const st::Layout kSlopeRowLayout{kSlopeArrays, kScalars};
constexpr const char* kSlopeKeys[] = {"ring", "valid_ring", "head", "count"};
constexpr const char* kSlopeBound[] = {"ring", "valid_ring", "reciprocal_lags"};

void slope_row(const sb::Views& v, const double* x, double* out) {
    ex::slope_row(x, v.f64("ring"), v.get<std::uint8_t>("valid_ring"), v.f64("reciprocal_lags"),
                  out, v.n, v.w, v.pos, v.count);
}
constexpr sb::ViewsRowFn kSlopeRows[] = {&slope_row};

constexpr const char* kSlopeDoc =
    "Research-compatible rolling slope.\n"
    "\n"
    "    Computes ``sum((x[t] - x[t-i]) / i for i in 1..window)``. A missing\n"
    "    lagged difference contributes zero; a NaN current input still outputs\n"
    "    NaN.\n"
    "    ";

// The slope's entry: the window's checks read N, W, pos and count as given.
constexpr sb::ArgDecl kSlopeArgs[] = {{"x", sb::Arg::f64},
                                      {"ring", sb::Arg::f64_ring},
                                      {"valid_ring", sb::Arg::u8_ring},
                                      {"reciprocal_lags", sb::Arg::f64},
                                      {"out", sb::Arg::f64},
                                      {"N", sb::Arg::unread},
                                      {"W", sb::Arg::unread},
                                      {"pos", sb::Arg::unread},
                                      {"count", sb::Arg::unread}};

nb::object slope_entry(const sb::TakenArgs& a) {
    const rp::EntryChecks c(a.raw(5), a.raw(6), a.raw(7), a.raw(8));
    c.columns(a.view(0), "x");
    c.columns(a.view(4), "out");
    c.ring(a.view(1), "ring");
    c.ring(a.view(2), "valid_ring");
    const std::int64_t lags = c.count < c.w ? c.count : c.w;
    a.need(3, lags, "reciprocal_lags");
    rp::run_row_unlocked(c.n * (lags + 1), [&] {
        ex::slope_row(a.f64(0), a.f64(1), a.u8(2), a.f64(3), a.f64(4), c.n, c.w, c.pos, c.count);
    });
    return nb::int_(0);
}

nb::object slope_operator(nb::module_& m, const char* name) {
    nb::dict ns = sb::operator_ns(name);
    ns["_STATE_KEYS"] = sb::key_tuple({kSlopeKeys});
    ns["_ARRAY_KEYS"] = sb::key_tuple({std::span(kSlopeKeys, 2)});
    ns["_CORE_ARRAY_KEYS"] = nb::tuple();
    nb::object base_init = ew::rotation_base().attr("__init__");
    ns["__init__"] = ew::method(
        m, name, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            rp::init_window_base(self, base_init, window, n_alloc);
            sb::allocate(self, kSlopeLayout, kSlopeKeys, window, n_alloc);
            nb::handle np_ = bp::numpy();
            nb::object stop = nb::steal(PyNumber_Add(window.ptr(), nb::int_(1).ptr()));
            if (!stop.is_valid()) throw nb::python_error();
            nb::object lags = np_.attr("arange")(1, stop, nb::arg("dtype") = np_.attr("float64"));
            nb::setattr(self, "_reciprocal_lags", np_.attr("divide")(1.0, lags));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
    sb::state_methods(m, name, ns, {"stateful"});
    ns["min_periods"] = const_property(m, name, "min_periods", 1);
    ns["compute"] = sb::views_compute(m, name, kSlopeRowLayout, kSlopeBound, kSlopeRows);
    sb::state_methods(m, name, ns, {"get_state", "set_state", "checkpoint"});
    ns["recover"] = ew::method(
        m, name, "recover",
        [](nb::handle self, nb::handle utility) {
            try {
                nb::object state = nb::getattr(utility, "read")(nb::getattr(self, "_name"));
                if (state.is_none()) bp::raise(bp::ValueError(), "No checkpoint found");
                nb::getattr(self, "set_state")(state);
                return true;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            sb::reset(self, kSlopeLayout, kSlopeKeys);
            return false;
        },
        nb::arg("utility").none());
    ns["resize"] = ew::method(
        m, name, "resize", [](nb::handle self, nb::handle n) { bp::state::resize(self, n); },
        nb::arg("new_N_alloc").none());
    ns["batch_reference"] = sb::reference_method(m, name, kReferences);
    nb::object cls = define_class(m, name, ew::rotation_base(), ns, kSlopeDoc);
    bp::state::register_layout(cls, &kSlopeLayout);
    return cls;
}

// ------------------------------------------------------------------ family table

// How an operator reads its row.
enum class Row { stat, scan, mean_ratio, extreme, forward, slope, rank };

// The family's operators in the order of its table: the statistic's code of
// a regression statistic or an extreme ratio (0: the minimum), the scan of a
// co-moment.
struct OperatorDecl {
    const char* name;
    Row row;
    const char* doc = nullptr;
    int code = 0;
    const char* scan = nullptr;
};

constexpr OperatorDecl kOperators[] = {
    {"longitudinal_regression_f8740c", Row::stat,
     "Rolling covariance: cov(A, B) = E[AB] - E[A]*E[B].", 0},
    {"longitudinal_regression_6bfc1a", Row::stat,
     "Rolling Pearson correlation: cov(A,B) / (std_A * std_B).", 1},
    {"longitudinal_regression_43cbc1", Row::stat, "Rolling OLS beta: cov(Y,X) / var(X).", 2},
    {"longitudinal_regression_6f3587", Row::stat,
     "Rolling OLS intercept: mean(Y) - beta * mean(X).", 3},
    {"longitudinal_regression_8cb8bf", Row::stat,
     "Rolling OLS predicted Y: alpha + beta * X_current.", 4},
    {"longitudinal_regression_1703c2", Row::stat, "Rolling OLS residual: Y - (alpha + beta * X).",
     5},
    {"longitudinal_regression_5b2afa", Row::stat, "Rolling R^2: correlation^2 for simple OLS.", 6},
    {"longitudinal_regression_fb5674", Row::forward},
    {"longitudinal_regression_611999", Row::slope},
    {"longitudinal_regression_589394", Row::stat,
     "Rolling vector projection of A onto B: beta * B_current.", 7},
    {"longitudinal_regression_01604d", Row::stat,
     "Rolling orthogonal residual of A vs B: A - beta * B_current.", 8},
    {"longitudinal_regression_7d7916", Row::mean_ratio, "Rolling mean(A) / mean(B)."},
    {"longitudinal_regression_34666d", Row::extreme,
     "Rolling min(A) / min(B) using sorted independent input caches.", 0},
    {"longitudinal_regression_206a2b", Row::extreme,
     "Rolling max(A) / max(B) using sorted independent input caches.", 1},
    {"longitudinal_regression_31ba97", Row::rank},
    {"longitudinal_regression_8bc2ff", Row::scan,
     "Rolling coskewness: E[(A-uA)(B-uB)^2] / (sA * sB^2).\n"
     "    O(W) scan of the ring buffers, run in parallel across instruments.\n"
     "    ",
     0, "coskewness"},
    {"longitudinal_regression_f5129e", Row::scan,
     "Rolling cokurtosis: E[(A-uA)(B-uB)^3] / (sA * sB^3).\n"
     "    O(W) scan of the ring buffers, run in parallel across instruments.\n"
     "    ",
     0, "cokurtosis"},
};

// The forward offset's schema entry: a window's, with its default.
nb::dict forward_entry() {
    nb::dict d = nb::borrow<nb::dict>(rp::window_schema()["window"]);
    d["default"] = kDefaultForward;
    return d;
}

// An operator of the table under the two-input base (an extreme ratio under
// the extreme-ratio base, made with the first of them).
nb::object operator_of(nb::module_& m, nb::handle base, nb::object& extremes,
                       const OperatorDecl& op) {
    switch (op.row) {
        case Row::stat:
            return operator_class(m, base, op.name, op.doc, stat_compute(m, op.name, op.code));
        case Row::scan:
            return operator_class(m, base, op.name, op.doc, scan_compute(m, op.name, op.scan), 3);
        case Row::mean_ratio:
            return operator_class(m, base, op.name, op.doc,
                                  instance_compute<&mean_ratio_row>(m, op.name), 1);
        case Row::forward:
            return forward_operator(m, base, op.name);
        case Row::slope:
            return slope_operator(m, op.name);
        case Row::rank:
            return rank_operator(m, base, op.name);
        case Row::extreme:
            break;
    }
    if (!extremes.is_valid()) extremes = extreme_ratio_base(m, base);
    nb::dict code;
    code["_stat_code"] = op.code;
    return operator_class(m, extremes, op.name, op.doc, nb::handle(), 0, code);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_01, m) {
    m.doc() = kDoc;
    m.attr("math") = bp::math();
    m.attr("np") = bp::numpy();
    m.attr("RotationBase") = ew::rotation_base();

    sb::taken_entry(m, "_dispatch_slope_update", kSlopeArgs, &slope_entry);
    window_entry<&evict_insert_row>(m, "_dispatch_two_input_evict_insert", kEvictInsertArgs);
    window_entry<&extreme_sorted_row>(m, "_dispatch_composite_extreme_ratio_sorted_update",
                                      kExtremeSortedArgs);
    sb::def_entry(m, "_dispatch_composite_extreme_ratio_deque_update", kExtremeDequeArgs.at,
                  &dispatch_extreme_deque);
    window_entry<&amgm_row>(m, "_dispatch_amgm_rank_delta_sorted_update", kAmgmArgs);
    sb::def_entry(m, "_dispatch_regression_stat_output", kStatOutputArgs.at,
                  &dispatch_regression_stat);
    m.def("_two_input_compute_owscan", &compute_owscan, nb::arg("self").none(),
          nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
          nb::arg("compute_fn_name").none());

    nb::dict window_schema = rp::window_schema();
    nb::dict fwd_schema = rp::window_schema();
    fwd_schema["window_fwd"] = forward_entry();
    fwd_schema["window_forward"] = forward_entry();
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_FWD_SCHEMA") = fwd_schema;

    nb::object base = two_input_base(m);
    nb::object extremes;
    nb::dict table;
    for (const OperatorDecl& op : kOperators) {
        nb::object cls = operator_of(m, base, extremes, op);
        const bool forward = op.row == Row::forward;
        nb::dict entry;
        entry["factory"] =
            forward ? sb::factory(m, op.name, kForwardParams) : sb::factory(m, op.name);
        entry["schema"] = forward ? fwd_schema : window_schema;
        entry["arity"] = cls.attr("arity");
        table[cls.attr("_name")] = entry;
    }
    m.attr("REGRESSION_ROTATIONS") = table;
}
