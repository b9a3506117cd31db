"""What a template yields is taken in once: one bounded read makes the plain
copy that is keyed, evaluated, recorded, submitted and read back from the
store. Through `search()` with its own threads against the loopback platform
(the tiny era), with the platform's submissions and the tracking store as
witnesses; and, for random graphs, the key of a graph against the key of
the text the store keeps of it."""

from __future__ import annotations

import copy
import itertools
import json
import os
import sys
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, wait_until  # noqa: E402,F401

from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("intake-era")

# run.passing(5): rank(mean(alpha_a, 6)), a graph that clears every gate, with
# an operator, a feature leaf and an int literal.
BASE = run.passing(5)


def _mean(g):
    return g["children"][0]


def _feature(g):
    return g["children"][0]["children"][0]


def _window(g):
    return g["children"][0]["children"][1]


def variant(change):
    g = copy.deepcopy(BASE)
    change(g)
    return g


def sent(server, agent):
    """The graphs the platform received from the agent, as sent."""
    with server.state.lock:
        return [s.body["graph"] for s in server.state.submissions.values() if s.address == agent.address]


def status_answers(handle, seconds=2.0):
    """The search's status, asked on a thread of its own: None when it has
    not answered within `seconds`."""
    answered = []
    asker = threading.Thread(target=lambda: answered.append(handle.status()), daemon=True)
    asker.start()
    asker.join(seconds)
    return answered[0] if answered else None


def stopped(handle):
    handle.stop()
    return wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads), timeout=30)


# ------------------------------------------------------------ one graph, one submission


def _config(where, value):
    return lambda g: where(g).__setitem__("config", value)


FALSE_CONFIGS = [{}, [], "", 0, False, 0.0, (), None]

# Items 1 and 2: forms of BASE that the evaluator reads as BASE. Each list is
# yielded as it stands, in one search.
ONE_GRAPH = {
    "seed on the feature leaf": [variant(_config(_feature, {"seed": i})) for i in range(20)],
    "seed on the int literal": [variant(_config(_window, {"seed": i})) for i in range(20)],
    "leaf config empty, then none": [variant(_config(_feature, {})), BASE],
    "operator config empty": [variant(_config(_mean, c)) for c in FALSE_CONFIGS] + [BASE],
    "canonical_id per proposal": [variant(lambda g, i=i: _mean(g).__setitem__("canonical_id", f"mean-{i}"))
                                  for i in range(51)],
}


@pytest.mark.parametrize("proposals", ONE_GRAPH.values(), ids=ONE_GRAPH.keys())
def test_what_the_evaluator_does_not_read_makes_no_graph_of_its_own(platform, tmp_path, proposals):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(run.Proposals(proposals), n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, [BASE]) and len(sent(platform, agent)) >= 1
                              and handle.status().repeats_skipped >= len(proposals) - 1, timeout=90), (
                store.evaluations(), handle.status())
            time.sleep(0.5)
        finally:
            handle.stop()
        # One evaluation, one submission, of the graph as the evaluator reads
        # it: without what it does not read.
        assert sent(platform, agent) == [BASE]
        assert [json.loads(e["graph"]) for e in store.evaluations()] == [BASE]
        store.close()


# Item 3: after a restart on the same store, a pass in any of its forms is
# known: tuples for lists anywhere, a canonical_id of either kind, a config
# that the evaluator does not read holding a tuple.
def _tupled(g):
    out = {k: v for k, v in g.items()}
    if "children" in out:
        out["children"] = tuple(_tupled(c) for c in out["children"])
    return out


FORMS = [
    lambda g: g,
    _tupled,
    lambda g: dict(_tupled(g), children=(dict(_tupled(g)["children"][0], canonical_id=(1, 2)),)),
    lambda g: dict(g, children=[dict(g["children"][0], canonical_id=[1, 2])]),
    lambda g: _with_leaf_config(g, {"seed": (1, [2, (3,)])}),
]


def _with_leaf_config(g, config):
    g = copy.deepcopy(g)
    _feature(g)["config"] = config
    return g


def test_a_restart_on_the_same_store_knows_its_passes_in_tuple_and_list_forms(platform, tmp_path):
    graphs = [run.passing(i) for i in (61, 62, 63, 64, 121, 122, 123, 124)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        first = L.search(run.Proposals([FORMS[1 + i % 4](g) for i, g in enumerate(graphs)]), n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, graphs), timeout=120), (
                store.evaluations(), first.status())
        finally:
            assert stopped(first)
        assert sorted(map(run.graph_key, sent(platform, agent))) == sorted(map(run.graph_key, graphs))
        evaluated = len(store.evaluations())
        assert evaluated == len(graphs)

        # Every form of every graph, in a search that reads the era's passes
        # from the store.
        again = run.Proposals([form(g) for form in FORMS for g in graphs])
        second = L.search(again, n_jobs=2)
        try:
            assert wait_until(lambda: again.finished.is_set()
                              and second.status().repeats_skipped >= len(FORMS) * len(graphs), timeout=60), \
                second.status()
            status = second.status()
        finally:
            assert stopped(second)
        assert len(store.evaluations()) == evaluated and status.repeats_skipped >= len(FORMS) * len(graphs)
        assert len(sent(platform, agent)) == len(graphs)
        store.close()


# ------------------------------------------------------------ refused before anything else


def _root_holding_itself():
    g = copy.deepcopy(BASE)
    g["meta"] = g
    return g


def _root_in_its_children():
    g = {"node": "loop"}
    g["children"] = [g]
    return g


def _list_holding_itself():
    g = [BASE]
    g.append(g)
    return g


def _doubled(depth):
    c = {"leaf": 1}
    for _ in range(depth):
        c = {"a": c, "b": c}
    return c


def _chain(depth):
    g = run.rank_of("alpha_a")
    for _ in range(depth):
        g = {"type": "rotation", "node": run.demo.RANK, "children": [g]}
    return g


def _deep_value(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def _dict_chain(depth):
    v = {}
    for _ in range(depth):
        v = {"next": v}
    return v


CYCLE = "Graph holds a value that contains itself"
VALUES = "Graph holds more than 100000 values, the most a graph may hold"
DEPTH = "Graph is nested deeper than 200 levels of dicts, lists and tuples"
TEXT = "Graph holds more than 1000000 characters of text"
NODES = "GraphStructureError: Node count over 24 exceeds limit 24"

# Items 4 to 7: each graph, its reason and the start of its detail.
REFUSED = {
    # 4: a root that holds itself, the root among its own children, and a list in itself
    "root holds itself": (_root_holding_itself, "invalid_input", CYCLE),
    "root in its children": (_root_in_its_children, "invalid_input",
                             "Graph contains itself: node 'loop' is its own descendant"),
    "list holds itself": (_list_holding_itself, "invalid_input", CYCLE),
    # 5: values shared outside the node structure
    "shared config 20": (lambda: variant(_config(_mean, _doubled(20))), "invalid_input", VALUES),
    "shared config 60": (lambda: variant(_config(_mean, _doubled(60))), "invalid_input", VALUES),
    "shared canonical_id 24": (lambda: variant(lambda g: _mean(g).__setitem__("canonical_id", _doubled(24))),
                               "invalid_input", VALUES),
    "shared node value 40": (lambda: variant(lambda g: _feature(g).__setitem__("node", _doubled(40))),
                             "invalid_input", VALUES),
    "shared root key 22": (lambda: dict(BASE, extra=_doubled(22)), "invalid_input", VALUES),
    "shared children entries 40": (lambda: variant(lambda g: _mean(g)["children"].extend([_doubled(40)] * 2)),
                                   "invalid_input", VALUES),
    # 6: one huge graph
    "200 MB feature name": (lambda: run.rank_of("x" * 200_000_000), "invalid_input", TEXT),
    "dict chain of 10**6 levels": (lambda: variant(_config(_mean, _dict_chain(10 ** 6))), "invalid_input", DEPTH),
    "10**6-node chain": (lambda: _chain(10 ** 6), "evaluate_expression_failed", NODES),
    "200,000-deep value": (lambda: variant(_config(_feature, _deep_value(200_000))), "invalid_input", DEPTH),
    # 7: a key the store cannot keep
    "leaf config with an int key": (lambda: variant(_config(_feature, {"a": 1, 2: 3})), "invalid_input",
                                    "Graph holds a dict key that is not text: 2 at "
                                    "graph['children'][0]['children'][0]['config']"),
}


@pytest.mark.parametrize("make, reason, detail", REFUSED.values(), ids=REFUSED.keys())
def test_a_graph_past_a_bound_or_holding_itself_is_refused_once_each_time_and_the_search_answers(
        platform, tmp_path, make, reason, detail):
    bad = make()
    runs = itertools.count()

    def template(ctx):
        # The bad graph on every run, the passing graph on the first.
        yield bad
        if next(runs) == 0:
            yield BASE

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(template, n_jobs=2)
        try:
            assert wait_until(lambda: run.settled(store, [BASE]) and len(store.evaluations()) >= 4,
                              timeout=90), handle.status()
            # The status answers within its bound while the workers take the
            # graph again and again.
            for _ in range(5):
                answered = status_answers(handle)
                assert answered is not None and answered.running, "status() did not answer within 2 s"
                time.sleep(0.1)
        finally:
            assert stopped(handle), "stop() did not end the search"
        assert not handle.status().running
        evaluations = store.evaluations()
        refused = [e for e in evaluations if not e["passed"]]
        assert [json.loads(e["graph"]) for e in evaluations if e["passed"]] == [BASE]
        # One record a proposal, each the same refusal, cut so the store holds it.
        assert refused and all((e["rejection_reason"], e["failure_reason"]) == (reason, reason)
                               and e["failure_detail"].startswith(detail) for e in refused), refused[:1]
        assert all(len(e["graph"]) < 200_000 for e in refused)
        assert handle.status().total_evaluated == len(evaluations)
        store.close()


def test_a_refused_graph_records_what_the_store_can_hold_of_it():
    # The node count: the graph up to its first nodes, the limit and one more.
    copy_, key, reason, detail, recorded = L._graph_intake(_chain(10 ** 5), 24)
    assert (copy_, key, reason) == (None, None, "evaluate_expression_failed")
    nodes, stack = 0, [recorded]
    while stack:
        node = stack.pop()
        nodes += 1
        stack.extend(node["children"])
    assert nodes == 25
    # A cycle's closing edge as None, a long text cut, what the store cannot keep as None.
    g = copy.deepcopy(BASE)
    g["children"][0]["config"] = {"again": None, "name": "y" * 5000, "big": 2 ** 70,
                                  "nan": float("nan"), 3: "three"}
    g["children"][0]["config"]["again"] = g
    *_, recorded = L._graph_intake(g)
    config = recorded["children"][0]["config"]
    assert config == {"again": None, "name": "y" * 1000 + "...", "big": None, "nan": None, "3": "three"}
    json.dumps(recorded, allow_nan=False)


def _shared_pairs(levels):
    # Each level holds the one below twice: 2 ** (levels + 1) - 1 nodes as a tree.
    g = run.rank_of("alpha_a")
    for _ in range(levels):
        g = {"type": "reduction", "node": "sum", "children": [g, g]}
    return g


SHARED_NOTE = " (each use of a node shared by several parents counted; recorded up to its first 25 nodes)"


@pytest.mark.parametrize("graph, detail", [
    # A tree past the limit is named by its count, as the evaluator names it.
    (_chain(27), "GraphStructureError: Node count 29 exceeds limit 24"),
    # Shared nodes counted at each use, and said so.
    (_shared_pairs(4), "GraphStructureError: Node count 47 exceeds limit 24" + SHARED_NOTE),
    # Too deep to count through: the limit it is over.
    (_chain(10 ** 4), "GraphStructureError: Node count over 24 exceeds limit 24" + SHARED_NOTE),
], ids=["chain", "shared", "past-depth"])
def test_a_tree_past_the_eras_node_limit_is_refused_with_the_evaluators_reason(graph, detail):
    copy_, key, reason, got, _ = L._graph_intake(graph, 24)
    assert (copy_, key, reason, got) == (None, None, "evaluate_expression_failed", detail)
    # At the limit it is taken.
    assert L._graph_intake(_chain(21), 24)[2] is None


def test_a_key_that_is_no_text_is_named_without_running_its_code():
    asked = []

    class Loud:
        def __repr__(self):
            asked.append("repr")
            return "loud"

        def __hash__(self):
            return 1

    for key, shown in [((1, Loud()), "a tuple"), (2 ** 80, "an integer outside the signed 64-bit range"),
                       (2.5, "2.5"), (None, "None")]:
        g = copy.deepcopy(BASE)
        _feature(g)["config"] = {key: 1}
        _, _, reason, detail, recorded = L._graph_intake(g)
        assert (reason, detail) == ("invalid_input", f"Graph holds a dict key that is not text: {shown} at "
                                    "graph['children'][0]['children'][0]['config']; the tracking store keeps "
                                    "only text keys")
        json.dumps(recorded)
    assert asked == []


# ------------------------------------------------------------ the key of what the store keeps

_texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
_scalars = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 63, 2 ** 63 - 1),
                     st.floats(allow_nan=False, allow_infinity=False), _texts)
_values = st.recursive(
    _scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
                            st.dictionaries(_texts, inner, max_size=3)),
    max_leaves=8)
_types = st.sampled_from(["rotation", "reduction", "filtration", "feature", "int", "float", "string", "bool"])


@st.composite
def _node(draw, depth=0):
    node = {"type": draw(_types), "node": draw(_scalars)}
    if depth < 3 and draw(st.booleans()):
        kids = draw(st.lists(_node(depth + 1), min_size=1, max_size=3))
        node["children"] = tuple(kids) if draw(st.booleans()) else kids
    else:
        absent = object()
        leaf = draw(st.sampled_from([absent, None, [], ()]))
        if leaf is not absent:
            node["children"] = leaf
    for key in ("config", "canonical_id", "stray"):
        if draw(st.integers(0, 3)) == 0:
            node[key] = draw(_values)
    return node


@pytest.fixture(scope="module")
def tracker(tmp_path_factory):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import BacktestStats, SearchTracker

    data_dir = str(tmp_path_factory.mktemp("intake-store"))
    store = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    store.stats = BacktestStats
    yield store
    store.close()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(graph=_node(), shared=st.booleans())
def test_the_key_of_a_taken_graph_is_the_key_of_the_text_the_store_keeps_of_it(tracker, graph, shared):
    if shared and graph.get("children"):
        # One node used twice: its tree is written out path by path.
        kids = list(graph["children"])
        graph["children"] = kids + [kids[0]]
    taken, key, reason, detail, _ = L._graph_intake(graph, 0)
    assert reason is None, detail
    # The evaluated copy, recorded by the tracking store as a search records
    # it, then read back as the era's claims read it.
    era = 7
    tracker.record_signal_evaluation(taken, tracker.stats(), era, True, "u", {}, signal_pool_id="p")
    stored = tracker.era_signal_evaluations(era)[-1][0]
    again, stored_key, reason, detail, _ = L._graph_intake(json.loads(stored), 0)
    assert reason is None, detail
    assert stored_key == key
    # And taking in the copy changes nothing.
    assert L._graph_intake(taken, 0)[:2] == (taken, key)
