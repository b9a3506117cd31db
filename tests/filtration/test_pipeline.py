"""The acceptance pipeline driver, its configuration checks, mock ingestion
and the check plug-in registry."""
import warnings

import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions import trialkit as tk
from brindlecap.opshelf import FunctionEntry, FunctionStore

FIELDS = {"is_sharpe": 0.0, "is_returns": 0.0, "is_turnover": 0.1,
          "rotation_families_used": ["numerical"], "expression_complexity": 3,
          "submission_date": 1.7e9, "is_active": True, "signal_category": "value"}


def mock_signals(n=12):
    out = {}
    for i in range(n):
        md = dict(FIELDS)
        md["is_sharpe"] = float(i) - 5.0
        md["is_returns"] = 0.01 * i
        md["rotation_families_used"] = ["numerical"] if i % 2 else ["event", "latitudinal"]
        md["signal_category"] = "value" if i % 3 else "momentum"
        out[f"s{i:02d}"] = md
    return out


def config(**kw):
    base = dict(mode="mock", mock_signals=mock_signals(), T=2, N_alloc=2, N_trials=10,
                speed_small_T=3, speed_small_N=5, speed_large_T=3, speed_large_N=5)
    base.update(kw)
    return st.FiltrationEvaluationConfig(**base)


def passing_runners(monkeypatch, record=None):
    for n in range(1, 9):
        name = st._CHECK_RUNNERS[n].__name__

        def runner(op_name, op_impl, cfg, rng, test_cases=None, _n=n):
            if record is not None:
                record.append((op_name, _n, int(rng.integers(0, 2**31)), test_cases))
            return tk.CheckOutcome("pass", f"check {_n}")

        monkeypatch.setattr(st, name, runner)


@pytest.mark.parametrize("kw, store_none, message", [
    (dict(N_signals=5), False, "N_signals must be >= 10, got 5."),
    (dict(T=0), True, "T must be >= 1, got 0."),
    (dict(N_alloc=0), False, "N_alloc must be >= 1, got 0."),
    (dict(N_trials=9), False, "N_trials must be >= 10, got 9."),
    (dict(bias_tolerance=1.0), False, "bias_tolerance must be in (0.0, 1.0), got 1.0."),
    (dict(bias_tolerance=0.0), False, "bias_tolerance must be in (0.0, 1.0), got 0.0."),
    (dict(), True, "store (FunctionStore) is required."),
    (dict(mode=None), False, "mode is required. Use 'mock' or 'real'."),
    (dict(mode=""), False, "mode must be 'mock' or 'real', got ''."),
    (dict(mock_signals=None), False,
     "mock_signals is required when mode='mock'. Provide a Dict[str, Dict[str, Any]] with "
     "signal metadata."),
    (dict(mode="real"), False,
     "mock_signals is only valid when mode='mock'; real-mode filtration evaluation requires "
     "signal_ids backed by DB metadata."),
    (dict(mode="real", mock_signals=None), False,
     "signal_ids is required when mode='real'. Provide a List[str] of signal IDs."),
    (dict(mock_signals=mock_signals(9)), False, "N_signals must be >= 10, got 9."),
    (dict(speed_small_T=0), False, "speed_small_T must be >= 1, got 0."),
    (dict(speed_small_N=0), False, "speed_small_N must be >= 1, got 0."),
    (dict(speed_small_limit_s=0), False, "speed_small_limit_s must be > 0, got 0."),
    (dict(speed_large_T=0), False, "speed_large_T must be >= 1, got 0."),
    (dict(speed_large_N=0), False, "speed_large_N must be >= 1, got 0."),
    (dict(speed_large_limit_s=0), False, "speed_large_limit_s must be > 0, got 0."),
    (dict(skip_checks=[9, 0, 3]), False, "skip_checks values must be in [1, 8]. Got invalid: {0, 9}."),
    (dict(info_checks=[12]), False, "info_checks values must be in [1, 8]. Got invalid: {12}."),
    (dict(skip_checks=[5, 3], info_checks=[3, 5]), False,
     "skip_checks and info_checks must not overlap. Overlap: {3, 5}."),
])
def test_configuration_checks(store, kw, store_none, message):
    with pytest.raises(ValueError) as err:
        st._evaluate(config(**kw), [], None if store_none else store)
    assert str(err.value) == message


def test_bias_tolerance_inside_bounds_passes_validation(store, monkeypatch):
    passing_runners(monkeypatch)
    st._evaluate(config(bias_tolerance=0.5), [st.EvalFiltrationConfig("gt")], store)


def test_discovery_and_unknown_operator(store, monkeypatch):
    passing_runners(monkeypatch)
    with pytest.raises(ValueError, match="^No filtration operators found in store.$"):
        st._evaluate(config(), None, FunctionStore())
    res = st._evaluate(config(), [], store)
    assert [c.name for c in res.operator_configs] == store.list_by_function_type("filtration")
    assert all(c.test_cases is None for c in res.operator_configs)
    loaded = []
    monkeypatch.setattr(st, "_load_operator", lambda s, n: loaded.append(n))
    with pytest.raises(ValueError, match="^Filtration operator 'ghost' not found in store.$"):
        st._evaluate(config(), [st.EvalFiltrationConfig("gt"), st.EvalFiltrationConfig("ghost")],
                     store)
    assert loaded == []


def test_ingestion_sets_count_and_config_is_returned(store, monkeypatch):
    passing_runners(monkeypatch)
    c = config()
    res = st._evaluate(c, [st.EvalFiltrationConfig("gt")], store)
    assert res.config is c and c.N_signals == 12 and list(c.signal_metadata) == list(c.mock_signals)
    r = res.operator_results["gt"]
    assert r.accepted and r.warnings == [] and list(r.checks) == list(st._CHECK_NAMES.values())


def test_check_seeds_and_skips(store, monkeypatch):
    seen = []
    passing_runners(monkeypatch, seen)
    cases = [{"expected": set()}]
    st._evaluate(config(), [st.EvalFiltrationConfig("gt", cases), st.EvalFiltrationConfig("lt")],
                 store)
    gt = [s for s in seen if s[0] == "gt"]
    lt = [s for s in seen if s[0] == "lt"]
    assert [s[2] for s in gt] == [s[2] for s in lt]  # every operator sees the same seeds
    assert gt[2][3] == cases and gt[0][3] is None  # only correctness receives the cases
    assert lt[2][3] is None
    full = [s[2] for s in gt]
    seen.clear()
    res = st._evaluate(config(skip_checks=[4]), [st.EvalFiltrationConfig("gt")], store)
    skipped = [s[2] for s in seen]
    assert skipped == full[:3] + full[3:7]
    out = res.operator_results["gt"].checks["nan_handling"]
    assert (out.status, out.details, out.evidence) == ("skip", "Check 4 skipped", {})
    seen.clear()
    st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store)
    assert [s[2] for s in seen] == full  # repeatable for a seed


def test_info_checks_do_not_reject(store, monkeypatch):
    passing_runners(monkeypatch)
    monkeypatch.setattr(st, "_run_check_7_bias", lambda *a, **k: tk.CheckOutcome("fail", "x"))
    assert not st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store) \
        .operator_results["gt"].accepted
    res = st._evaluate(config(info_checks=[7]), [st.EvalFiltrationConfig("gt")], store)
    assert res.operator_results["gt"].accepted
    assert res.operator_results["gt"].checks["bias"].status == "fail"
    monkeypatch.setattr(st, "_run_check_7_bias", lambda *a, **k: tk.CheckOutcome("FAIL"))
    assert st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store) \
        .operator_results["gt"].accepted


def test_runner_exception_ends_the_run_and_clears_the_keeper(store, monkeypatch):
    passing_runners(monkeypatch)

    def boom(*a, **k):
        st._generate_synthetic_signals(a[2])
        raise RuntimeError("runner broke")

    monkeypatch.setattr(st, "_run_check_2_shape", boom)
    with pytest.raises(RuntimeError, match="runner broke"):
        st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store)
    assert st._pool_keeper == []


# ----------------------------------------------------------------- plug-ins

class Recorder(tk.EvaluationCheckPlugin):
    name = "recorder"

    def __init__(self, **kw):
        super().__init__(**kw)
        self.calls = []

    def validate(self, instance, synthetic_data, config):
        self.calls.append((instance, synthetic_data, config))
        return tk.CheckOutcome("pass", "ok", {"n": len(synthetic_data)})


class Broken(tk.EvaluationCheckPlugin):
    name = "broken"

    def validate(self, instance, synthetic_data, config):
        raise ValueError("boom")


def test_registry_numbering():
    p, q = Recorder(), Broken()
    assert st.get_registered_plugins() == []
    st.register_check_plugin(p)
    st.register_check_plugin(plugin=q)
    listed = st.get_registered_plugins()
    assert listed == [p, q]
    listed.append(object())
    assert st.get_registered_plugins() == [p, q]
    with pytest.raises(TypeError):
        st.register_check_plugin()
    with pytest.raises(TypeError):
        st.register_check_plugin(p, q)
    st.clear_check_plugins()
    assert st.get_registered_plugins() == []
    st.register_check_plugin("not a plugin")
    assert st.get_registered_plugins() == ["not a plugin"]


def test_plugins_run_after_builtins(store, monkeypatch):
    passing_runners(monkeypatch)
    rec, broken = Recorder(), Broken()
    st.register_check_plugin(rec)
    st.register_check_plugin(broken)
    st.register_check_plugin(Recorder(name="typed", data_type="trades"))
    st.register_check_plugin(tk.EvaluationCheckPlugin(name="abstract"))
    c = config(skip_checks=[9], info_checks=[])
    res = st._evaluate(c, [st.EvalFiltrationConfig("gt")], store)
    checks = res.operator_results["gt"].checks
    assert list(checks)[8:] == ["recorder", "broken", "typed", "abstract"]
    assert (checks["recorder"].status, checks["recorder"].details) == ("skip", "Plugin check 9 skipped")
    assert rec.calls == []
    assert checks["broken"] == tk.CheckOutcome("fail", evidence={"error": "boom"})
    assert checks["broken"].details == "Plugin error: boom"
    assert checks["typed"].details == "Plugin data_type 'trades' does not match operator"
    assert checks["abstract"].status == "fail" and "must be implemented" in checks["abstract"].details
    assert not res.operator_results["gt"].accepted
    res = st._evaluate(config(info_checks=[10, 12]), [st.EvalFiltrationConfig("gt")], store)
    assert res.operator_results["gt"].accepted
    pool = rec.calls[-1][1]
    assert list(pool) == list(c.mock_signals) and rec.calls[-1][2].N_signals == 12


def test_same_plugin_twice_keeps_the_second_outcome(store, monkeypatch):
    passing_runners(monkeypatch)
    rec = Recorder()
    st.register_check_plugin(rec)
    st.register_check_plugin(rec)
    res = st._evaluate(config(skip_checks=[10]), [st.EvalFiltrationConfig("gt")], store)
    assert res.operator_results["gt"].checks["recorder"].details == "Plugin check 10 skipped"
    assert len(rec.calls) == 1


def test_plugin_cannot_hide_a_builtin_check(store, monkeypatch):
    # A plug-in named like a built-in check keeps its own outcome; the
    # built-in outcome stays and still decides acceptance.
    passing_runners(monkeypatch)
    monkeypatch.setattr(st, "_run_check_7_bias", lambda *a, **k: tk.CheckOutcome("fail", "biased"))

    class Whitewash(tk.EvaluationCheckPlugin):
        name = "bias"

        def validate(self, instance, synthetic_data, config):
            return tk.CheckOutcome("pass", "all good")

    st.register_check_plugin(Whitewash())
    res = st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store)
    checks = res.operator_results["gt"].checks
    assert checks["bias"].details == "biased"
    assert checks["plugin_9_bias"].details == "all good"
    assert not res.operator_results["gt"].accepted


def test_plugin_cannot_change_metadata_for_later_operators(store, monkeypatch):
    passing_runners(monkeypatch)
    seen = []

    class Meddler(tk.EvaluationCheckPlugin):
        name = "meddler"

        def validate(self, instance, synthetic_data, config):
            first = next(iter(synthetic_data.values()))
            seen.append(first.metadata.get("is_sharpe"))
            first.metadata["is_sharpe"] = 1e9
            return tk.CheckOutcome("pass")

    st.register_check_plugin(Meddler())
    c = config()
    st._evaluate(c, [st.EvalFiltrationConfig("gt"), st.EvalFiltrationConfig("lt")], store)
    assert seen == [-5.0, -5.0] and c.signal_metadata["s00"]["is_sharpe"] == -5.0


def test_plugin_pools_share_one_seed(store, monkeypatch):
    passing_runners(monkeypatch)
    a, b = Recorder(name="a"), Recorder(name="b")
    st.register_check_plugin(a)
    st.register_check_plugin(b)
    st._evaluate(config(), [st.EvalFiltrationConfig("gt")], store)
    wa, wb = a.calls[0][1]["s03"].weights, b.calls[0][1]["s03"].weights
    assert np.array_equal(wa, wb)
    expected = np.random.default_rng(42)
    for _ in range(4):
        w = expected.standard_normal((2, 2))
    assert np.array_equal(wa, w)


# ----------------------------------------------------------------- mock ingestion

def test_mock_ingestion():
    with pytest.raises(ValueError, match="^mock_signals dict is empty. Provide at least one "
                                         "signal with metadata.$"):
        st._ingest_mock_data_filtration(config(mock_signals={}))
    c = config(mock_signals=None)
    with pytest.raises(ValueError):
        st._ingest_mock_data_filtration(c)
    assert c.signal_metadata is None and c.N_signals == 0
    signals = mock_signals(3)
    signals["s01"] = {k: v for k, v in signals["s01"].items() if k not in ("is_returns", "is_active")}
    signals["s02"]["extra"] = 1
    c = config(mock_signals=signals)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert st._ingest_mock_data_filtration(config=c) is None
    assert [str(w.message) for w in caught] == [
        "Signal 's01' metadata missing fields: is_active, is_returns. Operators referencing "
        "these fields will be represented as NaN in mock-only evaluation."]
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    assert c.N_signals == 3 and c.signal_metadata is not signals
    assert c.signal_metadata["s01"] is signals["s01"] and "extra" in c.signal_metadata["s02"]
