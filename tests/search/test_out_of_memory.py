"""Out of memory under a search's evaluations: a MemoryError that every graph
meets for a while is the machine's, waited out as the other faults of the
machine are (one counted line, then "over"), and costs no graph; a graph that
runs out of memory again while the other graphs are evaluated needs more
than it is given, and has its own verdict, saying so. Through `search()` with
its own threads against the loopback platform (the tiny era); the allocation
that fails is the evaluator's own call, made to raise the kernels' own error.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("out-of-memory-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
COUNT = r"( \(\d+ times\))?"
KERNEL = "latitudinal_rank_688068 batch allocation failed"
NAMED = f"MemoryError: {KERNEL}"
# A graph over a feature no other graph of these tests reads: the one that
# needs more memory than it is given.
GREEDY = run.rank_of("noise")


@contextlib.contextmanager
def allocations_fail(agent, step, when, wrapped=False):
    """The evaluator's `step` ("evaluate_expression" or "run_backtest") raises
    the kernel's MemoryError for every typed graph `when` holds true of
    (`wrapped`: an error of its own raised from it, as a layer that words
    its failures its own way would)."""
    cls = type(agent.runtime.evaluator)
    real = getattr(cls, step)

    def failing(self, graph, *args, **kwargs):
        if when(graph):
            if wrapped:
                raise RuntimeError("batch evaluation failed") from MemoryError(KERNEL)
            raise MemoryError(KERNEL)
        return real(self, graph, *args, **kwargs)

    setattr(cls, step, failing)
    try:
        yield
    finally:
        setattr(cls, step, real)


def _greedy(graph):
    return "'noise'" in repr(graph)


def _memory_rows(rows):
    return [r for r in rows if re.search(r"MemoryError|out of memory", r["failure_detail"] or "")]


def _keys(rows):
    return [run.graph_key(json.loads(r["graph"])) for r in rows]


def _evaluation_lines(errors):
    return [e for e in errors if e.startswith("Evaluation f")]


@pytest.mark.parametrize("template, jobs, wrapped", [
    ("passing", 2, False), ("passing", 1, False), ("genetic", 2, False), ("passing", 2, True)])
def test_memory_short_for_2_s_costs_no_graph_and_is_one_counted_line_then_over(
        platform, tmp_path, template, jobs, wrapped):
    graphs = [run.passing(i) for i in range(1, 13)]
    short = threading.Event()
    placed = threading.Event()

    def proposals(ctx):
        yield run.PLANTED
        placed.wait(120)
        yield from graphs

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with allocations_fail(agent, "evaluate_expression", lambda g: short.is_set(), wrapped):
            handle = templates.search("genetic" if template == "genetic" else proposals,
                                      n_jobs=jobs)
            try:
                assert wait_until(lambda: store.evaluations()), handle.status()
                short.set()
                placed.set()
                # While it lasts: its one line, counting the graphs it stops.
                seen = []
                began = time.monotonic()
                while time.monotonic() < began + 2.0:
                    seen.append(_evaluation_lines(handle.status().errors))
                    time.sleep(0.2)
                assert wait_until(lambda: _evaluation_lines(handle.status().errors))
                seen.append(_evaluation_lines(handle.status().errors))
                before = len(store.evaluations())
                short.clear()
                if template == "genetic":
                    assert wait_until(lambda: len(store.evaluations()) >= before + 20), handle.status()
                else:
                    keys = {run.graph_key(g) for g in graphs}
                    assert wait_until(lambda: keys <= set(_keys(store.evaluations()))), handle.status()
                status = handle.status()
            finally:
                handle.stop()
        rows = store.evaluations()
        store.close()
    # No graph was recorded as failed on it; each was judged once.
    assert not _memory_rows(rows), _memory_rows(rows)
    keys = _keys(rows)
    assert len(keys) == len(set(keys)), rows
    if template == "passing":
        passed = {k for k, r in zip(keys, rows) if r["passed"]}
        assert {run.graph_key(g) for g in graphs} <= passed, rows
    assert status.running
    assert all(len(lines) <= 1 for lines in seen), seen
    for (line,) in filter(None, seen):
        assert re.fullmatch(
            rf"Evaluation failed on an error of the system: {re.escape(NAMED)} \(since "
            rf"{CLOCK}\); the search waits and evaluates the candidates it stopped again, or "
            rf"ends with OUT_OF_MEMORY once it has lasted 600 s{COUNT}", line), seen
    after = _evaluation_lines(status.errors)
    assert len(after) == 1 and re.fullmatch(
        rf"Evaluation fault of the system over at {CLOCK}, the candidates it stopped are "
        rf"evaluated: {re.escape(NAMED)}{COUNT}", after[0]), status.errors
    assert not [e for e in status.errors if e.startswith("A candidate ran out of memory")]


# The greedy graph after a graph went through, or as the first of all, the
# next graph held back until the wait has begun (the other workers then
# tell, no graph having gone through before it; on one job, the worker's
# own next graph, tried while the greedy one is set aside).
@pytest.mark.parametrize("step, reason, jobs, first", [
    ("evaluate_expression", "evaluate_expression_failed", 1, False),
    ("evaluate_expression", "evaluate_expression_failed", 2, False),
    ("evaluate_expression", "evaluate_expression_failed", 3, False),
    ("evaluate_expression", "evaluate_expression_failed", 2, True),
    # The first graph of all on one job: set aside while the next is tried.
    ("evaluate_expression", "evaluate_expression_failed", 1, True),
    ("run_backtest", f"backtest_failed: {KERNEL}", 1, True),
    ("run_backtest", f"backtest_failed: {KERNEL}", 2, False),
])
def test_a_graph_that_always_runs_out_of_memory_while_others_evaluate_has_its_own_verdict(
        platform, tmp_path, step, reason, jobs, first):
    graphs = [run.passing(i) for i in range(1, 9)]
    handles = []

    def waiting():
        assert wait_until(lambda: handles and handles[0]._data_fault is not None)

    order = [GREEDY, waiting, run.PLANTED] if first else [run.PLANTED, GREEDY]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with allocations_fail(agent, step, _greedy):
            handle = templates.search(run.Proposals(order + graphs), n_jobs=jobs)
            handles.append(handle)
            try:
                keys = {run.graph_key(g) for g in [GREEDY] + graphs}
                assert wait_until(lambda: keys <= set(_keys(store.evaluations()))), handle.status()
                status = handle.status()
            finally:
                handle.stop()
        rows = store.evaluations()
        store.close()
    keys = _keys(rows)
    assert len(keys) == len(set(keys)), rows
    # Every other graph passed; the search goes on.
    passed = {k for k, r in zip(keys, rows) if r["passed"]}
    assert {run.graph_key(g) for g in graphs} <= passed, rows
    assert status.running
    # The greedy graph's one record is the failure of the step it failed in,
    # its detail saying that it ran out of memory.
    (greedy,) = [r for k, r in zip(keys, rows) if k == run.graph_key(GREEDY)]
    assert not greedy["passed"] and greedy["rejection_reason"] == reason, greedy
    detail = greedy["failure_detail"]
    if step == "evaluate_expression":
        assert greedy["failure_reason"] == reason
        assert detail.startswith(NAMED + "; "), detail
    else:
        assert greedy["failure_reason"] == reason and detail.startswith(reason + "; "), detail
    assert detail.endswith("the graph ran out of memory again on its retry while other graphs "
                           "were evaluated"), detail
    # The status says so; the wait it began is over.
    assert [e for e in status.errors if e.startswith("A candidate ran out of memory")] == [
        "A candidate ran out of memory again while others were evaluated, and is recorded as "
        f"failed: {NAMED}"], status.errors
    assert all(e.startswith("Evaluation fault of the system over at ")
               for e in _evaluation_lines(status.errors)), status.errors


# What the system reports available as the search ends, the jobs, and what
# the end then advises: freeing memory only where it is short, lowering
# n_jobs only where there are several.
@pytest.mark.parametrize("available_gb, jobs, advice", [
    (12.0, 2, "the system reports 12.0 GB available, so a limit on the process's memory "
              "(ulimit -v, a container's or cgroup's limit) or candidates that need more than it "
              "allows are the likely cause: raise the limit or have the template propose smaller "
              "graphs, or lower n_jobs (now 2), then restart the search."),
    (0.5, 1, "free memory, then restart the search."),
    (0.5, 3, "free memory or lower n_jobs (now 3), then restart the search."),
])
def test_memory_short_past_the_wait_ends_the_search_with_out_of_memory(
        platform, tmp_path, monkeypatch, available_gb, jobs, advice):
    import psutil

    give_up = 1
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", float(give_up))
    real = psutil.virtual_memory

    def reported():
        return real()._replace(available=int(available_gb * 2 ** 30))

    graphs = [run.passing(i) for i in range(1, 5)]
    short = threading.Event()

    def proposals(ctx):
        yield run.PLANTED
        short.wait(120)
        yield from graphs

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        with allocations_fail(agent, "evaluate_expression", lambda g: short.is_set()):
            handle = templates.search(proposals, n_jobs=jobs)
            try:
                assert wait_until(lambda: store.evaluations()), handle.status()
                # (Read by the search's end only: every evaluation fails first.)
                monkeypatch.setattr(psutil, "virtual_memory", reported)
                short.set()

                def ended():
                    try:
                        handle.status()
                    except L.SearchError:
                        return True
                    return False

                assert wait_until(ended)
            finally:
                handle.stop()
            with pytest.raises(L.SearchError) as caught:
                handle.status()
        rows = store.evaluations()
        store.close()
    error = caught.value
    assert (error.error_code, error.recovery_advice) == (
        "OUT_OF_MEMORY", "The candidates ran out of memory (MemoryError): " + advice)
    # What it saw: every candidate it tried ran out of memory for the wait it
    # gave up (give_up s at least: it ends at its first look past them), and
    # the memory the system reported then.
    saw = re.fullmatch(
        r"Every candidate the search tried ran out of memory \(MemoryError\) for (\d+) s "
        rf"\(\d+ candidates?, none went through\), while the system reported {available_gb:.1f} GB "
        r"of memory available\.", str(error))
    assert saw and int(saw.group(1)) >= give_up, str(error)
    ended = [e for e in handle._errors if e.startswith("OUT_OF_MEMORY: ")]
    assert ended == [
        f"OUT_OF_MEMORY: Evaluation failed on an error of the system for {saw.group(1)} s: "
        f"{NAMED}; the search has ended"], handle._errors
    # The graphs it stopped have no record: only the first verdict is kept.
    assert len(rows) == 1 and rows[0]["passed"], rows


def test_the_memory_check_set_to_0_reads_no_memory_at_all(monkeypatch):
    # Off, the check does not read the memory: a read that fails cannot stop
    # a search from starting.
    import psutil

    read = []

    def broken():
        read.append(1)
        raise RuntimeError("psutil.virtual_memory() failed")

    monkeypatch.setattr(psutil, "virtual_memory", broken)
    monkeypatch.setenv("BRINDLECAP_SEARCH_MEMORY_GB", "0")
    assert L._check_memory() is None
    assert read == []
    # On, the read is the check's, and its failure reaches the caller.
    monkeypatch.setenv("BRINDLECAP_SEARCH_MEMORY_GB", "0.5")
    with pytest.raises(RuntimeError, match=r"psutil\.virtual_memory\(\) failed"):
        L._check_memory()
    assert read == [1]
