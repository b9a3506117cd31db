from functools import partial
import math
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import stepfigures as sf
from numeric_support import close

NAN = np.nan
REFS = {"e0d868": "mean", "9c0a07": "std", "339967": "min", "f6e00f": "max", "dd80dc": "median"}


def ref(hexid):
    return getattr(sf, f"longitudinal_stepfigures_{hexid}_batch_reference")


same = partial(close, rtol=1e-12, atol=1e-15)


def test_worked_example():
    data = np.array([1, 2, 4, 5, 10, 8], dtype=float).reshape(-1, 1)
    two = NS(window=2)
    same(sf._pct_change_matrix(data, 2)[:, 0], [NAN, NAN, 3, 1.5, 1.5, 0.6])
    same(ref("e0d868")(two, data)[:, 0], [NAN, NAN, 3, 2.25, 1.5, 1.05])
    same(ref("339967")(two, data)[:, 0], [NAN, NAN, 3, 1.5, 1.5, 0.6])
    same(ref("f6e00f")(two, data)[:, 0], [NAN, NAN, 3, 3, 1.5, 1.5])
    same(ref("dd80dc")(two, data)[:, 0], [NAN, NAN, 3, 2.25, 1.5, 1.05])
    same(ref("9c0a07")(two, data)[:, 0], [NAN, NAN, NAN, math.sqrt(1.125), NAN, math.sqrt(0.405)])


def test_edge_cases():
    one = NS(window=1)
    const = np.full((5, 2), 3.0)
    same(ref("e0d868")(one, const), np.vstack([[NAN, NAN], np.zeros((4, 2))]))
    assert np.isnan(ref("9c0a07")(one, const)).all()
    same(ref("e0d868")(NS(window=2), np.array([[-2.0], [5.0], [-1.0]]))[:, 0], [NAN, NAN, -0.5])
    zero_base = np.array([[0.0], [1.0], [2.0]])
    same(sf._pct_change_matrix(zero_base, 1)[:, 0], [NAN, NAN, 1.0])
    assert np.isnan(ref("f6e00f")(NS(window=5), np.ones((5, 1)))).all()
    assert ref("e0d868")(NS(window=0), np.ones((3, 2))).shape == (3, 2)
    with pytest.raises(ValueError, match="^Unknown pct change statistic: var$"):
        sf._pct_change_stat_reference(NS(window=1), np.ones((3, 1)), "var", 1)
    assert np.isnan(sf._pct_change_stat_reference(NS(window=3), np.ones((3, 1)), "var", 1)).all()
    with pytest.raises(ValueError, match="^Unknown pct change statistic: x$"):
        sf._pct_change_values(np.ones((2, 2)), "x")
    same(sf._pct_change_values(np.array([[1.0, NAN], [1.0, NAN]]), "std"), [NAN, NAN])
    with pytest.raises(ValueError):
        ref("e0d868")(NS(window=1), np.ones(3))
    with pytest.raises(AttributeError):
        ref("e0d868")(object(), np.ones((2, 2)))


@pytest.mark.parametrize("window", [1, 2, 3, 7, 31])
def test_references_match_numpy_on_random_data(window):
    rng = np.random.default_rng(window)
    data = 50 + np.cumsum(rng.normal(size=(30, 5)), axis=0)
    data[rng.random(data.shape) < 0.15] = NAN
    data[3, 2] = 0.0
    T, N = data.shape
    pct = np.full((T, N), NAN)
    with np.errstate(divide="ignore", invalid="ignore"):
        base = data[:-window] if window < T else np.empty((0, N))
        pct[window:] = np.where(base != 0.0, (data[window:] - base) / base, NAN)
    reducers = {"mean": np.mean, "std": lambda v: np.std(v, ddof=1), "min": np.min, "max": np.max,
                "median": np.median}
    for hexid, stat in REFS.items():
        want = np.full((T, N), NAN)
        for t in range(window, T):
            for j in range(N):
                v = pct[t - window + 1:t + 1, j]
                v = v[~np.isnan(v)]
                if np.isnan(pct[t, j]) or len(v) < (2 if stat == "std" else 1):
                    continue
                value = reducers[stat](v)
                want[t, j] = NAN if stat == "std" and value == 0.0 else value
        same(ref(hexid)(NS(window=window), data), want)
