// The one-row streaming kernel: entry and row context, weight preparation,
// PnL and cost engines, epoch accumulation, tick statistics, live gates and
// the row's result. The numeric passes are the core's; this file moves the
// row between them and the engines.
#include <cmath>
#include <vector>

#include "brindlecap/core/backtest/row.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace core = brindlecap::backtest;

namespace brindlecap::backtest_module {

namespace {

nb::object zeros(Py_ssize_t n) { return bp::numpy().attr("zeros")(n, nb::arg("dtype") = f64()); }

// A writable C-contiguous float64 array of `n` values (ndim 1) or of shape
// (rows, n), read from the state, or nullptr when it is not one.
double* state_array(nb::handle a, Py_ssize_t rows, Py_ssize_t n) {
    // A negative rows asks for the one-dimensional form. For example, the previous weights are
    // read with rows -1 and need shape (N,), while a ring for shift 2 and three columns needs
    // shape (2, 3) exactly.
    if (!bp::np::is_array(a)) return nullptr;
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    if (rows < 0) {
        if (nb::len(shape) != 1 || nb::cast<Py_ssize_t>(shape[0]) != n) return nullptr;
    } else if (nb::len(shape) != 2 || nb::cast<Py_ssize_t>(shape[0]) != rows ||
               nb::cast<Py_ssize_t>(shape[1]) != n) {
        return nullptr;
    }
    double* data = bp::np::f64_data(a);
    // An array without elements may give no data pointer, so it gets a static placeholder address.
    // Callers can then treat nullptr purely as a wrong kind of array, and an empty row passes
    // their checks.
    if (!data && rows * n == 0 && n >= 0) {
        static double none[1];
        return none;
    }
    return data;
}

[[noreturn]] void backtest_error(const bp::Message& m) { bp::raise(attr("BacktestError"), m); }

[[noreturn]] void backtest_error_from(const bp::Message& m, nb::handle cause) {
    bp::raise_from(attr("BacktestError"), m.build(), cause);
}

// An ordinary error caught from an engine becomes a BacktestError whose
// message is `prefix` followed by the error's text, caused by it; interrupts
// and exit requests pass unchanged.
[[noreturn]] void rewrap(nb::python_error& e, bp::Message prefix) {
    // The bare throw rethrows the exception being handled, so this function may be called only
    // from inside a catch block. PyExc_Exception does not cover KeyboardInterrupt or SystemExit,
    // which derive from BaseException directly.
    if (!e.matches(PyExc_Exception)) throw;
    nb::object cause = nb::borrow(e.value());
    backtest_error_from(prefix.str(cause), cause);
}

// Python's modulo: the sign of the divisor.
long long py_mod(long long a, long long m) {
    // The C++ remainder takes the sign of the dividend, so a nonzero remainder whose sign differs
    // from the divisor's is moved up by m. With a = -1 and m = 3 the remainder is -1 and the
    // answer is 2, a valid ring slot. The divisor must not be zero.
    long long r = a % m;
    return (r != 0 && ((r < 0) != (m < 0))) ? r + m : r;
}

// Turns what an engine returned into a float64 vector and refuses it unless its shape is exactly
// (expected_len,) and its values are finite. Cost totals and cost breakdowns both come through
// here before they are summed, so a bad vector is reported with the engine's name and tick and not
// hidden in a column.
nb::object coerce_engine_vector(nb::handle value, nb::handle expected_len, nb::handle engine_kind,
                                nb::handle engine_name, nb::handle tick) {
    nb::object arr =
        bp::numpy().attr("asarray")(bp::np::owned_input(value), nb::arg("dtype") = f64());
    nb::object shape = arr.attr("shape");
    // Whole shapes are compared, so nothing is broadcast: a scalar has shape () and a matrix row
    // has shape (1, N), and both are refused where (N,) is expected.
    if (!bp::compare(shape, nb::make_tuple(expected_len), Py_EQ))
        backtest_error(bp::Message()
                           .str(engine_kind)
                           .lit(" engine '")
                           .str(engine_name)
                           .lit("' tick ")
                           .str(tick)
                           .lit(": wrong shape ")
                           .str(shape)
                           .lit(", expected (")
                           .str(expected_len)
                           .lit(",)"));
    // numpy's all() is true for an empty array, so a vector of length zero passes when
    // expected_len is zero.
    if (!bp::truthy(bp::numpy().attr("all")(bp::numpy().attr("isfinite")(arr))))
        backtest_error(bp::Message()
                           .str(engine_kind)
                           .lit(" engine '")
                           .str(engine_name)
                           .lit("' tick ")
                           .str(tick)
                           .lit(": non-finite values"));
    return arr;
}

// Adds the values from left to right and gives 0.0 for an empty array. Finite inputs can still
// overflow to infinity, which is why the cost total is tested again after it has been summed.
double sum_of(nb::handle arr) {
    gs::F64 v = gs::as_f64(arr);
    double s = 0.0;
    for (Py_ssize_t i = 0; i < v.size; ++i) s += v.data[i];
    return s;
}

// One row of the stream, run in phases that each read the row's working
// values below and leave their own for the next: the row context and state
// the row runs under, the prepared weights and gross return, the PnL and cost
// engine columns, the epoch accumulators, the statistics of the tick, the live
// gates and the row's result.
struct RowArgs {
    // These are borrowed handles that hold no references. The caller's arguments must stay alive
    // for as long as the Kernel runs, and a Kernel must not outlive the call that made it.
    nb::handle weights_row, returns_row, universe_row, liquidity_rows, epochspec, state_in,
        factor_model, auxiliary_rows;
    bool start_of_stream, include_custom_stats;
    nb::handle pnl_registry_in, cost_registry_in, row_context_in;
    // trusted takes row_context_in as it is, without matching it against the spec and registries.
    // A false finalize_result only permits a row without a result; the context's can_defer_result
    // must agree.
    bool trusted, finalize_result;
    // None for any of these three means the caller does not want that output.
    nb::handle pnl_matrix_out, processed_weights_out, portfolio_returns_out;
    // A negative index means that no entry of portfolio_returns_out is written.
    long long portfolio_return_index;
    bool emit_tick;
};

// One Kernel serves one row: row_core builds it and calls run once. The phases rely on the initial
// values below, such as portfolio_return staying 0.0 when there is no lagged row, row_out staying
// null for a deferred row, and live_passed staying true until a gate clears it. What has to last
// between rows lives on the Python state object.
struct Kernel : RowArgs {
    explicit Kernel(const RowArgs& args) : RowArgs(args) {}
    nb::object run();

    // Entry: the row context, what it fixes for the row, and the state.
    double row_start = 0.0;
    nb::object pnl_registry, cost_registry, context;
    nb::object column_labels, epoch_start_row, ann_factor;
    // The number of rows between holding a position and earning its return, which is also the
    // number of rows in the position ring.
    long long shift = 0;
    Py_ssize_t P = 0, N = 0;
    bool need_lagged = false, need_pnl_row = false;
    nb::object state;
    // t counts the rows processed before this one, so the first row of a stream that starts from
    // zero is tick 0. buf_idx is the ring position that this row first reads and then overwrites.
    long long t = 0, buf_idx = 0;
    // The same tick as a Python integer, for comparison with Python values such as epoch_start_row
    // and an engine's warm-up count.
    nb::object t_obj;

    // Weights: the filled and masked row, the state arrays it steps, its
    // tallies and the gross return of the lagged positions.
    nb::object filled_row, returns_masked, universe_values;
    // These references keep the arrays alive behind the raw pointers declared below. They matter
    // for prev in particular, since advance_state puts a new array on the state while prev still
    // points into the old one.
    nb::object memory_arr, prev_arr, ring;
    double *filled = nullptr, *rets = nullptr, *prev = nullptr, *ring_data = nullptr;
    gs::F64 universe;
    core::WeightTallies tallies;
    nb::dict masked_liquidity;
    double turnover_val = 0.0, delta_exposure_val = 0.0, max_weight_tick = 0.0,
           abs_weight_sum_tick = 0.0;
    nb::object lagged_weights, pnl_row;
    double portfolio_return = 0.0;

    // Engines: the row's PnL columns, written to pnl_matrix_row (row_out) or,
    // when the result is deferred, only the gross one straight to the caller's
    // output row.
    nb::object pnl_engines, cost_engines;
    bool defer_to_outputs = false;
    nb::object pnl_matrix_row;
    // Points into pnl_matrix_row and is null when the row is written straight to the caller's
    // output, so code that reads or writes columns has to test it or know that the row was not
    // deferred.
    double* row_out = nullptr;
    // Element 0 is the gross return and the PnL engines' columns follow in engine order. Cost
    // engines subtract from these values, so the vector must be complete before they run.
    std::vector<double> base_values;
    // The index of the next column to write, and so also the number of columns produced so far.
    // finish_columns compares it with P at the end.
    Py_ssize_t col_offset = 0;
    bool is_epoch = false;

    // Tick statistics and live gates.
    nb::object epoch_count_obj;
    long long epoch_count = 0;
    double live_avg_turnover = 0.0, live_abs = 0.0, live_long = 0.0, live_short = 0.0;
    nb::dict wq_metrics, wq_tick, custom_stats, per_column, liquidity_values;
    bool structural_failed = false, weight_quality_failed = false;
    nb::object custom_configs;
    bool live_passed = true;

    void resolve_context();
    nb::object matching_context();
    void refuse_context_change(nb::handle candidate, nb::handle fresh);
    void read_context();
    void open_state();

    void fit_state_to_row();
    void prepare_weights();
    void mask_liquidity();
    void lagged_returns();

    void run_engines();
    nb::object pnl_engine_state(nb::handle engine, nb::handle name);
    void pnl_engine_columns();
    void cost_engine_columns();
    void finish_columns(std::vector<double>& breakdown_values);

    // The running sums live as attributes of the Python state, so each get_f and set_f pair is a
    // read and a write of that object and nothing is buffered in the Kernel.
    double get_f(const char* key) { return gs::to_double(state.attr(key)); }
    void set_f(const char* key, double v) { state.attr(key) = v; }
    void accumulate_epoch();
    void accumulate_columns();
    void advance_state();
    void write_outputs();
    nb::object deferred_result();

    void tick_statistics();
    void weight_quality();
    void custom_statistics();

    void live_gates();
    bool liquidity_gate_fails();
    bool column_gate_fails();
    bool custom_stat_gate_fails();

    nb::object result();
};

// The order of the phases matters. The cost engines need the state to hold the last row's weights
// still, so advance_state comes after run_engines. The outputs are written before the deferred
// return, so a row without a result still fills them. Statistics and gates come last because they
// read sums that already include this row.
nb::object Kernel::run() {
    // The clock starts before the context is resolved, so the elapsed time in the result includes
    // matching or building it.
    row_start = gs::to_double(attr("_perf_counter")());
    resolve_context();
    read_context();
    open_state();
    prepare_weights();
    run_engines();
    accumulate_epoch();
    advance_state();
    write_outputs();
    // Both conditions are needed: the caller must not want a result for this row, and the context
    // must say that nothing is lost by leaving out the statistics and gates.
    if (!finalize_result && bp::truthy(context.attr("can_defer_result"))) return deferred_result();
    tick_statistics();
    live_gates();
    return result();
}

// ---------------------------------------------------------------- entry context

// The row context of the row: the caller's trusted one, or (untrusted) the
// first of the given context, the one cached on the state and a fresh build
// that matches the era, registries and factor model.
void Kernel::resolve_context() {
    // A trusted context brings its own registries. The registries passed by the caller, the
    // matching and the liquidity validation are all passed over, which leaves the caller
    // responsible for a context that fits the spec.
    if (trusted) {
        if (row_context_in.is_none())
            backtest_error(bp::Message().lit("Trusted backtest row context is required"));
        context = nb::borrow(row_context_in);
        pnl_registry = context.attr("pnl_engine_registry");
        cost_registry = context.attr("cost_engine_registry");
        return;
    }
    // The registries are settled before matching_context, which both compares contexts against
    // them and builds a new one from them.
    pnl_registry =
        pnl_registry_in.is_none() ? attr("_PNL_ENGINE_REGISTRY") : nb::borrow(pnl_registry_in);
    cost_registry =
        cost_registry_in.is_none() ? attr("_COST_ENGINE_REGISTRY") : nb::borrow(cost_registry_in);
    context = matching_context();
    // This runs on each untrusted row that needs masked liquidity, including rows that reuse a
    // cached context, because the liquidity rows are new with every call even when the context is
    // not.
    if (bp::truthy(context.attr("needs_masked_liquidity")))
        attr("_validate_liquidity_configs")(epochspec, liquidity_rows);
}

// Tries the cheap choices first and builds only when neither fits. Either candidate may be None,
// so the matching function is called with None on a first row and has to answer false for it.
nb::object Kernel::matching_context() {
    nb::object matches = attr("_row_context_matches");
    auto fits = [&](nb::handle c) {
        return bp::truthy(matches(c, epochspec, factor_model, pnl_registry, cost_registry));
    };
    if (fits(row_context_in)) return nb::borrow(row_context_in);
    nb::object candidate = state_in.is_none() ? nb::none() : opt_attr(state_in, "_row_context");
    if (fits(candidate)) return candidate;
    nb::object fresh = attr("_build_backtest_row_context")(epochspec, factor_model, liquidity_rows,
                                                           pnl_registry, cost_registry);
    // Reached only after a fresh build, since a context that fits cannot be a change of layout.
    // Without a state there is no earlier accumulation to protect.
    if (!state_in.is_none()) refuse_context_change(candidate, fresh);
    return fresh;
}

// A stream whose epoch has begun accumulating may not move to another column
// layout: refused when the cached context had the same labels but another
// fingerprint, or (a stream restored from a pickle, with no cached context)
// when the continuity fingerprint it carries differs from the fresh one.
void Kernel::refuse_context_change(nb::handle candidate, nb::handle fresh) {
    // A state without the attribute counts as having no accumulated rows, so it may take any
    // context here.
    nb::object count = bp::getattr_or(state_in, "epoch_row_count", nb::int_(0));
    const bool accumulating = bp::compare(count, nb::int_(0), Py_GT);
    nb::object tuple = bp::builtin("tuple");
    // Labels are compared as tuples, so a list and a tuple with the same entries count as equal. A
    // change of the labels themselves is not refused here; accumulate_epoch compares them with the
    // labels stored on the state and refuses the row there.
    if (accumulating && !candidate.is_none() &&
        bp::compare(tuple(candidate.attr("column_labels")), tuple(fresh.attr("column_labels")),
                    Py_EQ) &&
        !bp::compare(candidate.attr("context_fingerprint"), fresh.attr("context_fingerprint"),
                     Py_EQ))
        backtest_error(bp::Message()
                           .lit("Backtest row context changed after epoch "
                                "accumulation started: ")
                           .repr(attr("_row_context_change_summary")(candidate))
                           .lit(" -> ")
                           .repr(attr("_row_context_change_summary")(fresh)));
    // open_state writes this fingerprint next to the context on every row, which gives a
    // comparison to fall back on when the context itself is gone.
    nb::object carried = bp::getattr_or(state_in, "_row_context_continuity", nb::none());
    if (accumulating && candidate.is_none() && !carried.is_none() &&
        !bp::compare(carried, fresh.attr("continuity_fingerprint"), Py_EQ))
        backtest_error(bp::Message()
                           .lit("Backtest row context changed after epoch "
                                "accumulation started: ")
                           .repr(nb::none())
                           .lit(" -> ")
                           .repr(attr("_row_context_change_summary")(fresh)));
}

void Kernel::read_context() {
    column_labels = context.attr("column_labels");
    // The shift is checked before it is read because it later sizes the ring and is the divisor in
    // py_mod.
    check_shift(context.attr("shift"));
    shift = int_field(context, "_BacktestRowContext", "shift");
    epoch_start_row = context.attr("epoch_start_row");
    ann_factor = context.attr("ann_factor");
    P = static_cast<Py_ssize_t>(bp::int64_of(gs::to_int(context.attr("P")), "P"));
    // P sizes the per-column state and rows: a trusted context's count must
    // be that of the labels it carries.
    const Py_ssize_t labels = static_cast<Py_ssize_t>(nb::len(column_labels));
    // The per-column buffers have P entries while the statistics are named by the labels, so a
    // mismatch would pair values with the wrong names or run past one of the two.
    if (P != labels)
        value_error(bp::Message()
                        .lit("_BacktestRowContext.P must equal its number of column_labels (")
                        .num(labels)
                        .lit("), got ")
                        .num(P));
    need_lagged = bp::truthy(context.attr("needs_lagged_weights"));
    need_pnl_row = bp::truthy(context.attr("needs_pnl_row"));
    // len gives the first dimension only. prepare_weights later insists on a one-dimensional row,
    // and from there on N is truly the number of weight columns.
    N = static_cast<Py_ssize_t>(nb::len(weights_row));
    check_ring(nb::int_(shift), nb::int_(N));
}

// The state the row steps: a new one at the start of a stream, else the
// caller's. The counters this row steps are refused before anything of the
// state is written.
void Kernel::open_state() {
    // Starting a stream and continuing one exclude each other: a start must come without a state
    // and a continuation must bring one. Both mismatches raise a ValueError before anything is
    // created or changed.
    if (start_of_stream) {
        if (!state_in.is_none())
            bp::raise(bp::ValueError(), "start_of_stream=True requires state=None.");
        state = attr("get_empty_state")(N, shift);
    } else {
        if (state_in.is_none())
            bp::raise(bp::ValueError(),
                      "BacktestState required for rows after the first. Pass start_of_stream=True "
                      "to initialize a new stream.");
        state = nb::borrow(state_in);
    }
    t = int_field(state, "BacktestState", "total_rows_processed");
    buf_idx = int_field(state, "BacktestState", "position_buffer_index");
    // The value is dropped on purpose; the call is here for its check. The count is read again in
    // tick_statistics, but by then the state would already have been changed.
    int_field(state, "BacktestState", "epoch_row_count");
    t_obj = nb::int_(t);
    // Caching the context lets the next row find it in matching_context without a rebuild. The
    // fingerprint is stored beside it for the case where only that survives.
    state.attr("_row_context") = context;
    state.attr("_row_context_continuity") = context.attr("continuity_fingerprint");
}

// ---------------------------------------------------------------- weights

// A continued stream whose column count or shift changed keeps what fits of
// its previous weights, forward-fill memory and position ring.
void Kernel::fit_state_to_row() {
    // Columns are carried over by position, not by name. Previous weights of 0.1, 0.2 and 0.3
    // become 0.1 and 0.2 for a row of two columns, and 0.1, 0.2, 0.3 and 0.0 for a row of four.
    nb::object prev_weights = opt_attr(state, "prev_weights");
    if (prev_weights.is_none() || static_cast<Py_ssize_t>(nb::len(prev_weights)) != N) {
        nb::object fresh = zeros(N);
        if (!prev_weights.is_none()) {
            const Py_ssize_t k = std::min<Py_ssize_t>(nb::len(prev_weights), N);
            fresh[nb::slice(nb::int_(0), nb::int_(k), nb::none())] =
                prev_weights[nb::slice(nb::int_(0), nb::int_(k), nb::none())];
        }
        state.attr("prev_weights") = fresh;
        prev_weights = fresh;
    }
    // A memory of the wrong length is not cut or padded itself. It restarts from the previous
    // weights, which therefore have to be fitted first. np.array makes a copy, so the memory and
    // the previous weights stay separate buffers for the core call.
    nb::object memory = opt_attr(state, "ffill_last_valid_weights");
    if (memory.is_none() || static_cast<Py_ssize_t>(nb::len(memory)) != N)
        state.attr("ffill_last_valid_weights") =
            bp::numpy().attr("array")(bp::np::owned_input(prev_weights), nb::arg("dtype") = f64());
    nb::object old_ring = opt_attr(state, "position_buffer");
    nb::object want = nb::make_tuple(shift, N);
    // The whole shape is compared, so a change of either the shift or the column count rebuilds
    // the ring.
    if (old_ring.is_none() || !bp::compare(old_ring.attr("shape"), want, Py_EQ)) {
        nb::object fresh = bp::numpy().attr("zeros")(want, nb::arg("dtype") = f64());
        // Only the block that both shapes share is carried over. Going from a ring of shape (3, 4)
        // to one of shape (2, 5) copies two rows of four columns and leaves the fifth column at
        // 0.0. The buffer index is not touched here; its later uses reduce it modulo the new
        // shift.
        if (!old_ring.is_none() && nb::cast<long long>(old_ring.attr("ndim")) == 2) {
            const long long r =
                std::min<long long>(nb::cast<long long>(old_ring.attr("shape")[0]), shift);
            const long long c =
                std::min<long long>(nb::cast<long long>(old_ring.attr("shape")[1]), N);
            nb::object block = nb::make_tuple(nb::slice(nb::int_(0), nb::int_(r), nb::none()),
                                              nb::slice(nb::int_(0), nb::int_(c), nb::none()));
            fresh[block] = old_ring[block];
        }
        state.attr("position_buffer") = fresh;
    }
}

// The row's weights filled and masked (copies of the caller's rows), the
// state's weight arrays checked and viewed, the turnover and exposure tallies
// of the row, the masked liquidity rows and the gross return.
void Kernel::prepare_weights() {
    // A new stream has just received a state made for this N and shift, so only a continued one
    // needs fitting. This has to come before the state's arrays are fetched below, because fitting
    // may replace them.
    if (!start_of_stream) fit_state_to_row();
    // The core writes into the weight and return buffers, so both are forced copies and the
    // caller's arrays keep their values. The universe row is only read, so a readable array is
    // enough for it.
    filled_row = bp::numpy().attr("array")(bp::np::owned_input(weights_row),
                                           nb::arg("dtype") = f64(), nb::arg("copy") = true);
    returns_masked = bp::numpy().attr("array")(bp::np::owned_input(returns_row),
                                               nb::arg("dtype") = f64(), nb::arg("copy") = true);
    universe_values = bp::np::f64_readable(universe_row);
    if (nb::cast<long long>(filled_row.attr("ndim")) != 1 ||
        nb::cast<long long>(returns_masked.attr("ndim")) != 1 ||
        nb::cast<long long>(universe_values.attr("ndim")) != 1)
        bp::raise(bp::ValueError(), "weights, returns and universe rows must be one-dimensional");
    // Every column of the row is read from the returns and universe rows.
    if (nb::cast<Py_ssize_t>(returns_masked.attr("size")) < N ||
        nb::cast<Py_ssize_t>(universe_values.attr("size")) < N)
        bp::raise(bp::IndexError(),
                  "returns and universe rows must hold a value per weight column");
    memory_arr = state.attr("ffill_last_valid_weights");
    prev_arr = state.attr("prev_weights");
    ring = state.attr("position_buffer");
    double* memory = state_array(memory_arr, -1, N);
    prev = state_array(prev_arr, -1, N);
    ring_data = state_array(ring, shift, N);
    // A null pointer here means that the array has the wrong type, shape or memory layout. The
    // core works on plain contiguous buffers, so such an array cannot be used in place.
    if (!memory || !prev || !ring_data)
        bp::raise(bp::ValueError(),
                  "BacktestState weights must be float64 arrays of the row's column count");
    filled = bp::np::f64_data(filled_row);
    rets = bp::np::f64_data(returns_masked);
    universe = gs::as_f64(universe_values);
    static double empty_row[1];
    // With no columns the arrays may have no data pointer; both point at a static placeholder so
    // that the core and the later copies get a valid address with a length of zero.
    if (N == 0) filled = rets = empty_row;
    {
        // The interpreter lock may be dropped because the call touches raw buffers only, and the
        // member objects hold references to the arrays behind them. No Python object may be used
        // inside this block.
        nb::gil_scoped_release release;
        tallies = core::prepare_weights(filled, rets, universe.data, memory, prev,
                                        static_cast<std::size_t>(N));
    }
    mask_liquidity();
    turnover_val = tallies.turnover;
    // Only the size of the net value is kept, so -0.3 and 0.3 both count as 0.3 when
    // accumulate_epoch looks for the largest one.
    delta_exposure_val = std::fabs(tallies.net);
    max_weight_tick = tallies.max_weight;
    // A non-finite absolute sum counts as 0.0. Added as it is, it would leave the epoch's running
    // total infinite or NaN for all later rows.
    abs_weight_sum_tick = std::isfinite(tallies.abs_sum) ? tallies.abs_sum : 0.0;
    lagged_returns();
}

// Copies of the liquidity rows with the columns outside the universe NaN,
// when the engines, metrics or statistics read them.
void Kernel::mask_liquidity() {
    // When nothing needs it the dictionary stays empty, and the engines are still handed that
    // empty dictionary.
    if (!bp::truthy(context.attr("needs_masked_liquidity"))) return;
    for (nb::handle pair : liquidity_rows.attr("items")()) {
        // The row is copied because the masking below writes into it, and the caller's liquidity
        // must stay unmasked.
        nb::object copy = bp::numpy().attr("array")(
            bp::np::owned_input(pair[1]), nb::arg("dtype") = f64(), nb::arg("copy") = true);
        gs::F64 row = gs::as_f64(copy);
        double* data = bp::np::f64_data(copy);
        for (Py_ssize_t j = 0; j < N; ++j) {
            if (core::in_universe(universe.data[j])) continue;
            if (j >= row.size || !data)
                bp::raise(bp::IndexError(), "liquidity row is shorter than the weights row");
            // NaN marks the column as having no value, where 0.0 would read as a real liquidity of
            // zero.
            data[j] = std::nan("");
        }
        masked_liquidity[pair[0]] = copy;
    }
}

// The positions of `shift` rows ago earn this row's returns; before the first
// lagged row there are none, and the gross return is 0.0.
void Kernel::lagged_returns() {
    lagged_weights = nb::none();
    pnl_row = nb::none();
    // With a shift of 2, ticks 0 and 1 have no lagged row and store their weights in slots 0 and
    // 1. At tick 2 the index is back at 0, so slot 0 still holds the weights of tick 0, exactly
    // two rows old. run_engines overwrites that slot later in the same row, so the lagged weights
    // must be read here.
    if (t >= shift) {
        const long long ring_row = py_mod(buf_idx, shift);
        // The ring is C-contiguous with N values to a row, so row k begins k * N values into the
        // buffer.
        double* lagged = ring_data + ring_row * N;
        // The engines get a copy, because the slot is reused for this row's weights and the ring
        // should not be reachable through an engine's argument.
        if (need_lagged) lagged_weights = bp::np::copy_f64(lagged, N);
        // The pointer stays null when nobody wants the return of each single column; the call then
        // serves only for the total.
        double* pnl = nullptr;
        if (need_pnl_row) {
            pnl_row = zeros(N);
            pnl = bp::np::f64_data(pnl_row);
        }
        portfolio_return = core::lagged_pnl(lagged, rets, static_cast<std::size_t>(N), pnl);
    } else {
        // Before the first lagged row the engines still get arrays of N zeros and not None, so
        // they need no special case for the start of a stream.
        if (need_pnl_row) pnl_row = zeros(N);
        if (need_lagged) lagged_weights = zeros(N);
    }
}

// ---------------------------------------------------------------- engines

// The row's P columns: gross return, the PnL engines' columns, each base
// column less each cost engine's total, then the cost breakdowns. The row's
// weights then enter the position ring.
void Kernel::run_engines() {
    // As an example of the layout, take one PnL engine with two columns and two cost engines, the
    // first with three breakdown labels. Columns 0 to 2 are the base columns, 3 to 5 are the base
    // less the first cost, 6 to 8 the base less the second, and 9 to 11 the breakdown, so P must
    // be 12.
    pnl_engines = epochspec.attr("pnl_engines");
    cost_engines = epochspec.attr("cost_engines");
    // Without engines the gross return is the only column, so a one-row matrix would exist only to
    // be copied. In that case the value goes straight to the caller's array and pnl_matrix_row
    // stays None, which the later phases take as the sign that it has been written already.
    defer_to_outputs = !finalize_result && bp::truthy(context.attr("can_defer_result")) &&
                       !pnl_matrix_out.is_none() && !bp::truthy(pnl_engines) &&
                       !bp::truthy(cost_engines);
    pnl_matrix_row = nb::none();
    base_values.assign(1, portfolio_return);
    if (defer_to_outputs) {
        pnl_matrix_out[nb::int_(0)] = portfolio_return;
    } else {
        pnl_matrix_row = bp::numpy().attr("zeros")(nb::make_tuple(1, P), nb::arg("dtype") = f64());
        row_out = bp::np::f64_data(pnl_matrix_row);
    }
    pnl_engine_columns();
    const Py_ssize_t n_base = static_cast<Py_ssize_t>(base_values.size());
    // This has to come before the copy below, which would otherwise write past the P values of the
    // row.
    if (n_base > P)
        backtest_error(bp::Message()
                           .lit("Backtest column layout drift at tick ")
                           .num(t)
                           .lit(": produced at least ")
                           .num(n_base)
                           .lit(" base columns for a row context with ")
                           .num(P)
                           .lit(" columns"));
    if (!defer_to_outputs)
        for (Py_ssize_t i = 0; i < n_base; ++i) row_out[i] = base_values[i];
    col_offset = n_base;
    cost_engine_columns();
    // Engine code has just run with the spec and factor model in hand, so the context is checked
    // against them once more before the row's weights enter the ring.
    if (bp::truthy(context.attr("needs_lagged_weights")) ||
        bp::truthy(context.attr("needs_auxiliary_rows")))
        attr("_assert_row_context_stable")(context, epochspec, factor_model, pnl_registry,
                                           cost_registry, t_obj);
    // This is the slot that lagged_returns read from. Its old weights have been used by now, so
    // they can be replaced, and they will be read again after shift more rows.
    const long long slot = py_mod(buf_idx, shift);
    std::copy(filled, filled + N, ring_data + slot * N);
    // The index wraps at the shift: with a shift of 3 it runs 0, 1, 2 and then 0 again.
    state.attr("position_buffer_index") = py_mod(buf_idx + 1, shift);
    // The epoch's first row itself counts as part of it. The flag is set only here, at the end, so
    // code that runs earlier in this phase has to compare the tick with epoch_start_row itself.
    is_epoch = !bp::compare(t_obj, epoch_start_row, Py_LT);
}

// Makes an engine's first state when its slot is still empty. A failure here is a RuntimeError
// about setup and not a BacktestError about a tick, so the two can be told apart; interrupts pass
// through as they do in rewrap.
nb::object Kernel::pnl_engine_state(nb::handle engine, nb::handle name) {
    try {
        return engine.attr("get_empty_state")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        bp::raise_from(bp::RuntimeError(),
                       bp::Message()
                           .lit("PnL engine '")
                           .str(name)
                           .lit("' failed during initialization or setup: ")
                           .str(cause)
                           .build(),
                       cause);
    }
}

// Each PnL engine's columns for the row, appended to base_values; an engine's
// non-finite columns are refused from the first epoch row on and count as 0.0
// before it.
void Kernel::pnl_engine_columns() {
    const Py_ssize_t n_pnl = pnl_engines.is_none() ? 0 : nb::len(pnl_engines);
    if (!n_pnl) return;
    // Engine states are matched to the configured engines by position only, so the order of
    // pnl_engines must stay the same for the length of a stream.
    nb::object slots = sized_slots(state, "engine_states", n_pnl);
    Py_ssize_t idx = 0;
    for (nb::handle config : pnl_engines) {
        nb::object engine =
            attr("_require_registry_engine")(pnl_registry, config.attr("registered_name"), "PnL");
        // The engine's column count comes from its labels, and its result must have that length.
        // This ties the numbers to the labels from which the context's layout is made.
        const Py_ssize_t num_cols =
            nb::len(attr("_resolve_pnl_engine_column_labels")(config, engine, factor_model));
        nb::object name = config.attr("name");
        nb::object eng_state = slots[nb::int_(idx)];
        if (eng_state.is_none()) eng_state = pnl_engine_state(engine, name);
        nb::object result_row, next_state;
        try {
            nb::object out = engine.attr("compute_tick")(lagged_weights, returns_masked, pnl_row,
                                                         masked_liquidity, universe_row, epochspec,
                                                         factor_model, eng_state);
            nb::tuple seq = unpack_pair(out);
            result_row = seq[0];
            next_state = seq[1];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The state that went into the failed tick is put back in the slot. If it was created
            // just now it is kept as well, and is not made a second time.
            slots[nb::int_(idx)] = eng_state;
            rewrap(e, bp::Message()
                          .lit("PnL engine '")
                          .str(name)
                          .lit("' tick ")
                          .str(t_obj)
                          .lit(" raised: "));
        }
        slots[nb::int_(idx)] = next_state;
        // np.asarray would accept a tuple or a plain number without complaint, so the type is
        // checked first and only lists and numpy arrays are let through.
        if (!PyList_Check(result_row.ptr()) && !bp::np::is_array(result_row))
            backtest_error(bp::Message()
                               .lit("PnL engine '")
                               .str(name)
                               .lit("' tick ")
                               .str(t_obj)
                               .lit(": unexpected return type ")
                               .str(bp::type_name_of(result_row)));
        nb::object arr =
            bp::numpy().attr("asarray")(bp::np::owned_input(result_row), nb::arg("dtype") = f64());
        gs::F64 values = gs::as_f64(arr);
        // A zero-dimensional result has no shape[0], so the number of dimensions is tested first.
        if (values.ndim() < 1 || values.shape[0] != num_cols)
            backtest_error(bp::Message()
                               .lit("PnL engine '")
                               .str(name)
                               .lit("' tick ")
                               .str(t_obj)
                               .lit(": wrong shape ")
                               .str(arr.attr("shape"))
                               .lit(", expected (")
                               .num(num_cols)
                               .lit(",)"));
        bool finite = true;
        for (Py_ssize_t i = 0; i < values.size; ++i)
            finite = finite && std::isfinite(values.data[i]);
        // One bad value discards the whole result of the engine for this row. Before the epoch, a
        // result of 0.01 and NaN is recorded as 0.0 and 0.0, so the column count stays right and
        // the finite part is not used on its own.
        if (!finite) {
            // is_epoch is not set yet at this point, so the tick is compared directly.
            if (!bp::compare(t_obj, epoch_start_row, Py_LT))
                backtest_error(bp::Message()
                                   .lit("PnL engine '")
                                   .str(name)
                                   .lit("' tick ")
                                   .str(t_obj)
                                   .lit(": non-finite values"));
            for (Py_ssize_t i = 0; i < num_cols; ++i) base_values.push_back(0.0);
        } else {
            for (Py_ssize_t i = 0; i < num_cols; ++i) base_values.push_back(values.data[i]);
        }
        ++idx;
    }
}

// Each cost engine's total taken off every base column (an engine in its
// warm-up, or a row with no weights now or before, costs nothing), then the
// breakdown columns of the engines that declare them.
void Kernel::cost_engine_columns() {
    // Breakdown values are held back here because their columns come after the cost columns of all
    // the engines, while they are computed engine by engine.
    std::vector<double> breakdown_values;
    const Py_ssize_t n_cost = cost_engines.is_none() ? 0 : nb::len(cost_engines);
    if (n_cost) {
        nb::object slots = sized_slots(state, "cost_engine_states", n_cost);
        Py_ssize_t idx = 0;
        for (nb::handle config : cost_engines) {
            const bool bd = bp::truthy(config.attr("breakdown"));
            // Total and breakdown start as no cost. A skipped tick keeps these values, so its cost
            // columns equal the base columns.
            double total_cost = 0.0;
            nb::object breakdown_result = nb::dict();
            nb::object engine = attr("_require_registry_engine")(
                cost_registry, config.attr("registered_name"), "cost");
            nb::object eng_state = slots[nb::int_(idx)];
            // The engine is given a copy of the parameters, so keys it sets or removes do not
            // change the configuration.
            nb::object params = bp::dict_copy(config.attr("params"));
            if (eng_state.is_none()) {
                eng_state = engine.attr("get_empty_state")(N, params);
                // The new state is stored straight away, so it is kept even if this tick turns out
                // to be skipped.
                slots[nb::int_(idx)] = eng_state;
            }
            nb::object warmup = engine.attr("get_warmup_rows")(params);
            // With a warm-up of 5, ticks 0 to 4 are skipped and tick 5 is the first one charged. A
            // skipped tick does not call compute_tick, so the engine's state does not move either.
            bool skip = bp::compare(t_obj, warmup, Py_LT);
            if (!skip) {
                // Both the current and the previous weights must be zero. Going from 0.5 to 0.0 is
                // a trade and has to be charged, although the row now holds nothing. A NaN does
                // not equal 0.0, so it also keeps the engine running.
                bool all_zero = true;
                for (Py_ssize_t i = 0; i < N && all_zero; ++i) all_zero = filled[i] == 0.0;
                if (all_zero)
                    for (Py_ssize_t i = 0; i < N && all_zero; ++i) all_zero = prev[i] == 0.0;
                skip = all_zero;
            }
            if (!skip) {
                nb::object name = config.attr("name");
                nb::object tick_result;
                try {
                    // The state's prev_weights still belong to the last row at this point, because
                    // advance_state replaces them only after all the engines have run.
                    tick_result = engine.attr("compute_tick")(
                        filled_row, state.attr("prev_weights"), returns_masked, universe_row,
                        auxiliary_rows, epochspec, eng_state,
                        nb::arg("breakdown") = config.attr("breakdown"));
                } catch (nb::python_error& e) {
                    rewrap(e, bp::Message()
                                  .lit("Cost engine '")
                                  .str(name)
                                  .lit("' tick ")
                                  .str(t_obj)
                                  .lit(" raised: "));
                }
                nb::tuple seq = unpack_pair(tick_result);
                nb::object cost_data;
                try {
                    nb::str ctx =
                        bp::Message().lit("Cost engine '").str(name).lit("' tick ").num(t).build();
                    cost_data =
                        attr("CostResult").attr("from_raw")(seq[0], nb::arg("context") = ctx);
                } catch (nb::python_error& e) {
                    // The engine's name and tick were handed to from_raw as context, so no prefix
                    // is added and only the type of the error changes.
                    rewrap(e, bp::Message());
                }
                slots[nb::int_(idx)] = seq[1];
                // The engine returns a cost for each column of the row, and only their sum is
                // taken off the return.
                nb::object totals = coerce_engine_vector(cost_data.attr("total"), nb::int_(N),
                                                         nb::str("Cost"), name, t_obj);
                total_cost = sum_of(totals);
                breakdown_result = cost_data.attr("breakdown");
                // The vector was found finite, but its sum need not be: two costs of 1e308 add up
                // to infinity.
                if (!std::isfinite(total_cost))
                    backtest_error(bp::Message()
                                       .lit("Cost engine '")
                                       .str(name)
                                       .lit("' tick ")
                                       .str(t_obj)
                                       .lit(": non-finite total cost"));
            }
            // Each engine is set against the original base columns and not against the output of
            // the engine before it, so costs do not add up across engines. Base values of 0.010
            // and 0.004 with a cost of 0.001 give the columns 0.009 and 0.003.
            for (double base : base_values) {
                if (col_offset >= P)
                    backtest_error(bp::Message()
                                       .lit("Backtest column layout drift at tick ")
                                       .num(t)
                                       .lit(": cost cross-product exceeded row context width ")
                                       .num(P));
                if (row_out) row_out[col_offset] = base - total_cost;
                ++col_offset;
            }
            if (bd) {
                // Each declared label yields exactly one column. On a skipped tick the breakdown
                // is an empty dictionary, so its labels all give 0.0 and the row keeps its width.
                for (nb::handle label : engine.attr("get_breakdown_labels")()) {
                    if (!breakdown_result.is_none() && bp::contains(breakdown_result, label)) {
                        nb::object arr =
                            coerce_engine_vector(breakdown_result[label], nb::int_(N),
                                                 nb::str("Cost"), config.attr("name"), t_obj);
                        breakdown_values.push_back(sum_of(arr));
                    } else {
                        breakdown_values.push_back(0.0);
                    }
                }
            }
            ++idx;
        }
    }
    // This is called even without cost engines, since the check of the final width applies to
    // every row, including one written straight to the caller's output.
    finish_columns(breakdown_values);
}

// The breakdown columns close the row, which must then fill exactly the
// context's P columns.
void Kernel::finish_columns(std::vector<double>& breakdown_values) {
    for (double v : breakdown_values) {
        if (col_offset >= P)
            backtest_error(bp::Message()
                               .lit("Backtest column layout drift at tick ")
                               .num(t)
                               .lit(": breakdown columns exceeded row context width ")
                               .num(P));
        if (row_out) row_out[col_offset] = v;
        ++col_offset;
    }
    // Too few columns would otherwise go unnoticed, because the row was created full of zeros and
    // the missing ones would look like real returns of 0.0.
    if (col_offset != P)
        backtest_error(bp::Message()
                           .lit("Backtest column layout drift at tick ")
                           .num(t)
                           .lit(": produced ")
                           .num(col_offset)
                           .lit(" columns, expected ")
                           .num(P));
}

// ---------------------------------------------------------------- epoch

// From the epoch's first row on, the state's running sums take the row: its
// return moments, turnover, exposure and weight tallies, and the per-column
// accumulators. The labels they are kept under may not change once rows have
// been counted.
void Kernel::accumulate_epoch() {
    if (is_epoch) {
        nb::object current_labels = bp::builtin("tuple")(column_labels);
        nb::object stored = state.attr("per_column_labels");
        // The first epoch row stores its labels. Different labels may still replace them while no
        // row has been counted; after that the sums belong to the old columns and the row is
        // refused.
        if (stored.is_none()) {
            state.attr("per_column_labels") = current_labels;
        } else if (!bp::compare(stored, current_labels, Py_EQ)) {
            if (bp::compare(state.attr("epoch_row_count"), nb::int_(0), Py_GT))
                backtest_error(
                    bp::Message()
                        .lit("Backtest column labels changed after epoch accumulation started: ")
                        .repr(stored)
                        .lit(" -> ")
                        .repr(current_labels));
            state.attr("per_column_labels") = current_labels;
        }
        set_f("return_sum", get_f("return_sum") + portfolio_return);
        set_f("return_sum_sq", get_f("return_sum_sq") + std::pow(portfolio_return, 2.0));
        // The count is read before it is raised, so zero identifies the epoch's first row, whose
        // turnover is also kept apart from the sum.
        nb::object epoch_count_before = state.attr("epoch_row_count");
        if (bp::compare(epoch_count_before, nb::int_(0), Py_EQ))
            set_f("first_epoch_turnover", turnover_val);
        set_f("turnover_sum", get_f("turnover_sum") + turnover_val);
        // A comparison with NaN is false, so a NaN tick value leaves the stored maximum as it is.
        // The same holds for max_weight below.
        if (delta_exposure_val > get_f("max_delta_exposure"))
            set_f("max_delta_exposure", delta_exposure_val);
        if (max_weight_tick > get_f("max_weight")) set_f("max_weight", max_weight_tick);
        set_f("abs_weight_sum_total", get_f("abs_weight_sum_total") + abs_weight_sum_tick);
        set_f("long_count_total", get_f("long_count_total") + tallies.long_count);
        set_f("short_count_total", get_f("short_count_total") + tallies.short_count);
        set_f("turnover_full_sum", get_f("turnover_full_sum") + turnover_val);
        state.attr("turnover_full_count") = gs::add(state.attr("turnover_full_count"), nb::int_(1));
        state.attr("epoch_row_count") = gs::add(epoch_count_before, nb::int_(1));
        accumulate_columns();
    }
}

// The row counted and its weights kept as the next row's previous ones.
void Kernel::advance_state() {
    state.attr("row_count") = t + 1;
    // A new array is made and the old one is not overwritten. filled_row is also handed to the
    // caller in the outputs and intermediates, so the state keeps its own copy and later changes
    // to that array cannot reach the next row.
    state.attr("prev_weights") =
        bp::numpy().attr("array")(bp::np::owned_input(filled_row), nb::arg("copy") = true);
    // The next row reads this as its tick, and it decides when lagged positions, warm-ups and the
    // epoch begin.
    state.attr("total_rows_processed") = t + 1;
}

// The per-column sums, squares, cumulative sums, peaks and drawdowns, made at
// the epoch's first row and checked against the row's width after it.
void Kernel::accumulate_columns() {
    // The sums stand for all five arrays here: they are created together, so if the sums are
    // missing the others are made as well.
    if (state.attr("per_column_sums").is_none()) {
        state.attr("per_column_sums") = zeros(P);
        state.attr("per_column_sum_sqs") = zeros(P);
        state.attr("per_column_cumsums") = zeros(P);
        // Peaks start at minus infinity because any finite cumulative return is above it,
        // including a first return that is a loss. A start of 0.0 would stand for a peak that was
        // never reached.
        state.attr("per_column_peaks") =
            bp::numpy().attr("full")(P, -INFINITY, nb::arg("dtype") = f64());
        state.attr("per_column_max_drawdowns") = zeros(P);
    } else if (static_cast<Py_ssize_t>(nb::len(nb::object(state.attr("per_column_sums")))) != P) {
        backtest_error(
            bp::Message()
                .lit("Backtest column accumulator width changed after epoch "
                     "accumulation started: ")
                .num(static_cast<long long>(nb::len(nb::object(state.attr("per_column_sums")))))
                .lit(" -> ")
                .num(P));
    }
    double* acc[5];
    // The order of the keys must match the order of the arguments in the core call below. All five
    // are plain double pointers, so the compiler would not notice a swap.
    const char* keys[5] = {"per_column_sums", "per_column_sum_sqs", "per_column_cumsums",
                           "per_column_peaks", "per_column_max_drawdowns"};
    // These references hold the arrays alive while the core works on their raw buffers.
    std::vector<nb::object> keep;
    for (int k = 0; k < 5; ++k) {
        keep.push_back(state.attr(keys[k]));
        acc[k] = state_array(keep.back(), -1, P);
        if (!acc[k])
            bp::raise(bp::ValueError(),
                      "BacktestState per-column accumulators must be float64 arrays");
    }
    std::vector<double> values(static_cast<std::size_t>(P));
    if (row_out) {
        for (Py_ssize_t c = 0; c < P; ++c) values[c] = row_out[c];
    } else {
        // The row was written straight to the caller's output, so its columns are read back from
        // there. The size is checked first because that array was not made here.
        gs::F64 out = gs::as_f64(pnl_matrix_out);
        if (out.size < P)
            bp::raise(bp::IndexError(), "pnl_matrix_out holds fewer values than the row's columns");
        for (Py_ssize_t c = 0; c < P; ++c) values[c] = out.data[c];
    }
    core::accumulate_columns(values.data(), static_cast<std::size_t>(P), acc[0], acc[1], acc[2],
                             acc[3], acc[4]);
}

// The row into the caller's whole-matrix outputs, where it gave them.
void Kernel::write_outputs() {
    // A missing pnl_matrix_row means run_engines has written the output already. Assigning through
    // a full slice fills the caller's array in place, where a plain assignment would only rebind a
    // name.
    if (!pnl_matrix_out.is_none() && !pnl_matrix_row.is_none())
        pnl_matrix_out[nb::slice(nb::none(), nb::none(), nb::none())] = pnl_matrix_row[nb::int_(0)];
    if (!processed_weights_out.is_none())
        processed_weights_out[nb::slice(nb::none(), nb::none(), nb::none())] = filled_row;
    // The default index of -1 has to be caught here, because numpy would take it as the last
    // element and overwrite it.
    if (!portfolio_returns_out.is_none() && portfolio_return_index >= 0)
        portfolio_returns_out[nb::int_(portfolio_return_index)] = portfolio_return;
}

// A row before the last of a replay with no rules to judge: no result, only
// the state and (when asked) the tick's intermediates.
nb::object Kernel::deferred_result() {
    // The tuple has the same three places as the one from result(), so callers can unpack both
    // alike and test the first for None.
    if (!emit_tick) return nb::make_tuple(nb::none(), state, nb::none());
    // When the row exists only in the caller's output array, it is copied into a (1, P) matrix.
    // The intermediates then keep their values even if the caller reuses that array for the next
    // row.
    nb::object row_copy =
        pnl_matrix_row.is_none()
            ? bp::numpy()
                  .attr("array")(bp::np::owned_input(pnl_matrix_out), nb::arg("dtype") = f64())
                  .attr("reshape")(1, -1)
                  .attr("copy")()
            : pnl_matrix_row;
    // The three dictionaries are empty because a deferred row returns before the statistics and
    // gates that would fill them.
    nb::object inter = attr("BarIntermediates")(
        nb::arg("portfolio_return") = portfolio_return, nb::arg("turnover") = turnover_val,
        nb::arg("delta_exposure") = delta_exposure_val, nb::arg("max_weight") = max_weight_tick,
        nb::arg("liquidity_metric_values") = nb::dict(),
        nb::arg("weight_quality_values") = nb::dict(), nb::arg("custom_stat_values") = nb::dict(),
        nb::arg("pnl_matrix_row") = row_copy, nb::arg("processed_weights_row") = filled_row);
    return nb::make_tuple(nb::none(), state, inter);
}

// ---------------------------------------------------------------- tick statistics

// The running means of the epoch so far, the weight-quality metrics and their
// verdict, and the custom statistics of the tick.
void Kernel::tick_statistics() {
    // The count is kept in two forms: the Python object goes to the Python helpers, and the
    // checked integer serves the arithmetic here. It already includes this row.
    epoch_count_obj = state.attr("epoch_row_count");
    epoch_count = int_field(state, "BacktestState", "epoch_row_count");
    // With a turnover sum of 0.6 after three epoch rows the mean is 0.2. Before the epoch the
    // count is zero and the mean is 0.0, without a division.
    live_avg_turnover =
        epoch_count > 0 ? get_f("turnover_sum") / static_cast<double>(epoch_count) : 0.0;
    nb::object running_mean = attr("finite_running_mean");
    live_abs = gs::to_double(running_mean(state.attr("abs_weight_sum_total"), epoch_count_obj));
    live_long = gs::to_double(running_mean(state.attr("long_count_total"), epoch_count_obj));
    live_short = gs::to_double(running_mean(state.attr("short_count_total"), epoch_count_obj));
    // This has to follow the means above, since the rules are handed live_avg_turnover.
    weight_quality();
    custom_statistics();
}

// Each weight-quality rule's tick value, and from the epoch's first row its
// accumulated metric (0.0 before); a failed verdict fails the row, and a
// structural failure among its reasons marks it structural.
void Kernel::weight_quality() {
    nb::object wq_rules = epochspec.attr("weight_quality_rules");
    nb::dict live_intermediates;
    live_intermediates["live_avg_turnover"] = live_avg_turnover;
    live_intermediates["turnover_val"] = turnover_val;
    nb::object checks = context.attr("weight_quality_checks");
    nb::object rule_name_of = attr("_weight_quality_rule_name");
    Py_ssize_t rule_idx = 0;
    for (nb::handle rule : wq_rules) {
        // The index moves on for each rule, also when its check is None, so that the following
        // rules still meet their own checks.
        nb::object check = checks[nb::int_(rule_idx++)];
        if (check.is_none()) continue;
        nb::object name = rule_name_of(rule);
        nb::object params = rule.attr("params");
        nb::object accumulators = state.attr("weight_quality_accumulators");
        // Accumulators are made when a rule is first met and are kept by rule name, so two rules
        // with the same name would share one.
        if (!bp::contains(accumulators, name))
            accumulators[name] = check.attr("get_empty_accumulator")(params);
        nb::object metric_val =
            check.attr("compute_tick_value")(filled_row, universe_row, live_intermediates, params);
        wq_tick[name] = metric_val;
        // The tick value is recorded for rows before the epoch too, but it enters the accumulator
        // only from the epoch's first row.
        if (is_epoch) {
            check.attr("update_accumulator_for_tick")(accumulators[name], filled_row, universe_row,
                                                      metric_val, live_intermediates, params);
            // The metric is finalised on every epoch row from the accumulator so far, so it is a
            // running value and finalize is called many times on the same accumulator.
            nb::object finalized = check.attr("finalize")(accumulators[name], epoch_count_obj);
            // A non-finite metric is raised as an error and not counted as a failed rule, since
            // comparing NaN with a threshold gives no meaningful verdict.
            if (!std::isfinite(gs::to_double(finalized)))
                value_error(bp::Message()
                                .lit("Weight quality check '")
                                .str(rule.attr("check"))
                                .lit("' returned non-finite value for rule '")
                                .str(name)
                                .lit("'"));
            wq_metrics[name] = finalized;
        } else {
            wq_metrics[name] = 0.0;
        }
    }
    if (!is_epoch || !bp::truthy(wq_rules)) return;
    nb::dict metrics;
    metrics["weight_quality_metrics"] = wq_metrics;
    nb::object verdict = attr("evaluate_passmark")(
        nb::arg("metrics") = metrics, nb::arg("threshold_set") = attr("_threshold_set_for")(
                                          nb::arg("weight_quality_rules") = wq_rules));
    if (bp::truthy(verdict.attr("passed"))) return;
    // The flag does not fail the row by itself; live_gates reads it and skips the later gates
    // because of it.
    weight_quality_failed = true;
    for (nb::handle failure : verdict.attr("failures"))
        if (text_equals(failure.attr("category"), "structural")) {
            structural_failed = true;
            break;
        }
}

// The custom statistic engines' values of the tick, when the caller asked for
// them.
void Kernel::custom_statistics() {
    // The configurations are stored before the early return, because live_gates reads them as
    // well.
    custom_configs = epochspec.attr("custom_stat_configs");
    if (!include_custom_stats || custom_configs.is_none()) return;
    const Py_ssize_t n_configs = nb::len(custom_configs);
    sized_slots(state, "custom_stat_engine_states", n_configs);
    nb::object engines = context.attr("custom_stat_engines");
    Py_ssize_t idx = 0;
    for (nb::handle config : custom_configs) {
        // The position is taken before a missing engine is skipped, so engines, states and
        // configurations stay aligned by index.
        const Py_ssize_t i = idx++;
        nb::object engine_name = custom_stat_engine_name(config);
        nb::object engine = engines[nb::int_(i)];
        if (engine.is_none()) continue;
        nb::object params = bp::getattr_or(config, "params", nb::dict());
        nb::object slots = state.attr("custom_stat_engine_states");
        try {
            nb::object out = engine.attr("compute_tick")(
                filled_row, returns_masked, pnl_row, masked_liquidity, universe_row, pnl_matrix_row,
                epochspec, factor_model, params, slots[nb::int_(i)]);
            nb::tuple seq = unpack_pair(out);
            slots[nb::int_(i)] = seq[1];
            // The results of all the engines go into one dictionary, so a later engine that
            // returns the same key replaces the earlier value.
            custom_stats.attr("update")(seq[0]);
        } catch (nb::python_error& e) {
            rewrap(e, bp::Message()
                          .lit("Custom stat engine '")
                          .str(engine_name)
                          .lit("' live tick failed: "));
        }
    }
}

// ---------------------------------------------------------------- live gates

// The per-column statistics of the epoch so far, then the gates in turn:
// a row with no weights and no turnover, or failed weight quality, fails
// before the others are judged (the liquidity metrics are still computed for
// the all-zero row); liquidity, column and custom statistic rules after. A
// failed row's quality scores are zero.
void Kernel::live_gates() {
    // The custom statistic engines ran after the check in run_engines, and they too were given the
    // spec and factor model, so the context is checked again before anything is judged.
    if (include_custom_stats && bp::truthy(custom_configs))
        attr("_assert_row_context_stable")(context, epochspec, factor_model, pnl_registry,
                                           cost_registry, t_obj);
    nb::object quality_preset = context.attr("quality_preset");
    nb::object sums = state.attr("per_column_sums");
    if (is_epoch && !sums.is_none() && epoch_count > 0) {
        gs::F64 s = gs::as_f64(sums);
        gs::F64 sq = gs::as_f64(state.attr("per_column_sum_sqs"));
        gs::F64 dd = gs::as_f64(state.attr("per_column_max_drawdowns"));
        // The length is that of the shortest of the three arrays, so none of them is read past its
        // end.
        ColumnMoments moments{s.data, sq.data, dd.data,
                              std::min(s.size, std::min(sq.size, dd.size))};
        per_column = live_column_stats(column_labels, &moments, epoch_count, ann_factor,
                                       live_avg_turnover, nb::float_(live_abs), quality_preset);
    } else {
        // Without epoch rows a null pointer is passed for the moments, and the statistics are
        // still built from the labels, so per_column is set on every row that gets a result.
        per_column = live_column_stats(column_labels, nullptr, epoch_count, ann_factor,
                                       live_avg_turnover, nb::float_(live_abs), quality_preset);
    }
    bool short_circuited = false;
    // Both values cover the epoch so far and not only this tick. One flat row after trading does
    // not trip this gate, while an epoch that has not yet held or traded anything does.
    const bool all_zero_live = get_f("max_weight") == 0.0 && live_avg_turnover == 0.0;
    if (all_zero_live) live_passed = false, short_circuited = true;
    if (weight_quality_failed) live_passed = false, short_circuited = true;
    // A row stopped by weight quality alone skips this call, and its liquidity values stay empty.
    // A row with no weights still makes it, so that its metrics are reported.
    if ((!short_circuited || all_zero_live) && is_epoch && liquidity_gate_fails())
        live_passed = false, short_circuited = true;
    if (!short_circuited && is_epoch && column_gate_fails())
        live_passed = false, short_circuited = true;
    // Unlike the liquidity and column gates, this one is not tied to the epoch and also judges
    // rows before it, as long as no earlier gate has failed.
    if (include_custom_stats && !short_circuited && custom_stat_gate_fails())
        live_passed = false, short_circuited = true;
    if (short_circuited) attr("_zero_quality_scores")(per_column, column_labels);
}

// Each liquidity metric's running mean over the epoch, then the liquidity
// rules over them.
bool Kernel::liquidity_gate_fails() {
    nb::object require_stat = attr("_require_stat_value");
    nb::object metric_configs = epochspec.attr("liquidity_metric_configs");
    // All metrics are computed and accumulated first, and the rules are judged once at the end, so
    // a failing metric does not keep the others from being updated.
    for (nb::handle metric : metric_configs) {
        nb::object name = metric.attr("name");
        nb::object transform = metric.attr("transform");
        nb::object feature = metric.attr("liquidity_feature");
        nb::object transform_params = metric.attr("transform_params");
        nb::object target = metric.attr("target");
        if (!bp::contains(masked_liquidity, feature))
            backtest_error(bp::Message()
                               .lit("Liquidity metric '")
                               .str(name)
                               .lit("' missing liquidity feature '")
                               .str(feature)
                               .lit("' in live tick. Available liquidity features: ")
                               .str(sorted_list_text(masked_liquidity)));
        try {
            // Only the target named weights uses the processed weights; any other target uses the
            // return of each single column.
            nb::object target_values = text_equals(target, "weights") ? filled_row : pnl_row;
            nb::object value = attr("compute_liquidity_metric_value")(
                nb::arg("masked_liquidity") = masked_liquidity[feature].attr("reshape")(1, -1),
                nb::arg("target_values") = bp::numpy()
                                               .attr("asarray")(bp::np::owned_input(target_values),
                                                                nb::arg("dtype") = f64())
                                               .attr("reshape")(1, -1),
                nb::arg("transform_name") = transform,
                nb::arg("transform_params") = transform_params);
            nb::object accs = state.attr("liquidity_accumulators");
            // A metric's sum and count are created when it is first met, under its own name.
            if (!bp::contains(accs, name)) {
                nb::dict fresh;
                fresh["sum"] = 0.0;
                fresh["count"] = 0;
                accs[name] = fresh;
            }
            nb::object acc = accs[name];
            acc["sum"] = gs::add(acc["sum"], value);
            acc["count"] = gs::add(acc["count"], nb::int_(1));
            // The count has just been raised, so it is at least 1 and the division cannot be by
            // zero. A sum of 6.0 after three rows gives 2.0.
            liquidity_values[name] = nb::steal(
                PyNumber_TrueDivide(nb::object(acc["sum"]).ptr(), nb::object(acc["count"]).ptr()));
            if (!liquidity_values[name].is_valid()) throw nb::python_error();
        } catch (nb::python_error& e) {
            rewrap(e,
                   bp::Message().lit("Liquidity metric '").str(name).lit("' live tick failed: "));
        }
        require_stat(
            liquidity_values, name,
            nb::arg("context") =
                bp::Message().lit("live liquidity threshold '").str(name).lit("'").build());
    }
    // The metrics are nested under the same key that BacktestStats uses for them. The answer is
    // negated because family_passes reports success while this method reports failure.
    return !family_passes(keyed("depthgauge", liquidity_values), "liquidity_metric_configs",
                          metric_configs);
}

bool Kernel::column_gate_fails() {
    nb::object require_stat = attr("_require_stat_value");
    nb::object rules = epochspec.attr("column_threshold_rules");
    for (nb::handle rule : rules) {
        nb::object column = rule.attr("column"), stat = rule.attr("stat");
        // Statistics are looked up by column and name joined with an underscore, so column a with
        // stat b reads the key a_b. Each rule's value is required first, so a missing one is
        // reported with its rule before any threshold is judged.
        require_stat(per_column, bp::Message().str(column).lit("_").str(stat).build(),
                     nb::arg("context") = bp::Message()
                                              .lit("live column threshold '")
                                              .str(column)
                                              .lit(".")
                                              .str(stat)
                                              .lit("'")
                                              .build());
    }
    return !family_passes(per_column, "column_threshold_rules", rules);
}

bool Kernel::custom_stat_gate_fails() {
    nb::object require_stat = attr("_require_stat_value");
    for (nb::handle rule : epochspec.attr("custom_stat_threshold_rules")) {
        // As in the column gate, the value behind each rule is required before the rules are
        // judged together.
        nb::object stat = attr("_custom_stat_rule_stat")(rule);
        require_stat(
            custom_stats, stat,
            nb::arg("context") =
                bp::Message().lit("live custom stat threshold '").str(stat).lit("'").build());
    }
    return !family_passes(keyed("custom_stats", custom_stats), "custom_stat_threshold_rules",
                          epochspec.attr("custom_stat_threshold_rules"));
}

// ---------------------------------------------------------------- result

// The row's statistics, verdict and one-row series, the tick's intermediates
// when asked, and the time the row took.
nb::object Kernel::result() {
    // The means are those of the epoch so far, and the two maxima come from the state for the same
    // reason. The values of this tick alone go into the intermediates instead. live_abs fills both
    // abs_weight_sum_mean and margin.
    nb::object stats = attr("BacktestStats")(
        nb::arg("avg_turnover") = live_avg_turnover,
        nb::arg("delta_exposure") = state.attr("max_delta_exposure"),
        nb::arg("max_weight") = state.attr("max_weight"), nb::arg("abs_weight_sum_mean") = live_abs,
        nb::arg("margin") = live_abs, nb::arg("long_count") = live_long,
        nb::arg("short_count") = live_short, nb::arg("depthgauge") = liquidity_values,
        nb::arg("weight_quality_metrics") = wq_metrics, nb::arg("custom_stats") = custom_stats);
    // pnl_matrix_row is set whenever this point is reached: a row that was written straight to the
    // caller's output has already returned through deferred_result.
    nb::object result = attr("BacktestResult")(
        nb::arg("stats") = stats, nb::arg("passed") = live_passed,
        nb::arg("structural_failed") = structural_failed, nb::arg("pnl_matrix") = pnl_matrix_row,
        nb::arg("portfolio_returns") = bp::np::copy_f64(&portfolio_return, 1),
        nb::arg("processed_weights") =
            bp::numpy()
                .attr("array")(bp::np::owned_input(filled_row), nb::arg("copy") = true)
                .attr("reshape")(1, N),
        nb::arg("per_column_stats") = per_column);
    nb::object inter = nb::none();
    // Weight quality differs between the two objects: the intermediates carry the tick's own
    // values and the stats carry the accumulated metrics. The liquidity values are the running
    // means in both.
    if (emit_tick)
        inter = attr("BarIntermediates")(
            nb::arg("portfolio_return") = portfolio_return, nb::arg("turnover") = turnover_val,
            nb::arg("delta_exposure") = delta_exposure_val, nb::arg("max_weight") = max_weight_tick,
            nb::arg("liquidity_metric_values") = liquidity_values,
            nb::arg("weight_quality_values") = wq_tick,
            nb::arg("custom_stat_values") = custom_stats,
            nb::arg("pnl_matrix_row") = pnl_matrix_row,
            nb::arg("processed_weights_row") = filled_row);
    const double elapsed = gs::to_double(attr("_perf_counter")()) - row_start;
    // A clock that runs backwards or returns NaN is refused, so a stored time is always finite and
    // not negative.
    if (!std::isfinite(elapsed) || elapsed < 0.0)
        backtest_error(bp::Message().lit("Backtest row clock produced invalid elapsed seconds"));
    result.attr("max_backtest_row_elapsed_seconds") = elapsed;
    return nb::make_tuple(result, state, inter);
}

nb::object row_core(nb::handle weights_row, nb::handle returns_row, nb::handle universe_row,
                    nb::handle liquidity_rows, nb::handle epochspec, nb::handle state,
                    nb::handle factor_model, nb::handle auxiliary_rows, nb::handle start_of_stream,
                    nb::handle include_custom_stats, nb::handle pnl_engine_registry,
                    nb::handle cost_engine_registry, nb::handle row_context,
                    nb::handle trusted_row_context, nb::handle finalize_result,
                    nb::handle pnl_matrix_out, nb::handle processed_weights_out,
                    nb::handle portfolio_returns_out, nb::handle portfolio_return_index,
                    nb::handle emit_tick) {
    // The struct is filled by position, so the order here must follow the declarations in RowArgs.
    // Most of the fields are handles, and two swapped ones would still compile.
    Kernel k(RowArgs{weights_row,
                     returns_row,
                     universe_row,
                     liquidity_rows,
                     epochspec,
                     state,
                     factor_model,
                     auxiliary_rows,
                     bp::truthy(start_of_stream),
                     bp::truthy(include_custom_stats),
                     pnl_engine_registry,
                     cost_engine_registry,
                     row_context,
                     bp::truthy(trusted_row_context),
                     bp::truthy(finalize_result),
                     pnl_matrix_out,
                     processed_weights_out,
                     portfolio_returns_out,
                     bp::int64_of(gs::to_int(portfolio_return_index), "portfolio_return_index"),
                     bp::truthy(emit_tick)});
    return k.run();
}

// ---------------------------------------------------------------- stream rows

nb::object coerce_stream_row(nb::handle value, nb::handle name) {
    // Accepts shape (N,) or (1, N) and returns one dimension in both cases. A matrix of two rows
    // is refused, because a streaming call takes a single row, and so is a scalar.
    nb::object arr =
        bp::numpy().attr("asarray")(bp::np::owned_input(value), nb::arg("dtype") = f64());
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    if (nb::len(shape) == 2 && nb::cast<long long>(shape[0]) == 1) arr = arr[nb::int_(0)];
    if (nb::cast<long long>(arr.attr("ndim")) != 1)
        value_error(bp::Message()
                        .str(name)
                        .lit(" must be 1D or shape (1, N) for streaming backtest(), got shape ")
                        .str(arr.attr("shape")));
    return bp::np::f64_readable(arr);
}

// None gives an empty dictionary, so callers need not tell a missing mapping from an empty one.
// Each entry is named by the mapping and its key, so that an error points at the one that is
// wrong.
nb::object coerce_stream_row_mapping(nb::handle values, nb::handle name) {
    nb::dict out;
    if (values.is_none()) return out;
    if (!bp::is_mapping(values))
        value_error(bp::Message().str(name).lit(" must be a mapping for streaming backtest()"));
    for (nb::handle pair : values.attr("items")())
        out[pair[0]] = coerce_stream_row(
            pair[1], bp::Message().str(name).lit("[").repr(pair[0]).lit("]").build());
    return out;
}

nb::object slice_matrix_row_mapping(nb::handle values, nb::handle row_index, nb::handle name) {
    nb::dict out;
    if (values.is_none()) return out;
    if (!bp::is_mapping(values)) value_error(bp::Message().str(name).lit(" must be a mapping"));
    for (nb::handle pair : values.attr("items")()) {
        nb::object arr =
            bp::numpy().attr("asarray")(bp::np::owned_input(pair[1]), nb::arg("dtype") = f64());
        const long long ndim = nb::cast<long long>(arr.attr("ndim"));
        // A matrix gives up the row asked for, and a one-dimensional array is taken whole for any
        // row index. Other shapes are passed on as the caller's original object and not as the
        // converted array.
        if (ndim == 2)
            out[pair[0]] = bp::np::f64_readable(arr[row_index]);
        else if (ndim == 1)
            out[pair[0]] = bp::np::f64_readable(arr);
        else
            out[pair[0]] = pair[1];
    }
    return out;
}

nb::object backtest_live(nb::handle weights_row, nb::handle returns_row, nb::handle universe_row,
                         nb::handle liquidity_rows, nb::handle epochspec, nb::handle state,
                         nb::handle factor_model, nb::handle auxiliary_rows,
                         nb::handle start_of_stream) {
    // The call goes through the module's attribute, by keyword, and leaves the rest at the
    // defaults: no trusted context, the default registries and no output arrays. finalize_result
    // is true, so a live row always gets a full result.
    return attr("_backtest_row_core")(
        nb::arg("weights_row") = weights_row, nb::arg("returns_row") = returns_row,
        nb::arg("universe_row") = universe_row, nb::arg("liquidity_rows") = liquidity_rows,
        nb::arg("epochspec") = epochspec, nb::arg("state") = state,
        nb::arg("factor_model") = factor_model, nb::arg("auxiliary_rows") = auxiliary_rows,
        nb::arg("start_of_stream") = start_of_stream, nb::arg("include_custom_stats") = true,
        nb::arg("finalize_result") = true, nb::arg("emit_tick") = true);
}

}  // namespace

// Registers the functions under the Python names that the code above also looks up through attr.
// The none() marks let None through the binding, so the functions decide for themselves what a
// missing argument means.
void define_kernel(nb::module_& m) {
    m.def("_coerce_engine_vector", &coerce_engine_vector, nb::arg("value").none(),
          nb::arg("expected_len").none(), nb::kw_only(), nb::arg("engine_kind").none(),
          nb::arg("engine_name").none(), nb::arg("tick").none());
    // With the defaults a caller gets an untrusted row with a full result and intermediates and no
    // output arrays. The index default of -1 is the value that write_outputs takes as no index.
    m.def("_backtest_row_core", &row_core, nb::arg("weights_row").none(),
          nb::arg("returns_row").none(), nb::arg("universe_row").none(),
          nb::arg("liquidity_rows").none(), nb::arg("epochspec").none(), nb::arg("state").none(),
          nb::arg("factor_model").none() = nb::none(),
          nb::arg("auxiliary_rows").none() = nb::none(), nb::arg("start_of_stream").none() = false,
          nb::arg("include_custom_stats").none() = true,
          nb::arg("pnl_engine_registry").none() = nb::none(),
          nb::arg("cost_engine_registry").none() = nb::none(),
          nb::arg("row_context").none() = nb::none(), nb::arg("trusted_row_context").none() = false,
          nb::arg("finalize_result").none() = true, nb::arg("pnl_matrix_out").none() = nb::none(),
          nb::arg("processed_weights_out").none() = nb::none(),
          nb::arg("portfolio_returns_out").none() = nb::none(),
          nb::arg("portfolio_return_index").none() = -1, nb::arg("emit_tick").none() = true);
    m.def("_coerce_stream_row", &coerce_stream_row, nb::arg("value").none(), nb::kw_only(),
          nb::arg("name").none());
    m.def("_coerce_stream_row_mapping", &coerce_stream_row_mapping, nb::arg("values").none(),
          nb::kw_only(), nb::arg("name").none());
    m.def("_slice_matrix_row_mapping", &slice_matrix_row_mapping, nb::arg("values").none(),
          nb::arg("row_index").none(), nb::kw_only(), nb::arg("name").none());
    m.def("backtest_live", &backtest_live, nb::arg("weights_row").none(),
          nb::arg("returns_row").none(), nb::arg("universe_row").none(),
          nb::arg("liquidity_rows").none(), nb::arg("epochspec").none(), nb::arg("state").none(),
          nb::arg("factor_model").none() = nb::none(),
          nb::arg("auxiliary_rows").none() = nb::none(), nb::arg("start_of_stream").none() = false,
          "Advance a live stream by one row: (result, next state, intermediates).");
    m.def("_vault_signal_is_returns_array", []() {
        return bp::numpy().attr("asarray")(
            bp::np::owned_input(attr("_load_era_data_capi")().attr("get_signal_is_returns")()));
    });
    m.def(
        "_vault_signal_is_liquidity_array",
        [](nb::handle name) {
            return bp::numpy().attr("asarray")(bp::np::owned_input(
                attr("_load_era_data_capi")().attr("get_signal_is_liquidity")(name)));
        },
        nb::arg("name").none());
    // Collects the returns and one liquidity array for each feature name. It calls the two loaders
    // above through their module attributes, so all the arrays are converted in the same way.
    m.def("_load_vault_signal_is_live_inputs", []() {
        nb::object returns = attr("_vault_signal_is_returns_array")();
        nb::dict liquidity;
        for (nb::handle name : attr("_load_era_data_capi")().attr("get_liquidity_feature_names")())
            liquidity[name] = attr("_vault_signal_is_liquidity_array")(name);
        return nb::make_tuple(returns, liquidity);
    });
}

}  // namespace brindlecap::backtest_module
