"""The synced manifest under a running search, when it parses but is wrong:
written over with another era, or with an empty file map, it is a damaged
file, waited out with its line and mended by the sync; a pass carries the
manifest of the data it was scored on, and is discarded as stale only when
that data is no longer the era's. Through `search()` against the loopback
platform, with the tracking store and the platform's records as witnesses."""

from __future__ import annotations

import contextlib
import json
import os
import re
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, quick_verdicts, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("manifest-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
COUNT = r"( \(\d+ times\))?"


def _posts(platform):
    """The statuses the platform answered the signal submissions with, of
    every test on this platform so far."""
    return [e.get("status") for e in platform.admin.log()
            if e["method"] == "POST" and e["path"] == "/signals"]


def _bodies(platform, address):
    """The bodies of the wallet's submissions the platform took."""
    with platform.state.lock:
        return [s.body for s in platform.state.submissions.values() if s.address == address]


_verdicts = run.verdicts


class _WrittenOver:
    """manifest.json kept written over (replaced whole, as a writer that
    renames its file into place leaves it) by `change` of the synced one,
    on a thread of its own while the block runs: whenever the sync has put
    it back, it is written over again."""

    def __init__(self, path: Path, change):
        self.path = path
        self.whole = path.read_bytes()
        self.wrong = json.dumps(change(json.loads(self.whole)), sort_keys=True).encode()
        self.writes = 0

    def renew(self):
        try:
            now = self.path.read_bytes()
        except OSError:
            now = None
        if now == self.wrong:
            return
        staged = self.path.parent.parent / "manifest.written-over"
        staged.write_bytes(self.wrong)
        os.replace(staged, self.path)
        self.writes += 1

    def kept(self):
        return run.renewed(self.renew)


def _run_written_over(platform, tmp_path, change, jobs):
    """A search of passing graphs, each proposed once, whose manifest is
    written over by `change` while it evaluates, until its line was seen
    and the sync has put the manifest back at least once. Returns what the
    test reads: the agent's data, the manifest's path and bytes, the status
    lines seen meanwhile, the final status, the verdicts, the graphs."""
    graphs = [run.passing(i) for i in range(1, 30)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        over = _WrittenOver(path, change)
        earlier = len(_posts(platform))
        # What the sync tells the era's users: no era change is due.
        told = []
        agent.sync.register_era_callback(lambda event, era: told.append((event, era)))
        gate = threading.Event()
        # The first pass is sent before the manifest is touched; the others
        # are scored while it is written over, or after.
        handle = templates.search(run.Proposals(graphs[:1] + [gate.wait] * jobs + graphs[1:]),
                                  n_jobs=jobs)
        seen = []
        try:
            assert wait_until(lambda: store.statuses()), handle.status()
            with over.kept():
                gate.set()
                end = time.monotonic() + DEADLINE
                while time.monotonic() < end:
                    seen.append([e for e in handle.status().errors if "data fault" in e])
                    if over.writes > 1 and any(e.startswith("Agent data fault: ")
                                               for named_now in seen for e in named_now):
                        break
                    time.sleep(0.2)
            # Nothing puts the manifest back but the sync the search asks for.
            assert wait_until(lambda: path.read_bytes() == over.whole), \
                handle.status()
            assert wait_until(lambda: run.settled(store, graphs)), \
                (handle.status(), _verdicts(store), store.statuses())
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    return dict(agent=agent, path=path, over=over, seen=seen, status=status, verdicts=verdicts,
                graphs=graphs, answers=_posts(platform)[earlier:], told=told)


def _waited_out(platform, result, named):
    """Every graph passed and reached the platform once, with the era of
    the data it was scored on; those the manifest stopped were recorded once
    as the machinery's failure and evaluated again; one line named the
    manifest while it lasted, and says it over."""
    agent, graphs, verdicts = result["agent"], result["graphs"], result["verdicts"]
    era = json.loads(result["over"].whole)["era_number"]
    assert set(verdicts) == {graph_key(g) for g in graphs}, verdicts
    assert all(v[-1] is None for v in verdicts.values()), verdicts
    stopped = {k: v for k, v in verdicts.items() if len(v) > 1}
    assert stopped and all(v == ["evaluate_exception", None] for v in stopped.values()), verdicts
    bodies = _bodies(platform, agent.address)
    assert sorted(graph_key(b["graph"]) for b in bodies) == sorted(graph_key(g) for g in graphs)
    assert {b["client_manifest_era_number"] for b in bodies} == {era}
    # No era change was made of it: nothing was paused.
    assert result["told"] == [], result["told"]
    # None refused for stale data, none discarded.
    assert 403 not in result["answers"], result["answers"]
    status = result["status"]
    assert not [e for e in status.errors if "resync_required" in e], status.errors
    lines = [named_now for named_now in result["seen"] if named_now]
    assert lines and all(len(named_now) == 1 for named_now in lines), result["seen"]
    # Said while it lasted (between two writes over, the sync's copy may
    # have let a try through and the line said it over for a while).
    assert any(re.fullmatch(rf"Agent data fault: {named} \(since {CLOCK}\); "
                            rf"the candidates it stopped are evaluated again{COUNT}", named_now[0])
               for named_now in lines), lines
    faults = [e for e in status.errors if "data fault" in e]
    assert len(faults) == 1 and re.fullmatch(
        rf"Agent data fault over at {CLOCK}, the file whole again: {named} \(since {CLOCK}\); "
        rf"the candidates it stopped are evaluated{COUNT}", faults[0]), status.errors


@pytest.mark.parametrize("field, jobs", [("era_number", 1), ("era_number", 3), ("market_id", 1)])
def test_a_manifest_written_over_with_another_era_is_waited_out_and_no_pass_is_lost(
        platform, tmp_path, field, jobs):
    result = _run_written_over(platform, tmp_path, lambda m: {**m, field: m[field] + 7}, jobs)
    was = json.loads(result["over"].whole)[field]
    path = re.escape(str(result["path"]))
    what = "era" if field == "era_number" else "market"
    _waited_out(platform, result, rf"Synced file 'manifest.json' gives {field} {was + 7} at path "
                                  rf"{path}, where the search has the data of {what} {was} open")
    assert result["over"].writes > 1  # the sync put it back, and it was written over again


def test_a_manifest_with_an_empty_file_map_is_waited_out_and_mended_by_the_sync(platform, tmp_path):
    result = _run_written_over(platform, tmp_path, lambda m: {**m, "files": {}}, 3)
    path = re.escape(str(result["path"]))
    _waited_out(platform, result, rf"Synced file 'manifest.json' lists none of the files the search reads "
                        rf"at path {path}")
    assert result["over"].writes > 1


def test_a_manifest_that_stays_written_over_ends_the_search_naming_it(
        platform, tmp_path, monkeypatch):
    from brindlecap.search_templates import _legacy as L

    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 4.0)
    graphs = [run.passing(i) for i in range(40, 46)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        over = _WrittenOver(path, lambda m: {**m, "era_number": m["era_number"] + 7})
        era = json.loads(over.whole)["era_number"]
        gate = threading.Event()
        handle = templates.search(run.Proposals([gate.wait] + graphs), n_jobs=1)
        # The platform answers no sync of the manifest meanwhile: none puts
        # it back for a moment between two writes over, in which a try of
        # the stopped graph could go through.
        platform.admin.fault("/sync/manifest", "status", times=1_000_000)
        with over.kept():
            gate.set()
            try:
                error = run.search_error(handle, interval=0.05)
                assert error is not None, handle.status()
            finally:
                handle.stop()
                platform.admin.clear_faults()
        rows = store.evaluations()
        store.close()
    assert error.error_code == "AGENT_DATA_DAMAGED", error
    ended = [e for e in error.status.errors if e.startswith("AGENT_DATA_DAMAGED")]
    assert len(ended) == 1 and re.fullmatch(
        rf"AGENT_DATA_DAMAGED: Agent data file 'manifest.json' stayed damaged for \d+ s "
        rf"\(Synced file 'manifest.json' gives era_number {era + 7} at path "
        rf"{re.escape(str(path))}, where the search has the data of era {era} open\); "
        rf"the search has ended", ended[0]), error.status.errors
    # The graph it stopped was recorded once; no other was spent on it.
    assert [r["rejection_reason"] for r in rows] == ["evaluate_exception"], rows


# ------------------------------------------------ a pass refused as scored on stale data

STALE = "submission 403: resync_required; synced manifest and discarded stale MI payload"


@pytest.fixture
def own_platform(tmp_path_factory):
    """A two-era platform of the test's own, whose era or manifest it moves."""
    from devtools.platform.testing import running_platform

    with running_platform(run.two_era_root(tmp_path_factory.mktemp("moved-era"))) as server:
        yield server


def _claimed(store):
    try:
        return store.rows("SELECT COUNT(*) FROM signal_submission_queue "
                          "WHERE in_flight_owner IS NOT NULL")[0][0]
    except Exception:  # noqa: BLE001 - no lease column yet: nothing leased
        return 0


def test_a_pass_whose_era_has_ended_before_its_send_is_discarded_as_stale(own_platform, tmp_path):
    graph = run.passing(3)
    with run.onboarded(own_platform, tmp_path) as agent:
        store = Store(agent.tracker)
        era = agent.sync.get_manifest()["era_number"]
        hold = threading.Event()
        handle = templates.search(run.Proposals([hold.wait, graph]), n_jobs=1)
        try:
            since = run.log_position(own_platform)
            # The send waits at its start until the platform has moved on to
            # its next era, whose files are other than those it was scored on.
            with handle._submission_start_guard():
                hold.set()
                assert wait_until(lambda: _claimed(store) == 1), handle.status()
                own_platform.admin.advance_era()
            assert wait_until(lambda: STALE in handle.status().errors), \
                handle.status()
            assert wait_until(lambda: store.waiting() == 0), handle.status()
            assert agent.sync.get_manifest()["era_number"] == era + 1
        finally:
            handle.stop()
        posts = [p["status"] for p in run.signal_posts(own_platform, since)]
        (e,) = [e for e in store.evaluations() if e["passed"]]
        sid, _status = store.statuses()[e["eval_id"]]
        store.close()
    # Sent once, refused, and given up: never sent again.
    assert posts == [403], posts
    assert sid.startswith("local-rejected-signal-")
    assert run.platform_submissions(own_platform, agent.address) == {}


# ------------------------------------------------ a manifest's version the platform refuses

HELD = (r"the platform refuses passes scored on synced file 'manifest\.json' at path {path} as "
        r"version {version} of market {market}, era {era} \(resync_required\), and {why}")


class _WrittenInPlace(_WrittenOver):
    """manifest.json kept written over in place (its own file rewritten, as
    an editor that saves over it leaves it), a reader meeting it half
    written at times."""

    def renew(self):
        try:
            with open(self.path, "r+b") as handle:
                if handle.read() == self.wrong:
                    return
                handle.seek(0)
                handle.write(self.wrong)
                handle.truncate()
        except OSError:
            return
        self.writes += 1


@contextlib.contextmanager
def _after_each_sync(sync_manager, over: _WrittenOver):
    """The manifest written over again the moment each sync has put it back
    (a writer that always wins the race with the sync), while the block
    runs; written over once at its start."""
    real = sync_manager.sync
    writing = threading.Event()
    writing.set()

    def sync():
        try:
            return real()
        finally:
            if writing.is_set():
                over.renew()

    over.renew()
    sync_manager.sync = sync
    try:
        yield
    finally:
        writing.clear()
        del sync_manager.sync


def _resync_answers(platform, since):
    with platform.state.lock:
        return [e for e in platform.state.log[since:]
                if e["method"] == "POST" and e["path"] == "/signals" and e.get("status") == 403]


@contextlib.contextmanager
def _sync_failing(platform, over: _WrittenOver):
    """The manifest written over once, and every sync of it refused by the
    platform while the block runs (HTTP 404 on its route)."""
    over.renew()
    platform.admin.fault("/sync/manifest", "status", status=404, times=1_000_000)
    try:
        yield
    finally:
        platform.admin.clear_faults()


# How the manifest's version is kept other than the platform's, at how many
# jobs, and what the line says of the sync while it lasts, when it is sure to
# be said (a writer that races the sync lets it be said or not).
REFUSED_CASES = [
    ("after each sync", 3, "the sync gives the same"),
    ("after each sync", 1, "the sync gives the same"),
    ("sync failing", 3, "the sync failed: manifest: HTTP 404 injected_404"),
    ("replaced", 3, None),
    ("in place", 3, None),
]


@pytest.mark.parametrize("how, jobs, why", REFUSED_CASES)
def test_a_manifest_whose_version_the_platform_refuses_loses_no_pass(platform, tmp_path, how,
                                                                     jobs, why):
    """The synced manifest's version changed (its era, market and files as
    synced), and written over again each time the sync puts it back, or the
    sync failing meanwhile: the platform refuses the passes scored on it, and
    each is kept, said on the manifest's line while the sync does not agree,
    and sent again once it does; none is given up."""
    graphs = [run.passing(i) for i in range(60, 72)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        bump = lambda m: {**m, "version": m["version"] + 7}  # noqa: E731
        over = (_WrittenInPlace if how == "in place" else _WrittenOver)(path, bump)
        synced = json.loads(over.whole)
        since = run.log_position(platform)
        gate = threading.Event()
        # The first pass is sent before the manifest is touched; the others
        # are scored while its version is not the platform's, or after.
        handle = templates.search(run.Proposals(graphs[:1] + [gate.wait] * jobs + graphs[1:]),
                                  n_jobs=jobs)
        said = HELD.format(path=re.escape(str(path)), version=synced["version"] + 7,
                           market=synced["market_id"], era=synced["era_number"],
                           why=re.escape(why or ""))
        held = re.compile(rf"Sends held: {said} \(since {CLOCK}\); the passes are kept and sent "
                          rf"once the sync agrees with the platform{COUNT}")
        kept = {"after each sync": lambda: _after_each_sync(agent.sync, over),
                "sync failing": lambda: _sync_failing(platform, over)}.get(how, over.kept)()
        seen = []
        try:
            assert wait_until(lambda: store.statuses()), handle.status()
            with kept:
                gate.set()
                # Kept so until several passes were refused for it (and, where
                # it is sure to be said, one was held on its line); the path's
                # back-off kept short meanwhile.
                end = time.monotonic() + DEADLINE
                while time.monotonic() < end and run.short_waits(handle):
                    seen.extend(e for e in handle.status().errors if e.startswith("Sends held"))
                    if len(_resync_answers(platform, since)) >= 6 and (
                            why is None or any(held.fullmatch(e) for e in seen)):
                        break
                    time.sleep(0.05)
            assert _resync_answers(platform, since), handle.status()
            assert wait_until(lambda: run.short_waits(handle) and run.retries_due(store)
                              and run.settled(store, graphs)), \
                (handle.status(), _verdicts(store), store.statuses())
            status = handle.status()
        finally:
            handle.stop()
        statuses = store.statuses()
        left = store.waiting()
        store.close()
    # Every pass reached the platform once, under the version it asks for;
    # none was given up here.
    bodies = _bodies(platform, agent.address)
    assert sorted(graph_key(b["graph"]) for b in bodies) == sorted(graph_key(g) for g in graphs)
    assert {(b["client_manifest_version"], b["client_manifest_era_number"]) for b in bodies} == {
        (synced["version"], synced["era_number"])}
    assert len(statuses) == len(graphs) and not [
        s for s, _st in statuses.values() if s.startswith("local-rejected-")], statuses
    assert left == 0
    assert not [e for e in status.errors if "submission 403" in e], status.errors
    if why is not None:
        # Said while the sync did not agree, and over once a send went through.
        assert any(held.fullmatch(e) for e in seen), seen
        over_line = [e for e in status.errors if e.startswith("Sends held over")]
        assert len(over_line) == 1 and re.fullmatch(
            rf"Sends held over at {CLOCK}, the synced manifest agrees with the platform again: "
            rf"{said}; the held passes are sent{COUNT}", over_line[0]), status.errors
    assert not [e for e in status.errors if e.startswith("Sends held:")], status.errors


def test_passes_held_for_a_refused_manifest_are_sent_by_the_next_search(platform, tmp_path):
    """A search stopped while its passes are held for the manifest's version
    leaves them waiting in the store (those the sync had refreshed under
    the same files with the fields it gave); the next search, the sync agreeing again, sends each
    of them once."""
    graphs = [run.passing(i) for i in range(80, 86)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        over = _WrittenOver(path, lambda m: {**m, "version": m["version"] + 7})
        synced = json.loads(over.whole)
        since = run.log_position(platform)
        with _after_each_sync(agent.sync, over):
            handle = templates.search(run.Proposals(graphs), n_jobs=2)
            try:
                # Every graph evaluated and passed, and passes held.
                assert wait_until(lambda: run.short_waits(handle) and len(
                    store.evaluations()) == len(graphs) and store.waiting() > 0 and any(
                    e.startswith("Sends held: the platform refuses")
                    for e in handle.status().errors)), handle.status()
            finally:
                handle.stop()
        assert all(e["passed"] for e in store.evaluations())
        # Each pass was sent, or waits in the store with the fields it was
        # scored with: none was given up.
        sent = {key for key, _era, _final in
                run.platform_submissions(platform, agent.address).values()}
        rows = [json.loads(t) for (t,) in store.rows(
            "SELECT payload_json FROM signal_submission_retry UNION ALL "
            "SELECT payload_json FROM signal_submission_queue")]
        assert rows and sorted(sent | {graph_key(r["graph"]) for r in rows}) == sorted(
            graph_key(g) for g in graphs), (sent, rows)
        assert not sent & {graph_key(r["graph"]) for r in rows}
        assert {r["client_manifest_version"] for r in rows} <= {synced["version"],
                                                                 synced["version"] + 7}
        assert not [s for s, _st in store.statuses().values() if s.startswith("local-rejected-")]
        done = threading.Event()
        handle = templates.search(run.Proposals([done.wait]), n_jobs=1)
        try:
            assert wait_until(lambda: run.short_waits(handle) and run.retries_due(store)
                              and run.settled(store, graphs)), \
                (handle.status(), store.statuses())
        finally:
            done.set()
            handle.stop()
        statuses = store.statuses()
        store.close()
    bodies = _bodies(platform, agent.address)
    assert sorted(graph_key(b["graph"]) for b in bodies) == sorted(graph_key(g) for g in graphs)
    assert {b["client_manifest_version"] for b in bodies} == {synced["version"]}
    assert not [s for s, _st in statuses.values() if s.startswith("local-rejected-")], statuses


# ------------------------------------------------ the scored-on manifest across a kill

@pytest.fixture
def tiny_platform(tmp_path_factory):
    from devtools.platform.testing import platform_root, running_platform

    with running_platform(platform_root(tmp_path_factory.mktemp("touched"), profile="tiny")) as server:
        yield server


def _driver(server, lane, kill=None):
    """One search process of the kill driver over one passing graph; `kill`
    arms its SIGKILL at a point ("send-before:1")."""
    import subprocess

    import search_kill_driver as driver
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    env = {k: v for k, v in os.environ.items() if k not in ("BRINDLECAP_DB_URL", driver.KILL_ENV)}
    if kill:
        env[driver.KILL_ENV] = kill
    proc = subprocess.run([sys.executable, driver.__file__, server.url, DEFAULT_INVITE_CODE,
                           str(lane / "data"), str(lane / "witness"), "1", "jobs=1"],
                          cwd=lane, env=env, capture_output=True, text=True, timeout=DEADLINE)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("row", ["as queued", "queued before it was kept"])
def test_the_manifest_a_killed_search_scored_its_pass_on_is_kept_with_the_queued_pass(
        tiny_platform, tmp_path, row):
    import signal
    import sqlite3

    code, out, err = _driver(tiny_platform, tmp_path, kill="send-before:1")
    assert code == -signal.SIGKILL, (code, out[-2000:], err[-3000:])
    conn = sqlite3.connect(tmp_path / "data" / "tracking.db", isolation_level=None)
    try:
        (queue_id, text), = conn.execute(
            "SELECT queue_id, payload_json FROM signal_submission_queue").fetchall()
        payload = json.loads(text)
        synced = json.loads((tmp_path / "data" / "manifest.json").read_bytes())
        # The queued pass says what it was scored on.
        assert (payload["client_manifest_version"], payload["client_manifest_era_number"]) == (
            synced["version"], synced["era_number"])
        assert re.fullmatch(r"[0-9a-f]{64}", payload["scored_files_sha256"]), payload
        if row != "as queued":
            # A row a store kept before the pass said so reads as it did then.
            del payload["scored_files_sha256"]
            conn.execute("UPDATE signal_submission_queue SET payload_json=? WHERE queue_id=?",
                         (json.dumps(payload, sort_keys=True), queue_id))
    finally:
        conn.close()
    # The platform's manifest moves on under the same era and files.
    tiny_platform.admin.touch_manifest()
    since = run.log_position(tiny_platform)
    code, out, err = _driver(tiny_platform, tmp_path)
    assert code == 0 and "finished" in out, (code, out[-2000:], err[-3000:])
    posts = [p["status"] for p in run.signal_posts(tiny_platform, since)]
    with tiny_platform.state.lock:
        taken = [s.body for s in tiny_platform.state.submissions.values()]
    if row == "as queued":
        # Refused once for its fields, sent again under the synced manifest.
        assert posts == [403, 202], posts
        assert [b["client_manifest_version"] for b in taken] == [synced["version"] + 1]
        assert STALE not in out
    else:
        assert posts == [403], posts
        assert taken == [] and STALE in out


def test_a_pass_whose_manifest_could_not_be_told_as_its_evaluation_began_is_sent_again(
        tiny_platform, tmp_path):
    """The evaluation's first look at the manifest meets it not whole (half
    written by another program, a moment later whole again): the pass is
    recorded with the manifest as it stands, its files with it, so that once
    the platform refuses it for the manifest's fields (moved on under the
    same era and files) it is sent again under the synced ones, not given up
    as a pass scored on other data."""
    graph = run.passing(90)
    with run.onboarded(tiny_platform, tmp_path) as agent:
        store = Store(agent.tracker)
        real = agent.sync.manifest_fault
        armed, met = {}, []
        ready, go = threading.Event(), threading.Event()

        def arm():
            # The template's step runs on the worker that then evaluates;
            # the platform's manifest moves on meanwhile.
            armed["thread"] = threading.get_ident()
            ready.set()
            go.wait()

        def manifest_fault():
            if armed.get("thread") == threading.get_ident():
                del armed["thread"]
                met.append(True)
                return f"is not valid JSON at path {Path(agent.data_dir) / 'manifest.json'}"
            return real()

        agent.sync.manifest_fault = manifest_fault
        synced = json.loads((Path(agent.data_dir) / "manifest.json").read_bytes())
        since = run.log_position(tiny_platform)
        # The era thread's polls (one is asked for after every pass) bring
        # nothing until the platform has answered the pass's send: the
        # manifest it moved on to comes by the refusal's own sync.
        real_poll = agent.sync._poll_once

        def poll_once():
            if run.signal_posts(tiny_platform, since):
                return real_poll()
            return None

        agent.sync._poll_once = poll_once
        handle = templates.search(run.Proposals([arm, graph]), n_jobs=1)
        try:
            assert ready.wait(DEADLINE), handle.status()
            tiny_platform.admin.touch_manifest()
            go.set()
            assert wait_until(lambda: run.short_waits(handle) and run.settled(store, [graph])
                              and run.signal_posts(tiny_platform, since)), handle.status()
            status = handle.status()
        finally:
            go.set()
            handle.stop()
            del agent.sync.manifest_fault, agent.sync._poll_once
        statuses = store.statuses()
        store.close()
    assert met, "the evaluation never looked at the manifest on the template's worker"
    posts = [p["status"] for p in run.signal_posts(tiny_platform, since)]
    assert posts == [403, 202], (posts, status.errors)
    assert [b["client_manifest_version"] for b in _bodies(tiny_platform, agent.address)] == [
        synced["version"] + 1]
    assert STALE not in status.errors and not [
        s for s, _st in statuses.values() if s.startswith("local-rejected-")], statuses
