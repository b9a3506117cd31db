/*
 * Checks the arrays behind a per-signal statistic, hands them to the matching kernel and builds
 * the Python class that offers this. define_stat_class binds one Statistic into a compute_stat
 * method on a subclass of RollingStatBase. The base calls that method for warm rows with its
 * running sums, previous matrix and row count. The kernel writes one value per signal into the
 * caller's stats array, which the base then turns into weights.
 */
#pragma once
// One rolling-statistic reduction class: a RollingStatBase subclass that
// supplies its statistic, its name and whether it keeps the previous weights.
#include "_reduction_common.hpp"

namespace brindlecap::reductions::py {

enum class Statistic { volatility, sharpe, turnover };

// compute_stat reads only its arguments; their lengths are checked against the
// signal count before the kernel runs.
inline void compute_stat(Statistic kind, nb::handle stats, nb::handle A, nb::handle filled,
                         nb::handle running_sum, nb::handle running_sum_sq,
                         nb::handle prev_combined_weight, nb::handle filtration_input,
                         nb::handle row_count) {
    const std::int64_t a = as_int(A);
    // A row without signals returns before the checks, so it also passes when filled is 0.
    if (a <= 0) return;
    Owned out;
    if (!writable_f64(stats, out) || out.ndim() != 1 || static_cast<std::int64_t>(out.shape(0)) < a)
        bp::raise(PyExc_IndexError, "stats holds fewer entries than A");
    const std::size_t n = static_cast<std::size_t>(a);
    if (kind == Statistic::turnover) {
        Input2 f = input_matrix(filtration_input, "filtration_input");
        Input2 p = input_matrix(prev_combined_weight, "prev_combined_weight");
        if (static_cast<std::int64_t>(f.shape(0)) < a ||
            static_cast<std::int64_t>(p.shape(0)) < a || p.shape(1) < f.shape(1))
            bp::raise(PyExc_IndexError, "turnover inputs hold fewer rows or columns than needed");
        // Each Rows carries its own stride, because the previous matrix is N_alloc columns wide
        // while the row may be narrower: with 3 columns and N_alloc 5, the strides are 3 and 5 and
        // the compared width is 3.
        rd::turnover_stats(out.data(), n, as_int(row_count), Rows{f.data(), f.shape(1)},
                           Rows{p.data(), p.shape(1)}, f.shape(1));
        return;
    }
    const std::int64_t fill = as_int(filled);
    // Turnover has returned by now; the other two statistics take the row count as a divisor, so
    // zero raises what Python raises for a float division.
    if (fill == 0) bp::raise(PyExc_ZeroDivisionError, "float division by zero");
    Input1 s = input_vector(running_sum, "running_sum");
    Input1 sq = input_vector(running_sum_sq, "running_sum_sq");
    if (static_cast<std::int64_t>(s.shape(0)) < a || static_cast<std::int64_t>(sq.shape(0)) < a)
        bp::raise(PyExc_IndexError, "running sums hold fewer entries than A");
    if (kind == Statistic::volatility)
        rd::volatility_stats(out.data(), n, static_cast<double>(fill), s.data(), sq.data());
    else
        rd::sharpe_stats(out.data(), n, static_cast<double>(fill), s.data(), sq.data());
}

inline void define_stat_class(nb::module_& m, const char* name, const char* doc, Statistic kind) {
    m.doc() = doc;
    nb::object windowagg = bp::import("brindlecap.functions.reductions.windowagg");
    nb::object base = windowagg.attr("RollingStatBase");
    m.attr("RollingStatBase") = base;
    nb::handle scope = bp::scope_named(m, name);
    nb::object property = bp::resolve("builtins.property");
    nb::dict ns;
    // kind is captured by value because the method outlives this call.
    ns["compute_stat"] = bp::method_in(
        scope, "compute_stat",
        [kind](nb::handle, nb::handle stats, nb::handle A, nb::handle filled, nb::handle rs,
               nb::handle rss, nb::handle prev, nb::handle f,
               nb::handle rc) { compute_stat(kind, stats, A, filled, rs, rss, prev, f, rc); },
        nb::arg("stats").none(), nb::arg("A").none(), nb::arg("filled").none(),
        nb::arg("running_sum").none(), nb::arg("running_sum_sq").none(),
        nb::arg("prev_combined_weight").none(), nb::arg("filtration_input").none(),
        nb::arg("row_count").none());
    // name is a bare pointer, so the getter keeps its own copy of the text for as long as the
    // class uses it.
    std::string label(name);
    ns["_reduction_name"] =
        property(nb::cpp_function([label](nb::handle) { return nb::str(label.c_str()); }));
    // Overrides the base's false, which makes compute_weights store the current row as the
    // previous one once the statistic is done.
    if (kind == Statistic::turnover)
        ns["updates_prev_combined_weight"] =
            property(nb::cpp_function([](nb::handle) { return true; }));
    m.attr(name) = bp::make_class(m, name, nb::make_tuple(base), ns, doc);
}

}  // namespace brindlecap::reductions::py
