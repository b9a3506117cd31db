"""The candidate road of SearchContext.evaluate over a real tracking store.

The evaluator-backtester is a stand-in here so that each outcome (a failed
expression, a failed backtest, each gate) can be made on purpose; the
search over a synced era with the real runtime is in test_context_search.py.
"""

import json
import logging
import pathlib
import sqlite3
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # the shared fixtures beside this file

from brindlecap.search_tracking import SearchTracker
from search_context_support import (  # noqa: F401  (legacy is a fixture)
    GOOD,
    MEMBERSHIP,
    Backtester,
    Recorder,
    context,
    era,
    handle_objects,
    legacy,
    result,
)


@pytest.fixture
def tracker(tmp_path):
    store = SearchTracker(tmp_path)
    yield store
    store.close()


def rows(tracker):
    cur = tracker._conn.execute(
        "SELECT passed_thresholds, rejection_reason, failure_reason, failure_detail, is_correlation, is_pnl_mi, "
        "stats_verdict_json, correlation_verdict_json, mi_verdict_json, signal_pool_id, metaparameters "
        "FROM signal_evaluations ORDER BY eval_id")
    keys = ["passed", "reason", "failure_reason", "failure_detail", "is_correlation", "is_pnl_mi", "stats_verdict",
            "correlation_verdict", "mi_verdict", "pool", "metaparameters"]
    return [dict(zip(keys, r)) for r in cur.fetchall()]


def loaded(text):
    """A stored detail: JSON for structures, the text itself for a plain message."""
    try:
        return json.loads(text)
    except ValueError:
        return text


# ---------------------------------------------------------------- structure and native steps


@pytest.mark.parametrize("graph, reason", [
    ([1, 2], "invalid_input"),
    ("rank", "invalid_input"),
    (None, "invalid_input"),
    ({}, "invalid_input"),
    ({"node": "rank", "children": []}, "invalid_input"),
    ({"type": "rotation", "node": "rank", "children": [], "params": {}}, "invalid_input"),
    ({"type": "rotation", "node": "not_listed", "children": []}, "unknown_function"),
    ({"type": "reduction", "children": []}, "unknown_function"),
    ({"type": "rotation", "node": "rank", "children": [7]}, "invalid_input"),  # the typed graph refuses it
])
def test_malformed_graphs_are_recorded_once_and_never_reach_the_backtester(legacy, tracker, tmp_path, graph, reason):
    bt = Backtester()
    ctx = context(legacy, tracker, bt)
    assert ctx.evaluate(graph) is None
    assert [r["reason"] for r in rows(tracker)] == [reason]
    assert bt.calls == []
    assert not (tmp_path / "last-evaluation-attempt.json").exists()


def test_function_check_is_skipped_for_features_and_for_a_vocabulary_without_functions(legacy, tracker):
    ctx = context(legacy, tracker)
    assert ctx.evaluate({"type": "feature", "node": "close"}) is not None
    ctx._vocabulary = {"functions": []}
    assert ctx.evaluate({"type": "rotation", "node": "unlisted", "children": [{"type": "feature", "node": "c"}]})


class Entry(dict):
    """A vocabulary entry that is not a plain dict."""


@pytest.mark.parametrize("functions, node, known", [
    ([{"name": "rank"}, {"name": "zscore"}], "zscore", True),
    ([{"name": "rank"}, {"name": "zscore"}], "winsor", False),
    ([{"name": "rank"}], None, False),  # no node: the empty text
    (({"name": "zscore"},), "zscore", True),  # not a list
    ([{"name": "rank"}, Entry(name="zscore")], "zscore", True),
    ([{"name": "rank"}, Entry(name="zscore")], "winsor", False),
    ([{"name": 1}, {"name": "zscore"}], "zscore", True),  # a name that is not a text
])
def test_the_root_function_is_looked_up_among_the_vocabulary_names(legacy, tracker, functions, node, known):
    ctx = context(legacy, tracker)
    ctx._vocabulary = {"functions": functions}
    graph = {"type": "rotation", "children": [{"type": "feature", "node": "c"}]}
    if node is not None:
        graph["node"] = node
    assert (ctx.evaluate(graph) is not None) is known
    assert [r["reason"] for r in rows(tracker)] == ([None] if known else ["unknown_function"])


@pytest.mark.parametrize("functions, error", [
    ([{"name": "zscore"}, {"label": "rank"}], KeyError),
    ([{"name": "zscore"}, {"name": ["rank"]}], TypeError),  # a name that cannot be in a set
])
def test_a_vocabulary_entry_without_a_usable_name_fails_the_check(legacy, tracker, functions, error):
    ctx = context(legacy, tracker)
    ctx._vocabulary = {"functions": functions}
    with pytest.raises(error):
        ctx.evaluate({"type": "rotation", "node": "zscore", "children": [{"type": "feature", "node": "c"}]})


def test_expression_failure_is_logged_and_recorded_with_its_detail(legacy, tracker, tmp_path, caplog):
    bt = Backtester(expression_raises=ValueError("bad leaf"))
    ctx = context(legacy, tracker, bt)
    with caplog.at_level(logging.DEBUG, logger="brindlecap.search_templates._legacy"):
        assert ctx.evaluate(GOOD) is None
    [row] = rows(tracker)
    assert (row["reason"], row["failure_reason"]) == ("evaluate_expression_failed", "evaluate_expression_failed")
    assert loaded(row["failure_detail"]) == "ValueError: bad leaf"
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    # The traceback is rendered into the line itself (logging's exc_info would
    # render it through the line cache).
    [error] = errors
    first, traceback = error.getMessage().split("\n", 1)
    assert first == "evaluate_expression_failed" and not error.exc_info
    assert traceback.startswith("Traceback (most recent call last):\n") and traceback.endswith("ValueError: bad leaf")
    assert [c[0] for c in bt.calls] == ["evaluate_expression"]
    marker = json.loads((tmp_path / "last-evaluation-attempt.json").read_text())
    assert marker["phase"] == "evaluate_expression"


def _audit_error(name, text):
    from brindlecap.simulator_engine import dagaudit

    return getattr(dagaudit, name)(text)


@pytest.mark.parametrize("name, text", [
    ("UnknownFeatureError", "Unknown feature: f_missing"),
    ("ArityError", "rank takes 1 data child"),  # a kind of GraphStructureError
    ("WindowRangeError", "window 0 is out of range"),
    ("LookbackExceededError", "lookback 900 exceeds 400"),
])
def test_a_candidate_fault_is_one_error_line_with_the_traceback_at_debug(legacy, tracker, caplog,
                                                                          name, text):
    bt = Backtester(expression_raises=_audit_error(name, text))
    ctx = context(legacy, tracker, bt)
    with caplog.at_level(logging.DEBUG, logger="brindlecap.search_templates._legacy"):
        assert ctx.evaluate(GOOD) is None
    [row] = rows(tracker)
    assert row["reason"] == "evaluate_expression_failed"
    assert loaded(row["failure_detail"]) == f"{name}: {text}"
    mine = [r for r in caplog.records if r.getMessage().startswith("evaluate_expression_failed")]
    assert [(r.levelno, r.getMessage().split("\n")[0], r.exc_info) for r in mine] == [
        (logging.ERROR, f"evaluate_expression_failed: {name}: {text}", None),
        (logging.DEBUG, "evaluate_expression_failed", None),
    ]
    assert "\n" not in mine[0].getMessage()
    assert mine[1].getMessage().endswith(f"\n{name}: {text}") and \
        "\nTraceback (most recent call last):\n" in mine[1].getMessage()


@pytest.mark.parametrize("raises, answer, reason, metrics", [
    (RuntimeError("vault gone"), None, "backtest_failed: vault gone", "backtest_failed: vault gone"),
    (RuntimeError(""), None, "backtest_failed: ", "backtest_failed: "),
])
def test_backtest_failure_reason_carries_the_exception_text(legacy, tracker, tmp_path, raises, answer, reason,
                                                            metrics, caplog):
    ctx = context(legacy, tracker, Backtester(raises=raises))
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        assert ctx.evaluate(GOOD) is None
    [row] = rows(tracker)
    assert (row["reason"], row["failure_reason"], loaded(row["failure_detail"])) == (reason, metrics, metrics)
    assert any(r.getMessage().startswith("Backtest failed: ") for r in caplog.records)
    assert json.loads((tmp_path / "last-evaluation-attempt.json").read_text())["phase"] == "run_backtest"


def test_a_backtest_that_returns_nothing_is_backtester_unavailable(legacy):
    store = Recorder()
    bt = Backtester()
    bt.run_backtest = lambda graph, **kw: None
    assert context(legacy, store, bt).evaluate(GOOD) is None
    [(args, kwargs)] = store.records
    assert kwargs["rejection_reason"] == "backtester_unavailable"
    assert kwargs["failure_reason"] is None and kwargs["expression_elapsed_seconds"] >= 0.0


def test_freshness_guard_runs_before_each_native_step(legacy, tracker, monkeypatch):
    order = []
    bt = Backtester()
    bt.evaluate_expression = lambda g, **kw: order.append("evaluate")
    real_run = Backtester.run_backtest.__get__(bt)
    bt.run_backtest = lambda g, **kw: (order.append("backtest"), real_run(g, **kw))[1]

    class Guard:
        snapshot = None
        ensure_fresh_before_evaluation = staticmethod(lambda: order.append("fresh-eval"))
        ensure_fresh_before_backtest = staticmethod(lambda: order.append("fresh-bt"))

    runtime = type("Runtime", (), {"runtime_freshness_guard": Guard()})()
    monkeypatch.setattr(legacy, "_library_runtime", runtime, raising=False)
    assert context(legacy, tracker, bt).evaluate(GOOD) is not None
    assert order == ["fresh-eval", "evaluate", "fresh-bt", "backtest"]


# ---------------------------------------------------------------- gates


def test_a_passing_candidate_is_recorded_enqueued_and_returned(legacy, tracker):
    objs = handle_objects()
    ctx = context(legacy, tracker, **objs)
    res = ctx.evaluate(GOOD)
    assert res.passed and not res.submitted and res.mi_passed
    assert res.expression is GOOD and res.stats["correlation"] == 0.0
    assert res.stats_verdict["passed"] and res.correlation_verdict["passed"] and res.mi_verdict["passed"]
    [row] = rows(tracker)
    assert row["passed"] == 1 and row["reason"] is None and row["pool"] == "p1"
    assert json.loads(row["metaparameters"]) == {"p1": {"lookback": "20"}}
    payload = objs["submission_queue"].get_nowait()
    assert objs["submission_wakeup"].is_set()
    assert list(payload)[:11] == ["eval_id", "submission_type", "graph", "named_universe", "signal_pool_name",
                                  "is_stats", "is_pnl_mi", "metaparameters", "search_state", "era_number",
                                  "expression_elapsed_seconds"]
    assert payload["eval_id"] == 1 and payload["signal_pool_name"] == "p1" and payload["era_number"] == 3
    assert payload["metaparameters"] == {"lookback": 20} and payload["_submission_owner"] == "owner-1"
    assert payload["backtest_timing"] == {"frequency": "1d", "row_count": 3,
                                          "elapsed_seconds": payload["backtest_timing"]["elapsed_seconds"],
                                          "max_row_elapsed_seconds": 0.001}
    [(queued,)] = tracker._conn.execute("SELECT payload_json FROM signal_submission_queue").fetchall()
    assert json.loads(queued)["eval_id"] == 1


@pytest.mark.parametrize("answer, reason, failure_reason", [
    (result(sharpe=0.1), "gross_returns_sharpe_below_min", "gross_returns_sharpe_below_min"),
    (result(turnover=9.0), "turnover_exceeded", "turnover_exceeded"),
    (result(sharpe=None, per_column={}), "submitted_stats_missing", "submitted_stats_missing"),
    (result(weight_quality_metrics={"concentration": {"passed": False}}), "invalid_weights", "invalid_weights"),
    (result(passed=False), "thresholds_failed", "thresholds_failed"),
])
def test_era_gates_reject_with_the_tier_reason(legacy, tracker, answer, reason, failure_reason):
    assert context(legacy, tracker, Backtester(answer)).evaluate(GOOD) is None
    [row] = rows(tracker)
    assert (row["reason"], row["failure_reason"]) == (reason, failure_reason)
    assert json.loads(row["stats_verdict"])["reason"] == reason
    assert json.loads(row["correlation_verdict"])["evaluated"] is False


def test_correlated_candidate_is_refused_at_the_pool_gate(legacy, tracker):
    spec = era(found=["s1"])
    bt = Backtester(corr=0.9, mi=0.3)
    assert context(legacy, tracker, bt, spec=spec).evaluate(GOOD) is None
    [row] = rows(tracker)
    assert (row["reason"], row["failure_reason"], row["is_correlation"]) == ("correlation_exceeded", "correlation", 0.9)
    detail = loaded(row["failure_detail"])
    assert (detail["metric"], detail["value"], detail["threshold"]) == ("correlation", 0.9, 0.5)
    assert json.loads(row["stats_verdict"])["passed"] is True
    assert json.loads(row["mi_verdict"])["evaluated"] is False


@pytest.mark.parametrize("mi, reason, threshold", [
    (-0.2, "pnl_mi_non_positive", 0.0),
    (0.1, "pnl_mi_below_threshold", 0.4),
])
def test_marginal_improvement_gate(legacy, tracker, mi, reason, threshold):
    spec = era(found=["s1"], mi=0.4)
    assert context(legacy, tracker, Backtester(corr=0.1, mi=mi), spec=spec).evaluate(GOOD) is None
    [row] = rows(tracker)
    assert (row["reason"], row["failure_reason"], row["is_pnl_mi"]) == (reason, "pnl_mi", mi)
    assert loaded(row["failure_detail"])["threshold"] == threshold


@pytest.mark.parametrize("spec, bt, reason", [
    (era(confirmed=False), Backtester(), "agent_pool_pnl_sync_missing"),
    (era(found=["s1"]), Backtester(), "missing_is_correlation"),
    (era(found=["s1"]), Backtester(corr=0.1), "missing_is_pnl_mi"),
])
def test_pool_metrics_that_cannot_be_had_are_recorded_rejections(legacy, tracker, spec, bt, reason):
    assert context(legacy, tracker, bt, spec=spec).evaluate(GOOD) is None
    [row] = rows(tracker)
    assert row["reason"] == row["failure_reason"] == reason
    assert loaded(row["failure_detail"])


def test_synced_membership_reaches_the_pool_before_its_gates(legacy, tracker):
    class Sync:
        def request_for_sync(self):
            raise OSError("offline")

        def get_manifest(self):
            path = "found_signals/p1/fs_s9/signal_is/pnl.arrow"
            return {"files": {path: {"kind": "found_signal_is_pnl", "signal_id": "fs_s9", "signal_pool_name": "p1"}}}

    spec = era(confirmed=False)
    seen = {}

    def corr(name, col, ids, t):
        seen["ids"] = list(ids)
        return 0.1

    bt = Backtester(mi=0.2)
    bt.compute_correlation_per_pool = corr
    ctx = context(legacy, tracker, bt, spec=spec)
    ctx._sync_mgr = Sync()
    assert ctx.evaluate(GOOD) is not None
    assert seen["ids"] == ["fs_s9"] and spec["signal_pools"][0][MEMBERSHIP] is True


def test_recomputable_pool_failure_lets_local_gates_decide(legacy, tracker):
    spec = era(found=["s1"])
    answer = result(passed=False, per_column={}, is_correlation=0.9, sharpe=1.0)
    assert context(legacy, tracker, Backtester(answer, corr=0.1, mi=0.2), spec=spec).evaluate(GOOD) is not None


# ---------------------------------------------------------------- record, cancellation, fault decision


def test_a_stop_before_the_pass_leaves_no_record_and_a_stop_during_it_no_payload(legacy):
    objs = handle_objects()
    objs["stop_event"].set()
    store = Recorder()
    assert context(legacy, store, **objs).evaluate(GOOD) is None
    assert store.records == []

    objs = handle_objects()
    store = Recorder()
    ctx = context(legacy, store, **objs)
    real = store.record_signal_evaluation
    store.record_signal_evaluation = lambda *a, **k: (objs["stop_event"].set(), real(*a, **k))[1]
    res = ctx.evaluate(GOOD)
    assert res.passed and not res.submitted and len(store.records) == 1
    assert store.enqueued == [] and objs["submission_queue"].empty()
    objs["stop_event"].clear()
    store.record_signal_evaluation = lambda *a, **k: (objs["stop_event"].set(), real(*a, **k))[1]
    out = ctx._evaluate_for_template(GOOD)
    assert len(out["submission_payloads"]) == 1  # template evaluation still collects


def test_a_store_without_an_id_gets_a_uuid_eval_id(legacy):
    store = Recorder(eval_id=None)
    objs = handle_objects()
    context(legacy, store, **objs).evaluate(GOOD)
    [(payload,)] = store.enqueued
    assert len(payload["eval_id"]) == 36 and payload["eval_id"].count("-") == 4


def test_a_pass_whose_record_failed_is_not_enqueued(legacy):
    """The record's write error has failed the search already; its payload would name no evaluation."""
    fatal = []
    store = Recorder(fail=sqlite3.OperationalError("disk I/O error"))
    objs = handle_objects()
    ctx = context(legacy, store, fatal_callback=lambda *a: fatal.append(a), **objs)
    res = ctx.evaluate(GOOD)
    assert res is not None and res.passed
    assert fatal == [("DATABASE_WRITE_FAILED",
                      "Run get_db_info() to check database state. Consider restarting the search.",
                      "Database write failed after retry: disk I/O error")]
    assert store.enqueued == [] and objs["submission_queue"].empty() and not objs["submission_wakeup"].is_set()
    assert ctx._evaluate_for_template(GOOD)["submission_payloads"] == []


@pytest.mark.parametrize("error, absorbed", [
    (sqlite3.OperationalError("locked"), True),
    (OSError("disk full"), True),
    (RuntimeError("Connection ALREADY Closed"), True),
    (ValueError("bad row"), False),
])
def test_record_write_errors_end_the_search_other_errors_raise(legacy, error, absorbed):
    fatal = []
    store = Recorder(fail=error)
    ctx = context(legacy, store, fatal_callback=lambda *a: fatal.append(a[0]))
    if absorbed:
        assert ctx._safe_record({"type": "x"}, 1) is None and fatal == ["DATABASE_WRITE_FAILED"]
    else:
        with pytest.raises(ValueError, match="bad row"):
            ctx._safe_record({"type": "x"}, 1)
        assert fatal == []
    record = ctx._last_evaluation_record
    assert record["passed"] is True and record["tracking_metric_kwargs"] == {}


def test_safe_record_passes_only_the_eight_tracking_metrics(legacy):
    store = Recorder()
    ctx = context(legacy, store)
    metrics = {"failure_reason": "x", "extra": 1}
    assert ctx._safe_record("g", 1, rejection_reason="x", tracking_metric_kwargs=metrics) == 7
    [(args, kwargs)] = store.records
    assert args[2:] == (3, 1, "u1", {"p1": {"lookback": "20"}})
    assert set(kwargs) == {"signal_pool_id", "rejection_reason", "per_column_stats", "expression_elapsed_seconds",
                           "is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "failure_reason", "failure_detail",
                           "stats_verdict", "correlation_verdict", "mi_verdict"}
    metrics["extra"] = 2
    assert ctx._last_evaluation_record["tracking_metric_kwargs"] == {"failure_reason": "x", "extra": 1}


def test_enqueue_stops_when_cancelled_between_store_and_queue(legacy):
    objs = handle_objects()
    store = Recorder()
    ctx = context(legacy, store, **objs)
    store.enqueue_submission = lambda *a: (store.enqueued.append(a), objs["replacement_abort_event"].set())
    assert ctx._enqueue_deferred_submission_payload({"eval_id": 1, "submission_type": "signal"}) is False
    assert len(store.enqueued) == 1 and objs["submission_queue"].empty() and not objs["submission_wakeup"].is_set()


def test_template_evaluation_collects_per_thread_and_restores_nesting(legacy):
    store = Recorder()
    ctx = context(legacy, store)
    outer_state = ctx._template_evaluation_state
    rejected = ctx._evaluate_for_template({"type": "bogus", "x": 1})
    assert rejected["result"] is None and rejected["submission_payloads"] == []
    assert rejected["record"]["rejection_reason"] == "invalid_input"
    assert ctx._current_deferred_submission_payloads() is None
    assert not hasattr(outer_state, "active")

    inner = {}
    real_evaluate = ctx.evaluate

    def outer_evaluate(graph):
        res = real_evaluate(graph)
        if not inner:
            inner["started"] = True
            inner.update(ctx._evaluate_for_template(graph))
        return res

    ctx.evaluate = outer_evaluate
    out = ctx._evaluate_for_template(GOOD)
    assert len(out["submission_payloads"]) == 1 and len(inner["submission_payloads"]) == 1
    assert out["submission_payloads"][0] is not inner["submission_payloads"][0]
    assert store.enqueued == []

    seen = []
    t = threading.Thread(target=lambda: seen.append(ctx._current_deferred_submission_payloads()))
    ctx._template_evaluation_state.active = True
    ctx._template_evaluation_state.deferred_submission_payloads = ["mine"]
    t.start()
    t.join()
    assert seen == [None]
