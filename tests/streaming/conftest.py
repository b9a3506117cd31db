"""Shared helpers of the streaming operator tests: driving an operator row by
row through the call protocol, and random matrices with missing values."""

import numpy as np
import pytest
from numeric_support import Context, random_matrix  # noqa: F401  (the tests import them from here)


class Utility:
    """A checkpoint store: write(name, state) keeps, read(name) returns or None."""

    def __init__(self):
        self.store = {}

    def write(self, name, state):
        self.store[name] = state

    def read(self, name):
        return self.store.get(name)


def run_rows(op, matrix, universe=None):
    """Calls op once per row of `matrix` (T, N); returns the (T, N) outputs."""
    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.ndim == 1:
        matrix = matrix[:, None]
    if universe is None:
        universe = np.ones(matrix.shape, dtype=bool)
    out = np.empty(matrix.shape)
    for t in range(matrix.shape[0]):
        out[t] = op(matrix[t], context=Context(universe, t))
    return out


def bits_equal(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and (np.isnan(a) == np.isnan(b)).all() and (
        a[~np.isnan(a)].view(np.uint64) == b[~np.isnan(b)].view(np.uint64)).all()


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def check_round_trip(cls, rng, window=3, n=4, split=11, t=30):
    """An operator restored from another's state continues bit for bit."""
    x = random_matrix(rng, t=t, n=n)
    a = cls(window, n)
    run_rows(a, x[:split])
    b = cls(window, n)
    b.set_state(a.get_state())
    assert bits_equal(run_rows(a, x[split:]), run_rows(b, x[split:]))


def check_columns_independent(make, rng, n=11, t=14):
    """Each column of a wide row gives bit for bit what it gives alone.

    Columns of a wide row are updated several at a time and the last ones one
    by one, where a one-column operator always takes the one-by-one step.
    Overflows, emptied windows, infinities, a constant column and signed
    zeros sit both inside a group of columns and at the end of the row."""
    x = random_matrix(rng, t=t, n=n)
    for c in (1, n - 1):
        x[3, c] = 1e200
        x[5:9, c] = np.nan
        x[10, c] = -np.inf
    x[:, 2] = 123.456
    x[::2, 6] = -0.0
    x[1::2, 6] = 0.0
    whole = run_rows(make(n), x)
    alone = np.column_stack([run_rows(make(1), x[:, c]) for c in range(n)])
    assert bits_equal(whole, alone)


def check_runs_rebuilt(cls, rng, window=4, n=4, split=13):
    """Sorted runs missing from a state, or not matching its ring, are rebuilt
    from the ring: the outputs are those of the operator that never stopped."""
    x = random_matrix(rng, t=30, n=n)
    a = cls(window, n)
    run_rows(a, x[:split])
    state = a.get_state()
    lacking = {key: v for key, v in state.items() if not key.startswith("sorted_")}
    broken = dict(state, sorted_data=np.full_like(state["sorted_data"], 7.0),
                  sorted_lens=np.full_like(state["sorted_lens"], window))
    b, c = cls(window, n), cls(window, n)
    b.set_state(lacking)
    c.set_state(broken)
    want = run_rows(a, x[split:])
    assert bits_equal(run_rows(b, x[split:]), want) and bits_equal(run_rows(c, x[split:]), want)


def check_restore_all_or_nothing(cls, rng, key, value, window=3, n=4):
    """A state with one bad entry is refused and changes nothing."""
    op = cls(window, n)
    run_rows(op, random_matrix(rng, t=8, n=n))
    before = op.get_state()
    bad = dict(cls(window, n).get_state(), **{key: value})
    with pytest.raises((ValueError, TypeError)):
        op.set_state(bad)
    after = op.get_state()
    assert all(np.array_equal(np.asarray(before[s]), np.asarray(after[s]), equal_nan=True)
               for s in before)


def check_reset_as_new(cls, rng, window=3, n=3):
    x = random_matrix(rng, t=15, n=n)
    op = cls(window, n)
    run_rows(op, x)
    op._reset()
    assert bits_equal(run_rows(op, x), run_rows(cls(window, n), x))
