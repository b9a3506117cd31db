// The quality reduction: each signal weighted by its rolling Sharpe ratio over
// its rolling average turnover. Two rings per signal (PnL over the Sharpe
// window, turnover over the turnover window) with running sums; the warm-up
// rows answer NaN without entering the reduction base.
#include <algorithm>
#include <cmath>
#include <limits>

#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rd = brindlecap::reductions;
namespace rp = brindlecap::reductions::py;

namespace {

constexpr const char* kName = "statistical_quality_ff249d";
constexpr char kModule[] = "brindlecap.functions.reductions._kernels_35";

// The sizes that fix every array shape: A signals, the Sharpe window Ws, the turnover window Wt
// and N allocated columns. A and N may be 0, the windows may not.
struct Dims {
    std::int64_t A, Ws, Wt, N;
    // The turnover window needs one row more than its length, since a turnover compares two rows.
    // Ws=5 and Wt=3 give max(4, 3) + 1 = 5; Ws=5 and Wt=5 give 6.
    std::int64_t min_periods() const { return std::max(Ws - 1, Wt) + 1; }
};

// Reads the sizes from the attributes on each call, since Python code can replace them. The checks
// keep the modulo by a window in call from dividing by zero, and min_periods from overflowing.
Dims dims(nb::handle self) {
    Dims d{rp::as_int(self.attr("A")), rp::as_int(self.attr("_W_s")), rp::as_int(self.attr("_W_t")),
           rp::as_int(self.attr("N_alloc"))};
    // min_periods adds one to the longer window
    if (d.A < 0 || d.Ws < 1 || d.Wt < 1 || d.N < 0 || d.Ws == INT64_MAX || d.Wt == INT64_MAX)
        bp::raise(bp::ValueError(), "statistical_quality_ff249d dimensions are out of range");
    return d;
}

nb::object base_class() { return bp::module_attr(BRINDLECAP_MODULE_NAME, "ReductionBase"); }

void init(nb::handle self, nb::handle sharpe_window, nb::handle turnover_window, nb::handle N_alloc,
          nb::handle A, nb::kwargs kwargs) {
    // The comparison is Python's own, so None raises its type error. A float such as 2.5 passes
    // here and is refused by as_int below, after the base __init__ has run.
    if (sharpe_window <= nb::int_(0) || turnover_window <= nb::int_(0))
        bp::raise(bp::ValueError(), "Window must be >= 1");
    nb::dict kw;
    kw["A"] = A;
    kw["N_alloc"] = N_alloc;
    for (auto [k, v] : kwargs) kw[k] = v;
    // The base runs first; A and N_alloc are then read back from the instance, so the arrays take
    // the sizes that the base left there.
    base_class().attr("__init__")(self, **kw);
    const std::int64_t ws = rp::as_int(sharpe_window);
    const std::int64_t wt = rp::as_int(turnover_window);
    const std::int64_t a = rp::as_int(self.attr("A"));
    const std::int64_t n = rp::as_int(self.attr("N_alloc"));
    nb::setattr(self, "_W_s", nb::int_(ws));
    nb::setattr(self, "_W_t", nb::int_(wt));
    // One row per signal, one column per window slot. The zeros are placeholders: call tells the
    // kernel through a flag whether a slot already holds an earlier row.
    nb::setattr(self, "_pnl_buffer", rp::zeros(a, ws));
    nb::setattr(self, "_sharpe_head", nb::int_(0));
    nb::setattr(self, "_running_sum", rp::zeros(a));
    nb::setattr(self, "_running_sum_sq", rp::zeros(a));
    nb::setattr(self, "_turnover_buffer", rp::zeros(a, wt));
    nb::setattr(self, "_turnover_head", nb::int_(0));
    nb::setattr(self, "_running_turnover_sum", rp::zeros(a));
    // NaN stands for no earlier weight; cold_start and resize fill with the same value.
    nb::setattr(self, "_prev_weights", rp::nans(a, n));
    nb::setattr(self, "_row_count", nb::int_(0));
    // This array and the next two are working space for the kernels in call. They are not in
    // kArrays, so they are neither saved nor reset.
    nb::setattr(self, "_old_pnl", rp::zeros(a));
    nb::setattr(self, "_turnover", rp::zeros(a));
    nb::setattr(self, "_old_turnover", rp::zeros(a));
}

nb::object call(nb::handle self, nb::handle filtration_input, nb::handle output,
                nb::handle signal_pnl) {
    rp::Input2 f = rp::input_matrix(filtration_input, "filtration_input");
    const std::int64_t rows = static_cast<std::int64_t>(f.shape(0));
    const std::int64_t cols = static_cast<std::int64_t>(f.shape(1));
    // This comes before the signal_pnl and size checks, so a one-row input is answered even when
    // signal_pnl is None.
    if (rows == 1) {
        // One signal: its row is the answer; nothing advances.
        output.attr("__setitem__")(bp::resolve("builtins.Ellipsis"),
                                   filtration_input.attr("__getitem__")(0));
        return nb::borrow(output);
    }
    if (signal_pnl.is_none())
        bp::raise(bp::module_attr(BRINDLECAP_MODULE_NAME, "ReductionError"),
                  "Stateful reduction 'statistical_quality_ff249d' requires signal_pnl array");
    const Dims d = dims(self);
    // The whole row is checked before anything advances.
    if (rows < d.A)
        bp::raise(bp::ValueError(),
                  bp::Message() << "filtration_input has " << static_cast<long long>(rows)
                                << " signal rows, fewer than A=" << static_cast<long long>(d.A));
    if (cols > d.N)
        bp::raise(bp::ValueError(),
                  bp::Message() << "filtration_input has " << static_cast<long long>(cols)
                                << " columns, more than N_alloc=" << static_cast<long long>(d.N));
    rp::Input1 pnl = rp::input_vector(signal_pnl, "signal_pnl");
    // A step of 0 lets one PnL value serve all signals. With A=4, a single value gives step 0 and
    // four or more values give step 1.
    const std::size_t step = rp::pnl_step(pnl, static_cast<std::size_t>(d.A));
    // The count and both heads only grow while rows arrive; the heads are reduced modulo their
    // window where they are used. With Ws=60, head 61 means slot 1.
    const std::int64_t count = rp::live_counter(self, "_row_count");
    const std::int64_t sh = rp::live_counter(self, "_sharpe_head");
    const std::int64_t th = rp::live_counter(self, "_turnover_head");
    // The arrays are held until the kernels are done: the attributes may be
    // replaced while they run without the interpreter lock.
    nb::object held[9];
    // All nine arrays are checked before the first kernel runs, so an array of the wrong shape or
    // type stops the call with the state unchanged.
    double* ring = rp::state_array(self, "_pnl_buffer", d.A, d.Ws, &held[0]);
    double* sum = rp::state_array(self, "_running_sum", d.A, -1, &held[1]);
    double* sum_sq = rp::state_array(self, "_running_sum_sq", d.A, -1, &held[2]);
    double* t_ring = rp::state_array(self, "_turnover_buffer", d.A, d.Wt, &held[3]);
    double* t_sum = rp::state_array(self, "_running_turnover_sum", d.A, -1, &held[4]);
    double* prev = rp::state_array(self, "_prev_weights", d.A, d.N, &held[5]);
    double* old_pnl = rp::state_array(self, "_old_pnl", d.A, -1, &held[6]);
    double* turnover = rp::state_array(self, "_turnover", d.A, -1, &held[7]);
    double* old_turnover = rp::state_array(self, "_old_turnover", d.A, -1, &held[8]);
    const std::int64_t new_count = count + 1;
    const std::size_t a = static_cast<std::size_t>(d.A);
    {
        nb::gil_scoped_release unlocked;
        // The flag says whether the slot was filled by an earlier row. With Ws=3, rows 1 to 3 go
        // to slots 0 to 2; row 4 has head 3, returns to slot 0 and is the first to replace a
        // value.
        rd::absorb_ring(ring, static_cast<std::size_t>(d.Ws), static_cast<std::size_t>(sh % d.Ws),
                        a, pnl.data(), step, new_count > d.Ws, sum, sum_sq, old_pnl);
        // Must run before the copy into prev below, which would otherwise overwrite the previous
        // row that the new one is compared with. Its result feeds the second ring.
        rd::turnover_stats(
            turnover, a, new_count, rd::Rows{f.data(), static_cast<std::size_t>(cols)},
            rd::Rows{prev, static_cast<std::size_t>(d.N)}, static_cast<std::size_t>(cols));
        // The turnover comes one value per signal, so the step is 1. No sum of squares is passed,
        // because compute_weights uses just the running sum of this ring.
        rd::absorb_ring(t_ring, static_cast<std::size_t>(d.Wt), static_cast<std::size_t>(th % d.Wt),
                        a, turnover, 1, new_count > d.Wt, t_sum, nullptr, old_turnover);
        // The two matrices have different strides, N for prev and cols for the input, so each
        // signal is copied by itself. With N=5 and cols=3, columns 3 and 4 of prev keep what they
        // held.
        for (std::size_t k = 0; k < a; ++k)
            std::memcpy(prev + k * static_cast<std::size_t>(d.N),
                        f.data() + k * static_cast<std::size_t>(cols),
                        static_cast<std::size_t>(cols) * sizeof(double));
    }
    // The counters move on after the kernels but before the base call, because compute_weights
    // reads _row_count. If the base call raises, the row has still been absorbed.
    nb::setattr(self, "_row_count", nb::int_(new_count));
    nb::setattr(self, "_sharpe_head", nb::int_(sh + 1));
    nb::setattr(self, "_turnover_head", nb::int_(th + 1));
    // With both windows at 60, rows 1 to 60 are absorbed but answered with NaN, and row 61 is the
    // first to reach the base class.
    if (new_count < d.min_periods()) {
        output.attr("fill")(std::numeric_limits<double>::quiet_NaN());
        return nb::borrow(output);
    }
    return base_class().attr("__call__")(self, filtration_input, output, signal_pnl);
}

// Turns the running sums into weights without changing them, so it relies on call having absorbed
// the current row. It writes into _weights, for as many signals as the input has rows.
void compute_weights(nb::handle self, nb::handle filtration_input, nb::handle) {
    nb::object shape = nb::getattr(filtration_input, "shape");
    const std::int64_t a = rp::as_int(shape[0]);
    const Dims d = dims(self);
    const std::int64_t count = rp::as_int(self.attr("_row_count"));
    // Until a window is full, the number of rows seen is used in place of its length: with Ws=60,
    // a count of 10 gives 10 and a count of 100 gives 60.
    const std::int64_t s_filled = std::min(d.Ws, count);
    const std::int64_t t_filled = std::min(d.Wt, count);
    if (a < 1) return;
    // The running sums hold A entries, so more signals would read past their end. Fewer are
    // allowed and use the first entries.
    if (a > d.A)
        bp::raise(bp::ValueError(), bp::Message()
                                        << "filtration_input has " << static_cast<long long>(a)
                                        << " signals, more than A=" << static_cast<long long>(d.A));
    const double* sum = rp::state_array(self, "_running_sum", d.A);
    const double* sum_sq = rp::state_array(self, "_running_sum_sq", d.A);
    const double* t_sum = rp::state_array(self, "_running_turnover_sum", d.A);
    double* weights = rp::state_vector_min(self, "_weights", a);
    rd::quality_weights(static_cast<std::size_t>(a), static_cast<double>(s_filled),
                        static_cast<double>(t_filled), sum, sum_sq, t_sum, weights);
}

// Widens the stored previous weights; the other arrays do not depend on N_alloc, so the windows
// and counters carry on.
void resize(nb::handle self, nb::handle new_n_alloc) {
    const Dims d = dims(self);
    const std::int64_t n = rp::as_int(new_n_alloc);
    // An equal size is refused as well: N_alloc=100 with a request for 100 raises. refuse_shrink
    // does not return.
    if (n <= d.N) rp::refuse_shrink(self.attr("N_alloc"), new_n_alloc);
    const double* prev = rp::state_array(self, "_prev_weights", d.A, d.N);
    // The new matrix is complete before any attribute changes, so a failed allocation leaves the
    // instance as it was. The added columns are NaN.
    nb::object grown = rp::grown(prev, d.A, d.N, n);
    nb::setattr(self, "N_alloc", nb::int_(n));
    nb::setattr(self, "_prev_weights", grown);
}

// Ties a key of the state dictionary to the attribute that holds the array; kind selects the
// shape.
struct ArrayKey {
    const char* key;
    const char* member;
    int kind;  // 0: (A,), 1: (A, W_s), 2: (A, W_t), 3: (A, N_alloc)
};
// The order is also the order in the checkpoint payload, for writing and reading alike. A new
// entry also needs its shape in payload_size and a larger bound in the loops that count to 6.
constexpr ArrayKey kArrays[] = {
    {"pnl_buffer", "_pnl_buffer", 1},
    {"running_sum", "_running_sum", 0},
    {"running_sum_sq", "_running_sum_sq", 0},
    {"turnover_buffer", "_turnover_buffer", 2},
    {"running_turnover_sum", "_running_turnover_sum", 0},
    {"prev_weights", "_prev_weights", 3},
};

std::int64_t cols_of(const Dims& d, int kind) {
    switch (kind) {
        case 1:
            return d.Ws;
        case 2:
            return d.Wt;
        case 3:
            return d.N;
        default:
            // A negative column count asks the state helpers for a one-dimensional array of A
            // values.
            return -1;
    }
}

nb::dict get_state(nb::handle self) {
    const Dims d = dims(self);
    nb::dict s;
    // N_alloc is not stored, and set_state does not read W_s or W_t. A state with other windows or
    // another N_alloc is refused through its array shapes.
    s["A"] = self.attr("A");
    s["W_s"] = self.attr("_W_s");
    s["W_t"] = self.attr("_W_t");
    s["sharpe_head"] = self.attr("_sharpe_head");
    s["turnover_head"] = self.attr("_turnover_head");
    s["count"] = self.attr("_row_count");
    for (const ArrayKey& k : kArrays) {
        // Called for its check alone; the pointer is not needed. The copy below keeps later rows
        // from changing a dictionary already handed out.
        rp::state_array(self, k.member, d.A, cols_of(d, k.kind));
        s[k.key] = nb::getattr(self, k.member).attr("copy")();
    }
    return s;
}

// All-or-nothing: every key is read and checked before a member changes.
void set_state(nb::handle self, nb::handle state) {
    rp::check_signal_count(state, self.attr("A"));
    const Dims d = dims(self);
    const std::int64_t count = rp::restored_counter(state["count"], "count");
    const std::int64_t sh = rp::restored_counter(state["sharpe_head"], "sharpe_head");
    const std::int64_t th = rp::restored_counter(state["turnover_head"], "turnover_head");
    nb::object arrays[6];
    // The arrays come back as new copies, so the caller's dictionary and the instance share no
    // memory afterwards.
    for (int i = 0; i < 6; ++i)
        arrays[i] = rp::restored_array(state[kArrays[i].key], kArrays[i].key, d.A,
                                       cols_of(d, kArrays[i].kind));
    nb::setattr(self, "_row_count", nb::int_(count));
    nb::setattr(self, "_sharpe_head", nb::int_(sh));
    nb::setattr(self, "_turnover_head", nb::int_(th));
    for (int i = 0; i < 6; ++i) nb::setattr(self, kArrays[i].member, arrays[i]);
}

// The 12 bytes are the three 32-bit counters, followed by the arrays as 8-byte values. A=2, Ws=3,
// Wt=4, N=5 gives 6+2+2+8+2+10 = 30 values, so 252 bytes.
std::size_t payload_size(const Dims& d) {
    return rp::layout_bytes(12,
                            {{d.A, d.Ws}, {d.A, 1}, {d.A, 1}, {d.A, d.Wt}, {d.A, 1}, {d.A, d.N}});
}

nb::bytes serialize(nb::handle self) {
    const Dims d = dims(self);
    rp::Writer w;
    // The counters are 32-bit in the payload and 64-bit in the instance; a larger one raises an
    // overflow error here instead of being cut off.
    w.i32(rp::as_int(self.attr("_row_count")), "_row_count");
    w.i32(rp::as_int(self.attr("_sharpe_head")), "_sharpe_head");
    w.i32(rp::as_int(self.attr("_turnover_head")), "_turnover_head");
    for (const ArrayKey& k : kArrays) {
        const std::int64_t cols = cols_of(d, k.kind);
        const double* p = rp::state_array(self, k.member, d.A, cols);
        w.f64(p, static_cast<std::size_t>(d.A * (cols < 0 ? 1 : cols)));
    }
    return w.bytes();
}

void deserialize(nb::handle self, nb::handle data) {
    const Dims d = dims(self);
    // The length must match exactly before anything is read, so a payload made for other
    // dimensions is refused unless its total size happens to agree.
    std::string_view p = rp::payload_of(data, payload_size(d));
    rp::Reader r(p.data(), p.size());
    const std::int32_t count = r.i32();
    const std::int32_t sh = r.i32();
    const std::int32_t th = r.i32();
    nb::object arrays[6];
    // Read in the order in which serialize wrote them. Arrays and counters stay in locals until
    // all counters have passed, so a refused payload leaves the instance unchanged.
    for (int i = 0; i < 6; ++i) arrays[i] = r.f64(d.A, cols_of(d, kArrays[i].kind));
    rp::checkpoint_counter(count, "_row_count");
    rp::checkpoint_counter(sh, "_sharpe_head");
    rp::checkpoint_counter(th, "_turnover_head");
    nb::setattr(self, "_row_count", nb::int_(count));
    nb::setattr(self, "_sharpe_head", nb::int_(sh));
    nb::setattr(self, "_turnover_head", nb::int_(th));
    for (int i = 0; i < 6; ++i) nb::setattr(self, kArrays[i].member, arrays[i]);
}

void cold_start(nb::handle self) {
    nb::setattr(self, "_row_count", nb::int_(0));
    nb::setattr(self, "_sharpe_head", nb::int_(0));
    nb::setattr(self, "_turnover_head", nb::int_(0));
    // Fills the existing arrays in place, so their shapes stay. The previous weights get NaN, as
    // in init, and the sums and rings get zero.
    for (const ArrayKey& k : kArrays)
        nb::getattr(self, k.member)
            .attr("fill")(k.kind == 3 ? std::numeric_limits<double>::quiet_NaN() : 0.0);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_35, m) {
    m.doc() = "Quality-weighted reduction.";
    nb::object base = bp::import("brindlecap.functions.reductions.base");
    // base_class and the error raised in call look these names up on this module, so they have to
    // be set here.
    m.attr("ReductionBase") = base.attr("ReductionBase");
    m.attr("ReductionError") = base.attr("ReductionError");
    m.attr("_crc64") = bp::import("brindlecap.functions.reductions._crc64").attr("_crc64");
    nb::object fixed = bp::import("brindlecap.functions.reductions._snapshotfixed");
    m.attr("MAGIC") = fixed.attr("REDUCTION_CHECKPOINT_MAGIC");
    m.attr("VERSION") = fixed.attr("REDUCTION_CHECKPOINT_VERSION");

    nb::handle scope = bp::scope_named(m, kName);
    nb::object property = bp::resolve("builtins.property");
    nb::dict ns;
    ns["__init__"] = bp::method_in(scope, "__init__", &init, nb::arg("sharpe_window").none(),
                                   nb::arg("turnover_window").none(), nb::arg("N_alloc").none(),
                                   nb::arg("A").none(), nb::arg("kwargs"));
    ns["__call__"] =
        rp::locked_method(scope, "__call__", &call, nb::arg("filtration_input"), nb::arg("output"),
                          nb::arg("signal_pnl").none() = nb::none());
    ns["compute_weights"] =
        rp::locked_method(scope, "compute_weights", &compute_weights, nb::arg("filtration_input"),
                          nb::arg("signal_pnl").none());
    // The longer of the two windows: 20 and 60 give 60. It differs from min_periods, which can be
    // one higher.
    ns["window"] = property(nb::cpp_function([](nb::handle self) {
        const Dims d = dims(self);
        return std::max(d.Ws, d.Wt);
    }));
    ns["min_periods"] =
        property(nb::cpp_function([](nb::handle self) { return dims(self).min_periods(); }),
                 rp::read_only_setter("min_periods"));
    // The functions fill StateOps by position. set_state, deserialize and resize have the same
    // signature, so swapping them would still compile. Some of these locked methods call others on
    // the same instance, so the lock must allow re-entry by its holder.
    rp::add_state_methods<kModule>(
        scope, ns, {&get_state, &set_state, &serialize, &deserialize, &cold_start, &resize});
    m.attr(kName) =
        bp::make_class(m, kName, nb::make_tuple(base.attr("ReductionBase")), ns,
                       "Weight signals by rolling Sharpe ratio over rolling average turnover.");
    m.def(
        "statistical_quality_ff249d_batch_reference",
        [](nb::handle f, nb::handle o, nb::handle p, nb::handle ws, nb::handle wt) {
            // Imported inside the call, so loading this module does not load the reference. The
            // default windows of 60 belong to this function; the class constructor has none.
            nb::object ref = bp::import(
                "brindlecap.functions.reductions.batch_references.statistical_quality_ff249d");
            nb::dict kw;
            kw["sharpe_window"] = ws;
            kw["turnover_window"] = wt;
            return ref.attr("statistical_quality_ff249d_batch_reference")(f, o, p, **kw);
        },
        nb::arg("all_filtration_data").none(), nb::arg("all_output_data").none(),
        nb::arg("all_signal_pnl_data").none(), nb::arg("sharpe_window").none() = 60,
        nb::arg("turnover_window").none() = 60);
}
