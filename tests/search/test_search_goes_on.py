"""A search left running: it goes on while the era has graphs for it, says so
when it cannot, submits each graph once, does not blame a graph for a fault
of the agent's own files, and counts its lanes as workers. Through
`search()` with its own threads against the loopback platform (the tiny
era), with the tracking store and the platform's records as witnesses."""

from __future__ import annotations

import collections
import contextlib
import copy
import errno
import functools
import itertools
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
import wait_support  # noqa: E402
from search_run_support import Store, on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.search_templates import generation_core  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402
from wait_support import DEADLINE  # noqa: E402
from child_support import two_at_a_time  # noqa: E402

pytestmark = pytest.mark.search_processes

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
    with run.onboarded(platform, tmp_path) as agent:
        handle = templates.search("random_weighted", n_jobs=2)
        try:
            assert wait_until(lambda: not handle.status().running), handle.status()
            status = handle.status()
            assert "Search template 'random_weighted' failed in its last 20 runs; the search has " \
                   "ended" in status.errors
            assert status.crash_count == 20
            assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))
            # Nothing starts it again.
            time.sleep(1.5)
            assert not handle.status().running and status.crash_count == handle.status().crash_count
            # Its era poll ended with it; what it queued is still sent and followed.
            assert agent.sync._users == 0 and not agent.sync.is_alive()
            assert handle._submission_thread.is_alive() and handle._polling_thread.is_alive()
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
                    run.platform_submissions(platform, agent.address)) >= 4), (
                    store.evaluations(), store.statuses(), handle.status())
                # The template's runs go on, restarted again and again, each
                # proposing the four again.
                assert wait_until(lambda: handle.status().repeats_skipped > 20), \
                    handle.status()
                status = handle.status()
            finally:
                handle.stop()
        # One submission and one record per graph, by its canonical form;
        # every other proposal of it was a repeat: said once, then counted.
        subs = run.platform_submissions(platform, agent.address)
        with platform.state.lock:
            sent = sorted(graph_key(s.body["graph"]) for s in platform.state.submissions.values()
                          if s.address == agent.address)
        assert sent == keys and len(subs) == 4
        assert passed() == keys and len(store.evaluations()) == 4
        assert status.total_evaluated >= 4 and status.repeats_skipped > 20
        repeats = [r for r in caplog.records
                   if r.getMessage().startswith("Graph already passed in era")]
        assert [r.levelno for r in repeats] == [logging.WARNING] * 2, repeats
        assert re.search(r" \(\d+ times\)$", repeats[1].getMessage()), repeats[1].getMessage()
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
            assert wait_until(lambda: run.settled(store, graphs)), handle.status()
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
            assert wait_until(lambda: len(passes(first + 1)) == 4), (
                store.evaluations()[-5:], handle.status())
            assert wait_until(lambda: handle._graph_claims[0] != era
                              and len(handle._graph_claims[1]) == 4), handle._graph_claims
            assert sorted(handle._graph_claims[1]) == sorted(claims)
        finally:
            handle.stop()
        assert len(passes(first)) == 4
        store.close()


# ------------------------------------------------------------ what the evaluator reads


def _text(graph) -> str:
    """A graph's JSON with its values' kinds (5, 5.0, "5" and true apart)."""
    return json.dumps(graph, sort_keys=True)


def _window(g):  # the moving mean's window of run.passing(i), i % 60 > 0
    return g["children"][0]["children"][1]


def _mean(g):
    return g["children"][0]


def _feature(g):
    return g["children"][0]["children"][0]


# One change each to what the evaluator reads of a node: a graph of its own,
# which the evaluator judges apart from the graph it was made from.
TWINS = {
    "window typed float": lambda g: _window(g).update(type="float"),
    "window typed bool": lambda g: _window(g).update(type="bool"),
    "window typed feature": lambda g: _window(g).update(type="feature"),
    "window as text": lambda g: _window(g).update(node=str(_window(g)["node"])),
    "window as float": lambda g: _window(g).update(node=float(_window(g)["node"])),
    "window as true": lambda g: _window(g).update(node=True),
    "feature typed int": lambda g: _feature(g).update(type="int"),
    "feature untyped": lambda g: _feature(g).pop("type"),
    "mean typed filtration": lambda g: _mean(g).update(type="filtration"),
    "mean typed function": lambda g: _mean(g).update(type="function"),
}


def twin(graph, change):
    out = copy.deepcopy(graph)
    TWINS[change](out)
    return out


def _judged_once_each(store, proposals) -> bool:
    return sorted(_text(json.loads(e["graph"])) for e in store.evaluations()) == \
        sorted(_text(g) for g in proposals)


@pytest.mark.parametrize("jobs", [1, 2])
def test_graphs_the_evaluator_reads_apart_are_each_judged_and_no_pass_is_lost(
        platform, tmp_path, caplog, jobs):
    if jobs == 1:
        # The graph first, then each of its twins.
        bases = [run.passing(4)]
        runs = [bases + [twin(bases[0], change) for change in TWINS]]
    else:
        # Twins on one worker and the graphs they were made from on the
        # other, at once: a twin is being evaluated as its graph comes.
        bases = [run.passing(i) for i in range(1, 41)]
        runs = [[twin(base, "window typed float" if i % 2 else "window typed bool")
                 for i, base in enumerate(bases)], bases]
    proposals = [g for graphs in runs for g in graphs]
    # The thread of each call of the template, in order: a worker calls it
    # again only once its run has run dry, every graph of it evaluated or
    # skipped.
    calls, calls_lock = [], threading.Lock()

    def template(ctx):
        with calls_lock:
            run_number = len(calls)
            calls.append(threading.get_ident())
        if run_number < len(runs):
            yield from runs[run_number]

    def runs_dry():
        with calls_lock:
            return all(worker in calls[i + 1:] for i, worker in enumerate(calls[:len(runs)])) \
                and len(calls) > len(runs)

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with caplog.at_level(logging.INFO, logger=L.logger.name):
            handle = templates.search(template, n_jobs=jobs)
            try:
                assert wait_until(lambda: len(store.evaluations()) >= len(proposals)), (
                    len(store.evaluations()), handle.status())
                # Nothing more comes: every run of the template has run dry.
                assert wait_until(runs_dry), (calls, handle.status())
                status = handle.status()
            finally:
                handle.stop()
        assert _judged_once_each(store, proposals), [e["graph"] for e in store.evaluations()]
        passed = {_text(json.loads(e["graph"])) for e in store.evaluations() if e["passed"]}
        assert {_text(b) for b in bases} <= passed
        assert status.repeats_skipped == 0
        assert not [r for r in caplog.records if "not evaluated again" in r.getMessage()]
        store.close()


def _leaf_of(g):
    while g.get("children"):
        g = g["children"][0]
    return g


def _stray(g, i):
    """`g` with a key the evaluator does not read on its feature leaf."""
    g = copy.deepcopy(g)
    _leaf_of(g)["nonce"] = i
    return g


# A container of another type somewhere in a graph, and where it sits.
WRAPS = {
    "mapping proxy": (lambda g: g["children"].__setitem__(0, types.MappingProxyType(g["children"][0])),
                      "mappingproxy at graph['children'][0]"),
    "user dict": (lambda g: g["children"].__setitem__(0, collections.UserDict(g["children"][0])),
                  "UserDict at graph['children'][0]"),
    "user list": (lambda g: g.__setitem__("children", collections.UserList(g["children"])),
                  "UserList at graph['children']"),
    "deque": (lambda g: _mean(g).__setitem__("children", collections.deque(_mean(g)["children"])),
              "collections.deque at graph['children'][0]['children']"),
}


def test_a_stray_nested_key_is_left_out_and_a_graph_of_other_containers_is_refused(
        platform, tmp_path):
    base = run.passing(0)
    strays = [_stray(base, i) for i in range(400)]
    wrapped = {}
    for i, (name, (wrap, _)) in enumerate(WRAPS.items()):
        # Graphs with a moving mean, which has the children a deque replaces.
        wrapped[name] = copy.deepcopy(run.passing(i + 1))
        wrap(wrapped[name])
    yielded = itertools.count()

    def template(ctx):
        # Every run: the graph with new stray keys, and each wrapped graph.
        for _ in range(5):
            yield strays[next(yielded) % len(strays)]
        yield from wrapped.values()

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search(template, n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, [base]) and handle.status().repeats_skipped >= 50
                              and len(store.evaluations()) > 4 * len(WRAPS)), (
                store.evaluations()[-5:], handle.status())
        finally:
            handle.stop()
        # The graph with its stray keys is one graph, evaluated and
        # submitted once, as the evaluator reads it (no stray key recorded);
        # the wrapped graphs are refused each time, never submitted.
        sent = [key for key, _era, _status in run.platform_submissions(platform, agent.address).values()]
        assert sent == [run.graph_key(base)]
        evaluations = store.evaluations()
        assert [json.loads(e["graph"]) for e in evaluations if e["passed"]] == [base]
        for name, (_, where) in WRAPS.items():
            refused = [e for e in evaluations if where in (e["failure_detail"] or "")]
            assert refused and all(e["rejection_reason"] == "invalid_input" and not e["passed"]
                                   for e in refused), (name, evaluations[-5:])
        assert len(evaluations) == 1 + sum(where in (e["failure_detail"] or "")
                                           for e in evaluations for _, where in WRAPS.values())
        store.close()


def _doubling(depth):
    c = {"type": "feature", "node": "alpha_a", "children": []}
    for _ in range(depth):
        c = {"type": "rotation", "node": "latitudinal_rank_688068", "children": [c, c]}
    return c


def _hundredfold(depth):
    c = {"type": "feature", "node": "alpha_a", "children": []}
    for _ in range(depth):
        c = {"type": "rotation", "node": "latitudinal_rank_688068", "children": [c] * 100}
    return c


@pytest.mark.parametrize("shared", [_doubling(24), _hundredfold(4)], ids=["doubling 24", "[c] * 100 at 4"])
def test_a_graph_of_shared_subtrees_is_refused_at_the_cost_of_its_distinct_nodes(
        platform, tmp_path, shared):
    base = run.passing(0)

    def template(ctx):
        yield shared
        yield base

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search(template, n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, [base])), handle.status()
            # The status answers while the workers take the graph again and
            # again; the bound is a hang's, not a speed goal.
            for _ in range(5):
                answered = []
                asker = threading.Thread(target=lambda: answered.append(handle.status()), daemon=True)
                asker.start()
                asker.join(30)
                assert answered and answered[0].running, "status() did not answer"
        finally:
            handle.stop()
        assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))
        assert not handle.status().running
        refused = [e for e in store.evaluations() if not e["passed"]]
        assert refused and all(e["rejection_reason"] == "evaluate_expression_failed"
                               and "Node count" in e["failure_detail"]
                               and "exceeds limit" in e["failure_detail"] for e in refused), refused[:2]
        # What is recorded of it is cut to a few nodes more than the limit.
        assert all(len(e["graph"]) < 4000 for e in refused)
        store.close()


def test_the_repeat_line_says_whether_the_graph_passed_or_is_being_evaluated(
        platform, tmp_path, caplog):
    # The first worker's graph is held by a fault of the agent's data (so
    # it stays claimed, being evaluated) while the other worker proposes it.
    graph = run.passing(7)
    started, damaged, held = threading.Event(), threading.Event(), threading.Event()
    runs = itertools.count()

    def template(ctx):
        n = next(runs)
        if n == 0:
            started.set()
            damaged.wait(60)
            yield graph
        elif n == 1:
            held.wait(60)
            yield graph
        elif held.is_set():
            yield graph

    def lines(head):
        return [r.getMessage() for r in caplog.records if r.getMessage().startswith(head)]

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = _feature_file(agent.data_dir, "alpha_a")
        whole = path.read_bytes()
        with caplog.at_level(logging.INFO, logger=L.logger.name):
            handle = templates.search(template, n_jobs=2)
            try:
                assert started.wait(DEADLINE)
                path.write_bytes(whole[:-16] + bytes(16))
                damaged.set()
                assert wait_until(lambda: any(e.startswith("Agent data fault") for e in handle.status().errors)), handle.status()
                held.set()
                assert wait_until(lambda: lines("Graph being evaluated by another worker in era")), handle.status()
                # The damage stops here; the agent's own sync mends the file.
                assert wait_until(lambda: lines("Graph already passed in era")), (
                    store.evaluations(), handle.status())
            finally:
                damaged.set()
                held.set()
                handle.stop()
        assert path.read_bytes() == whole
        being, passed = lines("Graph being evaluated"), lines("Graph already passed")
        # Its repeats after the first are counted on one line as the search stops.
        assert len(being) == 1 and 1 <= len(passed) <= 2, (being, passed)
        assert len(passed) == 1 or passed[1].endswith(" times)"), passed
        assert "latitudinal_rank_688068" in being[0] and "latitudinal_rank_688068" in passed[0]
        assert [e["passed"] for e in store.evaluations()][-1:] == [1]
        store.close()


# ------------------------------------------------------------ the agent's own files


def _feature_file(data_dir, name):
    found = [p for p in Path(data_dir).rglob(f"{name}*") if p.is_file() and "features" in p.parts]
    assert found, f"no feature file {name} under {data_dir}"
    return found[0]


_verdicts = run.verdicts


def _machinery(reason):
    return reason in generation_core.MACHINERY_FAILURES


class _Damage:
    """Other bytes in a feature file, written again whenever something else
    (the sync) has replaced or rewritten the file since."""

    def __init__(self, path, whole):
        self.path, self.whole, self.writes, self._left = path, whole, 0, None

    def _stamp(self):
        try:
            st = self.path.stat()
        except OSError:
            return None
        return st.st_ino, st.st_mtime_ns, st.st_size

    def renew(self):
        if self._left is not None and self._stamp() == self._left:
            return
        self.path.write_bytes(self.whole[:-16] + bytes(16))
        self.writes += 1
        self._left = self._stamp()

    def keep_until(self, done):
        """A thread that keeps the file damaged until `done` is set."""
        def keep():
            while not done.is_set():
                self.renew()
                time.sleep(0.002)

        thread = threading.Thread(target=keep, daemon=True)
        thread.start()
        return thread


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
    # The file is damaged for `seconds`, whatever the sync asked for then
    # fetches; then the sync's restore stays, and the search takes it up.
    graphs = [run.passing(i) for i in range(12)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = _feature_file(agent.data_dir, "alpha_a")
        served = "/sync/files/" + path.relative_to(agent.data_dir).as_posix()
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
            # While the damage lasts the platform serves the file damaged too,
            # so no sync puts it back: restored, it would be whole for a
            # moment before it is damaged again, and a stopped graph tried in
            # that moment would rightly end the fault in the middle of it.
            damage = _Damage(path, whole)
            watch = Store(agent.tracker)
            platform.admin.fault(served, "corrupt", times=1_000_000)
            try:
                # The file as a sync would leave it for a moment: other bytes.
                damage.renew()
                since = time.time()
                damaged.set()
                end = time.monotonic() + seconds
                looked = 0.0
                while time.monotonic() < end:
                    damage.renew()
                    if handle is None or time.monotonic() < looked + 0.2:
                        time.sleep(0.002)
                        continue
                    looked = time.monotonic()
                    for line in handle.status().errors:
                        named = re.fullmatch(r"Agent data fault: (.*) \(since (.{19})\); "
                                             r"the candidates it stopped are evaluated again" + COUNT,
                                             line)
                        if named:
                            at = time.mktime(time.strptime(named[2], "%Y-%m-%d %H:%M:%S"))
                            file = "alpha_a" if "alpha_a" in named[1] else named[1]
                            seen["named"].append((file, at - since))
                    if seen["named"]:
                        seen["rows_while_damaged"].append(len(watch.evaluations()))
            finally:
                platform.admin.clear_faults()
                watch.close()

        restorer = threading.Thread(target=damage_for_a_while, daemon=True)
        if template == "genetic":
            # Damaged as the search starts: before its first graph reads the file.
            started.set()
            restorer.start()
            assert damaged.wait(DEADLINE)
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
            assert wait_until(done, timeout=wait_support.DEADLINE + seconds), (
                path.read_bytes() == whole, handle.status(),
                {graph_key(g) for g in graphs} - {k for k, v in _verdicts(store).items()
                                                      if None in v}, _verdicts(store))
            restorer.join(10)
            assert wait_until(lambda: _stopped_graphs_settled(store)), _verdicts(store)
            status = handle.status()
            # The agent's own sync put the file back.
            assert path.read_bytes() == whole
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
        # The file whole again, the line says the fault is over, and when:
        # after it began, and by the time the stopped graphs had their
        # verdicts.
        over = re.fullmatch(r"Agent data fault over at (.{19}), the file whole again: (.*) "
                            r"\(since (.{19})\); the candidates it stopped are evaluated" + COUNT,
                            faults[0])
        assert over, faults
        ended, began = (time.mktime(time.strptime(over[i], "%Y-%m-%d %H:%M:%S")) for i in (1, 3))
        assert began <= ended <= time.time() and "alpha_a" in over[2], faults
        store.close()


@pytest.mark.parametrize("jobs, writes, every", [
    # Seven writes over three seconds.
    (1, 7, 0.45),
    # Twenty seconds.
    (2, 41, 0.5),
])
def test_a_feature_file_overwritten_for_a_while_is_mended_by_the_sync(
        platform, tmp_path, jobs, writes, every):
    graphs = [run.passing(i) for i in range(12)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = _feature_file(agent.data_dir, "alpha_a")
        whole = path.read_bytes()
        started, written, last_written = threading.Event(), threading.Event(), threading.Event()

        # The graphs meet the file as it is overwritten: the first ones once
        # it is damaged, the last ones after the last write, which only the
        # sync they then ask for mends (a file nothing reads again is not
        # checked again).
        def hold():
            started.set()
            written.wait(120)

        def after_the_writes():
            last_written.wait(writes * every + 120)

        def overwrite():
            started.wait(120)
            for _ in range(writes):
                path.write_bytes(whole[:-16] + bytes(16))
                written.set()
                time.sleep(every)
            last_written.set()

        handle = templates.search(run.Proposals([hold] * jobs + graphs[:-jobs]
                                                + [after_the_writes] * jobs + graphs[-jobs:]),
                                  n_jobs=jobs)
        damager = threading.Thread(target=overwrite, daemon=True)
        damager.start()
        try:
            damager.join(writes * every + 130)
            # Nothing restores the file but the agent's own sync.
            assert wait_until(lambda: path.read_bytes() == whole), handle.status()

            def all_passed():
                passed = {k for k, v in _verdicts(store).items() if None in v}
                return passed >= {graph_key(g) for g in graphs}

            assert wait_until(all_passed), (handle.status(), _verdicts(store))
            assert wait_until(lambda: _stopped_graphs_settled(store)), \
                _verdicts(store)
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        # Every graph has its verdict, none was blamed for the file.
        assert set(verdicts) == {graph_key(g) for g in graphs}, verdicts
        assert all(v[-1] is None for v in verdicts.values()), verdicts
        assert not [k for k, v in verdicts.items() if "evaluate_expression_failed" in v]
        assert not [e for e in status.errors if e.startswith("AGENT_DATA_DAMAGED")], status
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
        # The platform serves the file damaged until the search ends, so no
        # sync the search asks for makes it whole, not even for a moment.
        downloads = _served_damaged(platform, agent, path)
        damage = _Damage(path, whole)
        damage.renew()
        damaged.set()
        ended = threading.Event()
        damager = damage.keep_until(ended)
        try:
            error = run.search_error(handle, interval=0.05)
            assert error is not None, handle.status()
            ended.set()
            damager.join(10)
            assert damaged.is_set()
            # The workers have ended with it.
            assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))
            # The search that ended polls the era no more, before any stop.
            assert wait_until(lambda: agent.sync._users == 0 and not agent.sync.is_alive()), agent.sync._users
        finally:
            ended.set()
            handle.stop()
            platform.admin.clear_faults()
        assert error.error_code == "AGENT_DATA_DAMAGED"
        # The sync was asked for, again and again, and could not mend the file.
        assert downloads() > 2, downloads()
        # The line that promised the stopped candidates another evaluation is gone.
        assert not [e for e in error.status.errors if "evaluated again" in e], error.status.errors
        ended = [e for e in error.status.errors if e.startswith("AGENT_DATA_DAMAGED")]
        assert len(ended) == 1 and "'alpha_a'" in ended[0] and "has ended" in ended[0], \
            error.status.errors
        # Nothing passed, and no graph was spent: those the fault stopped
        # were recorded once each, the rest never evaluated.
        rows = store.evaluations()
        assert rows and not [r for r in rows if r["passed"]]
        assert len(rows) <= jobs and {r["rejection_reason"] for r in rows} == {"evaluate_exception"}
        store.close()


def _served_damaged(platform, agent, path):
    """Has the platform serve the synced file at `path` damaged from now on
    (until its faults are cleared): a sync that fetches it cannot make it
    whole. How many times it has been fetched since, as the platform counts
    its requests."""
    rel = path.relative_to(agent.data_dir).as_posix()
    # The manifest comes by a route of its own.
    served = "/sync/manifest" if rel == "manifest.json" else "/sync/files/" + rel

    def fetched():
        return sum(e["method"] == "GET" and e["path"] == served for e in platform.admin.log())

    before = fetched()
    platform.admin.fault(served, "corrupt", times=1_000_000)
    return lambda: fetched() - before


@contextlib.contextmanager
def _alpha_a_kept_damaged(platform, agent):
    """Damages the era's feature file alpha_a and keeps it damaged, on a
    thread of its own, until the block ends; the platform serves it damaged
    meanwhile, so no sync puts it back for a moment in between."""
    path = _feature_file(agent.data_dir, "alpha_a")
    whole = path.read_bytes()
    _served_damaged(platform, agent, path)
    try:
        damage = _Damage(path, whole)
        damage.renew()
        halted = threading.Event()
        damager = damage.keep_until(halted)
        try:
            yield
        finally:
            halted.set()
            damager.join(10)
    finally:
        platform.admin.clear_faults()


# ------------------------------------------------ the other synced files an evaluation reads

# Each synced file an evaluation reads besides the feature matrices, and
# what is done to it: removed, emptied (as a write cut short leaves it), or
# damaged in place. Each of them, while it lasts, fails the evaluation in
# its own way (the runtime not ready, the seed's length refused, a found
# signal's PnL missing or refused): each is the same fault of the agent's
# data, judged by the file's own state.
SYNCED_FILES = {
    "seed": "shuffle_seed.enc",
    "mask": "universe_masks/core/signal_is/mask.arrow",
    "found-pnl": "found_signals/alpha/fs_momentum/signal_is/pnl.arrow",
    "feature": "features/core/signal_is/alpha_a.arrow",
    # Read by the pool gates (the found signals it lists) and by every send
    # (its version, market and era).
    "manifest": "manifest.json",
}

# How the digest check names a damaged file of each kind.
_DIGEST_LABEL = {"mask": "Universe mask file", "found-pnl": "Found-signal PnL file",
                 "feature": "Feature file"}


class _Broken:
    """The synced file at `path` kept removed, emptied or damaged (`how`)
    while a thread of its own runs; the platform serves it damaged meanwhile,
    so that no sync mends it before the block ends."""

    def __init__(self, path, how):
        self.path, self.how, self.whole = path, how, path.read_bytes()

    def renew(self):
        try:
            now = self.path.read_bytes()
        except (FileNotFoundError, IsADirectoryError):
            now = None
        if self.how == "removed" and now is not None:
            self.path.unlink()
        elif self.how == "emptied" and now != b"":
            self.path.write_bytes(b"")
        elif self.how == "damaged" and now == self.whole:
            self.path.write_bytes(self.whole[:-16] + bytes(16))
        elif self.how == "folder" and not self.path.is_dir():
            # Replaced by a folder of its name, which only the agent removes.
            with contextlib.suppress(FileNotFoundError):
                self.path.unlink()
            with contextlib.suppress(FileExistsError):
                self.path.mkdir()

    @contextlib.contextmanager
    def kept(self, platform, agent):
        _served_damaged(platform, agent, self.path)
        try:
            with run.renewed(self.renew):
                yield
        finally:
            platform.admin.clear_faults()
            if self.how == "folder":
                self.path.rmdir()  # what the line tells the agent to do


@pytest.mark.parametrize("which, how", [
    ("seed", "removed"), ("seed", "emptied"), ("mask", "removed"), ("mask", "damaged"),
    ("found-pnl", "removed"), ("found-pnl", "damaged"), ("feature", "removed"),
    ("manifest", "removed"), ("manifest", "emptied"), ("manifest", "damaged"),
    # A folder where the file goes, which the sync does not remove: the line
    # says what to do, and once it is done the sync puts the file back.
    ("mask", "folder"), ("manifest", "folder"),
])
def test_a_synced_file_broken_for_5_s_is_waited_out_as_a_feature_file_is(
        platform, tmp_path, which, how):
    # A template that proposes each graph once: a graph given a verdict for
    # the file would keep it for good.
    rel = SYNCED_FILES[which]
    graphs = [run.passing(i) for i in range(1, 40)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / rel
        broken = _Broken(path, how)
        first = threading.Event()
        handle = templates.search(run.Proposals([graphs[0], first.wait] + graphs[1:]), n_jobs=1)
        seen = []
        try:
            assert wait_until(lambda: store.evaluations()), handle.status()
            with broken.kept(platform, agent):
                first.set()
                end = time.monotonic() + 5.0
                while time.monotonic() < end:
                    seen.append([e for e in handle.status().errors if "data fault" in e])
                    time.sleep(0.2)
            # Nothing puts the file back but the sync the search asks for.
            assert wait_until(lambda: path.exists() and path.read_bytes() == broken.whole), handle.status()
            keys = {graph_key(g) for g in graphs}
            assert wait_until(lambda: keys <= {k for k, v in _verdicts(store).items() if None in v}), (handle.status(), _verdicts(store))
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    # Every graph passed; the one the file stopped was recorded once as the
    # machinery's failure, then evaluated again.
    assert set(verdicts) == {graph_key(g) for g in graphs}, verdicts
    stopped = {k: v for k, v in verdicts.items() if any(_machinery(r) for r in v)}
    assert len(stopped) == 1 and all(v == ["evaluate_exception", None] for v in stopped.values()), \
        verdicts
    assert all(v[-1] is None for v in verdicts.values()), verdicts
    # While it lasted: one line naming the file (by its path in the manifest,
    # or, in the digest check's words, by its path on disk), counted at each
    # graph it stopped; then the line says it over.
    if how == "folder":
        named = (rf"Synced file {re.escape(repr(rel))} is a folder at path {re.escape(str(path))}, "
                 + (r"where the sync writes its manifest: " if which == "manifest" else
                    r"where the manifest lists a file: ")
                 + r"the sync does not remove a folder; remove it, and the next sync "
                 + (r"writes the file" if which == "manifest" else r"downloads the file"))
    elif how == "removed":
        named = rf"Synced file {re.escape(repr(rel))} is missing at path {re.escape(str(path))}; "
    elif which == "manifest":
        named = rf"Synced file 'manifest.json' does not parse at path {re.escape(str(path))} "
    elif how == "emptied":
        named = rf"Synced file {re.escape(repr(rel))} holds 0 bytes at path {re.escape(str(path))}, "
    else:
        named = (rf"(Synced file {re.escape(repr(rel))} does not carry its manifest's SHA-256 "
                 rf"at path {re.escape(str(path))}|{_DIGEST_LABEL[which]} SHA-256 mismatch for "
                 rf"{re.escape(str(path))}): ")
    lines = [named for named in seen if named]
    assert lines and all(len(named) == 1 for named in lines), seen
    assert re.fullmatch(rf"Agent data fault: {named}.*\(since {CLOCK}\); "
                        rf"the candidates it stopped are evaluated again{COUNT}", lines[-1][0]), lines
    faults = [e for e in status.errors if "data fault" in e]
    assert len(faults) == 1 and re.fullmatch(
        rf"Agent data fault over at {CLOCK}, the file whole again: {named}"
        rf".*\(since {CLOCK}\); the candidates it stopped are evaluated{COUNT}", faults[0]), \
        status.errors
    assert not [e for e in status.errors if "sdk_runtime_not_ready" in e or "cannot evaluate" in e]


@pytest.mark.parametrize("which", ["mask", "feature", "manifest"])
def test_a_synced_file_that_stays_removed_ends_the_search_naming_it(
        platform, tmp_path, monkeypatch, which):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 2.0)
    rel = SYNCED_FILES[which]
    graphs = [run.passing(i) for i in range(1, 12)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / rel
        broken = _Broken(path, "removed")
        # Started with the file whole (the search's own sync would refuse to
        # start without it), the graphs taken once it is gone.
        gone = threading.Event()
        handle = templates.search(run.Proposals([gone.wait, gone.wait] + graphs), n_jobs=2)
        with broken.kept(platform, agent):
            gone.set()
            try:
                error = run.search_error(handle, interval=0.05)
                assert error is not None, handle.status()
            finally:
                handle.stop()
        rows = store.evaluations()
        store.close()
    assert error.error_code == "AGENT_DATA_DAMAGED", error
    ended = [e for e in error.status.errors if e.startswith("AGENT_DATA_DAMAGED")]
    name = "alpha_a" if which == "feature" else rel
    assert len(ended) == 1 and f"Agent data file {name!r} stayed damaged" in ended[0], \
        error.status.errors
    # The file named by its name, its fault said once.
    assert re.fullmatch(rf"AGENT_DATA_DAMAGED: Agent data file {re.escape(repr(name))} stayed "
                        rf"damaged for \d+ s \(Synced file {re.escape(repr(rel))} is missing at "
                        rf"path [^;]*(; the evaluation failed on it with [^;]*)?\); "
                        rf"the search has ended", ended[0]), ended
    assert not [e for e in error.status.errors if "evaluated again" in e], error.status.errors
    # No graph was spent on it: those it stopped were recorded once each.
    assert rows and len(rows) <= 2 and {r["rejection_reason"] for r in rows} == {"evaluate_exception"}


def test_a_graph_held_by_a_data_fault_and_halted_by_a_stop_is_counted_with_its_record(
        platform, tmp_path):
    graphs = [run.passing(i) for i in range(4)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with _alpha_a_kept_damaged(platform, agent):
            handle = templates.search(run.Proposals(graphs), n_jobs=1)
            try:
                assert wait_until(lambda: handle._data_fault_held == 1 and store.evaluations()), handle.status()
            finally:
                handle.stop()
        rows = store.evaluations()
        assert [r["rejection_reason"] for r in rows] == ["evaluate_exception"], rows
        assert handle.status().total_evaluated == len(rows)
        store.close()


def test_a_pass_that_a_stop_forestalls_has_no_record_and_is_not_counted(
        platform, tmp_path, monkeypatch):
    # The second graph passes its gates as the search is stopped, before its
    # record is written: it is left for a later search, without a record,
    # and the search's count is of the graphs that have theirs.
    graphs = [run.passing(i) for i in range(2)]
    real = L.BacktestResult
    judged = threading.Event()
    passes = []

    def result(*args, **kwargs):
        passes.append(1)
        if len(passes) == 2:
            judged.set()
            handle._stop_event.wait(30)
        return real(*args, **kwargs)

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        monkeypatch.setattr(L, "BacktestResult", result)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert judged.wait(DEADLINE), handle.status()
        finally:
            handle.stop()
        rows = store.evaluations()
        assert [graph_key(json.loads(r["graph"])) for r in rows] == [graph_key(graphs[0])], rows
        assert handle.status().total_evaluated == len(rows) == 1
        store.close()


def test_the_search_waits_for_the_data_before_it_records_the_graph_a_fault_stopped(
        platform, tmp_path):
    # The other workers see the fault as soon as it is met: while the stopped
    # graph's record is written and the fault reported, they would otherwise
    # draw graphs of the era and spend them on it.
    graphs = [run.passing(i) for i in range(3)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        ready = threading.Event()
        real = agent.tracker.record_signal_evaluation
        waiting = []

        def record(*args, **kwargs):
            if kwargs.get("rejection_reason") == "evaluate_exception":
                waiting.append(handle._data_fault is not None)
            return real(*args, **kwargs)

        agent.tracker.record_signal_evaluation = record
        with _alpha_a_kept_damaged(platform, agent):
            handle = templates.search(run.Proposals([ready.wait] + graphs), n_jobs=1)
            ready.set()
            try:
                assert wait_until(lambda: waiting), handle.status()
            finally:
                handle.stop()
        assert waiting == [True], waiting
        assert [r["rejection_reason"] for r in store.evaluations()] == ["evaluate_exception"]
        store.close()


def _standard_descriptors():
    """How many of the standard descriptors 0, 1 and 2 are open in a row
    from 0: a limit under which no descriptor that another thread closes can
    free a place."""
    taken = {int(n) for n in os.listdir("/proc/self/fd")}
    return next(fd for fd in range(4) if fd not in taken or fd == 3)


# The sanitizer runtime probes memory through a pipe of its own: out of
# descriptors, its checks of the package's code fail, whatever that code does.
def _descriptors(*rest):
    """A case of the process out of descriptors."""
    return pytest.param("descriptors", *rest, marks=[
        pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd"),
        pytest.mark.skipif(os.environ.get("BRINDLECAP_SANITIZE") == "1",
                           reason="the sanitizer runtime needs descriptors of its own")])


CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
COUNT = r"( \(\d+ times\))?"
# What each fault's line names.
_NAMED = {"descriptors": "EMFILE: Too many open files",
          "memory-enomem": "ENOMEM: Cannot allocate memory",
          "memory-broken": "the memory check failed: psutil.virtual_memory() failed (RuntimeError)"}


def _machine_fault_run(platform, tmp_path, fault, seconds, template, jobs, give_up=None):
    """A search in a child process (the fault stays in it) whose evaluations
    meet `fault` for `seconds`, or until the search ends with `give_up` as
    its DATA_FAULT_GIVE_UP_SECONDS; what the driver saw."""
    folder = tmp_path / "run"
    folder.mkdir()
    args = [sys.executable, str(Path(__file__).with_name("machine_fault_driver.py")),
            platform.url, str(tmp_path / "data"), fault, str(seconds), template, str(jobs)]
    if give_up is not None:
        args.append(str(give_up))
    # Into files of the child's own: its log may outgrow a pipe's buffer.
    with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
        proc = subprocess.run(args, cwd=folder, env=_child_env(), stdout=out, stderr=err,
                              timeout=DEADLINE)
    out, err = ((folder / name).read_text() for name in ("out", "err"))
    assert proc.returncode == 0 and out.strip(), err[-4000:]
    return json.loads(out.splitlines()[-1]), err


def _failed_on_the_machine(rows):
    """Rows that record a graph as failed on a fault of the machine."""
    return [r for r in rows if r["rejection_reason"] in ("evaluate_exception",
                                                         "evaluate_expression_failed")
            and re.search(r"Too many open files|Cannot allocate memory|psutil\.virtual_memory",
                          r["failure_detail"] or "")]


@pytest.mark.parametrize("fault, template, jobs", [
    # As it was met: the default template at one to three jobs, the soft
    # limit at the lowest free descriptor, for 3 s here (5 s in the field:
    # the wait's pauses and its line are the same at any length, far from
    # its give-up).
    _descriptors("genetic", 1),
    _descriptors("genetic", 2),
    _descriptors("genetic", 3),
    _descriptors("passing", 2),
    ("memory-enomem", "passing", 2),
    ("memory-broken", "passing", 2),
])
def test_a_fault_of_the_machine_under_the_evaluations_is_waited_out_and_costs_no_graph(
        platform, tmp_path, fault, template, jobs):
    seen, log = _machine_fault_run(platform, tmp_path, fault, 3, template, jobs)
    rows = seen["rows"]
    # No graph is recorded as failed on it: those it stopped waited, and
    # were evaluated once it was over, each once.
    failed = _failed_on_the_machine(rows)
    assert not failed, [(r["rejection_reason"], r["failure_detail"]) for r in failed]
    keys = [run.graph_key(json.loads(r["graph"])) for r in rows]
    assert len(keys) == len(set(keys)), rows
    if template == "passing":
        # The graphs proposed while it lasted all passed once it was over.
        assert set(seen["graphs"]) <= {k for k, r in zip(keys, rows) if r["passed"]}, rows
    else:
        assert len(rows) >= seen["rows_at_end_of_fault"] + 20, seen
    # Each evaluated graph counted once, with its record; the search did not
    # end on it. (The default template is stopped while it evaluates: a
    # pass whose record the stop forestalls has none, and is not counted.)
    assert seen["running"] and seen["total_evaluated"] == len(rows), seen
    # One line names it while it lasts, counted at each graph it stops, with
    # the time it ends the search after and the code it would end with; once
    # it is over the line says so.
    code = "BACKGROUND_TASK_FAILED" if fault == "descriptors" else "OUT_OF_MEMORY"
    lines = [[e for e in errors if e.startswith("Evaluation f")] for errors in seen["during"]]
    assert all(len(named) <= 1 for named in lines), seen["during"]
    during = next((named for named in lines if named), [""])
    assert re.fullmatch(
        rf"Evaluation failed on an error of the system: {re.escape(_NAMED[fault])} \(since "
        rf"{CLOCK}\); the search waits and evaluates the candidates it stopped again, or ends "
        rf"with {code} once it has lasted 600 s{COUNT}", during[0]), seen["during"]
    after = [e for e in seen["errors"] if e.startswith("Evaluation f")]
    assert len(after) == 1 and re.fullmatch(
        rf"Evaluation fault of the system over at {CLOCK}, the candidates it stopped are "
        rf"evaluated: {re.escape(_NAMED[fault])}{COUNT}", after[0]), seen["errors"]
    # No damage of the agent's data was taken for it.
    assert not [e for e in sum(seen["during"], seen["errors"])
                if e.startswith(("Agent data fault", "AGENT_DATA"))], seen
    assert log.count("Evaluation failed on an error of the system: ") == 1, log[-4000:]


@pytest.mark.parametrize("fault, code, advice, message", [
    _descriptors("BACKGROUND_TASK_FAILED",
                 "The process ran out of file descriptors (EMFILE): raise its open-file limit "
                 "(ulimit -n) or lower n_jobs, then restart the search.",
                 "The search's background work failed and the search stopped."),
    ("memory-enomem", "OUT_OF_MEMORY",
     "The system ran out of memory (ENOMEM): free memory or lower n_jobs (now 2), then restart "
     "the search.", "There is not enough free memory to run a search."),
    # The check that could not read the memory never found too little of it.
    ("memory-broken", "OUT_OF_MEMORY",
     "The search could not read the system's free memory (psutil.virtual_memory() failed): "
     "restart the search once it can.",
     "The search could not read the system's free memory, so it could not tell whether there "
     "is enough to go on."),
])
def test_a_fault_of_the_machine_that_outlasts_the_wait_ends_the_search_with_its_code(
        platform, tmp_path, fault, code, advice, message):
    give_up = 2
    seen, log = _machine_fault_run(platform, tmp_path, fault, 0, "passing", 2, give_up=give_up)
    error = seen.get("error")
    assert error and (error["code"], error["advice"], error["message"]) == (
        code, advice, message), seen
    assert error["description"] == message, error
    ended = [e for e in error["errors"] if e.startswith(code + ": ")]
    # For the wait it gave up at least (it ends at its first look past it).
    lasted = re.fullmatch(rf"{code}: Evaluation failed on an error of the system for (\d+) s: "
                          rf"{re.escape(_NAMED[fault])}; the search has ended", ended[0] if ended else "")
    assert len(ended) == 1 and lasted and int(lasted.group(1)) >= give_up, error["errors"]
    # The graphs it stopped have no record: only the first verdict, from
    # before the fault, is in the store.
    assert len(seen["rows"]) == 1 and seen["rows"][0]["passed"], seen["rows"]
    # The error carries the search's last status: its era, the time it ran,
    # the pass it found, and only the graph that has its record counted;
    # the same once the search is stopped.
    before = seen["status_before"]
    for status in (seen["error_status"], seen["error_status_after_stop"]):
        assert status["era"] == before["era"] != "", (status, before)
        assert status["elapsed_seconds"] >= before["elapsed_seconds"] + give_up, (status, before)
        assert status["total_found"] == before["total_found"] >= 1, (status, before)
        assert status["total_evaluated"] == len(seen["rows"]), (status, seen["rows"])
        assert (status["running"], status["error_code"]) == (False, code), status
    # Its end is announced, whatever the process could no longer open.
    fatal = [e for e in seen["events"] if e["severity"] == "fatal"]
    assert [e["payload"]["code"] for e in fatal] == [code], (seen["events"], log[-3000:])
    assert "callback dispatch failed" not in log, log[-3000:]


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
    failed, served = [], []

    def outcome_of(ctx, graph):
        name = threading.current_thread().name
        if "_lane_" in name and len(failed) < 3:
            failed.append(name)
            raise error("lane trouble")
        if "_lane_" in name and len(failed) == 3:
            served.append(name)
        return real(ctx, graph)

    monkeypatch.setattr(generation_core, "outcome_of", outcome_of)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search("random_weighted", n_jobs=3)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 300), (
                len(store.evaluations()), handle.status())
            # Status counts every evaluation, the lanes' among them: a graph's
            # row is written a moment before the status counts it.
            rows = len(store.evaluations())
            assert wait_until(lambda: handle.status().total_evaluated >= rows), (
                rows, handle.status())
            status = handle.status()
            # The lanes come and go with the template's runs, and belong to
            # whichever worker runs the template then; one that settles a
            # graph after the three failures shows they were replaced (the
            # template may be spent by then, every lane gone with it).
            assert wait_until(lambda: served), (failed, handle.status())
        finally:
            handle.stop()
        assert len(failed) == 3
        lane_errors = [e for e in status.errors if e.startswith("Search lane")]
        assert len(lane_errors) == 1 and f"failed: {error.__name__}: lane trouble" in lane_errors[0]
        assert not [e for e in status.errors if e.startswith("Search template")]
        assert status.running and status.crash_count == 0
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
    # The template runs on the first worker to start it, usually worker 0,
    # and its lanes are named after that worker.
    end = time.monotonic() + 600
    while time.monotonic() < end:
        lanes = sorted(t.name for t in threading.enumerate() if "_lane_" in t.name)
        runners = {name.rsplit("_lane_", 1)[0] for name in lanes}
        if len(lanes) == 2 and len(runners) == 1 and handle.status().total_evaluated > 5:
            break
        time.sleep(0.01)
    print("lanes", [name.rsplit("_", 2)[-2] + "_" + name.rsplit("_", 1)[-1] for name in lanes],
          "of", sorted(runners), flush=True)
    print("status", handle.status(), flush=True)
    sys.exit(7)
""")


def _child_env():
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.mark.many_children
def test_the_process_exits_cleanly_with_its_lanes_busy(platform, tmp_path):
    # Each child writes into files of its own: a pipe that the test read only
    # after the child before it had ended would fill, and stop a child's
    # threads on their next log line.
    def start(folder):
        folder.mkdir()
        with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
            return subprocess.Popen([sys.executable, "-c", CHILD, platform.url, str(folder / "data"), "exit"],
                                    cwd=folder, env=_child_env(), stdout=out, stderr=err)

    folders = [tmp_path / f"run{i}" for i in range(3)]
    procs = []
    for folder, proc in zip(folders, two_at_a_time(functools.partial(start, folder) for folder in folders)):
        proc.wait(timeout=DEADLINE)
        procs.append((folder, proc))
    for folder, proc in procs:
        out, err = ((folder / name).read_text() for name in ("out", "err"))
        assert proc.returncode == 7, err[-3000:]
        assert re.fullmatch(r"lanes \['lane_1', 'lane_2'\] of \['worker_\d+'\]",
                            out.splitlines()[0]), out + err[-6000:]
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
                          capture_output=True, text=True, timeout=DEADLINE)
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
    end = time.monotonic() + 600
    while time.monotonic() < end and handle.status().total_evaluated < 5:
        time.sleep(0.05)
    time.sleep(1.0)
    print(json.dumps(handle.status().errors), flush=True)
    handle.stop()
""")


def test_a_search_over_a_runtime_without_its_batch_orchestrator_says_so_once(platform, tmp_path):
    proc = subprocess.run([sys.executable, "-c", WITHOUT_ORCHESTRATOR, platform.url,
                           str(tmp_path / "data"), os.path.dirname(__file__)], cwd=tmp_path,
                          env=_child_env(), capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0, proc.stderr[-3000:]
    errors = json.loads(proc.stdout.splitlines()[-1])
    said = [e for e in errors if e.startswith("Search cannot evaluate")]
    assert len(said) == 1, errors


def _open_under_no_descriptor(refusal, db_path):
    """What a store's write meets that opens a file while the process has no
    descriptor left: the system's own EMFILE, or SQLite's refusal to open
    the store ("unable to open database file", which names no errno). The
    limit is lifted again before the error leaves, as when another thread
    closes a descriptor (a socket) just after: one is free by the time the
    search judges the error."""
    import resource
    import sqlite3

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Below every descriptor but the standard three, so that one another
    # thread closes meanwhile (the platform's sockets come and go) cannot let
    # this open through.
    resource.setrlimit(resource.RLIMIT_NOFILE, (_standard_descriptors(), hard))
    try:
        if refusal == "emfile":
            os.close(os.open(os.devnull, os.O_RDONLY))
        else:
            sqlite3.connect(f"file:{db_path}?mode=rw", uri=True).close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def _records_refused_while_set(agent, refuse):
    """Makes each record of an evaluation meet `refuse()` first while the
    event returned is set; what the refusals raised (an errno, SQLite's
    words) is kept in the list returned. `del agent.tracker.record_signal_evaluation`
    undoes it."""
    import sqlite3

    refusing, met = threading.Event(), []
    real = agent.tracker.record_signal_evaluation

    def record(*args, **kwargs):
        if refusing.is_set():
            try:
                refuse()
            except OSError as exc:
                met.append(exc.errno)
                raise
            except sqlite3.OperationalError as exc:
                met.append(str(exc))
                raise
        return real(*args, **kwargs)

    agent.tracker.record_signal_evaluation = record
    return refusing, met


def _search_past_its_first_verdict(store, graphs):
    """A search at two jobs of the planted graph, two proposals held until
    the event returned is set, then `graphs`; returned once the planted
    graph's verdict is kept."""
    placed = threading.Event()

    def hold():
        placed.wait(30)

    handle = templates.search(run.Proposals([run.PLANTED, hold, hold] + graphs), n_jobs=2)
    try:
        assert wait_until(lambda: len(_verdicts(store)) == 1), handle.status()
    except BaseException:
        placed.set()
        handle.stop()
        raise
    return handle, placed


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.skipif(os.environ.get("BRINDLECAP_SANITIZE") == "1",
                    reason="the sanitizer runtime needs descriptors of its own")
@pytest.mark.parametrize("refusal", ["emfile", "sqlite-cannot-open"])
def test_a_store_write_out_of_descriptors_is_named_and_waited_out(platform, tmp_path, refusal):
    # The store's write meets the process out of descriptors for two
    # seconds, at two jobs: the search names it, waits and writes again, and
    # goes on; no graph loses its record and the search does not end on it.
    # SQLite's own refusal says no more than "unable to open database file",
    # and a descriptor is free again by the time it is judged: the store is
    # there and may be opened, so it is the shortage all the same.
    graphs = [run.passing(i) for i in range(1, 9)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        db_path = agent.tracker._db_path
        exhausted, failed = _records_refused_while_set(
            agent, lambda: _open_under_no_descriptor(refusal, db_path))
        try:
            handle, placed = _search_past_its_first_verdict(store, graphs)
            try:
                exhausted.set()
                placed.set()
                # Two seconds from the first write that met it.
                assert wait_until(lambda: failed), handle.status()
                time.sleep(2.0)
                during = handle.status()
                exhausted.clear()
                recorded = wait_until(lambda: len(_verdicts(store)) == 1 + len(graphs))
                status = handle.status()  # raises SearchError had the search ended
            finally:
                handle.stop()
        finally:
            del agent.tracker.record_signal_evaluation
        assert recorded, _verdicts(store)
        assert set(failed) == ({errno.EMFILE} if refusal == "emfile"
                               else {"unable to open database file"}), failed
        assert status.running and status.error_code is None, status
        # One line for the cause, counted while it repeats; once the writes
        # go through again it says the fault is over, and when.
        named = [e for e in during.errors if e.startswith("Tracking store write")]
        assert len(named) == 1 and re.fullmatch(
            r"Tracking store write failed on an error of the system: EMFILE: Too many open "
            r"files; the search waits and writes it again( \(\d+ times\))?", named[0]), during.errors
        named = [e for e in status.errors if e.startswith("Tracking store write")]
        assert len(named) == 1 and re.fullmatch(
            r"Tracking store write fault over at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, the writes go "
            r"through again: EMFILE: Too many open files( \(\d+ times\))?", named[0]), status.errors
        # Each graph has its one record: none was lost or written twice. (An
        # evaluation on the other worker may meet the limit in those moments
        # too, and be recorded as that failure.)
        verdicts = _verdicts(store)
        assert all(len(verdicts[graph_key(g)]) == 1 for g in graphs), verdicts
        store.close()


@pytest.mark.parametrize("damage, said", [
    ("gone", "is gone"),
    ("a-folder-in-its-place", "is not a regular file"),
])
def test_a_store_that_sqlite_cannot_open_because_it_is_gone_ends_the_search_naming_it(
        platform, tmp_path, damage, said):
    import sqlite3

    # The store's file is taken away while the search runs (another folder
    # in its place, or nothing), and SQLite cannot open it: no shortage of
    # anything, and no wait mends it. The search ends on it at once, naming
    # the store and what became of it; it does not wait it out. (The check
    # of the store's path against the file it has open would end it too, in
    # words of its own, test_search_store_and_replacement.py: set aside here,
    # so that SQLite's refusal is what the search judges.)
    graphs = [run.passing(i) for i in range(1, 4)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        db_path = agent.tracker._db_path
        moved = db_path + ".kept"
        damaged, refused = _records_refused_while_set(
            agent, lambda: sqlite3.connect(f"file:{db_path}?mode=rw", uri=True).close())
        agent.tracker.store_gone = lambda: None
        try:
            handle, placed = _search_past_its_first_verdict(store, graphs)
            try:
                with handle._tracker_write_lock:
                    os.rename(db_path, moved)
                    if damage == "a-folder-in-its-place":
                        os.mkdir(db_path)
                damaged.set()
                placed.set()
                error = None
                end = time.monotonic() + DEADLINE
                while error is None and time.monotonic() < end:
                    try:
                        handle.status()
                    except L.SearchError as exc:
                        error = exc
                    time.sleep(0.05)
            finally:
                handle.stop()
                damaged.clear()
                if os.path.isdir(db_path):
                    os.rmdir(db_path)
                os.rename(moved, db_path)
        finally:
            del agent.tracker.record_signal_evaluation
            del agent.tracker.store_gone
        assert error is not None and error.error_code == "DATABASE_WRITE_FAILED", handle
        assert refused and set(refused) == {"unable to open database file"}, refused
        assert error.recovery_advice == ("Run get_db_info() to check database state. Consider "
                                         "restarting the search.")
        ended = [e for e in error.status.errors if e.startswith("DATABASE_WRITE_FAILED: ")]
        # (Each worker whose write meets it may end the search so.)
        assert ended and set(ended) == {
            f"DATABASE_WRITE_FAILED: Database write failed after retry: unable to open database "
            f"file: the tracking store {db_path!r} {said}"}, error.status.errors
        # Not taken for a fault of the machine: no wait was said, none named.
        assert not [e for e in error.status.errors
                    if "error of the system" in e or "EMFILE" in e], error.status.errors
        store.close()


# ------------------------------------------------ the manifest under the sends

def _sent(platform, agent):
    """The POSTs of signal submissions the platform answered, by status, of
    every test on this platform so far."""
    return [e.get("status") for e in platform.admin.log()
            if e["method"] == "POST" and e["path"] == "/signals"]


def _held_with_the_send_due(handle, store):
    """Whether the sends are held (or the search has ended), the send that
    failed on the platform's side made due again at once meanwhile: the
    back-off's length is not what is looked at, the manifest broken by
    then is."""
    run.short_waits(handle)
    run.retries_due(store)
    try:
        return any(e.startswith("Sends held") for e in handle.status().errors)
    except L.SearchError:
        return True


def test_a_send_due_while_the_manifest_is_broken_is_held_and_sent_once_it_is_whole(
        platform, tmp_path):
    graphs = [run.passing(i) for i in range(1, 4)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        broken = _Broken(path, "removed")
        # The first send fails on the platform's side and is due again after
        # the back-off: by then the manifest is gone.
        earlier = len(_sent(platform, agent))
        platform.admin.fault("/signals", "status", method="POST", times=1)
        first = threading.Event()
        handle = templates.search(run.Proposals(graphs[:1] + [first.wait] + graphs[1:]), n_jobs=1)
        held = []
        try:
            assert wait_until(lambda: _sent(platform, agent)[earlier:]), \
                handle.status()
            with broken.kept(platform, agent):
                assert wait_until(lambda: _held_with_the_send_due(handle, store)), handle.status()
                held = [e for e in handle.status().errors if e.startswith("Sends held")]
                time.sleep(1.0)  # a few more sends held meanwhile
            first.set()
            keys = {graph_key(g) for g in graphs}
            assert wait_until(lambda: len(store.statuses()) == len(graphs)), \
                (handle.status(), store.statuses())
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    assert keys == {k for k, v in verdicts.items() if None in v}, verdicts
    # Every pass reached the platform, none refused for want of the manifest.
    assert 403 not in _sent(platform, agent)[earlier:], platform.admin.log()
    assert not [e for e in status.errors if "resync_required" in e], status.errors
    assert len(held) == 1 and re.fullmatch(
        rf"Sends held: synced file 'manifest.json' is missing at path {re.escape(str(path))} "
        rf"\(since {CLOCK}\); the passes are sent once the sync has made it whole{COUNT}",
        held[0]), held
    over = [e for e in status.errors if e.startswith("Sends held")]
    assert len(over) == 1 and re.fullmatch(
        rf"Sends held over at {CLOCK}, the synced manifest whole again: synced file "
        rf"'manifest.json' is missing at path .*; the held passes are sent{COUNT}", over[0]), over


def test_a_send_held_by_a_folder_in_the_manifest_s_place_ends_the_search_naming_it(
        platform, tmp_path, monkeypatch):
    """The manifest is replaced by a folder of its name while a pass waits
    to be sent again (its first send answered 503), and no evaluation runs
    meanwhile: the send is held until the give-up, and the search ends on
    the advice to remove that folder, which no sync removes."""
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 4.0)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        broken = _Broken(path, "folder")
        earlier = len(_sent(platform, agent))
        platform.admin.fault("/signals", "status", method="POST", times=1)
        idle = threading.Event()
        handle = templates.search(run.Proposals([run.passing(1), idle.wait]), n_jobs=1)
        try:
            assert wait_until(lambda: _sent(platform, agent)[earlier:]), \
                handle.status()
            with broken.kept(platform, agent):
                assert wait_until(lambda: _held_with_the_send_due(handle, store)), handle.status()
                error = run.search_error(handle, interval=0.05)
                assert error is not None, handle.status()
        finally:
            idle.set()
            handle.stop()
        store.close()
    assert error.error_code == "AGENT_DATA_DAMAGED", error
    assert error.recovery_advice == (f"Remove the folder {path} (the sync writes a file there), "
                                     f"then run search() after data sync completes.")
    ended = [e for e in error.status.errors if e.startswith("AGENT_DATA_DAMAGED")]
    assert len(ended) == 1 and re.fullmatch(
        rf"AGENT_DATA_DAMAGED: Agent data file 'manifest.json' stayed damaged for \d+ s "
        rf"\(Synced file 'manifest.json' is a folder at path {re.escape(str(path))}, where the "
        rf"sync writes its manifest: .*\); the search has ended", ended[0]), error.status.errors
    # Ended by the held send, not by an evaluation that met the fault.
    assert "evaluation failed" not in ended[0], ended
    # Held, not sent: the platform saw the first send only.
    assert _sent(platform, agent)[earlier:] == [503], platform.admin.log()


def test_a_pass_refused_as_sent_without_the_manifest_is_sent_again_after_the_sync(
        platform, tmp_path, monkeypatch):
    graphs = [run.passing(i) for i in range(1, 3)]
    real_send = templates._submit_signal_payload
    stripped = []

    def send_first_without_the_manifest(payload):
        # The first send goes out as one made while the manifest was gone:
        # without its fields, the send step finding none to add.
        if stripped:
            return real_send(payload)
        stripped.append(payload.get("eval_id"))
        for name in L._CLIENT_MANIFEST_FIELDS:
            payload.pop(name, None)
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(L, "_ensure_submission_client_manifest", lambda *a, **k: False)
            return real_send(payload)

    monkeypatch.setattr(templates, "_submit_signal_payload", send_first_without_the_manifest)
    earlier = len(_sent(platform, None))
    taken = len(platform.admin.submissions())
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(lambda: len(store.statuses()) == len(graphs)), \
                (handle.status(), store.statuses(), platform.admin.log()[-5:])
            status = handle.status()
        finally:
            handle.stop()
        store.close()
    answers = _sent(platform, agent)[earlier:]
    # Refused once as sent without the manifest, then sent again and taken.
    assert answers.count(403) == 1 and len(answers) == len(graphs) + 1, answers
    assert len(platform.admin.submissions()) - taken == len(graphs)
    assert not [e for e in status.errors if "resync_required" in e], status.errors
