// RollingStatBase: the reductions that weight each signal by a rolling
// statistic of its own PnL. The instance keeps a PnL ring per signal with
// running sums; cold rows answer NaN themselves, warm rows go through the
// reduction base, which asks compute_weights for the weights.
#include <cmath>
#include <limits>

#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rd = brindlecap::reductions;
namespace rp = brindlecap::reductions::py;

namespace {

// A named array, because a string literal cannot be the template argument that add_state_methods
// takes.
constexpr char kModule[] = "brindlecap.functions.reductions.windowagg";

// The instance's sizes as one snapshot: A signals, W rows in the window, N allocated columns.
struct Dims {
    std::int64_t A, W, N;
};

// Each method reads the sizes again, since they are ordinary Python attributes that can be
// reassigned. W of at least 1 keeps the modulo in call defined; A and N may be 0.
Dims dims(nb::handle self) {
    Dims d{rp::as_int(self.attr("A")), rp::as_int(self.attr("window")),
           rp::as_int(self.attr("N_alloc"))};
    if (d.A < 0 || d.W < 1 || d.N < 0)
        bp::raise(bp::ValueError(), "RollingStatBase dimensions are out of range");
    return d;
}

// PyObject_IsTrue returns -1 with a Python error set when the test itself fails, as for a NumPy
// array of several elements. Without the check that would slip through and leave the error
// pending.
bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object base_class() { return bp::module_attr(BRINDLECAP_MODULE_NAME, "ReductionBase"); }

void init(nb::handle self, nb::handle window, nb::handle invert, nb::handle N_alloc, nb::handle A,
          nb::kwargs kwargs) {
    // Compared as a Python object before any conversion, so the message shows the value as the
    // caller passed it, and nothing has been set on the instance yet.
    if (window < nb::int_(1))
        bp::raise(bp::ValueError(), bp::Message() << "Window must be >= 1, got " << window);
    // The base constructor reads keywords only, so the two named arguments are packed together
    // with the extra ones.
    nb::dict kw;
    kw["A"] = A;
    kw["N_alloc"] = N_alloc;
    for (auto [k, v] : kwargs) kw[k] = v;
    base_class().attr("__init__")(self, **kw);
    const std::int64_t w = rp::as_int(window);
    nb::setattr(self, "window", nb::int_(w));
    nb::setattr(self, "_invert", invert);
    // Read back from the instance, where the base constructor has stored them as checked,
    // non-negative integers.
    const std::int64_t a = rp::as_int(self.attr("A"));
    const std::int64_t n = rp::as_int(self.attr("N_alloc"));
    // One line of w slots per signal: A=2 with a window of 3 gives a 2 x 3 array.
    nb::setattr(self, "_pnl_buffer", rp::zeros(a, w));
    nb::setattr(self, "_head", nb::int_(0));
    nb::setattr(self, "_row_count", nb::int_(0));
    nb::setattr(self, "_running_sum", rp::zeros(a));
    nb::setattr(self, "_running_sum_sq", rp::zeros(a));
    // NaN means that no previous row has been stored yet; cold_start returns to the same value.
    nb::setattr(self, "_prev_combined_weight", rp::nans(a, n));
    nb::setattr(self, "_stats", rp::zeros(a));
}

// Absorbs one row of PnL into the ring and the sums, then either answers NaN or hands the row to
// the base. None is refused here, although the base allows it, because the ring has to advance
// with every row.
nb::object call(nb::handle self, nb::handle filtration_input, nb::handle output,
                nb::handle signal_pnl) {
    if (signal_pnl.is_none()) {
        nb::object name = self.attr("_reduction_name");
        bp::raise(bp::module_attr(BRINDLECAP_MODULE_NAME, "ReductionError"),
                  bp::Message() << "Stateful reduction '" << name << "' requires signal_pnl array");
    }
    const Dims d = dims(self);
    rp::Input2 f = rp::input_matrix(filtration_input, "filtration_input");
    rp::Input1 pnl = rp::input_vector(signal_pnl, "signal_pnl");
    const std::int64_t a = static_cast<std::int64_t>(f.shape(0));
    if (a > d.A)
        bp::raise(bp::ValueError(), bp::Message()
                                        << "filtration_input has " << static_cast<long long>(a)
                                        << " signals, more than A=" << static_cast<long long>(d.A));
    const std::size_t step = rp::pnl_step(pnl, static_cast<std::size_t>(a));
    // _head grows by one per row and is wrapped only when the slot is chosen: with a window of 3,
    // heads 0, 1, 2, 3 use slots 0, 1, 2, 0.
    const std::int64_t head = rp::live_counter(self, "_head");
    const std::int64_t count = rp::live_counter(self, "_row_count");
    // The arrays are held until the kernel is done: the attributes may be
    // replaced while it runs without the interpreter lock.
    nb::object ring_obj, sum_obj, sum_sq_obj;
    double* ring = rp::state_array(self, "_pnl_buffer", d.A, d.W, &ring_obj);
    double* sum = rp::state_array(self, "_running_sum", d.A, -1, &sum_obj);
    double* sum_sq = rp::state_array(self, "_running_sum_sq", d.A, -1, &sum_sq_obj);
    const std::int64_t new_count = count + 1;
    {
        nb::gil_scoped_release unlocked;
        // new_count > d.W tells the kernel that the slot already holds a value that has to leave
        // the sums. With a window of 3 it is false for rows 1 to 3 and true for row 4, which lands
        // on the slot of row 1.
        rd::absorb_ring(ring, static_cast<std::size_t>(d.W), static_cast<std::size_t>(head % d.W),
                        static_cast<std::size_t>(a), pnl.data(), step, new_count > d.W, sum,
                        sum_sq);
    }
    // Both counters move for cold and warm rows alike, and before the base is called, because
    // compute_weights reads _row_count and must see this row included.
    nb::setattr(self, "_head", nb::int_(head + 1));
    nb::setattr(self, "_row_count", nb::int_(new_count));
    // With a window of 3, rows 1 and 2 are cold and row 3 is the first warm one. The fill covers
    // the whole output, not just this row's columns. compute_weights is not reached, so the
    // previous matrix stays as it was too.
    if (new_count < d.W) {
        output.attr("fill")(std::numeric_limits<double>::quiet_NaN());
        return nb::borrow(output);
    }
    // Taken from the base class, since calling self would land in this function again. The base
    // comes back through self.compute_weights, which then works on the sums updated above.
    return base_class().attr("__call__")(self, filtration_input, output, signal_pnl);
}

// Turns the running sums into _weights: compute_stat fills _stats, the previous matrix is
// refreshed if the subclass asks for it, and normalise_stats writes the weights. The PnL argument
// is unused because call has already absorbed it.
void compute_weights(nb::handle self, nb::handle filtration_input, nb::handle) {
    const Dims d = dims(self);
    rp::Input2 f = rp::input_matrix(filtration_input, "filtration_input");
    const std::int64_t a = static_cast<std::int64_t>(f.shape(0));
    const std::int64_t cols = static_cast<std::int64_t>(f.shape(1));
    if (a > d.A)
        bp::raise(bp::ValueError(), bp::Message()
                                        << "filtration_input has " << static_cast<long long>(a)
                                        << " signals, more than A=" << static_cast<long long>(d.A));
    const std::int64_t count = rp::as_int(self.attr("_row_count"));
    // The sums cover at most one window of rows: with a window of 5, a count of 3 gives 3 and a
    // count of 9 gives 5.
    const std::int64_t filled = std::min(d.W, count);
    nb::object stats_obj = self.attr("_stats");
    double* stats = rp::state_array(self, "_stats", d.A);
    // Clears all A entries, so signals beyond this row's count do not keep a statistic from an
    // earlier row.
    std::fill(stats, stats + d.A, 0.0);
    // A Python call, so that a subclass can supply the statistic. It has to write into stats_obj
    // in place, as its return value is dropped. It gets the capped row count as filled and the
    // uncapped one as the last argument.
    self.attr("compute_stat")(stats_obj, nb::int_(a), nb::int_(filled), self.attr("_running_sum"),
                              self.attr("_running_sum_sq"), self.attr("_prev_combined_weight"),
                              filtration_input, self.attr("_row_count"));
    // Must come after compute_stat: turnover compares this row with the previous one, and copying
    // first would compare the row with itself.
    if (PyObject_IsTrue(self.attr("updates_prev_combined_weight").ptr()) == 1) {
        if (cols > d.N)
            bp::raise(bp::ValueError(),
                      bp::Message()
                          << "filtration_input has " << static_cast<long long>(cols)
                          << " columns, more than N_alloc=" << static_cast<long long>(d.N));
        double* prev = rp::state_array(self, "_prev_combined_weight", d.A, d.N);
        // Copied line by line because the widths differ: with 2 columns and N_alloc 5, signal 1 is
        // read from offset 2 and written at offset 5. Columns past the row's width keep their old
        // contents.
        for (std::int64_t k = 0; k < a; ++k)
            std::memcpy(prev + k * d.N, f.data() + k * cols,
                        static_cast<std::size_t>(cols) * sizeof(double));
    }
    // The hook ran Python code: look the arrays up again before writing.
    rp::Owned sarr;
    // Works on the object that the hook was given, so a hook that binds another array to
    // self._stats does not change what is normalised here.
    if (!rp::writable_f64(stats_obj, sarr) || static_cast<std::int64_t>(sarr.size()) < a)
        bp::raise(bp::ValueError(), "_stats is shorter than the signal count");
    // This is the array that the base's call picks up once this method returns.
    double* weights = rp::state_vector_min(self, "_weights", a);
    rd::normalise_stats(sarr.data(), static_cast<std::size_t>(a), truthy(self.attr("_invert")),
                        weights);
}

// Takes copies of the arrays, since later rows change the live ones in place. _weights and _stats
// are left out because every warm row computes them again.
nb::dict get_state(nb::handle self) {
    const Dims d = dims(self);
    nb::dict s;
    s["A"] = self.attr("A");
    s["head"] = self.attr("_head");
    s["count"] = self.attr("_row_count");
    s["window"] = self.attr("window");
    s["invert"] = self.attr("_invert");
    // The returned pointers are dropped; the four calls serve to check the buffers against the
    // current sizes before they are copied.
    rp::state_array(self, "_pnl_buffer", d.A, d.W);
    rp::state_array(self, "_running_sum", d.A);
    rp::state_array(self, "_running_sum_sq", d.A);
    rp::state_array(self, "_prev_combined_weight", d.A, d.N);
    s["pnl_buffer"] = self.attr("_pnl_buffer").attr("copy")();
    s["running_sum"] = self.attr("_running_sum").attr("copy")();
    s["running_sum_sq"] = self.attr("_running_sum_sq").attr("copy")();
    s["prev_combined_weight"] = self.attr("_prev_combined_weight").attr("copy")();
    return s;
}

// All-or-nothing: every key is read and every array checked against this
// instance's shapes before any field is replaced.
void set_state(nb::handle self, nb::handle state) {
    rp::check_signal_count(state, self.attr("A"));
    // No separate look at the saved window is needed: it is the second dimension of pnl_buffer, so
    // a state with another window fails the shape check.
    const Dims d = dims(self);
    nb::object count = state["count"];
    nb::object head = state["head"];
    nb::object ring = state["pnl_buffer"];
    nb::object sum = state["running_sum"];
    nb::object sum_sq = state["running_sum_sq"];
    nb::object prev = state["prev_combined_weight"];
    const std::int64_t c = rp::restored_counter(count, "count");
    const std::int64_t h = rp::restored_counter(head, "head");
    nb::object ring_a = rp::restored_array(ring, "pnl_buffer", d.A, d.W);
    nb::object sum_a = rp::restored_array(sum, "running_sum", d.A);
    nb::object sum_sq_a = rp::restored_array(sum_sq, "running_sum_sq", d.A);
    nb::object prev_a = rp::restored_array(prev, "prev_combined_weight", d.A, d.N);
    nb::setattr(self, "_row_count", nb::int_(c));
    nb::setattr(self, "_head", nb::int_(h));
    nb::setattr(self, "_pnl_buffer", ring_a);
    nb::setattr(self, "_running_sum", sum_a);
    nb::setattr(self, "_running_sum_sq", sum_sq_a);
    nb::setattr(self, "_prev_combined_weight", prev_a);
}

// Widens the previous matrix, the only buffer with N_alloc columns; the ring, the sums, the
// statistics and the weights depend on A and the window alone.
void resize(nb::handle self, nb::handle new_n_alloc) {
    const Dims d = dims(self);
    const std::int64_t n = rp::as_int(new_n_alloc);
    if (n <= d.N) rp::refuse_shrink(self.attr("N_alloc"), new_n_alloc);
    const double* prev = rp::state_array(self, "_prev_combined_weight", d.A, d.N);
    // Built before anything is set, so a failed allocation leaves N_alloc and the matrix in
    // agreement. N_alloc must not grow alone, because state_array is asked for exactly d.N columns
    // elsewhere.
    nb::object grown = rp::grown(prev, d.A, d.N, n);
    nb::setattr(self, "N_alloc", nb::int_(n));
    nb::setattr(self, "_prev_combined_weight", grown);
}

// Eight bytes for the two 32-bit counters, then the four blocks of doubles that serialize writes.
// A=2, W=3, N=4 gives 6 + 2 + 2 + 8 = 18 doubles, so 8 + 144 = 152 bytes. A new field has to be
// added here, in serialize and in deserialize together.
std::size_t payload_size(const Dims& d) {
    return rp::layout_bytes(8, {{d.A, d.W}, {d.A, 1}, {d.A, 1}, {d.A, d.N}});
}

// The order of the writes is the format, and deserialize has to read in the same order. The sizes
// are not written here, so the reader takes them from its own instance.
nb::bytes serialize(nb::handle self) {
    const Dims d = dims(self);
    const double* ring = rp::state_array(self, "_pnl_buffer", d.A, d.W);
    const double* sum = rp::state_array(self, "_running_sum", d.A);
    const double* sum_sq = rp::state_array(self, "_running_sum_sq", d.A);
    const double* prev = rp::state_array(self, "_prev_combined_weight", d.A, d.N);
    rp::Writer w;
    // The counters are 64-bit in memory but 32-bit in the payload, so 2147483647 is the largest
    // value that fits.
    w.i32(rp::as_int(self.attr("_row_count")), "_row_count");
    w.i32(rp::as_int(self.attr("_head")), "_head");
    w.f64(ring, static_cast<std::size_t>(d.A * d.W));
    w.f64(sum, static_cast<std::size_t>(d.A));
    w.f64(sum_sq, static_cast<std::size_t>(d.A));
    w.f64(prev, static_cast<std::size_t>(d.A * d.N));
    return w.bytes();
}

// The payload must have exactly this instance's layout; everything is read
// into new arrays before any member is replaced.
void deserialize(nb::handle self, nb::handle data) {
    const Dims d = dims(self);
    std::string_view p = rp::payload_of(data, payload_size(d));
    rp::Reader r(p.data(), p.size());
    // The reader moves forward with each call, so these six reads cannot be reordered.
    const std::int32_t count = r.i32();
    const std::int32_t head = r.i32();
    nb::object ring = r.f64(d.A, d.W);
    nb::object sum = r.f64(d.A);
    nb::object sum_sq = r.f64(d.A);
    nb::object prev = r.f64(d.A, d.N);
    // Checked after the reads but before the first setattr, so a refused counter leaves the
    // instance as it was.
    rp::checkpoint_counter(count, "_row_count");
    rp::checkpoint_counter(head, "_head");
    nb::setattr(self, "_row_count", nb::int_(count));
    nb::setattr(self, "_head", nb::int_(head));
    nb::setattr(self, "_pnl_buffer", ring);
    nb::setattr(self, "_running_sum", sum);
    nb::setattr(self, "_running_sum_sq", sum_sq);
    nb::setattr(self, "_prev_combined_weight", prev);
}

// Brings the state back to what init leaves, reusing the arrays in place. The sums have to be
// cleared together with the counters: from a count of 0, call adds a whole window of rows before
// it removes anything, so old amounts would stay in the sums.
void cold_start(nb::handle self) {
    nb::setattr(self, "_row_count", nb::int_(0));
    nb::setattr(self, "_head", nb::int_(0));
    self.attr("_pnl_buffer").attr("fill")(0.0);
    self.attr("_running_sum").attr("fill")(0.0);
    self.attr("_running_sum_sq").attr("fill")(0.0);
    self.attr("_prev_combined_weight").attr("fill")(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

BRINDLECAP_MODULE(windowagg, m) {
    m.doc() = "Rolling-statistic reduction base.";
    nb::object stubs = bp::import("brindlecap.functions._virtualstubs");
    // The abstract compute_stat and _reduction_name find this helper by name in this module, just
    // as base_class and call find ReductionBase and ReductionError, so these attributes have to be
    // set here.
    m.attr("abstract_method_required") = stubs.attr("abstract_method_required");
    nb::object base = bp::import("brindlecap.functions.reductions.base");
    m.attr("ReductionBase") = base.attr("ReductionBase");
    m.attr("ReductionError") = base.attr("ReductionError");
    m.attr("_crc64") = bp::import("brindlecap.functions.reductions._crc64").attr("_crc64");
    nb::object fixed = bp::import("brindlecap.functions.reductions._snapshotfixed");
    m.attr("MAGIC") = fixed.attr("REDUCTION_CHECKPOINT_MAGIC");
    m.attr("VERSION") = fixed.attr("REDUCTION_CHECKPOINT_VERSION");

    nb::handle scope = bp::scope_named(m, "RollingStatBase");
    nb::object property = bp::resolve("builtins.property");
    nb::dict ns;
    ns["__init__"] =
        bp::method_in(scope, "__init__", &init, nb::arg("window").none(), nb::arg("invert").none(),
                      nb::arg("N_alloc").none(), nb::arg("A").none(), nb::arg("kwargs"));
    // A warm row nests locked methods on one thread: this call enters the base's __call__, which
    // calls compute_weights. The lock therefore has to allow the same thread in again.
    ns["__call__"] =
        rp::locked_method(scope, "__call__", &call, nb::arg("filtration_input"), nb::arg("output"),
                          nb::arg("signal_pnl").none() = nb::none());
    ns["compute_weights"] =
        rp::locked_method(scope, "compute_weights", &compute_weights, nb::arg("filtration_input"),
                          nb::arg("signal_pnl").none());
    // Placeholder for the subclass's statistic. compute_weights passes the eight arguments by
    // position, so an override has to keep this order.
    ns["compute_stat"] = bp::method_in(
        scope, "compute_stat",
        [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
           nb::handle, nb::handle) {
            bp::module_attr(BRINDLECAP_MODULE_NAME,
                            "abstract_method_required")("RollingStatBase.compute_stat");
        },
        nb::arg("stats").none(), nb::arg("A").none(), nb::arg("filled").none(),
        nb::arg("running_sum").none(), nb::arg("running_sum_sq").none(),
        nb::arg("prev_combined_weight").none(), nb::arg("filtration_input").none(),
        nb::arg("row_count").none());
    // Replaces the base's constant 1 and follows window, in line with call, where the first warm
    // row is the one that fills the window.
    ns["min_periods"] =
        property(nb::cpp_function([](nb::handle self) { return self.attr("window"); }),
                 rp::read_only_setter("min_periods"));
    // With false, compute_weights skips the copy of the row; a subclass whose statistic needs the
    // previous row overrides this.
    ns["updates_prev_combined_weight"] =
        property(nb::cpp_function([](nb::handle) { return false; }));
    ns["_reduction_name"] = property(nb::cpp_function([](nb::handle) -> nb::object {
        return bp::module_attr(BRINDLECAP_MODULE_NAME,
                               "abstract_method_required")("RollingStatBase._reduction_name");
    }));
    // The functions are matched by position. set_state, deserialize and resize have the same
    // signature, so swapping them would still compile.
    rp::add_state_methods<kModule>(
        scope, ns, {&get_state, &set_state, &serialize, &deserialize, &cold_start, &resize});
    m.attr("RollingStatBase") = bp::make_class(
        m, "RollingStatBase", nb::make_tuple(base.attr("ReductionBase")), ns,
        "Shared base of the reductions weighted by a rolling statistic of each signal's PnL.\n\n"
        "Cold rows (fewer than window rows absorbed) output NaN directly, bypassing the "
        "reduction base's post-processing, which would turn NaN weights into the equal-weight "
        "fallback; warm rows are delegated to the reduction base's call.");
}
