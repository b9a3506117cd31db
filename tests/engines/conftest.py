"""Shared fixtures of the PnL and cost engine tests: small era stand-ins and factor models."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap.simulator_engine.motorspecs  # noqa: F401  (loads the built-in engines)


def era(pnl=(), cost=(), booksize=1.0):
    """An object carrying the era-configuration attributes the engines read."""
    return SimpleNamespace(
        pnl_engines=[SimpleNamespace(registered_name=n, params=p) for n, p in pnl],
        cost_engines=[SimpleNamespace(registered_name=n, params=p, breakdown=False)
                      for n, p in cost],
        booksize=booksize,
    )


class FactorModel:
    """A fitted factor model with fixed loadings per row index."""

    def __init__(self, loadings, *, weights=None, labels=None, k=None):
        self.loadings = loadings
        self.calls = []
        if weights is not None:
            self.wls_weights = weights
        if labels is not None:
            self.column_labels = labels
        if k is not None:
            self.k = k

    def get_loading_matrix_at(self, t):
        self.calls.append(t)
        return self.loadings(t) if callable(self.loadings) else self.loadings


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)
