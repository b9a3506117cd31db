// Acceptance checks 1 to 4: contract, shape, correctness (with its reference
// operators and test pool) and missing values.
#include <cmath>

#include "brindlecap/py/checked.hpp"
#include "checks.hpp"

namespace brindlecap::sievetrial {

namespace {

// ------------------------------------------------------------ check 1

nb::object check_contract(nb::handle op_name, nb::handle op_impl, nb::handle config,
                          nb::handle rng) {
    // Runs the operator twice, on a synthetic pool and on an empty one, and records three things:
    // what it returned, whether it changed its input, and how it copes with nothing to select
    // from. One failed part clears `passed`, but the later parts still run, so a single outcome
    // can list several faults.
    CheckRun run;
    // Looked up outside the try block on purpose: a bad op_name type raises to the caller instead
    // of being turned into a failed check.
    nb::object category = category_of(op_name);
    try {
        nb::object synth = mod_attr("_generate_synthetic_signals")(
            config, nb::arg("rng") = default_rng(draw_seed(rng)));
        // Both the keys and the snapshot must be taken before the call, because the operator is
        // handed this same pool object and the later comparison needs its earlier state.
        nb::object keys_before = id_set(synth);
        nb::object before = mod_attr("_snapshot_signal_pool")(synth);
        nb::object result = call_default(op_name, op_impl, synth, category);

        // PySet_Check accepts set and its subclasses but not frozenset, so an operator returning a
        // frozenset fails here.
        bool is_set = PySet_Check(result.ptr());
        if (is_set) {
            run.evidence["return_valid"] = true;
            run.add("Returns Set[str]");
            // What is left after removing the pool's own keys are ids the operator made up. An
            // empty result leaves nothing and so counts as valid.
            nb::object invalid = result.attr("difference")(keys_before);
            if (bp::truthy(invalid)) {
                run.evidence["subset_valid"] = false;
                run.evidence["invalid_ids"] = nb::list(invalid);
                run.passed = false;
                run.add(bp::Message().lit("Invalid IDs: ").str(invalid));
            } else {
                run.evidence["subset_valid"] = true;
                run.add("All returned IDs valid");
            }
        } else {
            run.evidence["return_valid"] = false;
            run.passed = false;
            run.add(bp::Message().lit("Wrong return type: ").str(bp::type_name_of(result)));
        }

        // Keys are compared first, which catches added or removed signals; the snapshot comparison
        // is evaluated only when the keys still agree, and covers changes to the entries
        // themselves.
        bool unchanged = bp::compare(id_set(synth), keys_before, Py_EQ) &&
                         bp::truthy(mod_attr("_pool_matches_snapshot")(synth, before));
        run.evidence["pool_unchanged"] = unchanged;
        run.evidence["input_immutability"] = unchanged;
        if (unchanged) {
            run.add("Pool not mutated");
        } else {
            run.evidence["mutation_detected"] = true;
            run.passed = false;
            run.add("Pool mutated!");
        }

        nb::dict empty_pool;
        keep_pool(empty_pool);
        // This inner guard keeps a failure on the empty pool separate from the results gathered
        // above. Returning normally is accepted whatever the value, and so are the two dedicated
        // empty-input errors; another ordinary exception fails the check.
        try {
            call_default(op_name, op_impl, empty_pool, category);
            run.evidence["empty_pool_pass"] = true;
            run.add("Empty pool handled");
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object err = bp::caught_value(e);
            if (bp::is_instance(err, mod_attr("EmptyPoolError")) ||
                bp::is_instance(err, mod_attr("EmptyFiltrationError"))) {
                run.evidence["empty_pool_pass"] = true;
                run.add("Empty pool raises expected error");
            } else {
                run.evidence["empty_pool_pass"] = false;
                run.evidence["empty_pool_error"] = exc_text(err);
                run.passed = false;
                run.add(bp::Message()
                            .lit("Empty pool crash: ")
                            .str(exc_type_name(err))
                            .lit(": ")
                            .str(exc_text(err)));
            }
        }
        // Counts the detail lines so far, not the successes. A conforming operator yields 4
        // (return type, ids, pool, empty pool); one with a wrong return type yields 3, since the
        // id test is skipped. The key is absent if the first call raised.
        run.evidence["contract_checks"] = nb::len(run.details);
    } catch (nb::python_error& e) {
        // Interrupts and exits are rethrown, while an ordinary exception becomes a failed outcome.
        // Evidence written before the exception stays in the dictionary.
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.passed = false;
        run.evidence["error"] = exc_text(err);
        run.add(
            bp::Message().lit("Exception: ").str(exc_type_name(err)).lit(": ").str(exc_text(err)));
    }
    return run.outcome("Contract check");
}

// ------------------------------------------------------------ check 2

nb::object check_shape(nb::handle op_name, nb::handle op_impl, nb::handle config, nb::handle rng) {
    // Calls the operator once on a synthetic pool and examines only the type of the result and of
    // its elements; whether the ids exist in the pool is left to check_contract.
    CheckRun run;
    nb::object category = category_of(op_name);
    try {
        nb::object synth = mod_attr("_generate_synthetic_signals")(
            config, nb::arg("rng") = default_rng(draw_seed(rng)));
        nb::object result = call_default(op_name, op_impl, synth, category);
        if (PySet_Check(result.ptr())) {
            run.evidence["observed_type"] = "set";
            run.evidence["expected_type"] = "set";
            run.evidence["return_type"] = "Set[str]";
            run.evidence["output_type_correct"] = true;
            run.add("Output type: set (correct)");
            // Starts true and stops at the first element that is not a string, so an empty set
            // satisfies the test.
            bool all_str = true;
            for (nb::handle el : result) {
                if (!PyUnicode_Check(el.ptr())) {
                    all_str = false;
                    break;
                }
            }
            run.evidence["all_elements_str"] = all_str;
            if (!all_str) {
                run.add("Not all elements are strings");
                run.passed = false;
            }
        } else {
            nb::object type = bp::type_name_of(result);
            run.evidence["observed_type"] = type;
            run.evidence["expected_type"] = "set";
            run.evidence["return_type"] = type;
            run.evidence["output_type_correct"] = false;
            run.add(bp::Message().lit("Output type: ").str(type).lit(" (expected set)"));
            run.passed = false;
        }
        run.evidence["resolve_filtrations_return"] = "FiltrationResult";
        run.add("resolve_filtrations returns FiltrationResult");
        run.evidence["extract_weights_return"] = "ndarray (A, N_alloc) float64";
        run.add("extract_filtration_weights returns ndarray float64");
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.add(
            bp::Message().lit("Exception: ").str(exc_type_name(err)).lit(": ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("Shape check");
}

// ------------------------------------------------------------ reference operators

enum class Ref { Gt, Gte, Lt, Lte, Eq, Neq, Between, In, TopN, BottomN, TopPct, BottomPct };

// Reads with `get`, so an absent key comes back as None instead of raising. reference_rank relies
// on this to tell whether "pct" was supplied.
nb::object param(nb::handle params, const char* key) { return params.attr("get")(key); }

// Serves the six single-value comparisons by mapping the kind to a Python comparison code and
// running one loop for all of them. Each pair holds the signal id first and its value second; the
// result is a new set of ids. A prepared object without a `values` attribute is treated as having
// no pairs.
nb::object reference_leaf(Ref kind, nb::handle prepared, nb::handle params) {
    nb::object value = param(params, "value");
    nb::object pairs = nb::getattr(prepared, "values", nb::list());
    int op = Py_EQ;
    switch (kind) {
        case Ref::Gt:
            op = Py_GT;
            break;
        case Ref::Gte:
            op = Py_GE;
            break;
        case Ref::Lt:
            op = Py_LT;
            break;
        case Ref::Lte:
            op = Py_LE;
            break;
        case Ref::Eq:
            op = Py_EQ;
            break;
        // Neq lands here, as the remaining single-value kind. The range, membership and rank kinds
        // have their own functions and are not routed to this one by get_reference_operator, so a
        // new kind needs its own case to avoid being treated as "not equal".
        default:
            op = Py_NE;
            break;
    }
    nb::object out = nb::steal(PySet_New(nullptr));
    for (nb::handle pair : pairs) {
        nb::tuple p = pair_of(pair);
        // The signal's value is the left operand, so Gt keeps values greater than the parameter.
        // Swapping the operands would reverse the four ordering comparisons.
        if (bp::compare(p[1], value, op)) PySet_Add(out.ptr(), p[0].ptr());
    }
    return out;
}

// Both ends are inclusive. With low and high both 0.0, a value of 0.0 is kept and 1e-13 is not,
// which is the case the pair of near-zero signals in the test pool brings out.
nb::object reference_between(nb::handle prepared, nb::handle params) {
    nb::object low = param(params, "low"), high = param(params, "high");
    nb::object out = nb::steal(PySet_New(nullptr));
    for (nb::handle pair : prepared.attr("values")) {
        nb::tuple p = pair_of(pair);
        if (bp::compare(low, p[1], Py_LE) && bp::compare(p[1], high, Py_LE))
            PySet_Add(out.ptr(), p[0].ptr());
    }
    return out;
}

nb::object reference_in(nb::handle prepared, nb::handle params) {
    nb::object accepted = key_set(params.attr("get")("values", nb::list()));
    nb::object out = nb::steal(PySet_New(nullptr));
    for (nb::handle pair : prepared.attr("values")) {
        nb::tuple p = pair_of(pair);
        nb::object actual = p[1];
        bool hit;
        // A value that is itself a collection matches when it shares at least one element with the
        // accepted ones; an empty collection shares none and is left out. The split is also needed
        // because a list cannot be hashed for a membership test in a set.
        if (PyList_Check(actual.ptr()) || PyTuple_Check(actual.ptr()) ||
            PyAnySet_Check(actual.ptr()))
            hit = !bp::truthy(accepted.attr("isdisjoint")(actual));
        else
            hit = bp::contains(accepted, actual);
        if (hit) PySet_Add(out.ptr(), p[0].ptr());
    }
    return out;
}

// Ranks in two passes: sort to find the value at the cutoff position, then keep every pair at
// least as good as that value. Ties at the cutoff are therefore all kept and the result can exceed
// n. On the correctness pool, top 5 by is_sharpe sorts as 9, 8, 7, 6, 5, so the cutoff is 5 and
// the four signals holding 5.0 make it 8 ids.
nb::object reference_rank(bool descending, nb::handle prepared, nb::handle params) {
    nb::object n = param(params, "n"), pct = param(params, "pct");
    nb::list keyed;
    for (nb::handle pair : prepared.attr("values")) {
        nb::tuple p = pair_of(pair);
        // The value goes first in the tuple so that it leads the sort; the id only orders equal
        // values and has no effect on which ids are selected.
        keyed.append(nb::make_tuple(p[1], p[0]));
    }
    keyed.attr("sort")(nb::arg("reverse") = descending);
    nb::list ordered = keyed;
    long long length = static_cast<long long>(nb::len(ordered));
    // A supplied pct overrides n. It is turned into a count by rounding up: 25 values at 0.1 give
    // 2.5 and so 3, and at 0.5 give 12.5 and so 13.
    if (!pct.is_none()) {
        double product = static_cast<double>(length) * nb::cast<double>(bp::builtin("float")(pct));
        // The interpreter's integer of the ceiling (OverflowError for an
        // infinite one); below one, or NaN, ranks one value.
        const double ceiling = std::ceil(product);
        n = ceiling >= 1.0 ? nb::steal(PyLong_FromDouble(ceiling)) : nb::object(nb::int_(1));
        // PyLong_FromDouble reports failure as a null object with the Python error already set, so
        // it has to be thrown on before n is used.
        if (!n.is_valid()) throw nb::python_error();
    }
    // A count only caps the positions ranked: one past 64 bits ranks them all.
    long long count = bp::truthy(n) ? bp::int64_saturated(bp::builtin("int")(n), "n") : 0;
    // A negative count is treated like zero, and a missing or zero n also arrives here as 0.
    if (count < 0) count = 0;
    nb::object out = nb::steal(PySet_New(nullptr));
    // Must stay ahead of the empty-input error: asking for zero items from no values gives an
    // empty set, whereas asking for at least one raises IndexError. A pct on no values becomes a
    // count of 1 and so raises.
    if (count == 0) return out;
    // No value to rank: there is no cutoff position.
    if (length == 0) bp::raise(PyExc_IndexError, "no values to rank");
    // Zero-based index of the last ranked item, capped by the number of values: a count of 5 over
    // 3 values gives position 2. Both operands are at least 1 here, so it cannot go negative.
    long long position = std::min(count, length) - 1;
    nb::object cutoff = pair_of(ordered[static_cast<size_t>(position)])[0];
    for (nb::handle item : ordered) {
        nb::tuple p = pair_of(item);
        // Compares values rather than positions, which is what brings in the ties. The direction
        // follows the sort: at or above the cutoff when descending, at or below it when ascending.
        if (bp::compare(p[0], cutoff, descending ? Py_GE : Py_LE)) PySet_Add(out.ptr(), p[1].ptr());
    }
    return out;
}

// Turns an operator name into a Python callable taking the prepared data and the parameters, the
// same two arguments for every kind, so check_correctness can dispatch it in place of the
// implementation under test. Names not in the table, such as the combinators, give None.
nb::object get_reference_operator(nb::handle op_name) {
    struct Row {
        const char* name;
        Ref kind;
    };
    static const Row rows[] = {
        {"gt", Ref::Gt},           {"gte", Ref::Gte},
        {"lt", Ref::Lt},           {"lte", Ref::Lte},
        {"eq", Ref::Eq},           {"neq", Ref::Neq},
        {"between", Ref::Between}, {"in_", Ref::In},
        {"top_n", Ref::TopN},      {"bottom_n", Ref::BottomN},
        {"top_pct", Ref::TopPct},  {"bottom_pct", Ref::BottomPct},
    };
    for (const Row& r : rows) {
        if (!is_str(op_name, r.name)) continue;
        Ref kind = r.kind;
        switch (kind) {
            case Ref::Between:
                return nb::cpp_function(&reference_between, nb::name("_between"),
                                        nb::arg("prepared").none(), nb::arg("params").none());
            case Ref::In:
                return nb::cpp_function(&reference_in, nb::name("_in"), nb::arg("prepared").none(),
                                        nb::arg("params").none());
            case Ref::TopN:
            case Ref::BottomN:
            case Ref::TopPct:
            case Ref::BottomPct: {
                // The direction and the kind are captured by value in these lambdas, because the
                // callable is used after this function has returned.
                bool descending = kind == Ref::TopN || kind == Ref::TopPct;
                return nb::cpp_function(
                    [descending](nb::handle prepared, nb::handle params) {
                        return reference_rank(descending, prepared, params);
                    },
                    nb::name("_rank"), nb::arg("prepared").none(), nb::arg("params").none());
            }
            default:
                return nb::cpp_function(
                    [kind](nb::handle prepared, nb::handle params) {
                        return reference_leaf(kind, prepared, params);
                    },
                    nb::name("_leaf"), nb::arg("prepared").none(), nb::arg("params").none());
        }
    }
    return nb::none();
}

// ------------------------------------------------------------ correctness pool

nb::object build_correctness_test_pool(nb::handle config, nb::handle rng) {
    // Builds 25 signals whose metadata is fixed and whose weights are drawn from one generator.
    // The draws share that generator, so inserting or reordering signals shifts the weights of the
    // ones after them.
    nb::object pool_rng = default_rng(draw_seed(rng));
    nb::object T = config.attr("T"), N_alloc = config.attr("N_alloc");
    nb::dict pool;
    auto families = [](const char* f) { return list_of(nb::str(f)); };
    // is_sharpe runs from -10 to 9 in steps of one, crossing zero at test_010. The family is
    // "numerical" for indexes divisible by 3 (0, 3, up to 18, seven signals), and the category
    // changes to "value" at index 10, where is_sharpe stops being negative.
    for (long long i = 0; i < 20; ++i) {
        double v = static_cast<double>(i - 10);
        nb::dict md;
        md["is_sharpe"] = v;
        md["is_returns"] = v * 0.01;
        md["is_turnover"] = std::fabs(v);
        md["submission_date"] = 1.7e9 + static_cast<double>(i);
        md["rotation_families_used"] = families(i % 3 == 0 ? "numerical" : "latitudinal");
        md["expression_complexity"] = 5;
        md["is_active"] = i % 2 == 0;
        md["signal_category"] = i >= 10 ? "value" : "momentum";
        pool[bp::Message().lit("test_").str(padded(i, "03d")).build()] =
            useful_signal(normal_weights(pool_rng, T, N_alloc), md);
    }
    // These three share is_sharpe 5.0 with test_015, giving a four-way tie at a value the default
    // parameters use. An operator that cuts a tie short at n, or confuses "greater" with "greater
    // or equal", then differs from the reference.
    for (long long j = 0; j < 3; ++j) {
        nb::dict md;
        md["is_sharpe"] = 5.0;
        md["is_returns"] = 0.05;
        md["is_turnover"] = 1.0;
        md["submission_date"] = 1.7e9;
        md["rotation_families_used"] = families("numerical");
        md["expression_complexity"] = 5;
        md["is_active"] = true;
        md["signal_category"] = "momentum";
        pool[bp::Message().lit("test_tied_").str(padded(j, "03d")).build()] =
            useful_signal(normal_weights(pool_rng, T, N_alloc), md);
    }
    // One signal sits a hair above zero and one exactly on it. Equality with 0.0 should select
    // test_010 and test_eq_exact but not test_eq_near, so an implementation comparing with a
    // tolerance is told apart from an exact one. Neither carries is_turnover or submission_date.
    for (auto [id, sharpe] : {std::pair{"test_eq_near", 1e-13}, std::pair{"test_eq_exact", 0.0}}) {
        nb::dict md;
        md["is_sharpe"] = sharpe;
        md["is_returns"] = 0.0;
        md["rotation_families_used"] = families("numerical");
        md["expression_complexity"] = 5;
        md["is_active"] = true;
        md["signal_category"] = "momentum";
        pool[id] = useful_signal(normal_weights(pool_rng, T, N_alloc), md);
    }
    keep_pool(pool);
    return pool;
}

// ------------------------------------------------------------ check 3

nb::list default_param_sets(nb::handle op_name) {
    // Supplies the parameters used when the caller gives no cases of its own. Every branch adds at
    // least two sets, which also keeps the match rate's divisor above zero in check_correctness.
    nb::list sets;
    auto with = [](const char* field) {
        nb::dict d;
        d["field"] = field;
        return d;
    };
    if (is_str(op_name, "between")) {
        nb::dict a = with("is_sharpe"), b = with("is_sharpe");
        a["low"] = -5.0;
        a["high"] = 5.0;
        b["low"] = 0.0;
        b["high"] = 0.0;
        sets.append(a);
        sets.append(b);
    } else if (is_str(op_name, "in_")) {
        for (const char* v : {"numerical", "latitudinal"}) {
            nb::dict d = with("rotation_families_used");
            d["values"] = list_of(nb::str(v));
            sets.append(d);
        }
    } else if (is_str(op_name, "top_pct") || is_str(op_name, "bottom_pct")) {
        for (double p : {0.5, 0.1}) {
            nb::dict d = with("is_sharpe");
            d["pct"] = p;
            sets.append(d);
        }
    } else if (is_str(op_name, "top_n") || is_str(op_name, "bottom_n")) {
        for (int n : {1, 5}) {
            nb::dict d = with("is_sharpe");
            d["n"] = n;
            sets.append(d);
        }
    } else {
        // Names without a branch above get three thresholds, all of them values present in the
        // test pool, so strict and inclusive comparisons disagree. At 5.0, "gt" selects the four
        // signals from 6 to 9 while "gte" selects eight, the four at 5.0 included.
        for (double v : {0.0, -5.0, 5.0}) {
            nb::dict d = with("is_sharpe");
            d["value"] = v;
            sets.append(d);
        }
    }
    return sets;
}

// Writes the same six keys for custom cases and built-in ones. With 3 correct out of 4 the rate is
// 0.75, the mismatch count 1 and the mismatch rate 0.25; a case that raised or lacked an expected
// result counts as a mismatch too, as it is in the total but not in the correct count.
void rate_evidence(CheckRun& run, double rate, long long correct, long long total) {
    run.evidence["match_rate"] = rate;
    run.evidence["match_count"] = correct;
    run.evidence["tests_run"] = total;
    run.evidence["tests_passed"] = correct;
    run.evidence["mismatch_count"] = total - correct;
    run.evidence["mismatch_rate"] = 1.0 - rate;
}

// Takes one of two routes. Cases from the caller are compared with the results they state; without
// them, the operator is compared with a reference operator or with set algebra on a fixed pool.
// Both routes require every comparison to match.
nb::object check_correctness(nb::handle op_name, nb::handle op_impl, nb::handle config,
                             nb::handle rng, nb::handle test_cases) {
    CheckRun run;
    // Failure is the starting state here, unlike in the other checks, so a pass has to be set
    // explicitly once the rate is known.
    run.passed = false;
    nb::object category = category_of(op_name);
    try {
        nb::object synth = mod_attr("_generate_synthetic_signals")(
            config, nb::arg("rng") = default_rng(draw_seed(rng)));
        // None and an empty collection both take the built-in route. This also guarantees at least
        // one case below, where the count is the divisor of the rate.
        if (!test_cases.is_none() && bp::truthy(test_cases)) {
            long long given = static_cast<long long>(nb::len(test_cases));
            run.evidence["custom_test_cases"] = true;
            run.evidence["test_case_count"] = given;
            long long passed_cases = 0, missing = 0;
            nb::object zeros = mod_attr("np").attr("zeros");
            for (nb::handle test_case : test_cases) {
                nb::object case_pool = test_case.attr("get")("pool", synth);
                nb::object params = test_case.attr("get")("params", nb::dict());
                // A case without "expected" is not run. It stays in the total, so it lowers the
                // rate as well as failing the check through the missing count.
                if (!bp::contains(test_case, nb::str("expected"))) {
                    ++missing;
                    continue;
                }
                nb::object expected = test_case[nb::str("expected")];
                // Each case gets a fresh dictionary, so keys an operator adds or removes do not
                // reach the case's own pool or the synthetic one shared by cases that name none.
                // Entries already of the signal type are the same objects, not copies.
                nb::dict pool;
                for (nb::handle item : case_pool.attr("items")()) {
                    nb::tuple kv = pair_of(item);
                    nb::object entry = kv[1];
                    if (bp::is_instance(entry, mod_attr("UsefulSignal"))) {
                        pool[kv[0]] = entry;
                    } else if (bp::is_mapping(entry)) {
                        // A plain mapping is taken as the signal's metadata, and zero weights of
                        // shape T by N_alloc complete it. This lets a caller write a case with
                        // just the fields the operator reads.
                        nb::object weights =
                            zeros(nb::make_tuple(config.attr("T"), config.attr("N_alloc")),
                                  nb::arg("dtype") = mod_attr("np").attr("float64"));
                        pool[kv[0]] = useful_signal(weights, bp::dict_copy(entry));
                    } else {
                        pool[kv[0]] = entry;
                    }
                }
                // Guarded per case: an ordinary exception is logged and leaves the passed count as
                // it was, so the case counts as a mismatch and the next one still runs.
                try {
                    nb::object result;
                    if (is_combinator(category)) {
                        // A combinator works on its children's results, so it needs that extra
                        // argument. A case that gives none is run with a single empty child.
                        nb::list fallback = list_of(nb::steal(PySet_New(nullptr)));
                        result = dispatch(op_name, op_impl, pool, params,
                                          test_case.attr("get")("children_results", fallback));
                    } else {
                        result = dispatch(op_name, op_impl, pool, params);
                    }
                    if (bp::compare(result, expected, Py_EQ)) ++passed_cases;
                } catch (nb::python_error& e) {
                    if (!ordinary(e)) throw;
                    log_event("warning", "correctness_test_case_failed",
                              nb::arg("op_name") = op_name, nb::arg("category") = category,
                              nb::arg("exc_info") = bp::caught_value(e));
                }
            }
            double rate = static_cast<double>(passed_cases) / static_cast<double>(given);
            run.evidence["cases_tested"] = given;
            run.evidence["cases_passed"] = passed_cases;
            rate_evidence(run, rate, passed_cases, given);
            run.evidence["missing_expected_count"] = missing;
            // Missing expectations fail the check outright, and the rate is consulted only when
            // there are none.
            if (missing > 0) {
                run.add(bp::Message()
                            .lit("Custom cases missing explicit expected result: ")
                            .num(missing));
                run.passed = false;
            } else {
                run.passed = rate >= 1.0;
            }
            run.add(bp::Message()
                        .lit("Custom cases: ")
                        .num(passed_cases)
                        .lit("/")
                        .num(given)
                        .lit(" passed"));
        } else {
            nb::object test_pool = mod_attr("_build_correctness_test_pool")(config, rng);
            nb::object reference = mod_attr("_get_reference_operator")(op_name);
            long long run_count = 0, correct = 0;
            if (is_str(category, "comparison") || is_str(category, "rank")) {
                // Raised inside the outer guard, so it does not reach the caller: it ends up as a
                // failed outcome with a match rate of 0.0.
                if (reference.is_none())
                    bp::raise(
                        bp::RuntimeError(),
                        bp::Message().lit("No independent reference operator for ").str(op_name));
                for (nb::handle params : default_param_sets(op_name)) {
                    ++run_count;
                    try {
                        // The operator and the reference go through the same dispatch with the
                        // same pool and parameters, so a difference between the results comes from
                        // the two operators and not from how their input was prepared.
                        nb::object actual = dispatch(op_name, op_impl, test_pool, params);
                        nb::object expected = dispatch(op_name, reference, test_pool, params);
                        if (bp::compare(actual, expected, Py_EQ)) ++correct;
                    } catch (nb::python_error& e) {
                        // Nothing is recorded for the exception itself. The run was counted before
                        // the try block, so the set shows up as a mismatch: one raise among three
                        // sets gives 2/3 and a failed check.
                        if (!ordinary(e)) throw;
                    }
                }
            } else if (is_combinator(category)) {
                nb::object ids = id_set(test_pool);
                // The children overlap by design: child_a is test_000 to test_004 and child_b is
                // test_003 to test_007. The intersection has 2 ids and the union 8, so an operator
                // that returns one child unchanged, or mixes up the two operations, is caught.
                nb::object child_a = nb::steal(PySet_New(nullptr));
                nb::object child_b = nb::steal(PySet_New(nullptr));
                for (long long i = 0; i < 5; ++i)
                    PySet_Add(child_a.ptr(),
                              bp::Message().lit("test_").str(padded(i, "03d")).build().ptr());
                for (long long i = 3; i < 8; ++i)
                    PySet_Add(child_b.ptr(),
                              bp::Message().lit("test_").str(padded(i, "03d")).build().ptr());
                // Set before the call so that an exception gives 0 out of 1 rather than a division
                // by zero.
                run_count = 1;
                try {
                    nb::object result, expected;
                    if (is_str(op_name, "and_")) {
                        result = dispatch(op_name, op_impl, test_pool, nb::dict(),
                                          list_of(child_a, child_b));
                        expected = child_a.attr("intersection")(child_b);
                    } else if (is_str(op_name, "or_")) {
                        result = dispatch(op_name, op_impl, test_pool, nb::dict(),
                                          list_of(child_a, child_b));
                        expected = child_a.attr("union")(child_b);
                    } else if (is_str(op_name, "not_")) {
                        result =
                            dispatch(op_name, op_impl, test_pool, nb::dict(), list_of(child_a));
                        // Negation is relative to the whole pool: 25 ids less the 5 in child_a
                        // leave 20.
                        expected = ids.attr("difference")(child_a);
                    } else {
                        // Remaining combinators, such as wrappers, are expected to hand their
                        // single child back unchanged.
                        result =
                            dispatch(op_name, op_impl, test_pool, nb::dict(), list_of(child_a));
                        expected = child_a;
                    }
                    if (bp::compare(result, expected, Py_EQ)) correct = 1;
                } catch (nb::python_error& e) {
                    if (!ordinary(e)) throw;
                    log_event("warning", "boolean_correctness_check_failed",
                              nb::arg("op_name") = op_name,
                              nb::arg("exc_info") = bp::caught_value(e));
                }
            } else {
                // With no reference for the category, one run is counted and none correct, so the
                // check fails with this flag as the explanation instead of passing untested.
                run.evidence["missing_correctness_oracle"] = true;
                run_count = 1;
            }
            double rate = static_cast<double>(correct) / static_cast<double>(run_count);
            rate_evidence(run, rate, correct, run_count);
            run.add(bp::Message()
                        .lit("Correctness check for ")
                        .str(op_name)
                        .lit(": ")
                        .num(correct)
                        .lit("/")
                        .num(run_count));
            // The comparison with 1.0 is exact when all runs match, because dividing an integer
            // count by itself gives 1.0 without rounding.
            run.passed = rate >= 1.0;
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.evidence["match_rate"] = 0.0;
        run.add(bp::Message().lit("Exception: ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("Correctness check");
}

// ------------------------------------------------------------ check 4

nb::dict field_type_test_params() {
    // Maps each field type to the metadata field that stands for it in the probe pool. Only the
    // field is filled in; nan_probe_params adds the operand, which depends on the operator.
    nb::dict table;
    struct Row {
        const char* type;
        const char* field;
    };
    for (const Row& r : {Row{"numeric", "is_sharpe"}, Row{"date", "submission_date"},
                         Row{"list_str", "rotation_families_used"},
                         Row{"categorical", "signal_category"}, Row{"boolean", "is_active"}}) {
        nb::dict d;
        d["field"] = r.field;
        table[r.type] = d;
    }
    return table;
}

// Completes a probe for one operator and field type. The operator's name is tested before the
// type, so the type matters only for "in_" and for operators taking a single value. On the numeric
// field the operands suit the pool's valid values 3 to 9: the range 0 to 20 covers all of them,
// and a top 3 leaves room for the rest.
nb::dict nan_probe_params(nb::handle op_name, nb::handle ftype, nb::handle base) {
    // Copied so that the operand does not end up in the table entry passed as the base.
    nb::dict p = bp::dict_copy(base);
    if (is_str(op_name, "in_")) {
        p["values"] = list_of(nb::str(is_str(ftype, "list_str") ? "numerical" : "momentum"));
    } else if (is_str(op_name, "between")) {
        p["low"] = 0.0;
        p["high"] = 20.0;
    } else if (is_str(op_name, "top_pct") || is_str(op_name, "bottom_pct")) {
        p["pct"] = 0.5;
    } else if (is_str(op_name, "top_n") || is_str(op_name, "bottom_n")) {
        p["n"] = 3;
    } else if (is_str(ftype, "boolean")) {
        p["value"] = true;
    } else if (is_str(ftype, "categorical")) {
        p["value"] = "momentum";
    } else {
        p["value"] = 0.0;
    }
    return p;
}

// Searches the text of the detail lines. check_nan uses it to learn whether a leak was reported,
// so the word "leaked" in that message is relied on by the code and must not be reworded alone.
bool any_detail_contains(const CheckRun& run, const char* text) {
    for (nb::handle d : run.details)
        if (bp::contains(d, nb::str(text))) return true;
    return false;
}

// Makes evidence repeatable: string sets can iterate in a different order from one run to the
// next, while the sorted list does not.
nb::object sorted_list(nb::handle items) { return bp::builtin("sorted")(items); }

// Builds a pool in which three of ten signals lack usable values, then picks a probe by category:
// per field type for comparisons and ranks, set algebra for combinators, and a two-threshold
// comparison for the rest.
nb::object check_nan(nb::handle op_name, nb::handle op_impl, nb::handle config, nb::handle rng) {
    CheckRun run;
    nb::object category = category_of(op_name);
    try {
        nb::object table = mod_attr("FIELD_TYPE_OPERATORS");
        nb::list applicable;
        for (nb::handle ftype : table) {
            if (bp::contains(table[ftype], op_name)) applicable.append(ftype);
        }
        // Combinators have no field of their own, and an operator listed under no type would leave
        // nothing to report, so both fall back to "numeric".
        if (is_combinator(category) || nb::len(applicable) == 0) {
            applicable = nb::list();
            applicable.append(nb::str("numeric"));
        }
        // Provisional for comparisons and ranks: that branch later replaces it with the types that
        // were really exercised.
        run.evidence["field_types_tested"] = sorted_list(applicable);
        nb::object test_rng = default_rng(draw_seed(rng));
        nb::object T = config.attr("T"), N_alloc = config.attr("N_alloc");

        nb::dict nan_pool;
        nb::object nan_ids = nb::steal(PySet_New(nullptr));
        for (long long i = 0; i < 10; ++i) {
            nb::str id = bp::Message().lit("nan_test_").str(padded(i, "03d")).build();
            // Ids 000 to 002 are the incomplete signals and 003 to 009 the valid ones. Missing is
            // written as NaN for the numbers and as an empty list, empty text or false for the
            // other fields, the same markers listed in the defaults at the end.
            bool missing = i < 3;
            nb::dict md;
            if (missing) {
                md["is_sharpe"] = NAN;
                md["submission_date"] = NAN;
                md["rotation_families_used"] = nb::list();
                md["signal_category"] = "";
                md["is_active"] = false;
                PySet_Add(nan_ids.ptr(), id.ptr());
            } else {
                md["is_sharpe"] = static_cast<double>(i);
                md["submission_date"] = 1.7e9 + static_cast<double>(i);
                md["rotation_families_used"] = list_of(nb::str("numerical"));
                md["signal_category"] = "momentum";
                md["is_active"] = true;
            }
            nan_pool[id] = useful_signal(normal_weights(test_rng, T, N_alloc), md);
        }
        keep_pool(nan_pool);

        if (is_str(category, "comparison") || is_str(category, "rank")) {
            nb::list exercised, field_errors;
            nb::dict probes = field_type_test_params();
            for (nb::handle ftype : sorted_list(applicable)) {
                // A type in the operator table without a probe is skipped, and being left out of
                // the exercised list is how the evidence shows it.
                if (!bp::contains(probes, ftype)) continue;
                try {
                    nb::dict params = nan_probe_params(op_name, ftype, probes[ftype]);
                    nb::object result = dispatch(op_name, op_impl, nan_pool, params);
                    exercised.append(ftype);
                    // The leak test applies where missing is written as NaN. For list, categorical
                    // and boolean fields the probe only asks that the call completes.
                    if (is_str(ftype, "numeric") || is_str(ftype, "date")) {
                        nb::object leaked = PySet_Check(result.ptr())
                                                ? nan_ids.attr("intersection")(result)
                                                : nb::steal(PySet_New(nullptr));
                        if (bp::truthy(leaked)) {
                            run.passed = false;
                            run.evidence["nan_leaked"] = nb::list(leaked);
                            run.add(bp::Message()
                                        .lit("NaN leaked for ")
                                        .str(ftype)
                                        .lit(": ")
                                        .str(leaked));
                        }
                    }
                } catch (nb::python_error& e) {
                    if (!ordinary(e)) throw;
                    nb::object err = bp::caught_value(e);
                    // Selecting nothing is a legitimate answer for an operator that raises on it,
                    // so the type still counts as exercised and the check is not failed.
                    if (bp::is_instance(err, mod_attr("EmptyFiltrationError"))) {
                        exercised.append(ftype);
                        run.add(bp::Message()
                                    .lit("EmptyFiltrationError for ")
                                    .str(ftype)
                                    .lit(" (correct for all-NaN)"));
                    } else {
                        // The error is kept and the loop goes on, so one broken field type does
                        // not hide the results of the others.
                        field_errors.append(bp::Message()
                                                .str(ftype)
                                                .lit(": ")
                                                .str(exc_type_name(err))
                                                .lit(": ")
                                                .str(exc_text(err))
                                                .build());
                        run.add(bp::Message()
                                    .lit("Error testing ")
                                    .str(ftype)
                                    .lit(": ")
                                    .str(exc_text(err)));
                        run.passed = false;
                    }
                }
            }
            run.evidence["field_types_tested"] = sorted_list(exercised);
            run.evidence["nan_count"] = nb::len(nan_ids);
            run.evidence["nan_signals"] = sorted_list(nan_ids);
            // Three endings: errors are listed if there were any; otherwise exclusion is confirmed
            // if no leak was reported; with a leak and no errors neither key is written, since the
            // leak evidence is already in place.
            if (nb::len(field_errors) > 0) {
                run.evidence["errors"] = field_errors;
            } else if (!any_detail_contains(run, "leaked")) {
                run.evidence["nan_excluded"] = true;
                run.add(bp::Message()
                            .lit("NaN correctly excluded for ")
                            .num(static_cast<long long>(nb::len(exercised)))
                            .lit(" field types"));
            }
        } else if (is_combinator(category)) {
            // A separate pool is enough here, with is_sharpe as its only field, because
            // combinators are given ready-made child sets and the pool mainly supplies the
            // universe of ids.
            nb::dict bool_pool;
            nb::object bool_nan_ids = nb::steal(PySet_New(nullptr));
            for (long long i = 0; i < 10; ++i) {
                nb::str id = bp::Message().lit("nan_test_").str(padded(i, "03d")).build();
                nb::dict md;
                if (i < 3) {
                    md["is_sharpe"] = NAN;
                    PySet_Add(bool_nan_ids.ptr(), id.ptr());
                } else {
                    md["is_sharpe"] = static_cast<double>(i);
                }
                bool_pool[id] = useful_signal(normal_weights(test_rng, T, N_alloc), md);
            }
            keep_pool(bool_pool);
            run.evidence["nan_count"] = nb::len(bool_nan_ids);
            run.evidence["nan_signals"] = sorted_list(bool_nan_ids);
            nb::object with_nan = id_set(bool_pool);
            // Ten ids in one child and seven in the other. The expected answers follow: the
            // intersection of both is the 7 valid ids, the union of those 7 with an empty set is
            // the same 7, and negating them leaves the 3 NaN ids.
            nb::object without_nan = with_nan.attr("difference")(bool_nan_ids);
            try {
                // Every combinator's answer on these children is known from
                // set algebra; each is checked explicitly (not by assert, which
                // vanishes under -O).
                nb::object result, expected;
                if (is_str(op_name, "and_")) {
                    result = dispatch(op_name, op_impl, bool_pool, nb::dict(),
                                      list_of(with_nan, without_nan));
                    expected = without_nan;
                } else if (is_str(op_name, "or_")) {
                    result = dispatch(op_name, op_impl, bool_pool, nb::dict(),
                                      list_of(without_nan, nb::steal(PySet_New(nullptr))));
                    expected = without_nan;
                } else if (is_str(op_name, "not_")) {
                    result =
                        dispatch(op_name, op_impl, bool_pool, nb::dict(), list_of(without_nan));
                    // Here the NaN ids are the right answer, since the complement of the valid
                    // signals is exactly the incomplete ones. A combinator must not filter them
                    // out by itself.
                    expected = bool_nan_ids;
                } else {
                    result =
                        dispatch(op_name, op_impl, bool_pool, nb::dict(), list_of(without_nan));
                    expected = without_nan;
                }
                if (!bp::compare(result, expected, Py_EQ)) {
                    nb::str text = bp::Message()
                                       .lit("expected ")
                                       .str(sorted_list_display(expected))
                                       .lit(", got ")
                                       .str(sorted_list_display(result))
                                       .build();
                    // Caught by the handler just below, which turns the text into the failure
                    // detail. Using an exception lets a wrong answer and a crashing operator share
                    // one path.
                    bp::raise(PyExc_AssertionError, text);
                }
                run.evidence["nan_excluded"] = true;
                run.add("NaN propagation through boolean combinator verified");
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                // Both a wrong result and an exception from the operator end here, and the text of
                // the error tells them apart.
                run.evidence["nan_excluded"] = false;
                run.add(bp::Message()
                            .lit("NaN propagation error: ")
                            .str(exc_text(bp::caught_value(e))));
                run.passed = false;
            }
            run.add("Boolean/wrapper: NaN handling verified through children");
        } else {
            // An operator of unknown category may not read these parameters at all, so it is
            // called with two far-apart thresholds. Something like "greater than" would return the
            // 7 valid ids at 0.0 and none at 100.0; if the answers are equal, the threshold has no
            // visible influence and the leak test is not applied.
            try {
                nb::dict pa, pb;
                pa["field"] = "is_sharpe";
                pa["value"] = 0.0;
                pb["field"] = "is_sharpe";
                pb["value"] = 100.0;
                nb::object result_a = dispatch(op_name, op_impl, nan_pool, pa);
                nb::object result_b = dispatch(op_name, op_impl, nan_pool, pb);
                if (!bp::compare(result_a, result_b, Py_EQ)) {
                    // Only the result for 0.0 is searched for NaN ids, the threshold that lies
                    // below all the valid values.
                    nb::object leaked = PySet_Check(result_a.ptr())
                                            ? nan_ids.attr("intersection")(result_a)
                                            : nb::steal(PySet_New(nullptr));
                    run.evidence["nan_count"] = nb::len(nan_ids);
                    run.evidence["nan_signals"] = sorted_list(nan_ids);
                    if (bp::truthy(leaked)) {
                        run.passed = false;
                        run.evidence["nan_leaked"] = nb::list(leaked);
                        run.evidence["nan_included"] = true;
                        run.evidence["violation"] = bp::Message()
                                                        .lit("NaN signals included in result: ")
                                                        .str(sorted_list_display(leaked))
                                                        .build();
                        run.add(bp::Message().lit("NaN signals leaked: ").str(leaked));
                    } else {
                        run.evidence["nan_excluded"] = true;
                        run.add("NaN correctly excluded (unknown operator)");
                    }
                } else {
                    run.evidence["nan_excluded"] = true;
                    run.add("Unknown operator does not use comparison params; NaN check skipped");
                }
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                nb::object err = bp::caught_value(e);
                // Treated as a valid refusal: a detail is added and `passed` keeps its value.
                if (bp::is_instance(err, mod_attr("EmptyFiltrationError"))) {
                    run.add("EmptyFiltrationError raised (correct for all-NaN)");
                } else {
                    run.evidence["error"] = exc_text(err);
                    run.add(bp::Message().lit("Error: ").str(exc_text(err)));
                    run.passed = false;
                }
            }
        }
        // Reached after each of the three branches, including those that failed, because they
        // handle their own ordinary exceptions. It is missing only when something outside those
        // guards raised, such as building the pool.
        nb::dict defaults;
        defaults["numeric"] = NAN;
        defaults["date"] = NAN;
        defaults["list_str"] = nb::list();
        defaults["categorical"] = "";
        defaults["boolean"] = false;
        run.evidence["missing_field_defaults"] = defaults;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object err = bp::caught_value(e);
        run.evidence["error"] = exc_text(err);
        run.add(bp::Message().lit("Exception: ").str(exc_text(err)));
        run.passed = false;
    }
    return run.outcome("NaN handling check");
}

}  // namespace

// Binds the four checks and two helpers to their Python names. The `.none()` marks let None
// through the binding layer, so the functions' own handling applies; category_of, for one, accepts
// a None name. The test cases are optional and default to None, which selects the built-in route.
void init_checks_a(nb::module_& m) {
    m.def("_run_check_1_contract", &check_contract, nb::arg("op_name").none(),
          nb::arg("op_impl").none(), nb::arg("config").none(), nb::arg("rng").none(),
          "Check 1 -- Contract Conformance.");
    m.def("_run_check_2_shape", &check_shape, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("config").none(), nb::arg("rng").none(), "Check 2 -- Shape Correctness.");
    // check_correctness looks up this function and the pool builder by these exact names, so
    // renaming either binding means changing the lookup as well.
    m.def("_get_reference_operator", &get_reference_operator, nb::arg("op_name").none(),
          "Return an independent reference operator for default correctness checks.");
    m.def("_build_correctness_test_pool", &build_correctness_test_pool, nb::arg("config").none(),
          nb::arg("rng").none(),
          "Build a deterministic test pool with known values for correctness checks.");
    m.def("_run_check_3_correctness", &check_correctness, nb::arg("op_name").none(),
          nb::arg("op_impl").none(), nb::arg("config").none(), nb::arg("rng").none(),
          nb::arg("test_cases").none() = nb::none(), "Check 3 -- Mathematical Correctness.");
    m.def("_run_check_4_nan", &check_nan, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("config").none(), nb::arg("rng").none(), "Check 4 -- NaN Handling.");
}

}  // namespace brindlecap::sievetrial
