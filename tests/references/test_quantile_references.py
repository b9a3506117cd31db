import math
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import quantile as qr

NAN = np.nan
INF = np.inf


def stats():
    """scipy.stats, imported once a test needs it rather than as the file is
    collected (some 60 MB of a process, and every test worker collects every
    file)."""
    import scipy.stats

    return scipy.stats
REFS = {"eb2103": "_median_reducer", "f55630": "_rank_reducer", "462f2a": "_quantile_linear_reducer",
        "4d3203": "_quantile_nearest_reducer", "c4a7ed": "_signed_rank_reducer",
        "9deb75": "_reciprocal_cdf_gaussian_reducer", "99e79c": "_reciprocal_cdf_cauchy_reducer",
        "6800c8": "_reciprocal_cdf_uniform_reducer"}


def reduce(name, values, current, window=5, **attrs):
    inst = NS(window=window, _quantile=attrs.get("q", 0.5), _sigma=attrs.get("sigma", 6.0))
    return getattr(qr, name)(inst, list(values), current, window)


def test_rank_positions():
    assert qr._rank_position([3.0, 1.0, 2.0], 2.0) == 0.5
    assert qr._reciprocal_rank_position([3.0, 1.0, 2.0], 2.0, 5) == pytest.approx(0.5)
    assert qr._rank_position([4.0, 2.0, 2.0, 2.0], 2.0) == 0.0
    assert qr._reciprocal_rank_position([4.0, 2.0, 2.0, 2.0], 2.0, 4) == 0.25
    assert qr._reciprocal_rank_position([1.0, 5.0], 5.0, 10) == pytest.approx(0.9)
    assert math.isnan(qr._rank_position([1.0], 1.0))
    assert qr._rank_position([1.0, 2.0], NAN) == 0.0
    with pytest.raises(ZeroDivisionError):
        qr._reciprocal_rank_position([1.0, 2.0], 2.0, 0)


@pytest.mark.parametrize(
    "name, values, current, kw, expected",
    [
        ("_median_reducer", [3, 1, 2], 2, {}, 2.0),
        ("_median_reducer", [1, 2, 3, 4], 4, {}, 2.5),
        ("_median_reducer", [7], 7, {}, 7.0),
        ("_rank_reducer", [1, 3, 2, 2], 2, {}, 1 / 3),
        ("_quantile_linear_reducer", [10, 20, 30, 40], 40, {"q": 0.5}, 25.0),
        ("_quantile_linear_reducer", [10, 20, 30, 40], 40, {"q": 0.0}, 10.0),
        ("_quantile_linear_reducer", [10, 20, 30, 40], 40, {"q": 1.0}, 40.0),
        ("_quantile_nearest_reducer", [10, 20], 20, {"q": 0.5}, 20.0),
        ("_quantile_nearest_reducer", [1, 2, 3, 4, 5], 5, {"q": 0.375}, 3.0),
        ("_quantile_nearest_reducer", [1, 2, 3, 4, 5], 5, {"q": 0.3}, 2.0),
        ("_signed_rank_reducer", [5, 1, -3], -3, {}, -0.5),
        ("_signed_rank_reducer", [5, 1, 0.0], 0.0, {}, 0.0),
        ("_reciprocal_cdf_uniform_reducer", [1, 2, 3, 4, 5], 2, {}, 0.35),
        ("_reciprocal_cdf_gaussian_reducer", [1, 2, 3, 4, 5], 2, {}, lambda: 6.0 * stats().norm.ppf(0.35)),
        ("_reciprocal_cdf_cauchy_reducer", [1, 2, 3, 4, 5], 2, {}, lambda: stats().cauchy.ppf(0.35)),
        ("_reciprocal_cdf_gaussian_reducer", [1, 2, 3, 4, 5], 1, {}, lambda: 6.0 * stats().norm.ppf(0.2)),
        ("_reciprocal_cdf_gaussian_reducer", [1, 2, 3, 4, 5], 2, {"sigma": 0.0}, NAN),
        ("_rank_reducer", [5], 5, {}, NAN),
    ],
)
def test_reducer_worked_examples(name, values, current, kw, expected):
    if callable(expected):  # scipy's figure, read now
        expected = expected()
    got = reduce(name, values, current, **kw)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-14, abs=1e-15)


def test_signed_rank_negative_zero_and_w2():
    assert math.copysign(1.0, reduce("_signed_rank_reducer", [5, 2, -1], -1)) == -1.0
    for name, want in (("_reciprocal_cdf_gaussian_reducer", 0.0), ("_reciprocal_cdf_cauchy_reducer", 0.0),
                       ("_reciprocal_cdf_uniform_reducer", 0.5)):
        assert reduce(name, [3.0, 9.0], 9.0, window=2) == pytest.approx(want, abs=1e-15)


def test_inverse_normal_matches_scipy():
    # Two values with the current one the larger: p = 1 and p' = 1 - 1/W.
    inst = NS(window=3, _sigma=1.0)
    for w in (3, 4, 7, 50, 1000, 10080):
        got = qr._reciprocal_cdf_gaussian_reducer(inst, [0.0, 1.0], 1.0, w)
        assert got == pytest.approx(stats().norm.ppf(1 - 1 / w), rel=2e-15)
        low = qr._reciprocal_cdf_gaussian_reducer(inst, [1.0, 0.0], 0.0, w)
        assert low == pytest.approx(stats().norm.ppf(1 / w), rel=2e-15)


def random_matrix(seed, rows=30, cols=4):
    rng = np.random.default_rng(seed)
    data = np.round(rng.normal(size=(rows, cols)) * 3, 0) + 0.0
    data[rng.random((rows, cols)) < 0.2] = NAN
    return data


@pytest.mark.parametrize("window", [1, 2, 3, 7, 31])
def test_references_match_numpy_and_scipy_on_random_data(window):
    data = random_matrix(window)
    inst = NS(window=window, _quantile=0.3, _sigma=6.0)
    T, N = data.shape

    def rank(v, c):
        return NAN if len(v) < 2 else (v < c).sum() / (len(v) - 1)

    def recip(v, c):
        p = rank(v, c)
        return NAN if math.isnan(p) else 1.0 / window + p * (1.0 - 2.0 / window)

    def nearest(v, c):
        s = np.sort(v)
        h = 0.3 * (len(v) - 1)
        i = math.floor(h)
        return s[i if h - i < 0.5 else i + 1]

    def signed(v, c):
        if len(v) < 2:
            return NAN
        return np.sign(c) * (np.abs(v) < abs(c)).sum() / (len(v) - 1)

    direct = {
        "eb2103": lambda v, c: np.median(v),
        "f55630": rank,
        "462f2a": lambda v, c: np.percentile(v, 0.3 * 100, method="linear"),
        "4d3203": nearest,
        "c4a7ed": signed,
        "9deb75": lambda v, c: stats().norm.ppf(recip(v, c), scale=6.0),
        "99e79c": lambda v, c: stats().cauchy.ppf(recip(v, c)),
        "6800c8": recip,
    }
    for hexid, fn in direct.items():
        want = np.full((T, N), NAN)
        for t in range(T):
            for j in range(N):
                if np.isnan(data[t, j]):
                    continue
                block = data[max(0, t - window + 1):t + 1, j]
                want[t, j] = fn(block[~np.isnan(block)], data[t, j])
        got = getattr(qr, f"longitudinal_quantile_{hexid}_batch_reference")(inst, data)
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14, err_msg=hexid)


def test_driver_and_shapes():
    data = np.array([[1.0, NAN], [3.0, 2.0], [NAN, 5.0]])
    assert qr._rolling_valid_values(data, 1, 0, 2) == [1.0, 3.0]
    assert qr._rolling_valid_values(data, 2, 0, 2) is None
    calls = []

    def reducer(instance, values, current, window):
        calls.append((list(values), current, window))
        return len(values)

    out = qr._rolling_quantile_reference(NS(window=2), data, reducer)
    np.testing.assert_array_equal(out, [[1, NAN], [2, 1], [NAN, 2]])
    assert calls[0] == ([1.0], 1.0, 2)
    for name in dir(qr):
        if name.endswith("_batch_reference"):
            fn = getattr(qr, name)
            assert fn(NS(window=3), np.empty((0, 2))).shape == (0, 2)  # nothing reduced, nothing read
            with pytest.raises(ValueError):
                fn(NS(window=3, _quantile=0.5, _sigma=1.0), np.ones(3))
    with pytest.raises(AttributeError):
        qr.longitudinal_quantile_462f2a_batch_reference(NS(window=3), np.ones((2, 2)))
