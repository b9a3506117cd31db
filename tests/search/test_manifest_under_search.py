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
from search_run_support import Store, on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402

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


def _verdicts(store):
    """graph key -> the rejection reasons of its evaluations, oldest first
    (None for a pass)."""
    seen = {}
    for e in store.evaluations():
        seen.setdefault(graph_key(json.loads(e["graph"])), []).append(
            None if e["passed"] else e["rejection_reason"])
    return seen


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

    @contextlib.contextmanager
    def kept(self):
        done = threading.Event()

        def keep():
            while not done.is_set():
                self.renew()
                time.sleep(0.002)

        self.renew()
        thread = threading.Thread(target=keep, daemon=True)
        thread.start()
        try:
            yield
        finally:
            done.set()
            thread.join(10)


def _run_written_over(platform, tmp_path, change, jobs):
    """A search of passing graphs, each proposed once, whose manifest is
    written over by `change` for 5 s while it evaluates. Returns what the
    test reads: the agent's data, the manifest's path and bytes, the status
    lines seen meanwhile, the final status, the verdicts, the graphs."""
    graphs = [run.passing(i) for i in range(1, 30)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / "manifest.json"
        over = _WrittenOver(path, change)
        earlier = len(_posts(platform))
        gate = threading.Event()
        # The first pass is sent before the manifest is touched; the others
        # are scored while it is written over, or after.
        handle = templates.search(run.Proposals(graphs[:1] + [gate.wait] * jobs + graphs[1:]),
                                  n_jobs=jobs)
        seen = []
        try:
            assert wait_until(lambda: store.statuses(), timeout=60), handle.status()
            with over.kept():
                gate.set()
                end = time.monotonic() + 5.0
                while time.monotonic() < end:
                    seen.append([e for e in handle.status().errors if "data fault" in e])
                    time.sleep(0.2)
            # Nothing puts the manifest back but the sync the search asks for.
            assert wait_until(lambda: path.read_bytes() == over.whole, timeout=60), \
                handle.status()
            assert wait_until(lambda: run.settled(store, graphs), timeout=180), \
                (handle.status(), _verdicts(store), store.statuses())
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    return dict(agent=agent, path=path, over=over, seen=seen, status=status, verdicts=verdicts,
                graphs=graphs, answers=_posts(platform)[earlier:])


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
    # None refused for stale data, none discarded.
    assert 403 not in result["answers"], result["answers"]
    status = result["status"]
    assert not [e for e in status.errors if "resync_required" in e], status.errors
    lines = [named_now for named_now in result["seen"] if named_now]
    assert lines and all(len(named_now) == 1 for named_now in lines), result["seen"]
    assert re.fullmatch(rf"Agent data fault: {named} \(since {CLOCK}\); "
                        rf"the candidates it stopped are evaluated again{COUNT}", lines[-1][0]), lines
    faults = [e for e in status.errors if "data fault" in e]
    assert len(faults) == 1 and re.fullmatch(
        rf"Agent data fault over at {CLOCK}, the file whole again: {named} \(since {CLOCK}\); "
        rf"the candidates it stopped are evaluated{COUNT}", faults[0]), status.errors


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_manifest_written_over_with_another_era_is_waited_out_and_no_pass_is_lost(
        platform, tmp_path, jobs):
    result = _run_written_over(platform, tmp_path, lambda m: {**m, "era_number": m["era_number"] + 7},
                               jobs)
    era = json.loads(result["over"].whole)["era_number"]
    path = re.escape(str(result["path"]))
    _waited_out(platform, result, rf"Synced file 'manifest.json' gives era_number {era + 7} at path {path}, "
                        rf"where the search has the data of era {era} open")
    assert result["over"].writes > 1  # the sync put it back, and it was written over again


def test_a_manifest_with_an_empty_file_map_is_waited_out_and_mended_by_the_sync(platform, tmp_path):
    result = _run_written_over(platform, tmp_path, lambda m: {**m, "files": {}}, 3)
    path = re.escape(str(result["path"]))
    _waited_out(platform, result, rf"Synced file 'manifest.json' lists none of the files the search reads "
                        rf"at path {path}")
    assert result["over"].writes > 1
