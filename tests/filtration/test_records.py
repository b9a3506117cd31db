"""Filter-tree records, field schema, errors and the shared evaluation records."""
import dataclasses
import pickle

import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions import trialkit as tk


def test_filter_node_defaults_are_fresh_per_node():
    a, b = st.FilterNode("gt"), st.FilterNode(function_name="gt")
    assert a.params == {} and a.children == []
    a.params["field"] = "x"
    a.children.append(st.FilterNode("lt"))
    assert b.params == {} and b.children == []
    assert a != b and st.FilterNode("gt") == b


def test_records_have_listed_fields_in_order():
    names = lambda cls: [f.name for f in dataclasses.fields(cls)]
    assert names(st.FilterNode) == ["function_name", "params", "children"]
    assert names(st.FilterDiagnostic) == ["filter_description", "passing_count", "function_name"]
    assert names(st.FiltrationResult) == [
        "passing_ids", "signal_count", "total_pool_size", "filter_diagnostics"]
    assert names(st.UsefulSignal) == ["weights", "pnl", "metadata"]
    assert names(st.FiltrationFieldSchema) == [
        "field_name", "field_type", "epoch", "column", "stat", "compatible_operators", "rankable"]
    assert st.FilterNode.__doc__ == "Generic filter tree node."
    assert st.FiltrationResult.__doc__ == "Result of resolve_filtrations()."
    for cls in (st.FilterNode, st.UsefulSignal, st.FiltrationResult):
        assert cls.__module__ == "brindlecap.functions.sievetrial"
        assert not cls.__dataclass_params__.frozen


def test_useful_signal_requires_pnl():
    with pytest.raises(TypeError):
        st.UsefulSignal(weights=None, metadata={})
    sig = st.UsefulSignal(None, None, {"a": 1})
    assert sig.pnl is None


def test_field_type_operators_table():
    numeric = ["gt", "gte", "lt", "lte", "eq", "neq", "between",
               "top_pct", "bottom_pct", "top_n", "bottom_n"]
    assert st.FIELD_TYPE_OPERATORS == {
        "numeric": numeric, "date": numeric, "list_str": ["in_"],
        "categorical": ["eq", "neq", "in_"], "boolean": ["eq", "neq"]}
    assert list(st.FIELD_TYPE_OPERATORS) == ["numeric", "date", "list_str", "categorical", "boolean"]
    assert st.FIELD_TYPE_OPERATORS.get("json", []) == []


def test_error_classes_derive_from_exception_only():
    for name in ("EmptyPoolError", "FilterValidationError", "FiltrationSubsetError",
                 "EmptyFiltrationError"):
        cls = getattr(st, name)
        assert cls.__bases__ == (Exception,)
        assert not issubclass(cls, (ValueError, KeyError))


def test_empty_pool_error_arguments():
    e = st.EmptyPoolError()
    assert str(e) == "" and e.args == ("",) and e.filter_diagnostics is None
    e = st.EmptyPoolError("gone", None)
    assert e.filter_diagnostics is None and e.args == ("gone",)
    diags = [st.FilterDiagnostic("gt(x, 1)", 0, "gt")]
    e = st.EmptyPoolError(message="m", filter_diagnostics=diags)
    assert e.filter_diagnostics is diags
    assert st.EmptyPoolError.__doc__.startswith("Raised when useful_signals dict is empty.")


def test_empty_filtration_error_diagnostics():
    e = st.EmptyFiltrationError("none pass")
    assert e.filter_diagnostics == [] and e.args == ("none pass",)
    empty = []
    e = st.EmptyFiltrationError("none pass", empty)
    assert e.filter_diagnostics == [] and e.filter_diagnostics is not empty
    assert st.EmptyFiltrationError("x", None).filter_diagnostics == []
    diags = [st.FilterDiagnostic("gt(x, 1)", 0, "gt")]
    e = st.EmptyFiltrationError("x", filter_diagnostics=diags)
    assert e.filter_diagnostics is diags and e.args == ("x",)
    with pytest.raises(TypeError):
        st.EmptyFiltrationError()
    # the message survives a round trip through pickle
    back = pickle.loads(pickle.dumps(st.EmptyFiltrationError("again")))
    assert str(back) == "again" and back.filter_diagnostics == []


def test_single_message_errors():
    e = st.FilterValidationError("bad tree")
    assert str(e) == "bad tree" and e.args == ("bad tree",)
    assert str(st.FiltrationSubsetError("bad ids")) == "bad ids"


def test_filtration_evaluation_config_defaults():
    cfg = st.FiltrationEvaluationConfig()
    assert isinstance(cfg, tk.BaseEvaluationConfig)
    assert cfg.mode is None and cfg.N_signals == 0 and cfg.T == 50 and cfg.N_alloc == 50
    assert (cfg.speed_small_T, cfg.speed_small_N, cfg.speed_small_limit_s) == (100, 50, 5.0)
    assert (cfg.speed_large_T, cfg.speed_large_N, cfg.speed_large_limit_s) == (500, 200, 30.0)
    assert cfg.seed == 42 and cfg.N_trials == 100 and cfg.bias_tolerance == 0.05
    other = st.FiltrationEvaluationConfig()
    assert cfg.skip_checks is not other.skip_checks and cfg.info_checks is not other.info_checks
    names = [f.name for f in dataclasses.fields(st.FiltrationEvaluationConfig)]
    assert names == [
        "mode", "skip_checks", "info_checks", "speed_small_T", "speed_small_N",
        "speed_small_limit_s", "speed_large_T", "speed_large_N", "speed_large_limit_s", "T",
        "seed", "_progress_callback", "N_trials", "bias_tolerance", "mock_signals",
        "signal_ids", "signal_metadata", "N_signals", "N_alloc"]


def test_pipeline_records():
    assert st.EvalFiltrationConfig("gt").test_cases is None
    with pytest.raises(TypeError):
        st.OperatorCheckResult("gt", True, {})
    with pytest.raises(TypeError):
        st.FiltrationEvaluationResult({}, None)
    pf = st.PreparedField([("a", 1.0)], "x", "numeric", {"a"}, 0)
    assert pf.values == [("a", 1.0)] and pf.nan_count == 0


def test_tables_and_state():
    assert st._COMPARISON_OPS == {"gt", "gte", "lt", "lte", "eq", "neq", "between", "in_"}
    assert st._RANK_OPS == {"top_pct", "bottom_pct", "top_n", "bottom_n"}
    assert st._BOOLEAN_OPS == {"and_", "or_", "not_"}
    assert st._CHECK_NAMES == {1: "contract", 2: "shape", 3: "correctness", 4: "nan_handling",
                               5: "determinism", 6: "boundary_family", 7: "bias",
                               8: "performance_budget"}
    assert list(st._CHECK_RUNNERS) == list(range(1, 9))
    assert len(st._EXPECTED_METADATA_FIELDS) == 8
    assert isinstance(st._plugin_registry, list) and isinstance(st._operator_cache, dict)
    assert st.FiltrationInstance.__name__ == "FiltrationInstance"


def test_check_runner_entries_forward(monkeypatch):
    seen = []
    monkeypatch.setattr(st, "_run_check_3_correctness",
                        lambda *a, **k: seen.append((a, k)) or "three", raising=False)
    monkeypatch.setattr(st, "_run_check_1_contract", lambda *a, **k: seen.append((a, k)) or "one",
                        raising=False)
    assert st._CHECK_RUNNERS[3]("gt", len, "cfg", "rng", test_cases=[{"x": 1}]) == "three"
    assert seen[-1] == (("gt", len, "cfg", "rng"), {"test_cases": [{"x": 1}]})
    assert st._CHECK_RUNNERS[3](name="gt", impl=len, cfg="c", rng="r") == "three"
    assert seen[-1][1] == {"test_cases": None}
    assert st._CHECK_RUNNERS[1]("gt", len, "cfg", "rng", test_cases=[1], other=2) == "one"
    assert seen[-1] == (("gt", len, "cfg", "rng"), {})
    with pytest.raises(TypeError):
        st._CHECK_RUNNERS[1]("gt", len, "cfg", "rng", "fifth")


def test_check_outcome_equality_ignores_timings_and_details():
    a = tk.CheckOutcome("pass", "one", {"n": 1, "median_us": 3.0, "throughput_per_sec": 9})
    b = tk.CheckOutcome("pass", "two", {"n": 1, "median_us": 5.0})
    assert a == b and hash(a) == hash(b)
    assert tk.CheckOutcome("pass", evidence={"small_time_s": 1}) == tk.CheckOutcome("pass")
    assert tk.CheckOutcome("pass", evidence={"speed": {"median_us": 1}}) != tk.CheckOutcome(
        "pass", evidence={"speed": {"median_us": 2}})
    assert tk.CheckOutcome("pass") != tk.CheckOutcome("fail")
    assert tk.CheckOutcome("pass") != {"status": "pass", "details": "", "evidence": {}}
    x, y = tk.CheckOutcome("pass"), tk.CheckOutcome("pass")
    assert x.details == "" and x.evidence == {} and x.evidence is not y.evidence
    assert len({x, y}) == 1
    assert tk._TIMING_EVIDENCE_KEYS == frozenset({
        "small_elapsed_s", "small_time_s", "large_elapsed_s", "large_time_s", "median_us",
        "p99_us", "throughput_per_sec"})
    with pytest.raises(AttributeError):
        _ = tk.CheckOutcome("pass", evidence=None) == tk.CheckOutcome("pass")


def test_plugin_base_configuration():
    class Foo(tk.EvaluationCheckPlugin):
        name = "foo"
        data_type = "trades"

    p = Foo()
    assert (p.name, p.data_type, p.check_number, p.default_mode) == ("foo", "trades", 0, "mandatory")
    assert "name" not in vars(p)
    assert Foo(name="bar").name == "bar"
    assert Foo(name="").name == ""
    q = Foo(check_number=0)
    assert vars(q) == {"check_number": 0}
    with pytest.raises(TypeError):
        tk.EvaluationCheckPlugin("x")
    with pytest.raises(RuntimeError) as err:
        p.validate(None, {}, None)
    assert str(err.value) == (
        "EvaluationCheckPlugin.validate must be implemented by a concrete function-domain class")
    assert p.set_runtime_context(None) is None and p.set_runtime_context(None, [1]) is None
    assert vars(p) == {}
    assert tk.EvaluationCheckPlugin.__bases__ == (object,)


def test_base_evaluation_config_defaults():
    a, b = tk.BaseEvaluationConfig(), tk.BaseEvaluationConfig()
    assert a.mode is None and a.seed == 42 and a.T == 0
    assert (a.speed_small_T, a.speed_small_N, a.speed_small_limit_s, a.speed_large_T,
            a.speed_large_N, a.speed_large_limit_s) == (50, 20, 2.0, 200, 50, 10.0)
    assert a.skip_checks is not b.skip_checks and a.info_checks is not b.info_checks
    assert a._progress_callback is None


def test_import_loads_no_database_client_or_bundle_reader():
    # (pyarrow is left out: pandas itself may load it.)
    import subprocess
    import sys

    code = ("import sys\n"
            "import brindlecap.functions.sievetrial\n"
            "print(sorted(m for m in ('psycopg2', 'brindlecap._gridparcel') "
            "if m in sys.modules))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
