// Acceptance checks 5 to 8: determinism, boundary conditions, bias (with the
// pool-order independence test) and speed.
#include <algorithm>
#include <cmath>
#include <vector>

#include "checks.hpp"

namespace brindlecap::sievetrial {

namespace {

// ------------------------------------------------------------ check 5

nb::object check_determinism(nb::handle op_name, nb::handle op_impl, nb::handle config,
                             nb::handle) {
    // The fourth parameter, the caller's rng, is left unnamed because every generator here is
    // built from config's seed. This check therefore takes no draws from the shared rng, and the
    // checks that do draw from it see the same stream whether or not this one ran.
    CheckRun run;
    nb::object category = category_of(op_name);
    try {
        nb::object synth = mod_attr("_generate_synthetic_signals")(
            config, nb::arg("rng") = default_rng(config.attr("seed")));
        // Both calls get the same pool object, so a difference between the results comes from the
        // operator itself, or from a change the first call made to the pool, and not from the
        // generated data.
        nb::object first = call_default(op_name, op_impl, synth, category);
        nb::object second = call_default(op_name, op_impl, synth, category);
        run.evidence["run_count"] = 2;
        bool same = bp::compare(first, second, Py_EQ);
        run.evidence["deterministic"] = same;
        run.evidence["runs_identical"] = same;
        run.passed = same;
        run.add(same ? "Two runs produced identical results"
                     : "Results differ between identical runs");

        // The handle parameters own no reference. The lambda below is wrapped in a Python callable
        // that worker threads run, so it captures owned objects by value to keep the operator and
        // config alive for as long as that callable exists.
        nb::object op_name_o = nb::borrow(op_name), op_impl_o = nb::borrow(op_impl);
        nb::object config_o = nb::borrow(config), category_o = category;
        // One independent replay: its own generator and pool from the seed.
        nb::object parallel_run = nb::cpp_function(
            [op_name_o, op_impl_o, config_o, category_o](nb::handle) {
                // Each replay builds its own generator from the same seed, because a generator
                // shared between two threads would interleave its draws and give the two slots
                // different pools. With separate ones, both replays should see the data that
                // produced the first result.
                nb::object local_rng = default_rng(config_o.attr("seed"));
                nb::object local_pool =
                    mod_attr("_generate_synthetic_signals")(config_o, nb::arg("rng") = local_rng);
                return call_default(op_name_o, op_impl_o, local_pool, category_o);
            },
            nb::name("_parallel_run"), nb::arg("_slot").none());
        // Two workers serve the two slots, 0 and 1. The slot value only makes map call the
        // function twice; the lambda ignores it.
        nb::object executor = mod_attr("ThreadPoolExecutor")(nb::arg("max_workers") = 2);
        nb::list outputs;
        // The context manager protocol is driven by hand: after __enter__, each path out has to
        // call __exit__, which waits for the workers to end.
        executor.attr("__enter__")();
        try {
            // Building the list drains the iterator that map returns. That is the point where an
            // exception raised in a worker reappears here, so it has to happen inside the inner
            // try.
            outputs = nb::list(executor.attr("map")(parallel_run, nb::make_tuple(0, 1)));
        } catch (nb::python_error& e) {
            // The executor is shut down before the error travels on. The rethrow then lands in the
            // outer catch, which turns an ordinary error into a failed check with its text in the
            // evidence.
            executor.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        executor.attr("__exit__")(nb::none(), nb::none(), nb::none());
        // Guards the two index reads that follow. The error raised here is caught by the outer
        // handler and reported like one from the operator.
        if (nb::len(outputs) != 2)
            bp::raise(bp::RuntimeError(), bp::Message()
                                              .lit("parallel replay returned ")
                                              .num(static_cast<long long>(nb::len(outputs)))
                                              .lit(" results, expected 2"));
        nb::object par1 = outputs[0], par2 = outputs[1];
        // Comparing par1 with par2 and par2 with the earlier serial result links all three. Two
        // replays that agree with each other but differ from the serial run still count as
        // diverged.
        bool parallel_safe = bp::compare(par1, par2, Py_EQ) && bp::compare(par2, first, Py_EQ);
        run.evidence["parallel_safety"] = parallel_safe;
        run.evidence["fresh_instance_or_fresh_run"] = true;
        if (!parallel_safe) {
            run.add("Parallel independent-instance replay diverged");
            run.passed = false;
        }
    } catch (nb::python_error& e) {
        // Only errors that ordinary() accepts become a failed check; the rest are rethrown to the
        // caller. The same test opens the handlers for Python errors in the other checks of this
        // file.
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.add(bp::Message().lit("Exception: ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("Determinism check");
}

// ------------------------------------------------------------ check 6

struct Boundary {
    // One generator serves all the boundary pools, so the weights of a case depend on the pools
    // built before it. Adding, removing or reordering cases changes the random weights of the
    // later ones, though not their metadata.
    nb::object op_name, op_impl, config, category, test_rng;

    // Builds one signal per metadata entry, with ids numbered from signal_000 in entry order.
    // signal_ids() uses the same format, so an index in an expected set refers to the position in
    // entries. With empty_rows the weights are drawn with zero rows, while N_alloc is kept.
    nb::object make_pool(const std::vector<nb::object>& entries, bool empty_rows = false) {
        nb::dict pool;
        long long i = 0;
        nb::object T = empty_rows ? nb::object(nb::int_(0)) : nb::object(config.attr("T"));
        for (const nb::object& md : entries) {
            pool[bp::Message().lit("signal_").str(padded(i++, "03d")).build()] =
                useful_signal(normal_weights(test_rng, T, config.attr("N_alloc")), md);
        }
        keep_pool(pool);
        return pool;
    }

    // Calls the operator with plain mid-range parameters. The cases that use it ignore the
    // returned selection: they ask only whether the operator copes with the pool, so a case fails
    // by raising and not by choosing the wrong signals.
    nb::object call_bc(nb::handle pool) {
        // A combinator works on selections and not on a metadata field, so it gets empty
        // parameters and the ids of the whole pool as its one operand.
        if (is_combinator(category))
            return dispatch(op_name, op_impl, pool, nb::dict(), list_of(id_set(pool)));
        nb::dict d;
        // Each operator family reads different parameter names, so the dictionary is shaped by the
        // operator name. Whatever is not listed falls to the last branch, which passes a single
        // threshold; a new operator with other parameters needs a branch of its own here.
        if (is_str(op_name, "in_")) {
            d["field"] = "rotation_families_used";
            d["values"] = list_of(nb::str("numerical"));
        } else if (is_str(op_name, "between")) {
            d["field"] = "is_sharpe";
            d["low"] = 0.0;
            d["high"] = 3.0;
        } else if (is_str(op_name, "top_pct") || is_str(op_name, "bottom_pct")) {
            d["field"] = "is_sharpe";
            d["pct"] = 0.5;
        } else if (is_str(op_name, "top_n") || is_str(op_name, "bottom_n")) {
            d["field"] = "is_sharpe";
            d["n"] = 1;
        } else {
            d["field"] = "is_sharpe";
            d["value"] = 1.0;
        }
        return dispatch(op_name, op_impl, pool, d);
    }
};

nb::dict with_sharpe(nb::handle base, nb::handle sharpe) {
    nb::dict d = bp::dict_copy(base);
    d["is_sharpe"] = sharpe;
    return d;
}

// The Sharpe value equals the entry's index, which lets a threshold be read as a position:
// signal_002 has is_sharpe 2.0.
nb::dict r_entry(long long i) {
    nb::dict d;
    d["is_sharpe"] = static_cast<double>(i);
    return d;
}

// The ids of a boundary pool at the given indexes.
nb::object signal_ids(std::initializer_list<int> indexes) {
    // PySet_New returns a new reference, so steal takes it over without raising the count again.
    // PySet_Add keeps its own reference to each id, which lets the temporary string go at the end
    // of the statement.
    nb::object s = nb::steal(PySet_New(nullptr));
    for (int i : indexes)
        PySet_Add(s.ptr(), bp::Message().lit("signal_").str(padded(i, "03d")).build().ptr());
    return s;
}

// A boundary expectation that does not hold: raised as the case's failure
// (explicitly, so the test holds under -O as well).
void expect_equal(nb::handle result, nb::handle expected) {
    // Uses Python equality, so two sets match whatever order they iterate in. The sorted display
    // is built only for a mismatch and makes the failure text stable from run to run.
    if (bp::compare(result, expected, Py_EQ)) return;
    bp::raise(PyExc_AssertionError, bp::Message()
                                        .lit("expected ")
                                        .str(sorted_list_display(expected))
                                        .lit(", got ")
                                        .str(sorted_list_display(result)));
}

// Runs the numbered cases one after another, each inside guarded(), so a failing case is recorded
// and the next one still runs. The operator's verdict is the conjunction of them all: passed is
// only ever set to false here and otherwise keeps the value CheckRun starts with.
nb::object check_boundary(nb::handle op_name, nb::handle op_impl, nb::handle config,
                          nb::handle rng) {
    CheckRun run;
    nb::dict bc_results;
    nb::object category = category_of(op_name);
    // A seed is drawn from the caller's rng once and starts a separate generator for the pools.
    // The shared stream thus moves by the same step however many pools the cases build.
    Boundary bc{nb::borrow(op_name), nb::borrow(op_impl), nb::borrow(config), category,
                default_rng(draw_seed(rng))};

    nb::dict m1;
    m1["is_sharpe"] = 1.5;
    m1["rotation_families_used"] = list_of(nb::str("numerical"));
    m1["is_active"] = true;
    m1["signal_category"] = "momentum";
    nb::dict m2 = with_sharpe(m1, nb::float_(5.0));
    // The degenerate entry: a NaN Sharpe, for which each ordered comparison and each equality test
    // is false, along with an empty family list, an inactive flag and an empty category.
    nb::dict m3;
    m3["is_sharpe"] = NAN;
    m3["rotation_families_used"] = nb::list();
    m3["is_active"] = false;
    m3["signal_category"] = "";
    // 1e308 is finite but close to the largest double, about 1.8e308. An operator that doubles or
    // squares it gets infinity, which is what this entry is there to provoke.
    nb::dict m4 = with_sharpe(m1, nb::float_(1e308));

    // Stores one entry per id, either "pass" or "fail: " with the error text. A body that returns
    // early, because the case does not apply to this operator, also counts as a pass, so the
    // totals below include cases that had nothing to compare. Ids must be unique, since a repeated
    // one would overwrite the earlier entry.
    auto guarded = [&](const char* id, auto&& body, bool empty_ok = false) {
        try {
            body();
            bc_results[id] = "pass";
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object err = bp::caught_value(e);
            // With empty_ok set, EmptyFiltrationError is an accepted answer and not a failure.
            // Only BC-03 asks for this, because in a pool of NaN entries there may be nothing to
            // select.
            if (empty_ok && bp::is_instance(err, mod_attr("EmptyFiltrationError"))) {
                bc_results[id] = "pass";
                return;
            }
            bc_results[id] = bp::Message().lit("fail: ").str(exc_text(err)).build();
            run.passed = false;
        }
    };

    try {
        guarded("BC-01", [&] { bc.call_bc(bc.make_pool({m1})); });
        guarded("BC-02", [&] {
            // Ten signals with equal metadata leave a ranking operator nothing to order by, so
            // this case exercises ties. The evidence line is written only if the call returned.
            bc.call_bc(bc.make_pool(std::vector<nb::object>(10, m2)));
            run.evidence["tie_handling"] = "all identical values handled";
        });
        guarded("BC-03", [&] { bc.call_bc(bc.make_pool(std::vector<nb::object>(5, m3))); }, true);
        guarded("BC-04", [&] { bc.call_bc(bc.make_pool({m4})); });
        // A signal whose weights have no rows: the operator must still answer.
        guarded("BC-05", [&] { bc.call_bc(bc.make_pool({m1}, true)); });

        // Thresholds and bounds that equal a signal's value, on the operator
        // under test, with the selection each operator must make.
        guarded("BC-06", [&] {
            // Five signals with is_sharpe 0.0 to 4.0, all carrying the family "numerical". The
            // threshold 2.0 below hits signal_002 exactly, which is where strict and inclusive
            // operators part: gt must give 3 and 4, gte must give 2, 3 and 4.
            std::vector<nb::object> entries;
            for (long long i = 0; i < 5; ++i) {
                nb::dict f = r_entry(i);
                f["rotation_families_used"] = list_of(nb::str("numerical"));
                entries.push_back(f);
            }
            nb::object pool = bc.make_pool(entries);
            // The pool is built before this test, so the shared generator advances equally for all
            // categories and the later cases get the same weights whichever operator is checked.
            if (!is_str(category, "comparison")) return;
            nb::dict params;
            params["field"] = "is_sharpe";
            nb::object expected;
            if (is_str(op_name, "between")) {
                // Low and high coincide, so the interval is the single point 2.0. Only an operator
                // that includes both ends selects signal_002; leaving out either end gives an
                // empty set.
                params["low"] = 2.0;
                params["high"] = 2.0;
                expected = signal_ids({2});
            } else if (is_str(op_name, "in_")) {
                params["field"] = "rotation_families_used";
                params["values"] = list_of(nb::str("numerical"));
                // Every entry holds the wanted family, so the whole pool is expected. The field
                // set earlier is replaced, because membership is tested on the family list and not
                // on the Sharpe value.
                expected = signal_ids({0, 1, 2, 3, 4});
            } else {
                // The chain names five comparison operators, and its last branch expects
                // everything except signal_002, the result of "not equal". A further comparison
                // operator would be judged by that expectation until it gets a branch of its own.
                params["value"] = 2.0;
                if (is_str(op_name, "gt"))
                    expected = signal_ids({3, 4});
                else if (is_str(op_name, "gte"))
                    expected = signal_ids({2, 3, 4});
                else if (is_str(op_name, "lt"))
                    expected = signal_ids({0, 1});
                else if (is_str(op_name, "lte"))
                    expected = signal_ids({0, 1, 2});
                else if (is_str(op_name, "eq"))
                    expected = signal_ids({2});
                else
                    expected = signal_ids({0, 1, 3, 4});
            }
            expect_equal(dispatch(op_name, op_impl, pool, params), expected);
        });
        guarded("BC-07", [&] {
            std::vector<nb::object> entries;
            for (long long i = 0; i < 5; ++i) entries.push_back(r_entry(i));
            nb::object pool = bc.make_pool(entries);
            if (!is_str(op_name, "top_pct") && !is_str(op_name, "bottom_pct")) return;
            nb::dict params;
            params["field"] = "is_sharpe";
            // A fraction of 1.0 is the upper end of the range: all five signals must come back,
            // from the top as well as from the bottom.
            params["pct"] = 1.0;
            expect_equal(dispatch(op_name, op_impl, pool, params), id_set(pool));
        });
        guarded("BC-08", [&] {
            std::vector<nb::object> entries;
            for (long long i = 0; i < 3; ++i) entries.push_back(r_entry(i));
            nb::object pool = bc.make_pool(entries);
            if (!is_str(op_name, "top_n") && !is_str(op_name, "bottom_n")) return;
            nb::dict params;
            params["field"] = "is_sharpe";
            // Asks for 100 out of three signals. The operator must cap the count at the pool size
            // and return all three, without raising.
            params["n"] = 100;
            expect_equal(dispatch(op_name, op_impl, pool, params), id_set(pool));
        });
        if (is_combinator(category)) {
            guarded("BC-09-deep-nested", [&] {
                std::vector<nb::object> entries;
                for (long long i = 0; i < 5; ++i)
                    entries.push_back(with_sharpe(m1, nb::float_(static_cast<double>(i))));
                nb::object pool = bc.make_pool(entries);
                nb::object current = id_set(pool);
                // Each result becomes the only operand of the next call, so the operator is
                // applied six times over. No selection is prescribed here; the case fails only if
                // one of the levels raises.
                for (int level = 0; level < 6; ++level)
                    current = dispatch(op_name, op_impl, pool, nb::dict(), list_of(current));
                run.evidence["deep_nesting_levels"] = 6;
            });
        }
        run.evidence["boundary_conditions"] = bc_results;
        run.evidence["conditions_tested"] = nb::len(bc_results);
        run.evidence["boundary_type"] = "BC-01 through BC-08 and deep nested levels";
        run.evidence["input_size"] = 1;
        long long n_pass = 0;
        // Counts by comparing with the exact text "pass", so the wording written by guarded() and
        // this test have to stay the same.
        for (nb::handle v : bc_results.values())
            if (bp::compare(v, nb::str("pass"), Py_EQ)) ++n_pass;
        run.add(bp::Message()
                    .lit("Boundary conditions: ")
                    .num(n_pass)
                    .lit("/")
                    .num(static_cast<long long>(nb::len(bc_results)))
                    .lit(" passed"));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.evidence["boundary_type"] = "error";
        run.evidence["input_size"] = 0;
        run.add(bp::Message().lit("Exception: ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("Boundary check");
}

// ------------------------------------------------------------ check 7

bool id_order_independence(nb::handle op_name, nb::handle op_impl, nb::handle category,
                           nb::handle config) {
    // The pool comes from config's seed and not from the caller's rng, so repeated calls with one
    // config test the same data.
    nb::object trial_pool = mod_attr("_generate_synthetic_signals")(
        config, nb::arg("rng") = default_rng(config.attr("seed")));
    nb::object result1 = call_default(op_name, op_impl, trial_pool, category);
    nb::list keys = nb::list(trial_pool);
    // The fixed seed makes the permutation repeatable, so an order-dependent operator fails the
    // same way on each run. The shuffle works in place on the key list; the pool itself is
    // untouched.
    default_rng(nb::int_(99)).attr("shuffle")(keys);
    // A Python dict iterates in insertion order, so inserting by shuffled key gives a pool with
    // the same ids and values but another iteration order. An operator that, say, breaks ties by
    // position can then return a different set.
    nb::dict shuffled;
    for (nb::handle k : keys) {
        nb::object rec = trial_pool[k];
        shuffled[k] = mod_attr("UsefulSignal")(
            nb::arg("weights") = rec.attr("weights"), nb::arg("pnl") = rec.attr("pnl"),
            nb::arg("metadata") = bp::builtin("dict")(rec.attr("metadata")));
    }
    keep_pool(shuffled);
    nb::object result2 = call_default(op_name, op_impl, shuffled, category);
    return bp::compare(result1, result2, Py_EQ);
}

nb::str fixed4(double v) {
    return nb::borrow<nb::str>(bp::builtin("format")(nb::float_(v), ".4f"));
}

double selection_rate(nb::handle result, nb::handle pool) {
    // An empty pool yields 0.0, which avoids a division by zero. Otherwise 5 selected out of 50
    // give 0.1.
    size_t size = nb::len(pool);
    if (size == 0) return 0.0;
    return static_cast<double>(nb::len(result)) / static_cast<double>(size);
}

// Runs the pool-order test and adds its verdict to a run that may already have failed. It can only
// turn passed to false, so it never repairs an earlier bias failure.
void order_test(CheckRun& run, nb::handle op_name, nb::handle op_impl, nb::handle category,
                nb::handle config) {
    bool independent = false;
    try {
        // The test is fetched by its registered name and not called as a C++ function, so its name
        // and its argument order, category before config, must match the registration at the end
        // of this file.
        independent =
            bp::truthy(mod_attr("_test_id_order_independence")(op_name, op_impl, category, config));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // An error leaves independent at false, so the run fails below as well and carries both
        // messages: the one about the raised probe and the one about order dependence.
        run.evidence["id_order_error"] = exc_text(bp::caught_value(e));
        run.add("ID-order probe raised under the evaluation boilerplate");
    }
    run.evidence["id_order_independent"] = independent;
    if (!independent) {
        run.passed = false;
        run.add("ID-order dependence detected");
    }
}

// Fills the evidence for a run in which no trial succeeded and at least one error was kept. The
// observed ratio is set to 0, so the deviation equals the expected value: 0.1 for rank operators,
// 0.5 for comparisons. Only the first error is passed on as a sample.
void failed_trials(CheckRun& run, nb::handle config, double expected, long long failures,
                   nb::handle first_error) {
    run.evidence["observed_ratio"] = 0.0;
    run.evidence["expected_ratio"] = expected;
    run.evidence["tolerance"] = config.attr("bias_tolerance");
    run.evidence["n_trials"] = config.attr("N_trials");
    run.evidence["successful_trials"] = 0;
    run.evidence["failed_trials"] = failures;
    run.evidence["deviation"] = expected;
    run.evidence["bias_within_tolerance"] = false;
    run.evidence["operator_error"] = first_error;
    run.passed = false;
}

// No trial measured anything (every one ended in EmptyFiltrationError): the
// bias is unknown, which is no ground to accept the operator.
void no_measurement(CheckRun& run, nb::handle config, double expected) {
    run.evidence["observed_ratio"] = 0.0;
    run.evidence["expected_ratio"] = expected;
    run.evidence["tolerance"] = config.attr("bias_tolerance");
    // Zero is the number of measured trials, not the configured N_trials. A config with N_trials
    // of 0 also ends here, since the loop then leaves neither ratios nor errors.
    run.evidence["n_trials"] = 0;
    run.evidence["bias_within_tolerance"] = false;
    run.passed = false;
    run.add("Bias check failed because no trial produced a selection");
}

// Chooses the method by category. Combinators are waved through, rank and comparison operators are
// measured over N_trials random pools, and all others get one probe that flips the sign of the
// metadata. The last two groups also go through the pool-order test. As in the boundary check,
// passed is only ever lowered.
nb::object check_bias(nb::handle op_name, nb::handle op_impl, nb::handle config, nb::handle rng) {
    CheckRun run;
    nb::object category = category_of(op_name);
    try {
        if (is_combinator(category)) {
            run.evidence["observed_ratio"] = 1.0;
            run.evidence["expected_ratio"] = 1.0;
            run.evidence["bias_within_tolerance"] = true;
            run.add("Boolean/wrapper: bias check N/A, pass by default");
        } else if (is_str(category, "rank") || is_str(category, "comparison")) {
            bool rank = is_str(category, "rank");
            // A rank operator is asked for a tenth of the pool, so 0.1 is what it should select.
            // The 0.5 for comparisons is recorded as evidence only.
            double expected = rank ? 0.1 : 0.5;
            std::vector<double> ratios;
            nb::list trial_errors;
            nb::dict params;
            params["field"] = "is_sharpe";
            if (rank) {
                if (is_str(op_name, "top_pct") || is_str(op_name, "bottom_pct")) {
                    params["pct"] = 0.1;
                } else {
                    // Python floor division gives a tenth of the pool, raised to at least 1 so
                    // that a small pool still asks for something. With N_signals 50, n is 5 and
                    // the share is exactly 0.1. With 25, n is 2 and the share 0.08, so a deviation
                    // of 0.02 comes from rounding alone and must fit within bias_tolerance.
                    nb::object n = config.attr("N_signals").attr("__floordiv__")(10);
                    if (bp::compare(n, nb::int_(1), Py_LT)) n = nb::int_(1);
                    params["n"] = n;
                }
            } else if (is_str(op_name, "in_")) {
                // Replaces the is_sharpe field set above, as membership is tested against the list
                // of families.
                params["field"] = "rotation_families_used";
                params["values"] = list_of(nb::str("numerical"));
            } else if (is_str(op_name, "between")) {
                params["low"] = -1.0;
                params["high"] = 1.0;
            } else {
                params["value"] = 0.0;
            }
            nb::object trials = config.attr("N_trials");
            for (nb::handle t : bp::builtin("range")(trials)) {
                (void)t;
                // Each trial draws a fresh seed from the caller's rng, so the pools differ between
                // trials, while the whole series can be repeated from the state of that rng. Seed
                // and pool are made outside the inner try: an error there ends the check and is
                // not counted as a failed trial.
                nb::object trial_rng = default_rng(draw_seed(rng));
                nb::object pool =
                    mod_attr("_generate_synthetic_signals")(config, nb::arg("rng") = trial_rng);
                try {
                    // The operator gets its own copy of the parameters, so a change it makes to
                    // them cannot leak into the next trial.
                    nb::object result = dispatch(op_name, op_impl, pool, bp::dict_copy(params));
                    ratios.push_back(selection_rate(result, pool));
                } catch (nb::python_error& e) {
                    if (!ordinary(e)) throw;
                    nb::object err = bp::caught_value(e);
                    // For comparisons, each ordinary error is a failed trial, EmptyFiltrationError
                    // included, and a fixed text is stored; the details go to the log.
                    if (!rank) {
                        trial_errors.append(nb::str("comparison trial failed"));
                        log_event("warning", "comparison_performance_trial_failed",
                                  nb::arg("op_name") = op_name, nb::arg("exc_info") = err);
                    } else if (bp::is_instance(err, mod_attr("EmptyFiltrationError"))) {
                        // For rank operators an empty filtration goes into neither ratios nor
                        // trial_errors. If all trials end this way, both stay empty and
                        // no_measurement() decides.
                        log_event("debug", "rank_bias_trial_empty_filtration",
                                  nb::arg("op_name") = op_name, nb::arg("error") = exc_text(err),
                                  nb::arg("error_type") = exc_type_name(err));
                    } else {
                        trial_errors.append(exc_text(err));
                        log_event("warning", "rank_bias_trial_failed", nb::arg("op_name") = op_name,
                                  nb::arg("exc_info") = err);
                    }
                }
            }
            if (!ratios.empty()) {
                double sum = 0.0;
                for (double r : ratios) sum += r;
                // The mean is taken over the trials that returned a selection, so n_trials in the
                // evidence can be lower than the configured N_trials.
                double mean = sum / static_cast<double>(ratios.size());
                run.evidence["observed_ratio"] = mean;
                run.evidence["expected_ratio"] = expected;
                run.evidence["tolerance"] = config.attr("bias_tolerance");
                run.evidence["n_trials"] = ratios.size();
                if (rank) {
                    double deviation = std::fabs(mean - 0.1);
                    // The comparison is strict and works in both directions through the absolute
                    // value. With a tolerance of 0.05, a mean of 0.17 deviates by 0.07 and fails,
                    // and a mean of 0.08 passes.
                    if (bp::compare(nb::float_(deviation), config.attr("bias_tolerance"), Py_GT)) {
                        run.passed = false;
                        run.evidence["bias_within_tolerance"] = false;
                        run.evidence["deviation"] = deviation;
                        run.add(bp::Message()
                                    .lit("Bias detected: observed ")
                                    .str(fixed4(mean))
                                    .lit(" vs expected ")
                                    .str(fixed4(0.1)));
                    } else {
                        run.evidence["bias_within_tolerance"] = true;
                        run.add(bp::Message()
                                    .lit("Bias OK: ")
                                    .str(fixed4(mean))
                                    .lit(" ~ ")
                                    .str(fixed4(0.1)));
                    }
                } else {
                    run.evidence["bias_within_tolerance"] = true;
                    // Only rank operators are judged by their mean. For a comparison the share
                    // above a fixed threshold depends on how the synthetic values are spread, so
                    // the mean is reported and the verdict is left to the order test.
                    run.add(bp::Message().lit("Mean selection ratio: ").str(fixed4(mean)));
                }
            } else if (nb::len(trial_errors) > 0) {
                failed_trials(run, config, expected, static_cast<long long>(nb::len(trial_errors)),
                              trial_errors[0]);
                run.add(rank ? "Bias check failed because rank trials raised under the "
                               "evaluation boilerplate"
                             : "Bias check failed because comparison trials raised under the "
                               "evaluation boilerplate");
            } else {
                no_measurement(run, config, expected);
            }
            // Runs after each of the three outcomes above, so the evidence holds the order result
            // even when no trial could be measured.
            order_test(run, op_name, op_impl, category, config);
        } else {
            // The remaining categories get a sensitivity probe: run once, negate each numeric
            // is_sharpe, run again with the same threshold 0.0. An operator that reads the field
            // should change its selection. For example, values 0.2, -0.3 and 0.5 with a "greater
            // than" rule select the first and third; negated, they select only the second.
            nb::object trial_pool = mod_attr("_generate_synthetic_signals")(
                config, nb::arg("rng") = default_rng(config.attr("seed")));
            nb::dict params;
            params["field"] = "is_sharpe";
            params["value"] = 0.0;
            try {
                nb::object result1 = dispatch(op_name, op_impl, trial_pool, params);
                double ratio1 = selection_rate(result1, trial_pool);
                nb::dict modified;
                for (nb::handle item : trial_pool.attr("items")()) {
                    nb::tuple kv = pair_of(item);
                    nb::object rec = kv[1];
                    // The metadata is copied before the sign is changed, because trial_pool must
                    // keep its values. Weights and pnl are reused unchanged, so the Sharpe value
                    // is the only difference between the two pools.
                    nb::dict meta = bp::dict_copy(rec.attr("metadata"));
                    if (bp::contains(meta, nb::str("is_sharpe"))) {
                        nb::object v = meta["is_sharpe"];
                        // Negates Python ints and floats, including their subclasses. A missing
                        // key, None or text is passed through as it is, since unary minus would
                        // raise on None and on strings.
                        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) meta["is_sharpe"] = -v;
                    }
                    modified[kv[0]] = mod_attr("UsefulSignal")(
                        nb::arg("weights") = rec.attr("weights"), nb::arg("pnl") = rec.attr("pnl"),
                        nb::arg("metadata") = meta);
                }
                keep_pool(modified);
                nb::dict params2;
                params2["field"] = "is_sharpe";
                params2["value"] = 0.0;
                nb::object result2 = dispatch(op_name, op_impl, modified, params2);
                size_t count1 = nb::len(result1);
                // Equal results count as bias only when the selection is neither empty nor the
                // whole pool. An operator that selects nothing or everything can give the same
                // answer twice although it does read the metadata, so those two cases prove
                // nothing.
                if (bp::compare(result1, result2, Py_EQ) && count1 > 0 &&
                    count1 < nb::len(trial_pool)) {
                    run.passed = false;
                    run.evidence["observed_ratio"] = ratio1;
                    // Flipping the signs swaps the two sides of the zero threshold, so a selected
                    // share of 0.3 should have become about 0.7.
                    run.evidence["expected_ratio"] = 1.0 - ratio1;
                    run.evidence["tolerance"] = config.attr("bias_tolerance");
                    run.evidence["bias_within_tolerance"] = false;
                    run.evidence["metadata_sensitivity"] = false;
                    run.add("Bias detected: operator ignores metadata values");
                } else {
                    run.evidence["observed_ratio"] = ratio1;
                    run.evidence["expected_ratio"] = 0.5;
                    run.evidence["tolerance"] = config.attr("bias_tolerance");
                    run.evidence["bias_within_tolerance"] = true;
                    run.evidence["metadata_sensitivity"] = true;
                    run.add(bp::Message().lit("Mean selection ratio: ").str(fixed4(ratio1)));
                }
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                // The probe could not run, so nothing was measured.
                run.evidence["observed_ratio"] = 1.0;
                run.evidence["expected_ratio"] = 1.0;
                run.evidence["tolerance"] = config.attr("bias_tolerance");
                run.evidence["bias_within_tolerance"] = false;
                run.evidence["probe_error"] = exc_text(bp::caught_value(e));
                run.passed = false;
                run.add("Bias check failed because the metadata probe raised");
            }
            // This call sits outside the probe's own try, so the order test still runs after a
            // failed probe. An ordinary error raised here goes to the outer handler and is
            // reported under "error", unlike in order_test().
            bool independent = bp::truthy(
                mod_attr("_test_id_order_independence")(op_name, op_impl, category, config));
            run.evidence["id_order_independent"] = independent;
            if (!independent) {
                run.passed = false;
                run.add("ID-order dependence detected");
            }
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.add(bp::Message().lit("Exception: ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("Bias check");
}

// ------------------------------------------------------------ check 8

struct Bench {
    // Seconds from the first clock reading to the last, covering the whole loop with its
    // bookkeeping. It is the figure compared with the limit.
    double wall;
    // Durations in seconds of the sampled calls only, in the order they ran.
    std::vector<double> samples;
    // Calls attempted, failed ones included. It is lower than the requested number when the loop
    // stopped early.
    long long calls;
    long long failures;
};

// Times repeated calls of one operator on a pool of bench_N_o signals. The pool is built before
// the clock starts, so data generation does not count. bench_T_o is the number of calls, not the
// length of the weights, which still comes from config's T.
Bench run_benchmark(nb::handle op_name, nb::handle op_impl, nb::handle config, nb::handle category,
                    nb::handle clock, nb::handle bench_T_o, nb::handle bench_N_o,
                    nb::handle limit_o, const char* prefix) {
    nb::object bench_rng = default_rng(config.attr("seed"));
    nb::object T = config.attr("T"), N_alloc = config.attr("N_alloc");
    nb::dict pool;
    for (nb::handle i : bp::builtin("range")(bench_N_o)) {
        nb::object weights;
        nb::object md = synthetic_metadata_and_weights(bench_rng, T, N_alloc, weights);
        pool[bp::Message()
                 .lit("speed_")
                 .lit(prefix)
                 .lit("_")
                 .str(bp::builtin("format")(i, "04d"))
                 .build()] = useful_signal(weights, md);
    }
    keep_pool(pool);
    long long bench_T = nb::cast<long long>(bp::builtin("int")(bench_T_o));
    // The loop gives up at 110 percent of the limit, so a very slow operator does not have to
    // finish all its calls. Because the clock is monotonic, a run stopped this way also ends with
    // a wall time above the limit and fails in check_speed().
    double bail = nb::cast<double>(bp::builtin("float")(limit_o)) * 1.1;
    // Aims at about 50 timed calls, so that reading the clock adds little to the total. 1000 calls
    // are sampled at every 20th; below 100 calls the step is 1 and each one is timed.
    long long sample_every = std::max(1LL, bench_T / 50);
    // The interval, in calls, between looks at the bail-out time: a twentieth of the run, held
    // between 1 and 50. 1000 calls give 50, 200 give 10, and 10 give 1.
    long long ci = std::max(1LL, std::min(bench_T / 20, 50LL));
    Bench out{0.0, {}, 0, 0};
    auto now = [&]() { return nb::cast<double>(clock()); };
    double start = now();
    // Looked up once before the loop, so the attribute access is not repeated in every iteration.
    nb::object call = mod_attr("_call_operator");
    for (long long t = 0; t < bench_T; ++t) {
        bool sampled = t % sample_every == 0;
        double ts = sampled ? now() : 0.0;
        try {
            call(op_name, op_impl, pool, category);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            // A failing call is counted and the loop goes on, so single errors do not end the
            // benchmark. all_calls_failed() later deals with a run in which none succeeded.
            ++out.failures;
            log_event("warning", "speed_benchmark_iteration_failed", nb::arg("op_name") = op_name,
                      nb::arg("iteration") = t, nb::arg("exc_info") = bp::caught_value(e));
        }
        if (sampled) out.samples.push_back(now() - ts);
        out.calls = t + 1;
        // True on the last call of each interval: with ci at 50, after t = 49, 99 and so on. The
        // clock is read only then, thanks to the short-circuit.
        if (t % ci == ci - 1 && now() - start > bail) break;
    }
    out.wall = now() - start;
    return out;
}

nb::str fixed3(double v) {
    return nb::borrow<nb::str>(bp::builtin("format")(nb::float_(v), ".3f"));
}

// Builds the outcome object directly, because this check keeps its own evidence dictionary and
// does not use CheckRun.
nb::object speed_outcome(const char* status, nb::handle details, nb::handle evidence) {
    return mod_attr("CheckOutcome")(nb::arg("status") = status, nb::arg("details") = details,
                                    nb::arg("evidence") = evidence);
}

// A benchmark in which no call succeeded timed only the operator's failure
// path: no ground for a speed verdict.
nb::object all_calls_failed(const char* prefix, const Bench& b, nb::dict& evidence) {
    evidence[bp::Message().lit(prefix).lit("_failed_calls").build()] = b.failures;
    return speed_outcome("fail",
                         bp::Message()
                             .lit("Speed benchmark invalid: all ")
                             .num(b.calls)
                             .lit(" ")
                             .lit(prefix)
                             .lit(" benchmark calls raised")
                             .build(),
                         evidence);
}

// Runs a small and then a large benchmark, each judged first by its time and then by whether any
// call succeeded. The first failure returns at once, so the large run is skipped after a small one
// that failed, and the evidence then has no large_ entries.
nb::object check_speed(nb::handle op_name, nb::handle op_impl, nb::handle config, nb::handle) {
    nb::object clock = bp::cached("time").attr("monotonic");
    try {
        nb::object category = category_of(op_name);
        nb::dict evidence;
        nb::object small_T = config.attr("speed_small_T"), small_N = config.attr("speed_small_N");
        nb::object small_limit = config.attr("speed_small_limit_s");
        Bench small = run_benchmark(op_name, op_impl, config, category, clock, small_T, small_N,
                                    small_limit, "small");
        evidence["small_elapsed_s"] = small.wall;
        evidence["small_time_s"] = small.wall;
        evidence["small_limit_s"] = small_limit;
        evidence["small_T"] = small_T;
        evidence["small_N"] = small_N;
        if (!small.samples.empty()) {
            // Sorted as a copy, which leaves the samples in the Bench result in call order.
            std::vector<double> ss = small.samples;
            std::sort(ss.begin(), ss.end());
            size_t n = ss.size();
            // For an even count this is the upper of the two middle samples: with 50 samples,
            // index 25. The factor turns seconds into microseconds.
            evidence["median_us"] = ss[n / 2] * 1000000.0;
            // Truncates 99 percent of the count to an index and keeps it within the array. With 50
            // samples, 49.5 becomes 49, which is the largest sample.
            size_t p99 = std::min(static_cast<size_t>(static_cast<double>(n) * 0.99), n - 1);
            evidence["p99_us"] = ss[p99] * 1000000.0;
            // The lower bound on the wall time avoids a division by zero when the clock did not
            // advance between its readings.
            evidence["throughput_per_sec"] =
                static_cast<double>(small.calls) / std::max(small.wall, 1e-9);
        }
        // The strict comparison lets a run that takes exactly the limit pass. The evidence is
        // filled before this test, so a failed outcome still carries the measured times.
        if (bp::compare(nb::float_(small.wall), small_limit, Py_GT))
            return speed_outcome("fail",
                                 bp::Message()
                                     .lit("Small benchmark too slow: ")
                                     .str(fixed3(small.wall))
                                     .lit("s > ")
                                     .str(small_limit)
                                     .lit("s")
                                     .build(),
                                 evidence);
        // The check for more than zero calls matters when the configured count is 0: failures and
        // calls would then both be 0 and look like a total failure.
        if (small.calls > 0 && small.failures == small.calls)
            return all_calls_failed("small", small, evidence);
        nb::object large_T = config.attr("speed_large_T"), large_N = config.attr("speed_large_N");
        nb::object large_limit = config.attr("speed_large_limit_s");
        Bench large = run_benchmark(op_name, op_impl, config, category, clock, large_T, large_N,
                                    large_limit, "large");
        evidence["large_elapsed_s"] = large.wall;
        evidence["large_time_s"] = large.wall;
        evidence["large_limit_s"] = large_limit;
        evidence["large_T"] = large_T;
        evidence["large_N"] = large_N;
        if (bp::compare(nb::float_(large.wall), large_limit, Py_GT))
            return speed_outcome("fail",
                                 bp::Message()
                                     .lit("Large benchmark too slow: ")
                                     .str(fixed3(large.wall))
                                     .lit("s > ")
                                     .str(large_limit)
                                     .lit("s")
                                     .build(),
                                 evidence);
        if (large.calls > 0 && large.failures == large.calls)
            return all_calls_failed("large", large, evidence);
        return speed_outcome("pass", nb::str("Speed benchmark passed"), evidence);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        // The dictionary filled inside the try is out of scope here, so an outcome for an
        // exception reports only its type and text, without the timings gathered before it. Since
        // category_of() is called inside the try, an ordinary error from it ends here too.
        nb::dict evidence;
        evidence["exception_type"] = exc_type_name(err);
        evidence["exception_msg"] = exc_text(err);
        return speed_outcome(
            "fail", bp::Message().lit("Speed check error: ").str(exc_text(err)).build(), evidence);
    }
}

}  // namespace

// The four checks share one signature, so a caller can run them interchangeably, even though
// checks 5 and 8 ignore the rng. The none() markers let None through the binding, so the check
// itself has to deal with it.
void init_checks_b(nb::module_& m) {
    m.def("_run_check_5_determinism", &check_determinism, nb::arg("op_name").none(),
          nb::arg("op_impl").none(), nb::arg("config").none(), nb::arg("rng").none(),
          "Check 5 -- Determinism.");
    m.def("_run_check_6_boundary_family", &check_boundary, nb::arg("op_name").none(),
          nb::arg("op_impl").none(), nb::arg("config").none(), nb::arg("rng").none(),
          "Check 6 -- Boundary Conditions (BC-01 through BC-08+).");
    // The bias check finds this function through its registered name, so renaming it here means
    // changing both lookups in that check.
    m.def("_test_id_order_independence", &id_order_independence, nb::arg("op_name").none(),
          nb::arg("op_impl").none(), nb::arg("category").none(), nb::arg("config").none(),
          "Test whether operator output is independent of pool iteration order.");
    m.def("_run_check_7_bias", &check_bias, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("config").none(), nb::arg("rng").none(), "Check 7 -- Bias Detection.");
    m.def("_run_check_8_speed", &check_speed, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("config").none(), nb::arg("rng").none(),
          "Check 8 -- Speed Benchmark (small/large).");
}

}  // namespace brindlecap::sievetrial
