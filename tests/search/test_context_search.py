"""A search over a generated tiny era: the planted signal passes, the noise
candidate and the candidate correlated with a found signal are refused with
their reasons, and every evaluation lands in the tracking store.

Candidates are scored by the package's expression evaluator and vault-mode
backtest over the synced era files (search_context_era); the found-signal
membership reaches the pool from the synced manifest, as a search gets it."""

import json
import pathlib
import queue
import sys
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
for path in (HERE, ROOT):  # the shared fixtures beside this file; devtools
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from devtools import demo  # noqa: E402
from devtools.eragen import era as eragen  # noqa: E402
from search_context_era import DemoEraEvaluator, open_era, search_epochspec  # noqa: E402
from search_context_support import legacy  # noqa: E402,F401  (fixture)

from brindlecap.search_tracking import SearchTracker  # noqa: E402


class Sync:
    """The sync manager's two calls the context makes, over the synced manifest."""

    def __init__(self, manifest):
        self.manifest = manifest
        self.requests = 0

    def get_manifest(self):
        return self.manifest

    def request_for_sync(self):
        self.requests += 1
        return []


@pytest.fixture(scope="module")
def tiny_era(tmp_path_factory):
    return open_era(eragen.generate(tmp_path_factory.mktemp("tiny-era"), profile="tiny", seed=7))


@pytest.fixture
def tracker(tmp_path):
    store = SearchTracker(tmp_path)
    yield store
    store.close()


def rank_of(feature):
    return demo.rank(demo.feature(feature))


def test_a_search_finds_the_planted_signal_and_refuses_noise_and_correlation(legacy, tiny_era, tracker):
    spec = search_epochspec(tiny_era)  # membership not yet confirmed: the sync brings it
    pool = spec["signal_pools"][0]
    sync = Sync(tiny_era.manifest)
    handle = dict(submission_queue=queue.Queue(), tracker_write_lock=threading.RLock(),
                  submission_wakeup=threading.Event(), stop_event=threading.Event(), submission_owner="o")
    ctx = legacy.SearchContext({"functions": [{"name": demo.RANK}]}, "core", {"alpha": {}}, 6, tracker, sync,
                               DemoEraEvaluator(tiny_era, spec), epochspec=spec, **handle)

    found = ctx.evaluate(rank_of("alpha_a"))
    assert found is not None and found.passed and not found.submitted
    assert found.stats["sharpe"] > spec["thresholds"]["sharpe_min"]
    assert found.correlation_verdict["passed"] and found.mi_verdict["passed"]
    assert sorted(pool["found_signal_ids"]) == sorted(tiny_era.found) and sync.requests == 1
    payload = handle["submission_queue"].get_nowait()
    assert payload["signal_pool_name"] == "alpha" and payload["is_stats"] is found.stats
    assert payload["graph"] == rank_of("alpha_a") and handle["submission_wakeup"].is_set()

    assert ctx.evaluate(rank_of("noise")) is None
    assert ctx.evaluate(rank_of("ret_1")) is None

    rows = tracker._conn.execute(
        "SELECT graph_json, passed_thresholds, rejection_reason, failure_reason, failure_detail, is_correlation "
        "FROM signal_evaluations ORDER BY eval_id").fetchall()
    assert len(rows) == 3 == tracker.get_evaluation_count()
    alpha, noise, momentum = rows
    assert json.loads(alpha[0]) == rank_of("alpha_a") and (alpha[1], alpha[2]) == (1, None)
    assert (noise[1], noise[2], noise[3]) == (0, "gross_returns_sharpe_below_min", "gross_returns_sharpe_below_min")
    assert json.loads(noise[4])["threshold"] == spec["thresholds"]["sharpe_min"]
    assert (momentum[1], momentum[2], momentum[3]) == (0, "correlation_exceeded", "correlation")
    assert momentum[5] > pool["is_correlation_threshold"]
    queued = tracker._conn.execute("SELECT eval_id, payload_json FROM signal_submission_queue").fetchall()
    assert [(eval_id, json.loads(text)["eval_id"]) for eval_id, text in queued] == [(1, 1)]
    marker = json.loads((pathlib.Path(tracker._data_dir) / "last-evaluation-attempt.json").read_text())
    assert marker["phase"] == "run_backtest" and marker["graph"] == rank_of("ret_1")
