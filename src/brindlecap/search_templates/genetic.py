"""The package's default search template.

It proposes expression graphs built from the features of the search's
vocabulary: each feature alone, then random pairs combined by the operators
the template is given. The search runs it without a sandbox.
"""

from __future__ import annotations

import random as _random


def _feature_names(vocabulary) -> list[str]:
    if not isinstance(vocabulary, dict):
        return []
    features = vocabulary.get("features", vocabulary.get("feature_names", []))
    if isinstance(features, dict):
        features = list(features)
    names = []
    for item in features or []:
        name = item.get("name") if isinstance(item, dict) else item
        if isinstance(name, str) and name:
            names.append(name)
    return names


def _leaf(name: str) -> dict:
    return {"type": "feature", "node": name, "children": []}


class _GeneticTemplate:
    """A template that yields feature leaves, then random binary combinations."""

    def __init__(self, operators=("add", "subtract"), rounds=64, seed=None):
        self.operators = tuple(operators)
        self.rounds = int(rounds)
        self.seed = seed

    def __call__(self, ctx):
        names = _feature_names(getattr(ctx, "vocabulary", None))
        for name in names:
            yield _leaf(name)
        if len(names) < 2 or not self.operators:
            return
        rng = _random.Random(self.seed)
        for _ in range(self.rounds):
            a, b = rng.sample(names, 2)
            yield {"type": "aggregation", "node": rng.choice(self.operators),
                   "children": [_leaf(a), _leaf(b)]}


genetic = _GeneticTemplate()
