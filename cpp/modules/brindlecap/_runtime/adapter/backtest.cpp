// Backtests of weights and of evaluated graphs against the era-data vault,
// rebinding the backtest callable, and the candidate's PnL series.

#include "adapter.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::runtime {

namespace {

// kw.pop(key, fallback) on the call's own copy of its keywords (a plain
// dictionary), without the bound method.
nb::object pop(nb::dict& kw, const char* key, nb::handle fallback) {
    nb::str name(key);
    PyObject* found = PyDict_GetItemWithError(kw.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    // The dictionary's reference is borrowed, so the value is given its own before the deletion,
    // which may drop the last other one.
    nb::object value = nb::borrow(found);
    if (PyDict_DelItem(kw.ptr(), name.ptr()) < 0) throw nb::python_error();
    return value;
}

// Picks returns and liquidity from the vault or the keywords, passes what is left of the keywords
// to the raw backtester, then stores the wrapped result in the calling thread's slot. If any step
// raises, the slot keeps its previous result.
nb::object backtest(nb::handle self, nb::handle weights, nb::handle epochspec,
                    nb::handle return_series, nb::handle return_weights, nb::handle use_vault,
                    nb::kwargs kwargs_in) {
    nb::dict kwargs = bp::dict_copy(kwargs_in);
    nb::object vault = self.attr("vault");
    // What the raw backtester is told, which can differ from use_vault: it turns false once the
    // returns have been taken from the vault here and are handed over explicitly.
    bool raw_use_vault = bp::truthy(use_vault);
    nb::object returns, liquidity;
    if (bp::truthy(use_vault)) {
        self.attr("_prepare_fast_backtest_vault")();
        // Popped even when None, so that an explicit returns=None is accepted and does not travel
        // on with the remaining keywords.
        nb::object given = pop(kwargs, "returns", nb::none());
        if (!given.is_none())
            bp::raise(bp::ValueError(),
                      "Cannot provide explicit returns when use_vault=True; "
                      "backtester returns must come from era_vault.");
        nb::object vault_liquidity = bp::getattr_or(vault, "liquidity_matrices", nb::dict());
        nb::object raw = pop(kwargs, "liquidity_matrices", vault_liquidity);
        // Third choice for the matrices: the keyword comes first, then the vault's own attribute,
        // then this derived set.
        if (!bp::truthy(raw)) raw = rt("_vault_signal_is_liquidity_matrices")(vault);
        liquidity = rt("_canonical_liquidity_matrices_for_materialized_path")(raw);
        // Explicit returns and liquidity go together. With both present the raw backtester gets
        // them and does not use the vault; if either is missing it gets None returns with empty
        // liquidity and use_vault stays true.
        if (bp::truthy(raw)) {
            returns = rt("_vault_signal_is_returns")(vault);
            if (!returns.is_none())
                raw_use_vault = false;
            else
                liquidity = nb::dict();
        } else {
            returns = nb::none();
            liquidity = nb::dict();
        }
    } else {
        nb::object vault_returns = attr_or_none(vault, "returns");
        // The vault's returns are only a default here: a caller passing returns=None sends None
        // on, not the vault's series.
        returns = pop(kwargs, "returns", vault_returns);
        nb::object vault_liquidity = bp::getattr_or(vault, "liquidity_matrices", nb::dict());
        liquidity = rt("_canonical_liquidity_matrices_for_materialized_path")(
            pop(kwargs, "liquidity_matrices", vault_liquidity));
    }
    nb::object universe = pop(kwargs, "universe", nb::none());
    if (universe.is_none()) universe = self.attr("_default_universe")();
    // What is left of the call's own copy of its keywords goes on as it is.
    nb::dict& call_kwargs = kwargs;
    // Set after the caller's keywords were copied, so it overrides a true value given by the
    // caller.
    if (bp::truthy(use_vault)) call_kwargs["return_factor_regressions"] = false;
    nb::object cfg = self.attr("_plan_config")(bp::truthy(epochspec) ? nb::borrow(epochspec)
                                                                     : self.attr("epochspec"));
    // Applies only when the raw backtester reads the vault itself; with explicit matrices the
    // configuration stays as planned.
    if (raw_use_vault) {
        nb::object native = rt("_vault_native_liquidity_feature_names")(vault);
        if (bp::truthy(native)) cfg = rt("_plan_config_with_native_liquidity_names")(cfg, native);
    }
    nb::dict kw;
    kw["liquidity_matrices"] = liquidity;
    kw["epochspec"] = cfg;
    kw["return_series"] = return_series;
    kw["return_weights"] = return_weights;
    kw["use_vault"] = raw_use_vault;
    // This cannot overwrite the entries above: liquidity_matrices was popped, and the other four
    // are named parameters of this method, so they never arrive among the extra keywords. Likewise
    // returns and universe were popped and do not clash with the positional arguments.
    if (PyDict_Update(kw.ptr(), call_kwargs.ptr()) < 0) throw nb::python_error();
    // Looked up on every call, so a callable installed by bind_backtest_callable takes effect at
    // once.
    nb::object fn = self.attr("raw_backtester").attr("backtest");
    PyObject* r =
        PyObject_Call(fn.ptr(), nb::make_tuple(weights, returns, universe).ptr(), kw.ptr());
    if (r == nullptr) throw nb::python_error();
    nb::object wrapped = rt("_BacktestResultView")(nb::steal(r));
    thread_slot(self).attr("last_backtest_result") = wrapped;
    return wrapped;
}

// Backtests the cached weights of a graph, evaluating it first if needed. The weights reach
// backtest through the cache, not through the return value of evaluate_expression, so the same key
// has to be used for both lookups and for the release.
nb::object run_backtest(nb::handle self, nb::handle expr_graph, nb::handle metaparameters,
                        nb::handle named_universe, nb::handle return_series,
                        nb::handle return_weights) {
    nb::object key = self.attr("_cache_key")(expr_graph, nb::arg("metaparameters") = metaparameters,
                                             nb::arg("named_universe") = named_universe);
    nb::object entry = self.attr("_cache").attr("get")(key);
    if (entry.is_none()) {
        self.attr("evaluate_expression")(expr_graph, nb::arg("metaparameters") = metaparameters,
                                         nb::arg("named_universe") = named_universe);
        entry = self.attr("_cache").attr("get")(key);
    }
    try {
        // An evaluation that left no weights would backtest None; the caller
        // is told the runtime could not produce the candidate's weights.
        if (entry.is_none())
            raise_not_ready("evaluated weights are missing from the evaluation cache");
        // With use_vault set, the returns come from the vault and the configuration is always the
        // adapter's own.
        nb::object result = self.attr("backtest")(
            nb::arg("weights") = entry.attr("weights"),
            nb::arg("epochspec") = self.attr("epochspec"), nb::arg("return_series") = return_series,
            nb::arg("return_weights") = return_weights, nb::arg("use_vault") = true);
        self.attr("_release_evaluation_cache_entry")(key, entry);
        return result;
    } catch (...) {
        // The entry is released on failure too, whether the weights were missing or the backtest
        // raised; the original exception then continues.
        self.attr("_release_evaluation_cache_entry")(key, entry);
        throw;
    }
}

nb::dict bind_backtest_callable(nb::handle self, nb::handle source_backtest,
                                nb::handle source_path) {
    // Both checks come before any change, so a refused binding leaves the old callable and the
    // stored results in place.
    if (!is_callable(source_backtest)) raise_not_ready("source backtest callable is required");
    nb::object raw = attr_or_none(self, "raw_backtester");
    if (raw.is_none()) raise_not_ready("runtime backtester is unavailable for source binding");
    nb::object file = attr_or_none(raw, "__file__");
    nb::str manifest_path = file.is_none() ? nb::str("") : bp::str_of(file);
    // Replaces the attribute on the backtester object itself, so anyone sharing that object gets
    // the new callable as well.
    raw.attr("backtest") = source_backtest;
    reset_last_backtest_results(self);
    nb::dict out;
    out["manifest_backtester_path"] = manifest_path;
    out["source_backtester_path"] = bp::truthy(source_path) ? bp::str_of(source_path) : nb::str("");
    return out;
}

// ------------------------------------------------------------ candidate PnL

nb::object column_index(nb::handle self, nb::handle column_name, nb::handle width) {
    nb::object columns = rt("_required_search_era_value")(self.attr("epochspec"), "column_labels");
    // An unknown name selects column 0, as does an index past the matrix. With labels ["a", "b",
    // "c"] and a width of 2, "b" gives 1 while "c" has index 2 and gives 0.
    if (!bp::contains(columns, column_name)) return nb::int_(0);
    nb::object idx = bp::builtin("int")(columns.attr("index")(column_name));
    return bp::compare(idx, width, Py_LT) ? idx : nb::object(nb::int_(0));
}

nb::object epoch_start_row(nb::handle self) {
    nb::object value = epochspec_get(self, "epoch_start_row");
    if (!bp::truthy(value)) value = nb::int_(0);
    nb::object n = int_or_none(value);
    // Missing, unconvertible, zero and negative values all mean that the epoch starts at row 0.
    if (n.is_none() || bp::compare(n, nb::int_(0), Py_LE)) return nb::int_(0);
    return n;
}

nb::object align_pool_pnl(nb::handle self, nb::handle arr, nb::handle candidate_length,
                          nb::handle source_label) {
    nb::object rows = arr.attr("shape")[0];
    // Equal lengths need no shift. Otherwise the pool may only be longer by exactly the epoch's
    // start row: with 250 candidate rows and a start of 50, a pool of 300 rows loses its first 50.
    // Any other length raises, since cutting it would pair rows of different periods.
    if (bp::compare(rows, candidate_length, Py_EQ)) return nb::borrow(arr);
    nb::object start = self.attr("_epoch_start_row")();
    if (bp::compare(start, nb::int_(0), Py_GT) &&
        bp::compare(rows, candidate_length + start, Py_EQ))
        return arr[nb::slice(start, nb::none(), nb::none())];
    bp::raise(bp::ValueError(), bp::Message() << "Signal PnL length mismatch for " << source_label
                                              << ": candidate T=" << candidate_length << ", pool T="
                                              << rows << ", epoch_start_row=" << start);
}

nb::object as_float_or_none(nb::handle value) {
    try {
        return np().attr("asarray")(bp::np::owned_input(value), nb::arg("dtype") = "float64");
    } catch (nb::python_error& e) {
        // Data that cannot become floats counts as no data; other exceptions pass through.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
}

nb::object portfolio_returns_column(nb::handle self, nb::handle result, nb::handle column_name,
                                    nb::handle numpy) {
    (void)numpy;
    nb::object labels = epochspec_get(self, "column_labels");
    // The portfolio series stands for the first label only, so any other column gives None. Labels
    // that are neither a list nor a tuple skip this check.
    if (PyList_Check(labels.ptr()) || PyTuple_Check(labels.ptr())) {
        if (!bp::contains(labels, column_name)) return nb::none();
        if (bp::compare(labels.attr("index")(column_name), nb::int_(0), Py_NE)) return nb::none();
    }
    nb::object returns = attr_or_none(result, "portfolio_returns");
    if (returns.is_none()) return nb::none();
    nb::object arr = as_float_or_none(returns);
    if (arr.is_none() || nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) == 0)
        return nb::none();
    nb::object target_raw = epochspec_get(self, "T");
    if (target_raw.is_none()) target_raw = epochspec_get(self, "t_signal_is");
    nb::object target = int_or_none(target_raw);
    if (target.is_none()) target = nb::int_(0);
    nb::int_ rows(nb::len(arr));
    // Without a positive target length there is nothing to align to, so the series is returned as
    // it is.
    if (bp::compare(target, nb::int_(0), Py_LE)) return arr;
    if (bp::compare(rows, target, Py_EQ)) return arr;
    if (bp::compare(rows, target, Py_GT)) return nb::none();
    nb::object start = int_or_none(epochspec_get(self, "epoch_start_row"));
    // With no start row given, the series is taken to end at the last target row, so 250 rows in a
    // target of 300 start at row 50.
    if (start.is_none()) start = target - rows;
    // A given start must make the series end exactly at the target. For 250 rows and a target of
    // 300, a start of 40 ends at 290 and gives None.
    if (bp::compare(start, nb::int_(0), Py_LT) || bp::compare(rows + start, target, Py_NE))
        return nb::none();
    // The rows before the start are filled with zeros, so in the example above rows 0 to 49 are
    // zero and the 250 values follow.
    nb::object out = np().attr("zeros")(target, nb::arg("dtype") = "float64");
    out[nb::slice(start, nb::none(), nb::none())] = arr;
    return out;
}

// Reads the result that the calling thread's last backtest left in its slot; a backtest run on
// another thread is not seen here.
nb::object candidate_pnl_column(nb::handle self, nb::handle column_name) {
    nb::object result = thread_slot(self).attr("last_backtest_result");
    if (result.is_none()) return nb::none();
    nb::object pnl = attr_or_none(result, "pnl_matrix");
    nb::object numpy = nb::borrow(np());
    // A result without a PnL matrix falls back to its portfolio returns, where conversion errors
    // again mean that there is no column.
    if (pnl.is_none()) {
        try {
            return self.attr("_candidate_portfolio_returns_column")(result, column_name, numpy);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
            throw;
        }
    }
    nb::object arr = as_float_or_none(pnl);
    if (arr.is_none()) return nb::none();
    int ndim = nb::cast<int>(arr.attr("ndim"));
    // A one-dimensional series is returned whatever column was asked for.
    if (ndim == 1) return arr;
    // A single column already is the gross returns, so it is taken without consulting the column
    // labels.
    if (ndim == 2 && nb::cast<long>(arr.attr("shape")[1]) == 1 &&
        bp::compare(column_name, nb::str("gross_returns"), Py_EQ))
        return arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
    if (ndim != 2) return nb::none();
    if (nb::cast<long>(arr.attr("shape")[0]) == 0) return nb::none();
    nb::object idx = self.attr("_column_index")(column_name, arr.attr("shape")[1]);
    return arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), idx)];
}

}  // namespace

void reset_last_backtest_results(nb::handle self) {
    // Every thread's last result refers to the old callable's output.
    nb::object slot = thread_slot(self);
    nb::object cache = slot.attr("cache");
    nb::object last_eval = slot.attr("last_eval_result");
    reset_all_thread_slots(self);
    // The calling thread keeps its evaluation cache; only results are dropped.
    nb::object fresh = thread_slot(self);
    fresh.attr("cache") = cache;
    fresh.attr("last_eval_result") = last_eval;
}

// The helpers are registered as methods as well, and the C++ code calls several of them through
// self, so a subclass that overrides one changes the callers too.
void add_backtest_methods(nb::handle scope, nb::dict& ns) {
    // Everything after self is keyword-only, including weights, which is why run_backtest names
    // each argument.
    ns["backtest"] = bp::method_in(
        scope, "backtest", &backtest, nb::kw_only(), nb::arg("weights").none(),
        nb::arg("epochspec").none() = nb::none(), nb::arg("return_series").none() = false,
        nb::arg("return_weights").none() = false, nb::arg("use_vault").none() = false,
        nb::arg("kwargs"));
    ns["run_backtest"] = bp::method_in(
        scope, "run_backtest", &run_backtest, nb::arg("expr_graph").none(), nb::kw_only(),
        nb::arg("metaparameters").none() = nb::none(),
        nb::arg("named_universe").none() = nb::none(), nb::arg("return_series").none() = false,
        nb::arg("return_weights").none() = false);
    ns["bind_backtest_callable"] = bp::method_in(
        scope, "bind_backtest_callable", &bind_backtest_callable, nb::arg("source_backtest").none(),
        nb::kw_only(), nb::arg("source_path").none() = nb::none(),
        "Bind an explicit source backtest callable through the runtime port.");
    ns["_column_index"] = bp::method_in(scope, "_column_index", &column_index,
                                        nb::arg("column_name").none(), nb::arg("width").none());
    ns["_epoch_start_row"] = bp::method_in(scope, "_epoch_start_row", &epoch_start_row);
    ns["_align_pool_pnl_to_candidate_epoch"] = bp::method_in(
        scope, "_align_pool_pnl_to_candidate_epoch", &align_pool_pnl, nb::arg("arr").none(),
        nb::arg("candidate_length").none(), nb::arg("source_label").none());
    ns["_candidate_portfolio_returns_column"] = bp::method_in(
        scope, "_candidate_portfolio_returns_column", &portfolio_returns_column,
        nb::arg("result").none(), nb::arg("column_name").none(), nb::arg("np").none());
    ns["_candidate_pnl_column"] = bp::method_in(
        scope, "_candidate_pnl_column", &candidate_pnl_column, nb::arg("column_name").none());
}

}  // namespace brindlecap::runtime
