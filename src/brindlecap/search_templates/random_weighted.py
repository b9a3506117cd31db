"""A built-in template that draws features with weights from the vocabulary."""

from __future__ import annotations

import random as _random

from brindlecap.search_templates.genetic import _feature_names, _leaf


def random_weighted(ctx, draws=64, seed=None):
    """Yield single-feature graphs drawn at random from the vocabulary."""
    names = _feature_names(getattr(ctx, "vocabulary", None))
    if not names:
        return
    rng = _random.Random(seed)
    for _ in range(int(draws)):
        yield _leaf(rng.choice(names))
