// The backtest driver: streaming mode (one kernel call), and the matrix and
// vault modes, which replay every row through the kernel with a trusted row
// context so that all modes share one definition; custom statistics over the
// whole matrix; evaluation telemetry around every call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "brindlecap/core/backtest/row.hpp"
#include "brindlecap/core/engines/depthbin.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace brindlecap::backtest_module {

// ------------------------------------------------------------ configuration views

nb::object config_view_item(nb::handle o, nb::handle name) {
    // An invalid nb::object, not Python None, stands for "no such item", so a caller must test
    // is_valid() before using the value. A stored None comes back as a valid None and stays
    // distinct from a missing name.
    nb::object value;
    return bp::hooked_lookup(o, name, &value) == bp::HookedLookup::found ? value : nb::object();
}

namespace {

// _trialmeter.<fn>(**{kwnames[i]: values[i]}), the module and its function
// read at call time, called with the keywords as interned names (no dict
// made for them). Telemetry never decides a backtest: any failure of it is
// swallowed.
bool telemetry(nb::handle fn, nb::handle kwnames, std::initializer_list<nb::handle> values) {
    // Module lookup, function lookup and the call sit in one try, so a missing meter, a missing
    // function and a raising function all give false. A Python error outside Exception, such as
    // KeyboardInterrupt or SystemExit, is rethrown, so an interrupt still stops the run.
    try {
        nb::object meter = attr("_trialmeter");
        nb::object callable = nb::steal(PyObject_GetAttr(meter.ptr(), fn.ptr()));
        if (!callable.is_valid()) throw nb::python_error();
        // The vector holds borrowed pointers; the caller's handles keep the objects alive until
        // the call returns. With a positional count of 0, each value is matched to the keyword
        // name at the same index, so `values` and `kwnames` must have equal length and the same
        // order.
        std::vector<PyObject*> args;
        args.reserve(values.size());
        for (nb::handle v : values) args.push_back(v.ptr());
        PyObject* r = PyObject_Vectorcall(callable.ptr(), args.data(), 0, kwnames.ptr());
        if (!r) throw nb::python_error();
        return bp::truthy(nb::steal(r));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The keyword names of one telemetry call site as a tuple of interned strs,
// made on its first use into the site's own `slot` and kept.
nb::handle kwnames(PyObject*& slot, std::initializer_list<const char*> names) {
    // Once the slot is filled, `names` is ignored, so two call sites with different keywords must
    // not share a slot. If interning fails, the slot stays null and the next call builds the tuple
    // again.
    if (!slot) {
        nb::list out;
        for (const char* n : names) {
            PyObject* name = PyUnicode_InternFromString(n);
            if (!name) throw nb::python_error();
            out.append(nb::steal(name));
        }
        // release() hands the tuple's reference to the slot, which never gives it back. The
        // borrowed handle returned below therefore stays valid for later calls.
        slot = nb::tuple(out).release().ptr();
    }
    return slot;
}

// Gives telemetry its row and column counts without judging the input. A (250, 40) matrix gives
// (250, 40), a single row of shape (40,) gives (1, 40), and a scalar, a 3-D array or an input
// numpy cannot measure gives (None, None). Errors are swallowed here because the chosen mode does
// its own shape checks later.
nb::object shape_rows_columns(nb::handle weights) {
    try {
        nb::object shape = bp::numpy().attr("shape")(weights);
        const size_t nd = nb::len(shape);
        if (nd == 2) return nb::make_tuple(shape[0], shape[1]);
        if (nd == 1) return nb::make_tuple(1, shape[0]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::make_tuple(nb::none(), nb::none());
}

// Long format is either a `pa.Table` or a structured numpy array whose dtype has both a "hash_id"
// and a "value" field. A plain float matrix has dtype.names equal to None and is treated as an
// ordinary (T, N) matrix.
bool is_long_format(nb::handle x) {
    if (bp::is_instance(x, attr("pa").attr("Table"))) return true;
    if (!bp::np::is_array(x)) return false;
    nb::object names = x.attr("dtype").attr("names");
    return !names.is_none() && bp::contains(names, nb::str("hash_id")) &&
           bp::contains(names, nb::str("value"));
}

// The whole shape tuples are compared, so nothing is broadcast: returns of shape (40,) are refused
// against weights of shape (1, 40), although numpy could combine them. Later code indexes these
// arrays with the row and column counts of the weights, so it depends on this equality.
void check_shape(nb::handle what, nb::handle array, nb::handle weights_shape) {
    nb::object shape = bp::numpy().attr("shape")(array);
    if (!bp::compare(shape, weights_shape, Py_EQ))
        value_error(bp::Message()
                        .str(what)
                        .lit(" shape ")
                        .str(shape)
                        .lit(" does not match weights shape ")
                        .str(weights_shape));
}

// Each configured engine runs once over the whole matrix, and the outputs are merged into one
// dictionary. Unset or empty configs give an empty dictionary without touching the arrays. In
// run_matrix this follows the row loop, because it needs the filled pnl, portfolio and
// processed-weight matrices.
nb::object compute_matrix_custom_stats(nb::handle epochspec, nb::handle filled_weights,
                                       nb::handle universe, nb::handle returns,
                                       nb::handle pnl_matrix, nb::handle portfolio_returns,
                                       nb::handle liquidity_matrices, nb::handle factor_model,
                                       nb::handle column_labels, nb::handle ann_factor,
                                       nb::handle epoch_start_row) {
    nb::dict out;
    nb::object configs = cfg(epochspec, "custom_stat_configs");
    if (configs.is_none() || !bp::truthy(configs)) return out;
    // One slice cuts every matrix to the epoch, so the engines see aligned rows and no warm-up
    // rows. With 10 rows and epoch_start_row 3 they get rows 3 to 9, and row 0 of each slice is
    // row 3 of the run; the context carries epoch_start_row so that an engine can map back.
    nb::object rows = nb::slice(epoch_start_row, nb::none(), nb::none());
    nb::dict liquidity;
    // Without liquidity matrices the engines still receive a dictionary, an empty one, so they can
    // look a feature up without testing for None first.
    if (!liquidity_matrices.is_none())
        for (nb::handle pair : liquidity_matrices.attr("items")())
            liquidity[pair[0]] = bp::numpy().attr("asarray")(bp::np::owned_input(pair[1]))[rows];
    for (nb::handle config : configs) {
        nb::object name = custom_stat_engine_name(config);
        nb::object engine = attr("_engine_for_name")(name);
        // A name that resolves to no engine is passed over, and its config then contributes no
        // entry to the result.
        if (engine.is_none()) continue;
        nb::object params = cfg_or(config, "params", nb::dict());
        // The arrays are numpy slices, hence views of the run's own matrices rather than copies.
        // An engine that wrote into them would change what later engines and the final result see.
        nb::object context =
            bp::call("types.SimpleNamespace", nb::arg("filled_weights") = filled_weights[rows],
                     nb::arg("universe") = universe[rows], nb::arg("returns") = returns[rows],
                     nb::arg("pnl_matrix") = pnl_matrix[rows],
                     nb::arg("portfolio_returns") = portfolio_returns[rows],
                     nb::arg("liquidity_matrices") = liquidity, nb::arg("params") = params,
                     nb::arg("epochspec") = epochspec, nb::arg("factor_model") = factor_model,
                     nb::arg("column_labels") = column_labels, nb::arg("ann_factor") = ann_factor,
                     nb::arg("epoch_start_row") = epoch_start_row);
        nb::object values;
        try {
            values = engine.attr("compute_batch")(context);
        } catch (nb::python_error& e) {
            // An ordinary Python error from an engine becomes a BacktestError that names the
            // engine and keeps the first error as its cause. An interrupt is not wrapped and
            // passes through unchanged.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object cause = nb::borrow(e.value());
            bp::raise_from(attr("BacktestError"),
                           bp::Message()
                               .lit("Custom stat engine '")
                               .str(name)
                               .lit("' batch failed: ")
                               .str(cause)
                               .build(),
                           cause);
        }
        // An engine that declares no output names, or an empty list of them, is taken to produce a
        // single output under its own name.
        nb::object outputs = opt_attr(engine, "output_names");
        if (outputs.is_none() || !bp::truthy(outputs)) outputs = nb::make_tuple(name);
        attr("_validate_custom_stat_result")(name, outputs, values);
        // The merge follows the validation, so a batch that validation refuses adds nothing. When
        // two engines yield the same key, the later config's value replaces the earlier one.
        out.attr("update")(values);
    }
    return out;
}

// Puts the custom values into a rebuilt stats record, then applies their threshold rules. It works
// on a result that is already complete, since custom statistics need every row and so cannot be
// gated inside the row loop.
void attach_matrix_custom_stats(nb::handle result, nb::handle custom_stats, nb::handle epochspec,
                                nb::handle column_labels) {
    nb::object old = result.attr("stats");
    result.attr("stats") = attr("BacktestStats")(
        nb::arg("avg_turnover") = old.attr("avg_turnover"),
        nb::arg("delta_exposure") = old.attr("delta_exposure"),
        nb::arg("max_weight") = old.attr("max_weight"),
        nb::arg("abs_weight_sum_mean") = old.attr("abs_weight_sum_mean"),
        nb::arg("margin") = old.attr("margin"), nb::arg("long_count") = old.attr("long_count"),
        nb::arg("short_count") = old.attr("short_count"),
        nb::arg("depthgauge") = old.attr("depthgauge"),
        nb::arg("weight_quality_metrics") = old.attr("weight_quality_metrics"),
        nb::arg("custom_stats") = custom_stats);
    // A result that already failed gets the new stats but is not judged again, so this function
    // can turn `passed` from true to false and never the other way.
    if (!bp::truthy(result.attr("passed"))) return;
    nb::object rules = cfg(epochspec, "custom_stat_threshold_rules");
    // Each rule's statistic goes through _require_stat_value before the family is judged as a
    // whole; the context string tells the reader of an error which rule asked for it.
    for (nb::handle rule : rules) {
        nb::object stat = attr("_custom_stat_rule_stat")(rule);
        attr("_require_stat_value")(
            custom_stats, stat,
            nb::arg("context") =
                bp::Message().lit("custom stat threshold '").str(stat).lit("'").build());
    }
    if (!family_passes(keyed("custom_stats", custom_stats), "custom_stat_threshold_rules", rules)) {
        // The verdict and the scores change together: a matrix that fails here also has its
        // quality scores passed to _zero_quality_scores, as the native core does for its own
        // failures.
        result.attr("passed") = false;
        attr("_zero_quality_scores")(result.attr("per_column_stats"), column_labels);
    }
}

// The liquidity ranking of every row of the last matrix backtested, kept
// across calls: a row's eligible set and its order (descending liquidity,
// ascending position on ties) depend only on the era's liquidity and universe
// rows, never on the weights, so the candidates of one era all rank alike. A
// kept order is used for a row only once it is verified to be the ranking of
// that row's own data (the same eligible count, every position eligible, each
// pair strictly in order: the one permutation the kernel's sort yields), so a
// stale or foreign entry can cost a sort but never change a result. Immutable
// once published; a backtest holds its own reference while it runs.
struct RankMemo {
    // Both dimensions must equal those of the current matrix before a memo is used, because its
    // readers compute row * n with no bounds test of their own.
    std::size_t rows = 0, n = 0;
    std::vector<std::uint32_t> count;  // rows
    // Rows lie end to end: with n = 4, row 2 starts at entry 8, and if count[2] is 3 then entries
    // 8 to 10 hold its ranking while entry 11 means nothing.
    std::vector<std::uint32_t> order;  // rows x n, the first count[r] of row r
};

// Never destroyed: a search may end its process while lanes are still in a
// backtest, and no exit-time destructor may run under them.
std::mutex& rank_memo_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const RankMemo>& rank_memo() {
    // The pointer itself may be read or replaced only with rank_memo_mutex held. The RankMemo
    // behind it is const, so whoever copied the pointer can read the rankings after releasing the
    // lock.
    static auto* memo = new std::shared_ptr<const RankMemo>;
    return *memo;
}

// The liquidity-weighted gross engine's column of one row, with the inputs
// the engine is handed in the row kernel: lagged weights, masked returns,
// liquidity NaN outside the universe, active where the universe value exceeds
// 0.5. A row whose ranking is known runs the kernel's ranked stage; any other
// row runs the exported gross-return kernel itself, whose order scratch then
// holds the row's ranking for the next candidate.
struct LiquidityColumn {
    GrossReturnCore kernel = nullptr;
    // Raw pointers into arrays that gross_matrix_result keeps alive in its own frame; this struct
    // owns neither the liquidity matrix nor the target.
    const double* liquidity = nullptr;  // t x n
    const double* target = nullptr;
    std::int64_t buckets = 0;
    // Scratch space reused from row to row. The first two are filled only when the exported kernel
    // has to run, so after a ranked row they still hold an older row's values.
    std::vector<double> liquidity_row, active, gross;
    std::vector<std::int64_t> order;
    // Rewritten by liquidity_column for the current row before known_ranking reads it.
    std::vector<unsigned char> eligible;
    std::size_t rows = 0;
    // Set only when each column position fits in the memo's 32-bit entries; otherwise rankings are
    // computed and not stored.
    bool keeps_rankings = false;
    std::shared_ptr<const RankMemo> memo;  // fits rows x n, or null
    std::shared_ptr<RankMemo> fresh;       // this matrix's rankings, once one differs
};

// `liquidity` is the row's own liquidity: at every eligible position it is
// the value the kernel would be handed.
bool known_ranking(const LiquidityColumn& c, const double* liquidity, std::size_t row,
                   std::size_t n, std::size_t k) {
    // The equal count matters as much as the order test: k strictly ordered entries are k distinct
    // positions, and if all are eligible and exactly k positions are eligible, none is missing.
    // The check is one pass over k entries instead of a sort. A row with k = 0 matches a stored
    // count of 0 at once.
    if (!c.memo || c.memo->count[row] != k) return false;
    const std::uint32_t* order = c.memo->order.data() + row * n;
    for (std::size_t p = 0; p < k; ++p) {
        const std::uint32_t j = order[p];
        // The range test must come first, because `j` indexes the eligibility array, and that
        // array has n entries.
        if (j >= n || !c.eligible[j]) return false;
        if (p > 0) {
            const std::uint32_t i = order[p - 1];
            // For liquidity {5, 9, 5} with all three eligible, the order 1, 0, 2 passes: 9 > 5,
            // then 5 equals 5 and 0 < 2. The order 1, 2, 0 fails at its last pair, because 2 < 0
            // is false. Eligible values are finite, so NaN does not reach this comparison.
            const bool before =
                liquidity[i] > liquidity[j] || (liquidity[i] == liquidity[j] && i < j);
            if (!before) return false;
        }
    }
    return true;
}

// Copy on first difference: as long as rows match the kept rankings nothing is allocated, and the
// first row that differs makes this run's own memo. The published memo is never written, since
// another backtest may be reading it at the same time.
void keep_ranking(LiquidityColumn& c, std::size_t row, std::size_t n, std::size_t k) {
    if (!c.fresh) {
        // Rows before this one matched the kept rankings (or there are none).
        c.fresh = c.memo ? std::make_shared<RankMemo>(*c.memo) : std::make_shared<RankMemo>();
        if (!c.memo) {
            c.fresh->rows = c.rows;
            c.fresh->n = n;
            c.fresh->count.assign(c.rows, 0);
            c.fresh->order.assign(c.rows * n, 0);
        }
    }
    // The narrowing casts here and below lose nothing, because k and each position are at most n
    // and the caller stores rankings only when n fits in 32 bits.
    c.fresh->count[row] = static_cast<std::uint32_t>(k);
    std::uint32_t* out = c.fresh->order.data() + row * n;
    // Must follow the kernel call, which leaves the row's ranking in c.order. Entries past k keep
    // whatever they held before, which does no harm as readers stop at count[row].
    for (std::size_t p = 0; p < k; ++p) out[p] = static_cast<std::uint32_t>(c.order[p]);
}

// Called through the stream's engine pointer for a row while gross_matrix_result has released the
// GIL, so nothing in it or in its helpers may touch a Python object. Its working memory lives in
// the context, which is why one LiquidityColumn must serve only one running stream.
double liquidity_column(void* context, const double* lagged, const double* returns,
                        const double* universe, std::size_t row, std::size_t n) {
    auto& c = *static_cast<LiquidityColumn*>(context);
    const double* source = c.liquidity + row * n;
    // The kernel's eligibility test on the values it is handed (active above
    // 0.5, liquidity finite once NaN outside the universe), from the row.
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double u = universe[j];
        // Examples: a universe value of 0.5 is not eligible because the test is strict, and a
        // column with universe 1.0 but infinite or NaN liquidity is dropped by the finiteness
        // test. The count k must follow the same rule as the kernel, or a stored ranking would be
        // compared with the wrong length.
        const bool eligible =
            u > 0.5 && brindlecap::backtest::in_universe(u) && std::isfinite(source[j]);
        c.eligible[j] = eligible;
        k += eligible;
    }
    const auto len = static_cast<std::int64_t>(n);
    const std::int64_t f = sizeof(double);
    // Each view is a pointer, a length and the element size in bytes, so the data are contiguous.
    // The const_casts are there because one view type serves both inputs and outputs; the lagged
    // weights, returns and target are inputs.
    const brindlecap_view w{const_cast<double*>(lagged), len, f},
        r{const_cast<double*>(returns), len, f}, l{c.liquidity_row.data(), len, f},
        a{c.active.data(), len, f}, t{const_cast<double*>(c.target), c.buckets, f},
        o{c.order.data(), len, sizeof(std::int64_t)}, g{c.gross.data(), c.buckets, f};
    // An empty target skips the ranked stage and goes to the exported kernel, which then decides
    // the outcome for zero buckets.
    if (c.buckets >= 1 && known_ranking(c, source, row, n, k)) {
        // A row with nothing eligible earns 0.0, and the ranked stage is not called with an empty
        // order.
        if (k == 0) return 0.0;
        const std::uint32_t* order = c.memo->order.data() + row * n;
        // The memo stores 32-bit positions while the ranked stage takes a view of 64-bit ones, so
        // the order is widened into the scratch array.
        for (std::size_t p = 0; p < k; ++p) c.order[p] = order[p];
        // The bucket array is shared by successive rows and still holds the previous row's totals,
        // so it is cleared before the ranked stage gets it.
        for (std::int64_t b = 0; b < c.buckets; ++b) c.gross[b] = 0.0;
        return brindlecap::engines::ranked_gross_return(&w, &r, &t, &o,
                                                        static_cast<std::int64_t>(k), &g);
    }
    // The kernel's masked inputs are built only on this path; the ranked stage takes neither the
    // liquidity nor the active view, which saves this loop for rows whose ranking is known.
    for (std::size_t j = 0; j < n; ++j) {
        c.liquidity_row[j] = brindlecap::backtest::in_universe(universe[j])
                                 ? source[j]
                                 : std::numeric_limits<double>::quiet_NaN();
        c.active[j] = universe[j] > 0.5 ? 1.0 : 0.0;
    }
    const double value = c.kernel(&w, &r, &l, &a, &t, &o, &g);
    // Stored only after the kernel has run, because that call is what fills c.order. The value
    // returned is the kernel's own and does not depend on whether the ranking is kept.
    if (c.buckets >= 1 && c.keeps_rankings) keep_ranking(c, row, n, k);
    return value;
}

// An era without cost engines and without rules, whose only PnL engine (if
// any) is the built-in liquidity-weighted gross engine: every row runs the same
// passes as the row kernel in one native loop, and the last row is finalised
// as the kernel finalises it (tested equal to the row replay).
// What the whole-matrix gross core takes of the run's configuration, as a
// row context would carry it (the core builds none: no row is replayed).
struct GrossRun {
    nb::object shift, epoch_start_row, column_labels, ann_factor, quality_preset;
};

// Prepares buffers with Python objects in hand, runs all rows in gross_matrix without the GIL,
// then goes back to Python for the statistics, gates and result record. The input checks of
// run_matrix must have passed already: at least one row and one column, and equal shapes.
nb::object gross_matrix_result(nb::handle weights, nb::handle returns, nb::handle universe,
                               nb::handle epochspec, const GrossRun& run, bool return_series,
                               bool return_weights, nb::handle engine_entry,
                               nb::handle liquidity_matrix, nb::handle engine_params) {
    gs::F64 w = gs::as_f64(weights), r = gs::as_f64(returns), u = gs::as_f64(universe);
    const std::size_t T = static_cast<std::size_t>(w.shape[0]),
                      N = static_cast<std::size_t>(w.shape[1]);
    const long long shift = int_value(run.shift, "_BacktestRowContext", "shift");
    brindlecap::backtest::GrossStream s;
    // The stream's weight vectors and lag ring start as the empty state's
    // zeros. While the module's get_empty_state is its own, its checks run
    // here and the buffers are plain zeroed storage; a replacement is called
    // and its arrays are used.
    nb::object empty_state = attr("get_empty_state");
    // Declared outside the branches because the stream keeps only raw pointers: either this object
    // or the three vectors below must own the buffers until the native loop has ended.
    nb::object state;
    std::vector<double> own_prev, own_ffill, own_ring;
    if (own_get_empty_state(empty_state)) {
        nb::int_ n(N), lag(shift);
        if (N < 1) value_error(bp::Message().lit("n must be >= 1, got ").str(n));
        // The checks stand before the allocations because the ring size casts the shift to an
        // unsigned type, where a negative number would become an enormous one.
        check_shift(lag);
        check_ring(lag, n);
        own_prev.assign(N, 0.0);
        own_ffill.assign(N, 0.0);
        // One row of N weights per step of lag: a shift of 2 with 40 columns takes 80 doubles, and
        // a shift of 0 leaves the ring empty.
        own_ring.assign(static_cast<std::size_t>(shift) * N, 0.0);
        s.prev = own_prev.data();
        s.ffill_memory = own_ffill.data();
        s.ring = own_ring.data();
    } else {
        state = empty_state(N, shift);
        s.prev = bp::np::f64_data(state.attr("prev_weights"));
        s.ffill_memory = bp::np::f64_data(state.attr("ffill_last_valid_weights"));
        s.ring = bp::np::f64_data(state.attr("position_buffer"));
    }
    s.shift = shift;
    s.epoch_start_row = int_value(run.epoch_start_row, "_BacktestRowContext", "epoch_start_row");
    LiquidityColumn column;
    // Kept at function level since `column` stores bare pointers into both; ending their life
    // inside the block below would leave the row loop reading freed memory.
    gs::F64 liquidity, target;
    if (!engine_entry.is_none()) {
        liquidity = gs::as_f64(liquidity_matrix);
        // The target comes from the parameters that native_engine_entry resolved along with the
        // liquidity feature, so feature and target belong to the same resolution.
        target = gs::as_f64(attr("_resolve_liquidity_weighted_target")(engine_params));
        if (liquidity.size != w.size || target.ndim() != 1)
            bp::raise(bp::ValueError(), "liquidity matrix must have the weights' shape");
        column.kernel = gross_return_core();
        column.liquidity = liquidity.data;
        column.target = target.data;
        column.buckets = target.size;
        column.liquidity_row.resize(N);
        column.active.resize(N);
        column.order.resize(N);
        // At least one element is allocated, so the bucket pointer handed to the kernel refers to
        // real storage even when the target is empty.
        column.gross.resize(static_cast<std::size_t>(std::max<Py_ssize_t>(target.size, 1)));
        column.eligible.resize(N);
        column.rows = T;
        column.keeps_rankings = N <= std::numeric_limits<std::uint32_t>::max();
        if (column.keeps_rankings) {
            // The lock covers only the copy of the shared pointer. The copy keeps that memo alive
            // for the whole run, even if another thread publishes a new one in the meantime.
            std::lock_guard<std::mutex> lock(rank_memo_mutex());
            const auto& kept = rank_memo();
            // Rankings kept from a matrix of another size are ignored, because known_ranking reads
            // row * n + p without checking the memo's length. Equal size says nothing about equal
            // data; known_ranking settles that row by row.
            if (kept && kept->rows == T && kept->n == N) column.memo = kept;
        }
        s.engine = &liquidity_column;
        s.engine_context = &column;
    }
    // Column 0 is the portfolio return and column 1, when present, the engine's own column. This
    // is why native_engine_entry accepts an engine only when there are exactly two labels.
    const std::size_t P = s.engine ? 2 : 1;
    nb::object pnl = bp::np::zeros_f64(static_cast<long long>(T), static_cast<long long>(P));
    nb::object processed =
        return_weights ? bp::np::zeros_f64(static_cast<long long>(T), static_cast<long long>(N))
                       : nb::object(nb::none());
    double* pnl_data = bp::np::f64_data(pnl);
    double* processed_data = processed.is_none() ? nullptr : bp::np::f64_data(processed);
    std::vector<double> scratch(3 * N + 1);
    {
        // Other Python threads may run during the loop. The loop is given raw pointers only, and
        // the arrays behind them are held by this frame or by the caller, so none is freed
        // meanwhile.
        nb::gil_scoped_release release;
        brindlecap::backtest::gross_matrix(w.data, r.data, u.data, T, N, s, pnl_data,
                                           processed_data, scratch.data());
    }
    // A run stopped by a failed tick publishes nothing. After a full run the new memo replaces the
    // kept one; when several backtests finish close together the last to take the lock wins, which
    // costs the others at most a new sort.
    if (column.fresh && s.failed_tick < 0) {
        std::lock_guard<std::mutex> lock(rank_memo_mutex());
        rank_memo() = std::move(column.fresh);
    }
    // A negative failed_tick means that no row failed. The error is raised here and not in the
    // loop, because raising a Python exception needs the GIL.
    if (s.failed_tick >= 0)
        bp::raise(attr("BacktestError"), bp::Message()
                                             .lit("PnL engine '")
                                             .str(engine_entry.attr("name"))
                                             .lit("' tick ")
                                             .num(s.failed_tick)
                                             .lit(": non-finite values"));
    const long long epoch_count = s.epoch_rows;
    // With no epoch rows the average is defined as 0.0, which avoids a division by zero.
    const double live_avg_turnover =
        epoch_count > 0 ? s.turnover_sum / static_cast<double>(epoch_count) : 0.0;
    nb::object mean_fn = attr("finite_running_mean");
    nb::object live_abs = running_mean(mean_fn, s.abs_weight_sum_total, epoch_count);
    nb::object live_long = running_mean(mean_fn, s.long_count_total, epoch_count);
    nb::object live_short = running_mean(mean_fn, s.short_count_total, epoch_count);
    // Tells whether the last row lies in the epoch. With T = 10 the last row is 9, so a start row
    // of 9 gives an epoch of one row, while a start row of 10 gives none: no moments are passed on
    // and the threshold families below are not judged.
    const bool is_epoch = static_cast<long long>(T) - 1 >= s.epoch_start_row;
    const nb::object& labels = run.column_labels;
    const nb::object& ann_factor = run.ann_factor;
    ColumnMoments moments{s.column_sum, s.column_sum_sq, s.column_max_drawdown,
                          static_cast<Py_ssize_t>(P)};
    // A null pointer tells live_column_stats that there are no moments to use, so the sums are
    // offered only when the epoch has rows and the columns were started.
    const bool has_moments = is_epoch && s.column_started && epoch_count > 0;
    nb::dict per_column =
        live_column_stats(labels, has_moments ? &moments : nullptr, epoch_count, ann_factor,
                          live_avg_turnover, live_abs, run.quality_preset);
    bool passed = true, short_circuited = false;
    // A run that never held a weight and never traded fails outright, whether or not the era has
    // rules.
    const bool all_zero = s.max_weight == 0.0 && live_avg_turnover == 0.0;
    if (all_zero) passed = false, short_circuited = true;
    nb::dict liquidity_values;
    // An all-zero run still goes through the liquidity family, but the column family below is
    // skipped once anything has failed. The liquidity values are an empty dictionary here, as this
    // path computes none.
    if ((!short_circuited || all_zero) && is_epoch) {
        if (!family_passes(keyed("depthgauge", liquidity_values), "liquidity_metric_configs",
                           cfg(epochspec, "liquidity_metric_configs")))
            passed = false, short_circuited = true;
    }
    if (!short_circuited && is_epoch &&
        !family_passes(per_column, "column_threshold_rules",
                       cfg(epochspec, "column_threshold_rules")))
        passed = false, short_circuited = true;
    // Comes after the last gate and before the result is built, so a failing result carries the
    // adjusted per-column dictionary.
    if (short_circuited) attr("_zero_quality_scores")(per_column, labels);
    nb::object avg_turnover = nb::float_(live_avg_turnover),
               delta_exposure = nb::float_(s.max_delta_exposure),
               max_weight = nb::float_(s.max_weight);
    nb::object stats_class = attr("BacktestStats");
    // If BacktestStats is still the module's own class, its record is built directly; a class put
    // in its place is called with keywords like any Python caller would do. Both branches list the
    // same ten fields, so a new field has to be added to each. `margin` repeats the mean absolute
    // weight sum in both.
    nb::object stats =
        own_record_class(stats_class, "BacktestStats")
            ? bp::dataclass_record(stats_class, {{"avg_turnover", avg_turnover},
                                                 {"delta_exposure", delta_exposure},
                                                 {"max_weight", max_weight},
                                                 {"abs_weight_sum_mean", live_abs},
                                                 {"margin", live_abs},
                                                 {"long_count", live_long},
                                                 {"short_count", live_short},
                                                 {"depthgauge", liquidity_values},
                                                 {"weight_quality_metrics", nb::dict()},
                                                 {"custom_stats", nb::dict()}})
            : stats_class(nb::arg("avg_turnover") = avg_turnover,
                          nb::arg("delta_exposure") = delta_exposure,
                          nb::arg("max_weight") = max_weight,
                          nb::arg("abs_weight_sum_mean") = live_abs, nb::arg("margin") = live_abs,
                          nb::arg("long_count") = live_long, nb::arg("short_count") = live_short,
                          nb::arg("depthgauge") = liquidity_values,
                          nb::arg("weight_quality_metrics") = nb::dict(),
                          nb::arg("custom_stats") = nb::dict());
    nb::object pnl_out = return_series ? pnl : nb::object(nb::none());
    // numpy's array() copies, so the portfolio returns are a separate array and not a view of
    // column 0: changing one later does not change the other.
    nb::object returns_out =
        return_series ? nb::object(bp::numpy().attr("array")(
                            pnl[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)]))
                      : nb::object(nb::none());
    nb::object passed_obj = nb::bool_(passed), slowest = nb::float_(s.slowest_row_seconds);
    nb::object result_class = attr("BacktestResult");
    if (own_record_class(result_class, "BacktestResult"))
        return bp::dataclass_record(result_class, {{"stats", stats},
                                                   {"passed", passed_obj},
                                                   {"structural_failed", Py_False},
                                                   {"pnl_matrix", pnl_out},
                                                   {"portfolio_returns", returns_out},
                                                   {"processed_weights", processed},
                                                   {"per_column_stats", per_column},
                                                   {"factor_regressions", Py_None},
                                                   {"per_pool_stats", nb::dict()},
                                                   {"max_backtest_row_elapsed_seconds", slowest}});
    // A replacement class is constructed with the fields below, and the regressions and
    // slowest-row time are set afterwards as attributes, the same way run_matrix finishes its
    // result.
    nb::object result = result_class(
        nb::arg("stats") = stats, nb::arg("passed") = passed_obj,
        nb::arg("structural_failed") = false, nb::arg("pnl_matrix") = pnl_out,
        nb::arg("portfolio_returns") = returns_out, nb::arg("processed_weights") = processed,
        nb::arg("per_column_stats") = per_column);
    result.attr("factor_regressions") = nb::none();
    result.attr("max_backtest_row_elapsed_seconds") = slowest;
    return result;
}

// The one PnL entry of an era the native loop can run, or None.
nb::object native_engine_entry(nb::handle epochspec, nb::handle registry, nb::handle liquidity,
                               long long P, bool& eligible) {
    // The return value alone is ambiguous, so `eligible` settles it: None with true means an era
    // with no PnL engine, which the native loop can run, while None with false sends the era to
    // the row replay.
    eligible = false;
    nb::object engines = cfg(epochspec, "pnl_engines");
    if (!bp::truthy(engines)) {
        eligible = true;
        return nb::none();
    }
    if (nb::len(engines) != 1) return nb::none();
    nb::object entry = engines[nb::int_(0)];
    if (!text_equals(cfg(entry, "registered_name"), "liquidity_weighted_pnl_gross"))
        return nb::none();
    nb::object engine = attr("_registry_get")(registry, cfg(entry, "registered_name"), nb::none());
    // The name is not enough, since a caller can pass a registry that maps it to another engine.
    // The module of the object's type is compared too, and anything foreign takes the row replay,
    // where its own code runs.
    if (engine.is_none() ||
        !text_equals(nb::handle((PyObject*)Py_TYPE(engine.ptr())).attr("__module__"),
                     "brindlecap.simulator_engine.pnl_engines.liquidity_weighted_gross"))
        return nb::none();
    if (P != 2 || !bp::is_mapping(liquidity)) return nb::none();
    nb::object params =
        bp::loaded_module("brindlecap.simulator_engine.pnl_engines._depthaids")
            .attr("_resolve_engine_params")(epochspec, "liquidity_weighted_pnl_gross");
    nb::object feature = gs::get(params, nb::str("liquidity_feature"), nb::str("dollar_volume"));
    // A missing feature is not an error at this point; the era is just not eligible, and the
    // replay path deals with it.
    if (!bp::contains(liquidity, feature)) return nb::none();
    eligible = true;
    // The parameters go with the entry: the core reads its target from the
    // same resolution, never from a second one.
    return nb::make_tuple(entry, liquidity[feature], params);
}

struct Call {
    // These are borrowed handles, valid only while the arguments of backtest() live, so a Call
    // must not outlive that call. backtest() fills the struct by position, and neighbours share a
    // type: reordering fields here without reordering them there would swap arguments with no
    // compile error.
    nb::handle weights, returns, universe, liquidity_matrices, epochspec, factor_model,
        shuffle_blob, wallet_secret, auxiliary_data, state, pnl_registry, cost_registry;
    bool return_series, return_weights, use_vault, return_factor_regressions, return_state,
        start_of_stream;
};

// One row in, one result out. The coercion helpers bring each input to row form, and the kernel
// validates, computes and finalises in the same call. Custom statistics are switched on here,
// unlike in the row replay, which leaves them to a pass over the whole matrix.
nb::object run_stream(const Call& c) {
    if (c.use_vault)
        bp::raise(bp::ValueError(), "use_vault=True is not supported for streaming backtest()");
    nb::object coerce = attr("_coerce_stream_row");
    nb::object coerce_map = attr("_coerce_stream_row_mapping");
    nb::object aux = c.auxiliary_data.is_none()
                         ? nb::none()
                         : coerce_map(c.auxiliary_data, nb::arg("name") = "auxiliary_data");
    nb::object out = attr("_backtest_row_core")(
        nb::arg("weights_row") = coerce(c.weights, nb::arg("name") = "weights"),
        nb::arg("returns_row") = coerce(c.returns, nb::arg("name") = "returns"),
        nb::arg("universe_row") = coerce(c.universe, nb::arg("name") = "universe"),
        nb::arg("liquidity_rows") =
            coerce_map(c.liquidity_matrices, nb::arg("name") = "liquidity_matrices"),
        nb::arg("epochspec") = c.epochspec, nb::arg("state") = c.state,
        nb::arg("factor_model") = c.factor_model, nb::arg("auxiliary_rows") = aux,
        nb::arg("start_of_stream") = c.start_of_stream, nb::arg("include_custom_stats") = true,
        nb::arg("pnl_engine_registry") = c.pnl_registry,
        nb::arg("cost_engine_registry") = c.cost_registry, nb::arg("finalize_result") = true,
        nb::arg("emit_tick") = false);
    // The kernel returns the result and the new state as a pair. A caller that means to send
    // another row needs the state, as it is the `state` argument of the next call.
    if (c.return_state) return nb::make_tuple(out[0], out[1]);
    return out[0];
}

// Order matters here: the data source is settled first, then weights, shapes and configuration are
// checked, and only then is a path chosen. Both paths rely on those checks having passed. The
// native path returns early; the rest replays the rows and assembles the result from the last one.
nb::object run_matrix(const Call& c) {
    nb::object returns = nb::borrow(c.returns);
    nb::object liquidity = nb::borrow(c.liquidity_matrices);
    nb::object auxiliary = nb::borrow(c.auxiliary_data);
    if (c.use_vault) {
        // Only returns that hold data conflict with the vault. None and an array of size 0 both
        // count as "not given", so a caller may pass an empty placeholder.
        if (!returns.is_none() &&
            nb::cast<long long>(
                bp::numpy().attr("asarray")(bp::np::owned_input(returns)).attr("size")) > 0)
            bp::raise(bp::ValueError(),
                      "Cannot provide both explicit returns/liquidity parameters and "
                      "use_vault=True. Modes are "
                      "mutually exclusive.");
        returns = bp::numpy().attr("asarray")(
            bp::np::owned_input(attr("_vault_signal_is_returns_array")()),
            nb::arg("dtype") = f64());
        nb::dict vault_liquidity;
        // Only the features that the era requires are read from the vault, each stored under its
        // configured name.
        for (nb::handle feature : attr("_require_liquidity_features")(c.epochspec)) {
            nb::object name = cfg(feature, "feature_name");
            vault_liquidity[name] = attr("_vault_signal_is_liquidity_array")(name);
        }
        liquidity = vault_liquidity;
        // Cost engines that declare the features they read get them from the
        // vault too, unless the caller passed auxiliary data.
        if (auxiliary.is_none()) {
            nb::dict vault_auxiliary;
            nb::object cost_engines = cfg(c.epochspec, "cost_engines");
            if (!cost_engines.is_none())
                for (nb::handle entry : cost_engines)
                    for (nb::handle name : cfg_or(entry, "required_features", nb::tuple()))
                        if (!bp::contains(vault_auxiliary, name))
                            vault_auxiliary[name] = attr("_vault_signal_is_liquidity_array")(name);
            // With no declared feature `auxiliary` stays None, so the kernel sees "no auxiliary
            // data" and not an empty mapping.
            if (nb::len(vault_auxiliary) != 0) auxiliary = vault_auxiliary;
        }
    }
    nb::object raw_weights = nb::borrow(c.weights);
    if (is_long_format(raw_weights)) {
        // The first long-format call of a runtime with the envelope and the
        // wallet secret at hand installs the era's key.
        if (!bp::truthy(attr("_reconstruction_state")["initialized"]) &&
            !c.shuffle_blob.is_none() && !c.wallet_secret.is_none()) {
            // Must run before the extraction below, which works on the long-format data itself.
            // Once the state reads as initialized, later calls skip this step.
            nb::object identity = attr("_era_identity_from_config")(c.epochspec);
            attr("init_reconstruction")(c.shuffle_blob, c.wallet_secret, identity[0], identity[1]);
        }
        // Long-format data is a list of entries and does not give the matrix its size, so the (T,
        // N) shape is taken from the returns, or from the universe when there are none.
        nb::object reference = !returns.is_none() ? returns : nb::borrow(c.universe);
        raw_weights = attr("_extract_data_from_long_format")(raw_weights,
                                                             bp::numpy().attr("shape")(reference));
    }
    nb::object weights = raw_weights.is_none()
                             ? nb::none()
                             : bp::numpy().attr("asarray")(bp::np::owned_input(raw_weights),
                                                           nb::arg("dtype") = f64());
    nb::object wshape = weights.is_none() ? nb::none() : nb::object(weights.attr("shape"));
    // The tests run left to right: None is ruled out before the length is taken, and two
    // dimensions are assured before wshape[1] is read. Empty matrices are refused because the
    // replay finalises on its last row and would have no result to return with T = 0.
    if (weights.is_none() || nb::len(wshape) != 2 || nb::cast<long long>(wshape[0]) < 1 ||
        nb::cast<long long>(wshape[1]) < 1)
        value_error(bp::Message()
                        .lit("weights must be a 2D (T, N) matrix for backtest(), got shape ")
                        .repr(weights.is_none() ? nb::object(nb::none()) : wshape));
    // In vault mode the returns were filled in above, so None can only mean that the caller left
    // them out.
    if (returns.is_none()) bp::raise(bp::ValueError(), "returns are required when use_vault=False");
    returns = bp::numpy().attr("asarray")(bp::np::owned_input(returns), nb::arg("dtype") = f64());
    nb::object universe =
        bp::numpy().attr("asarray")(bp::np::owned_input(c.universe), nb::arg("dtype") = f64());
    check_shape(nb::str("returns"), returns, wshape);
    check_shape(nb::str("universe"), universe, wshape);
    nb::object features = attr("_require_liquidity_features")(c.epochspec);
    // Shapes are checked for required features that are present. Other matrices in the mapping are
    // not looked at here, and a required one that is absent is left to the configuration checks
    // below.
    if (!liquidity.is_none() && bp::is_mapping(liquidity))
        for (nb::handle feature : features) {
            nb::object name = cfg(feature, "feature_name");
            if (bp::contains(liquidity, name))
                check_shape(bp::Message().lit("liquidity_matrices[").repr(name).lit("]").build(),
                            liquidity[name], wshape);
        }

    // The configuration checks, once, before any row.
    nb::object e = nb::borrow(c.epochspec);
    nb::object pnl_registry =
        c.pnl_registry.is_none() ? attr("_PNL_ENGINE_REGISTRY") : nb::borrow(c.pnl_registry);
    nb::object cost_registry =
        c.cost_registry.is_none() ? attr("_COST_ENGINE_REGISTRY") : nb::borrow(c.cost_registry);
    // Resolved once and kept, since the native core scores its columns with this same preset.
    nb::object quality_preset = attr("_resolve_quality_score_preset")(e);
    attr("_validate_objective_function_preset")(e);
    attr("_validate_pnl_engines")(e, c.factor_model, pnl_registry);
    attr("_validate_cost_engines")(e, cost_registry);
    attr("_validate_weight_quality_rules")(e);
    attr("_validate_liquidity_configs")(e, liquidity);
    // Labels are built from the engine entries, so the engine checks come first. The column rules
    // are then checked against these labels, and the custom-stat rules against the names that the
    // config check returns.
    nb::object labels =
        attr("_build_column_labels")(e, c.factor_model, pnl_registry, cost_registry);
    attr("_validate_column_threshold_rules")(e, labels);
    nb::object names = attr("_validate_custom_stat_configs")(e);
    attr("_validate_custom_stat_threshold_rules")(e, names);

    // An era the native gross core runs replays no row, so no row context is
    // built for it: the checks above have run, and the core takes the run's
    // lag, first epoch row, labels, annualisation and the quality preset
    // resolved above, the lag and first epoch row refused as a row context
    // refuses them.
    if (!bp::truthy(cfg(e, "cost_engines")) && era_can_defer_result(e) && !c.return_state &&
        !bp::truthy(attr("_FORCE_ROW_REPLAY"))) {
        // An era with cost engines does not come here, nor does a caller who wants the stream
        // state back, because gross_matrix_result keeps its stream local and returns only the
        // result.
        GrossRun run{cfg(e, "signal_shift"), cfg(e, "epoch_start_row"), labels,
                     cfg(e, "annualization_factor"), quality_preset};
        check_epoch_start(run.shift, run.epoch_start_row);
        bool eligible = false;
        nb::object native = native_engine_entry(e, pnl_registry, liquidity,
                                                static_cast<long long>(nb::len(labels)), eligible);
        // If the engine is not one that the native loop knows, nothing has been computed yet and
        // control falls through to the row replay with the same inputs.
        if (eligible)
            return gross_matrix_result(weights, returns, universe, e, run, c.return_series,
                                       c.return_weights,
                                       native.is_none() ? nb::none() : nb::object(native[0]),
                                       native.is_none() ? nb::none() : nb::object(native[1]),
                                       native.is_none() ? nb::none() : nb::object(native[2]));
    }
    nb::object context = attr("_build_backtest_row_context")(e, c.factor_model, liquidity,
                                                             pnl_registry, cost_registry);
    const long long T = nb::cast<long long>(wshape[0]);
    const long long N = nb::cast<long long>(wshape[1]);
    const long long P = nb::cast<long long>(context.attr("P"));
    nb::object pnl = bp::np::zeros_f64(static_cast<long long>(T), static_cast<long long>(P));
    nb::object portfolio = bp::np::zeros_f64(T);
    // Custom statistics read the processed weights, so the matrix is allocated for them even when
    // the caller did not ask for it; in that case the final result still reports None.
    const bool custom = bp::truthy(cfg(e, "custom_stat_configs"));
    nb::object processed =
        (c.return_weights || custom)
            ? bp::np::zeros_f64(static_cast<long long>(T), static_cast<long long>(N))
            : nb::object(nb::none());
    nb::object kernel = attr("_backtest_row_core");
    nb::object slice_rows = attr("_slice_matrix_row_mapping");
    nb::object clock = attr("_perf_counter");
    // The first row starts from None with start_of_stream set; from then on each row receives the
    // state that the row before it returned. The rows therefore have to run in order, one at a
    // time.
    nb::object state = nb::none(), result = nb::none();
    double slowest = 0.0;
    for (long long t = 0; t < T; ++t) {
        nb::int_ row(t);
        const double start = gs::to_double(clock());
        // Indexing a matrix by one row gives a numpy view, so the kernel writes its pnl and
        // weights straight into the run's matrices. The portfolio array is one-dimensional, where
        // the same indexing would give a detached scalar; that is why it is passed whole together
        // with the row index.
        nb::object out =
            kernel(nb::arg("weights_row") = weights[row], nb::arg("returns_row") = returns[row],
                   nb::arg("universe_row") = universe[row],
                   nb::arg("liquidity_rows") =
                       slice_rows(liquidity, row, nb::arg("name") = "liquidity_matrices"),
                   nb::arg("epochspec") = e, nb::arg("state") = state,
                   nb::arg("factor_model") = c.factor_model,
                   nb::arg("auxiliary_rows") =
                       auxiliary.is_none()
                           ? nb::object(nb::none())
                           : slice_rows(auxiliary, row, nb::arg("name") = "auxiliary_data"),
                   nb::arg("start_of_stream") = (t == 0), nb::arg("include_custom_stats") = false,
                   nb::arg("pnl_engine_registry") = pnl_registry,
                   nb::arg("cost_engine_registry") = cost_registry,
                   nb::arg("row_context") = context, nb::arg("trusted_row_context") = true,
                   nb::arg("finalize_result") = (t == T - 1), nb::arg("pnl_matrix_out") = pnl[row],
                   nb::arg("processed_weights_out") =
                       processed.is_none() ? nb::object(nb::none()) : nb::object(processed[row]),
                   nb::arg("portfolio_returns_out") = portfolio,
                   nb::arg("portfolio_return_index") = row, nb::arg("emit_tick") = false);
        // The time covers the kernel call and the slicing of the liquidity and auxiliary rows, as
        // both happen between the two clock readings.
        slowest = std::max(slowest, gs::to_double(clock()) - start);
        state = out[1];
        // Earlier results are dropped. Only the last row is finalised, and its statistics stand
        // for the whole run because the state carried the sums forward.
        result = out[0];
    }
    nb::object last_stats = result.attr("stats");
    // The record is rebuilt so that `margin` equals the mean absolute weight sum, the same
    // definition that gross_matrix_result uses; the other fields are taken over unchanged.
    nb::object stats = attr("BacktestStats")(
        nb::arg("avg_turnover") = last_stats.attr("avg_turnover"),
        nb::arg("delta_exposure") = last_stats.attr("delta_exposure"),
        nb::arg("max_weight") = last_stats.attr("max_weight"),
        nb::arg("abs_weight_sum_mean") = last_stats.attr("abs_weight_sum_mean"),
        nb::arg("margin") = last_stats.attr("abs_weight_sum_mean"),
        nb::arg("long_count") = last_stats.attr("long_count"),
        nb::arg("short_count") = last_stats.attr("short_count"),
        nb::arg("depthgauge") = last_stats.attr("depthgauge"),
        nb::arg("weight_quality_metrics") = last_stats.attr("weight_quality_metrics"),
        nb::arg("custom_stats") = last_stats.attr("custom_stats"));
    nb::object final_result = attr("BacktestResult")(
        nb::arg("stats") = stats, nb::arg("passed") = result.attr("passed"),
        nb::arg("structural_failed") = result.attr("structural_failed"),
        nb::arg("pnl_matrix") = c.return_series ? pnl : nb::object(nb::none()),
        nb::arg("portfolio_returns") = c.return_series ? portfolio : nb::object(nb::none()),
        nb::arg("processed_weights") = c.return_weights ? processed : nb::object(nb::none()),
        nb::arg("per_column_stats") = result.attr("per_column_stats"));
    if (custom) {
        nb::object custom_stats = compute_matrix_custom_stats(
            e, processed, universe, returns, pnl, portfolio, liquidity, c.factor_model, labels,
            context.attr("ann_factor"), context.attr("epoch_start_row"));
        // Has to come after the result is built, because it replaces the result's stats and may
        // turn its verdict to failed.
        attach_matrix_custom_stats(final_result, custom_stats, e, labels);
    }
    // The factor-decomposition columns, per betasplit entry, when asked for.
    nb::object regressions = nb::none();
    if (c.return_factor_regressions) {
        nb::dict found;
        // Starts at 1 because column 0 holds the portfolio return. If the first entry is one
        // column wide and a betasplit entry with three columns follows, the offset goes from 1 to
        // 2 and the slice covers columns 2, 3 and 4.
        long long offset = 1;
        nb::object engines = cfg(e, "pnl_engines");
        if (!engines.is_none()) {
            for (nb::handle entry : engines) {
                nb::object engine =
                    attr("_registry_get")(pnl_registry, cfg(entry, "registered_name"), nb::none());
                const long long width = static_cast<long long>(nb::len(
                    attr("_resolve_pnl_engine_column_labels")(entry, engine, c.factor_model)));
                // The columns are copied out of the matrix, so the regressions remain available
                // when the caller did not ask for the return series.
                if (text_equals(cfg(entry, "registered_name"), "betasplit"))
                    found[cfg(entry, "name")] = bp::numpy().attr("array")(pnl[nb::make_tuple(
                        nb::slice(nb::none(), nb::none(), nb::none()),
                        nb::slice(nb::int_(offset), nb::int_(offset + width), nb::none()))]);
                // Advances for every entry, betasplit or not, as each one occupies its columns in
                // the matrix. Skipping an entry here would shift all the slices after it.
                offset += width;
            }
        }
        // Without any betasplit entry the result holds None, not an empty dictionary.
        if (nb::len(found) != 0) regressions = found;
    }
    final_result.attr("factor_regressions") = regressions;
    final_result.attr("max_backtest_row_elapsed_seconds") = slowest;
    if (c.return_state) return nb::make_tuple(final_result, state);
    return final_result;
}

// One gate family judged alone over the final result. The live gates stop
// at the first failing family, so the telemetry judges every family again,
// each on its own; this never changes the result's `passed`.
nb::object family_verdict(nb::handle metrics, nb::kwargs rules) {
    return attr("evaluate_passmark")(
        nb::arg("metrics") = metrics,
        nb::arg("threshold_set") = attr("_threshold_set_for")(**rules));
}

// A rule family's vacuousness, found once for all the gates that hold it; a
// test that raised is tried again by the next gate, whose record it skips
// too.
struct Family {
    // Borrowed from the rule objects in gate_verdicts, which must outlive the Family.
    nb::handle rules;
    int vacuous = -1;  // unknown until tested
    bool is_vacuous() {
        if (vacuous < 0) vacuous = family_is_vacuous(rules) ? 1 : 0;
        return vacuous == 1;
    }
};

// `metrics()` and `rules()` give the gate's values and rule fields; both are
// made only when a family is judged (a vacuous gate reads neither).
template <typename Metrics, typename Rules>
void record_family(nb::handle site, nb::handle gate, nb::handle mode, Metrics&& metrics,
                   Rules&& rules, std::initializer_list<Family*> families) {
    // Vacuous families pass with no failure, as judging them would find.
    bool vacuous = true;
    // Stays invalid when all the families are vacuous, so it may be read only after `vacuous` has
    // been tested, as the `||` further down does.
    nb::object verdict;
    nb::list reasons, categories;
    try {
        // Testing stops at the first family that has rules, so the threshold gate may leave later
        // families untested; each of them is then tested when its own gate is recorded.
        for (Family* family : families) vacuous = vacuous && family->is_vacuous();
        if (!vacuous) {
            // C++ does not fix which of the two arguments is evaluated first, so neither callable
            // may depend on the other having run.
            verdict = family_verdict(metrics(), rules());
            for (nb::handle failure : verdict.attr("failures")) {
                reasons.append(failure.attr("reason"));
                categories.append(failure.attr("category"));
            }
        }
    } catch (nb::python_error& e) {
        // A family that cannot be judged is not reported; telemetry never
        // fails a backtest.
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    nb::dict tags;
    tags[BRINDLECAP_NAME("mode")] = mode;
    tags[BRINDLECAP_NAME("failure_reasons")] = reasons;
    tags[BRINDLECAP_NAME("failure_categories")] = categories;
    // Each instantiation of this template has its own static slot. They all hold the same five
    // names, so it does not matter which instantiation a gate uses.
    static PyObject* names = nullptr;
    nb::object ok = nb::bool_(vacuous || bp::truthy(verdict.attr("passed")));
    nb::object count = nb::int_(nb::len(reasons));
    telemetry(BRINDLECAP_NAME("record_gate_verdict"),
              kwnames(names, {"call_site", "gate", "passed", "failure_count", "tags"}),
              {site, gate, ok, count, tags});
}

// Each family's rules from the era and its values from the final result; the
// threshold gate is all rule families together.
void gate_verdicts(nb::handle result, nb::handle epochspec, nb::handle mode) {
    // All of these start as invalid objects, and the two lambdas below capture them by reference.
    // is_valid() is how they tell a value not yet made from one that is ready.
    nb::object target, stats, columns, per_column, depthgauge, custom, wq, all;
    nb::object liquidity_rules, column_rules, custom_rules, wq_rules;
    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    // The per-column copy and the threshold gate's values: copies of a plain
    // dictionary cannot fail, so they are made when first judged; any other
    // mapping is copied at once, a failure recording nothing, as before.
    auto column_values = [&]() -> nb::handle {
        if (!per_column.is_valid())
            per_column = columns.is_none() ? nb::object(nb::dict()) : dict_type(columns);
        return per_column;
    };
    auto all_values = [&]() -> nb::handle {
        if (!all.is_valid()) {
            // A second copy is taken so that the three family keys added below do not show up
            // among the column gate's values, which come from `per_column`.
            all = dict_type(column_values());
            all["depthgauge"] = depthgauge;
            all["custom_stats"] = custom;
            all["weight_quality_metrics"] = wq;
        }
        return all;
    };
    try {
        // With return_state set, the run returns a (result, state) pair and the result is its
        // first item.
        target = PyTuple_Check(result.ptr()) ? nb::object(result[0]) : nb::borrow(result);
        stats = target.attr("stats");
        columns = target.attr("per_column_stats");
        if (!columns.is_none() && !PyDict_CheckExact(columns.ptr())) column_values();
        depthgauge = stats.attr("depthgauge");
        custom = stats.attr("custom_stats");
        wq = stats.attr("weight_quality_metrics");
        // Stands after the three assignments above because all_values() stores those objects;
        // called earlier, it would put invalid ones into the dictionary.
        if (per_column.is_valid()) all_values();
        liquidity_rules = cfg(epochspec, "liquidity_metric_configs");
        column_rules = cfg(epochspec, "column_threshold_rules");
        custom_rules = cfg(epochspec, "custom_stat_threshold_rules");
        wq_rules = cfg(epochspec, "weight_quality_rules");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    // The same four objects serve the threshold gate and the single gates, so a family tested for
    // the first is not tested again for the others.
    Family liquidity{liquidity_rules}, column{column_rules}, custom_family{custom_rules},
        wq_family{wq_rules};
    auto fields = [](std::initializer_list<std::pair<const char*, nb::handle>> entries) {
        nb::kwargs rules;
        for (const auto& [key, value] : entries) rules[key] = value;
        return rules;
    };
    // The combined gate gets the per-column values with the other three families added under their
    // own keys, together with all four rule sets; the gates after it get one family each.
    record_family(BRINDLECAP_NAME("threshold_gate.verdict"), BRINDLECAP_NAME("threshold"), mode,
                  all_values,
                  [&] {
                      return fields({{"liquidity_metric_configs", liquidity_rules},
                                     {"column_threshold_rules", column_rules},
                                     {"custom_stat_threshold_rules", custom_rules},
                                     {"weight_quality_rules", wq_rules}});
                  },
                  {&liquidity, &column, &custom_family, &wq_family});
    record_family(
        BRINDLECAP_NAME("liquidity_gate.verdict"), BRINDLECAP_NAME("liquidity"), mode,
        [&] { return keyed("depthgauge", depthgauge); },
        [&] { return fields({{"liquidity_metric_configs", liquidity_rules}}); }, {&liquidity});
    record_family(BRINDLECAP_NAME("column_gate.verdict"), BRINDLECAP_NAME("column"), mode,
                  column_values, [&] { return fields({{"column_threshold_rules", column_rules}}); },
                  {&column});
    record_family(
        BRINDLECAP_NAME("custom_stat_gate.verdict"), BRINDLECAP_NAME("custom_stat"), mode,
        [&] { return keyed("custom_stats", custom); },
        [&] { return fields({{"custom_stat_threshold_rules", custom_rules}}); }, {&custom_family});
    record_family(
        BRINDLECAP_NAME("weight_quality_gate.verdict"), BRINDLECAP_NAME("weight_quality"), mode,
        [&] { return keyed("weight_quality_metrics", wq); },
        [&] { return fields({{"weight_quality_rules", wq_rules}}); }, {&wq_family});
}

// Wraps either mode in telemetry: an entry record, then an error record or the gate verdicts and
// an exit record. The mode functions do the work and the validation; the verdict comes from them
// and is only reported here.
nb::object backtest(nb::handle weights, nb::handle returns, nb::handle universe,
                    nb::handle liquidity_matrices, nb::handle epochspec, nb::handle return_series,
                    nb::handle return_weights, nb::handle factor_model, nb::handle shuffle_blob,
                    nb::handle wallet_secret, nb::handle use_vault,
                    nb::handle return_factor_regressions, nb::handle auxiliary_data,
                    nb::handle state, nb::handle return_state, nb::handle start_of_stream,
                    nb::handle pnl_engine_registry, nb::handle cost_engine_registry) {
    // The binding gives epochspec a None default because it follows an optional parameter, so the
    // missing argument is detected here and raised as the TypeError a Python caller would expect.
    if (epochspec.is_none())
        bp::raise(bp::TypeError(), "backtest() missing required argument: 'epochspec'");
    Call c{weights,
           returns,
           universe,
           liquidity_matrices,
           epochspec,
           factor_model,
           shuffle_blob,
           wallet_secret,
           auxiliary_data,
           state,
           pnl_engine_registry,
           cost_engine_registry,
           bp::truthy(return_series),
           bp::truthy(return_weights),
           bp::truthy(use_vault),
           bp::truthy(return_factor_regressions),
           bp::truthy(return_state),
           bp::truthy(start_of_stream)};
    // Either sign selects streaming: a state continues a stream and start_of_stream opens one. If
    // use_vault is set as well, the mode is reported as "stream" and run_stream refuses the call.
    const bool stream = !state.is_none() || c.start_of_stream;
    nb::handle mode = stream ? BRINDLECAP_NAME("stream")
                             : (c.use_vault ? BRINDLECAP_NAME("vault") : BRINDLECAP_NAME("batch"));
    // Measured on the raw argument before any validation, so that the entry and error records
    // exist for bad input too. Weights of None give None for both counts.
    nb::object rc = shape_rows_columns(weights);
    nb::object rows = rc[0], columns = rc[1];
    nb::handle boundary = BRINDLECAP_NAME("record_backtest_boundary");
    {
        // A static slot of its own for this site: the exit and error records use other keyword
        // lists, and a shared slot would keep the first one built.
        static PyObject* names = nullptr;
        telemetry(boundary, kwnames(names, {"phase", "mode", "rows", "columns"}),
                  {BRINDLECAP_NAME("entry"), mode, rows, columns});
    }
    nb::object out;
    try {
        out = stream ? run_stream(c) : run_matrix(c);
    } catch (nb::python_error& e) {
        // Ordinary errors are recorded with their text and type name before they go on. An
        // interrupt or a system exit is not recorded, and in both cases the bare throw passes the
        // same exception to the caller.
        if (e.matches(PyExc_Exception)) {
            nb::object exc = nb::borrow(e.value());
            nb::object reason = bp::str_of(exc), error_type = bp::type_name_of(exc);
            static PyObject* names = nullptr;
            telemetry(boundary,
                      kwnames(names, {"phase", "mode", "rows", "columns", "reason", "error_type"}),
                      {BRINDLECAP_NAME("error"), mode, rows, columns, reason, error_type});
        }
        throw;
    }
    // Runs after the result is complete and before the exit record, so the gate records of a
    // finished backtest lie between its entry and exit records.
    gate_verdicts(out, epochspec, mode);
    {
        nb::object target = PyTuple_Check(out.ptr()) ? nb::object(out[0]) : out;
        nb::object passed = nb::bool_(bp::truthy(target.attr("passed")));
        static PyObject* names = nullptr;
        telemetry(boundary, kwnames(names, {"phase", "mode", "rows", "columns", "passed"}),
                  {BRINDLECAP_NAME("exit"), mode, rows, columns, passed});
    }
    return out;
}

}  // namespace

// Publishes the entry points on the module. Parameters are marked .none() so that None reaches the
// C++ code, which gives it a meaning or its own error message, where the binding layer would
// otherwise reject the call. The replay flag is a module attribute so that a test can switch it at
// run time.
void define_driver(nb::module_& m) {
    // Set true to run every matrix through the row replay (the definition the
    // native whole-matrix loop is tested against).
    m.attr("_FORCE_ROW_REPLAY") = false;
    m.def("_is_long_format", &is_long_format, nb::arg("x").none());
    m.def("_compute_matrix_custom_stats", &compute_matrix_custom_stats, nb::arg("epochspec").none(),
          nb::arg("filled_weights").none(), nb::arg("universe").none(), nb::arg("returns").none(),
          nb::arg("pnl_matrix").none(), nb::arg("portfolio_returns").none(),
          nb::arg("liquidity_matrices").none(), nb::arg("factor_model").none(),
          nb::arg("column_labels").none(), nb::arg("ann_factor").none(),
          nb::arg("epoch_start_row").none());
    m.def("_attach_matrix_custom_stats", &attach_matrix_custom_stats, nb::arg("result").none(),
          nb::arg("custom_stats").none(), nb::arg("epochspec").none(),
          nb::arg("column_labels").none());
    m.def("backtest", &backtest, nb::arg("weights").none(), nb::arg("returns").none(),
          nb::arg("universe").none(), nb::arg("liquidity_matrices").none() = nb::none(),
          nb::arg("epochspec").none() = nb::none(), nb::arg("return_series").none() = false,
          nb::arg("return_weights").none() = false, nb::arg("factor_model").none() = nb::none(),
          nb::arg("shuffle_blob").none() = nb::none(), nb::arg("wallet_secret").none() = nb::none(),
          nb::arg("use_vault").none() = false, nb::arg("return_factor_regressions").none() = true,
          nb::arg("auxiliary_data").none() = nb::none(), nb::arg("state").none() = nb::none(),
          nb::arg("return_state").none() = false, nb::arg("start_of_stream").none() = false,
          nb::arg("pnl_engine_registry").none() = nb::none(),
          nb::arg("cost_engine_registry").none() = nb::none(),
          "Backtest a weights matrix (matrix or vault mode) or one streaming row.");
}

}  // namespace brindlecap::backtest_module
