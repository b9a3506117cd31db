"""What a template yields that is no graph, or a graph that the tracking
store could not hold, through `search()` with its own threads against the
loopback platform: each is refused once, recorded as invalid input, and
leaves the data directory fit for every later search of the era."""

from __future__ import annotations

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools import demo  # noqa: E402


platform = run.two_era_platform("bad-candidates-era")


def graph_rows(store):
    return [e for e in store.evaluations() if isinstance(json.loads(e["graph"]), dict)]


# Values a template may yield that are no graph, and a dictionary that looks
# like one but whose child is none: none of them may leave a row that the
# package's templates, reading the era's history, stumble over.
NOT_GRAPHS = [None, "rank(alpha_a)", 7, 2.5, [run.PLANTED]]
BROKEN = {"type": "rotation", "node": demo.RANK, "children": [None]}
# What each refusal says of what was yielded.
NOT_GRAPH_DETAILS = ["The template yielded None, not a graph",
                     "The template yielded a str, not a graph: 'rank(alpha_a)', a graph's canonical text (as "
                     "the store and the README print a graph), which the search does not read back: yield the "
                     "graph itself, the dict {\"type\": \"rotation\", \"node\": \"rank\", \"children\": [...]}",
                     "The template yielded an int, not a graph", "The template yielded a float, not a graph",
                     "The template yielded a list of 1 value, not a graph (a template yields its graphs one at a "
                     "time)"]


@pytest.mark.parametrize("template", [None, "random_weighted"], ids=["default", "random_weighted"])
def test_values_that_are_no_graph_are_refused_and_the_next_search_of_the_era_evaluates(
        platform, tmp_path, template):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        proposals = Proposals([*NOT_GRAPHS, BROKEN])
        first = L.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) == len(NOT_GRAPHS) + 1)
        finally:
            first.stop()
        rows = store.evaluations()
        # No value is stored as if it were a graph: each row of a non-graph
        # holds none, and says it was invalid input.
        assert [(e["graph"], e["passed"], e["rejection_reason"], e["failure_detail"]) for e in rows[:-1]] == [
            ("null", 0, "invalid_input", detail) for detail in NOT_GRAPH_DETAILS]
        assert json.loads(rows[-1]["graph"]) == BROKEN and rows[-1]["passed"] == 0
        assert (rows[-1]["rejection_reason"], rows[-1]["failure_detail"]) == (
            "invalid_input", "Graph node at graph['children'][0] is None, not a dict")

        second = templates.search(template)
        try:
            assert wait_until(lambda: len(graph_rows(store)) >= 10), \
                second.status().errors
            status = second.status()
        finally:
            second.stop()
        assert status.running and status.errors == []
        store.close()


# Graphs that the tracking store could not hold as they stand (a lone
# surrogate in a name or a key, an integer past 64 bits whose text may be
# too long to write, a value that contains itself), each with what its
# refusal records of it: the text escaped, the integer and the loop's edge none.
def _window(n):
    return {"type": "rotation", "node": demo.RANK, "children": [
        {"type": "rotation", "node": run.driver.SMOOTH, "children": [
            demo.feature("alpha_a"), {"type": "int", "node": n, "children": []}]}]}


def _configured(config):
    graph = _window(5)
    graph["children"][0]["config"] = config
    return graph


def _looped_config():
    config = {"window": 5}
    config["again"] = config
    leaf = dict(demo.feature("alpha_a"), config=config)
    return demo.rank(leaf), demo.rank(dict(demo.feature("alpha_a"),
                                           config={"window": 5, "again": None}))


LOOPED, LOOPED_STORED = _looped_config()
UNRECORDABLE = {
    "feature": (demo.rank(demo.feature("alpha_\ud800")),
                demo.rank(demo.feature("alpha_\\ud800")),
                "Graph holds text that is not valid Unicode: 'alpha_\\ud800'"),
    "operator": ({"type": "rotation", "node": "latitudinal_rank_\udfff",
                  "children": [demo.feature("alpha_a")]},
                 {"type": "rotation", "node": "latitudinal_rank_\\udfff",
                  "children": [demo.feature("alpha_a")]},
                 "Graph holds text that is not valid Unicode: 'latitudinal_rank_\\udfff'"),
    # In a config the evaluator reads: a key the copy leaves out is not judged.
    "key": (_configured({"\ud83d": 1}), _configured({"\\ud83d": 1}),
            "Graph holds text that is not valid Unicode: '\\ud83d'"),
    "window": (_window(2 ** 64), _window(None),
               "Graph holds an integer outside the signed 64-bit range: 18446744073709551616"),
    "huge-window": (_window(-10 ** 5000), _window(None),
                    "Graph holds an integer outside the signed 64-bit range (16610 bits)"),
    "looped-config": (LOOPED, LOOPED_STORED, "Graph holds a value that contains itself"),
}


@pytest.mark.parametrize("graph, stored, detail", UNRECORDABLE.values(), ids=UNRECORDABLE.keys())
def test_a_graph_that_cannot_be_recorded_is_refused_at_intake_once(platform, tmp_path, graph,
                                                                   stored, detail):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        proposals = Proposals([run.PLANTED, graph])
        handle = L.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) == 2), handle.status().errors
            assert wait_until(lambda: proposals.finished.is_set())
            # The status answers at once from the store's last count, which
            # the search makes again every round: both rows reach it within
            # a round of their record, not at the moment they are stored.
            assert wait_until(lambda: handle.status().total_evaluated == 2), handle.status()
        finally:
            handle.stop()
        planted, refused = store.evaluations()
        # Recorded once, as invalid input, with its text escaped; never
        # evaluated: the last attempt the data directory saw is the graph before.
        assert (refused["passed"], refused["rejection_reason"], refused["failure_reason"],
                refused["failure_detail"]) == (0, "invalid_input", "invalid_input", detail)
        assert json.loads(refused["graph"]) == stored
        # Counted again at its end: the ended search's count is the store's.
        assert planted["passed"] == 1 and handle.status().total_evaluated == 2
        with open(os.path.join(agent.data_dir, "last-evaluation-attempt.json")) as f:
            assert json.load(f)["graph"] == run.PLANTED
        store.close()
