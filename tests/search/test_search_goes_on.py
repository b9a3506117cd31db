"""A search left running: it goes on while the era has graphs for it, says so
when it cannot, submits each graph once, does not blame a graph for a fault
of the agent's own files, and counts its lanes as workers. Through
`search()` with its own threads against the loopback platform (the tiny
era), with the tracking store and the platform's records as witnesses."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.search_templates import generation_core  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]

platform = run.two_era_platform("goes-on-era")


def evaluated(store):
    return store.evaluations()


# ------------------------------------------------------------ the search goes on


def test_random_weighted_searches_past_its_runs_while_the_era_has_graphs(platform, tmp_path):
    # 64 graphs a run: twenty runs (the most one worker makes of a template
    # that keeps failing) are 1,280 evaluations.
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search("random_weighted", n_jobs=4)
        try:
            # A bound for a loaded two-core machine; alone it takes well under a minute.
            assert wait_until(lambda: len(store.evaluations()) >= 2600, timeout=600), \
                (len(store.evaluations()), handle.status())
            status = handle.status()
            assert status.running and status.errors == []
            assert any(t.is_alive() for t in handle._worker_threads)
        finally:
            handle.stop()
        keys = [graph_key(json.loads(e["graph"])) for e in store.evaluations()]
        assert len(keys) == len(set(keys))
        store.close()


def test_a_package_template_that_keeps_failing_ends_the_search_and_says_why(
        platform, tmp_path, monkeypatch):
    rw = sys.modules["brindlecap.search_templates.random_weighted"]

    class Broken:
        def __init__(self, ctx):
            raise ValueError("the vocabulary cannot be read")

    monkeypatch.setattr(rw, "_Sampler", Broken)
    with run.onboarded(platform, tmp_path):
        handle = templates.search("random_weighted", n_jobs=2)
        try:
            assert wait_until(lambda: not handle.status().running, timeout=60), handle.status()
            status = handle.status()
            assert "Search template 'random_weighted' failed in its last 20 runs; the search has " \
                   "ended" in status.errors
            assert status.crash_count == 20
            assert not any(t.is_alive() for t in handle._worker_threads)
            # Nothing starts it again.
            time.sleep(1.5)
            assert not handle.status().running and status.crash_count == handle.status().crash_count
        finally:
            handle.stop()


# ------------------------------------------------------------ one graph, one submission


# Forms of one graph: the search evaluates, records and submits it once,
# whichever of them the template yields, as often as it yields them.
FORMS = run.driver.FORMS


@pytest.mark.parametrize("forms", [
    ["as built"],
    ["as built", "leaves without children", "leaves with null children"],
    ["items() adds a nonce"],
    list(FORMS),
], ids=["as built", "children forms", "nonce", "every form"])
def test_a_template_that_repeats_its_graphs_submits_each_once(platform, tmp_path, caplog, forms):
    graphs = [run.passing(i) for i in range(4)]
    keys = sorted(graph_key(g) for g in graphs)
    proposals = [FORMS[form](g) for g in graphs for form in forms]

    def four(ctx):
        yield from proposals

    def passed():
        return sorted(graph_key(json.loads(e["graph"])) for e in store.evaluations() if e["passed"])

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with caplog.at_level(logging.INFO, logger=L.logger.name):
            handle = templates.search(four, n_jobs=2)
            try:
                assert wait_until(lambda: set(passed()) == set(keys) and run.settled(store, []) and len(
                    run.platform_submissions(platform, agent.address)) >= 4, timeout=60), (
                    store.evaluations(), store.statuses(), handle.status())
                time.sleep(5)  # the template's runs go on, restarted again and again
                status = handle.status()
            finally:
                handle.stop()
        # One submission, one record, one repeat line per graph, by its
        # canonical form; every other proposal of it was a repeat.
        subs = run.platform_submissions(platform, agent.address)
        with platform.state.lock:
            sent = sorted(graph_key(s.body["graph"]) for s in platform.state.submissions.values()
                          if s.address == agent.address)
        assert sent == keys and len(subs) == 4
        assert passed() == keys and len(store.evaluations()) == 4
        assert status.total_evaluated >= 4 and status.repeats_skipped > 20
        repeats = [r.getMessage() for r in caplog.records
                   if r.getMessage().startswith("Graph already passed in era")]
        assert len(repeats) == 4
        store.close()


@pytest.fixture
def advancing_platform(tmp_path_factory):
    """A two-era platform of the test's own, whose era the test advances."""
    from devtools.platform.testing import running_platform

    with running_platform(run.two_era_root(tmp_path_factory.mktemp("claims-era"))) as server:
        yield server


@pytest.mark.slow
def test_the_era_keeps_a_digest_of_each_pass_and_drops_them_when_it_ends(advancing_platform, tmp_path):
    graphs = [run.passing(i) for i in range(4)]

    def four(ctx):
        yield from graphs

    def passes(era):
        return [e for e in store.evaluations() if e["passed"] and e["era_number"] == era]

    with run.onboarded(advancing_platform, tmp_path) as agent:
        store = Store(agent.tracker)
        first = agent.sync.get_manifest()["era_number"]
        handle = templates.search(four, n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, graphs), timeout=60), handle.status()
            era, claims = handle._graph_claims
            # A pass costs the era 32 bytes, whatever the size of its graph,
            # and its state is one text shared by every claim.
            assert sorted(claims.values()) == ["passed"] * 4
            assert len({id(v) for v in claims.values()}) == 1
            assert all(type(k) is bytes and len(k) == 32 for k in claims)
            advancing_platform.admin.advance_era()
            agent.sync.era_poll_interval = 0.2
            agent.sync._era_thread._wake.set()
            # The next era evaluates the four graphs again: the last era's
            # passes ended with it.
            assert wait_until(lambda: len(passes(first + 1)) == 4, timeout=120), (
                store.evaluations()[-5:], handle.status())
            assert wait_until(lambda: handle._graph_claims[0] != era
                              and len(handle._graph_claims[1]) == 4), handle._graph_claims
            assert sorted(handle._graph_claims[1]) == sorted(claims)
        finally:
            handle.stop()
        assert len(passes(first)) == 4
        store.close()


# ------------------------------------------------------------ the agent's own files


def _feature_file(data_dir, name):
    found = [p for p in Path(data_dir).rglob(f"{name}*") if p.is_file() and "features" in p.parts]
    assert found, f"no feature file {name} under {data_dir}"
    return found[0]


def _verdicts(store):
    """graph key -> the rejection reasons of its evaluations, oldest first
    (None for a pass)."""
    seen = {}
    for e in store.evaluations():
        seen.setdefault(graph_key(json.loads(e["graph"])), []).append(
            None if e["passed"] else e["rejection_reason"])
    return seen


def _machinery(reason):
    return reason in generation_core.MACHINERY_FAILURES


def _stopped_graphs_settled(store):
    """Every graph a fault stopped has since had a verdict of its own."""
    verdicts = _verdicts(store)
    return all(not _machinery(v[-1]) for v in verdicts.values())


@pytest.mark.parametrize("template, jobs, seconds", [
    ("passing", 1, 3),
    # Longer than any fixed number of tries would last, on several jobs.
    ("passing", 3, 20),
    # The default template, whose lanes evaluate beside its worker.
    ("genetic", 3, 20),
])
def test_a_feature_file_damaged_for_a_while_costs_no_passing_graph(
        platform, tmp_path, template, jobs, seconds):
    graphs = [run.passing(i) for i in range(12)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = _feature_file(agent.data_dir, "alpha_a")
        whole = path.read_bytes()
        started, damaged = threading.Event(), threading.Event()
        seen = {"named": [], "rows_while_damaged": []}
        handle = None

        def hold():
            # Each worker waits here while the test damages the file.
            started.set()
            damaged.wait(30)

        def damage_for_a_while():
            started.wait(120)
            # The file as a sync would leave it for a moment: other bytes.
            path.write_bytes(whole[:-16] + bytes(16))
            since = time.time()
            damaged.set()
            watch = Store(agent.tracker)
            try:
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    if handle is None:  # the search is being started
                        time.sleep(0.01)
                        continue
                    for line in handle.status().errors:
                        named = re.fullmatch(r"Agent data fault: (.*) \(since (.{19})\); "
                                             r"the candidates it stopped are evaluated again", line)
                        if named:
                            at = time.mktime(time.strptime(named[2], "%Y-%m-%d %H:%M:%S"))
                            file = "alpha_a" if "alpha_a" in named[1] else named[1]
                            seen["named"].append((file, at - since))
                    if seen["named"]:
                        seen["rows_while_damaged"].append(len(watch.evaluations()))
                    time.sleep(0.2)
            finally:
                path.write_bytes(whole)
                watch.close()

        restorer = threading.Thread(target=damage_for_a_while, daemon=True)
        if template == "genetic":
            # Damaged as the search starts: before its first graph reads the file.
            started.set()
            restorer.start()
            assert damaged.wait(30)
            handle = templates.search("genetic", n_jobs=jobs)
        else:
            handle = templates.search(run.Proposals([hold] * jobs + graphs), n_jobs=jobs)
            restorer.start()
        try:
            def all_passed():
                passed = {k for k, v in _verdicts(store).items() if None in v}
                return passed >= {graph_key(g) for g in graphs}

            done = all_passed if template == "passing" else (
                lambda: not restorer.is_alive() and _stopped_graphs_settled(store))
            assert wait_until(done, timeout=120 + seconds), (
                path.read_bytes() == whole, handle.status(),
                {graph_key(g) for g in graphs} - {k for k, v in _verdicts(store).items()
                                                      if None in v}, _verdicts(store))
            restorer.join(10)
            assert wait_until(lambda: _stopped_graphs_settled(store), timeout=60), _verdicts(store)
            status = handle.status()
        finally:
            handle.stop()
        restorer.join(10)
        verdicts = _verdicts(store)
        stopped = {k: v for k, v in verdicts.items() if any(_machinery(r) for r in v)}
        # What failed while the file was damaged is the machinery's failure,
        # not the graph's, recorded once, and the graph was evaluated again.
        assert stopped
        for v in stopped.values():
            assert v[0] == "evaluate_exception" and not _machinery(v[1]), v
            assert sum(map(_machinery, v)) == 1, v
        if template == "passing":
            assert not [k for k, v in verdicts.items() if "evaluate_expression_failed" in v]
        # The era's graphs were not spent on the fault: no more were stopped
        # than there are jobs, and once the fault was known hardly any were
        # recorded while it lasted (those that were evaluating already).
        rows = seen["rows_while_damaged"]
        assert len(stopped) <= jobs and rows and rows[-1] - rows[0] <= jobs, rows
        # The status named the file while it was damaged, and since when.
        assert seen["named"], seen
        assert {f for f, _ in seen["named"]} == {"alpha_a"}
        assert all(-2.0 <= late <= seconds for _, late in seen["named"]), seen["named"]
        faults = [e for e in status.errors if e.startswith("Agent data fault")]
        assert len(faults) == 1 and "alpha_a" in faults[0]
        store.close()


def test_a_feature_file_that_stays_damaged_ends_the_search_naming_it(
        platform, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 5.0)
    graphs = [run.passing(i) for i in range(12)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = _feature_file(agent.data_dir, "alpha_a")
        whole = path.read_bytes()
        damaged = threading.Event()

        def hold():
            # Each worker takes its graphs once the file is damaged.
            damaged.wait(30)

        jobs = 2
        handle = templates.search(run.Proposals([hold] * jobs + graphs), n_jobs=jobs)
        path.write_bytes(whole[:-16] + bytes(16))
        damaged.set()
        try:
            def failed():
                try:
                    handle.status()
                except L.SearchError as exc:
                    return exc
                return None

            assert wait_until(failed, timeout=90), handle.status()
            error = failed()
            assert damaged.is_set()
            # The workers have ended with it.
            assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads),
                              timeout=30)
        finally:
            handle.stop()
        assert error.error_code == "AGENT_DATA_DAMAGED"
        ended = [e for e in error.status.errors if e.startswith("AGENT_DATA_DAMAGED")]
        assert len(ended) == 1 and "'alpha_a'" in ended[0] and "has ended" in ended[0], \
            error.status.errors
        # Nothing passed, and no graph was spent: those the fault stopped
        # were recorded once each, the rest never evaluated.
        rows = store.evaluations()
        assert rows and not [r for r in rows if r["passed"]]
        assert len(rows) <= jobs and {r["rejection_reason"] for r in rows} == {"evaluate_exception"}
        store.close()


def test_the_ledger_leaves_a_graph_the_machinery_failed_under_for_a_later_run():
    graph = run.passing(0)

    class Tracker:
        def __init__(self, rows):
            self.rows = rows

        def era_signal_evaluations(self, era):
            return self.rows

    class Ctx:
        _era_id = 1

        def __init__(self, rows):
            self._tracker = Tracker(rows)

    row = (json.dumps(graph), 0, None, "evaluate_exception", None)
    assert generation_core.ProposalLedger(Ctx([row])).claim(graph)
    assert not generation_core.ProposalLedger(Ctx([row] * 3)).claim(graph)
    built = (json.dumps(graph), 0, None, "evaluate_expression_failed", None)
    assert not generation_core.ProposalLedger(Ctx([built])).claim(graph)


# ------------------------------------------------------------ lanes


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_lane_that_fails_is_named_replaced_and_the_search_goes_on(
        platform, tmp_path, monkeypatch, error):
    real = generation_core.outcome_of
    failed = []

    def outcome_of(ctx, graph):
        name = threading.current_thread().name
        if "_lane_" in name and len(failed) < 3:
            failed.append(name)
            raise error("lane trouble")
        return real(ctx, graph)

    monkeypatch.setattr(generation_core, "outcome_of", outcome_of)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search("random_weighted", n_jobs=3)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 300, timeout=400), (
                len(store.evaluations()), handle.status())
            status = handle.status()
            # The lanes come and go with the template's runs: one alive at any
            # moment after the failures shows they were replaced.
            lane_names = {"worker_0_lane_1", "worker_0_lane_2"}
            assert wait_until(lambda: lane_names & {t.name for t in handle._worker_threads
                                                    if t.is_alive()}, timeout=120)
        finally:
            handle.stop()
        assert len(failed) == 3
        lane_errors = [e for e in status.errors if e.startswith("Search lane")]
        assert len(lane_errors) == 1 and f"failed: {error.__name__}: lane trouble" in lane_errors[0]
        assert not [e for e in status.errors if e.startswith("Search template")]
        assert status.running and status.crash_count == 0
        # Status counts every evaluation, the lanes' among them.
        assert status.total_evaluated >= 300
        store.close()


# ------------------------------------------------------------ leaving the search


CHILD = textwrap.dedent("""
    import sys, time, threading
    url, data_dir, case = sys.argv[1:4]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    import brindlecap.search_templates as templates
    handle = templates.search("random_weighted", n_jobs=3)
    # Out while the lanes evaluate (three of these start side by side, on a
    # machine that may be running the rest of the suite: give them time).
    end = time.monotonic() + 150
    while time.monotonic() < end:
        names = {t.name for t in threading.enumerate()}
        if {"worker_0_lane_1", "worker_0_lane_2"} <= names and handle.status().total_evaluated > 5:
            break
        time.sleep(0.01)
    print("lanes", sorted(n for n in names if "_lane_" in n), flush=True)
    sys.exit(7)
""")


def _child_env():
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def test_the_process_exits_cleanly_with_its_lanes_busy(platform, tmp_path):
    procs = []
    for i in range(3):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        procs.append(subprocess.Popen(
            [sys.executable, "-c", CHILD, platform.url, str(folder / "data"), "exit"], cwd=folder,
            env=_child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 7, err[-3000:]
        assert out.splitlines()[0] == "lanes ['worker_0_lane_1', 'worker_0_lane_2']", out
        assert "Fatal Python error" not in err and "Segmentation" not in err, err[-3000:]


INTERRUPTED = textwrap.dedent("""
    import importlib.abc, sys
    url, data_dir, module = sys.argv[1:4]

    class Interrupt(importlib.abc.MetaPathFinder):
        # A Ctrl-C that lands while the module is imported.
        def find_spec(self, name, path=None, target=None):
            if name == module:
                sys.meta_path.remove(self)
                raise KeyboardInterrupt
            return None

    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    sys.meta_path.insert(0, Interrupt())
    try:
        joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(130)
    print("returned", module in sys.modules, flush=True)
""")


@pytest.mark.parametrize("module", [
    "brindlecap.simulator_engine.lotrunner",  # the batch orchestrator itself
    "brindlecap.simulator_engine.hostsensing",  # imported while the orchestrator initialises
    "brindlecap.simulator_engine._types",
    "brindlecap.simulator_engine.formulacalc",
])
def test_register_interrupted_while_the_runtime_imports_raises_keyboard_interrupt(
        platform, tmp_path, module):
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED, platform.url,
                           str(tmp_path / "data"), module], cwd=tmp_path, env=_child_env(),
                          capture_output=True, text=True, timeout=180)
    assert (proc.returncode, proc.stdout.strip()) == (130, "interrupted"), proc.stderr[-3000:]


WITHOUT_ORCHESTRATOR = textwrap.dedent("""
    import importlib.abc, json, sys, time
    url, data_dir = sys.argv[1:3]

    class Absent(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "brindlecap.simulator_engine.lotrunner":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Absent())
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    sys.path.insert(0, sys.argv[3])
    import search_kill_driver as driver
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    def template(ctx):
        for i in range(5):
            yield driver.candidate(i)

    handle = _legacy.search(template, n_jobs=2)
    end = time.monotonic() + 60
    while time.monotonic() < end and handle.status().total_evaluated < 5:
        time.sleep(0.05)
    time.sleep(1.0)
    print(json.dumps(handle.status().errors), flush=True)
    handle.stop()
""")


def test_a_search_over_a_runtime_without_its_batch_orchestrator_says_so_once(platform, tmp_path):
    proc = subprocess.run([sys.executable, "-c", WITHOUT_ORCHESTRATOR, platform.url,
                           str(tmp_path / "data"), os.path.dirname(__file__)], cwd=tmp_path,
                          env=_child_env(), capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr[-3000:]
    errors = json.loads(proc.stdout.splitlines()[-1])
    said = [e for e in errors if e.startswith("Search cannot evaluate")]
    assert len(said) == 1, errors
