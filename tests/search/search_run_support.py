"""A whole search, as an agent runs it, against the loopback platform.

An agent is onboarded for real (`brindlecap.joinflow` registers a fresh
wallet with the platform, syncs the era and bootstraps the runtime), and the
search module's own `search()` then runs with its worker, supervisor, era,
submission and polling threads. What the platform holds (its submissions,
idempotency records and request log) is the witness of what was sent; the
tracking store, read through a connection of the test's own, is the witness
of what was recorded.

The era is the tiny one, generated with a second era behind it, so that an
era advance can be run on the same data.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import json
import os
import sqlite3
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
for _path in (ROOT, HERE):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import search_kill_driver as driver  # noqa: E402
import wait_support  # noqa: E402
from devtools import demo  # noqa: E402
from devtools.platform.testing import DEFAULT_INVITE_CODE, platform_root  # noqa: E402

TWO_ERA_PROFILE = "tiny-two-eras"
HANDLE_THREAD_NAMES = ("supervisor", "era_thread", "submission_thread", "polling_thread")


def rank_of(feature: str) -> dict:
    return demo.rank(demo.feature(feature))


# The four kinds of candidate of the era: the planted signal clears every
# gate; noise misses the Sharpe gate; the one-row return is the rank a found
# signal of the pool is made of, so the pool's correlation gate refuses it;
# a feature the era does not have fails the evaluation itself.
PLANTED = rank_of("alpha_a")
NOISE = rank_of("noise")
CORRELATED = rank_of("ret_1")
UNKNOWN = rank_of("no_such_feature")


def passing(index: int) -> dict:
    """Distinct graphs over the planted signal that clear the gates (index 0
    is `PLANTED` itself)."""
    return driver.candidate(index)


def graph_key(graph) -> str:
    return driver.graph_key(graph)


def two_era_root(directory) -> Path:
    """The tiny era's platform root with the next era's data beside it."""
    from devtools.eragen import era as eragen

    added = TWO_ERA_PROFILE not in eragen.PROFILES
    if added:
        eragen.PROFILES[TWO_ERA_PROFILE] = dataclasses.replace(
            eragen.PROFILES["tiny"], name=TWO_ERA_PROFILE,
            eras=(eragen.ERA_NUMBER, eragen.ERA_NUMBER + 1))
    try:
        return platform_root(directory, profile=TWO_ERA_PROFILE)
    finally:
        if added:
            del eragen.PROFILES[TWO_ERA_PROFILE]


@contextlib.contextmanager
def soft_open_file_limit(limit: int):
    """The process's soft open-file limit at `limit` while the block runs."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def two_era_platform(name: str):
    """A module's fixture `platform`: the loopback platform serving a two-era
    root of its own (made in a folder named `name`) for the module's tests."""
    @pytest.fixture(scope="module")
    def platform(tmp_path_factory):
        from devtools.platform.testing import running_platform

        with running_platform(two_era_root(tmp_path_factory.mktemp(name))) as server:
            yield server

    return platform


def sqlite_agent(name: str):
    """A module's fixture `agent`: one agent onboarded against the module's
    `platform` (its folder named `name`) for every test of the module, its
    tracking store on SQLite."""
    @pytest.fixture(scope="module")
    def agent(platform, tmp_path_factory):
        yield from onboarded_on_sqlite(platform, tmp_path_factory.mktemp(name))

    return agent


def onboarded_on_sqlite(server, workdir: Path):
    """A fixture's body: one agent onboarded against `server` in `workdir`,
    its tracking store on SQLite (whatever BRINDLECAP_DB_URL says, which is
    put back after)."""
    saved = os.environ.pop("BRINDLECAP_DB_URL", None)
    try:
        with onboarded(server, workdir) as onboarded_agent:
            yield onboarded_agent
    finally:
        if saved is not None:
            os.environ["BRINDLECAP_DB_URL"] = saved


@contextlib.contextmanager
def renewed(renew, every: float = 0.002):
    """`renew()` once, then again and again on a thread of its own while the
    block runs (a file kept damaged or written over, whatever puts it back)."""
    done = threading.Event()

    def keep():
        while not done.is_set():
            renew()
            time.sleep(every)

    renew()
    thread = threading.Thread(target=keep, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join(10)


@pytest.fixture(autouse=True)
def on_sqlite(monkeypatch):
    """The tracking store on SQLite, and a quick status poll, for every test of
    a module that imports this fixture."""
    from brindlecap.search_templates import _legacy as L

    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.2)


@pytest.fixture(autouse=True)
def quick_verdicts(request, monkeypatch):
    """The status polls at 0.05 s a pass, for every test of a module that
    imports this fixture (after `on_sqlite`'s, where the module has it too):
    a pass's verdict takes the platform's few validating polls, and most of
    a short search's time went on waiting between them. A wait the polls
    take is still the polling interval's (the tests that check one read it
    from the module, or set their own)."""
    from brindlecap.search_templates import _legacy as L

    if "on_sqlite" in request.fixturenames:
        request.getfixturevalue("on_sqlite")
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.05)


def short_waits(handle) -> bool:
    """Keeps the submission back-off short, so that a test runs in seconds;
    the doubling stays the handle's own. Returns True, to sit in a wait."""
    with handle._lock:
        handle._submission_backoff_seconds = min(handle._submission_backoff_seconds, 0.2)
        handle._submission_backoff_until = min(handle._submission_backoff_until,
                                               time.monotonic() + 0.2)
    return True


def retries_due(store) -> bool:
    """The retry rows waiting for their retry time are due now, so that a
    test runs in seconds. Returns True, to sit in a wait."""
    store.rows("UPDATE signal_submission_retry SET retry_after = 0 WHERE retry_after > 0")
    return True


def wait_until(predicate, timeout: float = wait_support.DEADLINE, interval: float = 0.05,
               progress=None) -> bool:
    """Whether `predicate()` held before the deadline (see wait_support)."""
    return bool(wait_support.wait(predicate, timeout=timeout, step=interval, progress=progress))


@dataclasses.dataclass
class Agent:
    joinflow: object
    runtime: object
    data_dir: str
    address: str

    @property
    def sync(self):
        return self.runtime.sync_manager

    @property
    def tracker(self):
        return self.runtime.search_tracker


@contextlib.contextmanager
def onboarded(server, workdir: Path):
    """A freshly registered agent with its runtime bootstrapped against
    `server`; the onboarding module's settings, the process-wide runtime and
    the search module's state are put back afterwards."""
    import brindlecap._runtime as rt
    import brindlecap.auth as auth
    import brindlecap.joinflow as jf
    import brindlecap.search_templates as package
    from brindlecap.search_templates import _legacy

    saved_config = copy.deepcopy(jf._config)
    saved_manager = jf._auth_manager
    saved_active = auth._active_auth_manager
    patch = pytest.MonkeyPatch()
    workdir = Path(workdir)
    (workdir / "workspace").mkdir(parents=True, exist_ok=True)
    patch.chdir(workdir / "workspace")  # onboarding writes its checklist here
    patch.delenv("BRINDLECAP_INVITE_CODE", raising=False)
    patch.setattr(rt, "_runtime", None)
    patch.setattr(package, "_library_runtime", None, raising=False)
    patch.delitem(sys.modules, "era_data", raising=False)
    runtime = None
    try:
        data_dir = str(workdir / "agent")
        jf.configure(server_url=server.url, data_dir=data_dir)
        jf.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
        runtime = rt.get_runtime()
        assert runtime is not None and package._library_runtime is runtime
        yield Agent(jf, runtime, data_dir, jf._auth_manager.get_wallet_address())
    finally:
        for handle in list(getattr(_legacy, "_active_handles", ())):
            with contextlib.suppress(Exception):
                handle.stop()
        if runtime is not None:
            with contextlib.suppress(Exception):
                runtime.sync_manager.stop()
            runtime.search_tracker.close()
            # An era advance builds the runtime again, with a tracker of its own.
            latest = rt.get_runtime()
            if latest is not None and latest.search_tracker is not runtime.search_tracker:
                latest.search_tracker.close()
        jf._config.clear()
        jf._config.update(saved_config)
        jf._auth_manager = saved_manager
        auth._set_active_auth_manager(saved_active)
        patch.undo()


class Proposals:
    """A template over a fixed list, shared by every run of the template so a
    restarted template proposes nothing twice. An entry that is a callable is
    not proposed: the template calls it and goes on when it returns (a point
    at which the test holds the search back)."""

    def __init__(self, items):
        self._items = iter(list(items))
        self._lock = threading.Lock()
        self.proposed = []
        self.finished = threading.Event()

    def _next(self):
        with self._lock:
            return next(self._items, StopIteration)

    def __call__(self, ctx):
        while True:
            item = self._next()
            if item is StopIteration:
                self.finished.set()
                return
            if callable(item):
                item()
                continue
            self.proposed.append(item)
            yield item


class Gate:
    """A point at which a `Proposals` template holds the search back: an
    entry of its list that says it was reached and waits until opened."""

    def __init__(self, timeout: float = wait_support.DEADLINE):
        self.reached = threading.Event()
        self.opened = threading.Event()
        self._timeout = timeout

    def __call__(self):
        self.reached.set()
        self.opened.wait(self._timeout)

    def open(self):
        self.opened.set()


class Store:
    """The tracking store read through a connection of the test's own."""

    def __init__(self, tracker):
        self.dialect = tracker.dialect
        if self.dialect == "sqlite":
            self._conn = sqlite3.connect(tracker._db_path, timeout=30.0, isolation_level=None)
        else:
            import psycopg2

            self._conn = psycopg2.connect(os.environ["BRINDLECAP_DB_URL"])
            self._conn.autocommit = True

    def rows(self, sql: str, params=()):
        if self.dialect == "sqlite":
            return self._conn.execute(sql, params).fetchall()
        cur = self._conn.cursor()
        try:
            cur.execute(sql.replace("?", "%s"), params)
            return cur.fetchall()
        finally:
            cur.close()

    def evaluations(self):
        return [dict(zip(("eval_id", "graph", "passed", "rejection_reason", "failure_reason",
                          "failure_detail", "submitted", "era_number"), row))
                for row in self.rows("SELECT eval_id, graph_json, passed_thresholds, rejection_reason, "
                                     "failure_reason, failure_detail, submitted, era_number "
                                     "FROM signal_evaluations ORDER BY eval_id")]

    def statuses(self) -> dict:
        """eval_id -> (submission_id, status) of the recorded submissions."""
        return {e: (s, st) for e, s, st in self.rows(
            "SELECT eval_id, submission_id, status FROM signal_submission_status")}

    def waiting(self) -> int:
        """Queue and retry rows still waiting to be sent."""
        return sum(self.rows(f"SELECT COUNT(*) FROM {t}")[0][0]
                   for t in ("signal_submission_queue", "signal_submission_retry"))

    def close(self):
        self._conn.close()


def terminal_statuses():
    from brindlecap.search_templates import _legacy

    return set(_legacy._SUBMISSION_TERMINAL_STATUSES)


def settled(store: Store, graphs) -> bool:
    """Every graph of `graphs` evaluated, and every passing one with a
    terminal status recorded and nothing of it left in the queues."""
    evals = {graph_key(json.loads(e["graph"])): e for e in store.evaluations()}
    keys = [graph_key(g) for g in graphs]
    if any(k not in evals for k in keys):
        return False
    statuses = store.statuses()
    terminal = terminal_statuses()
    for k in keys:
        e = evals[k]
        if e["passed"] and statuses.get(e["eval_id"], (None, None))[1] not in terminal:
            return False
    return store.waiting() == 0


def platform_submissions(server, address: str) -> dict:
    """submission id -> (graph key, era, final status) of the wallet's
    submissions, as the platform holds them."""
    with server.state.lock:
        return {s.submission_id: (graph_key(s.body.get("graph")), s.era_number,
                                  (s.final or {}).get("status"))
                for s in server.state.submissions.values() if s.address == address}


def idempotency_records(server, address: str) -> dict:
    """idempotency key -> submission id of the wallet's submissions."""
    with server.state.lock:
        return {key: sid for (a, _kind, key), (_digest, sid) in server.state.idempotency.items()
                if a == address}


def signal_posts(server, since: int = 0) -> list:
    """The platform's log entries of signal submissions from position `since`."""
    with server.state.lock:
        return [dict(e) for e in server.state.log[since:]
                if e["method"] == "POST" and e["path"] == "/signals"]



def eval_ids(store: "Store", graphs) -> list:
    """The eval_id of each graph's record (None where it has none)."""
    evals = {graph_key(json.loads(e["graph"])): e["eval_id"] for e in store.evaluations()}
    return [evals.get(graph_key(g)) for g in graphs]


def verdicts(store: "Store") -> dict:
    """graph key (the template's own) -> the rejection reasons of its
    evaluations, oldest first (None for a pass)."""
    from brindlecap.search_templates.generation_core import graph_key as template_key

    seen: dict = {}
    for e in store.evaluations():
        seen.setdefault(template_key(json.loads(e["graph"])), []).append(
            None if e["passed"] else e["rejection_reason"])
    return seen


def recorded(store: "Store", graph):
    """The submission id recorded for `graph`'s pass, or None."""
    eval_id = eval_ids(store, [graph])[0]
    return None if eval_id is None else store.statuses().get(eval_id, (None, None))[0]


def found(store: "Store", graphs) -> bool:
    """Every graph of `graphs` evaluated, its pass recorded, and the
    platform's verdict on it (found) read back by a poll."""
    statuses = store.statuses()
    return all(statuses.get(e, (None, None))[1] == "signal_found" for e in eval_ids(store, graphs))


def sent_once(server, agent, store: "Store", graphs) -> None:
    """Each graph's pass is one submission at the platform, and its status row
    names that submission by the text of its id."""
    held = platform_submissions(server, agent.address)
    for graph in graphs:
        ids = [sid for sid, (key, _era, _final) in held.items() if key == graph_key(graph)]
        assert len(ids) == 1, (graph, ids)
        assert recorded(store, graph) == str(ids[0])


def ended(handle):
    """The handle stopped, and its final status."""
    handle.stop()
    return handle.status()


def search_until_found(store: "Store", graphs, end=ended):
    """A one-job search proposing `graphs` and then nothing more, run until
    each of them is found and then stopped by `end`: the status read while it
    still ran, and what `end` returned."""
    from brindlecap.search_templates import _legacy

    done = threading.Event()
    handle = _legacy.search(Proposals(list(graphs) + [done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: found(store, graphs)), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        final = end(handle)
    return status, final


def search_error(handle, timeout: float = wait_support.DEADLINE, interval: float = 0.1):
    """The SearchError the handle's status() raises once its search has ended
    on one, waited for as `wait_until` does; None if it has not."""
    from brindlecap.search_templates import _legacy

    def ended():
        try:
            handle.status()
        except _legacy.SearchError as exc:
            return exc
        return None

    return wait_support.wait(ended, timeout=timeout, step=interval)


def log_position(server) -> int:
    with server.state.lock:
        return len(server.state.log)


def search_threads() -> list:
    """Live threads that belong to a search handle."""
    return [t for t in threading.enumerate()
            if t.name in HANDLE_THREAD_NAMES or t.name.startswith("worker_")]


def handle_threads(handle) -> list:
    """Every thread the handle has started and still lists."""
    found = list(handle._worker_threads)
    for name in ("_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"):
        thread = getattr(handle, name)
        if thread is not None:
            found.append(thread)
    return found


def rows_in_file_and_log(tracker):
    """Three evaluations copied into the store's file, then three more in its
    log only: what a damaged log can take away, and what it cannot."""
    for i in range(3):
        tracker.record_signal_evaluation({"op": f"x{i}"}, None, 1, True, "core", "{}", signal_pool_id="p")
    tracker._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    for i in range(3):
        tracker.record_signal_evaluation({"op": f"y{i}"}, None, 1, True, "core", "{}", signal_pool_id="p")
