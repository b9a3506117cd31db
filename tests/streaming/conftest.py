"""Shared helpers of the streaming operator tests: driving an operator row by
row through the call protocol, and random matrices with missing values."""

import numpy as np
import pytest


class Context:
    def __init__(self, universe_mask, current_day_index=0):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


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


def random_matrix(rng, t=40, n=6, nan_share=0.1):
    x = rng.standard_normal((t, n)) * 3.0 + 1.0
    x[rng.random((t, n)) < nan_share] = np.nan
    return x


def bits_equal(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and (np.isnan(a) == np.isnan(b)).all() and (
        a[~np.isnan(a)].view(np.uint64) == b[~np.isnan(b)].view(np.uint64)).all()


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)
