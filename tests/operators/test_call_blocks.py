"""Infinities placed block by block in a long two-input row.

A long element-wise row is run in blocks of columns; an input whose last block
held an infinity has its copy without infinities written in the same pass as
its mask. Whatever the blocks held before (in this row or the row before),
every call gives the result of the rule applied element by element."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_44

from .conftest import assert_bits_equal, call

N = 512 * 4 + 5  # four whole blocks and a tail
NAN = np.nan


def add_rule(x, y):
    return x + y


def max_rule(x, y):
    return np.where(x >= y, x, y)


OPERATORS = [(_kernels_44.numerical_combine_c6128d, add_rule),
             (_kernels_44.numerical_combine_3f35d6, max_rule)]


def with_inf(where, which):
    def place(x, y):
        for i in where:
            (x if which in ("x", "both") else y)[i] = np.inf if i % 2 else -np.inf
            if which == "both":
                y[i + 1] = np.inf
    return place


# (name, how infinities are placed)
PATTERNS = [
    ("none", lambda x, y: None),
    ("every block, both inputs", with_inf(range(3, N - 2, 97), "both")),
    ("first block, then none, then the last block",
     with_inf([10, 1700 + 3], "x")),
    ("second input only, in alternate blocks", with_inf([600, 601, 1600], "y")),
    ("the tail only", with_inf([N - 3], "both")),
    ("the last value of a block and the first of the next", with_inf([511, 512], "x")),
]


def expected(rule, x, y, universe):
    with np.errstate(invalid="ignore", over="ignore"):
        r = rule(x, y)
    bad = ~np.isfinite(x) | ~np.isfinite(y) | ~universe | ~np.isfinite(r)
    return np.where(bad, NAN, r)


@pytest.mark.parametrize("cls,rule", OPERATORS, ids=[c.__name__ for c, _ in OPERATORS])
def test_rows_in_sequence_give_the_rule_element_by_element(rng, cls, rule):
    # One instance over every pattern in turn, then the patterns in reverse:
    # each row follows rows whose blocks held infinities elsewhere.
    op = cls(N_alloc=N)
    order = PATTERNS + PATTERNS[::-1]
    for name, place in order:
        x = rng.normal(0.0, 3.0, N)
        y = rng.normal(0.0, 3.0, N)
        x[rng.random(N) < 0.05] = NAN
        y[rng.random(N) < 0.05] = NAN
        place(x, y)
        universe = rng.random(N) >= 0.05
        x_before, y_before = x.copy(), y.copy()
        got = call(op, x, y, universe=universe)
        assert_bits_equal(got, expected(rule, x, y, universe), f"{cls.__name__}, {name}")
        # The caller's rows keep their infinities.
        assert_bits_equal(x, x_before, "x")
        assert_bits_equal(y, y_before, "y")
