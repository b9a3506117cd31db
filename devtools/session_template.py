"""The search template of the agent session: a handful of candidates whose
fate the planted era decides.

- rank(alpha_a): the planted carrier, clearly above the Sharpe gate;
- rank(smooth(alpha_a)): the same carrier through a 5-row trailing mean;
- rank(alpha_b): the second planted carrier, where the universe carries it;
- rank(ret_1): the last return, which the pool already holds as a found
  signal (fs_momentum), so it is refused as correlated;
- rank(noise): no signal, below the Sharpe gate;
- rank(no_such_feature): names a feature the era does not have.

The search restarts a template whose candidates run out; this one yields its
candidates on its first call only, so each is evaluated (and, when it passes,
submitted) once per process. Loaded by name (`template`) from this file, as
the background worker loads a template file.
"""

import itertools

RANK = "latitudinal_rank_688068"
SMOOTH = "longitudinal_accumulators_25c7fb"


def feature(name):
    return {"type": "feature", "node": name, "children": []}


def rank(child):
    return {"type": "rotation", "node": RANK, "children": [child]}


def smooth(child, window=5):
    # Operator parameters travel as typed child nodes after the data inputs.
    return {"type": "rotation", "node": SMOOTH,
            "children": [child, {"type": "int", "node": window, "children": []}]}


CANDIDATES = {
    "rank(alpha_a)": rank(feature("alpha_a")),
    "rank(smooth(alpha_a))": rank(smooth(feature("alpha_a"))),
    "rank(alpha_b)": rank(feature("alpha_b")),
    "rank(ret_1)": rank(feature("ret_1")),
    "rank(noise)": rank(feature("noise")),
    "rank(no_such_feature)": rank(feature("no_such_feature")),
}

# Planted-signal candidates are proposed only where the universe offers their
# feature (the tiny era has no alpha_b); the unknown one is always proposed.
OPTIONAL = {"rank(alpha_b)": "alpha_b"}

# next() on a counter is atomic, so only the first call ever yields.
_calls = itertools.count()


def vocabulary_features(vocabulary):
    features = vocabulary.get("features", []) if isinstance(vocabulary, dict) else []
    return {f.get("name") if isinstance(f, dict) else f for f in features}


def proposed(features):
    """The labels the template yields for a vocabulary with `features`."""
    return [label for label in CANDIDATES
            if label not in OPTIONAL or OPTIONAL[label] in features]


def template(ctx):
    if next(_calls):
        return
    for label in proposed(vocabulary_features(getattr(ctx, "vocabulary", None))):
        yield CANDIDATES[label]
