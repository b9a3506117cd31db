"""The eight acceptance checks: each accepts the package's own operators and
rejects a broken operator of the kind it exists to catch."""
import math
import threading
import time

import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions import trialkit as tk
from brindlecap.functions.filtrations import BUILTIN_FILTRATIONS
from brindlecap.functions.filtrations import comparison, rank
from brindlecap.functions.filtrations.combinators import (
    _builtin_and_, _builtin_filtration, _builtin_not_, _builtin_or_)

from .test_pipeline import config as pipeline_config, mock_signals

BUILTINS = sorted(BUILTIN_FILTRATIONS)


def impl(name):
    import importlib
    module, attr = BUILTIN_FILTRATIONS[name]
    return getattr(importlib.import_module(module), attr)


def cfg(**kw):
    base = dict(T=3, N_alloc=2, N_signals=20, N_trials=10, speed_small_T=20, speed_small_N=10,
                speed_large_T=20, speed_large_N=20)
    base.update(kw)
    return st.FiltrationEvaluationConfig(**base)


def rng(seed=5):
    return np.random.default_rng(seed)


RUNNERS = {n: getattr(st, st._CHECK_RUNNERS[n].__name__) for n in range(1, 9)}


@pytest.mark.parametrize("number", range(1, 9))
@pytest.mark.parametrize("name", BUILTINS)
def test_builtins_pass_every_check(name, number):
    out = RUNNERS[number](name, impl(name), cfg(), rng())
    assert out.status == "pass", (out.details, out.evidence)


def test_pipeline_accepts_every_builtin(store):
    # 20 signals: a tenth of the pool is a whole number of signals, so the
    # bias check measures the rank operators without rounding.
    res = st._evaluate(pipeline_config(mock_signals=mock_signals(20)), [], store)
    assert sorted(res.operator_results) == BUILTINS
    for name, r in res.operator_results.items():
        assert r.accepted, (name, {k: v.details for k, v in r.checks.items() if v.status != "pass"})
    assert st._pool_keeper == []


def test_checks_refuse_a_non_text_name():
    for number in (1, 2, 3, 4, 5, 6, 7):
        with pytest.raises(TypeError):
            RUNNERS[number](5, len, cfg(), rng())
    out = RUNNERS[8](5, len, cfg(), rng())
    assert out.status == "fail" and out.details.startswith("Speed check error: ")
    assert out.evidence["exception_type"] == "TypeError"


# ----------------------------------------------------------------- check 1

def test_contract_passes_with_expected_details():
    out = st._run_check_1_contract("and_", _builtin_and_, cfg(), rng())
    assert out.details == ("Returns Set[str]; All returned IDs valid; Pool not mutated; "
                           "Empty pool handled")
    assert out.evidence["contract_checks"] == 4
    out = st._run_check_1_contract("gt", comparison._builtin_gt, cfg(), rng())
    assert out.details.endswith("Empty pool raises expected error")


def test_contract_rejects_an_operator_that_mutates_its_pool():
    def in_that_writes(prepared, params):
        for sid, families in prepared.values:
            families.append("tampered")
        return comparison._builtin_in_(prepared, params)

    out = st._run_check_1_contract("in_", in_that_writes, cfg(), rng())
    assert out.status == "fail" and "Pool mutated!" in out.details
    assert out.evidence["mutation_detected"] is True and "empty_pool_pass" in out.evidence


@pytest.mark.parametrize("op, detail", [
    (lambda k, p, c: {"ghost"}, "Exception: FiltrationSubsetError: Operator returned IDs not in "
                                "pool: ['ghost']"),
    (lambda k, p, c: (_ for _ in ()).throw(ValueError("nope")), "Exception: ValueError: nope"),
])
def test_contract_rejects_bad_results(op, detail):
    out = st._run_check_1_contract("or_", op, cfg(), rng())
    assert out.status == "fail" and out.details == detail and list(out.evidence) == ["error"]


def test_contract_rejects_a_crash_on_the_empty_pool():
    def fragile(keys, params, children):
        if not keys:
            raise ZeroDivisionError("empty")
        return set(children[0])

    out = st._run_check_1_contract("filtration", fragile, cfg(), rng())
    assert out.status == "fail"
    assert out.details.endswith("Empty pool crash: ZeroDivisionError: empty")
    assert out.evidence["empty_pool_error"] == "empty"


# ----------------------------------------------------------------- check 2

def test_shape_pass_details():
    out = st._run_check_2_shape("gt", comparison._builtin_gt, cfg(), rng())
    assert out.details == ("Output type: set (correct); resolve_filtrations returns "
                           "FiltrationResult; extract_filtration_weights returns ndarray float64")
    assert out.evidence["all_elements_str"] is True


def test_shape_rejects_non_string_ids(monkeypatch):
    out = st._run_check_2_shape("gt", lambda f, p: [1, 2], cfg(), rng())
    assert out.status == "fail" and out.details.startswith("Exception: FiltrationSubsetError: ")
    # a set with a non-string that reaches the check (validation replaced)
    monkeypatch.setattr(st, "_postprocess_result", lambda r, k: r)
    out = st._run_check_2_shape("gt", lambda f, p: {"a", 3}, cfg(), rng())
    assert out.status == "fail" and out.evidence["all_elements_str"] is False
    assert out.details.split("; ")[1] == "Not all elements are strings"
    out = st._run_check_2_shape("gt", lambda f, p: ["a"], cfg(), rng())
    assert out.details.startswith("Output type: list (expected set)")
    assert out.evidence["observed_type"] == "list"


# ----------------------------------------------------------------- check 3

def test_reference_operators():
    assert st._get_reference_operator("and_") is None
    assert st._get_reference_operator("IN_") is None and st._get_reference_operator("in") is None
    pool = st._build_correctness_test_pool(cfg(), rng())
    assert list(pool)[20:] == ["test_tied_000", "test_tied_001", "test_tied_002",
                               "test_eq_near", "test_eq_exact"]
    sizes = {("gt", 0.0): 13, ("gte", -5.0): 20, ("lt", -5.0): 5, ("lte", 5.0): 21,
             ("eq", 0.0): 2, ("neq", 5.0): 21}
    for (name, value), size in sizes.items():
        r = st._dispatch_op(name, st._get_reference_operator(name), pool,
                            {"field": "is_sharpe", "value": value})
        assert len(r) == size, name
    top5 = st._dispatch_op("top_n", st._get_reference_operator("top_n"), pool,
                           {"field": "is_sharpe", "n": 5})
    assert len(top5) == 8
    pf = st.PreparedField([(f"x{i}", v) for i, v in enumerate(range(25))], "v", "numeric", set(), 0)
    r = st._get_reference_operator("top_pct")
    assert len(r(pf, {"pct": 0.5})) == 13 and len(r(pf, {"pct": 0.1})) == 3
    assert len(r(pf, {"pct": 0.01})) == 1 and r(pf, {}) == set() and r(pf, {"n": -2}) == set()
    assert len(st._get_reference_operator("top_n")(pf, {"n": 2.9})) == 2
    assert st._get_reference_operator("gt")(object(), {"value": 1}) == set()


def test_correctness_rejects_tolerant_eq_and_tie_dropping_top_n():
    def sloppy_eq(prepared, params):
        return {s for s, v in prepared.values if abs(v - params["value"]) < 1e-9}

    out = st._run_check_3_correctness("eq", sloppy_eq, cfg(), rng())
    assert out.status == "fail" and out.details == "Correctness check for eq: 2/3"

    def exact_top_n(prepared, params):
        ranked = sorted(prepared.values, key=lambda p: p[1], reverse=True)
        return {s for s, _ in ranked[:params["n"]]}

    out = st._run_check_3_correctness("top_n", exact_top_n, cfg(), rng())
    assert out.details == "Correctness check for top_n: 1/2" and out.evidence["mismatch_count"] == 1


def test_correctness_combinators_and_unknown():
    out = st._run_check_3_correctness("not_", _builtin_not_, cfg(), rng())
    assert out.status == "pass"
    out = st._run_check_3_correctness("not_", lambda k, p, c: set(c[0]), cfg(), rng())
    assert out.status == "fail"
    called = []
    out = st._run_check_3_correctness("custom", lambda *a: called.append(a), cfg(), rng())
    assert out.details == "Correctness check for custom: 0/1" and called == []
    assert out.evidence["missing_correctness_oracle"] is True and out.evidence["tests_run"] == 1


def test_correctness_custom_cases():
    cases = [
        {"pool": {"a": {"v": 1.0}, "b": {"v": 3.0}}, "params": {"field": "v", "value": 2.0},
         "expected": {"b"}},
        {"pool": {"a": {"v": 1.0}}, "params": {"field": "v", "value": 0.0}, "expected": ["a"]},
        {"pool": {"a": {"v": 1.0}}, "params": {"field": "v", "value": 0.0}},
    ]
    out = st._run_check_3_correctness("gt", comparison._builtin_gt, cfg(), rng(), test_cases=cases)
    assert out.status == "fail"
    assert out.details == ("Custom cases missing explicit expected result: 1; "
                           "Custom cases: 1/3 passed")
    assert out.evidence["missing_expected_count"] == 1 and out.evidence["cases_passed"] == 1
    out = st._run_check_3_correctness("gt", comparison._builtin_gt, cfg(), rng(),
                                      test_cases=cases[:1])
    assert out.status == "pass" and out.evidence["match_rate"] == 1.0
    out = st._run_check_3_correctness("gt", comparison._builtin_gt, cfg(), rng(), test_cases=[[1]])
    assert out.status == "fail" and out.details.startswith("Exception: ")
    assert out.evidence["match_rate"] == 0.0


def test_correctness_generator_draws():
    r = rng(9)
    st._run_check_3_correctness("gt", comparison._builtin_gt, cfg(), r)
    ref = rng(9)
    ref.integers(0, 2**31, size=2)
    assert r.integers(0, 100) == ref.integers(0, 100)


# ----------------------------------------------------------------- check 4

def test_nan_check_rejects_a_leaking_operator():
    out = st._run_check_4_nan("gt", lambda f, p: set(f.pool_keys), cfg(), rng())
    assert out.status == "fail" and "nan_excluded" not in out.evidence
    assert sorted(out.evidence["nan_leaked"]) == ["nan_test_000", "nan_test_001", "nan_test_002"]
    assert any(d.startswith("NaN leaked for ") for d in out.details.split("; "))


def test_nan_check_pass_evidence_and_empty_filtration():
    out = st._run_check_4_nan("gt", comparison._builtin_gt, cfg(), rng())
    assert out.evidence["field_types_tested"] == ["date", "numeric"]
    assert out.evidence["nan_signals"] == ["nan_test_000", "nan_test_001", "nan_test_002"]
    assert out.details.endswith("NaN correctly excluded for 2 field types")

    def none_pass(prepared, params):
        raise st.EmptyFiltrationError("none")

    out = st._run_check_4_nan("eq", none_pass, cfg(), rng())
    assert out.status == "pass" and out.details.endswith("NaN correctly excluded for 4 field types")


def test_nan_check_field_errors():
    def date_hater(prepared, params):
        if prepared.field_type == "date":
            raise ValueError("no dates")
        return comparison._builtin_gt(prepared, params)

    out = st._run_check_4_nan("gt", date_hater, cfg(), rng())
    assert out.status == "fail" and out.evidence["errors"] == ["date: ValueError: no dates"]


@pytest.mark.parametrize("name, broken", [
    ("and_", _builtin_or_),
    ("or_", lambda k, p, c: set(k)),
    ("not_", lambda k, p, c: set(c[0])),
    ("filtration", lambda k, p, c: set(k)),
])
def test_nan_check_rejects_wrong_combinators(name, broken):
    # A combinator whose answer on the missing-value children is wrong fails
    # the check; it is tested explicitly, not by an assert that -O removes.
    good = st._run_check_4_nan(name, impl(name), cfg(), rng())
    assert good.status == "pass" and good.evidence["nan_excluded"] is True
    out = st._run_check_4_nan(name, broken, cfg(), rng())
    assert out.status == "fail" and out.evidence["nan_excluded"] is False
    parts = out.details.split("; ")
    assert parts[0].startswith("NaN propagation error: expected ")
    assert parts[-1] == "Boolean/wrapper: NaN handling verified through children"


def test_nan_check_unknown_operator():
    out = st._run_check_4_nan("custom", lambda f, p: {"nan_test_005"}, cfg(), rng())
    assert out.details == "Unknown operator does not use comparison params; NaN check skipped"

    def leaky(prepared, params):
        return {"nan_test_002"} if params["value"] == 0.0 else set()

    out = st._run_check_4_nan("custom", leaky, cfg(), rng())
    assert out.status == "fail" and out.evidence["nan_included"] is True
    assert out.evidence["violation"] == "NaN signals included in result: ['nan_test_002']"


# ----------------------------------------------------------------- check 5

def test_determinism_rejects_a_stateful_operator():
    calls = []

    def drifting(prepared, params):
        calls.append(1)
        keep = len(calls) % 2
        return {s for s, v in prepared.values if v > params["value"]} if keep else set()

    out = st._run_check_5_determinism("gt", drifting, cfg(), rng())
    assert out.status == "fail" and out.evidence["deterministic"] is False
    assert out.details.startswith("Results differ between identical runs")


def test_determinism_rejects_thread_dependent_answers():
    main = threading.main_thread()

    def thread_bound(prepared, params):
        if threading.current_thread() is main:
            return comparison._builtin_gt(prepared, params)
        return set()

    out = st._run_check_5_determinism("gt", thread_bound, cfg(), rng())
    assert out.status == "fail" and out.evidence["parallel_safety"] is False
    assert out.details == ("Two runs produced identical results; "
                           "Parallel independent-instance replay diverged")


def test_determinism_ignores_rng_and_error_path():
    r = rng(1)
    state = r.bit_generator.state
    assert st._run_check_5_determinism("gt", comparison._builtin_gt, cfg(), r).status == "pass"
    assert r.bit_generator.state == state
    out = st._run_check_5_determinism("gt", lambda f, p: 1 / 0, cfg(), r)
    assert list(out.evidence) == ["error"] and out.details == "Exception: division by zero"


# ----------------------------------------------------------------- check 6

def test_boundary_rejects_an_operator_that_breaks_on_extremes():
    def overflow(prepared, params):
        if any(v > 1e300 for _, v in prepared.values):
            raise OverflowError("too big")
        return comparison._builtin_gt(prepared, params)

    out = st._run_check_6_boundary_family("gt", overflow, cfg(), rng())
    assert out.status == "fail" and out.evidence["boundary_conditions"]["BC-04"] == "fail: too big"
    assert out.details == "Boundary conditions: 7/8 passed"


@pytest.mark.parametrize("name, broken, case", [
    # the operator under test is exercised at the boundary, not a built-in
    ("gt", comparison._builtin_gte, "BC-06"),
    ("between", lambda f, p: {s for s, v in f.values if p["low"] < v < p["high"]}, "BC-06"),
    ("top_pct", lambda f, p: {s for s, v in f.values[: int(len(f.values) * p["pct"]) - 1]},
     "BC-07"),
    ("top_n", lambda f, p: {s for s, v in f.values[: min(p["n"], 2)]}, "BC-08"),
])
def test_boundary_cases_exercise_the_operator_under_test(name, broken, case):
    assert st._run_check_6_boundary_family(name, impl(name), cfg(), rng()).status == "pass"
    out = st._run_check_6_boundary_family(name, broken, cfg(), rng())
    assert out.status == "fail"
    assert out.evidence["boundary_conditions"][case].startswith("fail: expected ")


def test_boundary_zero_row_weights_reach_the_operator():
    def needs_rows(prepared, params):
        return comparison._builtin_gt(prepared, params)

    seen = []

    def spy(keys, params, children):
        seen.append(len(keys))
        return set(children[0])

    out = st._run_check_6_boundary_family("filtration", spy, cfg(), rng())
    assert out.status == "pass" and out.evidence["conditions_tested"] == 9
    assert out.evidence["deep_nesting_levels"] == 6 and len(seen) == 5 + 6


def test_boundary_empty_filtration_only_accepted_for_all_missing():
    def nothing(prepared, params):
        raise st.EmptyFiltrationError("none")

    out = st._run_check_6_boundary_family("lt", nothing, cfg(), rng())
    bc = out.evidence["boundary_conditions"]
    assert bc["BC-03"] == "pass" and bc["BC-01"] == "fail: none"


def test_not_alternates_in_deep_nesting():
    out = st._run_check_6_boundary_family("not_", _builtin_not_, cfg(), rng())
    assert out.status == "pass" and len(out.evidence["boundary_conditions"]) == 9


# ----------------------------------------------------------------- check 7

def test_bias_rejects_a_rank_operator_that_ignores_pct():
    def half(prepared, params):
        ranked = sorted(prepared.values, key=lambda p: (p[1], p[0]), reverse=True)
        return {s for s, _ in ranked[: len(ranked) // 2]}

    out = st._run_check_7_bias("top_pct", half, cfg(), rng())
    assert out.status == "fail" and out.evidence["bias_within_tolerance"] is False
    assert out.details.startswith("Bias detected: observed 0.5000 vs expected 0.1000")


def test_bias_rejects_pool_order_dependence():
    def first_met(prepared, params):
        return {s for s, _ in prepared.values[: params["n"]]}

    out = st._run_check_7_bias("top_n", first_met, cfg(), rng())
    assert out.status == "fail" and out.evidence["id_order_independent"] is False
    assert out.details.endswith("ID-order dependence detected")


def test_bias_fails_without_any_measurement():
    # Every trial ended in EmptyFiltrationError: nothing was measured, so the
    # operator is not accepted on this check.
    def never(prepared, params):
        raise st.EmptyFiltrationError("nothing")

    out = st._run_check_7_bias("top_pct", never, cfg(), rng())
    assert out.status == "fail"
    assert "Bias check failed because no trial produced a selection" in out.details
    out = st._run_check_7_bias("custom", lambda f, p: 1 / 0, cfg(), rng())
    assert out.status == "fail" and out.evidence["probe_error"] == "division by zero"


def test_bias_comparison_rates_and_unknown_probe():
    r = rng(2)
    out = st._run_check_7_bias("gt", comparison._builtin_gt, cfg(), r)
    assert out.status == "pass" and out.details.startswith("Mean selection ratio: ")
    ref = rng(2)
    ref.integers(0, 2**31, size=10)
    assert r.integers(0, 100) == ref.integers(0, 100)

    def by_weights(prepared, params):
        return {s for s, _ in sorted(prepared.values)[:3]}

    out = st._run_check_7_bias("custom", by_weights, cfg(), rng())
    assert out.status == "fail" and out.evidence["metadata_sensitivity"] is False
    out = st._run_check_7_bias("custom", comparison._builtin_gt, cfg(), rng())
    assert out.status == "pass" and out.evidence["metadata_sensitivity"] is True
    out = st._run_check_7_bias("and_", lambda *a: 1 / 0, cfg(), rng())
    assert out.details == "Boolean/wrapper: bias check N/A, pass by default"


def test_order_independence_probe():
    c = cfg()
    assert st._test_id_order_independence("top_n", rank._builtin_top_n, "rank", c) is True
    assert st._test_id_order_independence(
        "top_n", lambda f, p: {f.values[0][0]}, "rank", c) is False


# ----------------------------------------------------------------- check 8

def test_speed_rejects_a_slow_operator():
    def slow(prepared, params):
        time.sleep(0.01)
        return set()

    out = st._run_check_8_speed("gt", slow, cfg(speed_small_T=40, speed_small_limit_s=0.05), rng())
    assert out.status == "fail" and out.details.startswith("Small benchmark too slow: ")
    assert out.details.endswith("s > 0.05s")
    assert not any(k.startswith("large_") for k in out.evidence)
    assert out.evidence["throughput_per_sec"] > 0


def test_speed_rejects_an_operator_that_always_fails():
    # Timing only the error path measures nothing of the operator.
    out = st._run_check_8_speed("gt", lambda f, p: 1 / 0, cfg(), rng())
    assert out.status == "fail"
    assert out.details == "Speed benchmark invalid: all 20 small benchmark calls raised"
    assert out.evidence["small_failed_calls"] == 20


def test_a_checks_line_the_programs_logging_refuses_ends_no_check():
    # A structlog processor of the program's that raises refuses each failed
    # call's line: the check still times every call and gives its verdict.
    import structlog

    said = []

    def raising(logger, method, event):
        said.append(event["event"])
        raise RuntimeError("my processor's bug")

    kept = structlog.get_config()
    structlog.configure(processors=[raising])
    try:
        out = st._run_check_8_speed("gt", lambda f, p: 1 / 0, cfg(), rng())
    finally:
        structlog.configure(**kept)
    assert out.details == "Speed benchmark invalid: all 20 small benchmark calls raised"
    assert said == ["speed_benchmark_iteration_failed"] * 20, said


def test_speed_pass_evidence_and_sampling():
    out = st._run_check_8_speed("gt", comparison._builtin_gt, cfg(speed_small_T=100), rng())
    assert out.status == "pass" and out.details == "Speed benchmark passed"
    ev = out.evidence
    assert list(ev) == ["small_elapsed_s", "small_time_s", "small_limit_s", "small_T", "small_N",
                        "median_us", "p99_us", "throughput_per_sec", "large_elapsed_s",
                        "large_time_s", "large_limit_s", "large_T", "large_N"]
    assert ev["small_time_s"] == ev["small_elapsed_s"] and ev["large_time_s"] == ev["large_elapsed_s"]
    assert ev["p99_us"] >= ev["median_us"] > 0
    again = st._run_check_8_speed("gt", comparison._builtin_gt, cfg(speed_small_T=100), rng())
    assert again == out  # timing keys do not take part in outcome equality


def test_checks_hold_under_optimised_interpreter():
    # python -O strips assert statements; the checks must still reject.
    import subprocess
    import sys

    code = (
        "import numpy as np\n"
        "from brindlecap.functions import sievetrial as st\n"
        "from brindlecap.functions.filtrations.combinators import _builtin_or_\n"
        "cfg = st.FiltrationEvaluationConfig(T=2, N_alloc=2)\n"
        "a = st._run_check_4_nan('and_', _builtin_or_, cfg, np.random.default_rng(1))\n"
        "b = st._run_check_6_boundary_family('top_n', lambda f, p: {f.values[0][0]}, cfg,\n"
        "                                    np.random.default_rng(1))\n"
        "print(a.status, b.status)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["fail", "fail"]


@pytest.mark.parametrize("name, params, size", [
    ("gt", {"value": 0.0}, 13), ("gt", {"value": -5.0}, 19), ("gt", {"value": 5.0}, 4),
    ("gte", {"value": 0.0}, 15), ("gte", {"value": -5.0}, 20), ("gte", {"value": 5.0}, 8),
    ("lt", {"value": 0.0}, 10), ("lt", {"value": -5.0}, 5), ("lt", {"value": 5.0}, 17),
    ("lte", {"value": 0.0}, 12), ("lte", {"value": -5.0}, 6), ("lte", {"value": 5.0}, 21),
    ("eq", {"value": 0.0}, 2), ("eq", {"value": -5.0}, 1), ("eq", {"value": 5.0}, 4),
    ("neq", {"value": 0.0}, 23), ("neq", {"value": -5.0}, 24), ("neq", {"value": 5.0}, 21),
    ("between", {"low": -5.0, "high": 5.0}, 16), ("between", {"low": 0.0, "high": 0.0}, 2),
    ("top_pct", {"pct": 0.5}, 13), ("top_pct", {"pct": 0.1}, 3),
    ("bottom_pct", {"pct": 0.5}, 13), ("bottom_pct", {"pct": 0.1}, 3),
    ("top_n", {"n": 1}, 1), ("top_n", {"n": 5}, 8), ("bottom_n", {"n": 1}, 1),
    ("bottom_n", {"n": 5}, 5),
])
def test_reference_and_builtin_sizes_on_the_correctness_pool(name, params, size):
    pool = st._build_correctness_test_pool(cfg(), rng())
    p = dict(params, field="is_sharpe")
    ref = st._dispatch_op(name, st._get_reference_operator(name), pool, p)
    assert len(ref) == size
    assert st._dispatch_op(name, impl(name), pool, dict(p)) == ref


@pytest.mark.parametrize("values, size", [(["numerical"], 12), (["latitudinal"], 13)])
def test_membership_reference_on_the_correctness_pool(values, size):
    pool = st._build_correctness_test_pool(cfg(), rng())
    p = {"field": "rotation_families_used", "values": values}
    assert len(st._dispatch_op("in_", st._get_reference_operator("in_"), pool, p)) == size
