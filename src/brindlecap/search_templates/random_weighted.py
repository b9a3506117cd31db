"""A built-in template that draws SIGNAL graphs from the vocabulary.

Rotations and features are drawn at random, each with a weight learnt from
the era's search analytics (1 + its yield rate), so names that did well are
proposed more often while every usable name keeps a chance. Only rotations
the search module judges SIGNAL-safe are used, graphs stay within the era's
node budget, and the leaves under a rotation come from the features its
family may take. A graph already evaluated in the era (by this run, an
earlier run or an earlier process) is not proposed again.

Run by the search as the package's own template (on its first worker only),
the graphs of a run are drawn in one go and evaluated on that worker and on
one thread per further job of the search, each with a search context of its
own; what is drawn does not depend on how many jobs evaluate it.
"""

from __future__ import annotations

import bisect as _bisect
import random as _random

from brindlecap.search_templates.generation_core import Lanes, ProposalLedger


def _search_module():
    from brindlecap.search_templates import _legacy

    return _legacy


def _draw(rng, names, cum_weights):
    """One name, with probability proportional to its weight."""
    point = rng.random() * cum_weights[-1]
    return names[min(_bisect.bisect_right(cum_weights, point), len(names) - 1)]


class _Sampler:
    """The vocabulary of one run: usable rotations and features with weights."""

    def __init__(self, ctx):
        L = _search_module()
        vocab = L._normalize_template_vocabulary(ctx.vocabulary)
        functions = vocab.get("functions", [])
        features = vocab.get("features", [])
        max_depth = int(L._random_weighted_required_era_value(ctx, "max_depth"))
        window_limit = L._random_weighted_window_limit(ctx, max_depth)
        self.node_limit = L._random_weighted_node_limit(ctx)
        registry = L._random_weighted_runtime_registry(ctx)
        rotations = L._random_weighted_safe_rotations(functions, window_limit, self.node_limit, registry)
        rotations = L._random_weighted_rotations_within_node_budget(rotations, self.node_limit)
        specs = L._random_weighted_feature_specs(features)
        self.features_by_family = L._random_weighted_feature_names_by_rotation_family(specs)
        self.rotations = L._random_weighted_leaf_safe_rotations(rotations, self.features_by_family)
        self.any_family = L._random_weighted_any_feature_family()
        analytics = L._random_weighted_current_analytics(ctx)
        rotation_names = [r["name"] for r in self.rotations]
        function_yield, feature_yield = L._random_weighted_yield_maps(
            analytics, rotation_names, [s["name"] for s in specs]
        )
        self.rotation_cum = L._random_weighted_cum_weights(rotation_names, function_yield)
        self.feature_cum = L._random_weighted_feature_cum_weights_by_family(self.features_by_family, feature_yield)
        self.depth = L._random_weighted_max_depth_within_node_budget(self.rotations, max_depth, self.node_limit)
        self._family_key = {
            r["name"]: L._random_weighted_feature_family_for_rotation(r.get("function_family", ""))
            for r in self.rotations
        }

    def leaf(self, rng, family):
        names = self.features_by_family[family]
        return {"type": "feature", "node": _draw(rng, names, self.feature_cum[family]), "children": []}

    def _rotation_names(self):
        """The rotations' names, and where each name first stands among them:
        made once for the rotations held (a graph is drawn many times over)."""
        made = self.__dict__.get("_names_of")
        if made is None or made[0] is not self.rotations:
            names = [r["name"] for r in self.rotations]
            first = {}
            for i, name in enumerate(names):
                first.setdefault(name, i)
            made = self._names_of = (self.rotations, names, first)
        return made[1], made[2]

    def draw(self, rng):
        """One whole graph, as the template draws it: a depth of 1 is a lone
        feature; deeper graphs head a rotation whose worst case the era's
        node budget still holds."""
        depth = rng.randint(min(2, self.depth), self.depth)
        return self.graph(rng, depth, self.any_family)

    def every_graph(self):
        """Every graph `draw` can make, each once, in a fixed order: the
        shallower first, then by the order of the vocabulary. The graphs are
        made as they are walked, so a walk holds little however many there
        are; a subtree may be shared by graphs walked one after the other."""
        for depth in range(min(2, self.depth), self.depth + 1):
            yield from self._every(depth, self.any_family)

    def _every(self, depth, family):
        if depth <= 1 or not self.rotations:
            for name in self.features_by_family[family]:
                yield {"type": "feature", "node": name, "children": []}
            return
        # A name the vocabulary holds twice is drawn as its first rotation.
        _, first = self._rotation_names()
        for name, index in first.items():
            rotation = self.rotations[index]
            config = rotation["config_children"]
            for inputs in self._inputs(len(rotation["data_params"]), depth - 1,
                                       self._family_key[name]):
                yield {"type": "rotation", "node": name,
                       "children": inputs + [dict(child, children=[]) for child in config]}

    def _inputs(self, count, depth, family):
        """Every list of `count` inputs of `depth` levels under `family`."""
        if count == 0:
            yield []
            return
        for head in self._every(depth, family):
            for rest in self._inputs(count - 1, depth, family):
                yield [head, *rest]

    def graph(self, rng, depth, family):
        if depth <= 1 or not self.rotations:
            return self.leaf(rng, family)
        names, first = self._rotation_names()
        rotation = self.rotations[first[_draw(rng, names, self.rotation_cum)]]
        own_family = self._family_key[rotation["name"]]
        children = [self.graph(rng, depth - 1, own_family) for _ in rotation["data_params"]]
        children += [dict(child, children=[]) for child in rotation["config_children"]]
        return {"type": "rotation", "node": rotation["name"], "children": children}


def _ignored(graph, outcome, key):
    pass


# Draws per graph yielded before a run gives up on finding one not yet
# proposed in the era.
_ATTEMPTS_PER_DRAW = 8


def random_weighted(ctx, draws=64, seed=None):
    """Yield up to `draws` SIGNAL graphs drawn with the analytics weights of
    the vocabulary, none of them proposed before in the era."""
    sampler = _Sampler(ctx)
    if not sampler.features_by_family:
        return
    # What earlier runs found is not drawn on: only their graphs are spoken for.
    ledger = ProposalLedger(ctx, on_row=_ignored)
    rng = _random.Random(seed)
    draws = int(draws)
    graphs = []
    for _ in range(draws * _ATTEMPTS_PER_DRAW):
        if len(graphs) >= draws:
            break
        graph = sampler.draw(rng)
        if ledger.claim(graph):
            graphs.append(graph)
    lanes = Lanes(ctx)
    try:
        yield from lanes.settle(lanes.submit(graphs))
    finally:
        lanes.close()
