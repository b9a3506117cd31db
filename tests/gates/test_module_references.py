"""Module attributes that the native code uses are read at call time.

Each scenario runs in a fresh interpreter: it replaces a module's own class or
function, drops the last reference to the original, collects garbage and
churns allocations so that freed memory is reused, then calls again. The call
must use the replacement (or raise NameError once the name is gone), never
the freed original or whatever object now lives at its address.
"""

import subprocess
import sys
import textwrap

import pytest
from wait_support import DEADLINE  # noqa: E402

PRELUDE = """
import gc, types
import numpy as np

class Recorder:
    made = []
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        Recorder.made.append(self)

def churn():
    gc.collect()
    # Objects of many sizes, so whatever size the original had is reused.
    keep = []
    for i in range(3000):
        keep.append(type(f"C{i}", (), {"x": i}))
        keep.append(lambda i=i: i)
        keep.append([object()] * (i % 17))
    return keep
"""

SCENARIOS = {
    "passmark records": """
        from brindlecap.simulator_engine import passmark as m
        m.GateFailure = Recorder
        m.ThresholdGateResult = Recorder
        keep = churn()
        r = m.evaluate_passmark(metrics={"sharpe": -1.0}, threshold_set={"sharpe_min": 0.0})
        assert isinstance(r, Recorder) and r.kwargs["passed"] is False
        (failure,) = r.kwargs["failures"]
        assert isinstance(failure, Recorder) and failure.kwargs["reason"] == "sharpe_below_min"
        del m.GateFailure
        churn()
        try:
            m.evaluate_passmark(metrics={"sharpe": -1.0}, threshold_set={"sharpe_min": 0.0})
        except NameError as e:
            assert str(e) == "name 'GateFailure' is not defined", e
        else:
            raise AssertionError("no NameError")
    """,
    "passmark tables": """
        from brindlecap.simulator_engine import passmark as m
        m._SCALAR_GATE_DEFAULTS = dict(m._SCALAR_GATE_DEFAULTS, sharpe_min=5.0)
        keep = churn()
        r = m.evaluate_passmark(metrics={"sharpe": 1.0, "turnover": 0.0, "max_weight": 0.0,
                                         "delta_exposure": 0.0, "abs_weight_sum_mean": 1.0},
                                threshold_set={})
        assert "sharpe_below_min" in [f.reason for f in r.failures], r
    """,
    "figurecalc functions": """
        from brindlecap import _figurecalc as m
        m.compute_sharpe_from_mean_std = lambda mean, std, af: 42.0
        m.finite_running_mean = lambda total, count: -7.0
        m.turnover_from_rows = lambda rows: 3.5
        m.max_weight_from_rows = lambda rows: 0.25
        m.drawdown_from_series = lambda values: 9.0
        keep = churn()
        assert m.compute_sharpe_from_moments(6.0, 14.0, 3) == 42.0
        assert m.weight_distribution_stats([0.5, -0.5]) == (-7.0, -7.0, -7.0)
        assert m.weight_metrics_from_rows([[0.2, -0.3], [0.4, 0.1]])[::2] == (3.5, 0.25)
        assert m.stats_tuple_from_series([0.1, 0.2, -0.1])[::2] == (42.0, 9.0)
        m.compute_sharpe = lambda values, af: 11.0
        churn()
        assert m.stats_tuple_from_series([0.1, 0.2, -0.1])[0] == 11.0
    """,
    "trialmeter snapshot": """
        from brindlecap.simulator_engine import trialmeter as m
        m.EvaluatorTelemetrySnapshot = Recorder
        keep = churn()
        assert isinstance(m.evaluator_telemetry_snapshot(), Recorder)
    """,
    "correlation result and registry": """
        from brindlecap.simulator_engine import correlation as m
        from brindlecap.simulator_engine import ledgeraid
        m.CorrelationResult = Recorder
        keep = churn()
        rng = np.random.default_rng(0)
        cand = rng.normal(size=50)
        spec = types.SimpleNamespace(correlation_pnl_column="p", correlation_threshold=1.0,
                                     correlation_similarity_method="mine")
        pool = [rng.normal(size=(50, 1))]
        # A registry replaced on the module is the one consulted.
        m.SIMILARITY_REGISTRY = ledgeraid.RegistryView()
        m.SIMILARITY_REGISTRY["mine"] = lambda a, b: 0.5
        churn()
        r = m.correlate(cand, pool, 0, spec, ["p"])
        assert isinstance(r, Recorder) and r.kwargs["correlation"] == 0.5
    """,
    "depthgauge verdict": """
        from brindlecap.simulator_engine import depthgauge as m
        m.LiquidityMetricGateVerdict = Recorder
        keep = churn()
        v = m.evaluate_liquidity_metric_gate({"min": 0.5, "max": None}, 0.4)
        assert isinstance(v, Recorder) and v.kwargs["reason"] == "liquidity_below_min", v.kwargs
    """,
    "factory-made compute kernel": """
        from brindlecap.functions.rotations import _kernels_34 as m
        op = m.numerical_transcendental_b54657()
        m._compute_inner_1 = Recorder
        keep = churn()
        r = op.compute([np.zeros(1)], [np.zeros(1, np.uint8)], None, np.zeros(1), 1)
        assert isinstance(r, Recorder) and r.args[3] == 0, r.args
    """,
    "fieldmeter records": """
        from brindlecap import _fieldmeter as m
        m.CallSite = Recorder
        m.AnomalyRecord = Recorder
        m._FormatValues = lambda values: {"rows": "replaced"}
        keep = churn()
        rt = m.TelemetryRuntime(component="c")
        site_id = rt.register_call_site(name="s", description="d", message_template="rows={rows}",
                                        file="f", line=1)
        assert isinstance(rt.call_site(site_id), Recorder)
    """,
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_replaced_module_attribute_is_used_after_collection(name):
    code = PRELUDE + textwrap.dedent(SCENARIOS[name])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
