"""The package's default search template: a genetic search over expression graphs.

A population of graphs, each built only from the rotations and features the
era allows (the SIGNAL-safe rotations, the node budget, the depth and window
limits, and the feature families each rotation may take, as
`random_weighted` reads them), is bred generation by generation: parents are
chosen by tournament, children made by subtree crossover, point mutation
(another rotation of the same shape, another feature of the same family) or
subtree mutation, with a few fresh graphs for new material, and the best of
each generation kept as elites. A population started from nothing covers
the vocabulary first: half of its first generation is one rotation over each
feature in turn, the rest small random graphs. A child that breeding cannot
make new (its tries all give graphs the era has seen) is replaced by a graph
of `random_weighted`'s sampler that the era has not seen: drawn as that
template draws them, or, when those draws are seen too, the next unseen one
of every graph the sampler makes. So the template reaches every graph
`random_weighted` can propose before it runs dry, and when it has, the era
holds nothing new for either of them.

A graph's fitness is what the search's own evaluation said of it: the
template yields the graph, the search evaluates it, and when the template
resumes the search context holds that evaluation's record (passed or not,
its Sharpe, its correlation with the signals already found, its rejection
reason). A passing graph scores highest; a rejected one scores its Sharpe,
less a penalty for correlation with found signals and one for size; a graph
that did not build is never bred from.

Each graph is proposed at most once per era, by its canonical graph string.
What earlier runs proposed is read back from the tracking store with its
outcome, so a restarted template neither repeats a graph nor starts its
population from nothing. The random choices are seeded: with the same seed
and the same store the template proposes the same graphs.

As a template of the package it runs on the search's first worker only (one
population per search), outside the template sandbox. The search's further
jobs are not idle: a generation's children are bred in one go, in the same
order as one at a time, and evaluated on the first worker and on one thread
per further job (each with a search context of its own). Two generations are
out at a time, so that no job waits for a generation's last graph: each is
bred, while the one before it is evaluated, from the outcomes of every
generation before that one. The graphs proposed, and their order, so do not
depend on how many jobs evaluate them.

An instance is immutable: its knobs are checked, turned into plain numbers
when it is made and cannot be changed or added to afterwards, so nothing of
the code that made it is held by it; the search runs it outside the sandbox
for that reason.
"""

from __future__ import annotations

import collections as _collections
import copy as _copy
import heapq as _heapq
import operator as _operator
import random as _random

from brindlecap import search_settings as _settings
from brindlecap.search_templates.generation_core import Lanes, ProposalLedger
from brindlecap.search_templates.random_weighted import _ATTEMPTS_PER_DRAW, _Sampler

# Fitness of a passing graph above any rejected one.
_PASS_BONUS = 100.0
# Graphs in each tournament.
_TOURNAMENT_SIZE = 3
# Tries at making a child the era has not seen before giving up on it.
_BREED_ATTEMPTS = 20
# Depth of fresh graphs and of grafted subtrees: small ones first, as the
# signals sit near the leaves far more often than deep in a graph.
_FRESH_MAX_DEPTH = 3


# The knobs, in the order an instance holds them.
_KNOBS = ("population_size", "generations", "operator_rates", "elite_fraction", "seed",
          "parsimony_weight", "diversity_weight")


def _knob(index, doc):
    return property(lambda self: tuple.__getitem__(self, index), doc=doc)


class _GeneticTemplate(tuple):
    """The genetic search; an instance holds its knobs, each checked here.

    The knobs are held as plain built-in values (whole numbers as `int`, the
    rest as `float`, the operator rates as pairs of name and `float`) in the
    instance's immutable storage: an instance has no attributes of its own
    to set, and a value handed in (a subclass of `int` among them) is never
    kept, only its plain number.
    """

    __slots__ = ()
    __name__ = "genetic"

    def __new__(cls, *, population_size=_settings.DEFAULT_POPULATION_SIZE,
                generations=_settings.DEFAULT_GENERATIONS,
                operator_rates=None, elite_fraction=_settings.DEFAULT_ELITE_FRACTION,
                seed=_settings.DEFAULT_SEED, parsimony_weight=_settings.DEFAULT_PARSIMONY_WEIGHT,
                diversity_weight=_settings.DEFAULT_DIVERSITY_WEIGHT):
        knobs = _settings.checked_genetic_knobs(
            population_size=population_size, generations=generations,
            operator_rates=(dict(_settings.DEFAULT_OPERATOR_RATES) if operator_rates is None
                            else operator_rates),
            elite_fraction=elite_fraction, seed=seed, parsimony_weight=parsimony_weight,
            diversity_weight=diversity_weight, what="genetic knob")
        rates = tuple((str(op), float(knobs["operator_rates"][op]))
                      for op in _settings.DEFAULT_OPERATOR_RATES)
        return tuple.__new__(cls, (int(knobs["population_size"]), int(knobs["generations"]), rates,
                                   float(knobs["elite_fraction"]), int(knobs["seed"]),
                                   float(knobs["parsimony_weight"]),
                                   float(knobs["diversity_weight"])))

    population_size = _knob(0, "Graphs in each generation.")
    generations = _knob(1, "Generations of one run.")
    elite_fraction = _knob(3, "Share of each generation kept as it is.")
    seed = _knob(4, "Seed of the run's random choices.")
    parsimony_weight = _knob(5, "Fitness lost per node of a graph.")
    diversity_weight = _knob(6, "Weight of the penalty for correlation with found signals.")

    @property
    def operator_rates(self) -> dict:
        """Rate of each operator (a new dict at each read)."""
        return dict(tuple.__getitem__(self, 2))

    def __getnewargs_ex__(self):
        return (), self.knobs()

    def __repr__(self):
        return "genetic(" + ", ".join(f"{k}={v!r}" for k, v in self.knobs().items()) + ")"

    def knobs(self) -> dict:
        return {name: getattr(self, name) for name in _KNOBS}

    def with_settings(self, settings) -> "_GeneticTemplate":
        """The template with the knobs of a `SearchSettings`; this one when
        they are its own."""
        knobs = {name: getattr(settings, name) for name in self.knobs()}
        candidate = _GeneticTemplate(**knobs)
        return self if candidate.knobs() == self.knobs() else candidate

    def fitness(self, graph, outcome) -> float | None:
        """None for a graph that is not to be bred from."""
        if outcome is None or not outcome.built:
            return None
        size = _node_count(graph)
        if outcome.passed:
            return _PASS_BONUS + (outcome.sharpe or 0.0) - self.parsimony_weight * size
        if outcome.sharpe is None:
            return None
        # Correlation with the signals already found: ten times the diversity
        # weight per unit, so that near copies of a found signal lose out to
        # graphs that look elsewhere.
        penalty = 10.0 * self.diversity_weight * abs(outcome.correlation or 0.0)
        return outcome.sharpe - penalty - self.parsimony_weight * size

    def __call__(self, ctx):
        # An instance made other than through the constructor (the storage of
        # a tuple can be filled directly) runs only with the knobs the
        # constructor would give it.
        if _GeneticTemplate(**self.knobs()) != self:
            raise ValueError(f"{self!r} was not made by its constructor")
        space = _GraphSpace(_Sampler(ctx))
        if not space.usable:
            return
        # The starting population: the best of the era's stored graphs that
        # fit. The store's rows come in the order they were recorded, which
        # several jobs make a matter of timing: graphs of equal fitness are
        # taken in the order of their canonical strings instead (and a graph
        # the store holds twice in the order of its rows). Only the best are
        # held as the rows are read.
        best = _Best(self.population_size)

        def on_row(graph, outcome, key):
            if space.fits(graph):
                fit = self.fitness(graph, outcome)
                if fit is not None:
                    best.add(fit, key, graph)

        ledger = ProposalLedger(ctx, on_row)
        population = best.pairs()
        # The run's draws follow from the seed and from how much of the era
        # is spoken for, so a restarted run does not retrace the last one.
        rng = _random.Random(f"{self.seed}:{len(ledger)}")
        elites = max(1, int(self.population_size * self.elite_fraction))
        # A population started from nothing covers the vocabulary's features
        # first: half of it is one rotation over each feature in turn.
        leads = space.feature_names() if not population else []
        lanes = Lanes(ctx)
        # Two generations are out at a time: while one is evaluated, the one
        # after it is queued behind it, so no job waits at a generation's
        # end. A generation is therefore bred while the one before it is
        # still out, from the outcomes of every generation before that one
        # (the first two from the starting population). That depends on the
        # outcomes alone, never on which job settled them first: the graphs,
        # and the order they are proposed in, are the same on any number of
        # jobs.
        out = _collections.deque()

        def breed(population, leads):
            batch = []
            for slot in range(self.population_size - (elites if population else 0)):
                lead = (leads[slot % len(leads)]
                        if leads and slot < self.population_size // 2 else None)
                child = self._breed(rng, space, ledger, population, lead)
                if child is not None:
                    batch.append(child)
            out.append(lanes.submit(batch))

        try:
            bred = 0
            for _ in range(min(2, self.generations)):
                breed(population, leads if not bred else [])
                bred += 1
            while out:
                batch = out.popleft()
                yield from lanes.settle(batch)
                if not batch.settled:
                    return  # the search is ending
                children = [(fit, child) for child, outcome in zip(batch.graphs, batch.outcomes)
                            for fit in [self.fitness(child, outcome)] if fit is not None]
                if not children and population:
                    # Nothing new came of this generation: the era's graphs
                    # within reach are spoken for. What is out is settled.
                    bred = self.generations
                population = _next_population(population, children, elites, self.population_size)
                if bred < self.generations:
                    breed(population, [])
                    bred += 1
        finally:
            lanes.close()

    def _breed(self, rng, space, ledger, population, lead=None):
        rates = self.operator_rates
        total = sum(rates.values())
        for _ in range(_BREED_ATTEMPTS):
            draw = rng.random() * total
            if lead is not None:
                child = space.over_feature(rng, lead)
            elif not population or draw < rates["fresh"]:
                child = space.fresh(rng)
            elif draw < rates["fresh"] + rates["crossover"]:
                child = space.crossover(rng, _tournament(rng, population),
                                        _tournament(rng, population))
            elif rng.random() < 0.5:
                child = space.point_mutation(rng, _tournament(rng, population))
            else:
                child = space.subtree_mutation(rng, _tournament(rng, population))
            if child is not None and space.fits(child) and ledger.claim(child):
                return child
        # Breeding found nothing new for this place: a graph of the sampler's
        # the era has not seen takes it, so that the template reaches every
        # graph the era's vocabulary makes before it runs dry.
        return space.unseen(rng, ledger)


class _Best:
    """The `count` best of the (fitness, key, graph) added, highest fitness
    first, then by key, then in the order added: held as they come, pruned
    to the best now and then (what falls out of the best of some can never
    be among the best of all)."""

    def __init__(self, count):
        self._count = count
        self._added = 0
        self._held = []  # (-fitness, key, order added, graph)

    def add(self, fitness, key, graph):
        self._held.append((-fitness, key, self._added, graph))
        self._added += 1
        if len(self._held) >= 4 * self._count + 64:
            self._held = self._best()

    def _best(self):
        return _heapq.nsmallest(self._count, self._held, key=_rank)

    def pairs(self):
        """The best as (fitness, graph) pairs."""
        return [(-negated, graph) for negated, _, _, graph in self._best()]


# A held graph's place: fitness (negated) first, then its canonical string,
# then the order it came in.
_rank = _operator.itemgetter(0, 1, 2)


def _best(scored, count):
    # Ties keep their order: the result is the same on every run.
    return sorted(scored, key=lambda pair: -pair[0])[:count]


def _next_population(population, children, elites, size):
    """The next generation: the best `size` of the current one's `elites`
    best (kept as they are, not bred again) and the children, all as
    (fitness, graph) pairs with `population` best first."""
    return _best(population[:elites] + children, size)


def _tournament(rng, population):
    picks = [population[rng.randrange(len(population))] for _ in range(_TOURNAMENT_SIZE)]
    return max(picks, key=lambda pair: pair[0])[1]


def _node_count(graph) -> int:
    count, stack = 0, [graph]
    while stack:
        node = stack.pop()
        count += 1
        stack.extend(c for c in node.get("children") or () if isinstance(c, dict))
    return count


class _GraphSpace:
    """The graphs the era allows, and the genetic operators that stay in it."""

    def __init__(self, sampler):
        self.sampler = sampler
        self.rotations = {r["name"]: r for r in sampler.rotations}
        # The rotations of each data arity, in the order above: a point
        # mutation picks among them.
        self._by_arity = {}
        for r in self.rotations.values():
            self._by_arity.setdefault(len(r["data_params"]), []).append(r)
        self.usable = bool(sampler.features_by_family)
        # The sampler's graphs, walked once per run as far as needed.
        self._walk = None

    # ------------------------------------------------------------ shape

    def _data_arity(self, name) -> int:
        return len(self.rotations[name]["data_params"])

    def _family(self, name) -> str:
        return self.sampler._family_key[name]

    def depth(self, graph) -> int:
        """Levels of data nodes: a lone feature is 1 (configuration children
        are parameters, not levels)."""
        if graph.get("type") != "rotation":
            return 1
        arity = self._data_arity(graph["node"])
        return 1 + max((self.depth(c) for c in graph["children"][:arity]), default=0)

    def fits(self, graph, family=None, limit=None) -> bool:
        """Whether `graph` is one the era allows under a parent of `family`."""
        family = self.sampler.any_family if family is None else family
        limit = self.sampler.depth if limit is None else limit
        return self._fitting_size(graph, family, limit) is not None

    def _fitting_size(self, graph, family, limit):
        """The nodes of `graph` when it fits under a parent of `family`, else
        None: a rotation under a parent of any family holds at most the era's
        node budget, counted as it is checked (each node once)."""
        if limit < 1 or not isinstance(graph, dict):
            return None
        if graph.get("type") == "feature":
            if graph.get("node") not in self.sampler.features_by_family.get(family, ()):
                return None
            return _node_count(graph) if graph.get("children") else 1
        rotation = self.rotations.get(graph.get("node")) if graph.get("type") == "rotation" else None
        if rotation is None:
            return None
        children = graph.get("children") or []
        arity = len(rotation["data_params"])
        if len(children) != arity + len(rotation["config_children"]):
            return None
        own = self._family(rotation["name"])
        size = 1
        for child in children[:arity]:
            inner = self._fitting_size(child, own, limit - 1)
            if inner is None:
                return None
            size += inner
        size += sum(_node_count(c) for c in children[arity:] if isinstance(c, dict))
        if family == self.sampler.any_family and size > self.sampler.node_limit:
            return None
        return size

    def _paths(self, graph):
        """Every data node as (path, parent family, depth left for it)."""
        out, stack = [], [(graph, (), self.sampler.any_family, self.sampler.depth)]
        while stack:
            node, path, family, left = stack.pop()
            out.append((path, family, left))
            if node.get("type") == "rotation":
                arity = self._data_arity(node["node"])
                own = self._family(node["node"])
                for i, child in enumerate(node["children"][:arity]):
                    stack.append((child, path + (i,), own, left - 1))
        out.sort()
        return out

    @staticmethod
    def _at(graph, path):
        for i in path:
            graph = graph["children"][i]
        return graph

    @staticmethod
    def _replace(graph, path, subtree):
        if not path:
            return subtree
        children = list(graph["children"])
        children[path[0]] = _GraphSpace._replace(children[path[0]], path[1:], subtree)
        return dict(graph, children=children)

    # ------------------------------------------------------------ operators

    def fresh(self, rng, family=None, left=None):
        family = self.sampler.any_family if family is None else family
        left = self.sampler.depth if left is None else left
        top = max(1, min(_FRESH_MAX_DEPTH, left))
        # A whole graph is at least one rotation over a feature where the
        # era's depth allows it; a grafted subtree may be a lone feature.
        low = min(2, top) if family == self.sampler.any_family else 1
        return self.sampler.graph(rng, rng.randint(low, top), family)

    def unseen(self, rng, ledger):
        """A graph of the sampler's that the era has not seen, claimed in
        `ledger`; None when there is none left. A few are drawn as
        `random_weighted` draws them; when none of those is new, the next
        new one of every graph the sampler makes is taken, in the order
        the sampler walks them."""
        for _ in range(_ATTEMPTS_PER_DRAW):
            graph = self.sampler.draw(rng)
            if self.fits(graph) and ledger.claim(graph):
                return graph
        if self._walk is None:
            self._walk = self.sampler.every_graph()
        for graph in self._walk:
            if self.fits(graph) and ledger.claim(graph):
                # Its own copy: the walk shares subtrees between its graphs.
                return _copy.deepcopy(graph)
        return None

    def feature_names(self) -> list:
        return sorted(self.sampler.features_by_family.get(self.sampler.any_family, ()))

    def over_feature(self, rng, feature):
        """One rotation, drawn as the sampler draws it, whose first input is
        `feature` (its other inputs drawn as leaves)."""
        for _ in range(_BREED_ATTEMPTS):
            graph = self.sampler.graph(rng, min(2, self.sampler.depth), self.sampler.any_family)
            if graph.get("type") != "rotation":
                return None
            family = self._family(graph["node"])
            if feature in self.sampler.features_by_family.get(family, ()):
                leaf = {"type": "feature", "node": feature, "children": []}
                return self._replace(graph, (0,), leaf)
        return None

    def subtree_mutation(self, rng, graph):
        path, family, left = rng.choice(self._paths(graph))
        return self._replace(graph, path, self.fresh(rng, family, left))

    def point_mutation(self, rng, graph):
        path, family, _ = rng.choice(self._paths(graph))
        node = self._at(graph, path)
        if node.get("type") == "feature":
            names = [n for n in self.sampler.features_by_family.get(family, ()) if n != node["node"]]
            if not names:
                return None
            return self._replace(graph, path, dict(node, node=rng.choice(names), children=[]))
        arity = self._data_arity(node["node"])
        same_shape = [r for r in self._by_arity.get(arity, ()) if r["name"] != node["node"]]
        if not same_shape:
            return None
        rotation = rng.choice(same_shape)
        children = list(node["children"][:arity]) + [dict(c, children=[])
                                                     for c in rotation["config_children"]]
        return self._replace(graph, path, {"type": "rotation", "node": rotation["name"],
                                           "children": children})

    def crossover(self, rng, mother, father):
        paths = self._paths(mother)
        inner = [p for p in paths if p[0]] or paths
        path, family, left = rng.choice(inner)
        donors = [p for p, _, _ in self._paths(father)]
        graft = self._at(father, rng.choice(donors))
        return self._replace(mother, path, graft)


genetic = _GeneticTemplate()
