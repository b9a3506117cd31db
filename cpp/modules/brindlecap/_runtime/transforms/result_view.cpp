// The backtest result as the search and the local simulation read it: no
// factor-regression matrices, statistics under the names they expect.

#include "brindlecap/py/checked.hpp"
#include "transforms.hpp"

namespace brindlecap::runtime {

namespace {

// Wraps a raw backtest result so that readers find statistics under the expected names and factor
// regressions read as None. Building the view clears that field on the raw result itself, stores
// selected fields on the view and wraps the statistics in a view of their own. Python calls
// __getattr__ only after normal lookup fails, so stored fields win; other names go to the
// statistics first and then to the raw result. Each class pairs its hook with a resolver over the
// same read function.
constexpr const char* kPlainFields[] = {
    "signal_pool_id", "strategy_pool_id", "agent_is_correlation", "is_correlation",
    "is_pnl_mi",      "failure_reason",   "failure_detail"};

// True means a value other than None was replaced, which the view's constructor takes as its cue
// to trim the heap. A result that refuses the assignment gives false, while exceptions outside
// Exception, such as KeyboardInterrupt, still propagate.
bool drop_factor_regressions(nb::handle result) {
    if (attr_or_none(result, "factor_regressions").is_none()) return false;
    try {
        result.attr("factor_regressions") = nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

bool looks_like_stats(nb::handle value) {
    if (value.is_none()) return false;
    for (const char* name : {"avg_turnover", "turnover", "delta_exposure", "max_weight",
                             "depthgauge", "custom_stats"}) {
        // This call suppresses errors raised by the lookup, so a property that fails counts as
        // absent. One match is enough.
        int has = PyObject_HasAttrString(value.ptr(), name);
        if (has == 1) return true;
    }
    return false;
}

void stats_view_init(nb::handle self, nb::handle stats) { self.attr("_stats") = stats; }

// A read of the view's __getattr__: the statistic under the names callers
// expect, else the statistics' own attribute. `optional`: an invalid object
// where the hook raises AttributeError (the toolkit's resolver); otherwise the
// lookup's result or its error left pending, as the hook returns it.
nb::object stats_view_read(nb::handle self, nb::handle name, bool optional) {
    // A plain attribute read would re-enter __getattr__ if _stats had never been set, as on an
    // object created without running __init__.
    nb::object stats = own_attr(self, "_stats");
    std::string n = bp::utf8_or_none(name).value_or("");
    auto get = [&](const char* key, nb::handle fallback) {
        return bp::getattr_or(stats, key, fallback);
    };
    // Each turnover name falls back to the other, then to 0.0. Statistics holding only
    // avg_turnover = 0.3 answer 0.3 to both names.
    if (n == "turnover") return get("turnover", get("avg_turnover", nb::float_(0.0)));
    if (n == "avg_turnover") return get("avg_turnover", get("turnover", nb::float_(0.0)));
    if (n == "correlation") return get("correlation", nb::none());
    return optional ? bp::optional_attr(stats, name) : attr_or_pending(stats, name);
}

nb::object stats_view_getattr(nb::handle self, nb::handle name) {
    return stats_view_read(self, name, false);
}

nb::object stats_view_resolve(nb::handle self, nb::handle name) {
    return stats_view_read(self, name, true);
}

void result_view_init(nb::handle self, nb::handle result) {
    // The field is cleared before trimming so that memory freed by dropping it can be handed back.
    if (drop_factor_regressions(result)) trim_process_heap();
    self.attr("_result") = result;
    nb::object stats = attr_or_none(result, "stats");
    // A result with no stats of its own but with a statistics attribute, such as max_weight,
    // serves as its own statistics. Otherwise the inner view wraps None.
    if (stats.is_none() && looks_like_stats(result)) stats = nb::borrow(result);
    self.attr("stats") = rt("_StatsView")(stats);
    self.attr("passed") = bp::truthy(bp::getattr_or(result, "passed", nb::bool_(false)));
    self.attr("structural_failed") =
        bp::truthy(bp::getattr_or(result, "structural_failed", nb::bool_(false)));
    self.attr("pnl_matrix") = attr_or_none(result, "pnl_matrix");
    self.attr("portfolio_returns") = attr_or_none(result, "portfolio_returns");
    self.attr("processed_weights") = attr_or_none(result, "processed_weights");
    nb::object per_column = attr_or_none(result, "per_column_stats");
    self.attr("per_column_stats") = bp::truthy(per_column) ? bp::dict_copy(per_column) : nb::dict();
    // Storing None on the view keeps this name away from __getattr__, so it reads as None even
    // when the raw result refused to be cleared.
    self.attr("factor_regressions") = nb::none();
    // Unlike per_column_stats, this is not copied, so a change made through the view also shows in
    // the raw result.
    self.attr("per_pool_stats") = bp::getattr_or(result, "per_pool_stats", nb::dict());
    // Fields missing from the result are stored as None, so reading them never raises
    // AttributeError.
    for (const char* field : kPlainFields) self.attr(field) = attr_or_none(result, field);
}

// The result view's __getattr__ read: a removed field is absent; otherwise
// the statistics' attribute, else the result's own. `optional` as for the
// statistics view.
nb::object result_view_read(nb::handle self, nb::handle name, bool optional) {
    // This test must come before both lookups, or a removed field still present on the statistics
    // or the raw result would show through.
    if (bp::contains(rt("_REMOVED_RESULT_FIELD_NAMES"), name)) {
        if (optional) return nb::object();
        bp::raise(bp::AttributeError(), nb::str(name));
    }
    nb::object stats = own_attr(self, "stats");
    // The statistics view always answers turnover, avg_turnover and correlation, by default if
    // need be, so while it is set those names do not reach the raw result.
    if (stats.is_valid() && !stats.is_none()) {
        if (optional) {
            if (nb::object found = bp::optional_attr(stats, name); found.is_valid()) return found;
        } else {
            nb::object found = attr_or_pending(stats, name);
            // Only AttributeError moves on to the raw result. Any other error stays pending and is
            // returned as an invalid object for the hook to raise.
            if (found.is_valid() || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
            // The pending error must be cleared before the next lookup runs Python code.
            PyErr_Clear();
        }
    }
    nb::object result = own_attr(self, "_result");
    return optional ? bp::optional_attr(result, name) : attr_or_pending(result, name);
}

nb::object result_view_getattr(nb::handle self, nb::handle name) {
    return result_view_read(self, name, false);
}

nb::object result_view_resolve(nb::handle self, nb::handle name) {
    return result_view_read(self, name, true);
}

}  // namespace

void init_transforms_result_view(nb::module_& m) {
    m.def("_drop_backtest_factor_regressions", &drop_factor_regressions, nb::arg("result").none());
    m.def("_looks_like_backtest_stats", &looks_like_stats, nb::arg("value").none());
    {
        // The result view's constructor finds this class by name, so the two spellings must stay
        // the same.
        const char* q = "_StatsView";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        ns["__init__"] =
            bp::method_in(scope, "__init__", &stats_view_init, nb::arg("stats").none());
        nb::object getattr =
            bp::method_in(scope, "__getattr__", &stats_view_getattr, nb::arg("name"));
        bp::register_getattr_resolver(getattr, &stats_view_resolve);
        ns["__getattr__"] = getattr;
        m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                                   "Expose raw backtest stats under the names SDK callers expect.");
    }
    {
        const char* q = "_BacktestResultView";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        ns["__init__"] =
            bp::method_in(scope, "__init__", &result_view_init, nb::arg("result").none());
        nb::object getattr =
            bp::method_in(scope, "__getattr__", &result_view_getattr, nb::arg("name"));
        // The resolver is registered against the same function object that becomes __getattr__, so
        // both must be replaced together.
        bp::register_getattr_resolver(getattr, &result_view_resolve);
        ns["__getattr__"] = getattr;
        m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                                   "BacktestResult facade for simulation plus SearchContext "
                                   "consumers.");
    }
}

}  // namespace brindlecap::runtime
