"""SearchContext construction, read-only properties, analytics, run metrics
and vocabulary freshness."""

import logging
import math
import pathlib
import sys
import threading
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # the shared fixtures beside this file

from search_context_support import Backtester, Recorder, THRESHOLDS, context, era, legacy  # noqa: E402,F401


def build(legacy, tracker=None, **kw):
    return context(legacy, tracker if tracker is not None else Recorder(), **kw)


# ---------------------------------------------------------------- construction


def test_construction_keeps_objects_by_reference_and_derives_pool_state(legacy):
    lock = threading.RLock()
    meta = {"p1": {"lookback": 5}, "other": None}
    ctx = legacy.SearchContext({"functions": []}, "u1", meta, 4, Recorder(), None, Backtester(), epochspec=era(),
                               tracker_write_lock=lock, n_jobs="4")
    assert ctx._tracker_write_lock is lock and ctx._metaparameters is meta
    assert (ctx._signal_pool_id, ctx._is_correlation_threshold, ctx._era_id, ctx._n_jobs) == ("p1", 0.5, 3, 4)
    assert ctx._evaluation_metaparameters == {"p1": {"lookback": 5}}
    assert ctx._metaparams_for_db == {"p1": {"p1": "{'lookback': 5}", "other": "none"}}
    assert ctx._thresholds == THRESHOLDS and ctx._brindlecap_runtime_search is True
    assert ctx._analytics == legacy._AnalyticsSnapshot(0, [])  # a dict from the store is not read by key
    assert build(legacy)._tracker_write_lock is not build(legacy)._tracker_write_lock


@pytest.mark.parametrize("n_jobs, expected", [(0, 1), (-3, 1), (None, 1), ("many", 1), (math.nan, 1), ("4", 4),
                                              (2.9, 2), (True, 1)])
def test_job_count_is_an_integer_of_at_least_one(legacy, n_jobs, expected):
    assert build(legacy, n_jobs=n_jobs)._n_jobs == expected


@pytest.mark.parametrize("era_number, expected", [(0, 1), (None, 1), ("7", 7), (5, 5)])
def test_era_number_of_a_dict_configuration(legacy, era_number, expected):
    assert build(legacy, spec=era(era_number=era_number))._era_id == expected


def test_era_number_of_a_record_is_kept_unconverted(legacy):
    spec = SimpleNamespace(**era(era_number=7.0))
    assert build(legacy, spec=spec)._era_id == 7.0


@pytest.mark.parametrize("spec, message", [
    (era(signal_pool_name="nope"), "SearchContext epochspec must contain the selected signal_pool_id under signal_pools"),
    (era(corr=None), "SearchContext signal_pools entry missing required field 'is_correlation_threshold'"),
    (era(corr=False), "SearchContext signal_pools field 'is_correlation_threshold' must be numeric"),
    (era(thresholds=None), "SearchContext thresholds must be provided"),
    (era(thresholds=[]), "SearchContext epochspec thresholds must be a dict"),
    (era(thresholds={**THRESHOLDS, "correlation_max": 0.5}),
     "SearchContext epochspec.thresholds contains legacy 'correlation_max'; use signal_pools[].is_correlation_threshold"),
])
def test_misconfigured_era_stops_construction_with_its_message(legacy, spec, message):
    with pytest.raises(ValueError) as info:
        build(legacy, spec=spec)
    assert str(info.value) == message


def test_pool_threshold_is_checked_before_any_statistics_query(legacy):
    tracker = Recorder()
    tracker.get_search_stats = lambda: pytest.fail("stats read before validation")
    with pytest.raises(ValueError, match="is_correlation_threshold"):
        build(legacy, tracker, spec=era(corr="high"))


def test_statistics_reads_that_fail_give_an_empty_snapshot(legacy, caplog):
    tracker = Recorder()
    tracker.get_search_stats = lambda: (_ for _ in ()).throw(RuntimeError("locked"))
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        ctx = build(legacy, tracker)
    assert ctx._analytics == legacy._AnalyticsSnapshot(0, []) and ctx._analytics_engine is None
    assert [r.getMessage() for r in caplog.records] == ["Failed to get search stats: locked"]


@pytest.mark.parametrize("raw, expected", [
    (SimpleNamespace(total_evaluations=12, rows=("a", "b", "c")), (12, ["a", "b", "c"])),
    (SimpleNamespace(total_evaluations="12", rows=None), (0, [])),
    (SimpleNamespace(total_evaluations=True), (True, [])),
])
def test_statistics_are_read_by_attribute(legacy, raw, expected):
    tracker = Recorder()
    tracker.get_search_stats = lambda: raw
    snap = build(legacy, tracker)._analytics
    assert (snap.total_evaluations, snap.rows) == expected


def test_a_tracker_without_statistics_gets_an_analytics_engine(legacy, tmp_path):
    from brindlecap.search_analytics import SearchStatsResult
    from brindlecap.search_tracking import SearchTracker

    class Plain:
        def __init__(self, store):
            self._conn = store._conn
            self.record_signal_evaluation = store.record_signal_evaluation

    store = SearchTracker(tmp_path)
    try:
        tracker = Plain(store)
        ctx = build(legacy, tracker)
        engine = ctx._analytics_engine
        assert isinstance(ctx.analytics, SearchStatsResult) and ctx.analytics.total_evaluations == 0
        ctx.evaluate({})  # one recorded rejection
        ctx.refresh_analytics()
        assert ctx._analytics_engine is engine and ctx.analytics.total_evaluations == 1
        with pytest.raises(ValueError, match="SearchContext epochspec must contain non-empty signal_pools"):
            legacy._build_search_analytics_from_epochspec(tracker, {"signal_pools": []})
        with pytest.raises(ValueError, match="SearchContext epochspec must contain signal_pools"):
            legacy._build_search_analytics_from_epochspec(tracker, None)
    finally:
        store.close()


# ---------------------------------------------------------------- properties


def test_properties_are_read_only_and_the_vocabulary_a_fresh_copy(legacy):
    ctx = build(legacy)
    first, second = ctx.vocabulary, ctx.vocabulary
    assert first == second and first is not second and first["functions"] is not second["functions"]
    first["functions"].append({"name": "injected"})
    assert ctx._vocabulary["functions"] == [{"name": "rank"}, {"name": "ts_mean"}]
    for name in ("vocabulary", "named_universe", "metaparameters", "max_depth"):
        before = getattr(ctx, "_" + name if name != "vocabulary" else "_vocabulary")
        with pytest.raises(AttributeError) as info:
            setattr(ctx, name, None)
        assert str(info.value) == f"{name} is read-only"
        assert getattr(ctx, "_" + name if name != "vocabulary" else "_vocabulary") is before
    with pytest.raises(AttributeError):
        ctx.analytics = None
    assert ctx.metaparameters is ctx._metaparameters and ctx.named_universe == "u1" and ctx.max_depth == 4


def test_refresh_stores_the_raw_result_and_a_failure_keeps_the_old_one(legacy):
    tracker = Recorder()
    ctx = build(legacy, tracker)
    ctx.refresh_analytics()
    assert ctx.analytics == {"total": 0}
    tracker.get_search_stats = lambda: (_ for _ in ()).throw(RuntimeError("gone"))
    with pytest.raises(RuntimeError):
        ctx.refresh_analytics()
    assert ctx.analytics == {"total": 0} and ctx._analytics_engine is None


def test_refresh_waits_for_a_write_held_by_another_thread(legacy):
    lock = threading.RLock()
    ctx = build(legacy, tracker_write_lock=lock)
    done = threading.Event()
    with lock:
        t = threading.Thread(target=lambda: (ctx.refresh_analytics(), done.set()))
        t.start()
        assert not done.wait(0.2)
    t.join(5)
    assert done.is_set()


def test_run_metrics_pass_only_accepted_names(legacy):
    tracker = Recorder()
    seen = []
    tracker.record_search_run_metrics = lambda **kw: seen.append(kw) or 11
    ctx = build(legacy, tracker)
    assert ctx.record_search_run_metrics(candidate_count=10, colour="red") == 11
    assert seen == [{"candidate_count": 10}]
    ctx._tracker = None
    assert ctx.record_search_run_metrics(candidate_count=1) is None


# ---------------------------------------------------------------- vocabulary freshness


class Guard:
    def __init__(self, loaded=None, pending=None, after=None):
        self.snapshot = SimpleNamespace(loaded_data_artifact_shas=dict(loaded or {}),
                                        pending_data_artifact_shas=dict(pending or {}))
        self.after = after
        self.calls = 0

    def ensure_fresh_before_evaluation(self):
        self.calls += 1
        if self.after is not None:
            self.snapshot.loaded_data_artifact_shas = dict(self.after)
            self.snapshot.pending_data_artifact_shas = {}


PATH = "features/u1/vocabulary.json"


@pytest.mark.parametrize("guard, ctx_sha, reloaded_with", [
    (Guard(loaded={PATH: "a"}), "a", None),                                # unchanged: no reload
    (Guard(loaded={PATH: "a"}, after={PATH: "b"}), "a", "b"),              # changed: reload with the new digest
    (Guard(loaded={PATH: "a"}, pending={PATH: "b"}, after={}), "a", "a"),  # pending; digest gone after: before kept
    (SimpleNamespace(snapshot=None, ensure_fresh_before_evaluation=None), "a", None),
])
def test_vocabulary_is_reloaded_only_when_its_file_changed_or_waits(legacy, guard, ctx_sha, reloaded_with):
    calls = []
    new_vocab = {"functions": [{"name": "rank"}], "v": 2}
    ctx = build(legacy, vocabulary_loaded_sha=ctx_sha,
                vocabulary_refresh_callback=lambda u, loaded_sha=None: calls.append((u, loaded_sha)) or new_vocab)
    ctx._sync_vocabulary_for_freshness(SimpleNamespace(), guard)
    if reloaded_with is None:
        assert calls == [] and ctx._vocabulary_loaded_sha == ctx_sha
    else:
        assert calls == [("u1", reloaded_with)]
        assert ctx._vocabulary is new_vocab and ctx._vocabulary_loaded_sha == reloaded_with


def test_a_reload_that_is_not_a_dict_changes_nothing_and_disk_reload_needs_a_data_dir(legacy):
    ctx = build(legacy, vocabulary_loaded_sha="a", vocabulary_refresh_callback=lambda u, loaded_sha=None: ["x"])
    before = ctx._vocabulary
    assert ctx._refresh_vocabulary_after_freshness(SimpleNamespace(), loaded_sha="b") == ["x"]
    assert ctx._vocabulary is before and ctx._vocabulary_loaded_sha == "a"
    ctx = build(legacy)
    with pytest.raises(legacy.SearchError) as info:
        ctx._refresh_vocabulary_after_freshness(SimpleNamespace())
    assert str(info.value) == "search() cannot refresh vocabulary without a data directory and named_universe."
