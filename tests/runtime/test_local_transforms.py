"""Long-format reconstruction with its coordinate cache and digest checks,
backtest result views, and the local transform road of the fast path."""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import brindlecap._runtime as rt
import brindlecap.simulator_engine.backtest as bt
from brindlecap.errors import SdkRuntimeNotReadyError

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the era fixtures beside this file
from synced_era_support import RANK, eragen, registry, synced_era  # noqa: F401  (fixtures)


def write_long(path, ids, values):
    table = pa.table({"hash_id": pa.array(ids, type=pa.uint64()), "value": pa.array(values, type=pa.float64())})
    with pa.OSFile(str(path), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    return hashlib.sha256(path.read_bytes()).hexdigest()


class PlainBacktester:
    """A backtester whose identifiers are plain row-major cell indices."""

    def __init__(self, n_cols, era_number=7):
        self.n = n_cols
        self._reconstruction_state = {"initialized": True, "era_number": era_number}

    def _runtime_coordinate_arrays_from_hash_ids(self, ids):
        ids = np.asarray(ids, dtype=np.uint64)
        return ids // self.n, ids % self.n


def test_reconstruction_places_values_and_leaves_nan(tmp_path):
    path = tmp_path / "f.arrow"
    digest = write_long(path, [0, 5, 7, 5], [1.0, 2.0, 3.0, 4.0])
    m = rt._runtime_reconstruct_feature_matrix(PlainBacktester(4), str(path), expected_shape=(2, 4),
                                               expected_sha256="  SHA256:" + digest.upper())
    expected = np.full((2, 4), np.nan)
    expected[0, 0], expected[1, 1], expected[1, 3] = 1.0, 4.0, 3.0  # the later record wins
    np.testing.assert_array_equal(m, expected)
    assert m.flags.writeable and m.flags.c_contiguous


@pytest.mark.parametrize("shape, digest, error, message", [
    ((2, 4), "0" * 64, ValueError, "Feature file SHA-256 mismatch for {path}: expected " + "0" * 64),
    (None, None, SdkRuntimeNotReadyError, "expected feature shape is required for runtime reconstruction"),
    ((0, 4), None, SdkRuntimeNotReadyError, "expected feature shape must be positive"),
    ((1, 4), None, SdkRuntimeNotReadyError, "feature reconstruction coordinates exceed expected shape"),
    ((2, 4), "xyz", ValueError, "expected_sha256 must be a 64-character SHA-256 hex digest"),
])
def test_reconstruction_refusals(tmp_path, shape, digest, error, message):
    path = tmp_path / "f.arrow"
    write_long(path, [0, 5], [1.0, 2.0])
    with pytest.raises(error) as err:
        rt._runtime_reconstruct_feature_matrix(PlainBacktester(4), str(path), expected_shape=shape,
                                               expected_sha256=digest)
    assert str(err.value).startswith(message.format(path=path))
    with pytest.raises(FileNotFoundError, match="^File not found: "):
        rt._runtime_reconstruct_feature_matrix(PlainBacktester(4), str(tmp_path / "none"), (2, 4))


def test_reconstruction_parses_the_bytes_it_hashed(tmp_path, monkeypatch):
    path = tmp_path / "f.arrow"
    digest = write_long(path, [1], [5.0])
    other = tmp_path / "other.arrow"
    write_long(other, [2], [9.0])
    real_open = pyarrow.ipc.open_file

    def swap_then_open(source, *a, **k):
        path.write_bytes(other.read_bytes())  # replaced after the check, before the parse
        return real_open(source, *a, **k)

    monkeypatch.setattr(pyarrow.ipc, "open_file", swap_then_open)
    m = rt._runtime_reconstruct_feature_matrix(PlainBacktester(3), str(path), (1, 3), digest)
    np.testing.assert_array_equal(m, [[np.nan, 5.0, np.nan]])


def test_not_initialised_reconstruction_is_refused(tmp_path):
    path = tmp_path / "f.arrow"
    write_long(path, [0], [1.0])
    for state in (None, {"initialized": 1}, {"initialized": False}):
        backtester = SimpleNamespace(_reconstruction_state=state)
        with pytest.raises(SdkRuntimeNotReadyError, match="^feature reconstruction is not initialized$"):
            rt._runtime_reconstruct_feature_matrix(backtester, str(path), (1, 1))


def test_decryptor_answers_for_every_identifier(tmp_path):
    """Without the coordinate hook the batch decryptor decodes the whole
    array: a sample that happens to look like plain indices proves nothing
    about the records outside it."""
    T, N = 100, 50
    ids = np.arange(T * N, dtype=np.uint64)
    rng = np.random.default_rng(3)
    values = rng.normal(size=T * N)
    path = tmp_path / "f.arrow"
    write_long(path, ids, values)

    class Decryptor:
        _reconstruction_state = {"initialized": True, "hash_key": b"k" * 32, "era_number": 7}

        def decrypt_hash_ids_batch(self, key, hash_ids):
            hash_ids = np.asarray(hash_ids, dtype=np.int64)
            rows, cols = hash_ids // N, hash_ids % N
            if len(hash_ids) > 4096:  # the whole file: rows stored bottom-up
                rows = T - 1 - rows
            return rows, cols

    m = rt._runtime_reconstruct_feature_matrix(Decryptor(), str(path), (T, N))
    np.testing.assert_array_equal(m, values.reshape(T, N)[::-1])


def test_coordinate_cache_keeps_sixteen_recent_entries():
    cache = rt._RUNTIME_COORDINATE_CACHE
    saved = list(cache.items())
    cache.clear()
    try:
        bt_ = PlainBacktester(4)
        state = bt_._reconstruction_state
        keys = [rt._runtime_coordinate_cache_key(bt_, state, np.array([i], np.uint64), (1, 4))
                for i in range(17)]
        assert len(set(keys)) == 17 and keys[0][1] is None  # no hash key in the state
        for i, key in enumerate(keys[:16]):
            rt._runtime_coordinate_cache_put(key, (i,))
        assert rt._runtime_coordinate_cache_get(keys[0]) == (0,)  # now most recent
        rt._runtime_coordinate_cache_put(keys[16], (16,))
        assert rt._runtime_coordinate_cache_get(keys[1]) is None  # the oldest left
        assert len(cache) == 16 and rt._runtime_coordinate_cache_get(keys[0]) == (0,)
        ids = np.array([0, 5], np.uint64)
        pair = rt._runtime_coordinate_arrays(bt_, state, ids, (2, 4))
        again = rt._runtime_coordinate_arrays(bt_, state, ids.copy(), (2, 4))
        assert again[0] is pair[0] and not pair[0].flags.writeable
        with pytest.raises(ValueError):
            pair[0][0] = 1
    finally:
        cache.clear()
        cache.update(saved)


@pytest.mark.parametrize("args, kwargs, result", [
    (("p",), {}, ("p", "core", None, None)),
    ((), {"file_path": "p", "named_universe": " wide ", "expected_shape": [10, 20.7]},
     ("p", "wide", None, (10, 20))),
    (("p",), {"expected_sha256": "SHA256:" + "A" * 64}, ("p", "core", "a" * 64, None)),
])
def test_reconstruction_arguments(args, kwargs, result):
    copy = dict(kwargs)
    assert rt._runtime_reconstruct_arg_values(args, kwargs, default_named_universe="core") == result
    assert kwargs == copy


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("p", "core"), {}, TypeError, "reconstruct_feature accepts only"),
    (("p",), {"file_path": "q"}, TypeError, "reconstruct_feature accepts only"),
    (("p",), {"return_series": True}, TypeError, "reconstruct_feature accepts only"),
    (("",), {}, ValueError, "file_path is required"),
    (("p",), {"expected_shape": (1,)}, ValueError, "expected_shape must be a two-item sequence"),
])
def test_reconstruction_argument_refusals(args, kwargs, error, message):
    with pytest.raises(error, match="^" + message):
        rt._runtime_reconstruct_arg_values(args, kwargs, default_named_universe="core")


class Result:
    def __init__(self, stats, **fields):
        self.stats = stats
        self.factor_regressions = {"f": np.zeros(3)}
        self.__dict__.update(fields)


def test_backtest_result_view():
    raw = Result(SimpleNamespace(avg_turnover=0.5, margin=0.2), passed=1, per_column_stats={"a": 1.0},
                 per_pool_stats=None, pool_results=[1], max_backtest_row_elapsed_seconds=0.1)
    view = rt._BacktestResultView(raw)
    assert raw.factor_regressions is None and view.factor_regressions is None
    assert (view.turnover, view.stats.turnover, view.avg_turnover) == (0.5, 0.5, 0.5)
    assert view.correlation is None and view.margin == 0.2 and view.passed is True
    assert view.max_backtest_row_elapsed_seconds == 0.1 and view.per_pool_stats is None
    with pytest.raises(AttributeError, match="^pool_results$"):
        view.pool_results
    # A name neither the statistics nor the result have is the result's own
    # AttributeError; any other error of a lookup is not taken for a miss.
    with pytest.raises(AttributeError, match="absent"):
        view.absent
    assert getattr(view, "absent", 7) == 7 and getattr(view.stats, "absent", 8) == 8

    class Failing:
        @property
        def margin(self):
            raise ValueError("unreadable")

    with pytest.raises(ValueError, match="^unreadable$"):
        rt._BacktestResultView(Result(Failing())).margin
    view.per_column_stats["b"] = 2.0
    assert raw.per_column_stats == {"a": 1.0}
    bare = rt._BacktestResultView(SimpleNamespace(avg_turnover=0.3))
    assert bare.stats.turnover == 0.3 and bare.passed is False and bare.per_column_stats == {}


def test_optional_reads_through_the_runtime_views(monkeypatch):
    # The backtest reads a factor model's "column_labels" as an optional
    # attribute; given a view (of a result, or the synced vault's wrapper),
    # the view's own lookup answers it.
    def labels(factor_model):
        config = SimpleNamespace(registered_name="betasplit", columns=None)
        return bt._resolve_pnl_engine_column_labels(config, None, factor_model)

    fallback = ["market", "residual"]

    class Failing:
        @property
        def column_labels(self):
            raise ValueError("unreadable")

    with_labels = SimpleNamespace(column_labels=["s"])
    for view, expected in [
        (rt._StatsView(with_labels), ["s"]),
        (rt._StatsView(SimpleNamespace()), fallback),
        (rt._BacktestResultView(Result(with_labels)), ["s"]),
        (rt._BacktestResultView(Result(SimpleNamespace(), column_labels=["r"])), ["r"]),
        (rt._BacktestResultView(Result(SimpleNamespace())), fallback),
        (rt._wrap_synced_vault(with_labels, manifest={}, epochspec={}), ["s"]),
        (rt._wrap_synced_vault(SimpleNamespace(), manifest={}, epochspec={}), fallback),
    ]:
        assert labels(view) == expected
    for view in (rt._StatsView(Failing()), rt._BacktestResultView(Result(Failing()))):
        with pytest.raises(ValueError, match="^unreadable$"):
            labels(view)
    # A removed result field is absent whatever the result holds.
    monkeypatch.setattr(rt, "_REMOVED_RESULT_FIELD_NAMES", frozenset({"column_labels"}))
    assert labels(rt._BacktestResultView(Result(with_labels, column_labels=["r"]))) == fallback


def test_rank_transform_resolves_and_runs_over_the_whole_matrix(synced_era, registry):
    entry = SimpleNamespace(class_name="_LocalTransform0001", module_path="x", factory=None)
    factory = rt._sdk_local_transform_factory_from_token_entry("latitudinal_rank_0a0b0c", entry)
    assert factory.__name__ == RANK
    assert not rt._sdk_local_transform_factory_requires_runtime_data(factory)
    assert rt._sdk_local_transform_factory_from_token_entry("rank", entry) is None
    assert rt._sdk_local_transform_factory_from_token_entry("numerical_rank_0a0b0c", entry) is None
    data = synced_era.data["features"]["alpha_a"]
    universe = np.ascontiguousarray(synced_era.data["masks"]["core"], dtype=np.float64)
    whole = rt._apply_sdk_local_transform_batch(factory, [], data, universe)
    # the same rank as the evaluator computes it row by row
    from brindlecap.simulator_engine import formulacalc as fc

    from synced_era_support import feat, rot

    ctx = fc.EvaluationContext((data,), {"alpha_a": 0}, registry=registry, universe=universe,
                               universe_mask=universe)
    np.testing.assert_array_equal(whole, fc.evaluate(rot(RANK, feat("alpha_a")), ctx).weights)


class Registry:
    def __init__(self, entries):
        self.entries = entries

    def has(self, name):
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]


def test_pipeline_steps_follow_the_selected_options():
    rank = SimpleNamespace(class_name=RANK, module_path="m", factory=None)
    registry = Registry({"latitudinal_rank_688068": rank})
    pipeline = [
        {"name": "norm", "default": "rank", "option_configs": {
            "rank": {"rotation": "latitudinal_rank_688068", "display_label": "Rank", "3": 1}}},
        {"name": "skip", "default": None},
    ]
    steps = rt._sdk_local_transform_pipeline_steps(pipeline, {}, registry=registry)
    assert [(f.__name__, p) for f, p in steps] == [(RANK, {"3": 1})]
    assert rt._sdk_local_transform_pipeline_steps(None, {"p": {"norm": "rank"}}) == []
    assert rt._sdk_local_transform_pipeline_steps(pipeline, {"p": {"norm": "rank"}}) is None
    assert rt._sdk_local_transform_pipeline_steps(pipeline, {"norm": "unknown"}, registry=registry) is None
    composite = [{"name": "c", "default": "both", "option_configs": {"both": {"composite": (1,)}}}]
    assert rt._sdk_local_transform_pipeline_steps(composite, {}, registry=registry) is None


def test_heap_trim_never_fails():
    assert rt._trim_process_heap() is None
