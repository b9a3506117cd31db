"""The whole search, driven through `search()` with its own threads, against
the loopback platform: an agent onboarded for real proposes candidates
through a template; every evaluation lands in the tracking store, every
passing payload reaches the platform exactly once and is followed to its
final status, under the platform's failures as well as without them, and
across an era advance. The platform's own records are the witness of what
was sent."""

from __future__ import annotations

import gc
import itertools
import json
import logging
import os
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
import search_run_support as run  # noqa: E402
from search_run_support import (  # noqa: E402
    CORRELATED, NOISE, PLANTED, UNKNOWN, Proposals, Store, graph_key, passing, wait_until)

from brindlecap.errors import SdkRuntimeNotReadyError  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import running_platform  # noqa: E402
from child_support import interruptible  # noqa: E402
from wait_support import DEADLINE, without_stop_waits  # noqa: E402

# Its Ctrl-C tests interrupt a search running in a process of its own (some
# 160 MB).
pytestmark = pytest.mark.search_processes


@pytest.fixture(scope="module")
def era_root(tmp_path_factory):
    return run.two_era_root(tmp_path_factory.mktemp("search-run-era"))


@pytest.fixture(scope="module")
def platform(era_root):
    with running_platform(era_root) as server:
        yield server


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    # Statuses are polled every 0.05 s instead of every second, so that a
    # submission reaches its final status within the test's time.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.05)


def claimed(store):
    """Queue rows leased by a submission thread (the lease column comes with
    the first lease)."""
    try:
        return store.rows("SELECT COUNT(*) FROM signal_submission_queue "
                          "WHERE in_flight_owner IS NOT NULL")[0][0]
    except Exception:  # noqa: BLE001 - no lease column yet: nothing leased
        return 0


def settle(handle, store, graphs):
    ok = wait_until(lambda: run.settled(store, graphs))
    assert ok, (f"not settled: evaluations {store.evaluations()}, statuses {store.statuses()}, "
                f"waiting {store.waiting()}, errors {handle.status().errors}")


def assert_sent_once(server, agent, store, graphs):
    """Each passing evaluation of `graphs` has one status row, terminal,
    under a submission id that the platform gave exactly once, for exactly
    that graph; the wallet sent no graph twice and used each idempotency key
    for one submission."""
    sent = run.platform_submissions(server, agent.address)
    by_graph = {}
    for sid, (key, _era, _final) in sent.items():
        by_graph.setdefault(key, []).append(sid)
    assert [k for k, ids in by_graph.items() if len(ids) > 1] == []
    keys = run.idempotency_records(server, agent.address)
    assert sorted(keys.values()) == sorted(sent)
    evals = {graph_key(json.loads(e["graph"])): e for e in store.evaluations()}
    statuses = store.statuses()
    terminal = run.terminal_statuses()
    ids = []
    for graph in graphs:
        e = evals[graph_key(graph)]
        assert e["passed"] == 1 and e["submitted"] == 1
        sid, status = statuses[e["eval_id"]]
        assert by_graph.get(graph_key(graph)) == [sid]
        assert status in terminal and status == sent[sid][2]
        ids.append(sid)
    return ids


# ------------------------------------------------------------ the whole search


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_search_records_every_evaluation_and_submits_each_passing_candidate_once(
        platform, tmp_path, monkeypatch, request, backend):
    if backend == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    second = passing(1)
    graphs = [PLANTED, NOISE, CORRELATED, UNKNOWN, second]
    with run.onboarded(platform, tmp_path) as agent:
        assert agent.tracker.dialect == backend
        store = Store(agent.tracker)
        hold = threading.Event()
        proposals = Proposals([hold.wait, *graphs])
        handle = L.search(proposals, n_jobs=1)
        try:
            early = handle.status()
            assert early.running and early.n_jobs == 1 and early.era == "7"
            assert early.total_evaluated == 0 and early.errors == []
            hold.set()
            settle(handle, store, graphs)
            running = handle.status()
            assert running.running and running.total_evaluated == 5
            assert running.submission_accepted == 2 and running.submission_rejected == 0
            assert running.submission_queued == 0 and running.submission_pending == 0
            # The template has run dry; the search stays up until stopped,
            # and says that its template has nothing more to propose.
            assert proposals.finished.is_set() and handle.status().running
            # All 20 of the worker's runs used; the first proposed the graphs.
            dry = ("Search template 'Proposals' is exhausted: its last 19 of 20 runs in worker 0 "
                   "proposed no new graph")
            # The one graph of the five that did not build, said as the search went on.
            unbuilt = ("Search template 'Proposals' proposes graphs some of which do not build: 1 "
                       "of its first 4 did not (the first: UnknownFeatureError: Unknown feature: "
                       "no_such_feature); the search goes on with the others")
            assert wait_until(lambda: handle.status().errors == [unbuilt, dry]), handle.status().errors
        finally:
            handle.stop()
        after = handle.status()
        assert not after.running and after.total_evaluated == 5 and after.errors == [unbuilt, dry]
        assert wait_until(lambda: run.search_threads() == []
                          and not any(t.is_alive() for t in run.handle_threads(handle))), run.search_threads()
        with pytest.raises(L.SearchError) as info:
            L.status()
        assert info.value.error_code == "NO_ACTIVE_SEARCH"

        rows = {graph_key(json.loads(e["graph"])): e for e in store.evaluations()}
        assert len(rows) == 5 == agent.tracker.get_evaluation_count()
        noise, correlated, unknown = (rows[graph_key(g)] for g in (NOISE, CORRELATED, UNKNOWN))
        # Each refusal with the tier that refused it.
        assert (noise["passed"], noise["rejection_reason"], noise["failure_reason"]) == (
            0, "gross_returns_sharpe_below_min", "gross_returns_sharpe_below_min")
        assert (correlated["passed"], correlated["rejection_reason"], correlated["failure_reason"]) == (
            0, "correlation_exceeded", "correlation")
        assert (unknown["passed"], unknown["rejection_reason"], unknown["failure_detail"]) == (
            0, "evaluate_expression_failed", "UnknownFeatureError: Unknown feature: no_such_feature")
        assert {r["era_number"] for r in rows.values()} == {7}
        ids = assert_sent_once(platform, agent, store, [PLANTED, second])
        assert set(run.platform_submissions(platform, agent.address)) == set(ids)
        assert store.waiting() == 0
        store.close()


def endless(ctx):
    """Candidates without end, each of a feature the era does not have."""
    i = 0
    while True:
        i += 1
        time.sleep(0.01)
        yield run.rank_of(f"missing_{i}")


@pytest.mark.parametrize("raised", [None, ValueError("the block's own error")], ids=["left", "raised"])
def test_a_search_started_in_a_with_block_is_stopped_as_the_block_is_left(
        platform, tmp_path, monkeypatch, raised):
    from brindlecap.search_templates import search
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    with run.onboarded(platform, tmp_path):
        try:
            with search(endless, n_jobs=1) as handle:
                threads = run.handle_threads(handle)
                assert isinstance(handle, L.SearchHandle)
                assert wait_until(lambda: handle.status().total_evaluated > 3)
                if raised is not None:
                    raise raised
        except ValueError as exc:
            assert exc is raised  # the block's own error goes on, not swallowed
        else:
            assert raised is None
        # Left, the search has stopped: its threads end (the deadline only
        # bounds a hang).
        assert handle._stopped and handle.status().running is False
        assert wait_until(lambda: not any(t.is_alive() for t in threads))
        with pytest.raises(L.SearchError) as info:
            L.status()
        assert info.value.error_code == "NO_ACTIVE_SEARCH"


def test_a_superseded_search_is_aborted_and_stop_ends_every_thread(platform, tmp_path, monkeypatch):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)

    with run.onboarded(platform, tmp_path) as agent:
        first = L.search(endless, n_jobs=2)
        assert wait_until(lambda: first.status().total_evaluated > 3)
        first_threads = run.handle_threads(first)
        assert len(first_threads) == 6 and all(t.is_alive() for t in first_threads)
        assert agent.sync._users == 1

        second = L.search(endless, n_jobs=1)
        try:
            # The first handle was aborted for the second: its threads end
            # and it gave the sync manager back; the second one holds it.
            assert first._stopped and first._replacement_abort_requested()
            assert wait_until(lambda: not any(t.is_alive() for t in first_threads))
            assert not first.status().running and second.status().running
            assert agent.sync._users == 1 and agent.sync.is_alive()
            # A handle that is gone gives back nothing it no longer holds.
            del first
            gc.collect()
            assert agent.sync._users == 1
            assert wait_until(lambda: second.status().total_evaluated > 3)
        finally:
            second.stop()
        assert wait_until(lambda: run.search_threads() == []
                          and not any(t.is_alive() for t in run.handle_threads(second))), run.search_threads()
        # The sync manager's era poll, which the search started, ended with it.
        assert agent.sync._users == 0 and not agent.sync.is_alive()
        del second
        gc.collect()
        assert agent.sync._users == 0


def test_a_ctrl_c_as_the_search_starts_its_threads_leaves_none_running(platform, tmp_path,
                                                                      monkeypatch):
    # search() waits a moment for its first worker once the threads are
    # started; a Ctrl-C landing in that wait comes out of search() with no
    # handle for anyone to stop: the search stops itself before it raises,
    # or its threads would run on past the caller's way out and the exit.
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    with run.onboarded(platform, tmp_path):
        interrupted = []

        def trace(frame, event, arg):
            if (event == "call" and frame.f_code.co_name == "wait"
                    and frame.f_code.co_filename == threading.__file__
                    and frame.f_locals.get("timeout") == 0.5 and not interrupted):
                interrupted.append(frame.f_locals.get("self"))
                sys.settrace(None)
                raise KeyboardInterrupt("as the search's threads start")
            return None

        sys.settrace(trace)
        try:
            with pytest.raises(KeyboardInterrupt, match="as the search's threads start"):
                L.search(endless, n_jobs=2)
        finally:
            sys.settrace(None)
        assert interrupted
        assert wait_until(lambda: run.search_threads() == []), run.search_threads()
        assert L._active_search_handle is None


# A search whose start is interrupted by a real SIGINT inside the start of
# its thread of that name (inside Thread.start, once the thread runs and
# before it is marked started): prints how search() ended, whether the
# signal was sent, and the search's threads left.
START_INTERRUPTED = r"""
import itertools, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[4])
url, data_dir, name = sys.argv[1], sys.argv[2], sys.argv[3]
import brindlecap.joinflow as joinflow
from devtools.platform.testing import DEFAULT_INVITE_CODE
from search_kill_driver import candidate
from search_run_support import search_threads

joinflow.configure(server_url=url, data_dir=data_dir)
joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
from brindlecap.search_templates import _legacy


# One count for both workers: each graph is proposed once, whichever worker
# gets to it, so that nothing is said of a graph proposed twice.
numbers = itertools.count(1)


def endless(ctx):
    while True:
        yield candidate(next(numbers))


starts, sent = [], []


def trace(frame, event, arg):
    if event != "call" or frame.f_code.co_filename != threading.__file__:
        return None
    if frame.f_code.co_name == "start" and isinstance(frame.f_locals.get("self"), threading.Thread):
        starts.append(frame.f_locals["self"].name)
    elif (frame.f_code.co_name == "wait" and frame.f_back is not None
          and frame.f_back.f_code.co_name == "start" and starts and starts[-1] == name):
        sys.settrace(None)
        sent.append(name)
        os.kill(os.getpid(), signal.SIGINT)
    return None


sys.settrace(trace)
try:
    handle = _legacy.search(endless, n_jobs=2)
    outcome = "started"
except KeyboardInterrupt:
    outcome = "interrupted"
sys.settrace(None)
deadline = time.monotonic() + 600
while search_threads() and time.monotonic() < deadline:
    time.sleep(0.05)
print(outcome, sent == [name], [t.name for t in search_threads()],
      _legacy._active_search_handle is None, flush=True)
"""


# Every thread the start starts, the sync manager's among them.
@pytest.mark.parametrize("name", ["supervisor", "brindlecap-sync-era", "era_thread",
                                  "submission_thread", "polling_thread", "worker_0", "worker_1"])
def test_a_ctrl_c_inside_a_threads_start_leaves_no_thread_running(platform, tmp_path, name):
    # Raised inside Thread.start once the thread runs and before it is
    # marked started, nothing could join that thread: the stop of the
    # interrupted start refused it ("cannot join thread before it is
    # started") and the thread ran on past the exit (nanobind's leak report
    # at exit). The start holds Ctrl-C off until every thread is started.
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = os.pathsep.join([ROOT, env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", START_INTERRUPTED, platform.url,
                           str(tmp_path / "agent"), name, HERE], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=DEADLINE,
                          preexec_fn=interruptible)
    # Nothing on stderr but what the stop of the interrupted start says of a
    # worker it waits on, as a busy machine makes it.
    assert (proc.returncode, without_stop_waits(proc.stderr)) == (0, ""), proc.stdout + proc.stderr
    outcome, sent, *rest = proc.stdout.strip().split(maxsplit=2)
    assert (outcome, sent) == ("interrupted", "True"), proc.stdout
    assert rest == ["[] True"], proc.stdout


@pytest.mark.parametrize("ending", ["replacement abort", "stop"])
def test_a_slow_era_poll_holds_up_neither_the_abort_nor_the_stop(
        platform, tmp_path, monkeypatch, ending):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    # The platform's answer is held until the test lets it go (at most the
    # loopback's 30 s): stop() returning before then did not wait for it.
    slow = 30.0
    with run.onboarded(platform, tmp_path) as agent:
        handle = L.search(endless, n_jobs=2)
        try:
            # The handle's own era thread has made its one call for the era.
            assert wait_until(lambda: handle.status().total_evaluated > 3
                              and handle._era_transition_triggered)
            # The sync manager's era thread asks for the era's state and the
            # platform takes its time to answer.
            platform.admin.fault("/sync/state", "delay", seconds=slow, until_cleared=True)
            agent.sync.request_for_sync()
            assert wait_until(lambda: not platform.state.faults or platform.state.faults[0].times
                              <= 0)
            position = run.log_position(platform)
            began = time.monotonic()
            if ending == "stop":
                handle.stop()
            else:
                handle._abort_for_replacement()
            took = time.monotonic() - began
            assert handle._stopped and agent.sync._users == 0
            # Told to stop, the era thread was not waited for: its answer is
            # still to come.
            assert took < slow, took
            with platform.state.lock:
                answered = [e for e in platform.state.log[position:]
                            if e["path"] == "/sync/state"]
            assert answered == [], answered
            # The stop ended the era thread's request under way too: the
            # thread ends while the platform still holds its answer.
            assert wait_until(lambda: not agent.sync.is_alive())
            with platform.state.lock:
                answered = [e for e in platform.state.log[position:]
                            if e["path"] == "/sync/state"]
            assert answered == [], answered
        finally:
            # The held answer goes now.
            platform.admin.clear_faults()
            handle.stop()


# Holds the data directory's lock as another agent would, until killed.
LOCK_HOLDER = """
import sys, time
from brindlecap._data_dir_lock import hold_data_directory
try:
    hold = hold_data_directory(sys.argv[1])
except Exception as exc:
    print("refused", exc, flush=True)
    raise SystemExit(3)
print("held", flush=True)
time.sleep(600)
"""


def _holder(data_dir):
    import subprocess

    child = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, data_dir],
                             stdout=subprocess.PIPE, text=True)
    return child, child.stdout.readline().strip()


def test_one_searching_agent_per_data_directory(platform, tmp_path, monkeypatch):
    import signal
    import subprocess

    from brindlecap._data_dir_lock import DataDirectoryInUseError

    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)

    with run.onboarded(platform, tmp_path) as agent:
        real_dir = os.path.realpath(agent.data_dir)
        other, said = _holder(agent.data_dir)
        try:
            assert said == "held"
            with pytest.raises(DataDirectoryInUseError) as refused:
                L.search(endless, n_jobs=1)
            assert refused.value.holder_pid == other.pid and refused.value.data_dir == real_dir
            assert f"{real_dir!r}" in str(refused.value) and f"pid {other.pid}" in str(refused.value)
            assert agent.tracker.get_evaluation_count() == 0
        finally:
            # The kernel drops a killed holder's lock.
            other.send_signal(signal.SIGKILL)
            other.wait()
        handle = L.search(endless, n_jobs=1)
        try:
            assert wait_until(lambda: handle.status().total_evaluated > 2)
            second, said = _holder(agent.data_dir)
            assert second.wait(DEADLINE) == 3 and said.startswith("refused")
            assert f"pid {os.getpid()}" in said and real_dir in said
        finally:
            handle.stop()
        third, said = _holder(agent.data_dir)
        try:
            assert said == "held"
        finally:
            third.send_signal(signal.SIGKILL)
            third.wait()


# ------------------------------------------------------------ under the platform's failures


# One agent for every failure case (on SQLite).
agent = run.sqlite_agent("fault-agent")


def _reset(server, agent):
    server.admin.fault("/signals", "reset", method="POST")


def _reset_after_commit(server, agent):
    server.admin.fault("/signals", "reset_after_commit", method="POST")


def _rate_limited(server, agent):
    server.admin.fault("/signals", "status", method="POST", status=429, retry_after=1,
                       body={"error": "rate_limited", "message": "slow down", "retry_after": 1.0})


def _unavailable(server, agent):
    server.admin.fault("/signals", "status", method="POST", status=503, times=3)


def _revoked(server, agent):
    server.admin.revoke(agent.address)


def _expired(server, agent):
    server.admin.set_token_ttl(3600.0, expire_now=True)


def _resync(server, agent):
    server.admin.touch_manifest()


def _banned(server, agent):
    server.admin.ban(agent.address, seconds=1.5)


def _posts(log):
    return [e for e in log if e["method"] == "POST" and e["path"] == "/signals"]


def _gaps(posts):
    return [b["time"] - a["time"] for a, b in zip(posts, posts[1:])]


def _check_reset(log):
    assert [p["status"] for p in _posts(log)] == [-1, 202]


def _check_reset_after_commit(log):
    # The platform took the first one before the connection died; the second
    # send with the same key is answered with that submission.
    assert [p["status"] for p in _posts(log)] == [202, 200]


def _check_rate_limited(log):
    posts = _posts(log)
    assert [p["status"] for p in posts] == [429, 202]
    assert _gaps(posts)[0] >= 1.0  # the wait the service asked for


def _check_unavailable(log):
    posts = _posts(log)
    assert [p["status"] for p in posts] == [503, 503, 503, 202]
    gaps = _gaps(posts)
    # Each failure waits out the back-off period before the next attempt,
    # and the period doubles.
    assert gaps[0] >= 0.5 and gaps[1] >= 1.0 and gaps[2] >= 2.0


def _check_unauthorized(log):
    # Whichever request met the refused token first (the send, or the sync
    # manager's poll), the agent logged in afresh and the send went through
    # once, with at most one refused send before it.
    refused = [i for i, e in enumerate(log) if e["status"] == 401]
    logins = [i for i, e in enumerate(log) if e["path"] == "/auth/login" and e["status"] == 200]
    statuses = [p["status"] for p in _posts(log)]
    assert refused and statuses in ([202], [401, 202])
    accepted = next(i for i, e in enumerate(log) if e["path"] == "/signals" and e["status"] == 202)
    assert any(refused[0] < i < accepted for i in logins)


def _check_banned(log):
    posts = _posts(log)
    assert [p["status"] for p in posts] == [403, 202]
    assert _gaps(posts)[0] >= 1.0  # sent again only once the ban lapsed


FAULTS = {
    "connection reset before the platform commits": (_reset, _check_reset),
    "connection reset after the platform committed": (_reset_after_commit, _check_reset_after_commit),
    "429 with a retry time": (_rate_limited, _check_rate_limited),
    "a burst of 503s": (_unavailable, _check_unavailable),
    "401 after the token was revoked": (_revoked, _check_unauthorized),
    "401 after the token expired": (_expired, _check_unauthorized),
    "403 ban that lapses": (_banned, _check_banned),
}


@pytest.mark.parametrize("case", list(FAULTS))
def test_a_failed_send_is_retried_to_exactly_one_submission(platform, agent, case):
    arm, check = FAULTS[case]
    graph = passing(10 + list(FAULTS).index(case))
    store = Store(agent.tracker)
    hold = threading.Event()
    handle = L.search(Proposals([hold.wait, graph]), n_jobs=1)
    try:
        # A first back-off period of 0.5 s instead of 5 s keeps the retries
        # within the test's time; the doubling is the handle's own.
        handle._submission_backoff_seconds = 0.5
        since = run.log_position(platform)
        # The failure is armed once the payload is queued and its send about
        # to start, so that a failure bound to time (the ban) is still in
        # force when the send comes.
        with handle._submission_start_guard():
            hold.set()
            assert wait_until(lambda: claimed(store) == 1)
            arm(platform, agent)
        settle(handle, store, [graph])
    finally:
        handle.stop()
        platform.admin.clear_faults()
        platform.admin.set_token_ttl(3600.0)
    with platform.state.lock:
        log = list(platform.state.log[since:])
    check(log)
    assert_sent_once(platform, agent, store, [graph])
    assert wait_until(lambda: run.search_threads() == []), run.search_threads()
    store.close()


def test_a_resync_required_refusal_of_data_still_listed_resyncs_and_sends_it_again(
        platform, agent):
    """The platform's manifest moves on between a candidate's scoring and its
    send, naming the same files with the same digests (a new version, no new
    era): the payload is refused with resync_required, the agent syncs the
    new manifest and sends the payload again under it, and it is accepted;
    so is the next candidate."""
    stale, fresh = passing(30), passing(31)
    store = Store(agent.tracker)
    hold = threading.Event()
    version = agent.sync.get_manifest()["version"]
    handle = L.search(Proposals([hold.wait, stale, fresh]), n_jobs=1)
    try:
        since = run.log_position(platform)
        # The send waits at its start until the platform's manifest has moved.
        guard = handle._submission_start_guard()
        with guard:
            hold.set()
            assert wait_until(lambda: claimed(store) == 1)
            _resync(platform, agent)
        settle(handle, store, [stale, fresh])
        errors = handle.status().errors
    finally:
        handle.stop()
    assert not [e for e in errors if "resync_required" in e], errors
    assert agent.sync.get_manifest()["version"] == version + 1
    posts = run.signal_posts(platform, since)
    # Each pass refused at most once (the next candidate too, when it was
    # scored before the agent had synced), then taken.
    answers = [p["status"] for p in posts]
    assert answers[0] == 403 and answers.count(202) == 2, answers
    assert answers.count(403) <= 2 and len(answers) == answers.count(403) + 2, answers
    with platform.state.lock:
        versions = {graph_key(s.body["graph"]): s.body["client_manifest_version"]
                    for s in platform.state.submissions.values() if s.address == agent.address}
    assert versions[graph_key(stale)] == versions[graph_key(fresh)] == version + 1
    assert_sent_once(platform, agent, store, [stale, fresh])
    store.close()


def _script_bad_status(server, times):
    # The platform's answer names a status that holds a lone surrogate.
    server.admin.script_statuses(["signal_is_validating\ud800"] * times)


def _bad_failure_detail(server, times):
    server.admin.fault("/signals/*", "body", method="GET", times=times,
                       text='{"status": "signal_is_validating", "failure_detail": "bad \\udc80 text"}')


def _huge_correlation(server, times):
    server.admin.fault("/signals/*", "body", method="GET", times=times,
                       text='{"status": "signal_is_validating", "is_correlation": 1' + "0" * 400 + "}")


UNSTORABLE_ANSWERS = {
    "a status": (_script_bad_status, "status holds text that cannot be stored (a lone surrogate)"),
    "a failure detail": (_bad_failure_detail,
                         "failure_detail holds text that cannot be stored (a lone surrogate)"),
    "a figure": (_huge_correlation, "is_correlation holds a number past the float range"),
}


@pytest.mark.parametrize("case", list(UNSTORABLE_ANSWERS))
def test_a_verdict_answer_the_store_cannot_hold_is_refused_once_and_the_rest_goes_on(platform, agent, case):
    """The platform answers a submission's polls several times with a value
    the tracking store cannot hold: the answer is refused with one error naming
    the submission (not one at every poll, and no failure of the polling
    counted), the submission stays pending, so the platform's later answer is
    recorded, and the next candidate's verdict is recorded as well."""
    arm, what = UNSTORABLE_ANSWERS[case]
    first, second = passing(40 + list(UNSTORABLE_ANSWERS).index(case) * 2), \
        passing(41 + list(UNSTORABLE_ANSWERS).index(case) * 2)
    store = Store(agent.tracker)
    hold, refused = threading.Event(), threading.Event()
    holder = {}
    bad_polls = 5

    def polls():
        with platform.state.lock:
            log = list(platform.state.log[since:])
        return [e for e in log if e["method"] == "GET" and e["path"].startswith("/signals/")]

    def after_refusal():
        # The next candidate comes once every unstorable answer went to the first.
        assert wait_until(lambda: any("status answer refused" in e for e in holder["handle"].status().errors))
        assert wait_until(lambda: len(polls()) > bad_polls)
        refused.set()

    done = threading.Event()
    since = run.log_position(platform)
    arm(platform, bad_polls)
    handle = holder["handle"] = L.search(Proposals([hold.wait, first, after_refusal, second, done.wait]),
                                         n_jobs=1)
    try:
        hold.set()
        settle(handle, store, [first, second])
        errors = handle.status().errors
        failures = handle._polling_failures
    finally:
        done.set()
        handle.stop()
        platform.admin.clear_faults()
    assert refused.is_set()
    evals = {graph_key(json.loads(e["graph"])): e for e in store.evaluations()}
    sid = store.statuses()[evals[graph_key(first)]["eval_id"]][0]
    assert errors == [f"poll {sid}: status answer refused, {what}"]
    assert failures == 0
    assert_sent_once(platform, agent, store, [first, second])
    store.close()


# ------------------------------------------------------------ an era advance


@pytest.mark.slow
@pytest.mark.parametrize("noticed_by", ["the era poll", "a refused submission"])
def test_an_era_advance_mid_search_pauses_the_workers_moves_the_data_and_goes_on(
        era_root, tmp_path, monkeypatch, caplog, noticed_by):
    """Whoever notices the advance first (the sync manager's era poll, or the
    submission thread whose payload the platform refuses with
    resync_required and which syncs again), the workers are stopped and
    joined before the next era's data replaces the current one, and the
    search goes on afterwards with a full set of workers that evaluate in
    the new era: their passing payloads reach the platform as the new era's,
    each under one submission id."""
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    caplog.set_level(logging.WARNING)
    with running_platform(era_root) as server, run.onboarded(server, tmp_path) as agent:
        sync = agent.sync
        store = Store(agent.tracker)
        seen = {"commits": []}
        real_commit = sync._apply_commit

        def watched_commit(renames, manifest_bytes, prune):
            # The moment the data on disk changes. For a change of era, note
            # the worker threads still alive and whether any evaluation
            # happened while the files were about to be replaced.
            handle = seen.get("handle")
            era = json.loads(manifest_bytes)["era_number"]
            if handle is not None and era != (sync._read_local_manifest() or {}).get("era_number"):
                before = handle._total_evaluated
                workers = [t.name for t in run.search_threads() if t.name.startswith("worker_")]
                time.sleep(0.3)  # a slow commit: a worker still running would evaluate here
                seen["commits"].append((era, handle._total_evaluated - before, workers,
                                        threading.current_thread().name))
            return real_commit(renames, manifest_bytes, prune)

        monkeypatch.setattr(sync, "_apply_commit", watched_commit)

        indices = itertools.count(40)  # shared by every run of the template
        enough = threading.Event()

        def proposals(ctx):
            while not enough.is_set():
                time.sleep(0.05)
                yield passing(next(indices))

        handle = seen["handle"] = L.search(proposals, n_jobs=2)
        try:
            assert wait_until(lambda: handle.status().total_evaluated >= 3)
            # The handle's own one hand-over to the sync manager is behind it.
            assert wait_until(lambda: handle._era_transition_triggered)
            if noticed_by == "the era poll":
                # Sends wait until the era thread has seen the advance (it is
                # woken here instead of after its 30 s interval).
                with handle._submission_start_guard():
                    server.admin.advance_era()
                    sync.era_poll_interval = 0.2
                    sync._era_thread._wake.set()
                    assert wait_until(lambda: seen["commits"])
            else:
                # The sync manager's era poll does not look here (a poll
                # already under way is given the time to end).
                monkeypatch.setattr(sync, "_poll_once", lambda: None)
                monkeypatch.setattr(sync, "request_for_sync", lambda: [])
                time.sleep(1.0)
                server.admin.advance_era()
            assert wait_until(lambda: seen["commits"])
            by = "brindlecap-sync-era" if noticed_by == "the era poll" else "submission_thread"
            assert seen["commits"] == [(8, 0, [], by)]
            assert sync.get_manifest()["era_number"] == 8
            # The search goes on: a full set of new workers runs the template
            # again, under the same handle.
            assert wait_until(lambda: sum(t.is_alive() for t in handle._worker_threads) == 2)
            assert wait_until(lambda: handle._worker_start_count >= 2)
            assert handle.status().running and handle._fatal_error is None

            # The new workers evaluate in the new era: passing candidates are
            # recorded under era 8, and the search reports that era.
            def new_era_passes():
                return [e for e in store.evaluations() if e["era_number"] == 8 and e["passed"]]

            assert wait_until(lambda: len(new_era_passes()) >= 3), (
                store.evaluations()[-5:], handle.status().errors)
            # The template ends; what the workers evaluated settles. (A
            # candidate proposed just as the workers were stopped for the
            # advance is dropped unscored.) The supervisor keeps restarting
            # workers whose template has ended, but those propose nothing:
            # the workers to wait for are the ones started before the end.
            enough.set()
            proposing = list(handle._worker_threads)
            assert wait_until(lambda: not any(t.is_alive() for t in proposing)), [(t.name, t.is_alive()) for t in proposing]
            scored = [json.loads(e["graph"]) for e in store.evaluations()]
            settle(handle, store, scored)
            status = handle.status()
            assert status.running and status.era == "8" and handle._fatal_error is None
        finally:
            handle.stop()
        assert wait_until(lambda: run.search_threads() == []), run.search_threads()

        # No candidate failed for want of a runtime, none was left unscored,
        # and no worker failed.
        evals = store.evaluations()
        assert [e for e in evals if e["failure_reason"] or not e["passed"]] == []
        assert {e["era_number"] for e in evals} == {7, 8}
        failures = [r for r in caplog.records
                    if "Search template worker" in r.getMessage()
                    or SdkRuntimeNotReadyError.__name__ in r.getMessage()
                    or "not ready" in r.getMessage()]
        assert failures == []

        # Every passing payload has one final status under one submission id.
        # The platform holds each graph at most once, each idempotency key for
        # one submission, and every payload of the new era as the new era's;
        # a payload of the old era that was still waiting at the advance is
        # refused with resync_required and recorded locally, never sent.
        sent = run.platform_submissions(server, agent.address)
        by_graph = {}
        for sid, (key, _era, _final) in sent.items():
            by_graph.setdefault(key, []).append(sid)
        assert [k for k, ids in by_graph.items() if len(ids) > 1] == []
        assert sorted(run.idempotency_records(server, agent.address).values()) == sorted(sent)
        statuses = store.statuses()
        terminal = run.terminal_statuses()
        assert len(evals) == len({graph_key(json.loads(e["graph"])) for e in evals})
        for e in evals:
            sid, final = statuses[e["eval_id"]]
            assert final in terminal
            key = graph_key(json.loads(e["graph"]))
            if sid in sent:
                assert by_graph[key] == [sid] and sent[sid] == (key, e["era_number"], final)
            else:
                assert e["era_number"] == 7 and sid.startswith("local-rejected-signal-")
                assert key not in by_graph
        assert any(era == 8 for _key, era, _final in sent.values())
        store.close()


def test_a_user_who_comes_back_while_the_era_poll_ends_keeps_the_one_thread(platform, tmp_path):
    """A search's release and the next search's acquire close together, while
    the era thread is inside a sync (the release does not wait for it): the
    thread told to stop goes on for the new user, so no second thread polls
    and syncs after it (the sync's progress would start over)."""
    with run.onboarded(platform, tmp_path) as agent:
        sync = agent.sync
        sync.acquire()
        thread = sync._era_thread
        # The thread's next poll is held in place until the test lets it go.
        entered, go = threading.Event(), threading.Event()
        poll = sync._poll_once

        def held_poll():
            entered.set()
            go.wait(30)
            poll()

        sync._poll_once = held_poll
        try:
            sync.request_for_sync()
            assert entered.wait(DEADLINE)
            with sync._sync_lock:  # as while a sync runs
                sync.release()
                sync.acquire()
            assert sync._era_thread is thread
        finally:
            go.set()
            del sync._poll_once
        time.sleep(0.5)
        assert thread.is_alive()
        assert [t for t in threading.enumerate()
                if t.name == "brindlecap-sync-era" and getattr(t, "_manager", None) is sync] == [thread]
        sync.release()
        assert wait_until(lambda: not thread.is_alive())
        # A later user gets a thread of its own.
        sync.acquire()
        assert sync._era_thread is not thread and sync._era_thread.is_alive()
        sync.release()
