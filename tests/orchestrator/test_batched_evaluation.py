import dataclasses
import os

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import StageData
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine import lotrunner as lr
from brindlecap.simulator_engine._types import (EvaluationError, EvaluationResult, ExpressionType,
                                                FeatureIntegrityError, TransformStage, UsefulSignal)

from .conftest import ADD, MEAN, RANK, SCALE, Manifest, feat, node, plan_with, rot, write_long

SIGNAL, STRATEGY = ExpressionType.SIGNAL, ExpressionType.STRATEGY


def smooth(child, window=5):
    return rot(MEAN, child, config={"window": window})


def graph():
    """Stateful (two rolling means) and cross-sectional operators over three features."""
    return rot(RANK, rot(ADD, smooth(feat("alpha_a")), smooth(rot(RANK, feat("ret_1")), 3)))


def orchestrator(era, t_batch, manifest, port, feature_dir=None, evaluator=fc, **kw):
    return lr.BatchOrchestrator(plan_with(t_batch, era.T, era.N), feature_dir=str(feature_dir or era.feature_dir()),
                                manifest=manifest, backtester=port, formulacalc=evaluator,
                                named_universe="core", **kw)


def unbatched(era, g, store, features, universe):
    names = sorted(features)
    ctx = fc.EvaluationContext(tuple(features[n] for n in names), {n: i for i, n in enumerate(names)},
                               registry=store, universe=universe, universe_mask=universe)
    return fc.evaluate(g, ctx)


@pytest.mark.parametrize("t_batch", [1, 7, 100, 239, 240, 1000])
def test_batches_equal_one_evaluation_bit_for_bit(era, store, manifest, port, t_batch):
    universe = era.universe()
    result = orchestrator(era, t_batch, manifest, port).evaluate(graph(), SIGNAL, registry=store,
                                                                 universe=universe)
    assert isinstance(result, EvaluationResult)
    features = {n: era.data["features"][n] for n in ("alpha_a", "ret_1")}
    whole = unbatched(era, graph(), store, features, universe)
    assert result.weights.shape == (era.T, era.N)
    np.testing.assert_array_equal(result.weights, whole.weights)
    assert np.isfinite(result.weights).any()
    assert sorted(result.function_states) == sorted(whole.states)
    # every file was checked under its feature name, then rebuilt once
    assert manifest.asked == ["alpha_a", "ret_1"]
    assert [c[0][0] for c in port.calls] == [os.path.join(str(era.feature_dir()), f"{n}.arrow")
                                             for n in ("alpha_a", "ret_1")]
    assert all(c[1] == {"named_universe": "core"} for c in port.calls)


class Recorder:
    """The real evaluator, recording what each batch is handed."""

    def __init__(self, columns=None):
        self.calls = []
        self.columns = columns

    def evaluate(self, graph, context, function_states):
        self.calls.append({"states": function_states, "rows": context.universe.shape[0],
                           "day": context.current_day_index, "mask": context.universe_mask,
                           "features": context.features, "index": dict(context.feature_index),
                           "signals": context.useful_signals})
        weights, states = fc.evaluate(graph, context, function_states)
        if self.columns is not None:
            weights = weights[:, :self.columns]
        self.calls[-1]["returned"] = states
        return weights, states


def test_states_are_handed_from_batch_to_batch(era, store, manifest, port):
    rec = Recorder()
    orchestrator(era, 100, manifest, port, evaluator=rec).evaluate(graph(), SIGNAL, registry=store,
                                                                   universe=era.universe())
    assert [c["rows"] for c in rec.calls] == [100, 100, 40]
    assert rec.calls[0]["states"] is None
    assert rec.calls[1]["states"] is rec.calls[0]["returned"]
    assert rec.calls[2]["states"] is rec.calls[1]["returned"]


def test_wrong_batch_shape_is_refused(era, store, manifest, port):
    with pytest.raises(ValueError) as info:
        orchestrator(era, 100, manifest, port, evaluator=Recorder(columns=era.N - 1)).evaluate(
            graph(), SIGNAL, registry=store, universe=era.universe())
    assert str(info.value) == f"Evaluator returned wrong shape: expected (100, {era.N}), got (100, {era.N - 1})"


def test_no_rows_runs_no_batch(era, store, manifest, port):
    rec = Recorder()
    result = orchestrator(era, 100, manifest, port, evaluator=rec).evaluate(
        rot(RANK, feat("alpha_a")), SIGNAL, registry=store, universe=np.zeros((0, era.N)))
    assert rec.calls == [] and result.weights.shape == (0, era.N) and result.function_states == {}


def test_stage_features_follow_file_features(era, store, manifest, port):
    rec = Recorder()
    b = era.data["features"]["noise"]
    sd = StageData({"b": b, "z": np.ones((era.T, era.N))})
    g = rot(ADD, rot(ADD, feat("ret_1"), feat("b")), feat("alpha_a"))
    orchestrator(era, 120, manifest, port, evaluator=rec).evaluate(g, SIGNAL, registry=store,
                                                                   universe=era.universe(), stage_data=sd)
    assert rec.calls[0]["index"] == {"alpha_a": 0, "ret_1": 1, "b": 2}
    assert manifest.asked == ["alpha_a", "ret_1"]
    np.testing.assert_array_equal(rec.calls[1]["features"][2], b[120:240])


@pytest.mark.parametrize("mask_rows, days", [(None, [0, 0, 0]), (5, [0, 4, 4]), ("T", [0, 0, 0])])
def test_universe_mask_per_batch(era, store, manifest, port, mask_rows, days):
    rec = Recorder()
    universe = era.universe()
    mask = {None: None, 5: universe[:5], "T": universe}[mask_rows]
    orchestrator(era, 100, manifest, port, evaluator=rec).evaluate(
        rot(RANK, feat("alpha_a")), SIGNAL, registry=store, universe=universe, universe_mask=mask,
        current_day_index=17, minutes_per_day=60)
    assert [c["day"] for c in rec.calls] == days
    expected = [universe[:5]] * 3 if mask_rows == 5 else [universe[0:100], universe[100:200], universe[200:]]
    for call, exp in zip(rec.calls, expected):
        np.testing.assert_array_equal(call["mask"], exp)


# ---------------------------------------------------------------- long runs

STD, ZSCORE = "longitudinal_accumulators_a5b1f0", "longitudinal_accumulators_7e8468"


class LongRunRegistry:
    """Knows the rolling accumulator operators by name without exposing an
    implementation (so the evaluator's long-run path takes their graphs),
    and builds the streaming operators of those names for the row loop."""

    def __init__(self, N):
        from brindlecap.opshelf import FunctionEntry, FunctionStore

        self.store = FunctionStore(N_alloc=N)
        for name in (MEAN, STD, ZSCORE):
            self.store.add(FunctionEntry(
                name=name, function_type="rotation", stateful=True, class_name=name,
                module_path="brindlecap.functions.rotations._kernels_09",
                param_schema=[{"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]))

    def has(self, name):
        return self.store.has(name)

    def has_factory(self, name):
        return False

    def get_entry(self, name):
        return dataclasses.replace(self.store.get_entry(name), module_path=None, class_name=None)

    def create_instance(self, *args, **kwargs):
        return self.store.create_instance(*args, **kwargs)

    def create_instance_from_state(self, *args, **kwargs):
        return self.store.create_instance_from_state(*args, **kwargs)

    def get_function_version(self, name):
        return self.store.get_function_version(name)


class LongRunRecorder(Recorder):
    """The recorder, with the evaluator's leaf and long-run checks as the
    module has them."""

    @property
    def _can_use_leaf_fast_path(self):
        return fc._can_use_leaf_fast_path

    @property
    def _can_use_longitudinal_fast_path(self):
        return fc._can_use_longitudinal_fast_path


def long_run_graph():
    return rot(ZSCORE, rot(STD, feat("x"), node("int", 20)), node("int", 60))


def long_run_data(T, N=3, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((T, N))
    x[rng.random(x.shape) < 0.001] = np.nan
    universe = (rng.random((T, N)) < 0.999).astype(np.float64)
    return x, universe


def long_run_unbatched(x, universe, registry):
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=registry, universe=universe,
                               universe_mask=universe)
    return fc.evaluate(long_run_graph(), ctx)


@pytest.mark.parametrize("T, t_batch", [(250_000, 100_000), (200_001, 100_000), (300_000, 150_000)])
def test_long_runs_batched_equal_one_unbatched_evaluation(era, manifest, port, T, t_batch):
    # A first batch of the long-run path's threshold or more would take that
    # path, which hands on no operator state: the run is evaluated as one.
    x, universe = long_run_data(T)
    registry = LongRunRegistry(x.shape[1])
    rec = LongRunRecorder()
    o = lr.BatchOrchestrator(plan_with(t_batch, T, x.shape[1]), feature_dir=str(era.feature_dir()),
                             manifest=manifest, backtester=port, formulacalc=rec, named_universe="core")
    result = o.evaluate(long_run_graph(), SIGNAL, registry=registry, universe=universe,
                        stage_data=StageData({"x": x}))
    whole = long_run_unbatched(x, universe, registry)
    assert whole.states == {}            # the unbatched run took the long-run path
    assert result.weights.tobytes() == whole.weights.tobytes()
    assert result.function_states == {}
    assert [c["rows"] for c in rec.calls] == [T] and rec.calls[0]["states"] is None
    assert np.isfinite(result.weights).mean() > 0.5


@pytest.mark.parametrize("graph, t_batch, rows", [
    (long_run_graph(), 99_999, [99_999, 20_001]),     # first batch below the threshold: the row loop
    (feat("x"), 100_000, [100_000, 20_000]),          # a bare leaf: the stateless leaf path per batch
], ids=["below_threshold", "leaf"])
def test_runs_that_do_not_take_the_long_run_path_keep_their_batches(era, manifest, port, graph, t_batch, rows):
    T = 120_000
    x, universe = long_run_data(T, N=2)
    rec = LongRunRecorder()
    o = lr.BatchOrchestrator(plan_with(t_batch, T, x.shape[1]), feature_dir=str(era.feature_dir()),
                             manifest=manifest, backtester=port, formulacalc=rec, named_universe="core")
    result = o.evaluate(graph, SIGNAL, registry=LongRunRegistry(x.shape[1]), universe=universe,
                        stage_data=StageData({"x": x}))
    assert [c["rows"] for c in rec.calls] == rows
    assert rec.calls[0]["states"] is None and rec.calls[1]["states"] is rec.calls[0]["returned"]
    assert sorted(result.function_states) == sorted(rec.calls[0]["returned"])
    if graph.type == "feature":
        np.testing.assert_array_equal(result.weights, np.where(universe != 0, x, np.nan))
    else:
        assert rec.calls[0]["returned"]       # the row loop's operator states, handed on


# ---------------------------------------------------------------- file integrity


def test_tampered_missing_and_undigested_files_are_refused(era, store, port, tmp_path):
    fdir = era.copy_features(tmp_path / "f")
    g = rot(ADD, feat("alpha_a"), feat("ret_1"))
    run = lambda manifest: orchestrator(era, 100, manifest, port, feature_dir=fdir).evaluate(  # noqa: E731
        g, SIGNAL, registry=store, universe=era.universe())

    digests = era.digests()
    with pytest.raises(FeatureIntegrityError) as info:
        run(Manifest({k: v for k, v in digests.items() if k != "ret_1"}))
    assert info.value.args[:2] == ("ret_1", None) and "'ret_1'" in str(info.value)

    data = bytearray((fdir / "ret_1.arrow").read_bytes())
    data[len(data) // 2] ^= 1
    (fdir / "ret_1.arrow").write_bytes(bytes(data))
    with pytest.raises(FeatureIntegrityError) as info:
        run(Manifest(digests))
    assert info.value.args[:2] == ("ret_1", digests["ret_1"])

    os.remove(fdir / "alpha_a.arrow")
    with pytest.raises(FileNotFoundError) as info:
        run(Manifest(digests))
    assert str(info.value) == f"Feature file not found: 'alpha_a' at path {fdir / 'alpha_a.arrow'}"
    # no file that failed its check reached reconstruction
    assert [os.path.basename(c[0][0]) for c in port.calls] == ["alpha_a.arrow", "alpha_a.arrow"]


def test_a_file_replaced_after_its_check_is_refused(era, store, manifest, tmp_path):
    # The port reads the file by its path after the check; a file swapped in
    # between is caught, not evaluated.
    fdir = era.copy_features(tmp_path / "f")
    other = (fdir / "noise.arrow").read_bytes()

    class SwappingPort:
        def reconstruct_feature(self, path, *, named_universe):
            tmp = fdir / "swap.tmp"
            tmp.write_bytes(other)
            os.replace(tmp, path)
            from .conftest import read_long
            return read_long(path, era.hash_key)

    with pytest.raises(FeatureIntegrityError) as info:
        orchestrator(era, 100, manifest, SwappingPort(), feature_dir=fdir).evaluate(
            rot(RANK, feat("alpha_a")), SIGNAL, registry=store, universe=era.universe())
    assert info.value.args[0] == "alpha_a"


# ---------------------------------------------------------------- path segments


@pytest.mark.parametrize("kw, message", [
    ({"era_id": "../x", "universe_rule_id": 1}, "era_id must be a single safe path segment, got '../x'"),
    ({"era_id": 7, "universe_rule_id": "1/../../etc"},
     "universe_rule_id must be a single safe path segment, got '1/../../etc'"),
    ({"era_id": 7, "universe_rule_id": "a\0"}, "universe_rule_id must be a single safe path segment, got 'a\\x00'"),
])
def test_unsafe_era_segments_are_refused(era, kw, message):
    with pytest.raises(ValueError) as info:
        lr.BatchOrchestrator(plan_with(10, 10, 2), base_data_dir="/data", named_universe="core", **kw)
    assert str(info.value) == message


@pytest.mark.parametrize("name, message", [
    ("../alpha_a", "feature name must be a single safe path segment, got '../alpha_a'"),
    ("/etc/passwd", "feature name must be a single safe path segment, got '/etc/passwd'"),
    ("a\\b", "feature name must be a single safe path segment, got 'a\\\\b'"),
    ("..", "feature name must be a single safe path segment, got '..'"),
    ("x\0", "feature name must be a single safe path segment, got 'x\\x00'"),
])
def test_unsafe_feature_names_are_refused_before_any_read(era, store, manifest, port, name, message):
    g = rot(ADD, feat("alpha_a"), feat(name))
    with pytest.raises(ValueError) as info:
        orchestrator(era, 100, manifest, port).evaluate(g, SIGNAL, registry=store, universe=era.universe())
    assert str(info.value) == message
    assert manifest.asked == [] and port.calls == []


# ---------------------------------------------------------------- strategies


class PnlReduction:
    """A stateful reduction whose output depends on the member signals' PnL."""

    stateful = True

    def __init__(self, window=2, N_alloc=None, A=None, **kwargs):
        self.count = 0

    def __call__(self, filtration_input, output, signal_pnl=None):
        self.count += 1
        w = np.zeros(len(signal_pnl)) if signal_pnl is None else signal_pnl
        output[:] = np.nansum(filtration_input * w[:, None], axis=0)
        return output.copy()

    def get_state(self):
        return {"count": self.count}

    def set_state(self, state):
        self.count = state["count"]


@pytest.fixture
def strategy(era, store, tmp_path, monkeypatch):
    import sys
    import types

    from brindlecap.opshelf import FunctionEntry, FunctionStore

    module = types.ModuleType("lotrunner_test_reductions")
    module.PnlReduction = PnlReduction
    monkeypatch.setitem(sys.modules, module.__name__, module)
    reg = FunctionStore(N_alloc=era.N)
    for name in (ADD, SCALE):
        reg.add(store.get_entry(name))
    reg.add(FunctionEntry(name="pnl_pool", function_type="reduction", module_path=module.__name__,
                          class_name="PnlReduction", param_schema=[{"name": "signals", "type": "data"}],
                          stateful=True))
    rng = np.random.default_rng(3)
    sdir = tmp_path / "signals"
    sdir.mkdir()
    digests, signals = {}, {}
    for sid in ("s2", "s1"):
        w = rng.standard_normal((era.T, era.N))
        digests[sid] = write_long(sdir / f"{sid}.arrow", w, era.hash_key)
        signals[sid] = UsefulSignal(weights=w, pnl=rng.standard_normal((era.T, 2)), metadata={"id": sid})
    digests.update(era.digests())
    return reg, sdir, digests, signals, node_reduction()


def node_reduction():
    """The members' PnL-weighted sum, plus a feature term (every evaluation
    needs at least one feature)."""
    from .conftest import node

    return rot(ADD, node("reduction", "pnl_pool", node("filtration", "filtration")), rot(SCALE, feat("alpha_a")))


@pytest.mark.parametrize("t_batch", [1, 50, 240])
def test_strategy_batches_read_signal_files_and_pass_their_pnl(era, port, strategy, t_batch):
    reg, sdir, digests, signals, g = strategy
    manifest = Manifest(digests)
    orch = orchestrator(era, t_batch, manifest, port, signal_dir=str(sdir))
    labels = ["gross_returns", "net"]
    result = orch.evaluate(g, STRATEGY, registry=reg, useful_signals=signals, universe=era.universe(),
                           column_labels=labels)
    assert manifest.asked == ["alpha_a", "s2", "s1"]

    def whole(sigs):
        ctx = fc.EvaluationContext((era.data["features"]["alpha_a"],), {"alpha_a": 0}, registry=reg,
                                   universe=era.universe(), useful_signals=sigs, column_labels=labels)
        return fc.evaluate(g, ctx).weights

    np.testing.assert_array_equal(result.weights, whole(signals))
    # the PnL reached the reduction: without it the result is another one
    no_pnl = {k: UsefulSignal(weights=v.weights, pnl=None, metadata=v.metadata) for k, v in signals.items()}
    assert not np.array_equal(result.weights, whole(no_pnl), equal_nan=True)


def test_universe_rule_mismatch(era, port, strategy):
    reg, sdir, digests, signals, g = strategy
    orch = lr.BatchOrchestrator(plan_with(100, era.T, era.N), feature_dir=str(era.feature_dir()),
                                signal_dir=str(sdir), manifest=Manifest(digests), backtester=port,
                                formulacalc=fc, universe_rule_id=7, named_universe="core")
    with pytest.raises(ValueError) as info:
        orch.evaluate(g, STRATEGY, registry=reg, useful_signals=signals, universe=era.universe(),
                      signal_universe_rule_ids={"s2": 5, "s1": 7, "s3": 4})
    assert str(info.value) == ("universe_rule_id mismatch: orchestrator has universe_rule_id=7 but signals "
                               "have mismatched universes: s2=5, s3=4")
    bare = lr.BatchOrchestrator(plan_with(100, era.T, era.N), feature_dir=str(era.feature_dir()),
                                signal_dir=str(sdir), manifest=Manifest(digests), backtester=port,
                                formulacalc=fc, named_universe="core")
    bare.evaluate(g, STRATEGY, registry=reg, useful_signals=signals, universe=era.universe(),
                  signal_universe_rule_ids={"s2": 5}, column_labels=["gross_returns", "net"])


def test_unsafe_signal_ids_are_refused(era, port, strategy):
    reg, sdir, digests, signals, g = strategy
    bad = {"../s1": signals["s1"]}
    with pytest.raises(ValueError) as info:
        orchestrator(era, 100, Manifest(digests), port, signal_dir=str(sdir)).evaluate(
            g, STRATEGY, registry=reg, useful_signals=bad, universe=era.universe())
    assert str(info.value) == "signal id must be a single safe path segment, got '../s1'"


# ---------------------------------------------------------------- per-pool pipelines


def pipeline():
    return [TransformStage(name="normalization", options=["rank", "scale"], default="rank",
                           option_configs={"rank": {"rotation": RANK},
                                           "scale": {"rotation": SCALE,
                                                     "config": {"scalar": 2.0}}})]


def test_per_pool_pipelines_transform_the_stitched_weights(era, store, manifest, port):
    universe = era.universe()
    mp = {"p2": {"normalization": "scale"}, "p1": {"normalization": "rank"}}
    g = smooth(feat("alpha_a"))
    result = orchestrator(era, 70, manifest, port).evaluate(g, SIGNAL, registry=store, universe=universe,
                                                            metaparameters=mp, transform_pipeline=pipeline())
    assert isinstance(result, lr.PerPoolEvaluationResult)
    raw = unbatched(era, g, store, {"alpha_a": era.data["features"]["alpha_a"]}, universe).weights
    np.testing.assert_array_equal(result.weights, raw)
    assert list(result.per_pool_weights) == ["p2", "p1"]
    for pool in ("p2", "p1"):
        expected = lr._evaluate_transform_pipeline_dag(raw, pipeline(), mp[pool], store, universe, None, SIGNAL)
        np.testing.assert_array_equal(result.per_pool_weights[pool], expected)
    assert not np.array_equal(result.per_pool_weights["p1"], result.per_pool_weights["p2"])


@pytest.mark.parametrize("mp", [{"normalization": "rank"}, {}])
def test_flat_metaparameters_with_a_pipeline_are_refused(era, store, manifest, port, mp):
    with pytest.raises(EvaluationError) as info:
        orchestrator(era, 70, manifest, port).evaluate(feat("alpha_a"), SIGNAL, registry=store,
                                                       universe=era.universe(), metaparameters=mp,
                                                       transform_pipeline=pipeline())
    assert str(info.value) == ("BatchOrchestrator.evaluate() requires nested per-pool metaparameters when "
                               "transform_pipeline is non-empty")


def test_transform_input_is_always_the_raw_weights(era, store):
    raw = era.data["features"]["alpha_a"]
    universe = era.universe()
    decoy = StageData({lr.TRANSFORM_INPUT_FEATURE: np.ones((era.T, era.N))})
    got = lr._evaluate_transform_pipeline_dag(raw.astype(np.float32), pipeline(), {"normalization": "rank"}, store,
                                              universe, decoy, SIGNAL)
    expected = lr._evaluate_transform_pipeline_dag(raw, pipeline(), {"normalization": "rank"}, store,
                                                   universe, None, SIGNAL)
    np.testing.assert_array_equal(got, lr._evaluate_transform_pipeline_dag(
        raw.astype(np.float32).astype(np.float64), pipeline(), {"normalization": "rank"}, store, universe, None,
        SIGNAL))
    assert np.isfinite(expected).any()


# ---------------------------------------------------------------- construction and batch plan


def test_construction_forms(era):
    plan = plan_with(10, 10, 2)
    o = lr.BatchOrchestrator(plan, "/x", base_data_dir="/data", era_id=7, universe_rule_id=2,
                             named_universe=" u1 ")
    assert o.named_universe == "u1"
    assert o.feature_dir == o.signal_dir == os.path.join("/data", "era7", "universe_2")
    b = lr.BatchOrchestrator(plan, feature_dir="/f", era_id=3, named_universe="u")
    assert (b.signal_dir, b.base_data_dir) == ("/f", None)
    assert b.era_id is lr.NO_ERA_CONTEXT and b.universe_rule_id is lr.NO_ERA_CONTEXT
    assert lr.BatchOrchestrator(plan, feature_dir="/f", signal_dir="", universe_rule_id=4,
                                named_universe="u").signal_dir == ""
    for kw, message in [
        ({"base_data_dir": "/d", "era_id": 1}, "named_universe is required"),
        ({"base_data_dir": "/d", "feature_dir": "/f", "named_universe": "u"},
         "era_id is required when base_data_dir is provided"),
        ({"named_universe": "u"}, "Either (base_data_dir, era_id, universe_rule_id) or feature_dir must be provided"),
    ]:
        with pytest.raises(ValueError) as info:
            lr.BatchOrchestrator(plan, **kw)
        assert str(info.value) == message
    assert lr.BatchOrchestrator.__doc__ == "Manages batched evaluation of expressions."
    assert [k for k in vars(lr.BatchOrchestrator) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "evaluate", "compute_batch_plan"]


def test_batch_plan(era):
    o = lr.BatchOrchestrator(plan_with(300, 1000, 50), feature_dir="/f", named_universe="u")
    g = rot(ADD, feat("b"), rot(ADD, feat("a"), feat("b")))
    assert o.compute_batch_plan(g, SIGNAL, {"s2": 1}) == (300, 4, ["a", "b"], [], 480000, 1000)
    plan = o.compute_batch_plan(rot(RANK, lr.FunctionGraphNode("int", 3)), STRATEGY, {"s2": 1, "s1": 2})
    assert plan.signal_refs == ["s2", "s1"] and plan.feature_refs == []
    assert plan.estimated_memory_bytes == 4 * 300 * 50 * 8
    with pytest.raises(ValueError, match=r"^Invalid expression_type='SIGNAL'\. Must be"):
        o.compute_batch_plan(g, "SIGNAL")
    assert lr.BatchOrchestrator(plan_with(500, 1001, 5), feature_dir="/f",
                                named_universe="u").compute_batch_plan(g, SIGNAL).num_batches == 3


def test_evaluate_refusals_come_first(era):
    o = lr.BatchOrchestrator(plan_with(10, 10, 2), feature_dir="/nowhere", named_universe="u")
    with pytest.raises(ValueError, match=r"^Invalid expression_type='STRATEGY'"):
        o.evaluate(feat("x"), "STRATEGY", universe=np.ones((2, 2)))
    with pytest.raises(ValueError) as info:
        o.evaluate(feat("x"), SIGNAL)
    assert str(info.value) == "universe is required for evaluate(). Pass a (T, N_alloc) float64 array."
