"""What a template yields is taken in once: one bounded read makes the plain
copy that is keyed, evaluated, recorded, submitted and read back from the
store. Through `search()` with its own threads against the loopback platform
(the tiny era), with the platform's submissions and the tracking store as
witnesses; and, for random graphs, the key of a graph against the key of
the text the store keeps of it."""

from __future__ import annotations

import copy
import enum
import itertools
import json
import logging
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, quick_verdicts, wait_until  # noqa: E402,F401

from brindlecap.search_templates import _legacy as L  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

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


def status_answers(handle, seconds=DEADLINE):
    """The search's status, asked on a thread of its own: None when it has
    not answered within `seconds` (a status held up for good never does)."""
    answered = []
    asker = threading.Thread(target=lambda: answered.append(handle.status()), daemon=True)
    asker.start()
    asker.join(seconds)
    return answered[0] if answered else None


def stopped(handle):
    handle.stop()
    return wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))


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
                              and handle.status().repeats_skipped >= len(proposals) - 1), (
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
            assert wait_until(lambda: run.settled(store, graphs)), (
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
                              and second.status().repeats_skipped >= len(FORMS) * len(graphs)), \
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
    g["node"] = g
    return g


def _root_in_its_children():
    g = {"type": "rotation", "node": "loop"}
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
    "list holds itself": (_list_holding_itself, "invalid_input",
                          "The template yielded a list of 2 values, not a graph"),
    # 5: values shared outside the node structure
    "shared config 20": (lambda: variant(_config(_mean, _doubled(20))), "invalid_input", VALUES),
    "shared config 60": (lambda: variant(_config(_mean, _doubled(60))), "invalid_input", VALUES),
    "shared canonical_id 24": (lambda: variant(lambda g: _mean(g).__setitem__("canonical_id", _doubled(24))),
                               "invalid_input", VALUES),
    "shared node value 40": (lambda: variant(lambda g: _feature(g).__setitem__("node", _doubled(40))),
                             "invalid_input", VALUES),
    "shared stray key 22": (lambda: variant(lambda g: _feature(g).__setitem__("extra", _doubled(22))),
                            "invalid_input", VALUES),
    "shared children entries 40": (lambda: variant(lambda g: _mean(g)["children"].extend([_doubled(40)] * 2)),
                                   "invalid_input", VALUES),
    # 6: one huge graph
    "200 MB feature name": (lambda: run.rank_of("x" * 200_000_000), "invalid_input", TEXT),
    "dict chain of 10**6 levels": (lambda: variant(_config(_mean, _dict_chain(10 ** 6))), "invalid_input", DEPTH),
    "10**6-node chain": (lambda: _chain(10 ** 6), "evaluate_expression_failed", NODES),
    "200,000-deep value": (lambda: variant(_config(_feature, _deep_value(200_000))), "invalid_input", DEPTH),
    # 7: a key the store cannot keep, in a config the evaluator reads
    "operator config with an int key": (lambda: variant(_config(_mean, {"a": 1, 2: 3})), "invalid_input",
                                        "Graph holds a dict key that is not text: 2 at "
                                        "graph['children'][0]['config']"),
}


# The one huge graph's cases make hundreds of MB while they run.
HUGE = {"200 MB feature name", "dict chain of 10**6 levels", "10**6-node chain", "200,000-deep value"}


@pytest.mark.parametrize("make, reason, detail", [
    pytest.param(*case, id=name, marks=[pytest.mark.memory_hungry] if name in HUGE else [])
    for name, case in REFUSED.items()])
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
            assert wait_until(lambda: run.settled(store, [BASE]) and len(store.evaluations()) >= 4), handle.status()
            # The status answers while the workers take the graph again and
            # again.
            for _ in range(5):
                answered = status_answers(handle)
                assert answered is not None and answered.running, "status() did not answer"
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
    (lambda: _chain(10 ** 4), "GraphStructureError: Node count over 24 exceeds limit 24" + SHARED_NOTE),
], ids=["chain", "shared", "past-depth"])
def test_a_tree_past_the_eras_node_limit_is_refused_with_the_evaluators_reason(graph, detail):
    graph = graph() if callable(graph) else graph  # the deep one made here, not at collection
    copy_, key, reason, got, _ = L._graph_intake(graph, 24)
    assert (copy_, key, reason, got) == (None, None, "evaluate_expression_failed", detail)
    # At the limit it is taken: 24 nodes under a limit of 24; one more is refused.
    assert L._graph_intake(_chain(22), 24)[2] is None
    assert L._graph_intake(_chain(23), 24)[2:4] == ("evaluate_expression_failed",
                                                   "GraphStructureError: Node count 25 exceeds limit 24")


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
        _mean(g)["config"] = {key: 1}
        _, _, reason, detail, recorded = L._graph_intake(g)
        assert (reason, detail) == ("invalid_input", f"Graph holds a dict key that is not text: {shown} at "
                                    "graph['children'][0]['config']; the tracking store keeps "
                                    "only text keys")
        json.dumps(recorded)
    assert asked == []


# ------------------------------------------------------------ the key of what the store keeps

class Text(str):
    pass


class Int(int):
    pass


class Real(float):
    pass


class Kind(enum.StrEnum):
    ROTATION = "rotation"
    REDUCTION = "reduction"
    FEATURE = "feature"


class NodeKey(enum.StrEnum):
    TYPE = "type"
    NODE = "node"
    CHILDREN = "children"
    CONFIG = "config"
    CANONICAL_ID = "canonical_id"
    STRAY = "stray"


class Count(enum.IntEnum):
    ZERO = 0
    SIX = 6
    LOW = -(2 ** 63)


class Ratio(float, enum.Enum):
    HALF = 0.5
    LOW = -2.25


# Texts, integers and floats drawn plain, as a subclass and as enum members.
_plain_texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
_texts = st.one_of(_plain_texts, _plain_texts.map(Text), st.sampled_from(list(Kind)))
_scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(-2 ** 63, 2 ** 63 - 1), st.integers(-2 ** 63, 2 ** 63 - 1).map(Int), st.sampled_from(list(Count)),
    st.floats(allow_nan=False, allow_infinity=False),
    st.floats(allow_nan=False, allow_infinity=False).map(Real), st.sampled_from(list(Ratio)),
    _texts)
_values = st.recursive(
    _scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
                            st.dictionaries(_texts, inner, max_size=3)),
    max_leaves=8)
_types = st.one_of(
    st.sampled_from(["rotation", "reduction", "filtration", "feature", "int", "float", "string", "bool"]),
    st.sampled_from(list(Kind)), st.sampled_from(["rotation", "reduction"]).map(Text))


def _plain(v):
    """`v` with every subclass value as its plain value, as the copy is written."""
    if isinstance(v, dict):
        return {_plain(k): _plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return type(v)(_plain(x) for x in v) if type(v) in (list, tuple) else [_plain(x) for x in v]
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, str):
        return str.__str__(v)
    if isinstance(v, int):
        return int(v)
    return float(v)


@st.composite
def _node(draw, depth=0):
    def key(name):
        return draw(st.sampled_from([name, Text(name), NodeKey(name)]))

    node = {key("type"): draw(_types), key("node"): draw(_scalars)}
    if depth < 3 and draw(st.booleans()):
        kids = draw(st.lists(_node(depth + 1), min_size=1, max_size=3))
        node[key("children")] = tuple(kids) if draw(st.booleans()) else kids
    else:
        absent = object()
        leaf = draw(st.sampled_from([absent, None, [], ()]))
        if leaf is not absent:
            node[key("children")] = leaf
    # Below the root, keys the evaluator reads only on some nodes, or never.
    for name in ("config", "canonical_id", "stray") if depth else ():
        if draw(st.integers(0, 3)) == 0:
            node[key(name)] = draw(_values)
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
    # And taking in the copy changes nothing; nor does writing each subclass
    # value as its plain value.
    assert L._graph_intake(taken, 0)[:2] == (taken, key)
    assert L._graph_intake(_plain(graph), 0)[:2] == (taken, key)
    assert json.loads(json.dumps(taken)) == taken


# ------------------------------------------------------------ a key read by its value


class K(enum.StrEnum):
    TYPE = "type"
    NODE = "node"
    CHILDREN = "children"


def _enum_keyed(g, **extra):
    """`g` with its node keys as members of K, `extra` on its feature leaf."""
    out = {K(k) if k in K._value2member_map_ else k: v for k, v in g.items()}
    if "children" in g:
        out[K.CHILDREN] = [_enum_keyed(c, **extra) for c in g["children"]]
    if g.get("type") == "feature":
        out.update(extra)
    return out


def test_a_str_subclass_key_is_read_as_its_text():
    # Keys of a str subclass: the copy drops canonical_id, and its stored text keys alike.
    leaf = {K.TYPE: "feature", K.NODE: "alpha_a", K.CHILDREN: [], "canonical_id": "c1"}
    g = {K.TYPE: "rotation", K.NODE: "latitudinal_rank_688068", K.CHILDREN: [leaf]}
    copy_, key, *_ = L._graph_intake(g, 24)
    assert key == L._graph_intake(json.loads(json.dumps(copy_)), 24)[1]
    assert copy_ == run.rank_of("alpha_a") and all(type(k) is str for k in copy_)
    # The nodes below such a key are nodes: counted against the era's limit,
    # their stray keys and a tuple canonical_id left out.
    assert L._graph_intake(_enum_keyed(_chain(23)), 24)[2:4] == (
        "evaluate_expression_failed", "GraphStructureError: Node count 25 exceeds limit 24")
    kept, key, reason, *_ = L._graph_intake(_enum_keyed(BASE, canonical_id=(1, [2]), nonce=3), 24)
    assert (kept, key, reason) == (BASE, L._graph_intake(BASE)[1], None)


def test_reading_a_key_runs_none_of_its_code():
    asked = []

    class Loud(str):
        def __eq__(self, other):
            asked.append("eq")
            return str.__eq__(self, other)

        def __hash__(self):
            asked.append("hash")
            return str.__hash__(self)

        def __str__(self):
            asked.append("str")
            return "loud"

        def __len__(self):
            asked.append("len")
            return 0

    g = {Loud("type"): Loud("rotation"), Loud("node"): Loud(run.demo.RANK),
         Loud("children"): [{Loud("type"): "feature", Loud("node"): Loud("alpha_a"), Loud("children"): [],
                             Loud("canonical_id"): Loud("x")}]}
    asked.clear()
    taken, key, reason, *_ = L._graph_intake(g, 24)
    assert asked == [] and reason is None
    assert (taken, key) == (run.rank_of("alpha_a"), L._graph_intake(run.rank_of("alpha_a"))[1])


def test_five_canonical_ids_under_enum_keys_are_one_submission_and_restarts_send_nothing_again(
        platform, tmp_path):
    base = run.passing(7)
    variants = [_enum_keyed(base, canonical_id=f"c{i}") for i in range(5)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        for search_number in range(3):
            proposals = run.Proposals(variants)
            handle = L.search(proposals, n_jobs=2)
            try:
                expected_repeats = 4 if search_number == 0 else 5
                assert wait_until(lambda: run.settled(store, [base]) and proposals.finished.is_set()
                                  and handle.status().repeats_skipped >= expected_repeats), (
                    store.evaluations(), handle.status())
            finally:
                assert stopped(handle)
            # One submission over all three searches, of the graph as the evaluator reads it.
            assert sent(platform, agent) == [base], search_number
        assert [json.loads(e["graph"]) for e in store.evaluations()] == [base]
        store.close()


# ------------------------------------------------------------ every proposal one row, and why


def _renamed(where, key, new):
    def change(g):
        node = where(g)
        node[new] = node.pop(key)
    return variant(change)


def _with(where, key, value):
    def change(g):
        where(g)[key] = value
    return variant(change)


# Item 2: a "children" or a "type" the evaluator cannot read: each one row,
# refused at the intake with where it sits.
UNREADABLE = [
    (_with(lambda g: g, "children", 5), "Graph node at graph has a 'children' that is an int, not a list of nodes"),
    (_with(_feature, "children", True),
     "Graph node at graph['children'][0]['children'][0] has a 'children' that is a bool, not a list of nodes"),
    (_with(_mean, "children", 2.5),
     "Graph node at graph['children'][0] has a 'children' that is a float, not a list of nodes"),
    (_with(lambda g: g, "type", ["rotation"]), "Graph node at graph has a 'type' that is a list, not a text"),
    (_with(_window, "type", {"int": 1}),
     "Graph node at graph['children'][0]['children'][1] has a 'type' that is a dict, not a text"),
    # A key missing below the root is named with the key that stands for it,
    # as the root's check names a stray key; a key near neither is not.
    (_renamed(_window, "type", "tpye"),
     "Graph node at graph['children'][0]['children'][1] has no key 'type' (it has the key 'tpye': "
     "did you mean 'type'?)"),
    (_renamed(_feature, "node", "Node"),
     "Graph node at graph['children'][0]['children'][0] has no key 'node' (it has the key 'Node': "
     "did you mean 'node'?)"),
    (_renamed(_mean, "type", "kind"), "Graph node at graph['children'][0] has no key 'type'"),
]

# Item 3: a template's likeliest slips.
SLIPS = [
    ({"typ": "rotation", "node": run.demo.RANK, "children": BASE["children"]},
     "Graph root has the key 'typ', which is not one of 'type', 'node', 'children': did you mean "
     "'type'?"),
    (dict(BASE, canonical_id="root"),
     "Graph root has the key 'canonical_id', which is not one of 'type', 'node', 'children'"),
    (dict(BASE, config={"window": 5}),
     "Graph root has the key 'config', which is not one of 'type', 'node', 'children'"),
    ("rank(alpha_a)", "The template yielded a str, not a graph: 'rank(alpha_a)', a graph's canonical text (as the "
     "store and the README print a graph), which the search does not read back: yield the graph "
     "itself, the dict {\"type\": \"rotation\", \"node\": \"rank\", \"children\": [...]}"),
    (None, "The template yielded None, not a graph"),
    ([BASE, BASE, BASE],
     "The template yielded a list of 3 values, not a graph (a template yields its graphs one at a time)"),
    # "name" for "node", as a newcomer writes it: told as a node below is.
    ({"type": "rotation", "name": run.demo.RANK, "children": BASE["children"]},
     "Graph root has the key 'name', which is not one of 'type', 'node', 'children': did you mean "
     "'node'?"),
]


def _one_row_each(platform, tmp_path, cases, caplog):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(run.Proposals([g for g, _ in cases] + [BASE]), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, [BASE])), (store.evaluations(), handle.status())
        finally:
            assert stopped(handle)
        # Taken once the worker has ended: a graph's row is written a moment
        # before the status counts it.
        status = handle.status()
        rows = store.evaluations()
        assert [(e["passed"], e["rejection_reason"], e["failure_reason"], e["failure_detail"]) for e in rows] == [
            (0, "invalid_input", "invalid_input", detail) for _, detail in cases] + [(1, None, None, None)]
        assert status.total_evaluated == len(cases) + 1
        logged = [r.getMessage() for r in caplog.records]
        assert all(f"invalid_input: {detail}" in logged for _, detail in cases), logged
        assert not [m for m in logged if "recording failed" in m]
        store.close()
        return rows


def test_a_children_or_type_the_evaluator_cannot_read_is_one_row_refused_at_the_intake(
        platform, tmp_path, caplog):
    rows = _one_row_each(platform, tmp_path, UNREADABLE, caplog)
    # Its record holds what the store can read of it: the unreadable value as null.
    assert json.loads(rows[0]["graph"]) == dict(BASE, children=None)
    assert json.loads(rows[3]["graph"]) == dict(BASE, type=None)


# A class of the template's named at length, where a refusal names a value by
# its class: the name cut as every name the search writes out, with the count
# of the whole name, the cut name itself within the 1,000 characters.
def _of_class(name, base=object):
    return type(name, (base,), {})


LONG_NAMED = [
    # A plain class, of no kind a graph holds.
    ("yielded", lambda name: _of_class(name)(), "The template yielded a {}, not a graph"),
    ("children", lambda name: {"type": "rotation", "node": run.demo.RANK, "children": _of_class(name, dict)(x=1)},
     "Graph node at graph has a 'children' that is a {}, not a list of nodes"),
    ("type", lambda name: dict(BASE, type=_of_class(name, dict)(x=1)),
     "Graph node at graph has a 'type' that is a {}, not a text"),
]


@pytest.mark.parametrize("length", [1001, 2 * 10 ** 6])
@pytest.mark.parametrize("where, graph, detail", LONG_NAMED, ids=[c[0] for c in LONG_NAMED])
def test_a_refusal_names_a_long_named_class_cut_with_the_length_of_its_name(where, graph, detail, length):
    tail = f"\u2026 (cut, {length} characters in all)"
    shown = "N" * (1000 - len(tail)) + tail
    _, _, reason, got, _ = L._graph_intake(graph("N" * length), 0)
    assert (reason, got) == ("invalid_input", detail.format(shown))
    assert len(shown) == 1000 and got.count("characters in all") == 1


def test_a_templates_slips_are_each_refused_with_what_was_found(platform, tmp_path, caplog):
    rows = _one_row_each(platform, tmp_path, SLIPS, caplog)
    assert [json.loads(e["graph"]) for e in rows[3:6]] == [None, None, None]


def test_a_template_that_returns_one_graph_is_told_so_and_its_status_names_the_slip(platform, tmp_path):
    def template(ctx):
        return copy.deepcopy(BASE)

    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(template, n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 3
                              and any("do not build" in e for e in handle.status().errors)), (
                store.evaluations(), handle.status())
            errors = handle.status().errors
        finally:
            assert stopped(handle)
        hint = ", a key of the dict the template returned (a template yields its graphs; a dict returned yields its keys)"
        assert [(e["rejection_reason"], e["failure_detail"]) for e in store.evaluations()[:3]] == [
            ("invalid_input", f"The template yielded a str, not a graph: '{key}'{hint}")
            for key in ("type", "node", "children")]
        assert any(f"(last: The template yielded a str, not a graph: 'children'{hint})" in e for e in errors), errors
        store.close()


# ------------------------------------------------------------ what the copy leaves out is not judged


# Item 6: values the store could not keep, under keys the copy drops: each is BASE.
LEFT_OUT = [
    _with(_feature, "note", float("nan")),
    _with(_feature, "note", 2 ** 70),
    _with(_feature, "config", {2: "two", None: float("inf")}),
    _with(_mean, "canonical_id", {(1, 2): "\ud800", 3: -float("inf")}),
    _with(_window, "note", {"big": -(2 ** 100), 2.5: [float("nan")]}),
]


def test_a_value_under_a_key_the_copy_drops_does_not_refuse_a_passing_graph(platform, tmp_path):
    for g in LEFT_OUT:
        assert L._graph_intake(g, 24)[:3] == (BASE, L._graph_intake(BASE)[1], None)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        proposals = run.Proposals(LEFT_OUT)
        handle = L.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, [BASE]) and proposals.finished.is_set()
                              and handle.status().repeats_skipped >= len(LEFT_OUT) - 1), (
                store.evaluations(), handle.status())
        finally:
            assert stopped(handle)
        assert sent(platform, agent) == [BASE]
        assert [(json.loads(e["graph"]), e["passed"]) for e in store.evaluations()] == [(BASE, 1)]
        store.close()


def test_what_the_copy_leaves_out_is_counted_for_the_bounds_and_for_cycles():
    looped = {"a": 1}
    looped["self"] = looped
    cases = [
        (_with(_feature, "note", [0] * 100_001), VALUES),
        (_with(_feature, "note", "x" * 1_000_001), TEXT),
        (_with(_feature, "canonical_id", looped), CYCLE),
        (_with(_feature, "config", {(1, frozenset()): 1}), "Graph holds a value of type frozenset"),
    ]
    for g, detail in cases:
        _, _, reason, got, recorded = L._graph_intake(g, 24)
        assert reason == "invalid_input" and got.startswith(detail), got
        json.dumps(recorded, allow_nan=False)


# ------------------------------------------------------------ the evaluation's order of refusals


def _over_limit(**root):
    """A graph of 26 nodes (the era's limit is 24) with `root` laid over its root."""
    return dict(_chain(24), **root)


UNKNOWN = ("unknown function '{}' at the graph's root (a rotation node): the era's vocabulary has no "
           "function of that name")


# Item 7: the root's structure checks, then its function check, then a node
# that cannot be built, before the node count.
ORDERED = [
    (_over_limit(nonce=1), "invalid_input",
     "Graph root has the key 'nonce', which is not one of 'type', 'node', 'children'"),
    (_over_limit(node="no_such_function"), "unknown_function", UNKNOWN.format("no_such_function")),
    (_over_limit(node="no_such_function", children=[None] + _chain(24)["children"]), "unknown_function",
     UNKNOWN.format("no_such_function")),
    (_over_limit(children=[None] + _chain(24)["children"]), "invalid_input",
     "Graph node at graph['children'][0] is None, not a dict"),
    (_over_limit(), "evaluate_expression_failed", "GraphStructureError: Node count 26 exceeds limit 24"),
]


def test_the_roots_checks_come_before_the_node_count(platform, tmp_path):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        proposals = run.Proposals([g for g, _, _ in ORDERED])
        handle = L.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) == len(ORDERED)), handle.status()
        finally:
            assert stopped(handle)
        assert [(e["rejection_reason"], e["failure_detail"]) for e in store.evaluations()] == [
            (reason, detail) for _, reason, detail in ORDERED]
        store.close()


def test_a_misspelt_function_is_named_with_the_names_close_to_it_once_then_counted(platform, tmp_path, caplog):
    rank = run.demo.RANK
    misspelt = rank[:-2] + rank[-1] + rank[-2]
    near = variant(lambda g: g.__setitem__("node", misspelt))
    far = variant(lambda g: g.__setitem__("node", "no_such_function"))
    # The same name again, and in a tree past the era's limit (refused before
    # evaluation): one cause. The same graph again in the run has its verdict
    # already: a repeat, not evaluated or recorded again.
    proposals = run.Proposals([near, copy.deepcopy(near), far, _over_limit(node=misspelt), BASE])
    with caplog.at_level(logging.WARNING, logger=L.logger.name):
        with run.onboarded(platform, tmp_path) as agent:
            store = Store(agent.tracker)
            handle = L.search(proposals, n_jobs=1)
            try:
                assert wait_until(lambda: run.settled(store, [BASE])), (
                    store.evaluations(), handle.status())
            finally:
                assert stopped(handle)
            rows = [(e["rejection_reason"], e["failure_reason"], e["failure_detail"])
                    for e in store.evaluations()]
            store.close()
    named = UNKNOWN.format(misspelt) + f"; did you mean '{rank}'"
    assert [r[:2] for r in rows] == [("unknown_function", "unknown_function")] * 3 + [(None, None)]
    assert [r[2].startswith(named) for r in rows[:3]] == [True, False, True], rows
    assert rows[0][2] == rows[2][2] and rows[0][2].endswith("?")
    assert rows[1][2] == UNKNOWN.format("no_such_function")
    # Each name's line once in full, then its count as the search stops.
    line = "Search template 'Proposals' proposed a graph that does not build: "
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith(line)]
    assert logged == [line + rows[0][2], line + rows[1][2], line + rows[0][2] + " (2 times)"], logged


# ------------------------------------------------------------ bounds before memory


DRIVER = os.path.join(os.path.dirname(__file__), "intake_memory_driver.py")


# The stray list: 125 times the most values a graph may hold, its pointers
# 100 MB of the driver's memory. (It held 50 million items, 400 MB, under a
# margin four times as large: the same 16 bytes an item, the search's own
# maps far inside either.) Under the sanitizer, whose quarantine and shadow
# take address space of their own as the search runs, the larger list and
# margin.
STRAY_ITEMS = 5 * 10 ** 7 if os.environ.get("BRINDLECAP_SANITIZE") == "1" else 125 * 10 ** 5


@pytest.mark.memory_hungry
def test_a_long_stray_list_under_an_address_space_cap_is_one_row_and_the_worker_goes_on(platform, tmp_path):
    env = dict(os.environ, MALLOC_ARENA_MAX="2", PYTHONPATH=os.pathsep.join(
        [str(run.ROOT), str(run.HERE), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, DRIVER, platform.url, str(tmp_path), str(STRAY_ITEMS)],
                          env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0, proc.stderr[-5000:]
    rows = json.loads(proc.stdout.strip().splitlines()[-1])
    assert rows == [[0, "invalid_input", VALUES + " (a value shared by several parents counted at each use)"],
                    [1, None, None]], proc.stderr[-3000:]
    assert "Exception in thread" not in proc.stderr and "bad_alloc" not in proc.stderr, proc.stderr[-3000:]


# A number of numpy's where a plain one was meant, told how it is made one;
# an array, or anything else that is no number, only what a graph holds.
@pytest.mark.parametrize("value, named, fix", [
    (np.int64(5), "numpy.int64", ": write int(...) of it in its place, a plain int"),
    (np.int32(5), "numpy.int32", ": write int(...) of it in its place, a plain int"),
    (np.float32(0.5), "numpy.float32", ": write float(...) of it in its place, a plain float"),
    (np.True_, "numpy.bool", ": write bool(...) of it in its place, a plain True or False"),
    (np.array([5]), "numpy.ndarray", ""),
    (object(), "object", ""),
])
def test_a_number_of_another_librarys_is_told_how_it_is_made_a_plain_one(value, named, fix):
    graph = {"type": "rotation", "node": "latitudinal_rank_688068", "children": [
        {"type": "int", "node": value, "children": []}]}
    copy_, key, reason, detail, _ = L._graph_intake(graph)
    assert (copy_, key, reason) == (None, None, "invalid_input")
    assert detail == (f"Graph holds a value of type {named} at graph['children'][0]['node']; a graph "
                      "holds only dicts, lists, tuples, texts, numbers, booleans and None" + fix)
