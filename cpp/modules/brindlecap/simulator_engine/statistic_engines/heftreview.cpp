// The three built-in weight statistic engines: worst deviation of the gross
// exposure from 1.0, share of rows holding anything, and mean coverage of the
// active universe. Engines are stateless; the running state is a plain
// dictionary the caller owns.
#include <cmath>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace core = brindlecap::gates;
namespace nb = nanobind;

namespace {

// Reads params leniently, where compute_batch reads filled_weights, universe and name as plain
// attributes that raise when absent. The fallback is a new empty dict on each call, so no two
// callers share one.
nb::object context_params(nb::handle context) {
    return gs::getattr_or(context, "params", nb::dict());
}

// Runs the batch form of an engine and wraps the number as a one-entry dict keyed by the engine's
// name, such as {"non_zero_rows": 0.75}. The same function is installed on each of the three
// classes, so what differs between them must come from self.
nb::object compute_batch(nb::handle self, nb::handle context) {
    nb::object filled = context.attr("filled_weights");
    nb::object universe = context.attr("universe");
    nb::object params = context_params(context);
    // Going through self rather than EngineDef lets a Python subclass that overrides
    // compute_historical have its own version used here. params is passed for such overrides; the
    // built-in versions ignore it.
    double value = gs::to_double(self.attr("compute_historical")(filled, universe, params));
    nb::dict out;
    out[self.attr("name")] = value;
    return out;
}

// ---------------------------------------------------------------- abs weight sum

// The array work runs with the interpreter lock held: these engines are
// called from the backtest's rows, where the lock is never given up.
double abs_sum_tick(nb::handle filled_row) {
    // The input is treated as one flat run of size elements, whatever its rank. For weights 0.6
    // and -0.5 the gross is 1.1, so the deviation is 0.1.
    gs::F64 row = gs::as_f64(filled_row);
    return core::abs_sum_deviation(row.data, static_cast<std::size_t>(row.size));
}

// Batch counterpart of abs_sum_tick: the largest deviation over the rows. Two-dimensional input
// goes to the core routine, and other ranks are left to numpy.
double abs_sum_historical(nb::handle filled_weights) {
    gs::F64 w = gs::as_f64(filled_weights);
    // Taking the maximum of an empty array raises in numpy, so this test must come first. It looks
    // at size, not at the row count, so a table with rows but no columns also gives 0.0.
    if (w.size == 0) return 0.0;
    if (w.ndim() != 2) {
        nb::handle np = gs::numpy();
        // Axis 1 has to exist here: a one-dimensional array gets numpy's own axis error instead of
        // being read as a single row.
        nb::object sums = np.attr("sum")(np.attr("abs")(w.array), nb::arg("axis") = 1);
        // Row sums of 1.1 and 0.7 give deviations of 0.1 and 0.3, and the result is 0.3. The outer
        // abs makes under-investment count as much as over-investment.
        return gs::to_double(np.attr("max")(np.attr("abs")(sums - nb::float_(1.0))));
    }
    return core::max_abs_sum_deviation(w.data, static_cast<std::size_t>(w.shape[0]),
                                       static_cast<std::size_t>(w.shape[1]));
}

// ---------------------------------------------------------------- non-zero rows

double non_zero_tick(nb::handle filled_row) {
    // Returns 1.0 or 0.0 rather than a bool, because the accumulator update tests the tick value
    // as a number greater than zero.
    nb::handle np = gs::numpy();
    nb::object arr = np.attr("asarray")(bp::np::owned_input(filled_row));
    // NaN differs from 0.0, so a row holding only NaN and zeros counts as non-zero here.
    nb::object any = np.attr("any")(bp::rich_compare(arr, nb::float_(0.0), Py_NE));
    return gs::truthy(any) ? 1.0 : 0.0;
}

// Share of rows holding something. Rows of [0, 0], [0.5, 0], [0, -1] and [1, 1] give 3 of 4, or
// 0.75.
double non_zero_historical(nb::handle filled_weights) {
    gs::F64 w = gs::as_f64(filled_weights);
    // A one-dimensional array is read as a single row, so the share can only be 0.0 or 1.0.
    if (w.ndim() == 1)
        return core::any_nonzero(w.data, static_cast<std::size_t>(w.size)) ? 1.0 : 0.0;
    // Without rows there is no share to take, and ranks other than one and two are answered with
    // 0.0 instead of an error.
    if (w.ndim() != 2 || w.shape[0] == 0) return 0.0;
    return core::nonzero_row_share(w.data, static_cast<std::size_t>(w.shape[0]),
                                   static_cast<std::size_t>(w.shape[1]));
}

// ---------------------------------------------------------------- universe coverage

// The rows as the array library pairs them; unequal shapes go through its own
// broadcasting (and its errors).
double coverage_tick_numpy(nb::handle filled_row, nb::handle universe_row) {
    nb::handle np = gs::numpy();
    nb::object u = nb::borrow(universe_row);
    nb::object f = nb::borrow(filled_row);
    // An instrument is active when its universe value is finite and not zero, so NaN, infinity and
    // 0 all leave it out.
    nb::object act = np.attr("logical_and")(np.attr("isfinite")(u), np.attr("not_equal")(u, 0.0));
    long long active_count = nb::cast<long long>(nb::int_(act.attr("sum")()));
    // Guards the division below; a row with nothing active reports zero coverage.
    if (active_count == 0) return 0.0;
    // Positions are masked with act, so a weight on an inactive instrument earns no coverage. With
    // universe [1, 0, NaN, 1] and filled [0.5], the single weight is broadcast to all four places,
    // two of them are active, and the result is 2 / 2 = 1.0.
    nb::object inv = np.attr("logical_and")(
        np.attr("logical_and")(np.attr("isfinite")(f), np.attr("not_equal")(f, 0.0)), act);
    long long invested_count = nb::cast<long long>(nb::int_(inv.attr("sum")()));
    return static_cast<double>(invested_count) / static_cast<double>(active_count);
}

double coverage_tick(nb::handle filled_row, nb::handle universe_row) {
    gs::F64 f = gs::as_f64(filled_row);
    gs::F64 u = gs::as_f64(universe_row);
    // The core loop walks both buffers with one length, u.size, so the shapes must match before it
    // runs. The original objects are handed on, not the converted arrays.
    if (f.shape != u.shape) return coverage_tick_numpy(filled_row, universe_row);
    return core::coverage_row(f.data, u.data, static_cast<std::size_t>(u.size));
}

// Decides whether a row counts towards the streaming coverage mean; see
// update_accumulator_for_tick in make_engine.
bool any_active(nb::handle universe_row) {
    gs::F64 u = gs::as_f64(universe_row);
    return core::any_active(u.data, static_cast<std::size_t>(u.size));
}

// Mean over rows of the share of active instruments that carry a position. The numpy branch
// repeats the masks of coverage_tick_numpy, but counts along each row instead of over the whole
// input.
double coverage_historical(nb::handle filled_weights, nb::handle universe) {
    gs::F64 w = gs::as_f64(filled_weights);
    gs::F64 u = gs::as_f64(universe);
    // Only the universe's rank is checked; weights of another rank fall into the shape mismatch
    // below and are broadcast or rejected by numpy.
    if (u.ndim() != 2 || u.shape[0] == 0) return 0.0;
    if (w.shape != u.shape) {
        nb::handle np = gs::numpy();
        nb::object act = np.attr("logical_and")(np.attr("isfinite")(u.array),
                                                np.attr("not_equal")(u.array, 0.0));
        nb::object inv =
            np.attr("logical_and")(np.attr("logical_and")(np.attr("isfinite")(w.array),
                                                          np.attr("not_equal")(w.array, 0.0)),
                                   act);
        nb::object active_count = act.attr("sum")(nb::arg("axis") = 1);
        nb::object invested_count = inv.attr("sum")(nb::arg("axis") = 1);
        // Rows with nothing active are dropped from the mean, not averaged in as zeros. Active
        // counts [2, 0, 4] with invested counts [1, 0, 4] leave ratios 0.5 and 1.0, so the result
        // is 0.75 and not 0.5.
        nb::object valid = bp::rich_compare(active_count, nb::int_(0), Py_GT);
        // The mean of an empty selection would be NaN, so the case where no row is active is
        // answered before the division.
        if (!gs::truthy(np.attr("any")(valid))) return 0.0;
        nb::object ratio = nb::object(invested_count[valid]) / nb::object(active_count[valid]);
        return gs::to_double(np.attr("mean")(ratio));
    }
    return core::mean_coverage(w.data, u.data, static_cast<std::size_t>(u.shape[0]),
                               static_cast<std::size_t>(u.shape[1]));
}

// Shared finalizer for accumulators that hold a numerator and a count. A count of zero, as in a
// fresh accumulator, gives 0.0 instead of a division by zero.
double ratio_or_zero(nb::handle acc, const char* num_key, const char* den_key) {
    nb::object den = acc[den_key];
    if (!gs::int_positive(gs::to_int(den))) return 0.0;
    return gs::to_double(acc[num_key]) / gs::to_double(den);
}

// One engine: its name and statistic, and the per-engine pieces of the shared
// method set. Every method takes the same arguments in every engine.
struct EngineDef {
    // The Python class name, also used as the method scope and in __all__; stat is the separate
    // result key that compute_batch reports.
    const char* cls_name;
    const char* stat;
    const char* doc;
    double (*historical)(nb::handle filled_weights, nb::handle universe);
    double (*tick)(nb::handle filled_row, nb::handle universe_row);
    // Streaming trio: empty builds the starting dict, update changes the caller's dict in place,
    // and finalize reduces it to one number. All three must agree on the dict's keys.
    nb::dict (*empty)();
    void (*update)(nb::handle acc, nb::handle tick_value);
    double (*finalize)(nb::handle acc);
    // Counts only the rows with an active universe instrument.
    bool universe_gated_update;
};

const EngineDef kEngines[] = {
    {"AbsWeightSumCheck", "abs_weight_sum",
     "Largest per-row deviation of the sum of absolute weights from 1.0.",
     [](nb::handle fw, nb::handle) { return abs_sum_historical(fw); },
     [](nb::handle row, nb::handle) { return abs_sum_tick(row); },
     [] {
         nb::dict acc;
         acc["max_deviation"] = 0.0;
         return acc;
     },
     [](nb::handle acc, nb::handle tick_value) {
         double tv = gs::to_double(tick_value);
         double stored = gs::to_double(acc["max_deviation"]);
         // Starting from 0.0 works because a deviation cannot be negative. A NaN tick compares
         // false and leaves the stored maximum as it was.
         if (tv > stored) acc["max_deviation"] = tv;
     },
     [](nb::handle acc) { return gs::to_double(acc["max_deviation"]); }, false},
    {"NonZeroRowsCheck", "non_zero_rows", "Share of rows with at least one non-zero weight.",
     [](nb::handle fw, nb::handle) { return non_zero_historical(fw); },
     [](nb::handle row, nb::handle) { return non_zero_tick(row); },
     [] {
         nb::dict acc;
         acc["non_zero_count"] = 0;
         acc["total_count"] = 0;
         return acc;
     },
     [](nb::handle acc, nb::handle tick_value) {
         // The total grows on every tick, the non-zero count only on positive ones. Ticks of 1, 0,
         // 1 and 1 finish as 3 / 4 = 0.75.
         acc["total_count"] = gs::add(acc["total_count"], nb::int_(1));
         if (gs::to_double(tick_value) > 0.0)
             acc["non_zero_count"] = gs::add(acc["non_zero_count"], nb::int_(1));
     },
     [](nb::handle acc) { return ratio_or_zero(acc, "non_zero_count", "total_count"); }, false},
    {"UniverseCoverageCheck", "universe_coverage",
     "Mean share of active universe instruments that carry a position.", &coverage_historical,
     &coverage_tick,
     [] {
         nb::dict acc;
         acc["sum"] = 0.0;
         acc["count"] = 0;
         return acc;
     },
     [](nb::handle acc, nb::handle tick_value) {
         // Ticks of 0.5 and 1.0 leave sum 1.5 and count 2, which finalize to 0.75. Skipping rows
         // with an inactive universe is left to the gated caller, so a direct call counts whatever
         // it is given.
         acc["sum"] = gs::add(acc["sum"], nb::float_(gs::to_double(tick_value)));
         acc["count"] = gs::add(acc["count"], nb::int_(1));
     },
     [](nb::handle acc) { return ratio_or_zero(acc, "sum", "count"); }, true},
};

// Builds one Python class from a table entry: a namespace dict is filled with bound methods and
// constants, then turned into a subclass of base.
nb::object make_engine(nb::module_& m, nb::handle base, const EngineDef& e) {
    // The lambdas below keep this pointer for as long as the class lives, so e must refer to an
    // entry with static storage such as those in kEngines; a temporary would leave them dangling.
    const EngineDef* d = &e;
    auto any_arg = [](const char* n) { return nb::arg(n).none(); };
    // Each engine's methods get a scope of their own (the class already
    // inherits the base's methods of the same names).
    nb::handle scope = bp::scope_named(m, e.cls_name);
    nb::dict ns;
    ns["compute_historical"] = bp::method_in(
        scope, "compute_historical",
        [d](nb::handle, nb::handle fw, nb::handle u, nb::handle) { return d->historical(fw, u); },
        any_arg("filled_weights"), any_arg("universe"), any_arg("params"));
    ns["compute_tick_value"] = bp::method_in(
        scope, "compute_tick_value",
        [d](nb::handle, nb::handle row, nb::handle urow, nb::handle, nb::handle) {
            return d->tick(row, urow);
        },
        any_arg("filled_row"), any_arg("universe_row"), any_arg("intermediates"),
        any_arg("params"));
    ns["get_empty_accumulator"] = bp::method_in(
        scope, "get_empty_accumulator", [d](nb::handle, nb::handle) { return d->empty(); },
        any_arg("params"));
    ns["update_accumulator"] = bp::method_in(
        scope, "update_accumulator",
        [d](nb::handle, nb::handle acc, nb::handle tick_value) { d->update(acc, tick_value); },
        any_arg("acc"), any_arg("tick_value"));
    // Only the coverage engine replaces this method; the others keep whatever the base class
    // provides.
    if (e.universe_gated_update)
        ns["update_accumulator_for_tick"] = bp::method_in(
            scope, "update_accumulator_for_tick",
            [](nb::handle self, nb::handle acc, nb::handle, nb::handle urow, nb::handle tick_value,
               nb::handle, nb::handle) {
                // A row without an active instrument leaves both sum and count untouched, in line
                // with the mask in coverage_historical. The update is called through self, so a
                // subclass override of update_accumulator still takes effect.
                if (any_active(urow)) self.attr("update_accumulator")(acc, tick_value);
            },
            any_arg("accumulator"), any_arg("filled_row"), any_arg("universe_row"),
            any_arg("tick_value"), any_arg("intermediates"), any_arg("params"));
    ns["finalize"] = bp::method_in(
        scope, "finalize", [d](nb::handle, nb::handle acc, nb::handle) { return d->finalize(acc); },
        any_arg("acc"), any_arg("row_count"));
    ns["name"] = nb::str(e.stat);
    ns["output_names"] = nb::make_tuple(e.stat);
    ns["compute_batch"] =
        bp::method_in(scope, "compute_batch", &compute_batch, nb::arg("context").none());
    return bp::make_class(m, e.cls_name, nb::make_tuple(base), ns, e.doc);
}
}  // namespace

BRINDLECAP_MODULE(heftreview, m) {
    m.doc() = "Built-in simulator weight statistic engines.";
    m.attr("Any") = bp::resolve("typing.Any");
    m.attr("np") = bp::import("numpy");
    nb::object base =
        bp::import("brindlecap.simulator_engine.statistic_engines.base").attr("BaseStatistic");
    m.attr("BaseStatistic") = base;
    m.def("_context_params", &context_params, nb::arg("context").none());

    nb::list all_names;
    // Table order becomes the order of __all__. Iterating by reference matters, because
    // make_engine stores the address of e.
    for (const EngineDef& e : kEngines) {
        m.attr(e.cls_name) = make_engine(m, base, e);
        all_names.append(nb::str(e.cls_name));
    }
    m.attr("__all__") = all_names;
}
