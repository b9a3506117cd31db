"""The genetic template's operators, each on its own: crossover, point and
subtree mutation, the tournament and elitism, over a small graph space whose
rotations and feature families are written out here (two one-input rotations
that take any feature, one with a configuration child, a two-input product,
and a one-input rotation whose family takes only the price features)."""

from __future__ import annotations

import random
import sys
from collections import Counter

import pytest

import brindlecap.search_templates  # noqa: F401  (the package first: it loads the template modules)

genetic_module = sys.modules["brindlecap.search_templates.genetic"]
random_weighted_module = sys.modules["brindlecap.search_templates.random_weighted"]
_GraphSpace = genetic_module._GraphSpace

ANY = "*"
ROTATIONS = [
    {"name": "rank", "data_params": ["x"], "config_children": [], "function_family": ""},
    {"name": "mean", "data_params": ["x"], "function_family": "",
     "config_children": [{"type": "int", "node": "5", "children": []}]},
    {"name": "product", "data_params": ["x", "y"], "config_children": [], "function_family": ""},
    {"name": "tsmean", "data_params": ["x"], "config_children": [], "function_family": "prices"},
]
FEATURES = {ANY: ["a", "b", "c", "d"], "prices": ["a", "b"]}


def feature(name):
    return {"type": "feature", "node": name, "children": []}


def rot(name, *children):
    config = next(r for r in ROTATIONS if r["name"] == name)["config_children"]
    return {"type": "rotation", "node": name,
            "children": list(children) + [dict(c, children=[]) for c in config]}


@pytest.fixture
def space():
    sampler = object.__new__(random_weighted_module._Sampler)
    sampler.rotations = ROTATIONS
    sampler.features_by_family = FEATURES
    sampler.feature_cum = {family: list(range(1, len(names) + 1)) for family, names in FEATURES.items()}
    sampler.rotation_cum = list(range(1, len(ROTATIONS) + 1))
    sampler.any_family = ANY
    sampler.depth = 4
    sampler.node_limit = 12
    sampler._family_key = {r["name"]: r["function_family"] or ANY for r in ROTATIONS}
    return _GraphSpace(sampler)


def subtrees(graph, path=()):
    """Every data and configuration node as (path, subtree)."""
    out = [(path, graph)]
    for i, child in enumerate(graph.get("children") or ()):
        out += subtrees(child, path + (i,))
    return out


def differing(a, b, path=()):
    """The topmost paths at which two graphs differ."""
    if a == b:
        return []
    same_shape = (a.get("type") == b.get("type") and a.get("node") == b.get("node")
                  and len(a.get("children") or ()) == len(b.get("children") or ()))
    if not same_shape:
        return [path]
    return [p for i, (x, y) in enumerate(zip(a["children"], b["children"]))
            for p in differing(x, y, path + (i,))]


def replaced(graph, path, subtree):
    if not path:
        return subtree
    children = list(graph["children"])
    children[path[0]] = replaced(children[path[0]], path[1:], subtree)
    return dict(graph, children=children)


def common_place(paths):
    """The deepest path above every one of `paths`."""
    place = paths[0]
    for p in paths[1:]:
        n = 0
        while n < min(len(place), len(p)) and place[n] == p[n]:
            n += 1
        place = place[:n]
    return place


def at(graph, path):
    for i in path:
        graph = graph["children"][i]
    return graph


MOTHER = rot("product", rot("rank", feature("a")), rot("mean", feature("b")))
FATHER = rot("tsmean", rot("rank", feature("c")))


# ------------------------------------------------------------ crossover


def test_crossover_grafts_one_subtree_of_the_father_into_the_mother_below_her_root(space):
    father_parts = [s for p, s in subtrees(FATHER) if s["type"] != "int"]
    mother_places = [p for p, s in subtrees(MOTHER) if p and s["type"] != "int"]
    grafts, places = Counter(), Counter()
    for seed in range(200):
        mother, father = rot("product", rot("rank", feature("a")), rot("mean", feature("b"))), \
            rot("tsmean", rot("rank", feature("c")))
        child = space.crossover(random.Random(seed), mother, father)
        assert child is not None and child != MOTHER
        # The parents are not changed in place.
        assert mother == MOTHER and father == FATHER
        made = [(p, g) for p in mother_places for g in father_parts if replaced(MOTHER, p, g) == child]
        assert made, child
        for p, g in made:
            places[p] += 1
            grafts[repr(g)] += 1
    # Every subtree of the father is grafted, at every data position below the root.
    assert len(grafts) == len(father_parts)
    assert set(places) == set(mother_places)


def test_crossover_of_a_lone_feature_is_a_subtree_of_the_father(space):
    for seed in range(20):
        child = space.crossover(random.Random(seed), feature("d"), FATHER)
        assert child in [s for _, s in subtrees(FATHER)]


# ------------------------------------------------------------ mutation


def test_point_mutation_changes_one_node_into_another_of_the_same_shape(space):
    kinds = Counter()
    for seed in range(200):
        child = space.point_mutation(random.Random(seed), MOTHER)
        if child is None:
            continue
        (place,) = differing(MOTHER, child)
        old, new = at(MOTHER, place), at(child, place)
        if old["type"] == "feature":
            kinds["feature"] += 1
            # Another feature the node's parent may take, nothing below it.
            assert new["type"] == "feature" and new["node"] != old["node"]
            assert new["node"] in FEATURES[ANY] and new["children"] == []
        else:
            kinds["rotation"] += 1
            # Another rotation with as many inputs, over the same inputs.
            arity = len(next(r for r in ROTATIONS if r["name"] == old["node"])["data_params"])
            rotation = next(r for r in ROTATIONS if r["name"] == new["node"])
            assert new["node"] != old["node"] and len(rotation["data_params"]) == arity
            assert new["children"][:arity] == old["children"][:arity]
            assert new["children"][arity:] == [dict(c, children=[]) for c in rotation["config_children"]]
        assert space.fits(child)
    assert kinds["feature"] > 20 and kinds["rotation"] > 20


def test_point_mutation_keeps_a_leaf_within_its_parents_family(space):
    graph = rot("tsmean", feature("a"))
    leaves = {at(c, (0,))["node"] for seed in range(100)
              for c in [space.point_mutation(random.Random(seed), graph)]
              if c is not None and c["node"] == "tsmean"}
    # Only the other price feature: "c" and "d" are not the family's.
    assert leaves == {"b"}


def test_point_mutation_with_nothing_to_change_into_gives_none(space):
    space.sampler.features_by_family = {ANY: ["a"], "prices": ["a"]}
    space.rotations = {"product": space.rotations["product"]}
    assert space.point_mutation(random.Random(0), feature("a")) is None
    assert space.point_mutation(random.Random(1), rot("product", feature("a"), feature("a"))) is None


def test_subtree_mutation_replaces_one_subtree_with_a_fresh_one_that_fits(space):
    data_places = {p for p, s in subtrees(MOTHER) if s["type"] != "int"}
    places = Counter()
    for seed in range(200):
        child = space.subtree_mutation(random.Random(seed), MOTHER)
        assert child is not None and space.fits(child)
        found = differing(MOTHER, child)
        if not found:  # the fresh subtree was the one it replaced
            continue
        place = common_place(found)
        assert place in data_places
        # Outside that subtree the graph is as it was.
        assert replaced(MOTHER, place, at(child, place)) == child
        places[place] += 1
    # Anywhere in the graph, its root included.
    assert set(places) == data_places


# ------------------------------------------------------------ the space


A, B, C, D = (feature(n) for n in "abcd")


@pytest.mark.parametrize("graph, fits", [
    (A, True),
    (rot("mean", A), True),
    (rot("tsmean", A), True),
    (rot("tsmean", C), False),  # the rotation's family takes only the price features
    (rot("rank", rot("tsmean", D)), False),  # nor below another rotation
    (rot("tsmean", rot("rank", C)), True),  # a rotation under it takes its own family's
    (rot("rank", rot("rank", rot("rank", A))), True),
    (rot("rank", rot("rank", rot("rank", rot("rank", A)))), False),  # deeper than the era allows
    ({"type": "rotation", "node": "product", "children": [A]}, False),  # an input short
    ({"type": "rotation", "node": "nothing", "children": [A]}, False),
    # The node budget (12), configuration children counted: 12 nodes fit, 13 do not.
    (rot("product", rot("product", rot("mean", A), rot("mean", B)), rot("product", C, rot("rank", D))), True),
    (rot("product", rot("product", rot("mean", A), rot("mean", B)), rot("product", rot("rank", C), rot("rank", D))),
     False),
])
def test_a_graph_fits_the_space_within_its_families_depth_and_node_budget(space, graph, fits):
    assert space.fits(graph) is fits


def test_the_sampler_walks_every_graph_it_draws_once_and_the_space_takes_the_unseen_ones(space):
    core = sys.modules["brindlecap.search_templates.generation_core"]
    sampler = space.sampler
    sampler.depth = 3
    walk = [core.graph_key(g) for g in sampler.every_graph()]
    # Two levels: rank, mean and tsmean over one feature (4, 4 and the 2
    # price features) and product over two (16), 26 in all; three levels:
    # the same rotations over those 26, 26 + 26 + 26 + 26 * 26.
    assert len(set(walk)) == len(walk) == 26 + 754
    assert all(space.fits(g) for g in sampler.every_graph())
    rng = random.Random(4)
    drawn = {core.graph_key(sampler.draw(rng)) for _ in range(5000)}
    assert drawn <= set(walk) and len(drawn) > 300
    # Whatever the era has seen is passed by: draws first, then the walk.
    ledger = core.ProposalLedger(None)
    left = {walk[5], walk[400], walk[-1]}
    for graph in sampler.every_graph():
        if core.graph_key(graph) not in left:
            assert ledger.claim(graph)
    taken = [space.unseen(rng, ledger) for _ in range(4)]
    assert sorted(core.graph_key(g) for g in taken[:3]) == sorted(left)
    assert taken[3] is None
    # Each graph taken from the walk is whole and its own.
    assert len({id(node) for g in taken[:3] for _, node in subtrees(g)}) == \
        sum(len(subtrees(g)) for g in taken[:3])


# ------------------------------------------------------------ selection


def test_the_tournament_favours_the_fitter_member():
    population = [(4.0, "best"), (3.0, "good"), (2.0, "fair"), (1.0, "worst")]
    rng = random.Random(3)
    won = Counter(genetic_module._tournament(rng, population) for _ in range(4000))
    assert set(won) <= {g for _, g in population}
    # The best of three picks (with replacement) out of four: the best member
    # wins 1 - (3/4)^3 of them, the worst only when all three picks are it.
    assert won["best"] / 4000 == pytest.approx(1 - (3 / 4) ** 3, abs=0.03)
    assert won["worst"] / 4000 == pytest.approx(1 / 64, abs=0.01)
    assert won["best"] > won["good"] > won["fair"] > won["worst"]


@pytest.mark.parametrize("children, expected", [
    # Children worse than every member: the elites stay, the rest of the
    # generation gives way to its children.
    ([(0.5, "E"), (0.2, "F")], ["A", "B", "E", "F"]),
    # Children better than the elites come first; the elites still stay.
    ([(20.0, "E"), (15.0, "F")], ["E", "F", "A", "B"]),
    # Too few children: the generation is smaller, never padded.
    ([(0.5, "E")], ["A", "B", "E"]),
])
def test_elitism_keeps_the_best_of_a_generation_whatever_its_children(children, expected):
    population = [(10.0, "A"), (8.0, "B"), (1.0, "C"), (0.0, "D")]
    got = genetic_module._next_population(population, children, 2, 4)
    assert [g for _, g in got] == expected


def test_equal_fitness_keeps_the_order_given():
    got = genetic_module._next_population([(1.0, "A")], [(1.0, "B"), (1.0, "C")], 1, 3)
    assert [g for _, g in got] == ["A", "B", "C"]


# ------------------------------------------------------------ the starting population


@pytest.mark.parametrize("count, rows", [(3, 10), (4, 500), (32, 2000)])
def test_the_best_held_while_reading_are_the_best_of_all_rows(count, rows):
    # Many more rows than are held at a time (so the held ones are pruned
    # again and again), few fitness values (so most rows tie) and keys that
    # repeat (a graph the store holds twice): the best are those a sort of
    # every row by fitness, then key, then order read gives.
    rng = random.Random(count * rows)
    added = [(float(rng.randrange(5)), f"k{rng.randrange(rows // 3)}", f"graph {i}") for i in range(rows)]
    best = genetic_module._Best(count)
    for fit, key, graph in added:
        best.add(fit, key, graph)
    everything = sorted(range(rows), key=lambda i: (-added[i][0], added[i][1], i))
    assert best.pairs() == [(added[i][0], added[i][2]) for i in everything[:count]]


def test_the_ledger_hands_each_stored_outcome_to_the_template_and_keeps_none_of_them():
    core = sys.modules["brindlecap.search_templates.generation_core"]
    import json

    graphs = [{"type": "feature", "node": name, "children": []} for name in "abc"]
    stored = [(json.dumps(graphs[0]), 1, 1.5, None, 0.2),
              (json.dumps(graphs[1]), 0, None, "evaluate_exception", None),  # no verdict on it
              ("not a graph", 0, 0.1, None, None),
              (json.dumps(graphs[2]), 0, -0.5, "gross_returns_sharpe_below_min", None),
              (json.dumps(graphs[0]), 0, 0.3, "gross_returns_sharpe_below_min", None)]

    class Ctx:
        _era_id = 1

        class _tracker:
            @staticmethod
            def era_signal_evaluations(era):
                return stored

    handed = []
    ledger = core.ProposalLedger(Ctx(), lambda graph, outcome, key: handed.append((graph, outcome, key)))
    assert ledger.history == []
    assert [(g, o.passed, o.sharpe, k) for g, o, k in handed] == [
        (graphs[0], True, 1.5, core.graph_key(graphs[0])),
        (graphs[2], False, -0.5, core.graph_key(graphs[2])),
        (graphs[0], False, 0.3, core.graph_key(graphs[0]))]
    # Without a taker the rows are kept, as they were handed.
    assert core.ProposalLedger(Ctx()).history == handed
    assert not ledger.claim(graphs[2]) and ledger.claim(graphs[1])


def test_the_ledger_keeps_a_few_bytes_a_graph_whatever_its_size():
    import tracemalloc

    core = sys.modules["brindlecap.search_templates.generation_core"]
    ledger = core.ProposalLedger(object())
    graphs = [{"type": "feature", "node": f"{i}-" + "x" * 100_000, "children": []} for i in range(20)]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        assert all(ledger.claim(g) for g in graphs)
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # The graphs' text is 2 MB; the digests and the set's slots a few KB.
    assert kept < 50_000, kept
    assert not any(ledger.claim(g) for g in graphs) and len(ledger) == 20
