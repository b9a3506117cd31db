"""The rules the search context judges candidates by: numeric coercions, the
marginal-improvement contract, thresholds, found-signal membership, candidate
PnL, tracking statistics, backtester calls, the attempt marker, the pool
gates and the five-tier rejection reason."""

import decimal
import fractions
import json
import logging
import math
import pathlib
import sys
from types import SimpleNamespace

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # the shared fixtures beside this file

from search_context_support import MEMBERSHIP, THRESHOLDS, Backtester, Recorder, context, era, legacy  # noqa: E402,F401

INF, NAN = math.inf, math.nan


class Pool:
    def __init__(self, **fields):
        self.__dict__.update(fields)


# ---------------------------------------------------------------- numbers and contract


@pytest.mark.parametrize("value, finite, contract", [
    (1, True, True), (0, True, True), (-7, True, True), (1.5, True, True),
    (True, False, False), (False, False, False),
    (NAN, False, False), (INF, False, True), (-INF, False, True),
    (10 ** 400, False, False), ("1.0", False, False), ("Infinity", False, True), ("-Infinity", False, True),
    ("infinity", False, False), (None, False, False), (decimal.Decimal(1), False, False),
    (fractions.Fraction(1, 2), False, False), (np.float64(1.0), False, False), ([1], False, False),
])
def test_finite_and_contract_numbers(legacy, value, finite, contract):
    assert legacy._is_finite_number(value) is finite
    assert legacy._is_mi_contract_number(value) is contract
    assert legacy._finite_optional_number(value) == (float(value) if finite else None)


def test_defaults_and_nested_non_finite_numbers(legacy):
    assert legacy._finite_number_or_default(INF) == 0.0 and legacy._finite_number_or_default(INF, 2) == 2.0
    assert legacy._finite_number_or_default(5) == 5.0
    with pytest.raises(TypeError):
        legacy._finite_number_or_default(NAN, None)
    cases = [({"a": {"b": [1.0, NAN]}}, True), ({"a": [1, 2.5]}, False), ({NAN: 1.0}, False), (["nan"], False),
             ((1.0, INF), True), ([], False), ({}, False), (np.float64("nan"), False), ([10 ** 400], True)]
    for value, expected in cases:
        assert legacy._has_non_finite_number(value) is expected, value
    loop = [1.0]
    loop.append(loop)
    assert legacy._has_non_finite_number(loop) is False
    assert legacy._has_non_finite_number([1.0] * 5 + [[[[NAN]]]]) is True


@pytest.mark.parametrize("value, expected", [
    ({"is_mi": 1}, True),
    ({"a": [0, {"is_pnl_mi_values": []}]}, True),
    ([0, {"x": {"y": {"is_mi_values": 1}}}], True),
    ({"is_pnl_mi": 1.0}, False),
    ({"name": "is_mi"}, False),
    ({}, False),
    ({"is_mi"}, False),
])
def test_retired_marginal_improvement_fields(legacy, value, expected):
    assert legacy._has_disallowed_mi_contract_field(value) is expected


# ---------------------------------------------------------------- lookups and metaparameters


def test_epochspec_lookup_and_metaparameters(legacy):
    assert legacy._epochspec_lookup(None, "x", 5) == 5
    assert legacy._epochspec_lookup({"x": None}, "x", 5) is None
    assert legacy._epochspec_lookup(SimpleNamespace(), "x", 5) == 5
    d = {"k": 1}
    assert legacy._evaluation_metaparameters_for_pool("P1", {"P1": d}) == {"P1": d}
    assert legacy._evaluation_metaparameters_for_pool("P1", {"P1": d})["P1"] is not d
    assert legacy._evaluation_metaparameters_for_pool("P1", {"k": 1}) == {"P1": {"k": 1}}
    assert legacy._evaluation_metaparameters_for_pool("P1", None) == {"P1": {}}
    assert legacy._evaluation_metaparameters_for_pool("P1", {"P2": d}) == {"P1": {"P2": d}}
    with pytest.raises(ValueError, match="signal_pool_id is required for evaluation metaparameters"):
        legacy._evaluation_metaparameters_for_pool("", {})


def test_template_pool_identity_is_a_plain_dict(legacy):
    out = legacy.resolve_search_template_reservoirtag({"name": "a", "found_signal_ids": ["s1"]})
    assert out == {"selected_pool_id": "a", "member_ids": ["s1"], "linked_signal_pool_id": None}
    with pytest.raises(ValueError, match="pool kind must be 'signal' or 'strategy'"):
        legacy.resolve_search_template_reservoirtag({"name": "a"}, "other")


# ---------------------------------------------------------------- thresholds


@pytest.mark.parametrize("thresholds, spec, message", [
    ({}, era(), "SearchContext thresholds must be provided"),
    (None, {"signal_pools": []}, "SearchContext thresholds must be provided"),
    ([], era(), "SearchContext thresholds must be a dict"),
    ({**THRESHOLDS, "correlation_max": 1}, era(),
     "SearchContext thresholds contains legacy 'correlation_max'; use signal_pools[].is_correlation_threshold"),
    ({"sharpe_min": 1}, era(), "SearchContext thresholds missing required threshold 'turnover_max'"),
    ({**THRESHOLDS, "sharpe_min": True}, era(), "SearchContext threshold 'sharpe_min' must be numeric"),
    ({**THRESHOLDS, "sharpe_min": "1.0"}, era(), "SearchContext threshold 'sharpe_min' must be numeric"),
])
def test_threshold_refusals(legacy, thresholds, spec, message):
    with pytest.raises(ValueError) as info:
        legacy._resolve_search_thresholds(thresholds, spec)
    assert str(info.value) == message


def test_resolved_thresholds_are_a_private_copy_with_extra_keys(legacy):
    given = {**THRESHOLDS, "sharpe_min": 1, "mi_threshold": 0.1}
    out = legacy._resolve_search_thresholds(given, era(thresholds={"correlation_max": 1}))
    assert out == given and out is not given and type(out["sharpe_min"]) is int
    assert legacy._resolve_search_thresholds({**THRESHOLDS, "sharpe_min": NAN}, None)["sharpe_min"] != 0
    assert legacy._search_threshold_or_default({}, "mi_threshold", None) is None
    with pytest.raises(ValueError, match="'mi_threshold' must be numeric"):
        legacy._search_threshold_or_default({"mi_threshold": None}, "mi_threshold", None)
    assert legacy._require_signal_pool_is_correlation_threshold(era(corr=0), "p1") == 0


# ---------------------------------------------------------------- membership


class Sync:
    def __init__(self, manifest):
        self.manifest = manifest

    def get_manifest(self):
        if isinstance(self.manifest, Exception):
            raise self.manifest
        return self.manifest


def test_synced_membership_is_applied_to_every_pool_and_marked(legacy):
    spec = {"signal_pools": [{"name": "A", "found_signal_ids": ("s1",)}, Pool(name="B")]}
    manifest = {"pools": {"signal_pools": [{"signal_pool_name": "A", "found_signal_ids": ["s1", "s2"]}]}}
    assert legacy._apply_sync_manifest_found_signal_ids(spec, Sync(manifest)) is True
    a, b = spec["signal_pools"]
    assert a["found_signal_ids"] == ["s1", "s2"] and a[MEMBERSHIP] is True
    assert b.found_signal_ids == [] and getattr(b, MEMBERSHIP) is True
    assert legacy._apply_sync_manifest_found_signal_ids(spec, Sync(manifest)) is False


@pytest.mark.parametrize("sync", [None, object(), Sync(RuntimeError("down")), Sync({"files": {}})])
def test_nothing_to_apply_changes_nothing(legacy, sync):
    spec = {"signal_pools": [{"name": "A", "found_signal_ids": ["old"]}]}
    assert legacy._apply_sync_manifest_found_signal_ids(spec, sync) is False
    assert spec["signal_pools"][0] == {"name": "A", "found_signal_ids": ["old"]}


def test_the_runtime_membership_functions_are_read_at_each_call(legacy, monkeypatch):
    import brindlecap._runtime as runtime

    spec = {"signal_pools": [{"name": "A", "found_signal_ids": ["old"]}]}
    monkeypatch.setattr(runtime, "_manifest_has_found_signal_membership", lambda manifest: True)
    monkeypatch.setattr(runtime, "_manifest_found_signal_ids_by_pool", lambda manifest: {"A": ["s9"]})
    assert legacy._apply_sync_manifest_found_signal_ids(spec, Sync({})) is True
    assert spec["signal_pools"][0]["found_signal_ids"] == ["s9"]
    # A runtime module that cannot be imported turns the step into a no-op.
    monkeypatch.setitem(sys.modules, "brindlecap._runtime", None)
    spec["signal_pools"][0]["found_signal_ids"] = ["old"]
    assert legacy._apply_sync_manifest_found_signal_ids(spec, Sync({})) is False
    assert spec["signal_pools"][0]["found_signal_ids"] == ["old"]


def test_a_replaced_membership_reader_is_handed_a_copy_of_the_package_managers_manifest(
        legacy, monkeypatch, tmp_path):
    import brindlecap._runtime as runtime
    from brindlecap.sync import SyncManager
    from brindlecap.sync_backoff import atomic_write_bytes

    manifest = {"version": 1, "pools": {"signal_pools": [{"signal_pool_name": "A", "found_signal_ids": ["s1"]}]}}
    manager = SyncManager(str(tmp_path / "data"), "http://127.0.0.1:9", lambda: None)
    atomic_write_bytes(str(tmp_path / "data" / "manifest.json"), json.dumps(manifest).encode())
    spec = {"signal_pools": [{"name": "A"}]}
    assert legacy._apply_sync_manifest_found_signal_ids(spec, manager) is True
    assert spec["signal_pools"][0]["found_signal_ids"] == ["s1"]
    own = runtime._manifest_found_signal_ids_by_pool

    def rewriting(given):
        given["pools"]["signal_pools"][0]["found_signal_ids"] = ["rewritten"]
        return own(given)

    monkeypatch.setattr(runtime, "_manifest_found_signal_ids_by_pool", rewriting)
    assert legacy._apply_sync_manifest_found_signal_ids(spec, manager) is True
    assert spec["signal_pools"][0]["found_signal_ids"] == ["rewritten"]
    # What the manager holds, and lends to the runtime's own readers, is as synced.
    assert manager._manifest_to_read() == manifest == manager.get_manifest()
    monkeypatch.setattr(runtime, "_manifest_found_signal_ids_by_pool", own)
    assert legacy._apply_sync_manifest_found_signal_ids(spec, manager) is True
    assert spec["signal_pools"][0]["found_signal_ids"] == ["s1"]


def test_pool_readers_and_the_unconfirmed_empty_pool(legacy):
    assert legacy._pool_found_signal_ids(None) == []
    assert legacy._pool_found_signal_ids({"found_signal_ids": None}) == []
    assert legacy._pool_found_signal_ids({"found_signal_ids": "s1"}) == ["s1"]
    assert legacy._pool_found_signal_ids(Pool(found_signal_ids=("s1",))) == ["s1"]
    assert legacy._pool_has_field({"found_signal_ids": None}, "found_signal_ids") is True
    pool = {"name": ""}
    assert legacy._mark_pool_found_signal_membership_confirmed(pool) is True
    assert legacy._mark_pool_found_signal_membership_confirmed(pool) is False
    with pytest.raises(legacy.AgentPoolPnlSyncMissingError) as info:
        legacy._require_found_signal_membership_confirmed({}, None)
    assert str(info.value) == ("found signal membership is not confirmed for signal_pool_id='selected'; sync the "
                               "found signal manifest before emitting empty-pool correlation or is_pnl_mi sentinels")
    assert isinstance(info.value, ValueError)
    assert legacy._selected_pool_has_synced_found_signal_ids(era(found=["s"], confirmed=False), "p1") is True
    # The older name is the very same function, not a copy of it.
    assert legacy._selected_pool_has_found_signal_ids is legacy._selected_pool_has_synced_found_signal_ids


# ---------------------------------------------------------------- candidate PnL


@pytest.mark.parametrize("value, expected", [
    (3, [3.0]), (2.5, [2.5]), (np.array([[1.0, 2.0], [3.0, 4.0]]), [[1.0, 2.0], [3.0, 4.0]]),
    (np.float64(1.5), [1.5]),
])
def test_pnl_matrix_forms(legacy, value, expected):
    assert legacy._normalize_pnl_matrix(value) == expected


def _pnl_arrays():
    cells = np.array([[1.5, -0.0, np.nan], [np.inf, -np.inf, 5e-324], [2.0**60, -1.0, 0.1]])
    return {
        "C order": cells, "Fortran order": np.asfortranarray(cells), "strided": cells[::2, ::2],
        "read-only": np.frombuffer(cells.tobytes()).reshape(3, 3), "float32": cells.astype(np.float32),
        "no columns": np.empty((2, 0)), "one dimension": cells[0],
    }


@pytest.mark.parametrize("name", list(_pnl_arrays()))
def test_pnl_matrix_of_an_array_is_its_tolist(legacy, name):
    # The same rows as numpy's own tolist, bit for bit, as new lists of their own.
    value = _pnl_arrays()[name]
    got = legacy._normalize_pnl_matrix(value)
    want = value.tolist()
    assert json.dumps(got) == json.dumps(want)
    assert [type(r) for r in got] == [type(r) for r in want]
    assert np.array_equal(np.array(got, dtype=np.float64).view(np.uint64),
                          np.array(want, dtype=np.float64).view(np.uint64))
    if isinstance(got[0], list):
        assert len({id(r) for r in got}) == len(got)
        got[0].append(1.0)  # each row a list of its own
        assert got[1] == want[1] or name == "no columns"


@pytest.mark.parametrize("value, message", [
    ([], "BacktestStats.pnl_matrix must not be empty"),
    ((), "BacktestStats.pnl_matrix must not be empty"),
    (np.array([]), "BacktestStats.pnl_matrix must not be empty"),
    (None, "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value"),
    (True, "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value"),
    ("1", "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value"),
    ({}, "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value"),
    (np.array(1.0), "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value"),
])
def test_pnl_matrix_refusals(legacy, value, message):
    with pytest.raises(ValueError) as info:
        legacy._normalize_pnl_matrix(value)
    assert str(info.value) == message


def test_pnl_matrix_conversion_failure_is_chained(legacy):
    class Bad:
        def tolist(self):
            raise RuntimeError("no")

    with pytest.raises(ValueError, match="could not be converted to a list") as info:
        legacy._normalize_pnl_matrix(Bad())
    assert isinstance(info.value.__cause__, RuntimeError)
    inner = [1.0]
    assert legacy._normalize_pnl_matrix([inner])[0] is inner


def test_portfolio_returns_are_flattened_and_padded_to_the_era(legacy):
    f = legacy._normalize_portfolio_returns_pnl_matrix
    assert f([[1.0], [2.0]], {}) == [1.0, 2.0]
    for bad in ([[1.0, 2.0]], [[1.0], 2.0]):
        with pytest.raises(ValueError, match="1-D or single-column"):
            f(bad, {})
    series = [0.1] * 8
    assert f(series, {"T": 10, "epoch_start_row": 2}) == [0.0, 0.0] + series
    assert f(series, {"T": "10", "epoch_start_row": 2.0}) == [0.0, 0.0] + series
    for spec in ({"T": 10, "epoch_start_row": 0}, {"epoch_start_row": 2}, {"T": 10, "epoch_start_row": -1}):
        assert f(series, spec) == series
    assert [legacy._coerce_nonnegative_int(v) for v in (5.9, "7", -1, "1.5", None, True)] == [5, 7, None, None, None, 1]


def test_required_pool_pnl(legacy):
    f = legacy._normalize_required_pool_pnl_matrix
    none = SimpleNamespace(pnl_matrix=None, portfolio_returns=None)
    assert f(none, era(), "p1") is None
    with pytest.raises(ValueError, match="pnl_matrix must be a non-empty"):
        f(none, era(found=["s1"]), "p1")
    with pytest.raises(ValueError, match="1-D or single-column") as info:
        f(SimpleNamespace(pnl_matrix=None, portfolio_returns=[[1.0, 2.0]]), era(found=["s1"]), "p1")
    assert "pnl_matrix" in str(info.value.__cause__)
    assert f(SimpleNamespace(pnl_matrix=None, portfolio_returns=[1.0]), era(), "p1") == [1.0]
    assert f(SimpleNamespace(pnl_matrix=None, portfolio_returns=[1.0]),
             era(evaluated_pnl_columns=["net"]), "p1") is None


def test_primary_column_and_its_absence(legacy):
    f = legacy._primary_evaluation_pnl_column
    assert f({"evaluated_pnl_columns": ["", "x"], "evaluation_pnl_columns": ["y"]}) == "y"
    assert f({"evaluation_pnl_column": "gross_returns"}) == "gross_returns"
    with pytest.raises(legacy.SdkRuntimeNotReadyError, match="missing required era config field") as info:
        try:
            raise KeyError("in flight")
        except KeyError:
            f({})
    assert info.value.__suppress_context__ is True
    assert legacy._normalize_per_column_stats([("a", 1)]) == {}


# ---------------------------------------------------------------- tracking statistics and timing


def test_tracking_statistics_are_coerced_from_the_result(legacy):
    bt = SimpleNamespace(quality_score=NAN, correlation=0.4, depthgauge=None, custom_stats={"c": 1}, passed=0,
                         weight_quality_metrics=[1], per_column_stats={"gross_returns_sharpe": 1.0})
    stats = {"sharpe": 3, "returns": True, "turnover": "1.2", "drawdown": INF}
    rec = legacy._tracking_stats_from_backtest(bt, stats, {"gross_returns_quality_score": 0.8}, era())
    assert (rec.sharpe, rec.returns, rec.turnover, rec.drawdown, rec.quality_score, rec.correlation) == (
        3.0, 0.0, 0.0, 0.0, 0.8, 0.4)
    assert rec.depthgauge == {} and rec.custom_stats == {"c": 1} and rec.custom_stats is not bt.custom_stats
    assert legacy._rejection_stats_from_backtest(bt, rec, stats) is rec
    assert rec.passed is False and rec.weight_quality_metrics == {} and rec.per_column_stats is not bt.per_column_stats
    assert legacy._rejection_stats_from_backtest(bt, None, stats) is bt
    assert legacy._tracking_stats_from_backtest(SimpleNamespace(is_correlation=None, correlation=0.3), {}, {},
                                                era()).correlation == 0.0
    assert legacy._tracking_quality_score(SimpleNamespace(quality_score=0.2), {}, {}, {}) == 0.2
    with pytest.raises(legacy.SdkRuntimeNotReadyError):
        legacy._tracking_quality_score(SimpleNamespace(), {}, {}, {})
    assert legacy._tracking_quality_score(SimpleNamespace(), {"fitness": 0.3}, None, {}) == 0.3


def test_metric_keywords_and_pass_flag_that_cannot_be_read(legacy):
    class Flag:
        def __bool__(self):
            raise RuntimeError("unknown")

    rec = legacy._tracking_stats_from_backtest(SimpleNamespace(), {}, None, era())
    assert legacy._rejection_stats_from_backtest(SimpleNamespace(passed=Flag()), rec, {}).passed is True
    out = legacy._tracking_metric_kwargs_from_backtest(
        SimpleNamespace(failure_reason=5, failure_detail=[1], is_pnl_mi=INF, agent_is_pnl_mi=1))
    assert out == {"is_correlation": None, "is_pnl_mi": None, "agent_is_pnl_mi": 1.0, "failure_reason": None,
                   "failure_detail": [1]}


@pytest.mark.parametrize("frequency, elapsed, expected", [
    ("1m", 0.0, {"frequency": "1m", "row_count": 120, "elapsed_seconds": 0.0, "max_row_elapsed_seconds": 0.5}),
    (" 1m ", 3, {"frequency": " 1m ", "row_count": 120, "elapsed_seconds": 3.0, "max_row_elapsed_seconds": 0.5}),
    ("   ", 1.0, None), (5, 1.0, None), ("1m", -0.5, None), ("1m", INF, None), ("1m", NAN, None),
])
def test_backtest_timing_block(legacy, frequency, elapsed, expected):
    bt = SimpleNamespace(pnl_matrix=np.zeros((120, 1)), max_backtest_row_elapsed_seconds=0.5)
    assert legacy._submission_backtest_timing_payload(bt, {"frequency": frequency}, elapsed) == expected


def test_backtest_timing_without_a_slowest_row_is_logged_and_left_out(legacy, caplog):
    with caplog.at_level(logging.DEBUG, logger="brindlecap.search_templates._legacy"):
        out = legacy._submission_backtest_timing_payload(SimpleNamespace(pnl_matrix=np.zeros((2, 1))),
                                                         {"frequency": "1m"}, 1.0)
    assert out is None
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["could not serialize submission backtest timing"]


def test_submitted_statistics_refusal_is_a_reason(legacy):
    assert legacy._submitted_stats_payload_from_backtest(SimpleNamespace(), era()) == (None, "submitted_stats_missing")


# ---------------------------------------------------------------- backtester calls and marker


def test_methods_get_only_the_keywords_their_signature_takes(legacy):
    seen = {}

    class B:
        def only_graph(self, g):
            seen["only"] = g

        def some(self, g, named_universe=None, return_series=False):
            seen["some"] = (named_universe, return_series)

        def anything(self, g, **kw):
            seen["any"] = kw

    call = legacy._call_backtester_with_transform_context
    call(B(), "only_graph", 1, {"m": 1}, "u")
    call(B(), "some", 1, {"m": 1}, "u", extra_kwargs={"return_series": True})
    call(B(), "anything", 1, {"m": 1}, "u", extra_kwargs=[("named_universe", "v"), ("x", 2)])
    assert seen == {"only": 1, "some": ("u", True), "any": {"metaparameters": {"m": 1}, "named_universe": "v", "x": 2}}
    assert legacy._method_transform_context_kwargs(B().some, 1, "u", [("x", 1)]) == {"named_universe": "u"}


def test_a_refused_keyword_retries_with_the_graph_alone(legacy):
    calls = []

    class Opaque:
        __signature__ = property(lambda self: (_ for _ in ()).throw(ValueError("no signature")))

        def __call__(self, g, **kw):
            calls.append(kw)
            if kw:
                raise TypeError("run() got an unexpected keyword argument 'metaparameters'")
            return "ok"

    bt = SimpleNamespace(run=Opaque())
    assert legacy._call_backtester_with_transform_context(bt, "run", 1, {}, "u") == "ok"
    assert calls == [{"metaparameters": {}, "named_universe": "u"}, {}]

    def refuses_other(g, **kw):
        raise TypeError("f() got an unexpected keyword argument 'colour'")

    with pytest.raises(TypeError, match="colour"):
        legacy._call_backtester_with_transform_context(SimpleNamespace(run=refuses_other), "run", 1, {}, "u")


def test_typed_graph_passes_a_node_through(legacy):
    node = legacy._typed_search_graph({"type": "feature", "node": "close"})
    assert type(node).__name__ == "FunctionGraphNode" and legacy._typed_search_graph(node) is node


def test_attempt_marker_content_and_failures(legacy, tmp_path, caplog):
    tracker = Recorder(data_dir=str(tmp_path))
    graph = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "c\u00e9"}]}
    legacy._write_evaluation_attempt_marker(tracker, graph, "u1", {"p": {"z": "1", "a": "2"}}, "run_backtest")
    path = tmp_path / "last-evaluation-attempt.json"
    text = path.read_text()
    assert list(json.loads(text)) == ["graph", "metaparameters", "named_universe", "phase", "timestamp", "tree_depth"]
    assert '"a": "2", "z": "1"' in text and "\\u00e9" in text and not text.endswith("\n")
    assert json.loads(text)["tree_depth"] == 2 and path.stat().st_mode & 0o077 == 0
    legacy._write_evaluation_attempt_marker(tracker, None, "u1", {}, "evaluate_expression")
    assert json.loads(path.read_text())["tree_depth"] == 0
    path.unlink()
    with caplog.at_level(logging.DEBUG, logger="brindlecap.search_templates._legacy"):
        legacy._write_evaluation_attempt_marker(tracker, {"type": object()}, "u1", {}, "run_backtest")
        legacy._write_evaluation_attempt_marker(Recorder(data_dir=""), graph, "u1", {}, "run_backtest")
    assert not path.exists()
    assert [r.getMessage().split("\n")[0] for r in caplog.records] == ["failed to persist evaluation attempt marker"]
    assert all("\nTraceback (most recent call last):\n" in r.getMessage() for r in caplog.records)


def test_attempt_marker_follows_the_data_directory(legacy, tmp_path):
    # The marker lands in the directory each call names: the same text or
    # path again, another one, or a path-like value whose path changes.
    class Moving:
        def __init__(self, where):
            self.where = where

        def __fspath__(self):
            return str(self.where)

    dirs = [tmp_path / name for name in "abcde"]
    for d in dirs:
        d.mkdir()
    moving = Moving(dirs[3])
    for data_dir, landed in [(str(dirs[0]), 0), (str(dirs[0]), 0), (dirs[1], 1), (dirs[1], 1), (str(dirs[2]), 2),
                             (moving, 3), ("moved", 4), (moving, 4)]:
        if data_dir == "moved":
            moving.where = dirs[4]
            continue
        for d in dirs:
            (d / "last-evaluation-attempt.json").unlink(missing_ok=True)
        legacy._write_evaluation_attempt_marker(Recorder(data_dir=data_dir), {"type": "feature", "node": "c"}, "u1",
                                                {}, "run_backtest")
        assert [(d / "last-evaluation-attempt.json").exists() for d in dirs] == [i == landed for i in range(5)]


# ---------------------------------------------------------------- pool gates


def test_correlation_sources_for_empty_and_non_empty_pools(legacy):
    f = legacy._submission_correlation_from_backtest_or_compute
    recompute = "BacktestStats.is_correlation must be recomputed against found_signal_ids"
    with pytest.raises(ValueError, match=recompute):
        f(Backtester(), SimpleNamespace(is_correlation=0.1), era(found=["s1"]), "p1")
    with pytest.raises(ValueError, match=recompute):
        f(Backtester(corr=NAN), SimpleNamespace(), era(found=["s1"]), "p1")
    assert f(Backtester(corr=0.9), SimpleNamespace(), era(found=["s1"]), "p1") == (0.9, False)
    assert f(Backtester(corr=0.0), SimpleNamespace(is_correlation=0.4), era(), "p1") == (0.0, True)
    assert f(object(), SimpleNamespace(is_correlation=0.25), era(), "p1") == (0.25, True)
    assert f(object(), SimpleNamespace(correlation=0.25), era(), "p1") == (0.25, True)
    assert f(object(), SimpleNamespace(), era(), "p1") == (0.0, True)
    direct = SimpleNamespace(correlate_per_pool=lambda name, files, col, t: 0.7)
    assert f(direct, SimpleNamespace(), era(), "p1", ["f"]) == (0.7, False)
    assert f(direct, SimpleNamespace(), era(), "p1", []) == (0.0, True)
    with pytest.raises(legacy.AgentPoolPnlSyncMissingError):
        f(Backtester(corr=0.0), SimpleNamespace(), era(confirmed=False), "p1")
    assert legacy._submission_correlation_threshold_and_pool(era(corr=1), "p1")[0] == 1.0
    for bad in (True, "0.5"):
        with pytest.raises(ValueError, match="is_correlation_threshold missing for selected signal pool"):
            legacy._submission_correlation_threshold_and_pool(era(corr=bad), "p1")


@pytest.mark.parametrize("search, pool, expected", [(0.5, 0.8, 0.8), (0.9, 0.8, 0.9), (0.5, "x", 0.5),
                                                    (0.5, True, 0.5)])
def test_marginal_improvement_threshold_is_the_larger(legacy, search, pool, expected):
    assert legacy._submission_mi_threshold_and_pool(era(mi=pool), "p1", {"mi_threshold": search})[0] == expected


def test_marginal_improvement_sources(legacy):
    f = legacy._submission_pnl_mi_from_backtest_or_compute
    sentinel = legacy.empty_pool_pnl_mi()
    assert legacy._is_mi_contract_number(sentinel)
    assert f(object(), SimpleNamespace(is_pnl_mi=0.0), era(), "p1", {}) == (sentinel, True)
    assert f(object(), SimpleNamespace(is_pnl_mi=0.3), era(mi=0.5), "p1", {}) == (0.3, True)
    assert f(object(), SimpleNamespace(is_pnl_mi="Infinity"), era(), "p1", {}) == (INF, True)
    assert f(object(), SimpleNamespace(is_pnl_mi=True), era(), "p1", {}) == (sentinel, True)
    with pytest.raises(ValueError, match="must be finite when found_signal_ids is non-empty"):
        f(Backtester(mi=INF), SimpleNamespace(), era(found=["s1"]), "p1", {})
    assert f(Backtester(mi=-0.2), SimpleNamespace(), era(found=["s1"]), "p1", {}) == (-0.2, False)
    with pytest.raises(ValueError, match="must be recomputed against found_signal_ids"):
        f(object(), SimpleNamespace(is_pnl_mi=1.0), era(found=["s1"]), "p1", {})
    missing = era()
    del missing["signal_pools"][0]["found_signal_ids"]
    with pytest.raises(legacy.AgentPoolPnlSyncMissingError, match="found_signal_ids missing for signal_pool_id='p1'"):
        f(object(), SimpleNamespace(), missing, "p1", {})
    with pytest.raises(legacy.AgentPoolPnlSyncMissingError, match="does not resolve in era config: 'zz'"):
        f(object(), SimpleNamespace(), era(), "zz", {})
    no_pools = {"signal_pools": []}
    with pytest.raises(ValueError, match="is_pnl_mi_threshold missing"):
        f(object(), SimpleNamespace(), no_pools, "", {})
    with pytest.raises(ValueError, match="must be a scalar number or Infinity"):
        f(object(), SimpleNamespace(), no_pools, "", {"mi_threshold": 0.1})
    assert f(object(), SimpleNamespace(is_pnl_mi=0.5), no_pools, "", {"mi_threshold": 0.1}) == (0.5, True)


def test_recomputable_pool_metric_failure(legacy):
    f = legacy._has_recomputable_pool_metric_failure
    spec = era(found=["s1"])
    failed = dict(passed=False, per_column_stats=None)
    assert f(Backtester(corr=0), SimpleNamespace(passed=True, is_correlation=0.9), spec, "p1", {}) is False
    assert f(Backtester(corr=0), SimpleNamespace(passed=False, per_column_stats={"a": 1}, is_correlation=0.9),
             spec, "p1", {}) is False
    assert f(Backtester(corr=0), SimpleNamespace(**failed, is_correlation=0.9), era(), "p1", {}) is False
    assert f(Backtester(corr=0), SimpleNamespace(**failed, is_correlation=0.9), spec, "p1", {}) is True
    assert f(Backtester(corr=0), SimpleNamespace(**failed, is_correlation=NAN, correlation=0.9), spec, "p1", {})
    assert f(Backtester(), SimpleNamespace(**failed, is_correlation=0.9), spec, "p1", {}) is False
    assert f(Backtester(mi=0), SimpleNamespace(**failed, is_pnl_mi=0.0), spec, "p1", {}) is True
    assert f(Backtester(mi=0), SimpleNamespace(**failed, agent_is_pnl_mi="-Infinity"), spec, "p1", {}) is True
    assert f(Backtester(mi=0), SimpleNamespace(**failed, is_pnl_mi=0.1), era(found=["s1"], mi=0.5), "p1", {}) is True
    assert f(Backtester(mi=0), SimpleNamespace(**failed, is_pnl_mi=0.9), era(found=["s1"], mi=0.5), "p1", {}) is False
    from brindlecap.reason_descriptions import describe_reason

    action = describe_reason("thresholds_failed", kind="rejection_reason")["machine"]["action"]
    assert legacy._recorded_failure_detail("thresholds_failed", None, None, None) == {
        "metric": None, "value": None, "threshold": None, "action": action}


class _ReprRaises:
    def __repr__(self):
        raise RuntimeError("no text for this value")


class _NamedFloat(float):
    def __format__(self, spec):
        return "named"


_REASONS = ["correlation_exceeded", "missing_is_pnl_mi", "thresholds_failed", "gross_returns_sharpe_below_min",
            "liquidity_adv_above_max", "", None, "agent_pool_pnl_sync_missing"]
_VALUES = [(None, None), (0.25, 0.5), (float("nan"), float("inf")), (True, False), (3, 10**30), (2**63, -7),
           ("0.9", None), (np.float64(0.3), 0.2), (_NamedFloat(0.4), 1), (decimal.Decimal("0.1"), 0.5)]


@pytest.mark.parametrize("metric", [None, "sharpe", "weight_quality.c"])
@pytest.mark.parametrize("value, threshold", _VALUES)
def test_failure_detail_action_is_the_description_components_action(legacy, metric, value, threshold):
    from brindlecap.reason_descriptions import describe_reason

    for reason in _REASONS:
        machine = describe_reason(reason, kind="rejection_reason", metric=metric, value=value,
                                  threshold=threshold)["machine"]
        detail = legacy._recorded_failure_detail(reason, metric, value, threshold)
        assert list(detail) == ["metric", "value", "threshold", "action"]
        assert detail["metric"] is metric and detail["value"] is value and detail["threshold"] is threshold
        assert detail["action"] == machine["action"] and type(detail["action"]) is str


@pytest.mark.parametrize("value", [_ReprRaises(), 10**400])
def test_failure_detail_raises_what_describing_the_reason_raises(legacy, value):
    from brindlecap.reason_descriptions import describe_reason

    with pytest.raises((RuntimeError, OverflowError)) as expected:
        describe_reason("thresholds_failed", kind="rejection_reason", metric="m", value=value, threshold=None)
    with pytest.raises(type(expected.value), match=str(expected.value)):
        legacy._recorded_failure_detail("thresholds_failed", "m", value, None)
    with pytest.raises(type(expected.value)):
        legacy._recorded_failure_detail("thresholds_failed", "m", 1.0, value)
    # Without a metric the values are not shown, so nothing is raised.
    assert legacy._recorded_failure_detail("thresholds_failed", None, value, value)["value"] is value


def test_failure_detail_follows_the_description_component_as_it_stands(legacy, monkeypatch):
    import brindlecap.reason_descriptions as component

    monkeypatch.setitem(component._REJECTION_REASONS, "correlation_exceeded", ("Changed.", "retry_later"))
    assert legacy._recorded_failure_detail("correlation_exceeded", "correlation", 0.9, 0.7)["action"] == "retry_later"
    monkeypatch.setitem(component._REJECTION_REASONS, "correlation_exceeded", ["Changed.", "resync"])
    assert legacy._recorded_failure_detail("correlation_exceeded", "correlation", 0.9, 0.7)["action"] == "resync"
    monkeypatch.setitem(component._REJECTION_REASONS, "correlation_exceeded", ("only text",))
    with pytest.raises(ValueError):
        legacy._recorded_failure_detail("correlation_exceeded", "correlation", 0.9, 0.7)

    seen = []
    monkeypatch.setattr(component, "_number_text", lambda v: seen.append(v) or "n")
    assert legacy._recorded_failure_detail("thresholds_failed", "m", 0.5, 0.25)["action"] == "revise_candidate"
    assert seen == [0.5, 0.25]

    calls = []

    def described(reason, kind="error_code", **kw):
        calls.append((reason, kind, kw))
        return {"machine": {"action": "mine"}}

    monkeypatch.setattr(legacy, "describe_reason", described)
    assert legacy._recorded_failure_detail("thresholds_failed", "m", 0.5, None)["action"] == "mine"
    assert calls == [("thresholds_failed", "rejection_reason", {"metric": "m", "value": 0.5, "threshold": None})]
    monkeypatch.setattr(legacy, "describe_reason", lambda *a, **k: {"machine": {}})
    with pytest.raises(KeyError):
        legacy._recorded_failure_detail("thresholds_failed", None, None, None)


# ---------------------------------------------------------------- five-tier rejection reason


def stats(**kw):
    base = dict(passed=True, sharpe=1.0, turnover=0.5, delta_exposure=0.0, max_weight=0.05, abs_weight_sum_mean=1.0)
    base.update(kw)
    return SimpleNamespace(**base)


@pytest.mark.parametrize("st, reason, metric, value, threshold", [
    (stats(), None, None, None, None),
    (stats(sharpe=0.1), "gross_returns_sharpe_below_min", "sharpe", 0.1, 0.5),
    (stats(max_weight=0.9), "max_weight_exceeded", "max_weight", 0.9, 0.2),
    (stats(weight_quality_metrics={"c": {"passed": False}}), "invalid_weights", None, None, None),
    (stats(weight_quality_metrics={"c": {"passed": False, "value": 0.9, "min": 0.1, "max": 0.5}}),
     "weight_quality_c_exceeded", "weight_quality.c", 0.9, 0.5),
    (stats(weight_quality_metrics={"c": {"passed": False, "value": 0.0, "min": 0.1}}),
     "weight_quality_c_exceeded", "weight_quality.c", 0.0, 0.1),
    (stats(depthgauge={"adv": {"passed": False, "value": 5, "min": 10}}), "liquidity_adv_below_min", "liquidity.adv",
     5, 10),
    (stats(depthgauge={"adv": {"passed": False, "value": 50, "max": 20}}), "liquidity_adv_above_max", "liquidity.adv",
     50, 20),
    (stats(depthgauge={"adv": {"passed": False, "value": 15, "min": 10, "max": 20}, "b": {"passed": False}}),
     "liquidity_adv_below_min", "liquidity.adv", 15, 10),
    (stats(depthgauge={"adv": {"passed": False}}), "liquidity_adv_below_min", "liquidity.adv", 0, None),
    (stats(passed=False, custom_stats={"k": {"passed": False, "value": 3, "max": 2}}), "custom_stat_k_above_max",
     "custom_stat.k", 3, 2),
    (stats(passed=False), "gross_returns_sharpe_below_min", "gross_returns.sharpe", 1.0, 0.5),
    (stats(passed=False, per_column_stats={"gross_returns_sharpe": 0.9}), "thresholds_failed", "stats.passed",
     False, True),
    (stats(passed=False, per_column_stats={"gross_returns_sharpe": 0.1}), "gross_returns_sharpe_below_min",
     "gross_returns.sharpe", 0.1, 0.5),
    (SimpleNamespace(), "gross_returns_sharpe_below_min", "sharpe", 0.0, 0.5),  # five zeros reach the gates
])
def test_rejection_tiers(legacy, st, reason, metric, value, threshold):
    ctx = context(legacy, Recorder())
    got, detail = ctx._derive_rejection_reason_detail(st)
    assert got == reason and ctx._derive_rejection_reason(st) == reason
    if metric is None:
        assert detail is None
    else:
        assert (detail["metric"], detail["value"], detail["threshold"]) == (metric, value, threshold)
        assert list(detail) == ["metric", "value", "threshold", "action"]


def test_correlation_tier_and_the_unqualified_failure_option(legacy):
    ctx = context(legacy, Recorder())
    hot = stats(correlation=0.9)
    assert ctx._derive_rejection_reason_detail(hot, include_correlation=False) == (None, None)
    reason, detail = ctx._derive_rejection_reason_detail(hot)
    assert reason == "correlation_exceeded" and (detail["value"], detail["threshold"]) == (0.9, 0.5)
    assert ctx._derive_rejection_reason_detail(stats(correlation="0.9")) == (None, None)
    found = context(legacy, Recorder(), spec=era(found=["s1"]))
    assert found._derive_rejection_reason_detail(hot) == (None, None)
    assert ctx._derive_rejection_reason_detail(stats(passed=False), include_unqualified_passed_failure=False) == (
        None, None)


def test_column_rules_explain_a_failed_pass_flag(legacy):
    rules = [{"column": "net", "stat": "sharpe", "min": 1.0}]
    spec = SimpleNamespace(**era(), column_threshold_rules=rules)
    ctx = context(legacy, Recorder(), spec=spec)
    reason, detail = ctx._derive_rejection_reason_detail(stats(passed=False, per_column_stats={"net_sharpe": 0.4}))
    assert reason == "net_sharpe_below_min" and (detail["metric"], detail["value"], detail["threshold"]) == (
        "net.sharpe", 0.4, 1.0)
    assert ctx._derive_rejection_reason(stats(passed=False, per_column_stats={"net_sharpe": 1.0,
                                                                               "gross_returns_sharpe": 2.0})) == (
        "thresholds_failed")
    assert ctx._derive_rejection_reason(stats(passed=False, per_column_stats={"net_sharpe": "x"})) == (
        "net_sharpe_below_min")
    rules[:] = [{"column": "net", "min": None, "threshold": 1.0}]
    assert ctx._derive_rejection_reason(stats(passed=False, per_column_stats={"net_sharpe": 0.1,
                                                                               "gross_returns_sharpe": 2.0})) == (
        "thresholds_failed")


def test_an_entry_that_empties_its_table_while_judged_is_read_safely(legacy):
    class Emptying(dict):
        def get(self, key, default=None):
            table.clear()  # the walk must hold what it reads
            return super().get(key, default)

    table = {"adv": Emptying(passed=False, value=1, min=5), "b": {"passed": False, "value": 0, "min": 1}}
    ctx = context(legacy, Recorder())
    assert ctx._derive_rejection_reason(stats(depthgauge=table)) == "liquidity_adv_below_min"
    nested = {"k": Emptying(x=1)}
    assert legacy._has_disallowed_mi_contract_field(nested) is False


@pytest.mark.parametrize("enabled", [True, False])
def test_a_pass_pnl_matrix_starts_no_collection_while_its_rows_are_made(legacy, enabled):
    import gc

    matrix = np.arange(8000, dtype=np.float64).reshape(2000, 4) / 7.0
    started = []

    def note(phase, info):
        if phase == "start":
            started.append(info["generation"])

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    gc.callbacks.append(note)
    try:
        rows = legacy._normalize_pnl_matrix(matrix)
        # Read without making a container, which could start the one
        # collection the rows leave due.
        during = len(started)
        still_enabled = gc.isenabled()
    finally:
        gc.callbacks.remove(note)
        (gc.enable if was else gc.disable)()
    assert rows == matrix.tolist() and all(type(r) is list for r in rows)
    assert during == 0 and still_enabled is enabled
