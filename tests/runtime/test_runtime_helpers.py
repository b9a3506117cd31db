"""The runtime module's shared helpers: not-ready diagnostics, named
universes, liquidity names, pool selection, stage options and plain data."""

import threading
import types
from collections import namedtuple
from types import MappingProxyType, SimpleNamespace

import numpy as np
import pytest

import brindlecap._runtime as rt
from brindlecap.errors import SdkRuntimeNotReadyError


def chain(*exceptions):
    """The first exception, each raised from the next."""
    for outer, inner in zip(exceptions, exceptions[1:]):
        outer.__cause__ = inner
    return exceptions[0]


# ---------------------------------------------------------------- readiness


@pytest.mark.parametrize(
    "message, exc, expected",
    [
        ("runtime data sync failed", chain(ValueError("bad"), OSError("")),
         "runtime data sync failed: ValueError: bad: OSError"),
        ("  ", None, ""),
        ("m", chain(*[KeyError(i) for i in "abcde"]), "m: KeyError: 'a': KeyError: 'b': KeyError: 'c'"),
        ("", chain(*[KeyError(i) for i in "abcde"]),
         "KeyError: 'a': KeyError: 'b': KeyError: 'c': KeyError: 'd'"),
        # a repeated part is skipped and does not use up the limit
        ("ValueError: x", chain(ValueError("x"), OSError("y")), "ValueError: x: OSError: y"),
    ],
)
def test_diagnostic_detail_joins_message_and_cause_chain(message, exc, expected):
    assert rt._runtime_not_ready_diagnostic_detail(message, exc) == expected


def test_diagnostic_detail_ends_on_a_cause_loop():
    a, b = ValueError("a"), ValueError("b")
    a.__cause__, b.__cause__ = b, a
    assert rt._runtime_not_ready_diagnostic_detail("", a) == "ValueError: a: ValueError: b"


def test_raised_not_ready_error_carries_the_detail_and_hides_the_cause():
    try:
        try:
            raise OSError("disk full")
        except OSError as caught:
            rt._raise_runtime_not_ready("runtime data sync failed", caught)
    except SdkRuntimeNotReadyError as error:
        assert error.diagnostic_detail == "runtime data sync failed: OSError: disk full"
        assert error.__cause__ is None and error.__suppress_context__
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._raise_runtime_not_ready("  ")
    assert not hasattr(info.value, "diagnostic_detail")


def test_raised_not_ready_error_shows_its_detail_once():
    from brindlecap import joinflow

    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._raise_runtime_not_ready("runtime data sync failed", OSError("disk full"))
    assert str(info.value) == str(SdkRuntimeNotReadyError())
    assert joinflow._exception_chain_detail(info.value) == (
        "SdkRuntimeNotReadyError: the library runtime is not ready; "
        "diagnostic: runtime data sync failed: OSError: disk full")


# ---------------------------------------------------------------- named universes


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "named_universe is required"),
        ("   ", "named_universe is required"),
        ("..", "named_universe must be a single safe path segment, got '..'"),
        ("a/b", "named_universe must be a single safe path segment, got 'a/b'"),
        ("a\\b", "named_universe must be a single safe path segment, got 'a\\\\b'"),
        ("a\x00", "named_universe must be a single safe path segment, got 'a\\x00'"),
        (" valid_universe", "named_universe must be a canonical named universe, not retired "
                            "runtime mask key ' valid_universe'"),
        ("rule_7", "named_universe must be a canonical named universe, not retired runtime "
                   "mask key 'rule_7'"),
        # No UTF-8 form, so no path segment: named as it was given.
        ("a\ud800", "named_universe is not valid text: 'a\\ud800'"),
        (" \udfff ", "named_universe is not valid text: ' \\udfff '"),
    ],
)
def test_unsafe_or_retired_named_universes_are_refused(value, message):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._validate_named_universe(value)
    assert str(info.value) == message


def test_a_candidate_with_a_lone_surrogate_is_dropped_as_other_invalid_names():
    candidates = ["core"]
    rt._add_named_universe_candidate(candidates, "late\ud800")
    assert candidates == ["core"]


def test_named_universe_is_stripped_and_optional_blank_is_none():
    assert rt._validate_named_universe("  core ") == "core"
    assert rt._validate_named_universe(3) == "3"
    assert rt._optional_named_universe("  ") is None
    assert rt._optional_named_universe(None) is None


def test_bootstrap_universes_collect_in_order_and_drop_invalid_names():
    manifest = {
        "files": {"features/wide/vocabulary.json": {}, "features/x/y/vocabulary.json": {},
                  "features/../vocabulary.json": {}},
        "named_universe": "valid_universe",
        "named_universes": ["late", "core"],
        "universes": {"z": 1, "b": 2},
    }
    sync = SimpleNamespace(_vocabulary={"core": {"metadata": {"named_universe": "meta"}}})
    assert rt._resolve_bootstrap_named_universes("../x", manifest, sync) == (
        "core", "meta", "wide", "late", "b", "z")
    assert rt._resolve_bootstrap_named_universes(None, {"files": {"features/u/vocabulary.json": 1}},
                                                 object()) == ("u",)
    with pytest.raises(SdkRuntimeNotReadyError, match="^runtime data sync did not provide named_universes$"):
        rt._resolve_bootstrap_named_universes("", {}, object())


# ---------------------------------------------------------------- liquidity names


def test_published_liquidity_names():
    assert rt._published_liquidity_feature_name("liquidity_dollar_volume") == "all_dollar_volume"
    assert rt._published_liquidity_feature_name(None) == "all_dollar_volume"
    assert rt._published_liquidity_feature_name(" dollar_volume") == " dollar_volume"
    assert "all_dollar_volume" not in rt._DOLLAR_VOLUME_FEATURE_ALIASES
    assert rt._canonical_liquidity_matrices_for_materialized_path(
        {"dollar_volume": 1, "all_dollar_volume": 2}) == {"all_dollar_volume": 2}


def test_era_liquidity_names_are_published_everywhere_and_bucket_steps_named():
    bucket = {"name": "latitudinal_normalisation_7c86a5"}
    configured = {"config": {"bucket_count": 3, "liquidity_feature": "dollar_volume"}}
    other = {"name": "x", "config": {"k": 1}}
    data = {
        "liquidity_feature_hashes": ["dollar_volume", 5],
        "liquidity_features": [{"feature_name": "liquidity_dollar_volume"}, "dollar_volume"],
        "pnl_engines": [{"params": {"liquidity_feature": "dollar_volume"},
                         "required_liquidity_features": ["dollar_volume", 3]}],
        "motorspecs": {"pnl": [{"default_params": {"liquidity_feature_hash": "dollar_volume"}}],
                       "note": "kept"},
        "transform_pipeline": [{"option_configs": {"o": {"composite": [bucket, configured, other]}}}],
    }
    rt._normalize_runtime_liquidity_names(data)
    rt._inject_liquidity_feature_into_transform_pipeline(data)
    assert data["liquidity_feature_hashes"] == ["all_dollar_volume", 5]
    assert data["liquidity_features"] == [{"feature_name": "all_dollar_volume"}, "all_dollar_volume"]
    assert data["pnl_engines"] == [{"params": {"liquidity_feature": "all_dollar_volume"},
                                    "required_liquidity_features": ["all_dollar_volume", 3]}]
    assert data["motorspecs"]["pnl"][0]["default_params"] == {"liquidity_feature_hash": "all_dollar_volume"}
    assert data["motorspecs"]["note"] == "kept"
    assert bucket["config"] == {"liquidity_feature": "all_dollar_volume"}
    assert configured["config"]["liquidity_feature"] == "all_dollar_volume"
    assert other["config"] == {"k": 1}


def test_plan_configuration_takes_the_vaults_native_liquidity_names():
    plan = {"liquidity_features": ["all_dollar_volume"], "pnl_engines": [{"p": "all_dollar_volume"}]}
    out = rt._plan_config_with_native_liquidity_names(plan, ["dollar_volume"])
    assert out.pnl_engines == [{"p": "dollar_volume"}]
    assert [f.feature_name for f in out.liquidity_features] == ["dollar_volume"]
    assert rt._plan_config_with_native_liquidity_names(plan, ["all_dollar_volume"]) is plan


def test_vault_liquidity_matrices_are_dropped_when_one_read_fails():
    class Vault:
        def get_liquidity_feature_names(self):
            return ["a", "b"]

        def get_signal_is_liquidity(self, name):
            if name == "b":
                raise RuntimeError("gone")
            return np.zeros(1)

    assert rt._vault_signal_is_liquidity_matrices(Vault()) == {}
    assert rt._vault_native_liquidity_feature_names(SimpleNamespace(_vault=SimpleNamespace(
        liquidity_feature_names=("x", 2)))) == ["x", "2"]


# ---------------------------------------------------------------- pools and weights


def test_pool_selection_from_era_and_metaparameters():
    era = {"signal_pools": ["text", {"pool_id": 7}]}
    assert rt._runtime_pool_id_from_epochspec(era) == 7
    assert rt._runtime_pool_id_from_epochspec({"signal_pool_id": "s", "signal_pools": [{"name": "a"}]}) == "s"
    assert rt._runtime_pool_id_from_epochspec([]) is None
    two = {"A": {"s": "o"}, "B": {"s": "p"}}
    assert rt._runtime_pool_id_from_metaparameters(two, {"signal_pool_name": "C"}) == "C"
    assert rt._runtime_metaparameters_for_pool(two, "C") == {}
    assert rt._runtime_metaparameters_for_pool(two, "B") is two["B"]
    assert rt._runtime_pool_id_from_metaparameters({7: {}}, None) == "7"
    flat = {"A": {}, "s": "text"}
    assert rt._runtime_metaparameters_for_pool(flat, "A") is flat
    assert rt.resolve_runtime_reservoirtag(None) == {
        "selected_pool_id": None, "member_ids": [], "linked_signal_pool_id": None}


def test_selected_evaluation_weights():
    single = SimpleNamespace(per_pool_weights={"alpha": "w"})
    assert rt._runtime_selected_evaluation_weights(single, {}, {}) == ("w", "alpha")
    with pytest.raises(SdkRuntimeNotReadyError, match="multiple pools but no selected pool id"):
        rt._runtime_selected_evaluation_weights(SimpleNamespace(per_pool_weights={}), {}, {})
    assert rt._runtime_selected_evaluation_weights(SimpleNamespace(weights="w"), {}, {"pool_id": "p"}) == ("w", "p")


# ---------------------------------------------------------------- stage options and weights


def test_pipeline_rescale_follows_the_selected_option_of_any_stage():
    pipeline = [
        {"name": "clip", "default": "none", "option_configs": {"none": {"rotation": "x"}}},
        {"name": "norm", "default": "rank",
         "option_configs": {"rank": {"rotation": "r"},
                            "mix": {"composite": [{"name": "n", "rotation": "rescale"}, "l1_resize"]}}},
    ]
    assert not rt._runtime_pipeline_applies_rescale(pipeline, {})
    assert rt._runtime_pipeline_applies_rescale(pipeline, {"p": {"norm": "mix"}}, "p")
    assert rt._runtime_pipeline_applies_rescale(pipeline, {"norm": "rescale"})
    # a composite step's name hides its rotation
    assert not rt._runtime_option_uses_rescale("o", {"composite": [{"name": "n", "rotation": "rescale"}]})


def test_rescaled_weights_are_finite_with_unit_gross_rows():
    weights = np.array([[1.0, -3.0, np.nan], [np.inf, 0.0, 0.0], [2.0, 2.0, 0.0]])
    out = rt._finalize_rescaled_runtime_weights(weights)
    np.testing.assert_array_equal(out, [[0.25, -0.75, 0.0], [0.0, 0.0, 0.0], [0.5, 0.5, 0.0]])
    assert np.isnan(weights[0, 2])  # the caller's array is untouched
    np.testing.assert_array_equal(rt._finalize_rescaled_runtime_weights([2, -2]), [0.5, -0.5])


def numpy_rescaled(weights):
    """The finalisation written with numpy's own whole-array steps: its row
    sums are numpy's pairwise sums, which the native pass must reproduce."""
    arr = np.asarray(weights, dtype=np.float64)
    if arr.ndim == 0:
        return arr
    out = np.ascontiguousarray(np.nan_to_num(arr, copy=True, nan=0.0, posinf=0.0, neginf=0.0))
    if arr.ndim > 2:
        return out
    matrix = out.reshape(1, -1) if arr.ndim == 1 else out
    gross = np.abs(matrix).sum(axis=1)
    positive = gross > 0.0
    if positive.any():
        matrix[positive] = matrix[positive] / gross[positive][:, None]
    return out


def noisy(shape, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * np.exp(rng.uniform(-20, 20, shape))
    x[rng.random(shape) < 0.05] = np.nan
    x[rng.random(shape) < 0.01] = np.inf
    x[rng.random(shape) < 0.01] = -np.inf
    x[rng.random(shape) < 0.05] = 0.0
    return x


@pytest.mark.parametrize("shape", [(1, 7), (3, 8), (6, 50), (4, 127), (4, 128), (3, 129), (2, 1000),
                                   (1, 20_000), (300,), (9,), (2, 3, 4), (0, 5), (5, 0), (0,)])
def test_rescaled_weights_agree_with_numpy_bit_for_bit(shape):
    weights = noisy(shape, sum(shape) + len(shape))
    if len(shape) == 2 and shape[0] > 1:
        weights[0] = 0.0  # a row of zero gross stays zeros
    before = weights.copy()
    got = rt._finalize_rescaled_runtime_weights(weights)
    want = numpy_rescaled(weights)
    assert got.dtype == np.float64 and got.shape == want.shape and got.flags.c_contiguous
    assert got.tobytes() == want.tobytes()
    assert np.array_equal(weights, before, equal_nan=True)


@pytest.mark.parametrize("make", [
    lambda x: np.asfortranarray(x),               # another memory order
    lambda x: x[:, ::2],                          # strided
    lambda x: np.round(x * 10).astype(np.int64),  # converted to float64
    lambda x: x.tolist(),                         # nested lists
    lambda x: x.astype(">f8"),                    # another byte order
])
def test_rescaled_weights_of_any_array_form(make):
    base = np.nan_to_num(noisy((5, 40), 3), nan=1.0, posinf=2.0, neginf=-2.0)
    weights = make(base)
    got = rt._finalize_rescaled_runtime_weights(weights)
    assert got.tobytes() == numpy_rescaled(weights).tobytes() and got.flags.c_contiguous


def test_rescaled_weights_of_a_scalar_are_the_scalar():
    nan = np.float64("nan")
    out = rt._finalize_rescaled_runtime_weights(np.array(nan))
    assert out.ndim == 0 and np.isnan(out)


def test_transform_pipeline_of_era_configurations():
    assert rt._runtime_transform_pipeline_from_epochspec(SimpleNamespace(transform_pipeline_config=[])) == []
    with pytest.raises(SdkRuntimeNotReadyError, match="^missing required era config field: transform_pipeline$"):
        rt._runtime_transform_pipeline_from_epochspec({"transform_pipeline": None})
    with pytest.raises(SdkRuntimeNotReadyError, match="transform_pipeline$"):
        rt._runtime_transform_pipeline_from_epochspec(object())


# ---------------------------------------------------------------- plain data


def test_plain_data_copies_containers_and_keeps_leaves():
    leaf = object()
    data = {"a": ({"b": [leaf]},)}
    plain = rt._plain_runtime_data(data)
    assert plain == data and plain is not data and plain["a"][0] is not data["a"][0]
    assert plain["a"][0]["b"][0] is leaf
    Pair = namedtuple("Pair", "x y")
    assert type(rt._plain_runtime_data(Pair(1, [2]))) is tuple
    node = SimpleNamespace(type="rotation", node="x", children=None, config={}, canonical_id=None,
                           family="f")
    assert list(rt._plain_runtime_data(node).items()) == [
        ("type", "rotation"), ("node", "x"), ("children", []), ("family", "f")]
    obj = SimpleNamespace(a=1, _b=2, c=3)
    assert rt._plain_runtime_data(obj) == {"a": 1, "c": 3}
    array = np.zeros(2)
    assert rt._plain_runtime_data(array) is array


def test_plain_data_converts_nested_values_through_the_module_name(traced_runtime_function):
    own, seen = traced_runtime_function("_plain_runtime_data")
    node = SimpleNamespace(type="rotation", node="x", children=[{"type": "feature", "node": "a", "children": []}])
    assert own({"k": [1, node]}) == {"k": [1, {"type": "rotation", "node": "x", "children": [
        {"type": "feature", "node": "a", "children": []}]}]}
    # each nested value once, at every level, the leaves included
    assert seen[:3] == [[1, node], 1, node] and "a" in seen and len(seen) == 8


class TaggedText(str):
    pass


class TaggedInt(int):
    pass


class NodeLikeFloat(float):
    pass


def _tagged(cls, value, **attrs):
    out = cls(value)
    out.__dict__.update(attrs)
    return out


@pytest.mark.parametrize("convert", ["_plain_runtime_data", "_attr_runtime_config"])
def test_builtin_leaves_come_back_as_themselves_and_their_subclasses_by_the_rules(convert):
    fn = getattr(rt, convert)
    leaves = [None, True, 0, 7, 2**80, 1.5, float("nan"), "", "text", b"raw"]
    out = fn({"k": leaves, "t": tuple(leaves)})
    assert all(a is b for a, b in zip(out["k"], leaves))
    assert all(a is b for a, b in zip(out["t"], leaves))
    text = _tagged(TaggedText, "x", a=1, _hidden=2)
    number = _tagged(TaggedInt, 3, b=[4])
    node = _tagged(NodeLikeFloat, 1.0, type="rotation", node="n", children=None)
    if convert == "_plain_runtime_data":
        # A subclass instance carries an attribute dictionary (or the
        # graph-node attributes) and takes those rules, not the leaf one.
        assert fn(text) == {"a": 1} and fn(number) == {"b": [4]}
        assert list(fn(node).items()) == [("type", "rotation"), ("node", "n"), ("children", [])]
    else:
        assert fn(text) is text and fn(number) is number and fn(node) is node


def test_plain_data_node_test_counts_a_failing_attribute_as_missing():
    class Node:
        type, node, children = "rotation", "x", []

        @property
        def config(self):
            raise ValueError("unreadable")

        @property
        def family(self):
            raise AttributeError("family")

    assert list(rt._plain_runtime_data(Node()).items()) == [
        ("type", "rotation"), ("node", "x"), ("children", [])]


def test_as_dict_reads_public_attributes_and_names_a_failing_one():
    class Record:
        x = 1

        def method(self):
            raise AssertionError("never called")

        @property
        def broken(self):
            raise KeyError("k")

    with pytest.raises(RuntimeError, match="^_as_dict failed to read public attribute 'broken'$") as info:
        rt._as_dict(Record())
    assert isinstance(info.value.__cause__, KeyError)
    assert rt._as_dict(MappingProxyType({"a": 1})) == {}
    assert rt._as_dict(SimpleNamespace(to_dict=lambda: [("k", 1)])) == {"k": 1}


# ---------------------------------------------------------------- module state


def test_module_state_after_import():
    assert rt.get_runtime() is None or isinstance(rt.get_runtime(), rt.LibraryRuntime)
    assert rt.logger.name == "brindlecap._runtime"
    assert rt._POOL_METRIC_THRESHOLD_SET["bypassed_thresholds"] is rt.SCALAR_THRESHOLD_FIELDS
    aliases = rt._SDK_LOCAL_TRANSFORM_ALIASES_BY_CLASS
    assert len(aliases) == 12 and aliases["latitudinal_regression_97195c"] == ()
    assert aliases["latitudinal_normalize_8370d0"] == ("Market", "MarketDemean", "_LocalTransform0003")
    assert set(rt._SDK_LEGACY_LOCAL_TRANSFORM_CLASS_MAP.values()) <= rt._TOKEN_RUNTIME_ROTATION_CLASSES
    with pytest.raises(TypeError):
        rt.LibraryRuntime()
    with pytest.raises(TypeError):
        hash(rt.LibraryRuntime(*range(21)))


def test_runtime_lock_is_reentrant_and_excludes_other_threads():
    lock = rt._runtime_lock
    with lock, lock:
        other = []
        t = threading.Thread(target=lambda: other.append(lock.acquire(timeout=0.05)))
        t.start()
        t.join()
        assert other == [False]


@pytest.mark.parametrize("name, doc", [
    ("_AttrDict", "dict with attribute access for simulator/search compatibility."),
    ("_SearchEraConfig", "Minimal attribute object consumed by search_templates.SearchHandle."),
    ("_RuntimeManifestAdapter", "Expose synced manifest metadata through the simulator Manifest API."),
    ("_SyncedEraDataVaultAdapter", "Compatibility wrapper for compiled per-era era_data modules."),
    ("_AuthProxy", "Expose AuthManager methods plus the wallet_secret attr search expects."),
    ("_EraThreadProxy", "Stable current-era accessor backed by SyncManager state."),
    ("_StatsView", "Expose raw backtest stats under the names SDK callers expect."),
    ("_BacktestResultView", "BacktestResult facade for simulation plus SearchContext consumers."),
    ("_RuntimeBatchReconstructionBacktester", "Internal reconstruction port handed to batch evaluation only."),
    ("RuntimeEvaluationAdapter", "Private evaluator/backtester adapter shared by search and simulation."),
])
def test_runtime_classes_carry_their_docstrings(name, doc):
    assert getattr(rt, name).__doc__ == doc


def test_reconstruction_port_holds_the_adapter_and_nothing_else():
    calls = []

    class Adapter:
        def _reconstruct_feature_for_runtime(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "matrix"

    port = rt._RuntimeBatchReconstructionBacktester(Adapter())
    assert rt._RuntimeBatchReconstructionBacktester.__slots__ == ("_adapter",)
    assert not hasattr(port, "__dict__")
    with pytest.raises(AttributeError):
        port.other = 1
    assert port.reconstruct_feature("f", era=3) == "matrix" and calls == [(("f",), {"era": 3})]


def test_evaluation_adapter_methods_are_defined_in_their_fixed_order():
    order = [
        "__init__", "refresh_runtime_module", "refresh_manifest", "refresh_vocabulary", "refresh_data_artifact",
        "_clear_runtime_data_caches", "_notify_data_artifact_refresh", "coerce_expression_type",
        "string_expression_type", "validate_graph", "_plan_config", "compute_search_plan", "_cache_key",
        "_default_universe", "_load_manifest_universe_mask", "_load_fast_runtime_feature",
        "_load_manifest_matrix_by_substring", "_prepare_fast_backtest_vault", "_initialize_fast_backtest_runtime",
        "_current_era_number", "_current_market_id", "_current_era_identity", "_runtime_wallet_secret",
        "_evaluate_simple_sdk_transform_graph", "evaluate_graph", "evaluate_expression", "run_backtest",
        "warm_graph_evaluation", "bind_backtest_callable", "_clear_evaluation_cache",
        "_release_evaluation_cache_entry", "initialize_era_vault", "init_reconstruction",
        "_reconstruction_identity_from_args", "_expected_runtime_feature_shape", "_runtime_feature_matrix_cache_key",
        "_reconstruct_feature_for_runtime", "reconstruct_feature", "backtest", "correlate_per_pool",
        "compute_correlation_per_pool", "compute_mi_per_pool", "_epoch_start_row",
        "_align_pool_pnl_to_candidate_epoch", "_pool_config_for_mi", "_column_index", "_candidate_pnl_column",
        "_candidate_portfolio_returns_column", "make_lotrunner_cls",
    ]
    body = vars(rt.RuntimeEvaluationAdapter)
    methods = [name for name, value in body.items() if callable(value) and not isinstance(value, type)]
    assert methods == order


# ---------------------------------------------------------------- adapter boundary and lazy imports


def test_adapter_boundary_checks():
    from brindlecap.functions._typed_shapes import FunctionGraphNode, StageData

    node = rt._require_runtime_function_graph_node({"type": "feature", "node": "a", "children": []})
    assert isinstance(node, FunctionGraphNode) and rt._require_runtime_function_graph_node(node) is node
    with pytest.raises(TypeError, match="^graph must be FunctionGraphNode at the runtime adapter boundary; got list$"):
        rt._require_runtime_function_graph_node([node])
    assert isinstance(rt._runtime_stage_data(None), StageData)
    with pytest.raises(TypeError, match="got dict$"):
        rt._runtime_stage_data({})


def test_marginal_improvement_gate_of_one_pool():
    assert rt._runtime_pnl_mi_gate_passed(0.5, 0.01) is True
    assert rt._runtime_pnl_mi_gate_passed(0.001, 0.01) is False


def test_batch_runtime_is_found_lazily_and_its_absence_is_not_ready(monkeypatch):
    from brindlecap.simulator_engine._types import ExpressionType

    first, second = rt._import_batch_runtime(), rt._import_batch_runtime()
    assert first[2] is ExpressionType and all(a is b for a, b in zip(first, second))
    real = rt._import_first

    def evaluator_missing(*names):
        if names == ("brindlecap.simulator_engine.formulacalc",):
            raise ModuleNotFoundError("No module named 'formulacalc'")
        return real(*names)

    monkeypatch.setattr(rt, "_import_first", evaluator_missing)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._import_batch_runtime()
    assert info.value.__suppress_context__


def test_status_report_before_any_bootstrap(monkeypatch):
    monkeypatch.setattr(rt, "_runtime", None)
    report = rt.runtime_info()
    assert list(report) == ["initialized", "configured", "settings_source"]
    assert report["initialized"] is False
    assert list(report["settings_source"]) == ["configuration", "synced_files"]
    assert rt._count_vocabulary_entries({"x": [{"hash": 1, "y": 2}, {"name": "a"}]}) == 2
    assert rt._count_vocabulary_entries(["text", 3]) == 0
    pool = {"name": "p", "universes": [1], "is_correlation_threshold": 0.5}
    assert rt._summarize_pool(pool, pool_id_key="signal_pool_id") == {
        "id": "p", "name": "p", "market_id": None, "universe_count": 0,
        "is_correlation_threshold": 0.5, "is_pnl_mi_threshold": None}


def test_the_module_does_not_load_without_a_component_of_its_import_table():
    import subprocess
    import sys

    code = ("import sys; sys.modules['brindlecap.runtime_module_freshness'] = None\n"
            "try:\n    import brindlecap._runtime\nexcept ImportError:\n    print('refused')\n"
            "print('brindlecap._runtime' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["refused", "False"]


def _module_vault(name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


class _ModuleWithProperty(types.ModuleType):
    @property
    def returns(self):
        return "from the property"


def _returns_hook(name):
    if name == "get_signal_is_returns":
        return lambda: "from the module hook"
    raise AttributeError(name)


def _failing_hook(name):
    raise LookupError(f"hook refused {name}")


@pytest.mark.parametrize("vault, expected", [
    (_module_vault("v_plain"), None),
    (_module_vault("v_returns", returns="held"), "held"),
    (_module_vault("v_getter", harness_get_signal_is_returns=lambda: "from the getter"), "from the getter"),
    (_module_vault("v_hook", __getattr__=_returns_hook), "from the module hook"),
    (_ModuleWithProperty("v_property"), "from the property"),
])
def test_optional_module_attributes_are_looked_up_as_the_interpreter_does(vault, expected):
    # A module's attribute read natively: its dict, then its own __getattr__
    # (called for a name it lacks), and a ModuleType subclass's descriptors.
    assert rt._vault_signal_is_returns(vault) == expected


def test_a_module_hooks_own_error_is_raised():
    with pytest.raises(LookupError, match="hook refused returns"):
        rt._vault_signal_is_returns(_module_vault("v_failing", __getattr__=_failing_hook))
