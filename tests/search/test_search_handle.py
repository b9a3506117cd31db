"""The search handle: its construction, failure accounting, fatal errors,
threads, era changes, stop, replacement abort and status."""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import handle_support as hs  # noqa: E402
from handle_support import L, build, endless, handle_threads, wait_until  # noqa: E402

import brindlecap.search_templates as pkg  # noqa: E402
from wait_support import DEADLINE  # noqa: E402


@pytest.fixture(autouse=True)
def neighbours(monkeypatch):
    hs.install_neighbours(monkeypatch)
    monkeypatch.setattr(L, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.02)
    monkeypatch.setattr(L, "ERA_POLL_INTERVAL", 0.02)
    monkeypatch.setattr(L, "_active_search_handle", None)
    handles = []
    yield handles
    for h in handles:
        h.stop(join_timeout=2.0)
    # Every thread a handle started ends once it is stopped, whatever its
    # fake store failed meanwhile (the deadline only bounds a hang).
    threads = [t for h in handles for t in handle_threads(h)]
    wait_until(lambda: not any(t.is_alive() for t in threads))
    assert [t.name for t in threads if t.is_alive()] == []


def started(neighbours, template=endless, **kw):
    h = build(template, **kw)
    neighbours.append(h)
    return h


def bare(neighbours, **kw):
    """A handle whose threads never started (no backtester): its state can be
    driven by hand."""
    h = L._SearchHandleImpl(template=endless, n_jobs=kw.pop("n_jobs", 0), tracker=kw.pop("tracker", hs.Tracker()),
                            sync_mgr=None, bt=None, obf=hs.obf(), era_cfg=hs.era_config(),
                            auth_mock=types.SimpleNamespace(wallet_secret=b"k" * 32), **kw)
    neighbours.append(h)
    return h


# ------------------------------------------------------------ construction


def test_construction_settles_the_handles_state(neighbours):
    a = bare(neighbours)
    b = bare(neighbours)
    assert a._submission_owner != b._submission_owner
    assert a._era == "3" and a._max_depth == 4 and a._signal_pool_id == "p1"
    assert a._running is True and a._stopped is False and a._fatal_error is None
    assert a._worker_threads == [] and a._supervisor_thread is None
    assert L.SearchHandle is L._SearchHandleImpl
    with pytest.raises(L.SdkRuntimeNotReadyError):
        L._SearchHandleImpl(template=endless, n_jobs=1, tracker=None, sync_mgr=None, bt=None,
                            obf=None, era_cfg=None, auth_mock=None)


@pytest.mark.parametrize("count, expected, warned", [
    (lambda: 42, 42, False),
    (lambda: "42", 0, False),
    (lambda: 42.0, 0, False),
    (lambda: 1 / 0, 0, True),
])
def test_the_persisted_evaluation_count_is_taken_only_when_it_is_an_integer(
        neighbours, caplog, count, expected, warned):
    tracker = hs.Tracker()
    tracker.get_evaluation_count = count
    with caplog.at_level(logging.WARNING):
        h = bare(neighbours, tracker=tracker)
    assert h._total_evaluated == expected
    assert ("Failed to load persisted evaluation count" in caplog.text) is warned


def test_the_replacement_abort_primitives_are_made_once(neighbours):
    h = bare(neighbours)
    event, lock = h._replacement_abort_event, h._submission_start_lock
    del h._poll_start_lock
    h._ensure_replacement_abort_primitives()
    assert h._replacement_abort_event is event and h._submission_start_lock is lock
    assert h._poll_start_lock is not None
    assert h._replacement_abort_event_handle() is h._replacement_abort_event_handle()


# ------------------------------------------------------------ per-era vault


class VaultBacktester:
    def __init__(self, vault_error=None):
        self.calls = []
        self.vault_error = vault_error

    def initialize_era_vault(self, **kw):
        self.calls.append(("vault", kw))
        if self.vault_error:
            raise self.vault_error

    def init_reconstruction(self, **kw):
        self.calls.append(("recon", kw))


@pytest.mark.parametrize("seed, secret, error", [
    (None, b"k" * 32, "Shuffle seed file not found: "),
    (b"s" * 59, b"k" * 32, "Shuffle seed must be 60 bytes, got 59"),
    (b"s" * 60, "k" * 32, "wallet_secret must be 32 bytes, got <class 'str'>"),
    (b"s" * 60, b"k" * 31, "wallet_secret must be 32 bytes, got <class 'bytes'>"),
])
def test_a_bad_seed_or_secret_fails_the_construction(neighbours, tmp_path, seed, secret, error):
    if seed is not None:
        (tmp_path / "shuffle_seed.enc").write_bytes(seed)
    with pytest.raises(ValueError, match=error):
        build(endless, bt=VaultBacktester(), data_dir=str(tmp_path),
              auth=types.SimpleNamespace(wallet_secret=secret))


def test_the_vault_and_reconstruction_get_the_seed_and_secret(neighbours, tmp_path):
    (tmp_path / "shuffle_seed.enc").write_bytes(b"s" * 60)
    bt = VaultBacktester()
    started(neighbours, bt=bt, data_dir=str(tmp_path))
    expected = dict(shuffle_blob=b"s" * 60, wallet_secret=b"k" * 32, market_id=1, era_number=3)
    assert bt.calls == [("vault", expected), ("recon", expected)]


def test_an_era_mismatch_records_a_fatal_error_and_starts_no_thread(neighbours, tmp_path):
    (tmp_path / "shuffle_seed.enc").write_bytes(b"s" * 60)
    bt = VaultBacktester(RuntimeError("vault: era mismatch for market 1"))
    h = started(neighbours, bt=bt, data_dir=str(tmp_path))
    assert [c[0] for c in bt.calls] == ["vault"]
    assert h._running is False and handle_threads(h) == []
    with pytest.raises(L.SearchError) as info:
        h.status()
    assert info.value.error_code == "BACKGROUND_TASK_FAILED"
    assert info.value.recovery_advice == "register()"
    # The vault's own words stay with the recorded errors.
    assert any("era mismatch for market 1" in e for e in info.value.status.errors)


# ------------------------------------------------------------ failure accounting


def test_consecutive_submission_failures_back_off_and_raise_at_the_limit(neighbours):
    h = bare(neighbours)
    held = []
    for i in range(11):
        before = time.monotonic()
        if i < 9:
            h._record_background_failure("submission", "loop", OSError("down"))
        else:
            with pytest.raises(L.BackgroundInfrastructureError,
                               match="^submission infrastructure failed 10 consecutive times$") as info:
                h._record_background_failure("submission", "loop", OSError("down"))
            assert isinstance(info.value.__cause__, OSError)
        held.append(round(h._submission_backoff_until - before))
    assert held[:8] == [5, 10, 20, 40, 80, 160, 300, 300]
    assert h._submission_failures == 11 and h._crash_count == 11 and h._submission_backoff
    # The same failure eleven times is one line, counted.
    assert h._errors == ["submission loop failed (OSError): down (11 times)"]
    h._reset_background_failures("submission")
    h._record_background_failure("submission", "loop", OSError("x"))  # does not raise
    assert h._submission_failures == 1 and h._submission_backoff_seconds == 300.0


@pytest.mark.parametrize("component, backoff, failures_attr", [
    ("submission", False, "_submission_failures"),
    ("polling", True, "_polling_failures"),
    ("other", True, None),
])
def test_failures_count_by_component(neighbours, component, backoff, failures_attr):
    h = bare(neighbours)
    for _ in range(12 if failures_attr is None else 1):
        h._record_background_failure(component, "loop", ConnectionError(), backoff=backoff)
    count = "" if failures_attr else " (12 times)"
    assert h._errors == [f"{component} loop failed (ConnectionError): {count}"]
    if failures_attr:
        assert getattr(h, failures_attr) == 1
    assert h._submission_backoff is (component == "submission" and backoff)
    assert (h._polling_backoff_until > 0) is (component == "polling")


def test_a_fatal_error_keeps_its_message_ends_the_search_and_survives_a_failed_announcement(
        neighbours, monkeypatch, caplog, tmp_path):
    h = started(neighbours, data_dir=str(tmp_path))
    events = []

    def broken(**kw):
        events.append(kw)
        raise OSError("no sink")
    monkeypatch.setattr("brindlecap.callbacks.emit_event", broken)
    with caplog.at_level(logging.WARNING):
        h._set_fatal_error("DATABASE_WRITE_FAILED", "retry later", "disk I/O error on evaluations")
    assert "callback dispatch failed during fatal-error" in caplog.text
    assert events[0]["payload"]["code"] == "DATABASE_WRITE_FAILED"
    assert list(events[0]["payload"]) == ["code", "recovery", "message"]
    # The search ends once: a second end (another worker, another step
    # failing for what ended it) adds no line, no event and no other error.
    monkeypatch.setattr("brindlecap.callbacks.emit_event", lambda **kw: events.append(kw))
    h._set_fatal_error("BACKGROUND_TASK_FAILED", "register()", "second")
    assert len(events) == 1
    with pytest.raises(L.SearchError) as info:
        h.status()
    err = info.value
    assert err.error_code == "DATABASE_WRITE_FAILED" and err.status.running is False
    assert err.status.error_description
    # One end line; the bare tracker's own failures (its submission thread
    # may meet them before the end) are not ends.
    ends = [e for e in err.status.errors if e.startswith(("DATABASE_WRITE_FAILED", "BACKGROUND_TASK"))]
    assert ends == ["DATABASE_WRITE_FAILED: disk I/O error on evaluations"]
    assert not any("second" in e for e in err.status.errors)
    # Nothing goes on after a fatal error: every loop, the sending ones
    # included, sees the stop event and winds down.
    assert h._stop_event.is_set()
    assert wait_until(lambda: not any(t.is_alive() for t in handle_threads(h)))


# ------------------------------------------------------------ supervisor


def test_the_supervisor_fails_the_search_when_a_component_reaches_its_limit(neighbours, monkeypatch):
    # The workers stay out of the way (a context double over the test's
    # backtester); the submission thread is the component that keeps dying.
    monkeypatch.setattr(L, "SearchContext", hs.ContextDouble)
    monkeypatch.setattr(L._SearchHandleImpl, "_submission_loop", lambda self: None)
    h = started(neighbours, n_jobs=1)
    assert wait_until(lambda: h._fatal_error is not None)
    assert h._submission_failures >= 10 and h._running is False
    with pytest.raises(L.SearchError) as info:
        h.status()
    assert info.value.error_code == "BACKGROUND_TASK_FAILED"
    assert any("submission_thread exited" in e for e in info.value.status.errors)
    assert wait_until(lambda: not h._supervisor_thread.is_alive())


def test_threads_that_end_with_a_stop_during_the_supervisors_round_are_not_failures(
        neighbours, monkeypatch):
    # The stop comes while the supervisor looks at the workers: by the time it
    # looks at the submission and polling threads, they have ended with it.
    monkeypatch.setattr(L, "SearchContext", hs.ContextDouble)
    monkeypatch.setattr(L._SearchHandleImpl, "_submission_loop", lambda self: self._stop_event.wait())
    monkeypatch.setattr(L._SearchHandleImpl, "_polling_loop", lambda self: self._stop_event.wait())
    h = started(neighbours, n_jobs=1)
    stopped_in_round = threading.Event()
    real = pkg._spawn_worker

    def spawn(handle, n):
        if handle is h and not stopped_in_round.is_set():
            h._stop_event.set()
            h._submission_thread.join(5)
            h._polling_thread.join(5)
            stopped_in_round.set()
            return None
        return real(handle, n)
    monkeypatch.setattr(pkg, "_spawn_worker", spawn, raising=False)
    assert stopped_in_round.wait(DEADLINE)
    assert wait_until(lambda: not h._supervisor_thread.is_alive())
    assert not h._submission_thread.is_alive() and not h._polling_thread.is_alive()
    assert h._submission_failures == 0 and h._polling_failures == 0
    assert [e for e in h.status().errors if "exited" in e] == []


def test_the_supervisor_replaces_dead_workers_through_the_package_hook(neighbours, monkeypatch):
    calls = []
    real = L._restart_worker
    mine = []

    def restart(handle, n):
        if handle._template is not short:  # other handles of the session have supervisors too
            return real(handle, n)
        before = set(handle._worker_threads)
        real(handle, n)
        calls.append({t.name for t in handle._worker_threads if t not in before})  # started meanwhile
    monkeypatch.setattr(pkg, "_restart_worker", restart, raising=False)
    done = []

    def short(ctx):
        if not done:
            done.append(1)
            return None
        return endless(ctx)
    h = started(neighbours, short, n_jobs=2)
    mine.append(h)
    # The supervisor's first round may come before the workers have started
    # and call the hook for them; counted again under its lock, they are
    # running and it starts none. What is asked is the ended worker's
    # replacement, through the hook.
    assert wait_until(lambda: any(t.name == "worker_restart_0" for t in h._worker_threads[2:])
                      and sum(t.is_alive() for t in h._worker_threads) == 2), \
        [(t.name, t.is_alive()) for t in h._worker_threads]
    assert wait_until(lambda: any("worker_restart_0" in started for started in calls)), calls


def test_ten_failed_worker_restarts_fail_the_search_and_a_success_resets_the_count(
        neighbours, monkeypatch):
    outcomes = iter([False] * 9 + [True] + [False] * 10)

    def flaky(handle, count):
        if not next(outcomes, False):
            raise RuntimeError("no thread")
    monkeypatch.setattr(pkg, "_restart_worker", flaky, raising=False)
    h = started(neighbours, lambda ctx: None, n_jobs=1)
    assert wait_until(lambda: h._fatal_error is not None)
    assert next(outcomes, "spent") == "spent"  # the tenth call's success reset the count


# ------------------------------------------------------------ worker loop


def no_worker_restarts(monkeypatch):
    """The supervisor replaces a finished worker; these tests watch one run."""
    monkeypatch.setattr(pkg, "_restart_worker", lambda handle, count: None, raising=False)


def test_worker_runs_are_bounded_and_counted(neighbours, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    no_worker_restarts(monkeypatch)

    def five(ctx):
        return iter(range(5))

    def crash(ctx):
        raise ValueError("bad template")
    a = started(neighbours, five, n_jobs=1)
    b = started(neighbours, crash, n_jobs=1)
    assert wait_until(lambda: not a._worker_threads[0].is_alive() and not b._worker_threads[0].is_alive())
    # Its five values again at each run: said once, apart from the crashes.
    again = [e for e in a._errors if e.startswith("Search template 'five' proposes again")]
    assert len(again) == 1
    assert a._total_evaluated == 100 and a._crash_count == len(a._errors) - 1
    assert "Template exhausted in worker 0 \u2014 restarting" in caplog.text
    # Twenty template crashes, reported once; any thread-restart failure is
    # counted apart.
    assert [e for e in b._errors if e.startswith("Search template")] == [
        "Search template 'crash' raised ValueError: bad template"]
    assert b._crash_count - (len(b._errors) - 1) == 20 and b._total_evaluated == 0


def test_a_failed_evaluation_is_recorded_with_its_reason(neighbours, monkeypatch):
    # The worker's own recording of a context that raises: a context double
    # that lets the evaluation's error through (the real context records
    # such failures itself).
    monkeypatch.setattr(L, "SearchContext", hs.ContextDouble)
    no_worker_restarts(monkeypatch)
    def evaluate(expr):
        if expr["node"] == 1:
            raise L.SdkRuntimeNotReadyError()
        raise KeyError("feature")
    tracker = hs.Tracker()
    # Graphs the intake takes in (a value that is no graph is refused before
    # any evaluation).
    graphs = [{"type": "feature", "node": 1}, {"type": "feature", "node": 2}]
    h = started(neighbours, lambda ctx: iter(graphs), tracker=tracker,
                bt=hs.Backtester(evaluate))
    assert wait_until(lambda: not h._worker_threads[0].is_alive())
    first, second = tracker.records[:2]
    assert first[:2] == (graphs[0], False) and first[2]["rejection_reason"] == "sdk_runtime_not_ready"
    assert first[2]["tracking_metric_kwargs"]["failure_detail"] == L._SDK_RUNTIME_NOT_READY_REJECTION_DETAIL
    assert second[2]["tracking_metric_kwargs"] == {"failure_reason": "evaluate_exception",
                                                   "failure_detail": "'feature'"}
    assert h._total_evaluated == 40


# ------------------------------------------------------------ era change


class EraSync:
    """A sync manager whose era moves on once: it changes the era data between
    the handle's kill and restart, and notes whether any worker was still
    running while it did."""

    def __init__(self):
        self.callbacks = []
        self.released = 0
        self.live_during_change = None
        self.evaluated_during_change = None
        self.handle = None

    def acquire(self):
        pass

    def release(self):
        self.released += 1

    def register_era_callback(self, cb):
        self.callbacks.append(cb)

    def unregister_era_callback(self, cb):
        if cb not in self.callbacks:
            raise RuntimeError("callback not registered")
        self.callbacks.remove(cb)

    def is_alive(self):
        return True

    def run_handle_era_transition(self, era_number, on_kill, on_restart):
        time.sleep(0.1)  # the search is under way
        h = self.handle
        workers = list(h._worker_threads)
        on_kill()
        before = h._total_evaluated
        self.live_during_change = [t for t in workers + h._worker_threads if t.is_alive()]
        time.sleep(0.2)  # the era's data changes here
        self.evaluated_during_change = h._total_evaluated - before
        on_restart()


def test_an_era_advance_mid_search_stops_every_worker_before_the_data_changes(neighbours):
    sync = EraSync()
    slow_started = threading.Event()

    def slow_template(ctx):
        while True:
            slow_started.set()
            time.sleep(0.3)  # a slow expression: the worker is busy when the kill comes
            yield {"op": "slow"}
    L._SearchHandleImpl._era_loop  # the real era loop drives the transition
    orig_init = L._SearchHandleImpl._start_all_threads

    h = build(slow_template, n_jobs=3, sync_mgr=sync)
    neighbours.append(h)
    sync.handle = h
    assert wait_until(lambda: h._era_transition_triggered)
    assert sync.live_during_change == [] and sync.evaluated_during_change == 0
    # The search carries on in the new era with a fresh set of workers.
    assert wait_until(lambda: sum(t.is_alive() for t in h._worker_threads) == 3)
    before = h._total_evaluated
    assert wait_until(lambda: h._total_evaluated > before)
    h.stop()
    assert sync.callbacks == [] and sync.released == 1
    assert wait_until(lambda: not any(t.is_alive() for t in handle_threads(h)))
    del orig_init


def test_an_abort_without_kill_ends_the_old_workers_before_starting_new_ones(neighbours):
    h = started(neighbours, endless, n_jobs=2)
    old = list(h._worker_threads)
    h._on_era_change("abort", 4)
    assert not any(t.is_alive() for t in old)
    assert len(h._worker_threads) == 2 and all(t.is_alive() for t in h._worker_threads)
    h._on_era_change("other", 4)
    assert len(h._worker_threads) == 2
    h.stop()
    h._on_era_change("restart", 4)  # after stop: nothing starts
    assert wait_until(lambda: not any(t.is_alive() for t in h._worker_threads))


@pytest.mark.parametrize("runtime_era, fields, rebuilt, takes_over", [
    (3, {}, True, False),  # the runtime is still the search's era: nothing to take over
    (4, {}, True, True),  # a runtime rebuilt for the next era: its settings are taken
    (4, {"transform_pipeline_config": []}, True, None),  # one the search cannot use: fatal
    # The session's runtime is of another era but no transition rebuilt it
    # (one left from an earlier session): the search keeps its own era.
    (4, {}, False, False),
])
def test_a_restart_takes_over_the_era_of_a_rebuilt_runtime(
        neighbours, monkeypatch, tmp_path, runtime_era, fields, rebuilt, takes_over):
    vocabulary = tmp_path / "features" / "u1" / "vocabulary.json"
    vocabulary.parent.mkdir(parents=True)
    vocabulary.write_text('{"features": [], "functions": []}')
    sync = EraSync()
    sync.run_handle_era_transition = lambda *a: None
    h = started(neighbours, endless, n_jobs=2, data_dir=str(tmp_path), sync_mgr=sync)
    old_spec, old_bt = h._epochspec, h._backtester
    new_spec = hs.era_config(era_number=runtime_era, max_depth=6.0, **fields)
    new_bt = hs.Backtester()
    runtime = types.SimpleNamespace(search_epochspec=new_spec, evaluator=new_bt, auth_proxy=None,
                                    runtime_freshness_guard=None)
    monkeypatch.setattr(L, "_library_runtime", runtime, raising=False)
    h._on_era_change("kill", runtime_era)
    sync.era_runtime = runtime if rebuilt else None
    h._on_era_change("restart", runtime_era)
    if takes_over is None:
        assert h._fatal_error is not None and not h._running
        assert h._worker_threads == []
        assert any(f"over era {runtime_era}" in e for e in h._errors)
        return
    assert wait_until(lambda: sum(t.is_alive() for t in h._worker_threads) == 2)
    expected = (new_spec, new_bt, 6, "4") if takes_over else (old_spec, old_bt, 4, "3")
    assert (h._epochspec, h._backtester, h._max_depth, h._era) == expected
    assert h.status().era == expected[3] and h._fatal_error is None


# ------------------------------------------------------------ stop and abort


def test_stop_leaves_no_thread_running_and_marks_everything_inactive(neighbours, monkeypatch):
    tracker = hs.Tracker()
    sync = EraSync()
    sync.run_handle_era_transition = lambda *a: None
    h = started(neighbours, endless, n_jobs=3, tracker=tracker, sync_mgr=sync)
    monkeypatch.setattr(L, "_active_search_handle", h)
    monkeypatch.setattr(L, "_search_active", True)
    h._submission_queue.put({"payload": 1})
    threads = handle_threads(h)
    assert len(threads) == 7 and all(t.is_alive() for t in threads)
    # Joins long enough for a busy machine: each returns once its thread
    # has ended, and none may still run after stop().
    h.stop(join_timeout=30.0)
    assert [t.name for t in threads if t.is_alive()] == []
    assert h._stopped and not h._running and h._submission_queued == 0
    assert tracker.active == [False] and sync.released == 1
    assert L._active_search_handle is None and L._search_active is False
    h.stop()  # a second stop changes nothing
    assert tracker.active == [False] and sync.released == 1
    with pytest.raises(L.SearchError) as info:
        L.status()
    assert info.value.error_code == "NO_ACTIVE_SEARCH"


def _store_gone(h, tmp_path):
    h._tracker.store_gone = lambda: f"the tracking store's folder {str(tmp_path)!r} is gone"
    h._record_background_failure("submission", "loop", FileNotFoundError(2, "No such file or directory"))


def _store_unreadable(h, tmp_path):
    import sqlite3
    h._tracker._db_path = str(tmp_path / "tracking.db")
    h._record_background_failure("polling", "loop", sqlite3.DatabaseError("file is not a database"))


def _machine_fault_given_up(h, tmp_path, monkeypatch):
    import errno
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 0.0)
    with pytest.raises(L.BackgroundInfrastructureError):
        h._record_background_failure("submission", "loop", OSError(errno.ENOSPC, "No space left on device"))


# Every way the search is ended as failed, each reached as the search's own
# steps reach it: the fatal callback of a search context (a record refused),
# the store or its folder gone, the store unreadable, a fault of the machine
# outlasting its wait. (An evaluation's failure, the supervisor's limit and
# the per-era and data faults end it through the same callback.)
ENDS = {
    "fatal callback": lambda h, tmp_path, mp: h._set_fatal_error(
        "DATABASE_WRITE_FAILED", "Run get_db_info() to check database state.", "disk I/O error"),
    "store gone": lambda h, tmp_path, mp: _store_gone(h, tmp_path),
    "store unreadable": lambda h, tmp_path, mp: _store_unreadable(h, tmp_path),
    "machine fault given up": _machine_fault_given_up,
}


@pytest.mark.parametrize("stopped", [False, True], ids=["running", "after stop"])
@pytest.mark.parametrize("end", list(ENDS), ids=list(ENDS))
def test_nothing_met_after_stop_returned_ends_the_search_as_failed(
        neighbours, tmp_path, monkeypatch, caplog, end, stopped):
    h = bare(neighbours, data_dir=str(tmp_path))
    if stopped:
        h.stop()
    with caplog.at_level(logging.INFO):
        ENDS[end](h, tmp_path, monkeypatch)
    announced = [r for r in caplog.records if r.getMessage().startswith("event failure (fatal)")]
    if not stopped:
        # The same path ends a running search: the test reaches a real end.
        assert h._fatal_error is not None and len(announced) == 1
        with pytest.raises(L.SearchError):
            h.status()
        return
    # Stopped: no error recorded, nothing announced or written into the
    # data directory, and status() answers.
    assert h._fatal_error is None and announced == []
    events = tmp_path / "search-events.jsonl"
    assert not events.exists() or "failure" not in events.read_text()
    status = h.status()
    assert status.running is False and status.error_code is None
    assert "The search was stopped; not ended as failed with " in caplog.text


def test_a_back_off_armed_after_stop_ends_the_submission_thread_within_stop(neighbours):
    # The last send fails once stop() has begun (a send the stop ended fails
    # so), arming a back-off far longer than stop()'s joins, its payload kept
    # in memory as a retry not yet due. stop() has ended the thread's
    # requests, so nothing it holds can go out: the thread ends instead of
    # waiting the back-off out, and stop() returns with it ended (a thread
    # left running past stop() is torn down at the interpreter's exit), the
    # retry kept for the next search, nothing sent after the stop.
    tracker = hs.Tracker()
    tracker.dequeue_submission = tracker.dequeue_retryable = lambda: None
    h = bare(neighbours, tracker=tracker)
    sent = []

    def submit(payload):
        sent.append(payload)
        if len(sent) == 1:
            h._stop_event.wait(10.0)
            with h._lock:
                h._submission_backoff = True
                h._submission_backoff_until = time.monotonic() + 60.0
                h._retry_queue.append(dict(payload, retry_count=1, retry_after=time.time() + 60.0))

    h._submit_payload = submit
    h._submission_queue.put({"payload": 1})
    h._submission_thread = threading.Thread(target=h._submission_loop, daemon=True)
    h._submission_thread.start()
    assert wait_until(lambda: len(sent) == 1)
    h.stop()
    assert not h._submission_thread.is_alive()
    assert sent == [{"payload": 1}]
    assert [r["payload"] for r in h._retry_queue] == [1]


def test_abort_leaves_no_thread_running(neighbours):
    h = started(neighbours, endless, n_jobs=3)
    threads = handle_threads(h)
    h._abort_for_replacement()
    assert h._stopped and h._replacement_abort_requested()
    assert h._submission_degraded and h._polling_degraded
    assert wait_until(lambda: not any(t.is_alive() for t in threads))


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, monkeypatch, tmp_path):
    if request.param == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker
    data_dir = tmp_path / "agent"
    data_dir.mkdir()
    tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    # The rows written here stand for queued and settled submissions; the
    # evaluations they would point at are not the subject of these tests.
    if tracker.dialect == "sqlite":
        tracker._conn.execute("PRAGMA foreign_keys = OFF")
    else:
        tracker._conn.execute("SET session_replication_role = replica")
        tracker._conn.commit()
    yield tracker
    tracker.close()


def _queue_rows(conn, table):
    return sorted(r[0] for r in conn.execute(f"SELECT payload_json FROM {table}").fetchall())


def _put_rows(tracker, table, owners):
    import json
    extra = ", retry_count, last_rejection_reason" if table.endswith("retry") else ""
    extra_values = ", 1, 'x'" if extra else ""
    for i, owner in enumerate(owners):
        payload = json.dumps({"_submission_owner": owner, "eval_id": i}, sort_keys=True)
        tracker._conn.execute(
            f"INSERT INTO {table} (eval_id, signal_pool_id, payload_json, era_number, created_at,"
            f" instance_id, author_id{extra}) VALUES (?, 'p1', ?, 3, 0, ?, ?{extra_values})",
            (i, payload, tracker._instance_id, tracker._author_id))
    tracker._conn.commit()


def _claims(conn, table):
    return sorted((r[0], r[1] is not None) for r in conn.execute(
        f"SELECT payload_json, in_flight_owner, in_flight_at FROM {table}").fetchall())


def test_abort_keeps_every_queued_row_and_gives_back_only_its_own_claims(neighbours, store, monkeypatch, caplog):
    # The build before deleted the replaced search's rows here, so that a
    # search run again in the same process never sent what the first had
    # queued. Now they are kept for the search that replaces it, as a stop
    # keeps them, and only its claims are given back.
    h = bare(neighbours, tracker=store)
    assert h._tracker_uses_persistent_store
    assert h._ensure_submission_claim_columns() and h._ensure_retry_claim_columns()
    mine, other = h._submission_owner, "someone-else"
    tables = ("signal_submission_queue", "signal_submission_retry")
    for table in tables:
        _put_rows(store, table, [mine, other, mine])
        # Its first row claimed by this handle, its second by another search.
        for eval_id, owner in ((0, mine), (1, other)):
            store._conn.execute(f"UPDATE {table} SET in_flight_owner=?, in_flight_at=? WHERE eval_id=?",
                                (owner, time.time(), eval_id))
        store._conn.commit()
    before = {t: _queue_rows(store._conn, t) for t in tables}

    # A release that fails part-way (the retry table cannot be written after
    # the queue's claims are given back) gives back none, even after a later
    # commit on the shared connection; every row stays.
    real_table = L._submission_table
    monkeypatch.setattr(L, "_submission_table",
                        lambda kind, role: "no_such_table" if role == "retry" else real_table(kind, role))
    with caplog.at_level(logging.WARNING):
        h._abort_for_replacement()
    assert "Failed to release replacement-aborted submission claims" in caplog.text
    store._conn.commit()
    for table in tables:
        assert _queue_rows(store._conn, table) == before[table]
        assert sum(claimed for _, claimed in _claims(store._conn, table)) == 2
    # The replaced search says why it ended.
    assert [e for e in h.status().errors if e.startswith("Search replaced at ")] == [h.status().errors[-1]]
    assert "this search has ended; the passes it had queued or was retrying are kept for the search " \
           "that replaces it" in h.status().errors[-1]

    monkeypatch.undo()
    hs.install_neighbours(monkeypatch)
    h2 = bare(neighbours, tracker=store)
    assert h2._ensure_submission_claim_columns() and h2._ensure_retry_claim_columns()
    for table in tables:
        store._conn.execute(f"UPDATE {table} SET in_flight_owner=? WHERE in_flight_owner=?",
                            (h2._submission_owner, mine))
    store._conn.commit()
    h2._abort_for_replacement()
    for table in tables:
        # Every row kept; its claims given back, the other search's kept.
        assert _queue_rows(store._conn, table) == before[table]
        owners = [r[0] for r in store._conn.execute(f"SELECT in_flight_owner FROM {table} ORDER BY eval_id")]
        assert owners == [None, other, None]


def test_abort_hands_what_only_memory_held_to_the_search_that_replaces_it(neighbours):
    # Without a database connection the queue, the retries and the accepted
    # submissions awaiting a status live in the handle: they go to the next
    # search of the same store, and what the replaced search's threads give
    # back later goes to it directly.
    tracker = hs.Tracker()
    h = bare(neighbours, tracker=tracker)
    assert not h._tracker_uses_persistent_store
    h._submission_queue.put({"eval_id": 1})
    h._retry_queue.append({"eval_id": 2, "retry_count": 1, "retry_after": None})
    h._pending_submissions["sub-3"] = {"submission_id": "sub-3", "eval_id": 3}
    h._abort_for_replacement()
    assert h._submission_queue.empty() and h._retry_queue == [] and h._pending_submissions == {}
    other = bare(neighbours, tracker=hs.Tracker())
    assert other._take_replaced_submissions() == 0
    h2 = bare(neighbours, tracker=tracker)
    assert h2._take_replaced_submissions() == 3
    assert h2._submission_queue.get_nowait() == {"eval_id": 1}
    assert h2._retry_queue == [{"eval_id": 2, "retry_count": 1, "retry_after": None}]
    assert h2._pending_submissions == {"sub-3": {"submission_id": "sub-3", "eval_id": 3}}
    # A payload the replaced search's thread was holding, given back after.
    h._drop_replacement_aborted_payload({"eval_id": 4})
    assert h2._submission_queue.get_nowait() == {"eval_id": 4}
    assert h2._take_replaced_submissions() == 0


# ------------------------------------------------------------ status


def test_status_reports_the_running_search(neighbours, monkeypatch):
    h = started(neighbours, endless, n_jobs=1)
    monkeypatch.setattr(L, "_active_search_handle", h)
    h._retry_queue.append({})
    h._pending_submissions["s1"] = {}
    h._update_submission_counts()
    s = L.status()
    assert s.running and s.n_jobs == 1 and s.era == "3" and s.batch_tier == "full"
    assert s.submission_retrying == 1 and s.submission_pending == 1
    assert s.memory_usage_mb > 1.0 and s.elapsed_seconds > 0
    # A copy: the caller's change stays the caller's (the handle's own list
    # may meanwhile have lines of the threads this fake store fails).
    s.errors.append("mine")
    assert "mine" not in h._errors


def test_the_declining_discovery_rate_nudge_fires_once_per_decline(neighbours, store, monkeypatch):
    h = bare(neighbours, tracker=store)
    nudges = []
    monkeypatch.setattr(L, "_safe_update_nudge", lambda trigger, **kw: nudges.append((trigger, kw)))
    now = time.time()

    def stamp(count, age):
        for i in range(count):
            store._conn.execute(
                "INSERT INTO signal_submission_status (submission_id, eval_id, signal_pool_id, sim_id,"
                " era_number, status, submitted_at, instance_id, author_id)"
                " VALUES (?, ?, 'p1', 's', 3, 'pending', ?, ?, ?)",
                (f"s{age}-{i}-{len(nudges)}", i, now - age, store._instance_id, store._author_id))
        store._conn.commit()
    stamp(12, 30000)
    stamp(8, 100)
    # The first count, and one after rows written outside the search's
    # writes (on PostgreSQL), are the supervisor's round: the evaluation
    # alone counts nothing.
    h._maybe_fire_discovery_rate_declining_nudge()
    assert nudges == []
    h._refresh_store_counts()
    h._maybe_fire_discovery_rate_declining_nudge()
    h._maybe_fire_discovery_rate_declining_nudge()
    assert len(nudges) == 1 and nudges[0][0] == "discovery_rate_declining"
    assert nudges[0][1]["prior_window"] == 2.0 and abs(nudges[0][1]["current_window"] - 8 / 6) < 1e-9
    stamp(1, 50)  # nine in the current window: no decline, the nudge is re-armed
    h._refresh_store_counts()
    h._maybe_fire_discovery_rate_declining_nudge()
    assert h._discovery_rate_declining_nudge_active is False and len(nudges) == 1


def test_the_discovery_rate_windows_kept_between_evaluations_count_what_a_fresh_count_does(
        neighbours, store, monkeypatch):
    # The windows' counts are carried from one evaluation to the next (a
    # million submissions in them would cost every status a walk of them
    # all): as the clock moves, rows cross the windows' edges, new rows come
    # in (some stamped in the past, some exactly on an edge, in both tables),
    # the counts must stay what counting afresh gives. The rows written as
    # the search writes its own (under the store's write lock), so that on
    # either store the counts are carried from the last, the supervisor's
    # round counting afresh only where the clock went back or jumped.
    h = bare(neighbours, tracker=store)
    nudges = []
    monkeypatch.setattr(L, "_safe_update_nudge", lambda trigger, **kw: nudges.append(kw))
    clock = [1_800_000_000.0]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    serial = iter(range(10**6))

    def stamp(table, at):
        pool = "signal_pool_id" if table == "signal" else "strategy_pool_id"
        extra = ", strategy_signal_pool" if table == "strategy" else ""
        extra_value = ", 'p2'" if table == "strategy" else ""
        n = next(serial)
        store._conn.execute("BEGIN IMMEDIATE")
        store._conn.execute(
            f"INSERT INTO {table}_submission_status (submission_id, eval_id, {pool}{extra}, sim_id,"
            f" era_number, status, submitted_at, instance_id, author_id)"
            f" VALUES (?, ?, 'p1'{extra_value}, 's', 3, 'pending', ?, ?, ?)",
            (f"s-{n}", n, at, store._instance_id, store._author_id))
        store._conn.execute("COMMIT")

    def fresh():
        now = clock[0]
        def count(lo, hi, closed):
            op = "<=" if closed else "<"
            return sum(store._conn.execute(
                f"SELECT COUNT(*) FROM {t}_submission_status WHERE submitted_at >= ? AND submitted_at {op} ?",
                (lo, hi)).fetchone()[0] for t in ("signal", "strategy"))
        return count(now - 43200.0, now - 21600.0, False), count(now - 21600.0, now, True)

    import random
    rng = random.Random(5)
    start = clock[0]
    # A prior window always fuller than the current one: every evaluation
    # sees a decline, and the nudge (re-armed each time) carries the counts.
    for i in range(400):
        stamp("signal" if i % 3 else "strategy", start - 21600.0 - rng.random() * 21000.0)
    seen = []
    jump = None
    for step in range(40):
        for _ in range(rng.randrange(4)):
            now = clock[0]
            at = rng.choice([now, now - 21600.0, now - 43200.0, now - rng.random() * 50000.0,
                             now + rng.random() * 30.0, now - 21600.0 - rng.random() * 600.0])
            stamp(rng.choice(["signal", "strategy"]), at)
        h._discovery_rate_declining_nudge_active = False
        del nudges[:]
        if jump is None or jump < 0 or jump >= 21600.0 or rng.random() < 0.3:
            h._refresh_store_counts()
        h._maybe_fire_discovery_rate_declining_nudge()
        prior, current = fresh()
        if prior > 0 and current < 0.7 * prior:
            assert len(nudges) == 1, (step, prior, current)
            got = (round(nudges[0]["prior_window"] * 6), round(nudges[0]["current_window"] * 6))
            assert got == (prior, current), step
            seen.append(got)
        else:
            assert nudges == [], (step, prior, current, nudges)
        # On an edge exactly, a moment past it, a minute, an hour; a clock
        # gone back; a gap longer than a window (counted afresh).
        jump = rng.choice([0.0, 1e-3, 1.0, 60.0, 600.0, 3600.0, -5.0, 25000.0 if step == 30 else 1.0])
        clock[0] += jump
    assert len(seen) >= 20, seen


def test_the_evaluations_the_status_gives_after_rows_numbered_past_the_stores_own(neighbours, store):
    # Another program's evaluations copied in with their own ids, past the
    # store's numbering (on PostgreSQL its sequence): the search's next rows
    # are numbered below them, and every round counts the store afresh.
    h = bare(neighbours, tracker=store)

    def evaluation(eval_id=None):
        column, value = ("eval_id, ", f"{eval_id}, ") if eval_id is not None else ("", "")
        if eval_id is None:
            store._conn.execute("BEGIN IMMEDIATE")  # as the search writes its own
        store._conn.execute(
            f"INSERT INTO signal_evaluations ({column}timestamp, era_number, signal_pool_id, graph_json, tree_depth,"
            " passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score,"
            " agent_is_correlation, named_universe, metaparameters, instance_id, author_id)"
            f" VALUES ({value}1, 3, 'p1', '{{}}', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u1', '{{}}', ?, ?)",
            (store._instance_id, store._author_id))
        store._conn.execute("COMMIT") if eval_id is None else store._conn.commit()

    def stored():
        return store._conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]

    evaluation()
    h._refresh_store_counts()
    assert h.status().total_evaluated == stored() == 1
    evaluation(eval_id=1_000_000)
    for n in range(3):
        h._refresh_store_counts()
        assert h.status().total_evaluated == stored() == 2 + n
        evaluation()


# ------------------------------------------------------------ process workers


def test_stop_ends_the_process_workers_and_keeps_no_dead_ones(neighbours):
    import multiprocessing
    h = started(neighbours, endless, n_jobs=1)
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=time.sleep, args=(60,)) for _ in range(2)]
    for p in procs:
        p.start()
    h._active_worker_processes.extend(procs + [object()])  # no is_alive: counts as ended
    h.stop(join_timeout=0.5)
    assert not any(p.is_alive() for p in procs)
    assert h._active_worker_processes == []


def test_a_wait_sleeps_through_the_time_modules_sleep_as_it_stands_at_each_call(monkeypatch):
    # A sleep replaced for a while (a no-op, say) must be what a wait calls
    # then, and no longer once it is put back: kept from a first call, it made
    # every later wait of the process a busy loop.
    stop = threading.Event()
    calls = []
    for which in ("first", "second"):
        monkeypatch.setattr(time, "sleep", lambda seconds, which=which: calls.append((which, seconds)))
        assert L._SearchHandleImpl._interruptible_wait(stop, 0.02) is False
    monkeypatch.undo()
    assert {which for which, _ in calls} == {"first", "second"}
    assert all(seconds == 0.05 for _, seconds in calls)
    stop.set()
    assert L._SearchHandleImpl._interruptible_wait(stop, 5.0) is True
