"""The longitudinal references reduce the windows of many rows at once, cut
into blocks of rows; a statistic must not depend on where a block ends, and
the exponentially weighted sums must hold over long histories whatever the
smoothing factor."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import (
    accumulators, deltas, deques, ewma, logarithmic, weighted_mean)

NAN = math.nan
# Wide enough that a block holds a handful of rows (and the whole-window view
# a single row), so every window below crosses block ends.
WIDE = 6000
CHECKED = [0, 1, 2, 3, WIDE - 1]


@pytest.fixture(scope="module")
def wide():
    rng = np.random.default_rng(3)
    x = np.round(rng.standard_normal((23, WIDE)) * 2.0 + 0.5, 1)  # ties and zeros
    x[rng.random(x.shape) < 0.2] = NAN
    x[5:12, 1] = 1.5
    x[:, 2] = np.abs(x[:, 2])
    x[3, 3] = np.inf
    return x


def _cell_by_cell(x, window, stat):
    """stat(valid window values, their rows back from t, current) per cell of
    the checked columns; NaN where the current value is missing."""
    x = np.where(np.isfinite(x), x, NAN)
    out = np.full((x.shape[0], len(CHECKED)), NAN)
    for t in range(x.shape[0]):
        first = max(0, t - window + 1)
        for c, j in enumerate(CHECKED):
            if np.isnan(x[t, j]):
                continue
            col = x[first:t + 1, j]
            keep = ~np.isnan(col)
            back = (t - first - np.arange(col.size))[keep]
            out[t, c] = stat(col[keep], back, x[t, j])
    return out


def _latest(values, back, target):
    return float(back[values == target].min())


def _product(values, back, current):
    if current <= 0:
        return NAN
    return 0.0 if (values == 0).any() else float(np.prod(values))


def _linear(window):
    def stat(values, back, current):
        weights = window - back
        return float((weights * values).sum() / weights.sum())
    return stat


CASES = [
    (accumulators.longitudinal_accumulators_25c7fb_batch_reference, lambda v, b, c: v.mean()),
    (accumulators.longitudinal_accumulators_a5b1f0_batch_reference,
     lambda v, b, c: np.std(v, ddof=1) if v.size >= 2 and np.var(v) > 0 else NAN),
    (deques.longitudinal_deques_f64ff4_batch_reference, lambda v, b, c: _latest(v, b, v.max())),
    (deques.longitudinal_deques_eacd65_batch_reference, lambda v, b, c: _latest(v, b, v.min())),
    (deltas.longitudinal_deltas_81091b_batch_reference, lambda v, b, c: c - v.min()),
    (deltas.longitudinal_deltas_620f9f_batch_reference, lambda v, b, c: c - np.median(v)),
    (logarithmic.longitudinal_logarithmic_732eef_batch_reference, _product),
    (weighted_mean.longitudinal_weighted_mean_09e736_batch_reference, None),
]


@pytest.mark.parametrize("reference, stat", CASES, ids=lambda c: getattr(c, "__name__", ""))
@pytest.mark.parametrize("window", [1, 4, 9, 10080])
def test_windows_that_cross_block_ends_match_the_cell_by_cell_definition(wide, reference, stat,
                                                                         window):
    stat = stat or _linear(window)
    got = reference(SimpleNamespace(window=window), wide)[:, CHECKED]
    want = _cell_by_cell(wide, window, stat)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    assert (np.isnan(got) == np.isnan(want)).all()


def _ewma_by_explicit_weights(alpha, column):
    lam = 1.0 - alpha
    out = np.full(column.size, NAN)
    seen = ~np.isnan(column)
    for t in range(column.size):
        if not seen[t]:
            continue
        ages = t - np.flatnonzero(seen[:t + 1])
        w = alpha * lam ** ages.astype(float)
        if w.sum() > 1e-300:
            out[t] = (w * column[:t + 1][seen[:t + 1]]).sum() / w.sum()
    return out


@pytest.mark.parametrize("alpha", [1e-3, 0.3, 0.5, 0.999, 1.0])
def test_ewma_over_a_long_history_matches_the_explicit_weights(alpha):
    # 3,000 rows: lam ** -t alone would overflow long before the end for
    # every alpha here but the smallest
    rng = np.random.default_rng(8)
    x = rng.standard_normal((3000, 2)) + 10.0
    x[rng.random(x.shape) < 0.1] = NAN
    got = ewma._ewma_mean_batch(alpha, x)
    for j in range(2):
        want = _ewma_by_explicit_weights(alpha, x[:, j])
        np.testing.assert_allclose(got[:, j], want, rtol=1e-10)
        assert (np.isnan(got[:, j]) == np.isnan(want)).all()
